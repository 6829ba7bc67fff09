// [SECTION] Buffer and object colours
// [SECTION] Composite pass and empty colour
// [SECTION] Requests
// [SECTION] Windows: upkeep of a local or hosting instance
// [SECTION] Windows: participant
// [SECTION] Install
// [SECTION] Remote cell data
// [SECTION] Cell details and cell sets
// [SECTION] Apply bracket and start-up
// [SECTION] Colouring: compositing, the viewport pass, free layout, classification
// [SECTION] Cell texts: display values, rule values, cell values, value names, the text pass
// [SECTION] Manual cell states: writes, sending, applying, loading, join replay
// [SECTION] Colouring and texts: start-up
#include "axes/cells.h"

#include "axes/cell_state_model.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "model/ports_collab.h"
#include "model/serve_frames.h"
#include "core/arena.h"
#include "core/time_mono.h"
#include "model/ports_editors.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "states/view.h"
#include "storage/db_worker_cells.h"
#include "storage/db_worker_state_counts.h"
#include "storage/qel_db.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_lib.h"
#include "toolkit/utf8_decode.h"
#include "model/registry.h"
#include "maps/maps_mutations.h"
#include "model/view_types.h"
#include "model/ports_mapview.h"
#include "queries/db_query_cell_states.h"
#include "queries/db_query_cell_values.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cells, "app/src/axes/cells.cpp")

#define CHECK(cond, msg) OS_CHECK(cells_fatal, cond, msg)

namespace {

// A participant's manual-state frame the host's table of outstanding requests refused is sent
// again by the frame loop's pump; this bounds how soon an idle window runs it.
constexpr double CELL_OUTBOX_RETRY_SECONDS = 0.05;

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
    // Participant: the empty-cell colour stays as it is until the answer of this cell_data
    // request (0: no hold), at most until the deadline.
    uint32_t hold_seq;
    double hold_deadline_ms;
    // Participant: the window the cell_data stream being installed answers (ends exclusive).
    int32_t stream_window[4];
    // Host: when each connection last got state counts after a cells job (conn 0: free).
    struct {
        uint32_t conn;
        double at_ms;
    } push_slots[CELL_COUNTS_PUSH_SLOTS];
    int64_t resident_cap;  // tests lower the participant's bound (0: MAX_RESIDENT_CELLS)
    bool full_warned;
} s_cells = {{0, -1, 0, -1}, 0.0, nullptr, 0, 0, 0, 0.0, 0, {}, 0, {}, 0, 0, 0, {}, {}, false, 0.0, 0, 0, 0.0, {}, {}, 0, false};

// After the window upkeep of every frame: the participant's waiting manual-state items, then the
// viewport colour pass (defined with the colouring below).
static void cells__colour_frame(G3Context* ctx, int64_t vr0, int64_t vr1, int64_t vc0, int64_t vc1);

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
        if (ids[i] && uuid_is_valid(ids[i])) memcpy(p->ids[i], ids[i], UUID_TEXT_SIZE);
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

// The row, column and cell data sources of a map's configuration into a request (its texts
// point into `cfg`). Ids that are not ids stay zero: such a source reads nothing.
template <typename Req>
static void cells__take_sources(const MapAxisConfig* cfg, Req* out)
{
    if (!uuid_is_none(cfg->row_asset_id)) (void)db_uuid_from_str(cfg->row_asset_id, out->row_asset_id);
    if (!uuid_is_none(cfg->col_asset_id)) (void)db_uuid_from_str(cfg->col_asset_id, out->col_asset_id);
    if (!uuid_is_none(cfg->cell_asset_id)) (void)db_uuid_from_str(cfg->cell_asset_id, out->cell_asset_id);
    out->row_name = cfg->row_name.buffer;
    out->col_name = cfg->col_name.buffer;
    out->row_common_key = cfg->row_common_key.buffer;
    out->col_common_key = cfg->col_common_key.buffer;
    out->cell_name = cfg->cell_name.buffer;
    out->cell_common_key = cfg->cell_common_key.buffer;
}

// What both request variants take from the map and the view.
static void cells__fill_common(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* m,
                               const HostViewState* view, DbCellsRangeReq* out)
{
    arena_reset(&s_cells.req_arena);
    memset(out, 0, sizeof *out);
    out->user_id = ctx->local_user_id;
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(&s_cells.req_arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, workspace_id, map_id, cfg);
    cells__take_sources(cfg, out);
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

// The labels staged for deletion the label order of `conn` leaves out (conn 0: this instance's
// own), as a request's excluded lists, copied into `arena`.
static void cells__excluded(uint32_t conn, const char* map_id, Arena* arena, const char* const** rows, int32_t* row_n,
                            const char* const** cols, int32_t* col_n)
{
    if (conn == 0) {
        bridge_pending_delete_axis(arena, map_id, 0, rows, row_n);
        bridge_pending_delete_axis(arena, map_id, 1, cols, col_n);
        return;
    }
    const char** r = nullptr;
    const char** c = nullptr;
    host_client_view_pending_delete_filters(conn, map_id, arena, &r, row_n, &c, col_n);
    *rows = r;
    *cols = c;
}

int cells_query_cell_object_masks(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                                  const HostViewState* view, uint32_t conn, int64_t row, int64_t col, Arena* arena,
                                  DbCellsRangeOut* out, bool* out_no_legend)
{
    CHECK(ctx, "cells_query_cell_object_masks: ctx NULL");
    CHECK(map, "cells_query_cell_object_masks: map NULL");
    CHECK(view, "cells_query_cell_object_masks: view NULL");
    CHECK(out, "cells_query_cell_object_masks: out NULL");
    CHECK(out_no_legend, "cells_query_cell_object_masks: flag NULL");
    CHECK(arena, "cells_query_cell_object_masks: arena NULL");
    CHECK(workspace_id && map_id, "cells_query_cell_object_masks: ids NULL");
    CHECK(row >= 0 && col >= 0, "cells_query_cell_object_masks: index negative");
    // A one-cell window through the label tables: the view's filters, sorts and staged
    // deletions place the cell as the grid shows it, and an incomplete map is refused (-2).
    DbCellsRangeReq* req = (DbCellsRangeReq*)arena_alloc(arena, sizeof(DbCellsRangeReq));
    build_cell_range_request(ctx, workspace_id, map_id, map, view, row, row + 1, col, col + 1, req);
    req->objects = 1;
    char* asset = (char*)arena_alloc(arena, UUID_TEXT_SIZE);
    memcpy(asset, map->value_asset_id, UUID_TEXT_SIZE);
    req->value_asset_id = asset;
    cells__excluded(conn, map_id, arena, &req->row_excluded, &req->row_excluded_count, &req->col_excluded,
                    &req->col_excluded_count);
    *out_no_legend = req->legend_count == 0;
    memset(out, 0, sizeof *out);
    return db_get_map_cells_range(ctx->db, arena, req, out);
}

int64_t cells_resolve_label_index(G3Context* ctx, const char* workspace_id, const Map* map, const HostViewState* view,
                                  uint32_t conn, uint8_t is_columns, uint64_t hash, Arena* arena)
{
    CHECK(ctx && workspace_id && map && view && arena, "cells_resolve_label_index: argument NULL");
    CHECK(is_columns <= 1, "cells_resolve_label_index: is_columns not 0 or 1");
    if (!ctx->db || hash == 0) return -1;
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, workspace_id, map->id, cfg);
    DbLabelsReq* req = (DbLabelsReq*)arena_alloc(arena, sizeof(DbLabelsReq));
    // An empty window with the one label pinned: only that label comes back, with its index.
    bridge_labels_req(req, ctx, map, cfg, view, is_columns, 0, 0);
    uint64_t* pin = (uint64_t*)arena_alloc(arena, sizeof(uint64_t));
    *pin = hash;
    req->pinned_hashes = pin;
    req->pinned_count = 1;
    cells__excluded(conn, map->id, arena, &req->row_excluded, &req->row_excluded_count, &req->col_excluded,
                    &req->col_excluded_count);
    DbLabelsOut out = {};
    if (db_get_map_labels(ctx->db, arena, req, &out) != 0) return -1;
    for (uint64_t i = 0; i < out.count; i++)
        if (out.items[i].hash == hash && out.items[i].db_index >= 0) return out.items[i].db_index;
    return -1;
}

void cells_build_cell_data_request(G3Context* ctx, const char* workspace_id, const char* map_id,
                                   const HostViewState* view, const char* row_label, const char* col_label, Arena* arena,
                                   DbCellDataReq* req)
{
    CHECK(ctx && workspace_id && map_id && view && row_label && col_label && arena && req,
          "cells_build_cell_data_request: argument NULL");
    memset(req, 0, sizeof *req);
    req->user_id = ctx->local_user_id;
    req->row_label = row_label;
    req->col_label = col_label;
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, workspace_id, map_id, cfg);  // a map not found: empty texts
    cells__take_sources(cfg, req);
    req->filter_count = (uint32_t)bridge_view_value_filters(view, req->filters);
    req->range_filter_count = (uint32_t)bridge_view_range_filters(view, req->range_filters);
    req->state_filter = bridge_state_filter(ctx->db, view);
}

// The states a local request evaluates: the legend's, then the overlay's, each once, then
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
            for (int32_t k = 0; k < n && !listed; k++) listed = uuid_equals(ids[k], lists[l][i].state_id);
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

