// ui_connection_panel: the "connection" panel: host a live session and share its join code,
// watch and kick the joined participants, or join another host with a code. It changes nothing
// itself; it calls the session operations and the display-name store.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

// What the panel needs from the shell, filled at start-up: whether a native dialog request is
// live, and the yes/no question before hosting stops (the worker stops hosting on yes). Empty
// slots: never busy, and hosting stops without asking.
struct UiConnectionPanelHooks {
    bool (*dialog_busy)(void);
    void (*confirm_stop_host)(const char* text);
};
void ui_connection_panel_set_hooks(const UiConnectionPanelHooks* hooks);  // NULL: empty

void ui_connection_panel_init(UiContext* ctx);
// Releases the panel's icon (shutdown, before the UI context goes).
void ui_connection_panel_shutdown(void);
UiPanel* ui_connection_panel(void);  // NULL before init
void ui_connection_panel_show(void);
void ui_connection_panel_hide(void);
bool ui_connection_panel_is_visible(void);
bool ui_connection_panel_hit(float x, float y);
void connection_frame(UiContext* ctx, UiPanel* panel, void* user);

// One peer row's text for the n-th joined peer of `count`: name (with the first four
// characters of the user id when another joined peer has the same name), connected time and
// traffic. Exposed for tests.
void ui_connection_panel_peer_text(int32_t n, char* out, int cap);
