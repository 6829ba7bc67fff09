// Lays out, draws and handles input for a list of rows described anew each frame. ui_list picks
// one of three paths: grouped when section_count is set, else reorder, else select. The flat paths
// turn the visible span into a range of slots and visit just those; the grouped path first sorts
// the rows that pass the search into sections held in the frame arena, then walks one y cursor
// down headers and rows. Scroll, query and collapsed keys persist in the caller's UiListState and
// a drag in its UiReorder, so both must outlive the frame. Measuring and drawing share the stride
// and band helpers, and their sums have to stay equal or the scroll range no longer fits the rows.
#define UI_ASSERT_SOURCE "app/src/toolkit/ui_list.cpp"
#include "toolkit/ui_list.h"

#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_internal.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_list, "app/src/toolkit/ui_list.cpp")

#define LIST_CHECK(cond, message) OS_CHECK(ui_list_fatal, cond, message)

static const char* const UI_LIST_SEARCH_DEFAULT = "Search";
static const char* const UI_LIST_GROUP_DEFAULT = "Group";
static const char* const UI_LIST_SCROLL_ID = "ui_list";
static const char* const UI_LIST_ROW_SCOPE = "ui_list_row";
static const char* const UI_LIST_ARROW_COLLAPSED = "\xE2\x96\xB8";  // ▸
static const char* const UI_LIST_ARROW_EXPANDED = "\xE2\x96\xBE";   // ▾
// Multiplied by the DPI scale where it is used, while the sizes taken from the theme are used as
// they are.
static const float UI_LIST_SCROLLBAR_DP = 6.0f;
// Length limit for a section name in its header; the buffer there has one byte more.
enum { UI_LIST_NAME_MAX = 63 };

// ---- Helpers ------------------------------------------------------------------------------

static float list__stride(const UiContext* ctx, const UiListDesc* d) { return d->row_height + ui_theme(ctx)->gap; }
// Height of a section header: with pad 6 and icon_px 16 it is 2 * 6 + 16 = 28.
static float list__band_h(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }
// The field is drawn at the top of this band, so both gaps lie between it and the first section.
static float list__search_band_h(const UiTheme* t) { return t->input_h + 2.0f * t->gap; }

static bool list__ci_contains(const char* hay, const char* needle, uint32_t needle_len)
{
    LIST_CHECK(hay, "ui__list_ci_contains: hay NULL");
    return ui__contains_ascii_nocase(hay, needle, needle_len);
}

// Keys that differ only after character 36 count as the same section. Stored keys are cut at the
// same length, so a longer key still equals its stored copy.
static bool list__key_equal(const char* a, const char* b) { return strncmp(a, b, UI_LIST_KEY_LEN) == 0; }

// With no state or an empty query every row passes and label_of is not called, so only a list that
// is being searched needs labels here.
bool ui__list_row_matches(const UiListDesc* d, int32_t row)
{
    LIST_CHECK(row >= 0, "ui__list_row_matches: negative index");
    const UiListState* st = d->state;
    if (!st || st->query_len == 0) return true;
    LIST_CHECK(d->label_of, "ui__list_row_matches: search needs label_of");
    // Keeps the length inside the query buffer: a stored length of 64 or more is read as 63.
    uint32_t qn = st->query_len < UI_LIST_QUERY_CAP ? st->query_len : UI_LIST_QUERY_CAP - 1;
    return list__ci_contains(d->label_of(row, d->user), st->query, qn);
}

static bool ui__list_wants_search(const UiListDesc* d)
{
    LIST_CHECK(d->count >= 0, "ui__list_wants_search: negative count");
    // Tests the total row count, not the rows that pass the search, so the field does not vanish
    // while typing narrows the list.
    return d->search == 1 && d->count >= UI_LIST_SEARCH_MIN_ROWS;
}

// The sections of a grouped list this frame: per section the rows that pass the search, in
// index order (rows[first[s] .. first[s] + count[s]]), from the frame arena.
struct UiListGroups {
    // Set to 0 when an array could not be allocated, so loops over the sections never touch the
    // NULL pointers.
    int32_t section_count;
    int32_t shown;  // sections with at least one passing row
    int32_t* count;
    int32_t* first;
    int32_t* rows;
};

// Asks for at least one element: list__groups takes NULL to mean a full arena, and a list with no
// rows must not depend on what a request for 0 bytes returns.
static int32_t* list__ints(UiContext* ctx, int32_t n)
{
    return (int32_t*)ui_arena_alloc(ctx, (uint32_t)(n > 0 ? n : 1) * (uint32_t)sizeof(int32_t), alignof(int32_t));
}

