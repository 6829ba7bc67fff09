// ctest-labels: cellwindows viewright
// The cell window of an open map on a real database: the keep window and its throttle, the
// busy pool and stale completions, installing cells (mirror, texts, object colours), the cells
// requests (needed states, caps, mirror flag, staged deletions), the participant's cell_data and
// cell_set queries, and the apply bracket.
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "maps/label_pending.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "states/view.h"
#include "storage/db_worker_cells.h"
#include "storage/qel_db_worker.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// What the cells query saw, and what a test makes it answer instead of the database.
struct QueryLog {
    // Counts each call, whether answered from `cells` or by the database, so an unchanged count
    // after a frame means that frame asked nothing.
    int runs = 0;
    std::vector<DbCellsRangeReq> reqs;  // texts not kept: read counts and windows only
    std::vector<int32_t> excluded;     // row then column staged deletions per request
    std::vector<std::vector<std::string>> states;  // the state ids of each request
    bool fake = false;                 // answer `cells` instead of running the query
    std::vector<CellRangeCell> cells;
    std::vector<uint8_t> pool;
    uint8_t object_grain = 0;
    void (*during)(void) = nullptr;  // runs between the query and its completion
};
// Global because the query hook, a plain function, has to reach it. SetUp replaces it whole, which
// also drops a `during` left by the test before.
QueryLog g_q;

// Stands in for the cells query. It logs the request, answers from g_q when `fake` is set or else
// runs the real query, then calls `during` at the one point where the result exists but its
// completion has not been handled. A faked answer returns 0.
int query_fn(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out)
{
    g_q.runs++;
    // A copy of the struct alone: pointers inside it may outlive what they point at, so the state
    // ids are copied out as strings below.
    g_q.reqs.push_back(*req);
    // Two entries per request: request n has its row count at 2n and its column count at 2n + 1,
    // so excluded[2] and excluded[3] belong to the second request.
    g_q.excluded.push_back(req->row_excluded_count);
    g_q.excluded.push_back(req->col_excluded_count);
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < req->state_count; i++) ids.push_back(req->states[i].id);
    g_q.states.push_back(ids);
    int rc = 0;
    if (g_q.fake) {
        // Whatever a faked answer does not set below reads as zero.
        memset(out, 0, sizeof *out);
        out->count = g_q.cells.size();
        // One element more than needed, so an empty answer still asks the arena for a non-zero
        // size.
        out->cells = (CellRangeCell*)arena_alloc(arena, sizeof(CellRangeCell) * (g_q.cells.size() + 1));
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!g_q.cells.empty()) memcpy(out->cells, g_q.cells.data(), sizeof(CellRangeCell) * g_q.cells.size());
        out->pool_size = g_q.pool.size();
        out->pool = g_q.pool.empty() ? nullptr : (uint8_t*)arena_alloc(arena, g_q.pool.size());
        if (out->pool) memcpy(out->pool, g_q.pool.data(), g_q.pool.size());
        out->object_grain = g_q.object_grain;
    } else {
        rc = db_get_map_cells_range(db, arena, req, out);
    }
    // Runs on whichever thread runs the query, after the answer is built, so a test can change the
    // map or the buffer under a request in flight.
    if (g_q.during) g_q.during();
    return rc;
}

// The text overlay the window hands its texts to.
struct TextLog {
    // One line per hook call in the order the calls came, so a test can compare order as well as
    // content.
    std::vector<std::string> calls;
};
TextLog g_text;

// Fills the mask whether or not the flags declare one, which lets a test return a mask that has to
// be ignored. Everything not passed in stays zero.
CellRangeCell cell(int64_t row, int64_t col, uint8_t flags, uint64_t mask, const char* object = "")
{
    CellRangeCell c = {};
    c.row_index = row;
    c.col_index = col;
    c.flags = flags;
    c.rule_mask = mask;
    snprintf(c.object_id, sizeof c.object_id, "%s", object);
    return c;
}

// Pool text: u16 length and its bytes; returns its offset.
uint32_t pool_text(const std::string& s)
{
    // Taken before the append, so it points at the length and not at the bytes. After "r37" (2 + 3
    // bytes) the next text starts at 5.
    uint32_t off = (uint32_t)g_q.pool.size();
    // Low byte first. Two bytes hold lengths up to 65535.
    g_q.pool.push_back((uint8_t)(s.size() & 0xFF));
    g_q.pool.push_back((uint8_t)(s.size() >> 8));
    g_q.pool.insert(g_q.pool.end(), s.begin(), s.end());
    return off;
}

