// Notes between peers (declared in notes.h): a note's fields as mutation items of the "note"
// kind, and bodies in chunks: the receive slots that write chunks into a temporary file beside
// the body, and the sender that streams a body file.
#include "mapview/notes.h"

#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/wire_map.h"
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
    // 1. The id becomes a file name: only an id, and only of a note this side has.
    NoteSurfaceRef surf;
    bool known = uuid_is_valid(note_id) && note_resolve_surface(ctx, surface_kind, surface_id, use_mirror, &surf) &&
                 note_get(&surf, note_id) != nullptr;
    // 2. Bounded and in order: a hole would be read back as zeros.
    bool fits = total <= NOTE_BODY_MAX_BYTES && offset <= total && len <= total - offset;
    bool in_order = r ? r->total == total && offset == r->received : offset == 0;
    if (!known || !fits || !in_order) {
        if (r) notes_sync__drop(r);
        return false;
    }
    if (!r) {
        for (NoteBodyRx& s : s_notes_sync.slots)
            if (!s.active) {
                r = &s;
                break;
            }
        if (!r) return false;
        *r = NoteBodyRx{};
        int n = snprintf(r->tmp_path, sizeof r->tmp_path, "%s/%s.rxXXXXXX", piece_chain_store_path(), note_id);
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
    ok = ok && piece_chain_store_replace_file(note_id, r->tmp_path) == 0;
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

static void notes_sync__send(uint8_t op, const Note* n)
{
    CHECK(n, "note_mut_send: note NULL");
    G3Context* ctx = g3_context();
    int role = net_role();
    if (role == NET_ROLE_NONE || (role == NET_ROLE_CLIENT && !ctx->viewing_host_workspace)) return;
    static uint8_t blob[NOTE_MUT_BLOB_MAX];
    NetWb wb;
    net_wb_init(&wb, blob, sizeof blob);
    bool ok = net_wb_u8(&wb, n->surface_kind) && (op != NET_MUT_OP_UPSERT || notes_sync__write_fields(&wb, n));
    CHECK(ok, "note_mut_send: fields do not fit the blob");
    NetMutItem it = {};
    it.kind = NET_KIND_NOTE;
    it.op = op;
    snprintf(it.entity_id, sizeof it.entity_id, "%.36s", n->id);
    it.blob = blob;
    it.blob_len = (uint32_t)wb.pos;
    if (role == NET_ROLE_HOST && g_net_hooks.host_broadcast_mutations)
        g_net_hooks.host_broadcast_mutations(0, n->surface_id, 0, &it, 1);
    else if (role == NET_ROLE_CLIENT && g_net_hooks.client_send_mutations)
        (void)g_net_hooks.client_send_mutations(n->surface_id, 0, &it, 1);
}

void note_mut_send(const Note* n) { notes_sync__send(NET_MUT_OP_UPSERT, n); }
void note_mut_send_delete(const Note* n) { notes_sync__send(NET_MUT_OP_DELETE, n); }

// Whether a note with this id sits on a surface other than `s`, in either list: body files are
// named by the note id alone, so a second note of that id would take over the first one's body.
static bool notes_sync__id_elsewhere(G3Context* ctx, const NoteSurfaceRef* s, const char* id)
{
    Workspace* lists[2] = {ctx->workspaces, ctx->host_workspaces};
    for (Workspace* list : lists)
        for (ptrdiff_t w = 0; w < arrlen(list); w++) {
            Workspace* ws = &list[w];
            NoteSurfaceRef ws_ref = {ws->notes, &ws->notes_count, NOTES_PER_SURFACE_MAX, {}, 0, nullptr};
            if (ws->notes != s->notes && note_get(&ws_ref, id)) return true;
            for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++) {
                Map* map = &ws->maps[m];
                NoteSurfaceRef map_ref = {map->notes, &map->notes_count, NOTES_PER_SURFACE_MAX, {}, 0, nullptr};
                if (map->notes != s->notes && note_get(&map_ref, id)) return true;
            }
        }
    return false;
}

