// [SECTION] Buffer and object colours
// [SECTION] Composite pass and empty colour
// [SECTION] Requests
// [SECTION] Windows: upkeep of a local or hosting instance
// [SECTION] Windows: participant
// [SECTION] Install
// [SECTION] Apply bracket and start-up
#include "axes/cells.h"

#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "core/arena.h"
#include "core/time_mono.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/view.h"
#include "storage/db_worker_cells.h"
#include "storage/qel_db.h"
#include "toolkit/gfx.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cells, "app/src/axes/cells.cpp")

#define CHECK(cond, msg) OS_CHECK(cells_fatal, cond, msg)

namespace {

struct ObjectColorsEntry {  // stb_ds hash map entry; value NULL: the cell's list was reset
    CellKey key;
    CellObjectColor* value;
};

// What a cells job must still match when it completes: the map it was asked for and the clear
// count of the buffer then.
struct CellsTicket {
    Uuid map_id;
    uint64_t clear_count;
};

}  // namespace

static struct {
    int64_t keep[4];  // row_lo, row_hi, col_lo, col_hi of the last frame; the his exclusive
    double request_next_ms;
    ObjectColorsEntry* object_colors;
    uint64_t revision;
    uint64_t clear_count;  // grows with every init and clear: jobs asked for before are stale
    uint32_t data_pending_seq;
    double data_deadline_ms;
    uint64_t data_next_send_ms;
    LastCellRequest last_request;
    int32_t apply_depth;
    // Colouring inputs.
    CompositePass pass;
    uint64_t coloring_generation;
    uint8_t pass_valid;
    uint64_t pass_generation;
    // Requests are built here, never in the shared frame arena (the net pump and the panels
    // keep their own texts there during the frame).
    Arena req_arena;
    Uuid needed[CELL_NEEDED_STATES_MAX];
    bool clock_set;  // tests drive the clock
    double clock_ms;
    uint64_t jobs_submitted;
} s_cells = {{0, -1, 0, -1}, 0.0, nullptr, 0, 0, 0, 0.0, 0, {}, 0, {}, 0, 0, 0, {}, {}, false, 0.0, 0};

static double cells__now_ms(void)
{
    if (s_cells.clock_set) return s_cells.clock_ms;
    return (double)time_mono_now_ms();
}

static bool cells__is_participant(const G3Context* ctx)
{
    return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
}

static void cells__window_empty(LazyCellBuffer* b)
{
    b->row_lo = b->col_lo = INT64_MAX;
    b->row_hi = b->col_hi = INT64_MIN;
}

// =============================================================================================
// [SECTION] Buffer and object colours
// =============================================================================================

CellKey make_cell_key(int64_t row, int64_t col)
{
    CHECK(row >= 0, "make_cell_key: row_idx negative");
    CHECK(col >= 0, "make_cell_key: col_idx negative");
    return ((uint64_t)row << 32) | (uint64_t)(uint32_t)col;
}

static void cells__object_colors_free_all(void)
{
    for (ptrdiff_t i = 0; i < hmlen(s_cells.object_colors); i++) arrfree(s_cells.object_colors[i].value);
    hmfree(s_cells.object_colors);
}

static void cells__drop(LazyCellBuffer* b)
{
    hmfree(b->cells);
    cells__window_empty(b);
    if (g_labels_hooks.display_values_clear) g_labels_hooks.display_values_clear();
    cells__object_colors_free_all();
    s_cells.clear_count++;
}

void lazy_cell_buffer_init(LazyCellBuffer* b)
{
    CHECK(b, "lazy_cell_buffer_init: b is NULL");
    cells__drop(b);
    G3Context* ctx = g3_context();
    if (b == &ctx->cells) ctx->row_label_count = ctx->col_label_count = 0;
}

void lazy_cell_buffer_clear(LazyCellBuffer* b)
{
    CHECK(b, "lazy_cell_buffer_clear: b is NULL");
    cells__drop(b);
    s_cells.request_next_ms = 0.0;
}

const BufferedCell* cell_buffer_get(int64_t row, int64_t col)
{
    if (row < 0 || col < 0) return nullptr;
    CellKey key = make_cell_key(row, col);
    BufferedCellEntry* e = hmgetp_null(g3_context()->cells.cells, key);
    return e ? &e->value : nullptr;
}

uint64_t cell_revision(void) { return s_cells.revision; }
void cell_revision_bump(void) { s_cells.revision++; }

const CellObjectColor* cell_object_colors_get(int64_t row, int64_t col, int32_t* out_count)
{
    CHECK(out_count, "cell_object_colors_get: out_count NULL");
    *out_count = 0;
    if (row < 0 || col < 0) return nullptr;
    CellKey key = make_cell_key(row, col);
    ObjectColorsEntry* e = hmgetp_null(s_cells.object_colors, key);
    if (!e || !e->value) return nullptr;
    CHECK(arrlen(e->value) <= CELL_OBJECTS_MAX, "cell_object_colors_get: list over cap");
    *out_count = (int32_t)arrlen(e->value);
    return e->value;
}

