// ctest-labels: freelayout mapview
// The demo map "Teams by project status" opened as the user opens it and switched to the free
// layout, its grid moved six cells right by the origin; three cells dragged out of the grid into
// the space that leaves, two overlapping cellframes around them, one dragged cell selected and a
// marquee over another; drawn by the frame's own steps at 1280 x 800 under Xvfb. The picture goes
// to test-tmp/mapview_free.png for a person to look at.
#include "core/qel_crypto.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "shell/g3.h"
#include "support/demo_map_fixture.h"

#include <SDL2/SDL.h>
#include <stb/stb_ds.h>
#include <gtest/gtest.h>

#include <string>

namespace {

Pixels frames(int n)
{
    Pixels px;
    for (int i = 0; i < n; i++) {
        px = demo_map_frame();
        SDL_Delay(5);
    }
    return px;
}

int count_colour(const Pixels& px, Rgba want)
{
    int n = 0;
    for (int y = 0; y < px.h; y++)
        for (int x = 0; x < px.w; x++) n += px.at(x, y) == want;
    return n;
}

Rgba rgba(uint32_t c) { return Rgba{(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), 255}; }

}  // namespace

TEST(MapFreeScreenshot, TheDemoMapInFreeLayout)
{
    DemoMap demo;
    ASSERT_TRUE(demo_map_up(&demo));
    ASSERT_TRUE(demo_map_open(&demo, "Teams by project status"));
    ui_map_decoupled_register_hooks();
    G3Context* g3 = g3_context();
    g3_map_toggle_decoupled(get_current_map());
    g3->style.snap_to_grid = 1;
    g3->style.show_reset_area = 1;
    g3->style.decoupled_origin_x = 6.0f;
    g3->style.decoupled_origin_y = 0.0f;
    frames(30);
    Map* m = get_current_map();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ui_map_mode(), UI_MAP_MODE_FREE);
    MapView* v = ui_map_view();
    float dx = v->pitch_x, dy = v->pitch_y;
    ASSERT_GT(dx, 0.0f);

    // Three coloured cells of the first visible row, dragged one by one to the free columns
    // left of the moved grid: slots (r, 1), (r, 2) and (r + 1, 1).
    int64_t r = g3->rows_start + 1;
    int64_t cols[3];
    uint32_t colour[3];
    int found = 0;
    for (int64_t c = g3->cols_start; c < g3->cols_end && found < 3; c++) {
        uint8_t flags = 0;
        ui_map_testing_viewport_cell((int32_t)(r - v->window_row), (int32_t)(c - v->window_col), &colour[found], &flags);
        if (flags & UI_MAP_FLAG_COLOURED) cols[found++] = c;
    }
    ASSERT_EQ(found, 3) << "three coloured cells in row " << r;
    const int32_t to_col[3] = {1, 2, 1}, to_row_add[3] = {0, 0, 1};
    uint64_t moved_row[3], moved_col[3];
    for (int i = 0; i < 3; i++) {
        float x, y;
        ui_map_cell_grid_top_left(r, cols[i], &x, &y);
        x += dx / 2;
        y += dy / 2;
        v->mouse_world_x = x;
        v->mouse_world_y = y;
        char obj[DM_SEL_OBJECT_ID_SIZE];
        ASSERT_TRUE(ui_map__dm_pick_item(x, y, &moved_row[i], &moved_col[i], obj));
        ASSERT_TRUE(ui_map__dm_item_press(false, x, y));
        float tx = (float)to_col[i] * dx, ty = (float)(r + to_row_add[i]) * dy;
        ui_map__dm_drag_move(tx, ty);
        ui_map__dm_drag_release();
        ASSERT_NE(g3_map_free_pos_lookup_obj(m, moved_row[i], moved_col[i], ""), nullptr) << i;
    }
    // Two overlapping frames: one around the dragged cells, one reaching into it from below.
    const uint32_t fill_a = 0xffe8f4ffu, fill_b = 0xffd8ffe8u;
    char id_a[37], id_b[37];
    qel_uuid_v4(id_a);
    qel_uuid_v4(id_b);
    Cellframe* a = g3_map_add_cellframe_with_id(m, id_a, 0.5f * dx, ((float)r - 0.5f) * dy, 3 * dx, 3 * dy);
    ASSERT_NE(a, nullptr);
    snprintf(a->name.buffer, sizeof a->name.buffer, "Moved out");
    a->name.length = (uint32_t)strlen(a->name.buffer);
    a->bg_color = fill_a;
    Cellframe* b = g3_map_add_cellframe_with_id(m, id_b, 1.5f * dx, ((float)r + 1.5f) * dy, 3 * dx, 3 * dy);
    ASSERT_NE(b, nullptr);
    snprintf(b->name.buffer, sizeof b->name.buffer, "Overlap");
    b->name.length = (uint32_t)strlen(b->name.buffer);
    b->bg_color = fill_b;
    // The first dragged cell selected, a marquee over the second.
    dm_selection_add(moved_row[0], moved_col[0], "");
    ui_map__dm_marquee_set(0, true, 2.0f * dx, (float)r * dy, 2.0f * dx, (float)r * dy);
    Pixels px = frames(5);
    std::string path = gl_fixture_output_dir() + "/mapview_free.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    EXPECT_GT(count_colour(px, rgba(DM_GRID_LINE_COLOUR)), 200) << "the snap grid's slot edges";
    EXPECT_GT(count_colour(px, rgba(DM_RESET_BOX_COLOUR)), 100) << "the reset box's edges";
    // The third dragged cell (not selected, outside the marquee) keeps its state colour.
    float sx, sy;
    ui_map_world_to_screen(1.0f * dx, (float)(r + 1) * dy, &sx, &sy);
    EXPECT_TRUE(px.near((int)sx, (int)sy, rgba(colour[2]), 2)) << "a dragged cell in its state colour";
    // The first frame's header, right of its name, in the frame's fill.
    float fx = 0, fy = 0, fw = 0, fh = 0, hh = 0;
    for (ptrdiff_t k = 0; k < arrlen(m->cellframes); k++) {
        if (strcmp(m->cellframes[k].cellframe_id, id_a) != 0) continue;
        ui_map__cellframe_inset_world(&m->cellframes[k], &fx, &fy, &fw, &fh);
        hh = ui_map__cellframe_header_h_world(demo.ui, &m->cellframes[k], 12.0f) * v->scale;
    }
    float hx, hy;
    ui_map_world_to_screen(fx + fw, fy, &hx, &hy);
    EXPECT_TRUE(px.near((int)(hx - 20.0f), (int)(hy - hh + 5.0f), rgba(fill_a), 2)) << "the header in the frame's fill";

    ui_map__dm_marquee_set(0, false, 0, 0, 0, 0);
    ui_map_decoupled_shutdown();
    g_ui_map_decoupled_hooks = {};
    demo_map_down(&demo);
}
