// ui_cell_panel's panel: creation, the common shape (hide, visible, hit test), the reload tick and
// the frame: header with the lit-state toggle, hint, tab strip, the scrolled content area and
// the Data tab's key/value view. The Objects tab's list and editor draw through a slot of
// `CellPanelObjectsHooks` (the object editor fills it).
#include "axes/cells.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_internal.h"
#include "editors/ui_cell_panel_objects.h"
#include "editors/ui_context_panel.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Builds the cell panel and draws it each frame from the state in g_cp, which the query and object
// modules fill. Init creates the panel and icons and publishes the panel's functions in a hook
// table, so the modules that feed it can call in through that table. A frame lays out header,
// hint, tabs and content from top to bottom, draws the open tab at its stored scroll offset, then
// handles wheel and scrollbar input, which shows in the content on the next frame. Data tab items
// are measured once per width, and the same layout routine then draws them, so both passes must
// agree. Hiding the panel flushes a waiting edit first, and the reload tick stays idle while such
// an edit waits.
OS_FATAL_MODULE(cpf, "app/src/editors/ui_cell_panel_frame.cpp")

#define CHECK(cond, msg) OS_CHECK(cpf_fatal, cond, msg)

static const float CPF_BASE_WIDTH_EM = 54.0f;
// Widths and heights in em follow the medium font: at 16 px the base width is 54 * 16 = 864 px and
// the least content height 37.5 * 16 = 600 px.
static const float CPF_MIN_CONTENT_EM = 37.5f;
static const float CPF_SCROLLBAR_DPI_PX = 6.0f;
static const float CPF_WHEEL_ROWS = 3.0f;
static const float CPF_THUMB_MIN_PX = 12.0f;
static const uint32_t CPF_WARNING_COLOR = 0xFF3232C8u;  // red 200, green 50, blue 50, opaque

// The metrics of one frame (or of the measuring outside one).
struct CpfMetrics {
    // P is the padding, G the gap, W the border, L a line box, R a full row, S the small font's
    // height, F the medium font's height and B the scrollbar's width.
    float P, G, W, L, R, S, F, B;
    float base_w, min_content_h;
};

// The panel's icons, on the 960-unit box whose origin is the bottom-left, drawn in the text's dark
// colour: the backend draws icons as they are, untinted.
static const char* const CPF_SVG[CP_ICON_COUNT] = {
    // A tray with an arrow pointing down into it.
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'><path d='M480-840V-380M300-560L480-380L660-560"
    "M180-420V-180H780V-420' fill='none' stroke='#170e0e' stroke-width='80' stroke-linecap='round' "
    "stroke-linejoin='round'/></svg>",
    // A waste bin: lid with handle, body narrowing to the bottom, two slats.
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'><path d='M160-760H800M380-760V-840H580V-760"
    "M240-760L280-120H680L720-760M420-620V-260M540-620V-260' fill='none' stroke='#170e0e' stroke-width='72' "
    "stroke-linecap='round' stroke-linejoin='round'/></svg>",
    // A chevron pointing down.
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'><path d='M220-600L480-340L740-600' "
    "fill='none' stroke='#170e0e' stroke-width='96' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    // A chevron pointing right.
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'><path d='M360-740L620-480L360-220' "
    "fill='none' stroke='#170e0e' stroke-width='96' stroke-linecap='round' stroke-linejoin='round'/></svg>",
};
static const char* const CPF_ICON_NAMES[CP_ICON_COUNT] = {"cp-download", "cp-delete", "cp-chevron",
                                                          "cp-chevron-right"};

// Private to the panel's shape and frame; the contents live in g_cp. The drag fields mean
// something only while dragging is set: the tab, mouse height and scroll offset at the moment the
// thumb was pressed.
static struct {
    UiContext* ctx;
    uint64_t icons[CP_ICON_COUNT];
    uint8_t dragging;
    uint32_t drag_tab;
    float drag_y, drag_offset;
} s_cpf;


