// Links between maps of the node graph and folded node slots as mutation kinds: 17 connection
// (kept in both maps) and 18 slot collapse, with the host's replay of collapsed slots to a
// joining participant.
#include "model/ports_collab.h"
#include "model/registry.h"
#include "maps/maps.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "model/ports_mapview.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Builds, applies and replays two kinds of item: a link between two maps and a folded slot of one
// map. Writers encode the fields into a blob the caller owns. The applies decode and check such a
// blob, then change either the host's local records, which are persisted at once, or a
// participant's mirror. A link travels once, lower id first, but is stored in both maps, each
// entry seen from its own side. The collapse apply and the join replay work in the static buffers
// of s_links, so neither may be entered again while it runs.
OS_FATAL_MODULE(maps_links_mut, "app/src/maps/maps_links_mut.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_links_mut_fatal, cond, msg)

namespace {

enum {
    CONNECTION_ID_READ_CAP = 37,  // an id of a connection blob is at most 36 bytes
    SLOT_MEMBER_READ_CAP = 64,    // a member id of a collapse blob is at most 63 bytes
    // Room for every slot of one map at full blob size, because the join replay packs all
    // collapsed slots of a map into one frame.
    COLLAPSE_REPLAY_BLOB = (int)MAP_NODE_SLOTS * (int)SLOT_COLLAPSE_BLOB_CAP,  // 38,952
};

// Decoded member ids of one slot_collapse apply.
struct LinksState {
    char members[MAP_SLOT_MEMBERS_MAX][SLOT_MEMBER_READ_CAP];
    // Points into members, since the map writer and the graph hooks take an array of strings. Just
    // the first kept entries belong to the running apply; later ones may be left over from an
    // earlier item.
    const char* member_ptrs[MAP_SLOT_MEMBERS_MAX];
    // The items of one map point into this buffer during the join replay, so it must stay
    // unchanged until their frame has been written.
    uint8_t replay_blob[COLLAPSE_REPLAY_BLOB];
    uint8_t replay_frame[NET_FRAME_MAX];
};
LinksState s_links;

// The result is what an apply returns for an item that reads but cannot be used. A participant
// gets true and passes over the item; the host gets false, which refuses it.
bool links__unusable(uint8_t is_client) { return is_client != 0; }

// The lower of the two maps of a link is the one whose id does not compare greater; on equal ids
// the map the link starts from.
bool links__from_is_lower(const char* from, const char* to) { return strncmp(from, to, 36) <= 0; }

// Removes the entry that matches on target and on both slots. A link that is not there is no
// error, so a repeated delete leaves the map as it is. One removal is enough, because
// connection_add_unique lets no second equal entry in.
bool links__remove_first(Map* m, const char* target, uint8_t from_slot, uint8_t to_slot)
{
    for (ptrdiff_t i = 0; i < arrlen(m->connections); i++) {
        const MapConnection* c = &m->connections[i];
        if (c->from_slot == from_slot && c->to_slot == to_slot && map_id_equal(c->target_map_id, target)) {
            arrdel(m->connections, i);
            return true;
        }
    }
    return false;
}

// The slots are seen from m: from_slot lies on m and to_slot on the target, so a caller swaps them
// for the other end. Any op but upsert removes, which is why callers check the op's range first.
void links__change(Map* m, const char* target, uint8_t from_slot, uint8_t to_slot, uint8_t op)
{
    if (op == NET_MUT_OP_UPSERT)
        connection_add_unique(m, target, from_slot, to_slot);
    else
        links__remove_first(m, target, from_slot, to_slot);
}

// A null workspace or an unknown id gives null. The pointer leads into ws->maps, so it holds only
// until that array grows, shrinks or moves.
Map* links__in_ws(Workspace* ws, const char* map_id)
{
    if (!ws) return nullptr;
    for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++)
        if (map_id_equal(ws->maps[i].id, map_id)) return &ws->maps[i];
    return nullptr;
}

// Writes the slot as decimal text: slot 2 becomes "2". slot_collapse_mut_apply takes back exactly
// one digit from 0 to 3, so both ends must change together if the form does.
void links__slot_entity_id(uint8_t slot, char* out, size_t cap)
{
    CHECK(slot < MAP_NODE_SLOTS, "slot_collapse_entity_id: bad slot");
    snprintf(out, cap, "%u", (unsigned)slot);
    CHECK(out[0], "slot_collapse_entity_id: empty id");
}

}  // namespace

