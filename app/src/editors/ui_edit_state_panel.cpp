// The state editor: model, snapshots, life cycle, then the panel.
// [SECTION] Module state
// [SECTION] Model: child links, subtree size, shifts, insert, remove, toggles
// [SECTION] Snapshots: data files, value scopes, relationships, reference candidates
// [SECTION] Loading a state
// [SECTION] Saving
// [SECTION] Opening and closing
// [SECTION] Pickers, dates and the summary
// [SECTION] Panel
#include "editors/ui_edit_state_panel.h"

#include "axes/cells.h"
#include "core/app_string.h"
#include "core/arena.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_edit_state_panel_testing.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "model/wire.h"
#include "panels/files.h"
#include "platform/os/os_crash.h"
#include "queries/db_value_assets.h"
#include "shell/g3.h"
#include "states/states.h"
#include "shell/keybind.h"
#include "storage/qel_db.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_dropdown.h"

#include <stb/stb_ds.h>
#include <initializer_list>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Holds one state's conditions as a flat pre-order array of nodes with a parallel array of editing
// records, and draws it as nested blocks and rows. Opening first copies data files, value
// attributes and other states into fixed snapshots, because the records refer to them by index;
// loading then turns the stored tree into the arrays. An edit changes the arrays and calls
// es_save_state, which writes the whole state once its name and nodes are complete. Everything
// shares s_es without locks, so it must stay on one thread. A confirmed delete waits for the next
// es_frame, since drawing walks the same arrays.
OS_FATAL_MODULE(es, "app/src/editors/ui_edit_state_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(es_fatal, cond, msg)

static const uint32_t ES_DEFAULT_COLOR = 0xFF4A4440u;  // red 0x40, green 0x44, blue 0x4A
static const char* const ES_NOT_SAVED_TEXT = "State not saved.";
// Indexed by the editor's operator number, in the same order as ES_OP_TO_DB and the stored
// operator texts in es__load_cond, so the three tables must change together. Index 3 is ">=" and
// is stored as code 2. Range stands last, so a list without it simply stops at ES_OP_RANGE.
static const char* const ES_OP_LABELS[ES_OP_COUNT] = {"=", ">", "<", ">=", "<=", "Range"};
// Editor operator index to the stored operator code.
static const int32_t ES_OP_TO_DB[ES_OP_COUNT] = {4, 0, 1, 2, 3, 5};

// ============================================================================================
// [SECTION] Module state
// ============================================================================================

struct EsColumn {
    char name[ES_TEXT_CAP];
    // Decides the inputs of a condition on this column: with 0 the operator picker is hidden and
    // the condition is saved as "=", 1 and 2 add Range to the operators, and 2 is typed as day,
    // month and year.
    int32_t type;
};
// A copy of a registry entry, taken when the editor opens. EsNodeEdit.source is an index into
// these copies, so it keeps its meaning while the editor is open even if the registry itself is
// reloaded or reordered.
struct EsDataFileCopy {
    char id[37];
    char name[ES_TEXT_CAP];
    EsColumn columns[ES_COLUMNS_MAX];
    int32_t column_count;
};
// One value asset with the row and column names of the map that was open when it was loaded. A
// scope with both names empty cannot be grouped by name and becomes unmatched_scope instead.
struct EsValueScope {
    char value_asset_id[40];
    char row_name[ES_TEXT_CAP];
    char col_name[ES_TEXT_CAP];
    EsColumn attributes[ES_COLUMNS_MAX];
    int32_t attribute_count;
};
struct EsRelationship {
    char row_name[ES_TEXT_CAP];
    char col_name[ES_TEXT_CAP];
    int32_t members[ES_REL_MEMBERS_MAX];
    int32_t member_count;
};
// A state that a REF node may point at without making the edited state depend on itself;
// es_load_ref_candidates does the filtering.
struct EsRefCandidate {
    char id[37];
    char name[ES_TEXT_CAP];
};

// The index fields use -1 for "none", while zero is a real value (focused_field 0 is the name
// field). Zeroed memory is therefore not a ready state: es__reset_panel_marks has to run before a
// frame does.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    uint64_t icon_close, icon_chevron, icon_chevron_right;
    // Editor state; the edited id is G3Context.editing_state_id.
    char name[ES_TEXT_CAP];
    uint32_t name_len;
    uint32_t color;
    // created_here means opening made a fresh record, and saved that a complete write has landed
    // since. Closing with the first set and the second clear deletes the record again. pending
    // marks a colour that is set here but not yet written.
    uint8_t created_here, saved, pending, conditions_expanded;
    uint8_t create_pending;  // a new state whose create failed: the next save creates it
    uint8_t save_failed;
    // What the editor does not show but the stored state has: carried into every update.
    int32_t keep_attribute_axis;  // database form: 0 rows, 1 columns
    // Its value_name and value_text point at keep_value_name and keep_value_text below, so the
    // three must be filled together and live as long as the editor does.
    DbStateAction keep_action;
    int32_t keep_action_count;
    char keep_value_name[ES_TEXT_CAP];
    char keep_value_text[ES_TEXT_CAP];
    // Model.
    int32_t node_count;
    // Pre-order: a parent comes before its children and a subtree fills one unbroken run of slots.
    // nodes[i] and recs[i] describe the same node, so whatever moves one array must move the
    // other. Slot 0 is the root block.
    DbDerivedNode nodes[ES_NODES_MAX];
    EsNodeEdit recs[ES_NODES_MAX];
    // Snapshots.
    EsDataFileCopy files[ES_FILES_MAX];
    int32_t file_count;
    EsValueScope scopes[ES_SCOPES_MAX];
    int32_t scope_count;
    EsRelationship rels[ES_RELATIONSHIPS_MAX];
    int32_t rel_count;
    // Index of the scope without row and column names, or -1. It is offered after the members
    // under whichever relationship is picked.
    int32_t unmatched_scope;
    EsRefCandidate cands[ES_CANDIDATES_MAX];
    int32_t cand_count;
    // ref_graph[j][k] is 1 when state j has a REF node naming state k, both being positions in the
    // runtime state list at the time of opening.
    uint8_t ref_graph[ES_REF_STATES_MAX][ES_REF_STATES_MAX];
    // The request's nodes, rebuilt by every save.
    DbDerivedNode req_nodes[ES_NODES_MAX];
    // Panel.
    int32_t focused_field;
    // A node whose delete was pressed twice, removed at the start of the next frame; -1 for none.
    // armed_delete is the node pressed once and waiting for the second press.
    int32_t pending_delete;
    int32_t armed_delete;
    // Compared by 32-bit unsigned subtraction, so the age stays right when the frame counter
    // wraps: armed at 0xFFFFFFFE and read at frame 3 gives an age of 5.
    uint32_t armed_frame;
    uint8_t scroll_reset;
    uint8_t text_changed;
    UiRect delete_rects[ES_NODES_MAX];  // where each node's delete button was drawn last (tests)
    int32_t caret_request_field;  // a field that takes the focus in the next frame; -1 none
    uint32_t caret_request;       // its caret
} s_es = {};

// A colour of 0 is read as "none set" and replaced, so the swatch has something to show and the
// next save stores the default.
static uint32_t es__color_or_default(uint32_t c) { return c ? c : ES_DEFAULT_COLOR; }

// Copies at most cap - 1 bytes of src (NULL reads as empty).
static void es__copy(char* dst, size_t cap, const char* src)
{
    // strnlen stops at cap - 1, so src needs no terminator within that range and dst is always
    // terminated: with cap 5, "abcdefg" becomes "abcd". memmove allows src and dst to overlap.
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n) memmove(dst, src, n);
    dst[n] = 0;
}

// ============================================================================================
// [SECTION] Model
// ============================================================================================

static void es__recompute_links_of(DbDerivedNode* nodes, int32_t count)
{
    // Counts direct children by parent_idx alone. Starting at i + 1 is enough because children
    // follow their parent. With parents {-1, 0, 1, 0}, node 0 gets first_child 1 and child_count
    // 2, node 1 gets 2 and 1. A first_child of 0 means none, since slot 0 is the root and nobody's
    // child.
    for (int32_t i = 0; i < count; i++) {
        nodes[i].first_child = 0;
        nodes[i].child_count = 0;
        for (int32_t j = i + 1; j < count; j++) {
            if (nodes[j].parent_idx != i) continue;
            if (nodes[i].child_count == 0) nodes[i].first_child = j;
            nodes[i].child_count++;
        }
    }
}

// Inserting, removing and loading leave the links stale, and the child cap, the summary and the
// saved request all read them, so run this after the array changes and before child_count is used.
// The worker takes an array so that saving can relink its own copy.
void es_recompute_child_links(void) { es__recompute_links_of(s_es.nodes, s_es.node_count); }

// Counts d and its descendants by walking forward until a node whose ancestors bypass d. This
// relies on pre-order: the first outsider ends the run. With parents {-1, 0, 1, 1, 0}, the size of
// node 1 is 3, because node 4 hangs from the root.
int32_t es_subtree_size(int32_t d)
{
    int32_t size = 1;
    for (int32_t j = d + 1; j < s_es.node_count; j++) {
        int32_t p = s_es.nodes[j].parent_idx;
        while (p > d) p = s_es.nodes[p].parent_idx;
        // The climb stops at the first ancestor at or before d. Equal to d means a descendant;
        // anything smaller means the subtree is over.
        if (p != d) break;
        size++;
    }
    return size;
}

// Number of steps up to the root: 0 for the root itself and 1 for its children. The root's parent
// of -1 ends the loop, so a parent index that formed a loop would never return.
int32_t es_node_depth(int32_t i)
{
    int32_t depth = 0;
    for (int32_t p = s_es.nodes[i].parent_idx; p >= 0; p = s_es.nodes[p].parent_idx) depth++;
    return depth;
}

// Moves the run from position to the end by delta slots in both arrays and repairs the parents. A
// positive delta opens a gap at position, which the caller must fill; a negative one overwrites
// the slots just before it. With parents {-1, 0, 1, 0, 3}, shifting from 3 by 1 moves nodes 3 and
// 4 to 4 and 5, and the parent 3 becomes 4 while the parent 0 stays.
static void tree_shift_slots(int32_t position, int32_t delta)
{
    int32_t count = s_es.node_count;
    CHECK(count + delta <= ES_NODES_MAX, "tree_shift_slots: would overflow node array");
    CHECK(position >= 0 && position <= count && position + delta >= 0, "tree_shift_slots: bad position");
    int32_t moved = count - position;
    // memmove rather than memcpy, because source and target overlap whenever more than delta slots
    // move.
    memmove(&s_es.nodes[position + delta], &s_es.nodes[position], (size_t)moved * sizeof s_es.nodes[0]);
    memmove(&s_es.recs[position + delta], &s_es.recs[position], (size_t)moved * sizeof s_es.recs[0]);
    // Set before the parent repair below, which uses the new count as its bound.
    s_es.node_count = count + delta;
    // Parents at or past the old position moved with the run, which now starts at position + delta.
    for (int32_t j = position + delta; j < s_es.node_count; j++)
        if (s_es.nodes[j].parent_idx >= position) s_es.nodes[j].parent_idx += delta;
}

// The test behind the add buttons, so that a full tree disables a button rather than running into
// the fatal checks of tree_insert_child. That function does not test the separate depth limit for
// blocks, so a caller adding a block must ask here first.
bool es_can_add_child(int32_t block, bool is_block)
{
    if (block < 0 || block >= s_es.node_count || s_es.nodes[block].node_type != ES_NODE_BLOCK) return false;
    if (s_es.node_count >= ES_NODES_MAX) return false;
    es_recompute_child_links();
    if (s_es.nodes[block].child_count >= ES_BLOCK_CHILDREN_MAX) return false;
    int32_t depth = es_node_depth(block);
    if (depth > ES_ADD_DEPTH_MAX) return false;
    return !is_block || depth <= ES_ADD_BLOCK_DEPTH_MAX;
}

// Adds the node as the block's last child by placing it right after the block's whole subtree,
// which keeps the array in pre-order. For a block in slot 1 with a subtree size of 3, the new node
// goes to slot 4 and the old slot 4 moves to 5. The slot has to be worked out before the shift,
// because es_subtree_size reads the unshifted array.
void tree_insert_child(int32_t block, int32_t kind, uint8_t is_value_cond)
{
    // 1.
    CHECK(block >= 0 && block < s_es.node_count, "tree_insert_child: bad parent_idx");
    CHECK(s_es.nodes[block].node_type == ES_NODE_BLOCK, "tree_insert_child: parent must be BLOCK");
    CHECK(s_es.node_count <= ES_NODES_MAX - 1, "tree_insert_child: node array full");
    es_recompute_child_links();
    CHECK(s_es.nodes[block].child_count <= ES_BLOCK_CHILDREN_MAX - 1, "tree_insert_child: child cap reached");
    CHECK(es_node_depth(block) <= ES_ADD_DEPTH_MAX, "tree_insert_child: would exceed depth cap");
    // 2. - 3.
    int32_t at = block + es_subtree_size(block);
    tree_shift_slots(at, 1);
    // 4.
    DbDerivedNode* n = &s_es.nodes[at];
    // The opened slot still holds the bytes of the node that moved away, so both the node and its
    // record are cleared before they are filled.
    memset(n, 0, sizeof *n);
    n->node_type = kind;
    n->parent_idx = block;
    EsNodeEdit* r = &s_es.recs[at];
    memset(r, 0, sizeof *r);
    if (kind == ES_NODE_COND) {
        // Zero would be the first file, column, row or column name, so an unpicked choice has to
        // be -1.
        r->source = r->column = r->row_choice = r->col_choice = -1;
        r->is_value_cond = is_value_cond;
    }
    if (kind == ES_NODE_BLOCK) n->op_and = 1;
    // 5.
    es_recompute_child_links();
    // A new condition or reference is still incomplete, so this call writes nothing until it is
    // filled in. A block or a No Data node is complete at once and is written now, provided the
    // state has a name.
    es_save_state();
}

