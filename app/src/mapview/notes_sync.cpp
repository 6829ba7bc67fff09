// Note bodies between peers in chunks (declared in notes.h): the receive slots that write
// chunks into a temporary file beside the body, and the sender that streams a body file.
#include "mapview/notes.h"

#include "core/app_string.h"
#include "mapview/piece_chain_store.h"
#include "platform/os/os_crash.h"

#include <fcntl.h>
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
