// db_query_labels: the label queries of an axis, as far as their callers here need them: one
// page of labels, the Pareto cut positions and the divider bands of a sorted axis.
// Owns nothing; results live in the caller's arena.
// Threads: any thread with bound connection contexts; works on that thread's connections.
#pragma once
#include "queries/db_query_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_sort_headings.h"

#include <stdint.h>

struct Arena;
struct Db;

// One page of an axis's labels: `count` labels from position `start`.
struct DbLabelsReq {
    DbAxisScope scope;
    int64_t start;
    int32_t count;
    uint64_t* pinned_hashes;  // labels kept in the page whatever the window
    int32_t pinned_count;
    DbStateSet states;
};

struct DbLabel {
    const char* text;
    uint64_t hash;
    int64_t row_index;
};

struct DbLabelsOut {
    DbLabel* items;
    int32_t count;
    int64_t total;  // labels of the axis
};

// The sorted axis whose Pareto cuts are asked for.
struct DbParetoReq {
    DbAxisScope scope;
};

struct DbParetoOut {
    int64_t* positions;
    int32_t count;
};

// The sorted axis whose divider bands (state groups or column-value groups) are asked for.
struct DbHeadingPositionsReq {
    DbAxisScope scope;
};

// One divider band: the group (a state id or a column value), its size and first position.
struct DbHeadingBand {
    const char* value;
    int64_t count;
    int64_t first;
};

struct DbHeadingPositionsOut {
    DbHeadingBand* bands;
    int32_t count;
};

// Each returns 0 or a negative code and leaves its result in `arena`.
int db_get_map_labels(Db* db, Arena* arena, const DbLabelsReq* req, DbLabelsOut* out);
int db_get_pareto_positions(Db* db, Arena* arena, DbParetoReq* req, DbParetoOut* out);
int db_get_state_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req,
                                   DbHeadingPositionsOut* out);
int db_get_group_value_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req,
                                         DbHeadingPositionsOut* out);

// ---- Labels jobs: one page of labels and, for a host serving a sorted axis, the heading
// request of the job's heading kind (Pareto for DB_LABELS_HEADING_PARETO, the heading bands for
// DB_LABELS_HEADING_GROUPS, run as column-value groups when its sort type is
// DB_SORT_TYPE_COLUMN_VALUE).
struct DbLabelsJobReq {
    DbLabelsReq labels;
    DbParetoReq pareto;
    DbHeadingPositionsReq heading;
};

struct DbLabelsJobOut {
    DbLabelsOut labels;
    DbParetoOut pareto;
    DbHeadingPositionsOut heading;
};

inline DbLabelsJobReq* db_labels_job_req(DbWorkerLabelsJob* job) { return (DbLabelsJobReq*)job->req; }
inline DbLabelsJobOut* db_labels_job_out(DbWorkerLabelsJob* job) { return (DbLabelsJobOut*)job->out; }

// ---- Heading-positions jobs: kind DB_SORT_HEADINGS_PARETO reads `pareto`, the others
// `heading`.
struct DbSortHeadingsJobReq {
    DbParetoReq pareto;
    DbHeadingPositionsReq heading;
};

struct DbSortHeadingsJobOut {
    DbParetoOut pareto;
    DbHeadingPositionsOut heading;
};

inline DbSortHeadingsJobReq* db_sort_headings_job_req(DbWorkerSortHeadingsJob* job)
{
    return (DbSortHeadingsJobReq*)job->req;
}
inline DbSortHeadingsJobOut* db_sort_headings_job_out(DbWorkerSortHeadingsJob* job)
{
    return (DbSortHeadingsJobOut*)job->out;
}

// Registers the labels and heading-positions request functions (db_queries_register_worker_jobs).
void db_query_labels_register_jobs(void);

// ---- Copies of the heading-positions requests into a job's arena; more than 256 filters or
// 16 range filters are fatal.
void clone_pareto_req_strings(Arena* arena, DbParetoReq* req);
void clone_group_req_strings(Arena* arena, DbHeadingPositionsReq* req);
void clone_state_req_strings(Arena* arena, DbHeadingPositionsReq* req);
