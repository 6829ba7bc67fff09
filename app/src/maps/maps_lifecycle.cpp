// Map records coming and going: loading a workspace's maps with their links repaired, creating,
// deleting (locally, as host, as participant), cascades after a data file is deleted, leaving
// the open map.
#include "model/wire.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "model/ports_mapview.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "shell/g3.h"
#include "storage/qel_db.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Keeps each workspace's in-memory array of maps in step with the database and with the other side
// of a network session. Local work runs row first, memory second: a map is appended after its row
// exists and removed after its row is deleted, and a host then announces the removal. A
// participant viewing the host's workspace has no row to delete, so it drops its mirror record and
// sends a request. Map pointers lead into growable arrays, so adding or removing a map can
// invalidate them, and code here looks records up again by id.
OS_FATAL_MODULE(maps_lifecycle, "app/src/maps/maps_lifecycle.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_lifecycle_fatal, cond, msg)

namespace {

// Searches the local list only, so an id found only in ctx->host_workspaces gives null. The
// pointer leads into the array and holds until that array changes.
Workspace* life__local_ws(G3Context* ctx, const char* ws_id)
{
    for (int64_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (map_id_equal(ctx->workspaces[i].id, ws_id)) return &ctx->workspaces[i];
    return nullptr;
}

int64_t life__index_of(Workspace* ws, const char* map_id)
{
    for (int64_t i = 0; i < arrlen(ws->maps); i++)
        if (map_id_equal(ws->maps[i].id, map_id)) return i;
    return -1;
}

// Builds the one item that both a host's broadcast and a participant's request send, so the two
// describe a deletion identically. Fields not set here stay zero.
NetMutItem life__map_delete_item(const char* map_id)
{
    NetMutItem it = {};
    it.kind = NET_KIND_MAP;
    it.op = NET_MUT_OP_DELETE;
    snprintf(it.entity_id, sizeof it.entity_id, "%s", map_id);
    return it;
}

}  // namespace

// Gives a link the same hash from whichever end it is described: the smaller id goes first and
// each slot travels with its own map. For ids "b…" with slot 1 and "a…" with slot 0, both argument
// orders hash "a…", 0, "b…", 1. At most 36 characters of an id count, the length of a UUID in text
// form.
uint64_t map_connection_entity_hash(const char* map_a, uint8_t slot_a, const char* map_b, uint8_t slot_b)
{
    bool a_first = strncmp(map_a, map_b, 36) <= 0;
    const char* lo = a_first ? map_a : map_b;
    const char* hi = a_first ? map_b : map_a;
    uint8_t lo_slot = a_first ? slot_a : slot_b, hi_slot = a_first ? slot_b : slot_a;
    uint64_t h = fnv1a64_bytes(FNV1A64_BASIS, lo, strnlen(lo, 36));
    h = fnv1a64_bytes(h, &lo_slot, 1);
    h = fnv1a64_bytes(h, hi, strnlen(hi, 36));
    return fnv1a64_bytes(h, &hi_slot, 1);
}

bool clear_all_workspace_maps(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "clear_all_workspace_maps: context is NULL");
    CHECK(workspace_id, "clear_all_workspace_maps: workspace_id is NULL");
    Workspace* ws = life__local_ws(ctx, workspace_id);
    if (!ws) return false;
    ctx->map_ready = 0;
    // Each map owns arrays of its own, which arrfree on the outer array would not release.
    for (int64_t i = 0; i < arrlen(ws->maps); i++) free_map_inner_arrays(&ws->maps[i]);
    arrfree(ws->maps);
    CHECK(ws->maps == nullptr, "clear_all_workspace_maps: maps not NULL after free");
    return true;
}

// Appends the record at the end, where fetch_all_maps and new_map pick it up as the last element.
// Makes no row and does not look for an existing map with the same id.
bool new_map_with_id(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "new_map_with_id: context is NULL");
    CHECK(workspace_id, "new_map_with_id: workspace_id is NULL");
    Workspace* ws = life__local_ws(ctx, workspace_id);
    if (!ws) return false;
    if (arrcap(ws->maps) == 0) arrsetcap(ws->maps, 4);
    Map* m = arraddnptr(ws->maps, 1);
    // arraddnptr hands back uninitialised memory, so the record must be set up before anything
    // reads it.
    map_init_new(m, map_id);
    return true;
}

