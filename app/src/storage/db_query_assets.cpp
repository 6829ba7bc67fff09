#include "storage/db_query_assets.h"
#include "storage/db_query_assets_testing.h"

#include "core/app_string.h"
#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlgen.h"
#include "storage/qel_db_sqlite.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <strings.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

OS_FATAL_MODULE(db_query_assets, "app/src/storage/db_query_assets.cpp")

enum { INGEST_SWEEP_PATH_CAP = 1024 };

// ---- CSV bytes in memory -----------------------------------------------------------------

// Windows-1252 bytes 0x80..0x9F as code points (WHATWG Encoding Standard); the five bytes it
// leaves unassigned map to the C1 control of the same value.
static const uint16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum { CSV_UTF8_VALID = 0, CSV_UTF8_INVALID = -1 };

// Checks p[0..n) as UTF-8 (lead bytes C2..F4, continuation bytes 80..BF) as strictly as the
// CSV reader does: overlong 3- and 4-byte forms, surrogates and code points past U+10FFFF
// are not UTF-8, so a file holding them is read as Windows-1252. A sequence cut by the end
// of the range is not judged: its bytes are counted in *out_tail so a reader of a stream can
// carry them into the next range; for a whole buffer a tail means invalid.
static int db_query_assets__utf8_check(const uint8_t* p, size_t n, size_t* out_tail)
{
    size_t i = 0;
    *out_tail = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time: most CSV files are nearly all ASCII.
        while (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        uint8_t c = p[i];
        size_t len;
        if (c < 0x80) { i++; continue; }
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        else return CSV_UTF8_INVALID;
        // The second byte of E0, ED, F0 and F4 has a narrower range.
        uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        if (i + 1 < n && (p[i + 1] < lo || p[i + 1] > hi)) return CSV_UTF8_INVALID;
        size_t k = 1;
        for (; k < len && i + k < n; k++)
            if ((p[i + k] & 0xC0) != 0x80) return CSV_UTF8_INVALID;
        if (k < len) {
            *out_tail = n - i;
            return CSV_UTF8_VALID;
        }
        i += len;
    }
    return CSV_UTF8_VALID;
}

// Writes in[0..n) read as Windows-1252 as UTF-8 into out (room for 3 * n bytes); returns
// the bytes written.
static size_t db_query_assets__cp1252_to_utf8(const uint8_t* in, size_t n, uint8_t* out)
{
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = in[i];
        if (cp >= 0x80 && cp <= 0x9F) cp = CP1252_HIGH[cp - 0x80];
        if (cp < 0x80) {
            out[w++] = (uint8_t)cp;
        } else if (cp < 0x800) {
            out[w++] = (uint8_t)(0xC0 | (cp >> 6));
            out[w++] = (uint8_t)(0x80 | (cp & 0x3F));
        } else {
            out[w++] = (uint8_t)(0xE0 | (cp >> 12));
            out[w++] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
            out[w++] = (uint8_t)(0x80 | (cp & 0x3F));
        }
    }
    return w;
}

static bool db_query_assets__has_bom(const uint8_t* data, uint64_t size)
{
    return size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
}

// UTF-16 text (either byte order) starts with its byte-order mark.
static bool db_query_assets__has_utf16_bom(const uint8_t* data, uint64_t size)
{
    return size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
}

int csv_ensure_utf8(uint8_t** data, uint64_t* size, Arena* arena)
{
    OS_CHECK(db_query_assets_fatal, data, "csv_ensure_utf8: data is NULL");
    OS_CHECK(db_query_assets_fatal, size, "csv_ensure_utf8: size is NULL");
    OS_CHECK(db_query_assets_fatal, arena, "csv_ensure_utf8: arena is NULL");
    // 1.
    if (*size == 0) return 0;
    OS_CHECK(db_query_assets_fatal, *data, "csv_ensure_utf8: *data is NULL");
    // 2. A byte-order mark says UTF-8: drop it, trust the rest.
    if (db_query_assets__has_bom(*data, *size)) {
        memmove(*data, *data + 3, (size_t)(*size - 3));
        *size -= 3;
        return 0;
    }
    // UTF-16 read as Windows-1252 would be bytes with NULs between them: left as it is, so
    // that the ingest can say what it is.
    if (db_query_assets__has_utf16_bom(*data, *size)) return 0;
    // 3.
    size_t tail = 0;
    if (db_query_assets__utf8_check(*data, (size_t)*size, &tail) == CSV_UTF8_VALID && tail == 0) return 0;
    // 4. Not UTF-8: the whole buffer is Windows-1252.
    uint8_t* out = (uint8_t*)arena_alloc(arena, (size_t)(3 * *size + 1));
    *size = db_query_assets__cp1252_to_utf8(*data, (size_t)*size, out);
    *data = out;
    return 0;
}

// A growing list of header names in the arena (the old array is left behind: the arena frees
// everything at once).
struct CsvNameList {
    char** items;
    uint64_t count;
    uint64_t cap;
};

static void db_query_assets__name_push(Arena* arena, CsvNameList* list, const uint8_t* bytes, size_t len)
{
    if (list->count == list->cap) {
        uint64_t cap = list->cap ? list->cap * 2 : 16;
        char** items = (char**)arena_alloc(arena, sizeof(char*) * (size_t)cap);
        if (list->count) memcpy(items, list->items, sizeof(char*) * (size_t)list->count);
        list->items = items;
        list->cap = cap;
    }
    char* name = (char*)arena_alloc(arena, len + 1);
    if (len) memcpy(name, bytes, len);
    name[len] = 0;
    list->items[list->count++] = name;
}

