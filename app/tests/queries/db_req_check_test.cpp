// ctest-labels: queries db peerinput loadproof
// Query requests as a participant's view can shape them, through the real query functions over
// real data files: what the statements cannot take is refused with -2 (the program keeps
// running), and the request copies of the worker jobs take such requests without stopping.
#include "queries/db_req_check.h"

#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "storage/db_worker_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_state_counts.h"
#include "support/fuzz_rng.h"
#include "support/map_fixture.h"

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <gtest/gtest.h>

namespace {

// Sends requests through the real query functions and hands back the return code, sometimes with a
// row count. A test takes a valid request from the fixture, spoils one or more fields and passes
// it to the matching helper, so a refusal can be traced to the change. The helpers share the
// fixture's database and arena. Requests hold raw pointers, so the long texts are members that
// outlive the requests naming them.
class PeerRequests : public MapFixture {
protected:
    // A counts request with one legend entry.
    std::unique_ptr<DbStateCountsReq> legend_req()
    {
        auto r = counts_req(MAP_TWO_FILES);
        // The request stores only the pointer; a literal lasts for the whole program, so returning
        // the request is fine.
        r->legend_state_ids[0] = "00000001-0000-4000-8000-000000000000";
        r->legend_count = 1;
        return r;
    }
    std::unique_ptr<DbCellDataReq> data_req()
    {
        auto r = cell_data_req(MAP_TWO_FILES);
        r->row_label = "Apple";
        r->col_label = "X";
        return r;
    }
    int counts(const DbStateCountsReq* r)
    {
        DbStateCountsOut out;
        return db_get_state_counts(db_, &arena_, r, &out);
    }
    int labels(const DbLabelsReq* r, uint64_t* count = nullptr)
    {
        DbLabelsOut out;
        int rc = db_get_map_labels(db_, &arena_, r, &out);
        if (count) *count = out.count;
        return rc;
    }
    int cells(const DbCellsRangeReq* r, int64_t* count = nullptr)
    {
        // Zeroed first, so a refused request reports a count of 0 and not a leftover value.
        DbCellsRangeOut out = {};
        int rc = db_get_map_cells_range(db_, &arena_, r, &out);
        if (count) *count = (int64_t)out.count;
        return rc;
    }
    // This query and the one below take the same kind of request, which lets the fuzz test send
    // one request through both.
    int state_headings(DbHeadingPositionsReq* r)
    {
        DbHeadingBandList out;
        return db_get_state_heading_positions(db_, &arena_, r, &out);
    }
    int group_headings(DbHeadingPositionsReq* r)
    {
        DbHeadingBandList out;
        return db_get_group_value_heading_positions(db_, &arena_, r, &out);
    }
    int cell_data(const DbCellDataReq* r)
    {
        DbCellDataOut out;
        return db_get_cell_data(db_, &arena_, r, &out);
    }
    std::string long_name_ = std::string(600, 'c');
    std::string quotes_ = std::string(255, '"');   // fits a 255-byte text, doubles past 508
    // One character more than the 508 that a quoted name may reach, with no quotes in it: here the
    // plain length is what gets refused.
    std::string filter_col_ = std::string(509, 'f');
};

}  // namespace

