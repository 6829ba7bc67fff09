// ui_edit_state_panel internals for tests: the model's operations, the snapshots' lookups, the
// pickers' picks, the dates and the summary.
#pragma once
#include "editors/ui_edit_state_panel.h"

// ---- Model.
void es_recompute_child_links(void);
int32_t es_subtree_size(int32_t node);
int32_t es_node_depth(int32_t node);
// Whether the add buttons of the block are enabled (is_block: the "+ Block" button).
bool es_can_add_child(int32_t block, bool is_block);
void tree_insert_child(int32_t block, int32_t kind, uint8_t is_value_cond);
void es_remove_subtree(int32_t node);
void es_toggle_negated(int32_t node);
void es_toggle_and_or(int32_t block);
bool es_node_complete(int32_t node);

// ---- Snapshots.
int32_t es_distinct_row_count(void);
const char* es_distinct_row_name_at(int32_t n);
int32_t relationship_col_count(int32_t row_choice);
const char* relationship_col_name_at(int32_t row_choice, int32_t n);
int32_t relationship_find(int32_t row_choice, int32_t col_choice);
void es_load_ref_candidates(const char* edited_id);

// ---- Pickers (kinds 0 file, 1 column, 2 operator, 3 state, 4 row name, 5 column name).
int32_t es_picker_options(int32_t node, int32_t kind, const char** out, int32_t cap);
void apply_dd_selection(int32_t node, int32_t kind, int32_t pick);

// ---- Dates, focus and summary.
void es_date_parts_load(EsNodeEdit* r);
void es_date_text_from_parts(EsNodeEdit* r, int w);
void es_focus_field(int32_t code, uint32_t caret);
int32_t es_prev_date_segment(int32_t code);
int32_t es_next_date_segment(int32_t code);
int32_t es_format_tree_summary(int32_t node, char* buf, int32_t pos);
float es_block_height(int32_t block);

// ---- State.
int32_t es_testing_node_count(void);
UiPanel* es_testing_panel(void);
DbDerivedNode* es_testing_nodes(void);
EsNodeEdit* es_testing_recs(void);
int32_t es_testing_candidate_count(void);
const char* es_testing_candidate_name(int32_t i);
int32_t es_testing_file_count(void);
int32_t es_testing_scope_count(void);
int32_t es_testing_unmatched_scope(void);
void es_testing_set_name(const char* name);
const char* es_testing_name(void);
uint32_t es_testing_color(void);
bool es_testing_created_here(void);
int32_t es_testing_armed_delete(void);
int32_t es_testing_focused_field(void);
UiRect es_testing_delete_rect(int32_t node);  // where the node's delete button was drawn last
void es_testing_reset(void);
