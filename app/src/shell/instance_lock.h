// instance_lock: one running window per data directory. Owns the lock file and the shared
// block through which a second start finds and raises the first window.
// Threads: UI thread only.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    INSTANCE_LOCK_NAME_CAP = 64,
    INSTANCE_LOCK_PATH_CAP = 1024,
    INSTANCE_LOCK_FILE_CAP = 4200,  // the lock file's path: a runtime folder and the name
    INSTANCE_LOCK_SHM_CAP = 96,
    // The shared block: window id (u64), pid (u32), 0 (u32), the pid's start time (u64).
    INSTANCE_LOCK_BLOCK_BYTES = 24,
};

// ---- Claiming. true when this process may go on (it holds the claim, or no claim can be
// made and it runs unguarded); false when another process holds the directory (then call
// instance_lock_raise_owner, instance_lock_release and exit).
bool instance_lock_acquire(const char* data_dir);
void instance_lock_release(void);

// ---- Hand-over. The owner publishes its window once the window exists.
void instance_lock_publish_window(uint64_t window_id);
bool instance_lock_raise_owner(void);  // true when the owner was asked to come forward

// ---- Keys. Exposed for tests: equal for paths that name the same directory.
// FNV-1a over the absolute, lexically normalised path without trailing separators (a path
// too long to normalise is hashed as given).
uint64_t instance_lock_key_from_path(const char* abs_path);
// Writes "Brindlecot.datadir.%016llx" for a data directory; false when no key can be formed.
bool instance_lock_name_from_dir(const char* data_dir, char* out, size_t cap);