// Rows "L0000".."L0599" keyed k0000..k0599; columns "C0".."C9" keyed like the first ten rows, so
// the cells are the diagonal (i, i) for i < 10. The matrix map reads matrix.csv's `name` on both
// axes: keys m0..m19, names N00..N19, each key its own cell.
class CellWindows : public MapContextTest {
protected:
    // The GL runtime is brought up once for the suite, not once per test.
    static void SetUpTestSuite() { ui_gl_up(720, 560); }
    void SetUp() override
    {
        // Must come first: the fixture's context, workspace and database are used by everything
        // below.
        MapContextTest::SetUp();
        labels_testing_reset();
        cells_testing_reset();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        cells_register_hooks();
        // The first of the two colours is the one the empty colour test expects when no state
        // qualifies.
        gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
        // The tests set times in milliseconds themselves, counting on from 1000, so intervals and
        // deadlines can be hit exactly.
        labels_testing_set_clock(1000.0);
        cells_testing_set_clock(1000.0);
        map_label_pending_clear();
        g_q = QueryLog();
        g_text = TextLog();
        db_query_cells_set_fn(query_fn);
        // The three text hooks are replaced by lambdas without captures that write to g_text, so
        // what the window hands over can be read back as lines such as "rule 3,7 r37".
        g_cell_text_hooks.rule_value_put = [](int64_t r, int64_t c, const char* t, uint32_t len) {
            // The text is taken by its length and not up to a terminator, as pool texts have none.
            g_text.calls.push_back("rule " + std::to_string(r) + "," + std::to_string(c) + " " + std::string(t, len));
        };
        g_cell_text_hooks.rule_value_del = [](int64_t r, int64_t c) {
            g_text.calls.push_back("del " + std::to_string(r) + "," + std::to_string(c));
        };
        g_cell_text_hooks.display_values_put = [](int64_t r, int64_t c, const char* const* v, const uint32_t* lens,
                                                  int32_t n) {
            std::string s = "display " + std::to_string(r) + "," + std::to_string(c);
            for (int32_t i = 0; i < n; i++) s += " " + std::string(v[i], lens[i]);
            g_text.calls.push_back(s);
        };
        std::string matrix = "key,name\n";
        char line[64];
        for (int i = 0; i < 20; i++) {
            snprintf(line, sizeof line, "m%d,N%02d\n", i, i);
            matrix += line;
        }
        // 600 rows against a keep window of at most 240 for a 40-row view, so a test can scroll
        // the diagonal out of it.
        rows_file = add_csv("rows.csv", axes_tests_keyed_csv("label", 600, "L%04d"));
        cols_file = add_csv("cols.csv", axes_tests_keyed_csv("col", 10, "C%d"));
        matrix_file = add_csv("matrix.csv", matrix);
        // The default map is only made here. Tests open it themselves or, as a participant, just
        // set its id as the current one.
        a = make_map(rows_file, "label", cols_file, "col");
    }
    void TearDown() override
    {
        map_label_pending_clear();
        // The modules are reset while the fixture's context still exists, before the base class
        // takes it down.
        axes_tests_reset_modules();
        MapContextTest::TearDown();
    }
    // A map that can't be made is recorded as a failure and gives an empty id instead of a null
    // dereference.
    std::string make_map(const std::string& row_file, const char* row_col, const std::string& col_file,
                         const char* col_col)
    {
        Map* m = new_keyed_map(row_file, row_col, col_file, col_col);
        EXPECT_NE(m, nullptr);
        return m ? m->id : std::string();
    }
    // The assertion ends only this helper: a failed open is reported, but the calling test runs
    // on.
    void open(const std::string& id) { ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str())); }
    // One frame's cell update for the visible rows [rs, re) and columns [cs, ce). Until a test
    // starts the workers, the query and the install of its result are both done by the time this
    // returns.
    void frame(int64_t rs, int64_t re, int64_t cs, int64_t ce) { frame_update_cells(ctx, rs, re, cs, ce); }
    LazyCellBuffer* buf() { return &ctx->cells; }
    // Runtime states S0..S(n-1) with the given single-node trees (NULL: none).
    void add_states(int n)
    {
        for (int i = 0; i < n; i++) {
            State s = {};
            // Ids count from 1 while states count from 0: S0 ends in 001 and S69 in 070.
            snprintf(s.id, sizeof s.id, "00000000-0000-4000-8000-%012d", i + 1);
            // The index in the low bits gives each state its own colour, so a colour identifies
            // its state.
            s.color = 0x80000000u | (uint32_t)i;
            s.list_index = i;
            arrput(ctx->states, s);
        }
    }
    // Points into the states array, which a later arrput may move, so don't keep it across
    // add_states.
    const char* sid(int i) { return ctx->states[i].id; }
    // Replaces the list by visible entries for the given states, in that order. It takes the
    // address of the list because the stb_ds macros reassign the pointer. Callers still have to
    // run set_empty_cell_color_from_states for the change to be declared.
    void legend(LegendEntry** list, std::initializer_list<int> idx)
    {
        arrfree(*list);
        for (int i : idx) {
            LegendEntry e = {};
            uuid_set(e.state_id, sid(i));
            arrput(*list, e);
        }
    }

    std::string rows_file, cols_file, matrix_file, a;
};

}  // namespace

// ---- Windows ------------------------------------------------------------------------------------

TEST_F(CellWindows, TheKeepWindowIsTheVisibleRangeWithItsMarginAndAFixtureWindowInstallsItsCells)
{
    open(a);
    // Static so that the lambda can count without a capture.
    static int refreshes;
    refreshes = 0;
    g_states_hooks.state_counts_refresh = [] { refreshes++; };
    frame(0, 40, 0, 10);
    // Unhooked right after the frame, so the count covers that one frame.
    g_states_hooks.state_counts_refresh = nullptr;
    EXPECT_EQ(buf()->row_lo, 0);
    // The margin is 100 on each side, cut off at 0: 40 + 100 gives an exclusive end of 140. The
    // buffer's bounds are inclusive, so it holds 139.
    EXPECT_EQ(buf()->row_hi, 139) << "keep rows [0, 140)";
    EXPECT_EQ(buf()->col_lo, 0);
    // The margin is not cut to the map's ten columns: 10 + 100 - 1 = 109.
    EXPECT_EQ(buf()->col_hi, 109);
    ASSERT_EQ(g_q.runs, 1);
    EXPECT_EQ(g_q.reqs[0].row_start, 0);
    // Requests use an exclusive end where the buffer uses an inclusive one, so the same window
    // reads 140 here and 139 above.
    EXPECT_EQ(g_q.reqs[0].row_end, 140);
    EXPECT_EQ(g_q.reqs[0].col_end, 110);
    // The fixture's cells are the diagonal of its ten columns.
    EXPECT_EQ(hmlen(buf()->cells), 10);
    for (int i = 0; i < 10; i++) {
        const BufferedCell* c = cell_buffer_get(i, i);
        ASSERT_NE(c, nullptr) << i;
        // The fixture defines no states, so a cell that exists still has an empty mask and state
        // 0.
        EXPECT_EQ(c->mask, 0u);
        EXPECT_EQ(c->state, 0);
    }
    EXPECT_EQ(cell_buffer_get(1, 2), nullptr);
    EXPECT_EQ(refreshes, 1) << "the colour pass of the frame took the installed window";
    // Installing sets this and the colour pass of the same frame takes it back to 0.
    EXPECT_EQ(ctx->window_installed, 0);
    // Far down, the window starts a margin above the view and the diagonal falls out.
    cells_testing_set_clock(2000.0);
    frame(300, 340, 0, 10);
    // 300 - 100 = 200 and 340 + 100 - 1 = 439, this time with a full margin on both sides.
    EXPECT_EQ(buf()->row_lo, 200);
    EXPECT_EQ(buf()->row_hi, 439) << "keep rows [200, 440)";
    EXPECT_EQ(hmlen(buf()->cells), 0) << "evicted, and nothing new there";
}

namespace {
std::vector<double> g_frame_requests;  // seconds, as the window loop was asked
}  // namespace