void cell_object_colors_reset_cell(int64_t row, int64_t col)
{
    CHECK(row >= 0, "cell_object_colors_reset_cell: db_row negative");
    CHECK(col >= 0, "cell_object_colors_reset_cell: db_col negative");
    CellKey key = make_cell_key(row, col);
    ObjectColorsEntry* e = hmgetp_null(s_cells.object_colors, key);
    if (e) arrfree(e->value);
}

void cell_object_colors_append(int64_t row, int64_t col, const char* object_id, uint64_t mask,
                               uint64_t whole_cell_mask)
{
    CHECK(row >= 0, "cell_object_colors_append: db_row negative");
    CHECK(col >= 0, "cell_object_colors_append: db_col negative");
    CHECK(object_id, "cell_object_colors_append: object_id NULL");
    CellKey key = make_cell_key(row, col);
    ObjectColorsEntry* e = hmgetp_null(s_cells.object_colors, key);
    if (!e) {
        hmput(s_cells.object_colors, key, nullptr);
        e = hmgetp_null(s_cells.object_colors, key);
    }
    if (arrlen(e->value) >= CELL_OBJECTS_MAX) return;
    CellObjectColor c = {};
    snprintf(c.object_id, sizeof c.object_id, "%s", object_id);
    c.mask = mask;
    c.whole_cell_mask = whole_cell_mask;
    arrput(e->value, c);
}

static bool cells__in_keep(CellKey key, const CellKey* keep, int32_t keep_n)
{
    for (int32_t i = 0; i < keep_n; i++)
        if (keep[i] == key) return true;
    return false;
}

static bool cells__outside(CellKey key, int64_t row_lo, int64_t row_hi, int64_t col_lo, int64_t col_hi)
{
    int64_t r = cell_key_row(key), c = cell_key_col(key);
    return r < row_lo || r >= row_hi || c < col_lo || c >= col_hi;
}

void cell_object_colors_evict_outside_with_keep(int64_t row_lo, int64_t row_hi, int64_t col_lo, int64_t col_hi,
                                                const CellKey* keep, int32_t keep_n)
{
    CHECK(row_lo <= row_hi, "cell_object_colors_evict: row range inverted");
    CHECK(col_lo <= col_hi, "cell_object_colors_evict: col range inverted");
    CHECK(keep_n >= 0, "cell_object_colors_evict: keep_n negative");
    CHECK(keep || keep_n == 0, "cell_object_colors_evict: keep_keys NULL with keep_n > 0");
    // From the last entry to the first: a delete moves the last entry into the hole.
    for (ptrdiff_t i = hmlen(s_cells.object_colors) - 1; i >= 0; i--) {
        CellKey key = s_cells.object_colors[i].key;
        if (!cells__outside(key, row_lo, row_hi, col_lo, col_hi) || cells__in_keep(key, keep, keep_n)) continue;
        arrfree(s_cells.object_colors[i].value);
        (void)hmdel(s_cells.object_colors, key);
    }
}

static void cells__buffer_evict_outside_with_keep(LazyCellBuffer* b, int64_t row_lo, int64_t row_hi, int64_t col_lo,
                                                  int64_t col_hi, const CellKey* keep, int32_t keep_n)
{
    CHECK(keep_n >= 0, "evict_with_keep: keep_n negative");
    for (ptrdiff_t i = hmlen(b->cells) - 1; i >= 0; i--) {
        CellKey key = b->cells[i].key;
        if (!cells__outside(key, row_lo, row_hi, col_lo, col_hi) || cells__in_keep(key, keep, keep_n)) continue;
        (void)hmdel(b->cells, key);
    }
}

// =============================================================================================
// [SECTION] Composite pass and empty colour
// =============================================================================================

static const State* cells__state(const State* states, int32_t count, const char* id)
{
    for (int32_t i = 0; i < count; i++)
        if (uuid_equals(states[i].id, id)) return &states[i];
    return nullptr;
}

// A fallback tree holds a FALLBACK node and no reference or condition before it; a FALLBACK
// node's children are not looked at.
static bool cells__fallback_walk(const DerivedTreeNode* n, bool* seen)
{
    if (n->node_type == DERIVED_NODE_REF || n->node_type == DERIVED_NODE_COND) return false;
    if (n->node_type == DERIVED_NODE_INERT) {
        *seen = true;
        return true;
    }
    for (ptrdiff_t c = 0; c < arrlen(n->children); c++)
        if (!cells__fallback_walk(&n->children[c], seen)) return false;
    return true;
}

static bool cells__state_is_fallback(const State* s)
{
    if (!s || !s->tree) return false;
    bool seen = false;
    return cells__fallback_walk(s->tree, &seen) && seen;
}

void set_empty_cell_color_from_states(void)
{
    G3Context* ctx = g3_context();
    int32_t n = (int32_t)arrlen(ctx->states);
    CHECK(n >= 0, "set_empty_cell_color_from_states: current_states length negative");
    s_cells.coloring_generation++;
    s_cells.pass_valid = 0;
    const LegendEntry* lists[2] = {ctx->legend_entries, ctx->comp_legend_entries};
    for (const LegendEntry* list : lists) {
        for (ptrdiff_t i = 0; i < arrlen(list); i++) {
            if (list[i].color_hidden) continue;
            const State* s = cells__state(ctx->states, n, list[i].state_id);
            if (!cells__state_is_fallback(s)) continue;
            gfx_set_empty_cell_color(s->color);
            return;
        }
    }
    gfx_set_empty_cell_color(gfx_get_default_empty_cell_color());
}

