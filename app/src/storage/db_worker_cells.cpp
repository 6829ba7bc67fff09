#include "storage/db_worker_cells.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_cells, "app/src/storage/db_worker_cells.cpp")

static struct {
    DbWorkerCellsJob records[DB_WORKER_CELLS_POOL];
    DbWorkerPool pool;
} s_db_worker_cells = {
    {},
    {(uint8_t*)s_db_worker_cells.records, sizeof(DbWorkerCellsJob), DB_WORKER_CELLS_POOL,
     offsetof(DbWorkerCellsJob, arena_mem), offsetof(DbWorkerCellsJob, in_use), 0},
};

// ---- Records.
DbWorkerCellsJob* db_worker_cells_job_new(Db* db)
{
    return (DbWorkerCellsJob*)db_worker_pool_take(
        &s_db_worker_cells.pool, db,
        "db_worker_cells_job_new: all DB_WORKER_CELLS_POOL (48) records in use; cells wait for a later frame");
}

DbWorkerCellsJob* db_worker_cells_job_try_new(Db* db)
{
    return (DbWorkerCellsJob*)db_worker_pool_take(&s_db_worker_cells.pool, db, nullptr);
}

// ---- Request copy and submits.
void db_worker_cells_clone_req_strings(DbWorkerCellsJob* job)
{
    OS_CHECK(db_worker_cells_fatal, job, "db_worker_cells_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_cells_fatal, a, "db_worker_cells_clone_req_strings: arena NULL");
    DbCellsRangeReq* r = &job->req;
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
    db_worker_clone_sort(a, &r->row_sort);
    db_worker_clone_sort(a, &r->col_sort);
    db_worker_clone_state_filter(a, &r->state_filter);
    db_worker_clone_text_list(a, &r->display_columns, &r->display_column_count);
    db_worker_clone_ownership(a, &r->row_ownership);
    db_worker_clone_ownership(a, &r->col_ownership);
    clone_state_request_strings(a, &r->states);
}

void db_worker_cells_submit(DbWorkerCellsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_cells_fatal, job, "db_worker_cells_submit: job NULL");
    OS_CHECK(db_worker_cells_fatal, job->head.arena, "db_worker_cells_submit: arena NULL");
    OS_CHECK(db_worker_cells_fatal, job->head.db, "db_worker_cells_submit: db NULL — fill before submit");
    db_worker_job_bind(&job->head, DB_WORKER_SLOT_CELLS, cells_job_run, cells_free_cb, callback, context);
    db_worker_submit(&job->head);
}

bool db_worker_cells_serve_submit(DbWorkerCellsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_cells_fatal, job, "db_worker_cells_serve_submit: job NULL");
    OS_CHECK(db_worker_cells_fatal, job->head.arena, "db_worker_cells_serve_submit: arena NULL");
    OS_CHECK(db_worker_cells_fatal, job->head.db, "db_worker_cells_serve_submit: db NULL");
    OS_CHECK(db_worker_cells_fatal, job->serve_conn != 0, "db_worker_cells_serve_submit: serve_conn 0");
    db_worker_job_bind(&job->head, DB_WORKER_SLOT_CELLS, cells_job_run, cells_free_cb, callback, context);
    return db_worker_serve_submit(&job->head, (uint64_t)job->serve_conn);
}

// ---- Callbacks.
void cells_job_run(DbWorkerJob* head)
{
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    job->rc = db_get_map_cells_range(head->db, head->arena, &job->req, &job->out);
    if (job->encode) job->encode(job);
}

void cells_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_cells_fatal, db_worker_pool_owns(&s_db_worker_cells.pool, job),
             "cells_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_cells.pool, job, false);
}
