// ctest-labels: chrome mapview
// The timeline's caches of a participant's column answers: insertion-order eviction, updates in
// place, failures that clear the values, and names longer than their fields.
#include "mapview/ui_timeline.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

// Feeds column answers straight into the timeline's two caches, one for ranges and one for
// histograms, and reads the stored entries back by position and by asset and column. The caches
// outlive a single test, so the fixture empties them on both sides and positions can be asserted
// from zero. A non-zero status argument stands for a failed query and goes through the same calls
// as a success.
class TimelineCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ui_timeline_caches_clear(); }
    void TearDown() override { ui_timeline_caches_clear(); }
};

TEST_F(TimelineCacheTest, TheThirtyThirdColumnPushesOutTheFirstInsertedEvenAfterItsUpdate)
{
    // Thirty-two entries fill the range cache exactly, so the next new column has to push one out.
    for (int i = 1; i <= 32; i++)
        ui_timeline_column_range_resp("asset", ("c" + std::to_string(i)).c_str(), 1, 0, "1", "9");
    // An update in place keeps c1 first in line.
    EXPECT_EQ(ui_timeline_column_range_resp("asset", "c1", 2, 0, "0", "5"), UI_TIMELINE_STATUS_ANSWERED);
    ASSERT_EQ(ui_timeline_range_count(), 32u);
    // The new type shows that the update landed in c1's own slot at position 0.
    EXPECT_EQ(ui_timeline_range_at(0)->column_type, 2);
    ui_timeline_column_range_resp("asset", "c33", 1, 0, "1", "9");
    ASSERT_EQ(ui_timeline_range_count(), 32u);
    // With c1 gone each entry moves up one: position 0 holds c2 and position 31 holds c33.
    for (uint32_t i = 0; i < 32; i++)
        EXPECT_EQ(std::string(ui_timeline_range_at(i)->column), "c" + std::to_string(i + 2)) << i;
    EXPECT_EQ(ui_timeline_range_find("asset", "c1"), nullptr);
}

TEST_F(TimelineCacheTest, AFailureAfterASuccessClearsTheValues)
{
    uint32_t bins[UI_TIMELINE_BINS];
    // The bins run from 1 to 50 and sum to 50 * 51 / 2 = 1275, the total passed below. The last
    // bin is non-zero, so the zero expected in it later can only come from clearing.
    for (int i = 0; i < UI_TIMELINE_BINS; i++) bins[i] = (uint32_t)i + 1;
    ui_timeline_column_range_resp("a", "when", 2, 0, "2020-01-01", "2024-12-31");
    ui_timeline_column_histogram_resp("a", "when", 2, 0, bins, UI_TIMELINE_BINS, 1275);
    EXPECT_EQ(ui_timeline_column_range_resp("a", "when", 2, 8, "", ""), UI_TIMELINE_STATUS_FAILED);
    // The bins pointer is null while the bin count keeps its full value, so a failed answer must
    // be stored without reading the bins.
    ui_timeline_column_histogram_resp("a", "when", 2, 8, nullptr, UI_TIMELINE_BINS, 0);
    ASSERT_EQ(ui_timeline_range_count(), 1u);
    const TimelineRangeEntry* r = ui_timeline_range_at(0);
    EXPECT_EQ(r->status, UI_TIMELINE_STATUS_FAILED);
    EXPECT_STREQ(r->min, "");
    EXPECT_STREQ(r->max, "");
    ASSERT_EQ(ui_timeline_hist_count(), 1u);
    const TimelineHistEntry* h = ui_timeline_hist_at(0);
    EXPECT_EQ(h->status, UI_TIMELINE_STATUS_FAILED);
    EXPECT_EQ(h->total, 0);
    EXPECT_EQ(h->counts[49], 0u);
}

static std::string repeat(const char* piece, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += piece;
    return s;
}

TEST_F(TimelineCacheTest, LongNamesAndValuesAreCutAtACharacterAndStillMatchThemselves)
{
    struct Case {
        const char* name;
        std::string column;
        size_t stored;
    };
    const Case cases[] = {
        {"70 ASCII bytes", std::string(70, 'x'), 63},
        // 35 two-byte characters: the 63rd byte would split the 32nd, so 31 whole ones stay.
        {"two-byte characters", repeat("\xc3\xa9", 35), 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_timeline_caches_clear();
        ui_timeline_column_range_resp("asset", c.column.c_str(), 1, 0, std::string(40, '7').c_str(), "9");
        // The full name is passed again, so the lookup has to cut it as the insert did. Comparing
        // the uncut name with the stored one would add a second entry.
        ui_timeline_column_range_resp("asset", c.column.c_str(), 1, 0, "1", "9");
        ASSERT_EQ(ui_timeline_range_count(), 1u) << "the second answer finds the first entry";
        const TimelineRangeEntry* e = ui_timeline_range_at(0);
        EXPECT_EQ(strlen(e->column), c.stored);
        EXPECT_EQ(ui_timeline_range_find("asset", c.column.c_str()), e);
    }
    ui_timeline_caches_clear();
    ui_timeline_column_range_resp("asset", "col", 1, 0, std::string(40, '7').c_str(), "9");
    // Forty digits go in and 31 stay, so values have a shorter limit than the 63 bytes of a name.
    EXPECT_EQ(std::string(ui_timeline_range_at(0)->min), std::string(31, '7'));
}
