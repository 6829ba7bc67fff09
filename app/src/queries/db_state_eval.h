// db_state_eval: turns the condition trees of a map's legend states into SQL text that the cells
// and state-counts statements splice in: per-condition flag columns, one 0/1 column per state,
// the joins of the value serve tables that conditions read, the legend bit masks and the CASE
// naming the first legend state that holds. Pure text generation into the caller's arena.
// Threads: any thread; owns nothing.
#pragma once
#include <stdint.h>

struct Arena;
struct DbStateAction;  // db_query_states.h

enum {
    STATE_EVAL_MAX_STATES = 64,        // states of one call, and legend bits of the masks
    STATE_EVAL_MAX_VALUE_ASSETS = 8,   // value assets conditions may read
    STATE_EVAL_MAX_DEPTH = 16,         // levels of a condition tree (root at depth 0)
    STATE_EVAL_MAX_NODES = 128,        // nodes of one state
};

// One node of a state's condition tree as it is stored, loaded and evaluated. Node 0 is the
// root; the children of a node are the child_count consecutive nodes from first_child. Texts
// are NUL-terminated and borrowed; NULL counts as empty.
enum {
    DERIVED_NODE_AND = 0,
    DERIVED_NODE_OR = 1,
    DERIVED_NODE_NOT = 2,
    DERIVED_NODE_REF = 3,
    DERIVED_NODE_COND = 4,
    DERIVED_NODE_INERT = 5,      // evaluates as false; a legend entry of only these gets no bit
    DERIVED_NODE_GROUP = 6,
    DB_DERIVED_NODE_CONDITION = DERIVED_NODE_COND,
    DERIVED_OP_RANGE = 5,
    DERIVED_OP_MAX = 5,          // conditions: 0 > 1 < 2 >= 3 <= 4 = 5 range
    DERIVED_VALUE_TYPE_MAX = 2,  // 0 text, 1 number, 2 date
};
struct DbDerivedNode {
    int32_t node_type;         // 0 AND, 1 OR, 2 NOT, 3 REF, 4 condition, 6 GROUP; others false
    const char* ref_state_id;  // REF: the referenced state's id text
    int32_t parent_idx;        // -1 for the root
    int32_t first_child;
    int32_t child_count;
    uint8_t negated;
    uint8_t op_and;            // GROUP: 1 AND, 0 OR
    const char* attribute;     // COND: column or value name
    int32_t op;
    const char* value;
    const char* range_from;
    const char* range_to;
    int32_t value_type;        // 0 text, 1 number, 2 date (YYYY-MM-DD)
    const char* asset_id;      // COND: data file or value asset; empty: the row data file
};

// One state as the SQL generators receive it (flattened from a runtime state). Only id,
// expr_type and the nodes are read by the evaluation; the rest travels with it.
struct DbStateDef {
    const char* id;
    const char* name;
    int32_t color;
    int32_t list_index;
    int32_t expr_type;         // 2 keeps the state out of the legend masks
    uint8_t attribute_cols;    // 1 when the state's attribute axis is the column axis
    DbDerivedNode* nodes;
    int32_t node_count;        // at most STATE_EVAL_MAX_NODES
    DbStateAction* actions;
    int32_t action_count;
};

// A value asset conditions may read: its id text and the value names of its serve table.
struct StateEvalValueAsset {
    const char* id;
    const char** columns;
    int32_t column_count;
};