static bool cells__order_is_pass(const DbCellsRangeReq* req, const CompositePass* pass)
{
    if ((int32_t)req->legend_count != pass->count) return false;
    for (uint32_t i = 0; i < req->legend_count; i++)
        if (!uuid_equals(req->legend_state_ids[i], pass->ids[i])) return false;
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
    // A peer's style item can swap the paint flags without declaring the colouring inputs
    // changed: the pass is brought up to date once before the two must agree.
    if (!cells__order_is_pass(out, pass)) {
        set_empty_cell_color_from_states();
        pass = composite_pass_rebuild(ctx);
    }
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
    // 7. A window held back by the throttle is asked for once it passes, moving or not.
    double now = cells__now_ms();
    if (s_cells.request_next_ms > now) {
        g3_request_frame_in((s_cells.request_next_ms - now) / 1000.0);
        return;
    }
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
    if (s_cells.hold_seq != 0 && now > s_cells.hold_deadline_ms) {
        s_cells.hold_seq = 0;
        set_empty_cell_color_from_states();
    }
    // 4.
    // Any difference is an unsent view change: an ordered test would stall once the sequence wraps.
    bool view_changed = ctx->view_sync.seq != ctx->view_sync.last_sent_seq;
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
    if (uuid_is_valid(ctx->current_map_id)) uuid_set(lr->map_id, ctx->current_map_id);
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

// The stored request of the open map sent again, the throttle reset and the view synchronised
// first; its sequence number, 0 when nothing went out.
static uint32_t cells__resend(void)
{
    G3Context* ctx = g3_context();
    if (!cells__is_participant(ctx) || uuid_is_none(ctx->current_map_id)) return 0;
    const LastCellRequest* lr = &s_cells.last_request;
    if (!lr->valid || strcmp(lr->map_id, ctx->current_map_id) != 0) return 0;
    s_cells.data_next_send_ms = 0;
    if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
    return g_net_hooks.query_client_send ? g_net_hooks.query_client_send(CELL_QUERY_CELL_DATA, lr->params, lr->len) : 0;
}

void cell_data_query_resend(void) { (void)cells__resend(); }

void cell_data_query_resend_held(void)
{
    uint32_t seq = cells__resend();
    if (seq != 0) {
        s_cells.hold_seq = seq;
        s_cells.hold_deadline_ms = cells__now_ms() + (double)CELL_DATA_TIMEOUT_MS;
        return;
    }
    s_cells.hold_seq = 0;
    set_empty_cell_color_from_states();
}

void cell_data_hold_release(uint32_t answered_seq)
{
    if (s_cells.hold_seq == 0 || (answered_seq != 0 && s_cells.hold_seq > answered_seq)) return;
    s_cells.hold_seq = 0;
    set_empty_cell_color_from_states();
}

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
    cells__colour_frame(ctx, visible_row_start, visible_row_end, visible_col_start, visible_col_end);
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

// The first `max` display values of a cell; one that does not read from the pool ends the list.
static int32_t cells__pool_values(const DbCellsRangeOut* out, const CellRangeCell* cell, int32_t max,
                                  const char** values, uint32_t* lens)
{
    int32_t n = 0;
    uint64_t off = cell->display_offset;
    for (int32_t i = 0; i < cell->display_count && n < max; i++) {
        if (!cells__pool_text(out, off, &values[n], &lens[n])) break;
        off += 2 + lens[n];
        n++;
    }
    return n;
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
        int32_t n = cells__pool_values(out, cell, DB_DISPLAY_COLUMNS_MAX, values, lens);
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
// [SECTION] Remote cell data
// =============================================================================================

bool net_rb_cell_data_params(NetRb* rb, char map_id[CELL_DATA_MAP_ID_CAP], int32_t* row_start, int32_t* row_end,
                             int32_t* col_start, int32_t* col_end, double* reserved)
{
    CHECK(rb && map_id && row_start && row_end && col_start && col_end && reserved,
          "net_rb_cell_data_params: argument NULL");
    uint64_t bits = 0;
    bool ok = net_rb_str8(rb, map_id, CELL_DATA_MAP_ID_CAP) && net_rb_i32(rb, row_start) && net_rb_i32(rb, row_end) &&
              net_rb_i32(rb, col_start) && net_rb_i32(rb, col_end) && net_rb_u64(rb, &bits);
    if (!ok) return false;
    memcpy(reserved, &bits, sizeof *reserved);
    // Unsigned, so a negative end cannot pass as a wide window.
    uint32_t r0 = (uint32_t)*row_start, r1 = (uint32_t)*row_end, c0 = (uint32_t)*col_start, c1 = (uint32_t)*col_end;
    return r1 >= r0 && c1 >= c0 && r1 - r0 <= CELL_DATA_WINDOW_MAX && c1 - c0 <= CELL_DATA_WINDOW_MAX;
}

bool net_rb_cell_data_row(NetRb* rb, int32_t* db_row, int32_t* db_col,
                          char values[CELL_DATA_VALUES_MAX][CELL_DATA_VALUE_CAP], uint8_t* n, uint64_t* rule_mask,
                          uint8_t* has_mask)
{
    CHECK(rb && db_row && db_col && values && n && rule_mask && has_mask, "net_rb_cell_data_row: argument NULL");
    if (!net_rb_i32(rb, db_row) || !net_rb_i32(rb, db_col) || !net_rb_u8(rb, n)) return false;
    if (*n > CELL_DATA_VALUES_MAX) return false;
    for (uint8_t i = 0; i < *n; i++)
        if (!net_rb_str8(rb, values[i], CELL_DATA_VALUE_CAP)) return false;
    return net_rb_u64(rb, rule_mask) && net_rb_u8(rb, has_mask);
}

bool net_wb_cell_data_row(NetWb* wb, int32_t db_row, int32_t db_col, const char* const* values, const uint32_t* lens,
                          uint8_t n, uint64_t rule_mask, uint8_t has_mask)
{
    CHECK(wb, "net_wb_cell_data_row: writer NULL");
    CHECK(n <= CELL_DATA_VALUES_MAX, "net_wb_cell_data_row: more than 8 values");
    bool ok = net_wb_i32(wb, db_row) && net_wb_i32(wb, db_col) && net_wb_u8(wb, n);
    for (uint8_t i = 0; ok && i < n; i++) {
        if (lens[i] >= CELL_DATA_VALUE_CAP) return false;
        ok = net_wb_u8(wb, (uint8_t)lens[i]) && net_wb_bytes(wb, values[i], lens[i]);
    }
    return ok && net_wb_u64(wb, rule_mask) && net_wb_u8(wb, has_mask);
}

// ---- Participant ----------------------------------------------------------------------------

void cell_data_install_row(G3Context* ctx, int32_t db_row, int32_t db_col, const char values[][CELL_DATA_VALUE_CAP],
                           uint8_t n, uint64_t rule_mask, uint8_t has_mask)
{
    CHECK(ctx, "cell_data_install_row: ctx NULL");
    CHECK(db_row >= 0 && db_col >= 0, "cell_data_install_row: index negative");
    CHECK(n <= CELL_DATA_VALUES_MAX, "cell_data_install_row: more than 8 values");
    // A participant never evicts, so a host answering window after window alone could grow the
    // buffer without end: a new cell past the bound is skipped, a held one is still replaced.
    int64_t cap = s_cells.resident_cap > 0 ? s_cells.resident_cap : (int64_t)MAX_RESIDENT_CELLS;
    CellKey key = make_cell_key(db_row, db_col);
    if (hmlen(ctx->cells.cells) >= cap && hmgeti(ctx->cells.cells, key) < 0) {
        if (!s_cells.full_warned)
            fprintf(stderr, "WARN: cell_data_install_row: the cell buffer holds %lld cells; further cells are skipped\n",
                    (long long)cap);
        s_cells.full_warned = true;
        return;
    }
    // 1.-3. A mask the host did not vouch for colours nothing.
    cells__put(ctx, db_row, db_col, has_mask == 1 ? rule_mask : 0);
    // 4. Values whose lines are all empty leave the cell's texts as they were.
    DisplayValue* list = nullptr;
    for (uint8_t i = 0; i < n; i++) display_value_list_append(values[i], (uint32_t)strlen(values[i]), &list);
    if (arrlen(list) > 0) display_values_put(ctx, db_row, db_col, list);
    else arrfree(list);
    // 5.
    if (ctx->row_label_count < (int64_t)db_row + 1) ctx->row_label_count = (int64_t)db_row + 1;
    if (ctx->col_label_count < (int64_t)db_col + 1) ctx->col_label_count = (int64_t)db_col + 1;
}

// The map id of an echo or a scope, kept only when it is a valid id.
static bool cells__echo_names_current_map(const G3Context* ctx, const char* id)
{
    return uuid_is_valid(id) && strcmp(id, ctx->current_map_id) == 0;
}

void cell_data_query_begin(NetRb* echo, uint32_t seq)
{
    CHECK(seq != 0, "cell_data_query_begin: seq must be non-zero");
    CHECK(echo, "cell_data_query_begin: echo NULL");
    G3Context* ctx = g3_context();
    char id[CELL_DATA_MAP_ID_CAP];
    int32_t r0, r1, c0, c1;
    double reserved;
    if (!net_rb_cell_data_params(echo, id, &r0, &r1, &c0, &c1, &reserved)) return;
    if (!cells__echo_names_current_map(ctx, id)) {
        // The answer of a map no longer shown: dropped whole, and its hold has nothing to release.
        ctx->cell_stream_seq = 0;
        s_cells.hold_seq = 0;
        return;
    }
    ctx->cell_stream_seq = seq;
    s_cells.stream_window[0] = r0;
    s_cells.stream_window[1] = r1;
    s_cells.stream_window[2] = c0;
    s_cells.stream_window[3] = c1;
}

// Installs up to `count` rows of a chunk; a row that does not read ends the chunk. A row with a
// negative index, outside `window` (ends exclusive; NULL: any) or not among the `set_n` cells of
// `set` (NULL: any) is dropped: the host answers what it was asked, and anything else would grow
// the label counts (or reach the buffer's key with a negative index) on a peer's word alone.
static void cells__install_rows(NetRb* rows, uint32_t count, const int32_t* w, const int32_t (*set)[2] = nullptr,
                                uint32_t set_n = 0)
{
    G3Context* ctx = g3_context();
    char values[CELL_DATA_VALUES_MAX][CELL_DATA_VALUE_CAP];
    for (uint32_t i = 0; i < count; i++) {
        int32_t row, col;
        uint8_t n, has_mask;
        uint64_t mask;
        if (!net_rb_cell_data_row(rows, &row, &col, values, &n, &mask, &has_mask)) return;
        if (row < 0 || col < 0) continue;
        if (w && (row < w[0] || row >= w[1] || col < w[2] || col >= w[3])) continue;
        if (set) {
            uint32_t k = 0;
            while (k < set_n && (set[k][0] != row || set[k][1] != col)) k++;
            if (k == set_n) continue;
        }
        cell_data_install_row(ctx, row, col, values, n, mask, has_mask);
    }
}

void cell_data_query_rows(NetRb* rows, uint32_t count)
{
    CHECK(rows, "cell_data_query_rows: reader NULL");
    if (g3_context()->cell_stream_seq == 0) return;
    cells__install_rows(rows, count, s_cells.stream_window);
}

void cell_data_query_end(uint32_t total_rows)
{
    (void)total_rows;
    G3Context* ctx = g3_context();
    if (ctx->cell_stream_seq == 0) return;
    uint32_t s = ctx->cell_stream_seq;
    ctx->cell_stream_seq = 0;
    if (s == s_cells.data_pending_seq) s_cells.data_pending_seq = 0;
    cell_data_hold_release(s);
}

// Drops what a participant holds of the open map's cells; the window bounds stay.
static void cells__drop_remote(G3Context* ctx)
{
    hmfree(ctx->cells.cells);
    ctx->cell_stream_seq = 0;
    cells__object_colors_free_all();
    s_cells.revision++;
}

uint32_t cell_data_query_refetch(void)
{
    G3Context* ctx = g3_context();
    if (!cells__is_participant(ctx) || uuid_is_none(ctx->current_map_id)) return 0;
    cells__drop_remote(ctx);
    return cells__resend();
}

void cell_data_query_invalidate(NetRb* scope)
{
    CHECK(scope, "cell_data_query_invalidate: scope NULL");
    G3Context* ctx = g3_context();
    char id[CELL_DATA_MAP_ID_CAP];
    if (!net_rb_str8(scope, id, sizeof id) || !cells__echo_names_current_map(ctx, id)) return;
    if (!cells__is_participant(ctx)) return;
    cells__drop_remote(ctx);
    cell_data_hold_release(0);
    (void)cells__resend();
}

// ---- Host -----------------------------------------------------------------------------------

void cell_query_emit_range_rows(NetQueryEmit* out, const DbCellsRangeOut* resp)
{
    CHECK(resp, "cell_query_emit_range_rows: resp NULL");
    CHECK(out, "cell_query_emit_range_rows: stream NULL");
    uint8_t row[NET_QUERY_ROW_MAX];
    for (uint64_t i = 0; i < resp->count; i++) {
        const CellRangeCell* c = &resp->cells[i];
        // 1. At most eight values; one that does not read from the pool ends the list.
        const char* values[CELL_DATA_VALUES_MAX];
        uint32_t lens[CELL_DATA_VALUES_MAX];
        uint8_t n = (uint8_t)cells__pool_values(resp, c, CELL_DATA_VALUES_MAX, values, lens);
        // 2.-3. A value over 255 bytes, or a row over the bound, leaves the cell out.
        NetWb wb;
        net_wb_init(&wb, row, sizeof row);
        if (!net_wb_cell_data_row(&wb, (int32_t)(uint32_t)c->row_index, (int32_t)(uint32_t)c->col_index, values, lens,
                                  n, c->rule_mask, (uint8_t)(c->flags & CELL_FLAG_RULE_MASK)))
            continue;
        // 4.
        if (!net_query_emit_row(out, row, (uint32_t)wb.pos)) return;
    }
}

// The host's local map of a valid id, with its workspace id; NULL when none.
static Map* cells__host_map(G3Context* ctx, const char* map_id, const char** out_workspace_id)
{
    if (!uuid_is_valid(map_id)) return nullptr;
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++)
        for (ptrdiff_t m = 0; m < arrlen(ctx->workspaces[w].maps); m++) {
            if (strcmp(ctx->workspaces[w].maps[m].id, map_id) != 0) continue;
            *out_workspace_id = ctx->workspaces[w].id;
            return get_map(ctx, ctx->workspaces[w].id, map_id);
        }
    return nullptr;
}

// The participant's staged label deletions as the request's excluded labels, copied into `arena`.
static void cells__add_staged_deletions(uint32_t conn, const char* map_id, Arena* arena, DbCellsRangeReq* req)
{
    const char** rows = nullptr;
    const char** cols = nullptr;
    host_client_view_pending_delete_filters(conn, map_id, arena, &rows, &req->row_excluded_count, &cols,
                                            &req->col_excluded_count);
    req->row_excluded = rows;
    req->col_excluded = cols;
}


uint8_t cell_data_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    CHECK(params && out, "cell_data_query_serve: argument NULL");
    G3Context* ctx = g3_context();
    // 1.
    char id[CELL_DATA_MAP_ID_CAP];
    int32_t r0, r1, c0, c1;
    double reserved;
    if (!net_rb_cell_data_params(params, id, &r0, &r1, &c0, &c1, &reserved)) return 1;
    if (!ctx->db) return NET_QUERY_STATUS_REFUSED;
    // 2. A map the host does not have: an empty answer.
    const char* ws = nullptr;
    Map* map = cells__host_map(ctx, id, &ws);
    if (!map) return NET_QUERY_STATUS_OK;
    // 3.-4.
    HostViewState view;
    host_view_state_for(&view, ctx, map, conn);
    Arena arena = {};
    DbCellsRangeReq* req = (DbCellsRangeReq*)arena_alloc(&arena, sizeof(DbCellsRangeReq));
    build_cell_range_request(ctx, ws, map->id, map, &view, r0, r1, c0, c1, req);
    // 5. On the serve worker when a job is free; the worker's encoder records, the completion sends.
    if (db_worker_running()) {
        DbWorkerCellsJob* job = db_worker_cells_job_try_new(ctx->db);
        if (job) {
            CHECK(params->len <= DB_WORKER_SERVE_PARAMS_CAP, "cell_data_query_serve: params outgrew the job's copy");
            *db_cells_job_req(job) = *req;
            db_worker_cells_clone_req_strings(job);
            cells__add_staged_deletions(conn, map->id, job->head.arena, db_cells_job_req(job));
            job->serve_conn = conn;
            job->serve_seq = out->seq;
            snprintf(job->serve_name, sizeof job->serve_name, "%s", map->id);
            memcpy(job->serve_params, params->p, params->len);
            job->serve_params_len = (int32_t)params->len;
            job->encode = host_serve_cell_encode;
            arena_free(&arena);
            if (db_worker_cells_serve_submit(job, host_serve_cell_install, nullptr)) return NET_QUERY_STATUS_DEFERRED;
            // Not taken (the job is already freed): answered here after all.
            req = (DbCellsRangeReq*)arena_alloc(&arena, sizeof(DbCellsRangeReq));
            build_cell_range_request(ctx, ws, map->id, map, &view, r0, r1, c0, c1, req);
        }
    }
    // 6. Answered here, on the UI thread.
    cells__add_staged_deletions(conn, map->id, &arena, req);
    DbCellsRangeOut* resp = (DbCellsRangeOut*)arena_alloc(&arena, sizeof(DbCellsRangeOut));
    int rc = db_get_map_cells_range(ctx->db, &arena, req, resp);
    if (rc < 0) {
        arena_free(&arena);
        return NET_QUERY_STATUS_REFUSED;
    }
    cell_query_emit_range_rows(out, resp);
    arena_free(&arena);
    // An answer computed at once always counts at once.
    host_serve_state_counts_for(conn, map->id);
    return NET_QUERY_STATUS_OK;
}

void host_serve_cell_encode(DbWorkerCellsJob* job)
{
    CHECK(job, "host_serve_cell_encode: job NULL");
    CHECK(job->head.arena, "host_serve_cell_encode: arena NULL");
    CHECK(job->serve_conn != 0, "host_serve_cell_encode: serve_conn 0");
    CHECK(job->serve_seq != 0, "host_serve_cell_encode: serve_seq 0");
    ServeFrames* frames = (ServeFrames*)arena_alloc(job->head.arena, sizeof(ServeFrames));
    memset(frames, 0, sizeof *frames);
    frames->arena = job->head.arena;
    job->frames = frames;
    NetQueryEmit* s = net_query_emit_open(job->serve_conn, CELL_QUERY_CELL_DATA, job->serve_seq, job->serve_params,
                                          (uint32_t)job->serve_params_len, serve_frames_capture, frames);
    // A failed query leaves no result: the participant gets an empty answer.
    const DbCellsRangeOut* resp = db_cells_job_out(job);
    if (job->rc >= 0 && resp) cell_query_emit_range_rows(s, resp);
    net_query_emit_close(s);
}

// The push rule after a job's answer: true when `conn` is due (and now recorded as pushed).
static bool cells__push_due(uint32_t conn, double now)
{
    int32_t free_at = -1;
    for (int32_t i = 0; i < CELL_COUNTS_PUSH_SLOTS; i++) {
        if (s_cells.push_slots[i].conn == conn) {
            if (now - s_cells.push_slots[i].at_ms < (double)CELL_COUNTS_PUSH_MS) return false;
            s_cells.push_slots[i].at_ms = now;
            return true;
        }
        if (s_cells.push_slots[i].conn == 0 && free_at < 0) free_at = i;
    }
    // With every slot taken the connection still gets its counts, only unthrottled.
    if (free_at >= 0) {
        s_cells.push_slots[free_at].conn = conn;
        s_cells.push_slots[free_at].at_ms = now;
    }
    return true;
}

void host_serve_cell_install(DbWorkerJob* head, void* context)
{
    (void)context;
    CHECK(head, "host_serve_cell_install: job NULL");
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    // 1. An answer that did not go out (the participant left while the job ran) takes no push
    // slot: the leave has freed it, and the counts would be computed for nobody.
    if (job->frames && !serve_frames_replay((const ServeFrames*)job->frames, job->serve_conn)) return;
    // 2.
    if (!cells__push_due(job->serve_conn, cells__now_ms())) return;
    // 3.-4. The map may have gone while the job ran.
    G3Context* ctx = g3_context();
    const char* ws = nullptr;
    if (!ctx->db || !cells__host_map(ctx, job->serve_name, &ws)) return;
    if (g_cells_hooks.host_push_state_counts) g_cells_hooks.host_push_state_counts(job->serve_conn, job->serve_name);
}

// ---- Host: legend counts for participants (message 102) ------------------------------------
// After cell answers a participant's legends get the counts of the host's cells under that
// participant's view: at once when the cell answer was computed at once, else in a state-counts
// job of the serve worker.

void state_counts_add_remainder(const DbStateCountsReq* req, DbStateCountsOut* result)
{
    CHECK(req && result, "state_counts_add_remainder: request or result NULL");
    const char* rest = state_counts_remainder_state(req);
    int64_t missing = result->visible_total - result->total;
    if (!rest || missing <= 0) return;
    for (int32_t i = 0; i < result->count_len; i++)
        if (result->counts[i].state_id && strcmp(result->counts[i].state_id, rest) == 0) result->counts[i].count += missing;
}

bool state_counts_msg_encode(const char* map_id, const DbStateCountsOut* legend, const DbStateCountsOut* overlay,
                             uint8_t* out, uint32_t cap, uint32_t* out_len)
{
    CHECK(out && out_len, "state_counts_msg_encode: output NULL");
    *out_len = 0;
    if (!map_id || strlen(map_id) > 255) return false;
    const DbStateCountsOut* panels[2] = {legend, overlay};
    uint32_t pairs = 0;
    for (const DbStateCountsOut* p : panels)
        if (p) pairs += (uint32_t)(p->count_len > 0 ? p->count_len : 0);
    NetWb wb;
    net_wb_init(&wb, out, cap < STATE_COUNTS_MSG_BYTES_MAX ? cap : STATE_COUNTS_MSG_BYTES_MAX);
    net_wb_u8(&wb, STATE_COUNTS_MSG_KIND);
    net_wb_str8(&wb, map_id);
    net_wb_u32(&wb, 0);
    net_wb_u32(&wb, pairs);
    for (uint8_t panel = 0; panel < 2; panel++) {
        const DbStateCountsOut* p = panels[panel];
        for (int32_t i = 0; p && i < p->count_len; i++) {
            const char* id = p->counts[i].state_id;
            // A pair that cannot be written (no id, one over 255 bytes) spoils the whole message.
            if (!id) return false;
            net_wb_str8(&wb, id);
            net_wb_u32(&wb, (uint32_t)(uint64_t)p->counts[i].count);  // the low 32 bits
            net_wb_u8(&wb, panel);
        }
    }
    if (!wb.ok) return false;
    *out_len = (uint32_t)wb.pos;
    return true;
}

// One panel's request of `map` under `view`: its list, and its count mode for the view's layout.
static void cells__counts_req(G3Context* ctx, const MapAxisConfig* cfg, const Map* map, const HostViewState* view,
                              int which, Arena* arena, DbStateCountsReq* req)
{
    bool comp = which == LEGEND_WHICH_COMP;
    const LegendEntry* list = comp ? view->comp_legend : view->legend;
    int32_t n = comp ? view->comp_legend_count : view->legend_count;
    uint8_t mode = view->legend_flags[4 + (comp ? 2 : 0) + (view->decoupled ? 1 : 0)];
    state_counts_req_fill_view(ctx, cfg, map, view, view->states, view->state_count, list, n, mode, arena, req);
}

static void cells__send_counts(uint32_t conn, const char* map_id, const DbStateCountsOut* legend,
                               const DbStateCountsOut* overlay)
{
    uint8_t* msg = (uint8_t*)malloc(STATE_COUNTS_MSG_BYTES_MAX);
    CHECK(msg, "host_serve_state_counts: out of memory");
    uint32_t len = 0;
    if (state_counts_msg_encode(map_id, legend, overlay, msg, STATE_COUNTS_MSG_BYTES_MAX, &len) &&
        g_net_hooks.host_send_bytes)
        (void)g_net_hooks.host_send_bytes(conn, msg, len);
    free(msg);
}

void host_serve_state_counts_for(uint32_t conn, const char* map_id)
{
    CHECK(conn != 0 && map_id, "host_serve_state_counts_for: connection 0 or map id NULL");
    G3Context* ctx = g3_context();
    char ws[UUID_TEXT_SIZE];
    Map* map = ctx->db ? host_find_map_by_id_str(ctx, map_id, ws) : nullptr;
    if (!map) return;
    Arena arena = {};
    HostViewState* view = (HostViewState*)arena_alloc(&arena, sizeof(HostViewState));
    host_view_state_for(view, ctx, map, conn);
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(&arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, ws, map->id, cfg);
    DbStateCountsReq* req = (DbStateCountsReq*)arena_alloc(&arena, sizeof(DbStateCountsReq) * 2);
    DbStateCountsOut out[2] = {};
    bool ok = true;
    for (int which = 0; which < 2 && ok; which++) {
        cells__counts_req(ctx, cfg, map, view, which, &arena, &req[which]);
        ok = db_get_state_counts(ctx->db, &arena, &req[which], &out[which]) >= 0;
        if (ok) state_counts_add_remainder(&req[which], &out[which]);
    }
    // A failed count sends nothing: the participant keeps the counts it has.
    if (ok) cells__send_counts(conn, map->id, &out[0], &out[1]);
    arena_free(&arena);
}

