// ui_context_controller_panel (workspace, data and map panels): the "context_controller" tool
// panel over what the user picked in the open map: one row of eight icon buttons (move, reset,
// add heading, rename, delete, select all, states of the labels) and, for a cell, "Data". The
// frame only records which tool was pressed; the tick runs it through the context actions.
// Owns the panel, its icons, the enabled slots, the pending action, the delete arming and the
// hold of a move button. The context actions reach it through `g_context_controller_hooks`,
// filled by ui_cc_panel_init; an empty hook does nothing and the controller counts as closed.
// Threads: UI thread only.
#pragma once
#include "model/view_types.h"
#include "toolkit/ui_lib.h"

#include <stdint.h>
#include "model/ports_panels.h"

// The action a click records, run by the tick.
enum {
    CC_ACTION_NONE = 0,
    CC_ACTION_CLOSE = 1,
    CC_ACTION_MOVE_BACK = 2,
    CC_ACTION_MOVE_FORWARD = 3,
    CC_ACTION_RESET = 4,
    CC_ACTION_ADD_HEADING = 5,
    CC_ACTION_RENAME = 6,
    CC_ACTION_DELETE = 7,
    CC_ACTION_SELECT_ALL = 8,
    CC_ACTION_DATA = 9,
    CC_ACTION_LABEL_STATES = 10,
};
enum { CC_ICON_COUNT = 11 };

// ---- Lifecycle. init makes the icons and the panel ("ui_cc_panel_init: ui_lib runtime not
// initialised" without the UI library) and fills g_context_controller_hooks; shutdown releases
// the icons.
void ui_cc_panel_init(UiContext* ctx);
void ui_cc_panel_shutdown(void);

// ---- Showing. open: a state above 4 is fatal; enables the state's buttons and places the panel
// (top-left in free layout, where it was after keep_place or while shown, else centred). hide
// drops the pending action and ends a hold.
void ui_cc_panel_open(uint32_t state);
void ui_cc_panel_hide(void);
bool ui_cc_panel_is_visible(void);
bool ui_cc_panel_hit_test(float x, float y);
void ui_cc_panel_keep_place(void);
void ui_cc_panel_set_slot_enabled(int32_t slot, uint8_t enabled);

// ---- What the frame shows and records, for the tick and for tests.
bool ui_cc_panel_slot_enabled(int32_t slot);
bool ui_cc_panel_cell_mode(void);
uint32_t ui_cc_panel_pending_action(void);
// The icon (0..10) a slot shows in the last opened state: rows use the up/down chevrons and the
// heading-above icon, columns the left/right chevrons and the turned heading icon.
int32_t ui_cc_panel_slot_icon(int32_t slot);
// Where the last frame drew a slot's button (zero before the first frame).
UiRect ui_cc_panel_slot_rect(int32_t slot);

// ---- Tick: runs the pending action (frame loop, after the copy-map commit); a move starts the
// hold that repeats the step while its button stays pressed.
void ui_cc_panel_tick(void);

// ---- Frame. The panel's frame callback (UI library).
void cc_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
