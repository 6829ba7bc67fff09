// ctest-labels: platform window hardening uitext
#include "platform/window/sapp.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <functional>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

// The window layer's real loop on a hidden window under Xvfb, fed with SDL events that the
// test pushes from inside a frame: they are converted before the next frame, in order, as
// events a user makes would be.
namespace {

// What a test and the loop callbacks share for one run. The test fills in `on_frame` and, if
// needed, `frames`; the callbacks fill in the rest. The test owns it on its stack and reads the
// results once `run_loop` has returned.
struct LoopRun {
    std::function<void(int frame)> on_frame;
    // Read after each frame, so `on_frame` may change it while the loop runs. The default of 3
    // leaves two more frames after frame 0, in which events pushed there can arrive.
    int frames = 3;
    std::vector<SappEvent> events;
    // Frames finished so far. Inside `on_frame` this is the current frame's index; a callback that
    // runs between frame 0 and frame 1 already sees 1.
    int frame = 0;
    std::string driver;  // SDL's video driver during the run
};

// The loop callbacks below take no argument that could carry the run, so they find it here. It
// points at the run while `sapp_run` is working and must be set before that call.
LoopRun* g_run = nullptr;

void loop_frame()
{
    // SDL returns null when no video driver is up, and a std::string must not be assigned null,
    // hence the empty text. It is read during the run because the window layer closes SDL again
    // afterwards.
    if (g_run->frame == 0) g_run->driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (g_run->on_frame) g_run->on_frame(g_run->frame);
    // The count goes up after `on_frame`, so with `frames` at 3 the callback sees 0, 1 and 2 and
    // the loop is told to quit at the end of frame 2. The comparison is >= because `on_frame` may
    // have lowered the limit.
    if (++g_run->frame >= g_run->frames) sapp_quit();
}

// Keeps a copy in order of arrival, so tests can look at the events during later frames and after
// the loop has ended.
void loop_event(const SappEvent* ev) { g_run->events.push_back(*ev); }

// Runs the loop with `desc` (callbacks filled in here) until `run.frames` frames ran.
void run_loop(LoopRun& run, SappDesc desc = {})
{
    g_run = &run;
    desc.frame_cb = loop_frame;
    desc.event_cb = loop_event;
    desc.hidden = true;
    // Zero means that the test did not choose a size.
    desc.width = desc.width ? desc.width : 320;
    desc.height = desc.height ? desc.height : 200;
    // An ASSERT needs a function that returns void, so results go back to the test through `run`.
    ASSERT_EQ(sapp_run(&desc), 0);
    g_run = nullptr;
    EXPECT_EQ(run.driver, "x11") << "the window was not on the display";
}

// Keeps the order of arrival, so index i is the i-th event of that type. The result holds copies
// and does not depend on `run` afterwards.
std::vector<SappEvent> of_type(const LoopRun& run, SappEventType type)
{
    std::vector<SappEvent> out;
    for (const SappEvent& e : run.events)
        if (e.type == type) out.push_back(e);
    return out;
}

// The modifiers travel in the event itself. SDL_PushEvent does not touch SDL's own keyboard state,
// so code that asked SDL for the current modifiers instead of reading the event would not see
// `mod`. The push copies the event, so the local may go out of scope.
void push_key(uint32_t type, SDL_Keycode sym, uint16_t mod)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

// SDL's text array holds 32 bytes with the terminator, so `utf8` may have 31 at most; the longest
// string used here has 11.
void push_text(const char* utf8)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    strcpy(e.text.text, utf8);
    SDL_PushEvent(&e);
}

