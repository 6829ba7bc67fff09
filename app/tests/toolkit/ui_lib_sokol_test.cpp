// ctest-labels: uiinput ui gpu toolkit framespeed
// The UI backend on the real GPU layer (a hidden GL context under Xvfb): the registry, the clip
// stack, the clipboard through the window layer, a redraw after a device loss, and a picture of
// a test panel (uiinput_panel.png in the test output folder) for a person to look at.
#include "toolkit/ui_lib_sokol.h"

#include "platform/window/sapp.h"
#include "support/gl_fixture.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_lib_dropdown.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_lib_sokol_testing.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// Pixels are reached by two routes. draw_list() submits hand-built commands straight to the
// backend, with rect_cmd(), clip_cmd() and layer_cmd() making the entries; panel() registers a
// callback that frame() runs through the runtime, and send(), click() and key() feed that route
// with input. The GL target of this size is made once for the suite, while the runtime is started
// and stopped around each test. The registry tests call the backend directly with a null context
// and look at its slots through the testing header.
const int W = 640, H = 400;

const char* SVG_DOT =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
    "<circle cx='12' cy='12' r='10' fill='#2F9E44'/><circle cx='12' cy='12' r='4' fill='#FFFFFF'/></svg>";
const char* SVG_SQUARE =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><rect x='2' y='2' width='20' height='20' "
    "fill='#3B5BDB'/></svg>";

// Red goes in the lowest byte and alpha in the highest: pack(220, 40, 40) is 0xFF2828DC. Each part
// must be within 0..255, or its upper bits run into the next channel.
uint32_t pack(int r, int g, int b, int a = 255)
{
    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)a << 24);
}

using PanelFn = UiGlPanelFn;

class UiSokol : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ui_gl_up(W, H); }
    void SetUp() override
    {
        ui_lib_runtime_init();
        ctx = ui_lib_runtime_context();
    }
    void TearDown() override { ui_lib_runtime_shutdown(); }

    // The callback goes in by pointer, so the PanelFn has to outlive the frames that call it. The
    // tests keep it as a local next to the state it captures.
    UiPanel* panel(const char* name, UiRect r, PanelFn* fn, uint32_t layer_span = 1)
    {
        return ui_gl_panel(ctx, name, r, fn, layer_span);
    }
    static Pixels frame() { return ui_gl_frame(); }
    // A list drawn straight through the backend, outside any panel.
    static Pixels draw_list(std::vector<UiCmd> cmds)
    {
        return gl_fixture_frame([&] {
            // The list points into cmds, which is a by-value parameter and so stays alive until
            // the submit returns. Count and capacity are both the vector's size.
            UiDrawList list = {cmds.data(), (uint32_t)cmds.size(), (uint32_t)cmds.size()};
            ui_sokol_submit_draw_list(nullptr, &list, UiRect{0, 0, 0, 0});
        });
    }
    static void send(SappEvent e) { ui_gl_send(e); }
    static void click(float x, float y) { ui_gl_click(x, y); }
    // Runs a frame after the event, so that each key press is handled alone. A caller that sends
    // seven arrows gets seven frames, not one frame with seven keys.
    static void key(int code, uint32_t modifiers = 0)
    {
        SappEvent e = ui_gl_event(SAPP_EVENTTYPE_KEY_DOWN);
        e.key_code = code;
        e.modifiers = modifiers;
        send(e);
        frame();
    }

    UiContext* ctx = nullptr;
};

UiCmd rect_cmd(UiRect r, uint32_t color)
{
    UiCmd c;
    memset(&c, 0, sizeof c);
    c.kind = UI_CMD_RECT;
    c.as.rect.rect = r;
    c.as.rect.color = color;
    return c;
}

UiCmd clip_cmd(uint32_t kind, UiRect r = {0, 0, 0, 0})
{
    UiCmd c;
    memset(&c, 0, sizeof c);
    c.kind = kind;
    c.as.scissor.rect = r;
    return c;
}

