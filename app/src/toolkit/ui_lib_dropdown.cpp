// Keeps the state of the one dropdown a UiContext can have open, and draws its standard popup
// list. Toggle records the opening panel, the anchor and an id; from then on the popup calls act
// only while that panel is current. Each frame the owner calls either the list or ui_dropdown_end,
// which store the popup rectangle together with the frame number. The list filters the items by
// the query, draws the search field, filters again, applies the keys, draws the rows and last
// decides between a pick and closing. Every close goes through ui_dropdown_close.
#define UI_ASSERT_SOURCE "app/src/toolkit/ui_lib_dropdown.h"
#include "toolkit/ui_lib_dropdown.h"

#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_lib_internal.h"

#include <stdio.h>
#include <string.h>

// ---- Constants ----------------------------------------------------------------------------

static const float UI__DD_SCROLL_BAR_DP = 6.0f;

// ---- Helpers ------------------------------------------------------------------------------

static const char* ui__dd_item(const char* const* items, uint32_t i) { return items[i] ? items[i] : ""; }

// Fills the filtered list with the passing items in order, at most UI_DD_ITEMS_MAX of them;
// returns how many more passed than the list holds.
static uint32_t ui__dd_filter(UiContext* ctx, const char* const* items, uint32_t item_count)
{
    // An empty query passes every item, since a needle of length 0 matches anything. With
    // UI_DD_ITEMS_MAX + 5 passing items the list is full and the result is 5.
    UiDropdownState* dd = &ctx->dd;
    UI_ASSERT(ctx->dd.query_len < UI_DD_QUERY_CAP);
    UI_ASSERT(ctx->dd.query_len == (uint32_t)strlen(ctx->dd.query));
    uint32_t n = 0, beyond = 0;
    for (uint32_t i = 0; i < item_count; i++) {
        if (!ui__contains_ascii_nocase(ui__dd_item(items, i), dd->query, dd->query_len)) continue;
        if (n < (uint32_t)UI_DD_ITEMS_MAX) dd->filtered[n++] = i;
        else beyond++;
    }
    dd->filtered_count = n;
    return beyond;
}

// Resets the dropdown to closed. The anchor, the popup rectangle and dd_frame are left alone, and
// so are the old entries of filtered, which count for nothing once filtered_count is 0.
static void ui__dd_clear(UiDropdownState* dd)
{
    dd->open_id = UI_ID_NONE;
    dd->owner = NULL;
    dd->highlight = 0;
    memset(dd->query, 0, sizeof dd->query);
    dd->query_len = 0;
    dd->filtered_count = 0;
    dd->scroll_y = 0.0f;
    dd->drawing_popup = 0;
    dd->focus_search = 0;
    dd->popup_panel = NULL;
}

// ---- Opening and closing ------------------------------------------------------------------

void ui_dropdown_close(UiContext* ctx)
{
    UI_ASSERT(ctx);
    // The popup rectangle stays: the press that closed it must not reach what lies beneath
    // in the same frame.
    if (ctx->dd.open_id != UI_ID_NONE) ctx->dd.dd_frame = ctx->frame_index;
    ui__dd_clear(&ctx->dd);
}

void ui_dropdown_toggle(UiContext* ctx, const char* label, UiRect anchor)
{
    UI_ASSERT(ctx);
    UI_ASSERT(label);
    UI_ASSERT(ctx->current_panel);
    UiId id = ui_get_id(ctx, label);
    // Compared before the close, which erases open_id; afterwards a second toggle of the same
    // label could not be told from a first.
    bool was_open = ctx->dd.open_id == id;
    ui_dropdown_close(ctx);
    if (was_open) return;
    UiDropdownState* dd = &ctx->dd;
    dd->open_id = id;
    dd->owner = ctx->current_panel;
    dd->anchor = anchor;
    // Emptied because the close above keeps the last rectangle, which would otherwise stand for a
    // popup that has not been laid out yet.
    dd->popup = UiRect{0, 0, 0, 0};
    dd->focus_search = 1;
}

bool ui_dropdown_is_open(const UiContext* ctx, const char* label)
{
    UI_ASSERT(ctx);
    UI_ASSERT(label);
    return ctx->dd.open_id != UI_ID_NONE && ctx->dd.open_id == ui_get_id(ctx, label);
}

// Call it after the toggle that opens the dropdown, since opening goes through a close that clears
// popup_panel. Setting a panel needs an open dropdown and a live panel other than the owner;
// clearing works at any time.
void ui_dropdown_set_popup_panel(UiContext* ctx, UiPanel* panel)
{
    UI_ASSERT(ctx);
    if (!panel) {
        ctx->dd.popup_panel = NULL;
        return;
    }
    UI_ASSERT(ctx->dd.open_id != UI_ID_NONE);
    UI_ASSERT(panel != ctx->dd.owner);
    UI_ASSERT(panel->alive);
    ctx->dd.popup_panel = panel;
}

