#include "queries/db_state_eval.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_states.h"
#include "storage/qel_db_sqlgen.h"
#include "storage/qel_db_worker.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_state_eval, "app/src/queries/db_state_eval.cpp")

enum { SE_TABLE_NAME_CAP = 48 };  // "serve_" and a 36-character id with its NUL

// ---- Growing texts. Every fragment and expression grows in the arena up to CELLS_SQL_CAP
// bytes; past that the text is marked over and stays as it was, and the state that needed it
// is left out (a condition tree of long values, or very many states with long conditions).
struct SeText {
    char* p;
    int32_t len;
    int32_t cap;
    uint8_t over;
};

static void db_state_eval__put(Arena* arena, SeText* t, const char* s, size_t n)
{
    if (t->over) return;
    if ((size_t)t->len + n + 1 > (size_t)CELLS_SQL_CAP) {
        t->over = 1;
        return;
    }
    if ((size_t)t->len + n + 1 > (size_t)t->cap) {
        size_t cap = t->cap ? (size_t)t->cap : 256;
        while (cap < (size_t)t->len + n + 1) cap *= 2;
        if (cap > (size_t)CELLS_SQL_CAP) cap = CELLS_SQL_CAP;
        char* p = (char*)arena_alloc(arena, cap);
        if (t->len) memcpy(p, t->p, (size_t)t->len);
        t->p = p;
        t->cap = (int32_t)cap;
    }
    memcpy(t->p + t->len, s, n);
    t->len += (int32_t)n;
    t->p[t->len] = 0;
}

static void db_state_eval__add(Arena* arena, SeText* t, const char* s)
{
    db_state_eval__put(arena, t, s, strlen(s));
}

