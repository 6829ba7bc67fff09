// The legends of a map: paint order, flag bytes, the legend_order mutation kind and its replay.
#include "states/legend.h"

#include "axes/labels.h"
#include "model/ports_collab.h"
#include "model/registry.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_states.h"
#include "shell/g3.h"
#include "states/states.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// CHECK goes through the fatal handler declared here for this module, so a failed check is treated
// as a programming error. Input from a peer is tested separately in the apply function, which
// answers false instead.
OS_FATAL_MODULE(legend, "app/src/states/legend.cpp")

#define CHECK(cond, msg) OS_CHECK(legend_fatal, cond, msg)

namespace {

// Static buffers shared between calls. A later call overwrites what an earlier one left, so
// nothing may keep a pointer into them, and replay_blob must stay untouched until the frame built
// from it is complete.
struct LegendModule {
    LegendEntryStaged staged[LEGEND_ENTRIES_MAX];  // one decoded item, for one apply call
    uint8_t replay_blob[LEGEND_ORDER_BLOB_CAP];
    uint8_t replay_frame[LEGEND_REPLAY_FRAME_CAP];
};
LegendModule s_legend;

// Indexed by LEGEND_WHICH_*, so the index that finds the name in an item also picks the list:
// "legend" gives 0 and "comp_legend" gives 1.
const char* const LEGEND_ENTITY[2] = {"legend", "comp_legend"};

bool legend__has_state(const State* states, int32_t state_count, const char* id)
{
    // With state_count 0 the loop does not run, so a NULL array is accepted together with a zero
    // count and the answer is false.
    for (int32_t i = 0; i < state_count; i++)
        if (uuid_equals(states[i].id, id)) return true;
    return false;
}

// The map's bytes for its layout mode: legend paint, comp paint and the two count modes.
struct LegendModeBytes {
    // The pointers lead into the Map record itself: writing through them changes the map, and they
    // must not be used after the record moves or is freed.
    uint8_t* legend_paint;
    uint8_t* comp_paint;
    // Indexed by LEGEND_WHICH_*: slot 0 is the legend's count mode, slot 1 the overlay legend's.
    uint8_t* count_mode[2];
};
LegendModeBytes legend__mode_bytes(Map* m)
{
    // The map id alone decides the mode. The four bytes of the other mode are not reachable
    // through the result, so toggling or cycling in one layout leaves the other layout's settings
    // as they were.
    bool free_layout = g3_map_id_is_decoupled(m->id);
    LegendModeBytes b;
    b.legend_paint = free_layout ? &m->legend_paint_decoupled : &m->legend_paint_coupled;
    b.comp_paint = free_layout ? &m->comp_legend_paint_decoupled : &m->comp_legend_paint_coupled;
    b.count_mode[0] = free_layout ? &m->legend_count_mode_decoupled : &m->legend_count_mode_coupled;
    b.count_mode[1] = free_layout ? &m->comp_legend_count_mode_decoupled : &m->comp_legend_count_mode_coupled;
    return b;
}

void legend__check_invariant(const LegendModeBytes& b)
{
    // With bytes of 0 and 1 the pairs (1, 0) and (0, 1) pass, while (0, 0) and (1, 1) stop here,
    // since no list or both lists would paint.
    CHECK(*b.legend_paint != *b.comp_paint, "legend/comp-legend paint invariant violated");
}

// Rebuilds a list from staged entries: only valid ids kept (else empty), flags 0 or 1.
void legend__list_from_staged(LegendEntry** list, const LegendEntryStaged* entries, int32_t count)
{
    // arrfree also sets the pointer to NULL, so arrput starts a new array. With count 0 the list
    // ends as NULL, which arrlen reads as length 0.
    arrfree(*list);
    for (int32_t i = 0; i < count; i++) {
        LegendEntry e = {};
        // An entry with an invalid id is still added, with an empty id, so the list keeps its
        // length and the other entries keep their positions.
        if (uuid_is_valid(entries[i].state_id)) memcpy(e.state_id, entries[i].state_id, UUID_TEXT_SIZE);
        // The byte may come straight from a received blob; a value such as 7 is stored as 1.
        e.color_hidden = entries[i].color_hidden ? 1 : 0;
        e.count_hidden = entries[i].count_hidden ? 1 : 0;
        arrput(*list, e);
    }
}

int32_t legend__stage(const LegendEntry* list, int32_t count, LegendEntryStaged* out)
{
    // `out` must have room for LEGEND_ENTRIES_MAX entries. A list of 70 is cut to its first 64,
    // and the return value tells the caller how many slots were filled.
    int32_t n = count < LEGEND_ENTRIES_MAX ? count : LEGEND_ENTRIES_MAX;
    for (int32_t i = 0; i < n; i++) {
        memset(&out[i], 0, sizeof out[i]);
        snprintf(out[i].state_id, sizeof out[i].state_id, "%s", list[i].state_id);
        out[i].color_hidden = list[i].color_hidden;
        out[i].count_hidden = list[i].count_hidden;
    }
    return n;
}

// The current view takes a received list; the resident cells stay visible while the window is
// fetched again under the new paint order.
void legend__install_into_view(int which, const LegendEntryStaged* entries, int32_t count)
{
    G3Context* ctx = g3_context();
    // The list is replaced before the hooks below run, so a hook that reads the view's list finds
    // the new one.
    legend__list_from_staged(which == LEGEND_WHICH_LEGEND ? &ctx->legend_entries : &ctx->comp_legend_entries, entries,
                             count);
    // Hooks may be unset, so each is tested and a missing one is skipped without stopping the
    // rest.
    if (g_labels_hooks.cell_window_reset_loaded) g_labels_hooks.cell_window_reset_loaded();
    if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    if (which == LEGEND_WHICH_LEGEND) {
        if (g_legend_panel_hooks.refresh_rows) g_legend_panel_hooks.refresh_rows();
    } else if (g_comp_legend_panel_hooks.refresh_rows) {
        g_comp_legend_panel_hooks.refresh_rows();
    }
    // The refetch goes last, once the new list is in place and the loaded window has been reset.
    if (g_labels_hooks.cell_data_query_refetch) g_labels_hooks.cell_data_query_refetch();
}

// Host: a received entry naming no stored state is left out. The map's saves would refuse its
// row (the legend tables refer to `states`), so keeping it would make every later save of the map
// fail; such an entry could never paint anyway. Returns the count kept.
int32_t legend__keep_stored(Db* db, LegendEntryStaged* entries, int32_t count)
{
    // Without a database there is nothing to compare with, so the entries are kept as they came.
    if (!db || count == 0) return count;
    // Both arrays are sized for one full list, so count must not pass LEGEND_ENTRIES_MAX. The
    // apply function refuses larger counts before it comes here.
    const char* ids[LEGEND_ENTRIES_MAX];
    uint8_t stored[LEGEND_ENTRIES_MAX];
    for (int32_t i = 0; i < count; i++) ids[i] = entries[i].state_id;
    // When the lookup itself fails, the full list is kept: a failed query does not show that a
    // state is absent.
    if (db_states_stored(db, ids, count, stored) != 0) return count;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; i++) {
        // Packs the kept entries to the front in place. `kept` cannot pass `i`, so no unread entry
        // is overwritten: with stored flags 1, 0, 1 the third entry moves to slot 1 and the result
        // is 2.
        if (stored[i] && uuid_is_valid(entries[i].state_id)) entries[kept++] = entries[i];
    }
    if (kept != count)
        fprintf(stderr, "legend_order: %d entr%s naming no stored state left out\n", (int)(count - kept),
                count - kept == 1 ? "y" : "ies");
    return kept;
}

