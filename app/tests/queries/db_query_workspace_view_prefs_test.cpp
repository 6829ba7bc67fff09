// ctest-labels: model db
#include "queries/db_query_workspace_view_prefs.h"

#include "support/map_db_fixture.h"

#include <math.h>
#include <gtest/gtest.h>

namespace {

using WorkspaceViewPrefsQuery = MapDbTest;

TEST_F(WorkspaceViewPrefsQuery, DefaultsAndStoredValues)
{
    // Nines differ from the defaults, so a call that returns 0 without writing its outputs is
    // noticed.
    float x = 9, y = 9, s = 9;
    ASSERT_EQ(db_workspace_view_prefs_get(db_, "ws", &x, &y, &s), 0);
    // 0 * 100 + 0 * 10 + 1 is 1, so one comparison covers the three defaults.
    EXPECT_EQ(x * 100 + y * 10 + s, 1.0f) << "0, 0, 1 without a row";
    ASSERT_EQ(db_workspace_view_prefs_upsert(db_, "ws", 3.5f, -4, 2), 0);
    ASSERT_EQ(db_workspace_view_prefs_get(db_, "ws", &x, &y, &s), 0);
    EXPECT_EQ(x, 3.5f);
    EXPECT_EQ(y, -4.0f);
    EXPECT_EQ(s, 2.0f);
    // A stored scale of -1 is read as 1; the repair is per value, so the row's offsets are still
    // used.
    sqlite_exec("UPDATE workspace_view_prefs SET scale = -1;");
    ASSERT_EQ(db_workspace_view_prefs_get(db_, "ws", &x, &y, &s), 0);
    EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(x, 3.5f) << "the offsets stay";
    // NaN reaches the database as NULL; the row's REPLACE puts the column default in its place.
    ASSERT_EQ(db_workspace_view_prefs_upsert(db_, "ws", NAN, 6, 1), 0);
    ASSERT_EQ(db_workspace_view_prefs_get(db_, "ws", &x, &y, &s), 0);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 6.0f);
    // A NaN offset is accepted above, but a NaN scale or an empty workspace id ends the program.
    // EXPECT_DEATH runs the call in a child process, so the test goes on.
    EXPECT_DEATH(db_workspace_view_prefs_upsert(db_, "ws", 0, 0, NAN), "scale must be positive");
    EXPECT_DEATH(db_workspace_view_prefs_upsert(db_, "", 0, 0, 1), "workspace_id_str is empty");
}

}  // namespace
