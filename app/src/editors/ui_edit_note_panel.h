// ui_edit_note_panel: what the note overlay asks of the edit-note panel (title, colours, sizes
// of one note). The editing panels fill `EditNotePanelHooks` at start-up when they land; an
// empty hook does nothing. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct EditNotePanelHooks {
    // Takes that note as the panel's target and shows the panel.
    void (*show)(uint8_t surface_kind, const char* surface_id, const char* note_id);
};
inline EditNotePanelHooks g_edit_note_panel_hooks = {};
