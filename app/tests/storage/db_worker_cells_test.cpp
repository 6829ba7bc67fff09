// ctest-labels: workers storage
#include "storage/db_worker_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/db_worker_sort_headings.h"
#include "storage/db_worker_state_counts.h"
#include "support/db_query_fakes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Request data owned by the test, which it scribbles over after the copy: a job that
// still pointed into it would read 'X's or wild pointers.
struct Owned {
    // Each text sits behind its own unique_ptr, so growing the vector moves only the pointers and
    // the addresses already handed out stay valid.
    std::vector<std::unique_ptr<std::string>> texts;
    // Start address and byte length of each registered array. The storage belongs to the vector
    // passed in, which must keep its size and stay alive until scribble() has run.
    std::vector<std::pair<void*, size_t>> arrays;

    // The suffix pushes the text past the small-string buffers of the common standard libraries,
    // so its characters live on the heap.
    const char* t(const std::string& v)
    {
        texts.push_back(std::make_unique<std::string>(v + "-long-enough-for-the-heap"));
        return texts.back()->c_str();
    }
    // Records the vector's current storage without copying it. Call it once the vector has its
    // final size, because a later push_back may reallocate and leave the recorded address
    // dangling.
    template <typename T>
    T* array(std::vector<T>& v)
    {
        arrays.push_back({v.data(), v.size() * sizeof(T)});
        return v.data();
    }
    // Overwrites in place and frees nothing. A job that kept an old pointer then reads wrong
    // content every time, instead of depending on what the allocator did with released memory.
    void scribble()
    {
        for (auto& s : texts) std::fill(s->begin(), s->end(), 'X');
        // The byte fill suits integers and pointers alike: an int64_t index of 4 becomes
        // 0xABABABABABABABAB.
        for (auto& a : arrays) memset(a.first, 0xAB, a.second);
    }
};

// Building a std::string from a null pointer is undefined, so null gets a spelling of its own.
// That also keeps null and empty text apart in a comparison.
std::string str(const char* s) { return s ? s : "(null)"; }

// Walks only the first state_count ids, so slots past the count do not affect a comparison. A sort
// with type 0, no attribute and ids a and b gives "sort 0 (null) [a,b,]".
std::string describe_sort(const DbSortSpec& s)
{
    std::string out = "sort " + std::to_string(s.sort_type) + " " + str(s.attribute) + " [";
    for (int i = 0; i < s.state_count; i++) out += str(s.state_ids[i]) + ",";
    return out + "]";
}

// Prints both arrays by their counts whatever enabled says, so a disabled record that still
// carries an index shows it. Of the index ranges only the count is printed. A count above 0 needs
// a valid pointer.
std::string describe_ownership(const DbOwnershipSpec& o)
{
    std::string out = "own " + std::to_string(o.enabled) + " ranges " + std::to_string(o.index_ranges_count) + " idx[";
    for (int i = 0; i < o.individual_indices_count; i++) out += std::to_string(o.individual_indices[i]) + ",";
    out += "] hash[";
    for (int i = 0; i < o.explicit_hashes_count; i++) out += std::to_string(o.explicit_hashes[i]) + ",";
    return out + "]";
}

// Follows every state to its nodes and every node to its texts, so a pointer that was copied
// without its content shows up as changed text. A state without nodes prints as "{}".
std::string describe_states(const DbStateDef* states, uint32_t count, const char* const* legend, uint32_t legend_count)
{
    std::string out = "states[";
    for (uint32_t i = 0; i < count; i++) {
        const DbStateDef& d = states[i];
        out += str(d.id) + "/" + str(d.name) + "{";
        for (int k = 0; k < d.node_count; k++) {
            const DbDerivedNode& n = d.nodes[k];
            // Unset texts print as (null). The second node of CellsRequest, with just a type and a
            // reference, therefore checks that null fields are still null after the copy.
            out += std::to_string(n.node_type) + ":" + str(n.ref_state_id) + ":" + str(n.attribute) + ":" + std::to_string(n.op) +
                   ":" + str(n.value) + ":" + str(n.range_from) + ":" + str(n.range_to) + ":" + str(n.asset_id) + ";";
        }
        out += "}";
    }
    out += "] legend[";
    for (uint32_t i = 0; i < legend_count; i++) out += str(legend[i]) + ",";
    return out + "]";
}

