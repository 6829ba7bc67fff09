// ui_canvas (map view): what the map layer asks of the map canvas: whether a point lies on one of
// the buttons the canvas drew this frame. The map view is not built yet: the call goes through
// `g_ui_canvas_hooks`, filled at start-up when it lands; an empty hook finds no button.
// Threads: UI thread only.
#pragma once

struct UiCanvasHooks {
    // True when (x, y) lies inside a button rectangle recorded this frame (edges included).
    bool (*button_hit)(float x, float y);
};
inline UiCanvasHooks g_ui_canvas_hooks = {};
