/*
 * Keeps the notes of workspaces and maps in memory and brings their changes to disk and to session
 * peers. A note's row goes to the database, its body text to the piece chain store under a key
 * made from its id. A body edit changes the chain at once, then leaves an entry in the unsaved
 * list and, during a session, an operation in the pending list. note_tick_all_surfaces has to run
 * regularly, since it empties both lists once typing pauses and retries failed writes. Notes lie
 * by value in fixed arrays, so a Note pointer is good until a removal on its surface.
 */
#include "mapview/notes.h"

#include "model/wire.h"
#include "core/time_mono.h"
#include "mapview/piece_chain_store.h"
#include "platform/os/os_crash.h"
#include "queries/db_map_records.h"
#include "shell/g3.h"
#include "storage/qel_db_sqlite.h"

#include <errno.h>
#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(notes, "app/src/mapview/notes.cpp")

#define NOTES_CHECK(cond, msg) OS_CHECK(notes_fatal, cond, msg)

enum { NOTE_Z_TOP = 0xFFFFFFFFu };

// A note whose typing or row is not on disk yet. Typed text is written when the edit ends or
// after a pause; a write that failed is tried again on a calm timer, not every frame.
struct NoteUnsaved {
    Uuid id;
    // The tick measures the typing pause from here, so each further edit postpones the write.
    uint64_t edit_ns;   // the last body edit
    // While it lies ahead, both the row and the body of the note wait. Once it has passed, a
    // nonzero value also lets the body skip the typing pause.
    uint64_t retry_ns;  // after a failure: when to try again; 0 otherwise
    uint8_t ended;      // editing ended: write now
    // Tells the tick that a result is still to be collected once the store no longer reports the
    // body as being written.
    uint8_t writing;    // a write was handed to the body store's writer
    uint8_t row;        // the row's write failed and waits for its retry
};

// Both lists start as null, which stb_ds treats as empty. Pending entries are separate allocations
// and keep their address while the list grows; unsaved entries lie in the array itself, so adding
// or deleting one can invalidate pointers to them.
static struct {
    NotePending** pending;  // stb_ds: only notes with queued edits
    NoteUnsaved* unsaved;   // stb_ds
    uint64_t (*clock_ms)(void);  // a test's clock; none: the monotonic clock
} s_notes;

// The 64-bit type is needed: five seconds are 5,000,000,000 ns, more than 32 bits can hold.
enum : uint64_t {
    NOTE_BODY_PAUSE_NS = 2000ull * 1000000ull,
    NOTE_SAVE_RETRY_NS = 5000ull * 1000000ull,
    NOTE_WRITE_POLL_NS = 50ull * 1000000ull,
};

// ---- Helpers ---------------------------------------------------------------------------

static uint64_t note__now_ns(void);
static void note__save_failed(const Note* n, const char* reason);
static void note__row_saved(const Note* n);

// A participant never writes notes to its own database: the host's is the record. A row that
// does not go in is told to the user and tried again.
static bool note__save(const Note* n)
{
    G3Context* ctx = g3_context();
    // True here means there is nothing to retry, so no unsaved entry is made and no failure is
    // shown.
    if (!ctx->db || net_role() == NET_ROLE_CLIENT) return true;
    if (db_note_upsert(ctx->db, n) != 0) {
        char reason[160];
        db_failure_reason(ctx->db, reason, sizeof reason);
        note__save_failed(n, reason);
        return false;
    }
    // A success also clears the mark that an earlier failure of the same row left behind.
    note__row_saved(n);
    return true;
}

static void note__delete_row(const char* id)
{
    G3Context* ctx = g3_context();
    if (!ctx->db || net_role() == NET_ROLE_CLIENT) return;
    db_note_delete(ctx->db, id);
}

static void note__mark_dirty(const NoteSurfaceRef* s)
{
    // Workspace surfaces carry a null dirty pointer; map surfaces point to their map's flag.
    if (s->dirty) *s->dirty = 1;
}

static ptrdiff_t note__pending_index(const char* id)
{
    for (ptrdiff_t i = 0; i < arrlen(s_notes.pending); i++)
        if (uuid_equals(s_notes.pending[i]->note_id, id)) return i;
    return -1;
}

// Hands the queue to the sync hook, then frees it, so the hook must finish with the queue before
// it returns. Without a hook the operations are dropped. Deleting the entry shifts the later ones
// down, which makes indexes found earlier stale.
static void note__pending_ops_flush(const char* id)
{
    ptrdiff_t i = note__pending_index(id);
    if (i < 0) return;
    NotePending* p = s_notes.pending[i];
    if (p->op_count && g_note_sync_hooks.pending_ops_flush) g_note_sync_hooks.pending_ops_flush(p);
    free(p);
    arrdel(s_notes.pending, i);
}