// FNV-1a: xor in a byte, then multiply by the 64-bit FNV prime, wrapping modulo 2^64. The running
// hash comes in as h, so fields can be chained: hashing "ab" equals hashing "a" and passing that
// result in for "b". With n of 0, h comes back unchanged.
uint64_t fnv1a64_bytes(uint64_t h, const void* bytes, size_t n)
{
    const uint8_t* b = (const uint8_t*)bytes;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

// ---- Kind 17: connection --------------------------------------------------------------------

int g3_connection_mutation(const char* from_map_id, uint8_t from_slot, const char* to_map_id, uint8_t to_slot,
                           uint8_t op, NetMutItem* item, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(item, "g3_connection_mutation: item NULL");
    CHECK(blob, "g3_connection_mutation: blob NULL");
    CHECK(from_map_id, "g3_connection_mutation: from NULL");
    CHECK(to_map_id, "g3_connection_mutation: to NULL");
    CHECK(op <= NET_MUT_OP_DELETE, "g3_connection_mutation: bad op");
    CHECK(from_map_id[0] && to_map_id[0], "connection_entity_id: empty id");
    // The ends are put in order so that a link gives the same blob from whichever map it is named.
    // From id "b..." slot 1 to id "a..." slot 2 is written as "a...", 2, "b...", 1, and so is the
    // same link given the other way round. Each slot must move together with its id.
    bool from_lower = links__from_is_lower(from_map_id, to_map_id);
    const char* lo = from_lower ? from_map_id : to_map_id;
    const char* hi = from_lower ? to_map_id : from_map_id;
    uint8_t lo_slot = from_lower ? from_slot : to_slot, hi_slot = from_lower ? to_slot : from_slot;
    size_t lo_n = strnlen(lo, 36), hi_n = strnlen(hi, 36);
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    // A length byte, the id and its slot, for the lower end and then the higher.
    // links__read_connection reads in this order, so the two must change together. With ids of 36
    // bytes this comes to 2 * (1 + 36 + 1) = 76 bytes.
    net_wb_u8(&wb, (uint8_t)lo_n);
    net_wb_bytes(&wb, lo, lo_n);
    net_wb_u8(&wb, lo_slot);
    net_wb_u8(&wb, (uint8_t)hi_n);
    net_wb_bytes(&wb, hi, hi_n);
    net_wb_u8(&wb, hi_slot);
    CHECK(wb.ok, "g3_connection_mutation: field blob overflow");
    memset(item, 0, sizeof *item);
    item->kind = NET_KIND_CONNECTION;
    item->op = op;
    snprintf(item->entity_id, sizeof item->entity_id, NET_U64_HEX_FMT,
             map_connection_entity_hash(from_map_id, from_slot, to_map_id, to_slot));
    // The item borrows the caller's buffer, which must stay alive and unchanged until the item has
    // been sent or encoded.
    item->blob = blob;
    item->blob_len = (uint32_t)wb.pos;
    return 1;
}

// The item goes out under the workspace that holds the from map, found here by lookup. Nothing is
// sent when this peer is not the host, when no broadcast hook is set or when the host does not
// have the from map.
void broadcast_connection_if_host(G3Context* ctx, uint32_t leave_out, const char* from_map_id, uint8_t from_slot,
                                  const char* to_map_id, uint8_t to_slot, uint8_t op)
{
    CHECK(ctx, "broadcast_connection_if_host: context NULL");
    CHECK(from_map_id, "broadcast_connection_if_host: from NULL");
    CHECK(to_map_id, "broadcast_connection_if_host: to NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast_mutations) return;
    Uuid ws_id;
    if (!host_find_map_by_id_str(ctx, from_map_id, ws_id)) return;
    uint8_t blob[CONNECTION_BLOB_CAP];
    NetMutItem item;
    g3_connection_mutation(from_map_id, from_slot, to_map_id, to_slot, op, &item, blob, sizeof blob);
    g_net_hooks.host_broadcast_mutations(leave_out, ws_id, 0, &item, 1);
}

// Shows a participant's own link change in its mirror without waiting for the host. The ends are
// swapped where needed, because connection_apply_local takes the lower one first.
void g3_connection_apply_client_local(const char* from_map_id, uint8_t from_slot, const char* to_map_id,
                                      uint8_t to_slot, uint8_t op)
{
    CHECK(from_map_id, "g3_connection_apply_client_local: from NULL");
    CHECK(to_map_id, "g3_connection_apply_client_local: to NULL");
    G3Context* ctx = g3_context();
    if (links__from_is_lower(from_map_id, to_map_id))
        connection_apply_local(ctx, 1, ctx->current_workspace_id, from_map_id, from_slot, to_map_id, to_slot, op);
    else
        connection_apply_local(ctx, 1, ctx->current_workspace_id, to_map_id, to_slot, from_map_id, from_slot, op);
}

// Each end is changed on its own, so a link whose other map is not found still changes in the map
// that is there. The caller passes the ends lower first and has checked the slots.
void connection_apply_local(G3Context* ctx, uint8_t is_client, const char* ws_id, const char* lower_id,
                            uint8_t lower_slot, const char* higher_id, uint8_t higher_slot, uint8_t op)
{
    CHECK(ctx, "connection_apply_local: ctx NULL");
    CHECK(op <= NET_MUT_OP_DELETE, "connection_apply_local: bad op");
    CHECK(lower_id && higher_id, "connection_apply_local: id NULL");
    if (is_client) {
        Map* a = find_mirror_map_by_id_str(ctx, lower_id);
        if (a) links__change(a, higher_id, lower_slot, higher_slot, op);
        Map* b = find_mirror_map_by_id_str(ctx, higher_id);
        // The second end stores the link mirrored, with its own slot first. For lower slot 1 and
        // higher slot 3, the lower map holds (higher, 1, 3) and the higher map (lower, 3, 1).
        // Without the swap a later delete would not match this entry.
        if (b) links__change(b, lower_id, higher_slot, lower_slot, op);
        if (ctx->viewing_host_workspace) ctx->reload_graph_requested = 1;
        if (mapmut__is_open_mirror(ctx, a) || mapmut__is_open_mirror(ctx, b)) mapmut__nav_buttons_rebuild();
        return;
    }
    CHECK(ws_id, "connection_apply_local: ws_id NULL");
    // Persisting may not move either record: both are looked up again after each write.
    Workspace* ws = mapmut__local_ws(ctx, ws_id);
    Map* a = links__in_ws(ws, lower_id);
    if (a) {
        links__change(a, higher_id, lower_slot, higher_slot, op);
        a->dirty = 1;
        g3_persist_map_and_refresh_baseline(ctx, a, nullptr);
    }
    // Searched for after the first map's write, not before it. When both ids are equal this is the
    // same map again, and it ends up with both directions; if the slots are equal too, the second
    // add finds the first entry and adds nothing.
    Map* b = links__in_ws(ws, higher_id);
    if (b) {
        links__change(b, lower_id, higher_slot, lower_slot, op);
        b->dirty = 1;
        g3_persist_map_and_refresh_baseline(ctx, b, nullptr);
    }
    if (map_id_equal(ctx->current_workspace_id, ws_id)) ctx->reload_graph_requested = 1;
}

namespace {

// The two ends of a connection's blob. 0: it does not read; -1: it reads, but ids in another form
// than the stored ones, or a slot past the last, would link maps nobody can reach; 1: usable.
int links__read_connection(NetRb* rb, char lower[CONNECTION_ID_READ_CAP], uint8_t* lower_slot,
                           char higher[CONNECTION_ID_READ_CAP], uint8_t* higher_slot)
{
    // The four reads run without a check between them; the code relies on rb->ok staying false
    // once a read has failed. The outputs mean nothing unless the result is 1.
    net_rb_str8(rb, lower, CONNECTION_ID_READ_CAP);
    net_rb_u8(rb, lower_slot);
    net_rb_str8(rb, higher, CONNECTION_ID_READ_CAP);
    net_rb_u8(rb, higher_slot);
    if (!rb->ok) return 0;
    if (!uuid_is_valid(lower) || !uuid_is_valid(higher) || *lower_slot >= MAP_NODE_SLOTS ||
        *higher_slot >= MAP_NODE_SLOTS)
        return -1;
    return 1;
}

// A null map counts as having no link, so connection_mut_state can pass the result of links__in_ws
// straight in.
bool links__has(const Map* m, const char* target_map_id, uint8_t from_slot, uint8_t to_slot)
{
    for (ptrdiff_t i = 0; m && i < arrlen(m->connections); i++) {
        const MapConnection* c = &m->connections[i];
        if (c->from_slot == from_slot && c->to_slot == to_slot && map_id_equal(c->target_map_id, target_map_id))
            return true;
    }
    return false;
}

}  // namespace

// Keeps the rule that a map holds an equal set of target, from_slot and to_slot once. The same
// target over other slots is a link of its own. False means that the entry was there already and
// nothing changed.
bool connection_add_unique(Map* m, const char* target_map_id, uint8_t from_slot, uint8_t to_slot)
{
    CHECK(m && target_map_id, "connection_add_unique: argument NULL");
    if (links__has(m, target_map_id, from_slot, to_slot)) return false;
    MapConnection c = {};
    snprintf(c.target_map_id, sizeof c.target_map_id, "%.36s", target_map_id);
    c.from_slot = from_slot;
    c.to_slot = to_slot;
    arrput(m->connections, c);
    return true;
}

// Builds the item that tells a sender how the link stands on the host. The ends come from the blob
// that was sent, since the entity id is just a hash of them. False means that there is no answer:
// the blob is unusable or the output buffer too small.
bool connection_mut_state(const char* scope_id, uint8_t, const char*, NetRb* sent, NetMutItem* out, uint8_t* blob,
                          uint32_t blob_cap, char*)
{
    CHECK(scope_id && sent && out && blob, "connection_mut_state: argument NULL");
    char lower[CONNECTION_ID_READ_CAP], higher[CONNECTION_ID_READ_CAP];
    uint8_t lower_slot = 0, higher_slot = 0;
    if (links__read_connection(sent, lower, &lower_slot, higher, &higher_slot) != 1 || blob_cap < CONNECTION_BLOB_CAP)
        return false;
    Workspace* ws = mapmut__local_ws(g3_context(), scope_id);
    // One map holding the link is enough for an upsert, each end being asked with its own slot
    // first. If neither holds it, or the workspace is not found, the answer is a delete.
    bool linked = links__has(links__in_ws(ws, lower), higher, lower_slot, higher_slot) ||
                  links__has(links__in_ws(ws, higher), lower, higher_slot, lower_slot);
    g3_connection_mutation(lower, lower_slot, higher, higher_slot, linked ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE, out,
                           blob, blob_cap);
    return true;
}

// The blob is read and checked in full before anything changes. A blob that does not read gives
// false on both sides, while a readable one with bad ids or slots is passed over by a participant
// and refused by the host.
bool connection_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "connection_mut_apply: scope_id NULL");
    CHECK(entity_id, "connection_mut_apply: entity_id NULL");
    CHECK(rb, "connection_mut_apply: rb NULL");
    if (op > NET_MUT_OP_DELETE) return links__unusable(is_client);
    char lower[CONNECTION_ID_READ_CAP], higher[CONNECTION_ID_READ_CAP];
    uint8_t lower_slot = 0, higher_slot = 0;
    int read = links__read_connection(rb, lower, &lower_slot, higher, &higher_slot);
    if (read == 0) return false;
    if (read < 0) return links__unusable(is_client);
    G3Context* ctx = g3_context();
    if (!is_client) {
        Workspace* ws = mapmut__local_ws(ctx, scope_id);
        // One end in the scope's workspace is enough, so a link left in one map after the other
        // was deleted can still be removed.
        if (!links__in_ws(ws, lower) && !links__in_ws(ws, higher)) return false;
    }
    connection_apply_local(ctx, is_client, scope_id, lower, lower_slot, higher, higher_slot, op);
    return true;
}

