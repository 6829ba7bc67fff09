// db_query_label_states: states users give labels, kept beside the data in the analytics
// table `label_state_assignments` (entity_key is DuckDB's hash() of the label). Assign and
// unassign one label or a batch, list a user's assignments, tell which labels carry any state,
// purge assignments of states that no longer exist, delete every assignment of a state.
// Every write that can change assignments moves Db.label_state_generation, which keeps label
// tables that depend on label states fresh.
// Owns nothing; lists live in the caller's arena. Threads: UI thread only (main analytics
// connection); the counter is read from any thread with db_label_state_generation.
#pragma once
#include <stdint.h>

struct Arena;
struct Db;

enum {
    LABEL_STATE_BULK_MAX = 4096,    // keys of one bulk assign / unassign
    LABEL_STATE_HAS_ANY_MAX = 512,  // keys of one has-any-state question
};

struct DbLabelStateReq {
    const char* user_id;
    const char* entity_type;
    uint64_t entity_key;
    uint8_t state_id[16];
};
struct DbLabelStateBulkReq {
    const char* user_id;
    const char* entity_type;
    const uint64_t* entity_keys;
    uint64_t count;
    uint8_t state_id[16];
};
struct LabelStateAssignment {
    uint8_t user_id[16];
    char* entity_type;
    uint64_t entity_type_len;
    uint64_t entity_key;
    uint8_t state_id[16];
};
struct DbLabelStateAssignmentList {
    LabelStateAssignment* items;
    uint64_t count;
};
struct LabelHasAnyState {
    uint64_t entity_key;
    uint8_t has_state;
};
struct LabelHasAnyStateList {
    LabelHasAnyState* items;
    uint64_t count;
};
struct DbLabelStateUserReq {
    const char* user_id;
};

// The counter as last moved by any thread.
uint64_t db_label_state_generation(Db* db);

// 0 (with *changed = 1, also when nothing was there to delete), -1 database, -2 a missing
// field (empty user or type, key 0, all-zero state).
int db_assign_label_state(Db* db, Arena* arena, const DbLabelStateReq* req, uint8_t* changed);
int db_unassign_label_state(Db* db, Arena* arena, const DbLabelStateReq* req, uint8_t* changed);
// One transaction over 1..4096 keys (keys of 0 skipped): all or nothing; the counter moves
// once after the commit. *written: rows executed.
int db_assign_label_state_bulk(Db* db, Arena* arena, const DbLabelStateBulkReq* req, uint64_t* written);
int db_unassign_label_state_bulk(Db* db, Arena* arena, const DbLabelStateBulkReq* req, uint64_t* written);
int db_list_all_label_state_assignments(Db* db, Arena* arena, const DbLabelStateUserReq* req,
                                        DbLabelStateAssignmentList* out);
// The same assignments as (label key, state id) pairs only, read a result chunk at a time: for
// a caller that scans all of them (the cell-state panel's rebuild). out_keys and out_states
// (16 bytes per pair, zero for a stored id that is not one) live in `arena`.
int db_list_label_state_keys(Db* db, Arena* arena, const DbLabelStateUserReq* req, uint64_t** out_keys,
                             uint8_t (**out_states)[16], uint64_t* out_count);
// The same pairs handed to `fn` as they are read, in runs of rows with one state id: `state`
// its 16 bytes (zero for a stored id that is not one), `keys` the run's label keys (0 for a
// missing one), both valid during the call only. Runs end where the id text changes or a
// result chunk ends, so two runs may carry the same id. Returns as the listing does; nothing
// is kept in `arena`.
typedef void (*LabelStateKeyRunFn)(void* ctx, const uint8_t state[16], const uint64_t* keys, uint64_t count);
int db_scan_label_state_keys(Db* db, Arena* arena, const DbLabelStateUserReq* req, LabelStateKeyRunFn fn,
                             void* ctx);
// One answer per requested key (1..512), in request order; the state id is not read.
int db_get_label_has_any_state(Db* db, Arena* arena, const DbLabelStateBulkReq* req, LabelHasAnyStateList* out);
// Deletes the user's assignments whose state is not one of the user's states (all of them
// when the user has none). *purged (may be NULL): rows deleted.
int db_purge_orphan_label_state_assignments(Db* db, Arena* arena, const char* user_id, uint64_t* purged);
// Every user's assignments of one state.
int db_delete_state_assignments(Db* db, const char* state_id);
// Start-up: the purge above for the local user, reported on standard error; never stops.
void label_states_boot_sweep(Db* db, const char* user_id);
