/*
 * Keeps a user's states, each one `states` row with ordered child rows for its condition tree and
 * its actions. Listing counts the rows, reads that many into the arena, loads the children of each
 * state and last scrubs reference cycles over the whole list, a step that may itself write to the
 * database. Create and update share one request check and the same child inserts, run between the
 * begin and the finish of a transaction. A node's place in the request array becomes its
 * sort_order, and parent_idx refers to that place, so the order must survive every rewrite.
 * Statements sit in thread-local statics and are reset once stepped, ready for the next call.
 */
#include "queries/db_query_states.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_rows.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_states, "app/src/queries/db_query_states.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_states_fatal, cond, msg)

// ============================================================================================
// List
// ============================================================================================

static bool db_query_states__bad_cond(int64_t op, int64_t value_type)
{
    // Both bounds are inclusive: with maxima of 5 and 2, operator 5 passes and operator 6 is bad.
    // The parameters are 64 bits wide so that a stored value is judged before it is narrowed;
    // 4294967296 cut to 32 bits would become 0 and pass.
    return op < 0 || op > DERIVED_OP_MAX || value_type < 0 || value_type > DERIVED_VALUE_TYPE_MAX;
}

// Decodes the rows of a statement the caller has already bound, into an array the caller has sized
// and zeroed. The early returns leave the statement mid-row and `*read` untouched, so the caller
// has to reset the statement whatever the result.
static int fill_user_states(Arena* arena, sqlite3_stmt* st, DbStateRow* rows, int64_t count, int64_t* read)
{
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // The array was sized by a separate COUNT statement. Should the select give more rows than
        // that, this stops the write past the end; fewer rows are fine, since `*read` carries the
        // real number.
        if (n >= count) {
            fprintf(stderr, "fill_user_states: step failed: %s\n", "more rows than counted");
            return -1;
        }
        DbStateRow* r = &rows[n];
        if (db_col_id(st, 0, r->id) != 0) return -6;
        if (sqlite3_column_type(st, 1) == SQLITE_NULL) return -6;
        // A NULL owner fails the whole listing, but an owner text that is not an id only becomes
        // sixteen zero bytes and the row is kept.
        if (db_col_id(st, 1, r->user_id) != 0) memset(r->user_id, 0, 16);
        r->name = db_col_text_or_empty(arena, st, 2, &r->name_len);
        // Only the low 32 bits are kept, so a colour stored as the signed value -1 reads as
        // 0xFFFFFFFF.
        r->color = (uint32_t)(sqlite3_column_int64(st, 3) & 0xFFFFFFFF);
        r->expr_type = sqlite3_column_int(st, 4);
        r->attribute_axis = sqlite3_column_int(st, 5);
        r->created_at = db_col_text_or_empty(arena, st, 6, nullptr);
        r->updated_at = db_col_text_or_empty(arena, st, 7, nullptr);
        n++;
    }
    *read = n;
    // The loop also ends on an error code, which must not pass for the end of the rows; a partly
    // read list is reported as -1.
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "fill_user_states: step failed: %s\n", sqlite3_errmsg(sqlite3_db_handle(st)));
        return -1;
    }
    return 0;
}

