// ctest-labels: workers storage
#include "storage/db_worker_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_state_counts.h"
#include "support/db_query_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds a job that is ready to submit. The clone comes last so that it works on the fields set
// here. The null check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
DbWorkerLabelsJob* labels_job(Db* db, const char* user, uint8_t axis)
{
    DbWorkerLabelsJob* job = db_worker_labels_job_new(db);
    EXPECT_NE(job, nullptr);
    job->axis = axis;
    db_labels_job_req(job)->labels.user_id = user;
    db_worker_labels_clone_req_strings(job);
    return job;
}

// Axis 0 must arrive in the row slot and axis 1 in the column slot. The second job is submitted
// only after the first delivery, which fixes the order of d.seen.
TEST_F(WorkerJobs, LabelsGoToTheSlotOfTheirAxis)
{
    Delivered d;
    db_worker_labels_submit(labels_job(db, "rows", 0), record_delivery, &d);
    ASSERT_TRUE(deliver_until([&] { return d.count() == 1; }));
    db_worker_labels_submit(labels_job(db, "cols", 1), record_delivery, &d);
    ASSERT_TRUE(deliver_until([&] { return d.count() == 2; }));
    EXPECT_EQ(d.seen[0].slot_id, DB_WORKER_SLOT_ROW_LABELS);
    EXPECT_EQ(d.seen[1].slot_id, DB_WORKER_SLOT_COL_LABELS);
}

