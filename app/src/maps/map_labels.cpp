/*
 * Turns label edits into writes to the data files behind a map, and carries the same edits between
 * host and participants. map_axis_binding first works out which files and columns an axis uses;
 * the three write functions then act on that binding inside an overlay edit, and
 * map_label_assets_invalidate rebuilds what is served from those files. For a networked edit,
 * g3_label_row_mutation packs the item, label_row_mut_apply unpacks and writes it on the host, and
 * label_row_mut_commit does the rebuild for the batch. Both ends share s_map_labels.touched, so
 * the commit has to follow the applies of the same map.
 */
#include "maps/map_labels.h"

#include "model/ports_axes.h"
#include "model/ports_editors.h"
#include "maps/label_pending.h"
#include "model/registry.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "storage/qel_db_sqlite.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(map_labels, "app/src/maps/map_labels.cpp")

#define CHECK(cond, msg) OS_CHECK(map_labels_fatal, cond, msg)

// Set by a successful label_row apply, cleared by the commit of the same batch.
static struct {
    // The flags carry no map id. The commit therefore rebuilds for the scope_id it is given, which
    // must be the map the flagged edits belonged to.
    uint8_t touched[2];  // per wire axis
} s_map_labels;

// ---- Binding -------------------------------------------------------------------------------

bool map_axis_binding(const Map* m, int32_t axis, MapAxisBinding* out)
{
    CHECK(m, "map_axis_binding: m NULL");
    CHECK(axis == 1 || axis == 2, "map_axis_binding: invalid axis");
    CHECK(out, "map_axis_binding: out NULL");
    // After a refusal the fields not yet assigned are null and the modes' unused opp_ fields stay
    // null too. The texts of a binding point at the map's own strings, so it must not outlive the
    // map or a change to them.
    memset(out, 0, sizeof *out);
    out->axis = axis;
    if (m->is_row_empty || m->is_col_empty || uuid_is_none(m->row_asset_id)) return false;
    if (strcmp(m->row_asset_id, m->col_asset_id) != 0) {
        // Two data files are joined by the column key, and a deleted label takes the other
        // file's key-only rows with it by that file's label column. A map a peer made without
        // either has no binding rather than stopping the program.
        if (!m->col_common_key.buffer[0] || !m->row_name.buffer[0] || !m->col_name.buffer[0]) return false;
        out->mode = MAP_BINDING_MODE_TWO_FILES;
        bool rows = axis == 1;
        out->asset_id = rows ? m->row_asset_id : m->col_asset_id;
        out->label_column = rows ? m->row_name.buffer : m->col_name.buffer;
        out->key_column = rows ? m->row_common_key.buffer : m->col_common_key.buffer;
        out->opp_asset_id = rows ? m->col_asset_id : m->row_asset_id;
        // This can be empty for axis 2, because row_common_key is not among the columns required
        // above. The write functions test for that and then leave the other file untouched.
        out->opp_key_column = rows ? m->col_common_key.buffer : m->row_common_key.buffer;
        out->opp_label_column = rows ? m->col_name.buffer : m->row_name.buffer;
    } else if (!m->col_common_key.buffer[0] || (strcmp(m->row_name.buffer, m->col_name.buffer) == 0 && m->row_common_key.buffer[0])) {
        out->mode = MAP_BINDING_MODE_ONE_KEY;
        out->asset_id = m->row_asset_id;
        out->label_column = m->row_name.buffer;
        out->key_column = m->row_common_key.buffer;
    } else {
        out->mode = MAP_BINDING_MODE_PER_AXIS;
        out->asset_id = m->row_asset_id;
        out->label_column = axis == 1 ? m->row_name.buffer : m->col_name.buffer;
        out->key_column = axis == 1 ? m->row_common_key.buffer : m->col_common_key.buffer;
    }
    // Without an asset or a label column the edit has no target, so the answer is false even
    // though a mode was already chosen.
    return out->asset_id[0] && out->label_column[0];
}

