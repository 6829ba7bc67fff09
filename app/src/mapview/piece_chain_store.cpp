/*
 * Keeps note bodies as piece chains in a fixed pool of slots, each backed by one .bin file.
 * Opening a body claims a slot, evicting the least recently used unreferenced one if needed, and
 * describes the file as a single piece; edits then add bytes to an insert buffer. Saving writes
 * the flattened body to a temporary file and renames it over the old one, either at once or from a
 * copy handed to a writer thread. Init comes first and shutdown last. No lock guards the slots, so
 * calls must not overlap; the writer's mutex covers just its queues and flags.
 */
#include "mapview/piece_chain_store.h"

#include "core/app_string.h"
#include "platform/os/os_crash.h"
#include "storage/db_datadir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

OS_FATAL_MODULE(piece_chain_store, "app/src/mapview/piece_chain_store.cpp")

#define PCS_CHECK(cond, msg) OS_CHECK(piece_chain_store_fatal, cond, msg)

enum { PCS_COPY_STEP = 16384 };

static struct {
    char content_dir[PIECE_CHAIN_STORE_PATH_MAX];
    char session_dir[PIECE_CHAIN_STORE_PATH_MAX];  // "<content>/session": mirrored bodies
    bool initialised;
    // One counter stamps both slots and cache chunks; a larger stamp means more recently used.
    uint64_t use_counter;
    char last_error[128];
    int last_errno;
    PieceChainStoreSlot slots[PIECE_CHAIN_STORE_SLOTS];
} s_piece_chain_store;

// One body copied for the writer thread: written whole to `tmp`, flushed, renamed to `path`.
struct PcsWriteJob {
    char id[37];
    uint64_t edits;  // the slot's change count when the copy was taken
    // Owned by the job. The writer thread frees it after the write, while the job itself lives on
    // until the poll.
    uint8_t* bytes;
    uint32_t len;
    char path[PIECE_CHAIN_STORE_PATH_MAX];
    char tmp[PIECE_CHAIN_STORE_PATH_MAX];
    int err;  // errno of the failed step; 0 when written
};

// `mu` guards the two lists and both flags. `thread` is started and joined from the calling side,
// outside the writer.
static struct {
    std::thread thread;
    std::mutex mu;
    std::condition_variable wake;  // work arrived, or stop
    std::condition_variable idle;  // the queue ran empty
    std::vector<PcsWriteJob*> queue;
    // Finished jobs wait here for piece_chain_store_poll, which applies their results to the slots
    // and frees them.
    std::vector<PcsWriteJob*> done;
    // Set while a job is off the queue but still being written. Without it an empty queue would
    // look finished in the middle of a write.
    bool busy;
    bool stop;
} s_pcs_writer;

// ---- Helpers ---------------------------------------------------------------------------

static uint64_t pcs__stamp(void) { return ++s_piece_chain_store.use_counter; }

static void pcs__drain(void);

// Takes a positive errno value as an argument, so callers holding a negative rc negate it first.
// The stored message is just the strerror text; the operation and the id go to stderr alone.
static void pcs__fail(const char* what, const char* id, int err)
{
    snprintf(s_piece_chain_store.last_error, sizeof s_piece_chain_store.last_error, "%s", strerror(err));
    s_piece_chain_store.last_errno = err;
    fprintf(stderr, "piece_chain_store: %s (%s): %s\n", what, id ? id : "-", strerror(err));
}

// sizeof a string literal counts its terminating zero, hence the minus one.
static const uint32_t PCS_SESSION_PREFIX_LEN = (uint32_t)sizeof PIECE_CHAIN_STORE_SESSION_PREFIX - 1;

static bool pcs__is_session_key(const char* id)
{
    return strncmp(id, PIECE_CHAIN_STORE_SESSION_PREFIX, PCS_SESSION_PREFIX_LEN) == 0;
}

// The one key check: a note id, or the session prefix and a note id. A peer's "../x" must never
// become a path.
static bool pcs__id_ok(const char* id, const char* what)
{
    PCS_CHECK(id, "slot_find: id NULL");
    // The session prefix is skipped before the check, so what follows it must pass the same test
    // as a plain note id.
    if (uuid_is_valid(pcs__is_session_key(id) ? id + PCS_SESSION_PREFIX_LEN : id)) return true;
    snprintf(s_piece_chain_store.last_error, sizeof s_piece_chain_store.last_error, "invalid note id");
    fprintf(stderr, "piece_chain_store: %s: refused an invalid note id\n", what);
    return false;
}

// The folder a key's file sits in.
static const char* pcs__dir_for(const char* id)
{
    // Used to choose which folder to fsync after a rename, so it has to agree with where
    // content_path_for_id puts the file.
    return pcs__is_session_key(id) ? s_piece_chain_store.session_dir : s_piece_chain_store.content_dir;
}

static void content_path_for_id(char* out, const char* id)
{
    PCS_CHECK(strlen(id) < PIECE_CHAIN_STORE_KEY_MAX, "content_path_for_id: key too long");
    int n = snprintf(out, PIECE_CHAIN_STORE_PATH_MAX, "%s/%s.bin", s_piece_chain_store.content_dir, id);
    // Overflow is fatal because a cut path could name a different file.
    PCS_CHECK(n >= 0 && n < PIECE_CHAIN_STORE_PATH_MAX, "content_path_for_id: path overflow");
}

