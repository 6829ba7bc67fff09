// ui: the per-frame glue between the input snapshot, the panels and the open map: which region of
// the window the mouse is over and which one took the last left press, what Escape closes, and the
// display-column toggle of the open map with the refresh after a display change.
// Panels register their visibility, hide and hit-test operations at start-up; a panel that is not
// registered never hits and is never visible. Threads: UI thread only.
#pragma once
#include <stdint.h>

// The panels the region and Escape tables name.
enum UiPanelKind : uint8_t {
    UI_PANEL_SORT,
    UI_PANEL_FILTER_VALUES,
    UI_PANEL_FILTER,
    UI_PANEL_CELL,
    UI_PANEL_COLOR_PICKER,
    UI_PANEL_CELL_STATE,
    UI_PANEL_EDIT_STATE,
    UI_PANEL_EDIT_HEADING,
    UI_PANEL_EDIT_LABEL,
    UI_PANEL_CUSTOMISE_MAP,
    UI_PANEL_DEMO_WORKSPACE,
    UI_PANEL_STATES,
    UI_PANEL_COMP_LEGEND,
    UI_PANEL_LEGEND,
    UI_PANEL_DISPLAY,
    UI_PANEL_TIMELINE_COLUMN,
    UI_PANEL_CONTEXT_CONTROLLER,
    UI_PANEL_COPY_MAP,
    UI_PANEL_ADD_MAP,
    UI_PANEL_WORKSPACE_SETTINGS,
    UI_PANEL_CREATE_WORKSPACE,
    UI_PANEL_CONNECTION,
    UI_PANEL_ADD_DATA,
    UI_PANEL_DATA,
    UI_PANEL_WORKSPACE,
    UI_PANEL_KIND_COUNT,
};

enum {
    UI_REGION_NONE = 0,
    UI_REGION_MAP = 26,
    UI_REGION_TABLE_ROWS = 25,
    UI_ESCAPE_TABLE_ROWS = 24,
};

// A panel's operations; each does nothing (or answers false) when the panel does not exist.
// `hide` is the panel's Escape action (the state editor's close, the cell-state panel's hide).
struct UiPanelOps {
    bool (*is_visible)(void);
    void (*hide)(void);
    bool (*hit_test)(float x, float y);  // exists, visible and contains the point
};
void ui_panel_ops_register(UiPanelKind kind, const UiPanelOps* ops);
void ui_panel_ops_testing_reset(void);

// Region ids of the mouse position and of the last left press (0 none, 26 the map, else a panel).
extern int32_t ui_hovered_region;
extern int32_t ui_pressed_region;

// Per frame, after the view update and before the UI frame begins, in this order.
void ui_update_mouse_owner(void);
void ui_handle_escape(void);
// The cell-state panel's Escape action: hides it and clears the multi-cell selection.
void ui_escape_cell_state_panel(void);

// Adds the column (name cut to 255 bytes; an axis other than 1 counts as 2) or removes it when
// one of the same axis and name is shown, then refreshes the open map. False, changing nothing,
// when the view already holds 99 columns.
bool toggle_display_column(const char* name, int32_t column_type, int32_t axis);
// After a display change: marks the open map dirty and unsaved, asks for fresh counts and drops
// the display values; a participant in the host's workspace counts a view change and re-sends
// its cell request (cells stay on screen), anyone else empties the loaded window to refetch.
void apply_current_display(void);
