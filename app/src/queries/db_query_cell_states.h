// db_query_cell_states: states users give single cells by hand, table
// `cell_state_assignments` of the application database (a cell is its row and column label
// hashes, stored with the bits of the unsigned values). Insert or delete one assignment, one
// state for many cells in one transaction, and list a user's assignments.
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct Arena;
struct Db;

struct DbCellStateReq {
    const char* user_id;
    uint64_t row_hash;
    uint64_t col_hash;
    uint8_t state_id[16];
};
struct CellStateAssignment {
    uint8_t user_id[16];
    uint64_t row_hash;
    uint64_t col_hash;
    uint8_t state_id[16];
};
struct CellStateAssignmentList {
    CellStateAssignment* items;
    uint64_t count;
};
struct DbCellStateUserReq {
    const char* user_id;
};

// 0 with *changed = 1 (also when the row was already there / not there); -2 empty user or a
// hash of 0; -1 database (a state that does not exist fails on its key).
int db_assign_cell_state(Db* db, Arena* arena, const DbCellStateReq* req, uint8_t* changed);
int db_unassign_cell_state(Db* db, Arena* arena, const DbCellStateReq* req, uint8_t* changed);
// One transaction (nested in the caller's): all or nothing. Cells with a hash of 0 are
// skipped; *written counts the cells stepped.
int db_assign_cell_state_bulk(Db* db, Arena* arena, const char* user_id, const uint64_t* row_hashes,
                              const uint64_t* col_hashes, uint64_t count, const uint8_t state_id[16],
                              uint64_t* written);
int db_unassign_cell_state_bulk(Db* db, Arena* arena, const char* user_id, const uint64_t* row_hashes,
                                const uint64_t* col_hashes, uint64_t count, const uint8_t state_id[16],
                                uint64_t* written);
int db_list_all_cell_state_assignments(Db* db, Arena* arena, const DbCellStateUserReq* req,
                                       CellStateAssignmentList* out);