// ---- Kind 18: slot collapse -----------------------------------------------------------------

int g3_slot_collapse_mutation(uint8_t slot, bool collapsed, float anchor_x, float anchor_y,
                              const char* const* member_ids, int32_t member_count, NetMutItem* item, uint8_t* blob,
                              uint32_t blob_cap)
{
    CHECK(item, "g3_slot_collapse_mutation: item NULL");
    CHECK(blob, "g3_slot_collapse_mutation: blob NULL");
    CHECK(slot < MAP_NODE_SLOTS, "g3_slot_collapse_mutation: bad slot");
    memset(item, 0, sizeof *item);
    item->kind = NET_KIND_SLOT_COLLAPSE;
    item->op = collapsed ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE;
    links__slot_entity_id(slot, item->entity_id, sizeof item->entity_id);
    // An expanded slot is told by op and entity id alone. The blob pointer and length stay zero
    // from the memset, and the anchor and member arguments are ignored.
    if (!collapsed) return 1;
    int32_t n = member_count < 0 ? 0 : member_count > MAP_SLOT_MEMBERS_MAX ? MAP_SLOT_MEMBERS_MAX : member_count;
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    net_wb_f32(&wb, anchor_x);
    net_wb_f32(&wb, anchor_y);
    net_wb_u16(&wb, (uint16_t)n);
    // A missing id is still written, as an empty string. The reader takes exactly n strings, so
    // leaving one out would break the blob.
    for (int32_t i = 0; i < n; i++) net_wb_str8(&wb, member_ids && member_ids[i] ? member_ids[i] : "");
    CHECK(wb.ok, "g3_slot_collapse_mutation: field blob overflow");
    item->blob = blob;
    item->blob_len = (uint32_t)wb.pos;
    return 1;
}

