// Data files and attachments over the session (declared in net.h): the participant's senders,
// the request and answer frames, the host's handling around the parked blobs with its ingest
// contexts, and the upload and ingest slots of the network's hook table.
#include "collab/net.h"

#include "collab/qel_net_blob.h"
#include "collab/qel_net_gns.h"
#include "core/app_string.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/utf8_decode.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(net_files, "app/src/collab/net_files.cpp")

#define CHECK(cond, msg) OS_CHECK(net_files_fatal, cond, msg)

enum {
    // Tags parked beside a correlation id when a request goes out; the answer rows compare them
    // with what they take back. The value 0 is read there as nothing parked, so a tag must not be
    // 0.
    NET_PENDING_KIND_ATTACHMENT_UPLOAD = 39,
    NET_PENDING_KIND_ASSET_REPLACE = 41,
    NET_PENDING_KIND_ASSET_INGEST = 42,
    NET_INGEST_REQ_MAX = 65536,
    NET_FILE_ANSWER_TEXT_MAX = 255,  // a str8 carries no more
};

// Starts at 1 so that a freshly cleared context has no valid kind, which net_files__encode_request
// refuses.
enum NetUploadKind : uint8_t { NET_UPLOAD_ATTACHMENT = 1, NET_UPLOAD_REPLACE = 2, NET_UPLOAD_INGEST = 3 };

// A participant's upload from its submit until the job reports.
struct NetUploadCtx {
    // Marks the slot as owned. net_files__upload_take sets it; a refusal or the job's report
    // clears it.
    uint8_t in_use;
    uint8_t kind;  // NetUploadKind
    NetAttachmentUpload attachment;
    char file_id[NET_ATTACHMENT_TEXT_CAP];  // replace
    char display_name[NET_FILE_TEXT_CAP];   // replace
    const NetFileColumns* file;              // ingest: inside the job's arena
    // Encoded for a replacement only: an ingest request carries its size inside `file`, and an
    // attachment request carries none.
    uint64_t size;
};

// A host's ingest or replacement from its request until the job reports.
struct NetIngestCtx {
    uint8_t in_use;
    // Picks the hooks for both the job and its completion: load and swap when 1, run and finish
    // when 0.
    uint8_t replace;
    // The connection and correlation id are kept because the answer goes out long after the
    // request frame has been handled.
    uint32_t conn;
    uint32_t correlation;
    NetFileColumns file;
    char file_id[NET_ATTACHMENT_TEXT_CAP];
    char user_id[37];
    char csv_path[NET_BLOB_PATH_CAP];
    char err[NET_INGEST_ERR_CAP];  // written by the job, read after it reported
};

static struct {
    // The address of a slot is the user pointer its job carries, so slots sit in fixed arrays and
    // do not move while in use.
    NetUploadCtx uploads[NET_UPLOAD_CONTEXTS];
    NetIngestCtx ingests[NET_INGEST_CONTEXTS];
} s_net_files;

// ---- Frames ---------------------------------------------------------------------------------------

static bool net_files__wb_columns(NetWb* wb, const NetFileColumns* f)
{
    // Checked before the cast to 16 bits below: a count of -1 would otherwise go out as 65535.
    if (f->count < 0 || f->count > NET_FILE_COLUMNS_MAX) return false;
    // Wire order is name, size, count, then name and type for each column; net_files__rb_columns
    // must read the same order.
    bool ok = net_wb_str8(wb, f->name) && net_wb_u64(wb, f->size) && net_wb_u16(wb, (uint16_t)f->count);
    for (int32_t i = 0; ok && i < f->count; i++) ok = net_wb_str8(wb, f->columns[i]) && net_wb_u8(wb, f->types[i]);
    return ok;
}

static bool net_files__rb_columns(NetRb* rb, NetFileColumns* f)
{
    uint16_t count = 0;
    // A count from the network is held to the maximum before the loop, which would otherwise write
    // past the arrays of f.
    if (!net_rb_str8(rb, f->name, sizeof f->name) || !net_rb_u64(rb, &f->size) || !net_rb_u16(rb, &count) ||
        count > NET_FILE_COLUMNS_MAX)
        return false;
    f->count = count;
    for (int32_t i = 0; i < f->count; i++)
        if (!net_rb_str8(rb, f->columns[i], sizeof f->columns[i]) || !net_rb_u8(rb, &f->types[i])) return false;
    return true;
}

