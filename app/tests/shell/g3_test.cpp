// ctest-labels: wiring shell filesafety codec
#include "shell/g3.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "states/sort_filter.h"
#include "shell/g3_testing.h"
#include "storage/db.h"
#include "storage/qel_db_worker.h"
#include "support/temp_dir.h"

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

static const char* kWs = "11111111-1111-1111-1111-111111111111";
static const char* kMapA = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
// A second map id, so a test can switch maps and see what state is tied to the open one.
static const char* kMapB = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";

// What the map view and the axes would report, faked per test.
static struct {
    bool map_exists;
    bool decoupled, free_objects;
    int role;
    G3MapGeometry geo;
    int64_t rows, cols;
    bool cells_ready;
    std::vector<std::vector<int64_t>> labels;  // {axis, start, end}
    std::vector<std::vector<int64_t>> cells;   // {rs, re, cs, ce}
    int viewport_resets;
    int dirty_marks;
} f;

// Fixture that runs the view code against the answers in f instead of a real map view. The hooks
// are plain function pointers, so their lambdas can capture nothing and reach the test's data
// through file-level statics. There is no TearDown, so a test that installs hooks of other
// subsystems has to clear them itself.
class G3 : public ::testing::Test {
protected:
    G3Context* ctx = nullptr;
    void SetUp() override
    {
        g3_testing_reset();
        // Zeroing would make the map look deleted, so map_exists is turned back on; a test that
        // wants a vanished map clears it.
        f = {};
        f.map_exists = true;
        G3Hooks h = {};
        h.does_map_exist = [](G3Context*, const char*) { return f.map_exists; };
        h.current_map_is_decoupled = [](G3Context*) { return f.decoupled; };
        h.current_map_has_free_objects = [](G3Context*) { return f.free_objects; };
        h.set_map_dirty = [](G3Context*, const char*, const char*) { f.dirty_marks++; };
        h.map_geometry = [](G3Context*, G3MapGeometry* out) { *out = f.geo; return true; };
        // Axis 1 is the rows and axis 2 the columns, throughout these tests.
        h.axis_slot_count = [](G3Context*, int axis) { return axis == 1 ? f.rows : f.cols; };
        h.ensure_map_labels_loaded = [](G3Context*, int axis, int64_t s, int64_t e) { f.labels.push_back({axis, s, e}); };
        h.frame_update_cells = [](G3Context*, int64_t rs, int64_t re, int64_t cs, int64_t ce) {
            f.cells.push_back({rs, re, cs, ce});
        };
        h.reset_cell_viewport = [](G3Context*) { f.viewport_resets++; };
        g3_set_hooks(&h);
        g_net_hooks = {};
        // The role is read from f at each call, so a test can turn into a client halfway through
        // without installing the hook again.
        g_net_hooks.role = [] { return f.role; };
        ctx = g3_context();
    }
    // Writes the ids straight into the context and loads nothing. map_ready is left as it was, so
    // a test that expects cells has to set it too.
    void open_map(const char* map)
    {
        uuid_set(ctx->current_workspace_id, kWs);
        uuid_set(ctx->current_map_id, map);
    }
};

