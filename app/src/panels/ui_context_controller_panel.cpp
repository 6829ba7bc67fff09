/*
 * Shows a row of eight tool buttons for the selected label, heading or cell and turns clicks into
 * actions on the context. Opening sets the state, which decides the icons and the enabled slots;
 * other modules reach the panel through hooks filled at init. The frame records at most one
 * pending action and the tick carries it out, so clicks take effect there and not while the
 * buttons are drawn. Repeated steps of a held move button are the exception: the tick starts the
 * hold and the frame makes the further steps itself. Delete on a label needs two clicks in quick
 * succession.
 */
#include "panels/ui_context_controller_panel.h"

#include "core/time_mono.h"
#include "editors/ui_context_panel.h"
#include "maps/maps_open.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_context_controller_panel_testing.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cc, "app/src/panels/ui_context_controller_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(cc_fatal, cond, msg)

static const double CC_DELETE_WINDOW_S = 0.75;
static const uint64_t CC_HOLD_DELAY_MS = 300;
static const uint64_t CC_HOLD_REPEAT_MS = 60;
static const uint32_t CC_DIMMED_TINT = 0x4D000000u;  // black at alpha 0x4D
// Must stay the index of CC_ACTION_DELETE in CC_SLOT_ACTION, as the frame finds the two-click
// button by it.
static const int32_t CC_SLOT_DELETE = 5;

// Icons 0..10: up, down, left, right, reset, heading above, heading left, rename, delete, select
// all, label states.
static const char* const CC_SVGS[CC_ICON_COUNT] = {
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M4 10L8 6L12 10' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M4 6L8 10L12 6' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M10 4L6 8L10 12' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M6 4L10 8L6 12' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M12.5 8A4.5 4.5 0 1 1 11 4.6' "
    "fill='none' stroke='#170e0e' stroke-width='1.6' stroke-linecap='round'/><path d='M11.5 2V5H8.5' fill='none' "
    "stroke='#170e0e' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><rect x='3' y='8' width='10' height='6' "
    "fill='none' stroke='#170e0e' stroke-width='1.4'/><path d='M8 1.5V6.5M5.5 4H10.5' stroke='#170e0e' "
    "stroke-width='1.6' stroke-linecap='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><rect x='8' y='3' width='6' height='10' "
    "fill='none' stroke='#170e0e' stroke-width='1.4'/><path d='M1.5 8H6.5M4 5.5V10.5' stroke='#170e0e' "
    "stroke-width='1.6' stroke-linecap='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 13L3.6 10.4L10.8 3.2L12.8 5.2"
    "L5.6 12.4Z' fill='none' stroke='#170e0e' stroke-width='1.4' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 4.5H13M6.5 4.5V3H9.5V4.5M4.5 "
    "4.5L5.2 13H10.8L11.5 4.5' fill='none' stroke='#170e0e' stroke-width='1.4' stroke-linejoin='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 6V3H6M10 3H13V6M13 10V13H10M6 "
    "13H3V10' fill='none' stroke='#170e0e' stroke-width='1.5' stroke-linecap='round'/></svg>",
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 84.666664 84.666664'><rect x='8' y='8' "
    "width='68.67' height='68.67' fill='#000000'/><path d='M44 12H72.67V40.67Z' fill='#ffffff'/></svg>",
};

// Per slot: the row icon, the column icon and the action a click records.
static const int32_t CC_ROW_ICON[CONTEXT_CONTROLLER_BUTTONS] = {0, 1, 4, 5, 7, 8, 9, 10};
// Differs from the row table in slots 0, 1 and 3, where the direction matters: the two moves and
// the added heading.
static const int32_t CC_COL_ICON[CONTEXT_CONTROLLER_BUTTONS] = {2, 3, 4, 6, 7, 8, 9, 10};
// Shares its order with both icon tables; moving an entry in one means moving it in all three, and
// in the slot lists of ui_cc_panel_open.
static const uint32_t CC_SLOT_ACTION[CONTEXT_CONTROLLER_BUTTONS] = {
    CC_ACTION_MOVE_BACK, CC_ACTION_MOVE_FORWARD, CC_ACTION_RESET,      CC_ACTION_ADD_HEADING,
    CC_ACTION_RENAME,    CC_ACTION_DELETE,       CC_ACTION_SELECT_ALL, CC_ACTION_LABEL_STATES};

