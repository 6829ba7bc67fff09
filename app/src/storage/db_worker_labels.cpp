#include "storage/db_worker_labels.h"

#include "platform/os/os_crash.h"

#include <stddef.h>

OS_FATAL_MODULE(db_worker_labels, "app/src/storage/db_worker_labels.cpp")

static struct {
    DbWorkerLabelsJob records[DB_WORKER_LABELS_POOL];
    DbWorkerPool pool;
} s_db_worker_labels = {
    {},
    {(uint8_t*)s_db_worker_labels.records, sizeof(DbWorkerLabelsJob), DB_WORKER_LABELS_POOL,
     offsetof(DbWorkerLabelsJob, arena_mem), offsetof(DbWorkerLabelsJob, in_use), 0},
};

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

// ---- Request copies.
void clone_pareto_req_strings(Arena* arena, DbParetoReq* req)
{
    DbAxisScope* q = &req->scope;
    OS_CHECK(db_worker_labels_fatal, q->filter_count <= DB_FILTERS_MAX,
             "clone_pareto_req_strings: filter_count out of range");
    OS_CHECK(db_worker_labels_fatal, q->range_filter_count <= DB_RANGE_FILTERS_MAX,
             "clone_pareto_req_strings: range_filter_count out of range");
    db_worker_clone_axis_scope(arena, q);
}

void clone_group_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    DbAxisScope* q = &req->scope;
    OS_CHECK(db_worker_labels_fatal, q->filter_count <= DB_FILTERS_MAX,
             "clone_group_req_strings: filter_count out of range");
    OS_CHECK(db_worker_labels_fatal, q->range_filter_count <= DB_RANGE_FILTERS_MAX,
             "clone_group_req_strings: range_filter_count out of range");
    db_worker_clone_axis_scope(arena, q);
}

void db_worker_labels_clone_req_strings(DbWorkerLabelsJob* job)
{
    OS_CHECK(db_worker_labels_fatal, job, "db_worker_labels_clone_req_strings: job NULL");
    Arena* a = job->head.arena;
    OS_CHECK(db_worker_labels_fatal, a, "db_worker_labels_clone_req_strings: arena NULL");
    DbLabelsReq* r = &job->req;
    db_worker_clone_axis_scope(a, &r->scope);
    if (r->pinned_hashes && r->pinned_count > 0) {
        uint64_t* copy = (uint64_t*)arena_alloc(a, (size_t)r->pinned_count * sizeof(uint64_t));
        for (int32_t i = 0; i < r->pinned_count; i++) copy[i] = r->pinned_hashes[i];
        r->pinned_hashes = copy;
    } else {
        r->pinned_hashes = nullptr;
        r->pinned_count = 0;
    }
    clone_state_request_strings(a, &r->states);
    if (job->heading_kind == DB_LABELS_HEADING_PARETO) clone_pareto_req_strings(a, &job->pareto_req);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) clone_group_req_strings(a, &job->heading_req);
}

// ---- Submits.
static int32_t db_worker_labels__slot(const DbWorkerLabelsJob* job)
{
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
    uint64_t key = (uint64_t)job->serve_conn + ((uint64_t)job->axis + 1) * DB_SERVE_KEY_KIND_STEP;
    return db_worker_serve_submit(&job->head, key);
}

// ---- Callbacks.
void labels_job_run(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    job->rc = db_get_map_labels(head->db, head->arena, &job->req, &job->out);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) {
        if (job->heading_req.scope.sort.sort_type == DB_SORT_TYPE_COLUMN_VALUE)
            job->heading_rc =
                db_get_group_value_heading_positions(head->db, head->arena, &job->heading_req, &job->heading_out);
        else
            job->heading_rc =
                db_get_state_heading_positions(head->db, head->arena, &job->heading_req, &job->heading_out);
    } else if (job->heading_kind == DB_LABELS_HEADING_PARETO) {
        job->heading_rc = db_get_pareto_positions(head->db, head->arena, &job->pareto_req, &job->pareto_out);
    }
    if (job->encode) job->encode(job);
}

void labels_free_cb(DbWorkerJob* job)
{
    if (!job) return;
    OS_CHECK(db_worker_labels_fatal, db_worker_pool_owns(&s_db_worker_labels.pool, job),
             "labels_free_cb: job is not from the pool");
    db_worker_pool_release(&s_db_worker_labels.pool, job, false);
}
