// ctest-labels: gpu toolkit
#include "platform/gpu/sg.h"
#include "platform/gpu/sgl.h"
#include "support/gl_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_svg.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const Rgba WHITE = {255, 255, 255, 255};
const Rgba BLACK = {0, 0, 0, 255};

// Left half blue, a red disc on the right, transparent elsewhere.
const char* TEST_ICON =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
    "<rect x='0' y='0' width='12' height='24' fill='#2060C0'/>"
    "<circle cx='18' cy='12' r='5' fill='#E04020'/></svg>";
const Rgba ICON_BLUE = {0x20, 0x60, 0xC0, 255};
const Rgba ICON_RED = {0xE0, 0x40, 0x20, 255};

// ---- A stand-in for the text module: records what the frame asks of it.
struct TextCalls {
    // These counts run for the whole process and are not reset between tests, so a test compares
    // them with a value it saved beforehand.
    int init = 0, frame_reset = 0, lost_pre = 0, lost_post = 0, destroy = 0;
    std::vector<int> flushed_layers;
    std::vector<int> draw_styles;
    std::vector<std::string> draw_strings;
};
// Global because the hooks below are lambdas without captures and have no other way to reach their
// record.
TextCalls g_text;

// Filled by position. Five of the entries have the same shape, so swapping two of them would still
// compile and only miscount.
const GfxTextHooks FAKE_TEXT = {
    [] { g_text.init++; },
    [](const char* str, int len, float, float, float, uint32_t, uint32_t, bool, int style, float, bool) {
        g_text.draw_styles.push_back(style);
        // Copies exactly len characters, since the length passed may be shorter than the string.
        g_text.draw_strings.push_back(std::string(str, (size_t)len));
    },
    [](int layer) { g_text.flushed_layers.push_back(layer); },
    [] { g_text.frame_reset++; },
    [] { g_text.lost_pre++; },
    [] { g_text.lost_post++; },
    [] { g_text.destroy++; },
};

// The hooks go in with the bring-up because they are refused once gfx_init has run.
void up() { gl_fixture_up(&FAKE_TEXT); }

// ---- A stand-in for the UI backend's texture registry: one icon kept as SVG text.
struct IconSlot {
    sg_image image;
    sg_view view;
    sg_sampler sampler;
};
IconSlot g_icon;

// Overwrites the handles in g_icon without destroying the old ones, so it must run only when there
// are none: at suite setup behind the id check, and after a device loss once the first UI hook has
// cleared them. The view is made from the image, so the image comes first.
void icon_make(void)
{
    g_icon.image = gfx_svg_rasterize(TEST_ICON, 24, 24);
    sg_view_desc vd = {g_icon.image, "test-icon-view"};
    g_icon.view = sg_make_view(&vd);
    sg_sampler_desc sd;
    // Fields not set below must be zero, not whatever the stack held.
    memset(&sd, 0, sizeof sd);
    sd.min_filter = sd.mag_filter = SG_FILTER_LINEAR;
    // Clamping keeps linear filtering at the icon's rim from mixing in texels of the opposite
    // edge.
    sd.wrap_u = sd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    g_icon.sampler = sg_make_sampler(&sd);
}

// The first hook just forgets the handles, as they belonged to the lost device; the second
// rasterizes the SVG text again, which is why the text and not the pixels is the lasting copy.
const GfxDeviceHooks FAKE_UI = {
    [] { g_icon = {}; },
    [] { icon_make(); },
};

class Gfx : public ::testing::Test {
protected:
    // Runs once for the suite, so its tests share one device, one icon and the text counters. A
    // test that changes shared state must leave the others able to run after it.
    static void SetUpTestSuite()
    {
        up();
        // An id of 0 means no icon exists yet.
        if (!g_icon.image.id) icon_make();
        gfx_set_ui_device_hooks(&FAKE_UI);
    }
};

TEST_F(Gfx, AnEmptyFrameIsTheBackgroundColourEverywhere)
{
    Pixels px = gl_fixture_frame([] {});
    for (int y = 0; y < px.h; y++)
        for (int x = 0; x < px.w; x++) ASSERT_EQ(px.at(x, y), WHITE) << x << "," << y;
}