// Replaces the workspace's maps with what the database holds. The old ones are cleared first, so a
// failed id query returns false with the workspace empty. One map that fails to load does not fail
// the call: it is marked and the loop goes on.
bool fetch_all_maps(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "fetch_all_maps: context is NULL");
    CHECK(ctx->db, "fetch_all_maps: db is NULL");
    if (!workspace_id || !clear_all_workspace_maps(ctx, workspace_id)) return false;
    Arena arena = {};
    DbIdReq req = {};
    req.user_id = ctx->local_user_id;
    DbIdList ids = {};
    bool ok = db_uuid_from_str(workspace_id, req.id) == 0 && db_get_all_maps(ctx->db, &arena, &req, &ids) == 0;
    for (uint64_t i = 0; ok && i < ids.count; i++) {
        const char* id = db_uuid_to_str(&arena, ids.ids[i]);
        if (!new_map_with_id(ctx, workspace_id, id)) continue;
        Workspace* ws = life__local_ws(ctx, workspace_id);
        Map* m = &ws->maps[arrlen(ws->maps) - 1];
        if (db_load_map_data(ctx->db, &arena, id, m) != 0) {
            // What was read stays visible, but a save must not replace the stored rows with it.
            m->load_failed = 1;
            fprintf(stderr, "fetch_all_maps: map %s did not load completely; it will not be saved\n", id);
        }
    }
    arena_free(&arena);
    if (!ok) return false;
    // Runs after the loop because a link's target may be a map that was loaded later than its
    // source.
    deserialise_all_maps_fixup(ctx, workspace_id);
    return true;
}

// Makes links two-way: where A links to B and B has no link to A, B gets one. Only the target id
// is compared, so several links from A to B need just one link back. Targets not in this workspace
// are skipped.
void deserialise_all_maps_fixup(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "deserialise_all_maps_fixup: context NULL");
    Workspace* ws = life__local_ws(ctx, workspace_id);
    if (!ws) return;
    for (int64_t a = 0; a < arrlen(ws->maps); a++) {
        for (int64_t c = 0; c < arrlen(ws->maps[a].connections); c++) {
            Map* A = &ws->maps[a];
            int64_t b = life__index_of(ws, A->connections[c].target_map_id);
            if (b < 0) continue;
            const Map* B = &ws->maps[b];
            bool has_back = false;
            for (int64_t k = 0; k < arrlen(B->connections) && !has_back; k++)
                has_back = map_id_equal(B->connections[k].target_map_id, A->id);
            if (has_back) continue;
            float dx = A->node_pos_x - B->node_pos_x, dy = A->node_pos_y - B->node_pos_y;
            MapConnection back = {};
            uuid_set(back.target_map_id, A->id);
            // The longer axis between the two positions picks the slot pair, and a tie goes to
            // horizontal. With A at (300, 0) and B at (100, 50), dx is 200 and dy is -50, so the
            // link leaves B by slot 1 and enters A by slot 0.
            if (fabsf(dx) >= fabsf(dy)) {
                back.from_slot = dx >= 0 ? 1 : 0;
                back.to_slot = dx >= 0 ? 0 : 1;
            } else {
                back.from_slot = dy >= 0 ? 3 : 2;
                back.to_slot = dy >= 0 ? 2 : 3;
            }
            arrput(ws->maps[b].connections, back);
            // Marks the target, not the source, since B is the record that gained a link.
            ws->maps[b].dirty = 1;
        }
    }
}

