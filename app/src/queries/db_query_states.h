// db_query_states: the rows of a user's states, tables `states`, `state_derived_nodes` (the
// condition tree) and `state_actions`: list every state with its tree and actions (repairing
// reference cycles on the way), create, rewrite and delete a state.
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include "queries/db_query_cells.h"
#include "queries/db_query_workspaces.h"

#include <stdint.h>

struct Arena;
struct Db;

enum {
    STATE_NODES_MAX = 128,   // nodes of one state, listed and written
    STATE_ACTIONS_MAX = 8,   // actions of one state, listed and written
};

struct DbStateAction {
    int32_t action_kind;
    const char* value_name;
    const char* value_text;
};

struct DbStateRow {
    uint8_t id[16];
    uint8_t user_id[16];
    char* name;
    uint64_t name_len;
    uint32_t color;
    int32_t expr_type;
    int32_t attribute_axis;
    DbDerivedNode nodes[STATE_NODES_MAX];
    int32_t node_count;
    DbStateAction actions[STATE_ACTIONS_MAX];
    int32_t action_count;
    char* created_at;
    char* updated_at;
};
struct DbStateList {
    DbStateRow* rows;
    uint64_t count;
};

struct DbStateReq {
    const char* user_id;
    uint8_t id[16];  // create: all zero asks for a new id
    const char* name;
    uint32_t color;
    uint32_t expr_type;
    uint32_t attribute_axis;
    const DbDerivedNode* nodes;
    uint32_t node_count;
    const DbStateAction* actions;
    uint32_t action_count;
};

// By name. 0; -2 a user id that is not an id; -1 database; -6 a stored row that cannot be
// decoded (no rows then). A REF that would close a cycle among the listed states is dropped,
// printed and stored as ''.
int db_list_states(Db* db, Arena* arena, const DbUserReq* req, DbStateList* out);
// -2 before anything is written for an empty name, a bad user id, more than 128 nodes or 8
// actions, or a condition whose operator is outside 0..5 or value type outside 0..2.
int db_create_state(Db* db, Arena* arena, const DbStateReq* req, uint8_t out_id[16]);
// As create; -3 when the user has no state with that id (nothing changed).
int db_update_state(Db* db, Arena* arena, const DbStateReq* req, uint8_t* out_flag);
// For each of `count` id texts, whether a state row has that id (of any user: the map tables
// refer to states by id alone). 0; -1 database (out_stored then says nothing).
int db_states_stored(Db* db, const char* const* ids, int32_t count, uint8_t* out_stored);
// The user's state row (its nodes and actions go with it), then, only when a row was
// removed, its label-state assignments. 0 also when nothing matched.
int db_delete_state(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag);
