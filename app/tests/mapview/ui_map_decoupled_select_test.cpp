// ctest-labels: freelayout mapview
// The free layout's selection gestures on a real open map (20 rows, 10 columns, labels resident),
// driven through the map's pointer handling: the hover tabs' row and column selection with its
// scopes, selection by state, the Shift-click toggle and its marquee, the rectangle marquee, the
// state marquee handed to the cell-state panel; and a drag's items drawn, and their cell texts
// placed, where the drop would put them.
#include "mapview/ui_map_decoupled.h"

#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/labels.h"
#include "editors/ui_context_panel.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_hover_labels.h"
#include "mapview/ui_map_input.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "states/states.h"
#include "support/free_map_fixture.h"
#include "support/ui_harness.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/ui_lib.h"

#include <math.h>
#include <stb/stb_ds.h>

#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The state panel's cells, as "row/col" slots, from the last hand-over.
std::vector<std::string> g_panel_cells;
int g_panel_opens = 0;
std::set<std::pair<uint64_t, uint64_t>> g_multi_set;

// The free-layout map of the drag tests (rows 0-9 visible with the one slot the gestures reach
// beyond the edge, rows 10-19 not; every column is; the centre of grid cell (r, c) is (35 c, 35 r)),
// in the map view's free mode with snapping on, taking pointer events.
class FreeSelect : public FreeMapTest {
protected:
    void SetUp() override
    {
        FreeMapTest::SetUp();
        ui.init();
        input_testing_reset();
        input_init();
        ui_map_hover_labels_reset();
        cells_testing_reset();  // no object lists of an earlier test
        ui_map_view_apply(current(), UI_MAP_MODE_FREE);
        ctx->style.snap_to_grid = 1;
        ui_state = UI_STATE_MAP;
        g_panel_cells.clear();
        g_panel_opens = 0;
        g_multi_set.clear();
        g_context_panel_hooks = {};
        g_context_panel_hooks.open_multi_cell_custom_state_panel_set = [](const uint64_t* rows, const uint64_t* cols,
                                                                          int32_t n) {
            g_panel_opens++;
            g_panel_cells.clear();
            for (int32_t i = 0; i < n; i++) g_panel_cells.push_back(name(rows[i], cols[i], ""));
        };
        g_context_panel_hooks.multi_cell_set_contains = [](uint64_t r, uint64_t c) {
            return g_multi_set.count({r, c}) > 0;
        };
    }
    void TearDown() override
    {
        ui_state = UI_STATE_WORKSPACE;
        g_context_panel_hooks = {};
        g_ui_map_decoupled_hooks = {};
        ui_map_hover_labels_reset();
        input_testing_reset();
        cells_colour_testing_reset();
        cells_testing_reset();
        FreeMapTest::TearDown();
    }

