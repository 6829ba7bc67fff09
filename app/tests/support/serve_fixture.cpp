/*
 * Puts CSV files through the ingest into a test database and reads the result back from its DuckDB
 * and SQLite sides. Adding a file writes it to disk, records its metadata and ingests it; the id
 * returned is what the table-name helpers turn into names to query. Most query helpers record a
 * test failure when the SQL fails and let the test run on.
 */
#include "support/serve_fixture.h"

#include "core/arena.h"
#include "core/qel_crypto.h"
#include "storage/db_query_assets.h"

#include <string.h>

void ServeDbTest::SetUp()
{
    DbTest::SetUp();
    char id[37];
    // The buffer holds 36 characters and the terminator and is reused, so each id is copied out
    // before the next is made.
    qel_uuid_v4(id);
    user_ = id;
    qel_uuid_v4(id);
    other_user_ = id;
}

std::string ServeDbTest::add_csv(const std::string& filename, const std::string& csv, const std::string& types,
                                  const std::string& user)
{
    Arena arena = {};
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(&arena, sizeof *req);
    memset(req, 0, sizeof *req);
    req->user_id = user.empty() ? user_.c_str() : user.c_str();
    req->filename = filename.c_str();
    req->file_size_bytes = (int64_t)csv.size();
    // Header names in order, read from the file as the ingest reads them, with their types.
    std::string path = dir_.file(filename);
    // The header read and the ingest both open the file by path, so it must be on disk first.
    write_file(path, csv);
    CsvFileHeader header = {};
    EXPECT_EQ(csv_file_header(&arena, path.c_str(), &header), 0);
    for (uint64_t i = 0; i < header.count && req->schema.count < DATASET_SCHEMA_MAX_COLUMNS; i++) {
        std::string name = header.names[i];
        snprintf(req->schema.names[req->schema.count], DATASET_COLUMN_NAME_CAP, "%s", name.c_str());
        size_t at = types.find(name + ":");
        // The type is the one digit after "name:". With types "label:1", column "label" is found
        // at 0 and reads types[6], giving 1; a column not listed gets 0.
        req->schema.types[req->schema.count] = at == std::string::npos ? 0 : types[at + name.size() + 1] - '0';
        req->schema.count++;
    }
    uint8_t raw[16];
    EXPECT_EQ(db_insert_asset_metadata(db_, &arena, req, raw), 0);
    // Copied into a std::string, so the id outlives the arena freed below.
    std::string id = db_uuid_to_str(&arena, raw);
    uint64_t rows = 0;
    IngestError err = {};
    EXPECT_EQ(ingest_csv_path(db_, db_duckdb_conn(db_), &arena, id.c_str(), req->user_id, path.c_str(), &req->schema,
                              &rows, &err),
              0);
    arena_free(&arena);
    return id;
}

std::vector<std::vector<std::string>> ServeDbTest::duck_rows(const std::string& sql)
{
    std::vector<std::vector<std::string>> out;
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db_), sql.c_str(), &r) == DuckDBError) {
        // The message belongs to the result, so it is read before the destroy.
        ADD_FAILURE() << sql << ": " << duckdb_result_error(&r);
        duckdb_destroy_result(&r);
        return out;
    }
    for (idx_t row = 0; row < duckdb_row_count(&r); row++) {
        std::vector<std::string> values;
        for (idx_t c = 0; c < duckdb_column_count(&r); c++) {
            // A null becomes the text "NULL", so a cell holding that very word looks the same.
            char* v = duckdb_value_is_null(&r, c, row) ? nullptr : duckdb_value_varchar(&r, c, row);
            values.push_back(v ? v : "NULL");
            duckdb_free(v);
        }
        out.push_back(values);
    }
    duckdb_destroy_result(&r);
    return out;
}

std::string ServeDbTest::duck_one(const std::string& sql)
{
    auto rows = duck_rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// A failing statement only returns false here, so a test can expect the failure.
bool ServeDbTest::duck_ok(const std::string& sql)
{
    duckdb_result r;
    bool ok = duckdb_query(db_duckdb_conn(db_), sql.c_str(), &r) == DuckDBSuccess;
    duckdb_destroy_result(&r);
    return ok;
}

std::string ServeDbTest::sqlite_one(const std::string& sql)
{
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_->sqlite, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_->sqlite);
        return out;
    }
    // No row and a null first column both give "".
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) out = (const char*)sqlite3_column_text(st, 0);
    sqlite3_finalize(st);
    return out;
}

void ServeDbTest::sqlite_exec(const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_->sqlite, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
}

// The names go into SQL unquoted, where a hyphen would read as a minus: "1a-2b" becomes "1a_2b".
static std::string underscored(const std::string& id)
{
    std::string s = id;
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
}

std::string ServeDbTest::serve_name(const std::string& id) { return "serve_" + underscored(id); }
std::string ServeDbTest::d_name(const std::string& id) { return "d_" + underscored(id); }

std::vector<std::string> ServeDbTest::serve_column(const std::string& id, const std::string& column)
{
    std::vector<std::string> out;
    // Without the ORDER BY the rows could come back in any order.
    for (auto& row : duck_rows("SELECT \"" + column + "\" FROM " + serve_name(id) + " ORDER BY row_number"))
        out.push_back(row[0]);
    return out;
}
