// [SECTION] Shared helpers
// [SECTION] Map rows
// [SECTION] Orphan sweeps
// [SECTION] Save
// [SECTION] Load
#include "queries/db_query_maps.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "storage/db_overlay.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <math.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Stores and reads maps in SQLite: a `maps` row with its scalar columns, and child tables that
// hold the lists of the in-memory record. A save runs inside a transaction, rewrites the row,
// empties the child tables and inserts the lists again, except that free positions may be applied
// as a diff. A load goes the other way, reading columns in the same order as the save binds them,
// and repairs or drops stored values that a later save would refuse. The row functions check
// workspace ownership before they touch a map, and the sweeps remove references whose target has
// gone. Statements live in static thread-local slots handed to `db_stmt`, and results are reported
// as 0 or a negative code.
OS_FATAL_MODULE(db_query_maps, "app/src/queries/db_query_maps.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_maps_fatal, cond, msg)

// ============================================================================================
// [SECTION] Shared helpers
// ============================================================================================

static void db_query_maps__id_text(Arena* arena, const uint8_t id[16], char out[UUID_TEXT_SIZE])
{
    // Copies the fixed-size text, its NUL included, out of the arena string into the caller's
    // buffer. The temporary string stays in the arena until the arena itself is released or reset.
    memcpy(out, db_uuid_to_str(arena, id), UUID_TEXT_SIZE);
}

// Turns a caller's user id into canonical text in `out`, so that the later comparison with
// `owner_user_id` works on one spelling. A text that is not an id gives -2 before the database is
// asked; a NULL pointer is a programming error and fatal.
int db_user_id_text(Arena* arena, const char* user_id, char out[UUID_TEXT_SIZE])
{
    CHECK(arena, "db_user_id_text: arena is NULL");
    CHECK(user_id, "db_user_id_text: user_id is NULL");
    return uuid_canonical_from_text(out, user_id) ? 0 : -2;
}

// Runs one DELETE with one or two id parameters through a cached slot. `b` may be NULL, and then
// `sql` must have a single parameter. Both ids are bound with a fixed length of 36 bytes, so they
// must be full canonical id texts. Deleting no rows still ends in SQLITE_DONE and counts as
// success; `fn` and `what` serve the error line alone.
int db_delete_by_ids(Db* db, sqlite3_stmt** slot, const char* sql, const char* a, const char* b, const char* fn,
                     const char* what)
{
    CHECK(db && slot && sql && a && fn && what, "db_delete_by_ids: argument is NULL");
    if (db_stmt(db, slot, sql) != 0) return -1;
    if (sqlite3_bind_text(*slot, 1, a, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    if (b && sqlite3_bind_text(*slot, 2, b, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    if (sqlite3_step(*slot) != SQLITE_DONE) {
        fprintf(stderr, "%s: %s failed: %s\n", fn, what, db_errmsg(db));
        return -1;
    }
    return 0;
}

// Keeps the id the caller asked for, or makes a random one when all 16 bytes are zero. This lets a
// caller choose the id beforehand, and it means that an all-zero id can't be requested as such.
void db_choose_id(const uint8_t requested[16], uint8_t out[16])
{
    bool any = false;
    for (int i = 0; i < 16; i++) any = any || requested[i] != 0;
    if (any) {
        // `memmove` allows `requested` and `out` to be the same buffer or to overlap.
        memmove(out, requested, 16);
        return;
    }
    sqlite3_randomness(16, out);
    // Sets the version and variant bits of a random (version 4) UUID and leaves the other 122 bits
    // random. For example, byte 6 of 0xA7 becomes 0x47, and byte 8 of 0xFF becomes 0xBF.
    out[6] = (uint8_t)((out[6] & 0x0F) | 0x40);
    out[8] = (uint8_t)((out[8] & 0x3F) | 0x80);
}

// Ends the transaction level that the caller opened with `db_tx_begin`: commit when `rc` is 0,
// otherwise roll back. `depth_before` must be `db->tx_depth` as read before that begin. Any
// non-zero `rc` comes back as -1, so a caller that needs a finer code must return it before
// opening the transaction.
int db_tx_finish(Db* db, int rc, int32_t depth_before)
{
    CHECK(db, "db_tx_finish: db is NULL");
    // A failed writer has left part of its work in the open level, so it is undone here and the
    // commit is not tried.
    if (rc != 0) {
        db_tx_rollback(db);
        return -1;
    }
    if (db_tx_commit(db) != 0) {
        // A COMMIT that failed leaves this level open; a commit that only reported an inner
        // rollback has already ended it.
        if (db->tx_depth > depth_before) db_tx_rollback(db);
        // With `depth_before` 0 and a level still open at depth 1 after the failed commit, 1 > 0
        // holds and the rollback runs. Had the commit already brought the depth back to 0, a
        // second rollback would have hit a level that isn't ours.
        return -1;
    }
    return 0;
}

// Step once; true when the statement completed.
static bool db_query_maps__done(sqlite3_stmt* st) { return sqlite3_step(st) == SQLITE_DONE; }

// ============================================================================================
// [SECTION] Map rows
// ============================================================================================

int verify_workspace_owner(Db* db, Arena* arena, const char* user_id, const uint8_t workspace_id[16])
{
    CHECK(db, "verify_workspace_owner: db is NULL");
    CHECK(arena, "verify_workspace_owner: arena is NULL");
    CHECK(user_id, "verify_workspace_owner: user_id is NULL");
    CHECK(workspace_id, "verify_workspace_owner: workspace_id is NULL");
    // The user id is compared as given, up to its NUL, so callers pass the text made by
    // `db_user_id_text`.
    char ws[UUID_TEXT_SIZE];
    db_query_maps__id_text(arena, workspace_id, ws);
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT 1 FROM workspaces WHERE id = ? AND owner_user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, ws, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, user_id, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    int rc = sqlite3_step(st);
    // The statement may be standing on a row; resetting it at once ends the read, which would
    // otherwise stay open as long as the cached statement does. The step result was saved in `rc`
    // first, as the tests below need it.
    sqlite3_reset(st);
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) return -3;
    fprintf(stderr, "verify_workspace_owner: step failed: %s\n", db_errmsg(db));
    return -1;
}

// Adds a row with just an id and a workspace; the other columns keep their table defaults until
// the first save fills them. The workspace check comes before the insert, so its codes (-3 not
// owned or missing, -1 database) pass straight through.
int db_add_map(Db* db, Arena* arena, const DbAddMapReq* req, uint8_t out_id[16])
{
    CHECK(db, "db_add_map: db is NULL");
    CHECK(arena, "db_add_map: arena is NULL");
    CHECK(req, "db_add_map: req is NULL");
    CHECK(out_id, "db_add_map: out_id is NULL");
    // 1.
    CHECK(req->user_id, "db_add_map: user_id is NULL");
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    int rc = verify_workspace_owner(db, arena, user, req->workspace_id);
    if (rc != 0) return rc;
    // 3.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "INSERT INTO maps (id, workspace_id) VALUES (?, ?);") != 0) return -1;
    // 4.
    db_choose_id(req->id, out_id);
    // The id was written to `out_id` just above, before the insert runs, and the texts are built
    // from that final value. A caller must therefore use `out_id` only when the function returns
    // 0.
    char id[UUID_TEXT_SIZE], ws[UUID_TEXT_SIZE];
    db_query_maps__id_text(arena, out_id, id);
    db_query_maps__id_text(arena, req->workspace_id, ws);
    // 5.
    if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, ws, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    if (!db_query_maps__done(st)) {
        fprintf(stderr, "db_add_map: insert failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}

// Deletes a map together with its notes and the connections that point at it. It first checks the
// user against the workspace, then the map against the workspace, and only then opens the
// transaction for the three deletes. `*out_flag` becomes 1 after a successful commit and stays 0
// on the error returns.
int db_delete_map(Db* db, Arena* arena, const DbDeleteMapReq* req, uint8_t* out_flag)
{
    CHECK(db, "db_delete_map: db is NULL");
    CHECK(arena, "db_delete_map: arena is NULL");
    CHECK(req, "db_delete_map: req is NULL");
    CHECK(out_flag, "db_delete_map: out_flag is NULL");
    // 1.
    CHECK(req->user_id, "db_delete_map: user_id is NULL");
    *out_flag = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    int rc = verify_workspace_owner(db, arena, user, req->workspace_id);
    if (rc != 0) return rc;
    char map[UUID_TEXT_SIZE], ws[UUID_TEXT_SIZE];
    db_query_maps__id_text(arena, req->map_id, map);
    db_query_maps__id_text(arena, req->workspace_id, ws);
    // The connections and notes are keyed by the map id alone: touch them only for a map of
    // the named (owned) workspace, or a wrong pair would strip another user's map.
    static thread_local sqlite3_stmt* in_ws_st;
    if (db_stmt(db, &in_ws_st, "SELECT 1 FROM maps WHERE id = ? AND workspace_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(in_ws_st, 1, map, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(in_ws_st, 2, ws, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    rc = sqlite3_step(in_ws_st);
    sqlite3_reset(in_ws_st);
    // A map that is missing or sits in another workspace ends here with -3, before anything is
    // changed. The lookup uses the same pair of ids as the final DELETE, so the row to be removed
    // was there when checked.
    if (rc == SQLITE_DONE) return -3;
    if (rc != SQLITE_ROW) {
        fprintf(stderr, "db_delete_map: lookup failed: %s\n", db_errmsg(db));
        return -1;
    }
    // 3.-5. in one transaction.
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    // Three statements need three slots, since a slot stands for one SQL text.
    static thread_local sqlite3_stmt* conn_st;
    static thread_local sqlite3_stmt* notes_st;
    static thread_local sqlite3_stmt* row_st;
    // Removes the connections that lead to this map from other maps, which is why it matches on
    // `target_map_id` and not on `map_id`. The steps that follow run only while `rc` is still 0,
    // so the first failure decides the outcome.
    rc = db_delete_by_ids(db, &conn_st, "DELETE FROM map_connections WHERE target_map_id = ?;", map, nullptr,
                          "db_delete_map", "prune connections");
    if (rc == 0)
        rc = db_delete_by_ids(db, &notes_st,
                                   "DELETE FROM notes WHERE (surface_kind = 0 OR surface_kind = 2) AND surface_id = ?;",
                                   map, nullptr, "db_delete_map", "prune notes");
    // The map row goes last, and its DELETE repeats the workspace condition.
    if (rc == 0)
        rc = db_delete_by_ids(db, &row_st, "DELETE FROM maps WHERE id = ? AND workspace_id = ?;", map, ws,
                                   "db_delete_map", "delete");
    // A failure in one of the deletes or in the commit undoes them together, so the map can't lose
    // its notes and yet remain.
    if (db_tx_finish(db, rc, depth) != 0) return -1;
    // 6.
    *out_flag = 1;
    return 0;
}

// Lists the ids of a workspace's maps, newest first, in an array taken from the arena. It counts
// the rows first to size the array and then reads them. Codes: -1 database, -2 bad user id, -3
// workspace missing or not the user's, -6 a stored id that can't be parsed.
int db_get_all_maps(Db* db, Arena* arena, const DbIdReq* req, DbIdList* out)
{
    CHECK(db, "db_get_all_maps: db is NULL");
    CHECK(arena, "db_get_all_maps: arena is NULL");
    CHECK(req, "db_get_all_maps: req is NULL");
    CHECK(out, "db_get_all_maps: out is NULL");
    // 1.
    CHECK(req->user_id, "db_get_all_maps: user_id is NULL");
    // The result is emptied before the first check that can fail, and filled in at the very end. A
    // failing call therefore leaves an empty list and not a half-read one.
    out->ids = nullptr;
    out->count = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    int rc = verify_workspace_owner(db, arena, user, req->id);
    if (rc != 0) return rc;
    char ws[UUID_TEXT_SIZE];
    db_query_maps__id_text(arena, req->id, ws);
    // 3.
    static thread_local sqlite3_stmt* count_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM maps WHERE workspace_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(count_st, 1, ws, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    if (sqlite3_step(count_st) != SQLITE_ROW) return -1;
    int64_t count = sqlite3_column_int64(count_st, 0);
    sqlite3_reset(count_st);
    // An empty workspace is a success with a NULL array and count 0, and needs no arena memory.
    if (count <= 0) return 0;
    // 4.
    uint8_t(*ids)[16] = (uint8_t(*)[16])arena_alloc(arena, 16 * (size_t)count);
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT id FROM maps WHERE workspace_id = ? ORDER BY created_at DESC;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, ws, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    // `n` counts the ids written so far, and `rc` starts as SQLITE_DONE so that it is defined
    // however the loop ends. The array has room for `count` ids, which is why the loop condition
    // tests `n < count` before it steps again.
    int64_t n = 0;
    rc = SQLITE_DONE;
    while (n < count && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(st, 0);
        if (!id || db_uuid_from_str(id, ids[n]) != 0) {
            // One bad id fails the whole call instead of being skipped, so a caller can't take a
            // shortened list for the full one.
            sqlite3_reset(st);
            return -6;
        }
        n++;
    }
    // 5.
    if (rc == SQLITE_ROW) rc = sqlite3_step(st);
    // When the loop stopped because the array was full, the extra step above should find the end.
    // With a count of 3, three steps give rows and the fourth gives SQLITE_DONE. A fourth row
    // would mean the table no longer matches the count, and the call fails with -1; fewer rows
    // than counted are accepted and `n` is returned.
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_get_all_maps: step failed: %s\n", db_errmsg(db));
        sqlite3_reset(st);
        return -1;
    }
    out->ids = ids;
    out->count = (uint64_t)n;
    return 0;
}

// ============================================================================================
// [SECTION] Orphan sweeps
// ============================================================================================

// Runs one sweep statement with the user id bound to `binds` parameters; adds the rows it
// changed to *count. 0 or -1 (silent).
static int db_query_maps__sweep(Db* db, sqlite3_stmt** slot, const char* sql, const char* user, int binds,
                                uint64_t* count)
{
    // No transaction is opened here: unless the caller holds one, SQLite commits the sweep
    // statement on its own.
    if (db_stmt(db, slot, sql) != 0) return -1;
    // The same user id goes into parameters 1 to `binds`, so `binds` must equal the number of
    // question marks in `sql`. SQLite treats an unbound parameter as NULL, and a comparison with
    // NULL matches no row.
    for (int i = 1; i <= binds; i++)
        if (sqlite3_bind_text(*slot, i, user, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
            sqlite3_reset(*slot);
            return -1;
        }
    bool ok = db_query_maps__done(*slot);
    // The changed-row count belongs to the latest statement, so it is read right after the step
    // and before another statement can replace it.
    if (ok) *count += (uint64_t)db_changes(db);
    sqlite3_reset(*slot);
    return ok ? 0 : -1;
}

// Clears sort references to headings that no longer exist, for the maps in the user's workspaces.
// A dangling heading id in a `maps` row is set to the empty text, while a dangling heading sort is
// deleted as a row. Each check looks for the heading within the same map. `*out_count` adds up the
// changes, so one map with both a row and a column reference cleared counts as 2.
int db_purge_orphan_heading_refs(Db* db, Arena* arena, const char* user_id, uint64_t* out_count)
{
    CHECK(db, "db_purge_orphan_heading_refs: db is NULL");
    CHECK(arena, "db_purge_orphan_heading_refs: arena is NULL");
    CHECK(user_id, "db_purge_orphan_heading_refs: user_id is NULL");
    if (out_count) *out_count = 0;
    // An empty user id is refused with -2 and the count stays 0. A non-empty id is bound as it
    // stands, so it must be spelled as in `owner_user_id`.
    if (user_id[0] == 0) return -2;
    uint64_t count = 0;
    static thread_local sqlite3_stmt* row_st;
    static thread_local sqlite3_stmt* col_st;
    static thread_local sqlite3_stmt* hs_st;
    // 1.
    int rc = db_query_maps__sweep(
        db, &row_st,
        "UPDATE maps SET row_sort_heading_id = '' WHERE workspace_id IN (      SELECT id FROM workspaces WHERE "
        "owner_user_id = ?  )   AND row_sort_heading_id <> ''   AND row_sort_heading_id NOT IN (      SELECT "
        "heading_id FROM map_headings WHERE map_id = maps.id  );",
        user_id, 1, &count);
    // 2.
    if (rc == 0)
        rc = db_query_maps__sweep(
            db, &col_st,
            "UPDATE maps SET col_sort_heading_id = '' WHERE workspace_id IN (      SELECT id FROM workspaces WHERE "
            "owner_user_id = ?  )   AND col_sort_heading_id <> ''   AND col_sort_heading_id NOT IN (      SELECT "
            "heading_id FROM map_headings WHERE map_id = maps.id  );",
            user_id, 1, &count);
    // 3.
    if (rc == 0)
        rc = db_query_maps__sweep(
            db, &hs_st,
            "DELETE FROM map_heading_sorts WHERE map_id IN (      SELECT id FROM maps WHERE workspace_id IN (          "
            "SELECT id FROM workspaces WHERE owner_user_id = ?      )  )   AND heading_id <> ''   AND heading_id NOT "
            "IN (      SELECT heading_id FROM map_headings       WHERE map_id = map_heading_sorts.map_id  );",
            user_id, 1, &count);
    // 4.
    if (out_count) *out_count = count;
    // The three sweeps are not tied together. If the second fails, the first has already run, the
    // third is skipped, and the count set above still tells how many rows the completed ones
    // changed.
    return rc;
}

// Deletes connections whose target is not among the maps of the same user's workspaces. A target
// that exists but lies in another user's workspace therefore counts as an orphan too. Connections
// with an empty target are left alone.
int db_purge_orphan_map_connections(Db* db, Arena* arena, const char* user_id, uint64_t* out_count)
{
    CHECK(db, "db_purge_orphan_map_connections: db is NULL");
    CHECK(arena, "db_purge_orphan_map_connections: arena is NULL");
    CHECK(user_id, "db_purge_orphan_map_connections: user_id is NULL");
    if (out_count) *out_count = 0;
    if (user_id[0] == 0) return -2;
    uint64_t count = 0;
    static thread_local sqlite3_stmt* st;
    // The user id is bound twice: once to choose the source maps and once to list the permitted
    // targets. If the second parameter were left unbound, that list would be empty, `NOT IN` would
    // hold for each target, and the user's connections with a target would be deleted.
    int rc = db_query_maps__sweep(
        db, &st,
        "DELETE FROM map_connections WHERE map_id IN (      SELECT id FROM maps WHERE workspace_id IN (          "
        "SELECT id FROM workspaces WHERE owner_user_id = ?      )  )   AND target_map_id <> ''   AND target_map_id "
        "NOT IN (      SELECT id FROM maps WHERE workspace_id IN (          SELECT id FROM workspaces WHERE "
        "owner_user_id = ?      )  );",
        user_id, 2, &count);
    if (out_count) *out_count = count;
    return rc;
}

// Empties one child table for one map. A table name can't be a SQLite parameter, so it is written
// into the text; pass fixed names from the code, as the save does. The statement is prepared and
// finalized on each call, because the text changes with the table.
int exec_with_map_id(Db* db, const char* table, const char* map_id)
{
    CHECK(db, "exec_with_map_id: db is NULL");
    CHECK(table, "exec_with_map_id: table is NULL");
    CHECK(map_id, "exec_with_map_id: map_id is NULL");
    // 1.
    char sql[128];
    int n = snprintf(sql, sizeof sql, "DELETE FROM %s WHERE map_id = ?;", table);
    // `snprintf` returns the length it wanted to write, so a result of 128 or more means the text
    // was cut. The fixed part takes 30 characters, which leaves room for a table name of up to 97
    // beside the NUL.
    CHECK(n > 0 && n < (int)sizeof sql, "exec_with_map_id: table name too long");
    // 2.
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "exec_with_map_id: prepare failed: %s\nSQL: %s\n", sqlite3_errmsg(conn), sql);
        // Finalizing a NULL statement is a no-op in SQLite, so this holds whatever the failed
        // prepare left in `st`.
        sqlite3_finalize(st);
        return -1;
    }
    // 3.
    int rc = 0;
    // SQLITE_STATIC spares a copy of the id: the statement is finalized before this function
    // returns, so it can't outlive the caller's text.
    if (sqlite3_bind_text(st, 1, map_id, -1, SQLITE_STATIC) != SQLITE_OK || !db_query_maps__done(st)) {
        fprintf(stderr, "exec_with_map_id: failed: %s\n", sqlite3_errmsg(conn));
        rc = -1;
    }
    // Runs on the failure path as well, which is why a failure sets `rc` above instead of
    // returning.
    sqlite3_finalize(st);
    return rc;
}

// ============================================================================================
// [SECTION] Save
// ============================================================================================

// The 63 content columns of a `maps` row, in parameter and result-column order.
static const char* const MAP_COLUMNS[MAP_SCALAR_COLUMNS] = {
    "name", "node_pos_x", "node_pos_y", "node_hold_state", "row_name", "row_asset_id", "col_name",
    "col_asset_id", "row_common_key", "col_common_key", "cell_asset_id", "cell_name", "cell_common_key",
    "value_asset_id", "is_row_empty", "is_col_empty", "is_empty_authored", "authored_axis", "cell_width",
    "cell_height", "horizontal_padding", "vertical_padding", "text_size", "text_color", "display_text_size",
    "display_text_color", "hide_cells", "hide_display_values", "show_cell_values", "row_sort_type",
    "row_sort_label_type", "row_sort_heading_id", "row_sort_attribute", "row_sort_pareto1_label",
    "row_sort_pareto1_value", "row_sort_pareto2_label", "row_sort_pareto2_value", "row_sort_pareto3_label",
    "row_sort_pareto3_value", "col_sort_type", "col_sort_label_type", "col_sort_heading_id", "col_sort_attribute",
    "col_sort_pareto1_label", "col_sort_pareto1_value", "col_sort_pareto2_label", "col_sort_pareto2_value",
    "col_sort_pareto3_label", "col_sort_pareto3_value", "show_non_matching_rows", "show_non_matching_cols",
    "snap_to_grid", "legend_paint_coupled", "legend_paint_decoupled", "comp_legend_paint_coupled",
    "comp_legend_paint_decoupled", "legend_count_mode_coupled", "legend_count_mode_decoupled",
    "comp_legend_count_mode_coupled", "comp_legend_count_mode_decoupled", "decoupled_origin_x",
    "decoupled_origin_y", "show_reset_area",
};

// Child tables emptied by every save, in order; the free positions only without a diff.
static const char* const MAP_CHILD_TABLES_BEFORE_FP[] = {
    "map_headings", "map_label_shifts", "map_legend_entries", "map_filters", "map_range_filters",
    "map_heading_sorts", "map_connections", "map_display_columns", "map_label_ownership", "map_sort_states",
    "map_state_filter_opts", "map_state_filter_states", "map_slot_collapses", "map_slot_collapse_members",
};

// Size in bytes of each of the two buffers for text built from the column list. Longer column
// names or more columns count against it, and an overflow is fatal rather than cut short.
enum { MAP_SQL_CAP = 2048 };

// The statement texts built from MAP_COLUMNS and the 256-row insert, each built once per
// process on the UI thread and never changed afterwards.
static struct {
    // Static storage starts as zeros, so a first byte of 0 means "not built yet" for each of the
    // three buffers. The builders below rely on this and need no separate flag.
    char update_sql[MAP_SQL_CAP];
    char select_sql[MAP_SQL_CAP];
    char fp_batch_sql[FP_BATCH_SQL_CAP];
} s_db_query_maps;

// Appends `text` at `*len` and moves the length on, so building a long statement doesn't search
// for the end each time. `what` is the fatal message if the buffer is too small.
static void db_query_maps__append(char* buf, size_t cap, size_t* len, const char* text, const char* what)
{
    size_t n = strlen(text);
    // The strict comparison keeps a byte for the NUL. With a cap of 2048 and 2040 bytes used, 7
    // more characters pass (2047 < 2048) and the NUL lands in the last byte; 8 more are fatal.
    CHECK(*len + n < cap, what);
    // Copies the NUL along with the text, so the buffer is a complete C string after each append.
    memcpy(buf + *len, text, n + 1);
    *len += n;
}

// Builds "UPDATE maps SET a=?, b=?, ... WHERE id=?;" from `MAP_COLUMNS`. Column number i of the
// list (from 0) becomes parameter i + 1, and the id takes the parameter after the last column: 64
// for 63 columns. The save must bind in exactly this order.
static const char* db_query_maps__update_sql(void)
{
    char* b = s_db_query_maps.update_sql;
    if (b[0]) return b;
    size_t len = 0;
    db_query_maps__append(b, MAP_SQL_CAP, &len, "UPDATE maps SET ", "map update sql overflow");
    for (int i = 0; i < MAP_SCALAR_COLUMNS; i++) {
        if (i) db_query_maps__append(b, MAP_SQL_CAP, &len, ", ", "map update sql overflow");
        db_query_maps__append(b, MAP_SQL_CAP, &len, MAP_COLUMNS[i], "map update sql overflow");
        db_query_maps__append(b, MAP_SQL_CAP, &len, "=?", "map update sql overflow");
    }
    db_query_maps__append(b, MAP_SQL_CAP, &len, " WHERE id=?;", "map update sql overflow");
    return b;
}

// Builds the SELECT from the same list as the UPDATE, so result column i is what the save bound as
// parameter i + 1. Adding a column to `MAP_COLUMNS` changes both texts, and then both the bind
// sequence in the save and the read sequence in the load need the matching call.
static const char* db_query_maps__select_sql(void)
{
    char* b = s_db_query_maps.select_sql;
    if (b[0]) return b;
    size_t len = 0;
    db_query_maps__append(b, MAP_SQL_CAP, &len, "SELECT ", "map select sql overflow");
    for (int i = 0; i < MAP_SCALAR_COLUMNS; i++) {
        if (i) db_query_maps__append(b, MAP_SQL_CAP, &len, ", ", "map select sql overflow");
        db_query_maps__append(b, MAP_SQL_CAP, &len, MAP_COLUMNS[i], "map select sql overflow");
    }
    db_query_maps__append(b, MAP_SQL_CAP, &len, " FROM maps WHERE id = ?;", "map select sql overflow");
    return b;
}

// Builds one INSERT with `FP_BATCH_ROWS` value tuples. At 256 rows of 8 values it has 2048
// parameters, which must stay within SQLite's limit on parameters per statement if the batch size
// is raised.
static const char* db_query_maps__fp_batch_sql(void)
{
    char* b = s_db_query_maps.fp_batch_sql;
    if (b[0]) return b;
    size_t len = 0;
    db_query_maps__append(b, FP_BATCH_SQL_CAP, &len,
                          "INSERT INTO map_decoupled_positions "
                          "(map_id,row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y) VALUES ",
                          "fp_batch_sql tuple overflow");
    // The tuples are alike and told apart by position: tuple k (from 0) owns parameters 8k + 1 to
    // 8k + 8, so tuple 2 starts at parameter 17.
    for (int k = 0; k < FP_BATCH_ROWS; k++) {
        if (k) db_query_maps__append(b, FP_BATCH_SQL_CAP, &len, ",", "fp_batch_sql tuple overflow");
        db_query_maps__append(b, FP_BATCH_SQL_CAP, &len, "(?,?,?,?,?,?,?,?)", "fp_batch_sql tuple overflow");
    }
    db_query_maps__append(b, FP_BATCH_SQL_CAP, &len, ";", "fp_batch_sql semicolon overflow");
    return b;
}

// Binds values in order; the first failure sticks. Texts are bound SQLITE_STATIC: they live
// in the map record, which the caller keeps unchanged until the save returns.
struct MapBind {
    // The three fields act as a cursor. `col` is the number of values bound so far, so the next
    // parameter index is `col + 1`, and `rc` is 0 or -1.
    sqlite3_stmt* st;
    int col;
    int rc;
};

// Takes the result of a bind call that has already run with index `col + 1`. The counter moves on
// even after a failure, so the later values still go to their own parameters, and the error is
// looked at once in `db_query_maps__run`.
static void db_query_maps__b(MapBind* b, int rc)
{
    b->col++;
    if (rc != SQLITE_OK) b->rc = -1;
}
// Binds by stored length and not up to a NUL.
static void b_text(MapBind* b, const Text* t)
{
    db_query_maps__b(b, sqlite3_bind_text(b->st, b->col + 1, t->buffer, (int)t->length, SQLITE_STATIC));
}
// An id field: its text up to the NUL, at most 36 characters.
static void b_id(MapBind* b, const char* id)
{
    db_query_maps__b(b, sqlite3_bind_text(b->st, b->col + 1, id, (int)strnlen(id, 36), SQLITE_STATIC));
}
// A free position's object id: at most 47 bytes of its 48-byte field.
static void b_obj(MapBind* b, const char* obj)
{
    db_query_maps__b(b, sqlite3_bind_text(b->st, b->col + 1, obj,
                                          (int)strnlen(obj, CELL_FREE_POS_OBJECT_ID_SIZE - 1), SQLITE_STATIC));
}
// Binds up to the NUL. As with the other SQLITE_STATIC helpers, SQLite keeps the pointer itself,
// so the string must stay put until the statement has been stepped.
static void b_cstr(MapBind* b, const char* s)
{
    db_query_maps__b(b, sqlite3_bind_text(b->st, b->col + 1, s, -1, SQLITE_STATIC));
}
static void b_real(MapBind* b, float v) { db_query_maps__b(b, sqlite3_bind_double(b->st, b->col + 1, (double)v)); }
// Signed 64-bit is the one integer type SQLite stores, so the unsigned and flag helpers below go
// through this one.
static void b_i64(MapBind* b, int64_t v) { db_query_maps__b(b, sqlite3_bind_int64(b->st, b->col + 1, v)); }
static void b_u32(MapBind* b, uint32_t v) { b_i64(b, (int64_t)v); }
// A hash with its top bit set is stored as a negative number: 0xFFFFFFFFFFFFFFFF becomes -1. The
// load casts it back to the same bits. Equality in SQL still works, but comparing such values by
// size in SQL would not follow the unsigned order.
static void b_u64(MapBind* b, uint64_t v) { b_i64(b, (int64_t)v); }
// Any non-zero value is stored as 1, so the tables hold 0 or 1 for flags.
static void b_flag(MapBind* b, uint8_t v) { b_i64(b, v ? 1 : 0); }

// Binds the scalar part of a sort: four values, then a label and a value for each band. It is used
// for the row and column sorts inside the `maps` UPDATE and for rows of `map_heading_sorts`, so
// those column lists share this order, and `r_sort` reads it back. The list of states is not part
// of it; that goes to `map_sort_states`.
static void b_sort(MapBind* b, const SortSpec* s)
{
    b_i64(b, s->sort_type);
    b_i64(b, s->label_sort_type);
    b_id(b, s->heading_id);
    b_text(b, &s->attribute);
    for (int k = 0; k < MAP_SORT_BANDS; k++) {
        b_text(b, &s->bands[k].label);
        b_i64(b, s->bands[k].value);
    }
}

// Prepares (once) a fixed insert and starts its binding with the map id.
static int db_query_maps__ins(Db* db, sqlite3_stmt** slot, const char* sql, const char* map_id, MapBind* b)
{
    if (db_stmt(db, slot, sql) != 0) return -1;
    *b = {*slot, 0, 0};
    b_cstr(b, map_id);
    return 0;
}

// Steps a bound insert; -1 on a bind or step failure (the caller's transaction rolls back).
static int db_query_maps__run(const MapBind* b)
{
    // Checks the remembered bind error before stepping, so a row with a missing value is not
    // written.
    if (b->rc != 0) return -1;
    return db_query_maps__done(b->st) ? 0 : -1;
}

// Free positions: 256 per statement while at least 256 remain, then one by one.
static int db_query_maps__insert_fp(Db* db, const char* map_id, const CellFreePos* fps, int64_t count,
                                    const char* zero_msg, const char* zero_tail_msg)
{
    // `i` is shared by both loops: the batch loop stops at the first position that can't fill a
    // whole batch, and the single loop goes on from there. With 600 positions, batches start at 0
    // and 256, and the remaining 88 are inserted singly.
    int64_t i = 0;
    if (count >= FP_BATCH_ROWS) {
        static thread_local sqlite3_stmt* batch_st;
        const char* sql = db_query_maps__fp_batch_sql();
        for (; count - i >= FP_BATCH_ROWS; i += FP_BATCH_ROWS) {
            // The step in `db_query_maps__run` is not followed by a reset, so this call stays
            // inside the loop and comes before the statement is bound again.
            if (db_stmt(db, &batch_st, sql) != 0) return -1;
            MapBind b = {batch_st, 0, 0};
            for (int64_t k = i; k < i + FP_BATCH_ROWS; k++) {
                const CellFreePos* p = &fps[k];
                // A zero hash is a programming error here and stops the program. The load leaves
                // out such stored rows, so a map that was read from the database doesn't bring one
                // back to this check.
                CHECK(p->row_hash != 0 && p->col_hash != 0, zero_msg);
                // The map id is repeated in each tuple, since a multi-row INSERT has no shared
                // values. The eight calls must follow the column order of the batch text.
                b_cstr(&b, map_id);
                b_u64(&b, p->row_hash);
                b_u64(&b, p->col_hash);
                b_obj(&b, p->object_id);
                b_i64(&b, p->col_idx);
                b_i64(&b, p->row_idx);
                b_real(&b, p->frac_x);
                b_real(&b, p->frac_y);
            }
            if (db_query_maps__run(&b) != 0) return -1;
        }
    }
    static thread_local sqlite3_stmt* one_st;
    for (; i < count; i++) {
        const CellFreePos* p = &fps[i];
        CHECK(p->row_hash != 0 && p->col_hash != 0, zero_tail_msg);
        MapBind b;
        if (db_query_maps__ins(db, &one_st,
                               "INSERT INTO map_decoupled_positions "
                               "(map_id,row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y) "
                               "VALUES (?,?,?,?,?,?,?,?);",
                               map_id, &b) != 0)
            return -1;
        // The map id was bound by `db_query_maps__ins`, so the tail starts with the row hash. The
        // order of values is the same as in the batch above, and a change to one needs the same
        // change to the other.
        b_u64(&b, p->row_hash);
        b_u64(&b, p->col_hash);
        b_obj(&b, p->object_id);
        b_i64(&b, p->col_idx);
        b_i64(&b, p->row_idx);
        b_real(&b, p->frac_x);
        b_real(&b, p->frac_y);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// Binds the three key parts that together with the map id name one free position. They must stand
// side by side in the SQL: they are parameters 2 to 4 of the DELETE and 6 to 8 of the UPDATE.
static int db_query_maps__bind_fp_key(MapBind* b, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    b_u64(b, row_hash);
    b_u64(b, col_hash);
    b_obj(b, object_id);
    return b->rc;
}

// Applies a change list to the stored free positions: removals, then inserts, then updates.
// Removals come first so that a key that is removed and inserted again in the same diff ends up
// present; in the other order the DELETE would take the new row away. The caller provides the
// transaction.
static int db_query_maps__apply_fp_diff(Db* db, const char* map_id, const CellFreePosDiff* d)
{
    // A NULL list is accepted as long as its count is 0, so a diff with one kind of change needs
    // no dummy arrays.
    CHECK(d->removal_count == 0 || d->removals, "db_save_map_data: removal_count > 0 but removals NULL");
    CHECK(d->insert_count == 0 || d->inserts, "db_save_map_data: insert_count > 0 but inserts NULL");
    CHECK(d->update_count == 0 || d->updates, "db_save_map_data: update_count > 0 but updates NULL");
    static thread_local sqlite3_stmt* del_st;
    for (int64_t i = 0; i < d->removal_count; i++) {
        const CellFreePosKey* k = &d->removals[i];
        CHECK(k->row_hash != 0 && k->col_hash != 0, "db_save_map_data: free_pos removal has zero hash");
        MapBind b;
        if (db_query_maps__ins(db, &del_st,
                               "DELETE FROM map_decoupled_positions WHERE map_id=? AND row_hash=? AND col_hash=? AND "
                               "object_id=?;",
                               map_id, &b) != 0)
            return -1;
        db_query_maps__bind_fp_key(&b, k->row_hash, k->col_hash, k->object_id);
        // A key that matches no row is no error: the DELETE still completes with SQLITE_DONE. The
        // same holds for the updates below.
        if (db_query_maps__run(&b) != 0) return -1;
    }
    if (db_query_maps__insert_fp(db, map_id, d->inserts, d->insert_count,
                                 "db_save_map_data: free_pos insert has zero hash",
                                 "db_save_map_data: free_pos insert has zero hash (tail)") != 0)
        return -1;
    static thread_local sqlite3_stmt* upd_st;
    for (int64_t i = 0; i < d->update_count; i++) {
        const CellFreePos* p = &d->updates[i];
        CHECK(p->row_hash != 0 && p->col_hash != 0, "db_save_map_data: free_pos update has zero hash");
        if (db_stmt(db, &upd_st,
                    "UPDATE map_decoupled_positions SET col_idx=?, row_idx=?, frac_x=?, frac_y=? WHERE map_id=? AND "
                    "row_hash=? AND col_hash=? AND object_id=?;") != 0)
            return -1;
        // The new values come first in this statement and the key follows, so it can't use
        // `db_query_maps__ins`, which binds the map id as the first parameter. The cursor is
        // started by hand and the map id is bound as number 5.
        MapBind b = {upd_st, 0, 0};
        b_i64(&b, p->col_idx);
        b_i64(&b, p->row_idx);
        b_real(&b, p->frac_x);
        b_real(&b, p->frac_y);
        b_cstr(&b, map_id);
        db_query_maps__bind_fp_key(&b, p->row_hash, p->col_hash, p->object_id);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// Writes the headings of one axis; the save passes 1 for rows and 2 for columns, and the load
// sorts them back by that number. A NULL list has length 0 in stb_ds and writes nothing.
static int db_query_maps__insert_headings(Db* db, const char* map_id, const Heading* hs, int64_t axis)
{
    static thread_local sqlite3_stmt* st;
    for (ptrdiff_t i = 0; i < arrlen(hs); i++) {
        const Heading* h = &hs[i];
        MapBind b;
        if (db_query_maps__ins(db, &st,
                               "INSERT INTO map_headings "
                               "(map_id,axis,heading_id,label,level,idx,original_idx,color,bold,order_key) VALUES "
                               "(?,?,?,?,?,?,?,?,?,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, axis);
        b_id(&b, h->id);
        b_text(&b, &h->label);
        b_i64(&b, h->level);
        b_i64(&b, h->idx);
        b_i64(&b, h->original_idx);
        b_u32(&b, h->color);
        b_flag(&b, h->bold);
        b_i64(&b, h->order_key);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// A zero hash is skipped; of several shifts with one hash only the first is written.
static int db_query_maps__insert_shifts(Db* db, const char* map_id, const LabelShift* ls, int64_t axis)
{
    static thread_local sqlite3_stmt* st;
    // An stb_ds hash map used as a set: the key is the hash, and the value carries no meaning.
    struct Seen {
        uint64_t key;
        uint8_t value;
    };
    Seen* seen = nullptr;
    int rc = 0;
    for (ptrdiff_t i = 0; i < arrlen(ls) && rc == 0; i++) {
        const LabelShift* s = &ls[i];
        // `hmgeti` gives -1 for a key that isn't there yet. With the hashes 5, 0, 5, 7 the rows
        // for 5 and 7 are written: 0 is skipped, and the second 5 is found in the set.
        if (s->hash == 0 || hmgeti(seen, s->hash) >= 0) continue;
        hmput(seen, s->hash, 1);
        MapBind b;
        if (db_query_maps__ins(db, &st,
                               "INSERT INTO map_label_shifts (map_id,axis,hash,italic,order_key,has_order) VALUES "
                               "(?,?,?,?,?,?);",
                               map_id, &b) != 0) {
            // Errors leave the loop through `rc` instead of returning, so that the set is freed
            // below on each path.
            rc = -1;
            break;
        }
        b_i64(&b, axis);
        b_u64(&b, s->hash);
        b_flag(&b, s->italic);
        b_i64(&b, s->order_key);
        b_flag(&b, s->has_order);
        rc = db_query_maps__run(&b);
    }
    hmfree(seen);
    return rc;
}

// `type` is 0 for the main legend list and 1 for the comp list, the split the load uses to put
// rows back.
static int db_query_maps__insert_legend(Db* db, const char* map_id, const LegendEntry* es, int64_t type)
{
    static thread_local sqlite3_stmt* st;
    for (ptrdiff_t i = 0; i < arrlen(es); i++) {
        MapBind b;
        if (db_query_maps__ins(db, &st,
                               "INSERT INTO map_legend_entries (map_id,legend_type,state_id,color_hidden,count_hidden) "
                               "VALUES (?,?,?,?,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, type);
        b_id(&b, es[i].state_id);
        b_flag(&b, es[i].color_hidden);
        b_flag(&b, es[i].count_hidden);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// Stores three lists in one table, told apart by `entry_type`: 0 is a range with start and end, 1
// an index, 2 a hash. Each insert names just the columns of its kind and leaves the others to the
// table's defaults; the load reads all of them but uses those that fit the type.
static int db_query_maps__insert_ownership(Db* db, const char* map_id, const LabelOwnership* o, int64_t axis)
{
    static thread_local sqlite3_stmt* range_st;
    static thread_local sqlite3_stmt* idx_st;
    static thread_local sqlite3_stmt* hash_st;
    MapBind b;
    for (ptrdiff_t i = 0; i < arrlen(o->ranges); i++) {
        if (db_query_maps__ins(db, &range_st,
                               "INSERT INTO map_label_ownership (map_id,axis,entry_type,range_start,range_end) VALUES "
                               "(?,?,0,?,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, axis);
        b_i64(&b, o->ranges[i].range_start);
        b_i64(&b, o->ranges[i].range_end);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    for (ptrdiff_t i = 0; i < arrlen(o->idx_values); i++) {
        if (db_query_maps__ins(db, &idx_st,
                               "INSERT INTO map_label_ownership (map_id,axis,entry_type,idx_value) VALUES (?,?,1,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, axis);
        b_i64(&b, o->idx_values[i]);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    for (ptrdiff_t i = 0; i < arrlen(o->hash_values); i++) {
        if (db_query_maps__ins(db, &hash_st,
                               "INSERT INTO map_label_ownership (map_id,axis,entry_type,hash_value) VALUES (?,?,2,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, axis);
        b_u64(&b, o->hash_values[i]);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// Writes the ordered states of one axis, for a sort by state only. Other sort types store no rows
// even if their count isn't 0, so such states don't survive a save. A column-value sort that still
// carries states is treated as a programming error and is fatal.
static int db_query_maps__insert_sort_states(Db* db, const char* map_id, const SortSpec* s, int64_t axis)
{
    CHECK(!(s->sort_type == MAP_SORT_TYPE_COLUMN_VALUE && s->state_count > 0),
          "map save: ST_COLUMN_VALUE must not carry states");
    if (s->sort_type != MAP_SORT_TYPE_STATE) return 0;
    CHECK(s->state_count >= 0 && s->state_count <= MAP_SORT_STATES_MAX, "map save: sort state_count out of range");
    static thread_local sqlite3_stmt* st;
    for (int32_t i = 0; i < s->state_count; i++) {
        MapBind b;
        if (db_query_maps__ins(db, &st,
                               "INSERT INTO map_sort_states (map_id,axis,state_id,sort_order) VALUES (?,?,?,?);",
                               map_id, &b) != 0)
            return -1;
        b_i64(&b, axis);
        b_id(&b, s->state_ids[i]);
        // The position in the array is stored as `sort_order`, and the load sorts by it, so the
        // order of the states survives.
        b_i64(&b, i);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    return 0;
}

// Writes the whole record without opening a transaction. It deletes child rows before inserting
// the new ones and returns -1 at the first failure with its earlier changes in place, so the
// caller must hold a transaction and roll it back. The `maps` row must already exist, as this
// updates it and doesn't insert. With `fp_diff` NULL the free positions are rewritten from the
// record; otherwise only the diff is applied to them.
int db_save_map_data_inner(Db* db, const char* map_id_str, const Map* m, const CellFreePosDiff* fp_diff)
{
    CHECK(db, "db_save_map_data_inner: db is NULL");
    CHECK(map_id_str, "db_save_map_data_inner: map_id_str is NULL");
    CHECK(m, "db_save_map_data_inner: map is NULL");
    const char* id = map_id_str;
    // 1.
    CHECK(isfinite(m->style.decoupled_origin_x), "db_save_map_data: decoupled_origin_x not finite");
    // SQLite stores a NaN as NULL, which would read back as 0, so a broken origin is stopped
    // before it reaches the table.
    CHECK(isfinite(m->style.decoupled_origin_y), "db_save_map_data: decoupled_origin_y not finite");
    // 7. (checked first so that a programming error stops before anything is written)
    CHECK(!(m->rows_sort.sort_type == MAP_SORT_TYPE_COLUMN_VALUE && m->rows_sort.state_count > 0),
          "map save: ST_COLUMN_VALUE must not carry states");
    // `db_query_maps__insert_sort_states` tests the same thing, but by then the UPDATE and the
    // deletes have already run.
    CHECK(!(m->cols_sort.sort_type == MAP_SORT_TYPE_COLUMN_VALUE && m->cols_sort.state_count > 0),
          "map save: ST_COLUMN_VALUE must not carry states");

    // 2.
    static thread_local sqlite3_stmt* upd_st;
    if (db_stmt(db, &upd_st, db_query_maps__update_sql()) != 0) return -1;
    MapBind b = {upd_st, 0, 0};
    // The calls from here to the count check must follow `MAP_COLUMNS` one for one, even where the
    // values come by turns from the record and from its style. SQLite does not object to a value
    // of another type in a column, so two swapped calls can go through without an error.
    const MapStyle* s = &m->style;
    b_text(&b, &m->name);
    b_real(&b, m->node_pos_x);
    b_real(&b, m->node_pos_y);
    b_i64(&b, m->node_hold_state);
    b_text(&b, &m->row_name);
    b_id(&b, m->row_asset_id);
    b_text(&b, &m->col_name);
    b_id(&b, m->col_asset_id);
    b_text(&b, &m->row_common_key);
    b_text(&b, &m->col_common_key);
    b_id(&b, m->cell_asset_id);
    b_text(&b, &m->cell_name);
    b_text(&b, &m->cell_common_key);
    b_id(&b, m->value_asset_id);
    b_flag(&b, m->is_row_empty);
    b_flag(&b, m->is_col_empty);
    b_flag(&b, m->is_empty_authored);
    b_i64(&b, m->authored_axis);
    b_real(&b, s->cell_width);
    b_real(&b, s->cell_height);
    b_real(&b, s->horizontal_padding);
    b_real(&b, s->vertical_padding);
    b_real(&b, s->text_size);
    b_u32(&b, s->text_color);
    b_real(&b, s->display_text_size);
    b_u32(&b, s->display_text_color);
    b_flag(&b, s->hide_cells);
    b_flag(&b, s->hide_display_values);
    b_flag(&b, s->show_cell_values);
    // Each sort binds ten values with three bands: sort type, label type, heading id, attribute,
    // and three label and value pairs. Together with the 29 before them and the 14 after them that
    // makes the 63 columns.
    b_sort(&b, &m->rows_sort);
    b_sort(&b, &m->cols_sort);
    b_flag(&b, m->show_non_matching_rows);
    b_flag(&b, m->show_non_matching_cols);
    b_flag(&b, s->snap_to_grid);
    b_flag(&b, m->legend_paint_coupled);
    b_flag(&b, m->legend_paint_decoupled);
    b_flag(&b, m->comp_legend_paint_coupled);
    b_flag(&b, m->comp_legend_paint_decoupled);
    b_i64(&b, m->legend_count_mode_coupled);
    b_i64(&b, m->legend_count_mode_decoupled);
    b_i64(&b, m->comp_legend_count_mode_coupled);
    b_i64(&b, m->comp_legend_count_mode_decoupled);
    b_real(&b, s->decoupled_origin_x);
    b_real(&b, s->decoupled_origin_y);
    b_flag(&b, s->show_reset_area);
    // Catches a column added to the list without a bind call, or the reverse. It compares the
    // number alone and can't notice a wrong order. It must come before the id is bound, because
    // the id is parameter 64 and not one of the content columns.
    CHECK(b.col == MAP_SCALAR_COLUMNS, "db_save_map_data: bound column count differs from the column list");
    b_cstr(&b, id);
    if (b.rc != 0) return -1;
    if (!db_query_maps__done(upd_st)) {
        fprintf(stderr, "db_save_map_data: update failed: %s\n", db_errmsg(db));
        return -1;
    }

    // 3. A delete that fails would leave old rows beside the new ones: it fails the save.
    for (const char* table : MAP_CHILD_TABLES_BEFORE_FP)
        if (exec_with_map_id(db, table, id) != 0) return -1;
    // With a diff the stored free positions are the base it applies to, so clearing the table here
    // would lose each position the diff doesn't mention.
    if (!fp_diff && exec_with_map_id(db, "map_decoupled_positions", id) != 0) return -1;
    if (exec_with_map_id(db, "map_cellframes", id) != 0) return -1;

    // 4. headings; label shifts.
    if (db_query_maps__insert_headings(db, id, m->row_headings, 1) != 0) return -1;
    if (db_query_maps__insert_headings(db, id, m->col_headings, 2) != 0) return -1;
    if (db_query_maps__insert_shifts(db, id, m->row_label_shifts, 1) != 0) return -1;
    if (db_query_maps__insert_shifts(db, id, m->col_label_shifts, 2) != 0) return -1;
    // 5./6. free positions.
    if (fp_diff) {
        // The record's own `cell_free_positions` are not read on this path; the diff must describe
        // the change from what is stored now.
        if (db_query_maps__apply_fp_diff(db, id, fp_diff) != 0) return -1;
    } else if (db_query_maps__insert_fp(db, id, m->cell_free_positions, arrlen(m->cell_free_positions),
                                        "db_save_map_data: cell_free_positions has zero-hash entry",
                                        "db_save_map_data: cell_free_positions has zero-hash entry (tail)") != 0) {
        return -1;
    }
    // cell frames.
    static thread_local sqlite3_stmt* cf_st;
    for (ptrdiff_t i = 0; i < arrlen(m->cellframes); i++) {
        const Cellframe* f = &m->cellframes[i];
        if (db_query_maps__ins(db, &cf_st,
                               "INSERT INTO map_cellframes (map_id,cellframe_id,name,  "
                               "tl_col_idx,tl_row_idx,br_col_idx,br_row_idx,  tl_frac_x,tl_frac_y,br_frac_x,br_frac_y,  "
                               "border_color,bg_color,text_color,bold,text_size,z_rank) VALUES (?,?,?, ?,?,?,?, "
                               "?,?,?,?, ?,?,?,?,?,?);",
                               id, &b) != 0)
            return -1;
        // The same cursor `b` is used for the tables that follow; `db_query_maps__ins` starts it
        // afresh for each row.
        b_id(&b, f->cellframe_id);
        b_text(&b, &f->name);
        b_i64(&b, f->tl_col_idx);
        b_i64(&b, f->tl_row_idx);
        b_i64(&b, f->br_col_idx);
        b_i64(&b, f->br_row_idx);
        b_real(&b, f->tl_frac_x);
        b_real(&b, f->tl_frac_y);
        b_real(&b, f->br_frac_x);
        b_real(&b, f->br_frac_y);
        b_u32(&b, f->border_color);
        b_u32(&b, f->bg_color);
        b_u32(&b, f->text_color);
        b_flag(&b, f->bold);
        b_real(&b, f->text_size);
        // The rank goes through unsigned 32 bits: -1 is stored as 4294967295, and the load casts
        // it back to -1.
        b_u32(&b, (uint32_t)f->z_rank);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // legend entries.
    if (db_query_maps__insert_legend(db, id, m->legend_entries, 0) != 0) return -1;
    if (db_query_maps__insert_legend(db, id, m->comp_legend_entries, 1) != 0) return -1;
    // filters.
    static thread_local sqlite3_stmt* f_st;
    for (ptrdiff_t i = 0; i < arrlen(m->filters); i++) {
        if (db_query_maps__ins(db, &f_st, "INSERT INTO map_filters (map_id,asset_id,name,value) VALUES (?,?,?,?);", id,
                               &b) != 0)
            return -1;
        b_id(&b, m->filters[i].asset_id);
        b_text(&b, &m->filters[i].name);
        b_text(&b, &m->filters[i].value);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // range filters.
    static thread_local sqlite3_stmt* rf_st;
    for (ptrdiff_t i = 0; i < arrlen(m->range_filters); i++) {
        const MapRangeFilter* r = &m->range_filters[i];
        if (db_query_maps__ins(db, &rf_st,
                               "INSERT INTO map_range_filters (map_id,asset_id,name,min_value,max_value,column_type) "
                               "VALUES (?,?,?,?,?,?);",
                               id, &b) != 0)
            return -1;
        b_id(&b, r->asset_id);
        b_text(&b, &r->name);
        b_text(&b, &r->min_value);
        b_text(&b, &r->max_value);
        b_i64(&b, r->column_type);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // heading sorts.
    static thread_local sqlite3_stmt* hs_st;
    for (ptrdiff_t i = 0; i < arrlen(m->heading_sorts); i++) {
        if (db_query_maps__ins(db, &hs_st,
                               "INSERT INTO map_heading_sorts "
                               "(map_id,sort_type,label_sort_type,heading_id,attribute,pareto1_label,pareto1_value,"
                               "pareto2_label,pareto2_value,pareto3_label,pareto3_value) VALUES "
                               "(?,?,?,?,?,?,?,?,?,?,?);",
                               id, &b) != 0)
            return -1;
        // Ten values after the map id fill the eleven parameters. The record's state list is not
        // written for these sorts.
        b_sort(&b, &m->heading_sorts[i]);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // connections.
    static thread_local sqlite3_stmt* c_st;
    for (ptrdiff_t i = 0; i < arrlen(m->connections); i++) {
        if (db_query_maps__ins(db, &c_st,
                               "INSERT INTO map_connections (map_id,target_map_id,from_slot,to_slot) VALUES (?,?,?,?);",
                               id, &b) != 0)
            return -1;
        b_id(&b, m->connections[i].target_map_id);
        b_i64(&b, m->connections[i].from_slot);
        b_i64(&b, m->connections[i].to_slot);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // display columns.
    static thread_local sqlite3_stmt* dc_st;
    for (ptrdiff_t i = 0; i < arrlen(m->display_columns); i++) {
        if (db_query_maps__ins(db, &dc_st,
                               "INSERT INTO map_display_columns (map_id,column_name,column_type,axis,sort_order) VALUES "
                               "(?,?,?,?,?);",
                               id, &b) != 0)
            return -1;
        b_text(&b, &m->display_columns[i].column_name);
        b_i64(&b, m->display_columns[i].column_type);
        b_i64(&b, m->display_columns[i].axis);
        // The array index becomes `sort_order`; the load orders by it, so the columns keep their
        // sequence.
        b_i64(&b, (int64_t)i);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // label ownership.
    if (db_query_maps__insert_ownership(db, id, &m->row_ownership, 1) != 0) return -1;
    if (db_query_maps__insert_ownership(db, id, &m->col_ownership, 2) != 0) return -1;
    // sort states.
    if (db_query_maps__insert_sort_states(db, id, &m->rows_sort, 1) != 0) return -1;
    if (db_query_maps__insert_sort_states(db, id, &m->cols_sort, 2) != 0) return -1;
    // the state-filter options row.
    static thread_local sqlite3_stmt* sfo_st;
    // This row is written even when the options are all 0. The old one was deleted above, so one
    // save leaves one row for the map.
    if (db_query_maps__ins(db, &sfo_st,
                           "INSERT INTO map_state_filter_opts (map_id,include_other,apply_rows,apply_cols) VALUES "
                           "(?,?,?,?);",
                           id, &b) != 0)
        return -1;
    b_flag(&b, m->state_filter.include_other);
    b_flag(&b, m->state_filter.apply_rows);
    b_flag(&b, m->state_filter.apply_cols);
    if (db_query_maps__run(&b) != 0) return -1;
    // state-filter states.
    static thread_local sqlite3_stmt* sfs_st;
    for (ptrdiff_t i = 0; i < arrlen(m->state_filter.state_ids); i++) {
        if (db_query_maps__ins(db, &sfs_st, "INSERT INTO map_state_filter_states (map_id,state_id) VALUES (?,?);", id,
                               &b) != 0)
            return -1;
        b_id(&b, m->state_filter.state_ids[i]);
        if (db_query_maps__run(&b) != 0) return -1;
    }
    // slot collapses, each followed by its members.
    static thread_local sqlite3_stmt* sc_st;
    static thread_local sqlite3_stmt* scm_st;
    for (int slot = 0; slot < MAP_NODE_SLOTS; slot++) {
        // `collapsed_slots` holds one bit per slot. A value of 5 (binary 101) writes slots 0 and
        // 2. Anchors and members of a slot whose bit is clear are not stored, even if the record
        // still holds some.
        if (!(m->collapsed_slots & (1u << slot))) continue;
        if (db_query_maps__ins(db, &sc_st,
                               "INSERT INTO map_slot_collapses (map_id,slot,anchor_x,anchor_y) VALUES (?,?,?,?);", id,
                               &b) != 0)
            return -1;
        b_i64(&b, slot);
        b_real(&b, m->anchor_x[slot]);
        b_real(&b, m->anchor_y[slot]);
        if (db_query_maps__run(&b) != 0) return -1;
        for (ptrdiff_t i = 0; i < arrlen(m->slot_members[slot]); i++) {
            if (db_query_maps__ins(db, &scm_st,
                                   "INSERT INTO map_slot_collapse_members (map_id,slot,member_map_id,sort_order) "
                                   "VALUES (?,?,?,?);",
                                   id, &b) != 0)
                return -1;
            b_i64(&b, slot);
            b_id(&b, m->slot_members[slot][i]);
            // Members are numbered from 0 within their slot, and the load orders by slot and then
            // by this number.
            b_i64(&b, (int64_t)i);
            if (db_query_maps__run(&b) != 0) return -1;
        }
    }
    // 8.
    return 0;
}

// Wraps the full save in a transaction, shared by the two public save functions. `fp_diff` is
// passed on as it is, and NULL selects the rewrite of the free positions.
static int db_query_maps__save(Db* db, const char* map_id_str, const Map* map, const CellFreePosDiff* fp_diff)
{
    // 2.
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    // 3. A failed writer rolls back (inside an outer transaction that dooms it: the outer
    // commit then reports -1); a failed COMMIT ends the level it left open.
    int rc = db_save_map_data_inner(db, map_id_str, map, fp_diff);
    return db_tx_finish(db, rc, depth);
}

// Saves free-position changes alone: the `maps` row and the other child tables are not touched,
// which makes it the cheap way to store a few moved objects. It opens its own transaction, so a
// diff that fails halfway is undone.
int db_save_map_fp_diff(Db* db, const char* map_id_str, const CellFreePosDiff* fp_diff)
{
    CHECK(db, "db_save_map_fp_diff: db is NULL");
    CHECK(map_id_str, "db_save_map_fp_diff: map_id_str is NULL");
    CHECK(fp_diff, "db_save_map_fp_diff: fp_diff is NULL");
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    int rc = db_query_maps__apply_fp_diff(db, map_id_str, fp_diff);
    return db_tx_finish(db, rc, depth);
}

// Saves the record with a full rewrite of its free positions. This fits when no diff against the
// stored rows is at hand.
int db_save_map_data(Db* db, Arena* arena, const char* map_id_str, const Map* map)
{
    CHECK(db, "db_save_map_data: db is NULL");
    CHECK(arena, "db_save_map_data: arena is NULL");
    CHECK(map_id_str, "db_save_map_data: map_id_str is NULL");
    CHECK(map, "db_save_map_data: map is NULL");
    return db_query_maps__save(db, map_id_str, map, nullptr);
}

int db_save_map_data_with_fp_diff(Db* db, Arena* arena, const char* map_id_str, const Map* map,
                                  const CellFreePosDiff* fp_diff)
{
    CHECK(db, "db_save_map_data_with_fp_diff: db is NULL");
    CHECK(arena, "db_save_map_data_with_fp_diff: arena is NULL");
    CHECK(map_id_str, "db_save_map_data_with_fp_diff: map_id_str is NULL");
    CHECK(map, "db_save_map_data_with_fp_diff: map is NULL");
    // NULL is refused here because further down it means "rewrite the free positions", which a
    // caller of this function did not ask for.
    CHECK(fp_diff, "db_save_map_data_with_fp_diff: fp_diff is NULL");
    return db_query_maps__save(db, map_id_str, map, fp_diff);
}

// ============================================================================================
// [SECTION] Load
// ============================================================================================

// Reads result columns in order.
struct MapRead {
    // `col` is the next result column to read. Result columns count from 0, while the parameters
    // in `MapBind` count from 1.
    sqlite3_stmt* st;
    int col;
};

// A SQL NULL is read as the empty text. The column index moves on in either case, so the next read
// stays in step.
static Text r_text(MapRead* r)
{
    const char* s = (const char*)sqlite3_column_text(r->st, r->col++);
    return create_text_from_char_string(s ? s : "");
}
// The id rule: a valid id or the all-zero "none" is copied with a NUL (a text with a NUL inside
// is neither), anything else leaves zeros.
static void r_id(MapRead* r, char* out)
{
    // The index is kept in `c` because the column is asked for twice, once for its text and once
    // for its byte count. The text is fetched first, so that the byte count is that of the text
    // form.
    int c = r->col++;
    const char* s = (const char*)sqlite3_column_text(r->st, c);
    // Clearing the whole buffer first supplies both the final NUL after a copied id and the empty
    // result for a rejected one.
    memset(out, 0, UUID_TEXT_SIZE);
    if (s && (size_t)sqlite3_column_bytes(r->st, c) == strlen(s) && (uuid_is_valid(s) || map_id_is_null(s)))
        memcpy(out, s, UUID_TEXT_SIZE - 1);
}
static float r_real(MapRead* r) { return (float)sqlite3_column_double(r->st, r->col++); }
static int64_t r_i64(MapRead* r) { return sqlite3_column_int64(r->st, r->col++); }
// Keeps the low 32 bits, which undoes `b_u32`: a colour such as 0xFF000000 is stored as the
// positive number 4278190080 and comes back unchanged.
static uint32_t r_u32(MapRead* r) { return (uint32_t)(uint64_t)r_i64(r); }
static uint8_t r_flag(MapRead* r) { return r_i64(r) != 0 ? 1 : 0; }
// A small enumeration: kept when in [0, max], else 0.
static uint8_t r_enum(MapRead* r, int64_t max)
{
    // With a maximum of 2, a stored 2 stays 2, while 3 and -1 become 0. The range test runs on the
    // 64-bit value, before the cast to a byte could turn 256 into 0 or 257 into 1.
    int64_t v = r_i64(r);
    return v >= 0 && v <= max ? (uint8_t)v : 0;
}

// The reverse of `b_sort`, in the same column order. It overwrites the whole struct without
// freeing anything, so it must not be given a sort that still owns texts.
static void r_sort(MapRead* r, SortSpec* s)
{
    // This also sets `state_count` to 0, which the later read of `map_sort_states` counts up from.
    memset(s, 0, sizeof *s);
    s->sort_type = (int32_t)r_i64(r);
    s->label_sort_type = (int32_t)r_i64(r);
    r_id(r, s->heading_id);
    s->attribute = r_text(r);
    for (int k = 0; k < MAP_SORT_BANDS; k++) {
        s->bands[k].label = r_text(r);
        s->bands[k].value = r_i64(r);
    }
}

// Prepares a child select and binds the map id; -1 on failure.
static int db_query_maps__child(Db* db, sqlite3_stmt** slot, const char* sql, const char* map_id)
{
    if (db_stmt(db, slot, sql) != 0) return -1;
    return sqlite3_bind_text(*slot, 1, map_id, -1, SQLITE_TRANSIENT) == SQLITE_OK ? 0 : -1;
}

// The end of a child table's rows: a step error fails the load (printed), so that a partial
// record never looks complete to the caller.
static int db_query_maps__child_end(Db* db, sqlite3_stmt* st, int rc, const char* table)
{
    // SQLITE_ROW is accepted beside SQLITE_DONE for the options table, which is stepped just once
    // and so ends on its row. The reset comes after the error text is printed on the failing path,
    // while it still describes the step.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        sqlite3_reset(st);
        return 0;
    }
    fprintf(stderr, "db_load_map_data: %s read failed: %s\n", table, db_errmsg(db));
    sqlite3_reset(st);
    return -1;
}

// Prints the notice that a list was cut at its cap. Loading goes on and still succeeds; callers
// use their own flags, or stop reading, to print it once per list.
static void db_query_maps__cap_line(const char* map_id, const char* what, int64_t cap)
{
    fprintf(stderr, "db_load_map_data: map %s has more than %lld %s; the rest is not loaded\n", map_id,
            (long long)cap, what);
}

// Takes the address of the array pointer because growing an stb_ds array may move it. `id` must be
// a full buffer of `UUID_TEXT_SIZE` bytes, as `r_id` fills it, since that many bytes are copied
// whatever the text length.
static void db_query_maps__uuid_push(Uuid** arr, const char* id)
{
    char* dst = *arraddnptr(*arr, 1);
    memcpy(dst, id, UUID_TEXT_SIZE);
}

// Reads the `maps` row and then the child tables into `map`. Returns 0, -3 when there is no such
// map, -1 on a read error, or the code of the notes loader. Rows are appended to the record's
// lists, which are not emptied first, so the record must come in with empty lists. A failure
// halfway leaves what was read so far in the record, and it must not be used as a complete map.
int db_load_map_data(Db* db, Arena* arena, const char* map_id_str, Map* map)
{
    // 1.
    CHECK(db, "db_load_map_data: db is NULL");
    CHECK(arena, "db_load_map_data: arena is NULL");
    CHECK(map_id_str, "db_load_map_data: map_id_str is NULL");
    CHECK(map, "db_load_map_data: map is NULL");
    const char* id = map_id_str;
    Map* m = map;

    // 2.
    static thread_local sqlite3_stmt* st;
    if (db_query_maps__child(db, &st, db_query_maps__select_sql(), id) != 0) return -1;
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        // A read error is not a missing map: the caller must not take the map for deleted.
        int code = rc == SQLITE_DONE ? -3 : -1;
        if (code == -1) fprintf(stderr, "db_load_map_data: maps read failed: %s\n", db_errmsg(db));
        sqlite3_reset(st);
        return code;
    }
    // 3.
    CHECK(sqlite3_column_count(st) == MAP_SCALAR_COLUMNS,
          "db_load_map_data: scalar decode did not consume every SELECT column — a column was added to one side only");
    MapRead r = {st, 0};
    // The reads from here on mirror the bind calls in `db_save_map_data_inner` line by line. Each
    // one moves the cursor, so none may be left out or moved, even for a value that isn't needed.
    MapStyle* s = &m->style;
    m->name = r_text(&r);
    m->node_pos_x = r_real(&r);
    m->node_pos_y = r_real(&r);
    // Out-of-range enumeration values become 0 here instead of failing the load.
    m->node_hold_state = r_enum(&r, 2);
    m->row_name = r_text(&r);
    r_id(&r, m->row_asset_id);
    m->col_name = r_text(&r);
    r_id(&r, m->col_asset_id);
    m->row_common_key = r_text(&r);
    m->col_common_key = r_text(&r);
    r_id(&r, m->cell_asset_id);
    m->cell_name = r_text(&r);
    m->cell_common_key = r_text(&r);
    r_id(&r, m->value_asset_id);
    m->is_row_empty = r_flag(&r);
    m->is_col_empty = r_flag(&r);
    m->is_empty_authored = r_flag(&r);
    m->authored_axis = r_enum(&r, 2);
    s->cell_width = r_real(&r);
    s->cell_height = r_real(&r);
    s->horizontal_padding = r_real(&r);
    s->vertical_padding = r_real(&r);
    s->text_size = r_real(&r);
    s->text_color = r_u32(&r);
    s->display_text_size = r_real(&r);
    s->display_text_color = r_u32(&r);
    s->hide_cells = r_flag(&r);
    s->hide_display_values = r_flag(&r);
    s->show_cell_values = r_flag(&r);
    r_sort(&r, &m->rows_sort);
    r_sort(&r, &m->cols_sort);
    m->show_non_matching_rows = r_flag(&r);
    m->show_non_matching_cols = r_flag(&r);
    s->snap_to_grid = r_flag(&r);
    m->legend_paint_coupled = r_flag(&r);
    m->legend_paint_decoupled = r_flag(&r);
    m->comp_legend_paint_coupled = r_flag(&r);
    m->comp_legend_paint_decoupled = r_flag(&r);
    m->legend_count_mode_coupled = r_enum(&r, MAP_COUNT_MODE_MAX);
    m->legend_count_mode_decoupled = r_enum(&r, MAP_COUNT_MODE_MAX);
    m->comp_legend_count_mode_coupled = r_enum(&r, MAP_COUNT_MODE_MAX);
    m->comp_legend_count_mode_decoupled = r_enum(&r, MAP_COUNT_MODE_MAX);
    // The origin is read in its column position but kept in locals. It is set further down through
    // `g3_style_set_decoupled_origin`, after a value that isn't finite has been replaced by 0.
    float ox = r_real(&r);
    float oy = r_real(&r);
    s->show_reset_area = r_flag(&r);
    // The earlier check compares the SELECT with the column count, and this one compares the read
    // calls with it. Both are needed to notice a read that was forgotten.
    CHECK(r.col == MAP_SCALAR_COLUMNS,
          "db_load_map_data: scalar decode did not consume every SELECT column — a column was added to one side only");
    sqlite3_reset(st);

    // 4. Authored-axis probe.
    if (m->authored_axis == 0 && m->is_empty_authored && m->row_asset_id[0] &&
        map_id_equal(m->row_asset_id, m->col_asset_id) && !text_equals(&m->row_name, &m->col_name))
        m->authored_axis = db_mixed_map_authored_axis_probe(db, m->row_asset_id, m->row_name.buffer, m->col_name.buffer);
    // 5. Paint rule (and the count modes, already in range).
    g3_map_normalise_paint_flags(m);
    // 6. Origin.
    g3_style_set_decoupled_origin(s, isfinite(ox) ? ox : 0.0f, isfinite(oy) ? oy : 0.0f);

    // 7. Child tables.
    // headings.
    static thread_local sqlite3_stmt* h_st;
    if (db_query_maps__child(db, &h_st,
                             "SELECT axis,heading_id,label,level,idx,original_idx,color,bold,order_key FROM "
                             "map_headings WHERE map_id = ?;",
                             id) != 0)
        return -1;
    bool capped[2] = {false, false};
    while ((rc = sqlite3_step(h_st)) == SQLITE_ROW) {
        MapRead c = {h_st, 0};
        // Axis 1 means rows, and any other number falls to the columns. The flag for the cap is
        // chosen to match: 0 for rows, 1 for columns.
        Heading** list = r_i64(&c) == 1 ? &m->row_headings : &m->col_headings;
        bool* cap_hit = &capped[list == &m->row_headings ? 0 : 1];
        if (arrlen(*list) >= MAX_HEADINGS_PER_AXIS) {
            if (!*cap_hit) db_query_maps__cap_line(id, "headings on one axis", MAX_HEADINGS_PER_AXIS);
            *cap_hit = true;
            // Goes on instead of stopping, because the rows come without an order by axis: after
            // one axis is full, headings of the other may still follow.
            continue;
        }
        Heading h = {};
        r_id(&c, h.id);
        h.label = r_text(&c);
        h.level = r_i64(&c);
        h.idx = r_i64(&c);
        h.original_idx = r_i64(&c);
        h.color = r_u32(&c);
        h.bold = r_flag(&c);
        h.order_key = r_i64(&c);
        arrput(*list, h);
    }
    if (db_query_maps__child_end(db, h_st, rc, "map_headings") != 0) return -1;

    // label shifts.
    static thread_local sqlite3_stmt* ls_st;
    if (db_query_maps__child(db, &ls_st,
                             "SELECT axis,hash,italic,order_key,has_order FROM map_label_shifts WHERE map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(ls_st)) == SQLITE_ROW) {
        MapRead c = {ls_st, 0};
        // The same axis rule as for the headings: 1 is rows, the rest columns.
        LabelShift** list = r_i64(&c) == 1 ? &m->row_label_shifts : &m->col_label_shifts;
        LabelShift ls = {};
        // The cast restores the unsigned hash from the signed column, so -1 becomes
        // 0xFFFFFFFFFFFFFFFF again.
        ls.hash = (uint64_t)r_i64(&c);
        ls.italic = r_flag(&c);
        ls.order_key = r_i64(&c);
        ls.has_order = r_flag(&c);
        arrput(*list, ls);
    }
    if (db_query_maps__child_end(db, ls_st, rc, "map_label_shifts") != 0) return -1;

    // free positions.
    static thread_local sqlite3_stmt* fp_st;
    if (db_query_maps__child(db, &fp_st,
                             "SELECT row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y FROM "
                             "map_decoupled_positions WHERE map_id = ?;",
                             id) != 0)
        return -1;
    // A row no save could write back (a zero hash, a fraction outside [-0.5, 0.5)) is left out,
    // so the next save of the map goes through; one warning says how many.
    int64_t fp_dropped = 0;
    while ((rc = sqlite3_step(fp_st)) == SQLITE_ROW) {
        MapRead c = {fp_st, 0};
        // The element is added first and filled in place, and a row that fails the test below is
        // taken off again. `p` is valid only until the next add, which may move the array.
        CellFreePos* p = arraddnptr(m->cell_free_positions, 1);
        // `arraddnptr` leaves the new element uninitialised. Clearing it also gives the object id
        // its closing NUL, as at most 47 of its 48 bytes are copied below.
        memset(p, 0, sizeof *p);
        p->row_hash = (uint64_t)r_i64(&c);
        p->col_hash = (uint64_t)r_i64(&c);
        // This column is read past the helpers, so the cursor is moved by hand; without that,
        // `col_idx` would read the object id again.
        const char* obj = (const char*)sqlite3_column_text(fp_st, c.col++);
        if (obj) memcpy(p->object_id, obj, strnlen(obj, CELL_FREE_POS_OBJECT_ID_SIZE - 1));
        p->col_idx = (int32_t)r_i64(&c);
        p->row_idx = (int32_t)r_i64(&c);
        p->frac_x = r_real(&c);
        p->frac_y = r_real(&c);
        // The range is half open: -0.5 is kept and 0.5 is dropped.
        bool frac_ok = isfinite(p->frac_x) && isfinite(p->frac_y) && p->frac_x >= -0.5f && p->frac_x < 0.5f &&
                       p->frac_y >= -0.5f && p->frac_y < 0.5f;
        if (p->row_hash == 0 || p->col_hash == 0 || !frac_ok) {
            // The rejected element is the last one, so shortening the array by one removes exactly
            // that.
            arrsetlen(m->cell_free_positions, arrlen(m->cell_free_positions) - 1);
            fp_dropped++;
        }
    }
    m->cfp_bulk_gate = -1;
    // Called once after the whole list is in place, not for each row. It stands before the check
    // for a read error, so it runs for a partly read list too.
    map_free_positions_changed(m);
    if (fp_dropped > 0)
        fprintf(stderr, "db_load_map_data: map %s: %lld stored free positions left out (zero hash or fraction out of "
                        "range)\n", id, (long long)fp_dropped);
    if (db_query_maps__child_end(db, fp_st, rc, "map_decoupled_positions") != 0) return -1;

    // cell frames, by z rank; the first 64 are kept.
    static thread_local sqlite3_stmt* cf_st;
    if (db_query_maps__child(db, &cf_st,
                             "SELECT cellframe_id,name,       tl_col_idx,tl_row_idx,br_col_idx,br_row_idx,       "
                             "tl_frac_x,tl_frac_y,br_frac_x,br_frac_y,       "
                             "border_color,bg_color,text_color,bold,text_size,z_rank FROM map_cellframes WHERE map_id "
                             "= ? ORDER BY z_rank;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(cf_st)) == SQLITE_ROW) {
        if (arrlen(m->cellframes) >= MAP_CELLFRAMES_MAX) {
            // The rows come in rising `z_rank`, so the frames left out are those with the highest
            // stored ranks.
            db_query_maps__cap_line(id, "cell frames", MAP_CELLFRAMES_MAX);
            // Reading stops while a row is still waiting. Setting `rc` to SQLITE_DONE tells
            // `db_query_maps__child_end` that this is a normal end, and its reset then releases
            // the statement.
            rc = SQLITE_DONE;
            break;
        }
        MapRead c = {cf_st, 0};
        Cellframe f = {};
        r_id(&c, f.cellframe_id);
        f.name = r_text(&c);
        f.tl_col_idx = (int32_t)r_i64(&c);
        f.tl_row_idx = (int32_t)r_i64(&c);
        f.br_col_idx = (int32_t)r_i64(&c);
        f.br_row_idx = (int32_t)r_i64(&c);
        f.tl_frac_x = r_real(&c);
        f.tl_frac_y = r_real(&c);
        f.br_frac_x = r_real(&c);
        f.br_frac_y = r_real(&c);
        f.border_color = r_u32(&c);
        f.bg_color = r_u32(&c);
        f.text_color = r_u32(&c);
        f.bold = r_flag(&c);
        f.text_size = r_real(&c);
        // Written as "not greater than 0" so that it also catches a NaN, along with 0 and negative
        // sizes. A NULL column reads as 0 and so gets 12 too.
        if (!(f.text_size > 0.0f)) f.text_size = 12.0f;
        // Undoes the unsigned detour of the save, so a stored 4294967295 is -1 again.
        f.z_rank = (int32_t)r_u32(&c);
        arrput(m->cellframes, f);
    }
    if (db_query_maps__child_end(db, cf_st, rc, "map_cellframes") != 0) return -1;

    // notes: grid layout, then free layout, sharing the 64 slots.
    rc = db_notes_load_for_surface(db, NOTE_SURFACE_MAP_GRID, id, m->notes, &m->notes_count, NOTES_PER_SURFACE_MAX);
    if (rc != 0) return rc;
    // The same array and count are passed a second time, so the notes of both layouts end up in
    // one list with one limit.
    rc = db_notes_load_for_surface(db, NOTE_SURFACE_MAP_FREE, id, m->notes, &m->notes_count, NOTES_PER_SURFACE_MAX);
    if (rc != 0) return rc;

    // legend entries.
    static thread_local sqlite3_stmt* le_st;
    if (db_query_maps__child(db, &le_st,
                             "SELECT legend_type,state_id,color_hidden,count_hidden FROM map_legend_entries WHERE "
                             "map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(le_st)) == SQLITE_ROW) {
        MapRead c = {le_st, 0};
        // Type 0 goes to the main legend and any other number to the comp legend, in line with the
        // 0 and 1 that the save writes.
        LegendEntry** list = r_i64(&c) == 0 ? &m->legend_entries : &m->comp_legend_entries;
        LegendEntry e = {};
        r_id(&c, e.state_id);
        e.color_hidden = r_flag(&c);
        e.count_hidden = r_flag(&c);
        arrput(*list, e);
    }
    if (db_query_maps__child_end(db, le_st, rc, "map_legend_entries") != 0) return -1;

    // filters.
    static thread_local sqlite3_stmt* f_st;
    if (db_query_maps__child(db, &f_st, "SELECT asset_id,name,value FROM map_filters WHERE map_id = ?;", id) != 0)
        return -1;
    while ((rc = sqlite3_step(f_st)) == SQLITE_ROW) {
        MapRead c = {f_st, 0};
        MapFilter f = {};
        r_id(&c, f.asset_id);
        f.name = r_text(&c);
        f.value = r_text(&c);
        arrput(m->filters, f);
    }
    if (db_query_maps__child_end(db, f_st, rc, "map_filters") != 0) return -1;

    // range filters.
    static thread_local sqlite3_stmt* rf_st;
    if (db_query_maps__child(db, &rf_st,
                             "SELECT asset_id,name,min_value,max_value,column_type FROM map_range_filters WHERE map_id "
                             "= ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(rf_st)) == SQLITE_ROW) {
        MapRead c = {rf_st, 0};
        MapRangeFilter f = {};
        r_id(&c, f.asset_id);
        f.name = r_text(&c);
        f.min_value = r_text(&c);
        f.max_value = r_text(&c);
        f.column_type = (int32_t)r_i64(&c);
        arrput(m->range_filters, f);
    }
    if (db_query_maps__child_end(db, rf_st, rc, "map_range_filters") != 0) return -1;

    // heading sorts.
    static thread_local sqlite3_stmt* hs_st;
    if (db_query_maps__child(db, &hs_st,
                             "SELECT sort_type,label_sort_type,heading_id,attribute,pareto1_label,pareto1_value,"
                             "pareto2_label,pareto2_value,pareto3_label,pareto3_value FROM map_heading_sorts WHERE "
                             "map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(hs_st)) == SQLITE_ROW) {
        MapRead c = {hs_st, 0};
        // The new element is uninitialised until `r_sort` clears and fills it. These sorts get no
        // states: their `state_count` stays 0, as the save stores none for them.
        SortSpec* sp = arraddnptr(m->heading_sorts, 1);
        r_sort(&c, sp);
    }
    if (db_query_maps__child_end(db, hs_st, rc, "map_heading_sorts") != 0) return -1;

    // connections.
    static thread_local sqlite3_stmt* c_st;
    if (db_query_maps__child(db, &c_st, "SELECT target_map_id,from_slot,to_slot FROM map_connections WHERE map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(c_st)) == SQLITE_ROW) {
        MapRead c = {c_st, 0};
        MapConnection mc = {};
        r_id(&c, mc.target_map_id);
        mc.from_slot = (uint8_t)r_i64(&c);
        mc.to_slot = (uint8_t)r_i64(&c);
        arrput(m->connections, mc);
    }
    if (db_query_maps__child_end(db, c_st, rc, "map_connections") != 0) return -1;

    // slot collapses.
    m->collapsed_slots = 0;
    // Slots without a stored row must read as not collapsed with anchors at 0, whatever the record
    // held before.
    memset(m->anchor_x, 0, sizeof m->anchor_x);
    memset(m->anchor_y, 0, sizeof m->anchor_y);
    static thread_local sqlite3_stmt* sc_st;
    if (db_query_maps__child(db, &sc_st, "SELECT slot,anchor_x,anchor_y FROM map_slot_collapses WHERE map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(sc_st)) == SQLITE_ROW) {
        MapRead c = {sc_st, 0};
        int64_t slot = r_i64(&c);
        // The number is used as a shift and as an index into fixed arrays, so a stored slot
        // outside the valid range is skipped before either happens.
        if (slot < 0 || slot >= MAP_NODE_SLOTS) continue;
        // Sets the bit that the save tests: slot 2 adds 4, so slots 0 and 2 together give 5.
        m->collapsed_slots |= (uint8_t)(1u << slot);
        m->anchor_x[slot] = r_real(&c);
        m->anchor_y[slot] = r_real(&c);
    }
    if (db_query_maps__child_end(db, sc_st, rc, "map_slot_collapses") != 0) return -1;

    // slot members; at most 256 per slot.
    static thread_local sqlite3_stmt* scm_st;
    if (db_query_maps__child(db, &scm_st,
                             "SELECT slot,member_map_id FROM map_slot_collapse_members WHERE map_id = ? ORDER BY "
                             "slot, sort_order;",
                             id) != 0)
        return -1;
    // One flag per slot, so that a slot over its cap is reported once while the following slots
    // are still read.
    bool members_capped[MAP_NODE_SLOTS] = {};
    while ((rc = sqlite3_step(scm_st)) == SQLITE_ROW) {
        MapRead c = {scm_st, 0};
        int64_t slot = r_i64(&c);
        if (slot < 0 || slot >= MAP_NODE_SLOTS) continue;
        if (arrlen(m->slot_members[slot]) >= MAP_SLOT_MEMBERS_MAX) {
            if (!members_capped[slot]) db_query_maps__cap_line(id, "members in one collapsed slot", MAP_SLOT_MEMBERS_MAX);
            members_capped[slot] = true;
            // The rows are ordered by slot, so the next ones may belong to a slot that still has
            // room.
            continue;
        }
        Uuid member;
        r_id(&c, member);
        db_query_maps__uuid_push(&m->slot_members[slot], member);
    }
    if (db_query_maps__child_end(db, scm_st, rc, "map_slot_collapse_members") != 0) return -1;

    // display columns.
    static thread_local sqlite3_stmt* dc_st;
    if (db_query_maps__child(db, &dc_st,
                             "SELECT column_name,column_type,axis FROM map_display_columns WHERE map_id = ? ORDER BY "
                             "sort_order;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(dc_st)) == SQLITE_ROW) {
        MapRead c = {dc_st, 0};
        DisplayColumn d = {};
        d.column_name = r_text(&c);
        d.column_type = (int32_t)r_i64(&c);
        d.axis = (int32_t)r_i64(&c);
        arrput(m->display_columns, d);
    }
    if (db_query_maps__child_end(db, dc_st, rc, "map_display_columns") != 0) return -1;

    // label ownership.
    static thread_local sqlite3_stmt* lo_st;
    if (db_query_maps__child(db, &lo_st,
                             "SELECT axis,entry_type,range_start,range_end,idx_value,hash_value FROM "
                             "map_label_ownership WHERE map_id = ?;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(lo_st)) == SQLITE_ROW) {
        MapRead c = {lo_st, 0};
        // Axis 1 is the row side and the rest the column side. The four values after the type are
        // read for each entry, whatever its kind, because the cursor must pass the columns in
        // order; those that don't belong to the kind are ignored.
        LabelOwnership* o = r_i64(&c) == 1 ? &m->row_ownership : &m->col_ownership;
        int64_t type = r_i64(&c);
        // Initialisers in one declaration run from left to right, so the three reads take their
        // columns in order. As arguments of a single call they would have no fixed order.
        int64_t start = r_i64(&c), end = r_i64(&c), idx = r_i64(&c);
        uint64_t hash = (uint64_t)r_i64(&c);
        // An entry type other than 0, 1 or 2 matches no branch and is dropped without a message,
        // so the next save, which rewrites this table, removes it.
        if (type == 0) {
            LabelRange lr = {start, end};
            arrput(o->ranges, lr);
        } else if (type == 1) {
            arrput(o->idx_values, idx);
        } else if (type == 2) {
            arrput(o->hash_values, hash);
        }
    }
    if (db_query_maps__child_end(db, lo_st, rc, "map_label_ownership") != 0) return -1;

    // sort states; at most 64 per sort.
    static thread_local sqlite3_stmt* ss_st;
    if (db_query_maps__child(db, &ss_st,
                             "SELECT axis,state_id FROM map_sort_states WHERE map_id = ? ORDER BY axis ASC, sort_order "
                             "ASC;",
                             id) != 0)
        return -1;
    while ((rc = sqlite3_step(ss_st)) == SQLITE_ROW) {
        MapRead c = {ss_st, 0};
        // Here 2 selects the columns and anything else the rows, the reverse default of the tables
        // above.
        SortSpec* sp = r_i64(&c) == 2 ? &m->cols_sort : &m->rows_sort;
        // Keeps the index inside the fixed `state_ids` array. Surplus states are skipped without a
        // notice, and since the rows are sorted, the first ones are those kept.
        if (sp->state_count >= MAP_SORT_STATES_MAX) continue;
        r_id(&c, sp->state_ids[sp->state_count]);
        sp->state_count++;
    }
    if (db_query_maps__child_end(db, ss_st, rc, "map_sort_states") != 0) return -1;
    // A column-value sort has no states; rows left from another sort type are dropped, so the
    // next save (which stores none for it) goes through.
    SortSpec* sorts[] = {&m->rows_sort, &m->cols_sort};
    for (SortSpec* sp : sorts) {
        // Needed because the save treats states on a column-value sort as fatal: without this, old
        // rows in the table would stop the program at the next save of the map.
        if (sp->sort_type != MAP_SORT_TYPE_COLUMN_VALUE || sp->state_count == 0) continue;
        fprintf(stderr, "db_load_map_data: map %s: %d sort states of a column-value sort left out\n", id,
                (int)sp->state_count);
        // Setting the count to 0 is enough, as the save and this load go by the count and not by
        // the contents of `state_ids`.
        sp->state_count = 0;
    }

    // state-filter options.
    static thread_local sqlite3_stmt* sfo_st;
    if (db_query_maps__child(db, &sfo_st,
                             "SELECT include_other,apply_rows,apply_cols FROM map_state_filter_opts WHERE map_id = ?;",
                             id) != 0)
        return -1;
    // One step is enough, as the save writes a single options row. A map without that row leaves
    // the three flags as the caller had them, and the load still succeeds.
    rc = sqlite3_step(sfo_st);
    if (rc == SQLITE_ROW) {
        MapRead c = {sfo_st, 0};
        m->state_filter.include_other = r_flag(&c);
        m->state_filter.apply_rows = r_flag(&c);
        m->state_filter.apply_cols = r_flag(&c);
    }
    if (db_query_maps__child_end(db, sfo_st, rc, "map_state_filter_opts") != 0) return -1;

    // state-filter states.
    static thread_local sqlite3_stmt* sfs_st;
    if (db_query_maps__child(db, &sfs_st, "SELECT state_id FROM map_state_filter_states WHERE map_id = ?;", id) != 0)
        return -1;
    while ((rc = sqlite3_step(sfs_st)) == SQLITE_ROW) {
        MapRead c = {sfs_st, 0};
        Uuid sid;
        r_id(&c, sid);
        // An id that `r_id` rejects is added as an empty entry and not dropped, so the list has as
        // many entries as the table has rows.
        db_query_maps__uuid_push(&m->state_filter.state_ids, sid);
    }
    if (db_query_maps__child_end(db, sfs_st, rc, "map_state_filter_states") != 0) return -1;

    // 8.
    return 0;
}
