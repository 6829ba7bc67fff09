// ctest-labels: queries counts db querycorrect fastpaths
#include "queries/db_query_cells.h"

#include "queries/db_query_cells_counts_internal.h"
#include "support/map_fixture.h"
#include "support/state_nodes.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

// Checks how many cells or objects of a map hold each state of a legend, in five count modes on
// three map forms, against numbers counted by hand. A test makes a request with req, adds states,
// legend entries and manual states, then calls run to execute it or sql to get the statement text
// alone. The request holds bare pointers, so the fixture's containers own the strings, nodes and
// manual rows behind it. Modes 0 and 4 count cells and take in manual states; modes 1 to 3 count
// objects and ignore them.
class StateCounts : public MapFixture {
protected:
    // A deque does not move its elements on push_back, so pointers handed out by keep stay valid.
    // In a vector, growth would move short strings together with their characters.
    std::deque<std::string> texts_;
    std::deque<std::vector<DbDerivedNode>> trees_;
    // Shared by all requests of a test, so a loop that makes a new request per pass has to clear
    // it, or the rows of the last pass would be sent again.
    std::vector<ManualCellStateRow> manual_;

    const char* keep(const std::string& s)
    {
        texts_.push_back(s);
        return texts_.back().c_str();
    }

    // Stores the mode unchecked, so that a test can also pass one that is out of range.
    std::unique_ptr<DbStateCountsReq> req(MapForm form, uint8_t mode)
    {
        auto r = counts_req(form);
        r->count_mode = mode;
        return r;
    }
    // A state of the request; in the legend unless `in_legend` is false.
    void state(DbStateCountsReq* r, const std::string& id, std::vector<DbDerivedNode> nodes, bool in_legend = true)
    {
        // The nodes are moved into the fixture first, and the pointer below is taken from the
        // stored copy; the parameter itself is gone when this returns.
        trees_.push_back(std::move(nodes));
        DbStateDef& d = r->states[r->state_count++];
        d = DbStateDef{};
        d.id = keep(id);
        // A state without nodes has no rule and can be held only through a manual assignment.
        d.nodes = trees_.back().empty() ? nullptr : trees_.back().data();
        d.node_count = (int32_t)trees_.back().size();
        if (in_legend) r->legend_state_ids[r->legend_count++] = d.id;
    }
    // Adds a legend entry with no state behind it, which a count query has to answer with 0.
    void legend(DbStateCountsReq* r, const char* id) { r->legend_state_ids[r->legend_count++] = id ? keep(id) : nullptr; }
    // DuckDB computes the hash because the statement compares manual rows with hash(label) inside
    // the database; any other hash function would match nothing. The label goes into the literal
    // as it is, so it must not contain a single quote.
    uint64_t hash_of(const std::string& label)
    {
        return std::stoull(duck_one("SELECT hash('" + label + "'::VARCHAR)"));
    }
    void manual(DbStateCountsReq* r, const std::string& row, const std::string& col, const std::string& state)
    {
        manual_.push_back({hash_of(row), hash_of(col), keep(state)});
        // Set again after each push, since the vector may have moved its rows while growing.
        r->manual_states = manual_.data();
        r->manual_state_count = (int32_t)manual_.size();
    }
    struct Counts {
        int rc;
        int64_t total, visible;
        std::vector<int64_t> counts;
    };
    Counts run(const DbStateCountsReq* r)
    {
        DbStateCountsOut out = {};
        // Braced initialisers run from left to right, so the query has filled out before its
        // totals are read. The code is stored and not asserted, because some tests expect a
        // failure.
        Counts c = {db_get_state_counts(db_, &arena_, r, &out), out.total, out.visible_total, {}};
        for (int32_t i = 0; i < out.count_len; i++) {
            // Counts come back in legend order: entry i belongs to legend id i.
            EXPECT_EQ(out.counts[i].state_id, r->legend_state_ids[i]);
            c.counts.push_back(out.counts[i].count);
        }
        return c;
    }
    std::string sql(const DbStateCountsReq* r)
    {
        DbStateCountsPlan plan;
        // The same two steps as a real count, plan and then build, but nothing is executed.
        EXPECT_EQ(db_state_counts_plan(db_, &arena_, r, &plan), 0);
        SqlBuf* sb = cells_sql_buf_new(&arena_);
        db_state_counts_build_sql(&arena_, r, &plan, sb);
        return sb->buf;
    }
};