static bool ui__dd_owned_here(const UiContext* ctx)
{
    return ctx->dd.open_id != UI_ID_NONE && ctx->current_panel && ctx->dd.owner == ctx->current_panel;
}

// A left press outside both the popup and the anchor closes. With an empty popup rectangle
// (a caller popup not drawn yet) only the anchor counts, and presses do not close.
static void ui__dd_close_on_outside_press(UiContext* ctx, bool popup_counts)
{
    const UiInput* in = &ctx->input;
    const UiDropdownState* dd = &ctx->dd;
    if (!in->pressed[0] || !popup_counts) return;
    // A press on the anchor is left to the opening button: closing here would let a following
    // toggle find nothing open and open the dropdown again.
    if (ui__rect_contains(dd->popup, in->mouse_x, in->mouse_y) || ui__rect_contains(dd->anchor, in->mouse_x, in->mouse_y)) return;
    ui_dropdown_close(ctx);
}

void ui_dropdown_end(UiContext* ctx, UiRect popup)
{
    UI_ASSERT(ctx);
    if (!ui__dd_owned_here(ctx)) return;
    UiDropdownState* dd = &ctx->dd;
    // Without a size yet, the stored rectangle and dd_frame stay as they are and presses are
    // ignored, but Escape still closes.
    bool sized = popup.w > 0.0f && popup.h > 0.0f;
    if (sized) {
        dd->popup = popup;
        dd->dd_frame = ctx->frame_index;
    }
    if (ctx->input.escape) {
        ui_dropdown_close(ctx);
        return;
    }
    ui__dd_close_on_outside_press(ctx, sized);
}

// ---- The popup list -----------------------------------------------------------------------

struct UiDdLayout {
    float row_h;      // r
    float search_h;   // s
    float list_h;     // l
    uint32_t rows;    // filtered rows plus the left-out note
};

// Moves scroll_y by the least that brings the highlighted row fully into view. With rows of 30 and
// a list height of 240, highlight 10 spans 300 to 330, so scroll_y goes from 0 to 90; going back
// to highlight 2, whose top is at 60, then sets it to 60.
static void ui__dd_scroll_to_highlight(UiContext* ctx, const UiDdLayout* lay)
{
    UiDropdownState* dd = &ctx->dd;
    float y = (float)dd->highlight * lay->row_h;
    if (dd->scroll_y > y) dd->scroll_y = y;
    if (y + lay->row_h > lay->list_h + dd->scroll_y) dd->scroll_y = y + lay->row_h - lay->list_h;
    if (dd->scroll_y < 0.0f) dd->scroll_y = 0.0f;
}

static void ui__dd_draw_search(UiContext* ctx, UiRect popup, float row_h)
{
    UiDropdownState* dd = &ctx->dd;
    if (dd->focus_search) {
        // The focus is set before the field runs and under the label it is drawn with, so the two
        // ids agree. Caret and selection anchor both go to the end of the query, so nothing is
        // selected.
        ctx->focus_id = ui_get_id(ctx, "dd_search");
        ctx->text.caret = ctx->text.sel_anchor = dd->query_len;
        ctx->text.scroll_x = 0.0f;
        dd->focus_search = 0;
    }
    ui_set_cursor_pos(ctx, UiVec2{popup.x, popup.y});
    ui__input_text_impl(ctx, "dd_search", "Search\xE2\x80\xA6", dd->query, UI_DD_QUERY_CAP, &dd->query_len,
                        UiVec2{popup.w, row_h}, true, false, false, -1.0f, -1.0f, false, 0, -1.0f);
}

// The last row's text when the filter leaves `left_out` items unlisted.
static void ui__dd_note(char out[80], uint32_t left_out)
{
    snprintf(out, 80, "%u more not listed: type to search", left_out);
}

