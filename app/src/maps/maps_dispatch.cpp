// Mutation dispatch: a participant's batch applied by the host (committed once per kind and
// forwarded to the other participants), a host's batch applied by a participant, and the two
// map lookups the map kinds share.
#include "model/registry.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "maps/workspace.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(maps_dispatch, "app/src/maps/maps_dispatch.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_dispatch_fatal, cond, msg)

namespace {

struct {
    uint32_t batch_counter;
    NetMutItem forward[NET_MUTATION_CHUNK_MAX];  // overwritten by every host batch
} s_dispatch;

// Kind 0 (scope: the map): the frame as the host's map holds it, its delete when the map has no
// such frame, or the map's delete when the host has no such map.
bool dispatch__cellframe_state(const char* scope_id, uint8_t, const char* entity_id, NetRb*, NetMutItem* out,
                               uint8_t* blob, uint32_t blob_cap, char*)
{
    if (!uuid_is_valid(entity_id)) return false;
    Uuid ws;
    const Map* m = host_find_map_by_id_str(g3_context(), scope_id, ws);
    if (!m) return map_gone_state(scope_id, out);
    for (ptrdiff_t i = 0; i < arrlen(m->cellframes); i++)
        if (map_id_equal(m->cellframes[i].cellframe_id, entity_id))
            return g3_cellframe_upsert_item(&m->cellframes[i], out, blob, blob_cap);
    memset(out, 0, sizeof *out);
    out->kind = NET_KIND_CELLFRAME;
    out->op = NET_MUT_OP_DELETE;
    snprintf(out->entity_id, sizeof out->entity_id, "%.36s", entity_id);
    return true;
}

// Kind 6 (scope: the map; both ops' blobs start with the key): the object's free position as the
// host's map holds it, its delete when the map has none, or the map's delete.
bool dispatch__free_pos_state(const char* scope_id, uint8_t, const char* entity_id, NetRb* sent, NetMutItem* out,
                              uint8_t* blob, uint32_t blob_cap, char*)
{
    uint64_t rh = 0, ch = 0;
    char obj[NET_ENTITY_ID_CAP];
    if (!net_rb_u64(sent, &rh) || !net_rb_u64(sent, &ch) || !net_rb_str8(sent, obj, sizeof obj) || rh == 0 || ch == 0)
        return false;
    char expect[NET_ENTITY_ID_CAP];
    snprintf(expect, sizeof expect, NET_U64_HEX_FMT, g3_cfp_pack3(rh, ch, obj));
    if (strcmp(expect, entity_id) != 0) return false;
    Uuid ws;
    Map* m = host_find_map_by_id_str(g3_context(), scope_id, ws);
    if (!m) return map_gone_state(scope_id, out);
    const CellFreePos* e = g3_map_free_pos_lookup_obj(m, rh, ch, obj);
    // A key a peer made collide names another object: not this one's position.
    if (e && (e->row_hash != rh || e->col_hash != ch || strcmp(e->object_id, obj) != 0)) e = nullptr;
    return fp_mut_item(rh, ch, obj, e, out, blob, blob_cap);
}

const NetEntityOps kCellframeOps = {"cellframe", cellframe_mut_apply, cellframe_mut_commit, nullptr,
                                    dispatch__cellframe_state};
const NetEntityOps kFreePosOps = {"free_pos", free_pos_mut_apply, free_pos_mut_commit, free_pos_mut_client_commit,
                                  dispatch__free_pos_state};
const NetEntityOps kWorkspaceOps = {"workspace", workspace_mut_apply, nullptr, nullptr, workspace_mut_state};

const NetEntityOps* dispatch__ops(uint8_t kind)
{
    const NetEntityOps* ops = net_entity_lookup(kind);
    return ops && ops->apply ? ops : nullptr;
}

bool dispatch__apply(const NetEntityOps* ops, uint8_t is_client, const char* scope_id, const NetMutationItemIn* it)
{
    NetRb rb;
    net_rb_init(&rb, it->blob, it->blob_len);
    return ops->apply(is_client, scope_id, it->op, it->entity_id, &rb);
}

// Runs each distinct commit of the first `count` items once, in order of first appearance.
// Kinds that share one commit function (heading and label_shift) run it once.
void dispatch__commits(const NetMutationItemIn* items, int32_t count, bool host, const char* scope_id,
                       uint32_t sender)
{
    bool seen[NET_ENTITY_KINDS] = {};
    const void* called[NET_ENTITY_KINDS];
    int ncalled = 0;
    for (int32_t i = 0; i < count; i++) {
        uint8_t kind = items[i].kind;
        if (kind > NET_ENTITY_KIND_MAX || seen[kind]) continue;
        seen[kind] = true;
        const NetEntityOps* ops = net_entity_lookup(kind);
        const void* f = !ops ? nullptr : host ? (const void*)ops->commit : (const void*)ops->client_commit;
        if (!f) continue;
        bool done = false;
        for (int k = 0; k < ncalled && !done; k++) done = called[k] == f;
        if (done) continue;
        CHECK(ncalled < NET_ENTITY_KINDS, host ? "net_mutation_host_apply: commit fn table overflow"
                                               : "net_mutation_client_apply: commit fn table overflow");
        called[ncalled++] = f;
        if (host)
            ops->commit(scope_id, sender);
        else
            ops->client_commit(scope_id);
    }
}

}  // namespace

