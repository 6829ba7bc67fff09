/*
 * Draws the home panel and the popup list of workspaces that hangs under it. The tick compares
 * ui_state with the panel's visibility and shows or hides it; the panel's frame then lays out
 * logo, tile, buttons and selector from the top down, fits its height to them, and places the
 * popup last, from the rectangle that results. Both frame functions read the workspace lists from
 * the shared G3Context. Clicks open other panels or leave a switch request in
 * ui_workspace_requests. The state sits in one static record that init fills before a frame can
 * use it and shutdown empties.
 */
#include "panels/ui_workspace_panel.h"

#include "collab/qel_net_gns.h"
#include "collab/ui_connection_panel.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_add_map_panel.h"
#include "panels/ui_create_workspace_panel.h"
#include "panels/ui_data_panel.h"
#include "panels/ui_map_create.h"
#include "panels/ui_workspace_settings_panel.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_dropdown.h"

#include <stb/stb_ds.h>
#include <stb/stb_image.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_workspace_panel, "app/src/panels/ui_workspace_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_workspace_panel_fatal, cond, msg)

extern "C" const unsigned char embedded_logo_png[];
extern "C" const unsigned long embedded_logo_png_size;

// Indexes into s_wp.icons. WP_ICON_COUNT sizes that array, so a new icon goes before it and needs
// its own load in init.
enum { WP_ICON_CHEVRON, WP_ICON_CHEVRON_UP, WP_ICON_GEAR, WP_ICON_PREBUILT, WP_ICON_COUNT };

// The open test, the press id and the toggle in wp__selector_row all use this string; if they
// differed, the chevron would no longer follow the list.
static const char* const WP_SELECTOR_ID = "wp_selector";

// Our own icons on a 24-unit box, drawn in the panels' text grey: the backend draws icons untinted.
static const char* const WP_CHEVRON_DOWN_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M5 9 L12 16 L19 9\" fill=\"none\" "
    "stroke=\"#4a4f57\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";
// Drawn in place of the down chevron while the selector's list is open.
static const char* const WP_CHEVRON_UP_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M5 15 L12 8 L19 15\" fill=\"none\" "
    "stroke=\"#4a4f57\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";