// The first element stands for the whole file_id, since the requests built here set only that one.
// The counts must match the filled entries, as the loops trust them.
std::string describe_filters(const DbFilter* f, int n, const DbRangeFilter* r, int rn)
{
    std::string out = "filters[";
    for (int i = 0; i < n; i++) out += std::to_string(f[i].file_id[0]) + ":" + str(f[i].column) + "=" + str(f[i].value) + ",";
    out += "] ranges[";
    for (int i = 0; i < rn; i++)
        out += std::to_string(r[i].file_id[0]) + ":" + str(r[i].column) + "=" + str(r[i].min_value) + ".." +
               str(r[i].max_value) + "/" + std::to_string(r[i].column_type) + ",";
    return out + "]";
}

// The two flags are printed side by side without a separator: active 1 and include_other 0 read as
// "10".
std::string describe_state_filter(const DbStateFilterSpec& f)
{
    std::string out = "state filter " + std::to_string(f.active) + std::to_string(f.include_other) + " [";
    for (int i = 0; i < f.count; i++) out += str(f.state_ids[i]) + ",";
    return out + "]";
}

// With n at 0 the pointer is not touched, so a null list gives "[]".
std::string describe_list(const char* const* v, int n)
{
    std::string out = "[";
    for (int i = 0; i < n; i++) out += str(v[i]) + ",";
    return out + "]";
}

// Flattens a request into one text by content, not by address, so an original and its deep copy
// compare equal. It reads through the request's pointers, so it has to run while their targets are
// intact: before scribble() for the caller's request, and during the query for the job's.
std::string describe(const DbCellsRangeReq& r)
{
    // Each asset id is represented by its first element and the window by row_start and col_end,
    // so CellsRequest contributes "7|8" and "10..20" here.
    std::string out = str(r.user_id) + "|" + std::to_string(r.row_asset_id[0]) + "|" + std::to_string(r.col_asset_id[0]) +
                      "|" + str(r.row_common_key) + "|" + str(r.col_common_key) + "|" + str(r.row_name) + "|" +
                      str(r.col_name) + "|" + str(r.cell_name) + "|" + str(r.cell_common_key) + "|" +
                      str(r.value_asset_id) + "|" + std::to_string(r.row_start) + ".." + std::to_string(r.col_end) + "|";
    out += describe_filters(r.filters, (int)r.filter_count, r.range_filters, (int)r.range_filter_count) + "|";
    out += describe_sort(r.row_sort) + "|" + describe_sort(r.col_sort) + "|" + describe_state_filter(r.state_filter);
    out += "|" + describe_ownership(r.row_ownership) + "|" + describe_ownership(r.col_ownership) + "|display[";
    for (int i = 0; i < r.display_column_count; i++)
        out += str(r.display_columns[i].column) + "/" + std::to_string(r.display_columns[i].kind) + ",";
    out += "]|set[";
    for (int i = 0; i < r.cell_set_count; i++)
        out += std::to_string(r.cell_set[i].row_index) + ":" + std::to_string(r.cell_set[i].col_index) + ",";
    out += "]|excluded" + describe_list(r.row_excluded, r.row_excluded_count) +
           describe_list(r.col_excluded, r.col_excluded_count) + "|";
    return out + describe_states(r.states, r.state_count, r.legend_state_ids, r.legend_count);
}

// Every kind of text and array a cells request can carry.
struct CellsRequest {
    // req points into this and into the vectors below, so all of them must live as long as anyone
    // reads through req.
    Owned own;
    std::vector<int64_t> indices{4, 9};
    std::vector<uint64_t> hashes{77, 78, 79};
    // Filled in the constructor before its address is registered, since resizing it afterwards
    // could move the nodes.
    std::vector<DbDerivedNode> nodes;
    std::vector<DbCellIndex> set{{1, 2}, {3, 4}};
    std::vector<const char*> row_excluded, col_excluded;
    // The braces zero the request, so the counts and pointers the constructor leaves alone
    // describe empty lists.
    DbCellsRangeReq req{};

