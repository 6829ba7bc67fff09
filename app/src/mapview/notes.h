// notes: sticky notes on maps (grid and free layout) and on a workspace's node graph: finding
// surfaces and notes, adding, removing, moving, restyling and stacking them, and editing their
// bodies (kept by piece_chain_store) with the edits queued for peers. Also what the map layer
// asks of the body store (`NotesHooks`, filled at start-up; an empty hook does nothing).
// Threads: UI thread only.
#pragma once
#include "queries/db_query_notes.h"

#include <stdint.h>
#include "model/ports_mapview.h"

struct G3Context;
struct NetRb;

// Fills g_notes_hooks with the note body store (piece_chain_store, initialised at start-up).
void notes_register_hooks(void);

// ---- Surfaces -------------------------------------------------------------------------------
struct NoteSurfaceRef {
    Note* notes;
    uint32_t* count;
    uint32_t cap;  // NOTES_PER_SURFACE_MAX
    Uuid surface_id;
    uint8_t kind;    // NOTE_SURFACE_*
    uint8_t* dirty;  // the map's dirty flag; none for a workspace
};

// Kind 0 or 2: the first map with that id in the chosen list (local, or the host's mirror);
// kind 1: the workspace with that id. False for another kind or no match.
bool note_resolve_surface(G3Context* ctx, uint8_t kind, const char* surface_id, bool use_mirror,
                          NoteSurfaceRef* out);
Note* note_get(const NoteSurfaceRef* s, const char* id);
// Visits every surface of the local workspaces (or the host's mirror): a workspace's notes, then
// each of its maps' (a map's ref has kind NOTE_SURFACE_MAP_GRID; its notes carry their own kind),
// until `visit` returns true; whether it did.
typedef bool (*NoteSurfaceVisitFn)(const NoteSurfaceRef* s, void* user);
bool note_surfaces_walk(G3Context* ctx, bool use_mirror, NoteSurfaceVisitFn visit, void* user);
// The note of that id on any surface of the chosen list, and its surface; none when absent.
Note* note_find(G3Context* ctx, bool use_mirror, const char* id, NoteSurfaceRef* out_surface);
// The body store's key of a note (PIECE_CHAIN_STORE_KEY_MAX bytes with the NUL): its id, or for
// a note on a surface of the host's mirror the session prefix and its id, so that a host's note
// and a participant's own note of the same id keep bodies of their own.
enum { NOTE_BODY_KEY_BYTES = 46 };
void note_body_key(const Note* n, char out[NOTE_BODY_KEY_BYTES]);
// Writes the note's row and its body file; a participant saves nothing (the host's is the record).
void note_save(const Note* n);

// Adds a note (or, when the id is already there, moves it) with an empty body, saved unless this
// instance is a participant. None when the surface's array or its kind's share is full, or the
// body file cannot be made: peers reach this, so a full map is refused, not fatal.
Note* note_add(const NoteSurfaceRef* s, const char* id, float wx, float wy, float ww, float wh);
// Removes the note, its body file and its row; false when absent.
bool note_remove(const NoteSurfaceRef* s, const char* id);
// Renumbers the kind's z ranks 0..n-1 in (unsigned) rank order, ties in array order.
void note_z_recompact(const NoteSurfaceRef* s, uint8_t kind);
// layer[p] for notes drawn in `order`: one above the highest overlapping note drawn before it.
void note_assign_overlap_layers(const Note* notes, const int32_t* order, int32_t count, uint8_t max_layer,
                                uint8_t* out_layers);
void g3_note_raise(const NoteSurfaceRef* s, Note* n);
void g3_note_set_geom(Note* n, float wx, float wy, float ww, float wh);
void g3_note_set_style(Note* n, uint32_t border, uint32_t bg, uint32_t title_color, uint32_t body_color,
                       uint8_t title_bold, float title_size, float body_size, uint8_t collapsed);

// ---- Bodies. Insert and delete return PIECE_CHAIN_OK (0) or a negative code, and a refused
// edit changes nothing: -1 (the body could not be written: the status text says "note not
// saved: <reason>") or -2 (the body would pass 4 MiB).
enum { NOTE_PENDING_OPS_MAX = 64, NOTE_PENDING_BYTES_MAX = 8192 };
struct NotePendingOp {
    uint32_t pos, del_len, ins_len, ins_offset;
};
// The edits of one note still to be sent to peers.
struct NotePending {
    Uuid note_id;
    uint64_t edit_time_ns;  // monotonic time of the last local edit; 0 when none
    NotePendingOp ops[NOTE_PENDING_OPS_MAX];
    uint32_t op_count;
    uint8_t bytes[NOTE_PENDING_BYTES_MAX];
    uint32_t bytes_used;
};
int g3_note_body_insert(Note* n, uint32_t pos, const uint8_t* bytes, uint32_t len);
int g3_note_body_delete(Note* n, uint32_t pos, uint32_t len);
int g3_note_body_load_flat(Note* n, const uint8_t* bytes, uint32_t len);
int g3_note_body_flatten(Note* n, uint8_t* out, uint64_t cap, uint32_t* out_len);
// The queued edits of a note; none when it has none.
const NotePending* note_pending_get(const char* note_id);
// Drops every note's queued edits unsent (a participant that left its host).
void note_pending_clear_all(void);
// Typed text reaches the disk without a quit: a changed body is written (in the background,
// through the store's durable write) when its editing ends, or about 2 s after its last edit.
// A write that fails, of a body or a row, is told to the user where they work and tried again
// every 5 s until it goes through. edit_end: editing of the note ended (focus left it).
void note_body_edit_end(const char* note_id);
// At quit, while the database is open: everything still unsaved is written now.
void note_save_all_unsaved(void);
// Per frame: sends the queued edits of each note whose last edit is 500 ms old and saves the note
// (not on a participant); asks for a frame when the next settle is due while edits wait.
void note_tick_all_surfaces(void);
// Forgets the bodies of every note in the mirror of the host's workspaces.
void note_destroy_all_remote_chains(G3Context* ctx);

