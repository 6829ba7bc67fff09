#include "shell/instance_lock.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(instance_lock, "app/src/shell/instance_lock.cpp")

// The program's own FNV-1a start value (not the published offset basis) and the usual prime.
static const uint64_t INSTANCE_LOCK_FNV_START = 1469598103934665603ULL;
static const uint64_t INSTANCE_LOCK_FNV_PRIME = 1099511628211ULL;

static struct {
    char name[INSTANCE_LOCK_NAME_CAP];  // empty when no claim was attempted
    int lock_fd;                        // -1 when not held (0 is a valid descriptor)
    bool held;
    bool published;
    bool at_exit_set;
} s_instance_lock = {{0}, -1, false, false, false};

uint64_t instance_lock_key_from_path(const char* abs_path)
{
    uint64_t h = INSTANCE_LOCK_FNV_START;
    for (const unsigned char* p = (const unsigned char*)abs_path; *p; p++) {
        h ^= *p;
        h *= INSTANCE_LOCK_FNV_PRIME;
    }
    return h;
}

// The same folder reached through a symbolic link must give the same key: the longest part of
// the path that exists is resolved, the rest (folders not made yet) appended as written. 0 when
// nothing resolves or the result does not fit; then the lexical path is used.
static size_t instance_lock__resolve(const char* full, char* out, size_t cap)
{
    char head[INSTANCE_LOCK_PATH_CAP];
    int n = snprintf(head, sizeof head, "%s", full);
    if (n <= 0 || (size_t)n >= sizeof head) return 0;
    size_t cut = (size_t)n;
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(head, resolved)) {
            const char* rest = full + cut;
            if (rest[0] == '/') rest++;
            bool root = resolved[0] == '/' && resolved[1] == 0;
            int w = rest[0] ? snprintf(out, cap, "%s/%s", root ? "" : resolved, rest) : snprintf(out, cap, "%s", resolved);
            return w > 0 && (size_t)w < cap ? (size_t)w : 0;
        }
        char* slash = strrchr(head, '/');
        if (!slash) return 0;
        if (slash == head) {
            if (head[1] == 0) return 0;
            head[1] = 0;  // the root itself
            cut = 1;
            continue;
        }
        *slash = 0;
        cut = (size_t)(slash - head);
    }
}

bool instance_lock_name_from_dir(const char* data_dir, char* out, size_t cap)
{
    // Linux file names are case-sensitive: the path keeps its case. Normalising also
    // removes trailing separators; the root alone hashes as the empty path. A path too long
    // to normalise here is hashed as it was given, so it still gets the guard.
    char full[INSTANCE_LOCK_PATH_CAP];
    size_t n = os_path_absolute_normalised(data_dir, full, sizeof full);
    char real[INSTANCE_LOCK_PATH_CAP];
    if (n > 1 && instance_lock__resolve(full, real, sizeof real) > 1) n = (size_t)snprintf(full, sizeof full, "%s", real);
    const char* key_text = full;
    if (n == 0) {
        if (!data_dir[0]) return false;
        key_text = data_dir;
    } else if (n == 1 && full[0] == '/') {
        full[0] = 0;
    }
    int w = snprintf(out, cap, "Brindlecot.datadir.%016llx",
                     (unsigned long long)instance_lock_key_from_path(key_text));
    return w > 0 && (size_t)w < cap;
}

// The lock file lives in the user's runtime folder, else in a folder of this user's own
// under the temporary folder: in a shared folder another user could hold the lock and make
// every start give way to a window that does not exist. The shared block's name carries
// the user id for the same reason. false when no private folder can be had.
static bool instance_lock__paths(char* lock_path, size_t lock_cap, char* shm_name, size_t shm_cap)
{
    unsigned uid = (unsigned)geteuid();
    snprintf(shm_name, shm_cap, "/%s.%u.win", s_instance_lock.name, uid);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0]) {
        int w = snprintf(lock_path, lock_cap, "%s/%s.lock", runtime, s_instance_lock.name);
        return w > 0 && (size_t)w < lock_cap;
    }
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !tmp[0]) tmp = "/tmp";
    int w = snprintf(lock_path, lock_cap, "%s/brindlecot-%u", tmp, uid);
    if (w <= 0 || (size_t)w >= lock_cap || !os_private_dir(lock_path)) return false;
    w = snprintf(lock_path, lock_cap, "%s/brindlecot-%u/%s.lock", tmp, uid, s_instance_lock.name);
    return w > 0 && (size_t)w < lock_cap;
}

