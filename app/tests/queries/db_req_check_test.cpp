// ctest-labels: queries db peerinput
// Query requests as a participant's view can shape them, through the real query functions over
// real data files: what the statements cannot take is refused with -2 (the program keeps
// running), and the request copies of the worker jobs take such requests without stopping.
#include "queries/db_req_check.h"

#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "storage/db_worker_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_state_counts.h"
#include "support/map_fixture.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <gtest/gtest.h>

namespace {

class PeerRequests : public MapFixture {
protected:
    // A counts request with one legend entry.
    std::unique_ptr<DbStateCountsReq> legend_req()
    {
        auto r = counts_req(MAP_TWO_FILES);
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
        DbCellsRangeOut out = {};
        int rc = db_get_map_cells_range(db_, &arena_, r, &out);
        if (count) *count = (int64_t)out.count;
        return rc;
    }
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
    std::string filter_col_ = std::string(509, 'f');
};

}  // namespace

TEST_F(PeerRequests, RequestsTheStatementsCannotTakeAreRefused)
{
    struct Case {
        const char* name;
        std::function<int()> run;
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
             r->sort.sort_type = DB_SORT_TYPE_STATE_GROUP;
             r->sort.state_count = 65;
             return state_headings(r.get());
         }},
        {"group headings: sort column of 255 quotes",
         [&] {
             auto r = heading_req(MAP_TWO_FILES, 0);
             r->sort.sort_type = DB_SORT_TYPE_COLUMN_VALUE;
             r->sort.attribute = quotes_.c_str();
             return group_headings(r.get());
         }},
        // Cells.
        {"cells: NULL filter column",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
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
             r->row_sort.state_ids[0] = nullptr;
             return cells(r.get());
         }},
        {"cells: 40 ownership ranges",
         [&] {
             auto r = cells_req(MAP_TWO_FILES);
             r->col_ownership.enabled = 1;
             r->col_ownership.index_ranges_count = 40;
             return cells(r.get());
         }},
        {"cells: label column of 255 quotes",
         [&] { auto r = cells_req(MAP_TWO_FILES); r->row_name = quotes_.c_str(); return cells(r.get()); }},
        // Cell data.
        {"cell data: NULL filter column",
         [&] {
             auto r = data_req();
             r->filters[0] = filter(rows_, "label", "Apple");
             r->filters[0].column = nullptr;
             r->filter_count = 1;
             return cell_data(r.get());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), -2);
    }
}

// Bounds a peer can set at the edge of their types give the plain answer.
TEST_F(PeerRequests, EdgeBoundsAndStagedDeletionsKeepTheirMeaning)
{
    // A NULL among the staged deletions leaves the others' meaning: one label out, not all.
    auto all = labels_req(MAP_TWO_FILES, 0);
    uint64_t n_all = 0, n_cut = 0;
    ASSERT_EQ(labels(all.get(), &n_all), 0);
    ASSERT_GT(n_all, 2u);
    static const char* excluded[] = {nullptr, "Apple"};
    auto cut = labels_req(MAP_TWO_FILES, 0);
    cut->row_excluded = excluded;
    cut->row_excluded_count = 2;
    ASSERT_EQ(labels(cut.get(), &n_cut), 0);
    EXPECT_EQ(n_cut, n_all - 1);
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
    owned->row_ownership.index_ranges[0] = {0, INT32_MAX};
    owned->row_ownership.index_ranges_count = 1;
    ASSERT_EQ(cells(owned.get(), &n_owned), 0);
    EXPECT_EQ(n_owned, n_plain);

    // A window ending at INT64_MIN is empty.
    auto empty = cells_req(MAP_TWO_FILES);
    empty->row_end = INT64_MIN;
    int64_t n_empty = -1;
    EXPECT_EQ(cells(empty.get(), &n_empty), 0);
    EXPECT_EQ(n_empty, 0);
}

// The copy a job makes of a request with a count out of range does not stop the program; the
// query then refuses the request.
TEST_F(PeerRequests, JobCopiesTakeRequestsOutOfRange)
{
    db_queries_register_worker_jobs();
    DbWorkerCellsJob* cj = db_worker_cells_job_new(db_);
    ASSERT_NE(cj, nullptr);
    *db_cells_job_req(cj) = *cells_req(MAP_TWO_FILES);
    db_cells_job_req(cj)->filter_count = 300;
    db_worker_cells_clone_req_strings(cj);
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
    sj->legend.present = 1;
    DbStateCountsReq* sr = &db_state_counts_job_req(sj)->legend;
    *sr = *legend_req();
    sr->legend_count = 65;
    db_worker_state_counts_clone_req_strings(sj);
    EXPECT_EQ(counts(sr), -2);
    state_counts_free_cb(&sj->head);
}