// Every text lives in the caller's arena and is "" when nothing was emitted.
struct StateEvalOut {
    const char* col_cond_cols;          // ", bool_or(cond) AS sm_i_nj" per column-side condition
    const char* row_cond_cols;          // the same per row-side condition
    // ", cond AS sm_i_nj": the same flags of a side read row by row, ungrouped (one-file map).
    const char* col_cond_plain_cols;
    const char* row_cond_plain_cols;
    const char* entity_cond_cols;       // matrix map: ", cond AS sm_i_nj"
    const char* col_cond_zero_cols;     // ", 0 AS sm_i_nj" for the same nodes, same order
    const char* row_cond_zero_cols;
    const char* entity_cond_zero_cols;
    // ", expr AS sm_i" (and ", whole AS wcm_i" under object grain) of the states that read no
    // other state, and ", cond AS sm_i_cj", the conditions of those that do (see state_ctes).
    const char* state_cols;
    const char* value_joins;            // one " LEFT JOIN serve_... VAk ON ...\n" per value asset read
    const char* rule_mask_expr;         // "(... | ...) AS rule_mask" or ""
    const char* whole_cell_mask_expr;   // "(...) AS whole_cell_mask" or "" (STATE_EVAL_GRAIN_OBJECT only)
    const char* state_index_case;       // "CASE WHEN JD.sm_i = 1 THEN p ... ELSE NULL END" or ""
    // States that read other states are computed after the joined select, one nested select
    // per step of the reference order: ", JoinedData AS (SELECT *, <step n> FROM (... (SELECT *,
    // <step 1> FROM JoinedStates0) _s1 ...) _s<n-1>)\n", or "" when no state reads another.
    // The caller names its joined select state_eval_joined_name() and appends this text right
    // after it.
    const char* state_ctes;
    uint8_t has_rule_mask;
    const char* state_col_names[STATE_EVAL_MAX_STATES];  // "sm_%d" per evaluated position
    const char* state_ids[STATE_EVAL_MAX_STATES];        // the state id at each position
    int32_t state_col_count;
};

// The grain of an evaluation. Under object grain each state has a per-object column sm_i and a
// whole-cell column wcm_i (what a reference to the state reads). The cells query reports every
// state's whole-cell bit; the state counts read wcm_i only through references, and a window
// column per state over every object is the largest cost of their statement.
enum {
    STATE_EVAL_GRAIN_CELL = 0,
    STATE_EVAL_GRAIN_OBJECT = 1,         // wcm_i for every state, and whole_cell_mask_expr
    STATE_EVAL_GRAIN_OBJECT_COUNTS = 2,  // wcm_i only for states a REF names; no whole_cell_mask_expr
};

// Builds `out` for the states a map can evaluate and its legend in paint order (a legend
// position is a bit of the masks; bits stop at 64). `object_grain` is a STATE_EVAL_GRAIN_*. Referenced states are evaluated first,
// each once: a REF reads the referenced state's column, so the text grows linearly with a
// chain of references.
// A state caught in a reference cycle, one whose tree is 16 or more levels deep, and one whose
// expression would not fit CELLS_SQL_CAP are left out (one line on stderr each kind); REFs to
// them evaluate as false. States and their texts may come from the database or a peer: nothing
// in them reaches a fatal check. Fatal: NULL arena or out, more than 64 states, a negative or
// over-8 value_asset_count, NULL value_assets with a count.
void state_eval_build(Arena* arena, const DbStateDef* states, int32_t state_count,
                      const char* const* legend_state_ids, int32_t legend_count, uint8_t is_matrix,
                      uint8_t object_grain, const char* row_asset_id, const char* col_asset_id,
                      const StateEvalValueAsset* value_assets, int32_t value_asset_count, StateEvalOut* out);

// The name of the caller's joined select: "JoinedData", or "JoinedStates0" when state_ctes
// computes the states that read other states on top of it (a zeroed out counts as none).
inline const char* state_eval_joined_name(const StateEvalOut* out)
{
    return out->state_ctes && out->state_ctes[0] ? "JoinedStates0" : "JoinedData";
}
// Deep copy of a state array into `arena` for a worker job: every text of every state, node
// and action is copied (a NULL text stays NULL). A state whose node or action pointer and
// count disagree is fatal ("clone_state_request_strings: ptr/count mismatch on input").
void state_eval_clone_states(Arena* arena, DbStateDef** states, int32_t* state_count);
