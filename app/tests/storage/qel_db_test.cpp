// ctest-labels: db storage storagefix datasurvival durable
#include "storage/db.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

// True for folders as well as files. A stat that fails for another reason, such as a parent that
// can't be searched, also reads as false.
static bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the first column of the first row as text, so callers cast numbers to VARCHAR in the
// SQL. A failed query gives "(failed)" and a missing value "(null)", so neither can pass for a
// real answer in a comparison.
static std::string duck_text(duckdb_connection conn, const char* sql)
{
    duckdb_result r;
    std::string out = "(failed)";
    if (duckdb_query(conn, sql, &r) == DuckDBSuccess) {
        char* v = duckdb_value_varchar(&r, 0, 0);
        out = v ? v : "(null)";
        // The C API hands out this string as an allocation of its own; it is copied into out
        // before being freed here.
        duckdb_free(v);
    }
    // Runs after a failed query too, because the result then still owns the error text.
    duckdb_destroy_result(&r);
    return out;
}

TEST(DbHandle, FreshDirectoryOpensBothDatabasesWithTheirSettings)
{
    TempDir dir;
    std::string data = dir.file("a/b/data");  // parents are made too
    // Starts at a value that is not success, so a db_create that never wrote rc would fail the
    // check below.
    int rc = 1;
    Db* db = db_create(data.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(db->is_open);
    EXPECT_STREQ(db_get_data_dir(db), data.c_str());
    EXPECT_TRUE(exists(data + "/brindlecot.db"));
    EXPECT_TRUE(exists(data + "/data.db"));
    // Opening points the calling thread's context pointers into this handle. After db_destroy they
    // must be null again, or the thread would keep using contexts of a closed handle.
    EXPECT_EQ(tls_sqlite_ctx, &db->sqlite_ctx);
    EXPECT_EQ(tls_duck_ctx, &db->duck_ctx);

    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_sqlite_conn(db), "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ((const char*)sqlite3_column_text(s, 0), "wal");
    sqlite3_finalize(s);
    // Unlike WAL mode, which is stored in the database file, foreign key enforcement belongs to a
    // connection, so it has to be asked on the handle's own connection.
    ASSERT_EQ(sqlite3_prepare_v2(db_sqlite_conn(db), "PRAGMA foreign_keys", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);

    duckdb_connection c = db_duckdb_conn(db);
    // DuckDB reads MB as powers of ten and prints powers of two: 256,000,000 / 1,048,576 is about
    // 244.1.
    EXPECT_EQ(duck_text(c, "SELECT current_setting('max_memory')"), "244.1 MiB");  // 256MB
    EXPECT_EQ(duck_text(c, "SELECT current_setting('threads')::VARCHAR"), "2");
    EXPECT_EQ(duck_text(c, "SELECT current_setting('preserve_insertion_order')::VARCHAR"), "false");
    // The same conversion: 16,000,000,000 / 1,073,741,824 is about 14.9.
    EXPECT_EQ(duck_text(c, "SELECT current_setting('checkpoint_threshold')"), "14.9 GiB");  // 16GB

    db_destroy(db);
    EXPECT_EQ(tls_sqlite_ctx, nullptr);
    EXPECT_EQ(tls_duck_ctx, nullptr);
    // Destroyed handles can be created again.
    db = db_create(data.c_str(), &rc);
    EXPECT_EQ(rc, 0);
    db_destroy(db);
}

// Nested folders of `len` characters in all, so that no single name passes the file
// system's 255-byte limit.
static std::string long_path(const std::string& base, size_t len)
{
    std::string p = base;
    while (p.size() + 101 < len) p += "/" + std::string(100, 'd');
    // The last name takes up what is left. With a base of 20 characters and len 490, the loop
    // stops at 424 and this adds a slash and 65 letters. The base must be shorter than len, since
    // the subtraction is unsigned and would wrap.
    return p + "/" + std::string(len - p.size() - 1, 'e');
}

// SQLite's Unix layer keeps full paths below 512 bytes with room for a "-journal" suffix, so
// "/brindlecot.db" leaves 490 characters for the directory; longer ones up to 511 are refused
// in order, with -5.
TEST(DbHandle, LongDataDirectoriesOpenUpToTheFileSystemLimitAnd512IsRefused)
{
    TempDir dir;
    std::string at490 = long_path(dir.path(), 490);
    int rc = 1;
    Db* db = db_create(at490.c_str(), &rc);
    EXPECT_EQ(rc, 0);
    db_destroy(db);

    EXPECT_TRUE(db_datadir_fits(at490.c_str()));
    // One more and the journal's name would not fit: refused with the plain sentence, as is the
    // demo's folder of that length.
    std::string at491 = long_path(dir.path(), 491), at499 = long_path(dir.path(), 499);
    // 491 characters plus 14 for "/brindlecot.db" plus 8 for "-journal" make 513, one over the
    // limit; 490 gives exactly 512.
    EXPECT_FALSE(db_datadir_fits(at491.c_str()));
    testing::internal::CaptureStderr();
    db = db_create(at499.c_str(), &rc);
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -5);
    EXPECT_NE(told.find("The data folder path is too long (499 characters)"), std::string::npos) << told;
    db_destroy(db);

    std::string at511 = long_path(dir.path(), 511);
    testing::internal::CaptureStderr();
    db = db_create(at511.c_str(), &rc);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -5);
    EXPECT_NE(err.find("sqlite_open_apply: sqlite3_open_v2("), std::string::npos);
    db_destroy(db);

    // Lengthens the last folder name, which has at most 100 characters, so only the total length
    // can be the cause of the refusal.
    std::string at512 = at511 + "f";
    testing::internal::CaptureStderr();
    db = db_create(at512.c_str(), &rc);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -2);
    // A failed open still returns a handle that can be read, so callers destroy it on the failure
    // path as well.
    EXPECT_FALSE(db->is_open);
    // Comparing the whole output shows that the length check stops the open before either database
    // gets to report anything.
    EXPECT_EQ(err, "db_open: data_dir too long (512 >= 512)\n");
    db_destroy(db);
}

