// ctest-labels: mapview notes
// The map panel's pointer handling on a real open map (20 rows, 10 columns, real label windows):
// which handler each press, release, move and wheel event reaches, the marquee and the pan, and
// the map's notes, which take their presses first.
#include "mapview/ui_map_input.h"

#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_canvas.h"
#include "mapview/note_overlay.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_map.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/context_panel_fakes.h"
#include "support/open_map_fixture.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

class MapInputTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui.init();
        input_testing_reset();
        input_init();
        ui_map_testing_reset();
        ui_map_testing_set_clock([] { return 5.0; });
        ui_map_testing_set_window_size(800.0f, 600.0f);
        ui_map_register_hooks();
        ui_map_input_register_hooks();
        context_panel_fakes_install();
        open();
        ctx->map_ready = 1;
        ui_state = UI_STATE_MAP;
        ui_map_update_view();  // scale 1, offset 0: world (x, y) is window (x + 400, y + 300)
    }
    void TearDown() override
    {
        ui_state = UI_STATE_WORKSPACE;
        g_canvas_hooks = {};
        g_map_input_hooks = {};
        context_panel_fakes_remove();
        ui_map_testing_reset();
        input_testing_reset();
        OpenMapTest::TearDown();
    }
    // An event at world (wx, wy); the pointer of the input snapshot is there too.
    bool send(uint8_t kind, float wx, float wy, uint8_t button = 0, float scroll = 0.0f)
    {
        UiEvent ev = {};
        ev.kind = kind;
        ev.button = button;
        ev.x = wx + 400.0f;
        ev.y = wy + 300.0f;
        ev.scroll = scroll;
        input_state()->pointer_x = ev.x;
        input_state()->pointer_y = ev.y;
        return ui_map_input_handle(&ui.ctx, nullptr, &ev, nullptr);
    }
    static void shift(bool on) { input_state()->shift_left = on ? 1 : 0; }
    static float cx(int col) { return (float)col * 35.0f; }
    static float cy(int row) { return (float)row * 35.0f; }
    UiHarness ui;
};

TEST_F(MapInputTest, LeftPressesReachTheirPanel)
{
    struct Case {
        float x, y;
        const char* calls;
        const char* what;
    } cases[] = {
        {-35.0f, cy(3), "axis_item", "a row's outline"},
        {cx(2), -35.0f, "axis_item", "a column's outline"},
        {cx(2), cy(3), "cell", "a cell"},
        {-400.0f, -300.0f, "mode clear", "empty space clears everything"},
    };
    for (const Case& c : cases) {
        g_context_panel_calls.clear();
        EXPECT_TRUE(send(UI_EV_PRESS, c.x, c.y)) << c.what;
        std::string got;
        for (const std::string& s : g_context_panel_calls) got += (got.empty() ? "" : " ") + s;
        EXPECT_EQ(got, c.calls) << c.what;
    }
    // Empty space also drops the label selection.
    toggle_explicit_label_selection(1, hash_at(1, 2));
    ASSERT_TRUE(has_selection(1));
    send(UI_EV_PRESS, -400.0f, -300.0f);
    EXPECT_FALSE(has_selection(1));
}

TEST_F(MapInputTest, GatesLeaveTheEventToOthers)
{
    EXPECT_FALSE(send(UI_EV_MOVE, cx(1), cy(1))) << "moves are never consumed";
    EXPECT_FALSE(send(UI_EV_PRESS, cx(1), cy(1), 2)) << "a middle press is not taken";
    EXPECT_FALSE(send(7, cx(1), cy(1))) << "unknown kinds";
    g_canvas_hooks.button_hit = [](float, float) { return true; };
    ui_map_view()->mouse_world_x = 1234.0f;
    g_context_panel_calls.clear();
    EXPECT_FALSE(send(UI_EV_PRESS, cx(1), cy(1))) << "a press on the canvas's buttons is the canvas's";
    EXPECT_TRUE(g_context_panel_calls.empty());
    EXPECT_EQ(ui_map_view()->mouse_world_x, 1234.0f) << "and does not move the pointer's world point";
    g_canvas_hooks = {};
    ctx->map_ready = 0;
    EXPECT_FALSE(send(UI_EV_PRESS, cx(1), cy(1))) << "not before the map is ready";
}