// The first window goes out at 1000, so nothing more may be asked before 1030. In between, each
// moved frame must schedule a wake-up for the time that is left.
TEST_F(CellWindows, AnyMoveIsDueAndRequestsComeAtMostEvery30Ms)
{
    open(a);
    g_frame_requests.clear();
    // Starts from the installed hooks, so only request_frame_in is replaced.
    G3Hooks h = g3_hooks();
    h.request_frame_in = [](double s) { g_frame_requests.push_back(s); };
    g3_set_hooks(&h);
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_q.runs, 1);
    frame(0, 40, 0, 10);
    EXPECT_EQ(g_q.runs, 1) << "a covered window asks nothing";
    // Two changes 10 ms apart: the second waits for the interval and asks for its own window.
    cells_testing_set_clock(1010.0);
    frame(1, 41, 0, 10);
    EXPECT_EQ(g_q.runs, 1);
    cells_testing_set_clock(1020.0);
    frame(2, 42, 0, 10);
    cells_testing_set_clock(1029.0);
    frame(2, 42, 0, 10);
    EXPECT_EQ(g_q.runs, 1);
    // Each held-back window asks for a frame when the interval ends, so a view that stopped
    // moving still gets its cells.
    ASSERT_EQ(g_frame_requests.size(), 3u);
    // What is left until 1030 at 1010, 1020 and 1029: 20, 10 and 1 ms, passed on in seconds.
    EXPECT_NEAR(g_frame_requests[0], 0.020, 1e-9);
    EXPECT_NEAR(g_frame_requests[1], 0.010, 1e-9);
    EXPECT_NEAR(g_frame_requests[2], 0.001, 1e-9);
    // Exactly 30 ms after the first request, which already counts as due.
    cells_testing_set_clock(1030.0);
    frame(2, 42, 0, 10);
    ASSERT_EQ(g_q.runs, 2);
    // 42 + 100 = 142. The view of rows 1 to 41 was overtaken while waiting and never got a request
    // of its own.
    EXPECT_EQ(g_q.reqs[1].row_end, 142) << "one row moved: the whole new keep window";
    EXPECT_EQ(buf()->row_hi, 141);
    EXPECT_EQ(g_frame_requests.size(), 3u) << "a window asked for waits for nothing";
}

// Takes each job of the pool so the frame finds none free. That frame must leave no trace, or the
// window would count as asked and stay empty.
TEST_F(CellWindows, ABusyPoolLeavesTheWindowUnaskedUntilALaterFrame)
{
    open(a);
    std::vector<DbWorkerCellsJob*> held;
    while (DbWorkerCellsJob* j = db_worker_cells_job_new(db_)) held.push_back(j);
    ASSERT_EQ(held.size(), (size_t)DB_WORKER_CELLS_POOL);
    frame(0, 40, 0, 10);
    EXPECT_EQ(cells_testing_jobs_submitted(), 0u);
    // INT64_MAX in row_lo is the mark of a window that nobody has asked for.
    EXPECT_EQ(buf()->row_lo, INT64_MAX) << "still unasked";
    // The callback gives one job back to the pool.
    cells_free_cb(&held.back()->head);
    // Dropped from the list so that the loop at the end doesn't free the same job twice.
    held.pop_back();
    // The clock still reads 1000: the attempt that found no job did not start the 30 ms interval.
    frame(0, 40, 0, 10);
    EXPECT_EQ(cells_testing_jobs_submitted(), 1u) << "asked again without waiting for the interval";
    EXPECT_EQ(hmlen(buf()->cells), 10);
    // The remaining jobs go back, so the pool is whole again when the test ends.
    for (DbWorkerCellsJob* j : held) cells_free_cb(&j->head);
}

TEST_F(CellWindows, OnStartedWorkersTheQueryRunsOffTheFrameAndTheCompletionInstallsTheWindow)
{
    open(a);
    static std::thread::id query_thread;
    // Starts as this thread's id, so the comparison below fails if the query never ran as well as
    // if it ran here.
    query_thread = std::this_thread::get_id();
    g_q.during = [] { query_thread = std::this_thread::get_id(); };
    // From here on a submitted job waits for a worker, and its result waits for
    // db_worker_take_completed.
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    frame(0, 40, 0, 10);
    EXPECT_EQ(cells_testing_jobs_submitted(), 1u);
    EXPECT_EQ(hmlen(buf()->cells), 0) << "nothing is installed before the completion is taken";
    // Polls for up to 3000 rounds of at least a millisecond and stops as soon as the ten diagonal
    // cells are in, so a lost completion ends in a failed check and not in a hang.
    for (int i = 0; i < 3000 && hmlen(buf()->cells) < 10; i++) {
        usleep(1000);
        db_worker_take_completed();
    }
    // No fatal assertion stands between starting and stopping the workers, so the test cannot
    // leave while they still run.
    db_worker_shutdown();
    EXPECT_NE(query_thread, std::this_thread::get_id());
    ASSERT_EQ(hmlen(buf()->cells), 10);
    for (int i = 0; i < 10; i++) EXPECT_NE(cell_buffer_get(i, i), nullptr) << i;
    // The completion was taken outside a frame, so no colour pass has reset the flag yet.
    EXPECT_EQ(ctx->window_installed, 1) << "the next colour pass recounts";
}

// Each case changes the state after the query has its answer and before the completion is handled.
// The answer then describes a window that no longer applies, and installing it would show cells
// nobody asked for.
TEST_F(CellWindows, ACompletionForAnotherMapOrBeforeAClearInstallsNothing)
{
    std::string b = make_map(rows_file, "label", cols_file, "col");
    open(a);
    static std::string other;
    // The lambda below can't capture `b`, so its id is copied to a static.
    other = b;
    struct Case {
        const char* name;
        void (*during)(void);
    };
    const Case cases[] = {
        {"cleared", [] { g_labels_hooks.lazy_cell_buffer_clear(); }},
        {"initialised", [] { lazy_cell_buffer_init(&g3_context()->cells); }},
        {"map switched", [] { uuid_set(g3_context()->current_map_id, other.c_str()); }},
    };
    double now = 2000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the "map switched" case and puts each round back on the same map.
        uuid_set(ctx->current_map_id, a.c_str());
        // Leaves the window unasked, so the frame below is certain to query again.
        g_labels_hooks.lazy_cell_buffer_clear();
        cells_testing_set_clock(now += 1000.0);
        g_q.during = c.during;
        frame(0, 40, 0, 10);
        EXPECT_EQ(hmlen(buf()->cells), 0);
        EXPECT_EQ(ctx->window_installed, 0);
    }
    // The same steps without interference must install the cells, which shows that the empty
    // results above came from `during`.
    g_q.during = nullptr;
    uuid_set(ctx->current_map_id, a.c_str());
    g_labels_hooks.lazy_cell_buffer_clear();
    cells_testing_set_clock(now + 1000.0);
    frame(0, 40, 0, 10);
    EXPECT_EQ(hmlen(buf()->cells), 10) << "a current window installs";
}

// The two resets differ in the label counts: a clear happens while the map stays open and its
// labels remain valid, whereas init starts from nothing.
TEST_F(CellWindows, ClearKeepsTheLabelCountsAndInitZeroesThem)
{
    open(a);
    frame(0, 40, 0, 10);
    ASSERT_EQ(ctx->row_label_count, 600);
    g_labels_hooks.lazy_cell_buffer_clear();
    EXPECT_EQ(hmlen(buf()->cells), 0);
    EXPECT_EQ(buf()->row_lo, INT64_MAX);
    EXPECT_EQ(ctx->row_label_count, 600);
    EXPECT_EQ(ctx->col_label_count, 10);
    lazy_cell_buffer_init(buf());
    EXPECT_EQ(ctx->row_label_count, 0);
    EXPECT_EQ(ctx->col_label_count, 0);
}