// A counting sort of the passing rows by section: count them, turn the counts into start offsets,
// then place each row. Rows 0..4 in sections 1, 0, 1, none, 0 give count {2, 2}, first {0, 2} and
// rows {1, 4, 0, 2}. Returns false only when the arena has no room; the arrays last no longer than
// the frame arena's contents.
static bool list__groups(UiContext* ctx, const UiListDesc* d, UiListGroups* g)
{
    memset(g, 0, sizeof *g);
    int32_t s = d->section_count(d->user);
    LIST_CHECK(s >= 0, "ui__list_grouped_sections: negative section count");
    LIST_CHECK(d->count >= 0, "ui__list_flat: negative count");
    g->section_count = s;
    // Success with nothing to show: the arrays stay NULL and shown stays 0.
    if (s == 0) return true;
    // Data files, states or maps can make any number of sections and rows: sized per frame
    // from the frame arena. When it is full the frame draws nothing more anyway.
    g->count = list__ints(ctx, s);
    g->first = list__ints(ctx, s);
    int32_t* fill = list__ints(ctx, s);
    int32_t* group_of = list__ints(ctx, d->count);
    g->rows = list__ints(ctx, d->count);
    if (!g->count || !g->first || !fill || !group_of || !g->rows) {
        g->section_count = 0;
        return false;
    }
    // Only the counts need clearing, since they are incremented; the other arrays are written
    // before they are read.
    memset(g->count, 0, (size_t)s * sizeof(int32_t));
    for (int32_t r = 0; r < d->count; r++) {
        int32_t sec = d->row_group(r, d->user);
        // The result is kept per row so that the placing pass below uses exactly the rows counted
        // here. Asking the callbacks a second time could give another answer and overrun a
        // section's part of rows.
        group_of[r] = (sec >= 0 && sec < s && ui__list_row_matches(d, r)) ? sec : -1;
        if (group_of[r] >= 0) g->count[sec]++;
    }
    int32_t at = 0;
    for (int32_t i = 0; i < s; i++) {
        // first keeps the section's start, while fill moves on as its rows are placed.
        g->first[i] = fill[i] = at;
        at += g->count[i];
        if (g->count[i] > 0) g->shown++;
    }
    // Going through the rows in index order keeps that order inside each section.
    for (int32_t r = 0; r < d->count; r++)
        if (group_of[r] >= 0) g->rows[fill[group_of[r]]++] = r;
    return true;
}

static bool list__collapsed(const UiListState* st, const char* key)
{
    // The second bound keeps the scan inside the array even if the stored count is too large.
    for (int32_t i = 0; i < st->collapsed_count && i < UI_LIST_COLLAPSED_MAX; i++)
        if (list__key_equal(st->collapsed[i], key)) return true;
    return false;
}

static const char* list__key(const UiListDesc* d, int32_t section)
{
    // A NULL key reads as the empty key, so all sections without a key collapse and expand
    // together.
    const char* k = d->group_key(section, d->user);
    return k ? k : "";
}

// ---- Measure ------------------------------------------------------------------------------

static float list__flat_height(const UiContext* ctx, const UiListDesc* d)
{
    if (d->count <= 0) return 0.0f;
    // The last row has no gap after it: 3 rows of 20 with a gap of 4 take 3 * 24 - 4 = 68.
    return list__stride(ctx, d) * (float)d->count - ui_theme(ctx)->gap;
}

// The sections' height for the given groups (no search band).
static float list__grouped_content(const UiContext* ctx, const UiListDesc* d, const UiListGroups* g)
{
    const UiTheme* t = ui_theme(ctx);
    float stride = list__stride(ctx, d);
    // Reads the state without a test, so callers check it for NULL first.
    bool query = d->state->query_len > 0;
    float h = 0.0f;
    for (int32_t s = 0; s < g->section_count; s++) {
        int32_t e = g->count[s];
        if (e <= 0) continue;
        // With a single section to show there is no header and no closing gap, and its collapsed
        // mark is ignored; ui__list_grouped makes the same choice.
        if (g->shown < 2) {
            h += stride * (float)e;
            continue;
        }
        h += list__band_h(t);
        // A query opens collapsed sections so that matches are not hidden. With a stride of 24, a
        // band of 28 and a gap of 4, a section of 3 rows adds 28 + 72 + 8 = 108 when open and 28 +
        // 8 = 36 when collapsed.
        if (query || !list__collapsed(d->state, list__key(d, s))) h += stride * (float)e;
        h += 2.0f * t->gap;
    }
    return h;
}