static void content_tmp_path_for_id(char* out, const char* id)
{
    PCS_CHECK(strlen(id) < PIECE_CHAIN_STORE_KEY_MAX, "content_tmp_path_for_id: key too long");
    int n = snprintf(out, PIECE_CHAIN_STORE_PATH_MAX, "%s/%s.bin.tmp", s_piece_chain_store.content_dir, id);
    PCS_CHECK(n >= 0 && n < PIECE_CHAIN_STORE_PATH_MAX, "content_tmp_path_for_id: path overflow");
}

// Returns the cached slot, or null when the key has none. Callers treat null as "not in memory",
// not as "no such body".
static PieceChainStoreSlot* slot_find(const char* id)
{
    PCS_CHECK(id, "slot_find: id NULL");
    for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS; i++) {
        PieceChainStoreSlot* s = &s_piece_chain_store.slots[i];
        // `occupied` is tested first because a failed open frees the slot but leaves the old key
        // text in chain_id.
        if (s->occupied && strcmp(s->chain_id, id) == 0) return s;
    }
    return nullptr;
}

static void pcs__invalidate_cache(PieceChainStoreSlot* s)
{
    for (int c = 0; c < PIECE_CHAIN_STORE_CHUNKS; c++) s->chunks[c].valid = 0;
}

// File size = n; the chain is one FILE piece over it (none when empty); nothing pending.
static void pcs__prime(PieceChainStoreSlot* s, uint64_t size)
{
    // Piece offsets and lengths are 32-bit, so a body can be at most 4,294,967,295 bytes.
    PCS_CHECK(size <= UINT32_MAX,
              "collapse_to_single_file_piece: file_bytes exceeds piece length cap (>4 GiB single chain not supported in v1)");
    s->file_size = size;
    // Emptying the insert buffer invalidates every earlier insert offset, so the piece list has to
    // be rebuilt in the same step. Cached chunks go too, as they may hold bytes of the previous
    // file.
    s->insert_len = 0;
    pcs__invalidate_cache(s);
    s->chain.piece_count = 0;
    s->chain.total_len = (uint32_t)size;
    piece_chain_touch(&s->chain);
    // An empty body has no piece at all, since the write-back treats a zero-length piece as fatal.
    if (size) {
        s->pieces[0] = Piece{PIECE_ORIGIN_FILE, 0, (uint32_t)size};
        s->chain.piece_count = 1;
    }
    s->dirty = 0;
}