void host_serve_state_counts_install(DbWorkerJob* head, void* context)
{
    (void)context;
    CHECK(head, "host_serve_state_counts_install: job NULL");
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    CHECK(job->serve_conn != 0, "host_serve_state_counts_install: serve_conn 0");
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    DbStateCountsJobOut* out = db_state_counts_job_out(job);
    DbStateCountsOut none = {};
    DbStateCountsOut* legend = job->legend.present && job->legend.rc >= 0 ? &out->legend : &none;
    DbStateCountsOut* overlay = job->overlay.present && job->overlay.rc >= 0 ? &out->overlay : &none;
    if (legend != &none) state_counts_add_remainder(&req->legend, legend);
    if (overlay != &none) state_counts_add_remainder(&req->overlay, overlay);
    cells__send_counts(job->serve_conn, job->serve_name, legend, overlay);
}

// The push after a job's cell answer: a state-counts job on the serve worker, or at once when
// none is free.
static void cells__push_state_counts(uint32_t conn, const char* map_id)
{
    G3Context* ctx = g3_context();
    char ws[UUID_TEXT_SIZE];
    Map* map = ctx->db ? host_find_map_by_id_str(ctx, map_id, ws) : nullptr;
    if (!map) return;
    DbWorkerStateCountsJob* job = db_worker_running() ? db_worker_state_counts_job_try_new(ctx->db) : nullptr;
    if (!job) {
        host_serve_state_counts_for(conn, map_id);
        return;
    }
    Arena* a = job->head.arena;
    HostViewState* view = (HostViewState*)arena_alloc(a, sizeof(HostViewState));
    host_view_state_for(view, ctx, map, conn);
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(a, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, ws, map->id, cfg);
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    cells__counts_req(ctx, cfg, map, view, LEGEND_WHICH_LEGEND, a, &req->legend);
    cells__counts_req(ctx, cfg, map, view, LEGEND_WHICH_COMP, a, &req->overlay);
    job->legend.present = job->overlay.present = 1;
    uuid_set(job->map_id, map->id);
    job->serve_conn = conn;
    snprintf(job->serve_name, sizeof job->serve_name, "%s", map->id);
    db_worker_state_counts_clone_req_strings(job);
    if (!db_worker_state_counts_serve_submit(job, host_serve_state_counts_install, nullptr))
        host_serve_state_counts_for(conn, map_id);  // not taken (already freed): counted here after all
}

void cells_host_forget_conn(uint32_t conn)
{
    if (conn == 0) return;
    for (int32_t i = 0; i < CELL_COUNTS_PUSH_SLOTS; i++)
        if (s_cells.push_slots[i].conn == conn) {
            s_cells.push_slots[i].conn = 0;
            s_cells.push_slots[i].at_ms = 0.0;
        }
}

// =============================================================================================
// [SECTION] Cell details and cell sets
// =============================================================================================

static uint32_t cells__cut(const char* s, uint32_t len, uint32_t max);

// Participant: the collection state of the cell_details stream being read.
static struct {
    uint8_t active;  // the stream answers the cell the panel shows, and broke no rule yet
    uint8_t data_header, objects_header, item_open, all_pass;
    int32_t records;
    uint32_t pairs[2];  // of the open record, per section
} s_details;
// Participant: the cell_set stream being read names the current map; the cells it asked.
static uint8_t s_cell_set_active;
static int32_t s_cell_set_asked[CELL_SET_BATCH][2];
static uint32_t s_cell_set_asked_n;

// ---- Participant: sending and reading -------------------------------------------------------

bool cell_details_query_send(const char* map_id, uint64_t row_hash, uint64_t col_hash, const char* row_label,
                             const char* col_label)
{
    CHECK(map_id, "cell_details_query_send: map_id NULL");
    CHECK(row_label, "cell_details_query_send: row_label NULL");
    CHECK(col_label, "cell_details_query_send: col_label NULL");
    uint8_t buf[3 * CELL_DETAILS_TEXT_CAP + 16];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    // A text of 256 bytes or more does not write: nothing is sent.
    bool ok = net_wb_str8(&wb, map_id) && net_wb_u64(&wb, row_hash) && net_wb_u64(&wb, col_hash) &&
              net_wb_str8(&wb, row_label) && net_wb_str8(&wb, col_label);
    if (!ok || !g_net_hooks.query_client_send) return false;
    return g_net_hooks.query_client_send(CELL_QUERY_CELL_DETAILS, buf, (uint32_t)wb.pos) != 0;
}

bool net_rb_cell_details_params(NetRb* rb, char map_id[CELL_DATA_MAP_ID_CAP], uint64_t* row_hash, uint64_t* col_hash,
                                char row_label[CELL_DETAILS_TEXT_CAP], char col_label[CELL_DETAILS_TEXT_CAP])
{
    CHECK(rb && map_id && row_hash && col_hash && row_label && col_label, "net_rb_cell_details_params: argument NULL");
    return net_rb_str8(rb, map_id, CELL_DATA_MAP_ID_CAP) && net_rb_u64(rb, row_hash) && net_rb_u64(rb, col_hash) &&
           net_rb_str8(rb, row_label, CELL_DETAILS_TEXT_CAP) && net_rb_str8(rb, col_label, CELL_DETAILS_TEXT_CAP);
}

bool cell_details_echo_matches(NetRb* echo)
{
    CHECK(echo, "cell_details_echo_matches: echo NULL");
    char id[CELL_DATA_MAP_ID_CAP], rl[CELL_DETAILS_TEXT_CAP], cl[CELL_DETAILS_TEXT_CAP];
    uint64_t rh, ch;
    if (!net_rb_cell_details_params(echo, id, &rh, &ch, rl, cl)) return false;
    uint64_t shown_r = 0, shown_c = 0;
    if (g_cell_panel_hooks.shown_cell) g_cell_panel_hooks.shown_cell(&shown_r, &shown_c);
    return rh == shown_r && ch == shown_c && cells__echo_names_current_map(g3_context(), id);
}

void cell_details_query_begin(NetRb* echo, uint32_t seq)
{
    CHECK(seq != 0, "cell_details_query_begin: seq must be non-zero");
    memset(&s_details, 0, sizeof s_details);
    s_details.active = cell_details_echo_matches(echo) ? 1 : 0;
}

// One row of the stream; false when it breaks the order (or does not read).
static bool cells__details_row(NetRb* rb)
{
    const CellPanelHooks& h = g_cell_panel_hooks;
    uint8_t type;
    if (!net_rb_u8(rb, &type)) return false;
    if (!s_details.data_header && type != CELL_DETAILS_ROW_DATA_HEADER) return false;
    char a[CELL_DETAILS_TEXT_CAP], b[CELL_DETAILS_TEXT_CAP];
    switch (type) {
    case CELL_DETAILS_ROW_DATA_HEADER: {
        uint8_t layout;
        if (s_details.data_header || !net_rb_u8(rb, &layout) || layout >= 2) return false;
        s_details.data_header = 1;
        if (h.data_clear) h.data_clear(layout);
        return true;
    }
    case CELL_DETAILS_ROW_ITEM:
        if (s_details.objects_header || s_details.records >= CELL_DETAILS_RECORDS_MAX) return false;
        if (!net_rb_str8(rb, a, DB_CELL_OBJECT_ID_CAP)) return false;
        if (h.data_item_begin) h.data_item_begin(a);
        s_details.item_open = 1;
        s_details.records++;
        s_details.pairs[0] = s_details.pairs[1] = 0;
        return true;
    case CELL_DETAILS_ROW_KV: {
        uint8_t section, n;
        if (!s_details.item_open || !net_rb_u8(rb, &section) || section >= 2) return false;
        if (!net_rb_u8(rb, &n) || n == 0 || n > CELL_DETAILS_BATCH_PAIRS) return false;
        for (uint8_t i = 0; i < n; i++) {
            if (!net_rb_str8(rb, a, sizeof a) || !net_rb_str8(rb, b, sizeof b)) return false;
            // Pairs past the section's cap are read and dropped.
            if (s_details.pairs[section] >= CELL_DETAILS_PAIRS_MAX) continue;
            s_details.pairs[section]++;
            if (h.data_item_kv) h.data_item_kv(section, a, b);
        }
        return true;
    }
    case CELL_DETAILS_ROW_OBJECTS_HEADER: {
        uint8_t all_pass;
        if (s_details.objects_header || !net_rb_u8(rb, &all_pass) || all_pass >= 2) return false;
        s_details.objects_header = 1;
        s_details.item_open = 0;
        s_details.all_pass = all_pass;
        if (h.masks_reset) h.masks_reset();
        return true;
    }
    case CELL_DETAILS_ROW_OBJECT: {
        uint64_t mask;
        if (!s_details.objects_header || !net_rb_str8(rb, a, DB_CELL_OBJECT_ID_CAP) || !net_rb_u64(rb, &mask))
            return false;
        if (h.object_mask_append) h.object_mask_append(a, mask);
        return true;
    }
    default:
        return false;
    }
}

void cell_details_query_rows(NetRb* rows, uint32_t count)
{
    CHECK(rows, "cell_details_query_rows: reader NULL");
    for (uint32_t i = 0; i < count && s_details.active; i++)
        if (!cells__details_row(rows)) s_details.active = 0;  // the panel stays as far as it got
}

void cell_details_query_end(uint32_t total_rows)
{
    (void)total_rows;
    if (!s_details.active) return;
    s_details.active = 0;
    const CellPanelHooks& h = g_cell_panel_hooks;
    if (!s_details.data_header && h.data_clear) h.data_clear(0);
    if (h.data_loaded) h.data_loaded();
    if (h.resolve_alignment) h.resolve_alignment();
    if (!s_details.objects_header) return;
    if (h.masks_finish) h.masks_finish(s_details.all_pass);
    if (h.resolve_alignment) h.resolve_alignment();
}

void cell_details_query_error(uint8_t status, NetRb* echo)
{
    (void)status;
    if (!cell_details_echo_matches(echo)) return;
    s_details.active = 0;
    const CellPanelHooks& h = g_cell_panel_hooks;
    if (h.data_clear) h.data_clear(0);
    if (h.data_loaded) h.data_loaded();
    if (h.resolve_alignment) h.resolve_alignment();
}

// ---- Host -----------------------------------------------------------------------------------

static bool cells__emit_wb(NetQueryEmit* out, const NetWb* wb)
{
    return wb->ok && net_query_emit_row(out, wb->p, (uint32_t)wb->pos);
}

// Text i of a column list: its bytes up to a zero byte, cut to 255 bytes on a character boundary.
static uint32_t cells__list_text(const char* const* texts, const uint32_t* lens, uint32_t i, const char** out)
{
    const char* t = texts && texts[i] ? texts[i] : "";
    uint32_t n = lens && texts && texts[i] ? lens[i] : (uint32_t)strlen(t);
    const char* zero = (const char*)memchr(t, 0, n);
    if (zero) n = (uint32_t)(zero - t);
    *out = t;
    return cells__cut(t, n, CELL_DETAILS_TEXT_CAP - 1);
}

bool cdq_kv_batch_push(NetQueryEmit* out, uint8_t section, const CellColumnList* a, const CellColumnList* b,
                       const CellColumnList* c)
{
    CHECK(out, "cdq_kv_batch_push: stream NULL");
    CHECK(section <= 1, "cdq kv row header must fit a fresh row");
    // Seven pairs of 255-byte texts and the header fit one row.
    static_assert(3 + CELL_DETAILS_BATCH_PAIRS * 2 * CELL_DETAILS_TEXT_CAP <= NET_QUERY_ROW_MAX, "kv row");
    uint8_t row[NET_QUERY_ROW_MAX];
    uint32_t len = 3, pairs = 0;
    uint8_t n = 0;
    auto flush = [&]() {
        row[0] = CELL_DETAILS_ROW_KV;
        row[1] = section;
        row[2] = n;
        bool ok = net_query_emit_row(out, row, len);
        len = 3;
        n = 0;
        return ok;
    };
    const CellColumnList* lists[3] = {a, b, c};
    for (const CellColumnList* l : lists) {
        if (!l) continue;
        CHECK(l->count == 0 || l->names, "cdq_kv_batch_push: key NULL");
        for (uint32_t i = 0; i < l->count && pairs < CELL_DETAILS_PAIRS_MAX; i++, pairs++) {
            const char *k, *v;
            uint32_t kn = cells__list_text(l->names, l->name_lens, i, &k);
            uint32_t vn = cells__list_text(l->values, l->value_lens, i, &v);
            row[len++] = (uint8_t)kn;
            memcpy(row + len, k, kn);
            len += kn;
            row[len++] = (uint8_t)vn;
            memcpy(row + len, v, vn);
            len += vn;
            if (++n == CELL_DETAILS_BATCH_PAIRS && !flush()) return false;
        }
    }
    return n == 0 || flush();
}

bool host_serve_cell_objects_rows(NetQueryEmit* out, G3Context* ctx, const char* workspace_id, const Map* map,
                                  const HostViewState* view, uint32_t conn, uint64_t row_hash, uint64_t col_hash,
                                  Arena* arena)
{
    CHECK(out && ctx && workspace_id && map && view && arena, "host_serve_cell_objects_rows: argument NULL");
    // The participant names the cell by its labels' hashes; its place in the grid is where the
    // participant's view puts those labels.
    int64_t row = cells_resolve_label_index(ctx, workspace_id, map, view, conn, 0, row_hash, arena);
    int64_t col = row >= 0 ? cells_resolve_label_index(ctx, workspace_id, map, view, conn, 1, col_hash, arena) : -1;
    DbCellsRangeOut cells = {};
    bool no_legend = false;
    int rc = -1;
    if (row >= 0 && col >= 0)
        rc = cells_query_cell_object_masks(ctx, workspace_id, map->id, map, view, conn, row, col, arena, &cells,
                                           &no_legend);
    uint8_t head[2] = {CELL_DETAILS_ROW_OBJECTS_HEADER, (uint8_t)(no_legend ? 1 : 0)};
    if (!net_query_emit_row(out, head, sizeof head)) return false;
    if (rc != 0) return true;
    uint8_t buf[1 + 1 + 255 + 8];
    for (uint64_t i = 0; i < cells.count && i < CELL_DETAILS_OBJECTS_MAX; i++) {
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        net_wb_u8(&wb, CELL_DETAILS_ROW_OBJECT);
        net_wb_str8(&wb, cells.cells[i].object_id);
        net_wb_u64(&wb, cells.cells[i].rule_mask);
        if (!cells__emit_wb(out, &wb)) return false;
    }
    return true;
}

// The records of a cell's data and then its objects; stops at the first row that does not go out.
static void cells__details_emit(NetQueryEmit* out, G3Context* ctx, const char* ws, const Map* map,
                                const HostViewState* view, uint32_t conn, uint64_t row_hash, uint64_t col_hash,
                                const DbCellDataOut* res, Arena* arena)
{
    uint8_t layout = res->one_sided ? 1 : 0;
    uint8_t head[2] = {CELL_DETAILS_ROW_DATA_HEADER, layout};
    if (!net_query_emit_row(out, head, sizeof head)) return;
    const DbCellDataRow* recs = layout ? res->side_rows : res->rows;
    int32_t n = layout ? res->side_row_count : res->row_count;
    uint8_t buf[1 + 1 + DB_CELL_OBJECT_ID_CAP];
    for (int32_t i = 0; i < n && i < CELL_DETAILS_RECORDS_MAX; i++) {
        const DbCellDataRow* r = &recs[i];
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        net_wb_u8(&wb, CELL_DETAILS_ROW_ITEM);
        net_wb_str8(&wb, r->object_id);
        if (!cells__emit_wb(out, &wb)) return;
        if (!cdq_kv_batch_push(out, 0, &r->row_text, &r->row_number, &r->row_date)) return;
        if (!layout && !cdq_kv_batch_push(out, 1, &r->col_text, &r->col_number, &r->col_date)) return;
    }
    (void)host_serve_cell_objects_rows(out, ctx, ws, map, view, conn, row_hash, col_hash, arena);
}

uint8_t cell_details_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    G3Context* ctx = g3_context();
    // 1.
    char id[CELL_DATA_MAP_ID_CAP], rl[CELL_DETAILS_TEXT_CAP], cl[CELL_DETAILS_TEXT_CAP];
    uint64_t rh, ch;
    if (!net_rb_cell_details_params(params, id, &rh, &ch, rl, cl)) return NET_QUERY_STATUS_REFUSED;
    if (!ctx->db || !rl[0] || !cl[0]) return NET_QUERY_STATUS_REFUSED;
    // 2.
    const char* ws = nullptr;
    Map* map = cells__host_map(ctx, id, &ws);
    if (!map) return NET_QUERY_STATUS_REFUSED;
    // 3.-5.
    Arena arena = {};
    HostViewState* view = (HostViewState*)arena_alloc(&arena, sizeof(HostViewState));
    host_view_state_for(view, ctx, map, conn);
    DbCellDataReq* req = (DbCellDataReq*)arena_alloc(&arena, sizeof(DbCellDataReq));
    cells_build_cell_data_request(ctx, ws, map->id, view, rl, cl, &arena, req);
    DbCellDataOut res = {};
    if (db_get_cell_data(ctx->db, &arena, req, &res) < 0) {
        arena_free(&arena);
        return NET_QUERY_STATUS_REFUSED;
    }
    // 6.-8.
    cells__details_emit(out, ctx, ws, map, view, conn, rh, ch, &res, &arena);
    arena_free(&arena);
    return NET_QUERY_STATUS_OK;
}

