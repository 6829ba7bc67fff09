/*
 * Moves label requests from the UI thread to a database worker through the pool code shared with
 * the other job kinds. A caller takes a record, fills it, has the request copied into the record's
 * arena, then submits it for the open map or for a participant. Both submits install the same run
 * and free callbacks, so the two paths differ only in slot or key. Registration must come first,
 * because the copy and the run both go through the registered functions.
 */
#include "storage/db_worker_labels.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_labels, "app/src/storage/db_worker_labels.cpp")

static struct {
    DbWorkerLabelsJob records[DB_WORKER_LABELS_POOL];
    // The pool code works on several record types, so it gets this one as a base address, a size
    // and byte offsets of the fields it needs.
    DbWorkerPool pool;
} s_db_worker_labels = {
    {},
    {"labels", (uint8_t*)s_db_worker_labels.records, sizeof(DbWorkerLabelsJob), DB_WORKER_LABELS_POOL,
     offsetof(DbWorkerLabelsJob, arena_mem), offsetof(DbWorkerLabelsJob, in_use), 0, {},
     offsetof(DbWorkerLabelsJob, req), offsetof(DbWorkerLabelsJob, out)},
};

void db_worker_labels_register(const DbWorkerRequestOps* ops)
{
    db_worker_pool_register(&s_db_worker_labels.pool, ops);
}

// ---- Records.
DbWorkerLabelsJob* db_worker_labels_job_new(Db* db)
{
    return (DbWorkerLabelsJob*)db_worker_pool_take(
        &s_db_worker_labels.pool, db,
        "db_worker_labels_job_new: all DB_WORKER_LABELS_POOL (48) records in use; labels wait for a later frame");
}

DbWorkerLabelsJob* db_worker_labels_job_try_new(Db* db)
{
    return (DbWorkerLabelsJob*)db_worker_pool_take(&s_db_worker_labels.pool, db, nullptr);
}

// ---- Request copy.
void db_worker_labels_clone_req_strings(DbWorkerLabelsJob* job)
{
    OS_CHECK(db_worker_labels_fatal, job, "db_worker_labels_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_labels_fatal, a, "db_worker_labels_clone_req_strings: arena NULL");
    db_worker_pool_ops(&s_db_worker_labels.pool)->copy(&job->head);
}

// ---- Submits.
static int32_t db_worker_labels__slot(const DbWorkerLabelsJob* job)
{
    // The axis is unsigned, so one bound is enough: 0 gives slot 1 and 1 gives slot 2, while a 2
    // would land on slot 3, which belongs to the state counts.
    OS_CHECK(db_worker_labels_fatal, job->axis <= 1, "db_worker_labels_submit: invalid axis");
    return DB_WORKER_SLOT_ROW_LABELS + job->axis;
}

void db_worker_labels_submit(DbWorkerLabelsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_labels_fatal, job, "db_worker_labels_submit: job NULL");
    OS_CHECK(db_worker_labels_fatal, job->head.arena, "db_worker_labels_submit: arena NULL");
    OS_CHECK(db_worker_labels_fatal, job->head.db, "db_worker_labels_submit: db NULL — fill before submit");
    db_worker_job_bind(&job->head, db_worker_labels__slot(job), labels_job_run, labels_free_cb, callback, context);
    db_worker_submit(&job->head);
}

bool db_worker_labels_serve_submit(DbWorkerLabelsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_labels_fatal, job, "db_worker_labels_serve_submit: job NULL");
    OS_CHECK(db_worker_labels_fatal, job->head.arena, "db_worker_labels_serve_submit: arena NULL");
    OS_CHECK(db_worker_labels_fatal, job->head.db, "db_worker_labels_serve_submit: db NULL");
    OS_CHECK(db_worker_labels_fatal, job->serve_conn != 0, "db_worker_labels_serve_submit: serve_conn 0");
    db_worker_job_bind(&job->head, db_worker_labels__slot(job), labels_job_run, labels_free_cb, callback, context);
    // The connection fills the low 32 bits and the axis picks the step above them, so rows and
    // columns of one participant never share a key: connection 7 with axis 1 gives 7 + 2 * 2^32 =
    // 8589934599.
    uint64_t key = (uint64_t)job->serve_conn + ((uint64_t)job->axis + 1) * DB_SERVE_KEY_KIND_STEP;
    return db_worker_serve_submit(&job->head, key);
}

// ---- Callbacks.
void labels_job_run(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    db_worker_pool_ops(&s_db_worker_labels.pool)->run(head);
    // Runs whatever the query's rc is, so an encoder has to handle a failed query itself.
    if (job->encode) job->encode(job);
}

void labels_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_labels_fatal, db_worker_pool_owns(&s_db_worker_labels.pool, job),
             "labels_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_labels.pool, job, false);
}