// A freely placed cell can be on screen however far its row is from the visible rows, so eviction
// must spare it as long as both its labels are resident.
TEST_F(CellWindows, InFreeLayoutAPlacedCellStaysWhileItsLabelsAreResident)
{
    g3_map_set_decoupled(a.c_str(), 1);
    open(a);
    // For label lookups axis 1 is the rows and axis 2 the columns.
    const Label* r = get_label_with_index(1, 5);
    const Label* c = get_label_with_index(2, 5);
    ASSERT_TRUE(r && c);
    CellFreePos fp = {};
    // Positions are keyed by the labels' hashes and not by index, so eviction needs the resident
    // labels to match a cell to its position.
    fp.row_hash = r->hash;
    fp.col_hash = c->hash;
    arrput(get_current_map()->cell_free_positions, fp);
    frame(0, 40, 0, 10);
    ASSERT_NE(cell_buffer_get(5, 5), nullptr);
    EXPECT_EQ(g_q.reqs[0].objects, 1) << "free layout splits cells into objects";
    cells_testing_set_clock(2000.0);
    frame(300, 340, 0, 10);
    EXPECT_NE(cell_buffer_get(5, 5), nullptr) << "placed: kept out of the window";
    // Row 4 is just as far outside [200, 440) but has no position, so it goes.
    EXPECT_EQ(cell_buffer_get(4, 4), nullptr);
    label_buffer_del(label_buffer_of_axis(1), 5);
    // Moves the view by one row so that the keep window changes. The clock has not moved since the
    // last request, so the cell has to go without a new answer arriving.
    frame(301, 341, 0, 10);
    EXPECT_EQ(cell_buffer_get(5, 5), nullptr) << "its row label left: the next eviction drops it";
}

// ---- Install ------------------------------------------------------------------------------------

TEST_F(CellWindows, AMirroredWindowFillsTheOtherTriangleButKeepsDisplayValuesWhereReturned)
{
    // The same file and name column on both axes, so cell (r, c) equals cell (c, r) and the query
    // need only return one half.
    std::string mx = make_map(matrix_file, "name", matrix_file, "name");
    open(mx);
    g_q.fake = true;
    CellRangeCell c37 = cell(3, 7, CELL_FLAG_RULE_MASK | CELL_FLAG_RULE_VALUE, 0b101);
    c37.rule_value_offset = pool_text("r37");
    // The offset points at the first of two texts stored back to back: "r37" fills bytes 0 to 4,
    // "x" starts at 5 and "y" at 8.
    c37.display_count = 2;
    c37.display_offset = pool_text("x");
    // The returned offset isn't needed, since the second text is found by stepping over the first.
    pool_text("y");
    CellRangeCell c55 = cell(5, 5, CELL_FLAG_RULE_MASK, 0b10);
    // Carries a mask without the flag that declares it, so the mask must be dropped.
    CellRangeCell off = cell(2, 9, 0, 0b111);  // no state value, no rule value
    g_q.cells = {c37, c55, off};
    uint64_t rev = cell_revision();
    frame(0, 20, 0, 20);
    ASSERT_EQ(g_q.runs, 1);
    EXPECT_EQ(g_q.reqs[0].mirror_half, 1) << "one file, one name column, both unsorted";
    ASSERT_NE(cell_buffer_get(7, 3), nullptr);
    EXPECT_EQ(cell_buffer_get(3, 7)->mask, 0b101u);
    EXPECT_EQ(cell_buffer_get(7, 3)->mask, 0b101u);
    EXPECT_EQ(cell_buffer_get(7, 3)->state, 2);
    EXPECT_EQ(cell_buffer_get(2, 9)->mask, 0u) << "flag off: no mask";
    EXPECT_EQ(cell_buffer_get(2, 9)->state, 0);
    // Off the diagonal each returned cell is stored twice. (5,5) is its own mirror and is stored
    // once: 2 + 1 + 2 = 5.
    EXPECT_EQ(hmlen(buf()->cells), 5) << "(3,7) twice, (5,5) once, (2,9) twice";
    // The revision rises once per stored cell, mirrored ones included.
    EXPECT_EQ(cell_revision() - rev, 5u);
    // Rule values go to both triangles, display values only to the cell the query returned. Cells
    // without a rule value get a delete, which removes any text an earlier window left there.
    std::vector<std::string> want = {"rule 3,7 r37", "rule 7,3 r37", "display 3,7 x y", "del 5,5", "del 2,9", "del 9,2"};
    EXPECT_EQ(g_text.calls, want);
}