void legend__write_blob(NetWb* wb, const LegendEntry* list, int32_t count)
{
    // The receiver refuses a count above LEGEND_ENTRIES_MAX, so a longer list is cut here. An
    // entry with a 36-character id takes 1 + 36 + 1 + 1 = 39 bytes, so two such entries make a
    // blob of 1 + 78 = 79.
    int32_t n = count < LEGEND_ENTRIES_MAX ? count : LEGEND_ENTRIES_MAX;
    net_wb_u8(wb, (uint8_t)n);
    for (int32_t i = 0; i < n; i++) {
        net_wb_str8(wb, list[i].state_id);
        net_wb_u8(wb, list[i].color_hidden);
        net_wb_u8(wb, list[i].count_hidden);
    }
}

}  // namespace

// ---- Paint order --------------------------------------------------------------------------------

int32_t g3_build_render_legend_order_from(G3Context* ctx, const State* states, int32_t state_count,
                                          const LegendEntry* legend, int32_t legend_count, const LegendEntry* comp,
                                          int32_t comp_count, uint8_t comp_paint, uint8_t legend_paint,
                                          const char** out, int32_t max_out)
{
    CHECK(ctx, "g3_build_render_legend_order_from: ctx NULL");
    CHECK(out, "g3_build_render_legend_order_from: out NULL");
    CHECK(max_out >= 0, "g3_build_render_legend_order_from: max_out negative");
    // 1.-2.
    int32_t n = 0;
    // The overlay goes in first, so an id that stands in both lists keeps the overlay's place.
    // Example with both flags 1: overlay A, B and legend B, C give A, B, C.
    if (comp && comp_paint == 1) n = legend_order_append_visible(ctx, states, state_count, comp, comp_count, out, n, max_out);
    if (legend && legend_paint == 1)
        n = legend_order_append_visible(ctx, states, state_count, legend, legend_count, out, n, max_out);
    // 3.
    CHECK(n >= 0, "g3_build_render_legend_order_from: count negative");
    CHECK(n <= max_out, "g3_build_render_legend_order_from: overflow");
    return n;
}