TEST(DbHandle, DatabasePathHasExactlyOneSlashBeforeTheFileName)
{
    struct Case { const char* dir; const char* want; };
    const Case cases[] = {
        {"/d", "/d/brindlecot.db"},
        {"/d/", "/d/brindlecot.db"},
        {"/d///", "/d/brindlecot.db"},
        {"/d\\", "/d\\/brindlecot.db"},  // a backslash is a name character here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        char out[DB_PATH_CAP];
        ASSERT_EQ(db_path_in_dir(out, c.dir, "brindlecot.db"), 0);
        EXPECT_STREQ(out, c.want);
    }
    char out[DB_PATH_CAP];
    std::string long_dir(DB_PATH_CAP - 14, 'x');  // with "/brindlecot.db" exactly DB_PATH_CAP
    // The joined text would fill the buffer completely and leave no room for the terminating zero,
    // so this is the shortest directory that has to be refused.
    EXPECT_EQ(db_path_in_dir(out, long_dir.c_str(), "brindlecot.db"), -2);
}

TEST(DbHandle, OldDuckDbFileAndItsLogMoveToTheNewName)
{
    TempDir dir;
    // A crash-consistent pair: the database and its unflushed log, copied while open.
    std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    duckdb_database ddb;
    duckdb_config cfg;
    duckdb_create_config(&cfg);
    // A threshold this high keeps DuckDB from folding the log into the database file by itself,
    // which would leave no log to move.
    duckdb_set_config(cfg, "checkpoint_threshold", "16GB");
    ASSERT_EQ(duckdb_open_ext((src + "/x.duckdb").c_str(), &ddb, cfg, nullptr), DuckDBSuccess);
    duckdb_destroy_config(&cfg);
    duckdb_connection con;
    duckdb_connect(ddb, &con);
    // The checkpoint comes first, so the table and its row are written after it and exist only in
    // the log.
    duckdb_query(con, "CHECKPOINT; CREATE TABLE kept(v INTEGER); INSERT INTO kept VALUES (7);", nullptr);
    std::string data = dir.file("data");
    std::filesystem::create_directories(data);
    ASSERT_TRUE(exists(src + "/x.duckdb.wal"));
    // Both copies are taken before the disconnect and close below, because a clean close folds the
    // log into the database and removes it.
    std::filesystem::copy_file(src + "/x.duckdb", data + "/data.duckdb");
    std::filesystem::copy_file(src + "/x.duckdb.wal", data + "/data.duckdb.wal");
    duckdb_disconnect(&con);
    duckdb_close(&ddb);

    testing::internal::CaptureStderr();
    int rc = 1;
    Db* db = db_create(data.c_str(), &rc);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_NE(err.find("db_duckdb: renamed data.duckdb -> data.db\n"), std::string::npos);
    // The 7 was only in the log, so reading it proves that the log moved along with the database
    // and was replayed under the new name.
    EXPECT_EQ(duck_text(db_duckdb_conn(db), "SELECT v::VARCHAR FROM kept"), "7");
    db_destroy(db);
    EXPECT_FALSE(exists(data + "/data.duckdb"));
    EXPECT_FALSE(exists(data + "/data.duckdb.wal"));
    EXPECT_TRUE(exists(data + "/data.db"));
}

