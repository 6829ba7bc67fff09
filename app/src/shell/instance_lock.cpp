#include "shell/instance_lock.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(instance_lock, "app/src/shell/instance_lock.cpp")

// The program's own FNV-1a start value (not the published offset basis) and the usual prime.
static const uint64_t INSTANCE_LOCK_FNV_START = 1469598103934665603ULL;
static const uint64_t INSTANCE_LOCK_FNV_PRIME = 1099511628211ULL;

static struct {
    char name[INSTANCE_LOCK_NAME_CAP];  // empty when no claim was attempted
    int lock_fd;                        // -1 when not held (0 is a valid descriptor)
    bool held;
    bool published;
} s_instance_lock = {{0}, -1, false, false};

uint64_t instance_lock_key_from_path(const char* abs_path)
{
    uint64_t h = INSTANCE_LOCK_FNV_START;
    for (const unsigned char* p = (const unsigned char*)abs_path; *p; p++) {
        h ^= *p;
        h *= INSTANCE_LOCK_FNV_PRIME;
    }
    return h;
}

bool instance_lock_name_from_dir(const char* data_dir, char* out, size_t cap)
{
    // Linux file names are case-sensitive: the path keeps its case. Normalising also
    // removes trailing separators; the root alone hashes as the empty path.
    char full[INSTANCE_LOCK_PATH_CAP];
    size_t n = os_path_absolute_normalised(data_dir, full, sizeof full);
    if (n == 0) return false;
    if (n == 1 && full[0] == '/') full[0] = 0;
    int w = snprintf(out, cap, "Brindlecot.datadir.%016llx",
                     (unsigned long long)instance_lock_key_from_path(full));
    return w > 0 && (size_t)w < cap;
}

static void instance_lock__paths(char* lock_path, size_t lock_cap, char* shm_name, size_t shm_cap)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !runtime[0]) runtime = "/tmp";
    snprintf(lock_path, lock_cap, "%s/%s.lock", runtime, s_instance_lock.name);
    snprintf(shm_name, shm_cap, "/%s.win", s_instance_lock.name);
}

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
    char lock_path[1200], shm_name[96];
    instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
    int fd = os_file_lock_try(lock_path);
    if (fd == -1) return false;
    if (fd < 0) {
        fprintf(stderr, "instance lock: cannot create the claim (error %lu) — continuing without the one-window guard\n",
                (unsigned long)errno);
        return true;
    }
    s_instance_lock.lock_fd = fd;
    s_instance_lock.held = true;
    return true;
}

void instance_lock_publish_window(uint64_t window_id)
{
    OS_CHECK(instance_lock_fatal, window_id != 0, "instance_lock_publish_window: handle NULL");
    if (!s_instance_lock.held || s_instance_lock.published) return;
    OS_CHECK(instance_lock_fatal, s_instance_lock.name[0], "instance_lock_publish_window: no key");
    char lock_path[1200], shm_name[96];
    instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
    uint8_t block[16] = {0};
    uint32_t pid = os_process_id();
    memcpy(block, &window_id, 8);
    memcpy(block + 8, &pid, 4);
    if (!os_shm_write(shm_name, block, sizeof block)) return;
    os_raise_signal_install();
    s_instance_lock.published = true;
}

bool instance_lock_raise_owner(void)
{
    OS_CHECK(instance_lock_fatal, s_instance_lock.name[0], "instance_lock_raise_owner: no key — acquire first");
    char lock_path[1200], shm_name[96];
    instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
    uint8_t block[16];
    if (!os_shm_read(shm_name, block, sizeof block)) return false;
    uint64_t window_id;
    uint32_t pid;
    memcpy(&window_id, block, 8);
    memcpy(&pid, block + 8, 4);
    if (window_id == 0 || !os_process_alive(pid)) return false;
    return os_raise_signal_send(pid);
}

void instance_lock_release(void)
{
    if (s_instance_lock.published) {
        char lock_path[1200], shm_name[96];
        instance_lock__paths(lock_path, sizeof lock_path, shm_name, sizeof shm_name);
        os_shm_unlink(shm_name);
    }
    os_file_lock_release(s_instance_lock.lock_fd);
    s_instance_lock.lock_fd = -1;
    s_instance_lock.held = false;
    s_instance_lock.published = false;
    s_instance_lock.name[0] = 0;
}
