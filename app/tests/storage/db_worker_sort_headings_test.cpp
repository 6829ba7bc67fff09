// ctest-labels: workers storage
#include "storage/db_worker_sort_headings.h"
#include "support/db_query_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Only axis 2 goes to the column slot; 0, 1 and 7 all land in the row slot. Labels jobs number
// their axes differently, with columns at 1. Each job must run exactly one query, chosen by its
// kind.
TEST_F(WorkerJobs, SortHeadingsRouteByAxisAndRunTheQueryOfTheirKind)
{
    struct Case {
        const char* name;
        int32_t kind;
        int32_t axis;
        int32_t slot;
        const char* call;
    };
    const Case cases[] = {
        {"pareto of rows", DB_SORT_HEADINGS_PARETO, 1, DB_WORKER_SLOT_ROW_HEADINGS, "pareto:p"},
        {"states of columns", DB_SORT_HEADINGS_STATES, 2, DB_WORKER_SLOT_COL_HEADINGS, "state_headings:h"},
        {"column values, axis 0", DB_SORT_HEADINGS_GROUP_VALUES, 0, DB_WORKER_SLOT_ROW_HEADINGS, "group_headings:h"},
        {"any other axis", DB_SORT_HEADINGS_STATES, 7, DB_WORKER_SLOT_ROW_HEADINGS, "state_headings:h"},
    };
    g_fake.rc = -2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_clear_calls();
        // Kept in named strings so that the pointer comparisons below can tell a copy from the
        // original.
        std::string p = "p", h = "h";
        DbWorkerSortHeadingsJob* job = db_worker_sort_headings_job_new(db);
        ASSERT_NE(job, nullptr);
        // The kind must be set before the clone, which uses it to choose between the pareto and
        // the heading request.
        job->kind = c.kind;
        job->axis = c.axis;
        db_sort_headings_job_req(job)->pareto.user_id = p.c_str();
        db_sort_headings_job_req(job)->heading.user_id = h.c_str();
        db_worker_sort_headings_clone_req_strings(job);
        // The unused request keeps the caller's pointer. For pareto that is the heading request,
        // for the two other kinds the pareto one.
        EXPECT_EQ(db_sort_headings_job_req(job)->pareto.user_id == p.c_str(), c.kind != DB_SORT_HEADINGS_PARETO);
        EXPECT_EQ(db_sort_headings_job_req(job)->heading.user_id == h.c_str(), c.kind == DB_SORT_HEADINGS_PARETO);
        struct Out {
            // The slot starts at -1, so a completion that did not report one fails the comparison.
            int rc = 0, slot = -1;
            std::atomic<bool> done{false};
        } out;
        db_worker_sort_headings_submit(
            job,
            [](DbWorkerJob* j, void* ctx) {
                Out* o = (Out*)ctx;
                o->rc = ((DbWorkerSortHeadingsJob*)j)->rc;
                o->slot = j->slot_id;
                o->done = true;
            },
            &out);
        ASSERT_TRUE(deliver_until([&] { return out.done.load(); }));
        EXPECT_EQ(fake_calls(), (std::vector<std::string>{c.call}));
        EXPECT_EQ(out.rc, -2);
        EXPECT_EQ(out.slot, c.slot);
    }
}

// An unknown kind is fatal because the clone could not tell which request to copy. A filter count
// over its cap is not.
TEST(WorkerJobsDeathTest, SortHeadingsPreconditionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db_queries_register_worker_jobs();
    int dummy = 0;
    DbWorkerSortHeadingsJob* job = db_worker_sort_headings_job_new((Db*)&dummy);
    ASSERT_NE(job, nullptr);
    job->kind = 3;
    EXPECT_DEATH(db_worker_sort_headings_clone_req_strings(job), "sort_headings_clone_req_strings: unknown kind");
    // A request shaped by a peer is no programming error: the copy takes the lists up to their
    // caps, keeps the count, and the query refuses the request on it.
    job->kind = DB_SORT_HEADINGS_STATES;
    std::string h = "h";
    db_sort_headings_job_req(job)->heading.user_id = h.c_str();
    db_sort_headings_job_req(job)->heading.filter_count = DB_FILTERS_MAX + 1;
    db_worker_sort_headings_clone_req_strings(job);
    // The changed address proves that the text was copied even though the count is one too high.
    EXPECT_NE(db_sort_headings_job_req(job)->heading.user_id, h.c_str());
    EXPECT_EQ(db_sort_headings_job_req(job)->heading.filter_count, DB_FILTERS_MAX + 1);
    sort_headings_free_cb(&job->head);
}

}  // namespace
