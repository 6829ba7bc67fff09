// Notes between peers (declared in notes.h): a note's fields as mutation items of the "note"
// kind, and bodies in chunks: the receive slots that write chunks into a temporary file beside
// the body, and the sender that streams a body file.
#include "mapview/notes.h"

#include "model/ports_collab.h"
#include "model/registry.h"
#include "core/app_string.h"
#include "shell/g3.h"
#include "mapview/piece_chain_store.h"
#include "platform/os/os_crash.h"

#include <fcntl.h>
#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(notes_sync, "app/src/mapview/notes_sync.cpp")

#define CHECK(cond, msg) OS_CHECK(notes_sync_fatal, cond, msg)

struct NoteBodyRx {
    uint8_t active;
    uint32_t conn;
    char note_id[37];
    int32_t fd = -1;
    uint64_t total;
    uint64_t received;  // chunks come in order: the next must start here
    char tmp_path[PIECE_CHAIN_STORE_PATH_MAX];
};

static struct {
    NoteBodyRx slots[NOTE_BODY_RX_SLOTS];
} s_notes_sync;

static void notes_sync__drop(NoteBodyRx* r)
{
    if (r->fd >= 0) close(r->fd);
    if (r->tmp_path[0]) unlink(r->tmp_path);
    *r = NoteBodyRx{};
    r->fd = -1;
}

static bool notes_sync__write_all(int fd, const uint8_t* p, uint32_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w <= 0) return false;
        p += w;
        len -= (uint32_t)w;
    }
    return true;
}

bool note_body_chunk_apply(G3Context* ctx, uint32_t conn, bool use_mirror, uint8_t surface_kind, const char* surface_id,
                           const char* note_id, uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len,
                           bool* out_finished)
{
    CHECK(surface_id, "body_chunk_apply_common: surface_id NULL");
    CHECK(note_id, "body_chunk_apply_common: note_id NULL");
    CHECK(bytes || len == 0, "body_chunk_apply_common: chunk NULL with chunk_len > 0");
    if (out_finished) *out_finished = false;
    NoteBodyRx* r = nullptr;
    for (NoteBodyRx& s : s_notes_sync.slots)
        if (s.active && s.conn == conn && strcmp(s.note_id, note_id) == 0) r = &s;
    // A chunk at 0 starts a new body: the sender gave up the earlier one (a relayed sender that
    // left mid-body), which would otherwise refuse every later body of this note on this link.
    if (r && offset == 0) {
        notes_sync__drop(r);
        r = nullptr;
    }
    // 1. The id becomes a file name: only an id, and only of a note this side has.
    NoteSurfaceRef surf;
    const Note* target = uuid_is_valid(note_id) && note_resolve_surface(ctx, surface_kind, surface_id, use_mirror, &surf)
                             ? note_get(&surf, note_id)
                             : nullptr;
    bool known = target != nullptr;
    // 2. Bounded and in order: a hole would be read back as zeros.
    bool fits = total <= NOTE_BODY_MAX_BYTES && offset <= total && len <= total - offset;
    bool in_order = r ? r->total == total && offset == r->received : offset == 0;
    if (!known || !fits || !in_order) {
        if (r) notes_sync__drop(r);
        return false;
    }
    char key[NOTE_BODY_KEY_BYTES];
    note_body_key(target, key);
    if (!r) {
        for (NoteBodyRx& s : s_notes_sync.slots)
            if (!s.active) {
                r = &s;
                break;
            }
        if (!r) return false;
        *r = NoteBodyRx{};
        int n = snprintf(r->tmp_path, sizeof r->tmp_path, "%s/%s.rxXXXXXX", piece_chain_store_path(), key);
        r->fd = n > 0 && n < (int)sizeof r->tmp_path ? mkstemp(r->tmp_path) : -1;
        if (r->fd < 0) {
            fprintf(stderr, "body_chunk_apply_common: open tmp failed\n");
            r->tmp_path[0] = 0;
            notes_sync__drop(r);
            return false;
        }
        r->active = 1;
        r->conn = conn;
        snprintf(r->note_id, sizeof r->note_id, "%s", note_id);
        r->total = total;
    }
    if (len > 0 && !notes_sync__write_all(r->fd, bytes, len)) {
        fprintf(stderr, "body_rx_pwrite: write failed\n");
        notes_sync__drop(r);
        return false;
    }
    r->received += len;
    if (r->received < r->total) return true;
    // 3. Complete: durable, then in place of the body.
    bool ok = fsync(r->fd) == 0;
    ok = close(r->fd) == 0 && ok;
    r->fd = -1;
    ok = ok && piece_chain_store_replace_file(key, r->tmp_path) == 0;
    if (ok) r->tmp_path[0] = 0;  // moved
    notes_sync__drop(r);
    if (ok && out_finished) *out_finished = true;
    return ok;
}

void note_body_rx_clear(uint32_t conn)
{
    for (NoteBodyRx& s : s_notes_sync.slots)
        if (s.active && s.conn == conn) notes_sync__drop(&s);
}