uint8_t cell_set_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    G3Context* ctx = g3_context();
    // 1.
    char id[CELL_DATA_MAP_ID_CAP];
    uint16_t count;
    if (!net_rb_str8(params, id, sizeof id) || !net_rb_u16(params, &count) || count > CELL_SET_BATCH) return 1;
    DbCellIndex cells[CELL_SET_BATCH];
    for (uint16_t i = 0; i < count; i++) {
        uint32_t r, c;
        if (!net_rb_u32(params, &r) || !net_rb_u32(params, &c)) return 1;
        cells[i].row_index = (int64_t)r;  // widened without sign
        cells[i].col_index = (int64_t)c;
    }
    if (!ctx->db) return NET_QUERY_STATUS_REFUSED;
    // 2.
    const char* ws = nullptr;
    Map* map = cells__host_map(ctx, id, &ws);
    if (!map || count == 0) return NET_QUERY_STATUS_OK;
    // 3. The indexes are the participant's, so its staged deletions shape the label order here too.
    HostViewState view;
    host_view_state_for(&view, ctx, map, conn);
    Arena arena = {};
    DbCellsRangeReq* req = (DbCellsRangeReq*)arena_alloc(&arena, sizeof(DbCellsRangeReq));
    build_cell_range_request(ctx, ws, map->id, map, &view, 0, 0, 0, 0, req);
    req->cell_set = cells;
    req->cell_set_count = count;
    cells__add_staged_deletions(conn, map->id, &arena, req);
    // 4.
    DbCellsRangeOut* resp = (DbCellsRangeOut*)arena_alloc(&arena, sizeof(DbCellsRangeOut));
    memset(resp, 0, sizeof *resp);
    int rc = db_get_map_cells_range(ctx->db, &arena, req, resp);
    if (rc >= 0) cell_query_emit_range_rows(out, resp);
    arena_free(&arena);
    return rc < 0 ? NET_QUERY_STATUS_REFUSED : NET_QUERY_STATUS_OK;
}

// ---- Participant: cell sets -----------------------------------------------------------------

void cell_set_query_begin(NetRb* echo, uint32_t seq)
{
    CHECK(seq != 0, "cell_set_query_begin: seq must be non-zero");
    CHECK(echo, "cell_set_query_begin: echo NULL");
    // Cells of a map no longer shown would land in the open map's buffer.
    char id[CELL_DATA_MAP_ID_CAP];
    G3Context* ctx = g3_context();
    s_cell_set_active = net_rb_str8(echo, id, sizeof id) && cells__is_participant(ctx) &&
                           cells__echo_names_current_map(ctx, id);
    // Only the cells asked for are installed: an echo whose list does not read installs nothing.
    uint16_t n = 0;
    if (!net_rb_u16(echo, &n) || n > CELL_SET_BATCH) s_cell_set_active = 0;
    s_cell_set_asked_n = 0;
    for (uint16_t i = 0; s_cell_set_active && i < n; i++) {
        if (!net_rb_i32(echo, &s_cell_set_asked[i][0]) || !net_rb_i32(echo, &s_cell_set_asked[i][1]))
            s_cell_set_active = 0;
        s_cell_set_asked_n = i + 1u;
    }
}

void cell_set_query_rows(NetRb* rows, uint32_t count)
{
    CHECK(rows, "cell_set_query_rows: reader NULL");
    if (s_cell_set_active) cells__install_rows(rows, count, nullptr, s_cell_set_asked, s_cell_set_asked_n);
}

void cell_set_query_invalidate(NetRb* scope)
{
    CHECK(scope, "cell_set_query_invalidate: scope NULL");
    G3Context* ctx = g3_context();
    char id[CELL_DATA_MAP_ID_CAP];
    if (!net_rb_str8(scope, id, sizeof id) || !cells__echo_names_current_map(ctx, id)) return;
    ctx->free_pos_cells_requested = 1;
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
    g_labels_hooks.cell_data_query_resend = cell_data_query_resend;
    g_labels_hooks.cell_data_query_refetch = [] { (void)cell_data_query_refetch(); };
    g_labels_hooks.cell_data_query_resend_held = cell_data_query_resend_held;
    g_cells_hooks.maps_apply_begin = cells__apply_begin;
    g_cells_hooks.maps_apply_end = cells__apply_end;
}

void cells_register_query_kinds(void)
{
    static const NetQueryKind cell_data = {"cell_data",          0, cell_data_query_serve, cell_data_query_begin,
                                           cell_data_query_rows, cell_data_query_end, nullptr,
                                           cell_data_query_invalidate};
    net_query_register(CELL_QUERY_CELL_DATA, &cell_data);
    static const NetQueryKind cell_details = {"cell_details",           1, cell_details_query_serve,
                                              cell_details_query_begin, cell_details_query_rows,
                                              cell_details_query_end,   cell_details_query_error, nullptr};
    net_query_register(CELL_QUERY_CELL_DETAILS, &cell_details);
    static const NetQueryKind cell_set = {"cell_set",          0,       cell_set_query_serve, cell_set_query_begin,
                                          cell_set_query_rows, nullptr, nullptr,              cell_set_query_invalidate};
    net_query_register(CELL_QUERY_CELL_SET, &cell_set);
    g_net_query_reset_hooks.host_forget_conn = cells_host_forget_conn;
    g_cells_hooks.host_push_state_counts = cells__push_state_counts;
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
    memset(&s_details, 0, sizeof s_details);
    s_cell_set_active = 0;
    s_cell_set_asked_n = 0;
}

uint64_t cells_testing_jobs_submitted(void) { return s_cells.jobs_submitted; }

int32_t cells_testing_apply_depth(void) { return s_cells.apply_depth; }

uint32_t cells_testing_pending_seq(void) { return s_cells.data_pending_seq; }

void cells_testing_set_resident_cap(int64_t cap) { s_cells.resident_cap = cap; }

// =============================================================================================
// [SECTION] Colouring: compositing, the viewport pass, free layout, classification
// =============================================================================================
// Everything below keeps its state here, apart from the window's.

namespace {

struct RuleValueEntry {  // stb_ds hash map entry
    CellKey key;
    DisplayValue value;
};

struct KvKey {
    uint64_t row_hash, col_hash;
};
struct CellValueLine {
    const char* text;  // "name: value" in the overlay's arena
    int32_t length;
    float width;  // -1 until measured
};
struct KvOverlayEntry {  // stb_ds hash map entry
    KvKey key;
    CellValueLine* value;  // stb_ds
};

// A participant's kind-20 item that waits for room in the host's table of outstanding requests.
struct ManualOutboxItem {
    uint8_t op;
    uint64_t row_hash, col_hash;
    Uuid state_id;
};

// One line the text pass collected for a cell, and where its width is cached.
struct CollectedLine {
    const char* text;
    uint32_t len;
    float* width;
};

enum {
    MANUAL_BLOB_BYTES = 8 + 8 + 1 + 36,                  // 53: a blob with a whole id
    MANUAL_BULK_BLOB_AREA = NET_MUT_SLAB_ITEMS_MAX * 62,  // 11,904
    MANUAL_REPLAY_ROWS_MAX = 65535,
    MANUAL_REPLAY_BLOB_CLOSE = 49152,  // a replay frame closes once its blobs pass this
    MANUAL_REPLAY_AREA = 65536,
    MANUAL_BLOB_ID_MAX = 63,  // a reader refuses an id of 64 bytes or more
};

}  // namespace

static struct {
    uint8_t viewport_valid;
    uint64_t viewport_signature;
    // Cell texts.
    RuleValueEntry* rule_values;
    KvOverlayEntry* kv_overlay;
    Arena kv_arena;
    uint8_t kv_valid;
    float last_text_size;
    bool text_size_seen;
    UiTextBatchItem batch[CELL_TEXT_BATCH_MAX];
    int32_t batch_n;
    const char* name_ptrs[CELL_VALUE_NAMES_MAX];
    // Manual states.
    ManualOutboxItem* outbox;  // stb_ds; items before outbox_head went out
    ptrdiff_t outbox_head;
    uint8_t manual_states_changed;
    Arena db_arena;
    NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
    uint8_t blobs[MANUAL_BULK_BLOB_AREA];
    uint8_t replay_blobs[MANUAL_REPLAY_AREA];
    uint8_t replay_frame[MANUAL_REPLAY_AREA];
} s_cells_colour;

const CompositePass* composite_pass_get(void) { return &s_cells.pass; }


// The pass positions of a cell's manual ids. Stored ids are whole 36-character ids.
static uint64_t cells__manual_bits(const CompositePass* pass, const Uuid* ids, int32_t n)
{
    uint64_t bits = 0;
    for (int32_t k = 0; k < n; k++)
        for (int32_t p = 0; p < pass->count; p++)
            if (pass->ids[p][0] && memcmp(pass->ids[p], ids[k], UUID_TEXT_SIZE) == 0) {
                bits |= 1ull << p;
                break;
            }
    return bits;
}

static uint64_t cells__low_bits(const CompositePass* pass)
{
    CHECK(pass && pass->count >= 0 && pass->count <= COMPOSITE_PASS_MAX, "compute_applied_mask: legend_count out of range");
    return pass->count == COMPOSITE_PASS_MAX ? ~0ull : ((1ull << pass->count) - 1);
}

uint64_t compute_applied_mask(const CompositePass* pass, uint64_t rule_mask, uint64_t row_hash, uint64_t col_hash,
                              bool has_manual)
{
    uint64_t low = cells__low_bits(pass);
    if (!has_manual || row_hash == 0 || col_hash == 0) return rule_mask & low;
    int32_t n = 0;
    const Uuid* ids = get_manual_state_ids(row_hash, col_hash, &n);
    return (rule_mask | cells__manual_bits(pass, ids, n)) & low;
}

// The applied layers of the pass over `base`, front (lowest bit) to back; base when none.
static uint32_t cells__composite(const CompositePass* pass, uint64_t applied, uint32_t base)
{
    if (applied == 0) return base;
    // Front to back, premultiplied: the lowest bit is the top layer.
    float c = 0.0f, sum[3] = {0.0f, 0.0f, 0.0f};
    uint64_t live = pass->count >= 64 ? applied : applied & ((1ull << pass->count) - 1);
    for (; live; live &= live - 1) {
        int32_t i = __builtin_ctzll(live);
        CHECK(c >= 0.0f && c <= 1.0001f, "abgr_over_premul: coverage out of range");
        uint32_t colour = pass->colours[i];
        float a = (float)(colour >> 24) / 255.0f;
        float w = (1.0f - c) * a;
        c = c + w;
        CHECK(!(a >= 1.0f && c < 0.999f), "abgr_over_premul: opaque layer left coverage gap");
        for (int ch = 0; ch < 3; ch++) sum[ch] += w * (float)((colour >> (8 * ch)) & 0xFFu) / 255.0f;
        if (c >= 0.999f) break;
    }
    CHECK(c >= 0.0f && c <= 1.0001f, "premul_over_base_abgr: coverage out of range");
    float rest = 1.0f - c;
    uint32_t out = 0xFF000000u;
    for (int ch = 0; ch < 3; ch++) {
        float v = (sum[ch] + (float)((base >> (8 * ch)) & 0xFFu) / 255.0f * rest) * 255.0f + 0.5f;
        if (v < 0.0f) v = 0.0f;
        if (v > 255.0f) v = 255.0f;
        out |= (uint32_t)v << (8 * ch);
    }
    return out;
}

uint32_t composite_cell_color(uint64_t rule_mask, uint64_t row_hash, uint64_t col_hash, bool has_manual, uint32_t base,
                              uint64_t* out_applied)
{
    CHECK(out_applied, "composite_cell_color: out_applied NULL");
    const CompositePass* pass = &s_cells.pass;
    CHECK(pass->count >= 0 && pass->count <= COMPOSITE_PASS_MAX, "composite_cell_color: legend_count out of range");
    uint64_t applied = compute_applied_mask(pass, rule_mask, row_hash, col_hash, has_manual);
    *out_applied = applied;
    return cells__composite(pass, applied, base);
}

void cells_viewport_invalidate(void) { s_cells_colour.viewport_valid = 0; }
bool cells_viewport_valid(void) { return s_cells_colour.viewport_valid != 0; }

static void cells__fnv_u64(uint64_t* h, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        *h ^= (uint8_t)(v >> (8 * i));
        *h *= 1099511628211ull;
    }
}

static uint64_t cells__f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

uint64_t cells_viewport_signature(const G3Context* ctx, int64_t row_start, int64_t row_end, int64_t col_start,
                                  int64_t col_end)
{
    uint64_t h = 1469598103934665603ull;
    const uint64_t words[10] = {(uint64_t)row_start, (uint64_t)row_end, (uint64_t)col_start, (uint64_t)col_end,
                                s_cells.coloring_generation, s_cells.revision, label_generation(),
                                g3_view_revision(), (uint64_t)ctx->row_label_count, (uint64_t)ctx->col_label_count};
    for (uint64_t w : words) cells__fnv_u64(&h, w);
    // The style field by field, never its padding bytes.
    const MapStyle* s = &ctx->style;
    const uint64_t style[] = {cells__f32_bits(s->cell_width), cells__f32_bits(s->cell_height),
                              cells__f32_bits(s->horizontal_padding), cells__f32_bits(s->vertical_padding),
                              cells__f32_bits(s->text_size), s->text_color, cells__f32_bits(s->display_text_size),
                              s->display_text_color, s->hide_cells, s->hide_display_values, s->show_cell_values,
                              s->snap_to_grid, cells__f32_bits(s->decoupled_origin_x),
                              cells__f32_bits(s->decoupled_origin_y), s->show_reset_area};
    for (uint64_t w : style) cells__fnv_u64(&h, w);
    return h;
}

static bool cells__has_manual(void) { return manual_state_active_store()->cell_count > 0; }

// Colours of one viewport pass by applied mask, over the data colour (base 0) or the empty
// colour (base 1). The walk ends at the first opaque layer, so the bits behind it never change a
// colour: the key keeps the bits up to it, and the many cells that share a top state share one
// entry. Large enough that the layer sets of a busy legend rarely push each other out.
enum { CELLS_MEMO_BITS = 15, CELLS_MEMO_SLOTS = 1 << CELLS_MEMO_BITS, CELLS_ID_SLOTS = 2 * COMPOSITE_PASS_MAX };
static_assert(COMPOSITE_PASS_MAX < 255 && (CELLS_ID_SLOTS & (CELLS_ID_SLOTS - 1)) == 0, "id slots");
static struct {
    uint64_t opaque;  // pass entries of alpha 255
    uint32_t bases[2];
    // What the colours were made of: while the pass's colours and the bases stay, the next pass
    // (a scroll, new cells) starts with the colours already made.
    int32_t made_count;
    uint32_t made_colours[COMPOSITE_PASS_MAX];
    // Pass positions by bytes 28..35 of their ids (the most varied), open addressing: a slot
    // holds position + 1, 0 when free. Positions go in in order, so a probe meets the first.
    uint64_t id_tail[CELLS_ID_SLOTS];
    uint8_t id_at[CELLS_ID_SLOTS];
    struct Slot {
        uint64_t key;  // 0: free (an empty applied set never comes here)
        uint32_t base_at, colour;
    } slots[CELLS_MEMO_SLOTS];
} s_cells_memo;

static uint32_t cells__id_slot(uint64_t tail)
{
    return (uint32_t)((tail * 0x9E3779B97F4A7C15ull) >> 57) & (CELLS_ID_SLOTS - 1);
}

static void cells__memo_begin(const CompositePass* pass, uint32_t data, uint32_t empty)
{
    s_cells_memo.opaque = 0;
    memset(s_cells_memo.id_at, 0, sizeof s_cells_memo.id_at);
    for (int32_t p = 0; p < pass->count; p++) {
        if ((pass->colours[p] >> 24) == 0xFFu) s_cells_memo.opaque |= 1ull << p;
        if (!pass->ids[p][0]) continue;
        uint64_t tail;
        memcpy(&tail, pass->ids[p] + 28, sizeof tail);
        uint32_t h = cells__id_slot(tail);
        while (s_cells_memo.id_at[h]) h = (h + 1) & (CELLS_ID_SLOTS - 1);
        s_cells_memo.id_tail[h] = tail;
        s_cells_memo.id_at[h] = (uint8_t)(p + 1);
    }
    size_t colours_bytes = sizeof(uint32_t) * (size_t)pass->count;
    if (s_cells_memo.bases[0] == data && s_cells_memo.bases[1] == empty && s_cells_memo.made_count == pass->count &&
        memcmp(s_cells_memo.made_colours, pass->colours, colours_bytes) == 0)
        return;
    s_cells_memo.bases[0] = data;
    s_cells_memo.bases[1] = empty;
    s_cells_memo.made_count = pass->count;
    memcpy(s_cells_memo.made_colours, pass->colours, colours_bytes);
    for (auto& slot : s_cells_memo.slots) slot.key = 0;
}

static uint64_t cells__memo_key(uint64_t applied)
{
    uint64_t op = applied & s_cells_memo.opaque;
    return applied & (op ^ (op - 1));  // up to the lowest opaque bit; all when none
}

static uint32_t cells__memo_slot(uint64_t key, uint32_t base_at)
{
    uint64_t h = (key ^ ((uint64_t)base_at << 17)) * 0x9E3779B97F4A7C15ull;
    return (uint32_t)(h >> (64 - CELLS_MEMO_BITS));
}

