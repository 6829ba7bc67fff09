// ctest-labels: objectedit
// The context controller drawn in the headless UI over the real context selection, outline,
// label buffer and label moves (four resident row labels 11, 22, 33, 44): the buttons each state
// enables and the icons it shows, the "Data" button of a cell, the two-click delete of a label
// against the one-click delete of a heading, a held move button's repeats, and where the panel
// opens.
#include "panels/ui_context_controller_panel.h"

#include "axes/headings.h"
#include "axes/labels.h"
#include "editors/ui_context_panel.h"
#include "maps/maps_open.h"
#include "panels/ui_context_controller_panel_testing.h"
#include "shell/g3.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"
#include "support/row_outline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint64_t g_now_ms = 0;
std::vector<double> g_frame_requests;  // seconds, as the window loop was asked
std::vector<std::string> g_icon_labels;
const uint32_t kDimmed = 0x4D000000u;

class ContextController : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        map_id = add_map(ws);
        uuid_set(ctx->current_map_id, map_id.c_str());
        ps.init();
        ps.at(20.0);
        g_now_ms = 100000;
        ui_cc_panel_testing_set_clock([] { return g_now_ms; });
        headings_register_hooks();
        labels_register_hooks();
        headings_edit_register_hooks();
        label_selection_register_hooks();
        context_panel_init();
        row_outline_reset();
        row_outline_put({11, 22, 33, 44});
        ui_cc_panel_init(&ps.h.ctx);
        saved_hooks = g3_hooks();
    }
    void TearDown() override
    {
        g3_set_hooks(&saved_hooks);
        ui_cc_panel_shutdown();
        ui_cc_panel_testing_set_clock(nullptr);
        context_panel_shutdown();
        row_outline_reset();
        g_context_panel_hooks = {};
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_outline_labels_hooks = {};
        g_label_selection_hooks = {};
        ps.done();
        MapContextTest::TearDown();
    }
    static std::vector<uint64_t> rows() { return row_outline_hashes(); }
    void select_row_label(uint64_t hash, int64_t index)
    {
        ContextSelection* s = context_selection();
        s->kind = CONTEXT_SEL_ROW_LABEL;
        s->row_hash = hash;
        s->row_index = index;
        s->state = CCS_ROW_LABEL;
        ui_cc_panel_open(CCS_ROW_LABEL);
        ps.h.frame();
    }
    // The slots' icon commands of the last frame, in slot order.
    std::vector<UiCmd> slot_icons()
    {
        std::vector<UiCmd> out;
        for (const UiCmd& c : ps.h.backend.cmds)
            if (c.kind == UI_CMD_ICON && c.as.icon.rect.y > ui_panel_rect(panel()).y + 30.0f) out.push_back(c);
        return out;
    }
    UiPanel* panel()
    {
        for (uint32_t i = 0; i < ps.h.ctx.panel_count; i++)
            if (strcmp(ui_panel_name(ui_panel_at_index(&ps.h.ctx, i)), "context_controller") == 0)
                return ui_panel_at_index(&ps.h.ctx, i);
        return nullptr;
    }
    UiRect slot_rect(int slot) { return slot_icons().at((size_t)slot).as.icon.rect; }
    void click_slot(int slot)
    {
        UiRect r = slot_rect(slot);
        ps.h.click(r.x + r.w * 0.5f, r.y + r.h * 0.5f);
    }
    // An idle window draws a frame only when asked or on input: what the panel asks for.
    void record_frame_requests()
    {
        G3Hooks h = g3_hooks();
        h.request_frame_in = [](double s) { g_frame_requests.push_back(s); };
        g3_set_hooks(&h);
        g_frame_requests.clear();
    }
    // Moves the pointer onto a slot and presses it there, without releasing.
    void press_slot(int slot)
    {
        UiRect r = slot_rect(slot);
        float x = r.x + r.w * 0.5f, y = r.y + r.h * 0.5f;
        ps.h.mouse(x, y);
        ps.h.frame();
        ps.h.press(x, y);
        ps.h.frame();
    }

    PanelShapeHarness ps;
    std::string map_id;
    G3Hooks saved_hooks;
};

}  // namespace

TEST_F(ContextController, EachStateEnablesItsButtonsAndShowsItsIcons)
{
    struct Case {
        const char* name;
        uint32_t state;
        std::vector<int> enabled;
        std::vector<int> icons;
        bool data;
    };
    const Case cases[] = {
        {"cell", CCS_CELL, {}, {0, 1, 4, 5, 7, 8, 9, 10}, true},
        {"row heading", CCS_ROW_HEADING, {0, 1, 4, 5}, {0, 1, 4, 5, 7, 8, 9, 10}, false},
        {"column label", CCS_COL_LABEL, {0, 1, 2, 3, 4, 5, 7}, {2, 3, 4, 6, 7, 8, 9, 10}, false},
        {"column heading", CCS_COL_HEADING, {0, 1, 4, 5}, {2, 3, 4, 6, 7, 8, 9, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_cc_panel_open(c.state);
        ps.h.frame();
        std::vector<int> enabled, icons;
        int dimmed = 0;
        for (int k = 0; k < CONTEXT_CONTROLLER_BUTTONS; k++) {
            if (ui_cc_panel_slot_enabled(k)) enabled.push_back(k);
            icons.push_back(ui_cc_panel_slot_icon(k));
        }
        for (const UiCmd& ic : slot_icons()) dimmed += ic.as.icon.color == kDimmed;
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(icons, c.icons);
        EXPECT_EQ(dimmed, CONTEXT_CONTROLLER_BUTTONS - (int)c.enabled.size());
        EXPECT_EQ(ps.shows("Data"), c.data);
    }
    // The context selection enables select all after a heading's open; a disabled slot is inert.
    g_context_controller_hooks.set_button_visible(6, 1);
    EXPECT_TRUE(ui_cc_panel_slot_enabled(6));
    ui_cc_panel_open(CCS_CELL);
    ps.h.frame();
    click_slot(0);
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_NONE);
    ps.click("Data");
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_DATA);
}

