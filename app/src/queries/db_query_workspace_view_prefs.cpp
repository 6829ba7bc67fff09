/*
 * Stores and reads back one row per workspace holding a pan offset and a zoom scale. Both
 * functions take the same path: fatal argument checks, a statement handle kept per thread between
 * calls, binding, then a single step. They share one rule about the scale: the upsert does not
 * store a value that is not above 0, and the getter ignores such a value if the table holds one.
 */
#include "queries/db_query_workspace_view_prefs.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>

OS_FATAL_MODULE(db_query_workspace_view_prefs, "app/src/queries/db_query_workspace_view_prefs.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_workspace_view_prefs_fatal, cond, msg)

int db_workspace_view_prefs_upsert(Db* db, const char* workspace_id_str, float offset_x, float offset_y, float scale)
{
    CHECK(db, "db_workspace_view_prefs_upsert: db is NULL");
    CHECK(workspace_id_str, "db_workspace_view_prefs_upsert: workspace_id_str is NULL");
    CHECK(workspace_id_str[0], "db_workspace_view_prefs_upsert: workspace_id_str is empty");
    // NaN fails this comparison too, so it is as fatal as 0 or a negative scale.
    CHECK(scale > 0.0f, "db_workspace_view_prefs_upsert: scale must be positive");
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT OR REPLACE INTO workspace_view_prefs   (workspace_id, offset_x, offset_y, scale) VALUES (?, ?, "
                "?, ?);") != 0)
        return -1;
    // SQLITE_STATIC makes SQLite keep the caller's pointer instead of copying the text. The id
    // therefore has to stay valid through the step below; the next call binds its own id before it
    // steps.
    if (sqlite3_bind_text(st, 1, workspace_id_str, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_double(st, 2, (double)offset_x) != SQLITE_OK ||
        sqlite3_bind_double(st, 3, (double)offset_y) != SQLITE_OK ||
        sqlite3_bind_double(st, 4, (double)scale) != SQLITE_OK)
        return -1;
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_workspace_view_prefs_upsert: step failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}

int db_workspace_view_prefs_get(Db* db, const char* workspace_id_str, float* out_offset_x, float* out_offset_y,
                                float* out_scale)
{
    CHECK(db, "db_workspace_view_prefs_get: db is NULL");
    CHECK(workspace_id_str, "db_workspace_view_prefs_get: workspace_id_str is NULL");
    CHECK(out_offset_x, "db_workspace_view_prefs_get: out_offset_x is NULL");
    CHECK(out_offset_y, "db_workspace_view_prefs_get: out_offset_y is NULL");
    CHECK(out_scale, "db_workspace_view_prefs_get: out_scale is NULL");
    *out_offset_x = 0.0f;
    *out_offset_y = 0.0f;
    *out_scale = 1.0f;
    // The defaults are already written at this point, so a caller that gets -1 still holds 0, 0,
    // 1.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT offset_x, offset_y, scale FROM workspace_view_prefs WHERE workspace_id = ?;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, workspace_id_str, -1, SQLITE_STATIC) != SQLITE_OK) return -1;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        *out_offset_x = (float)sqlite3_column_double(st, 0);
        *out_offset_y = (float)sqlite3_column_double(st, 1);
        float scale = (float)sqlite3_column_double(st, 2);
        // Tested after narrowing to float: a NULL column reads as 0.0 and a stored 1e-60 rounds to
        // 0.0f, and both leave the default 1.
        if (scale > 0.0f) *out_scale = scale;
        sqlite3_reset(st);
        return 0;
    }
    // The result of the step is kept in rc, so a missing row (SQLITE_DONE) can still be told from
    // an error after the reset.
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return 0;
    fprintf(stderr, "db_workspace_view_prefs_get: step failed: %s\n", db_errmsg(db));
    return -1;
}