static int pcs__open_body(const char* path, bool truncate)
{
    // O_CREAT makes a missing file open as an empty one. Truncation is asked for with new bodies
    // and temporary files, where bytes left from an earlier run must not survive.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd;
    do fd = open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static int pcs__file_size(int fd, uint64_t* out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    *out = (uint64_t)st.st_size;
    return 0;
}

// Returns 0 or a negative errno, and goes on after short reads until all `n` bytes are in.
static int file_read_full(int fd, uint64_t at, uint8_t* out, uint32_t n)
{
    PCS_CHECK(fd >= 0, "file_read_full: bad fd");
    uint32_t done = 0;
    while (done < n) {
        // pread ignores the descriptor's own position. That matters after a write-back, when the
        // slot keeps the descriptor that has just been written to its end.
        ssize_t r = pread(fd, out + done, n - done, (off_t)(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;  // the file shrank under us
        done += (uint32_t)r;
    }
    return 0;
}

static int file_write_full(int fd, const uint8_t* buf, uint32_t n)
{
    PCS_CHECK(buf || n == 0, "file_write_full: buf NULL with len>0");
    uint32_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -errno;
        // Zero progress counts as an error, or the loop would never end.
        if (w == 0) return -EIO;
        done += (uint32_t)w;
    }
    return 0;
}

// Fills cache entry `c` with the chunk at `start`.
static int chunk_load(PieceChainStoreSlot* s, uint64_t start, int* out_c)
{
    PCS_CHECK(start < s->file_size, "chunk_load: chunk_start past EOF");
    // An unused entry is taken first; otherwise the one with the oldest stamp is replaced.
    int victim = -1;
    for (int c = 0; c < PIECE_CHAIN_STORE_CHUNKS && victim < 0; c++)
        if (!s->chunks[c].valid) victim = c;
    if (victim < 0) {
        victim = 0;
        for (int c = 1; c < PIECE_CHAIN_STORE_CHUNKS; c++)
            if (s->chunks[c].last_use < s->chunks[victim].last_use) victim = c;
    }
    PieceChainStoreChunk* e = &s->chunks[victim];
    uint64_t left = s->file_size - start;
    // The last chunk is usually short: in a file of one full chunk plus 100 bytes, the second
    // entry gets length 100.
    uint32_t n = left < PIECE_CHAIN_STORE_CHUNK_BYTES ? (uint32_t)left : (uint32_t)PIECE_CHAIN_STORE_CHUNK_BYTES;
    // Marked invalid before the read, because a read that fails halfway has already overwritten
    // part of the old data. The entry must not match a later lookup.
    e->valid = 0;
    int rc = file_read_full(s->fd, start, e->data, n);
    if (rc != 0) {
        pcs__fail("read failed", s->chain_id, -rc);
        return PIECE_CHAIN_ERR_IO;
    }
    e->valid = 1;
    e->start = start;
    e->length = n;
    e->last_use = pcs__stamp();
    *out_c = victim;
    return PIECE_CHAIN_OK;
}

// Gathers small pieces into few writes: a body of 16,384 one-byte pieces is one write, not
// 16,384.
struct PcsWriter {
    int fd;
    // The first error sticks: later puts and flushes write nothing more, and the caller checks
    // once at the end.
    int rc;
    uint32_t used;
    uint8_t buf[PIECE_CHAIN_STORE_CHUNK_BYTES];
};

static void pcs__writer_flush(PcsWriter* w)
{
    if (w->rc == 0 && w->used) w->rc = file_write_full(w->fd, w->buf, w->used);
    w->used = 0;
}

static void pcs__writer_put(PcsWriter* w, const uint8_t* bytes, uint32_t n)
{
    // Buffered bytes go out before a large block is written directly, which keeps the body in
    // order.
    if (w->used + n > sizeof w->buf) pcs__writer_flush(w);
    // A block that would fill the whole buffer skips it and goes straight to the file.
    if (n >= sizeof w->buf) {
        if (w->rc == 0) w->rc = file_write_full(w->fd, bytes, n);
        return;
    }
    memcpy(w->buf + w->used, bytes, n);
    w->used += n;
}

// Writes the whole body (`src` when given, else the chain) to a temporary file, flushes it,
// renames it over the body file and fsyncs the folder. The temporary file is opened for
// reading too, so that after the rename its descriptor is the body's: there is no reopen that
// could fail and leave the slot without a file. On any failure the temporary file is removed,
// the old body file stays and the slot is unchanged.
static int pcs__write_back(PieceChainStoreSlot* s, const uint8_t* src, uint32_t src_len, uint64_t* out_size)
{
    // The writer thread uses the same temporary name, and an older copy must not land last.
    pcs__drain();
    char path[PIECE_CHAIN_STORE_PATH_MAX], tmp[PIECE_CHAIN_STORE_PATH_MAX];
    // Success leaves the slot half updated: it has the new descriptor, but its pieces and cache
    // still describe the old file. The caller must run pcs__prime with the returned size before
    // anything reads the chain.
    content_path_for_id(path, s->chain_id);
    content_tmp_path_for_id(tmp, s->chain_id);
    // 1. The temporary file.
    int fd = pcs__open_body(tmp, true);
    if (fd < 0) {
        pcs__fail("open tmp failed", s->chain_id, errno);
        return PIECE_CHAIN_ERR_IO;
    }
    // 2. The body, piece by piece.
    uint64_t written = 0;
    int rc = 0;
    // A non-null `src` selects the direct copy even when src_len is 0; null means flatten the
    // chain.
    if (src) {
        rc = file_write_full(fd, src, src_len);
        written = src_len;
    } else {
        // Static, to keep the large buffers off the stack. This makes the function non-reentrant,
        // which is one reason the writer thread has a write routine of its own.
        static uint8_t step[PCS_COPY_STEP];
        static PcsWriter w;
        w.fd = fd, w.rc = 0, w.used = 0;
        for (uint32_t i = 0; i < s->chain.piece_count && w.rc == 0; i++) {
            const Piece* p = &s->pieces[i];
            PCS_CHECK(p->length > 0, "write_flattened_to_fd: zero-length piece");
            if (p->origin == PIECE_ORIGIN_INSERT) {
                PCS_CHECK(p->offset + p->length <= s->insert_len, "write_flattened_to_fd: insert piece past buffer");
                pcs__writer_put(&w, s->insert_buf + p->offset, p->length);
            } else {
                PCS_CHECK(p->origin == PIECE_ORIGIN_FILE, "write_flattened_to_fd: bad piece origin");
                for (uint32_t done = 0; done < p->length && w.rc == 0;) {
                    // File pieces are copied in steps through the chunk cache: 40,000 bytes go as
                    // 16,384, 16,384 and 7,232. The source is still the old body file, untouched
                    // while the temporary one grows.
                    uint32_t n = p->length - done < PCS_COPY_STEP ? p->length - done : (uint32_t)PCS_COPY_STEP;
                    if (pcs_read_file(s, p->offset + done, n, step) == PIECE_CHAIN_OK) pcs__writer_put(&w, step, n);
                    else w.rc = -EIO;
                    done += n;
                }
            }
            written += p->length;
        }
        pcs__writer_flush(&w);
        rc = w.rc;
    }
    // 3. Durable before it replaces anything.
    if (rc == 0 && fsync(fd) != 0) rc = -errno;
    // Renaming before the flush could, after a crash, leave the body's name on a file whose bytes
    // never reached the disk.
    if (rc == 0 && rename(tmp, path) != 0) rc = -errno;
    if (rc != 0) {
        pcs__fail("write-back failed", s->chain_id, -rc);
        close(fd);
        unlink(tmp);
        return PIECE_CHAIN_ERR_IO;
    }
    // 4. The rename itself survives a crash once the folder is flushed.
    if (db_dir_sync(pcs__dir_for(s->chain_id)) != 0) pcs__fail("fsync content folder failed", s->chain_id, errno);
    // The old descriptor had to stay open until now, since the chain's file pieces were read
    // through it. After the rename it refers to a file that no longer has this name.
    if (s->fd >= 0) close(s->fd);
    s->fd = fd;
    *out_size = written;
    return PIECE_CHAIN_OK;
}

// Writes the chain out and makes it one file piece again, which also empties the insert buffer.
// The text is the same afterwards, but piece indexes and insert offsets taken before the call are
// no longer valid.
static int flush_to_disk_and_collapse(PieceChainStoreSlot* s)
{
    PCS_CHECK(s->occupied, "flush_to_disk_and_collapse: slot not occupied");
    PCS_CHECK(s->fd >= 0, "flush_to_disk_and_collapse: fd not open");
    uint64_t size = 0;
    int rc = pcs__write_back(s, nullptr, 0, &size);
    if (rc != PIECE_CHAIN_OK) return rc;
    pcs__prime(s, size);
    return PIECE_CHAIN_OK;
}

// Writes a dirty slot back and frees it. A failed write-back keeps the slot (and its changes).
static int slot_close_and_release(PieceChainStoreSlot* s)
{
    PCS_CHECK(s->occupied, "slot_close_and_release: slot not occupied");
    PCS_CHECK(s->ref_count == 0, "slot_close_and_release: cannot evict referenced slot");
    // This write is the one step that can fail, so a slot that is not dirty is always released.
    if (s->dirty) {
        int rc = flush_to_disk_and_collapse(s);
        if (rc != PIECE_CHAIN_OK) return rc;
    }
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    pcs__invalidate_cache(s);
    s->dirty = 0;
    s->insert_len = 0;
    s->file_size = 0;
    s->chain.piece_count = 0;
    s->chain.total_len = 0;
    piece_chain_touch(&s->chain);
    // The slot's memory block is kept for the next body that claims it; shutdown frees it.
    memset(s->chain_id, 0, sizeof s->chain_id);
    s->occupied = 0;
    return PIECE_CHAIN_OK;
}

static bool pcs__slot_alloc(PieceChainStoreSlot* s)
{
    if (s->memory) return true;
    size_t chunks = (size_t)PIECE_CHAIN_STORE_CHUNKS * PIECE_CHAIN_STORE_CHUNK_BYTES;
    // One block holds three parts in this order: the cache chunks, the insert buffer and the piece
    // array. A single free of `memory` releases them all.
    size_t bytes = chunks + PIECE_CHAIN_STORE_INSERT_BYTES + (size_t)PIECE_CHAIN_PIECE_CAP * sizeof(Piece);
    uint8_t* m = (uint8_t*)malloc(bytes);
    if (!m) return false;
    s->memory = m;
    for (int c = 0; c < PIECE_CHAIN_STORE_CHUNKS; c++) s->chunks[c].data = m + (size_t)c * PIECE_CHAIN_STORE_CHUNK_BYTES;
    s->insert_buf = m + chunks;
    s->pieces = (Piece*)(m + chunks + PIECE_CHAIN_STORE_INSERT_BYTES);
    return true;
}

// Returns a slot set up for the id with no file open yet, or null when every eviction failed or
// memory ran out.
static PieceChainStoreSlot* slot_claim_for_id(const char* id)
{
    // 1. A free slot.
    PieceChainStoreSlot* s = nullptr;
    for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS && !s; i++)
        if (!s_piece_chain_store.slots[i].occupied) s = &s_piece_chain_store.slots[i];
    // 2. Or the least recently used unreferenced one, written back first. One whose write-back
    // fails keeps its changes; the next candidate is tried.
    while (!s) {
        PieceChainStoreSlot* victim = nullptr;
        bool any_unreferenced = false;
        for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS; i++) {
            PieceChainStoreSlot* c = &s_piece_chain_store.slots[i];
            if (c->ref_count != 0) continue;
            any_unreferenced = true;
            if (c->last_use == UINT64_MAX) continue;
            if (!victim || c->last_use < victim->last_use) victim = c;
        }
        // Running out of unreferenced slots is fatal: it means callers hold more bodies at once
        // than the pool has room for.
        PCS_CHECK(any_unreferenced, "piece_chain_store: every slot is referenced — pool exhausted");
        if (!victim) break;
        if (slot_close_and_release(victim) == PIECE_CHAIN_OK) {
            PCS_CHECK(!victim->occupied, "slot_claim_for_id: post-eviction slot still occupied");
            s = victim;
        } else {
            // With unreferenced slots stamped 4, 7 and 9, a failed write of 4 moves the search on
            // to 7. Without the mark the loop would pick 4 again for ever.
            victim->last_use = UINT64_MAX;  // skipped for the rest of this claim
        }
    }
    // Restore the stamps of slots skipped above: they stay the oldest candidates.
    for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS; i++)
        if (s_piece_chain_store.slots[i].last_use == UINT64_MAX) s_piece_chain_store.slots[i].last_use = 0;
    if (!s) return nullptr;
    if (!pcs__slot_alloc(s)) {
        pcs__fail("out of memory", id, ENOMEM);
        return nullptr;
    }
    // 3. Set it up for the id.
    s->occupied = 1;
    snprintf(s->chain_id, sizeof s->chain_id, "%s", id);
    s->fd = -1;
    s->file_size = 0;
    s->ref_count = 0;
    s->last_use = pcs__stamp();
    s->dirty = 0;
    s->writing = 0;
    s->write_err = 0;
    s->insert_len = 0;
    pcs__invalidate_cache(s);
    // The chain is cleared as a whole, so its links to the slot and to the piece array have to be
    // set again each time.
    s->chain = PieceChain{};
    s->chain.slot = s;
    s->chain.pieces = s->pieces;
    s->chain.piece_cap = PIECE_CHAIN_PIECE_CAP;
    return s;
}

