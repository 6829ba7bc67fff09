/*
 * Keeps a participant's list of the host's data files in step with the host, and carries out on
 * the host the uploads and replacements that participants request. The host encodes a registry
 * record as an upsert blob and sends it as a mutation item, singly or in chunks to a joining
 * connection; the participant decodes it into its mirror. Uploads and replacements have a first
 * and a last step that share one scratch arena, and between them a load with its own database
 * connection. The two register functions connect all this to the session and must run before it
 * needs them.
 */
#include "editors/assets.h"

#include "axes/cells.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "panels/files.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/states.h"
#include "storage/db_file_records.h"
#include "storage/db_overlay.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(assets, "app/src/editors/assets.cpp")

#define CHECK(cond, msg) OS_CHECK(assets_fatal, cond, msg)

enum {
    ASSETS_NAME_CAP = 256,        // a file or column name on the wire: 255 bytes and a NUL
    ASSETS_UPDATED_AT_CAP = 64,   // updated_at on the wire: 63 bytes and a NUL
    // Message 253 around its items: kind byte, batch id, empty scope, item count.
    ASSETS_FRAME_HEAD_BYTES = 1 + 4 + 1 + 2,
    // One item around its blob: kind, op, entity id (str8 of 36), blob length.
    ASSETS_ITEM_HEAD_BYTES = 1 + 1 + 1 + 36 + 2,
};

// One replacement between its check and its swap or discard. It starts zeroed, and
// net_apply_remote_asset_replace_finish takes an empty staging id in `stage` to mean that there is
// nothing to swap. asset_replace_job_destroy releases the job together with what it staged.
struct AssetReplaceJob {
    uint32_t origin_conn;
    DbReplacePlan plan;
    DbReplaceStage stage;
    Arena arena;  // the stage's scratch, on whichever thread runs it
};

static struct {
    // Scratch of the UI-thread steps, emptied at the start of each. Not the frame arena: these
    // steps run inside the network pump while panels still hold frame-arena memory.
    Arena scratch;
    // Holds the encoded blobs that outgoing items point into, so its bytes must stay unchanged
    // until the message made from those items has been written.
    uint8_t blob[ASSET_META_BLOB_CAP];
    uint8_t frame[ASSET_META_MESSAGE_MAX];
    NetMutItem items[ASSET_META_REPLAY_CHUNK_ITEMS];
} s_assets;

// ---- Helpers ---------------------------------------------------------------------------------

static Arena* assets__scratch(void)
{
    // Whatever an earlier call handed out is overwritten from here on. A step therefore calls this
    // once and passes the returned arena along for the rest of its work.
    arena_reset(&s_assets.scratch);
    return &s_assets.scratch;
}

// The local registry's record of `id` (a valid id; 36 characters compared, the NUL at index 36).
static const DataFile* assets__local_file(const char* id)
{
    if (!uuid_is_valid(id)) return nullptr;
    // The result points into this array, whose storage can move when it grows, so callers read the
    // record at once and do not keep the pointer.
    DataFile* files = files_local();
    for (int64_t i = 0; i < arrlen(files); i++)
        if (memcmp(files[i].id, id, 36) == 0 && files[i].id[36] == 0) return &files[i];
    return nullptr;
}

// The upsert blob (the wire record without its id). `f` gives the columns (none when NULL).
static bool assets__write_upsert(NetWb* w, const char* filename, uint64_t size, const char* updated_at,
                                 const DataFile* f)
{
    // The count is written ahead of the name and type pairs, so it is cut to the limit before
    // anything goes out. The reader takes exactly that many pairs and refuses a count above the
    // limit.
    int32_t count = f ? f->column_count : 0;
    if (count > ASSET_META_COLUMNS_MAX) count = ASSET_META_COLUMNS_MAX;
    if (!net_wb_str8(w, filename) || !net_wb_u64(w, size) || !net_wb_str8(w, updated_at ? updated_at : "") ||
        !net_wb_u16(w, (uint16_t)count))
        return false;
    for (int32_t i = 0; i < count; i++)
        if (!net_wb_str8(w, f->columns[i].name) || !net_wb_u8(w, (uint8_t)f->columns[i].type)) return false;
    return true;
}

// The item borrows `blob` and does not copy it, so the bytes must stay in place until the item has
// been encoded. A delete carries no blob. Clearing the whole item first leaves the fields not set
// here at zero.
static void assets__item(NetMutItem* it, uint8_t op, const char* id, const uint8_t* blob, uint32_t len)
{
    memset(it, 0, sizeof *it);
    it->kind = NET_KIND_ASSET_META;
    it->op = op;
    snprintf(it->entity_id, sizeof it->entity_id, "%s", id);
    it->blob = blob;
    it->blob_len = len;
}

// ---- The session's file operations on the host ----------------------------------------------