float ui_list_measure(UiContext* ctx, const UiListDesc* d)
{
    LIST_CHECK(ctx, "ui_list_measure: ctx NULL");
    LIST_CHECK(d, "ui_list_measure: p NULL");
    if (!d->section_count) return list__flat_height(ctx, d);
    LIST_CHECK(d->state, "ui_list_measure: grouped needs state");
    float h = ui__list_wants_search(d) ? list__search_band_h(ui_theme(ctx)) : 0.0f;
    UiListGroups g;
    // If the arena is full only the search band is counted, and the maximum below still returns at
    // least one row height.
    if (list__groups(ctx, d, &g)) h += list__grouped_content(ctx, d, &g);
    return ui__maxf(d->row_height, h);
}

// Does the whole grouping again for one number, taking arena space each time; 0 also stands for a
// full arena.
int32_t ui__list_shown_sections(UiContext* ctx, const UiListDesc* d)
{
    UiListGroups g;
    return list__groups(ctx, d, &g) ? g.shown : 0;
}

// ---- Rows ---------------------------------------------------------------------------------

static void ui__list_row_chrome(UiContext* ctx, UiRect r, bool filled_active, bool hovered, bool highlighted)
{
    LIST_CHECK(r.h > 0.0f, "ui__list_row_chrome: empty row");
    const UiTheme* t = ui_theme(ctx);
    // The active fill wins over the hover fill, so a selected row under the mouse keeps its
    // selected look and shows the hover only in its border.
    uint32_t fill = filled_active ? t->button_active_bg : hovered ? t->button_hover_bg : t->button_bg;
    uint32_t border = highlighted ? t->button_hover_border : t->button_border;
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, fill, border);
    ui_flash_draw(ctx, r, t->radius);
}

static void ui__list_paint_label(UiContext* ctx, const UiListDesc* d, UiRect r, const char* label)
{
    LIST_CHECK(r.h > 0.0f, "ui__list_paint_label: empty row");
    if (!label || !label[0]) return;
    const UiTheme* t = ui_theme(ctx);
    float inner = ui__maxf(0.0f, r.w - 2.0f * t->gap);
    // Too narrow for text: stops before a scissor of next to no width is pushed.
    if (inner <= 1.0f) return;
    uint32_t len = (uint32_t)strlen(label);
    float x = r.x + t->gap;
    // Centres on the full row width. In a row 100 wide a label of 60 starts 20 in; one of 120
    // starts 10 left of the row, and the scissor below cuts it at both ends.
    if (d->center_labels) x = r.x + (r.w - ui_text_measure_width(ctx, label, len, t->font_md, 0, 0.0f)) * 0.5f;
    // Centres the capital letters, not the line box: cap height 10 in a row of 30 puts the
    // baseline 20 down, leaving 10 above and 10 below.
    float baseline = r.y + (ui_text_cap_height(ctx, t->font_md, 0) + r.h) * 0.5f;
    ui_draw_scissor_push(ctx, UiRect{r.x + t->gap, r.y, inner, r.h});
    ui__push_text_cmd(ctx, label, len, UiVec2{x, baseline}, t->font_md, UI_ALIGN_LEFT, t->text_normal, 0, 0.0f, 0);
    ui_draw_scissor_pop(ctx);
}

static void ui__list_row_body(UiContext* ctx, const UiListDesc* d, int32_t row, UiRect r, bool selected)
{
    // draw_row replaces the label completely and draws without a scissor of its own from here.
    // Select lists do not come this way: their buttons always show label_of.
    if (d->draw_row) {
        d->draw_row(ctx, row, r, selected, d->user);
        return;
    }
    LIST_CHECK(d->label_of, "ui__list_row_body: need draw_row or label_of");
    ui__list_paint_label(ctx, d, r, d->label_of(row, d->user));
}

static bool list__selected(const UiListDesc* d, int32_t row) { return d->is_selected && d->is_selected(row, d->user); }

