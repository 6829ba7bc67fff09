// ctest-labels: queries labels db
#include "queries/db_value_assets.h"

#include "core/arena.h"
#include "storage/qel_db.h"
#include "support/serve_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Stores single cell values with plain SQL, has the code under test turn a scope's values into one
// wide table, and reads that table back. value() writes the stored rows, asset() gets or creates
// the id that stands for a scope, db_build_value_serve_table fills the table belonging to that id,
// and columns_of() lists its columns. The values have to be in place before the build, as the
// table holds what the build found. Return codes, ids and the lines printed for left-out names are
// checked along the way.
class ValueAssets : public ServeDbTest {
protected:
    Arena arena_ = {};
    // The base version is hidden by this override, so it must be called explicitly or its own
    // cleanup would not run.
    void TearDown() override
    {
        arena_free(&arena_);
        ServeDbTest::TearDown();
    }
    // Gives every inserted row its own id: v0, v1, v2 and so on.
    int seq_ = 0;
    // The arguments are pasted into the SQL text unescaped, so a caller must double a single quote
    // itself.
    void value(const std::string& scope, int64_t row, int64_t col, const std::string& object, int kind,
               const std::string& name, const std::string& text, const std::string& file = "")
    {
        sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, kind, value_name, "
                    "value_text, file_name) VALUES ('v" + std::to_string(seq_++) + "', '" + user_ + "', " +
                    std::to_string(row) + ", " + std::to_string(col) + ", '" + scope + "', '" + object + "', " +
                    std::to_string(kind) + ", '" + name + "', '" + text + "', '" + file + "')");
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    std::string asset(const char* scope)
    {
        uint8_t id[16];
        EXPECT_EQ(db_value_asset_get_or_create(db_, &arena_, user_.c_str(), scope, id), 0);
        return db_uuid_to_str(&arena_, id);
    }
    // Sorted by position in the table, not by name, so a test can check the column order too.
    std::vector<std::string> columns_of(const std::string& id)
    {
        std::vector<std::string> out;
        for (auto& r : duck_rows("SELECT column_name FROM duckdb_columns() WHERE table_name = '" + serve_name(id) +
                                 "' ORDER BY column_index"))
            out.push_back(r[0]);
        return out;
    }
};

TEST_F(ValueAssets, FindCreateAndLookUp)
{
    uint8_t id[16], again[16];
    // A plain find creates nothing: a scope without an asset gives -3, and a user id that cannot
    // be read gives -2.
    EXPECT_EQ(value_asset_find(db_, &arena_, user_.c_str(), "map-1", id), -3);
    EXPECT_EQ(value_asset_find(db_, &arena_, "not an id", "map-1", id), -2);
    ASSERT_EQ(db_value_asset_get_or_create(db_, &arena_, user_.c_str(), "map-1", id), 0);
    // The second call must find the first call's asset instead of adding another, hence the equal
    // ids.
    ASSERT_EQ(db_value_asset_get_or_create(db_, &arena_, user_.c_str(), "map-1", again), 0);
    EXPECT_EQ(memcmp(id, again, 16), 0);
    // Room for the 36 characters of a UUID in text form and the closing zero.
    char global[37];
    db_value_asset_global_lookup(db_, &arena_, user_.c_str(), global);
    // Having no global asset yet is reported as an empty string.
    EXPECT_STREQ(global, "");
    std::string g = asset("global");
    db_value_asset_global_lookup(db_, &arena_, user_.c_str(), global);
    EXPECT_EQ(std::string(global), g);

    // Only the user's own value assets list columns.
    DbValueAssetColumns cols;
    std::string upload = add_csv("data.csv", "a\n1\n");
    EXPECT_EQ(db_get_value_asset_columns(db_, &arena_, user_.c_str(), upload.c_str(), &cols), -3);
    // Another user's asset gives the same -3 as an asset of the wrong sort.
    EXPECT_EQ(db_get_value_asset_columns(db_, &arena_, other_user_.c_str(), g.c_str(), &cols), -3);
    EXPECT_EQ(db_get_value_asset_columns(db_, &arena_, user_.c_str(), g.c_str(), &cols), 0);
    // The asset exists but no table was built for it, which counts as success with no columns.
    EXPECT_EQ(cols.count, 0);
}

TEST_F(ValueAssets, AScopeWithoutValuesGivesTheKeyColumnsOnly)
{
    std::string id = asset("map-1");
    // Starts at a value that is neither 0 nor 1, so the check below proves that the call wrote to
    // it.
    uint8_t has = 9;
    ASSERT_EQ(db_value_asset_has_values(db_, user_.c_str(), "map-1", &has), 0);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(db_build_value_serve_table(db_, &arena_, user_.c_str(), id.c_str(), "map-1"), 0);
    EXPECT_EQ(columns_of(id), (std::vector<std::string>{"row_hash", "col_hash", "object_id"}));
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id)), "0");
}