// ---- Dispatch -----------------------------------------------------------------------------

namespace {

// Checks the preconditions and counts the batch.
void dispatch__begin(bool host, const char* scope_id, const NetMutationItemIn* items, int32_t count)
{
    CHECK(scope_id, host ? "net_mutation_host_apply: scope_id NULL" : "net_mutation_client_apply: scope_id NULL");
    CHECK(count >= 0, host ? "net_mutation_host_apply: count negative" : "net_mutation_client_apply: count negative");
    CHECK(count <= NET_MUTATION_CHUNK_MAX, host ? "net_mutation_host_apply: count exceeds chunk cap"
                                                : "net_mutation_client_apply: count exceeds chunk cap");
    CHECK(items || count == 0, host ? "net_mutation_host_apply: items NULL" : "net_mutation_client_apply: items NULL");
    s_dispatch.batch_counter++;
}

// Applies the items in order and returns how many ran before the batch stopped: at an unknown
// kind (status 9) in both roles, at a refused item (status 8) on the host only; a participant
// skips what it cannot use.
int32_t dispatch__apply_items(bool host, const char* scope_id, const NetMutationItemIn* items, int32_t count,
                              uint8_t* out_status)
{
    *out_status = NET_MUT_STATUS_OK;
    for (int32_t i = 0; i < count; i++) {
        const NetEntityOps* ops = dispatch__ops(items[i].kind);
        if (!ops) {
            *out_status = NET_MUT_STATUS_STOPPED;
            return i;
        }
        if (!dispatch__apply(ops, host ? 0 : 1, scope_id, &items[i]) && host) {
            *out_status = NET_MUT_STATUS_REFUSED;
            return i;
        }
    }
    return count;
}

}  // namespace

uint8_t net_mutation_host_apply(uint32_t sender_conn, const char* scope_id, uint32_t batch_id,
                                const NetMutationItemIn* items, int32_t count)
{
    // 1.
    dispatch__begin(true, scope_id, items, count);
    // 2. The first item that names an unknown kind or is refused stops the batch.
    uint8_t status;
    int32_t applied = dispatch__apply_items(true, scope_id, items, count, &status);
    // 3. The items applied before a stop are committed and forwarded all the same: left applied
    // in memory only, the host's records, its database and the other participants would differ.
    dispatch__commits(items, applied, true, scope_id, sender_conn);
    // 4. The forwarded blobs are the received ones, byte for byte.
    if (applied > 0) {
        for (int32_t i = 0; i < applied; i++) {
            NetMutItem* f = &s_dispatch.forward[i];
            memset(f, 0, sizeof *f);
            f->kind = items[i].kind;
            f->op = items[i].op;
            snprintf(f->entity_id, sizeof f->entity_id, "%.63s", items[i].entity_id);
            f->blob = items[i].blob;
            f->blob_len = items[i].blob_len;
        }
        if (g_net_hooks.host_broadcast_mutations)
            g_net_hooks.host_broadcast_mutations(sender_conn, scope_id, batch_id, s_dispatch.forward, applied);
    }
    // 5.
    return status;
}

uint8_t net_mutation_client_apply(const char* scope_id, const NetMutationItemIn* items, int32_t count)
{
    // 1.
    dispatch__begin(false, scope_id, items, count);
    if (count == 0) return NET_MUT_STATUS_OK;
    // 2. An unknown kind stops the batch.
    uint8_t status;
    int32_t applied = dispatch__apply_items(false, scope_id, items, count, &status);
    // 3. A stopped batch commits nothing: the host answered its sender with a refusal.
    if (status == NET_MUT_STATUS_OK) dispatch__commits(items, applied, false, scope_id, 0);
    // 4. A participant never forwards.
    return status;
}

uint32_t maps_mutation_batch_counter(void) { return s_dispatch.batch_counter; }

void maps_dispatch_register_kinds(void)
{
    net_entity_register_kind(NET_KIND_CELLFRAME, &kCellframeOps);
    net_entity_register_kind(NET_KIND_FREE_POS, &kFreePosOps);
    net_entity_register_kind(NET_KIND_WORKSPACE, &kWorkspaceOps);
}

// ---- Lookups ------------------------------------------------------------------------------

Map* host_find_map_by_id_str(G3Context* ctx, const char* map_id, char* out_ws_id)
{
    CHECK(ctx, "host_find_map_by_id_str: ctx NULL");
    CHECK(map_id, "host_find_map_by_id_str: map_id NULL");
    CHECK(out_ws_id, "host_find_map_by_id_str: out_ws_id NULL");
    // 1.
    map_id_set_null(out_ws_id);
    // 2.
    if (!uuid_is_valid(map_id)) return nullptr;
    // 3.
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++) {
            if (!map_id_equal(ws->maps[i].id, map_id)) continue;
            memcpy(out_ws_id, ws->id, UUID_TEXT_SIZE);
            return &ws->maps[i];
        }
    }
    return nullptr;
}

Map* find_mirror_map_by_id_str(G3Context* ctx, const char* map_id)
{
    CHECK(ctx, "find_mirror_map_by_id_str: ctx NULL");
    if (!map_id) return nullptr;
    return find_map_in_workspaces(ctx->host_workspaces, map_id);
}
