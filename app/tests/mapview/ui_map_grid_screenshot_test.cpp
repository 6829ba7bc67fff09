// ctest-labels: mapview
// The demo workspace installed into a temporary data directory, its map "Teams by project
// status" opened as the user opens it and drawn by the frame's own steps (view update, view
// sync, panels, GPU) at 1280 x 800 under Xvfb, with a Shift-marquee over a few cells; the
// picture goes to test-tmp/mapview_grid.png for a person to look at.
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_input.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "storage/qel_db_datadir.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "shell/prebuilt_seed.h"
#include "states/states.h"
#include "storage/qel_db.h"
#include "storage/qel_db_worker.h"
#include "support/temp_dir.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <stb/stb_ds.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

static Pixels frame_once(void)
{
    G3Context* g3 = g3_context();
    ui_map_update_view();
    update_view(g3);
    Pixels px = gl_fixture_frame([] {
        ui_lib_runtime_begin_frame();
        ui_map_sync_panel();
        ui_lib_runtime_end_frame();
        ui_lib_runtime_render();
    });
    input_clear();
    return px;
}

TEST(MapGridScreenshot, TheDemoMapDrawnByTheFrame)
{
    ui_gl_up(1280, 800);
    TempDir data;
    prebuilt_seed(data.path().c_str());
    std::string dir = data.file(std::string("prebuilt/") + PREBUILT_DEMO_NAME + "/");
    g3_testing_reset();
    G3Context* g3 = g3_context();
    db_queries_register_storage_callbacks();
    db_queries_register_worker_jobs();
    int rc = -1;
    Db* db = db_create(dir.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    g3->db = db;
    maps_register_shell_hooks();
    headings_register_hooks();
    labels_register_hooks();
    cells_register_hooks();
    cells_register_colouring();
    states_register_hooks();
    ui_map_testing_reset();
    ui_map_register_hooks();
    ui_map_input_register_hooks();
    ASSERT_EQ(db_worker_init(db, 6, db_cells_label_invalidate_file_local, db_cells_label_drop_all), 0);
    ASSERT_EQ(db_identity_load(db, g3->local_user_id, sizeof g3->local_user_id, g3->local_display_name,
                               sizeof g3->local_display_name),
              0);
    cells_load_manual_states_from_db(g3);
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    gfx_set_default_cell_colors(ui_theme(ui)->cell_empty, ui_theme(ui)->cell_data);
    ui_map_init(ui);
    input_testing_reset();
    input_init();

    ASSERT_TRUE(get_all_workspaces(g3));
    ASSERT_GT(arrlen(g3->workspaces), 0);
    ui_set_current_workspace(g3->workspaces[0].id);
    std::string map_id;
    Workspace* w = &g3->workspaces[0];
    for (ptrdiff_t i = 0; i < arrlen(w->maps); i++)
        if (strcmp(w->maps[i].name.buffer, "Teams by project status") == 0) map_id = w->maps[i].id;
    ASSERT_FALSE(map_id.empty());
    ui_open_map(map_id.c_str());
    ASSERT_EQ(ui_state, UI_STATE_MAP);
    // Frames until the labels and a cell window have arrived from the workers.
    Pixels px;
    for (int i = 0; i < 400 && !(g3->map_ready && g3->rows_start >= 0 && ui_map_view()->texture_ready); i++) {
        px = frame_once();
        SDL_Delay(5);
    }
    ASSERT_TRUE(g3->map_ready);
    for (int i = 0; i < 60; i++) {
        px = frame_once();
        SDL_Delay(5);
    }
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
    px = frame_once();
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

    input_map_state()->marquee_active = 0;
    input_state()->shift_left = 0;
    db_worker_shutdown();
    ui_lib_runtime_shutdown();
    ui_map_testing_reset();
    outlines_clear();
    input_testing_reset();
    ui_state = UI_STATE_WORKSPACE;
    g_ui_map_hooks = {};
    g_map_input_hooks = {};
    g_canvas_hooks = {};
    db_destroy(db);
    g3_testing_reset();
}