// Reads one state's nodes in sort_order, so that array index and stored parent_idx agree, then
// works out the child links, which are not stored. Gives -6 for a condition out of range and -1
// for a database failure. Rows past STATE_NODES_MAX are left unread. `state_id` must hold 36
// characters, since exactly that many bytes are bound.
static int load_state_derived_nodes(Db* db, Arena* arena, const char* state_id, DbStateRow* r)
{
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT node_type, ref_state_id, parent_idx,        negated, op_and,        attribute, op, value, "
                "range_from, range_to,        value_type, asset_id FROM state_derived_nodes WHERE state_id = ? ORDER "
                "BY sort_order;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, state_id, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int rc = 0, step;
    r->node_count = 0;
    // The count is tested before stepping, so a full array ends the loop without fetching a row
    // that has no slot.
    while (r->node_count < STATE_NODES_MAX && (step = sqlite3_step(st)) == SQLITE_ROW) {
        DbDerivedNode* nd = &r->nodes[r->node_count];
        // The zeroed child_count is what the linking pass at the end starts from, and the text
        // fields of nodes that are not conditions stay NULL.
        memset(nd, 0, sizeof *nd);
        nd->node_type = sqlite3_column_int(st, 0);
        nd->parent_idx = sqlite3_column_int(st, 2);
        nd->negated = sqlite3_column_int64(st, 3) != 0 ? 1 : 0;
        nd->op_and = sqlite3_column_int64(st, 4) != 0 ? 1 : 0;
        // An empty reference is turned into NULL, so a REF whose target the scrub has stored as ''
        // comes back as a REF without a target, and later code needs to test only the pointer.
        if (nd->node_type == DERIVED_NODE_REF) {
            char* ref = db_col_text(arena, st, 1, nullptr);
            nd->ref_state_id = ref && ref[0] ? ref : nullptr;
        }
        if (nd->node_type == DB_DERIVED_NODE_CONDITION) {
            int64_t op = sqlite3_column_int64(st, 6), vt = sqlite3_column_int64(st, 10);
            // The test runs on the 64-bit values, before the casts below. It leaves by `break`
            // rather than `return` so that the statement is still reset.
            if (db_query_states__bad_cond(op, vt)) {
                rc = -6;
                break;
            }
            nd->attribute = db_col_text_or_empty(arena, st, 5, nullptr);
            nd->op = (int32_t)op;
            nd->value = db_col_text_or_empty(arena, st, 7, nullptr);
            nd->range_from = db_col_text_or_empty(arena, st, 8, nullptr);
            nd->range_to = db_col_text_or_empty(arena, st, 9, nullptr);
            nd->value_type = (int32_t)vt;
            nd->asset_id = db_col_text_or_empty(arena, st, 11, nullptr);
        }
        r->node_count++;
    }
    // When the array is full the last step was SQLITE_ROW, not SQLITE_DONE, which is no failure;
    // hence the count test before `step` is looked at.
    if (rc == 0 && r->node_count < STATE_NODES_MAX && step != SQLITE_DONE) {
        fprintf(stderr, "load_state_derived_nodes: step failed: %s\n", db_errmsg(db));
        rc = -1;
    }
    sqlite3_reset(st);
    if (rc != 0) return rc;
    // 4. Children: the writers keep a node's children consecutive.
    for (int32_t k = 0; k < r->node_count; k++) {
        // Scanning upwards makes the first match the lowest child index. With parent_idx values
        // -1, 0, 0, 1, node 0 gets first_child 1 and child_count 2, and node 1 gets first_child 3
        // and child_count 1. A parent_idx of -1 matches no `k`, so such a node is nobody's child.
        // A reader can walk first_child to first_child + child_count - 1 only while siblings are
        // adjacent.
        for (int32_t c = 0; c < r->node_count; c++) {
            if (r->nodes[c].parent_idx != k) continue;
            if (r->nodes[k].child_count == 0) r->nodes[k].first_child = c;
            r->nodes[k].child_count++;
        }
    }
    return 0;
}

// Fills the actions in sort_order, at most STATE_ACTIONS_MAX of them; later rows are not read.
// Unlike the nodes, the action values are taken as stored, so the only failure is -1.
static int load_state_actions(Db* db, Arena* arena, const char* state_id, DbStateRow* r)
{
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT action_kind, value_name, value_text FROM state_actions WHERE state_id = ? ORDER BY "
                "sort_order;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, state_id, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int step = SQLITE_DONE;
    r->action_count = 0;
    while (r->action_count < STATE_ACTIONS_MAX && (step = sqlite3_step(st)) == SQLITE_ROW) {
        DbStateAction* a = &r->actions[r->action_count++];
        a->action_kind = sqlite3_column_int(st, 0);
        a->value_name = db_col_text_or_empty(arena, st, 1, nullptr);
        a->value_text = db_col_text_or_empty(arena, st, 2, nullptr);
    }
    // As with the nodes, a full array stops before SQLITE_DONE is seen, so only a loop that ended
    // with room left is judged by its last step.
    bool failed = r->action_count < STATE_ACTIONS_MAX && step != SQLITE_DONE;
    if (failed) fprintf(stderr, "load_state_actions: step failed: %s\n", db_errmsg(db));
    sqlite3_reset(st);
    return failed ? -1 : 0;
}

