// ui_map_hover_labels: the free layout's row and column tabs beside the hovered item.

#include "mapview/ui_map_hover_labels.h"

#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui.h"
#include "mapview/ui_map.h"
#include "mapview/note_overlay.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_note_overlay.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <string.h>

// Draws two tabs at the hovered item in the free layout, the row label's to its right and the
// column label's below it, and slides them open and shut. Each draw picks the anchor item, eases
// two reveal fractions toward open or closed and, when pinned, records the tabs as buttons. One
// record carries the anchor, pin, reveals and clock reading between frames.
// ui_map_hover_labels_on_button answers from the rectangles of the latest draw, since each draw
// starts by clearing the shown flags.
OS_FATAL_MODULE(ui_map_hover_labels, "app/src/mapview/ui_map_hover_labels.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_hover_labels_fatal, cond, msg)

namespace {
// Time constants of an exponential ease: after one of them about 63% of the remaining distance is
// covered, so closing is the quicker of the two.
constexpr float TAU_OPEN = 0.1f, TAU_CLOSE = 0.04f;  // seconds
// Caps the time one draw may account for. Without it, a long pause between draws would finish a
// slide in one jump; with it, an opening step covers at most about 63% of what is left.
constexpr float DT_MAX = 0.1f;
constexpr uint32_t TAB_FILL = 0xff000000u, TAB_FILL_HOVER = 0xff303030u, TAB_BORDER = 0xff000000u;
constexpr uint32_t TAB_TEXT = 0xffffffffu;
}  // namespace

static struct {
    HoverAxisLabels h;
    double (*clock)(void);
} s_hover_labels;

HoverAxisLabels* ui_map_hover_labels(void) { return &s_hover_labels.h; }

void ui_map_hover_labels_testing_set_clock(double (*now_seconds)(void)) { s_hover_labels.clock = now_seconds; }

// A clock set for tests survives, because it lies outside the part that is zeroed.
void ui_map_hover_labels_reset(void) { memset(&s_hover_labels.h, 0, sizeof s_hover_labels.h); }

static bool ui_map_hover__in(const HoverRect& r, float x, float y)
{
    // The right and bottom edges are outside, and a rectangle without a positive size contains no
    // point.
    return r.w > 0.0f && r.h > 0.0f && x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

bool ui_map_hover_labels_on_button(float x, float y)
{
    const HoverAxisLabels* h = &s_hover_labels.h;
    return (h->row_button_shown && ui_map_hover__in(h->row_button, x, y)) ||
           (h->col_button_shown && ui_map_hover__in(h->col_button, x, y));
}

// Only the anchor's validity goes. Its hashes and the reveals stay, so when the pointer returns to
// the same item the slide resumes from where it stopped.
static void ui_map_hover__withdraw(void) { s_hover_labels.h.anchor_valid = 0; }

static float ui_map_hover__ease(float reveal, float target, float d)
{
    // The step depends on elapsed time, not on the number of draws: two steps of d / 2 cover the
    // same distance as one of d. Opening from 0 with d = 0.1 reaches about 0.63; closing from 1
    // with d = 0.04 falls to about 0.37.
    float tau = reveal < target ? TAU_OPEN : TAU_CLOSE;
    return reveal + (1.0f - expf(-d / tau)) * (target - reveal);
}

void ui_map_draw_hover_axis_labels(UiContext* ctx)
{
    HoverAxisLabels* h = &s_hover_labels.h;
    // 1.
    h->row_button_shown = h->col_button_shown = 0;
    // 2.
    if (!g3_current_map_is_decoupled()) return;
    // 3. Nothing slides out during a gesture (the free layout's or a note's move or resize), nor
    //    for the cell a note covers: the pointer is on the note.
    if (ui_hovered_region != UI_REGION_MAP || ui_map_decoupled_gesture_active() || note_overlay_gesture_active() ||
        ui_map_note_overlay_mouse_over_note(ctx)) {
        ui_map_hover__withdraw();
        return;
    }
    // 4.
    double now = s_hover_labels.clock ? s_hover_labels.clock() : ui_lib_now_seconds();
    // The first draw has no earlier reading and moves nothing. Draws that return above do not
    // update last_time, so dt can span a whole gesture; DT_MAX limits its effect.
    double dt = h->last_time != 0.0 ? now - h->last_time : 0.0;
    h->last_time = now;
    // 5.
    G3Context* g3 = g3_context();
    const MapView* v = ui_map_view();
    MapAxisState s = ui_map__axis_state();
    const Label* hr = nullptr;
    const Label* hc = nullptr;
    // The slot must lie within the view's counts before the labels are looked up; otherwise both
    // stay null and nothing counts as hovered.
    if (s.row >= 0 && s.row < v->rows_count && s.col >= 0 && s.col < v->cols_count) {
        hr = get_label_with_index(1, s.row);
        hc = get_label_with_index(2, s.col);
    }
    bool hovered = hr && hc && hr->hash && hc->hash && hr->text.buffer[0] && hc->text.buffer[0];
    // 6.
    Map* m = uuid_is_none(g3->current_workspace_id) || uuid_is_none(g3->current_map_id)
                 ? nullptr
                 : get_map(g3, g3->current_workspace_id, g3->current_map_id);
    if (!m) {
        ui_map_hover__withdraw();
        return;
    }
    // 7.
    if (h->pinned && input_is_escape_pressed()) h->pinned = 0;
    // 8.
    if (!h->pinned && hovered) {
        // A different item starts shut instead of inheriting the old item's openness. The
        // comparison has to precede the hash assignments below. An item with a stored free
        // position is anchored there, any other at the corner of its grid slot.
        if (hr->hash != h->anchor_row_hash || hc->hash != h->anchor_col_hash) h->row_reveal = h->col_reveal = 0.0f;
        float ax, ay;
        const CellFreePos* fp = g3_map_free_pos_lookup_obj(m, hr->hash, hc->hash, s.object_id);
        if (fp) g3_free_pos_world(fp, &g3->style, &ax, &ay);
        else ui_map_cell_grid_top_left(s.row, s.col, &ax, &ay);
        h->anchor_row_hash = hr->hash;
        h->anchor_col_hash = hc->hash;
        h->anchor_x = ax;
        h->anchor_y = ay;
        h->anchor_valid = 1;
    }
    // 9.
    if (!h->anchor_valid) return;
    // The anchor can outlast the hover, while pinned or sliding shut, so its labels are looked up
    // again on each draw. If one is gone or has lost its text, the tabs are withdrawn.
    const Label* rl = get_label_with_hash(1, h->anchor_row_hash);
    const Label* cl = get_label_with_hash(2, h->anchor_col_hash);
    if (!rl || !cl || !rl->text.buffer[0] || !cl->text.buffer[0]) {
        ui_map_hover__withdraw();
        return;
    }
    // 10.
    float L, T, R, B;
    // Transforming both corners gives the slot box at the current zoom. A box of one pixel or less
    // on either axis is too small to hang tabs on.
    ui_map_world_to_screen(h->anchor_x, h->anchor_y, &L, &T);
    ui_map_world_to_screen(h->anchor_x + v->pitch_x, h->anchor_y + v->pitch_y, &R, &B);
    if (R - L <= 1.0f || B - T <= 1.0f) {
        ui_map_hover__withdraw();
        return;
    }
    const UiTheme* t = ui_theme(ctx);
    float p = truncf(t->pad), f = t->font_md, radius = t->radius;
    float k = 2.0f * p + f;
    // A tab is as thick as the text plus padding on both sides, but no thicker than the side it
    // sits on: padding 8 and font 14 give 30, while a box 20 high cuts the row tab to 20.
    float tab_h = fminf(k, B - T), tab_w = fminf(k, R - L);
    float tw_r = ui_text_measure_width(ctx, rl->text.buffer, (uint32_t)strlen(rl->text.buffer), f, 0, 0.0f);
    float tw_c = ui_text_measure_width(ctx, cl->text.buffer, (uint32_t)strlen(cl->text.buffer), f, 0, 0.0f);
    CHECK(isfinite(tw_r), "hover row label: text width not finite");
    CHECK(isfinite(tw_c), "hover col label: text width not finite");
    float row_y = T + (B - T - tab_h) * 0.5f, col_x = L + (R - L - tab_w) * 0.5f;
    // 11.
    bool is_anchor = hovered && hr->hash == h->anchor_row_hash && hc->hash == h->anchor_col_hash;
    // Unpinned, a hovered item has just become the anchor above. The hash comparison therefore
    // matters while pinned, when the pointer may be on another item.
    float target = h->pinned || is_anchor ? 1.0f : 0.0f;
    float mx, my;
    input_get_mouse_pos(&mx, &my);
    bool row_hov = h->pinned && ui_map_hover__in(HoverRect{R, row_y, tw_r + 3.0f * p, tab_h}, mx, my);
    bool col_hov = h->pinned && ui_map_hover__in(HoverRect{col_x, B, tab_w, tw_c + 3.0f * p}, mx, my);
    // 12.
    float d = (float)fmin(dt, (double)DT_MAX);
    h->row_reveal = ui_map_hover__ease(h->row_reveal, target, d);
    h->col_reveal = ui_map_hover__ease(h->col_reveal, target, d);
    // 13.
    if (!is_anchor && !h->pinned && h->row_reveal < 0.001f && h->col_reveal < 0.001f) {
        // The ease nears zero in ever smaller steps, so reveals below 0.001 count as shut.
        ui_map_hover__withdraw();
        return;
    }
    float cap = ui_text_cap_height(ctx, f, 0);
    bool panning = input_map_state()->panning != 0;
    // 14.
    float wr = (tw_r + p) * h->row_reveal;
    // With text 60 wide and padding 8, a half-open tab is 34 + 16 = 50 wide and a full one 68 + 16
    // = 84. The latter equals the button width, text plus three paddings.
    ui_draw_rect_rounded_bordered(ctx, UiRect{R, row_y, wr + 2.0f * p, tab_h}, radius,
                                  row_hov ? TAB_FILL_HOVER : TAB_FILL, TAB_BORDER);
    if (wr > 0.5f) {
        // The row text stands still and the scissor uncovers it from the left. Its vertical span
        // is the whole viewport, so only the width clips.
        ui_draw_scissor_push(ctx, UiRect{R + p, 0.0f, wr, v->viewport_h});
        ui__push_text_cmd(ctx, rl->text.buffer, (uint32_t)strlen(rl->text.buffer),
                          UiVec2{R + p, row_y + (cap + tab_h) * 0.5f}, f, UI_ALIGN_LEFT, TAB_TEXT, 0, 0.0f, 0);
        ui_draw_scissor_pop(ctx);
    }
    if (row_hov && !panning) ui_request_cursor(ctx, UI_CURSOR_HAND);
    // 15.
    float hc_len = (tw_c + p) * h->col_reveal;
    ui_draw_rect_rounded_bordered(ctx, UiRect{col_x, B, tab_w, hc_len + 2.0f * p}, radius,
                                  col_hov ? TAB_FILL_HOVER : TAB_FILL, TAB_BORDER);
    if (hc_len > 0.5f) {
        ui_draw_scissor_push(ctx, UiRect{col_x, B + p, tab_w, hc_len + p});
        // Unlike the row text, this one's y moves with hc_len, so the text travels with the tab's
        // lower end.
        ui__push_text_cmd(ctx, cl->text.buffer, (uint32_t)strlen(cl->text.buffer),
                          UiVec2{col_x + tab_w * 0.5f, B + hc_len + 2.0f * p - p - 2.0f}, f, UI_ALIGN_LEFT, TAB_TEXT, 0,
                          0.0f, 1);
        ui_draw_scissor_pop(ctx);
    }
    if (col_hov && !panning) ui_request_cursor(ctx, UI_CURSOR_HAND);
    // 16.
    if (h->pinned && h->row_reveal > 0.5f) {
        // The button has the fully open size even while the tab is still sliding. The anchor's
        // hashes are stored with it, so a later press can be matched to the item it was drawn for.
        h->row_button = HoverRect{R, row_y, tw_r + 3.0f * p, tab_h};
        CHECK(h->row_button.w > 0.0f && h->row_button.h > 0.0f, "hover row button: degenerate rect");
        h->row_button_row_hash = h->anchor_row_hash;
        h->row_button_col_hash = h->anchor_col_hash;
        h->row_button_shown = 1;
    }
    if (h->pinned && h->col_reveal > 0.5f) {
        h->col_button = HoverRect{col_x, B, tab_w, tw_c + 3.0f * p};
        CHECK(h->col_button.w > 0.0f && h->col_button.h > 0.0f, "hover col button: degenerate rect");
        h->col_button_row_hash = h->anchor_row_hash;
        h->col_button_col_hash = h->anchor_col_hash;
        h->col_button_shown = 1;
    }
    // Tabs still sliding ask for the next frame.
    if (fabsf(h->row_reveal - target) > 0.001f || fabsf(h->col_reveal - target) > 0.001f) g3_request_frame_in(0.0);
}
