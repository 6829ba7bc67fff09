// ctest-labels: workers storage storagefix
#include "storage/db.h"
#include "storage/qel_db_worker.h"
#include "support/gate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls `pred` for up to 30 s; with `take`, collects finished jobs on every round like a frame.
bool wait_until(const std::function<bool()>& pred, bool take = false)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (take) {
            db_worker_take_completed();
            db_worker_serve_take_completed();
        }
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// ---- A DuckDB function that tells the test a query is really executing: probe(x, tag)
// returns x and marks `tag` started when it sees its first rows.
std::atomic<int> g_probe_started[16];

void probe_fn(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    idx_t n = duckdb_data_chunk_get_size(input);
    const int64_t* x = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0));
    const int64_t* tag = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 1));
    if (n) g_probe_started[tag[0] & 15].store(1);
    memcpy(duckdb_vector_get_data(output), x, n * sizeof(int64_t));
}

void register_probe(duckdb_connection conn)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "probe");
    duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(f, t);
    duckdb_scalar_function_add_parameter(f, t);
    duckdb_scalar_function_set_return_type(f, t);
    duckdb_destroy_logical_type(&t);
    duckdb_scalar_function_set_function(f, probe_fn);
    ASSERT_EQ(duckdb_register_scalar_function(conn, f), DuckDBSuccess);
    duckdb_destroy_scalar_function(&f);
}

// Runs for tens of seconds unless interrupted; marks `tag` once it executes.
std::string long_query(int tag, long rows = 4000000000L)
{
    return "SELECT count(*) FROM range(" + std::to_string(rows) + ") t(x) WHERE probe(x, " +
           std::to_string(tag) + ") % 7 = 3";
}

// ---- Test jobs: the head, then what to do and what was seen.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void log_event(const std::string& e)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(e);
}

std::vector<std::string> log_snapshot()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

struct TestJob {
    DbWorkerJob head;
    std::string name;
    std::string sql;            // run on the calling thread's DuckDB connection
    Gate* gate = nullptr;       // the run waits for it
    Gate* running = nullptr;    // released when the run begins
    std::function<void()> on_free;
    // Seen:
    std::atomic<int> runs{0}, dones{0}, frees{0};
    std::atomic<bool> run_finished{false};
    int rc = 0;
    std::string error;
    pthread_t run_thread{};
    DbDuckCtx* run_ctx = nullptr;
};

void test_run(DbWorkerJob* head)
{
    TestJob* j = (TestJob*)head;
    j->runs++;
    j->run_thread = pthread_self();
    j->run_ctx = tls_duck_ctx;
    log_event("run " + j->name);
    if (j->running) j->running->release();
    if (j->gate) j->gate->wait();
    if (!j->sql.empty()) {
        duckdb_result r;
        j->rc = duckdb_query(tls_duck_ctx->conn, j->sql.c_str(), &r) == DuckDBSuccess ? 0 : -1;
        if (j->rc) j->error = duckdb_result_error(&r);
        duckdb_destroy_result(&r);
    }
    j->run_finished = true;
}

void test_done(DbWorkerJob* head, void* user)
{
    TestJob* j = (TestJob*)head;
    EXPECT_EQ(user, (void*)j);
    j->dones++;
    log_event("done " + j->name);
}

void test_free(DbWorkerJob* head)
{
    TestJob* j = (TestJob*)head;
    j->frees++;
    log_event("free " + j->name);
    if (j->on_free) j->on_free();
}

std::unique_ptr<TestJob> make_job(const std::string& name, int32_t slot = 0, const std::string& sql = "")
{
    auto j = std::make_unique<TestJob>();
    memset(&j->head, 0, sizeof j->head);
    j->name = name;
    j->sql = sql;
    j->head.slot_id = slot;
    j->head.run_cb = test_run;
    j->head.done_cb = test_done;
    j->head.user = j.get();
    j->head.free_cb = test_free;
    return j;
}

// ---- Invalidation callbacks: which thread was handed which item.
std::mutex g_inv_mutex;
std::vector<std::pair<pthread_t, int>> g_inv_items;
std::vector<pthread_t> g_inv_all;

void on_invalidate(Db*, const uint8_t item[16])
{
    std::lock_guard<std::mutex> lock(g_inv_mutex);
    g_inv_items.push_back({pthread_self(), item[0]});
}