// csv_read_header; *out_ended tells whether a line break ended the record (rather than the
// end of the data), *out_unclosed whether the data ended inside a quoted field.
static int db_query_assets__parse_header(const uint8_t* data, uint64_t size, Arena* arena, char*** out_names,
                                         uint64_t* out_count, bool* out_ended, bool* out_unclosed)
{
    *out_names = nullptr;
    *out_count = 0;
    *out_ended = false;
    *out_unclosed = false;
    if (!data || size == 0) return -1;

    // The field is gathered in one scratch buffer as long as the data (no field is longer).
    uint8_t* field = (uint8_t*)arena_alloc(arena, (size_t)size);
    size_t flen = 0;
    bool quoted = false;
    CsvNameList names = {};
    uint64_t i = 0;
    for (; i < size; i++) {
        uint8_t c = data[i];
        if (quoted) {
            // 2. Inside quotes: "" is one quote, a lone quote closes; all else is content.
            if (c == '"') {
                if (i + 1 < size && data[i + 1] == '"') {
                    field[flen++] = '"';
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                field[flen++] = c;
            }
            continue;
        }
        // 1. Outside quotes.
        if (c == ',') {
            db_query_assets__name_push(arena, &names, field, flen);
            flen = 0;
        } else if (c == '\r' || c == '\n') {
            *out_ended = true;
            break;
        } else if (c == '"' && flen == 0) {
            quoted = true;
        } else {
            field[flen++] = c;
        }
    }
    // 3.-4. The end of the data also ends the header; a leading line break means none.
    *out_unclosed = quoted;
    if (names.count == 0 && flen == 0) return -1;
    db_query_assets__name_push(arena, &names, field, flen);
    *out_names = names.items;
    *out_count = names.count;
    return 0;
}

int csv_read_header(const uint8_t* data, uint64_t size, Arena* arena, char*** out_names, uint64_t* out_count)
{
    OS_CHECK(db_query_assets_fatal, arena, "csv_read_header: arena is NULL");
    OS_CHECK(db_query_assets_fatal, out_names, "csv_read_header: out_names is NULL");
    OS_CHECK(db_query_assets_fatal, out_count, "csv_read_header: out_count is NULL");
    bool ended = false, unclosed = false;
    return db_query_assets__parse_header(data, size, arena, out_names, out_count, &ended, &unclosed);
}

// ---- User texts --------------------------------------------------------------------------

void db_ingest_error_format(const IngestError* err, char* buf, uint64_t cap)
{
    OS_CHECK(db_query_assets_fatal, buf, "db_ingest_error_format: buf is NULL");
    OS_CHECK(db_query_assets_fatal, cap >= 1, "db_ingest_error_format: cap is 0");
    size_t n = (size_t)cap;
    switch (err ? err->kind : INGEST_ERR_NONE) {
    case INGEST_ERR_HEADER:
        snprintf(buf, n, "The first row (the header) is empty or could not be parsed. The CSV must start "
                         "with a non-empty header row listing column names.");
        break;
    case INGEST_ERR_TOO_MANY_COLUMNS:
        snprintf(buf, n, "The header has %llu columns but the maximum supported is %llu. Remove or merge "
                         "columns and try again.",
                 (unsigned long long)err->actual, (unsigned long long)err->limit);
        break;
    case INGEST_ERR_BAD_DATE:
        snprintf(buf, n, "Column \"%s\" row %llu: \"%s\" is not a valid ISO 8601 date (expected YYYY-MM-DD). "
                         "Fix the cell or change the column type to TEXT, then try again.",
                 err->column, (unsigned long long)err->row, err->value);
        break;
    case INGEST_ERR_NOT_STORABLE:
        snprintf(buf, n, "Column \"%s\" row %llu: value \"%s\" could not be stored. Check that the cell "
                         "matches the column type, or change the column type to TEXT, then try again.",
                 err->column, (unsigned long long)err->row, err->value);
        break;
    case INGEST_ERR_INTERNAL:
        snprintf(buf, n, "Internal ingest error while preparing the dataset table. Please retry; if the "
                         "problem persists, check the log.");
        break;
    case INGEST_ERR_FIELD_COUNT:
        if (err->row) snprintf(buf, n, "Row %llu has a different number of fields than the header. Check that row "
                                       "for a missing or extra comma, then try again.",
                               (unsigned long long)err->row);
        else snprintf(buf, n, "A row has a different number of fields than the header. Check the rows for a "
                              "missing or extra comma, then try again.");
        break;
    case INGEST_ERR_UNCLOSED_QUOTE:
        if (err->row) snprintf(buf, n, "Row %llu: a quoted field never ends (its closing double quote is missing). "
                                       "Close the quote, then try again.",
                               (unsigned long long)err->row);
        else snprintf(buf, n, "A quoted field never ends (its closing double quote is missing). Close the quote, "
                              "then try again.");
        break;
    case INGEST_ERR_NOT_TEXT:
        if (err->row) snprintf(buf, n, "The file is not readable as text: row %llu holds bytes that are not valid "
                                       "UTF-8. Save the file as CSV text (UTF-8) and try again.",
                               (unsigned long long)err->row);
        else snprintf(buf, n, "The file is not a CSV text file (it holds binary data). Choose a CSV file and try "
                              "again.");
        break;
    case INGEST_ERR_DISK_FULL:
        snprintf(buf, n, "The disk is full, so the data could not be stored. Free some disk space, then try "
                         "again.");
        break;
    case INGEST_ERR_RECORD_TOO_LONG:
        // The header is line 1; a record with line breaks in its cells starts further down.
        snprintf(buf, n, "Row %llu (line %llu of the file) holds %llu MB of text, more than this program can read "
                         "in one row (%llu MB). Shorten or split its longest cell, then try again.",
                 (unsigned long long)err->row, (unsigned long long)err->row + 1,
                 (unsigned long long)((err->actual + (1 << 20) - 1) >> 20), (unsigned long long)(err->limit >> 20));
        break;
    case INGEST_ERR_UTF16:
        snprintf(buf, n, "The file is UTF-16 text. Save it as UTF-8 (CSV UTF-8) and upload it again.");
        break;
    case INGEST_ERR_HEADER_NAME_REPEATED:
        snprintf(buf, n, "Columns %llu and %llu of the header are both named \"%s\". Give every column a name of "
                         "its own in the first row, then try again.",
                 (unsigned long long)err->row, (unsigned long long)err->actual, err->column);
        break;
    case INGEST_ERR_HEADER_NAME_EMPTY:
        snprintf(buf, n, "Column %llu of the header has no name. Give every column a name in the first row, then "
                         "try again.",
                 (unsigned long long)err->actual);
        break;
    default:
        snprintf(buf, n, "Upload failed. Please try again.");
        break;
    }
}

// ---- Dataset tables ----------------------------------------------------------------------

static void db_query_assets__bump_generation(Db* db)
{
    __atomic_add_fetch(&db->dataset_generation, 1, __ATOMIC_SEQ_CST);
}

static bool db_query_assets__names_quotable(const DatasetSchema* schema)
{
    for (int32_t i = 0; i < schema->count; i++)
        if (!sql_quoted_ident_fits(schema->names[i])) return false;
    return true;
}

int db_create_dataset_table(Db* db, duckdb_connection conn, const char* file_id, const DatasetSchema* schema)
{
    OS_CHECK(db_query_assets_fatal, db, "db_create_dataset_table: db is NULL");
    OS_CHECK(db_query_assets_fatal, conn, "db_create_dataset_table: conn is NULL");
    OS_CHECK(db_query_assets_fatal, file_id, "db_create_dataset_table: file_id is NULL");
    OS_CHECK(db_query_assets_fatal, schema, "db_create_dataset_table: schema is NULL");
    OS_CHECK(db_query_assets_fatal, schema->count >= 0 && schema->count <= DATASET_SCHEMA_MAX_COLUMNS,
             "db_create_dataset_table: schema count outside 0..DATASET_SCHEMA_MAX_COLUMNS");
    for (int32_t i = 0; i < schema->count; i++)
        OS_CHECK(db_query_assets_fatal, memchr(schema->names[i], 0, DATASET_COLUMN_NAME_CAP),
                 "db_create_dataset_table: column name not terminated");
    // Names come from users' files and peers: one that cannot be quoted is refused, not fatal.
    if (!db_query_assets__names_quotable(schema)) {
        fprintf(stderr, "db_create_dataset_table: a column name is too long to quote\n");
        return -2;
    }
    char d_table[DATASET_TABLE_NAME_CAP];
    char serve[SERVE_TABLE_NAME_CAP];
    if (!sql_compose_table_name("d_", file_id, d_table, sizeof d_table) ||
        !sql_compose_table_name("serve_", file_id, serve, sizeof serve)) {
        fprintf(stderr, "db_create_dataset_table: '%s' is not a data file id\n", file_id);
        return -2;
    }

    // 1. The table, sized for any 64 quotable names.
    Arena arena = {};
    SqlBuf* sb = (SqlBuf*)arena_alloc(&arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, &arena, 256 + DATASET_SCHEMA_MAX_COLUMNS * (SQL_QUOTED_IDENT_CAP + 16));
    sql_appendf(sb, "CREATE TABLE IF NOT EXISTS %s (row_number UBIGINT NOT NULL", d_table);
    for (int32_t i = 0; i < schema->count; i++) {
        sql_append(sb, ", ");
        sql_append_quoted_ident(sb, schema->names[i]);
        int32_t t = schema->types[i];
        sql_append(sb, t == DATASET_COL_NUMBER ? " DOUBLE" : t == DATASET_COL_DATE ? " DATE" : " VARCHAR");
    }
    sql_append(sb, ");");
    int rc = db_duck_run(conn, sb->buf, "db_create_dataset_table");
    arena_free(&arena);
    if (rc != 0) return -1;

    // 2. The first serve object: a view over the table.
    char sql[160];
    snprintf(sql, sizeof sql, "CREATE OR REPLACE VIEW %s AS SELECT * FROM %s;", serve, d_table);
    if (db_duck_run(conn, sql, "serve_view_create") != 0) return -1;

    // 3.
    db_query_assets__bump_generation(db);
    return 0;
}

// The ingest journal's row of `file_id` (id characters only: the table-name check has passed),
// added or removed. The row is in place before an ingest's transaction begins and goes with the
// commit that makes its tables whole, so a kill in between leaves a row naming exactly the
// tables that ingest may have left. `out` holds 128 bytes.
static const char* db_query_assets__journal_sql(char* out, const char* file_id, bool add)
{
    snprintf(out, 128, add ? "INSERT INTO ingest_journal (id) VALUES (lower('%.40s'));"
                           : "DELETE FROM ingest_journal WHERE id = lower('%.40s');",
             file_id);
    return out;
}

int db_drop_dataset_table(Db* db, duckdb_connection conn, const char* file_id)
{
    OS_CHECK(db_query_assets_fatal, db, "db_drop_dataset_table: db is NULL");
    OS_CHECK(db_query_assets_fatal, conn, "db_drop_dataset_table: conn is NULL");
    OS_CHECK(db_query_assets_fatal, file_id, "db_drop_dataset_table: file_id is NULL");
    char d_table[DATASET_TABLE_NAME_CAP];
    char serve[SERVE_TABLE_NAME_CAP];
    if (!sql_compose_table_name("d_", file_id, d_table, sizeof d_table) ||
        !sql_compose_table_name("serve_", file_id, serve, sizeof serve))
        return -2;  // no table can carry such a name
    char sql[128];
    // The serve object is a view or a table: one of these two fails, quietly.
    snprintf(sql, sizeof sql, "DROP VIEW IF EXISTS %s;", serve);
    db_duck_run(conn, sql, nullptr);
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s;", serve);
    db_duck_run(conn, sql, nullptr);
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s;", d_table);
    if (db_duck_run(conn, sql, "db_drop_dataset_table") != 0) return -1;
    // Tables that are gone leave nothing for the start-up sweep to finish.
    db_duck_run(conn, db_query_assets__journal_sql(sql, file_id, false), "db_drop_dataset_table");
    db_query_assets__bump_generation(db);
    return 0;
}

int db_drop_dataset_rn_indexes(Db* db)
{
    OS_CHECK(db_query_assets_fatal, db, "db_drop_dataset_rn_indexes: db is NULL");
    duckdb_connection conn = db_duckdb_conn(db);
    duckdb_result list;
    if (duckdb_query(conn, "SELECT index_name FROM duckdb_indexes() WHERE index_name LIKE '%\\_rn' ESCAPE '\\';",
                     &list) == DuckDBError) {
        const char* e = duckdb_result_error(&list);
        fprintf(stderr, "db_drop_dataset_rn_indexes: list failed: %s\n", e ? e : "(no error)");
        duckdb_destroy_result(&list);
        return -1;
    }
    int rc = 0;
    idx_t rows = duckdb_row_count(&list);
    for (idx_t r = 0; r < rows; r++) {
        char* name = duckdb_value_varchar(&list, 0, r);
        if (!name) continue;
        if (!sql_quoted_ident_fits(name)) {
            fprintf(stderr, "db_drop_dataset_rn_indexes: drop failed: index name too long\n");
            rc = -1;
        } else {
            SqlBuf sb;
            sql_buf_init(&sb);
            sql_append(&sb, "DROP INDEX IF EXISTS ");
            sql_append_quoted_ident(&sb, name);
            sql_append(&sb, ";");
            if (db_duck_run(conn, sb.buf, "db_drop_dataset_rn_indexes: drop failed") != 0) rc = -1;
        }
        duckdb_free(name);
    }
    duckdb_destroy_result(&list);
    return rc;
}

// ---- Sweep of unfinished uploads --------------------------------------------------------

enum {
    SWEEP_ITEMS_MAX = 4096,  // rows or tables one open looks at
    SWEEP_ID_CAP = 40,
    SWEEP_NAME_CAP = 64,
};

// The id a dataset or serve table is named after ("d_" or "serve_" + the id with '_' for '-'),
// as id text; false for any other name.
static bool db_query_assets__id_from_table(const char* table, char out[SWEEP_ID_CAP])
{
    const char* rest = strncmp(table, "d_", 2) == 0 ? table + 2 : strncmp(table, "serve_", 6) == 0 ? table + 6 : nullptr;
    if (!rest || strnlen(rest, UUID_TEXT_SIZE) == UUID_TEXT_SIZE) return false;
    // The name's '_' stand for the id's dashes; a '-' of its own makes it no id.
    char text[UUID_TEXT_SIZE] = {};
    for (size_t i = 0; rest[i]; i++) text[i] = rest[i] == '_' ? '-' : rest[i] == '-' ? '_' : rest[i];
    return uuid_canonical_from_text(out, text);
}

// 1 when the table exists, 0 when not, -1 when the catalogue cannot be read (printed).
static int db_query_assets__duck_table_exists(duckdb_connection conn, const char* name)
{
    char sql[160];
    snprintf(sql, sizeof sql, "SELECT 1 FROM information_schema.tables WHERE table_name = '%s';", name);
    duckdb_result res;
    if (duckdb_query(conn, sql, &res) == DuckDBError) {
        fprintf(stderr, "db_sweep_unfinished_uploads: reading the tables of data.db failed, nothing removed: %s\n",
                duckdb_result_error(&res));
        duckdb_destroy_result(&res);
        return -1;
    }
    int found = duckdb_row_count(&res) > 0 ? 1 : 0;
    duckdb_destroy_result(&res);
    return found;
}

// 1. Registered data files of the local user with no dataset table: the upload was killed
// before its transaction committed. A file some map uses is never removed here, and nothing
// is removed unless every lookup answered.
static int db_query_assets__sweep_registry(Db* db, duckdb_connection conn)
{
    static thread_local sqlite3_stmt* s_list;
    if (db_stmt(db, &s_list, "SELECT a.id, a.filename FROM assets a JOIN app_identity i ON i.id = 1 AND "
                             "a.user_id = i.user_id WHERE a.kind = 0 AND substr(a.filename, 1, 1) <> char(1) AND "
                             "NOT EXISTS (SELECT 1 FROM maps m WHERE m.row_asset_id = a.id OR m.col_asset_id = "
                             "a.id OR m.cell_asset_id = a.id);") != 0)
        return -1;
    static char ids[SWEEP_ITEMS_MAX][SWEEP_ID_CAP];
    static char files[SWEEP_ITEMS_MAX][SWEEP_NAME_CAP];
    int count = 0;
    int step = SQLITE_DONE;
    while (count < SWEEP_ITEMS_MAX && (step = sqlite3_step(s_list)) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(s_list, 0);
        const char* name = (const char*)sqlite3_column_text(s_list, 1);
        char d_table[DATASET_TABLE_NAME_CAP];
        uint8_t raw[16];
        // A stored id that is no id names no table of ours: not ours to judge here.
        if (!id || db_uuid_from_str(id, raw) != 0 || !sql_compose_table_name("d_", id, d_table, sizeof d_table))
            continue;
        int exists = db_query_assets__duck_table_exists(conn, d_table);
        if (exists < 0) {
            sqlite3_reset(s_list);
            return -1;
        }
        if (exists) continue;
        snprintf(ids[count], SWEEP_ID_CAP, "%s", id);
        snprintf(files[count], SWEEP_NAME_CAP, "%s", name ? name : "");
        count++;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        fprintf(stderr, "db_sweep_unfinished_uploads: reading the data files of brindlecot.db failed, nothing "
                        "removed: %s\n", db_errmsg(db));
        sqlite3_reset(s_list);
        return -1;
    }
    sqlite3_reset(s_list);
    static thread_local sqlite3_stmt* s_delete;
    for (int i = 0; i < count; i++) {
        if (db_stmt(db, &s_delete, "DELETE FROM assets WHERE id = ?;") != 0) return -1;
        sqlite3_bind_text(s_delete, 1, ids[i], -1, SQLITE_TRANSIENT);
        int done = sqlite3_step(s_delete);
        sqlite3_reset(s_delete);
        if (done != SQLITE_DONE) {
            fprintf(stderr, "db_sweep_unfinished_uploads: removing data file %s failed: %s\n", ids[i], db_errmsg(db));
            continue;
        }
        db_drop_dataset_table(db, conn, ids[i]);
        fprintf(stderr, "db_sweep_unfinished_uploads: removed data file \"%s\" (%s): its upload did not finish\n",
                files[i], ids[i]);
    }
    return 0;
}

// The index of `id` in the sorted list, or -1.
static int db_query_assets__find(char (*ids)[SWEEP_ID_CAP], int count, const char* id)
{
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(ids[mid], id);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

// 2. Dataset and serve tables that an interrupted ingest left: those of an id the ingest
// journal names and no registry row owns (a replacement's staging tables, an upload stopped
// before its commit). Tables that no registry row owns and no journal names are the user's
// data as far as this sweep can tell (brindlecot.db may be new, emptied or an older copy):
// they are kept and listed. Nothing is dropped unless every lookup answered.
static int db_query_assets__sweep_tables(Db* db, duckdb_connection conn)
{
    duckdb_result list;
    if (duckdb_query(conn, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'main' AND "
                           "(table_name LIKE 'd\\_%' ESCAPE '\\' OR table_name LIKE 'serve\\_%' ESCAPE '\\') "
                           "ORDER BY table_name;",
                     &list) == DuckDBError) {
        fprintf(stderr, "db_sweep_unfinished_uploads: listing tables failed, nothing removed: %s\n",
                duckdb_result_error(&list));
        duckdb_destroy_result(&list);
        return -1;
    }
    // Table ids in name order: d_ and serve_ of one id each come once per prefix.
    static char tables[SWEEP_ITEMS_MAX][SWEEP_ID_CAP];
    int table_count = 0;
    idx_t rows = duckdb_row_count(&list);
    for (idx_t r = 0; r < rows && table_count < SWEEP_ITEMS_MAX; r++) {
        char* table = duckdb_value_varchar(&list, 0, r);
        char id[SWEEP_ID_CAP];
        bool dataset = table && db_query_assets__id_from_table(table, id);
        duckdb_free(table);
        if (!dataset || db_query_assets__find(tables, table_count, id) >= 0) continue;
        // Keep the list sorted (d_ names come before serve_ names, so ids arrive twice).
        int at = table_count;
        while (at > 0 && strcmp(tables[at - 1], id) > 0) {
            memcpy(tables[at], tables[at - 1], SWEEP_ID_CAP);
            at--;
        }
        snprintf(tables[at], SWEEP_ID_CAP, "%s", id);
        table_count++;
    }
    duckdb_destroy_result(&list);

    duckdb_result journal;
    if (duckdb_query(conn, "SELECT DISTINCT lower(id) FROM ingest_journal ORDER BY 1;", &journal) == DuckDBError) {
        fprintf(stderr, "db_sweep_unfinished_uploads: reading the ingest journal failed, nothing removed: %s\n",
                duckdb_result_error(&journal));
        duckdb_destroy_result(&journal);
        return -1;
    }
    static char journaled[SWEEP_ITEMS_MAX][SWEEP_ID_CAP];
    int journal_count = 0;
    rows = duckdb_row_count(&journal);
    for (idx_t r = 0; r < rows && journal_count < SWEEP_ITEMS_MAX; r++) {
        // Only id text is ours: anything else in the journal is left as it is.
        char* id = duckdb_value_varchar(&journal, 0, r);
        if (id && uuid_is_valid(id)) snprintf(journaled[journal_count++], SWEEP_ID_CAP, "%s", id);
        duckdb_free(id);
    }
    duckdb_destroy_result(&journal);

    // Which ids the registry owns; one lookup that does not answer stops the sweep.
    static uint8_t owned[SWEEP_ITEMS_MAX];
    static thread_local sqlite3_stmt* s_known;
    for (int i = 0; i < table_count; i++) {
        if (db_stmt(db, &s_known, "SELECT 1 FROM assets WHERE lower(id) = ?;") != 0) {
            fprintf(stderr, "db_sweep_unfinished_uploads: reading the data files of brindlecot.db failed, nothing "
                            "removed\n");
            return -1;
        }
        sqlite3_bind_text(s_known, 1, tables[i], -1, SQLITE_TRANSIENT);
        int step = sqlite3_step(s_known);
        sqlite3_reset(s_known);
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            fprintf(stderr, "db_sweep_unfinished_uploads: reading the data files of brindlecot.db failed, nothing "
                            "removed: %s\n", db_errmsg(db));
            return -1;
        }
        owned[i] = step == SQLITE_ROW;
    }

    int rc = 0;
    char sql[128];
    for (int i = 0; i < table_count; i++) {
        if (owned[i]) continue;
        if (db_query_assets__find(journaled, journal_count, tables[i]) < 0) {
            fprintf(stderr, "db_sweep_unfinished_uploads: kept the tables of %s: brindlecot.db lists no data file "
                            "for them\n", tables[i]);
            continue;
        }
        if (db_drop_dataset_table(db, conn, tables[i]) == 0)
            fprintf(stderr, "db_sweep_unfinished_uploads: dropped the tables of %s, which an interrupted upload "
                            "left\n", tables[i]);
        else rc = -1;
    }
    // A journal row whose ingest left no tables, or whose file is registered, is done with; a
    // dropped id's row went with its tables, a failed drop's stays for the next open.
    for (int i = 0; i < journal_count; i++) {
        int t = db_query_assets__find(tables, table_count, journaled[i]);
        if (t < 0 || owned[t])
            db_duck_run(conn, db_query_assets__journal_sql(sql, journaled[i], false), "db_sweep_unfinished_uploads");
    }
    return rc;
}

// 3. Spool files: nothing ingests while the databases open.
static void db_query_assets__sweep_spools(Db* db)
{
    const char* dir = db_get_data_dir(db);
    DIR* d = opendir(dir);
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        if (strncmp(e->d_name, ".ingest-", 8) != 0) continue;
        char path[INGEST_SWEEP_PATH_CAP];
        int n = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        if (n <= 0 || n >= (int)sizeof path) continue;
        if (remove(path) == 0) fprintf(stderr, "db_sweep_unfinished_uploads: removed spool file %s\n", path);
        else fprintf(stderr, "db_sweep_unfinished_uploads: remove(%s) failed: %s\n", path, strerror(errno));
    }
    closedir(d);
}

