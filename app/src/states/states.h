// states: the local user's states (named, coloured categories with a condition tree) in their
// runtime, flat and byte forms and every conversion between them and the database rows; the
// runtime list in G3Context and its loads; keeping the current view's legend lists free of
// deleted states. Owns the states arena that holds the root nodes of the runtime trees.
// Threads: UI thread only (the conversions themselves touch no shared state).
#pragma once
#include "model/ports_collab.h"
#include "core/app_string.h"
#include "queries/db_query_states.h"
#include "queries/db_state_eval.h"

#include <stdint.h>
#include "model/ports_states.h"

struct Arena;
struct G3Context;

enum {
    STATE_TREE_LEVELS_MAX = 64,  // levels of a condition tree, the root's included
    STATE_WIRE_ID_CAP = 37,      // bytes of an id text, at most 36 characters
    STATE_WIRE_TEXT_CAP = 256,   // bytes of a name, column, value or action text
    STATE_WIRE_TIME_CAP = 64,    // bytes of a created or updated time text
};

// ---- Runtime form --------------------------------------------------------------------------
// One node of a condition tree. Node types and operator texts are those of db_state_eval.h
// (0 AND, 1 OR, 2 NOT, 3 REF, 4 COND, 5 FALLBACK, 6 BLOCK; ">", "<", ">=", "<=", "=", "range").
struct DerivedTreeNode {
    int32_t node_type;
    Uuid ref_state_id;           // REF: the referenced state, else empty
    DerivedTreeNode* children;   // stb_ds, by value, in stored order; freed by derived_tree_free
    uint8_t negated;
    uint8_t op_and;              // BLOCK: 1 all children, 0 any child
    Text attribute;              // COND fields
    Text op;
    Text value;
    Text range_from;
    Text range_to;
    int32_t value_type;          // 0 text, 1 number, 2 date
    Uuid asset_id;               // empty: none
};

// One state of the runtime list. Only the first stored action is kept.
struct State {
    Uuid id;
    Text name;
    uint32_t color;          // red in the lowest byte
    int32_t list_index;      // position at the last load; a state added later takes the length
    int32_t expr_type;
    int32_t attribute_axis;  // 1 rows, 2 columns
    DerivedTreeNode* tree;   // root (in the states arena) or NULL
    int32_t action_kind;     // 0: no action
    Text value_name;
    Text value_text;
};

// ---- Flat form and its byte encoding (StateBody) ----------------------------------------------
// Texts are NUL-terminated within their arrays: the array widths are the cuts every conversion
// applies.
struct DerivedNode {
    uint8_t node_type;
    char ref_state_id[STATE_WIRE_ID_CAP];
    int32_t parent_idx;   // -1 for the root
    int32_t first_child;  // meaningful in breadth-first arrays
    int32_t child_count;
    uint8_t negated;
    uint8_t op_and;
    char attribute[STATE_WIRE_TEXT_CAP];
    uint8_t op;           // operator code 0..5
    char value[STATE_WIRE_TEXT_CAP];
    char range_from[STATE_WIRE_TEXT_CAP];
    char range_to[STATE_WIRE_TEXT_CAP];
    uint8_t value_type;
    char asset_id[STATE_WIRE_ID_CAP];
};
struct StateAction {
    uint8_t action_kind;
    char value_name[STATE_WIRE_TEXT_CAP];
    char value_text[STATE_WIRE_TEXT_CAP];
};
// About 144 KB: never on the stack. state_wire_record gives each use its own static record.
struct StateWire {
    char id[STATE_WIRE_ID_CAP];
    char name[STATE_WIRE_TEXT_CAP];
    int32_t color;
    uint8_t expr_type;
    uint8_t attribute_axis;  // 0 rows, 1 columns
    int32_t node_count;      // 0..128
    DerivedNode nodes[STATE_NODES_MAX];
    char created_at[STATE_WIRE_TIME_CAP];
    char updated_at[STATE_WIRE_TIME_CAP];
    int32_t action_count;    // 0..8
    StateAction actions[STATE_ACTIONS_MAX];
};
enum StateWireUse {
    STATE_WIRE_EDITOR_SAVE = 0,
    STATE_WIRE_HOST_REBROADCAST = 1,
    STATE_WIRE_SNAPSHOT_ENCODE = 2,
    STATE_WIRE_MUTATION_DECODE = 3,
    STATE_WIRE_USES = 4,
};
// The module's one static record for that use (the same record on every call).
StateWire* state_wire_record(StateWireUse use);

// ---- Operators. Any code outside 0..5 reads "="; any unknown text codes as 4 ("=").
const char* state_op_text_from_code(int32_t code);
int32_t state_op_code_from_text(const char* text);