// Outside mode 1 a key column of its own (not the label column) follows the label's edits.
static const char* map_labels__distinct_key(const MapAxisBinding* b)
{
    CHECK(b->key_column, "binding_key_is_distinct: key_column NULL");
    if (b->mode == MAP_BINDING_MODE_PER_AXIS) return nullptr;
    if (!b->key_column[0] || (b->label_column && strcmp(b->key_column, b->label_column) == 0)) return nullptr;
    return b->key_column;
}

// ---- Writes --------------------------------------------------------------------------------

// Every edit runs in one overlay edit: a rename over two data files lands whole or not at all.
static Db* map_labels__edit_begin(void)
{
    Db* db = g3_context()->db;
    if (!db) return nullptr;
    return overlay_edit_begin(db) == 0 ? db : nullptr;
}

static bool map_labels__edit_end(Db* db, bool ok)
{
    if (!ok) {
        overlay_edit_rollback(db);
        return false;
    }
    // A failed commit counts as a failed write, so callers learn that the edit was not kept.
    return overlay_edit_commit(db) == 0;
}

bool map_label_insert_write(const MapAxisBinding* b, const char* value)
{
    CHECK(b, "map_label_insert_write: b NULL");
    CHECK(value, "map_label_insert_write: value NULL");
    CHECK(value[0], "map_label_insert_write: value empty");
    CHECK(b->asset_id, "assets_insert_label_row: file_id NULL");
    const char* key = map_labels__distinct_key(b);
    const char* label = b->label_column && b->label_column[0] ? b->label_column : nullptr;
    // The argument checks come before the edit is opened, so a programming error stops the program
    // with no edit half done.
    CHECK(key || label, "assets_insert_label_row: no target column");
    bool two = b->mode == MAP_BINDING_MODE_TWO_FILES && b->opp_key_column && b->opp_key_column[0];
    if (two) CHECK(b->opp_asset_id, "map_label_insert_write: opp asset NULL");
    Db* db = map_labels__edit_begin();
    if (!db) return false;
    bool ok = db_insert_label_row(db, b->asset_id, label, key, value) == 0;
    // The other file gets a row with just its join key set, so that the new label has a partner
    // there. Rows of this kind are what map_label_delete_write removes again through
    // db_delete_key_stub_rows.
    if (ok && two) ok = db_insert_label_row(db, b->opp_asset_id, nullptr, b->opp_key_column, value) == 0;
    return map_labels__edit_end(db, ok);
}

bool map_label_rename_write(const MapAxisBinding* b, const char* old_value, const char* new_value, uint64_t hashes[2])
{
    CHECK(b, "map_label_rename_write: b NULL");
    CHECK(old_value, "map_label_rename_write: old_value NULL");
    CHECK(new_value, "map_label_rename_write: new_value NULL");
    CHECK(new_value[0], "map_label_rename_write: new_value empty");
    CHECK(b->asset_id, "assets_update_label_value: file_id NULL");
    CHECK(b->label_column, "assets_update_label_value: column NULL");
    Db* db = map_labels__edit_begin();
    if (!db) return false;
    // 1. The key follows the label outside mode 1; with a key of its own only when rows matched.
    bool key_follows = b->mode != MAP_BINDING_MODE_PER_AXIS;
    bool ok = true;
    const char* key = map_labels__distinct_key(b);
    if (key) {
        int64_t matched = 0;
        // This must run before the label is overridden, because it finds its rows by the old
        // label. When no row matched, no key changed here, and the other file's join key must keep
        // its old value too or the join would break.
        ok = db_update_label_key_where_label(db, b->asset_id, key, b->label_column, old_value, new_value, &matched) == 0;
        key_follows = matched > 0;
    }
    // 2. The label itself.
    if (ok)
        ok = overlay_append_override(db, b->asset_id, b->label_column, old_value, new_value, false, nullptr, nullptr,
                                     "db_update_label_value") == 0;
    // 3. The other data file's join key, compared normalised.
    if (ok && b->mode == MAP_BINDING_MODE_TWO_FILES && key_follows && b->opp_key_column && b->opp_key_column[0]) {
        CHECK(b->opp_asset_id, "assets_update_key_value_norm: file_id NULL");
        ok = overlay_append_override(db, b->opp_asset_id, b->opp_key_column, old_value, new_value, true, nullptr,
                                     nullptr, "db_update_key_value_norm") == 0;
    }
    // 4. A rename changes a name: the label and manual cell states set on the old label stay
    // with it. Both databases commit or roll back with the rename.
    bool saved = ok && db_sqlite_exec(db, "SAVEPOINT label_rename;") == 0;
    ok = saved && db_move_label_states(db, b->asset_id, b->label_column, old_value, new_value, b->axis == 2, hashes) == 0;
    // The overlay is settled while the savepoint is still open, so a commit that fails here can
    // still undo the moved states below.
    ok = map_labels__edit_end(db, ok);
    // After a rollback the states are back on the old label, so the caller must not act on hashes
    // from the move.
    if (!ok && hashes) hashes[0] = hashes[1] = 0;
    if (saved) {
        // In SQLite, ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE
        // after it is needed on both paths.
        if (!ok) (void)db_sqlite_exec(db, "ROLLBACK TO label_rename;");
        (void)db_sqlite_exec(db, "RELEASE label_rename;");
    }
    return ok;
}

