// Database workers: how long a trivial job takes from submit to its completion on the UI
// thread, beside the plainest hand-over to a thread and back (mutex and condition variable),
// and how many heap allocations one submit costs once the pools and arenas are warm.
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "queries/db_query_cells.h"
#include "storage/db.h"
#include "storage/db_worker_cells.h"
#include "storage/qel_db_worker.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>

// ---- Counting heap allocations of the whole process (not under the sanitizers, which own
// the allocator).
static std::atomic<uint64_t> g_allocs{0};
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

// The cells query as the bench's stand-in: a few allocations from the job's arena, as the
// real one makes for its cells and value pool.
static int bench_cells_range(Db*, Arena* arena, const DbCellsRangeReq*, DbCellsRangeOut* out)
{
    out->cells = (CellRangeCell*)arena_alloc(arena, 200 * sizeof(CellRangeCell));
    out->count = 200;
    out->pool = (uint8_t*)arena_alloc(arena, 4096);
    return 0;
}

namespace {

// A Db in a fresh temporary data directory with its workers running.
struct Workers {
    std::string dir = (std::filesystem::temp_directory_path() / "brindlecot-bench-XXXXXX").string();
    Db* db = nullptr;
    Workers()
    {
        int rc = 1;
        db_queries_register_worker_jobs();
        db_query_cells_set_fn(bench_cells_range);
        if (!mkdtemp(dir.data())) abort();
        db = db_create((dir + "/data").c_str(), &rc);
        if (rc != 0 || db_worker_init(db, DB_WORKER_SLOT_COUNT, nullptr, nullptr) != 0) abort();
    }
    ~Workers()
    {
        db_worker_shutdown();
        db_destroy(db);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

struct TrivialJob {
    DbWorkerJob head;
    int delivered;
};

void trivial_run(DbWorkerJob*) {}
void trivial_done(DbWorkerJob* job, void*) { ((TrivialJob*)job)->delivered = 1; }
void trivial_free(DbWorkerJob*) {}

void BM_WorkerSubmitToCompletion(benchmark::State& state)
{
    Workers w;
    TrivialJob job{};
    job.head.run_cb = trivial_run;
    job.head.done_cb = trivial_done;
    job.head.free_cb = trivial_free;
    job.head.db = w.db;
    uint64_t allocs = 0, submits = 0;
    for (auto _ : state) {
        job.delivered = 0;
        uint64_t before = g_allocs.load();
        db_worker_submit(&job.head);
        while (!job.delivered) db_worker_take_completed();
        allocs += g_allocs.load() - before;
        submits++;
    }
    state.counters["allocs_per_submit"] = (double)allocs / (double)(submits ? submits : 1);
}
BENCHMARK(BM_WorkerSubmitToCompletion)->UseRealTime();

// The baseline: one job pointer handed to a thread and back with a mutex and a condition
// variable, polled like a frame polls the mailbox.
void BM_BaselineThreadHandOver(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable cv;
    int pending = 0, done = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return pending || stop; });
            if (stop) return;
            pending = 0;
            done = 1;
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(m);
            pending = 1;
            done = 0;
        }
        cv.notify_one();
        for (;;) {
            std::lock_guard<std::mutex> lock(m);
            if (done) break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    worker.join();
}
BENCHMARK(BM_BaselineThreadHandOver)->UseRealTime();

// A pooled cells job through its whole life: new, copy, submit, completion, free.
void BM_CellsJobSteadyState(benchmark::State& state)
{
    Workers w;
    int delivered = 0;
    uint64_t allocs = 0, submits = 0;
    auto one_job = [&] {
        DbWorkerCellsJob* job = db_worker_cells_job_new(w.db);
        DbCellsRangeReq* req = db_cells_job_req(job);
        req->user_id = "00000000-0000-0000-0000-000000000001";
        req->row_name = "label";
        req->col_name = "col";
        db_worker_cells_clone_req_strings(job);
        delivered = 0;
        db_worker_cells_submit(job, [](DbWorkerJob*, void* ctx) { *(int*)ctx = 1; }, &delivered);
        while (!delivered) db_worker_take_completed();
    };
    one_job();  // the record's arena gets its region once
    for (auto _ : state) {
        uint64_t before = g_allocs.load();
        one_job();
        allocs += g_allocs.load() - before;
        submits++;
    }
    state.counters["allocs_per_job"] = (double)allocs / (double)(submits ? submits : 1);
}
BENCHMARK(BM_CellsJobSteadyState)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
