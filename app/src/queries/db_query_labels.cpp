#include "queries/db_query_labels.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"

OS_FATAL_MODULE(db_query_labels, "app/src/queries/db_query_labels.cpp")

// ---- Copies of the heading-positions requests: the same scope, bounded, under each
// function's own name in the fatal report.
static void db_query_labels__clone_bounded(Arena* arena, DbAxisScope* q, const char* too_many_filters,
                                           const char* too_many_ranges)
{
    OS_CHECK(db_query_labels_fatal, q->filter_count <= DB_FILTERS_MAX, too_many_filters);
    OS_CHECK(db_query_labels_fatal, q->range_filter_count <= DB_RANGE_FILTERS_MAX, too_many_ranges);
    db_clone_axis_scope(arena, q);
}

void clone_pareto_req_strings(Arena* arena, DbParetoReq* req)
{
    db_query_labels__clone_bounded(arena, &req->scope, "clone_pareto_req_strings: filter_count out of range",
                                   "clone_pareto_req_strings: range_filter_count out of range");
}

void clone_group_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    db_query_labels__clone_bounded(arena, &req->scope, "clone_group_req_strings: filter_count out of range",
                                   "clone_group_req_strings: range_filter_count out of range");
}

void clone_state_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    db_query_labels__clone_bounded(arena, &req->scope, "clone_state_req_strings: filter_count out of range",
                                   "clone_state_req_strings: range_filter_count out of range");
}

// ---- Labels jobs.
static void db_query_labels__job_copy(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    Arena* a = head->arena;
    DbLabelsJobReq* req = db_labels_job_req(job);
    DbLabelsReq* r = &req->labels;
    db_clone_axis_scope(a, &r->scope);
    if (r->pinned_hashes && r->pinned_count > 0) {
        r->pinned_hashes = (uint64_t*)db_worker_clone_array(a, r->pinned_hashes, &r->pinned_count, sizeof(uint64_t));
    } else {
        r->pinned_hashes = nullptr;
        r->pinned_count = 0;
    }
    clone_state_request_strings(a, &r->states);
    if (job->heading_kind == DB_LABELS_HEADING_PARETO) clone_pareto_req_strings(a, &req->pareto);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) clone_group_req_strings(a, &req->heading);
}

static void db_query_labels__job_run(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    DbLabelsJobReq* req = db_labels_job_req(job);
    DbLabelsJobOut* out = db_labels_job_out(job);
    job->rc = db_get_map_labels(head->db, head->arena, &req->labels, &out->labels);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) {
        if (req->heading.scope.sort.sort_type == DB_SORT_TYPE_COLUMN_VALUE)
            job->heading_rc = db_get_group_value_heading_positions(head->db, head->arena, &req->heading, &out->heading);
        else
            job->heading_rc = db_get_state_heading_positions(head->db, head->arena, &req->heading, &out->heading);
    } else if (job->heading_kind == DB_LABELS_HEADING_PARETO) {
        job->heading_rc = db_get_pareto_positions(head->db, head->arena, &req->pareto, &out->pareto);
    }
}

// ---- Heading-positions jobs.
static void db_query_labels__sort_headings_copy(DbWorkerJob* head)
{
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    DbSortHeadingsJobReq* req = db_sort_headings_job_req(job);
    if (job->kind == DB_SORT_HEADINGS_PARETO)
        clone_pareto_req_strings(head->arena, &req->pareto);
    else
        clone_state_req_strings(head->arena, &req->heading);
}

static void db_query_labels__sort_headings_run(DbWorkerJob* head)
{
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    DbSortHeadingsJobReq* req = db_sort_headings_job_req(job);
    DbSortHeadingsJobOut* out = db_sort_headings_job_out(job);
    switch (job->kind) {
    case DB_SORT_HEADINGS_GROUP_VALUES:
        job->rc = db_get_group_value_heading_positions(head->db, head->arena, &req->heading, &out->heading);
        break;
    case DB_SORT_HEADINGS_STATES:
        job->rc = db_get_state_heading_positions(head->db, head->arena, &req->heading, &out->heading);
        break;
    case DB_SORT_HEADINGS_PARETO:
        job->rc = db_get_pareto_positions(head->db, head->arena, &req->pareto, &out->pareto);
        break;
    }
}

void db_query_labels_register_jobs(void)
{
    DbWorkerRequestOps labels = {sizeof(DbLabelsJobReq), sizeof(DbLabelsJobOut), db_query_labels__job_copy,
                                 db_query_labels__job_run, db_query_job_forget};
    db_worker_labels_register(&labels);
    DbWorkerRequestOps headings = {sizeof(DbSortHeadingsJobReq), sizeof(DbSortHeadingsJobOut),
                                   db_query_labels__sort_headings_copy, db_query_labels__sort_headings_run,
                                   db_query_job_forget};
    db_worker_sort_headings_register(&headings);
}