// Claims a slot for the id and opens its body file into it; null on failure (logged).
static PieceChain* pcs__open(const char* id, bool create)
{
    char path[PIECE_CHAIN_STORE_PATH_MAX];
    content_path_for_id(path, id);
    // The session folder is made with its first body.
    if (pcs__is_session_key(id) && db_datadir_ensure(s_piece_chain_store.session_dir) != 0) {
        pcs__fail("making the session folder failed", id, errno ? errno : EIO);
        return nullptr;
    }
    // From here on, each failure path must clear `occupied`, or the key would be found later with
    // no body behind it.
    PieceChainStoreSlot* s = slot_claim_for_id(id);
    if (!s) return nullptr;
    uint64_t size = 0;
    // A newly created body truncates whatever file is already there; an acquired one keeps its
    // contents.
    int fd = pcs__open_body(path, create);
    if (fd < 0 || pcs__file_size(fd, &size) != 0) {
        pcs__fail("open failed", id, errno);
        if (fd >= 0) close(fd);
        s->occupied = 0;
        return nullptr;
    }
    if (size > UINT32_MAX) {
        pcs__fail("body file too large", id, EFBIG);
        close(fd);
        s->occupied = 0;
        return nullptr;
    }
    s->fd = fd;
    pcs__prime(s, size);
    // The caller starts with one reference and gives it back through piece_chain_store_release.
    // The returned chain lies inside the slot, so it must not be used once the slot can be
    // evicted.
    s->ref_count = 1;
    s->last_use = pcs__stamp();
    return &s->chain;
}