static bool net_files__wb_attachment(NetWb* wb, const NetAttachmentUpload* a)
{
    // The order of these fields is the wire format and has to match net_files__rb_attachment field
    // for field.
    return net_wb_u64(wb, a->row_hash) && net_wb_u64(wb, a->col_hash) && net_wb_str8(wb, a->file_name) &&
           net_wb_str8(wb, a->mime_type) && net_wb_str8(wb, a->value_name) && net_wb_str8(wb, a->attachment_id) &&
           net_wb_str8(wb, a->object_id) && net_wb_str8(wb, a->scope_id);
}

static bool net_files__rb_attachment(NetRb* rb, NetAttachmentUpload* a)
{
    // The chain stops at the first failure, so on false the record may be half filled and the
    // caller must drop it.
    return net_rb_u64(rb, &a->row_hash) && net_rb_u64(rb, &a->col_hash) &&
           net_rb_str8(rb, a->file_name, sizeof a->file_name) && net_rb_str8(rb, a->mime_type, sizeof a->mime_type) &&
           net_rb_str8(rb, a->value_name, sizeof a->value_name) &&
           net_rb_str8(rb, a->attachment_id, sizeof a->attachment_id) &&
           net_rb_str8(rb, a->object_id, sizeof a->object_id) && net_rb_str8(rb, a->scope_id, sizeof a->scope_id);
}

// The request that follows an uploaded blob, into the job's buffer; its length, or -1 when it
// does not fit.
static int32_t net_files__encode_request(uint8_t* out, int32_t cap, uint32_t correlation, const uint8_t blob_id[16],
                                         const NetUploadCtx* u)
{
    NetWb wb;
    net_wb_init(&wb, out, (size_t)cap);
    bool ok = true;
    // Each request begins with the kind, the correlation id and the blob id, 1 + 4 + 16 = 21
    // bytes, and only then differs. The host's rows begin reading at the correlation id.
    switch (u->kind) {
    case NET_UPLOAD_ATTACHMENT:
        ok = net_wb_u8(&wb, NET_MSG_ATTACHMENT_UPLOAD_REQ) && net_wb_u32(&wb, correlation) &&
             net_wb_bytes(&wb, blob_id, 16) && net_files__wb_attachment(&wb, &u->attachment);
        break;
    case NET_UPLOAD_REPLACE:
        // A replacement has a limit of its own on top of the buffer's: the finished length is
        // compared with NET_ASSET_REPLACE_REQ_MAX.
        ok = net_wb_u8(&wb, NET_MSG_ASSET_REPLACE_REQ) && net_wb_u32(&wb, correlation) &&
             net_wb_bytes(&wb, blob_id, 16) && net_wb_str8(&wb, u->file_id) && net_wb_str8(&wb, u->display_name) &&
             net_wb_u64(&wb, u->size) && wb.pos <= NET_ASSET_REPLACE_REQ_MAX;
        break;
    case NET_UPLOAD_INGEST:
        ok = net_wb_u8(&wb, NET_MSG_ASSET_INGEST_REQ) && net_wb_u32(&wb, correlation) &&
             net_wb_bytes(&wb, blob_id, 16) && net_files__wb_columns(&wb, u->file);
        break;
    default: ok = false;
    }
    // Both flags are needed: wb.ok does not know of refusals made outside the writer, such as a
    // bad column count or a replacement past its limit.
    return ok && wb.ok ? (int32_t)wb.pos : -1;
}

// ---- Participant ----------------------------------------------------------------------------------

static NetUploadCtx* net_files__upload_take(void)
{
    // The first free slot wins. With none free the result is null, and the senders free the arena
    // and return false.
    for (NetUploadCtx& u : s_net_files.uploads)
        if (!u.in_use) {
            // Cleared before it is marked, so nothing of the previous upload shows in the new one.
            u = NetUploadCtx{};
            u.in_use = 1;
            return &u;
        }
    return nullptr;
}

static uint8_t net_files__pending_kind(const NetUploadCtx* u)
{
    // Whatever is neither an attachment nor a replacement counts as an ingest, so the kind must be
    // set before net_files__submit.
    return u->kind == NET_UPLOAD_ATTACHMENT ? NET_PENDING_KIND_ATTACHMENT_UPLOAD
           : u->kind == NET_UPLOAD_REPLACE  ? NET_PENDING_KIND_ASSET_REPLACE
                                            : NET_PENDING_KIND_ASSET_INGEST;
}

