#include "states/view.h"

#include "collab/wire_label_rows.h"
#include "maps/label_pending.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(view, "app/src/states/view.cpp")

#define CHECK(cond, msg) OS_CHECK(view_fatal, cond, msg)

// ---- The resolved view --------------------------------------------------------------------

void host_view_state_from_current_view(HostViewState* out, G3Context* ctx)
{
    CHECK(out, "host_view_state_from_current_view: out NULL");
    CHECK(ctx, "host_view_state_from_current_view: ctx NULL");
    *out = {};
    out->value_filters = ctx->filters;
    out->value_filter_count = (int32_t)arrlen(ctx->filters);
    out->range_filters = ctx->range_filters;
    out->range_filter_count = (int32_t)arrlen(ctx->range_filters);
    out->rows_sort = ctx->rows_sort;
    out->cols_sort = ctx->cols_sort;
    out->display_columns = ctx->display_columns;
    out->display_column_count = (int32_t)arrlen(ctx->display_columns);
    out->states = ctx->states;
    out->state_count = (int32_t)arrlen(ctx->states);
    out->legend = ctx->legend_entries;
    out->legend_count = (int32_t)arrlen(ctx->legend_entries);
    out->comp_legend = ctx->comp_legend_entries;
    out->comp_legend_count = (int32_t)arrlen(ctx->comp_legend_entries);
    out->state_filter.ids = ctx->state_filter.state_ids;
    out->state_filter.count = (int32_t)arrlen(ctx->state_filter.state_ids);
    out->state_filter.include_other = ctx->state_filter.include_other ? 1 : 0;
    out->state_filter.apply_rows = ctx->state_filter.apply_rows ? 1 : 0;
    out->state_filter.apply_cols = ctx->state_filter.apply_cols ? 1 : 0;
    out->show_non_matching_rows = ctx->show_nonmatching_rows ? 1 : 0;
    out->show_non_matching_cols = ctx->show_nonmatching_cols ? 1 : 0;
    // The legend flags are not part of the current view: they live on the map record. Without
    // one, the new-map defaults (the legend paints in both layouts, counts by cell).
    out->legend_flags[0] = 1;
    out->legend_flags[1] = 1;
    const Map* m = nullptr;
    if (!uuid_is_none(ctx->current_workspace_id) && !uuid_is_none(ctx->current_map_id))
        m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return;
    const uint8_t flags[HOST_VIEW_LEGEND_FLAGS] = {
        m->legend_paint_coupled,           m->legend_paint_decoupled,
        m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
        m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
        m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled,
    };
    memcpy(out->legend_flags, flags, sizeof flags);
    g3__view_prefs_ensure_loaded(ctx);
    const MapViewPrefs* prefs = g3__view_prefs_find(ctx, ctx->current_map_id);
    out->decoupled = prefs && prefs->decoupled ? 1 : 0;
}

// ---- The view record ----------------------------------------------------------------------

namespace {

// The participant's staged override groups; they enter only views of their own map.
struct ClientViewOverrides {
    Uuid map_id;
    uint8_t valid;
    MapViewLegendGroup legend, comp_legend;
    uint8_t paint[MAP_VIEW_PAINT_BYTES];
    uint8_t paint_armed;
};
ClientViewOverrides s_overrides;

// One buffer per user of the record, never on the stack.
MapViewRecord s_send_view;

// The map whose oversize state filter was last reported, so a busy frame warns once.
Uuid s_state_filter_warned;

void view__copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src ? src : ""); }

uint32_t view__cap(int64_t n, uint32_t cap) { return n <= 0 ? 0 : n > cap ? cap : (uint32_t)n; }

