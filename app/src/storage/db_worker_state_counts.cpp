/*
 * Gets legend counts computed on a database worker, with the legend and the overlay legend
 * travelling in one job. Records come from a static pool, are filled and copied on the UI thread,
 * and then go either to the open map's slot or to the serve lane under a key made from the
 * connection. Both routes share one run callback and one free callback. The copy and the run use
 * the registered request functions, so registration comes before them.
 */
#include "storage/db_worker_state_counts.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_state_counts, "app/src/storage/db_worker_state_counts.cpp")

static struct {
    DbWorkerStateCountsJob records[DB_WORKER_STATE_COUNTS_POOL];
    // Tells the shared pool code where the records start, how large each is and where its arena,
    // in-use flag, request and result lie.
    DbWorkerPool pool;
} s_db_worker_state_counts = {
    {},
    {"state_counts", (uint8_t*)s_db_worker_state_counts.records, sizeof(DbWorkerStateCountsJob),
     DB_WORKER_STATE_COUNTS_POOL, offsetof(DbWorkerStateCountsJob, arena_mem),
     offsetof(DbWorkerStateCountsJob, in_use), 0, {}, offsetof(DbWorkerStateCountsJob, req),
     offsetof(DbWorkerStateCountsJob, out)},
};

void db_worker_state_counts_register(const DbWorkerRequestOps* ops)
{
    db_worker_pool_register(&s_db_worker_state_counts.pool, ops);
}

// ---- Records.
DbWorkerStateCountsJob* db_worker_state_counts_job_new(Db* db)
{
    return (DbWorkerStateCountsJob*)db_worker_pool_take(
        &s_db_worker_state_counts.pool, db,
        "db_worker_state_counts_job_new: all DB_WORKER_STATE_COUNTS_POOL (16) records in use; legend counts "
        "wait for a later frame");
}

DbWorkerStateCountsJob* db_worker_state_counts_job_try_new(Db* db)
{
    // Without a message the pool stays silent when it is full, and the caller has to handle the
    // null.
    return (DbWorkerStateCountsJob*)db_worker_pool_take(&s_db_worker_state_counts.pool, db, nullptr);
}

// ---- Request copy and submits.
void db_worker_state_counts_clone_req_strings(DbWorkerStateCountsJob* job)
{
    OS_CHECK(db_worker_state_counts_fatal, job, "db_worker_state_counts_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_state_counts_fatal, a, "db_worker_state_counts_clone_req_strings: arena NULL");
    db_worker_pool_ops(&s_db_worker_state_counts.pool)->copy(&job->head);
}

void db_worker_state_counts_submit(DbWorkerStateCountsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_state_counts_fatal, job, "db_worker_state_counts_submit: job NULL");
    OS_CHECK(db_worker_state_counts_fatal, job->head.arena, "db_worker_state_counts_submit: arena NULL");
    OS_CHECK(db_worker_state_counts_fatal, job->head.db,
             "db_worker_state_counts_submit: db NULL — fill before submit");
    // One slot covers both legends, because a single job holds the two requests.
    db_worker_job_bind(&job->head, DB_WORKER_SLOT_STATE_COUNTS, state_counts_job_run, state_counts_free_cb,
                       callback, context);
    db_worker_submit(&job->head);
}

bool db_worker_state_counts_serve_submit(DbWorkerStateCountsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_state_counts_fatal, job, "db_worker_state_counts_serve_submit: job NULL");
    OS_CHECK(db_worker_state_counts_fatal, job->head.arena, "db_worker_state_counts_serve_submit: arena NULL");
    OS_CHECK(db_worker_state_counts_fatal, job->head.db, "db_worker_state_counts_serve_submit: db NULL");
    // Zero stands for a connection that was never filled in; it would give every such job the same
    // key.
    OS_CHECK(db_worker_state_counts_fatal, job->serve_conn != 0,
             "db_worker_state_counts_serve_submit: serve_conn 0");
    db_worker_job_bind(&job->head, DB_WORKER_SLOT_STATE_COUNTS, state_counts_job_run, state_counts_free_cb,
                       callback, context);
    // Widened before the addition so the sum keeps its upper half: connection 7 gives 7 + 3 * 2^32
    // = 12884901895, above the steps 1 and 2 of the labels keys. On false the job has already been
    // freed, so the caller must not touch it again.
    return db_worker_serve_submit(&job->head, (uint64_t)job->serve_conn + DB_SERVE_KEY_STATE_COUNTS);
}

// ---- Callbacks.
void state_counts_job_run(DbWorkerJob* head)
{
    // No encoder runs here, unlike in a labels job: the counts stay in the job's result for the
    // completion to read.
    db_worker_pool_ops(&s_db_worker_state_counts.pool)->run(head);
}

void state_counts_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_state_counts_fatal, db_worker_pool_owns(&s_db_worker_state_counts.pool, job),
             "state_counts_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_state_counts.pool, job, false);
}
