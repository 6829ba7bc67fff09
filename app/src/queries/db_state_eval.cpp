#include "queries/db_state_eval.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_states.h"
#include "storage/qel_db_worker.h"

#include <string.h>

OS_FATAL_MODULE(db_state_eval, "app/src/queries/db_state_eval.cpp")

// ---- Building.
void state_eval_build(Arena* arena, const DbStateDef* states, int32_t state_count,
                      const char* const* legend_state_ids, int32_t legend_count, uint8_t is_matrix,
                      uint8_t object_grain, const char* row_asset_id, const char* col_asset_id,
                      const StateEvalValueAsset* value_assets, int32_t value_asset_count, StateEvalOut* out)
{
    (void)states, (void)state_count, (void)legend_state_ids, (void)legend_count, (void)is_matrix;
    (void)object_grain, (void)row_asset_id, (void)col_asset_id, (void)value_assets;
    OS_CHECK(db_state_eval_fatal, arena, "state_eval_build: arena is NULL");
    OS_CHECK(db_state_eval_fatal, out, "state_eval_build: out is NULL");
    OS_CHECK(db_state_eval_fatal, value_asset_count >= 0, "state_eval_build: negative value_asset_count");
    *out = StateEvalOut{};
    out->col_cond_cols = out->row_cond_cols = out->entity_cond_cols = "";
    out->col_cond_zero_cols = out->row_cond_zero_cols = out->entity_cond_zero_cols = "";
    out->state_cols = out->value_joins = out->rule_mask_expr = out->whole_cell_mask_expr = "";
    out->state_index_case = "";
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
