// main: the program's entry as the window layer sees it: command line, data directory, the
// one-window lock, and the four callbacks that run start-up, frames, events and shutdown.
// Threads: UI thread.
#pragma once
#include "platform/window/sapp.h"

enum {
    MAIN_DATA_DIR_CAP = 512,
    MAIN_DRIVE_BIND_CAP = 64,
    MAIN_DRIVE_TOKEN_CAP = 128,
    MAIN_FLAG_PREFIX_CAP = 64,
    MAIN_WORKER_SLOTS = 6,  // cells, row and column labels, state counts, two heading positions
};

// The value of option `name` (without dashes) at argv[*index], or nullptr. "--name value"
// advances *index past the value; "--name=value" yields the text after '='.
const char* cli_flag_value(int argc, const char* const* argv, int* index, const char* name);

// Reads the options into the module's buffers. A value that breaks its limit prints the
// reason and ends the process with exit code 1. Unknown options are ignored.
void parse_cli_args(int argc, const char* const* argv);

// The data directory: the --data-dir override, else the default one.
void app_resolve_data_dir(char out[MAIN_DATA_DIR_CAP]);

// The start-up's demo decision: true with the demo folder "<data_dir>/prebuilt/<demo>" when the
// installed demo opens in a second window; false (with a notice when the demo is missing or its
// path does not fit) on a demo folder itself.
bool app_prebuilt_autoopen_decide(const char* data_dir, char out_folder[MAIN_DATA_DIR_CAP]);

// ---- Custom cursors: our own pictograms, compiled in as SVG text and drawn at 24 x 24 at
// start-up into the window layer's custom cursor slots 0..4 (arrow, pointing hand, open hand,
// grabbing hand, diagonal resize). The SVG text and hot spot of cursor k (NULL past the last).
enum { MAIN_CURSORS = 5, MAIN_CURSOR_PX = 24 };
const char* main_cursor_svg(int k, int* out_hot_x, int* out_hot_y);

// ---- Window-layer callbacks.
void app_init(void);
void app_frame(void);
void app_cleanup(void);
void app_event(const SappEvent* ev);