int32_t legend_order_append_visible(G3Context* ctx, const State* states, int32_t state_count, const LegendEntry* list,
                                    int32_t list_count, const char** out, int32_t n, int32_t max_out)
{
    CHECK(ctx, "legend_order_append_visible: ctx NULL");
    CHECK(out, "legend_order_append_visible: out NULL");
    CHECK(states || state_count == 0, "legend_order_append_visible: states NULL");
    CHECK(list || list_count == 0, "legend_order_append_visible: list NULL");
    // A full `out` ends the loop without an error; the entries left over are dropped.
    for (int32_t i = 0; i < list_count && n < max_out; i++) {
        const LegendEntry* e = &list[i];
        if (e->color_hidden || !legend__has_state(states, state_count, e->state_id)) continue;
        bool listed = false;
        // Compares with everything already in `out`, including ids put there by an earlier call
        // for the other list. That is why n is passed in and returned.
        for (int32_t k = 0; k < n && !listed; k++) listed = strcmp(out[k], e->state_id) == 0;
        if (listed) continue;
        // The id is copied into the frame arena, so the result stays readable when the legend list
        // is rebuilt, but not past the point where that arena is emptied.
        out[n++] = arena_sprintf(&ctx->frame_arena, "%.36s", e->state_id);
    }
    return n;
}

int32_t g3_build_render_legend_order_for_paint(G3Context* ctx, const char** out, int32_t max_out)
{
    CHECK(ctx, "g3_build_render_legend_order_for_paint: ctx NULL");
    // These defaults apply when no map is open or the lookup finds none: both lists paint and the
    // shared ids are merged.
    uint8_t comp_paint = 1, legend_paint = 1;
    Map* m = uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)
                 ? nullptr
                 : find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (m) {
        comp_paint = g3_map_comp_legend_paint_enabled(m);
        legend_paint = g3_map_legend_paint_enabled(m);
    }
    // The lists come from the current view and not from the map record; the record supplies just
    // the paint flags.
    return g3_build_render_legend_order_from(ctx, ctx->states, (int32_t)arrlen(ctx->states), ctx->legend_entries,
                                             (int32_t)arrlen(ctx->legend_entries), ctx->comp_legend_entries,
                                             (int32_t)arrlen(ctx->comp_legend_entries), comp_paint, legend_paint, out,
                                             max_out);
}

// ---- Flags --------------------------------------------------------------------------------------

uint8_t g3_map_legend_paint_enabled(const Map* m)
{
    CHECK(m, "g3_map_legend_paint_enabled: m is NULL");
    // The cast drops const because the helper hands out writable pointers; here they are read and
    // not written.
    LegendModeBytes b = legend__mode_bytes((Map*)m);
    legend__check_invariant(b);
    return *b.legend_paint;
}

uint8_t g3_map_comp_legend_paint_enabled(const Map* m)
{
    CHECK(m, "g3_map_comp_legend_paint_enabled: m is NULL");
    LegendModeBytes b = legend__mode_bytes((Map*)m);
    legend__check_invariant(b);
    return *b.comp_paint;
}