void on_invalidate_all(Db*)
{
    std::lock_guard<std::mutex> lock(g_inv_mutex);
    g_inv_all.push_back(pthread_self());
}

class Workers : public ::testing::Test {
protected:
    TempDir dir;
    Db* db = nullptr;

    void SetUp() override
    {
        g_log.clear();
        g_inv_items.clear();
        g_inv_all.clear();
        for (auto& p : g_probe_started) p = 0;
        int rc = 1;
        db = db_create(dir.file("data").c_str(), &rc);
        ASSERT_EQ(rc, 0);
        register_probe(db_duckdb_conn(db));
    }
    void TearDown() override
    {
        db_worker_shutdown();
        db_destroy(db);
    }
    void start() { ASSERT_EQ(db_worker_init(db, DB_WORKER_SLOT_COUNT, on_invalidate, on_invalidate_all), 0); }
};

// Keeps a worker busy until released: a job whose run waits on the gate.
struct Blocker {
    Gate gate, running;
    std::unique_ptr<TestJob> job;
    Blocker(const std::string& name, int32_t slot) : job(make_job(name, slot))
    {
        job->gate = &gate;
        job->running = &running;
    }
    // Submit, then wait until the worker is inside the run.
    bool hold_main()
    {
        db_worker_submit(&job->head);
        return running.wait();
    }
    bool hold_serve(uint64_t key) { return db_worker_serve_submit(&job->head, key) && running.wait(); }
};

TEST_F(Workers, NewerJobReplacesThePendingOneAndSlotsAreServedInTurn)
{
    start();
    Blocker b("blocker", 0);
    ASSERT_TRUE(b.hold_main());

    auto first = make_job("first", 1);
    auto second = make_job("second", 1);
    auto three = make_job("three", 3);
    auto two = make_job("two", 2);
    db_worker_submit(&three->head);
    db_worker_submit(&first->head);
    db_worker_submit(&second->head);  // replaces `first`, which is freed unrun at once
    db_worker_submit(&two->head);
    EXPECT_EQ(first->frees, 1);
    EXPECT_EQ(first->runs, 0);

    b.gate.release();
    ASSERT_TRUE(wait_until([&] { return three->dones == 1; }, true));
    ASSERT_TRUE(wait_until([&] { return b.job->dones == 1 && second->dones == 1 && two->dones == 1; }, true));
    EXPECT_EQ(first->dones, 0);
    for (TestJob* j : {b.job.get(), first.get(), second.get(), two.get(), three.get()}) {
        SCOPED_TRACE(j->name);
        EXPECT_EQ(j->frees, 1);
        // The main worker's own connection, not the UI thread's.
        if (j->runs) {
            EXPECT_NE(j->run_ctx, &db->duck_ctx);
            EXPECT_NE(j->run_ctx->conn, db->duck_conn);
        }
    }
    // After slot 0 the worker goes on from slot 1, then 2, then 3.
    std::vector<std::string> runs;
    for (const std::string& e : log_snapshot())
        if (e.rfind("run ", 0) == 0) runs.push_back(e);
    EXPECT_EQ(runs, (std::vector<std::string>{"run blocker", "run second", "run two", "run three"}));
}

TEST_F(Workers, NewerJobInterruptsTheRunningQueryWhichIsNeverDelivered)
{
    start();
    auto slow = make_job("slow", 0, long_query(1));
    db_worker_submit(&slow->head);
    ASSERT_TRUE(wait_until([] { return g_probe_started[1] == 1; }));

    auto next = make_job("next", 0, "SELECT 42");
    db_worker_submit(&next->head);
    ASSERT_TRUE(wait_until([&] { return next->dones == 1; }, true));

    EXPECT_EQ(slow->rc, -1);
    EXPECT_NE(slow->error.find("Interrupted"), std::string::npos) << slow->error;
    EXPECT_EQ(slow->dones, 0);
    EXPECT_EQ(slow->frees, 1);
    EXPECT_EQ(next->rc, 0);
    EXPECT_EQ(next->frees, 1);
}

