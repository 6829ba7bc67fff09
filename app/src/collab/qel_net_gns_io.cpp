// The background file jobs of the session (declared in qel_net_gns.h): sixteen job slots with
// one thread each, the downloads a participant expects, and the per-frame report.
#include "collab/qel_net_gns.h"

#include "collab/net.h"
#include "collab/net_cache.h"
#include "collab/qel_net.h"
#include "collab/qel_net_blob.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

// Moves blob sends, attachment saves and file ingestion off the UI thread. A submit function fills
// a free slot, sets its kind and starts a worker that is handed that one slot; the worker stores
// its outcome and wakes the frame loop, and net_io_poll then joins, reports and releases. The slot
// and download tables are searched and changed on the UI thread alone, so they need no lock and
// the status is the one atomic field. An attachment that arrives enters through
// net_io__blob_arrived, and its job copies the path of a matching registered download at that
// moment. net_io_init must run before any submit, because the submits treat an uninitialised
// module as fatal.
OS_FATAL_MODULE(qel_net_gns_io, "app/src/collab/qel_net_gns_io.cpp")

#define CHECK(cond, msg) OS_CHECK(qel_net_gns_io_fatal, cond, msg)

enum { NET_IO_COPY_CHUNK = 1 << 20 };

// The UI thread fills the fields before the thread is constructed, which makes them visible to the
// worker. From then until a non-zero status is seen, the slot belongs to the worker and must not
// be changed or reused.
struct NetIoJob {
    // The hand-over: the job's thread stores 1 or -1 last (release); the UI thread reads the
    // rest of the slot only after loading a non-zero status (acquire).
    std::atomic<int32_t> status;
    // Doubles as the occupancy mark: submits set it after their last early refusal, so a refused
    // request leaves the slot free without any undoing.
    uint8_t kind;
    uint8_t purpose;  // of the uploaded blob
    std::thread thread;
    uint32_t correlation;
    // Captured at submission. Workers pass its address as the context of net_send_bulk, so it must
    // stay in place and unchanged while the job runs.
    uint32_t conn;
    uint64_t size;
    const uint8_t* data;  // inside `arena`
    // Keeps the memory behind `data` alive for the worker. It is freed in net_io__slot_release,
    // after the join.
    Arena arena;
    uint8_t blob_id[16];
    uint8_t request[NET_IO_REQUEST_CAP];
    int32_t request_len;
    void* user;
    uint8_t digest[32];
    // A copy of the download's id, not a pointer to its entry, because the download table may be
    // cleared while the job runs.
    char file_id[NET_IO_FILE_ID_CAP];
    char path[NET_IO_PATH_CAP];
    char blob_path[NET_BLOB_PATH_CAP];  // the blob file the job took over (finalise, ingest)
};

// Found by two keys: the id text when the application asks or a job finishes, and the 16 decoded
// bytes when a blob arrives.
struct NetIoDownload {
    uint8_t in_use;
    char file_id[NET_IO_FILE_ID_CAP];
    char path[NET_IO_PATH_CAP];
    uint8_t blob_id[16];
    uint8_t digest[32];  // kept from the registration; the blob's own digest was checked at its END
};

static struct {
    bool initialised;
    NetIoJob jobs[NET_IO_JOBS_MAX];
    NetIoDownload downloads[NET_IO_DOWNLOADS_MAX];
} s_net_io;

static void net_io__copy(char* out, size_t cap, const char* text) { snprintf(out, cap, "%s", text ? text : ""); }

// Does not reserve the slot: it stays free until the caller sets its kind. Two submits cannot pick
// the same one because they run one after the other on the UI thread.
static NetIoJob* net_io__free_slot(void)
{
    for (NetIoJob& j : s_net_io.jobs)
        if (j.kind == NET_IO_JOB_FREE) return &j;
    return nullptr;
}

