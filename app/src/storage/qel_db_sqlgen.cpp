/*
 * Assembles DuckDB statements piece by piece: each helper appends text to a SqlBuf and, for
 * outside values, pushes a parameter in step with its "?". A caller initialises the buffer first,
 * may then swap in larger arena storage, and afterwards calls the helpers in the order in which
 * the text should read. Filters are first sorted and merged into groups, and the groups are then
 * written as conditions. Ownership conditions also fill key tables through db_bulk_populate while
 * the text is being built. Size problems and failed key tables are kept as flags in the buffer,
 * while broken preconditions end the program.
 */
#include "storage/qel_db_sqlgen.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db_bulk.h"

#include <duckdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const SQLGEN_SOURCE = "app/src/storage/qel_db_sqlgen.cpp";

// This module's reporter takes the source path as an argument, so that the helpers of other
// files that build SQL through it can report under their own path.
[[maybe_unused]] static void qel_db_sqlgen_fatal(const char* message, const char* source_path, int line,
                                                 const char* func)
{
    // This only reports; the callers follow it with abort(), so code after a failed check is not
    // reached.
    os_crash_report(source_path, message, line, func);
}

// The do/while wrapper makes the check a single statement, usable under an if without braces.
// __LINE__ and __func__ expand where the macro is used, so a report names the function that
// checked. Code below a check may rely on its condition.
#define SQLGEN_CHECK(cond, message)                                               \
    do {                                                                          \
        if (!(cond)) {                                                            \
            qel_db_sqlgen_fatal((message), SQLGEN_SOURCE, __LINE__, __func__);    \
            abort();                                                              \
        }                                                                         \
    } while (0)

static const char* const SQL_NO_DATA = "No Data";

// ---- Buffers ---------------------------------------------------------------------------

void sql_buf_init(SqlBuf* sb)
{
    SQLGEN_CHECK(sb, "sql_buf_init: sb is NULL");
    // The record points at its own arrays from here on. The arrays are not cleared: only text up
    // to len and parameters below param_count are meaningful.
    sb->buf = sb->inline_buf;
    sb->cap = SQL_INLINE_CAP;
    sb->inline_buf[0] = 0;
    sb->len = 0;
    sb->params = sb->inline_params;
    sb->param_cap = SQL_MAX_PARAMS;
    sb->param_count = 0;
    sb->temp_seq = 0;
    sb->key_table_failed = 0;
    sb->overflow = 0;
}

// Marks the buffer as not runnable; the first time with one line naming what did not fit.
static void sqlgen__overflow(SqlBuf* sb, const char* what)
{
    if (!sb->overflow) fprintf(stderr, "%s: statement too large, not run\n", what);
    sb->overflow = 1;
}

void sql_buf_init_arena(SqlBuf* sb, Arena* arena, int32_t cap)
{
    SQLGEN_CHECK(sb, "sql_buf_init_arena: sb is NULL");
    SQLGEN_CHECK(arena, "sql_buf_init_arena: arena is NULL");
    SQLGEN_CHECK(cap > 0 && cap <= CELLS_SQL_CAP, "sql_buf_init_arena: cap outside 1..CELLS_SQL_CAP");
    // The plain init comes first because it resets every field. It also points params back at the
    // inline array, so an arena parameter array has to be set up after this call or it would be
    // lost.
    sql_buf_init(sb);
    sb->buf = (char*)arena_alloc(arena, (size_t)cap);
    sb->buf[0] = 0;
    sb->cap = cap;
}

void sql_buf_init_arena_params(SqlBuf* sb, Arena* arena, int32_t param_cap)
{
    SQLGEN_CHECK(sb, "sql_buf_init_arena_params: sb is NULL");
    SQLGEN_CHECK(arena, "sql_buf_init_arena_params: arena is NULL");
    SQLGEN_CHECK(param_cap > 0 && param_cap <= CELLS_SQL_MAX_PARAMS,
                 "sql_buf_init_arena_params: cap outside 1..CELLS_SQL_MAX_PARAMS");
    // Entries already pushed are not carried over to the new array, so switching later would leave
    // param_count covering unset parameters.
    SQLGEN_CHECK(sb->param_count == 0, "sql_buf_init_arena_params: parameters already pushed");
    sb->params = (SqlParam*)arena_alloc(arena, sizeof(SqlParam) * (size_t)param_cap);
    sb->param_cap = param_cap;
}

