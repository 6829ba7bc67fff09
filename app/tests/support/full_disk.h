// A full disk for the life of the object: no file of this process may grow past 1 KiB, so every
// write of a note body or a database page past that fails as on a disk without room (EFBIG;
// SQLite reports it as "database or disk is full"). Restored when it goes out of scope.
#pragma once
#include <signal.h>
#include <sys/resource.h>

struct FullDisk {
    rlimit old_limit = {};
    FullDisk()
    {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = {1024, old_limit.rlim_max};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, SIG_DFL);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
};