// Queues one edit. Inserted bytes go in runs of at most the buffer's size, each its own
// operation at its own position, so a long paste reaches peers whole.
static void note__pending_ops_append(const Note* n, uint32_t pos, uint32_t del_len, const uint8_t* bytes,
                                     uint32_t ins_len, uint64_t now_ns)
{
    NOTES_CHECK(bytes || ins_len == 0, "note_pending_ops_append: ins_bytes NULL with ins_len>0");
    uint32_t done = 0;
    // The loop runs at least once, so a pure deletion with ins_len 0 still queues its operation.
    do {
        // If the buffer held 1000 bytes, a paste of 2500 at position 10 would become runs of 1000,
        // 1000 and 500 bytes at positions 10, 1010 and 2010.
        uint32_t run = ins_len - done < NOTE_PENDING_BYTES_MAX ? ins_len - done : (uint32_t)NOTE_PENDING_BYTES_MAX;
        ptrdiff_t i = note__pending_index(n->id);
        // A queue without room for this run goes out before a new one is begun, so peers get the
        // operations in the order they were made.
        if (i >= 0 && (s_notes.pending[i]->op_count >= NOTE_PENDING_OPS_MAX ||
                       s_notes.pending[i]->bytes_used + run > NOTE_PENDING_BYTES_MAX)) {
            note__pending_ops_flush(n->id);
            i = -1;
        }
        if (i < 0) {
            // The zeroed memory gives the new queue no operations and no used bytes.
            NotePending* p = (NotePending*)calloc(1, sizeof(NotePending));
            NOTES_CHECK(p, "note_pending_ops_append: out of memory");
            uuid_set(p->note_id, n->id);
            arrput(s_notes.pending, p);
            i = arrlen(s_notes.pending) - 1;
        }
        NotePending* p = s_notes.pending[i];
        // The deletion goes with the first run alone, or each later run would delete again. The
        // last value is the offset of the run's bytes in the buffer, so it has to be read before
        // bytes_used grows below.
        p->ops[p->op_count++] = NotePendingOp{pos + done, done == 0 ? del_len : 0, run, p->bytes_used};
        if (run) memcpy(p->bytes + p->bytes_used, bytes + done, run);
        p->bytes_used += run;
        // Every run restarts the settle time, so the tick sends the queue after the last edit and
        // not after the first.
        p->edit_time_ns = now_ns;
        done += run;
    } while (done < ins_len);
}

static ptrdiff_t note__unsaved_index(const char* id)
{
    for (ptrdiff_t i = 0; i < arrlen(s_notes.unsaved); i++)
        if (uuid_equals(s_notes.unsaved[i].id, id)) return i;
    return -1;
}

// Finds the note's entry or adds a blank one. The pointer leads into the stb_ds array, so use it
// before another entry is added or removed.
static NoteUnsaved* note__unsaved_get(const char* id)
{
    ptrdiff_t i = note__unsaved_index(id);
    if (i >= 0) return &s_notes.unsaved[i];
    NoteUnsaved u = {};
    uuid_set(u.id, id);
    arrput(s_notes.unsaved, u);
    return &arrlast(s_notes.unsaved);
}

// Where the note lies, in the words of the failure line: on map "X", on the workspace "W".
static void note__place(const char* note_id, char* out, size_t cap)
{
    // Searches the user's own workspaces and not the host's mirror. A note found in neither a
    // workspace nor a map keeps the plain words "a note".
    G3Context* ctx = g3_context();
    snprintf(out, cap, "a note");
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (uint32_t i = 0; i < ws->notes_count; i++)
            if (uuid_equals(ws->notes[i].id, note_id)) {
                snprintf(out, cap, "a note on the workspace \"%s\"", ws->name.buffer);
                return;
            }
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++)
            for (uint32_t i = 0; i < ws->maps[m].notes_count; i++)
                if (uuid_equals(ws->maps[m].notes[i].id, note_id)) {
                    snprintf(out, cap, "a note on map \"%s\"", ws->maps[m].name.buffer);
                    return;
                }
    }
}

static void note__report_failure(const char* note_id, const char* reason)
{
    char place[200], text[G3_SAVE_PROBLEM_TEXT];
    note__place(note_id, place, sizeof place);
    // The ending of the message hangs on this exact wording of the reason; a change to that text
    // where it is produced must be made here too.
    bool full = strcmp(reason, "the disk is full") == 0;
    snprintf(text, sizeof text, "Could not save %s: %s. Changes are kept and will be saved %s.", place, reason,
             full ? "when there is room" : "when it works again");
    // The note's id is the key of the problem, and g3_save_problem_resolved takes the same id to
    // clear it.
    g3_save_problem_report(note_id, text);
}

// Marks the row for the tick to try again in five seconds. The frame request matters because an
// idle loop would otherwise sleep past that time.
static void note__save_failed(const Note* n, const char* reason)
{
    NoteUnsaved* u = note__unsaved_get(n->id);
    u->row = 1;
    u->retry_ns = note__now_ns() + NOTE_SAVE_RETRY_NS;
    note__report_failure(n->id, reason);
    g3_request_frame_in((double)NOTE_SAVE_RETRY_NS / 1e9);
}

// Clears a row failure. The user's message covers row and text alike, so it is withdrawn only if
// the body is clean too. The entry stays listed because note__unsaved_tick gets here through
// note__save while it still holds a pointer to it.
static void note__row_saved(const Note* n)
{
    ptrdiff_t i = note__unsaved_index(n->id);
    if (i < 0 || !s_notes.unsaved[i].row) return;
    s_notes.unsaved[i].row = 0;
    s_notes.unsaved[i].retry_ns = 0;
    // The entry itself goes at the next tick.
    if (piece_chain_store_body_state(n->id, nullptr) == PCS_BODY_CLEAN) g3_save_problem_resolved(n->id);
}

// A body edit went in: the text is written after the pause, or when the edit ends.
static void note__body_touched(const Note* n, uint64_t now)
{
    // A participant's texts are not written from the unsaved list, so no entry is made.
    if (net_role() == NET_ROLE_CLIENT) return;
    NoteUnsaved* u = note__unsaved_get(n->id);
    u->edit_ns = now;
    // Typing again takes back an earlier end of editing, so the pause counts anew.
    u->ended = 0;
    g3_request_frame_in((double)NOTE_BODY_PAUSE_NS / 1e9);
}

// All stamps and comparisons here use this one clock. It advances in steps of a million
// nanoseconds, because its source counts milliseconds.
static uint64_t note__now_ns(void) { return (s_notes.clock_ms ? s_notes.clock_ms() : time_mono_now_ms()) * 1000000ull; }