TEST_F(ContextController, ALabelDeletesOnASecondClickWithinTheWindowAndAHeadingAtOnce)
{
    select_row_label(22, 1);
    click_slot(5);
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_NONE);
    ps.at(ps.h.backend.now + 0.8);
    click_slot(5);  // the arming lapsed: this click arms again
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_NONE);
    ps.at(ps.h.backend.now + 0.5);
    click_slot(5);
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_DELETE);

    ui_cc_panel_open(CCS_ROW_HEADING);
    ps.h.frame();
    click_slot(5);
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_DELETE);
}

TEST_F(ContextController, AHeldMoveButtonStepsAtTheTickThenAfter300msThenEvery60ms)
{
    select_row_label(11, 0);
    press_slot(1);
    EXPECT_EQ(ui_cc_panel_pending_action(), (uint32_t)CC_ACTION_MOVE_FORWARD);
    ui_cc_panel_tick();
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 11, 33, 44}));
    ps.h.in.down[0] = 1;  // still held
    struct Step {
        uint64_t after_ms;
        std::vector<uint64_t> rows;
    };
    const Step steps[] = {
        {299, {22, 11, 33, 44}},  // not yet
        {1, {22, 33, 11, 44}},    // 300 ms
        {30, {22, 33, 11, 44}},
        {30, {22, 33, 44, 11}},   // 60 ms after the last step
    };
    for (const Step& s : steps) {
        g_now_ms += s.after_ms;
        ps.h.in.down[0] = 1;
        ps.h.frame();
        EXPECT_EQ(rows(), s.rows) << "after " << s.after_ms;
    }
    // Released: the hold stops at once.
    ps.h.release();
    ps.h.frame();
    g_now_ms += 500;
    ps.h.frame();
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 33, 44, 11}));
}

TEST_F(ContextController, KeepsItsPlaceWhenAskedAndSitsTopLeftInFreeLayout)
{
    ui_cc_panel_open(CCS_ROW_LABEL);
    ps.h.frame();
    ui_panel_set_pos(panel(), UiVec2{5.0f, 7.0f});
    ui_cc_panel_keep_place();
    ui_cc_panel_hide();
    ui_cc_panel_open(CCS_COL_LABEL);
    EXPECT_TRUE(ui_cc_panel_is_visible());
    EXPECT_EQ(ui_panel_rect(panel()).x, 5.0f);
    EXPECT_EQ(ui_panel_rect(panel()).y, 7.0f);
    // Without keep-place, a hidden panel opens centred.
    ui_cc_panel_hide();
    ui_cc_panel_open(CCS_ROW_LABEL);
    EXPECT_NE(ui_panel_rect(panel()).x, 5.0f);

    g3_map_set_decoupled(map_id.c_str(), 1);
    ui_cc_panel_open(CCS_ROW_LABEL);
    EXPECT_EQ(ui_panel_rect(panel()).x, 0.0f);
    EXPECT_EQ(ui_panel_rect(panel()).y, 0.0f);
}

TEST_F(ContextController, AHoldEndsWhenThePanelHides)
{
    select_row_label(11, 0);
    press_slot(1);
    ui_cc_panel_tick();
    ASSERT_EQ(rows(), (std::vector<uint64_t>{22, 11, 33, 44}));
    // Escape hides the panel while the button is still down; picked again, the panel comes back
    // where it was, under the pointer that is still held.
    ui_cc_panel_hide();
    ui_cc_panel_keep_place();
    ui_cc_panel_open(CCS_ROW_LABEL);
    g_now_ms += 500;
    ps.h.in.down[0] = 1;
    ps.h.frame();
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 11, 33, 44}));
}

TEST_F(ContextController, AHoldWithThePointerStillAsksForTheFrameOfItsNextStep)
{
    record_frame_requests();
    select_row_label(11, 0);
    press_slot(1);
    ui_cc_panel_tick();
    ASSERT_FALSE(g_frame_requests.empty());
    EXPECT_DOUBLE_EQ(g_frame_requests.back(), 0.3);
    g_now_ms += 300;
    ps.h.in.down[0] = 1;
    ps.h.frame();
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 33, 11, 44}));
    EXPECT_DOUBLE_EQ(g_frame_requests.back(), 0.06);
}

TEST_F(ContextController, AnArmedDeleteAsksForTheFrameThatEndsItsWindow)
{
    record_frame_requests();
    select_row_label(22, 1);
    click_slot(5);
    ASSERT_FALSE(g_frame_requests.empty());
    EXPECT_NEAR(g_frame_requests.back(), 0.75, 1e-9);
}
