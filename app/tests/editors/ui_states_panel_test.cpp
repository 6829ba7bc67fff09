// ctest-labels: stateeditor loadproof
// The states panel headless over a real application database with a test clock: "+ Add state"
// with no states, the two-click delete and its 750 ms window, a second state's click taking the
// arming over, and the search field that only a list of more than 8 states shows.
#include "editors/ui_states_panel.h"

#include "editors/ui_edit_state_panel.h"
#include "editors/ui_edit_state_panel_testing.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

enum : uint64_t { kIconDelete = 7, kIconDeleteArmed = 8, kIconEdit = 9, kIconOther = 5 };

// The tests work on what was drawn: they find a state's name, look for an icon at the same height,
// click its middle and run a frame. Results are then read from the runtime list or the database.
// States added to the database show up only after reload_states_from_db(), so that call comes
// before open_panel().
class StatesPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_kit_testing_set_window_size(1280, 1400);
        // Replaced before the panels are initialised, so that any icon they create from then on
        // gets one of the handles above.
        p.h.ctx.backend.icon_create = [](void*, const UiIconDesc* d) -> uint64_t {
            std::string label = d->label;
            return label == "sp-delete"         ? kIconDelete
                   : label == "sp-delete-white" ? kIconDeleteArmed
                   : label == "sp-edit"         ? kIconEdit
                                                : kIconOther;
        };
        ui_states_panel_init(&p.h.ctx);
        ui_edit_state_panel_init(&p.h.ctx);
    }
    void TearDown() override
    {
        // Both panels shut down before p.done() ends the harness whose context they were given.
        ui_edit_state_panel_shutdown();
        es_testing_reset();
        ui_states_panel_shutdown();
        states_testing_reset();
        p.done();
        MapContextTest::TearDown();
    }
    void open_panel()
    {
        ASSERT_TRUE(g_states_panel_hooks.open_fresh);
        g_states_panel_hooks.open_fresh();
        p.h.frame();
        p.h.frame();
    }
    // The delete button of the row showing `name` (its icon, armed or not, in that row).
    void click_delete(const std::string& name) { click_icon(name, kIconDelete, kIconDeleteArmed); }
    // Clicks the first icon with either handle whose rectangle spans the name's baseline, with 4
    // units of slack above and 8 below. For an icon at y 100 with height 20, a baseline from 96 to
    // 128 counts as the same row. It reads the commands of the last drawn frame, so a frame must
    // have run since the list changed.
    void click_icon(const std::string& name, uint64_t icon, uint64_t armed_icon)
    {
        const UiCmd* text = p.last_text(name);
        ASSERT_TRUE(text) << name;
        for (const UiCmd& c : p.h.backend.cmds) {
            if (c.kind != UI_CMD_ICON || (c.as.icon.handle != icon && c.as.icon.handle != armed_icon))
                continue;
            UiRect r = c.as.icon.rect;
            if (text->as.text.y < r.y - 4.0f || text->as.text.y > r.y + r.h + 8.0f) continue;
            p.h.click(r.x + r.w * 0.5f, r.y + r.h * 0.5f);
            return;
        }
        FAIL() << "no such button in the row of " << name;
    }
    // Uses the same row rule as click_icon and also needs a fresh frame. A name that is not drawn
    // gives false, not a failure.
    bool armed(const std::string& name)
    {
        const UiCmd* text = p.last_text(name);
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_ICON && c.as.icon.handle == kIconDeleteArmed && text &&
                text->as.text.y >= c.as.icon.rect.y - 4.0f && text->as.text.y <= c.as.icon.rect.y + c.as.icon.rect.h + 8.0f)
                return true;
        return false;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        int32_t n = 0;
        const State* st = states_runtime_list(&n);
        for (int32_t i = 0; i < n; i++) out.push_back(st[i].name.buffer);
        return out;
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(StatesPanel, AddStateWithNoStatesOpensTheEditorOnANewState)
{
    reload_states_from_db();
    open_panel();
    EXPECT_TRUE(p.shows("States"));
    p.click("+ Add state");
    EXPECT_TRUE(ui_edit_state_panel_is_visible());
    EXPECT_TRUE(es_testing_created_here());
    EXPECT_EQ(names(), std::vector<std::string>{"New State"});
}