bool map_label_delete_write(const MapAxisBinding* b, const char* value)
{
    CHECK(b, "map_label_delete_write: b NULL");
    CHECK(value, "map_label_delete_write: value NULL");
    CHECK(value[0], "map_label_delete_write: value empty");
    CHECK(b->asset_id, "assets_delete_label_row: file_id NULL");
    CHECK(b->label_column, "assets_delete_label_row: column NULL");
    bool stubs = false;
    if (b->mode == MAP_BINDING_MODE_TWO_FILES) {
        CHECK(b->opp_asset_id, "map_label_delete_write: opp asset NULL");
        // An empty join key column means there is nothing to look stub rows up by, so just the
        // label's own file is edited.
        stubs = b->opp_key_column && b->opp_key_column[0];
        if (stubs) CHECK(b->opp_label_column, "assets_delete_key_stub_rows: opp_label_column NULL");
    }
    Db* db = map_labels__edit_begin();
    if (!db) return false;
    bool ok = db_delete_label_row(db, b->asset_id, b->label_column, value) == 0;
    // The label column is passed along so that rows of the other file carrying a label of their
    // own can be told from key-only ones.
    if (ok && stubs) ok = db_delete_key_stub_rows(db, b->opp_asset_id, b->opp_key_column, b->opp_label_column, value) == 0;
    return map_labels__edit_end(db, ok);
}

static bool map_labels__rebuild(Db* db, const char* file_id)
{
    // -2 rebuilt with a warning of its own; only -1 left the old serve table in place.
    if (db_build_serve_table(db, file_id) != -1) return true;
    fprintf(stderr, "map_label_assets_invalidate: data file %s was not rebuilt; the label edit shows after the next "
                    "successful rebuild\n", file_id);
    return false;
}

// Rebuilding comes before the hook, so cells fetched again after the invalidation can read the new
// serve tables. The hook runs even when a rebuild failed or no database is open; the result
// reports just the rebuilds.
bool map_label_assets_invalidate(const MapAxisBinding* b, uint32_t origin_conn)
{
    CHECK(b, "map_label_assets_invalidate: b NULL");
    CHECK(b->asset_id, "map_label_assets_invalidate: asset NULL");
    bool two = b->mode == MAP_BINDING_MODE_TWO_FILES && b->opp_asset_id && b->opp_asset_id[0];
    bool ok = true;
    Db* db = g3_context()->db;
    if (db) {
        ok = map_labels__rebuild(db, b->asset_id);
        // The rebuild stands on the left of && so that the second file is rebuilt even when the
        // first one failed.
        if (two) ok = map_labels__rebuild(db, b->opp_asset_id) && ok;
    }
    if (g_assets_hooks.invalidate_cells_for_maps_bound_to_asset) {
        g_assets_hooks.invalidate_cells_for_maps_bound_to_asset(origin_conn, b->asset_id);
        if (two) g_assets_hooks.invalidate_cells_for_maps_bound_to_asset(origin_conn, b->opp_asset_id);
    }
    return ok;
}

// ---- Label-row mutation ----------------------------------------------------------------------