static struct {
    UiPanel* panel;
    UiContext* ctx;
    uint64_t icons[CC_ICON_COUNT];
    uint32_t state;
    uint8_t cc_slot_enabled[CONTEXT_CONTROLLER_BUTTONS];
    uint8_t cell_mode;
    // Holds a single action until the next tick; hiding or reopening the panel drops it.
    uint32_t pending;
    uint8_t delete_armed;
    // Read from the backend's seconds clock, while the hold times below are milliseconds of
    // another clock; the two must not be mixed.
    double armed_s;
    // Good for one opening: ui_cc_panel_open clears it when it uses it.
    uint8_t cc_keep_place;
    uint8_t hold_active;
    int32_t hold_direction;
    uint64_t hold_start_ms, last_repeat_ms;
    UiRect slot_rects[CONTEXT_CONTROLLER_BUTTONS];
} s_cc;
// Stands outside s_cc because init resets that whole struct.
static uint64_t (*s_cc_now_ms)(void);  // test seam; kept across init

static uint64_t cc__now_ms(void) { return s_cc_now_ms ? s_cc_now_ms() : time_mono_now_ms(); }

void ui_cc_panel_testing_set_clock(uint64_t (*now_ms)(void)) { s_cc_now_ms = now_ms; }

static double cc__now_s(void) { return s_cc.ctx->backend.now_seconds(s_cc.ctx->backend.user); }