// ---- Background writer -----------------------------------------------------------------

// The writer thread's own durable write: no slot is touched here.
static int pcs__write_job(PcsWriteJob* j)
{
    int fd;
    do fd = open(j->tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int rc = -file_write_full(fd, j->bytes, j->len);
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    // Some write errors show up only at close, so its result counts, but it does not replace an
    // earlier error.
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(j->tmp, j->path) != 0) rc = errno;
    if (rc != 0) {
        unlink(j->tmp);
        return rc;
    }
    char dir[PIECE_CHAIN_STORE_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", j->path);
    // Cutting at the last slash leaves the folder: "/d/content/x.bin" becomes "/d/content".
    if (char* slash = strrchr(dir, '/')) *slash = 0;
    (void)db_dir_sync(dir);  // the body is whole either way; only the rename's own durability waits on it
    return 0;
}

static void pcs__writer_main(void)
{
    std::unique_lock<std::mutex> lock(s_pcs_writer.mu);
    for (;;) {
        s_pcs_writer.wake.wait(lock, [] { return s_pcs_writer.stop || !s_pcs_writer.queue.empty(); });
        // Stop takes effect only on an empty queue, so jobs already accepted are still written.
        if (s_pcs_writer.queue.empty()) return;  // stop, with nothing left to write
        PcsWriteJob* j = s_pcs_writer.queue.front();
        s_pcs_writer.queue.erase(s_pcs_writer.queue.begin());
        s_pcs_writer.busy = true;
        // The lock is dropped for the disk work, so callers can queue and poll without waiting for
        // an fsync.
        lock.unlock();
        j->err = pcs__write_job(j);
        free(j->bytes);
        j->bytes = nullptr;
        lock.lock();
        s_pcs_writer.busy = false;
        s_pcs_writer.done.push_back(j);
        if (s_pcs_writer.queue.empty()) s_pcs_writer.idle.notify_all();
    }
}

// Applies finished writes to their slots and returns true while more are queued or running. Until
// it runs, a written body still counts as dirty and being written, so it has to be called
// regularly or through pcs__drain.
bool piece_chain_store_poll(void)
{
    std::vector<PcsWriteJob*> done;
    bool under_way;
    {
        std::lock_guard<std::mutex> lock(s_pcs_writer.mu);
        // The list is swapped out under the lock and handled after it, since slots belong to the
        // calling side and need no lock here.
        done.swap(s_pcs_writer.done);
        under_way = s_pcs_writer.busy || !s_pcs_writer.queue.empty();
    }
    for (PcsWriteJob* j : done) {
        PieceChainStoreSlot* s = slot_find(j->id);
        if (j->err) pcs__fail("background write failed", j->id, j->err);
        if (s) {
            s->writing = 0;
            // Holds the result of the latest background write: an errno, or 0 once one succeeds.
            // If a copy was taken at change count 5 and the slot is now at 6, the slot stays dirty
            // although the write went well.
            s->write_err = j->err;
            // Typing since the copy keeps the body changed: the next write takes it.
            if (!j->err && s->edits == j->edits) s->dirty = 0;
        }
        free(j);
    }
    return under_way;
}

// Blocks until the writer has nothing queued or running, then polls, so the slots' flags are up to
// date on return.
static void pcs__drain(void)
{
    // The thread starts with the first job, so without a thread there is nothing to wait for.
    if (!s_pcs_writer.thread.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(s_pcs_writer.mu);
        s_pcs_writer.idle.wait(lock, [] { return s_pcs_writer.queue.empty() && !s_pcs_writer.busy; });
    }
    piece_chain_store_poll();
}

void piece_chain_store_wait_writes(void) { pcs__drain(); }

// Copies the body on the calling thread and queues the copy, so later edits cannot disturb the
// write. A return of 0 means queued or nothing to do, not written; the outcome arrives through the
// poll.
int piece_chain_store_save_async(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_save_async: not initialised");
    if (!pcs__id_ok(id, "piece_chain_store_save_async")) return -1;
    PieceChainStoreSlot* s = slot_find(id);
    // Only one write per body is in flight at a time. Edits made meanwhile keep the slot dirty and
    // need another call once that write is done.
    if (!s || !s->dirty || s->writing) return 0;
    PcsWriteJob* j = (PcsWriteJob*)calloc(1, sizeof(PcsWriteJob));
    uint32_t len = s->chain.total_len;
    // An empty body is still a valid write. malloc(0) may return null, which would be taken for a
    // lack of memory, so at least one byte is requested.
    uint8_t* bytes = j ? (uint8_t*)malloc(len ? len : 1) : nullptr;
    uint32_t got = 0;
    if (!bytes || piece_chain_flatten(&s->chain, bytes, len, &got) != PIECE_CHAIN_OK || got != len) {
        if (!bytes) pcs__fail("out of memory", id, ENOMEM);
        free(bytes);
        free(j);
        return -1;
    }
    memcpy(j->id, id, 37);
    j->edits = s->edits;
    j->bytes = bytes;
    j->len = len;
    content_path_for_id(j->path, id);
    content_tmp_path_for_id(j->tmp, id);
    // Set before the job becomes visible to the writer, so that the poll is what clears it.
    s->writing = 1;
    std::lock_guard<std::mutex> lock(s_pcs_writer.mu);
    if (!s_pcs_writer.thread.joinable()) {
        s_pcs_writer.stop = false;
        s_pcs_writer.thread = std::thread(pcs__writer_main);
    }
    s_pcs_writer.queue.push_back(j);
    s_pcs_writer.wake.notify_one();
    return 0;
}

bool piece_chain_store_ready(void) { return s_piece_chain_store.initialised; }

int piece_chain_store_body_state(const char* id, int* out_err)
{
    PieceChainStoreSlot* s = id && s_piece_chain_store.initialised ? slot_find(id) : nullptr;
    // A body that is not in memory reports no error and counts as clean.
    if (out_err) *out_err = s ? s->write_err : 0;
    if (!s) return PCS_BODY_CLEAN;
    // Tested before `dirty`, because a body being written stays dirty until the poll.
    if (s->writing) return PCS_BODY_WRITING;
    return s->dirty ? PCS_BODY_CHANGED : PCS_BODY_CLEAN;
}

static void pcs__writer_stop(void)
{
    if (!s_pcs_writer.thread.joinable()) return;
    // Draining first means the thread is asleep with an empty queue when stop arrives, so the join
    // is short.
    pcs__drain();
    {
        std::lock_guard<std::mutex> lock(s_pcs_writer.mu);
        s_pcs_writer.stop = true;
        s_pcs_writer.wake.notify_one();
    }
    s_pcs_writer.thread.join();
    piece_chain_store_poll();
}

// ---- Lifecycle -------------------------------------------------------------------------

// Removes what a session left in its folder: a run that ended while joined left the host's
// bodies there, and a new join brings them again.
static void pcs__empty_session_dir(void)
{
    DIR* d = opendir(s_piece_chain_store.session_dir);
    // The folder may not exist yet, as it is made with the first session body; then there is
    // nothing to clear.
    if (!d) return;
    // Room for the folder, a slash, a 255-byte file name and the terminating zero.
    char path[PIECE_CHAIN_STORE_PATH_MAX + 256];
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", s_piece_chain_store.session_dir, e->d_name);
        if (unlink(path) != 0 && errno != ENOENT) pcs__fail("clearing the session folder failed", nullptr, errno);
    }
    closedir(d);
}

