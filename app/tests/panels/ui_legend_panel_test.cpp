// ctest-labels: legendpanels panelshape
// The legend and overlay-legend panels headless over a real application database and an open
// map: the rows from the states and the list, picks and their cap, a dragged reorder, the
// count toggle's press and release, the count button's modes, the list's height and scrollbar,
// and the paint toggle that hands painting from one legend to the other.
#include "panels/ui_legend_panel.h"

#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "panels/legend_panel_core.h"
#include "panels/ui_comp_legend_panel.h"
#include "states/legend.h"
#include "states/states.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Sits at namespace scope because the backend's icon callback is a plain function pointer, so the
// lambda that counts here can capture nothing. Counting up before returning makes the first handle
// 1.
uint64_t g_next_icon = 0;

// Fixture that drives both panels through recorded drawing: a test runs a frame, finds a row or
// icon among the backend's commands, and clicks at that spot. Clicks are therefore only as fresh
// as the last frame, and changes made straight in ctx need a refresh or a show before the rows
// follow them.
class LegendPanels : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        // Handles in creation order: the legend panel's four icons are 1..4.
        g_next_icon = 0;
        // Must be in place before the two inits, which create the icons. The legend panel goes
        // first, so its handles end at 4 and the overlay panel's start at 5; the tests find icons
        // by these numbers.
        p.h.ctx.backend.icon_create = [](void*, const UiIconDesc*) -> uint64_t { return ++g_next_icon; };
        ui_legend_panel_init(&p.h.ctx);
        ui_comp_legend_panel_init(&p.h.ctx);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        map_id = m->id;
        // The id is written straight into the context instead of going through set_current_map, so
        // each test starts on an empty map without the work of opening one.
        uuid_set(ctx->current_map_id, map_id.c_str());
    }
    void TearDown() override
    {
        ui_legend_panel_hide();
        ui_comp_legend_panel_hide();
        ui_legend_panel_shutdown();
        ui_comp_legend_panel_shutdown();
        // The hook tables are globals that outlive the fixture. Emptying them after the shutdowns
        // keeps a later test from calling into panels that are no longer up.
        g_legend_panel_hooks = {};
        g_comp_legend_panel_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    // States named S0, S1, ... in state order.
    void add_states(int n)
    {
        // Ids and names are numbered from the list's length, not from i, so a second call carries
        // on where the first stopped. After a deletion the length repeats a number already used,
        // so empty the list before adding again. Each id is 24 fixed characters plus 12 digits,
        // which fills the 37 bytes with the terminator.
        for (int i = 0; i < n; i++) {
            State s = {};
            char id[37];
            snprintf(id, sizeof id, "5a7e0000-0000-4000-8000-%012d", (int)arrlen(ctx->states));
            uuid_set(s.id, id);
            snprintf(s.name.buffer, sizeof s.name.buffer, "S%d", (int)arrlen(ctx->states));
            s.name.length = strlen(s.name.buffer);
            s.color = 0xFF0000FFu;
            arrput(ctx->states, s);
        }
    }
    // Looks up by present position: once a state is deleted, the same index names the state after
    // it.
    std::string state_id(int i) const { return ctx->states[i].id; }
    void pick(const std::vector<int>& states)
    {
        // Replaces the whole list, in the order given, with both hidden flags off. The cap and
        // duplicates are not checked here, and a panel already showing keeps its old rows until it
        // is refreshed.
        arrsetlen(ctx->legend_entries, 0);
        for (int i : states) {
            LegendEntry e = {};
            uuid_set(e.state_id, ctx->states[i].id);
            arrput(ctx->legend_entries, e);
        }
    }
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        for (int64_t i = 0; i < arrlen(ctx->legend_entries); i++) out.push_back(ctx->legend_entries[i].state_id);
        return out;
    }
    std::vector<std::string> row_names() const
    {
        // A row whose state no longer exists adds no name, so the result can be shorter than the
        // row count; a test of deleted states has to check both.
        std::vector<std::string> out;
        for (int32_t i = 0; i < ui_legend_panel_row_count(); i++) {
            const char* id = ui_legend_panel_row_at(i)->state_id;
            for (int64_t k = 0; k < arrlen(ctx->states); k++)
                if (uuid_equals(ctx->states[k].id, id)) out.push_back(ctx->states[k].name.buffer);
        }
        return out;
    }
    // The row's name as drawn (a press there lands on the row, off its toggles).
    UiVec2 name_at(const std::string& name)
    {
        const UiCmd* c = p.last_text(name);
        // A missing row is reported with EXPECT because ASSERT cannot be used in a function that
        // returns a value. The test then goes on with the point (0, 0).
        EXPECT_TRUE(c) << "no row " << name;
        return c ? UiVec2{c->as.text.x + 2.0f, c->as.text.y - 4.0f} : UiVec2{0, 0};
    }
    // The count toggles of the picked rows (icons 3 and 4), top to bottom.
    std::vector<UiRect> count_toggles() const
    {
        // The rectangles keep the order in which they were drawn. Both handles count, so a toggle
        // is still found when flipping it changes its icon.
        std::vector<UiRect> out;
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_ICON && (c.as.icon.handle == 3 || c.as.icon.handle == 4)) out.push_back(c.as.icon.rect);
        return out;
    }
    // The header's paint toggle: the topmost drawing of icon 1.
    UiRect paint_toggle() const
    {
        // Starts far below any real row so that the first match replaces it. With no match the
        // result is an empty rectangle at that depth, and a click there hits nothing on the panel.
        UiRect best = {0, 1e9f, 0, 0};
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_ICON && c.as.icon.handle == 1 && c.as.icon.rect.y < best.y) best = c.as.icon.rect;
        return best;
    }
    void click_at(UiRect r) { p.h.click(r.x + r.w / 2, r.y + r.h / 2); }
    PanelShapeHarness p;
    std::string map_id;
};

}  // namespace