int db_sweep_unfinished_uploads(Db* db)
{
    OS_CHECK(db_query_assets_fatal, db, "db_sweep_unfinished_uploads: db is NULL");
    duckdb_connection conn = db_duckdb_conn(db);
    int rc = 0;
    // Databases that cannot be read leave nothing to judge the tables by: one line, no more.
    if (db_query_assets__sweep_registry(db, conn) != 0) rc = -1;
    else if (db_query_assets__sweep_tables(db, conn) != 0) rc = -1;
    db_query_assets__sweep_spools(db);
    return rc;
}

// ---- Ingest ------------------------------------------------------------------------------

enum {
    INGEST_CHUNK_BYTES = 1 << 20,  // bytes read at a time when checking or converting
    INGEST_SPOOL_NAME_CAP = 512,
    INGEST_STATEMENT_BASE = 768,  // the fixed words of the insert
    INGEST_STATEMENT_PER_COLUMN = 128 + 2 * SQL_QUOTED_IDENT_CAP,  // expression, name and literal
    INGEST_STATEMENT_PER_UNSTORED = 128 + DATASET_SCHEMA_MAX_COLUMNS,  // a generated name
    INGEST_LOCATE_PER_DATE = 96 + 4 * SQL_QUOTED_IDENT_CAP,  // a date column in the locating query
};

// The reader's longest record. Its default (2,000,000 bytes) refuses valid files with one long
// cell. Its read buffers must hold a whole record and are sized at 16 times the limit unless
// set, so a larger limit sets both, and only for a file that needs it: every concurrent ingest
// holds such buffers within the one memory limit of the database.
enum : uint64_t {
    INGEST_READER_DEFAULT_LINE_BYTES = 2000000,
    INGEST_MAX_LINE_BYTES = 64ull << 20,
    INGEST_LARGE_FILE_BYTES = 512ull << 20,
    INGEST_LARGE_FILE_BUFFER_BYTES = 48ull << 20,  // a large file's read buffers
};

