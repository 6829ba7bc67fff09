// db_worker_state_counts: state-counts jobs, the per-state counts of a map's legend and overlay
// legend, computed on a database worker for the open map (slot 3) or for a host's participant.
// Owns the pool of 16 state-counts job records.
// Threads: new, clone and submits on the UI thread; run on a worker; free on either.
#pragma once
#include "core/app_string.h"
#include "core/arena.h"
#include "storage/qel_db_worker.h"

#include <stdint.h>

enum { DB_WORKER_STATE_COUNTS_POOL = 16 };

// One legend of the job: asked for when `present` is 1. Its request and result are that
// legend's halves of the job's request and result.
struct DbWorkerStateCountsPart {
    uint8_t present;
    int32_t rc;  // of its query: a completion that finds it negative has no counts for the legend
};

struct DbWorkerStateCountsJob {
    DbWorkerJob head;
    void* req;  // the query layer's requests of both legends, in the job's arena
    void* out;  // their results
    DbWorkerStateCountsPart legend;
    DbWorkerStateCountsPart overlay;
    Uuid map_id;  // the map the counts were asked for
    uint32_t serve_conn;
    uint32_t serve_seq;
    char serve_name[DB_WORKER_SERVE_NAME_CAP];
    Arena arena_mem;
    uint8_t in_use;
};

// ---- Records: as the cells jobs (db_worker_cells.h).
DbWorkerStateCountsJob* db_worker_state_counts_job_new(Db* db);
DbWorkerStateCountsJob* db_worker_state_counts_job_try_new(Db* db);

// ---- The query layer's request functions (copy, run, free) for this kind, at start-up. The
// run skips the overlay legend once the job is cancelled.
void db_worker_state_counts_register(const DbWorkerRequestOps* ops);

// ---- Fill, copy (each present legend), submit. A serve submit needs serve_conn; its key is
// serve_conn + 3 * 2^32, which the serve worker takes only when no cells or labels job waits.
void db_worker_state_counts_clone_req_strings(DbWorkerStateCountsJob* job);
void db_worker_state_counts_submit(DbWorkerStateCountsJob* job, DbWorkerDoneFn callback, void* context);
bool db_worker_state_counts_serve_submit(DbWorkerStateCountsJob* job, DbWorkerDoneFn callback, void* context);

// ---- Callbacks the submits install.
void state_counts_job_run(DbWorkerJob* job);
void state_counts_free_cb(DbWorkerJob* job);