// Removes node d with all its descendants. The root and indexes out of range are ignored, so a
// model always keeps its root block. With six nodes, removing node 2 of size 2 moves slots 4 and 5
// down to 2 and 3 and leaves four nodes.
void es_remove_subtree(int32_t d)
{
    if (d <= 0 || d >= s_es.node_count) return;
    int32_t k = es_subtree_size(d);
    int32_t end = d + k;
    // With nothing behind the subtree there is no run to move, and lowering the count is enough.
    if (end < s_es.node_count)
        tree_shift_slots(end, -k);
    else
        s_es.node_count -= k;
    es_recompute_child_links();
    es_save_state();
}

void es_toggle_negated(int32_t i)
{
    // Index 0 is refused: the root is drawn without a NOT pill, so no press can ask for it.
    CHECK(i > 0 && i < s_es.node_count, "es_toggle_negated: bad node");
    s_es.nodes[i].negated = s_es.nodes[i].negated ? 0 : 1;
    es_save_state();
}

void es_toggle_and_or(int32_t b)
{
    CHECK(b >= 0 && b < s_es.node_count && s_es.nodes[b].node_type == ES_NODE_BLOCK, "es_toggle_and_or: bad block");
    s_es.nodes[b].op_and = s_es.nodes[b].op_and ? 0 : 1;
    es_save_state();
}

// The smallest valid model: an empty AND block in slot 0. Its parent of -1 is what the depth and
// subtree walks stop at, and later inserts need this block as their parent.
static void es__model_reset_to_root(void)
{
    memset(&s_es.nodes[0], 0, sizeof s_es.nodes[0]);
    memset(&s_es.recs[0], 0, sizeof s_es.recs[0]);
    s_es.nodes[0].node_type = ES_NODE_BLOCK;
    s_es.nodes[0].parent_idx = -1;
    s_es.nodes[0].op_and = 1;
    s_es.node_count = 1;
}

// ============================================================================================
// [SECTION] Snapshots
// ============================================================================================

static void es__copy_data_files(void)
{
    s_es.file_count = 0;
    // Conditions must be matched against the files of the workspace on screen, so a viewed host's
    // registry replaces the local one. Files past ES_FILES_MAX and columns past ES_COLUMNS_MAX are
    // left out; a condition naming a left-out file survives through es__cond_kept_as_loaded.
    DataFile* reg = g3_context()->viewing_host_workspace ? files_host() : files_local();
    for (int64_t i = 0; i < arrlen(reg) && s_es.file_count < ES_FILES_MAX; i++) {
        EsDataFileCopy* f = &s_es.files[s_es.file_count++];
        memset(f, 0, sizeof *f);
        es__copy(f->id, sizeof f->id, reg[i].id);
        es__copy(f->name, sizeof f->name, reg[i].name.buffer);
        int32_t n = reg[i].column_count < ES_COLUMNS_MAX ? reg[i].column_count : ES_COLUMNS_MAX;
        for (int32_t c = 0; c < n; c++) {
            es__copy(f->columns[c].name, sizeof f->columns[c].name, reg[i].columns[c].name);
            f->columns[c].type = reg[i].columns[c].type;
        }
        f->column_count = n;
    }
}

// Takes the next slot without testing the bound, so load_value_scopes compares scope_count with
// ES_SCOPES_MAX before it calls either user of this. fn_msg lets the fatal message name the
// caller.
static EsValueScope* es__scope_begin(const char* asset_id, const Map* m, const char* fn_msg)
{
    CHECK(asset_id && asset_id[0], fn_msg);
    EsValueScope* s = &s_es.scopes[s_es.scope_count++];
    memset(s, 0, sizeof *s);
    es__copy(s->value_asset_id, sizeof s->value_asset_id, asset_id);
    es__copy(s->row_name, sizeof s->row_name, m->row_name.buffer);
    es__copy(s->col_name, sizeof s->col_name, m->col_name.buffer);
    return s;
}

// The local form, with a type for each attribute. Names are copied, because cols lives in an arena
// that load_value_scopes frees right after.
static void value_scope_add(const char* asset_id, const Map* m, const DbValueAssetColumns* cols)
{
    EsValueScope* s = es__scope_begin(asset_id, m, "value_scope_add: scope entered with empty value-asset id");
    int32_t n = cols->count < ES_COLUMNS_MAX ? cols->count : ES_COLUMNS_MAX;
    for (int32_t i = 0; i < n; i++) {
        es__copy(s->attributes[i].name, sizeof s->attributes[i].name, cols->names[i]);
        s->attributes[i].type = cols->types[i];
    }
    s->attribute_count = n;
}

// The host's table gives names without types here, so the types stay 0 from es__scope_begin.
// Conditions on these attributes therefore get no operator picker and are saved as "=".
static void value_scope_add_remote(const char* asset_id, const Map* m, const G3NameTable* names)
{
    EsValueScope* s =
        es__scope_begin(asset_id, m, "value_scope_add_remote: scope entered with empty value-asset id");
    int32_t n = names->count < ES_COLUMNS_MAX ? names->count : ES_COLUMNS_MAX;
    for (int32_t i = 0; i < n; i++) es__copy(s->attributes[i].name, sizeof s->attributes[i].name, names->names[i]);
    s->attribute_count = n;
}

// NULL when no workspace or no map is open; value scopes are then not loaded, because they take
// their row and column names from the map.
static const Map* es__current_map(G3Context* g)
{
    if (uuid_is_none(g->current_workspace_id) || uuid_is_none(g->current_map_id)) return nullptr;
    return get_map(g, g->current_workspace_id, g->current_map_id);
}

static void build_relationship_index(void)
{
    // 1. - 2.
    s_es.rel_count = 0;
    // Groups the scopes by their pair of names in order of first appearance. Two scopes named
    // "Year" and "Country" give one relationship with the members 0 and 1, which the pickers show
    // as a single row and column.
    s_es.unmatched_scope = -1;
    for (int32_t i = 0; i < s_es.scope_count; i++) {
        const EsValueScope* s = &s_es.scopes[i];
        // A scope with neither name is set aside, since it would otherwise form a relationship
        // whose picker entries are blank. When there are several, the last one is kept.
        if (!s->row_name[0] && !s->col_name[0]) {
            s_es.unmatched_scope = i;
            continue;
        }
        EsRelationship* rel = nullptr;
        for (int32_t r = 0; r < s_es.rel_count && !rel; r++)
            if (!strcmp(s_es.rels[r].row_name, s->row_name) && !strcmp(s_es.rels[r].col_name, s->col_name))
                rel = &s_es.rels[r];
        if (rel) {
            // A full relationship keeps its first ES_REL_MEMBERS_MAX scopes and leaves out the
            // rest without a message.
            if (rel->member_count < ES_REL_MEMBERS_MAX) rel->members[rel->member_count++] = i;
            continue;
        }
        CHECK(s_es.rel_count < ES_RELATIONSHIPS_MAX, "build_relationship_index: relationship overflow");
        rel = &s_es.rels[s_es.rel_count++];
        memset(rel, 0, sizeof *rel);
        es__copy(rel->row_name, sizeof rel->row_name, s->row_name);
        es__copy(rel->col_name, sizeof rel->col_name, s->col_name);
        rel->members[rel->member_count++] = i;
    }
    // 3. Unnamed sources still need a row and a column to pick.
    if (s_es.rel_count == 0 && s_es.unmatched_scope >= 0) {
        const Map* m = es__current_map(g3_context());
        EsRelationship* rel = &s_es.rels[s_es.rel_count++];
        memset(rel, 0, sizeof *rel);
        es__copy(rel->row_name, sizeof rel->row_name, m && m->row_name.buffer[0] ? m->row_name.buffer : "Row");
        es__copy(rel->col_name, sizeof rel->col_name, m && m->col_name.buffer[0] ? m->col_name.buffer : "Column");
    }
}

static void load_value_scopes(void)
{
    // 1.
    s_es.scope_count = 0;
    // Cleared before the database test, so that an editor without a database offers no value
    // attributes instead of those of an earlier load.
    s_es.rel_count = 0;
    s_es.unmatched_scope = -1;
    G3Context* g = g3_context();
    if (!g->db) return;
    // 2.
    const Map* m = es__current_map(g);
    if (g->viewing_host_workspace) {
        // 3. The host's value id came with its map snapshot; anything but an id offers nothing.
        cell_value_names_ensure(g);
        // A malformed id is turned into an empty one, which skips the scope below. The rest of the
        // editor, with its file and state conditions, still works.
        const char* vid = g->host_global_value_asset_id;
        if (vid[0] && !uuid_is_valid(vid)) {
            fprintf(stderr, "WARN: load_value_scopes: the host's value id is not an id; no value scope\n");
            vid = "";
        }
        if (vid[0] && m && s_es.scope_count < ES_SCOPES_MAX && g->value_names.count > 0)
            value_scope_add_remote(vid, m, &g->value_names);
    } else {
        // 4.
        Arena a = {};
        uint8_t id[16] = {};
        int rc = value_asset_find(g->db, &a, g3_local_user_id(), "global", id);
        // A result of -3 leads to the "global" asset being created on the spot, so a user without
        // one can still add attributes. With any other error no scope is added.
        if (rc == -3) rc = db_create_value_asset(g->db, &a, g3_local_user_id(), "global", id);
        if (rc == 0) {
            char* id_text = db_uuid_to_str(&a, id);
            db_build_value_serve_table(g->db, &a, g3_local_user_id(), id_text, "*");
            DbValueAssetColumns* cols = (DbValueAssetColumns*)arena_alloc(&a, sizeof *cols);
            memset(cols, 0, sizeof *cols);
            if (m && s_es.scope_count < ES_SCOPES_MAX && id_text && id_text[0] &&
                db_get_value_asset_columns(g->db, &a, g3_local_user_id(), id_text, cols) == 0 && cols->count > 0)
                value_scope_add(id_text, m, cols);
        }
        // id_text and cols both live in this arena, so it is freed only after value_scope_add has
        // copied what it needs.
        arena_free(&a);
    }
    // 6.
    build_relationship_index();
}

// Counts each row name once, at its first appearance. row_choice is a position in this list and
// not a relationship index: the pairs (A, x), (A, y), (B, x) give two rows, and row choice 1 is B
// although B's relationship is 2.
int32_t es_distinct_row_count(void)
{
    int32_t n = 0;
    for (int32_t r = 0; r < s_es.rel_count; r++) {
        bool seen = false;
        for (int32_t q = 0; q < r && !seen; q++) seen = !strcmp(s_es.rels[q].row_name, s_es.rels[r].row_name);
        if (!seen) n++;
    }
    return n;
}

// Same order as es_distinct_row_count counts in, so the two must filter alike. A position out of
// range, including -1 for "not chosen", gives an empty string and never NULL.
const char* es_distinct_row_name_at(int32_t n)
{
    int32_t k = 0;
    for (int32_t r = 0; r < s_es.rel_count; r++) {
        bool seen = false;
        for (int32_t q = 0; q < r && !seen; q++) seen = !strcmp(s_es.rels[q].row_name, s_es.rels[r].row_name);
        if (seen) continue;
        if (k++ == n) return s_es.rels[r].row_name;
    }
    return "";
}

// The n-th distinct column name under a row choice; counts them when n is negative.
static const char* es__col_name_walk(int32_t row_choice, int32_t n, int32_t* out_count)
{
    // Counting and lookup share one walk, so they cannot disagree about the order. For the pairs
    // (A, x), (A, y), (B, x), row choice 0 has the columns x and y and row choice 1 has just x. An
    // unknown row reads as an empty name and has no columns.
    const char* row = es_distinct_row_name_at(row_choice);
    int32_t k = 0;
    const char* found = "";
    if (row_choice >= 0 && row[0]) {
        for (int32_t r = 0; r < s_es.rel_count; r++) {
            if (strcmp(s_es.rels[r].row_name, row) != 0) continue;
            bool seen = false;
            for (int32_t q = 0; q < r && !seen; q++)
                seen = !strcmp(s_es.rels[q].row_name, row) && !strcmp(s_es.rels[q].col_name, s_es.rels[r].col_name);
            if (seen) continue;
            if (k == n) found = s_es.rels[r].col_name;
            k++;
        }
    }
    if (out_count) *out_count = k;
    return found;
}

int32_t relationship_col_count(int32_t row_choice)
{
    int32_t n = 0;
    es__col_name_walk(row_choice, -1, &n);
    return n;
}

const char* relationship_col_name_at(int32_t row_choice, int32_t n) { return es__col_name_walk(row_choice, n, nullptr); }

// Turns the two picker positions back into an index into rels. With the pairs (A, x), (A, y), (B,
// x), the choices 1 and 0 mean B and x, which is relationship 2. Unmade choices give two empty
// names and so -1.
int32_t relationship_find(int32_t row_choice, int32_t col_choice)
{
    const char* row = es_distinct_row_name_at(row_choice);
    const char* col = relationship_col_name_at(row_choice, col_choice);
    if (!row[0] && !col[0]) return -1;
    for (int32_t r = 0; r < s_es.rel_count; r++)
        if (!strcmp(s_es.rels[r].row_name, row) && !strcmp(s_es.rels[r].col_name, col)) return r;
    return -1;
}

