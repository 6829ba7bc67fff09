/*
 * Runs a panel in which the user picks, orders and mutes the states of a legend; the descriptor's
 * which field selects the legend that an instance edits. legend_panel_refresh_rows copies the
 * legend and the remaining states into a row array, clicks and drags edit that array, and
 * legend_panel_commit sends the picked rows back as the whole new legend. A press on a small
 * toggle is only recorded by the row hit test and takes effect on release, at the end of
 * legend_panel_frame. Initialise first, then show, and call the frame function while the panel is
 * being drawn. The count and paint buttons act on the current map and not on the rows.
 */
#include "panels/legend_panel_core.h"

#include "axes/labels.h"
#include "collab/net.h"
#include "maps/maps.h"
#include "mapview/ui_canvas.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "states/states.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_list.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(legend_panel, "app/src/panels/legend_panel_core.cpp")

#define CHECK(cond, msg) OS_CHECK(legend_panel_fatal, cond, msg)

static const float LP_WIDTH_UNITS = 17.5f;
// Also measured by lp__size, so a longer text widens the panel. The number in it has to agree with
// LEGEND_PANEL_PICKS_MAX.
static const char* const LP_HINT = "Pick up to 6 states to show. Drag to reorder.";
static const float LP_SCROLLBAR_W = 6.0f;  // times the UI scale
// The fill of a picked row: darker than any theme fill, so picked rows read as one block.
static const uint32_t LP_PICKED_FILL = 0xFFA29F9Fu;

// Same pictures for both panels; the white variants sit on a set flag's dark button.
#define LP_SVG(stroke, body)                                                                                  \
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='" stroke                 \
    "' stroke-width='2' stroke-linecap='round' stroke-linejoin='round'>" body "</svg>"
#define LP_PALETTE                                                                                             \
    "<path d='M12 3a9 9 0 1 0 0 18c1.1 0 1.6-.8 1.6-1.6 0-.9-.7-1.3-.7-2.2 0-.9.7-1.6 1.6-1.6H17a4 4 0 0 0 " \
    "4-4c0-4.7-4-8.6-9-8.6z'/><circle cx='7.5' cy='11' r='1.2'/><circle cx='10.5' cy='7' r='1.2'/>"        \
    "<circle cx='15' cy='7.5' r='1.2'/>"
#define LP_NUMBER_SIGN "<path d='M9 3L7 21M17 3l-2 18M4 8.5h17M3 15.5h17'/>"
// Dark and white variants alternate, colour first and count second. Drawing relies on this order:
// 0 and 1 are the colour toggle shown and hidden, 2 and 3 the count toggle.
static const char* const LP_ICON_SVGS[LEGEND_PANEL_ICONS] = {
    LP_SVG("#0e0e17", LP_PALETTE),
    LP_SVG("#ffffff", LP_PALETTE),
    LP_SVG("#0e0e17", LP_NUMBER_SIGN),
    LP_SVG("#ffffff", LP_NUMBER_SIGN),
};

// Indexed by the map's count mode. Entry 0 also stands in for a mode out of range, and for having
// no map at all.
static const char* const LP_COUNT_CAPTIONS[5] = {"Cell", "Data", "Object", "D+O", "State"};

// ---- Helpers ----------------------------------------------------------------------------------

// The panel's own prefix leads every message, so a report says which of the two panels failed.
static void lp__check(const LegendPanel* lp, bool cond, const char* what)
{
    if (cond) return;
    char msg[128];
    // The text is joined on without a separator, so each caller's message begins with its own
    // colon or underscore.
    snprintf(msg, sizeof msg, "%s%s", lp->desc ? lp->desc->prefix : "legend_panel", what);
    legend_panel_fatal(msg, __LINE__, __func__);
    abort();
}

static void lp__check_row(const LegendPanel* lp, int32_t row, const char* what)
{
    lp__check(lp, row >= 0 && row < lp->row_count, what);
}