// Checks that the request fits before any byte is sent, submits the job and parks its
// correlation id. The context is released on every refusal.
static bool net_files__submit(NetUploadCtx* u, uint8_t purpose, const uint8_t* bytes, uint64_t size, Arena* arena)
{
    // A trial encoding with correlation id 1 and an all-zero blob id. Both fields have a fixed
    // width, so the real request, encoded later by net_app_on_upload_payload_encode, has the same
    // length.
    uint8_t probe[NET_IO_REQUEST_CAP];
    const uint8_t zero_id[16] = {};
    uint32_t correlation = 0;
    // The submit is tried only when the trial fits. After either refusal the arena is still ours
    // to free; after a successful submit it belongs to the job and must not be touched here.
    if (net_files__encode_request(probe, sizeof probe, 1, zero_id, u) <= 0 ||
        !net_io_submit_upload(purpose, bytes, size, arena, u, &correlation)) {
        arena_free(arena);
        u->in_use = 0;
        return false;
    }
    // Parked before the first frame can be answered: answers are read on this thread, later.
    if (g3_client_pending_park(correlation, net_files__pending_kind(u), nullptr, 0) != 0) {
        // The job runs on; its report finds no parked entry and only releases the context.
        net_status_set("upload not tracked: too many requests waiting");
    }
    // True means the job has been accepted. A failed send is reported through
    // net_app_on_upload_complete, and the host's refusal through an answer row.
    return true;
}

// Takes over the arena whatever happens: it is freed on refusal and goes with the job otherwise,
// so the caller must not use it afterwards.
bool net_client_send_asset_replace(const char* file_id, const char* display_name, const uint8_t* bytes,
                                   uint64_t size, Arena* arena)
{
    CHECK(arena, "net_client_send_asset_replace: arena NULL");
    // The id is checked before a slot is taken, so a null or overlong one costs nothing. Strictly
    // less than the field leaves room for the NUL, and the snprintf below does not cut it.
    NetUploadCtx* u = file_id && strlen(file_id) < sizeof u->file_id ? net_files__upload_take() : nullptr;
    // A missing display name is sent as an empty one. By now a slot may be held, so an overlong
    // name has to give it back.
    if (!u || strlen(display_name ? display_name : "") >= sizeof u->display_name) {
        if (u) u->in_use = 0;
        arena_free(arena);
        return false;
    }
    u->kind = NET_UPLOAD_REPLACE;
    snprintf(u->file_id, sizeof u->file_id, "%s", file_id);
    snprintf(u->display_name, sizeof u->display_name, "%s", display_name ? display_name : "");
    u->size = size;
    return net_files__submit(u, NET_BLOB_PURPOSE_DATA_FILE, bytes, size, arena);
}

bool net_client_send_asset_ingest(const NetFileColumns* file, const uint8_t* bytes, uint64_t size, Arena* arena)
{
    CHECK(arena, "net_client_send_asset_ingest: arena NULL");
    CHECK(file, "net_client_send_asset_ingest: file NULL");
    // The count is checked before a slot is taken; the encoder would refuse it too, but only after
    // the copy.
    NetUploadCtx* u =
        file->count >= 0 && file->count <= NET_FILE_COLUMNS_MAX ? net_files__upload_take() : nullptr;
    if (!u) {
        arena_free(arena);
        return false;
    }
    // The columns travel with the job's arena: the caller's record may go before the job ends.
    NetFileColumns* copy = (NetFileColumns*)arena_alloc(arena, sizeof *copy);
    *copy = *file;
    // The size on the wire is that of the bytes passed in, whatever the caller's record says.
    copy->size = size;
    u->kind = NET_UPLOAD_INGEST;
    u->file = copy;
    u->size = size;
    return net_files__submit(u, NET_BLOB_PURPOSE_DATA_FILE, bytes, size, arena);
}

bool net_client_upload_attachment(const NetAttachmentUpload* upload, const uint8_t* bytes, uint64_t size,
                                  Arena* arena)
{
    CHECK(arena, "net_client_upload_attachment: arena NULL");
    CHECK(upload, "net_client_upload_attachment: upload NULL");
    NetUploadCtx* u = net_files__upload_take();
    if (!u) {
        arena_free(arena);
        return false;
    }
    u->kind = NET_UPLOAD_ATTACHMENT;
    // Copied by value, so the caller's record may go as soon as this returns.
    u->attachment = *upload;
    u->size = size;
    return net_files__submit(u, NET_BLOB_PURPOSE_ATTACHMENT, bytes, size, arena);
}