// The scopes a value condition of relationship r may use: its members, then the unmatched one.
static int32_t es__rel_scope_count(int32_t r)
{
    if (r < 0 || r >= s_es.rel_count) return 0;
    // Two members plus an unmatched scope give three positions; position 2 is then the unmatched
    // scope. scope_choice in a record is such a position, not an index into scopes.
    return s_es.rels[r].member_count + (s_es.unmatched_scope >= 0 ? 1 : 0);
}

static int32_t es__rel_scope_at(int32_t r, int32_t pos)
{
    if (pos < 0 || pos >= es__rel_scope_count(r)) return -1;
    return pos < s_es.rels[r].member_count ? s_es.rels[r].members[pos] : s_es.unmatched_scope;
}

// Breadth-first search over ref_graph. A state is marked when it is queued, so it enters the queue
// once and the queue cannot outgrow n. The buffers are static, so calls must not overlap.
static bool state_graph_reaches(int32_t n, int32_t from, int32_t to)
{
    CHECK(to >= 0 && to < n, "state_graph_reaches: to past count");
    static uint8_t visited[ES_REF_STATES_MAX];
    static int32_t queue[ES_REF_STATES_MAX];
    memset(visited, 0, sizeof visited);
    int32_t head = 0, tail = 0;
    visited[from] = 1;
    queue[tail++] = from;
    while (head < tail) {
        int32_t cur = queue[head++];
        CHECK(cur >= 0, "state_graph_reaches: negative node in queue");
        CHECK(cur < n, "state_graph_reaches: dequeued past count");
        for (int32_t m = 0; m < n; m++) {
            if (!s_es.ref_graph[cur][m]) continue;
            // Tested before the visited mark, so from equal to to is reported when a real cycle
            // leads back to it and not merely because the search starts there.
            if (m == to) return true;
            if (visited[m]) continue;
            CHECK(tail < n, "state_graph_reaches: queue overflow");
            visited[m] = 1;
            queue[tail++] = m;
        }
    }
    return false;
}

// Walks each state's tree with an explicit stack and records which states it refers to. A
// reference to a state that is not in the list adds no edge.
static void es_collect_ref_edges(const State* states, int32_t n)
{
    memset(s_es.ref_graph, 0, sizeof s_es.ref_graph);
    for (int32_t j = 0; j < n; j++) {
        if (!states[j].tree) continue;
        const DerivedTreeNode* stack[ES_NODES_MAX];
        int32_t top = 0;
        stack[top++] = states[j].tree;
        while (top > 0) {
            const DerivedTreeNode* node = stack[--top];
            CHECK(node, "es_collect_ref_edges: NULL node on the stack");
            if (node->node_type == DERIVED_NODE_REF) {
                for (int32_t k = 0; k < n; k++)
                    if (uuid_is_valid(node->ref_state_id) && !strcmp(states[k].id, node->ref_state_id)) {
                        s_es.ref_graph[j][k] = 1;
                        break;
                    }
            }
            // Pushed last to first, so that they are popped in stored order.
            for (int64_t c = arrlen(node->children) - 1; c >= 0; c--) {
                // Stored trees hold at most 128 nodes, so the stack never holds more.
                CHECK(top < ES_NODES_MAX, "es_collect_ref_edges: tree deeper than the node cap");
                stack[top++] = &node->children[c];
            }
        }
    }
}

// Offers the states that can be referenced without a cycle. When A is edited, B refers to A and C
// refers to B, both B and C are left out, while an unrelated D is offered. For a new state, which
// nothing refers to yet, no state is excluded.
void es_load_ref_candidates(const char* edited_id)
{
    // 1.
    s_es.cand_count = 0;
    int32_t n = 0;
    const State* states = states_runtime_list(&n);
    // The graph has a fixed size, so with more states than ES_REF_STATES_MAX cycles could not be
    // ruled out and no candidates are offered at all.
    if (n == 0 || n > ES_REF_STATES_MAX) return;
    // 2. - 3.
    es_collect_ref_edges(states, n);
    int32_t f = -1;
    if (edited_id && edited_id[0])
        for (int32_t j = 0; j < n && f < 0; j++)
            if (uuid_equals(states[j].id, edited_id)) f = j;
    // 4.
    for (int32_t j = 0; j < n && s_es.cand_count < ES_CANDIDATES_MAX; j++) {
        if (edited_id && edited_id[0] && uuid_equals(states[j].id, edited_id)) continue;
        // j already leads to the edited state, so a reference from the edited state to j would
        // close the loop.
        if (f >= 0 && state_graph_reaches(n, j, f)) continue;
        EsRefCandidate* c = &s_es.cands[s_es.cand_count++];
        es__copy(c->id, sizeof c->id, states[j].id);
        es__copy(c->name, sizeof c->name, states[j].name.buffer);
    }
}

static int32_t es__candidate_index(const char* id)
{
    if (!id || !id[0]) return -1;
    for (int32_t i = 0; i < s_es.cand_count; i++)
        if (!strcmp(s_es.cands[i].id, id)) return i;
    return -1;
}

// ============================================================================================
// [SECTION] Loading a state
// ============================================================================================

static bool es__is_block_type(int32_t t)
{
    // These four stored types become blocks in the editor. The others count as atoms, which
    // es__root_needs_block wraps when one stands at the top.
    return t == DERIVED_NODE_AND || t == DERIVED_NODE_OR || t == DERIVED_NODE_NOT || t == DERIVED_NODE_GROUP;
}

// Whether the editor can hold (128 nodes, depth 7) and draw (blocks above depth 4) the tree.
// Peers and old stores can send any tree, so this is checked before anything is loaded.
static bool es__tree_fits(const DerivedTreeNode* node, int32_t depth, int32_t* count)
{
    // Depth is tested before going down, so the recursion itself stays bounded whatever a peer
    // sent. count runs on through the whole walk and may start at 1 for the wrapping root block.
    if (depth > ES_LOAD_DEPTH_MAX) return false;
    if (++*count > ES_NODES_MAX) return false;
    // Blocks have a tighter limit than atoms because draw_block stops with a fatal check past
    // ES_DRAW_BLOCK_DEPTH_MAX.
    if (es__is_block_type(node->node_type) && depth > ES_DRAW_BLOCK_DEPTH_MAX) return false;
    for (int64_t c = 0; c < arrlen(node->children); c++)
        if (!es__tree_fits(&node->children[c], depth + 1, count)) return false;
    return true;
}

static int32_t es__scope_index_of(const char* asset_id)
{
    for (int32_t i = 0; i < s_es.scope_count; i++)
        if (!strcmp(s_es.scopes[i].value_asset_id, asset_id)) return i;
    return -1;
}

static int32_t es__file_index_of(const char* id)
{
    for (int32_t i = 0; i < s_es.file_count; i++)
        if (!strcmp(s_es.files[i].id, id)) return i;
    return -1;
}

static int32_t es__column_index(const EsColumn* cols, int32_t count, const char* name)
{
    // Exact, case-sensitive comparison; with duplicate names the first column wins.
    for (int32_t i = 0; i < count; i++)
        if (!strcmp(cols[i].name, name)) return i;
    return -1;
}

static void es__load_cond(const DerivedTreeNode* node, EsNodeEdit* r)
{
    // 4.
    r->source = r->column = r->row_choice = r->col_choice = -1;
    r->scope_choice = 0;
    const char* asset = node->asset_id;
    const char* attr = node->attribute.buffer;
    int32_t scope = asset[0] ? es__scope_index_of(asset) : -1;
    // An id is looked up among the value assets first and among the files only if that fails,
    // which also decides whether the condition is drawn as a value or a file condition.
    int32_t file = asset[0] && scope < 0 ? es__file_index_of(asset) : -1;
    if (scope >= 0) {
        // 4.1
        const EsValueScope* s = &s_es.scopes[scope];
        r->is_value_cond = 1;
        r->source = scope;
        r->column = es__column_index(s->attributes, s->attribute_count, attr);
        const char* row = s->row_name;
        const char* col = s->col_name;
        // A scope without names borrows those of the first relationship, so that the row and
        // column pickers show a choice instead of looking unset.
        if (!row[0] && !col[0] && s_es.rel_count > 0) {
            row = s_es.rels[0].row_name;
            col = s_es.rels[0].col_name;
        }
        if (row[0] || col[0]) {
            for (int32_t i = 0, n = es_distinct_row_count(); i < n; i++)
                if (!strcmp(es_distinct_row_name_at(i), row)) r->row_choice = i;
            if (r->row_choice >= 0)
                for (int32_t i = 0, n = relationship_col_count(r->row_choice); i < n; i++)
                    if (!strcmp(relationship_col_name_at(r->row_choice, i), col)) r->col_choice = i;
            int32_t rel = relationship_find(r->row_choice, r->col_choice);
            for (int32_t pos = 0; pos < es__rel_scope_count(rel); pos++)
                if (es__rel_scope_at(rel, pos) == scope) {
                    // Stores where the scope stands in the relationship: with the members 0 and 2,
                    // scope 2 is position 1.
                    r->scope_choice = pos;
                    break;
                }
        }
    } else if (file >= 0) {
        // 4.2
        r->source = file;
        r->column = es__column_index(s_es.files[file].columns, s_es.files[file].column_count, attr);
    } else if (!asset[0]) {
        // 4.3 Only a condition that names no file binds by column name. One naming a file the
        // copy lacks (a 33rd or a deleted one) keeps its id and attribute and is saved unchanged.
        for (int32_t f = 0; f < s_es.file_count && r->source < 0; f++) {
            int32_t c = es__column_index(s_es.files[f].columns, s_es.files[f].column_count, attr);
            if (c >= 0) {
                r->source = f;
                r->column = c;
            }
        }
    }
    // 4.4
    es__copy(r->attribute, sizeof r->attribute, attr);
    es__copy(r->asset_id, sizeof r->asset_id, asset);
    r->value_type = node->value_type;
    // 4.5
    static const char* const stored_ops[ES_OP_COUNT] = {"=", ">", "<", ">=", "<=", "range"};
    // Range is recognised for the types 1 and 2 only, matching the choices the operator picker
    // offers. An operator text that is not found falls back to "=".
    int32_t n_ops = node->value_type == 1 || node->value_type == 2 ? ES_OP_COUNT : ES_OP_RANGE;
    r->op = ES_OP_EQ;
    for (int32_t i = 0; i < n_ops; i++)
        if (!strcmp(node->op.buffer, stored_ops[i])) r->op = i;
    r->is_range = r->op == ES_OP_RANGE ? 1 : 0;
    if (r->is_range) {
        es__copy(r->range_from, sizeof r->range_from, node->range_from.buffer);
        es__copy(r->range_to, sizeof r->range_to, node->range_to.buffer);
    } else {
        es__copy(r->value, sizeof r->value, node->value.buffer);
    }
}

static int32_t load_tree_walk(const DerivedTreeNode* node, int32_t parent, int32_t depth)
{
    // 1. es__tree_fits ran first, so these hold for any stored tree.
    CHECK(depth <= ES_LOAD_DEPTH_MAX, "load_tree_walk: derived tree exceeds safe depth");
    CHECK(s_es.node_count < ES_NODES_MAX, "load_tree_walk: derived tree exceeds 128-node cap");
    // 2.
    int32_t slot = s_es.node_count++;
    // The slot is taken before the children are walked, which gives the pre-order the rest of the
    // model depends on. An AND holding a condition and an OR of two conditions gets the parents
    // -1, 0, 0, 2, 2.
    DbDerivedNode* n = &s_es.nodes[slot];
    EsNodeEdit* r = &s_es.recs[slot];
    memset(n, 0, sizeof *n);
    memset(r, 0, sizeof *r);
    n->parent_idx = parent;
    n->negated = node->negated;
    // 3.
    switch (node->node_type) {
    case DERIVED_NODE_AND: n->node_type = ES_NODE_BLOCK; n->op_and = 1; break;
    case DERIVED_NODE_OR: n->node_type = ES_NODE_BLOCK; n->op_and = 0; break;
    // The editor has no NOT node: a stored NOT becomes an AND block with its NOT pill on.
    case DERIVED_NODE_NOT: n->node_type = ES_NODE_BLOCK; n->negated = 1; n->op_and = 1; break;
    case DERIVED_NODE_GROUP: n->node_type = ES_NODE_BLOCK; n->op_and = node->op_and; break;
    case DERIVED_NODE_REF:
        n->node_type = ES_NODE_REF;
        es__copy(r->ref_state_id, 40, node->ref_state_id);
        break;
    case DERIVED_NODE_COND: n->node_type = ES_NODE_COND; es__load_cond(node, r); break;
    // Any type not listed above is shown as a No Data atom.
    default: n->node_type = ES_NODE_NO_DATA; break;
    }
    // 5.
    for (int64_t c = 0; c < arrlen(node->children); c++) load_tree_walk(&node->children[c], slot, depth + 1);
    return slot;
}

// A stored tree may be a single atom (a state of one condition): the editor holds it under a
// root AND block, which means the same.
static bool es__root_needs_block(const State* st) { return st->tree && !es__is_block_type(st->tree->node_type); }

