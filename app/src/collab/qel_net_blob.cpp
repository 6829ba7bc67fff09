/*
 * Splits a blob into frames on the sending side and rebuilds it as a temporary file on the
 * receiving side. Received frames enter through net_recv_blob_frame, which drives blob_begin,
 * blob_chunk and blob_end on a slot found by connection and id. A finished file goes to the
 * arrival callback or into the parked table, where a later claim takes it out. Slots and parked
 * entries share one static state without a lock, while blob_send touches none of it. At each step
 * exactly one holder owns the temporary file: the slot, the parked entry or the caller, and
 * whoever gives it up clears its record without deleting the file.
 */
#include "collab/qel_net_blob.h"
#include "collab/qel_net_blob_testing.h"

#include "collab/net.h"
#include "core/arena.h"
#include "platform/os/os.h"
#include "platform/os/os_crash.h"
#include "platform/os/os_sha256.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(qel_net_blob, "app/src/collab/qel_net_blob.cpp")

#define CHECK(cond, msg) OS_CHECK(qel_net_blob_fatal, cond, msg)

struct NetBlobRecv {
    uint8_t in_use;
    uint32_t conn;
    uint8_t blob_id[16];
    uint8_t purpose;
    uint64_t total;
    // Stays at or below total, because blob_chunk refuses a chunk that would pass it; the
    // subtraction in blob_begin's disk check relies on that.
    uint64_t received;
    // Means something only once got_chunk is set: a fresh slot holds 0 here too, which would look
    // like chunk 0 having arrived.
    uint32_t last_seq;
    uint8_t got_chunk;
    // The digest announced by BEGIN, compared with the running one at the end.
    uint8_t expected_sha[32];
    // Running digest of the bytes written so far; null once blob_end has finished it.
    OsSha256* sha;
    FILE* file;
    char path[NET_BLOB_PATH_CAP];
};

// A finished file waiting for a claim. The entry owns the file at path: dropping the entry deletes
// it, and a claim clears the entry first so that the file survives.
struct NetBlobPending {
    uint8_t in_use;
    uint32_t conn;
    uint64_t stamp;  // rises with every parking: the smallest is the oldest
    uint8_t blob_id[16];
    uint8_t purpose;
    char path[NET_BLOB_PATH_CAP];
    uint64_t size;
    uint8_t sha[32];
};

// Static storage starts zeroed, so an unused slot reads as free even before net_blob_init. The
// arrival callback and the test override are left alone by init and shutdown, so they can be set
// before the first use and outlast a restart.
static struct {
    bool initialised;
    NetBlobRecv slots[NET_BLOB_RECV_SLOTS];
    NetBlobPending pending[NET_BLOB_PENDING_MAX];
    uint64_t next_stamp;
    NetBlobArrivalFn arrival;
    bool test_free_set;  // the disk check sees test_free_bytes instead of the file system
    int64_t test_free_bytes;
} s_qel_net_blob;

void blob_error_printf(char* err, int cap, const char* fmt, ...)
{
    if (!err || cap <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, (size_t)cap, fmt, ap);
    va_end(ap);
}

// Writes the low byte first whatever the machine's own byte order: 0x01020304 becomes 04 03 02 01.
static void qel_net_blob__wb_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static void qel_net_blob__wb_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// blob_begin uses one result of this for both the free-space question and the file, so the drive
// it measures is the drive it writes to. An empty TMPDIR counts as unset.
static const char* qel_net_blob__tmp_dir(void)
{
    const char* dir = getenv("TMPDIR");
    return dir && dir[0] ? dir : "/tmp";
}

static void qel_net_blob__ensure_init(void)
{
    if (!s_qel_net_blob.initialised) net_blob_init();
}

// The connection is part of the key, so two peers may use the same id at once without meeting each
// other's slot.
static NetBlobRecv* qel_net_blob__slot(uint32_t conn, const uint8_t id[16])
{
    for (NetBlobRecv& s : s_qel_net_blob.slots)
        if (s.in_use && s.conn == conn && memcmp(s.blob_id, id, 16) == 0) return &s;
    return nullptr;
}

// Closes and deletes the temporary file, drops the running hash and frees the slot.
static void qel_net_blob__slot_free(NetBlobRecv* s)
{
    // blob_end sets file to null after its own fclose, so a failure there does not close the
    // stream a second time here.
    if (s->file) fclose(s->file);
    if (s->path[0]) unlink(s->path);
    os_sha256_destroy(s->sha);
    *s = {};
}

