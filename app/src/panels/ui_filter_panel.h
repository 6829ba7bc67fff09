// ui_filter_panel (workspace, data and map panels): what the filter engine asks of the filter
// panel and the filter values panel. The panels are not built yet: the calls go through
// `g_filter_panel_hooks`, filled at start-up when they land; an empty hook does nothing and
// answers false.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct FilterPanelHooks {
    bool (*filter_panel_visible)(void);
    // Opens the filter panel sized to its content.
    void (*filter_panel_show)(void);
    void (*filter_panel_hide)(void);
    // Re-syncs the open filter panel from the current map.
    void (*filter_panel_sync_from_map)(void);
    // Opens the filter values panel on a column (type 0 text, 1 number, 2 date) with the range
    // it has, its "Depend" toggle on.
    void (*filter_values_panel_show)(const char* asset_id, const char* column, int32_t column_type,
                                     const char* min_value, const char* max_value);
};
inline FilterPanelHooks g_filter_panel_hooks = {};