// The session hands a file's columns as one record; the ingest takes parallel arrays.
static void assets__column_names(const NetFileColumns* file, const char* names[NET_FILE_COLUMNS_MAX], int32_t* count)
{
    *count = file->count < 0 ? 0 : file->count > NET_FILE_COLUMNS_MAX ? NET_FILE_COLUMNS_MAX : file->count;
    for (int32_t i = 0; i < *count; i++) names[i] = file->columns[i];
}

static bool assets__ingest_begin(const NetFileColumns* file, char out_file_id[37], char out_user_id[37])
{
    const char* names[NET_FILE_COLUMNS_MAX];
    int32_t count = 0;
    assets__column_names(file, names, &count);
    // assets__column_names clamps the count, so a difference shows that the request was out of
    // range: -1 becomes 0 and is refused here, where clamping alone would have let it through as a
    // file without columns.
    if (count != file->count) return false;
    return net_apply_remote_asset_ingest_begin(file->name, file->size, names, file->types, count, out_file_id,
                                               out_user_id);
}

// Passes the session's file record to the worker and waits for it to end. `names` only points into
// `file`, which must therefore outlive the call. `err` is written on failure alone, and only when
// the caller gave room for it.
static bool assets__ingest_run(const char* csv_path, const char* file_id, const char* user_id,
                               const NetFileColumns* file, char* err, int err_cap)
{
    const char* names[NET_FILE_COLUMNS_MAX];
    int32_t count = 0;
    assets__column_names(file, names, &count);
    IngestError e = {};
    if (net_apply_remote_asset_ingest_worker(csv_path, file_id, user_id, names, file->types, count, &e)) return true;
    if (err && err_cap > 0) db_ingest_error_format(&e, err, (uint64_t)err_cap);
    return false;
}

// The order counts: the first call brings the registry up to date, and the second looks the new
// file up there to write its entry. The result is false when the file is not found.
static bool assets__ingest_finish(uint32_t origin, const char* file_id, NetWb* entry)
{
    net_apply_remote_asset_ingest_done(origin, file_id);
    return net_host_append_asset_meta_entry(file_id, entry);
}

// A replacement's staged job between its check (UI thread), its load (a job thread) and its
// swap or drop (UI thread), found by the requesting connection and the file id. The session
// runs at most NET_INGEST_CONTEXTS at once; the lock covers the table, not the jobs.
struct AssetsReplaceSlot {
    uint32_t origin;
    char file_id[37];
    // NULL marks the slot as free, and the other two fields then mean nothing.
    AssetReplaceJob* job;
};
static struct {
    std::mutex lock;
    AssetsReplaceSlot slots[NET_INGEST_CONTEXTS];
} s_assets_replace;

// The caller must hold s_assets_replace.lock, and must not use the returned slot after releasing
// it, since another thread may then empty or refill it.
static AssetsReplaceSlot* assets__replace_find(uint32_t origin, const char* file_id)
{
    for (AssetsReplaceSlot& r : s_assets_replace.slots)
        if (r.job && r.origin == origin && strcmp(r.file_id, file_id) == 0) return &r;
    return nullptr;
}

static bool assets__replace_check(uint32_t origin, const char* file_id, const char* csv_path)
{
    (void)csv_path;
    // A slot keeps 36 characters and a NUL. A longer id would be cut when stored, and the load,
    // swap and drop that look it up by its full text would not find it.
    if (strlen(file_id) >= sizeof s_assets_replace.slots[0].file_id) return false;
    std::lock_guard<std::mutex> guard(s_assets_replace.lock);
    // One replacement of a file per connection at a time: a second request is refused.
    if (assets__replace_find(origin, file_id)) return false;
    AssetsReplaceSlot* free_slot = nullptr;
    for (AssetsReplaceSlot& r : s_assets_replace.slots)
        if (!r.job) { free_slot = &r; break; }
    if (!free_slot) return false;
    // Started only once a free slot is known, so a job is not created without a place to keep it.
    // The lock stays held meanwhile, so a second request for the same file cannot pass the
    // duplicate test before this one is stored.
    AssetReplaceJob* job = net_apply_remote_asset_replace_begin(origin, file_id);
    if (!job) return false;
    free_slot->origin = origin;
    snprintf(free_slot->file_id, sizeof free_slot->file_id, "%s", file_id);
    free_slot->job = job;
    return true;
}

static bool assets__replace_load(uint32_t origin, const char* file_id, const char* csv_path)
{
    AssetReplaceJob* job = nullptr;
    {
        // The lock is released before the load starts, so other replacements can be checked,
        // loaded or swapped while this one runs.
        std::lock_guard<std::mutex> guard(s_assets_replace.lock);
        AssetsReplaceSlot* r = assets__replace_find(origin, file_id);
        if (r) job = r->job;
    }
    // The slot stays until the swap or drop on the UI thread, so the job is not freed meanwhile.
    return job && net_apply_remote_asset_replace_stage(job, csv_path);
}

