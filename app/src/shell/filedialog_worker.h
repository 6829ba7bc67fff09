// filedialog_worker: open, save, message and yes/no dialogs on a thread of their own, one at a
// time; the frame loop collects the answer with filedialog_worker_poll and the completion of the
// request's kind runs on the UI thread. The dialogs are zenity's, started with an argument
// array (never a shell); without zenity or a display a request reports "file dialog unavailable".
// Threads: every function here on the UI thread; the dialog itself on the worker thread.
#pragma once
#include "core/arena.h"

#include <stdint.h>

enum {
    FDW_KIND_NONE = 0,
    FDW_KIND_CELL_ATTACH = 1,
    FDW_KIND_SAVE_PATH = 2,
    FDW_KIND_SAVE_BYTES = 3,
    FDW_KIND_ASSET_REPLACE = 4,
    FDW_KIND_ADP_CHOOSE = 5,
    FDW_KIND_MESSAGE = 6,
    FDW_KIND_CONFIRM_STOP_HOST = 7,
};

enum {
    FDW_PATH_CAP = 4096,
    FDW_ID_CAP = 64,
    FDW_FILE_ID_CAP = 37,
    FDW_TITLE_CAP = 64,
    FDW_TEXT_CAP = 512,
    FDW_ICON_CAP = 16,
    FDW_LAUNCH_RECORDS = 8,
    FDW_CSV_PREVIEW_BYTES = 1048576,  // the CSV picks read this much; the upload and the replacement read the path
};

struct FdwCellAttach {
    uint64_t row_hash;
    uint64_t col_hash;
    uint8_t client;
    char value_name[FDW_ID_CAP];
    char attachment_id[FDW_ID_CAP];
    char object_id[FDW_ID_CAP];
    char scope_id[FDW_ID_CAP];
};

struct FileDialogRequest {
    int32_t kind;
    volatile int32_t done;  // 1 is the worker's last write; the poll joins before reading results
    uint64_t thread;        // pthread_t of the worker
    char path[FDW_PATH_CAP];
    void* data;
    uint64_t size;  // 64-bit: files of 4 GiB and more keep their size
    int32_t result;
    int32_t write_failed;  // kind 3: a path was chosen but the bytes could not be written
    Arena arena;
    FdwCellAttach cell;                // kind 1
    char file_id[FDW_FILE_ID_CAP];     // kinds 2, 4
    char default_name[FDW_PATH_CAP];   // kind 2
    uint8_t client;                    // kind 4
    char title[FDW_TITLE_CAP];         // kinds 6, 7
    char text[FDW_TEXT_CAP];
    char icon[FDW_ICON_CAP];
    // Kinds 4 and 5: the header names of the chosen file, read on the dialog's thread as the
    // ingest reads them (csv_file_header: the file's own encoding); in the arena, NULL and 0
    // when the file has no usable header.
    char** names;
    uint64_t name_count;
    // Kinds 4 and 5: why a chosen file cannot be loaded, in the user's words (the ingest's
    // sentence); empty when the header is usable or nothing was chosen.
    char refusal[FDW_TEXT_CAP];
};

// The completions, filled by the panels that own them when they land; an empty completion of a
// kind that carries an arena frees the arena.
struct FdwCompletions {
    void (*cell_attach_done)(const FdwCellAttach* cell, const char* base_name, void* data, uint64_t size, Arena* arena);
    void (*download_pick_done)(const char* file_id, const char* path, bool chosen);
    void (*replace_done)(const char* file_id, uint8_t client, const char* path, const char* const* names,
                         uint64_t name_count, const char* refusal, void* data, uint64_t size, Arena* arena);
    void (*adp_choose_done)(const char* path, const char* const* names, uint64_t name_count, const char* refusal,
                            void* data, uint64_t size, Arena* arena);
    void (*net_host_stop)(void);
    void (*net_status_set)(const char* text);
};
void filedialog_worker_set_completions(const FdwCompletions* completions);  // NULL: none
// The table in use, for a module that fills its own slots at start-up.
FdwCompletions* filedialog_worker_completions(void);

// The dialogs themselves. The default is zenity; tests put their own answers in.
// open_file / save_file: 1 with a path chosen (the whole name, whatever characters it holds),
// 0 cancelled, -1 when the answer cannot be read as one name. message: the answer (1 yes / ok).
// A picked file is opened only when it is a regular file, without waiting; anything else, and
// an unreadable answer, is refused with a message box on the dialog thread.
struct FdwDialogs {
    bool (*available)(void);
    int (*open_file)(const char* title, const char* filter_desc, const char* const* patterns, int pattern_count,
                     char* out_path, int out_cap);
    int (*save_file)(const char* default_name, char* out_path, int out_cap);
    int (*message)(const char* title, const char* text, const char* buttons, const char* icon, int default_button);
};
void filedialog_worker_set_dialogs(const FdwDialogs* dialogs);  // NULL: zenity
const FdwDialogs* filedialog_worker_zenity(void);

typedef int (*FdwThreadFn)(FileDialogRequest* req);

void filedialog_worker_spawn_cell_attach(uint64_t row_hash, uint64_t col_hash, const char* value_name,
                                         const char* attachment_id, const char* object_id);
void filedialog_worker_spawn_save_path(const char* file_id, const char* default_name);
// Takes over `arena` (left empty); a dropped or unstartable request frees it at once.
void filedialog_worker_spawn_save_bytes(const char* default_name, const void* data, uint64_t size, Arena* arena);
void filedialog_worker_spawn_asset_replace(const char* file_id, uint8_t client);
bool filedialog_worker_spawn_adp_choose(void);
void filedialog_worker_spawn_message(const char* title, const char* text, const char* icon);
void filedialog_worker_spawn_confirm_stop_host(const char* text);
bool filedialog_worker_busy(void);
bool filedialog_worker_spawn(FdwThreadFn fn);
void filedialog_worker_poll(void);

int filedialog_worker_cell_attach_thread_fn(FileDialogRequest* req);
int filedialog_worker_save_path_thread_fn(FileDialogRequest* req);
int filedialog_worker_save_bytes_thread_fn(FileDialogRequest* req);
int filedialog_worker_asset_replace_thread_fn(FileDialogRequest* req);
int filedialog_worker_adp_choose_thread_fn(FileDialogRequest* req);
int filedialog_worker_message_thread_fn(FileDialogRequest* req);
int filedialog_worker_confirm_stop_host_thread_fn(FileDialogRequest* req);

// Whether a chosen name ends in ".csv" in any letter case.
bool filedialog_worker_is_csv_name(const char* path);