// Serves as the row height as well as the size of the header buttons: a pad of 8 and an icon of 16
// give 32.
static float lp__button_side(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

static void lp__reset_press(LegendPanel* lp)
{
    // Forgets both kinds of press, the one on a toggle and the row drag, without committing
    // anything.
    lp->press_phase = LEGEND_PANEL_PRESS_NONE;
    lp->pressed_row = -1;
    ui_reorder_reset(&lp->drag);
}

static const State* lp__state(const G3Context* g3, const char* id)
{
    // The result points into g3->states and is good only until that array changes, so callers look
    // it up again each time.
    for (int64_t i = 0; i < arrlen(g3->states); i++)
        if (uuid_equals(g3->states[i].id, id)) return &g3->states[i];
    return nullptr;
}

static bool lp__has_row(const LegendPanel* lp, const char* id)
{
    // Looks only at the rows counted so far, which lets the refresh use it while it is still
    // filling the array.
    for (int32_t i = 0; i < lp->row_count; i++)
        if (uuid_equals(lp->rows[i].state_id, id)) return true;
    return false;
}

static int32_t lp__picked(const LegendPanel* lp)
{
    int32_t n = 0;
    for (int32_t i = 0; i < lp->row_count; i++) n += lp->rows[i].in_legend ? 1 : 0;
    return n;
}

static bool lp__participant_remote(void)
{
    // Both conditions matter: a client looking at a workspace of its own is treated as local.
    return net_role() == NET_ROLE_CLIENT && g3_context()->viewing_host_workspace;
}

// The toggles' squares of a row: colour toggle left of the count toggle at the row's right.
static float lp__toggle_side(const UiTheme* t) { return lp__button_side(t) - 2.0f * t->gap; }
// In a row at x 0 that is 200 wide, with a gap of 4 and toggles of 24, this gives 200 - 8 - 48 =
// 144 and the count toggle starts at 172. That leaves one gap between them and one at the right
// edge. Drawing and hit testing both use these two functions, which keeps the picture and the
// press area together.
static float lp__color_toggle_x(const UiTheme* t, UiRect row)
{
    return row.x + row.w - 2.0f * t->gap - 2.0f * lp__toggle_side(t);
}
static float lp__count_toggle_x(const UiTheme* t, UiRect row) { return row.x + row.w - t->gap - lp__toggle_side(t); }

// ---- Life -------------------------------------------------------------------------------------

const char* legend_panel_count_caption(uint8_t mode) { return LP_COUNT_CAPTIONS[mode < 5 ? mode : 0]; }

void legend_panel_init(LegendPanel* lp, UiContext* ctx, const LegendPanelDesc* desc)
{
    CHECK(lp && desc, "legend_panel_init: argument NULL");
    // Only the pointer is kept, so the descriptor has to outlive the panel.
    lp->desc = desc;
    char init_name[64];
    // A descriptor named "x" gives "ui_x_panel_init", which leads the messages about a failed
    // start.
    snprintf(init_name, sizeof init_name, "ui_%s_panel_init", desc->name);
    if (!ctx) {
        char msg[128];
        snprintf(msg, sizeof msg, "%s: ui_lib runtime not initialised", init_name);
        legend_panel_fatal(msg, __LINE__, __func__);
        abort();
    }
    const UiTheme* t = ui_theme(ctx);
    for (int i = 0; i < LEGEND_PANEL_ICONS; i++) {
        UiIconDesc d;
        memset(&d, 0, sizeof d);
        d.svg_source = LP_ICON_SVGS[i];
        int px = (int)t->icon_px;
        // The theme's size is cut to whole pixels and never goes below 16.
        d.width_px = d.height_px = (uint16_t)(px > 16 ? px : 16);
        d.label = desc->icon_labels[i];
        lp->icons[i] = ui_icon_create(ctx, &d);
    }
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = desc->name;
    d.flags = UI_PF_RESIZABLE;
    d.frame = desc->frame;
    // The dragged row floats over the others from the top sub-layer.
    d.layer_span = 2;
    // Only a first size; showing the panel sets the one that fits its rows.
    d.size = UiVec2{LP_WIDTH_UNITS * t->font_md_px, 4.0f * lp__button_side(t)};
    lp->panel = ui_kit_panel_create(ctx, &d, init_name, desc->prefix);
    // legend_panel_shutdown takes a null ctx to mean that the panel was never set up, and returns
    // at once.
    lp->ctx = ctx;
    lp->row_count = 0;
    lp->scroll = 0.0f;
    lp__reset_press(lp);
}

void legend_panel_shutdown(LegendPanel* lp)
{
    if (!lp->ctx) return;
    for (int i = 0; i < LEGEND_PANEL_ICONS; i++) {
        if (lp->icons[i]) ui_icon_destroy(lp->ctx, lp->icons[i]);
        // Cleared so that a second shutdown destroys no icon twice.
        lp->icons[i] = 0;
    }
}

// ---- Showing ----------------------------------------------------------------------------------

// The panel's size for its rows: 17.5 units wide, or wider where the hint needs it, and high
// enough for the list's visible rows.
static UiVec2 lp__size(const LegendPanel* lp, UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float side = lp__button_side(t);
    int32_t v = legend_panel_visible_rows(lp->row_count);
    // The two sides are the header and the count button; the last term is the list. With pad 8,
    // border 1, side 32, gap 4, small font 12 and four rows this is 16 + 3 + 64 + 24 + 12 + 144 =
    // 263. A change to the vertical layout in legend_panel_frame has to be matched here, or the
    // rows no longer fit.
    float h = 2.0f * t->pad + 3.0f * t->border + 2.0f * side + 6.0f * t->gap + t->font_sm_px + (float)v * (side + t->gap);
    return UiVec2{fmaxf(LP_WIDTH_UNITS * t->font_md_px, ui_kit_hint_panel_width(ctx, LP_HINT)), h};
}

void legend_panel_show(LegendPanel* lp)
{
    if (!lp->panel) return;
    lp__reset_press(lp);
    lp->scroll = 0.0f;
    legend_panel_refresh_rows(lp);
    // A panel that is already open gets fresh rows and goes back to the top of its list, but stays
    // where the user put it.
    if (ui_kit_panel_is_visible(lp->panel)) return;
    // Placed at its full size beside the legend it edits, so that the counts it changes stay
    // in view; centred when no map shows that legend.
    ui_panel_set_min_size(lp->panel, lp__size(lp, lp->ctx));
    CanvasRect legend;
    // The canvas numbers the legends 0 and 1, and 0 is the one for LEGEND_WHICH_LEGEND.
    if (ui_canvas_legend_area(lp->desc->which == LEGEND_WHICH_LEGEND ? 0 : 1, &legend)) {
        ui_kit_panel_place_beside(lp->ctx, lp->panel, UiRect{legend.x, legend.y, legend.w, legend.h}, false);
        ui_panel_show(lp->panel);
    } else {
        ui_kit_panel_show_centred(lp->panel);
    }
}

void legend_panel_hide(LegendPanel* lp)
{
    // A toggle that is still held down when the panel closes is dropped and flips nothing.
    lp__reset_press(lp);
    if (lp->panel && ui_kit_panel_is_visible(lp->panel)) ui_kit_panel_hide(lp->ctx, lp->panel);
}

bool legend_panel_is_visible(const LegendPanel* lp) { return ui_kit_panel_is_visible(lp->panel); }

bool legend_panel_hit_test(const LegendPanel* lp, float x, float y) { return ui_kit_panel_hit(lp->panel, x, y); }

// ---- Rows -------------------------------------------------------------------------------------

void legend_panel_refresh_rows(LegendPanel* lp)
{
    const G3Context* g3 = g3_context();
    // The entries are only read here. Edits go to the rows and come back through
    // legend_panel_commit.
    const LegendEntry* list = lp->desc->which == LEGEND_WHICH_LEGEND ? g3->legend_entries : g3->comp_legend_entries;
    // 1.
    lp->row_count = 0;
    // 2. The list's entries first, in its order; an entry whose state is gone is left out, so
    // the next commit drops it from the list.
    for (int64_t i = 0; i < arrlen(list) && lp->row_count < LEGEND_PANEL_ROWS_MAX; i++) {
        // The second test drops a repeated entry, so a state has one row at most. With states A,
        // B, C, D and a legend of C, A the rows become C, A, B, D, the first two picked.
        if (!lp__state(g3, list[i].state_id) || lp__has_row(lp, list[i].state_id)) continue;
        LegendPanelRow* r = &lp->rows[lp->row_count++];
        memset(r, 0, sizeof *r);
        uuid_set(r->state_id, list[i].state_id);
        r->in_legend = 1;
        r->color_hidden = list[i].color_hidden ? 1 : 0;
        r->count_hidden = list[i].count_hidden ? 1 : 0;
    }
    // 3.
    for (int64_t i = 0; i < arrlen(g3->states) && lp->row_count < LEGEND_PANEL_ROWS_MAX; i++) {
        if (lp__has_row(lp, g3->states[i].id)) continue;
        LegendPanelRow* r = &lp->rows[lp->row_count++];
        // Zeroing is enough here: the row is not picked and both of its hidden flags are off.
        memset(r, 0, sizeof *r);
        uuid_set(r->state_id, g3->states[i].id);
    }
    // The list may have become shorter than the pressed index. With no press the index is -1,
    // which never meets this condition.
    if (lp->pressed_row >= lp->row_count) lp__reset_press(lp);
}

void legend_panel_commit(LegendPanel* lp)
{
    int32_t n = 0;
    // Row order becomes legend order, with unpicked rows skipped: picked C, unpicked B, picked A
    // gives the entries C, A. The order of the unpicked rows is not sent, so the next refresh
    // lists them in the order of the states again.
    for (int32_t i = 0; i < lp->row_count; i++) {
        const LegendPanelRow* r = &lp->rows[i];
        if (!r->in_legend) continue;
        lp__check(lp, n < LEGEND_PANEL_ROWS_MAX, ": commit buffer overflow");
        LegendEntry* e = &lp->commit[n++];
        memset(e, 0, sizeof *e);
        uuid_set(e->state_id, r->state_id);
        e->color_hidden = r->color_hidden;
        e->count_hidden = r->count_hidden;
    }
    // The update gets the complete list and not a difference, so a count of 0 stands for a legend
    // with nothing picked.
    if (lp->desc->which == LEGEND_WHICH_LEGEND)
        ui_update_legend_order(lp->commit, n);
    else
        ui_update_comp_legend_order(lp->commit, n);
}

// ---- List events ------------------------------------------------------------------------------

void legend_panel_on_select(LegendPanel* lp, int32_t row)
{
    lp__check_row(lp, row, "_on_select: index out of range");
    LegendPanelRow* r = &lp->rows[row];
    if (r->in_legend) {
        // The row keeps its place and its hidden flags, so picking it again before a refresh
        // brings the same flags back.
        r->in_legend = 0;
    } else {
        // The limit is tested only when adding, so a picked row can be taken out at any time.
        // Nothing is committed when the pick is refused.
        if (lp__picked(lp) >= LEGEND_PANEL_PICKS_MAX) return;  // a seventh pick is ignored
        r->in_legend = 1;
    }
    legend_panel_commit(lp);
}

void legend_panel_on_move(LegendPanel* lp, int32_t from, int32_t to)
{
    lp__check_row(lp, from, "_on_move: index out of range");
    lp__check(lp, to >= 0 && to < lp->row_count, "_on_move: to out of range");
    // Picked and unpicked rows share one order, so a move among unpicked rows commits the same
    // legend as before.
    ui_reorder_move(lp->rows, (int32_t)sizeof(LegendPanelRow), lp->row_count, from, to);
    legend_panel_commit(lp);
}

bool legend_panel_row_hit(LegendPanel* lp, int32_t row, UiRect rect, UiVec2 point)
{
    lp__check_row(lp, row, "_row_hit: index out of range");
    // Any earlier press is forgotten first, so each false return below leaves no toggle armed.
    lp->press_phase = LEGEND_PANEL_PRESS_NONE;
    lp->pressed_row = -1;
    // Unpicked rows have no toggles drawn, so a press there is not taken as one.
    if (!lp->rows[row].in_legend) return false;
    const UiTheme* t = ui_theme(lp->ctx);
    float side = lp__toggle_side(t);
    // A theme whose gap is at least half the button side leaves no room for toggles; drawing stops
    // on the same condition.
    if (side <= 0.0f) return false;
    float top = rect.y + t->gap;
    if (point.y < top || point.y >= top + side) return false;
    float cx = lp__color_toggle_x(t, rect), nx = lp__count_toggle_x(t, rect);
    // The left edge belongs to the square and the right edge does not. The gap between the two
    // toggles hits neither.
    if (point.x >= cx && point.x < cx + side)
        lp->press_phase = LEGEND_PANEL_PRESS_COLOR;
    else if (point.x >= nx && point.x < nx + side)
        lp->press_phase = LEGEND_PANEL_PRESS_COUNT;
    else
        return false;
    // Only noted here. The flag flips in legend_panel_frame when the button is released over this
    // row.
    lp->pressed_row = row;
    return true;
}

static bool lp__is_selected(int32_t row, void* user)
{
    // The list passes back the panel given as d.user, and the wrappers that follow hand it on to
    // the public functions.
    LegendPanel* lp = (LegendPanel*)user;
    lp__check_row(lp, row, "_is_selected: index out of range");
    return lp->rows[row].in_legend != 0;
}
static void lp__on_select(int32_t row, void* user) { legend_panel_on_select((LegendPanel*)user, row); }
static void lp__on_move(int32_t from, int32_t to, void* user) { legend_panel_on_move((LegendPanel*)user, from, to); }
static bool lp__row_hit(int32_t row, UiRect rect, UiVec2 point, void* user)
{
    return legend_panel_row_hit((LegendPanel*)user, row, rect, point);
}

// ---- Frame ------------------------------------------------------------------------------------

static void lp__draw_row(UiContext* ctx, int32_t row, UiRect r, bool, void* user)
{
    LegendPanel* lp = (LegendPanel*)user;
    lp__check_row(lp, row, "_draw_row: index out of range");
    const LegendPanelRow* lr = &lp->rows[row];
    const State* st = lp__state(g3_context(), lr->state_id);
    // A state can be gone before the rows are refreshed; its row then stays blank for the time
    // being.
    if (!st) return;
    const UiTheme* t = ui_theme(ctx);
    bool dragging = ui_reorder_active(&lp->drag);
    bool dragged = dragging && lp->drag.dragged_row == row;
    const UiInput* in = ui_input(ctx);
    bool panel_hover = ui_panel_owns_hover(ctx, lp->panel);
    // No row lights up during a drag or while the pointer belongs to another panel.
    bool hovered = !dragging && panel_hover && in->mouse_x >= r.x && in->mouse_x < r.x + r.w && in->mouse_y >= r.y &&
                   in->mouse_y < r.y + r.h;
    // 1. Background.
    uint32_t fill, border;
    if (dragged) {
        fill = lr->in_legend ? LP_PICKED_FILL : t->button_hover_bg;
        border = t->button_hover_border;
    } else if (lr->in_legend) {
        fill = LP_PICKED_FILL;
        border = hovered ? t->button_hover_border : t->text_normal;
    } else {
        fill = hovered ? t->button_hover_bg : t->panel_bg;
        border = hovered ? t->button_hover_border : t->panel_border;
    }
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, fill, border);
    // 2. Swatch, name, toggles.
    ui_kit_swatch(ctx, r, lr->color_hidden ? t->panel_border : st->color);
    float side = lp__toggle_side(t);
    float name_x = r.x + 2.0f * t->gap + t->icon_px;
    // In a picked row the name stops one gap short of the toggles, otherwise it may run to the
    // row's right edge.
    float name_end = lr->in_legend ? lp__color_toggle_x(t, r) - t->gap : r.x + r.w - t->gap;
    if (name_end > name_x) {
        uint32_t len = (uint32_t)strnlen(st->name.buffer, sizeof st->name.buffer);
        // Centres the capitals in the row: a height of 32 and capitals of 10 put the baseline at
        // 21, so the letters span 11 to 21.
        float baseline = r.y + (ui_text_cap_height(ctx, t->font_md, 0) + r.h) * 0.5f;
        // Names too long for their space are cut off at its edge and do not run under the toggles.
        ui_draw_scissor_push(ctx, UiRect{name_x, r.y, name_end - name_x, r.h});
        ui__push_text_cmd(ctx, st->name.buffer, len, UiVec2{name_x, baseline}, t->font_md,
                          UI_ALIGN_LEFT, lr->in_legend ? t->panel_bg : t->text_normal, 0, 0.0f, 0);
        ui_draw_scissor_pop(ctx);
    }
    if (!lr->in_legend || side <= 0.0f) return;
    UiRect color_r = {lp__color_toggle_x(t, r), r.y + t->gap, side, side};
    UiRect count_r = {lp__count_toggle_x(t, r), r.y + t->gap, side, side};
    ui_draw_icon(ctx, color_r, lp->icons[lr->color_hidden ? 1 : 0], 0xFFFFFFFFu);
    ui_draw_icon(ctx, count_r, lp->icons[lr->count_hidden ? 3 : 2], 0xFFFFFFFFu);
    if (panel_hover && !dragging) {
        const UiRect toggles[2] = {color_r, count_r};
        // These are the same squares that legend_panel_row_hit tests, so the hand shows just where
        // a press arms a toggle.
        for (const UiRect& b : toggles)
            if (in->mouse_x >= b.x && in->mouse_x < b.x + b.w && in->mouse_y >= b.y && in->mouse_y < b.y + b.h)
                ui_request_cursor(ctx, UI_CURSOR_HAND);
    }
}

