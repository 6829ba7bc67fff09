// ctest-labels: wiring shell ui filesafety
#include "shell/g3_testing.h"
#include "shell/keybind.h"
#include "shell/keybind_testing.h"
#include "shell/ui_controls_panel.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>
#include <string>

// Drives the controls panel without a real window and checks what it draws and how it assigns
// keys. Each test starts with reset key bindings and a visible panel that has drawn one frame.
// Tests click a key box by its caption, send a key to the capture handler, and then look at the
// drawn texts, the capture state and the binding itself. Clicks find their target in the recorded
// draw commands, so a frame must have been drawn before the first click.
class ControlsPanel : public ::testing::Test {
protected:
    UiHarness h;
    void SetUp() override
    {
        g3_testing_reset();
        keybind_testing_reset();
        keybind_init(nullptr);
        h.init();
        ui_kit_testing_set_window_size(1280, 800);
        ui_controls_panel_init(&h.ctx);
        // The toggle opens the panel here. Size and position are set afterwards, because opening
        // places the panel itself.
        ui_controls_panel_toggle(UiRect{0, 0, 1280, 800});
        // Tall enough to show every row without scrolling.
        ui_panel_set_size(ui_controls_panel(), UiVec2{600, 1200});
        ui_panel_set_pos(ui_controls_panel(), UiVec2{0, 0});
        h.frame();
    }
    // Bindings outlive the fixture, so a key assigned in one test would otherwise reach later
    // tests in the same process.
    void TearDown() override { keybind_testing_reset(); }
    bool has_text(const std::string& s)
    {
        for (const std::string& t : h.backend.texts)
            if (t == s) return true;
        return false;
    }
    // Clicks the n-th text command that reads `s` (a key box's caption).
    void click_text(const std::string& s, int nth = 0)
    {
        for (const UiCmd& c : h.backend.cmds) {
            // The count falls only for texts that match, because the earlier conditions
            // short-circuit. With nth = 1 the first match is skipped and the second, now at 0, is
            // clicked.
            if (c.kind != UI_CMD_TEXT || std::string(c.as.text.str, c.as.text.len) != s || nth-- > 0) continue;
            h.click(c.as.text.x, c.as.text.y);
            return;
        }
        // FAIL returns from this helper only, so the test goes on and its next check fails as
        // well.
        FAIL() << "no text " << s;
    }
    // The key goes straight to the capture handler, and the frame after it redraws the captions
    // that the tests read.
    void key(int code, uint32_t mods = 0)
    {
        SappEvent e = {};
        e.type = SAPP_EVENTTYPE_KEY_DOWN;
        e.key_code = code;
        e.modifiers = mods;
        ui_controls_panel_handle_capture_key(&e);
        h.frame();
    }
};

TEST_F(ControlsPanel, ListsEveryShortcutAndGesture)
{
    for (const char* s : {"Pan left", "Rectangle selection", "Shift + Left-click drag", "Ctrl+Shift+P", "F11",
                          "Ctrl+C", "Create a new note", "Right-click drag"}) {
        EXPECT_TRUE(has_text(s)) << s;
    }
    // has_text compares whole strings, so a longer text that merely contains these words would not
    // count.
    EXPECT_FALSE(has_text("Cectangle selection"));
    EXPECT_FALSE(has_text("Ctrl+A")) << "select-all has no row";
}

TEST_F(ControlsPanel, APressedKeyIsAssigned)
{
    click_text("=");  // Zoom in
    ASSERT_EQ(ui_controls_panel_capture(), KB_ZOOM_IN);
    EXPECT_TRUE(has_text("Press any key\xE2\x80\xA6"));
    EXPECT_TRUE(has_text("Press a key to assign \xE2\x80\x94 Escape to cancel."));
    // Stands for Ctrl pressed with no usable key code. The panel must go on waiting for the full
    // combination.
    key(SAPP_KEYCODE_INVALID, SAPP_MODIFIER_CTRL);
    EXPECT_EQ(ui_controls_panel_capture(), KB_ZOOM_IN) << "a key without a code keeps it waiting";
    key('K', SAPP_MODIFIER_CTRL);
    EXPECT_EQ(ui_controls_panel_capture(), CP_NO_CAPTURE);
    EXPECT_TRUE(has_text("Ctrl+K"));
    EXPECT_FALSE(has_text("Press a key to assign \xE2\x80\x94 Escape to cancel."));
}