static NetBlobPending* qel_net_blob__parked(uint32_t conn, const uint8_t id[16])
{
    for (NetBlobPending& p : s_qel_net_blob.pending)
        if (p.in_use && p.conn == conn && memcmp(p.blob_id, id, 16) == 0) return &p;
    return nullptr;
}

// For entries nobody claimed. A claim that hands the file on must clear the entry itself instead,
// since this deletes the file.
static void qel_net_blob__parked_drop(NetBlobPending* p)
{
    if (p->path[0]) unlink(p->path);
    *p = {};
}

// ---- Sending ----------------------------------------------------------------------------------

bool blob_send(const uint8_t blob_id[16], uint8_t purpose, const uint8_t* data, uint64_t total, NetBlobSendFn send,
               void* send_context, char* err, int err_cap)
{
    // 1. Arguments.
    if (!blob_id || !send) {
        blob_error_printf(err, err_cap, "blob_send: null arg");
        return false;
    }
    if (!data && total > 0) {
        blob_error_printf(err, err_cap, "blob_send: null data with total>0");
        return false;
    }
    if (total > NET_BLOB_TOTAL_MAX) {
        blob_error_printf(err, err_cap, "blob_send: total_bytes %llu exceeds cap %llu", (unsigned long long)total,
                          (unsigned long long)NET_BLOB_TOTAL_MAX);
        return false;
    }
    // 2. Digest of the whole blob up front: the receiver checks it at END.
    uint8_t sha[32];
    if (!os_sha256(data, (size_t)total, sha)) {
        blob_error_printf(err, err_cap, "blob_send: sha256 failed");
        return false;
    }
    // 3. BEGIN.
    uint8_t begin[NET_BLOB_BEGIN_BYTES];
    begin[0] = NET_MSG_BLOB_BEGIN;
    memcpy(begin + 1, blob_id, 16);
    begin[17] = purpose;
    // The offsets follow from the field sizes: kind 1, id 16, purpose 1, total 8 and digest 32 put
    // the total at 18 and the digest at 26, and add up to the 58 of NET_BLOB_BEGIN_BYTES.
    qel_net_blob__wb_u64(begin + 18, total);
    memcpy(begin + 26, sha, 32);
    if (!send(begin, (int32_t)sizeof begin, send_context)) {
        blob_error_printf(err, err_cap, "blob_send: send begin failed");
        return false;
    }
    // 4. CHUNKs, assembled in this call's own buffer: other blobs may be on their way from
    // other threads at the same time.
    static thread_local uint8_t chunk[NET_BLOB_CHUNK_HEADER_BYTES + NET_BLOB_CHUNK_MAX];
    uint32_t seq = 0;
    // A total of 120000 gives chunks 0 and 1 of 57344 bytes and chunk 2 of 5312. A total of 0
    // skips the loop, so END follows BEGIN directly and data is not read.
    for (uint64_t off = 0; off < total; seq++) {
        uint64_t rest = total - off;
        // The cast loses nothing: the smaller of the two is at most 57344, which fits 16 bits.
        uint16_t n = (uint16_t)(rest < (uint64_t)NET_BLOB_CHUNK_MAX ? rest : (uint64_t)NET_BLOB_CHUNK_MAX);
        chunk[0] = NET_MSG_BLOB_CHUNK;
        memcpy(chunk + 1, blob_id, 16);
        qel_net_blob__wb_u32(chunk + 17, seq);
        // Low byte first like the other numbers: a full chunk of 0xE000 bytes is written as 00 E0.
        chunk[21] = (uint8_t)(n & 0xFF);
        chunk[22] = (uint8_t)(n >> 8);
        memcpy(chunk + NET_BLOB_CHUNK_HEADER_BYTES, data + off, n);
        // The next pass overwrites this buffer, so a send function that delivers later has to copy
        // the bytes before it returns.
        if (!send(chunk, NET_BLOB_CHUNK_HEADER_BYTES + n, send_context)) {
            blob_error_printf(err, err_cap, "blob_send: send chunk (seq %u) failed", seq);
            return false;
        }
        off += n;
    }
    // 5. END.
    uint8_t end[NET_BLOB_END_BYTES];
    end[0] = NET_MSG_BLOB_END;
    memcpy(end + 1, blob_id, 16);
    if (!send(end, (int32_t)sizeof end, send_context)) {
        blob_error_printf(err, err_cap, "blob_send: send end failed");
        return false;
    }
    return true;
}

