// ctest-labels: gpu toolkit
#include "support/gl_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_nodes.h"

#include <gtest/gtest.h>

namespace {

const Rgba WHITE = {255, 255, 255, 255};

// Red sits in the lowest byte and the casts drop the higher ones: 0x80FF0000 becomes {0, 0, 255,
// 128}.
Rgba rgba_from_packed(uint32_t c) { return Rgba{(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)}; }

class GfxNodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gl_fixture_up(); }
};

TEST_F(GfxNodes, LayersDrawInOrderAndPushOrderHoldsWithinALayer)
{
    // Half-transparent colours over one square: the result depends on the order of all four.
    const uint32_t c[4] = {0x80FF0000u, 0x800000FFu, 0x8000FF00u, 0x80000000u};
    // Pushes 1 and 3 share layer 3, pushes 2 and 4 share layer 1, so neither push order nor a
    // plain reversal gives the right result.
    const uint8_t layer[4] = {3, 1, 3, 1};
    Pixels px = gl_fixture_frame([&] {
        for (int i = 0; i < 4; i++) gfx_nodes_push(20, 20, 30, 30, c[i], 0, 0, 0, layer[i]);
        EXPECT_EQ(gfx_nodes_instances()[0].colour, c[0]);  // the ring keeps push order
    });
    // Layer 1: pushes 2 then 4; layer 3: pushes 1 then 3.
    Rgba want = WHITE;
    // Indices by layer, then by push: red, black, blue, green, ending near (31, 144, 79).
    for (int i : {1, 3, 0, 2}) want = gl_fixture_blend(want, rgba_from_packed(c[i]));
    EXPECT_TRUE(px.near(35, 35, want, 3)) << "got " << (int)px.at(35, 35).r << "," << (int)px.at(35, 35).g << ","
                                           << (int)px.at(35, 35).b;
    // The control case: plain push order would end near (47, 79, 31), well outside the tolerance,
    // so the check above can tell the two orders apart.
    Rgba push_order = WHITE;
    for (int i : {0, 1, 2, 3}) push_order = gl_fixture_blend(push_order, rgba_from_packed(c[i]));
    EXPECT_FALSE(px.near(35, 35, push_order, 3));
}

TEST_F(GfxNodes, RadiusIsClampedAndBordersLeaveOnlyARing)
{
    const uint32_t blue = 0xFFFF0000u;
    Pixels px = gl_fixture_frame([&] {
        // Radius 100 is cut to half the shorter side, 10 / 2 = 5.
        gfx_nodes_push(10, 10, 20, 10, blue, 100, 0, 0, 2);   // a pill: radius 5
        gfx_nodes_push(50, 10, 20, 20, blue, 4, 1, 0, 2);     // one-pixel rounded outline
        gfx_nodes_push(90, 10, 20, 20, blue, 0, 0, 0, 2);     // border 0 fills
    });
    // Pill: ends are half circles of radius 5 centred at (15, 15) and (25, 15).
    EXPECT_TRUE(px.near(20, 15, rgba_from_packed(blue), 0));
    // This pixel's centre is about 4.5 from the arc's centre, close enough to the edge for partial
    // coverage, hence the wide tolerance. The corner pixel's centre is about 6.4 away, so it must
    // be pure white.
    EXPECT_TRUE(px.near(10, 15, rgba_from_packed(blue), 40));  // the tip row, antialiased
    EXPECT_TRUE(px.near(10, 10, WHITE, 0));                     // corner cut away
    EXPECT_TRUE(px.near(29, 19, WHITE, 0));
    // Ring: the edge pixels are drawn, the inside is not; the corner is rounded.
    EXPECT_TRUE(px.near(60, 10, rgba_from_packed(blue), 0));
    EXPECT_TRUE(px.near(50, 20, rgba_from_packed(blue), 0));
    EXPECT_TRUE(px.near(69, 20, rgba_from_packed(blue), 0));
    // One pixel in from the top edge is already white, which fixes the border at one pixel.
    EXPECT_TRUE(px.near(60, 11, WHITE, 0));
    EXPECT_TRUE(px.near(60, 20, WHITE, 0));
    EXPECT_TRUE(px.near(50, 10, WHITE, 40));
    // Fill with radius 0: every pixel, sharp corners.
    EXPECT_TRUE(px.near(90, 10, rgba_from_packed(blue), 0));
    // The last pixel of the box, 90 + 20 − 1 and 10 + 20 − 1; its neighbour on the right is
    // untouched.
    EXPECT_TRUE(px.near(109, 29, rgba_from_packed(blue), 0));
    EXPECT_TRUE(px.near(110, 29, WHITE, 0));
}