// The interrupt is sent after the lock is released, which lets the cancelled job end and the
// next one start first. Here the window is held open on purpose: the replaced pending job's
// free callback (which runs between the unlock and the interrupt) waits until the newest job's
// query is executing. The interrupt, meant for the cancelled run, must not stop it.
TEST_F(Workers, InterruptMeantForCancelledJobNeverHitsTheNextJob)
{
    start();
    Blocker cancelled("cancelled", 0);
    ASSERT_TRUE(cancelled.hold_main());
    auto replaced = make_job("replaced", 0);
    db_worker_submit(&replaced->head);  // waits behind the running one

    auto newest = make_job("newest", 0, long_query(2, 300000000L));
    replaced->on_free = [&] {
        cancelled.gate.release();
        EXPECT_TRUE(wait_until([] { return g_probe_started[2] == 1; }));
    };
    db_worker_submit(&newest->head);  // replaces `replaced`, cancels `cancelled`

    ASSERT_TRUE(wait_until([&] { return newest->dones == 1; }, true));
    EXPECT_EQ(newest->rc, 0) << newest->error;
    EXPECT_EQ(cancelled.job->dones, 0);
    EXPECT_EQ(cancelled.job->frees, 1);
    EXPECT_EQ(replaced->runs, 0);
}

TEST_F(Workers, OnlyTheNewestFinishedJobOfASlotIsDelivered)
{
    start();
    // A job of another slot that has started proves the worker is done with the previous one.
    auto settle = [&](const std::string& name) {
        auto fence = make_job(name, 4);
        Gate running;
        fence->running = &running;
        db_worker_submit(&fence->head);
        EXPECT_TRUE(running.wait());
        return fence;
    };
    auto older = make_job("older", 2);
    db_worker_submit(&older->head);
    auto f1 = settle("fence1");
    auto newer = make_job("newer", 2);
    db_worker_submit(&newer->head);
    auto f2 = settle("fence2");

    EXPECT_EQ(older->frees, 1);  // displaced from the mailbox by `newer`
    ASSERT_TRUE(wait_until([&] { return newer->dones == 1 && f2->dones == 1; }, true));
    EXPECT_EQ(older->runs, 1);
    EXPECT_EQ(older->dones, 0);
    EXPECT_EQ(f1->frees, 1);  // the fences share slot 4 as well
    EXPECT_EQ(newer->frees, 1);
}

TEST_F(Workers, ServeLanesRefuseTheKeyBeyondTheLastFreeLane)
{
    start();
    std::vector<std::unique_ptr<TestJob>> jobs;
    for (int i = 0; i < DB_SERVE_LANES; i++) {
        jobs.push_back(make_job("lane" + std::to_string(i)));
        ASSERT_TRUE(db_worker_serve_submit(&jobs.back()->head, 1000 + i));
    }
    // Finished jobs keep their lanes until a frame takes them.
    ASSERT_TRUE(wait_until([&] {
        for (auto& j : jobs)
            if (!j->run_finished) return false;
        return true;
    }));
    auto extra = make_job("extra");
    EXPECT_FALSE(db_worker_serve_submit(&extra->head, 5000));
    EXPECT_EQ(extra->frees, 1);
    EXPECT_EQ(extra->runs, 0);
    // A key already holding a lane is still taken.
    auto again = make_job("again");
    EXPECT_TRUE(db_worker_serve_submit(&again->head, 1000));

    ASSERT_TRUE(wait_until([&] { return again->dones == 1; }, true));
    auto later = make_job("later");
    EXPECT_TRUE(db_worker_serve_submit(&later->head, 5000));
    ASSERT_TRUE(wait_until([&] { return later->dones == 1; }, true));
    EXPECT_EQ(jobs[0]->frees, 1);
    EXPECT_EQ(again->frees, 1);
    for (int i = 1; i < DB_SERVE_LANES; i++) ASSERT_EQ(jobs[i]->dones, 1);
}