static void load_state(const State* st)
{
    // load_tree_walk appends at node_count, so it must start from zero for the root to land in
    // slot 0.
    s_es.node_count = 0;
    if (es__root_needs_block(st)) {
        // The reset fills slot 0 and sets the count to 1, so the lone atom lands in slot 1 with
        // parent 0 and depth 1. A state of one condition therefore loads as two nodes.
        es__model_reset_to_root();
        load_tree_walk(st->tree, 0, 1);
    } else if (st->tree) {
        int32_t root = load_tree_walk(st->tree, -1, 0);
        CHECK(root == 0, "load_state: walk did not place root at slot 0");
        CHECK(s_es.nodes[0].node_type == ES_NODE_BLOCK, "load_state: loaded root is not a BLOCK");
    } else {
        es__model_reset_to_root();
    }
    es_recompute_child_links();
}

// ============================================================================================
// [SECTION] Saving
// ============================================================================================

// A file condition loaded with a file id the copy lacks: complete, and saved as it was loaded.
static bool es__cond_kept_as_loaded(const EsNodeEdit* r)
{
    // Picking a file sets source and ends this, after which the id and attribute come from the
    // snapshot. It also covers an id that belongs to a value asset which is not among the loaded
    // scopes.
    return !r->is_value_cond && r->source < 0 && r->asset_id[0] && r->attribute[0];
}

// Says whether a node can be saved. A bound condition needs a value, or for a range at least one
// end, so "from 10" with no upper end is complete. Blocks and No Data nodes need nothing further.
bool es_node_complete(int32_t i)
{
    const DbDerivedNode* n = &s_es.nodes[i];
    const EsNodeEdit* r = &s_es.recs[i];
    if (n->node_type == ES_NODE_REF) return r->ref_state_id[0] != 0;
    if (n->node_type != ES_NODE_COND) return true;
    bool bound = (r->source >= 0 && r->column >= 0) || es__cond_kept_as_loaded(r);
    if (!bound) return false;
    return r->is_range ? (r->range_from[0] || r->range_to[0]) : r->value[0] != 0;
}

static int32_t op_idx_to_db(int32_t op)
{
    CHECK(op >= 0 && op < ES_OP_COUNT, "op_idx_to_db: out of range");
    return ES_OP_TO_DB[op];
}

// Turns the picked indexes back into the id and name that are stored, then points the node at the
// record's texts. Those pointers hold until the record moves, which is why es__build_request sets
// them anew for each save.
static void project_cond_to_node(int32_t i)
{
    DbDerivedNode* n = &s_es.nodes[i];
    EsNodeEdit* r = &s_es.recs[i];
    // Without this test a condition whose file is not in the snapshot would have its id and
    // attribute overwritten with empty text.
    if (!es__cond_kept_as_loaded(r)) {
        char attr[ES_TEXT_CAP] = "";
        char asset[40] = "";
        int32_t type = r->value_type;
        if (r->is_value_cond) {
            if (r->source >= 0 && r->source < s_es.scope_count) {
                const EsValueScope* s = &s_es.scopes[r->source];
                es__copy(asset, sizeof asset, s->value_asset_id);
                if (r->column >= 0 && r->column < s->attribute_count) {
                    es__copy(attr, sizeof attr, s->attributes[r->column].name);
                    type = s->attributes[r->column].type;
                }
            }
            CHECK(asset[0], "project_cond_to_node: value cond resolved without asset id");
        } else if (r->source >= 0 && r->source < s_es.file_count) {
            const EsDataFileCopy* f = &s_es.files[r->source];
            if (r->column >= 0 && r->column < f->column_count) es__copy(attr, sizeof attr, f->columns[r->column].name);
            es__copy(asset, sizeof asset, f->id);
        }
        // Copied at full size, so the record's attribute and asset_id must be at least as large as
        // these locals. Building in locals first means an unresolved source leaves empty text
        // instead of that of an earlier pick.
        memcpy(r->attribute, attr, sizeof attr);
        memcpy(r->asset_id, asset, sizeof asset);
        r->value_type = type;
    }
    n->attribute = r->attribute;
    // Type 0 is written as "=" whatever r->op holds, in keeping with its hidden operator picker.
    // Index 3 (">=") on a column of type 1 is written as code 2; on type 0 the code is 4.
    n->op = r->value_type == 0 ? ES_OP_TO_DB[ES_OP_EQ] : op_idx_to_db(r->op);
    n->value_type = r->value_type;
    n->asset_id = r->asset_id;
    // A condition uses either its single value or its two ends. The unused side is sent as empty
    // text, so a value typed before switching to Range stays in the record but is not stored.
    bool range = r->value_type != 0 && r->is_range;
    n->value = range ? "" : r->value;
    n->range_from = range ? r->range_from : "";
    n->range_to = range ? r->range_to : "";
}

// The request of the whole state from the model; false when the name is empty or a node is
// incomplete.
static bool es__build_request(DbStateReq* req)
{
    if (!s_es.name[0]) return false;
    // 2. - 3.
    es_recompute_child_links();
    // Starts at 1 because the root is a block and needs no filling in. One incomplete node holds
    // back the whole state, so a partly built tree never replaces the stored one.
    for (int32_t i = 1; i < s_es.node_count; i++)
        if (!es_node_complete(i)) return false;
    // 4.
    for (int32_t i = 0; i < s_es.node_count; i++) {
        DbDerivedNode* n = &s_es.nodes[i];
        // Inserts and removals move nodes and records, so pointers left by an earlier save may aim
        // at another node's texts. They are cleared for all nodes and then set where the node type
        // uses them.
        n->attribute = n->value = n->range_from = n->range_to = n->asset_id = n->ref_state_id = nullptr;
        n->op = 0;
        n->value_type = 0;
        if (n->node_type == ES_NODE_COND) project_cond_to_node(i);
        if (n->node_type == ES_NODE_REF) n->ref_state_id = s_es.recs[i].ref_state_id;
    }
    // The request gets its own copy of the nodes, but the text pointers still lead into s_es.recs,
    // so the request must be used before the model changes again.
    memcpy(s_es.req_nodes, s_es.nodes, (size_t)s_es.node_count * sizeof s_es.nodes[0]);
    s_es.req_nodes[0].parent_idx = -1;
    es__recompute_links_of(s_es.req_nodes, s_es.node_count);
    // 5. The actions and attribute axis the editor does not show travel unchanged.
    memset(req, 0, sizeof *req);
    db_uuid_from_str(g3_context()->editing_state_id, req->id);
    req->name = s_es.name;
    req->color = s_es.color;
    // 1 when there is at least one node under the root, 2 for a state that has just its empty root
    // block.
    req->expr_type = s_es.node_count >= 2 ? 1 : 2;
    req->attribute_axis = (uint32_t)s_es.keep_attribute_axis;
    req->nodes = s_es.req_nodes;
    req->node_count = (uint32_t)s_es.node_count;
    req->actions = s_es.keep_action_count ? &s_es.keep_action : nullptr;
    req->action_count = (uint32_t)s_es.keep_action_count;
    return true;
}

void es_save_state(void)
{
    // 1.
    if (!ui_edit_state_panel_is_visible()) return;
    // Cleared before the request is built, so it goes even if the state turns out to be
    // incomplete. The colour itself stays in s_es.color, and a later complete save carries it.
    s_es.pending = 0;
    DbStateReq req;
    // Incomplete is not a failure: save_failed keeps its value and no message appears while the
    // user is still filling in a node.
    if (!es__build_request(&req)) return;
    // 6. A state whose create failed is created now, under the id the create gives it.
    bool ok;
    if (s_es.create_pending) {
        uint8_t id[16] = {};
        // The id in the request came from the "none" text, so it is zeroed, and the create returns
        // the real one.
        memset(req.id, 0, sizeof req.id);
        ok = es_native_create_state(&req, id);
        if (ok) {
            Arena a = {};
            uuid_set(g3_context()->editing_state_id, db_uuid_to_str(&a, id));
            arena_free(&a);
            // Cleared after success only, so a create that fails again is tried once more at the
            // next complete save.
            s_es.create_pending = 0;
        }
    } else {
        ok = es_native_update_state(&req);
    }
    // 7. Only a write that landed counts: until then the title stays and the line says so.
    if (!ok) {
        // saved and created_here stay as they are, so closing can still remove a new record that
        // never took a complete write.
        s_es.save_failed = 1;
        return;
    }
    s_es.save_failed = 0;
    s_es.saved = 1;
    // With a complete write landed the state is an ordinary one: the title changes to "Edit State"
    // and closing no longer deletes it.
    s_es.created_here = 0;
}

const char* ui_edit_state_panel_status(void) { return s_es.save_failed ? ES_NOT_SAVED_TEXT : ""; }

// ============================================================================================
// [SECTION] Opening and closing
// ============================================================================================

static void es__keep_hidden_parts(const State* st)
{
    // The runtime form uses 2 for columns while the database form uses 1; any other runtime value
    // is sent as 0.
    s_es.keep_attribute_axis = st && st->attribute_axis == 2 ? 1 : 0;
    s_es.keep_action_count = 0;
    memset(&s_es.keep_action, 0, sizeof s_es.keep_action);
    if (st && st->action_kind != 0) {
        // keep_action stores pointers, and st is not kept once the editor is open, so the texts
        // get buffers of their own.
        es__copy(s_es.keep_value_name, sizeof s_es.keep_value_name, st->value_name.buffer);
        es__copy(s_es.keep_value_text, sizeof s_es.keep_value_text, st->value_text.buffer);
        s_es.keep_action.action_kind = st->action_kind;
        s_es.keep_action.value_name = s_es.keep_value_name;
        s_es.keep_action.value_text = s_es.keep_value_text;
        s_es.keep_action_count = 1;
    }
}

static void es__reset_panel_marks(void)
{
    s_es.focused_field = -1;
    s_es.pending_delete = -1;
    s_es.armed_delete = -1;
    s_es.caret_request_field = -1;
    s_es.scroll_reset = 1;
}

// Opens the editor on st, or on a new state when st is NULL. Returns false before init, when the
// state vanished while an open editor closed, or when its tree does not fit. In the last two cases
// an editor that was open before is already closed.
bool ui_edit_state_panel_open(const State* st)
{
    if (!s_es.panel) return false;
    G3Context* g = g3_context();
    // An open editor is closed first, so its pending colour is saved and a new state it never
    // saved goes; that close may reload the list, so the state is looked up again by id.
    if (ui_edit_state_panel_is_visible()) {
        // The id is copied first, because st may point into the list that the close reloads.
        Uuid id = "";
        if (st) uuid_set(id, st->id);
        ui_edit_state_panel_close();
        if (st) {
            st = state_find_by_id(id);
            if (!st) return false;
        }
    }
    if (st && st->tree) {
        // The wrapping root takes one node and one level, so a lone condition is tested at depth 1
        // with the count starting at 1.
        int32_t wrap = es__root_needs_block(st) ? 1 : 0;
        int32_t count = wrap;
        if (!es__tree_fits(st->tree, wrap, &count)) {
            net_status_set("state \"%.60s\" has conditions nested too deeply to edit here", st->name.buffer);
            return false;
        }
    }
    // 1.
    es__copy_data_files();
    // Files and scopes come before load_state, which turns stored ids and names into indexes into
    // them.
    if (g->db) load_value_scopes();
    s_es.save_failed = 0;
    s_es.create_pending = 0;
    if (st) {
        // 2.
        uuid_set(g->editing_state_id, st->id);
        s_es.created_here = 0;
        es_load_ref_candidates(st->id);
        es__copy(s_es.name, sizeof s_es.name, st->name.buffer);
        s_es.color = es__color_or_default(st->color);
        es__keep_hidden_parts(st);
        load_state(st);
        // A state with conditions opens with the tree shown; one with just its root block opens
        // folded.
        s_es.conditions_expanded = s_es.node_count >= 2 ? 1 : 0;
    } else {
        // 3.
        s_es.name[0] = 0;
        s_es.color = ES_DEFAULT_COLOR;
        es__keep_hidden_parts(nullptr);
        es__model_reset_to_root();
        s_es.conditions_expanded = 0;
        es_load_ref_candidates(nullptr);
        // The record is created right away under a placeholder name, while the name field starts
        // empty. An empty name blocks es__build_request, so nothing further is written until the
        // user types one.
        DbStateReq req = {};
        req.name = "New State";
        req.color = ES_DEFAULT_COLOR;
        req.expr_type = 2;
        uint8_t id[16] = {};
        s_es.created_here = 1;
        if (es_native_create_state(&req, id)) {
            Arena a = {};
            uuid_set(g->editing_state_id, db_uuid_to_str(&a, id));
            arena_free(&a);
        } else {
            // Retried as a create by the first complete save.
            uuid_set(g->editing_state_id, UUID_NONE_TEXT);
            s_es.create_pending = 1;
        }
    }
    s_es.name_len = (uint32_t)strlen(s_es.name);
    // 4.
    s_es.saved = 0;
    s_es.pending = 0;
    if (s_es.ctx) ui_dropdown_close(s_es.ctx);
    es__reset_panel_marks();
    // 5.
    if (!ui_kit_panel_is_visible(s_es.panel))
        ui_kit_panel_show_centred(s_es.panel);
    else
        ui_panel_raise(s_es.panel);
    return true;
}

