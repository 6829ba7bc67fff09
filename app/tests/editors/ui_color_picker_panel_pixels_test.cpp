// ctest-labels: stylepanels ui gpu
// The colour picker drawn by the real GPU layer: the ring's pure hues at 0°, 120° and 240°
// halfway across it, and the alpha bar starting white. The picture goes to
// test-tmp/color_picker.png for a person to look at.
#include "editors/ui_color_picker_panel.h"

#include "editors/ui_color_picker_panel_testing.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>

#include <gtest/gtest.h>

TEST(ColorPickerPixels, RingHuesAndTheAlphaBarsWhiteEnd)
{
    ui_gl_up(1280, 800);
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    ui_color_picker_panel_init(ui);
    ui_color_picker_panel_open("text-color-input", 0xFF0000FFu);
    Pixels px;
    for (int i = 0; i < 3; i++) px = ui_gl_frame();
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/color_picker.png", px));
    CpTestingState s = ui_color_picker_panel_testing_state();
    float mid = (s.ri + s.ro) / 2.0f;
    struct Case {
        float deg;
        Rgba want;
    } cases[] = {{2.5f, {255, 0, 0, 255}}, {122.5f, {0, 255, 0, 255}}, {242.5f, {0, 0, 255, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deg);
        // Halfway through the first 5° segment of each hue: its colour barely turns.
        float a = c.deg * 3.14159265f / 180.0f;
        int x = (int)lroundf(s.cx + mid * cosf(a)), y = (int)lroundf(s.cy - mid * sinf(a));
        Rgba got = px.at(x, y);
        EXPECT_TRUE(px.near(x, y, c.want, 40)) << (int)got.r << "," << (int)got.g << "," << (int)got.b;
    }
    int lx = (int)lroundf(s.xb + 6.0f), ly = (int)lroundf(s.yb + s.b / 2.0f);
    Rgba got = px.at(lx, ly);
    EXPECT_TRUE(px.near(lx, ly, Rgba{255, 255, 255, 255}, 12)) << (int)got.r << "," << (int)got.g << "," << (int)got.b;
    ui_color_picker_panel_hide();
    ui_lib_runtime_shutdown();
}