// Shows I/O errors alone in the status line; other codes reach the caller through the return
// value.
static void note__report(int rc)
{
    if (rc == PIECE_CHAIN_ERR_IO) net_status_set("note not saved: %s", piece_chain_store_last_error());
}

// ---- Surfaces and notes ----------------------------------------------------------------

static_assert((int)NOTE_BODY_KEY_BYTES == (int)PIECE_CHAIN_STORE_KEY_MAX, "a note's body key is a store key");

// Whether the note slot `p` belongs to a surface of the host's mirror (a participant's copy).
static bool note__in_mirror(const Note* p)
{
    // Decides by the address of the slot, not by the id, since the same id can stand in both
    // lists. The whole array counts, used or not, so note_add can ask about a surface that is
    // still empty. A Note copied elsewhere counts as not mirrored.
    G3Context* ctx = g3_context();
    if (!ctx) return false;
    for (ptrdiff_t w = 0; w < arrlen(ctx->host_workspaces); w++) {
        const Workspace* ws = &ctx->host_workspaces[w];
        if (p >= ws->notes && p < ws->notes + NOTES_PER_SURFACE_MAX) return true;
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++)
            if (p >= ws->maps[m].notes && p < ws->maps[m].notes + NOTES_PER_SURFACE_MAX) return true;
    }
    return false;
}

// Mirror bodies get the session prefix, so a host's note and an own note with the same id keep
// separate texts.
static void note__key(bool mirror, const char* id, char out[PIECE_CHAIN_STORE_KEY_MAX])
{
    snprintf(out, PIECE_CHAIN_STORE_KEY_MAX, "%s%s", mirror ? PIECE_CHAIN_STORE_SESSION_PREFIX : "", id);
}

// Pass the note in its surface array: for a copy of a mirrored note the key would lack the session
// prefix.
void note_body_key(const Note* n, char out[PIECE_CHAIN_STORE_KEY_MAX])
{
    NOTES_CHECK(n, "note_body_key: n NULL");
    note__key(note__in_mirror(n), n->id, out);
}

// Fills a reference to the live array, count and dirty flag of a surface; it owns nothing and goes
// stale when the workspace or map moves or is freed. A null id, an unknown kind or an id not found
// gives false and leaves out unchanged.
bool note_resolve_surface(G3Context* ctx, uint8_t kind, const char* surface_id, bool use_mirror, NoteSurfaceRef* out)
{
    NOTES_CHECK(ctx, "note_resolve_surface: ctx NULL");
    NOTES_CHECK(out, "note_resolve_surface: out NULL");
    if (!surface_id) return false;
    Workspace* list = use_mirror ? ctx->host_workspaces : ctx->workspaces;
    for (ptrdiff_t w = 0; w < arrlen(list); w++) {
        Workspace* ws = &list[w];
        if (kind == NOTE_SURFACE_WORKSPACE) {
            if (!uuid_equals(ws->id, surface_id)) continue;
            *out = NoteSurfaceRef{ws->notes, &ws->notes_count, NOTES_PER_SURFACE_MAX, {}, kind, nullptr};
            memcpy(out->surface_id, ws->id, sizeof(Uuid));
            return true;
        }
        // Both map kinds lead to the same array of the map. The reference keeps the kind asked
        // for, and note_add stamps it on new notes.
        if (kind != NOTE_SURFACE_MAP_GRID && kind != NOTE_SURFACE_MAP_FREE) return false;
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++) {
            Map* map = &ws->maps[m];
            if (!uuid_equals(map->id, surface_id)) continue;
            *out = NoteSurfaceRef{map->notes, &map->notes_count, NOTES_PER_SURFACE_MAX, {}, kind, &map->dirty};
            memcpy(out->surface_id, map->id, sizeof(Uuid));
            return true;
        }
    }
    return false;
}

// Visits each workspace, then its maps, until visit returns true, and returns whether it was
// stopped that way. A map is visited once, as NOTE_SURFACE_MAP_GRID, though its array serves both
// map kinds; read a note's own surface_kind to tell them apart.
bool note_surfaces_walk(G3Context* ctx, bool use_mirror, NoteSurfaceVisitFn visit, void* user)
{
    NOTES_CHECK(ctx, "note_surfaces_walk: ctx NULL");
    NOTES_CHECK(visit, "note_surfaces_walk: visit NULL");
    Workspace* list = use_mirror ? ctx->host_workspaces : ctx->workspaces;
    for (ptrdiff_t w = 0; w < arrlen(list); w++) {
        Workspace* ws = &list[w];
        NoteSurfaceRef s = {ws->notes, &ws->notes_count, NOTES_PER_SURFACE_MAX, {}, NOTE_SURFACE_WORKSPACE, nullptr};
        memcpy(s.surface_id, ws->id, sizeof(Uuid));
        if (visit(&s, user)) return true;
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++) {
            Map* map = &ws->maps[m];
            s = NoteSurfaceRef{map->notes, &map->notes_count, NOTES_PER_SURFACE_MAX, {}, NOTE_SURFACE_MAP_GRID, &map->dirty};
            memcpy(s.surface_id, map->id, sizeof(Uuid));
            if (visit(&s, user)) return true;
        }
    }
    return false;
}

struct NoteFind {
    const char* id;
    NoteSurfaceRef surf;
    Note* note;
};

// Copies the reference because the walk keeps it in a local variable that is reused for the next
// surface.
static bool note__find_visit(const NoteSurfaceRef* s, void* user)
{
    NoteFind* f = (NoteFind*)user;
    f->note = note_get(s, f->id);
    if (f->note) f->surf = *s;
    return f->note != nullptr;
}

