// The states: the runtime list and its trees, the flat record and its byte encoding, the
// conversions between them and the database rows, and the loads of the list.
#include "states/states.h"
#include "states/ui_bookmarks.h"

#include "axes/labels.h"
#include "model/ports_collab.h"
#include "model/registry.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "states/states_testing.h"
#include "states/view.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Keeps the list of states in memory and converts a state between four forms: database row,
// runtime State with a tree of conditions, flat StateWire record, and the bytes of a message. Rows
// enter through ui_load_flat_states, which updates the list in place when ids and expression types
// match and rebuilds it otherwise, then refreshes legends, counts and panels. On the way out,
// state_to_db_request flattens a tree breadth first, and the wire record is filled from that
// result, so both share one node order and one node limit. Tree roots live in the module's arena
// while child arrays are stb_ds heap arrays, so trees must be freed before the arena is reset.
OS_FATAL_MODULE(states, "app/src/states/states.cpp")

#define CHECK(cond, msg) OS_CHECK(states_fatal, cond, msg)

namespace {

// A text's position is its code in database rows and in message bytes, so reordering the table
// would change the meaning of stored states. New operators belong at the end, together with
// DERIVED_OP_MAX.
const char* const STATE_OP_TEXTS[] = {">", "<", ">=", "<=", "=", "range"};
const int32_t STATE_OP_DEFAULT = 4;  // "="

// State of this module that outlives a call. The list itself is not here but in G3Context, and its
// trees point into this arena.
struct StatesModule {
    // Root nodes of the runtime trees. Only a full rebuild of the list empties it; an in-place
    // load reuses each state's root, so loading after every edit does not grow it.
    Arena arena;
    // One record per use, handed out by state_wire_record.
    StateWire wires[STATE_WIRE_USES];
    // It grows until a test reset, so states__build_tree compares it before and after a build to
    // learn whether that build cut something.
    uint32_t cut_subtrees;  // subtrees left out for depth, counted by build_derived_into
    // Rebuilds of the whole list, loads of an empty list included; in-place loads do not count.
    uint32_t full_loads;
};
StatesModule s_states;

// ---- Helpers ------------------------------------------------------------------------------------

void states__copy(char* dst, size_t cap, const char* src)
{
    // A NULL source gives an empty string. A source that is too long is cut to cap - 1 bytes and
    // still ends in NUL.
    snprintf(dst, cap, "%s", src ? src : "");
}

// An id kept only when it is a valid id or the all-zero "none"; any other text becomes empty.
void states__copy_id36(char* dst, const char* src)
{
    // Emptied first, so a refused id leaves no remains of an older one. The destination must hold
    // UUID_TEXT_SIZE bytes.
    dst[0] = 0;
    if (src && (uuid_is_valid(src) || map_id_is_null(src))) {
        memcpy(dst, src, UUID_TEXT_SIZE - 1);
        dst[UUID_TEXT_SIZE - 1] = 0;
    }
}

// A Text set from a non-empty string (cut to 255 bytes); left empty otherwise.
void states__text_from(Text* dst, const char* src)
{
    // The whole Text is zeroed, not just its first byte, so a shorter or missing new value leaves
    // nothing of the previous one when a state is updated in place.
    memset(dst, 0, sizeof *dst);
    if (src && src[0]) *dst = create_text_from_char_string(src);
}

// Writes the 16 bytes as lowercase hex in groups of 8-4-4-4-12 digits: a first byte of 10 gives
// "0a" at the start. The buffer must hold UUID_TEXT_SIZE bytes.
void states__id_from_bytes(char* out, const uint8_t id[16])
{
    snprintf(out, UUID_TEXT_SIZE, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
             id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}

// The first row with parent -1 is the root; further rows with parent -1 are ignored together with
// what hangs below them. Returns -1 when there is none, which includes an empty list.
int32_t states__root_row(const DbDerivedNode* rows, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        if (rows[i].parent_idx == -1) return i;
    return -1;
}

// Builds the tree of `rows` into `root` (which the caller owns). False when the rows hold no root.
bool states__build_tree(DerivedTreeNode* root, const DbDerivedNode* rows, int32_t count, const char* state_id)
{
    int32_t r = states__root_row(rows, count);
    if (r < 0) return false;
    // The counter is module-wide, so the difference across this build, not its value, tells
    // whether this state lost nodes. One warning is printed per state, however many subtrees were
    // cut.
    uint32_t cut_before = s_states.cut_subtrees;
    build_derived_into(root, rows, count, r, 0);
    if (s_states.cut_subtrees != cut_before)
        fprintf(stderr, "WARN: state %s: condition tree deeper than %d levels; the deeper nodes are left out\n",
                state_id, STATE_TREE_LEVELS_MAX);
    // Still true when deeper nodes were left out: the tree above the cut is usable.
    return true;
}

// Brings the row's count into 0..STATE_NODES_MAX before it is used to index the nodes: -3 becomes
// 0 and 200 becomes 128.
int32_t states__row_count(const DbStateRow* row)
{
    int32_t n = row->node_count;
    return n < 0 ? 0 : n > STATE_NODES_MAX ? STATE_NODES_MAX : n;
}

// A runtime state holds a single action, so rows after the first are not read. Kind and texts are
// cleared first, so that an in-place load whose row has no action removes the old one.
void states__action_from_row(State* s, const DbStateRow* row)
{
    s->action_kind = 0;
    memset(&s->value_name, 0, sizeof s->value_name);
    memset(&s->value_text, 0, sizeof s->value_text);
    if (row->action_count < 1) return;
    s->action_kind = row->actions[0].action_kind;
    states__text_from(&s->value_name, row->actions[0].value_name);
    states__text_from(&s->value_text, row->actions[0].value_text);
}

// One DbDerivedNode row into a flat wire node, texts cut to the wire widths.
void states__wire_node_from_db(DerivedNode* dst, const DbDerivedNode* src)
{
    memset(dst, 0, sizeof *dst);
    dst->node_type = (uint8_t)src->node_type;
    states__copy(dst->ref_state_id, sizeof dst->ref_state_id, src->ref_state_id);
    dst->parent_idx = src->parent_idx;
    dst->first_child = src->first_child;
    dst->child_count = src->child_count;
    dst->negated = src->negated;
    dst->op_and = src->op_and;
    states__copy(dst->attribute, sizeof dst->attribute, src->attribute);
    dst->op = (uint8_t)src->op;
    states__copy(dst->value, sizeof dst->value, src->value);
    states__copy(dst->range_from, sizeof dst->range_from, src->range_from);
    states__copy(dst->range_to, sizeof dst->range_to, src->range_to);
    dst->value_type = (uint8_t)src->value_type;
    states__copy(dst->asset_id, sizeof dst->asset_id, src->asset_id);
}

// Makes a view, not a copy: the texts of `dst` point into `src`, which must stay alive and
// unchanged as long as the row is used. An empty reference id becomes NULL, while the other texts
// stay empty strings.
void states__db_node_from_wire(DbDerivedNode* dst, const DerivedNode* src)
{
    memset(dst, 0, sizeof *dst);
    dst->node_type = src->node_type;
    dst->ref_state_id = src->ref_state_id[0] ? src->ref_state_id : nullptr;
    dst->parent_idx = src->parent_idx;
    dst->first_child = src->first_child;
    dst->child_count = src->child_count;
    dst->negated = src->negated ? 1 : 0;
    dst->op_and = src->op_and ? 1 : 0;
    dst->attribute = src->attribute;
    dst->op = src->op;
    dst->value = src->value;
    dst->range_from = src->range_from;
    dst->range_to = src->range_to;
    dst->value_type = src->value_type;
    dst->asset_id = src->asset_id;
}

// For counts that index fixed arrays: a negative count reads as none, and one above `hi` is cut to
// `hi`.
int32_t states__clamp(int32_t v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// A node's depth below the tree's root, following at most 65 parents; -1 when the node hangs
// below a parent outside the body or another root. A walk that finds no end within 65 parents
// (a parent cycle, or a chain that long) counts as too deep, so such a body is refused whole.
int32_t states__wire_depth(const StateWire* w, int32_t i, int32_t root)
{
    // The root itself has depth 0, its children 1. The step limit is also what ends the walk when
    // parents form a cycle.
    int32_t cur = i;
    for (int32_t steps = 0; steps <= STATE_TREE_LEVELS_MAX; steps++) {
        int32_t p = w->nodes[cur].parent_idx;
        // Another node with parent -1 is a second root, whose nodes the tree builder does not
        // reach, so their depth does not matter.
        if (p == -1) return cur == root ? steps : -1;
        // The index comes from message bytes, so it must be checked before it is used to read the
        // next node.
        if (p < 0 || p >= w->node_count) return -1;
        cur = p;
    }
    return STATE_TREE_LEVELS_MAX + 1;
}

// Applies the same limit as build_derived_into, where the deepest level allowed is
// STATE_TREE_LEVELS_MAX - 1. With 64 levels, a chain of 64 nodes ends at depth 63 and passes; one
// of 65 nodes reaches depth 64 and is refused.
bool states__wire_too_deep(const StateWire* w)
{
    int32_t root = -1;
    for (int32_t i = 0; i < w->node_count && root < 0; i++)
        if (w->nodes[i].parent_idx == -1) root = i;
    // Without a root no tree is built at all, so there is no depth to refuse.
    if (root < 0) return false;
    for (int32_t i = 0; i < w->node_count; i++)
        if (states__wire_depth(w, i, root) >= STATE_TREE_LEVELS_MAX) return true;
    return false;
}

// Removes from `list` every entry whose state is gone, last to first, with one line each.
void states__purge_legend(LegendEntry** list, const char* warning)
{
    // arrdel moves the later entries down by one. Going from the end, those have been looked at
    // already, so no entry is skipped and `i` stays in range.
    for (ptrdiff_t i = arrlen(*list) - 1; i >= 0; i--) {
        if (state_find_by_id((*list)[i].state_id)) continue;
        arrdel(*list, i);
        fputs(warning, stderr);
    }
}

}  // namespace

// Returns static storage that is shared by all callers with the same use: a second call gives the
// same record with its old contents, so finish with one state before the next is written there.
// The record is not cleared here.
StateWire* state_wire_record(StateWireUse use)
{
    CHECK(use >= 0 && use < STATE_WIRE_USES, "state_wire_record: use out of range");
    return &s_states.wires[use];
}

// ---- Operators ----------------------------------------------------------------------------------

const char* state_op_text_from_code(int32_t code)
{
    // A code outside the table reads as "=", so an unknown value from a row still gives an
    // operator; code 0 gives ">".
    return code >= 0 && code <= DERIVED_OP_MAX ? STATE_OP_TEXTS[code] : STATE_OP_TEXTS[STATE_OP_DEFAULT];
}

// Inverse of state_op_text_from_code, by exact comparison: ">=" gives 2. NULL, an empty text and
// an unknown one give 4, the code of "=".
int32_t state_op_code_from_text(const char* text)
{
    for (int32_t i = 0; text && i <= DERIVED_OP_MAX; i++)
        if (strcmp(text, STATE_OP_TEXTS[i]) == 0) return i;
    return STATE_OP_DEFAULT;
}

// ---- Database rows to runtime form --------------------------------------------------------------

void parse_state_from_db(State* out, const DbStateRow* row)
{
    // Fills a fresh State. The memset drops whatever `out` held, so a tree it owned must be freed
    // before the call. The root comes from the module arena and lasts until the next full load
    // resets it; list_index stays 0 for the caller to set.
    CHECK(out, "parse_state_from_db: out is NULL");
    CHECK(row, "parse_state_from_db: row is NULL");
    memset(out, 0, sizeof *out);
    // 1.-3.
    states__id_from_bytes(out->id, row->id);
    states__text_from(&out->name, row->name);
    out->color = row->color;
    out->expr_type = row->expr_type;
    // The row stores 0 for rows and 1 for columns, the runtime state 1 and 2. state_to_db_request
    // turns this back.
    out->attribute_axis = row->attribute_axis == 1 ? 2 : 1;
    // 4.
    int32_t n = states__row_count(row);
    // Looked up before allocating, so a state without a root takes no arena memory and keeps a
    // NULL tree.
    if (states__root_row(row->nodes, n) >= 0) {
        DerivedTreeNode* root = (DerivedTreeNode*)arena_alloc(&s_states.arena, sizeof(DerivedTreeNode));
        states__build_tree(root, row->nodes, n, out->id);
        out->tree = root;
    }
    // 5.
    states__action_from_row(out, row);
}

// Builds one node and, by recursion, everything below it. Children are found by their parent_idx
// alone, so the first_child and child_count of the rows are not trusted or needed, and siblings
// keep the order of the rows. On false `out` has not been written, and the caller must drop it.
bool build_derived_into(DerivedTreeNode* out, const DbDerivedNode* rows, int32_t row_count, int32_t index,
                        int32_t depth)
{
    CHECK(out, "build_derived_into: out is NULL");
    CHECK(rows || row_count == 0, "build_derived_into: rows is NULL");
    CHECK(index >= 0 && index < row_count, "build_derived_into: index out of range");
    // 1.
    if (depth >= STATE_TREE_LEVELS_MAX) {
        // One count per subtree cut, not per node: the nodes below this one are not visited.
        s_states.cut_subtrees++;
        return false;
    }
    // 2.
    const DbDerivedNode* row = &rows[index];
    // Also sets children to NULL, which arrput needs to start a new array. A node that is being
    // reused must have had its children freed before this.
    memset(out, 0, sizeof *out);
    // A type outside the known range becomes an AND node, so its children still count.
    out->node_type = row->node_type >= 1 && row->node_type <= DERIVED_NODE_GROUP ? row->node_type : DERIVED_NODE_AND;
    out->negated = row->negated;
    out->op_and = row->op_and;
    // 3.-4.
    if (out->node_type == DERIVED_NODE_REF) states__copy_id36(out->ref_state_id, row->ref_state_id);
    if (out->node_type == DERIVED_NODE_COND) derived_cond_from_db(out, row);
    // 5. Each row has one parent, so rows in a cycle or under another root are never reached.
    for (int32_t c = 0; c < row_count; c++) {
        // Each node scans all rows, at most 128 times 128 for a full state. A row that names
        // itself as parent is skipped, or it would recurse into itself down to the depth limit.
        if (rows[c].parent_idx != index || c == index) continue;
        DerivedTreeNode child;
        // The child is built on the stack and copied into the array. The copy takes over the
        // child's own children pointer, so the local must not be freed.
        if (build_derived_into(&child, rows, row_count, c, depth + 1)) arrput(out->children, child);
    }
    return true;
}

// Fills just the condition fields and leaves type, flags and children to build_derived_into. The
// operator becomes text here, while rows and messages carry its code.
void derived_cond_from_db(DerivedTreeNode* out, const DbDerivedNode* row)
{
    CHECK(out, "derived_cond_from_db: out is NULL");
    CHECK(row, "derived_cond_from_db: row is NULL");
    states__text_from(&out->attribute, row->attribute);
    out->op = create_text_from_char_string(state_op_text_from_code(row->op));
    states__text_from(&out->value, row->value);
    states__text_from(&out->range_from, row->range_from);
    states__text_from(&out->range_to, row->range_to);
    out->value_type = row->value_type;
    states__copy_id36(out->asset_id, row->asset_id);
}

// ---- Flattening and the other conversions -------------------------------------------------------

void state_to_db_request(Arena* arena, const State* st, DbStateDef* out)
{
    // Flattens a state into a request. The node and action arrays come from `arena`, but the texts
    // and ids still point into `st`, so both must outlive the request and the state must not
    // change meanwhile.
    CHECK(arena, "state_to_db_request: arena is NULL");
    CHECK(st, "state_to_db_request: st is NULL");
    CHECK(out, "state_to_db_request: out is NULL");
    memset(out, 0, sizeof *out);
    // 1.
    out->id = st->id;
    out->name = st->name.buffer;
    out->color = (int32_t)st->color;
    out->list_index = st->list_index;
    out->expr_type = st->expr_type;
    // Back to the stored form: runtime axis 2 is 1, anything else 0.
    out->attribute_cols = st->attribute_axis == 2 ? 1 : 0;
    // 2.
    if (st->action_kind == 1 && st->value_name.buffer[0]) {
        DbStateAction* a = (DbStateAction*)arena_alloc(arena, sizeof(DbStateAction));
        a->action_kind = 1;
        a->value_name = st->value_name.buffer;
        a->value_text = st->value_text.buffer;
        out->actions = a;
        out->action_count = 1;
    }
    // 3. First pass: the breadth-first queue, at most 128 nodes, with each node's parent and the
    // span its kept children take.
    if (!st->tree) return;
    // The queue holds pointers into the children arrays, so the tree must not be edited during the
    // walk.
    const DerivedTreeNode* queue[STATE_NODES_MAX];
    int32_t parent[STATE_NODES_MAX], first[STATE_NODES_MAX], kept[STATE_NODES_MAX];
    int32_t n = 0;
    queue[n] = st->tree;
    parent[n++] = -1;
    for (int32_t head = 0; head < n; head++) {
        // Children are appended while their parent is at the head, so they lie next to each other.
        // Root with children A and B, where A has two children: the order is root 0, A 1, B 2,
        // then 3 and 4. Root gets first 1 and kept 2, A gets first 3 and kept 2, B gets first 5
        // and kept 0.
        first[head] = n;
        kept[head] = 0;
        const DerivedTreeNode* node = queue[head];
        // With a full queue the remaining children are left out. `kept` counts the queued ones
        // alone, so no span runs past the last row.
        for (ptrdiff_t c = 0; c < arrlen(node->children) && n < STATE_NODES_MAX; c++) {
            queue[n] = &node->children[c];
            parent[n++] = head;
            kept[head]++;
        }
    }
    // Second pass: the rows in the same order.
    DbDerivedNode* rows = (DbDerivedNode*)arena_alloc(arena, (size_t)n * sizeof(DbDerivedNode));
    for (int32_t j = 0; j < n; j++) {
        const DerivedTreeNode* node = queue[j];
        DbDerivedNode* r = &rows[j];
        // Nodes that are not conditions keep NULL texts and zero codes from this.
        memset(r, 0, sizeof *r);
        r->node_type = node->node_type;
        r->ref_state_id = node->node_type == DERIVED_NODE_REF ? node->ref_state_id : nullptr;
        r->parent_idx = parent[j];
        r->first_child = first[j];
        r->child_count = kept[j];
        r->negated = node->negated;
        r->op_and = node->op_and;
        if (node->node_type == DERIVED_NODE_COND) {
            r->attribute = node->attribute.buffer;
            r->op = state_op_code_from_text(node->op.buffer);
            r->value = node->value.buffer;
            r->range_from = node->range_from.buffer;
            r->range_to = node->range_to.buffer;
            r->value_type = node->value_type;
            r->asset_id = node->asset_id;
        }
    }
    out->nodes = rows;
    out->node_count = n;
}

// Goes through state_to_db_request, so the wire record gets the same node order, cuts and 0/1 axis
// as a database write. All texts are copied, so `out` does not depend on `s` or `arena`
// afterwards. The two times stay empty.
void runtime_state_to_wire(Arena* arena, const State* s, StateWire* out)
{
    CHECK(arena, "runtime_state_to_wire: arena is NULL");
    CHECK(s, "runtime_state_to_wire: s is NULL");
    CHECK(out, "runtime_state_to_wire: out is NULL");
    memset(out, 0, sizeof *out);
    DbStateDef def;
    state_to_db_request(arena, s, &def);
    states__copy(out->id, sizeof out->id, def.id);
    states__copy(out->name, sizeof out->name, def.name);
    out->color = def.color;
    out->expr_type = (uint8_t)def.expr_type;
    out->attribute_axis = def.attribute_cols;
    out->node_count = def.node_count;
    for (int32_t i = 0; i < def.node_count; i++) states__wire_node_from_db(&out->nodes[i], &def.nodes[i]);
    out->action_count = def.action_count;
    for (int32_t i = 0; i < def.action_count; i++) {
        out->actions[i].action_kind = (uint8_t)def.actions[i].action_kind;
        states__copy(out->actions[i].value_name, sizeof out->actions[i].value_name, def.actions[i].value_name);
        states__copy(out->actions[i].value_text, sizeof out->actions[i].value_text, def.actions[i].value_text);
    }
}

// Overwrites the editable part of an existing record: id, created_at and updated_at are left as
// they are, so the caller must have set them.
void db_create_req_fields_to_wire(const DbStateReq* req, StateWire* out)
{
    CHECK(req, "db_create_req_fields_to_wire: req is NULL");
    CHECK(out, "db_create_req_fields_to_wire: out is NULL");
    states__copy(out->name, sizeof out->name, req->name);
    out->color = (int32_t)req->color;
    out->expr_type = (uint8_t)req->expr_type;
    out->attribute_axis = (uint8_t)req->attribute_axis;
    // Cut to what the record holds; compared as unsigned, so a huge count cannot turn negative.
    uint32_t n = req->node_count > (uint32_t)STATE_NODES_MAX ? (uint32_t)STATE_NODES_MAX : req->node_count;
    CHECK(n == 0 || req->nodes, "db_create_req_fields_to_wire: nodes is NULL");
    out->node_count = (int32_t)n;
    for (uint32_t i = 0; i < n; i++) states__wire_node_from_db(&out->nodes[i], &req->nodes[i]);
    // The record may hold an earlier state with more nodes; clearing the rest keeps those from
    // lingering behind the new ones.
    for (uint32_t i = n; i < STATE_NODES_MAX; i++) memset(&out->nodes[i], 0, sizeof out->nodes[i]);
    uint32_t a = req->action_count > (uint32_t)STATE_ACTIONS_MAX ? (uint32_t)STATE_ACTIONS_MAX : req->action_count;
    CHECK(a == 0 || req->actions, "db_create_req_fields_to_wire: actions is NULL");
    out->action_count = (int32_t)a;
    memset(out->actions, 0, sizeof out->actions);
    for (uint32_t i = 0; i < a; i++) {
        out->actions[i].action_kind = (uint8_t)req->actions[i].action_kind;
        states__copy(out->actions[i].value_name, sizeof out->actions[i].value_name, req->actions[i].value_name);
        states__copy(out->actions[i].value_text, sizeof out->actions[i].value_text, req->actions[i].value_text);
    }
}

// The row borrows name, texts and times from `src`, which must outlive it. The casts drop const
// merely to fit the row's fields: nothing may be written or freed through them.
void wire_state_to_dbstate(const StateWire* src, DbStateRow* out)
{
    CHECK(src, "wire_state_to_dbstate: src is NULL");
    CHECK(out, "wire_state_to_dbstate: out is NULL");
    memset(out, 0, sizeof *out);
    // An id that does not parse becomes 16 zero bytes, not a partly written one.
    if (db_uuid_from_str(src->id, out->id) != 0) memset(out->id, 0, sizeof out->id);
    out->name = (char*)src->name;
    out->name_len = strlen(src->name);
    out->color = (uint32_t)src->color;
    out->expr_type = src->expr_type;
    out->attribute_axis = src->attribute_axis;
    out->node_count = states__clamp(src->node_count, STATE_NODES_MAX);
    for (int32_t i = 0; i < out->node_count; i++) states__db_node_from_wire(&out->nodes[i], &src->nodes[i]);
    out->action_count = states__clamp(src->action_count, STATE_ACTIONS_MAX);
    for (int32_t i = 0; i < out->action_count; i++) {
        out->actions[i].action_kind = src->actions[i].action_kind;
        out->actions[i].value_name = src->actions[i].value_name;
        out->actions[i].value_text = src->actions[i].value_text;
    }
    out->created_at = (char*)src->created_at;
    out->updated_at = (char*)src->updated_at;
}

// Like wire_state_to_dbstate, but for a write: node and action arrays are allocated from `arena`,
// their texts point into `src`, and `user_id` is borrowed too. All three must last until the
// request has been carried out.
void db_state_req_from_wire(Arena* arena, const StateWire* src, const char* user_id, DbStateReq* out)
{
    CHECK(arena, "db_state_req_from_wire: arena is NULL");
    CHECK(src, "db_state_req_from_wire: src is NULL");
    CHECK(out, "db_state_req_from_wire: out is NULL");
    memset(out, 0, sizeof *out);
    out->user_id = user_id;
    if (db_uuid_from_str(src->id, out->id) != 0) memset(out->id, 0, sizeof out->id);
    out->name = src->name;
    out->color = (uint32_t)src->color;
    out->expr_type = src->expr_type;
    out->attribute_axis = src->attribute_axis;
    int32_t n = states__clamp(src->node_count, STATE_NODES_MAX);
    DbDerivedNode* nodes = (DbDerivedNode*)arena_alloc(arena, (size_t)n * sizeof(DbDerivedNode));
    for (int32_t i = 0; i < n; i++) states__db_node_from_wire(&nodes[i], &src->nodes[i]);
    out->nodes = nodes;
    out->node_count = (uint32_t)n;
    int32_t a = states__clamp(src->action_count, STATE_ACTIONS_MAX);
    DbStateAction* actions = (DbStateAction*)arena_alloc(arena, (size_t)a * sizeof(DbStateAction));
    for (int32_t i = 0; i < a; i++) {
        actions[i].action_kind = src->actions[i].action_kind;
        actions[i].value_name = src->actions[i].value_name;
        actions[i].value_text = src->actions[i].value_text;
    }
    out->actions = actions;
    out->action_count = (uint32_t)a;
}

// ---- StateBody ----------------------------------------------------------------------------------

bool state_wire_encode(NetWb* wb, const StateWire* s)
{
    CHECK(wb, "state_wire_encode: wb is NULL");
    CHECK(s, "state_wire_encode: s is NULL");
    // Checked before the first byte, so a record with a bad count leaves the buffer untouched.
    // Within the limits both counts fit the single byte they are written in.
    if (s->node_count < 0 || s->node_count > STATE_NODES_MAX) return false;
    if (s->action_count < 0 || s->action_count > STATE_ACTIONS_MAX) return false;
    net_wb_str8(wb, s->id);
    net_wb_str8(wb, s->name);
    net_wb_u32(wb, (uint32_t)s->color);
    net_wb_u8(wb, s->expr_type);
    net_wb_u8(wb, s->attribute_axis);
    net_wb_u8(wb, (uint8_t)s->node_count);
    for (int32_t i = 0; i < s->node_count; i++) {
        const DerivedNode* n = &s->nodes[i];
        net_wb_u8(wb, n->node_type);
        net_wb_str8(wb, n->ref_state_id);
        // Signed indices travel as their 32-bit pattern: the root's -1 is written as 0xFFFFFFFF
        // and the decoder's cast gives -1 again.
        net_wb_u32(wb, (uint32_t)n->parent_idx);
        net_wb_u32(wb, (uint32_t)n->first_child);
        net_wb_u32(wb, (uint32_t)n->child_count);
        net_wb_u8(wb, n->negated);
        net_wb_u8(wb, n->op_and);
        net_wb_str8(wb, n->attribute);
        net_wb_u8(wb, n->op);
        net_wb_str8(wb, n->value);
        net_wb_str8(wb, n->range_from);
        net_wb_str8(wb, n->range_to);
        net_wb_u8(wb, n->value_type);
        net_wb_str8(wb, n->asset_id);
    }
    net_wb_str8(wb, s->created_at);
    net_wb_str8(wb, s->updated_at);
    net_wb_u8(wb, (uint8_t)s->action_count);
    for (int32_t i = 0; i < s->action_count; i++) {
        net_wb_u8(wb, s->actions[i].action_kind);
        net_wb_str8(wb, s->actions[i].value_name);
        net_wb_str8(wb, s->actions[i].value_text);
    }
    // The single writes are not checked one by one; a failed one shows here. On false the buffer
    // may hold part of a body and must not be sent.
    return wb->ok;
}

// Reads one body and leaves any bytes after it to the caller. On false `out` may be partly filled
// and must not be used. Node types and operator codes are taken as they come; they are brought
// into range later, when the tree is built.
bool state_wire_decode(NetRb* rb, StateWire* out)
{
    CHECK(rb, "state_wire_decode: rb is NULL");
    CHECK(out, "state_wire_decode: out is NULL");
    memset(out, 0, sizeof *out);
    // The caps of the reads are the body's limits: a longer id or time fails the reader.
    net_rb_str8(rb, out->id, sizeof out->id);
    net_rb_str8(rb, out->name, sizeof out->name);
    uint32_t color = 0;
    net_rb_u32(rb, &color);
    out->color = (int32_t)color;
    net_rb_u8(rb, &out->expr_type);
    net_rb_u8(rb, &out->attribute_axis);
    uint8_t count = 0;
    // Must come before the loop, since the count byte can be as high as 255 while the record has
    // STATE_NODES_MAX nodes.
    if (!net_rb_u8(rb, &count) || count > STATE_NODES_MAX) return false;
    out->node_count = count;
    // Stops at the first failed node; reads after the loop rely on the reader's `ok`, tested at
    // the end.
    for (int32_t i = 0; i < count && rb->ok; i++) {
        DerivedNode* n = &out->nodes[i];
        uint32_t v = 0;
        net_rb_u8(rb, &n->node_type);
        net_rb_str8(rb, n->ref_state_id, sizeof n->ref_state_id);
        net_rb_u32(rb, &v);
        n->parent_idx = (int32_t)v;
        net_rb_u32(rb, &v);
        n->first_child = (int32_t)v;
        net_rb_u32(rb, &v);
        n->child_count = (int32_t)v;
        net_rb_u8(rb, &n->negated);
        net_rb_u8(rb, &n->op_and);
        net_rb_str8(rb, n->attribute, sizeof n->attribute);
        net_rb_u8(rb, &n->op);
        net_rb_str8(rb, n->value, sizeof n->value);
        net_rb_str8(rb, n->range_from, sizeof n->range_from);
        net_rb_str8(rb, n->range_to, sizeof n->range_to);
        net_rb_u8(rb, &n->value_type);
        net_rb_str8(rb, n->asset_id, sizeof n->asset_id);
    }
    net_rb_str8(rb, out->created_at, sizeof out->created_at);
    net_rb_str8(rb, out->updated_at, sizeof out->updated_at);
    if (!net_rb_u8(rb, &count) || count > STATE_ACTIONS_MAX) return false;
    out->action_count = count;
    for (int32_t i = 0; i < count && rb->ok; i++) {
        net_rb_u8(rb, &out->actions[i].action_kind);
        net_rb_str8(rb, out->actions[i].value_name, sizeof out->actions[i].value_name);
        net_rb_str8(rb, out->actions[i].value_text, sizeof out->actions[i].value_text);
    }
    if (!rb->ok) return false;
    // Rows from the database that are too deep are cut with a warning, but a body from a message
    // is refused whole.
    return !states__wire_too_deep(out);
}

// ---- The runtime list ---------------------------------------------------------------------------

void reload_states_from_db(void)
{
    G3Context* ctx = g3_context();
    // Without a database, as after a failed query below, the list in memory stays as it was
    // instead of being emptied.
    if (!ctx->db) return;
    Arena arena = {};
    DbUserReq req = {ctx->local_user_id};
    DbStateList list = {};
    if (db_list_states(ctx->db, &arena, &req, &list) != 0) {
        fprintf(stderr, "reload_states_from_db: db_list_states failed\n");
        arena_free(&arena);
        return;
    }
    // The rows live in the local arena, so the load has to finish before it is freed.
    ui_load_flat_states(list.rows, (int64_t)list.count);
    arena_free(&arena);
}

// Makes the runtime list equal to `rows`, in their order. In place, the State entries and the tree
// roots keep their addresses; a full load may move the entries and resets the arena, so pointers
// to states or trees must not be kept across a call.
void ui_load_flat_states(const DbStateRow* rows, int64_t count)
{
    CHECK(count >= 0, "ui_load_flat_states: count negative");
    CHECK(rows || count == 0, "ui_load_flat_states: items is NULL but count > 0");
    G3Context* ctx = g3_context();
    int64_t have = arrlen(ctx->states);
    // 1. In place when the list keeps its ids and expression types position by position.
    bool same = count == have && count != 0;
    for (int64_t i = 0; same && i < count; i++) {
        Uuid id;
        states__id_from_bytes(id, rows[i].id);
        // expr_type is compared here and therefore not assigned in the in-place branch.
        same = uuid_equals(id, ctx->states[i].id) && rows[i].expr_type == ctx->states[i].expr_type;
    }
    if (same) {
        for (int64_t i = 0; i < count; i++) {
            State* s = &ctx->states[i];
            const DbStateRow* row = &rows[i];
            states__text_from(&s->name, row->name);
            s->color = row->color;
            // The position in the list, whatever the row says.
            s->list_index = (int32_t)i;
            s->attribute_axis = row->attribute_axis == 1 ? 2 : 1;
            // The root node is reused: only a state that had no tree takes arena memory.
            DerivedTreeNode* root = s->tree;
            // Frees the children arrays but not the root node, which is then filled again. Without
            // this the build's memset would lose the old arrays.
            if (root) derived_tree_free(root);
            int32_t n = states__row_count(row);
            if (states__root_row(row->nodes, n) >= 0) {
                if (!root) root = (DerivedTreeNode*)arena_alloc(&s_states.arena, sizeof(DerivedTreeNode));
                states__build_tree(root, row->nodes, n, s->id);
                s->tree = root;
            } else {
                // The unused root node stays in the arena until the next full load; should the
                // state get a tree again, a new node is taken.
                s->tree = nullptr;
            }
            states__action_from_row(s, row);
        }
    } else {
        // 2.
        s_states.full_loads++;
        // Must precede the two resets below: the roots lie in the arena, and through them alone
        // the heap arrays of children can be reached.
        for (int64_t i = 0; i < have; i++)
            if (ctx->states[i].tree) derived_tree_free(ctx->states[i].tree);
        arrsetlen(ctx->states, 0);
        arena_reset(&s_states.arena);
        for (int64_t i = 0; i < count; i++) {
            State s;
            parse_state_from_db(&s, &rows[i]);
            s.list_index = (int32_t)i;
            arrput(ctx->states, s);
        }
    }
    // 3.-4.
    states_refresh_after_change();
}

// To be called once the list is up to date, since the legend purge looks every entry up in it.
// Hooks that are not set are skipped.
void states_refresh_after_change(void)
{
    G3Context* ctx = g3_context();
    // 3.
    if (!uuid_is_none(ctx->current_map_id)) {
        if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
        if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
        // Entries of deleted states go before the counts and the panel rows are refreshed, so
        // those start from legends without stale entries.
        refresh_legend();
        refresh_comp_legend();
        if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
        // A client fetches its cell data again after a change of states; other roles skip this
        // step.
        if (net_role() == NET_ROLE_CLIENT && g_labels_hooks.cell_data_query_refetch)
            g_labels_hooks.cell_data_query_refetch();
    }
    // 4.
    if (g_legend_panel_hooks.refresh_rows) g_legend_panel_hooks.refresh_rows();
    if (g_comp_legend_panel_hooks.refresh_rows) g_comp_legend_panel_hooks.refresh_rows();
}

// Gives the live array, not a copy. It can be NULL when the list is empty, so go by the count, and
// do not hold it across a load.
const State* states_runtime_list(int32_t* out_count)
{
    G3Context* ctx = g3_context();
    if (out_count) *out_count = (int32_t)arrlen(ctx->states);
    return ctx->states;
}

// Linear search; NULL for a NULL or unknown id. The result points into the list and is good until
// the next load.
const State* state_find_by_id(const char* id)
{
    if (!id) return nullptr;
    G3Context* ctx = g3_context();
    for (ptrdiff_t i = 0; i < arrlen(ctx->states); i++)
        if (uuid_equals(ctx->states[i].id, id)) return &ctx->states[i];
    return nullptr;
}

// Removes stale entries and adds none. With an empty state list it removes every entry, so the
// states have to be loaded first.
void refresh_legend(void)
{
    states__purge_legend(&g3_context()->legend_entries, "WARN: refresh_legend: purged stale legend entry for deleted state\n");
}

void refresh_comp_legend(void)
{
    states__purge_legend(&g3_context()->comp_legend_entries,
                         "WARN: refresh_comp_legend: purged stale comp legend entry for deleted state\n");
}

// ---- Tree walks ---------------------------------------------------------------------------------

void collect_derived_refs(const DerivedTreeNode* node, Uuid* ids, int32_t* count, int32_t cap, bool* added)
{
    CHECK(ids && count, "collect_derived_refs: list is NULL");
    CHECK(added, "collect_derived_refs: added is NULL");
    if (!node) return;
    if (node->node_type == DERIVED_NODE_REF) {
        // An id that was not valid was emptied when the tree was built, and such a reference
        // points to nothing.
        if (!node->ref_state_id[0]) return;
        for (int32_t i = 0; i < *count; i++)
            if (uuid_equals(ids[i], node->ref_state_id)) return;
        // When the list is full the id is dropped and `added` stays as it was, so a caller
        // repeating passes until nothing is added still comes to an end.
        if (*count >= cap) return;
        memcpy(ids[*count], node->ref_state_id, UUID_TEXT_SIZE);
        (*count)++;
        *added = true;
        return;
    }
    for (ptrdiff_t c = 0; c < arrlen(node->children); c++) collect_derived_refs(&node->children[c], ids, count, cap, added);
}

// Depth first, stopping at the first inert node; a missing tree has none.
bool state_tree_has_fallback(const DerivedTreeNode* node)
{
    if (!node) return false;
    if (node->node_type == DERIVED_NODE_INERT) return true;
    for (ptrdiff_t c = 0; c < arrlen(node->children); c++)
        if (state_tree_has_fallback(&node->children[c])) return true;
    return false;
}

// Frees what hangs below the node, not the node itself, which lies in its parent's array or in the
// arena. Children go first, because freeing the array would lose their own pointers. arrfree
// leaves NULL behind, so the node can be filled again or freed twice.
void derived_tree_free(DerivedTreeNode* node)
{
    CHECK(node, "derived_tree_free: node is NULL");
    for (ptrdiff_t c = 0; c < arrlen(node->children); c++) derived_tree_free(&node->children[c]);
    arrfree(node->children);
}

// ---- Start-up -----------------------------------------------------------------------------------

void states_register_hooks(void)
{
    g_states_hooks.reload_states_from_db = reload_states_from_db;
    g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
    g_view_hooks.legend_order_mirror_replace = g3_legend_order_mirror_replace;
    legend_register_kinds();
}

// ---- Message 102 --------------------------------------------------------------------------------

bool state_counts_msg_decode(const uint8_t* body, uint32_t len, StateCountsMsg* out)
{
    CHECK(out, "state_counts_msg_decode: out NULL");
    memset(out, 0, sizeof *out);
    if (!body) return false;
    NetRb rb;
    net_rb_init(&rb, body, len);
    uint32_t reserved = 0;
    // The reserved word is read to move past it and its value is ignored. The pair count is tested
    // here, before it is used to index the fixed array of pairs.
    if (!net_rb_str8(&rb, out->map_id, sizeof out->map_id) || !net_rb_u32(&rb, &reserved) ||
        !net_rb_u32(&rb, &out->pair_count) || out->pair_count > STATE_COUNTS_MSG_PAIRS_MAX) {
        out->pair_count = 0;
        return false;
    }
    for (uint32_t i = 0; i < out->pair_count; i++) {
        StateCountsPair* p = &out->pairs[i];
        if (!net_rb_str8(&rb, p->state_id, sizeof p->state_id) || !net_rb_u32(&rb, &p->count) ||
            !net_rb_u8(&rb, &p->panel) || p->panel > NET_STATE_COUNTS_PANEL_COMP_LEGEND) {
            out->pair_count = 0;
            return false;
        }
    }
    // Leftover bytes mean the body does not match its own pair count, so it is refused.
    if (net_rb_remaining(&rb) != 0) {
        out->pair_count = 0;
        return false;
    }
    return true;
}

void net_client_apply_state_counts(const char* map_id, const StateCountsPair* pairs, int32_t count)
{
    CHECK(map_id, "net_client_apply_state_counts: map_id NULL");
    CHECK(pairs || count <= 0, "net_client_apply_state_counts: pairs NULL with count > 0");
    G3Context* ctx = g3_context();
    // Counts for a map other than the open one, for instance from a message that arrives after a
    // switch, are ignored and the present counts stay.
    if (uuid_is_none(ctx->current_map_id) || strcmp(map_id, ctx->current_map_id) != 0) return;
    // The message replaces the counts, it does not add to them: a state without a pair in it has
    // no count afterwards, and an empty message leaves none.
    state_counts_drop();
    for (int32_t i = 0; i < count; i++) {
        if (!uuid_is_valid(pairs[i].state_id)) continue;
        StateCountEntry** table =
            pairs[i].panel == NET_STATE_COUNTS_PANEL_COMP_LEGEND ? &ctx->comp_legend_counts : &ctx->legend_counts;
        state_counts_table_put(table, pairs[i].state_id, pairs[i].count);
    }
}

// ---- Testing ------------------------------------------------------------------------------------

void states_testing_reset(void)
{
    G3Context* ctx = g3_context();
    for (ptrdiff_t i = 0; i < arrlen(ctx->states); i++)
        if (ctx->states[i].tree) derived_tree_free(ctx->states[i].tree);
    arrfree(ctx->states);
    arena_free(&s_states.arena);
    s_states.cut_subtrees = 0;
    s_states.full_loads = 0;
}

uint32_t states_testing_full_loads(void) { return s_states.full_loads; }

// Sums the used part of every region, so a test can see that repeated in-place loads do not make
// the arena grow.
uint64_t states_testing_arena_words(void)
{
    uint64_t n = 0;
    for (const Region* r = s_states.arena.begin; r; r = r->next) n += r->used;
    return n;
}