// Drops every REF that would close a cycle among the listed states: walking the states and
// their nodes in order, a reference is accepted unless its target already reaches the
// referencing state through accepted references (or is the state itself).
static void db_query_states__scrub(Db* db, Arena* arena, DbStateRow* rows, int64_t n, const char (*ids)[UUID_TEXT_SIZE])
{
    if (n < 2) return;
    // One row of targets per state. A state adds at most one edge for each of its nodes, so
    // STATE_NODES_MAX columns are enough and the append below needs no bound check. The table is
    // not cleared, because only entries below adj_count are read.
    int32_t(*adj)[STATE_NODES_MAX] = (int32_t(*)[STATE_NODES_MAX])arena_alloc(arena, (size_t)n * sizeof *adj);
    int32_t* adj_count = (int32_t*)arena_alloc(arena, (size_t)n * sizeof(int32_t));
    // `seen` lets a state into the queue once per search, so n entries suffice.
    int32_t* queue = (int32_t*)arena_alloc(arena, (size_t)n * sizeof(int32_t));
    uint8_t* seen = (uint8_t*)arena_alloc(arena, (size_t)n);
    memset(adj_count, 0, (size_t)n * sizeof(int32_t));
    static thread_local sqlite3_stmt* st;
    for (int64_t i = 0; i < n; i++) {
        for (int32_t k = 0; k < rows[i].node_count; k++) {
            DbDerivedNode* nd = &rows[i].nodes[k];
            if (nd->node_type != DERIVED_NODE_REF || !nd->ref_state_id) continue;
            int64_t m = -1;
            // Targets are compared as id text with the listed states. One that is not in the list
            // adds no edge and is left as it is.
            for (int64_t j = 0; j < n && m < 0; j++)
                if (strcmp(ids[j], nd->ref_state_id) == 0) m = j;
            if (m < 0) continue;
            // Accepting i -> m closes a cycle exactly when m already reaches i, so the search
            // starts at m. Say state 0 refers to state 1 and state 1 back to state 0: the first
            // reference is accepted as edge 0 -> 1; for the second, i is 1 and m is 0, the search
            // finds 1 among the targets of 0, and that reference is dropped. The earlier state in
            // the list keeps its reference, so name order decides which one goes.
            bool cycle = m == i;
            memset(seen, 0, (size_t)n);
            int64_t head = 0, tail = 0;
            queue[tail++] = (int32_t)m;
            seen[m] = 1;
            while (!cycle && head < tail) {
                int32_t v = queue[head++];
                for (int32_t e = 0; e < adj_count[v] && !cycle; e++) {
                    int32_t w = adj[v][e];
                    if (w == i) cycle = true;
                    if (!seen[w]) {
                        seen[w] = 1;
                        queue[tail++] = w;
                    }
                }
            }
            if (!cycle) {
                // Only accepted references become edges, which keeps the graph free of cycles
                // after each step and lets one search per new reference decide.
                adj[i][adj_count[i]++] = (int32_t)m;
                continue;
            }
            fprintf(stderr, "[state-scrub] dropping cycle-closing REF state=%s node_sort=%d -> %s\n", ids[i], k,
                    nd->ref_state_id);
            // Cleared in memory before the database is touched, so the returned list is already
            // repaired when the UPDATE fails. Such a failure is printed and does not fail the
            // listing.
            nd->ref_state_id = nullptr;
            // The array index `k` serves as sort_order, which holds because the inserts number
            // nodes from 0 without gaps. The node itself stays, as a REF without a target;
            // removing it would shift the positions that other nodes' parent_idx values name.
            if (db_stmt(db, &st, "UPDATE state_derived_nodes    SET ref_state_id = ''  WHERE state_id = ? AND sort_order = ?;") !=
                0)
                continue;
            bool ok = sqlite3_bind_text(st, 1, ids[i], 36, SQLITE_TRANSIENT) == SQLITE_OK &&
                      sqlite3_bind_int(st, 2, k) == SQLITE_OK;
            if (!ok || sqlite3_step(st) != SQLITE_DONE) fprintf(stderr, "[state-scrub] persist failed: %s\n", db_errmsg(db));
            sqlite3_reset(st);
        }
    }
}

