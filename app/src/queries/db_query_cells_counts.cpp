#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"

#include <string.h>

OS_FATAL_MODULE(db_query_cells_counts, "app/src/queries/db_query_cells_counts.cpp")

// ---- State-counts jobs.
static void db_sc__clone_req(Arena* a, DbStateCountsReq* r)
{
    OS_CHECK(db_query_cells_counts_fatal, r->filter_count <= DB_FILTERS_MAX && r->range_filter_count <= DB_RANGE_FILTERS_MAX,
             "clone_state_counts_req: filter count out of range");
    OS_CHECK(db_query_cells_counts_fatal,
             r->state_count >= 0 && r->state_count <= DB_STATE_COUNTS_STATES_MAX &&
                 r->legend_count <= DB_STATE_COUNTS_STATES_MAX,
             "clone_state_counts_req: state or legend count out of range");
    OS_CHECK(db_query_cells_counts_fatal, r->manual_state_count <= 0 || r->manual_states,
             "clone_state_counts_req: manual_states NULL with count > 0");
    r->user_id = db_worker_clone_text(a, r->user_id);
    r->row_name = db_worker_clone_text(a, r->row_name);
    r->col_name = db_worker_clone_text(a, r->col_name);
    r->row_common_key = db_worker_clone_text(a, r->row_common_key);
    r->col_common_key = db_worker_clone_text(a, r->col_common_key);
    for (uint32_t i = 0; i < r->filter_count; i++) {
        r->filters[i].column = db_worker_clone_text(a, r->filters[i].column);
        r->filters[i].value = db_worker_clone_text(a, r->filters[i].value);
    }
    for (uint32_t i = 0; i < r->range_filter_count; i++) {
        r->range_filters[i].column = db_worker_clone_text(a, r->range_filters[i].column);
        r->range_filters[i].min_value = db_worker_clone_text(a, r->range_filters[i].min_value);
        r->range_filters[i].max_value = db_worker_clone_text(a, r->range_filters[i].max_value);
    }
    db_worker_clone_state_filter(a, &r->state_filter);
    db_worker_clone_ownership(a, &r->row_ownership);
    db_worker_clone_ownership(a, &r->col_ownership);
    // The states with their nodes (a node pointer and count that disagree are fatal), copied
    // back into the request's own array.
    DbStateDef* states = r->states;
    int32_t state_count = r->state_count;
    state_eval_clone_states(a, &states, &state_count);
    if (state_count > 0) memcpy(r->states, states, sizeof(DbStateDef) * (size_t)state_count);
    for (uint32_t i = 0; i < r->legend_count; i++) r->legend_state_ids[i] = db_worker_clone_text(a, r->legend_state_ids[i]);
    int32_t manual_count = r->manual_state_count > 0 ? r->manual_state_count : 0;
    ManualCellStateRow* manual =
        (ManualCellStateRow*)db_worker_clone_array(a, r->manual_states, &manual_count, sizeof(ManualCellStateRow));
    for (int32_t i = 0; i < manual_count; i++) manual[i].state_id = db_worker_clone_text(a, manual[i].state_id);
    r->manual_states = manual;
    r->manual_state_count = manual_count;
}

static void db_sc__job_copy(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    if (job->legend.present) db_sc__clone_req(head->arena, &req->legend);
    if (job->overlay.present) db_sc__clone_req(head->arena, &req->overlay);
}

// The overlay legend is skipped once the job is cancelled during the legend's query.
static void db_sc__job_run(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    DbStateCountsJobOut* out = db_state_counts_job_out(job);
    if (job->legend.present) job->legend.rc = db_get_state_counts(head->db, head->arena, &req->legend, &out->legend);
    if (db_worker_job_cancelled(head)) return;
    if (job->overlay.present)
        job->overlay.rc = db_get_state_counts(head->db, head->arena, &req->overlay, &out->overlay);
}

void db_state_counts_register_jobs(void)
{
    DbWorkerRequestOps ops = {sizeof(DbStateCountsJobReq), sizeof(DbStateCountsJobOut), db_sc__job_copy,
                              db_sc__job_run, db_query_job_forget};
    db_worker_state_counts_register(&ops);
}