// One participant holds one lane per kind: a newer job of the same kind and participant
// replaces the waiting one, every other job waits beside it.
TEST_F(WorkerJobs, ServedJobsOfOneParticipantKeepALanePerKind)
{
    // The first gate tells the test that the blocker is inside its query; the second keeps it
    // there until every other job has been submitted.
    Gate entered, release;
    g_fake.on_call = [&](const std::string& query, const void* req) {
        // The query name is tested first because req is a DbCellsRangeReq only for "cells".
        // Casting another kind's request would read it as the wrong type.
        if (query != "cells" || std::string(((const DbCellsRangeReq*)req)->user_id) != "block") return;
        entered.release();
        release.wait();
    };
    Delivered d;
    DbWorkerCellsJob* blocker = db_worker_cells_job_try_new(db);
    // Differs from 7 and 8, so the blocker belongs to another participant than the jobs below.
    blocker->serve_conn = 99;
    db_cells_job_req(blocker)->user_id = "block";
    db_worker_cells_clone_req_strings(blocker);
    ASSERT_TRUE(db_worker_cells_serve_submit(blocker, record_delivery, &d));
    // From here the worker is held inside the blocker's query, so the jobs below have to wait and
    // a newer one can replace an older one.
    ASSERT_TRUE(entered.wait());

    // Returns what the submit returned, which is true also for a job that takes the place of a
    // waiting one.
    auto serve_labels = [&](const char* user, uint8_t axis, uint32_t conn) {
        DbWorkerLabelsJob* job = db_worker_labels_job_try_new(db);
        job->axis = axis;
        job->serve_conn = conn;
        db_labels_job_req(job)->labels.user_id = user;
        db_worker_labels_clone_req_strings(job);
        return db_worker_labels_serve_submit(job, record_delivery, &d);
    };
    // Row and column labels count as separate kinds: rows7 and cols7-old wait side by side on
    // connection 7, and cols8 waits on its own because its connection differs.
    EXPECT_TRUE(serve_labels("rows7", 0, 7));
    EXPECT_TRUE(serve_labels("cols7-old", 1, 7));
    EXPECT_TRUE(serve_labels("cols7", 1, 7));  // replaces cols7-old
    EXPECT_TRUE(serve_labels("cols8", 1, 8));
    DbWorkerCellsJob* cells = db_worker_cells_job_try_new(db);
    cells->serve_conn = 7;
    db_cells_job_req(cells)->user_id = "cells7";
    db_worker_cells_clone_req_strings(cells);
    EXPECT_TRUE(db_worker_cells_serve_submit(cells, record_delivery, &d));
    DbWorkerStateCountsJob* counts = db_worker_state_counts_job_try_new(db);
    counts->serve_conn = 7;
    counts->legend.present = 1;
    db_state_counts_job_req(counts)->legend.user_id = "counts7";
    db_worker_state_counts_clone_req_strings(counts);
    EXPECT_TRUE(db_worker_state_counts_serve_submit(counts, record_delivery, &d));

    release.release();
    // Seven jobs were submitted and cols7-old was replaced before it ran, which leaves six
    // deliveries.
    ASSERT_TRUE(deliver_until([&] { return d.count() == 6; }));
    std::vector<std::string> calls = fake_calls();
    std::vector<std::string> want = {"cells:block", "labels:rows7", "labels:cols7", "labels:cols8", "cells:cells7"};
    // The order among cells and labels jobs is not part of the check, so those five calls are
    // compared sorted. The last call is kept out and checked on its own.
    std::vector<std::string> first(calls.begin(), calls.end() - 1);
    std::sort(first.begin(), first.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(first, want);
    EXPECT_EQ(calls.back(), "state_counts:counts7");  // after every cells and labels job
}

// Of {5, 6, 7} with count 2 the job keeps its own {5, 6}. If either the pointer or the count is
// missing, it must end up with a null pointer and no hashes.
TEST_F(WorkerJobs, PinnedHashesAreKeptOnlyWithBothPointerAndCount)
{
    uint64_t hashes[3] = {5, 6, 7};
    struct Case {
        const char* name;
        uint64_t* ptr;
        int32_t count;
        std::vector<uint64_t> want;
    };
    const Case cases[] = {
        {"pointer and count", hashes, 2, {5, 6}},
        {"count 0 with a pointer", hashes, 0, {}},
        {"count without a pointer", nullptr, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbWorkerLabelsJob* job = db_worker_labels_job_new(db);
        db_labels_job_req(job)->labels.pinned_hashes = c.ptr;
        db_labels_job_req(job)->labels.pinned_count = c.count;
        db_worker_labels_clone_req_strings(job);
        // For the null pointer with count 3, this range is empty only if the clone also resets the
        // count to 0; otherwise it would read through null.
        std::vector<uint64_t> got(db_labels_job_req(job)->labels.pinned_hashes, db_labels_job_req(job)->labels.pinned_hashes + db_labels_job_req(job)->labels.pinned_count);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(db_labels_job_req(job)->labels.pinned_hashes == nullptr, c.want.empty());
        EXPECT_NE(db_labels_job_req(job)->labels.pinned_hashes, hashes);
        // The job was never submitted, so the test hands it back to the pool itself.
        labels_free_cb(&job->head);
    }
}

// The labels query runs for every kind, while the heading kind decides whether a second query
// follows. For groups the sort type chooses further: column values go to group_headings, type 2
// goes to state_headings.
TEST_F(WorkerJobs, LabelsJobRunsTheHeadingQueryOfItsKindAndKeepsItsCode)
{
    struct Case {
        const char* name;
        int32_t kind;
        int32_t sort_type;
        const char* heading_call;  // null: none
    };
    const Case cases[] = {
        {"no heading rows", DB_LABELS_HEADING_NONE, 0, nullptr},
        {"signature alone", DB_LABELS_HEADING_SIGNATURE, 0, nullptr},
        {"pareto", DB_LABELS_HEADING_PARETO, 0, "pareto:p"},
        {"state groups", DB_LABELS_HEADING_GROUPS, 2, "state_headings:h"},
        {"column-value groups", DB_LABELS_HEADING_GROUPS, DB_SORT_TYPE_COLUMN_VALUE, "group_headings:h"},
    };
    // Every fake query now returns -4, so a heading code of 0 can only mean that no heading query
    // ran.
    g_fake.rc = -4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_clear_calls();
        // Named strings give known addresses, which lets the checks below tell a copied pointer
        // from the caller's own.
        std::string pareto_user = "p", heading_user = "h";
        DbWorkerLabelsJob* job = db_worker_labels_job_new(db);
        db_labels_job_req(job)->labels.user_id = "l";
        job->heading_kind = c.kind;
        db_labels_job_req(job)->pareto.user_id = pareto_user.c_str();
        db_labels_job_req(job)->heading.user_id = heading_user.c_str();
        db_labels_job_req(job)->heading.sort.sort_type = c.sort_type;
        db_worker_labels_clone_req_strings(job);
        // Only the request of the job's own heading kind is copied.
        EXPECT_EQ(db_labels_job_req(job)->pareto.user_id == pareto_user.c_str(), c.kind != DB_LABELS_HEADING_PARETO);
        EXPECT_EQ(db_labels_job_req(job)->heading.user_id == heading_user.c_str(), c.kind != DB_LABELS_HEADING_GROUPS);
        struct Out {
            int rc = 0, heading_rc = 0;
            bool done = false;
        } out;
        db_worker_labels_submit(
            job,
            [](DbWorkerJob* j, void* ctx) {
                Out* o = (Out*)ctx;
                o->rc = ((DbWorkerLabelsJob*)j)->rc;
                o->heading_rc = ((DbWorkerLabelsJob*)j)->heading_rc;
                o->done = true;
            },
            &out);
        ASSERT_TRUE(deliver_until([&] { return out.done; }));
        // The comparison includes the order: labels first, then the heading query if there is one.
        std::vector<std::string> want = {"labels:l"};
        if (c.heading_call) want.push_back(c.heading_call);
        EXPECT_EQ(fake_calls(), want);
        EXPECT_EQ(out.rc, -4);
        EXPECT_EQ(out.heading_rc, c.heading_call ? -4 : 0);
    }
}

// Separates a caller's mistake, which is fatal, from counts beyond the caps, which must pass
// through the copy and stay visible to the query.
TEST(WorkerJobsDeathTest, LabelsPreconditionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db_queries_register_worker_jobs();
    int dummy = 0;
    DbWorkerLabelsJob* job = db_worker_labels_job_new((Db*)&dummy);
    ASSERT_NE(job, nullptr);
    // Counts out of range come from a participant's view, not from a bug: the copies take the
    // lists up to their caps, keep the counts, and the queries refuse the request.
    std::string u = "u";
    // Set before the clone, because the kind decides which of the job's requests gets copied.
    job->heading_kind = DB_LABELS_HEADING_PARETO;
    db_labels_job_req(job)->pareto.user_id = u.c_str();
    db_labels_job_req(job)->pareto.filter_count = DB_FILTERS_MAX + 1;
    db_worker_labels_clone_req_strings(job);
    // The new address shows that the copy went ahead, although the filter count is one over its
    // cap.
    EXPECT_NE(db_labels_job_req(job)->pareto.user_id, u.c_str());
    EXPECT_EQ(db_labels_job_req(job)->pareto.filter_count, DB_FILTERS_MAX + 1);
    job->heading_kind = DB_LABELS_HEADING_GROUPS;
    db_labels_job_req(job)->heading.user_id = u.c_str();
    db_labels_job_req(job)->heading.range_filter_count = DB_RANGE_FILTERS_MAX + 1;
    db_worker_labels_clone_req_strings(job);
    EXPECT_NE(db_labels_job_req(job)->heading.user_id, u.c_str());
    EXPECT_EQ(db_labels_job_req(job)->heading.range_filter_count, DB_RANGE_FILTERS_MAX + 1);
    // Labels jobs use axis 0 and 1, so 2 is the first value past the valid ones.
    job->axis = 2;
    EXPECT_DEATH(db_worker_labels_submit(job, nullptr, nullptr), "db_worker_labels_submit: invalid axis");
    labels_free_cb(&job->head);
}

}  // namespace