// Publishes all or nothing: `out` is emptied first and gets its rows only after each load has
// succeeded, so an error leaves NULL and 0. The scrub has to come after the loads, because a cycle
// can run through several states and needs all their nodes.
int db_list_states(Db* db, Arena* arena, const DbUserReq* req, DbStateList* out)
{
    CHECK(db, "db_list_states: db is NULL");
    CHECK(arena, "db_list_states: arena is NULL");
    CHECK(req, "db_list_states: req is NULL");
    CHECK(out, "db_list_states: out is NULL");
    // 1.
    out->rows = nullptr;
    out->count = 0;
    char user[UUID_TEXT_SIZE];
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0) return -2;
    static thread_local sqlite3_stmt* count_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM states WHERE user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(count_st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int step = sqlite3_step(count_st);
    // The column is read before the reset, which ends the current row. A count of -1 stands for a
    // failed step, as COUNT(*) itself is never negative.
    int64_t count = step == SQLITE_ROW ? sqlite3_column_int64(count_st, 0) : -1;
    sqlite3_reset(count_st);
    if (count < 0) return -1;
    if (count == 0) return 0;
    // 2.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT id, user_id, name, color, expr_type, attribute_axis,        created_at, updated_at FROM states "
                "WHERE user_id = ? ORDER BY name ASC;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    // Each record holds its full node and action arrays inline, so the block grows by a whole
    // DbStateRow per counted state, however few nodes that state has.
    DbStateRow* rows = (DbStateRow*)arena_alloc(arena, (size_t)count * sizeof(DbStateRow));
    memset(rows, 0, (size_t)count * sizeof(DbStateRow));
    int64_t n = 0;
    int rc = fill_user_states(arena, st, rows, count, &n);
    // Resets before looking at `rc`, because the fill can return in the middle of the rows.
    sqlite3_reset(st);
    if (rc != 0) return rc;
    // 3.-5.
    char(*ids)[UUID_TEXT_SIZE] = (char(*)[UUID_TEXT_SIZE])arena_alloc(arena, (size_t)(n ? n : 1) * UUID_TEXT_SIZE);
    for (int64_t i = 0; i < n && rc == 0; i++) {
        // The id texts are gathered in one table since the scrub needs those of all states at
        // once, for matching targets and for its UPDATE.
        memcpy(ids[i], db_uuid_to_str(arena, rows[i].id), UUID_TEXT_SIZE);
        rc = load_state_derived_nodes(db, arena, ids[i], &rows[i]);
        if (rc == 0) rc = load_state_actions(db, arena, ids[i], &rows[i]);
    }
    if (rc != 0) return rc;
    // 6.
    db_query_states__scrub(db, arena, rows, n, ids);
    // 7.
    out->rows = rows;
    // The number of rows read, which can be lower than the count the array was sized by.
    out->count = (uint64_t)n;
    return 0;
}

// ============================================================================================
// Writes
// ============================================================================================

// A request the listing could not read back is refused before anything is written.
static int db_query_states__check_req(Arena* arena, const DbStateReq* req, char user[UUID_TEXT_SIZE])
{
    // Reads through the name, so the callers check that pointer first. On success `user` holds the
    // id text that the statements bind.
    if (!req->name[0]) return -2;
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // The loaders stop at these limits, so a larger request would be written and then come back
    // cut short.
    if (req->node_count > STATE_NODES_MAX || req->action_count > STATE_ACTIONS_MAX) return -2;
    CHECK(req->node_count == 0 || req->nodes, "insert_state_derived_nodes: nodes is NULL");
    CHECK(req->action_count == 0 || req->actions, "insert_state_actions: actions is NULL");
    for (uint32_t i = 0; i < req->node_count; i++) {
        const DbDerivedNode* nd = &req->nodes[i];
        // Only conditions are tested, because the loader reads an operator and a value type back
        // for no other node type.
        if (nd->node_type == DB_DERIVED_NODE_CONDITION && db_query_states__bad_cond(nd->op, nd->value_type)) return -2;
    }
    return 0;
}