TEST_F(GfxNodes, ClipIsHardAndStampedAtPushTime)
{
    const uint32_t black = 0xFF000000u;
    Pixels px = gl_fixture_frame([&] {
        // Pixel 30 has its centre at exactly 30.5 and still passes. Vertically the clip ends at
        // 30, so row 29 is the last one.
        gfx_nodes_set_clip(20.0f, 20.0f, 10.5f, 10.0f);  // pixel centres up to x 30.5 pass
        gfx_nodes_push(10, 10, 40, 40, black, 0, 0, 0, 1);
        // Cleared before anything is drawn, yet the first node must stay clipped: the clip belongs
        // to the node from its push on.
        gfx_nodes_clear_clip();
        gfx_nodes_push(60, 10, 10, 10, black, 0, 0, 0, 1);
    });
    // The scan stays inside the 40 × 40 node, so each white pixel in it is the work of the clip.
    for (int y = 15; y < 40; y++) {
        for (int x = 15; x < 40; x++) {
            bool in = x >= 20 && x <= 30 && y >= 20 && y <= 29;
            ASSERT_TRUE(px.near(x, y, in ? Rgba{0, 0, 0, 255} : WHITE, 0)) << x << "," << y;
        }
    }
    EXPECT_TRUE(px.near(65, 15, Rgba{0, 0, 0, 255}, 0));
}

TEST_F(GfxNodes, DimFlagMultipliesAlphaBy64Over255)
{
    Pixels px = gl_fixture_frame([&] {
        gfx_nodes_push(10, 10, 10, 10, 0xFF000000u, 0, 0, GFX_NODE_FLAG_DIM, 1);
        // 0xFE sets every bit but the lowest, and full black is expected, so dimming hangs on bit
        // 0 alone.
        gfx_nodes_push(30, 10, 10, 10, 0xFF000000u, 0, 0, 0xFE, 1);  // other bits are ignored
    });
    // Black at alpha 64/255 over white: 255 × (1 − 64/255) = 191.
    EXPECT_TRUE(px.near(15, 15, Rgba{191, 191, 191, 255}, 1));
    EXPECT_TRUE(px.near(35, 15, Rgba{0, 0, 0, 255}, 0));
}

// The highest layer starts each frame at a fixed floor: a push on layer 3 leaves it there, one on
// layer 20 raises it at once.
TEST_F(GfxNodes, APushOnLayerTwentyExtendsTheLayerWalk)
{
    gl_fixture_frame([] {
        EXPECT_EQ(gfx_highest_layer(), (uint32_t)GFX_FIRST_HIGHEST_LAYER);
        gfx_nodes_push(1, 1, 2, 2, 0xFF000000u, 0, 0, 0, 3);
        EXPECT_EQ(gfx_highest_layer(), (uint32_t)GFX_FIRST_HIGHEST_LAYER);
        gfx_nodes_push(1, 1, 2, 2, 0xFF000000u, 0, 0, 0, 20);
        EXPECT_EQ(gfx_highest_layer(), 20u);
    });
}

TEST(GfxNodesDeathTest, CapacityLayerAndClipArePreconditions)
{
    gl_fixture_up();
    // Every EXPECT_DEATH aborts in a child process, so the checks after it start from an unharmed
    // fixture.
    EXPECT_DEATH(gfx_nodes_push(0, 0, 1, 1, 0, 0, 0, 0, 32), "gfx_nodes_push: sub_layer >= GFX_TEXT_LAYER_MAX");
    EXPECT_DEATH(gfx_nodes_set_clip(0, 0, -1, 1), "gfx_nodes_set_clip: negative width");
    EXPECT_DEATH(gfx_nodes_set_clip(0, 0, 1, -1), "gfx_nodes_set_clip: negative height");
    // Starts from an empty ring; the printed count proves that all 65536 pushes fit and that only
    // the next one aborts.
    EXPECT_DEATH(
        {
            gfx_nodes_begin_frame();
            for (int i = 0; i < GFX_NODES_MAX_INSTANCES; i++) gfx_nodes_push(0, 0, 1, 1, 0, 0, 0, 0, 0);
            fprintf(stderr, "pushed %u\n", gfx_nodes_count());
            gfx_nodes_push(0, 0, 1, 1, 0, 0, 0, 0, 0);
        },
        "pushed 65536(.|\n)*gfx_nodes_push: instance ring full — raise GFX_NODES_MAX_INSTANCES");
}

}  // namespace
