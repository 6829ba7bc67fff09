// ctest-labels: mutations panelshape viewright
// The frame input glue: region ownership of hover and press, Escape closing one panel per press,
// and the display-column toggle with its refresh.
#include "maps/ui.h"

#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "editors/ui_context_panel.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map_input.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_copy_map_panel.h"
#include "panels/ui_create_workspace_panel.h"
#include "panels/ui_workspace_settings_panel.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/net_fakes.h"
#include "support/ui_scale_pixels.h"
#include "toolkit/ui_kit_testing.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Puts made-up pointer, press and Escape input through the frame functions and toggles display
// columns, then checks region numbers, typing focus, visible panels and the column list. Most
// panels here are plain rectangles in g_panels, driven by callbacks that log each hide in g_calls;
// the workspace panels and the context panel are the real ones. Input, UI runtime and hook tables
// are global, so the fixtures reset them around each test. The column tests use one map in the
// shared context, held locally or, in one test, in the host mirror.
struct FakePanel {
    bool visible;
    float x0, y0, x1, y1;
};
FakePanel g_panels[UI_PANEL_KIND_COUNT];
std::vector<std::string> g_calls;

// The panel callbacks receive no panel argument, so the kind is a template parameter and each
// instantiation reads its own slot in g_panels.
template <int K> bool fake_visible() { return g_panels[K].visible; }
template <int K> void fake_hide()
{
    g_panels[K].visible = false;
    g_calls.push_back("hide" + std::to_string(K));
}
// The upper bounds are exclusive: a panel from 0 to 100 covers 99 but not 100, so two panels laid
// edge to edge cannot both claim a point. A hidden panel is not hit at all.
template <int K> bool fake_hit(float x, float y)
{
    const FakePanel& p = g_panels[K];
    return p.visible && x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1;
}
template <int K> void register_fake()
{
    UiPanelOps ops = {fake_visible<K>, fake_hide<K>, fake_hit<K>};
    ui_panel_ops_register((UiPanelKind)K, &ops);
}

class FrameGlue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ui_scale_init_pixels();
        ui_layout_init();
    }
    void SetUp() override
    {
        g3_testing_reset();
        input_testing_reset();
        // Needed after the reset, since the input accessors abort until input has been
        // initialised.
        input_init();
        ui_panel_ops_testing_reset();
        ui_workspace_hooks_testing_reset();
        ui_lib_runtime_init();
        net_fakes_install(NET_ROLE_NONE);
        memset(g_panels, 0, sizeof g_panels);
        g_calls.clear();
        // Registered after the ops table is reset, which would otherwise drop these entries.
        register_fake<UI_PANEL_SORT>();
        register_fake<UI_PANEL_FILTER>();
        register_fake<UI_PANEL_DISPLAY>();
        register_fake<UI_PANEL_DATA>();
        register_fake<UI_PANEL_CELL_STATE>();
        g_canvas_hooks = {};
        // Puts one canvas button at x 500 to 520 and y 10 to 30, both ends included, for the hover
        // and press cases.
        g_canvas_hooks.button_hit = [](float x, float y) { return x >= 500 && x <= 520 && y >= 10 && y <= 30; };
        g_map_input_hooks = {};
        ui_map_input_register_hooks();  // the real gesture and multi-cell selection
        g_label_selection_hooks = {};
        g_labels_hooks = {};
        clear_label_selection();
        set_selection_mode(SELECTION_MODE_NONE);
        label_selection_register_hooks();
    }
    void TearDown() override
    {
        ui_lib_runtime_shutdown();
        input_testing_reset();
        ui_panel_ops_testing_reset();
        ui_workspace_hooks_testing_reset();
        g_canvas_hooks = {};
        g_map_input_hooks = {};
        context_panel_shutdown();
        g_context_panel_hooks = {};
        g_label_selection_hooks = {};
        g_labels_hooks = {};
        net_fakes_remove();
        g3_testing_reset();
    }
    static void panel(UiPanelKind k, float x0, float y0, float x1, float y1) { g_panels[k] = {true, x0, y0, x1, y1}; }
    // Runs one frame of pointer input. Clearing first keeps the previous frame's press from
    // carrying over, and the owner is worked out last because it reads the position and button set
    // here.
    static void frame_at(float x, float y, bool press)
    {
        input_clear();
        input_state()->pointer_x = x;
        input_state()->pointer_y = y;
        input_state()->buttons_pressed[0] = press;
        ui_update_mouse_owner();
    }
    // Sends one Escape press and returns true if the handler took it, which shows as the key no
    // longer reading as pressed.
    static bool escape()
    {
        input_clear();
        input_state()->escape_pressed = 1;
        ui_handle_escape();
        return !input_is_escape_pressed();  // consumed
    }
    static UiContext* ui() { return ui_lib_runtime_context(); }
};

}  // namespace

