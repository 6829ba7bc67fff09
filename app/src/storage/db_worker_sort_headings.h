// db_worker_sort_headings: heading-positions jobs, the Pareto cuts or divider bands of a sorted
// axis computed on a database worker for the open map (slot 4 rows, 5 columns). Never served.
// Owns the pool of 8 records, whose arenas are released after every use.
// Threads: new, clone and submit on the UI thread; run on a worker; free on either.
#pragma once
#include "core/arena.h"
#include "storage/qel_db_worker.h"

#include <stdint.h>

enum { DB_WORKER_SORT_HEADINGS_POOL = 8 };

enum {
    DB_SORT_HEADINGS_PARETO = 0,
    DB_SORT_HEADINGS_STATES = 1,
    DB_SORT_HEADINGS_GROUP_VALUES = 2,
};

struct DbWorkerSortHeadingsJob {
    DbWorkerJob head;
    void* req;     // the query layer's Pareto and heading requests, in the job's arena
    void* out;     // their results
    int32_t kind;  // DB_SORT_HEADINGS_*
    int32_t axis;  // 1 rows, 2 columns
    int32_t rc;  // of the query
    Arena arena_mem;
    uint8_t in_use;
};

// ---- Records: null when all 8 are in use, "busy, try again next frame" as for the cells jobs.
DbWorkerSortHeadingsJob* db_worker_sort_headings_job_new(Db* db);

// ---- The query layer's request functions (copy, run, free) for this kind, at start-up.
void db_worker_sort_headings_register(const DbWorkerRequestOps* ops);

// ---- Fill, copy (kind 0 the Pareto request, kinds 1 and 2 the heading request; a kind above
// 2 is fatal), submit: slot 5 for axis 2, slot 4 for any other axis.
void db_worker_sort_headings_clone_req_strings(DbWorkerSortHeadingsJob* job);
void db_worker_sort_headings_submit(DbWorkerSortHeadingsJob* job, DbWorkerDoneFn callback, void* context);

// ---- Callbacks the submit installs.
void sort_headings_job_run(DbWorkerJob* job);
void sort_headings_free_cb(DbWorkerJob* job);