// Read from the theme on each call, so a theme or DPI change reaches the next frame without a
// cache to refresh. With a 16 px font and 6 px padding, L is ceil(16 * 1.25) = 20 and R is 2 * 6 +
// 20 = 32.
static CpfMetrics cpf__metrics(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    CpfMetrics m;
    m.P = t->pad;
    m.G = t->gap;
    m.W = t->border;
    m.F = t->font_md;
    m.L = ceilf(t->font_md * 1.25f);
    m.R = 2.0f * m.P + m.L;
    m.S = t->font_sm_px;
    m.B = roundf(CPF_SCROLLBAR_DPI_PX * ui_dpi_scale(ctx));
    m.base_w = roundf(CPF_BASE_WIDTH_EM * m.F);
    m.min_content_h = roundf(CPF_MIN_CONTENT_EM * m.F);
    return m;
}

// The subset handed to code outside this panel shape, so rows drawn there line up with the Data
// tab's rows; scrollbar and panel sizes stay private here.
CpMetrics cp_metrics(const UiContext* ctx)
{
    CpfMetrics m = cpf__metrics(ctx);
    return CpMetrics{m.P, m.G, m.W, m.L, m.R, m.S, m.F};
}

// =============================================================================================
// Panel shape
// =============================================================================================
void ui_cell_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_cell_panel_init: ui_lib runtime not initialised");
    // Must hold before the metrics are taken, because the scrollbar width is scaled by it.
    CHECK(ui_dpi_scale(ctx) > 0.0f, "ui_cell_panel_init: DPI scale not positive");
    CpfMetrics m = cpf__metrics(ctx);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "cell";
    d.flags = 1;
    d.frame = ui_cell_panel_frame;
    // The opening size is an estimate of the content's minimum plus header, hint, tabs, gaps and
    // borders. The frame later computes the exact minimum from where its content area really
    // starts.
    d.size = UiVec2{m.base_w + m.B + 2 * m.G + 2 * m.P + 2 * m.W,
                    m.min_content_h + 2 * m.R + 7 * m.G + 2 * m.P + 3 * m.W + m.S};
    s_cpf.ctx = ctx;
    // Icons are rasterised once here, at the line height of this moment but at least 16 px.
    float icon_px = fmaxf(16.0f, floorf(m.L));
    for (int i = 0; i < CP_ICON_COUNT; i++) s_cpf.icons[i] = ui_kit_icon_from_svg(ctx, CPF_SVG[i], CPF_ICON_NAMES[i], icon_px);
    g_cp.panel = ui_kit_panel_create(ctx, &d, "ui_cell_panel_init", "cp");
    // From here on other modules reach the panel through these pointers instead of calling it
    // directly. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    g_cell_panel_hooks.shown_cell = ui_cell_panel_shown_cell;
    g_cell_panel_hooks.is_visible = ui_cell_panel_is_visible;
    g_cell_panel_hooks.set_focused_object = ui_cell_panel_set_focus_object;
    g_cell_panel_hooks.clear_selected_object = [] { ui_cell_panel_set_focus_object(""); };
    g_cell_panel_hooks.open_cell_data_panel = open_cell_data_panel;
    g_cell_panel_hooks.data_clear = ui_cell_panel_data_clear;
    g_cell_panel_hooks.data_item_begin = ui_cell_panel_data_item_begin;
    // The panel may have been emptied between two chunks of an answer: a pair without its item
    // is dropped.
    g_cell_panel_hooks.data_item_kv = [](int side, const char* key, const char* value) {
        if (arrlen(g_cp.items) > 0) ui_cell_panel_data_item_kv(side, key, value);
    };
    g_cell_panel_hooks.data_loaded = ui_cell_panel_data_loaded;
    g_cell_panel_hooks.masks_reset = ui_cell_panel_masks_reset;
    g_cell_panel_hooks.object_mask_append = ui_cell_panel_object_mask_append;
    g_cell_panel_hooks.masks_finish = ui_cell_panel_masks_finish;
    g_cell_panel_hooks.resolve_alignment = cp_resolve_alignment;
    ui_cell_panel_objects_init(ctx);
    g_cell_panel_hooks.reset_hover = ui_cell_panel_reset_hover;
    g_cell_panel_hooks.hide_cell_context_panel = [] {
        // Hiding also flushes a waiting edit and disarms a value delete, so a request for a panel
        // that is not shown leaves that state alone.
        if (ui_cell_panel_is_visible()) ui_cell_panel_hide();
    };
}

