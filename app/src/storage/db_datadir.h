// db_datadir: where everything the program keeps lives: the default data directory from the
// environment, creating a data directory with its missing parents, and flushing a folder.
// Threads: any.
#pragma once
#include <stddef.h>

enum { DB_DATADIR_CAP = 512 };  // data directory paths hold at most 511 characters

// Writes the default data directory for `app_name` into `buf` and returns its length:
// DATA_DIR when set and not empty, else $XDG_DATA_HOME/<app_name>, else
// $HOME/.local/share/<app_name>. When none can be formed or it does not fit, prints why
// and ends the process with exit code 1 (an orderly stop at start-up).
int db_default_data_dir(char* buf, size_t buf_len, const char* app_name);

// Makes sure `path` is a directory, creating it and its missing parents.
// 0; -2 the path has 512 characters or more; -5 a part cannot be created or is not a directory.
int db_datadir_ensure(const char* path);
// One level: 0 or -5.
int mkdir_one(const char* path);
// Makes the entries of a folder durable (a rename or link into it, a removal) by flushing the
// folder itself: 0, or -1 when it cannot be opened or flushed.
int db_dir_sync(const char* dir);