void g3_map_toggle_legend_paint(Map* m)
{
    CHECK(m, "g3_map_toggle_legend_paint: m is NULL");
    LegendModeBytes b = legend__mode_bytes(m);
    // The overlay takes the legend's old value whatever it held itself, so for an old value of 0
    // or 1 the pair ends unequal: old 1 gives legend 0 and overlay 1.
    uint8_t old = *b.legend_paint;
    *b.legend_paint = (uint8_t)(1 - old);
    *b.comp_paint = old;
    m->dirty = 1;
}

void g3_map_toggle_comp_legend_paint(Map* m)
{
    CHECK(m, "g3_map_toggle_comp_legend_paint: m is NULL");
    LegendModeBytes b = legend__mode_bytes(m);
    // The mirror of the toggle above. From legend 1 and overlay 0 it gives overlay 1 and legend 0,
    // so either function swaps a valid pair to the same result.
    uint8_t old = *b.comp_paint;
    *b.comp_paint = (uint8_t)(1 - old);
    *b.legend_paint = old;
    m->dirty = 1;
}

uint8_t g3_map_legend_count_mode(const Map* m, int which)
{
    CHECK(m, "g3_map_legend_count_mode: m is NULL");
    CHECK(which == LEGEND_WHICH_LEGEND || which == LEGEND_WHICH_COMP, "g3_map_legend_count_mode: which out of range");
    // `which` indexes a two-element array, so its check has to come first.
    uint8_t v = *legend__mode_bytes((Map*)m).count_mode[which];
    CHECK(v <= MAP_COUNT_MODE_MAX, "g3_map_legend_count_mode: out of range");
    return v;
}

void g3_map_cycle_legend_count_mode(Map* m, int which)
{
    CHECK(m, "g3_map_cycle_legend_count_mode: m is NULL");
    CHECK(which == LEGEND_WHICH_LEGEND || which == LEGEND_WHICH_COMP,
          "g3_map_cycle_legend_count_mode: which out of range");
    uint8_t* v = legend__mode_bytes(m).count_mode[which];
    // Checked before the step because the modulo would hide a bad value: a stored 9 would become
    // 10 % 5 = 0 and look valid.
    CHECK(*v <= MAP_COUNT_MODE_MAX, "g3_map_cycle_legend_count_mode: out of range pre-cycle");
    *v = (uint8_t)((*v + 1) % (MAP_COUNT_MODE_MAX + 1));
    m->dirty = 1;
}

// ---- Kind 9 -------------------------------------------------------------------------------------

int32_t g3_legend_order_mutations(const LegendEntry* legend, int32_t legend_count, const LegendEntry* comp,
                                  int32_t comp_count, NetMutItem* items, int32_t items_cap, uint8_t* blob,
                                  uint32_t blob_cap)
{
    CHECK(items, "g3_legend_order_mutations: items NULL");
    CHECK(blob, "g3_legend_order_mutations: blob NULL");
    CHECK(items_cap >= 2, "g3_legend_order_mutations: items_cap < 2");
    CHECK(legend_count >= 0 && (legend || legend_count == 0), "g3_legend_order_mutations: legend NULL");
    CHECK(comp_count >= 0 && (comp || comp_count == 0), "g3_legend_order_mutations: comp_legend NULL");
    const LegendEntry* lists[2] = {legend, comp};
    int32_t counts[2] = {legend_count, comp_count};
    NetWb wb;
    // One writer fills both blobs. The items point into the caller's buffer, so it must stay alive
    // and unchanged for as long as the items are used.
    net_wb_init(&wb, blob, blob_cap);
    for (int which = 0; which < 2; which++) {
        // Marks where this list's part begins. Two empty lists give one count byte each: item 0
        // starts at offset 0, item 1 at offset 1, both with length 1.
        size_t start = wb.pos;
        legend__write_blob(&wb, lists[which], counts[which]);
        CHECK(wb.ok, "g3_legend_order_mutations: field blob overflow");
        NetMutItem* it = &items[which];
        memset(it, 0, sizeof *it);
        it->kind = NET_KIND_LEGEND_ORDER;
        it->op = NET_MUT_OP_UPSERT;
        snprintf(it->entity_id, sizeof it->entity_id, "%s", LEGEND_ENTITY[which]);
        it->blob = blob + start;
        it->blob_len = (uint32_t)(wb.pos - start);
    }
    return 2;
}