bool net_client_attachment_upload_running(uint64_t row_hash, uint64_t col_hash)
{
    // True from the submit until the job reports, which is before the host has answered: a false
    // result does not mean that the attachment is stored.
    for (const NetUploadCtx& u : s_net_files.uploads)
        if (u.in_use && u.kind == NET_UPLOAD_ATTACHMENT && u.attachment.row_hash == row_hash &&
            u.attachment.col_hash == col_hash)
            return true;
    return false;
}

bool net_client_request_attachment(const uint8_t attachment_id[16])
{
    CHECK(attachment_id, "net_client_request_attachment: id NULL");
    // A missing hook counts as no host, and the request then fails without sending.
    uint32_t host = g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0;
    if (net_role() != NET_ROLE_CLIENT || host == 0 || !g_net_hooks.send_reliable) return false;
    // One byte of kind and 16 of id. There is no correlation id and nothing is parked, as the host
    // replies with the attachment's blob or not at all.
    uint8_t frame[17];
    frame[0] = NET_MSG_ATTACHMENT_FETCH;
    memcpy(frame + 1, attachment_id, 16);
    return g_net_hooks.send_reliable(host, frame, sizeof frame);
}

int32_t net_app_on_upload_payload_encode(uint8_t* out, int32_t cap, uint32_t correlation, const uint8_t blob_id[16],
                                         void* user)
{
    CHECK(out && blob_id && user, "net_app_on_upload_payload_encode: NULL argument");
    // The same encoder as the trial in net_files__submit, now with the real ids; -1 tells the
    // caller that the request does not fit.
    return net_files__encode_request(out, cap, correlation, blob_id, (const NetUploadCtx*)user);
}

void net_app_on_upload_complete(uint32_t correlation, void* user, bool ok)
{
    NetUploadCtx* u = (NetUploadCtx*)user;
    // The pointer has to lie in the pool and its slot must be held, so a second report for one
    // upload stops here instead of freeing a slot that may have a new owner.
    CHECK(u >= s_net_files.uploads && u < s_net_files.uploads + NET_UPLOAD_CONTEXTS && u->in_use,
          "net_app_on_upload_complete: context not in use");
    // After a failed send the parked entry is taken out here. After a good one it stays for the
    // answer row, which needs it to accept the host's reply.
    if (!ok) {
        (void)g3_client_pending_take(correlation, nullptr, 0);
        if (u->kind == NET_UPLOAD_ATTACHMENT) net_status_set("attachment upload failed");
        else if (u->kind == NET_UPLOAD_REPLACE) net_status_set("data file replace failed (send)");
        else if (g_net_file_hooks.client_ingest_failed)
            g_net_file_hooks.client_ingest_failed("Upload data could not be sent to the host.");
    }
    // Released before the host's answer comes: the answer rows work from the parked kind alone and
    // do not look at the context.
    u->in_use = 0;
}

// ---- Host -----------------------------------------------------------------------------------------

static bool net_files__answer(uint32_t conn, const uint8_t* frame, size_t len)
{
    // Without a send hook the answer counts as not sent.
    return g_net_hooks.host_send_bytes && g_net_hooks.host_send_bytes(conn, frame, (uint32_t)len);
}

// A replacement whose check passed but whose swap will not come: what it staged goes.
static void net_files__replace_drop(uint32_t conn, const char* file_id)
{
    if (g_net_file_hooks.host_replace_drop) g_net_file_hooks.host_replace_drop(conn, file_id);
}

static void net_files__answer_status(uint32_t conn, uint8_t kind, uint32_t correlation, uint8_t status,
                                     const char* file_id)
{
    // Room for the longest use: kind 1, correlation 4, status 1, then a length byte and a
    // 36-character id make 43 bytes.
    uint8_t frame[80];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, kind);
    net_wb_u32(&wb, correlation);
    net_wb_u8(&wb, status);
    // The id follows only a status of 0. The replace row reads it under the same condition, and
    // attachment answers pass null because their row reads no id.
    if (status == 0 && file_id) net_wb_str8(&wb, file_id);
    if (wb.ok) (void)net_files__answer(conn, frame, wb.pos);
}