// Two-file map (label x col on key): cells Apple/X, Banana/Y, Cherry/X, Cherry/Z, Date/Y; the
// 10 row labels the label table holds (the NULL and the blank label are none) by 4 column
// labels are visible. One-file map (label x date): 10 rows have a label and a date (the NULL,
// the blank label and the authored row without a date make no cell): 10 row labels by 12
// dates.
TEST_F(StateCounts, EveryModeOnEveryFormEqualsHandCounts)
{
    struct Case {
        MapForm form;
        uint8_t mode;
        // In the cell modes visible is the size of the grid, 10 * 4 = 40 for two files. In the
        // object modes it equals total, the number of objects.
        int64_t total, visible;
        // Mode 0 gives each cell to the first state that holds: of the 5 two-file cells 3 go to
        // the amount, 1 to column X, 0 to its reference and the last 1 to the state that holds
        // everywhere. Mode 4 counts each state on its own, so the same cells give 3, 2, 2 and 5.
        std::vector<int64_t> counts;
    };
    // Legends: two-file and one-file [amount >= 20, col/date condition, REF to it, TRUE,
    // missing, only type 5]; matrix [name = Oslo, amount >= 2, missing, only type 5].
    const Case cases[] = {
        {MAP_TWO_FILES, 0, 5, 40, {3, 1, 0, 1, 0, 0}},
        {MAP_TWO_FILES, 4, 5, 40, {3, 2, 2, 5, 0, 0}},
        {MAP_TWO_FILES, 1, 5, 5, {3, 2, 2, 5, 0, 0}},
        {MAP_TWO_FILES, 2, 5, 5, {0, 0, 2, 0, 0, 0}},  // no value assets: no other objects
        {MAP_TWO_FILES, 3, 5, 5, {3, 2, 2, 5, 0, 0}},
        {MAP_SAME_FILE, 0, 10, 10 * 12, {3, 3, 0, 4, 0, 0}},
        {MAP_SAME_FILE, 4, 10, 10 * 12, {3, 3, 3, 10, 0, 0}},
        {MAP_SAME_FILE, 1, 10, 10, {3, 3, 3, 10, 0, 0}},
        {MAP_SAME_FILE, 2, 10, 10, {0, 0, 3, 0, 0, 0}},
        {MAP_SAME_FILE, 3, 10, 10, {3, 3, 3, 10, 0, 0}},
        {MAP_MATRIX, 0, 3, 9, {1, 2, 0, 0}},
        {MAP_MATRIX, 4, 3, 9, {1, 3, 0, 0}},
        {MAP_MATRIX, 1, 4, 4, {2, 3, 0, 0}},  // Oslo holds two row pairs, m1 and m3
        {MAP_MATRIX, 2, 4, 4, {0, 0, 0, 0}},
        {MAP_MATRIX, 3, 4, 4, {2, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + " mode " + std::to_string(c.mode));
        // A fresh request per case, because state only appends and earlier states would stay in
        // the legend.
        auto r = req(c.form, c.mode);
        if (c.form == MAP_MATRIX) {
            state(r.get(), "oslo", {node_cond("name", 4, "Oslo", 0, matrix_.c_str())});
            state(r.get(), "amount", {node_cond("amount", 2, "2", 1, matrix_.c_str())});
        } else {
            state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
            if (c.form == MAP_TWO_FILES)
                state(r.get(), "x", {node_cond("col", 4, "X", 0, cols_.c_str())});
            else
                state(r.get(), "x", {node_cond("date", 2, "2024-01-10", 2, rows_.c_str())});
            // Holds exactly where x holds. It comes later in the legend, so in mode 0 x has
            // already taken its cells and it gets 0.
            state(r.get(), "ref", {node_ref("x")});
            state(r.get(), "all", {node_cond("label", 4, "", 0, rows_.c_str())});
        }
        // An id that no state defines still takes its place in the result, with count 0, so later
        // entries do not shift.
        legend(r.get(), "missing");
        // The root has nothing but an inert node under it. Such a tree holds nowhere, although an
        // empty group could also be read as true.
        state(r.get(), "inert", {node_inner(0, 1, 1), node_inner(DERIVED_NODE_INERT, 0, 0)});
        Counts got = run(r.get());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.total, c.total);
        EXPECT_EQ(got.visible, c.visible);
        EXPECT_EQ(got.counts, c.counts);
    }
}