    // "r/c" for a cell box, "r/c:id" for an object, by the labels' slots.
    static std::string name(uint64_t rh, uint64_t ch, const char* obj)
    {
        std::string s = std::to_string(slot_of(1, rh)) + "/" + std::to_string(slot_of(2, ch));
        return obj[0] ? s + ":" + obj : s;
    }
    static std::set<std::string> selection()
    {
        std::set<std::string> out;
        for (int64_t i = 0; i < dm_selection_count(); i++) {
            const DmSelKey& k = dm_selection_items()[i];
            out.insert(name(k.row_hash, k.col_hash, k.object_id));
        }
        return out;
    }
    static std::set<std::string> cells(int row, int c0, int c1)  // boxes of row, columns [c0, c1]
    {
        std::set<std::string> out;
        for (int c = c0; c <= c1; c++) out.insert(std::to_string(row) + "/" + std::to_string(c));
        return out;
    }
    // A free position of cell (row_slot, col_slot) or its object at grid slot (row, col).
    void place(int64_t row_slot, int64_t col_slot, const char* obj, int32_t row, int32_t col)
    {
        g3_map_set_free_pos_indexed_obj(current(), hash_at(1, row_slot), hash_at(2, col_slot), obj, col, row, 0.0f,
                                        0.0f);
    }
    static void object(int64_t row_slot, int64_t col_slot, const char* obj, uint64_t mask, uint64_t whole)
    {
        cell_object_colors_append(get_label_with_index(1, row_slot)->db_index,
                                  get_label_with_index(2, col_slot)->db_index, obj, mask, whole);
    }
    Cellframe* frame(float x, float y, float w, float h)
    {
        char fid[37];
        qel_uuid_v4(fid);
        return g3_map_add_cellframe_with_id(current(), fid, x, y, w, h);
    }
    // An event at world (wx, wy): the window point is (wx + 400, wy + 300).
    bool send(uint8_t kind, float wx, float wy, uint8_t button = 0)
    {
        UiEvent ev = {};
        ev.kind = kind;
        ev.button = button;
        ev.x = wx + 400.0f;
        ev.y = wy + 300.0f;
        input_state()->pointer_x = ev.x;
        input_state()->pointer_y = ev.y;
        return ui_map_input_handle(&ui.ctx, nullptr, &ev, nullptr);
    }
    void click(float wx, float wy, uint8_t button = 0)
    {
        send(UI_EV_PRESS, wx, wy, button);
        send(UI_EV_RELEASE, wx, wy, button);
    }
    static void shift(bool on) { input_state()->shift_left = on ? 1 : 0; }
    static void double_click(bool on) { input_state()->double_click_left = on ? 1 : 0; }
    static float cx(int col) { return (float)col * 35.0f; }
    static float cy(int row) { return (float)row * 35.0f; }

    UiHarness ui;
};

}  // namespace

