// ctest-labels: ingest storage
#include "storage/db.h"
#include "storage/qel_db_bulk.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_sqlgen.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// Runs statements on a real DuckDB through duckdb_exec_query and checks parameter binding, the
// statement cache, what is printed on failure, interruption, and the key tables that
// db_bulk_populate fills. A test writes its text and parameters into a SqlBuf, executes it, reads
// the result and destroys it. The fixture supplies one buffer per test, and a test that goes on to
// another statement in that buffer calls sql_buf_init first, or the new text would be added to the
// old. The cache helpers look straight into the main context's entries, so a test can tell whether
// a text was kept.
class DuckExec : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        sb_.reset(new SqlBuf);
        sql_buf_init(sb_.get());
    }

    // Cache entries of the main context holding `sql`, and entries in use.
    int cached(const std::string& sql) const
    {
        int n = 0;
        // A null statement marks a free entry, so it is tested before the text is compared.
        for (const DbDuckStmtEntry& e : db_->duck_ctx.cache)
            if (e.stmt && sql == e.sql) n++;
        return n;
    }
    int cache_in_use() const
    {
        int n = 0;
        for (const DbDuckStmtEntry& e : db_->duck_ctx.cache) n += e.stmt != nullptr;
        return n;
    }

    // Parameters are matched to the question marks by position: the first push fills the first
    // one, and so on.
    void bind_i64(SqlBuf* sb, int64_t v)
    {
        SqlParamValue p;
        p.i64 = v;
        push_param(sb, SQL_PARAM_BIGINT, p);
    }

    std::unique_ptr<SqlBuf> sb_;
};

// Copies the value out before it destroys the result, so it can be called once per result and
// nothing may read the result afterwards.
int64_t first_i64(duckdb_result* r)
{
    int64_t v = duckdb_value_int64(r, 0, 0);
    duckdb_destroy_result(r);
    return v;
}

}  // namespace

TEST_F(DuckExec, BindsEveryParameterKind)
{
    // Six question marks for the six pushes below, in the same order. The first and last ask IS
    // NULL, because a NULL could not be told from a default value by reading it back.
    sql_append(sb_.get(), "SELECT ? IS NULL, ?, ?, ?, ?, ? IS NULL");
    SqlParamValue v = {};
    push_param(sb_.get(), SQL_PARAM_NULL, v);
    v.text = "héllo";
    push_param(sb_.get(), SQL_PARAM_VARCHAR, v);
    // Minus 2^40 does not fit in 32 bits, so a binding that narrowed the value would be noticed.
    v.i64 = -(int64_t{1} << 40);
    push_param(sb_.get(), SQL_PARAM_BIGINT, v);
    v.f64 = 2.5;
    push_param(sb_.get(), SQL_PARAM_DOUBLE, v);
    // The largest unsigned value does not fit in a signed 64-bit integer, so it shows that the
    // unsigned kind has a binding of its own.
    v.u64 = UINT64_MAX;
    push_param(sb_.get(), SQL_PARAM_UBIGINT, v);
    // A VARCHAR parameter without a text is bound as NULL, not as an empty string.
    v.text = nullptr;
    push_param(sb_.get(), SQL_PARAM_VARCHAR, v);
    duckdb_result r;
    ASSERT_EQ(duckdb_exec_query(db_, sb_.get(), &r), 0);
    EXPECT_TRUE(duckdb_value_boolean(&r, 0, 0));
    char* s = duckdb_value_varchar(&r, 1, 0);
    EXPECT_STREQ(s, "héllo");
    duckdb_free(s);
    EXPECT_EQ(duckdb_value_int64(&r, 2, 0), -(int64_t{1} << 40));
    EXPECT_EQ(duckdb_value_double(&r, 3, 0), 2.5);
    EXPECT_EQ(duckdb_value_uint64(&r, 4, 0), UINT64_MAX);
    EXPECT_TRUE(duckdb_value_boolean(&r, 5, 0));
    duckdb_destroy_result(&r);
}

TEST_F(DuckExec, ParameterisedTextsGoThroughTheCacheAndShortOnesRunDirectly)
{
    // The counter is compared with its value at the start, since it need not be zero here. Two
    // prepared runs and one direct run add 3.
    int before = db_->duck_ctx.exec_count;
    for (int i = 0; i < 2; i++) {
        sql_buf_init(sb_.get());
        sql_append(sb_.get(), "SELECT ? + 1");
        // The text stays the same and the parameter changes, 41 then 42, giving 42 then 43. The
        // second answer shows that the cached statement was bound anew.
        bind_i64(sb_.get(), 41 + i);
        duckdb_result r;
        ASSERT_EQ(duckdb_exec_query(db_, sb_.get(), &r), 0);
        EXPECT_EQ(first_i64(&r), 42 + i);
    }
    EXPECT_EQ(cached("SELECT ? + 1"), 1);  // prepared once, used twice

    sql_buf_init(sb_.get());
    sql_append(sb_.get(), "SELECT 7");
    duckdb_result r;
    ASSERT_EQ(duckdb_exec_query(db_, sb_.get(), &r), 0);
    EXPECT_EQ(first_i64(&r), 7);
    EXPECT_EQ(cached("SELECT 7"), 0);
    EXPECT_EQ(db_->duck_ctx.exec_count, before + 3);
}