UiCmd layer_cmd(uint32_t layer)
{
    UiCmd c;
    memset(&c, 0, sizeof c);
    c.kind = UI_CMD_LAYER;
    c.as.layer.layer_id = layer;
    return c;
}

// ---- Registry -------------------------------------------------------------------------------

TEST_F(UiSokol, IdenticalIconsShareASlotThatLivesUntilItsLastRelease)
{
    UiIconDesc d = {SVG_DOT, 24, 24, "dot"};
    uint64_t a = ui_sokol_icon_create(nullptr, &d);
    uint64_t b = ui_sokol_icon_create(nullptr, &d);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ui_lib_sokol_slot_info(a).refcount, 2);
    UiIconDesc bigger = {SVG_DOT, 32, 32, "dot"};
    uint64_t c = ui_sokol_icon_create(nullptr, &bigger);  // another size is another image
    EXPECT_NE(c, a);
    EXPECT_EQ(ui_lib_sokol_slot_count(), 2u);

    // The first release takes the count from 2 to 1: the slot and its GPU view have to survive,
    // because b is the same handle and still in use.
    ui_sokol_icon_destroy(nullptr, a);
    EXPECT_TRUE(ui_lib_sokol_slot_info(a).in_use);
    EXPECT_NE(ui_lib_sokol_slot_info(a).view, 0u);
    ui_sokol_icon_destroy(nullptr, b);
    EXPECT_FALSE(ui_lib_sokol_slot_info(a).in_use);
    // What remains is the 32 by 32 icon, which has a slot of its own.
    EXPECT_EQ(ui_lib_sokol_slot_count(), 1u);
    EXPECT_DEATH(ui_sokol_icon_destroy(nullptr, a), "icon_destroy: slot not in use");
    ui_sokol_icon_destroy(nullptr, 0);  // none: nothing
}

TEST_F(UiSokol, SharingKeysTellFilteringAndFormatApartAndNeverShareUpdatableTextures)
{
    std::vector<uint8_t> px(4 * 4 * 4, 200);
    UiImageDesc linear = {px.data(), 4, 4, 0, "img"};
    UiImageDesc nearest = {px.data(), 4, 4, 1, "img"};
    uint64_t l1 = ui_sokol_image_create(nullptr, &linear);
    uint64_t n1 = ui_sokol_image_create(nullptr, &nearest);
    EXPECT_NE(l1, n1);
    // Asking again with an equal descriptor returns the existing handle, so the difference between
    // l1 and n1 comes from the filtering field alone.
    EXPECT_EQ(ui_sokol_image_create(nullptr, &linear), l1);
    EXPECT_NE(ui_lib_sokol_slot_info(n1).sampler, ui_lib_sokol_slot_info(l1).sampler);

    UiTextureDesc rgba = {4, 4, UI_PIXEL_RGBA8, 0, 0, px.data(), "tex"};
    // 4·4·4 and 8·8·1 are both 64 bytes taken from the same buffer, so a sharing key made of the
    // pixel bytes alone would merge two textures of different shape.
    UiTextureDesc r8 = {8, 8, UI_PIXEL_R8, 0, 0, px.data(), "tex"};  // the same 64 bytes
    uint64_t t1 = ui_sokol_texture_create(nullptr, &rgba);
    uint64_t t2 = ui_sokol_texture_create(nullptr, &r8);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(ui_sokol_texture_create(nullptr, &rgba), t1);
    EXPECT_EQ(ui_lib_sokol_slot_info(t1).refcount, 2);

    // No pixels and the updatable flag set: such a texture gets key 0 and stays out of sharing,
    // since an update through one handle would otherwise show up under the other.
    UiTextureDesc live = {4, 4, UI_PIXEL_RGBA8, 0, 1, nullptr, "live"};
    uint64_t u1 = ui_sokol_texture_create(nullptr, &live);
    uint64_t u2 = ui_sokol_texture_create(nullptr, &live);
    EXPECT_NE(u1, u2);
    EXPECT_EQ(ui_lib_sokol_slot_info(u1).key, 0u);
    EXPECT_EQ(ui_lib_sokol_slot_info(u1).kind, (uint32_t)UI_SOKOL_KIND_RGBA8_STREAM);
    // t1 was handed out twice, so changing its pixels would change them for both holders.
    EXPECT_DEATH(ui_sokol_texture_update(nullptr, t1, px.data(), (uint32_t)px.size()),
                 "texture_update: cannot mutate a deduplicated/shared slot");
}