// ---- A note's fields other than its body travel as mutation items of kind "note": scope = the
// surface id, entity = the note id; an UPSERT carries the fields (48 bytes and the title), a
// DELETE the surface kind alone.
enum { NOTE_MUT_BLOB_MAX = 48 + 255 };
// Sends one UPSERT of the note's current fields, or one DELETE: a host to every participant, a
// participant viewing the host's workspace to the host; otherwise nothing.
void note_mut_send(const Note* n);
void note_mut_send_delete(const Note* n);
// The apply of the "note" kind (is_client 1: a participant into its mirror, 0: the host into its
// own workspaces, saved). A host refuses (false) an id that fails the one id check or belongs to
// a note of another surface, a surface it does not have, fields it could not hold (a rectangle
// not finite or empty, text sizes not finite or negative), a full surface, a short blob and an
// unknown op; a participant ignores the same items (true, nothing changed).
bool note_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Fills the note senders of g_note_sync_hooks and the note broadcasts of a map copy
// (g_wire_map_hooks; a body over 16 KiB goes in chunks) and registers the "note" kind. Once at start-up,
// before the network starts.
void notes_sync_register(void);

// ---- Bodies between peers in chunks of at most NOTE_BODY_CHUNK_BYTES, written straight into a
// temporary file beside the body and moved into place when the last byte came. A transfer is
// active from its chunk at offset 0 until it reaches its total.
enum {
    NOTE_BODY_CHUNK_BYTES = 49152,
    NOTE_BODY_RX_SLOTS = 64,
};
#define NOTE_BODY_MAX_BYTES ((uint64_t)4194304)
// One received chunk from connection `conn` (a transfer belongs to it). Refused (false, nothing written, an active transfer of the note dropped):
// a note id that fails the one id check or names no note on the surface (looked up in the
// host's mirror when `use_mirror`), a total above NOTE_BODY_MAX_BYTES, a chunk past the total,
// a first chunk not at offset 0 or with all slots busy, a later chunk that does not start
// where the previous one ended or carries another total. `out_finished` is set when the body
// file was replaced.
bool note_body_chunk_apply(G3Context* ctx, uint32_t conn, bool use_mirror, uint8_t surface_kind, const char* surface_id,
                           const char* note_id, uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len,
                           bool* out_finished);
// Drops the active transfers of a connection and their temporary files (its link ended).
void note_body_rx_clear(uint32_t conn);
// Streams the note's body file as chunks: `send` gets each (offset, total, bytes, length) in
// order; an empty body is one call with total 0. False when the body cannot be made durable or
// read, or a send failed (the stream stops there).
typedef bool (*NoteBodyChunkFn)(uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len, void* ctx);
bool note_body_send_chunks(const char* note_id, NoteBodyChunkFn send, void* send_ctx);

// ---- Note messages between peers (every one reliable on lane 0). Bodies of the map copy go whole
// up to 16 KiB and in chunks above; body edits go as operations, batched per note.
enum {
    NET_MSG_NOTE_ADD_BULK = 169,    // host to participant: up to 150 note records
    NET_MSG_NOTE_BODY_BULK = 171,   // host to participant: up to 150 whole bodies, 60 KiB together
    NET_MSG_NOTE_BODY_OPS_REQ = 172,  // participant to host: a note's edits
    NET_MSG_NOTE_BODY_OPS = 173,    // host to participant: a note's edits
    NET_MSG_NOTE_ADD = 229,         // host to participant: one note record
    NET_MSG_NOTE_BODY_REQ = 237,    // participant to host: a whole body (answer 239)
    NET_MSG_NOTE_BODY = 238,        // host to participant: a whole body of at most 16 KiB
    NET_MSG_NOTE_BODY_RESP = 239,
};
// One body edit: delete `del_len` bytes at `pos`, then insert `ins_len` bytes there.
struct NoteBodyOp {
    uint32_t pos, del_len, ins_len;
    const uint8_t* ins;  // none when ins_len is 0
};
// Host: one 173 of the ops to every participant but `origin` (0: all); nothing for a count of 0
// or over 64, an op inserting more than 16 KiB, or a frame that does not fit.
void net_host_broadcast_note_body_ops(uint32_t origin, uint8_t surface_kind, const char* surface_id,
                                      const char* note_id, const NoteBodyOp* ops, uint32_t count);
// Participant: one 172 to the host. A count of 0 sends nothing and succeeds; not being joined, a
// count over 64 or a message that does not fit sends nothing and fails.
bool net_client_send_note_body_ops(uint8_t surface_kind, const char* surface_id, const char* note_id,
                                   const NoteBodyOp* ops, uint32_t count);
// Host, the join replay to one connection: every note of the local workspaces and their maps as
// 169 records (150 a message), then each non-empty body in chunks. False (and the status line
// says so) when a send failed; nothing in another role.
bool net_host_send_workspace_notes(uint32_t conn);
// The dispatcher rows of the note messages (169, 171-174, 229, 237-239) and the reset that drops
// a leaving link's transfers (and a participant's unsent edits). Once at start-up, from
// net_register_hooks. A peer's edits apply in order up to one that falls outside the body (the
// host stops there, a participant skips it); records and bodies are read whole before any is
// applied, and one that names no mirrored surface or note changes nothing.
void notes_sync_register_rows(void);
