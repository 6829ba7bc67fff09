// ctest-labels: cellpanel
// The context selection and the cell context actions on a real open map (20 rows L00.., 10
// columns C0..; row k and column k share a key) with the pointer driven over it; the context
// controller, the cell-state panel and the sort panel are recording fakes.
#include "editors/ui_context_panel.h"

#include "axes/cells.h"
#include "axes/cell_state_model.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_testing.h"
#include "editors/ui_cell_state_panel.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_sort_panel.h"
#include "mapview/ui_map_label_click.h"
#include "panels/ui_context_controller_panel.h"
#include "states/sort_filter.h"
#include "support/hover_map_fixture.h"
#include "toolkit/ui_kit_testing.h"

#include <stb/stb_ds.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct PanelFakes {
    std::vector<std::string> calls;
    bool controller_shown = false;
    bool state_shown = false, state_labels = false;
    std::string state_title;
    std::vector<uint64_t> state_hashes;
    bool sort_shown = false;
    bool editing_heading = false;
    std::string heading_shown;
};
PanelFakes g_pf;

void install_panel_fakes()
{
    g_pf = PanelFakes();
    g_context_controller_hooks = {};
    g_context_controller_hooks.open = [](uint32_t s) {
        g_pf.controller_shown = true;
        g_pf.calls.push_back("cc_open " + std::to_string(s));
    };
    g_context_controller_hooks.hide = [] {
        if (g_pf.controller_shown) g_pf.calls.push_back("cc_hide");
        g_pf.controller_shown = false;
    };
    g_context_controller_hooks.is_visible = [] { return g_pf.controller_shown; };
    g_cell_state_panel_hooks = {};
    g_cell_state_panel_hooks.show_labels = [](int axis, const uint64_t* h, int32_t n, const char* title) {
        g_pf.state_shown = g_pf.state_labels = true;
        g_pf.state_title = title;
        g_pf.state_hashes.assign(h, h + n);
        g_pf.calls.push_back("state_labels " + std::to_string(axis) + " " + title);
    };
    g_cell_state_panel_hooks.show = [](const char* title) {
        g_pf.state_shown = true;
        g_pf.state_labels = false;
        g_pf.state_title = title;
    };
    g_cell_state_panel_hooks.hide = [] { g_pf.state_shown = g_pf.state_labels = false; };
    g_cell_state_panel_hooks.is_visible = [] { return g_pf.state_shown; };
    g_cell_state_panel_hooks.is_labels_mode = [] { return g_pf.state_shown && g_pf.state_labels; };
    g_sort_panel_hooks = {};
    g_sort_panel_hooks.exists = [] { return true; };
    g_sort_panel_hooks.is_shown = [] { return g_pf.sort_shown; };
    g_sort_panel_hooks.hide = [] { g_pf.sort_shown = false; };
    g_sort_panel_hooks.show = [](int axis, bool) {
        g_pf.sort_shown = true;
        g_pf.calls.push_back("sort_show " + std::to_string(axis));
    };
    g_color_target_hooks.edit_heading_target = [](int* axis, char* id) {
        *axis = 0;
        id[0] = 0;
        return g_pf.editing_heading;
    };
    g_color_target_hooks.edit_heading_panel_show = [](int axis, const char* id) {
        g_pf.heading_shown = std::to_string(axis) + " " + id;
    };
}

class ContextPanel : public HoverMapTest {
protected:
    void SetUp() override
    {
        HoverMapTest::SetUp();
        install_panel_fakes();
        context_panel_init();
        ui_cell_panel_testing_reset();
        ui_cell_panel_init(&harness.ctx);
    }
    void TearDown() override
    {
        ui_cell_panel_shutdown();
        context_panel_shutdown();
        g_context_controller_hooks = {};
        g_cell_state_panel_hooks = {};
        g_sort_panel_hooks = {};
        g_color_target_hooks = {};
        g_context_panel_hooks = {};
        g_cell_panel_hooks = {};
        HoverMapTest::TearDown();
    }
    void click_item(int axis, int64_t slot)
    {
        point_at_outline_item(axis, slot);
        context_panel_open_for_axis_item();
    }
    ContextSelection* sel() { return context_selection(); }
};