// The object part and the lists go first. The icons need the stored context to be destroyed, so
// s_cpf is cleared last.
void ui_cell_panel_shutdown(void)
{
    ui_cell_panel_objects_shutdown();
    cp_module_shutdown();
    // A backend without this entry has nothing to call, and single icons may have failed to be
    // made, so both cases are skipped.
    if (s_cpf.ctx && s_cpf.ctx->backend.icon_destroy) {
        for (uint64_t& icon : s_cpf.icons) {
            if (icon != UI_ICON_INVALID) ui_icon_destroy(s_cpf.ctx, icon);
        }
    }
    g_cp.panel = nullptr;
    s_cpf = {};
}

// The index is checked on both sides, so a negative or too large value gives the invalid icon
// rather than a read outside the array.
uint64_t ui_cell_panel_icon(int which)
{
    return which >= 0 && which < CP_ICON_COUNT ? s_cpf.icons[which] : UI_ICON_INVALID;
}

void ui_cell_panel_reset_hover(void) { s_cpf.dragging = 0; }

// The flush comes first, so an edit still waiting for its delay is not left behind when the panel
// disappears. Disarming the value delete means a reopened panel asks for confirmation from the
// start.
void ui_cell_panel_hide(void)
{
    cp_flush_waiting_edit();
    g_cp.armed_value_delete = -1;
    g_cp.armed_value_delete_s = 0;
    if (g_cp.panel) ui_kit_panel_hide(s_cpf.ctx, g_cp.panel);
}

// The pointer is null before init and after shutdown, and both queries then answer false.
bool ui_cell_panel_is_visible(void) { return g_cp.panel && ui_kit_panel_is_visible(g_cp.panel); }

bool ui_cell_panel_hit_test(float x, float y) { return g_cp.panel && ui_kit_panel_hit(g_cp.panel, x, y); }

// Each early return leaves the refill flag armed. A change that arrives during an edit, on the
// Data tab or while the panel is hidden is therefore kept until a later tick finds the panel
// ready.
void ui_cell_panel_reload_tick(void)
{
    G3Context* g = g3_context();
    if (!ui_cell_panel_is_visible() || !g_cp.row_hash_text[0] || !g_cp.col_hash_text[0]) return;
    // Reloading with an edit waiting would replace the values the user is still typing, so the
    // flush has to clear last_edit_ns first.
    if (g_cp.last_edit_ns != 0 || g_cp.tab != CP_TAB_OBJECTS || !g->cell_panel_refill_armed) return;
    cp_objects_tab_reload();
    g->cell_panel_refill_armed = 0;
}

// =============================================================================================
// Data tab
// =============================================================================================
static float cpf__measure(void* user, const char* s, uint32_t n)
{
    // Matches CpMeasureFn; the wrap code passes the UI context through its user pointer. It
    // measures at the medium font, the size the layout is computed for.
    UiContext* ctx = (UiContext*)user;
    return ui_text_measure_width(ctx, s, n, ui_theme(ctx)->font_md, 0, 0.0f);
}

// Takes a slice because wrapped lines point into the middle of a value, while the text call takes
// no length and needs a terminated string. Slices are cut at 511 bytes, which a stored value never
// exceeds.
static void cpf__text_at(UiContext* ctx, float x, float y, const char* s, uint32_t n, uint32_t color)
{
    char line[CP_VAL_CAP];
    if (n >= sizeof line) n = sizeof line - 1;
    memcpy(line, s, n);
    line[n] = 0;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    ui_text_colored(ctx, line, color);
}

// The height of a wrapped value: one row per line.
static float cpf__value_height(UiContext* ctx, const CpfMetrics* m, const char* v, float width)
{
    // Uses the same wrap walk and measure as the drawing, so the line count matches what is drawn.
    // Three lines at a row height of 32 give 96.
    int32_t lines = cp_wrap_line_count(v, (uint32_t)strlen(v), width, cpf__measure, ctx);
    return (float)(lines < 1 ? 1 : lines) * m->R;
}