// After a local paint change the cells are painted again under the new order.
static void lp__paint_changed(LegendPanel* lp)
{
    // In a host's workspace the new view is staged and the cell query is sent again. The local
    // steps below are skipped.
    if (lp__participant_remote()) {
        if (g_legend_hooks.client_stage_legend_paint_view) g_legend_hooks.client_stage_legend_paint_view();
        if (g_labels_hooks.cell_data_query_resend_held) g_labels_hooks.cell_data_query_resend_held();
        return;
    }
    if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
    // The two legends refresh different things, the loaded cell window for one and the lazy cell
    // buffer for the other. Each hook may be unset and is then passed over.
    if (lp->desc->which == LEGEND_WHICH_LEGEND) {
        if (g_labels_hooks.cell_window_reset_loaded) g_labels_hooks.cell_window_reset_loaded();
    } else if (g_labels_hooks.lazy_cell_buffer_clear) {
        g_labels_hooks.lazy_cell_buffer_clear();
    }
}

// Keeps the count between 4 and 8: 2 rows give 4, 6 stay 6 and 12 give 8. Both the panel's size
// and the list's least height depend on it.
int32_t legend_panel_visible_rows(int32_t row_count) { return row_count < 4 ? 4 : row_count > 8 ? 8 : row_count; }