// Position is in window coordinates. Only `type` tells a press from a release, as the event's
// `state` stays zero.
void push_left_button(uint32_t type, int x, int y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

class SappWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Every loop run opens and closes SDL's connection to the X server; an X server whose
        // last client leaves resets, and a run connecting during the reset would fall back to
        // SDL's offscreen driver. A connection of the suite's own keeps the server up.
        static void* keep_alive = nullptr;
        // The connection is static and kept until the process ends. When the suite is set up
        // again, as under --gtest_repeat, the existing one is used.
        if (keep_alive || !getenv("DISPLAY")) return;
        // Xlib is looked up at run time, so the test needs no link to it. If the library or the
        // function is missing, the pointer stays null and the tests run without the extra
        // connection.
        if (void* xlib = dlopen("libX11.so.6", RTLD_NOW)) {
            using OpenDisplay = void* (*)(const char*);
            // A null name makes XOpenDisplay use DISPLAY, the same server that the runs connect
            // to.
            if (auto open_display = (OpenDisplay)dlsym(xlib, "XOpenDisplay")) keep_alive = open_display(nullptr);
        }
    }
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    }
};

}  // namespace

TEST_F(SappWindow, ModifiersComeFromEachKeyEventEvenWhenAFrameHoldsSeveral)
{
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 0) return;
        // One frame's queue: Ctrl+Z, Ctrl released, then a plain A and Shift+Alt+Super+B.
        push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
        // By the time the queue is converted, Ctrl's release lies in it too. Z has to get its Ctrl
        // from its own event, not from the state after the last one.
        push_key(SDL_KEYDOWN, SDLK_z, KMOD_LCTRL);
        push_key(SDL_KEYUP, SDLK_z, KMOD_LCTRL);
        push_key(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE);
        push_key(SDL_KEYDOWN, SDLK_a, KMOD_NONE);
        // Left and right variants are mixed on purpose of the check below: it expects one bit per
        // kind of modifier, whichever side was held.
        push_key(SDL_KEYDOWN, SDLK_b, KMOD_RSHIFT | KMOD_LALT | KMOD_RGUI);
        // SDL's text event has no modifier field, so the modifiers expected on this character can
        // come only from the key event before it.
        push_text("b");
    };
    run_loop(run);
    std::vector<SappEvent> downs = of_type(run, SAPP_EVENTTYPE_KEY_DOWN);
    ASSERT_EQ(downs.size(), 4u);
    EXPECT_EQ(downs[0].key_code, SAPP_KEYCODE_LEFT_CONTROL);
    EXPECT_EQ(downs[1].key_code, SAPP_KEYCODE_Z);
    EXPECT_EQ(downs[1].modifiers, (uint32_t)SAPP_MODIFIER_CTRL) << "Ctrl+Z arrived as plain Z";
    EXPECT_EQ(downs[2].key_code, SAPP_KEYCODE_A);
    EXPECT_EQ(downs[2].modifiers, 0u);
    EXPECT_EQ(downs[3].modifiers, (uint32_t)(SAPP_MODIFIER_SHIFT | SAPP_MODIFIER_ALT | SAPP_MODIFIER_SUPER));
    std::vector<SappEvent> ups = of_type(run, SAPP_EVENTTYPE_KEY_UP);
    ASSERT_EQ(ups.size(), 2u);
    // Z is released while Ctrl is still held; the release of Ctrl itself, pushed with KMOD_NONE,
    // reports nothing held.
    EXPECT_EQ(ups[0].modifiers, (uint32_t)SAPP_MODIFIER_CTRL);
    EXPECT_EQ(ups[1].modifiers, 0u);
    // A character typed after a key event carries that key's modifiers.
    std::vector<SappEvent> chars = of_type(run, SAPP_EVENTTYPE_CHAR);
    ASSERT_EQ(chars.size(), 1u);
    EXPECT_EQ(chars[0].modifiers, (uint32_t)(SAPP_MODIFIER_SHIFT | SAPP_MODIFIER_ALT | SAPP_MODIFIER_SUPER));
}