// The rows [first, last) whose slots can meet the vertical span [top, bottom).
static void list__slot_span(const UiContext* ctx, const UiListDesc* d, float top, float bottom, int32_t* first,
                            int32_t* last)
{
    float stride = list__stride(ctx, d);
    // One spare slot on each side absorbs rounding. With rows from y 100, a stride of 24 and a
    // span of 148 to 220, this gives floor(2) - 1 = 1 and ceil(5) + 1 = 6, so rows 1 to 5. The
    // values stay doubles until they are clamped to 0..count, because converting an out-of-range
    // value to int32_t is undefined.
    double a = floor(((double)top - d->rect.y) / stride) - 1.0;
    double b = ceil(((double)bottom - d->rect.y) / stride) + 1.0;
    *first = a < 0.0 ? 0 : a > d->count ? d->count : (int32_t)a;
    *last = b < 0.0 ? 0 : b > d->count ? d->count : (int32_t)b;
}

// Takes a slot, a position on screen, which during a drag can differ from the row's index.
static UiRect ui__list_flat_row_rect(const UiContext* ctx, const UiListDesc* d, int32_t slot)
{
    LIST_CHECK(slot >= 0, "ui__list_flat_row_rect: negative slot");
    // A panel squeezed by its grip can hand the list no width: rows then take none.
    return UiRect{d->rect.x, d->rect.y + (float)slot * list__stride(ctx, d), ui__maxf(0.0f, d->rect.w),
                  d->row_height};
}

// ---- Select list --------------------------------------------------------------------------

static void ui__list_flat_select(UiContext* ctx, const UiListDesc* d)
{
    LIST_CHECK(d->label_of, "ui__list_flat_select: select needs label_of");
    LIST_CHECK(!d->reorder_state, "ui__list_flat_select: reorder set on select list");
    // Rows out of sight would be culled by the buttons anyway; they are not visited at all,
    // so a list of thousands costs what its visible rows cost.
    UiRect vis = ui__visible_area(ctx);
    int32_t first = 0, last = 0;
    list__slot_span(ctx, d, vis.y, vis.y + vis.h, &first, &last);
    if (d->rect.w <= 0.0f) last = first;  // no width, no buttons
    UiVec2 size = {ui__maxf(0.0f, d->rect.w), d->row_height};
    for (int32_t i = first; i < last; i++) {
        UiRect r = ui__list_flat_row_rect(ctx, d, i);
        ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
        ui_push_id(ctx, UI_LIST_ROW_SCOPE);
        // The index is part of the button's id, so rows with equal labels stay apart. The id
        // follows the position, not the content, when rows are inserted or removed.
        ui_push_id_int(ctx, (uint32_t)i);
        const char* label = d->label_of(i, d->user);
        bool sel = list__selected(d, i);
        bool clicked = d->center_labels ? ui_button_toggle(ctx, label ? label : "", size, sel)
                                        : ui_button_toggle_left(ctx, label ? label : "", size, sel);
        ui_pop_id(ctx);
        ui_pop_id(ctx);
        // Runs after both ids are popped, outside the row's id scope. The loop keeps the bounds
        // worked out before it, so the callbacks must still accept the later indices after
        // on_select has changed the data.
        if (clicked && d->on_select) d->on_select(i, d->user);
    }
    // The cursor ends where the last row's button leaves it, drawn or not.
    if (d->count > 0 && last < d->count) {
        UiRect r = ui__list_flat_row_rect(ctx, d, d->count - 1);
        ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
        // Makes the move the last row's button would have made, so what the panel places next
        // lands below the full list and not below the last visible row.
        ui__advance_cursor(ctx, size);
    }
}

// ---- Reorder list -------------------------------------------------------------------------

static UiRect list__hit_area(const UiContext* ctx, const UiListDesc* d)
{
    if (d->hit_rect.h > 0.0f) return d->hit_rect;
    UiRect r = d->rect;
    // A flat list need only give a position and a width, so a missing height is filled in from the
    // row count.
    if (r.h <= 0.0f) r.h = list__flat_height(ctx, d);
    return r;
}

// The row under the mouse (not in the gap between rows), or -1.
static int32_t list__row_at(const UiContext* ctx, const UiListDesc* d, float mx, float my)
{
    if (d->count <= 0) return -1;
    // With a stride of 24 and rows of 20, a mouse 45 below the top gives floor(1.875) = 1. Row 1
    // covers 24 to 44, so the rectangle test at the end rejects it as the gap. The range is
    // checked before the conversion to an integer.
    double i = floor(((double)my - d->rect.y) / list__stride(ctx, d));
    if (i < 0.0 || i >= (double)d->count) return -1;
    int32_t row = (int32_t)i;
    return ui__rect_contains(ui__list_flat_row_rect(ctx, d, row), mx, my) ? row : -1;
}

