// piece_chain_store: the body of every sticky note, one file per note in the "content" folder
// of the data directory, handed out as store-backed piece chains by body key. Up to 64 bodies
// are open at once; each caches its file in 64 KiB chunks, collects typing in a 1 MiB insert
// buffer and is written back (through a temporary file and a rename) only when it must.
// Threads: UI thread only.
#pragma once
#include "mapview/piece_chain.h"

#include <stdint.h>

enum {
    PIECE_CHAIN_STORE_SLOTS = 64,
    PIECE_CHAIN_STORE_CHUNKS = 16,
    PIECE_CHAIN_STORE_CHUNK_BYTES = 65536,
    PIECE_CHAIN_STORE_INSERT_BYTES = 1048576,
    // Paths are shorter than this: a data directory of up to 511 bytes, "/content/", a key and
    // ".bin.tmp".
    PIECE_CHAIN_STORE_PATH_MAX = 576,
    PIECE_CHAIN_STORE_KEY_MAX = 46,  // the longest key, "session/" and an id, with its NUL
};

// A body's key names its file. The program's own notes: the note id, "content/<id>.bin". A
// participant's copy of a host's note: "session/<id>", "content/session/<id>.bin", so that a
// host's note and one of the participant's own with the same id never share a body.
#define PIECE_CHAIN_STORE_SESSION_PREFIX "session/"

struct PieceChainStoreChunk {
    uint8_t valid;
    uint64_t start;  // a multiple of PIECE_CHAIN_STORE_CHUNK_BYTES
    uint32_t length;
    uint64_t last_use;
    uint8_t* data;  // PIECE_CHAIN_STORE_CHUNK_BYTES
};

// A slot's buffers (about 2.3 MB) are allocated at its first claim and kept until shutdown.
struct PieceChainStoreSlot {
    uint8_t occupied;
    char chain_id[PIECE_CHAIN_STORE_KEY_MAX];  // the body key
    int32_t fd;  // -1 when closed
    uint64_t file_size;
    int32_t ref_count;
    uint64_t last_use;
    uint8_t dirty;
    uint64_t edits;      // counts changes, so a background write knows whether it is still current
    uint8_t writing;     // a background write of this body is under way
    int32_t write_err;   // errno of the last failed background write; 0 after one that succeeded
    PieceChainStoreChunk chunks[PIECE_CHAIN_STORE_CHUNKS];
    uint8_t* insert_buf;  // PIECE_CHAIN_STORE_INSERT_BYTES
    uint32_t insert_len;
    Piece* pieces;  // PIECE_CHAIN_PIECE_CAP
    PieceChain chain;
    void* memory;  // owns the buffers above
};

// ---- Lifecycle. init creates "<data_dir>/content" when missing and empties its "session"
// folder (a session's copies outlive no run; the folder is made with its first body); 0, or -1
// when the folder cannot be made (logged). shutdown writes every changed body back and closes
// every file.
int piece_chain_store_init(const char* data_dir);
void piece_chain_store_shutdown(void);
const char* piece_chain_store_path(void);
bool piece_chain_store_ready(void);  // initialised and not shut down

// ---- Bodies by key. A key that fails the one key check (as a peer's id may) names no file:
// those calls refuse it (null, or -1) with one warning. Every chain handed out is held
// once more; release drops the hold, the body stays cached until evicted or shut down.
// create: a new, empty body file (the id must not be cached). acquire: an existing body; a
// missing file opens as an empty body. Null when refused or when the file cannot be opened.
PieceChain* piece_chain_store_create(const char* id);
PieceChain* piece_chain_store_acquire(const char* id);
void piece_chain_store_release(const char* id);
void piece_chain_store_mark_dirty(const char* id);
// Writes a changed body back now. 0, or -1 when the write failed (the old file stays, the body
// stays changed in memory, the reason is in piece_chain_store_last_error).
int piece_chain_store_ensure_durable(const char* id);
// Forgets a body without writing it: the id must not be held. 0, or -1 when refused.
int piece_chain_store_destroy(const char* id);
// Moves a finished file into place as the body; a cached body drops its unwritten changes and
// reopens on the new file. 0, or -1 (the old body stays).
int piece_chain_store_replace_file(const char* id, const char* tmp_path);
// ---- Writing in the background, so typing never waits for the disk. save_async copies the
// changed body now and hands it to the store's writer thread, which writes it the same durable
// way (temporary file, flush, rename). 0 when queued or when nothing needs writing, -1 when it
// could not be copied. Every other write of the store, a destroy and a replace first wait for
// the writer, so an older copy never lands over a newer body.
int piece_chain_store_save_async(const char* id);
// Takes the writer's finished work (UI thread, once a frame): a body written and not changed
// since is clean again; a failed write leaves it changed, with the reason kept. Whether any
// write is still under way.
bool piece_chain_store_poll(void);
// Waits until the writer has finished everything handed to it, then polls.
void piece_chain_store_wait_writes(void);
enum { PCS_BODY_CLEAN = 0, PCS_BODY_CHANGED = 1, PCS_BODY_WRITING = 2 };
// Where a body stands: clean (or not cached, or the store not initialised), changed and not being written, or being written.
// *out_err (may be null): errno of its last failed background write, 0 when none.
int piece_chain_store_body_state(const char* id, int* out_err);
// The holds on a cached body; 0 when it is not cached.
int32_t piece_chain_store_holds(const char* id);
// The reason of the last failed file operation ("No space left on device", ...).
const char* piece_chain_store_last_error(void);
int piece_chain_store_last_errno(void);  // the same failure's errno; 0 before any

// ---- Slot operations the piece chain uses. Each I/O failure returns PIECE_CHAIN_ERR_IO.
int pcs_read_file(PieceChainStoreSlot* s, uint64_t pos, uint32_t len, uint8_t* out);
// Appends to the insert buffer (writing the body back first when it would overflow) and marks
// the slot dirty; *out_offset is where the bytes start.
int pcs_insert_append(PieceChainStoreSlot* s, const uint8_t* src, uint32_t len, uint32_t* out_offset);
// Writes the body back and collapses the chain to one piece.
int pcs_flush_slot(PieceChainStoreSlot* s);
int pcs_overwrite_file(PieceChainStoreSlot* s, const uint8_t* src, uint32_t len);
void pcs_mark_dirty(PieceChainStoreSlot* s);
