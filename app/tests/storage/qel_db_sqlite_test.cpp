// ctest-labels: db storage storagefix filesafety ingestfix
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh data directory opened through the program; closed after the test.
struct DbFixture : testing::Test {
    TempDir dir;
    Db* db = nullptr;
    void SetUp() override
    {
        int rc = 1;
        db = db_create(dir.path().c_str(), &rc);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { db_destroy(db); }

    long long scalar(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_sqlite_conn(db), sql, -1, &s, nullptr), SQLITE_OK) << sql;
        long long v = -999;
        if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    }
};

// Statements the connection ran, as SQLite reports them.
struct Trace {
    std::vector<std::string> stmts;
    static int on_stmt(unsigned, void* self, void* stmt, void*)
    {
        const char* sql = sqlite3_sql((sqlite3_stmt*)stmt);
        ((Trace*)self)->stmts.push_back(sql ? sql : "");
        return 0;
    }
    void attach(sqlite3* conn) { sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, on_stmt, this); }
    int count(const std::string& sql) const
    {
        int n = 0;
        for (const std::string& s : stmts) n += (s == sql);
        return n;
    }
};

// One call site of a fixed statement, as the query modules write them.
int insert_binding(Db* db, int id, sqlite3_stmt** seen)
{
    static thread_local sqlite3_stmt* s_stmt = nullptr;
    if (db_stmt(db, &s_stmt, "INSERT OR REPLACE INTO keybindings (id, keycode, mods) VALUES (?, ?, 0);") != 0) return -1;
    sqlite3_bind_int(s_stmt, 1, id);
    sqlite3_bind_int(s_stmt, 2, id * 10);
    int rc = sqlite3_step(s_stmt) == SQLITE_DONE ? 0 : -1;
    if (seen) *seen = s_stmt;
    return rc;
}

}  // namespace

using DbStmt = DbFixture;
using DbTx = DbFixture;
using DbColumns = DbFixture;

TEST_F(DbStmt, CallSitePreparesOnceAndIsReusedWithBindingsCleared)
{
    int before = db->sqlite_ctx.count;
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    ASSERT_EQ(insert_binding(db, 1, &first), 0);
    ASSERT_EQ(insert_binding(db, 2, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(db->sqlite_ctx.count, before + 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 2);

    // Reset also clears the bindings: an unbound parameter reads NULL.
    static thread_local sqlite3_stmt* s_probe = nullptr;
    ASSERT_EQ(db_stmt(db, &s_probe, "SELECT ?1 IS NULL;"), 0);
    sqlite3_bind_int(s_probe, 1, 5);
    ASSERT_EQ(sqlite3_step(s_probe), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s_probe, 0), 0);
    ASSERT_EQ(db_stmt(db, &s_probe, "SELECT ?1 IS NULL;"), 0);
    ASSERT_EQ(sqlite3_step(s_probe), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s_probe, 0), 1);

    // Closing the connection finalises and empties every registered variable.
    db_sqlite_ctx_finalize(&db->sqlite_ctx);
    EXPECT_EQ(s_probe, nullptr);
    EXPECT_EQ(db->sqlite_ctx.count, 0);
}

