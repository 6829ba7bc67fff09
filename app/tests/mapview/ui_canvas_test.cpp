// ctest-labels: chrome mapview
// The canvas chrome on a real open map drawn by the real UI runtime: the strips' layout, scroll
// and label slides, the controller's place, buttons and drag, the back button; and the label
// edits started from the map (placeholders, deletes) against the real staged edits and data.
#include "mapview/ui_canvas.h"

#include "maps/map_labels.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_canvas_testing.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_input.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "support/open_map_fixture.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <math.h>

// The canvas reads its time through a captureless lambda, which can reach no fixture member, so
// the time is a static. SetUp puts it back to 10.0 and frame() moves it on; without that reset one
// test's time would run on into the next.
static double g_canvas_now = 10.0;
// Counts the calls that reach the save_map hook, which SetUp points at this counter in place of a
// real save.
static int g_canvas_saves = 0;

// Opens a map through OpenMapTest, then stands the UI runtime, input, map view and canvas on top
// of it, with the clocks and the window size fixed by hand. Tests add buttons or move the pointer,
// call frame() and then read the layout back.
class CanvasTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui_lib_runtime_init();
        ui = ui_lib_runtime_context();
        input_testing_reset();
        input_init();
        ui_map_testing_reset();
        ui_map_testing_set_clock([] { return 5.0; });
        // The strip positions expected below are worked out from 720 by 560, so a change here has
        // to be carried into those numbers.
        ui_map_testing_set_window_size(720.0f, 560.0f);
        ui_map_register_hooks();
        ui_map_init(ui);
        ui_canvas_testing_reset();
        g_canvas_now = 10.0;
        ui_canvas_testing_set_clock([] { return g_canvas_now; });
        ui_canvas_init(ui);
        ui_canvas_register_hooks();
        g_canvas_saves = 0;
        // Set after the canvas has registered its hooks, so nothing registered there can replace
        // the counter.
        g_canvas_panel_hooks.save_map = [] { g_canvas_saves++; };
        open();
        ui_state = UI_STATE_MAP;
        ui_map_update_view();
        ui_map_sync_panel();
        ui_canvas_sync_panel();
        // A strip button is a square holding the icon with one pad on either side, hence L = i +
        // 2p. The sizes come from the live g_ui, so the expected positions follow the UI scale.
        p = (float)g_ui.pad, q = (float)g_ui.gap, i = (float)g_ui.icon_size, L = i + 2.0f * p;
    }
    void TearDown() override
    {
        // The canvas shuts down while the UI runtime still stands, and the runtime goes before the
        // map fixture. The hook tables and the clock are global, so they are emptied here;
        // otherwise the next test would start with this one's lambdas in place.
        ui_canvas_shutdown();
        ui_canvas_testing_set_clock(nullptr);
        ui_canvas_testing_reset();
        g_canvas_hooks = {};
        g_canvas_panel_hooks = {};
        ui_workspace_hooks_testing_reset();
        ui_map_testing_reset();
        input_testing_reset();
        ui_lib_runtime_shutdown();
        OpenMapTest::TearDown();
    }
    static void move(float x, float y)
    {
        SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
        e.mouse_x = x, e.mouse_y = y;
        ui_gl_send(e);
    }
    // One frame `dt` seconds after the last.
    static void frame(double dt = 0.016)
    {
        // The clock moves before the frame is drawn, so that frame sees exactly dt seconds gone
        // by.
        g_canvas_now += dt;
        ui_gl_frame();
    }
    void add_buttons(uint8_t slot, int n)
    {
        // The buttons link to the open map itself, because a button to a map that does not exist
        // is dropped at the next frame. The labels differ so that they can be told apart.
        for (int k = 0; k < n; k++) ui_canvas_add_nav_button(id.c_str(), ("Linked " + std::to_string(k)).c_str(), slot);
    }
    UiContext* ui = nullptr;
    float p = 0, q = 0, i = 0, L = 0;
};

// ---- Strips ------------------------------------------------------------------------------------