TEST(DbHandle, WhenBothNamesExistTheNewOneIsUsedAndNothingMoves)
{
    TempDir dir;
    int rc = 1;
    Db* db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    // This table marks the file with the new name, so the later query can tell which file was
    // opened.
    duckdb_query(db_duckdb_conn(db), "CREATE TABLE current_one(v INTEGER);", nullptr);
    db_destroy(db);
    // Written only after the handle is closed. If this text were moved over data.db, the next open
    // would fail.
    write_file(dir.file("data.duckdb"), "not a database");

    db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    // An empty table counts as "0"; with any other file in use the table would be missing and the
    // answer would be "(failed)".
    EXPECT_EQ(duck_text(db_duckdb_conn(db), "SELECT count(*)::VARCHAR FROM current_one"), "0");
    db_destroy(db);
    EXPECT_EQ(read_file(dir.file("data.duckdb")), "not a database");
}

TEST(DbHandle, HomeBecomesDuckDbHomeWithQuotesDoubled)
{
    TempDir dir;
    const char* old_home = getenv("HOME");
    // Copied because setenv may invalidate the text getenv returned. Afterwards old_home serves
    // only to tell whether HOME was set at all.
    std::string saved = old_home ? old_home : "";
    // The apostrophe would end a SQL string literal early unless it is doubled, as in 'it''s
    // home'; the setting must read back with a single one.
    std::string home = dir.path() + "/it's home";
    setenv("HOME", home.c_str(), 1);
    int rc = 1;
    Db* db = db_create(dir.file("data").c_str(), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(duck_text(db_duckdb_conn(db), "SELECT current_setting('home_directory')"), home);
    // A new main connection gets it again.
    ASSERT_EQ(db_duckdb_recycle(db), 0);
    // The connection is fetched again, because the recycle replaced the one used above.
    EXPECT_EQ(duck_text(db_duckdb_conn(db), "SELECT current_setting('home_directory')"), home);
    db_destroy(db);
    if (old_home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
}

TEST(DbHandle, ForeignOrBlockedFilesFailTheOpenAndStayUntouched)
{
    TempDir dir;
    write_file(dir.file("brindlecot.db"), std::string(4096, 'z'));
    // Starts at 0 here, the opposite of the tests that expect success, so an rc left unwritten
    // cannot pass for the expected failure.
    int rc = 0;
    testing::internal::CaptureStderr();
    Db* db = db_create(dir.path().c_str(), &rc);
    testing::internal::GetCapturedStderr();
    // sqlite3_open_v2 does not read the file's header, so a foreign file is noticed only when the
    // first statement runs.
    EXPECT_EQ(rc, -1);  // the first pragma finds no database
    EXPECT_FALSE(db->is_open);
    EXPECT_EQ(tls_sqlite_ctx, nullptr);
    db_destroy(db);
    EXPECT_EQ(read_file(dir.file("brindlecot.db")), std::string(4096, 'z'));

    // A file where a folder of the path should be.
    write_file(dir.file("plain"), "x");
    testing::internal::CaptureStderr();
    db = db_create(dir.file("plain/data").c_str(), &rc);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -5);
    EXPECT_NE(err.find("exists but is not a directory"), std::string::npos);
    db_destroy(db);

    // A foreign analytics file: SQLite opened first, both are closed again.
    TempDir dir2;
    write_file(dir2.file("data.db"), std::string(8192, 'q'));
    testing::internal::CaptureStderr();
    db = db_create(dir2.path().c_str(), &rc);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -5);
    EXPECT_NE(err.find("db_duckdb_open: duckdb_open_ext("), std::string::npos);
    // The handle must not keep the SQLite connection when the second database fails, or a
    // half-open handle would remain.
    EXPECT_EQ(db->sqlite, nullptr);
    EXPECT_EQ(tls_sqlite_ctx, nullptr);
    db_destroy(db);
}

