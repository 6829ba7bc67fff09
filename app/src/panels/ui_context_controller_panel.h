// ui_context_controller_panel (workspace, data and map panels): what the context actions ask of
// the context controller. The panels are not built yet: the calls go through
// `g_context_controller_hooks`, filled at start-up when they land; an empty hook does nothing
// and the controller counts as closed.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum { CONTEXT_CONTROLLER_BUTTONS = 8 };

struct ContextControllerHooks {
    // Hides the controller and drops its pending action.
    void (*hide)(void);
    // Sets the visibility byte of one button (0..7); the controller draws only visible buttons.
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
