/*
 * Sends the heading computation of a sorted axis to a database worker for the open map. A record
 * is taken, filled, copied into its own arena and submitted; the run callback calls the registered
 * query function and the free callback hands the record back. There is no serve path, so no key is
 * built and no encoder follows the query. The request functions have to be registered before the
 * first copy.
 */
#include "storage/db_worker_sort_headings.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_sort_headings, "app/src/storage/db_worker_sort_headings.cpp")

static struct {
    DbWorkerSortHeadingsJob records[DB_WORKER_SORT_HEADINGS_POOL];
    // Initialised with the address of the records beside it in the same struct, plus the offsets
    // by which the shared pool code reaches the fields of a record.
    DbWorkerPool pool;
} s_db_worker_sort_headings = {
    {},
    {"sort_headings", (uint8_t*)s_db_worker_sort_headings.records, sizeof(DbWorkerSortHeadingsJob),
     DB_WORKER_SORT_HEADINGS_POOL, offsetof(DbWorkerSortHeadingsJob, arena_mem),
     offsetof(DbWorkerSortHeadingsJob, in_use), 0, {}, offsetof(DbWorkerSortHeadingsJob, req),
     offsetof(DbWorkerSortHeadingsJob, out)},
};

void db_worker_sort_headings_register(const DbWorkerRequestOps* ops)
{
    db_worker_pool_register(&s_db_worker_sort_headings.pool, ops);
}

// ---- Records.
DbWorkerSortHeadingsJob* db_worker_sort_headings_job_new(Db* db)
{
    return (DbWorkerSortHeadingsJob*)db_worker_pool_take(
        &s_db_worker_sort_headings.pool, db,
        "db_worker_sort_headings_job_new: all DB_WORKER_SORT_HEADINGS_POOL (8) records in use; sort headings "
        "wait for a later frame");
}

// ---- Request copy and submit.
void db_worker_sort_headings_clone_req_strings(DbWorkerSortHeadingsJob* job)
{
    OS_CHECK(db_worker_sort_headings_fatal, job, "sort_headings_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_sort_headings_fatal, a, "sort_headings_clone_req_strings: arena NULL");
    // The kind decides which request gets copied, so it must be set before this call; it is
    // signed, hence the check at both ends.
    OS_CHECK(db_worker_sort_headings_fatal, job->kind >= 0 && job->kind <= DB_SORT_HEADINGS_GROUP_VALUES,
             "sort_headings_clone_req_strings: unknown kind");
    db_worker_pool_ops(&s_db_worker_sort_headings.pool)->copy(&job->head);
}

void db_worker_sort_headings_submit(DbWorkerSortHeadingsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_sort_headings_fatal, job, "db_worker_sort_headings_submit: job NULL");
    OS_CHECK(db_worker_sort_headings_fatal, job->head.arena, "db_worker_sort_headings_submit: arena NULL");
    OS_CHECK(db_worker_sort_headings_fatal, job->head.db,
             "db_worker_sort_headings_submit: db NULL — fill before submit");
    // Axes count from 1 here, not from 0 as in the labels jobs: 2 selects slot 5, and any other
    // value, 0 included, falls to the row slot 4.
    int32_t slot = job->axis == 2 ? DB_WORKER_SLOT_COL_HEADINGS : DB_WORKER_SLOT_ROW_HEADINGS;
    db_worker_job_bind(&job->head, slot, sort_headings_job_run, sort_headings_free_cb, callback, context);
    db_worker_submit(&job->head);
}

// ---- Callbacks.
void sort_headings_job_run(DbWorkerJob* head)
{
    db_worker_pool_ops(&s_db_worker_sort_headings.pool)->run(head);
}

void sort_headings_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_sort_headings_fatal, db_worker_pool_owns(&s_db_worker_sort_headings.pool, job),
             "sort_headings_free_cb: job is not from the pool");
    // The true asks for the arena's memory to be released with the record; the labels and
    // state-counts pools pass false.
    db_worker_pool_release(&s_db_worker_sort_headings.pool, job, true);
}
