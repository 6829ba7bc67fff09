// ctest-labels: db storage storagefix
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// Opens a Db in a temporary directory and checks its DuckDB side: the prepared statement cache and
// its hash, the replacement of the main connection, the wrappers that catch exceptions, and data
// directories with a question mark in their name. The cache tests ask for texts through get and
// then use entry_of to see which entry holds them, so both the statement and its place are
// checked. DuckCache and DuckConn are two names for this one fixture. TearDown closes the database
// before the dir member is destroyed, so the files are still there while it closes.
struct DuckFixture : testing::Test {
    TempDir dir;
    Db* db = nullptr;
    void SetUp() override
    {
        int rc = 1;
        db = db_create(dir.path().c_str(), &rc);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { db_destroy(db); }

    // Which cached entry holds `sql`, or -1.
    int entry_of(const std::string& sql)
    {
        for (int i = 0; i < DB_DUCK_STMT_CACHE_CAP; i++) {
            const DbDuckStmtEntry& e = db->duck_ctx.cache[i];
            if (e.stmt && sql == e.sql) return i;
        }
        return -1;
    }
    // Prepares the text or finds it in the cache, but does not run it. The statement belongs to
    // the cache, so a caller must not destroy it.
    int get(const std::string& sql, duckdb_prepared_statement* out = nullptr)
    {
        duckdb_prepared_statement stmt;
        int entry;
        int rc = db_duck_cache_get(&db->duck_ctx, sql.c_str(), sql.size(), &stmt, &entry);
        if (out) *out = stmt;
        return rc;
    }
};

// Each n gives a different text with one parameter, such as "SELECT ?::BIGINT + 3;" for 3, so each
// n needs an entry of its own.
std::string text_n(int n) { return "SELECT ?::BIGINT + " + std::to_string(n) + ";"; }

}  // namespace

using DuckCache = DuckFixture;
using DuckConn = DuckFixture;

