/*
 * Runs the UI library without a window: UiHarness owns the storage a context works in, and
 * UiRecordingBackend stands in for the platform with fixed text metrics and a clock set by hand. A
 * test calls init, makes panels from lambdas, changes the input and calls frame; the drawing then
 * comes back through fake_submit or is read from the context's list. The backend table and the
 * panels hold plain pointers into the harness, so it must stay in place while they are used.
 */
#include "support/ui_harness.h"

#include "toolkit/ui_input_text_pc.h"

#include <string.h>

#include <algorithm>

static UiRecordingBackend* rec(void* user) { return static_cast<UiRecordingBackend*>(user); }

static void fake_submit(void* user, const UiDrawList* list, UiRect bounds)
{
    UiRecordingBackend* b = rec(user);
    b->submits++;
    b->bounds = bounds;
    // The copied commands still point at the frame's own strings; `texts` keeps the bytes
    // themselves, taken by length since no terminator is assumed.
    b->cmds.assign(list->cmds, list->cmds + list->count);
    b->texts.clear();
    for (const UiCmd& c : b->cmds)
        if (c.kind == UI_CMD_TEXT) b->texts.emplace_back(c.as.text.str, c.as.text.len);
}

static float fake_width(void*, const char*, uint32_t len, float font_px, uint8_t, float tracking)
{
    // Four bytes at 16 px without tracking measure 4 × 8 = 32. Bytes count, not characters, so a
    // two-byte UTF-8 letter is twice as wide.
    return (float)len * (font_px * 0.5f + tracking);
}

static void fake_pens(void*, const char*, uint32_t len, float font_px, uint8_t, float tracking, float* pens,
                      uint32_t pens_cap)
{
    // Writes len + 1 pens when they fit, the last equal to fake_width of the whole text: three
    // bytes at 16 px give 0, 8, 16, 24.
    for (uint32_t i = 0; i <= len && i < pens_cap; i++) pens[i] = (float)i * (font_px * 0.5f + tracking);
}

static uint32_t fake_clipboard_get(void* user, char* buf, uint32_t cap)
{
    if (!buf || cap == 0) return 0;
    const std::string& c = rec(user)->clipboard;
    // One byte is kept for the terminator: "hello" with cap 4 is cut to "hel" and returns 3.
    uint32_t n = (uint32_t)std::min<size_t>(c.size(), cap - 1);
    memcpy(buf, c.data(), n);
    buf[n] = '\0';
    return n;
}

static void fake_clipboard_set(void* user, const char* bytes, uint32_t len)
{
    if (bytes) rec(user)->clipboard.assign(bytes, len);
}

static float fake_cap(void*, float font_px, uint8_t) { return 0.7f * font_px; }
static double fake_now(void* user) { return rec(user)->now; }
static void fake_cursor(void* user, uint8_t c) { rec(user)->cursors.push_back(c); }

UiBackend UiRecordingBackend::table()
{
    UiBackend t;
    // Callbacks not set below stay null.
    memset(&t, 0, sizeof t);
    t.submit_draw_list = fake_submit;
    t.measure_text_width = fake_width;
    t.text_cap_height = fake_cap;
    t.text_visual_advance = fake_width;
    t.now_seconds = fake_now;
    t.set_cursor = fake_cursor;
    t.text_pen_positions = fake_pens;
    t.clipboard_get = fake_clipboard_get;
    t.clipboard_set = fake_clipboard_set;
    t.user = this;
    return t;
}

void UiHarness::init(uint32_t cmd_capacity, uint32_t arena_size, float dpi, float font)
{
    // The context receives raw pointers into these three vectors, so they must not be resized
    // after ui_context_init.
    panel_storage.assign(UI_PANELS_MAX, UiPanel{});
    cmd_storage.assign(cmd_capacity, UiCmd{});
    arena.assign(arena_size, 0);
    UiContextDesc d;
    memset(&d, 0, sizeof d);
    d.backend = backend.table();
    d.panel_storage = panel_storage.data();
    d.panel_capacity = (uint32_t)panel_storage.size();
    d.cmd_storage = cmd_storage.data();
    d.cmd_capacity = cmd_capacity;
    d.arena_memory = arena.data();
    d.arena_size = arena_size;
    d.dpi_scale = dpi;
    d.base_font_px = font;
    d.theme = ui_theme_default_light(dpi, font);
    ui_context_init(&ctx, &d);
}

static void hook_frame(UiContext* ctx, UiPanel* p, void* user)
{
    auto* h = static_cast<UiHarness::Hooks*>(user);
    if (h->frame) h->frame(ctx, p);
}

static bool hook_event(UiContext*, UiPanel* p, const UiEvent* ev, void* user)
{
    return static_cast<UiHarness::Hooks*>(user)->on_event(p, ev);
}

UiPanel* UiHarness::panel(const char* name, UiRect r, uint32_t flags, UiFrameFn frame, UiEventFn on_event,
                          uint32_t layer_span)
{
    // A deque keeps its elements where they are on push_back, so the pointers held by earlier
    // panels stay valid; a vector could move them.
    hooks_.push_back(Hooks{std::move(frame), std::move(on_event)});
    Hooks* h = &hooks_.back();
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = name;
    d.size = UiVec2{r.w, r.h};
    d.flags = flags;
    d.frame = hook_frame;
    // hook_event calls the function unchecked, and an empty std::function throws, so it is
    // registered only when there is one to call.
    d.on_event = h->on_event ? hook_event : nullptr;
    d.user_data = h;
    d.layer_span = layer_span;
    UiPanel* p = ui_panel_create(&ctx, &d);
    ui_panel_set_pos(p, UiVec2{r.x, r.y});
    return p;
}

void UiHarness::frame()
{
    ui_begin_frame(&ctx, &in);
    ui_end_frame(&ctx);
    ui_render(&ctx);
    // Only one-frame input is cleared. The mouse position and in.down stay, so a button held by
    // press() remains down until release().
    memset(in.pressed, 0, sizeof in.pressed);
    memset(in.released, 0, sizeof in.released);
    in.wheel = 0.0f;
    in.escape = 0;
    in.text_len = 0;
    in.key_count = 0;
}

std::vector<UiCmd> UiHarness::commands() const
{
    // A copy of the list, though strings inside the commands still belong to the frame.
    return std::vector<UiCmd>(ctx.draw_list.cmds, ctx.draw_list.cmds + ctx.draw_list.count);
}

std::vector<UiCmd> UiHarness::commands_of(uint32_t kind) const
{
    std::vector<UiCmd> out;
    for (const UiCmd& c : commands())
        if (c.kind == kind) out.push_back(c);
    return out;
}

UiEvent ui_test_event(uint8_t kind, float x, float y, uint8_t button)
{
    UiEvent e;
    memset(&e, 0, sizeof e);
    e.kind = kind;
    e.button = button;
    e.x = x;
    e.y = y;
    return e;
}

UiHarness::~UiHarness() { ui__text_body_cache_free(&ctx); }