bool net_host_send_asset_ingest_resp(uint32_t conn, uint32_t correlation, uint8_t status, const uint8_t* entry,
                                     int32_t entry_len, const char* text)
{
    CHECK(correlation != 0, "send_asset_ingest_resp: correlation id is 0");
    CHECK(status != 0 || (entry && entry_len > 0), "send_asset_ingest_resp: OK status requires asset_id");
    // Shared by all calls to keep a large frame off the stack, so two calls must not overlap.
    static uint8_t frame[NET_MSG_BUF_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_ASSET_INGEST_RESP);
    net_wb_u32(&wb, correlation);
    net_wb_u8(&wb, status);
    if (status == 0) {
        // The entry goes in without a length, as the last thing in the frame; the participant's
        // client_ingest_done reads it straight from the reader.
        net_wb_bytes(&wb, entry, (size_t)entry_len);
    } else {
        // A text past one str8 would leave the participant waiting for an answer that never
        // comes: cut it where a character ends.
        char cut[NET_FILE_ANSWER_TEXT_MAX + 1];
        const char* t = text ? text : "";
        // The count stops at 256, enough to tell that a text is too long. A text of 300 bytes
        // gives 256 and is cut to at most 255, or to 254 when a two-byte character would straddle
        // the edge.
        uint32_t n = (uint32_t)strnlen(t, NET_FILE_ANSWER_TEXT_MAX + 1);
        if (n > NET_FILE_ANSWER_TEXT_MAX) n = utf8_whole_len(t, NET_FILE_ANSWER_TEXT_MAX);
        memcpy(cut, t, n);
        cut[n] = 0;
        net_wb_str8(&wb, cut);
    }
    return wb.ok && net_files__answer(conn, frame, wb.pos);
}

static NetIngestCtx* net_files__ingest_take(void)
{
    for (NetIngestCtx& c : s_net_files.ingests)
        if (!c.in_use) {
            // Clearing matters beyond tidiness: err must start empty for the fallback text at
            // completion, and replace must be 0 for a plain ingest.
            c = NetIngestCtx{};
            c.in_use = 1;
            return &c;
        }
    return nullptr;
}

// A parked data-file blob of `conn` handed over as a file; false (and nothing left) when there
// is none or it carries something else.
static bool net_files__claim_data_file(uint32_t conn, const uint8_t blob_id[16], char* path, int path_cap)
{
    uint8_t purpose = 0;
    // On success the file belongs to this side, so from here on every refusal must delete it or
    // pass it on.
    if (!blob_pending_find(conn, blob_id, &purpose, path, path_cap, nullptr, nullptr)) return false;
    if (purpose == NET_BLOB_PURPOSE_DATA_FILE) return true;
    // A blob sent for another purpose is of no use here, and since it has been handed over
    // already, it is deleted.
    unlink(path);
    return false;
}

static int net_files__row_ingest_req(uint32_t conn, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t blob_id[16];
    static NetFileColumns file;  // 16 KiB: not on the stack of every frame
    // The record is static and still holds the previous request's columns, so it is emptied first.
    file = NetFileColumns{};
    // Decoded in full before anything is claimed or registered, so a bad frame has nothing to
    // undo. A correlation id of 0 is turned away here because net_host_send_asset_ingest_resp
    // stops on it.
    if (!net_rb_u32(rb, &correlation) || !net_rb_bytes(rb, blob_id, 16) || !net_files__rb_columns(rb, &file) ||
        correlation == 0)
        return NET_ERR_DECODE;
    // A refusal is an ordinary outcome: the participant gets a text, and NET_OK keeps it from
    // counting as a protocol error.
    auto refuse = [&](const char* text) {
        (void)net_host_send_asset_ingest_resp(conn, correlation, NET_RESP_REFUSED, nullptr, 0, text);
        return NET_OK;
    };
    // 1. The bytes came first, as a blob of this connection.
    char path[NET_BLOB_PATH_CAP];
    if (!net_files__claim_data_file(conn, blob_id, path, sizeof path))
        return refuse("Upload data did not arrive at the host.");
    // 2. The new data file, registered.
    char file_id[37] = "", user_id[37] = "";
    if (!g_net_file_hooks.host_ingest_begin || !g_net_file_hooks.host_ingest_begin(&file, file_id, user_id)) {
        // Nothing was registered, so only the file has to go; host_ingest_abort is for failures
        // after this step.
        unlink(path);
        return refuse("Host could not register the upload (name already in use?).");
    }
    // 3. Its rows, loaded on a job.
    NetIngestCtx* c = net_files__ingest_take();
    if (!c) fprintf(stderr, "net_io_submit_host_ingest: ctx pool full\n");
    if (c) {
        // All that the job and its completion need is copied into the context, because `file` is
        // reused by the next request and the other values are locals.
        c->conn = conn;
        c->correlation = correlation;
        c->file = file;
        snprintf(c->file_id, sizeof c->file_id, "%s", file_id);
        snprintf(c->user_id, sizeof c->user_id, "%s", user_id);
        snprintf(c->csv_path, sizeof c->csv_path, "%s", path);
    }
    // Two failures share this branch. The file is deleted here only when no context was free and
    // the submit was never called.
    if (!c || !net_io_submit_ingest(path, c)) {
        if (c) c->in_use = 0;
        else unlink(path);
        // Undoes host_ingest_begin, so the new data file does not stay registered without rows.
        if (g_net_file_hooks.host_ingest_abort) g_net_file_hooks.host_ingest_abort(file_id, user_id);
        return refuse("Host is busy with other uploads. Try again in a moment.");
    }
    // No answer yet: it goes out from net_app_on_ingest_complete when the load has ended.
    return NET_OK;
}

