// ctest-labels: workers storage
#include "storage/db_worker_state_counts.h"
#include "support/db_query_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

DbWorkerStateCountsJob* counts_job(Db* db, const char* rows_user, const char* cols_user)
{
    DbWorkerStateCountsJob* job = db_worker_state_counts_job_new(db);
    EXPECT_NE(job, nullptr);
    if (rows_user) {
        job->rows.present = 1;
        db_state_counts_job_req(job)->rows.scope.user_id = rows_user;
    }
    if (cols_user) {
        job->cols.present = 1;
        db_state_counts_job_req(job)->cols.scope.user_id = cols_user;
    }
    db_worker_state_counts_clone_req_strings(job);
    return job;
}

TEST_F(WorkerJobs, CancelledStateCountsJobSkipsItsColumnQuery)
{
    Gate entered, release;
    g_fake.on_call = [&](const std::string&, const void* req) {
        if (std::string(((const DbStateCountsReq*)req)->scope.user_id) != "old-rows") return;
        entered.release();
        release.wait();
    };
    Delivered d;
    db_worker_state_counts_submit(counts_job(db, "old-rows", "old-cols"), record_delivery, &d);
    ASSERT_TRUE(entered.wait());
    db_worker_state_counts_submit(counts_job(db, "new-rows", "new-cols"), record_delivery, &d);
    release.release();
    ASSERT_TRUE(deliver_until([&] { return d.count() == 1; }));
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"state_counts:old-rows", "state_counts:new-rows",
                                                      "state_counts:new-cols"}));
    EXPECT_EQ(d.seen[0].slot_id, DB_WORKER_SLOT_STATE_COUNTS);
}

TEST_F(WorkerJobs, StateCountsRunOnlyThePresentAxesAndKeepEachCode)
{
    g_fake.rc = -1;
    std::string cols_user = "cols-only";
    DbWorkerStateCountsJob* job = counts_job(db, nullptr, cols_user.c_str());
    EXPECT_NE(db_state_counts_job_req(job)->cols.scope.user_id, cols_user.c_str());  // copied
    struct Out {
        int rows_rc = 9, cols_rc = 9;
        int64_t cols_other = 0;
        std::atomic<bool> done{false};
    } out;
    db_worker_state_counts_submit(
        job,
        [](DbWorkerJob* j, void* ctx) {
            DbWorkerStateCountsJob* s = (DbWorkerStateCountsJob*)j;
            Out* o = (Out*)ctx;
            o->rows_rc = s->rows.rc;
            o->cols_rc = s->cols.rc;
            o->cols_other = db_state_counts_job_out(s)->cols.other;
            o->done = true;
        },
        &out);
    ASSERT_TRUE(deliver_until([&] { return out.done.load(); }));
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"state_counts:cols-only"}));
    EXPECT_EQ(out.rows_rc, 0);  // not asked
    EXPECT_EQ(out.cols_rc, -1);
    EXPECT_EQ(out.cols_other, 5);
}

}  // namespace