TEST_F(ContextPanel, AClickBesideALabelsTextChangesNothing)
{
    float x = 0, y = 0;
    ASSERT_TRUE(find_outline_point(1, 3, false, &x, &y)) << "no point of the slot lies beside the text";
    pointer(x, y);
    context_panel_open_for_axis_item();
    EXPECT_EQ(sel()->kind, CONTEXT_SEL_NONE);
    EXPECT_EQ(sel()->row_hash, 0u);
    EXPECT_TRUE(g_pf.calls.empty());

    click_item(1, 3);
    EXPECT_EQ(sel()->state, (uint32_t)CCS_ROW_LABEL);
    EXPECT_EQ(sel()->kind, CONTEXT_SEL_ROW_LABEL);
    EXPECT_EQ(sel()->row_hash, hash_at(1, 3));
    EXPECT_EQ(sel()->row_index, 3);
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_LABEL);
    EXPECT_EQ(sel()->retargeting, 0);
    EXPECT_EQ(g_pf.calls.back(), "cc_open 0");
}

TEST_F(ContextPanel, AShownCellStatePanelFollowsTheClickedLabel)
{
    g_pf.state_shown = g_pf.state_labels = true;
    click_item(1, 2);
    EXPECT_TRUE(g_pf.state_shown) << "kept open through the retarget";
    EXPECT_EQ(g_pf.state_title, "L02");
    click_item(2, 4);
    EXPECT_EQ(g_pf.state_title, "C4");
    EXPECT_EQ(g_pf.calls.back(), "cc_open 1");
    EXPECT_EQ(g_pf.state_hashes, (std::vector<uint64_t>{hash_at(2, 4)}));
    // Hidden, it stays hidden.
    g_pf.state_shown = false;
    click_item(1, 5);
    EXPECT_FALSE(g_pf.state_shown);
}

TEST_F(ContextPanel, HeadingClicksRetargetTheHeadingEditorAndLoadTheSortPanel)
{
    ASSERT_TRUE(heading_insert_at(1, 2, "Group"));
    ASSERT_EQ(get_type(1, 2), 1);
    const Heading* h = get_heading_with_index(1, 2);
    ASSERT_TRUE(h);
    std::string hid = h->id;
    // The heading has a sort of its own in the current view.
    SortSpec own{};
    own.sort_type = SORT_TYPE_COUNT;
    own.attribute = create_text_from_char_string("amount");
    uuid_set(own.heading_id, hid.c_str());
    arrput(ctx->heading_sorts, own);

    g_pf.sort_shown = true;
    click_item(1, 2);
    EXPECT_EQ(sel()->state, (uint32_t)CCS_ROW_HEADING);
    EXPECT_EQ(sel()->kind, CONTEXT_SEL_ROW_HEADING);
    EXPECT_STREQ(sel()->row_heading_id, hid.c_str());
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_HEADING);
    EXPECT_EQ(sort_edit_get()->sort_type, SORT_TYPE_COUNT);
    EXPECT_STREQ(sort_edit_get()->attribute.buffer, "amount");
    EXPECT_EQ(sort_edit_get()->label_sort_type, 2);
    EXPECT_TRUE(g_pf.controller_shown);

    // With the heading editor open the controller gives way to it.
    arrsetlen(ctx->heading_sorts, 0);
    g_pf.editing_heading = true;
    click_item(1, 2);
    EXPECT_FALSE(g_pf.controller_shown);
    EXPECT_EQ(g_pf.heading_shown, "1 " + hid);
    EXPECT_EQ(sel()->kind, CONTEXT_SEL_ROW_HEADING);
    // No sort of its own: the edited sort is empty.
    EXPECT_EQ(sort_edit_get()->sort_type, 0);
    EXPECT_EQ(sort_edit_get()->attribute.length, 0u);
    EXPECT_EQ(sort_edit_get()->state_count, 0);

    // A label click closes the sort panel.
    click_item(1, 5);
    EXPECT_FALSE(g_pf.sort_shown);
    arrfree(ctx->heading_sorts);
}

