// ui_canvas: what the map layer asks of the open map's canvas: its navigation buttons to the
// maps linked from each node slot, the view offset a newly opened map starts at, and whether a
// point lies on one of the buttons it drew this frame. The map view subsystem fills `CanvasHooks`
// at start-up when it lands; an empty hook does nothing (and finds no button).
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum { CANVAS_NAV_BUTTONS_PER_SLOT = 64 };

struct CanvasHooks {
    void (*clear_nav_buttons)(void);
    void (*add_nav_button)(const char* map_id, const char* name, uint8_t slot);
    // Sets the view offset and the eased offset it displays.
    void (*set_view_offset)(float x, float y);
    // Whether any navigation button of the canvas points to that map.
    bool (*nav_references_map)(const char* map_id);
    // True when (x, y) lies inside a button rectangle recorded this frame (edges included).
    bool (*button_hit)(float x, float y);
};
inline CanvasHooks g_canvas_hooks = {};