// Order matters here: focus is dropped, a pending colour is saved while the panel still shows,
// since es_save_state does nothing for a hidden panel, and then an unsaved new record is deleted.
// The marks are cleared last because those decisions read them.
void ui_edit_state_panel_close(void)
{
    if (!s_es.panel) return;
    // 1.
    if (s_es.ctx) ui_input_text_focus_clear(s_es.ctx);
    s_es.focused_field = -1;
    // 2.
    if (s_es.pending) es_save_state();
    // 3.
    if (s_es.created_here && !s_es.saved && !s_es.create_pending) {
        uint8_t id[16] = {};
        if (db_uuid_from_str(g3_context()->editing_state_id, id) == 0 && !uuid_is_none(g3_context()->editing_state_id))
            es_native_delete_state(id);
    }
    // 4. - 6.
    if (s_es.ctx) ui_dropdown_close(s_es.ctx);
    s_es.created_here = s_es.saved = s_es.pending = s_es.create_pending = 0;
    // An empty model keeps code that indexes nodes from reading the closed state. The next open
    // fills the arrays again.
    s_es.node_count = 0;
    s_es.cand_count = 0;
    s_es.file_count = 0;
    if (ui_kit_panel_is_visible(s_es.panel)) ui_kit_panel_hide(s_es.ctx, s_es.panel);
}

// ============================================================================================
// [SECTION] Pickers, dates and the summary
// ============================================================================================

static void es__reset_value(EsNodeEdit* r)
{
    // Used when the source or column changes, as a value typed for the old column may not suit the
    // new type. Clearing date_parts_loaded makes the date inputs read their parts from the emptied
    // text.
    r->value_type = 0;
    r->op = ES_OP_EQ;
    r->is_range = 0;
    r->value[0] = r->range_from[0] = r->range_to[0] = 0;
    memset(r->day, 0, sizeof r->day);
    memset(r->month, 0, sizeof r->month);
    memset(r->year, 0, sizeof r->year);
    r->date_parts_loaded = 0;
}

// The columns (or attributes) the record's source offers; 0 without a valid source.
static const EsColumn* es__source_columns(const EsNodeEdit* r, int32_t* out_count)
{
    *out_count = 0;
    // source is an index into scopes for a value condition and into files otherwise, so the flag
    // has to be looked at before the index means anything.
    if (r->is_value_cond) {
        if (r->source < 0 || r->source >= s_es.scope_count) return nullptr;
        *out_count = s_es.scopes[r->source].attribute_count;
        return s_es.scopes[r->source].attributes;
    }
    if (r->source < 0 || r->source >= s_es.file_count) return nullptr;
    *out_count = s_es.files[r->source].column_count;
    return s_es.files[r->source].columns;
}

// Kinds 0 to 5 are file, column or attribute, operator, state, row and column name. The order of
// the options is the index that apply_dd_selection takes back, so the two must agree. out receives
// pointers into the snapshots, which hold until those are loaded again.
int32_t es_picker_options(int32_t node, int32_t kind, const char** out, int32_t cap)
{
    CHECK(node >= 0 && node < s_es.node_count, "es_picker_options: bad node");
    const EsNodeEdit* r = &s_es.recs[node];
    int32_t n = 0;
    switch (kind) {
    case 0:
        for (int32_t i = 0; i < s_es.file_count && n < cap; i++) out[n++] = s_es.files[i].name;
        break;
    case 1: {
        int32_t count = 0;
        const EsColumn* cols = es__source_columns(r, &count);
        for (int32_t i = 0; i < count && n < cap; i++) out[n++] = cols[i].name;
        break;
    }
    case 2: {
        // Types 1 and 2 get six operators; others get five, without Range.
        int32_t ops = r->value_type == 1 || r->value_type == 2 ? ES_OP_COUNT : ES_OP_RANGE;
        for (int32_t i = 0; i < ops && n < cap; i++) out[n++] = ES_OP_LABELS[i];
        break;
    }
    case 3:
        for (int32_t i = 0; i < s_es.cand_count && n < cap; i++) out[n++] = s_es.cands[i].name;
        break;
    case 4:
        for (int32_t i = 0, rows = es_distinct_row_count(); i < rows && n < cap; i++) out[n++] = es_distinct_row_name_at(i);
        break;
    case 5:
        if (r->row_choice >= 0)
            for (int32_t i = 0, cols = relationship_col_count(r->row_choice); i < cols && n < cap; i++)
                out[n++] = relationship_col_name_at(r->row_choice, i);
        break;
    default: CHECK(false, "es_picker_options: bad kind");
    }
    return n;
}

// Applies a pick to the record without saving; the caller does that. A pick out of range is
// ignored for columns, operators, states and column names.
void apply_dd_selection(int32_t node, int32_t kind, int32_t pick)
{
    CHECK(node >= 0 && node < s_es.node_count, "apply_dd_selection: bad node");
    EsNodeEdit* r = &s_es.recs[node];
    switch (kind) {
    case 0:
        r->source = pick;
        // The old column index means nothing in another file.
        r->column = -1;
        es__reset_value(r);
        break;
    case 1: {
        int32_t count = 0;
        const EsColumn* cols = es__source_columns(r, &count);
        if (!cols || pick < 0 || pick >= count) break;
        r->column = pick;
        es__copy(r->attribute, sizeof r->attribute, cols[pick].name);
        // The reset sets value_type to 0, so the picked column's type must be assigned after it.
        es__reset_value(r);
        r->value_type = cols[pick].type;
        break;
    }
    case 2: {
        int32_t ops = r->value_type == 1 || r->value_type == 2 ? ES_OP_COUNT : ES_OP_RANGE;
        if (pick < 0 || pick >= ops) break;
        // Changing the operator keeps what was typed: the single value and the two range ends have
        // separate buffers, so switching to Range and back brings the value back.
        r->op = pick;
        r->is_range = pick == ES_OP_RANGE ? 1 : 0;
        break;
    }
    case 3:
        if (pick >= 0 && pick < s_es.cand_count) es__copy(r->ref_state_id, 40, s_es.cands[pick].id);
        break;
    case 4:
        r->row_choice = pick;
        r->col_choice = -1;
        r->scope_choice = 0;
        // A value condition's scope follows from row and column together, so a new row leaves no
        // valid source until a column is picked.
        r->source = r->column = -1;
        es__reset_value(r);
        break;
    case 5: {
        if (r->row_choice < 0 || pick < 0 || pick >= relationship_col_count(r->row_choice)) break;
        r->col_choice = pick;
        r->scope_choice = 0;
        r->source = r->column = -1;
        es__reset_value(r);
        if (!r->is_value_cond) break;
        int32_t rel = relationship_find(r->row_choice, pick);
        if (rel >= 0 && (s_es.rels[rel].member_count > 0 || s_es.unmatched_scope >= 0))
            r->source = es__rel_scope_at(rel, 0);
        break;
    }
    default: CHECK(false, "apply_dd_selection: bad kind");
    }
}

// Splits the three stored texts into typed parts; index 0 is the value, 1 the range start and 2
// the range end. "2024-3-5" gives "2024", "03" and "05". Text without all three numbers leaves its
// parts empty.
void es_date_parts_load(EsNodeEdit* r)
{
    const char* texts[3] = {r->value, r->range_from, r->range_to};
    for (int w = 0; w < 3; w++) {
        r->day[w][0] = r->month[w][0] = r->year[w][0] = 0;
        int y = 0, m = 0, d = 0;
        if (texts[w][0] && sscanf(texts[w], "%d-%d-%d", &y, &m, &d) == 3) {
            snprintf(r->year[w], sizeof r->year[w], "%d", y);
            snprintf(r->month[w], sizeof r->month[w], "%02d", m);
            snprintf(r->day[w], sizeof r->day[w], "%02d", d);
        }
    }
    r->date_parts_loaded = 1;
}

void es_date_text_from_parts(EsNodeEdit* r, int w)
{
    CHECK(w >= 0 && w < 3, "es_date_text_from_parts: bad field");
    char* texts[3] = {r->value, r->range_from, r->range_to};
    char* out = texts[w];
    // One missing part empties the whole text, so a half-typed date does not count as a value in
    // es_node_complete. With all three present, "5", "3" and "2024" become "2024-03-05".
    if (!r->day[w][0] || !r->month[w][0] || !r->year[w][0]) {
        out[0] = 0;
        return;
    }
    // Day and month ranges are not checked: what was typed is what is compared.
    snprintf(out, ES_TEXT_CAP, "%04d-%02d-%02d", (int)strtol(r->year[w], nullptr, 10),
             (int)strtol(r->month[w], nullptr, 10), (int)strtol(r->day[w], nullptr, 10));
}

// Appends to a 512-byte summary, stopping at 511 bytes.
static int32_t es__append(char* buf, int32_t pos, const char* s)
{
    // One byte stays reserved for the terminator. At position 505 there is room for 6 bytes, so a
    // text of 10 is cut and 511 returned; from then on appends do nothing.
    int32_t room = ES_SUMMARY_CAP - 1 - pos;
    if (room <= 0) return pos;
    int32_t n = (int32_t)strlen(s);
    if (n > room) n = room;
    memcpy(buf + pos, s, (size_t)n);
    buf[pos + n] = 0;
    return pos + n;
}

// Writes node i as text from pos on and returns the new end, so calls can be chained. A root AND
// of a file column Age and an OR block of two states reads "Age AND (State[A] OR State[B])". It
// reads child_count, so the links must be current.
int32_t es_format_tree_summary(int32_t i, char* buf, int32_t pos)
{
    CHECK(i >= 0 && i < s_es.node_count, "es_format_tree_summary: bad node");
    const DbDerivedNode* n = &s_es.nodes[i];
    const EsNodeEdit* r = &s_es.recs[i];
    char piece[ES_SUMMARY_CAP + 16];
    if (n->negated) pos = es__append(buf, pos, "NOT ");
    switch (n->node_type) {
    case ES_NODE_REF: {
        int32_t c = es__candidate_index(r->ref_state_id);
        snprintf(piece, sizeof piece, "State[%s]", c >= 0 ? s_es.cands[c].name : "?");
        return es__append(buf, pos, piece);
    }
    case ES_NODE_COND: {
        int32_t count = 0;
        const EsColumn* cols = es__source_columns(r, &count);
        // A condition kept as loaded has no source to look in, so its stored attribute name is
        // shown instead.
        const char* attr = cols && r->column >= 0 && r->column < count ? cols[r->column].name
                           : r->attribute[0]                           ? r->attribute
                                                                       : "?";
        if (!r->is_value_cond) return es__append(buf, pos, attr);
        char scope[2 * ES_TEXT_CAP + 8] = "?";
        // A non-NULL cols already proves that source is a valid index into scopes, so the names
        // can be read without another test.
        if (cols && (s_es.scopes[r->source].row_name[0] || s_es.scopes[r->source].col_name[0]))
            snprintf(scope, sizeof scope, "%s \xC3\x97 %s", s_es.scopes[r->source].row_name,
                     s_es.scopes[r->source].col_name);
        char value[2 * ES_TEXT_CAP + 8];
        if (r->is_range)
            snprintf(value, sizeof value, "%s..%s", r->range_from[0] ? r->range_from : "?",
                     r->range_to[0] ? r->range_to : "?");
        else
            snprintf(value, sizeof value, "%s", r->value[0] ? r->value : "?");
        int32_t op = r->op >= 0 && r->op < ES_OP_COUNT ? r->op : 0;
        pos = es__append(buf, pos, "[");
        pos = es__append(buf, pos, scope);
        snprintf(piece, sizeof piece, " %s %s ", attr, ES_OP_LABELS[op]);
        pos = es__append(buf, pos, piece);
        pos = es__append(buf, pos, value);
        return es__append(buf, pos, "]");
    }
    case ES_NODE_NO_DATA: return es__append(buf, pos, "No Data");
    case ES_NODE_BLOCK: {
        if (n->child_count == 0) return es__append(buf, pos, "()");
        // The root and blocks with a single child need no parentheses, since there is nothing to
        // group.
        bool paren = i != 0 && n->child_count != 1;
        if (paren) pos = es__append(buf, pos, "(");
        bool first = true;
        for (int32_t j = i + 1; j < s_es.node_count; j++) {
            if (s_es.nodes[j].parent_idx != i) continue;
            if (!first) pos = es__append(buf, pos, n->op_and ? " AND " : " OR ");
            first = false;
            pos = es_format_tree_summary(j, buf, pos);
        }
        if (paren) pos = es__append(buf, pos, ")");
        return pos;
    }
    default: return es__append(buf, pos, "?");
    }
}

// ============================================================================================
// [SECTION] Panel
// ============================================================================================

static const char* const ES_COLOR_TARGET = "edit-state-color-input";
// Indexed by picker kind, the same numbers es_picker_options uses. draw_dropdown_button and
// es__open_picker both build ids from it: "es_dd_c_3" is the column picker of node 3.
static const char ES_PICKER_LETTERS[7] = {'f', 'c', 'o', 's', 'R', 'C', 0};
static const float ES_WIDTH_UNITS = 36.0f;
static const float ES_PILL_UNITS = 1.4f;
static const uint32_t ES_ARMED_RED = 0xFF4040DCu;  // red 0xDC, green 0x40, blue 0x40
static const uint32_t ES_STATUS_RED = 0xFF4040DCu;

static const char* const ES_SVG_CLOSE =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M4 4L12 12M12 4L4 12' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round'/></svg>";
static const char* const ES_SVG_CHEVRON =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M4 6L8 10L12 6' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>";
static const char* const ES_SVG_CHEVRON_RIGHT =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M6 4L10 8L6 12' fill='none' "
    "stroke='#170e0e' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'/></svg>";