// DuckDB names columns ignoring letter case: a second "price" would become "price_1" and
// conditions on it would silently read the wrong column, so it is left out with a line.
TEST_F(ValueAssets, NamesTypesQuotesAndCollisions)
{
    value("map-1", 1, 2, "", 1, "Price", "10");
    // Same cell as the line above but another object, so it becomes a row of its own: 10 for the
    // empty object, 12 for o1.
    value("map-1", 1, 2, "o1", 1, "Price", "12");
    value("map-1", 3, 4, "", 1, "price", "11");
    // Clashes with a key column of the wide table, so it is left out as well.
    value("map-1", 1, 2, "", 0, "object_id", "x");
    value("map-1", 1, 2, "", 1, "Mixed", "5");
    // Mixed now has two kinds, 1 and 0; its column falls back to type 0, which can hold both 5 and
    // five.
    value("map-1", 3, 4, "", 0, "Mixed", "five");
    // The text is empty here; the wide table shows the file name in its place.
    value("map-1", 1, 2, "", 3, "Doc", "", "report.pdf");
    value("map-1", 1, 2, "", 0, "it''s \"q\"", "quoted");
    value("map-2", 1, 2, "", 0, "Other scope", "no");
    std::string id = asset("map-1");
    testing::internal::CaptureStderr();
    ASSERT_EQ(db_build_value_serve_table(db_, &arena_, user_.c_str(), id.c_str(), "map-1"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("'price' left out"), std::string::npos) << err;
    EXPECT_NE(err.find("'object_id' left out"), std::string::npos) << err;
    EXPECT_EQ(columns_of(id),
              (std::vector<std::string>{"row_hash", "col_hash", "object_id", "Doc", "Mixed", "Price", "it's \"q\""}));
    // Row 3 has NULL under Price: the 11 stored as price is dropped, not merged. An empty
    // object_id stays an empty string, while a missing value is NULL.
    EXPECT_EQ(duck_rows("SELECT row_hash, object_id, \"Doc\", \"Mixed\", \"Price\", \"it's \"\"q\"\"\" FROM " +
                        serve_name(id) + " ORDER BY 1, 2"),
              (std::vector<std::vector<std::string>>{{"1", "", "report.pdf", "5", "10", "quoted"},
                                                     {"1", "o1", "NULL", "NULL", "12", "NULL"},
                                                     {"3", "", "NULL", "five", "NULL", "NULL"}}));
    DbValueAssetColumns cols;
    ASSERT_EQ(db_get_value_asset_columns(db_, &arena_, user_.c_str(), id.c_str(), &cols), 0);
    // The key columns are not counted: 7 columns in the table less 3 keys leaves 4.
    ASSERT_EQ(cols.count, 4);
    EXPECT_STREQ(cols.names[2], "Price");
    EXPECT_EQ(std::vector<int>(cols.types, cols.types + 4), (std::vector<int>{0, 0, 1, 0}));
}

TEST_F(ValueAssets, TheGlobalTableTakesEveryScopeAndTheGreaterText)
{
    value("map-1", 1, 2, "", 0, "Note", "alpha");
    // Same cell and name as in map-1, so the two texts compete for one place; beta sorts after
    // alpha and wins.
    value("map-2", 1, 2, "", 0, "Note", "beta");
    value("map-2", 5, 6, "", 0, "Extra", "e");
    std::string id = asset("global");
    uint64_t gen = db_->dataset_generation;
    ASSERT_EQ(db_build_value_serve_table(db_, &arena_, user_.c_str(), id.c_str(), "*"), 0);
    // One build raises the generation by exactly one.
    EXPECT_EQ(db_->dataset_generation, gen + 1);
    EXPECT_EQ(duck_rows("SELECT row_hash, \"Extra\", \"Note\" FROM " + serve_name(id) + " ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"1", "NULL", "beta"}, {"5", "e", "NULL"}}));
}

TEST_F(ValueAssets, ThreeHundredNamesKeepTheFirst256)
{
    // The numbers have four digits throughout, n1000 to n1299, so text order and number order
    // agree.
    for (int i = 0; i < 300; i++) value("map-1", 1, 2, "", 0, "n" + std::to_string(1000 + i), "v");
    std::string id = asset("map-1");
    testing::internal::CaptureStderr();
    ASSERT_EQ(db_build_value_serve_table(db_, &arena_, user_.c_str(), id.c_str(), "map-1"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("has > 256 value names; wide table truncated to 256 columns"), std::string::npos);
    std::vector<std::string> cols = columns_of(id);
    ASSERT_EQ(cols.size(), 3u + 256u);
    // The 256th name counting from n1000 is n1255.
    EXPECT_EQ(cols.back(), "n1255");
}