void legend_panel_frame(LegendPanel* lp, UiContext* ctx, UiPanel* p)
{
    const UiTheme* t = ui_theme(ctx);
    G3Context* g3 = g3_context();
    Map* m = get_current_map();
    int which = lp->desc->which;
    float side = lp__button_side(t);
    float pitch = side + t->gap;
    // 1.
    int32_t v = legend_panel_visible_rows(lp->row_count);
    UiVec2 wanted = lp__size(lp, ctx);
    UiRect pr = ui_panel_rect(p);
    // Differences up to half a pixel are ignored, so rounding does not set the size anew each
    // frame. The width is compared with the floor and not with the panel, so a panel pulled wider
    // is left alone.
    if (fabsf(pr.h - wanted.y) > 0.5f || fabsf(p->floor_size.x - wanted.x) > 0.5f) ui_panel_set_min_size(p, wanted);
    // 2.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, lp->desc->title, side, &closed);
    if (closed) {
        // Nothing more is drawn or handled in this frame once the panel is hidden.
        legend_panel_hide(lp);
        return;
    }
    // 3.
    UiVec2 slot = ui_kit_header_slot(ctx, r, side);
    ui_set_cursor_pos(ctx, slot);
    bool paints = !m || (which == LEGEND_WHICH_LEGEND ? g3_map_legend_paint_enabled(m)
                                                      : g3_map_comp_legend_paint_enabled(m));
    // The button comes before the test for a map because it must be drawn either way. Without a
    // map it shows as on and a click does nothing.
    if (ui_button_icon_toggle(ctx, lp->icons[0], UiVec2{side, side}, paints) && m) {
        if (which == LEGEND_WHICH_LEGEND)
            g3_map_toggle_legend_paint(m);
        else
            g3_map_toggle_comp_legend_paint(m);
        g3->save_needed = 1;
        lp__paint_changed(lp);
    }
    float w = body.w;
    float y = body.y;
    // 4.
    ui_kit_hint(ctx, UiRect{body.x, y, w, t->font_sm_px}, LP_HINT);
    y += t->font_sm_px + t->gap;
    // 5.
    uint8_t mode = m ? g3_map_legend_count_mode(m, which) : 0;
    char caption[32];
    snprintf(caption, sizeof caption, "Count: %s", legend_panel_count_caption(mode));
    ui_set_cursor_pos(ctx, UiVec2{body.x, y});
    if (ui_button_toggle(ctx, caption, UiVec2{w, side}, mode != 0) && m) {
        g3_map_cycle_legend_count_mode(m, which);
        g3->save_needed = 1;
        // The counts are refreshed for both roles. A participant in the host's workspace also
        // stages its view and asks for the cell data again, as the mode alters what is counted.
        if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
        if (lp__participant_remote()) {
            if (g_legend_hooks.client_stage_legend_paint_view) g_legend_hooks.client_stage_legend_paint_view();
            if (g_labels_hooks.cell_data_query_resend) g_labels_hooks.cell_data_query_resend();
        }
    }
    y += side + 2.0f * t->gap;
    // 6.
    float content_h = lp->row_count > 0 ? (float)lp->row_count * pitch - t->gap : 0.0f;
    float rest = body.y + body.h - y;
    float min_h = (float)v * pitch - t->gap;
    // The list takes whatever height is left, but never less than its visible rows need. Eight
    // rows at that pitch need 284, so ten rows scroll there.
    float visible_h = rest > min_h ? rest : min_h;
    float list_w = w;
    bool scrolls = content_h > visible_h;
    if (scrolls) {
        float bar_w = LP_SCROLLBAR_W * ui_dpi_scale(ctx);
        // The rows give up the width of the bar and one gap, which keeps the toggles at their
        // right edge clear of the bar.
        list_w = w - t->gap - bar_w;
        UiRect track = {body.x + w - bar_w, y, bar_w, visible_h};
        ui_scrollbar_v_external(ctx, lp->desc->list_id, track, UiRect{body.x, y, w, visible_h}, content_h, pitch,
                                &lp->scroll);
    } else {
        // Once everything fits there is no bar to scroll back with, so a leftover offset would
        // keep the first rows out of reach.
        lp->scroll = 0.0f;
    }
    UiRect area = {body.x, y, list_w > 0.0f ? list_w : 0.0f, visible_h};
    lp->list_x = area.x;
    // Scrolling by 72 moves the first row up by two pitches of 36, above the visible area. The
    // position is kept in the panel because the release below finds its row from it.
    lp->list_top = y - lp->scroll;
    lp->list_w = area.w;
    ui_draw_scissor_push(ctx, area);
    UiListDesc d;
    memset(&d, 0, sizeof d);
    d.panel = p;
    d.rect = UiRect{area.x, lp->list_top, area.w, 0.0f};
    // The list's own rect moves with the scroll, while this one stays on the visible part.
    d.hit_rect = area;
    d.count = lp->row_count;
    d.row_height = side;
    d.draw_row = lp__draw_row;
    d.is_selected = lp__is_selected;
    d.on_select = lp__on_select;
    d.reorder = 1;
    d.reorder_state = &lp->drag;
    d.on_move = lp__on_move;
    d.on_press = lp__row_hit;
    d.user = lp;
    ui_list(ctx, &d);
    ui_draw_scissor_pop(ctx);
    // The cursor is put below the list by hand, as the rows were placed from absolute rectangles.
    ui_set_cursor_pos(ctx, UiVec2{body.x, y + visible_h});
    // 7. A toggle flips only when the release lands on the row it was pressed on.
    const UiInput* in = ui_input(ctx);
    // Comes after the list has run, so a press it reported in this frame is already recorded.
    if (in->released[0]) {
        int32_t row = lp->pressed_row;
        if (row >= 0 && row < lp->row_count &&
            (lp->press_phase == LEGEND_PANEL_PRESS_COLOR || lp->press_phase == LEGEND_PANEL_PRESS_COUNT)) {
            // Row 3 at a pitch of 36 starts 108 below the top of the list, and the gap under a row
            // does not count as part of it.
            float top = lp->list_top + (float)row * pitch;
            bool inside = in->mouse_x >= lp->list_x && in->mouse_x < lp->list_x + lp->list_w && in->mouse_y >= top &&
                          in->mouse_y < top + side;
            LegendPanelRow* lr = &lp->rows[row];
            // The row may have been unpicked since the press, in which case its toggles are gone
            // and nothing flips.
            if (inside && lr->in_legend) {
                if (lp->press_phase == LEGEND_PANEL_PRESS_COLOR)
                    lr->color_hidden = lr->color_hidden ? 0 : 1;
                else
                    lr->count_hidden = lr->count_hidden ? 0 : 1;
                legend_panel_commit(lp);
            }
        }
        // Cleared on every release, wherever it lands, so that a later one cannot flip a toggle
        // pressed long before.
        lp->press_phase = LEGEND_PANEL_PRESS_NONE;
        lp->pressed_row = -1;
    }
}