static void db_query_assets__copy_cut(char* dst, size_t cap, const char* src, size_t len)
{
    if (len > cap - 1) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Quoting as the reader does it: a double quote opens a quoted field only at the start of a
// field (elsewhere it is text); inside, a doubled quote is one quote and a single one closes
// the field.
struct CsvQuoteState {
    bool quoted;
    bool closed;     // the byte before closed a quoted field
    bool mid_field;  // the field has begun
};

// Steps the state over one byte; true when the byte is a line break outside quotes.
static inline bool db_query_assets__quote_step(CsvQuoteState* q, uint8_t c)
{
    bool closed = q->closed;
    q->closed = false;
    if (q->quoted) {
        if (c == '"') {
            q->quoted = false;
            q->closed = true;
        }
        return false;
    }
    if (c == '"') {
        if (!q->mid_field || closed) q->quoted = true;
        q->mid_field = true;
        return false;
    }
    bool brk = c == '\n' || c == '\r';
    q->mid_field = !brk && c != ',';
    return brk;
}

// The records of a file, counted over its bytes in the fixed dialect of the reader (a line
// break outside quotes ends a record, CR LF as one). The reader's record limit and its silent
// losses past its buffers are judged against these numbers.
struct CsvRecordScan {
    CsvQuoteState quote;
    bool after_cr;
    uint64_t len;        // bytes of the current record
    uint64_t wide;       // the same as UTF-8 when the file is read as Windows-1252
    uint64_t index;      // records ended so far, the header included
    uint64_t blanks;     // blank lines after the header
    uint64_t longest, longest_index;
    uint64_t longest_wide, longest_wide_index;
    uint64_t ends_crlf, ends_lf, ends_cr;
};

static void db_query_assets__record_end(CsvRecordScan* r, bool line_break)
{
    if (r->len == 0) {  // a blank line is no record
        if (line_break && r->index > 0) r->blanks++;
        return;
    }
    if (r->len > r->longest) {
        r->longest = r->len;
        r->longest_index = r->index;
    }
    if (r->wide > r->longest_wide) {
        r->longest_wide = r->wide;
        r->longest_wide_index = r->index;
    }
    r->index++;
    r->len = 0;
    r->wide = 0;
}

static inline uint64_t db_query_assets__word_has(uint64_t w, uint8_t b)
{
    uint64_t x = w ^ (0x0101010101010101ull * b);
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

// The end of the run from p[i] of bytes that only lengthen the record (outside quotes up to
// the next quote or line break, inside up to the next quote), and the bytes of the run with
// the high bit set added to *high. This pass reads every byte of every file, so it goes
// sixteen or eight bytes at a time; eight at a time: the first flagged byte of a word is always a true match (a false flag can
// only follow a true one), so its position comes from the lowest set bit, and a word of ASCII
// costs one test for its high bits.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record scan reads words little-endian");
// The set bits of a 16-bit mask.
static inline size_t db_query_assets__bits16(unsigned x)
{
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (size_t)((x + (x >> 8)) & 0x1Fu);
}
// The bytes of a word with the high bit set: each such bit moved to its byte's low bit, the
// eight bytes summed into the top one by the multiplication.
static inline size_t db_query_assets__high_count(uint64_t w)
{
    return (size_t)((((w & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull) >> 56);
}
static size_t db_query_assets__plain_run_end(const uint8_t* p, size_t i, size_t n, bool quoted, size_t* high)
{
    size_t h = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor compares them at once: a byte mask each of
    // the bytes that end the run and of the high bytes.
    const __m128i quote = _mm_set1_epi8('"'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(p + i));
        __m128i stop = _mm_cmpeq_epi8(v, quote);
        if (!quoted) stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        unsigned m = (unsigned)_mm_movemask_epi8(stop);
        unsigned hi = (unsigned)_mm_movemask_epi8(v);
        if (m) {
            unsigned k = (unsigned)__builtin_ctz(m);
            h += db_query_assets__bits16(hi & ((1u << k) - 1));
            *high += h;
            return i + k;
        }
        h += db_query_assets__bits16(hi);
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        uint64_t m = db_query_assets__word_has(w, '"');
        if (!quoted) m |= db_query_assets__word_has(w, '\n') | db_query_assets__word_has(w, '\r');
        if (m) {
            unsigned k = (unsigned)__builtin_ctzll(m) / 8;
            uint64_t before = k ? w & (~0ull >> (64 - 8 * k)) : 0;
            h += db_query_assets__high_count(before);
            *high += h;
            return i + k;
        }
        h += db_query_assets__high_count(w);
    }
    for (; i < n; i++) {
        uint8_t c = p[i];
        if (c == '"' || (!quoted && (c == '\n' || c == '\r'))) break;
        h += c >> 7;
    }
    *high += h;
    return i;
}

static void db_query_assets__record_feed(CsvRecordScan* r, const uint8_t* p, size_t n)
{
    // The state of the current record is kept in locals between record ends: stored to the
    // scan on every run, it made each quote and line break wait on the store before it.
    uint64_t len = r->len, wide = r->wide;
    CsvQuoteState quote = r->quote;
    bool after_cr = r->after_cr;
    for (size_t i = 0; i < n; i++) {
        size_t high = 0;
        size_t end = db_query_assets__plain_run_end(p, i, n, quote.quoted, &high);
        if (end > i) {
            // A Windows-1252 byte is at most three UTF-8 bytes.
            len += end - i;
            wide += end - i + 2 * high;
            after_cr = false;
            quote.closed = false;
            if (!quote.quoted) quote.mid_field = p[end - 1] != ',';
            i = end;
            if (i == n) break;
        }
        uint8_t c = p[i];
        bool cr = after_cr;
        after_cr = false;
        if (!db_query_assets__quote_step(&quote, c)) {
            len++;
            wide++;
        } else if (c == '\n' && cr) {
            r->ends_cr--;  // the CR before it began a CR LF
            r->ends_crlf++;
        } else {
            if (c == '\n') r->ends_lf++;
            else r->ends_cr++;
            after_cr = c == '\r';
            r->len = len;
            r->wide = wide;
            db_query_assets__record_end(r, true);
            len = r->len;
            wide = r->wide;
        }
    }
    r->len = len;
    r->wide = wide;
    r->quote = quote;
    r->after_cr = after_cr;
}

// The encoding of the whole file, whether it holds a NUL byte (no text file does; images
// and other binary files nearly always do) and its records. Reads the rest of `f` after the
// `peek_len` bytes already in `peek`. -1 on a read error (printed).
static int db_query_assets__scan_file(FILE* f, const char* path, const uint8_t* peek, size_t peek_len,
                                      Arena* arena, bool* out_utf8, bool* out_nul, CsvRecordScan* records)
{
    size_t tail = 0;
    bool utf8 = db_query_assets__utf8_check(peek, peek_len, &tail) == CSV_UTF8_VALID;
    bool nul = memchr(peek, 0, peek_len) != nullptr;
    db_query_assets__record_feed(records, peek, peek_len);
    // A sequence cut by the end of one range is carried in front of the next.
    uint8_t* chunk = (uint8_t*)arena_alloc(arena, INGEST_CHUNK_BYTES + 4);
    if (utf8 && tail) memcpy(chunk, peek + peek_len - tail, tail);
    if (!utf8) tail = 0;
    while (!nul && !feof(f)) {
        size_t got = fread(chunk + tail, 1, INGEST_CHUNK_BYTES, f);
        if (got == 0) break;
        nul = memchr(chunk + tail, 0, got) != nullptr;
        db_query_assets__record_feed(records, chunk + tail, got);
        if (!utf8) continue;
        size_t n = tail + got;
        if (db_query_assets__utf8_check(chunk, n, &tail) != CSV_UTF8_VALID) {
            utf8 = false;
            tail = 0;
            continue;
        }
        if (tail) memmove(chunk, chunk + n - tail, tail);
    }
    if (ferror(f)) {
        fprintf(stderr, "ingest_csv_path: read(%s) failed: %s\n", path, strerror(errno));
        return -1;
    }
    *out_utf8 = utf8 && tail == 0;
    *out_nul = nul;
    db_query_assets__record_end(records, false);
    return 0;
}

int csv_file_header(Arena* arena, const char* path, CsvFileHeader* out)
{
    OS_CHECK(db_query_assets_fatal, arena, "csv_file_header: arena is NULL");
    OS_CHECK(db_query_assets_fatal, path, "csv_file_header: path is NULL");
    OS_CHECK(db_query_assets_fatal, out, "csv_file_header: out is NULL");
    memset(out, 0, sizeof *out);
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "ingest_csv_path: fopen(%s) failed: %s\n", path, strerror(errno));
        return -5;
    }

    // 1. The first 64 KiB, then the rest of the file for its encoding.
    uint8_t* peek = (uint8_t*)arena_alloc(arena, INGEST_HEADER_PEEK_BYTES);
    size_t peek_len = fread(peek, 1, INGEST_HEADER_PEEK_BYTES, f);
    if (ferror(f)) {
        fprintf(stderr, "ingest_csv_path: read(%s) failed: %s\n", path, strerror(errno));
        fclose(f);
        return -5;
    }
    bool beyond_peek = false;  // the file goes on past the bytes read
    if (peek_len == INGEST_HEADER_PEEK_BYTES) {
        int c = fgetc(f);
        if (c != EOF) beyond_peek = ungetc(c, f) != EOF;
    }
    // UTF-16 text is full of NUL bytes but is text: told apart by its byte-order mark.
    if (db_query_assets__has_utf16_bom(peek, peek_len)) {
        fclose(f);
        return -4;
    }
    bool utf8 = true, nul = false;
    CsvRecordScan records = {};
    if (db_query_assets__scan_file(f, path, peek, peek_len, arena, &utf8, &nul, &records) != 0) {
        fclose(f);
        return -5;
    }
    fclose(f);
    if (nul) return -3;
    // A byte-order mark says UTF-8: the rest is trusted, and the reader judges its bytes.
    if (db_query_assets__has_bom(peek, peek_len)) out->encoding = CSV_FILE_UTF8_BOM;
    else if (!utf8) out->encoding = CSV_FILE_CP1252;
    bool wide = out->encoding == CSV_FILE_CP1252;
    out->records = records.index > 0 ? records.index - 1 : 0;
    out->blank_lines = records.blanks;
    out->longest_record_bytes = wide ? records.longest_wide : records.longest;
    out->longest_record_row = wide ? records.longest_wide_index : records.longest_index;
    out->mixed_line_ends = (records.ends_crlf > 0) + (records.ends_lf > 0) + (records.ends_cr > 0) > 1;

    // 2. The header, from the same UTF-8 text the reader will see.
    const uint8_t* head = peek;
    uint64_t head_len = peek_len;
    if (out->encoding == CSV_FILE_UTF8_BOM) {
        head += 3;
        head_len -= 3;
    } else if (out->encoding == CSV_FILE_CP1252) {
        uint8_t* converted = (uint8_t*)arena_alloc(arena, 3 * peek_len + 1);
        head_len = db_query_assets__cp1252_to_utf8(peek, peek_len, converted);
        head = converted;
    }
    bool ended = false, unclosed = false;
    if (db_query_assets__parse_header(head, head_len, arena, &out->names, &out->count, &ended, &unclosed) != 0 ||
        out->count == 0)
        return -2;
    // A quote still open at the end of the file swallowed every later record into one name.
    if (unclosed && !beyond_peek) {
        fprintf(stderr, "ingest_csv_path: the header's quoted field never closes\n");
        return -2;
    }
    // A header record that runs past the first 64 KiB would be read with its last name cut
    // and its later columns unknown to the reader: refused as a header that cannot be parsed.
    if (!ended && beyond_peek) {
        fprintf(stderr, "ingest_csv_path: header record longer than %d bytes\n", INGEST_HEADER_PEEK_BYTES);
        return -2;
    }
    return 0;
}

// Where the copy of a file stands between two chunks: line breaks are judged outside quotes,
// and the LF of a CR LF may start the next chunk.
struct CsvLineEndState {
    CsvQuoteState quote;
    bool after_cr;
};

// Rewrites every record end of p[0..n) (CR LF, LF or CR, outside quotes) as one LF, in place;
// returns the bytes kept. Line breaks inside quoted cells are cell text and stay.
static size_t db_query_assets__line_ends_to_lf(CsvLineEndState* st, uint8_t* p, size_t n)
{
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        bool cr = st->after_cr;
        st->after_cr = false;
        if (db_query_assets__quote_step(&st->quote, c)) {
            if (c == '\n' && cr) continue;
            if (c == '\r') {
                st->after_cr = true;
                c = '\n';
            }
        }
        p[w++] = c;
    }
    return w;
}

