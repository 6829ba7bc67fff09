// ctest-labels: db storage storagefix
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Plain access to the files, beside the program's own connections.

void sql_exec(sqlite3* conn, const std::string& sql)
{
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on with its next line.
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
}

// Rows of a query, each row's values joined with '|', NULL as "NULL".
std::vector<std::string> sql_rows(sqlite3* conn, const std::string& sql)
{
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        // ASSERT needs a void function, so a bad statement is recorded with ADD_FAILURE and the
        // caller gets an empty list.
        ADD_FAILURE() << sqlite3_errmsg(conn) << "\n" << sql;
        return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            if (i) row += "|";
            // The pointer is null for an SQL NULL and lasts only until the next step, so the text
            // is copied into the row at once.
            const unsigned char* t = sqlite3_column_text(s, i);
            row += t ? (const char*)t : "NULL";
        }
        rows.push_back(row);
    }
    // A statement left open would make sqlite3_close refuse to close the connection in the helpers
    // that call this one.
    sqlite3_finalize(s);
    return rows;
}

// First row of a query in the format of sql_rows. The placeholder keeps an empty result apart from
// a row that holds an empty string or NULL.
std::string sql_one(sqlite3* conn, const std::string& sql)
{
    std::vector<std::string> rows = sql_rows(conn, sql);
    return rows.empty() ? "(no row)" : rows[0];
}

// Gives DuckDB rows the same form as sql_rows, values joined with '|' and NULL spelled out, so
// that both databases can go into one listing.
std::vector<std::string> duck_rows(duckdb_connection conn, const std::string& sql)
{
    std::vector<std::string> rows;
    duckdb_result r;
    if (duckdb_query(conn, sql.c_str(), &r) != DuckDBSuccess) {
        ADD_FAILURE() << duckdb_result_error(&r) << "\n" << sql;
        // A failed query fills the result too, as the error text lives in it; it is destroyed only
        // after the message has been read.
        duckdb_destroy_result(&r);
        return rows;
    }
    for (idx_t row = 0; row < duckdb_row_count(&r); row++) {
        std::string line;
        for (idx_t col = 0; col < duckdb_column_count(&r); col++) {
            if (col) line += "|";
            // DuckDB allocates each value as text, null for an SQL NULL, and the caller has to
            // free it. The column comes before the row in this call.
            char* v = duckdb_value_varchar(&r, col, row);
            line += v ? v : "NULL";
            duckdb_free(v);
        }
        rows.push_back(line);
    }
    duckdb_destroy_result(&r);
    return rows;
}