// Key bindings store these numbers: they must not move.
TEST_F(SappWindow, KeyCodesAreTheStoredOnes)
{
    struct Case { SDL_Keycode sym; int want; };
    // Static, so the lambda below can use the table without capturing it.
    static const Case cases[] = {
        {SDLK_a, 65}, {SDLK_m, 77}, {SDLK_z, 90}, {SDLK_0, 48}, {SDLK_5, 53}, {SDLK_9, 57},
        {SDLK_SPACE, 32}, {SDLK_MINUS, 45}, {SDLK_EQUALS, 61}, {SDLK_LEFTBRACKET, 91}, {SDLK_BACKQUOTE, 96},
        {SDLK_F1, 290}, {SDLK_F11, 300}, {SDLK_F12, 301}, {SDLK_F13, 302}, {SDLK_F24, 313},
        {SDLK_RIGHT, 262}, {SDLK_LEFT, 263}, {SDLK_DOWN, 264}, {SDLK_UP, 265},
        {SDLK_ESCAPE, 256}, {SDLK_RETURN, 257}, {SDLK_TAB, 258}, {SDLK_BACKSPACE, 259}, {SDLK_DELETE, 261},
        {SDLK_PAGEUP, 266}, {SDLK_PAGEDOWN, 267}, {SDLK_HOME, 268}, {SDLK_END, 269},
        {SDLK_KP_0, 320}, {SDLK_KP_1, 321}, {SDLK_KP_9, 329}, {SDLK_KP_PERIOD, 330}, {SDLK_KP_DIVIDE, 331},
        {SDLK_KP_MULTIPLY, 332}, {SDLK_KP_MINUS, 333}, {SDLK_KP_PLUS, 334}, {SDLK_KP_ENTER, 335},
        {SDLK_KP_EQUALS, 336}, {SDLK_LSHIFT, 340}, {SDLK_RCTRL, 345}, {SDLK_RGUI, 347}, {SDLK_APPLICATION, 348},
    };
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 0) return;
        for (const Case& c : cases) push_key(SDL_KEYDOWN, c.sym, KMOD_NONE);
        push_key(SDL_KEYDOWN, SDLK_VOLUMEUP, KMOD_NONE);  // no code of ours: not delivered
    };
    run_loop(run);
    std::vector<SappEvent> downs = of_type(run, SAPP_EVENTTYPE_KEY_DOWN);
    // The sizes match only if the volume key was dropped and every listed key arrived. That also
    // makes it valid to pair `downs[i]` with `cases[i]` below.
    ASSERT_EQ(downs.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < downs.size(); i++) EXPECT_EQ(downs[i].key_code, cases[i].want) << "SDL key " << cases[i].sym;
}