static void ui__list_reorder_draw_floating(UiContext* ctx, const UiListDesc* d, const UiReorder* rs)
{
    LIST_CHECK(rs->dragged_row < d->count, "ui__list_reorder_draw_floating: origin past end");
    float stride = list__stride(ctx, d);
    float y = ui_input(ctx)->mouse_y - rs->grab_offset;
    // Keeps the floating row between the first and the last slot: with 5 rows and a stride of 24
    // it goes at most 96 below the top.
    float lo = d->rect.y, hi = d->rect.y + (float)(d->count - 1) * stride;
    y = y < lo ? lo : y > hi ? hi : y;
    UiRect r = {d->rect.x, y, d->rect.w, d->row_height};
    // Text draws after every rectangle of its layer: the floating row covers the rows it
    // passes only from the panel's top sub-layer.
    const UiPanel* p = d->panel;
    bool lift = p->layer_span > 1;
    if (lift) ui_set_layer(ctx, (uint32_t)p->layer_base + p->layer_span - 1u);
    ui__list_row_chrome(ctx, r, true, false, true);
    ui__list_row_body(ctx, d, rs->dragged_row, r, list__selected(d, rs->dragged_row));
    // Back to the panel's base layer, or whatever the panel draws after the list would land on the
    // top sub-layer too.
    if (lift) ui_set_layer(ctx, p->layer_base);
}

// The steps depend on their order: a press is recorded before the drag update reads it, the
// release acts on the slot that update chose, and the rows are drawn last so that they show the
// state after all events of this frame.
static void ui__list_flat_reorder(UiContext* ctx, const UiListDesc* d)
{
    LIST_CHECK(d->reorder_state, "ui__list_flat_reorder: reorder NULL");
    LIST_CHECK(d->on_move, "ui__list_flat_reorder: on_move NULL");
    UiReorder* rs = d->reorder_state;
    const UiInput* in = ui_input(ctx);
    UiPanel* panel = d->panel;
    float stride = list__stride(ctx, d);
    UiRect hit = list__hit_area(ctx, d);
    bool in_hit = hit.w > 0.0f && hit.h > 0.0f && d->count > 0 && ui__mouse_in(ctx, hit);
    // A release the list never saw (its panel was hidden mid-drag) must not leave a drag that
    // the next press would find still running.
    if (!in->down[0] && !in->released[0] && !ui_reorder_idle(rs)) ui_reorder_reset(rs);

    // 1. Press.
    if (in->pressed[0] && ui_panel_owns_hover(ctx, panel) && in_hit) {
        int32_t row = list__row_at(ctx, d, in->mouse_x, in->mouse_y);
        if (row >= 0) {
            UiRect r = ui__list_flat_row_rect(ctx, d, row);
            // on_press is asked before the drag state is touched; when it returns true,
            // ui_reorder_press is skipped and the press is left to the callback.
            bool consumed = d->on_press && d->on_press(row, r, UiVec2{in->mouse_x, in->mouse_y}, d->user);
            if (!consumed) ui_reorder_press(rs, row, r.y, in->mouse_x, in->mouse_y);
        }
    }
    // 2. Hover.
    bool dragging = ui_reorder_active(rs);
    bool owns_hover = ui_panel_owns_hover(ctx, panel) && in_hit;
    if (owns_hover && !dragging && list__row_at(ctx, d, in->mouse_x, in->mouse_y) >= 0)
        ui_request_cursor(ctx, UI_CURSOR_HAND);
    // 3. Drag.
    if (in->down[0] && ui_reorder_update(rs, in->mouse_x, in->mouse_y, d->count, d->rect.y, stride, d->row_height))
        ui_request_cursor(ctx, UI_CURSOR_GRABBING);
    // 4. Release.
    if (in->released[0]) {
        // No row was dragged, so the release can only be a click on the pressed row.
        if (rs->dragged_row < 0) {
            int32_t row = rs->pressed_row;
            // The list may have become shorter between press and release, so the remembered index
            // is checked again.
            if (row >= 0 && row < d->count) {
                UiRect r = ui__list_flat_row_rect(ctx, d, row);
                // The mouse must still be on the row it pressed; letting go elsewhere selects
                // nothing.
                if (r.w > 0.0f && r.h > 0.0f && ui__mouse_in(ctx, r)) {
                    if (d->on_select) d->on_select(row, d->user);
                    ui_flash_trigger(ctx, r);
                }
            }
        } else {
            LIST_CHECK(rs->drop_slot >= 0, "ui_reorder_active: drag without drop slot");
            // A row dropped back on its own slot reports no move.
            if (rs->dragged_row != rs->drop_slot) d->on_move(rs->dragged_row, rs->drop_slot, d->user);
        }
        // Reset only after the callbacks, which need the row and slot held in rs. The drawing
        // below then finds no drag and puts each row at its own slot.
        ui_reorder_reset(rs);
    }

    // 5. Rows at their slots, only those in sight.
    dragging = ui_reorder_active(rs);
    UiRect vis = ui__visible_area(ctx);
    // With a hit_rect the rows outside it are not drawn either, so it bounds both input and
    // drawing.
    if (d->hit_rect.h > 0.0f) vis = d->hit_rect;
    int32_t first = 0, last = 0;
    list__slot_span(ctx, d, vis.y, vis.y + vis.h, &first, &last);
    // During a drag a row can be drawn one slot away from its index.
    if (dragging) {
        first = first > 0 ? first - 1 : 0;
        last = last < d->count ? last + 1 : d->count;
    }
    for (int32_t i = first; i < last; i++) {
        // Left out here because it is drawn after the loop, over the rows it passes.
        if (dragging && i == rs->dragged_row) continue;
        int32_t slot = dragging ? ui_reorder_visual_slot(rs, i) : i;
        UiRect r = ui__list_flat_row_rect(ctx, d, slot);
        // The slot range is wider than what can be seen, so each row is still tested by its real
        // position.
        if (!ui__rect_overlaps(r, vis)) continue;
        // During a drag no other row lights up under the mouse.
        bool hovered = !dragging && ui_panel_owns_hover(ctx, panel) && ui__mouse_in(ctx, r);
        bool pressed = !dragging && rs->pressed_row == i && in->down[0];
        bool selected = list__selected(d, i);
        ui__list_row_chrome(ctx, r, pressed || selected, hovered, hovered || pressed || selected);
        ui__list_row_body(ctx, d, i, r, selected);
    }
    // 6. The dragged row floats over the others.
    if (dragging) ui__list_reorder_draw_floating(ctx, d, rs);
}

