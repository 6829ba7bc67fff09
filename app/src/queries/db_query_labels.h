// db_query_labels: the label queries of an axis. One page of labels in position order with the
// axis's total (remembered per connection), or the distinct values of a column for the filter
// values panel; and the heading positions of a sorted axis: Pareto cuts, state bands and
// column-value bands. All read the axis's label table (db_cells_label_cache).
// Owns nothing; results live in the caller's arena.
// Threads: any thread with bound connection contexts; works on that thread's connections,
// label tables and remembered totals.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_sort_headings.h"

#include <stdint.h>

struct Arena;
struct Db;

enum {
    DB_PINS_INLINE_MAX = 256,       // pinned hashes written as parameters; more go through a table
    DB_GROUP_BANDS_MAX = 256,       // column-value bands of one axis
};

// One page [start, end) of an axis's labels, with pinned labels returned whatever the window.
struct DbLabelsReq {
    const char* user_id;
    int32_t start;
    int32_t end;
    uint8_t row_asset_id[16];
    const char* row_name;
    uint8_t col_asset_id[16];
    const char* col_name;
    uint8_t authored_axis;  // 0 none, 1 rows, 2 columns
    DbFilter filters[DB_FILTERS_MAX];
    int32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];
    int32_t range_filter_count;
    DbSortSpec sort;  // of the requested axis
    const char* row_common_key;
    const char* col_common_key;
    uint8_t cell_asset_id[16];  // the cell data source: carried, not read here
    const char* cell_name;
    const char* cell_key;
    uint8_t axis;         // 0 rows, 1 columns
    uint8_t values_only;  // 1: every distinct value of the column, no window, no total
    DbOwnershipSpec ownership;        // the requested axis's
    DbOwnershipSpec other_ownership;  // the other axis's
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching[2];  // rows, columns
    const uint64_t* pinned_hashes;
    uint64_t pinned_count;
    const char* const* row_excluded;  // labels staged for deletion, at most 256 per axis
    int32_t row_excluded_count;
    const char* const* col_excluded;
    int32_t col_excluded_count;
};

struct LabelItem {
    char* label;  // NUL-terminated; empty for NULL
    uint64_t label_len;  // bytes before the NUL; the host's label answer sends this many
    uint64_t hash;       // the label table's label_hash
    double value_sum;    // sort types 1 to 3, else 0
    uint8_t non_matching;  // 1: no partner on the other axis under the filters
    int32_t db_index;    // position in the axis; 0 in values-only mode
};

struct DbLabelsOut {
    LabelItem* items;
    uint64_t count;
    int64_t total;  // labels of the axis, never negative
};

// The Pareto cut positions of a sorted axis at cumulative shares p1, p1+p2, p1+p2+p3 percent.
struct DbParetoReq {
    const char* user_id;
    uint8_t row_asset_id[16];
    const char* row_name;
    uint8_t col_asset_id[16];
    const char* col_name;
    DbFilter filters[DB_FILTERS_MAX];
    int32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];
    int32_t range_filter_count;
    DbSortSpec sort;
    const char* row_common_key;
    const char* col_common_key;
    uint8_t axis;
    uint8_t authored_axis;
    int32_t p1;
    int32_t p2;
    int32_t p3;
    DbOwnershipSpec ownership;
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching[2];
};

struct ParetoPositions {
    int64_t positions[3];  // label positions; -1 when the share is never reached
};

// The state bands (sort's state ids) or column-value bands (sort's attribute) of an axis.
struct DbHeadingPositionsReq {
    const char* user_id;
    uint8_t row_asset_id[16];
    const char* row_name;
    uint8_t col_asset_id[16];
    const char* col_name;
    DbFilter filters[DB_FILTERS_MAX];
    int32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];
    int32_t range_filter_count;
    DbSortSpec sort;
    const char* row_common_key;
    const char* col_common_key;
    uint8_t axis;
    uint8_t authored_axis;
    DbOwnershipSpec ownership;
    DbOwnershipSpec other_ownership;  // not read
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching[2];
};

struct HeadingBand {
    char* name;
    uint64_t name_len;
    int64_t first_pos;  // position of the band's first label
    int64_t count;      // labels in the band
};

struct DbHeadingBandList {
    HeadingBand* bands;
    uint64_t count;
};

// 0; -2 when the axis request is incomplete; -1 when the label table cannot be built or a
// statement fails. `total` is set before the page is read and kept when the page fails.
int db_get_map_labels(Db* db, Arena* arena, const DbLabelsReq* req, DbLabelsOut* out);
// 0, -2 or -1 as above; the output starts as three -1.
int db_get_pareto_positions(Db* db, Arena* arena, DbParetoReq* req, ParetoPositions* out);
// One band per state rank, named after the state (read from the calling thread's application
// database), labels in none of them last as "OTHER"; no state ids: 0 with no bands.
int db_get_state_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req, DbHeadingBandList* out);
// One band per distinct value of the sort's column, at most 256 (one line when cut).
int db_get_group_value_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req, DbHeadingBandList* out);

bool labels_is_matrix(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16], const char* row_name,
                      const char* col_name, const char* row_key);
// The labels key: a hash of the request without window, pins and values-only flag; 0 when
// a label column is missing or empty or a key column text is missing.
uint64_t labels_req_hash(const DbLabelsReq* req);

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
    ParetoPositions pareto;
    DbHeadingBandList heading;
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
    ParetoPositions pareto;
    DbHeadingBandList heading;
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

// The queries the two job kinds run. The worker tests swap in stand-ins to watch the jobs
// themselves; NULL puts the real ones back.
struct DbLabelsQueryFns {
    int (*labels)(Db*, Arena*, const DbLabelsReq*, DbLabelsOut*);
    int (*pareto)(Db*, Arena*, DbParetoReq*, ParetoPositions*);
    int (*state_bands)(Db*, Arena*, DbHeadingPositionsReq*, DbHeadingBandList*);
    int (*group_bands)(Db*, Arena*, DbHeadingPositionsReq*, DbHeadingBandList*);
};
void db_query_labels_set_fns(const DbLabelsQueryFns* fns);

// ---- Copies of the heading-positions requests into a job's arena; more than 256 filters or
// 16 range filters are fatal.
void clone_pareto_req_strings(Arena* arena, DbParetoReq* req);
void clone_group_req_strings(Arena* arena, DbHeadingPositionsReq* req);
void clone_state_req_strings(Arena* arena, DbHeadingPositionsReq* req);