void sql_append(SqlBuf* sb, const char* text)
{
    SQLGEN_CHECK(sb, "sql_append: sb is NULL");
    SQLGEN_CHECK(text, "sql_append: sql is NULL");
    SQLGEN_CHECK(sb->buf, "sql_append: buffer not initialized");
    SQLGEN_CHECK(sb->cap > 0, "sql_append: non-positive cap");
    SQLGEN_CHECK(sb->len <= sb->cap, "sql_append: SqlBuf len past cap");
    // Once one piece has been dropped, later ones are dropped too. Otherwise a shorter piece could
    // still fit and be joined to text that lacks its middle.
    if (sb->overflow) return;
    size_t n = strlen(text);
    // The comparison is >= to keep one byte for the NUL. With cap 8192 and len 8190, one more
    // character fits (8191), two do not (8192).
    if ((size_t)sb->len + n >= (size_t)sb->cap) {
        sqlgen__overflow(sb, "sql_append: SQL buffer overflow");
        return;
    }
    memcpy(sb->buf + sb->len, text, n);
    sb->len += (int32_t)n;
    sb->buf[sb->len] = 0;
}

void sql_appendf(SqlBuf* sb, const char* format, ...)
{
    SQLGEN_CHECK(sb, "sql_appendf: sb is NULL");
    SQLGEN_CHECK(format, "sql_appendf: fmt is NULL");
    SQLGEN_CHECK(sb->buf, "sql_appendf: buffer not initialized");
    SQLGEN_CHECK(sb->cap > 0, "sql_appendf: non-positive cap");
    SQLGEN_CHECK(sb->len <= sb->cap, "sql_appendf: SqlBuf len past cap");
    if (sb->overflow) return;
    size_t room = (size_t)(sb->cap - sb->len);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(sb->buf + sb->len, room, format, args);
    va_end(args);
    SQLGEN_CHECK(n >= 0, "sql_appendf: vsnprintf error");
    // vsnprintf returns the length the whole text needs without its NUL, so n equal to room
    // already means truncation: with room 10, nine characters fit and ten do not. The partial text
    // it wrote is cut off again below.
    if ((size_t)n >= room) {
        sb->buf[sb->len] = 0;  // the text as it was; the buffer will not run
        sqlgen__overflow(sb, "sql_appendf: SQL buffer overflow");
        return;
    }
    sb->len += n;
}

void push_param(SqlBuf* sb, int32_t kind, SqlParamValue value)
{
    SQLGEN_CHECK(sb, "push_param: sb is NULL");
    // Only the array bound is tested here, not the overflow flag, so parameters may still be
    // recorded after a text overflow; the flag already keeps the buffer from running.
    if (sb->param_count >= sb->param_cap) {
        sqlgen__overflow(sb, "push_param: bind parameter overflow");
        return;
    }
    sb->params[sb->param_count].kind = kind;
    sb->params[sb->param_count].value = value;
    sb->param_count++;
}

// "?" bound to a text.
static void sqlgen__bind_text(SqlBuf* sb, const char* text)
{
    // Placeholder and parameter are added as a pair. Helpers that bind through here therefore keep
    // the order of the "?" marks equal to the order of the array, which is what the binding relies
    // on.
    sql_append(sb, "?");
    SqlParamValue v;
    v.text = text;
    push_param(sb, SQL_PARAM_VARCHAR, v);
}

// ---- Names and literals ----------------------------------------------------------------

static int sqlgen__escaped_ident_len(const char* name)
{
    int n = 0;
    for (const char* p = name; *p; p++) n += (*p == '"') ? 2 : 1;
    return n;
}

bool sql_quoted_ident_fits(const char* name)
{
    SQLGEN_CHECK(name, "sql_quoted_ident_fits: name is NULL");
    // Counts the characters after doubling, without the surrounding quotes: a"b counts as 4. This
    // is the same limit that sql_append_quoted_ident enforces, so a name that passes here does not
    // trip its check.
    return sqlgen__escaped_ident_len(name) <= SQL_QUOTED_IDENT_MAX_ESCAPED;
}

void sql_append_quoted_ident(SqlBuf* sb, const char* name)
{
    SQLGEN_CHECK(sb, "sql_append_quoted_ident: sb is NULL");
    SQLGEN_CHECK(name, "sql_append_quoted_ident: name is NULL");
    char scratch[SQL_QUOTED_IDENT_CAP];
    int w = 0;  // escaped characters written after the opening quote
    scratch[0] = '"';
    for (const char* p = name; *p; p++) {
        int copies = (*p == '"') ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            // Tested before every single write, so a doubled quote cannot step over the limit with
            // its second half. At the full 508 characters the closing quote lands at index 509 and
            // the NUL at 510, inside the 512 bytes of scratch.
            SQLGEN_CHECK(w < SQL_QUOTED_IDENT_MAX_ESCAPED, "sql_append_quoted_ident: column name too long");
            scratch[1 + w++] = *p;
        }
    }
    scratch[1 + w] = '"';
    scratch[2 + w] = 0;
    sql_append(sb, scratch);
}