uint32_t g3_label_row_mutation(int32_t wire_axis, uint8_t op, const char* value, const char* renamed_from,
                               NetMutItem* out_item, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(out_item, "g3_label_row_mutation: item NULL");
    CHECK(blob, "g3_label_row_mutation: blob NULL");
    CHECK(value && value[0], "g3_label_row_mutation: value empty");
    CHECK(wire_axis == LABEL_WIRE_ROWS || wire_axis == LABEL_WIRE_COLS, "g3_label_row_mutation: bad axis");
    CHECK(op <= NET_MUT_OP_DELETE, "g3_label_row_mutation: bad op");
    CHECK(op == NET_MUT_OP_UPSERT || !renamed_from || !renamed_from[0], "label_row_slab_put: delete carries renamed_from");
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    net_wb_u8(&wb, (uint8_t)wire_axis);
    net_wb_str8(&wb, value);
    if (op == NET_MUT_OP_UPSERT) net_wb_str8(&wb, renamed_from ? renamed_from : "");
    CHECK(wb.ok, "g3_label_row_mutation: field blob overflow");
    memset(out_item, 0, sizeof *out_item);
    out_item->kind = NET_KIND_LABEL_ROW;
    out_item->op = op;
    // The id comes from the new value, also for a rename; the host recomputes it from the value
    // and refuses a mismatch.
    label_row_entity_id_from_value(out_item->entity_id, value);
    out_item->blob = blob;
    out_item->blob_len = (uint32_t)wb.pos;
    return out_item->blob_len;
}

bool label_row_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "label_row_mut_apply: scope_id NULL");
    CHECK(entity_id, "label_row_mut_apply: entity_id NULL");
    CHECK(rb, "label_row_mut_apply: reader NULL");
    // 1-2. A participant gets its labels from the host; the blob is not read.
    if (op > NET_MUT_OP_DELETE) return is_client != 0;
    if (is_client) {
        net_client_apply_label_row_refresh(scope_id);
        return true;
    }
    // 3. Host.
    Map* m = find_map_any_workspace(g3_context(), scope_id);
    if (!m) return false;
    // 4. The blob.
    uint8_t wire = 0;
    char value[256], renamed_from[256] = "";
    net_rb_u8(rb, &wire);
    net_rb_str8(rb, value, sizeof value);
    if (op == NET_MUT_OP_UPSERT) net_rb_str8(rb, renamed_from, sizeof renamed_from);
    // Peer data is checked here because map_label_axis_from_wire treats a bad axis as a
    // programming error and would stop the program. Clearing rb->ok marks the blob itself as
    // malformed, unlike the refusals further down, which leave the reader as it is.
    if (!rb->ok || wire > LABEL_WIRE_COLS || !value[0]) {
        rb->ok = false;
        return false;
    }
    // 5. The entity id must be the one of the value.
    char want[LABEL_ROW_ENTITY_ID_CAP];
    label_row_entity_id_from_value(want, value);
    if (strcmp(want, entity_id) != 0) return false;
    // 6. Binding (a map that cannot be bound is refused).
    MapAxisBinding b;
    if (!map_axis_binding(m, map_label_axis_from_wire(wire), &b)) return false;
    // 7. The write; a failed one refuses the item, so the sender learns its edit was not kept.
    bool ok;
    // For an upsert the old name decides: value "B" with renamed_from "A" renames A to B, and
    // value "B" with an empty renamed_from inserts B.
    if (op == NET_MUT_OP_DELETE)
        ok = map_label_delete_write(&b, value);
    else if (renamed_from[0])
        ok = map_label_rename_write(&b, renamed_from, value, nullptr);
    else
        ok = map_label_insert_write(&b, value);
    if (!ok) return false;
    // 8.
    s_map_labels.touched[wire] = 1;
    return true;
}