Map* new_map(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "new_map: context is NULL");
    CHECK(workspace_id, "new_map: workspace_id is NULL");
    if (net_role() == NET_ROLE_CLIENT) {
        for (int64_t i = 0; i < arrlen(ctx->host_workspaces); i++)
            CHECK(!map_id_equal(ctx->host_workspaces[i].id, workspace_id),
                  "new_map: client+remote must use net_map_client_create directly");
    }
    CHECK(ctx->db, "new_map: db is NULL");
    if (!life__local_ws(ctx, workspace_id)) return nullptr;
    Arena arena = {};
    DbAddMapReq req = {};
    req.user_id = ctx->local_user_id;
    uint8_t id[16];
    Map* out = nullptr;
    if (db_uuid_from_str(workspace_id, req.workspace_id) == 0 && db_add_map(ctx->db, &arena, &req, id) == 0 &&
        new_map_with_id(ctx, workspace_id, db_uuid_to_str(&arena, id))) {
        Workspace* ws = life__local_ws(ctx, workspace_id);
        // Points into ws->maps, not the arena, so it outlives arena_free, but only until the array
        // next grows or shrinks.
        out = &ws->maps[arrlen(ws->maps) - 1];
    }
    arena_free(&arena);
    return out;
}

// Removes the map and the links other maps hold to it, leaving its row alone. Returns false if the
// workspace or map is not loaded locally. Later maps move down one index.
bool delete_map_in_memory(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(map_id, "delete_map_in_memory: map_id is NULL");
    Workspace* ws = workspace_id ? life__local_ws(ctx, workspace_id) : nullptr;
    if (!ws) return false;
    int64_t at = life__index_of(ws, map_id);
    if (at < 0) return false;
    for (int64_t i = 0; i < arrlen(ws->maps); i++) {
        if (i == at) continue;
        Map* o = &ws->maps[i];
        // Walks backwards because arrdel shifts later entries down. With links [X, D, D] and D
        // deleted, indexes 2 and 1 go and X stays; a forward walk would step over the second D.
        for (int64_t c = arrlen(o->connections) - 1; c >= 0; c--) {
            if (!map_id_equal(o->connections[c].target_map_id, map_id)) continue;
            // Removed here rather than through the property setter: that one searches the active
            // list, which is the host mirror while a participant looks at the host's workspace.
            MapConnection gone = o->connections[c];
            arrdel(o->connections, c);
            o->dirty = 1;
            broadcast_connection_if_host(ctx, 0, o->id, gone.from_slot, gone.target_map_id, gone.to_slot,
                                         NET_MUT_OP_DELETE);
        }
    }
    free_map_inner_arrays(&ws->maps[at]);
    arrdel(ws->maps, at);
    return true;
}

// Memory is touched only once the row is deleted, so a database failure leaves the loaded map as
// it was. False can also mean that the row went but the map was not loaded.
bool delete_map_db(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "delete_map_local: context is NULL");
    CHECK(workspace_id, "delete_map_local: workspace_id is NULL");
    CHECK(ctx->db, "delete_map_db: db is NULL");
    Arena arena = {};
    DbDeleteMapReq req = {};
    req.user_id = ctx->local_user_id;
    // Stays -2 when either id does not parse and the database is never called.
    int rc = -2;
    uint8_t flag = 0;
    if (db_uuid_from_str(workspace_id, req.workspace_id) == 0 && db_uuid_from_str(map_id, req.map_id) == 0)
        rc = db_delete_map(ctx->db, &arena, &req, &flag);
    arena_free(&arena);
    if (rc != 0) {
        fprintf(stderr, "delete_map_db: db_delete_map failed with code %d\n", rc);
        return false;
    }
    return delete_map_in_memory(ctx, workspace_id, map_id);
}