// Ranges are half-open: start is the first visible slot, end is one past the last, and -1/-1 with
// a false result means nothing is visible. With pitch 20 a view from -5 to 65 touches slots 0 to
// 3, giving 0..4. A view from 150 to 400 starts in slot 7 (150 / 20 = 7.5), and its end is held to
// the 10 slots there are.
TEST_F(G3, AxisRangesFollowTheViewAsTheMapViewDrawsIt)
{
    struct Case { const char* name; float pitch, origin, lo, hi; int64_t count; bool has; int64_t start, end; };
    // The two out-of-view cases differ on purpose: a view before the axis yields no range, while
    // one far past the end yields the last slot, 9..10. The 1e30 bounds divided by the pitch still
    // exceed what an int64_t holds, so they must be limited before any conversion to an integer.
    // With origin 100, a view from 100 to 139 covers offsets 0 to 39, which is slots 0 and 1.
    const Case cases[] = {
        {"view straddles the start", 20, 0, -5, 65, 10, true, 0, 4},
        {"view past the end", 20, 0, 150, 400, 10, true, 7, 10},
        {"pitch truncates to 0", 0.9f, 0, 0, 100, 10, false, -1, -1},
        {"no slots", 20, 0, 0, 100, 0, false, -1, -1},
        {"view wholly before the axis", 20, 0, -400, -30, 10, false, -1, -1},
        {"origin shifts the slots", 20, 100, 100, 139, 10, true, 0, 2},
        {"far-away view", 20, 0, 1e30f, 2e30f, 10, true, 9, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started at 0 rather than -1, so the cases without a range prove that both outputs are
        // written even when the result is false.
        int64_t s = 0, e = 0;
        EXPECT_EQ(frame_update_axis(c.pitch, c.origin, c.lo, c.hi, c.count, &s, &e), c.has);
        EXPECT_EQ(s, c.start);
        EXPECT_EQ(e, c.end);
    }
}

TEST_F(G3, UpdateViewWithoutAMapLeavesTheRangesAlone)
{
    // An arbitrary marker: any recomputation would replace it, since no slots exist and the range
    // would become -1.
    ctx->rows_start = 3;
    update_view(ctx);
    EXPECT_EQ(ctx->rows_start, 3);
    EXPECT_TRUE(f.labels.empty());
}

TEST_F(G3, UpdateViewLoadsLabelsAroundTheRangesAndCellsOnceReady)
{
    open_map(kMapA);
    f.rows = 10;
    f.cols = 10;
    // The last four values are the view's low x, low y, high x and high y. Columns therefore see
    // -5 to 65 and rows 150 to 400, the same numbers as the first two cases of the axis test,
    // which gives columns 0..4 and rows 7..10.
    f.geo = {20, 20, 0, 0, -5, 150, 65, 400};
    update_view(ctx);
    EXPECT_EQ(ctx->rows_start, 7);
    EXPECT_EQ(ctx->rows_end, 10);
    EXPECT_EQ(ctx->cols_start, 0);
    EXPECT_EQ(ctx->cols_end, 4);
    ASSERT_EQ(f.labels.size(), 2u);
    // Labels are asked for by axis, rows first, even though map_ready is still 0; it is only the
    // cells that wait for it.
    EXPECT_EQ(f.labels[0], (std::vector<int64_t>{1, 7, 10}));
    EXPECT_EQ(f.labels[1], (std::vector<int64_t>{2, 0, 4}));
    EXPECT_TRUE(f.cells.empty()) << "no cells before the labels arrived";

    ctx->map_ready = 1;
    update_view(ctx);
    ASSERT_EQ(f.cells.size(), 1u);
    EXPECT_EQ(f.cells[0], (std::vector<int64_t>{7, 10, 0, 4}));

    // A pitch below 1 hides the columns: no cells, the window is repainted empty.
    f.geo.pitch_x = 0.5f;
    update_view(ctx);
    EXPECT_EQ(ctx->cols_start, -1);
    // Still the one request from the previous update: with either axis empty there is no cell
    // rectangle to load, and the viewport is reset instead so that old cells do not stay on
    // screen.
    EXPECT_EQ(f.cells.size(), 1u);
    EXPECT_EQ(f.viewport_resets, 1);
}

// Objects in a free layout can be on screen while the grid slots are not, so labels are still
// loaded from the start of each axis. The request is the first 512 slots or the whole axis if
// shorter: 512 of 2000 rows, and all 30 columns.
TEST_F(G3, FreeLayoutWithObjectsLoadsTheFirstLabelsWhenNothingIsVisible)
{
    open_map(kMapA);
    f.rows = 2000;
    f.cols = 30;
    f.decoupled = f.free_objects = true;
    // The view spans -900 to -800 on both axes, wholly before slot 0, so both computed ranges are
    // -1.
    f.geo = {20, 20, 0, 0, -900, -900, -800, -800};
    update_view(ctx);
    EXPECT_EQ(ctx->rows_start, -1) << "the stored ranges stay as computed";
    ASSERT_EQ(f.labels.size(), 2u);
    EXPECT_EQ(f.labels[0], (std::vector<int64_t>{1, 0, 512}));
    EXPECT_EQ(f.labels[1], (std::vector<int64_t>{2, 0, 30}));
}

TEST_F(G3, AVanishedMapClearsMapReady)
{
    open_map(kMapA);
    ctx->map_ready = 1;
    f.map_exists = false;
    update_view(ctx);
    EXPECT_EQ(ctx->map_ready, 0);
}

// A negative pitch stops the program, unlike a pitch between 0 and 1, which just hides the axis.
// Each EXPECT_DEATH statement runs in a child process, so the first one leaves the context here
// intact for the second.
TEST_F(G3, NegativePitchIsABug)
{
    open_map(kMapA);
    f.geo.pitch_x = -1;
    EXPECT_DEATH(update_view(ctx), "update_view: map delta negative");
    EXPECT_DEATH(update_view(nullptr), "update_view: context is NULL");
}

TEST_F(G3, EveryViewChangeCountsARevisionAndMovesAClientsSequence)
{
    open_map(kMapA);
    // Revisions are compared with this starting value, so the test does not depend on where the
    // counter stands.
    uint64_t r0 = g3_view_revision();
    g3_count_view_change(ctx);
    EXPECT_EQ(g3_view_revision(), r0 + 1);
    EXPECT_EQ(ctx->view_sync.seq, 0u) << "not a client: nothing to tell a host";

    f.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    g3_count_view_change(ctx);
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    EXPECT_EQ(ctx->view_sync.pending, 1);
    EXPECT_STREQ(ctx->view_sync.map_id, kMapA);
    g3_count_view_change(ctx);
    EXPECT_EQ(ctx->view_sync.seq, 2u);

    // One more step would wrap the 32-bit sequence to 0, so it goes on at 1.
    ctx->view_sync.seq = 0xFFFFFFFFu;
    g3_count_view_change(ctx);
    EXPECT_EQ(ctx->view_sync.seq, 1u) << "the sequence is never 0";

    // Values left from the old map: changing maps must restart the sequence and forget what was
    // sent. seq stood at 1, so carrying on would give 2; the 1 expected below shows the restart,
    // and last_sent_seq drops from 7 to 0 so the new map's first view does not count as sent
    // already.
    ctx->view_sync.last_sent_seq = 7;
    ctx->view_sync.pending = 0;
    uuid_set(ctx->current_map_id, kMapB);
    g3_count_view_change(ctx);
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    EXPECT_EQ(ctx->view_sync.last_sent_seq, 0u);
    EXPECT_EQ(ctx->view_sync.pending, 1);
    // Five calls, five revisions: the revision moves for clients and non-clients alike and does
    // not restart with the map.
    EXPECT_EQ(g3_view_revision(), r0 + 5);
}

TEST_F(G3, MarkingDirtyNeedsAnOpenMapAndNoSaveRunning)
{
    g3_mark_current_map_dirty();
    EXPECT_EQ(f.dirty_marks, 0);
    open_map(kMapA);
    // The map is open now, so the running save alone is what holds the mark back.
    g3_set_save_in_progress(true);
    g3_mark_current_map_dirty();
    EXPECT_EQ(f.dirty_marks, 0);
    g3_set_save_in_progress(false);
    g3_mark_current_map_dirty();
    EXPECT_EQ(f.dirty_marks, 1);
}

TEST_F(G3, DisplayNameIsCutTo63Characters)
{
    std::string longer(100, 'n');
    g3_set_local_display_name(longer.c_str());
    EXPECT_EQ(strlen(g3_local_display_name()), 63u);
    // 31 two-byte characters and one more: the cut falls inside the 32nd, which is dropped.
    std::string accents;
    for (int i = 0; i < 32; i++) accents += "\xC3\xA9";
    g3_set_local_display_name(accents.c_str());
    EXPECT_EQ(strlen(g3_local_display_name()), 62u);
    g3_set_local_display_name(nullptr);
    EXPECT_STREQ(g3_local_display_name(), "");
}

TEST_F(G3, PendingRequestsAreTakenOnceAndTheTableRefusesWhenFull)
{
    uint8_t payload[32];
    memset(payload, 0xAB, sizeof payload);
    // Taking returns the request type that was parked, and 0 when the id is unknown, so 0 cannot
    // serve as a type.
    EXPECT_EQ(g3_client_pending_take(99, nullptr, 0), 0) << "not parked";
    // Fills every slot. Id 5 alone carries a payload, 4 bytes long, to be checked when it is
    // taken.
    for (uint32_t id = 1; id <= NET_PENDING_REQS_MAX; id++) {
        ASSERT_EQ(g3_client_pending_park(id, 3, payload, id == 5 ? 4 : 0), 0) << id;
    }
    // The 257th is refused with a warning, and the program goes on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(g3_client_pending_park(1000, 3, nullptr, 0), G3_ERR_PENDING_FULL);
    EXPECT_EQ(g3_client_pending_park(1001, 3, nullptr, 0), G3_ERR_PENDING_FULL);
    std::string err = testing::internal::GetCapturedStderr();
    // Two refusals but one line of output: the warning is not repeated for each request while the
    // table stays full.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    uint8_t out[32];
    // Filled with 0xFF so that the zeros after the 4 payload bytes can only come from the take
    // itself.
    memset(out, 0xFF, sizeof out);
    EXPECT_EQ(g3_client_pending_take(5, out, sizeof out), 3);
    EXPECT_EQ(out[3], 0xAB);
    EXPECT_EQ(out[4], 0) << "the rest of the payload is zeroed";
    EXPECT_EQ(g3_client_pending_take(5, out, sizeof out), 0) << "taken once";
    // Id 1000 was refused above; taking id 5 freed the one slot it now gets.
    EXPECT_EQ(g3_client_pending_park(1000, 4, nullptr, 0), 0) << "a freed slot is reused";
    EXPECT_DEATH(g3_client_pending_park(0, 1, nullptr, 0), "correlation_id must be non-zero");
    // 33 is one byte more than a slot's payload of 32, and the size has to be checked before
    // anything is copied.
    EXPECT_DEATH(g3_client_pending_park(1, 1, payload, 33), "payload_size out of range");
}

// An upload thread parks and takes its requests while the UI thread does the same with its own:
// no slot is handed out twice, and the count sees every parked request.
TEST_F(G3, PendingTableIsSharedByTwoThreadsAndClearedWhenTheLinkEnds)
{
    // Each round parks 60 requests and then takes them all back. Two threads hold at most 120
    // together, well under the table's 256, so a failed park cannot be blamed on a full table. The
    // payload is the request's own number, so a slot handed to both threads shows up as a wrong
    // value or a lost id.
    auto worker = [](uint32_t base) {
        for (uint32_t round = 0; round < 2000; round++) {
            for (uint32_t i = 1; i <= 60; i++) ASSERT_EQ(g3_client_pending_park(base + i, 42, &i, 4), 0);
            for (uint32_t i = 1; i <= 60; i++) {
                uint32_t back = 0;
                ASSERT_EQ(g3_client_pending_take(base + i, &back, 4), 42) << "slot of " << base + i << " lost";
                ASSERT_EQ(back, i);
            }
        }
    };
    // The bases are a million apart, so the two threads never use the same correlation id.
    std::thread upload(worker, 1000000);
    worker(2000000);
    upload.join();
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);

    for (uint32_t id = 1; id <= 10; id++) ASSERT_EQ(g3_client_pending_park(id, 68, nullptr, 0), 0);
    EXPECT_EQ(g3_client_pending_inflight_count(), 10);
    g3_client_pending_clear();
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    EXPECT_EQ(g3_client_pending_take(3, nullptr, 0), 0) << "nothing answers after the link ended";
}

