#include "queries/db_query_cells.h"

#include "core/arena.h"

// ---- State-counts jobs.
static void db_query_cells_counts__job_copy(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    if (job->rows.present) {
        db_clone_axis_scope(head->arena, &req->rows.scope);
        clone_state_request_strings(head->arena, &req->rows.states);
    }
    if (job->cols.present) {
        db_clone_axis_scope(head->arena, &req->cols.scope);
        clone_state_request_strings(head->arena, &req->cols.states);
    }
}

// The column axis is skipped once the job is cancelled during the row axis's query.
static void db_query_cells_counts__job_run(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    DbStateCountsJobOut* out = db_state_counts_job_out(job);
    if (job->rows.present) job->rows.rc = db_get_state_counts(head->db, head->arena, &req->rows, &out->rows);
    if (db_worker_job_cancelled(head)) return;
    if (job->cols.present) job->cols.rc = db_get_state_counts(head->db, head->arena, &req->cols, &out->cols);
}

void db_state_counts_register_jobs(void)
{
    DbWorkerRequestOps ops = {sizeof(DbStateCountsJobReq), sizeof(DbStateCountsJobOut), db_query_cells_counts__job_copy,
                              db_query_cells_counts__job_run, db_query_job_forget};
    db_worker_state_counts_register(&ops);
}