TEST_F(SappWindow, TextWheelButtonsAndDroppedFilesArriveAsTheirEvents)
{
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 0) return;
        push_text("a\xC3\xA9\xE9\xBE\x8D\xF0\x9F\x98\x80");  // a é 龍 😀

        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_MOUSEWHEEL;
        // The integer `x` and `y` fields stay zero, so the fractions expected below can come only
        // from the precise fields.
        e.wheel.preciseY = 1.5f;
        e.wheel.preciseX = -0.5f;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
        // Same amounts, only the direction differs. SDL_PushEvent copied the first event, so the
        // struct can be changed and pushed again.
        e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
        SDL_PushEvent(&e);

        push_left_button(SDL_MOUSEBUTTONDOWN, 10, 20);
        // SDL_Event is a union: without clearing it, bytes of the wheel event would show up as
        // motion fields.
        memset(&e, 0, sizeof e);
        e.type = SDL_MOUSEMOTION;
        e.motion.x = 12;
        e.motion.y = 24;
        // The step from the press at (10, 20) to (12, 24). `motion.state` stays zero, so the held
        // button expected on the move has to be remembered from the press.
        e.motion.xrel = 2;
        e.motion.yrel = 4;
        SDL_PushEvent(&e);
        push_left_button(SDL_MOUSEBUTTONUP, 12, 24);

        // Two files dropped on a window that takes one: the first is kept.
        memset(&e, 0, sizeof e);
        e.type = SDL_DROPBEGIN;
        SDL_PushEvent(&e);
        e.type = SDL_DROPFILE;
        // The receiver of a drop event owns the name and frees it with SDL_free. Pushing copies
        // only the pointer, so each event needs a string of its own from SDL's allocator.
        e.drop.file = SDL_strdup("/data/first file.csv");
        SDL_PushEvent(&e);
        e.drop.file = SDL_strdup("/data/second.csv");
        SDL_PushEvent(&e);
        // The second name now belongs to the event already queued; the closing event must not
        // carry the same pointer.
        e.drop.file = nullptr;
        e.type = SDL_DROPCOMPLETE;
        SDL_PushEvent(&e);
    };
    run_loop(run);

    std::vector<SappEvent> chars = of_type(run, SAPP_EVENTTYPE_CHAR);
    // One text event becomes four character events, from UTF-8 sequences of one, two, three and
    // four bytes.
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[0].char_code, 0x61u);
    EXPECT_EQ(chars[1].char_code, 0xE9u);
    // E9 BE 8D decodes as 0x9 << 12 | 0x3E << 6 | 0x0D = 0x9F8D.
    EXPECT_EQ(chars[2].char_code, 0x9F8Du);
    EXPECT_EQ(chars[3].char_code, 0x1F600u);

    std::vector<SappEvent> wheel = of_type(run, SAPP_EVENTTYPE_MOUSE_SCROLL);
    ASSERT_EQ(wheel.size(), 2u);
    EXPECT_FLOAT_EQ(wheel[0].scroll_y, 1.5f);
    EXPECT_FLOAT_EQ(wheel[0].scroll_x, -0.5f);
    EXPECT_FLOAT_EQ(wheel[1].scroll_y, -1.5f) << "a flipped wheel reads as the user turned it";

    std::vector<SappEvent> down = of_type(run, SAPP_EVENTTYPE_MOUSE_DOWN);
    std::vector<SappEvent> move = of_type(run, SAPP_EVENTTYPE_MOUSE_MOVE);
    std::vector<SappEvent> up = of_type(run, SAPP_EVENTTYPE_MOUSE_UP);
    ASSERT_EQ(down.size(), 1u);
    // The number of moves is left open and the last one is checked, since a real window may report
    // moves besides the pushed one.
    ASSERT_FALSE(move.empty());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(down[0].mouse_button, SAPP_MOUSEBUTTON_LEFT);
    EXPECT_EQ(down[0].mouse_x, 10.0f);
    EXPECT_EQ(down[0].mouse_y, 20.0f);
    EXPECT_TRUE(down[0].modifiers & SAPP_MODIFIER_LMB);
    EXPECT_TRUE(move.back().modifiers & SAPP_MODIFIER_LMB) << "a drag holds the button";
    EXPECT_EQ(move.back().mouse_dx, 2.0f);
    // The release still counts the button that it lets go.
    EXPECT_TRUE(up[0].modifiers & SAPP_MODIFIER_LMB);

    // One event for the whole drop, not one for each file.
    EXPECT_EQ(of_type(run, SAPP_EVENTTYPE_FILES_DROPPED).size(), 1u);
}