static float cc__side(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

// Bit 1 tells headings from labels and bit 0 columns from rows. Masking bit 1 leaves 1 for states
// 1 and 3, which are the columns; 0 and 2 give 0, and the cell state 4 gives 4, so it uses the row
// icons.
static bool cc__columns(void) { return (s_cc.state & ~2u) == 1u; }

// =============================================================================================
// Showing
// =============================================================================================
void ui_cc_panel_open(uint32_t state)
{
    // 1.
    CHECK(state <= 4, "ui_cc_panel_open: invalid state");
    // Before init or after shutdown there is no panel and opening does nothing, though a state out
    // of range is fatal even then.
    if (!s_cc.panel) return;
    // 2.
    s_cc.state = state;
    // A first delete click made on the previous selection must not count towards deleting the new
    // one.
    s_cc.delete_armed = 0;
    memset(s_cc.cc_slot_enabled, 0, sizeof s_cc.cc_slot_enabled);
    s_cc.cell_mode = 0;
    // 3. Select all waits for the context selection, which enables it for a heading.
    if (state <= 1) {
        // Slot 6, select all, is the one left out for a label.
        static const int32_t label_slots[] = {0, 1, 2, 3, 4, 5, 7};
        for (int32_t k : label_slots) s_cc.cc_slot_enabled[k] = 1;
    } else if (state <= 3) {
        // A heading starts with the two moves, rename and delete.
        static const int32_t heading_slots[] = {0, 1, 4, 5};
        for (int32_t k : heading_slots) s_cc.cc_slot_enabled[k] = 1;
    } else {
        s_cc.cell_mode = 1;
    }
    // 4.
    s_cc.pending = CC_ACTION_NONE;
    // 5.
    const UiTheme* t = ui_theme(s_cc.ctx);
    float side = cc__side(t);
    // An estimate for the first frame; the frame measures what it drew and corrects the size.
    float h = 2 * side + 6 * t->gap + 3 * t->border + 2 * t->pad + t->font_sm_px;
    if (s_cc.cell_mode) h += 2 * side + 3 * t->gap;
    ui_panel_set_min_size(s_cc.panel, UiVec2{8 * side + 9 * t->gap, h});
    // 6.
    bool was_shown = ui_panel_is_visible(s_cc.panel);
    // Over a decoupled map the panel sits in the window's corner, and a request to keep its place
    // is used up without effect.
    if (g3_current_map_is_decoupled()) {
        s_cc.cc_keep_place = 0;
        ui_panel_set_pos(s_cc.panel, UiVec2{0.0f, 0.0f});
        if (!was_shown) ui_panel_show(s_cc.panel);
    } else if (s_cc.cc_keep_place) {
        // The panel comes back where it last stood, without being centred.
        s_cc.cc_keep_place = 0;
        if (!was_shown) ui_panel_show(s_cc.panel);
    } else if (!was_shown) {
        // Centred only when it was hidden, so a new selection does not pull an open panel away
        // from where the user put it.
        ui_kit_panel_show_centred(s_cc.panel);
    }
}

void ui_cc_panel_hide(void)
{
    // A click recorded just before hiding would otherwise still be carried out by the next tick.
    s_cc.pending = CC_ACTION_NONE;
    // A hidden panel draws no frame to see the button released: the hold ends here, or the next
    // open would step at once under a pointer held down on a move button.
    s_cc.hold_active = 0;
    if (s_cc.panel && ui_panel_is_visible(s_cc.panel)) ui_kit_panel_hide(s_cc.ctx, s_cc.panel);
}

bool ui_cc_panel_is_visible(void) { return s_cc.panel && ui_kit_panel_is_visible(s_cc.panel); }

bool ui_cc_panel_hit_test(float x, float y) { return s_cc.panel && ui_kit_panel_hit(s_cc.panel, x, y); }

void ui_cc_panel_keep_place(void) { s_cc.cc_keep_place = 1; }

void ui_cc_panel_set_slot_enabled(int32_t slot, uint8_t enabled)
{
    CHECK(slot >= 0 && slot < CONTEXT_CONTROLLER_BUTTONS, "ui_cc_panel_set_slot_enabled: slot out of range");
    s_cc.cc_slot_enabled[slot] = enabled ? 1 : 0;
}

bool ui_cc_panel_slot_enabled(int32_t slot)
{
    CHECK(slot >= 0 && slot < CONTEXT_CONTROLLER_BUTTONS, "ui_cc_panel_slot_enabled: slot out of range");
    return s_cc.cc_slot_enabled[slot] != 0;
}

bool ui_cc_panel_cell_mode(void) { return s_cc.cell_mode != 0; }

uint32_t ui_cc_panel_pending_action(void) { return s_cc.pending; }

int32_t ui_cc_panel_slot_icon(int32_t slot)
{
    CHECK(slot >= 0 && slot < CONTEXT_CONTROLLER_BUTTONS, "ui_cc_panel_slot_icon: slot out of range");
    // Chosen from the current state at each call, so the icons follow a new state without being
    // stored again.
    return cc__columns() ? CC_COL_ICON[slot] : CC_ROW_ICON[slot];
}

UiRect ui_cc_panel_slot_rect(int32_t slot)
{
    CHECK(slot >= 0 && slot < CONTEXT_CONTROLLER_BUTTONS, "ui_cc_panel_slot_rect: slot out of range");
    // As laid out by the last frame, disabled slots included; all zero until one has been drawn.
    return s_cc.slot_rects[slot];
}

// =============================================================================================
// Tick
// =============================================================================================
// An idle window runs no frames: a button held with the pointer still would repeat only when
// something else drew one. The hold asks for the frame of its next step.
static void cc__hold_request_frame(uint64_t now)
{
    // The next step is due at the later of two times. A hold begun at 1000 is due at 1300, as 1060
    // is earlier; after a repeat at 1320 it is due at 1380.
    uint64_t due = s_cc.hold_start_ms + CC_HOLD_DELAY_MS;
    if (s_cc.last_repeat_ms + CC_HOLD_REPEAT_MS > due) due = s_cc.last_repeat_ms + CC_HOLD_REPEAT_MS;
    // The times are unsigned, so a due time already past must give 0 here; subtracting would wrap
    // to a huge delay.
    g3_request_frame_in(due > now ? (double)(due - now) / 1000.0 : 0.0);
}

// Called after the click's own step has been made, so the first repeat comes a full delay later.
// If the button is up by the next frame, that frame ends the hold.
static void cc__hold_begin(int32_t direction)
{
    s_cc.hold_direction = direction;
    s_cc.hold_active = 1;
    s_cc.hold_start_ms = s_cc.last_repeat_ms = cc__now_ms();
    cc__hold_request_frame(s_cc.hold_start_ms);
}

void ui_cc_panel_tick(void)
{
    uint32_t action = s_cc.pending;
    // Cleared before the action runs, so an action is carried out once and anything recorded
    // meanwhile waits for the next tick.
    s_cc.pending = CC_ACTION_NONE;
    switch (action) {
    case CC_ACTION_CLOSE: context_panel_clear_selection(); break;
    case CC_ACTION_MOVE_BACK:
        shift_focused_item_step(-1);
        cc__hold_begin(-1);
        break;
    case CC_ACTION_MOVE_FORWARD:
        shift_focused_item_step(1);
        cc__hold_begin(1);
        break;
    case CC_ACTION_RESET: reset_focused_labels(); break;
    case CC_ACTION_ADD_HEADING: add_heading(); break;
    case CC_ACTION_RENAME: context_action_rename(); break;
    case CC_ACTION_DELETE: context_action_delete(); break;
    case CC_ACTION_SELECT_ALL: select_all_labels_button(); break;
    case CC_ACTION_DATA: context_panel_refresh_cell_panel(); break;
    case CC_ACTION_LABEL_STATES: context_panel_refresh_cell_state_labels(); break;
    default: break;
    }
}

// =============================================================================================
// Frame
// =============================================================================================
static void cc__record(uint32_t action)
{
    // The first action recorded since the last tick wins and later ones are dropped.
    if (s_cc.pending == CC_ACTION_NONE) s_cc.pending = action;
}

static bool cc__inside(const UiInput* in, UiRect r)
{
    // The right and bottom edges are left out, so two rectangles that touch don't both contain the
    // pointer.
    return in->mouse_x >= r.x && in->mouse_x < r.x + r.w && in->mouse_y >= r.y && in->mouse_y < r.y + r.h;
}

// Draws the header, the hint and the buttons, records what was clicked and then asks for the size
// it used. It also keeps the two timers, for the armed delete and the held move button, and
// requests frames for both so that they run out in an idle window.
void cc_panel_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx, "cc_panel_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    const UiInput* in = ui_input(ctx);
    UiRect r = ui_get_content_rect(ctx);
    float side = cc__side(t);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, "Context", 0.0f, &closed);
    if (closed) {
        // Closing overrides an action already recorded. It goes through the tick as a cleared
        // selection; the frame does not hide the panel itself.
        s_cc.pending = CC_ACTION_CLOSE;
        return;
    }
    // 2.
    if (g3_current_map_is_decoupled()) ui_panel_set_pos(panel, UiVec2{0.0f, 0.0f});
    // 3.
    ui_kit_hint(ctx, UiRect{body.x, body.y, body.w, t->font_sm_px}, "Tools for the labels.");
    // 4.
    if (s_cc.delete_armed && cc__now_s() - s_cc.armed_s >= CC_DELETE_WINDOW_S) s_cc.delete_armed = 0;
    // 5.
    float y = body.y + t->font_sm_px + 2 * t->gap;
    // States 0 and 1 are labels, whose delete has to be armed first; a heading's delete is
    // recorded on the first click.
    bool label_state = s_cc.state < 2;
    bool move_held = false;
    for (int32_t k = 0; k < CONTEXT_CONTROLLER_BUTTONS; k++) {
        // Each slot is one side plus one gap further right: with a side of 32 and a gap of 4, slot
        // 3 starts 108 px from the body's left.
        UiRect b{body.x + (float)k * (side + t->gap), y, side, side};
        s_cc.slot_rects[k] = b;
        uint64_t icon = s_cc.icons[ui_cc_panel_slot_icon(k)];
        // A disabled slot is only painted, with no button behind it, so it can't be clicked or
        // start a hold.
        if (!s_cc.cc_slot_enabled[k]) {
            ui_draw_rect_rounded_bordered(ctx, b, t->radius, t->button_bg, t->button_border);
            ui_draw_icon(ctx, b, icon, CC_DIMMED_TINT);
            continue;
        }
        char id[16];
        snprintf(id, sizeof id, "ccbtn%d", k);
        ui_push_id(ctx, id);
        ui_set_cursor_pos(ctx, UiVec2{b.x, b.y});
        bool armed_look = k == CC_SLOT_DELETE && label_state && s_cc.delete_armed;
        bool clicked = armed_look ? ui_button_icon_toggle(ctx, icon, UiVec2{side, side}, true)
                                  : ui_button_icon(ctx, icon, UiVec2{side, side});
        ui_pop_id(ctx);
        // 6. A move button held down with the pointer on it keeps the hold going.
        if (k <= 1 && ui_panel_owns_hover(ctx, panel) && cc__inside(in, b) && in->down[0]) move_held = true;
        if (!clicked) continue;
        if (k == CC_SLOT_DELETE && label_state) {
            double now = cc__now_s();
            // Armed at 10.0 s, a click at 10.5 deletes; one at 10.8 is past the 0.75 s window and
            // arms again.
            if (s_cc.delete_armed && now - s_cc.armed_s < CC_DELETE_WINDOW_S) {
                s_cc.delete_armed = 0;
                cc__record(CC_ACTION_DELETE);
            } else {
                s_cc.delete_armed = 1;
                s_cc.armed_s = now;
            }
            continue;
        }
        cc__record(CC_SLOT_ACTION[k]);
    }
    y += side;
    // An idle window runs no frames: the armed look ends in one, or it would stay lit past its
    // window and a click it invites would only arm again.
    if (s_cc.delete_armed) g3_request_frame_in(s_cc.armed_s + CC_DELETE_WINDOW_S - cc__now_s());
    // 6. Holding: after 300 ms the step repeats every 60 ms, at most once a frame.
    if (!move_held) {
        // Letting go or sliding off the button ends the hold for good. Coming back with the button
        // still down does not resume it, since only a new click starts one.
        s_cc.hold_active = 0;
    } else if (s_cc.hold_active) {
        uint64_t now = cc__now_ms();
        // Both limits must have passed. The repeat time is set to now, not moved on by 60 ms, so a
        // late frame makes one step and does not catch up: after a gap until 1500 the next step is
        // due at 1560.
        if (now - s_cc.hold_start_ms >= CC_HOLD_DELAY_MS && now - s_cc.last_repeat_ms >= CC_HOLD_REPEAT_MS) {
            s_cc.last_repeat_ms = now;
            shift_focused_item_step(s_cc.hold_direction);
        }
        cc__hold_request_frame(now);
    }
    // 7.
    if (s_cc.cell_mode) {
        y += 2 * t->gap;
        // The button is a square as wide as two slots and the gap between them: 2 * 32 + 4 = 68.
        float w = 2 * side + t->gap;
        if (ui_kit_button(ctx, UiRect{body.x, y, w, w}, "Data", true)) cc__record(CC_ACTION_DATA);
        y += w;
    }
    // 8.
    CHECK(y >= r.y, "cc_panel_frame: draw advanced upward");
    // Height comes from what was drawn, with padding and border on both sides. The width uses the
    // same formula as open and init, so these three must change together.
    UiVec2 want{8 * side + 9 * t->gap, (y - r.y) + 2 * (t->pad + t->border)};
    UiRect pr = ui_panel_rect(panel);
    // Differences up to half a pixel are ignored, so rounding does not cause a new size request in
    // each frame.
    if (fabsf(pr.w - want.x) > 0.5f || fabsf(pr.h - want.y) > 0.5f) ui_panel_set_min_size(panel, want);
}