int piece_chain_store_init(const char* data_dir)
{
    PCS_CHECK(data_dir, "piece_chain_store_init: data_dir NULL");
    PCS_CHECK(!s_piece_chain_store.initialised, "piece_chain_store_init: already initialised");
    // Trailing slashes are dropped, so "/data//" gives "/data/content". The loop stops at one
    // character to keep a bare "/".
    int len = (int)strlen(data_dir);
    while (len > 1 && data_dir[len - 1] == '/') len--;
    int n = snprintf(s_piece_chain_store.content_dir, PIECE_CHAIN_STORE_PATH_MAX, "%.*s/content", len, data_dir);
    // The data directory comes from the command line: too long a path is refused, not fatal.
    if (n < 0 || n >= PIECE_CHAIN_STORE_PATH_MAX) {
        fprintf(stderr, "piece_chain_store_init: content path overflow\n");
        return -1;
    }
    n = snprintf(s_piece_chain_store.session_dir, PIECE_CHAIN_STORE_PATH_MAX, "%s/session",
                 s_piece_chain_store.content_dir);
    if (n < 0 || n >= PIECE_CHAIN_STORE_PATH_MAX) {
        fprintf(stderr, "piece_chain_store_init: content path overflow\n");
        return -1;
    }
    if (db_datadir_ensure(s_piece_chain_store.content_dir) != 0) return -1;
    pcs__empty_session_dir();
    for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS; i++) {
        PieceChainStoreSlot* s = &s_piece_chain_store.slots[i];
        s->occupied = 0;
        // Zero is a valid descriptor number, so a closed slot has to be marked with -1.
        s->fd = -1;
        s->ref_count = 0;
        s->dirty = 0;
        s->last_use = 0;
        pcs__invalidate_cache(s);
    }
    s_piece_chain_store.use_counter = 0;
    s_piece_chain_store.last_error[0] = 0;
    s_piece_chain_store.initialised = true;
    return 0;
}

