// ctest-labels: objectedit cellpanel
// The cell-state panel on a real database and the headless UI: the looks of labels mode with
// some, all and none of the labels carrying a state and the one bulk toggle a click makes, zero
// hashes left out, a participant's looks from its mirror, and cell mode over the context
// actions' multi-cell target (a toggle asks for fresh counts, an off-screen rectangle shows
// nothing lit and changes nothing, a hide drops the target); a list longer than the panel
// scrolls under the wheel to its last state.
#include "editors/ui_cell_state_panel.h"

#include "axes/cell_state_model.h"
#include "editors/ui_context_panel.h"
#include "states/label_states.h"
#include "states/states.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

int g_count_requests = 0;

class CellStatePanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        std::string map_id = add_map(ws);
        uuid_set(ctx->current_map_id, map_id.c_str());
        s = add_state("Overdue");
        t = add_state("Done");
        reload_states_from_db();
        ps.init();
        ui_cell_state_panel_init(&ps.h.ctx);
        context_panel_init();
        g_count_requests = 0;
        g_states_hooks.state_counts_refresh = [] { g_count_requests++; };
    }
    void TearDown() override
    {
        ui_cell_state_panel_hide();
        context_panel_shutdown();
        g_states_hooks = {};
        g_cell_state_panel_hooks = {};
        g_context_panel_hooks = {};
        ps.done();
        MapContextTest::TearDown();
    }
    int assigned(const std::string& state)
    {
        return std::stoi(duck_one("SELECT COUNT(*) FROM label_state_assignments WHERE state_id = '" + state + "';"));
    }

    PanelShapeHarness ps;
    std::string s, t;
};

}  // namespace

TEST_F(CellStatePanel, LabelsModeShowsSomeAllNoneAndAClickMakesItAllOrNothing)
{
    const uint64_t two[] = {101, 102};
    add_label_state_bulk(2, s.c_str(), two, 2);
    ASSERT_EQ(assigned(s), 2);
    const uint64_t labels[] = {101, 0, 102, 103};  // the zero hash is left out
    g_cell_state_panel_hooks.show_labels(2, labels, 4, "3 labels");
    EXPECT_TRUE(g_cell_state_panel_hooks.is_labels_mode());
    EXPECT_EQ(csp_label_pair_contains(s.c_str()), 2);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_SOME);
    EXPECT_EQ(csp_state_look(t.c_str()), CSP_LOOK_NONE);

    // A click on the row, through the drawn panel.
    ps.h.frame();
    ps.click("Overdue");
    EXPECT_EQ(assigned(s), 3);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_ALL);
    ps.click("Overdue");
    EXPECT_EQ(assigned(s), 0);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_NONE);
    // Another state's labels were never touched.
    EXPECT_EQ(assigned(t), 0);
}

TEST_F(CellStatePanel, ManyLabelsCountAcrossBitWordsAndResultChunks)
{
    // 3,000 panel labels (more than a result chunk of assignments, more than one bit word per
    // state), shown with a repeat and a zero; S on 2,500 of them, T only on labels outside.
    // Scattered like stored label hashes, so that some of them meet in the panel's index.
    auto scattered = [](uint64_t i) {
        uint64_t z = i * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) | 1;
    };
    std::vector<uint64_t> labels, carried, outside;
    for (uint64_t i = 1; i <= 3000; i++) labels.push_back(scattered(i));
    labels.push_back(0);
    labels.push_back(labels[0]);
    for (int i = 0; i < 2500; i++) carried.push_back(labels[(size_t)i]);
    for (uint64_t i = 5001; i <= 5100; i++) outside.push_back(scattered(i));
    add_label_state_bulk(2, s.c_str(), carried.data(), (int32_t)carried.size());
    add_label_state_bulk(2, t.c_str(), outside.data(), (int32_t)outside.size());
    ASSERT_EQ(assigned(s), 2500);
    ui_cell_state_panel_show_labels(2, labels.data(), (int32_t)labels.size(), "3000 labels");
    EXPECT_EQ(csp_label_pair_contains(s.c_str()), 2500);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_SOME);
    EXPECT_EQ(csp_label_pair_contains(t.c_str()), 0);
    EXPECT_EQ(csp_state_look(t.c_str()), CSP_LOOK_NONE);
    // The last 500 too: all of them, the repeat and the zero not waited for.
    add_label_state_bulk(2, s.c_str(), labels.data() + 2500, 500);
    csp_rebuild_label_pairs();
    EXPECT_EQ(csp_label_pair_contains(s.c_str()), 3000);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_ALL);
}

TEST_F(CellStatePanel, AParticipantReadsItsLooksFromTheMirror)
{
    ctx->viewing_host_workspace = 1;
    LabelStateMirrorEntry e{};
    e.axis = 1;
    e.label_hash = 7;
    uuid_set(e.state_id, s.c_str());
    arrput(ctx->label_state_mirror, e);
    arrput(ctx->label_state_mirror, e);  // held twice: the label still counts once
    const uint64_t labels[] = {7, 8};
    ui_cell_state_panel_show_labels(1, labels, 2, "2 labels");
    EXPECT_EQ(csp_label_pair_contains(s.c_str()), 1);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_SOME);
    arrfree(ctx->label_state_mirror);
}

