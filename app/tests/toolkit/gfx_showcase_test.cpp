// ctest-labels: gpu toolkit
// A whole frame of the drawing layer (map cells, graph nodes, curves, lines, circles, icons) at
// window size, written to gfx_showcase.png in the test output folder for a person to look at.
#include "platform/gpu/sg.h"
#include "platform/gpu/sgl.h"
#include "support/gl_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_svg.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

const int W = 480, H = 300;

// Icons in the forms the program carries: a plain view box, and the negative one of the usual
// 960-unit icon set.
const char* ICON_STAR =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
    "<path d='M12 2l3 6.5 7 .8-5.2 4.8 1.4 7L12 17.6 5.8 21.1l1.4-7L2 9.3l7-.8z' fill='#F2B01E' "
    "stroke='#9A6A00' stroke-width='1'/></svg>";
const char* ICON_GRID =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'>"
    "<path d='M120-520v-320h320v320H120Zm0 400v-320h320v320H120Zm400-400v-320h320v320H520Zm0 400v-320h320v320H520Z' "
    "fill='#3B5BDB'/></svg>";
const char* ICON_DOT =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
    "<circle cx='12' cy='12' r='10' fill='#2F9E44'/><circle cx='12' cy='12' r='4' fill='#FFFFFF'/></svg>";

struct Icon {
    sg_image image;
    sg_view view;
};

Icon icon_make(const char* svg)
{
    Icon icon;
    icon.image = gfx_svg_rasterize(svg, 24, 24);
    sg_view_desc vd = {icon.image, "showcase-icon"};
    icon.view = sg_make_view(&vd);
    return icon;
}

uint32_t pack(int r, int g, int b, int a = 255)
{
    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)a << 24);
}

TEST(GfxShowcase, AWholeFrameDrawsAndIsWrittenAsAPicture)
{
    gl_fixture_up(nullptr, W, H);
    Icon icons[3] = {icon_make(ICON_STAR), icon_make(ICON_GRID), icon_make(ICON_DOT)};
    sg_sampler_desc smpd;
    memset(&smpd, 0, sizeof smpd);
    smpd.min_filter = smpd.mag_filter = SG_FILTER_LINEAR;
    smpd.wrap_u = smpd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    sg_sampler smp = sg_make_sampler(&smpd);

    Pixels px = gl_fixture_frame([&] {
        // Toolbar: a rounded bar on layer 8 with three icons over it.
        gfx_nodes_push(8, 6, 120, 34, pack(236, 238, 242), 8, 0, 0, 8);
        gfx_nodes_push(8, 6, 120, 34, pack(190, 195, 205), 8, 1, 0, 8);
        sgl_layer(8);
        for (int i = 0; i < 3; i++) draw_svg_icon(16.0f + i * 36.0f, 11, 24, 24, icons[i].view, smp);
        draw_svg_icon_faded(124 + 16, 11, 24, 24, icons[0].view, smp, 0.35f);
        sgl_layer(0);

        // The map: 18 × 16 cells on layer 5 at fractional positions, one hovered cell outlined.
        for (int r = 0; r < 16; r++) {
            for (int c = 0; c < 18; c++) {
                float v = (float)((r * 7 + c * 13) % 23) / 22.0f;
                uint32_t colour = (r + c) % 5 == 0 ? 0xFFD6D0D0u
                                                   : pack(30 + (int)(v * 60), 90 + (int)(v * 120), 160 + (int)(v * 80));
                uint8_t flags = (r == 6 && c == 9) ? GFX_CELL_FLAG_OUTLINE : 0;
                gfx_cells_push(20.0f + c * 12.5f, 60.0f + r * 13.0f, 12.5f, 13.0f, colour, flags);
            }
        }
        // Grid frame: crisp lines on whole pixels around the map.
        sgl_layer(6);
        draw_line_crisp(19, 59, 246, 59, 1, pack(40, 40, 48));
        draw_line_crisp(19, 268, 246, 268, 1, pack(40, 40, 48));
        draw_line_crisp(19, 59, 19, 268, 1, pack(40, 40, 48));
        draw_line_crisp(246, 59, 246, 268, 1, pack(40, 40, 48));
        sgl_layer(0);

        // Node graph on the right: curves and ports on layer 9, boxes on layer 10.
        const float nx[3] = {280, 380, 300}, ny[3] = {70, 140, 210};
        sgl_layer(9);
        gfx_draw_bezier(nx[0] + 90, ny[0] + 20, nx[0] + 140, ny[0] + 20, nx[1] - 50, ny[1] + 20, nx[1], ny[1] + 20, 2,
                        pack(80, 90, 110));
        gfx_draw_bezier(nx[0] + 90, ny[0] + 30, nx[0] + 200, ny[0] + 60, nx[2] - 80, ny[2] + 10, nx[2], ny[2] + 20,
                        1.5f, pack(200, 80, 60));
        for (int i = 0; i < 3; i++) gfx_draw_circle(nx[i], ny[i] + 20, 4, pack(60, 70, 90));
        gfx_draw_line_aa(262, 292, 470, 250, 1, pack(120, 120, 130));
        sgl_layer(0);
        for (int i = 0; i < 3; i++) {
            gfx_nodes_push(nx[i], ny[i], 90, 40, pack(250, 250, 252), 6, 0, 0, 10);
            gfx_nodes_push(nx[i], ny[i], 90, 40, i == 1 ? pack(59, 91, 219) : pack(150, 155, 165), 6, i == 1 ? 2 : 1, 0,
                           10);
            gfx_nodes_push(nx[i] + 8, ny[i] + 8, 40, 6, pack(70, 80, 100), 3, 0, 0, 10);
            gfx_nodes_push(nx[i] + 8, ny[i] + 20, 60, 6, pack(170, 175, 185), 3, 0, 0, 10);
        }
        // A dimmed overlay box and a box cut by a clip.
        gfx_nodes_push(300, 20, 150, 30, pack(20, 20, 30), 12, 0, GFX_NODE_FLAG_DIM, 11);
        gfx_nodes_set_clip(400, 250, 60, 40);
        gfx_nodes_push(420, 230, 80, 80, pack(240, 140, 0), 40, 0, 0, 11);
        gfx_nodes_clear_clip();
    });
    std::string path = gl_fixture_output_dir() + "/gfx_showcase.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    // A few facts of the picture: a cell, the outlined cell's ring, a node's border and fill,
    // the clip edge, an icon.
    EXPECT_TRUE(px.near(25, 65, Rgba{0xD0, 0xD0, 0xD6, 255}, 0));
    EXPECT_TRUE(px.near(133 + 2, 138 + 5, Rgba{255, 255, 255, 255}, 0));
    EXPECT_FALSE(px.near(133 + 5, 138 + 5, Rgba{255, 255, 255, 255}, 0));
    EXPECT_TRUE(px.near(420, 141, Rgba{59, 91, 219, 255}, 0));    // selected node's 2-pixel border
    EXPECT_TRUE(px.near(460, 172, Rgba{250, 250, 252, 255}, 0));  // its fill
    EXPECT_TRUE(px.near(430, 255, Rgba{240, 140, 0, 255}, 0));    // inside the clip
    EXPECT_TRUE(px.near(430, 249, Rgba{255, 255, 255, 255}, 0));  // just above it
    EXPECT_TRUE(px.near(58, 25, Rgba{0x3B, 0x5B, 0xDB, 255}, 2));  // the grid icon
}

}  // namespace
