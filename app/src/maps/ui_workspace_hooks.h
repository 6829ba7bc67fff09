// ui_workspace_hooks: the three process-wide interface flags (what the window shows, whether the
// node graph is visible, whether the open map's view is ready to draw) and the hiding of every
// transient panel when the user leaves a map or switches workspace.
// Panels built later register their hide function once at start-up; a panel that is not
// registered is simply not hidden. Threads: UI thread only.
#pragma once
#include <stdint.h>

enum UiState : uint8_t { UI_STATE_WORKSPACE = 0, UI_STATE_MAP = 1 };

enum { UI_TRANSIENT_PANELS_MAX = 32 };

extern UiState ui_state;
extern uint8_t node_graph_visible;
extern uint8_t map_view_ready;

// Adds a panel's hide function (each does nothing when its panel is absent or hidden);
// registering the same function twice keeps one entry; more than the cap is a programming error.
void ui_workspace_hooks_register_hide(void (*hide)(void));
// Hides every registered transient panel, in registration order.
void ui_hide_transient_panels(void);
// Forgets every registration and resets the flags (tests).
void ui_workspace_hooks_testing_reset(void);
