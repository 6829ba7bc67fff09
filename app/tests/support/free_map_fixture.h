// The label tests' real map (20 rows, 10 columns, labels resident) open in free layout, slots 35
// world units apart (cells 25, padding 10; slot lines at -17.5, 17.5, ...), the window 800 x 600
// at scale 1 with world (0, 0) at its centre, and the viewport texture cleared to empty cells.
#pragma once
#include "editors/ui_cell_panel.h"
#include "editors/ui_edit_cellframe_panel.h"
#include "mapview/notes.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "support/open_map_fixture.h"

class FreeMapTest : public OpenMapTest {
protected:
    static void SetUpTestSuite() { ui_gl_up(800, 600); }
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui_map_decoupled_shutdown();
        ui_map_testing_reset();
        ui_map_testing_set_clock([] { return 5.0; });
        ui_map_testing_set_window_size(800.0f, 600.0f);
        open();
        g3_map_set_decoupled(id.c_str(), 1);
        MapStyle* st = &ctx->style;
        st->cell_width = st->cell_height = 25.0f;
        st->horizontal_padding = st->vertical_padding = 10.0f;
        st->decoupled_origin_x = st->decoupled_origin_y = 0.0f;
        MapView* v = ui_map_view();
        v->scale = v->target_scale = 1.0f;
        v->offset_x = v->target_offset_x = v->offset_y = v->target_offset_y = 0.0f;
        ui_map_update_view();
        outline_gaps_set_sizes(20, 10);
        ui_map_set_viewport_origin(0, 0);
        ui_map_clear_viewport_window(20, 10);
        ctx->map_ready = 1;
        ui_map_decoupled_on_map_switch(current());
    }
    void TearDown() override
    {
        ui_map_decoupled_shutdown();
        ui_map_testing_reset();
        g_cell_panel_hooks = {};
        g_edit_cellframe_panel_hooks = {};
        g_note_sync_hooks = {};
        OpenMapTest::TearDown();
    }
};
