/*
 * Keeps two in-memory workspace lists, the user's own one backed by the database and a
 * participant's mirror of the host's, and carries changes between them and the network. The local
 * functions write the database first and touch the list only when that succeeds. delete_workspace
 * and set_workspace_name pick the route by role and list: a mirrored workspace is changed at once
 * and then sent to the host, a local one is stored and, on the host, then broadcast. Received
 * items enter through workspace_mut_apply, which ends in the mirror functions on a participant and
 * in the local ones on the host.
 */
#include "maps/workspace.h"

#include "model/ports_collab.h"
#include "model/registry.h"
#include "core/arena.h"
#include "model/ports_mapview.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_notes.h"
#include "queries/db_query_workspaces.h"
#include "shell/g3.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(workspace, "app/src/maps/workspace.cpp")

#define CHECK(cond, msg) OS_CHECK(workspace_fatal, cond, msg)

namespace {

enum { WORKSPACE_NOTES_SURFACE = 1 };

// One static buffer serves every send: the item's blob pointer refers to name_blob, so a built
// item holds only until the next net_workspace_send_op.
struct {
    NetMutItem item;                           // the one item a send builds
    uint8_t name_blob[WORKSPACE_NAME_MAX + 1];  // its blob: length byte and name
    char recv_name[WORKSPACE_NAME_MAX + 1];     // a received name, terminated
} s_workspace;

// Linear search; an empty or still unallocated list gives -1, so callers test the result for >= 0
// before indexing.
int64_t ws__index(Workspace* list, const char* id)
{
    for (int64_t i = 0; i < arrlen(list); i++)
        if (map_id_equal(list[i].id, id)) return i;
    return -1;
}

// The maps are freed first because arrdel only shifts the later entries down. The order of the
// rest is kept, but every index above the removed one and every pointer to it or beyond now means
// another entry.
void ws__remove(Workspace** list, int64_t at)
{
    Workspace* ws = &(*list)[at];
    for (int64_t k = 0; k < arrlen(ws->maps); k++) free_map_inner_arrays(&ws->maps[k]);
    arrfree(ws->maps);
    arrdel(*list, at);
}

// arrput may move the whole array, so Workspace pointers taken earlier are stale after this call,
// and the returned one holds only until the list next grows or shrinks.
Workspace* ws__append(Workspace** list, const char* id, const char* name)
{
    Workspace w;
    memset(&w, 0, sizeof w);
    snprintf(w.id, sizeof w.id, "%.36s", id);
    w.name = create_text_from_char_string(name);
    arrput(*list, w);
    return &(*list)[arrlen(*list) - 1];
}

bool ws__id_bytes(const char* id, uint8_t out[16]) { return id && db_uuid_from_str(id, out) == 0; }

}  // namespace

// ---- Local list ---------------------------------------------------------------------------

bool new_workspace_local(G3Context* ctx, const Text* name, const char* id, char* out_id)
{
    CHECK(ctx, "new_workspace_local: context is NULL");
    CHECK(ctx->db, "new_workspace_local: db is NULL");
    CHECK(name, "new_workspace_local: name is NULL");
    // 1.
    DbAddWorkspaceReq req = {};
    req.user_id = ctx->local_user_id;
    req.name = name->buffer;
    // Without an id the request keeps its zeroed one. Text that does not parse ends the call
    // before the database is touched.
    if (id && !ws__id_bytes(id, req.id)) return false;
    uint8_t used[16];
    int rc = db_add_workspace(ctx->db, &ctx->frame_arena, &req, used);
    // 2.
    if (rc != 0) return false;
    // 3.
    const char* text = db_uuid_to_str(&ctx->frame_arena, used);
    // The list takes the id the database reported in `used`, not the argument, so entry and row
    // agree also when no id was given. The entry is appended with an empty name and then given the
    // caller's Text.
    ws__append(&ctx->workspaces, text, "")->name = *name;
    // out_id needs room for UUID_TEXT_SIZE bytes and is left unwritten on failure.
    if (out_id) memcpy(out_id, text, UUID_TEXT_SIZE);
    return true;
}