// A value in Cherry/X, a cell with one data pair, is an object beside the five entities of the
// two-file map: the object modes count it apart from them.
TEST_F(StateCounts, ObjectModesCountAValueOfACellWithDataBesideItsEntity)
{
    std::string va = value_asset("map-1", "Cherry", "X", "obj-1", "price", "5");
    const struct {
        uint8_t mode;
        std::vector<int64_t> counts;  // [price = 5, a row label: data conditions hold on entities]
    } cases[] = {{1, {0, 5}}, {2, {1, 0}}, {3, {1, 5}}};
    // Mode 1 sees only the five entities, mode 2 only the value, and mode 3 both, so its counts
    // are the sums 0 + 1 and 5 + 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = req(MAP_TWO_FILES, c.mode);
        state(r.get(), "price", {node_cond("price", 4, "5", 0, keep(va))});
        state(r.get(), "all", {node_cond("label", 4, "", 0, rows_.c_str())});
        Counts got = run(r.get());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.counts, c.counts);
    }
}

TEST_F(StateCounts, ManualStateWinsAtItsPositionAndAddsBitsInMode4)
{
    for (uint8_t mode : {0, 4}) {
        SCOPED_TRACE(mode);
        auto r = req(MAP_TWO_FILES, mode);
        // Apple/X meets the rules of s2 and s5. s1 has no rule, and the rules of s0, s3 and s4
        // hold on no cell, so the counts below come from this one cell.
        for (int p = 0; p < 6; p++) {
            std::string id = "s" + std::to_string(p);
            if (p == 2 || p == 5)
                state(r.get(), id, {node_cond("label", 4, "Apple", 0, rows_.c_str())});
            else if (p == 1)
                state(r.get(), id, {});  // held by hand only
            else
                state(r.get(), id, {node_cond("amount", 0, "1000", 1, rows_.c_str())});
        }
        // s1 stands before s2, so in mode 0 the cell's position is the smaller of 1 and 2 and s2
        // loses it. In mode 4 the manual bit 1 joins the rule bits 2 and 5.
        manual(r.get(), "Apple", "X", "s1");
        // An id outside the legend has no position and must neither win the cell nor add a bit.
        manual(r.get(), "Apple", "X", "not-in-legend");
        Counts got = run(r.get());
        ASSERT_EQ(got.rc, 0);
        // Apple/X already has data, so the manual rows add no cell to the five.
        EXPECT_EQ(got.total, 5);
        if (mode == 0)
            EXPECT_EQ(got.counts, (std::vector<int64_t>{0, 1, 0, 0, 0, 0}));
        else
            EXPECT_EQ(got.counts, (std::vector<int64_t>{0, 1, 1, 0, 0, 1}));
        manual_.clear();
    }
}

TEST_F(StateCounts, ManualStateOnAnEmptyCellCountsOnlyInCellModesAndOnlyWhenVisible)
{
    for (uint8_t mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mode);
        auto r = req(MAP_TWO_FILES, mode);
        state(r.get(), "hand", {});
        manual(r.get(), "Apple", "Y", "hand");  // Apple/Y has no data pair
        Counts got = run(r.get());
        ASSERT_EQ(got.rc, 0);
        bool cells = mode == 0 || mode == 4;
        // The cell modes add Apple/Y to the five cells with data; an empty cell has no object, so
        // the others stay at 5.
        EXPECT_EQ(got.total, cells ? 6 : 5);
        EXPECT_EQ(got.counts, (std::vector<int64_t>{cells ? 1 : 0}));

        // With only Banana shown, Apple's row is filtered out and the manual state is not counted.
        r->filters[0] = filter(rows_, "label", "Banana");
        r->filter_count = 1;
        got = run(r.get());
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.counts, (std::vector<int64_t>{0}));
        manual_.clear();
    }
}

// Keys meet by letter case and blanks (B/D), and a key that is empty after trimming joins
// nothing (A and C share only blanks): one cell, counted once by cell and by object.
TEST_F(StateCounts, RowsWithAnEmptyKeyNeverJoin)
{
    std::string rows = add_csv("ek_r.csv", "key,label\n  ,A\nk,B\n"), cols = add_csv("ek_c.csv", "key,col\n ,C\nK ,D\n");
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto r = req(MAP_TWO_FILES, mode);
        // Points the two-file request at the small files made above instead of the fixture's own.
        id_bytes(rows, r->row_asset_id);
        id_bytes(cols, r->col_asset_id);
        state(r.get(), "all", {node_cond("label", 4, "", 0, rows.c_str())});
        Counts got = run(r.get());
        EXPECT_EQ(got.rc, 0);
        // If two empty keys matched each other, A/C would be a second cell and this would be 2.
        EXPECT_EQ(got.total, 1);
        EXPECT_EQ(got.counts, (std::vector<int64_t>{1}));
    }
}

