// prebuilt_seed: installs the demo workspace the program carries into the data directory, as a
// complete data directory of its own under "prebuilt/<name>", with an identity of its own; and
// keeps the sorted list of demo folders installed there.
// Threads: UI thread, during start-up (the install) and when the demo panel is shown (the list).
#pragma once
#include <stdint.h>

enum {
    PREBUILT_PATH_CAP = 1024,
    PREBUILT_NAME_CAP = 64,      // names of 1 to 63 bytes
    PREBUILT_INSTALLED_MAX = 64,
};

#define PREBUILT_DEMO_NAME "Orrindale-Ventry-V1"

// One embedded file: its path relative to the data directory ('/' separators), its bytes
// (NULL for an empty file) and size.
struct PrebuiltEntry {
    const char* path;
    const uint8_t* bytes;
    uint64_t size;
};
// A demo: its entries in writing order, the application database last (the sentinel).
struct PrebuiltDemo {
    const char* name;
    const PrebuiltEntry* entries;
    int count;
};

// The demo built into the program; NULL when this build carries none.
const PrebuiltDemo* prebuilt_embedded_demo(void);

// Installs the embedded demo unless it is installed already. A demo whose folder could not be
// opened as a data directory (too long a path) is not installed. Files are flushed; the
// application database is written, scrubbed and re-keyed (storage/db_seed.h) under a
// temporary name and takes its name last, so that its presence means a complete demo. A
// failure on the way removes every file of the demo, with one line.
void prebuilt_seed(const char* data_dir);
// The same for any demo (tests install small ones).
void prebuilt_seed_demo(const char* data_dir, const PrebuiltDemo* demo);
// A folder whose parent is named "prebuilt" in any letter case, with a path in front of it
// (trailing separators ignored).
bool prebuilt_is_demo_folder(const char* path);

void prebuilt_installed_refresh(const char* data_dir);
bool prebuilt_installed_has(const char* name);
int prebuilt_installed_count(void);
const char* prebuilt_installed_name_at(int index);