TEST_F(ContextPanel, TheShiftGesture)
{
    // Nothing chosen before: back to phase 0, no controller.
    context_selection_begin_multi();
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_MULTI);
    context_selection_end_multi();
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_NONE);
    EXPECT_FALSE(g_pf.controller_shown);

    // A row label, then Shift: the label joins the explicit set at the press and the release
    // opens the controller for the one-label selection.
    click_item(1, 4);
    uint64_t h4 = hash_at(1, 4);
    g_pf.calls.clear();
    context_selection_begin_multi();
    EXPECT_TRUE(has_selection(1));
    context_selection_end_multi();
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_MULTI_DONE);
    EXPECT_EQ(sel()->state, (uint32_t)CCS_ROW_LABEL);
    EXPECT_EQ(sel()->row_hash, 0u);
    EXPECT_EQ(sel()->row_index, -1);
    EXPECT_EQ(g_pf.calls, (std::vector<std::string>{"cc_open 0"}));
    uint64_t* chosen = collect_selected_labels_for_groups(1);
    ASSERT_EQ(arrlen(chosen), 1);
    EXPECT_EQ(chosen[0], h4);
    arrfree(chosen);

    // Clearing keeps the state and the indexes.
    click_item(2, 6);
    context_panel_clear_selection();
    EXPECT_EQ(sel()->kind, CONTEXT_SEL_NONE);
    EXPECT_EQ(sel()->col_hash, 0u);
    EXPECT_EQ(sel()->state, (uint32_t)CCS_COL_LABEL);
    EXPECT_EQ(sel()->col_index, 6);
    EXPECT_STREQ(sel()->col_heading_id, UUID_NONE_TEXT);
    EXPECT_EQ(context_selection_phase(), CONTEXT_PHASE_NONE);
    EXPECT_FALSE(has_selection(1));
}

TEST_F(ContextPanel, ACellWithoutResidentLabelsIsSelectedButOpensNothing)
{
    open_cell_data_panel(12345, 67890, 3, 4);
    EXPECT_EQ(sel()->state, (uint32_t)CCS_CELL);
    EXPECT_EQ(sel()->row_hash, 12345u);
    EXPECT_EQ(sel()->col_index, 4);
    EXPECT_FALSE(ui_cell_panel_is_visible());
}

TEST_F(ContextPanel, TheCellPanelOpensOnACellAndListsItsDataRows)
{
    over_cell(3, 3);
    context_panel_open_hovered_cell();
    ASSERT_TRUE(ui_cell_panel_is_visible());
    const CellPanelState* s = ui_cell_panel_state();
    EXPECT_STREQ(s->title, "L03  |  C3");
    EXPECT_EQ(s->tab, (uint32_t)CP_TAB_OBJECTS);
    EXPECT_EQ(s->objects_state, CP_LOADED);
    EXPECT_EQ(s->data_state, CP_LOADED);
    ASSERT_EQ(arrlen(s->items), 1);
    // The row side holds the rows file's columns, the column side the columns file's.
    std::vector<std::string> row_keys, col_vals;
    for (ptrdiff_t i = 0; i < arrlen(s->items[0].sides[0]); i++) row_keys.push_back(s->items[0].sides[0][i].key);
    for (ptrdiff_t i = 0; i < arrlen(s->items[0].sides[1]); i++) col_vals.push_back(s->items[0].sides[1][i].value);
    EXPECT_NE(std::find(row_keys.begin(), row_keys.end(), "label"), row_keys.end());
    EXPECT_NE(std::find(col_vals.begin(), col_vals.end(), "C3"), col_vals.end());
    EXPECT_EQ(sel()->state, (uint32_t)CCS_CELL);
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    EXPECT_EQ(rh, hash_at(1, 3));
    EXPECT_EQ(ch, hash_at(2, 3));
}

// A participant's cell details answer reaches the panel through the hook slots; a pair that
// arrives while no item is open (the panel was emptied between two chunks) is dropped.
TEST_F(ContextPanel, TheDetailsSlotsFillTheDataTabAndDropAPairWithoutItsItem)
{
    const CellPanelHooks& h = g_cell_panel_hooks;
    ASSERT_TRUE(h.data_clear && h.data_item_begin && h.data_item_kv && h.data_loaded && h.masks_reset &&
                h.object_mask_append && h.masks_finish && h.resolve_alignment);
    const CellPanelState* s = ui_cell_panel_state();
    h.data_clear(1);
    h.data_item_kv(0, "k", "v");
    EXPECT_EQ(arrlen(s->items), 0);
    h.data_item_begin("o1");
    h.data_item_kv(0, "k", "v");
    h.data_loaded();
    h.masks_reset();
    h.object_mask_append("o1", 4);
    h.masks_finish(0);
    h.resolve_alignment();
    EXPECT_EQ(s->single_side, 1);
    ASSERT_EQ(arrlen(s->items), 1);
    ASSERT_EQ(arrlen(s->items[0].sides[0]), 1);
    EXPECT_STREQ(s->items[0].sides[0][0].value, "v");
    EXPECT_EQ(s->data_state, CP_LOADED);
    EXPECT_EQ(s->items[0].state_mask, 4u);
    EXPECT_EQ(s->alignment_bit, 2);
}