// Leaves out_surface untouched when no note is found, so test the returned pointer before reading
// it.
Note* note_find(G3Context* ctx, bool use_mirror, const char* id, NoteSurfaceRef* out_surface)
{
    NOTES_CHECK(id, "note_find: id NULL");
    NoteFind f = {id, {}, nullptr};
    note_surfaces_walk(ctx, use_mirror, note__find_visit, &f);
    if (f.note && out_surface) *out_surface = f.surf;
    return f.note;
}

void note_save(const Note* n)
{
    NOTES_CHECK(n, "note_save: n NULL");
    if (net_role() == NET_ROLE_CLIENT) return;
    // A failed row already has its unsaved entry, and the tick goes on to the body after the row
    // has gone in.
    if (!note__save(n)) return;
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    if (piece_chain_store_ensure_durable(key) != 0) {
        int err = 0;
        piece_chain_store_body_state(key, &err);
        // The row is stored at this point, so row stays 0 and the body alone waits for the retry.
        NoteUnsaved* u = note__unsaved_get(n->id);
        u->retry_ns = note__now_ns() + NOTE_SAVE_RETRY_NS;
        char reason[96];
        g3_save_reason_from_errno(piece_chain_store_last_errno(), reason, sizeof reason);
        note__report_failure(n->id, reason);
    }
}

// The pointer leads into the surface array: after note_remove the same address may hold another
// note or a blank slot.
Note* note_get(const NoteSurfaceRef* s, const char* id)
{
    NOTES_CHECK(s, "note_get: s NULL");
    NOTES_CHECK(s->notes, "note_get: surface notes NULL");
    NOTES_CHECK(s->count, "note_get: surface count NULL");
    if (!id) return nullptr;
    for (uint32_t i = 0; i < *s->count; i++)
        if (uuid_equals(s->notes[i].id, id)) return &s->notes[i];
    return nullptr;
}

// Adds a note, or moves the one that already has this id. Returns null when the surface is full or
// the body cannot be created, and then the surface is unchanged.
Note* note_add(const NoteSurfaceRef* s, const char* id, float wx, float wy, float ww, float wh)
{
    // 1. Preconditions.
    NOTES_CHECK(s, "note_add: s NULL");
    NOTES_CHECK(s->notes, "note_add: surface notes NULL");
    NOTES_CHECK(s->count, "note_add: surface count NULL");
    NOTES_CHECK(id && !uuid_is_none(id), "note_add: id is null uuid");
    NOTES_CHECK(isfinite(wx) && isfinite(wy), "note_add: position not finite");
    NOTES_CHECK(isfinite(ww) && isfinite(wh), "note_add: size not finite");
    NOTES_CHECK(ww > 0 && wh > 0, "note_add: size not positive");
    // 2. A note already there moves.
    Note* existing = note_get(s, id);
    // Only the rectangle changes; colours, title, rank and body stay as they are.
    if (existing) {
        existing->wx = wx, existing->wy = wy, existing->ww = ww, existing->wh = wh;
        note__mark_dirty(s);
        return existing;
    }
    // Checked before the body is created, so a full surface leaves no body behind without a note.
    if (*s->count >= s->cap) return nullptr;
    // 3. The empty body file.
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    // The note has no slot yet, so the start of the array answers whether this is the mirror.
    note__key(note__in_mirror(s->notes), id, key);
    if (!piece_chain_store_create(key)) return nullptr;
    // Gives back the hold that creating took; note_remove destroys a body only when nobody holds
    // it.
    piece_chain_store_release(key);
    // 4. Append with the defaults.
    Note* n = &s->notes[(*s->count)++];
    *n = Note{};
    uuid_set(n->id, id);
    n->surface_kind = s->kind;
    memcpy(n->surface_id, s->surface_id, sizeof(Uuid));
    n->wx = wx, n->wy = wy, n->ww = ww, n->wh = wh;
    n->border_color = 0xFFB9B6B6u;
    n->bg_color = 0xFFFFFFFFu;
    n->title_text_color = n->body_text_color = 0xFF170E0Eu;
    n->title_text_size = n->body_text_size = 14.0f;
    // The highest rank puts the new note above those already numbered from 0. It becomes an
    // ordinary number at the next note_z_recompact.
    n->z_rank = NOTE_Z_TOP;
    // 5. Dirty and saved.
    note__mark_dirty(s);
    // A failed row does not undo the add: the note stays on the surface and the tick retries the
    // row.
    note__save(n);
    return n;
}

bool note_remove(const NoteSurfaceRef* s, const char* id)
{
    NOTES_CHECK(s, "note_remove: s NULL");
    NOTES_CHECK(s->notes, "note_remove: surface notes NULL");
    NOTES_CHECK(s->count, "note_remove: surface count NULL");
    Note* n = note_get(s, id);
    if (!n) return false;
    // The id is copied and the key built before the slots shift, because afterwards n points to
    // the next note or to a blank slot.
    Uuid gone;
    uuid_set(gone, n->id);
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    uint32_t at = (uint32_t)(n - s->notes);
    NOTES_CHECK(at < *s->count, "note_slots_remove: index out of range");
    // With 5 notes and index 1, three notes move down, the count becomes 4 and slot 4 is blanked.
    // For the last note nothing moves.
    memmove(&s->notes[at], &s->notes[at + 1], (size_t)(*s->count - at - 1) * sizeof(Note));
    (*s->count)--;
    s->notes[*s->count] = Note{};
    // Queued edits of a removed note are thrown away without being sent, and below its unsaved
    // entry goes too, so the tick does not try to write a note that is gone.
    ptrdiff_t p = note__pending_index(gone);
    if (p >= 0) {
        free(s_notes.pending[p]);
        arrdel(s_notes.pending, p);
    }
    ptrdiff_t u = note__unsaved_index(gone);
    if (u >= 0) arrdel(s_notes.unsaved, u);
    g3_save_problem_resolved(gone);
    // A body that someone still holds is left alone, since destroying it would pull the chain from
    // under its user.
    if (piece_chain_store_holds(key) == 0) piece_chain_store_destroy(key);
    note__mark_dirty(s);
    note__delete_row(gone);
    return true;
}