TEST_F(Gfx, CrispLinesCoverWholePixels)
{
    struct Case {
        const char* name;
        float x0, y0, x1, y1, thickness;
        int left, top, right, bottom;  // covered pixels, right and bottom exclusive
    };
    // Ends round to the nearest pixel: 10.2 to 10, 30.7 to 31, 40.2 to 40. Thickness rounds too,
    // with one pixel as the least, so 2.6 becomes three rows, 4 to 6, around row 5. The last case
    // runs from bottom to top and must cover the same pixels as the other direction.
    const Case cases[] = {
        {"thin horizontal", 10.2f, 5.4f, 30.7f, 5.6f, 1.0f, 10, 5, 31, 6},
        {"too thin still one pixel", 10.2f, 5.4f, 30.7f, 5.6f, 0.3f, 10, 5, 31, 6},
        {"thickness rounds to three", 10.2f, 5.4f, 30.7f, 5.6f, 2.6f, 10, 4, 31, 7},
        {"vertical, ends swapped", 60.4f, 40.2f, 60.6f, 20.0f, 1.0f, 60, 20, 61, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pixels px = gl_fixture_frame([&] { draw_line_crisp(c.x0, c.y0, c.x1, c.y1, c.thickness, 0x00000000u); });
        // Looks two pixels beyond the expected box on all sides, so a line that is too long or too
        // thick fails as well.
        for (int y = c.top - 2; y < c.bottom + 2; y++) {
            for (int x = c.left - 2; x < c.right + 2; x++) {
                bool in = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                ASSERT_EQ(px.at(x, y), in ? BLACK : WHITE) << x << "," << y;  // alpha 0 still draws opaque
            }
        }
    }
}

TEST_F(Gfx, LinesCurvesAndCircles)
{
    Pixels px = gl_fixture_frame([] {
        gfx_draw_line(5, 5, 5.0005f, 5, 3, 0xFF000000u);  // below 0.001 pixel: nothing
        // Must stay directly after the first call: the later draws add vertices of their own.
        EXPECT_EQ(sgl_num_vertices(), 0);
        // Colours are packed with red in the lowest byte and alpha in the highest, so 0xFF0000FF
        // is opaque red.
        gfx_draw_line(10, 20, 40, 20, 2, 0xFF0000FFu);
        gfx_draw_line_aa(10, 40.25f, 60, 40.25f, 1, 0xFF000000u);
        gfx_draw_circle(100, 30, 0.4f, 0xFF000000u);
        gfx_draw_circle(130.5f, 30.5f, 8, 0xFF000000u);
        gfx_draw_bezier(10, 90, 30, 70, 50, 110, 70, 90, 2, 0xFF000000u);
    });
    EXPECT_EQ(px.at(5, 5), WHITE);
    // Plain line: rows 19 and 20 from x 10 to 39.
    EXPECT_EQ(px.at(10, 19), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(px.at(39, 20), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(px.at(25, 18), WHITE);
    EXPECT_EQ(px.at(25, 21), WHITE);
    // Anti-aliased line of width 1 at y 40.25: row 40 solid, half of the fringe at row 39.
    EXPECT_TRUE(px.near(30, 40, BLACK, 2));
    EXPECT_TRUE(px.near(30, 39, Rgba{128, 128, 128, 255}, 6));
    // Row 41's centre is 1.25 from the line's axis, against 0.25 for row 40 and 0.75 for row 39,
    // so it lies beyond the fringe.
    EXPECT_EQ(px.at(30, 41), WHITE);
    // Radius 0.4: no fill, but a rim reaching 0.9 touches the four pixels around the centre.
    for (int dy = -1; dy <= 0; dy++) {
        for (int dx = -1; dx <= 0; dx++) {
            // The centre (100, 30) is a corner shared by four pixels whose centres are about 0.71
            // away. That is inside the rim's reach of 0.9 but outside the radius, so they must
            // come out grey, neither white nor black.
            Rgba p = px.at(100 + dx, 30 + dy);
            EXPECT_GT(p.r, 120) << dx << "," << dy;
            EXPECT_LT(p.r, 250) << dx << "," << dy;
        }
    }
    EXPECT_EQ(px.at(98, 30), WHITE);
    // Radius 8: solid inside, white outside, a soft rim.
    EXPECT_EQ(px.at(130, 30), BLACK);
    EXPECT_EQ(px.at(135, 30), BLACK);
    EXPECT_EQ(px.at(140, 30), WHITE);
    // The curve passes through both ends and, by symmetry, through (40, 90).
    EXPECT_TRUE(px.near(10, 89, BLACK, 60));
    // At the curve's middle x is (10 + 3 * 30 + 3 * 50 + 70) / 8 = 40 and y is (90 + 3 * 70 + 3 *
    // 110 + 90) / 8 = 90.
    EXPECT_TRUE(px.near(40, 90, BLACK, 60));
    EXPECT_TRUE(px.near(69, 90, BLACK, 60));
    // The control points pull the curve less than 6 pixels away from y 90, so row 80 must stay
    // clear.
    EXPECT_EQ(px.at(40, 80), WHITE);
}

TEST_F(Gfx, IconsAndImagesSampleTheirTextures)
{
    // A 2 × 2 image: red, green / blue, yellow.
    const uint32_t texels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu};
    sg_image_desc id;
    memset(&id, 0, sizeof id);
    id.width = id.height = 2;
    id.data = {texels, sizeof texels};
    sg_image img = sg_make_image(&id);
    sg_view_desc vd = {img, "test-image-view"};
    sg_view view = sg_make_view(&vd);
    // The draws name the view by handle, so the view and its image must live until the frame has
    // been rendered and read back.
    Pixels px = gl_fixture_frame([&] {
        draw_svg_icon(10.3f, 9.8f, 24, 24, g_icon.view, g_icon.sampler);  // snapped to (10, 10)
        draw_svg_icon_faded(40, 10, 24, 24, g_icon.view, g_icon.sampler, 0.5f);
        // The top-right texel stretched over the quad, then tinted by half red.
        draw_image(70, 10, 10, 10, view, {0}, 0.5f, 0.0f, 1.0f, 0.5f, 0xFFFFFFFFu);
        draw_image(90, 10, 10, 10, view, {0}, 0.0f, 0.0f, 0.5f, 0.5f, 0xFF000080u);
    });
    // With the icon's corner at (10, 10), this pixel is icon position (4, 10), in the blue half,
    // and (28, 22) is (18, 12), the disc's centre.
    EXPECT_TRUE(px.near(14, 20, ICON_BLUE, 2));
    EXPECT_TRUE(px.near(28, 22, ICON_RED, 2));
    EXPECT_TRUE(px.near(32, 11, WHITE, 0));  // a transparent corner of the icon
    // An opacity of 0.5 is 127.5 in bytes; the expected blend uses 127.
    EXPECT_TRUE(px.near(44, 20, gl_fixture_blend(WHITE, Rgba{ICON_BLUE.r, ICON_BLUE.g, ICON_BLUE.b, 127}), 2));
    // This pixel samples at v 0.275, where linear filtering would mix in some of the yellow texel
    // below. Tolerance 0 therefore also checks that the zero sampler does not blend neighbours.
    EXPECT_TRUE(px.near(75, 15, Rgba{0, 255, 0, 255}, 0));
    EXPECT_TRUE(px.near(95, 15, Rgba{128, 0, 0, 255}, 1));
    // The view refers to the image, so it goes first.
    sg_destroy_view(view);
    sg_destroy_image(img);
}

TEST_F(Gfx, TheLayerWalkCoversEveryUsedLayerAndCallsTheTextModule)
{
    // Earlier frames have flushed layers too. The recorded styles and strings are not cleared, so
    // the exact comparison of styles below needs this to be the one test that draws text in the
    // process.
    g_text.flushed_layers.clear();
    int resets = g_text.frame_reset;
    Pixels px = gl_fixture_frame([] {
        gfx_draw_text("Bold", 4, 1, 1, 12, 0, 0, false, false, true, 0, false);
        gfx_draw_text("Italic", 6, 1, 1, 12, 0, 0, false, true, false, 0, false);
        gfx_draw_text("Both", 4, 1, 1, 12, 0, 0, false, true, true, 0, false);
        gfx_draw_text("Regular", 3, 1, 1, 12, 0, 0, false, false, false, 0, false);
        // Geometry on layer 9 is dropped unless something raises the walk to it.
        sgl_layer(9);
        draw_line_crisp(10, 10, 20, 10, 1, 0xFF000000u);
        sgl_layer(12);
        draw_line_crisp(10, 20, 20, 20, 1, 0xFF000000u);
        // The raise comes after the drawing and still counts, and it brings in layer 9 along with
        // 12.
        gfx_raise_highest_layer(12);
        sgl_layer(0);
    });
    // Holds even when up() has run more than once in the process, as it does when the death test
    // runs first.
    EXPECT_EQ(g_text.init, 1);
    EXPECT_EQ(g_text.frame_reset, resets + 1);
    std::vector<int> want;
    // Thirteen entries: the text module is asked once per layer in rising order, including layers
    // without geometry.
    for (int l = 0; l <= 12; l++) want.push_back(l);
    EXPECT_EQ(g_text.flushed_layers, want);
    // The two style flags fold into one number: bold gives 1, italic 2, neither 0, and bold wins
    // when both are set.
    EXPECT_EQ(g_text.draw_styles, (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(g_text.draw_strings.back(), "Reg");
    EXPECT_EQ(px.at(15, 10), BLACK);
    EXPECT_EQ(px.at(15, 20), BLACK);

    // The same line on layer 9 without the raise. It also shows that the raise to 12 in the frame
    // before does not carry over.
    Pixels dropped = gl_fixture_frame([] {
        sgl_layer(9);
        draw_line_crisp(10, 10, 20, 10, 1, 0xFF000000u);
    });
    EXPECT_EQ(dropped.at(15, 10), WHITE);
}

TEST_F(Gfx, ScissorOfTheImmediateLayerHasItsOriginTopLeft)
{
    Pixels px = gl_fixture_frame([] {
        sgl_layer(3);
        // Leaves columns 20 to 49 and rows 10 to 14, counted from the top. OpenGL counts window
        // rows from the bottom, so without the flip the strip would land near the lower edge.
        sgl_scissor_rect(20, 10, 30, 5, true);
        draw_line_crisp(0, 12, 160, 12, 9, 0xFF000000u);  // rows 8 to 16
        sgl_layer(4);                                      // a new layer starts unclipped
        draw_line_crisp(0, 40, 160, 40, 1, 0xFF000000u);
    });
    // The rows checked reach past the line, which covers 8 to 16, so rows 8, 9, 15 and 16 show the
    // cut at the top and bottom of the clip.
    for (int y = 6; y < 18; y++) {
        for (int x = 15; x < 55; x++) {
            bool in = x >= 20 && x < 50 && y >= 10 && y < 15;
            ASSERT_EQ(px.at(x, y), in ? BLACK : WHITE) << x << "," << y;
        }
    }
    // Both ends of the full-width line lie outside layer 3's clip, so they would be white if the
    // clip had leaked into layer 4.
    EXPECT_EQ(px.at(0, 40), BLACK);
    EXPECT_EQ(px.at(159, 40), BLACK);
}

TEST_F(Gfx, CellColoursKeepTheThemeDefault)
{
    gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
    EXPECT_EQ(gfx_get_default_empty_cell_color(), 0xFFD0D0D6u);
    EXPECT_EQ(gfx_get_data_cell_color(), 0xFF170E0Eu);
    // Replaces only the current empty colour. The default set above must survive it, as the last
    // check shows.
    gfx_set_empty_cell_color(0xFF00FF00u);
    EXPECT_EQ(gfx_get_empty_cell_color(), 0xFF00FF00u);
    EXPECT_EQ(gfx_get_default_empty_cell_color(), 0xFFD0D0D6u);
}

// Everything the frame draws, for the device-loss round trip and the picture.
void draw_test_scene(void)
{
    for (int j = 0; j < 6; j++) {
        for (int i = 0; i < 10; i++) {
            // The largest values are 40 + 9 * 20 = 220 and 60 + 5 * 30 = 210, so neither channel
            // spills into the next byte.
            uint32_t c = 0xFF000000u | (uint32_t)(40 + i * 20) | ((uint32_t)(60 + j * 30) << 8) | (0xB0u << 16);
            gfx_cells_push(8.0f + i * 8.5f, 50.0f + j * 8.5f, 8.5f, 8.5f, c, (i + j) % 7 == 0 ? 8 : 0);
        }
    }
    // Nodes take their layer as the last argument, whereas the sgl draws below use the layer set
    // by sgl_layer. Layer 7 puts those over the nodes on 6 and 2.
    gfx_nodes_push(100, 50, 50, 30, 0xFF402010u, 6, 0, 0, 6);
    gfx_nodes_push(100, 85, 50, 25, 0xFF2080F0u, 8, 2, 0, 6);
    gfx_nodes_push(8, 8, 60, 30, 0xFF808080u, 10, 0, GFX_NODE_FLAG_DIM, 2);
    sgl_layer(7);
    gfx_draw_line_aa(5, 115, 155, 100, 1.5f, 0xFF0000C0u);
    gfx_draw_bezier(75, 10, 100, 50, 120, -10, 150, 30, 2, 0xFF008000u);
    gfx_draw_circle(140, 15, 6, 0xFF0080FFu);
    draw_line_crisp(5, 45, 155, 45, 1, 0xFF000000u);
    draw_svg_icon(20, 12, 24, 24, g_icon.view, g_icon.sampler);
    // The scene is drawn twice and compared byte for byte, so it must leave the layer as a fresh
    // frame expects it.
    sgl_layer(0);
}

TEST_F(Gfx, AfterALostDeviceTheNextFrameIsPixelIdentical)
{
    Pixels before = gl_fixture_frame(draw_test_scene);
    // Kept because the UI hooks overwrite g_icon. The old handle must turn invalid and not come to
    // name the rebuilt texture.
    sg_image stale = g_icon.image;
    int pre = g_text.lost_pre, post = g_text.lost_post;
    gl_fixture_lose_device();
    EXPECT_EQ(g_text.lost_pre, pre + 1);
    EXPECT_EQ(g_text.lost_post, post + 1);
    EXPECT_NE(g_icon.image.id, 0u);  // the UI stand-in rebuilt its texture
    EXPECT_EQ(sg_query_image_state(stale), SG_RESOURCESTATE_INVALID);
    Pixels after = gl_fixture_frame(draw_test_scene);
    // Fatal because the loop below indexes both buffers with one counter.
    ASSERT_EQ(before.rgba.size(), after.rgba.size());
    // Counted rather than checked byte by byte, so a bad rebuild gives one failure with its extent
    // instead of thousands.
    size_t differing = 0;
    for (size_t i = 0; i < before.rgba.size(); i++) differing += before.rgba[i] != after.rgba[i];
    EXPECT_EQ(differing, 0u);
    // The scene really drew something: cells, a node, the icon.
    EXPECT_NE(after.at(12, 54), WHITE);
    EXPECT_NE(after.at(120, 60), WHITE);
    // Icon position (4, 8), in the blue half. Without such checks two blank frames would pass as
    // identical.
    EXPECT_TRUE(after.near(24, 20, ICON_BLUE, 2));
}

TEST(GfxDeathTest, PreconditionsStopWithTheirMessages)
{
    // The suite does not use the Gfx fixture, so it brings the state up itself. The checks for a
    // second init and for late text hooks can fire only once gfx_init has run.
    up();
    EXPECT_DEATH(gfx_init(), "Tried to re-init the GFX state. Only call this function once.");
    EXPECT_DEATH(gfx_device_lost_post(), "gfx_device_lost_post: gfx_device_lost_pre did not run");
    // A colour of 0 has alpha 0, which is enough to be refused; the other argument is opaque so
    // that its own check stays quiet.
    EXPECT_DEATH(gfx_set_default_cell_colors(0, 0xFF000000u), "gfx_set_default_cell_colors: empty must be opaque");
    EXPECT_DEATH(gfx_set_default_cell_colors(0xFF000000u, 0), "gfx_set_default_cell_colors: data must be opaque");
    // One step beyond each end of the range 0 to 1. The zero handles do no harm because the check
    // stops the call first.
    EXPECT_DEATH(draw_svg_icon_faded(0, 0, 4, 4, {0}, {0}, 1.01f), "draw_svg_icon_faded: alpha out of range");
    EXPECT_DEATH(draw_svg_icon_faded(0, 0, 4, 4, {0}, {0}, -0.01f), "draw_svg_icon_faded: alpha out of range");
    EXPECT_DEATH(draw_image(0, 0, -1, 4, {0}, {0}, 0, 0, 1, 1, 0), "draw_image: w must be non-negative");
    EXPECT_DEATH(draw_image(0, 0, 4, -1, {0}, {0}, 0, 0, 1, 1, 0), "draw_image: h must be non-negative");
    // The size of 12 is valid and the length 0 is not negative, so the null string is the one
    // thing wrong here; the next two calls likewise break one argument each.
    EXPECT_DEATH(gfx_draw_text(nullptr, 0, 0, 0, 12, 0, 0, false, false, false, 0, false), "gfx_draw_text: str is NULL");
    EXPECT_DEATH(gfx_draw_text("a", -1, 0, 0, 12, 0, 0, false, false, false, 0, false), "gfx_draw_text: text_len negative");
    EXPECT_DEATH(gfx_draw_text("a", 1, 0, 0, 0, 0, 0, false, false, false, 0, false), "gfx_draw_text: size must be positive");
    EXPECT_DEATH(gfx_set_text_hooks(&FAKE_TEXT), "gfx_set_text_hooks: must be called before gfx_init");
}

}  // namespace