// Opens `data` in a child process as a user without special rights (root writes anywhere),
// with standard error going to `log`; the child exits 0 when the open returned `want_rc`.
// The child is a fresh run of the test, so it finds this run's paths in the environment.
static void open_as_plain_user(const std::string& data, const std::string& log, int want_rc)
{
    // The child runs the test from its start with temporary folders of its own. Without this check
    // it would replace the inherited paths with those and open the wrong folder. want_rc needs no
    // such passing, as the child reaches the same case in the same loop.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {  // the parent run
        setenv("BRINDLECOT_TEST_OPEN_DIR", data.c_str(), 1);
        setenv("BRINDLECOT_TEST_OPEN_LOG", log.c_str(), 1);
    }
    // The log is opened before the rights are dropped, since the plain user may not create files
    // beside the data folder. Groups go before the user id, because the right to change them is
    // lost with it. Exit codes tell the failures apart: 4 for the log, 3 for dropping rights, 1
    // for a different rc. _exit does not flush streams, hence the explicit flush.
    EXPECT_EXIT(
        {
            if (!freopen(getenv("BRINDLECOT_TEST_OPEN_LOG"), "w", stderr)) _exit(4);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                   setresuid(65534, 65534, 65534) != 0))
                _exit(3);
            int rc = 0;
            db_create(getenv("BRINDLECOT_TEST_OPEN_DIR"), &rc);
            fflush(stderr);
            _exit(rc == want_rc ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

static std::string last_line(const std::string& text)
{
    size_t end = text.size();
    if (end && text[end - 1] == '\n') end--;
    // Searching from end - 1 skips the newline that closes the text. For "a\nb\n", end drops from
    // 4 to 3, the search finds the newline at 1, and the result is "b". Text without an earlier
    // newline is returned whole, and empty text stays empty.
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// A data folder with both databases made, open to every user, with `damage` done to one file.
static void damaged_folder(const std::string& d, const char* file, const std::function<void(const std::string&)>& damage)
{
    int rc = 1;
    // The handle is closed before the damage is done, so the bytes change in files that nothing
    // holds open.
    db_destroy(db_create(d.c_str(), &rc));
    // The plain user needs to write to the folder as well as the files, since SQLite creates its
    // log files beside the database. Otherwise the open would fail on permissions and not on the
    // damage.
    chmod(d.c_str(), 0777);
    chmod((d + "/data.db").c_str(), 0666);
    chmod((d + "/brindlecot.db").c_str(), 0666);
    damage(d + file);
}

// `n` bytes of `byte` written at `offset` of the file.
static void overwrite(const std::string& path, long offset, size_t n, char byte)
{
    // "r+b" changes bytes in place; a "w" mode would empty the file first.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
    std::string bytes(n, byte);
    ASSERT_EQ(fwrite(bytes.data(), 1, n, f), n);
    fclose(f);
}

TEST(DbHandle, ReadOnlyOrDamagedDataEndsWithOnePlainSentenceNamingThePath)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const char* const damaged =
        " is damaged or is not a Brindlecot database. Restore it from a backup, or move it out of the data folder to "
        "start with an empty one.";
    struct Case {
        const char* name;
        // Has to make the data folder itself, as the loop passes a path that does not exist yet.
        std::function<void(const std::string& data)> prepare;
        const char* file;  // named by the sentence; empty: the folder
        // Joined directly to the path, hence the leading space in each sentence.
        const char* sentence;
        int rc;
    };
    const Case cases[] = {
        {"read-only folder", [](const std::string& d) { mkdir(d.c_str(), 0555); }, "",
         " is read-only: Brindlecot needs to write its databases there.", -5},
        {"read-only application database",
         [](const std::string& d) {
             int rc = 1;
             db_destroy(db_create(d.c_str(), &rc));
             chmod(d.c_str(), 0777);
             chmod((d + "/data.db").c_str(), 0666);
             // Only this file loses its write permission; the folder and the other database stay
             // writable, so the sentence must name the file and not the folder.
             chmod((d + "/brindlecot.db").c_str(), 0444);
         },
         "/brindlecot.db", " is read-only: Brindlecot needs to write to it.", -1},
        {"damaged application database",
         [](const std::string& d) {
             mkdir(d.c_str(), 0777);
             // The mode given to mkdir is cut by the umask, for example 0777 to 0755 under 022;
             // chmod sets it in full.
             chmod(d.c_str(), 0777);
             write_file(d + "/brindlecot.db", std::string(4096, 'z'));
             chmod((d + "/brindlecot.db").c_str(), 0666);
         },
         "/brindlecot.db", damaged, -1},
        {"damaged analytics database",
         [](const std::string& d) {
             mkdir(d.c_str(), 0777);
             chmod(d.c_str(), 0777);
             write_file(d + "/data.db", std::string(8192, 'q'));
             chmod((d + "/data.db").c_str(), 0666);
         },
         "/data.db", damaged, -5},
        // Damage past the headers.
        {"truncated application database",
         [](const std::string& d) {
             // Keeps the first two 4096-byte pages, so the header is intact and the loss shows
             // only when a later page is needed.
             damaged_folder(d, "/brindlecot.db", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 8192), 0); });
         },
         "/brindlecot.db", damaged, -1},
        {"malformed application database",
         [](const std::string& d) {
             // Leaves pages 1 and 2 alone and overwrites the 40 pages after them, from byte 8192
             // on.
             damaged_folder(d, "/brindlecot.db", [](const std::string& f) { overwrite(f, 2 * 4096, 40 * 4096, '\xFF'); });
         },
         "/brindlecot.db", damaged, -1},
        {"application database damaged past the pages a start reads",
         [](const std::string& d) {
             damaged_folder(d, "/brindlecot.db", [](const std::string& f) {
                 sqlite3* c = nullptr;
                 ASSERT_EQ(sqlite3_open_v2(f.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
                 sqlite3_stmt* st = nullptr;
                 // The page where a table starts depends on how the schema was built, so it is
                 // looked up and not fixed here.
                 sqlite3_prepare_v2(c, "SELECT rootpage FROM sqlite_master WHERE name = 'notes';", -1, &st, nullptr);
                 ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
                 long page = sqlite3_column_int(st, 0);
                 sqlite3_finalize(st);
                 sqlite3_close(c);
                 // SQLite numbers pages from 1, so page 5 would start at byte 16384. The lookup
                 // connection is already closed at this point.
                 overwrite(f, (page - 1) * 4096, 4096, '\xFF');
             });
         },
         "/brindlecot.db", damaged, -5},
        {"analytics database with a bad checksum",
         [](const std::string& d) {
             // Starts at byte 16384, past DuckDB's three 4096-byte headers, which end at 12288.
             // The headers still read well and the fault lies in a data block.
             damaged_folder(d, "/data.db", [](const std::string& f) { overwrite(f, 3 * 4096 + 4096, 2000, 'Z'); });
         },
         "/data.db", damaged, -5},
        {"truncated analytics database",
         [](const std::string& d) {
             // 20000 bytes keep the headers, which end at 12288, but cut off the data after them.
             damaged_folder(d, "/data.db", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 20000), 0); });
         },
         "/data.db", damaged, -5},
        {"empty analytics database",
         [](const std::string& d) {
             // A file of zero bytes must be reported as damaged, not taken for a database still to
             // be filled.
             damaged_folder(d, "/data.db", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); });
         },
         "/data.db", damaged, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The plain user must be able to pass through this parent folder to reach the data folder.
        chmod(dir.path().c_str(), 0755);
        std::string data = dir.file("data");
        c.prepare(data);
        // Kept outside the data folder, so it can be written even when that folder is read-only.
        std::string log = dir.file("stderr.txt");
        open_as_plain_user(data, log, c.rc);
        std::string what = c.file[0] ? "The database file " + data + c.file : "The data folder " + data;
        std::string err = read_file(log);
        EXPECT_EQ(last_line(err), what + c.sentence) << err;
        // The first and last newline differ only if there are at least two lines, so some text
        // came before the final sentence.
        EXPECT_NE(err.find('\n'), err.rfind('\n')) << "the database's own text comes first: " << err;
    }
}