TEST_F(StatesPanel, TwoDeleteClicksWithin750MsDeleteOnlyThenAnotherStatesClickTakesTheArming)
{
    add_state("Alpha");
    add_state("Beta");
    reload_states_from_db();
    open_panel();
    // `at` is the absolute test clock in seconds, `left` the states remaining after the click, and
    // `armed` the row that must look armed. A null `armed` skips that check, as the row is gone by
    // then.
    struct Step {
        double at;
        const char* row;
        std::vector<std::string> left;
        const char* armed;
    };
    const Step steps[] = {
        {10.0, "Alpha", {"Alpha", "Beta"}, "Alpha"},
        {10.8, "Alpha", {"Alpha", "Beta"}, "Alpha"},  // too late: armed again
        {11.0, "Beta", {"Alpha", "Beta"}, "Beta"},    // B takes the arming, nothing deleted
        {11.5, "Beta", {"Alpha"}, nullptr},           // 0.5 s after: deleted
    };
    // The second click comes 0.8 s after the first, past the 0.75 s window, so it arms again. At
    // 11.0 Alpha is still armed, but the click is on Beta and must not count as the confirming
    // one.
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.at) + " " + s.row);
        p.at(s.at);
        click_delete(s.row);
        // armed() reads drawn commands, so the new state has to be drawn first.
        p.h.frame();
        EXPECT_EQ(names(), s.left);
        if (s.armed) {
            EXPECT_TRUE(armed(s.armed));
        }
    }
    // The loop looked at the runtime list; this makes sure the database row went too.
    EXPECT_EQ(rows("states", "name = 'Beta'"), 0);
}

// The armed look lasts as long as the arming: drawn armed within 0.75 s of the click, plain
// from the first frame after it, with no further click.
TEST_F(StatesPanel, AnArmedDeleteIsDrawnUnarmedOnceItsWindowHasPassed)
{
    add_state("Alpha");
    reload_states_from_db();
    open_panel();
    p.at(10.0);
    click_delete("Alpha");
    p.h.frame();
    EXPECT_TRUE(armed("Alpha"));
    p.at(10.7);
    p.h.frame();
    EXPECT_TRUE(armed("Alpha")) << "0.7 s: still armed";
    p.at(10.8);
    p.h.frame();
    EXPECT_FALSE(armed("Alpha")) << "0.8 s: drawn unarmed";
    // An arming that runs out must delete nothing.
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
}

TEST_F(StatesPanel, MoreThanEightStatesShowASearchFieldThatFiltersByName)
{
    // Eight is the largest count without a search field; the ninth state added below brings it up.
    for (int i = 0; i < 8; i++) add_state("State " + std::to_string(i));
    reload_states_from_db();
    open_panel();
    EXPECT_FALSE(p.shows("Search states"));
    ui_states_panel_hide();
    add_state("Zebra");
    reload_states_from_db();
    open_panel();
    ASSERT_TRUE(p.shows("Search states"));
    p.click("Search states");
    // Typed in lower case, so the match with "Zebra" has to ignore case.
    p.type("zeb");
    p.h.frame();
    EXPECT_TRUE(p.shows("Zebra"));
    EXPECT_FALSE(p.shows("State 3"));
    click_delete("Zebra");
    // The second click must fall within the 0.75 s window of the first to confirm the delete.
    p.at(0.2);
    click_delete("Zebra");
    p.h.frame();
    // With the filter on, a row's place on screen differs from its place in the full list, so a
    // delete by screen position could hit another state.
    EXPECT_EQ(rows("states", "name = 'Zebra'"), 0) << "the clicked row's state";
    EXPECT_EQ(rows("states", "1"), 8);
}

TEST_F(StatesPanel, EditOpensTheEditorOnTheRowsStateThroughTheStatesModule)
{
    std::string alpha = add_state("Alpha");
    add_state("Beta");
    reload_states_from_db();
    open_panel();
    // The edit icon has no armed form, so the same handle is passed twice.
    click_icon("Alpha", kIconEdit, kIconEdit);
    p.h.frame();
    EXPECT_TRUE(ui_edit_state_panel_is_visible());
    EXPECT_EQ(std::string(ctx->editing_state_id), alpha);
    EXPECT_STREQ(es_testing_name(), "Alpha");
    // Closed first, so that the last check proves the bad id did not open the editor again.
    ui_edit_state_panel_close();
    open_state_editor("not-an-id");
    EXPECT_STREQ(ctx->editing_state_id, "") << "only a 36-character id is taken";
    EXPECT_FALSE(ui_edit_state_panel_is_visible());
}