TEST_F(FrameGlue, EscapeEndsTypingThenClosesOnePanelPerPress)
{
    panel(UI_PANEL_SORT, 0, 0, 10, 10);
    panel(UI_PANEL_FILTER, 0, 0, 10, 10);
    ui_state = UI_STATE_MAP;
    ui()->focus_id = 77;
    // Focus and text editing name the same field, as they do while someone types, and a single
    // press has to end both.
    ui()->text.edit_id = 77;
    EXPECT_TRUE(escape());
    EXPECT_EQ(ui()->focus_id, UI_ID_NONE);
    EXPECT_EQ(ui()->text.edit_id, UI_ID_NONE);
    EXPECT_TRUE(g_calls.empty()) << "typing ends first, no panel closes";
    EXPECT_TRUE(escape());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"hide" + std::to_string(UI_PANEL_SORT)}));
    EXPECT_TRUE(g_panels[UI_PANEL_FILTER].visible);
    EXPECT_TRUE(escape());
    EXPECT_FALSE(g_panels[UI_PANEL_FILTER].visible);
    // The cell-state panel's Escape also drops the multi-cell selection, and leaves a gesture.
    panel(UI_PANEL_CELL_STATE, 0, 0, 10, 10);
    context_panel_init();  // the multi-cell selection is the context panel's
    open_multi_cell_custom_state_panel(0, 2, 0, 3);
    MultiCellSelection sel = {};
    ASSERT_TRUE(g_context_panel_hooks.multi_cell_selection(&sel));
    // Set by hand so that a gesture is under way. Closing the panel must leave it at 1, and only
    // the later press, with no panel left to close, may clear it.
    input_map_state()->marquee_active = 1;
    g_calls.clear();
    EXPECT_TRUE(escape());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"hide" + std::to_string(UI_PANEL_CELL_STATE)}));
    EXPECT_FALSE(g_context_panel_hooks.multi_cell_selection(&sel));
    EXPECT_EQ(input_map_state()->marquee_active, 1);
    g_calls.clear();
    // No panel left: in a map the gesture and the label selection go.
    toggle_explicit_label_selection(1, 42);
    // Gives the next press both an explicit label and a selection mode to clear, besides the
    // gesture still active from above.
    set_selection_mode(SELECTION_MODE_ALL_LABELS);
    EXPECT_TRUE(escape());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(input_map_state()->marquee_active, 0);
    EXPECT_FALSE(has_selection(1));
    EXPECT_EQ(selection_claimed_axis(), 0);
    EXPECT_EQ(selection_mode(), SELECTION_MODE_NONE);
    // In the node graph the press is left for others.
    ui_state = UI_STATE_WORKSPACE;
    g_calls.clear();
    // False means that the key still reads as pressed, so another handler can act on it.
    EXPECT_FALSE(escape());
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(FrameGlue, EscapeClosesTheWorkspacePanelsInTheirOrderAfterADropdownOrAFieldTakesAPressAlone)
{
    ui_kit_testing_set_window_size(800, 600);
    ui_copy_map_panel_init(ui());
    ui_create_workspace_panel_init(ui());
    ui_workspace_settings_panel_init(ui());
    // Shown as create, settings, copy, and expected to close as copy, settings, create.
    ui_create_workspace_panel_show(0);
    ui_workspace_settings_panel_show("00000000-0000-4000-8000-000000000001", "Plans");
    ui_copy_map_panel_show(true);
    // An open dropdown closes alone; then the field being edited stops alone.
    ui()->dd.open_id = 99;
    EXPECT_TRUE(escape());
    EXPECT_EQ(ui()->dd.open_id, UI_ID_NONE);
    ui()->focus_id = 77;
    EXPECT_TRUE(escape());
    EXPECT_EQ(ui()->focus_id, UI_ID_NONE);
    EXPECT_TRUE(ui_copy_map_panel_is_visible() && ui_workspace_settings_panel_is_visible() &&
                ui_create_workspace_panel_is_visible());
    // Then one panel per press, in the table's order whatever the order on screen.
    EXPECT_TRUE(escape());
    EXPECT_FALSE(ui_copy_map_panel_is_visible());
    EXPECT_TRUE(ui_workspace_settings_panel_is_visible());
    EXPECT_TRUE(escape());
    EXPECT_FALSE(ui_workspace_settings_panel_is_visible());
    EXPECT_TRUE(ui_create_workspace_panel_is_visible());
    EXPECT_TRUE(escape());
    EXPECT_FALSE(ui_create_workspace_panel_is_visible());
    // Undoes the window size set at the start, so that it does not carry over into later tests.
    ui_kit_testing_set_window_size(0, 0);
}