    // Each count is set by hand next to the entries it covers. describe() walks by these counts,
    // so one that is too small would hide an entry from the comparison.
    CellsRequest()
    {
        req.user_id = own.t("user");
        req.row_asset_id[0] = 7;
        req.col_asset_id[0] = 8;
        req.row_common_key = own.t("rk");
        req.col_common_key = own.t("ck");
        req.row_name = own.t("rname");
        req.col_name = own.t("cname");
        req.cell_name = own.t("cell");
        req.cell_common_key = nullptr;  // null stays null
        req.value_asset_id = own.t("values");
        req.row_start = 10;
        req.col_end = 20;
        req.filters[0] = {{1}, own.t("colA"), own.t("v1")};
        req.filters[1] = {{2}, own.t("colB"), own.t("v2")};
        req.filter_count = 2;
        req.range_filters[0] = {{3}, own.t("num"), own.t("1"), own.t("9"), 1, 0};
        req.range_filter_count = 1;
        req.cell_set = own.array(set);
        req.cell_set_count = 2;
        // The two sorts share the coverage: the row sort carries an attribute text, the column
        // sort carries state ids.
        req.row_sort.sort_type = 5;
        req.row_sort.attribute = own.t("attr");
        req.col_sort.state_ids[0] = own.t("s1");
        req.col_sort.state_ids[1] = own.t("s2");
        req.col_sort.state_count = 2;
        req.state_filter.state_ids[0] = own.t("sf");
        req.state_filter.count = 1;
        req.state_filter.active = 1;
        // Only the row record is enabled. The column record stays disabled, which leaves it free
        // for a test that gives it an array nobody should read.
        req.row_ownership.enabled = 1;
        req.row_ownership.individual_indices = own.array(indices);
        req.row_ownership.individual_indices_count = 2;
        req.row_ownership.explicit_hashes = own.array(hashes);
        req.row_ownership.explicit_hashes_count = 3;
        req.display_columns[0] = {own.t("d1"), 1, 0};
        req.display_columns[1] = {own.t("d2"), 0, 1};
        req.display_column_count = 2;
        // Both nodes exist before own.array(nodes) records their address. The first gets most of
        // the texts, the second only a reference to another state.
        nodes.assign(2, DbDerivedNode{});
        nodes[0].node_type = DB_DERIVED_NODE_CONDITION;
        nodes[0].attribute = own.t("price");
        nodes[0].op = 0;
        nodes[0].value = own.t("5");
        nodes[0].range_from = own.t("1");
        nodes[0].asset_id = own.t("asset");
        nodes[1].node_type = 1;
        nodes[1].ref_state_id = own.t("ref");
        req.states[0].id = own.t("state-a");
        req.states[0].name = own.t("A");
        req.states[0].nodes = own.array(nodes);
        req.states[0].node_count = 2;
        // This state keeps null nodes with a node_count of 0, the empty pair that the copy
        // accepts. Only a pointer and count that disagree are fatal.
        req.states[1].id = own.t("state-b");
        req.states[1].name = own.t("B");
        req.state_count = 2;
        // The legend lists the states in the opposite order to req.states, so a copy that rebuilt
        // it from the states would be noticed.
        req.legend_state_ids[0] = own.t("state-b");
        req.legend_state_ids[1] = own.t("state-a");
        req.legend_count = 2;
        row_excluded = {own.t("gone")};
        col_excluded = {own.t("c1"), own.t("c2")};
        req.row_excluded = own.array(row_excluded);
        req.row_excluded_count = 1;
        req.col_excluded = own.array(col_excluded);
        req.col_excluded_count = 2;
    }
};