bool delete_workspace_local(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "delete_workspace_local: context is NULL");
    CHECK(workspace_id && !map_id_is_null(workspace_id), "delete_workspace_local: id is NULL");
    CHECK(ctx->db, "delete_workspace_local: db is NULL");
    DbIdReq req = {};
    req.user_id = ctx->local_user_id;
    if (!ws__id_bytes(workspace_id, req.id)) return false;
    uint8_t flag = 0;
    // The return code alone decides; on failure the list entry and its maps stay as they were.
    // `flag` is not read.
    if (db_delete_workspace(ctx->db, &ctx->frame_arena, &req, &flag) != 0) return false;
    int64_t at = ws__index(ctx->workspaces, workspace_id);
    if (at >= 0) ws__remove(&ctx->workspaces, at);
    return true;
}

bool set_workspace_name_local(G3Context* ctx, const char* workspace_id, const Text* name)
{
    CHECK(ctx, "set_workspace_name_local: context is NULL");
    CHECK(ctx->db, "set_workspace_name_local: db is NULL");
    CHECK(name, "set_workspace_name_local: name is NULL");
    // An id that is not in the list returns false before any database call; workspace_mut_apply
    // relies on this to go on and create the workspace.
    int64_t at = workspace_id ? ws__index(ctx->workspaces, workspace_id) : -1;
    if (at < 0) return false;
    DbRenameWorkspaceReq req = {};
    req.user_id = ctx->local_user_id;
    req.name = name->buffer;
    if (!ws__id_bytes(workspace_id, req.id)) return false;
    uint8_t flag = 0;
    if (db_rename_workspace(ctx->db, &ctx->frame_arena, &req, &flag) != 0) return false;
    text_set(&ctx->workspaces[at].name, name);
    return true;
}

// Merges the stored rows into the list instead of rebuilding it, so entries that survive keep
// their loaded maps and notes. Rows new to the list go to its end, so its order can differ from
// the rows' order.
bool get_all_workspaces(G3Context* ctx)
{
    CHECK(ctx, "get_all_workspaces: context is NULL");
    CHECK(ctx->db, "get_all_workspaces: db is NULL");
    // 1.
    Arena arena = {};
    DbUserReq req = {ctx->local_user_id};
    DbWorkspaceList rows = {};
    // A failed query returns before the merge starts, so the list stays unchanged.
    if (db_get_all_workspaces(ctx->db, &arena, &req, &rows) != 0) {
        arena_free(&arena);
        return false;
    }
    // 2.
    uint8_t* keep = nullptr;
    // `keep` runs parallel to the list, one byte per entry, and must grow with each append. With
    // list A, B and rows B, C it goes from 0,0 to 0,1 to 0,1,1; A is then removed and B, C remain.
    // That last pass runs from the end, so a removal does not shift the entries still to be
    // checked.
    arrsetlen(keep, arrlen(ctx->workspaces));
    if (arrlen(keep)) memset(keep, 0, (size_t)arrlen(keep));
    // 3.
    for (uint64_t r = 0; r < rows.count; r++) {
        const char* id = db_uuid_to_str(&arena, rows.rows[r].id);
        int64_t at = ws__index(ctx->workspaces, id);
        if (at >= 0) {
            ctx->workspaces[at].name = create_text_from_char_string(rows.rows[r].name);
            keep[at] = 1;
            continue;
        }
        Workspace* w = ws__append(&ctx->workspaces, id, rows.rows[r].name);
        arrput(keep, 1);
        // Notes are read only for an entry just added; a known entry took the `continue` above and
        // keeps the ones it has.
        db_notes_load_for_surface(ctx->db, WORKSPACE_NOTES_SURFACE, w->id, w->notes, &w->notes_count,
                                  NOTES_PER_SURFACE_MAX);
    }
    // 4.
    for (int64_t i = arrlen(ctx->workspaces) - 1; i >= 0; i--)
        if (!keep[i]) ws__remove(&ctx->workspaces, i);
    arrfree(keep);
    arena_free(&arena);
    return true;
}

