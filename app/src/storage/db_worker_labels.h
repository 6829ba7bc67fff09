// db_worker_labels: labels jobs, one page of an axis's labels (and, for a host serving a sorted
// axis, its heading positions) fetched on a database worker for the open map (slot 1 rows,
// 2 columns) or for a host's participant. Owns the pool of 48 labels job records.
// Threads: new, clone and submits on the UI thread; run on a worker; free on either.
#pragma once
#include "core/arena.h"
#include "storage/qel_db_worker.h"

#include <stdint.h>

enum { DB_WORKER_LABELS_POOL = 48 };

// Heading rows a host sends with a sorted axis's labels.
enum {
    DB_LABELS_HEADING_NONE = 0,
    DB_LABELS_HEADING_SIGNATURE = 1,  // the divider signature alone: no heading query
    DB_LABELS_HEADING_PARETO = 2,
    DB_LABELS_HEADING_GROUPS = 3,     // state groups, or column-value groups for sort type 5
};

struct DbWorkerLabelsJob;
typedef void (*DbWorkerLabelsEncodeFn)(DbWorkerLabelsJob* job);

struct DbWorkerLabelsJob {
    DbWorkerJob head;
    void* req;     // the query layer's labels request with its heading requests, in the job's arena
    void* out;     // its results
    int32_t rc;    // of the labels query: a completion that finds it negative has no labels
    uint8_t axis;  // 0 rows, 1 columns
    // Filled by a host's label_data serve path.
    uint32_t serve_conn;
    uint32_t serve_seq;
    char serve_name[DB_WORKER_SERVE_NAME_CAP];
    uint8_t serve_params[DB_WORKER_SERVE_PARAMS_CAP];
    int32_t serve_params_len;
    DbWorkerLabelsEncodeFn encode;
    void* frames;  // the encoder's recording of what the host sends, in the job's arena
    uint32_t serve_first_row;  // first row index of the served window
    int32_t heading_kind;      // DB_LABELS_HEADING_*, set only by a host serving a sorted axis
    int32_t heading_rc;
    uint64_t heading_signature;
    Arena arena_mem;
    uint8_t in_use;
};

// ---- Records: as the cells jobs (db_worker_cells.h): job_new null is "busy, try again next
// frame" with one line per busy spell; try_new null sends a host to the UI thread.
DbWorkerLabelsJob* db_worker_labels_job_new(Db* db);
DbWorkerLabelsJob* db_worker_labels_job_try_new(Db* db);

// ---- The query layer's request functions (copy, run, free) for this kind, at start-up.
void db_worker_labels_register(const DbWorkerRequestOps* ops);

// ---- Fill, copy, submit. The copy covers the labels request, the pinned hashes (kept only
// when both pointer and count are set) and the heading request of the heading kind. The axis
// must be 0 or 1. A serve submit needs serve_conn; its key is serve_conn + (axis + 1) * 2^32.
void db_worker_labels_clone_req_strings(DbWorkerLabelsJob* job);
void db_worker_labels_submit(DbWorkerLabelsJob* job, DbWorkerDoneFn callback, void* context);
bool db_worker_labels_serve_submit(DbWorkerLabelsJob* job, DbWorkerDoneFn callback, void* context);

// ---- Callbacks the submits install.
void labels_job_run(DbWorkerJob* job);
void labels_free_cb(DbWorkerJob* job);