bool note_body_send_chunks(const char* note_id, NoteBodyChunkFn send, void* send_ctx)
{
    CHECK(note_id, "note_body_open_for_send: note_id NULL");
    CHECK(send, "note_body_open_for_send: send NULL");
    if (!uuid_is_valid(note_id) || piece_chain_store_ensure_durable(note_id) != 0) return false;
    char path[PIECE_CHAIN_STORE_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s.bin", piece_chain_store_path(), note_id);
    if (n <= 0 || n >= (int)sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t total = (uint64_t)lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    bool ok = true;
    if (total == 0) ok = send(0, 0, nullptr, 0, send_ctx);
    static uint8_t buf[NOTE_BODY_CHUNK_BYTES];
    for (uint64_t off = 0; ok && off < total; off += NOTE_BODY_CHUNK_BYTES) {
        uint32_t want = (uint32_t)(total - off < NOTE_BODY_CHUNK_BYTES ? total - off : NOTE_BODY_CHUNK_BYTES);
        uint32_t got = 0;
        while (got < want) {
            ssize_t r = read(fd, buf + got, want - got);
            if (r <= 0) break;
            got += (uint32_t)r;
        }
        ok = got == want && send(off, total, buf, got, send_ctx);
    }
    close(fd);
    return ok;
}

// ---- Note fields as mutation items ------------------------------------------------------------

// The fields an UPSERT carries, as read from a peer.
struct NoteMutFields {
    uint8_t surface_kind;
    float wx, wy, ww, wh;
    uint32_t border_color, bg_color, title_text_color, body_text_color;
    uint8_t title_bold;
    float title_text_size, body_text_size;
    uint8_t collapsed;
    int32_t z_rank;
    char title[TEXT_SIZE];
};

// Everything after the surface kind byte of an UPSERT; a note-add record carries the same
// fields after its ids.
static bool notes_sync__write_fields(NetWb* wb, const Note* n)
{
    net_wb_f32(wb, n->wx);
    net_wb_f32(wb, n->wy);
    net_wb_f32(wb, n->ww);
    net_wb_f32(wb, n->wh);
    net_wb_u32(wb, n->border_color);
    net_wb_u32(wb, n->bg_color);
    net_wb_u32(wb, n->title_text_color);
    net_wb_u32(wb, n->body_text_color);
    net_wb_u8(wb, n->title_bold);
    net_wb_f32(wb, n->title_text_size);
    net_wb_f32(wb, n->body_text_size);
    net_wb_u8(wb, n->collapsed);
    net_wb_i32(wb, (int32_t)n->z_rank);
    net_wb_u8(wb, (uint8_t)n->title.length);
    return net_wb_bytes(wb, n->title.buffer, (size_t)n->title.length);
}

// Everything after the surface kind byte.
static bool notes_sync__read_fields(NetRb* rb, NoteMutFields* f)
{
    net_rb_f32(rb, &f->wx);
    net_rb_f32(rb, &f->wy);
    net_rb_f32(rb, &f->ww);
    net_rb_f32(rb, &f->wh);
    net_rb_u32(rb, &f->border_color);
    net_rb_u32(rb, &f->bg_color);
    net_rb_u32(rb, &f->title_text_color);
    net_rb_u32(rb, &f->body_text_color);
    net_rb_u8(rb, &f->title_bold);
    net_rb_f32(rb, &f->title_text_size);
    net_rb_f32(rb, &f->body_text_size);
    net_rb_u8(rb, &f->collapsed);
    net_rb_i32(rb, &f->z_rank);
    return net_rb_str8(rb, f->title, sizeof f->title);
}

// One kind-1 item for the note `id` on a surface of `surface_kind`: an UPSERT with the fields of
// `n`, or a DELETE. The blob goes into `blob` (NOTE_MUT_BLOB_MAX bytes).
static void notes_sync__item(uint8_t op, uint8_t surface_kind, const char* id, const Note* n, NetMutItem* it,
                             uint8_t* blob)
{
    NetWb wb;
    net_wb_init(&wb, blob, NOTE_MUT_BLOB_MAX);
    bool ok = net_wb_u8(&wb, surface_kind) && (op != NET_MUT_OP_UPSERT || notes_sync__write_fields(&wb, n));
    CHECK(ok, "note_mut_send: fields do not fit the blob");
    memset(it, 0, sizeof *it);
    it->kind = NET_KIND_NOTE;
    it->op = op;
    snprintf(it->entity_id, sizeof it->entity_id, "%.36s", id);
    it->blob = blob;
    it->blob_len = (uint32_t)wb.pos;
}

static void notes_sync__send(uint8_t op, const Note* n)
{
    CHECK(n, "note_mut_send: note NULL");
    G3Context* ctx = g3_context();
    int role = net_role();
    if (role == NET_ROLE_NONE || (role == NET_ROLE_CLIENT && !ctx->viewing_host_workspace)) return;
    static uint8_t blob[NOTE_MUT_BLOB_MAX];
    NetMutItem it;
    notes_sync__item(op, n->surface_kind, n->id, n, &it, blob);
    if (role == NET_ROLE_HOST && g_net_hooks.host_broadcast_mutations)
        g_net_hooks.host_broadcast_mutations(0, n->surface_id, 0, &it, 1);
    else if (role == NET_ROLE_CLIENT && g_net_hooks.client_send_mutations)
        (void)g_net_hooks.client_send_mutations(n->surface_id, 0, &it, 1);
}

void note_mut_send(const Note* n) { notes_sync__send(NET_MUT_OP_UPSERT, n); }
void note_mut_send_delete(const Note* n) { notes_sync__send(NET_MUT_OP_DELETE, n); }

struct NoteElsewhere {
    const Note* notes;  // the surface that may hold the id
    const char* id;
};

static bool notes_sync__elsewhere_visit(const NoteSurfaceRef* s, void* user)
{
    const NoteElsewhere* e = (const NoteElsewhere*)user;
    return s->notes != e->notes && note_get(s, e->id) != nullptr;
}

// Whether a note with this id sits on a surface other than `s` of the same list (the program's
// own, or the host's mirror): within a list body files are named by the note id, so a second
// note of that id would take over the first one's body. The two lists keep bodies apart.
static bool notes_sync__id_elsewhere(G3Context* ctx, bool use_mirror, const NoteSurfaceRef* s, const char* id)
{
    NoteElsewhere e = {s->notes, id};
    return note_surfaces_walk(ctx, use_mirror, notes_sync__elsewhere_visit, &e);
}

// An id a peer may name a note by: it becomes a file name.
static bool notes_sync__id_usable(const char* id) { return uuid_is_valid(id) && !uuid_is_none(id); }

static bool notes_sync__fields_usable(const NoteMutFields* f)
{
    return isfinite(f->wx) && isfinite(f->wy) && isfinite(f->ww) && isfinite(f->wh) && f->ww > 0 && f->wh > 0 &&
           isfinite(f->title_text_size) && isfinite(f->body_text_size) && f->title_text_size >= 0 &&
           f->body_text_size >= 0;
}

// Adds the note when the surface lacks it, then overwrites its fields; false when the note could
// not be held (an unusable id or field, an id taken on another surface, a full surface).
static bool notes_sync__upsert(G3Context* ctx, bool use_mirror, const NoteSurfaceRef* surf, const char* id,
                               const NoteMutFields* f)
{
    if (!notes_sync__id_usable(id) || !notes_sync__fields_usable(f) || notes_sync__id_elsewhere(ctx, use_mirror, surf, id))
        return false;
    Note* n = note_get(surf, id);
    if (!n) n = note_add(surf, id, f->wx, f->wy, f->ww, f->wh);
    if (!n) return false;
    n->border_color = f->border_color;
    n->bg_color = f->bg_color;
    n->title_text_color = f->title_text_color;
    n->body_text_color = f->body_text_color;
    n->title_bold = f->title_bold ? 1 : 0;
    n->title_text_size = f->title_text_size;
    n->body_text_size = f->body_text_size;
    n->collapsed = f->collapsed ? 1 : 0;
    n->z_rank = (uint32_t)f->z_rank;
    n->title = create_text_from_char_string(f->title);
    if (surf->dirty) *surf->dirty = 1;
    // Sets the rectangle and saves the note (a participant never saves).
    g3_note_set_geom(n, f->wx, f->wy, f->ww, f->wh);
    return true;
}

bool note_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "note_mut_apply: scope_id NULL");
    CHECK(entity_id, "note_mut_apply: entity_id NULL");
    // What a host refuses (its batch fails), a participant ignores.
    const bool ignored = is_client != 0;
    G3Context* ctx = g3_context();
    NoteMutFields f = {};
    if (op > NET_MUT_OP_DELETE || !net_rb_u8(rb, &f.surface_kind)) return false;
    NoteSurfaceRef surf;
    if (!notes_sync__id_usable(entity_id) ||
        !note_resolve_surface(ctx, f.surface_kind, scope_id, is_client != 0, &surf))
        return ignored;
    if (op == NET_MUT_OP_DELETE) {
        (void)note_remove(&surf, entity_id);
        return true;
    }
    if (!notes_sync__read_fields(rb, &f)) return false;
    return notes_sync__upsert(ctx, is_client != 0, &surf, entity_id, &f) ? true : ignored;
}