char* arena_quoted_ident(Arena* arena, const char* name)
{
    SQLGEN_CHECK(arena, "arena_quoted_ident: arena is NULL");
    SQLGEN_CHECK(name, "arena_quoted_ident: name is NULL");
    SQLGEN_CHECK(sql_quoted_ident_fits(name), "sql_append_quoted_ident: column name too long");
    // The 3 extra bytes are the two outer quotes and the NUL. For a"b that is 4 + 3 = 7 bytes,
    // holding "a""b" and its end.
    char* out = (char*)arena_alloc(arena, (size_t)sqlgen__escaped_ident_len(name) + 3);
    char* w = out;
    *w++ = '"';
    for (const char* p = name; *p; p++) {
        if (*p == '"') *w++ = '"';
        *w++ = *p;
    }
    *w++ = '"';
    *w = 0;
    return out;
}

void sql_append_quoted_str(SqlBuf* sb, const char* text)
{
    SQLGEN_CHECK(sb, "sql_append_quoted_str: sb is NULL");
    SQLGEN_CHECK(text, "sql_append_quoted_str: text is NULL");
    enum { CHUNK = 510 };
    // Sized for the worst case, a chunk made only of quotes: 510 characters become 1020, plus the
    // NUL.
    char scratch[2 * CHUNK + 1];
    sql_append(sb, "'");
    const char* p = text;
    while (*p) {
        int w = 0;
        // The text goes out in chunks so that its length is bounded by the SqlBuf and not by
        // scratch. A quote and its double are written in the same pass, so a chunk border never
        // separates them. The text it's becomes 'it''s'.
        for (int taken = 0; *p && taken < CHUNK; taken++, p++) {
            if (*p == '\'') scratch[w++] = '\'';
            scratch[w++] = *p;
        }
        scratch[w] = 0;
        sql_append(sb, scratch);
    }
    sql_append(sb, "'");
}

void sql_append_resolved_key(SqlBuf* sb, const char* alias, const char* key_col, int32_t column_type)
{
    SQLGEN_CHECK(sb, "sql_append_resolved_key: sb is NULL");
    SQLGEN_CHECK(alias, "sql_append_resolved_key: alias is NULL");
    SQLGEN_CHECK(key_col, "sql_append_resolved_key: key_col is NULL");
    SQLGEN_CHECK(alias[0], "sql_append_resolved_key: alias is empty");
    SQLGEN_CHECK(key_col[0], "sql_append_resolved_key: key_col is empty");
    // One flag picks both the opening and the closing piece, so their parentheses match. For alias
    // d and a number column id the result is lower(trim(CAST(d."id" AS VARCHAR))).
    bool text = column_type == SQL_COLUMN_TEXT;
    sql_append(sb, text ? "lower(trim(" : "lower(trim(CAST(");
    sql_append(sb, alias);
    sql_append(sb, ".");
    sql_append_quoted_ident(sb, key_col);
    sql_append(sb, text ? "))" : " AS VARCHAR)))");
}