uint64_t coloring_generation(void) { return s_cells.coloring_generation; }

const CompositePass* composite_pass_rebuild(G3Context* ctx)
{
    CHECK(ctx, "composite_pass_rebuild: ctx NULL");
    if (s_cells.pass_valid) {
        CHECK(s_cells.pass_generation == s_cells.coloring_generation,
              "composite pass stale: coloring inputs changed without invalidation");
        return &s_cells.pass;
    }
    const char* ids[COMPOSITE_PASS_MAX + 1];
    int32_t n = g3_build_render_legend_order_for_paint(ctx, ids, COMPOSITE_PASS_MAX);
    CHECK(n >= 0 && n <= COMPOSITE_PASS_MAX, "composite_pass_rebuild: legend count over cap");
    CompositePass* p = &s_cells.pass;
    memset(p, 0, sizeof *p);
    p->count = n;
    for (int32_t i = 0; i < n; i++) {
        if (ids[i] && strnlen(ids[i], UUID_TEXT_SIZE) == UUID_TEXT_SIZE - 1) memcpy(p->ids[i], ids[i], UUID_TEXT_SIZE);
        const State* s = cells__state(ctx->states, (int32_t)arrlen(ctx->states), p->ids[i]);
        p->colours[i] = p->ids[i][0] && s ? s->color : 0;
    }
    s_cells.pass_valid = 1;
    s_cells.pass_generation = s_cells.coloring_generation;
    return p;
}

// =============================================================================================
// [SECTION] Requests
// =============================================================================================

// What both request variants take from the map and the view.
static void cells__fill_common(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* m,
                               const HostViewState* view, DbCellsRangeReq* out)
{
    arena_reset(&s_cells.req_arena);
    memset(out, 0, sizeof *out);
    out->user_id = ctx->local_user_id;
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(&s_cells.req_arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, workspace_id, map_id, cfg);
    // Ids that are not ids stay zero: such a source reads nothing.
    if (!uuid_is_none(cfg->row_asset_id)) (void)db_uuid_from_str(cfg->row_asset_id, out->row_asset_id);
    if (!uuid_is_none(cfg->col_asset_id)) (void)db_uuid_from_str(cfg->col_asset_id, out->col_asset_id);
    if (!uuid_is_none(cfg->cell_asset_id)) (void)db_uuid_from_str(cfg->cell_asset_id, out->cell_asset_id);
    out->row_name = cfg->row_name.buffer;
    out->col_name = cfg->col_name.buffer;
    out->row_common_key = cfg->row_common_key.buffer;
    out->col_common_key = cfg->col_common_key.buffer;
    out->cell_name = cfg->cell_name.buffer;
    out->cell_common_key = cfg->cell_common_key.buffer;
    out->authored_axis = cfg->authored_axis;
    out->filter_count = (uint32_t)bridge_view_value_filters(view, out->filters);
    out->range_filter_count = (uint32_t)bridge_view_range_filters(view, out->range_filters);
    out->row_sort = bridge_sort(ctx->db, &view->rows_sort);
    out->col_sort = bridge_sort(ctx->db, &view->cols_sort);
    bridge_ownership(&m->row_ownership, &out->row_ownership);
    bridge_ownership(&m->col_ownership, &out->col_ownership);
    out->state_filter = bridge_state_filter(ctx->db, view);
    out->show_non_matching_rows = view->show_non_matching_rows;
    out->show_non_matching_cols = view->show_non_matching_cols;
    // A column of another axis (a stored row or a peer's list can carry one) names no side.
    int32_t n = 0;
    for (int32_t i = 0; i < view->display_column_count && n < DB_DISPLAY_COLUMNS_MAX; i++) {
        const DisplayColumn* d = &view->display_columns[i];
        if (d->axis != G3_AXIS_ROWS && d->axis != G3_AXIS_COLS) continue;
        out->display_columns[n].column = d->column_name.buffer;
        out->display_columns[n].kind = d->column_type;
        out->display_columns[n].is_col = d->axis == G3_AXIS_COLS ? 1 : 0;
        n++;
    }
    out->display_column_count = n;
}

void build_cell_range_request(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                              const HostViewState* view, int64_t row_start, int64_t row_end, int64_t col_start,
                              int64_t col_end, DbCellsRangeReq* out)
{
    CHECK(view, "build_cell_range_request: view is NULL");
    CHECK(ctx && workspace_id && map_id && map && out, "build_cell_range_request: argument NULL");
    cells__fill_common(ctx, workspace_id, map_id, map, view, out);
    out->row_start = row_start;
    out->row_end = row_end;
    out->col_start = col_start;
    out->col_end = col_end;
    uint32_t n = 0;
    for (int32_t i = 0; i < view->state_count && n < DB_CELL_STATES_MAX; i++)
        state_to_db_request(&s_cells.req_arena, &view->states[i], &out->states[n++]);
    out->state_count = n;
    uint8_t legend_paint = view->legend_flags[view->decoupled ? 1 : 0];
    uint8_t comp_paint = view->legend_flags[view->decoupled ? 3 : 2];
    out->legend_count = (uint32_t)g3_build_render_legend_order_from(
        ctx, view->states, view->state_count, view->legend, view->legend_count, view->comp_legend,
        view->comp_legend_count, comp_paint, legend_paint, out->legend_state_ids, DB_CELL_STATES_MAX);
}

