// ctest-labels: uiinput ui toolkit uitext
#include "toolkit/ui_lib_dropdown.h"

#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

// Light theme at scale 1, font 16: rows are 2·pad + icon_px = 36 px; the popup opens under
// the anchor (20, 20, 100, 30), so at y = 50; with more than 8 items a 36 px search band
// comes first.
static const float ROW_H = 36.0f;
static const UiRect ANCHOR = {20, 20, 100, 30};

struct DropdownRig {
    UiHarness ui;
    std::vector<std::string> names;
    std::vector<const char*> items;
    bool open_now = false;
    bool picked_now = false;
    uint32_t picked = 9999;

    void make(uint32_t n)
    {
        ui.init();
        names.clear();
        items.clear();
        for (uint32_t i = 0; i < n; i++) names.push_back("item " + std::to_string(i));
        for (const std::string& s : names) items.push_back(s.c_str());
        ui_panel_show(ui.panel(
            "owner", {0, 0, 600, 600}, 0,
            [this](UiContext* ctx, UiPanel*) {
                if (open_now) ui_dropdown_toggle(ctx, "dd", ANCHOR);
                open_now = false;
                picked_now = ui_dropdown_popup_list(ctx, items.data(), (uint32_t)items.size(), &picked);
            },
            nullptr, 2));
    }
    void open()
    {
        open_now = true;
        ui.frame();
        ui.frame();  // the popup rectangle exists from the first drawn frame on
    }
    bool is_open() const { return ui.ctx.dd.open_id != UI_ID_NONE; }
    float row_y(uint32_t j) const { return 50.0f + (items.size() > 8 ? ROW_H : 0.0f) + ROW_H * (float)j + ROW_H / 2; }
    void key(uint8_t k)
    {
        ui.in.keys[0] = k;
        ui.in.key_count = 1;
        ui.frame();
    }
    bool has_search() const
    {
        for (const std::string& s : ui.backend.texts)
            if (s == "Search\xE2\x80\xA6") return true;
        return false;
    }
    size_t row_count() const
    {
        size_t n = 0;
        for (const std::string& s : ui.backend.texts) n += s.rfind("item ", 0) == 0;
        return n;
    }
};

class UiDropdown : public ::testing::Test, public DropdownRig {};

TEST_F(UiDropdown, EightItemsListPlainlyAndNineAddSearchAndScrollbar)
{
    make(8);
    open();
    EXPECT_FALSE(has_search());
    EXPECT_EQ(row_count(), 8u);
    UiRect p8 = ui.ctx.dd.popup;
    EXPECT_FLOAT_EQ(p8.y, 50.0f);
    EXPECT_FLOAT_EQ(p8.h, 8 * ROW_H);

    DropdownRig nine;
    nine.make(9);
    nine.open();
    EXPECT_NE(nine.ui.ctx.focus_id, UI_ID_NONE);  // the search field took the focus
    EXPECT_EQ(nine.row_count(), 8u);  // the ninth is scrolled out of view
    UiRect p9 = nine.ui.ctx.dd.popup;
    EXPECT_FLOAT_EQ(p9.h, 9 * ROW_H);
    EXPECT_FLOAT_EQ(p9.w, p8.w + 6.0f + 8.0f);
}

TEST_F(UiDropdown, ArrowsWrapAroundAndEnterPicksTheHighlight)
{
    make(5);
    open();
    key(UI_KEY_UP);
    EXPECT_EQ(ui.ctx.dd.highlight, 4);
    key(UI_KEY_DOWN);
    EXPECT_EQ(ui.ctx.dd.highlight, 0);
    key(UI_KEY_DOWN);
    key(UI_KEY_ENTER);
    EXPECT_TRUE(picked_now);
    EXPECT_EQ(picked, 1u);
    EXPECT_FALSE(is_open());
}

TEST_F(UiDropdown, MousePickAndTheClosingRules)
{
    make(9);
    open();
    // A press on the search band keeps it open.
    ui.press(30, 50 + ROW_H / 2);
    ui.frame();
    ui.release();
    EXPECT_TRUE(is_open());
    // A press on a row picks it.
    ui.press(30, row_y(2));
    ui.frame();
    ui.release();
    EXPECT_TRUE(picked_now);
    EXPECT_EQ(picked, 2u);
    EXPECT_FALSE(is_open());

    // Escape closes without a pick even with a row pressed in the same frame.
    open();
    ui.press(30, row_y(1));
    ui.in.escape = 1;
    ui.frame();
    ui.release();
    EXPECT_FALSE(picked_now);
    EXPECT_FALSE(is_open());

    // A press outside popup and anchor closes.
    open();
    ui.press(500, 500);
    ui.frame();
    ui.release();
    EXPECT_FALSE(is_open());

    // The toggle on an open dropdown closes it.
    open();
    open_now = true;
    ui.frame();
    EXPECT_FALSE(is_open());
}