// A frame that takes finished jobs while a lane's job still runs must keep the lane: freed,
// it would go to the next new key, whose submit would cancel a job that is not its own.
TEST_F(Workers, ServeLaneOfARunningJobIsKeptUntilItsJobIsTaken)
{
    start();
    Blocker a("a", 0);
    a.job->sql = "SELECT 42";
    ASSERT_TRUE(a.hold_serve(5));
    db_worker_serve_take_completed();  // a frame while `a` runs
    auto b = make_job("b", 0, "SELECT 43");
    ASSERT_TRUE(db_worker_serve_submit(&b->head, 6));
    a.gate.release();
    ASSERT_TRUE(wait_until([&] { return a.job->dones == 1 && b->dones == 1; }, true));
    EXPECT_EQ(a.job->rc, 0) << a.job->error;
    EXPECT_EQ(a.job->frees, 1);
    EXPECT_EQ(b->rc, 0) << b->error;
    // Later frames deliver nothing again, and the freed lanes serve the same keys anew.
    db_worker_serve_take_completed();
    auto again = make_job("again", 0, "SELECT 44");
    ASSERT_TRUE(db_worker_serve_submit(&again->head, 5));
    ASSERT_TRUE(wait_until([&] { return again->dones == 1; }, true));
    db_worker_serve_take_completed();
    EXPECT_EQ(a.job->dones, 1);
    EXPECT_EQ(b->dones, 1);
    EXPECT_EQ(again->frees, 1);
}

// The thread a finished job wakes takes it at once: the wake comes after the worker let go of
// the lock the take needs, for main slots and serve lanes alike.
TEST_F(Workers, WokenThreadTakesTheFinishedJobWhileTheWakeRuns)
{
    static Gate* s_taken;
    static std::atomic<int> s_wakes, s_taken_in_time, s_wakes_over;
    static std::thread s_taker;
    s_wakes = 0;
    s_taken_in_time = 0;
    s_wakes_over = 0;
    db_worker_set_wake([] {
        s_wakes++;
        Gate* taken = s_taken;
        s_taker = std::thread([taken] {
            db_worker_take_completed();
            db_worker_serve_take_completed();
            taken->release();
        });
        if (taken->wait(5)) s_taken_in_time++;
        s_wakes_over++;
    });
    start();
    int round = 0;
    for (bool serve : {false, true}) {
        SCOPED_TRACE(serve ? "serve lane" : "main slot");
        round++;
        Gate taken;
        s_taken = &taken;
        auto job = make_job("j", 0, "SELECT 1");
        if (serve)
            ASSERT_TRUE(db_worker_serve_submit(&job->head, 5));
        else
            db_worker_submit(&job->head);
        ASSERT_TRUE(taken.wait());
        // The wake still holds the gate until it returns. The taker is joined only then: the wake
        // assigns it after starting it, so before that it may not be joinable yet.
        ASSERT_TRUE(wait_until([&] { return s_wakes_over == round; }));
        s_taker.join();
        EXPECT_EQ(job->dones, 1);
        EXPECT_EQ(job->frees, 1);
    }
    db_worker_set_wake(nullptr);
    EXPECT_EQ(s_wakes, 2);
    EXPECT_EQ(s_taken_in_time, 2);
}

// A participant's newer request under the same key: the running older one is interrupted and
// never delivered; an older one already finished but not yet taken is dropped, not delivered.
TEST_F(Workers, SecondRequestUnderTheSameKeyCancelsOnlyItsPredecessor)
{
    start();
    auto slow = make_job("slow", 0, long_query(3));
    ASSERT_TRUE(db_worker_serve_submit(&slow->head, 7));
    ASSERT_TRUE(wait_until([] { return g_probe_started[3] == 1; }));
    auto next = make_job("next", 0, "SELECT 1");
    ASSERT_TRUE(db_worker_serve_submit(&next->head, 7));
    ASSERT_TRUE(wait_until([&] { return next->dones == 1; }, true));
    EXPECT_EQ(slow->rc, -1);
    EXPECT_EQ(slow->dones, 0);
    EXPECT_EQ(slow->frees, 1);
    EXPECT_EQ(next->rc, 0) << next->error;

    // Finished, waiting for a frame, then replaced: only the newer result reaches the frame.
    auto stale = make_job("stale", 0, "SELECT 2");
    ASSERT_TRUE(db_worker_serve_submit(&stale->head, 7));
    ASSERT_TRUE(wait_until([&] { return stale->run_finished.load(); }));
    auto fresh = make_job("fresh", 0, "SELECT 3");
    ASSERT_TRUE(db_worker_serve_submit(&fresh->head, 7));
    ASSERT_TRUE(wait_until([&] { return fresh->run_finished.load() && stale->frees == 1; }));
    ASSERT_TRUE(wait_until([&] { return fresh->dones == 1; }, true));
    EXPECT_EQ(stale->dones, 0);
    EXPECT_EQ(fresh->rc, 0) << fresh->error;
    EXPECT_EQ(fresh->frees, 1);
}