// One pair: the key in its column, centred in the first line; the value wrapped beside it.
static void cpf__draw_kv(UiContext* ctx, const CpfMetrics* m, const CellPanelKv* kv, float x, float y, float key_w,
                         float val_w)
{
    const UiTheme* t = ui_theme(ctx);
    // Centres the text in a row: with P = 6, L = 20 and F = 16 the offset is 6 + 2 = 8, which
    // leaves 8 below the text in a 32 px row.
    float text_dy = m->P + (m->L - m->F) * 0.5f;
    cpf__text_at(ctx, x, y + text_dy, kv->key, (uint32_t)strlen(kv->key), t->text_muted);
    // The zeroed walk state starts at the first line; each call advances it, so it must not be
    // reused for another value.
    CpWrap w{};
    uint32_t a = 0, b = 0;
    uint32_t len = (uint32_t)strlen(kv->value);
    float ly = y;
    while (cp_wrap_next_line(kv->value, len, val_w, cpf__measure, ctx, &w, &a, &b)) {
        // An empty line has nothing to draw but still moves ly down, or the drawn value would be
        // shorter than its measured height.
        if (b > a) cpf__text_at(ctx, x + key_w, ly + text_dy, kv->value + a, b - a, t->text_normal);
        ly += m->R;
    }
}

// The widest key of both sides plus a gap, at least two em, so one column width serves the row
// side and the column side alike. The item body caps it against the space available.
static float cpf__key_width(UiContext* ctx, const CpfMetrics* m, const CellPanelDataItem* it)
{
    float w = 2.0f * m->F;
    for (int side = 0; side < 2; side++) {
        for (ptrdiff_t i = 0; i < arrlen(it->sides[side]); i++) {
            const char* k = it->sides[side][i].key;
            float kw = ui_text_measure_width(ctx, k, (uint32_t)strlen(k), m->F, 0, 0.0f);
            if (kw > w) w = kw;
        }
    }
    return w + m->G;
}

// Lays out (and, with draw, draws the visible rows of) one item's body; returns its height.
static float cpf__item_body(UiContext* ctx, const CpfMetrics* m, const CellPanelDataItem* it, float x, float y,
                            float body_w, float key_w, bool draw, float band_top, float band_bottom)
{
    const UiTheme* t = ui_theme(ctx);
    // An item with no column-side pairs takes the full width even in a two-sided answer. The
    // choice must be the same when measuring and when drawing.
    bool one_side = g_cp.single_side || arrlen(it->sides[1]) == 0;
    float h = 0.0f;
    if (one_side) {
        // Long keys may take at most half: a 400 px body with a key width of 250 gives 200 to the
        // keys and 200 to the values.
        float kcol = fminf(body_w * 0.5f, key_w);
        float vw = body_w - kcol;
        for (ptrdiff_t i = 0; i < arrlen(it->sides[0]); i++) {
            float rh = fmaxf(m->R, cpf__value_height(ctx, m, it->sides[0][i].value, vw));
            // Only the drawing is skipped outside the band. The height below is added regardless,
            // so the returned total does not depend on the scroll position.
            if (draw && y + h + rh >= band_top && y + h <= band_bottom)
                cpf__draw_kv(ctx, m, &it->sides[0][i], x, y + h, kcol, vw);
            h += rh + m->G;
        }
        return h;
    }
    float half = (body_w - m->G) * 0.5f;
    // Each side gets half the body less the gap, and keys at most 60% of that: a 408 px body with
    // an 8 px gap gives halves of 200, keys up to 120 and values at least 80.
    float kcol = fminf(half * 0.6f, key_w);
    float vw = half - kcol;
    if (draw && y + m->R >= band_top && y <= band_bottom) {
        float text_dy = m->P + (m->L - m->F) * 0.5f;
        cpf__text_at(ctx, x, y + text_dy, "Row", 3, t->text_muted);
        cpf__text_at(ctx, x + half + m->G, y + text_dy, "Col", 3, t->text_muted);
    }
    h += m->R;
    ptrdiff_t n0 = arrlen(it->sides[0]), n1 = arrlen(it->sides[1]);
    // Pair i of both sides shares one row as tall as the taller value. When one side has fewer
    // pairs, its remaining cells stay blank.
    ptrdiff_t rows = n0 > n1 ? n0 : n1;
    for (ptrdiff_t i = 0; i < rows; i++) {
        float rh = m->R;
        if (i < n0) rh = fmaxf(rh, cpf__value_height(ctx, m, it->sides[0][i].value, vw));
        if (i < n1) rh = fmaxf(rh, cpf__value_height(ctx, m, it->sides[1][i].value, vw));
        if (draw && y + h + rh >= band_top && y + h <= band_bottom) {
            if (i < n0) cpf__draw_kv(ctx, m, &it->sides[0][i], x, y + h, kcol, vw);
            if (i < n1) cpf__draw_kv(ctx, m, &it->sides[1][i], x + half + m->G, y + h, kcol, vw);
        }
        h += rh + m->G;
    }
    return h;
}