TEST_F(FrameGlue, HoverAndPressRegions)
{
    // FILTER and SORT overlap between 50 and 100 on both axes, so the point 60, 60 lies in both
    // and has to go to SORT, region 1.
    panel(UI_PANEL_FILTER, 0, 0, 100, 100);
    panel(UI_PANEL_SORT, 50, 50, 150, 150);
    panel(UI_PANEL_DATA, 300, 0, 400, 100);
    // hovered is the expected region number. Among these cases 26 is the map, including its canvas
    // button, and 0 means that no region owns the pointer.
    struct Case {
        const char* name;
        UiState state;
        float x, y;
        int32_t hovered;
    } cases[] = {
        {"first row wins where panels overlap", UI_STATE_MAP, 60, 60, 1},
        {"filter alone", UI_STATE_MAP, 10, 10, 3},
        {"data", UI_STATE_WORKSPACE, 350, 50, 21},
        {"nothing in a map is the map", UI_STATE_MAP, 700, 700, 26},
        {"nothing in the node graph", UI_STATE_WORKSPACE, 700, 700, 0},
        {"a canvas button belongs to the map", UI_STATE_MAP, 510, 20, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_state = c.state;
        frame_at(c.x, c.y, false);
        EXPECT_EQ(ui_hovered_region, c.hovered);
    }
    ui_state = UI_STATE_MAP;
    // Two presses in one panel keep the typing focus; a press on the map between drops it.
    frame_at(10, 10, true);
    EXPECT_EQ(ui_pressed_region, 3);
    // Planted after the first press, so the second press, elsewhere in the same panel, is the one
    // that could lose it.
    ui()->focus_id = 5;
    frame_at(20, 20, true);
    EXPECT_EQ(ui()->focus_id, 5u);
    frame_at(700, 700, true);
    // Hovering the map gives 26, but a press there is recorded as 0. The pressed region thus goes
    // from 3 to 0, and the typing focus goes with it.
    EXPECT_EQ(ui_pressed_region, 0);
    EXPECT_EQ(ui()->focus_id, UI_ID_NONE);
    // A canvas button: hover 26, press 0, focus dropped.
    frame_at(10, 10, true);
    ui()->focus_id = 6;
    frame_at(505, 15, true);
    EXPECT_EQ(ui_hovered_region, 26);
    EXPECT_EQ(ui_pressed_region, 0);
    EXPECT_EQ(ui()->focus_id, UI_ID_NONE);
}

TEST_F(FrameGlue, InputAccessorsNeedInitialisedInput)
{
    input_testing_reset();
    // EXPECT_DEATH matches a regular expression, so the parentheses in the message have to be
    // escaped.
    EXPECT_DEATH(ui_handle_escape(), "Input is not valid. Call input_init\\(\\) first.");
    // Puts back the initialised input that SetUp provided, before teardown runs.
    input_init();
}

// ---- Display columns -----------------------------------------------------------------------------

namespace {

class DisplayToggle : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        net_fakes_install(NET_ROLE_NONE);
        g_calls.clear();
        g_labels_hooks = {};
        cells_testing_reset();
        cells_register_hooks();
        // Assigned after cells_register_hooks so that this recorder stays in place and each resend
        // shows up in g_calls.
        g_labels_hooks.cell_data_query_resend = [] { g_calls.push_back("resend"); };
        cells_register_colouring();  // the real display values
        G3Context* ctx = g3_context();
        Workspace w = {};
        uuid_set(w.id, WS);
        Map m = {};
        map_init_new(&m, MAP);
        // The map goes in before the workspace is pushed. The push copies the struct, so in the
        // other order the stored workspace would keep a null maps pointer.
        arrput(w.maps, m);
        arrput(ctx->workspaces, w);
        uuid_set(ctx->current_workspace_id, WS);
        uuid_set(ctx->current_map_id, MAP);
    }
    void TearDown() override
    {
        g_labels_hooks = {};
        g_cells_hooks = {};
        cells_testing_reset();
        net_fakes_remove();
        g3_testing_reset();
    }
    // Gives the columns in stored order as name, slash, axis, such as "a/1,b/2". An empty list
    // gives an empty string.
    static std::string columns()
    {
        std::string out;
        G3Context* ctx = g3_context();
        for (int64_t i = 0; i < arrlen(ctx->display_columns); i++)
            out += std::string(i ? "," : "") + ctx->display_columns[i].column_name.buffer + "/" +
                   std::to_string(ctx->display_columns[i].axis);
        return out;
    }
    static constexpr const char* WS = "aaaaaaaa-0000-4000-8000-000000000001";
    static constexpr const char* MAP = "bbbbbbbb-0000-4000-8000-000000000002";
};

}  // namespace

