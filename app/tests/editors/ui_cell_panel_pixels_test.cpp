// ctest-labels: cellpanel ui gpu
// The cell panel drawn by the real GPU layer on its Data tab: each shown item's swatch and the
// divider under its header row, the scrollbar thumb only once the items outgrow the area, and
// the four icons made at init. The picture goes to test-tmp/cell_panel.png for a person to look
// at.
#include "editors/ui_cell_panel.h"

#include "editors/ui_cell_panel_testing.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

Rgba rgba_of(uint32_t c) { return Rgba{(uint8_t)(c & 0xFF), (uint8_t)(c >> 8 & 0xFF), (uint8_t)(c >> 16 & 0xFF), 255}; }

// The text command of the last frame that draws s, or NULL.
const UiCmd* find_text(UiContext* ui, const char* s)
{
    const UiCmd* found = nullptr;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind == UI_CMD_TEXT && c.as.text.len == strlen(s) && memcmp(c.as.text.str, s, c.as.text.len) == 0)
            found = &c;
    }
    return found;
}

void add_items(int n)
{
    for (int i = 0; i < n; i++) {
        ui_cell_panel_data_item_begin("");
        ui_cell_panel_data_item_kv(0, "label", ("Row " + std::to_string(i)).c_str());
        ui_cell_panel_data_item_kv(0, "amount", "12");
        ui_cell_panel_data_item_kv(1, "label", "Col B");
    }
    ui_cell_panel_data_loaded();
}

// The first pixel row at or below y0 (at most `reach` rows) whose pixels at both x ends have the
// colour; -1 when none.
int line_below(const Pixels& px, int x_left, int x_right, int y0, int reach, Rgba want)
{
    for (int y = y0; y < y0 + reach && y < px.h; y++) {
        if (px.near(x_left, y, want, 8) && px.near(x_right, y, want, 8) && px.near((x_left + x_right) / 2, y, want, 8))
            return y;
    }
    return -1;
}

class CellPanelPixels : public ::testing::Test {
protected:
    UiContext* ui = nullptr;
    void SetUp() override
    {
        ui_gl_up(1280, 800);
        ui_lib_runtime_init();
        ui = ui_lib_runtime_context();
        ui_cell_panel_testing_reset();
        ui_cell_panel_init(ui);
        // Hash texts of 0: no tab load reaches a database.
        ui_cell_panel_show("Row A  |  Col B", "0", "0");
        ui_gl_frame();
        const UiCmd* data = find_text(ui, "Data");
        ASSERT_TRUE(data);
        ui_gl_click(data->as.text.x + 4.0f, data->as.text.y - 4.0f);
        ASSERT_EQ(ui_cell_panel_state()->tab, (uint32_t)CP_TAB_DATA);
    }
    void TearDown() override
    {
        ui_cell_panel_shutdown();
        ui_lib_runtime_shutdown();
    }
};