// Collapses blanks, tabs and line breaks to one space. A gap is only remembered when seen and
// written before the next character, so leading and trailing ones vanish: " a \n b " becomes "a
// b".
std::string squeeze(const std::string& s)
{
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// ---- Schema listing: every table with its columns, keys, checks and indexes, in both
// databases. `with_position` keeps the column positions (the checked-in listing); without
// it the lines are sorted, so that a migrated file whose added columns came last compares
// equal to a fresh one.

std::vector<std::string> sqlite_listing(sqlite3* conn, bool with_position)
{
    std::vector<std::string> out;
    for (const std::string& row :
         sql_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        const std::string t = row;
        out.push_back("sqlite table " + t);
        // One text per column with its position in front of a bar, such as "3|column name TEXT not
        // null default ''". The part after the bar is put together in SQL so that absent
        // attributes leave no trace in the line.
        for (const std::string& c : sql_rows(conn, "SELECT cid, 'column ' || name || ' ' || (CASE WHEN type = '' THEN '(no type)' ELSE type END)"
                                                    " || (CASE WHEN \"notnull\" THEN ' not null' ELSE '' END)"
                                                    " || (CASE WHEN dflt_value IS NULL THEN '' ELSE ' default ' || dflt_value END)"
                                                    " || (CASE WHEN pk > 0 THEN ' pk' || pk ELSE '' END)"
                                                    " FROM pragma_table_info('" + t + "') ORDER BY cid")) {
            // The position is digits only, so the first bar is the one that ends it, even if a
            // default value contains another.
            size_t bar = c.find('|');
            out.push_back(with_position ? "  " + c.substr(0, bar) + " " + c.substr(bar + 1) : "  " + c.substr(bar + 1));
        }
        for (const std::string& fk : sql_rows(conn, "SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') on delete ' || on_delete"
                                                     " FROM pragma_foreign_key_list('" + t + "') ORDER BY id, seq")) {
            out.push_back("  fk " + fk);
        }
        std::string create = sql_one(conn, "SELECT sql FROM sqlite_master WHERE name = '" + t + "'");
        for (size_t at = create.find("CHECK"); at != std::string::npos; at = create.find("CHECK", at + 1)) {
            out.push_back("  " + create.substr(at, create.find(')', at) - at + 1));
        }
        for (const std::string& ix : sql_rows(conn, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + t + "') ORDER BY name")) {
            std::string name = ix.substr(0, ix.find('|'));
            std::string cols;
            for (const std::string& col : sql_rows(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
                cols += (cols.empty() ? "" : ", ") + col;
            }
            bool automatic = name.rfind("sqlite_autoindex_", 0) == 0;  // named after the table
            // The row reads name|unique|origin|partial. Origin is a letter code and partial has no
            // bar after it, so among the flags only a set unique flag can give "|1|".
            bool unique = ix.find("|1|") != std::string::npos;
            std::string line = "  " + std::string(unique ? "unique " : "") + "index " + (automatic ? "(automatic)" : name) + " (" + cols + ")";
            std::string isql = sql_one(conn, "SELECT coalesce(sql, '') FROM sqlite_master WHERE name = '" + name + "'");
            // The condition of a partial index is found only in its CREATE text. Squeezing it lets
            // statements that differ in their line breaks list alike. Automatic indexes have no
            // text, hence the coalesce above.
            size_t where = isql.find("WHERE");
            if (where != std::string::npos) line += " " + squeeze(isql.substr(where));
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> duck_listing(duckdb_connection conn)
{
    std::vector<std::string> out;
    for (const std::string& t : duck_rows(conn, "SELECT table_name FROM duckdb_tables() WHERE NOT internal AND NOT temporary ORDER BY table_name")) {
        out.push_back("duckdb table " + t);
        // Unlike the SQLite listing, the column position is part of the line in both modes, so a
        // DuckDB column in another place shows up as a difference even in the sorted form.
        for (const std::string& c : duck_rows(conn, "SELECT column_index || ' column ' || column_name || ' ' || data_type"
                                                    " || (CASE WHEN is_nullable THEN '' ELSE ' not null' END)"
                                                    " || coalesce(' default ' || column_default, '')"
                                                    " FROM duckdb_columns() WHERE table_name = '" + t + "' ORDER BY column_index")) {
            out.push_back("  " + c);
        }
        // NOT NULL is left out here because the column lines above already carry it.
        for (const std::string& k : duck_rows(conn, "SELECT constraint_type || ' ' || constraint_column_names::VARCHAR FROM duckdb_constraints() WHERE table_name = '" + t + "' AND constraint_type <> 'NOT NULL' ORDER BY constraint_index")) {
            out.push_back("  constraint " + k);
        }
        for (const std::string& ix : duck_rows(conn, "SELECT (CASE WHEN is_unique THEN 'unique ' ELSE '' END) || 'index ' || index_name || ' ' || expressions FROM duckdb_indexes() WHERE table_name = '" + t + "' ORDER BY index_name")) {
            out.push_back("  " + ix);
        }
    }
    // The start and increment are listed as well, since they decide the numbers that columns
    // filled from a sequence receive.
    for (const std::string& s : duck_rows(conn, "SELECT sequence_name || ' start ' || start_value || ' increment ' || increment_by FROM duckdb_sequences() WHERE NOT temporary ORDER BY sequence_name")) {
        out.push_back("duckdb sequence " + s);
    }
    return out;
}

// Puts both databases into one text to compare. Sorting takes the column lines away from their
// table heading, so the unsorted form is the one to read as a schema, and the sorted one serves
// only to be matched with another sorted one.
std::string listing_of(Db* db, bool with_position)
{
    std::vector<std::string> lines = sqlite_listing(db_sqlite_conn(db), with_position);
    std::vector<std::string> duck = duck_listing(db_duckdb_conn(db));
    lines.insert(lines.end(), duck.begin(), duck.end());
    if (!with_position) std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// ---- Older files, built from the current schema by undoing the steps from 65 down to the
// wanted version. Each entry undoes the step from `from` to `from` + 1; `table` guards an
// entry whose table the file does not have yet at that version.

struct Undo {
    int from;
    // Null for an entry that applies whenever its step has not yet run in the file being built.
    const char* table;
    // May hold several statements, which sql_exec runs in order.
    const char* sql;
};

// The order is newest step first, and each entry expects the shape left by those before it. For
// example, 59 brings map_heading_edits back, 58 gives two of its columns their earlier names, and
// 57 drops the table. Base texts that came later than the wanted version are not undone here;
// seed_from_step keeps them out of the file. A new migration step that changes a table needs its
// undoing at the top.
const Undo UNDO[] = {
    {65, nullptr, "CREATE TABLE map_state_assignments (map_id TEXT NOT NULL, row_hash INTEGER NOT NULL,"
                  " col_hash INTEGER NOT NULL, state_id TEXT NOT NULL);"},
    {64, nullptr, "ALTER TABLE maps DROP COLUMN decoupled_origin_x; ALTER TABLE maps DROP COLUMN decoupled_origin_y;"
                  " ALTER TABLE maps DROP COLUMN show_reset_area;"},
    {62, "cell_objects", "ALTER TABLE cell_objects DROP COLUMN is_template_owner;"},
    {61, "cell_objects", "ALTER TABLE cell_objects DROP COLUMN from_template;"},
    {60, nullptr, "ALTER TABLE map_headings DROP COLUMN order_key; ALTER TABLE map_headings ADD COLUMN \"INTEGER\";"},
    {59, nullptr, "CREATE TABLE map_heading_edits (map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
                  " axis INTEGER NOT NULL, band_key INTEGER NOT NULL DEFAULT 0, has_label INTEGER NOT NULL DEFAULT 0,"
                  " label TEXT NOT NULL DEFAULT '', has_color INTEGER NOT NULL DEFAULT 0, color INTEGER NOT NULL DEFAULT 0,"
                  " has_bold INTEGER NOT NULL DEFAULT 0, bold INTEGER NOT NULL DEFAULT 0,"
                  " has_order INTEGER NOT NULL DEFAULT 0, order_key INTEGER NOT NULL DEFAULT 0);"
                  " CREATE INDEX idx_map_heading_edits ON map_heading_edits(map_id);"},
    {58, nullptr, "ALTER TABLE map_heading_edits RENAME COLUMN has_order TO has_index;"
                  " ALTER TABLE map_heading_edits RENAME COLUMN order_key TO idx;"},
    {57, nullptr, "DROP TABLE map_heading_edits;"},
    {56, nullptr, "ALTER TABLE map_label_shifts RENAME COLUMN order_key TO anchor_hash;"
                  " ALTER TABLE map_label_shifts RENAME COLUMN has_order TO anchor_kind;"},
    {55, nullptr, "ALTER TABLE map_label_shifts ADD COLUMN original_idx INTEGER NOT NULL DEFAULT 0;"
                  " ALTER TABLE map_label_shifts ADD COLUMN target_idx INTEGER NOT NULL DEFAULT 0;"},
    {54, nullptr, "ALTER TABLE map_label_shifts DROP COLUMN anchor_hash; ALTER TABLE map_label_shifts DROP COLUMN anchor_kind;"},
    {53, nullptr, "ALTER TABLE maps DROP COLUMN legend_count_mode_coupled; ALTER TABLE maps DROP COLUMN legend_count_mode_decoupled;"
                  " ALTER TABLE maps DROP COLUMN comp_legend_count_mode_coupled;"
                  " ALTER TABLE maps DROP COLUMN comp_legend_count_mode_decoupled;"},
    {51, nullptr, "ALTER TABLE maps ADD COLUMN row_sort_group_id TEXT NOT NULL DEFAULT '';"
                  " ALTER TABLE maps ADD COLUMN col_sort_group_id TEXT NOT NULL DEFAULT '';"
                  " ALTER TABLE maps ADD COLUMN group_filter_group_id TEXT NOT NULL DEFAULT '';"
                  " ALTER TABLE maps ADD COLUMN group_filter_include_other INTEGER NOT NULL DEFAULT 0;"
                  " ALTER TABLE maps ADD COLUMN group_filter_apply_rows INTEGER NOT NULL DEFAULT 0;"
                  " ALTER TABLE maps ADD COLUMN group_filter_apply_cols INTEGER NOT NULL DEFAULT 0;"
                  " ALTER TABLE map_heading_sorts ADD COLUMN group_id TEXT NOT NULL DEFAULT '';"
                  " CREATE TABLE groups (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '');"
                  " CREATE TABLE group_attributes (group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,"
                  "  name TEXT NOT NULL DEFAULT '');"
                  " CREATE TABLE map_group_filter_attrs (map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
                  "  attribute TEXT NOT NULL DEFAULT '');"},
    {50, nullptr, "CREATE TABLE map_disabled_cells (map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
                  " row_hash INTEGER NOT NULL, col_hash INTEGER NOT NULL);"},
    {49, nullptr, "CREATE TABLE old_positions (map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
                  " row_hash INTEGER NOT NULL, col_hash INTEGER NOT NULL, col_idx INTEGER NOT NULL DEFAULT 0,"
                  " row_idx INTEGER NOT NULL DEFAULT 0, frac_x REAL NOT NULL DEFAULT 0, frac_y REAL NOT NULL DEFAULT 0,"
                  " PRIMARY KEY (map_id, row_hash, col_hash));"
                  " DROP TABLE map_decoupled_positions; ALTER TABLE old_positions RENAME TO map_decoupled_positions;"
                  " CREATE INDEX idx_map_decoupled_positions ON map_decoupled_positions(map_id);"},
    {47, "cell_contents", "DROP INDEX uq_cell_contents_named; ALTER TABLE cell_contents DROP COLUMN object_id;"
                          " CREATE UNIQUE INDEX uq_cell_contents_named ON cell_contents(user_id, row_hash, col_hash,"
                          " scope_id, value_name) WHERE value_name <> '';"},
    {46, nullptr, "ALTER TABLE assets DROP COLUMN kind; ALTER TABLE maps DROP COLUMN value_asset_id;"},
    {45, "cell_contents", "DROP INDEX uq_cell_contents_named; ALTER TABLE cell_contents DROP COLUMN scope_id;"
                          " CREATE UNIQUE INDEX uq_cell_contents_named ON cell_contents(user_id, row_hash, col_hash,"
                          " value_name) WHERE value_name <> '';"},
    {44, "cell_contents", "ALTER TABLE cell_contents DROP COLUMN source_state_id;"},
    {38, nullptr, "ALTER TABLE maps DROP COLUMN authored_axis;"},
    {37, nullptr, "ALTER TABLE maps DROP COLUMN show_cell_values;"},
    {35, nullptr, "ALTER TABLE maps DROP COLUMN is_empty_authored;"},
};

// The step whose run creates base text n (12 to 22); texts 1 to 11 are older than 35.
int seed_from_step(int n)
{
    // Entry 0 belongs to text 12 and entry 10 to text 22, so n may not go past 22; a further base
    // text needs its step added at the end.
    static const int from[] = {36, 39, 40, 41, 42, 44, 47, 48, 51, 52, 65};
    // Zero lies below any version built here, so texts 1 to 11 go into every file.
    return n <= 11 ? 0 : from[n - 12];
}

// The count comes back as text, hence the comparison with "1". The name is pasted into the SQL as
// it is, so it must not contain a quote.
bool has_table(sqlite3* conn, const char* table)
{
    return sql_one(conn, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'") == "1";
}

// Writes brindlecot.db (and data.db where the version still had the group assignments) of
// a file at `version` into `dir`.
void make_file_at(const std::string& dir, int version)
{
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/brindlecot.db").c_str(), &conn), SQLITE_OK);
    // The transaction stays open over the sql_exec calls below and is committed together with the
    // version, so the file is written in one go.
    sql_exec(conn, "PRAGMA synchronous = OFF; BEGIN;");  // a scratch file: no need to wait for the disk
    for (int n = 1; n <= DB_SCHEMA_SEED_COUNT; n++) {
        // Step s leads from version s to s + 1. A file at 40 has therefore run step 39 and holds
        // text 13, but has not run step 40, so text 14 stays out and is left for the migration to
        // create.
        if (seed_from_step(n) < version) sql_exec(conn, DB_SCHEMA_SEED[n - 1]);
    }
    for (const Undo& u : UNDO) {
        // A step below the version has already run in such a file and stays. For version 50 the
        // entries from 65 down to 50 are undone and 49 is the first one kept.
        if (u.from < version) continue;
        // The base text that creates this table was held back above, so there is no column to drop
        // and the ALTER would fail.
        if (u.table && !has_table(conn, u.table)) continue;
        sql_exec(conn, u.sql);
    }
    // The base texts have put a version row in; it is set to the wanted version last, once the
    // tables have that version's shape.
    sql_exec(conn, "UPDATE schema_version SET version = " + std::to_string(version) + " WHERE id = 1; COMMIT;");
    sqlite3_close(conn);
    // Step 51 still has to run in these files, and it takes the groups away. The single row gives
    // it an assignment table with content to remove from the analytics database.
    if (version <= 51) {
        duckdb_database ddb;
        ASSERT_EQ(duckdb_open((dir + "/data.db").c_str(), &ddb), DuckDBSuccess);
        duckdb_connection dc;
        duckdb_connect(ddb, &dc);
        ASSERT_EQ(duckdb_query(dc, "CREATE TABLE group_assignments (user_id VARCHAR, group_id VARCHAR, entity_key UBIGINT);"
                                   "INSERT INTO group_assignments VALUES ('u1', 'g1', 7);", nullptr),
                  DuckDBSuccess);
        // DuckDB locks its file while it is open, so both handles are released before the program
        // opens the same directory.
        duckdb_disconnect(&dc);
        duckdb_close(&ddb);
    }
}

// Runs SQL on a closed file.
void on_file(const std::string& dir, const std::string& sql)
{
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/brindlecot.db").c_str(), &conn), SQLITE_OK);
    sql_exec(conn, sql);
    sqlite3_close(conn);
}

// Opens and closes a connection of its own on each call, so nothing holds the file when a test
// next runs db_create on it. EXPECT is used because ASSERT cannot return from a function with a
// result.
std::string one_on_file(const std::string& dir, const std::string& sql)
{
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open((dir + "/brindlecot.db").c_str(), &conn), SQLITE_OK);
    std::string v = sql_one(conn, sql);
    sqlite3_close(conn);
    return v;
}

// Same as one_on_file, but with all rows, for checks where their number and order matter.
std::vector<std::string> rows_on_file(const std::string& dir, const std::string& sql)
{
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open((dir + "/brindlecot.db").c_str(), &conn), SQLITE_OK);
    std::vector<std::string> rows = sql_rows(conn, sql);
    sqlite3_close(conn);
    return rows;
}

// The reference for migrated files: what db_create makes in an empty directory. Positions are left
// out because a migration appends its columns at the end. The database is destroyed before TempDir
// goes out of scope, and only the text outlives both.
std::string fresh_listing()
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    EXPECT_EQ(rc, 0);
    std::string text = listing_of(db, false);
    db_destroy(db);
    return text;
}

// The lines only one side has, marked '-' (expected) and '+' (actual).
std::string line_changes(const std::string& expected, const std::string& actual)
{
    // A multiset keeps repeated lines, which are common here, as column lines do not name their
    // table.
    auto lines = [](const std::string& text) {
        std::multiset<std::string> set;
        std::stringstream ss(text);
        for (std::string line; std::getline(ss, line);) set.insert(line);
        return set;
    };
    std::multiset<std::string> a = lines(expected), b = lines(actual);
    std::string out;
    for (const std::string& l : a) if (!b.count(l)) out += "- " + l + "\n";
    for (const std::string& l : b) if (!a.count(l)) out += "+ " + l + "\n";
    // Reached when the two texts differ although each line is found on both sides, as after a mere
    // change of order.
    return out.empty() ? "(same lines in another order)\n" : out;
}

// What remains of one open by the program after the database is closed again: the return code and
// what was printed to stderr.
struct Opened {
    int rc;
    std::string err;
};

Opened open_and_close(const std::string& dir, std::string* listing = nullptr)
{
    // Capturing starts before the open, so refusals and errors of the migration are caught. It is
    // ended on success and failure alike, because gtest allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    // No test expects 1, so a code that db_create leaves unset cannot pass for a result.
    int rc = 1;
    Db* db = db_create(dir.c_str(), &rc);
    Opened o = {rc, testing::internal::GetCapturedStderr()};
    // The listing is taken while the database is open and only after a successful open; otherwise
    // the caller's string stays as it was.
    if (rc == 0 && listing) *listing = listing_of(db, false);
    db_destroy(db);
    return o;
}

// A file at `version` with the rows of `sql`, opened once by the program.
Opened migrate_file(const std::string& dir, int version, const std::string& sql)
{
    // The rows go in between building and opening, so the SQL has to use the table and column
    // names of the old version, such as original_idx at version 35.
    make_file_at(dir, version);
    on_file(dir, sql);
    return open_and_close(dir);
}

}  // namespace

// ============================================================================================

// The storage layer sits below the queries and everything else: it includes only its own
// headers, the value types and the platform layer, and tells the layers above it through the
// callbacks they register.
TEST(StorageLayer, IncludesNothingFromTheLayersAboveIt)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::path(BRINDLECOT_SOURCE_DIR) / "app" / "src" / "storage";
    std::vector<std::string> wrong;
    int files = 0;
    // Looks at the entries of this one directory and does not descend into subdirectories.
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path());
        files++;
        for (std::string line; std::getline(in, line);) {
            // Only quoted includes at the very start of a line count; system and library headers
            // in angle brackets are passed over.
            if (line.rfind("#include \"", 0) != 0) continue;
            // Ten characters are the length of the prefix tested above, so the target starts right
            // after the opening quote.
            std::string target = line.substr(10);
            if (target.rfind("storage/", 0) != 0 && target.rfind("core/", 0) != 0 &&
                target.rfind("platform/", 0) != 0)
                wrong.push_back(e.path().filename().string() + ": " + line);
        }
    }
    // Without a lower limit the test would pass on a directory that holds hardly any sources.
    EXPECT_GT(files, 10);
    // Comparing with an empty list, not just its size, makes gtest print each offending file with
    // its line.
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST(DbSchema, FreshDirectoryMatchesTheCheckedInListingAndReopenChangesNothing)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    std::string actual = listing_of(db, true);
    // The number is written out, as is the name of the listing below, so raising the schema
    // version makes this test fail until both are brought up to date.
    EXPECT_EQ(sql_one(db_sqlite_conn(db), "SELECT version FROM schema_version"), "66");
    db_destroy(db);

    std::string path = std::string(BRINDLECOT_SOURCE_DIR) + "/app/tests/data/db_schema_66.txt";
    std::string expected = read_file(path);
    // On a difference the full listing is saved outside the source tree, where it can be compared
    // with the checked-in one or take its place once the change is intended. An empty environment
    // variable counts as unset.
    if (actual != expected) {
        const char* tmp = getenv("BRINDLECOT_TEST_TMP");
        std::string out = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/db_schema_66.actual.txt";
        write_file(out, actual);
        ADD_FAILURE() << "schema differs from " << path << " (the created one is in " << out << "):\n"
                      << line_changes(expected, actual);
    }

    // The second open finds a current file. The listing with positions must come out identical, so
    // a step run again or a column added twice would be seen. The check runs even if the
    // comparison above has failed.
    db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(listing_of(db, true), actual);
    db_destroy(db);
}

