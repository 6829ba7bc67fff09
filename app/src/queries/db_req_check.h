// db_req_check: the checks a query request passes at the query's entry. Requests are built by
// the view or, on the host, from a participant's view, so every count, name and id in them is
// checked against what the statement builders accept; what does not fit is refused with -2
// and one line naming the query, never left to a fatal check further in.
// Threads: plain functions over the caller's request, usable on any thread.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "storage/qel_db_sqlgen.h"

#include <stdint.h>

// A job's copy of a list: at most `cap` entries (none for a negative count). The request keeps
// its own count, so one out of range is still refused by the query, and nothing the caller
// owns is left in the copy to read.
int32_t db_req_copy_bound(int64_t count, int32_t cap);

// A job's copy of a staged-deletion list, up to DB_EXCLUDED_MAX entries; a count above it stays.
void db_req_copy_excluded(Arena* arena, const char* const** values, int32_t* count);

// Prints "who: why" on one line and returns -2.
int db_req_refuse(const char* who, const char* why);

// Each returns NULL when the part is usable, else the reason.
// A column name a statement can quote: present, and short enough once its quotes are doubled.
const char* db_req_name_problem(const char* name);
// The label and key columns of a map: both label columns present, a two-file map (different
// files) with both key columns, every name quotable.
const char* db_req_columns_problem(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16],
                                   const char* row_name, const char* col_name, const char* row_key,
                                   const char* col_key);
// At most 256 value filters and 16 range filters, each with a quotable column.
const char* db_req_filters_problem(const DbFilter* filters, int64_t filter_count, const DbRangeFilter* range_filters,
                                   int64_t range_filter_count);
// A sort type 0 to 5 with at most 64 states, every state id of a state-group sort present, a
// quotable attribute, and the label-state counter only on a state-group sort.
const char* db_req_sort_problem(const DbSortSpec* sort);
// At most 32 index ranges, each 0 <= start <= end, no negative count or index.
const char* db_req_ownership_problem(const DbOwnershipSpec* own);
// At most 256 staged deletions per axis (NULL entries are left out by the statements).
const char* db_req_excluded_problem(const char* const* values, int64_t count);
// Every part of one axis request of the label tables; the counts are looked at before any text
// or list the request points to.
const char* db_req_axis_problem(const DbAxisLabelReq* a);