// With object grain, a cell comes back as one row per object. The rows gather in the cell's object
// list while the buffer still holds one entry per cell.
TEST_F(CellWindows, ObjectRowsFillTheObjectListsCappedAt64)
{
    open(a);
    g_q.fake = true;
    g_q.object_grain = 1;
    // Six more rows than the list can hold, all for cell (1, 1), with the row number as mask so
    // each one can be told apart.
    for (int i = 0; i < 70; i++) {
        char id[16];
        snprintf(id, sizeof id, "e:%d", i);
        CellRangeCell c = cell(1, 1, CELL_FLAG_RULE_MASK | CELL_FLAG_WHOLE_CELL_MASK, (uint64_t)i);
        snprintf(c.object_id, sizeof c.object_id, "%s", id);
        c.whole_cell_mask = 0b11;
        g_q.cells.push_back(c);
    }
    g_q.cells.push_back(cell(2, 2, CELL_FLAG_RULE_MASK, 4, ""));
    frame(0, 40, 0, 10);
    int32_t n = 0;
    const CellObjectColor* list = cell_object_colors_get(1, 1, &n);
    ASSERT_EQ(n, CELL_OBJECTS_MAX);
    EXPECT_STREQ(list[0].object_id, "e:0");
    // The cap keeps the first 64 rows and drops e:64 to e:69.
    EXPECT_STREQ(list[63].object_id, "e:63");
    EXPECT_EQ(list[5].mask, 5u);
    EXPECT_EQ(list[5].whole_cell_mask, 0b11u);
    // Rows past the cap still update the buffer: the last one has i = 69.
    EXPECT_EQ(cell_buffer_get(1, 1)->mask, 69u) << "the buffer holds the cell's last row";
    (void)cell_object_colors_get(2, 2, &n);
    // A row with an empty object id also makes a list entry.
    EXPECT_EQ(n, 1);
    // A window later, the cell's list is rebuilt, not appended to.
    g_q.cells = {cell(1, 1, CELL_FLAG_RULE_MASK, 1, "e:x")};
    cells_testing_set_clock(2000.0);
    // Marks the window as not loaded, so the same view is asked for again.
    g_labels_hooks.cell_window_reset_loaded();
    frame(0, 40, 0, 10);
    list = cell_object_colors_get(1, 1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(list[0].object_id, "e:x");
}

// ---- Requests -----------------------------------------------------------------------------------

TEST_F(CellWindows, ARequestEvaluatesItsLegendsStatesAndWhatTheyReferenceOnce)
{
    open(a);
    // Six more states than a request can carry, for the second half of the test.
    add_states(70);
    // Legend S0 S1 S2, overlay S2 S3; S3 refers to S4, S4 and S5 to each other.
    static DerivedTreeNode refs[3];
    // S3 leads to S4, S4 to S5 and S5 back to S4. Collecting the needed states has to stop at the
    // ones it already holds, or the cycle would never end.
    const int from[3] = {3, 4, 5}, to[3] = {4, 5, 4};
    for (int i = 0; i < 3; i++) {
        refs[i] = {};
        refs[i].node_type = DERIVED_NODE_REF;
        uuid_set(refs[i].ref_state_id, sid(to[i]));
        ctx->states[from[i]].tree = &refs[i];
    }
    legend(&ctx->legend_entries, {0, 1, 2});
    legend(&ctx->comp_legend_entries, {2, 3});
    set_empty_cell_color_from_states();
    // What others keep in the frame arena during the frame survives the request.
    char* kept = (char*)arena_alloc(&ctx->frame_arena, 16);
    snprintf(kept, 16, "net pump text");
    frame(0, 40, 0, 10);
    EXPECT_STREQ(kept, "net pump text");
    ASSERT_EQ(g_q.runs, 1);
    std::vector<std::string> got;
    // An id has 36 characters, so this keeps the last three digits: S0 gives "001".
    for (const std::string& id : g_q.states[0]) got.push_back(id.substr(33));
    // S2 is in both lists, and S4 is reached from S3 and S5, yet each appears once. S5 is in
    // neither list and comes in through S4 alone.
    EXPECT_EQ(got, (std::vector<std::string>{"001", "002", "003", "004", "005", "006"}));
    EXPECT_EQ(g_q.reqs[0].legend_count, 3u) << "the legend paints, the overlay does not";
    // Over 64 needed states: the first 64.
    for (int i = 0; i < 3; i++) ctx->states[from[i]].tree = nullptr;
    arrfree(ctx->legend_entries);
    for (int i = 0; i < 70; i++) {
        LegendEntry e = {};
        uuid_set(e.state_id, sid(i));
        e.color_hidden = i >= 10;  // the paint order stays within the pass
        arrput(ctx->legend_entries, e);
    }
    set_empty_cell_color_from_states();
    // The clock has not moved since the first request, yet the next frame asks: a cleared window
    // does not wait for the interval.
    g_labels_hooks.lazy_cell_buffer_clear();
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_q.runs, 2);
    // Hidden entries count as needed too, or the ten visible ones would make this 10.
    EXPECT_EQ(g_q.reqs[1].state_count, 64u);
    EXPECT_EQ(g_q.reqs[1].legend_count, 10u);
    // A peer's style item swaps which list paints without declaring it: the request and the pass
    // follow the overlay together.
    g3_map_toggle_legend_paint(get_current_map());
    g_labels_hooks.lazy_cell_buffer_clear();
    cells_testing_set_clock(5000.0);
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_q.runs, 3);
    EXPECT_EQ(g_q.reqs[2].legend_count, 2u);
    EXPECT_EQ(composite_pass_rebuild(ctx)->count, 2);
}

// Half a window may be fetched only if row i and column i are the same item for every i. That
// needs the same file and name column on both axes and an identical sort.
TEST_F(CellWindows, TheMirrorFlagNeedsOneSourceAndAlikeSorts)
{
    std::string mx = make_map(matrix_file, "name", matrix_file, "name");
    struct Case {
        const char* name;
        // Points at the map's id, as `mx` exists only inside this test.
        const std::string* map;
        int32_t rows_type, cols_type;
        const char *rows_attr, *cols_attr;
        int rows_states, cols_states;  // state sorts: the first n of S0, S1 (negative: S1, S0)
        uint8_t want;
    };
    const Case cases[] = {
        {"unsorted", &mx, 0, 0, "", "", 0, 0, 1},
        {"two files", &a, 0, 0, "", "", 0, 0, 0},
        {"types differ", &mx, 5, 0, "name", "", 0, 0, 0},
        {"other attributes", &mx, 5, 5, "name", "key", 0, 0, 0},
        {"same attribute", &mx, 5, 5, "name", "name", 0, 0, 1},
        {"same states", &mx, 4, 4, "", "", 2, 2, 1},
        {"states reordered", &mx, 4, 4, "", "", 2, -2, 0},
        {"fewer states", &mx, 4, 4, "", "", 2, 1, 0},
    };
    add_states(2);
    double now = 2000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(*c.map);
        SortSpec r = {}, k = {};
        r.sort_type = c.rows_type;
        k.sort_type = c.cols_type;
        r.attribute = create_text_from_char_string(c.rows_attr);
        k.attribute = create_text_from_char_string(c.cols_attr);
        r.state_count = c.rows_states;
        for (int i = 0; i < c.rows_states; i++) uuid_set(r.state_ids[i], sid(i));
        // The sign only selects the order, so the count is its absolute value.
        k.state_count = c.cols_states < 0 ? -c.cols_states : c.cols_states;
        // For a negative count, 1 - i gives S1 then S0. This works for at most two states.
        for (int i = 0; i < k.state_count; i++) uuid_set(k.state_ids[i], sid(c.cols_states < 0 ? 1 - i : i));
        set_current_rows_sort(&r);
        set_current_cols_sort(&k);
        DbCellsRangeReq* req = new DbCellsRangeReq;
        // Only fills the request: the flag is read straight from it and no query result is
        // involved.
        cells_fill_local_request(ctx, get_current_map(), 0, 10, 0, 10, req);
        EXPECT_EQ(req->mirror_half, c.want);
        delete req;
        cells_testing_set_clock(now += 1000.0);
    }
}

TEST_F(CellWindows, StagedDeletionsOfTheOpenMapGoOverCappedAndAnotherMapsNever)
{
    // Made from the same files as the open map, so its labels exist there as well and only the map
    // id tells the staged edits apart.
    std::string b = make_map(rows_file, "label", cols_file, "col");
    open(a);
    // One more than the 256 exclusions a request carries per axis.
    for (int i = 0; i < 257; i++) {
        char v[16];
        snprintf(v, sizeof v, "L%04d", i);
        ASSERT_TRUE(map_label_stage_pending_delete(0, b.c_str(), v)) << i;
    }
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_q.runs, 1);
    EXPECT_EQ(g_q.excluded[0], 0) << "the staged edits belong to another map";
    map_label_pending_clear();
    for (int i = 0; i < 257; i++) {
        char v[16];
        snprintf(v, sizeof v, "X%04d", i);  // no such rows: the row indexes stay
        ASSERT_TRUE(map_label_stage_pending_delete(0, a.c_str(), v)) << i;
    }
    // Staging counts axes from 0, so 1 is the columns here, unlike the 1 and 2 of the label
    // lookups.
    ASSERT_TRUE(map_label_stage_pending_delete(1, a.c_str(), "C3"));
    g_labels_hooks.lazy_cell_buffer_clear();
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_q.runs, 2);
    // Entries 2 and 3 belong to the second request: 257 staged rows are cut to 256, while the
    // single column goes out as it is.
    EXPECT_EQ(g_q.excluded[2], 256);
    EXPECT_EQ(g_q.excluded[3], 1);
    EXPECT_EQ(cell_buffer_get(3, 3), nullptr) << "C3 is left out: the diagonal moves";
    // Without C3, column index 3 is C4, which pairs with row 4, so that cell moves from (4, 4) to
    // (4, 3).
    EXPECT_NE(cell_buffer_get(4, 3), nullptr);
}