// Three cells of one row, one of which holds the state.
TEST_F(ContextPanel, ToggleOverThreeCellsAssignsTheMissingThenRemovesAll)
{
    std::string state_text = add_state("Done");
    const char* state = state_text.c_str();
    uint64_t r = hash_at(1, 1);
    uint64_t cols[3] = {hash_at(2, 0), hash_at(2, 1), hash_at(2, 2)};
    uint64_t rows[3] = {r, r, r};
    ASSERT_TRUE(add_manual_state(r, cols[1], state));
    open_multi_cell_custom_state_panel_set(rows, cols, 3);
    EXPECT_EQ(g_pf.state_title, "Multiple Cells");
    EXPECT_TRUE(multi_cell_any_have_state(state));
    EXPECT_FALSE(multi_cell_all_have_state(state));
    toggle_manual_state_for_cell(state);
    for (uint64_t c : cols) EXPECT_TRUE(has_manual_state(r, c, state));
    EXPECT_TRUE(multi_cell_all_have_state(state));
    toggle_manual_state_for_cell(state);
    for (uint64_t c : cols) EXPECT_FALSE(has_manual_state(r, c, state));

    // A rectangle whose labels are not resident: nothing is visited, nothing changes.
    open_multi_cell_custom_state_panel(500, 510, 500, 510);
    EXPECT_FALSE(multi_cell_all_have_state(state));
    toggle_manual_state_for_cell(state);
    EXPECT_FALSE(has_manual_state(r, cols[0], state));
}

// The cell panel drawn by the harness on the cell (3, 3): its buttons are clicked by their text.
class CellPanelTabs : public ContextPanel {
protected:
    void SetUp() override
    {
        ContextPanel::SetUp();
        ui_kit_testing_set_window_size(1280, 800);
        over_cell(3, 3);
        context_panel_open_hovered_cell();
        ASSERT_TRUE(ui_cell_panel_is_visible());
        harness.frame();
    }
    void TearDown() override
    {
        ui_kit_testing_set_window_size(0, 0);
        ContextPanel::TearDown();
    }
    const UiCmd* last_text(const std::string& s)
    {
        const UiCmd* found = nullptr;
        for (uint32_t i = 0; i < harness.ctx.draw_list.count; i++) {
            const UiCmd& c = harness.ctx.draw_list.cmds[i];
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == s) found = &c;
        }
        return found;
    }
    void click(const std::string& label)
    {
        const UiCmd* c = last_text(label);
        ASSERT_TRUE(c) << "no text " << label;
        harness.click(c->as.text.x + 4.0f, c->as.text.y - 4.0f);
    }
};

TEST_F(CellPanelTabs, OnlyTheFirstSwitchToDataQueriesAgain)
{
    const CellPanelState* s = ui_cell_panel_state();
    ASSERT_EQ(arrlen(s->items), 1) << "opening ran the data query";
    ui_cell_panel_data_clear(0);
    click("Data");
    EXPECT_EQ(s->tab, (uint32_t)CP_TAB_DATA);
    EXPECT_EQ(arrlen(s->items), 1) << "the first switch to Data queries again";
    ui_cell_panel_data_clear(0);
    click("Objects");
    click("Data");
    harness.frame();
    EXPECT_EQ(arrlen(s->items), 0) << "a later switch keeps what the tab had";
    EXPECT_TRUE(last_text("No data found."));
    // A new show loads it once more.
    over_cell(4, 4);
    context_panel_open_hovered_cell();
    ui_cell_panel_data_clear(0);
    harness.frame();
    click("Data");
    EXPECT_EQ(arrlen(s->items), 1);
}

