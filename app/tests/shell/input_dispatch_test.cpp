// ctest-labels: wiring shell
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/input.h"
#include "shell/input_dispatch.h"
#include "shell/input_testing.h"
#include "shell/keybind.h"
#include "shell/keybind_testing.h"
#include "shell/ui_controls_panel.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>

// Feeds made-up key, wheel and Shift events to the input dispatcher and checks which action each
// one reaches. Hooks installed by the fixture answer the dispatcher's questions from the flags in
// this record and count its calls here too, so a test sets flags, sends events and reads the
// counters. Actions without a hook show up in the input snapshot or in the controls panel instead.
// The record is file-wide because the hooks are lambdas without captures, and SetUp zeroes it so
// that no count carries over from an earlier test.
static struct {
    bool map_mode, map_ready, unsaved;
    int saves, graph_scrolls, data_scrolls, multi_begins, multi_ends;
    bool panel_takes_keys;
} f;

class Dispatch : public ::testing::Test {
protected:
    UiHarness h;
    void SetUp() override
    {
        f = {};
        g3_testing_reset();
        keybind_testing_reset();
        keybind_init(nullptr);
        input_testing_reset();
        input_init();
        h.init();
        ui_kit_testing_set_window_size(1280, 800);
        ui_controls_panel_init(&h.ctx);
        input_dispatch_set_ui(&h.ctx);
        InputDispatchHooks hooks = {};
        hooks.map_mode = [] { return f.map_mode; };
        hooks.map_view_ready = [] { return f.map_ready; };
        hooks.canvas_unsaved = [] { return f.unsaved; };
        hooks.save_map = [] { f.saves++; };
        hooks.node_graph_scroll = [](float, float, float) { f.graph_scrolls++; };
        hooks.data_panel_scroll = [](float, float, float) { f.data_scrolls++; };
        hooks.focused_panel_key = [](const SappEvent*) { return f.panel_takes_keys; };
        hooks.multi_select_begin = [] { f.multi_begins++; };
        hooks.multi_select_end = [] { f.multi_ends++; };
        input_dispatch_set_hooks(&hooks);
        workspace(true);
    }
    void TearDown() override
    {
        // The context is a member of this fixture, so the dispatcher has to let go of it before
        // the fixture is destroyed.
        input_dispatch_set_ui(nullptr);
        InputDispatchHooks none = {};
        input_dispatch_set_hooks(&none);
        keybind_testing_reset();
        input_testing_reset();
    }
    void workspace(bool on)
    {
        uuid_set(g3_context()->current_workspace_id, on ? "11111111-1111-1111-1111-111111111111" : UUID_NONE_TEXT);
    }
    // As the event callback does: dispatcher first, then the snapshot.
    void send(SappEventType type, int code, uint32_t mods = 0)
    {
        SappEvent e = {};
        e.type = type;
        e.key_code = code;
        e.modifiers = mods;
        e.mouse_x = 2000;  // away from every panel
        e.mouse_y = 2000;
        input_dispatch_event(&e);
        input_handle_event(&e);
    }
    // Both events carry the same modifiers. Flags such as escape_pressed outlast the release and
    // can be read afterwards, but nav_held does not, so tests of held keys call send() directly.
    void press(int code, uint32_t mods = 0)
    {
        send(SAPP_EVENTTYPE_KEY_DOWN, code, mods);
        send(SAPP_EVENTTYPE_KEY_UP, code, mods);
    }
    InputState* in() { return input_state(); }
    bool controls_visible() { return ui_panel_is_visible(ui_controls_panel()); }
};