// The tests run in order of precedence. A focused object decides alone, so it is listed even when
// it is pulled out or unlit; otherwise pulled-out objects are hidden before the lit filter is
// asked.
static bool cpf__item_shown(const CellPanelDataItem* it, bool lit_filter)
{
    if (g_cp.focus_object_id[0]) return strcmp(it->object_id, g_cp.focus_object_id) == 0;
    if (it->object_id[0] && cp_object_pulled_out(it->object_id)) return false;
    // With no lit state resolved the filter hides everything, and the test for -1 also prevents a
    // shift by a negative count. For bit 3, a mask of 10 (binary 1010) shifts to 1 and passes.
    if (lit_filter) return g_cp.alignment_bit != -1 && (it->state_mask >> g_cp.alignment_bit & 1);
    return true;
}

// Centred across the width only; the text sits one gap below the top of the area.
static void cpf__centred(UiContext* ctx, UiRect area, const char* text)
{
    const UiTheme* t = ui_theme(ctx);
    float w = ui_text_measure_width(ctx, text, (uint32_t)strlen(text), t->font_md, 0, 0.0f);
    ui_set_cursor_pos(ctx, UiVec2{area.x + (area.w - w) * 0.5f, area.y + t->gap});
    ui_text_colored(ctx, text, t->text_muted);
}

// Draws the Data tab into area (scrolled by the tab's offset); returns the content height.
static float cpf__draw_data_tab(UiContext* ctx, const CpfMetrics* m, UiRect area)
{
    const UiTheme* t = ui_theme(ctx);
    if (arrlen(g_cp.items) == 0) {
        cpf__centred(ctx, area, "No data found.");
        return m->R;
    }
    // Until the masks have arrived, or when all objects pass, nothing is filtered, so items are
    // not hidden on incomplete information.
    bool lit_filter = g_cp.lit_only && g_cp.masks_loaded && !g_cp.masks_all_pass;
    // The band reaches two rows beyond the area on each side; the caller's scissor cuts what
    // sticks out.
    float band_top = area.y - 2.0f * m->R, band_bottom = area.y + area.h + 2.0f * m->R;
    float y0 = area.y - g_cp.scroll[CP_TAB_DATA];
    float h = 0.0f;
    int32_t n = 0;
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    bool free_layout = g3_current_map_is_decoupled();
    for (ptrdiff_t i = 0; i < arrlen(g_cp.items); i++) {
        CellPanelDataItem* it = &g_cp.items[i];
        if (!cpf__item_shown(it, lit_filter)) continue;
        // Counts the listed items only, so "Object 2" is a position in the current listing and can
        // name another object after the filter changes.
        n++;
        float x = area.x, w = area.w;
        float body_x = x + 2.0f * m->G + m->L, body_w = w - (2.0f * m->G + m->L);
        // 7. The measured height is kept while the width holds.
        if (it->measured_at_width != w) {
            // The width is the only cache key. Anything else that changes an item's height, such
            // as added pairs, must invalidate the measurement, or the check after drawing fails.
            it->key_width = cpf__key_width(ctx, m, it);
            it->measured_height = m->R + 3.0f * m->G + m->W +
                                  cpf__item_body(ctx, m, it, body_x, 0.0f, body_w, it->key_width, false, 0, 0);
            it->measured_at_width = w;
        }
        // Positions come from the cached heights, so items scrolled out of view still push the
        // later ones down without being laid out again.
        float y = y0 + h;
        if (y + it->measured_height >= band_top && y <= band_bottom) {
            // 1. Header row.
            uint32_t swatch = t->text_muted;
            uint32_t color = 0;
            uint8_t flags = 0;
            // The muted swatch stays when the item has no states, when either hash is 0 (empty or
            // not a number), or when no render is resolved for the mask.
            if (it->state_mask && rh && ch && g3_resolve_object_render(rh, ch, it->state_mask, &color, &flags))
                swatch = color;
            ui_draw_rect(ctx, UiRect{x + m->G, y + (m->R - m->L) * 0.5f, m->L, m->L}, swatch);
            char title[32];
            snprintf(title, sizeof title, "Object %d", n);
            cpf__text_at(ctx, x + 2.0f * m->G + m->L, y + m->P + (m->L - m->F) * 0.5f, title, (uint32_t)strlen(title),
                         t->text_normal);
            if (it->object_id[0] && free_layout) {
                bool pulled = cp_object_pulled_out(it->object_id);
                ui_push_id(ctx, it->object_id);
                ui_set_cursor_pos(ctx, UiVec2{x + w - 3.0f * m->R, y});
                if (ui_button_toggle(ctx, pulled ? "Return" : "Split", UiVec2{3.0f * m->R, m->R}, pulled))
                    g3_map_object_return(it->object_id);
                ui_pop_id(ctx);
            }
            // 2. Divider.
            ui_draw_rect(ctx, UiRect{x, y + m->R + m->G, w, m->W}, t->panel_border);
            // 3.-6. Body.
            float body_y = y + m->R + 2.0f * m->G + m->W;
            // The extra height is the header row, three gaps and the divider; it must repeat the
            // terms used when measuring.
            float drawn = m->R + 3.0f * m->G + m->W +
                          cpf__item_body(ctx, m, it, body_x, body_y, body_w, it->key_width, true, band_top, band_bottom);
            CHECK(fabsf(drawn - it->measured_height) < 1.0f, "cell data: drawn item height != measured height");
        }
        h += it->measured_height;
    }
    if (n == 0) {
        cpf__centred(ctx, area,
                     g_cp.focus_object_id[0] ? "No data for this object." : "No data matches the active states.");
        h += m->R;
    }
    return h;
}