TEST_F(CanvasTest, AFewButtonsAreCentredAndAFullStripScrollsInsteadOfZooming)
{
    add_buttons(1, 3);
    add_buttons(3, 64);
    frame();
    const NavSlotGeom* right = ui_canvas_nav_geom(1);
    float total = 3.0f * L + 2.0f * q;
    // Centred in the window height less one pad at each end. With p = 10, q = 5 and L = 40 the
    // total is 130 and y is (540 - 130) / 2 + 10 = 215, which leaves 215 below as well.
    EXPECT_FLOAT_EQ(right->y, (560.0f - 2.0f * p - total) / 2.0f + p);
    EXPECT_FLOAT_EQ(right->h, total);
    EXPECT_EQ(right->max_scroll, 0.0f);
    EXPECT_FLOAT_EQ(right->x, 720.0f - p - L);

    const NavSlotGeom* bottom = ui_canvas_nav_geom(3);
    // 64 buttons have 63 gaps between them; what does not fit into the window width less its two
    // pads is the distance the strip can scroll.
    float overflow = 64.0f * L + 63.0f * q - (720.0f - 2.0f * p);
    ASSERT_FLOAT_EQ(bottom->max_scroll, overflow);
    float x = bottom->x + 10.0f, y = bottom->y + 2.0f;
    EXPECT_FALSE(ui_canvas_nav_scroll(right->x - 5.0f, 300.0f, -1.0f)) << "the map beside the strip";
    EXPECT_TRUE(ui_canvas_nav_scroll(x, y, -1.0f));
    // One wheel step moves by one button and its gap, L + q written out. A negative step raises
    // the position, a positive one lowers it.
    EXPECT_FLOAT_EQ(ui_canvas_nav_scroll_pos(3), q + 2.0f * p + i);
    EXPECT_TRUE(ui_canvas_nav_scroll(x, y, -1000.0f));
    EXPECT_FLOAT_EQ(ui_canvas_nav_scroll_pos(3), overflow) << "clamped to the overflow";
    EXPECT_TRUE(ui_canvas_nav_scroll(x, y, 1000.0f));
    EXPECT_EQ(ui_canvas_nav_scroll_pos(3), 0.0f);

    // Through the map's wheel handling: the strip takes the step and the zoom stays.
    g3_context()->map_ready = 1;
    // The target scale is compared, so the test needs no frames for a zoom to show. The strip was
    // last scrolled back to 0, so one step must again give a single button and gap.
    float zoom = ui_map_view()->target_scale;
    UiEvent wheel = {UI_EV_SCROLL, 0, 0, x, y, 0.0f, 0.0f, -1.0f};
    EXPECT_TRUE(ui_map_input_handle(ui, ui_map_panel(), &wheel, nullptr));
    EXPECT_EQ(ui_map_view()->target_scale, zoom);
    EXPECT_FLOAT_EQ(ui_canvas_nav_scroll_pos(3), q + 2.0f * p + i);
    // The middle of the 720 by 560 window, clear of the strips along its edges.
    wheel.x = 360.0f, wheel.y = 280.0f;
    ui_map_input_handle(ui, ui_map_panel(), &wheel, nullptr);
    EXPECT_NE(ui_map_view()->target_scale, zoom) << "off the strip the wheel zooms";
}

TEST_F(CanvasTest, AHoveredLabelSlidesWithATenthOfASecondTimeConstant)
{
    add_buttons(1, 1);
    frame();
    const NavSlotGeom* g = ui_canvas_nav_geom(1);
    move(g->x + L * 0.5f, g->y + L * 0.5f);
    frame();  // the hover is seen; the slide starts on the next frame
    const NavButton* b = ui_canvas_nav_button(1, 0);
    float before = b->reveal;
    frame(0.1);
    // The slide covers 1 - e^(-dt / 0.1) of what is left. From 0, a frame of 0.1 s reaches 0.632
    // and a second one 0.865.
    EXPECT_NEAR(b->reveal - before, (1.0f - before) * (1.0f - expf(-1.0f)), 1e-3f);
    float again = b->reveal;
    frame(0.5);  // a stall counts as 0.1 s
    // Without the limit on the time step, half a second would cover 0.993 of the rest instead of
    // 0.632.
    EXPECT_NEAR(b->reveal - again, (1.0f - again) * (1.0f - expf(-1.0f)), 1e-3f);
    EXPECT_GT(b->label_w, 0.0f);
    EXPECT_GT(ui_canvas_nav_geom(1)->w, L) << "the strip's rectangle grows with the label";
}