TEST_F(Workers, ServeWorkerRunsCellsAndLabelsBeforeStateCounts)
{
    start();
    Blocker b("blocker", 0);
    ASSERT_TRUE(b.hold_serve(1));
    auto counts = make_job("counts");
    auto labels = make_job("labels");
    auto cells = make_job("cells");
    ASSERT_TRUE(db_worker_serve_submit(&counts->head, 7 + DB_SERVE_KEY_STATE_COUNTS));
    ASSERT_TRUE(db_worker_serve_submit(&labels->head, 8 + 2 * DB_SERVE_KEY_KIND_STEP));
    ASSERT_TRUE(db_worker_serve_submit(&cells->head, 9));
    b.gate.release();
    ASSERT_TRUE(wait_until([&] { return counts->dones == 1 && labels->dones == 1 && cells->dones == 1; }, true));
    std::vector<std::string> runs;
    for (const std::string& e : log_snapshot())
        if (e.rfind("run ", 0) == 0) runs.push_back(e);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3], "run counts");
}

TEST_F(Workers, SeventeenInvalidationsEscalateToOneInvalidateAllPerWorkerWithOneWarning)
{
    start();
    testing::internal::CaptureStderr();
    uint8_t item[16] = {};
    // Twice, so that the warning is seen to come once per process, not once per overflow.
    for (size_t round = 1; round <= 2; round++) {
        Blocker main_block("main", 0), serve_block("serve", 0);
        ASSERT_TRUE(main_block.hold_main());
        ASSERT_TRUE(serve_block.hold_serve(1));
        for (int i = 0; i < 17; i++) {
            item[0] = (uint8_t)(i + 1);
            db_worker_invalidate_push(db, item);
        }
        main_block.gate.release();
        serve_block.gate.release();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(g_inv_mutex);
            return g_inv_all.size() >= 2 * round;
        }, true));
        ASSERT_TRUE(wait_until([&] { return main_block.job->dones == 1 && serve_block.job->dones == 1; }, true));
        std::lock_guard<std::mutex> lock(g_inv_mutex);
        EXPECT_FALSE(pthread_equal(g_inv_all[2 * round - 2], g_inv_all[2 * round - 1]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string err = testing::internal::GetCapturedStderr();
    std::string warning = "db_worker: invalidate ring overflow; escalating to invalidate-all\n";
    size_t first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "printed twice: " << err;
    std::lock_guard<std::mutex> lock(g_inv_mutex);
    EXPECT_EQ(g_inv_all.size(), 4u);
    EXPECT_TRUE(g_inv_items.empty());  // the escalation replaced every single-item call
}

TEST_F(Workers, RepeatedItemIsQueuedOnceAndItemsAreTakenLastInFirstOut)
{
    start();
    Blocker main_block("main", 0), serve_block("serve", 0);
    ASSERT_TRUE(main_block.hold_main());
    ASSERT_TRUE(serve_block.hold_serve(1));
    uint8_t x[16] = {1}, y[16] = {2};
    db_worker_invalidate_push(db, x);
    db_worker_invalidate_push(db, x);
    db_worker_invalidate_push(db, y);
    main_block.gate.release();
    serve_block.gate.release();
    ASSERT_TRUE(wait_until([&] { return main_block.job->dones == 1 && serve_block.job->dones == 1; }, true));
    // Each worker drains its queue after the job it was running: wait for both drains.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(g_inv_mutex);
        return g_inv_items.size() >= 4u;
    }));
    std::lock_guard<std::mutex> lock(g_inv_mutex);
    ASSERT_EQ(g_inv_items.size(), 4u);
    EXPECT_TRUE(g_inv_all.empty());
    for (pthread_t t : {main_block.job->run_thread, serve_block.job->run_thread}) {
        std::vector<int> seen;
        for (auto& it : g_inv_items)
            if (pthread_equal(it.first, t)) seen.push_back(it.second);
        EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    }
}