// Draws the rows and returns the filtered position pressed this frame, or -1.
static int32_t ui__dd_draw_list(UiContext* ctx, const char* const* items, uint32_t item_count, UiRect popup,
                                const UiDdLayout* lay, uint32_t left_out)
{
    UiDropdownState* dd = &ctx->dd;
    const UiTheme* t = &ctx->theme;
    const UiInput* in = &ctx->input;
    float r = lay->row_h;
    UiRect list = {popup.x, popup.y + lay->search_h, popup.w, lay->list_h};
    UiScrollArea area = ui_scroll_begin(ctx, "dd_list", list, (float)lay->rows * r, r, &dd->scroll_y);
    UI_ASSERT(ctx->dd.scroll_y >= 0.0f);
    float cap = ui_text_cap_height(ctx, t->font_md, 0);
    // Row rectangles are not cut to the list. Scrolled by 10, row 0 reaches 10 above the list, so
    // without the test against the list a press at the bottom of the search field would also pick
    // that row.
    bool mouse_in_list = ui__rect_contains(list, in->mouse_x, in->mouse_y) && ctx->hovered == ctx->current_panel;
    int32_t chosen = -1;
    for (uint32_t j = 0; j < lay->rows; j++) {
        UiRect row = {list.x, list.y + (float)j * r - dd->scroll_y, area.content_w, r};
        if (!ui__rect_overlaps(row, list)) continue;
        // Only the last row can be the note: it comes right after the filtered items and takes
        // neither hover nor press.
        bool note = j >= dd->filtered_count;
        bool under = mouse_in_list && ui__rect_contains(row, in->mouse_x, in->mouse_y) && !note;
        bool lit = !note && ((int32_t)j == dd->highlight || under);
        ui_draw_rect_rounded_bordered(ctx, row, t->radius, lit ? t->button_hover_bg : t->panel_bg,
                                      lit ? t->button_hover_border : t->button_border);
        char note_text[80];
        const char* text;
        if (note) {
            ui__dd_note(note_text, left_out);
            text = note_text;
        } else {
            UI_ASSERT((uint32_t)j < ctx->dd.filtered_count);
            uint32_t orig = dd->filtered[j];
            UI_ASSERT(orig < item_count);
            text = ui__dd_item(items, orig);
        }
        ui_draw_scissor_push(ctx, UiRect{row.x + t->gap, row.y, ui__maxf(0.0f, row.w - 2.0f * t->gap), r});
        // Centres by capital height: with r 30 and cap 10 the text sits 20 below the row's top, so
        // capitals rising 10 from there leave 10 free above and below.
        ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{row.x + t->gap, row.y + (cap + r) * 0.5f}, t->font_md,
                          UI_ALIGN_LEFT, note ? t->text_muted : t->text_normal, 0, 0.0f, 0);
        ui_draw_scissor_pop(ctx);
        if (under) {
            ui_request_cursor(ctx, UI_CURSOR_HAND);
            if (in->pressed[0]) chosen = (int32_t)j;
        }
    }
    ui_draw_scissor_pop(ctx);
    return chosen;
}

