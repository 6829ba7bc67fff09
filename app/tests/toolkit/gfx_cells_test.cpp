// ctest-labels: gpu toolkit
#include "support/gl_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_nodes.h"
#include "platform/gpu/sgl.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <stdio.h>

namespace {

const Rgba WHITE = {255, 255, 255, 255};
const uint32_t RED = 0xFF0000FFu;   // packed: R in the lowest byte
// Alpha is the top byte and blue the one below it.
const uint32_t BLUE = 0xFFFF0000u;
const Rgba RED_PX = {255, 0, 0, 255};
const Rgba BLUE_PX = {0, 0, 255, 255};

// Every pixel inside [x0, x1) × [y0, y1) has `inside`, the one-pixel frame around it `outside`.
void expect_box(const Pixels& px, int x0, int y0, int x1, int y1, Rgba inside, Rgba outside)
{
    // Both loops run from one pixel before the box to the first pixel past it, corners included. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    for (int y = y0 - 1; y <= y1; y++) {
        for (int x = x0 - 1; x <= x1; x++) {
            bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            ASSERT_TRUE(px.near(x, y, in ? inside : outside, 0)) << "pixel " << x << "," << y;
        }
    }
}

class GfxCells : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gl_fixture_up(); }
};

// The edges are rounded, not the size: 10.4 and 10.4 + 5.2 = 15.6 become 10 and 16, a width of 6,
// where rounding 5.2 alone would give 5. Vertically 20.6 and 25.6 become 21 and 26.
TEST_F(GfxCells, PushSnapsBothEdgesToWholePixels)
{
    Pixels px = gl_fixture_frame([] {
        gfx_cells_push(10.4f, 20.6f, 5.2f, 5.0f, RED, 0);
        // Neighbours that meet at 10.5 in floating point meet on one pixel boundary.
        gfx_cells_push(40.0f, 50.0f, 10.5f, 4.0f, RED, 0);
        // The first cell ends at 40 + 10.5 = 50.5, where this one starts; both round to 51, so
        // there is neither a gap nor an overlap.
        gfx_cells_push(50.5f, 50.0f, 10.5f, 4.0f, BLUE, 0);
        const GfxCellInstance& c = gfx_cells_instances()[0];
        EXPECT_EQ(c.x, 10.0f);
        EXPECT_EQ(c.y, 21.0f);
        EXPECT_EQ(c.w, 6.0f);
        EXPECT_EQ(c.h, 5.0f);
        EXPECT_EQ(gfx_cells_instances()[1].x + gfx_cells_instances()[1].w, gfx_cells_instances()[2].x);
    });
    expect_box(px, 10, 21, 16, 26, RED_PX, WHITE);
    EXPECT_TRUE(px.near(50, 51, RED_PX, 0));
    EXPECT_TRUE(px.near(51, 51, BLUE_PX, 0));
    EXPECT_TRUE(px.near(39, 51, WHITE, 0));
    EXPECT_TRUE(px.near(61, 51, WHITE, 0));
}

TEST_F(GfxCells, OutlineFlagDrawsAWhiteRingTwoPixelsIn)
{
    Pixels px = gl_fixture_frame([] {
        gfx_cells_push(20, 20, 10, 10, BLUE, GFX_CELL_FLAG_OUTLINE);
        gfx_cells_push(40, 20, 4, 4, BLUE, GFX_CELL_FLAG_OUTLINE);  // too small for a ring
        gfx_cells_push(60, 20, 10, 10, BLUE, 0x07);                 // other bits change nothing
    });
    for (int y = 0; y < 10; y++) {
        for (int x = 0; x < 10; x++) {
            // Distance to the nearest cell edge, 0 on the border: pixel (2, 5) has d = 2 and is on
            // the ring. In the 4 × 4 cell the distance never passes 1, so no pixel could hold a
            // ring.
            int d = std::min(std::min(x, y), std::min(9 - x, 9 - y));
            SCOPED_TRACE(testing::Message() << "cell pixel " << x << "," << y);
            EXPECT_TRUE(px.near(20 + x, 20 + y, d == 2 ? WHITE : BLUE_PX, 0));
            EXPECT_TRUE(px.near(60 + x, 20 + y, BLUE_PX, 0));
        }
    }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_TRUE(px.near(40 + x, 20 + y, BLUE_PX, 0));
}

TEST_F(GfxCells, CellsLieAboveLayerFourAndBelowWhatLayerFiveDraws)
{
    // Pushed in the reverse of drawing order: the layer walk decides, not the push order.
    Pixels px = gl_fixture_frame([] {
        sgl_layer(5);
        draw_line_crisp(35, 70, 55, 70, 1, 0xFF000000u);
        gfx_nodes_push(30, 60, 10, 20, BLUE, 0, 0, 0, 5);
        gfx_cells_push(20, 60, 40, 20, RED, 0);
        gfx_nodes_push(10, 60, 40, 20, 0xFF00FF00u, 0, 0, 0, 4);
    });
    // Each probe isolates one overlap: the layer 4 node alone, the cell over that node, then the
    // layer 5 node over the cell.
    EXPECT_TRUE(px.near(15, 65, Rgba{0, 255, 0, 255}, 0));
    EXPECT_TRUE(px.near(25, 65, RED_PX, 0));
    EXPECT_TRUE(px.near(32, 65, BLUE_PX, 0));
    // The line covers both the layer 5 node and, further right, the bare cell; the row below is
    // red again, so it is one pixel thick.
    EXPECT_TRUE(px.near(36, 70, Rgba{0, 0, 0, 255}, 0));
    EXPECT_TRUE(px.near(50, 70, Rgba{0, 0, 0, 255}, 0));
    EXPECT_TRUE(px.near(50, 71, RED_PX, 0));
}

TEST_F(GfxCells, TranslucentCellsBlendAndEachFrameStartsEmpty)
{
    // Red at alpha 128 over white leaves green and blue near 127; the tolerance of 2 allows for
    // rounding in the blend.
    Pixels px = gl_fixture_frame([] { gfx_cells_push(5, 5, 10, 10, 0x800000FFu, 0); });
    EXPECT_TRUE(px.near(8, 8, gl_fixture_blend(WHITE, Rgba{255, 0, 0, 128}), 2));
    // Nothing is pushed in the second frame, so a cell kept from the first would show in both the
    // count and the pixel.
    Pixels next = gl_fixture_frame([] { EXPECT_EQ(gfx_cells_count(), 0u); });
    EXPECT_TRUE(next.near(8, 8, WHITE, 0));
}

TEST(GfxCellsDeathTest, TheRingHoldsHalfAMillionCellsPerFrame)
{
    gl_fixture_up();
    // The statement runs in a child process. It fills the ring exactly and prints the count before
    // the one push too many, and the pattern needs both messages, so an abort before the ring is
    // full would not match.
    EXPECT_DEATH(
        {
            gfx_cells_begin_frame();
            for (int i = 0; i < GFX_CELLS_MAX_INSTANCES; i++) gfx_cells_push(0, 0, 1, 1, RED, 0);
            fprintf(stderr, "pushed %u\n", gfx_cells_count());
            gfx_cells_push(0, 0, 1, 1, RED, 0);
        },
        "pushed 524288(.|\n)*gfx_cells_push: instance ring full — raise GFX_CELLS_MAX_INSTANCES");
}

}  // namespace