// ---- Grouped list -------------------------------------------------------------------------

static void ui__list_draw_header(UiContext* ctx, const UiListDesc* d, int32_t section, UiRect band, bool collapsed,
                                 int32_t shown_rows)
{
    const UiTheme* t = ui_theme(ctx);
    const char* name = d->group_name(section, d->user);
    LIST_CHECK(name, "ui__list_draw_header: name NULL");
    char upper[UI_LIST_NAME_MAX + 1];
    // An empty name shows the default heading; a NULL one is fatal above.
    ui_kit_upper_ascii(name[0] ? name : UI_LIST_GROUP_DEFAULT, upper, UI_LIST_NAME_MAX);
    float baseline = band.y + (ui_text_cap_height(ctx, t->font_md, 0) + band.h) * 0.5f;
    const char* arrow = collapsed ? UI_LIST_ARROW_COLLAPSED : UI_LIST_ARROW_EXPANDED;
    ui__push_text_cmd(ctx, arrow, (uint32_t)strlen(arrow), UiVec2{band.x, baseline}, t->font_md, UI_ALIGN_LEFT,
                      t->text_muted, 0, 0.0f, 0);
    // The name starts at a fixed distance from the band's edge, not after the arrow's measured
    // width, so it does not shift when the arrow changes.
    ui__push_text_cmd(ctx, upper, (uint32_t)strlen(upper), UiVec2{band.x + t->icon_px + t->gap, baseline},
                      t->font_md, UI_ALIGN_LEFT, t->text_normal, 0, 0.0f, 0);
    char num[16];
    // The number is of the rows that pass the search, not of all rows in the section. A 32-bit
    // integer takes at most 11 characters, so it fits the buffer.
    snprintf(num, sizeof num, "%d", (int)shown_rows);
    float nw = ui_text_measure_width(ctx, num, (uint32_t)strlen(num), t->font_sm, 0, 0.0f);
    // Right-aligned by its measured width: a number 12 wide in a band of 200 starts at 188.
    ui_kit_hint(ctx, UiRect{band.x + band.w - nw, band.y, nw, band.h}, num);
}