// Empties the slot and hands the job to the caller, who must finish or destroy it. Lookup and
// clearing happen under one lock, so if a swap and a drop arrive for the same request, the first
// gets the job and the other gets NULL.
static AssetReplaceJob* assets__replace_take(uint32_t origin, const char* file_id)
{
    std::lock_guard<std::mutex> guard(s_assets_replace.lock);
    AssetsReplaceSlot* r = assets__replace_find(origin, file_id);
    if (!r) return nullptr;
    AssetReplaceJob* job = r->job;
    *r = AssetsReplaceSlot{};
    return job;
}

static bool assets__replace_swap(uint32_t origin, const char* file_id, const char* csv_path)
{
    (void)csv_path;
    AssetReplaceJob* job = assets__replace_take(origin, file_id);
    return job && net_apply_remote_asset_replace_finish(job);
}

static void assets__replace_drop(uint32_t origin, const char* file_id)
{
    // A drop that follows a swap finds no slot; the NULL it then passes on is accepted and nothing
    // is destroyed twice.
    asset_replace_job_destroy(assets__replace_take(origin, file_id));
}

// ---- Start-up --------------------------------------------------------------------------------

static void assets__invalidate_hook(uint32_t origin_conn, const char* file_id)
{
    invalidate_cells_for_maps_bound_to_asset(g3_context(), origin_conn, file_id);
}

void assets_register_hooks(void)
{
    g_assets_hooks.invalidate_cells_for_maps_bound_to_asset = assets__invalidate_hook;
    g_net_file_hooks.host_send_initial_sync_to = net_asset_meta_send_initial_sync_to;
    g_net_file_hooks.host_ingest_begin = assets__ingest_begin;
    g_net_file_hooks.host_ingest_run = assets__ingest_run;
    g_net_file_hooks.host_ingest_abort = net_apply_remote_asset_ingest_finish_err;
    g_net_file_hooks.host_ingest_finish = assets__ingest_finish;
    g_net_file_hooks.host_replace_check = assets__replace_check;
    g_net_file_hooks.host_replace_load = assets__replace_load;
    g_net_file_hooks.host_replace_swap = assets__replace_swap;
    g_net_file_hooks.host_replace_drop = assets__replace_drop;
    g_net_file_hooks.client_ingest_done = net_client_apply_asset_meta_entry;
    g_net_file_hooks.client_replace_done = net_client_asset_replaced;
}

// The host's state of a refused kind-16 item: the file's record as its announcement carries it,
// or its delete when the host has no such file.
static bool assets__mut_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                              uint32_t blob_cap, char*)
{
    const DataFile* f = assets__local_file(entity_id);
    if (!f) {
        // An empty id names no file, so there is no state to report and no delete is made up for
        // it.
        if (!entity_id[0]) return false;
        assets__item(out, NET_MUT_OP_DELETE, entity_id, nullptr, 0);
        return true;
    }
    NetWb w;
    net_wb_init(&w, blob, blob_cap);
    if (!assets__write_upsert(&w, f->name.buffer, (uint64_t)f->size, f->updated_at, f)) return false;
    assets__item(out, NET_MUT_OP_UPSERT, f->id, blob, (uint32_t)w.pos);
    return true;
}

static const NetEntityOps k_asset_meta_ops = {"asset_meta", asset_meta_mut_apply, nullptr, nullptr, assets__mut_state};

void assets_register_kind(void) { net_entity_register_kind(NET_KIND_ASSET_META, &k_asset_meta_ops); }

// ---- Announcing and mirroring -------------------------------------------------------------------

bool net_host_append_asset_meta_entry(const char* id, NetWb* w)
{
    CHECK(id, "net_host_append_asset_meta_entry: id NULL");
    CHECK(w, "net_host_append_asset_meta_entry: w NULL");
    const DataFile* f = assets__local_file(id);
    if (!f) return false;
    // The id goes first and the upsert record after it, which is the order
    // net_client_apply_asset_meta_entry reads them in. A change to one side needs the same change
    // on the other.
    return net_wb_str8(w, f->id) && assets__write_upsert(w, f->name.buffer, (uint64_t)f->size, f->updated_at, f);
}

// Takes the record from the registry, so the file must be there before this is called. An unknown
// id is passed over without a message or an error.
void net_asset_meta_host_broadcast_create(uint32_t origin_conn, const char* id)
{
    CHECK(id, "net_asset_meta_host_broadcast_create: id NULL");
    if (net_role() != NET_ROLE_HOST) return;
    const DataFile* f = assets__local_file(id);
    if (!f) return;
    NetWb w;
    net_wb_init(&w, s_assets.blob, sizeof s_assets.blob);
    // 64 columns of 255-byte names take about 17 KB: a record that does not fit is our bug.
    CHECK(assets__write_upsert(&w, f->name.buffer, (uint64_t)f->size, f->updated_at, f) &&
              w.pos < ASSET_META_BLOB_CAP,
          "asset_meta create: fields exceed u16");
    NetMutItem item;
    assets__item(&item, NET_MUT_OP_UPSERT, f->id, s_assets.blob, (uint32_t)w.pos);
    if (g_net_hooks.host_broadcast_mutations) g_net_hooks.host_broadcast_mutations(origin_conn, "", 0, &item, 1);
}