bool net_random_id128(uint8_t out[16])
{
    CHECK(out, "net_random_id128: out is NULL");
    // os_random_bytes reports success as 0, hence the comparison; on false the contents of out
    // must not be used as an id.
    return os_random_bytes(out, 16) == 0;
}

// ---- Receiving --------------------------------------------------------------------------------

bool blob_begin(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, uint64_t total, const uint8_t sha256[32],
                char* err, int err_cap)
{
    qel_net_blob__ensure_init();
    // 1.-2. Arguments and caps. An attachment is bounded far below a data file: its consumers
    // take it whole.
    if (!blob_id || !sha256) {
        blob_error_printf(err, err_cap, "blob_begin: null id/sha");
        return false;
    }
    if (total > NET_BLOB_TOTAL_MAX) {
        blob_error_printf(err, err_cap, "blob_begin: total_bytes %llu exceeds cap %llu", (unsigned long long)total,
                          (unsigned long long)NET_BLOB_TOTAL_MAX);
        return false;
    }
    if (purpose == NET_BLOB_PURPOSE_ATTACHMENT && total > NET_BLOB_ATTACHMENT_MAX) {
        blob_error_printf(err, err_cap, "blob_begin: attachment %llu bytes exceeds cap %llu",
                          (unsigned long long)total, (unsigned long long)NET_BLOB_ATTACHMENT_MAX);
        return false;
    }
    // 3. Free space, with headroom, for this blob and what the blobs still arriving will write;
    //    skipped when the drive cannot be asked.
    uint64_t arriving = 0;
    // One pass gathers both figures: the bytes outstanding over all connections for the disk
    // check, and the slots of this connection for the share check.
    int held = 0;
    for (const NetBlobRecv& r : s_qel_net_blob.slots) {
        if (!r.in_use) continue;
        // Only the part not yet written counts, because what has arrived already lowers the free
        // figure. A blob of 100 MiB with 30 MiB received adds 70 MiB.
        arriving += r.total - r.received;
        if (r.conn == conn) held++;
    }
    const char* dir = qel_net_blob__tmp_dir();
    int64_t free_bytes =
        s_qel_net_blob.test_free_set ? s_qel_net_blob.test_free_bytes : os_free_disk_bytes(dir);
    // A negative figure means unknown and must be ruled out before the cast, which would turn it
    // into a huge number. The sum cannot wrap, as each total is capped at 64 GiB and there are
    // four slots. With 300 MiB announced and 100 MiB arriving, 912 MiB must be free.
    if (free_bytes >= 0 && (uint64_t)free_bytes < total + arriving + NET_BLOB_DISK_HEADROOM) {
        blob_error_printf(err, err_cap, "blob_begin: insufficient disk (%llu free, %llu needed + headroom)",
                          (unsigned long long)free_bytes, (unsigned long long)(total + arriving));
        return false;
    }
    // 4.-5. A free slot for a new id; a host's participant gets its share of them, so that one
    //    peer that never ends its blobs cannot hold up everyone else's.
    if (qel_net_blob__slot(conn, blob_id)) {
        blob_error_printf(err, err_cap, "blob_begin: duplicate blob_id");
        return false;
    }
    // With a share of 2, a participant's third open blob is refused here even while the other
    // slots are free.
    if (net_role() == NET_ROLE_HOST && held >= NET_BLOB_RECV_SLOTS_PER_PEER) {
        blob_error_printf(err, err_cap, "blob_begin: connection holds its share of slots (cap=%d)",
                          (int)NET_BLOB_RECV_SLOTS_PER_PEER);
        return false;
    }
    // The slot is only chosen here and stays unmarked until the file and the digest exist, so a
    // failure below needs no undoing in the table.
    NetBlobRecv* s = nullptr;
    for (NetBlobRecv& cand : s_qel_net_blob.slots)
        if (!cand.in_use) {
            s = &cand;
            break;
        }
    if (!s) {
        blob_error_printf(err, err_cap, "blob_begin: no free slot (cap=%d)", (int)NET_BLOB_RECV_SLOTS);
        return false;
    }
    // 6. The temporary file.
    char path[NET_BLOB_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/qvbXXXXXX", dir);
    // A name that did not fit is not tried, since the cut could fall inside the XXXXXX that
    // mkstemp replaces. On success path holds the real name.
    int fd = n > 0 && n < (int)sizeof path ? mkstemp(path) : -1;
    FILE* f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    OsSha256* sha = f ? os_sha256_begin() : nullptr;
    // Each step above runs only if the one before it worked, so a null digest stands for a failure
    // of any of them.
    if (!sha) {
        // fclose also closes the descriptor beneath the stream, so close is called only when
        // fdopen gave no stream.
        if (f)
            fclose(f);
        else if (fd >= 0)
            close(fd);
        // A valid descriptor means mkstemp has created the file, so it has to be removed here; no
        // slot knows of it yet.
        if (fd >= 0) unlink(path);
        blob_error_printf(err, err_cap, "blob_begin: tempfile create failed");
        return false;
    }
    // 7. Fill the slot.
    *s = {};
    s->in_use = 1;
    s->conn = conn;
    memcpy(s->blob_id, blob_id, 16);
    s->purpose = purpose;
    s->total = total;
    memcpy(s->expected_sha, sha256, 32);
    s->sha = sha;
    s->file = f;
    memcpy(s->path, path, sizeof path);
    return true;
}

bool blob_chunk(uint32_t conn, const uint8_t blob_id[16], uint32_t seq, const uint8_t* data, int32_t len, char* err,
                int err_cap)
{
    qel_net_blob__ensure_init();
    // 1. Arguments.
    if (!blob_id) {
        blob_error_printf(err, err_cap, "blob_chunk: null id");
        return false;
    }
    // The length is signed, so a negative one must be turned away before the casts to unsigned
    // types below make it enormous.
    if (len < 0 || len > NET_BLOB_CHUNK_MAX || (len > 0 && !data)) {
        blob_error_printf(err, err_cap, "blob_chunk: bad len %d (cap %d)", (int)len, (int)NET_BLOB_CHUNK_MAX);
        return false;
    }
    // 2. The slot.
    NetBlobRecv* s = qel_net_blob__slot(conn, blob_id);
    if (!s) {
        blob_error_printf(err, err_cap, "blob_chunk: unknown blob_id");
        return false;
    }
    // 3. Order: a gap or a repeat would leave holes or doubled bytes in the file.
    if (s->got_chunk && seq != s->last_seq + 1) {
        blob_error_printf(err, err_cap, "blob_chunk: out-of-order seq %u (last %u)", seq, s->last_seq);
        return false;
    }
    // After chunk 0 the check above accepts only 1, then 2 and so on; this one covers the empty
    // slot, where last_seq has no meaning yet.
    if (!s->got_chunk && seq != 0) {
        blob_error_printf(err, err_cap, "blob_chunk: first seq must be 0, got %u", seq);
        return false;
    }
    // 4. Never past the announced total.
    if (s->received + (uint64_t)len > s->total) {
        blob_error_printf(err, err_cap, "blob_chunk: overflow (%llu > %llu)",
                          (unsigned long long)(s->received + (uint64_t)len), (unsigned long long)s->total);
        return false;
    }
    // 5. Straight to the file and the running digest.
    if (len > 0) {
        // A short write returns before the digest and the counters move. The file may then hold
        // part of the chunk, so the blob cannot be continued, and net_recv_blob_frame aborts it.
        size_t w = fwrite(data, 1, (size_t)len, s->file);
        if (w != (size_t)len) {
            blob_error_printf(err, err_cap, "blob_chunk: fwrite short (%zu / %d)", w, (int)len);
            return false;
        }
        os_sha256_update(s->sha, data, (size_t)len);
    }
    // 6. Advance.
    s->received += (uint64_t)len;
    // Also done for an empty chunk, so the sender's next number is still one higher.
    s->last_seq = seq;
    s->got_chunk = 1;
    return true;
}

bool blob_end(uint32_t conn, const uint8_t blob_id[16], char* out_path, int path_cap, uint64_t* out_size,
              uint8_t* out_purpose, uint8_t out_sha256[32], char* err, int err_cap)
{
    qel_net_blob__ensure_init();
    // 1. Outputs cleared, the slot.
    if (out_path && path_cap > 0) out_path[0] = 0;
    if (out_size) *out_size = 0;
    if (out_purpose) *out_purpose = 0;
    if (out_sha256) memset(out_sha256, 0, 32);
    // A null id takes the same path as an unknown one and must not reach the lookup, which
    // compares 16 bytes.
    NetBlobRecv* s = blob_id ? qel_net_blob__slot(conn, blob_id) : nullptr;
    if (!s) {
        blob_error_printf(err, err_cap, "blob_end: unknown blob_id");
        return false;
    }
    // 2. Size, digest, room for the path; each failure deletes what arrived.
    if (s->received != s->total) {
        blob_error_printf(err, err_cap, "blob_end: short read %llu / %llu", (unsigned long long)s->received,
                          (unsigned long long)s->total);
        qel_net_blob__slot_free(s);
        return false;
    }
    uint8_t got[32];
    os_sha256_final(s->sha, got);
    // The digest is finished, so the slot lets go of it before slot_free on the failure paths
    // below could destroy it as a running one.
    s->sha = nullptr;
    if (memcmp(got, s->expected_sha, 32) != 0) {
        blob_error_printf(err, err_cap, "blob_end: sha256 mismatch");
        qel_net_blob__slot_free(s);
        return false;
    }
    // Counts the terminating zero: a path of 20 characters needs a buffer of 21.
    int need = (int)strlen(s->path) + 1;
    if (!out_path || need > path_cap) {
        blob_error_printf(err, err_cap, "blob_end: out_path buffer too small (need %d, have %d)", need,
                          out_path ? path_cap : 0);
        qel_net_blob__slot_free(s);
        return false;
    }
    // 3. The file stays on disk; the caller has its path now. A failed close means buffered
    // bytes never reached it.
    bool closed = fclose(s->file) == 0;
    // fclose ends the stream even when it reports an error, so the pointer is cleared before the
    // result is looked at.
    s->file = nullptr;
    if (!closed) {
        blob_error_printf(err, err_cap, "blob_end: close failed");
        qel_net_blob__slot_free(s);
        return false;
    }
    memcpy(out_path, s->path, (size_t)need);
    if (out_size) *out_size = s->total;
    if (out_purpose) *out_purpose = s->purpose;
    // The announced digest equals the computed one by now. The slot is then cleared by assignment,
    // not through slot_free, which would delete the file the caller has just been given.
    if (out_sha256) memcpy(out_sha256, s->expected_sha, 32);
    *s = {};
    return true;
}

void blob_slot_abort(uint32_t conn, const uint8_t blob_id[16])
{
    qel_net_blob__ensure_init();
    NetBlobRecv* s = blob_id ? qel_net_blob__slot(conn, blob_id) : nullptr;
    if (s) qel_net_blob__slot_free(s);
}

// ---- Parked blobs -----------------------------------------------------------------------------

void blob_pending_put(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, const char* path, uint64_t size,
                      const uint8_t* sha256)
{
    qel_net_blob__ensure_init();
    CHECK(blob_id, "blob_pending_put: blob_id is NULL");
    // Returns before the lookup, so an entry already parked under this id stays as it is.
    if (!path) return;
    // The entry is picked in three steps: the same connection and id, else a free one, else the
    // oldest.
    NetBlobPending* p = qel_net_blob__parked(conn, blob_id);
    if (!p)
        for (NetBlobPending& cand : s_qel_net_blob.pending)
            if (!cand.in_use) {
                p = &cand;
                break;
            }
    if (!p) {
        // Reached only with every entry in use, so all the stamps compared are real ones. If entry
        // 0 has stamp 17 and entry 1 has stamp 2, entry 1 is evicted.
        p = &s_qel_net_blob.pending[0];
        for (NetBlobPending& cand : s_qel_net_blob.pending)
            if (cand.stamp < p->stamp) p = &cand;
    }
    // A replaced or evicted entry's file goes with it, unless it is the very file parked again.
    if (p->in_use && strcmp(p->path, path) != 0) unlink(p->path);
    *p = {};
    p->in_use = 1;
    p->conn = conn;
    // The first stamp is 1. Parking an id again takes a new stamp, which makes that entry the
    // youngest.
    p->stamp = ++s_qel_net_blob.next_stamp;
    memcpy(p->blob_id, blob_id, 16);
    p->purpose = purpose;
    snprintf(p->path, sizeof p->path, "%s", path);
    p->size = size;
    if (sha256) memcpy(p->sha, sha256, 32);
}

bool blob_pending_find(uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose, char* out_path, int path_cap,
                       uint64_t* out_size, uint8_t* out_sha256)
{
    qel_net_blob__ensure_init();
    NetBlobPending* p = blob_id ? qel_net_blob__parked(conn, blob_id) : nullptr;
    if (!p) return false;
    // The comparison includes equality because the terminating zero needs a byte as well. The
    // claim is final either way: a retry with a larger buffer finds nothing.
    if (!out_path || (int)strlen(p->path) >= path_cap) {
        qel_net_blob__parked_drop(p);
        return false;
    }
    if (out_purpose) *out_purpose = p->purpose;
    memcpy(out_path, p->path, strlen(p->path) + 1);
    if (out_size) *out_size = p->size;
    if (out_sha256) memcpy(out_sha256, p->sha, 32);
    *p = {};  // the file is the caller's now
    return true;
}

// Ownership does not move here: the entry can still be evicted by a later parking or dropped with
// its connection, so a claim after a successful peek can fail.
bool blob_pending_peek(uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose, uint64_t* out_size)
{
    qel_net_blob__ensure_init();
    const NetBlobPending* p = blob_id ? qel_net_blob__parked(conn, blob_id) : nullptr;
    if (!p) return false;
    if (out_purpose) *out_purpose = p->purpose;
    if (out_size) *out_size = p->size;
    return true;
}

bool net_blob_pending_take_buffer(Arena* arena, uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose,
                                  const uint8_t** out_bytes, uint64_t* out_size)
{
    CHECK(arena, "net_blob_pending_take_buffer: arena is NULL");
    qel_net_blob__ensure_init();
    NetBlobPending* found = blob_id ? qel_net_blob__parked(conn, blob_id) : nullptr;
    if (!found) return false;
    // Works on a copy and frees the entry at once, so the ways out below have only the file to
    // delete.
    NetBlobPending p = *found;
    *found = {};
    // Stays null for a blob of size 0, which succeeds without opening its file; callers must go by
    // the size and not by the pointer.
    uint8_t* bytes = nullptr;
    if (p.size > 0) {
        FILE* f = fopen(p.path, "rb");
        bytes = f ? (uint8_t*)arena_alloc(arena, (size_t)p.size) : nullptr;
        // Fails when the file did not open, the arena gave no memory, or the file is shorter than
        // the size recorded at parking.
        bool ok = bytes && fread(bytes, 1, (size_t)p.size, f) == (size_t)p.size;
        if (f) fclose(f);
        if (!ok) {
            unlink(p.path);
            return false;
        }
    }
    unlink(p.path);
    if (out_purpose) *out_purpose = p.purpose;
    if (out_bytes) *out_bytes = bytes;
    if (out_size) *out_size = p.size;
    return true;
}

// ---- Frames -----------------------------------------------------------------------------------

bool net_recv_blob_frame(uint32_t conn, NetRb* rb, uint8_t kind)
{
    CHECK(rb, "net_recv_blob_frame: rb is NULL");
    // Relies on the three kinds being consecutive: with BEGIN and CHUNK handled below, what
    // remains at the bottom can only be END.
    if (kind < NET_MSG_BLOB_BEGIN || kind > NET_MSG_BLOB_END) return false;
    char err[NET_BLOB_RECV_ERR_CAP];
    err[0] = 0;
    uint8_t id[16];
    if (kind == NET_MSG_BLOB_BEGIN) {
        uint8_t purpose = 0;
        uint64_t total = 0;
        uint8_t sha[32];
        // The reads must follow the order in which blob_send lays out the frame; the chain stops
        // at the first field that is cut short.
        bool ok = net_rb_bytes(rb, id, 16) && net_rb_u8(rb, &purpose) && net_rb_u64(rb, &total) &&
                  net_rb_bytes(rb, sha, 32);
        if (!ok)
            net_status_set("recv: malformed blob begin");
        else if (!blob_begin(conn, id, purpose, total, sha, err, sizeof err))
            net_status_set("blob begin rejected: %s", err);
        // True means the kind was a blob frame, not that it was accepted, so a refusal shows only
        // in the status line.
        return true;
    }
    if (kind == NET_MSG_BLOB_CHUNK) {
        uint32_t seq = 0;
        uint16_t len = 0;
        // The length comes from the peer, so it is checked against the cap and the bytes left in
        // the frame before data is pointed at it.
        bool ok = net_rb_bytes(rb, id, 16) && net_rb_u32(rb, &seq) && net_rb_u16(rb, &len) &&
                  len <= NET_BLOB_CHUNK_MAX && net_rb_remaining(rb) >= len;
        if (!ok) {
            net_status_set("recv: malformed blob chunk");
            return true;
        }
        // Points into the frame itself without a copy, which is enough because blob_chunk writes
        // and hashes the bytes before it returns.
        const uint8_t* data = rb->p + rb->pos;
        rb->pos += len;
        if (!blob_chunk(conn, id, seq, data, len, err, sizeof err)) {
            net_status_set("blob chunk rejected: %s", err);
            // Frees the slot and deletes its file at once. Later frames of this blob then find no
            // slot and are refused as unknown.
            blob_slot_abort(conn, id);
        }
        return true;
    }
    if (!net_rb_bytes(rb, id, 16)) {
        net_status_set("recv: malformed blob end");
        return true;
    }
    char path[NET_BLOB_PATH_CAP];
    uint64_t size = 0;
    uint8_t purpose = 0;
    uint8_t sha[32];
    // No abort is needed on failure, since blob_end has already freed the slot if there was one.
    if (!blob_end(conn, id, path, sizeof path, &size, &purpose, sha, err, sizeof err)) {
        net_status_set("blob end failed: %s", err);
        return true;
    }
    // Once the callback has taken the file, it must not be parked as well: the table would later
    // delete a file that belongs to someone else.
    if (s_qel_net_blob.arrival && s_qel_net_blob.arrival(conn, id, purpose, path, size, sha)) return true;
    blob_pending_put(conn, id, purpose, path, size, sha);
    net_status_set("blob pending kind=%u size=%llu", purpose, (unsigned long long)size);
    return true;
}

// Replaces the earlier callback; blobs that are already parked are not offered to the new one.
void net_blob_set_arrival(NetBlobArrivalFn fn) { s_qel_net_blob.arrival = fn; }

// ---- Lifecycle --------------------------------------------------------------------------------

void net_blob_init(void)
{
    // A second call must change nothing: clearing slots in use would lose their open streams and
    // leave their files on disk.
    if (s_qel_net_blob.initialised) return;
    memset(s_qel_net_blob.slots, 0, sizeof s_qel_net_blob.slots);
    memset(s_qel_net_blob.pending, 0, sizeof s_qel_net_blob.pending);
    s_qel_net_blob.next_stamp = 0;
    s_qel_net_blob.initialised = true;
}

// Sweeps both tables, since one connection can have blobs half received and others parked at the
// same time.
void net_blob_conn_closed(uint32_t conn)
{
    qel_net_blob__ensure_init();
    for (NetBlobRecv& s : s_qel_net_blob.slots)
        if (s.in_use && s.conn == conn) qel_net_blob__slot_free(&s);
    for (NetBlobPending& p : s_qel_net_blob.pending)
        if (p.in_use && p.conn == conn) qel_net_blob__parked_drop(&p);
}

void net_blob_shutdown(void)
{
    // Runs without the init check, because in tables that were never used no entry is marked in
    // use and both loops do nothing.
    for (NetBlobRecv& s : s_qel_net_blob.slots)
        if (s.in_use) qel_net_blob__slot_free(&s);
    for (NetBlobPending& p : s_qel_net_blob.pending)
        if (p.in_use) qel_net_blob__parked_drop(&p);
    s_qel_net_blob.next_stamp = 0;
    // The next call that checks for initialisation sets the tables up afresh.
    s_qel_net_blob.initialised = false;
}

void net_blob_testing_set_free_bytes(int64_t bytes)
{
    // A negative value switches back to asking the file system, while 0 stands for a full drive.
    s_qel_net_blob.test_free_set = bytes >= 0;
    s_qel_net_blob.test_free_bytes = bytes;
}
