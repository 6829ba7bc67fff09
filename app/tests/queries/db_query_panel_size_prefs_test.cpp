// ctest-labels: uikit db
#include "queries/db_query_panel_size_prefs.h"

#include "support/db_fixture.h"

#include <math.h>
#include <sqlite3.h>
#include <string>

// Checks how panel sizes are stored, read and deleted, with one row for each panel name. Writes go
// through the queries, while row reads the table with separate SQL, so an error shared by the
// upsert and the get cannot hide itself. Rows that the upsert would refuse are inserted by hand to
// test the get alone. A missing or unusable size reads as 0 by 0 with a success code, a failed
// statement returns -1, and bad arguments end the process.
class PanelSizePrefs : public DbTest {
protected:
    // Reads a stored row with SQL of its own; false when there is none.
    bool row(const char* name, double* w, double* h)
    {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_sqlite_conn(db_), "SELECT width, height FROM panel_size_prefs WHERE panel_name = ?;",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
        bool found = sqlite3_step(st) == SQLITE_ROW;
        // The comma joins both assignments under the if, so w and h keep their old values when no
        // row is found.
        if (found) *w = sqlite3_column_double(st, 0), *h = sqlite3_column_double(st, 1);
        sqlite3_finalize(st);
        return found;
    }
};

TEST_F(PanelSizePrefs, UpsertReplacesGetReadsBackAndDeleteRemovesOnlyThatPanel)
{
    ASSERT_EQ(db_panel_size_prefs_upsert(db_, "data", 320.5f, 240.0f), 0);
    ASSERT_EQ(db_panel_size_prefs_upsert(db_, "states", 100.0f, 90.0f), 0);
    // The second write for "data" must replace 320.5 by 240. The fractions used are exact in
    // binary, so floats and doubles can be compared for equality.
    ASSERT_EQ(db_panel_size_prefs_upsert(db_, "data", 400.0f, 300.25f), 0);
    double w = 0, h = 0;
    ASSERT_TRUE(row("data", &w, &h));
    EXPECT_EQ(w, 400.0);
    EXPECT_EQ(h, 300.25);

    // Starting from -1 shows that the get really writes both outputs; below, a missing row must
    // turn them into 0.
    float fw = -1, fh = -1;
    EXPECT_EQ(db_panel_size_prefs_get(db_, "data", &fw, &fh), 0);
    EXPECT_EQ(fw, 400.0f);
    EXPECT_EQ(fh, 300.25f);

    EXPECT_EQ(db_panel_size_prefs_delete(db_, "data"), 0);
    EXPECT_FALSE(row("data", &w, &h));
    EXPECT_TRUE(row("states", &w, &h));
    EXPECT_EQ(db_panel_size_prefs_delete(db_, "data"), 0);  // no row: still success

    fw = fh = -1;
    EXPECT_EQ(db_panel_size_prefs_get(db_, "data", &fw, &fh), 0);
    EXPECT_EQ(fw, 0.0f);
    EXPECT_EQ(fh, 0.0f);
    EXPECT_EQ(db_panel_size_prefs_get(db_, "", &fw, &fh), 0);  // an empty name finds nothing
}

TEST_F(PanelSizePrefs, RowsWithoutTwoPositiveNumbersReadAsNoSize)
{
    // 1e-300 is positive as a double but becomes 0 as a float, so the check has to hold after the
    // narrowing. 'wide' is text in a number column.
    ASSERT_EQ(db_sqlite_exec(db_, "INSERT INTO panel_size_prefs VALUES ('zero', 0, 50), ('neg', 50, -1),"
                                  " ('text', 'wide', 50), ('tiny', 1e-300, 50), ('ok', 12, 34);"),
              0);
    for (const char* name : {"zero", "neg", "text", "tiny"}) {
        SCOPED_TRACE(name);
        float w = -1, h = -1;
        EXPECT_EQ(db_panel_size_prefs_get(db_, name, &w, &h), 0);
        EXPECT_EQ(w, 0.0f);
        EXPECT_EQ(h, 0.0f);
    }
    float w = 0, h = 0;
    EXPECT_EQ(db_panel_size_prefs_get(db_, "ok", &w, &h), 0);
    EXPECT_EQ(w, 12.0f);
    EXPECT_EQ(h, 34.0f);
}

TEST_F(PanelSizePrefs, AFailedStepIsReportedAndReturnsMinusOne)
{
    ASSERT_EQ(db_panel_size_prefs_upsert(db_, "x", 5, 6), 0);
    // The triggers make the statements fail while they run, not while they are prepared. BEFORE
    // INSERT fires even though "x" already has a row.
    ASSERT_EQ(db_sqlite_exec(db_, "CREATE TRIGGER no_sizes BEFORE INSERT ON panel_size_prefs"
                                  " BEGIN SELECT RAISE(ABORT, 'sizes are read-only'); END;"
                                  "CREATE TRIGGER keep_sizes BEFORE DELETE ON panel_size_prefs"
                                  " BEGIN SELECT RAISE(ABORT, 'sizes are kept'); END;"),
              0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_panel_size_prefs_upsert(db_, "x", 10, 10), -1);
    EXPECT_EQ(db_panel_size_prefs_delete(db_, "x"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db_panel_size_prefs_upsert: step failed: sizes are read-only"), std::string::npos) << err;
    EXPECT_NE(err.find("db_panel_size_prefs_delete: step failed: sizes are kept"), std::string::npos) << err;
    // The old row is still there, and the statements work again afterwards.
    float w = 0, h = 0;
    EXPECT_EQ(db_panel_size_prefs_get(db_, "x", &w, &h), 0);
    EXPECT_EQ(w, 5.0f);
    ASSERT_EQ(db_sqlite_exec(db_, "DROP TRIGGER no_sizes; DROP TRIGGER keep_sizes;"), 0);
    // Succeeds only if the failed run left the upsert statement usable.
    EXPECT_EQ(db_panel_size_prefs_upsert(db_, "x", 10, 11), 0);
    EXPECT_EQ(db_panel_size_prefs_get(db_, "x", &w, &h), 0);
    EXPECT_EQ(h, 11.0f);
}

// Each call dies in a child process, so db_ stays usable for the next line.
TEST_F(PanelSizePrefs, MisuseIsFatal)
{
    float w, h;
    EXPECT_DEATH(db_panel_size_prefs_upsert(db_, "", 1, 1), "db_panel_size_prefs_upsert: panel_name is empty");
    EXPECT_DEATH(db_panel_size_prefs_upsert(db_, "p", 0, 1), "db_panel_size_prefs_upsert: width must be positive");
    // Every comparison with NAN is false, so a test for "zero or less" would let it pass; the
    // check must demand a value above zero.
    EXPECT_DEATH(db_panel_size_prefs_upsert(db_, "p", 1, NAN), "db_panel_size_prefs_upsert: height must be positive");
    EXPECT_DEATH(db_panel_size_prefs_get(db_, "p", nullptr, &h), "db_panel_size_prefs_get: out_width is NULL");
    EXPECT_DEATH(db_panel_size_prefs_get(nullptr, "p", &w, &h), "db_panel_size_prefs_get: db is NULL");
    EXPECT_DEATH(db_panel_size_prefs_delete(db_, ""), "db_panel_size_prefs_delete: panel_name is empty");
}
