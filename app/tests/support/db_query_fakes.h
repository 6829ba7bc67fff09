// Stand-ins for the analytical queries that the worker job kinds call, for the tests of those
// jobs, with a fixture that runs real database workers on a real Db in a temporary directory.
// The fakes are defined here (not declared): include this header in exactly one source file
// of a test binary. Each fake records its call, lets the test look at the request on the
// worker thread, and returns the code the test chose.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "queries/db_state_eval.h"
#include "core/arena.h"
#include "storage/db.h"
#include "storage/qel_db_worker.h"
#include "support/gate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeQueries {
    std::mutex m;
    std::vector<std::string> calls;  // "<query>:<user id of the request>"
    int rc = 0;
    // Called on the worker with the query's name and its request, before the fake returns.
    std::function<void(const std::string& query, const void* req)> on_call;
};
inline FakeQueries g_fake;

inline std::vector<std::string> fake_calls()
{
    std::lock_guard<std::mutex> lock(g_fake.m);
    return g_fake.calls;
}

inline void fake_clear_calls()
{
    std::lock_guard<std::mutex> lock(g_fake.m);
    g_fake.calls.clear();
}

inline int fake_call(const std::string& query, const char* user_id, const void* req)
{
    {
        std::lock_guard<std::mutex> lock(g_fake.m);
        g_fake.calls.push_back(query + ":" + (user_id ? user_id : "(null)"));
    }
    if (g_fake.on_call) g_fake.on_call(query, req);
    return g_fake.rc;
}

// The cells query exists for real: the jobs run this one through db_query_cells_set_fn.
inline int fake_cells_range(Db*, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out)
{
    out->cells = (CellRangeCell*)arena_alloc(arena, sizeof(CellRangeCell));
    memset(out->cells, 0, sizeof(CellRangeCell));
    out->cells[0].row_index = 1;
    out->cells[0].col_index = 2;
    out->count = 1;
    return fake_call("cells", req->user_id, req);
}

// The labels and heading queries exist for real: the jobs run these through
// db_query_labels_set_fns instead (WorkerJobs sets them up).
inline int fake_map_labels(Db*, Arena*, const DbLabelsReq* req, DbLabelsOut* out)
{
    out->total = 3;
    return fake_call("labels", req->user_id, req);
}

inline int fake_pareto_positions(Db*, Arena*, DbParetoReq* req, ParetoPositions*)
{
    return fake_call("pareto", req->user_id, req);
}

inline int fake_state_heading_positions(Db*, Arena*, DbHeadingPositionsReq* req, DbHeadingBandList*)
{
    return fake_call("state_headings", req->user_id, req);
}

inline int fake_group_value_heading_positions(Db*, Arena*, DbHeadingPositionsReq* req, DbHeadingBandList*)
{
    return fake_call("group_headings", req->user_id, req);
}

inline const DbLabelsQueryFns FAKE_LABELS_FNS = {fake_map_labels, fake_pareto_positions,
                                                 fake_state_heading_positions, fake_group_value_heading_positions};

// The state-counts query exists for real: the jobs run this one through db_state_counts_set_fn.
inline int fake_state_counts(Db*, Arena*, const DbStateCountsReq* req, DbStateCountsOut* out)
{
    out->total = 5;
    return fake_call("state_counts", req->user_id, req);
}

// Polls for up to 30 s, taking finished jobs like a frame does.
inline bool deliver_until(const std::function<bool()>& pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        db_worker_take_completed();
        db_worker_serve_take_completed();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class WorkerJobs : public ::testing::Test {
protected:
    TempDir dir;
    Db* db = nullptr;

    void SetUp() override
    {
        db_queries_register_storage_callbacks();
        db_queries_register_worker_jobs();
        db_query_labels_set_fns(&FAKE_LABELS_FNS);
        db_query_cells_set_fn(fake_cells_range);
        db_state_counts_set_fn(fake_state_counts);
        fake_clear_calls();
        g_fake.rc = 0;
        g_fake.on_call = nullptr;
        int rc = 1;
        db = db_create(dir.file("data").c_str(), &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(db_worker_init(db, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        db_worker_shutdown();
        g_fake.on_call = nullptr;
        db_query_labels_set_fns(nullptr);
        db_query_cells_set_fn(nullptr);
        db_state_counts_set_fn(nullptr);
        db_destroy(db);
    }
};

// What a completion saw of its job (the record goes back to its pool right after).
struct Seen {
    DbWorkerJob* job;
    int32_t slot_id;
};

// Completions append to the Delivered record passed as their context.
struct Delivered {
    std::mutex m;
    std::vector<Seen> seen;
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    }
};

inline void record_delivery(DbWorkerJob* job, void* context)
{
    Delivered* d = (Delivered*)context;
    std::lock_guard<std::mutex> lock(d->m);
    d->seen.push_back({job, job->slot_id});
}