TEST_F(PeerRequests, RequestsTheStatementsCannotTakeAreRefused)
{
    // One request and its expected code. The code defaults to -2, so only a case with another
    // answer has to state it.
    struct Case {
        const char* name;
        // Builds its request anew on each run, so one case cannot leave a changed field for the
        // next.
        std::function<int()> run;
        int rc = -2;
    };
    const Case cases[] = {
        // Counts.
        {"counts: legend count 65", [&] { auto r = legend_req(); r->legend_count = 65; return counts(r.get()); }},
        {"counts: filter count 300", [&] { auto r = legend_req(); r->filter_count = 300; return counts(r.get()); }},
        {"counts: NULL row label column", [&] { auto r = legend_req(); r->row_name = nullptr; return counts(r.get()); }},
        {"counts: 600-character label column",
         [&] { auto r = legend_req(); r->row_name = long_name_.c_str(); return counts(r.get()); }},
        {"counts: label column of 255 quotes",
         [&] { auto r = legend_req(); r->col_name = quotes_.c_str(); return counts(r.get()); }},
        {"counts: two files without a column key",
         [&] { auto r = legend_req(); r->col_common_key = ""; return counts(r.get()); }},
        {"counts: 40 ownership ranges",
         [&] {
             auto r = legend_req();
             r->row_ownership.enabled = 1;
             // Only the count is raised; the range array keeps its size. The count therefore has
             // to be checked before the array is walked.
             r->row_ownership.index_ranges_count = 40;
             return counts(r.get());
         }},
        // Labels.
        {"labels: values only, two files without a column key",
         [&] { auto r = labels_req(MAP_TWO_FILES, 1); r->values_only = 1; r->col_common_key = ""; return labels(r.get()); }},
        {"labels: authored axis 3", [&] { auto r = labels_req(MAP_TWO_FILES, 0); r->authored_axis = 3; return labels(r.get()); }},
        {"labels: filter count 300", [&] { auto r = labels_req(MAP_TWO_FILES, 0); r->filter_count = 300; return labels(r.get()); }},
        {"labels: label column of 255 quotes",
         [&] { auto r = labels_req(MAP_TWO_FILES, 0); r->row_name = quotes_.c_str(); return labels(r.get()); }},
        {"labels: 300 staged deletions",
         [&] { auto r = labels_req(MAP_TWO_FILES, 0); r->row_excluded_count = 300; return labels(r.get()); }},
        // Headings.
        {"state headings: 65 states",
         [&] {
             auto r = heading_req(MAP_TWO_FILES, 0);
             // The sort type is set as well, because the state list belongs to a state-group sort.
             r->sort.sort_type = DB_SORT_TYPE_STATE_GROUP;
             r->sort.state_count = 65;
             return state_headings(r.get());
         }},
        {"group headings: sort column of 255 quotes",
         [&] {
             // Each quote in a quoted SQL name is doubled: 255 characters become 510, before the
             // outer quotes are added.
             auto r = heading_req(MAP_TWO_FILES, 0);
             r->sort.sort_type = DB_SORT_TYPE_COLUMN_VALUE;
             r->sort.attribute = quotes_.c_str();
             return group_headings(r.get());
         }},
        // Cells.
        {"cells: NULL filter column",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
             // A complete filter is made first and then loses its column, so the missing column is
             // the only thing wrong with it.
             r->filters[0] = filter(rows_, "label", "Apple");
             r->filters[0].column = nullptr;
             r->filter_count = 1;
             return cells(r.get());
         }},
        {"cells: filter column of 509 characters",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
             r->filters[0] = filter(rows_, filter_col_.c_str(), "Apple");
             r->filter_count = 1;
             return cells(r.get());
         }},
        {"cells: NULL state id in a state-group sort",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
             r->row_sort.sort_type = DB_SORT_TYPE_STATE_GROUP;
             r->row_sort.state_count = 1;
             // The count says one state and its slot is null, so checking the count alone is not
             // enough.
             r->row_sort.state_ids[0] = nullptr;
             return cells(r.get());
         }},
        {"cells: 40 ownership ranges",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
             // The column side is checked like the row side in the counts case above.
             r->col_ownership.enabled = 1;
             r->col_ownership.index_ranges_count = 40;
             return cells(r.get());
         }},
        {"cells: label column of 255 quotes",
         [&] { auto r = cells_req(MAP_TWO_FILES); r->row_name = quotes_.c_str(); return cells(r.get()); }},
        // Cell data answers an unanswerable request with no rows (always 0).
        {"cell data: NULL filter column",
         [&] {
             auto r = data_req();
             r->filters[0] = filter(rows_, "label", "Apple");
             r->filters[0].column = nullptr;
             r->filter_count = 1;
             DbCellDataOut out;
             int rc = db_get_cell_data(db_, &arena_, r.get(), &out);
             // The return code is 0 even for a request that cannot be answered, so the lambda
             // looks at both row counts itself and turns any row into -1.
             return rc == 0 && out.row_count == 0 && out.side_row_count == 0 ? 0 : -1;
         },
         0},
    };
    for (const Case& c : cases) {
        // The trace names the case in a failure message, and EXPECT instead of ASSERT lets the
        // remaining cases run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.rc);
    }
}