// Does nothing unless this side is the host and the broadcast hook is set, so callers need not
// check first.
void net_map_broadcast_delete(const char* workspace_id, const char* map_id)
{
    CHECK(workspace_id, "net_map_broadcast_delete: ws_id NULL");
    CHECK(map_id, "net_map_broadcast_delete: map_id NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast_mutations) return;
    NetMutItem it = life__map_delete_item(map_id);
    g_net_hooks.host_broadcast_mutations(0, workspace_id, 0, &it, 1);
}

bool delete_map(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "delete_map: context is NULL");
    CHECK(map_id, "delete_map: map_id is NULL");
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        CHECK(workspace_id, "net_map_client_send_delete: ws_id NULL");
        // The host deletes the row and forwards the deletion; the mirror record goes at once.
        for (int64_t i = 0; i < arrlen(ctx->host_workspaces); i++) {
            Workspace* ws = &ctx->host_workspaces[i];
            if (!map_id_equal(ws->id, workspace_id)) continue;
            int64_t at = life__index_of(ws, map_id);
            if (at < 0) break;
            // Left before the record is freed, so the current map id never names a freed one.
            if (map_id_equal(ctx->current_map_id, map_id)) leave_map_to_workspace(ctx);
            free_map_inner_arrays(&ws->maps[at]);
            arrdel(ws->maps, at);
            break;
        }
        // Sent even if the mirror held no such map, since the host's data decides.
        NetMutItem it = life__map_delete_item(map_id);
        return g_net_hooks.client_send_mutations && g_net_hooks.client_send_mutations(workspace_id, 0, &it, 1);
    }
    if (!delete_map_db(ctx, workspace_id, map_id)) return false;
    net_map_broadcast_delete(workspace_id, map_id);
    return true;
}

// Takes ownership of the list and frees it; the caller's pointer is dead afterwards. An empty or
// null list is fine. No map row is deleted here, so that must be done elsewhere.
void map_delete_cascade_apply(G3Context* ctx, MapCascadePair* list)
{
    CHECK(ctx, "map_delete_cascade_apply: context is NULL");
    Arena arena = {};
    for (int64_t i = 0; i < arrlen(list); i++) {
        const char* ws = db_uuid_to_str(&arena, list[i].workspace_id);
        const char* id = db_uuid_to_str(&arena, list[i].map_id);
        CHECK(!map_id_is_null(id), "map_delete_cascade_apply: null map id");
        if (map_id_equal(ctx->current_map_id, id)) leave_map_to_workspace(ctx);
        // The map's notes go with it: their rows and body files would otherwise be left behind.
        if (g_notes_hooks.remove_map_notes) g_notes_hooks.remove_map_notes(ctx, id);
        delete_map_in_memory(ctx, ws, id);
        if (net_role() == NET_ROLE_HOST) net_map_broadcast_delete(ws, id);
        // The graph shows the maps of the current workspace: a card left for a deleted map
        // would open an empty one.
        if (map_id_equal(ctx->current_workspace_id, ws)) ctx->reload_graph_requested = 1;
    }
    arena_free(&arena);
    arrfree(list);
}

// Requires an open map, so callers compare ctx->current_map_id first.
void leave_map_to_workspace(G3Context* ctx)
{
    CHECK(ctx, "leave_map_to_workspace: context is NULL");
    CHECK(!uuid_is_none(ctx->current_map_id), "leave_map_to_workspace: not currently in a map");
    // Comes before unset_current_map, while the current id still names the map being edited.
    ui_store_waiting_edits();
    unset_current_map(ctx);
    ui_state = UI_STATE_WORKSPACE;
    ui_hide_transient_panels();
    map_view_ready = 0;
    node_graph_visible = 1;
    CHECK(uuid_is_none(ctx->current_map_id), "leave_map_to_workspace: current_map not cleared");
    CHECK(ui_state == UI_STATE_WORKSPACE, "leave_map_to_workspace: ui state not WORKSPACE");
}