// The parts a stored map and the current view have in common, each list cut to its cap.
void view__fill_common(MapViewRecord* out, const SortSpec* rows, const SortSpec* cols, const MapFilter* vf, int64_t vn,
                       const MapRangeFilter* rf, int64_t rn, const StateFilter* sf, const DisplayColumn* dc,
                       int64_t dn, uint8_t snm_rows, uint8_t snm_cols)
{
    maps_snapshot_sort_fill(rows, &out->rows_sort);
    maps_snapshot_sort_fill(cols, &out->cols_sort);
    out->value_filter_count = view__cap(vn, MAP_VIEW_VALUE_FILTERS_MAX);
    for (uint32_t i = 0; i < out->value_filter_count; i++) {
        MapSnapshotValueFilter* f = &out->value_filters[i];
        view__copy(f->asset_id, sizeof f->asset_id, vf[i].asset_id);
        view__copy(f->name, sizeof f->name, vf[i].name.buffer);
        view__copy(f->value, sizeof f->value, vf[i].value.buffer);
    }
    out->range_filter_count = view__cap(rn, MAP_VIEW_RANGE_FILTERS_MAX);
    for (uint32_t i = 0; i < out->range_filter_count; i++) {
        MapSnapshotRangeFilter* f = &out->range_filters[i];
        view__copy(f->asset_id, sizeof f->asset_id, rf[i].asset_id);
        view__copy(f->name, sizeof f->name, rf[i].name.buffer);
        view__copy(f->min_value, sizeof f->min_value, rf[i].min_value.buffer);
        view__copy(f->max_value, sizeof f->max_value, rf[i].max_value.buffer);
        f->column_type = (uint8_t)rf[i].column_type;
    }
    out->state_filter_count = view__cap(arrlen(sf->state_ids), MAP_VIEW_STATE_IDS_MAX);
    for (uint32_t i = 0; i < out->state_filter_count; i++)
        view__copy(out->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP, sf->state_ids[i]);
    out->include_other = sf->include_other ? 1 : 0;
    out->apply_rows = sf->apply_rows ? 1 : 0;
    out->apply_cols = sf->apply_cols ? 1 : 0;
    out->show_non_matching_rows = snm_rows ? 1 : 0;
    out->show_non_matching_cols = snm_cols ? 1 : 0;
    out->display_column_count = view__cap(dn, MAP_VIEW_DISPLAY_COLUMNS_MAX);
    for (uint32_t i = 0; i < out->display_column_count; i++) {
        MapSnapshotDisplayColumn* c = &out->display_columns[i];
        c->axis = (uint8_t)dc[i].axis;
        c->column_type = (uint8_t)dc[i].column_type;
        view__copy(c->column_name, sizeof c->column_name, dc[i].column_name.buffer);
    }
}

// The first 256 staged deletions of one axis; an empty value cannot name a label to hide, so
// it is left out rather than sent.
uint32_t view__fill_deletions(int32_t wire_axis, char (*out)[MAPS_SNAPSHOT_TEXT_CAP])
{
    uint32_t n = 0;
    int32_t staged = map_label_pending_delete_count(wire_axis);
    for (int32_t i = 0; i < staged && n < MAP_VIEW_DELETES_MAX; i++) {
        const char* v = map_label_pending_delete_value(wire_axis, i);
        if (!v || !v[0]) continue;
        view__copy(out[n++], MAPS_SNAPSHOT_TEXT_CAP, v);
    }
    return n;
}

bool view__overrides_belong_to(const char* map_id)
{
    return s_overrides.valid && strncmp(s_overrides.map_id, map_id, 36) == 0 && strnlen(map_id, 37) == 36;
}

}  // namespace

void net_host_build_view_from_map(const Map* map, MapViewRecord* out)
{
    CHECK(map, "build_view_from_map: map NULL");
    CHECK(out, "build_view_from_map: out NULL");
    memset(out, 0, sizeof *out);
    view__copy(out->map_id, sizeof out->map_id, map->id);
    view__fill_common(out, &map->rows_sort, &map->cols_sort, map->filters, arrlen(map->filters),
                      map->range_filters, arrlen(map->range_filters), &map->state_filter, map->display_columns,
                      arrlen(map->display_columns), map->show_non_matching_rows, map->show_non_matching_cols);
}