TEST_F(Dispatch, WithoutAWorkspaceOnlyEscapeAndEnterCount)
{
    workspace(false);
    // With unsaved changes in place, a save count of 0 can only come from the missing workspace.
    f.unsaved = true;
    press('S', SAPP_MODIFIER_CTRL);
    press('P', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    press('N', SAPP_MODIFIER_CTRL);
    press(SAPP_KEYCODE_LEFT);
    EXPECT_EQ(f.saves, 0);
    EXPECT_FALSE(controls_visible());
    EXPECT_EQ(in()->new_note_pressed, 0);
    // nav_just_pressed holds one bit for each navigation action, so a sum of zero rules out a
    // fresh press of any of them.
    EXPECT_EQ(in()->nav_held[0] + in()->nav_just_pressed, 0);
    press(SAPP_KEYCODE_ESCAPE);
    press(SAPP_KEYCODE_ENTER);
    EXPECT_EQ(in()->escape_pressed, 1);
    EXPECT_EQ(in()->confirm_pressed, 1);
}

TEST_F(Dispatch, ShortcutsRunTheirActions)
{
    press('S', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(f.saves, 0) << "nothing unsaved";
    f.unsaved = true;
    press('S', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(f.saves, 1);
    uint32_t batch = 0;
    // The save hook only counts and leaves f.unsaved true, so the open batch alone stops the next
    // Ctrl+S and the count stays at 1.
    net_client_save_batch_begin("m", &batch);
    press('S', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(f.saves, 1) << "a save batch is still in flight";

    press('N', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(in()->new_note_pressed, 1);
    // One shortcut both opens and closes the panel, so the second press must still get through
    // while the panel is showing.
    press('P', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    EXPECT_TRUE(controls_visible());
    press('P', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    EXPECT_FALSE(controls_visible());
}

TEST_F(Dispatch, NavigationKeysAreHeldUntilReleased)
{
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_UP);
    EXPECT_EQ(in()->nav_held[KB_PAN_UP], 1);
    EXPECT_EQ(in()->nav_just_pressed, 1u << KB_PAN_UP);
    in()->nav_just_pressed = 0;  // the map view reads and clears it
    // The key is still held from the first event, so this one sets no new bit. A reader that
    // clears the mask sees one press however long the key repeats.
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_UP);  // a repeat
    EXPECT_EQ(in()->nav_just_pressed, 0);
    // The release ends it whatever the modifiers are by then.
    send(SAPP_EVENTTYPE_KEY_UP, SAPP_KEYCODE_UP, SAPP_MODIFIER_SHIFT);
    EXPECT_EQ(in()->nav_held[KB_PAN_UP], 0);
    // The release above brought nav_held back to 0, so a match that ignored Alt would show here as
    // 1.
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_UP, SAPP_MODIFIER_ALT);
    EXPECT_EQ(in()->nav_held[KB_PAN_UP], 0) << "extra modifiers do not match";
}

TEST_F(Dispatch, AMapStillLoadingTakesNoShortcutsButTheSnapshotStillSeesEvents)
{
    f.map_mode = true;
    f.unsaved = true;
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_CONTROL, SAPP_MODIFIER_CTRL);
    press('S', SAPP_MODIFIER_CTRL);
    // Checked before Escape is sent, because that event carries no modifier bits and a key event
    // can clear a modifier it does not report.
    EXPECT_TRUE(input_ctrl_held());
    press(SAPP_KEYCODE_ESCAPE);
    EXPECT_EQ(f.saves, 0);
    EXPECT_EQ(in()->escape_pressed, 0);
    // Only readiness changes here, so the save that follows shows that loading was what held the
    // shortcut back.
    f.map_ready = true;
    press('S', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(f.saves, 1);
}

TEST_F(Dispatch, WheelGoesToTheDataListWithAMapAndToTheGraphWithout)
{
    send(SAPP_EVENTTYPE_MOUSE_SCROLL, 0);
    EXPECT_EQ(f.graph_scrolls, 1);
    // Stands for a map that has finished loading. The graph count must stay at 1 afterwards, since
    // a wheel event goes to one receiver and not to both.
    f.map_mode = f.map_ready = true;
    send(SAPP_EVENTTYPE_MOUSE_SCROLL, 0);
    EXPECT_EQ(f.data_scrolls, 1);
    EXPECT_EQ(f.graph_scrolls, 1);
}

TEST_F(Dispatch, AFocusedFieldKeepsItsKeys)
{
    // No frame is drawn in this test, so 42 belongs to no real field. A focus id being set is
    // enough to hold the keys back.
    h.ctx.focus_id = 42;
    press(SAPP_KEYCODE_LEFT);
    press('N', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(in()->nav_held[0] + in()->nav_just_pressed + in()->new_note_pressed, 0);
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT);
    EXPECT_EQ(f.multi_begins, 0);
    press(SAPP_KEYCODE_ESCAPE);
    EXPECT_EQ(in()->escape_pressed, 1) << "Escape still reaches the field";
    // Puts escape_pressed back to 0, otherwise the flag from the press above would hide whether
    // the next one got through.
    input_clear();
    f.panel_takes_keys = true;
    press(SAPP_KEYCODE_ESCAPE);
    EXPECT_EQ(in()->escape_pressed, 0) << "the panel that handled Escape keeps it";
}

TEST_F(Dispatch, ShiftStartsAndEndsAMultiSelection)
{
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT);
    EXPECT_EQ(f.multi_begins, 1);
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_RIGHT_SHIFT, SAPP_MODIFIER_SHIFT);
    EXPECT_EQ(f.multi_begins, 1) << "Shift was already held";
    // The modifier bits tell the two releases apart: this one still reports Shift because the
    // right key is down, while the last one reports 0 and ends the selection.
    send(SAPP_EVENTTYPE_KEY_UP, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT);
    EXPECT_EQ(f.multi_ends, 0) << "the other Shift is still held";
    send(SAPP_EVENTTYPE_KEY_UP, SAPP_KEYCODE_RIGHT_SHIFT, 0);
    EXPECT_EQ(f.multi_ends, 1);
}

TEST_F(Dispatch, WhileTheControlsPanelWaitsKeysGoToItAlone)
{
    press('P', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    ASSERT_TRUE(controls_visible());
    // Start capturing "Pan left" by clicking its key box, found by its text.
    h.frame();
    auto boxes = h.commands_of(UI_CMD_TEXT);
    const UiCmd* left = nullptr;
    // Keeps the first text that is exactly "Left". The capture check further down confirms that it
    // was the key box of KB_PAN_LEFT.
    for (const UiCmd& c : boxes)
        if (std::string(c.as.text.str) == "Left" && !left) left = &c;
    ASSERT_NE(left, nullptr);
    float x = left->as.text.x, y = left->as.text.y;
    h.mouse(x, y);
    h.frame();
    h.press(x, y);
    h.frame();
    h.release();
    ASSERT_EQ(ui_controls_panel_capture(), KB_PAN_LEFT);
    ASSERT_TRUE(ui_controls_panel_waiting_for_key());

    // Makes Ctrl+S a shortcut that would save if it slipped past the waiting panel.
    f.unsaved = true;
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT);
    send(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_CONTROL, SAPP_MODIFIER_CTRL);
    EXPECT_TRUE(ui_controls_panel_waiting_for_key()) << "modifier keys alone keep it waiting";
    send(SAPP_EVENTTYPE_KEY_DOWN, 'S', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(f.saves, 0) << "no other shortcut runs";
    EXPECT_FALSE(ui_controls_panel_waiting_for_key());
    EXPECT_STREQ(ui_controls_panel_message(), "Ctrl+S is already bound to: Save the current map");
    // A refused key ends the capture but changes nothing: the action keeps the Left key it had
    // before.
    KeyBinding b = keybind_current(KB_PAN_LEFT);
    EXPECT_EQ(b.keycode, SAPP_KEYCODE_LEFT);
}
