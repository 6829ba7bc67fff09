// Ports of the panels: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Arena;
struct NetFileColumns;
// ---- panels/ui_add_data_panel.h
struct DataFileSendHooks {
    bool (*send_ingest)(const NetFileColumns* file, const uint8_t* bytes, uint64_t size, Arena* arena);
    bool (*send_replace)(const char* file_id, const char* display_name, const uint8_t* bytes, uint64_t size,
                         Arena* arena);
};
inline DataFileSendHooks g_data_file_send_hooks = {};

// ---- panels/ui_comp_legend_panel.h
struct CompLegendPanelHooks {
    // Rebuilds the panel's rows from the current overlay-legend list and the states; nothing
    // when the panel is not open.
    void (*refresh_rows)(void);
    // Opens the panel (the map controller's overlay-legend button).
    void (*show)(void);
};
inline CompLegendPanelHooks g_comp_legend_panel_hooks = {};

// ---- panels/ui_context_controller_panel.h
struct ContextControllerHooks {
    // Hides the controller and drops its pending action.
    void (*hide)(void);
    // Enables (1) or disables (0) one tool button (0..7); a disabled button is drawn dimmed and
    // reacts to nothing.
    void (*set_button_visible)(int32_t button, uint8_t visible);
    // The controller has been created and is shown.
    bool (*is_visible)(void);
    // Opens the controller for a selection state (0 row label, 1 column label, 2 row heading,
    // 3 column heading, 4 cell).
    void (*open)(uint32_t state);
    // The controller keeps its place when it is opened again.
    void (*keep_place)(void);
};
inline ContextControllerHooks g_context_controller_hooks = {};

// ---- panels/ui_copy_map_panel.h
// What the map layer and the canvas toolbar reach through, filled by ui_copy_map_panel_init;
// empty hooks have no pending name and open nothing.
struct CopyMapPanelHooks {
    // The pending new name ("" or NULL when none).
    const char* (*pending_name)(void);
    // Opens the panel; both_axes: neither axis of the map is empty.
    void (*show)(bool both_axes);
};
inline CopyMapPanelHooks g_copy_map_panel_hooks = {};

// ---- panels/ui_customise_map_panel.h
struct CustomiseMapPanelHooks {
    void (*show)(void);
    void (*hide)(void);
    bool (*is_visible)(void);
};
inline CustomiseMapPanelHooks g_customise_map_panel_hooks = {};

// ---- panels/ui_display_panel.h
// What the map controller asks of the display panel, filled by ui_display_panel_init; an empty
// hook does nothing.
struct DisplayPanelHooks {
    void (*show)(void);
};
inline DisplayPanelHooks g_display_panel_hooks = {};

// ---- panels/ui_filter_panel.h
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
    bool (*filter_values_panel_visible)(void);
    // Loads the open filter values panel's list again.
    void (*filter_values_panel_refresh)(void);
};
inline FilterPanelHooks g_filter_panel_hooks = {};

// ---- panels/ui_legend_panel.h
struct LegendPanelHooks {
    // Rebuilds the panel's rows from the current legend list and the states; nothing
    // when the panel is not open.
    void (*refresh_rows)(void);
    // Opens the panel (the map controller's legend button).
    void (*show)(void);
};
inline LegendPanelHooks g_legend_panel_hooks = {};

// ---- panels/ui_workspace_panel.h
// What the workspace panel asks of the shell around it; empty slots: no demo button, and the
// "Controls" button does nothing.
struct WorkspacePanelHooks {
    // Demo workspaces installed beside the data directory (0 to WP_PREBUILT_MAX).
    int (*prebuilt_installed_count)(void);
    // Shows or hides the controls panel over the whole window.
    void (*controls_panel_toggle)(void);
};
inline WorkspacePanelHooks g_workspace_panel_hooks = {};