TEST_F(CellPanelPixels, SwatchDividerAndScrollbarOfTheDataTab)
{
    for (int i = 0; i < CP_ICON_COUNT; i++) EXPECT_NE(ui_cell_panel_icon(i), UI_ICON_INVALID) << i;
    EXPECT_EQ(ui_cell_panel_icon(CP_ICON_COUNT), UI_ICON_INVALID);

    add_items(2);
    Pixels px;
    for (int i = 0; i < 2; i++) px = ui_gl_frame();
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/cell_panel.png", px));
    const UiTheme* t = ui_theme(ui);
    const CellPanelState* s = ui_cell_panel_state();
    UiRect pr = ui_panel_rect(s->panel);
    const UiCmd* o1 = find_text(ui, "Object 1");
    const UiCmd* o2 = find_text(ui, "Object 2");
    ASSERT_TRUE(o1 && o2);
    ASSERT_TRUE(find_text(ui, "Row") && find_text(ui, "Col"));
    float L = ceilf(t->font_md * 1.25f), R = 2.0f * t->pad + L;
    for (const UiCmd* o : {o1, o2}) {
        // The header row's top, from the title's baseline.
        float row_y = o->as.text.y - 0.85f * t->font_md - t->pad - (L - t->font_md) * 0.5f;
        // The swatch: an L × L square left of the title, in the default colour (no state).
        int sx = (int)lroundf(o->as.text.x - t->gap - L * 0.5f);
        int sy = (int)lroundf(row_y + R * 0.5f);
        Rgba got = px.at(sx, sy);
        EXPECT_TRUE(px.near(sx, sy, rgba_of(t->text_muted), 8)) << (int)got.r << "," << (int)got.g << "," << (int)got.b;
        // The divider across the item, under the header row.
        int left = (int)lroundf(o->as.text.x - 2.0f * t->gap - L) + 1;
        int right = (int)(pr.x + pr.w - t->pad - 2.0f);
        int y = line_below(px, left, right, (int)(row_y + R), (int)(2.0f * t->gap + 2.0f), rgba_of(t->panel_border));
        EXPECT_GE(y, 0) << "no divider under " << std::string(o->as.text.str, o->as.text.len);
    }
    // Two short items leave the area's right edge free of a thumb.
    int bar_x = (int)lroundf(pr.x + pr.w - t->pad - t->border - 3.0f);
    int bar_y = (int)lroundf(o1->as.text.y);
    EXPECT_FALSE(px.near(bar_x, bar_y, rgba_of(t->button_border), 8));

    // Forty items outgrow the area: the thumb stands at its top right.
    add_items(38);
    for (int i = 0; i < 3; i++) px = ui_gl_frame();
    ASSERT_GT(s->content_height[CP_TAB_DATA], 0.0f);
    Rgba got = px.at(bar_x, bar_y);
    EXPECT_TRUE(px.near(bar_x, bar_y, rgba_of(t->button_border), 8) ||
                px.near(bar_x, bar_y, rgba_of(t->button_hover_border), 8))
        << (int)got.r << "," << (int)got.g << "," << (int)got.b;
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/cell_panel_scrolled.png", px));
}

// The thumb dragged with the left button scrolls the tab; once the free layout resets the panel's
// hover (an object left the cell), the held button moves nothing.
TEST_F(CellPanelPixels, AThumbDragScrollsUntilTheHoverIsReset)
{
    add_items(40);
    for (int i = 0; i < 3; i++) ui_gl_frame();
    const UiTheme* t = ui_theme(ui);
    const CellPanelState* s = ui_cell_panel_state();
    UiRect pr = ui_panel_rect(s->panel);
    const UiCmd* o1 = find_text(ui, "Object 1");
    ASSERT_TRUE(o1);
    float x = pr.x + pr.w - t->pad - t->border - 3.0f, y = o1->as.text.y;
    auto drag_to = [&](float to_y) {
        SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
        e.mouse_x = x, e.mouse_y = to_y;
        ui_gl_send(e);
        ui_gl_frame();
    };
    auto press = [&](bool down) {
        SappEvent e = ui_gl_event(down ? SAPP_EVENTTYPE_MOUSE_DOWN : SAPP_EVENTTYPE_MOUSE_UP);
        e.mouse_x = x, e.mouse_y = y;
        e.mouse_button = SAPP_MOUSEBUTTON_LEFT;
        ui_gl_send(e);
        ui_gl_frame();
    };
    drag_to(y);
    press(true);
    drag_to(y + 40.0f);
    EXPECT_GT(s->scroll[CP_TAB_DATA], 0.0f) << "the drag scrolls";
    float held = s->scroll[CP_TAB_DATA];
    ASSERT_TRUE(g_cell_panel_hooks.reset_hover);
    g_cell_panel_hooks.reset_hover();
    drag_to(y + 120.0f);
    EXPECT_EQ(s->scroll[CP_TAB_DATA], held) << "after the reset the held button drags nothing";
    press(false);
}

}  // namespace
