// ui_harness: the UI library run headless. A recording UiBackend (text measured at half the
// font size per byte, pens at the same pitch, cap height 0.7 of the font size, a clock the
// test sets, a clipboard string) keeps every
// submitted draw list with copies of its strings; the harness owns the context's storage and
// makes panels whose frame and event callbacks are lambdas.
#pragma once
#include "toolkit/ui_lib.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct UiRecordingBackend {
    double now = 0.0;
    int submits = 0;
    std::vector<UiCmd> cmds;         // the last submitted list
    std::vector<std::string> texts;  // the string of each text command of it, in order
    UiRect bounds{};
    std::vector<uint8_t> cursors;    // every set_cursor call
    std::string clipboard;           // what clipboard_set put there; clipboard_get reads it

    UiBackend table();  // user pointer = this
};

using UiFrameFn = std::function<void(UiContext*, UiPanel*)>;
using UiEventFn = std::function<bool(UiPanel*, const UiEvent*)>;

struct UiHarness {
    UiRecordingBackend backend;
    std::vector<UiPanel> panel_storage;
    std::vector<UiCmd> cmd_storage;
    std::vector<uint8_t> arena;
    UiContext ctx{};
    UiInput in{};

    UiHarness() = default;
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;
    // What the context kept between frames (the body editor's text) goes with the harness.
    ~UiHarness();

    // Light theme at the given scale and base font: with the defaults pad = gap = 8,
    // border 1, radius 0, font_md 16, icon_px 20.
    void init(uint32_t cmd_capacity = 4096, uint32_t arena_size = 1u << 20, float dpi = 1.0f, float font = 16.0f);
    UiPanel* panel(const char* name, UiRect r, uint32_t flags, UiFrameFn frame, UiEventFn on_event = nullptr,
                   uint32_t layer_span = 1);
    // begin, end and render one frame with `in`, then clear its per-frame parts (presses,
    // releases, wheel, typed text, keys, escape).
    void frame();
    void mouse(float x, float y) { in.mouse_x = x, in.mouse_y = y; }
    void press(float x, float y) { mouse(x, y), in.pressed[0] = 1, in.down[0] = 1; }
    void release() { in.down[0] = 0, in.released[0] = 1; }
    // A left click: a frame hovering the point, one pressing, one releasing.
    void click(float x, float y) { mouse(x, y), frame(), press(x, y), frame(), release(), frame(); }
    // Commands of the current (or last) frame, read from the context's own list.
    std::vector<UiCmd> commands() const;
    std::vector<UiCmd> commands_of(uint32_t kind) const;

    struct Hooks {
        UiFrameFn frame;
        UiEventFn on_event;
    };

private:
    std::deque<Hooks> hooks_;
};

UiEvent ui_test_event(uint8_t kind, float x, float y, uint8_t button = 0);
