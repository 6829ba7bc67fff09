// ui_data_panel: the "data" panel lists the data files of the current workspace's registry with
// their last update, "Replace" (new rows from a CSV file of the same header) and "Delete" (a
// second press within 750 ms), and "+ Data". The frame only records presses; the frame loop's
// tick flush_replace carries out deletes and starts replacements. Owns the panel, its list
// scroll, the armed and pending delete, the pending replace and a participant's pending upload.
// Threads: UI thread only.
#pragma once
#include "core/arena.h"
#include "toolkit/ui_lib.h"

#include <stddef.h>
#include <stdint.h>

enum {
    DATA_PANEL_PENDING_UPLOAD_CAP = 4096,  // a whole path, not cut
    DATA_PANEL_UPDATED_CAP = 128,          // the "Updated: ..." line and its NUL
};
#define DATA_PANEL_DELETE_WINDOW_S 0.75

// Creates the hidden panel and registers its operations and its hide on map and workspace
// switches. Fatal: NULL ctx ("ui_data_panel_init: ui_lib runtime not initialised").
void ui_data_panel_init(UiContext* ctx);
// Clears the add-data busy flag and the scroll, centres the panel (also when shown) and shows it.
void ui_data_panel_show(void);
void ui_data_panel_hide(void);
bool ui_data_panel_is_visible(void);
bool ui_data_panel_hit_test(float x, float y);
UiPanel* ui_data_panel(void);  // NULL before init
void ui_data_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
// The mouse wheel over the list while the panel shows: 3 button sides a step, kept within the
// content. True when consumed.
bool ui_data_panel_handle_scroll(float x, float y, float wheel_steps);

// The frame loop's tick: a confirmed delete first (a participant asks the host; otherwise the
// file and the maps built on it go, the registry is rebuilt and a host announces it), then a
// pressed "Replace" opens the file dialog (dropped while a dialog is live).
void flush_replace(void);
// The replacement dialog's answer (UI thread; takes the arena): the header names the dialog
// read (as the ingest reads them) checked against the file's columns (the first 64 names, order
// free), then a local replacement from the path in three phases on this thread. A file the
// dialog refused (`refusal`, the ingest's sentence) goes no further. What went wrong shows in
// the panel, in red under its hint, and in a message box. Fatal: NULL file_id ("replace_done:
// replace id is NULL") or arena ("replace_done: arena is NULL").
void ui_data_panel_replace_done(const char* file_id, uint8_t remote, const char* path, const char* const* names,
                                uint64_t name_count, const char* refusal, void* data, uint64_t size, Arena* arena);
// The sentence the panel shows for the last refused replacement; empty when none.
const char* ui_data_panel_warning(void);

// A participant's upload on its way to the host: its row shows until a file of that name is in
// the registry ("" clears it).
void ui_data_panel_set_pending_upload(const char* path);
// "Updated: <local time and zone>" of a stored ISO-8601 UTC time; the stored text unchanged
// when it does not read as six numbers.
void ui_data_panel_updated_text(const char* stored, char* out, size_t cap);
// Whether a header matches a file's columns: as many names (the first 64 of the header) and
// each one of the file's, byte for byte; a file without columns never matches.
bool replace_done_headers_match(const char* const* header, uint64_t header_count, const char* file_id);