// Frees what a slot holds and marks it free. The thread must be joined or never started.
static void net_io__slot_release(NetIoJob* j)
{
    // Runs for finalise and ingest jobs too, whose arena is still the empty record.
    arena_free(&j->arena);
    j->data = nullptr;
    j->size = 0;
    j->user = nullptr;
    j->blob_path[0] = 0;
    j->path[0] = 0;
    j->file_id[0] = 0;
    j->request_len = 0;
    j->kind = NET_IO_JOB_FREE;
}

// The last use of the slot by its worker. The wake comes after the store, so the frame it asks for
// finds the finished status.
static void net_io__finish(NetIoJob* j, bool ok)
{
    j->status.store(ok ? 1 : -1, std::memory_order_release);
    net_wake();
}

// ---- Workers (job threads) ---------------------------------------------------------------------

static void net_io_upload_worker(NetIoJob* j)
{
    CHECK(j, "net_io upload worker: arg NULL");
    CHECK(j->correlation != 0, "net_io upload worker: cid must be non-zero");
    CHECK(j->kind == NET_IO_JOB_UPLOAD, "net_io upload worker: kind mismatch");
    CHECK(j->request_len > 0, "net_io upload worker: req_buf empty (submit hook bug)");
    char err[NET_ERR_TEXT_CAP] = "";
    // net_send_bulk blocks this thread while the link's queue is full. It also watches the stop
    // flag, which is how a shutdown gets a waiting send to return.
    if (!blob_send(j->blob_id, j->purpose, j->data, j->size, net_send_bulk, &j->conn, err, sizeof err)) {
        fprintf(stderr, "net_io upload: blob send failed: %s\n", err);
        net_io__finish(j, false);
        return;
    }
    // The request names the blob: on lane 1 it cannot overtake the blob's END.
    if (!net_send_bulk(j->request, j->request_len, &j->conn)) {
        fprintf(stderr, "net_io upload: req send failed\n");
        net_io__finish(j, false);
        return;
    }
    net_io__finish(j, true);
}

static void net_io_host_serve_worker(NetIoJob* j)
{
    CHECK(j, "net_io serve worker: arg NULL");
    CHECK(j->kind == NET_IO_JOB_HOST_SERVE, "net_io serve worker: kind mismatch");
    char err[NET_ERR_TEXT_CAP] = "";
    bool ok = blob_send(j->blob_id, NET_BLOB_PURPOSE_ATTACHMENT, j->data, j->size, net_send_bulk, &j->conn, err,
                        sizeof err);
    if (!ok) fprintf(stderr, "net_io serve: blob send failed: %s\n", err);
    net_io__finish(j, ok);
}

// Copies the blob file to `path` (created or truncated). False when either file fails.
static bool net_io__copy_file(const char* from, const char* path)
{
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(path, "wb");
    if (!out) fprintf(stderr, "net_io finalize: fopen %s failed\n", path);
    bool ok = in && out;
    // Static storage keeps 1 MiB off the thread's stack, and thread_local gives each job its own
    // buffer, so copies running at once do not mix their bytes.
    static thread_local uint8_t buf[NET_IO_COPY_CHUNK];
    while (ok) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0 && fwrite(buf, 1, n, out) != n) {
            fprintf(stderr, "net_io finalize: short write to %s\n", path);
            ok = false;
        }
        // A short read means either the end of the file or a read error, and ferror tells them
        // apart. Without it a broken read would pass for a complete copy.
        if (n < sizeof buf) {
            if (ferror(in)) ok = false;
            break;
        }
    }
    if (in) fclose(in);
    // Closing flushes the bytes stdio still buffers, so a full disk may show up only here.
    if (out && fclose(out) != 0) {
        fprintf(stderr, "net_io finalize: short write to %s\n", path);
        ok = false;
    }
    return ok;
}