// Compares the request as the query sees it with a description taken before the caller's memory
// was overwritten. The order matters: describe, assign, clone, scribble, submit. Any text or array
// still shared with the caller would make the two descriptions differ.
TEST_F(WorkerJobs, CellsJobReadsOnlyItsOwnCopyOfTheRequest)
{
    CellsRequest r;
    // A disabled ownership record's arrays are never read, so they are not kept either.
    std::vector<int64_t> unused{1};
    r.req.col_ownership.individual_indices = r.own.array(unused);
    r.req.col_ownership.individual_indices_count = 1;
    // Has to be taken before scribble(), because describe() reads through the caller's pointers.
    std::string expected = describe(r.req);
    // The description shows the unused index as the caller set it, while the job is expected to
    // have dropped it. The text can match only the column record, since the row record starts with
    // "own 1"; replacing it turns "idx[1,]" into "idx[]".
    size_t cut = expected.find("|own 0 ranges 0 idx[1,]");
    ASSERT_NE(cut, std::string::npos);
    expected.replace(cut, strlen("|own 0 ranges 0 idx[1,]"), "|own 0 ranges 0 idx[]");

    std::string seen;
    // Runs inside the query, so it describes exactly what the query reads. The plain string needs
    // no lock because the test looks at it only after the delivery has arrived.
    g_fake.on_call = [&](const std::string&, const void* req) { seen = describe(*(const DbCellsRangeReq*)req); };
    DbWorkerCellsJob* job = db_worker_cells_job_new(db);
    ASSERT_NE(job, nullptr);
    *db_cells_job_req(job) = r.req;
    // The struct assignment above copies pointers, not their targets. This call swaps them for the
    // job's own copies, so it must come before both scribble() and the submit.
    db_worker_cells_clone_req_strings(job);
    r.own.scribble();

    Delivered d;
    db_worker_cells_submit(job, record_delivery, &d);
    ASSERT_TRUE(deliver_until([&] { return d.count() == 1; }));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(d.seen[0].slot_id, DB_WORKER_SLOT_CELLS);
}

// The completion must find the query's code unchanged for 0, -1 and -2 alike. The starting values
// of 99 and -1 match no expected result, so a field that was not filled in fails the test.
TEST_F(WorkerJobs, CellsAndLabelsJobsDeliverTheirQueryResultCode)
{
    struct Case {
        const char* name;
        int rc;
    };
    for (const Case& c : {Case{"success", 0}, Case{"database error", -1}, Case{"bad request", -2}}) {
        SCOPED_TRACE(c.name);
        // Set before either job is submitted, since the queries pick it up while they run.
        g_fake.rc = c.rc;
        struct Out {
            int cells_rc = 99, cells_count = -1, labels_rc = 99;
            // Counts finished completions. Each one writes its own fields before raising n, and
            // the test reads them once n is 2.
            std::atomic<int> n{0};
        } out;
        DbWorkerCellsJob* cells = db_worker_cells_job_new(db);
        DbWorkerLabelsJob* labels = db_worker_labels_job_new(db);
        ASSERT_TRUE(cells && labels);
        db_worker_cells_clone_req_strings(cells);
        db_worker_labels_clone_req_strings(labels);
        db_worker_cells_submit(
            cells,
            [](DbWorkerJob* job, void* ctx) {
                Out* o = (Out*)ctx;
                // The cast from the common header back to the full job relies on the header being
                // the job's first member.
                o->cells_rc = ((DbWorkerCellsJob*)job)->rc;
                o->cells_count = db_cells_job_out((DbWorkerCellsJob*)job)->count;
                o->n++;
            },
            &out);
        db_worker_labels_submit(
            labels,
            [](DbWorkerJob* job, void* ctx) {
                ((Out*)ctx)->labels_rc = ((DbWorkerLabelsJob*)job)->rc;
                ((Out*)ctx)->n++;
            },
            &out);
        ASSERT_TRUE(deliver_until([&] { return out.n == 2; }));
        EXPECT_EQ(out.cells_rc, c.rc);
        EXPECT_EQ(out.labels_rc, c.rc);
        EXPECT_EQ(out.cells_count, 1);  // whatever the query left, for the completion to judge
    }
}