void touch_current_workspace(G3Context* ctx)
{
    CHECK(ctx, "touch_current_workspace: context is NULL");
    CHECK(ctx->db, "touch_current_workspace: db is NULL");
    if (uuid_is_none(ctx->current_workspace_id)) return;
    // This empties the shared frame arena, so a caller must not hold anything allocated from it
    // across this call.
    arena_reset(&ctx->frame_arena);
    DbIdReq req = {};
    req.user_id = ctx->local_user_id;
    if (!ws__id_bytes(ctx->current_workspace_id, req.id)) return;
    uint8_t flag = 0;
    int rc = db_touch_workspace(ctx->db, &ctx->frame_arena, &req, &flag);
    // The failure is only logged; the caller gets no result.
    if (rc != 0) fprintf(stderr, "touch_current_workspace: db_touch_workspace failed (%d)\n", rc);
}

// ---- Any role -----------------------------------------------------------------------------

// One kind-14 item; an upsert's name goes into `blob` (1 + WORKSPACE_NAME_MAX bytes).
static void ws__item(uint8_t op, const char* workspace_id, const char* name, NetMutItem* it, uint8_t* blob)
{
    // 1.
    memset(it, 0, sizeof *it);
    it->kind = NET_KIND_WORKSPACE;
    it->op = op;
    snprintf(it->entity_id, sizeof it->entity_id, "%.63s", workspace_id);
    // 2.
    if (op == NET_MUT_OP_UPSERT) {
        // Only an upsert needs a name. A delete leaves the blob pointer and length at the zero set
        // above.
        CHECK(name, "net_workspace_send_op: name NULL on UPSERT");
        size_t len = strlen(name);
        CHECK(len <= WORKSPACE_NAME_MAX, "net_workspace_send_op: field blob overflow");
        // The name is stored without a terminator: "Plan" becomes the byte 4 and four letters,
        // with blob_len 5.
        blob[0] = (uint8_t)len;
        memcpy(blob + 1, name, len);
        it->blob = blob;
        it->blob_len = (uint32_t)len + 1;
    }
}

// Describes an entity as it is now, looked up in the local list: an upsert with the current name
// when it is there, a delete when it is not. The capacity is checked here because ws__item writes
// to the blob without knowing its size.
bool workspace_mut_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                         uint32_t blob_cap, char*)
{
    CHECK(entity_id, "workspace_mut_state: entity_id NULL");
    G3Context* ctx = g3_context();
    if (!uuid_is_valid(entity_id) || blob_cap < 1 + WORKSPACE_NAME_MAX) return false;
    int64_t at = ws__index(ctx->workspaces, entity_id);
    ws__item(at < 0 ? NET_MUT_OP_DELETE : NET_MUT_OP_UPSERT, entity_id,
             at < 0 ? nullptr : ctx->workspaces[at].name.buffer, out, blob);
    return true;
}

// The host's result is true even when no broadcast hook is set, a participant's is what its hook
// returns, and outside a session nothing is sent and the result is false.
bool net_workspace_send_op(G3Context* ctx, uint8_t op, const char* workspace_id, const char* name)
{
    (void)ctx;
    CHECK(workspace_id, "net_workspace_send_op: id NULL");
    // 1-2.
    NetMutItem* it = &s_workspace.item;
    ws__item(op, workspace_id, name, it, s_workspace.name_blob);
    // 3.
    switch (net_role()) {
    case NET_ROLE_HOST:
        if (g_net_hooks.host_broadcast_mutations) g_net_hooks.host_broadcast_mutations(0, "", 0, it, 1);
        return true;
    case NET_ROLE_CLIENT:
        return g_net_hooks.client_send_mutations && g_net_hooks.client_send_mutations("", 0, it, 1);
    default:
        return false;
    }
}

