// ctest-labels: db storage
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

TEST(DbHandle, FreshDirectoryOpensBothDatabasesAtCurrentVersion)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.file("data").c_str(), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(db->is_open);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_sqlite_conn(db), "SELECT version FROM schema_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 66);
    sqlite3_finalize(s);
    db_destroy(db);
}