// Works from the id alone, without a registry lookup, so it can announce a file whose record is
// already gone.
void net_asset_meta_host_broadcast_delete(uint32_t origin_conn, const char* id)
{
    CHECK(id, "net_asset_meta_host_broadcast_delete: id NULL");
    if (net_role() != NET_ROLE_HOST) return;
    NetMutItem item;
    assets__item(&item, NET_MUT_OP_DELETE, id, nullptr, 0);
    if (g_net_hooks.host_broadcast_mutations) g_net_hooks.host_broadcast_mutations(origin_conn, "", 0, &item, 1);
}

// Participant, op 0: the blob read whole before anything changes.
static bool assets__client_upsert(const char* entity_id, NetRb* rb)
{
    char filename[ASSETS_NAME_CAP], updated_at[ASSETS_UPDATED_AT_CAP];
    uint64_t size = 0;
    uint16_t count = 0;
    if (!net_rb_str8(rb, filename, sizeof filename) || !net_rb_u64(rb, &size) ||
        !net_rb_str8(rb, updated_at, sizeof updated_at) || !net_rb_u16(rb, &count))
        return false;
    // The count comes off the wire and drives the writes into the arrays below, so it is checked
    // before the loop. Reading it succeeded, so the reader has to be marked as failed by hand.
    if (count > ASSET_META_COLUMNS_MAX) {
        rb->ok = false;
        return false;
    }
    // Static to keep a table this large off the stack, which means that one thread at a time may
    // run this function. The names are copied into the mirror's record before the next upsert
    // overwrites them.
    static char names[ASSET_META_COLUMNS_MAX][ASSETS_NAME_CAP];
    const char* name_ptrs[ASSET_META_COLUMNS_MAX];
    uint8_t types[ASSET_META_COLUMNS_MAX];
    for (uint16_t i = 0; i < count; i++) {
        if (!net_rb_str8(rb, names[i], sizeof names[i]) || !net_rb_u8(rb, &types[i])) return false;
        name_ptrs[i] = names[i];
    }
    net_client_apply_asset_meta_create(entity_id, filename, size, updated_at, name_ptrs, types, count);
    return true;
}

// An unknown operation or an empty id gives true on a participant, which ignores it, and false on
// the host, which refuses it. On the host only a delete changes anything: an upsert gives true
// with its blob unread, and a delete gives the result of assets_delete_local_file.
bool asset_meta_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "asset_meta_mut_apply: scope_id NULL");
    CHECK(entity_id, "asset_meta_mut_apply: entity_id NULL");
    // 1. What neither side knows.
    if (op > NET_MUT_OP_DELETE || !entity_id[0]) return is_client != 0;
    if (is_client) {
        // 2-3.
        if (op == NET_MUT_OP_UPSERT) return assets__client_upsert(entity_id, rb);
        files_host_remove(entity_id);
        return true;
    }
    // 4. Participants do not create data files by mutation.
    if (op == NET_MUT_OP_UPSERT) return true;
    // 5.
    return assets_delete_local_file(entity_id);
}

void net_client_apply_asset_meta_create(const char* id, const char* filename, uint64_t size, const char* updated_at,
                                        const char* const* column_names, const uint8_t* column_types,
                                        int32_t column_count)
{
    CHECK(id, "apply_asset_meta_create: id NULL");
    CHECK(column_count >= 0, "apply_canonical_asset_meta_create: bad col_count");
    CHECK(column_count == 0 || (column_names && column_types), "apply_asset_meta_create: columns NULL");
    // Reused between calls and cleared each time, so a file with two columns keeps nothing of a
    // previous file that had ten.
    static DataFile f;
    memset(&f, 0, sizeof f);
    snprintf(f.id, sizeof f.id, "%.36s", id);
    Text name = create_text_from_char_string(filename ? filename : "");
    text_set(&f.name, &name);
    f.size = (int64_t)size;
    snprintf(f.updated_at, sizeof f.updated_at, "%s", updated_at ? updated_at : "");
    // f.column_count starts at 0 from the clearing above and serves as the write index. Columns
    // beyond DATA_FILE_COLUMNS_MAX are left out, so the stored count always matches the columns
    // filled in.
    for (int32_t i = 0; i < column_count && f.column_count < DATA_FILE_COLUMNS_MAX; i++) {
        DataFileColumn* c = &f.columns[f.column_count++];
        snprintf(c->name, sizeof c->name, "%s", column_names[i] ? column_names[i] : "");
        // The registry reads an unknown stored type as text; the mirror reads it the same way.
        c->type = column_types[i] <= 2 ? column_types[i] : 0;
    }
    files_host_upsert(&f);
}