static void ui__list_toggle_key(UiListState* st, const char* key)
{
    int32_t n = st->collapsed_count < UI_LIST_COLLAPSED_MAX ? st->collapsed_count : UI_LIST_COLLAPSED_MAX;
    for (int32_t i = 0; i < n; i++) {
        if (!list__key_equal(st->collapsed[i], key)) continue;
        // Closes the hole: removing entry 1 of 5 moves 3 entries down. For the last entry the size
        // is 0 and nothing is copied.
        memmove(st->collapsed[i], st->collapsed[i + 1], (size_t)(n - i - 1) * sizeof st->collapsed[0]);
        st->collapsed_count = n - 1;
        return;
    }
    if (n >= UI_LIST_COLLAPSED_MAX) return;  // full: this section stays expanded
    // Cuts the key to 36 characters, which with the NUL exactly fill the entry.
    snprintf(st->collapsed[n], sizeof st->collapsed[n], "%.*s", (int)UI_LIST_KEY_LEN, key);
    st->collapsed_count = n + 1;
}

// Whatever is drawn, *cursor ends one stride per row further down, as list__grouped_content
// counted it; the next header is placed from there. A new early exit has to keep that.
static void ui__list_section_rows(UiContext* ctx, const UiListDesc* d, const UiListGroups* g, int32_t section,
                                  float* cursor, float width, UiRect view)
{
    float stride = list__stride(ctx, d);
    int32_t e = g->count[section];
    const int32_t* rows = g->rows + g->first[section];
    // Rows above the view only move the cursor.
    int32_t k = 0;
    if (*cursor + stride <= view.y) {
        // Jumps over rows above the view but keeps one spare: with the cursor at 0, the view at
        // 240 and a stride of 24, floor(10) - 1 = 9 rows are skipped and drawing goes on from 216.
        // The clamp to the row count comes before the conversion to an integer.
        double skip = floor(((double)view.y - *cursor) / stride) - 1.0;
        if (skip > 0.0) k = skip >= e ? e : (int32_t)skip;
    }
    *cursor += stride * (float)k;
    // The mouse must be inside the view, so the part of a row scrolled under the search field or
    // past the bottom edge takes no hover or click.
    bool owns = ui_panel_owns_hover(ctx, d->panel) && ui__mouse_in(ctx, view);
    for (; k < e; k++) {
        if (*cursor >= view.y + view.h) {  // the rest lie below the view
            *cursor += stride * (float)(e - k);
            return;
        }
        int32_t row = rows[k];
        UiRect r = {d->rect.x, *cursor, width, d->row_height};
        *cursor += stride;
        if (!ui__rect_overlaps(r, view)) continue;
        bool selected = list__selected(d, row);
        // Without on_select the rows get no frame, hover or click, just their body.
        if (d->on_select) {
            bool hovered = owns && ui__mouse_in(ctx, r);
            ui__list_row_chrome(ctx, r, selected, hovered, hovered || selected);
            if (hovered) {
                ui_request_cursor(ctx, UI_CURSOR_HAND);
                if (ui_panel_owns_click(ctx, d->panel, 0)) {
                    d->on_select(row, d->user);
                    ui_flash_trigger(ctx, r);
                }
            }
        }
        ui__list_row_body(ctx, d, row, r, selected);
    }
}