TEST_F(UiDropdown, SearchKeepsItemsContainingTheQueryInEitherCase)
{
    make(12);
    names[3] = "Apple";
    names[7] = "pineapple";
    items[3] = names[3].c_str();
    items[7] = names[7].c_str();
    items[5] = nullptr;  // listed as an empty row
    open();
    EXPECT_NE(ui.ctx.focus_id, UI_ID_NONE);  // the search field took the keyboard focus
    ui.in.text_len = 1;
    ui.in.text[0] = 'A';
    ui.frame();
    EXPECT_STREQ(ui.ctx.dd.query, "A");
    ASSERT_EQ(ui.ctx.dd.filtered_count, 2u);
    EXPECT_EQ(ui.ctx.dd.filtered[0], 3u);
    EXPECT_EQ(ui.ctx.dd.filtered[1], 7u);
    key(UI_KEY_DOWN);
    key(UI_KEY_ENTER);
    EXPECT_EQ(picked, 7u);
}

TEST_F(UiDropdown, AnEmptyItemCanBePickedAndNoItemsCloses)
{
    make(3);
    items[1] = nullptr;
    open();
    ui.press(30, row_y(1));
    ui.frame();
    ui.release();
    EXPECT_TRUE(picked_now);
    EXPECT_EQ(picked, 1u);
    items.clear();
    open();
    EXPECT_FALSE(is_open());
}

TEST_F(UiDropdown, MoreItemsThanTheCapListTheFirstAndSayHowManyWereLeftOut)
{
    make(600);
    open();
    EXPECT_EQ(ui.ctx.dd.filtered_count, (uint32_t)UI_DD_ITEMS_MAX);
    key(UI_KEY_UP);  // wraps to the last listed item
    EXPECT_EQ(ui.ctx.dd.highlight, UI_DD_ITEMS_MAX - 1);
    ui.mouse(30, row_y(3));
    ui.in.wheel = -3.0f;  // on past the last item
    ui.frame();
    ui.frame();
    bool note = false;
    for (const std::string& s : ui.backend.texts) note |= s == "88 more not listed: type to search";
    EXPECT_TRUE(note);
    // The search reaches past the cap.
    const char* q = "item 599";
    ui.in.text_len = (uint32_t)strlen(q);
    memcpy(ui.in.text, q, ui.in.text_len);
    ui.frame();
    ASSERT_EQ(ui.ctx.dd.filtered_count, 1u);
    key(UI_KEY_ENTER);
    EXPECT_EQ(picked, 599u);
}

TEST_F(UiDropdown, ThePopupBlocksThePointerForOtherPanelsBeneathIt)
{
    make(4);
    bool pressed_below = false;
    UiPanel* below = ui.panel("below", {0, 60, 300, 100}, 0, [&](UiContext* ctx, UiPanel* p) {
        pressed_below |= ui_panel_owns_click(ctx, p, 0);
    });
    ui_panel_show(below);  // in front of the owner
    open();
    ui.press(30, row_y(1));
    ui.frame();
    EXPECT_FALSE(pressed_below);
    EXPECT_TRUE(picked_now);
}

// The popup drawn by the runtime through the real GPU layer (a hidden GL context under Xvfb).
TEST(UiDropdownGl, The600ItemPopupShowsItsWholeNote)
{
    ui_gl_up(640, 480);
    ui_lib_runtime_init();
    UiContext* ctx = ui_lib_runtime_context();
    std::vector<std::string> names;
    for (int i = 0; i < 600; i++) names.push_back("item " + std::to_string(i));
    std::vector<const char*> items;
    for (const std::string& n : names) items.push_back(n.c_str());
    bool open_now = true;
    uint32_t picked = 0;
    UiGlPanelFn fn = [&](UiContext* c, UiPanel*) {
        if (open_now) ui_dropdown_toggle(c, "dd", UiRect{20, 20, 100, 30});
        open_now = false;
        ui_dropdown_popup_list(c, items.data(), (uint32_t)items.size(), &picked);
    };
    ui_gl_panel(ctx, "owner", UiRect{0, 0, 600, 470}, &fn, 2);
    ui_gl_frame();
    ui_gl_frame();
    UiRect popup = ctx->dd.popup;
    ASSERT_GT(popup.w, 0.0f);

    // The wheel over the list scrolls on to its end, where the note is the last row.
    SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
    e.mouse_x = popup.x + 20, e.mouse_y = popup.y + popup.h - 20;
    ui_gl_send(e);
    e.type = SAPP_EVENTTYPE_MOUSE_SCROLL;
    e.scroll_y = -100000.0f;
    ui_gl_send(e);
    ui_gl_frame();
    Pixels px = ui_gl_frame();
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/uitext_dropdown_600.png", px));

    const UiTheme* t = ui_theme(ctx);
    const char* note = "88 more not listed: type to search";
    float note_w = ui_text_measure_width(ctx, note, (uint32_t)strlen(note), t->font_md, 0, 0.0f);
    float bar = 6.0f * ui_dpi_scale(ctx) + t->gap;
    EXPECT_GE(popup.w, note_w + 2.0f * t->gap + bar);
    // The note's last letter is drawn where its measured width ends.
    float row_h = 2.0f * t->pad + t->icon_px;
    int row_top = (int)(popup.y + popup.h - row_h), end = (int)(popup.x + t->gap + note_w);
    int ink = 0;
    for (int y = row_top + 4; y < row_top + (int)row_h - 4; y++)
        for (int x = end - 6; x < end; x++) {
            Rgba c = px.at(x, y);
            ink += c.r + c.g + c.b < 3 * 200 ? 1 : 0;
        }
    EXPECT_GT(ink, 3) << "the end of the note is cut off";
    ui_lib_runtime_shutdown();
}