TEST_F(SappWindow, DroppedPathsAreReadableDuringTheirEvent)
{
    static std::vector<std::string> seen;
    // The vector is static and would keep its paths if the test ran again in the same process.
    seen.clear();
    SappDesc desc = {};
    desc.max_dropped_files = 2;
    LoopRun run;
    run.on_frame = [](int frame) {
        // The drop pushed in frame 0 has been converted by now. The paths are read from the frame,
        // not from the event callback, so they have to last at least this long.
        if (frame == 1) {
            for (const SappEvent& e : g_run->events)
                if (e.type == SAPP_EVENTTYPE_FILES_DROPPED)
                    for (int i = 0; i < sapp_get_num_dropped_files(); i++) seen.push_back(sapp_get_dropped_file_path(i));
        }
        if (frame != 0) return;
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_DROPBEGIN;
        SDL_PushEvent(&e);
        e.type = SDL_DROPFILE;
        const char* names[] = {"/d/a.csv", "/d/b é.csv", "/d/c.csv"};
        for (const char* n : names) {
            e.drop.file = SDL_strdup(n);
            SDL_PushEvent(&e);
        }
        e.drop.file = nullptr;
        e.type = SDL_DROPCOMPLETE;
        SDL_PushEvent(&e);
    };
    run_loop(run, desc);
    // Three files were dropped and two are allowed: the first two stay, in order, with the space
    // and the UTF-8 bytes intact.
    EXPECT_EQ(seen, (std::vector<std::string>{"/d/a.csv", "/d/b é.csv"}));
}

TEST_F(SappWindow, ClipboardRoundTripsUtf8AndCutsAtItsSize)
{
    SappDesc desc = {};
    desc.enable_clipboard = true;
    // The size includes the terminating zero, which leaves 15 bytes of text. "Zürich 龍" takes 11
    // and fits; the 20 digits and letters are cut after "e".
    desc.clipboard_size = 16;
    static std::string got_short, got_long;
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 1) return;
        sapp_set_clipboard_string("Zürich 龍");
        got_short = sapp_get_clipboard_string();
        sapp_set_clipboard_string("0123456789abcdefghij");
        got_long = sapp_get_clipboard_string();
    };
    run_loop(run, desc);
    EXPECT_EQ(got_short, "Zürich 龍");
    EXPECT_EQ(got_long, "0123456789abcde");
}

TEST_F(SappWindow, TheClipboardCutNeverSplitsACharacter)
{
    SappDesc desc = {};
    desc.enable_clipboard = true;
    desc.clipboard_size = 16;
    static std::string got;
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 1) return;
        // 14 ASCII bytes and a three-byte character make 17. A plain cut at 15 would leave a lone
        // E9 at the end, so the whole character goes and 14 bytes remain.
        sapp_set_clipboard_string("0123456789abcd\xE9\xBE\x8D");  // 龍 would straddle the 15-byte cut
        got = sapp_get_clipboard_string();
    };
    run_loop(run, desc);
    EXPECT_EQ(got, "0123456789abcd");
}

TEST_F(SappWindow, BrokenTypedUtf8ArrivesAsReplacementCharacters)
{
    LoopRun run;
    run.on_frame = [](int frame) {
        if (frame != 0) return;
        // a, a stray byte, an overlong slash (two), a surrogate (three), a cut-off euro sign
        // (one: the longest start of a character), then é.
        push_text("a\xFF\xC0\xAF\xED\xA0\x80\xE2\x82\xC3\xA9");
    };
    run_loop(run);
    std::vector<uint32_t> got;
    for (const SappEvent& e : of_type(run, SAPP_EVENTTYPE_CHAR)) got.push_back(e.char_code);
    const uint32_t R = 0xFFFD;
    // FF gives one, C0 AF two, ED A0 80 three and E2 82 one: seven in all. C3 cannot continue E2
    // 82, so it ends that sequence and still starts the é.
    EXPECT_EQ(got, (std::vector<uint32_t>{'a', R, R, R, R, R, R, R, 0xE9}));
}