// ---- Database rows to runtime form.
// Builds one state into `out` (zeroed first; list_index is the caller's). The first row whose
// parent is -1 is the root, allocated from the states arena; rows no chain of parents connects
// to it are ignored; a subtree deeper than 64 levels is left out with one line on stderr.
void parse_state_from_db(State* out, const DbStateRow* row);
// Builds the subtree of rows[index] at `depth` into `out`; false, building nothing, for a depth
// of 64 or more.
bool build_derived_into(DerivedTreeNode* out, const DbDerivedNode* rows, int32_t row_count, int32_t index,
                        int32_t depth);
// The COND fields of `out` from one row (texts cut to 255, ids kept only when valid or all-zero).
void derived_cond_from_db(DerivedTreeNode* out, const DbDerivedNode* row);

// ---- Flattening and the other conversions.
// Breadth first from the root, at most 128 nodes (each node's kept children consecutive from
// first_child); one action only when its kind is 1 and its value name is set. Strings point
// into `st` or into `arena`.
void state_to_db_request(Arena* arena, const State* st, DbStateDef* out);
void runtime_state_to_wire(Arena* arena, const State* s, StateWire* out);
// Every field but id, created_at and updated_at (left as they are).
void db_create_req_fields_to_wire(const DbStateReq* req, StateWire* out);
// The row's strings point into `src`, which must outlive it; an id text that is not an id
// leaves 16 zero bytes.
void wire_state_to_dbstate(const StateWire* src, DbStateRow* out);
// The write request of a peer's state for the local user; the node and action rows live in
// `arena`, the strings in `src`. An id text that is not an id leaves the id zero (a create then
// mints one).
void db_state_req_from_wire(Arena* arena, const StateWire* src, const char* user_id, DbStateReq* out);

// ---- StateBody. encode: false when a text is 256 bytes or longer, more than 128 nodes or 8
// actions, or the writer runs out of room. decode: fills `out` (zeroed first); false, for a body
// to be refused as a whole, when it ends early, an id, reference or asset id is over 36 bytes, a
// time over 63, more than 128 nodes or 8 actions, or a node reachable from the root sits 64 or
// more levels down. Nodes in a parent cycle or below a parent outside the body are unreachable,
// as at load, and do not refuse it.
bool state_wire_encode(NetWb* wb, const StateWire* s);
bool state_wire_decode(NetRb* rb, StateWire* out);

// ---- The runtime list (G3Context `states`).
// Lists the local user's states and loads them; a failed listing keeps the list (one line).
void reload_states_from_db(void);
// Replaces the list: in place (names, colours, trees, actions; each root node reused) when the
// ids and expression types match position by position, else a full rebuild that empties the
// states arena. Then, with a map open, the cell window, empty-cell colour, legend lists, state
// counts and (participant) cell data are refreshed; last the legend panels rebuild their rows.
void ui_load_flat_states(const DbStateRow* rows, int64_t count);
// After any change of the list: with a map open, the cell window, empty-cell colour, legend
// lists, state counts and (participant) cell data; then the legend panels' rows.
void states_refresh_after_change(void);
// The list and its length (NULL and 0 when empty).
const State* states_runtime_list(int32_t* out_count);
// The state whose id equals `id` over 36 characters, or NULL.
const State* state_find_by_id(const char* id);

// ---- The current view's legend lists lose every entry whose state is not in the list (one
// WARN line per removed entry); order and flags of the rest stay.
void refresh_legend(void);
void refresh_comp_legend(void);

// ---- Tree walks.
// Appends the REF targets of the tree not yet among ids[0, *count) (at most `cap`; an empty
// reference is no target) and sets *added when it appended. A REF's children are not visited.
void collect_derived_refs(const DerivedTreeNode* node, Uuid* ids, int32_t* count, int32_t cap, bool* added);
bool state_tree_has_fallback(const DerivedTreeNode* node);
// Frees the child arrays below `node`, depth first; the node itself stays.
void derived_tree_free(DerivedTreeNode* node);

