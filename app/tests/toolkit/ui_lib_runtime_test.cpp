// ctest-labels: uiinput ui toolkit uitext
#include "toolkit/ui_lib_runtime.h"

#include "support/ui_scale_pixels.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Feeds synthetic window events to the UI runtime and checks the input snapshot that a frame then
// delivers. event() makes a zeroed event, key_down() and typed() fill one in, and send() hands it
// to the runtime; the collected result is read by next_frame(), which opens a frame, copies the
// context's UiInput and closes the frame again. Events sent between two next_frame() calls
// therefore land in one snapshot. The fixture starts and stops the runtime around each test, while
// pixel scale and layout are set up once for the suite.
SappEvent event(SappEventType type)
{
    SappEvent e;
    memset(&e, 0, sizeof e);
    e.type = type;
    return e;
}

void send(SappEvent e) { ui_lib_runtime_handle_event(&e); }

void key_down(int code, uint32_t modifiers = 0)
{
    SappEvent e = event(SAPP_EVENTTYPE_KEY_DOWN);
    e.key_code = code;
    e.modifiers = modifiers;
    send(e);
}

void typed(uint32_t cp)
{
    SappEvent e = event(SAPP_EVENTTYPE_CHAR);
    e.char_code = cp;
    send(e);
}

// The frame's UiInput as the context received it.
UiInput next_frame()
{
    ui_lib_runtime_begin_frame();
    UiInput in = *ui_input(ui_lib_runtime_context());
    ui_lib_runtime_end_frame();
    return in;
}

// Filled by remember() while an event is being dispatched. It is a global, so SetUp empties it to
// keep one test's events out of the next.
std::vector<UiEvent> g_seen;

bool remember(UiContext*, UiPanel*, const UiEvent* ev, void*)
{
    g_seen.push_back(*ev);
    return true;
}

void nothing(UiContext*, UiPanel*, void*) {}

class UiRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ui_scale_init_pixels();
        ui_layout_init();
    }
    void SetUp() override
    {
        ui_lib_runtime_init();
        g_seen.clear();
    }
    void TearDown() override
    {
        ui_lib_runtime_set_input_hooks(nullptr);
        ui_lib_runtime_shutdown();
    }
};

// A plain TEST rather than the fixture, whose SetUp would already have started the runtime.
TEST(UiRuntimeBeforeInit, EventsAndFramesBeforeInitChangeNothing)
{
    EXPECT_EQ(ui_lib_runtime_context(), nullptr);
    typed('a');
    key_down(SAPP_KEYCODE_TAB);
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
    ui_lib_runtime_shutdown();
    ui_lib_runtime_handle_event(nullptr);
    EXPECT_DEATH(ui_lib_now_seconds(), "ui_lib_now_seconds: called before ui_lib_runtime_init\\(\\)");
}

