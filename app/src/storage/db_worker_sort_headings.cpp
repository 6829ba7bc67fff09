#include "storage/db_worker_sort_headings.h"

#include "platform/os/os_crash.h"
#include "storage/db_worker_labels.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_sort_headings, "app/src/storage/db_worker_sort_headings.cpp")

static struct {
    DbWorkerSortHeadingsJob records[DB_WORKER_SORT_HEADINGS_POOL];
    DbWorkerPool pool;
} s_db_worker_sort_headings = {
    {},
    {(uint8_t*)s_db_worker_sort_headings.records, sizeof(DbWorkerSortHeadingsJob), DB_WORKER_SORT_HEADINGS_POOL,
     offsetof(DbWorkerSortHeadingsJob, arena_mem), offsetof(DbWorkerSortHeadingsJob, in_use), 0},
};

// ---- Records.
DbWorkerSortHeadingsJob* db_worker_sort_headings_job_new(Db* db)
{
    return (DbWorkerSortHeadingsJob*)db_worker_pool_take(
        &s_db_worker_sort_headings.pool, db,
        "db_worker_sort_headings_job_new: all DB_WORKER_SORT_HEADINGS_POOL (8) records in use; sort headings "
        "wait for a later frame");
}

// ---- Request copy and submit.
void clone_state_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    DbAxisScope* q = &req->scope;
    OS_CHECK(db_worker_sort_headings_fatal, q->filter_count <= DB_FILTERS_MAX,
             "clone_state_req_strings: filter_count out of range");
    OS_CHECK(db_worker_sort_headings_fatal, q->range_filter_count <= DB_RANGE_FILTERS_MAX,
             "clone_state_req_strings: range_filter_count out of range");
    db_worker_clone_axis_scope(arena, q);
}

void db_worker_sort_headings_clone_req_strings(DbWorkerSortHeadingsJob* job)
{
    OS_CHECK(db_worker_sort_headings_fatal, job, "sort_headings_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_sort_headings_fatal, a, "sort_headings_clone_req_strings: arena NULL");
    OS_CHECK(db_worker_sort_headings_fatal, job->kind >= 0 && job->kind <= DB_SORT_HEADINGS_GROUP_VALUES,
             "sort_headings_clone_req_strings: unknown kind");
    if (job->kind == DB_SORT_HEADINGS_PARETO)
        clone_pareto_req_strings(a, &job->pareto_req);
    else
        clone_state_req_strings(a, &job->heading_req);
}

void db_worker_sort_headings_submit(DbWorkerSortHeadingsJob* job, DbWorkerDoneFn callback, void* context)
{
    OS_CHECK(db_worker_sort_headings_fatal, job, "db_worker_sort_headings_submit: job NULL");
    OS_CHECK(db_worker_sort_headings_fatal, job->head.arena, "db_worker_sort_headings_submit: arena NULL");
    OS_CHECK(db_worker_sort_headings_fatal, job->head.db,
             "db_worker_sort_headings_submit: db NULL — fill before submit");
    int32_t slot = job->axis == 2 ? DB_WORKER_SLOT_COL_HEADINGS : DB_WORKER_SLOT_ROW_HEADINGS;
    db_worker_job_bind(&job->head, slot, sort_headings_job_run, sort_headings_free_cb, callback, context);
    db_worker_submit(&job->head);
}

// ---- Callbacks.
void sort_headings_job_run(DbWorkerJob* head)
{
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    switch (job->kind) {
    case DB_SORT_HEADINGS_GROUP_VALUES:
        job->rc = db_get_group_value_heading_positions(head->db, head->arena, &job->heading_req, &job->heading_out);
        break;
    case DB_SORT_HEADINGS_STATES:
        job->rc = db_get_state_heading_positions(head->db, head->arena, &job->heading_req, &job->heading_out);
        break;
    case DB_SORT_HEADINGS_PARETO:
        job->rc = db_get_pareto_positions(head->db, head->arena, &job->pareto_req, &job->pareto_out);
        break;
    }
}

void sort_headings_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_sort_headings_fatal, db_worker_pool_owns(&s_db_worker_sort_headings.pool, job),
             "sort_headings_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_sort_headings.pool, job, true);
}