// ---- Message 102: the host's legend counts for a participant. The reader takes the body after
// the kind byte: map id (str8, under 64 bytes), reserved u32, pair count u32 (at most 256), then
// per pair state id (str8, at most 36 bytes), count u32 and panel byte (0 legend, 1 overlay).
enum {
    STATE_COUNTS_MSG_KIND = 102,
    STATE_COUNTS_MSG_PAIRS_MAX = 256,
    STATE_COUNTS_MSG_MAP_ID_CAP = 64,
    NET_STATE_COUNTS_PANEL_LEGEND = 0,
    NET_STATE_COUNTS_PANEL_COMP_LEGEND = 1,
};
struct StateCountsPair {
    char state_id[UUID_TEXT_SIZE];
    uint32_t count;
    uint8_t panel;
};
struct StateCountsMsg {
    char map_id[STATE_COUNTS_MSG_MAP_ID_CAP];
    uint32_t pair_count;
    StateCountsPair pairs[STATE_COUNTS_MSG_PAIRS_MAX];
};
// False, for a message to be refused whole, when it breaks the limits above, ends early, has
// bytes left over or names a panel other than 0 and 1.
bool state_counts_msg_decode(const uint8_t* body, uint32_t len, StateCountsMsg* out);
// A participant installs the host's counts of the open map: both tables are rebuilt from the
// pairs (ids that are not ids are skipped; a later pair of one id and panel wins). Counts for
// another map change nothing. NULL map id, or NULL pairs with a count, is fatal.
void net_client_apply_state_counts(const char* map_id, const StateCountsPair* pairs, int32_t count);

// ---- Editing and sync. By role: local (alone, or a participant in its own workspace) writes
// the database; a host writes it, reloads the list and sends the change; a participant in the
// host's workspace changes its list at once and sends the change. In a session a state whose
// body would be over 65,535 bytes is refused before anything is written (status line).
enum {
    NET_MSG_STATES_SNAPSHOT = 131,
    STATES_SNAPSHOT_MAX = 256,       // states message 131 carries at most
    STATE_BODY_WIRE_MAX = 65535,     // bytes of a body one item carries
};
// True when saved (a participant: applied and sent). out_id (may be NULL) gets the id.
bool es_native_create_state(const DbStateReq* req, uint8_t out_id[16]);
bool es_native_update_state(const DbStateReq* req);
bool es_native_delete_state(const uint8_t id[16]);
bool delete_state_by_id(const char* state_id);
// The runtime list: replace (same id over 36 characters, keeping its list_index) or append, then
// refresh. A delete of an id not in the list does nothing at all.
void ui_apply_state_upsert(const StateWire* src);
void ui_apply_state_delete(const char* state_id);
// Removes a deleted state from every map of every workspace (local and mirrored), the pending
// state filter, the label-state mirror, the manual cell states and the label marks. Local maps
// that changed are marked dirty; mirrored ones change in memory only.
void g3_cascade_sanitise_for_state_delete(G3Context* ctx, const char* sid);
// One kind-2 item (UPSERT with the body, DELETE without) when in a session.
void state_mut_send(uint8_t op, const StateWire* wire, const char* id);
bool state_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Message 131 with the first states of the list that fit (at most 256); the count says how many.
// False only when the header does not fit. *out_written (may be NULL): the states it holds.
bool net_host_encode_states_snapshot(uint8_t* out, uint32_t cap, uint32_t* out_len, int32_t* out_written);
// The join replay: message 131, then the states it could not carry as kind-2 UPSERT frames, in
// list order. False when a send failed.
typedef bool (*StatesSendFn)(const uint8_t* bytes, uint32_t len, void* send_ctx);
bool states_send_initial_sync(StatesSendFn send_fn, void* send_ctx);
// Participant: the staging of message 131 and its reader (false: nothing applied).
void state_snapshot_begin(uint32_t count);
void net_client_apply_state_snapshot_entry(const StateWire* s);
void state_snapshot_end(void);
void ui_apply_state_snapshot(const StateWire* items, int32_t count);
bool net_read_states_snapshot(NetRb* rb);
void states_sync_register_kinds(void);

// ---- The current view's legend lists, replaced by a legend panel's reorder. The map turns dirty
// unless a save is replaying; a participant stages the first 64 entries for the host.
enum { LEGEND_VIEW_STAGE_MAX = 64 };
void ui_update_legend_order(const LegendEntry* entries, int32_t count);
void ui_update_comp_legend_order(const LegendEntry* entries, int32_t count);
// The map toolbar's reset: every map of the workspace reloaded from the database, the open map
// opened again clean, the context selection cleared and the sort panel's edit ended. Needs an
// open workspace and map (programming error otherwise). True.
bool reset_map_button(void);

// ---- Start-up: fills the states, legend and view hooks this module and the legend module serve
// and registers the legend_order mutation kind. Once, before the network starts.
void states_register_hooks(void);

// The id (taken only at 36 characters, else the empty id) becomes G3Context.editing_state_id;
// a state of the list with that id opens in the editor. An empty id is fatal.
void open_state_editor(const char* state_id);