int cells_query_cell_object_masks(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                                  const HostViewState* view, uint64_t row_hash, uint64_t col_hash, Arena* arena,
                                  DbCellsRangeOut* out, bool* out_no_legend)
{
    CHECK(ctx, "cells_query_cell_object_masks: ctx NULL");
    CHECK(map, "cells_query_cell_object_masks: map NULL");
    CHECK(view, "cells_query_cell_object_masks: view NULL");
    CHECK(out, "cells_query_cell_object_masks: out NULL");
    CHECK(out_no_legend, "cells_query_cell_object_masks: flag NULL");
    CHECK(arena, "cells_query_cell_object_masks: arena NULL");
    CHECK(workspace_id && map_id, "cells_query_cell_object_masks: ids NULL");
    DbCellsRangeReq* req = (DbCellsRangeReq*)arena_alloc(arena, sizeof(DbCellsRangeReq));
    build_cell_range_request(ctx, workspace_id, map_id, map, view, 0, 0, 0, 0, req);
    req->objects = 1;
    char* asset = (char*)arena_alloc(&s_cells.req_arena, UUID_TEXT_SIZE);
    memcpy(asset, map->value_asset_id, UUID_TEXT_SIZE);
    req->value_asset_id = asset;
    req->single_cell = 1;
    req->single_row_hash = row_hash;
    req->single_col_hash = col_hash;
    *out_no_legend = req->legend_count == 0;
    memset(out, 0, sizeof *out);
    return db_get_map_cells_range(ctx->db, arena, req, out);
}

// The states a local request evaluates: the legend's, then the overlay's not yet listed, then
// every state their trees reference, until a pass adds nothing (an id is never listed twice, so a
// reference cycle ends).
static int32_t cells__needed_states(G3Context* ctx, const HostViewState* view)
{
    Uuid* ids = s_cells.needed;
    int32_t n = 0;
    const LegendEntry* lists[2] = {view->legend, view->comp_legend};
    int32_t counts[2] = {view->legend_count, view->comp_legend_count};
    for (int l = 0; l < 2; l++) {
        int32_t c = counts[l];
        if (c > CELL_LEGEND_ENTRIES_MAX) {
            fprintf(stderr, "WARN: cells: a legend list of %d entries; the first %d are read\n", c,
                    CELL_LEGEND_ENTRIES_MAX);
            c = CELL_LEGEND_ENTRIES_MAX;
        }
        for (int32_t i = 0; i < c && n < CELL_NEEDED_STATES_MAX; i++) {
            bool listed = false;
            for (int32_t k = 0; k < n && !listed; k++) listed = l == 1 && uuid_equals(ids[k], lists[l][i].state_id);
            if (!listed) memcpy(ids[n++], lists[l][i].state_id, UUID_TEXT_SIZE);
        }
    }
    int32_t state_n = (int32_t)arrlen(ctx->states);
    for (bool added = true; added;) {
        added = false;
        for (int32_t i = 0; i < n; i++) {
            const State* s = cells__state(ctx->states, state_n, ids[i]);
            if (s && s->tree) collect_derived_refs(s->tree, ids, &n, CELL_NEEDED_STATES_MAX, &added);
        }
    }
    return n;
}

// Whether the map's cells are symmetric: both axes read one data source and sort alike, so a
// window returns one triangle and the other is filled from it.
static bool cells__mirror(G3Context* ctx, const Map* m, const HostViewState* view)
{
    if (!map_axes_share_source(ctx, ctx->current_workspace_id, m->id)) return false;
    const SortSpec* r = &view->rows_sort;
    const SortSpec* c = &view->cols_sort;
    if (r->sort_type != c->sort_type) return false;
    if (r->sort_type == 0) return true;
    if (strcmp(r->attribute.buffer, c->attribute.buffer) != 0) return false;
    if (r->sort_type != MAP_SORT_TYPE_STATE) return true;
    if (r->state_count != c->state_count) return false;
    for (int32_t i = 0; i < r->state_count && i < MAP_SORT_STATES_MAX; i++)
        if (!uuid_equals(r->state_ids[i], c->state_ids[i])) return false;
    return true;
}