// Changed data: the caller's own caches through the registered callback, at once and on the
// calling thread, and both workers' through their queues.
TEST_F(Workers, AnnouncedChangeDropsTheCallersCachesAndQueuesBothWorkers)
{
    static std::vector<std::pair<pthread_t, int>> local;
    local.clear();
    db_data_changed_register([](Db*, const uint8_t item[16]) { local.push_back({pthread_self(), item[0]}); });
    uint8_t item[16] = {9};
    db_data_changed_announce(db, item);  // workers stopped: the caller's part only
    start();
    db_data_changed_announce(db, item);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_TRUE(pthread_equal(local[1].first, pthread_self()));
    EXPECT_EQ(local[1].second, 9);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(g_inv_mutex);
        return g_inv_items.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(g_inv_mutex);
        EXPECT_FALSE(pthread_equal(g_inv_items[0].first, g_inv_items[1].first));
        for (auto& it : g_inv_items) EXPECT_EQ(it.second, 9);
    }
    db_data_changed_register(nullptr);
    db_data_changed_announce(db, item);  // nothing registered: the workers' part only
    EXPECT_EQ(local.size(), 2u);
}

TEST_F(Workers, ShutdownFreesPendingRunningAndCompletedJobsOnceWithoutCompletions)
{
    start();
    // Completed: finished and waiting in the mailboxes.
    auto done_main = make_job("done_main", 3);
    auto done_serve = make_job("done_serve");
    db_worker_submit(&done_main->head);
    ASSERT_TRUE(db_worker_serve_submit(&done_serve->head, 3));
    ASSERT_TRUE(wait_until([&] { return done_main->run_finished && done_serve->run_finished; }));
    // Running: long queries on both workers.
    auto run_main = make_job("run_main", 0, long_query(3));
    auto run_serve = make_job("run_serve", 0, long_query(4));
    db_worker_submit(&run_main->head);
    ASSERT_TRUE(db_worker_serve_submit(&run_serve->head, 4));
    ASSERT_TRUE(wait_until([] { return g_probe_started[3] == 1 && g_probe_started[4] == 1; }));
    // Pending behind them.
    auto wait_main = make_job("wait_main", 1);
    auto wait_serve = make_job("wait_serve");
    db_worker_submit(&wait_main->head);
    ASSERT_TRUE(db_worker_serve_submit(&wait_serve->head, 5));

    db_worker_shutdown();
    EXPECT_FALSE(db_worker_running());
    for (TestJob* j : {done_main.get(), done_serve.get(), run_main.get(), run_serve.get(), wait_main.get(),
                       wait_serve.get()}) {
        SCOPED_TRACE(j->name);
        EXPECT_EQ(j->frees, 1);
        EXPECT_EQ(j->dones, 0);
    }
    EXPECT_EQ(run_main->rc, -1);
    EXPECT_EQ(run_serve->rc, -1);
    EXPECT_EQ(wait_main->runs, 0);

    // Stopped workers start again.
    start();
    auto after = make_job("after", 0);
    db_worker_submit(&after->head);
    ASSERT_TRUE(wait_until([&] { return after->dones == 1; }, true));
    EXPECT_FALSE(pthread_equal(after->run_thread, pthread_self()));
}

// Many replacements, cancellations, displacements and takes racing with the workers, then a
// shutdown in the middle of it: whatever path a job took, it is freed exactly once and never
// delivered twice.
TEST_F(Workers, EveryJobIsFreedExactlyOnceUnderChurn)
{
    start();
    std::vector<std::unique_ptr<TestJob>> jobs;
    uint8_t item[16] = {};
    for (int i = 0; i < 3000; i++) {
        const char* sql = i % 7 == 0 ? "SELECT count(*) FROM range(200000)" : (i % 3 == 0 ? "SELECT 1" : "");
        jobs.push_back(make_job("j" + std::to_string(i), i % DB_WORKER_SLOT_COUNT, sql));
        if (i % 2)
            db_worker_submit(&jobs.back()->head);
        else
            db_worker_serve_submit(&jobs.back()->head, 1 + (uint64_t)(i % 40) + (i % 5 == 0 ? DB_SERVE_KEY_STATE_COUNTS : 0));
        if (i % 50 == 0) {
            item[0] = (uint8_t)(i / 50);
            db_worker_invalidate_push(db, item);
        }
        if (i % 10 == 0) {
            db_worker_take_completed();
            db_worker_serve_take_completed();
        }
    }
    // The last job of some slot is never displaced: wait until at least one completion was
    // taken, so that the shutdown below also meets delivered jobs however slow the machine.
    ASSERT_TRUE(wait_until([&] {
        for (auto& j : jobs) if (j->dones) return true;
        return false;
    }, true));
    db_worker_shutdown();
    int delivered = 0;
    for (auto& j : jobs) {
        SCOPED_TRACE(j->name);
        ASSERT_EQ(j->frees, 1);
        ASSERT_LE(j->dones, 1);
        ASSERT_LE(j->dones, j->runs);
        delivered += j->dones;
    }
    EXPECT_GT(delivered, 0);
}