// Builds a request from a view handed in instead of the context's own legends, then queries the
// objects of a single cell with the same view.
TEST_F(CellWindows, AViewRequestSkipsColumnsOfAnotherAxisAndReportsANoLegendView)
{
    open(a);
    add_states(2);
    DisplayColumn cols[3] = {};
    cols[0].column_name = create_text_from_char_string("label");
    cols[0].axis = 1;
    cols[1].column_name = create_text_from_char_string("odd");
    // Neither rows (1) nor columns (2), so this entry has to be left out. It sits in the middle to
    // show that the ones after it close up.
    cols[1].axis = 3;
    cols[2].column_name = create_text_from_char_string("col");
    cols[2].axis = 2;
    HostViewState view = {};
    view.display_columns = cols;
    view.display_column_count = 3;
    view.states = ctx->states;
    view.state_count = 2;
    DbCellsRangeReq* req = new DbCellsRangeReq;
    build_cell_range_request(ctx, ws.c_str(), a.c_str(), get_current_map(), &view, 0, 5, 0, 3, req);
    ASSERT_EQ(req->display_column_count, 2);
    EXPECT_STREQ(req->display_columns[1].column, "col");
    EXPECT_EQ(req->display_columns[1].is_col, 1);
    // No legend is set in this view, and its states are still all requested.
    EXPECT_EQ(req->state_count, 2u);
    EXPECT_EQ(req->row_end, 5);
    delete req;
    // The per-object query of one cell: no painted legend entry is reported.
    Arena arena = {};
    DbCellsRangeOut out;
    bool no_legend = false;
    const Label* r = get_label_with_index(1, 2);
    const Label* c = get_label_with_index(2, 2);
    ASSERT_TRUE(r && c);
    // Takes database indexes, which need not equal the label's index on the axis.
    EXPECT_EQ(cells_query_cell_object_masks(ctx, ws.c_str(), a.c_str(), get_current_map(), &view, 0, r->db_index,
                                            c->db_index, &arena, &out, &no_legend),
              0);
    EXPECT_TRUE(no_legend);
    LegendEntry e = {};
    uuid_set(e.state_id, sid(0));
    // The view only borrows the entry, so `e` has to live until the query below is done.
    view.legend = &e;
    view.legend_count = 1;
    view.legend_flags[0] = 1;
    EXPECT_EQ(cells_query_cell_object_masks(ctx, ws.c_str(), a.c_str(), get_current_map(), &view, 0, r->db_index,
                                            c->db_index, &arena, &out, &no_legend),
              0);
    EXPECT_FALSE(no_legend);
    // Both answers were allocated from this arena, so `out` must not be read after this.
    arena_free(&arena);
}

// ---- Colouring inputs ---------------------------------------------------------------------------

