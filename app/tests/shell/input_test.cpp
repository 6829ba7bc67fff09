// ctest-labels: wiring shell
#include "shell/input.h"
#include "shell/input_testing.h"

#include <gtest/gtest.h>

// Tests the input snapshot on its own: events go straight to input_handle_event and the result is
// read back through input_state. Time comes from this variable through a fake clock, so the gap
// between two clicks is an exact number and no test has to wait. The fixture resets the module,
// installs the clock and then initialises, in that order, and resets again at the end. Several
// tests call input_clear to stand for the end of a frame and check what it wipes and what it
// keeps.
static uint64_t s_now = 1000;
static uint64_t fake_clock(void) { return s_now; }

static SappEvent ev(SappEventType type, float x = 0, float y = 0, int button = SAPP_MOUSEBUTTON_INVALID)
{
    SappEvent e = {};
    e.type = type;
    e.mouse_x = x;
    e.mouse_y = y;
    e.mouse_button = button;
    return e;
}

static void send(const SappEvent& e) { input_handle_event(&e); }
// The clock does not move between press and release, so the gap between two clicks is just what
// the test adds to s_now.
static void click(int button, float x = 0, float y = 0)
{
    send(ev(SAPP_EVENTTYPE_MOUSE_DOWN, x, y, button));
    send(ev(SAPP_EVENTTYPE_MOUSE_UP, x, y, button));
}
static SappEvent key(SappEventType type, int code, uint32_t mods)
{
    SappEvent e = ev(type);
    e.key_code = code;
    e.modifiers = mods;
    return e;
}

class Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        input_testing_reset();
        s_now = 1000;
        input_testing_set_clock(fake_clock);
        input_init();
    }
    void TearDown() override { input_testing_reset(); }
    InputState* in() { return input_state(); }
};