// Renumbers the notes of one kind without changing their order: ranks 7, NOTE_Z_TOP and 3 become
// 1, 2 and 0. Notes of the other kind keep their ranks. The notes stay in their slots, as only
// indexes are sorted, so pointers to them remain good.
void note_z_recompact(const NoteSurfaceRef* s, uint8_t kind)
{
    // 1. Bounds.
    NOTES_CHECK(*s->count <= 2 * NOTES_PER_SURFACE_MAX, "note_z_recompact: array exceeds two-kind cap");
    uint32_t idx[2 * NOTES_PER_SURFACE_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < *s->count; i++)
        if (s->notes[i].surface_kind == kind) idx[n++] = i;
    NOTES_CHECK(n <= NOTES_PER_SURFACE_MAX, "note_z_recompact: kind count exceeds per-surface cap");
    // 2. Stable insertion sort by rank.
    for (uint32_t i = 1; i < n; i++) {
        uint32_t v = idx[i], j = i;
        while (j > 0 && s->notes[idx[j - 1]].z_rank > s->notes[v].z_rank) {
            idx[j] = idx[j - 1];
            j--;
        }
        idx[j] = v;
    }
    // 3. Ranks 0..n-1.
    for (uint32_t i = 0; i < n; i++) s->notes[idx[i]].z_rank = i;
}

void note_assign_overlap_layers(const Note* notes, const int32_t* order, int32_t count, uint8_t max_layer,
                                uint8_t* out_layers)
{
    NOTES_CHECK(notes, "note_assign_overlap_layers: arr NULL");
    NOTES_CHECK(order, "note_assign_overlap_layers: order NULL");
    NOTES_CHECK(out_layers, "note_assign_overlap_layers: out_layer NULL");
    NOTES_CHECK(count >= 0, "note_assign_overlap_layers: count negative");
    // Each note gets one layer more than the highest among the earlier notes in order that it
    // overlaps. If B overlaps A, and C overlaps B but not A, they get 0, 1 and 2; with max_layer
    // 1, C gets 1. Results are stored by note index, not by place in order.
    for (int32_t k = 0; k < count; k++) {
        const Note* p = &notes[order[k]];
        uint32_t layer = 0;
        // A note without area gets layer 0 and, by the check below, lifts no other note.
        if (p->ww > 0 && p->wh > 0) {
            for (int32_t j = 0; j < k; j++) {
                const Note* q = &notes[order[j]];
                if (!(q->ww > 0 && q->wh > 0)) continue;
                // Strict comparisons, so notes that merely share an edge do not overlap.
                bool overlap = p->wx + p->ww > q->wx && q->wx + q->ww > p->wx && p->wy + p->wh > q->wy &&
                               q->wy + q->wh > p->wy;
                if (overlap && out_layers[order[j]] + 1u > layer) layer = out_layers[order[j]] + 1u;
            }
        }
        out_layers[order[k]] = (uint8_t)(layer < max_layer ? layer : max_layer);
    }
}

void g3_note_raise(const NoteSurfaceRef* s, Note* n)
{
    NOTES_CHECK(s, "g3_note_raise: s NULL");
    NOTES_CHECK(n, "g3_note_raise: n NULL");
    // 1. Already on top: only renumber.
    uint32_t top = 0;
    // Ranks are compared within the note's own kind, as the kinds are numbered separately.
    for (uint32_t i = 0; i < *s->count; i++)
        if (s->notes[i].surface_kind == n->surface_kind && s->notes[i].z_rank > top) top = s->notes[i].z_rank;
    // The order does not change here, so nothing is saved or sent.
    if (n->z_rank == top) {
        note_z_recompact(s, n->surface_kind);
        return;
    }
    // 2. To the top.
    n->z_rank = NOTE_Z_TOP;
    // With ranks 0, 1 and 2, raising the first gives it NOTE_Z_TOP, and renumbering turns the
    // three into 2, 0 and 1. Saving and sending come afterwards, so the row and the peers get the
    // final number and not the placeholder.
    note_z_recompact(s, n->surface_kind);
    note__mark_dirty(s);
    note__save(n);
    // 3. Peers see the raised note.
    if (net_role() != NET_ROLE_NONE && g_note_sync_hooks.note_mut_send) g_note_sync_hooks.note_mut_send(n);
}

// Stores the rectangle and the row. It knows no surface, so marking a map dirty and telling peers
// stay with the caller.
void g3_note_set_geom(Note* n, float wx, float wy, float ww, float wh)
{
    NOTES_CHECK(n, "g3_note_set_geom: n is NULL");
    NOTES_CHECK(isfinite(wx) && isfinite(wy), "g3_note_set_geom: pos not finite");
    NOTES_CHECK(isfinite(ww) && isfinite(wh), "g3_note_set_geom: size not finite");
    NOTES_CHECK(ww > 0 && wh > 0, "g3_note_set_geom: size not positive");
    n->wx = wx, n->wy = wy, n->ww = ww, n->wh = wh;
    note__save(n);
}