// ---- Note messages: wire forms --------------------------------------------------------------------

enum {
    NOTE_ADD_FRAME_MAX = 512,
    NOTE_OPS_FRAME_MAX = 17408,
    NOTE_BODY_WHOLE_MAX = 16384,  // a larger body goes in chunks
    NOTE_BODY_BULK_BYTES_MAX = 61440,
    NOTE_BULK_RECORDS_MAX = 150,
    NOTE_PENDING_KIND_BODY = 52,  // request kind of a parked 237
};

// The start every note message body shares: the surface kind and both ids.
struct NoteMsgHead {
    uint8_t surface_kind;
    char surface_id[NET_ENTITY_ID_CAP];
    char note_id[NET_ENTITY_ID_CAP];
};

struct NoteBodyRecord {
    NoteMsgHead head;
    uint32_t len;
    const uint8_t* bytes;  // inside the received message
};

struct NoteAddRecord {
    char surface_id[NET_ENTITY_ID_CAP];
    char note_id[NET_ENTITY_ID_CAP];
    NoteMutFields f;  // the surface kind among them
};

static bool notes_sync__write_head(NetWb* wb, uint8_t surface_kind, const char* surface_id, const char* note_id)
{
    return net_wb_u8(wb, surface_kind) && net_wb_str8(wb, surface_id) && net_wb_str8(wb, note_id);
}