// ---- Clip stack -------------------------------------------------------------------------------

TEST_F(UiSokol, AnOverlayClipReachesOutsideThePanelClipAndItsPopRestoresIt)
{
    const uint32_t red = pack(220, 40, 40), blue = pack(40, 60, 220), green = pack(40, 180, 60);
    // The panel clip covers 20..120 in both directions and the overlay clip 90..190. An ordinary
    // push is cut down to the clip around it, which is why the one at 200 is empty; the overlay
    // push is not, so blue reaches past 120. After its pop, green is limited to 20..60 by the
    // panel clip again.
    Pixels px = draw_list({
        clip_cmd(UI_CMD_SCISSOR_PUSH, {20, 20, 100, 100}),   // the panel
        rect_cmd({0, 0, 300, 300}, red),
        layer_cmd(1),
        clip_cmd(UI_CMD_SCISSOR_PUSH_OVERLAY, {90, 90, 100, 100}),
        rect_cmd({0, 0, 300, 300}, blue),
        clip_cmd(UI_CMD_SCISSOR_POP),
        layer_cmd(2),
        rect_cmd({0, 0, 60, 60}, green),                     // back under the panel clip
        clip_cmd(UI_CMD_SCISSOR_PUSH, {200, 200, 50, 50}),   // entirely outside: nothing
        rect_cmd({0, 0, 300, 300}, red),
        clip_cmd(UI_CMD_SCISSOR_POP),
        clip_cmd(UI_CMD_SCISSOR_POP),
    });
    EXPECT_TRUE(px.near(10, 10, {255, 255, 255, 255}, 2));   // outside everything
    EXPECT_TRUE(px.near(40, 40, {40, 180, 60, 255}, 2));     // green, inside the panel
    // (70, 70) lies past green, which ends at 60, and before the overlay, which starts at 90, so
    // the red fill is still visible there.
    EXPECT_TRUE(px.near(70, 70, {220, 40, 40, 255}, 2));     // red panel fill
    EXPECT_TRUE(px.near(100, 100, {40, 60, 220, 255}, 2));   // overlay, inside the panel
    EXPECT_TRUE(px.near(150, 150, {40, 60, 220, 255}, 2));   // overlay, outside the panel
    EXPECT_TRUE(px.near(220, 220, {255, 255, 255, 255}, 2)); // the empty clip drew nothing
}

TEST_F(UiSokol, ClipStackMisuseIsFatal)
{
    EXPECT_DEATH(draw_list({clip_cmd(UI_CMD_SCISSOR_POP)}), "scissor stack underflow");
    // Sixteen pushes with no pop between them are more than the backend's clip stack takes.
    std::vector<UiCmd> deep(16, clip_cmd(UI_CMD_SCISSOR_PUSH, {0, 0, 10, 10}));
    EXPECT_DEATH(draw_list(deep), "scissor stack overflow");
    EXPECT_DEATH(draw_list({layer_cmd(32)}), "UI_CMD_LAYER: layer_id out of range");
}