TEST_F(DuckCache, EightTextsStayCachedAndTheNinthEvictsTheLeastRecentlyUsed)
{
    duckdb_prepared_statement first[8];
    // The cache starts empty and fills in order, so text i lands in entry i. The checks below rely
    // on that.
    for (int i = 0; i < 8; i++) ASSERT_EQ(get(text_n(i), &first[i]), 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(entry_of(text_n(i)), i);

    // Every hit returns the statement prepared the first time.
    for (int i = 0; i < 8; i++) {
        // These hits also renew the order of use: after the loop text 0 is the oldest again, until
        // the next lookup makes it the newest.
        duckdb_prepared_statement again;
        ASSERT_EQ(get(text_n(i), &again), 0);
        EXPECT_EQ(again, first[i]);
    }
    // Text 0 is used again, so text 1 is now the least recently used.
    ASSERT_EQ(get(text_n(0)), 0);
    ASSERT_EQ(get(text_n(8)), 0);
    EXPECT_EQ(entry_of(text_n(1)), -1);
    EXPECT_EQ(entry_of(text_n(8)), 1);  // took the evicted entry
    for (int i : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(entry_of(text_n(i)), i);

    // The cached statement runs with its parameter.
    duckdb_prepared_statement stmt;
    ASSERT_EQ(get(text_n(8), &stmt), 0);
    // Text 8 adds 8 to its parameter, so 34 gives 42.
    duckdb_bind_int64(stmt, 1, 34);
    duckdb_result res;
    ASSERT_EQ(duckdb_execute_prepared(stmt, &res), DuckDBSuccess);
    EXPECT_EQ(duckdb_value_int64(&res, 0, 0), 42);
    duckdb_destroy_result(&res);
}

TEST_F(DuckCache, FailedPrepareEvictsNothingAndDropFreesTheEntry)
{
    for (int i = 0; i < 8; i++) ASSERT_EQ(get(text_n(i)), 0);
    testing::internal::CaptureStderr();
    // The cache is full here. A text that cannot be prepared must not cost a good entry its place,
    // so nothing may be evicted until the new statement exists.
    EXPECT_EQ(get("SELECT * FROM no_such_table WHERE x = ?;"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("duckdb_exec_query: prepare failed: ", 0), 0u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(entry_of(text_n(i)), i);

    db_duck_cache_drop(&db->duck_ctx, 3);
    EXPECT_EQ(entry_of(text_n(3)), -1);
    // Text 0 is the least recently used, yet it stays, because entry 3 was freed just before.
    ASSERT_EQ(get(text_n(9)), 0);
    EXPECT_EQ(entry_of(text_n(9)), 3);  // a free entry goes before any eviction

    db_duck_ctx_reset(&db->duck_ctx);
    for (int i = 0; i < 10; i++) EXPECT_EQ(entry_of(text_n(i)), -1);
    // The counter that orders the entries by use starts again from zero together with the empty
    // cache.
    EXPECT_EQ(db->duck_ctx.tick, 0u);
}

TEST_F(DuckCache, LongestCachedTextIs8191Bytes)
{
    std::string sql = "SELECT ?::BIGINT;";
    // The text has 17 characters so far and the closing "--" adds 2, so the blanks bring the total
    // to DB_DUCK_SQL_CAP - 1, which leaves one byte for the NUL. The dashes start an SQL comment,
    // so the statement stays valid.
    sql += std::string(DB_DUCK_SQL_CAP - 1 - sql.size() - 2, ' ') + "--";
    ASSERT_EQ(sql.size(), (size_t)DB_DUCK_SQL_CAP - 1);
    ASSERT_EQ(get(sql), 0);
    EXPECT_EQ(entry_of(sql), 0);
    std::string longer = sql + " ";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // DuckDB runs threads of its own
    EXPECT_DEATH(get(longer), "db_duck_cache_get: sql exceeds DB_DUCK_SQL_CAP");
}

TEST(DuckHash, FnvStartsFromTheProgramsOwnBasis)
{
    EXPECT_EQ(db_duck_sql_hash("", 0), 1469598103934665603ull);
    // The byte is XORed in before the multiplication, and the product wraps at 64 bits. With no
    // bytes at all the result is the starting value itself.
    EXPECT_EQ(db_duck_sql_hash("a", 1), (1469598103934665603ull ^ 'a') * 1099511628211ull);
}

TEST_F(DuckConn, RecycleReplacesTheMainConnectionAndForgetsItsCaches)
{
    ASSERT_EQ(get(text_n(1)), 0);
    // Non-zero marks are put into the label caches and the counter by hand, so that the zeros
    // found after the recycle prove they were cleared.
    db->duck_ctx.label_slots[0].config_hash = 7;
    db->duck_ctx.label_counts[5].labels_key = 7;
    db->duck_ctx.exec_count = 17;
    ASSERT_EQ(duckdb_query(db->duck_conn, "CREATE TEMP TABLE scratch(v INTEGER);", nullptr), DuckDBSuccess);

    ASSERT_EQ(db_duckdb_recycle(db), 0);
    EXPECT_EQ(db->recycle_generation, 1u);
    // The connection is held both in the Db and in its main context. Both have to name the new
    // one, or later statements would use a closed connection.
    EXPECT_EQ(db->duck_ctx.conn, db->duck_conn);
    EXPECT_EQ(db_duckdb_conn(db), db->duck_conn);
    EXPECT_EQ(entry_of(text_n(1)), -1);
    EXPECT_EQ(db->duck_ctx.label_slots[0].config_hash, 0u);
    EXPECT_EQ(db->duck_ctx.label_counts[5].labels_key, 0u);
    EXPECT_EQ(db->duck_ctx.exec_count, 0);
    // The temporary table died with the old connection; persistent tables remain.
    EXPECT_EQ(duckdb_query(db->duck_conn, "SELECT * FROM scratch;", nullptr), DuckDBError);
    EXPECT_EQ(duckdb_query(db->duck_conn, "SELECT * FROM overlay_added_rows;", nullptr), DuckDBSuccess);
}

TEST(DuckShim, ExceptionsNeverLeaveTheWrappedCalls)
{
    EXPECT_TRUE(db_duckdb_interrupt_safe(nullptr));
    EXPECT_TRUE(db_worker_run_job_safe(nullptr));
    // A job without a callback counts as success, just as a null job does.
    DbWorkerJob job = {};
    EXPECT_TRUE(db_worker_run_job_safe(&job));

    // The lambda captures nothing, so it converts to the plain function pointer that run_cb is.
    job.run_cb = [](DbWorkerJob* j) { j->slot_id = 7; };
    EXPECT_TRUE(db_worker_run_job_safe(&job));
    EXPECT_EQ(job.slot_id, 7);
    EXPECT_EQ(job.cancel, 0);

    struct Case { const char* name; void (*run)(DbWorkerJob*); const char* want; };
    const Case cases[] = {
        {"standard", [](DbWorkerJob*) { throw std::runtime_error("boom"); },
         "qel_db_duckdb_shim: caught std::exception in worker run_cb: boom\n"},
        {"other", [](DbWorkerJob*) { throw 42; },
         "qel_db_duckdb_shim: caught unknown C++ exception in worker run_cb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left cancel at 1, so it is cleared; otherwise the check at the end of
        // the loop would prove nothing.
        job.cancel = 0;
        job.run_cb = c.run;
        testing::internal::CaptureStderr();
        // An exception is turned into a false result, one printed line and a set cancel flag. If
        // it left a thread's function instead, it would end the process.
        EXPECT_FALSE(db_worker_run_job_safe(&job));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
        EXPECT_EQ(job.cancel, 1);
    }
}

TEST_F(DuckConn, InterruptOfAnIdleConnectionReturns)
{
    EXPECT_TRUE(db_duckdb_interrupt_safe(db->duck_conn));
    // The connection stays usable.
    EXPECT_EQ(duckdb_query(db->duck_conn, "SELECT 1;", nullptr), DuckDBSuccess);
}

// DuckDB would read a '?' as the start of a query string and put its log elsewhere.
TEST(DuckOpen, DataDirectoryWithAQuestionMarkOpensWritesAndReopens)
{
    // The question mark has plain text, a key and value, or nothing behind it.
    for (const char* name : {"a?b", "a?b=c", "ends?"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::string data = dir.file(name);
        int rc = 1;
        Db* db = db_create(data.c_str(), &rc);
        ASSERT_EQ(rc, 0);
        // The table is read again after a full close and reopen, so the data must have reached
        // files that the second open finds.
        ASSERT_EQ(duckdb_query(db_duckdb_conn(db), "CREATE TABLE kept AS SELECT 42 AS v;", nullptr), DuckDBSuccess);
        db_destroy(db);
        db = db_create(data.c_str(), &rc);
        ASSERT_EQ(rc, 0);
        duckdb_result r;
        ASSERT_EQ(duckdb_query(db_duckdb_conn(db), "SELECT v FROM kept;", &r), DuckDBSuccess);
        EXPECT_EQ(duckdb_value_int64(&r, 0, 0), 42);
        duckdb_destroy_result(&r);
        db_destroy(db);
        struct stat st;
        EXPECT_EQ(stat((data + "/data.db").c_str(), &st), 0);
        int entries = 0;
        // A path cut at the question mark would leave a file or directory such as "a" next to the
        // real one, and it would be counted here.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != name;
        EXPECT_EQ(entries, 0);  // nothing beside the data directory
    }
}