void g3_legend_order_mirror_replace(const char* map_id, const LegendEntry* legend, int32_t legend_count,
                                    const LegendEntry* comp, int32_t comp_count)
{
    CHECK(map_id, "g3_legend_order_mirror_replace: map_id NULL");
    CHECK(legend_count >= 0 && (legend || legend_count == 0), "g3_legend_order_mirror_replace: legend NULL");
    CHECK(comp_count >= 0 && (comp || comp_count == 0), "g3_legend_order_mirror_replace: comp_legend NULL");
    Map* m = find_mirror_map_by_id_str(g3_context(), map_id);
    if (!m) return;
    // Both lists pass through the same staging buffer, so the legend must be stored in the map
    // before the overlay is staged over it.
    int32_t n = legend__stage(legend, legend_count, s_legend.staged);
    replace_map_legend_list(m, LEGEND_WHICH_LEGEND, s_legend.staged, n);
    n = legend__stage(comp, comp_count, s_legend.staged);
    replace_map_legend_list(m, LEGEND_WHICH_COMP, s_legend.staged, n);
}

void replace_map_legend_list(Map* m, int which, const LegendEntryStaged* entries, int32_t count)
{
    CHECK(m, "replace_map_legend_list: m NULL");
    CHECK(count >= 0, "replace_map_legend_list: count negative");
    CHECK(entries || count == 0, "replace_map_legend_list: entries NULL");
    CHECK(which == LEGEND_WHICH_LEGEND || which == LEGEND_WHICH_COMP, "replace_map_legend_list: which out of range");
    legend__list_from_staged(which == LEGEND_WHICH_LEGEND ? &m->legend_entries : &m->comp_legend_entries, entries,
                             count);
    m->dirty = 1;
}

bool legend_order_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "legend_order_mut_apply: scope_id NULL");
    CHECK(entity_id, "legend_order_mut_apply: entity_id NULL");
    CHECK(rb, "legend_order_mut_apply: rb NULL");
    // 1.
    if (op != NET_MUT_OP_UPSERT) return false;
    // Stays -1 for an entity name that is not in LEGEND_ENTITY, and such an item is refused before
    // the blob is read.
    int which = -1;
    for (int w = 0; w < 2; w++)
        if (strcmp(entity_id, LEGEND_ENTITY[w]) == 0) which = w;
    if (which < 0) return false;
    // 2. An id of 64 bytes or more fails the read.
    uint8_t count = 0;
    // The bound is tested before the loop because the staging buffer has exactly
    // LEGEND_ENTRIES_MAX slots.
    if (!net_rb_u8(rb, &count) || count > LEGEND_ENTRIES_MAX) return false;
    LegendEntryStaged* staged = s_legend.staged;
    for (int32_t i = 0; i < count; i++) {
        memset(&staged[i], 0, sizeof staged[i]);
        net_rb_str8(rb, staged[i].state_id, sizeof staged[i].state_id);
        net_rb_u8(rb, &staged[i].color_hidden);
        net_rb_u8(rb, &staged[i].count_hidden);
    }
    // The reads in the loop are not tested one by one; the reader's ok flag is looked at once
    // here. Nothing has been stored yet, so a blob that breaks off halfway leaves the map and the
    // view unchanged.
    if (!rb->ok) return false;
    G3Context* ctx = g3_context();
    // 3.
    if (is_client) {
        Map* m = find_mirror_map_by_id_str(ctx, scope_id);
        if (m) replace_map_legend_list(m, which, staged, count);
        // The mirrored record and the open view are updated separately, and the answer is true
        // even when neither holds this map.
        if (map_id_equal(scope_id, ctx->current_map_id)) legend__install_into_view(which, staged, count);
        return true;
    }
    // 4.
    Uuid ws_id;
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws_id);
    if (!m) return false;
    // Packs the staging buffer in place, so the map record and the view below receive the same
    // kept entries.
    int32_t kept = legend__keep_stored(ctx->db, staged, count);
    replace_map_legend_list(m, which, staged, kept);
    // A host that is itself looking at another host's workspace keeps its view; just its own map
    // record changes.
    if (!ctx->viewing_host_workspace && map_id_equal(m->id, ctx->current_map_id))
        legend__install_into_view(which, staged, kept);
    return true;
}

