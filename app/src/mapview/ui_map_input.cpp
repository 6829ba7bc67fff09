// ui_map_input: the map panel's event callback and its gestures (right-button pan, cell
// marquee). The multi-cell selection a marquee makes is the context panel's.

#include "mapview/ui_map_input.h"

#include "axes/labels.h"
#include "model/ports_editors.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_label_click.h"
#include "mapview/ui_map_note_overlay.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/ui_lib.h"

#include <math.h>
#include <string.h>

// Turns pointer events on the map panel into selections, marquees, pans and zoom.
// ui_map_input_handle turns away what is not the map's, refreshes the pointer's world position and
// dispatches by event kind. Left presses are offered to notes before the free layout's editing;
// moves and releases go to the free layout first. Marquee and pan live in the shared
// MapInputState: a press starts them, moves update them and a release ends them. Results reach the
// other panels through hooks, each tested before it is called.
OS_FATAL_MODULE(ui_map_input, "app/src/mapview/ui_map_input.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_input_fatal, cond, msg)

namespace {
constexpr float WHEEL_STEP = 1.02f;
// Each pair is reciprocal, 1/4 to 4 and 1/1024 to 1024, so from a zoom of 1 the map goes as far
// out as in.
constexpr float GRID_ZOOM_MIN = 0.25f, GRID_ZOOM_MAX = 4.0f;
constexpr float FREE_ZOOM_MIN = 0.0009765625f, FREE_ZOOM_MAX = 1024.0f;
}  // namespace

static void ui_map_input__multi_clear(void)
{
    if (g_context_panel_hooks.drop_multi_cell) g_context_panel_hooks.drop_multi_cell();
}

// Resets the marquee fields one by one, so a running pan goes on. ui_map_input__cancel_gesture
// zeroes the whole record instead, which ends a pan too, but leaves the label selection alone.
void ui_map__clear_cell_selection(void)
{
    MapInputState* mi = input_map_state();
    mi->marquee_active = 0;
    mi->marquee_button = 0;
    mi->marquee_start_row = mi->marquee_start_col = 0;
    mi->marquee_end_row = mi->marquee_end_col = 0;
    ui_map_input__multi_clear();
    clear_label_selection();
    if (g_context_panel_hooks.reset_selection_mode) g_context_panel_hooks.reset_selection_mode();
}

// Escape and map switches: no press, drag or marquee survives, nor the multi-cell selection.
static void ui_map_input__cancel_gesture(void)
{
    MapInputState* mi = input_map_state();
    memset(mi, 0, sizeof *mi);
    ui_map_input__multi_clear();
}

static bool ui_map_input__both_labels(const MapAxisState* s)
{
    // The sign tests come first so that get_type is not asked about a negative slot. A heading on
    // either axis disqualifies the cell.
    return s->row >= 0 && s->col >= 0 && !get_type(1, s->row) && !get_type(2, s->col);
}

// Each stage falls through when it does not apply: Shift over a heading or outside the cells goes
// on to the double-click test, and from there to a pan.
void ui_map__on_right_down(const UiEvent* ev)
{
    MapInputState* mi = input_map_state();
    // 1. Shift: a right-button marquee from a cell.
    if (input_shift_held()) {
        MapAxisState s = ui_map__axis_state();
        if (ui_map_input__both_labels(&s)) {
            mi->marquee_active = 1;
            // Remembers the button so that its own release, and no other, opens the selection's
            // panel.
            mi->marquee_button = 1;
            // Start and end begin equal, so a press and release without a move selects a single
            // cell.
            mi->marquee_start_row = mi->marquee_end_row = s.row;
            mi->marquee_start_col = mi->marquee_end_col = s.col;
            return;
        }
    }
    // 2. A right double click on a cell: that one cell's state panel.
    if (input_is_right_mouse_double_clicked()) {
        MapAxisState s = ui_map__axis_state();
        if (s.cell_index >= 0 && ui_map_input__both_labels(&s)) {
            const Label* rl = get_label_with_index(1, s.row);
            const Label* cl = get_label_with_index(2, s.col);
            if (rl && cl) {
                if (g_context_panel_hooks.open_custom_state_panel)
                    g_context_panel_hooks.open_custom_state_panel(rl->hash, cl->hash);
                return;
            }
        }
    }
    // 3.
    if (g3_context()->map_ready) {
        // Pointer and camera are both kept as they were at the press. Moves are computed from this
        // pair rather than from the previous move, so rounding errors do not add up over a long
        // drag.
        mi->panning = 1;
        mi->pan_start_x = ev->x;
        mi->pan_start_y = ev->y;
        mi->pan_start_cam_x = ui_map_view()->offset_x;
        mi->pan_start_cam_y = ui_map_view()->offset_y;
    }
}

static bool ui_map_input__left_down(UiContext* ctx, const UiEvent* ev)
{
    // A press on a note belongs to the note: nothing below sees it.
    if (ui_map_note_overlay_on_left_down(ctx, ev)) return true;
    // In free layout, the free-layout editing next.
    if (ui_map_mode() == UI_MAP_MODE_FREE && ui_map_decoupled_on_left_down(ctx, ev)) return true;
    // With Shift held the press is consumed here even when there is no label or cell to act on, so
    // it does not clear the selection.
    if (input_shift_held()) {
        ui_map_shift_click_label();
        return true;
    }
    MapAxisState s = ui_map__axis_state();
    // Has to come before the next test, which would also accept two negative slots and treat empty
    // space as an axis item.
    if (s.row < 0 && s.col < 0) {
        // Empty space: nothing stays selected.
        ui_map__clear_cell_selection();
        if (g_context_panel_hooks.clear_selection) g_context_panel_hooks.clear_selection();
        return true;
    }
    // Reached with a row or a column alone, and also with both when there is no cell index.
    if (s.row < 0 || s.col < 0 || s.cell_index < 0) {
        if (g_context_panel_hooks.open_for_axis_item) g_context_panel_hooks.open_for_axis_item();
        return true;
    }
    if (g_context_panel_hooks.open_hovered_cell) g_context_panel_hooks.open_hovered_cell();
    return true;
}

static bool ui_map_input__release(const UiEvent* ev)
{
    if (ev->button == 0) ui_map_note_overlay_on_mouse_up(ev);
    MapInputState* mi = input_map_state();
    if (mi->marquee_active) {
        // The release of another button still ends the marquee below, but without opening the
        // panel.
        if ((int32_t)ev->button == mi->marquee_button && g_context_panel_hooks.open_multi_cell_custom_state_panel) {
            // The hook gets each pair in ascending order whichever way the drag went: from row 9
            // up to row 4 it receives 4 and 9.
            int32_t r0 = mi->marquee_start_row, r1 = mi->marquee_end_row;
            int32_t c0 = mi->marquee_start_col, c1 = mi->marquee_end_col;
            g_context_panel_hooks.open_multi_cell_custom_state_panel(r0 < r1 ? r0 : r1, r0 < r1 ? r1 : r0,
                                                                     c0 < c1 ? c0 : c1, c0 < c1 ? c1 : c0);
        }
        mi->marquee_active = 0;
    }
    mi->panning = 0;
    return true;
}

static void ui_map_input__move(const UiEvent* ev)
{
    ui_map_note_overlay_on_mouse_move(ev);
    MapInputState* mi = input_map_state();
    if (mi->marquee_active) {
        // Outside the grid the marquee keeps the last row and column it reached.
        MapAxisState s = ui_map__axis_state();
        // Each axis is updated by itself, so a pointer past the last column can still extend the
        // rows.
        if (s.row >= 0) mi->marquee_end_row = s.row;
        if (s.col >= 0) mi->marquee_end_col = s.col;
        return;
    }
    if (mi->panning) {
        MapView* v = ui_map_view();
        // Pixels become world units by dividing by the scale, so it must not be zero. At scale 2,
        // dragging 50 pixels right moves the camera 25 units left.
        CHECK(v->scale > 0.0f, "ui_map__on_mouse_move: scale not positive");
        // The camera follows the pointer exactly, without easing.
        v->offset_x = v->target_offset_x = mi->pan_start_cam_x - (ev->x - mi->pan_start_x) / v->scale;
        v->offset_y = v->target_offset_y = mi->pan_start_cam_y - (ev->y - mi->pan_start_y) / v->scale;
    }
}

static void ui_map_input__scroll(const UiEvent* ev)
{
    // A strip of navigation buttons under the pointer scrolls instead of the map zooming.
    if (ui_canvas_nav_scroll(ev->x, ev->y, ev->scroll)) return;
    MapView* v = ui_map_view();
    bool free = ui_map_mode() == UI_MAP_MODE_FREE;
    float lo = free ? FREE_ZOOM_MIN : GRID_ZOOM_MIN, hi = free ? FREE_ZOOM_MAX : GRID_ZOOM_MAX;
    float d = ev->scroll;
    // A NaN would get through the clamp below, as both of its comparisons come out false, and
    // would stay in target_scale.
    if (!isfinite(d) || d == 0.0f) return;
    // A wheel notch is 1; touchpads send fractions, which add up to a notch's zoom.
    float z = v->target_scale * powf(WHEEL_STEP, d);
    // Builds on the target rather than the current scale, so quick scrolls add up. A scroll of 3
    // multiplies by 1.02^3, about 1.061, and -3 undoes it unless a limit was hit.
    v->target_scale = z < lo ? lo : (z > hi ? hi : z);
}

bool ui_map_input_handle(UiContext* ctx, UiPanel* panel, const UiEvent* ev, void* user_data)
{
    (void)panel;
    (void)user_data;
    CHECK(ev, "ui_map_input_handle: ev NULL");
    // 1.-3.
    if (!g3_context()->map_ready || ui_state == UI_STATE_WORKSPACE) return false;
    // Only presses are given up to the canvas buttons. A release over one still comes through, so
    // a drag that ends there does not stay active.
    if (ev->kind == UI_EV_PRESS && g_canvas_hooks.button_hit && g_canvas_hooks.button_hit(ev->x, ev->y)) return false;
    // Turns away later event kinds, which the switch's default branch would otherwise handle as
    // scrolling.
    if (ev->kind > UI_EV_SCROLL) return false;
    // 4. Every handler below works on the same world point.
    CHECK(isfinite(ev->x) && isfinite(ev->y), "ui_map_input_handle: ev->pos not finite");
    MapView* v = ui_map_view();
    ui_map_screen_to_world(ev->x, ev->y, &v->mouse_world_x, &v->mouse_world_y);
    CHECK(isfinite(v->mouse_world_x) && isfinite(v->mouse_world_y),
          "ui_map_input_handle: refreshed mouse_world_pos not finite");
    switch (ev->kind) {
    case UI_EV_PRESS:
        if (ev->button == 0) return ui_map_input__left_down(ctx, ev);
        if (ev->button == 1) {
            if (ui_map_mode() == UI_MAP_MODE_FREE && ui_map_decoupled_on_right_down(ctx, ev)) return true;
            ui_map__on_right_down(ev);
            return true;
        }
        return false;
    case UI_EV_RELEASE:
        // The result is not used: a right release goes on to the handlers below in any case.
        if (ev->button == 1 && ui_map_mode() == UI_MAP_MODE_FREE) ui_map_decoupled_on_right_up(ev);
        // A release claimed here goes no further, so ui_map_input__release does not run for it.
        if (ui_map_decoupled_on_mouse_up(ev)) return true;
        return ui_map_input__release(ev);
    case UI_EV_MOVE:
        // Notes, marquee and pan see a move only when the free layout declines it.
        if (!ui_map_decoupled_on_mouse_move(ev)) ui_map_input__move(ev);
        return false;
    default: ui_map_input__scroll(ev); return true;
    }
}

void ui_map_input_register_hooks(void)
{
    g_map_input_hooks.cancel_pointer_gesture = ui_map_input__cancel_gesture;
}