TEST(DbSchema, DuckDbTablesTakeTheirDefaultsAndUniqueness)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    duckdb_connection c = db_duckdb_conn(db);
    // Leaves out entity_type and modified_at, so the next check sees their defaults.
    ASSERT_EQ(duckdb_query(c, "INSERT INTO label_state_assignments (user_id, entity_key, state_id) VALUES ('u', 5, 's');", nullptr), DuckDBSuccess);
    EXPECT_EQ(duck_rows(c, "SELECT entity_type, modified_at IS NOT NULL FROM label_state_assignments")[0], "label|true");
    // The very same row again must be an error, not a second assignment.
    EXPECT_EQ(duckdb_query(c, "INSERT INTO label_state_assignments (user_id, entity_key, state_id) VALUES ('u', 5, 's');", nullptr), DuckDBError);
    // The first insert goes to the added rows and the second to the tombstones, and neither gives
    // a seq.
    ASSERT_EQ(duckdb_query(c, "INSERT INTO overlay_added_rows (asset_id, row_key) VALUES ('a', 'k');"
                              "INSERT INTO overlay_tombstones (asset_id, col_name, match_key) VALUES ('a', 'c', 'k');", nullptr),
              DuckDBSuccess);
    // The later insert has the higher number although it went to another table, so edits of both
    // kinds can be put in one order. Counters of their own starting at the same number would give
    // both rows the same seq and fail here.
    EXPECT_EQ(duck_rows(c, "SELECT (SELECT seq FROM overlay_added_rows) < (SELECT seq FROM overlay_tombstones)")[0], "true");

    sqlite3* s = db_sqlite_conn(db);
    // c1 and c2 share a cell without having a name, which must be accepted; c3 is the first named
    // content there.
    sql_exec(s, "INSERT INTO states (id, user_id, name) VALUES ('s', 'u', 'S');"
                "INSERT INTO state_derived_nodes (state_id, sort_order, node_type) VALUES ('s', 0, 4);"
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash) VALUES ('c1', 'u', 1, 2), ('c2', 'u', 1, 2);"
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name) VALUES ('c3', 'u', 1, 2, 'A');");
    // The third value is the default of op and not the node_type inserted above, which happens to
    // be 4 too.
    EXPECT_EQ(sql_one(s, "SELECT parent_idx, op_and, op, quote(ref_state_id) FROM state_derived_nodes"), "-1|1|4|NULL");
    // The unique index covers only contents with a name: a second 'A' in the cell is refused,
    // while the two unnamed ones above went in.
    EXPECT_NE(sqlite3_exec(s, "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name) VALUES ('c4', 'u', 1, 2, 'A');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The default time is fixed-width UTC text with milliseconds, a form whose alphabetical order
    // is also the order in time.
    EXPECT_EQ(sql_one(s, "SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"
                         " FROM cell_contents WHERE id = 'c1'"),
              "1");
    db_destroy(db);
}

TEST(DbMigrate, EveryOlderVersionEndsWithTheSchemaOfAFreshFile)
{
    // Built once, as the reference is the same for each starting version.
    std::string fresh = fresh_listing();
    // The last round starts from the current version, where no entry of UNDO applies and the open
    // has no step to run; it checks make_file_at itself against the program.
    for (int v = DB_SCHEMA_OLDEST; v <= DB_SCHEMA_VERSION; v++) {
        SCOPED_TRACE("from version " + std::to_string(v));
        TempDir dir;
        make_file_at(dir.path(), v);
        std::string migrated;
        Opened o = open_and_close(dir.path(), &migrated);
        ASSERT_EQ(o.rc, 0) << o.err;
        // Compared as a plain condition so that a failure prints the changed lines and not two
        // complete listings.
        EXPECT_TRUE(migrated == fresh) << line_changes(fresh, migrated);
        EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), "66");
    }
}