// =============================================================================================
// Lifecycle
// =============================================================================================
void ui_cc_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_cc_panel_init: ui_lib runtime not initialised");
    const UiTheme* t = ui_theme(ctx);
    // Resets the state to zero, so a second init would forget icons that had not been released by
    // shutdown.
    s_cc = {};
    s_cc.ctx = ctx;
    // Icons are rendered at a whole number of pixels and at least 16, whatever the theme asks for.
    float icon_px = fmaxf(16.0f, floorf(t->icon_px));
    for (int32_t i = 0; i < CC_ICON_COUNT; i++) s_cc.icons[i] = ui_kit_icon_from_svg(ctx, CC_SVGS[i], "ccp-icon", icon_px);
    float side = cc__side(t);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "context_controller";
    d.flags = UI_PF_RESIZABLE;
    d.frame = cc_panel_frame;
    // The height for labels and headings; opening on a cell adds the room for its "Data" button.
    d.size = UiVec2{8 * side + 9 * t->gap, 2 * side + 6 * t->gap + 3 * t->border + 2 * t->pad + t->font_sm_px};
    s_cc.panel = ui_kit_panel_create(ctx, &d, "ui_cc_panel_init", "cc");
    // These hooks are how the context code drives the panel without calling it by name.
    g_context_controller_hooks.hide = ui_cc_panel_hide;
    g_context_controller_hooks.set_button_visible = ui_cc_panel_set_slot_enabled;
    g_context_controller_hooks.is_visible = ui_cc_panel_is_visible;
    g_context_controller_hooks.open = ui_cc_panel_open;
    g_context_controller_hooks.keep_place = ui_cc_panel_keep_place;
    ui_workspace_hooks_register_hide(ui_cc_panel_hide);
}

void ui_cc_panel_shutdown(void)
{
    // Without a destroy callback in the backend the icons can't be released and are skipped. Must
    // run while the UI context still exists.
    if (s_cc.ctx && s_cc.ctx->backend.icon_destroy) {
        for (uint64_t& icon : s_cc.icons)
            if (icon != UI_ICON_INVALID) ui_icon_destroy(s_cc.ctx, icon);
    }
    // With the pointers cleared, the guards in open, hide and the visibility tests make late calls
    // do nothing.
    s_cc.panel = nullptr;
    s_cc.ctx = nullptr;
    g_context_controller_hooks = {};
}