static bool notes_sync__read_head(NetRb* rb, NoteMsgHead* h)
{
    net_rb_u8(rb, &h->surface_kind);
    net_rb_str8(rb, h->surface_id, sizeof h->surface_id);
    return net_rb_str8(rb, h->note_id, sizeof h->note_id);
}

// `len` bytes in place; false (the reader failed) when fewer are left.
static const uint8_t* notes_sync__take(NetRb* rb, uint32_t len)
{
    if (!net__rb_take(rb, len)) return nullptr;
    const uint8_t* p = rb->p + rb->pos;
    rb->pos += len;
    return p;
}

static bool notes_sync__read_body(NetRb* rb, NoteBodyRecord* r)
{
    notes_sync__read_head(rb, &r->head);
    net_rb_u32(rb, &r->len);
    if (!rb->ok || r->len > NOTE_BODY_WHOLE_MAX) return false;
    r->bytes = notes_sync__take(rb, r->len);
    return rb->ok;
}

static bool notes_sync__write_body(NetWb* wb, const NoteMsgHead* h, const uint8_t* bytes, uint32_t len)
{
    return len <= NOTE_BODY_WHOLE_MAX && notes_sync__write_head(wb, h->surface_kind, h->surface_id, h->note_id) &&
           net_wb_u32(wb, len) && net_wb_bytes(wb, bytes, len);
}

static bool notes_sync__write_add_record(NetWb* wb, const Note* n)
{
    return notes_sync__write_head(wb, n->surface_kind, n->surface_id, n->id) && notes_sync__write_fields(wb, n);
}

static bool notes_sync__read_add_record(NetRb* rb, NoteAddRecord* r)
{
    net_rb_u8(rb, &r->f.surface_kind);
    net_rb_str8(rb, r->surface_id, sizeof r->surface_id);
    net_rb_str8(rb, r->note_id, sizeof r->note_id);
    return notes_sync__read_fields(rb, &r->f);
}

// Writes one ops message (172 or 173) into `frame`; its length, 0 when it does not fit.
static uint32_t notes_sync__encode_ops(uint8_t* frame, uint32_t cap, uint8_t msg, uint8_t surface_kind,
                                       const char* surface_id, const char* note_id, const NoteBodyOp* ops,
                                       uint32_t count)
{
    if (count == 0 || count > NOTE_PENDING_OPS_MAX) return 0;
    NetWb wb;
    net_wb_init(&wb, frame, cap);
    net_wb_u8(&wb, msg);
    notes_sync__write_head(&wb, surface_kind, surface_id, note_id);
    net_wb_u16(&wb, (uint16_t)count);
    for (uint32_t i = 0; i < count; i++) {
        CHECK(ops[i].ins || ops[i].ins_len == 0, "note_body_ops: ins_bytes NULL with ins_len>0");
        if (ops[i].ins_len > NOTE_BODY_WHOLE_MAX) return 0;
        net_wb_u32(&wb, ops[i].pos);
        net_wb_u32(&wb, ops[i].del_len);
        net_wb_u32(&wb, ops[i].ins_len);
        net_wb_bytes(&wb, ops[i].ins, ops[i].ins_len);
    }
    return wb.ok ? (uint32_t)wb.pos : 0;
}

// The head and ops of a 172 or 173, the inserted bytes pointing into the message.
static bool notes_sync__read_ops(NetRb* rb, NoteMsgHead* h, NoteBodyOp ops[NOTE_PENDING_OPS_MAX], uint32_t* count)
{
    uint16_t n = 0;
    notes_sync__read_head(rb, h);
    if (!net_rb_u16(rb, &n) || n == 0 || n > NOTE_PENDING_OPS_MAX) return false;
    for (uint32_t i = 0; i < n; i++) {
        NoteBodyOp* op = &ops[i];
        net_rb_u32(rb, &op->pos);
        net_rb_u32(rb, &op->del_len);
        if (!net_rb_u32(rb, &op->ins_len) || op->ins_len > NOTE_BODY_WHOLE_MAX) return false;
        op->ins = notes_sync__take(rb, op->ins_len);
        if (!rb->ok) return false;
    }
    *count = n;
    return true;
}

// ---- Note messages: senders -------------------------------------------------------------------------