static int net_files__row_replace_req(uint32_t conn, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t blob_id[16];
    char file_id[NET_ATTACHMENT_TEXT_CAP], name[NET_FILE_TEXT_CAP];
    uint64_t size = 0;
    if (!net_rb_u32(rb, &correlation) || !net_rb_bytes(rb, blob_id, 16) || !net_rb_str8(rb, file_id, sizeof file_id) ||
        !net_rb_str8(rb, name, sizeof name) || !net_rb_u64(rb, &size) || correlation == 0)
        return NET_ERR_DECODE;
    char path[NET_BLOB_PATH_CAP];
    if (!net_files__claim_data_file(conn, blob_id, path, sizeof path)) {
        // Replace refusals carry a status but no text, unlike those of an ingest.
        net_files__answer_status(conn, NET_MSG_ASSET_REPLACE_RESP, correlation, NET_RESP_REFUSED, nullptr);
        return NET_OK;
    }
    // The check on this thread; the load, which takes as long as the file, on a job, so that
    // heartbeats go on meanwhile; the swap back here when it reports.
    NetIngestCtx* c = nullptr;
    // The order counts: the check hook runs only with a valid id and with load and swap both set.
    // That is why the worker and the completion call those two without testing them again.
    bool checked = g_net_file_hooks.host_replace_check && g_net_file_hooks.host_replace_load &&
                   g_net_file_hooks.host_replace_swap && uuid_is_valid(file_id) &&
                   g_net_file_hooks.host_replace_check(conn, file_id, path);
    // The slot is taken only after the check has passed, so a refused request does not use one up.
    bool ok = checked && (c = net_files__ingest_take()) != nullptr;
    if (!ok) {
        // Only a passed check can have staged something, so only then is there anything to drop.
        if (checked) net_files__replace_drop(conn, file_id);
        unlink(path);
        net_files__answer_status(conn, NET_MSG_ASSET_REPLACE_RESP, correlation, NET_RESP_REFUSED, nullptr);
        return NET_OK;
    }
    c->replace = 1;
    c->conn = conn;
    c->correlation = correlation;
    snprintf(c->file_id, sizeof c->file_id, "%s", file_id);
    snprintf(c->csv_path, sizeof c->csv_path, "%s", path);
    if (!net_io_submit_ingest(path, c)) {
        c->in_use = 0;
        // The check had passed, so what it staged is dropped when the job is refused; the
        // context's text is still readable, as a slot is cleared when next taken, not when
        // released.
        net_files__replace_drop(conn, c->file_id);
        net_files__answer_status(conn, NET_MSG_ASSET_REPLACE_RESP, correlation, NET_RESP_REFUSED, nullptr);
    }
    return NET_OK;
}

bool net_app_on_ingest_worker(const char* blob_path, void* user)
{
    NetIngestCtx* c = (NetIngestCtx*)user;
    // Runs on a job while the network thread goes on, so it works from the context's own copies
    // and leaves answers and the slot to the completion.
    CHECK(c && blob_path, "net_app_on_ingest_worker: NULL argument");
    if (c->replace) return g_net_file_hooks.host_replace_load(c->conn, c->file_id, blob_path);
    // False here leads the completion to its failure branch, where the registration is undone.
    if (!g_net_file_hooks.host_ingest_run) return false;
    return g_net_file_hooks.host_ingest_run(blob_path, c->file_id, c->user_id, &c->file, c->err, sizeof c->err);
}