static float es__unit(const UiContext* ctx) { return ui_theme(ctx)->font_md_px; }
static float es__ctl_h(const UiContext* ctx) { return ui_theme(ctx)->input_h; }

// ---- Colour target slots.
static void es__set_color(uint32_t color) { s_es.color = color; }
// The colour target works in two steps: es__set_color changes the shown colour without writing it,
// and this mark lets the next close or picker press save it.
static void es__mark_color_pending(void) { s_es.pending = 1; }
static void es__open_from_states(const State* st) { ui_edit_state_panel_open(st); }

void ui_edit_state_panel_init(UiContext* ctx)
{
    uuid_set(g3_context()->editing_state_id, UUID_NONE_TEXT);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "edit_state";
    d.flags = UI_PF_RESIZABLE;
    d.frame = es_frame;
    d.layer_span = 2;  // the pickers' popups
    // Width is measured in text units, so the panel grows with the font.
    if (ctx) d.size = UiVec2{ES_WIDTH_UNITS * es__unit(ctx), 10.0f * 28.0f * ui_dpi_scale(ctx)};
    s_es.panel = ui_kit_panel_create(ctx, &d, "ui_edit_state_panel_init", "es");
    s_es.ctx = ctx;
    // Icons as tall as a line of text.
    float line_px = ui_theme(ctx)->font_md_px;
    s_es.icon_close = ui_kit_icon_from_svg(ctx, ES_SVG_CLOSE, "es-close", line_px);
    s_es.icon_chevron = ui_kit_icon_from_svg(ctx, ES_SVG_CHEVRON, "es-chevron", line_px);
    s_es.icon_chevron_right = ui_kit_icon_from_svg(ctx, ES_SVG_CHEVRON_RIGHT, "es-chevron-right", line_px);
    es__reset_panel_marks();
    // Other panels reach the editor through these function pointers; ui_edit_state_panel_shutdown
    // clears the same five.
    g_color_target_hooks.edit_state_visible = ui_edit_state_panel_is_visible;
    g_color_target_hooks.edit_state_set_color = es__set_color;
    g_color_target_hooks.es_save_state = es_save_state;
    g_color_target_hooks.edit_state_mark_color_unsaved = es__mark_color_pending;
    g_state_editor_hooks.open = es__open_from_states;
    static const UiPanelOps ops = {ui_edit_state_panel_is_visible, ui_edit_state_panel_close,
                                   ui_edit_state_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_EDIT_STATE, &ops);
    ui_workspace_hooks_register_hide(ui_edit_state_panel_close);
}

void ui_edit_state_panel_shutdown(void)
{
    // Handles are set to UI_ICON_INVALID after release, so a second shutdown does not destroy them
    // again.
    if (s_es.ctx && s_es.ctx->backend.icon_destroy) {
        for (uint64_t* icon : {&s_es.icon_close, &s_es.icon_chevron, &s_es.icon_chevron_right}) {
            if (*icon != UI_ICON_INVALID) ui_icon_destroy(s_es.ctx, *icon);
            *icon = UI_ICON_INVALID;
        }
    }
    g_color_target_hooks.edit_state_visible = nullptr;
    g_color_target_hooks.edit_state_set_color = nullptr;
    g_color_target_hooks.es_save_state = nullptr;
    g_color_target_hooks.edit_state_mark_color_unsaved = nullptr;
    g_state_editor_hooks.open = nullptr;
}

bool ui_edit_state_panel_is_visible(void) { return ui_kit_panel_is_visible(s_es.panel); }

bool ui_edit_state_panel_hit_test(float x, float y)
{
    if (!ui_edit_state_panel_is_visible()) return false;
    if (ui_kit_panel_hit(s_es.panel, x, y)) return true;
    // An open picker list can reach beyond the panel's frame, so its rectangle counts as part of
    // the panel. Otherwise a press there would pass for one outside.
    const UiDropdownState* dd = &s_es.ctx->dd;
    const UiRect& r = dd->popup;
    return dd->open_id != UI_ID_NONE && dd->owner == s_es.panel && r.w > 0.0f && r.h > 0.0f && x >= r.x &&
           x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// ---- Fields and focus.
static const char* const ES_FIELD_WORDS[3] = {"value", "from", "to"};
static const char* const ES_PART_WORDS[3] = {"dd", "mm", "yyyy"};

// The widget id text of a field code; false for a code that names no field.
static bool es__field_label(int32_t code, char* out, size_t cap)
{
    if (code == 0) {
        snprintf(out, cap, "State name");
        return true;
    }
    if (code < 1) return false;
    // Field codes pack node and field into one number: n * 16 + 1 + b, with 0 kept for the name. b
    // 0 to 2 are the value, from and to texts; 3 to 11 are three dates of three parts. Code 54
    // gives n = 3 and b = 5, which is "es-n3-d0-yyyy".
    int32_t n = (code - 1) / 16, b = (code - 1) % 16;
    if (b < 3) {
        snprintf(out, cap, "es-n%d-%s", n, ES_FIELD_WORDS[b]);
        return true;
    }
    if (b < 12) {
        snprintf(out, cap, "es-n%d-d%d-%s", n, (b - 3) / 3, ES_PART_WORDS[(b - 3) % 3]);
        return true;
    }
    return false;
}

static int32_t es__focused_field_from_ui(UiContext* ctx)
{
    // Finds the field by building each possible label and comparing ids. This works inside the
    // panel's frame only, as ids depend on the panel's scope.
    if (ctx->focus_id == UI_ID_NONE) return -1;
    char label[48];
    if (ctx->focus_id == ui_get_id(ctx, "State name")) return 0;
    for (int32_t n = 0; n < s_es.node_count; n++) {
        if (s_es.nodes[n].node_type != ES_NODE_COND) continue;
        for (int32_t b = 0; b < 12; b++) {
            int32_t code = n * 16 + 1 + b;
            es__field_label(code, label, sizeof label);
            if (ctx->focus_id == ui_get_id(ctx, label)) return code;
        }
    }
    return -1;
}

// The text of a field, or NULL.
static char* es__field_text(int32_t code)
{
    // Returns the live buffer, laid out as in es__field_label. Codes that name no field, such as
    // the -1 from the segment helpers, give NULL, which the key handler relies on.
    if (code == 0) return s_es.name;
    if (code < 1) return nullptr;
    int32_t n = (code - 1) / 16, b = (code - 1) % 16;
    if (n >= s_es.node_count) return nullptr;
    EsNodeEdit* r = &s_es.recs[n];
    if (b == 0) return r->value;
    if (b == 1) return r->range_from;
    if (b == 2) return r->range_to;
    if (b >= 12) return nullptr;
    int w = (b - 3) / 3, p = (b - 3) % 3;
    return p == 0 ? r->day[w] : p == 1 ? r->month[w] : r->year[w];
}

// Ids are those of the panel's scope, which only its frame has: the focus moves there.
void es_focus_field(int32_t code, uint32_t caret)
{
    char label[48];
    if (!s_es.ctx || !es__field_label(code, label, sizeof label)) return;
    s_es.caret_request_field = code;
    s_es.caret_request = caret;
    // Set at once, so that another key arriving before the next frame already acts on the new
    // field.
    s_es.focused_field = code;
}

static void es__apply_focus_request(UiContext* ctx)
{
    char label[48];
    if (s_es.caret_request_field < 0 || !es__field_label(s_es.caret_request_field, label, sizeof label)) return;
    ui_input_text_focus(ctx, label, s_es.caret_request);
    // One request moves the focus once; leaving it set would pull the focus back in every frame.
    s_es.caret_request_field = -1;
}

// Steps from year to month to day within one date: with b = 5 (year) code 54 gives 53, and from
// the day the answer is -1. It does not cross from the end date of a range into its start date.
int32_t es_prev_date_segment(int32_t code)
{
    int32_t b = (code - 1) % 16;
    if (code < 1 || b < 3 || b >= 12 || (b - 3) % 3 == 0) return -1;
    return code - 1;
}

int32_t es_next_date_segment(int32_t code)
{
    int32_t b = (code - 1) % 16;
    if (code < 1 || b < 3 || b >= 12 || (b - 3) % 3 == 2) return -1;
    return code + 1;
}

bool ui_edit_state_panel_handle_key(const SappEvent* ev)
{
    if (!ev || !ui_edit_state_panel_is_visible() || ev->type != SAPP_EVENTTYPE_KEY_DOWN) return false;
    // 1.
    if (s_es.focused_field != -1 && keybind_matches(KB_CONFIRM, ev)) {
        ui_input_text_focus_clear(s_es.ctx);
        s_es.focused_field = -1;
        return true;
    }
    // 2.
    if (keybind_matches(KB_CLOSE_PANEL, ev)) {
        ui_edit_state_panel_close();
        return true;
    }
    // 3. Only between the parts of a date, and only from the part's edge.
    int32_t code = s_es.focused_field;
    bool prev = keybind_matches(KB_STATE_PREV_SEGMENT, ev);
    bool next = !prev && keybind_matches(KB_STATE_NEXT_SEGMENT, ev);
    if (!prev && !next) return false;
    int32_t to = prev ? es_prev_date_segment(code) : es_next_date_segment(code);
    const char* text = es__field_text(code);
    const char* target = es__field_text(to);
    if (to < 0 || !text || !target) return false;
    // An arrow leaves a part only from its edge: backwards with the caret at 0, forwards with it
    // behind the last character. Anywhere else the text input moves its caret as usual. The caret
    // lands at the end of the new part in both directions.
    uint32_t caret = s_es.ctx->text.caret;
    if (prev ? caret != 0 : caret != (uint32_t)strlen(text)) return false;
    es_focus_field(to, (uint32_t)strlen(target));
    return true;
}

// ---- Drawing the tree.
static float es__atom_height(const UiContext* ctx, int32_t i)
{
    const UiTheme* t = ui_theme(ctx);
    const DbDerivedNode* n = &s_es.nodes[i];
    // Four lines with three gaps, as draw_atom lays out a value condition. With 24-pixel controls
    // and a gap of 6 that is 4 * 24 + 3 * 6 = 114. The two must change together or rows would
    // overlap.
    if (n->node_type == ES_NODE_COND && s_es.recs[i].is_value_cond) return 4.0f * es__ctl_h(ctx) + 3.0f * t->gap;
    return es__ctl_h(ctx);
}

float es_block_height(int32_t b)
{
    const UiContext* ctx = s_es.ctx;
    const UiTheme* t = ui_theme(ctx);
    // Mirrors draw_block: a header line, the children with a gap after each, the row of add
    // buttons at 0.8 of a control, and the padding above and below. An empty block with controls
    // of 24, a gap of 6 and padding of 8 is 24 + 6 + 19.2 + 16 = 65.2 high. es_frame takes its
    // scroll height from here.
    float h = es__ctl_h(ctx) + t->gap;
    for (int32_t j = b + 1; j < s_es.node_count; j++) {
        if (s_es.nodes[j].parent_idx != b) continue;
        h += (s_es.nodes[j].node_type == ES_NODE_BLOCK ? es_block_height(j) : es__atom_height(ctx, j)) + t->gap;
    }
    return h + 0.8f * es__ctl_h(ctx) + 2.0f * t->pad;
}

static float es_date_entry_width(const UiContext* ctx)
{
    // Text values use this width too, so a row keeps its layout when the column's type changes
    // between text and date.
    const UiTheme* t = ui_theme(ctx);
    auto wide = [&](const char* a, const char* b) {
        float wa = ui_text_measure_width((UiContext*)ctx, a, (uint32_t)strlen(a), t->font_md, 0, 0.0f);
        float wb = ui_text_measure_width((UiContext*)ctx, b, (uint32_t)strlen(b), t->font_md, 0, 0.0f);
        return wa > wb ? wa : wb;
    };
    float slash = ui_text_measure_width((UiContext*)ctx, "/", 1, t->font_md, 0, 0.0f);
    return wide("DD", "00") + wide("MM", "00") + wide("YYYY", "0000") + 2.0f * slash + 8.0f * t->pad;
}

static float es__to_w(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    return ui_text_measure_width((UiContext*)ctx, "to", 2, t->font_md, 0, 0.0f) + 2.0f * t->gap;
}

// A condition's value inputs: one entry, or two with "to" between them for a range.
static float es__values_w(const UiContext* ctx, const EsNodeEdit* r)
{
    float w = es_date_entry_width(ctx);
    // A range of type 0 is still drawn as one entry. The same double test stands in
    // draw_cond_value_inputs and project_cond_to_node, so width, inputs and saved value agree.
    return r->is_range && r->value_type != 0 ? 2.0f * w + es__to_w(ctx) : w;
}

// The operator list's box: its widest label whole beside the chevron.
static float es__op_w(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float widest = 0.0f;
    for (const char* label : ES_OP_LABELS) {
        float w = ui_text_measure_width((UiContext*)ctx, label, (uint32_t)strlen(label), t->font_md, 0, 0.0f);
        if (w > widest) widest = w;
    }
    float w = widest + t->icon_px + 3.0f * t->pad;
    return w > 4.0f * t->font_md_px ? w : 4.0f * t->font_md_px;
}

static bool es__pill(UiContext* ctx, UiRect r, const char* label, bool on)
{
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    bool pressed = ui_button_toggle(ctx, label, UiVec2{r.w, r.h}, on);
    if (pressed) ui_flash_trigger(ctx, r);
    // The press counts only if the click belongs to this panel, so a press on something lying over
    // it does not change the state.
    return pressed && ui_panel_owns_click(ctx, s_es.panel, 0);
}

static void es__draw_delete_button(UiContext* ctx, UiRect r, const char* id, int32_t n)
{
    const UiTheme* t = ui_theme(ctx);
    bool armed = s_es.armed_delete == n;
    s_es.delete_rects[n] = r;
    if (armed) ui_draw_rect_rounded(ctx, r, t->radius, ES_ARMED_RED);
    ui_push_id(ctx, id);
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    bool pressed = ui_button_icon(ctx, s_es.icon_close, UiVec2{r.w, r.h});
    ui_pop_id(ctx);
    if (!pressed) return;
    // The first press arms the button and the second one confirms. Removal is left to the next
    // frame because the drawing code is still walking the nodes that would move.
    if (armed) {
        s_es.pending_delete = n;
        s_es.armed_delete = -1;
    } else {
        s_es.armed_delete = n;
        s_es.armed_frame = (uint32_t)ctx->frame_index;
    }
}

static void draw_dropdown_button(UiContext* ctx, UiRect r, int32_t node, int32_t kind, const char* label)
{
    const UiTheme* t = ui_theme(ctx);
    char id[24];
    snprintf(id, sizeof id, "es_dd_%c_%d", ES_PICKER_LETTERS[kind], node);
    // The id is built in the panel's own scope, without a node's pushed id, because
    // es__open_picker looks it up that way. Callers must pop their node id before calling this.
    UiId uid = ui_get_id(ctx, id);
    bool open = ctx->dd.open_id == uid;
    bool pressed = ui__widget_press(ctx, uid, r);
    bool hot = (ctx->hot_id == uid && !ui__popup_blocks(ctx)) || open;
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, hot ? t->button_hover_bg : t->field_bg,
                                  hot ? t->button_hover_border : t->field_border);
    float icon = t->icon_px;
    ui_draw_scissor_push(ctx, UiRect{r.x, r.y, r.w - icon - t->pad, r.h});
    ui_kit_body(ctx, UiRect{r.x + t->pad, r.y, r.w - icon - 2.0f * t->pad, r.h}, label, t->text_normal);
    ui_draw_scissor_pop(ctx);
    ui_draw_icon(ctx, UiRect{r.x + r.w - icon - t->pad * 0.5f, r.y + (r.h - icon) * 0.5f, icon, icon},
                 s_es.icon_chevron, t->text_muted);
    if (!pressed || !ui_panel_owns_click(ctx, s_es.panel, 0)) return;
    // A colour still waiting is written before the picker opens.
    if (s_es.pending) es_save_state();
    ui_dropdown_toggle(ctx, id, r);
}