TEST_F(ControlsPanel, ClickingTheCapturedBoxOrEscapeStopsWithoutAChange)
{
    click_text("=");
    ASSERT_EQ(ui_controls_panel_capture(), KB_ZOOM_IN);
    // While a box is capturing, its caption is this prompt, so the prompt is what has to be
    // clicked to stop it.
    click_text("Press any key\xE2\x80\xA6");
    EXPECT_EQ(ui_controls_panel_capture(), CP_NO_CAPTURE);
    click_text("=");
    key(SAPP_KEYCODE_ESCAPE);
    EXPECT_EQ(ui_controls_panel_capture(), CP_NO_CAPTURE);
    EXPECT_EQ(keybind_current(KB_ZOOM_IN).keycode, SAPP_KEYCODE_EQUAL);
}

TEST_F(ControlsPanel, ReadOnlyBoxesDoNotCapture)
{
    click_text("Ctrl+C");
    EXPECT_EQ(ui_controls_panel_capture(), CP_NO_CAPTURE);
}

TEST_F(ControlsPanel, AKeyInUseIsRefusedWithAMessageThatExpires)
{
    click_text("Left");  // Pan left
    ASSERT_EQ(ui_controls_panel_capture(), KB_PAN_LEFT);
    // Ctrl+N belongs to another action. The refusal ends the capture and leaves the old binding in
    // place.
    key('N', SAPP_MODIFIER_CTRL);
    EXPECT_STREQ(ui_controls_panel_message(), "Ctrl+N is already bound to: Create a note");
    EXPECT_EQ(ui_controls_panel_capture(), CP_NO_CAPTURE);
    EXPECT_TRUE(has_text("Ctrl+N is already bound to: Create a note"));
    EXPECT_EQ(keybind_current(KB_PAN_LEFT).keycode, SAPP_KEYCODE_LEFT);
    // Moving the backend's clock just past the limit makes the message expire without a real wait.
    h.backend.now += CP_MESSAGE_SECONDS + 0.1;
    h.frame();
    EXPECT_FALSE(has_text("Ctrl+N is already bound to: Create a note"));
    // Toggling the panel clears it too.
    click_text("Left");
    // A second refusal brings the message back, so that the toggle has something to clear.
    key('N', SAPP_MODIFIER_CTRL);
    ui_controls_panel_toggle(UiRect{0, 0, 1280, 800});
    EXPECT_STREQ(ui_controls_panel_message(), "");
    EXPECT_FALSE(ui_panel_is_visible(ui_controls_panel()));
}

// A stored width of 50 px (a panel dragged to a sliver) comes back as the minimum width with
// its close box, and the panel opens centred with the height its content gives it.
TEST_F(ControlsPanel, KeepsItsMinimumWidthAndOpensCentred)
{
    UiPanel* p = ui_controls_panel();
    // The narrow size is set while the panel is hidden, so that the next toggle has to correct it
    // on opening.
    ui_controls_panel_toggle(UiRect{0, 0, 1280, 800});  // hide
    p->preferred_size = UiVec2{50.0f, 0.0f};
    ui_panel_set_size(p, UiVec2{50.0f, 600.0f});
    ui_controls_panel_toggle(UiRect{0, 0, 1280, 800});
    h.frame();
    h.frame();
    const float min_w = 30.0f * ui_theme(&h.ctx)->font_md_px;
    EXPECT_GE(p->w, min_w);
    EXPECT_GE(p->preferred_size.x, min_w) << "the corrected width is what gets stored";
    // 640 and 400 are half of the 1280 by 800 window. SetUp had put the panel at 0, 0, so
    // reopening must have moved it.
    EXPECT_NEAR(p->x + p->w * 0.5f, 640.0f, 1.0f);
    EXPECT_NEAR(p->y + p->h * 0.5f, 400.0f, 1.0f);
}
