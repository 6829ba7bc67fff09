/*
 * Checks the parts of a query request and names the first thing wrong with it, as a fixed text or
 * NULL when nothing is. Counts are compared with their limits before the lists they describe are
 * walked, because a copied request may keep a count larger than the list behind it. The two copy
 * helpers produce such copies, and db_req_axis_problem chains the single checks for a whole axis
 * request. Nothing is printed until a caller hands the reason to db_req_refuse.
 */
#include "queries/db_req_check.h"

#include "storage/qel_db_worker.h"

#include <stdio.h>
#include <string.h>

// The comparison is made in 64 bits and the cast comes last, so a huge count cannot wrap into a
// small one. With a cap of 256, -5 gives 0, 12 gives 12 and 300 gives 256.
int32_t db_req_copy_bound(int64_t count, int32_t cap) { return count < 0 ? 0 : count > cap ? cap : (int32_t)count; }

void db_req_copy_excluded(Arena* arena, const char* const** values, int32_t* count)
{
    const char** list = (const char**)*values;
    int32_t n = db_req_copy_bound(*count, DB_EXCLUDED_MAX);
    db_worker_clone_text_list(arena, &list, &n);
    *values = list;
    // A count of 300 stays 300 although at most 256 entries were copied, and
    // db_req_excluded_problem then refuses it before anything reads past the copy.
    if (*count <= DB_EXCLUDED_MAX) *count = n;
}

int db_req_refuse(const char* who, const char* why)
{
    fprintf(stderr, "%s: %s\n", who, why);
    return -2;
}

const char* db_req_name_problem(const char* name)
{
    // Only NULL counts as missing here. An empty name goes on to the length test, so a check that
    // needs a non-empty name tests that itself, as db_req_columns_problem does.
    if (!name) return "column name missing";
    return sql_quoted_ident_fits(name) ? nullptr : "column name too long";
}

static bool db_req__nonempty(const char* s) { return s && s[0]; }

const char* db_req_columns_problem(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16],
                                   const char* row_name, const char* col_name, const char* row_key,
                                   const char* col_key)
{
    if (!db_req__nonempty(row_name) || !db_req__nonempty(col_name)) return "label column missing";
    // When both ids are equal the keys may be absent, but a key that is given still goes through
    // the length test below.
    if (memcmp(row_asset_id, col_asset_id, 16) != 0 && (!db_req__nonempty(row_key) || !db_req__nonempty(col_key)))
        return "key column missing";
    const char* names[] = {row_name, col_name, row_key, col_key};
    for (const char* n : names)
        if (n && db_req_name_problem(n)) return "column name too long";
    return nullptr;
}

const char* db_req_filters_problem(const DbFilter* filters, int64_t filter_count, const DbRangeFilter* range_filters,
                                   int64_t range_filter_count)
{
    // Comes before the loops, which trust the counts as their bounds.
    if (filter_count < 0 || filter_count > SQL_MAX_FILTERS || range_filter_count < 0 ||
        range_filter_count > SQL_MAX_RANGE_FILTERS)
        return "filter count out of range";
    // A NULL list is fine as long as its count is 0.
    if ((filter_count > 0 && !filters) || (range_filter_count > 0 && !range_filters)) return "filters missing";
    for (int64_t i = 0; i < filter_count; i++)
        if (db_req_name_problem(filters[i].column)) return "filter column missing or too long";
    for (int64_t i = 0; i < range_filter_count; i++) {
        const DbRangeFilter* rf = &range_filters[i];
        // A range with neither bound is skipped together with its column: NULL as minimum and an
        // empty maximum pass even when the column is NULL.
        bool bounded = db_req__nonempty(rf->min_value) || db_req__nonempty(rf->max_value);
        if (bounded && db_req_name_problem(rf->column)) return "range filter column missing or too long";
    }
    return nullptr;
}

const char* db_req_sort_problem(const DbSortSpec* sort)
{
    if (sort->sort_type < DB_SORT_TYPE_LABEL || sort->sort_type > DB_SORT_TYPE_COLUMN_VALUE) return "sort type out of range";
    if (sort->state_count < 0 || sort->state_count > DB_SORT_STATES_MAX) return "sort state count out of range";
    // The state ids are looked at for this sort type only. For the others the count is still
    // limited, and the counter has to be 0.
    if (sort->sort_type == DB_SORT_TYPE_STATE_GROUP) {
        for (int32_t i = 0; i < sort->state_count; i++)
            if (!sort->state_ids[i]) return "sort state id missing";
    } else if (sort->state_assign_generation != 0) {
        return "label-state counter on a sort without states";
    }
    // The attribute is optional, so NULL passes and length is the one thing left to complain
    // about.
    if (sort->attribute && db_req_name_problem(sort->attribute)) return "sort column too long";
    return nullptr;
}

const char* db_req_ownership_problem(const DbOwnershipSpec* own)
{
    if (own->index_ranges_count < 0 || own->index_ranges_count > SQL_MAX_OWNERSHIP_RANGES)
        return "ownership range count out of range";
    // These two counts have no upper limit here, only a sign check.
    if (own->individual_indices_count < 0 || own->explicit_hashes_count < 0) return "ownership count negative";
    if ((own->individual_indices_count > 0 && !own->individual_indices) ||
        (own->explicit_hashes_count > 0 && !own->explicit_hashes))
        return "ownership list missing";
    for (int32_t i = 0; i < own->index_ranges_count; i++) {
        const DbIndexRange* r = &own->index_ranges[i];
        // A range may start and end on the same index: 5 to 5 passes, 5 to 4 does not.
        if (r->start < 0 || r->end < r->start) return "ownership range out of order";
    }
    for (int32_t i = 0; i < own->individual_indices_count; i++)
        if (own->individual_indices[i] < 0) return "ownership index negative";
    return nullptr;
}

const char* db_req_excluded_problem(const char* const* values, int64_t count)
{
    if (count < 0 || count > DB_EXCLUDED_MAX) return "staged deletions out of range";
    if (count > 0 && !values) return "staged deletions missing";
    return nullptr;
}

const char* db_req_axis_problem(const DbAxisLabelReq* a)
{
    if (a->axis > 1) return "axis out of range";
    if (a->authored_axis > 2) return "authored_axis out of range";
    // Every count before any text: a job's copy leaves a request with a count out of range
    // uncopied, and nothing it points to may be read then.
    if (a->filter_count < 0 || a->filter_count > SQL_MAX_FILTERS || a->range_filter_count < 0 ||
        a->range_filter_count > SQL_MAX_RANGE_FILTERS)
        return "filter count out of range";
    // Only the upper limit is tested here; a negative count is caught by db_req_excluded_problem
    // below, which does not read the entries.
    if (a->row_excluded_count > DB_EXCLUDED_MAX || a->col_excluded_count > DB_EXCLUDED_MAX)
        return "staged deletions out of range";
    // The first reason found is kept, and each later check is skipped once p is set.
    const char* p = db_req_columns_problem(a->row_asset_id, a->col_asset_id, a->row_name, a->col_name,
                                           a->row_common_key, a->col_common_key);
    if (!p) p = db_req_filters_problem(a->filters, a->filter_count, a->range_filters, a->range_filter_count);
    if (!p) p = db_req_sort_problem(&a->sort);
    if (!p) p = db_req_ownership_problem(&a->ownership);
    if (!p) p = db_req_excluded_problem(a->row_excluded, a->row_excluded_count);
    if (!p) p = db_req_excluded_problem(a->col_excluded, a->col_excluded_count);
    return p;
}