void net_app_on_ingest_complete(void* user, bool ok)
{
    NetIngestCtx* c = (NetIngestCtx*)user;
    // As for uploads, a foreign pointer or a second report stops here, before a slot with a new
    // owner could be freed.
    CHECK(c >= s_net_files.ingests && c < s_net_files.ingests + NET_INGEST_CONTEXTS && c->in_use,
          "net_app_on_ingest_complete: context not from the pool or released twice");
    if (c->replace) {
        // The swap reads the staged load, not the blob file, which the job deleted.
        if (ok) ok = g_net_file_hooks.host_replace_swap(c->conn, c->file_id, c->csv_path);
        else net_files__replace_drop(c->conn, c->file_id);
        net_files__answer_status(c->conn, NET_MSG_ASSET_REPLACE_RESP, c->correlation, ok ? 0 : NET_RESP_REFUSED,
                                 c->file_id);
        net_status_set(ok ? "host: data file replaced (remote)" : "host: data file replace failed");
        c->in_use = 0;
        return;
    }
    // Off the stack for its size, and shared by all completions, so they must run one at a time.
    static uint8_t entry[NET_MSG_BUF_MAX];
    NetWb wb;
    // The answer puts 6 bytes before the entry: kind 1, correlation 4, status 1. Holding back 16
    // leaves 10 to spare, so a full entry still fits in a frame of NET_MSG_BUF_MAX.
    net_wb_init(&wb, entry, sizeof entry - 16);
    // An empty or overflowed entry counts as failure even if the hook returned true; a status of 0
    // without entry bytes would stop net_host_send_asset_ingest_resp.
    if (ok && g_net_file_hooks.host_ingest_finish && g_net_file_hooks.host_ingest_finish(c->conn, c->file_id, &wb) &&
        wb.ok && wb.pos > 0) {
        (void)net_host_send_asset_ingest_resp(c->conn, c->correlation, 0, entry, (int32_t)wb.pos, nullptr);
        net_status_set("host: asset ingest succeeded (remote)");
    } else {
        // Reached by a failed load and by a failed finish alike. The job's own reason is sent when
        // it left one, else a general text.
        if (g_net_file_hooks.host_ingest_abort) g_net_file_hooks.host_ingest_abort(c->file_id, c->user_id);
        (void)net_host_send_asset_ingest_resp(c->conn, c->correlation, NET_RESP_REFUSED, nullptr, 0,
                                              c->err[0] ? c->err : "Host could not load the uploaded file.");
        net_status_set("host: asset ingest failed");
    }
    // Last, because the ids and the error text in the context are used right up to the answer.
    c->in_use = 0;
}

static int net_files__row_attachment_upload_req(uint32_t conn, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t blob_id[16];
    NetAttachmentUpload up = {};
    if (!net_rb_u32(rb, &correlation) || !net_rb_bytes(rb, blob_id, 16) || !net_files__rb_attachment(rb, &up) ||
        correlation == 0)
        return NET_ERR_DECODE;
    // The id names the stored file: only an id, or none for a new one.
    bool ok = up.attachment_id[0] == 0 || uuid_is_valid(up.attachment_id);
    uint8_t purpose = 0;
    uint64_t size = 0;
    // Kind and size are looked at while the blob is still parked, so one that is too large or
    // meant for something else is not loaded into memory.
    ok = ok && blob_pending_peek(conn, blob_id, &purpose, &size) && purpose == NET_BLOB_PURPOSE_ATTACHMENT &&
         size <= NET_BLOB_ATTACHMENT_MAX;
    Arena arena = {};
    const uint8_t* bytes = nullptr;
    ok = ok && net_blob_pending_take_buffer(&arena, conn, blob_id, &purpose, &bytes, &size);
    // The bytes live in the local arena, which is freed right after, so the hook has to keep a
    // copy or be done with them when it returns.
    ok = ok && g_net_file_hooks.host_store_attachment &&
         g_net_file_hooks.host_store_attachment(conn, &up, bytes, size);
    // Runs on every path; when an earlier test failed, the arena is still the empty one from
    // above.
    arena_free(&arena);
    net_files__answer_status(conn, NET_MSG_ATTACHMENT_UPLOAD_RESP, correlation, ok ? 0 : NET_RESP_REFUSED, nullptr);
    return NET_OK;
}

static int net_files__row_attachment_fetch(uint32_t conn, NetRb* rb)
{
    uint8_t id[16];
    if (!net_rb_bytes(rb, id, 16)) return NET_ERR_DECODE;
    char text[37];
    // Bytes become text in groups of 8-4-4-4-12 digits, 36 characters and the NUL: an id starting
    // 01 02 03 04 05 06 begins "01020304-0506-".
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
             id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    if (!uuid_is_valid(text) || !g_net_file_hooks.host_load_attachment) return NET_OK;
    Arena arena = {};
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // An unknown attachment gets no answer: the participant's download simply never comes.
    if (!g_net_file_hooks.host_load_attachment(&arena, text, &bytes, &size)) {
        // Freed here only on failure; after a successful load the arena goes on to
        // net_io_submit_host_serve together with the bytes.
        arena_free(&arena);
        return NET_OK;
    }
    (void)net_io_submit_host_serve(conn, id, bytes, size, &arena);
    return NET_OK;
}