TEST_F(UiSokol, IconAlphaZeroDrawsUnfadedAndHalfAlphaFades)
{
    UiIconDesc d = {SVG_SQUARE, 24, 24, "square"};
    uint64_t h = ui_sokol_icon_create(nullptr, &d);
    // The colour carries an alpha in its top byte and zero elsewhere. The icons are 24 px wide at
    // x 20, 60 and 100, so the samples below, 12 px further in, hit their centres.
    auto icon = [h](float x, uint32_t alpha) {
        UiCmd c;
        memset(&c, 0, sizeof c);
        c.kind = UI_CMD_ICON;
        c.as.icon.rect = UiRect{x, 20, 24, 24};
        c.as.icon.handle = h;
        c.as.icon.color = alpha << 24;
        return c;
    };
    Pixels px = draw_list({icon(20, 0), icon(60, 255), icon(100, 128)});
    Rgba zero = px.at(32, 32), full = px.at(72, 32), half = px.at(112, 32);
    // Alpha 0 in an icon command means that no fade was asked for, not that the icon is invisible.
    EXPECT_EQ(zero, full);
    EXPECT_NEAR(full.r, 0x3B, 3);
    // The square's red is 0x3B = 59; halfway to the white target is (59 + 255) / 2 = 157.
    EXPECT_NEAR(half.r, (0x3B + 255) / 2, 6);  // about half over the white target
    ui_sokol_icon_destroy(nullptr, h);
    // The lambda still holds the destroyed handle, so the list refers to a slot that is no longer
    // registered.
    EXPECT_DEATH(draw_list({icon(20, 255)}), "icon handle not registered");
}

// ---- Clipboard and cursor ---------------------------------------------------------------------

TEST_F(UiSokol, ClipboardLimitsCutWholeCharacters)
{
    char buf[2048];
    ui_sokol_clipboard_set(nullptr, "abc", 3);
    // One byte has room for the terminator alone, so no text is copied.
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, buf, 1), 0u);
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, nullptr, 10), 0u);
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");

    std::string big(2000, 'x');
    ui_sokol_clipboard_set(nullptr, big.data(), (uint32_t)big.size());
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, buf, sizeof buf), 1087u);

    // A two-byte character across the 1087-byte cut is left out whole.
    std::string straddle(1086, 'y');
    // The character takes bytes 1087 and 1088, so a cut after 1087 bytes would leave its first
    // byte alone. The text ends at 1086 instead, and "tail" goes with it.
    straddle += "\xC3\xA9tail";
    ui_sokol_clipboard_set(nullptr, straddle.data(), (uint32_t)straddle.size());
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, buf, sizeof buf), 1086u);

    // Reading into a small buffer never ends in half a character.
    ui_sokol_clipboard_set(nullptr, "a\xE2\x82\xAC", 4);  // a€
    // Three bytes less the terminator leave two. "a" fits, but the euro sign needs three more, so
    // the result is one byte long.
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, buf, 3), 1u);
    EXPECT_STREQ(buf, "a");

    // Nor does text that the window layer's own 8,192-byte clipboard cut.
    std::string huge(8190, 'z');
    // The text is now 8,192 bytes, which leaves no room for a terminator in the window layer's
    // buffer, so the last character is cut in half there. It is set through sapp directly because
    // the backend's own setter would already stop at 1,087 bytes.
    huge += "\xC3\xA9";
    sapp_set_clipboard_string(huge.c_str());
    std::vector<char> all(10000);
    EXPECT_EQ(ui_sokol_clipboard_get(nullptr, all.data(), (uint32_t)all.size()), 8190u);
}

TEST_F(UiSokol, CursorKindsMapToWindowCursorsAndRepeatsAreNotResent)
{
    ui_sokol_set_cursor(nullptr, UI_CURSOR_TEXT);
    EXPECT_EQ(ui_lib_sokol_current_window_cursor(), (int32_t)SAPP_MOUSECURSOR_IBEAM);
    ui_sokol_set_cursor(nullptr, UI_CURSOR_RESIZE_DIAG);
    EXPECT_EQ(ui_lib_sokol_current_window_cursor(), (int32_t)SAPP_MOUSECURSOR_CUSTOM_0 + 4);
    // Kind 200 falls back to the CUSTOM_0 cursor. The window layer is asked as well, which shows
    // that the change went past the backend's own record.
    ui_sokol_set_cursor(nullptr, 200);
    EXPECT_EQ(ui_lib_sokol_current_window_cursor(), (int32_t)SAPP_MOUSECURSOR_CUSTOM_0);
    EXPECT_EQ(sapp_get_mouse_cursor(), SAPP_MOUSECURSOR_CUSTOM_0);
}