void net_host_broadcast_note_body_ops(uint32_t origin, uint8_t surface_kind, const char* surface_id,
                                      const char* note_id, const NoteBodyOp* ops, uint32_t count)
{
    CHECK(surface_id, "net_host_broadcast_note_body_ops: surface_id NULL");
    CHECK(note_id, "net_host_broadcast_note_body_ops: note_id NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast) return;
    static uint8_t frame[NOTE_OPS_FRAME_MAX];
    uint32_t len = notes_sync__encode_ops(frame, sizeof frame, NET_MSG_NOTE_BODY_OPS, surface_kind, surface_id,
                                          note_id, ops, count);
    if (len) g_net_hooks.host_broadcast(origin, frame, len);
}

bool net_client_send_note_body_ops(uint8_t surface_kind, const char* surface_id, const char* note_id,
                                   const NoteBodyOp* ops, uint32_t count)
{
    CHECK(surface_id, "client_send_note_body_ops: surface_id NULL");
    CHECK(note_id, "client_send_note_body_ops: note_id NULL");
    if (count == 0) return true;
    uint32_t host = g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0;
    if (net_role() != NET_ROLE_CLIENT || host == 0 || !g_net_hooks.send_reliable) return false;
    static uint8_t frame[NOTE_OPS_FRAME_MAX];
    uint32_t len = notes_sync__encode_ops(frame, sizeof frame, NET_MSG_NOTE_BODY_OPS_REQ, surface_kind, surface_id,
                                          note_id, ops, count);
    return len > 0 && g_net_hooks.send_reliable(host, frame, len);
}

// The queued edits of a note, sent by role: the host to every participant, a participant viewing
// the host's workspace to the host. Edits of a participant's own notes stay local.
static void notes_sync__pending_ops_flush(const NotePending* p)
{
    CHECK(p, "note_pending_ops_flush: pending NULL");
    CHECK(p->op_count <= NOTE_PENDING_OPS_MAX, "note_pending_ops_flush: count > queue cap");
    G3Context* ctx = g3_context();
    int role = net_role();
    if (role == NET_ROLE_NONE || (role == NET_ROLE_CLIENT && !ctx->viewing_host_workspace)) return;
    const Note* n = note_find(ctx, role == NET_ROLE_CLIENT, p->note_id, nullptr);
    if (!n) return;
    NoteBodyOp ops[NOTE_PENDING_OPS_MAX];
    for (uint32_t i = 0; i < p->op_count; i++) {
        const NotePendingOp& q = p->ops[i];
        CHECK(q.ins_offset + q.ins_len <= p->bytes_used, "note_pending_ops_flush: insert past the byte buffer");
        ops[i] = NoteBodyOp{q.pos, q.del_len, q.ins_len, q.ins_len ? p->bytes + q.ins_offset : nullptr};
    }
    if (role == NET_ROLE_HOST)
        net_host_broadcast_note_body_ops(0, n->surface_kind, n->surface_id, n->id, ops, p->op_count);
    else
        (void)net_client_send_note_body_ops(n->surface_kind, n->surface_id, n->id, ops, p->op_count);
}

static void notes_sync__host_broadcast_note_add(uint32_t leave_out, const Note* n)
{
    CHECK(n, "net_host_broadcast_note_add: note NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast) return;
    uint8_t frame[NOTE_ADD_FRAME_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_NOTE_ADD);
    if (notes_sync__write_add_record(&wb, n)) g_net_hooks.host_broadcast(leave_out, frame, (uint32_t)wb.pos);
}

// Where the chunks of one body go: to every participant but `conn`, or to `conn` alone.
struct NoteChunkSink {
    uint32_t conn;
    bool to_one;
    uint8_t surface_kind;
    const char* surface_id;
    const char* note_id;
};

static bool notes_sync__send_chunk(uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len, void* ctx)
{
    const NoteChunkSink* k = (const NoteChunkSink*)ctx;
    static uint8_t frame[NET_MSG_BUF_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_NOTE_BODY_CHUNK);
    notes_sync__write_head(&wb, k->surface_kind, k->surface_id, k->note_id);
    net_wb_u64(&wb, offset);
    net_wb_u64(&wb, total);
    net_wb_u32(&wb, len);
    if (!net_wb_bytes(&wb, bytes, len)) return false;
    if (k->to_one) return g_net_hooks.host_send_bytes && g_net_hooks.host_send_bytes(k->conn, frame, (uint32_t)wb.pos);
    if (g_net_hooks.host_broadcast) g_net_hooks.host_broadcast(k->conn, frame, (uint32_t)wb.pos);
    return true;
}

// A body up to 16 KiB goes whole; a larger one in chunks from its body file, so that a copied
// note keeps its body on every participant whatever its size.
static void notes_sync__host_broadcast_note_body(uint32_t leave_out, uint8_t surface_kind, const char* surface_id,
                                                 const char* note_id, const uint8_t* bytes, uint64_t len)
{
    CHECK(surface_id, "net_host_broadcast_note_body: surface_id NULL");
    CHECK(note_id, "net_host_broadcast_note_body: note_id NULL");
    CHECK(bytes || len == 0, "note body: bytes NULL but len>0");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast) return;
    if (len > NOTE_BODY_WHOLE_MAX) {
        NoteChunkSink k = {leave_out, false, surface_kind, surface_id, note_id};
        (void)note_body_send_chunks(note_id, notes_sync__send_chunk, &k);
        return;
    }
    static uint8_t frame[NOTE_BODY_WHOLE_MAX + 256];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_NOTE_BODY);
    NoteMsgHead h = {surface_kind, {}, {}};
    snprintf(h.surface_id, sizeof h.surface_id, "%s", surface_id);
    snprintf(h.note_id, sizeof h.note_id, "%s", note_id);
    if (notes_sync__write_body(&wb, &h, bytes, (uint32_t)len))
        g_net_hooks.host_broadcast(leave_out, frame, (uint32_t)wb.pos);
}