// Writes the nodes in array order, with the index as sort_order and parent_idx as given, so
// parent_idx must refer to this same array. A failure part of the way leaves the earlier rows in
// place; the caller's transaction has to undo them.
static int insert_state_derived_nodes(Db* db, const char* state_id, const DbDerivedNode* nodes, uint32_t count)
{
    if (count == 0) return 0;
    CHECK(nodes, "insert_state_derived_nodes: nodes is NULL");
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT INTO state_derived_nodes     (state_id, sort_order, node_type, ref_state_id, parent_idx,      "
                "negated, op_and,      attribute, op, value, range_from, range_to,      value_type, asset_id) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);") != 0)
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        const DbDerivedNode* nd = &nodes[i];
        // sqlite3_reset keeps old bindings; clearing them starts each row from NULLs, so nothing
        // carries over from the node before.
        sqlite3_clear_bindings(st);
        // `++c` numbers the parameters in the order of the column list, so a new column needs its
        // bind at the same place here. After a failed bind the `ok &&` chain stops counting, which
        // does no harm as the row is given up.
        int c = 0;
        bool ok = sqlite3_bind_text(st, ++c, state_id, 36, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, i) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->node_type) == SQLITE_OK;
        // A reference is written only for a REF that has a target; otherwise the column is NULL,
        // which the loader also reads as no target. Both branches advance `c` by one, keeping the
        // later parameters in step.
        if (nd->node_type == DERIVED_NODE_REF && nd->ref_state_id)
            ok = ok && sqlite3_bind_text(st, ++c, nd->ref_state_id, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        else
            ok = ok && sqlite3_bind_null(st, ++c) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->parent_idx) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->negated) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->op_and) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, nd->attribute) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->op) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, nd->value) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, nd->range_from) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, nd->range_to) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, nd->value_type) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, nd->asset_id) == SQLITE_OK;
        if (!ok) return -1;
        int rc = sqlite3_step(st);
        // Reset before the result is judged, so a failed insert also leaves the cached statement
        // ready for use.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            fprintf(stderr, "insert_state_derived_nodes: insert failed: %s\n", db_errmsg(db));
            return -1;
        }
    }
    return 0;
}

// Numbers the actions from 0 in array order, the order in which the listing returns them. Like the
// node insert, it relies on the caller's transaction to undo a partial run.
static int insert_state_actions(Db* db, const char* state_id, const DbStateAction* actions, uint32_t count)
{
    if (count == 0) return 0;
    CHECK(actions, "insert_state_actions: actions is NULL");
    CHECK(count <= STATE_ACTIONS_MAX, "insert_state_actions: too many actions");
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT INTO state_actions     (state_id, sort_order, action_kind, value_name, value_text) VALUES (?, "
                "?, ?, ?, ?);") != 0)
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        int c = 0;
        bool ok = sqlite3_bind_text(st, ++c, state_id, 36, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, i) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, ++c, actions[i].action_kind) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, actions[i].value_name) == SQLITE_OK;
        ok = ok && db_bind_text_or_empty(st, ++c, actions[i].value_text) == SQLITE_OK;
        if (!ok) return -1;
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            fprintf(stderr, "insert_state_actions: insert failed: %s\n", db_errmsg(db));
            return -1;
        }
    }
    return 0;
}