void piece_chain_store_shutdown(void)
{
    if (!s_piece_chain_store.initialised) return;
    // The writer ends before the slots are closed, so its results are applied and no older copy
    // can land after the final writes.
    pcs__writer_stop();
    for (int i = 0; i < PIECE_CHAIN_STORE_SLOTS; i++) {
        PieceChainStoreSlot* s = &s_piece_chain_store.slots[i];
        if (s->occupied) {
            // References still held are dropped by force, because the release refuses a referenced
            // slot. Chain pointers kept by callers are invalid from here on.
            s->ref_count = 0;
            // A body that cannot be written now is lost to this run; its old file stays.
            if (slot_close_and_release(s) != PIECE_CHAIN_OK) {
                // With the dirty flag cleared the second release skips the write, so it cannot
                // fail again.
                s->dirty = 0;
                slot_close_and_release(s);
            }
        }
        free(s->memory);
        *s = PieceChainStoreSlot{};
        s->fd = -1;
    }
    s_piece_chain_store.initialised = false;
}

const char* piece_chain_store_path(void)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_path: not initialised");
    return s_piece_chain_store.content_dir;
}

// ---- Bodies by note id -----------------------------------------------------------------

PieceChain* piece_chain_store_create(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_create: not initialised");
    if (!pcs__id_ok(id, "piece_chain_store_create")) return nullptr;
    // Creating over a cached body would give one key two slots with different contents.
    PCS_CHECK(!slot_find(id), "piece_chain_store_create: chain id already cached — caller must destroy or release first");
    return pcs__open(id, true);
}

PieceChain* piece_chain_store_acquire(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_acquire: not initialised");
    if (!pcs__id_ok(id, "piece_chain_store_acquire")) return nullptr;
    PieceChainStoreSlot* s = slot_find(id);
    if (s) {
        // Callers of the same key share one chain and see each other's edits; each acquire needs
        // its own release.
        s->ref_count++;
        s->last_use = pcs__stamp();
        return &s->chain;
    }
    // A body file removed outside the program opens as an empty body.
    return pcs__open(id, false);
}

// Gives back one reference without writing or closing anything. The body stays cached, changes
// included, until it is saved, evicted or closed at shutdown.
void piece_chain_store_release(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_release: not initialised");
    PieceChainStoreSlot* s = slot_find(id);
    PCS_CHECK(s, "piece_chain_store_release: chain not acquired");
    PCS_CHECK(s->ref_count > 0, "piece_chain_store_release: ref_count already zero");
    s->ref_count--;
    s->last_use = pcs__stamp();
}

void piece_chain_store_mark_dirty(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_mark_dirty: not initialised");
    PieceChainStoreSlot* s = slot_find(id);
    PCS_CHECK(s, "piece_chain_store_mark_dirty: chain not acquired");
    s->dirty = 1;
    // The count lets the poll tell an edit made after the copy from one the copy already holds.
    s->edits++;
}

// The blocking counterpart of the background save: when it returns 0 for a dirty body, the file
// has been flushed and renamed into place.
int piece_chain_store_ensure_durable(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_ensure_durable: not initialised");
    PieceChainStoreSlot* s = slot_find(id);
    if (!s || !s->dirty) return 0;
    return flush_to_disk_and_collapse(s) == PIECE_CHAIN_OK ? 0 : -1;
}

int piece_chain_store_destroy(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_destroy: not initialised");
    if (!pcs__id_ok(id, "piece_chain_store_destroy")) return -1;
    pcs__drain();  // a write under way must not bring the file back
    PieceChainStoreSlot* s = slot_find(id);
    if (s) {
        PCS_CHECK(s->ref_count == 0, "piece_chain_store_destroy: chain still referenced");
        // Clearing the flag keeps the release from writing out a body that is about to be deleted.
        s->dirty = 0;
        slot_close_and_release(s);
    }
    char path[PIECE_CHAIN_STORE_PATH_MAX];
    content_path_for_id(path, id);
    // A file that is already gone counts as deleted, so destroying the same key twice succeeds.
    if (unlink(path) != 0 && errno != ENOENT) {
        pcs__fail("delete failed", id, errno);
        return -1;
    }
    return 0;
}

// Puts a finished file in place of a body. The rename needs `tmp_path` on the same file system. If
// the body is cached, its unsaved changes are dropped, but its references stay, so holders read
// the new text through the chain they already have.
int piece_chain_store_replace_file(const char* id, const char* tmp_path)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_replace_file: not initialised");
    PCS_CHECK(tmp_path, "piece_chain_store_replace_file: tmp_path NULL");
    if (!pcs__id_ok(id, "piece_chain_store_replace_file")) return -1;
    pcs__drain();  // a write under way must not land over the new body
    char path[PIECE_CHAIN_STORE_PATH_MAX];
    content_path_for_id(path, id);
    // The rename alone replaces the body: there is never a moment without a body file.
    if (rename(tmp_path, path) != 0) {
        pcs__fail("rename failed", id, errno);
        return -1;
    }
    if (db_dir_sync(pcs__dir_for(id)) != 0) pcs__fail("fsync content folder failed", id, errno);
    PieceChainStoreSlot* s = slot_find(id);
    if (!s) return 0;
    // The slot's old descriptor still reads the replaced file, so the path has to be opened again.
    int fd = pcs__open_body(path, false);
    uint64_t size = 0;
    if (fd < 0 || pcs__file_size(fd, &size) != 0 || size > UINT32_MAX) {
        pcs__fail("slot_reopen_and_prime: reopen failed", id, fd < 0 ? errno : EFBIG);
        if (fd >= 0) close(fd);
        fd = -1;
        size = 0;
    }
    if (s->fd >= 0) close(s->fd);
    s->fd = fd;
    pcs__prime(s, size);
    return fd >= 0 ? 0 : -1;
}

