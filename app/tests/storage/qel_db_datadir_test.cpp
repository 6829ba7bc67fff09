// ctest-labels: db storage
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Creates, loads and renames the identity of a database, then checks the stored row as well as the
// values handed back. The user id has to be a version 4 UUID that survives a reopen, and a row
// with an empty user id gives way to a new identity. identity_row returns the row count, a colon
// and user_id|display_name, so a second row shows up as clearly as a changed one. On an empty
// table the aggregate still yields one row, with a NULL text, and the result is "0:"; "(none)"
// means that the query gave no row.
std::string identity_row(Db* db)
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_sqlite_conn(db), "SELECT count(*), group_concat(user_id || '|' || display_name) FROM app_identity", -1, &s, nullptr);
    std::string out = "(none)";
    if (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 1);
        out = std::to_string(sqlite3_column_int(s, 0)) + ":" + (t ? (const char*)t : "");
    }
    sqlite3_finalize(s);
    return out;
}

// Takes the 36-character lower-case form alone. The parse result says nothing about letter case,
// so capitals are looked for separately in the text.
bool is_v4_text(const char* id)
{
    if (strlen(id) != 36) return false;
    uint8_t bytes[16];
    if (db_uuid_from_str(id, bytes) != 0) return false;
    for (const char* p = id; *p; p++) {
        if (*p >= 'A' && *p <= 'F') return false;
    }
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0x43
    // >> 4 is 4, and 0x85 >> 6 is 2.
    return (bytes[6] >> 4) == 4 && (bytes[8] >> 6) == 2;
}

}  // namespace

TEST(DbIdentity, CreatedOnceAndReturnedUnchangedOnEveryLaterStart)
{
    TempDir dir;
    // Starts at 1 so that the check for 0 proves db_create wrote it.
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    char user[37];
    char name[64];
    testing::internal::CaptureStdout();
    ASSERT_EQ(db_identity_load(db, user, sizeof user, name, sizeof name), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_v4_text(user)) << user;
    EXPECT_STREQ(name, "");
    EXPECT_EQ(said, std::string("Created new identity ") + user + "\n");
    std::string first = user;
    ASSERT_EQ(db_identity_set_display_name(db, "Ada"), 0);
    // The database is closed first, so the second load has to find the identity in the data
    // directory and not in memory.
    db_destroy(db);

    db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(db_identity_load(db, user, sizeof user, name, sizeof name), 0);
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(user, first);
    EXPECT_STREQ(name, "Ada");
    EXPECT_EQ(said, "Loaded identity " + first + "\n");

    ASSERT_EQ(db_identity_set_display_name(db, nullptr), 0);  // NULL stores the empty text
    EXPECT_EQ(identity_row(db), "1:" + first + "|");
    db_destroy(db);
}

TEST(DbIdentity, RowWithoutUserIdIsReplacedAndCopiesAreCutToTheirBuffers)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    // A row is present but its user id is empty. The load must not take it as an identity, and the
    // name "Someone" has to go with it.
    ASSERT_EQ(db_sqlite_exec(db, "INSERT INTO app_identity (id, user_id, display_name) VALUES (1, '', 'Someone');"), 0);
    char user[37];
    char name[64];
    testing::internal::CaptureStdout();
    ASSERT_EQ(db_identity_load(db, user, sizeof user, name, sizeof name), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_v4_text(user));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(identity_row(db), std::string("1:") + user + "|");

    std::string long_name(100, 'n');
    ASSERT_EQ(db_identity_set_display_name(db, long_name.c_str()), 0);  // stored whole
    // Eight bytes hold seven characters and the NUL, so 100 letters come back as seven while the
    // table keeps all 100.
    char small[8];
    testing::internal::CaptureStdout();
    ASSERT_EQ(db_identity_load(db, user, sizeof user, small, sizeof small), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(small, "nnnnnnn");
    EXPECT_EQ(identity_row(db), std::string("1:") + user + "|" + long_name);

    GTEST_FLAG_SET(death_test_style, "threadsafe");  // DuckDB runs threads of its own
    // 36 bytes would hold the id text but not its NUL; 37 is the least that is accepted.
    EXPECT_DEATH(db_identity_load(db, user, 36, name, sizeof name), "db_identity_load: user_id_cap too small");
    EXPECT_DEATH(db_identity_load(db, user, sizeof user, name, 0), "db_identity_load: name_cap is zero");
    db_destroy(db);
}
