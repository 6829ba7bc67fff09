/*
 * Brings the program's modules up over a freshly seeded demo database, opens one of its maps and
 * draws frames until that map is ready, then takes it all down again. demo_map_up must come first,
 * since opening and drawing use the database, hooks and UI runtime it starts. demo_map_open draws
 * through demo_map_frame, which a test can go on calling for more frames. Much of the state is
 * global to the process (the G3Context, the hook tables, ui_state), so one demo map runs at a time
 * and demo_map_down resets it for the next test.
 */
#include "support/demo_map_fixture.h"

#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/piece_chain_store.h"
#include "mapview/note_overlay.h"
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
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

// Copy of DemoMap::chrome taken by demo_map_up, because demo_map_frame gets no DemoMap. Changing
// d->chrome after that has no effect, so canvas start, drawing and shutdown agree.
static bool s_chrome;

bool demo_map_up(DemoMap* d)
{
    ui_gl_up(1280, 800);
    prebuilt_seed(d->data.path().c_str());
    std::string dir = d->data.file(std::string("prebuilt/") + PREBUILT_DEMO_NAME + "/");
    g3_testing_reset();
    G3Context* g3 = g3_context();
    db_queries_register_storage_callbacks();
    db_queries_register_worker_jobs();
    // Starts as a failure code, so a db_create that leaves it untouched is not taken for success.
    int rc = -1;
    d->db = db_create(dir.c_str(), &rc);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return false;
    g3->db = d->db;
    EXPECT_EQ(piece_chain_store_init(dir.c_str()), 0);
    maps_register_shell_hooks();
    headings_register_hooks();
    labels_register_hooks();
    cells_register_hooks();
    cells_register_colouring();
    states_register_hooks();
    ui_map_testing_reset();
    ui_map_register_hooks();
    ui_map_input_register_hooks();
    s_chrome = d->chrome;
    if (s_chrome) ui_canvas_register_hooks();
    EXPECT_EQ(db_worker_init(d->db, 6, db_cells_label_invalidate_file_local, db_cells_label_drop_all), 0);
    rc = db_identity_load(d->db, g3->local_user_id, sizeof g3->local_user_id, g3->local_display_name,
                          sizeof g3->local_display_name);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return false;
    cells_load_manual_states_from_db(g3);
    ui_lib_runtime_init();
    d->ui = ui_lib_runtime_context();
    // The colours come from the UI context's theme, so this has to follow ui_lib_runtime_init.
    gfx_set_default_cell_colors(ui_theme(d->ui)->cell_empty, ui_theme(d->ui)->cell_data);
    ui_map_init(d->ui);
    if (s_chrome) {
        ui_canvas_init(d->ui);
        note_overlay_init();
    }
    input_testing_reset();
    input_init();
    return true;
}

bool demo_map_open(DemoMap* d, const char* map_name)
{
    G3Context* g3 = g3_context();
    EXPECT_TRUE(get_all_workspaces(g3));
    if (arrlen(g3->workspaces) == 0) return false;
    ui_set_current_workspace(g3->workspaces[0].id);
    Workspace* w = &g3->workspaces[0];
    // There is no break, so when several maps share the name the last one is opened.
    for (ptrdiff_t i = 0; i < arrlen(w->maps); i++)
        if (strcmp(w->maps[i].name.buffer, map_name) == 0) d->map_id = w->maps[i].id;
    EXPECT_FALSE(d->map_id.empty()) << map_name;
    if (d->map_id.empty()) return false;
    ui_open_map(d->map_id.c_str());
    EXPECT_EQ(ui_state, UI_STATE_MAP);
    // Ends as soon as all three conditions hold. Otherwise 400 rounds with a 5 ms sleep give up
    // after about 2 s plus the drawing time.
    for (int i = 0; i < 400 && !(g3->map_ready && g3->rows_start >= 0 && ui_map_view()->texture_ready); i++) {
        demo_map_frame();
        SDL_Delay(5);
    }
    EXPECT_TRUE(g3->map_ready);
    return g3->map_ready;
}

Pixels demo_map_frame(void)
{
    G3Context* g3 = g3_context();
    ui_map_update_view();
    update_view(g3);
    if (s_chrome) ui_update_mouse_owner();
    Pixels px = gl_fixture_frame([] {
        ui_lib_runtime_begin_frame();
        ui_map_sync_panel();
        if (s_chrome) ui_canvas_sync_panel();
        ui_lib_runtime_end_frame();
        ui_lib_runtime_render();
    });
    // Comes after the view updates and panel syncs, so input a test sets before the call is still
    // there for them.
    input_clear();
    return px;
}

void demo_map_down(DemoMap* d)
{
    input_map_state()->marquee_active = 0;
    input_state()->shift_left = 0;
    // The workers were started on d->db, so they stop before db_destroy below.
    db_worker_shutdown();
    piece_chain_store_shutdown();
    if (s_chrome) {
        ui_canvas_shutdown();
        note_overlay_shutdown();
    }
    s_chrome = false;
    ui_lib_runtime_shutdown();
    ui_map_testing_reset();
    outlines_clear();
    input_testing_reset();
    ui_state = UI_STATE_WORKSPACE;
    ui_hovered_region = 0;
    g_ui_map_hooks = {};
    g_map_input_hooks = {};
    g_canvas_hooks = {};
    db_destroy(d->db);
    d->db = nullptr;
    g3_testing_reset();
}