TEST_F(CellWindows, TheEmptyColourIsTheFirstVisibleFallbackStateAndThePassFollowsTheLegend)
{
    open(a);
    add_states(4);
    // S0 and S2 hold only a FALLBACK node; S1 a FALLBACK beside a condition; S3 no tree.
    static DerivedTreeNode roots[3];
    // Statics keep their contents when a test is repeated in one process, so each node is zeroed
    // first.
    for (DerivedTreeNode& n : roots) n = {};
    // This node type is what the case names call the fallback.
    roots[0].node_type = roots[2].node_type = DERIVED_NODE_INERT;
    roots[1].node_type = DERIVED_NODE_AND;
    DerivedTreeNode fb = {}, cond = {};
    fb.node_type = DERIVED_NODE_INERT;
    cond.node_type = DERIVED_NODE_COND;
    // arrput copies the node into the array, so the locals may go out of scope. The array itself
    // is heap memory and is freed at the end.
    arrput(roots[1].children, fb);
    arrput(roots[1].children, cond);
    for (int i = 0; i < 3; i++) ctx->states[i].tree = &roots[i];
    const uint32_t theme = 0xFFD0D0D6u;
    struct Case {
        const char* name;
        std::vector<int> legend, comp;
        int hidden;  // legend position hidden, -1 none
        uint32_t want;
    };
    const Case cases[] = {
        {"a condition beside the fallback disqualifies", {1, 0}, {2}, -1, ctx->states[0].color},
        {"a hidden entry never qualifies", {0}, {2}, 0, ctx->states[2].color},
        {"the legend before the overlay", {2}, {0}, -1, ctx->states[2].color},
        {"no tree, nothing qualifies", {3}, {}, -1, theme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrfree(ctx->legend_entries);
        arrfree(ctx->comp_legend_entries);
        for (int i : c.legend) {
            LegendEntry e = {};
            uuid_set(e.state_id, sid(i));
            arrput(ctx->legend_entries, e);
        }
        for (int i : c.comp) {
            LegendEntry e = {};
            uuid_set(e.state_id, sid(i));
            arrput(ctx->comp_legend_entries, e);
        }
        // Hides an entry by its position in the legend, not by its state number.
        if (c.hidden >= 0) ctx->legend_entries[c.hidden].color_hidden = 1;
        uint64_t gen = coloring_generation();
        set_empty_cell_color_from_states();
        EXPECT_EQ(gfx_get_empty_cell_color(), c.want);
        // Recomputing the empty colour also moves the colouring generation on by one, even where
        // the colour comes out the same as before.
        EXPECT_EQ(coloring_generation(), gen + 1);
        // The pass is the legend's visible entries with their states' colours.
        const CompositePass* pass = composite_pass_rebuild(ctx);
        int visible = (int)c.legend.size() - (c.hidden >= 0 ? 1 : 0);
        ASSERT_EQ(pass->count, visible);
        // The first visible entry is entry 1 if entry 0 is hidden. In the table's one hidden case
        // the legend has a single entry, so nothing is painted and this is skipped.
        if (visible > 0) EXPECT_EQ(pass->colours[0], ctx->states[c.legend[c.hidden == 0 ? 1 : 0]].color);
    }
    // The states let go of the trees before the child array of roots[1] is freed, so none of them
    // points at freed memory.
    for (int i = 0; i < 3; i++) ctx->states[i].tree = nullptr;
    arrfree(roots[1].children);
}

// ---- Participant --------------------------------------------------------------------------------

namespace {
std::vector<std::string> g_sent;
// Holds query payloads only. g_sent also logs view syncs, so the two don't share indexes: after
// "view", "cell_data" the payload is g_params[0].
std::vector<std::vector<uint8_t>> g_params;
// The sequence number the fake send returns. Zero stands for a query that did not go out.
uint32_t g_seq_answer = 1;

// Makes this process a client whose view syncs and queries are logged instead of sent. No answer
// arrives unless a test plays one.
void participant_hooks()
{
    g_sent.clear();
    g_params.clear();
    g_seq_answer = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    g_net_hooks.client_sync_map_view = [] { g_sent.push_back("view"); };
    g_net_hooks.query_client_send = [](uint8_t kind, const void* p, uint32_t len) {
        g_sent.push_back(kind == CELL_QUERY_CELL_DATA ? "cell_data" : kind == CELL_QUERY_CELL_SET ? "cell_set" : "?");
        // The bytes are copied, because the caller's buffer need only last for the call.
        g_params.emplace_back((const uint8_t*)p, (const uint8_t*)p + len);
        return g_seq_answer;
    };
}
}  // namespace

// A participant has no database to query, so its frames send a view sync and a query. The steps
// follow one clock, and each asking adds two entries to g_sent, which is why the expected sizes go
// up by two.
TEST_F(CellWindows, AParticipantAsksForWhatItDoesNotCoverAfterItsViewAndGivesUpAfter2s)
{
    participant_hooks();
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, a.c_str());
    frame(3, 7, 1, 2);
    ASSERT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));
    // The payload is a length byte (36), the map id, four little-endian 32-bit bounds and eight
    // zero bytes: 1 + 36 + 16 + 8 = 61.
    std::vector<uint8_t> want = {36};
    want.insert(want.end(), a.begin(), a.end());
    for (int32_t v : {3, 7, 1, 2}) {
        for (int b = 0; b < 4; b++) want.push_back((uint8_t)((uint32_t)v >> (8 * b)));
    }
    want.insert(want.end(), 8, 0);
    EXPECT_EQ(g_params[0], want);
    EXPECT_EQ(cells_last_cell_request()->len, 61u);
    // Only the visible range is asked for, with no margin: rows [3, 7) end at 6.
    EXPECT_EQ(buf()->row_hi, 6);
    EXPECT_EQ(cells_testing_pending_seq(), 1u);
    // Covered, view unchanged: nothing; smaller views too.
    cells_testing_set_clock(1100.0);
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 2u);
    // A changed view is sent with a new query even when covered.
    ctx->view_sync.seq = 5;
    ctx->view_sync.last_sent_seq = 4;
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 4u);
    // The fake sync does not record what it sent, so the test does.
    ctx->view_sync.last_sent_seq = 5;
    // No answer: at 2000 ms past the send the query is given up and asked again.
    cells_testing_set_clock(3100.0);
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 4u);
    cells_testing_set_clock(3101.0);
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 6u);
    EXPECT_EQ(buf()->row_lo, 4);
    // Not joined (sequence 0): nothing recorded, a later frame tries again.
    g_seq_answer = 0;
    cells_testing_set_clock(9000.0);
    g_labels_hooks.cell_window_reset_loaded();
    // The view and the query are both attempted, which brings g_sent to 8, but with sequence 0 the
    // range must not be recorded as covered.
    frame(4, 6, 1, 2);
    EXPECT_EQ(buf()->row_lo, INT64_MAX);
    cells_testing_set_clock(9030.0);
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 10u);
    // A view changed just after its sequence wrapped from 0xFFFFFFFF to 1 is asked through too.
    g_seq_answer = 7;
    ctx->view_sync.seq = ctx->view_sync.last_sent_seq = 0xFFFFFFFFu;
    cells_testing_set_clock(9100.0);
    frame(4, 6, 1, 2);
    ASSERT_EQ(g_sent.size(), 12u);
    cells_testing_set_clock(9200.0);
    frame(4, 6, 1, 2);
    ASSERT_EQ(g_sent.size(), 12u) << "covered and unchanged";
    // The new number is smaller than the last one sent, so a test for "greater than" would miss
    // this change.
    ctx->view_sync.seq = 1;
    cells_testing_set_clock(9300.0);
    frame(4, 6, 1, 2);
    EXPECT_EQ(g_sent.size(), 14u);
}

// A held resend keeps the colour of cells without a state until its answer ends or 2 s pass;
// when nothing goes out the colour is recomputed at once.
TEST_F(CellWindows, AHeldResendKeepsTheEmptyColourUntilItsAnswerOrTwoSeconds)
{
    participant_hooks();
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, a.c_str());
    struct Case {
        const char* name;
        void (*before)(G3Context* ctx, const std::string& a);
    };
    const Case unsent[] = {
        {"no request of the map yet", [](G3Context*, const std::string&) {}},
        {"not a participant", [](G3Context* c, const std::string&) { c->viewing_host_workspace = 0; }},
        {"another map is open", [](G3Context* c, const std::string&) {
             uuid_set(c->current_map_id, "00000000-0000-4000-8000-0000000000aa");
         }},
        {"the send failed", [](G3Context*, const std::string&) { g_seq_answer = 0; }},
    };
    for (const Case& c : unsent) {
        SCOPED_TRACE(c.name);
        // The first case must find no stored request, so it skips this frame. It is recognised by
        // comparing function pointers.
        if (c.before != unsent[0].before) frame(3, 7, 1, 2);  // stores the request
        // Drops what the frame above sent, so the count below covers the resend alone.
        g_sent.clear();
        c.before(ctx, a);
        uint64_t gen = coloring_generation();
        cell_data_query_resend_held();
        EXPECT_EQ(coloring_generation(), gen + 1);
        // Only the failed send gets as far as the network, with its view and its query. The other
        // three stop before sending anything.
        EXPECT_EQ(g_sent.size(), c.before == unsent[3].before ? 2u : 0u);
        // Puts back whatever the case changed, so the next one starts as a participant on this
        // map.
        ctx->viewing_host_workspace = 1;
        uuid_set(ctx->current_map_id, a.c_str());
        g_seq_answer = 1;
    }
    // Sent: the view first, then the stored params again; held through an earlier answer.
    g_sent.clear();
    g_params.clear();
    g_seq_answer = 7;
    uint64_t gen = coloring_generation();
    cell_data_query_resend_held();
    ASSERT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));
    const LastCellRequest* lr = cells_last_cell_request();
    EXPECT_EQ(g_params[0], std::vector<uint8_t>(lr->params, lr->params + lr->len));
    // An answer to an earlier query does not carry the new colours, so it must not end the hold
    // for sequence 7.
    cell_data_hold_release(6);
    EXPECT_EQ(coloring_generation(), gen);
    cell_data_hold_release(7);
    EXPECT_EQ(coloring_generation(), gen + 1);
    // Nothing is held any more, so a later answer has nothing to release.
    cell_data_hold_release(8);
    EXPECT_EQ(coloring_generation(), gen + 1) << "released once";
    // No answer: the frame after the deadline recomputes.
    cell_data_query_resend_held();
    frame(3, 7, 1, 2);
    // The second hold began at 1000, so 3000 is exactly two seconds and still holds. 3001 is past
    // the deadline.
    cells_testing_set_clock(3000.0);
    frame(3, 7, 1, 2);
    EXPECT_EQ(coloring_generation(), gen + 1);
    cells_testing_set_clock(3001.0);
    frame(3, 7, 1, 2);
    EXPECT_EQ(coloring_generation(), gen + 2);
}

