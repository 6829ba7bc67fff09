// A real open map (20 rows, 10 columns) at scale 1 in an 800 x 600 window with its viewport
// texture, ready, the pointer owned by the map, and a recording UI context to draw and set
// cursors with: the ground of the hover marks' and hover labels' tests.
#pragma once
#include "maps/ui.h"
#include "mapview/ui_map.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/open_map_fixture.h"
#include "support/ui_harness.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>

class HoverMapTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui_lib_runtime_init();  // the outline's texts are measured by the real text module
        input_testing_reset();
        input_init();
        ui_map_testing_reset();
        ui_map_testing_set_clock([] { return 5.0; });
        ui_map_testing_set_window_size(800.0f, 600.0f);
        ui_map_register_hooks();
        open();
        ctx->style.text_size = 14.0f;
        ctx->map_ready = 1;
        outline_gaps_set_sizes(20, 10);  // the view has its texture
        ui_map_set_viewport_origin(0, 0);
        ui_map_clear_viewport_window(20, 10);
        MapView* v = ui_map_view();
        v->scale = v->target_scale = 1.0f;
        v->offset_x = v->target_offset_x = 0.0f;
        v->offset_y = v->target_offset_y = 0.0f;
        ui_map_update_view();
        harness.init();
        ui_hovered_region = UI_REGION_MAP;
    }
    void TearDown() override
    {
        ui_hovered_region = 0;
        ui_map_testing_reset();
        input_testing_reset();
        ui_lib_runtime_shutdown();
        OpenMapTest::TearDown();
    }
    // The pointer over a window point, as the map frame's first step records it.
    static void pointer(float x, float y)
    {
        input_state()->pointer_x = x;
        input_state()->pointer_y = y;
        MapView* v = ui_map_view();
        ui_map_screen_to_world(x, y, &v->mouse_world_x, &v->mouse_world_y);
    }
    // Window point of the centre of cell (row, col).
    static void over_cell(int row, int col) { pointer(400.0f + (float)col * 35.0f, 300.0f + (float)row * 35.0f); }
    static bool marked(int r, int c) { return (ui_map_viewport_flags()[r * UI_MAP_TEXTURE_SIZE + c] & UI_MAP_FLAG_HOVER) != 0; }
    static int marks()
    {
        int n = 0;
        for (int r = 0; r < 40; r++)
            for (int c = 0; c < 40; c++) n += marked(r, c);
        return n;
    }
    UiHarness harness;
};