TEST_F(CellStatePanel, CellModeTogglesTheMultiCellTargetAndHidingDropsIt)
{
    const uint64_t rows_[] = {11, 12}, cols_[] = {21, 21};
    open_multi_cell_custom_state_panel_set(rows_, cols_, 2);
    ASSERT_TRUE(ui_cell_state_panel_is_visible());
    EXPECT_FALSE(ui_cell_state_panel_is_labels_mode());
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_NONE);
    csp_toggle_state(s.c_str());
    EXPECT_TRUE(has_manual_state(11, 21, s.c_str()));
    EXPECT_TRUE(has_manual_state(12, 21, s.c_str()));
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_ALL);
    EXPECT_EQ(g_count_requests, 1);

    // A rectangle of slots with no label on screen: nothing is lit and a click changes nothing.
    open_multi_cell_custom_state_panel(0, 3, 0, 3);
    EXPECT_EQ(csp_state_look(s.c_str()), CSP_LOOK_NONE);
    csp_toggle_state(t.c_str());
    EXPECT_FALSE(has_manual_state(11, 21, t.c_str()));

    uint64_t rh = 0, ch = 0;
    EXPECT_TRUE(context_panel_cell_state_target(&rh, &ch));
    ui_cell_state_panel_hide();
    EXPECT_FALSE(context_panel_cell_state_target(&rh, &ch));
    EXPECT_FALSE(ui_cell_state_panel_is_visible());
}

TEST_F(CellStatePanel, AnExplicitSetIsNoLongerOutlinedOnceItsTargetIsDropped)
{
    // The free-layout map outlines the cells of the explicit set while the panel acts on them.
    const uint64_t rows_[] = {11, 12}, cols_[] = {21, 21};
    open_multi_cell_custom_state_panel_set(rows_, cols_, 2);
    ASSERT_TRUE(g_context_panel_hooks.multi_cell_set_contains(11, 21));
    ui_cell_state_panel_hide();
    EXPECT_FALSE(g_context_panel_hooks.multi_cell_set_contains(11, 21));
    open_multi_cell_custom_state_panel_set(rows_, cols_, 2);
    context_panel_clear_selection();
    EXPECT_FALSE(g_context_panel_hooks.multi_cell_set_contains(12, 21));
}

TEST_F(CellStatePanel, AStateWithAMalformedIdFromTheHostTogglesNothingOnACell)
{
    // A host's snapshot is peer data: an id that is no UUID still lists its state.
    static StateWire w[2];
    w[0] = {};
    snprintf(w[0].id, sizeof w[0].id, "%s", s.c_str());
    snprintf(w[0].name, sizeof w[0].name, "Overdue");
    w[1] = {};
    snprintf(w[1].id, sizeof w[1].id, "not-an-id");
    snprintf(w[1].name, sizeof w[1].name, "Odd");
    ui_apply_state_snapshot(w, 2);
    const uint64_t rows_[] = {11}, cols_[] = {21};
    open_multi_cell_custom_state_panel_set(rows_, cols_, 1);
    ps.h.frame();
    ps.click("Odd");
    EXPECT_FALSE(has_manual_state(11, 21, "not-an-id"));
    EXPECT_TRUE(ui_cell_state_panel_is_visible());
    // Labels mode takes it as a state the database refuses: nothing is stored.
    const uint64_t labels[] = {101};
    ui_cell_state_panel_show_labels(1, labels, 1, "1 label");
    ps.h.frame();
    ps.click("Odd");
    EXPECT_EQ(duck_one("SELECT COUNT(*) FROM label_state_assignments;"), "0");
}

TEST_F(CellStatePanel, ThirtyStatesScrollUnderTheWheelSoTheLastCanBeClicked)
{
    for (int i = 3; i <= 30; i++) add_state("State " + std::to_string(i));
    reload_states_from_db();
    int32_t n = 0;
    const State* states = states_runtime_list(&n);
    ASSERT_EQ(n, 30);
    const std::string first = states[0].name.buffer, last = states[n - 1].name.buffer, last_id = states[n - 1].id;
    const uint64_t label[] = {301};
    ui_cell_state_panel_show_labels(1, label, 1, "1 label");
    ps.h.frame();
    ASSERT_TRUE(ps.shows(first));
    ASSERT_FALSE(ps.shows(last)) << "the list is longer than the panel";

    // The wheel over the list, further than the list is long: it stops at the last state.
    const UiCmd* at = ps.last_text(first);
    ps.h.mouse(at->as.text.x + 4.0f, at->as.text.y - 4.0f);
    for (int i = 0; i < 40; i++) {
        ps.h.in.wheel = -1.0f;
        ps.h.frame();
    }
    ps.h.frame();
    ASSERT_TRUE(ps.shows(last));
    EXPECT_FALSE(ps.shows(first)) << "rows scrolled out are not drawn";
    ps.click(last);
    EXPECT_EQ(assigned(last_id), 1);
}

// A state's name starts a gap right of its colour square, not against it.
TEST_F(CellStatePanel, AStateNameStartsAGapRightOfItsSwatch)
{
    const uint64_t labels[] = {101};
    g_cell_state_panel_hooks.show_labels(2, labels, 1, "1 label");
    ps.h.frame();
    const UiCmd* text = ps.last_text("Overdue");
    ASSERT_TRUE(text);
    const UiTheme* th = ui_theme(&ps.h.ctx);
    const UiCmd* swatch = nullptr;  // the last icon-sized square drawn before the name
    for (const UiCmd& c : ps.h.backend.cmds) {
        if (&c == text) break;
        if (c.kind == UI_CMD_RECT_ROUNDED && c.as.rect_rounded.rect.w == th->icon_px &&
            c.as.rect_rounded.rect.h == th->icon_px)
            swatch = &c;
    }
    ASSERT_TRUE(swatch);
    const UiRect sq = swatch->as.rect_rounded.rect;
    EXPECT_GE(text->as.text.x, sq.x + sq.w + th->gap - 0.5f);
}