// =============================================================================================
// Frame
// =============================================================================================
void ui_cell_panel_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx, "cp_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    CpfMetrics m = cpf__metrics(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1. Header.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, g_cp.title, 2.0f * m.R, &closed);
    // Nothing further is drawn in the frame that closes the panel.
    if (closed) {
        ui_cell_panel_hide();
        return;
    }
    // 2. The lit-state toggle.
    UiVec2 slot = ui_kit_header_slot(ctx, r, 2.0f * m.R);
    ui_set_cursor_pos(ctx, slot);
    // The button is lit when the filter is off. The flag flips before the hint and the lists are
    // drawn, so they follow the click in the same frame.
    if (ui_button_toggle(ctx, "All", UiVec2{2.0f * m.R, m.R}, !g_cp.lit_only)) g_cp.lit_only = g_cp.lit_only ? 0 : 1;
    // 3.
    float y = body.y;
    if (g_cp.store_refused) {
        // The edits shown were not stored: said where the user looks, not only in the status text.
        ui_kit_body(ctx, UiRect{body.x, y, body.w, m.S}, CP_MSG_NOT_SAVED, CPF_WARNING_COLOR);
    } else {
        ui_kit_hint(ctx, UiRect{body.x, y, body.w, m.S},
                    g_cp.lit_only ? "Showing objects in the lit states." : "Showing all objects.");
    }
    y += m.S + m.G;
    // 4. Tabs.
    float tab_w = 3.0f * m.R;
    CHECK(tab_w > 0.0f, "draw_tabs: tab width collapsed");
    static const char* const names[2] = {"Objects", "Data"};
    // The screen order differs from the tab numbers: Objects comes first but is tab 1, so i must
    // not be used as a tab index.
    static const uint32_t tabs[2] = {CP_TAB_OBJECTS, CP_TAB_DATA};
    for (int i = 0; i < 2; i++) {
        ui_set_cursor_pos(ctx, UiVec2{body.x + (float)i * (tab_w + m.G), y});
        if (ui_button_toggle(ctx, names[i], UiVec2{tab_w, m.R}, g_cp.tab == tabs[i]) && g_cp.tab != tabs[i]) {
            g_cp.tab = tabs[i];
            // A tab is requested on its first visit only; later switches show what is already
            // there. The flag is set before the request goes out.
            if (!g_cp.tab_loaded[tabs[i]]) {
                g_cp.tab_loaded[tabs[i]] = 1;
                context_panel_open_tab((int)tabs[i]);
            }
        }
    }
    y += m.R + m.G;
    // 5. Content area.
    CHECK(y >= r.y, "cp_frame: draw advanced upward");
    // Never below the minimum height, so on a panel still too small the area runs past the bottom
    // edge until the minimum size set at the end takes effect.
    float area_h = fmaxf(r.y + r.h - y, m.min_content_h);
    uint32_t tab = g_cp.tab;
    // This frame's height is known only after drawing, so the previous one decides whether to
    // leave room for the scrollbar.
    bool overflow = g_cp.content_height[tab] > area_h;
    UiRect area{body.x, y, body.w - (overflow ? m.B + m.G : 0.0f), area_h};
    ui_draw_scissor_push(ctx, area);
    // One row stands in while a tab is loading. It normally fits the area, so the clamp further
    // down returns the offset to the top.
    float content_h = m.R;
    if (tab == CP_TAB_OBJECTS) {
        // 6.
        if (g_cp.objects_state != CP_LOADED)
            cpf__centred(ctx, area, "Loading...");
        else if (g_cell_panel_objects_hooks.draw)
            content_h = g_cell_panel_objects_hooks.draw(ctx, area, g_cp.scroll[tab]);
    } else {
        // 7.
        if (g_cp.data_state != CP_LOADED)
            cpf__centred(ctx, area, "Loading...");
        else
            content_h = cpf__draw_data_tab(ctx, &m, area);
    }
    // 8.
    g_cp.content_height[tab] = content_h;
    // The width above followed last frame's height: when the scroll bar comes or goes, the rows
    // drawn now sit under it or short of the edge, and an idle window would keep them so.
    if ((content_h > area_h) != overflow) g3_request_frame_in(0.0);
    ui_draw_scissor_pop(ctx);
    // 9. Scrolling.
    const UiInput* in = ui_input(ctx);
    float max_off = fmaxf(0.0f, content_h - area_h);
    if (ui_panel_owns_hover(ctx, panel)) {
        bool inside = in->mouse_x >= area.x && in->mouse_x < area.x + body.w && in->mouse_y >= area.y &&
                      in->mouse_y < area.y + area_h;
        // One wheel step moves three rows, 96 px at a row height of 32; a positive wheel value
        // scrolls towards the top.
        if (inside && !s_cpf.dragging && in->wheel != 0.0f) g_cp.scroll[tab] -= CPF_WHEEL_ROWS * m.R * in->wheel;
    }
    // The offset is computed from where the drag began, not added up per frame. With a 600 px area
    // and 1800 px of content, 10 px of mouse travel scrolls 30 px. Releasing the button or
    // switching tabs ends the drag.
    if (s_cpf.dragging) {
        if (in->down[0] && s_cpf.drag_tab == tab)
            g_cp.scroll[tab] = s_cpf.drag_offset + (in->mouse_y - s_cpf.drag_y) / area_h * content_h;
        else
            s_cpf.dragging = 0;
    }
    // Runs every frame, so the offset is also pulled back when the content shrinks, for instance
    // after a filter change.
    g_cp.scroll[tab] = fminf(fmaxf(g_cp.scroll[tab], 0.0f), max_off);
    // 10. Scrollbar.
    if (content_h > area_h) {
        // The thumb covers the visible share: 600 px of 1800 gives 200 px. At the largest offset,
        // 1200, it starts at 400 and so ends exactly at the area's bottom.
        float thumb_h = fmaxf(CPF_THUMB_MIN_PX, area_h * area_h / content_h);
        UiRect thumb{r.x + r.w - m.B, area.y + g_cp.scroll[tab] / content_h * area_h, m.B, thumb_h};
        bool hover = in->mouse_x >= thumb.x && in->mouse_x < thumb.x + thumb.w && in->mouse_y >= thumb.y &&
                     in->mouse_y < thumb.y + thumb.h;
        ui_draw_rect_rounded(ctx, thumb, t->radius > 0.0f ? m.B * 0.5f : 0.0f,
                             (hover || s_cpf.dragging) ? t->button_hover_border : t->button_border);
        // The press is recorded after the drag step above, so the content starts following the
        // mouse on the next frame.
        if (hover && in->pressed[0] && ui_panel_owns_click(ctx, panel, 0)) {
            s_cpf.dragging = 1;
            s_cpf.drag_tab = tab;
            s_cpf.drag_y = in->mouse_y;
            s_cpf.drag_offset = g_cp.scroll[tab];
        }
    }
    // 11. Minimum size.
    UiVec2 want{m.base_w + m.B + 2 * m.G + 2 * m.P + 2 * m.W, (y - r.y) + m.min_content_h + 2 * m.P + 2 * m.W};
    ui_panel_set_min_size(panel, want);
}