// Clears both child tables so that an update can insert its new set from sort_order 0; left-over
// rows would mix with the new ones under the same numbers. A failed node delete skips the actions
// and is returned.
static int delete_state_children(Db* db, const char* state_id)
{
    static thread_local sqlite3_stmt* nodes_st;
    static thread_local sqlite3_stmt* actions_st;
    int rc = db_delete_by_ids(db, &nodes_st, "DELETE FROM state_derived_nodes WHERE state_id = ?;", state_id, nullptr,
                              "delete_state_children", "node delete");
    if (rc == 0)
        rc = db_delete_by_ids(db, &actions_st, "DELETE FROM state_actions WHERE state_id = ?;", state_id, nullptr,
                              "delete_state_children", "action delete");
    return rc;
}

// Binds name, colour, expression type and attribute axis from parameter `first` on.
static bool db_query_states__bind_fields(sqlite3_stmt* st, int first, const DbStateReq* req)
{
    // Takes four parameters in a row: create passes 3 and fills 3 to 6 after the id and user,
    // update passes 1 and fills 1 to 4 before them. Changing the field order means changing both
    // SQL texts.
    bool ok = sqlite3_bind_text(st, first, req->name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, first + 1, (int64_t)req->color) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, first + 2, (int64_t)req->expr_type) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, first + 3, (int64_t)req->attribute_axis) == SQLITE_OK;
    return ok;
}

// Writes the state row first and then its children, which carry its id. Bad requests give -2
// before the transaction starts; any failure after that comes back as -1. `out_id` is filled
// before the insert, so it is meaningful only when the result is 0.
int db_create_state(Db* db, Arena* arena, const DbStateReq* req, uint8_t out_id[16])
{
    // 1.
    CHECK(db, "db_create_state: db is NULL");
    CHECK(arena, "db_create_state: arena is NULL");
    CHECK(req, "db_create_state: req is NULL");
    CHECK(out_id, "db_create_state: out is NULL");
    CHECK(req->user_id, "db_create_state: user_id is NULL");
    CHECK(req->name, "db_create_state: name is NULL");
    char user[UUID_TEXT_SIZE];
    int rc = db_query_states__check_req(arena, req, user);
    if (rc != 0) return rc;
    // 2.
    int32_t depth = db->tx_depth;
    // From here on errors are collected in `rc` instead of returned, so that each path reaches
    // db_tx_finish and the transaction is not left open. The depth was taken before the begin, so
    // it is the caller's own level.
    if (db_tx_begin(db) != 0) return -1;
    db_choose_id(req->id, out_id);
    const char* id = db_uuid_to_str(arena, out_id);
    // 3.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT INTO states     (id, user_id, name, color, expr_type, attribute_axis) VALUES (?, ?, ?, ?, ?, "
                "?);") != 0)
        rc = -1;
    if (rc == 0) {
        bool ok = sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_bind_text(st, 2, user, 36, SQLITE_TRANSIENT) == SQLITE_OK &&
                  db_query_states__bind_fields(st, 3, req);
        if (!ok) rc = -1;
        else if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "db_create_state: insert failed: %s\n", db_errmsg(db));
            rc = -1;
        }
        sqlite3_reset(st);
    }
    // 4.
    if (rc == 0) rc = insert_state_derived_nodes(db, id, req->nodes, req->node_count);
    if (rc == 0) rc = insert_state_actions(db, id, req->actions, req->action_count);
    return db_tx_finish(db, rc, depth) == 0 ? 0 : -1;
}

