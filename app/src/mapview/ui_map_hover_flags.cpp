// ui_map_hover_flags: hover marks and the map cursor.

#include "mapview/ui_map_hover_flags.h"

#include "axes/labels.h"
#include "model/ports_editors.h"
#include "model/view_types.h"
#include "maps/ui.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_hover_labels.h"
#include "mapview/ui_map_input.h"
#include "mapview/ui_map_label_click.h"
#include "mapview/ui_map_note_overlay.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/ui_lib.h"

#include <string.h>

// Keeps one hover bit per texture cell in step with the pointer, the cell panel, a running marquee
// and a rectangular selection, then picks the mouse cursor. ui_map_hover_flags_apply first wipes
// the box left by its previous run, then sets bits through hover_tag, which grows a new box as it
// goes. That box and the window origin it refers to are the state carried between frames. The wipe
// has to come before any tagging, because it also drops the recorded box.
OS_FATAL_MODULE(ui_map_hover_flags, "app/src/mapview/ui_map_hover_flags.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_hover_flags_fatal, cond, msg)

static struct {
    // While zero, the box fields below mean nothing; the next hover_tag overwrites them instead of
    // growing them.
    uint8_t tagged;
    int32_t min_row, max_row, min_col, max_col;  // texture-local box of the bits set
    // Window origin at the last wipe, which is the origin the box's local coordinates count from.
    int64_t prev_window_row, prev_window_col;
} s_hover_flags;

void ui_map_hover_flags_reset(void) { memset(&s_hover_flags, 0, sizeof s_hover_flags); }

void hover_tag(int32_t local_row, int32_t local_col)
{
    CHECK(local_row >= 0, "hover_tag: local row negative");
    CHECK(local_col >= 0, "hover_tag: local col negative");
    CHECK(local_row < UI_MAP_TEXTURE_SIZE, "hover_tag: local row past the tile");
    CHECK(local_col < UI_MAP_TEXTURE_SIZE, "hover_tag: local col past the tile");
    // The buffer is row-major, so row 2, column 5 is at 2 * 512 + 5 = 1029. The OR keeps the
    // cell's other flags.
    ui_map_viewport_flags()[(size_t)local_row * UI_MAP_TEXTURE_SIZE + (size_t)local_col] |= UI_MAP_FLAG_HOVER;
    if (!s_hover_flags.tagged) {
        s_hover_flags.min_row = s_hover_flags.max_row = local_row;
        s_hover_flags.min_col = s_hover_flags.max_col = local_col;
        s_hover_flags.tagged = 1;
        return;
    }
    // This is a bounding box, not a list: tags at (3, 4) and (10, 2) give rows 3..10 and columns
    // 2..4. The wipe therefore also visits cells that were not tagged, where clearing an unset bit
    // changes nothing.
    if (local_row < s_hover_flags.min_row) s_hover_flags.min_row = local_row;
    if (local_row > s_hover_flags.max_row) s_hover_flags.max_row = local_row;
    if (local_col < s_hover_flags.min_col) s_hover_flags.min_col = local_col;
    if (local_col > s_hover_flags.max_col) s_hover_flags.max_col = local_col;
}

// Takes 64 bits because a box shifted by a window move can lie far outside the range of a local
// coordinate.
static int32_t ui_map_hover__clamp(int64_t v)
{
    return (int32_t)(v < 0 ? 0 : (v > UI_MAP_TEXTURE_SIZE - 1 ? UI_MAP_TEXTURE_SIZE - 1 : v));
}

// Step 2: the previous frame's box, moved into this frame's texture coordinates.
static void ui_map_hover__clear(const MapView* v)
{
    if (s_hover_flags.tagged) {
        // A slot is window origin plus local index, so the shift is the old origin minus the new
        // one. Local row 20 under origin 100 is slot 120; with the origin now at 110 the shift is
        // -10 and the bit is looked for at local row 10.
        int64_t dr = s_hover_flags.prev_window_row - v->window_row;
        int64_t dc = s_hover_flags.prev_window_col - v->window_col;
        int64_t r0 = s_hover_flags.min_row + dr, r1 = s_hover_flags.max_row + dr;
        int64_t c0 = s_hover_flags.min_col + dc, c1 = s_hover_flags.max_col + dc;
        // A box wholly outside the texture clears nothing rather than its clamped edge.
        bool outside = r1 < 0 || c1 < 0 || r0 >= UI_MAP_TEXTURE_SIZE || c0 >= UI_MAP_TEXTURE_SIZE;
        if (!outside) {
            uint8_t* flags = ui_map_viewport_flags();
            int32_t a = ui_map_hover__clamp(r0), b = ui_map_hover__clamp(r1);
            int32_t c = ui_map_hover__clamp(c0), d = ui_map_hover__clamp(c1);
            for (int32_t r = a; r <= b; r++)
                for (int32_t col = c; col <= d; col++)
                    flags[(size_t)r * UI_MAP_TEXTURE_SIZE + (size_t)col] &= (uint8_t)~UI_MAP_FLAG_HOVER;
        }
        s_hover_flags.tagged = 0;
    }
    // Recorded even when there was nothing to wipe, since the tags that follow in this frame are
    // relative to this origin.
    s_hover_flags.prev_window_row = v->window_row;
    s_hover_flags.prev_window_col = v->window_col;
}

// Tags the slot (row, col) when it lies inside the texture window.
static void ui_map_hover__tag_slot(const MapView* v, int64_t row, int64_t col)
{
    // The range is tested on 64-bit values before the casts, so a distant slot is dropped rather
    // than wrapped into the window or stopped by hover_tag's checks.
    int64_t lr = row - v->window_row, lc = col - v->window_col;
    if (lr < 0 || lc < 0 || lr >= UI_MAP_TEXTURE_SIZE || lc >= UI_MAP_TEXTURE_SIZE) return;
    hover_tag((int32_t)lr, (int32_t)lc);
}

// Steps 7 and 8: the rows and columns of a rectangle within the texture window, heading slots
// left out.
static void ui_map_hover__tag_rect(const MapView* v, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    // The ends may arrive in either order: a marquee dragged up or left ends before it starts.
    if (r0 > r1) {
        int64_t t = r0;
        r0 = r1, r1 = t;
    }
    if (c0 > c1) {
        int64_t t = c0;
        c0 = c1, c1 = t;
    }
    // Cutting the rectangle to the window bounds the loops however large the selection is. With
    // the window at row 100, rows 50..130 become 100..130. A rectangle outside the window leaves
    // the low end above the high end, and the loops do not run.
    int64_t rlo = r0 > v->window_row ? r0 : v->window_row;
    int64_t rhi = r1 < v->window_row + UI_MAP_TEXTURE_SIZE - 1 ? r1 : v->window_row + UI_MAP_TEXTURE_SIZE - 1;
    int64_t clo = c0 > v->window_col ? c0 : v->window_col;
    int64_t chi = c1 < v->window_col + UI_MAP_TEXTURE_SIZE - 1 ? c1 : v->window_col + UI_MAP_TEXTURE_SIZE - 1;
    // Keeps negative slots from reaching get_type when the window starts below zero.
    if (rlo < 0) rlo = 0;
    if (clo < 0) clo = 0;
    for (int64_t r = rlo; r <= rhi; r++) {
        if (get_type(1, r)) continue;
        for (int64_t c = clo; c <= chi; c++) {
            if (get_type(2, c)) continue;
            hover_tag((int32_t)(r - v->window_row), (int32_t)(c - v->window_col));
        }
    }
}

// While either readiness test fails, the bits, the box, hover_cell and the cursor stay as they
// were; the wipe waits for the next run that gets past the tests.
void ui_map_hover_flags_apply(UiContext* ctx)
{
    CHECK(ctx, "hover_flags_apply: uic NULL");
    MapView* v = ui_map_view();
    // 1.
    if (!v->texture_ready || !g3_context()->map_ready) return;
    // 2.
    ui_map_hover__clear(v);
    // 3.
    MapAxisState s = ui_map__axis_state();
    bool map_owns = ui_hovered_region == UI_REGION_MAP;
    // 4. The pinned tabs registered last frame.
    float px, py;
    input_get_mouse_pos(&px, &py);
    bool on_hover_button = ui_map_hover_labels_on_button(px, py);
    // 5.
    v->hover_cell = -1;
    // hover_cell keeps its -1 unless the pointer is on the map, off the tab buttons, and on a slot
    // inside the texture window.
    if (map_owns && !on_hover_button && s.row >= 0 && s.col >= 0) {
        int64_t lr = s.row - v->window_row, lc = s.col - v->window_col;
        if (lr >= 0 && lc >= 0 && lr < UI_MAP_TEXTURE_SIZE && lc < UI_MAP_TEXTURE_SIZE) {
            hover_tag((int32_t)lr, (int32_t)lc);
            v->hover_cell = s.cell_index;
        }
    }
    // 6. The cell the cell panel shows.
    if (g_cell_panel_hooks.is_visible && g_cell_panel_hooks.is_visible() && g_cell_panel_hooks.shown_cell) {
        uint64_t rh = 0, ch = 0;
        g_cell_panel_hooks.shown_cell(&rh, &ch);
        // The panel names its cell by hashes, which are resolved to slots on each run, so the mark
        // follows the labels' present indexes. A hash without a label marks nothing.
        const Label* rl = get_label_with_hash(1, rh);
        const Label* cl = get_label_with_hash(2, ch);
        if (rl && cl) ui_map_hover__tag_slot(v, rl->index, cl->index);
    }
    // 7.
    MapInputState* mi = input_map_state();
    if (mi->marquee_active)
        ui_map_hover__tag_rect(v, mi->marquee_start_row, mi->marquee_end_row, mi->marquee_start_col, mi->marquee_end_col);
    // 8. A selection given as a set of cells has no rectangle to mark.
    MultiCellSelection sel;
    if (g_context_panel_hooks.multi_cell_selection && g_context_panel_hooks.multi_cell_selection(&sel) &&
        !sel.is_cell_set)
        ui_map_hover__tag_rect(v, sel.row_from, sel.row_to, sel.col_from, sel.col_to);
    // 9.
    if (!map_owns) return;
    // 9.1 The note overlay's hint first: resize, over a body, moving, on the edit button.
    // 9.2 In free layout its own cursor class wins (below).
    static const uint8_t note_cursor[] = {UI_CURSOR_ARROW, UI_CURSOR_RESIZE_EW, UI_CURSOR_GRAB, UI_CURSOR_GRABBING,
                                          UI_CURSOR_HAND};
    int note_hint = ui_map_note_overlay_cursor_hint(ctx);
    uint8_t kind = UI_CURSOR_ARROW;
    bool grid = ui_map_mode() != UI_MAP_MODE_FREE;
    // The first match wins: note hint, pan, then a cell or, in grid layout, an outline item. Hint
    // 0 is the arrow's entry and falls through, so it does not hide the later cases. The sizeof
    // counts entries because each is one byte.
    if (note_hint > 0 && note_hint < (int)sizeof note_cursor) kind = note_cursor[note_hint];
    else if (mi->panning) kind = UI_CURSOR_GRABBING;
    else if ((s.row >= 0 && s.col >= 0) || (grid && s.col < 0 && s.row >= 0 && ui_map_cursor_on_outline_item(1, s.row)) ||
             (grid && s.row < 0 && s.col >= 0 && ui_map_cursor_on_outline_item(2, s.col)))
        kind = UI_CURSOR_HAND;
    if (on_hover_button) kind = UI_CURSOR_HAND;
    // A negative answer keeps the kind chosen so far; zero or more replaces it, even the hand of a
    // tab button.
    if (!grid) {
        int free_kind = ui_map_decoupled_cursor(px, py);
        if (free_kind >= 0) kind = (uint8_t)free_kind;
    }
    ui_set_cursor(ctx, kind);
}