void net_client_build_view_from_current(G3Context* ctx, MapViewRecord* out)
{
    CHECK(out, "build_view: out NULL");
    CHECK(ctx, "build_view: ctx NULL");
    memset(out, 0, sizeof *out);
    view__copy(out->map_id, sizeof out->map_id, ctx->current_map_id);
    view__fill_common(out, &ctx->rows_sort, &ctx->cols_sort, ctx->filters, arrlen(ctx->filters),
                      ctx->range_filters, arrlen(ctx->range_filters), &ctx->state_filter, ctx->display_columns,
                      arrlen(ctx->display_columns), ctx->show_nonmatching_rows, ctx->show_nonmatching_cols);
    if (arrlen(ctx->state_filter.state_ids) > MAP_VIEW_STATE_IDS_MAX &&
        strncmp(s_state_filter_warned, ctx->current_map_id, 36) != 0) {
        memcpy(s_state_filter_warned, ctx->current_map_id, sizeof s_state_filter_warned);
        fprintf(stderr, "view: state filter of map %.36s has %td ids; the host sees the first %d\n",
                ctx->current_map_id, arrlen(ctx->state_filter.state_ids), (int)MAP_VIEW_STATE_IDS_MAX);
    }
    out->decoupled = g3_current_map_is_decoupled() ? 1 : 0;
    if (map_label_pending_active_for(ctx->current_map_id) > 0) {
        out->row_delete_count = view__fill_deletions(LABEL_WIRE_ROWS, out->row_delete_values);
        out->col_delete_count = view__fill_deletions(LABEL_WIRE_COLS, out->col_delete_values);
    }
    if (!view__overrides_belong_to(ctx->current_map_id)) return;
    if (s_overrides.legend.armed) out->legend_override = s_overrides.legend;
    if (s_overrides.comp_legend.armed) out->comp_legend_override = s_overrides.comp_legend;
    if (s_overrides.paint_armed) {
        memcpy(out->paint_override, s_overrides.paint, sizeof out->paint_override);
        out->paint_override_armed = 1;
    }
}

// ---- Message 122 reader --------------------------------------------------------------------

namespace {

bool view__read_legend_group(NetRb* rb, MapViewLegendGroup* g)
{
    uint8_t armed = 0;
    if (!net_rb_u8(rb, &armed)) return false;
    if (!armed) return true;
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_LEGEND_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapViewLegendEntry* e = &g->entries[i];
        if (!net_rb_str8(rb, e->state_id, sizeof e->state_id) || !net_rb_u8(rb, &e->color_hidden) ||
            !net_rb_u8(rb, &e->count_hidden))
            return false;
    }
    g->count = n;
    g->armed = 1;
    return true;
}

bool view__read_deletions(NetRb* rb, char (*out)[MAPS_SNAPSHOT_TEXT_CAP], uint32_t* count)
{
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_DELETES_MAX) return false;
    for (uint16_t i = 0; i < n; i++)
        if (!net_rb_str8(rb, out[i], MAPS_SNAPSHOT_TEXT_CAP) || !out[i][0]) return false;
    *count = n;
    return true;
}

