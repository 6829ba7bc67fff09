/*
 * Remembers panel sizes by name in `panel_size_prefs`, with one function each to write, read and
 * delete a row. Each call prepares or reuses a thread-local statement through db_stmt, binds the
 * name, steps once and resets. Writing and deleting share the helper that does the step and the
 * reset, while reading does its own because it has a row to fetch. Sizes that are not positive are
 * refused on the way in and read back as 0, 0.
 */
#include "queries/db_query_panel_size_prefs.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_types.h"

#include <sqlite3.h>
#include <stdio.h>

OS_FATAL_MODULE(db_query_panel_size_prefs, "app/src/queries/db_query_panel_size_prefs.cpp")

#define PSP_CHECK(cond, message) OS_CHECK(db_query_panel_size_prefs_fatal, cond, message)

// Runs a statement that returns no rows; 0, or -1 after the step line.
static int db_panel_size_prefs__finish(Db* db, sqlite3_stmt* st, const char* function)
{
    int rc = sqlite3_step(st);
    int out = 0;
    if (rc != SQLITE_DONE) {
        // The message is fetched before the reset, while it still belongs to the failed step.
        fprintf(stderr, "%s: step failed: %s\n", function, db_errmsg(db));
        out = -1;
    }
    // Reset on both paths, so the cached statement does not stay active between calls.
    sqlite3_reset(st);
    return out;
}

int db_panel_size_prefs_upsert(Db* db, const char* panel_name, float width, float height)
{
    PSP_CHECK(db, "db_panel_size_prefs_upsert: db is NULL");
    PSP_CHECK(panel_name, "db_panel_size_prefs_upsert: panel_name is NULL");
    PSP_CHECK(panel_name[0], "db_panel_size_prefs_upsert: panel_name is empty");
    // A comparison with NaN is false, so NaN fails here just as 0 and -1 do.
    PSP_CHECK(width > 0.0f, "db_panel_size_prefs_upsert: width must be positive");
    PSP_CHECK(height > 0.0f, "db_panel_size_prefs_upsert: height must be positive");
    static thread_local sqlite3_stmt* s_upsert;
    // REPLACE finds the old row through a unique key on panel_name; without one in the table, each
    // save would add another row.
    if (db_stmt(db, &s_upsert,
                "INSERT OR REPLACE INTO panel_size_prefs   (panel_name, width, height) VALUES (?, ?, ?);") != 0)
        return -1;
    sqlite3_bind_text(s_upsert, 1, panel_name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s_upsert, 2, (double)width);
    sqlite3_bind_double(s_upsert, 3, (double)height);
    return db_panel_size_prefs__finish(db, s_upsert, "db_panel_size_prefs_upsert");
}

int db_panel_size_prefs_get(Db* db, const char* panel_name, float* out_width, float* out_height)
{
    PSP_CHECK(db, "db_panel_size_prefs_get: db is NULL");
    PSP_CHECK(panel_name, "db_panel_size_prefs_get: panel_name is NULL");
    PSP_CHECK(out_width, "db_panel_size_prefs_get: out_width is NULL");
    PSP_CHECK(out_height, "db_panel_size_prefs_get: out_height is NULL");
    *out_width = 0.0f;
    *out_height = 0.0f;
    static thread_local sqlite3_stmt* s_get;
    // A failed prepare returns with both outputs already set to 0.
    if (db_stmt(db, &s_get, "SELECT width, height FROM panel_size_prefs WHERE panel_name = ?;") != 0) return -1;
    sqlite3_bind_text(s_get, 1, panel_name, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s_get);
    int out = 0;
    if (rc == SQLITE_ROW) {
        // Narrowed first: a stored value too small for a float is not a usable size either.
        float w = (float)sqlite3_column_double(s_get, 0);
        // SQLite reads a NULL or non-numeric text column as 0.0, so such a row ends up as no size.
        float h = (float)sqlite3_column_double(s_get, 1);
        // Both or neither: a stored 320 by 0 gives 0, 0 and not a width without a height. A width
        // of 1e-60 is above 0 as a double but becomes 0 as a float, so it is dropped too.
        if (w > 0.0f && h > 0.0f) {
            *out_width = w;
            *out_height = h;
        }
    } else if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_panel_size_prefs_get: step failed: %s\n", db_errmsg(db));
        out = -1;
    }
    // One step is enough for a single name, but after SQLITE_ROW the statement is still active
    // until this reset.
    sqlite3_reset(s_get);
    return out;
}

int db_panel_size_prefs_delete(Db* db, const char* panel_name)
{
    PSP_CHECK(db, "db_panel_size_prefs_delete: db is NULL");
    PSP_CHECK(panel_name, "db_panel_size_prefs_delete: panel_name is NULL");
    PSP_CHECK(panel_name[0], "db_panel_size_prefs_delete: panel_name is empty");
    static thread_local sqlite3_stmt* s_delete;
    if (db_stmt(db, &s_delete, "DELETE FROM panel_size_prefs WHERE panel_name = ?;") != 0) return -1;
    sqlite3_bind_text(s_delete, 1, panel_name, -1, SQLITE_TRANSIENT);
    // Deleting an absent name also steps to SQLITE_DONE, hence 0.
    return db_panel_size_prefs__finish(db, s_delete, "db_panel_size_prefs_delete");
}
