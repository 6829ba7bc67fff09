/*
 * Loads and stores the view settings kept per map: the decoupled flag, the timeline selection and
 * an offset pair. Loading scans the whole table into fixed-size records supplied by the caller,
 * and bends odd stored values to fit instead of failing on them. Storing checks its arguments
 * first and then writes the complete row, so settings that are not passed in are stored as empty
 * or zero.
 */
#include "queries/db_query_view_prefs.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db_sqlite.h"

#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_view_prefs, "app/src/queries/db_query_view_prefs.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_view_prefs_fatal, cond, msg)

// Copies a column's text cut to the field (NULL gives the empty text).
static void db_query_view_prefs__text(sqlite3_stmt* st, int col, char* out, size_t cap)
{
    // SQLite's text pointer lasts only until the statement moves on, hence the copy. `cap` counts
    // bytes with the terminator and must be at least 1: with a cap of 8, "timeline" is stored as
    // "timelin".
    const char* s = (const char*)sqlite3_column_text(st, col);
    size_t n = s ? strnlen(s, cap - 1) : 0;
    if (n) memcpy(out, s, n);
    out[n] = 0;
}

// A value outside 0 to 255 becomes 0 instead of wrapping; a plain cast would turn 258 into 2,
// which could pass for a real setting.
static uint8_t db_query_view_prefs__byte(sqlite3_stmt* st, int col)
{
    int64_t v = sqlite3_column_int64(st, col);
    return v >= 0 && v <= 255 ? (uint8_t)v : 0;
}

// `*out_rows` must already point to `cap` records; the pointer itself is not changed. The select
// has no ORDER BY, so callers must not rely on the order of the rows, nor on which ones are kept
// when there are more than `cap`.
int db_map_view_prefs_load_all(Db* db, MapViewPrefs** out_rows, int* out_count, int cap)
{
    CHECK(db, "db_map_view_prefs_load_all: db is NULL");
    CHECK(out_rows, "db_map_view_prefs_load_all: out_rows is NULL");
    CHECK(out_count, "db_map_view_prefs_load_all: out_count is NULL");
    // 1.
    CHECK(cap >= 0, "db_map_view_prefs_load_all: cap negative");
    CHECK(!(cap > 0 && !*out_rows), "db_map_view_prefs_load_all: out_rows buffer NULL with cap>0");
    // 2.
    *out_count = 0;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT map_id, decoupled,       timeline_asset_id, timeline_column, timeline_column_type,       "
                "timeline_value_from, timeline_value_to,       timeline_interval_kind, timeline_open,       "
                "mc_offset_x, mc_offset_y  FROM map_view_prefs;") != 0)
        return -1;
    // 3.
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Rows beyond the capacity and rows without a map id are passed over without using a slot,
        // while the scan runs on to its end. A cap of 0 thus gives a count of 0 and touches no
        // record.
        if (n >= cap || sqlite3_column_type(st, 0) == SQLITE_NULL) continue;
        MapViewPrefs* p = &(*out_rows)[n];
        // The text copy writes only as far as its terminator, so this clears what an earlier use
        // of the buffer left behind it.
        memset(p, 0, sizeof *p);
        db_query_view_prefs__text(st, 0, p->map_id, sizeof p->map_id);
        p->decoupled = sqlite3_column_int64(st, 1) != 0;
        db_query_view_prefs__text(st, 2, p->timeline_asset_id, sizeof p->timeline_asset_id);
        db_query_view_prefs__text(st, 3, p->timeline_column, sizeof p->timeline_column);
        p->timeline_column_type = db_query_view_prefs__byte(st, 4);
        db_query_view_prefs__text(st, 5, p->timeline_value_from, sizeof p->timeline_value_from);
        db_query_view_prefs__text(st, 6, p->timeline_value_to, sizeof p->timeline_value_to);
        p->timeline_interval_kind = db_query_view_prefs__byte(st, 7);
        p->timeline_open = sqlite3_column_int64(st, 8) != 0;
        p->mc_offset_x = (float)sqlite3_column_double(st, 9);
        p->mc_offset_y = (float)sqlite3_column_double(st, 10);
        n++;
    }
    // 4.
    sqlite3_reset(st);
    *out_count = n;
    return 0;
}

// INSERT OR REPLACE puts a whole new row in place of the one it conflicts with. A NULL `timeline`
// or `mc_offset_xy` therefore resets those columns rather than leaving them alone, and a caller
// changing one setting has to pass the others again.
int db_map_view_prefs_upsert(Db* db, const char* map_id, uint8_t decoupled, const MapTimelinePrefs* timeline,
                             const float* mc_offset_xy)
{
    CHECK(db, "db_map_view_prefs_upsert: db is NULL");
    CHECK(map_id, "db_map_view_prefs_upsert: map_id is NULL");
    // 1.
    if (timeline)
        CHECK(timeline->column_type == 0 || timeline->column_type == 2,
              "db_map_view_prefs_upsert: timeline column_type out of range");
    // SQLite stores a NaN as NULL, which would load as 0, so a NaN is stopped here.
    if (mc_offset_xy) {
        CHECK(!isnan(mc_offset_xy[0]), "db_map_view_prefs_upsert: mc offset_x is NaN");
        CHECK(!isnan(mc_offset_xy[1]), "db_map_view_prefs_upsert: mc offset_y is NaN");
    }
    // 2.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT OR REPLACE INTO map_view_prefs (    map_id, decoupled,    timeline_asset_id, timeline_column, "
                "timeline_column_type,    timeline_value_from, timeline_value_to,    timeline_interval_kind, "
                "timeline_open,    mc_offset_x, mc_offset_y) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);") != 0)
        return -1;
    // Stands in for a missing timeline with NULL texts and zeros. It lives until the function
    // returns, as the binds below read through `t`.
    MapTimelinePrefs none = {};
    const MapTimelinePrefs* t = timeline ? timeline : &none;
    auto txt = [](const char* s) { return s ? s : ""; };
    // SQLITE_STATIC makes SQLite use the caller's strings without copying them, so they must stay
    // unchanged until the step below is done.
    bool ok = sqlite3_bind_text(st, 1, map_id, -1, SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, 2, decoupled ? 1 : 0) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 3, txt(t->asset_id), -1, SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 4, txt(t->column), -1, SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, 5, t->column_type) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 6, txt(t->value_from), -1, SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 7, txt(t->value_to), -1, SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, 8, t->interval_kind) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, 9, t->open) == SQLITE_OK;
    // Widening a float to a double is exact, so the loader's cast gives the same float back.
    ok = ok && sqlite3_bind_double(st, 10, mc_offset_xy ? (double)mc_offset_xy[0] : 0.0) == SQLITE_OK;
    ok = ok && sqlite3_bind_double(st, 11, mc_offset_xy ? (double)mc_offset_xy[1] : 0.0) == SQLITE_OK;
    if (!ok) return -1;
    // 3.
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_map_view_prefs_upsert: step failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}