TEST_F(CanvasTest, ABackClickLeavesTheMapAndEndsTheFrame)
{
    frame();
    const NavSlotGeom* g = ui_canvas_nav_geom(0);
    EXPECT_FLOAT_EQ(g->x, p);
    // The back button stands in slot 0 without having been added by the test. No frame() follows
    // the click, so the state must have changed by the time ui_gl_click returns.
    ui_gl_click(p + L * 0.5f, g->y + L * 0.5f);
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_EQ(node_graph_visible, 1);
    EXPECT_TRUE(uuid_is_none(g3_context()->current_map_id));
    EXPECT_FALSE(ui_canvas_hit_test(p + 1.0f, g->y + 1.0f)) << "outside the map view nothing is chrome";
}

// ---- Controller --------------------------------------------------------------------------------

TEST_F(CanvasTest, TheControllerSitsAboveLeftOfTheGridAndSavesOnlyWhatNeedsSaving)
{
    frame();
    CanvasRect r = ui_canvas_controller_rect();
    float sx, sy;
    ui_map_world_to_screen(-ui_map_view()->pitch_x, -ui_map_view()->pitch_y, &sx, &sy);
    // The corner is rounded to a whole pixel, not the right edge: with sx = 100.4 and a width of
    // 60 the left edge is 40 and the right one 100. Repeating the same arithmetic lets the floats
    // be compared exactly.
    EXPECT_EQ(r.x + r.w, roundf(sx - r.w) + r.w);
    EXPECT_EQ(r.y + r.h, roundf(sy - r.h) + r.h);
    EXPECT_TRUE(ui_canvas_hit_test(r.x + 1.0f, r.y + 1.0f));

    const UiTheme* t = ui_theme(ui);
    // U is the side of a controller button and Z the step from one to the next. The save button is
    // the fifth across and the fifth down, so its centre lies four steps and half a button in,
    // below the title line.
    float U = t->font_lg + 2.0f * t->pad, Z = U + t->gap;
    float save_x = r.x + 1.0f + t->pad + 4.0f * Z + U * 0.5f;
    float save_y = r.y + 1.0f + t->pad + t->font_lg + t->gap + 4.0f * Z + U * 0.5f;
    struct Case {
        const char* name;
        bool needed;
        bool in_flight;
        int saves;
    };
    const Case cases[] = {
        {"nothing to save", false, false, 0},
        {"a participant's save in flight", true, true, 0},
        {"unsaved changes", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_canvas_saves = 0;
        // The canvas and the context each hold an unsaved flag. Both are set, so the case does not
        // depend on which of them the button reads.
        ui_canvas_set_unsaved(c.needed);
        g3_context()->save_needed = c.needed;
        g3_client_save_batch()->in_flight = c.in_flight;
        ui_gl_click(save_x, save_y);
        EXPECT_EQ(g_canvas_saves, c.saves);
    }
    // Leaves the shared batch idle whatever the last case has set.
    g3_client_save_batch()->in_flight = 0;
}

TEST_F(CanvasTest, InFreeLayoutPlusIsDisabledAndADraggedControllerStoresItsOffset)
{
    g3_map_set_decoupled(id.c_str(), 1);
    frame();
    CanvasRect r = ui_canvas_controller_rect();
    const UiTheme* t = ui_theme(ui);
    float U = t->font_lg + 2.0f * t->pad, Z = U + t->gap;
    // The plus button shares the save button's column but stands in the first row, so no row steps
    // are added to y.
    ui_gl_click(r.x + 1.0f + t->pad + 4.0f * Z + U * 0.5f, r.y + 1.0f + t->pad + t->font_lg + t->gap + U * 0.5f);
    EXPECT_EQ(map_label_pending_insert_count(LABEL_WIRE_COLS), 0) << "plus is disabled in free layout";

    // Drag the title row 40 pixels right and 30 down at scale 1.
    float hx = r.x + 20.0f, hy = r.y + 1.0f + t->pad + 1.0f;
    // A frame follows each pointer event, so hover, press, movement and release are seen one after
    // another and not folded into a single frame.
    move(hx, hy);
    frame();
    SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_DOWN);
    e.mouse_x = hx, e.mouse_y = hy, e.mouse_button = SAPP_MOUSEBUTTON_LEFT;
    ui_gl_send(e);
    frame();
    move(hx + 40.0f, hy + 30.0f);
    frame();
    e.type = SAPP_EVENTTYPE_MOUSE_UP, e.mouse_x = hx + 40.0f, e.mouse_y = hy + 30.0f;
    ui_gl_send(e);
    frame();
    float s = ui_map_view()->scale;
    // The release writes the offset to the database in world units, pixels divided by the scale:
    // 40 pixels are stored as 40 at scale 1 and would be 20 at scale 2.
    EXPECT_NEAR(std::stof(sqlite_one("SELECT mc_offset_x FROM map_view_prefs WHERE map_id = '" + id + "';")),
                40.0f / s, 1e-3f);
    EXPECT_NEAR(std::stof(sqlite_one("SELECT mc_offset_y FROM map_view_prefs WHERE map_id = '" + id + "';")),
                30.0f / s, 1e-3f);
    frame();
    EXPECT_NEAR(ui_canvas_controller_rect().x, r.x + 40.0f, 1.0f) << "the controller follows its stored offset";
}