// Bounds a peer can set at the edge of their types give the plain answer.
TEST_F(PeerRequests, EdgeBoundsAndStagedDeletionsKeepTheirMeaning)
{
    // A NULL among the staged deletions leaves the others' meaning: one label out, not all.
    auto all = labels_req(MAP_TWO_FILES, 0);
    uint64_t n_all = 0, n_cut = 0;
    ASSERT_EQ(labels(all.get(), &n_all), 0);
    // With more than two labels, losing one label and losing all of them give different counts.
    ASSERT_GT(n_all, 2u);
    // In SQL, x NOT IN (NULL, 'Apple') is not true for any x. A null passed on to the statement
    // would therefore remove every label, not just Apple.
    static const char* excluded[] = {nullptr, "Apple"};
    auto cut = labels_req(MAP_TWO_FILES, 0);
    cut->row_excluded = excluded;
    cut->row_excluded_count = 2;
    ASSERT_EQ(labels(cut.get(), &n_cut), 0);
    EXPECT_EQ(n_cut, n_all - 1);
    // With nothing but a null the list must act as if it were empty, so the full count comes back.
    static const char* only_null[] = {nullptr};
    cut->row_excluded = only_null;
    cut->row_excluded_count = 1;
    ASSERT_EQ(labels(cut.get(), &n_cut), 0);
    EXPECT_EQ(n_cut, n_all);

    // An ownership range up to INT32_MAX owns every row.
    auto plain = cells_req(MAP_TWO_FILES);
    int64_t n_plain = 0, n_owned = 0;
    ASSERT_EQ(cells(plain.get(), &n_plain), 0);
    ASSERT_GT(n_plain, 0);
    auto owned = cells_req(MAP_TWO_FILES);
    owned->row_ownership.enabled = 1;
    // The end is the largest 32-bit value: adding 1 to it in 32 bits would overflow, and the range
    // could then match nothing.
    owned->row_ownership.index_ranges[0] = {0, INT32_MAX};
    owned->row_ownership.index_ranges_count = 1;
    ASSERT_EQ(cells(owned.get(), &n_owned), 0);
    EXPECT_EQ(n_owned, n_plain);

    // A window ending at INT64_MIN is empty.
    auto empty = cells_req(MAP_TWO_FILES);
    // Nothing can be subtracted from this end without overflow, so a window size worked out as end
    // minus start needs a check first.
    empty->row_end = INT64_MIN;
    // Starts at -1 so that the 0 below must come from the query.
    int64_t n_empty = -1;
    EXPECT_EQ(cells(empty.get(), &n_empty), 0);
    EXPECT_EQ(n_empty, 0);
}

// The caps are counts a request may have: a labels request with exactly the largest number of
// value filters, or of range filters, is answered; one more is refused.
TEST_F(PeerRequests, ALabelsRequestWithExactlyTheMostFiltersIsAnswered)
{
    uint64_t n_all = 0, n = 0;
    ASSERT_EQ(labels(labels_req(MAP_TWO_FILES, 0).get(), &n_all), 0);
    ASSERT_GT(n_all, 2u);

    auto values = labels_req(MAP_TWO_FILES, 0);
    uint32_t count = 0;
    DbStateFilterSpec unused = {};
    // Fills the filter array up to its cap. The helper also wants a state filter to write to,
    // which this request does not use.
    many_filters(rows_, "Cherry", values->filters, &count, &unused);
    ASSERT_EQ(count, (uint32_t)SQL_MAX_FILTERS);
    values->filter_count = (int32_t)count;
    ASSERT_EQ(labels(values.get(), &n), 0);
    EXPECT_EQ(n, 1u) << "only Cherry is left";
    // The array gets no further entry; the count alone has to cause the refusal.
    values->filter_count = SQL_MAX_FILTERS + 1;
    EXPECT_EQ(labels(values.get()), -2);

    auto ranges = labels_req(MAP_TWO_FILES, 0);
    // Ties the two constants together at compile time: the loop below writes up to the query's cap
    // into an array sized by the request's cap.
    static_assert(SQL_MAX_RANGE_FILTERS == DB_RANGE_FILTERS_MAX, "the request holds the largest count");
    for (int i = 0; i < SQL_MAX_RANGE_FILTERS; i++) {
        DbRangeFilter* rf = &ranges->range_filters[i];
        *rf = {};
        // The file id is borrowed from a value filter built by the fixture, so both kinds of
        // filter name the row file in the same way.
        memcpy(rf->file_id, filter(rows_, "amount", "").file_id, sizeof rf->file_id);
        rf->column = "amount";
        // Only the first range starts at 10, the others at 1. A result smaller than the full list
        // but not empty shows that the tight range still counts among the others.
        rf->min_value = i == 0 ? "10" : "1";
        rf->max_value = "100";
        rf->column_type = 1;
    }
    ranges->range_filter_count = SQL_MAX_RANGE_FILTERS;
    ASSERT_EQ(labels(ranges.get(), &n), 0);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, n_all) << "the first range applied";
    ranges->range_filter_count = SQL_MAX_RANGE_FILTERS + 1;
    EXPECT_EQ(labels(ranges.get()), -2);
}