// Inlined into the pass's loops: the call cost as much as the look-up.
__attribute__((always_inline)) static inline uint32_t cells__memo_composite(const CompositePass* pass, uint64_t applied,
                                                                      uint32_t base_at)
{
    uint32_t base = s_cells_memo.bases[base_at];
    if (applied == 0) return base;
    uint64_t key = cells__memo_key(applied);
    auto& slot = s_cells_memo.slots[cells__memo_slot(key, base_at)];
    if (slot.key == key && slot.base_at == base_at) return slot.colour;
    slot = {key, base_at, cells__composite(pass, key, base)};
    return slot.colour;
}

// cells__manual_bits through the table of id tails.
static uint64_t cells__memo_manual_bits(const CompositePass* pass, const Uuid* ids, int32_t n)
{
    uint64_t bits = 0;
    for (int32_t k = 0; k < n; k++) {
        uint64_t tail;
        memcpy(&tail, ids[k] + 28, sizeof tail);
        for (uint32_t h = cells__id_slot(tail); s_cells_memo.id_at[h]; h = (h + 1) & (CELLS_ID_SLOTS - 1)) {
            int32_t p = s_cells_memo.id_at[h] - 1;
            if (s_cells_memo.id_tail[h] == tail && memcmp(pass->ids[p], ids[k], UUID_TEXT_SIZE) == 0) {
                bits |= 1ull << p;
                break;
            }
        }
    }
    return bits;
}

// The active store's cells with their pass positions, in one array, kept while neither the
// store nor the pass's ids change: a recolour for a scroll, new cells or a new label window then
// reads this array instead of every cell's own blocks. Cells of no pass entry are left out.
struct ManualFlatCell {
    uint64_t row_hash, col_hash, bits;
};
static struct {
    const ManualStateStore* store;
    uint64_t store_revision;
    int32_t pass_count;
    Uuid pass_ids[COMPOSITE_PASS_MAX];
    ManualFlatCell* cells;  // stb_ds
    bool valid;
    // The cells by both hashes (open addressing, entry k + 1, 0 free), built the first time a
    // window is smaller than the array and kept with it.
    uint32_t* index;  // stb_ds, a power of two long
    bool index_valid;
} s_cells_manual_flat;

static const ManualFlatCell* cells__manual_flat(const ManualStateStore* store, const CompositePass* pass,
                                                ptrdiff_t* out_count)
{
    auto& f = s_cells_manual_flat;
    size_t ids_bytes = sizeof(Uuid) * (size_t)pass->count;
    if (!f.valid || f.store != store || f.store_revision != store->revision || f.pass_count != pass->count ||
        memcmp(f.pass_ids, pass->ids, ids_bytes) != 0) {
        arrsetlen(f.cells, 0);
        // Every bucket's cells and every cell's ids sit in blocks of their own: each is asked for
        // a few buckets ahead (the cells first, the ids once those have come), so the walk does
        // not wait on memory at every cell.
        enum { CELLS_AHEAD = 8, IDS_AHEAD = 4 };
        const ManualStateBucket* map = store->map;
        for (ptrdiff_t b = 0, nb = hmlen(map); b < nb; b++) {
            if (b + CELLS_AHEAD < nb) {
                __builtin_prefetch(stbds_header(map[b + CELLS_AHEAD].value));
                __builtin_prefetch(map[b + CELLS_AHEAD].value);
            }
            if (b + IDS_AHEAD < nb && arrlen(map[b + IDS_AHEAD].value) > 0)
                __builtin_prefetch(map[b + IDS_AHEAD].value[0].state_ids);
            for (ptrdiff_t k = 0; k < arrlen(map[b].value); k++) {
                const ManualStateCell* m = &map[b].value[k];
                uint64_t bits = cells__memo_manual_bits(pass, m->state_ids, (int32_t)arrlen(m->state_ids));
                if (bits) arrput(f.cells, (ManualFlatCell{m->row_hash, m->col_hash, bits}));
            }
        }
        f.store = store;
        f.store_revision = store->revision;
        f.pass_count = pass->count;
        memcpy(f.pass_ids, pass->ids, ids_bytes);
        f.valid = true;
        f.index_valid = false;
    }
    *out_count = arrlen(f.cells);
    return f.cells;
}