TEST_F(StateCounts, VisibleTotalFollowsShowNonMatching)
{
    auto r = req(MAP_TWO_FILES, 0);
    state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
    r->filters[0] = filter(rows_, "label", "Cherry");
    r->filter_count = 1;
    Counts got = run(r.get());
    EXPECT_EQ(got.total, 2);  // Cherry/X and Cherry/Z
    EXPECT_EQ(got.visible, 1 * 4);
    // The same request with one flag changed, so the step from 4 to 40 visible cells comes from
    // the flag alone.
    r->show_non_matching_rows = 1;
    got = run(r.get());
    EXPECT_EQ(got.total, 2);  // the filter still restricts the cells
    EXPECT_EQ(got.visible, 10 * 4);  // every row label the row table holds
}

TEST_F(StateCounts, MatrixIgnoresValueAndRangeFiltersButNotTheStateFilter)
{
    auto r = req(MAP_MATRIX, 4);
    state(r.get(), "amount", {node_cond("amount", 2, "2", 1, matrix_.c_str())});
    Counts plain = run(r.get());
    ASSERT_EQ(plain.counts, (std::vector<int64_t>{3}));
    r->filters[0] = filter(matrix_, "name", "Bergen");
    r->filter_count = 1;
    r->range_filters[0].column = "amount";
    id_bytes(matrix_, r->range_filters[0].file_id);
    r->range_filters[0].min_value = "100";
    r->range_filters[0].column_type = 1;
    r->range_filter_count = 1;
    Counts filtered = run(r.get());
    // Equality with the run before the filters shows that neither the value filter nor the range
    // filter reaches the matrix.
    EXPECT_EQ(filtered.counts, plain.counts);
    EXPECT_EQ(filtered.total, plain.total);

    // The entity key must be DuckDB's own hash of the label, the same function the count statement
    // uses for labels.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        user_ + "', 'label', hash('Oslo'::VARCHAR), 'tagged')"));
    // The two ignored filters stay set, so the drop from 3 cells to 1 is the work of the state
    // filter.
    r->state_filter.active = 1;
    r->state_filter.apply_rows = 1;
    r->state_filter.state_ids[0] = "tagged";
    r->state_filter.count = 1;
    Counts by_state = run(r.get());
    EXPECT_EQ(by_state.total, 1);  // Oslo/Oslo only
    EXPECT_EQ(by_state.counts, (std::vector<int64_t>{1}));
}

TEST_F(StateCounts, EmptyLegendReturnsAtOnce)
{
    auto r = req(MAP_TWO_FILES, 0);
    state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())}, false);
    // Gives the call a manual state it could load, so that the missing table at the end says
    // something.
    manual(r.get(), "Apple", "X", "amount");
    Counts got = run(r.get());
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.total, 0);
    EXPECT_EQ(got.visible, 0);
    EXPECT_TRUE(got.counts.empty());
    EXPECT_EQ(duck_one("SELECT count(*) FROM duckdb_tables() WHERE table_name = '_sc_manual_states'"), "0");
}

