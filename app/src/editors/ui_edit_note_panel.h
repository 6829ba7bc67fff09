// ui_edit_note_panel (editing panels): the "edit_note" panel styles one sticky note (body text
// size, border, background and body text colours) and deletes it on a second press of "Delete"
// within two seconds. Changes are stored at once and, in a session, sent as the note's UPSERT
// (a delete as its DELETE); a picker drag previews locally and the release sends. A preview no
// commit followed (the picker closed or aimed elsewhere mid-drag) is sent once afterwards, so
// peers end on the colour this instance shows. Owns the panel, the note's surface kind, surface
// id and note id, the delete arming and the unsent-preview mark. It hides itself once the note
// is gone or its map is no longer open; Escape does not close it. Threads: UI thread only.
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"
#include "model/ports_editors.h"

struct Note;
struct NoteSurfaceRef;

// Creates the hidden panel and fills the note slots of the picker's targets and the overlay's
// edit-button hook. Fatal: NULL ctx ("ui_edit_note_panel_init: ui_lib runtime not initialised").
void ui_edit_note_panel_init(UiContext* ctx);
// Aims the panel at the note (37-byte ids) and shows it, centred when it was hidden. Nothing
// before init or for a NULL id.
void ui_edit_note_panel_show(uint8_t surface_kind, const char* surface_id, const char* note_id);
bool ui_edit_note_panel_is_visible(void);
// The held note and its surface; NULL when there is none, or it lives on a map that is not the
// open one.
Note* edit_note_find_note(NoteSurfaceRef* out_surface);
// Fatal: NULL ctx ("edit_note_frame: ctx is NULL").
void edit_note_frame(UiContext* ctx, UiPanel* panel, void* user);
// The picker's targets. Commit: stores the colour and, in a session, sends the note. Preview:
// stores a changed colour only, and marks the note as holding an unsent preview.
void edit_note_commit_border_color(uint32_t color);
void edit_note_commit_bg_color(uint32_t color);
void edit_note_commit_body_color(uint32_t color);
void edit_note_preview_border_color(uint32_t color);
void edit_note_preview_bg_color(uint32_t color);
void edit_note_preview_body_color(uint32_t color);