static uint32_t cells__flat_slot(uint64_t row_hash, uint64_t col_hash, uint32_t mask)
{
    return (uint32_t)((manual_state_key(row_hash, col_hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// The index over the current flat array (cells__manual_flat first); its length less one.
static const uint32_t* cells__manual_flat_index(uint32_t* out_mask)
{
    auto& f = s_cells_manual_flat;
    ptrdiff_t n = arrlen(f.cells);
    size_t slots = 1024;
    while (slots < (size_t)n + (size_t)n / 2) slots *= 2;
    if (!f.index_valid) {
        arrsetlen(f.index, slots);
        memset(f.index, 0, sizeof(uint32_t) * slots);
        uint32_t mask = (uint32_t)(slots - 1);
        for (ptrdiff_t k = 0; k < n; k++) {
            uint32_t h = cells__flat_slot(f.cells[k].row_hash, f.cells[k].col_hash, mask);
            while (f.index[h] != 0) h = (h + 1) & mask;
            f.index[h] = (uint32_t)k + 1;
        }
        f.index_valid = true;
    }
    *out_mask = (uint32_t)(slots - 1);
    return f.index;
}

// The window's layer bits for the colour pass, row by row, and whether a window slot holds a
// buffered cell and/or manual states. Bits are only read where the flags are set.
enum { GRID_CELL = 1, GRID_MANUAL = 2 };
static struct {
    uint64_t bits[VIEWPORT_TEXTURE_SIZE * VIEWPORT_TEXTURE_SIZE];
    uint8_t flags[VIEWPORT_TEXTURE_SIZE * VIEWPORT_TEXTURE_SIZE];
    int32_t manual_at[VIEWPORT_TEXTURE_SIZE * VIEWPORT_TEXTURE_SIZE];  // slots with manual states
    int32_t manual_n;
} s_cells_grid;

static void cells__grid_put_cell(int32_t at, const BufferedCell* cell, bool shows_mask)
{
    s_cells_grid.bits[at] = shows_mask ? cell->mask : 0;
    s_cells_grid.flags[at] = GRID_CELL;
}

static void cells__grid_put_manual(int32_t at, uint64_t manual)
{
    if (!(s_cells_grid.flags[at] & GRID_MANUAL)) s_cells_grid.manual_at[s_cells_grid.manual_n++] = at;
    s_cells_grid.bits[at] = s_cells_grid.flags[at] ? s_cells_grid.bits[at] | manual : manual;
    s_cells_grid.flags[at] |= GRID_MANUAL;
}

// What one window pass writes: the window's geometry, the colours and the grid hook.
struct ViewportWrite {
    int32_t H, W;
    const int64_t* row_index;
    const int64_t* col_index;
    const uint64_t* row_hash;
    const uint64_t* col_hash;
    bool has_manual, hide;
    uint64_t low;
    const CompositePass* pass;
    void (*set_cell)(int32_t row, int32_t col, uint32_t colour, uint8_t flags);
};

// A buffered cell shows the data colour under its layers unless cells are hidden; every other
// cell is written only when a layer applies, over the empty colour.
static void cells__viewport_put(const ViewportWrite* w, int32_t i, int32_t j, bool buffered, uint64_t bits)
{
    uint64_t applied = bits & w->low;
    bool shown = buffered && !w->hide;
    if (!shown && !applied) return;
    w->set_cell(i, j, cells__memo_composite(w->pass, applied, shown ? 0 : 1), 2);
}

// Colours the window from the active store's manual states put into the grid and one walk of
// the buffer, each buffered cell written as it is met; then the slots with manual states alone.
// A store up to a few times the window is walked whole; a larger one is asked once per window
// cell, so the cost follows the smaller of the two. False (nothing written) when a database
// index stands at two window slots: then every cell is looked up.
static bool cells__viewport_scatter(G3Context* ctx, const ViewportWrite* w)
{
    const int32_t H = w->H, W = w->W;
    const int64_t* row_index = w->row_index;
    const int64_t* col_index = w->col_index;
    // Database index -> window position, over the span of indexes the window shows.
    int64_t rmin = INT64_MAX, rmax = -1, cmin = INT64_MAX, cmax = -1;
    for (int32_t i = 0; i < H; i++)
        if (row_index[i] >= 0) rmin = row_index[i] < rmin ? row_index[i] : rmin, rmax = row_index[i] > rmax ? row_index[i] : rmax;
    for (int32_t j = 0; j < W; j++)
        if (col_index[j] >= 0) cmin = col_index[j] < cmin ? col_index[j] : cmin, cmax = col_index[j] > cmax ? col_index[j] : cmax;
    if (rmax < 0 || cmax < 0) return true;
    // A moved label can put its index far from its neighbours': a span past a few windows is
    // looked up cell by cell instead.
    if (rmax - rmin >= 4 * VIEWPORT_TEXTURE_SIZE || cmax - cmin >= 4 * VIEWPORT_TEXTURE_SIZE) return false;
    static int32_t row_pos[4 * VIEWPORT_TEXTURE_SIZE], col_pos[4 * VIEWPORT_TEXTURE_SIZE];
    for (int64_t k = 0; k <= rmax - rmin; k++) row_pos[k] = -1;
    for (int64_t k = 0; k <= cmax - cmin; k++) col_pos[k] = -1;
    for (int32_t i = 0; i < H; i++) {
        if (row_index[i] < 0) continue;
        if (row_pos[row_index[i] - rmin] >= 0) return false;
        row_pos[row_index[i] - rmin] = i;
    }
    for (int32_t j = 0; j < W; j++) {
        if (col_index[j] < 0) continue;
        if (col_pos[col_index[j] - cmin] >= 0) return false;
        col_pos[col_index[j] - cmin] = j;
    }
    const ManualStateStore* store = manual_state_active_store();
    ptrdiff_t flat_n = 0;
    const ManualFlatCell* flat = w->has_manual ? cells__manual_flat(store, w->pass, &flat_n) : nullptr;
    if (w->has_manual) {
        memset(s_cells_grid.flags, 0, (size_t)H * (size_t)W);
        s_cells_grid.manual_n = 0;
    }
    // A walked cell costs two probes of small tables, an asked one two misses of large ones.
    enum { WALK_PER_WINDOW_CELL = 8 };
    if (w->has_manual && flat_n > (ptrdiff_t)WALK_PER_WINDOW_CELL * H * W) {
        uint32_t mask = 0;
        const uint32_t* index = cells__manual_flat_index(&mask);
        for (int32_t i = 0; i < H; i++) {
            if (row_index[i] < 0 || w->row_hash[i] == 0) continue;
            for (int32_t j = 0; j < W; j++) {
                if (col_index[j] < 0 || w->col_hash[j] == 0) continue;
                for (uint32_t h = cells__flat_slot(w->row_hash[i], w->col_hash[j], mask); index[h]; h = (h + 1) & mask) {
                    const ManualFlatCell* m = &flat[index[h] - 1];
                    if (m->row_hash == w->row_hash[i] && m->col_hash == w->col_hash[j]) {
                        cells__grid_put_manual(i * W + j, m->bits);
                        break;
                    }
                }
            }
        }
    } else if (w->has_manual) {
        // The window's resident label hashes -> window position (open addressing, 1024 slots
        // each), so a stored cell outside the window costs two probes of a small table.
        enum { PROBE_SLOTS = 2 * VIEWPORT_TEXTURE_SIZE };
        static uint64_t row_keys[PROBE_SLOTS], col_keys[PROBE_SLOTS];
        static int32_t row_at[PROBE_SLOTS], col_at[PROBE_SLOTS];
        auto fill = [](uint64_t* keys, int32_t* at, const uint64_t* hashes, int32_t n) {
            memset(keys, 0, sizeof(uint64_t) * PROBE_SLOTS);
            for (int32_t i = 0; i < n; i++) {
                if (hashes[i] == 0) continue;
                uint32_t h = (uint32_t)((hashes[i] * 0x9E3779B97F4A7C15ull) >> 54);
                while (keys[h] != 0 && keys[h] != hashes[i]) h = (h + 1) & (PROBE_SLOTS - 1);
                keys[h] = hashes[i];
                at[h] = i;
            }
        };
        auto find = [](const uint64_t* keys, const int32_t* at, uint64_t hash) -> int32_t {
            uint32_t h = (uint32_t)((hash * 0x9E3779B97F4A7C15ull) >> 54);
            while (keys[h] != 0) {
                if (keys[h] == hash) return at[h];
                h = (h + 1) & (PROBE_SLOTS - 1);
            }
            return -1;
        };
        fill(row_keys, row_at, w->row_hash, H);
        fill(col_keys, col_at, w->col_hash, W);
        for (ptrdiff_t k = 0; k < flat_n; k++) {
            int32_t i = find(row_keys, row_at, flat[k].row_hash);
            int32_t j = i >= 0 ? find(col_keys, col_at, flat[k].col_hash) : -1;
            if (j >= 0 && row_index[i] >= 0 && col_index[j] >= 0) cells__grid_put_manual(i * W + j, flat[k].bits);
        }
    }
    // The buffer in memory order; a cell's window slot is never met twice (positions are one to
    // one), so each is written once, its manual bits joined in.
    const BufferedCellEntry* cells = ctx->cells.cells;
    const uint64_t row_span = (uint64_t)(rmax - rmin), col_span = (uint64_t)(cmax - cmin);
    const uint64_t* row_hash = w->row_hash;
    const uint64_t* col_hash = w->col_hash;
    const uint64_t low = w->low, shows = w->hide ? 0 : ~0ull;
    const bool hide = w->hide, has_manual = w->has_manual;
    const CompositePass* pass = w->pass;
    auto set_cell = w->set_cell;
    for (ptrdiff_t e = 0, n = hmlen(cells); e < n; e++) {
        uint64_t r = (uint64_t)(cell_key_row(cells[e].key) - rmin), c = (uint64_t)(cell_key_col(cells[e].key) - cmin);
        if (r > row_span || c > col_span) continue;
        int32_t i = row_pos[r], j = col_pos[c];
        if (i < 0 || j < 0) continue;
        uint64_t bits = row_hash[i] && col_hash[j] ? cells[e].value.mask & shows : 0;
        if (has_manual) {
            int32_t at = i * W + j;
            if (s_cells_grid.flags[at] & GRID_MANUAL) bits |= s_cells_grid.bits[at];
            s_cells_grid.flags[at] |= GRID_CELL;
        }
        uint64_t applied = bits & low;
        if (hide && !applied) continue;
        set_cell(i, j, cells__memo_composite(pass, applied, hide ? 1 : 0), 2);
    }
    for (int32_t k = 0; w->has_manual && k < s_cells_grid.manual_n; k++) {
        int32_t at = s_cells_grid.manual_at[k];
        if (!(s_cells_grid.flags[at] & GRID_CELL)) cells__viewport_put(w, at / W, at % W, false, s_cells_grid.bits[at]);
    }
    return true;
}

// The viewport colour pass: the visible window recoloured when its inputs changed.
static void cells__viewport_pass(G3Context* ctx, int64_t vr0, int64_t vr1, int64_t vc0, int64_t vc1)
{
    int64_t rows = vr1 - vr0 < (int64_t)VIEWPORT_PASS_SLOTS ? vr1 - vr0 : (int64_t)VIEWPORT_PASS_SLOTS;
    int64_t cols = vc1 - vc0 < (int64_t)VIEWPORT_PASS_SLOTS ? vc1 - vc0 : (int64_t)VIEWPORT_PASS_SLOTS;
    CHECK(rows + 2 >= 1, "frame_update_cells: row_count not positive");
    CHECK(cols + 2 >= 1, "frame_update_cells: col_count not positive");
    const int32_t H = (int32_t)rows + 2, W = (int32_t)cols + 2;
    auto set_origin = [&] {
        if (g_ui_map_hooks.set_viewport_origin) g_ui_map_hooks.set_viewport_origin(vr0 > 0 ? vr0 : 0, vc0 > 0 ? vc0 : 0);
    };
    // 1.-2. A still map costs this one hash.
    uint64_t sig = cells_viewport_signature(ctx, vr0, vr1, vc0, vc1);
    if (s_cells_colour.viewport_valid && !ctx->window_installed && sig == s_cells_colour.viewport_signature) {
        set_origin();
        return;
    }
    // 3.
    if (g_ui_map_hooks.clear_viewport_window) g_ui_map_hooks.clear_viewport_window(H, W);
    // 4. The legend counts follow every newly installed window.
    if (ctx->window_installed) {
        ctx->window_installed = 0;
        if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    }
    // 5.
    set_origin();
    // 6.-7. Columns: heading slots skipped, the others' database index and resident hash.
    static int64_t col_index[VIEWPORT_TEXTURE_SIZE], row_index[VIEWPORT_TEXTURE_SIZE];
    static uint64_t col_hash[VIEWPORT_TEXTURE_SIZE], row_hash[VIEWPORT_TEXTURE_SIZE];
    for (int32_t j = 0; j < W; j++) {
        int64_t slot = vc0 + j;
        col_index[j] = -1;
        col_hash[j] = 0;
        if (get_type(G3_AXIS_COLS, slot)) continue;
        const Label* l = get_label_with_index(G3_AXIS_COLS, slot);
        col_index[j] = l ? l->db_index : visual_to_db_index(G3_AXIS_COLS, slot);
        col_hash[j] = l ? l->hash : 0;
        if (col_index[j] >= ctx->col_label_count) col_index[j] = -1;
    }
    // 9. (rows first) Heading slots, staged inserts (no database cells: the row keeps the empty
    // colour) and rows past the label count are left out.
    for (int32_t i = 0; i < H; i++) {
        int64_t slot = vr0 + i;
        row_index[i] = -1;
        row_hash[i] = 0;
        if (get_type(G3_AXIS_ROWS, slot)) continue;
        const Label* rl = get_label_with_index(G3_AXIS_ROWS, slot);
        if (rl && rl->db_index < 0) continue;
        int64_t row = rl ? rl->db_index : visual_to_db_index(G3_AXIS_ROWS, slot);
        if (row < 0 || row >= ctx->row_label_count) continue;
        row_index[i] = row;
        row_hash[i] = rl ? rl->hash : 0;
    }
    // 8.
    ViewportWrite w = {H, W, row_index, col_index, row_hash, col_hash, cells__has_manual(), ctx->style.hide_cells != 0,
                       0, composite_pass_rebuild(ctx), g_ui_map_hooks.set_viewport_cell};
    w.low = cells__low_bits(w.pass);
    cells__memo_begin(w.pass, gfx_get_data_cell_color(), gfx_get_empty_cell_color());
    // Each window cell's buffered cell and manual ids, found by walking the buffer and the store
    // once in memory order rather than by one hash look-up per window cell.
    if (w.set_cell && !cells__viewport_scatter(ctx, &w)) {
        s_cells_grid.manual_n = 0;
        memset(s_cells_grid.flags, 0, (size_t)H * (size_t)W);
        for (int32_t i = 0; i < H; i++) {
            if (row_index[i] < 0) continue;
            for (int32_t j = 0; j < W; j++) {
                if (col_index[j] < 0) continue;
                bool both = row_hash[i] != 0 && col_hash[j] != 0;
                const BufferedCell* cell = cell_buffer_get(row_index[i], col_index[j]);
                if (cell) cells__grid_put_cell(i * W + j, cell, !w.hide && both);
                if (!both || !w.has_manual) continue;
                int32_t n = 0;
                const Uuid* ids = get_manual_state_ids(row_hash[i], col_hash[j], &n);
                if (n > 0) cells__grid_put_manual(i * W + j, cells__memo_manual_bits(w.pass, ids, n));
            }
        }
        for (int32_t i = 0; i < H; i++) {
            const uint8_t* flags = s_cells_grid.flags + (size_t)i * W;
            const uint64_t* bits = s_cells_grid.bits + (size_t)i * W;
            for (int32_t j = 0; j < W; j++)
                if (flags[j]) cells__viewport_put(&w, i, j, flags[j] & GRID_CELL, bits[j]);
        }
    }
    // 10.
    s_cells_colour.viewport_signature = sig;
    s_cells_colour.viewport_valid = 1;
}

static void cells__colour_frame(G3Context* ctx, int64_t vr0, int64_t vr1, int64_t vc0, int64_t vc1)
{
    cells_manual_state_outbox_pump();
    cells__viewport_pass(ctx, vr0, vr1, vc0, vc1);
}

// No visible cell range: the whole grid in the empty colour, rebuilt once a range is back.
static void cells__reset_viewport(G3Context*)
{
    if (g_ui_map_hooks.clear_viewport_window)
        g_ui_map_hooks.clear_viewport_window(VIEWPORT_TEXTURE_SIZE, VIEWPORT_TEXTURE_SIZE);
    s_cells_colour.viewport_valid = 0;
    cells_manual_state_outbox_pump();
}

// A label resident by hash with a database index; a staged insert counts as not resident.
static const Label* cells__resident(int axis, uint64_t hash)
{
    const Label* l = get_label_with_hash(axis, hash);
    return l && l->db_index >= 0 ? l : nullptr;
}

bool g3_resolve_cell_render(uint64_t row_hash, uint64_t col_hash, uint32_t* out_color, uint8_t* out_flags)
{
    CHECK(row_hash != 0, "g3_resolve_cell_render: row_hash is 0");
    CHECK(col_hash != 0, "g3_resolve_cell_render: col_hash is 0");
    CHECK(out_color, "g3_resolve_cell_render: out_color NULL");
    CHECK(out_flags, "g3_resolve_cell_render: out_flags NULL");
    G3Context* ctx = g3_context();
    const Label* rl = cells__resident(G3_AXIS_ROWS, row_hash);
    const Label* cl = cells__resident(G3_AXIS_COLS, col_hash);
    if (!rl || !cl) return false;
    if (rl->db_index >= ctx->row_label_count || cl->db_index >= ctx->col_label_count) return false;
    composite_pass_rebuild(ctx);
    bool has_manual = cells__has_manual();
    bool hide = ctx->style.hide_cells != 0;
    uint32_t empty = gfx_get_empty_cell_color();
    const BufferedCell* cell = cell_buffer_get(rl->db_index, cl->db_index);
    uint64_t applied = 0;
    uint32_t colour;
    if (!cell) {
        colour = composite_cell_color(0, row_hash, col_hash, has_manual, empty, &applied);
        if (!applied) return false;
    } else {
        colour = composite_cell_color(hide ? 0 : cell->mask, row_hash, col_hash, has_manual,
                                      hide ? empty : gfx_get_data_cell_color(), &applied);
        if (hide && !applied) return false;
    }
    *out_color = colour;
    *out_flags = 2;
    return true;
}

bool g3_resolve_object_render(uint64_t row_hash, uint64_t col_hash, uint64_t object_mask, uint32_t* out_color,
                              uint8_t* out_flags)
{
    CHECK(row_hash != 0, "g3_resolve_object_render: row_hash is 0");
    CHECK(col_hash != 0, "g3_resolve_object_render: col_hash is 0");
    CHECK(out_color, "g3_resolve_object_render: out_color NULL");
    CHECK(out_flags, "g3_resolve_object_render: out_flags NULL");
    G3Context* ctx = g3_context();
    if (!cells__resident(G3_AXIS_ROWS, row_hash) || !cells__resident(G3_AXIS_COLS, col_hash)) return false;
    composite_pass_rebuild(ctx);
    bool hide = ctx->style.hide_cells != 0;
    uint64_t applied = 0;
    uint32_t colour = composite_cell_color(hide ? 0 : object_mask, row_hash, col_hash, cells__has_manual(),
                                           hide ? gfx_get_empty_cell_color() : gfx_get_data_cell_color(), &applied);
    if (hide && !applied) return false;
    *out_color = colour;
    *out_flags = 2;
    return true;
}

static uint64_t cells__classify_applied(G3Context* ctx, uint64_t rule_mask, uint64_t row_hash, uint64_t col_hash)
{
    const CompositePass* pass = composite_pass_rebuild(ctx);
    uint64_t applied = compute_applied_mask(pass, ctx->style.hide_cells ? 0 : rule_mask, row_hash, col_hash,
                                            cells__has_manual());
    CHECK(pass->count >= COMPOSITE_PASS_MAX || (applied >> pass->count) == 0,
          "classify_from_rule_mask: applied has a non-legend bit");
    return applied;
}

void g3_classify_cell_mask(CellStateKey* out, uint64_t row_hash, uint64_t col_hash, uint64_t rule_mask,
                           uint8_t plain_kind)
{
    CHECK(out, "g3_classify_cell_mask: out NULL");
    CHECK(row_hash != 0, "g3_classify_cell_mask: row_hash is 0");
    CHECK(col_hash != 0, "g3_classify_cell_mask: col_hash is 0");
    uint64_t applied = cells__classify_applied(g3_context(), rule_mask, row_hash, col_hash);
    out->kind = applied ? (uint8_t)CELL_STATE_KEY_STATED : plain_kind;
    out->mask = applied;
}

void g3_classify_cell_object_state(CellStateKey* out, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(out, "g3_classify_cell_object_state: out NULL");
    CHECK(row_hash != 0, "g3_classify_cell_object_state: row_hash is 0");
    CHECK(col_hash != 0, "g3_classify_cell_object_state: col_hash is 0");
    CHECK(object_id, "g3_classify_cell_object_state: object_id NULL");
    G3Context* ctx = g3_context();
    out->kind = CELL_STATE_KEY_NONE;
    out->mask = 0;
    const Label* rl = cells__resident(G3_AXIS_ROWS, row_hash);
    const Label* cl = cells__resident(G3_AXIS_COLS, col_hash);
    if (!rl || !cl) return;
    int32_t n = 0;
    const CellObjectColor* list = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    uint64_t bits = 0;
    bool present = false;
    if (n == 0) {
        const BufferedCell* cell = cell_buffer_get(rl->db_index, cl->db_index);
        if (cell && rl->db_index < ctx->row_label_count && cl->db_index < ctx->col_label_count) {
            bits = cell->mask;
            present = true;
        }
    } else {
        present = true;
        bool found = false;
        for (int32_t i = 0; i < n && !found; i++)
            if (strncmp(list[i].object_id, object_id, CELL_OBJECT_ID_CAP) == 0) {
                bits = list[i].mask;
                found = true;
            }
        if (!found)
            for (int32_t i = 0; i < n; i++) bits |= list[i].mask;
    }
    uint64_t applied = cells__classify_applied(ctx, bits, row_hash, col_hash);
    out->kind = applied ? (uint8_t)CELL_STATE_KEY_STATED : present ? (uint8_t)CELL_STATE_KEY_PLAIN : (uint8_t)CELL_STATE_KEY_NONE;
    out->mask = applied;
}

bool g3_cell_state_key_equal(const CellStateKey* a, const CellStateKey* b)
{
    CHECK(a && b, "g3_cell_state_key_equal: key NULL");
    if (a->kind != b->kind) return false;
    if (a->kind != CELL_STATE_KEY_STATED) return true;
    CHECK(a->mask != 0, "g3_cell_state_key_equal: STATED a with empty mask");
    CHECK(b->mask != 0, "g3_cell_state_key_equal: STATED b with empty mask");
    return __builtin_ctzll(a->mask) == __builtin_ctzll(b->mask);
}

// =============================================================================================
// [SECTION] Cell texts: display values, rule values, cell values, value names, the text pass
// =============================================================================================

// At most `max` bytes of s[0, len), never ending inside a character.
static uint32_t cells__cut(const char* s, uint32_t len, uint32_t max)
{
    return len <= max ? len : utf8_whole_len(s, max);
}

static void cells__text_from(Text* t, const char* s, uint32_t len)
{
    uint32_t n = cells__cut(s, len, CELL_TEXT_LINE_BYTES);
    memcpy(t->buffer, s, n);
    t->buffer[n] = 0;
    t->length = n;
}

void display_value_list_append(const char* text, uint32_t len, DisplayValue** list)
{
    CHECK(list, "display_value_list_append: list NULL");
    if (!text) return;
    uint32_t n = cells__cut(text, len, CELL_TEXT_READ_BYTES);
    uint32_t start = 0;
    for (uint32_t i = 0; i <= n; i++) {
        if (i < n && text[i] != '\n') continue;
        if (i > start) {
            DisplayValue v;
            cells__text_from(&v.text, text + start, i - start);
            v.width = -1.0f;
            arrput(*list, v);
        }
        start = i + 1;
    }
}

void display_values_put(G3Context* ctx, int64_t row, int64_t col, DisplayValue* list)
{
    CHECK(ctx, "display_values_put: context is NULL");
    CHECK(row >= 0, "display_values_put: row negative");
    CHECK(col >= 0, "display_values_put: col negative");
    CellKey key = make_cell_key(row, col);
    DisplayValueEntry* e = hmgetp_null(ctx->display_values, key);
    if (e) {
        arrfree(e->value);
        e->value = list;
        return;
    }
    hmput(ctx->display_values, key, list);
}

void display_values_clear(G3Context* ctx)
{
    CHECK(ctx, "display_values_clear: context is NULL");
    hmfree(s_cells_colour.rule_values);
    for (ptrdiff_t i = 0; i < hmlen(ctx->display_values); i++) arrfree(ctx->display_values[i].value);
    hmfree(ctx->display_values);
}

void rule_value_overlay_put(int64_t row, int64_t col, const char* text, uint32_t len)
{
    CHECK(row >= 0, "rule_value_overlay_put: row negative");
    CHECK(col >= 0, "rule_value_overlay_put: col negative");
    if (!text || len == 0 || text[0] == 0) return;
    RuleValueEntry e;
    e.key = make_cell_key(row, col);
    cells__text_from(&e.value.text, text, len);
    e.value.width = -1.0f;
    hmputs(s_cells_colour.rule_values, e);
}

void rule_value_overlay_del(int64_t row, int64_t col)
{
    if (hmlen(s_cells_colour.rule_values) == 0) return;
    CellKey key = make_cell_key(row, col);
    (void)hmdel(s_cells_colour.rule_values, key);
}

const DisplayValue* rule_value_overlay_get(int64_t row, int64_t col)
{
    if (row < 0 || col < 0 || hmlen(s_cells_colour.rule_values) == 0) return nullptr;
    CellKey key = make_cell_key(row, col);
    RuleValueEntry* e = hmgetp_null(s_cells_colour.rule_values, key);
    return e ? &e->value : nullptr;
}

void kv_filter_set_invalidate(void) { s_cells_colour.kv_valid = 0; }

static void cells__kv_free(void)
{
    for (ptrdiff_t i = 0; i < hmlen(s_cells_colour.kv_overlay); i++) arrfree(s_cells_colour.kv_overlay[i].value);
    hmfree(s_cells_colour.kv_overlay);
    arena_reset(&s_cells_colour.kv_arena);
}

static bool cells__kv_selected(const char* name)
{
    const G3NameTable* t = &g3_context()->display_value_keys;
    for (int32_t i = 0; i < t->count && i < G3_NAME_TABLE_ROWS; i++)
        if (strcmp(t->names[i], name) == 0) return true;
    return false;
}

void kv_overlay_add(uint64_t row_hash, uint64_t col_hash, const char* name, const char* value)
{
    if (row_hash == 0 || col_hash == 0 || !name || !name[0] || !cells__kv_selected(name)) return;
    KvKey key = {row_hash, col_hash};
    KvOverlayEntry* e = hmgetp_null(s_cells_colour.kv_overlay, key);
    if (!e) {
        hmput(s_cells_colour.kv_overlay, key, nullptr);
        e = hmgetp_null(s_cells_colour.kv_overlay, key);
    }
    if (arrlen(e->value) >= CELL_VALUE_LINES_MAX) return;
    CellValueLine line;
    line.text = arena_sprintf(&s_cells_colour.kv_arena, "%s: %s", name, value ? value : "");
    line.length = (int32_t)strlen(line.text);
    line.width = -1.0f;
    arrput(e->value, line);
}

// Every cell value of the user (the host's mirror while joined): fn(row, col, name, value).
// False when there is nowhere to read them from.
template <typename Fn>
static bool cells__for_each_cell_value(G3Context* ctx, Fn fn)
{
    if (cells__is_participant(ctx)) {
        ptrdiff_t n = arrlen(ctx->client_cell_values);
        CHECK(n <= CELL_VALUES_MAX, "cell_values_for_each: remote count too large");
        for (ptrdiff_t i = 0; i < n; i++) {
            const CellValueMirror* v = &ctx->client_cell_values[i];
            const char* value = v->kind == CELL_VALUE_KIND_ATTACHMENT ? v->file_name : v->value_text;
            fn(v->row_hash, v->col_hash, v->value_name, value);
        }
        return true;
    }
    if (!ctx->db) return false;
    Arena arena = {};
    CellValueList list = {};
    DbCellKeyReq req = {ctx->local_user_id, 0, 0};
    if (db_list_user_values(ctx->db, &arena, &req, &list) == 0) {
        CHECK(list.count <= (uint64_t)CELL_VALUES_MAX, "cell_values_for_each: user values too large");
        for (uint64_t i = 0; i < list.count; i++) {
            const CellValue* v = &list.items[i];
            const char* value = v->kind == CELL_VALUE_KIND_ATTACHMENT ? v->file_name : v->value_text;
            fn(v->row_hash, v->col_hash, v->value_name, value);
        }
    }
    arena_free(&arena);
    return true;
}

bool kv_filter_set_rebuild(G3Context* ctx)
{
    CHECK(ctx, "kv_filter_set_rebuild: ctx NULL");
    int32_t keys = ctx->display_value_keys.count;
    if (keys == 0) return false;
    if (!s_cells_colour.kv_valid) {
        cells__kv_free();
        CHECK(keys >= 0, "kv_filter_set_rebuild: negative selection count");
        CHECK(keys <= G3_NAME_TABLE_ROWS, "kv_filter_set_rebuild: selection count over cap");
        bool read = cells__for_each_cell_value(ctx, [](uint64_t r, uint64_t c, const char* name, const char* value) {
            kv_overlay_add(r, c, name, value);
        });
        if (read) s_cells_colour.kv_valid = 1;
    }
    return hmlen(s_cells_colour.kv_overlay) > 0;
}

static void cells__name_take(G3NameTable* t, G3Context* ctx, const char* name)
{
    if (!name || !name[0]) return;
    char cut[G3_NAME_TABLE_NAME_CAP];
    uint32_t n = cells__cut(name, (uint32_t)strlen(name), CELL_TEXT_LINE_BYTES);
    memcpy(cut, name, n);
    cut[n] = 0;
    for (int32_t i = 0; i < t->count; i++)
        if (strcmp(t->names[i], cut) == 0) return;
    if (t->count >= CELL_VALUE_NAMES_MAX) {
        ctx->cell_value_names_truncated = 1;
        return;
    }
    memcpy(t->names[t->count++], cut, n + 1);
}

void cell_value_names_ensure(G3Context* ctx)
{
    CHECK(ctx, "cell_value_names_ensure: ctx NULL");
    if (!ctx->value_names_stale) return;
    G3NameTable* t = &ctx->value_names;
    t->count = 0;
    ctx->cell_value_names_truncated = 0;
    // Without a source the list stays stale, so a later call with one fills it.
    bool read = cells__for_each_cell_value(ctx, [ctx, t](uint64_t, uint64_t, const char* name, const char*) {
        cells__name_take(t, ctx, name);
    });
    if (!read) return;
    CHECK(ctx->value_preset_key_count >= 0, "cell_value_names_ensure: negative preset count");
    for (int32_t i = 0; i < ctx->value_preset_key_count && i < G3_VALUE_PRESET_KEYS_MAX; i++)
        cells__name_take(t, ctx, ctx->value_preset_keys[i]);
    qsort(t->names, (size_t)t->count, sizeof t->names[0],
          [](const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); });
    ctx->value_names_stale = 0;
}

// The widest prefix [pos, k) of at most max_w pixels, at least one character.
static uint32_t cells__hard_break(UiContext* uic, const char* s, uint32_t len, uint32_t pos, float size, float max_w)
{
    CHECK(max_w > 0.0f, "hard_break_find: max_width non-positive");
    uint32_t good = utf8_next(s, len, pos);  // at least one character
    int64_t lo = (int64_t)good + 1, hi = len;
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        uint32_t k = pos + utf8_whole_len(s + pos, (uint32_t)mid - pos);  // never inside a character
        if (k <= good) {
            lo = mid + 1;
        } else if (ui_text_measure_width(uic, s + pos, k - pos, size, 0, 0.0f) <= max_w) {
            good = k;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    CHECK(good <= len, "hard_break_find: result past end of string");
    return good;
}

struct CellTextCell {
    float cx, cy;
    float max_w, max_h;
};

// Breaks the cell's lines to its width and, when the block fits its height, appends them centred.
static void cells__lines_layout(UiContext* uic, const CollectedLine* lines, int32_t n, float size,
                                const CellTextCell* cell)
{
    CHECK(size > 0.0f, "cell_text_lines_collect: text_size non-positive");
    struct Out {
        const char* s;
        uint32_t len;
        float w;
    };
    static Out out[CELL_TEXT_LINES_MAX * CELL_TEXT_BREAK_LINES_MAX];
    int32_t out_n = 0;
    float line_h = ui_dpi_scale(uic) * size;
    float space_w = -1.0f;
    for (int32_t i = 0; i < n; i++) {
        const char* s = lines[i].text;
        uint32_t len = lines[i].len;
        if (len == 0 || s[0] == 0) {
            out[out_n++] = {s, 0, 0.0f};
            continue;
        }
        float w = lines[i].width ? *lines[i].width : -1.0f;
        if (w < 0.0f) {
            w = ui_text_measure_width(uic, s, len, size, 0, 0.0f);
            if (lines[i].width) *lines[i].width = w;
        }
        if (w <= cell->max_w) {
            out[out_n++] = {s, len, w};
            continue;
        }
        if (space_w < 0.0f) space_w = ui_text_measure_width(uic, " ", 1, size, 0, 0.0f);
        uint32_t pos = 0;
        for (int32_t broken = 0; broken < CELL_TEXT_BREAK_LINES_MAX; broken++) {
            uint32_t end = pos, k = pos;
            float run = 0.0f;
            bool any = false;
            while (true) {
                while (k < len && s[k] == ' ') k++;
                if (k >= len) break;
                uint32_t we = k;
                while (we < len && s[we] != ' ') we++;
                float ww = ui_text_measure_width(uic, s + k, we - k, size, 0, 0.0f);
                float next = any ? run + space_w + ww : ww;
                if (any && next > cell->max_w) break;
                run = next;
                any = true;
                end = we;
                k = we;
            }
            if (!any) end = cells__hard_break(uic, s, len, pos, size, cell->max_w);
            float lw = end > pos ? ui_text_measure_width(uic, s + pos, end - pos, size, 0, 0.0f) : 0.0f;
            out[out_n++] = {s + pos, end - pos, lw};
            pos = end;
            while (pos < len && s[pos] == ' ') pos++;
            if (pos >= len) break;
        }
    }
    float total = (float)out_n * line_h;
    if (total > cell->max_h) return;
    float cap = ui_text_cap_height(uic, size, 0);
    CHECK(cap > 0.0f, "cell_text_lines_collect: non-positive cap height");
    float y = cell->cy - total / 2.0f + line_h / 2.0f + cap / 2.0f;
    for (int32_t i = 0; i < out_n; i++) {
        if (out[i].len > 0) {
            if (s_cells_colour.batch_n >= CELL_TEXT_BATCH_MAX) return;
            s_cells_colour.batch[s_cells_colour.batch_n++] = {cell->cx - out[i].w / 2.0f, y, out[i].s, out[i].len};
        }
        y += line_h;
    }
}

struct CellTextFrame {
    UiContext* uic;
    ViewTransform vt;
    bool show_display, show_values, show_rule;
    bool free_layout;
    float cell_w_px, cell_h_px;
};

static void cell_text_overlay_collect_cell(G3Context* ctx, const CellTextFrame* f, int64_t r, int64_t c)
{
    // 1.-2.
    if (get_type(G3_AXIS_ROWS, r) || get_type(G3_AXIS_COLS, c)) return;
    const Label* rl = get_label_with_index(G3_AXIS_ROWS, r);
    const Label* cl = get_label_with_index(G3_AXIS_COLS, c);
    int64_t row = rl ? rl->db_index : visual_to_db_index(G3_AXIS_ROWS, r);
    int64_t col = cl ? cl->db_index : visual_to_db_index(G3_AXIS_COLS, c);
    uint64_t rh = rl ? rl->hash : 0, ch = cl ? cl->hash : 0;
    if (row < 0 || col < 0) return;
    // 3.
    float wx = f->vt.grid_origin_x + (float)c * f->vt.pitch_x;
    float wy = f->vt.grid_origin_y + (float)r * f->vt.pitch_y;
    if (f->free_layout && rh != 0 && ch != 0) {
        float fx, fy, sx, sy;
        const UiMapDecoupledHooks& d = g_ui_map_decoupled_hooks;
        if (d.free_pos_world && d.free_pos_world(rh, ch, "", &fx, &fy)) {
            wx = fx;
            wy = fy;
        }
        if (d.clump_slot && d.clump_slot(rh, ch, "", wx, wy, &sx, &sy)) {
            wx = sx;
            wy = sy;
        }
    }
    CellTextCell cell;
    cell.cx = (wx - f->vt.offset_x) * f->vt.zoom + f->vt.origin_x;
    cell.cy = (wy - f->vt.offset_y) * f->vt.zoom + f->vt.origin_y;
    // 4.
    CollectedLine lines[CELL_TEXT_LINES_MAX];
    int32_t n = 0;
    if (f->show_display) {
        CellKey key = make_cell_key(row, col);
        DisplayValueEntry* e = hmgetp_null(ctx->display_values, key);
        for (ptrdiff_t i = 0; e && i < arrlen(e->value) && n < CELL_TEXT_LINES_MAX; i++)
            lines[n++] = {e->value[i].text.buffer, (uint32_t)e->value[i].text.length, &e->value[i].width};
    }
    if (f->show_values && rh != 0 && ch != 0) {
        KvKey key = {rh, ch};
        KvOverlayEntry* e = hmgetp_null(s_cells_colour.kv_overlay, key);
        for (ptrdiff_t i = 0; e && i < arrlen(e->value) && n < CELL_TEXT_LINES_MAX; i++)
            lines[n++] = {e->value[i].text, (uint32_t)e->value[i].length, &e->value[i].width};
    }
    if (f->show_rule && n < CELL_TEXT_LINES_MAX) {
        CellKey key = make_cell_key(row, col);
        RuleValueEntry* e = hmgetp_null(s_cells_colour.rule_values, key);
        if (e) lines[n++] = {e->value.text.buffer, (uint32_t)e->value.text.length, &e->value.width};
    }
    CHECK(n <= CELL_TEXT_LINES_MAX, "overlay collect: line count over budget");
    if (n == 0) return;
    // 5.
    cell.max_w = f->cell_w_px - (float)CELL_TEXT_MIN_PX;
    cell.max_h = f->cell_h_px - (float)CELL_TEXT_MIN_PX;
    if (cell.max_w <= 0.0f || cell.max_h <= 0.0f) return;
    cells__lines_layout(f->uic, lines, n, ctx->style.display_text_size, &cell);
}

void frame_render_cell_text_overlay(G3Context* ctx, UiContext* uic)
{
    CHECK(ctx, "frame_render_cell_text_overlay: ctx is NULL");
    CHECK(uic, "frame_render_cell_text_overlay: uic is NULL");
    s_cells_colour.batch_n = 0;
    // 1. A new size measures every cached width again.
    float size = ctx->style.display_text_size;
    if (!s_cells_colour.text_size_seen || size != s_cells_colour.last_text_size) {
        s_cells_colour.text_size_seen = true;
        s_cells_colour.last_text_size = size;
        for (ptrdiff_t i = 0; i < hmlen(ctx->display_values); i++)
            for (ptrdiff_t k = 0; k < arrlen(ctx->display_values[i].value); k++) ctx->display_values[i].value[k].width = -1.0f;
        for (ptrdiff_t i = 0; i < hmlen(s_cells_colour.rule_values); i++) s_cells_colour.rule_values[i].value.width = -1.0f;
        s_cells_colour.kv_valid = 0;
    }
    // 2.
    CellTextFrame f = {};
    f.uic = uic;
    f.show_display = !ctx->style.hide_display_values && arrlen(ctx->display_columns) > 0 && hmlen(ctx->display_values) > 0;
    f.show_values = kv_filter_set_rebuild(ctx);
    f.show_rule = hmlen(s_cells_colour.rule_values) > 0;
    if (!f.show_display && !f.show_values && !f.show_rule) return;
    // 3.
    Map* m = get_current_map();
    f.free_layout = m && g3_current_map_is_decoupled() && arrlen(m->cell_free_positions) > 0;
    bool range = ctx->rows_start >= 0 && ctx->rows_end >= 0 && ctx->cols_start >= 0 && ctx->cols_end >= 0;
    if (!f.free_layout && !range) return;
    // 4.
    if (!g_ui_map_hooks.view_transform || !g_ui_map_hooks.view_transform(&f.vt)) return;
    CHECK(f.vt.zoom > 0.0f, "frame_render_cell_text_overlay: scale non-positive");
    f.cell_w_px = ctx->style.cell_width * f.vt.zoom;
    f.cell_h_px = ctx->style.cell_height * f.vt.zoom;
    if (f.cell_w_px < (float)CELL_TEXT_MIN_PX || f.cell_h_px < (float)CELL_TEXT_MIN_PX) return;
    // 5.-6.
    int64_t r_end = 0, c_end = 0;
    if (range) {
        r_end = ctx->rows_end < ctx->rows_start + CELL_TEXT_VISIBLE_MAX ? ctx->rows_end : ctx->rows_start + CELL_TEXT_VISIBLE_MAX;
        c_end = ctx->cols_end < ctx->cols_start + CELL_TEXT_VISIBLE_MAX ? ctx->cols_end : ctx->cols_start + CELL_TEXT_VISIBLE_MAX;
        for (int64_t r = ctx->rows_start; r < r_end; r++)
            for (int64_t c = ctx->cols_start; c < c_end; c++) cell_text_overlay_collect_cell(ctx, &f, r, c);
    }
    // 7. Freely placed cells outside the visible grid still show their text. Past the cap the
    // first positions are read (a stored map or a peer can carry more).
    if (f.free_layout) {
        ptrdiff_t n = arrlen(m->cell_free_positions);
        if (n > CELL_TEXT_FREE_POS_MAX) {
            static bool warned = false;
            if (!warned) fprintf(stderr, "WARN: cells: %td free positions; the text of the first %d is drawn\n", n,
                                 CELL_TEXT_FREE_POS_MAX);
            warned = true;
            n = CELL_TEXT_FREE_POS_MAX;
        }
        for (ptrdiff_t i = 0; i < n; i++) {
            const CellFreePos* fp = &m->cell_free_positions[i];
            int32_t rs, cs;
            if (!g_labels_hooks.label_slot_with_hash) break;
            if (!g_labels_hooks.label_slot_with_hash(G3_AXIS_ROWS, fp->row_hash, &rs)) continue;
            if (!g_labels_hooks.label_slot_with_hash(G3_AXIS_COLS, fp->col_hash, &cs)) continue;
            bool inside = range && rs >= ctx->rows_start && rs < r_end && cs >= ctx->cols_start && cs < c_end;
            if (!inside) cell_text_overlay_collect_cell(ctx, &f, rs, cs);
        }
    }
    // 8. One command for every cell.
    if (s_cells_colour.batch_n == 0) return;
    UiTextBatchHeader hdr = {};
    hdr.size = size;
    hdr.color = ctx->style.display_text_color;
    ui_draw_text_batch(uic, &hdr, s_cells_colour.batch, (uint32_t)s_cells_colour.batch_n);
}

// =============================================================================================
// [SECTION] Manual cell states: writes, sending, applying, loading, join replay
// =============================================================================================

// The 53-byte blob: row hash, column hash, the id's length and its text.
static uint32_t cells__manual_blob(uint8_t* out, uint32_t cap, uint64_t row_hash, uint64_t col_hash, const char* id)
{
    NetWb wb;
    net_wb_init(&wb, out, cap);
    net_wb_u64(&wb, row_hash);
    net_wb_u64(&wb, col_hash);
    net_wb_str8(&wb, id);
    CHECK(wb.ok, "net_manual_state_send: blob does not fit");
    return (uint32_t)wb.pos;
}

static NetMutItem cells__manual_item(uint8_t op, uint64_t row_hash, uint64_t col_hash, const char* id, uint8_t* blob,
                                     uint32_t cap)
{
    NetMutItem it = {};
    it.kind = NET_KIND_CELL_MANUAL_STATE;
    it.op = op;
    manual_state_entity_id(it.entity_id, row_hash, col_hash, id);
    it.blob = blob;
    it.blob_len = cells__manual_blob(blob, cap, row_hash, col_hash, id);
    return it;
}

int64_t cells_manual_state_outbox_count(void)
{
    return (int64_t)arrlen(s_cells_colour.outbox) - (int64_t)s_cells_colour.outbox_head;
}

void cells_manual_state_outbox_pump(void)
{
    if (cells_manual_state_outbox_count() == 0) return;
    // Out of the session the host will never take them.
    if (!cells__is_participant(g3_context()) || !g_net_hooks.client_send_mutations) {
        arrfree(s_cells_colour.outbox);
        s_cells_colour.outbox_head = 0;
        return;
    }
    // Frame by frame, in order: a refused frame stays first in line for a later call.
    while (cells_manual_state_outbox_count() > 0) {
        int32_t n = 0;
        ptrdiff_t head = s_cells_colour.outbox_head;
        while (n < NET_MUT_SLAB_ITEMS_MAX && head + n < arrlen(s_cells_colour.outbox)) {
            const ManualOutboxItem* q = &s_cells_colour.outbox[head + n];
            s_cells_colour.items[n] = cells__manual_item(q->op, q->row_hash, q->col_hash, q->state_id,
                                                         s_cells_colour.blobs + (size_t)n * 62, 62);
            n++;
        }
        if (!g_net_hooks.client_send_mutations("", 0, s_cells_colour.items, n)) {
            // The frame loop pumps again; an idle window must still run it.
            g3_request_frame_in(CELL_OUTBOX_RETRY_SECONDS);
            return;
        }
        s_cells_colour.outbox_head += n;
    }
    arrfree(s_cells_colour.outbox);
    s_cells_colour.outbox_head = 0;
}

static void cells__outbox_put(uint8_t op, uint64_t row_hash, uint64_t col_hash, const char* id)
{
    ManualOutboxItem q = {};
    q.op = op;
    q.row_hash = row_hash;
    q.col_hash = col_hash;
    snprintf(q.state_id, sizeof q.state_id, "%.36s", id);
    arrput(s_cells_colour.outbox, q);
}

void net_manual_state_send(uint8_t op, uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(state_id, "net_manual_state_send: state_id NULL");
    net_manual_state_send_bulk(op, &row_hash, &col_hash, 1, state_id);
}

void net_manual_state_send_bulk(uint8_t op, const uint64_t* rows, const uint64_t* cols, uint32_t count,
                                const char* state_id)
{
    CHECK(state_id, "net_manual_state_send_bulk: state_id NULL");
    CHECK(rows || count == 0, "net_manual_state_send_bulk: rows NULL");
    CHECK(cols || count == 0, "net_manual_state_send_bulk: cols NULL");
    int role = net_role();
    if (role == NET_ROLE_CLIENT) {
        if (!cells__is_participant(g3_context())) return;
        // Behind whatever still waits, so the host sees every change in the order it was made.
        for (uint32_t i = 0; i < count; i++)
            if (rows[i] != 0 && cols[i] != 0) cells__outbox_put(op, rows[i], cols[i], state_id);
        cells_manual_state_outbox_pump();
        return;
    }
    if (role != NET_ROLE_HOST || !g_net_hooks.host_broadcast_mutations) return;
    int32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (rows[i] == 0 || cols[i] == 0) continue;
        s_cells_colour.items[n] = cells__manual_item(op, rows[i], cols[i], state_id, s_cells_colour.blobs + (size_t)n * 62, 62);
        if (++n == NET_MUT_SLAB_ITEMS_MAX) {
            g_net_hooks.host_broadcast_mutations(0, "", 0, s_cells_colour.items, n);
            n = 0;
        }
    }
    if (n > 0) g_net_hooks.host_broadcast_mutations(0, "", 0, s_cells_colour.items, n);
}

// Host with peers: every participant's cell and label answers of every local map are stale.
static void cells__invalidate_all_maps(G3Context* ctx)
{
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_invalidate_map) return;
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++)
        for (ptrdiff_t m = 0; m < arrlen(ctx->workspaces[w].maps); m++)
            if (ctx->workspaces[w].maps[m].id[0]) g_net_hooks.host_invalidate_map(ctx->workspaces[w].maps[m].id, 0);
}

static void cells__manual_after_local_write(G3Context* ctx, uint8_t op, const uint64_t* rows, const uint64_t* cols,
                                            uint32_t count, const char* id)
{
    if (net_role() == NET_ROLE_HOST) net_manual_state_send_bulk(op, rows, cols, count, id);
    cells__invalidate_all_maps(ctx);
}

static bool cells__manual_id_ok(const char* id) { return id && id[0] && !uuid_is_none(id); }

// A single write of the own user's row; false when the database refused it.
static bool cells__manual_db_one(G3Context* ctx, bool assign, uint64_t row_hash, uint64_t col_hash, const char* id)
{
    if (!ctx->db) return false;
    DbCellStateReq req = {};
    req.user_id = ctx->local_user_id;
    req.row_hash = row_hash;
    req.col_hash = col_hash;
    if (db_uuid_from_str(id, req.state_id) != 0) return false;
    uint8_t changed = 0;
    arena_reset(&s_cells_colour.db_arena);
    int rc = assign ? db_assign_cell_state(ctx->db, &s_cells_colour.db_arena, &req, &changed)
                    : db_unassign_cell_state(ctx->db, &s_cells_colour.db_arena, &req, &changed);
    return rc == 0;
}

static bool cells__manual_single(bool assign, uint64_t row_hash, uint64_t col_hash, const char* id)
{
    G3Context* ctx = g3_context();
    uint8_t op = assign ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE;
    // 1. Joined: to the host at once, and into the remote store.
    if (cells__is_participant(ctx)) {
        net_manual_state_send(op, row_hash, col_hash, id);
        ManualStateStore* remote = manual_state_store_remote();
        if (assign) {
            manual_state_add_to(remote, row_hash, col_hash, id);
            CHECK(has_manual_state(row_hash, col_hash, id), "add_manual_state: optimistic apply did not take");
        } else {
            manual_state_remove_from(remote, row_hash, col_hash, id);
            CHECK(!has_manual_state(row_hash, col_hash, id), "remove_manual_state: optimistic clear did not take");
        }
        return true;
    }
    // 2.-3. The database first; its failure changes nothing else.
    if (!cells__manual_db_one(ctx, assign, row_hash, col_hash, id)) return false;
    ManualStateStore* own = manual_state_store_own();
    if (assign) {
        manual_state_add_to(own, row_hash, col_hash, id);
        CHECK(has_manual_state(row_hash, col_hash, id), "add_manual_state: runtime apply did not take");
    } else {
        manual_state_remove_from(own, row_hash, col_hash, id);
        CHECK(!has_manual_state(row_hash, col_hash, id), "remove_manual_state: runtime clear did not take");
    }
    // 4. A repeat is still sent: a peer may have missed the first.
    cells__manual_after_local_write(ctx, op, &row_hash, &col_hash, 1, id);
    return true;
}

bool add_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(row_hash != 0, "add_manual_state: row_hash is 0");
    CHECK(col_hash != 0, "add_manual_state: col_hash is 0");
    CHECK(cells__manual_id_ok(state_id), "add_manual_state: state_id is NULL");
    return cells__manual_single(true, row_hash, col_hash, state_id);
}

