// ctest-labels: text
// One frame of text through the GPU layer, written as a PNG for people to look at
// (text_screenshot.png in the test output folder): the three styles at 10, 14, 24 and 72
// px, a mixed-script line on the fallback faces, and text turned to read upward; and text
// on a lower layer hidden under geometry of a higher one.
#include "platform/gpu/sgl.h"
#include "support/gl_fixture.h"
#include "support/ui_scale_pixels.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

enum { SHOT_W = 960, SHOT_H = 440 };

class TextScreenshot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ui_scale_init_pixels();
        gl_fixture_up(gfx_text_hooks(), SHOT_W, SHOT_H);
    }

    static double ink(const Pixels& px, int x0, int y0, int x1, int y1)
    {
        double sum = 0.0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) sum += 1.0 - px.at(x, y).r / 255.0;
        }
        return sum;
    }
};

TEST_F(TextScreenshot, StylesSizesScriptsAndTurnedText)
{
    const uint32_t ink_colour = 0xFF202020u, blue = 0xFFB05020u;
    const char* names[3] = {"Regular", "Bold", "Bold italic"};
    Pixels px = gl_fixture_frame([&] {
        for (int style = 0; style < 3; style++) {
            float x = 16.0f + 300.0f * (float)style;
            // Bold wins over italic in gfx_draw_text: the bold italic face is asked for as italic.
            bool bold = style == 1, italic = style == 2;
            std::string title = std::string(names[style]) + " 10 px: the quick brown fox";
            gfx_draw_text(title.data(), (int)title.size(), x, 24, 10, 0, ink_colour, false, italic, bold, 0, false);
            std::string s14 = std::string(names[style]) + " 14 px: 0123456789";
            gfx_draw_text(s14.data(), (int)s14.size(), x, 50, 14, 0, ink_colour, false, italic, bold, 0, false);
            std::string s24 = std::string(names[style]) + " 24 px";
            gfx_draw_text(s24.data(), (int)s24.size(), x, 88, 24, 0, ink_colour, false, italic, bold, 0, false);
            gfx_draw_text("Ag 72", 5, x, 180, 72, 0, blue, false, italic, bold, 0, false);
        }
        const char* mixed = "Mixed: Map \xCE\xA7\xCE\xAC\xCF\x81\xCF\x84\xCE\xB7\xCF\x82 "  // Greek
                            "\xD7\x9E\xD7\xA4\xD7\x94 "                                       // Hebrew
                            "\xE5\x9C\xB0\xE5\x9B\xBE "                                       // Chinese
                            "\xEC\xA7\x80\xEB\x8F\x84 "                                       // Korean
                            "\xE2\xAD\x90 \xF0\x9F\x8C\x8D \xE2\x9C\x93";                    // symbols
        gfx_draw_text(mixed, (int)strlen(mixed), 16, 250, 24, 0, ink_colour, false, false, false, 0,
                      false);
        gfx_draw_text("Turned to read upward", 21, 900, 420, 20, 0, blue, true, false, true, 0, false);
        gfx_draw_text("Cap line: Hxgy", 14, 16, 320, 24, 0, ink_colour, false, false, false, 0, true);
        gfx_draw_text("Tracking +3 px", 14, 16, 370, 18, 0, ink_colour, false, false, false, 3.0f, false);
        gfx_draw_text("right-aligned  ", 15, 860, 370, 18, GFX_TEXT_ALIGN_RIGHT, ink_colour, false, false, false, 0,
                      false);
    });
    std::string path = gl_fixture_output_dir() + "/text_screenshot.png";
    EXPECT_TRUE(gl_fixture_write_png(path, px));
    printf("screenshot: %s\n", path.c_str());

    for (int style = 0; style < 3; style++) {
        SCOPED_TRACE(names[style]);
        int x = 16 + 300 * style;
        EXPECT_GT(ink(px, x, 12, x + 280, 28), 20.0);    // 10 px
        EXPECT_GT(ink(px, x, 36, x + 280, 54), 40.0);    // 14 px
        EXPECT_GT(ink(px, x, 66, x + 280, 94), 80.0);    // 24 px
        EXPECT_GT(ink(px, x, 120, x + 280, 200), 500.0);  // 72 px
    }
    EXPECT_GT(ink(px, 16, 226, 700, 258), 300.0);   // mixed scripts
    EXPECT_GT(ink(px, 880, 200, 905, 420), 150.0);  // turned, in a narrow column
    EXPECT_EQ(ink(px, 600, 270, 700, 300), 0.0);    // nothing strays between the lines
}

TEST_F(TextScreenshot, HigherLayerGeometryCoversTextOfALowerLayer)
{
    GfxText* t = gfx_text_get();
    Pixels px = gl_fixture_frame([&] {
        gfx_text_set_layer(t, 7);
        gfx_draw_text("Covered", 7, 20, 60, 40, 0, 0xFF000000u, false, false, true, 0, false);
        gfx_draw_text("Shown", 5, 20, 120, 40, 0, 0xFF000000u, false, false, true, 0, false);
        sgl_layer(8);
        gfx_raise_highest_layer(8);
        sgl_begin_quads();
        sgl_v2f_c1i(10, 20, 0xFF00C000u);
        sgl_v2f_c1i(300, 20, 0xFF00C000u);
        sgl_v2f_c1i(300, 75, 0xFF00C000u);
        sgl_v2f_c1i(10, 75, 0xFF00C000u);
        sgl_end();
        sgl_layer(0);
    });
    // The green bar on layer 8 hides "Covered" entirely; "Shown" below it has ink.
    for (int y = 25; y < 70; y++) {
        for (int x = 20; x < 290; x++) ASSERT_TRUE(px.near(x, y, Rgba{0, 192, 0, 255}, 1)) << x << "," << y;
    }
    EXPECT_GT(ink(px, 20, 80, 300, 130), 200.0);
}
