/*
 * Turns the open map's legend lists into per-state cell counts. A refresh describes each non-empty
 * list in a database request (axes, filters, state definitions, visible legend order) and submits
 * both requests as one background job. The completion callback drops results for a map that is no
 * longer current, rebuilds the count tables in the shared context and refreshes the legends.
 * Request texts are borrowed until the job clones them, so filling, cloning and submitting must
 * keep that order.
 */
#include "states/ui_bookmarks.h"

#include "axes/cells.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_state_eval.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/legend.h"
#include "states/states.h"
#include "storage/db_worker_state_counts.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>

#include <string.h>

OS_FATAL_MODULE(ui_bookmarks, "app/src/states/ui_bookmarks.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_bookmarks_fatal, cond, msg)

enum {
    STATE_COUNTS_REFS_MAX = 1024,  // state ids a request's REF walk collects before it stops
};

// The scratch memory of the requests being filled (converted states, manual states), emptied at
// every refresh. Not the frame arena: callers of the refresh may still hold frame memory.
static struct {
    // Both requests of one refresh share this arena, so it is emptied once before the first fill,
    // never between the two.
    Arena arena;
} s_bm;

static void bm__file_id(const char* id, uint8_t out[16])
{
    // An unparsable id becomes all zeros, whatever the parser had already written.
    if (db_uuid_from_str(id, out) != 0) memset(out, 0, 16);
}

static StateCountEntry** bm__table(G3Context* ctx, int which)
{
    // Any value other than LEGEND_WHICH_COMP selects the main legend's table.
    return which == LEGEND_WHICH_COMP ? &ctx->comp_legend_counts : &ctx->legend_counts;
}

static StateCountKey bm__key(const char* id)
{
    StateCountKey k;
    // The hash map hashes and compares the key's raw bytes, so everything behind the id text must
    // be zero or equal ids would miss each other. This also supplies the terminator for a
    // 36-character id.
    memset(&k, 0, sizeof k);
    strncpy(k.id, id, 36);
    return k;
}

void state_counts_table_put(StateCountEntry** table, const char* state_id, int64_t count)
{
    StateCountKey k = bm__key(state_id);
    // A second put for the same id replaces its count. The insert may move the table, hence the
    // pointer to the caller's pointer.
    hmput(*table, k, count);
}

int64_t state_count_of(const StateCountEntry* table, const char* state_id)
{
    // Returning early on a NULL table matters: hmgeti would allocate one into the local pointer
    // and leak it.
    if (!table || !state_id) return -1;
    StateCountKey k = bm__key(state_id);
    StateCountEntry* t = (StateCountEntry*)table;
    ptrdiff_t i = hmgeti(t, k);
    // -1 means "no count known" and stays distinct from a stored count of 0.
    return i < 0 ? -1 : t[i].value;
}

void state_counts_drop(void)
{
    G3Context* ctx = g3_context();
    hmfree(ctx->legend_counts);
    hmfree(ctx->comp_legend_counts);
}

static const State* bm__find(const State* states, int32_t n, const char* id)
{
    for (int32_t i = 0; i < n; i++)
        if (uuid_equals(states[i].id, id)) return &states[i];
    return nullptr;
}

void state_counts_req_fill_view(G3Context* ctx, const MapAxisConfig* sources, const Map* m, const HostViewState* view,
                                const State* states, int32_t state_n, const LegendEntry* list, int32_t list_n,
                                uint8_t count_mode, Arena* arena, DbStateCountsReq* req)
{
    CHECK(ctx && sources && view && arena && req, "state_counts_req_fill: context, sources, view, arena or request NULL");
    CHECK(sources->authored_axis <= 2, "get_map_authored_axis: bad axis");
    CHECK(states || state_n == 0, "state_counts_req_fill: states NULL");
    // Later steps rely on the zeros: state_count is used as the append index, and without a map
    // both ownership records stay zeroed.
    memset(req, 0, sizeof *req);
    req->user_id = ctx->local_user_id;
    bm__file_id(sources->row_asset_id, req->row_asset_id);
    bm__file_id(sources->col_asset_id, req->col_asset_id);
    // Borrowed pointers: `sources` must outlive the request or the cloning of its strings.
    req->row_name = sources->row_name.buffer;
    req->col_name = sources->col_name.buffer;
    req->row_common_key = sources->row_common_key.buffer;
    req->col_common_key = sources->col_common_key.buffer;
    req->authored_axis = sources->authored_axis;
    req->filter_count = (uint32_t)bridge_view_value_filters(view, req->filters);
    req->range_filter_count = (uint32_t)bridge_view_range_filters(view, req->range_filters);
    req->state_filter = bridge_state_filter(ctx->db, view);
    req->show_non_matching_rows = view->show_non_matching_rows;
    req->show_non_matching_cols = view->show_non_matching_cols;
    if (m) {
        bridge_ownership(&m->row_ownership, &req->row_ownership);
        bridge_ownership(&m->col_ownership, &req->col_ownership);
    }
    // The list's states (hidden ones too), then every state their trees refer to.
    if (!list) list_n = 0;
    Uuid* ids = (Uuid*)arena_alloc(arena, sizeof(Uuid) * STATE_COUNTS_REFS_MAX);
    int32_t n = 0;
    for (int32_t i = 0; i < list_n && n < STATE_COUNTS_REFS_MAX; i++) {
        bool seen = false;
        // A state listed twice takes one slot.
        for (int32_t k = 0; k < n && !seen; k++) seen = uuid_equals(ids[k], list[i].state_id);
        if (!seen) uuid_set(ids[n++], list[i].state_id);
    }
    // The loop is a worklist: n grows while it runs, so references of references are followed too.
    // If the list holds A, A refers to B and B to C, n goes 1, 2, 3 and all three get defined.
    for (int32_t i = 0; i < n; i++) {
        const State* st = bm__find(states, state_n, ids[i]);
        bool added = false;
        if (st && st->tree) collect_derived_refs(st->tree, ids, &n, STATE_COUNTS_REFS_MAX, &added);
    }
    // Listed states come first in `ids`, so when the request is full it is the referenced ones at
    // the end that are left out. Ids without a known state use no slot.
    for (int32_t i = 0; i < n && req->state_count < DB_STATE_COUNTS_STATES_MAX; i++) {
        const State* st = bm__find(states, state_n, ids[i]);
        if (st) state_to_db_request(arena, st, &req->states[req->state_count++]);
    }
    // Hidden entries were defined above because trees may refer to them, but only visible ones
    // enter the order that decides who gets the remainder.
    req->legend_count = (uint32_t)legend_order_append_visible(ctx, states, state_n, list, list_n, req->legend_state_ids,
                                                              0, DB_STATE_COUNTS_STATES_MAX);
    req->count_mode = count_mode;
    // Sees nothing but the arena and the request, so the states must already be in it.
    cells_fill_req_manual_states(arena, req);
}

void state_counts_req_fill(G3Context* ctx, const MapAxisConfig* sources, const Map* m, int which, Arena* arena,
                           DbStateCountsReq* req)
{
    CHECK(ctx && sources && arena && req, "state_counts_req_fill: context, sources, arena or request NULL");
    HostViewState* view = (HostViewState*)arena_alloc(arena, sizeof *view);
    host_view_state_from_current_view(view, ctx);
    // Counts are taken with the timeline switched off, even while the current view has it active.
    view->timeline.active = 0;
    view->show_non_matching_rows = ctx->show_nonmatching_rows;
    view->show_non_matching_cols = ctx->show_nonmatching_cols;
    const LegendEntry* list = which == LEGEND_WHICH_COMP ? ctx->comp_legend_entries : ctx->legend_entries;
    int32_t state_n = 0;
    const State* states = states_runtime_list(&state_n);
    state_counts_req_fill_view(ctx, sources, m, view, states, state_n, list, (int32_t)arrlen(list),
                               m ? g3_map_legend_count_mode(m, which) : 0, arena, req);
}

const char* state_counts_remainder_state(const DbStateCountsReq* req)
{
    CHECK(req, "state_counts_remainder_state: request NULL");
    // Legend order decides, not definition order: with legend B, A and definitions A, B, both
    // matching empty cells, the answer is B.
    for (uint32_t i = 0; i < req->legend_count; i++) {
        const char* id = req->legend_state_ids[i];
        for (int32_t d = 0; id && d < req->state_count; d++) {
            const DbStateDef* def = &req->states[d];
            if (!def->id || strcmp(def->id, id) != 0) continue;
            // One inert node anywhere in the definition is enough. The returned id points into the
            // request.
            for (int32_t k = 0; k < def->node_count; k++)
                if (def->nodes[k].node_type == DERIVED_NODE_INERT) return def->id;
        }
    }
    return nullptr;
}

void state_counts_install(G3Context* ctx, int which, const DbStateCountsReq* req, const DbStateCountsOut* result)
{
    CHECK(ctx && req && result, "state_counts_install: context, request or result NULL");
    // 1.-2. The visible cells the counted grain leaves out belong to the first listed state
    // that matches empty cells.
    int64_t remainder = result->visible_total - result->total;
    // With 100 visible cells and 80 counted, 20 remain; a negative difference counts as nothing
    // left over.
    if (remainder < 0) remainder = 0;
    const char* rest_state = state_counts_remainder_state(req);
    // 3.
    StateCountEntry** table = bm__table(ctx, which);
    // Starting from an empty table makes states absent from the new result lose their old count.
    hmfree(*table);
    for (int32_t i = 0; i < result->count_len; i++) {
        const StateCount* c = &result->counts[i];
        if (c->state_id && uuid_is_valid(c->state_id)) state_counts_table_put(table, c->state_id, c->count);
    }
    // 4. Once per state, however often the list names it.
    if (rest_state && remainder != 0) {
        // A missing count reads as -1 and must not enter the sum: 5 plus a remainder of 20 gives
        // 25, no entry plus 20 gives 20.
        int64_t have = state_count_of(*table, rest_state);
        state_counts_table_put(table, rest_state, (have > 0 ? have : 0) + remainder);
    }
}

static void bm__job_done(DbWorkerJob* head, void*)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    G3Context* ctx = g3_context();
    // The user may have switched or closed the map while the job ran; its counts must not land in
    // another map's tables.
    if (uuid_is_none(ctx->current_map_id) || !uuid_equals(job->map_id, ctx->current_map_id)) return;
    const DbStateCountsJobReq* req = db_state_counts_job_req(job);
    const DbStateCountsJobOut* out = db_state_counts_job_out(job);
    DbStateCountsOut none;
    // Stands in for a failed query: no counts and no remainder, so install leaves the table empty
    // instead of keeping outdated numbers.
    memset(&none, 0, sizeof none);
    if (job->legend.present)
        state_counts_install(ctx, LEGEND_WHICH_LEGEND, &req->legend, job->legend.rc < 0 ? &none : &out->legend);
    if (job->overlay.present)
        state_counts_install(ctx, LEGEND_WHICH_COMP, &req->overlay, job->overlay.rc < 0 ? &none : &out->overlay);
    // Both tables are installed before either legend refreshes.
    if (job->legend.present) refresh_legend();
    if (job->overlay.present) refresh_comp_legend();
}