TEST_F(LegendPanels, PickedStatesComeFirstInListOrderAndADeletedStatesRowGoesAndLeavesTheList)
{
    add_states(4);
    ui_legend_panel_show();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"S0", "S1", "S2", "S3"})) << "no entries: every state, none picked";
    for (int32_t i = 0; i < 4; i++) EXPECT_FALSE(ui_legend_panel_row_at(i)->in_legend);

    pick({2, 0, 3});
    // Entry 1 is S0, second in the picked order 2, 0, 3, so its flag should turn up on row 1 once
    // the rows are rebuilt.
    ctx->legend_entries[1].count_hidden = 1;
    ui_legend_panel_refresh_rows();
    EXPECT_EQ(row_names(), (std::vector<std::string>{"S2", "S0", "S3", "S1"}));
    EXPECT_TRUE(ui_legend_panel_row_at(1)->count_hidden);
    EXPECT_FALSE(ui_legend_panel_row_at(3)->in_legend);

    // S0 is deleted: its row goes at the rebuild a state change asks for, and the next commit
    // leaves it out of the list.
    arrdel(ctx->states, 0);
    g_legend_panel_hooks.refresh_rows();
    EXPECT_EQ(ui_legend_panel_row_count(), 3);
    EXPECT_EQ(row_names(), (std::vector<std::string>{"S2", "S3", "S1"}));
    // The list still holds S2, S0 and S3, while the three rows are S2, S3 and S1: equal counts,
    // different contents.
    ASSERT_EQ(arrlen(ctx->legend_entries), 3) << "the list keeps it until a commit";
    // Draws the rebuilt rows, so that name_at finds S1 where it is now and not where it was before
    // the deletion.
    p.h.frame();
    p.h.click(name_at("S1").x, name_at("S1").y);  // a pick commits
    // With S0 gone, indexes 0, 1 and 2 are S1, S2 and S3. The expected list is therefore S2, S3,
    // S1: the picked ones in their old order, then the new pick at the end.
    EXPECT_EQ(listed(), (std::vector<std::string>{state_id(1), state_id(2), state_id(0)}));
}