bool view__read_message(NetRb* rb, MapViewRecord* v)
{
    if (!net_rb_str8(rb, v->map_id, sizeof v->map_id) || !net_rb_u32(rb, &v->sequence)) return false;
    if (!net_rb_map_view_fields(rb, &v->rows_sort) || !net_rb_map_view_fields(rb, &v->cols_sort)) return false;
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_STATE_IDS_MAX) return false;
    for (uint16_t i = 0; i < n; i++)
        if (!net_rb_str8(rb, v->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP)) return false;
    v->state_filter_count = n;
    if (!net_rb_u8(rb, &v->include_other) || !net_rb_u8(rb, &v->apply_rows) || !net_rb_u8(rb, &v->apply_cols) ||
        !net_rb_u8(rb, &v->show_non_matching_rows) || !net_rb_u8(rb, &v->show_non_matching_cols))
        return false;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_VALUE_FILTERS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotValueFilter* f = &v->value_filters[i];
        if (!net_rb_str8(rb, f->asset_id, sizeof f->asset_id) || !net_rb_str8(rb, f->name, sizeof f->name) ||
            !net_rb_str8(rb, f->value, sizeof f->value))
            return false;
    }
    v->value_filter_count = n;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_RANGE_FILTERS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotRangeFilter* f = &v->range_filters[i];
        if (!net_rb_str8(rb, f->asset_id, sizeof f->asset_id) || !net_rb_str8(rb, f->name, sizeof f->name) ||
            !net_rb_str8(rb, f->min_value, sizeof f->min_value) ||
            !net_rb_str8(rb, f->max_value, sizeof f->max_value) || !net_rb_u8(rb, &f->column_type))
            return false;
    }
    v->range_filter_count = n;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_DISPLAY_COLUMNS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotDisplayColumn* c = &v->display_columns[i];
        if (!net_rb_u8(rb, &c->axis) || !net_rb_u8(rb, &c->column_type) ||
            !net_rb_str8(rb, c->column_name, sizeof c->column_name))
            return false;
    }
    v->display_column_count = n;
    if (!net_rb_u8(rb, &v->decoupled)) return false;
    if (!view__read_deletions(rb, v->row_delete_values, &v->row_delete_count) ||
        !view__read_deletions(rb, v->col_delete_values, &v->col_delete_count))
        return false;
    if (!view__read_legend_group(rb, &v->legend_override) || !view__read_legend_group(rb, &v->comp_legend_override))
        return false;
    if (!net_rb_u8(rb, &v->paint_override_armed)) return false;
    if (v->paint_override_armed && !net_rb_bytes(rb, v->paint_override, sizeof v->paint_override)) return false;
    if (!net_rb_u8(rb, &v->timeline_override_armed)) return false;
    if (v->timeline_override_armed &&
        (!net_rb_str8(rb, v->timeline_asset_id, sizeof v->timeline_asset_id) ||
         !net_rb_str8(rb, v->timeline_column, sizeof v->timeline_column) ||
         !net_rb_u8(rb, &v->timeline_column_type) ||
         !net_rb_str8(rb, v->timeline_value_from, sizeof v->timeline_value_from) ||
         !net_rb_str8(rb, v->timeline_value_to, sizeof v->timeline_value_to)))
        return false;
    return rb->ok;
}

}  // namespace

bool net_rb_map_view_message(NetRb* rb, MapViewRecord* out)
{
    CHECK(rb && out, "net_rb_map_view_message: argument NULL");
    memset(out, 0, sizeof *out);
    if (view__read_message(rb, out)) return true;
    memset(out, 0, sizeof *out);
    return false;
}

// ---- View sync (participant) -----------------------------------------------------------------

void net_client_sync_map_view(G3Context* ctx)
{
    CHECK(ctx, "net_client_sync_map_view: ctx NULL");
    if (net_role() != NET_ROLE_CLIENT || !ctx->viewing_host_workspace) return;
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    ViewSyncState* vs = &ctx->view_sync;
    if (strncmp(vs->map_id, ctx->current_map_id, 36) != 0 || vs->map_id[36] != 0) {
        memcpy(vs->map_id, ctx->current_map_id, sizeof vs->map_id);
        vs->map_id[36] = 0;
        vs->seq = 1;
        vs->last_sent_seq = 0;
        vs->pending = 1;
    } else if (vs->last_sent_seq == vs->seq) {
        // Only the bump moves the sequence, so any difference is an unsent change; an ordered
        // comparison would stall forever once the sequence wraps from 0xFFFFFFFF to 1.
        return;
    }
    net_client_build_view_from_current(ctx, &s_send_view);
    if (!net_client_send_map_view(&s_send_view, vs->pending ? 0 : vs->seq)) return;
    vs->last_sent_seq = vs->seq;
    vs->pending = 0;
}

void view_register_hooks(void)
{
    G3Hooks h = g3_hooks();
    h.client_sync_map_view = net_client_sync_map_view;
    g3_set_hooks(&h);
    g_net_hooks.client_sync_map_view = [] { net_client_sync_map_view(g3_context()); };
}