// Checks the order query, encode, completion, and that the encode step runs on a thread other than
// the test's.
TEST_F(WorkerJobs, ServedCellsJobEncodesOnTheServeWorkerBeforeItsCompletion)
{
    // The encode hook is a lambda without captures and cannot reach locals, hence the statics.
    // They outlive one run of the test, so the counter is reset below for repeated runs.
    static std::atomic<int> encoded{0};
    static pthread_t encode_thread;
    encoded = 0;
    DbWorkerCellsJob* job = db_worker_cells_job_try_new(db);
    ASSERT_NE(job, nullptr);
    // A served job needs a connection other than 0; submitting it with 0 is fatal.
    job->serve_conn = 7;
    job->serve_seq = 3;
    job->encode = [](DbWorkerCellsJob* j) {
        encode_thread = pthread_self();
        // Counts only if the query has already left its one result and the job still carries its
        // sequence number. An encode that ran before the query would leave the counter at 0.
        if (db_cells_job_out(j)->count == 1 && j->serve_seq == 3) encoded++;
    };
    db_worker_cells_clone_req_strings(job);
    std::atomic<int> done{0};
    ASSERT_TRUE(db_worker_cells_serve_submit(
        job,
        [](DbWorkerJob*, void* ctx) {
            // Would read 0 if the completion came before the encode step.
            EXPECT_EQ(encoded, 1);
            (*(std::atomic<int>*)ctx)++;
        },
        &done));
    ASSERT_TRUE(deliver_until([&] { return done == 1; }));
    EXPECT_FALSE(pthread_equal(encode_thread, pthread_self()));
}

// The four pools, each through the same steps.
struct PoolKind {
    // Also used to build the expected warning, such as "db_worker_cells_job_new: all ", so it must
    // match the function's name.
    const char* name;
    // How many jobs can be out at once; the next request gets null.
    int capacity;
    DbWorkerJob* (*job_new)(Db*);
    DbWorkerJob* (*try_new)(Db*);  // null: the kind has none
    void (*free_cb)(DbWorkerJob*);
    // Whether the arena still holds its memory after free_cb. It is false for sort_headings, whose
    // arena must come back with a null begin.
    bool regions_kept;
};

// The lambdas cast each typed job to the common header, which gives all kinds one signature. They
// capture nothing, so they convert to plain function pointers.
const PoolKind kPools[] = {
    {"cells", DB_WORKER_CELLS_POOL, [](Db* db) { return (DbWorkerJob*)db_worker_cells_job_new(db); },
     [](Db* db) { return (DbWorkerJob*)db_worker_cells_job_try_new(db); }, cells_free_cb, true},
    {"labels", DB_WORKER_LABELS_POOL, [](Db* db) { return (DbWorkerJob*)db_worker_labels_job_new(db); },
     [](Db* db) { return (DbWorkerJob*)db_worker_labels_job_try_new(db); }, labels_free_cb, true},
    {"state_counts", DB_WORKER_STATE_COUNTS_POOL,
     [](Db* db) { return (DbWorkerJob*)db_worker_state_counts_job_new(db); },
     [](Db* db) { return (DbWorkerJob*)db_worker_state_counts_job_try_new(db); }, state_counts_free_cb, true},
    {"sort_headings", DB_WORKER_SORT_HEADINGS_POOL,
     [](Db* db) { return (DbWorkerJob*)db_worker_sort_headings_job_new(db); }, nullptr, sort_headings_free_cb,
     false},
};

// For each pool: take every record, check that further requests return null with a single warning,
// free one record, and check that it is handed out next.
TEST_F(WorkerJobs, EmptyPoolIsBusyNotFatalAndWarnsOncePerBusySpell)
{
    for (const PoolKind& k : kPools) {
        SCOPED_TRACE(k.name);
        std::vector<DbWorkerJob*> taken;
        for (int i = 0; i < k.capacity; i++) {
            DbWorkerJob* j = k.job_new(db);
            ASSERT_NE(j, nullptr);
            ASSERT_EQ(j->db, db);
            ASSERT_NE(j->arena, nullptr);
            // Gives the arena a region, without which the regions_kept check below would have
            // nothing to keep or drop.
            arena_alloc(j->arena, 64);
            taken.push_back(j);
        }
        // The capture spans every refused request: three for the kinds with a try_new, two for
        // sort_headings. Only one line may come out of them.
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.job_new(db), nullptr);
        EXPECT_EQ(k.job_new(db), nullptr);  // the next frame's retry
        if (k.try_new) {
            EXPECT_EQ(k.try_new(db), nullptr);
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::string key = std::string("db_worker_") + k.name + "_job_new: all ";
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(key), std::string::npos) << err;

        // A freed record is handed out again, first in pool order, with its arena state.
        DbWorkerJob* third = taken[2];
        // This is now the only free record, so the next job_new can return no other. Picking index
        // 2 requires a capacity of at least 3.
        k.free_cb(third);
        EXPECT_EQ(third->arena->begin != nullptr, k.regions_kept);
        DbWorkerJob* again = k.job_new(db);
        EXPECT_EQ(again, third);
        // The busy spell ended with that success: the next one warns again.
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.job_new(db), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(key), std::string::npos);
        // The record taken again is the one still listed at index 2, so this loop frees each
        // record once and leaves the whole pool free for the next test.
        for (DbWorkerJob* j : taken) k.free_cb(j);
    }
}