bool sql_compose_table_name(const char* prefix, const char* file_id, char* out, int32_t out_cap)
{
    SQLGEN_CHECK(prefix, "sql_compose_table_name: prefix is NULL");
    SQLGEN_CHECK(file_id, "sql_compose_table_name: file_id is NULL");
    SQLGEN_CHECK(out, "sql_compose_table_name: out is NULL");
    SQLGEN_CHECK(out_cap > 3, "sql_compose_table_name: out_cap too small");
    size_t plen = strlen(prefix);
    // Leaves room for at least one id character and the NUL after the prefix. A prefix that is too
    // long is fatal, whereas an unsuitable id is only refused with false.
    SQLGEN_CHECK(plen + 1 < (size_t)out_cap, "sql_compose_table_name: prefix overflow");
    size_t ilen = strlen(file_id);
    // Emptied before the id is looked at, so each false return below leaves an empty string and
    // not old contents.
    out[0] = 0;
    if (ilen == 0) return false;
    for (size_t i = 0; i < ilen; i++) {
        char c = file_id[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    if (plen + ilen + 1 > (size_t)out_cap) return false;
    memcpy(out, prefix, plen);
    // An underscore is not accepted in the id itself, so two different id texts never compose to
    // the same characters. Letter case is kept as given.
    for (size_t i = 0; i < ilen; i++) out[plen + i] = file_id[i] == '-' ? '_' : file_id[i];
    out[plen + ilen] = 0;
    return true;
}

void sql_append_serve_table(SqlBuf* sb, const char* file_id)
{
    SQLGEN_CHECK(file_id, "sql_append_serve_table: file_id is NULL");
    // "serve_" takes 6 bytes, a 36-character id and the NUL bring it to 43. The longest id that
    // still composes here has 41 characters.
    char name[48];
    SQLGEN_CHECK(sql_compose_table_name("serve_", file_id, name, sizeof name), "sql_append_serve_table: file_id is not an id");
    sql_append(sb, name);
}

// ---- Filters ---------------------------------------------------------------------------

// By data file id bytes, then column name; equal keys keep their input order (the pointers
// point into the caller's array), so a group's values come out in the order they were given.
static int sql_filter_compare(const void* a, const void* b)
{
    // qsort passes the addresses of array elements, and the elements are themselves pointers,
    // hence the double indirection.
    const DbFilter* fa = *(const DbFilter* const*)a;
    const DbFilter* fb = *(const DbFilter* const*)b;
    int c = memcmp(fa->file_id, fb->file_id, 16);
    if (c) return c;
    c = strcmp(fa->column, fb->column);
    if (c) return c;
    return (fa > fb) - (fa < fb);
}

static char* sqlgen__id_text(Arena* arena, const uint8_t id[16])
{
    // Groups are later matched to files by strcmp on this text, so its exact form matters:
    // lower-case digits with dashes. An id spelled in upper case or without dashes would match no
    // group.
    return arena_sprintf(arena, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10],
                         id[11], id[12], id[13], id[14], id[15]);
}

static bool sqlgen__nonempty(const char* s) { return s && s[0]; }

int32_t sql_group_filters(const DbFilter* filters, int32_t filter_count,
                          const DbRangeFilter* range_filters, int32_t range_filter_count,
                          Arena* arena, SqlFilterGroup* out, int32_t out_cap)
{
    // 1. Preconditions.
    SQLGEN_CHECK(out, "sql_group_filters: out is NULL");
    SQLGEN_CHECK(out_cap >= 1, "sql_group_filters: out_cap must be positive");
    SQLGEN_CHECK(arena, "sql_group_filters: arena is NULL");
    int32_t groups = 0;

    // 2. Sort pointers to the first 256 value filters by (file, column).
    int32_t n = filter_count < SQL_MAX_FILTERS ? filter_count : SQL_MAX_FILTERS;
    // A negative count is treated as an empty list, so the conversion to size_t for qsort stays
    // valid.
    if (n < 0) n = 0;
    const DbFilter* sorted[SQL_MAX_FILTERS];
    for (int32_t i = 0; i < n; i++) {
        SQLGEN_CHECK(filters[i].column, "sql_group_filters: filter name is NULL");
        sorted[i] = &filters[i];
    }
    // The sort puts filters with the same file and column next to each other, which the run
    // detection below depends on.
    qsort(sorted, (size_t)n, sizeof sorted[0], sql_filter_compare);

    // 3. One group per run of equal (file, column).
    int32_t i = 0;
    while (i < n) {
        int32_t run = 1;
        // Extends the run while file and column stay the same. Filters x=1, y=2, x=3 on one file
        // sort to x=1, x=3, y=2 and give two groups: x with the values 1 and 3, and y with 2.
        while (i + run < n && memcmp(sorted[i]->file_id, sorted[i + run]->file_id, 16) == 0 &&
               strcmp(sorted[i]->column, sorted[i + run]->column) == 0)
            run++;
        SQLGEN_CHECK(i + run <= n, "sql_group_filters: run past the filter count");
        SQLGEN_CHECK(groups < out_cap, "sql_group_filters: too many filter groups");
        SqlFilterGroup* g = &out[groups++];
        // Clears the range fields too, so a group without a range filter has has_range 0 and null
        // bounds.
        memset(g, 0, sizeof *g);
        g->file_id = sqlgen__id_text(arena, sorted[i]->file_id);
        g->column = sorted[i]->column;
        g->values = (const char**)arena_alloc(arena, sizeof(const char*) * (size_t)run);
        // Only the pointers are copied, so the filter texts must outlive the groups. Null values
        // are kept here and skipped when the condition is written.
        for (int32_t k = 0; k < run; k++) g->values[k] = sorted[i + k]->value;
        g->value_count = run;
        i += run;
    }
    SQLGEN_CHECK(i == n, "sql_group_filters: did not consume every filter");

    // 4. Ranges: merged into the group of their column, else a group of their own.
    int32_t m = range_filter_count < SQL_MAX_RANGE_FILTERS ? range_filter_count : SQL_MAX_RANGE_FILTERS;
    for (int32_t r = 0; r < m; r++) {
        const DbRangeFilter* rf = &range_filters[r];
        // A range without either bound restricts nothing and makes no group. It is skipped before
        // the column check, so such an entry may have a null column.
        if (!sqlgen__nonempty(rf->min_value) && !sqlgen__nonempty(rf->max_value)) continue;
        SQLGEN_CHECK(rf->column, "sql_group_filters: range filter name NULL");
        char* id = sqlgen__id_text(arena, rf->file_id);
        SqlFilterGroup* g = nullptr;
        // The search also covers groups added by earlier ranges, so a column never gets two
        // groups.
        for (int32_t k = 0; k < groups; k++) {
            if (strcmp(out[k].file_id, id) == 0 && strcmp(out[k].column, rf->column) == 0) {
                g = &out[k];
                break;
            }
        }
        if (!g) {
            // At most 256 value groups and 16 range groups can arise, together 272, so an out
            // array of SQL_FILTER_GROUPS_CAP entries cannot run out.
            SQLGEN_CHECK(groups < out_cap, "sql_group_filters: too many filter groups");
            g = &out[groups++];
            memset(g, 0, sizeof *g);
            g->file_id = id;
            g->column = rf->column;
        }
        // The range is stored as a whole: a later one on the same column replaces both bounds and
        // the type, and is not combined with the earlier one.
        g->has_range = 1;
        g->min_value = rf->min_value;
        g->max_value = rf->max_value;
        g->column_type = rf->column_type;
    }

    // 5.
    return groups;
}

static void sqlgen__alias_column(SqlBuf* sb, const char* alias, const char* column)
{
    sql_appendf(sb, "%s.", alias);
    sql_append_quoted_ident(sb, column);
}

static void sqlgen__range_bound(SqlBuf* sb, const char* value, int32_t column_type)
{
    // The bound travels as text, so the cast is what makes the comparison numeric or by date.
    // Compared as text, "10" would sort before "9".
    if (column_type == 1 || column_type == 2) {
        sql_append(sb, "CAST(");
        sqlgen__bind_text(sb, value);
        sql_append(sb, column_type == 1 ? " AS DOUBLE)" : " AS DATE)");
    } else {
        sqlgen__bind_text(sb, value);
    }
}

void sql_append_direct_filter(SqlBuf* sb, const SqlFilterGroup* group, const char* alias)
{
    SQLGEN_CHECK(sb, "sql_append_direct_filter: sb is NULL");
    SQLGEN_CHECK(group, "sql_append_direct_filter: fg is NULL");
    SQLGEN_CHECK(alias, "sql_append_direct_filter: d_alias is NULL");
    bool range_active = group->has_range == 1 &&
                        (sqlgen__nonempty(group->min_value) || sqlgen__nonempty(group->max_value));
    // The values are counted before anything is written, because the counts decide the shape: one
    // plain value gives "=", several give IN, and none with "No Data" leaves only the blank test.
    int32_t plain = 0;
    bool no_data = false;
    for (int32_t i = 0; i < group->value_count; i++) {
        const char* v = group->values[i];
        if (!v) continue;
        // The match is exact, so "no data" in lower case counts as an ordinary value.
        if (strcmp(v, SQL_NO_DATA) == 0) no_data = true;
        else plain++;
    }

    // 1. Values, compared case-insensitively without surrounding blanks; "No Data" stands for
    // NULL and blank cells. A group whose values are all null pointers has no value part
    // (it would otherwise leave an empty "()").
    if (plain > 0 || no_data) {
        // The parentheses keep the OR of the blank test from loosening the conditions ANDed before
        // and after it. For alias d, column c and the values A and "No Data" the text is AND
        // (lower(trim(CAST(d."c" AS VARCHAR))) = lower(trim(?)) OR d."c" IS NULL OR
        // length(trim(CAST(d."c" AS VARCHAR))) = 0), with one parameter.
        sql_append(sb, " AND (");
        if (plain > 0) {
            sql_appendf(sb, "lower(trim(CAST(%s.", alias);
            sql_append_quoted_ident(sb, group->column);
            if (plain == 1) {
                sql_append(sb, " AS VARCHAR))) = lower(trim(");
                // The single plain value may sit anywhere among null and "No Data" entries, so the
                // whole list is walked; exactly one entry passes the test.
                for (int32_t i = 0; i < group->value_count; i++) {
                    const char* v = group->values[i];
                    if (v && strcmp(v, SQL_NO_DATA) != 0) sqlgen__bind_text(sb, v);
                }
                sql_append(sb, "))");
            } else {
                sql_append(sb, " AS VARCHAR))) IN (");
                // The comma depends on this flag and not on the index, since skipped entries at
                // the front would otherwise leave a leading comma.
                bool first = true;
                for (int32_t i = 0; i < group->value_count; i++) {
                    const char* v = group->values[i];
                    if (!v || strcmp(v, SQL_NO_DATA) == 0) continue;
                    if (!first) sql_append(sb, ", ");
                    first = false;
                    sql_append(sb, "lower(trim(");
                    sqlgen__bind_text(sb, v);
                    sql_append(sb, "))");
                }
                sql_append(sb, ")");
            }
        }
        if (no_data) {
            if (plain > 0) sql_append(sb, " OR ");
            sqlgen__alias_column(sb, alias, group->column);
            sql_appendf(sb, " IS NULL OR length(trim(CAST(%s.", alias);
            sql_append_quoted_ident(sb, group->column);
            sql_append(sb, " AS VARCHAR))) = 0");
        }
        sql_append(sb, ")");
    }

    // 2. Range.
    if (range_active) {
        // Each bound is written only if present, and both are ANDed to the value part. A
        // comparison with NULL is not true in SQL, so an active range drops rows whose cell is
        // NULL even when "No Data" was chosen.
        if (sqlgen__nonempty(group->min_value)) {
            sql_appendf(sb, " AND %s.", alias);
            sql_append_quoted_ident(sb, group->column);
            sql_append(sb, " >= ");
            sqlgen__range_bound(sb, group->min_value, group->column_type);
        }
        if (sqlgen__nonempty(group->max_value)) {
            sql_appendf(sb, " AND %s.", alias);
            sql_append_quoted_ident(sb, group->column);
            sql_append(sb, " <= ");
            sqlgen__range_bound(sb, group->max_value, group->column_type);
        }
    }
}

void sql_append_direct_filters_for_file(SqlBuf* sb, const SqlFilterGroup* groups, int32_t count,
                                        const char* alias, const char* file_id)
{
    SQLGEN_CHECK(sb, "sql_append_direct_filters_for_file: sb is NULL");
    SQLGEN_CHECK(alias, "sql_append_direct_filters_for_file: alias is NULL");
    SQLGEN_CHECK(file_id, "sql_append_direct_filters_for_file: file_id is NULL");
    for (int32_t i = 0; i < count; i++) {
        if (groups[i].file_id && strcmp(groups[i].file_id, file_id) == 0)
            sql_append_direct_filter(sb, &groups[i], alias);
    }
}

// ---- Ownership -------------------------------------------------------------------------

// The fatal text of a failed append: the appender's own error when it has one.
static void sqlgen__append_failed(duckdb_appender appender, const char* func)
{
    // One buffer per thread, so two threads failing at the same time do not mix their messages.
    static thread_local char message[512];
    const char* err = duckdb_appender_error(appender);
    if (err && err[0]) snprintf(message, sizeof message, "%s: %s", func, err);
    else snprintf(message, sizeof message, "db_bulk: append failed");
    qel_db_sqlgen_fatal(message, SQLGEN_SOURCE, __LINE__, func);
    abort();
}

static int fill_own_index_row(duckdb_appender appender, const void* rows, int32_t row)
{
    int64_t index = ((const int64_t*)rows)[row];
    SQLGEN_CHECK(index >= 0, "fill_own_index_row: individual index is negative");
    // Stored one higher because row_number counts from 1: index 0 becomes 1. A failed append ends
    // the program, while a failed end of row is returned as -1.
    if (duckdb_append_int64(appender, index + 1) != DuckDBSuccess)
        sqlgen__append_failed(appender, "fill_own_index_row");
    return duckdb_appender_end_row(appender) == DuckDBSuccess ? 0 : -1;
}

static int fill_own_hash_row(duckdb_appender appender, const void* rows, int32_t row)
{
    // Hashes are stored unchanged as unsigned 64-bit values, matching the UBIGINT column they are
    // compared through.
    uint64_t hash = ((const uint64_t*)rows)[row];
    if (duckdb_append_uint64(appender, hash) != DuckDBSuccess)
        sqlgen__append_failed(appender, "fill_own_hash_row");
    return duckdb_appender_end_row(appender) == DuckDBSuccess ? 0 : -1;
}

// Names the next key table of the buffer and fills it; a failure marks the buffer.
static void sqlgen__key_table(SqlBuf* sb, const char* pattern, char name[SQL_TEMP_NAME_CAP],
                              const char* columns, const void* rows, int32_t count, DbBulkFill fill)
{
    // Both kinds of key table share one counter: a record with indices and hashes gets _own_idx_0
    // and _own_hash_1. The counter starts at 0 in every initialised buffer, so names are distinct
    // within one buffer only.
    int n = snprintf(name, SQL_TEMP_NAME_CAP, pattern, sb->temp_seq);
    SQLGEN_CHECK(n > 0 && n < SQL_TEMP_NAME_CAP, "sql_append_ownership_cond: temp table name overflow");
    sb->temp_seq++;
    // The caller still writes the table name into the text after a failure; the flag is what keeps
    // that text from being run.
    if (db_bulk_populate(name, columns, rows, count, fill) != 0) sb->key_table_failed = 1;
}

bool sql_append_ownership_cond(SqlBuf* sb, const DbOwnershipSpec* own, const char* hash_expr)
{
    // 1.-2. Nothing for a missing, disabled or empty own.
    SQLGEN_CHECK(sb, "sql_append_ownership_cond: sb is NULL");
    if (!own || own->enabled != 1) return false;
    SQLGEN_CHECK(own->index_ranges_count >= 0 && own->index_ranges_count <= SQL_MAX_OWNERSHIP_RANGES,
                 "sql_append_ownership_cond: index_ranges_count out of range");
    SQLGEN_CHECK(own->individual_indices_count >= 0,
                 "sql_append_ownership_cond: individual_indices_count negative");
    SQLGEN_CHECK(own->explicit_hashes_count >= 0, "sql_append_ownership_cond: explicit_hashes_count negative");
    // The empty case has to leave before the opening parenthesis is written, or the condition
    // would end up as "AND ()".
    if (own->index_ranges_count == 0 && own->individual_indices_count == 0 && own->explicit_hashes_count == 0)
        return false;

    // 3. Inclusive 0-based ranges against row_number, which counts from 1.
    sql_append(sb, " AND (");
    // Tracks whether a part has already been written, so that OR stands only between parts. A
    // range from 0 to 9 together with single indices gives (row_number BETWEEN 1 AND 10) OR
    // row_number IN (...).
    bool any = false;
    for (int32_t i = 0; i < own->index_ranges_count; i++) {
        const DbIndexRange* r = &own->index_ranges[i];
        SQLGEN_CHECK(r->start >= 0, "sql_append_ownership_cond: index range start is negative");
        SQLGEN_CHECK(r->end >= r->start, "sql_append_ownership_cond: index range end < start");
        if (any) sql_append(sb, " OR ");
        // In 64 bits: a range ending at INT32_MAX would wrap to a negative bound.
        sql_appendf(sb, "(row_number BETWEEN %lld AND %lld)", (long long)r->start + 1, (long long)r->end + 1);
        any = true;
    }

    // 4. Single indices through a key table.
    if (own->individual_indices_count > 0) {
        if (any) sql_append(sb, " OR ");
        char name[SQL_TEMP_NAME_CAP];
        // The number of indices has no upper check here and may exceed the parameter array, so
        // they go into a table and use up no parameters.
        sqlgen__key_table(sb, "_own_idx_%d", name, "(i BIGINT)", own->individual_indices,
                          own->individual_indices_count, fill_own_index_row);
        sql_appendf(sb, "row_number IN (SELECT i FROM %s)", name);
        any = true;
    }

    // 5. Label hashes through a key table.
    if (own->explicit_hashes_count > 0) {
        if (any) sql_append(sb, " OR ");
        // Needed only on this path; a record without hashes may come with a null hash_expr.
        SQLGEN_CHECK(hash_expr, "sql_append_ownership_cond: hash_expr NULL with hashes");
        char name[SQL_TEMP_NAME_CAP];
        sqlgen__key_table(sb, "_own_hash_%d", name, "(h UBIGINT)", own->explicit_hashes,
                          own->explicit_hashes_count, fill_own_hash_row);
        // hash_expr is pasted in as SQL and not bound, so it must be an expression and not a
        // user's text.
        sql_appendf(sb, "hash(%s) IN (SELECT h FROM %s)", hash_expr, name);
    }

    // 6.
    sql_append(sb, ")");
    return true;
}

// ---- States ----------------------------------------------------------------------------

// "?, ?, ..." bound to the first `count` state ids.
static void sqlgen__state_id_list(SqlBuf* sb, const char* const* ids, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (i) sql_append(sb, ", ");
        sqlgen__bind_text(sb, ids[i]);
    }
}