// The caps of the view setters stop with the message that names what is too many.
TEST_F(G3, FilterCapsNameWhatIsTooMany)
{
    // The threadsafe style runs the test again in a fresh process up to the fatal statement,
    // rather than going on in a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cap is exclusive: G3_FILTERS_MAX entries are already too many, so the largest accepted
    // count is one less.
    static MapFilter filters[G3_FILTERS_MAX] = {};
    static MapRangeFilter ranges[G3_FILTERS_MAX] = {};
    EXPECT_DEATH(set_current_filters(filters, G3_FILTERS_MAX), "set_current_filters: too many filters");
    EXPECT_DEATH(set_current_range_filters(ranges, G3_FILTERS_MAX), "set_current_range_filters: too many range filters");
}

// The outline as the axes would hold it, and what a sort reset asked of the other subsystems.
static struct {
    std::vector<Heading> rows;
    std::vector<std::string> calls;
} o;

TEST_F(G3, OutlineLookupsAndTheSortResetOfOneAxis)
{
    o = {};
    // Headings sit at slots 2, 5 and 9 in ascending order, and each id starts with its slot in
    // eight digits, such as 00000005 for slot 5.
    for (int64_t idx : {2, 5, 9}) {
        Heading h = {};
        snprintf(h.id, sizeof h.id, "%08lld-0000-4000-8000-000000000000", (long long)idx);
        h.idx = idx;
        o.rows.push_back(h);
    }
    g_headings_hooks = {};
    // Only axis 1 has an outline; axis 2 reports null and a count of 0, which the lookups have to
    // accept.
    g_headings_hooks.outline_headings = [](int axis, int64_t* n) -> const Heading* {
        *n = axis == 1 ? (int64_t)o.rows.size() : 0;
        return axis == 1 && !o.rows.empty() ? o.rows.data() : nullptr;
    };
    g_headings_hooks.clear_headings_outline = [](int axis) {
        o.calls.push_back("outline" + std::to_string(axis));
        // The fake has to empty the outline for real, because the sort reset checks afterwards
        // that no heading is left.
        if (axis == 1) o.rows.clear();
    };
    g_labels_hooks = {};
    g_labels_hooks.label_index_drop = [](int axis) { o.calls.push_back("index" + std::to_string(axis)); };
    g_labels_hooks.lazy_label_buffer_clear = [](int axis) { o.calls.push_back("labels" + std::to_string(axis)); };
    g_labels_hooks.lazy_cell_buffer_clear = [] { o.calls.push_back("cells"); };
    g_labels_hooks.clear_shifts_axis = [](int axis) { o.calls.push_back("shifts" + std::to_string(axis)); };
    g_sort_filter_hooks = {};
    g_sort_filter_hooks.headings_cleared = [](int axis) { o.calls.push_back("cleared" + std::to_string(axis)); };

    struct Case {
        int64_t slot;
        int32_t type;
    } cases[] = {{0, 0}, {2, 1}, {3, 0}, {5, 1}, {9, 1}, {10, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(get_type(1, c.slot), c.type) << c.slot;
        const Heading* h = get_heading_with_index(1, c.slot);
        EXPECT_EQ(h != nullptr, c.type == 1) << c.slot;
        if (h) EXPECT_EQ(h->idx, c.slot);
    }
    EXPECT_EQ(get_type(2, 2), 0);
    ASSERT_NE(get_heading_with_id(1, o.rows[1].id), nullptr);
    EXPECT_EQ(get_heading_with_id(1, o.rows[1].id)->idx, 5);
    EXPECT_EQ(get_heading_with_id(1, "00000005-0000-4000-8000-00000000000"), nullptr) << "35 characters";

    // A participant still awaiting the host's labels keeps the headings.
    SortSpec sort = {};
    sort.sort_type = 2;
    uint64_t rev = g3_view_revision();
    ctx->awaiting_host_row_labels = 1;
    g3_set_rows_sort_reset(&sort);
    EXPECT_EQ(ctx->rows_sort.sort_type, 2);
    // The calls are compared in order: the axis's index, labels, cells and shifts are dropped
    // first, and the outline and the sort filter's headings come after. While the host's labels
    // are awaited those last two steps are left out, but the sort is stored and the revision still
    // moves.
    EXPECT_EQ(o.calls, (std::vector<std::string>{"index1", "labels1", "cells", "shifts1"}));
    EXPECT_EQ(o.rows.size(), 3u);
    EXPECT_EQ(g3_view_revision(), rev + 1);
    ctx->awaiting_host_row_labels = 0;
    o.calls.clear();
    // The flag is kept per axis and the column reset does not look at the row one; with no wait in
    // force, all six steps run.
    g3_set_cols_sort_reset(&sort);
    EXPECT_EQ(o.calls, (std::vector<std::string>{"index2", "labels2", "cells", "shifts2", "outline2", "cleared2"}));
    o.calls.clear();
    g3_set_rows_sort_reset(&sort);
    EXPECT_EQ(o.calls, (std::vector<std::string>{"index1", "labels1", "cells", "shifts1", "outline1", "cleared1"}));
    EXPECT_TRUE(o.rows.empty());
    EXPECT_EQ(get_type(1, 5), 0);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(get_type(3, 0), "get_type: invalid axis");
    EXPECT_DEATH(get_type(1, -1), "get_type: index negative");
    EXPECT_DEATH(set_current_rows_sort(nullptr), "set_current_rows_sort: sort is NULL");
    g_headings_hooks.clear_headings_outline = [](int) {};  // an outline that keeps its headings
    Heading h = {};
    o.rows.push_back(h);
    // With a clear hook that does nothing, the heading pushed above remains, and the check after
    // the clearing stops the program instead of going on with headings that belong to the old
    // order.
    EXPECT_DEATH(sort_gesture_clear_axis_headings(ctx, 1), "outline headings survived the gesture");
    // SetUp does not reset these three tables, so they are emptied here or the next test would
    // call into this one's fakes.
    g_headings_hooks = {};
    g_labels_hooks = {};
    g_sort_filter_hooks = {};
}

TEST_F(G3, SaveBatchClosesWhenEverySentChunkIsAnsweredAndIdsSkipZero)
{
    uint32_t id = 0;
    net_client_save_batch_begin(kMapA, &id);
    EXPECT_EQ(id, 1u);
    G3SaveBatch* b = g3_client_save_batch();
    // Set by hand, since no real chunk is sent: the batch is done when the answers, good and
    // failed together, reach this number.
    b->chunks_sent = 2;
    net_client_save_batch_chunk_resp(true);
    net_client_save_batch_end_if_done();
    EXPECT_EQ(b->in_flight, 1);
    // A failed answer counts towards the end as well; otherwise one failure would leave the batch
    // in flight for good.
    net_client_save_batch_chunk_resp(false);
    net_client_save_batch_end_if_done();
    EXPECT_EQ(b->in_flight, 0);

    // The id after 0xFFFFFFFF would wrap to 0, so the next batch gets 1.
    g3_testing_set_next_batch_id(0xFFFFFFFFu);
    net_client_save_batch_begin(kMapA, &id);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    net_client_save_batch_end_if_done();  // nothing sent, nothing answered: done
    net_client_save_batch_begin(kMapA, &id);
    EXPECT_EQ(id, 1u);
    EXPECT_DEATH(net_client_save_batch_begin(kMapA, &id), "already in flight");
    // The open batch has sent no chunk, so a single good answer already exceeds what was sent.
    EXPECT_DEATH(net_client_save_batch_chunk_resp(true), "ok beyond sent");
}

// ---- Finished database jobs --------------------------------------------------------------------

struct OrderJob {
    DbWorkerJob head;  // first: the workers hand back the head
    const char* name;
    std::atomic<bool> ran{false};
};
// Names in the order the done callbacks ran, which is what the test compares.
static std::vector<std::string> s_done_order;

TEST_F(G3, FinishedServeJobsCompleteBeforeTheMapsOwnJobs)
{
    TempDir dir;
    int rc = -99;
    Db* db = db_create(dir.file("data").c_str(), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(db_worker_init(db, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    s_done_order.clear();
    OrderJob main_job, serve_job;
    for (OrderJob* j : {&main_job, &serve_job}) {
        // Clears the head alone: the job also holds an atomic, which must not be overwritten with
        // memset.
        memset(&j->head, 0, sizeof j->head);
        j->head.slot_id = DB_WORKER_SLOT_CELLS;
        j->head.run_cb = [](DbWorkerJob* h) { ((OrderJob*)h)->ran = true; };
        j->head.done_cb = [](DbWorkerJob* h, void*) { s_done_order.push_back(((OrderJob*)h)->name); };
        // The jobs live on the test's stack, so there is nothing to free.
        j->head.free_cb = [](DbWorkerJob*) {};
        j->head.user = j;
    }
    main_job.name = "main";
    serve_job.name = "serve";
    // The workers call the wake once a finished job is in its mailbox.
    static std::atomic<int> s_landed;
    s_landed = 0;
    db_worker_set_wake([] { s_landed++; });
    // The map's job goes in first, so finding the serve job first in the list cannot be the plain
    // order of submission.
    db_worker_submit(&main_job.head);
    ASSERT_TRUE(db_worker_serve_submit(&serve_job.head, 7));
    // Waits up to 30 seconds (3000 times 10 ms) for both jobs to land. Without this the order
    // could depend on which worker happened to finish first.
    for (int i = 0; i < 3000 && s_landed < 2; i++) usleep(10000);
    db_worker_set_wake(nullptr);
    ASSERT_EQ(s_landed, 2) << "both in their mailboxes";
    open_map(kMapA);
    update_view(ctx);
    EXPECT_EQ(s_done_order, (std::vector<std::string>{"serve", "main"}));
    // The workers were started on this database, so they are stopped before it is destroyed.
    db_worker_shutdown();
    db_destroy(db);
}