// The copy a job makes of a request with a count out of range does not stop the program; the
// query then refuses the request.
TEST_F(PeerRequests, JobCopiesTakeRequestsOutOfRange)
{
    // The job functions are registered before the first job is made.
    db_queries_register_worker_jobs();
    // Each block keeps the same order: make the job, copy a request into it, spoil a count, clone
    // the strings, query, free. The copy is shallow and its source is a temporary, so the clone is
    // what gives the job strings of its own.
    DbWorkerCellsJob* cj = db_worker_cells_job_new(db_);
    ASSERT_NE(cj, nullptr);
    *db_cells_job_req(cj) = *cells_req(MAP_TWO_FILES);
    // Set before the clone, because the clone walks the filters by this count. With 300 it would
    // run past the array if it did not limit itself.
    db_cells_job_req(cj)->filter_count = 300;
    db_worker_cells_clone_req_strings(cj);
    // The clone must leave the bad count visible: were it quietly cut to the cap, the query would
    // answer the request instead of refusing it.
    EXPECT_EQ(cells(db_cells_job_req(cj)), -2);
    cells_free_cb(&cj->head);

    DbWorkerLabelsJob* lj = db_worker_labels_job_new(db_);
    ASSERT_NE(lj, nullptr);
    db_labels_job_req(lj)->labels = *labels_req(MAP_TWO_FILES, 0);
    db_labels_job_req(lj)->labels.range_filter_count = 17;
    db_worker_labels_clone_req_strings(lj);
    EXPECT_EQ(labels(&db_labels_job_req(lj)->labels), -2);
    labels_free_cb(&lj->head);

    DbWorkerStateCountsJob* sj = db_worker_state_counts_job_new(db_);
    ASSERT_NE(sj, nullptr);
    // The job carries its own mark for the legend part, beside the request. It is set before the
    // clone so that the legend request belongs to the job.
    sj->legend.present = 1;
    DbStateCountsReq* sr = &db_state_counts_job_req(sj)->legend;
    *sr = *legend_req();
    sr->legend_count = 65;
    db_worker_state_counts_clone_req_strings(sj);
    EXPECT_EQ(counts(sr), -2);
    state_counts_free_cb(&sj->head);
}

// ---- Fuzzed requests --------------------------------------------------------------------

namespace {

// Adds two choices to the random generator, one for counts and one for bounds. Both favour or
// include values at the limits, where checks and arithmetic are likely to go wrong.
struct ReqFuzzer : FuzzRng {
    using FuzzRng::FuzzRng;
    // Mostly what the view sends, now and then a value at or past its bounds.
    int32_t count(int32_t usual, int32_t cap)
    {
        // Five of the eight outcomes give 0 to usual, the other three a limit. For count(3, cap)
        // these are cap + 1 to cap + 100, -1 to -5, or cap itself.
        switch (below(8)) {
        case 0: return cap + 1 + (int32_t)below(100);
        case 1: return -1 - (int32_t)below(5);
        case 2: return cap;
        default: return (int32_t)below((uint32_t)usual + 1);
        }
    }
    int64_t bound()
    {
        // Callers with 32-bit fields cast the result, which keeps the low 32 bits: INT64_MIN
        // becomes 0 and INT64_MAX becomes -1.
        const int64_t edges[] = {INT64_MIN, INT64_MAX, -1, 0, 1, 3, 100, INT32_MAX};
        return edges[below(sizeof edges / sizeof edges[0])];
    }
};

}  // namespace