int32_t piece_chain_store_holds(const char* id)
{
    PCS_CHECK(s_piece_chain_store.initialised, "piece_chain_store_holds: not initialised");
    PieceChainStoreSlot* s = slot_find(id);
    return s ? s->ref_count : 0;
}

const char* piece_chain_store_last_error(void) { return s_piece_chain_store.last_error; }
int piece_chain_store_last_errno(void) { return s_piece_chain_store.last_errno; }

// ---- Slot operations -------------------------------------------------------------------

int pcs_read_file(PieceChainStoreSlot* s, uint64_t pos, uint32_t len, uint8_t* out)
{
    PCS_CHECK(s, "pcs_read_file: s NULL");
    PCS_CHECK(out || len == 0, "pcs_read_file: out NULL with len>0");
    PCS_CHECK(pos + len <= s->file_size, "pcs_read_file: range past EOF");
    uint32_t done = 0;
    while (done < len) {
        uint64_t at = pos + done;
        // Rounds down to the chunk's start. With chunks of C bytes, a read of 10 bytes at C-4
        // takes 4 from the chunk at 0 and then 6 from the chunk at C.
        uint64_t start = at - at % PIECE_CHAIN_STORE_CHUNK_BYTES;
        int c = -1;
        for (int k = 0; k < PIECE_CHAIN_STORE_CHUNKS; k++) {
            if (s->chunks[k].valid && s->chunks[k].start == start) {
                c = k;
                s->chunks[k].last_use = pcs__stamp();
                break;
            }
        }
        if (c < 0 && chunk_load(s, start, &c) != PIECE_CHAIN_OK) return PIECE_CHAIN_ERR_IO;
        const PieceChainStoreChunk* e = &s->chunks[c];
        uint32_t local = (uint32_t)(at - start);
        PCS_CHECK(local < e->length, "pcs_read_file: local past chunk");
        uint32_t take = e->length - local;
        if (take > len - done) take = len - done;
        memcpy(out + done, e->data + local, take);
        done += take;
    }
    return PIECE_CHAIN_OK;
}

// Stores bytes in the insert buffer and returns their offset; adding the piece that refers to them
// is left to the caller. When the buffer is too full, the body is written out first.
int pcs_insert_append(PieceChainStoreSlot* s, const uint8_t* src, uint32_t len, uint32_t* out_offset)
{
    PCS_CHECK(len <= PIECE_CHAIN_STORE_INSERT_BYTES,
              "pcs_insert_append: single append larger than insert buffer (caller must split into chunks)");
    if ((uint64_t)s->insert_len + len > PIECE_CHAIN_STORE_INSERT_BYTES) {
        s->dirty = 1;
        // This collapses the chain and the new bytes start at offset 0, so a caller must look up
        // its place in the piece list again after the call. If the write fails, nothing is
        // appended.
        int rc = flush_to_disk_and_collapse(s);
        if (rc != PIECE_CHAIN_OK) return rc;
        PCS_CHECK(s->insert_len == 0, "pcs_insert_append: flush did not empty insert buffer");
    }
    memcpy(s->insert_buf + s->insert_len, src, len);
    *out_offset = s->insert_len;
    s->insert_len += len;
    s->dirty = 1;
    s->edits++;
    return PIECE_CHAIN_OK;
}

// Writes the body even when it is not marked dirty.
int pcs_flush_slot(PieceChainStoreSlot* s)
{
    PCS_CHECK(s && s->occupied, "pcs_flush_slot: slot not occupied");
    return flush_to_disk_and_collapse(s);
}

// Replaces the whole body with `src` without reading the chain. Pending edits are discarded on
// success and kept on failure, because the chain is reset only after the write.
int pcs_overwrite_file(PieceChainStoreSlot* s, const uint8_t* src, uint32_t len)
{
    PCS_CHECK(s, "pcs_overwrite_file: slot NULL");
    PCS_CHECK(s->occupied, "pcs_overwrite_file: slot not occupied");
    PCS_CHECK(s->fd >= 0, "pcs_overwrite_file: fd not open");
    PCS_CHECK(src || len == 0, "pcs_overwrite_file: src NULL with len>0");
    uint64_t size = 0;
    // Stands in for a null `src` of length 0, since null would make pcs__write_back write the old
    // chain instead.
    static const uint8_t empty[1] = {0};
    int rc = pcs__write_back(s, src ? src : empty, len, &size);
    if (rc != PIECE_CHAIN_OK) return rc;
    pcs__prime(s, size);
    return PIECE_CHAIN_OK;
}

// For edits that change only the piece list, such as a deletion; pcs_insert_append already marks
// the slot itself.
void pcs_mark_dirty(PieceChainStoreSlot* s)
{
    PCS_CHECK(s, "pcs_mark_dirty: slot NULL");
    s->dirty = 1;
    s->edits++;
}
