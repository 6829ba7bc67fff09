// piece_chain: the text buffer of a sticky note's body. A piece table: the body is an ordered
// list of runs, each taken from a base (the note's body file, or a base buffer in memory) or
// from an append-only insert buffer, so edits never move body bytes. Bytes are opaque;
// positions and lengths are byte counts. Threads: UI thread only.
#pragma once
#include <stdint.h>

enum {
    PIECE_CHAIN_PIECE_CAP = 16384,
    PIECE_CHAIN_CHUNK_BYTES = 1048576,  // a store-backed insert goes in chunks of this size
    // An insert that would take a body past this is refused: a note is text a person types,
    // and the editor and every peer need room for two copies of it.
    PIECE_CHAIN_EDIT_MAX_BYTES = 4 * 1024 * 1024,
};

// Return codes of the operations that may touch the disk.
enum {
    PIECE_CHAIN_OK = 0,
    PIECE_CHAIN_ERR_IO = -1,         // a write-back or read failed; the body is unchanged
    PIECE_CHAIN_ERR_TOO_LARGE = -2,  // the edit would take the body past PIECE_CHAIN_EDIT_MAX_BYTES
};

enum { PIECE_ORIGIN_FILE = 0, PIECE_ORIGIN_INSERT = 1 };

struct Piece {
    uint8_t origin;   // PIECE_ORIGIN_FILE or PIECE_ORIGIN_INSERT
    uint64_t offset;  // where the run starts in its source
    uint32_t length;  // always > 0
};

struct PieceChainStoreSlot;

struct PieceChain {
    PieceChainStoreSlot* slot;  // none for an in-memory chain
    Piece* pieces;
    uint32_t piece_count;
    uint32_t piece_cap;
    // The body length, kept by every edit: a keystroke must not walk 16,384 pieces to learn it.
    // piece_chain_assert_invariants checks it against the sum of the pieces.
    uint32_t total_len;
    // Changes with every change of the body (0 until first asked for): a reader that kept a copy
    // learns from it, without reading the body, whether its copy is still the body.
    uint64_t version;
    // In-memory chain only: caller-owned buffers.
    uint8_t* base;
    uint32_t base_len;
    uint32_t base_cap;
    uint8_t* insert;
    uint32_t insert_len;
    uint32_t insert_cap;
};

// ---- Queries. A null chain is fatal in every function.
uint32_t piece_chain_len(const PieceChain* pc);

// A number that no other body and no earlier state of this body had: equal between two calls
// only while the body did not change in between.
uint64_t piece_chain_version(PieceChain* pc);
// Gives the body a new version: called by every change of its bytes.
void piece_chain_touch(PieceChain* pc);

// Copies `len` body bytes from `pos` into `out`; a range past the body is fatal. 0, or
// PIECE_CHAIN_ERR_IO when the body file could not be read (`out` is then zero-filled).
int piece_chain_read(PieceChain* pc, uint32_t pos, uint32_t len, uint8_t* out);

// Copies the whole body into `out` (capacity `out_cap`, which must hold it) and sets *out_len.
int piece_chain_flatten(PieceChain* pc, uint8_t* out, uint64_t out_cap, uint32_t* out_len);

// ---- Edits. An in-memory chain fails fatally past its capacities; a store-backed chain writes
// its body back and starts again from one piece. When that write-back fails the edit is
// refused (PIECE_CHAIN_ERR_IO) and the body stays as it was.
// Makes the body equal to the bytes (store-backed: replaces the body file).
int piece_chain_load_flat(PieceChain* pc, const uint8_t* src, uint32_t len);
// Inserts so that the bytes begin at `pos` (pos may equal the length: append).
int piece_chain_insert(PieceChain* pc, uint32_t pos, const uint8_t* src, uint32_t len);
int piece_chain_delete(PieceChain* pc, uint32_t pos, uint32_t len);

// Fatal when a piece is empty, of an unknown origin or runs past its source.
void piece_chain_assert_invariants(const PieceChain* pc);