// Row 1 holds plain cells, cell (1, 7) with o1 pulled out far below the view and o2 in its clump,
// cell (1, 8) whose only object p1 is pulled out into slot (0, 1), and cell (1, 9) whose box was
// moved below the view. Frame F spans slots rows 0-1, columns 0-2.
TEST_F(FreeSelect, TabsSelectTheirRowOrColumnWithinTheClickedCellsScope)
{
    object(1, 7, "o1", 1, 1);
    object(1, 7, "o2", 0, 1);
    object(1, 8, "p1", 0, 0);
    place(1, 7, "o1", 14, 7);
    place(1, 8, "p1", 0, 1);
    place(1, 9, "", 16, 3);
    const std::set<std::string> row1_all = [] {
        std::set<std::string> s = cells(1, 0, 7);
        s.insert({"1/9", "1/7:o1", "1/8:p1"});
        return s;
    }();
    struct Case {
        const char* name;
        bool with_frame;
        bool row_tab;
        int row, col;  // the pinned item
        std::set<std::string> want;
    } cases[] = {
        {"no cellframes: the visible row and its items off screen", false, true, 1, 5, row1_all},
        {"outside the frame: what lies in it is skipped", true, true, 1, 5,
         [] {
             std::set<std::string> s = cells(1, 3, 7);
             s.insert({"1/9", "1/7:o1"});
             return s;
         }()},
        {"inside the frame: only what lies in it", true, true, 1, 1, {"1/0", "1/1", "1/2", "1/8:p1"}},
        {"a column: visible rows only, a pulled-out cell by its object", false, false, 1, 8,
         [] {
             std::set<std::string> s = {"0/8", "1/8:p1"};
             for (int r = 2; r <= 9; r++) s.insert(std::to_string(r) + "/8");
             return s;
         }()},
        {"a column outside the frame: an object pulled out into it is skipped", true, false, 2, 8,
         [] {
             std::set<std::string> s = {"0/8"};
             for (int r = 2; r <= 9; r++) s.insert(std::to_string(r) + "/8");
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (arrlen(current()->cellframes) > 0) g3_map_remove_cellframe(current(), current()->cellframes[0].cellframe_id);
        if (c.with_frame) {
            ASSERT_NE(frame(-17.5f, -17.5f, 105.0f, 70.0f), nullptr);
        }
        ui_map__dm_clear_selection();
        HoverAxisLabels* h = ui_map_hover_labels();
        h->pinned = 1;
        HoverRect tab = {700, 500, 40, 20};  // window pixels: world (300, 200) is inside
        if (c.row_tab) {
            h->row_button_shown = 1;
            h->row_button = tab;
            h->row_button_row_hash = hash_at(1, c.row);
            h->row_button_col_hash = hash_at(2, c.col);
        } else {
            h->col_button_shown = 1;
            h->col_button = tab;
            h->col_button_row_hash = hash_at(1, c.row);
            h->col_button_col_hash = hash_at(2, c.col);
        }
        ASSERT_TRUE(send(UI_EV_PRESS, 310.0f, 210.0f));
        send(UI_EV_RELEASE, 310.0f, 210.0f);
        EXPECT_EQ(selection(), c.want);
        EXPECT_EQ(h->pinned, 0) << "a tab press releases the pin";
        h->row_button_shown = h->col_button_shown = 0;
    }
}

TEST_F(FreeSelect, ATabsRightAndBottomEdgesAreNotTheButtonAndARowSelectionStopsAtTheCap)
{
    HoverAxisLabels* h = ui_map_hover_labels();
    h->row_button_shown = 1;
    h->row_button = {700, 500, 40, 20};
    h->row_button_row_hash = hash_at(1, 2);
    h->row_button_col_hash = hash_at(2, 2);
    shift(true);
    click(340.0f, 210.0f);  // x = 740: the right edge, empty space with Shift: a marquee of nothing
    shift(false);
    EXPECT_EQ(dm_selection_count(), 0);
    // A set one row short of full (keys no label carries) takes exactly what fits.
    for (uint64_t i = 1; i <= (uint64_t)DM_SEL_MAX - 4; i++) dm_selection_append(0xf000000000000000ull + i, 1, "");
    dm_selection_normalize();
    click(310.0f, 210.0f);
    EXPECT_EQ(dm_selection_count(), DM_SEL_MAX);
    EXPECT_TRUE(dm_selection_contains(hash_at(1, 2), hash_at(2, 2), "")) << "the clicked cell first";
}

// Two states in the legend: bit 0 red, bit 1 blue. o1 (red) is pulled out and is Shift
// double-clicked; cell (2, 2) has a red and a blue object in its clump (its box counts as red, the
// legend's first), cell (3, 3) a blue one in its clump and a red one pulled out, cell (4, 4) only a
// red one, pulled out, and cell (5, 5) a blue one.
TEST_F(FreeSelect, AShiftDoubleClickTogglesThenSelectsWhatSharesTheItemsStateInScope)
{
    std::string red = add_state("Red"), blue = add_state("Blue");
    for (int i = 0; i < 2; i++) {
        State s = {};
        uuid_set(s.id, i == 0 ? red.c_str() : blue.c_str());
        s.color = i == 0 ? 0xff0000ffu : 0xffff0000u;
        s.list_index = i;
        arrput(ctx->states, s);
        LegendEntry e = {};
        uuid_set(e.state_id, i == 0 ? red.c_str() : blue.c_str());
        arrput(ctx->legend_entries, e);  // whichever list paints in free layout
        arrput(ctx->comp_legend_entries, e);
    }
    gfx_set_default_cell_colors(0xffd0d0d6u, 0xff170e0eu);
    set_empty_cell_color_from_states();  // and the colouring picks up the legend
    ASSERT_EQ(composite_pass_rebuild(ctx)->count, 2);
    object(1, 1, "o1", 1, 1);
    object(2, 2, "r", 1, 3);
    object(2, 2, "b", 2, 3);
    object(3, 3, "b2", 2, 3);
    object(3, 3, "r2", 1, 3);
    object(4, 4, "r3", 1, 1);
    object(5, 5, "b3", 2, 2);
    place(1, 1, "o1", 1, 11);
    place(3, 3, "r2", 3, 11);
    place(4, 4, "r3", 4, 11);
    struct Case {
        const char* name;
        bool frame_on_r3;
        std::set<std::string> want;
    } cases[] = {
        {"no cellframes", false, {"1/1:o1", "2/2", "3/3:r2", "4/4:r3"}},
        {"clicked outside the frame that holds r3", true, {"1/1:o1", "2/2", "3/3:r2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (arrlen(current()->cellframes) > 0) g3_map_remove_cellframe(current(), current()->cellframes[0].cellframe_id);
        if (c.frame_on_r3) {
            ASSERT_NE(frame(cx(11) - 17.5f, cy(4) - 17.5f, 35.0f, 35.0f), nullptr);
        }
        ui_map__dm_clear_selection();
        shift(true);
        click(cx(11), cy(1));  // the first click toggles o1 in
        EXPECT_EQ(selection(), std::set<std::string>{"1/1:o1"});
        double_click(true);
        click(cx(11), cy(1));  // the second selects by state; its release toggles nothing
        double_click(false);
        shift(false);
        EXPECT_EQ(selection(), c.want);
    }
}

TEST_F(FreeSelect, AShiftClickTogglesAndPinsAndAQuarterCellDragMakesAMarqueeInstead)
{
    object(1, 7, "o1", 0, 0);
    place(1, 7, "o1", 6, 11);
    place(2, 2, "", 7, 11);
    HoverAxisLabels* h = ui_map_hover_labels();
    shift(true);
    click(cx(11) + 5.0f, cy(6) - 5.0f);
    EXPECT_EQ(selection(), std::set<std::string>{"1/7:o1"}) << "the object at its free position is hit";
    EXPECT_EQ(h->pinned, 1);
    EXPECT_EQ(h->anchor_row_hash, hash_at(1, 1));
    EXPECT_EQ(h->anchor_col_hash, hash_at(2, 7));
    EXPECT_FLOAT_EQ(h->anchor_x, cx(11) - 17.5f);
    EXPECT_FLOAT_EQ(h->anchor_y, cy(6) - 17.5f);
    click(cx(11), cy(6));
    EXPECT_EQ(dm_selection_count(), 0) << "twice: as before";
    click(cx(2), cy(2));
    EXPECT_EQ(dm_selection_count(), 0) << "a moved box is not hit at its grid slot: empty space";
    click(cx(11), cy(7));
    EXPECT_EQ(selection(), std::set<std::string>{"2/2"}) << "the moved box where it stands";

    // Cell (1, 1) selected; a Shift press on it moving less than a quarter cell toggles it out,
    // a quarter cell turns into a marquee from the press (the selection replaced, no pin).
    struct Case {
        const char* name;
        float move;
        std::set<std::string> want;
        uint8_t pinned;
    } cases[] = {
        {"8.7 units: a toggle", 8.7f, {}, 1},
        {"8.75 units: a marquee", 8.75f, {"1/1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_map__dm_clear_selection();
        dm_selection_add(hash_at(1, 1), hash_at(2, 1), "");
        dm_selection_add(hash_at(1, 5), hash_at(2, 5), "");
        h->pinned = 0;
        send(UI_EV_PRESS, cx(1), cy(1));
        send(UI_EV_MOVE, cx(1) + c.move, cy(1));
        send(UI_EV_RELEASE, cx(1) + c.move, cy(1));
        std::set<std::string> want = c.want;
        if (c.pinned) want.insert("5/5");
        EXPECT_EQ(selection(), want);
        EXPECT_EQ(h->pinned, c.pinned);
    }
    shift(false);
}

// Cells (2, 4) moved out below the view, (3, 5) with its only object pulled out of the marquee, and a
// free item of cell (8, 8) at slot (2, 11) inside it.
TEST_F(FreeSelect, TheRectangleMarqueeReplacesTheSelectionWithTheWholeCellsItTouches)
{
    object(3, 5, "q", 0, 0);
    place(3, 5, "q", 0, 11);
    place(2, 4, "", 15, 4);
    place(8, 8, "", 2, 11);
    struct Case {
        const char* name;
        float ax, ay, bx, by;
        std::set<std::string> want;
    } cases[] = {
        {"rows 1-3, columns 1 onward, from empty space",
         370.0f, 40.0f, 50.0f, 100.0f,
         [] {
             std::set<std::string> s;
             for (int r = 1; r <= 3; r++)
                 for (int c = 1; c <= 9; c++) s.insert(std::to_string(r) + "/" + std::to_string(c));
             s.erase("2/4");
             s.erase("3/5");
             s.insert("8/8");
             return s;
         }()},
        {"zero size on a slot boundary", 17.5f, 17.5f, 17.5f, 17.5f, {}},
        {"over empty space", 370.0f, 400.0f, 390.0f, 420.0f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_selection_add(hash_at(1, 9), hash_at(2, 9), "");  // replaced
        shift(true);
        ASSERT_TRUE(send(UI_EV_PRESS, c.ax, c.ay));
        shift(false);  // Shift matters at the press only
        send(UI_EV_MOVE, c.bx, c.by);
        EXPECT_TRUE(ui_map_decoupled_gesture_active()) << "the hover tabs withdraw meanwhile";
        send(UI_EV_RELEASE, c.bx, c.by);
        EXPECT_FALSE(ui_map_decoupled_gesture_active());
        EXPECT_EQ(selection(), c.want);
    }
    // A plain press on empty space empties the selection and releases the pin.
    dm_selection_add(hash_at(1, 9), hash_at(2, 9), "");
    ui_map_hover_labels()->pinned = 1;
    click(370.0f, 40.0f);
    EXPECT_EQ(dm_selection_count(), 0);
    EXPECT_EQ(ui_map_hover_labels()->pinned, 0);
}

TEST_F(FreeSelect, AShiftRightDragHandsTheCellsItHoldsToTheStatePanelAndLeavesTheSelection)
{
    place(2, 4, "", 1, 1);       // a moved box inside: once where it stands, once as a free item
    object(3, 5, "q", 0, 0);
    place(3, 5, "q", 0, 11);     // outside
    dm_selection_add(hash_at(1, 9), hash_at(2, 9), "");
    shift(true);
    ASSERT_TRUE(send(UI_EV_PRESS, 30.0f, 30.0f, 1));
    EXPECT_EQ(input_map_state()->panning, 0) << "taken: no pan";
    send(UI_EV_MOVE, 40.0f, 75.0f);
    send(UI_EV_RELEASE, 40.0f, 75.0f, 1);
    EXPECT_EQ(g_panel_opens, 1);
    std::multiset<std::string> got(g_panel_cells.begin(), g_panel_cells.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"1/1", "2/1", "2/4", "2/4"}))
        << "slots rows 1-2, columns 1 only: (1, 1) and (2, 1), and (2, 4) at slot (1, 1) twice";
    EXPECT_EQ(selection(), std::set<std::string>{"9/9"});
    EXPECT_FALSE(ui_map_decoupled_gesture_active());

    send(UI_EV_PRESS, 370.0f, 400.0f, 1);
    send(UI_EV_RELEASE, 380.0f, 410.0f, 1);
    EXPECT_EQ(g_panel_opens, 1) << "over nothing: no panel";
    shift(false);
    send(UI_EV_PRESS, 30.0f, 30.0f, 1);
    EXPECT_EQ(input_map_state()->panning, 1) << "without Shift the map's own right press pans";
    send(UI_EV_RELEASE, 30.0f, 30.0f, 1);
    EXPECT_EQ(g_panel_opens, 1);
}

namespace {

struct Slot {
    float x, y;
};

}  // namespace

TEST_F(FreeSelect, DraggedItemsAreDrawnWhereTheDropWouldPutThem)
{
    // Groups: a plain press on a selected item takes the selection along, laid out row by row in
    // the smallest square around the pointer, snapped to slots, in selection order.
    struct GroupCase {
        const char* name;
        int count;
        float grab_x, grab_y;
        std::vector<Slot> want;  // top-left of each slot, in selection order
    } groups[] = {
        {"four make 2 x 2", 4, 3.0f, 2.0f, {{-17.5f, -17.5f}, {17.5f, -17.5f}, {-17.5f, 17.5f}, {17.5f, 17.5f}}},
        {"five fill a row and two slots of the next of 3 x 3",
         5,
         0.0f,
         0.0f,
         {{-52.5f, -52.5f}, {-17.5f, -52.5f}, {17.5f, -52.5f}, {-52.5f, -17.5f}, {-17.5f, -17.5f}}},
    };
    for (const GroupCase& g : groups) {
        SCOPED_TRACE(g.name);
        dm_selection_clear();
        for (int i = 0; i < g.count; i++) dm_selection_add(hash_at(1, 2 + i), hash_at(2, 5), "");
        std::vector<DmSelKey> items(dm_selection_items(), dm_selection_items() + dm_selection_count());
        ASSERT_EQ((int)items.size(), g.count);
        send(UI_EV_PRESS, cx(5), cy(2));
        send(UI_EV_MOVE, g.grab_x, g.grab_y);
        ASSERT_TRUE(ui_map__dm_drag_active());
        EXPECT_EQ(ui_map__dm_drag_side(), g.count == 4 ? 2u : 3u);
        for (int i = 0; i < g.count; i++) {
            float x = 0, y = 0;
            ASSERT_TRUE(ui_map__dm_drag_preview(items[i].row_hash, items[i].col_hash, "", 900, 900, &x, &y)) << i;
            EXPECT_FLOAT_EQ(x, g.want[i].x) << i;
            EXPECT_FLOAT_EQ(y, g.want[i].y) << i;
        }
        float x, y;
        EXPECT_FALSE(ui_map__dm_drag_preview(hash_at(1, 0), hash_at(2, 0), "", 0, 0, &x, &y)) << "not dragged";
        EXPECT_FALSE(ui_map__dm_drag_preview(items[0].row_hash, items[0].col_hash, "other", 0, 0, &x, &y));
        ui_map__dm_drag_cancel();
        EXPECT_FALSE(ui_map__dm_drag_preview(items[0].row_hash, items[0].col_hash, "", 0, 0, &x, &y)) << "ended";
    }
    dm_selection_clear();
    float dx, dy;
    EXPECT_DEATH(ui_map__dm_clump_slot(0, &dx, &dy), "dm_clump_slot: side is 0");

    // A single item: offset by the pointer's travel, snapped unless the map does not snap.
    DmSelKey one = {hash_at(1, 2), hash_at(2, 3), {}};
    send(UI_EV_PRESS, cx(3), cy(2));
    send(UI_EV_MOVE, cx(3) + 40.0f, cy(2) - 10.0f);
    ASSERT_TRUE(ui_map__dm_drag_active());
    for (uint8_t snap : {1, 0}) {
        SCOPED_TRACE(snap ? "snapping" : "no snapping");
        ctx->style.snap_to_grid = snap;
        float x, y;
        ASSERT_TRUE(ui_map__dm_drag_preview(one.row_hash, one.col_hash, "", cx(3) - 17.5f, cy(2) - 17.5f, &x, &y));
        EXPECT_FLOAT_EQ(x, snap ? cx(4) - 17.5f : cx(3) - 17.5f + 40.0f);
        EXPECT_FLOAT_EQ(y, snap ? cy(2) - 17.5f : cy(2) - 17.5f - 10.0f);
    }
    ctx->style.snap_to_grid = 1;

    // The drawing puts cell (2, 3)'s box there, not at home; its text follows; a map switch ends it.
    auto drawn_at = [](float x, float y) {
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        float sx, sy;
        ui_map_world_to_screen(x + 5.0f, y + 5.0f, &sx, &sy);
        int n = 0;
        for (uint32_t i = 0; i < gfx_cells_count(); i++)
            n += gfx_cells_instances()[i].x == floorf(sx + 0.5f) && gfx_cells_instances()[i].y == floorf(sy + 0.5f);
        return n;
    };
    EXPECT_EQ(drawn_at(cx(4) - 17.5f, cy(2) - 17.5f), 2) << "over cell (2, 4)'s own box";
    EXPECT_EQ(drawn_at(cx(3) - 17.5f, cy(2) - 17.5f), 0) << "gone from its slot";
    ui_map__dm_drag_cancel();

    // An item resting out of view is drawn once dragged into it.
    object(12, 0, "o9", 1, 3);
    place(12, 0, "o9", 15, 3);
    dm_selection_add(hash_at(1, 12), hash_at(2, 0), "o9");
    dm_selection_add(hash_at(1, 2), hash_at(2, 5), "");
    send(UI_EV_PRESS, cx(5), cy(2));
    send(UI_EV_MOVE, cx(1), cy(1));
    float ix, iy;
    ASSERT_TRUE(ui_map__dm_drag_preview(hash_at(1, 12), hash_at(2, 0), "o9", 0, 0, &ix, &iy));
    int with_item = drawn_at(ix, iy);
    ui_map__dm_drag_cancel();
    EXPECT_EQ(with_item, drawn_at(ix, iy) + 1) << "an object pulled out below the view";
    dm_selection_clear();
    send(UI_EV_PRESS, cx(3), cy(2));
    send(UI_EV_MOVE, cx(3) + 40.0f, cy(2) - 10.0f);
    ASSERT_TRUE(ui_map__dm_drag_active());
    ui_map_decoupled_register_hooks();
    float tx, ty;
    ASSERT_TRUE(g_ui_map_decoupled_hooks.clump_slot(one.row_hash, one.col_hash, "", cx(3), cy(2), &tx, &ty));
    EXPECT_FLOAT_EQ(tx, cx(4));
    EXPECT_FLOAT_EQ(ty, cy(2));
    EXPECT_FALSE(g_ui_map_decoupled_hooks.clump_slot(hash_at(1, 0), hash_at(2, 0), "", 0, 0, &tx, &ty));
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    ui_map_decoupled_on_map_switch(other);
    float x, y;
    EXPECT_FALSE(ui_map__dm_drag_preview(one.row_hash, one.col_hash, "", 0, 0, &x, &y));
}

TEST_F(FreeSelect, CellsOfTheStatePanelsSetAreOutlined)
{
    auto outlined = [](float x, float y) {
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        float sx, sy;
        ui_map_world_to_screen(x + 5.0f, y + 5.0f, &sx, &sy);
        for (uint32_t i = 0; i < gfx_cells_count(); i++) {
            const GfxCellInstance& c = gfx_cells_instances()[i];
            if (c.x == floorf(sx + 0.5f) && c.y == floorf(sy + 0.5f)) return (c.flags & GFX_CELL_FLAG_OUTLINE) != 0;
        }
        return false;
    };
    place(4, 4, "", 3, 11);
    g_multi_set = {{hash_at(1, 2), hash_at(2, 3)}, {hash_at(1, 4), hash_at(2, 4)}};
    EXPECT_TRUE(outlined(cx(3) - 17.5f, cy(2) - 17.5f));
    EXPECT_TRUE(outlined(cx(11) - 17.5f, cy(3) - 17.5f)) << "a moved box of the set, where it stands";
    EXPECT_FALSE(outlined(cx(2) - 17.5f, cy(2) - 17.5f));
}