static void net_io_recv_finalize_worker(NetIoJob* j)
{
    CHECK(j, "net_io recv-finalize worker: arg NULL");
    CHECK(j->kind == NET_IO_JOB_RECV_FINALIZE, "net_io recv-finalize worker: kind mismatch");
    // 1. The cache copy is a convenience: its failure does not fail the job.
    char err[NET_ERR_TEXT_CAP] = "";
    if (!net_cache_put_file(j->digest, j->blob_path, j->size, err, sizeof err))
        fprintf(stderr, "net_io finalize: cache put failed: %s\n", err);
    // 2. The user's chosen place is what the download is for.
    bool ok = j->path[0] == 0 || net_io__copy_file(j->blob_path, j->path);
    // Both copies read this file, so it goes only after the second one.
    unlink(j->blob_path);
    net_io__finish(j, ok);
}

// The application's hook runs on this job thread, not the UI thread. The file is deleted as soon
// as the hook returns, whatever the result, so the hook must not keep the path for later. With no
// hook registered the job fails.
static void net_io_host_ingest_worker(NetIoJob* j)
{
    CHECK(j, "net_io host-ingest worker: arg NULL");
    CHECK(j->kind == NET_IO_JOB_HOST_INGEST, "net_io host-ingest worker: kind mismatch");
    const NetAppHook* hook = net_app_hook_get();
    bool ok = hook && hook->on_ingest_worker(j->blob_path, j->user);
    unlink(j->blob_path);
    net_io__finish(j, ok);
}

// ---- Submitting (UI thread) ----------------------------------------------------------------------

// Common last step: start the thread. A thread that cannot start frees the slot (and deletes
// its blob file).
static bool net_io__start(NetIoJob* j, const char* who, void (*worker)(NetIoJob*))
{
    // A reused slot still holds 1 or -1 from its last job. Left there, the next poll would take
    // the new job for finished and block in join. Relaxed order is enough because no worker exists
    // yet.
    j->status.store(0, std::memory_order_relaxed);
    try {
        j->thread = std::thread(worker, j);
    } catch (const std::system_error&) {
        fprintf(stderr, "%s: thread start failed\n", who);
        if (j->blob_path[0]) unlink(j->blob_path);
        net_io__slot_release(j);
        return false;
    }
    return true;
}

// Takes the caller's arena over: from here on this module frees it.
static Arena net_io__take_arena(Arena* src)
{
    Arena a = *src;
    *src = Arena{};
    return a;
}

// Until the arena is stored in the slot, each refusal frees `owned` directly; after that,
// net_io__slot_release does it. Mixing the two would free it twice or not at all.
bool net_io_submit_upload(uint8_t purpose, const uint8_t* data, uint64_t size, Arena* arena, void* user,
                          uint32_t* out_correlation)
{
    CHECK(s_net_io.initialised, "net_io_submit: not initialised");
    CHECK(arena, "net_io_submit: src_arena is NULL");
    Arena owned = net_io__take_arena(arena);
    const NetState* st = net_state_get();
    if (!net_client_is_joined() || st->connection == 0) {
        arena_free(&owned);
        return false;
    }
    const NetAppHook* hook = net_app_hook_get();
    CHECK(hook, "net_io_submit_upload: NetAppHook unregistered");
    NetIoJob* j = net_io__free_slot();
    if (!j) {
        fprintf(stderr, "net_io_submit: job table full\n");
        arena_free(&owned);
        return false;
    }
    if (!net_random_id128(j->blob_id)) {
        fprintf(stderr, "net_io_submit: blob_id gen failed\n");
        arena_free(&owned);
        return false;
    }
    j->purpose = purpose;
    j->correlation = net_client_next_correlation_id();
    j->conn = st->connection;
    j->size = size;
    j->data = data;
    j->arena = owned;
    j->user = user;
    // The encoder receives the fresh correlation and blob id so that the request can name both.
    // The slot still counts as free during this call, so the encoder must not submit another job.
    j->request_len = hook->on_upload_payload_encode(j->request, NET_IO_REQUEST_CAP, j->correlation, j->blob_id, user);
    // Accepts lengths from 1 to 1,024. The upper bound keeps the worker from sending past the end
    // of the request buffer.
    if (j->request_len <= 0 || j->request_len > NET_IO_REQUEST_CAP) {
        fprintf(stderr, "net_io_submit: payload encode failed (%d)\n", j->request_len);
        net_io__slot_release(j);
        return false;
    }
    j->kind = NET_IO_JOB_UPLOAD;
    uint32_t correlation = j->correlation;
    if (!net_io__start(j, "net_io_submit", net_io_upload_worker)) return false;
    // Written on success only; after a refusal the caller's variable is unchanged.
    if (out_correlation) *out_correlation = correlation;
    return true;
}