bool net_client_apply_asset_meta_entry(NetRb* rb)
{
    CHECK(rb, "net_client_apply_asset_meta_entry: rb NULL");
    char id[NET_ENTITY_ID_CAP];
    if (!net_rb_str8(rb, id, sizeof id)) return false;
    return assets__client_upsert(id, rb);
}

void net_asset_meta_client_delete(const char* id)
{
    CHECK(id, "net_asset_meta_client_delete: id NULL");
    if (net_role() != NET_ROLE_CLIENT) return;
    // The mirror drops the file at once, without waiting for the host. A delete that could not be
    // sent is logged and leaves the mirror as it is.
    files_host_remove(id);
    NetMutItem item;
    assets__item(&item, NET_MUT_OP_DELETE, id, nullptr, 0);
    if (!g_net_hooks.client_send_mutations || !g_net_hooks.client_send_mutations("", 0, &item, 1))
        fprintf(stderr, "net_asset_meta_client_delete: the delete of %s was not sent\n", id);
}

// Sends the items gathered so far as one message 253; false when the send failed.
static bool assets__replay_send(uint32_t conn, int32_t count)
{
    // The replay makes a last call after its loop, and the count is then 0 if there were no files
    // or the final item had just closed a chunk. That is a success with nothing to send.
    if (count == 0) return true;
    NetWb w;
    net_wb_init(&w, s_assets.frame, sizeof s_assets.frame);
    CHECK(net_mutation_broadcast_frame_write(&w, 0, "", s_assets.items, count),
          "asset_meta join replay: chunk does not encode");
    return g_net_hooks.send_reliable && g_net_hooks.send_reliable(conn, s_assets.frame, (uint32_t)w.pos);
}

bool net_asset_meta_send_initial_sync_to(uint32_t conn)
{
    // 1.
    G3Context* ctx = g3_context();
    // False is kept for a failed send. Without a database or a file list there is nothing to
    // replay, and the result is true.
    if (!ctx->db) return true;
    Arena* arena = assets__scratch();
    DbFileList list = {};
    DbUserReq req = {ctx->local_user_id};
    if (db_get_all_files(ctx->db, arena, &req, &list) != 0) return true;

    // 2.
    uint64_t total = list.count, sent = total;
    if (sent > ASSET_META_REPLAY_FILES_MAX) {
        sent = ASSET_META_REPLAY_FILES_MAX;
        fprintf(stderr, "asset_meta join replay truncated: %zu of %zu sent\n", (size_t)sent, (size_t)total);
    }

    // 3-5. A chunk closes after 192 items or 49,153 blob bytes, and before an item whose
    // blob would overflow the buffer or whose bytes would take the message past 65,536.
    int32_t count = 0;
    // frame_bytes tracks the size of the message as encoded: 8 bytes of frame head, then 41 bytes
    // and the blob for each item. Three items with blobs of 100 bytes make 8 + 3 * 141 = 431.
    size_t blob_used = 0, frame_bytes = ASSETS_FRAME_HEAD_BYTES;
    // Each record is encoded here first, because its length must be known before it can be decided
    // whether it still fits the current chunk.
    uint8_t record[ASSET_META_BLOB_CAP];
    for (uint64_t i = 0; i < sent; i++) {
        const DbFileInfo* row = &list.items[i];
        const char* id = db_uuid_to_str(arena, row->id);
        char filename[ASSETS_NAME_CAP];
        snprintf(filename, sizeof filename, "%s", row->filename ? row->filename : "");
        char updated_at[ASSETS_UPDATED_AT_CAP];
        snprintf(updated_at, sizeof updated_at, "%s", row->updated_at ? row->updated_at : "");
        NetWb w;
        net_wb_init(&w, record, sizeof record);
        // The name, size and time come from the database row, but the columns come from the
        // registry. A file that the registry does not hold is sent with a column count of 0.
        CHECK(assets__write_upsert(&w, filename, (uint64_t)row->file_size_bytes, updated_at, assets__local_file(id)),
              "asset_meta join replay: record does not encode");
        size_t len = w.pos;
        // An empty chunk takes the record without this test. `record` and the blob buffer have the
        // same capacity, so the copy to offset 0 fits.
        if (count > 0 && (blob_used + len > sizeof s_assets.blob ||
                          frame_bytes + ASSETS_ITEM_HEAD_BYTES + len > ASSET_META_MESSAGE_MAX)) {
            // The gathered items point into the blob buffer, so the chunk must be encoded and sent
            // before the offsets go back to 0 and the next record overwrites those bytes.
            if (!assets__replay_send(conn, count)) return false;
            count = 0;
            blob_used = 0;
            frame_bytes = ASSETS_FRAME_HEAD_BYTES;
        }
        memcpy(s_assets.blob + blob_used, record, len);
        assets__item(&s_assets.items[count++], NET_MUT_OP_UPSERT, id, s_assets.blob + blob_used, (uint32_t)len);
        blob_used += len;
        frame_bytes += ASSETS_ITEM_HEAD_BYTES + len;
        // Tested after the item is added, so a chunk may end above the byte threshold. The item
        // count cannot pass ASSET_META_REPLAY_CHUNK_ITEMS, which is also the length of `items`.
        if (count >= ASSET_META_REPLAY_CHUNK_ITEMS || blob_used >= ASSET_META_REPLAY_CHUNK_BYTES) {
            if (!assets__replay_send(conn, count)) return false;
            count = 0;
            blob_used = 0;
            frame_bytes = ASSETS_FRAME_HEAD_BYTES;
        }
    }
    return assets__replay_send(conn, count);
}