// 239: status 0 carries the stored body, anything else the status alone.
static bool notes_sync__send_body_resp(uint32_t conn, uint32_t correlation, uint8_t status, const NoteMsgHead* h,
                                       const uint8_t* bytes, uint32_t len)
{
    static uint8_t frame[NOTE_BODY_WHOLE_MAX + 256];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_NOTE_BODY_RESP);
    net_wb_u32(&wb, correlation);
    net_wb_u8(&wb, status);
    if (status == 0 && !notes_sync__write_body(&wb, h, bytes, len)) return false;
    return wb.ok && g_net_hooks.host_send_bytes && g_net_hooks.host_send_bytes(conn, frame, (uint32_t)wb.pos);
}

// ---- Note messages: appliers ------------------------------------------------------------------------

// One edit of a body, without queuing it for peers: it came from one. False, with the body
// unchanged, when its range is not inside the body, the body would pass its cap, or the body
// could not be written.
static bool notes_sync__op_apply(const Note* n, const NoteBodyOp* op)
{
    char key[NOTE_BODY_KEY_BYTES];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return false;
    uint32_t len = piece_chain_len(pc);
    bool ok = op->pos <= len && op->del_len <= len - op->pos &&
              (uint64_t)len - op->del_len + op->ins_len <= PIECE_CHAIN_EDIT_MAX_BYTES;
    if (ok && op->del_len) ok = piece_chain_delete(pc, op->pos, op->del_len) == PIECE_CHAIN_OK;
    if (ok && op->ins_len) ok = piece_chain_insert(pc, op->pos, op->ins, op->ins_len) == PIECE_CHAIN_OK;
    piece_chain_store_release(key);
    return ok;
}

static Note* notes_sync__note_at(G3Context* ctx, bool use_mirror, const NoteMsgHead* h)
{
    NoteSurfaceRef surf;
    if (!note_resolve_surface(ctx, h->surface_kind, h->surface_id, use_mirror, &surf)) return nullptr;
    return note_get(&surf, h->note_id);
}

// 172, host: a participant's edits, in order, up to the first that does not fit the body; what
// was applied is saved and passed on to the other participants.
static int notes_sync__row_body_ops_req(uint32_t conn, NetRb* rb)
{
    NoteMsgHead h;
    NoteBodyOp ops[NOTE_PENDING_OPS_MAX];
    uint32_t count = 0;
    if (!notes_sync__read_ops(rb, &h, ops, &count)) return NET_ERR_DECODE;
    Note* n = notes_sync__note_at(g3_context(), false, &h);
    if (!n) return NET_OK;
    uint32_t applied = 0;
    while (applied < count && notes_sync__op_apply(n, &ops[applied])) applied++;
    if (applied == 0) return NET_OK;
    note_save(n);
    net_host_broadcast_note_body_ops(conn, h.surface_kind, h.surface_id, h.note_id, ops, applied);
    return NET_OK;
}

// 173, participant: the host's edits; one that does not fit the mirrored body is skipped.
static int notes_sync__row_body_ops(uint32_t, NetRb* rb)
{
    NoteMsgHead h;
    NoteBodyOp ops[NOTE_PENDING_OPS_MAX];
    uint32_t count = 0;
    if (!notes_sync__read_ops(rb, &h, ops, &count)) return NET_ERR_DECODE;
    Note* n = notes_sync__note_at(g3_context(), true, &h);
    for (uint32_t i = 0; n && i < count; i++) (void)notes_sync__op_apply(n, &ops[i]);
    return NET_OK;
}

// A participant's copy of a host's note record; one it could not hold is skipped.
static void notes_sync__client_apply_note_add(G3Context* ctx, const NoteAddRecord* r)
{
    NoteSurfaceRef surf;
    if (note_resolve_surface(ctx, r->f.surface_kind, r->surface_id, true, &surf))
        (void)notes_sync__upsert(ctx, true, &surf, r->note_id, &r->f);
}

// 229, participant.
static int notes_sync__row_note_add(uint32_t, NetRb* rb)
{
    NoteAddRecord r = {};
    if (!notes_sync__read_add_record(rb, &r)) return NET_ERR_DECODE;
    notes_sync__client_apply_note_add(g3_context(), &r);
    return NET_OK;
}

// 169, participant: read whole before any record is applied, so a broken record applies none.
static int notes_sync__row_note_add_bulk(uint32_t, NetRb* rb)
{
    static NoteAddRecord records[NOTE_BULK_RECORDS_MAX];
    uint16_t count = 0;
    if (!net_rb_u16(rb, &count) || count > NOTE_BULK_RECORDS_MAX) return NET_ERR_DECODE;
    for (uint32_t i = 0; i < count; i++) {
        records[i] = NoteAddRecord{};
        if (!notes_sync__read_add_record(rb, &records[i])) return NET_ERR_DECODE;
    }
    G3Context* ctx = g3_context();
    for (uint32_t i = 0; i < count; i++) notes_sync__client_apply_note_add(ctx, &records[i]);
    return NET_OK;
}

// A participant's mirrored body replaced whole; nothing when the note is not mirrored.
static void notes_sync__client_apply_body(const NoteBodyRecord* r)
{
    Note* n = notes_sync__note_at(g3_context(), true, &r->head);
    if (n) (void)g3_note_body_load_flat(n, r->bytes, r->len);
}

