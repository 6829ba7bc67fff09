#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_labels.h"

#include <stddef.h>

OS_FATAL_MODULE(db_query_cells, "app/src/queries/db_query_cells.cpp")

// ---- Request copies.
void db_clone_axis_scope(Arena* arena, DbAxisScope* scope)
{
    scope->user_id = db_worker_clone_text(arena, scope->user_id);
    scope->row_source = db_worker_clone_text(arena, scope->row_source);
    scope->col_source = db_worker_clone_text(arena, scope->col_source);
    scope->row_key = db_worker_clone_text(arena, scope->row_key);
    scope->col_key = db_worker_clone_text(arena, scope->col_key);
    scope->name_column = db_worker_clone_text(arena, scope->name_column);
    db_worker_clone_filters(arena, &scope->filters, &scope->filter_count);
    db_worker_clone_range_filters(arena, &scope->range_filters, &scope->range_filter_count);
    db_clone_sort(arena, &scope->sort);
    db_worker_clone_state_filter(arena, &scope->state_filter);
    db_worker_clone_ownership(arena, &scope->ownership);
}

void clone_state_request_strings(Arena* arena, DbStateSet* states)
{
    state_eval_clone_states(arena, &states->states, &states->state_count);
    states->manual_rows = (DbManualStateRow*)db_worker_clone_array(arena, states->manual_rows,
                                                                    &states->manual_row_count, sizeof(DbManualStateRow));
    for (int32_t i = 0; i < states->manual_row_count; i++)
        states->manual_rows[i].state_id = db_worker_clone_text(arena, states->manual_rows[i].state_id);
    db_worker_clone_text_list(arena, &states->legend_order, &states->legend_order_count);
}

// ---- Cells jobs.
static void db_query_cells__job_copy(DbWorkerJob* head)
{
    Arena* a = head->arena;
    DbCellsRangeReq* r = db_cells_job_req((DbWorkerCellsJob*)head);
    r->user_id = db_worker_clone_text(a, r->user_id);
    r->row_source = db_worker_clone_text(a, r->row_source);
    r->col_source = db_worker_clone_text(a, r->col_source);
    r->row_key = db_worker_clone_text(a, r->row_key);
    r->col_key = db_worker_clone_text(a, r->col_key);
    r->row_name_column = db_worker_clone_text(a, r->row_name_column);
    r->col_name_column = db_worker_clone_text(a, r->col_name_column);
    r->value_column = db_worker_clone_text(a, r->value_column);
    db_worker_clone_filters(a, &r->filters, &r->filter_count);
    db_worker_clone_range_filters(a, &r->range_filters, &r->range_filter_count);
    db_clone_sort(a, &r->row_sort);
    db_clone_sort(a, &r->col_sort);
    db_worker_clone_state_filter(a, &r->state_filter);
    db_worker_clone_text_list(a, &r->display_columns, &r->display_column_count);
    db_worker_clone_ownership(a, &r->row_ownership);
    db_worker_clone_ownership(a, &r->col_ownership);
    clone_state_request_strings(a, &r->states);
}

static void db_query_cells__job_run(DbWorkerJob* head)
{
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    job->rc = db_get_map_cells_range(head->db, head->arena, db_cells_job_req(job), db_cells_job_out(job));
}

// Every kind keeps its request and result pointers right behind the head.
struct DbQueryJobData {
    DbWorkerJob head;
    void* req;
    void* out;
};
static_assert(offsetof(DbWorkerCellsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerLabelsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerStateCountsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerSortHeadingsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerCellsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerLabelsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerStateCountsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerSortHeadingsJob, out) == offsetof(DbQueryJobData, out),
              "job records keep req and out right behind the head");

void db_query_job_forget(DbWorkerJob* head)
{
    DbQueryJobData* job = (DbQueryJobData*)head;
    job->req = nullptr;
    job->out = nullptr;
}

void db_queries_register_worker_jobs(void)
{
    DbWorkerRequestOps cells = {sizeof(DbCellsRangeReq), sizeof(DbCellsRangeOut), db_query_cells__job_copy,
                                db_query_cells__job_run, db_query_job_forget};
    db_worker_cells_register(&cells);
    db_query_labels_register_jobs();
    db_state_counts_register_jobs();
}