// Updates the state row and then replaces all its nodes and actions with those of the request;
// nothing is merged, so the request must carry the full set. The transaction keeps the old
// children when a later insert fails.
int db_update_state(Db* db, Arena* arena, const DbStateReq* req, uint8_t* out_flag)
{
    // 1.
    CHECK(db, "db_update_state: db is NULL");
    CHECK(arena, "db_update_state: arena is NULL");
    CHECK(req, "db_update_state: req is NULL");
    CHECK(out_flag, "db_update_state: out is NULL");
    CHECK(req->user_id, "db_update_state: user_id is NULL");
    CHECK(req->name, "db_update_state: name is NULL");
    *out_flag = 0;
    char user[UUID_TEXT_SIZE];
    int rc = db_query_states__check_req(arena, req, user);
    if (rc != 0) return rc;
    const char* id = db_uuid_to_str(arena, req->id);
    // 2.
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "UPDATE states SET name = ?, color = ?, expr_type = ?, attribute_axis = ?,     updated_at = "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ? AND user_id = ?;") != 0)
        rc = -1;
    if (rc == 0) {
        bool ok = db_query_states__bind_fields(st, 1, req) &&
                  sqlite3_bind_text(st, 5, id, 36, SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_bind_text(st, 6, user, 36, SQLITE_TRANSIENT) == SQLITE_OK;
        if (!ok) rc = -1;
        else if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "db_update_state: update failed: %s\n", db_errmsg(db));
            rc = -1;
        }
        // The change count tested next must still be that of this UPDATE, so the child deletes
        // wait until after it. SQLite counts matched rows even when the values are the same, so
        // zero means that the user has no such state, not that nothing differed.
        sqlite3_reset(st);
    }
    // 3.
    if (rc == 0 && db_changes(db) == 0) rc = -3;
    // 4.
    if (rc == 0) rc = delete_state_children(db, id);
    if (rc == 0) rc = insert_state_derived_nodes(db, id, req->nodes, req->node_count);
    if (rc == 0) rc = insert_state_actions(db, id, req->actions, req->action_count);
    // A specific code such as -3 reaches the caller unchanged; -1 is used when the steps went well
    // but the finish did not.
    if (db_tx_finish(db, rc, depth) != 0) return rc != 0 ? rc : -1;
    *out_flag = 1;
    return 0;
}

int db_delete_state(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag)
{
    // 1.
    CHECK(db, "db_delete_state: db is NULL");
    CHECK(arena, "db_delete_state: arena is NULL");
    CHECK(req, "db_delete_state: req is NULL");
    CHECK(out_flag, "db_delete_state: out is NULL");
    CHECK(req->user_id, "db_delete_state: user_id is NULL");
    *out_flag = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    const char* id = db_uuid_to_str(arena, req->id);
    // 2. The row first, scoped to the user: another user's state keeps its assignments.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "DELETE FROM states WHERE id = ? AND user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, user, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    // The result is kept across the reset, and the assignments are removed only after this delete
    // has completed.
    int step = sqlite3_step(st);
    sqlite3_reset(st);
    if (step != SQLITE_DONE) {
        fprintf(stderr, "db_delete_state: delete failed: %s\n", db_errmsg(db));
        return -1;
    }
    // 3. Its label-state assignments, only when a row went; their result does not undo it.
    if (db_changes(db) > 0) db_delete_state_assignments(db, id);
    *out_flag = 1;
    // The flag says that the delete ran, not that a row went: an id the user does not have also
    // ends here.
    return 0;
}

// Looks up each id with the same statement and writes one answer per position. A count of 0
// prepares nothing and allows both pointers to be NULL. The texts are bound at their full length,
// so an id in another form than the stored one is not found.
int db_states_stored(Db* db, const char* const* ids, int32_t count, uint8_t* out_stored)
{
    CHECK(db, "db_states_stored: db is NULL");
    CHECK(count >= 0 && (ids || count == 0), "db_states_stored: ids is NULL");
    CHECK(out_stored || count == 0, "db_states_stored: out is NULL");
    static thread_local sqlite3_stmt* st;
    if (count > 0 && db_stmt(db, &st, "SELECT 1 FROM states WHERE id = ? LIMIT 1;") != 0) return -1;
    for (int32_t i = 0; i < count; i++) {
        CHECK(ids[i], "db_states_stored: id is NULL");
        if (sqlite3_bind_text(st, 1, ids[i], -1, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
        int step = sqlite3_step(st);
        sqlite3_reset(st);
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            fprintf(stderr, "db_states_stored: select failed: %s\n", db_errmsg(db));
            return -1;
        }
        // Answers are written as they are found, so after a failure the earlier positions are
        // filled and the rest are not.
        out_stored[i] = step == SQLITE_ROW;
    }
    return 0;
}