TEST_F(UiRuntime, TypedTextIsUtf8AndEditingKeysAreMapped)
{
    typed(0xE9);  // é
    typed('\t');  // a control character: no text
    key_down(SAPP_KEYCODE_TAB);
    key_down(SAPP_KEYCODE_INSERT);  // not mapped
    typed(0x1F600);
    typed(0x110000);  // beyond Unicode
    UiInput in = next_frame();
    // U+00E9 gives C3 A9 and U+1F600 gives F0 9F 98 80, six bytes in all; the tab and the
    // out-of-range value add none.
    EXPECT_EQ(std::string(in.text, in.text_len), "\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_EQ(in.key_count, 1u);
    EXPECT_EQ(in.keys[0], UI_KEY_TAB);
    // Emptied for the next frame.
    in = next_frame();
    EXPECT_EQ(in.text_len, 0u);
    EXPECT_EQ(in.key_count, 0u);
}

TEST_F(UiRuntime, CtrlVArrivesAsKeyFourteenWithCtrlHeld)
{
    key_down(SAPP_KEYCODE_LEFT_CONTROL);
    key_down('V', SAPP_MODIFIER_CTRL);
    UiInput in = next_frame();
    // The press of the Ctrl key itself takes no place in keys, so V is the single entry. Ctrl
    // still reads as held because no key-up was sent.
    ASSERT_EQ(in.key_count, 1u);
    EXPECT_EQ(in.keys[0], UI_KEY_V);
    EXPECT_EQ(in.ctrl, 1);
    // Shift held over two frames sets shift_prev in the second.
    key_down(SAPP_KEYCODE_LEFT_SHIFT);
    EXPECT_EQ(next_frame().shift_prev, 0);
    EXPECT_EQ(next_frame().shift_prev, 1);
}

TEST_F(UiRuntime, EachKeyKeepsItsOwnModifiersAndItsPlaceInTheTypedText)
{
    // One slow frame: Ctrl+A pressed and released, then "x"; Ctrl+V pressed and released.
    typed('w');
    key_down(SAPP_KEYCODE_LEFT_CONTROL, SAPP_MODIFIER_CTRL);
    key_down('A', SAPP_MODIFIER_CTRL);
    SappEvent up = event(SAPP_EVENTTYPE_KEY_UP);
    up.key_code = SAPP_KEYCODE_LEFT_CONTROL;
    send(up);
    typed('x');
    key_down(SAPP_KEYCODE_LEFT_SHIFT, SAPP_MODIFIER_SHIFT);
    key_down(SAPP_KEYCODE_LEFT, SAPP_MODIFIER_SHIFT);
    key_down('V', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    UiInput in = next_frame();
    EXPECT_EQ(in.key_events, 1);
    EXPECT_EQ(std::string(in.text, in.text_len), "wx");
    ASSERT_EQ(in.key_count, 3u);
    EXPECT_EQ(in.keys[0], UI_KEY_A);
    // Ctrl was already released when the frame began, so the modifiers have to be stored with the
    // key press; the state at frame start would give none here.
    EXPECT_EQ(in.key_mods[0], UI_MOD_CTRL);
    EXPECT_EQ(in.key_text_at[0], 1);  // after "w", before "x"
    EXPECT_EQ(in.keys[1], UI_KEY_LEFT);
    EXPECT_EQ(in.key_mods[1], UI_MOD_SHIFT);
    EXPECT_EQ(in.key_text_at[1], 2);
    EXPECT_EQ(in.keys[2], UI_KEY_V);
    EXPECT_EQ(in.key_mods[2], UI_MOD_CTRL | UI_MOD_SHIFT);
}

TEST_F(UiRuntime, SurrogatesBecomeReplacementCharactersAndCtrlCharactersAreNoText)
{
    SappEvent c = event(SAPP_EVENTTYPE_CHAR);
    // 0xD800 and 0xDFFF are the two ends of the surrogate range, and each becomes U+FFFD, the
    // bytes EF BF BD.
    const uint32_t cps[] = {'a', 0xD800, 0xDFFF, 'b'};
    for (uint32_t cp : cps) {
        c.char_code = cp;
        send(c);
    }
    c.char_code = 'q';
    c.modifiers = SAPP_MODIFIER_CTRL;  // the letter of a shortcut
    send(c);
    c.char_code = '@';
    c.modifiers = SAPP_MODIFIER_CTRL | SAPP_MODIFIER_ALT;  // AltGr on layouts that report Ctrl+Alt
    send(c);
    UiInput in = next_frame();
    // The literal is split before "b" because a hex escape takes as many hex digits as follow, and
    // "b" is one of them.
    EXPECT_EQ(std::string(in.text, in.text_len), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b@");
}

TEST_F(UiRuntime, PointerEventsGoToPanelsAtOnceAndTheMiddleButtonStaysOutOfTheInput)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "listener";
    d.size = UiVec2{200, 200};
    d.frame = nothing;
    d.on_event = remember;
    UiPanel* p = ui_panel_create(ui_lib_runtime_context(), &d);
    ui_panel_show(p);
    SappEvent e = event(SAPP_EVENTTYPE_MOUSE_DOWN);
    e.mouse_x = 50, e.mouse_y = 60;
    e.mouse_button = SAPP_MOUSEBUTTON_MIDDLE;
    e.modifiers = SAPP_MODIFIER_SHIFT | SAPP_MODIFIER_ALT;
    send(e);
    // No frame has run yet: the panel callback was called from inside send().
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].kind, UI_EV_PRESS);
    EXPECT_EQ(g_seen[0].button, 2);
    EXPECT_EQ(g_seen[0].modifiers, 2 | 4);
    EXPECT_FLOAT_EQ(g_seen[0].x, 50.0f);
    UiInput in = next_frame();
    for (int b = 0; b < UI_MB_COUNT; b++) {
        EXPECT_EQ(in.pressed[b], 0);
        EXPECT_EQ(in.down[b], 0);
    }
    EXPECT_FLOAT_EQ(in.mouse_y, 60.0f);

    e.mouse_button = SAPP_MOUSEBUTTON_LEFT;
    send(e);
    in = next_frame();
    EXPECT_EQ(in.pressed[0], 1);
    EXPECT_EQ(next_frame().pressed[0], 0);  // pressed lasts one frame
}

TEST_F(UiRuntime, TooMuchInputBetweenFramesDropsTheExcessInWholeCodePoints)
{
    for (int i = 0; i < 21; i++) typed(0x20AC);  // € is 3 bytes: 21 of them make 63
    typed(0xE9);                                  // 2 more bytes would make 65: dropped
    typed('z');                                   // exactly 64
    for (int i = 0; i < 20; i++) key_down(SAPP_KEYCODE_LEFT);
    UiInput in = next_frame();
    EXPECT_EQ(in.text_len, 64u);
    // After 21 euro signs 63 bytes are used. The two-byte character is refused whole, yet the
    // later "z" still fills byte 64, so one refusal does not close the buffer.
    EXPECT_EQ(in.text[63], 'z');
    EXPECT_EQ(in.key_count, (uint32_t)UI_KEYS_PRESSED_MAX);
}

TEST_F(UiRuntime, AnInputHookFillsThePointerWhenTheSnapshotIsUp)
{
    UiRuntimeInputHooks hooks = {[](UiInput* in) {
        in->mouse_x = 7;
        in->down[0] = 1;
        in->down[2] = 1;  // the middle button never reaches the input
        in->escape = 1;
    }};
    ui_lib_runtime_set_input_hooks(&hooks);
    UiInput in = next_frame();
    EXPECT_FLOAT_EQ(in.mouse_x, 7.0f);
    EXPECT_EQ(in.down[0], 1);
    EXPECT_EQ(in.down[2], 0);
    EXPECT_EQ(in.escape, 1);
}

TEST_F(UiRuntime, ASecondInitIsFatal)
{
    // A death test runs its statement in a child process, so the parent's runtime is still running
    // for the clock check on the next line.
    EXPECT_DEATH(ui_lib_runtime_init(), "ui_lib_runtime_init: double init");
    EXPECT_GT(ui_lib_now_seconds(), 0.0);
}

}  // namespace