bool remove_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(row_hash != 0, "remove_manual_state: row_hash is 0");
    CHECK(col_hash != 0, "remove_manual_state: col_hash is 0");
    CHECK(cells__manual_id_ok(state_id), "remove_manual_state: state_id is NULL");
    return cells__manual_single(false, row_hash, col_hash, state_id);
}

bool manual_state_bulk(uint8_t assign, const uint64_t* rows, const uint64_t* cols, uint32_t count,
                       const char* state_id)
{
    CHECK(rows, "manual_state_bulk: rows NULL");
    CHECK(cols, "manual_state_bulk: cols NULL");
    CHECK(cells__manual_id_ok(state_id), "manual_state_bulk: state_id is NULL");
    if (count == 0) return true;
    G3Context* ctx = g3_context();
    uint8_t op = assign ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE;
    auto to_store = [&](ManualStateStore* s) {
        for (uint32_t i = 0; i < count; i++) {
            if (rows[i] == 0 || cols[i] == 0) continue;
            if (assign) manual_state_add_to(s, rows[i], cols[i], state_id);
            else manual_state_remove_from(s, rows[i], cols[i], state_id);
        }
    };
    // 1.
    if (cells__is_participant(ctx)) {
        net_manual_state_send_bulk(op, rows, cols, count, state_id);
        to_store(manual_state_store_remote());
        return true;
    }
    // 2. One transaction: all cells or none.
    uint8_t sid[16];
    if (!ctx->db || db_uuid_from_str(state_id, sid) != 0) return false;
    uint64_t written = 0;
    arena_reset(&s_cells_colour.db_arena);
    int rc = assign ? db_assign_cell_state_bulk(ctx->db, &s_cells_colour.db_arena, ctx->local_user_id, rows, cols,
                                                count, sid, &written)
                    : db_unassign_cell_state_bulk(ctx->db, &s_cells_colour.db_arena, ctx->local_user_id, rows, cols,
                                                  count, sid, &written);
    if (rc != 0) return false;
    to_store(manual_state_store_own());
    cells__manual_after_local_write(ctx, op, rows, cols, count, state_id);
    return true;
}

