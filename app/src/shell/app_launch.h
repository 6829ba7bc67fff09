// app_launch: opens a data directory (a demo workspace) in a second window by starting
// this executable again with `--data-dir` and the folder as separate arguments.
// Threads: UI thread.
#pragma once
#include <stddef.h>

enum { LAUNCH_PATH_CAP = 32768 };

// true when the new process was started; failures are printed and leave this window as it is.
bool app_launch(const char* data_dir);
// Copies `path` without trailing separators into `out` (LAUNCH_PATH_CAP bytes); false, with
// `out` empty, when nothing is left or the rest does not fit.
bool launch_trim_separator(const char* path, char* out);
