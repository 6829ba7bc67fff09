// ctest-labels: workers storage
#include "storage/db_worker_state_counts.h"
#include "support/db_query_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// A null user leaves that legend absent, with present still 0 from the zeroed job. The flags are
// set before the clone runs, so it sees which of the two requests are in use.
DbWorkerStateCountsJob* counts_job(Db* db, const char* legend_user, const char* overlay_user)
{
    DbWorkerStateCountsJob* job = db_worker_state_counts_job_new(db);
    EXPECT_NE(job, nullptr);
    if (legend_user) {
        job->legend.present = 1;
        db_state_counts_job_req(job)->legend.user_id = legend_user;
    }
    if (overlay_user) {
        job->overlay.present = 1;
        db_state_counts_job_req(job)->overlay.user_id = overlay_user;
    }
    db_worker_state_counts_clone_req_strings(job);
    return job;
}

// Holds the first job inside its legend query while a second one is submitted. The first must then
// stop before its overlay query and deliver nothing, while the second runs both queries.
TEST_F(WorkerJobs, CancelledStateCountsJobSkipsItsOverlayLegend)
{
    Gate entered, release;
    g_fake.on_call = [&](const std::string&, const void* req) {
        // The cast needs no check of the query name, because only state counts jobs run in this
        // test.
        if (std::string(((const DbStateCountsReq*)req)->user_id) != "old-legend") return;
        entered.release();
        release.wait();
    };
    Delivered d;
    db_worker_state_counts_submit(counts_job(db, "old-legend", "old-overlay"), record_delivery, &d);
    // Without this wait the second job could arrive before the first had started, and old-legend
    // might never be called.
    ASSERT_TRUE(entered.wait());
    db_worker_state_counts_submit(counts_job(db, "new-legend", "new-overlay"), record_delivery, &d);
    // Opened only after the second submit, so the cancellation is already in place when the first
    // job leaves its legend query.
    release.release();
    ASSERT_TRUE(deliver_until([&] { return d.count() == 1; }));
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"state_counts:old-legend", "state_counts:new-legend",
                                                      "state_counts:new-overlay"}));
    EXPECT_EQ(d.seen[0].slot_id, DB_WORKER_SLOT_STATE_COUNTS);
}

// Only the overlay is requested, so there must be a single query, and its code must end up in the
// overlay's rc alone.
TEST_F(WorkerJobs, StateCountsRunOnlyThePresentLegendsAndKeepEachCode)
{
    g_fake.rc = -1;
    std::string overlay_user_text = "overlay-only";
    DbWorkerStateCountsJob* job = counts_job(db, nullptr, overlay_user_text.c_str());
    EXPECT_NE(db_state_counts_job_req(job)->overlay.user_id, overlay_user_text.c_str());  // copied
    struct Out {
        // Both codes start at 9, so a legend code of 0 is known to come from the job and not from
        // an untouched field.
        int legend_rc = 9, overlay_rc = 9;
        int64_t overlay_total = 0;
        std::atomic<bool> done{false};
    } out;
    db_worker_state_counts_submit(
        job,
        [](DbWorkerJob* j, void* ctx) {
            DbWorkerStateCountsJob* s = (DbWorkerStateCountsJob*)j;
            Out* o = (Out*)ctx;
            o->legend_rc = s->legend.rc;
            o->overlay_rc = s->overlay.rc;
            o->overlay_total = db_state_counts_job_out(s)->overlay.total;
            o->done = true;
        },
        &out);
    ASSERT_TRUE(deliver_until([&] { return out.done.load(); }));
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{"state_counts:overlay-only"}));
    EXPECT_EQ(out.legend_rc, 0);  // not asked
    EXPECT_EQ(out.overlay_rc, -1);
    // The result reaches the completion even though the query returned -1.
    EXPECT_EQ(out.overlay_total, 5);
}

// The copy leaves nothing of the request pointing into the caller's memory: the states with
// their nodes, the legend ids and the manual states.
TEST_F(WorkerJobs, StateCountsRequestCopyOwnsEveryText)
{
    std::string id = "state-a", attr = "amount", legend_id = "state-a", manual_id = "state-a";
    DbDerivedNode node = {};
    node.node_type = DERIVED_NODE_COND;
    node.attribute = attr.c_str();
    ManualCellStateRow manual = {7, 9, manual_id.c_str()};
    DbWorkerStateCountsJob* job = db_worker_state_counts_job_new(db);
    ASSERT_NE(job, nullptr);
    job->legend.present = 1;
    // Points at the request inside the job, so after the clone it shows the replaced pointers.
    DbStateCountsReq* r = &db_state_counts_job_req(job)->legend;
    r->user_id = "u";
    r->states[0].id = id.c_str();
    r->states[0].nodes = &node;
    r->states[0].node_count = 1;
    r->state_count = 1;
    r->legend_state_ids[0] = legend_id.c_str();
    r->legend_count = 1;
    r->manual_states = &manual;
    r->manual_state_count = 1;
    db_worker_state_counts_clone_req_strings(job);
    // The new text has seven characters and fits the strings' existing buffers, so a pointer still
    // aimed at the caller would now read "changed".
    id = attr = legend_id = manual_id = "changed";
    node.node_type = 0;
    EXPECT_STREQ(r->states[0].id, "state-a");
    EXPECT_NE(r->states[0].nodes, &node);
    EXPECT_EQ(r->states[0].nodes[0].node_type, DERIVED_NODE_COND);
    EXPECT_STREQ(r->states[0].nodes[0].attribute, "amount");
    EXPECT_STREQ(r->legend_state_ids[0], "state-a");
    ASSERT_NE(r->manual_states, &manual);
    EXPECT_EQ(r->manual_states[0].row_hash, 7u);
    EXPECT_EQ(r->manual_states[0].col_hash, 9u);
    EXPECT_STREQ(r->manual_states[0].state_id, "state-a");
    // From here r points into a freed record and must not be read until it is set again from the
    // next job.
    state_counts_free_cb(&job->head);

    // A node pointer without a count is the caller's bug.
    job = db_worker_state_counts_job_new(db);
    job->legend.present = 1;
    r = &db_state_counts_job_req(job)->legend;
    // node_count is still 0 from the zeroed job, so the pointer alone makes the mismatch.
    r->states[0].nodes = &node;
    // Without this count the clone would have no state to look at and would not reach the check.
    r->state_count = 1;
    EXPECT_DEATH(db_worker_state_counts_clone_req_strings(job), "clone_state_request_strings: ptr/count mismatch on input");
    // The fatal clone happened in the child process, so the record is still taken here and has to
    // be freed.
    state_counts_free_cb(&job->head);
}

}  // namespace