// The scope is the map itself, unlike a link's, which is the workspace. The workspace looked up
// here just shows that the host has the map. The blob is static, so a call must finish before the
// next one starts.
void broadcast_slot_collapse_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id, uint8_t slot,
                                     bool collapsed, float anchor_x, float anchor_y, const char* const* member_ids,
                                     int32_t member_count)
{
    CHECK(ctx, "broadcast_slot_collapse_if_host: context NULL");
    CHECK(map_id, "broadcast_slot_collapse_if_host: host NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast_mutations) return;
    Uuid ws_id;
    if (!host_find_map_by_id_str(ctx, map_id, ws_id)) return;
    static uint8_t blob[SLOT_COLLAPSE_BLOB_CAP];
    NetMutItem item;
    g3_slot_collapse_mutation(slot, collapsed, anchor_x, anchor_y, member_ids, member_count, &item, blob, sizeof blob);
    g_net_hooks.host_broadcast_mutations(leave_out, map_id, 0, &item, 1);
}

// Replaces the slot's whole state and merges nothing: the old member list goes first in both
// cases. Expanding also puts the anchor back to zero. The record is changed in memory only;
// marking it dirty and saving it are left to the caller.
void slot_collapse_write_map(Map* m, uint8_t slot, bool expanded, float anchor_x, float anchor_y,
                             const char* const* member_ids, int32_t member_count)
{
    CHECK(m, "slot_collapse_write_map: m NULL");
    CHECK(slot < MAP_NODE_SLOTS, "slot_collapse_write_map: bad slot");
    CHECK(member_count >= 0, "slot_collapse_write_map: negative count");
    arrfree(m->slot_members[slot]);
    if (expanded) {
        // Clears this slot's bit and leaves the others: for slot 2 the mask is the complement of
        // 4, which is 0xFB.
        m->collapsed_slots &= (uint8_t)~(1u << slot);
        m->anchor_x[slot] = 0.0f;
        m->anchor_y[slot] = 0.0f;
        return;
    }
    m->collapsed_slots |= (uint8_t)(1u << slot);
    m->anchor_x[slot] = anchor_x;
    m->anchor_y[slot] = anchor_y;
    for (int32_t i = 0; i < member_count; i++) {
        Uuid id = {};
        const char* src = member_ids ? member_ids[i] : nullptr;
        // An id that is null or not valid is kept as the empty id. The zeroed buffer supplies the
        // terminator after the 36 bytes, and it makes equal ids equal in all their bytes for the
        // memcmp below.
        if (src && uuid_is_valid(src)) memcpy(id, src, 36);
        // The stored members of a slot are unique: a repeated id (a second empty one too) would
        // make every later save of the map fail.
        bool seen = false;
        for (ptrdiff_t k = 0; k < arrlen(m->slot_members[slot]) && !seen; k++)
            seen = memcmp(m->slot_members[slot][k], id, UUID_TEXT_SIZE) == 0;
        if (!seen) memcpy(*arraddnptr(m->slot_members[slot], 1), id, UUID_TEXT_SIZE);
    }
}

bool slot_collapse_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "slot_collapse_mut_apply: scope_id NULL");
    CHECK(entity_id, "slot_collapse_mut_apply: entity_id NULL");
    CHECK(rb, "slot_collapse_mut_apply: rb NULL");
    if (op > NET_MUT_OP_DELETE) return links__unusable(is_client);
    if (!(entity_id[0] >= '0' && entity_id[0] <= '3' && entity_id[1] == 0)) return links__unusable(is_client);
    uint8_t slot = (uint8_t)(entity_id[0] - '0');
    bool expanded = op == NET_MUT_OP_DELETE;
    float ax = 0.0f, ay = 0.0f;
    int32_t kept = 0;
    // An expand item carries no fields, so the reader is left alone and kept stays 0.
    if (!expanded) {
        uint16_t count = 0;
        net_rb_f32(rb, &ax);
        net_rb_f32(rb, &ay);
        net_rb_u16(rb, &count);
        char dropped[SLOT_MEMBER_READ_CAP];
        for (uint16_t i = 0; i < count && rb->ok; i++) {
            // Ids past the limit are read into a throwaway buffer, so the reader still walks the
            // whole blob and notices when it is cut short. With two ids too many, both land in
            // dropped and kept stays at MAP_SLOT_MEMBERS_MAX.
            char* dst = kept < MAP_SLOT_MEMBERS_MAX ? s_links.members[kept] : dropped;
            if (net_rb_str8(rb, dst, SLOT_MEMBER_READ_CAP) && kept < MAP_SLOT_MEMBERS_MAX) kept++;
        }
        if (!rb->ok) return false;
        // The anchor is stored in a column that holds no NaN: the map could never be saved again.
        if (!isfinite(ax) || !isfinite(ay)) return links__unusable(is_client);
    }
    for (int32_t i = 0; i < kept; i++) s_links.member_ptrs[i] = s_links.members[i];
    G3Context* ctx = g3_context();
    if (is_client) {
        Map* m = find_mirror_map_by_id_str(ctx, scope_id);
        // The map may be absent from the mirror. The graph hooks below are told all the same, by
        // map id.
        if (m) slot_collapse_write_map(m, slot, expanded, ax, ay, s_links.member_ptrs, kept);
        if (expanded) {
            if (g_node_graph_hooks.apply_remote_slot_expand) g_node_graph_hooks.apply_remote_slot_expand(scope_id, slot);
        } else if (g_node_graph_hooks.apply_remote_slot_collapse) {
            g_node_graph_hooks.apply_remote_slot_collapse(scope_id, slot, ax, ay, s_links.member_ptrs, kept);
        }
        return true;
    }
    Uuid ws_id;
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws_id);
    if (!m) return false;
    slot_collapse_write_map(m, slot, expanded, ax, ay, s_links.member_ptrs, kept);
    m->dirty = 1;
    bool current_ws = map_id_equal(ctx->current_workspace_id, ws_id);
    g3_persist_map_and_refresh_baseline(ctx, m, nullptr);
    if (current_ws) ctx->reload_graph_requested = 1;
    return true;
}