bool ui_dropdown_popup_list(UiContext* ctx, const char* const* items, uint32_t item_count, uint32_t* picked)
{
    UI_ASSERT(ctx);
    UI_ASSERT(picked);
    if (!ui__dd_owned_here(ctx)) return false;
    UI_ASSERT(items);
    UiDropdownState* dd = &ctx->dd;
    UiPanel* owner = dd->owner;
    UI_ASSERT(owner->layer_span >= 2u);
    if (item_count == 0) {
        ui_dropdown_close(ctx);
        return false;
    }
    const UiTheme* t = &ctx->theme;
    const UiInput* in = &ctx->input;

    // The popup moves the layout cursor about; the caller's layout continues where it was.
    UiVec2 saved_cursor = ctx->cursor;
    float saved_line_top = ctx->line_top, saved_line_h = ctx->line_h;
    UiRect saved_item = ctx->last_item;
    UiId saved_item_id = ctx->last_item_id;
    UiLayoutFrame saved_frame;
    UiLayoutFrame* top = ctx->layout.frame_depth ? &ctx->layout.frames[ctx->layout.frame_depth - 1] : NULL;
    if (top) saved_frame = *top;

    // 1.
    dd->drawing_popup = 1;
    // From here to step 10 there is no early return: the layer, the clip, drawing_popup and the
    // saved layout are all put back before the dropdown may close.
    ui_set_layer(ctx, owner->layer_base + 1u);

    // 2. Filter with the present query.
    bool searchable = item_count > (uint32_t)UI_DD_VISIBLE_ROWS_MAX;
    // A list that has shrunk to the visible rows loses its search field, so a leftover query would
    // hide items with no way to edit it.
    if (!searchable && dd->query_len > 0) {
        dd->query[0] = '\0';
        dd->query_len = 0;
    }
    // This pass sizes the popup: its background has to be drawn before the search field, which may
    // still change the query.
    uint32_t left_out_before = ui__dd_filter(ctx, items, item_count);

    // 3. Geometry. Widths over the listed part only: a list far past the cap would cost a
    //    measurement per item every frame.
    UiDdLayout lay;
    lay.row_h = 2.0f * t->pad + t->icon_px;
    float w = dd->anchor.w;
    // Measures items and not the filtered list, so the width does not change as the query narrows
    // it.
    uint32_t measured = ui__minu(item_count, UI_DD_ITEMS_MAX);
    for (uint32_t i = 0; i < measured; i++) {
        const char* s = ui__dd_item(items, i);
        w = ui__maxf(w, ui_text_measure_width(ctx, s, (uint32_t)strlen(s), t->font_md, 0, 0.0f) + 2.0f * t->gap);
    }
    if (item_count > UI_DD_ITEMS_MAX) {
        // Wide enough for the note with the most unlisted items any query can leave, so the
        // width holds still while the user types.
        char note[80];
        ui__dd_note(note, item_count - UI_DD_ITEMS_MAX);
        w = ui__maxf(w, ui_text_measure_width(ctx, note, (uint32_t)strlen(note), t->font_md, 0, 0.0f) + 2.0f * t->gap);
    }
    if (searchable) w += UI__DD_SCROLL_BAR_DP * ui_dpi_scale(ctx) + t->gap;
    lay.search_h = searchable ? lay.row_h : 0.0f;
    UiRect popup = {dd->anchor.x, dd->anchor.y + dd->anchor.h, w, 0.0f};

    uint32_t rows_before = dd->filtered_count + (left_out_before > 0 ? 1u : 0u);
    // With rows of 30, 20 matches under a search field give 30 + 8 * 30 = 270, and 3 matches give
    // 30 + 3 * 30 = 120.
    popup.h = lay.search_h + (float)ui__minu(rows_before, UI_DD_VISIBLE_ROWS_MAX) * lay.row_h;
    dd->popup = popup;
    dd->dd_frame = ctx->frame_index;

    // 4.
    ui_draw_scissor_push_overlay(ctx, popup);
    ui_draw_rect_rounded_bordered(ctx, popup, t->radius, t->panel_bg, t->button_border);

    // 5. Search band.
    if (searchable) ui__dd_draw_search(ctx, popup, lay.row_h);

    // 6. Filter again with the query as edited this frame; the rows follow at once, the
    //    popup's height one frame later.
    uint32_t left_out = ui__dd_filter(ctx, items, item_count);
    uint32_t c = dd->filtered_count;
    lay.rows = c + (left_out > 0 ? 1u : 0u);
    lay.list_h = (float)ui__minu(lay.rows, UI_DD_VISIBLE_ROWS_MAX) * lay.row_h;
    float list_h = lay.list_h, row_h = lay.row_h;
    UI_ASSERT(list_h <= (float)UI_DD_VISIBLE_ROWS_MAX * row_h + 0.5f);

    // 7. Keyboard.
    int32_t enter_choice = -1;
    // Remembered so that step 8 scrolls only when the highlight has moved; scrolling to it every
    // frame would undo the user's own scrolling.
    int32_t h0 = dd->highlight;
    if (c > 0) {
        // Keys apply in the order typed: from highlight 0, Down, Down, Enter in one frame chooses
        // position 2. Adding ci before taking 1 lets Up wrap: with 5 rows, (0 + 5 - 1) % 5 = 4.
        // The note row is not counted, and c > 0 keeps the remainder from dividing by 0.
        for (uint32_t k = 0; k < in->key_count; k++) {
            int32_t h = dd->highlight, ci = (int32_t)c;
            if (in->keys[k] == UI_KEY_UP) dd->highlight = (h + ci - 1) % ci;
            else if (in->keys[k] == UI_KEY_DOWN) dd->highlight = (h + 1) % ci;
            else if (in->keys[k] == UI_KEY_ENTER && h >= 0 && h < ci) enter_choice = h;
        }
    }
    // The filter may have shortened the list under the highlight: 6 with 3 rows left becomes 2,
    // and an empty list gives 0.
    if (dd->highlight >= (int32_t)c) dd->highlight = c < 2 ? 0 : (int32_t)c - 1;
    if (dd->highlight < 0) dd->highlight = 0;

    // 8.
    if (dd->highlight != h0) ui__dd_scroll_to_highlight(ctx, &lay);

    // 9.
    int32_t mouse_choice = ui__dd_draw_list(ctx, items, item_count, popup, &lay, left_out);

    // 10.
    ui_draw_scissor_pop(ctx);
    ui_set_layer(ctx, owner->layer_base);
    dd->drawing_popup = 0;
    ctx->cursor = saved_cursor;
    ctx->line_top = saved_line_top;
    ctx->line_h = saved_line_h;
    ctx->last_item = saved_item;
    ctx->last_item_id = saved_item_id;
    if (top) *top = saved_frame;

    // 11.
    if (in->escape) {
        ui_dropdown_close(ctx);
        return false;
    }
    // 12. A mouse choice wins over an Enter choice.
    int32_t choice = mouse_choice >= 0 ? mouse_choice : enter_choice;
    if (choice >= 0) {
        // The choice is a position in the filtered list, not in items: if the query leaves items 4
        // and 9, position 1 reports 9.
        UI_ASSERT((uint32_t)choice < ctx->dd.filtered_count);
        *picked = dd->filtered[choice];
        ui_dropdown_close(ctx);
        return true;
    }
    // 13.
    ui__dd_close_on_outside_press(ctx, true);
    return false;
}