TEST_F(LegendPanels, SixStatesCanBePickedAndASeventhPickDoesNothing)
{
    add_states(8);
    ui_legend_panel_show();
    p.h.frame();
    // Picking in state order leaves every row where it is, since each pick joins the end of the
    // picked block just above the unpicked rows. S0 to S5 fill the six places and S6 is the one
    // turned away.
    for (int i = 0; i < 7; i++) {
        std::string name = "S" + std::to_string(i);
        p.h.click(name_at(name).x, name_at(name).y);
    }
    EXPECT_EQ(arrlen(ctx->legend_entries), 6);
    EXPECT_FALSE(ui_legend_panel_row_at(6)->in_legend) << "S6 was the seventh pick";
    EXPECT_TRUE(ctx->save_needed);
    // Unpicking one frees a place.
    p.h.click(name_at("S0").x, name_at("S0").y);
    // Unpicking S0 leaves S1 to S5, so S6 becomes the sixth entry and goes to the end of the list.
    p.h.click(name_at("S6").x, name_at("S6").y);
    EXPECT_EQ(arrlen(ctx->legend_entries), 6);
    EXPECT_EQ(listed().back(), state_id(6));
}

TEST_F(LegendPanels, DraggingAPickedRowAboveAnotherSwapsTheirOrder)
{
    add_states(3);
    pick({0, 1});
    ui_legend_panel_show();
    p.h.frame();
    // Both points are taken before the press, because the rows may move while the drag is under
    // way.
    UiVec2 from = name_at("S1"), to = name_at("S0");
    p.h.mouse(from.x, from.y);
    p.h.frame();
    p.h.press(from.x, from.y);
    p.h.frame();
    // The pointer travels in quarters of the distance with a frame after each, so the panel sees a
    // drag passing between the rows and not a single jump.
    for (int step = 1; step <= 4; step++) {
        p.h.mouse(from.x, from.y + (to.y - from.y) * (float)step / 4.0f);
        p.h.frame();
    }
    p.h.release();
    p.h.frame();
    EXPECT_EQ(listed(), (std::vector<std::string>{state_id(1), state_id(0)}));
    EXPECT_EQ(row_names(), (std::vector<std::string>{"S1", "S0", "S2"}));
    EXPECT_TRUE(ui_legend_panel_row_at(0)->in_legend) << "a drag does not pick or unpick";
}

TEST_F(LegendPanels, ACountToggleFlipsOnlyWhenReleasedOnItsRowAndNeverPicks)
{
    add_states(3);
    pick({0, 1});
    ui_legend_panel_show();
    p.h.frame();
    std::vector<UiRect> toggles = count_toggles();
    ASSERT_EQ(toggles.size(), 2u) << "only picked rows have toggles";

    // A full click on the first toggle. The checks after it rule out the other things a press on a
    // row can do: pick, unpick or drag.
    click_at(toggles[0]);
    ASSERT_EQ(arrlen(ctx->legend_entries), 2) << "the press picked or unpicked the row";
    EXPECT_TRUE(ctx->legend_entries[0].count_hidden);
    EXPECT_FALSE(ctx->legend_entries[0].color_hidden);
    EXPECT_TRUE(ui_legend_panel_row_at(0)->in_legend);
    EXPECT_EQ(listed(), (std::vector<std::string>{state_id(0), state_id(1)})) << "nor dragged it";

    // Pressed on the first row's toggle, released over the second row: nothing flips.
    UiRect t = count_toggles()[0];
    p.h.mouse(t.x + 1, t.y + 1);
    p.h.frame();
    p.h.press(t.x + 1, t.y + 1);
    p.h.frame();
    // Only the height changes, so the release falls on the second row's own toggle. That is the
    // strictest spot: neither the row pressed nor the row released on may flip.
    p.h.mouse(t.x + 1, toggles[1].y + 1);
    p.h.frame();
    p.h.release();
    p.h.frame();
    EXPECT_TRUE(ctx->legend_entries[0].count_hidden);
    EXPECT_FALSE(ctx->legend_entries[1].count_hidden);
    // The same downward movement begun on a name would be a drag, so an unchanged order shows that
    // a press on a toggle does not start one.
    EXPECT_EQ(listed(), (std::vector<std::string>{state_id(0), state_id(1)}));
    p.h.frame();
    ASSERT_EQ(count_toggles().size(), 2u);
    EXPECT_EQ(count_toggles()[0].y, toggles[0].y);
}