TEST_F(MapInputTest, ShiftTogglesLabelsAndStartsMarquees)
{
    shift(true);
    uint64_t h = hash_at(1, 4);
    EXPECT_TRUE(send(UI_EV_PRESS, -35.0f, cy(4)));
    EXPECT_TRUE(is_label_selected_combined(1, 4, h)) << "Shift on a row label toggles it on";
    send(UI_EV_PRESS, -35.0f, cy(4));
    EXPECT_FALSE(is_label_selected_combined(1, 4, h)) << "and off";
    ASSERT_TRUE(heading_insert_at(1, 6, "H"));
    outline_update_gaps(1, axis_outline(1), 0, axis_outline(1)->total_items);
    send(UI_EV_PRESS, -35.0f, cy(6));
    EXPECT_FALSE(has_selection(1)) << "Shift on a heading toggles nothing";
    send(UI_EV_PRESS, cx(2), cy(6));
    EXPECT_FALSE(input_is_cell_selecting()) << "nor starts a marquee on a heading row";
    g_context_panel_calls.clear();
    // A left marquee, dragged beyond the grid, ended by the right button: no panel.
    send(UI_EV_PRESS, cx(1), cy(2));
    ASSERT_TRUE(input_is_cell_selecting());
    shift(false);
    send(UI_EV_MOVE, cx(3), cy(4));
    send(UI_EV_MOVE, cx(3) + 5000.0f, cy(4) + 5000.0f);
    EXPECT_EQ(input_map_state()->marquee_end_row, 4) << "outside the grid it keeps the last slot";
    EXPECT_EQ(input_map_state()->marquee_end_col, 3);
    EXPECT_TRUE(send(UI_EV_RELEASE, 0, 0, 1));
    EXPECT_FALSE(input_is_cell_selecting());
    EXPECT_TRUE(g_context_panel_calls.empty()) << "a right release ends a left marquee without a panel";
    // The same marquee ended by its own button opens the rectangle's panel.
    shift(true);
    send(UI_EV_PRESS, cx(3), cy(6 + 3));
    send(UI_EV_MOVE, cx(1), cy(2));
    send(UI_EV_RELEASE, 0, 0, 0);
    ASSERT_EQ(g_context_panel_calls.size(), 1u);
    EXPECT_EQ(g_context_panel_calls[0], "multi 2 9 1 3");
    shift(false);
}

TEST_F(MapInputTest, RightDragPansAndTheMiddleReleaseEndsIt)
{
    MapView* v = ui_map_view();
    v->scale = v->target_scale = 2.0f;
    ui_map_update_view();
    float x0 = v->offset_x;
    EXPECT_TRUE(send(UI_EV_PRESS, -150.0f, -150.0f, 1));
    UiEvent mv = {};
    mv.kind = UI_EV_MOVE;
    mv.x = 400.0f - 150.0f + 100.0f;
    mv.y = 300.0f - 150.0f;
    EXPECT_FALSE(ui_map_input_handle(nullptr, nullptr, &mv, nullptr));
    EXPECT_FLOAT_EQ(v->offset_x, x0 - 50.0f) << "100 px at scale 2 is 50 world units";
    EXPECT_FLOAT_EQ(v->target_offset_x, v->offset_x) << "no easing";
    EXPECT_TRUE(send(UI_EV_RELEASE, 0, 0, 2)) << "a middle release is consumed";
    EXPECT_FALSE(input_map_state()->panning);
    // A right double click on a cell opens that cell's state panel instead of panning.
    input_state()->double_click_right = 1;
    g_context_panel_calls.clear();
    v->scale = v->target_scale = 1.0f;
    ui_map_update_view();
    send(UI_EV_PRESS, cx(2), cy(3), 1);
    ASSERT_EQ(g_context_panel_calls.size(), 1u);
    EXPECT_EQ(g_context_panel_calls[0].rfind("state ", 0), 0u);
    EXPECT_FALSE(input_map_state()->panning);
}