static void es__text_field(UiContext* ctx, UiRect r, int32_t code, const char* placeholder)
{
    int32_t n = (code - 1) / 16;
    CHECK(n >= 0 && n < s_es.node_count, "es_field_buf: bad node");
    char label[48];
    es__field_label(code, label, sizeof label);
    char* buf = es__field_text(code);
    // Taken from the buffer in each frame, so a value cleared or replaced elsewhere, for instance
    // by a new column, leaves no outdated length behind.
    uint32_t len = (uint32_t)strlen(buf);
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    if (ui__input_text_impl(ctx, label, placeholder, buf, ES_TEXT_CAP, &len, UiVec2{r.w, r.h}, true, false, false,
                            0.0f, 0.0f, false, 0, -1.0f))
        s_es.text_changed = 1;
}

static void draw_es_date_field(UiContext* ctx, UiRect r, int32_t n, int w)
{
    CHECK(n >= 0 && n < s_es.node_count, "draw_es_date_field: bad node");
    EsNodeEdit* rec = &s_es.recs[n];
    // Loaded once and not in each frame. The stored text is empty while a date is half typed, so
    // reading it again would wipe the parts the user has entered so far.
    if (!rec->date_parts_loaded) es_date_parts_load(rec);
    char labels[3][48];
    for (int p = 0; p < 3; p++) snprintf(labels[p], sizeof labels[p], "es-n%d-d%d-%s", n, w, ES_PART_WORDS[p]);
    uint32_t dl = (uint32_t)strlen(rec->day[w]), ml = (uint32_t)strlen(rec->month[w]), yl = (uint32_t)strlen(rec->year[w]);
    UiDatePart dd = {labels[0], rec->day[w], 8, &dl};
    UiDatePart mm = {labels[1], rec->month[w], 8, &ml};
    UiDatePart yy = {labels[2], rec->year[w], 8, &yl};
    if (!ui_date_widget(ctx, r, false, dd, mm, yy)) return;
    s_es.text_changed = 1;
    // The parts are what the user edits; the text that is compared and saved follows from them
    // after each change.
    es_date_text_from_parts(rec, w);
}

// Value inputs from x; returns the width used.
static float draw_cond_value_inputs(UiContext* ctx, int32_t n, float x, float y)
{
    const UiTheme* t = ui_theme(ctx);
    EsNodeEdit* r = &s_es.recs[n];
    float w = es_date_entry_width(ctx), h = es__ctl_h(ctx);
    float to_w = es__to_w(ctx);
    // The field codes follow the layout of es__field_label: n * 16 + 1 is the value, + 2 the range
    // start and + 3 the range end. For dates the same three are the numbers 0, 1 and 2.
    bool range = r->is_range && r->value_type != 0;
    if (range) {
        if (r->value_type == 2)
            draw_es_date_field(ctx, UiRect{x, y, w, h}, n, 1);
        else
            es__text_field(ctx, UiRect{x, y, w, h}, n * 16 + 2, r->source >= 0 ? "Value" : "...");
        ui_kit_body(ctx, UiRect{x + w + t->gap, y, to_w, h}, "to", t->text_muted);
        if (r->value_type == 2)
            draw_es_date_field(ctx, UiRect{x + w + to_w, y, w, h}, n, 2);
        else
            es__text_field(ctx, UiRect{x + w + to_w, y, w, h}, n * 16 + 3, r->source >= 0 ? "Value" : "...");
        return 2.0f * w + to_w;
    }
    if (r->value_type == 2)
        draw_es_date_field(ctx, UiRect{x, y, w, h}, n, 0);
    else
        es__text_field(ctx, UiRect{x, y, w, h}, n * 16 + 1, r->source >= 0 ? "Value" : "...");
    return w;
}

// The panel's width: 36 units, or what the widest file condition row needs with the frames of
// the blocks around it (a value condition's lines are narrower).
static float es__min_width(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float u = es__unit(ctx), h = es__ctl_h(ctx), g = t->gap;
    float want = ES_WIDTH_UNITS * u;
    for (int32_t i = 1; i < s_es.node_count; i++) {
        const EsNodeEdit* r = &s_es.recs[i];
        if (s_es.nodes[i].node_type != ES_NODE_COND) continue;
        // A value condition's widest line: its label column, the operator and the values.
        float row = r->is_value_cond ? ES_PILL_UNITS * h + 10.0f * u + es__op_w(ctx) + es__values_w(ctx, r) + h + 5.0f * g
                                     : ES_PILL_UNITS * h + 18.0f * u + es__op_w(ctx) + es__values_w(ctx, r) + h + 6.0f * g;
        // The root draws no frame, hence depth - 1. Each block around the row takes a gap and the
        // padding on both sides: at depth 3, with a gap of 6 and padding of 8, that is 2 * 2 * 14
        // = 56.
        float frames = (float)(es_node_depth(i) - 1) * 2.0f * (g + t->pad);
        if (row + frames + 2.0f * t->pad > want) want = row + frames + 2.0f * t->pad;
    }
    return want;
}

static const char* es__picker_label(int32_t n, int32_t kind)
{
    const EsNodeEdit* r = &s_es.recs[n];
    switch (kind) {
    case 0: return r->source >= 0 && r->source < s_es.file_count ? s_es.files[r->source].name : "File";
    case 1: {
        int32_t count = 0;
        const EsColumn* cols = es__source_columns(r, &count);
        if (cols && r->column >= 0 && r->column < count) return cols[r->column].name;
        if (!r->is_value_cond && r->attribute[0] && r->source < 0) return r->attribute;  // kept as loaded
        return r->is_value_cond ? "Choose attribute" : "Col";
    }
    case 2: return ES_OP_LABELS[r->op >= 0 && r->op < ES_OP_COUNT ? r->op : 0];
    case 3: {
        // A stored reference whose state is not among the candidates reads as unselected here, but
        // its id stays in the record and is still saved.
        int32_t c = es__candidate_index(r->ref_state_id);
        return c >= 0 ? s_es.cands[c].name : "(select state)";
    }
    case 4: return r->row_choice >= 0 ? es_distinct_row_name_at(r->row_choice) : "Choose row";
    case 5: return r->col_choice >= 0 ? relationship_col_name_at(r->row_choice, r->col_choice) : "Choose column";
    }
    return "";
}

static void draw_block(UiContext* ctx, int32_t b, int32_t depth, float y, float x, float width);

static void draw_atom(UiContext* ctx, int32_t n, float y, float x, float width)
{
    const UiTheme* t = ui_theme(ctx);
    float h = es__ctl_h(ctx), pill = ES_PILL_UNITS * h, g = t->gap;
    const DbDerivedNode* node = &s_es.nodes[n];
    EsNodeEdit* r = &s_es.recs[n];
    // The label "NOT" repeats in every row, so the node index is pushed to keep the ids apart.
    ui_push_id_int(ctx, (uint32_t)n);
    if (es__pill(ctx, UiRect{x, y, pill, h}, "NOT", node->negated != 0)) es_toggle_negated(n);
    ui_pop_id(ctx);
    float cx = x + pill + g;
    float del_x = x + width - h;
    ui_push_id_int(ctx, (uint32_t)n);
    if (node->node_type == ES_NODE_REF) {
        // The picker's id must not contain the node scope, so the scope is closed around the call
        // and opened again for the delete button.
        ui_pop_id(ctx);
        draw_dropdown_button(ctx, UiRect{cx, y, del_x - g - cx, h}, n, 3, es__picker_label(n, 3));
        ui_push_id_int(ctx, (uint32_t)n);
        es__draw_delete_button(ctx, UiRect{del_x, y, h, h}, "del_ref", n);
    } else if (node->node_type == ES_NODE_NO_DATA) {
        ui_kit_body(ctx, UiRect{cx, y, del_x - g - cx, h}, "No Data", t->text_normal);
        es__draw_delete_button(ctx, UiRect{del_x, y, h, h}, "del_nd", n);
    } else if (!r->is_value_cond) {
        ui_pop_id(ctx);
        // The operator picker disappears once a bound column turns out to have type 0, and the
        // width it gives up goes to the file and column pickers.
        bool show_op = !(r->source >= 0 && r->column >= 0 && r->value_type == 0);
        float op_w = show_op ? es__op_w(ctx) : 0.0f;
        float values_w = es__values_w(ctx, r);
        float left = del_x - cx - op_w - values_w - 4.0f * g;
        float file_w = left * 0.55f, col_w = left * 0.45f;
        // The floors of 10 and 8 units add up to the 18 units that es__min_width reserves, so at
        // the minimum panel width the row still fits.
        if (file_w < 10.0f * t->font_md_px) file_w = 10.0f * t->font_md_px;
        if (col_w < 8.0f * t->font_md_px) col_w = 8.0f * t->font_md_px;
        draw_dropdown_button(ctx, UiRect{cx, y, file_w, h}, n, 0, es__picker_label(n, 0));
        cx += file_w + g;
        draw_dropdown_button(ctx, UiRect{cx, y, col_w, h}, n, 1, es__picker_label(n, 1));
        cx += col_w + g;
        if (show_op) {
            draw_dropdown_button(ctx, UiRect{cx, y, op_w, h}, n, 2, es__picker_label(n, 2));
            cx += op_w + g;
        }
        draw_cond_value_inputs(ctx, n, cx, y);
        ui_push_id_int(ctx, (uint32_t)n);
        es__draw_delete_button(ctx, UiRect{del_x, y, h, h}, "del_cond", n);
    } else {
        ui_pop_id(ctx);
        static const char* const labels[4] = {"Row", "Column", "Attribute", "Op"};
        float lw = 0.0f;
        for (const char* l : labels) {
            float w = ui_text_measure_width(ctx, l, (uint32_t)strlen(l), t->font_md, 0, 0.0f);
            if (w > lw) lw = w;
        }
        float px = cx + lw + g, pw = del_x - g - px;
        static const int32_t kinds[3] = {4, 5, 1};
        for (int line = 0; line < 4; line++) {
            float ly = y + (float)line * (h + g);
            ui_kit_body(ctx, UiRect{cx, ly, lw, h}, labels[line], t->text_muted);
            if (line < 3) {
                draw_dropdown_button(ctx, UiRect{px, ly, pw, h}, n, kinds[line], es__picker_label(n, kinds[line]));
                continue;
            }
            float vx = px;
            if (!(r->column >= 0 && r->value_type == 0)) {
                draw_dropdown_button(ctx, UiRect{vx, ly, es__op_w(ctx), h}, n, 2, es__picker_label(n, 2));
                vx += es__op_w(ctx) + g;
            }
            draw_cond_value_inputs(ctx, n, vx, ly);
            ui_push_id_int(ctx, (uint32_t)n);
            es__draw_delete_button(ctx, UiRect{del_x, ly, h, h}, "del_cond", n);
            ui_pop_id(ctx);
        }
        // Balances the shared ui_pop_id below, since this branch has already closed its scopes.
        ui_push_id_int(ctx, (uint32_t)n);
    }
    ui_pop_id(ctx);
}