// Writes the file at `path` to `spool` as UTF-8 (read as Windows-1252 when `cp1252`) with
// every record ending in LF (when `line_ends`). 0, or -1 (printed, the spool file removed);
// *out_full tells a full disk.
static int db_query_assets__spool_copy(const char* path, const char* spool, Arena* arena, bool cp1252,
                                       bool line_ends, bool* out_full)
{
    *out_full = false;
    FILE* in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "ingest_csv_path: fopen(%s) failed: %s\n", path, strerror(errno));
        return -1;
    }
    FILE* out = fopen(spool, "wb");
    if (!out) {
        fprintf(stderr, "ingest_csv_path: fopen(%s) failed: %s\n", spool, strerror(errno));
        *out_full = errno == ENOSPC;
        fclose(in);
        return -1;
    }
    uint8_t* raw = (uint8_t*)arena_alloc(arena, INGEST_CHUNK_BYTES);
    uint8_t* utf8 = (uint8_t*)arena_alloc(arena, 3 * (size_t)INGEST_CHUNK_BYTES);
    int rc = 0;
    size_t got;
    CsvLineEndState ends = {};
    while (rc == 0 && (got = fread(raw, 1, INGEST_CHUNK_BYTES, in)) > 0) {
        // Quotes and line breaks are the same bytes in both encodings.
        if (line_ends) got = db_query_assets__line_ends_to_lf(&ends, raw, got);
        size_t n = got;
        if (cp1252) n = db_query_assets__cp1252_to_utf8(raw, got, utf8);
        else memcpy(utf8, raw, got);
        if (fwrite(utf8, 1, n, out) != n) {
            fprintf(stderr, "ingest_csv_path: fwrite(%s) failed: %s\n", spool, strerror(errno));
            *out_full = errno == ENOSPC;
            rc = -1;
        }
    }
    if (rc == 0 && ferror(in)) {
        fprintf(stderr, "ingest_csv_path: read(%s) failed: %s\n", path, strerror(errno));
        rc = -1;
    }
    fclose(in);
    if (fclose(out) != 0 && rc == 0) {
        fprintf(stderr, "ingest_csv_path: fclose(%s) failed: %s\n", spool, strerror(errno));
        *out_full = errno == ENOSPC;
        rc = -1;
    }
    if (rc != 0) remove(spool);
    return rc;
}

// "<data dir>/.ingest-<16 hex digits>.csv"; false when it does not fit.
static bool db_query_assets__spool_name(Db* db, char out[INGEST_SPOOL_NAME_CAP])
{
    uint8_t r[8];
    sqlite3_randomness(sizeof r, r);
    int n = snprintf(out, INGEST_SPOOL_NAME_CAP, "%s/.ingest-%02x%02x%02x%02x%02x%02x%02x%02x.csv",
                     db_get_data_dir(db), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    return n > 0 && n < INGEST_SPOOL_NAME_CAP;
}

// The data row a DuckDB error text names: the number after "line ", "Line " or "Line: "
// (tried in that order), minus the header's line. Only a key followed directly by the number
// counts: the reader's texts also hold words like "new_line = \n" and "max_line_size=..."
// whose later digits are no line number.
static uint64_t db_query_assets__error_line(const char* text)
{
    const char* keys[] = {"line ", "Line ", "Line: "};
    for (const char* k : keys) {
        for (const char* at = strstr(text, k); at; at = strstr(at + 1, k)) {
            const char* p = at + strlen(k);
            while (*p == ' ') p++;
            if (*p < '0' || *p > '9') continue;
            uint64_t n = 0;
            for (; *p >= '0' && *p <= '9'; p++) n = n * 10 + (uint64_t)(*p - '0');
            return n;
        }
    }
    return 0;
}

// Copies the text between `key"` and the next '"' when it is at most cap - 1 bytes.
static bool db_query_assets__error_quoted(const char* text, const char* key, char* out, size_t cap)
{
    const char* at = strstr(text, key);
    if (!at) return false;
    at += strlen(key);
    const char* end = strchr(at, '"');
    if (!end || (size_t)(end - at) > cap - 1) return false;
    db_query_assets__copy_cut(out, cap, at, (size_t)(end - at));
    return true;
}

// The stored column the message names as a quoted identifier ("name"), if any. A name is never
// looked for as a bare substring: short names occur inside the message's own words ("a" in
// "Invalid Input Error").
static void db_query_assets__error_column(const char* text, const DatasetSchema* stored, IngestError* err)
{
    char quoted[DATASET_COLUMN_NAME_CAP];
    if (db_query_assets__error_quoted(text, "column \"", quoted, sizeof quoted)) {
        for (int32_t i = 0; i < stored->count; i++) {
            if (strcmp(stored->names[i], quoted) == 0) {
                db_query_assets__copy_cut(err->column, sizeof err->column, quoted, strlen(quoted));
                return;
            }
        }
    }
    for (int32_t i = 0; i < stored->count; i++) {
        const char* name = stored->names[i];
        size_t n = strlen(name);
        if (n == 0) continue;
        for (const char* at = strstr(text, name); at; at = strstr(at + 1, name)) {
            if (at > text && at[-1] == '"' && at[n] == '"') {
                db_query_assets__copy_cut(err->column, sizeof err->column, name, n);
                return;
            }
        }
    }
}

// The cause of a failed insert, told by the database's text. A conversion failure in a file
// with a date column may be a date: INGEST_ERR_BAD_DATE until the caller finds no bad date.
static int32_t db_query_assets__failure_kind(const char* text, bool has_date)
{
    if (text) {
        if (strstr(text, "No space left on device") || strstr(text, "disk is full") || strstr(text, "Disk full"))
            return INGEST_ERR_DISK_FULL;
        if (strstr(text, "Expected Number of Columns")) return INGEST_ERR_FIELD_COUNT;
        if (strstr(text, "unterminated quote")) return INGEST_ERR_UNCLOSED_QUOTE;
        if (strstr(text, "Invalid unicode")) return INGEST_ERR_NOT_TEXT;
        if (strstr(text, "Maximum line size")) return INGEST_ERR_RECORD_TOO_LONG;
        if (has_date && strstr(text, "Conversion Error")) return INGEST_ERR_BAD_DATE;
    }
    return INGEST_ERR_NOT_STORABLE;
}

// Names for the header columns past the stored ones: the reader must be told every column of
// the file, and these must not collide with a stored name (the database ignores case).
static const char* db_query_assets__unstored_name(Arena* arena, const DatasetSchema* stored, uint64_t index)
{
    char* name = arena_sprintf(arena, "_unstored_%llu", (unsigned long long)index);
    for (int32_t i = 0; i < stored->count; i++) {
        if (strcasecmp(stored->names[i], name) == 0) {
            name = arena_sprintf(arena, "_%s", name);
            i = -1;  // check the longer name against every stored one again
        }
    }
    return name;
}

// The reader takes its path as a glob pattern: '*', '?' and '[' in a file or folder name
// would make it read other files ("sales[1].csv" reads "sales1.csv" when that exists). Each
// is written as a one-character class, which matches only itself.
static const char* db_query_assets__glob_literal(Arena* arena, const char* path)
{
    size_t n = strlen(path);
    char* out = (char*)arena_alloc(arena, 3 * n + 1);
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        char c = path[i];
        if (c == '*' || c == '?' || c == '[') {
            out[w++] = '[';
            out[w++] = c;
            out[w++] = ']';
        } else {
            out[w++] = c;
        }
    }
    out[w] = 0;
    return out;
}

// What one ingest reads: the file (or its UTF-8 spool), every header column in order (the
// stored ones under their stored names, the rest under generated ones), all of them text.
struct IngestSource {
    const char* read_path;
    const DatasetSchema* stored;
    const char* const* header_names;  // the reader's name of every header column
    uint64_t header_count;
    uint64_t max_line_bytes;  // 0: the reader's default limit
    uint64_t file_bytes;      // size of the file read
    bool check_rows;          // the rows read must be expect_rows, else nothing is stored
    uint64_t expect_rows;
};

// " FROM read_csv(...)": the reader is given the whole dialect and every column of the header,
// so it guesses nothing: it splits the file exactly as the header parser did, and a file with
// only a header reads as no rows. Every column is read as text; the select list converts.
static void db_query_assets__put_reader(SqlBuf* sb, Arena* arena, const IngestSource* src)
{
    sql_append(sb, " FROM read_csv(");
    sql_append_quoted_str(sb, db_query_assets__glob_literal(arena, src->read_path));
    sql_append(sb, ", columns = {");
    for (uint64_t i = 0; i < src->header_count; i++) {
        if (i) sql_append(sb, ", ");
        sql_append_quoted_str(sb, src->header_names[i]);
        sql_append(sb, ": 'VARCHAR'");
    }
    sql_append(sb, "}, header = false, skip = 1, auto_detect = false, ignore_errors = false, delim = ',', "
                   "quote = '\"', escape = '\"', comment = ''");
    if (src->max_line_bytes)
        sql_appendf(sb, ", max_line_size = %llu, buffer_size = %llu", (unsigned long long)src->max_line_bytes,
                    (unsigned long long)src->max_line_bytes);
    sql_append(sb, ")");
}

// How the rows get their numbers. The single statement numbers them with a window over the
// reader, which keeps the reader, the number cleaning and the insert on one thread. The
// default inserts them in file order with insertion order kept (the reader and the cleaning
// run on every thread), then numbers them by their position in the new table, one column
// rewritten in place. Both store the same cells.
enum IngestForm { INGEST_FORM_ORDERED_INSERT = 0, INGEST_FORM_SINGLE_STATEMENT = 1 };