TEST_F(MapInputTest, TheWheelZoomsWithinTheLimitsAndFractionsAddUp)
{
    MapView* v = ui_map_view();
    struct Case {
        float from, delta, to;
    } cases[] = {{3.99f, 1.0f, 4.0f}, {0.25f, -1.0f, 0.25f}, {1.0f, 1.0f, 1.02f}, {1.0f, -1.0f, 0.98039216f},
                 {1.0f, 0.0f, 1.0f}, {1.0f, 3.0f, 1.02f * 1.02f * 1.02f}};
    for (const Case& c : cases) {
        v->target_scale = c.from;
        EXPECT_TRUE(send(UI_EV_SCROLL, 0, 0, 0, c.delta));
        EXPECT_NEAR(v->target_scale, c.to, 1e-5f) << c.from << " " << c.delta;
    }
    v->target_scale = 1.0f;
    for (int i = 0; i < 4; i++) send(UI_EV_SCROLL, 0, 0, 0, 0.25f);
    EXPECT_NEAR(v->target_scale, 1.02f, 1e-5f) << "four quarter deltas are one notch";
    EXPECT_EQ(v->scale, 1.0f) << "the wheel moves only the target";
}

TEST_F(MapInputTest, NotesTakeTheirPressesFirstAndTheCreateKeyAddsOneAtTheViewCentre)
{
    TempDir bodies;
    ASSERT_EQ(piece_chain_store_init(bodies.path().c_str()), 0);
    note_overlay_testing_reset();
    note_overlay_testing_set_window_size(800.0f, 600.0f);
    Map* m = get_current_map();
    ASSERT_NE(m, nullptr);
    // The create-note key: a 120 x 90 note centred on the view's centre (world 0, 0).
    input_state()->new_note_pressed = 1;
    ui_map_update_view();
    EXPECT_EQ(input_state()->new_note_pressed, 0);
    ASSERT_EQ(m->notes_count, 1u);
    EXPECT_EQ(m->notes[0].wx, -60.0f);
    EXPECT_EQ(m->notes[0].wy, -45.0f);
    EXPECT_EQ(m->notes[0].surface_kind, NOTE_SURFACE_MAP_GRID);
    // A press on it, over a cell, is the note's: the cell panel does not open.
    g_context_panel_calls.clear();
    EXPECT_TRUE(send(UI_EV_PRESS, cx(1), cy(1)));
    EXPECT_TRUE(g_context_panel_calls.empty());
    EXPECT_TRUE(note_overlay_gesture_active());
    // Its move and release go to the note too: dragged 20 units right, it is saved there.
    send(UI_EV_MOVE, cx(1) + 20.0f, cy(1));
    EXPECT_TRUE(send(UI_EV_RELEASE, cx(1) + 20.0f, cy(1)));
    EXPECT_FALSE(note_overlay_gesture_active());
    EXPECT_EQ(m->notes[0].wx, -40.0f);
    EXPECT_EQ(sqlite_one(std::string("SELECT wx FROM notes WHERE id = '") + m->notes[0].id + "';"), "-40.0");
    // Off the note the press reaches the cell again.
    EXPECT_TRUE(send(UI_EV_PRESS, cx(4), cy(5)));
    EXPECT_EQ(g_context_panel_calls, std::vector<std::string>{"cell"});
    note_overlay_testing_reset();
    note_overlay_testing_set_window_size(0.0f, 0.0f);
    piece_chain_store_shutdown();
}