TEST_F(CanvasTest, ADeletedStateTakesNoLegendRow)
{
    const char* ids[3] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                          "00000000-0000-4000-8000-000000000003"};
    const char* names[3] = {"Alpha", "Gone", "Gamma"};
    G3Context* g3 = g3_context();
    for (int k = 0; k < 3; k++) {
        LegendEntry e = {};
        uuid_set(e.state_id, ids[k]);
        arrput(g3->legend_entries, e);
        if (k == 1) continue;  // the state was deleted; its legend entry stayed
        State st = {};
        uuid_set(st.id, ids[k]);
        st.name = create_text_from_char_string(names[k]);
        st.color = 0xff00ff00u;
        arrput(g3->states, st);
    }
    // Only the first state gets a count, so the row for Gamma shows what is drawn when the table
    // has no entry.
    state_counts_table_put(&g3->legend_counts, ids[0], 5);
    frame();
    std::vector<std::pair<std::string, float>> rows;
    // The drawn rows are read from the last frame's command list, recognised by the " - " between
    // name and count. This i hides the fixture's float of the same name.
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_TEXT) continue;
        std::string t(c.as.text.str, c.as.text.len);
        if (t.find(" - ") != std::string::npos) rows.emplace_back(t, c.as.text.y);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "Alpha - 5");
    EXPECT_EQ(rows[1].first, "Gamma - 0") << "no count shows 0";
    const UiTheme* t = ui_theme(ui);
    // One row step, not two: a skipped entry that still took its place would double the distance.
    EXPECT_FLOAT_EQ(rows[1].second - rows[0].second, t->gap + t->font_lg) << "the next entry closes up";
}

TEST_F(CanvasTest, AButtonToAMapAPeerDeletedIsDroppedAtTheNextFrame)
{
    ui_canvas_add_nav_button(id.c_str(), "Here", 1);
    ui_canvas_add_nav_button("11111111-2222-4333-8444-555555555555", "Gone", 1);
    frame();
    // Both buttons were accepted when added; the check for a missing map happens in the frame.
    ASSERT_EQ(ui_canvas_nav_count(1), 1);
    EXPECT_STREQ(ui_canvas_nav_button(1, 0)->label, "Here");
    EXPECT_TRUE(ui_canvas_nav_references_map(id.c_str()));
}

// ---- Label edits ------------------------------------------------------------------------------

class LabelEditTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        open();
        // Cleared after opening, so a raised flag in a test comes from its label edit.
        ctx->save_needed = 0;
    }
    void rename_rows(const std::vector<std::string>& texts)
    {
        // Renames the first rows in order, text k going to row k; rows past the list keep their
        // text.
        for (size_t k = 0; k < texts.size(); k++) map_label_set_preview_text(1, hash_at(1, (int64_t)k), texts[k].c_str());
    }
    static std::string last_insert(int32_t wire)
    {
        int32_t n = map_label_pending_insert_count(wire);
        return n > 0 ? map_label_pending_insert_value(wire, n - 1) : "(none)";
    }
};