TEST_F(Workers, StoppedWorkersRunMainJobsInlineAndRefuseServeJobs)
{
    auto job = make_job("inline", 0, "SELECT 1");
    db_worker_submit(&job->head);
    EXPECT_EQ(log_snapshot(), (std::vector<std::string>{"run inline", "done inline", "free inline"}));
    EXPECT_TRUE(pthread_equal(job->run_thread, pthread_self()));
    EXPECT_EQ(job->run_ctx, &db->duck_ctx);
    EXPECT_EQ(job->rc, 0);

    auto served = make_job("served");
    EXPECT_FALSE(db_worker_serve_submit(&served->head, 9));
    EXPECT_EQ(served->runs, 0);
    EXPECT_EQ(served->frees, 1);

    // Takes and pushes do nothing.
    uint8_t item[16] = {7};
    db_worker_invalidate_push(db, item);
    db_worker_take_completed();
    db_worker_serve_take_completed();
    EXPECT_TRUE(g_inv_items.empty());
}

TEST_F(Workers, FailedStartLeavesWorkersStoppedAndJobsInline)
{
    // The workers open the application database without creating it: gone, it cannot open.
    ASSERT_EQ(rename(dir.file("data/brindlecot.db").c_str(), dir.file("data/moved.db").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_worker_init(db, DB_WORKER_SLOT_COUNT, on_invalidate, on_invalidate_all), -5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db_worker_init: worker sqlite open failed\n"), std::string::npos) << err;
    EXPECT_FALSE(db_worker_running());
    auto job = make_job("inline");
    db_worker_submit(&job->head);
    EXPECT_EQ(job->dones, 1);
    EXPECT_TRUE(pthread_equal(job->run_thread, pthread_self()));
}

TEST_F(Workers, SecondInitWhileRunningChangesNothing)
{
    start();
    EXPECT_EQ(db_worker_init(db, 3, nullptr, nullptr), 0);
    auto job = make_job("slot5", 5);  // still six slots
    db_worker_submit(&job->head);
    ASSERT_TRUE(wait_until([&] { return job->dones == 1; }, true));
}

TEST_F(Workers, ThrowingRunIsFreedWithoutCompletion)
{
    start();
    auto job = make_job("throws");
    job->head.run_cb = [](DbWorkerJob* head) {
        ((TestJob*)head)->runs++;
        throw std::runtime_error("boom");
    };
    testing::internal::CaptureStderr();
    db_worker_submit(&job->head);
    ASSERT_TRUE(wait_until([&] { return job->frees == 1; }, true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("caught std::exception in worker run_cb: boom"), std::string::npos) << err;
    EXPECT_EQ(job->dones, 0);
}

TEST(WorkersDeathTest, PreconditionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int dummy = 0;
    Db* not_null = (Db*)&dummy;
    EXPECT_DEATH(db_worker_init(nullptr, 6, nullptr, nullptr), "db_worker_init: db NULL");
    EXPECT_DEATH(db_worker_init(not_null, 0, nullptr, nullptr), "db_worker_init: slot_count out of range");
    EXPECT_DEATH(db_worker_init(not_null, 9, nullptr, nullptr), "db_worker_init: slot_count out of range");
    EXPECT_DEATH(db_worker_submit(nullptr), "db_worker_submit: job NULL");
    auto job = make_job("j");
    job->head.free_cb = nullptr;
    EXPECT_DEATH(db_worker_submit(&job->head), "db_worker_submit: free_cb NULL");
    job->head.free_cb = test_free;
    EXPECT_DEATH(db_worker_serve_submit(&job->head, 0), "db_worker_serve_submit: key 0 reserved for free lane");
    uint8_t item[16] = {};
    EXPECT_DEATH(db_worker_invalidate_push(nullptr, item), "db_worker_invalidate_push: db NULL");
}

}  // namespace