TEST_F(DisplayToggle, TogglingTwiceRestoresTheListAndAxisZeroCountsAsColumns)
{
    // One stored display value, so that its removal by the toggles can be seen at the end.
    DisplayValue* shown = nullptr;
    display_value_list_append("12", 2, &shown);
    display_values_put(g3_context(), 3, 4, shown);
    ASSERT_TRUE(toggle_display_column("a", 0, 1));
    // An axis of 0 is stored as 2, so b is listed as "b/2", just like c, which passes 2 outright.
    ASSERT_TRUE(toggle_display_column("b", 1, 0));
    ASSERT_TRUE(toggle_display_column("c", 2, 2));
    EXPECT_EQ(columns(), "a/1,b/2,c/2");
    ASSERT_TRUE(toggle_display_column("b", 1, 1));  // another axis: a column of its own
    EXPECT_EQ(columns(), "a/1,b/2,c/2,b/1");
    // A column is matched by name and axis together: this removes "b/1" and leaves "b/2" alone.
    ASSERT_TRUE(toggle_display_column("b", 1, 1));
    // Taking a out and adding it again puts it at the end, so "a/1,b/2,c/2" turns into
    // "b/2,c/2,a/1". Only a column that was last gets its old place back.
    ASSERT_TRUE(toggle_display_column("a", 0, 1));
    ASSERT_TRUE(toggle_display_column("a", 0, 1));
    EXPECT_EQ(columns(), "b/2,c/2,a/1");
    std::string longer(300, 'l');
    ASSERT_TRUE(toggle_display_column(longer.c_str(), 0, 1));
    // Has to recognise the column stored by the call before, although 300 bytes exceed the name
    // limit. Without a match it would add a second column instead of removing the first.
    ASSERT_TRUE(toggle_display_column(longer.c_str(), 0, 1));
    EXPECT_EQ(columns(), "b/2,c/2,a/1") << "a name past 255 bytes toggles off again";
    G3Context* ctx = g3_context();
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(find_map(ctx, WS, MAP)->dirty, 1);
    EXPECT_EQ(hmlen(ctx->display_values), 0) << "the display values go";
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX) << "the cell window is asked for again";
}

TEST_F(DisplayToggle, AHundredthColumnIsRefused)
{
    // Fills the list to the 99 columns it can hold, in line with set_current_display_settings,
    // which stores nothing when given 100.
    for (int i = 0; i < 99; i++) ASSERT_TRUE(toggle_display_column(("c" + std::to_string(i)).c_str(), 0, 1));
    g_calls.clear();
    // A refresh would set this to INT64_MAX, so a 0 that survives the refused toggle shows that no
    // refresh was started.
    g3_context()->cells.row_lo = 0;
    EXPECT_FALSE(toggle_display_column("one more", 0, 1));
    EXPECT_EQ(arrlen(g3_context()->display_columns), 99);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(g3_context()->cells.row_lo, 0) << "the window stays asked for";
    // c5 is already in the full list, so this toggle removes it. The limit applies to adding only.
    EXPECT_TRUE(toggle_display_column("c5", 0, 1)) << "removing still works";
}

TEST_F(DisplayToggle, AParticipantInTheHostsWorkspaceResendsAndKeepsItsCells)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    G3Context* ctx = g3_context();
    ctx->viewing_host_workspace = 1;
    ctx->host_workspaces = ctx->workspaces;  // the mirror holds the map
    // With the local list empty, the map can be found only through the mirror.
    ctx->workspaces = nullptr;
    DisplayValue* shown = nullptr;
    display_value_list_append("12", 2, &shown);
    display_values_put(ctx, 3, 4, shown);
    // Read after the setup, so the difference of 1 checked below belongs to the toggle alone.
    uint64_t rev = g3_view_revision();
    // A toggle on a local map would set this to INT64_MAX. As a participant the window keeps its
    // value, and the resend hook is called instead.
    ctx->cells.row_lo = 0;
    ASSERT_TRUE(toggle_display_column("a", 0, 1));
    EXPECT_EQ(hmlen(ctx->display_values), 0) << "the display values go";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"resend"}));
    EXPECT_EQ(ctx->cells.row_lo, 0) << "the cells stay asked for until the host answers";
    EXPECT_EQ(g3_view_revision(), rev + 1);
    // The toggle gives the view change sequence number 1 and ties it to the map it was made on.
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    EXPECT_STREQ(ctx->view_sync.map_id, MAP);
}
