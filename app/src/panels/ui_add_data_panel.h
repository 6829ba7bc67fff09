// ui_add_data_panel: the "add_data" panel turns a CSV file into a new data file: the open-file
// dialog picks it, the panel lists the header's columns and asks for each whether it holds
// text, numbers or dates, and "Upload File" registers the file and loads it on an upload worker
// with a database connection of its own; in a host's workspace a participant's file is read on
// a thread of its own and sent to the host, which answers. One upload runs at a time; a press
// while one runs is held and uploads when it ends. Owns the panel, the chosen file, the picks
// and the upload jobs. Threads: UI thread, except the upload worker's and the reader's bodies.
#pragma once
#include "core/arena.h"
#include "toolkit/ui_lib.h"

#include <pthread.h>

#include <stdint.h>
#include "model/ports_panels.h"

enum {
    ADP_PATH_CAP = 4096,        // a whole path and a whole name, not cut
    ADP_COLUMNS_MAX = 64,
    ADP_COLUMN_NAME_CAP = 256,
    ADP_WARNING_CAP = 512,
    ADP_START_SLOTS = 8,
};
enum { ADP_PICK_UNSET = 0, ADP_PICK_TEXT = 1, ADP_PICK_NUMBER = 2, ADP_PICK_DATE = 3 };

// Creates the hidden panel and registers its operations, its hide on switches and its dialog
// completion. Fatal: NULL ctx ("ui_add_data_panel_init: ui_lib runtime not initialised").
void ui_add_data_panel_init(UiContext* ctx);
// Starts the flow: forgets the chosen file and opens the CSV dialog; when no dialog can start,
// the data panel shows again.
void ui_add_data_panel_choose_file(void);
// The dialog's answer: the header names as the ingest reads them (the first 64 kept), the
// path and the first bytes. A file the dialog refused (`refusal`, the ingest's sentence) shows
// the panel with that sentence and no columns; no file at all shows the data panel again.
// Takes the arena. Fatal: NULL path or arena.
void ui_adp_choose_file_done(const char* path, const char* const* names, uint64_t name_count, const char* refusal,
                             void* data, uint64_t size, Arena* arena);
// Releases the chevron icon (cleanup; before the UI context goes).
void ui_add_data_panel_shutdown(void);
void ui_add_data_panel_hide(void);
bool ui_add_data_panel_is_visible(void);
bool ui_add_data_panel_hit_test(float x, float y);
UiPanel* ui_add_data_panel(void);
void adp_frame(UiContext* ctx, UiPanel* panel, void* user);
// Once per frame before the panels' frames: collects a finished upload, then starts a held one.
void ui_add_data_panel_tick(void);

// ---- The state the frame shows (tests, the data panel).
int32_t ui_add_data_panel_column_count(void);
const char* ui_add_data_panel_column_name(int32_t i);
// Sets a column's pick (ADP_PICK_*), as the type list does. Fatal: index or pick out of range.
void ui_add_data_panel_set_pick(int32_t i, int32_t pick);
const char* ui_add_data_panel_warning(void);
bool ui_add_data_panel_uploading(void);
// "Upload File": registers the file and starts the worker, or holds the press while an
// upload runs. Only with every column picked.
void ui_adp_do_upload(void);

// ---- A participant's sends. The senders default to the session's (collab/net_files) at init;
// tests put their own in after init.
struct NetFileColumns;

// The host's answer to the participant's upload (the dispatcher's slots, set at init): accepted
// (the file is already in the mirror) hides the panel and shows the data panel; refused shows
// the host's message, or "Upload failed." without one.
void ui_add_data_panel_remote_upload_done(void);
void ui_add_data_panel_remote_upload_failed(const char* message);

// A whole file read, as stored, on a thread of its own: the UI thread never waits on a large
// file or on the session's send. Zero is a ready record; start it, then collect it each frame.
enum { ADP_READ_OK = 0, ADP_READ_CANNOT_OPEN = 1, ADP_READ_SHORT = 2, ADP_READ_EMPTY = 3, ADP_READ_TOO_LARGE = 4 };
struct AdpFileRead {
    char path[ADP_PATH_CAP];
    Arena arena;        // owns data; the collector hands it on or frees it
    uint8_t* data;
    uint64_t size;
    int32_t error;      // ADP_READ_*
    int32_t status;     // 0 reading, 1 read, -1 failed; written last by the reader (release)
    uint8_t running;
    pthread_t thread;
};
// False when no thread could start (nothing is running then). Fatal: a read already running.
bool adp_file_read_start(AdpFileRead* job, const char* path);
// True once the read has ended and its thread is joined; `status` and `error` then tell.
bool adp_file_read_collect(AdpFileRead* job);

// The module's thread start: claims the first free of 8 slots by compare-and-swap. 0 started,
// 1 failed (no slot, or the thread could not be created).
int adp_pthread_create(void (*fn)(void*), void* arg);
