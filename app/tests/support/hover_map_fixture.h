// A real open map (20 rows, 10 columns) at scale 1 in an 800 x 600 window with its viewport
// texture, ready, the pointer owned by the map, and a recording UI context to draw and set
// cursors with: the ground of the hover marks' and hover labels' tests.
#pragma once
#include "maps/ui.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_label_click.h"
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
    // A window point on the text of the outline item at `slot` (on_text) or in its slot beside
    // the text, left as the pointer; false when the scan finds none.
    static bool find_outline_point(int axis, int64_t slot, bool on_text, float* out_x, float* out_y)
    {
        for (float b = 0.0f; b < 35.0f; b += 1.0f) {
            for (float a = 0.0f; a < 400.0f; a += 1.0f) {
                float x = axis == 1 ? a : 400.0f + (float)slot * 35.0f + b;
                float y = axis == 1 ? 300.0f + (float)slot * 35.0f + b : a;
                pointer(x, y);
                MapAxisState s = ui_map__axis_state();
                bool in_slot = axis == 1 ? (s.row == slot && s.col == -1) : (s.col == slot && s.row == -1);
                if (in_slot && ui_map_cursor_on_outline_item(axis, slot) == on_text) {
                    *out_x = x;
                    *out_y = y;
                    return true;
                }
            }
        }
        return false;
    }
    // The pointer on the text of the outline item at `slot`.
    static void point_at_outline_item(int axis, int64_t slot)
    {
        float x = 0, y = 0;
        ASSERT_TRUE(find_outline_point(axis, slot, true, &x, &y));
        pointer(x, y);
    }
    UiHarness harness;
};