static void db_state_eval__addf(Arena* arena, SeText* t, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void db_state_eval__addf(Arena* arena, SeText* t, const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    OS_CHECK(db_state_eval_fatal, n >= 0 && n < (int)sizeof small, "db_state_eval__addf: fragment too long");
    db_state_eval__put(arena, t, small, (size_t)n);
}

// A single-quoted SQL string with every quote doubled.
static void db_state_eval__add_quoted(Arena* arena, SeText* t, const char* s)
{
    db_state_eval__put(arena, t, "'", 1);
    for (const char* q; (q = strchr(s, '\'')) != nullptr; s = q + 1) {
        db_state_eval__put(arena, t, s, (size_t)(q - s) + 1);
        db_state_eval__put(arena, t, "'", 1);
    }
    db_state_eval__add(arena, t, s);
    db_state_eval__put(arena, t, "'", 1);
}

static const char* db_state_eval__text(const SeText* t) { return t->len ? t->p : ""; }

static bool db_state_eval__empty(const char* s) { return !s || !s[0]; }

static bool db_state_eval__eq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// ---- Conditions.
enum { SE_SIDE_NONE = 0, SE_SIDE_ROW = 1, SE_SIDE_COL = 2, SE_SIDE_VALUE = 3 };

// A bound or value as written for its type: text and date never enter as raw SQL; a date that
// is not a date, or a number that is not a number, matches nothing instead of failing the
// statement.
static void db_state_eval__add_literal(Arena* arena, SeText* t, const char* value, int32_t value_type)
{
    if (value_type == 1 || value_type == 2) db_state_eval__add(arena, t, "TRY_CAST(");
    db_state_eval__add_quoted(arena, t, value);
    if (value_type == 1) db_state_eval__add(arena, t, " AS DOUBLE)");
    if (value_type == 2) db_state_eval__add(arena, t, " AS DATE)");
}

// The condition text of a COND node over the column reference `ref` (a quoted data column, or
// a value asset's cast column). A data-side date column is read through TRY_CAST.
static void db_state_eval__cond_text(Arena* arena, SeText* t, const DbDerivedNode* n, const char* ref, bool value_node)
{
    if (db_state_eval__empty(n->attribute)) {
        db_state_eval__add(arena, t, "FALSE");
        return;
    }
    int32_t type = n->value_type;
    SeText col = {};
    if (type == 2 && !value_node) {
        db_state_eval__add(arena, &col, "TRY_CAST(");
        db_state_eval__add(arena, &col, ref);
        db_state_eval__add(arena, &col, " AS DATE)");
    } else {
        db_state_eval__add(arena, &col, ref);
    }
    const char* r = db_state_eval__text(&col);
    if (n->op != DERIVED_OP_RANGE) {
        if (db_state_eval__empty(n->value)) {
            db_state_eval__add(arena, t, "TRUE");
            return;
        }
        static const char* const OPS[] = {">", "<", ">=", "<="};
        const char* op = n->op >= 0 && n->op <= 3 ? OPS[n->op] : "=";
        db_state_eval__add(arena, t, r);
        db_state_eval__addf(arena, t, " %s ", op);
        db_state_eval__add_literal(arena, t, n->value, type == 1 || type == 2 ? type : 0);
        return;
    }
    bool has_from = !db_state_eval__empty(n->range_from), has_to = !db_state_eval__empty(n->range_to);
    if (!has_from && !has_to) {
        db_state_eval__add(arena, t, "TRUE");
        return;
    }
    int32_t lit_type = type == 1 || type == 2 ? type : 0;
    if (has_from && has_to) db_state_eval__add(arena, t, "(");
    if (has_from) {
        db_state_eval__add(arena, t, r);
        db_state_eval__add(arena, t, " >= ");
        db_state_eval__add_literal(arena, t, n->range_from, lit_type);
    }
    if (has_from && has_to) db_state_eval__add(arena, t, " AND ");
    if (has_to) {
        db_state_eval__add(arena, t, r);
        db_state_eval__add(arena, t, " <= ");
        db_state_eval__add_literal(arena, t, n->range_to, lit_type);
    }
    if (has_from && has_to) db_state_eval__add(arena, t, ")");
}

// ---- Expressions.
// What build_derived_expr reads of the state being built and of the states built before it.
struct SeBuild {
    Arena* arena;
    const DbStateDef* def;
    const uint8_t* side;        // per node: SE_SIDE_*
    const char* const* flag;    // per node: its flag column, data-side conditions only
    const char* const* vexpr;   // per node: its value expression, value conditions only
    uint8_t is_matrix;
    uint8_t object_grain;
    const char* const* eval_ids;  // states evaluated so far, by position
    int32_t eval_count;
    uint8_t too_deep;
    // A state that reads other states: each condition becomes a column of the joined select
    // (appended to `agg`, once per node as `emitted` records) and the expression reads it.
    uint8_t columns;
    int32_t pos;
    SeText* agg;
    uint8_t* emitted;
    const int32_t* steps;  // per evaluated position: the step that computes its column
    int32_t step;          // this state's: one past the latest step it reads (at least 1)
};

static void db_state_eval__expr(SeBuild* b, SeText* t, int64_t idx, bool cell_wide, int32_t depth);

// The evaluated position a REF names, or -1 (no id, a state not evaluated).
static int32_t db_state_eval__ref_position(const SeBuild* b, const DbDerivedNode* n)
{
    for (int32_t i = 0; n->ref_state_id && i < b->eval_count; i++)
        if (strcmp(b->eval_ids[i], n->ref_state_id) == 0) return i;
    return -1;
}

// AND or OR over a node's children; "1" for an AND and "0" for an OR without children.
static void db_state_eval__group_expr(SeBuild* b, SeText* t, const DbDerivedNode* n, bool is_and, bool cell_wide,
                                      int32_t depth)
{
    if (n->child_count <= 0) {
        db_state_eval__add(b->arena, t, is_and ? "1" : "0");
        return;
    }
    db_state_eval__add(b->arena, t, "CASE WHEN ");
    for (int32_t k = 0; k < n->child_count && !t->over && !b->too_deep; k++) {
        if (k) db_state_eval__add(b->arena, t, is_and ? " AND " : " OR ");
        db_state_eval__add(b->arena, t, "(");
        db_state_eval__expr(b, t, (int64_t)n->first_child + k, cell_wide, depth + 1);
        db_state_eval__add(b->arena, t, " = 1)");
    }
    db_state_eval__add(b->arena, t, " THEN 1 ELSE 0 END");
}

static void db_state_eval__cond_expr(SeBuild* b, SeText* t, int64_t idx, bool cell_wide);

// A condition of a state that reads other states: its 0/1 aggregate is the column
// sm_<position>_c<node> of the joined select, and the expression reads that column.
static void db_state_eval__cond_column(SeBuild* b, SeText* t, int64_t idx, bool cell_wide)
{
    char name[48];
    snprintf(name, sizeof name, "sm_%d_c%d", b->pos, (int)idx);
    if (!b->emitted[idx]) {
        b->emitted[idx] = 1;
        b->columns = 0;
        SeText c = {};
        db_state_eval__cond_expr(b, &c, idx, cell_wide);
        b->columns = 1;
        if (c.over) b->agg->over = 1;
        db_state_eval__add(b->arena, b->agg, ", ");
        db_state_eval__add(b->arena, b->agg, db_state_eval__text(&c));
        db_state_eval__addf(b->arena, b->agg, " AS %s", name);
    }
    db_state_eval__add(b->arena, t, name);
}

static void db_state_eval__cond_expr(SeBuild* b, SeText* t, int64_t idx, bool cell_wide)
{
    Arena* a = b->arena;
    if (b->columns) {
        db_state_eval__cond_column(b, t, idx, cell_wide);
        return;
    }
    const char* partition = b->is_matrix ? "e2.label, e1.label" : "Y_Data.row_label, X_Data.col_label";
    uint8_t side = b->side[idx];
    db_state_eval__add(a, t, "CASE WHEN ");
    if (side == SE_SIDE_VALUE) {
        if (b->object_grain && cell_wide) {
            db_state_eval__add(a, t, "MAX(");
            db_state_eval__add(a, t, b->vexpr[idx]);
            db_state_eval__addf(a, t, ") OVER (PARTITION BY %s)", partition);
        } else {
            db_state_eval__add(a, t, b->vexpr[idx]);
        }
    } else if (side == SE_SIDE_ROW || side == SE_SIDE_COL) {
        const char* alias = b->is_matrix ? (side == SE_SIDE_COL ? "e1" : "e2") : (side == SE_SIDE_COL ? "X_Data" : "Y_Data");
        char q[96];
        snprintf(q, sizeof q, "%s.%s", alias, b->flag[idx]);
        if (!b->object_grain)
            db_state_eval__addf(a, t, "MAX(%s)", q);
        else if (cell_wide)
            db_state_eval__addf(a, t, "MAX(MAX(%s)) OVER (PARTITION BY %s)", q, partition);
        else
            db_state_eval__addf(a, t, "MAX(CASE WHEN OS.entity_ck IS NOT NULL THEN %s ELSE 0 END)", q);
    } else {
        db_state_eval__add(a, t, "0");
    }
    db_state_eval__add(a, t, " = 1 THEN 1 ELSE 0 END");
}

// One node's 0/1 expression. A tree reaching depth 16 marks the build too deep (the state is
// left out); malformed child links from a stored or received tree cannot loop past it.
static void db_state_eval__expr(SeBuild* b, SeText* t, int64_t idx, bool cell_wide, int32_t depth)
{
    if (t->over || b->too_deep) return;
    if (depth >= STATE_EVAL_MAX_DEPTH) {
        b->too_deep = 1;
        return;
    }
    Arena* a = b->arena;
    if (idx < 0 || idx >= b->def->node_count) {
        db_state_eval__add(a, t, "0");
        return;
    }
    const DbDerivedNode* n = &b->def->nodes[idx];
    if (n->node_type == DERIVED_NODE_NOT && n->child_count <= 0) {
        db_state_eval__add(a, t, "0");
        return;
    }
    bool negated = n->negated == 1;
    if (negated) db_state_eval__add(a, t, "CASE WHEN ");
    switch (n->node_type) {
    case DERIVED_NODE_AND: db_state_eval__group_expr(b, t, n, true, cell_wide, depth); break;
    case DERIVED_NODE_OR: db_state_eval__group_expr(b, t, n, false, cell_wide, depth); break;
    case DERIVED_NODE_GROUP: db_state_eval__group_expr(b, t, n, n->op_and == 1, cell_wide, depth); break;
    case DERIVED_NODE_NOT:
        db_state_eval__add(a, t, "CASE WHEN ");
        db_state_eval__expr(b, t, n->first_child, cell_wide, depth + 1);
        db_state_eval__add(a, t, " = 0 THEN 1 ELSE 0 END");
        break;
    case DERIVED_NODE_REF: {
        // A column read of the referenced state, evaluated once in an earlier step: its
        // whole-cell column under object grain when the cell-wide flag is set.
        int32_t found = db_state_eval__ref_position(b, n);
        if (found < 0) {
            db_state_eval__add(a, t, "0");
        } else {
            db_state_eval__addf(a, t, "%s_%d", b->object_grain && cell_wide ? "wcm" : "sm", found);
            if (b->steps[found] + 1 > b->step) b->step = b->steps[found] + 1;
        }
        break;
    }
    case DERIVED_NODE_COND: db_state_eval__cond_expr(b, t, idx, cell_wide); break;
    default: db_state_eval__add(a, t, "0"); break;
    }
    if (negated) db_state_eval__add(a, t, " = 0 THEN 1 ELSE 0 END");
}

// ---- Reference order.
// Marks the states a tree references. Each node is walked once and no deeper than a tree the
// builder accepts, so a received tree with looping child links ends.
static void db_state_eval__mark_refs(const DbStateDef* states, int32_t state_count, const DbStateDef* def,
                                     int32_t idx, int32_t depth, uint8_t* seen, uint8_t* marks)
{
    if (idx < 0 || idx >= def->node_count || depth >= STATE_EVAL_MAX_DEPTH || seen[idx]) return;
    seen[idx] = 1;
    const DbDerivedNode* n = &def->nodes[idx];
    if (n->node_type == DERIVED_NODE_REF && n->ref_state_id) {
        for (int32_t i = 0; i < state_count; i++) {
            if (db_state_eval__eq(states[i].id, n->ref_state_id)) {
                marks[i] = 1;
                break;
            }
        }
    }
    for (int32_t k = 0; k < n->child_count; k++) {
        int64_t child = (int64_t)n->first_child + k;
        if (child < 0 || child >= def->node_count) break;
        db_state_eval__mark_refs(states, state_count, def, (int32_t)child, depth + 1, seen, marks);
    }
}

// Kahn's order over the reference marks (refs[v][u]: v references u); returns its length.
static int32_t db_state_eval__order(const DbStateDef* states, int32_t state_count, Arena* arena, int32_t* order)
{
    uint8_t refs[STATE_EVAL_MAX_STATES][STATE_EVAL_MAX_STATES] = {};
    int32_t indeg[STATE_EVAL_MAX_STATES] = {};
    for (int32_t v = 0; v < state_count; v++) {
        const DbStateDef* def = &states[v];
        if (def->node_count <= 0 || !def->nodes) continue;
        uint8_t* seen = (uint8_t*)arena_alloc(arena, (size_t)def->node_count);
        memset(seen, 0, (size_t)def->node_count);
        db_state_eval__mark_refs(states, state_count, def, 0, 0, seen, refs[v]);
        for (int32_t u = 0; u < state_count; u++) indeg[v] += refs[v][u];
    }
    int32_t queue[STATE_EVAL_MAX_STATES];
    int32_t head = 0, tail = 0, len = 0;
    for (int32_t v = 0; v < state_count; v++)
        if (indeg[v] == 0) queue[tail++] = v;
    while (head < tail) {
        int32_t u = queue[head++];
        OS_CHECK(db_state_eval_fatal, len < state_count,
                 "state_eval_build: topological sort emitted more states than it was given");
        order[len++] = u;
        for (int32_t v = 0; v < state_count; v++) {
            if (!refs[v][u]) continue;
            refs[v][u] = 0;
            if (--indeg[v] == 0) queue[tail++] = v;
        }
    }
    return len;
}

// ---- Building.
// The texts one state adds to the outputs; they join the outputs only when the whole state
// fits, so a state left out leaves no flag columns or joins behind.
enum {
    SE_OUT_ROW,
    SE_OUT_COL,
    SE_OUT_ROW_PLAIN,
    SE_OUT_COL_PLAIN,
    SE_OUT_ENT,
    SE_OUT_ROW_ZERO,
    SE_OUT_COL_ZERO,
    SE_OUT_ENT_ZERO,
    SE_OUT_STATE,
    SE_OUT_COUNT
};

static bool db_state_eval__has_node_type(const DbStateDef* def, int32_t type)
{
    for (int32_t j = 0; j < def->node_count; j++)
        if (def->nodes[j].node_type == type) return true;
    return false;
}

// Decides each COND node's source and writes its flag columns into `parts`; returns false when
// a text did not fit.
static void db_state_eval__conditions(Arena* a, const DbStateDef* def, int32_t pos, uint8_t is_matrix,
                                      const char* row_asset_id, const char* col_asset_id,
                                      const StateEvalValueAsset* assets, int32_t asset_count, uint8_t* side,
                                      const char** flag, const char** vexpr, uint32_t* used_assets, SeText* parts)
{
    for (int32_t j = 0; j < def->node_count; j++) {
        const DbDerivedNode* n = &def->nodes[j];
        if (n->node_type != DERIVED_NODE_COND) continue;
        bool named = !db_state_eval__empty(n->attribute);
        // A name too long to quote cannot be a column of ours: it reads as unresolved.
        if (named && !sql_quoted_ident_fits(n->attribute)) continue;
        int32_t k = -1;
        if (!db_state_eval__empty(n->asset_id))
            for (int32_t i = 0; i < asset_count && k < 0; i++)
                if (db_state_eval__eq(assets[i].id, n->asset_id)) k = i;
        if (db_state_eval__empty(n->asset_id)) {
            side[j] = SE_SIDE_ROW;
        } else if (k >= 0) {
            bool listed = false;
            for (int32_t c = 0; named && c < assets[k].column_count && !listed; c++)
                listed = db_state_eval__eq(assets[k].columns[c], n->attribute);
            if (!listed) continue;
            const char* cast = n->value_type == 1 ? "TRY_CAST(VA%d.%s AS DOUBLE)"
                             : n->value_type == 2 ? "TRY_CAST(VA%d.%s AS DATE)"
                                                  : "VA%d.%s";
            const char* ref = arena_sprintf(a, cast, k, arena_quoted_ident(a, n->attribute));
            SeText v = {};
            db_state_eval__add(a, &v, "MAX(CASE WHEN ");
            db_state_eval__cond_text(a, &v, n, ref, true);
            db_state_eval__add(a, &v, " THEN 1 ELSE 0 END)");
            vexpr[j] = db_state_eval__text(&v);
            if (v.over) parts[SE_OUT_STATE].over = 1;
            *used_assets |= 1u << k;
            side[j] = SE_SIDE_VALUE;
            continue;
        } else if (!db_state_eval__empty(col_asset_id) && strcmp(n->asset_id, col_asset_id) == 0) {
            side[j] = SE_SIDE_COL;
        } else if (!db_state_eval__empty(row_asset_id) && strcmp(n->asset_id, row_asset_id) == 0) {
            side[j] = SE_SIDE_ROW;
        } else {
            continue;
        }
        flag[j] = arena_sprintf(a, "sm_%d_n%d", pos, j);
        const char* ref = named ? arena_quoted_ident(a, n->attribute) : "";
        if (is_matrix) {
            db_state_eval__add(a, &parts[SE_OUT_ENT], ", ");
            db_state_eval__cond_text(a, &parts[SE_OUT_ENT], n, ref, false);
            db_state_eval__addf(a, &parts[SE_OUT_ENT], " AS %s", flag[j]);
            db_state_eval__addf(a, &parts[SE_OUT_ENT_ZERO], ", 0 AS %s", flag[j]);
        } else {
            bool col = side[j] == SE_SIDE_COL;
            SeText* cols = &parts[col ? SE_OUT_COL : SE_OUT_ROW];
            // bool_or rather than MAX over a 0/1 CASE: the same truth per group (NULL where no
            // row decides, which every reader takes as false), at a fraction of the
            // aggregation cost over a large data file.
            db_state_eval__add(a, cols, ", bool_or(");
            db_state_eval__cond_text(a, cols, n, ref, false);
            db_state_eval__addf(a, cols, ") AS %s", flag[j]);
            SeText* plain = &parts[col ? SE_OUT_COL_PLAIN : SE_OUT_ROW_PLAIN];
            db_state_eval__add(a, plain, ", ");
            db_state_eval__cond_text(a, plain, n, ref, false);
            db_state_eval__addf(a, plain, " AS %s", flag[j]);
            db_state_eval__addf(a, &parts[col ? SE_OUT_COL_ZERO : SE_OUT_ROW_ZERO], ", 0 AS %s", flag[j]);
        }
    }
}

void state_eval_build(Arena* arena, const DbStateDef* states, int32_t state_count,
                      const char* const* legend_state_ids, int32_t legend_count, uint8_t is_matrix,
                      uint8_t object_grain, const char* row_asset_id, const char* col_asset_id,
                      const StateEvalValueAsset* value_assets, int32_t value_asset_count, StateEvalOut* out)
{
    // 1. Arguments.
    OS_CHECK(db_state_eval_fatal, arena, "state_eval_build: arena is NULL");
    OS_CHECK(db_state_eval_fatal, out, "state_eval_build: out is NULL");
    OS_CHECK(db_state_eval_fatal, value_asset_count >= 0, "state_eval_build: negative value_asset_count");
    OS_CHECK(db_state_eval_fatal, value_asset_count <= STATE_EVAL_MAX_VALUE_ASSETS,
             "state_eval_build: too many value-assets");
    OS_CHECK(db_state_eval_fatal, value_assets || value_asset_count == 0,
             "state_eval_build: value assets NULL with count");

    // 2. Empty result.
    *out = StateEvalOut{};
    out->col_cond_cols = out->row_cond_cols = out->entity_cond_cols = "";
    out->col_cond_plain_cols = out->row_cond_plain_cols = "";
    out->col_cond_zero_cols = out->row_cond_zero_cols = out->entity_cond_zero_cols = "";
    out->state_cols = out->value_joins = out->rule_mask_expr = out->whole_cell_mask_expr = "";
    out->state_index_case = out->state_ctes = "";

    // 3. Nothing to evaluate.
    if (state_count <= 0 || legend_count <= 0) return;
    OS_CHECK(db_state_eval_fatal, state_count <= STATE_EVAL_MAX_STATES, "state_eval_build: too many states");
    OS_CHECK(db_state_eval_fatal, states, "state_eval_build: states is NULL");

    // 4, 5. Referenced states first; states in or behind a cycle are left out.
    int32_t order[STATE_EVAL_MAX_STATES];
    int32_t order_len = db_state_eval__order(states, state_count, arena, order);
    if (order_len < state_count)
        fprintf(stderr, "state_eval_build: %d of %d states form a reference cycle and will not be evaluated\n",
                state_count - order_len, state_count);

    // Under the counts' object grain only the states some REF names get a whole-cell column.
    // Every state of that id is marked, whichever of them the REF ends up reading.
    uint8_t whole_col[STATE_EVAL_MAX_STATES] = {};
    for (int32_t v = 0; v < state_count; v++) {
        whole_col[v] = object_grain == STATE_EVAL_GRAIN_OBJECT ? 1 : 0;
        if (object_grain != STATE_EVAL_GRAIN_OBJECT_COUNTS) continue;
        for (int32_t u = 0; u < state_count && !whole_col[v]; u++)
            for (int32_t j = 0; states[u].nodes && j < states[u].node_count && !whole_col[v]; j++)
                whole_col[v] = states[u].nodes[j].node_type == DERIVED_NODE_REF &&
                               db_state_eval__eq(states[u].nodes[j].ref_state_id, states[v].id);
    }

    // 6, 7, 9. Per state in order: its conditions, then its expressions. A state whose tree is
    // too deep or whose texts would pass CELLS_SQL_CAP is left out and the next state takes
    // its position. A state without REF nodes is computed in the joined select itself (step
    // 0). A state with REF nodes is computed once, in a later step, as a column of a select
    // over the previous step: its conditions become columns of the joined select and each REF
    // reads the referenced state's column, so a chain of references costs a column read per
    // link instead of a copy of the whole referenced expression.
    SeText outs[SE_OUT_COUNT] = {};
    SeText steps_text[STATE_EVAL_MAX_STATES + 1] = {};  // per step from 1: ", expr AS sm_i ..."
    int32_t steps_len = 0, last_step = 0;
    uint32_t used_assets = 0;
    int32_t steps[STATE_EVAL_MAX_STATES];
    int32_t eval_input[STATE_EVAL_MAX_STATES];
    int32_t count = 0, too_big = 0;
    for (int32_t oi = 0; oi < order_len; oi++) {
        const DbStateDef* def = &states[order[oi]];
        int32_t pos = count;
        const char* name = arena_sprintf(arena, "sm_%d", pos);
        SeText parts[SE_OUT_COUNT] = {};
        SeText step_part = {};
        uint32_t state_assets = 0;
        const char* expr = "0";
        const char* whole = "0";
        int32_t step = 0;
        bool fits = true;
        if (def->node_count > 0 && def->nodes) {
            size_t nc = (size_t)def->node_count;
            uint8_t* side = (uint8_t*)arena_alloc(arena, nc);
            memset(side, 0, nc);
            const char** flag = (const char**)arena_alloc(arena, nc * sizeof(char*));
            const char** vexpr = (const char**)arena_alloc(arena, nc * sizeof(char*));
            db_state_eval__conditions(arena, def, pos, is_matrix, row_asset_id, col_asset_id, value_assets,
                                      value_asset_count, side, flag, vexpr, &state_assets, parts);
            bool reads_states = db_state_eval__has_node_type(def, DERIVED_NODE_REF);
            uint8_t* emitted = (uint8_t*)arena_alloc(arena, nc);
            memset(emitted, 0, nc);
            SeBuild b = {arena, def, side, flag, vexpr, is_matrix, object_grain, out->state_ids, count, 0,
                         (uint8_t)(reads_states ? 1 : 0), pos, &parts[SE_OUT_STATE], emitted, steps, 1};
            SeText w = {};
            db_state_eval__expr(&b, &w, 0, true, 0);
            SeText e = {};
            // With a REF the cell-wide expression serves both columns (under object grain a
            // referenced state holds for the whole cell); without object grain both are one.
            if (reads_states)
                e = w;
            else
                db_state_eval__expr(&b, &e, 0, false, 0);
            fits = !b.too_deep && !w.over && !e.over;
            whole = db_state_eval__text(&w);
            expr = db_state_eval__text(&e);
            step = reads_states ? b.step : 0;
        }
        SeText* into = step ? &step_part : &parts[SE_OUT_STATE];
        db_state_eval__addf(arena, into, ", ");
        db_state_eval__add(arena, into, expr);
        db_state_eval__addf(arena, into, " AS %s", name);
        if (whole_col[order[oi]]) {
            db_state_eval__add(arena, into, ", ");
            db_state_eval__add(arena, into, whole);
            db_state_eval__addf(arena, into, " AS wcm_%d", pos);
        }
        for (int32_t k = 0; k < SE_OUT_COUNT; k++)
            fits = fits && !parts[k].over && (size_t)outs[k].len + (size_t)parts[k].len < (size_t)CELLS_SQL_CAP;
        // The steps' CTEs, each with its frame (under 64 bytes), stay within the cap together.
        fits = fits && !step_part.over &&
               (size_t)steps_len + (size_t)step_part.len + 64u * (size_t)(STATE_EVAL_MAX_STATES + 1) < (size_t)CELLS_SQL_CAP;
        if (!fits) {
            too_big++;
            continue;
        }
        for (int32_t k = 0; k < SE_OUT_COUNT; k++) db_state_eval__put(arena, &outs[k], parts[k].p ? parts[k].p : "", (size_t)parts[k].len);
        if (step) {
            db_state_eval__put(arena, &steps_text[step], step_part.p, (size_t)step_part.len);
            steps_len += step_part.len;
            last_step = step > last_step ? step : last_step;
        }
        used_assets |= state_assets;
        out->state_col_names[pos] = name;
        out->state_ids[pos] = def->id ? def->id : "";
        steps[pos] = step;
        eval_input[pos] = order[oi];
        count++;
    }
    out->state_col_count = count;
    if (too_big)
        fprintf(stderr,
                "state_eval_build: %d of %d states have a condition tree deeper than %d levels or an expression "
                "longer than %d bytes and will not be evaluated\n",
                too_big, state_count, STATE_EVAL_MAX_DEPTH - 1, (int)CELLS_SQL_CAP - 1);

    // 8. Value joins of the assets the evaluated conditions read.
    SeText joins = {};
    const char* row_label = is_matrix ? "e2.label" : "Y_Data.row_label";
    const char* col_label = is_matrix ? "e1.label" : "X_Data.col_label";
    for (int32_t k = 0; k < value_asset_count; k++) {
        if (!(used_assets & (1u << k))) continue;
        char table[SE_TABLE_NAME_CAP];
        // An id that is no id would put raw text into the statement; its conditions then read
        // a missing alias, and DuckDB refuses the statement instead.
        if (!value_assets[k].id || !sql_compose_table_name("serve_", value_assets[k].id, table, sizeof table)) continue;
        db_state_eval__addf(arena, &joins, " LEFT JOIN %s VA%d ON VA%d.row_hash = hash(%s) AND VA%d.col_hash = hash(%s)",
                            table, k, k, row_label, k, col_label);
        if (object_grain) db_state_eval__addf(arena, &joins, " AND VA%d.object_id = OS.object_id", k);
        db_state_eval__add(arena, &joins, "\n");
    }

    // 10. Legend bits and the first-holding CASE.
    SeText mask = {}, whole_mask = {}, index_case = {};
    for (int32_t p = 0; legend_state_ids && p < legend_count; p++) {
        const char* id = legend_state_ids[p];
        if (!id) continue;
        int32_t j = -1;
        for (int32_t i = 0; i < count && j < 0; i++)
            if (strcmp(out->state_ids[i], id) == 0) j = i;
        if (j < 0) continue;
        const DbStateDef* def = &states[eval_input[j]];
        if (def->expr_type == 2 || def->node_count <= 0 || !def->nodes) continue;
        bool live = db_state_eval__has_node_type(def, DERIVED_NODE_REF) || db_state_eval__has_node_type(def, DERIVED_NODE_COND);
        if (!live && db_state_eval__has_node_type(def, DERIVED_NODE_INERT)) continue;
        if (p < STATE_EVAL_MAX_STATES) {
            db_state_eval__add(arena, &mask, mask.len ? " | " : "(");
            db_state_eval__addf(arena, &mask,
                                "(CASE WHEN JD.%s = 1 THEN (CAST(1 AS UBIGINT) << %d) ELSE CAST(0 AS UBIGINT) END)",
                                out->state_col_names[j], p);
            if (object_grain == STATE_EVAL_GRAIN_OBJECT) {
                db_state_eval__add(arena, &whole_mask, whole_mask.len ? " | " : "(");
                db_state_eval__addf(
                    arena, &whole_mask,
                    "(CASE WHEN JD.wcm_%d = 1 THEN (CAST(1 AS UBIGINT) << %d) ELSE CAST(0 AS UBIGINT) END)", j, p);
            }
        }
        if (!index_case.len) db_state_eval__add(arena, &index_case, "CASE ");
        db_state_eval__addf(arena, &index_case, "WHEN JD.%s = 1 THEN %d ", out->state_col_names[j], p);
    }

    // 11. Close. Only a legend far past its 64 entries can fill the CASE; it is then dropped
    // whole rather than cut mid-branch.
    if (index_case.over) {
        fprintf(stderr, "state_eval_build: legend of %d entries is too long to rank; no first state is named\n",
                legend_count);
        index_case = SeText{};
    }
    if (mask.len) {
        db_state_eval__add(arena, &mask, ") AS rule_mask");
        out->has_rule_mask = 1;
    }
    if (whole_mask.len) db_state_eval__add(arena, &whole_mask, ") AS whole_cell_mask");
    if (index_case.len) db_state_eval__add(arena, &index_case, "ELSE NULL END");
    out->row_cond_cols = db_state_eval__text(&outs[SE_OUT_ROW]);
    out->col_cond_cols = db_state_eval__text(&outs[SE_OUT_COL]);
    out->row_cond_plain_cols = db_state_eval__text(&outs[SE_OUT_ROW_PLAIN]);
    out->col_cond_plain_cols = db_state_eval__text(&outs[SE_OUT_COL_PLAIN]);
    out->entity_cond_cols = db_state_eval__text(&outs[SE_OUT_ENT]);
    out->row_cond_zero_cols = db_state_eval__text(&outs[SE_OUT_ROW_ZERO]);
    out->col_cond_zero_cols = db_state_eval__text(&outs[SE_OUT_COL_ZERO]);
    out->entity_cond_zero_cols = db_state_eval__text(&outs[SE_OUT_ENT_ZERO]);
    out->state_cols = db_state_eval__text(&outs[SE_OUT_STATE]);
    out->value_joins = db_state_eval__text(&joins);
    out->rule_mask_expr = db_state_eval__text(&mask);
    out->whole_cell_mask_expr = db_state_eval__text(&whole_mask);
    out->state_index_case = db_state_eval__text(&index_case);

    // The steps, as selects nested inside JoinedData: step k adds its state columns to step
    // k - 1, the innermost reads the caller's JoinedStates0. One CTE per step would read the
    // same; nested selects spare DuckDB inlining each CTE into the next, a third of the
    // planning time of a long chain.
    SeText ctes = {};
    if (last_step > 0) {
        db_state_eval__add(arena, &ctes, ", JoinedData AS (");
        for (int32_t k = last_step; k >= 1; k--) {
            db_state_eval__add(arena, &ctes, "SELECT *");
            db_state_eval__add(arena, &ctes, db_state_eval__text(&steps_text[k]));
            db_state_eval__add(arena, &ctes, k > 1 ? " FROM (" : " FROM JoinedStates0");
        }
        for (int32_t k = 1; k < last_step; k++) db_state_eval__addf(arena, &ctes, ") _s%d", k);
        db_state_eval__add(arena, &ctes, ")\n");
    }
    out->state_ctes = db_state_eval__text(&ctes);
}

// ---- Job copies.
void state_eval_clone_states(Arena* arena, DbStateDef** states, int32_t* state_count)
{
    for (int32_t i = 0; *states && i < *state_count; i++) {
        const DbStateDef* def = &(*states)[i];
        OS_CHECK(db_state_eval_fatal, (def->nodes != nullptr) == (def->node_count > 0),
                 "clone_state_request_strings: ptr/count mismatch on input");
        OS_CHECK(db_state_eval_fatal, (def->actions != nullptr) == (def->action_count > 0),
                 "clone_state_request_strings: ptr/count mismatch on input");
    }
    *states = (DbStateDef*)db_worker_clone_array(arena, *states, state_count, sizeof(DbStateDef));
    for (int32_t i = 0; i < *state_count; i++) {
        DbStateDef* def = &(*states)[i];
        def->id = db_worker_clone_text(arena, def->id);
        def->name = db_worker_clone_text(arena, def->name);
        def->nodes = (DbDerivedNode*)db_worker_clone_array(arena, def->nodes, &def->node_count, sizeof(DbDerivedNode));
        // Every text of every node: a text the query does not read today is still not left
        // pointing into memory the UI thread may free.
        for (int32_t k = 0; k < def->node_count; k++) {
            DbDerivedNode* node = &def->nodes[k];
            node->ref_state_id = db_worker_clone_text(arena, node->ref_state_id);
            node->attribute = db_worker_clone_text(arena, node->attribute);
            node->value = db_worker_clone_text(arena, node->value);
            node->range_from = db_worker_clone_text(arena, node->range_from);
            node->range_to = db_worker_clone_text(arena, node->range_to);
            node->asset_id = db_worker_clone_text(arena, node->asset_id);
        }
        def->actions =
            (DbStateAction*)db_worker_clone_array(arena, def->actions, &def->action_count, sizeof(DbStateAction));
        for (int32_t k = 0; k < def->action_count; k++) {
            def->actions[k].value_name = db_worker_clone_text(arena, def->actions[k].value_name);
            def->actions[k].value_text = db_worker_clone_text(arena, def->actions[k].value_text);
        }
    }
}