// ---- A participant's upload on the host ------------------------------------------------------

void build_col_schema(DatasetSchema* out, const char* const* column_names, const uint8_t* column_types,
                      int32_t column_count)
{
    CHECK(out, "build_col_schema: out NULL");
    // A bad count or a missing name stops the process, so a list that comes from a peer has to be
    // checked before it is passed in, as net_apply_remote_asset_ingest_begin does.
    CHECK(column_count >= 0 && column_count <= DATASET_SCHEMA_MAX_COLUMNS, "build_col_schema: col_count out of range");
    memset(out, 0, sizeof *out);
    for (int32_t i = 0; i < column_count; i++) {
        CHECK(column_names && column_names[i], "build_col_schema: col name NULL");
        snprintf(out->names[i], DATASET_COLUMN_NAME_CAP, "%s", column_names[i]);
        // Without a type array each column is taken as text.
        out->types[i] = column_types ? (int32_t)column_types[i] : (int32_t)DATASET_COL_TEXT;
    }
    out->count = column_count;
}

// First step of an upload: inserts the file's metadata and returns its new id. That row exists
// before any data is loaded, so an upload that fails later must go through
// net_apply_remote_asset_ingest_finish_err to have it removed.
bool net_apply_remote_asset_ingest_begin(const char* filename, uint64_t size, const char* const* column_names,
                                         const uint8_t* column_types, int32_t column_count, char* out_file_id,
                                         char* out_user_id)
{
    CHECK(filename, "ingest_begin: filename NULL");
    CHECK(out_file_id, "ingest_begin: out_file_id NULL");
    CHECK(out_user_id, "ingest_begin: out_user_id NULL");
    G3Context* ctx = g3_context();
    if (!ctx->db) return false;
    // A peer's request: its column list is checked here, before the schema's own checks.
    if (column_count < 0 || column_count > ASSET_META_COLUMNS_MAX || (column_count > 0 && !column_names)) {
        fprintf(stderr, "net_apply_remote_asset_ingest_begin: %d columns refused\n", (int)column_count);
        return false;
    }
    for (int32_t i = 0; i < column_count; i++) {
        if (!column_names[i]) {
            fprintf(stderr, "net_apply_remote_asset_ingest_begin: column %d has no name\n", (int)i + 1);
            return false;
        }
    }
    Arena* arena = assets__scratch();
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(arena, sizeof *req);
    memset(req, 0, sizeof *req);
    build_col_schema(&req->schema, column_names, column_types, column_count);
    // The file is entered under the host's own user, whichever participant sent it. The same user
    // id is returned so that the later steps work under it too.
    req->user_id = ctx->local_user_id;
    req->filename = filename;
    req->file_size_bytes = (int64_t)size;
    uint8_t id[16];
    int rc = db_insert_asset_metadata(ctx->db, arena, req, id);
    if (rc != 0) {
        fprintf(stderr, "net_apply_remote_asset_ingest_begin: rc=%d\n", rc);
        return false;
    }
    // The id's text lies in the scratch arena, which the next step empties, so it is copied into
    // the caller's buffer.
    snprintf(out_file_id, ASSET_META_ID_TEXT_CAP, "%s", db_uuid_to_str(arena, id));
    snprintf(out_user_id, ASSET_META_ID_TEXT_CAP, "%.36s", ctx->local_user_id);
    return true;
}