static void draw_block(UiContext* ctx, int32_t b, int32_t depth, float y, float x, float width)
{
    CHECK(depth <= ES_DRAW_BLOCK_DEPTH_MAX, "draw_block: tree depth exceeded");
    const UiTheme* t = ui_theme(ctx);
    float h = es__ctl_h(ctx), g = t->gap, pill = ES_PILL_UNITS * h;
    const DbDerivedNode* node = &s_es.nodes[b];
    // 1.
    if (b != 0) {
        // The frame is drawn before the contents so that it lies behind them. The root has none,
        // and the width given up here is what es__min_width counts as frames.
        ui_draw_rect_rounded_bordered(ctx, UiRect{x, y, width, es_block_height(b)}, t->radius, t->panel_bg,
                                      t->panel_border);
        x += g;
        width -= 2.0f * g;
    }
    float top = y + t->pad;
    // 2.
    float cx = x + (b != 0 ? t->pad : 0.0f);
    float inner_w = width - (b != 0 ? 2.0f * t->pad : 0.0f);
    ui_push_id_int(ctx, (uint32_t)b);
    if (b != 0) {
        if (es__pill(ctx, UiRect{cx, top, pill, h}, "NOT", node->negated != 0)) es_toggle_negated(b);
        cx += pill + g;
    }
    // The pill shows the operator in force and never looks pressed, because both AND and OR are
    // ordinary settings.
    if (es__pill(ctx, UiRect{cx, top, pill, h}, node->op_and ? "AND" : "OR", false)) es_toggle_and_or(b);
    cx += pill + g;
    ui_kit_body(ctx, UiRect{cx, top, 6.0f * t->font_md_px, h}, b == 0 ? "expression" : "group", t->text_muted);
    if (b != 0) es__draw_delete_button(ctx, UiRect{x + (b != 0 ? t->pad : 0.0f) + inner_w - h, top, h, h}, "del_block", b);
    ui_pop_id(ctx);
    // 3. - 5.
    float ry = top + h + g;
    float rx = x + (b != 0 ? t->pad : 0.0f);
    for (int32_t j = b + 1; j < s_es.node_count; j++) {
        // The loop passes over deeper descendants, which the recursive call for their own block
        // draws.
        if (s_es.nodes[j].parent_idx != b) continue;
        int32_t kind = s_es.nodes[j].node_type;
        if (kind == ES_NODE_BLOCK) {
            draw_block(ctx, j, depth + 1, ry, rx, inner_w);
            ry += es_block_height(j) + g;
            continue;
        }
        CHECK(kind == ES_NODE_REF || kind == ES_NODE_COND || kind == ES_NODE_NO_DATA,
              "draw_atom_dispatch: non-atom passed");
        draw_atom(ctx, j, ry, rx, inner_w);
        ry += es__atom_height(ctx, j) + g;
    }
    // 6.
    static const char* const add_labels[5] = {"+ File", "+ Attribute", "+ State", "+ No Data", "+ Block"};
    // Five buttons share the width with four gaps between them.
    float bw = (inner_w - 4.0f * g) / 5.0f;
    ui_push_id_int(ctx, (uint32_t)b);
    for (int k = 0; k < 5; k++) {
        bool enabled = es_can_add_child(b, k == 4);
        if (!ui_kit_button(ctx, UiRect{rx + (float)k * (bw + g), ry, bw, 0.8f * h}, add_labels[k], enabled)) continue;
        static const int32_t kinds[5] = {ES_NODE_COND, ES_NODE_COND, ES_NODE_REF, ES_NODE_NO_DATA, ES_NODE_BLOCK};
        // "+ File" and "+ Attribute" both add a condition; the flag for k == 1 tells them apart.
        // The node goes in behind this block's subtree, so indexes held by the enclosing
        // draw_block calls stay valid. The break leaves at most one insert per pass.
        tree_insert_child(b, kinds[k], k == 1 ? 1 : 0);
        break;
    }
    ui_pop_id(ctx);
}

// The open picker's node and kind, when the library's dropdown is one of this panel's.
static bool es__open_picker(UiContext* ctx, int32_t* out_node, int32_t* out_kind)
{
    if (ctx->dd.open_id == UI_ID_NONE || ctx->dd.owner != s_es.panel) return false;
    char id[24];
    // Looks past node_count on purpose, so that a list still open for a node that has been removed
    // is recognised and closed.
    for (int32_t n = 0; n < ES_NODES_MAX; n++)
        for (int32_t k = 0; k < 6; k++) {
            snprintf(id, sizeof id, "es_dd_%c_%d", ES_PICKER_LETTERS[k], n);
            if (ui_get_id(ctx, id) != ctx->dd.open_id) continue;
            if (n >= s_es.node_count) {
                ui_dropdown_close(ctx);
                return false;
            }
            *out_node = n;
            *out_kind = k;
            return true;
        }
    return false;
}

static void draw_dropdown_popup(UiContext* ctx)
{
    int32_t n = -1, k = -1;
    if (!es__open_picker(ctx, &n, &k)) return;
    // The entries point into the snapshots and are collected again in each frame, so the list
    // always matches the current records.
    static const char* items[UI_DD_ITEMS_MAX];
    int32_t count = es_picker_options(n, k, items, UI_DD_ITEMS_MAX);
    uint32_t picked = 0;
    if (!ui_dropdown_popup_list(ctx, items, (uint32_t)count, &picked)) return;
    CHECK((int32_t)picked < count, "draw_dropdown_popup: pick out of range");
    apply_dd_selection(n, k, (int32_t)picked);
    es_save_state();
}

// Draws and runs the panel for one frame. Focus is settled first, because later steps read
// focused_field; then the delete is applied, before anything is measured or drawn from the arrays.
// Picker choices and text changes are saved after the tree has been drawn.
void es_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx && panel, "es_frame: NULL arg");
    const UiTheme* t = ui_theme(ctx);
    float h = es__ctl_h(ctx), g = t->gap;
    // 1.
    es__apply_focus_request(ctx);
    s_es.focused_field = es__focused_field_from_ui(ctx);
    s_es.text_changed = 0;
    // 2.
    int32_t pd = s_es.pending_delete;
    // Taken out before it is used, so a mark is acted on once. An index that no longer fits the
    // array is dropped.
    s_es.pending_delete = -1;
    if (pd > 0 && pd < s_es.node_count) es_remove_subtree(pd);
    // 3.
    if (s_es.armed_delete >= 0 && (uint32_t)ctx->frame_index - s_es.armed_frame >= ES_DELETE_ARM_FRAMES)
        s_es.armed_delete = -1;
    // 4.
    es_recompute_child_links();
    // 5.
    float min_w = es__min_width(ctx);
    // Set only when the width really changed, as when a condition gains a second value for a
    // range.
    if (fabsf(panel->floor_size.x - min_w) > 0.5f) ui_panel_set_min_size(panel, UiVec2{min_w, panel->floor_size.y});
    // 6.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, s_es.created_here && !s_es.saved ? "Add State" : "Edit State", 0.0f,
                                &closed);
    if (closed) {
        // Closing empties the model, so the frame must end here instead of drawing from it.
        ui_edit_state_panel_close();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    // 7.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, "Define a state: its name, color, and conditions.");
    y += t->font_sm_px + 2.0f * g;
    // 8.
    y += ui_kit_section(ctx, UiVec2{x, y}, w, "Name", nullptr) + g;
    float side = h;
    if (ui_kit_field(ctx, UiRect{x, y, w - side - g, h}, "State name", s_es.name, ES_TEXT_CAP, &s_es.name_len, true,
                     nullptr, nullptr))
        s_es.text_changed = 1;
    ui_set_cursor_pos(ctx, UiVec2{x + w - side, y});
    if (ui_color_swatch(ctx, ES_COLOR_TARGET, s_es.color, UiVec2{side, side}))
        ui_color_picker_panel_open(ES_COLOR_TARGET, s_es.color);
    y += h + g;
    if (s_es.save_failed) {
        ui_kit_body(ctx, UiRect{x, y, w, t->font_md_px}, ES_NOT_SAVED_TEXT, ES_STATUS_RED);
        y += t->font_md_px + g;
    }
    // 9.
    float sec_h = ui_kit_section(ctx, UiVec2{x, y}, w - t->icon_px, "Conditions", nullptr);
    ui_draw_icon(ctx, UiRect{x + w - t->icon_px, y, t->icon_px, t->icon_px},
                 s_es.conditions_expanded ? s_es.icon_chevron : s_es.icon_chevron_right, t->text_muted);
    if (ui__widget_press(ctx, ui_get_id(ctx, "es-conditions"), UiRect{x, y, w, sec_h}) &&
        ui_panel_owns_click(ctx, panel, 0)) {
        s_es.conditions_expanded = s_es.conditions_expanded ? 0 : 1;
        // Folding changes what the scroll area holds, so it starts from the top again.
        s_es.scroll_reset = 1;
    }
    y += sec_h + g;
    // 10.
    if (s_es.conditions_expanded && s_es.node_count > 0) {
        char summary[ES_SUMMARY_CAP] = "";
        es_format_tree_summary(0, summary, 0);
        ui_draw_scissor_push(ctx, UiRect{x, y, w, t->font_md_px + g});
        ui_kit_body(ctx, UiRect{x, y, w, t->font_md_px}, summary, t->text_normal);
        ui_draw_scissor_pop(ctx);
        y += t->font_md_px + g;
        float tree_h = es_block_height(0);
        UiRect win = ui_kit_window_rect();
        // The tree may grow until the panel fills 90% of the window; past that it scrolls. With a
        // window of 1000, 200 already used above the tree and padding of 8, the cap is 900 - 200 -
        // 16 = 684. Three control heights are granted even in a very small window.
        float cap = 0.9f * win.h - (y - panel->y) - 2.0f * t->pad;
        if (cap < 3.0f * h) cap = 3.0f * h;
        float region_h = tree_h < cap ? tree_h : cap;
        // The room a taller (user-sized) panel leaves above its lower padding and border: more
        // would make the fit below grow the panel again every frame.
        float room = panel->y + panel->h - (t->pad + t->border) - y;
        if (room > region_h) region_h = room;
        // Kept across frames and shared by all states the panel shows, which is why opening sets
        // scroll_reset.
        static float scroll = 0.0f;
        if (s_es.scroll_reset) scroll = 0.0f;
        s_es.scroll_reset = 0;
        UiScrollArea a = ui_scroll_begin(ctx, "es_mid", UiRect{x, y, w, region_h}, tree_h, 3.0f * h, &scroll);
        draw_block(ctx, 0, 0, y - scroll, x, a.content_w);
        ui_draw_scissor_pop(ctx);
        y += region_h;
    }
    // 11.
    ui_kit_panel_fit_height(ctx, panel, r.y, y, "es_frame");
    // 12.
    draw_dropdown_popup(ctx);
    // 13. A press on a popup ends the typing in a field.
    if (s_es.focused_field != -1 && ui_panel_owns_click(ctx, panel, 0) &&
        !ui_kit_panel_hit(panel, ctx->input.mouse_x, ctx->input.mouse_y)) {
        // The mark is cleared together with the library's focus, so keys arriving before the next
        // frame find no field.
        ui_input_text_focus_clear(ctx);
        s_es.focused_field = -1;
    }
    // 14.
    if (s_es.text_changed) {
        // The fields just raise a flag, so several changes in one frame lead to a single save,
        // made when the values drawn above are all up to date.
        s_es.text_changed = 0;
        es_save_state();
    }
}

// ---- Tests.
int32_t es_testing_node_count(void) { return s_es.node_count; }
UiPanel* es_testing_panel(void) { return s_es.panel; }
// The live array, not a copy: a test that changes parents has to call es_recompute_child_links
// itself.
DbDerivedNode* es_testing_nodes(void) { return s_es.nodes; }
EsNodeEdit* es_testing_recs(void) { return s_es.recs; }
int32_t es_testing_candidate_count(void) { return s_es.cand_count; }
const char* es_testing_candidate_name(int32_t i) { return s_es.cands[i].name; }
int32_t es_testing_file_count(void) { return s_es.file_count; }
int32_t es_testing_scope_count(void) { return s_es.scope_count; }
int32_t es_testing_unmatched_scope(void) { return s_es.unmatched_scope; }
// Sets the text without saving, and updates name_len as well, because the name field takes its
// length from there and not from the buffer.
void es_testing_set_name(const char* name)
{
    es__copy(s_es.name, sizeof s_es.name, name);
    s_es.name_len = (uint32_t)strlen(s_es.name);
}
const char* es_testing_name(void) { return s_es.name; }
uint32_t es_testing_color(void) { return s_es.color; }
bool es_testing_created_here(void) { return s_es.created_here != 0; }
int32_t es_testing_armed_delete(void) { return s_es.armed_delete; }
int32_t es_testing_focused_field(void) { return s_es.focused_field; }
// Set when the button is drawn, so the node must have been drawn in a frame before its rectangle
// means anything.
UiRect es_testing_delete_rect(int32_t node) { return s_es.delete_rects[node]; }
void es_testing_reset(void)
{
    UiContext* ctx = s_es.ctx;
    (void)ctx;
    // Also clears the panel and context pointers, so ui_edit_state_panel_open returns false until
    // init has run again and put the marks back to -1.
    memset(&s_es, 0, sizeof s_es);
}
