/*
 * Keeps received attachments on disk, one folder per session, and lets go of old ones when they
 * take too much room. net_cache_init settles the folder path and must succeed before a session can
 * be bound; binding turns a token into a folder name, and a put works only while one is bound.
 * Both put functions end in net_cache__put, which copies the bound name under the lock, does its
 * disk work without holding it, and finishes with a trim over the folders of all sessions.
 * Start-up sweep and trim share one folder walk and tell files apart by their ending.
 */
#include "collab/net_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

static struct {
    // Gate for bind, put and trim; set only once the cache folder is known to exist, cleared by
    // shutdown.
    bool initialised;
    char dir[NET_CACHE_DIR_CAP];
    // Puts run on job threads while the UI thread binds and unbinds: a put copies the name
    // under the lock once, at its start.
    std::mutex lock;
    bool bound;
    // Ten lower-case hex digits of the token and the NUL; an empty string while nothing is bound.
    char session[11];
} s_net_cache;

static void net_cache__err(char* err, int cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void net_cache__err(char* err, int cap, const char* fmt, ...)
{
    // Callers may pass a null or zero-sized buffer when they want no reason. The text is dropped
    // then, and the result is still false.
    if (!err || cap <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, (size_t)cap, fmt, ap);
    va_end(ap);
}

static bool net_cache__is_dir(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool net_cache__ends_with(const char* s, const char* suffix)
{
    // The length test comes first: a name shorter than the suffix would make s + n - k point
    // before its start.
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

// Calls fn(folder path, file name) for every file of every session folder (folders whose name
// does not begin with '.'); files in the cache folder itself are not visited.
template <typename Fn>
static void net_cache__each_session_file(Fn fn)
{
    DIR* top = opendir(s_net_cache.dir);
    if (!top) return;
    while (struct dirent* e = readdir(top)) {
        if (e->d_name[0] == '.') continue;
        char sub[NET_CACHE_PATH_CAP];
        // A folder name that would be cut is skipped, since the shortened path could name a
        // different folder.
        if (snprintf(sub, sizeof sub, "%s/%s", s_net_cache.dir, e->d_name) >= (int)sizeof sub) continue;
        if (!net_cache__is_dir(sub)) continue;
        DIR* d = opendir(sub);
        if (!d) continue;
        while (struct dirent* f = readdir(d))
            if (strcmp(f->d_name, ".") != 0 && strcmp(f->d_name, "..") != 0) fn(sub, f->d_name);
        closedir(d);
    }
    closedir(top);
}

// ---- Start-up ---------------------------------------------------------------------------------

bool net_cache_init(const char* data_dir)
{
    // A second call keeps the folder of the first, even for another data_dir; net_cache_shutdown
    // has to come between to switch.
    if (s_net_cache.initialised) return true;
    if (!data_dir || !data_dir[0]) return false;
    int n = (int)strlen(data_dir);
    while (n > 0 && (data_dir[n - 1] == '/' || data_dir[n - 1] == '\\')) n--;
    // The precision n drops trailing separators without changing the caller's string: "a/b//" has
    // n = 3 and gives "a/b/net_cache", while "/" has n = 0 and gives "/net_cache".
    int w = snprintf(s_net_cache.dir, sizeof s_net_cache.dir, "%.*s/net_cache", n, data_dir);
    // snprintf returns the length it wanted to write, so a result equal to the buffer size already
    // means a cut path.
    if (w < 0 || w >= (int)sizeof s_net_cache.dir) {
        s_net_cache.dir[0] = 0;
        return false;
    }
    struct stat st;
    // mkdir makes one level only, so data_dir itself must exist. When mkdir fails, the folder is
    // looked at once more, because something else may have made it after the stat.
    if (stat(s_net_cache.dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            s_net_cache.dir[0] = 0;
            return false;
        }
    } else if (mkdir(s_net_cache.dir, 0700) != 0 && !net_cache__is_dir(s_net_cache.dir)) {
        s_net_cache.dir[0] = 0;
        return false;
    }
    s_net_cache.initialised = true;
    // A put that was cut short left its temporary file; the final names are always whole.
    net_cache__each_session_file([](const char* folder, const char* name) {
        if (!net_cache__ends_with(name, ".tmp")) return;
        // Wide enough for the longest pair: 639 characters of folder, a slash, a 255-character
        // name and the NUL make 896, which is 640 + 256.
        char path[NET_CACHE_PATH_CAP + 256];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        unlink(path);
    });
    return true;
}

// Files on disk stay as they are; only the state in memory goes, and a later init may then choose
// another data directory.
void net_cache_shutdown(void)
{
    std::lock_guard<std::mutex> g(s_net_cache.lock);
    s_net_cache.initialised = false;
    s_net_cache.dir[0] = 0;
    s_net_cache.bound = false;
    s_net_cache.session[0] = 0;
}

const char* net_cache_dir(void) { return s_net_cache.initialised ? s_net_cache.dir : ""; }

// ---- Session binding --------------------------------------------------------------------------

void net_cache_bind_session(const uint8_t token_be[5])
{
    if (!s_net_cache.initialised) return;
    std::lock_guard<std::mutex> g(s_net_cache.lock);
    // The old binding goes before the token is looked at, so a null or all-zero token also ends
    // the previous session's puts.
    s_net_cache.bound = false;
    s_net_cache.session[0] = 0;
    if (!token_be) return;
    if (!(token_be[0] | token_be[1] | token_be[2] | token_be[3] | token_be[4])) return;
    // Two digits per byte keep leading zeros, so each token has its own name: bytes 01 02 0a 00 ff
    // give "01020a00ff".
    snprintf(s_net_cache.session, sizeof s_net_cache.session, "%02x%02x%02x%02x%02x", token_be[0], token_be[1],
             token_be[2], token_be[3], token_be[4]);
    s_net_cache.bound = true;
    char folder[NET_CACHE_PATH_CAP];
    snprintf(folder, sizeof folder, "%s/%s", s_net_cache.dir, s_net_cache.session);
    // The result is not read: mkdir also fails when the folder is there from an earlier bind,
    // which is the normal case on a rejoin.
    mkdir(folder, 0700);
}

void net_cache_unbind_session(void)
{
    std::lock_guard<std::mutex> g(s_net_cache.lock);
    s_net_cache.bound = false;
    s_net_cache.session[0] = 0;
}

// ---- Writing ----------------------------------------------------------------------------------

// Writes `size` bytes into fd: from memory when `data` is set, else read from `src_fd`.
static bool net_cache__fill(int fd, const uint8_t* data, int src_fd, uint64_t size)
{
    // Each thread has its own 64 KiB piece buffer, off the stack, so puts running at once do not
    // mix their bytes.
    static thread_local uint8_t buf[1 << 16];
    uint64_t left = size;
    while (left > 0) {
        const uint8_t* p = data;
        // Bytes in memory go out in steps of at most 1 GiB; a file goes in steps of at most 65536.
        // A file of 150000 bytes, with full reads, takes 65536, 65536 and 18928.
        size_t n = left > (1u << 30) ? (1u << 30) : (size_t)left;
        if (!data) {
            ssize_t r = read(src_fd, buf, n < sizeof buf ? n : sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            // A read of 0 is the end of the file with bytes still owed, so a source shorter than
            // `size` fails here.
            if (r <= 0) return false;
            p = buf;
            n = (size_t)r;
        }
        // write may take fewer bytes than offered, so the rest is offered again until the piece is
        // out. Zero counts as failure, or the loop could spin for ever.
        for (size_t done = 0; done < n;) {
            ssize_t w = write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += (size_t)w;
        }
        if (data) data += n;
        left -= n;
    }
    return true;
}

// The one put: a temporary file of its own, filled, flushed, renamed over the final name.
static bool net_cache__put(const uint8_t digest[32], const uint8_t* data, int src_fd, uint64_t size, char* err,
                           int err_cap)
{
    char session[11];
    {
        std::lock_guard<std::mutex> g(s_net_cache.lock);
        if (!s_net_cache.initialised || !s_net_cache.bound) {
            net_cache__err(err, err_cap, "cache put: no session bound");
            return false;
        }
        // A private copy of the name: an unbind or a new bind during the write does not move this
        // put to another folder.
        memcpy(session, s_net_cache.session, sizeof session);
    }
    char hex[65];
    // Each round writes two digits and a NUL that the next round overwrites; the last starts at
    // offset 62 and ends at 64, the final byte of hex.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // Each put writes a temporary file of its own: two puts of one digest at once never write
    // into the same file, and the rename makes whichever finishes last the whole final file.
    char final_path[NET_CACHE_PATH_CAP], tmp_path[NET_CACHE_PATH_CAP];
    int a = snprintf(final_path, sizeof final_path, "%s/%s/%s.bin", s_net_cache.dir, session, hex);
    int b = snprintf(tmp_path, sizeof tmp_path, "%s/%s/%s.bin.XXXXXX.tmp", s_net_cache.dir, session, hex);
    if (a < 0 || a >= (int)sizeof final_path || b < 0 || b >= (int)sizeof tmp_path) {
        net_cache__err(err, err_cap, "cache put: path overflow");
        return false;
    }
    // The 4 is the length of ".tmp", which mkstemps leaves alone while it fills in the six X's
    // before it. The ending is what the start-up sweep looks for, and trim passes over it.
    int fd = mkstemps(tmp_path, 4);
    if (fd < 0) {
        net_cache__err(err, err_cap, "cache put: fopen tmp failed (errno=%d)", errno);
        return false;
    }
    if (!net_cache__fill(fd, data, src_fd, size)) {
        close(fd);
        unlink(tmp_path);
        net_cache__err(err, err_cap, "cache put: short write");
        return false;
    }
    // Flushed before the rename, so that after a power loss the final name does not stand for data
    // that never reached the disk.
    if (fsync(fd) != 0) {
        close(fd);
        unlink(tmp_path);
        net_cache__err(err, err_cap, "cache put: fsync failed (errno=%d)", errno);
        return false;
    }
    // Some file systems report a failed write only at close, so the file gets its final name only
    // after this succeeds.
    if (close(fd) != 0) {
        unlink(tmp_path);
        net_cache__err(err, err_cap, "cache put: fclose failed");
        return false;
    }
    // Both names lie in one folder, hence on one file system, where rename replaces an existing
    // file in a single step.
    if (rename(tmp_path, final_path) != 0) {
        // Kept before unlink, which may set errno itself.
        int e = errno;
        unlink(tmp_path);
        net_cache__err(err, err_cap, "cache put: rename failed (errno=%d)", e);
        return false;
    }
    net_cache_trim();
    return true;
}

bool net_cache_put(const uint8_t digest[32], const void* data, uint64_t size, char* err, int err_cap)
{
    if (!digest || (!data && size > 0)) {
        net_cache__err(err, err_cap, "cache put: null arg");
        return false;
    }
    // A null pointer tells net_cache__fill to read from src_fd, so an empty put without data
    // passes the address of this byte instead; with size 0 it is not read.
    static const uint8_t none = 0;
    return net_cache__put(digest, data ? (const uint8_t*)data : &none, -1, size, err, err_cap);
}

bool net_cache_put_file(const uint8_t digest[32], const char* src_path, uint64_t size, char* err, int err_cap)
{
    if (!digest || !src_path) {
        net_cache__err(err, err_cap, "cache put: null arg");
        return false;
    }
    int src = open(src_path, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        net_cache__err(err, err_cap, "cache put: open %s failed (errno=%d)", src_path, errno);
        return false;
    }
    bool ok = net_cache__put(digest, nullptr, src, size, err, err_cap);
    close(src);
    return ok;
}

void net_cache_trim(void)
{
    if (!s_net_cache.initialised) return;
    struct Entry {
        char path[NET_CACHE_PATH_CAP + 256];
        int64_t size;
        int64_t mtime_ns;
    };
    std::vector<Entry> list;
    list.reserve(128);
    int64_t sum = 0;
    net_cache__each_session_file([&](const char* folder, const char* name) {
        if (!net_cache__ends_with(name, ".bin")) return;
        Entry e;
        snprintf(e.path, sizeof e.path, "%s/%s", folder, name);
        struct stat st;
        if (stat(e.path, &st) != 0 || !S_ISREG(st.st_mode)) return;
        e.size = st.st_size;
        // Nanoseconds rather than seconds, so files stored within the same second can still be put
        // in order.
        e.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        sum += e.size;
        list.push_back(e);
    });
    // With three files of 100 MiB the sum is 300 MiB, so the oldest goes and the loop stops at 200
    // MiB.
    while (sum > NET_CACHE_LIMIT_BYTES && !list.empty()) {
        size_t oldest = 0;
        for (size_t i = 1; i < list.size(); i++)
            if (list[i].mtime_ns < list[oldest].mtime_ns) oldest = i;
        unlink(list[oldest].path);  // another trim may have taken it already
        // Subtracted even when unlink fails, so the loop always ends.
        sum -= list[oldest].size;
        // The last entry fills the gap, which is cheap but loses any order; that is why each round
        // searches the whole list for the oldest.
        list[oldest] = list.back();
        list.pop_back();
    }
}