bool net_rb_manual_state_blob(NetRb* rb, uint64_t* out_row_hash, uint64_t* out_col_hash, char out_text[64])
{
    CHECK(rb && out_row_hash && out_col_hash && out_text, "net_rb_manual_state_blob: argument NULL");
    out_text[0] = 0;
    uint8_t n = 0;
    net_rb_u64(rb, out_row_hash);
    net_rb_u64(rb, out_col_hash);
    net_rb_u8(rb, &n);
    if (!rb->ok || n > MANUAL_BLOB_ID_MAX || !net_rb_bytes(rb, out_text, n)) {
        out_text[0] = 0;
        return false;
    }
    out_text[n] = 0;
    return true;
}

bool manual_state_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "manual_state_mut_apply: scope_id NULL");
    CHECK(entity_id, "manual_state_mut_apply: entity_id NULL");
    CHECK(rb, "manual_state_mut_apply: rb NULL");
    uint64_t rh = 0, ch = 0;
    char text[64];
    Uuid id = {};
    bool read = op <= NET_MUT_OP_DELETE && net_rb_manual_state_blob(rb, &rh, &ch, text);
    // Participant: what it cannot read it ignores, and the rest of the batch goes on.
    if (is_client) {
        if (!read || rh == 0 || ch == 0 || !uuid_canonical_from_text(id, text) || !uuid_is_valid(id)) return true;
        ManualStateStore* remote = manual_state_store_remote();
        if (op == NET_MUT_OP_UPSERT) manual_state_add_to(remote, rh, ch, id);
        else manual_state_remove_from(remote, rh, ch, id);
        return true;
    }
    // Host, in order: the op, the blob, the id it derives, the hashes, the state id.
    if (!read) return false;
    char derived[MANUAL_STATE_ENTITY_ID_CAP];
    manual_state_entity_id(derived, rh, ch, text);
    if (strcmp(derived, entity_id) != 0) return false;
    if (rh == 0 || ch == 0) return false;
    if (!uuid_canonical_from_text(id, text) || !uuid_is_valid(id)) return false;
    G3Context* ctx = g3_context();
    if (!cells__manual_db_one(ctx, op == NET_MUT_OP_UPSERT, rh, ch, id)) return false;
    ManualStateStore* own = manual_state_store_own();
    if (op == NET_MUT_OP_UPSERT) manual_state_add_to(own, rh, ch, id);
    else manual_state_remove_from(own, rh, ch, id);
    s_cells_colour.manual_states_changed = 1;
    return true;
}

void manual_state_mut_commit(const char* scope_id, uint32_t sender)
{
    CHECK(scope_id, "manual_state_mut_commit: scope_id NULL");
    (void)sender;
    if (!s_cells_colour.manual_states_changed) return;
    s_cells_colour.manual_states_changed = 0;
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    cells__invalidate_all_maps(g3_context());
}

// The user's assignments in database order; false when the listing failed.
static bool cells__manual_list(G3Context* ctx, Arena* arena, CellStateAssignmentList* out)
{
    memset(out, 0, sizeof *out);
    DbCellStateUserReq req = {ctx->local_user_id};
    return db_list_all_cell_state_assignments(ctx->db, arena, &req, out) == 0;
}

void cells_load_manual_states_from_db(G3Context* ctx)
{
    CHECK(ctx, "cells_load_manual_states_from_db: context NULL");
    if (!ctx->db) return;
    ManualStateStore* own = manual_state_store_own();
    manual_state_store_clear(own);
    Arena arena = {};
    CellStateAssignmentList list;
    if (cells__manual_list(ctx, &arena, &list)) {
        uint64_t n = list.count;
        if (n > (uint64_t)MAX_MANUAL_STATE_ASSIGNMENTS) {
            fprintf(stderr, "WARN: manual cell states: %llu assignments stored; the first %d are loaded\n",
                    (unsigned long long)n, MAX_MANUAL_STATE_ASSIGNMENTS);
            n = MAX_MANUAL_STATE_ASSIGNMENTS;
        }
        for (uint64_t i = 0; i < n; i++) {
            const CellStateAssignment* a = &list.items[i];
            if (a->row_hash == 0 || a->col_hash == 0) continue;
            const char* id = db_uuid_to_str(&arena, a->state_id);
            if (id && cells__manual_id_ok(id)) manual_state_add_to(own, a->row_hash, a->col_hash, id);
        }
    }
    arena_free(&arena);
}

bool net_manual_state_send_initial_sync_to(uint32_t conn)
{
    G3Context* ctx = g3_context();
    if (!ctx->db) return true;
    Arena arena = {};
    CellStateAssignmentList list;
    bool ok = true;
    if (!cells__manual_list(ctx, &arena, &list)) {
        arena_free(&arena);
        return true;
    }
    uint64_t n = list.count;
    if (n > MANUAL_REPLAY_ROWS_MAX) {
        fprintf(stderr, "manual cell-state join replay truncated: %zu of %zu sent\n", (size_t)MANUAL_REPLAY_ROWS_MAX,
                (size_t)n);
        n = MANUAL_REPLAY_ROWS_MAX;
    }
    int32_t items = 0;
    uint32_t blob_bytes = 0;
    auto flush = [&]() -> bool {
        if (items == 0) return true;
        NetWb wb;
        net_wb_init(&wb, s_cells_colour.replay_frame, sizeof s_cells_colour.replay_frame);
        CHECK(net_mutation_broadcast_frame_write(&wb, 0, "", s_cells_colour.items, items),
              "manual cell-state join replay: encode failed");
        bool sent = g_net_hooks.send_reliable && g_net_hooks.send_reliable(conn, s_cells_colour.replay_frame, (uint32_t)wb.pos);
        items = 0;
        blob_bytes = 0;
        return sent;
    };
    for (uint64_t i = 0; i < n && ok; i++) {
        const CellStateAssignment* a = &list.items[i];
        if (a->row_hash == 0 || a->col_hash == 0) continue;
        const char* id = db_uuid_to_str(&arena, a->state_id);
        if (!id) continue;
        s_cells_colour.items[items] = cells__manual_item(NET_MUT_OP_UPSERT, a->row_hash, a->col_hash, id,
                                                         s_cells_colour.replay_blobs + blob_bytes, 62);
        blob_bytes += s_cells_colour.items[items].blob_len;
        items++;
        if (items == NET_MUT_SLAB_ITEMS_MAX || blob_bytes > MANUAL_REPLAY_BLOB_CLOSE) ok = flush();
    }
    if (ok) ok = flush();
    arena_free(&arena);
    return ok;
}

void cells_fill_req_manual_states(Arena* arena, DbStateCountsReq* req)
{
    CHECK(arena, "cells_fill_req_manual_states: arena NULL");
    CHECK(req, "cells_fill_req_manual_states: req NULL");
    req->manual_states = nullptr;
    req->manual_state_count = 0;
    const ManualStateStore* s = manual_state_active_store();
    int64_t count = s->id_count;
    CHECK(count >= 0, "cells_fill_req_manual_states: negative pair count");
    if (count == 0) return;
    // A store can grow past what one request holds: the first ones are counted.
    if (count > MAX_MANUAL_STATE_ASSIGNMENTS) {
        fprintf(stderr, "WARN: manual cell states: %lld assignments; the first %d are counted\n", (long long)count,
                MAX_MANUAL_STATE_ASSIGNMENTS);
        count = MAX_MANUAL_STATE_ASSIGNMENTS;
    }
    ManualCellStateRow* rows = (ManualCellStateRow*)arena_alloc(arena, sizeof(ManualCellStateRow) * (size_t)count);
    char* texts = (char*)arena_alloc(arena, (size_t)UUID_TEXT_SIZE * (size_t)count);
    int64_t n = 0;
    for (ptrdiff_t b = 0; b < hmlen(s->map) && n < count; b++)
        for (ptrdiff_t c = 0; c < arrlen(s->map[b].value) && n < count; c++) {
            const ManualStateCell* cell = &s->map[b].value[c];
            for (ptrdiff_t k = 0; k < arrlen(cell->state_ids) && n < count; k++) {
                char* t = texts + (size_t)n * UUID_TEXT_SIZE;
                memcpy(t, cell->state_ids[k], UUID_TEXT_SIZE);
                rows[n++] = {cell->row_hash, cell->col_hash, t};
            }
        }
    CHECK(n == count, "cells_fill_req_manual_states: emitted count disagrees with the store");
    req->manual_states = rows;
    req->manual_state_count = (int32_t)count;
}

// =============================================================================================
// [SECTION] Colouring and texts: start-up
// =============================================================================================

// The host's state of a refused kind-20 item: the same cell and state, an upsert when the host's
// cell carries the state, a delete when it does not.
static bool manual_state_mut_state(const char*, uint8_t, const char* entity_id, NetRb* sent, NetMutItem* out,
                                   uint8_t* blob, uint32_t blob_cap, char*)
{
    uint64_t rh = 0, ch = 0;
    char text[64];
    Uuid id = {};
    if (!net_rb_manual_state_blob(sent, &rh, &ch, text) || rh == 0 || ch == 0 || !uuid_canonical_from_text(id, text) ||
        !uuid_is_valid(id) || blob_cap < 8 + 8 + 1 + MANUAL_BLOB_ID_MAX)
        return false;
    char derived[MANUAL_STATE_ENTITY_ID_CAP];
    manual_state_entity_id(derived, rh, ch, text);
    if (strcmp(derived, entity_id) != 0) return false;
    uint8_t op = has_manual_state(rh, ch, id) ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE;
    *out = cells__manual_item(op, rh, ch, text, blob, blob_cap);
    return true;
}

static const NetEntityOps k_manual_state_ops = {"cell_manual_state", manual_state_mut_apply, manual_state_mut_commit,
                                                nullptr, manual_state_mut_state};

void cells_register_colouring(void)
{
    g_labels_hooks.cell_value_names_ensure = [](G3Context* ctx, int32_t* out_count) -> const char* const* {
        cell_value_names_ensure(ctx);
        for (int32_t i = 0; i < ctx->value_names.count; i++) s_cells_colour.name_ptrs[i] = ctx->value_names.names[i];
        *out_count = ctx->value_names.count;
        return s_cells_colour.name_ptrs;
    };
    g_labels_hooks.display_values_clear = [] { display_values_clear(g3_context()); };
    g_cell_text_hooks.rule_value_put = rule_value_overlay_put;
    g_cell_text_hooks.rule_value_del = rule_value_overlay_del;
    g_cell_text_hooks.display_values_put = [](int64_t row, int64_t col, const char* const* values, const uint32_t* lens,
                                              int32_t count) {
        DisplayValue* list = nullptr;
        for (int32_t i = 0; i < count; i++) display_value_list_append(values[i], lens[i], &list);
        display_values_put(g3_context(), row, col, list);
    };
    G3Hooks h = g3_hooks();
    h.reset_cell_viewport = cells__reset_viewport;
    g3_set_hooks(&h);
}

void cells_register_kinds(void) { net_entity_register_kind(NET_KIND_CELL_MANUAL_STATE, &k_manual_state_ops); }

void cells_colour_testing_reset(void)
{
    display_values_clear(g3_context());
    cells__kv_free();
    arena_free(&s_cells_colour.kv_arena);
    arena_free(&s_cells_colour.db_arena);
    arrfree(s_cells_colour.outbox);
    manual_state_store_clear(manual_state_store_own());
    manual_state_store_clear(manual_state_store_remote());
    memset(&s_cells_colour, 0, sizeof s_cells_colour);
    arrfree(s_cells_manual_flat.cells);
    arrfree(s_cells_manual_flat.index);
    s_cells_manual_flat = {};
}
