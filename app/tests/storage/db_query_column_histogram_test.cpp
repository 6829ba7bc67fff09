// ctest-labels: serve storage
#include "storage/db_query_column_histogram.h"

#include "storage/db_overlay.h"
#include "storage/db_query_column_range.h"
#include "storage/db_serve.h"
#include "support/serve_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Checks the histogram and range queries on small CSV files loaded through the fixture: as
// ingested, after edits, and with input they must turn down. Type 1 reads the column's text as
// numbers and type 2 as dates. Both calls answer 0 on success, -2 for arguments they refuse and -1
// for a query that fails. An edit reaches the queries only through the serve object, so it needs a
// build before it is measured.
class ColumnStats : public ServeDbTest {
protected:
    // The non-zero bins as bin -> count.
    std::map<int, uint32_t> bins(const std::string& id, const char* column, int32_t type, int* rc,
                                 uint32_t* max_count)
    {
        uint32_t counts[DB_COLUMN_HISTOGRAM_BINS];
        *rc = db_get_column_histogram(db_, id.c_str(), column, type, DB_COLUMN_HISTOGRAM_BINS, counts, max_count);
        std::map<int, uint32_t> out;
        for (int i = 0; i < DB_COLUMN_HISTOGRAM_BINS; i++)
            if (counts[i]) out[i] = counts[i];
        return out;
    }
};

TEST_F(ColumnStats, HistogramBinsAndRange)
{
    struct Case {
        const char* name;
        const char* csv;  // one column "v"
        int32_t type;
        std::map<int, uint32_t> want;
        uint32_t want_max;
        const char* want_min;
        const char* want_max_text;
    };
    // The bin is the value's place between minimum and maximum: of 1, 2 and 3 the middle one lies
    // halfway and goes to bin 25, while the maximum goes to the last bin, 49, not one past it.
    // Near 1e17 doubles are 16 apart, so with -1e17 as minimum 0.5 and 1 both round to the top of
    // the range and share bin 49.
    const Case cases[] = {
        {"three numbers and a word", "v\n1\n2\n3\nabc\n", 1, {{0, 1}, {25, 1}, {49, 1}}, 1, "1.0", "3.0"},
        {"rounding past the last bin", "v\n-1e17\n0.5\n1\n", 1, {{0, 1}, {49, 2}}, 2, "-1e+17", "1.0"},
        {"all equal", "v\n4\n4\n4\n", 1, {{0, 3}}, 3, "4.0", "4.0"},
        {"nothing converts", "v\nx\n\n", 1, {}, 0, "", ""},
        {"dates", "v\n2024-01-01\n2024-01-11\n2024-01-06\n", 2, {{0, 1}, {25, 1}, {49, 1}}, 1, "2024-01-01",
         "2024-01-11"},
        // Cells that convert to no finite value are left out like cells that do not convert.
        {"not-a-number and infinities", "v\n1\nNaN\n2\ninf\n3\n-Infinity\n", 1, {{0, 1}, {25, 1}, {49, 1}}, 1,
         "1.0", "3.0"},
        {"infinite dates", "v\n2024-01-01\ninfinity\n2024-01-11\n-infinity\n2024-01-06\n", 2,
         {{0, 1}, {25, 1}, {49, 1}}, 1, "2024-01-01", "2024-01-11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = add_csv(std::string(c.name) + ".csv", c.csv, "");  // text: the cast is the query's
        // No case expects -9 or 99, so an output the query leaves unset fails the checks below.
        int rc = -9;
        uint32_t max_count = 99;
        EXPECT_EQ(bins(id, "v", c.type, &rc, &max_count), c.want);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(max_count, c.want_max);
        char lo[32] = "?", hi[32] = "?";
        EXPECT_EQ(db_get_column_range(db_, id.c_str(), "v", c.type, lo, sizeof lo, hi, sizeof hi), 0);
        EXPECT_STREQ(lo, c.want_min);
        EXPECT_STREQ(hi, c.want_max_text);
    }
}

TEST_F(ColumnStats, ReadsTheServeObjectWithItsEdits)
{
    std::string id = add_csv("n.csv", "say \"q\",name\n1,a\n2,b\n", "say \"q\":1");
    ASSERT_EQ(db_delete_label_row(db_, id.c_str(), "name", "b"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "say \"q\"", nullptr, "11"), 0);
    // Without this build the range would still be 1.0 to 2.0; with it the row of 2 is gone and 11
    // has come in.
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    char lo[32], hi[32];
    ASSERT_EQ(db_get_column_range(db_, id.c_str(), "say \"q\"", 1, lo, sizeof lo, hi, sizeof hi), 0);
    EXPECT_STREQ(lo, "1.0");
    EXPECT_STREQ(hi, "11.0");
}

TEST_F(ColumnStats, RefusedAndFailedQueriesReturnTheirCodes)
{
    std::string id = add_csv("t.csv", "v\n1\n", "");
    char lo[32] = "?", hi[32] = "?";
    uint32_t counts[DB_COLUMN_HISTOGRAM_BINS];
    uint32_t max_count = 7;
    // Text columns and empty names are refused.
    EXPECT_EQ(db_get_column_range(db_, id.c_str(), "v", 0, lo, sizeof lo, hi, sizeof hi), -2);
    EXPECT_EQ(db_get_column_range(db_, "", "v", 1, lo, sizeof lo, hi, sizeof hi), -2);
    EXPECT_EQ(db_get_column_histogram(db_, id.c_str(), "", 1, DB_COLUMN_HISTOGRAM_BINS, counts, &max_count), -2);
    // A column or data file that is not there is a failure, not an empty column.
    EXPECT_EQ(db_get_column_range(db_, id.c_str(), "missing", 1, lo, sizeof lo, hi, sizeof hi), -1);
    EXPECT_STREQ(lo, "");
    // A well-formed id passes the argument check, so here it is the query that fails: -1, not -2.
    EXPECT_EQ(db_get_column_histogram(db_, "00000000-0000-4000-8000-000000000000", "v", 2, DB_COLUMN_HISTOGRAM_BINS,
                                      counts, &max_count),
              -1);
    EXPECT_EQ(max_count, 0u);
    // An id that is not an id never reaches the SQL.
    EXPECT_EQ(db_get_column_range(db_, "x; DROP TABLE t; --", "v", 1, lo, sizeof lo, hi, sizeof hi), -2);
    EXPECT_EQ(db_get_column_histogram(db_, "x' OR 1=1 --", "v", 1, DB_COLUMN_HISTOGRAM_BINS, counts, &max_count), -2);
    // A name too long for the fixed query text.
    std::string longname(200, 'n');
    EXPECT_EQ(db_get_column_histogram(db_, id.c_str(), longname.c_str(), 1, DB_COLUMN_HISTOGRAM_BINS, counts,
                                      &max_count),
              -1);
    // A wrong bin count has no return code but ends the process, so gtest runs the call in a child
    // process.
    EXPECT_DEATH(db_get_column_histogram(db_, id.c_str(), "v", 1, 49, counts, &max_count),
                 "bins must equal DB_COLUMN_HISTOGRAM_BINS");
}

}  // namespace