// Several rows here only make sense in pairs. State s1 sits on cell 1,1 in both maps, which must
// end as one assignment of the owner u1, and s_deleted names no state, so its assignment
// disappears. The id n_late sorts before n_soon although it was written an hour later, so
// numbering the notes by id instead of time would swap Note 1 and Note 2.
TEST(DbMigrate, RowsOfAVersion35FileAreCarriedThroughEveryStep)
{
    TempDir dir;
    // The headings leave gaps in idx to show how order keys arise. The expected keys equal (idx -
    // n) * 2^30 - 2^29 + n, where n is the number of headings before it on the same axis. For h4,
    // idx is 4 and n is 2, which gives 2 * 1073741824 - 536870912 + 2 = 1610612738. For c2, first
    // on its axis at idx 2, it gives 1610612736.
    Opened o = migrate_file(dir.path(), 35,
                            "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w1', 'u1', 'Work');"
                            "INSERT INTO maps (id, workspace_id, name, row_sort_type, col_sort_type, row_sort_group_id)"
                            " VALUES ('m1', 'w1', 'First', 4, 2, 'g1'), ('m2', 'w1', 'Second', 1, 4, '');"
                            "INSERT INTO assets (id, user_id, filename, file_size_bytes) VALUES ('f1', 'u1', 'a.csv', 10);"
                            "INSERT INTO states (id, user_id, name) VALUES ('s1', 'u1', 'Red'), ('s2', 'u1', 'Blue');"
                            "INSERT INTO map_legend_entries (map_id, state_id) VALUES ('m1', 's1');"
                            "INSERT INTO map_heading_sorts (map_id, sort_type, group_id) VALUES ('m1', 4, 'g1'), ('m1', 1, '');"
                            "INSERT INTO map_headings (map_id, axis, heading_id, label, idx) VALUES"
                            " ('m1', 1, 'h0', 'Zero', 0), ('m1', 1, 'h1', 'One', 1), ('m1', 1, 'h4', 'Four', 4), ('m1', 2, 'c2', 'Col', 2);"
                            "INSERT INTO map_label_shifts (map_id, axis, hash, original_idx, target_idx) VALUES ('m1', 1, 99, 3, 5);"
                            "INSERT INTO map_decoupled_positions (map_id, row_hash, col_hash, col_idx, row_idx, frac_x) VALUES ('m1', 1, 2, 3, 4, 0.5);"
                            "INSERT INTO map_state_assignments (map_id, row_hash, col_hash, state_id) VALUES"
                            " ('m1', 1, 1, 's1'), ('m2', 1, 1, 's1'), ('m2', 2, 2, 's2'), ('m1', 3, 3, 's_deleted');"
                            "INSERT INTO cell_notes (id, user_id, row_hash, col_hash, content, created_at, updated_at) VALUES"
                            " ('n_late', 'u1', 5, 5, 'second', '2024-01-01T11:00:00.000Z', '2024-01-01T11:00:00.000Z'),"
                            " ('n_soon', 'u1', 5, 5, 'first', '2024-01-01T10:00:00.000Z', '2024-01-01T10:00:00.000Z'),"
                            " ('n_other', 'u1', 6, 5, 'alone', '2024-01-02T10:00:00.000Z', '2024-01-02T10:00:00.000Z');"
                            "INSERT INTO cell_attachments (id, user_id, row_hash, col_hash, filename, file_size_bytes, created_at) VALUES"
                            " ('att1', 'u1', 5, 5, 'photo.png', 1234, '2024-01-03T10:00:00.000Z');"
                            "INSERT INTO map_disabled_cells (map_id, row_hash, col_hash) VALUES ('m1', 1, 1);"
                            "INSERT INTO groups (id, user_id, name) VALUES ('g1', 'u1', 'G');"
                            "INSERT INTO notes (id, surface_kind, surface_id, title) VALUES ('note1', 0, 'm1', 'Sticky');"
                            "INSERT INTO keybindings (id, keycode, mods) VALUES (3, 65, 1);");
    ASSERT_EQ(o.rc, 0) << o.err;

    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/brindlecot.db").c_str(), &c), SQLITE_OK);
    EXPECT_EQ(sql_one(c, "SELECT version FROM schema_version"), "66");
    // Records pass through unchanged, new columns take their defaults.
    EXPECT_EQ(sql_one(c, "SELECT name, owner_user_id FROM workspaces"), "Work|u1");
    // Sort type 4 went with the groups and becomes 0 on either axis: m1 turns from 4 and 2 into 0
    // and 2, m2 from 1 and 4 into 1 and 0. The last three values are the defaults of columns added
    // on the way.
    EXPECT_EQ(sql_rows(c, "SELECT id, name, row_sort_type, col_sort_type, show_reset_area, authored_axis, value_asset_id"
                          " FROM maps ORDER BY id"),
              (std::vector<std::string>{"m1|First|0|2|1|0|", "m2|Second|1|0|1|0|"}));
    EXPECT_EQ(sql_one(c, "SELECT kind FROM assets"), "0");
    EXPECT_EQ(sql_one(c, "SELECT count(*) FROM map_legend_entries"), "1");
    EXPECT_EQ(sql_one(c, "SELECT title FROM notes"), "Sticky");
    EXPECT_EQ(sql_one(c, "SELECT keycode FROM keybindings WHERE id = 3"), "65");
    // Group sorts are gone with the groups.
    EXPECT_EQ(sql_rows(c, "SELECT sort_type FROM map_heading_sorts"), (std::vector<std::string>{"1"}));
    // Some of these had rows at version 35, and map_heading_edits exists only between two steps,
    // so the loop covers tables that were dropped with content and one that came and went.
    for (const char* t : {"groups", "group_attributes", "map_group_filter_attrs", "map_disabled_cells", "map_state_assignments",
                          "map_heading_edits"}) {
        EXPECT_FALSE(has_table(c, t)) << t;
    }
    // Order keys keep the old heading order with room between the labels.
    EXPECT_EQ(sql_rows(c, "SELECT heading_id, order_key FROM map_headings ORDER BY axis, idx"),
              (std::vector<std::string>{"h0|-536870912", "h1|-536870911", "h4|1610612738", "c2|1610612736"}));
    // Label shifts are dropped by the change of their meaning; free positions survive the rebuild.
    EXPECT_EQ(sql_one(c, "SELECT count(*) FROM map_label_shifts"), "0");
    // quote tells an empty object_id from NULL: the rebuilt table must give old positions an empty
    // string.
    EXPECT_EQ(sql_one(c, "SELECT row_hash, col_hash, quote(object_id), col_idx, row_idx, frac_x FROM map_decoupled_positions"),
              "1|2|''|3|4|0.5");
    // Legacy notes and attachments become contents; the notes of a cell are numbered in
    // the order they were written.
    EXPECT_EQ(sql_rows(c, "SELECT id, kind, value_name, value_text, row_hash, col_hash FROM cell_contents WHERE kind = 0 ORDER BY id"),
              (std::vector<std::string>{"n_late|0|Note 2|second|5|5", "n_other|0|Note 1|alone|6|5", "n_soon|0|Note 1|first|5|5"}));
    // The old row has neither a value name nor a file type, so the name stays empty and the type
    // is the generic one. The file id is the attachment's own id, which keeps the link to the
    // stored file, and the creation time serves as the update time too.
    EXPECT_EQ(sql_one(c, "SELECT kind, value_name, file_id, file_name, file_size_bytes, mime_type, created_at = updated_at"
                         " FROM cell_contents WHERE id = 'att1'"),
              "3||att1|photo.png|1234|application/octet-stream|1");
    // Hand-assigned states move to the workspace owner, once per cell and state.
    EXPECT_EQ(sql_rows(c, "SELECT user_id, row_hash, col_hash, state_id FROM cell_state_assignments ORDER BY row_hash"),
              (std::vector<std::string>{"u1|1|1|s1", "u1|2|2|s2"}));
    EXPECT_EQ(sql_one(c, "SELECT count(*) FROM cell_notes"), "3");  // the legacy tables stay
    sqlite3_close(c);

    // The group assignments left the analytics database too.
    duckdb_database ddb;
    // Opened directly, which works only because migrate_file has already closed the program's
    // database.
    ASSERT_EQ(duckdb_open((dir.path() + "/data.db").c_str(), &ddb), DuckDBSuccess);
    duckdb_connection dc;
    duckdb_connect(ddb, &dc);
    EXPECT_EQ(duck_rows(dc, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'group_assignments'")[0], "0");
    duckdb_disconnect(&dc);
    duckdb_close(&ddb);
}

TEST(DbMigrate, LegacyValuesAndNotesOfVersion42BecomeNamedContents)
{
    TempDir dir;
    // Price is the key that a map displays, so the value made from it must get show_as_cell_text
    // while Cost does not. The note ids run against their times, 'a' being the newer one, so
    // numbering by id would be noticed. In cell 6,5 the value v3 already holds the name that the
    // older note d would receive.
    Opened o = migrate_file(dir.path(), 42,
                            "INSERT INTO map_display_value_keys (user_id, map_id, kv_key) VALUES ('u1', 'm9', 'Price');"
                            "INSERT INTO cell_values (id, user_id, row_hash, col_hash, kv_key, kv_value) VALUES"
                            " ('v1', 'u1', 5, 5, 'Price', '9.50'), ('v2', 'u1', 5, 5, 'Cost', '3');"
                            "INSERT INTO cell_notes (id, user_id, row_hash, col_hash, content, created_at) VALUES"
                            " ('b', 'u1', 5, 5, 'older', '2024-01-01T10:00:00.000Z'),"
                            " ('a', 'u1', 5, 5, 'newer', '2024-01-01T12:00:00.000Z');"
                            // Another cell, where the user had named a value like a numbered note.
                            "INSERT INTO cell_values (id, user_id, row_hash, col_hash, kv_key, kv_value) VALUES"
                            " ('v3', 'u1', 6, 5, 'Note 1', 'mine');"
                            "INSERT INTO cell_notes (id, user_id, row_hash, col_hash, content, created_at) VALUES"
                            " ('d', 'u1', 6, 5, 'first', '2024-01-01T10:00:00.000Z'),"
                            " ('c', 'u1', 6, 5, 'second', '2024-01-01T12:00:00.000Z');");
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), "66");
    // Values keep their key as name and notes are numbered by age, and both now share the names of
    // the cell.
    EXPECT_EQ(rows_on_file(dir.path(), "SELECT value_name, value_text, show_as_cell_text FROM cell_contents"
                                       " WHERE row_hash = 5 ORDER BY value_name"),
              (std::vector<std::string>{"Cost|3|0", "Note 1|older|0", "Note 2|newer|0", "Price|9.50|1"}));
    // The clashing note keeps its text, unnamed; the cell's other notes are numbered as usual.
    EXPECT_EQ(rows_on_file(dir.path(), "SELECT value_name, value_text FROM cell_contents WHERE row_hash = 6 ORDER BY value_text"),
              (std::vector<std::string>{"|first", "Note 1|mine", "Note 2|second"}));
}

