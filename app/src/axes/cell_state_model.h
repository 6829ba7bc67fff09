// cell_state_model: the states users put on single cells by hand, held in memory. Two stores:
// the own store (the local user's rows of cell_state_assignments) and the remote store (a joined
// participant's copy of the host's); every read for display goes to the active one. A cell is
// its row and column label hashes; every change of a store raises the cells' `cell_revision`.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

enum {
    MAX_MANUAL_STATE_ASSIGNMENTS = 9999999,  // loaded into a store or copied into one request
    MANUAL_STATE_ENTITY_ID_CAP = 64,
};

// One cell and its state ids in the order they were added, no duplicates, never empty.
struct ManualStateCell {
    uint64_t row_hash, col_hash;
    Uuid* state_ids;  // stb_ds
};
// stb_ds hash map entry: cells whose keys collide share a bucket, each cell its own entry, so a
// lookup compares both hashes.
struct ManualStateBucket {
    uint64_t key;
    ManualStateCell* value;  // stb_ds
};
struct ManualStateStore {
    ManualStateBucket* map;
    int64_t cell_count;
    int64_t id_count;
    uint64_t revision;  // raised by every change, so a reader can keep what it derived until then
};

// row_hash XOR (col_hash x 0x9E3779B97F4A7C15), modulo 2^64.
uint64_t manual_state_key(uint64_t row_hash, uint64_t col_hash);

// ---- The two stores and the active one (the remote store while joined to a host).
ManualStateStore* manual_state_store_own(void);
ManualStateStore* manual_state_store_remote(void);
ManualStateStore* manual_state_active_store(void);

// ---- Changes. A NULL store, a hash of 0 or the nil or an empty id is fatal. add / remove answer
// whether the store changed; a change raises cell_revision, a repeat leaves it alone. An entry
// whose last id goes is deleted.
bool manual_state_add_to(ManualStateStore* store, uint64_t row_hash, uint64_t col_hash, const char* state_id);
bool manual_state_remove_from(ManualStateStore* store, uint64_t row_hash, uint64_t col_hash, const char* state_id);
// Removes the id from every cell (memory only); raises cell_revision.
void manual_state_prune_state(ManualStateStore* store, const char* state_id);
// Frees every cell and leaves the store empty; raises cell_revision.
void manual_state_store_clear(ManualStateStore* store);

// ---- Reads from the active store. A hash of 0 is fatal.
// The cell's ids and their count (NULL and 0 when none); valid until the next change.
const Uuid* get_manual_state_ids(uint64_t row_hash, uint64_t col_hash, int32_t* out_count);
bool has_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id);

// The 16 lower-case hex digits of FNV-1a 64 over row_hash, col_hash (8 bytes each, least
// significant first) and at most 36 bytes of the id. A NULL out or id is fatal.
void manual_state_entity_id(char out[MANUAL_STATE_ENTITY_ID_CAP], uint64_t row_hash, uint64_t col_hash,
                            const char* state_id);