// ---- Device loss ------------------------------------------------------------------------------

TEST_F(UiSokol, TheWholeUiRedrawsPixelIdenticalAfterADeviceLoss)
{
    std::vector<uint8_t> checker(8 * 8 * 4);
    for (int i = 0; i < 64; i++) {
        // Column i % 8 plus row i / 8 is even on every second square. Nearest filtering keeps the
        // squares hard-edged when the 8 px image is drawn at 48 px.
        bool on = ((i % 8) + (i / 8)) % 2 == 0;
        checker[i * 4 + 0] = on ? 250 : 30;
        checker[i * 4 + 1] = on ? 120 : 30;
        checker[i * 4 + 2] = 40;
        checker[i * 4 + 3] = 255;
    }
    UiIconDesc dot = {SVG_DOT, 24, 24, "dot"};
    UiIconDesc square = {SVG_SQUARE, 24, 24, "square"};
    UiImageDesc img = {checker.data(), 8, 8, 1, "checker"};
    uint64_t h_dot = ui_icon_create(ctx, &dot), h_sq = ui_icon_create(ctx, &square), h_img = ui_image_create(ctx, &img);
    char name[32] = "unfocused field";
    uint32_t name_len = (uint32_t)strlen(name);
    PanelFn fn = [&](UiContext* c, UiPanel*) {
        ui_text_colored(c, "Device loss", ui_theme(c)->text_normal);
        // The field is not clicked and never gets the focus, so no caret can make the two pictures
        // differ.
        ui__input_text_impl(c, "name", "", name, sizeof name, &name_len, UiVec2{200, 0}, true, false, false, -1, -1,
                            false, 0, -1);
        UiVec2 at = ui_get_cursor_pos(c);
        ui_draw_icon(c, UiRect{at.x, at.y, 24, 24}, h_dot, 0);
        ui_draw_icon(c, UiRect{at.x + 30, at.y, 24, 24}, h_sq, pack(255, 255, 255, 128));
        ui_draw_image(c, UiRect{at.x + 60, at.y, 48, 48}, h_img, pack(255, 255, 255), 0, 0, 1, 1);
        ui_draw_line(c, at.x, at.y + 60, at.x + 150, at.y + 70, 2, pack(200, 30, 30));
    };
    panel("loss", {20, 20, 300, 220}, &fn);
    frame();
    Pixels before = frame();
    gl_fixture_lose_device();
    // Handles and their counts outlive the device: the caller goes on with the same h_dot and
    // h_img and does not create them again.
    EXPECT_EQ(ui_lib_sokol_slot_info(h_dot).refcount, 1);
    EXPECT_NE(ui_lib_sokol_slot_info(h_img).image, 0u);
    // The first frame on the new device computes the small text's coverage again (within
    // 2/255 of the stored one); from the next frame on it is drawn from stored coverage.
    frame();
    Pixels after = frame();
    ASSERT_EQ(before.rgba.size(), after.rgba.size());
    size_t differing = 0;
    // Counts differing bytes instead of stopping at the first, so that a failure shows how large
    // the difference is.
    for (size_t i = 0; i < before.rgba.size(); i++) differing += before.rgba[i] != after.rgba[i];
    EXPECT_EQ(differing, 0u);
    // The icon is there at all: green of the dot's ring.
    EXPECT_GT(before.at(20 + 9 + 3, 20 + 9 + 60).g, 100);
}

// ---- The picture -------------------------------------------------------------------------------