TEST(DbMigrate, StepsSucceedOnTablesAlreadyInTheirCurrentShape)
{
    // A current file marked as version 49: the free-position rebuild is skipped (it would
    // lose the object ids), and the heading keys that are set stay.
    TempDir dir;
    // The file is built with the current shape and then relabelled, so the steps from 49 on meet
    // tables that already have their result. The old assignment table is put back because the step
    // from 65 is the one that removes it.
    Opened o = migrate_file(
        dir.path(), 66,
        "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w1', 'u1', 'W');"
        "INSERT INTO maps (id, workspace_id) VALUES ('m1', 'w1');"
        "INSERT INTO map_decoupled_positions (map_id, row_hash, col_hash, object_id) VALUES ('m1', 1, 2, 'obj');"
        "INSERT INTO map_headings (map_id, axis, idx, order_key) VALUES ('m1', 1, 0, 77), ('m1', 1, 1, 0);"
        "CREATE TABLE map_state_assignments (map_id TEXT, row_hash INTEGER, col_hash INTEGER, state_id TEXT);"
        "UPDATE schema_version SET version = 49;");
    ASSERT_EQ(o.rc, 0) << o.err;
    // A rebuild that copied the old columns only would leave this empty.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT object_id FROM map_decoupled_positions"), "obj");
    // The key 77 was set and is kept. The heading with key 0 counts as unset and gets one from its
    // position: idx 1 with one heading before it gives (1 - 1) * 2^30 - 2^29 + 1 = -536870911.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT group_concat(order_key) FROM (SELECT order_key FROM map_headings ORDER BY idx)"),
              "77,-536870911");
}