void sql_append_state_filter(SqlBuf* sb, const DbStateFilterSpec* filter, const char* label_expr,
                             const char* user_id, int32_t axis)
{
    SQLGEN_CHECK(sb, "sql_append_state_filter: sb is NULL");
    if (!filter || filter->active != 1) return;
    int32_t count = filter->count < SQL_MAX_STATE_IDS ? filter->count : SQL_MAX_STATE_IDS;
    if (count < 0) count = 0;
    if (count == 0 && filter->include_other != 1) return;
    // Axis 0 looks at apply_rows; any other axis looks at apply_cols.
    if (axis == 0 ? filter->apply_rows != 1 : filter->apply_cols == 0) return;
    SQLGEN_CHECK(label_expr, "sql_append_state_filter: label_expr is NULL");

    // Three shapes follow: only "other", listed states or "other", and listed states alone.
    // "Other" means that the user has no assignment at all for the label, so a label with just an
    // unlisted state does not count as such.
    if (count == 0) {
        sql_appendf(sb, " AND hash(%s) NOT IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ",
                    label_expr);
        sqlgen__bind_text(sb, user_id);
        sql_append(sb, " AND entity_type = 'label')");
    } else if (filter->include_other == 1) {
        sql_appendf(sb, " AND (hash(%s) IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ",
                    label_expr);
        // This shape binds the user id twice, around the state ids. With two states the parameters
        // are user, first state, second state, user, and the order of these calls must follow the
        // text.
        sqlgen__bind_text(sb, user_id);
        sql_append(sb, " AND entity_type = 'label' AND state_id IN (");
        sqlgen__state_id_list(sb, filter->state_ids, count);
        sql_appendf(sb, ")) OR hash(%s) NOT IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ",
                    label_expr);
        sqlgen__bind_text(sb, user_id);
        sql_append(sb, " AND entity_type = 'label'))");
    } else {
        sql_appendf(sb, " AND hash(%s) IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ",
                    label_expr);
        // A label passes as soon as one of its assignments carries a listed state.
        sqlgen__bind_text(sb, user_id);
        sql_append(sb, " AND entity_type = 'label' AND state_id IN (");
        sqlgen__state_id_list(sb, filter->state_ids, count);
        sql_append(sb, "))");
    }
}

