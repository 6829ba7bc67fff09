// qel_db_sqlgen: the kit every DuckDB query is assembled with: `SqlBuf` (bounded text with its
// bound parameters beside it), quoted identifiers and literals, table names, join keys, the
// value and range filters of a data file, label ownership (with key tables filled in bulk), the
// label-state filter and the state-rank subquery. Outside values travel as parameters.
// Threads: a SqlBuf belongs to one thread; key tables go to the calling thread's DuckDB connection.
#pragma once
#include "core/arena.h"

#include <stdint.h>

enum {
    SQL_INLINE_CAP = 8192,           // text held inside the SqlBuf itself
    CELLS_SQL_CAP = 262144,          // the large arena buffer of the cell queries
    SQL_MAX_PARAMS = 1024,           // bound parameters held inside a SqlBuf
    CELLS_SQL_MAX_PARAMS = 4096,     // the arena parameter array of the cell queries
    SQL_FILTER_GROUPS_CAP = 272,     // groups every caller makes room for
    SQL_MAX_FILTERS = 256,           // value filters grouped
    SQL_MAX_RANGE_FILTERS = 16,      // range filters grouped
    SQL_MAX_OWNERSHIP_RANGES = 32,   // index ranges of one ownership record
    SQL_MAX_STATE_IDS = 64,          // states of a state filter or a state-rank subquery
    SQL_QUOTED_IDENT_CAP = 512,      // scratch of one quoted identifier
    SQL_QUOTED_IDENT_MAX_ESCAPED = 508,  // escaped characters of one identifier
    SQL_TEMP_NAME_CAP = 32,          // "_own_idx_%d" / "_own_hash_%d" and their NUL
    SQL_STATE_RANK_OTHER = 999,      // rank of a label none of whose states is listed
};

// ---- Parameters. Parameter i is bound to the i-th "?" of the text (1-based).
enum SqlParamKind {
    SQL_PARAM_NULL = 0,     // value not read
    SQL_PARAM_VARCHAR = 1,  // text pointer, not copied: it must live until execution; NULL binds NULL
    SQL_PARAM_BIGINT = 2,
    SQL_PARAM_DOUBLE = 3,
    SQL_PARAM_UBIGINT = 4,
};

union SqlParamValue {
    const char* text;
    int64_t i64;
    double f64;
    uint64_t u64;
};

struct SqlParam {
    int32_t kind;  // SqlParamKind
    SqlParamValue value;
};

// Set up by its owner with sql_buf_init (inline area) or sql_buf_init_arena (a larger
// buffer from an arena), and sql_buf_init_arena_params for a larger parameter array. Lives on
// the stack or in the caller's arena; owns nothing to free. Not to be copied by value: `buf`
// and `params` may point into the record itself.
struct SqlBuf {
    char* buf;    // always NUL-terminated: the inline area or a larger buffer
    int32_t cap;  // bytes at buf, the NUL included
    char inline_buf[SQL_INLINE_CAP];
    int32_t len;
    SqlParam* params;  // inline_params or a larger arena array
    int32_t param_cap;
    SqlParam inline_params[SQL_MAX_PARAMS];
    int32_t param_count;
    int32_t temp_seq;  // next number of this buffer's key tables
    // 1 once a key table of this buffer could not be made (an interrupted job, a failing
    // connection): the text would read a missing or stale table, so duckdb_exec_query
    // refuses the buffer instead of running it.
    uint8_t key_table_failed;
    // 1 once a text did not fit or a parameter was one too many. The request behind it comes
    // from user data (or a participant's view), so it is not a programming error: every later
    // append is ignored and duckdb_exec_query refuses the buffer. Printed once, when set.
    uint8_t overflow;
};

// ---- Inputs read by the filter, ownership and state helpers (owned by the query code).
struct DbFilter {
    uint8_t file_id[16];
    const char* column;
    const char* value;
};

struct DbRangeFilter {
    uint8_t file_id[16];
    const char* column;
    const char* min_value;
    const char* max_value;
    int32_t column_type;  // 0 text, 1 number, 2 date
    uint8_t inactive;     // 1: carried along (the timeline's armed range) but not applied by label tables
};

struct DbIndexRange {
    int32_t start;  // 0-based dataset positions, inclusive
    int32_t end;
};

struct DbOwnershipSpec {
    DbIndexRange index_ranges[SQL_MAX_OWNERSHIP_RANGES];
    int32_t index_ranges_count;
    const int64_t* individual_indices;
    int32_t individual_indices_count;
    const uint64_t* explicit_hashes;
    int32_t explicit_hashes_count;
    uint8_t enabled;  // 1 = on
};

struct DbStateFilterSpec {
    const char* state_ids[SQL_MAX_STATE_IDS];
    int32_t count;
    uint8_t include_other;
    uint8_t apply_rows;
    uint8_t apply_cols;
    uint8_t active;
    // The Db label-state counter when the filter applies to rows or columns, else 0: label
    // tables built under it get new keys after every label-state write.
    uint64_t label_state_generation;
};

