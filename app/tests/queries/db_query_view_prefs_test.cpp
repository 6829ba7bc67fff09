// ctest-labels: model db
#include "queries/db_query_view_prefs.h"

#include "support/map_db_fixture.h"

#include <math.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using ViewPrefsQuery = MapDbTest;

// Upserts the same map id twice: the first call fills the timeline and the offset, the second
// passes null for both and must replace the row instead of keeping old values. The checks select
// without WHERE, so they rely on the table holding one row.
TEST_F(ViewPrefsQuery, UpsertWithoutTimelineOrOffsetClearsThem)
{
    MapTimelinePrefs t = {"asset", "day", 2, "2024-01-01", nullptr, 3, 1};
    const float off[2] = {5.5f, -2};
    ASSERT_EQ(db_map_view_prefs_upsert(db_, "m1", 1, &t, off), 0);
    // In SQL a NULL operand makes the whole || result NULL, so the null upper bound has to be
    // stored as empty text: day, 2, nothing, the bar, 3 and 5.5 join to day2|35.5.
    EXPECT_EQ(sqlite_one("SELECT timeline_column || timeline_column_type || timeline_value_to || '|' || "
                         "timeline_interval_kind || mc_offset_x FROM map_view_prefs;"),
              "day2|35.5");
    ASSERT_EQ(db_map_view_prefs_upsert(db_, "m1", 0, nullptr, nullptr), 0);
    EXPECT_EQ(sqlite_one("SELECT decoupled || timeline_asset_id || timeline_column || timeline_column_type || "
                         "timeline_interval_kind || timeline_open || mc_offset_x || mc_offset_y FROM map_view_prefs;"),
              "00000.00.0");
    EXPECT_DEATH(db_map_view_prefs_upsert(db_, "m1", 0, nullptr, (const float[2]){NAN, 0}),
                 "db_map_view_prefs_upsert: mc offset_x is NaN");
}

TEST_F(ViewPrefsQuery, LoadStopsAtTheCapacityAndNormalisesBytes)
{
    for (int i = 0; i < 5; i++) ASSERT_EQ(db_map_view_prefs_upsert(db_, ("m" + std::to_string(i)).c_str(), 1, nullptr, nullptr), 0);
    std::vector<MapViewPrefs> buf(2);
    MapViewPrefs* p = buf.data();
    int count = -1;
    // Five rows are stored but the array holds two: the load stops there and still returns 0.
    ASSERT_EQ(db_map_view_prefs_load_all(db_, &p, &count, 2), 0);
    EXPECT_EQ(count, 2);

    sqlite_exec("DELETE FROM map_view_prefs;");
    std::string long_id(80, 'x');
    // Plain SQL goes round the upsert. 300 and -1 do not fit an unsigned byte and are read as 0;
    // the texts are cut to 63 and 31 characters.
    sqlite_exec("INSERT INTO map_view_prefs (map_id, timeline_interval_kind, timeline_column_type, timeline_value_from) "
                "VALUES ('" + long_id + "', 300, -1, '" + std::string(40, '9') + "');");
    ASSERT_EQ(db_map_view_prefs_load_all(db_, &p, &count, 2), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(p[0].map_id), long_id.substr(0, 63));
    EXPECT_EQ(std::string(p[0].timeline_value_from), std::string(31, '9'));
    EXPECT_EQ(p[0].timeline_interval_kind, 0);
    EXPECT_EQ(p[0].timeline_column_type, 0);

    MapViewPrefs* none = nullptr;
    EXPECT_EQ(db_map_view_prefs_load_all(db_, &none, &count, 0), 0);
    EXPECT_EQ(count, 0);
}

}  // namespace