// 238, participant.
static int notes_sync__row_body(uint32_t, NetRb* rb)
{
    NoteBodyRecord r;
    if (!notes_sync__read_body(rb, &r)) return NET_ERR_DECODE;
    notes_sync__client_apply_body(&r);
    return NET_OK;
}

// 171, participant: read whole first, like 169.
static int notes_sync__row_body_bulk(uint32_t, NetRb* rb)
{
    static NoteBodyRecord records[NOTE_BULK_RECORDS_MAX];
    uint16_t count = 0;
    if (!net_rb_u16(rb, &count) || count > NOTE_BULK_RECORDS_MAX) return NET_ERR_DECODE;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!notes_sync__read_body(rb, &records[i])) return NET_ERR_DECODE;
        bytes += records[i].len;
        if (bytes > NOTE_BODY_BULK_BYTES_MAX) return NET_ERR_DECODE;
    }
    for (uint32_t i = 0; i < count; i++) notes_sync__client_apply_body(&records[i]);
    return NET_OK;
}

// 237, host: a participant's whole body replaces the note's, is saved and goes on to the other
// participants in chunks; the answer carries the stored body, or status 8 for an unknown note.
static int notes_sync__row_body_req(uint32_t conn, NetRb* rb)
{
    uint32_t correlation = 0;
    NoteBodyRecord r;
    net_rb_u32(rb, &correlation);
    if (!notes_sync__read_body(rb, &r) || correlation == 0) return NET_ERR_DECODE;
    Note* n = notes_sync__note_at(g3_context(), false, &r.head);
    bool ok = n && g3_note_body_load_flat(n, r.bytes, r.len) == PIECE_CHAIN_OK;
    if (ok) {
        note_save(n);
        NoteChunkSink k = {conn, false, r.head.surface_kind, r.head.surface_id, r.head.note_id};
        (void)note_body_send_chunks(r.head.note_id, notes_sync__send_chunk, &k);
    }
    (void)notes_sync__send_body_resp(conn, correlation, ok ? 0 : 8, &r.head, r.bytes, r.len);
    return NET_OK;
}

// 239, participant: the answer to its 237.
static int notes_sync__row_body_resp(uint32_t, NetRb* rb)
{
    uint32_t correlation = 0;
    uint8_t status = 0;
    NoteBodyRecord r = {};
    net_rb_u32(rb, &correlation);
    net_rb_u8(rb, &status);
    if (!rb->ok || correlation == 0 || (status == 0 && !notes_sync__read_body(rb, &r))) return NET_ERR_DECODE;
    uint8_t parked = g3_client_pending_take(correlation, nullptr, 0);
    if (parked == 0) return NET_OK;
    if (parked != NOTE_PENDING_KIND_BODY) return NET_ERR_PROTOCOL;
    if (status == 0) notes_sync__client_apply_body(&r);
    return NET_OK;
}

// 174, both roles: a host applies a participant's chunk to its own note and passes it on to the
// other participants; a participant applies the host's to its mirror.
static int notes_sync__row_body_chunk(uint32_t conn, NetRb* rb)
{
    NoteMsgHead h;
    uint64_t offset = 0, total = 0;
    uint32_t len = 0;
    notes_sync__read_head(rb, &h);
    net_rb_u64(rb, &offset);
    net_rb_u64(rb, &total);
    if (!net_rb_u32(rb, &len) || len > NOTE_BODY_CHUNK_BYTES) return NET_ERR_DECODE;
    const uint8_t* bytes = notes_sync__take(rb, len);
    if (!rb->ok) return NET_ERR_DECODE;
    const bool host = net_role() == NET_ROLE_HOST;
    if (!note_body_chunk_apply(g3_context(), conn, !host, h.surface_kind, h.surface_id, h.note_id, offset, total,
                               bytes, len, nullptr))
        return NET_OK;  // refused: the transfer is dropped, nothing was written
    if (host) {
        NoteChunkSink k = {conn, false, h.surface_kind, h.surface_id, h.note_id};
        (void)notes_sync__send_chunk(offset, total, bytes, len, &k);
    }
    return NET_OK;
}

// ---- Join-time replay -------------------------------------------------------------------------------

struct NoteReplay {
    uint32_t conn;
    NetWb wb;
    uint32_t count;  // records in the open 169
    bool ok;
};

static bool notes_sync__replay_flush(NoteReplay* r)
{
    if (r->count == 0) return r->ok;
    r->wb.p[1] = (uint8_t)(r->count & 0xFF);
    r->wb.p[2] = (uint8_t)(r->count >> 8);
    r->ok = r->ok && g_net_hooks.host_send_bytes && g_net_hooks.host_send_bytes(r->conn, r->wb.p, (uint32_t)r->wb.pos);
    r->count = 0;
    return r->ok;
}

static void notes_sync__replay_open(NoteReplay* r)
{
    r->wb.pos = 0;
    net_wb_u8(&r->wb, NET_MSG_NOTE_ADD_BULK);
    net_wb_u16(&r->wb, 0);
}

