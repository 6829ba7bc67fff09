// Saving a map against its baselines: the open map takes the current view into its record and is
// written with the free-position changes since it was opened or last saved.
#include "model/ports_axes.h"
#include "maps/maps_mutations.h"
#include "model/ports_collab.h"
#include "model/ports_states.h"
#include "model/registry.h"
#include "model/wire.h"
#include "maps/map_props.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_value_assets.h"
#include "shell/g3.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Saving brings the map record up to date, writes it and only then moves the baselines on, so that
// a failed write leaves the same changes to be found by the next diff. For the open map, save_map
// copies the live view into the record, sends a host's changes to the participants, refreshes the
// value tables and writes the free positions as a diff. Other maps are written whole from their
// records. A failed save goes onto a static list, which a per-frame tick and a final pass at quit
// work through by calling save_map again.
OS_FATAL_MODULE(maps_save, "app/src/maps/maps_save.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_save_fatal, cond, msg)

bool set_map_dirty(G3Context* ctx, const char* workspace_id, const char* map_id, uint8_t value)
{
    CHECK(ctx, "set_map_dirty: context is NULL");
    CHECK(workspace_id, "set_map_dirty: workspace_id is NULL");
    // Only the local workspaces are searched, and a map found nowhere in them gives false. The
    // flag alone changes here: nothing is written and save_needed is left as it is.
    for (int64_t i = 0; i < arrlen(ctx->workspaces); i++) {
        Workspace* ws = &ctx->workspaces[i];
        if (!map_id_equal(ws->id, workspace_id)) continue;
        for (int64_t j = 0; j < arrlen(ws->maps); j++) {
            if (!map_id_equal(ws->maps[j].id, map_id)) continue;
            ws->maps[j].dirty = value;
            return true;
        }
    }
    return false;
}

// Without the hook there are no items, which callers treat as nothing to send. The blob is static
// and shared by all calls, so the items of one call must be used up before the next.
int32_t maps_legend_order_items(const LegendEntry* legend, int32_t legend_n, const LegendEntry* comp, int32_t comp_n,
                                NetMutItem items[2])
{
    if (!g_legend_hooks.legend_order_mutations) return 0;
    static uint8_t blob[8578];  // two lists of 64 entries with ids of up to 64 bytes
    return g_legend_hooks.legend_order_mutations(legend, legend_n, comp, comp_n, items, 2, blob, sizeof blob);
}

// Reads the two shift lists stored in the record, not the live axes, so the record has to be
// brought up to date first. Like the legend items, these share a static buffer that the next call
// overwrites.
int32_t maps_label_shift_items(const Map* m, NetMutItem items[2])
{
    if (!g_headings_hooks.label_shift_mutations) return 0;
    static uint8_t blob[36868];  // two lists of 1,024 shifts
    return g_headings_hooks.label_shift_mutations(m->row_label_shifts, (int32_t)arrlen(m->row_label_shifts),
                                                  m->col_label_shifts, (int32_t)arrlen(m->col_label_shifts), items, 2,
                                                  blob, sizeof blob);
}

namespace {

enum {
    SAVE_HEADING_ITEMS_MIN = 512,
    SAVE_HEADING_BLOB_PER_ITEM = 384,  // 196,608 bytes for 512 items
    SAVE_FRAME_ITEMS = 192,
    SAVE_FRAME_BLOB = 0x8000,
};

}  // namespace

// Collects the heading changes of both axes against the context's baselines, which belong to the
// open map, so `m` must be that map. The heading_diff_axis hook is called unchecked and must be
// set. The caller owns both returned buffers and releases them with free once the items have been
// sent.
int32_t maps_heading_diff_items(G3Context* ctx, const Map* m, NetMutItem** out_items, uint8_t** out_blob)
{
    int64_t need = arrlen(m->row_headings) + arrlen(ctx->baseline_row_headings) + arrlen(m->col_headings) +
                   arrlen(ctx->baseline_col_headings);
    // One slot for each live and each baseline heading, but at least 512. With 300 and 290 row
    // headings and 20 and 20 column headings the need is 630, so there are 630 slots and a blob of
    // 630 * 384 = 241,920 bytes.
    int32_t cap = (int32_t)(need > (int64_t)SAVE_HEADING_ITEMS_MIN ? need : (int64_t)SAVE_HEADING_ITEMS_MIN);
    NetMutItem* items = (NetMutItem*)calloc((size_t)cap, sizeof(NetMutItem));
    uint32_t blob_cap = (uint32_t)cap * SAVE_HEADING_BLOB_PER_ITEM;
    uint8_t* blob = (uint8_t*)malloc(blob_cap);
    CHECK(items && blob, "maps_heading_diff_items: out of memory");
    uint32_t off = 0;
    int32_t n = g_headings_hooks.heading_diff_axis(1, m->row_headings, (int32_t)arrlen(m->row_headings),
                                                    ctx->baseline_row_headings,
                                                    (int32_t)arrlen(ctx->baseline_row_headings), items, cap, blob,
                                                    blob_cap, 0, &off);
    // The column pass gets the row pass's count and blob offset, so its items are appended behind
    // the row items instead of overwriting them. The result is the total for both axes.
    n = g_headings_hooks.heading_diff_axis(2, m->col_headings, (int32_t)arrlen(m->col_headings),
                                            ctx->baseline_col_headings, (int32_t)arrlen(ctx->baseline_col_headings),
                                            items, cap, blob, blob_cap, n, &off);
    *out_items = items;
    *out_blob = blob;
    return n;
}

namespace {

// While this is set, g3_persist_map_and_refresh_baseline does not send the layout itself. Without
// it the frame changes that save_map has just sent would go out a second time, and to the
// connection they were meant to leave out as well.
bool s_layout_shipped;  // set while save_map persists a map whose layout changes it has sent

// An empty list sends no message, and without the network hook the call does nothing, so callers
// need not test for either.
void save__broadcast(uint32_t leave_out, const char* scope, const NetMutItem* items, int32_t n)
{
    if (n > 0 && g_net_hooks.host_broadcast_mutations) g_net_hooks.host_broadcast_mutations(leave_out, scope, 0, items, n);
}

// The legend_order items of the current view's two lists, to every participant but `origin`.
void save__ship_legend_orders(uint32_t origin, G3Context* ctx, const char* scope)
{
    NetMutItem items[2];
    int32_t n = maps_legend_order_items(ctx->legend_entries, (int32_t)arrlen(ctx->legend_entries),
                                        ctx->comp_legend_entries, (int32_t)arrlen(ctx->comp_legend_entries), items);
    save__broadcast(origin, scope, items, n);
}

// The label_shift items of the map's two stored lists, to every participant but `origin`.
void save__ship_label_shifts(uint32_t origin, const Map* m)
{
    NetMutItem items[2];
    int32_t n = maps_label_shift_items(m, items);
    save__broadcast(origin, m->id, items, n);
}

// The open map's label shifts and headings taken from the live axes into its record.
void save__current_axes(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    // An axis hook that is not installed is skipped, and the record then keeps the shifts or
    // headings it already had.
    for (int axis = 1; axis <= 2; axis++) {
        if (g_labels_hooks.save_current_label_shifts)
            g_labels_hooks.save_current_label_shifts(axis, ctx, workspace_id, map_id);
    }
    for (int axis = 1; axis <= 2; axis++) {
        if (g_labels_hooks.save_current_headings) g_labels_hooks.save_current_headings(axis, ctx, workspace_id, map_id);
    }
}

// Host: sends the open map's free-position marks and cell-frame changes since its baseline to
// every participant but `leave_out`, and empties the marks. Run before the baselines move on.
void save__host_ship_layout(G3Context* ctx, Map* m, uint32_t leave_out)
{
    // Each mark names one changed position. A negative array_idx means that the position is gone,
    // so only its key is sent; otherwise the index points at the live entry, whose present values
    // are sent. A position moved several times therefore goes out once, in its final place.
    if (hmlen(m->cfp_dirty) > 0) {
        fp_mut_slab_begin(m->id, leave_out, FP_SEND_HOST_BROADCAST, nullptr, nullptr);
        for (ptrdiff_t i = 0; i < hmlen(m->cfp_dirty); i++) {
            const CellFreePosDirty* d = &m->cfp_dirty[i].value;
            if (d->array_idx < 0) {
                fp_mut_slab_put_delete(d->row_hash, d->col_hash, d->object_id);
            } else {
                // The index was stored when the mark was made, so it has to be still within the
                // live array before an entry is read through it.
                CHECK(d->array_idx < arrlen(m->cell_free_positions), "save_map: dirty array_idx out of range");
                fp_mut_slab_put_upsert(&m->cell_free_positions[d->array_idx]);
            }
        }
        fp_mut_slab_end();
        // The marks are dropped as soon as they are sent, before the database write. If that write
        // fails, a retry does not send these positions again, though the database diff still
        // contains them because it is made from the baseline.
        hmfree(m->cfp_dirty);
    }
    CHECK(arrlen(m->cellframes) <= MAP_CELLFRAMES_MAX, "save_map: cellframe count exceeds wire cap");
    CHECK(arrlen(ctx->baseline_cellframes) <= MAP_CELLFRAMES_MAX, "save_map: baseline cellframe count exceeds wire cap");
    static NetMutItem items[SAVE_FRAME_ITEMS];
    static uint8_t blob[SAVE_FRAME_BLOB];
    // Frames carry no marks; their changes come from comparing the live list with the baseline.
    // Once the baseline has been replaced by the live list there is no difference left to send,
    // which is why this must run before g3_baselines_take.
    int32_t n = g3_cellframe_diff_mutations(m->cellframes, (int32_t)arrlen(m->cellframes), ctx->baseline_cellframes,
                                            (int32_t)arrlen(ctx->baseline_cellframes), items, SAVE_FRAME_ITEMS, blob,
                                            sizeof blob);
    save__broadcast(leave_out, m->id, items, n);
}

// Host: the heading, view, legend-order and label-shift items of the open map's save.
void save__host_broadcast_view(G3Context* ctx, Map* m, uint32_t origin)
{
    // The heading items are a diff against the baselines too, so they have to be sent before the
    // write that replaces those baselines.
    if (g_headings_hooks.heading_diff_axis) {
        NetMutItem* items = nullptr;
        uint8_t* blob = nullptr;
        int32_t n = maps_heading_diff_items(ctx, m, &items, &blob);
        save__broadcast(origin, m->id, items, n);
        free(items);
        free(blob);
    }
    if (g_legend_hooks.broadcast_map_view_if_host) g_legend_hooks.broadcast_map_view_if_host(origin, m->id);
    if (g_legend_hooks.invalidate_view_overrides_for_map) g_legend_hooks.invalidate_view_overrides_for_map(m->id, origin);
}

}  // namespace

// ---- Value assets ---------------------------------------------------------------------------

void map_ensure_value_asset(G3Context* ctx, Map* m, const char* scope_name)
{
    CHECK(ctx && m && scope_name, "map_ensure_value_asset: argument is NULL");
    CHECK(ctx->db, "map_ensure_value_asset: db is NULL");
    uint8_t has = 0;
    if (db_value_asset_has_values(ctx->db, ctx->local_user_id, scope_name, &has) != 0) return;
    bool none = uuid_is_none(m->value_asset_id);
    // Only a map with neither an asset nor values is left alone. One that has an asset but no
    // values any more still gets its table rebuilt, so that the table follows the removal of the
    // last value.
    if (none && !has) return;
    Arena arena = {};
    if (none) {
        uint8_t id[16];
        if (db_value_asset_get_or_create(ctx->db, &arena, ctx->local_user_id, scope_name, id) != 0) {
            arena_free(&arena);
            return;
        }
        // The id text is allocated in the arena, so it is put into the record before the arena is
        // freed.
        uuid_set(m->value_asset_id, db_uuid_to_str(&arena, id));
    }
    (void)db_build_value_serve_table(ctx->db, &arena, ctx->local_user_id, m->value_asset_id, scope_name);
    arena_free(&arena);
}

void maps_refresh_global_value_asset(G3Context* ctx)
{
    CHECK(ctx && ctx->db, "maps_refresh_global_value_asset: db is NULL");
    uint8_t has = 0;
    // The scope "*" covers the named values of every scope, while "global" is the name under which
    // their shared asset is kept.
    if (db_value_asset_has_values(ctx->db, ctx->local_user_id, "*", &has) != 0 || !has) return;
    Arena arena = {};
    uint8_t id[16];
    if (db_value_asset_get_or_create(ctx->db, &arena, ctx->local_user_id, "global", id) == 0)
        (void)db_build_value_serve_table(ctx->db, &arena, ctx->local_user_id, db_uuid_to_str(&arena, id), "*");
    arena_free(&arena);
}

void maps_value_serve_resync_and_recolor(G3Context* ctx)
{
    CHECK(ctx, "maps_value_serve_resync_and_recolor: context is NULL");
    // A joined participant is served from the host's tables, so rebuilding local ones would not
    // change what it sees.
    if (ctx->local_user_id[0] == 0 || !ctx->db || net_role() == NET_ROLE_CLIENT) return;
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return;
    map_ensure_value_asset(ctx, m, m->id);
    maps_refresh_global_value_asset(ctx);
    // The cell buffer is cleared only after both tables are rebuilt; cells fetched again any
    // earlier could still show the old values.
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
}

// ---- Save -----------------------------------------------------------------------------------

static bool save__pos_differs(const CellFreePos* a, const CellFreePos* b)
{
    // A NaN compares unequal to everything, so it always counts as a change.
    return a->col_idx != b->col_idx || a->row_idx != b->row_idx || !(a->frac_x == b->frac_x) ||
           !(a->frac_y == b->frac_y);
}

// Sorts positions by key into three lists. With a baseline of A, B, C and live positions B
// (moved), C and D, A becomes a removal, B an update and D an insert, while C appears nowhere.
// Results are appended to `out`, which must therefore start zeroed. The entries are copies, so the
// diff stays valid when the baseline is replaced later.
void cfp_diff_build(Map* m, const CellFreePos* baseline, CfpDiffBuild* out)
{
    CHECK(m && out, "cfp_diff_build: out is NULL");
    // The live array's own key index answers the lookups, so a save does not build one.
    const CellFreePos* live = m->cell_free_positions;
    int64_t nb = arrlen(baseline), nl = arrlen(live);
    uint8_t* present = nullptr;
    if (nl) {
        // The index maps a packed key to a place in the live array, so it is rebuilt here to match
        // the array's present order. `present` then records which live entries the baseline also
        // has.
        g3__cfp_rebuild_idx(m);
        arrsetlen(present, nl);
        memset(present, 0, (size_t)nl);
    }
    for (int64_t i = 0; i < nb; i++) {
        uint64_t k = g3_cfp_pack3(baseline[i].row_hash, baseline[i].col_hash, baseline[i].object_id);
        // With no live positions the index is not consulted at all, and every baseline entry
        // becomes a removal.
        ptrdiff_t at = nl ? hmgeti(m->cfp_hash_idx, k) : -1;
        if (at < 0) {
            CellFreePosKey key;
            key.row_hash = baseline[i].row_hash;
            key.col_hash = baseline[i].col_hash;
            memcpy(key.object_id, baseline[i].object_id, sizeof key.object_id);
            arrput(out->removals, key);
            continue;
        }
        int32_t l = m->cfp_hash_idx[at].value;
        present[l] = 1;
        if (save__pos_differs(&live[l], &baseline[i])) arrput(out->updates, live[l]);
    }
    // Whatever the baseline pass did not mark has no counterpart there and is new.
    for (int64_t i = 0; i < nl; i++)
        if (!present[i]) arrput(out->inserts, live[i]);
    arrfree(present);
}

void cfp_diff_free(CfpDiffBuild* d)
{
    arrfree(d->removals);
    arrfree(d->inserts);
    arrfree(d->updates);
}

// A map that did not load completely is never written over its stored rows.
static bool save__load_failed(const Map* m)
{
    if (m->load_failed)
        fprintf(stderr, "save_map: map %s did not load completely and is not saved, so its stored rows are kept\n", m->id);
    return m->load_failed;
}

// Returns 0 when the map was written. A map that did not load completely gives -1 before the
// database is touched. Without a diff the whole record is written, free positions included.
int g3_persist_map_and_refresh_baseline(G3Context* ctx, Map* m, const CellFreePosDiff* diff)
{
    CHECK(ctx, "g3_persist_map_and_refresh_baseline: context is NULL");
    CHECK(m, "g3_persist_map_and_refresh_baseline: m is NULL");
    CHECK(ctx->db, "g3_persist_map_and_refresh_baseline: db is NULL");
    if (save__load_failed(m)) return -1;
    Arena arena = {};
    int rc = diff ? db_save_map_data_with_fp_diff(ctx->db, &arena, m->id, m, diff) : db_save_map_data(ctx->db, &arena, m->id, m);
    arena_free(&arena);
    // Leaving before the baselines move keeps the unsaved changes visible to the next diff.
    if (rc != 0) return rc;
    // The context holds one set of baselines, that of the open map. Taking them from another map
    // would make the open map's next diff wrong.
    if (map_id_equal(m->id, ctx->current_map_id)) {
        // A commit of a peer's changes moves the host's baselines on: whatever the host changed
        // itself and has not sent yet would never be sent after that.
        if (!s_layout_shipped && net_role() == NET_ROLE_HOST) save__host_ship_layout(ctx, m, 0);
        g3_baselines_take(ctx, m);
    }
    return 0;
}

static int save__by_diff(G3Context* ctx, Map* m, const CellFreePos* baseline, bool positions_only)
{
    CfpDiffBuild b = {};
    cfp_diff_build(m, baseline, &b);
    // The diff only borrows the arrays built above, so they are freed after the write has
    // returned.
    CellFreePosDiff diff = {b.removals, arrlen(b.removals), b.inserts, arrlen(b.inserts), b.updates, arrlen(b.updates)};
    int rc = positions_only ? db_save_map_fp_diff(ctx->db, m->id, &diff) : g3_persist_map_and_refresh_baseline(ctx, m, &diff);
    cfp_diff_free(&b);
    return rc;
}

int g3_persist_map_by_diff(G3Context* ctx, Map* m, const CellFreePos* baseline)
{
    return save__by_diff(ctx, m, baseline, false);
}

int g3_persist_map_positions_by_diff(G3Context* ctx, Map* m, const CellFreePos* baseline)
{
    CHECK(ctx && m, "g3_persist_map_positions_by_diff: context or map is NULL");
    CHECK(ctx->db, "g3_persist_map_positions_by_diff: db is NULL");
    // The open map's baselines move with a write of it.
    CHECK(!map_id_equal(m->id, ctx->current_map_id), "g3_persist_map_positions_by_diff: the map is open");
    // Needed here because the positions-only path goes straight to the database and does not pass
    // through the check in g3_persist_map_and_refresh_baseline.
    if (save__load_failed(m)) return -1;
    return save__by_diff(ctx, m, baseline, true);
}

// ---- Saves that failed -------------------------------------------------------------------------

struct SaveFailed {
    Uuid workspace_id;
    Uuid map_id;
    uint64_t retry_at_ms;  // 0: at the next tick
};
// Holds at most one entry per map: save__failed looks for the id before it adds one.
static SaveFailed* s_save_failed;  // stb_ds
enum : uint64_t { SAVE_RETRY_MS = 5000 };

static ptrdiff_t save__failed_index(const char* map_id)
{
    for (ptrdiff_t i = 0; i < arrlen(s_save_failed); i++)
        if (map_id_equal(s_save_failed[i].map_id, map_id)) return i;
    return -1;
}

static void save__failed(G3Context* ctx, const char* workspace_id, const Map* m)
{
    char reason[160];
    db_failure_reason(ctx->db, reason, sizeof reason);
    char text[G3_SAVE_PROBLEM_TEXT];
    // The comparison depends on the exact wording that db_failure_reason gives. If that changes,
    // the message falls back to the general ending.
    bool full = strcmp(reason, "the disk is full") == 0;
    snprintf(text, sizeof text, "Could not save map \"%s\": %s. Changes are kept and will be saved %s.", m->name.buffer,
             reason, full ? "when there is room" : "when it works again");
    g3_save_problem_report(m->id, text);
    // A map already listed keeps its entry and its retry time; the tick sets the next one. A new
    // entry starts with a retry time of 0.
    if (save__failed_index(m->id) < 0) {
        SaveFailed f = {};
        uuid_set(f.workspace_id, workspace_id);
        uuid_set(f.map_id, m->id);
        arrput(s_save_failed, f);
    }
    // The retry runs from the frame tick, so a frame is requested in case nothing else causes one
    // by then.
    g3_request_frame_in((double)SAVE_RETRY_MS / 1000.0);
}

// Called after every successful save. The user's problem notice is withdrawn only if this map had
// a failure listed.
static void save__succeeded(const char* map_id)
{
    ptrdiff_t i = save__failed_index(map_id);
    if (i < 0) return;
    arrdel(s_save_failed, i);
    g3_save_problem_resolved(map_id);
}

// One failed save again; whether it is settled (saved, or nothing left to save).
static bool save__retry_one(G3Context* ctx, ptrdiff_t i)
{
    // A copy, because arrdel moves the later entries down and the ids are still needed afterwards.
    SaveFailed f = s_save_failed[i];
    Map* m = find_map(ctx, f.workspace_id, f.map_id);
    if (!m || !m->dirty || !ctx->db) {
        arrdel(s_save_failed, i);
        g3_save_problem_resolved(f.map_id);
        return true;
    }
    // The entry is not removed here: a successful save_map does that through save__succeeded, and
    // a failed one leaves it in place. The connection that caused the first save is not
    // remembered, so 0 is passed.
    return save_map(ctx, f.workspace_id, f.map_id, 0);
}

void maps_save_retry_tick(G3Context* ctx, uint64_t now_ms)
{
    CHECK(ctx, "maps_save_retry_tick: context is NULL");
    uint64_t next = 0;
    // The loop header does not advance `i`, because a retry may delete the entry it stands on.
    for (ptrdiff_t i = 0; i < arrlen(s_save_failed);) {
        SaveFailed* f = &s_save_failed[i];
        // A new entry gets its time from the first tick that sees it. Seen at 10,000 ms, it is
        // tried at 15,000 ms, and if that fails, again 5,000 ms after the tick that tried it.
        if (f->retry_at_ms == 0) f->retry_at_ms = now_ms + SAVE_RETRY_MS;
        if (now_ms < f->retry_at_ms) {
            uint64_t left = f->retry_at_ms - now_ms;
            if (next == 0 || left < next) next = left;
            i++;
            continue;
        }
        // The id is copied out first, since `f` may point at a different entry once the retry has
        // changed the list. The entry is then looked up afresh by that id.
        Uuid id;
        uuid_set(id, f->map_id);
        save__retry_one(ctx, i);
        ptrdiff_t at = save__failed_index(id);
        if (at >= 0) {
            s_save_failed[at].retry_at_ms = now_ms + SAVE_RETRY_MS;
            if (next == 0 || SAVE_RETRY_MS < next) next = SAVE_RETRY_MS;
        }
        // If the entry is still there, go on to the next one. If it was deleted, the following
        // entry has moved into place `i`, and advancing would skip it.
        i = at >= 0 && at >= i ? i + 1 : i;
    }
    // `next` is the shortest wait of all the entries left. With one due in 1,200 ms and another
    // that has just failed again, the frame is requested in 1.2 s. An empty list requests none.
    if (next) g3_request_frame_in((double)next / 1000.0);
}

void maps_save_retry_failed(G3Context* ctx)
{
    CHECK(ctx, "maps_save_retry_failed: context is NULL");
    // The count is fixed at the start, so a map that keeps failing cannot hold up quitting. With
    // A, B, C where only B can be saved, A goes to the back, B is removed, C goes to the back, and
    // the three passes are over with A and C still listed.
    ptrdiff_t n = arrlen(s_save_failed);
    for (ptrdiff_t k = 0; k < n && arrlen(s_save_failed) > 0; k++) {
        Uuid id;
        uuid_set(id, s_save_failed[0].map_id);
        save__retry_one(ctx, 0);
        ptrdiff_t at = save__failed_index(id);
        if (at >= 0) {
            // Still failing: to the back, so the others get their try.
            SaveFailed f = s_save_failed[at];
            arrdel(s_save_failed, at);
            arrput(s_save_failed, f);
        }
    }
}

bool save_map(G3Context* ctx, const char* workspace_id, const char* map_id, uint32_t origin_conn)
{
    CHECK(ctx, "save_map: context is NULL");
    (void)origin_conn;
    // A participant's maps are the host's: the host stores them, and the same demo ids on this
    // install must not take the host's values.
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) return false;
    bool open = map_id && map_id_equal(map_id, ctx->current_map_id);
    if (open) {
        // Tested before the view is copied into the record or anything is sent to participants;
        // the same test at the write would come too late to prevent either.
        Map* pre = find_map(ctx, workspace_id, map_id);
        if (pre && pre->load_failed) {
            fprintf(stderr, "save_map: map %s did not load completely and is not saved, so its stored rows are kept\n",
                    map_id);
            return false;
        }
        save_current_style(ctx, workspace_id, map_id);
        save_current_sorts(ctx, workspace_id, map_id);
        save_current_display_settings(ctx, workspace_id, map_id);
        save_current_filters(ctx, workspace_id, map_id);
        save_current_range_filters(ctx, workspace_id, map_id);
        save_current_state_filter(ctx, workspace_id, map_id);
        save_current_filter_options(ctx, workspace_id, map_id);
        save__current_axes(ctx, workspace_id, map_id);
        Map* m = get_map(ctx, workspace_id, map_id);
        CHECK(m, "save_map: map not found after save_current_*");
        // Runs before the shifts are sent, indexed and written, so that all three work from the
        // same lists.
        if (g_headings_hooks.label_shifts_cut_for_session) g_headings_hooks.label_shifts_cut_for_session(ctx, m);
        bool host = net_role() == NET_ROLE_HOST;
        if (host) save__host_broadcast_view(ctx, m, origin_conn);
        // The record gets its own copies of the legend lists instead of sharing the context's
        // arrays. arrfree also resets the pointers, so the appends below start from empty lists.
        arrfree(m->legend_entries);
        arrfree(m->comp_legend_entries);
        for (int64_t i = 0; i < arrlen(ctx->legend_entries); i++) arrput(m->legend_entries, ctx->legend_entries[i]);
        for (int64_t i = 0; i < arrlen(ctx->comp_legend_entries); i++) arrput(m->comp_legend_entries, ctx->comp_legend_entries[i]);
        if (host) save__ship_legend_orders(origin_conn, ctx, m->id);
        if (g_labels_hooks.rebuild_shift_lookup_maps) g_labels_hooks.rebuild_shift_lookup_maps(m);
        if (host) {
            save__ship_label_shifts(origin_conn, m);
            if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, origin_conn);
            // Must come before the write below, which replaces the baselines these changes are
            // measured from.
            save__host_ship_layout(ctx, m, origin_conn);
        }
    }
    // A missing id or an unknown map ends here with false, and no failure is recorded for a retry.
    Map* m = workspace_id && map_id ? find_map(ctx, workspace_id, map_id) : nullptr;
    if (!m) return false;
    uint8_t was_dirty = m->dirty;
    m->dirty = 0;
    // The value tables follow the saved values; a failure here does not stop the save.
    if (ctx->local_user_id[0] && ctx->db) {
        // Done before the write because a newly made asset puts its id into the record.
        map_ensure_value_asset(ctx, m, m->id);
        maps_refresh_global_value_asset(ctx);
    }
    CHECK(ctx->db, "save_map: db is NULL");
    int rc;
    if (!open) {
        // There is no baseline for a map that is not open, so it is written without a diff.
        rc = g3_persist_map_and_refresh_baseline(ctx, m, nullptr);
    } else {
        s_layout_shipped = true;
        rc = g3_persist_map_by_diff(ctx, m, ctx->baseline_free_positions);
        s_layout_shipped = false;
    }
    if (rc != 0) {
        // Nothing was written: the record still differs from the database.
        m->dirty = was_dirty ? was_dirty : 1;
        if (open) ctx->save_needed = 1;
        fprintf(stderr, "save_map: map %s was not saved (code %d)\n", m->id, rc);
        // A map that did not load completely would be refused on each retry, so it is not put on
        // the list.
        if (!m->load_failed) save__failed(ctx, workspace_id, m);
        return false;
    }
    if (open) ctx->save_needed = 0;
    save__succeeded(m->id);
    return true;
}