void cells_fill_local_request(G3Context* ctx, const Map* m, int64_t row_lo, int64_t row_hi, int64_t col_lo,
                              int64_t col_hi, DbCellsRangeReq* out)
{
    CHECK(ctx && m && out, "cells_fill_local_request: argument NULL");
    HostViewState view;
    host_view_state_from_current_view(&view, ctx);
    cells__fill_common(ctx, ctx->current_workspace_id, m->id, m, &view, out);
    out->row_start = row_lo;
    out->row_end = row_hi;
    out->col_start = col_lo;
    out->col_end = col_hi;
    out->mirror_half = cells__mirror(ctx, m, &view) ? 1 : 0;
    int32_t needed = cells__needed_states(ctx, &view);
    uint32_t n = 0;
    int32_t state_n = (int32_t)arrlen(ctx->states);
    for (int32_t i = 0; i < needed && n < DB_CELL_STATES_MAX; i++) {
        const State* s = cells__state(ctx->states, state_n, s_cells.needed[i]);
        if (s) state_to_db_request(&s_cells.req_arena, s, &out->states[n++]);
    }
    out->state_count = n;
    // The legend order numbers the mask bits; the colouring reads them by its own pass, so the two
    // must be one order.
    out->legend_count = (uint32_t)g3_build_render_legend_order_for_paint(ctx, out->legend_state_ids, DB_CELL_STATES_MAX);
    const CompositePass* pass = composite_pass_rebuild(ctx);
    CHECK((int32_t)out->legend_count == pass->count, "T1.2: SQL legend_order count != paint composite pass count");
    for (uint32_t i = 0; i < out->legend_count; i++)
        CHECK(uuid_equals(out->legend_state_ids[i], pass->ids[i]), "T1.2: SQL legend_order[li] != paint composite pass id[li]");
    out->objects = g3_current_map_is_decoupled() ? 1 : 0;
    char* asset = (char*)arena_alloc(&s_cells.req_arena, UUID_TEXT_SIZE);
    memcpy(asset, m->value_asset_id, UUID_TEXT_SIZE);
    out->value_asset_id = asset;
}

// =============================================================================================
// [SECTION] Windows: upkeep of a local or hosting instance
// =============================================================================================

// The cell of a free position whose two labels are resident with database indexes; false for
// one whose labels are not resident or are staged inserts (no database cell).
static bool cells__free_pos_cell(const CellFreePos* fp, int64_t* row, int64_t* col)
{
    const Label* rl = get_label_with_hash(G3_AXIS_ROWS, fp->row_hash);
    const Label* cl = get_label_with_hash(G3_AXIS_COLS, fp->col_hash);
    if (!rl || !cl) return false;
    *row = rl->db_index;
    *col = cl->db_index;
    return true;
}

// Free layout: the cells named by free positions stay resident wherever the view is.
static CellKey* cells__keep_list(void)
{
    CellKey* keep = nullptr;
    Map* m = get_current_map();
    if (!m || !g3_current_map_is_decoupled()) return nullptr;
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
        int64_t r, c;
        if (!cells__free_pos_cell(&m->cell_free_positions[i], &r, &c) || r < 0 || c < 0) continue;
        arrput(keep, make_cell_key(r, c));
    }
    return keep;
}

static bool cells__submit(G3Context* ctx, int64_t row_lo, int64_t row_hi, int64_t col_lo, int64_t col_hi)
{
    if (!ctx->db) return true;
    Map* m = get_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return true;
    DbWorkerCellsJob* job = db_worker_cells_job_new(ctx->db);
    if (!job) return false;
    DbCellsRangeReq* req = db_cells_job_req(job);
    cells_fill_local_request(ctx, m, row_lo, row_hi, col_lo, col_hi, req);
    db_worker_cells_clone_req_strings(job);
    bridge_pending_delete_axis(job->head.arena, m->id, 0, &req->row_excluded, &req->row_excluded_count);
    bridge_pending_delete_axis(job->head.arena, m->id, 1, &req->col_excluded, &req->col_excluded_count);
    CellsTicket* t = (CellsTicket*)arena_alloc(job->head.arena, sizeof(CellsTicket));
    memset(t, 0, sizeof *t);
    uuid_set(t->map_id, m->id);
    t->clear_count = s_cells.clear_count;
    s_cells.jobs_submitted++;
    db_worker_cells_submit(job, apply_cell_window, t);
    return true;
}