// A normal exit (also exit() from a start-up failure) takes the published block with it.
static void instance_lock__at_exit(void) { instance_lock_release(); }

bool instance_lock_acquire(const char* data_dir)
{
    OS_CHECK(instance_lock_fatal, data_dir, "instance_lock_acquire: data_dir NULL");
    OS_CHECK(instance_lock_fatal, data_dir[0], "instance_lock_acquire: data_dir empty");
    OS_CHECK(instance_lock_fatal, !s_instance_lock.held, "instance_lock_acquire: called twice");

    if (!instance_lock_name_from_dir(data_dir, s_instance_lock.name, sizeof s_instance_lock.name)) {
        s_instance_lock.name[0] = 0;
        fprintf(stderr, "instance lock: cannot derive a key for %s — continuing without the one-window guard\n", data_dir);
        return true;
    }
    char lock_path[INSTANCE_LOCK_FILE_CAP], shm_name[INSTANCE_LOCK_SHM_CAP];
    int fd = instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name) ? os_file_lock_try(lock_path) : -2;
    if (fd == -1) return false;
    if (fd < 0) {
        fprintf(stderr, "instance lock: cannot create the claim (error %lu) — continuing without the one-window guard\n",
                (unsigned long)errno);
        return true;
    }
    s_instance_lock.lock_fd = fd;
    s_instance_lock.held = true;
    // A block left by a window that died names a process that no longer holds the lock:
    // it goes now, so that no second start signals that pid before this window publishes.
    os_shm_unlink(shm_name);
    if (!s_instance_lock.at_exit_set) s_instance_lock.at_exit_set = atexit(instance_lock__at_exit) == 0;
    return true;
}

void instance_lock_publish_window(uint64_t window_id)
{
    OS_CHECK(instance_lock_fatal, window_id != 0, "instance_lock_publish_window: handle NULL");
    if (!s_instance_lock.held || s_instance_lock.published) return;
    OS_CHECK(instance_lock_fatal, s_instance_lock.name[0], "instance_lock_publish_window: no key");
    char lock_path[INSTANCE_LOCK_FILE_CAP], shm_name[INSTANCE_LOCK_SHM_CAP];
    instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
    // The handler first: a second start may signal the moment the pid is readable, and the
    // signal's default action would end this process.
    os_raise_signal_install();
    uint8_t block[INSTANCE_LOCK_BLOCK_BYTES] = {0};
    uint32_t pid = os_process_id();
    uint64_t started = 0;
    os_process_start_time(pid, &started);
    memcpy(block, &window_id, 8);
    memcpy(block + 8, &pid, 4);
    memcpy(block + 16, &started, 8);
    if (!os_shm_write(shm_name, block, sizeof block)) return;
    s_instance_lock.published = true;
}

bool instance_lock_raise_owner(void)
{
    OS_CHECK(instance_lock_fatal, s_instance_lock.name[0], "instance_lock_raise_owner: no key — acquire first");
    char lock_path[INSTANCE_LOCK_FILE_CAP], shm_name[INSTANCE_LOCK_SHM_CAP];
    instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
    uint8_t block[INSTANCE_LOCK_BLOCK_BYTES];
    if (!os_shm_read(shm_name, block, sizeof block)) return false;
    uint64_t window_id, started;
    uint32_t pid;
    memcpy(&window_id, block, 8);
    memcpy(&pid, block + 8, 4);
    memcpy(&started, block + 16, 8);
    // Signal only the process that published the block: the same pid started at the same
    // moment, of this user. A pid reused by another program, or one another user wrote,
    // would otherwise be killed by the signal.
    uint64_t now_started = 0;
    uint32_t uid = 0;
    if (window_id == 0 || !os_process_start_time(pid, &now_started) || now_started != started) return false;
    if (!os_process_uid(pid, &uid) || uid != (uint32_t)getuid()) return false;
    return os_raise_signal_send(pid);
}

void instance_lock_release(void)
{
    if (s_instance_lock.published) {
        char lock_path[INSTANCE_LOCK_FILE_CAP], shm_name[INSTANCE_LOCK_SHM_CAP];
        instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
        os_shm_unlink(shm_name);
    }
    os_file_lock_release(s_instance_lock.lock_fd);
    s_instance_lock.lock_fd = -1;
    s_instance_lock.held = false;
    s_instance_lock.published = false;
    s_instance_lock.name[0] = 0;
}