TEST_F(DuckExec, AnEightKilobyteTextIsPreparedForOneExecutionOnly)
{
    Arena arena = {};
    SqlBuf big;
    // The buffer gets its room from an arena, because the inline storage cannot hold 8192
    // characters and the NUL.
    sql_buf_init_arena(&big, &arena, 16384);
    sql_append(&big, "SELECT ? * 2 /*");
    // The opening has 15 characters and the closing 2, so the padding is 8175 and the whole text
    // 8192. That is one more than the longest text the cache takes. The padding sits in an SQL
    // comment and leaves the result at 21 * 2.
    std::string pad(8192 - strlen("SELECT ? * 2 /*") - 2, 'p');
    sql_append(&big, pad.c_str());
    sql_append(&big, "*/");
    ASSERT_EQ(big.len, 8192);
    bind_i64(&big, 21);
    int in_use = cache_in_use();
    duckdb_result r;
    ASSERT_EQ(duckdb_exec_query(db_, &big, &r), 0);
    EXPECT_EQ(first_i64(&r), 42);
    EXPECT_EQ(cache_in_use(), in_use);
    arena_free(&arena);
}

TEST_F(DuckExec, FailuresReturnMinusOnePrintOnceAndDropTheCachedStatement)
{
    sql_append(sb_.get(), "SELECT * FROM no_such_table");
    duckdb_result r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(duckdb_exec_query(db_, sb_.get(), &r), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with start 0 matches at the very beginning or not at all, so this checks the prefix of
    // the message.
    EXPECT_EQ(err.rfind("duckdb_exec_query: query failed: ", 0), 0u) << err;
    EXPECT_EQ(err.find("duckdb_exec_query", 1), std::string::npos) << "printed once";

    // Fails at execution (the cast), not at preparation: the entry goes.
    sql_buf_init(sb_.get());
    sql_append(sb_.get(), "SELECT CAST(? AS INTEGER)");
    SqlParamValue v;
    v.text = "not a number";
    push_param(sb_.get(), SQL_PARAM_VARCHAR, v);
    testing::internal::CaptureStderr();
    EXPECT_EQ(duckdb_exec_query(db_, sb_.get(), &r), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("duckdb_exec_query: execute failed: ", 0), 0u) << err;
    // The text could be prepared, so it had an entry when the cast failed; a failed execution must
    // not leave that entry behind.
    EXPECT_EQ(cached("SELECT CAST(? AS INTEGER)"), 0);

    sql_buf_init(sb_.get());
    // This one is a syntax error with a parameter, so it fails while being prepared and never gets
    // an entry.
    sql_append(sb_.get(), "SELECT FROM WHERE ?");
    bind_i64(sb_.get(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(duckdb_exec_query(db_, sb_.get(), &r), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("duckdb_exec_query: prepare failed: ", 0), 0u) << err;
    EXPECT_EQ(cached("SELECT FROM WHERE ?"), 0);
}

// A worker-style thread with a connection of its own; its long query is interrupted from
// this thread, as a cancelled job's is.
TEST_F(DuckExec, AnInterruptedStatementFailsSilently)
{
    for (int with_params = 0; with_params < 2; with_params++) {
        SCOPED_TRACE(with_params ? "prepared" : "direct");
        duckdb_connection conn = nullptr;
        // An interrupt acts on a whole connection, so the worker gets its own and the main one is
        // left alone.
        ASSERT_EQ(duckdb_connect(db_get_duckdb_database(db_), &conn), DuckDBSuccess);
        std::unique_ptr<DbDuckCtx> ctx(new DbDuckCtx());
        ctx->conn = conn;
        std::atomic<bool> done{false};
        // A plain int is enough: the worker writes it, and this thread reads it after join.
        int rc = 0;
        testing::internal::CaptureStderr();
        std::thread worker([&] {
            // The pointer is thread-local, so it has to be set inside the worker. It makes
            // duckdb_exec_query use this context instead of the main one.
            tls_duck_ctx = ctx.get();
            std::unique_ptr<SqlBuf> sb(new SqlBuf);
            sql_buf_init(sb.get());
            // A hundred billion rows, filtered by a remainder, keep the query running long enough
            // for an interrupt to reach it.
            sql_append(sb.get(), "SELECT count(*) FROM range(100000000000) a WHERE a.range % 7 = ");
            if (with_params) {
                sql_append(sb.get(), "?");
                SqlParamValue v;
                v.i64 = 3;
                push_param(sb.get(), SQL_PARAM_BIGINT, v);
            } else {
                sql_append(sb.get(), "3");
            }
            duckdb_result r;
            rc = duckdb_exec_query(db_, sb.get(), &r);
            if (rc == 0) duckdb_destroy_result(&r);
            // The prepared statements belong to the connection, so they are released here, before
            // duckdb_disconnect below.
            db_duck_ctx_reset(ctx.get());
            tls_duck_ctx = nullptr;
            done = true;
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The interrupt is repeated because one that comes before the query has started could have
        // no effect. The 30 seconds limit the interrupting alone; join still waits for the worker
        // to end.
        while (!done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            duckdb_interrupt(conn);
        }
        worker.join();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "");
        duckdb_disconnect(&conn);
    }
}

TEST_F(DuckExec, KeyTablesAreFilledThroughTheAppender)
{
    // With no rows, neither a row array nor a fill function is needed, and the table is still
    // created.
    EXPECT_EQ(db_bulk_populate("_k_empty", "(i BIGINT)", nullptr, 0, nullptr), 0);
    sql_append(sb_.get(), "SELECT count(*) FROM _k_empty");
    duckdb_result r;
    ASSERT_EQ(duckdb_exec_query(db_, sb_.get(), &r), 0);
    EXPECT_EQ(first_i64(&r), 0);

    static const int64_t values[] = {10, 20, 30, 40, 50, 60, 70};
    auto fill = [](duckdb_appender a, const void* rows, int32_t row) -> int {
        // Refuses the sixth row. Seven rows therefore stop at row 5, the number the message gives,
        // while a call with five rows uses rows 0 to 4 and sums to 150.
        if (row == 5) return -1;
        duckdb_append_int64(a, ((const int64_t*)rows)[row]);
        return duckdb_appender_end_row(a) == DuckDBSuccess ? 0 : -1;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_bulk_populate("_k_fail", "(i BIGINT)", values, 7, fill), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("db_bulk_populate: fill row 5 failed: ", 0), 0u) << err;

    EXPECT_EQ(db_bulk_populate("_k_ok", "(i BIGINT)", values, 5, fill), 0);
    sql_buf_init(sb_.get());
    sql_append(sb_.get(), "SELECT sum(i) FROM _k_ok");
    ASSERT_EQ(duckdb_exec_query(db_, sb_.get(), &r), 0);
    EXPECT_EQ(first_i64(&r), 150);

    // A buffer whose key table could not be made is not run at all.
    DbOwnershipSpec own = {};
    own.enabled = 1;
    int64_t idx[] = {0};
    own.individual_indices = idx;
    own.individual_indices_count = 1;
    sql_buf_init(sb_.get());
    sql_append(sb_.get(), "SELECT 1 WHERE true");
    sql_append_ownership_cond(sb_.get(), &own, nullptr);
    EXPECT_EQ(sb_->key_table_failed, 0);
    // The condition was appended without trouble, so the flag is set by hand. The text itself
    // could run, which leaves the flag as the reason for the -1.
    sb_->key_table_failed = 1;
    EXPECT_EQ(duckdb_exec_query(db_, sb_.get(), &r), -1);

    // Nor is one that overflowed: its text was cut short.
    sql_buf_init(sb_.get());
    sql_append(sb_.get(), "SELECT 1");
    sb_->overflow = 1;
    EXPECT_EQ(duckdb_exec_query(db_, sb_.get(), &r), -1);
}

TEST_F(DuckExec, PreconditionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, so the parenthesis needs a backslash.
    EXPECT_DEATH(db_bulk_populate("_k", "i BIGINT", nullptr, 0, nullptr), "db_bulk: create_sql must start with '\\('");
    EXPECT_DEATH(db_bulk_populate("", "(i BIGINT)", nullptr, 0, nullptr), "db_bulk: table_name empty");
    std::string long_name(500, 't');
    EXPECT_DEATH(db_bulk_populate(long_name.c_str(), "(i BIGINT)", nullptr, 0, nullptr), "db_bulk: CREATE statement overflow");

    std::string huge(CELLS_SQL_CAP, ' ');
    SqlBuf fake;
    sql_buf_init(&fake);
    // The buffer is pointed at memory that huge owns, after sql_buf_init has set the other fields.
    // The length is exactly CELLS_SQL_CAP, with one more byte of capacity for the NUL.
    fake.buf = huge.data();
    fake.cap = CELLS_SQL_CAP + 1;
    fake.len = CELLS_SQL_CAP;
    SqlParamValue v = {};
    push_param(&fake, SQL_PARAM_NULL, v);
    duckdb_result r;
    EXPECT_DEATH(duckdb_exec_query(db_, &fake, &r), "duckdb_exec_query: SQL exceeds CELLS_SQL_CAP");
    EXPECT_DEATH(duckdb_exec_query(db_, nullptr, &r), "duckdb_exec_query: sb is NULL");
}
