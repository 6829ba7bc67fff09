// ctest-labels: chrome mapview
// The demo map "Teams by project status" opened as the user opens it, drawn by the frame's own
// steps at 1280 x 800 under Xvfb with the canvas chrome over it (back button, the strip to the
// connected map, the controller and its legends) and one cell hovered; the picture goes to
// test-tmp/mapview_chrome.png for a person to look at.
#include "support/demo_map_scene.h"
#include "toolkit/ui_scale.h"

class MapChromeScreenshot : public DemoMapScene {
protected:
    MapChromeScreenshot() : DemoMapScene(true) {}
};

TEST_F(MapChromeScreenshot, TheDemoMapWithItsChromeAndAHoveredCell)
{
    Pixels px = open_demo_map(0);
    ASSERT_TRUE(g3->map_ready);
    int strip_buttons = 0;
    for (uint8_t s = 0; s < CANVAS_NAV_SLOTS; s++)
        for (int32_t k = 0; k < ui_canvas_nav_count(s); k++) {
            strip_buttons++;
            printf("strip %d: %s\n", s, ui_canvas_nav_button(s, k)->label);
        }
    EXPECT_GE(strip_buttons, 1) << "the demo map links to another map";

    // The pointer over one cell, as the user moves it there.
    MapView* v = ui_map_view();
    int64_t r0 = g3->rows_start + 3, c0 = g3->cols_start + 3;
    float cx, cy;
    ui_map_world_to_screen((float)c0 * v->pitch_x, (float)r0 * v->pitch_y, &cx, &cy);
    input_state()->pointer_x = cx;
    input_state()->pointer_y = cy;
    SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
    e.mouse_x = cx, e.mouse_y = cy;
    ui_gl_send(e);
    for (int i = 0; i < 30; i++) {
        px = frame();
        SDL_Delay(5);
    }
    std::string path = gl_fixture_output_dir() + "/mapview_chrome.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    // The hovered cell's outline: white, one pixel, two pixels inside its left edge.
    EXPECT_EQ(v->hover_cell, c0 + v->cols_count * r0);
    float left, top;
    ui_map_world_to_screen((float)c0 * v->pitch_x - v->cell_w / 2.0f, (float)r0 * v->pitch_y - v->cell_h / 2.0f, &left,
                           &top);
    int white = 0;
    for (int x = (int)left; x <= (int)left + 5; x++) white += px.near(x, (int)cy, Rgba{255, 255, 255, 255}, 8);
    EXPECT_GE(white, 1) << "a white outline inside the hovered cell";
    // The back button: a square of side L at x = p, away from the background colour.
    float p = (float)g_ui.pad, L = (float)g_ui.icon_size + 2.0f * p;
    const NavSlotGeom* left_slot = ui_canvas_nav_geom(0);
    EXPECT_FLOAT_EQ(left_slot->x, p);
    Rgba background = px.at(640, 790);
    int border = 0;  // the button's left border, on the column x = p
    for (int x = (int)p - 1; x <= (int)p + 1; x++) border += !px.near(x, (int)(left_slot->y + L / 2.0f), background, 8);
    EXPECT_GE(border, 1) << "the back button's edge at x = p";
    EXPECT_TRUE(px.near((int)(p * 0.5f), (int)(left_slot->y + L / 2.0f), background, 8)) << "nothing left of it";
    // The controller above-left of the grid: its body ends where the grid's first cell begins.
    CanvasRect mc = ui_canvas_controller_rect();
    float gx, gy;
    ui_map_world_to_screen(-v->pitch_x, -v->pitch_y, &gx, &gy);
    EXPECT_FLOAT_EQ(mc.x + mc.w, roundf(gx - mc.w) + mc.w);

}