TEST(DbMigrate, AuthoredAxisComesFromWhichColumnHoldsIngestedValues)
{
    TempDir dir;
    // At 38 the column authored_axis does not exist yet; the step from 38 adds and fills it.
    make_file_at(dir.path(), 38);
    // Data files as the analytics database holds them; rows from 2^62 up are authored.
    const char* f_rows = "00000000-0000-0000-0000-00000000000a";  // values only in C: axis 1
    const char* f_cols = "00000000-0000-0000-0000-00000000000b";  // values only in R: axis 2
    const char* f_both = "00000000-0000-0000-0000-00000000000c";  // values in both: left alone
    const char* f_auth = "00000000-0000-0000-0000-00000000000d";  // R only in authored rows: axis 1
    const char* f_none = "00000000-0000-0000-0000-00000000000e";  // no serve object: left alone
    {
        duckdb_database ddb;
        // make_file_at has already created this file with the group assignments, so the serve
        // tables are added to it.
        ASSERT_EQ(duckdb_open((dir.path() + "/data.db").c_str(), &ddb), DuckDBSuccess);
        duckdb_connection dc;
        duckdb_connect(ddb, &dc);
        // The table name is the asset id with underscores for dashes after "serve_". Blanks, empty
        // strings and NULL all count as no value. The DOUBLE column in the second table checks
        // that the test for blanks copes with a column that is not text. The row number
        // 4611686018427387904 in the last table is 2^62, the first authored one, so its 'r' does
        // not count as ingested.
        const char* sql =
            "CREATE TABLE serve_00000000_0000_0000_0000_00000000000a (row_number UBIGINT, \"R\" VARCHAR, \"C\" VARCHAR);"
            "INSERT INTO serve_00000000_0000_0000_0000_00000000000a VALUES (0, '  ', 'x'), (1, NULL, 'y');"
            "CREATE TABLE serve_00000000_0000_0000_0000_00000000000b (row_number UBIGINT, \"R\" VARCHAR, \"C\" DOUBLE);"
            "INSERT INTO serve_00000000_0000_0000_0000_00000000000b VALUES (0, 'r', NULL);"
            "CREATE TABLE serve_00000000_0000_0000_0000_00000000000c (row_number UBIGINT, \"R\" VARCHAR, \"C\" VARCHAR);"
            "INSERT INTO serve_00000000_0000_0000_0000_00000000000c VALUES (0, 'r', 'c');"
            "CREATE TABLE serve_00000000_0000_0000_0000_00000000000d (row_number UBIGINT, \"R\" VARCHAR, \"C\" VARCHAR);"
            "INSERT INTO serve_00000000_0000_0000_0000_00000000000d VALUES (0, '', 'c'), (4611686018427387904, 'r', '');";
        ASSERT_EQ(duckdb_query(dc, sql, nullptr), DuckDBSuccess);
        // Both handles are closed here so that the open further down can take the file.
        duckdb_disconnect(&dc);
        duckdb_close(&ddb);
    }
    std::string maps = "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w', 'u', 'W');";
    int n = 0;
    // The maps m0 to m4 follow the order of the files above, each using its file on both axes,
    // with R for the rows and C for the columns.
    for (const char* f : {f_rows, f_cols, f_both, f_auth, f_none}) {
        maps += "INSERT INTO maps (id, workspace_id, is_empty_authored, row_asset_id, col_asset_id, row_name, col_name)"
                " VALUES ('m" + std::to_string(n++) + "', 'w', 1, '" + f + "', '" + f + "', 'R', 'C');";
    }
    // Not an authored map of one file: never looked at.
    maps += "INSERT INTO maps (id, workspace_id, is_empty_authored, row_asset_id, col_asset_id, row_name, col_name)"
            " VALUES ('m5', 'w', 0, '" + std::string(f_rows) + "', '" + f_rows + "', 'R', 'C');";
    on_file(dir.path(), maps);
    Opened o = open_and_close(dir.path());
    ASSERT_EQ(o.rc, 0) << o.err;
    // One digit per map from m0 to m5: 1 for f_rows, 2 for f_cols, 0 for f_both, 1 for f_auth, 0
    // for f_none, and 0 for m5, which uses f_rows like m0 but is not marked as authored.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT group_concat(authored_axis, '') FROM (SELECT authored_axis FROM maps ORDER BY id)"),
              "120100");
}