// Replaces all style fields at once, so pass the current value for whatever should stay. Text
// sizes may be zero here, but not negative.
void g3_note_set_style(Note* n, uint32_t border, uint32_t bg, uint32_t title_color, uint32_t body_color,
                       uint8_t title_bold, float title_size, float body_size, uint8_t collapsed)
{
    NOTES_CHECK(n, "g3_note_set_style: n is NULL");
    NOTES_CHECK(isfinite(title_size), "g3_note_set_style: title size not finite");
    NOTES_CHECK(isfinite(body_size), "g3_note_set_style: body size not finite");
    NOTES_CHECK(title_size >= 0, "g3_note_set_style: title size negative");
    NOTES_CHECK(body_size >= 0, "g3_note_set_style: body size negative");
    n->border_color = border, n->bg_color = bg, n->title_text_color = title_color, n->body_text_color = body_color;
    n->title_bold = title_bold, n->title_text_size = title_size, n->body_text_size = body_size;
    n->collapsed = collapsed;
    note__save(n);
}

// ---- Bodies ----------------------------------------------------------------------------

int g3_note_body_insert(Note* n, uint32_t pos, const uint8_t* bytes, uint32_t len)
{
    // Edits the chain first, and records the edit only if that succeeded. The body is held just
    // for the edit, so each path after the acquire has to release it.
    NOTES_CHECK(n, "g3_note_body_insert: n is NULL");
    // 1. The edit.
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return PIECE_CHAIN_ERR_IO;
    int rc = piece_chain_insert(pc, pos, bytes, len);
    piece_chain_store_release(key);
    note__report(rc);
    // An insertion of no bytes changes nothing, so it starts no pause and sends nothing.
    if (rc != PIECE_CHAIN_OK || len == 0) return rc;
    // 2-4. Stamped, and queued while a session runs.
    uint64_t now = note__now_ns();
    note__body_touched(n, now);
    if (net_role() == NET_ROLE_NONE) return PIECE_CHAIN_OK;
    note__pending_ops_append(n, pos, 0, bytes, len, now);
    return PIECE_CHAIN_OK;
}

int g3_note_body_delete(Note* n, uint32_t pos, uint32_t len)
{
    // Works like the insertion, but its queued operation has a length to delete and no bytes.
    NOTES_CHECK(n, "g3_note_body_delete: n is NULL");
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return PIECE_CHAIN_ERR_IO;
    int rc = piece_chain_delete(pc, pos, len);
    piece_chain_store_release(key);
    note__report(rc);
    if (rc != PIECE_CHAIN_OK || len == 0) return rc;
    uint64_t now = note__now_ns();
    note__body_touched(n, now);
    if (net_role() == NET_ROLE_NONE) return PIECE_CHAIN_OK;
    note__pending_ops_append(n, pos, len, nullptr, 0, now);
    return PIECE_CHAIN_OK;
}

// Replaces the whole text. Unlike insert and delete it makes no unsaved entry and queues nothing
// for peers, so a caller who needs either must see to it.
int g3_note_body_load_flat(Note* n, const uint8_t* bytes, uint32_t len)
{
    NOTES_CHECK(n, "g3_note_body_load_flat: n is NULL");
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return PIECE_CHAIN_ERR_IO;
    int rc = piece_chain_load_flat(pc, bytes, len);
    piece_chain_store_release(key);
    note__report(rc);
    return rc;
}

int g3_note_body_flatten(Note* n, uint8_t* out, uint64_t cap, uint32_t* out_len)
{
    NOTES_CHECK(n, "g3_note_body_flatten: n is NULL");
    *out_len = 0;
    char key[PIECE_CHAIN_STORE_KEY_MAX];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return PIECE_CHAIN_ERR_IO;
    // A buffer that is too small is an error and not a cut text; out_len then stays 0.
    int rc = piece_chain_len(pc) <= cap ? piece_chain_flatten(pc, out, cap, out_len) : PIECE_CHAIN_ERR_TOO_LARGE;
    piece_chain_store_release(key);
    return rc;
}

// The queue is freed when it is flushed, settled or cleared, so do not keep the pointer beyond the
// current step.
const NotePending* note_pending_get(const char* note_id)
{
    ptrdiff_t i = note__pending_index(note_id);
    return i < 0 ? nullptr : s_notes.pending[i];
}

// Drops all queued edits without sending them. arrfree also resets the list to null, so it can be
// used again at once.
void note_pending_clear_all(void)
{
    for (ptrdiff_t i = 0; i < arrlen(s_notes.pending); i++) free(s_notes.pending[i]);
    arrfree(s_notes.pending);
}

// Half a second without an edit, after which a note's queued operations go to the peers.
enum { NOTE_SETTLE_NS = 500ull * 1000000ull };

// Lets the next tick write the text without waiting out the pause, and asks for that frame at
// once. A note without an unsaved entry has nothing to write, and a null or empty id is ignored.
void note_body_edit_end(const char* note_id)
{
    if (!note_id || !note_id[0]) return;
    ptrdiff_t i = note__unsaved_index(note_id);
    if (i < 0) return;
    s_notes.unsaved[i].ended = 1;
    g3_request_frame_in(0.0);
}