// Random request records through every query function of this layer: each answers 0, -1 or -2
// and the program keeps running.
TEST_F(PeerRequests, FuzzedRequestsNeverStopTheProgram)
{
    // The fixed seed repeats the same requests on each run, so the round number in a failure
    // message is enough to find the request again.
    ReqFuzzer fz(0xC0FFEEu);
    std::string text255(255, 'x');
    // The first five are ordinary column names; name() relies on that order. The rest are empty,
    // null, too long, full of quotes or unknown.
    const char* names[] = {"label", "col", "key", "amount", "date", "", nullptr, quotes_.c_str(), long_name_.c_str(),
                           filter_col_.c_str(), text255.c_str(), "no such column"};
    const char* states[] = {"00000001-0000-4000-8000-000000000000", nullptr, "", "not-an-id"};
    const char* excluded[] = {"Apple", nullptr, "Cherry", ""};
    const size_t n_names = sizeof names / sizeof names[0];
    // Two draws in three stay among the five ordinary names and one takes from the whole list.
    // More bad names would get nearly every request refused early.
    auto name = [&] { return fz.below(3) ? names[fz.below(5)] : names[fz.below(n_names)]; };
    // The count pointers are generic because the requests need not use one integer type. A
    // negative count stored in an unsigned field turns into a very large one.
    auto fill_filters = [&](DbFilter* filters, auto* count, DbRangeFilter* ranges, auto* range_count) {
        int32_t n = fz.count(3, DB_FILTERS_MAX);
        *count = (std::remove_reference_t<decltype(*count)>)n;
        // The loop stops at the array's size while the stored count may go beyond it, so such a
        // request claims more filters than it holds.
        for (int32_t i = 0; i < n && i < DB_FILTERS_MAX; i++) {
            filters[i] = filter(fz.below(2) ? rows_ : cols_, "label", "Apple");
            filters[i].column = name();
        }
        int32_t m = fz.count(2, DB_RANGE_FILTERS_MAX);
        *range_count = (std::remove_reference_t<decltype(*range_count)>)m;
        for (int32_t i = 0; i < m && i < DB_RANGE_FILTERS_MAX; i++) {
            ranges[i] = {};
            id_bytes(rows_, ranges[i].file_id);
            ranges[i].column = name();
            // An open bound comes in two forms, null for the lower one and empty text for the
            // upper one, and both have to be accepted.
            ranges[i].min_value = fz.below(2) ? "1" : nullptr;
            ranges[i].max_value = fz.below(2) ? "30" : "";
            ranges[i].column_type = (int32_t)fz.below(3);
        }
    };
    auto fill_sort = [&](DbSortSpec* s) {
        // Gives -1 to 6, so negative sort types occur too.
        s->sort_type = (int32_t)fz.below(8) - 1;
        s->attribute = name();
        s->state_count = fz.count(2, DB_SORT_STATES_MAX);
        // Every slot is filled whatever the count says, so a count at the cap still reads pointers
        // that were set.
        for (int32_t i = 0; i < DB_SORT_STATES_MAX; i++) s->state_ids[i] = states[fz.below(4)];
        s->state_assign_generation = fz.below(4) == 0 ? fz.next() : 0;
    };
    // Declared outside the lambda because the ownership records keep only pointers into these
    // vectors, which must last through all rounds.
    std::vector<int64_t> indices = {0, 2, -5};
    std::vector<uint64_t> hashes = {1, 2};
    auto fill_own = [&](DbOwnershipSpec* o) {
        // 2 is included because the field is a byte used as a flag, and a peer may send something
        // other than 0 and 1.
        o->enabled = (uint8_t)fz.below(3);
        o->index_ranges_count = fz.count(2, SQL_MAX_OWNERSHIP_RANGES);
        // The two ends are drawn separately, so a range may be negative or run backwards.
        for (DbIndexRange& r : o->index_ranges) r = {(int32_t)fz.bound(), (int32_t)fz.bound()};
        o->individual_indices = indices.data();
        // At most 3, the number of indices there are. The pointer and its count must agree, as the
        // query cannot check the length behind a pointer.
        o->individual_indices_count = (int32_t)fz.below(4) % 4;
        o->explicit_hashes = hashes.data();
        o->explicit_hashes_count = (int32_t)fz.below(3);
    };
    auto fill_state_filter = [&](DbStateFilterSpec* sf) {
        sf->count = fz.count(2, SQL_MAX_STATE_IDS);
        for (const char*& id : sf->state_ids) id = states[fz.below(4)];
        sf->active = (uint8_t)fz.below(2);
        sf->apply_rows = (uint8_t)fz.below(2);
        sf->apply_cols = (uint8_t)fz.below(2);
        sf->include_other = (uint8_t)fz.below(2);
    };
    const MapForm forms[] = {MAP_TWO_FILES, MAP_SAME_FILE, MAP_MATRIX, MAP_NUMBER_LABELS};
    int answered = 0;  // requests answered with 0
    // Counts the answered requests and accepts the three allowed codes. Any other code fails the
    // expectation around the call.
    auto ok = [&](int rc) {
        answered += rc == 0;
        return rc == 0 || rc == -1 || rc == -2;
    };
    for (int round = 0; round < 120; round++) {
        SCOPED_TRACE(round);
        MapForm form = forms[fz.below(4)];
        {
            auto r = labels_req(form, (uint8_t)fz.below(3), (int32_t)fz.bound(), (int32_t)fz.bound());
            // Three times in four the column that suits the map form is kept, so that many
            // requests get past the name checks.
            r->row_name = fz.below(4) ? r->row_name : name();
            r->col_common_key = fz.below(4) ? r->col_common_key : name();
            r->authored_axis = (uint8_t)fz.below(4);
            r->values_only = (uint8_t)fz.below(2);
            fill_filters(r->filters, &r->filter_count, r->range_filters, &r->range_filter_count);
            fill_sort(&r->sort);
            fill_own(&r->ownership);
            fill_own(&r->other_ownership);
            fill_state_filter(&r->state_filter);
            r->row_excluded = excluded;
            r->row_excluded_count = fz.count(4, DB_EXCLUDED_MAX);
            // The list has four entries. A larger count is either lowered to 4 or kept, and a
            // count that is kept gets a null list in the next line. So no request claims more
            // entries than the memory behind its pointer holds.
            if (r->row_excluded_count > 4) r->row_excluded_count = fz.below(2) ? 4 : r->row_excluded_count;
            if (r->row_excluded_count > 4) r->row_excluded = nullptr;
            EXPECT_TRUE(ok(labels(r.get()))) << "labels";
        }
        {
            auto r = heading_req(form, (uint8_t)fz.below(2));
            r->authored_axis = (uint8_t)fz.below(4);
            fill_filters(r->filters, &r->filter_count, r->range_filters, &r->range_filter_count);
            fill_sort(&r->sort);
            fill_own(&r->ownership);
            fill_state_filter(&r->state_filter);
            // Both heading queries get the same record, so the second one also runs on whatever
            // the first left in it.
            EXPECT_TRUE(ok(state_headings(r.get()))) << "state headings";
            EXPECT_TRUE(ok(group_headings(r.get()))) << "group headings";
        }
        {
            auto r = counts_req(form);
            r->row_name = fz.below(4) ? r->row_name : name();
            r->count_mode = (uint8_t)fz.below(6);
            r->authored_axis = (uint8_t)fz.below(4);
            // The field is unsigned here: a drawn -1 becomes 4294967295, which a check for
            // negative values would miss.
            r->legend_count = (uint32_t)fz.count(2, DB_STATE_COUNTS_STATES_MAX);
            for (const char*& id : r->legend_state_ids) id = states[fz.below(4)];
            fill_filters(r->filters, &r->filter_count, r->range_filters, &r->range_filter_count);
            fill_own(&r->row_ownership);
            fill_own(&r->col_ownership);
            fill_state_filter(&r->state_filter);
            EXPECT_TRUE(ok(counts(r.get()))) << "counts";
        }
        {
            auto r = cells_req(form);
            r->col_name = fz.below(4) ? r->col_name : name();
            r->authored_axis = (uint8_t)fz.below(4);
            // The four bounds are independent, so windows may be reversed, empty or as wide as 64
            // bits allow.
            r->row_start = fz.bound();
            r->row_end = fz.bound();
            r->col_start = fz.bound();
            r->col_end = fz.bound();
            fill_filters(r->filters, &r->filter_count, r->range_filters, &r->range_filter_count);
            fill_sort(&r->row_sort);
            fill_sort(&r->col_sort);
            fill_own(&r->row_ownership);
            fill_own(&r->col_ownership);
            fill_state_filter(&r->state_filter);
            r->legend_count = (uint32_t)fz.count(2, DB_CELL_STATES_MAX);
            for (const char*& id : r->legend_state_ids) id = states[fz.below(4)];
            r->col_excluded = excluded;
            // 0 to 4, within the four entries of the list.
            r->col_excluded_count = (int32_t)fz.below(5);
            EXPECT_TRUE(ok(cells(r.get()))) << "cells";
        }
        {
            auto r = cell_data_req(form);
            // Labels that the valid request above uses too, so a request that is not refused looks
            // up a named cell.
            r->row_label = "Apple";
            r->col_label = "X";
            r->col_name = fz.below(4) ? r->col_name : name();
            fill_filters(r->filters, &r->filter_count, r->range_filters, &r->range_filter_count);
            fill_state_filter(&r->state_filter);
            EXPECT_TRUE(ok(cell_data(r.get()))) << "cell data";
        }
    }
    // Each of the 120 rounds makes six calls, 720 in all. If nearly all were refused, the checks
    // above would pass without having reached the SQL.
    EXPECT_GT(answered, 50) << "too few requests were answered for the run to say much";
}