// The converted value of stored column i: text and dates with empty as NULL, numbers cleaned
// of currency signs, separators and spaces (what does not read as a number is NULL). The
// ordered insert deletes those characters with translate, in one pass over the text; the
// single statement with the regular expression it was written with. Both delete exactly the
// characters of the class, whole characters of valid UTF-8 text.
static void db_query_assets__put_value(SqlBuf* sb, const DatasetSchema* stored, int32_t i, int form)
{
    int32_t t = stored->types[i];
    bool regex = form == INGEST_FORM_SINGLE_STATEMENT;
    if (t == DATASET_COL_NUMBER) sql_append(sb, regex ? "TRY_CAST(REGEXP_REPLACE(NULLIF(" : "TRY_CAST(translate(NULLIF(");
    else sql_append(sb, t == DATASET_COL_DATE ? "CAST(NULLIF(" : "NULLIF(");
    sql_append_quoted_ident(sb, stored->names[i]);
    if (t == DATASET_COL_NUMBER)
        sql_append(sb, regex ? ", ''), '[$,£€¥ ]', '', 'g') AS DOUBLE)" : ", ''), '$,£€¥ ', '') AS DOUBLE)");
    else sql_append(sb, t == DATASET_COL_DATE ? ", '') AS DATE)" : ", '')");
}


// 8. The statement that loads the file: rows numbered in the reader's order, or (ordered
// insert) a placeholder 0 that the numbering step replaces.
static void db_query_assets__build_insert(SqlBuf* sb, Arena* arena, const char* d_table, const IngestSource* src,
                                          int form)
{
    sql_appendf(sb, form == INGEST_FORM_SINGLE_STATEMENT ? "INSERT INTO %s SELECT row_number() OVER () AS row_number"
                                                         : "INSERT INTO %s SELECT CAST(0 AS UBIGINT) AS row_number",
                d_table);
    for (int32_t i = 0; i < src->stored->count; i++) {
        sql_append(sb, ", ");
        db_query_assets__put_value(sb, src->stored, i, form);
    }
    db_query_assets__put_reader(sb, arena, src);
    sql_append(sb, ";");
}

// After a date conversion failed: the first record with a date cell that is not a date, with
// the index of that column and the cell. Runs only after a failure, so the insert itself pays
// nothing for the report. false when the search could not run.
static bool db_query_assets__locate_bad_date(duckdb_connection conn, Arena* arena, const IngestSource* src,
                                             IngestError* err)
{
    const DatasetSchema* stored = src->stored;
    size_t cap = INGEST_STATEMENT_BASE + (size_t)stored->count * INGEST_LOCATE_PER_DATE +
                 (size_t)src->header_count * INGEST_STATEMENT_PER_UNSTORED + 3 * strlen(src->read_path) +
                 (size_t)stored->count * INGEST_STATEMENT_PER_COLUMN;
    if (cap > CELLS_SQL_CAP) return false;
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, (int32_t)cap);
    sql_append(sb, "SELECT rn, col, val FROM (SELECT row_number() OVER () AS rn, CASE");
    for (int pass = 0; pass < 2; pass++) {
        for (int32_t i = 0; i < stored->count; i++) {
            if (stored->types[i] != DATASET_COL_DATE) continue;
            sql_append(sb, " WHEN NULLIF(");
            sql_append_quoted_ident(sb, stored->names[i]);
            sql_append(sb, ", '') IS NOT NULL AND TRY_CAST(");
            sql_append_quoted_ident(sb, stored->names[i]);
            sql_append(sb, " AS DATE) IS NULL THEN ");
            if (pass == 0) sql_appendf(sb, "%d", i);
            else sql_append_quoted_ident(sb, stored->names[i]);
        }
        sql_append(sb, pass == 0 ? " END AS col, CASE" : " END AS val");
    }
    db_query_assets__put_reader(sb, arena, src);
    sql_append(sb, ") WHERE col IS NOT NULL ORDER BY rn LIMIT 1;");
    duckdb_result res;
    bool ran = duckdb_query(conn, sb->buf, &res) == DuckDBSuccess;
    if (ran && duckdb_row_count(&res) > 0) {
        err->row = (uint64_t)duckdb_value_int64(&res, 0, 0);
        int64_t col = duckdb_value_int64(&res, 1, 0);
        if (col >= 0 && col < stored->count)
            db_query_assets__copy_cut(err->column, sizeof err->column, stored->names[col], strlen(stored->names[col]));
        char* v = duckdb_value_varchar(&res, 2, 0);
        if (v) db_query_assets__copy_cut(err->value, sizeof err->value, v, strlen(v));
        duckdb_free(v);
    }
    duckdb_destroy_result(&res);
    return ran;
}

// 10. The report of a failed insert: the cause in the user's words, the row the reader names,
// a column only where the text really names one, the offending value where it is quoted.
static void db_query_assets__explain_failure(duckdb_connection conn, Arena* arena, const char* text,
                                             const IngestSource* src, bool has_date, IngestError* err)
{
    err->kind = db_query_assets__failure_kind(text, has_date);
    if (!text) return;
    if (err->kind == INGEST_ERR_BAD_DATE) {
        bool searched = db_query_assets__locate_bad_date(conn, arena, src, err);
        if (err->row) return;
        // Every date cell of the file converts: the conversion that failed is another one.
        if (searched) err->kind = INGEST_ERR_NOT_STORABLE;
    }
    uint64_t line = db_query_assets__error_line(text);
    if (line != 0) err->row = line - 1;  // the header is line 1
    if (err->kind == INGEST_ERR_BAD_DATE || err->kind == INGEST_ERR_NOT_STORABLE) {
        db_query_assets__error_column(text, src->stored, err);
        db_query_assets__error_quoted(text, "string \"", err->value, sizeof err->value) ||
            db_query_assets__error_quoted(text, "value: \"", err->value, sizeof err->value);
    }
}

// Runs one statement of the ingest's transaction; the error text (or NULL) stays readable in
// `res` for the caller, who destroys it.
static bool db_query_assets__run(duckdb_connection conn, const char* sql, duckdb_result* res)
{
    return duckdb_query(conn, sql, res) == DuckDBSuccess;
}

static void db_query_assets__rollback(duckdb_connection conn)
{
    duckdb_result r;
    duckdb_query(conn, "ROLLBACK;", &r);
    duckdb_destroy_result(&r);
}

// Insertion order is one setting of the whole database, off for every other statement
// (results carry their own ordering). An ordered insert needs it on from its planning to its
// end: the count keeps it on while any ingest of the process runs, and the lock keeps two
// ingests from switching it across each other. Nothing else in the program sets it.
static struct {
    pthread_mutex_t lock;
    int32_t users;
} s_ingest_order = {PTHREAD_MUTEX_INITIALIZER, 0};

static bool db_query_assets__order_set(duckdb_connection conn, bool on)
{
    duckdb_result r;
    bool ok = duckdb_query(conn, on ? "SET preserve_insertion_order = true;" : "SET preserve_insertion_order = false;",
                           &r) == DuckDBSuccess;
    if (!ok) fprintf(stderr, "ingest_csv_path: setting insertion order failed: %s\n", duckdb_result_error(&r));
    duckdb_destroy_result(&r);
    return ok;
}

// *out_users: the ingests running now, this one included.
static bool db_query_assets__order_begin(duckdb_connection conn, int32_t* out_users)
{
    pthread_mutex_lock(&s_ingest_order.lock);
    bool ok = s_ingest_order.users > 0 || db_query_assets__order_set(conn, true);
    if (ok) s_ingest_order.users++;
    *out_users = s_ingest_order.users;
    pthread_mutex_unlock(&s_ingest_order.lock);
    return ok;
}

static void db_query_assets__order_end(duckdb_connection conn)
{
    pthread_mutex_lock(&s_ingest_order.lock);
    if (--s_ingest_order.users == 0) db_query_assets__order_set(conn, false);
    pthread_mutex_unlock(&s_ingest_order.lock);
}

// Whether d_table (in the open transaction) holds rows already: a table left by an earlier
// attempt is reused as it is, and only the single statement numbers new rows without
// counting the old ones.
static bool db_query_assets__table_empty(duckdb_connection conn, const char* d_table)
{
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT count(*) FROM %s;", d_table);
    duckdb_result r;
    bool empty = duckdb_query(conn, sql, &r) == DuckDBSuccess && duckdb_value_int64(&r, 0, 0) == 0;
    duckdb_destroy_result(&r);
    return empty;
}

// The ordered insert's numbering: the rows of the new table are in file order, their row ids
// consecutive from the first one.
static bool db_query_assets__number_rows(duckdb_connection conn, const char* d_table, duckdb_result* res)
{
    char sql[160];
    snprintf(sql, sizeof sql, "UPDATE %s SET row_number = CAST(rowid - (SELECT min(rowid) FROM %s) + 1 AS UBIGINT);",
             d_table, d_table);
    return db_query_assets__run(conn, sql, res);
}

enum IngestLoad {
    INGEST_LOAD_OK = 0,
    INGEST_LOAD_NOT_MADE = 1,       // the transaction or the table could not be begun or made
    INGEST_LOAD_FAILED = 2,         // the rows failed; the error is in *res
    INGEST_LOAD_LINE_TOO_LONG = 3,  // as FAILED, a record past the reader's line limit
    INGEST_LOAD_SHORT = 4,          // the reader gave fewer or more rows than the file holds
};