void sql_append_state_min_subquery(SqlBuf* sb, const char* user_id, const char* const* state_ids,
                                   int32_t state_count)
{
    SQLGEN_CHECK(sb, "sql_append_state_min_subquery: sb NULL");
    SQLGEN_CHECK(user_id, "sql_append_state_min_subquery: user_id NULL");
    SQLGEN_CHECK(state_count >= 0, "sql_append_state_min_subquery: state_count < 0");
    SQLGEN_CHECK(state_count <= SQL_MAX_STATE_IDS, "sql_append_state_min_subquery: state_count > cap");
    sql_append(sb, "(SELECT entity_key, min(");
    if (state_count > 0) {
        sql_append(sb, "CASE state_id ");
        // Each state gets its place in the list as rank, at most 63 and so below
        // SQL_STATE_RANK_OTHER. With the states x, y, a label holding both gets min(0, 1) = 0, and
        // one holding only an unlisted state gets 999.
        for (int32_t i = 0; i < state_count; i++) {
            SQLGEN_CHECK(state_ids && state_ids[i], "sql_append_state_min_subquery: state_ids[i] NULL");
            // State ids are the one user-held text written into the SQL: as an escaped literal.
            sql_append(sb, "WHEN ");
            sql_append_quoted_str(sb, state_ids[i]);
            sql_appendf(sb, " THEN %d ", i);
        }
        sql_appendf(sb, "ELSE %d END", SQL_STATE_RANK_OTHER);
    } else {
        // Without listed states every assigned label gets the same rank, and the subquery keeps
        // its two columns.
        sql_appendf(sb, "%d", SQL_STATE_RANK_OTHER);
    }
    sql_append(sb, ") AS sort_value FROM label_state_assignments WHERE user_id=");
    // The only parameter of this subquery, however many states are listed. Labels to which the
    // user has assigned nothing yield no row here, so they get no rank from it.
    sqlgen__bind_text(sb, user_id);
    sql_append(sb, " AND entity_type='label' GROUP BY entity_key)");
}
