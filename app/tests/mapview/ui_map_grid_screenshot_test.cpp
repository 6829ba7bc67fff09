// ctest-labels: mapview
// The demo workspace installed into a temporary data directory, its map "Teams by project
// status" opened as the user opens it and drawn by the frame's own steps (view update, view
// sync, panels, GPU) at 1280 x 800 under Xvfb, with a Shift-marquee over a few cells; the
// picture goes to test-tmp/mapview_grid.png for a person to look at.
#include "support/demo_map_scene.h"

class MapGridScreenshot : public DemoMapScene {
protected:
    MapGridScreenshot() : DemoMapScene(false) {}
};

TEST_F(MapGridScreenshot, TheDemoMapDrawnByTheFrame)
{
    Pixels px = open_demo_map(60);
    ASSERT_TRUE(g3->map_ready);
    // A Shift-marquee from one cell to another, as the user drags it.
    MapView* v = ui_map_view();
    float ax, ay, bx, by;
    int64_t r0 = g3->rows_start + 2, c0 = g3->cols_start + 2;
    ui_map_world_to_screen((float)c0 * v->pitch_x, (float)r0 * v->pitch_y, &ax, &ay);
    ui_map_world_to_screen((float)(c0 + 2) * v->pitch_x, (float)(r0 + 1) * v->pitch_y, &bx, &by);
    input_state()->shift_left = 1;
    UiEvent ev = {};
    ev.kind = UI_EV_PRESS;
    ev.x = ax;
    ev.y = ay;
    ui_map_input_handle(ui, ui_map_panel(), &ev, nullptr);
    ev.kind = UI_EV_MOVE;
    ev.x = bx;
    ev.y = by;
    ui_map_input_handle(ui, ui_map_panel(), &ev, nullptr);
    ASSERT_TRUE(input_is_cell_selecting());
    px = frame();
    std::string path = gl_fixture_output_dir() + "/mapview_grid.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    // The marquee's top edge: one pixel of pure red, the row above it not red.
    float left, top, right, bottom;
    ui_map_world_to_screen((float)c0 * v->pitch_x - v->cell_w / 2.0f, (float)r0 * v->pitch_y - v->cell_h / 2.0f, &left,
                           &top);
    ui_map_world_to_screen((float)(c0 + 2) * v->pitch_x + v->cell_w / 2.0f,
                           (float)(r0 + 1) * v->pitch_y + v->cell_h / 2.0f, &right, &bottom);
    int mx = (int)((left + right) / 2.0f);
    int red_rows = 0;
    for (int y = (int)top - 3; y <= (int)top + 3; y++) red_rows += px.near(mx, y, Rgba{255, 0, 0, 255}, 0);
    EXPECT_EQ(red_rows, 1) << "the marquee's edge is one pixel of pure red";
    // Every cell outside the marquee shows the colour the viewport texture holds for it at its
    // centre, and the padding beside it the background.
    Rgba background = px.at(5, 5);
    int checked = 0;
    for (int64_t r = g3->rows_start; r < g3->rows_end; r++)
        for (int64_t c = g3->cols_start; c < g3->cols_end; c++) {
            if (r >= r0 && r <= r0 + 1 && c >= c0 && c <= c0 + 2) continue;
            uint32_t colour = 0;
            uint8_t flags = 0;
            ui_map_testing_viewport_cell((int32_t)(r - v->window_row), (int32_t)(c - v->window_col), &colour, &flags);
            if (!(flags & 3)) continue;
            float sx, sy, gx, gy;
            ui_map_world_to_screen((float)c * v->pitch_x, (float)r * v->pitch_y, &sx, &sy);
            Rgba want{(uint8_t)colour, (uint8_t)(colour >> 8), (uint8_t)(colour >> 16), 255};
            EXPECT_TRUE(px.near((int)sx, (int)sy, want, 1)) << r << "," << c;
            ui_map_world_to_screen((float)c * v->pitch_x + v->pitch_x / 2.0f, (float)r * v->pitch_y, &gx, &gy);
            EXPECT_TRUE(px.near((int)gx, (int)gy, background, 0)) << "padding right of " << r << "," << c;
            checked++;
        }
    EXPECT_GE(checked, 20);
    // Label text in the row band: dark pixels left of the grid.
    float bx0, by0;
    ui_map_world_to_screen(-v->pitch_x, (float)(g3->rows_start + 3) * v->pitch_y, &bx0, &by0);
    int dark = 0;
    for (int x = (int)bx0 - 200; x < (int)bx0; x++)
        for (int y = (int)by0 - 8; y <= (int)by0 + 8; y++)
            if (x >= 0) {
                Rgba c = px.at(x, y);
                dark += c.r < 100 && c.g < 100 && c.b < 100;
            }
    EXPECT_GT(dark, 10) << "label text lies in the row label band";

}