// Dirties the job's own fields and its result, frees the record and takes it again. Values left by
// an earlier user must not reach the next one.
TEST_F(WorkerJobs, RecordsComeBackZeroedWithTheArenaPointedAtTheirOwn)
{
    DbWorkerCellsJob* job = db_worker_cells_job_new(db);
    ASSERT_NE(job, nullptr);
    job->rc = -3;
    job->serve_conn = 9;
    db_cells_job_out(job)->count = 4;
    cells_free_cb(&job->head);
    DbWorkerCellsJob* again = db_worker_cells_job_new(db);
    // The same address proves that the zeros below come from the used record and not from one that
    // was never touched.
    ASSERT_EQ(again, job);
    EXPECT_EQ(again->rc, 0);
    EXPECT_EQ(again->serve_conn, 0u);
    EXPECT_EQ(db_cells_job_out(again)->count, 0);
    // Zeroing alone would leave this pointer null, so it has to be set again whenever a record is
    // handed out.
    EXPECT_EQ(again->head.arena, &again->arena_mem);
    cells_free_cb(&again->head);
    cells_free_cb(nullptr);  // nothing
}

// EXPECT_DEATH runs its statement in a child process, so the job and the pools in this process
// survive each check and serve the next one.
TEST(WorkerJobsDeathTest, MisuseIsFatal)
{
    // This style starts the test binary afresh for each child instead of relying on a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain TEST runs without the WorkerJobs fixture, so it registers the jobs itself before it
    // touches a pool.
    db_queries_register_worker_jobs();
    // A job on the stack lies outside all four pools, so one record serves for every free
    // function.
    DbWorkerJob foreign{};
    EXPECT_DEATH(cells_free_cb(&foreign), "cells_free_cb: job is not from the pool");
    EXPECT_DEATH(labels_free_cb(&foreign), "labels_free_cb: job is not from the pool");
    EXPECT_DEATH(state_counts_free_cb(&foreign), "state_counts_free_cb: job is not from the pool");
    EXPECT_DEATH(sort_headings_free_cb(&foreign), "sort_headings_free_cb: job is not from the pool");
    int dummy = 0;
    // No query runs on it in this test, so any address other than null will do.
    Db* not_null = (Db*)&dummy;
    DbWorkerCellsJob* job = db_worker_cells_job_new(not_null);
    ASSERT_NE(job, nullptr);
    // The job came back zeroed, so its serve_conn is still 0.
    EXPECT_DEATH(db_worker_cells_serve_submit(job, nullptr, nullptr), "db_worker_cells_serve_submit: serve_conn 0");
    EXPECT_DEATH(db_worker_cells_clone_req_strings(nullptr), "db_worker_cells_clone_req_strings: job NULL");
    // A state whose node array and node count disagree.
    DbStateDef bad{};
    bad.id = "s";
    // Count 2 with null nodes is one half of the mismatch; the reverse case below has a node
    // pointer with count 0.
    bad.node_count = 2;
    db_cells_job_req(job)->states[0] = bad;
    db_cells_job_req(job)->state_count = 1;
    EXPECT_DEATH(db_worker_cells_clone_req_strings(job), "clone_state_request_strings: ptr/count mismatch on input");
    DbDerivedNode node{};
    DbStateDef reverse{};
    reverse.id = "s";
    reverse.nodes = &node;
    db_cells_job_req(job)->states[0] = reverse;
    EXPECT_DEATH(db_worker_cells_clone_req_strings(job), "clone_state_request_strings: ptr/count mismatch on input");
    // The pool still recognises the record by its address, so it can be freed below without a db.
    job->head.db = nullptr;
    EXPECT_DEATH(db_worker_cells_submit(job, nullptr, nullptr), "db_worker_cells_submit: db NULL");
    cells_free_cb(&job->head);
}

}  // namespace