// The load between the first and last step. It opens its own connection and uses its own arena and
// a schema on the heap, and it touches nothing in s_assets, so it can run on another thread while
// the UI thread uses those buffers.
bool net_apply_remote_asset_ingest_worker(const char* csv_path, const char* file_id, const char* user_id,
                                          const char* const* column_names, const uint8_t* column_types,
                                          int32_t column_count, IngestError* out_err)
{
    CHECK(csv_path, "ingest_worker: csv_path NULL");
    CHECK(file_id, "ingest_worker: file_id NULL");
    CHECK(user_id, "ingest_worker: user_id NULL");
    CHECK(out_err, "ingest_worker: out_err NULL");
    // Cleared ahead of the first return, so a caller that formats the error after a missing
    // database or connection reads a zeroed record and not leftover bytes.
    memset(out_err, 0, sizeof *out_err);
    Db* db = g3_context()->db;
    if (!db) return false;
    DbJobConn* conn = db_job_conn_open(db);
    if (!conn) {
        fprintf(stderr, "net_apply_remote_asset_ingest_worker: duckdb_connect failed\n");
        return false;
    }
    DatasetSchema* schema = (DatasetSchema*)calloc(1, sizeof *schema);
    CHECK(schema, "ingest_worker: out of memory");
    build_col_schema(schema, column_names, column_types, column_count);
    Arena arena = {};
    uint64_t rows = 0;
    int rc = db_ingest_csv_path_on(db, conn, &arena, file_id, user_id, csv_path, schema, &rows, out_err);
    // Arena, schema and connection are released before `rc` is looked at, so success and failure
    // clean up in the same way.
    arena_free(&arena);
    free(schema);
    db_job_conn_close(conn);
    if (rc != 0) {
        char text[256];
        db_ingest_error_format(out_err, text, sizeof text);
        fprintf(stderr, "net_apply_remote_asset_ingest_worker: ingest failed (rc=%d): %s\n", rc, text);
        return false;
    }
    return true;
}

void net_apply_remote_asset_ingest_done(uint32_t origin_conn, const char* file_id)
{
    CHECK(file_id, "ingest_done: file_id NULL");
    // Must come before the broadcast, which would otherwise look for the new file in a registry
    // that was filled before the upload.
    clear_and_get_all_files();
    net_asset_meta_host_broadcast_create(origin_conn, file_id);
    net_status_set("host: asset ingest succeeded (remote)");
}

// Takes back what net_apply_remote_asset_ingest_begin inserted. There is no result to return, so a
// failed delete is only logged, and a text that does not parse as an id ends the call without
// touching the database.
void net_apply_remote_asset_ingest_finish_err(const char* file_id, const char* user_id)
{
    CHECK(file_id, "ingest_finish_err: file_id NULL");
    CHECK(user_id, "ingest_finish_err: user_id NULL");
    G3Context* ctx = g3_context();
    if (!ctx->db) return;
    DbIdReq req = {};
    req.user_id = user_id;
    if (db_uuid_from_str(file_id, req.id) != 0) return;
    DbDeletedMaps deleted = {};
    int rc = db_delete_file(ctx->db, assets__scratch(), &req, &deleted);
    if (rc != 0) fprintf(stderr, "net_apply_remote_asset_ingest_finish_err: rc=%d\n", rc);
}

// ---- A participant's replacement on the host -------------------------------------------------

AssetReplaceJob* net_apply_remote_asset_replace_begin(uint32_t origin_conn, const char* file_id)
{
    CHECK(file_id, "net_apply_remote_asset_replace: file_id NULL");
    G3Context* ctx = g3_context();
    uint8_t raw[16];
    if (!ctx->db || db_uuid_from_str(file_id, raw) != 0) return nullptr;
    AssetReplaceJob* job = (AssetReplaceJob*)calloc(1, sizeof *job);
    CHECK(job, "net_apply_remote_asset_replace: out of memory");
    job->origin_conn = origin_conn;
    int rc = db_replace_check(ctx->db, assets__scratch(), ctx->local_user_id, raw, &job->plan);
    if (rc != 0) {
        fprintf(stderr, "net_apply_remote_asset_replace: db failed rc=%d\n", rc);
        // Nothing has been staged and the job's arena is still empty, so freeing the job itself is
        // enough here.
        free(job);
        return nullptr;
    }
    return job;
}

// Loads the new data beside the old and records it in job->stage; the file itself changes only in
// the swap. The job stays the caller's whatever the result: it goes on to
// net_apply_remote_asset_replace_finish or has to be destroyed.
bool net_apply_remote_asset_replace_stage(AssetReplaceJob* job, const char* csv_path)
{
    CHECK(job, "net_apply_remote_asset_replace_stage: job NULL");
    CHECK(csv_path, "net_apply_remote_asset_replace_stage: csv_path NULL");
    Db* db = g3_context()->db;
    if (!db) return false;
    DbJobConn* conn = db_job_conn_open(db);
    if (!conn) return false;
    int rc = db_replace_stage_path(db, conn, &job->arena, &job->plan, csv_path, &job->stage);
    // The scratch is given back as soon as the load ends. arena_free leaves an empty arena, so the
    // second arena_free in asset_replace_job_destroy finds nothing to free.
    arena_free(&job->arena);
    db_job_conn_close(conn);
    if (rc != 0) fprintf(stderr, "net_apply_remote_asset_replace: db failed rc=%d\n", rc);
    return rc == 0;
}