TEST(DbMigrate, VersionsOutsideTheChainAreRefusedAndLeftAsTheyWere)
{
    // A damaged value beyond 32 bits whose low half is a version of the chain is refused too,
    // not migrated as that version.
    struct Case { int64_t version; int build_at; };
    // build_at is the shape the file really has, as make_file_at cannot build 34 or 67. The large
    // values are 4294967362 and 4294967331: cut to 32 bits they would read as 66, taken for
    // current, and as 35, taken for the start of the chain.
    for (const Case& c : {Case{34, 35}, Case{67, 66}, Case{(1ll << 32) + 66, 66}, Case{(1ll << 32) + 35, 66}}) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        make_file_at(dir.path(), c.build_at);
        on_file(dir.path(), "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w1', 'u1', 'Kept');"
                            "INSERT INTO maps (id, workspace_id, name) VALUES ('m1', 'w1', 'Kept too');"
                            "UPDATE schema_version SET version = " + std::to_string(c.version) + ";");
        // Taken before the open, so that a step that altered the table and then failed would be
        // seen as well as a changed version.
        std::string columns_before = one_on_file(dir.path(), "SELECT group_concat(name) FROM pragma_table_info('maps')");
        Opened o = open_and_close(dir.path());
        EXPECT_EQ(o.rc, -7);
        // The whole text is compared, since it is all a user gets to see: it has to name the
        // directory and show the stored version in full, not its low half.
        EXPECT_EQ(o.err, "db_migrate: refusing to open database at '" + dir.path() + "': schema_version.version = " +
                             std::to_string(c.version) + ", expected 66 (0.9.185.32).\n  Delete the data dir to start fresh.\n");
        // The odd value itself must still be there; a refused file is not corrected.
        EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), std::to_string(c.version));
        EXPECT_EQ(one_on_file(dir.path(), "SELECT group_concat(name) FROM pragma_table_info('maps')"), columns_before);
        EXPECT_EQ(one_on_file(dir.path(), "SELECT w.name || '/' || m.name FROM maps m JOIN workspaces w ON w.id = m.workspace_id"),
                  "Kept/Kept too");
    }
}