// One filter group: the value filters and the range of one column of one data file.
struct SqlFilterGroup {
    char* file_id;        // 36-character lower-case id text, in the arena
    const char* column;   // the filter's own text
    const char** values;  // arena array of the filters' value pointers
    int32_t value_count;
    uint8_t has_range;
    const char* min_value;
    const char* max_value;
    int32_t column_type;  // 0 text, 1 number, 2 date
};

// ---- Buffers. Every append checks the buffer; a text that would reach `cap`, or a
// parameter past `param_cap`, sets the sticky `overflow` flag (one line on stderr) and is
// dropped, so a query is built whole or refused by duckdb_exec_query.
void sql_buf_init(SqlBuf* sb);
// `cap` bytes from the arena (at most CELLS_SQL_CAP).
void sql_buf_init_arena(SqlBuf* sb, Arena* arena, int32_t cap);
// After either init: room for `param_cap` parameters from the arena (at most
// CELLS_SQL_MAX_PARAMS); the cell queries bind each filter value several times.
void sql_buf_init_arena_params(SqlBuf* sb, Arena* arena, int32_t param_cap);
void sql_append(SqlBuf* sb, const char* text);
void sql_appendf(SqlBuf* sb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Records the next parameter; the caller appends the matching "?".
void push_param(SqlBuf* sb, int32_t kind, SqlParamValue value);

// ---- Names and literals.
// A double-quoted identifier with every '"' doubled; at most SQL_QUOTED_IDENT_MAX_ESCAPED
// escaped characters (fatal beyond). sql_quoted_ident_fits tells beforehand.
void sql_append_quoted_ident(SqlBuf* sb, const char* name);
bool sql_quoted_ident_fits(const char* name);
// The same quoted identifier as an arena text.
char* arena_quoted_ident(Arena* arena, const char* name);
// An SQL string literal: "'", the text with every "'" doubled, "'"; any length that fits.
void sql_append_quoted_str(SqlBuf* sb, const char* text);
// The form in which join keys are compared: "lower(trim(<alias>.<quoted key>))" for a text
// column (column_type SQL_COLUMN_TEXT); any other type, or SQL_COLUMN_TYPE_UNKNOWN, reads
// "lower(trim(CAST(<alias>.<quoted key> AS VARCHAR)))", since DuckDB has no trim() of numbers.
enum { SQL_COLUMN_TYPE_UNKNOWN = -1, SQL_COLUMN_TEXT = 0, SQL_COLUMN_NUMBER = 1, SQL_COLUMN_DATE = 2 };
void sql_append_resolved_key(SqlBuf* sb, const char* alias, const char* key_col, int32_t column_type);
// prefix + file id with '-' turned into '_' (the `d_` and `serve_` names). The name goes into
// SQL unquoted, so an id that is not hexadecimal digits and dashes (a peer's or a damaged
// file's text), or one too long for `out`, is refused: false, with `out` empty.
bool sql_compose_table_name(const char* prefix, const char* file_id, char* out, int32_t out_cap);
// "serve_<id>" of a data file whose id the program made (an id text that does not compose is
// fatal, and so is NULL).
void sql_append_serve_table(SqlBuf* sb, const char* file_id);

// ---- Filters. Groups the first 256 value filters by (data file, column), then merges the
// first 16 range filters into the group of their column or adds groups of their own.
// Returns the number of groups written to `out`; `out_cap` is normally SQL_FILTER_GROUPS_CAP.
int32_t sql_group_filters(const DbFilter* filters, int32_t filter_count,
                          const DbRangeFilter* range_filters, int32_t range_filter_count,
                          Arena* arena, SqlFilterGroup* out, int32_t out_cap);
// " AND ..." conditions of one group on the table alias; nothing for an empty group.
void sql_append_direct_filter(SqlBuf* sb, const SqlFilterGroup* group, const char* alias);
void sql_append_direct_filters_for_file(SqlBuf* sb, const SqlFilterGroup* groups, int32_t count,
                                        const char* alias, const char* file_id);

// ---- Ownership. Appends " AND (...)" restricting `row_number` to the record's index ranges
// and single indices and `hash(<hash_expr>)` to its label hashes; the single indices and
// hashes go into temporary key tables made now on the calling thread's DuckDB connection, so
// the query must run on that thread. Returns whether a condition was appended.
bool sql_append_ownership_cond(SqlBuf* sb, const DbOwnershipSpec* own, const char* hash_expr);

// ---- States. `label_expr` is the caller's SQL for the label; axis 0 rows, other columns.
void sql_append_state_filter(SqlBuf* sb, const DbStateFilterSpec* filter, const char* label_expr,
                             const char* user_id, int32_t axis);
// "(SELECT entity_key, min(CASE ...) AS sort_value FROM label_state_assignments ...)": each
// label's position of its earliest-listed state, SQL_STATE_RANK_OTHER for none.
void sql_append_state_min_subquery(SqlBuf* sb, const char* user_id, const char* const* state_ids,
                                   int32_t state_count);