void legend_order_mut_commit(const char* scope_id, uint32_t sender)
{
    CHECK(scope_id, "legend_order_mut_commit: scope_id NULL");
    G3Context* ctx = g3_context();
    Uuid ws_id;
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws_id);
    // The map can be gone between apply and commit; then there is nothing to save or announce.
    if (!m) return;
    // Through the persist that moves the open map's baselines on: a plain write would leave them
    // behind and make every later diff save of this map fail.
    if (ctx->db && g3_persist_map_and_refresh_baseline(ctx, m, nullptr) == 0) m->dirty = 0;
    // Runs even when there is no database or the save failed, because the lists in memory have
    // changed already. After a failed save the map stays dirty.
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
    if (g_legend_hooks.clear_legend_view_override) g_legend_hooks.clear_legend_view_override(sender, m->id);
}

// The host's state of a refused kind-9 item: that list of the map as the host holds it, or the
// map's delete when the host has no such map.
static bool legend_order_mut_state(const char* scope_id, uint8_t, const char* entity_id, NetRb*, NetMutItem* out,
                                   uint8_t* blob, uint32_t blob_cap, char*)
{
    int which = -1;
    for (int w = 0; w < 2; w++)
        if (strcmp(entity_id, LEGEND_ENTITY[w]) == 0) which = w;
    // The full capacity is required although one list is returned, because both lists are first
    // written into this space.
    if (which < 0 || blob_cap < LEGEND_ORDER_BLOB_CAP) return false;
    Uuid ws_id;
    const Map* m = host_find_map_by_id_str(g3_context(), scope_id, ws_id);
    if (!m) return map_gone_state(scope_id, out);
    NetMutItem items[2];
    g3_legend_order_mutations(m->legend_entries, (int32_t)arrlen(m->legend_entries), m->comp_legend_entries,
                              (int32_t)arrlen(m->comp_legend_entries), items, 2, blob, blob_cap);
    // The answer's blobs follow one another: this item's goes to the front of its space.
    *out = items[which];
    // The source and target can overlap, hence memmove. With one 36-character entry in the legend,
    // its blob takes 1 + 39 = 40 bytes, so the overlay's blob moves from offset 40 to 0.
    memmove(blob, out->blob, out->blob_len);
    out->blob = blob;
    return true;
}

void legend_register_kinds(void)
{
    // Static because the registry is given a pointer to it. The nullptr is the participant's
    // commit: there is nothing more to do there after the apply.
    static const NetEntityOps ops = {"legend_order", legend_order_mut_apply, legend_order_mut_commit, nullptr,
                                     legend_order_mut_state};
    net_entity_register_kind(NET_KIND_LEGEND_ORDER, &ops);
}

// ---- Join replay --------------------------------------------------------------------------------

void net_host_send_workspace_legend_orders(const char* ws_id, LegendSendFn send_fn, void* user)
{
    CHECK(ws_id, "send_workspace_legend_orders: ws NULL");
    CHECK(send_fn, "send_workspace_legend_orders: send_fn NULL");
    G3Context* ctx = g3_context();
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        if (!map_id_equal(ws->id, ws_id)) continue;
        // The maps share one frame buffer, so send_fn must be done with the bytes when it returns;
        // the next map's frame overwrites them.
        for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++)
            if (!send_map_legend_events(&ws->maps[i], s_legend.replay_frame, sizeof s_legend.replay_frame, send_fn,
                                        user))
                return;
        return;
    }
}

bool send_map_legend_events(const Map* m, uint8_t* buf, uint32_t buf_cap, LegendSendFn send_fn, void* user)
{
    CHECK(m, "send_map_legend_events: m NULL");
    CHECK(buf, "send_map_legend_events: buf NULL");
    CHECK(send_fn, "send_map_legend_events: send_fn NULL");
    NetMutItem items[2];
    g3_legend_order_mutations(m->legend_entries, (int32_t)arrlen(m->legend_entries), m->comp_legend_entries,
                              (int32_t)arrlen(m->comp_legend_entries), items, 2, s_legend.replay_blob,
                              sizeof s_legend.replay_blob);
    NetWb wb;
    net_wb_init(&wb, buf, buf_cap);
    // The items point into replay_blob, while the frame goes to `buf`. These must be different
    // memory, as the encoder reads one while it writes the other.
    CHECK(net_mutation_broadcast_frame_write(&wb, 0, m->id, items, 2), "send_map_legend_events: encode failed");
    return send_fn(buf, (uint32_t)wb.pos, user);
}