// A participant's own workspaces are not in host_workspaces, so they take the local path and are
// not sent. The id must be the caller's own copy, not a pointer into a list entry, because it is
// read again after that entry is removed.
bool delete_workspace(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "delete_workspace: context is NULL");
    // 1.
    CHECK(workspace_id && !map_id_is_null(workspace_id), "delete_workspace: id is NULL");
    // 2.
    if (net_role() == NET_ROLE_CLIENT && ws__index(ctx->host_workspaces, workspace_id) >= 0) {
        // The mirror changes without waiting for the host, and the result is true whether or not
        // the send went out.
        net_client_apply_workspace_delete(workspace_id);
        net_workspace_send_op(ctx, NET_MUT_OP_DELETE, workspace_id, nullptr);
        return true;
    }
    // 3.
    bool ok = delete_workspace_local(ctx, workspace_id);
    // Sent only after the database accepted the deletion, so participants are not told of one that
    // failed.
    if (ok && net_role() == NET_ROLE_HOST) net_workspace_send_op(ctx, NET_MUT_OP_DELETE, workspace_id, nullptr);
    return ok;
}

// Chooses its route as delete_workspace does. When an item is sent, the name must fit in
// WORKSPACE_NAME_MAX bytes, since ws__item checks that.
bool set_workspace_name(G3Context* ctx, const char* workspace_id, const Text* name)
{
    CHECK(ctx, "set_workspace_name: context is NULL");
    // 1.
    CHECK(workspace_id && !map_id_is_null(workspace_id), "set_workspace_name: workspace_id is NULL");
    CHECK(ctx->db, "set_workspace_name: db is NULL");
    CHECK(name, "set_workspace_name: name is NULL");
    // 2.
    if (net_role() == NET_ROLE_CLIENT && ws__index(ctx->host_workspaces, workspace_id) >= 0) {
        net_client_apply_workspace_rename(workspace_id, name->buffer);
        net_workspace_send_op(ctx, NET_MUT_OP_UPSERT, workspace_id, name->buffer);
        return true;
    }
    // 3.
    bool ok = set_workspace_name_local(ctx, workspace_id, name);
    if (ok && net_role() == NET_ROLE_HOST) net_workspace_send_op(ctx, NET_MUT_OP_UPSERT, workspace_id, name->buffer);
    return ok;
}

// ---- Participant: the host mirror ---------------------------------------------------------

void net_client_apply_workspace_create(const char* workspace_id, const char* name)
{
    CHECK(workspace_id, "net_client_apply_workspace_create: id NULL");
    CHECK(name, "net_client_apply_workspace_create: name NULL");
    G3Context* ctx = g3_context();
    // A known id only gets the new name, so a repeated create adds no second entry and the maps
    // already held stay. This lets workspace_mut_apply use it for every upsert.
    int64_t at = ws__index(ctx->host_workspaces, workspace_id);
    if (at >= 0)
        ctx->host_workspaces[at].name = create_text_from_char_string(name);
    else
        ws__append(&ctx->host_workspaces, workspace_id, name);
}

// An unknown id is ignored here, while net_client_apply_workspace_create would add it.
void net_client_apply_workspace_rename(const char* workspace_id, const char* name)
{
    CHECK(workspace_id, "net_client_apply_workspace_rename: id NULL");
    CHECK(name, "net_client_apply_workspace_rename: name NULL");
    G3Context* ctx = g3_context();
    int64_t at = ws__index(ctx->host_workspaces, workspace_id);
    if (at >= 0) ctx->host_workspaces[at].name = create_text_from_char_string(name);
}

void net_client_apply_workspace_delete(const char* workspace_id)
{
    CHECK(workspace_id, "net_client_apply_workspace_delete: id NULL");
    G3Context* ctx = g3_context();
    // 1.
    int64_t at = ws__index(ctx->host_workspaces, workspace_id);
    if (at >= 0) ws__remove(&ctx->host_workspaces, at);
    // 2.
    if (!ctx->viewing_host_workspace || !map_id_equal(ctx->current_workspace_id, workspace_id)) return;
    // Both marks are cleared before the view changes, so the steps below no longer see the removed
    // workspace as the current one.
    map_id_set_null(ctx->current_workspace_id);
    ctx->viewing_host_workspace = 0;
    if (!uuid_is_none(ctx->current_map_id)) {
        leave_map_to_workspace(ctx);
    } else {
        // With no map open there is nothing to leave, so the interface flags are set to the
        // workspace view directly.
        ui_state = UI_STATE_WORKSPACE;
        ui_hide_transient_panels();
        map_view_ready = 0;
        node_graph_visible = 1;
    }
    // 3.
    workspace_show_first_local(ctx);
}

