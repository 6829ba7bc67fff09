#include "states/view.h"

#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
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