// The search field runs before the grouping so that typed text filters the rows in the same frame,
// and the scrollbar runs before the rows are placed so that they use the scroll it leaves.
static void ui__list_grouped(UiContext* ctx, const UiListDesc* d)
{
    // 1.
    LIST_CHECK(d->reorder != 1, "ui_list: grouped list cannot reorder");
    LIST_CHECK(d->state, "ui__list_grouped: state NULL");
    LIST_CHECK(d->group_key, "ui__list_grouped: group_key NULL");
    LIST_CHECK(d->group_name, "ui__list_grouped: group_name NULL");
    LIST_CHECK(d->row_group, "ui__list_grouped: row_group NULL");
    UiListState* st = d->state;
    const UiTheme* t = ui_theme(ctx);
    bool search = ui__list_wants_search(d);

    // 2.
    float top = d->rect.y, height = d->rect.h;
    if (search) {
        // A length that does not fit the buffer is dropped before the field receives it.
        if (st->query_len >= UI_LIST_QUERY_CAP) st->query_len = 0;
        const char* ph = d->search_placeholder ? d->search_placeholder : UI_LIST_SEARCH_DEFAULT;
        ui_kit_field(ctx, UiRect{d->rect.x, top, d->rect.w, t->input_h}, ph, st->query, UI_LIST_QUERY_CAP,
                     &st->query_len, true, NULL, &st->focus_request);
        top += list__search_band_h(t);
        height -= list__search_band_h(t);
    } else if (st->query_len > 0) {
        // Once the list is too short for the field, a leftover query would go on hiding rows with
        // no way to clear it.
        st->query[0] = '\0';
        st->query_len = 0;
    }

    // 3.
    UiListGroups g;
    // With a full arena nothing is drawn below the field. The return comes before the scissor is
    // pushed, so push and pop stay paired.
    if (!list__groups(ctx, d, &g)) return;
    float content = list__grouped_content(ctx, d, &g);
    st->content_height = content;
    float dpi = ui_dpi_scale(ctx);
    LIST_CHECK(dpi > 0.0f, "ui__list_grouped: DPI scale not positive");
    float bar = UI_LIST_SCROLLBAR_DP * dpi;
    // At least one row high, even when the search band has used up the panel's height.
    float view_h = ui__maxf(d->row_height, height);
    UiRect view = {d->rect.x, top, ui__maxf(0.0f, d->rect.w), view_h};
    ui_scrollbar_v_external(ctx, UI_LIST_SCROLL_ID, UiRect{d->rect.x + d->rect.w - bar, top, bar, view_h}, view,
                            content, list__stride(ctx, d), &st->scroll);
    ui_draw_scissor_push(ctx, view);

    // 4.
    float L = ui__maxf(0.0f, content > view_h ? d->rect.w - (bar + t->gap) : d->rect.w);
    // Content starts above the view by the scroll distance; headers and rows are placed from this
    // value down.
    float cursor = top - st->scroll;

    // 5.
    float N = list__band_h(t);
    bool query = st->query_len > 0;
    // Holds a clicked header's key until the loop is over. Toggling at once would change the
    // collapsed set partway through a frame whose content height was already worked out from the
    // old one.
    char toggle[UI_LIST_KEY_LEN + 1] = "";
    bool toggled = false;
    bool owns = ui_panel_owns_hover(ctx, d->panel) && ui__mouse_in(ctx, view);
    for (int32_t s = 0; s < g.section_count; s++) {
        if (g.count[s] <= 0) continue;
        if (g.shown < 2) {
            ui__list_section_rows(ctx, d, &g, s, &cursor, L, view);
            continue;
        }
        const char* key = list__key(d, s);
        // While searching, sections are drawn open but their collapsed marks are kept, so they
        // close again when the query is cleared. A click on a header still flips the mark, which
        // then shows only after the search.
        bool collapsed = !query && list__collapsed(st, key);
        UiRect band = {d->rect.x, cursor, L, N};
        if (ui__rect_overlaps(band, view)) ui__list_draw_header(ctx, d, s, band, collapsed, g.count[s]);
        if (L > 0.0f && owns && ui__mouse_in(ctx, band)) {
            ui_request_cursor(ctx, UI_CURSOR_GRAB);
            if (ui_panel_owns_click(ctx, d->panel, 0)) {
                // Copied, because the next group_key call may reuse the memory behind the pointer.
                snprintf(toggle, sizeof toggle, "%.*s", (int)UI_LIST_KEY_LEN, key);
                toggled = true;
            }
        }
        // Header, rows and two gaps are added whether or not they are in sight, in step with
        // list__grouped_content.
        cursor += N;
        if (!collapsed) ui__list_section_rows(ctx, d, &g, s, &cursor, L, view);
        cursor += 2.0f * t->gap;
    }

    // 6.
    ui_draw_scissor_pop(ctx);
    if (toggled) ui__list_toggle_key(st, toggle);
}

// ---- Entry --------------------------------------------------------------------------------

void ui_list(UiContext* ctx, const UiListDesc* d)
{
    LIST_CHECK(ctx, "ui_list: ctx NULL");
    LIST_CHECK(d, "ui_list: p NULL");
    LIST_CHECK(d->panel, "ui_list: panel NULL");
    LIST_CHECK(d->row_height > 0.0f, "ui_list: non-positive row height");
    // Tested before the reorder flag, so a grouped description never reaches the reorder path;
    // ui__list_grouped rejects the flag as fatal.
    if (d->section_count) {
        ui__list_grouped(ctx, d);
        return;
    }
    LIST_CHECK(d->count >= 0, "ui__list_flat: negative count");
    if (d->reorder == 1) ui__list_flat_reorder(ctx, d);
    else ui__list_flat_select(ctx, d);
}