static void cells__local_upkeep(G3Context* ctx, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    LazyCellBuffer* b = &ctx->cells;
    // 1.
    int64_t keep_row_lo = r0 > CELL_WINDOW_MARGIN ? r0 - CELL_WINDOW_MARGIN : 0;
    int64_t keep_row_hi = r1 + CELL_WINDOW_MARGIN;
    int64_t keep_col_lo = c0 > CELL_WINDOW_MARGIN ? c0 - CELL_WINDOW_MARGIN : 0;
    int64_t keep_col_hi = c1 + CELL_WINDOW_MARGIN;
    CHECK(keep_row_lo <= keep_row_hi, "ensure_map_cells_loaded: row buffer inverted");
    CHECK(keep_col_lo <= keep_col_hi, "ensure_map_cells_loaded: col buffer inverted");
    // 2.-3.
    CellKey* keep = cells__keep_list();
    int32_t keep_n = (int32_t)arrlen(keep);
    bool same = s_cells.keep[0] == keep_row_lo && s_cells.keep[1] == keep_row_hi && s_cells.keep[2] == keep_col_lo &&
                s_cells.keep[3] == keep_col_hi;
    if (!same || keep_n > 0) {
        cells__buffer_evict_outside_with_keep(b, keep_row_lo, keep_row_hi, keep_col_lo, keep_col_hi, keep, keep_n);
        cell_object_colors_evict_outside_with_keep(keep_row_lo, keep_row_hi, keep_col_lo, keep_col_hi, keep, keep_n);
    }
    arrfree(keep);
    // 4.
    s_cells.keep[0] = keep_row_lo;
    s_cells.keep[1] = keep_row_hi;
    s_cells.keep[2] = keep_col_lo;
    s_cells.keep[3] = keep_col_hi;
    // 5.
    int64_t want_row_hi = keep_row_hi - 1, want_col_hi = keep_col_hi - 1;
    if (b->row_lo < keep_row_lo) b->row_lo = keep_row_lo;
    if (b->row_hi >= keep_row_hi) b->row_hi = want_row_hi;
    if (b->col_lo < keep_col_lo) b->col_lo = keep_col_lo;
    if (b->col_hi >= keep_col_hi) b->col_hi = want_col_hi;
    // 6. No slack: any movement makes the whole keep window due.
    bool due = b->row_lo > keep_row_lo || b->row_hi < want_row_hi || b->col_lo > keep_col_lo || b->col_hi < want_col_hi;
    if (!due) return;
    // 7.
    double now = cells__now_ms();
    if (s_cells.request_next_ms > now) return;
    double before_ms = s_cells.request_next_ms;
    s_cells.request_next_ms = now + (double)CELL_REQUEST_INTERVAL_MS;
    // 8.
    LazyCellBuffer before = *b;
    b->row_lo = keep_row_lo;
    b->row_hi = want_row_hi;
    b->col_lo = keep_col_lo;
    b->col_hi = want_col_hi;
    // 9.-10. With every cells job busy nothing was asked for: the window and the throttle go back
    // to what they were, so a later frame asks again.
    if (!cells__submit(ctx, keep_row_lo, keep_row_hi, keep_col_lo, keep_col_hi)) {
        b->row_lo = before.row_lo;
        b->row_hi = before.row_hi;
        b->col_lo = before.col_lo;
        b->col_hi = before.col_hi;
        s_cells.request_next_ms = before_ms;
    }
}

// =============================================================================================
// [SECTION] Windows: participant
// =============================================================================================

static int32_t cells__i32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (int32_t)v; }

static void cells__participant_upkeep(G3Context* ctx, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    LazyCellBuffer* b = &ctx->cells;
    double now = cells__now_ms();
    // 1.
    bool covered = b->row_lo <= r0 && b->row_hi >= r1 - 1 && b->col_lo <= c0 && b->col_hi >= c1 - 1;
    // 2. An answer that never came is given up and the window asked for again.
    if (s_cells.data_pending_seq != 0 && now > s_cells.data_deadline_ms) {
        cells__window_empty(b);
        s_cells.request_next_ms = 0.0;
        s_cells.data_pending_seq = 0;
        covered = false;
    }
    // 3.
    if (g_cell_text_hooks.empty_colour_hold_due && g_cell_text_hooks.empty_colour_hold_due(now))
        set_empty_cell_color_from_states();
    // 4.
    bool view_changed = ctx->view_sync.seq > ctx->view_sync.last_sent_seq;
    if (covered && !view_changed) return;
    // 5. The host answers through the view it holds: it goes first.
    if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
    // 6.
    LastCellRequest* lr = &s_cells.last_request;
    memset(lr, 0, sizeof *lr);
    NetWb wb;
    net_wb_init(&wb, lr->params, sizeof lr->params);
    net_wb_str8(&wb, ctx->current_map_id);
    net_wb_i32(&wb, cells__i32(r0));
    net_wb_i32(&wb, cells__i32(r1));
    net_wb_i32(&wb, cells__i32(c0));
    net_wb_i32(&wb, cells__i32(c1));
    net_wb_u64(&wb, 0);
    CHECK(wb.ok, "frame_update_cells: cell_data params do not fit");
    lr->len = (uint32_t)wb.pos;
    if (strnlen(ctx->current_map_id, UUID_TEXT_SIZE) == UUID_TEXT_SIZE - 1) uuid_set(lr->map_id, ctx->current_map_id);
    lr->valid = 1;
    // 7.
    uint64_t now_u = (uint64_t)now;
    if (s_cells.data_next_send_ms != 0 && s_cells.data_next_send_ms > now_u) return;
    s_cells.data_next_send_ms = now_u + CELL_REQUEST_INTERVAL_MS;
    // 8. Not sent (not joined): nothing recorded, a later frame tries again.
    uint32_t seq = g_net_hooks.query_client_send ? g_net_hooks.query_client_send(CELL_QUERY_CELL_DATA, lr->params, lr->len)
                                                 : 0;
    if (seq == 0) return;
    b->row_lo = r0;
    b->row_hi = r1 - 1;
    b->col_lo = c0;
    b->col_hi = c1 - 1;
    s_cells.data_pending_seq = seq;
    s_cells.data_deadline_ms = (double)(now_u + CELL_DATA_TIMEOUT_MS);
}

const LastCellRequest* cells_last_cell_request(void) { return &s_cells.last_request; }