TEST_F(SappWindow, ResizeReportsWindowAndFramebufferSizesAndTheDpiScale)
{
    static bool sized = false;
    static float dpi = 0.0f;
    static int fb_w = 0, fb_h = 0;
    sized = false;
    SappDesc desc = {};
    desc.high_dpi = true;
    LoopRun run;
    // An upper limit, not the expected length: with 5 ms of sleep per frame it allows about a
    // second for the resize to arrive.
    run.frames = 200;
    run.on_frame = [](int frame) {
        if (frame == 0) SDL_SetWindowSize(SDL_GetWindowFromID((uint32_t)sapp_window_id()), 400, 300);
        for (const SappEvent& e : g_run->events)
            if (e.type == SAPP_EVENTTYPE_RESIZED && e.window_width == 400) sized = true;
        // Once the new size was seen, the values are read while the window still exists. Then
        // `frames` is set to end the run with this frame: seen in frame 4 it becomes 5, which the
        // count reaches right after.
        if (sized && g_run->frames > frame + 1) {
            fb_w = sapp_width();
            fb_h = sapp_height();
            dpi = sapp_dpi_scale();
            g_run->frames = frame + 1;
        }
        // The display server answers in its own time; without the pause the 200 frames could be
        // over before the event comes.
        SDL_Delay(5);
    };
    run_loop(run, desc);
    ASSERT_TRUE(sized) << "no resize event for the new size";
    std::vector<SappEvent> resized = of_type(run, SAPP_EVENTTYPE_RESIZED);
    // Earlier resize events may carry other sizes, so the final one is compared.
    const SappEvent& last = resized.back();
    EXPECT_EQ(last.window_width, 400);
    EXPECT_EQ(last.window_height, 300);
    // The framebuffer is the window's size times the DPI scale (1 on Xvfb).
    EXPECT_FLOAT_EQ(dpi, (float)last.framebuffer_width / (float)last.window_width);
    EXPECT_EQ(fb_w, last.framebuffer_width);
    EXPECT_EQ(fb_h, last.framebuffer_height);
    EXPECT_EQ(fb_w, (int)(400 * dpi));
}

TEST_F(SappWindow, RaisingKeepsAMaximisedWindowMaximised)
{
    static uint32_t flags_before = 0, flags_after = 0;
    LoopRun run;
    run.on_frame = [](int frame) {
        SDL_Window* w = SDL_GetWindowFromID((uint32_t)sapp_window_id());
        if (frame == 0) SDL_MaximizeWindow(w);
        // Frame 1 gives the loop a turn to process the maximising first. Both readings lie in one
        // frame around the raise, so the raise is all that happens between them.
        if (frame == 1) {
            flags_before = SDL_GetWindowFlags(w);
            sapp_raise_window();
            flags_after = SDL_GetWindowFlags(w);
        }
    };
    run_loop(run);
    // If the window never got maximised, the check after this one would say nothing about raising.
    ASSERT_TRUE(flags_before & SDL_WINDOW_MAXIMIZED);
    EXPECT_TRUE(flags_after & SDL_WINDOW_MAXIMIZED) << "raising un-maximised the window";
}

// A wake from another thread reaches the wake callback on the loop's thread before the frame
// it brings; other events never do.
TEST_F(SappWindow, AWakeFromAnotherThreadRunsTheWakeCallbackBeforeItsFrame)
{
    static std::vector<int> wakes;  // the frame count each wake callback saw
    static bool on_loop_thread;
    static std::thread::id loop_thread;
    wakes.clear();
    on_loop_thread = true;
    LoopRun run;
    run.frames = 2;
    run.on_frame = [](int frame) {
        if (frame == 0) {
            loop_thread = std::this_thread::get_id();
            // An ordinary event beside the wake: if it ran the wake callback too, `wakes` would
            // hold two entries.
            push_text("a");
            // Queued before this frame ends, so the loop takes it with the text.
            std::thread(sapp_wake).join();
        }
    };
    SappDesc desc = {};
    desc.wake_cb = [] {
        wakes.push_back(g_run->frame);
        // Starts true and can only turn false, so one call on a wrong thread is enough to fail.
        on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    };
    run_loop(run, desc);
    // The count rose to 1 at the end of frame 0, and frame 1 would raise it to 2. A single 1
    // therefore means one call, between the two frames.
    EXPECT_EQ(wakes, std::vector<int>{1});
    EXPECT_TRUE(on_loop_thread);
    EXPECT_EQ(of_type(run, SAPP_EVENTTYPE_CHAR).size(), 1u);
}