TEST_F(LabelEditTest, APlaceholderTakesOneAboveTheLargestNumberInUse)
{
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        const char* want;
    };
    // In the second case 3 is the largest number that counts: "Rows 9" has another word, "Row 3a"
    // a letter after the number, and 0 and 2000000 are out of range. In the third, 1000000 counts
    // but its successor would not, so the gap at 2 is taken.
    const Case cases[] = {
        {"no placeholder yet", {}, "Row 1"},
        {"not the first gap", {"Row 1", "Row 3", "Rows 9", "Row 3a", "Row 0", "Row 2000000"}, "Row 4"},
        {"past the range: the smallest free number", {"Row 1", "Row 1000000"}, "Row 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_label_pending_clear();
        rename_rows(c.labels);
        map_label_placeholder_value(1);
        EXPECT_EQ(last_insert(LABEL_WIRE_ROWS), c.want);
        EXPECT_EQ(ctx->save_needed, 1);
        // The rows get a text without a number, so this case's numbers do not count in the next
        // one.
        for (size_t k = 0; k < c.labels.size(); k++) map_label_set_preview_text(1, hash_at(1, (int64_t)k), "x");
        ctx->save_needed = 0;
    }
    // A staged rename to the next number pushes the placeholder one further.
    map_label_pending_clear();
    rename_rows({"Row 1", "Row 3"});
    // The labels themselves stop at 3, and the number 4 stands only in the staged rename, so "Row
    // 5" shows that staged names are searched too.
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, id.c_str(), "L05", "Row 4"));
    map_label_placeholder_value(1);
    EXPECT_EQ(last_insert(LABEL_WIRE_ROWS), "Row 5");
}

TEST_F(LabelEditTest, ColumnsAddedToTheDataFileCount)
{
    MapAxisBinding b;
    ASSERT_TRUE(map_axis_binding(current(), 2, &b));
    // Written straight to the bound data and not staged, so the number 7 can only be found by
    // looking there.
    ASSERT_TRUE(map_label_insert_write(&b, "Col 7"));
    map_label_placeholder_value(2);
    EXPECT_EQ(last_insert(LABEL_WIRE_COLS), "Col 8");
}

TEST_F(LabelEditTest, DeletingAnUnsavedInsertWithdrawsItWithoutAskingForASave)
{
    map_label_placeholder_value(2);
    ASSERT_EQ(map_label_pending_insert_count(LABEL_WIRE_COLS), 1);
    const Label* added = nullptr;
    // A column that has not been saved has a negative db_index, which is how the new one is found.
    for (int64_t s = 0; s < 32 && !added; s++) {
        const Label* l = get_label_with_index(2, s);
        if (l && l->db_index < 0) added = l;
    }
    ASSERT_NE(added, nullptr);
    // Adding the placeholder raised the flag, so it is lowered to show that withdrawing it does
    // not raise it again.
    ctx->save_needed = 0;
    map_label_delete(2, added->hash);
    EXPECT_EQ(map_label_pending_insert_count(LABEL_WIRE_COLS), 0);
    EXPECT_EQ(map_label_pending_delete_count(LABEL_WIRE_COLS), 0);
    EXPECT_EQ(ctx->save_needed, 0);

    map_label_set_preview_text(1, hash_at(1, 2), "");
    map_label_delete(1, hash_at(1, 2));
    EXPECT_EQ(map_label_pending_delete_count(LABEL_WIRE_ROWS), 0) << "an empty text deletes nothing";
}

TEST_F(LabelEditTest, OnAParticipantEachDeleteRaisesTheViewSyncSequence)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    // The host's list borrows the fixture's own workspaces, which is why the pointer is cleared
    // again before teardown.
    ctx->host_workspaces = ctx->workspaces;
    memcpy(ctx->view_sync.map_id, ctx->current_map_id, sizeof ctx->view_sync.map_id);
    ctx->view_sync.seq = 5;
    uint64_t revision = g3_view_revision();
    // Both hashes are taken before the first delete, since a deleted row may shift the positions
    // of those after it.
    uint64_t third = hash_at(1, 3), fourth = hash_at(1, 4);
    map_label_delete(1, third);
    maps_refetch_current_labels();  // the dropped caches fill again, as the next frames would
    map_label_delete(1, fourth);
    EXPECT_EQ(ctx->view_sync.seq, 7u);
    EXPECT_EQ(g3_view_revision(), revision + 2);
    EXPECT_EQ(map_label_pending_delete_count(LABEL_WIRE_ROWS), 2);
    EXPECT_EQ(ctx->save_needed, 1);
    ctx->host_workspaces = nullptr;
    ctx->viewing_host_workspace = 0;
    g_net_fakes.role = NET_ROLE_NONE;
}