TEST_F(Input, DoubleClicksNeedTwoPressesUnder250Milliseconds)
{
    struct Case { const char* name; int button; uint64_t gap_ms; bool want; };
    // The limit itself is excluded: presses at 5000 and 5200 make a double click, presses at 5000
    // and 5250 do not.
    const Case cases[] = {
        {"left 200 ms", SAPP_MOUSEBUTTON_LEFT, 200, true},
        {"left 300 ms", SAPP_MOUSEBUTTON_LEFT, 300, false},
        {"left exactly 250 ms", SAPP_MOUSEBUTTON_LEFT, 250, false},
        {"right 100 ms", SAPP_MOUSEBUTTON_RIGHT, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh, because s_now goes back to 5000 and a click remembered from the
        // case before would lie in the future.
        input_testing_reset();
        input_testing_set_clock(fake_clock);
        s_now = 5000;
        input_init();
        click(c.button);
        uint8_t* flag = c.button == SAPP_MOUSEBUTTON_LEFT ? &in()->double_click_left : &in()->double_click_right;
        EXPECT_EQ(*flag, 0) << "the first click after start-up never is one";
        // Ends the frame between the two clicks. The flags are wiped, but the time of the first
        // click must survive for the second to pair with it.
        input_clear();
        s_now += c.gap_ms;
        click(c.button);
        EXPECT_EQ(*flag, c.want ? 1 : 0);
        input_clear();
        EXPECT_EQ(*flag, 0) << "cleared with the frame";
    }
}

TEST_F(Input, ARightDragIsNotTheFirstHalfOfADoubleClick)
{
    send(ev(SAPP_EVENTTYPE_MOUSE_DOWN, 100, 100, SAPP_MOUSEBUTTON_RIGHT));
    // Released 10 px from where it was pressed, which is over the 6 px limit, so the click 100 ms
    // later has nothing to pair with. That click is released where it was pressed and so becomes
    // the first half for the one after it.
    send(ev(SAPP_EVENTTYPE_MOUSE_UP, 110, 100, SAPP_MOUSEBUTTON_RIGHT));
    s_now += 100;
    click(SAPP_MOUSEBUTTON_RIGHT, 110, 100);
    EXPECT_EQ(in()->double_click_right, 0);
    // A release within 6 px keeps it.
    s_now += 100;
    click(SAPP_MOUSEBUTTON_RIGHT, 113, 103);
    EXPECT_EQ(in()->double_click_right, 1);
}

TEST_F(Input, ModifiersFollowTheEventsAndFocus)
{
    send(key(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT));
    send(ev(SAPP_EVENTTYPE_MOUSE_DOWN, 5, 5, SAPP_MOUSEBUTTON_RIGHT));
    EXPECT_TRUE(input_shift_held()) << "a mouse event does not resynchronise";
    EXPECT_EQ(in()->buttons_held[1], 1);
    EXPECT_EQ(in()->buttons_pressed[1], 1);
    send(key(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_RIGHT_CONTROL, SAPP_MODIFIER_SHIFT | SAPP_MODIFIER_CTRL));
    EXPECT_TRUE(input_ctrl_held());
    // A key whose event says Shift is up clears a Shift released elsewhere.
    send(key(SAPP_EVENTTYPE_KEY_DOWN, 'A', SAPP_MODIFIER_CTRL));
    EXPECT_FALSE(input_shift_held());
    EXPECT_TRUE(input_ctrl_held());
    // A key released while another window has the focus sends no event here, so losing the focus
    // has to drop the held modifiers.
    send(ev(SAPP_EVENTTYPE_UNFOCUSED));
    EXPECT_FALSE(input_ctrl_held());

    send(key(SAPP_EVENTTYPE_KEY_DOWN, SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT));
    send(key(SAPP_EVENTTYPE_KEY_UP, SAPP_KEYCODE_LEFT_SHIFT, 0));
    EXPECT_FALSE(input_shift_held());
}

TEST_F(Input, WheelAndPointerArePerEventAndClearedPerFrame)
{
    SappEvent s = ev(SAPP_EVENTTYPE_MOUSE_SCROLL, 40, 50);
    s.scroll_y = 2.5f;
    send(s);
    // The second event replaces the first: the wheel reads -1.0, not the sum of 1.5.
    s.scroll_y = -1.0f;
    send(s);
    EXPECT_FLOAT_EQ(in()->wheel, -1.0f) << "the last scroll event of the frame";
    EXPECT_FLOAT_EQ(in()->pointer_x, 40);
    send(ev(SAPP_EVENTTYPE_MOUSE_MOVE, 7, 8));
    EXPECT_FLOAT_EQ(in()->pointer_y, 8);
    in()->escape_pressed = in()->confirm_pressed = in()->new_note_pressed = 1;
    in()->nav_held[0] = 1;
    input_clear();
    EXPECT_EQ(in()->wheel, 0.0f);
    EXPECT_EQ(in()->escape_pressed + in()->confirm_pressed + in()->new_note_pressed, 0);
    EXPECT_EQ(in()->nav_held[0], 1) << "held keys persist";
}

TEST_F(Input, LifecycleIsChecked)
{
    // A death test runs its statement in a child process, so input is still initialised here for
    // the shutdown that follows.
    EXPECT_DEATH(input_init(), "input_init: already initialised");
    input_shutdown();
    SappEvent e = ev(SAPP_EVENTTYPE_MOUSE_DOWN, 1, 1, SAPP_MOUSEBUTTON_LEFT);
    input_handle_event(&e);
    EXPECT_EQ(in()->buttons_held[0], 0) << "nothing after shutdown";
    EXPECT_DEATH(input_clear(), "input_clear: input not initialised");
    EXPECT_DEATH(input_shutdown(), "input_shutdown: input not initialised");
    // Input is already shut down at this point, so the message also shows that the null check
    // comes before the quiet return for events after shutdown.
    EXPECT_DEATH(input_handle_event(nullptr), "input_handle_event: ev NULL");
}