static bool notes_sync__fields_usable(const NoteMutFields* f)
{
    return isfinite(f->wx) && isfinite(f->wy) && isfinite(f->ww) && isfinite(f->wh) && f->ww > 0 && f->wh > 0 &&
           isfinite(f->title_text_size) && isfinite(f->body_text_size) && f->title_text_size >= 0 &&
           f->body_text_size >= 0;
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
    if (!uuid_is_valid(entity_id) || !note_resolve_surface(ctx, f.surface_kind, scope_id, is_client != 0, &surf))
        return ignored;
    if (op == NET_MUT_OP_DELETE) {
        (void)note_remove(&surf, entity_id);
        return true;
    }
    if (!notes_sync__read_fields(rb, &f)) return false;
    if (!notes_sync__fields_usable(&f) || notes_sync__id_elsewhere(ctx, &surf, entity_id)) return ignored;
    Note* n = note_get(&surf, entity_id);
    if (!n) n = note_add(&surf, entity_id, f.wx, f.wy, f.ww, f.wh);
    if (!n) return ignored;
    n->border_color = f.border_color;
    n->bg_color = f.bg_color;
    n->title_text_color = f.title_text_color;
    n->body_text_color = f.body_text_color;
    n->title_bold = f.title_bold ? 1 : 0;
    n->title_text_size = f.title_text_size;
    n->body_text_size = f.body_text_size;
    n->collapsed = f.collapsed ? 1 : 0;
    n->z_rank = (uint32_t)f.z_rank;
    n->title = create_text_from_char_string(f.title);
    if (surf.dirty) *surf.dirty = 1;
    // Sets the rectangle and saves the note (a participant never saves).
    g3_note_set_geom(n, f.wx, f.wy, f.ww, f.wh);
    return true;
}

// ---- Notes of a copied map ---------------------------------------------------------------------

enum {
    NOTE_MSG_ADD = 229,
    NOTE_MSG_BODY = 238,
    NOTE_ADD_FRAME_MAX = 512,
    NOTE_BODY_WHOLE_MAX = 16384,  // a larger body goes in chunks
};

// The start every note message shares: its kind, the surface kind and both ids.
static void notes_sync__write_head(NetWb* wb, uint8_t msg, uint8_t surface_kind, const char* surface_id,
                                   const char* note_id)
{
    net_wb_u8(wb, msg);
    net_wb_u8(wb, surface_kind);
    net_wb_str8(wb, surface_id);
    net_wb_str8(wb, note_id);
}

static void notes_sync__host_broadcast_note_add(uint32_t leave_out, const Note* n)
{
    CHECK(n, "net_host_broadcast_note_add: note NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast) return;
    uint8_t frame[NOTE_ADD_FRAME_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    notes_sync__write_head(&wb, NOTE_MSG_ADD, n->surface_kind, n->surface_id, n->id);
    if (notes_sync__write_fields(&wb, n)) g_net_hooks.host_broadcast(leave_out, frame, (uint32_t)wb.pos);
}

struct NoteChunkBroadcast {
    uint32_t leave_out;
    uint8_t surface_kind;
    const char* surface_id;
    const char* note_id;
};

static bool notes_sync__broadcast_chunk(uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len,
                                        void* ctx)
{
    const NoteChunkBroadcast* b = (const NoteChunkBroadcast*)ctx;
    static uint8_t frame[NET_MSG_BUF_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    notes_sync__write_head(&wb, NET_MSG_NOTE_BODY_CHUNK, b->surface_kind, b->surface_id, b->note_id);
    net_wb_u64(&wb, offset);
    net_wb_u64(&wb, total);
    net_wb_u32(&wb, len);
    if (!net_wb_bytes(&wb, bytes, len)) return false;
    g_net_hooks.host_broadcast(b->leave_out, frame, (uint32_t)wb.pos);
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
        NoteChunkBroadcast b = {leave_out, surface_kind, surface_id, note_id};
        (void)note_body_send_chunks(note_id, notes_sync__broadcast_chunk, &b);
        return;
    }
    static uint8_t frame[NOTE_BODY_WHOLE_MAX + 256];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    notes_sync__write_head(&wb, NOTE_MSG_BODY, surface_kind, surface_id, note_id);
    net_wb_u32(&wb, (uint32_t)len);
    if (net_wb_bytes(&wb, bytes, (size_t)len)) g_net_hooks.host_broadcast(leave_out, frame, (uint32_t)wb.pos);
}

static const NetEntityOps k_note_ops = {"note", note_mut_apply, nullptr, nullptr};

void notes_sync_register(void)
{
    g_note_sync_hooks.note_mut_send = note_mut_send;
    g_note_sync_hooks.note_mut_send_delete = note_mut_send_delete;
    g_wire_map_hooks.host_broadcast_note_add = notes_sync__host_broadcast_note_add;
    g_wire_map_hooks.host_broadcast_note_body = notes_sync__host_broadcast_note_body;
    net_entity_register_kind(NET_KIND_NOTE, &k_note_ops);
}