// Eight teeth, made from one rectangle turned in steps of 45 degrees about the centre (12, 12).
// The ring has radius 6.5 and stroke 3.5, so it covers radii 4.75 to 8.25 and overlaps the teeth,
// which reach from 5.5 to 10.5.
static const char* const WP_GEAR_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><g fill=\"#4a4f57\">"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(45 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(90 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(135 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(180 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(225 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(270 12 12)\"/>"
    "<rect x=\"10.5\" y=\"1.5\" width=\"3\" height=\"5\" rx=\"1\" transform=\"rotate(315 12 12)\"/></g>"
    "<circle cx=\"12\" cy=\"12\" r=\"6.5\" fill=\"none\" stroke=\"#4a4f57\" stroke-width=\"3.5\"/></svg>";
// Four squares of 8 units, at 3 to 11 and 13 to 21 on both axes, which leaves a gap of 2 between
// them.
static const char* const WP_PREBUILT_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><g fill=\"#4a4f57\">"
    "<rect x=\"3\" y=\"3\" width=\"8\" height=\"8\" rx=\"1.5\"/><rect x=\"13\" y=\"3\" width=\"8\" height=\"8\" "
    "rx=\"1.5\"/><rect x=\"3\" y=\"13\" width=\"8\" height=\"8\" rx=\"1.5\"/><rect x=\"13\" y=\"13\" width=\"8\" "
    "height=\"8\" rx=\"1.5\"/></g></svg>";

// Static storage starts zeroed, so the panel accessors return NULL and the logo size is 0 x 0
// until init has run. A non-NULL ctx is what tells shutdown that there is something to release.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    UiPanel* popup;
    // Image handle; 0 means none, and the frame then leaves the band empty.
    uint64_t logo;
    int32_t logo_w, logo_h;
    uint64_t icons[WP_ICON_COUNT];
    // Set by the tick at the first show. Later shows skip the centring.
    uint8_t shown_once;
    uint8_t centre_pending;  // centred at the first show, before its height followed the content
    // Target of the logo reduction: 512 x 512 x 4 bytes is 1 MiB, which is why it is static and
    // not a local on the stack.
    uint8_t scratch[WP_LOGO_SCRATCH_SIDE * WP_LOGO_SCRATCH_SIDE * 4];
} s_wp;

// ---- The logo -----------------------------------------------------------------------------------

uint8_t* ui_workspace_logo_decode(int32_t* out_w, int32_t* out_h)
{
    CHECK(out_w && out_h, "ui_workspace_logo_decode: out is NULL");
    int w = 0, h = 0, comp = 0;
    // The final 4 makes stb_image deliver four channels whatever the PNG holds; comp receives the
    // file's own count, which nothing here needs.
    uint8_t* px = stbi_load_from_memory(embedded_logo_png, (int)embedded_logo_png_size, &w, &h, &comp, 4);
    *out_w = px ? w : 0;
    *out_h = px ? h : 0;
    // A failed decode returns NULL with both sizes already set to 0, so a caller never reads an
    // unset size.
    return px;
}

// stb_image allocated the pixels, so they go back through its own free function; NULL is accepted.
void ui_workspace_logo_free(uint8_t* pixels) { stbi_image_free(pixels); }

// Box edges come from integer division, and each box ends where the next one starts, so when
// shrinking every source pixel is counted exactly once. With h = 10 and th = 4 the rows cover 0-2,
// 2-5, 5-7 and 7-10, the end excluded. Output rows are packed, tw * 4 bytes each.
void logo_downsample(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst, int32_t tw, int32_t th)
{
    CHECK(src && dst && w > 0 && h > 0 && tw > 0 && th > 0, "logo_downsample bad args");
    // Both target sides are bounded because the logo loader passes s_wp.scratch as dst, and that
    // buffer has room for just this many pixels each way.
    CHECK(tw <= WP_LOGO_SCRATCH_SIDE, "logo_downsample: dw exceeds scratch");
    CHECK(th <= WP_LOGO_SCRATCH_SIDE, "logo_downsample: dh exceeds scratch");
    for (int32_t y = 0; y < th; y++) {
        // Multiplied in 64 bits, since h * y can pass the 32-bit range for a large image, and
        // divided only afterwards so that the fraction is not lost early.
        int32_t y0 = (int32_t)((int64_t)h * y / th);
        int32_t y1 = (int32_t)((int64_t)h * (y + 1) / th);
        if (y1 > h) y1 = h;
        for (int32_t x = 0; x < tw; x++) {
            int32_t x0 = (int32_t)((int64_t)w * x / tw);
            int32_t x1 = (int32_t)((int64_t)w * (x + 1) / tw);
            if (x1 > w) x1 = w;
            // 32 bits hold the sum for boxes of up to about 16.8 million pixels at 255 each.
            uint32_t sum[4] = {0, 0, 0, 0};
            uint32_t n = 0;
            for (int32_t sy = y0; sy < y1; sy++)
                for (int32_t sx = x0; sx < x1; sx++, n++)
                    for (int c = 0; c < 4; c++) sum[c] += src[((size_t)sy * (size_t)w + (size_t)sx) * 4 + (size_t)c];
            // Adding n / 2 before the division rounds to nearest: a sum of 7 over 4 pixels gives
            // (7 + 2) / 4 = 2, a sum of 5 gives 1. When the target is larger than the source some
            // boxes are empty (h = 2, th = 4: row 0 covers 0 to 0); n is then 0, and the test
            // avoids dividing by it.
            for (int c = 0; c < 4; c++)
                dst[((size_t)y * (size_t)tw + (size_t)x) * 4 + (size_t)c] = n ? (uint8_t)((sum[c] + n / 2) / n) : 0;
        }
    }
}

// Decodes, reduces to 3.375 font heights (never enlarged) and registers the logo image.
static void wp__load_logo_texture(UiContext* ctx)
{
    int32_t w = 0, h = 0;
    uint8_t* px = ui_workspace_logo_decode(&w, &h);
    CHECK(px, "wp: logo decode failed");
    // The height fixes the scale and the width follows the image's proportions. With font_md at 16
    // the band is 54 pixels, so an 800 x 400 image becomes 108 x 54.
    float band = 3.375f * ui_theme(ctx)->font_md;
    int32_t th = (int32_t)lroundf(band);
    int32_t tw = (int32_t)lroundf((float)w * band / (float)h);
    // A very flat or narrow image can round to 0 on one side, which logo_downsample rejects as a
    // programming error.
    if (tw < 1) tw = 1;
    if (th < 1) th = 1;
    const uint8_t* pixels = px;
    // Reduces when either side would shrink. Otherwise the decoded pixels are used at their own
    // size, and the band in the frame function is simply taller than the image.
    if (tw < w || th < h) {
        logo_downsample(px, w, h, s_wp.scratch, tw, th);
        pixels = s_wp.scratch;
    } else {
        tw = w;
        th = h;
    }
    UiImageDesc d = {};
    // Points either into the scratch buffer or at the decoded image itself, depending on the
    // branch above.
    d.pixels = pixels;
    d.width_px = (uint16_t)tw;
    d.height_px = (uint16_t)th;
    d.label = "ws-panel-logo";
    s_wp.logo = ui_image_create(ctx, &d);
    s_wp.logo_w = tw;
    s_wp.logo_h = th;
    // Freed only after the image has been created, because without a reduction d.pixels still
    // points at this buffer.
    ui_workspace_logo_free(px);
}

void ui_workspace_panel_logo_size(int32_t* out_w, int32_t* out_h)
{
    CHECK(out_w && out_h, "ui_workspace_panel_logo_size: out is NULL");
    *out_w = s_wp.logo_w;
    *out_h = s_wp.logo_h;
}

// ---- Panel shape --------------------------------------------------------------------------------

static float wp__side(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

void ui_workspace_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_workspace_panel_init: ui_lib runtime not initialised");
    // Stored first: from here on shutdown has a context through which it can release the images.
    s_wp.ctx = ctx;
    wp__load_logo_texture(ctx);
    const UiTheme* t = ui_theme(ctx);
    // The icons are requested at 16 pixels or more, even when the theme's icon size is smaller.
    float icon = t->icon_px > 16.0f ? t->icon_px : 16.0f;
    s_wp.icons[WP_ICON_CHEVRON] = ui_kit_icon_from_svg(ctx, WP_CHEVRON_DOWN_SVG, "wp-chevron", icon);
    s_wp.icons[WP_ICON_CHEVRON_UP] = ui_kit_icon_from_svg(ctx, WP_CHEVRON_UP_SVG, "wp-chevron-up", icon);
    s_wp.icons[WP_ICON_GEAR] = ui_kit_icon_from_svg(ctx, WP_GEAR_SVG, "wp-gear", icon);
    s_wp.icons[WP_ICON_PREBUILT] = ui_kit_icon_from_svg(ctx, WP_PREBUILT_SVG, "wp-prebuilt", icon);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "workspace";
    d.frame = ui_workspace_panel_frame;
    d.layer_span = 1;
    d.size = UiVec2{22.5f * t->font_md_px, wp__side(t)};  // the first frame fits it to its content
    s_wp.panel = ui_kit_panel_create(ctx, &d, "ui_workspace_panel_init", "wp");
    // The descriptor is reused, so it is cleared again to keep fields of the first panel out of
    // the second.
    memset(&d, 0, sizeof d);
    d.name = "workspace_dropdown";
    d.frame = ui_workspace_dropdown_frame;
    d.layer_span = 1;
    d.size = UiVec2{22.5f * t->font_md_px, wp__side(t)};
    s_wp.popup = ui_kit_panel_create(ctx, &d, "ui_workspace_panel_init", "wp: dropdown");
    // The popup stays hidden until wp__place_popup finds the selector's list open.
    ui_panel_hide(s_wp.popup);
    // The first two slots, which the settings panel fills with its visibility test and its hide
    // function, stay empty: the tick alone decides when this panel shows. The table is static so
    // that it outlives this call.
    static const UiPanelOps ops = {nullptr, nullptr, ui_workspace_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_WORKSPACE, &ops);
}

UiPanel* ui_workspace_panel(void) { return s_wp.panel; }
UiPanel* ui_workspace_dropdown_panel(void) { return s_wp.popup; }

bool ui_workspace_panel_hit_test(float x, float y)
{
    // The popup is tested as well because it hangs below the home panel, outside that panel's
    // rectangle.
    return ui_kit_panel_hit(s_wp.panel, x, y) || ui_kit_panel_hit(s_wp.popup, x, y);
}

void ui_workspace_panel_shutdown(void)
{
    UiContext* ctx = s_wp.ctx;
    // A NULL context means init has not run or shutdown already has, so a second call does
    // nothing.
    if (!ctx) return;
    if (s_wp.logo) ui_icon_destroy(ctx, s_wp.logo);
    for (uint64_t& icon : s_wp.icons)
        if (icon) ui_icon_destroy(ctx, icon);
    // Cleared handles cannot be destroyed twice, and the next init starts from a clean array.
    memset(s_wp.icons, 0, sizeof s_wp.icons);
    s_wp.logo = 0;
    s_wp.logo_w = s_wp.logo_h = 0;
    s_wp.ctx = nullptr;
    // The panel pointers are only dropped here, not destroyed. With panel NULL the tick returns at
    // once.
    s_wp.panel = s_wp.popup = nullptr;
    // After another init the panel counts as never shown and is centred again.
    s_wp.shown_once = 0;
    s_wp.centre_pending = 0;
}

// The context keeps a single open dropdown, so the owner has to be compared too; otherwise a list
// opened from another panel would count as the selector's.
static bool wp__selector_open(const UiContext* ctx) { return ctx->dd.open_id != UI_ID_NONE && ctx->dd.owner == s_wp.panel; }

// Compares the wanted state with the present one and acts only where they differ, so calling it
// every frame neither shows the panel again nor moves it.
void ui_workspace_panel_tick(void)
{
    if (!s_wp.panel) return;
    bool map_open = ui_state == UI_STATE_MAP;
    bool shown = ui_kit_panel_is_visible(s_wp.panel);
    if (!map_open && !shown) {
        // The first show centres the panel at its created height and sets centre_pending, which
        // makes the frame function centre it again while the content makes it grow.
        if (!s_wp.shown_once) {
            ui_kit_panel_show_centred(s_wp.panel);
            s_wp.centre_pending = 1;
        } else
            ui_panel_show(s_wp.panel);
        s_wp.shown_once = 1;
    } else if (map_open && shown) {
        ui_panel_hide(s_wp.panel);
    }
    // Checked on every frame with a map open, not just on the one that hides the panel, so a
    // selector list still open at any later point is closed too.
    if (map_open) {
        if (wp__selector_open(s_wp.ctx)) ui_dropdown_close(s_wp.ctx);
        if (ui_kit_panel_is_visible(s_wp.popup)) ui_panel_hide(s_wp.popup);
    }
}

// ---- Frame of "workspace" -----------------------------------------------------------------------

// The list the remote-workspace flag selects: the host's workspaces or our own.
static const Workspace* wp__list(const G3Context* g3, int64_t* out_n)
{
    const Workspace* list = g3->viewing_host_workspace ? g3->host_workspaces : g3->workspaces;
    *out_n = arrlen(list);
    // arrlen gives 0 for a NULL stb_ds array, so callers can loop over a list that was never
    // filled.
    return list;
}

// Returns a pointer into the workspace array, valid only until that array changes, so use it
// within the frame. NULL means that no workspace is current or that its id is not in the selected
// list; the selector then reads "Select Workspace".
static const char* wp__current_name(const G3Context* g3)
{
    if (uuid_is_none(g3->current_workspace_id)) return nullptr;
    int64_t n = 0;
    const Workspace* list = wp__list(g3, &n);
    for (int64_t i = 0; i < n; i++)
        if (uuid_equals(list[i].id, g3->current_workspace_id)) return list[i].name.buffer;
    return nullptr;
}

// A label drawn centred in a rectangle. A name wider than the room left beside the chevron
// (`keep_left` pixels at the left) starts after it and is cut at the rectangle's right edge, so
// it neither runs over the chevron and the demo button nor out of the panel.
static void wp__text_centred(UiContext* ctx, UiRect r, const char* s, uint32_t color, float keep_left)
{
    float w = ui_text_measure_width(ctx, s, (uint32_t)strlen(s), ui_theme(ctx)->font_md, 0, 0.0f);
    // The room is kept free on both sides because centred text spreads evenly: with a width of 200
    // and keep_left 30, names of up to 140 pixels are centred, wider ones start at 30.
    if (w <= r.w - 2.0f * keep_left) {
        ui_kit_body(ctx, UiRect{floorf(r.x + (r.w - w) * 0.5f), r.y, w, r.h}, s, color);
        return;
    }
    float gap = ui_theme(ctx)->gap;
    // Clamped at 0, as a narrow panel would otherwise give the scissor a negative width.
    UiRect room = {r.x + keep_left, r.y, fmaxf(0.0f, r.w - keep_left - gap), r.h};
    // Push and pop must stay paired, or everything drawn later would be clipped to this room as
    // well.
    ui_draw_scissor_push(ctx, room);
    ui_kit_body(ctx, room, s, color);
    ui_draw_scissor_pop(ctx);
}

// The tile covers the middle three of five columns. With body.w = 340 and a gap of 10, a column is
// 60 wide, so the tile starts 70 from the left and is 200 wide. The height is returned even when
// the tile is too narrow to draw, so the rows below keep their place.
static float wp__tile(UiContext* ctx, const UiTheme* t, UiRect body, float y)
{
    float side = wp__side(t);
    float col_w = (body.w - 4.0f * t->gap) / 5.0f;
    UiRect tile = {body.x + col_w + t->gap, y, 3.0f * col_w + 2.0f * t->gap, 3.0f * side + 2.0f * t->gap};
    if (tile.w <= 0.0f) return tile.h;
    if (!uuid_is_none(g3_context()->current_workspace_id)) {
        ui_set_cursor_pos(ctx, UiVec2{tile.x, tile.y});
        if (ui_button_sized_font(ctx, "+ Map", UiVec2{tile.w, tile.h}, t->font_lg_px)) {
            add_map_pending_clear();
            ui_add_map_panel_show();
        }
    } else {
        // Without a current workspace there is nothing to add a map to, so the tile is only
        // painted, in muted text, and no widget exists that could be pressed.
        ui_draw_rect_rounded_bordered(ctx, tile, t->radius, t->button_bg, t->button_border);
        float w = ui_text_measure_width(ctx, "+ Map", 5, t->font_lg_px, 0, 0.0f);
        float cap = ui_text_cap_height(ctx, t->font_lg_px, 0);
        // The y given is the baseline: half of tile height plus cap height centres the capitals.
        // In a tile 50 high with capitals of 10, the baseline lies at 30 and the letters fill 20
        // to 30.
        ui__push_text_cmd(ctx, "+ Map", 5, UiVec2{floorf(tile.x + (tile.w - w) * 0.5f), tile.y + (cap + tile.h) * 0.5f},
                          t->font_lg_px, UI_ALIGN_LEFT, t->text_muted, 0, 0.0f, 0);
    }
    return tile.h;
}

static void wp__button_row(UiContext* ctx, const UiTheme* t, UiRect body, float y)
{
    float side = wp__side(t);
    // Three equal columns with two gaps between them.
    float w = (body.w - 2.0f * t->gap) / 3.0f;
    if (w <= 0.0f) return;
    if (ui_kit_button(ctx, UiRect{body.x, y, w, side}, "Data", true)) {
        clear_and_get_all_files();
        ui_data_panel_show();
    }
    // The button comes first in the condition so that it is drawn even when the hook is not set; a
    // press then does nothing.
    if (ui_kit_button(ctx, UiRect{body.x + w + t->gap, y, w, side}, "Controls", true) &&
        g_workspace_panel_hooks.controls_panel_toggle)
        g_workspace_panel_hooks.controls_panel_toggle();
    if (ui_kit_button(ctx, UiRect{body.x + 2.0f * (w + t->gap), y, w, side}, "Connect", true)) {
        // Read before the show call, so that only a panel this press opened is placed. One that
        // was already open stays where it is.
        bool was_shown = ui_connection_panel_is_visible();
        ui_connection_panel_show();
        // Beside this panel, clear of its buttons, with room below for the peers' rows.
        if (!was_shown && ui_connection_panel_is_visible())
            ui_kit_panel_place_beside(ctx, ui_connection_panel(), ui_panel_rect(s_wp.panel), false);
    }
}

static void wp__selector_row(UiContext* ctx, const UiTheme* t, UiRect body, float y)
{
    float side = wp__side(t);
    UiRect sel = {body.x, y, body.w, side};
    // Without the hook the count is 0: no demo button is drawn and the selector takes the full
    // width.
    int demos =
        g_workspace_panel_hooks.prebuilt_installed_count ? g_workspace_panel_hooks.prebuilt_installed_count() : 0;
    CHECK(demos >= 0 && demos <= WP_PREBUILT_MAX, "prebuilt_installed_count: count out of range");
    if (demos > 0) {
        ui_push_id(ctx, "wp_prebuilt");
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        bool pressed = ui_button_icon(ctx, s_wp.icons[WP_ICON_PREBUILT], UiVec2{side, side});
        ui_pop_id(ctx);
        if (pressed && g_ui_workspace_hooks.show_prebuilt_panel) g_ui_workspace_hooks.show_prebuilt_panel();
        // Start and width change by the same amount, so the selector's right edge stays in line
        // with the rows above.
        sel.x += side + t->gap;
        sel.w -= side + t->gap;
    }
    if (sel.w <= 0.0f) return;
    bool open = ui_dropdown_is_open(ctx, WP_SELECTOR_ID);
    // Tested by hand because the selector's frame is drawn directly. Left and top edges count as
    // inside, right and bottom do not, and this panel must own the hover as well.
    bool hovered = ui_panel_owns_hover(ctx, s_wp.panel) && ui_input(ctx)->mouse_x >= sel.x &&
                   ui_input(ctx)->mouse_x < sel.x + sel.w && ui_input(ctx)->mouse_y >= sel.y &&
                   ui_input(ctx)->mouse_y < sel.y + sel.h;
    ui_draw_rect_rounded_bordered(ctx, sel, t->radius, hovered ? t->button_hover_bg : t->button_bg,
                                  hovered ? t->button_hover_border : t->button_border);
    // A side is two pads plus the icon, so this inset comes out as one pad and the chevron sits in
    // a square at the left end.
    float inset = (side - t->icon_px) * 0.5f;
    ui_draw_icon(ctx, UiRect{sel.x + inset, sel.y + inset, t->icon_px, t->icon_px},
                 s_wp.icons[open ? WP_ICON_CHEVRON_UP : WP_ICON_CHEVRON], t->text_normal);
    const char* name = wp__current_name(g3_context());
    // The chevron's square is one side wide, so that much is kept free for it.
    wp__text_centred(ctx, sel, name ? name : "Select Workspace", name ? t->text_normal : t->text_muted, side);
    // The whole selector reacts, chevron included, and a press on it while the list is open closes
    // the list. The open state was read earlier in this function, so the chevron turns on the next
    // frame.
    if (ui__widget_press(ctx, ui_get_id(ctx, WP_SELECTOR_ID), sel)) ui_dropdown_toggle(ctx, WP_SELECTOR_ID, sel);
}

// Rows of the list: the hint, our workspaces and "+ Workspace", and the host's section.
static int32_t wp__popup_rows(const G3Context* g3)
{
    // Must match the rows ui_workspace_dropdown_frame draws, or the popup gets the wrong height.
    // Three own and two host workspaces give 3 + 1 and then 1 + 2 + 1, so 8 rows. The hint's
    // height is added by wp__place_popup.
    int32_t rows = (int32_t)arrlen(g3->workspaces) + 1;
    int64_t host = arrlen(g3->host_workspaces);
    if (host > 0) rows += 1 + (int32_t)host + 1;
    return rows;
}

static void wp__place_popup(UiContext* ctx, const UiTheme* t, UiRect pr)
{
    float side = wp__side(t);
    int32_t rows = wp__popup_rows(g3_context());
    UiRect cr = ui_panel_rect(s_wp.popup);
    // Padding and border at both top and bottom. Between them lie the hint and the rows, with a
    // gap before each row, hence rows * (side + gap) and no gap after the last.
    float insets = 2.0f * (t->pad + t->border);
    UiRect want = {pr.x, pr.y + pr.h + t->gap, pr.w,
                   insets + t->font_sm_px + (float)rows * (side + t->gap)};
    // Differences of up to half a pixel are ignored, so rounding does not cause a move or resize
    // on every frame.
    if (fabsf(cr.x - want.x) > 0.5f || fabsf(cr.y - want.y) > 0.5f) ui_panel_set_pos(s_wp.popup, UiVec2{want.x, want.y});
    if (fabsf(cr.w - want.w) > 0.5f || fabsf(cr.h - want.h) > 0.5f) ui_panel_set_size(s_wp.popup, UiVec2{want.w, want.h});
    if (wp__selector_open(ctx)) {
        // Shown before it is handed to the dropdown as its popup, which is repeated on each frame
        // the list stays open.
        if (!ui_kit_panel_is_visible(s_wp.popup)) ui_panel_show(s_wp.popup);
        ui_dropdown_set_popup_panel(ctx, s_wp.popup);
        ui_dropdown_end(ctx, want);
    } else if (ui_kit_panel_is_visible(s_wp.popup)) {
        // Reached when the list was closed by a pick, by the selector or because another dropdown
        // took its place.
        ui_panel_hide(s_wp.popup);
    }
}

void ui_workspace_panel_frame(UiContext* ctx, UiPanel* panel, void*)
{
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    float side = wp__side(t);
    // 2. The logo band is the panel's handle.
    float band_h = fmaxf(3.375f * t->font_md, (float)s_wp.logo_h);
    UiRect band = {r.x, r.y, r.w, band_h};
    ui_kit_panel_drag_by(ctx, panel, band);
    if (s_wp.logo) {
        // Adding 0.5 before floorf rounds to whole pixels, so the image, drawn at its own size,
        // lines up with the pixel grid.
        UiRect logo = {floorf(band.x + (band.w - (float)s_wp.logo_w) * 0.5f + 0.5f),
                       floorf(band.y + (band.h - (float)s_wp.logo_h) * 0.5f + 0.5f), (float)s_wp.logo_w,
                       (float)s_wp.logo_h};
        ui_draw_image(ctx, logo, s_wp.logo, 0xFFFFFFFFu, 0.0f, 0.0f, 1.0f, 1.0f);
    }
    float y = band.y + band.h + 5.0f * t->gap;
    // 3.
    y += wp__tile(ctx, t, r, y) + 5.0f * t->gap;
    // 4.
    wp__button_row(ctx, t, r, y);
    y += side + t->gap;
    // 5.
    wp__selector_row(ctx, t, r, y);
    y += side;
    // 1. The height follows the content; the width stays.
    // The first show centres the panel at its created height; while its first frames grow it to
    // the content it is centred again, or at a large interface scale its selector row would hang
    // below the window.
    bool grew = ui_kit_panel_fit_height(ctx, panel, r.y, y, "ui_workspace_panel_frame");
    // The first frame that does not grow ends the centring for good, so later height changes
    // cannot pull back a panel the user has dragged away.
    if (s_wp.centre_pending && grew)
        ui_panel_center_in(panel, ui_kit_window_rect());
    else
        s_wp.centre_pending = 0;
    // 6.
    wp__place_popup(ctx, t, ui_panel_rect(panel));
}

// ---- Frame of "workspace_dropdown" --------------------------------------------------------------

static void wp__pick(const char* id, uint8_t remote)
{
    // The id is copied rather than pointed to, so the request does not depend on the list still
    // existing when it is handled. The remote flag says which of the two lists the id belongs to.
    UiWorkspaceRequests* req = &ui_workspace_requests;
    req->switch_workspace = 1;
    snprintf(req->switch_workspace_id, sizeof req->switch_workspace_id, "%s", id);
    req->switch_to_host_workspace = remote;
}

// A row's name button: centred when the name fits, else from the left and cut at the button's
// edge instead of running over the gear beside it.
static bool wp__name_button(UiContext* ctx, UiRect r, const char* name)
{
    const UiTheme* t = ui_theme(ctx);
    float w = ui_text_measure_width(ctx, name, (uint32_t)strlen(name), t->font_md, 0, 0.0f);
    // A name counts as fitting only with one gap free on each side.
    if (w + 2.0f * t->gap <= r.w) return ui_kit_button(ctx, r, name, true);
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    return ui_button_toggle_left(ctx, name, UiVec2{r.w, r.h}, false);
}

// One of our workspaces: its name picks it, its gear opens its settings. True when an action
// closed the list.
static bool draw_dropdown_item_ws(UiContext* ctx, const Workspace* ws, int32_t index, UiRect row)
{
    CHECK(ws, "draw_dropdown_item_ws: ws NULL");
    CHECK(row.w > 0.0f && row.h > 0.0f, "draw_dropdown_item_ws: empty row");
    const G3Context* g3 = g3_context();
    UiRect name_r, gear_r;
    // The row height is passed as the width of the second column, which makes the gear button
    // square.
    ui_kit_row_columns(ctx, row, row.h, &name_r, &gear_r);
    // The index goes into the id, so two workspaces with the same name still get separate buttons.
    ui_push_id(ctx, "wp_ws_item");
    ui_push_id_int(ctx, (uint32_t)index);
    bool picked = wp__name_button(ctx, name_r, ws->name.buffer);
    ui_set_cursor_pos(ctx, UiVec2{gear_r.x, gear_r.y});
    bool gear = ui_button_icon(ctx, s_wp.icons[WP_ICON_GEAR], UiVec2{gear_r.w, gear_r.h});
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    // Both buttons are drawn and both ids popped before anything is acted on, so the early returns
    // cannot leave the id stack unbalanced.
    if (gear) {
        ui_workspace_settings_panel_show(ws->id, ws->name.buffer);
        return true;
    }
    // The current workspace's own row changes nothing, and the list stays open.
    bool current = !g3->viewing_host_workspace && uuid_equals(ws->id, g3->current_workspace_id);
    // While a host workspace is being viewed none of our own rows is current, so each of them can
    // be picked to go back.
    if (picked && !current) {
        wp__pick(ws->id, 0);
        return true;
    }
    return false;
}

static void draw_remote_header(UiContext* ctx, UiRect row)
{
    CHECK(row.w > 0.0f && row.h > 0.0f, "draw_remote_header: empty row");
    const char* host = net_host_display_name();
    char title[WP_REMOTE_TITLE_CAP];
    // A missing or empty host name gives plain "Remote"; a long one is cut to the title buffer.
    if (host && host[0])
        snprintf(title, sizeof title, "Remote (%s)", host);
    else
        snprintf(title, sizeof title, "Remote");
    ui_kit_body(ctx, row, title, ui_theme(ctx)->text_muted);
}

void ui_workspace_dropdown_frame(UiContext* ctx, UiPanel*, void*)
{
    const UiTheme* t = ui_theme(ctx);
    const G3Context* g3 = g3_context();
    UiRect r = ui_get_content_rect(ctx);
    float side = wp__side(t);
    if (r.w <= 0.0f) return;
    // 1.
    ui_kit_hint(ctx, UiRect{r.x, r.y, r.w, t->font_sm_px}, "Switch between your workspaces, or make a new one.");
    float y = r.y + t->font_sm_px + t->gap;
    // Once a row acts, the remaining rows are skipped for this frame and the list is closed at the
    // end, so one frame carries out at most one action.
    bool done = false;
    // 2.
    for (int64_t i = 0; i < arrlen(g3->workspaces) && !done; i++, y += side + t->gap)
        done = draw_dropdown_item_ws(ctx, &g3->workspaces[i], (int32_t)i, UiRect{r.x, y, r.w, side});
    // 3.
    if (!done) {
        // Both sections have a button labelled "+ Workspace"; the separate id scopes keep the two
        // apart.
        ui_push_id(ctx, "ws_add_local");
        bool add = ui_kit_button(ctx, UiRect{r.x, y, r.w, side}, "+ Workspace", true);
        ui_pop_id(ctx);
        y += side + t->gap;
        if (add) {
            // 0 asks for one of our own workspaces; the host section below passes 1.
            ui_create_workspace_panel_show(0);
            done = true;
        }
    }
    // 4.
    int64_t host_n = arrlen(g3->host_workspaces);
    if (!done && host_n > 0) {
        draw_remote_header(ctx, UiRect{r.x, y, r.w, side});
        y += side + t->gap;
        for (int64_t i = 0; i < host_n && !done; i++, y += side + t->gap) {
            const Workspace* ws = &g3->host_workspaces[i];
            ui_push_id(ctx, "wp_host_item");
            ui_push_id_int(ctx, (uint32_t)i);
            bool picked = wp__name_button(ctx, UiRect{r.x, y, r.w, side}, ws->name.buffer);
            ui_pop_id(ctx);
            ui_pop_id(ctx);
            // Also needs the remote flag: an own workspace being open never makes a host row
            // current.
            bool current = g3->viewing_host_workspace && uuid_equals(ws->id, g3->current_workspace_id);
            if (picked && !current) {
                wp__pick(ws->id, 1);
                done = true;
            }
        }
        if (!done) {
            ui_push_id(ctx, "ws_add_remote");
            bool add = ui_kit_button(ctx, UiRect{r.x, y, r.w, side}, "+ Workspace", true);
            ui_pop_id(ctx);
            if (add) {
                ui_create_workspace_panel_show(1);
                done = true;
            }
        }
    }
    // 5.
    if (done) ui_dropdown_close(ctx);
}