// Sends the joining connection one frame for each local map that has a collapsed slot. The first
// failed send ends the replay with false, and the maps after it are not sent. A peer that is not
// the host has nothing to replay and reports true.
bool net_slot_collapse_send_initial_sync_to(uint32_t conn)
{
    if (net_role() != NET_ROLE_HOST) return true;
    G3Context* ctx = g3_context();
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (ptrdiff_t k = 0; k < arrlen(ws->maps); k++) {
            const Map* m = &ws->maps[k];
            if (m->collapsed_slots == 0 || !m->id[0]) continue;
            NetMutItem items[MAP_NODE_SLOTS];
            int32_t n = 0;
            uint32_t used = 0;
            for (uint8_t slot = 0; slot < MAP_NODE_SLOTS; slot++) {
                if (!(m->collapsed_slots & (1u << slot))) continue;
                const char* ptrs[MAP_SLOT_MEMBERS_MAX];
                int32_t count = (int32_t)arrlen(m->slot_members[slot]);
                if (count > MAP_SLOT_MEMBERS_MAX) count = MAP_SLOT_MEMBERS_MAX;
                for (int32_t i = 0; i < count; i++) ptrs[i] = m->slot_members[slot][i];
                // Asks for room for a full-size blob although used grows by the real lengths.
                // Before the last slot at most MAP_NODE_SLOTS - 1 full blobs are used, so all of a
                // map's slots fit.
                CHECK(used + SLOT_COLLAPSE_BLOB_CAP <= sizeof s_links.replay_blob,
                      "slot_collapse join replay: fields blob overflow");
                g3_slot_collapse_mutation(slot, true, m->anchor_x[slot], m->anchor_y[slot], ptrs, count, &items[n],
                                          s_links.replay_blob + used, SLOT_COLLAPSE_BLOB_CAP);
                CHECK(items[n].blob_len <= 0xFFFF, "slot_collapse join replay: fields exceed u16");
                used += items[n].blob_len;
                n++;
            }
            NetWb wb;
            net_wb_init(&wb, s_links.replay_frame, sizeof s_links.replay_frame);
            CHECK(net_mutation_broadcast_frame_write(&wb, 0, m->id, items, n), "slot_collapse join replay: encode failed");
            if (!g_net_hooks.send_reliable || !g_net_hooks.send_reliable(conn, s_links.replay_frame, (uint32_t)wb.pos))
                return false;
        }
    }
    return true;
}