void frame_update_cells(G3Context* ctx, int64_t visible_row_start, int64_t visible_row_end, int64_t visible_col_start,
                        int64_t visible_col_end)
{
    CHECK(ctx, "frame_update_cells: context NULL");
    CHECK(visible_row_start >= 0, "frame_update_cells: visible_row_start negative");
    CHECK(visible_col_start >= 0, "frame_update_cells: visible_col_start negative");
    CHECK(visible_row_end >= visible_row_start, "frame_update_cells: row range inverted");
    CHECK(visible_col_end >= visible_col_start, "frame_update_cells: col range inverted");
    int64_t r0 = visual_to_db_index(G3_AXIS_ROWS, visible_row_start);
    int64_t r1 = visual_to_db_index(G3_AXIS_ROWS, visible_row_end);
    int64_t c0 = visual_to_db_index(G3_AXIS_COLS, visible_col_start);
    int64_t c1 = visual_to_db_index(G3_AXIS_COLS, visible_col_end);
    if (cells__is_participant(ctx)) cells__participant_upkeep(ctx, r0, r1, c0, c1);
    else cells__local_upkeep(ctx, r0, r1, c0, c1);
}

bool g3_decoupled_fetch_free_pos_cells(G3Context* ctx)
{
    CHECK(ctx, "g3_decoupled_fetch_free_pos_cells: ctx NULL");
    if (!cells__is_participant(ctx) || !g3_current_map_is_decoupled()) return true;
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return true;
    Map* m = get_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m || arrlen(m->cell_free_positions) == 0) return true;
    size_t id_len = strlen(m->id);
    bool done = true;
    uint8_t params[1 + 255 + 2 + CELL_SET_BATCH * 8];
    int32_t pairs[CELL_SET_BATCH][2];
    int32_t n = 0;
    auto send = [&] {
        if (n == 0) return;
        if (id_len < 256 && g_net_hooks.query_client_send) {
            NetWb wb;
            net_wb_init(&wb, params, sizeof params);
            net_wb_str8(&wb, m->id);
            net_wb_u16(&wb, (uint16_t)n);
            for (int32_t i = 0; i < n; i++) {
                net_wb_i32(&wb, pairs[i][0]);
                net_wb_i32(&wb, pairs[i][1]);
            }
            CHECK(wb.ok, "g3_decoupled_fetch_free_pos_cells: batch does not fit");
            (void)g_net_hooks.query_client_send(CELL_QUERY_CELL_SET, params, (uint32_t)wb.pos);
        }
        n = 0;
    };
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
        int64_t r, c;
        if (!cells__free_pos_cell(&m->cell_free_positions[i], &r, &c)) {
            done = false;
            continue;
        }
        // A staged insert has no database cell: nothing to ask, and nothing to wait for.
        if (r < 0 || c < 0) continue;
        pairs[n][0] = cells__i32(r);
        pairs[n][1] = cells__i32(c);
        if (++n == CELL_SET_BATCH) send();
    }
    send();
    return done;
}

// =============================================================================================
// [SECTION] Install
// =============================================================================================

// One pool text at `off`: a u16 length and its bytes. False when it runs past the pool.
static bool cells__pool_text(const DbCellsRangeOut* out, uint64_t off, const char** text, uint32_t* len)
{
    if (!out->pool || off + 2 > out->pool_size) return false;
    uint32_t n = (uint32_t)out->pool[off] | ((uint32_t)out->pool[off + 1] << 8);
    if (off + 2 + n > out->pool_size) return false;
    *text = (const char*)out->pool + off + 2;
    *len = n;
    return true;
}

static void cells__put(G3Context* ctx, int64_t row, int64_t col, uint64_t mask)
{
    CHECK(row >= 0, "add_cell_to_buffer: db_row negative");
    CHECK(col >= 0, "add_cell_to_buffer: db_col negative");
    BufferedCell c = {make_cell_key(row, col), mask, (uint8_t)(mask != 0 ? 2 : 0)};
    hmput(ctx->cells.cells, c.key, c);
    s_cells.revision++;
}

