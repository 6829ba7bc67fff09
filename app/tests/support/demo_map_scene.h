// The demo workspace installed into a temporary data directory and its map "Teams by project
// status" opened as the user opens it, drawn at 1280 x 800 under Xvfb by the frame's own steps
// (view update, view sync, panels, GPU). With `chrome` the canvas is started and shown too, and
// the pointer's owner is worked out each frame as the shell does.
#pragma once
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_input.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "shell/prebuilt_seed.h"
#include "states/states.h"
#include "storage/qel_db.h"
#include "storage/qel_db_datadir.h"
#include "storage/qel_db_worker.h"
#include "support/temp_dir.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>

class DemoMapScene : public ::testing::Test {
protected:
    explicit DemoMapScene(bool chrome) : chrome_(chrome) {}

    void SetUp() override
    {
        ui_gl_up(1280, 800);
        prebuilt_seed(data_.path().c_str());
        std::string dir = data_.file(std::string("prebuilt/") + PREBUILT_DEMO_NAME + "/");
        g3_testing_reset();
        g3 = g3_context();
        db_queries_register_storage_callbacks();
        db_queries_register_worker_jobs();
        int rc = -1;
        db = db_create(dir.c_str(), &rc);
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
        if (chrome_) ui_canvas_register_hooks();
        ASSERT_EQ(db_worker_init(db, 6, db_cells_label_invalidate_file_local, db_cells_label_drop_all), 0);
        ASSERT_EQ(db_identity_load(db, g3->local_user_id, sizeof g3->local_user_id, g3->local_display_name,
                                   sizeof g3->local_display_name),
                  0);
        cells_load_manual_states_from_db(g3);
        ui_lib_runtime_init();
        ui = ui_lib_runtime_context();
        gfx_set_default_cell_colors(ui_theme(ui)->cell_empty, ui_theme(ui)->cell_data);
        ui_map_init(ui);
        if (chrome_) ui_canvas_init(ui);
        input_testing_reset();
        input_init();
    }

    void TearDown() override
    {
        input_map_state()->marquee_active = 0;
        input_state()->shift_left = 0;
        db_worker_shutdown();
        if (chrome_) ui_canvas_shutdown();
        ui_lib_runtime_shutdown();
        ui_map_testing_reset();
        outlines_clear();
        input_testing_reset();
        ui_state = UI_STATE_WORKSPACE;
        ui_hovered_region = 0;
        g_ui_map_hooks = {};
        g_map_input_hooks = {};
        g_canvas_hooks = {};
        if (db) db_destroy(db);
        g3_testing_reset();
    }

    // One frame of the program's steps; its pixels.
    Pixels frame()
    {
        ui_map_update_view();
        update_view(g3);
        if (chrome_) ui_update_mouse_owner();
        bool chrome = chrome_;
        Pixels px = gl_fixture_frame([chrome] {
            ui_lib_runtime_begin_frame();
            ui_map_sync_panel();
            if (chrome) ui_canvas_sync_panel();
            ui_lib_runtime_end_frame();
            ui_lib_runtime_render();
        });
        input_clear();
        return px;
    }

    // Opens the demo map and runs frames until its labels and a cell window have arrived, then
    // `settle` more; the last frame's pixels.
    Pixels open_demo_map(int settle)
    {
        Pixels px;
        EXPECT_TRUE(get_all_workspaces(g3));
        if (arrlen(g3->workspaces) == 0) return px;
        ui_set_current_workspace(g3->workspaces[0].id);
        Workspace* w = &g3->workspaces[0];
        for (ptrdiff_t i = 0; i < arrlen(w->maps); i++)
            if (strcmp(w->maps[i].name.buffer, "Teams by project status") == 0) map_id = w->maps[i].id;
        EXPECT_FALSE(map_id.empty());
        ui_open_map(map_id.c_str());
        EXPECT_EQ(ui_state, UI_STATE_MAP);
        for (int i = 0; i < 400 && !(g3->map_ready && g3->rows_start >= 0 && ui_map_view()->texture_ready); i++) {
            px = frame();
            SDL_Delay(5);
        }
        EXPECT_TRUE(g3->map_ready);
        for (int i = 0; i < settle; i++) {
            px = frame();
            SDL_Delay(5);
        }
        return px;
    }

    G3Context* g3 = nullptr;
    Db* db = nullptr;
    UiContext* ui = nullptr;
    std::string map_id;

private:
    bool chrome_;
    TempDir data_;
};
