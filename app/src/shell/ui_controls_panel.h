// ui_controls_panel: the "controls" panel: every keyboard shortcut and mouse gesture of the
// program, and reassigning a shortcut by clicking its key box and pressing the new key. Owns
// the panel, the action waiting for a key and the refusal message.
// Threads: UI thread only.
#pragma once
#include "platform/window/sapp.h"
#include "toolkit/ui_lib.h"

enum {
    CP_ROW_COUNT = 25,
    CP_NO_CAPTURE = 21,      // capture value when no action waits for a key
    CP_MESSAGE_CAP = 160,
    CP_KEY_TEXT_CAP = 40,
};
// How long a refused assignment's message stays in the status line.
#define CP_MESSAGE_SECONDS 4.0

// Creates the panel (resizable, hidden) on the context. NULL ctx is fatal.
void ui_controls_panel_init(UiContext* ctx);
UiPanel* ui_controls_panel(void);  // NULL before init

// Shows it centred in `window` when hidden, hides it when shown; either way any capture and
// message stop.
void ui_controls_panel_toggle(UiRect window);
// True while the panel is alive, visible and an action waits for its new key.
bool ui_controls_panel_waiting_for_key(void);
// A key press while capturing: Escape cancels, any other key is assigned or refused with a
// message. Without a capture nothing happens. NULL is fatal.
void ui_controls_panel_handle_capture_key(const SappEvent* ev);

// The action waiting for a key (CP_NO_CAPTURE when none) and the refusal message ("" when none).
int ui_controls_panel_capture(void);
const char* ui_controls_panel_message(void);
