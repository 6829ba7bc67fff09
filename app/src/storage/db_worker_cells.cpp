/*
 * Runs cell queries as worker jobs whose records come from one fixed, static pool. A caller takes
 * a record, fills in its database and request, has the request strings copied, then submits it by
 * one of two routes. Both routes bind the same run and free callbacks, so a job executes and
 * returns to the pool the same way on either. The query itself is reached through the operations
 * table given at registration, which must therefore come before the first copy or run.
 */
#include "storage/db_worker_cells.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_cells, "app/src/storage/db_worker_cells.cpp")

static struct {
    // Records and pool share one struct so the pool's initializer can point at the array. That
    // initializer is positional: its values must stay in the order of DbWorkerPool's fields.
    DbWorkerCellsJob records[DB_WORKER_CELLS_POOL];
    DbWorkerPool pool;
} s_db_worker_cells = {
    {},
    {"cells", (uint8_t*)s_db_worker_cells.records, sizeof(DbWorkerCellsJob), DB_WORKER_CELLS_POOL,
     offsetof(DbWorkerCellsJob, arena_mem), offsetof(DbWorkerCellsJob, in_use), 0, {},
     offsetof(DbWorkerCellsJob, req), offsetof(DbWorkerCellsJob, out)},
};

void db_worker_cells_register(const DbWorkerRequestOps* ops)
{
    db_worker_pool_register(&s_db_worker_cells.pool, ops);
}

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
    db_worker_pool_ops(&s_db_worker_cells.pool)->copy(&job->head);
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
    // Zero counts as no connection; any other value is widened to 64 bits and passed along with
    // the job.
    OS_CHECK(db_worker_cells_fatal, job->serve_conn != 0, "db_worker_cells_serve_submit: serve_conn 0");
    db_worker_job_bind(&job->head, DB_WORKER_SLOT_CELLS, cells_job_run, cells_free_cb, callback, context);
    return db_worker_serve_submit(&job->head, (uint64_t)job->serve_conn);
}

// ---- Callbacks.
void cells_job_run(DbWorkerJob* head)
{
    // This cast holds only while head is the first member of DbWorkerCellsJob.
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    db_worker_pool_ops(&s_db_worker_cells.pool)->run(head);
    // Optional step, run after the query in the same call, so it can read what the query left in
    // the job.
    if (job->encode) job->encode(job);
}

void cells_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    // Checked before the release, so a record from elsewhere never reaches this pool.
    OS_CHECK(db_worker_cells_fatal, db_worker_pool_owns(&s_db_worker_cells.pool, job),
             "cells_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_cells.pool, job, false);
}