void workspace_show_first_local(G3Context* ctx)
{
    // With an empty list the current workspace id is not touched here;
    // net_client_apply_workspace_delete has already cleared it by then.
    CHECK(ctx, "workspace_show_first_local: ctx NULL");
    if (arrlen(ctx->workspaces) > 0)
        ui_set_current_workspace(ctx->workspaces[0].id);
    else if (g_node_graph_hooks.clear)
        g_node_graph_hooks.clear();
}

void net_client_apply_workspace_snapshot(const char* const* ids, const char* const* names, int32_t count)
{
    CHECK(ids || count <= 0, "net_client_apply_workspace_snapshot: ids NULL with count>0");
    CHECK(names || count <= 0, "net_client_apply_workspace_snapshot: names NULL with count>0");
    G3Context* ctx = g3_context();
    // 1.
    if (g_notes_hooks.destroy_all_remote_chains) g_notes_hooks.destroy_all_remote_chains(ctx);
    // 2. The storage is kept; the maps of the old entries are freed.
    for (int64_t i = 0; i < arrlen(ctx->host_workspaces); i++) {
        Workspace* ws = &ctx->host_workspaces[i];
        for (int64_t k = 0; k < arrlen(ws->maps); k++) free_map_inner_arrays(&ws->maps[k]);
        arrfree(ws->maps);
    }
    if (ctx->host_workspaces) arrsetlen(ctx->host_workspaces, 0);
    // 3. An entry whose id is not one (the all-zero id among them) could not be told apart or
    // reached by any later item: it is left out.
    for (int32_t i = 0; i < count; i++)
        if (uuid_is_valid(ids[i])) ws__append(&ctx->host_workspaces, ids[i], names[i]);
    // 4.
    if (count <= 0) {
        // The current id is cleared only while it names a host workspace; otherwise it belongs to
        // the local list and must survive an empty snapshot.
        if (ctx->viewing_host_workspace) map_id_set_null(ctx->current_workspace_id);
        ctx->viewing_host_workspace = 0;
    }
}

// ---- Apply of kind 14 ---------------------------------------------------------------------

bool workspace_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    // An unknown op, an invalid id or an empty name counts as handled on a participant (true) but
    // as refused on the host (false). A name that cannot be read is false for both.
    CHECK(scope_id, "workspace_mut_apply: scope_id NULL");
    CHECK(entity_id, "workspace_mut_apply: entity_id NULL");
    CHECK(rb, "workspace_mut_apply: rb NULL");
    G3Context* ctx = g3_context();
    // 1. Only the canonical text: another spelling of the same id would be stored under an id
    // other than the sender's, and the all-zero id means "none" to the local list (a fresh id).
    if (op > NET_MUT_OP_DELETE || !uuid_is_valid(entity_id)) return is_client != 0;
    // 2.
    if (op == NET_MUT_OP_DELETE) {
        if (is_client) {
            net_client_apply_workspace_delete(entity_id);
            return true;
        }
        // Not delete_workspace, which on the host would broadcast the item a second time.
        return workspace_deleted_by_peer(entity_id);
    }
    // 3.
    s_workspace.recv_name[0] = 0;
    // Reads the length byte and name that ws__item wrote on the sending side.
    if (!net_rb_str8(rb, s_workspace.recv_name, sizeof s_workspace.recv_name)) {
        s_workspace.recv_name[0] = 0;
        return false;
    }
    // 4.
    if (!s_workspace.recv_name[0]) return is_client != 0;
    // 5.
    if (is_client) {
        net_client_apply_workspace_create(entity_id, s_workspace.recv_name);
        return true;
    }
    // 6.
    Text name = create_text_from_char_string(s_workspace.recv_name);
    // An upsert does not say whether it is new: the rename is tried first, and an id missing from
    // the list falls through to the create. Neither call sends anything.
    if (set_workspace_name_local(ctx, entity_id, &name)) return true;
    // Passing the sender's id makes both sides know the workspace by the same one.
    return new_workspace_local(ctx, &name, entity_id, nullptr);
}