// Hands the changed bodies whose edit ended or paused to the store's writer, takes its
// results, and tries failed rows and bodies again when their retry is due. The soonest time
// anything is due, 0 when nothing waits.
static uint64_t note__unsaved_tick(uint64_t now)
{
    // Has to come first, so the body states read below include writes that have just finished.
    piece_chain_store_poll();
    G3Context* ctx = g3_context();
    uint64_t next_ns = 0;
    // Keeps the shortest wait. Since 0 stands for nothing waiting, a wait of 0 is kept as 1 ns:
    // after 300 and then 0 the result is 1.
    auto due_in = [&next_ns](uint64_t left) {
        if (next_ns == 0 || left < next_ns) next_ns = left ? left : 1;
    };
    // The index advances only for entries that stay; deleting one moves the next into its place.
    for (ptrdiff_t i = 0; i < arrlen(s_notes.unsaved);) {
        NoteUnsaved* u = &s_notes.unsaved[i];
        int err = 0;
        int state = piece_chain_store_body_state(u->id, &err);
        // A body in the writer's hands is left alone, and its row waits with it; the poll time
        // brings the tick back for the result.
        if (state == PCS_BODY_WRITING) {
            due_in(NOTE_WRITE_POLL_NS);
            i++;
            continue;
        }
        if (u->writing) {
            // The writer finished: a failure waits for the calm retry.
            u->writing = 0;
            // A changed body without an error is no failure: the entry stays listed and goes
            // through the usual pause before the next write.
            if (state == PCS_BODY_CHANGED && err) {
                char reason[96];
                g3_save_reason_from_errno(err, reason, sizeof reason);
                note__report_failure(u->id, reason);
                u->retry_ns = now + NOTE_SAVE_RETRY_NS;
            } else if (!u->row) {
                g3_save_problem_resolved(u->id);
                u->retry_ns = 0;
            }
        }
        if (u->retry_ns && now < u->retry_ns) {
            due_in(u->retry_ns - now);
            i++;
            continue;
        }
        // The row goes before the body. If the note no longer exists, its row is given up; if the
        // write fails again, note__save has already set the next retry time. No entry is added or
        // removed on the way, so u stays valid.
        if (u->row) {
            Note* n = note_find(ctx, false, u->id, nullptr);
            if (!n) {
                u->row = 0;
            } else if (!note__save(n)) {
                i++;
                due_in(NOTE_SAVE_RETRY_NS);
                continue;
            }
        }
        if (state == PCS_BODY_CLEAN) {
            if (!u->row) {
                // A retry time that is still set means a failure was reported, but the text has
                // reached the disk since, so the message goes.
                if (u->retry_ns) g3_save_problem_resolved(u->id);
                arrdel(s_notes.unsaved, i);
                continue;
            }
            // The row mark survives a successful note__save only when there was nowhere to write
            // it: no database, or a participant. The entry is kept, but asks for no frame.
            i++;
            continue;
        }
        // A stamp at or after now counts as age 0, because the unsigned difference would otherwise
        // wrap to a huge age and end the pause.
        uint64_t age = u->edit_ns < now ? now - u->edit_ns : 0;
        // An edit 1.2 s old is due in 0.8 s. A retry that has come due, or an ended edit, goes
        // straight to the write.
        if (!u->retry_ns && !u->ended && age < NOTE_BODY_PAUSE_NS) {
            due_in(NOTE_BODY_PAUSE_NS - age);
            i++;
            continue;
        }
        u->ended = 0;
        if (piece_chain_store_save_async(u->id) == 0) {
            u->writing = 1;
            u->retry_ns = 0;
            due_in(NOTE_WRITE_POLL_NS);
        } else {
            char reason[96];
            // The store gives no cause for a refused hand-over here, so the user is told the
            // reason for ENOMEM.
            g3_save_reason_from_errno(ENOMEM, reason, sizeof reason);
            note__report_failure(u->id, reason);
            u->retry_ns = now + NOTE_SAVE_RETRY_NS;
            due_in(NOTE_SAVE_RETRY_NS);
        }
        i++;
    }
    return next_ns;
}

void note_save_all_unsaved(void)
{
    // Blocks until running writes are done, then writes what is left directly instead of through
    // the writer.
    piece_chain_store_wait_writes();
    G3Context* ctx = g3_context();
    for (ptrdiff_t i = 0; i < arrlen(s_notes.unsaved); i++) {
        NoteUnsaved* u = &s_notes.unsaved[i];
        Note* n = note_find(ctx, false, u->id, nullptr);
        // A repeated failure updates the existing entry, so the list does not grow while it is
        // walked.
        if (u->row && n) note__save(n);
        if (piece_chain_store_ready() && piece_chain_store_ensure_durable(u->id) != 0)
            fprintf(stderr, "notes: the text of note %s could not be written: %s\n", u->id, piece_chain_store_last_error());
    }
    // The list is dropped whatever the outcome, so text that failed here is not retried from it;
    // the message on stderr is what remains.
    arrfree(s_notes.unsaved);
}

void note_tick_all_surfaces(void)
{
    // One reading serves both lists. The unsaved bodies come first, then the edits waiting to go
    // to peers.
    const uint64_t now = note__now_ns();
    uint64_t unsaved_next = arrlen(s_notes.unsaved) ? note__unsaved_tick(now) : 0;
    if (unsaved_next) g3_request_frame_in((double)unsaved_next / 1e9);
    if (arrlen(s_notes.pending) == 0) return;
    G3Context* ctx = g3_context();
    uint64_t next_ns = 0;  // the soonest settle still to come
    for (ptrdiff_t i = 0; i < arrlen(s_notes.pending);) {
        NotePending* p = s_notes.pending[i];
        // A stamp not before now counts as 1 ns old: a clock that stood still still settles.
        uint64_t age = p->edit_time_ns < now ? now - p->edit_time_ns : 1;
        if (age < NOTE_SETTLE_NS) {
            // An edit 200 ms old has 300 ms left. The shortest remainder over all queues sets the
            // wake-up below.
            uint64_t left = NOTE_SETTLE_NS - age;
            if (next_ns == 0 || left < next_ns) next_ns = left;
            i++;
            continue;
        }
        // The host edits its own notes, a participant the mirror's (or its own, never sent).
        Note* n = note_find(ctx, false, p->note_id, nullptr);
        if (!n) n = note_find(ctx, true, p->note_id, nullptr);
        // The operations go out even if the note is no longer found; only the saving below needs
        // it.
        if (p->op_count && g_note_sync_hooks.pending_ops_flush) g_note_sync_hooks.pending_ops_flush(p);
        free(p);
        arrdel(s_notes.pending, i);
        // On the host this writes row and body half a second after the last edit, ahead of the
        // two-second pause. For a participant note_save returns at once.
        if (n) note_save(n);
    }
    // An idle frame loop sleeps until an event: the settle must wake it.
    if (next_ns) g3_request_frame_in((double)next_ns / 1e9);
}