// The connection is not looked up here, so a peer that has gone shows up as a failed send in the
// worker.
bool net_io_submit_host_serve(uint32_t conn, const uint8_t blob_id[16], const uint8_t* data, uint64_t size,
                              Arena* arena)
{
    CHECK(s_net_io.initialised, "net_io_submit_host_serve: not initialised");
    CHECK(arena, "net_io_submit_host_serve: src_arena is NULL");
    CHECK(blob_id, "net_io_submit_host_serve: blob_id NULL");
    Arena owned = net_io__take_arena(arena);
    if (net_state_role() != NET_ROLE_HOST) {
        arena_free(&owned);
        return false;
    }
    NetIoJob* j = net_io__free_slot();
    if (!j) {
        fprintf(stderr, "net_io_submit_host_serve: job table full\n");
        arena_free(&owned);
        return false;
    }
    memcpy(j->blob_id, blob_id, 16);
    j->conn = conn;
    j->size = size;
    j->data = data;
    j->arena = owned;
    j->kind = NET_IO_JOB_HOST_SERVE;
    return net_io__start(j, "net_io_submit_host_serve", net_io_host_serve_worker);
}

// The 16 bytes of an attachment id text: pairs of hexadecimal digits, '-' only between pairs.
static bool net_io__blob_id_from_text(const char* text, uint8_t out[16])
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const char* p = text;
    for (int i = 0; i < 16; i++) {
        while (*p == '-') p++;
        int hi = hex(p[0]);
        // The second character is read only when the first was a digit, so a text that ends early
        // stops at its terminator and is not read beyond it.
        int lo = hi < 0 ? -1 : hex(p[1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit fills the high four bits: "aF" gives 10 and 15, so 10 * 16 + 15 = 175.
        out[i] = (uint8_t)(hi << 4 | lo);
        p += 2;
    }
    return true;
}

// A stored id ends within the 64 bytes compared, so a longer text that merely begins with it does
// not match.
static NetIoDownload* net_io__download_by_id(const char* file_id)
{
    for (NetIoDownload& d : s_net_io.downloads)
        if (d.in_use && strncmp(d.file_id, file_id, NET_IO_FILE_ID_CAP) == 0) return &d;
    return nullptr;
}

// Checks everything before it touches the table, so a refusal changes nothing. Register before the
// blob arrives: its job looks for the path once, at submission, and misses later entries.
bool net_io_register_download(const char* file_id, const char* path, const uint8_t digest[32])
{
    CHECK(s_net_io.initialised, "net_io_register_download: not initialised");
    CHECK(file_id, "net_io_register_download: file_id NULL");
    CHECK(path, "net_io_register_download: path NULL");
    CHECK(digest, "net_io_register_download: sha NULL");
    if (net_state_role() != NET_ROLE_CLIENT) return false;
    // Ids longer than the table keeps would compare equal to another id's first 63 characters.
    if (strlen(file_id) >= NET_IO_FILE_ID_CAP || net_io__download_by_id(file_id)) return false;
    if (strlen(path) >= NET_IO_PATH_CAP) {
        fprintf(stderr, "net_io_register_download: path too long\n");
        return false;
    }
    uint8_t blob_id[16];
    if (!net_io__blob_id_from_text(file_id, blob_id)) {
        fprintf(stderr, "net_io_register_download: bad file_id '%s'\n", file_id);
        return false;
    }
    for (NetIoDownload& d : s_net_io.downloads) {
        if (d.in_use) continue;
        d.in_use = 1;
        net_io__copy(d.file_id, sizeof d.file_id, file_id);
        net_io__copy(d.path, sizeof d.path, path);
        memcpy(d.blob_id, blob_id, 16);
        memcpy(d.digest, digest, 32);
        return true;
    }
    fprintf(stderr, "net_io_register_download: table full\n");
    return false;
}

// Stays true while the finalise job runs, because net_io_poll frees the entry when it reports that
// job.
bool net_io_download_registered(const char* file_id)
{
    return s_net_io.initialised && file_id && net_io__download_by_id(file_id) != nullptr;
}

// Finalise jobs already running are not affected: they hold their own copies of the id and path
// and still write the file.
void net_io_downloads_clear(void) { memset(s_net_io.downloads, 0, sizeof s_net_io.downloads); }

// Checks no role itself; net_io__blob_arrived does that before calling.
bool net_io_submit_recv_finalize(const uint8_t blob_id[16], const uint8_t digest[32], const char* blob_path,
                                 uint64_t size)
{
    CHECK(s_net_io.initialised, "net_io_submit_recv_finalize: not initialised");
    CHECK(blob_id && digest, "net_io_submit_recv_finalize: id or digest NULL");
    CHECK(blob_path, "net_io_submit_recv_finalize: blob_path NULL");
    NetIoJob* j = net_io__free_slot();
    if (!j || strlen(blob_path) >= sizeof j->blob_path) {
        fprintf(stderr, j ? "net_io_submit_recv_finalize: path too long\n"
                          : "net_io_submit_recv_finalize: job table full\n");
        unlink(blob_path);
        return false;
    }
    memcpy(j->blob_id, blob_id, 16);
    memcpy(j->digest, digest, 32);
    net_io__copy(j->blob_path, sizeof j->blob_path, blob_path);
    j->size = size;
    j->file_id[0] = 0;
    j->path[0] = 0;
    // Matches on the blob id alone and takes the first hit. With no match both texts stay empty,
    // and the attachment goes to the cache only.
    for (const NetIoDownload& d : s_net_io.downloads) {
        if (!d.in_use || memcmp(d.blob_id, blob_id, 16) != 0) continue;
        net_io__copy(j->file_id, sizeof j->file_id, d.file_id);
        net_io__copy(j->path, sizeof j->path, d.path);
        break;
    }
    j->kind = NET_IO_JOB_RECV_FINALIZE;
    return net_io__start(j, "net_io_submit_recv_finalize", net_io_recv_finalize_worker);
}

// `user` must stay valid until on_ingest_complete has run or net_io_shutdown has returned, since
// the worker passes it to the hook.
bool net_io_submit_ingest(const char* blob_path, void* user)
{
    CHECK(s_net_io.initialised, "net_io_submit_ingest: not initialised");
    CHECK(blob_path, "net_io_submit_ingest: blob_path NULL");
    CHECK(user, "net_io_submit_ingest: user_ctx NULL");
    NetIoJob* j = net_io__free_slot();
    if (!j || strlen(blob_path) >= sizeof j->blob_path) {
        fprintf(stderr, j ? "net_io_submit_ingest: path too long\n" : "net_io_submit_ingest: job table full\n");
        unlink(blob_path);
        return false;
    }
    net_io__copy(j->blob_path, sizeof j->blob_path, blob_path);
    j->user = user;
    j->data = nullptr;
    j->size = 0;
    j->kind = NET_IO_JOB_HOST_INGEST;
    return net_io__start(j, "net_io_submit_ingest", net_io_host_ingest_worker);
}

// ---- The participant's attachment blobs ----------------------------------------------------------

// Blobs from the host (connection 0 on a participant) that carry an attachment go to a finalise
// job instead of waiting for a claim nobody makes.
static bool net_io__blob_arrived(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, const char* path,
                                 uint64_t size, const uint8_t sha256[32])
{
    // False leaves the blob to the receiver's ordinary handling, where it waits to be claimed.
    if (conn != 0 || purpose != NET_BLOB_PURPOSE_ATTACHMENT || net_state_role() != NET_ROLE_CLIENT) return false;
    if (net_io_submit_recv_finalize(blob_id, sha256, path, size))
        net_status_set("attachment received (%llu bytes), saving...", (unsigned long long)size);
    else
        net_status_set("attachment dropped (finalize submit failed)");
    // True even when the submit failed, because the submit has taken the file and deleted it by
    // then.
    return true;
}

// ---- Lifecycle and poll (UI thread) --------------------------------------------------------------

void net_io_init(void)
{
    for (NetIoJob& j : s_net_io.jobs) {
        // Releasing a slot whose thread still runs would free the arena under it, so a second
        // start without a shutdown is fatal.
        CHECK(!j.thread.joinable(), "net_io_init: jobs still running");
        net_io__slot_release(&j);
        j.status.store(0);
    }
    net_io_downloads_clear();
    // An earlier net_io_shutdown leaves the flag raised, and bulk sends would then fail at once.
    net_set_stop_flag(false);
    net_blob_set_arrival(net_io__blob_arrived);
    s_net_io.initialised = true;
}

void net_io_shutdown(void)
{
    if (!s_net_io.initialised) return;
    // Must come before the joins, or each could last as long as a stalled send is allowed to wait.
    // The file copy does not look at the flag, so a running one is waited out.
    net_set_stop_flag(true);
    for (NetIoJob& j : s_net_io.jobs) {
        if (j.kind == NET_IO_JOB_FREE) continue;
        if (j.thread.joinable()) j.thread.join();
        // Finalise and ingest workers have usually deleted the file already; unlink then fails and
        // the result is ignored.
        if (j.blob_path[0]) unlink(j.blob_path);
        net_io__slot_release(&j);
    }
    net_io_downloads_clear();
    // A blob arriving later would otherwise reach a submit that is fatal once the module is no
    // longer initialised.
    net_blob_set_arrival(nullptr);
    s_net_io.initialised = false;
}

void net_io_poll(void)
{
    if (!s_net_io.initialised) return;
    for (NetIoJob& j : s_net_io.jobs) {
        if (j.kind == NET_IO_JOB_FREE) continue;
        int32_t status = j.status.load(std::memory_order_acquire);
        if (status == 0) continue;
        // The worker has at most its wake call left, so this returns promptly. The join is
        // required before reuse: assigning to a std::thread that is still joinable ends the
        // program.
        j.thread.join();
        bool ok = status == 1;
        switch (j.kind) {
        case NET_IO_JOB_UPLOAD: {
            const NetAppHook* hook = net_app_hook_get();
            // The slot is still occupied during the hook. A job submitted from inside it takes
            // another slot, and is refused when all 16 are in use.
            if (hook) hook->on_upload_complete(j.correlation, j.user, ok);
            break;
        }
        case NET_IO_JOB_HOST_SERVE:
            if (!ok) net_status_set("host: attachment serve failed");
            break;
        case NET_IO_JOB_RECV_FINALIZE:
            // Looked up again by id because the table may have been cleared meanwhile. The entry
            // is freed after a failure too, so the same id can be registered again.
            if (j.file_id[0])
                if (NetIoDownload* d = net_io__download_by_id(j.file_id)) *d = NetIoDownload{};
            if (!ok) net_status_set("download failed (write error)");
            else if (j.path[0]) net_status_set("downloaded %s", j.path);
            else net_status_set("attachment cached (%llu bytes)", (unsigned long long)j.size);
            break;
        case NET_IO_JOB_HOST_INGEST: {
            const NetAppHook* hook = net_app_hook_get();
            if (hook) hook->on_ingest_complete(j.user, ok);
            break;
        }
        default: break;
        }
        net_io__slot_release(&j);
    }
}