TEST(DbHandleDeathTest, OnlyOneHandleAndOnlyItsOwnPointer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // DuckDB runs threads of its own
    TempDir dir;
    EXPECT_DEATH(
        {
            int rc;
            db_create(dir.path().c_str(), &rc);
            db_create(dir.path().c_str(), &rc);
        },
        "db_create: only one Db is supported");
    // A zeroed handle that db_create did not return: each call below must stop on it and not work
    // with its null connections.
    Db other = {};
    EXPECT_DEATH(db_destroy(&other), "db_destroy: foreign Db pointer");
    EXPECT_DEATH(db_get_data_dir(&other), "db_get_data_dir: db is not open");
    EXPECT_DEATH(db_duckdb_conn(&other), "db_duckdb_conn: db is not open");
    EXPECT_DEATH(db_open(&other, ""), "db_open: data_dir is empty");
    db_destroy(nullptr);  // no-op
}

TEST(DbUuid, TextFormRoundTripsAndRejectsEveryMalformedText)
{
    Arena arena = {};
    const uint8_t id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    // Bytes are printed in array order with no swapping: 01 23 45 67 becomes "01234567". 16 bytes
    // give 32 digits, and four dashes bring the text to 36 characters.
    EXPECT_STREQ(db_uuid_to_str(&arena, id), "01234567-89ab-cdef-fedc-ba9876543210");

    uint8_t out[16];
    ASSERT_EQ(db_uuid_from_str("01234567-89AB-CDEF-FEDC-BA9876543210", out), 0);  // either case
    EXPECT_EQ(memcmp(out, id, 16), 0);
    EXPECT_STREQ(db_uuid_to_str(&arena, out), "01234567-89ab-cdef-fedc-ba9876543210");

    struct Case { const char* name; const char* text; };
    // The dash and digit cases all keep 36 characters, so a length check alone would let them
    // through.
    const Case bad[] = {
        {"35 characters", "01234567-89ab-cdef-fedc-ba987654321"},
        {"37 characters", "01234567-89ab-cdef-fedc-ba98765432100"},
        {"dash moved", "0123456-789ab-cdef-fedc-ba9876543210"},
        {"dash replaced", "01234567089ab-cdef-fedc-ba9876543210"},
        {"non-hex digit", "01234567-89ab-cdef-fedc-ba987654321g"},
        {"dash in a digit place", "01234567-89ab-cdef-fedc-ba98765432-0"},
        {"empty", ""},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        // Refilled for each case. In the cases whose error sits at the end, a parser that stored
        // bytes as it read them would already have put 0x01 in the first one.
        memset(out, 0xAA, 16);
        EXPECT_EQ(db_uuid_from_str(c.text, out), -2);
        EXPECT_EQ(out[0], 0xAA);  // untouched on failure
    }
    // The texts returned by db_uuid_to_str belong to the arena, so they are released here together
    // and not one by one.
    arena_free(&arena);
}