TEST_F(LegendPanels, SeventyStatesShowTheFirstSixtyFourRowsPickedFirst)
{
    add_states(70);
    // Both picks lie past the first 64 states, so they appear only if picked rows are placed
    // before the row limit is applied.
    pick({69, 65});
    ui_legend_panel_show();
    ASSERT_EQ(ui_legend_panel_row_count(), 64);
    std::vector<std::string> names = row_names();
    EXPECT_EQ(names[0], "S69");
    EXPECT_EQ(names[1], "S65");
    EXPECT_EQ(names[2], "S0");
    // Two picked rows leave 62 places for the others, which S0 to S61 fill; the last of them is
    // row 63.
    EXPECT_EQ(names[63], "S61");
}

TEST_F(LegendPanels, FiveCountClicksReturnToCell)
{
    add_states(1);
    ui_legend_panel_show();
    // Six captions for five clicks: click i starts from captions[i] and must lead to captions[i +
    // 1]. The last one repeats the first, matching mode (4 + 1) % 5 = 0.
    const char* captions[] = {"Count: Cell", "Count: Data", "Count: Object", "Count: D+O", "Count: State", "Count: Cell"};
    p.h.frame();
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(captions[i]);
        p.click(captions[i]);
        p.h.frame();
        EXPECT_TRUE(p.shows(captions[i + 1]));
        EXPECT_EQ(g3_map_legend_count_mode(map(map_id), LEGEND_WHICH_LEGEND), (i + 1) % 5);
    }
    EXPECT_EQ(g3_map_legend_count_mode(map(map_id), LEGEND_WHICH_COMP), 0) << "the overlay's mode is its own";
}

TEST_F(LegendPanels, TheListIsFourToEightRowsHighAndScrollsBeyond)
{
    struct Case {
        int states;
        int shown_rows;
    } cases[] = {{3, 4}, {4, 4}, {8, 8}, {12, 8}};
    // Indexed by the number of rows shown, with 0 meaning not measured yet. The first case of each
    // size sets the height and the second must match it: 3 states against 4, then 12 against 8.
    float height_of[9] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.states);
        // Emptying the list first makes the names start at S0 again, so the last state of each
        // case is S followed by its count less one.
        arrsetlen(ctx->states, 0);
        add_states(c.states);
        ui_legend_panel_show();
        p.h.frame();
        p.h.frame();
        float h = ui_panel_rect(ui_legend_panel()).h;
        if (height_of[c.shown_rows] == 0.0f) height_of[c.shown_rows] = h;
        EXPECT_FLOAT_EQ(h, height_of[c.shown_rows]);
        EXPECT_EQ(p.shows("S" + std::to_string(c.states - 1)), c.states <= 8) << "rows past eight wait for the scroll";
    }
    const UiTheme& t = p.h.ctx.theme;
    // Taking the difference cancels the header and everything else of fixed height, leaving four
    // rows, each made of two pads, an icon and a gap.
    EXPECT_FLOAT_EQ(height_of[8] - height_of[4], 4.0f * (2.0f * t.pad + t.icon_px + t.gap));
    // The twelve rows scroll: the wheel over the list brings the last one into view.
    UiVec2 at = name_at("S3");
    // The wheel acts on what is under the pointer, so it is first placed on S3, a row in view
    // before scrolling. The twelve states are still there from the last case.
    p.h.mouse(at.x, at.y);
    p.h.in.wheel = -10.0f;
    p.h.frame();
    p.h.frame();
    EXPECT_TRUE(p.shows("S11"));
    EXPECT_FALSE(p.shows("S0"));
}