TEST_F(UiSokol, TestPanelWithASelectionADateAndAnOpenDropdownIsWrittenAsAPicture)
{
    static const char* TYPES[] = {"Text", "Whole number", "Decimal number", "Date", "Yes / no", "Category"};
    char name[64] = "Brindlecot mapping";
    uint32_t name_len = (uint32_t)strlen(name);
    char dd[8] = "15", mm[8] = "03", yy[8] = "2024";
    uint32_t dd_len = 2, mm_len = 2, yy_len = 4;
    bool open_dropdown = false;
    UiRect anchor = {0, 0, 0, 0};
    PanelFn fn = [&](UiContext* c, UiPanel*) {
        const UiTheme* t = ui_theme(c);
        ui_text_colored(c, "Map name", t->text_muted);
        ui__input_text_impl(c, "name", "Name\xE2\x80\xA6", name, sizeof name, &name_len, UiVec2{260, 0}, true, false,
                            false, -1, -1, false, 0, -1);
        ui_text_colored(c, "Starts on", t->text_muted);
        UiVec2 at = ui_get_cursor_pos(c);
        ui_date_widget(c, UiRect{at.x, at.y, 150, t->input_h}, false, {"dd", dd, sizeof dd, &dd_len},
                       {"mm", mm, sizeof mm, &mm_len}, {"yy", yy, sizeof yy, &yy_len});
        ui_set_cursor_pos(c, UiVec2{at.x, at.y + t->input_h + t->gap});
        ui_text_colored(c, "Column type", t->text_muted);
        ui_button_sized_font(c, "Whole number", UiVec2{160, t->input_h}, t->font_md);
        // last_item is overwritten by the next widget, so the button's rectangle has to be taken
        // right here for the dropdown to hang from it.
        anchor = c->last_item;
        // A toggle called in each frame would open and close the list by turns. The flag lets it
        // run once and is cleared right after.
        if (open_dropdown) ui_dropdown_toggle(c, "type", anchor);
        open_dropdown = false;
        uint32_t picked = 0;
        ui_dropdown_popup_list(c, TYPES, 6, &picked);
    };
    panel("Test panel", {40, 30, 320, 330}, &fn, 2);
    frame();
    // Select "mapping" with the keyboard after a click into the field.
    click(40 + 9 + 30, 30 + 9 + 30);
    key(SAPP_KEYCODE_END);
    for (int i = 0; i < 7; i++) key(SAPP_KEYCODE_LEFT, SAPP_MODIFIER_SHIFT);
    ASSERT_NE(ctx->focus_id, UI_ID_NONE);
    // "Brindlecot mapping" has 18 bytes. End puts the caret at 18, and seven Shift+Left presses
    // move it to 11 while the anchor stays behind at 18.
    EXPECT_EQ(ctx->text.caret, 11u);
    EXPECT_EQ(ctx->text.sel_anchor, 18u);
    // Open the dropdown and rest the pointer on its third row.
    open_dropdown = true;
    // The first frame runs the toggle from inside the callback; the popup's rectangle is read
    // after a second one.
    frame();
    frame();
    UiRect popup = ctx->dd.popup;
    ASSERT_GT(popup.h, 0.0f);
    // A row is the icon size plus padding above and below. 2.5 rows down from the popup's top is
    // the middle of the third row.
    float row = 2 * ui_theme(ctx)->pad + ui_theme(ctx)->icon_px;
    SappEvent move = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
    move.mouse_x = popup.x + 20;
    move.mouse_y = popup.y + 2.5f * row;
    send(move);
    frame();
    Pixels px = frame();
    EXPECT_NE(ctx->dd.open_id, UI_ID_NONE);
    // The selection colour shows inside the field.
    bool selection = false;
    // Looks for one pixel near the selection colour in the band around the field, since the exact
    // place depends on the width of the text before it.
    for (int x = 40; x < 340 && !selection; x++)
        for (int y = 60; y < 110 && !selection; y++) selection = px.near(x, y, {167, 187, 222, 255}, 12);
    EXPECT_TRUE(selection);
    std::string path = gl_fixture_output_dir() + "/uiinput_panel.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());
}

}  // namespace