static bool notes_sync__replay_records(const NoteSurfaceRef* s, void* user)
{
    NoteReplay* r = (NoteReplay*)user;
    for (uint32_t i = 0; r->ok && i < *s->count; i++) {
        size_t mark = r->wb.pos;
        if (!notes_sync__write_add_record(&r->wb, &s->notes[i]) && r->count > 0) {
            // A full frame goes out and the record starts the next.
            r->wb.pos = mark;
            r->wb.ok = true;
            if (!notes_sync__replay_flush(r)) break;
            notes_sync__replay_open(r);
            notes_sync__write_add_record(&r->wb, &s->notes[i]);
        }
        if (!r->wb.ok) r->ok = false;  // a record no frame holds
        else if (++r->count == NOTE_BULK_RECORDS_MAX && notes_sync__replay_flush(r))
            notes_sync__replay_open(r);
    }
    return !r->ok;
}

static bool notes_sync__replay_bodies(const NoteSurfaceRef* s, void* user)
{
    NoteReplay* r = (NoteReplay*)user;
    for (uint32_t i = 0; r->ok && i < *s->count; i++) {
        const Note* n = &s->notes[i];
        // An empty body needs nothing: the participant's note_add made an empty file.
        PieceChain* pc = piece_chain_store_acquire(n->id);
        if (!pc) continue;
        uint32_t len = piece_chain_len(pc);
        piece_chain_store_release(n->id);
        if (len == 0) continue;
        NoteChunkSink k = {r->conn, true, n->surface_kind, n->surface_id, n->id};
        r->ok = note_body_send_chunks(n->id, notes_sync__send_chunk, &k);
    }
    return !r->ok;
}

bool net_host_send_workspace_notes(uint32_t conn)
{
    if (net_role() != NET_ROLE_HOST) return true;
    G3Context* ctx = g3_context();
    static uint8_t frame[NET_MSG_BUF_MAX];
    NoteReplay r = {conn, {}, 0, true};
    net_wb_init(&r.wb, frame, sizeof frame);
    notes_sync__replay_open(&r);
    note_surfaces_walk(ctx, false, notes_sync__replay_records, &r);
    notes_sync__replay_flush(&r);
    if (r.ok) note_surfaces_walk(ctx, false, notes_sync__replay_bodies, &r);
    if (!r.ok) net_status_set("host: note replay to conn %u incomplete", (unsigned)conn);
    return r.ok;
}

// ---- Registration -----------------------------------------------------------------------------------

// The host's note as an UPSERT, or a DELETE when the surface the refused item named (its blob's
// surface kind, the scope) does not hold it.
static bool note_mut_state(const char* scope_id, uint8_t, const char* entity_id, NetRb* sent, NetMutItem* out,
                           uint8_t* blob, uint32_t blob_cap, char*)
{
    uint8_t kind = 0;
    if (!net_rb_u8(sent, &kind) || !notes_sync__id_usable(entity_id) || blob_cap < NOTE_MUT_BLOB_MAX) return false;
    NoteSurfaceRef surf;
    const Note* n = nullptr;
    if (note_resolve_surface(g3_context(), kind, scope_id, false, &surf)) n = note_get(&surf, entity_id);
    notes_sync__item(n ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE, kind, entity_id, n, out, blob);
    return true;
}

static const NetEntityOps k_note_ops = {"note", note_mut_apply, nullptr, nullptr, note_mut_state};

void notes_sync_register(void)
{
    g_note_sync_hooks.note_mut_send = note_mut_send;
    g_note_sync_hooks.note_mut_send_delete = note_mut_send_delete;
    g_note_sync_hooks.pending_ops_flush = notes_sync__pending_ops_flush;
    g_wire_map_hooks.host_broadcast_note_add = notes_sync__host_broadcast_note_add;
    g_wire_map_hooks.host_broadcast_note_body = notes_sync__host_broadcast_note_body;
    net_entity_register_kind(NET_KIND_NOTE, &k_note_ops);
}

// A host drops the chunked transfers of the link that ended; a participant that left its host
// drops all of them and its unsent edits (the mirrored notes they were for are gone).
static void notes_sync__forget_peer(uint32_t conn, bool is_host)
{
    note_body_rx_clear(is_host ? conn : 0);
    if (!is_host) note_pending_clear_all();
}

void notes_sync_register_rows(void)
{
    net_app_kind_register(NET_MSG_NOTE_ADD_BULK, notes_sync__row_note_add_bulk);
    net_app_kind_register(NET_MSG_NOTE_BODY_BULK, notes_sync__row_body_bulk);
    net_app_kind_register(NET_MSG_NOTE_BODY_OPS_REQ, notes_sync__row_body_ops_req);
    net_app_kind_register(NET_MSG_NOTE_BODY_OPS, notes_sync__row_body_ops);
    net_app_kind_register(NET_MSG_NOTE_BODY_CHUNK, notes_sync__row_body_chunk);
    net_app_kind_register(NET_MSG_NOTE_ADD, notes_sync__row_note_add);
    net_app_kind_register(NET_MSG_NOTE_BODY_REQ, notes_sync__row_body_req);
    net_app_kind_register(NET_MSG_NOTE_BODY, notes_sync__row_body);
    net_app_kind_register(NET_MSG_NOTE_BODY_RESP, notes_sync__row_body_resp);
    net_app_add_peer_reset(notes_sync__forget_peer);
}
