// ui_canvas (map view): the navigation buttons of the map canvas as the map layer sees them. The
// map view is not built yet: the calls go through `g_ui_canvas_hooks`, filled at start-up when it
// lands; an empty hook does nothing and no button points anywhere.
// Threads: UI thread only.
#pragma once

struct UiCanvasHooks {
    // Whether any navigation button of the canvas points to that map.
    bool (*nav_references_map)(const char* map_id);
    // Removes every navigation button.
    void (*clear_nav_buttons)(void);
    // Rebuilds the open map's navigation buttons from its connections.
    void (*populate_connected_map_buttons)(void);
};
inline UiCanvasHooks g_ui_canvas_hooks = {};