TEST_F(DbStmt, TextThatDoesNotPrepareReturnsMinusOneAndRegistersNothing)
{
    int before = db->sqlite_ctx.count;
    sqlite3_stmt* slot = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_stmt(db, &slot, "SELECT nope FROM nowhere;"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(db->sqlite_ctx.count, before);
    EXPECT_EQ(err, "db_stmt: prepare failed: no such table: nowhere\nSQL: SELECT nope FROM nowhere;\n");
}

TEST_F(DbStmt, TwoThreadsPrepareTheSameCallSiteOnTheirOwnConnections)
{
    struct Seen {
        sqlite3* conn = nullptr;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_stmt* again = nullptr;
        sqlite3* stmt_conn = nullptr;
        int registered = 0;
        int rc = -1;
    };
    Seen seen[2];
    // Both connections stay open until both threads have prepared, so that they really run
    // side by side (and a closed connection's address cannot be handed to the other thread).
    std::barrier both(2);
    auto worker = [&](int t) {
        DbSqliteCtx ctx = {};
        if (db_sqlite_open_conn(db_get_data_dir(db), &ctx.conn) != 0) {
            both.arrive_and_wait();
            return;
        }
        tls_sqlite_ctx = &ctx;
        seen[t].conn = ctx.conn;
        int rc = insert_binding(db, 100 + t, &seen[t].stmt);
        rc |= insert_binding(db, 200 + t, &seen[t].again);
        seen[t].registered = ctx.count;
        seen[t].stmt_conn = sqlite3_db_handle(seen[t].stmt);
        seen[t].rc = rc;
        both.arrive_and_wait();
        db_sqlite_ctx_finalize(&ctx);
        db_sqlite_close_conn(&ctx.conn);
        tls_sqlite_ctx = nullptr;
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    for (const Seen& s : seen) {
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.stmt, s.again);                         // once per thread
        EXPECT_EQ(s.stmt_conn, s.conn);
        EXPECT_EQ(s.registered, 1);
    }
    EXPECT_NE(seen[0].conn, seen[1].conn);
    EXPECT_NE(seen[0].conn, db->sqlite);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings WHERE id IN (100, 101, 200, 201)"), 4);
}

TEST_F(DbTx, NestedBeginAndCommitRunOneBeginAndOneCommit)
{
    Trace trace;
    trace.attach(db_sqlite_conn(db));
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_tx_begin(db), 0);
    EXPECT_EQ(db->tx_depth, 2);
    ASSERT_EQ(insert_binding(db, 1, nullptr), 0);
    ASSERT_EQ(db_tx_commit(db), 0);
    EXPECT_EQ(trace.count("COMMIT;"), 0);
    ASSERT_EQ(db_tx_commit(db), 0);
    EXPECT_EQ(db->tx_depth, 0);
    EXPECT_EQ(trace.count("BEGIN;"), 1);
    EXPECT_EQ(trace.count("COMMIT;"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 1);
}

// A helper of the kind the query modules have: its own level and a write, then a later step
// of it fails and it rolls its level back.
int failing_helper(Db* db, int id)
{
    if (db_tx_begin(db) != 0) return -1;
    insert_binding(db, id, nullptr);
    db_tx_rollback(db);
    return -1;
}

TEST_F(DbTx, InnerRollbackDoomsTheTransactionAndNothingWrittenAfterItSurvives)
{
    ASSERT_EQ(insert_binding(db, 1, nullptr), 0);  // committed before
    Trace trace;
    trace.attach(db_sqlite_conn(db));

    // The outer level goes on after the inner failure and commits: its later write stays in
    // the transaction, and the commit rolls everything back and says so.
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(insert_binding(db, 2, nullptr), 0);
    EXPECT_EQ(failing_helper(db, 3), -1);
    EXPECT_EQ(db->tx_depth, 1);
    ASSERT_EQ(insert_binding(db, 4, nullptr), 0);  // written after the inner failure
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_tx_begin(db), -1);  // nothing begun inside it can commit
    EXPECT_EQ(db_tx_commit(db), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db_tx_commit: an inner level failed"), std::string::npos) << err;
    EXPECT_EQ(db->tx_depth, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 1);
    // The callers' "commit, and roll back if the commit failed": a harmless no-op.
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(trace.count("BEGIN;"), 1);
    EXPECT_EQ(trace.count("ROLLBACK;"), 1);
    EXPECT_EQ(trace.count("COMMIT;"), 0);

    // The same pattern as the callers write it, with three levels: the middle one fails, the
    // outermost caller writes on and ends with commit-or-rollback.
    auto caller = [&]() {
        if (db_tx_begin(db) != 0) return -1;
        int rc = -1;
        if (db_tx_begin(db) == 0) {
            failing_helper(db, 5);                   // its failure ignored, as orphan records are
            rc = insert_binding(db, 6, nullptr);     // still inside
            if (db_tx_commit(db) != 0) rc = -1;      // the middle level ends: 0
        }
        if (rc != 0 || db_tx_commit(db) != 0) {
            db_tx_rollback(db);
            return -1;
        }
        return 0;
    };
    EXPECT_EQ(caller(), -1);
    EXPECT_EQ(db->tx_depth, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 1);
    EXPECT_EQ(trace.count("ROLLBACK;"), 2);

    // An outer rollback after the inner one ends it once; then all works as before.
    ASSERT_EQ(db_tx_begin(db), 0);
    EXPECT_EQ(failing_helper(db, 7), -1);
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(trace.count("ROLLBACK;"), 3);
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(insert_binding(db, 8, nullptr), 0);
    ASSERT_EQ(db_tx_commit(db), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings WHERE id IN (1, 8)"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

TEST_F(DbTx, TransactionEndedByTheDatabaseStillHoldsTheWritesThatFollow)
{
    // SQLite ends a transaction by itself after some errors (a full disk, an I/O error).
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(insert_binding(db, 1, nullptr), 0);
    ASSERT_EQ(db_sqlite_exec(db, "ROLLBACK;"), 0);  // as the database would
    EXPECT_EQ(db_tx_rollback(db), 0);
    ASSERT_EQ(insert_binding(db, 2, nullptr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_tx_commit(db), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 0);

    // Without an inner rollback: the commit finds no transaction and says so.
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_sqlite_exec(db, "ROLLBACK;"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_tx_commit(db), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nothing committed"), std::string::npos);
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(db->tx_depth, 0);
}

TEST_F(DbTx, WritesAfterTheDatabaseEndedTheTransactionAreNotKept)
{
    // The trigger makes SQLite end the whole transaction by itself, as an I/O error would.
    ASSERT_EQ(db_sqlite_exec(db, "CREATE TRIGGER stop BEFORE INSERT ON keybindings WHEN NEW.id = 13 BEGIN "
                                 "SELECT RAISE(ROLLBACK, 'stopped'); END;"),
              0);
    ASSERT_EQ(insert_binding(db, 1, nullptr), 0);  // committed before
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(insert_binding(db, 2, nullptr), 0);
    ASSERT_EQ(db_tx_begin(db), 0);  // a helper's level
    testing::internal::CaptureStderr();
    EXPECT_EQ(insert_binding(db, 13, nullptr), -1);
    EXPECT_EQ(insert_binding(db, 3, nullptr), -1);  // the helper writes on: refused
    EXPECT_EQ(db_tx_commit(db), 0);                 // and ends its level as if all went well
    EXPECT_EQ(insert_binding(db, 4, nullptr), -1);  // the outer level writes on: refused
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 1);  // reads go on
    EXPECT_EQ(db_tx_begin(db), -1);                 // nothing begins inside it
    EXPECT_EQ(db_tx_commit(db), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nothing committed"), std::string::npos) << err;
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(db->tx_depth, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 1);
    EXPECT_EQ(scalar("SELECT id FROM keybindings"), 1);

    // Once the outermost level has ended, writes are kept again, with or without a level.
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(insert_binding(db, 5, nullptr), 0);
    ASSERT_EQ(db_tx_commit(db), 0);
    ASSERT_EQ(insert_binding(db, 6, nullptr), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM keybindings"), 3);
}

TEST_F(DbTx, FailedCommitEndsTheTransactionAndTheCallersRollbackIsANoOp)
{
    // A deferred foreign key turns the violation into a failure of COMMIT itself.
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_sqlite_exec(db, "PRAGMA defer_foreign_keys = ON;"), 0);
    ASSERT_EQ(db_sqlite_exec(db, "INSERT INTO maps (id, workspace_id) VALUES ('m', 'no such workspace');"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_tx_commit(db), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FOREIGN KEY constraint failed"), std::string::npos);
    EXPECT_EQ(db->tx_depth, 0);
    EXPECT_EQ(sqlite3_get_autocommit(db_sqlite_conn(db)), 1);  // nothing left open
    EXPECT_EQ(db_tx_rollback(db), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM maps"), 0);
}

// Work queued on a transaction runs once, when the outermost level ends, and only the kind
// that matches how it ended.
struct EndLog {
    std::string* log;
    char tag;
};
static void end_committed(void* data)
{
    EndLog* e = (EndLog*)data;
    *e->log += 'C';
    *e->log += e->tag;
}
static void end_rolled_back(void* data)
{
    EndLog* e = (EndLog*)data;
    *e->log += 'R';
    *e->log += e->tag;
}

TEST_F(DbTx, EndActionsFollowTheOutermostOutcome)
{
    struct Case {
        const char* name;
        int kind;  // 0 commit, 1 rollback, 2 inner rollback, 3 refused commit, 4 ended by the database
        const char* want;
    };
    const Case cases[] = {{"commit", 0, "C1C2"},         {"rollback", 1, "R1R2"},
                          {"inner rollback", 2, "R1R2"}, {"refused commit", 3, "R1R2"},
                          {"ended by the database", 4, "R1R2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EndLog one = {&log, '1'}, two = {&log, '2'};
        ASSERT_EQ(db_tx_begin(db), 0);
        db_tx_on_end(db, end_committed, end_rolled_back, &one, sizeof one);
        ASSERT_EQ(db_tx_begin(db), 0);
        db_tx_on_end(db, end_committed, end_rolled_back, &two, sizeof two);
        if (c.kind == 2) EXPECT_EQ(db_tx_rollback(db), 0);
        else EXPECT_EQ(db_tx_commit(db), 0);
        EXPECT_EQ(log, "");  // an inner level ends nothing yet
        if (c.kind == 3) {
            ASSERT_EQ(db_sqlite_exec(db, "PRAGMA defer_foreign_keys = ON;"), 0);
            ASSERT_EQ(db_sqlite_exec(db, "INSERT INTO maps (id, workspace_id) VALUES ('m', 'none');"), 0);
        }
        if (c.kind == 4) ASSERT_EQ(db_sqlite_exec(db, "ROLLBACK;"), 0);
        testing::internal::CaptureStderr();
        if (c.kind == 1) EXPECT_EQ(db_tx_rollback(db), 0);
        else EXPECT_EQ(db_tx_commit(db), c.kind == 0 ? 0 : -1);
        testing::internal::GetCapturedStderr();
        if (c.kind >= 2) db_tx_rollback(db);  // the customary rollback after a failed commit runs nothing twice
        EXPECT_EQ(log, c.want);
        EXPECT_EQ(db->tx_depth, 0);
    }
    // Closing with a transaction open discards it.
    std::string log;
    EndLog one = {&log, '1'};
    ASSERT_EQ(db_tx_begin(db), 0);
    db_tx_on_end(db, end_committed, end_rolled_back, &one, sizeof one);
    db_destroy(db);
    EXPECT_EQ(log, "R1");
    int rc = 1;
    db = db_create(dir.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(db_tx_on_end(db, end_committed, nullptr, nullptr, 0), "db_tx_on_end: no tx in progress");
}

TEST_F(DbTx, DepthAndPairingAreEnforced)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(db_tx_commit(db), "db_tx_commit: no tx in progress");
    EXPECT_DEATH(db_tx_rollback(db), "db_tx_rollback: no tx in progress");
    // A rollback at depth 0 is forgiven only directly after an outermost commit that failed:
    // not after one that succeeded, not twice, not after another transaction call.
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_tx_commit(db), 0);
    EXPECT_DEATH(db_tx_rollback(db), "db_tx_rollback: no tx in progress");
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_tx_begin(db), 0);
    ASSERT_EQ(db_tx_rollback(db), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(db_tx_commit(db), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_DEATH(
        {
            db_tx_rollback(db);
            db_tx_rollback(db);
        },
        "db_tx_rollback: no tx in progress");
    EXPECT_DEATH(
        {
            db_tx_begin(db);
            db_tx_commit(db);
            db_tx_rollback(db);
        },
        "db_tx_rollback: no tx in progress");
    EXPECT_DEATH(db_tx_commit(db), "db_tx_commit: no tx in progress");
    ASSERT_EQ(db_tx_rollback(db), 0);  // the one forgiven rollback
    EXPECT_DEATH(
        {
            for (int i = 0; i < 8; i++) db_tx_begin(db);
            db_tx_begin(db);
        },
        "db_tx_begin: tx_depth out of range");
    for (int i = 0; i < 8; i++) ASSERT_EQ(db_tx_begin(db), 0);
    EXPECT_EQ(db->tx_depth, 8);
    for (int i = 0; i < 8; i++) ASSERT_EQ(db_tx_commit(db), 0);
    Db closed = {};
    EXPECT_DEATH(db_tx_begin(&closed), "db_tx_begin: db->sqlite is NULL");
}

TEST_F(DbStmt, RegistryFullIsFatalAndNamesTheConstant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // DuckDB runs threads of its own
    EXPECT_DEATH(
        {
            static sqlite3_stmt* slots[DB_STMT_REG_CAP + 1];
            for (int i = 0; i <= DB_STMT_REG_CAP; i++) db_stmt(db, &slots[i], "SELECT 1;");
        },
        "db_stmt: stmt registry full — raise DB_STMT_REG_CAP");
    EXPECT_DEATH(db_stmt(db, nullptr, "SELECT 1;"), "db_stmt: s is NULL");
}

TEST_F(DbColumns, AddIfAbsentAddsOnceAndExistsIsExact)
{
    uint8_t exists = 9;
    ASSERT_EQ(db_sqlite_column_exists("keybindings", "mods", &exists), 0);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(db_sqlite_column_exists("keybindings", "MODS", &exists), 0);
    EXPECT_EQ(exists, 0);  // case-sensitive
    Trace trace;
    trace.attach(db_sqlite_conn(db));
    ASSERT_EQ(db_sqlite_add_column_if_absent(db, "keybindings", "extra", "extra INTEGER NOT NULL DEFAULT 3"), 0);
    ASSERT_EQ(db_sqlite_add_column_if_absent(db, "keybindings", "extra", "extra INTEGER NOT NULL DEFAULT 3"), 0);
    int alters = 0;
    for (const std::string& s : trace.stmts) alters += s.rfind("ALTER TABLE", 0) == 0;
    EXPECT_EQ(alters, 1);
    ASSERT_EQ(db_sqlite_column_exists("keybindings", "extra", &exists), 0);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(insert_binding(db, 1, nullptr), 0);  // NOT NULL without a default needs an empty table
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_sqlite_add_column_if_absent(db, "keybindings", "bad", "bad INTEGER NOT NULL"), -1);
    testing::internal::GetCapturedStderr();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(db_sqlite_column_exists(std::string(107, 't').c_str(), "c", &exists),
                 "db_sqlite_column_exists: table too long");
}