// Requests are built from a participant's view on the host; none of these may stop it.
TEST_F(StateCounts, FaultsAreRefusedOrCountedNotFatal)
{
    {
        SCOPED_TRACE("out-of-range mode and authored axis");
        auto r = req(MAP_TWO_FILES, 5);
        state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
        EXPECT_EQ(run(r.get()).rc, -2);
        // The mode is valid again, so the second refusal can only come from the axis.
        r->count_mode = 0;
        r->authored_axis = 3;
        EXPECT_EQ(run(r.get()).rc, -2);
    }
    {
        SCOPED_TRACE("a date that is no date matches nothing");
        auto r = req(MAP_TWO_FILES, 0);
        // A plain cast of this text to a date raises an error in DuckDB and would fail the whole
        // query. The condition has to be false instead, with the five cells still counted.
        state(r.get(), "bad-date", {node_cond("date", 4, "x", 2, rows_.c_str())});
        Counts got = run(r.get());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.total, 5);
        EXPECT_EQ(got.counts, (std::vector<int64_t>{0}));
    }
    {
        SCOPED_TRACE("256 filter values and a 64-id state filter with include-other on a one-file map");
        auto r = req(MAP_SAME_FILE, 0);
        state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
        // Only the first value is a label of the map; the other 255 are there to make the
        // statement long.
        for (int i = 0; i < 256; i++)
            r->filters[i] = filter(rows_, "label", i == 0 ? "Banana" : keep("v" + std::to_string(i)));
        r->filter_count = 256;
        r->state_filter.active = 1;
        r->state_filter.apply_rows = r->state_filter.apply_cols = 1;
        // No label is given any of the 64 states in this test, so Banana's row passes the filter
        // only because labels without a listed state are let in.
        r->state_filter.include_other = 1;
        for (int i = 0; i < 64; i++) r->state_filter.state_ids[i] = keep("st" + std::to_string(i));
        r->state_filter.count = 64;
        Counts got = run(r.get());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.total, 1);  // Banana's one row
        EXPECT_EQ(got.counts, (std::vector<int64_t>{1}));
    }
    {
        SCOPED_TRACE("a manual state the appender refuses");
        auto r = req(MAP_TWO_FILES, 0);
        state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
        // These bytes are not valid UTF-8, which DuckDB does not accept as text. The failure comes
        // while the request is carried out, hence -1 and not the -2 of a malformed request.
        manual(r.get(), "Apple", "X", "\xff\xfe");
        testing::internal::CaptureStderr();
        Counts got = run(r.get());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.rc, -1);
        EXPECT_EQ(got.total, 0);
        manual_.clear();
    }
    {
        SCOPED_TRACE("a statement past its buffer");
        auto r = req(MAP_SAME_FILE, 4);
        state(r.get(), "amount", {node_cond("amount", 2, "20", 1, rows_.c_str())});
        // Each column name is 490 characters plus its index, so the names alone come to more than
        // 125,000 characters.
        for (int i = 0; i < 256; i++)
            r->filters[i] = filter(rows_, keep(std::string(490, 'c') + std::to_string(i)), "v");
        r->filter_count = 256;
        testing::internal::CaptureStderr();
        Counts got = run(r.get());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.rc, -2);
        EXPECT_EQ(got.total, 0);
        EXPECT_TRUE(got.counts.empty());
        // Exactly one line is logged, not one for each piece of text that no longer fits.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST_F(StateCounts, ManualStateTextsAndObjectConditions)
{
    auto r = req(MAP_TWO_FILES, 0);
    state(r.get(), "a", {node_cond("amount", 2, "20", 1, rows_.c_str())});
    // A reference in the middle of the legend, with a quote in its id, tests both the numbering of
    // rule columns and the escaping: the quote is doubled in the expected CASE.
    state(r.get(), "it's", {node_ref("a")});
    state(r.get(), "c", {node_cond("col", 4, "X", 0, cols_.c_str())});
    manual(r.get(), "Apple", "X", "it's");
    const std::string when = "CASE state_id WHEN 'a' THEN 0 WHEN 'it''s' THEN 1 WHEN 'c' THEN 2 ELSE NULL END";
    // In mode 0 a cell's rank is the smaller of its rule position and its manual position.
    // 2147483647 stands in for a missing one: it loses to any legend position, and a cell with
    // neither counts in the total only.
    std::string mode0 = sql(r.get());
    EXPECT_NE(mode0.find(", ManualWinner AS (SELECT row_hash, col_hash, MIN(" + when +
                         ") AS mrank FROM _sc_manual_states GROUP BY row_hash, col_hash)\n"),
              std::string::npos)
        << mode0;
    // The rule columns are not numbered by legend position: the reference comes after the plain
    // conditions, so it reads sm_2 and c reads sm_1. The WHEN order and the ranks 0, 1, 2 must
    // still follow the legend, or the wrong state would win a cell.
    EXPECT_NE(mode0.find("SELECT COUNT(*) AS total, SUM(CASE WHEN ws_rank=0 THEN 1 ELSE 0 END) AS count_sm_0, "
                         "SUM(CASE WHEN ws_rank=1 THEN 1 ELSE 0 END) AS count_sm_1, SUM(CASE WHEN ws_rank=2 THEN 1 "
                         "ELSE 0 END) AS count_sm_2, ((SELECT COUNT(*) FROM RowVisible) * (SELECT COUNT(*) FROM "
                         "ColVisible)) AS visible_total FROM (SELECT LEAST(COALESCE(jd.wrank, 2147483647), "
                         "COALESCE(mw.mrank, 2147483647)) AS ws_rank FROM (SELECT 1 AS present, hash(JD.row_label) AS "
                         "rh, hash(JD.col_label) AS ch, CASE WHEN JD.sm_0 = 1 THEN 0 WHEN JD.sm_2 = 1 THEN 1 WHEN "
                         "JD.sm_1 = 1 THEN 2 ELSE NULL END AS wrank FROM JoinedData JD) jd FULL OUTER JOIN "
                         "ManualWinner mw ON jd.rh=mw.row_hash AND jd.ch=mw.col_hash\n WHERE jd.present = 1 OR "
                         "(EXISTS (SELECT 1 FROM RowVisible rv WHERE hash(rv.row_label)=mw.row_hash) AND EXISTS "
                         "(SELECT 1 FROM ColVisible cv WHERE hash(cv.col_label)=mw.col_hash))\n) sub\n"),
              std::string::npos)
        << mode0;
    EXPECT_EQ(mode0.find("ManualMask"), std::string::npos);

    r->count_mode = 4;
    std::string mode4 = sql(r.get());
    // Each legend position is one bit: it's at position 1 gives 1 << 1 = 2, and bit_or joins
    // several manual states of a cell. An id outside the legend has no position and adds 0.
    EXPECT_NE(mode4.find(", ManualMask AS (SELECT row_hash, col_hash, bit_or(CASE WHEN (" + when +
                         ") IS NOT NULL THEN CAST(1 AS UBIGINT) << (" + when +
                         ") ELSE CAST(0 AS UBIGINT) END) AS mmask FROM _sc_manual_states GROUP BY row_hash, col_hash)\n"),
              std::string::npos)
        << mode4;
    EXPECT_NE(mode4.find(", SUM(CASE WHEN ((cmask >> 1) & 1) = 1 THEN 1 ELSE 0 END) AS count_sm_1"), std::string::npos);
    // After the full join either side can be missing. In SQL a NULL operand makes the whole OR
    // NULL, so without the two COALESCE calls a cell known from one side would lose its bits.
    EXPECT_NE(mode4.find("FROM (SELECT (COALESCE(jd.rule_mask, CAST(0 AS UBIGINT)) | COALESCE(mm.mmask, CAST(0 AS "
                         "UBIGINT))) AS cmask FROM (SELECT 1 AS present, hash(JD.row_label) AS rh, hash(JD.col_label) "
                         "AS ch, (("),
              std::string::npos)
        << mode4;
    // The full join also keeps cells that have only a manual state and no data pair.
    EXPECT_NE(mode4.find(" FROM JoinedData JD) jd FULL OUTER JOIN ManualMask mm ON jd.rh=mm.row_hash AND "
                         "jd.ch=mm.col_hash\n"),
              std::string::npos);
    EXPECT_EQ(mode4.find("ManualWinner"), std::string::npos);

    // Indexed by mode - 1: objects whose id starts with e: are the entities of mode 1, the
    // remaining non-empty ids belong to mode 2, and mode 3 takes both.
    const char* object_conds[] = {"oid LIKE 'e:%'", "oid <> '' AND oid NOT LIKE 'e:%'", "oid <> ''"};
    for (uint8_t mode = 1; mode <= 3; mode++) {
        SCOPED_TRACE(mode);
        r->count_mode = mode;
        std::string text = sql(r.get());
        // The reference state is tested with rn = 1 in place of the object condition, so it counts
        // once per cell whatever the mode. That is why mode 2 in the hand counts gives the
        // reference 2 while the other states get 0.
        EXPECT_NE(text.find(std::string(", SUM(CASE WHEN ((rule_mask >> 0) & 1) = 1 AND (") + object_conds[mode - 1] +
                            ") THEN 1 ELSE 0 END) AS count_sm_0, SUM(CASE WHEN ((rule_mask >> 1) & 1) = 1 AND rn = 1 "
                            "THEN 1 ELSE 0 END) AS count_sm_1, SUM(CASE WHEN ((rule_mask >> 2) & 1) = 1 AND (" +
                            object_conds[mode - 1] + ") THEN 1 ELSE 0 END) AS count_sm_2, COUNT(*) AS visible_total "
                                                     "FROM (SELECT (("),
                  std::string::npos)
            << text;
        // Rows are numbered within each cell by object id, so a cell with several objects has rn =
        // 1 on just one of them.
        EXPECT_NE(text.find(", JD.object_id AS oid, row_number() OVER (PARTITION BY JD.row_label, JD.col_label ORDER "
                            "BY JD.object_id) AS rn FROM JoinedData JD) sub\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("Manual"), std::string::npos);  // object modes ignore manual states
    }
}