TEST(DbMigrate, FailedStepLeavesTheLastCompletedVersionAndTheNextOpenResumes)
{
    TempDir dir;
    // The step from 56 deletes every label shift; a trigger makes that fail.
    Opened o = migrate_file(
        dir.path(), 50,
        "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w1', 'u1', 'W');"
        "INSERT INTO maps (id, workspace_id) VALUES ('m1', 'w1');"
        "INSERT INTO map_label_shifts (map_id, axis, hash) VALUES ('m1', 1, 5);"
        "CREATE TRIGGER keep_shifts BEFORE DELETE ON map_label_shifts BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    // An error inside a step gives -1, unlike the -7 of a version that is refused before any step
    // runs.
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find("kept"), std::string::npos);
    // Each finished step records its version, so the steps from 50 to 55 count as done and the
    // file stands at 56.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), "56");
    // Steps before it are in, the failed one rolled back as a whole.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT count(*) FROM pragma_table_info('maps') WHERE name = 'legend_count_mode_coupled'"), "1");
    // The old column names show that the renaming in the failed step was undone together with the
    // deletion, while original_idx and target_idx are gone because the step from 55 was completed.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT group_concat(name) FROM pragma_table_info('map_label_shifts')"),
              "map_id,axis,hash,italic,anchor_hash,anchor_kind");
    EXPECT_EQ(one_on_file(dir.path(), "SELECT count(*) FROM map_label_shifts"), "1");

    on_file(dir.path(), "DROP TRIGGER keep_shifts;");
    // With the trigger out of the way the same file goes on from 56; the steps before it are not
    // repeated.
    o = open_and_close(dir.path());
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), "66");
    EXPECT_EQ(one_on_file(dir.path(), "SELECT group_concat(name) FROM pragma_table_info('map_label_shifts')"),
              "map_id,axis,hash,italic,order_key,has_order");
    // Zero now, as the deletion that the trigger stopped has run this time.
    EXPECT_EQ(one_on_file(dir.path(), "SELECT count(*) FROM map_label_shifts"), "0");
}

TEST(DbMigrate, LostVersionRowIsTakenAsCurrentWithoutRunningSteps)
{
    TempDir dir;
    // The label shift is the probe: the step from 56 deletes such rows, so if the missing version
    // led to a run of the chain, it would be gone. The row itself comes back from the base schema,
    // which writes the current version when there is none.
    Opened o = migrate_file(dir.path(), 66,
                            "INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w1', 'u1', 'W');"
                            "INSERT INTO maps (id, workspace_id) VALUES ('m1', 'w1');"
                            "INSERT INTO map_label_shifts (map_id, axis, hash) VALUES ('m1', 1, 5);"
                            "DELETE FROM schema_version;");
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(one_on_file(dir.path(), "SELECT version FROM schema_version"), "66");
    EXPECT_EQ(one_on_file(dir.path(), "SELECT count(*) FROM map_label_shifts"), "1");
}

TEST(DbMigrate, SimpleStepRunTwiceAddsNothingTheSecondTime)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    std::string before = listing_of(db, true);
    // Each step is called directly, outside the loop of db_migrate, on a database that already has
    // its result. Both calls must succeed, so a step has to look whether its columns are there
    // before it adds them.
    for (int (*step)(Db*) : {db_migrate_v53_to_v54, db_migrate_v61_to_v62, db_migrate_v64_to_v65}) {
        EXPECT_EQ(step(db), 0);
        EXPECT_EQ(step(db), 0);
    }
    EXPECT_EQ(listing_of(db, true), before);
    // A step records the version it leads to without comparing it with the stored one, so the last
    // call sets a current file back to 65. The database is not used after this.
    EXPECT_EQ(sql_one(db_sqlite_conn(db), "SELECT version FROM schema_version"), "65");
    db_destroy(db);
}

TEST(DbMigrateDeathTest, DescriptorPreconditionsAreFatal)
{
    // In this style the child starts the test program afresh and runs up to the statement in
    // question, as a plain fork would copy the process without DuckDB's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // DuckDB runs threads of its own
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    // A copy, so that the changes for each check leave the program's own descriptor alone.
    DbSchema s = DB_SCHEMA;
    s.target_version = 0;
    EXPECT_DEATH(db_migrate(db, &s), "db_migrate: target_version <= 0");
    DbMigration broken[1] = {{35, nullptr}};
    // Taken afresh, because the target version of 0 from the check before would stop db_migrate
    // first.
    s = DB_SCHEMA;
    s.migrations = broken;
    s.migration_count = 1;
    EXPECT_DEATH(db_migrate(db, &s), "db_migrate: migration fn is NULL");
    EXPECT_DEATH(db_migrate_v35_to_v36(nullptr), "db_migrate_v35_to_v36: db is NULL");

    // A descriptor whose base schema does not write the version row: -6.
    static const char* const seed[] = {"CREATE TABLE IF NOT EXISTS schema_version (id INTEGER PRIMARY KEY, version INTEGER);"
                                       "DELETE FROM schema_version;",
                                       ""};
    // Starts from the proper descriptor again, which brings the real steps back in place of the
    // broken one.
    s = DB_SCHEMA;
    // The database already has a version row from db_create, so this base schema has to delete it;
    // its CREATE does nothing on an existing table.
    s.seed = seed;
    s.after_seed = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_migrate(db, &s), -6);
    // 101 is SQLITE_DONE: the query itself worked but found no row, which is reported as -6 and
    // does not end the process.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "db_read_schema_version: row missing (rc=101)\n");
    db_destroy(db);
}