// Free positions are stored as label hashes, but the query needs database indexes. Only positions
// whose two labels are resident can be sent, and the return value tells whether none is still
// waiting.
TEST_F(CellWindows, AParticipantFetchesFreelyPlacedCellsInBatchesOf96)
{
    participant_hooks();
    Workspace w = {};
    uuid_set(w.id, ws.c_str());
    Map m = {};
    map_init_new(&m, a.c_str());
    for (int i = 0; i < 202; i++) {
        CellFreePos fp = {};
        fp.row_hash = 1000 + (uint64_t)i;
        // 202 rows share seven columns, so position i pairs row i with column i % 7.
        fp.col_hash = 2000 + (uint64_t)(i % 7);
        arrput(m.cell_free_positions, fp);
    }
    // Both arrput calls copy the struct but not the arrays behind it, so the position list now
    // belongs to the context's copy and must not be freed through `m` or `w`.
    arrput(w.maps, m);
    arrput(ctx->host_workspaces, w);
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, a.c_str());
    g3_map_set_decoupled(a.c_str(), 1);
    // Empties both axes, so that the labels put in below are the only resident ones.
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    lazy_label_buffer_clear(label_buffer_of_axis(2));
    // Rows 1000..1200 resident at db index i; row 1201 a staged insert (db index -1); columns
    // 2000..2006 resident.
    for (int i = 0; i < 202; i++) {
        Label l = {};
        l.hash = 1000 + (uint64_t)i;
        l.index = l.original_index = i;
        // A negative index marks a row the database does not have yet, so there is no cell to
        // fetch for it.
        l.db_index = i == 201 ? -1 : i;
        label_buffer_put(label_buffer_of_axis(1), i, &l);
    }
    for (int i = 0; i < 7; i++) {
        Label l = {};
        l.hash = 2000 + (uint64_t)i;
        l.index = l.original_index = l.db_index = i;
        label_buffer_put(label_buffer_of_axis(2), i, &l);
    }
    // Row 1200 leaves the window: its position waits.
    label_buffer_del(label_buffer_of_axis(1), 200);
    // False because row 1200 is missing. The positions that could be resolved are sent all the
    // same.
    EXPECT_FALSE(g3_decoupled_fetch_free_pos_cells(ctx));
    ASSERT_EQ(g_sent, (std::vector<std::string>{"cell_set", "cell_set", "cell_set"}));
    std::vector<size_t> sizes;
    // Each payload has 37 bytes for the length byte and map id, 2 for the pair count and 8 per
    // pair.
    for (const auto& p : g_params) sizes.push_back((p.size() - 37 - 2) / 8);
    EXPECT_EQ(sizes, (std::vector<size_t>{96, 96, 8})) << "200 resident positions, the staged insert left out";
    EXPECT_EQ(g_params[2][37] | (g_params[2][38] << 8), 8);
    // The third batch starts at position 192, so its eighth pair is position 199.
    const uint8_t* last = &g_params[2][39 + 7 * 8];  // the batch's last pair: row 199, column 199 % 7
    // Reads the low byte only, which is enough because 199 fits in one.
    EXPECT_EQ(last[0], 199);
    EXPECT_EQ(last[4], 199 % 7);
    Label l = {};
    l.hash = 1200;
    l.index = l.original_index = l.db_index = 200;
    label_buffer_put(label_buffer_of_axis(1), 200, &l);
    // True although the staged insert still has no database index: it is skipped and not waited
    // for.
    EXPECT_TRUE(g3_decoupled_fetch_free_pos_cells(ctx));
    ctx->viewing_host_workspace = 0;
    EXPECT_TRUE(g3_decoupled_fetch_free_pos_cells(ctx)) << "not a participant: nothing to do";
    // Three more messages than before: the second call asked for all 201 positions again (96 + 96
    // + 9) and not just for the one that had waited.
    EXPECT_EQ(g_sent.size(), 6u);
}

// ---- Apply bracket ------------------------------------------------------------------------------

TEST_F(CellWindows, NestedAppliesRefreshOnceAtTheOutermostEnd)
{
    open(a);
    frame(0, 40, 0, 10);
    ASSERT_EQ(ctx->map_ready, 1);
    ASSERT_NE(buf()->row_lo, INT64_MAX);
    // Applies may nest. The map closes at the first begin, and only the end that brings the depth
    // back to 0 reopens it and marks the window for reloading.
    g_cells_hooks.maps_apply_begin();
    g_cells_hooks.maps_apply_begin();
    EXPECT_EQ(ctx->map_ready, 0);
    g_cells_hooks.maps_apply_end();
    EXPECT_EQ(ctx->map_ready, 0) << "still inside the outer apply";
    // The inner end leaves the window marked as loaded, so a nested apply doesn't cause a request
    // of its own.
    EXPECT_NE(buf()->row_lo, INT64_MAX);
    g_cells_hooks.maps_apply_end();
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(buf()->row_lo, INT64_MAX) << "the cells are asked for again";
    EXPECT_EQ(cells_testing_apply_depth(), 0);
    size_t cells_before = (size_t)hmlen(buf()->cells);
    EXPECT_EQ(cells_before, 10u) << "the resident cells stay until the new window replaces them";
    // Labels still awaited keep the map closed; an open free-position fetch does not.
    ctx->awaiting_host_col_labels = 1;
    g_cells_hooks.maps_apply_begin();
    g_cells_hooks.maps_apply_end();
    EXPECT_EQ(ctx->map_ready, 0);
    ctx->awaiting_host_col_labels = 0;
    // If this kept the map closed as well, the frame that completes the fetch would never run and
    // the map would stay closed.
    ctx->free_pos_cells_requested = 1;
    g_cells_hooks.maps_apply_begin();
    g_cells_hooks.maps_apply_end();
    EXPECT_EQ(ctx->map_ready, 1) << "the frame that fetches the free positions' cells needs an open map";
}
