/*
 * Wraps Linux system calls and /proc reads behind small functions that report failure through
 * their return value. Most functions stand alone and keep nothing between calls; the one piece of
 * shared state is the raise counter, which the signal handler increments and the polling side
 * resets. Some calls pair up: a lock descriptor from os_file_lock_try goes back to
 * os_file_lock_release, and os_raise_signal_install has to run before another process sends its
 * signal. Loops around read, write, waitpid and getrandom repeat a call that a signal interrupted.
 */
#include "platform/os/os.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
    std::atomic<int> raise_requests;
} s_os;

int os_random_bytes(void* buf, size_t len)
{
    uint8_t* p = (uint8_t*)buf;
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived
        // until the buffer is full.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// Ticks are nanoseconds, matching os_counter_frequency: 2 s and 5 ns give 2000000005.
bool os_counter_now(int64_t* out_ticks)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *out_ticks = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return true;
}

bool os_counter_frequency(int64_t* out_ticks_per_s)
{
    *out_ticks_per_s = 1000000000LL;
    return true;
}

int64_t os_resident_bytes(void)
{
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    int n = fscanf(f, "%ld %ld", &pages, &resident);
    fclose(f);
    // The second statm field counts pages, not bytes: 2560 pages of 4096 bytes give 10485760.
    return n == 2 ? (int64_t)resident * sysconf(_SC_PAGESIZE) : 0;
}

size_t os_exe_path(char* out, size_t cap)
{
    if (!out || cap == 0) return 0;
    out[0] = 0;
    ssize_t n = readlink("/proc/self/exe", out, cap);
    // readlink adds no terminator and cuts a long path silently, so a result that fills the whole
    // buffer counts as too long.
    if (n <= 0 || (size_t)n >= cap) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return (size_t)n;
}

// Works on text alone, so ".." after a symbolic link drops the link's name rather than following
// it. With current directory /a/b, "../c/./" is joined to /a/b/../c/./ and becomes /a/c.
size_t os_path_absolute_normalised(const char* path, char* out, size_t cap)
{
    if (!path || !out || cap < 2) return 0;
    // Collect the input as one absolute text first, then resolve it segment by segment.
    size_t plen = strlen(path);
    size_t base_len = 0;
    char cwd[4096];
    if (path[0] != '/') {
        if (!getcwd(cwd, sizeof cwd)) return 0;
        base_len = strlen(cwd);
    }
    size_t total = base_len + 1 + plen + 1;
    char* full = (char*)malloc(total);
    if (!full) return 0;
    if (base_len) {
        memcpy(full, cwd, base_len);
        full[base_len] = '/';
        memcpy(full + base_len + 1, path, plen + 1);
    } else {
        memcpy(full, path, plen + 1);
    }
    // `o` is the length written so far. The output holds "/segment" groups without a trailing
    // slash, so the root is the empty string until the end.
    size_t o = 0;
    const char* s = full;
    bool ok = true;
    while (*s) {
        while (*s == '/') s++;
        if (!*s) break;
        const char* e = s;
        while (*e && *e != '/') e++;
        size_t seg = (size_t)(e - s);
        if (seg == 1 && s[0] == '.') {
            // stays in place
        } else if (seg == 2 && s[0] == '.' && s[1] == '.') {
            while (o > 0 && out[o - 1] != '/') o--;
            // The loop above stops just behind the last slash; this step removes the slash too,
            // taking /a/b to /a. At the root nothing is left to remove, so extra ".." segments
            // have no effect.
            if (o > 0) o--;
        } else {
            // Needs room for the slash, the segment and the final zero.
            if (o + 1 + seg + 1 > cap) { ok = false; break; }
            out[o++] = '/';
            memcpy(out + o, s, seg);
            o += seg;
        }
        s = e;
    }
    free(full);
    if (!ok) { out[0] = 0; return 0; }
    if (o == 0) out[o++] = '/';
    out[o] = 0;
    return o;
}