void note_destroy_all_remote_chains(G3Context* ctx)
{
    NOTES_CHECK(ctx, "note_destroy_all_remote_chains: ctx NULL");
    // Destroys the bodies of the host's mirror alone: the keys carry the session prefix, so own
    // notes with the same ids are not touched. Call it while host_workspaces still lists the
    // notes, because the keys come from there.
    for (ptrdiff_t w = 0; w < arrlen(ctx->host_workspaces); w++) {
        Workspace* ws = &ctx->host_workspaces[w];
        char key[PIECE_CHAIN_STORE_KEY_MAX];
        // The second bound keeps the loop inside the array even if the count is larger.
        for (uint32_t i = 0; i < ws->notes_count && i < NOTES_PER_SURFACE_MAX; i++) {
            note__key(true, ws->notes[i].id, key);
            piece_chain_store_destroy(key);
        }
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++) {
            Map* map = &ws->maps[m];
            for (uint32_t i = 0; i < map->notes_count && i < NOTES_PER_SURFACE_MAX; i++) {
                note__key(true, map->notes[i].id, key);
                piece_chain_store_destroy(key);
            }
        }
    }
}

// ---- Body store hooks ------------------------------------------------------------------------
// Each call holds the body only for its own length: the store keeps it cached afterwards.

static uint64_t notes__body_length(const char* note_id)
{
    // The hooks use the given id as the store key unchanged, so a mirrored body must be named with
    // its session prefix. A result of 0 means an empty body or one that could not be opened.
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return 0;
    uint64_t len = piece_chain_len(pc);
    piece_chain_store_release(note_id);
    return len;
}

static uint64_t notes__body_flatten(const char* note_id, uint8_t* out, uint64_t cap)
{
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return 0;
    uint32_t len = piece_chain_len(pc);
    // Cuts the text to the buffer, unlike g3_note_body_flatten: 100 bytes into a buffer of 64 give
    // the first 64. No terminating zero is added, and a failed read returns 0.
    uint32_t n = len < cap ? len : (uint32_t)cap;
    if (piece_chain_read(pc, 0, n, out) != PIECE_CHAIN_OK) n = 0;
    piece_chain_store_release(note_id);
    return n;
}

static void notes__body_load_flat(const char* note_id, const uint8_t* bytes, uint64_t len)
{
    // The chain takes a 32-bit length; without this check 4294967296 bytes would be cast to 0 and
    // load as an empty text.
    if (len > UINT32_MAX) {
        fprintf(stderr, "notes: body of %s refused: %llu bytes\n", note_id, (unsigned long long)len);
        return;
    }
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return;
    if (piece_chain_load_flat(pc, bytes, (uint32_t)len) != PIECE_CHAIN_OK)
        fprintf(stderr, "notes: body of %s not saved: %s\n", note_id, piece_chain_store_last_error());
    piece_chain_store_release(note_id);
}

// Create and hold; a failed create (an id that is no note id, a file that cannot be made) holds
// nothing, so the matching release must not drop a hold it never got.
static void notes__store_create(const char* note_id) { piece_chain_store_create(note_id); }

static void notes__store_release(const char* note_id)
{
    if (piece_chain_store_holds(note_id) > 0) piece_chain_store_release(note_id);
}

static void notes__store_destroy(const char* note_id)
{
    if (piece_chain_store_holds(note_id) == 0) piece_chain_store_destroy(note_id);
}

// Has to run before anyone calls through g_notes_hooks, as these entries are set nowhere else
// here.
void notes_register_hooks(void)
{
    g_notes_hooks.destroy_all_remote_chains = note_destroy_all_remote_chains;
    g_notes_hooks.body_length = notes__body_length;
    g_notes_hooks.body_flatten = notes__body_flatten;
    g_notes_hooks.body_load_flat = notes__body_load_flat;
    g_notes_hooks.store_create = notes__store_create;
    g_notes_hooks.store_release = notes__store_release;
    g_notes_hooks.store_destroy = notes__store_destroy;
    g_notes_hooks.remove_map_notes = [](G3Context* ctx, const char* map_id) {
        NoteSurfaceRef s;
        // Asking for the grid kind yields the map's whole array, so notes of both map kinds are
        // removed. The mirror is not searched.
        if (!note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id, false, &s)) return;
        // Removing from the end means no notes have to shift. The break stops the loop if a
        // removal fails, since the count would then stay the same.
        while (*s.count > 0) {
            Uuid id;
            uuid_set(id, s.notes[*s.count - 1].id);
            if (!note_remove(&s, id)) break;
        }
    };
}

// The clock counts in milliseconds, and null brings back the monotonic one. Stamps already in the
// lists are not converted, so set it before making edits.
void notes_testing_set_clock(uint64_t (*now_ms)(void)) { s_notes.clock_ms = now_ms; }