TEST_F(LegendPanels, PaintingOneLegendStopsTheOtherAndBothPanelsShowIt)
{
    add_states(1);
    Map* m = map(map_id);
    ASSERT_TRUE(g3_map_legend_paint_enabled(m));
    ui_legend_panel_show();
    p.h.frame();
    click_at(paint_toggle());
    EXPECT_FALSE(g3_map_legend_paint_enabled(m));
    EXPECT_TRUE(g3_map_comp_legend_paint_enabled(m));
    EXPECT_TRUE(ctx->save_needed);
    ui_legend_panel_hide();
    // Cleared so that the check at the end proves the overlay panel's click asked for a save by
    // itself.
    ctx->save_needed = 0;

    ui_comp_legend_panel_show();
    p.h.frame();
    EXPECT_TRUE(p.shows("Overlay legend"));
    // The overlay panel's palette is icon 5.
    UiRect r = {0, 1e9f, 0, 0};
    for (const UiCmd& c : p.h.backend.cmds)
        if (c.kind == UI_CMD_ICON && c.as.icon.handle == 5 && c.as.icon.rect.y < r.y) r = c.as.icon.rect;
    click_at(r);
    EXPECT_TRUE(g3_map_legend_paint_enabled(m));
    EXPECT_FALSE(g3_map_comp_legend_paint_enabled(m));
    EXPECT_TRUE(ctx->save_needed);
}

// Filled by the hook lambdas, which capture nothing and so need a global. It outlasts each test,
// so it is cleared right before every click that is checked.
std::vector<std::string> g_calls;

TEST_F(LegendPanels, APaintToggleRepaintsLocallyAndAParticipantSendsItsFlagsAndAsksAgain)
{
    add_states(1);
    // The tables are emptied before the recorders go in, so that only the hooks named below can
    // run and be recorded.
    g_labels_hooks = {};
    g_legend_hooks = {};
    g_labels_hooks.set_empty_cell_color_from_states = [] { g_calls.push_back("empty colour"); };
    g_labels_hooks.cell_window_reset_loaded = [] { g_calls.push_back("window reset"); };
    g_labels_hooks.lazy_cell_buffer_clear = [] { g_calls.push_back("cells cleared"); };
    g_labels_hooks.cell_data_query_resend_held = [] { g_calls.push_back("resend held"); };
    g_legend_hooks.client_stage_legend_paint_view = [] { g_calls.push_back("paint staged"); };
    struct Case {
        const char* name;
        bool comp, participant;
        std::vector<std::string> want;
    } cases[] = {
        {"legend alone", false, false, {"empty colour", "window reset"}},
        {"overlay alone", true, false, {"empty colour", "cells cleared"}},
        {"legend, participant", false, true, {"paint staged", "resend held"}},
    };
    // The cases share one map and build on each other: the first click hands painting to the
    // overlay, the second hands it back, and the third starts with the legend painting again.
    // Reordering them would change what each click does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_net_fakes.role = c.participant ? NET_ROLE_CLIENT : NET_ROLE_NONE;
        ctx->viewing_host_workspace = c.participant ? 1 : 0;
        // A participant's maps are the host's mirror: here the same list plays it.
        ctx->host_workspaces = c.participant ? ctx->workspaces : nullptr;
        if (c.comp) ui_comp_legend_panel_show();
        else ui_legend_panel_show();
        p.h.frame();
        // The header's palette: icon 1 of the legend panel, 5 of the overlay panel.
        uint64_t icon = c.comp ? 5 : 1;
        UiRect r = {0, 1e9f, 0, 0};
        for (const UiCmd& cmd : p.h.backend.cmds)
            if (cmd.kind == UI_CMD_ICON && cmd.as.icon.handle == icon && cmd.as.icon.rect.y < r.y) r = cmd.as.icon.rect;
        // Showing the panel and drawing it may call the same hooks, so the record starts just
        // before the click.
        g_calls.clear();
        click_at(r);
        EXPECT_EQ(g_calls, c.want);
        ui_legend_panel_hide();
        ui_comp_legend_panel_hide();
    }
    // The last case leaves the participant's view on, with host_workspaces pointing at the same
    // array as workspaces. The second pointer is dropped before teardown so that the array has one
    // owner.
    ctx->viewing_host_workspace = 0;
    ctx->host_workspaces = nullptr;
    g_labels_hooks = {};
    g_legend_hooks = {};
}