void state_counts_refresh(void)
{
    G3Context* ctx = g3_context();
    // 1.
    bool legend = arrlen(ctx->legend_entries) > 0, comp = arrlen(ctx->comp_legend_entries) > 0;
    // Done before the early returns below, so an emptied list loses its counts even when no job
    // can be started.
    if (!legend) hmfree(ctx->legend_counts);
    if (!comp) hmfree(ctx->comp_legend_counts);
    if (!legend && !comp) return;
    // 2. A participant's counts come from the host.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id) || !ctx->db) return;
    if (ctx->viewing_host_workspace) return;
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return;
    // 3.
    MapAxisConfig cfg;
    map_axis_config_get(ctx, ctx->current_workspace_id, m->id, &cfg);
    CHECK(cfg.authored_axis <= 2, "get_map_authored_axis: bad axis");
    // Without both axis names there is nothing to count; existing tables stay as they are.
    if (!cfg.row_name.buffer[0] || !cfg.col_name.buffer[0]) return;
    // 4. A busy pool: asked again on a later frame.
    DbWorkerStateCountsJob* job = db_worker_state_counts_job_new(ctx->db);
    if (!job) {
        ctx->state_counts_requested = 1;
        return;
    }
    // Reset only once a job is secured. Earlier jobs are unaffected, as their strings were cloned
    // before submission.
    arena_reset(&s_bm.arena);
    // 5.
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    if (legend) {
        state_counts_req_fill(ctx, &cfg, m, LEGEND_WHICH_LEGEND, &s_bm.arena, &req->legend);
        // The callback installs and refreshes only the lists marked present.
        job->legend.present = 1;
    }
    if (comp) {
        state_counts_req_fill(ctx, &cfg, m, LEGEND_WHICH_COMP, &s_bm.arena, &req->overlay);
        job->overlay.present = 1;
    }
    // Remembered for the callback's check against the map open at that time.
    uuid_set(job->map_id, m->id);
    // 6.
    db_worker_state_counts_clone_req_strings(job);
    // Must follow the cloning: `cfg` lives on this stack frame and the arena is reused by the next
    // refresh.
    db_worker_state_counts_submit(job, bm__job_done, nullptr);
}

void ui_bookmarks_register_hooks(void)
{
    g_states_hooks.state_counts_refresh = state_counts_refresh;
    g_legend_hooks.state_counts_drop = state_counts_drop;
}