// One attempt of steps 6-9 in one transaction, rolled back on any failure. On FAILED and
// LINE_TOO_LONG *res holds the error and the caller destroys it.
// A replacement's journal row stays past this commit: its staging tables are the swap's to
// take in (db_serve_swap_in removes the row) or the caller's to drop.
static int db_query_assets__load(Db* db, duckdb_connection conn, const char* file_id, const char* d_table,
                                 const DatasetSchema* stored, int32_t statement_cap, Arena* arena,
                                 const IngestSource* src, int form, bool journal_to_swap, uint64_t* out_rows,
                                 duckdb_result* res)
{
    bool ordered = form == INGEST_FORM_ORDERED_INSERT;
    int32_t users = 0;
    if (ordered && !db_query_assets__order_begin(conn, &users)) return INGEST_LOAD_NOT_MADE;
    // A large file read alone gets the large read buffers: the ordered insert of a file of
    // gigabytes runs markedly faster on them, and one reader's buffers fit the memory limit
    // where several readers' would not.
    IngestSource local = *src;
    if (ordered && users == 1 && src->file_bytes >= INGEST_LARGE_FILE_BYTES &&
        local.max_line_bytes < INGEST_LARGE_FILE_BUFFER_BYTES)
        local.max_line_bytes = INGEST_LARGE_FILE_BUFFER_BYTES;
    src = &local;
    char journal[128];
    bool ok = db_query_assets__run(conn, db_query_assets__journal_sql(journal, file_id, true), res);
    if (!ok) fprintf(stderr, "ingest_csv_path: ingest journal: %s\n", duckdb_result_error(res));
    duckdb_destroy_result(res);
    if (ok) {
        ok = db_query_assets__run(conn, "BEGIN TRANSACTION;", res);
        duckdb_destroy_result(res);
        if (!ok) db_duck_run(conn, db_query_assets__journal_sql(journal, file_id, false), nullptr);
    }
    if (!ok || db_create_dataset_table(db, conn, file_id, stored) != 0) {
        if (ok) db_query_assets__rollback(conn);
        if (ok) db_duck_run(conn, db_query_assets__journal_sql(journal, file_id, false), nullptr);
        if (form == INGEST_FORM_ORDERED_INSERT) db_query_assets__order_end(conn);
        return INGEST_LOAD_NOT_MADE;
    }
    if (ordered && !db_query_assets__table_empty(conn, d_table)) ordered = false;
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, statement_cap);
    db_query_assets__build_insert(sb, arena, d_table, src, ordered ? INGEST_FORM_ORDERED_INSERT
                                                                    : INGEST_FORM_SINGLE_STATEMENT);
    ok = db_query_assets__run(conn, sb->buf, res);
    uint64_t rows = ok ? (uint64_t)duckdb_rows_changed(res) : 0;
    // Past its buffers the reader can drop a record without an error: a count that is not
    // the file's is a failure, and nothing is stored.
    bool short_read = ok && src->check_rows && rows != src->expect_rows;
    if (short_read) ok = false;
    if (ok && ordered && rows > 0) {
        duckdb_destroy_result(res);
        ok = db_query_assets__number_rows(conn, d_table, res);
    }
    if (ok && !journal_to_swap) {
        duckdb_destroy_result(res);
        ok = db_query_assets__run(conn, db_query_assets__journal_sql(journal, file_id, false), res);
    }
    if (ok) {
        duckdb_destroy_result(res);
        ok = db_query_assets__run(conn, "COMMIT;", res);
    }
    if (!ok) db_query_assets__rollback(conn);
    if (!ok) db_duck_run(conn, db_query_assets__journal_sql(journal, file_id, false), nullptr);
    if (form == INGEST_FORM_ORDERED_INSERT) db_query_assets__order_end(conn);
    if (ok) {
        duckdb_destroy_result(res);
        *out_rows = rows;
        return INGEST_LOAD_OK;
    }
    if (short_read) {
        fprintf(stderr, "ingest_csv_path: the reader gave %llu rows of the file's %llu\n", (unsigned long long)rows,
                (unsigned long long)src->expect_rows);
        return INGEST_LOAD_SHORT;
    }
    const char* text = duckdb_result_error(res);
    return text && strstr(text, "Maximum line size") ? INGEST_LOAD_LINE_TOO_LONG : INGEST_LOAD_FAILED;
}

// The record size the reader reports past its limit ("... Actual Size:20000002 bytes"); 0
// when the text names none.
static uint64_t db_query_assets__error_actual_line(const char* text)
{
    const char* at = text ? strstr(text, "Actual Size:") : nullptr;
    if (!at) return 0;
    at += strlen("Actual Size:");
    while (*at == ' ') at++;
    uint64_t n = 0;
    for (; *at >= '0' && *at <= '9'; at++) n = n * 10 + (uint64_t)(*at - '0');
    return n;
}

int csv_file_check(Arena* arena, const char* path, CsvFileHeader* header, IngestError* err)
{
    OS_CHECK(db_query_assets_fatal, arena && path && header && err, "csv_file_check: NULL argument");
    const char* csv_path = path;
    memset(err, 0, sizeof *err);
    int hrc = csv_file_header(arena, csv_path, header);
    if (hrc == -5) {
        err->kind = INGEST_ERR_INTERNAL;
        return -5;
    }
    if (hrc == -3) {
        fprintf(stderr, "csv_file_check: %s holds binary data\n", csv_path);
        err->kind = INGEST_ERR_NOT_TEXT;
        return -1;
    }
    if (hrc == -4) {
        fprintf(stderr, "csv_file_check: %s is UTF-16 text\n", csv_path);
        err->kind = INGEST_ERR_UTF16;
        return -1;
    }
    if (hrc != 0) {
        err->kind = INGEST_ERR_HEADER;
        return -2;
    }
    char** names = header->names;
    uint64_t name_count = header->count;

    if (name_count > DB_MAX_DATASET_COLUMNS) {
        fprintf(stderr, "csv_file_check: too many columns (%zu > %d)\n", (size_t)name_count, DB_MAX_DATASET_COLUMNS);
        err->kind = INGEST_ERR_TOO_MANY_COLUMNS;
        err->limit = DB_MAX_DATASET_COLUMNS;
        err->actual = name_count;
        return -1;
    }

    // A stored column needs a name: the database has no empty identifier. Later columns are
    // read under generated names and may have none.
    for (uint64_t i = 0; i < name_count && i < DATASET_SCHEMA_MAX_COLUMNS; i++) {
        if (names[i][0]) continue;
        fprintf(stderr, "csv_file_check: column %llu of the header has no name\n", (unsigned long long)i + 1);
        err->kind = INGEST_ERR_HEADER_NAME_EMPTY;
        err->actual = i + 1;
        return -2;
    }

    // Two stored columns of one name (the database tells names apart by ASCII letter case only,
    // and keeps 255 bytes of each) would be one column: refused by name before anything is made.
    uint64_t stored_count = name_count < DATASET_SCHEMA_MAX_COLUMNS ? name_count : DATASET_SCHEMA_MAX_COLUMNS;
    for (uint64_t i = 1; i < stored_count; i++) {
        for (uint64_t k = 0; k < i; k++) {
            if (strncasecmp(names[k], names[i], DATASET_COLUMN_NAME_CAP - 1) != 0) continue;
            fprintf(stderr, "csv_file_check: column %llu of the header repeats column %llu's name\n",
                    (unsigned long long)i + 1, (unsigned long long)k + 1);
            err->kind = INGEST_ERR_HEADER_NAME_REPEATED;
            err->actual = i + 1;
            err->row = k + 1;
            db_query_assets__copy_cut(err->column, sizeof err->column, names[i], strlen(names[i]));
            return -2;
        }
    }

    // A record longer than the reader can hold within the memory limit is refused by its row.
    if (header->longest_record_bytes > INGEST_MAX_LINE_BYTES) {
        fprintf(stderr, "csv_file_check: row %llu is a record of %llu bytes (at most %llu)\n",
                (unsigned long long)header->longest_record_row, (unsigned long long)header->longest_record_bytes,
                (unsigned long long)INGEST_MAX_LINE_BYTES);
        err->kind = INGEST_ERR_RECORD_TOO_LONG;
        err->row = header->longest_record_row;
        err->actual = header->longest_record_bytes;
        err->limit = INGEST_MAX_LINE_BYTES;
        return -1;
    }

    return 0;
}

// How registered names meet the header: an upload's registration must name stored columns
// exactly; a replacement's stored columns match as the database resolves names.
enum IngestMatch { INGEST_MATCH_UPLOAD = 0, INGEST_MATCH_REPLACEMENT = 1 };