TEST_F(LegendPanels, ACountStepAsksForCountsAndAParticipantAlsoSendsItsFlagsAndAsksForCells)
{
    add_states(1);
    g_labels_hooks = {};
    g_legend_hooks = {};
    g_states_hooks = {};
    g_states_hooks.state_counts_refresh = [] { g_calls.push_back("counts"); };
    g_labels_hooks.cell_data_query_resend = [] { g_calls.push_back("resend"); };
    g_legend_hooks.client_stage_legend_paint_view = [] { g_calls.push_back("paint staged"); };
    ui_legend_panel_show();
    p.h.frame();
    g_calls.clear();
    p.click("Count: Cell");
    // The resend and paint hooks are recording too, so this exact match also shows that a local
    // step calls neither.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"counts"}));
    EXPECT_TRUE(ctx->save_needed);
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    ctx->host_workspaces = ctx->workspaces;
    // The first click moved the mode on, so a new frame is needed before the button can be found
    // by its next caption.
    p.h.frame();
    g_calls.clear();
    p.click("Count: Data");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"counts", "paint staged", "resend"}));
    ctx->viewing_host_workspace = 0;
    ctx->host_workspaces = nullptr;
    g_labels_hooks = {};
    g_legend_hooks = {};
    g_states_hooks = {};
}

TEST_F(LegendPanels, TheOverlayPanelEditsTheOverlayListAndCountModeOnly)
{
    add_states(2);
    // Picks S1 in the legend's list only. The overlay's list stays empty, so the click on S0 below
    // must add one entry there and leave this one alone.
    pick({1});
    ui_comp_legend_panel_show();
    p.h.frame();
    p.h.click(name_at("S0").x, name_at("S0").y);
    ASSERT_EQ(arrlen(ctx->comp_legend_entries), 1);
    EXPECT_STREQ(ctx->comp_legend_entries[0].state_id, state_id(0).c_str());
    EXPECT_EQ(listed(), (std::vector<std::string>{state_id(1)}));
    p.h.frame();
    p.click("Count: Cell");
    EXPECT_EQ(g3_map_legend_count_mode(map(map_id), LEGEND_WHICH_COMP), 1);
    EXPECT_EQ(g3_map_legend_count_mode(map(map_id), LEGEND_WHICH_LEGEND), 0);
}

TEST_F(LegendPanels, OpeningAnotherMapShowsItsListWhileTheHiddenOverlayPanelWaitsForItsShow)
{
    add_states(3);
    ui_legend_panel_show();
    Map* b = new_map(ctx, ws.c_str());
    ASSERT_TRUE(b);
    // The id is copied out so that the map can be opened by it without relying on the pointer from
    // new_map.
    std::string b_id = b->id;
    LegendEntry e = {};
    uuid_set(e.state_id, ctx->states[2].id);
    arrput(b->legend_entries, e);
    arrput(b->comp_legend_entries, e);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), b_id.c_str()));
    // No refresh is asked for here: opening the map must itself bring the visible panel's rows up
    // to date.
    EXPECT_EQ(row_names(), (std::vector<std::string>{"S2", "S0", "S1"}));
    EXPECT_TRUE(ui_legend_panel_row_at(0)->in_legend);
    // The overlay panel has not been shown yet, so it has no rows even though the opened map has
    // an overlay entry. Its row count says nothing about the list until it is shown.
    EXPECT_EQ(ui_comp_legend_panel_row_count(), 0);
    ui_comp_legend_panel_show();
    ASSERT_EQ(ui_comp_legend_panel_row_count(), 3);
    EXPECT_TRUE(ui_comp_legend_panel_row_at(0)->in_legend);
}

TEST(LegendPanelCore, RowIndexesOutOfRangeAreProgrammingErrors)
{
    // Static because the panel keeps a pointer to it. The panel is static as well, which zeroes
    // every field not set below.
    static const LegendPanelDesc desc = {"legend", "lp", "Legend", "lp_rows", {}, LEGEND_WHICH_LEGEND, UI_PANEL_LEGEND, nullptr};
    static LegendPanel lp;
    lp.desc = &desc;
    lp.row_count = 2;
    // With two rows the valid indexes are 0 and 1, so 2 is the first one past the end.
    // EXPECT_DEATH runs the call in a child process, so the abort does not end this test and the
    // next check still runs.
    EXPECT_DEATH(legend_panel_on_move(&lp, 0, 2), "lp_on_move: to out of range");
    EXPECT_DEATH(legend_panel_on_select(&lp, -1), "lp_on_select: index out of range");
}
