// input_dispatch: the application's keyboard shortcuts and gesture routing. Every window event
// passes here first (then the input snapshot, then the UI runtime), so it sees the snapshot as
// it was before the event. Runs the key bindings, routes the wheel, and hands raw key presses
// to the controls panel while it waits for a new key.
// Threads: UI thread only.
#pragma once
#include "platform/window/sapp.h"

struct UiContext;

// What the dispatcher asks of subsystems built above it. Each fills its slots at start-up;
// an empty slot does nothing or answers false.
struct InputDispatchHooks {
    // Map view.
    bool (*map_mode)(void);        // a map is open
    bool (*map_view_ready)(void);  // the open map's view has its labels
    bool (*overlay_contains)(float x, float y);  // one of the map view's overlay regions
    bool (*canvas_unsaved)(void);
    void (*save_map)(void);        // the map view's save action
    void (*node_graph_scroll)(float x, float y, float scroll_y);
    // Panels.
    void (*data_panel_scroll)(float x, float y, float scroll_y);
    // The focused panel that took the last left press (filter values, state editor) takes a
    // key it handles itself: true when it did.
    bool (*focused_panel_key)(const SappEvent* ev);
    // Context selection: Shift pressed with no text field focused and no Shift held before;
    // Shift released with neither held any more.
    void (*multi_select_begin)(void);
    void (*multi_select_end)(void);
};
void input_dispatch_set_hooks(const InputDispatchHooks* hooks);
InputDispatchHooks input_dispatch_hooks(void);

// The UI context whose panels and keyboard focus the dispatcher consults (NULL: none yet).
void input_dispatch_set_ui(UiContext* ctx);

// One window event. NULL is fatal; nothing happens before input_init, nor while an opened map
// is still loading.
void input_dispatch_event(const SappEvent* ev);

// True when the pointer is over a panel (other than an underlay) or a map overlay region.
bool input_dispatch_pointer_over_ui(float x, float y);