int os_spawn_detached(const char* const* argv)
{
    // Double fork: the grandchild is adopted by init, so no zombie is left for us to reap.
    // A close-on-exec pipe carries the exec error (if any) back to the caller.
    int fds[2];
    // Close-on-exec makes success visible: a working execv closes the last write end and the
    // caller reads end of file, while a failure sends its errno first.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]); close(fds[1]);
        errno = err;
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) {
            if (grandchild < 0) { int err = errno; (void)!write(fds[1], &err, sizeof err); }
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice.
            _exit(0);
        }
        execv(argv[0], (char* const*)argv);
        int err = errno;
        (void)!write(fds[1], &err, sizeof err);
        _exit(127);
    }
    // The caller must drop its own write end, or the read below would never see end of file.
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int err = 0;
    ssize_t n;
    while ((n = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    close(fds[0]);
    if (n == (ssize_t)sizeof err) {
        errno = err;
        return -1;
    }
    // This id belongs to the intermediate child, which has already been reaped, so it signals
    // success and cannot be used to address the started program.
    return (int)child;
}

bool os_process_alive(uint32_t pid)
{
    if (pid == 0) return false;
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone
    // else.
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

uint32_t os_process_id(void) { return (uint32_t)getpid(); }

bool os_process_start_time(uint32_t pid, uint64_t* out_ticks)
{
    if (pid == 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {}
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name in parentheses may hold blanks and ')': fields are counted after the
    // last ')'. The state is field 3 there; the start time is field 22.
    char* p = strrchr(buf, ')');
    if (!p) return false;
    p++;
    // Each pass skips one field, so 19 passes over fields 3 to 21 leave `p` in front of field 22.
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
        if (!*p) return false;
    }
    while (*p == ' ') p++;
    char* end = nullptr;
    // strtoull reports overflow only through errno, which must therefore be cleared first.
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p || errno != 0) return false;
    *out_ticks = (uint64_t)v;
    return true;
}

bool os_process_uid(uint32_t pid, uint32_t* out_uid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    if (pid == 0 || stat(path, &st) != 0) return false;
    *out_uid = (uint32_t)st.st_uid;
    return true;
}

bool os_private_dir(const char* path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a link to a directory fails the S_ISDIR test. The mask 077
    // refuses any group or other permission: mode 0750 leaves 050 and is rejected.
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

int os_file_lock_try(const char* path)
{
    // Close-on-exec matters for the lock: flock belongs to the open file, and a started program
    // that inherited the descriptor would keep it held.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? -1 : -2;
    }
    return fd;
}

void os_file_lock_release(int fd)
{
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

bool os_shm_write(const char* name, const void* data, size_t len)
{
    int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    // A new block has size zero, and touching mapped pages beyond its end raises SIGBUS, so it is
    // sized before the copy.
    bool ok = ftruncate(fd, (off_t)len) == 0;
    if (ok) {
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ok = false;
        } else {
            memcpy(p, data, len);
            munmap(p, len);
        }
    }
    close(fd);
    return ok;
}

bool os_shm_read(const char* name, void* out, size_t len)
{
    int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st;
    // The size check keeps the copy inside the block; a larger block is accepted and its first
    // `len` bytes are read.
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (size_t)st.st_size >= len;
    if (ok) {
        void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ok = false;
        } else {
            memcpy(out, p, len);
            munmap(p, len);
        }
    }
    close(fd);
    return ok;
}

void os_shm_unlink(const char* name) { shm_unlink(name); }

static void os__raise_handler(int) { s_os.raise_requests.fetch_add(1); }

void os_raise_signal_install(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = os__raise_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

// SIGUSR1 ends a process that has no handler for it, so the target must have called
// os_raise_signal_install.
bool os_raise_signal_send(uint32_t pid)
{
    if (pid == 0 || pid == os_process_id()) return false;
    return kill((pid_t)pid, SIGUSR1) == 0;
}

bool os_raise_take_request(void)
{
    int n = s_os.raise_requests.load();
    while (n > 0) {
        // Swapping the whole count for zero merges waiting requests: three signals between two
        // polls give one true, then false. If a signal changes the count first, the exchange
        // fails, reloads `n` and tries again.
        if (s_os.raise_requests.compare_exchange_weak(n, 0)) return true;
    }
    return false;
}

int64_t os_free_disk_bytes(const char* path)
{
    struct statvfs st;
    if (statvfs(path, &st) != 0) return -1;
    // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize.
    return (int64_t)st.f_bavail * (int64_t)st.f_frsize;
}

int os_write_file_atomic(const char* path, const void* data, size_t len)
{
    size_t plen = strlen(path);
    char* tmp = (char*)malloc(plen + 5);
    if (!tmp) return -1;
    memcpy(tmp, path, plen);
    // Five bytes include the terminator. Keeping the temporary file in the same directory keeps
    // the rename within one file system.
    memcpy(tmp + plen, ".tmp", 5);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) { free(tmp); return -1; }
    const uint8_t* p = (const uint8_t*)data;
    size_t left = len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd); unlink(tmp); free(tmp);
            errno = err;
            return -1;
        }
        p += n;
        left -= (size_t)n;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    bool synced = fsync(fd) == 0;
    bool closed = close(fd) == 0;
    // A failed flush or close skips the rename, so `path` keeps its old contents.
    if (!synced || !closed || rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp); free(tmp);
        errno = err;
        return -1;
    }
    free(tmp);
    return 0;
}