TEST_F(CellPanelTabs, NoDataMatchesTheActiveStatesUntilAll)
{
    click("Data");
    CellPanelState* s = ui_cell_panel_testing_state();
    ASSERT_EQ(arrlen(s->items), 1);
    // Masks loaded, no state lit: the lit-only listing hides every item.
    s->masks_loaded = 1;
    s->masks_all_pass = 0;
    s->alignment_bit = -1;
    s->items[0].state_mask = 0;
    harness.frame();
    EXPECT_TRUE(last_text("No data matches the active states."));
    EXPECT_FALSE(last_text("Object 1"));
    EXPECT_TRUE(last_text("Showing objects in the lit states."));
    click("All");
    harness.frame();
    EXPECT_EQ(s->lit_only, 0);
    EXPECT_TRUE(last_text("Object 1"));
    EXPECT_TRUE(last_text("Showing all objects."));
    EXPECT_FALSE(last_text("No data matches the active states."));
    // With masks all pass the lit-only listing filters nothing.
    click("All");
    s->masks_all_pass = 1;
    harness.frame();
    EXPECT_EQ(s->lit_only, 1);
    EXPECT_TRUE(last_text("Object 1"));
}

TEST_F(ContextPanel, TheStatePanelOfTheSelectedLabels)
{
    // One label chosen by a click, nothing selected on its axis: that label, under its text.
    click_item(1, 2);
    g_pf.state_title.clear();
    context_panel_refresh_cell_state_labels();
    EXPECT_EQ(g_pf.state_title, "L02");
    EXPECT_EQ(g_pf.state_hashes, (std::vector<uint64_t>{hash_at(1, 2)}));
    // One label selected on the axis: the selection's count is the title, even for one.
    toggle_explicit_label_selection(1, hash_at(1, 7));
    context_panel_refresh_cell_state_labels();
    EXPECT_EQ(g_pf.state_title, "1 labels");
    EXPECT_EQ(g_pf.state_hashes, (std::vector<uint64_t>{hash_at(1, 7)}));
    toggle_explicit_label_selection(1, hash_at(1, 9));
    context_panel_refresh_cell_state_labels();
    EXPECT_EQ(g_pf.state_title, "2 labels");
    // A column label reads the column axis.
    clear_label_selection();
    click_item(2, 3);
    context_panel_refresh_cell_state_labels();
    EXPECT_EQ(g_pf.state_title, "C3");
    // A cleared selection (kind none) with no labels selected shows nothing.
    context_panel_clear_selection();
    g_pf.state_title.clear();
    context_panel_refresh_cell_state_labels();
    EXPECT_EQ(g_pf.state_title, "");
}

TEST_F(ContextPanel, ARectangleOfSlotsSkipsHeadingsAndUnresidentLabels)
{
    std::string state_text = add_state("Done");
    const char* state = state_text.c_str();
    ASSERT_TRUE(heading_insert_at(1, 2, "Group"));
    ASSERT_EQ(get_type(1, 2), 1);
    // Only the heading's slot on the row axis: recorded, nothing shown, nothing visited.
    open_multi_cell_custom_state_panel(2, 2, 0, 1);
    EXPECT_FALSE(g_pf.state_shown);
    EXPECT_FALSE(multi_cell_all_have_state(state));
    toggle_manual_state_for_cell(state);
    EXPECT_FALSE(multi_cell_any_have_state(state));
    // Slots 1 to 3 around the heading, columns 0 and 1: four cells.
    open_multi_cell_custom_state_panel(1, 3, 0, 1);
    EXPECT_TRUE(g_pf.state_shown);
    EXPECT_EQ(g_pf.state_title, "Multiple Cells");
    toggle_manual_state_for_cell(state);
    for (int64_t r : {1, 3})
        for (int64_t c : {0, 1}) EXPECT_TRUE(has_manual_state(hash_at(1, r), hash_at(2, c), state)) << r << "," << c;
    EXPECT_TRUE(multi_cell_all_have_state(state));
    EXPECT_FALSE(has_manual_state(hash_at(1, 4), hash_at(2, 0), state)) << "outside the rectangle";
    EXPECT_FALSE(has_manual_state(hash_at(1, 3), hash_at(2, 2), state));
}

}  // namespace
