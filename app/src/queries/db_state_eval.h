// db_state_eval: the per-state counts of an axis for the legends, as far as their callers here
// need them: the request a state-counts job copies and its result.
// Owns nothing; results live in the caller's arena.
// Threads: any thread with bound connection contexts; works on that thread's connections.
#pragma once
#include "queries/db_query_cells.h"
#include "storage/db_worker_state_counts.h"

#include <stdint.h>

struct Arena;
struct Db;

struct DbStateCountsReq {
    DbAxisScope scope;
    DbStateSet states;  // definitions, manual-state rows and legend order
};

struct DbStateCount {
    const char* state_id;
    int64_t count;
};

struct DbStateCountsOut {
    DbStateCount* counts;
    int32_t count;
    int64_t other;  // labels in no state
};

// 0 or a negative code; creates its own temporary table of manual states on the connection.
int db_get_state_counts(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out);

// ---- State-counts jobs: one request and result per axis; an axis is asked for when the job's
// `present` flag of it is set.
struct DbStateCountsJobReq {
    DbStateCountsReq rows;
    DbStateCountsReq cols;
};

struct DbStateCountsJobOut {
    DbStateCountsOut rows;
    DbStateCountsOut cols;
};

inline DbStateCountsJobReq* db_state_counts_job_req(DbWorkerStateCountsJob* job)
{
    return (DbStateCountsJobReq*)job->req;
}
inline DbStateCountsJobOut* db_state_counts_job_out(DbWorkerStateCountsJob* job)
{
    return (DbStateCountsJobOut*)job->out;
}

// Registers the state-counts request functions (db_queries_register_worker_jobs).
void db_state_eval_register_jobs(void);