// Accepts NULL and a job at any stage. The discard reads job->stage, so it comes before the job is
// freed. Without a database the discard is skipped and the memory is still released.
void asset_replace_job_destroy(AssetReplaceJob* job)
{
    if (!job) return;
    Db* db = g3_context()->db;
    if (db) db_replace_discard(db, &job->stage);
    arena_free(&job->arena);
    free(job);
}

// Takes over the job and destroys it on each path, so the caller must not use it afterwards, even
// when the result is false.
bool net_apply_remote_asset_replace_finish(AssetReplaceJob* job)
{
    CHECK(job, "net_apply_remote_asset_replace_finish: job NULL");
    G3Context* ctx = g3_context();
    if (!ctx->db || !job->stage.staging_id[0]) {
        asset_replace_job_destroy(job);
        return false;
    }
    DbUpdateFileOut* out = (DbUpdateFileOut*)arena_alloc(assets__scratch(), sizeof *out);
    // The arena is named directly here because a second call of assets__scratch would reset it,
    // and the swap's own allocations would then land on top of `out`.
    int rc = db_replace_swap(ctx->db, &s_assets.scratch, &job->plan, &job->stage, out);
    char file_id[ASSET_META_ID_TEXT_CAP];
    // The id and the connection are copied out because the job is freed before the invalidation
    // below needs them.
    memcpy(file_id, job->plan.file_id, sizeof file_id);
    uint32_t origin = job->origin_conn;
    asset_replace_job_destroy(job);
    if (rc != 0) {
        fprintf(stderr, "net_apply_remote_asset_replace: db failed rc=%d\n", rc);
        return false;
    }
    clear_and_get_all_files();
    invalidate_cells_for_maps_bound_to_asset(ctx, origin, file_id);
    return true;
}

// Runs check, load and swap in one call on the caller's thread. After a failed load the job is
// still owned here and is destroyed; otherwise the last step takes it over.
bool net_apply_remote_asset_replace(uint32_t origin_conn, const char* file_id, const char* csv_path)
{
    CHECK(file_id, "net_apply_remote_asset_replace: file_id NULL");
    CHECK(csv_path, "net_apply_remote_asset_replace: csv_path NULL");
    AssetReplaceJob* job = net_apply_remote_asset_replace_begin(origin_conn, file_id);
    if (!job) return false;
    if (!net_apply_remote_asset_replace_stage(job, csv_path)) {
        asset_replace_job_destroy(job);
        return false;
    }
    return net_apply_remote_asset_replace_finish(job);
}

// ---- Invalidation ----------------------------------------------------------------------------

static bool assets__reads(const Map* m, const char* file_id)
{
    // A map can take its rows, its columns and its cells from different files, so a match in one
    // of the three is enough.
    return uuid_equals(m->row_asset_id, file_id) || uuid_equals(m->col_asset_id, file_id) ||
           uuid_equals(m->cell_asset_id, file_id);
}

// Walks the maps of every workspace that read the file; a host asks the session to drop their
// answers. True when the open map is one of them.
static bool assets__maps_reading(G3Context* ctx, uint32_t origin_conn, const char* file_id)
{
    bool current = false;
    for (int64_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (int64_t i = 0; i < arrlen(ws->maps); i++) {
            const Map* m = &ws->maps[i];
            if (!assets__reads(m, file_id)) continue;
            if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, origin_conn);
            // The walk goes on after the open map is found, because the host hook has to be called
            // for each remaining map that reads the file.
            if (map_id_equal(m->id, ctx->current_map_id)) current = true;
        }
    }
    return current;
}

// The visible part of the open map is fetched again.
static void assets__refetch_open_map(G3Context* ctx)
{
    lazy_cell_buffer_clear(&ctx->cells);
    lazy_label_buffer_clear(&ctx->row_labels);
    lazy_label_buffer_clear(&ctx->col_labels);
}

// Only the refetch depends on the open map reading the file. The states are reloaded, and a host
// sends its notice, even when no map uses the file.
void invalidate_cells_for_maps_bound_to_asset(G3Context* ctx, uint32_t origin_conn, const char* file_id)
{
    CHECK(ctx, "invalidate_cells_for_maps_bound_to_asset: ctx NULL");
    if (!file_id || !file_id[0]) return;
    // 1-2.
    if (assets__maps_reading(ctx, origin_conn, file_id)) assets__refetch_open_map(ctx);
    // 3.
    reload_states_from_db();
    // 4.
    if (net_role() == NET_ROLE_HOST && g_net_hooks.host_broadcast) {
        // The message is this one type byte and carries no file id, so a receiver learns that some
        // file's data changed but not which.
        const uint8_t changed = NET_MSG_ASSET_DATA_CHANGED;
        g_net_hooks.host_broadcast(origin_conn, &changed, 1);
    }
}

void net_client_asset_replaced(const char* file_id)
{
    // The id only decides whether anything happens: the refetch is not told which file was
    // replaced.
    if (!file_id || !file_id[0]) return;
    (void)cell_data_query_refetch();
}
