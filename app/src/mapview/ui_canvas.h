// ui_canvas: the chrome drawn over the open map (the back button, the four strips of buttons to
// the connected maps, the map controller with its legends, then the map's notes) on the full-
// window "canvas" panel, with the hit list that tells the input layer what the chrome covers;
// and the two label edits that start from the map (a delete, a placeholder added).
// What lower layers ask of it goes through `CanvasHooks`, filled by ui_canvas_register_hooks; an
// empty hook does nothing (and finds no button).
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_mapview.h"

enum { CANVAS_NAV_BUTTONS_PER_SLOT = 64 };

enum {
    CANVAS_HITS_MAX = 24,
    CANVAS_NAV_SLOTS = 4,  // 0 left, 1 right, 2 top, 3 bottom
    CANVAS_MAP_ID_CAP = 64,
    CANVAS_NAV_LABEL_CAP = 280,
    CANVAS_LAYERS = 7,
    CANVAS_TOOLBAR_ICONS = 15,
};

struct NavButton {
    char map_id[CANVAS_MAP_ID_CAP];
    char label[CANVAS_NAV_LABEL_CAP];  // the connected map's name
    float label_w;                     // at the label size; 0 = not measured yet
    float reveal;                      // 0..1, how far the label is slid out
    uint8_t hovered;                   // in the last frame
};

// A slot's rectangle and scroll range as the last frame laid them out.
struct NavSlotGeom {
    float x, y, w, h;
    float max_scroll;
    uint8_t vertical;
    uint8_t visible;
};

struct CanvasRect {
    float x, y, w, h;
};

struct UiContext;
struct UiPanel;

// ---- Life. init needs the UI runtime (fatal otherwise): copies the layout metrics, creates the
// icons and the "canvas" panel, then starts the timeline overlay. Runs after ui_map_init.
// shutdown destroys the icons while the UI runtime is up, and stops the timeline.
void ui_canvas_init(UiContext* ui);
void ui_canvas_shutdown(void);
// Fills g_canvas_hooks, the unsaved-changes slot of the current-state record and the map-delete
// slot of the labels. The shell points its pointer-over-interface test at ui_canvas_hit_test, its
// save-button state at ui_canvas_unsaved and the save slot above at its save action.
void ui_canvas_register_hooks(void);

// ---- The panel: shown exactly while a map is shown (the frame loop calls sync once a frame).
void ui_canvas_sync_panel(void);
UiPanel* ui_canvas_panel(void);
void ui_canvas_frame(UiContext* ctx, UiPanel* panel, void* user_data);

// ---- Navigation buttons. add appends to slot 0..3 (NULL arguments and a slot above 3 are
// programming errors); a slot holding 64 ignores more. A map id naming no map of the current
// workspace is dropped with one warning at the next frame.
void ui_canvas_clear_nav_buttons(void);
void ui_canvas_add_nav_button(const char* map_id, const char* label, uint8_t slot);
bool ui_canvas_nav_references_map(const char* map_id);
int32_t ui_canvas_nav_count(uint8_t slot);
const NavButton* ui_canvas_nav_button(uint8_t slot, int32_t i);
const NavSlotGeom* ui_canvas_nav_geom(uint8_t slot);
float ui_canvas_nav_scroll_pos(uint8_t slot);
// A wheel step over a strip that overflows scrolls it (q + 2p + i per unit of delta, clamped);
// true when a strip took the wheel, which then does not zoom the map. Only in the map view.
bool ui_canvas_nav_scroll(float x, float y, float wheel_delta);

// ---- Hit list: the rectangles the last frame pushed (edges included); false outside the map view.
bool ui_canvas_hit_test(float x, float y);

// ---- The save button's state: the open map's save-needed flag (set also sets the flag).
void ui_canvas_set_unsaved(bool unsaved);
bool ui_canvas_unsaved(void);

// ---- The map controller's place: its body rectangle in the last frame.
CanvasRect ui_canvas_controller_rect(void);
// The screen area of a legend as the last frame drew it (which 0: the states legend, a column
// left of the controller; 1: the overlay legend, a row above it), with the controller and its
// outside buttons: what a panel editing that legend must leave in view. False while no map is
// shown.
bool ui_canvas_legend_area(int which, CanvasRect* out);

// ---- Label edits of the current map (nothing without a current workspace and map, or when the
// map is not found). Axis 1 rows, 2 columns; another axis is a programming error.
// delete: a label added and not saved is withdrawn (nothing left to save for it); any other is
// staged for deletion, marking the map unsaved and the view changed. A full store of staged
// edits refuses with a status text.
void map_label_delete(int axis, uint64_t hash);
// Stages a new label "Row N" (axis 1) or "Col N" (axis 2): N one above the largest number in
// use on the axis (its labels, staged inserts, rows added to its data file), or, when that is
// past 1,000,000, the smallest free number from 1. No free number, or a full store: a status text.
void map_label_placeholder_value(int axis);

// The latest save that failed (g3_save_problem_text), as a bar along the bottom of a
// full-window surface of w x h pixels; nothing while every save went through. The map view
// and the node graph both show it, so the user sees it where they work.
void ui_save_problem_draw(UiContext* ctx, float w, float h);