static void cells__install_one(G3Context* ctx, const DbCellsRangeOut* out, const CellRangeCell* cell, bool mirror,
                               int64_t* prev_row, int64_t* prev_col)
{
    int64_t row = cell->row_index, col = cell->col_index;
    bool mirrored = mirror && row != col;
    // 1.-2.
    uint64_t mask = (cell->flags & CELL_FLAG_RULE_MASK) ? cell->rule_mask : 0;
    cells__put(ctx, row, col, mask);
    if (mirrored) cells__put(ctx, col, row, mask);
    // 3.
    if (cell->flags & CELL_FLAG_RULE_VALUE) {
        const char* text = "";
        uint32_t len = 0;
        if (!cells__pool_text(out, cell->rule_value_offset, &text, &len)) {
            text = "";
            len = 0;
        }
        if (g_cell_text_hooks.rule_value_put) {
            g_cell_text_hooks.rule_value_put(row, col, text, len);
            if (mirrored) g_cell_text_hooks.rule_value_put(col, row, text, len);
        }
    } else if (g_cell_text_hooks.rule_value_del) {
        g_cell_text_hooks.rule_value_del(row, col);
        if (mirrored) g_cell_text_hooks.rule_value_del(col, row);
    }
    // 4. Display values belong to the returned position only.
    if (cell->display_count > 0 && g_cell_text_hooks.display_values_put) {
        const char* values[DB_DISPLAY_COLUMNS_MAX];
        uint32_t lens[DB_DISPLAY_COLUMNS_MAX];
        int32_t n = 0;
        uint64_t off = cell->display_offset;
        for (int32_t i = 0; i < cell->display_count && i < DB_DISPLAY_COLUMNS_MAX; i++) {
            if (!cells__pool_text(out, off, &values[n], &lens[n])) break;
            off += 2 + lens[n];
            n++;
        }
        g_cell_text_hooks.display_values_put(row, col, values, lens, n);
    }
    // 5.
    if (!out->object_grain) return;
    if (row != *prev_row || col != *prev_col) {
        cell_object_colors_reset_cell(row, col);
        if (mirrored) cell_object_colors_reset_cell(col, row);
        *prev_row = row;
        *prev_col = col;
    }
    uint64_t whole = (cell->flags & CELL_FLAG_WHOLE_CELL_MASK) ? cell->whole_cell_mask : 0;
    cell_object_colors_append(row, col, cell->object_id, mask, whole);
    if (mirrored) cell_object_colors_append(col, row, cell->object_id, mask, whole);
}

void apply_cell_window(DbWorkerJob* head, void* context)
{
    CHECK(head, "apply_cell_window: job NULL");
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    const CellsTicket* t = (const CellsTicket*)context;
    CHECK(t, "apply_cell_window: ticket NULL");
    G3Context* ctx = g3_context();
    // A window asked for before a map switch or a clear describes cells no longer shown.
    if (!map_id_equal(ctx->current_map_id, t->map_id) || t->clear_count != s_cells.clear_count) return;
    if (job->rc < 0) return;
    const DbCellsRangeOut* out = db_cells_job_out(job);
    if (!out || out->count == 0) return;
    bool mirror = db_cells_job_req(job)->mirror_half != 0;
    int64_t prev_row = -1, prev_col = -1;
    for (uint64_t i = 0; i < out->count; i++) cells__install_one(ctx, out, &out->cells[i], mirror, &prev_row, &prev_col);
    ctx->window_installed = 1;
}

// =============================================================================================
// [SECTION] Apply bracket and start-up
// =============================================================================================

static void cells__window_reset_loaded(void)
{
    cells__window_empty(&g3_context()->cells);
    s_cells.request_next_ms = 0.0;
}

static void cells__apply_begin(void)
{
    CHECK(s_cells.apply_depth >= 0, "maps_apply_begin: depth went negative");
    s_cells.apply_depth++;
    g3_context()->map_ready = 0;
}

// The outermost end opens the map again once nothing of its opening is outstanding, and asks for
// its cells again: what was applied may have changed any of them.
static void cells__apply_end(void)
{
    CHECK(s_cells.apply_depth > 0, "maps_apply_end: unbalanced (depth would go negative)");
    if (--s_cells.apply_depth > 0) return;
    G3Context* ctx = g3_context();
    if (ctx->awaiting_host_row_labels || ctx->awaiting_host_col_labels) return;
    if (!ctx->label_state_marks_ready || ctx->map_ready) return;
    map_open_make_ready(ctx);
    cells__window_reset_loaded();
}

void cells_register_hooks(void)
{
    G3Hooks h = g3_hooks();
    h.frame_update_cells = frame_update_cells;
    h.fetch_free_pos_cells = g3_decoupled_fetch_free_pos_cells;
    g3_set_hooks(&h);
    g_labels_hooks.lazy_cell_buffer_clear = [] { lazy_cell_buffer_clear(&g3_context()->cells); };
    g_labels_hooks.cell_window_reset_loaded = cells__window_reset_loaded;
    g_labels_hooks.cell_window_bounds_reset = [] {
        s_cells.keep[0] = s_cells.keep[2] = 0;
        s_cells.keep[1] = s_cells.keep[3] = -1;
        s_cells.request_next_ms = 0.0;
    };
    g_labels_hooks.set_empty_cell_color_from_states = set_empty_cell_color_from_states;
    g_cells_hooks.maps_apply_begin = cells__apply_begin;
    g_cells_hooks.maps_apply_end = cells__apply_end;
}

// ---- Testing -------------------------------------------------------------------------------

void cells_testing_set_clock(double ms)
{
    s_cells.clock_set = true;
    s_cells.clock_ms = ms;
}

void cells_testing_reset(void)
{
    cells__object_colors_free_all();
    arena_free(&s_cells.req_arena);
    G3Context* ctx = g3_context();
    hmfree(ctx->cells.cells);
    cells__window_empty(&ctx->cells);
    memset(&s_cells, 0, sizeof s_cells);
    s_cells.keep[1] = s_cells.keep[3] = -1;
}

uint64_t cells_testing_jobs_submitted(void) { return s_cells.jobs_submitted; }

int32_t cells_testing_apply_depth(void) { return s_cells.apply_depth; }

uint32_t cells_testing_pending_seq(void) { return s_cells.data_pending_seq; }