static int db_query_assets__ingest(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                                   const char* user_id, const char* csv_path, const DatasetSchema* schema,
                                   int match, int form, uint64_t* out_rows, IngestError* err)
{
    OS_CHECK(db_query_assets_fatal, db, "ingest_csv_path: db is NULL");
    OS_CHECK(db_query_assets_fatal, conn, "ingest_csv_path: conn is NULL");
    OS_CHECK(db_query_assets_fatal, arena, "ingest_csv_path: arena is NULL");
    OS_CHECK(db_query_assets_fatal, file_id, "ingest_csv_path: file_id is NULL");
    OS_CHECK(db_query_assets_fatal, user_id, "ingest_csv_path: user_id is NULL");
    OS_CHECK(db_query_assets_fatal, csv_path, "ingest_csv_path: csv_path is NULL");
    OS_CHECK(db_query_assets_fatal, out_rows, "ingest_csv_path: out_rows is NULL");
    IngestError local_err;
    if (!err) err = &local_err;

    // 1.-2. Open, judge the encoding over the whole file, parse the header in it.
    memset(err, 0, sizeof *err);
    *out_rows = 0;
    CsvFileHeader header;
    int hrc = csv_file_check(arena, csv_path, &header, err);
    if (hrc != 0) return hrc;
    char** names = header.names;
    uint64_t name_count = header.count;

    // 4.-5. The stored schema: the first 64 columns, names cut to 255 bytes, each typed by the
    // first schema entry of the same full name (a longer name matches none and is text). A
    // replacement also takes an entry that differs only in ASCII letter case, and its spelling.
    DatasetSchema* stored = (DatasetSchema*)arena_alloc(arena, sizeof(DatasetSchema));
    memset(stored, 0, sizeof *stored);
    stored->count = name_count < DATASET_SCHEMA_MAX_COLUMNS ? (int32_t)name_count : DATASET_SCHEMA_MAX_COLUMNS;
    int32_t schema_count = !schema ? 0 : schema->count < 0 ? 0
                                     : schema->count < DATASET_SCHEMA_MAX_COLUMNS ? schema->count
                                                                                 : DATASET_SCHEMA_MAX_COLUMNS;
    bool has_date = false;
    for (int32_t i = 0; i < stored->count; i++) {
        size_t len = strlen(names[i]);
        db_query_assets__copy_cut(stored->names[i], DATASET_COLUMN_NAME_CAP, names[i], len);
        int32_t type = DATASET_COL_TEXT;
        int32_t found = -1;
        if (len < DATASET_COLUMN_NAME_CAP) {
            for (int32_t k = 0; k < schema_count && found < 0; k++)
                if (strncmp(schema->names[k], names[i], DATASET_COLUMN_NAME_CAP) == 0) found = k;
            for (int32_t k = 0; match == INGEST_MATCH_REPLACEMENT && k < schema_count && found < 0; k++)
                if (strncasecmp(schema->names[k], names[i], DATASET_COLUMN_NAME_CAP) == 0) found = k;
        }
        if (found >= 0) {
            type = schema->types[found];
            db_query_assets__copy_cut(stored->names[i], DATASET_COLUMN_NAME_CAP, schema->names[found],
                                      strnlen(schema->names[found], DATASET_COLUMN_NAME_CAP - 1));
        }
        stored->types[i] = type == DATASET_COL_NUMBER || type == DATASET_COL_DATE ? type : DATASET_COL_TEXT;
        if (stored->types[i] == DATASET_COL_DATE) has_date = true;
    }
    // An upload's registration and its table must name the same columns: a registered name the
    // file lacks would serve as an empty added column beside the file's own.
    for (int32_t k = 0; match == INGEST_MATCH_UPLOAD && k < schema_count; k++) {
        bool present = false;
        for (int32_t i = 0; i < stored->count && !present; i++)
            present = strncmp(schema->names[k], stored->names[i], DATASET_COLUMN_NAME_CAP) == 0;
        if (!present) {
            fprintf(stderr, "ingest_csv_path: registered column \"%.*s\" is not a column of %s\n",
                    (int)strnlen(schema->names[k], DATASET_COLUMN_NAME_CAP - 1), schema->names[k], csv_path);
            err->kind = INGEST_ERR_INTERNAL;
            db_query_assets__copy_cut(err->column, sizeof err->column, schema->names[k],
                                      strnlen(schema->names[k], DATASET_COLUMN_NAME_CAP - 1));
            return -1;
        }
    }
    // A name that cannot be written as an identifier makes the header unusable: refused
    // orderly before anything is made.
    if (!db_query_assets__names_quotable(stored)) {
        fprintf(stderr, "ingest_csv_path: a header name is too long to quote\n");
        err->kind = INGEST_ERR_HEADER;
        return -2;
    }
    // A path byte takes at most three bytes in the statement (a glob character in its class,
    // a quote doubled takes two).
    size_t statement_cap = INGEST_STATEMENT_BASE + 3 * strlen(csv_path) + 3 * INGEST_SPOOL_NAME_CAP +
                           (size_t)stored->count * INGEST_STATEMENT_PER_COLUMN +
                           (size_t)(name_count - (uint64_t)stored->count) * INGEST_STATEMENT_PER_UNSTORED;
    if (statement_cap > CELLS_SQL_CAP) {
        fprintf(stderr, "ingest_csv_path: path too long (%zu bytes)\n", strlen(csv_path));
        err->kind = INGEST_ERR_INTERNAL;
        return -5;
    }
    char d_table[DATASET_TABLE_NAME_CAP];
    if (!sql_compose_table_name("d_", file_id, d_table, sizeof d_table)) {
        fprintf(stderr, "ingest_csv_path: '%s' is not a data file id\n", file_id);
        err->kind = INGEST_ERR_INTERNAL;
        return -2;
    }
    const char** reader_names = (const char**)arena_alloc(arena, sizeof(char*) * (size_t)name_count);
    for (uint64_t i = 0; i < name_count; i++)
        reader_names[i] = i < (uint64_t)stored->count ? stored->names[i]
                                                      : db_query_assets__unstored_name(arena, stored, i);

    // A file that is not UTF-8 is read through a UTF-8 copy.
    char spool[INGEST_SPOOL_NAME_CAP] = {0};
    struct stat st;
    uint64_t file_bytes = stat(csv_path, &st) == 0 ? (uint64_t)st.st_size : 0;
    IngestSource src = {csv_path, stored, reader_names, name_count, 0, file_bytes, false, 0};
    // A long record gets a limit and read buffers that hold it (past its buffers the reader
    // refuses a record or drops it without a word), and the rows read are checked against the
    // records counted.
    if (header.longest_record_bytes > INGEST_READER_DEFAULT_LINE_BYTES) {
        uint64_t need = header.longest_record_bytes;
        src.max_line_bytes = need + need / 8 + (1 << 20);
        src.check_rows = true;
        // The reader skips blank lines, except in a file of one column, where each is a row.
        src.expect_rows = header.records + (name_count == 1 ? header.blank_lines : 0);
    }
    // Records that end in more than one way (CR LF and LF) are what the reader calls an
    // invalid state, and read leniently it makes up empty rows: they are read through a copy
    // whose records all end in LF.
    if (header.encoding == CSV_FILE_CP1252 || header.mixed_line_ends) {
        if (!db_query_assets__spool_name(db, spool)) {
            fprintf(stderr, "ingest_csv_path: spool name too long\n");
            err->kind = INGEST_ERR_INTERNAL;
            return -5;
        }
        bool full = false;
        if (db_query_assets__spool_copy(csv_path, spool, arena, header.encoding == CSV_FILE_CP1252,
                                        header.mixed_line_ends, &full) != 0) {
            err->kind = full ? INGEST_ERR_DISK_FULL : INGEST_ERR_INTERNAL;
            return -5;
        }
        src.read_path = spool;
    }

    // 6.-9. Table, view and rows in one transaction: a failure or a kill leaves none of them,
    // and a table that was there before is not this call's to drop. A record longer than the
    // reader's line limit is valid CSV: the load runs again with a limit that holds it.
    duckdb_result result;
    uint64_t rows = 0;
    int load = INGEST_LOAD_FAILED;
    for (;;) {
        load = db_query_assets__load(db, conn, file_id, d_table, stored, (int32_t)statement_cap, arena, &src, form,
                                    match == INGEST_MATCH_REPLACEMENT, &rows, &result);
        if (load != INGEST_LOAD_LINE_TOO_LONG) break;
        uint64_t need = db_query_assets__error_actual_line(duckdb_result_error(&result));
        if (need <= src.max_line_bytes || need > INGEST_MAX_LINE_BYTES) {
            load = INGEST_LOAD_FAILED;  // past what the memory limit allows: reported as any failure
            break;
        }
        duckdb_destroy_result(&result);
        src.max_line_bytes = need + need / 4 + (1 << 20);
        if (src.max_line_bytes > INGEST_MAX_LINE_BYTES) src.max_line_bytes = INGEST_MAX_LINE_BYTES;
    }
    if (load == INGEST_LOAD_OK) {
        if (spool[0]) remove(spool);
        *out_rows = rows;
        db_query_assets__bump_generation(db);
        return 0;
    }
    if (load == INGEST_LOAD_NOT_MADE) {
        if (spool[0]) remove(spool);
        err->kind = INGEST_ERR_INTERNAL;
        return -1;
    }
    if (load == INGEST_LOAD_SHORT) {
        duckdb_destroy_result(&result);
        if (spool[0]) remove(spool);
        err->kind = INGEST_ERR_RECORD_TOO_LONG;
        err->row = header.longest_record_row;
        err->actual = header.longest_record_bytes;
        err->limit = src.max_line_bytes;
        return -1;
    }

    // 10. Failure: nothing of this call stays (rolled back); then the report.
    const char* text = duckdb_result_error(&result);
    if (text) fprintf(stderr, "ingest_csv_path: read_csv failed: %s\n", text);
    db_query_assets__explain_failure(conn, arena, text, &src, has_date, err);
    if (err->kind == INGEST_ERR_RECORD_TOO_LONG) {
        err->actual = db_query_assets__error_actual_line(text);
        err->limit = INGEST_MAX_LINE_BYTES;
    }
    duckdb_destroy_result(&result);
    if (spool[0]) remove(spool);
    return err->kind == INGEST_ERR_BAD_DATE ? -11 : -1;
}

int ingest_csv_path(Db* db, duckdb_connection conn, Arena* arena, const char* file_id, const char* user_id,
                    const char* csv_path, const DatasetSchema* schema, uint64_t* out_rows, IngestError* err)
{
    return db_query_assets__ingest(db, conn, arena, file_id, user_id, csv_path, schema, INGEST_MATCH_UPLOAD,
                                   INGEST_FORM_ORDERED_INSERT, out_rows, err);
}

int ingest_csv_path_single_statement(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                                     const char* user_id, const char* csv_path, const DatasetSchema* schema,
                                     uint64_t* out_rows, IngestError* err)
{
    return db_query_assets__ingest(db, conn, arena, file_id, user_id, csv_path, schema, INGEST_MATCH_UPLOAD,
                                   INGEST_FORM_SINGLE_STATEMENT, out_rows, err);
}

int ingest_csv_path_replacing(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                              const char* user_id, const char* csv_path, const DatasetSchema* schema,
                              uint64_t* out_rows, IngestError* err)
{
    return db_query_assets__ingest(db, conn, arena, file_id, user_id, csv_path, schema,
                                   INGEST_MATCH_REPLACEMENT, INGEST_FORM_ORDERED_INSERT, out_rows, err);
}

// ---- Registration ------------------------------------------------------------------------

int db_insert_asset_metadata(Db* db, Arena* arena, const DbAssetMetaReq* req, uint8_t out[16])
{
    OS_CHECK(db_query_assets_fatal, db, "db_insert_asset_metadata: db is NULL");
    OS_CHECK(db_query_assets_fatal, arena, "db_insert_asset_metadata: arena is NULL");
    OS_CHECK(db_query_assets_fatal, req, "db_insert_asset_metadata: req is NULL");
    OS_CHECK(db_query_assets_fatal, out, "db_insert_asset_metadata: out is NULL");

    // 1. The request may come from a peer: every field is checked, nothing is fatal.
    uint8_t user[16];
    if (!req->user_id || db_uuid_from_str(req->user_id, user) != 0) return -2;
    if (!req->filename || !req->filename[0] || req->file_size_bytes <= 0) return -2;
    if (req->schema.count < 0 || req->schema.count > DATASET_SCHEMA_MAX_COLUMNS) return -2;

    // 2. Canonical user id; a new version-4 id.
    char* user_text = db_uuid_to_str(arena, user);
    uint8_t id[16];
    sqlite3_randomness(sizeof id, id);
    id[6] = (uint8_t)((id[6] & 0x0F) | 0x40);
    id[8] = (uint8_t)((id[8] & 0x3F) | 0x80);
    char* id_text = db_uuid_to_str(arena, id);

    // 3.
    if (db_tx_begin(db) != 0) return -1;

    // 4. The data file.
    static thread_local sqlite3_stmt* s_insert_asset;
    if (db_stmt(db, &s_insert_asset, "INSERT INTO assets (id, user_id, filename, file_size_bytes) VALUES (?, ?, ?, ?);") != 0) {
        db_tx_rollback(db);
        return -1;
    }
    sqlite3_bind_text(s_insert_asset, 1, id_text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s_insert_asset, 2, user_text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s_insert_asset, 3, req->filename, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s_insert_asset, 4, req->file_size_bytes);
    int step = sqlite3_step(s_insert_asset);
    if (step != SQLITE_DONE) {
        bool constraint = (step & 0xFF) == SQLITE_CONSTRAINT;
        if (!constraint) fprintf(stderr, "db_insert_asset_metadata: insert failed: %s\n", db_errmsg(db));
        sqlite3_reset(s_insert_asset);
        db_tx_rollback(db);
        return constraint ? -4 : -1;
    }
    sqlite3_reset(s_insert_asset);

    // 5. Its columns, in schema order.
    static thread_local sqlite3_stmt* s_insert_column;
    for (int32_t i = 0; i < req->schema.count; i++) {
        if (db_stmt(db, &s_insert_column,
                    "INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) VALUES (?, ?, ?, ?);") != 0) {
            db_tx_rollback(db);
            return -1;
        }
        const char* name = req->schema.names[i];
        sqlite3_bind_text(s_insert_column, 1, id_text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s_insert_column, 2, i);
        sqlite3_bind_text(s_insert_column, 3, name, (int)strnlen(name, DATASET_COLUMN_NAME_CAP - 1), SQLITE_TRANSIENT);
        sqlite3_bind_int(s_insert_column, 4, req->schema.types[i]);
        if (sqlite3_step(s_insert_column) != SQLITE_DONE) {
            fprintf(stderr, "db_insert_asset_metadata: asset_columns insert failed: %s\n", db_errmsg(db));
            sqlite3_reset(s_insert_column);
            db_tx_rollback(db);
            return -1;
        }
        sqlite3_reset(s_insert_column);
    }

    // 6.
    if (db_tx_commit(db) != 0) {
        db_tx_rollback(db);
        return -1;
    }
    memcpy(out, id, 16);
    return 0;
}