void label_row_mut_commit(const char* scope_id, uint32_t sender_conn)
{
    CHECK(scope_id, "label_row_mut_commit: scope_id NULL");
    G3Context* ctx = g3_context();
    Map* m = find_map_any_workspace(ctx, scope_id);
    for (int32_t wire = LABEL_WIRE_ROWS; wire <= LABEL_WIRE_COLS; wire++) {
        if (!s_map_labels.touched[wire]) continue;
        // Cleared before the map and binding are tested, so a map that has since gone cannot leave
        // a flag behind for the next batch.
        s_map_labels.touched[wire] = 0;
        MapAxisBinding b;
        // The binding is worked out anew, since the one used by the apply was local to it. A
        // failed rebuild does not fail the commit; it is reported on stderr.
        if (m && map_axis_binding(m, map_label_axis_from_wire(wire), &b)) map_label_assets_invalidate(&b, sender_conn);
    }
    if (m && map_id_equal(ctx->current_map_id, m->id)) ctx->recount_labels_requested = 1;
    CHECK(!s_map_labels.touched[0], "label_row_mut_commit: row not drained");
    CHECK(!s_map_labels.touched[1], "label_row_mut_commit: col not drained");
}

// A null or malformed id gives null rather than a fatal error, so ids from a peer can be passed
// straight in. The scan just finds the owning workspace; the map itself comes from get_map.
Map* find_map_any_workspace(G3Context* ctx, const char* map_id)
{
    CHECK(ctx, "find_map_any_workspace: ctx NULL");
    if (!map_id || !uuid_is_valid(map_id)) return nullptr;
    for (int64_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (int64_t i = 0; i < arrlen(ws->maps); i++)
            if (map_id_equal(ws->maps[i].id, map_id)) return get_map(ctx, ws->id, map_id);
    }
    return nullptr;
}

void net_client_apply_label_row_refresh(const char* map_id)
{
    CHECK(map_id, "net_client_apply_label_row_refresh: map_id NULL");
    G3Context* ctx = g3_context();
    // A map that is not among the host's workspaces has nothing to refresh, so the item is dropped
    // silently.
    if (!find_map_in_workspaces(ctx->host_workspaces, map_id)) return;
    // The cell and label buffers are cleared only when the edited map is the open one; the heading
    // keys and view ranges below are reset either way. Each hook may be empty and is tested before
    // its call.
    if (map_id_equal(ctx->current_map_id, map_id)) {
        if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
        if (g_labels_hooks.lazy_label_buffer_clear) {
            g_labels_hooks.lazy_label_buffer_clear(1);
            g_labels_hooks.lazy_label_buffer_clear(2);
        }
    }
    if (g_labels_hooks.heading_rebase_keys_axis) {
        g_labels_hooks.heading_rebase_keys_axis(1);
        g_labels_hooks.heading_rebase_keys_axis(2);
    }
    if (g_labels_hooks.label_view_ranges_reset) g_labels_hooks.label_view_ranges_reset();
}

// The host's state of a refused kind-5 item. A participant takes any item of this kind as "fetch
// this map's labels again", so the answer names the refused value under the map; a map the host
// does not hold goes instead.
static bool label_row_mut_state(const char* scope_id, uint8_t op, const char*, NetRb* sent, NetMutItem* out,
                                uint8_t* blob, uint32_t blob_cap, char*)
{
    uint8_t wire = 0;
    char value[256];
    net_rb_u8(sent, &wire);
    net_rb_str8(sent, value, sizeof value);
    // These tests keep peer data away from the fatal checks in g3_label_row_mutation. The capacity
    // test asks for 2 + 256 * 2 = 514 bytes, so the fields cannot overflow the blob.
    if (!sent->ok || wire > LABEL_WIRE_COLS || !value[0] || op > NET_MUT_OP_DELETE || blob_cap < 2 + sizeof value * 2)
        return false;
    if (!find_map_any_workspace(g3_context(), scope_id)) return map_gone_state(scope_id, out);
    // The old name is not read or sent back: a refused rename of A to B is answered as an upsert
    // of B with an empty renamed_from.
    g3_label_row_mutation(wire, op, value, nullptr, out, blob, blob_cap);
    return true;
}

void map_labels_register_kinds(void)
{
    // The table is static because its address is handed to the registry and has to stay valid
    // after this function returns.
    static const NetEntityOps LABEL_ROW_OPS = {"label_row", label_row_mut_apply, label_row_mut_commit, nullptr,
                                               label_row_mut_state};
    net_entity_register_kind(NET_KIND_LABEL_ROW, &LABEL_ROW_OPS);
}