// ---- Participant, the answers ---------------------------------------------------------------------

static int net_files__row_attachment_upload_resp(uint32_t, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t status = 0;
    if (!net_rb_u32(rb, &correlation) || !net_rb_u8(rb, &status) || correlation == 0) return NET_ERR_DECODE;
    // Taking removes the entry, so a repeated answer to the same request finds nothing.
    uint8_t parked = g3_client_pending_take(correlation, nullptr, 0);
    // Nothing parked is harmless: the upload was not tracked, or its entry is already gone. An
    // entry of another kind means the answer does not match the request, which is a protocol
    // error.
    if (parked != NET_PENDING_KIND_ATTACHMENT_UPLOAD) return parked == 0 ? NET_OK : NET_ERR_PROTOCOL;
    if (status != 0) net_status_set("attachment upload failed");
    return NET_OK;
}

static int net_files__row_replace_resp(uint32_t, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t status = 0;
    char file_id[NET_ATTACHMENT_TEXT_CAP] = "";
    if (!net_rb_u32(rb, &correlation) || !net_rb_u8(rb, &status) || correlation == 0) return NET_ERR_DECODE;
    // Read before the entry is taken, so a malformed answer does not use up the parked request.
    if (status == 0 && !net_rb_str8(rb, file_id, sizeof file_id)) return NET_ERR_DECODE;
    uint8_t parked = g3_client_pending_take(correlation, nullptr, 0);
    if (parked != NET_PENDING_KIND_ASSET_REPLACE) return parked == 0 ? NET_OK : NET_ERR_PROTOCOL;
    // The hook gets the id from the host's answer, as the upload context may have been released by
    // now.
    if (status != 0) net_status_set("data file replace failed");
    else if (g_net_file_hooks.client_replace_done) g_net_file_hooks.client_replace_done(file_id);
    return NET_OK;
}

static int net_files__row_ingest_resp(uint32_t, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t status = 0;
    if (!net_rb_u32(rb, &correlation) || !net_rb_u8(rb, &status) || correlation == 0) return NET_ERR_DECODE;
    char text[NET_FILE_ANSWER_TEXT_MAX + 1] = "";
    // Only a refusal carries a text; its buffer holds the longest str8, 255 bytes, and the NUL. On
    // success the reader is left standing at the start of the entry.
    if (status != 0 && !net_rb_str8(rb, text, sizeof text)) return NET_ERR_DECODE;
    uint8_t parked = g3_client_pending_take(correlation, nullptr, 0);
    if (parked != NET_PENDING_KIND_ASSET_INGEST) return parked == 0 ? NET_OK : NET_ERR_PROTOCOL;
    if (status != 0) {
        if (g_net_file_hooks.client_ingest_failed) g_net_file_hooks.client_ingest_failed(text);
        return NET_OK;
    }
    // The hook reads the entry itself, so its false means that the bytes did not decode. Without a
    // hook the entry is left unread and the answer still counts as good.
    if (g_net_file_hooks.client_ingest_done && !g_net_file_hooks.client_ingest_done(rb)) return NET_ERR_DECODE;
    return NET_OK;
}

// ---- Registration ---------------------------------------------------------------------------------

void net_files_register(void)
{
    // Four of these kinds are handled by the host, the three requests and the fetch; the three
    // answers are handled by the participant. Both sets are registered together, whatever the
    // role.
    net_app_kind_register(NET_MSG_ASSET_INGEST_REQ, net_files__row_ingest_req);
    net_app_kind_register(NET_MSG_ATTACHMENT_FETCH, net_files__row_attachment_fetch);
    net_app_kind_register(NET_MSG_ASSET_REPLACE_REQ, net_files__row_replace_req);
    net_app_kind_register(NET_MSG_ATTACHMENT_UPLOAD_REQ, net_files__row_attachment_upload_req);
    net_app_kind_register(NET_MSG_ATTACHMENT_UPLOAD_RESP, net_files__row_attachment_upload_resp);
    net_app_kind_register(NET_MSG_ASSET_REPLACE_RESP, net_files__row_replace_resp);
    net_app_kind_register(NET_MSG_ASSET_INGEST_RESP, net_files__row_ingest_resp);
}
