// db_worker_cells: cells jobs, the cells of a map window fetched on a database worker for the
// open map (main slot 0) or for a host's participant (serve key: the participant's connection).
// Owns the pool of 48 cells job records.
// Threads: new, clone and submits on the UI thread; run on a worker; free on either.
#pragma once
#include "core/arena.h"
#include "storage/qel_db_worker.h"

#include <stdint.h>

enum { DB_WORKER_CELLS_POOL = 48 };

struct DbWorkerCellsJob;
// A host's answer encoder, run on the serve worker right after the query.
typedef void (*DbWorkerCellsEncodeFn)(DbWorkerCellsJob* job);

struct DbWorkerCellsJob {
    DbWorkerJob head;
    void* req;  // the query layer's cells request, in the job's arena
    void* out;  // its result
    int32_t rc;  // of the cells query: a completion that finds it negative has no cells to install
    // Filled by a host's cell_data serve path.
    uint32_t serve_conn;
    uint32_t serve_seq;
    char serve_name[DB_WORKER_SERVE_NAME_CAP];
    uint8_t serve_params[DB_WORKER_SERVE_PARAMS_CAP];
    int32_t serve_params_len;
    DbWorkerCellsEncodeFn encode;
    void* frames;  // the encoder's recording of what the host sends, in the job's arena
    Arena arena_mem;
    uint8_t in_use;
};

// ---- Records. job_new serves the open map: null when all 48 are in use, which is "busy, try
// again next frame" (the caller keeps the request wanted and issues it again later; the first
// refusal of a busy spell prints one line). try_new serves a host's participants: null,
// silently, and the host answers on the UI thread instead.
DbWorkerCellsJob* db_worker_cells_job_new(Db* db);
DbWorkerCellsJob* db_worker_cells_job_try_new(Db* db);

// ---- The query layer's request functions (copy, run, free) for this kind, at start-up.
void db_worker_cells_register(const DbWorkerRequestOps* ops);

// ---- Fill the request, then copy it into the job's arena, then submit. The completion runs
// on the UI thread as callback(job, context) and reads the result and `rc`; the record goes back to
// the pool after it. A serve submit returns false when the lane does not take the job, which
// is then already freed. serve_conn must be set (not 0) for a serve submit.
void db_worker_cells_clone_req_strings(DbWorkerCellsJob* job);
void db_worker_cells_submit(DbWorkerCellsJob* job, DbWorkerDoneFn callback, void* context);
bool db_worker_cells_serve_submit(DbWorkerCellsJob* job, DbWorkerDoneFn callback, void* context);

// ---- Callbacks the submits install.
void cells_job_run(DbWorkerJob* job);
void cells_free_cb(DbWorkerJob* job);
