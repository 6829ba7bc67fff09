// ctest-labels: outline headings viewright
// The label windows of an open map on a real database: the buffers, the per-frame upkeep and its
// throttle, installing windows (state marks, staged edits, the map-open gate) and stale windows.
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "maps/label_pending.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "storage/db_worker_labels.h"
#include "storage/qel_db_worker.h"
#include "support/map_context_fixture.h"
#include "support/open_map_fixture.h"
#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_context_panel.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_input.h"
#include "panels/ui_context_controller_panel.h"
#include "toolkit/ui_lib_runtime.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Size in pixels of the GL surface that both fixtures here bring up; the drawing fixture also uses
// it for its panel, so what is emitted and what is captured share one coordinate range.
const int SHOT_W = 720, SHOT_H = 560;

// Rows "L0000".."L0599" keyed k0000..k0599, ranked in reverse ("r0599".."r0000"); columns "C0".."C9" keyed like the first ten rows.
class LabelWindows : public MapContextTest {
protected:
    // Labels are measured with the real text module at UI scale 1.
    static void SetUpTestSuite() { ui_gl_up(SHOT_W, SHOT_H); }
    // The base fixture comes first because the CSV files and the map need its database. The labels
    // clock is pinned at 1000 ms, so the request throttle runs on the times a test sets and not on
    // real time. Hooks are registered before the map is made, and TearDown empties them again.
    void SetUp() override
    {
        MapContextTest::SetUp();
        labels_testing_reset();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        labels_testing_set_clock(1000.0);
        map_label_pending_clear();
        std::string rows = "key,label,rank\n", cols = "key,col\n";
        char line[64];
        // Row i gets rank 599 - i: row 0 is "k0000,L0000,r0599" and row 599 is
        // "k0599,L0599,r0000". Ordering by rank therefore gives exactly the reverse of label
        // order. 600 rows also exceed the first page of 256, so the later rows have to be asked
        // for separately.
        for (int i = 0; i < 600; i++) {
            snprintf(line, sizeof line, "k%04d,L%04d,r%04d\n", i, i, 599 - i);
            rows += line;
        }
        for (int i = 0; i < 10; i++) {
            snprintf(line, sizeof line, "k%04d,C%d\n", i, i);
            cols += line;
        }
        rows_file = add_csv("rows.csv", rows);
        cols_file = add_csv("cols.csv", cols);
        a = make_map();
    }
    // The hook tables are emptied before the base fixture goes down, so nothing registered here
    // stays callable while the context is torn down or in the next test.
    void TearDown() override
    {
        map_label_pending_clear();
        labels_testing_reset();
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_outline_labels_hooks = {};
        MapContextTest::TearDown();
    }
    // Each call makes another map over the same two files, which is how a test gets a second map
    // with equal labels but its own id. A failed creation is reported and gives an empty id
    // instead of a null dereference.
    std::string make_map()
    {
        Map* m = new_keyed_map(rows_file, "label", cols_file, "col");
        EXPECT_NE(m, nullptr);
        return m ? m->id : std::string();
    }
    LazyLabelBuffer* rows() { return label_buffer_of_axis(1); }
    // A slot without a resident label reads as "(none)", so a missing label shows up as a failed
    // comparison and not as a crash.
    std::string text_at(int axis, int64_t slot)
    {
        const Label* l = get_label_with_index(axis, slot);
        return l ? l->text.buffer : "(none)";
    }
    // One frame's upkeep of the row axis over [start, end).
    void frame(int64_t start, int64_t end)
    {
        ensure_map_labels_loaded(1, ctx, ws.c_str(), a.c_str(), start, end);
    }

    // The ids of the two CSV assets and of the map made over them. Tests open the map themselves,
    // since some have to change its sort or filters before the first window is asked for.
    std::string rows_file, cols_file, a;
};

}  // namespace

// No worker is started here, so the windows are already installed when set_current_map returns and
// can be checked without polling. The totals cover the whole axis (600 and 10) while only the
// first page of the rows is resident.
TEST_F(LabelWindows, OpeningInstallsBothFirstPagesAndOpensTheGate)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(labels_db_total(1), 600);
    EXPECT_EQ(labels_db_total(2), 10);
    EXPECT_EQ(ctx->row_label_count, 600);
    EXPECT_EQ(axis_outline(1)->total_items, 600);
    EXPECT_EQ(hmlen(rows()->by_slot), 256) << "the first page is slots [0, 256)";
    EXPECT_EQ(text_at(1, 0), "L0000");
    EXPECT_EQ(text_at(1, 255), "L0255");
    EXPECT_EQ(text_at(2, 9), "C9");
    const Label* l = get_label_with_index(1, 42);
    ASSERT_NE(l, nullptr);
    // With no headings and no sort, slot and database index are the same number. The pointer
    // comparison below checks that the lookup by hash leads to the very entry the lookup by slot
    // returns, not to a second copy.
    EXPECT_EQ(l->db_index, 42);
    EXPECT_EQ(get_label_with_hash(1, l->hash), l);
    EXPECT_EQ(rows()->needs_fetch, 0);
    EXPECT_EQ(ctx->window_installed, 1) << "the colouring recounts the legends for new labels";
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(map_view_ready, 1);
    EXPECT_EQ(ctx->awaiting_host_row_labels + ctx->awaiting_host_col_labels, 0);
}

TEST_F(LabelWindows, TheViewsSortOrdersTheWindow)
{
    // The sort is written into the map before it is opened, so the first window is already asked
    // for in that order. Rank "r0000" belongs to L0599, which takes slot 0; slot 255 holds label
    // 599 - 255 = 344.
    SortSpec& sort = map(a)->rows_sort;
    sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    sort.attribute = create_text_from_char_string("rank");
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(text_at(1, 0), "L0599");
    EXPECT_EQ(text_at(1, 255), "L0344");
    EXPECT_EQ(text_at(2, 0), "C0") << "the other axis keeps label order";
}

// An axis whose filter matches nothing never has a label to install. The gate has to open on the
// empty answer itself; if it waited for a first label, such a map would stay closed for good.
TEST_F(LabelWindows, AnEmptyAxisOpensTheGateWithoutInstalling)
{
    MapFilter f = {};
    uuid_set(f.asset_id, cols_file.c_str());
    f.name = create_text_from_char_string("col");
    f.value = create_text_from_char_string("no such column label");
    arrput(map(a)->filters, f);
    // Non-matching columns have to be hidden as well: the filter alone would leave them on the
    // axis as grey labels, and the total would not be 0.
    map(a)->show_non_matching_cols = 0;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(labels_db_total(2), 0);
    EXPECT_EQ(hmlen(label_buffer_of_axis(2)->by_slot), 0);
    EXPECT_EQ(label_buffer_of_axis(2)->needs_fetch, 1) << "nothing arrived: the outline shows no placeholders";
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(map_view_ready, 1);
}

// The window reaches 100 slots above the view, cut off at 0, and window_hi is its last slot, 99
// past the view's exclusive end. A view [300, 330) gives 200 to 429; a view starting at 99 would
// give -1 and is held at 0.
TEST_F(LabelWindows, TheKeepWindowStartsAtZeroNearTheTop)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    struct Case {
        int64_t start;
        int64_t want_lo;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {99, 0}, {100, 0}, {101, 1}, {300, 200}};
    double now = 2000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // Clearing makes the window count as unasked, and the clock moves on a full second, so
        // neither the previous case's window nor the throttle can hold back this request.
        lazy_label_buffer_clear(rows());
        labels_testing_set_clock(now += 1000.0);
        frame(c.start, c.start + 30);
        EXPECT_EQ(rows()->window_lo, c.want_lo);
        EXPECT_EQ(rows()->window_hi, c.start + 30 + 99);
        EXPECT_EQ(rows()->lo, c.want_lo) << "the window arrived";
        // Pads the number to four digits as the CSV has it: 1 becomes "L0001" and 200 becomes
        // "L0200".
        EXPECT_EQ(text_at(1, c.want_lo), "L" + std::string(4 - std::to_string(c.want_lo).size(), '0') + std::to_string(c.want_lo));
    }
}

// Two separate rules hold a request back: enough loaded slots left on the side the view moves to,
// and the time since the last request. The steps test the slack with the interval well past; the
// end of the test does the reverse with a jump far outside the window.
TEST_F(LabelWindows, ScrollingAsksOnlyPastTheSlackAndNotWithinTheInterval)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    const int64_t s = 200, e = 230;
    double now = 5000.0;
    struct Step {
        const char* name;
        int64_t shift;  // of the view, from [s, e)
        bool asks;
    };
    // The view [200, 230) loads slots 100 to 329. Moved down 49 its end is 279, which leaves 50
    // slots and asks nothing; at 50 only 49 are left and it asks. Upwards, 50 leaves a start of
    // 150, still 50 above slot 100, and 51 leaves 49. The limits differ by one because the view's
    // end is exclusive while the window's last slot is inclusive.
    const Step steps[] = {{"down 49", 49, false}, {"down 50", 50, true}, {"up 50", -50, false}, {"up 51", -51, true}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        lazy_label_buffer_clear(rows());
        labels_testing_set_clock(now += 1000.0);
        uint64_t before = labels_testing_requests(1);
        frame(s, e);
        ASSERT_EQ(labels_testing_requests(1), before + 1) << "the first frame after a clear always asks";
        // 200 ms is past the 100 ms interval, so only the slack decides whether the second frame
        // asks.
        labels_testing_set_clock(now + 200.0);
        frame(s + st.shift, e + st.shift);
        // The further 1 taken off is the request of the first frame after the clear, which leaves
        // just what the shifted frame did.
        EXPECT_EQ(labels_testing_requests(1) - before - 1, st.asks ? 1u : 0u);
    }
    // Within 100 ms of a request nothing more is asked, however far the view jumps.
    lazy_label_buffer_clear(rows());
    // The view jumps to [500, 530), far outside the loaded slots 100 to 329. At 99 ms the throttle
    // still wins; at exactly 100 ms the request goes out, so the interval's end counts as elapsed.
    labels_testing_set_clock(now += 1000.0);
    frame(s, e);
    uint64_t before = labels_testing_requests(1);
    labels_testing_set_clock(now + 99.0);
    frame(s + 300, e + 300);
    EXPECT_EQ(labels_testing_requests(1), before);
    labels_testing_set_clock(now + 100.0);
    frame(s + 300, e + 300);
    EXPECT_EQ(labels_testing_requests(1), before + 1);
    EXPECT_EQ(text_at(1, 500), "L0500");
}

TEST_F(LabelWindows, FreeLayoutKeepsPlacedLabelsAndAsksForTheMissingOnes)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    labels_testing_set_clock(3000.0);
    // The whole axis is loaded once because a hash can only be read from a resident label, and
    // slot 550 lies outside the first page.
    frame(0, 600);
    uint64_t near = get_label_with_index(1, 10)->hash, far = get_label_with_index(1, 550)->hash;
    uint64_t col = get_label_with_index(2, 0)->hash;
    lazy_label_buffer_clear(rows());
    // Once the map is decoupled, its free cell positions name the labels that have to stay
    // resident. The positions hold hashes and not slots, so a label that is not loaded has to be
    // asked for by its hash.
    g3_map_set_decoupled(a.c_str(), 1);
    for (uint64_t h : {near, far}) {
        CellFreePos p = {};
        p.row_hash = h;
        p.col_hash = col;
        arrput(map(a)->cell_free_positions, p);
    }
    labels_testing_set_clock(4000.0);
    frame(0, 30);  // the window [0, 130) and, pinned, the placed label far below it
    ASSERT_NE(get_label_with_hash(1, far), nullptr);
    EXPECT_EQ(get_label_with_hash(1, far)->index, 550);
    labels_testing_set_clock(5000.0);
    // The window is now [200, 430). Slots 10 and 11 were both loaded by the frame before and both
    // lie outside it, so the free position of slot 10 is the only thing that tells them apart.
    frame(300, 330);
    EXPECT_NE(get_label_with_hash(1, near), nullptr) << "a placed label stays wherever the view is";
    EXPECT_EQ(get_label_with_index(1, 11), nullptr) << "its neighbours do not";
}

// The map is opened locally first and only then does the context turn into a participant's, so the
// first page is already there and the requests recorded are just those of the frames below. Each
// request is preceded by a sync of the view, because the host answers by the view it holds for
// this participant.
TEST_F(LabelWindows, AParticipantAsksTheHostForWholeWindowsAfterItsView)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // Static so that the hook lambdas can reach it without a capture; it is emptied because a
    // static outlives one run of the test.
    static std::vector<std::string> sent;
    sent.clear();
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    g_net_hooks.client_sync_map_view = [] { sent.push_back("view"); };
    // A nonzero return stands for a request that was sent; the real sender returns 0 when it sends
    // nothing. The bounds are recorded with an exclusive end, so window_hi 429 appears here as
    // 430.
    g_label_data_query_hooks.net_client_send_label_window = [](const char* map_id, int32_t is_column, int32_t start,
                                                               int32_t end, uint64_t reserved) {
        sent.push_back(std::string(map_id).substr(0, 4) + " " + std::to_string(is_column) + " [" +
                       std::to_string(start) + ", " + std::to_string(end) + ") " + std::to_string(reserved));
        return 1u;
    };
    uint64_t jobs_before = labels_testing_requests(1);
    labels_testing_set_clock(9000.0);
    frame(300, 330);
    EXPECT_EQ(rows()->window_lo, 200) << "the window counts as asked for";
    ensure_map_labels_loaded(2, ctx, ws.c_str(), a.c_str(), 0, 5);
    labels_testing_set_clock(9500.0);
    // The view's end at 340 leaves 89 slots up to 429, more than the slack of 50. With 500 ms gone
    // since the last request, it is the slack and not the throttle that keeps this frame quiet.
    frame(310, 340);  // within the slack: nothing
    std::string m = a.substr(0, 4);
    EXPECT_EQ(sent, (std::vector<std::string>{"view", m + " 0 [200, 430) 0", "view", m + " 1 [0, 105) 0"}));
    // The request counter also counts windows asked of the host, so it cannot show that no local
    // job ran. The absence of slot 300 shows that.
    EXPECT_EQ(labels_testing_requests(1), jobs_before + 1);
    EXPECT_EQ(get_label_with_index(1, 300), nullptr) << "no labels job ran";
    g_label_data_query_hooks = {};
}

TEST_F(LabelWindows, ABusyJobPoolLeavesTheWindowUnaskedUntilALaterFrame)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    lazy_label_buffer_clear(rows());
    // Takes jobs until the pool has none left, which try_new reports with null. The size check
    // makes sure that the pool was entirely free before, so no job of an earlier step is still
    // out.
    std::vector<DbWorkerLabelsJob*> held;
    while (DbWorkerLabelsJob* j = db_worker_labels_job_try_new(db_)) held.push_back(j);
    ASSERT_EQ(held.size(), (size_t)DB_WORKER_LABELS_POOL);
    uint64_t before = labels_testing_requests(1);
    frame(300, 330);
    EXPECT_EQ(labels_testing_requests(1), before);
    // INT64_MAX is the value of a window that was never asked for. If a refused request recorded
    // its bounds anyway, later frames would take the window as on its way and the labels would
    // never come.
    EXPECT_EQ(rows()->window_lo, INT64_MAX) << "the window stays unasked";
    // Gives each job back to the pool through the callback that frees it. A job left out here
    // would keep its slot taken for the rest of the program.
    for (DbWorkerLabelsJob* j : held) labels_free_cb(&j->head);
    frame(300, 330);  // same moment: the throttle was not spent on the refused request
    EXPECT_EQ(labels_testing_requests(1), before + 1);
    EXPECT_EQ(text_at(1, 300), "L0300");
}

// The state lookup of a window has a fixed number of rows, while the window itself may be larger.
// Rows 10 and 520 both get a state in the database, and only the one among the first 512 is
// marked, although all 600 labels are installed.
TEST_F(LabelWindows, AWindowOf600RowsLooksUpTheStatesOfItsFirst512)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    std::string state = add_state("marked");
    uint64_t h10 = get_label_with_index(1, 10)->hash;
    frame(0, 600);  // every label resident, hashes known
    uint64_t h520 = get_label_with_index(1, 520)->hash;
    for (uint64_t h : {h10, h520}) {
        DbLabelStateReq req = {};
        req.user_id = user_.c_str();
        req.entity_type = "label";
        req.entity_key = h;
        id_bytes(state, req.state_id);
        uint8_t changed = 0;
        ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    }
    // The labels are dropped and asked for again after the states were written, so the marks
    // checked below come from the lookup that goes with this window and not from the earlier load.
    lazy_label_buffer_clear(rows());
    ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), a.c_str(), 0, 600, 0, nullptr, 0));
    EXPECT_EQ(hmlen(rows()->by_slot), 600);
    EXPECT_TRUE(label_has_state(1, h10));
    EXPECT_FALSE(label_has_state(1, h520)) << "rows past the first 512 are not looked up";
}

// The refresh has to work in both directions without loading a window again: slot 10 has a state
// in the database but no mark, and slot 20 has a mark but no state. Only adding marks would leave
// slot 20 wrong.
TEST_F(LabelWindows, ARefreshSetsAndClearsTheMarksOfResidentLabels)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    uint64_t h10 = get_label_with_index(1, 10)->hash, h20 = get_label_with_index(1, 20)->hash;
    DbLabelStateReq req = {};
    req.user_id = user_.c_str();
    req.entity_type = "label";
    req.entity_key = h10;
    id_bytes(add_state("marked"), req.state_id);
    uint8_t changed = 0;
    ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    set_label_has_state(1, h20, 1);  // a state since deleted
    refresh_label_states_for_buffers(ctx);
    EXPECT_TRUE(label_has_state(1, h10));
    EXPECT_FALSE(label_has_state(1, h20));
}

// Staged edits live apart from the database rows and are laid over whatever labels are resident.
// An insert takes the slot after the last database label, here 600, and raises both the label
// count and the outline's total to 601, so the two stay equal.
TEST_F(LabelWindows, StagedEditsLieOverTheWindow)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, a.c_str(), "Row 1"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, a.c_str(), "L0001", "First"));
    // Both renames name the text the database holds, "L0001", and not the staged "First". The
    // overlay matches by that text, so a second rename replaces the first and does not have to
    // chain onto it.
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, a.c_str(), "L0001", "Second"));
    labels_apply_pending_overlay(1);
    EXPECT_EQ(text_at(1, 1), "Second") << "the later of two renames of one text wins";
    const Label* ins = get_label_with_index(1, 600);
    ASSERT_NE(ins, nullptr) << "an inserted label comes after every label";
    EXPECT_STREQ(ins->text.buffer, "Row 1");
    // -1 marks a label with no database row behind it. Its hash comes from the id of the staged
    // insert, here the first one on the axis, so the label can be looked up and selected like
    // others.
    EXPECT_EQ(ins->db_index, -1);
    EXPECT_EQ(ins->italic, 0);
    EXPECT_EQ(ins->hash, map_label_pending_insert_id(LABEL_WIRE_ROWS, 0));
    EXPECT_EQ(ctx->row_label_count, 601);
    EXPECT_EQ(axis_outline(1)->total_items, 601);
    // A window installed later keeps them over it.
    lazy_label_buffer_clear(rows());
    // This window is [0, 130) and does not reach slot 600. The inserted label must therefore come
    // back through the overlay, and a second overlay must not count it twice: the total stays 601.
    frame(0, 30);
    EXPECT_EQ(text_at(1, 1), "Second");
    EXPECT_EQ(text_at(1, 600), "Row 1") << "laid over every window";
    EXPECT_EQ(ctx->row_label_count, 601);
}

TEST_F(LabelWindows, AWindowAskedBeforeAClearOrForAnotherMapInstallsNothing)
{
    std::string b = make_map();
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // With the worker running, a submitted window is answered later, when completed jobs are
    // taken. That opens the gap between asking and installing in which the clear or the map switch
    // below happens.
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    struct Case {
        const char* name;
        bool switch_map;
    };
    for (const Case& c : {Case{"cleared", false}, Case{"map switched", true}}) {
        SCOPED_TRACE(c.name);
        lazy_label_buffer_clear(rows());
        lazy_label_buffer_clear(label_buffer_of_axis(2));
        ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), a.c_str(), 300, 400, 0, nullptr, 0));
        // The id is changed directly, without opening the other map, and the rows are not cleared
        // again in this case. So the map id is the only thing that can make the answer stale, just
        // as the clear is in the other case.
        if (c.switch_map) uuid_set(ctx->current_map_id, b.c_str());
        else lazy_label_buffer_clear(rows());
        // The columns of the map now current arrive: the rows job, asked first, is done by then.
        ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), ctx->current_map_id, 0, 10, 1, nullptr, 0));
        // Polls for at most 500 times 10 ms, five seconds, and stops as soon as the columns are
        // there. Answers are installed by the take call on this thread, so waiting without it
        // would never end the loop early.
        for (int i = 0; i < 500 && hmlen(label_buffer_of_axis(2)->by_slot) == 0; i++) {
            usleep(10000);
            db_worker_take_completed();
        }
        ASSERT_EQ(hmlen(label_buffer_of_axis(2)->by_slot), 10);
        // One more take, so that a rows answer that had not yet been handed over when the loop
        // stopped also gets its chance to install before the buffer is checked.
        db_worker_take_completed();
        EXPECT_EQ(hmlen(rows()->by_slot), 0);
        uuid_set(ctx->current_map_id, a.c_str());
    }
    db_worker_shutdown();
}

// 150 headings above the view: the frame's upkeep asks for the window the view shows, so that
// every visible slot below them gets its label.
TEST_F(LabelWindows, LabelsBelowManyHeadingsAreFetchedForTheSlotsInView)
{
    // Each heading goes in at slot 0 and pushes all labels down by one, so after 150 of them
    // database row n stands at slot n + 150. A view around slot 500 needs rows around 350; asking
    // for rows 500 and up would leave the visible slots empty.
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    for (int i = 0; i < 150; i++) ASSERT_TRUE(heading_insert_at(1, 0, ("H" + std::to_string(i)).c_str()));
    ASSERT_EQ(axis_outline(1)->total_items, 750);
    ui_map_testing_reset();
    ui_map_testing_set_clock([] { return 5.0; });
    ui_map_testing_set_window_size(800.0f, 600.0f);
    ui_map_register_hooks();
    maps_register_shell_hooks();
    ctx->style.cell_width = ctx->style.cell_height = 25.0f;
    ctx->style.horizontal_padding = ctx->style.vertical_padding = 10.0f;
    MapView* v = ui_map_view();
    v->scale = v->target_scale = 1.0f;
    v->offset_x = v->target_offset_x = 0.0f;
    // A slot is 35 units high, 25 of cell and 10 of padding, so this scrolls to about slot 500.
    // The current and target values are set alike, which leaves the view nothing to move towards
    // between the frames.
    v->offset_y = v->target_offset_y = 500.0f * 35.0f;
    double now = 5000.0;
    // The frames are 200 ms apart on the labels clock, past the request interval, so a later frame
    // can still ask if the first one ran with a range from before the scroll.
    for (int i = 0; i < 3; i++) {
        labels_testing_set_clock(now += 200.0);
        ui_map_update_view();
        update_view(ctx);
    }
    ASSERT_GT(ctx->rows_start, 450);
    ASSERT_GT(ctx->rows_end, ctx->rows_start);
    for (int64_t slot = ctx->rows_start; slot < ctx->rows_end; slot++)
        EXPECT_EQ(text_at(1, slot), "L0" + std::to_string(slot - 150)) << "slot " << slot;
    ui_map_testing_reset();
    g_ui_map_hooks = {};
}

// The outline has 600 slots, so 599 is the last valid index, and -1 and 600 are the nearest values
// outside it. The final call with the same item shows that the index alone was the reason for
// skipping it.
TEST_F(LabelWindows, ARowWithoutAPlaceIsSkipped)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    lazy_label_buffer_clear(rows());
    char text[] = "Stray";
    LabelItem item = {text, 5, 77, 0.0, 0, 0};
    struct Case {
        const char* name;
        int64_t db_index;
    };
    for (const Case& c : {Case{"negative index", -1}, Case{"past the outline", 600}}) {
        SCOPED_TRACE(c.name);
        make_label(ctx, 1, rows(), &item, c.db_index);
        EXPECT_EQ(hmlen(rows()->by_slot), 0);
    }
    make_label(ctx, 1, rows(), &item, 599);
    EXPECT_EQ(text_at(1, 599), "Stray");
}

// Putting a hash that is already resident moves it: slot 4 empties when the label arrives at slot
// 7, so the hash index never points at two places. Hash 0 means a label without a key; such labels
// may be many, so they are found by slot only.
TEST(LabelBuffer, AHashIsResidentAtOneSlotAndHashZeroIsNeverIndexed)
{
    g3_testing_reset();
    labels_testing_reset();
    LazyLabelBuffer* buf = label_buffer_of_axis(1);
    lazy_label_buffer_clear(buf);
    Label l = {};
    l.text = create_text_from_char_string("x");
    l.hash = 9;
    l.index = 4;
    label_buffer_put(buf, 4, &l);
    l.index = 7;
    label_buffer_put(buf, 7, &l);
    EXPECT_EQ(get_label_with_index(1, 4), nullptr) << "the label moved";
    ASSERT_NE(get_label_with_hash(1, 9), nullptr);
    EXPECT_EQ(get_label_with_hash(1, 9)->index, 7);
    Label z = {};
    z.index = 2;
    label_buffer_put(buf, 2, &z);
    EXPECT_NE(get_label_with_index(1, 2), nullptr);
    EXPECT_EQ(get_label_with_hash(1, 0), nullptr);
    // Two labels are resident, at slots 2 and 7, but only the one with hash 9 has an entry here.
    EXPECT_EQ(hmlen(buf->by_hash), 1);
    uint64_t gen = label_generation();
    // Deleting by slot has to remove the hash entry too, or a lookup by hash would lead to a label
    // that is gone. It also raises the generation, by which holders of label data can tell that
    // the buffer changed.
    label_buffer_del(buf, 7);
    EXPECT_EQ(get_label_with_hash(1, 9), nullptr);
    EXPECT_GT(label_generation(), gen);
    lazy_label_buffer_clear(buf);
    g3_testing_reset();
}

// Unlike a single put, which moves the label, adopting takes over a finished slot map, and one
// hash at two slots in it means the map was built wrongly. The program stops there, because the
// hash index could name only one of the two.
TEST(LabelBufferDeath, AdoptingOneHashAtTwoSlotsIsFatal)
{
    LabelSlotEntry* map = nullptr;
    Label l = {};
    l.hash = 5;
    l.index = 1;
    int64_t k = 1;
    hmput(map, k, l);
    // Sets the label's index and the key together, so that each entry agrees with its own slot and
    // the repeated hash is the only thing wrong with the map.
    l.index = k = 2;
    hmput(map, k, l);
    EXPECT_DEATH(label_buffer_adopt(label_buffer_of_axis(1), map), "same label resident at two slots");
    // The death test adopts the map in a child process, so this process still owns it and has to
    // free it.
    hmfree(map);
}

// ---- Drawing ---------------------------------------------------------------------------------

namespace {

// The style's ordinary text colour. It differs from the grey of non-matching labels and from the
// black of the focus line, so a command's colour tells which rule drew it.
const uint32_t TEXT = 0xFF303030u;

// What the hooks answer while the outlines are drawn. The hooks are lambdas without captures, so
// this state has to be global, and SetUp replaces it as a whole so that no test sees another's
// scene. The slot spacing of 35 is the cell size 25 plus the padding 10.
struct Scene {
    ViewTransform view{1.0f, 470.0f, 200.0f, 0.0f, 0.0f, 0.0f, 0.0f, 35.0f, 35.0f};
    bool controller_open = false;
    ContextSelection sel{};
    // Indexed by axis, which is 1 or 2, so entry 0 stays unused.
    std::vector<uint8_t> marks[3];
};
Scene g_scene;

// Puts a label straight into the buffer with no database behind it. The caller gives the width,
// taken as measured at size 12, so that expected line lengths are round numbers. All three indices
// are set to the slot, headings included, which is enough for drawing but would not be for mapping
// slots to database rows.
void put_label(int axis, int64_t slot, const char* text, uint64_t hash, float width, uint8_t selected = 0,
               uint8_t non_matching = 0, uint8_t italic = 0)
{
    Label l = {};
    l.text = create_text_from_char_string(text);
    l.hash = hash;
    l.index = l.original_index = l.db_index = slot;
    l.width = width;
    l.height = 9.0f;
    l.font_size = 12.0f;
    l.selected = selected;
    l.non_matching = non_matching;
    l.italic = italic;
    label_buffer_put(label_buffer_of_axis(axis), slot, &l);
}

// A colour of 0 means the heading has none of its own and is drawn in the style's text colour.
// Headings have to be added from slot 0 upwards here, before the outline's total is set.
void put_heading(int axis, int64_t slot, const char* text, int64_t level, uint32_t color, uint8_t bold)
{
    Heading h = {};
    h.label = create_text_from_char_string(text);
    h.level = level;
    h.color = color;
    h.bold = bold;
    h.idx = h.original_idx = slot;
    outline_add_heading(axis_outline(axis), &h, slot, true);
}

// Rows: headings of levels 0 to 2 over four labels (one grey and selected, one with a label
// state, one moved) and three slots not loaded yet; columns: a heading over three labels and two
// slots not loaded yet.
class OutlineDrawing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ui_gl_up(SHOT_W, SHOT_H); }
    // The rows have 10 slots: headings at 0 to 2, labels at 3 to 6, and 7 to 9 left empty. The
    // columns have 6: a heading at 0, labels at 1 to 3, and 4 and 5 empty. Tests count on these
    // numbers, so a label added here changes the expected placeholders.
    void SetUp() override
    {
        g3_testing_reset();
        labels_testing_reset();
        outlines_clear();
        g_scene = Scene();
        G3Context* ctx = g3_context();
        ctx->style.cell_width = ctx->style.cell_height = 25.0f;
        ctx->style.horizontal_padding = ctx->style.vertical_padding = 10.0f;
        ctx->style.text_size = 12.0f;
        ctx->style.text_color = TEXT;
        for (int axis = 1; axis <= 2; axis++) lazy_label_buffer_clear(label_buffer_of_axis(axis));
        put_heading(1, 0, "Fruit", 0, 0, 1);
        put_heading(1, 1, "Citrus", 1, 0xFFC05000u, 1);
        put_heading(1, 2, "Small", 2, 0xFF2020D0u, 0);
        outline_set_total(axis_outline(1), 10);
        put_label(1, 3, "Lemon", 11, 30.0f);
        put_label(1, 4, "Lime", 12, 24.0f, 1, 1);
        put_label(1, 5, "Orange", 13, 36.0f);
        put_label(1, 6, "Yuzu", 14, 24.0f, 0, 0, 1);
        set_label_has_state(1, 13, 1);
        put_heading(2, 0, "Region", 0, 0xFF208020u, 1);
        outline_set_total(axis_outline(2), 6);
        put_label(2, 1, "North", 21, 30.0f);
        put_label(2, 2, "South", 22, 30.0f);
        put_label(2, 3, "East", 23, 24.0f, 0, 1);
        // Makes both buffers look as if a window had arrived. While this flag is set, empty slots
        // are drawn as nothing instead of as placeholders.
        for (int axis = 1; axis <= 2; axis++) label_buffer_of_axis(axis)->needs_fetch = 0;
        g_ui_map_hooks = {};
        g_ui_map_hooks.view_transform = [](ViewTransform* out) {
            *out = g_scene.view;
            return true;
        };
        // Hands out the scene's own array, not a copy, because the outline writes the marks
        // through this pointer. With the array left empty the length is 0 and there is nothing to
        // write.
        g_ui_map_hooks.heading_marks = [](int axis, int64_t* n) {
            *n = (int64_t)g_scene.marks[axis].size();
            return g_scene.marks[axis].data();
        };
        g_context_controller_hooks = {};
        g_context_controller_hooks.is_visible = [] { return g_scene.controller_open; };
        g_context_panel_hooks = {};
        g_context_panel_hooks.selection = [] { return &g_scene.sel; };
        // Slot 0 is a real slot, so "nothing selected" has to be -1; a zeroed selection would name
        // the first row and column.
        g_scene.sel.row_index = g_scene.sel.col_index = -1;
    }
    void TearDown() override
    {
        g_ui_map_hooks = {};
        g_context_controller_hooks = {};
        g_context_panel_hooks = {};
        g_map_input_hooks = {};
        outlines_clear();
        labels_testing_reset();
        g3_testing_reset();
    }
    // One harness frame drawing both outlines; the commands it made (their texts stay valid
    // until the next frame).
    std::vector<UiCmd> draw()
    {
        // The harness and its panel are made on the first call and kept, so a test can change the
        // scene and draw again to compare two frames of the same panel.
        if (!ui_) {
            ui_ = std::make_unique<UiHarness>();
            ui_->init();
            // A fixed ascent of 0.8 times the size keeps text positions independent of any real
            // font.
            ui_->ctx.backend.text_ascent = [](void*, float px, uint8_t) { return 0.8f * px; };
            UiPanel* p = ui_->panel("map", {0, 0, (float)SHOT_W, (float)SHOT_H}, UI_PF_UNDERLAY | UI_PF_NO_CHROME,
                                    [](UiContext* c, UiPanel*) {
                                        outline_emit_range(1, axis_outline(1), 0, axis_outline(1)->total_items, c);
                                        outline_emit_range(2, axis_outline(2), 0, axis_outline(2)->total_items, c);
                                    });
            ui_panel_show(p);
        }
        ui_->frame();
        return ui_->backend.cmds;
    }
    std::unique_ptr<UiHarness> ui_;
    // Gives the first text command with exactly this string, or null. The pointer leads into the
    // vector passed in, so the result of draw() has to be kept in a variable while it is used.
    static const UiCmd* text_cmd(const std::vector<UiCmd>& cmds, const char* text)
    {
        for (const UiCmd& c : cmds)
            if (c.kind == UI_CMD_TEXT && strcmp(c.as.text.str, text) == 0) return &c;
        return nullptr;
    }
    // Collects the lines of one exact colour. Colour is what separates the line of a selected
    // non-matching label from the black focus line, since both are the same kind of command.
    static std::vector<UiCmd> lines(const std::vector<UiCmd>& cmds, uint32_t color)
    {
        std::vector<UiCmd> out;
        for (const UiCmd& c : cmds)
            if (c.kind == UI_CMD_LINE_AA && c.as.line.color == color) out.push_back(c);
        return out;
    }
    static int count_texts(const std::vector<UiCmd>& cmds, const char* text)
    {
        int n = 0;
        for (const UiCmd& c : cmds) n += c.kind == UI_CMD_TEXT && strcmp(c.as.text.str, text) == 0;
        return n;
    }
};

}  // namespace

TEST_F(OutlineDrawing, PlaceholdersOnlyOnceAWindowHasArrived)
{
    EXPECT_EQ(count_texts(draw(), "..."), 3 + 2) << "three row slots and two column slots not loaded";
    label_buffer_of_axis(1)->needs_fetch = 1;
    EXPECT_EQ(count_texts(draw(), "..."), 2) << "the rows still wait for their first window";
}

TEST_F(OutlineDrawing, ANonMatchingSelectedLabelIsGreyWithAGreyLine)
{
    // "East" is non-matching as well but not selected, so finding one grey line shows that the
    // line comes from the selection and the grey from the missing match.
    std::vector<UiCmd> cmds = draw();
    const UiCmd* lime = text_cmd(cmds, "Lime");
    ASSERT_NE(lime, nullptr);
    EXPECT_EQ(lime->as.text.color, LABEL_NON_MATCHING_COLOR);
    std::vector<UiCmd> grey = lines(cmds, LABEL_NON_MATCHING_COLOR);
    ASSERT_EQ(grey.size(), 1u);
    // The line ends at the text's x and runs 24 to the left of it, the width "Lime" was given: row
    // texts stand to the left of their anchor.
    EXPECT_FLOAT_EQ(grey[0].as.line.x1, lime->as.text.x);
    EXPECT_FLOAT_EQ(grey[0].as.line.x1 - grey[0].as.line.x0, 24.0f);
    EXPECT_EQ(text_cmd(cmds, "Lemon")->as.text.color, TEXT);
    EXPECT_EQ(text_cmd(cmds, "Yuzu")->as.text.font_flags, UI_FONT_ITALIC) << "a moved label";
    EXPECT_EQ(text_cmd(cmds, "East")->as.text.rotated, 1) << "column texts are vertical";
    EXPECT_EQ(text_cmd(cmds, "Fruit")->as.text.color, TEXT) << "a heading without a colour";
    EXPECT_EQ(text_cmd(cmds, "Fruit")->as.text.font_flags, UI_FONT_BOLD);
    int triangles = 0;
    for (const UiCmd& c : cmds) triangles += c.kind == UI_CMD_TRIANGLES;
    EXPECT_EQ(triangles, 1) << "one label carries a state";
}

TEST_F(OutlineDrawing, ALabelMeasuredSmallerIsUnderlinedAtTheDrawnSize)
{
    // Only the style changes; the stored widths stay those of size 12. The line has to be scaled
    // by the drawn size over the measured one: 24 * 24 / 12 = 48.
    g3_context()->style.text_size = 24.0f;  // the labels were measured at 12
    std::vector<UiCmd> cmds = draw();
    std::vector<UiCmd> grey = lines(cmds, LABEL_NON_MATCHING_COLOR);
    ASSERT_EQ(grey.size(), 1u);
    EXPECT_FLOAT_EQ(grey[0].as.line.x1 - grey[0].as.line.x0, 48.0f) << "twice the measured width";
}

TEST_F(OutlineDrawing, HeadingsAreIndentedByTheirLevel)
{
    std::vector<UiCmd> cmds = draw();
    const float P = 12.0f;  // text size 12, zoom 1, dpi 1
    float label_x = text_cmd(cmds, "Lemon")->as.text.x;
    struct Case {
        const char* text;
        int level;
    };
    for (const Case& c : {Case{"Fruit", 0}, Case{"Citrus", 1}, Case{"Small", 2}}) {
        SCOPED_TRACE(c.text);
        const UiCmd* h = text_cmd(cmds, c.text);
        ASSERT_NE(h, nullptr);
        // Level 0 stands 1 * 48 + 18 = 66 to the left of the labels, level 1 stands 96 + 18 = 114
        // and level 2 stands 144 + 18 = 162, so the deeper the level, the farther out.
        EXPECT_FLOAT_EQ(label_x - h->as.text.x, (float)(c.level + 1) * 4.0f * P + 1.5f * P);
    }
    EXPECT_EQ(text_cmd(cmds, "Small")->as.text.color, 0xFF2020D0u);
    // Columns use the same formula on the vertical axis: "Region" at level 0 is 66 above the
    // labels, and its y is the smaller one because y grows downwards.
    float north_y = text_cmd(cmds, "North")->as.text.y;
    EXPECT_FLOAT_EQ(north_y - text_cmd(cmds, "Region")->as.text.y, 4.0f * P + 1.5f * P) << "column headings rise";
}

// Slot 3 is "Lemon" and slot 1 is the heading "Citrus". The selection is the same in the first two
// draws and only the controller's visibility changes, so the missing line in the first is due to
// that alone.
TEST_F(OutlineDrawing, TheFocusLineNeedsAnOpenController)
{
    g_scene.sel.kind = CONTEXT_SEL_ROW_LABEL;
    g_scene.sel.row_index = 3;
    EXPECT_TRUE(lines(draw(), 0xFF000000u).empty()) << "controller closed";
    g_scene.controller_open = true;
    std::vector<UiCmd> cmds = draw();
    std::vector<UiCmd> black = lines(cmds, 0xFF000000u);
    ASSERT_EQ(black.size(), 1u);
    EXPECT_FLOAT_EQ(black[0].as.line.x1, text_cmd(cmds, "Lemon")->as.text.x);
    g_scene.sel.kind = CONTEXT_SEL_ROW_HEADING;
    g_scene.sel.row_index = 1;
    EXPECT_EQ(lines(draw(), 0xFF000000u).size(), 1u) << "a focused heading";
}

// The range is [1, 5), with headings at slots 0, 1 and 2. Slots 1 and 2 are marked; slot 0 lies
// before the range. All marks start as 1, so the zeros show that old marks are wiped too. No
// heading stands at slot 5 or later, so the returned index is 3, one past the last heading.
TEST_F(OutlineDrawing, GapsMarkTheVisibleHeadingSlots)
{
    g_scene.marks[1].assign(8, 1);
    EXPECT_EQ(outline_update_gaps(1, axis_outline(1), 1, 5), 3) << "the first heading at or after the end";
    EXPECT_EQ(g_scene.marks[1], (std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 0, 0}));
}

// The whole picture through the real UI runtime and GPU layer, written for a person to look at:
// both outlines beside a grid of empty cells.
TEST_F(OutlineDrawing, Screenshot)
{
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    // Widths as the real text module measures them.
    for (int axis = 1; axis <= 2; axis++) {
        LazyLabelBuffer* buf = label_buffer_of_axis(axis);
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
            // The fixture's round widths suit the command tests only. Without real ones the lines
            // in the picture would not match the length of the texts they belong to.
            Label* l = &buf->by_slot[i].value;
            l->width = ui_text_measure_width(ui, l->text.buffer, (uint32_t)l->text.length, 12.0f,
                                             l->italic ? UI_FONT_ITALIC : 0, 0.0f);
        }
    }
    g_scene.controller_open = true;
    g_scene.sel.kind = CONTEXT_SEL_ROW_LABEL;
    g_scene.sel.row_index = 3;
    // The panel keeps a pointer to this function object, so it has to live until the last frame is
    // drawn.
    UiGlPanelFn fn = [](UiContext* c, UiPanel*) {
        ui_draw_rect(c, UiRect{0, 0, (float)SHOT_W, (float)SHOT_H}, 0xFFFFFFFFu);
        const ViewTransform& v = g_scene.view;
        // Cells are drawn only where a row label meets a column label: rows 0 to 2 and column 0
        // are heading slots. Each cell is 25 wide and centred on its slot, hence the 12.5 taken
        // off.
        for (int r = 0; r < 10; r++)
            for (int k = 0; k < 6; k++)
                if (r > 2 && k > 0)
                    ui_draw_rect(c, UiRect{v.origin_x + 35.0f * (float)k - 12.5f, v.origin_y + 35.0f * (float)r - 12.5f, 25, 25},
                                 0xFFD6D0D0u);
        outline_emit_range(1, axis_outline(1), 0, axis_outline(1)->total_items, c);
        outline_emit_range(2, axis_outline(2), 0, axis_outline(2)->total_items, c);
    };
    ui_gl_panel(ui, "map", UiRect{0, 0, (float)SHOT_W, (float)SHOT_H}, &fn);
    ui_gl_frame();
    // The picture is taken from the second frame; the pixels of the first are not looked at.
    Pixels px = ui_gl_frame();
    int inked = 0;  // dark pixels where the row texts stand, left of the grid
    for (int y = 200; y < 520; y++)
        for (int x = 150; x < 440; x++) inked += px.near(x, y, Rgba{255, 255, 255, 255}, 60) ? 0 : 1;
    // A coarse check that the row texts reached the screen at all. Whether they look right is left
    // to the person who opens the picture.
    EXPECT_GT(inked, 200);
    std::string path = gl_fixture_output_dir() + "/outline_drawing.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());
    ui_lib_runtime_shutdown();
}

// ---- Label selection and label operations ---------------------------------------------------------

namespace {

class Selection : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        open();
    }
    // Ids are looked up by name on each use, and the first heading of that name wins, so tests
    // need distinct names. An unknown name gives an empty id.
    static std::string heading_id(int axis, const char* name)
    {
        int64_t n = 0;
        const Heading* hs = outline_headings(axis, &n);
        for (int64_t i = 0; i < n; i++)
            if (strcmp(hs[i].label.buffer, name) == 0) return hs[i].id;
        return "";
    }
    // Reads the selected flag that the labels carry for drawing. This is not the same as being in
    // the selection: the flag can be off for a label that is still in the explicit set. Slots
    // holding a heading have no label and are passed over.
    static std::vector<int64_t> marked(int axis)
    {
        std::vector<int64_t> out;
        for (int64_t s = 0; s < axis_outline(axis)->total_items; s++)
            if (const Label* l = get_label_with_index(axis, s); l && l->selected) out.push_back(s);
        return out;
    }
    // The outline's texts over [from, to), joined by spaces, with headings shown by a leading "#".
    // The range has to lie within the outline.
    static std::string texts(int axis, int64_t from, int64_t to)
    {
        std::vector<std::string> all = outline_texts(axis);
        std::string out;
        for (int64_t i = from; i < to; i++) out += (i > from ? " " : "") + all[i];
        return out;
    }
};

}  // namespace

// The first label selected claims its axis, and while the claim stands, a toggle on the other axis
// does nothing. Both ways of emptying the selection have to release the claim, toggling the last
// label off and clearing, or the other axis would stay locked.
TEST_F(Selection, OneAxisHoldsTheSelectionUntilItIsEmpty)
{
    toggle_explicit_label_selection(1, hash_at(1, 2));
    EXPECT_EQ(selection_claimed_axis(), 1);
    toggle_explicit_label_selection(2, hash_at(2, 0));
    EXPECT_FALSE(has_selection(2)) << "the other axis is ignored";
    EXPECT_EQ(get_label_with_index(2, 0)->selected, 0);
    EXPECT_EQ(marked(1), (std::vector<int64_t>{2}));
    toggle_explicit_label_selection(1, hash_at(1, 2));
    EXPECT_EQ(selection_claimed_axis(), 0) << "released when empty";
    EXPECT_TRUE(marked(1).empty());
    toggle_explicit_label_selection(2, hash_at(2, 0));
    EXPECT_EQ(selection_claimed_axis(), 2);
    clear_label_selection();
    EXPECT_EQ(selection_claimed_axis(), 0);
    EXPECT_TRUE(marked(2).empty());
}

TEST_F(Selection, AHeadingSelectsItsSectionButOnlyTheNearestHeadingCounts)
{
    // #Top L00 L01 #Sub L02 L03 #Next L04 ...: Sub is one level deeper inside Top's section.
    ASSERT_TRUE(heading_insert_at(1, 0, "Top"));
    // Slots count the headings already there: with "Top" at 0, slot 3 is just before L02, and with
    // "Sub" added, slot 6 is just before L04.
    ASSERT_TRUE(heading_insert_at(1, 3, "Sub"));
    ASSERT_TRUE(heading_insert_at(1, 6, "Next"));
    // Headings of one level end each other's sections. Only because "Sub" is made deeper does the
    // section of "Top" run on to "Next".
    apply_heading_update(1, heading_id(1, "Sub").c_str(), "Sub", 0, 1, 1);
    ASSERT_EQ(texts(1, 0, 8), "#Top L00 L01 #Sub L02 L03 #Next L04");
    uint64_t l02 = hash_at(1, 4);
    toggle_explicit_label_selection(1, l02);
    select_all_labels_under_heading(1, heading_id(1, "Top").c_str());
    EXPECT_EQ(marked(1), (std::vector<int64_t>{1, 2, 4, 5})) << "the section runs over the deeper heading";
    // This query goes by the explicit set and the nearest heading above, not by the flag on the
    // label. L03 at slot 5 is marked through "Top", yet its nearest heading "Sub" is not selected,
    // so the answer is no.
    EXPECT_TRUE(is_label_at_index_selected(1, 2));
    EXPECT_FALSE(is_label_at_index_selected(1, 5)) << "the nearest heading above L03 is Sub";
    // Collected once each: the section in slot order, then the explicit set (L02 not again).
    uint64_t* got = collect_selected_labels_for_groups(1);
    // Slots 1, 2, 4 and 5. L02 is both in the section and in the explicit set, and without the
    // check for repeats the count would be 5. The caller owns the array and frees it.
    ASSERT_EQ(arrlen(got), 4);
    EXPECT_EQ(got[0], hash_at(1, 1));
    EXPECT_EQ(got[2], l02);
    EXPECT_EQ(got[3], hash_at(1, 5));
    arrfree(got);
    // Deselecting the heading unmarks the whole section, the explicitly selected L02 too.
    select_all_labels_under_heading(1, heading_id(1, "Top").c_str());
    EXPECT_TRUE(marked(1).empty());
    EXPECT_TRUE(has_selection(1)) << "L02 stays in the explicit set";
    // Deselecting L02 under a selected nearest heading leaves it marked.
    select_all_labels_under_heading(1, heading_id(1, "Sub").c_str());
    // This takes L02 out of the explicit set, but "Sub" right above it is selected and still
    // covers it, so the mark has to stay.
    toggle_explicit_label_selection(1, l02);
    EXPECT_EQ(get_label_with_hash(1, l02)->selected, 1);
}

// Two neighbouring labels move together by one slot. At either end neither may move: if each label
// moved on its own, the second of {0, 1} would step over the first and the block would swap its
// order.
TEST_F(Selection, ASelectedBlockMovesAsOneAndStopsAtTheTop)
{
    struct Case {
        const char* name;
        std::vector<int64_t> slots;
        bool down;
        std::vector<int64_t> want;
    } cases[] = {
        {"up, slot 4 free", {5, 6}, false, {4, 5}},
        {"up, already at the top", {0, 1}, false, {0, 1}},
        {"down, slot 8 free", {6, 7}, true, {7, 8}},
        {"down, at the end", {18, 19}, true, {18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_label_selection();
        std::vector<uint64_t> hashes;
        // The hashes are read before anything moves, since a slot names another label afterwards
        // while the hash stays with its label.
        for (int64_t s : c.slots) hashes.push_back(hash_at(1, s));
        for (uint64_t h : hashes) toggle_explicit_label_selection(1, h);
        if (c.down) shift_all_selected_labels_down(1);
        else shift_all_selected_labels_up(1);
        std::vector<int64_t> got;
        for (uint64_t h : hashes) got.push_back(slot_of(1, h));
        EXPECT_EQ(got, c.want);
        // A label that changed its slot is marked italic. The two cases at the ends expect no
        // move, so they are left out of this check.
        for (uint64_t h : hashes)
            if (got != c.slots) EXPECT_EQ(get_label_with_hash(1, h)->italic, 1);
        // Back where they came from for the next case.
        for (uint64_t h : hashes) reset_label_with_hash(1, h);
        for (size_t i = 0; i < hashes.size(); i++) EXPECT_EQ(slot_of(1, hashes[i]), c.slots[i]);
    }
}

// Moving L05 from slot 6 to 5 pushes the heading down to 6, which changes which slot a database
// row naturally has. The stored original_index of the labels has to be worked out anew, or a later
// reset would send a label to the wrong slot.
TEST_F(Selection, AMoveOverAHeadingRefreshesTheNaturalSlots)
{
    ASSERT_TRUE(heading_insert_at(1, 5, "h"));
    ASSERT_EQ(texts(1, 4, 7), "L04 #h L05");
    uint64_t l05 = hash_at(1, 6);
    toggle_explicit_label_selection(1, l05);
    shift_all_selected_labels_up(1);
    EXPECT_EQ(texts(1, 4, 7), "L04 L05 #h");
    for (int64_t s = 0; s < axis_outline(1)->total_items; s++) {
        const Label* l = get_label_with_index(1, s);
        if (l) EXPECT_EQ(l->original_index, db_to_visual_index(1, l->db_index)) << l->text.buffer;
    }
    // The moved mark stays after the natural slots are recomputed, and the map counts as changed.
    EXPECT_EQ(get_label_with_hash(1, l05)->italic, 1);
    EXPECT_EQ(current()->dirty, 1);
}

// A label can be selected twice over, through its heading and by itself. Operations have to run
// over the collected set, where it appears once; otherwise L03 would go from slot 4 to 2 and an
// added heading would be doubled.
TEST_F(Selection, ALabelSelectedTwiceMovesOnceAndGetsOneHeading)
{
    ASSERT_TRUE(heading_insert_at(1, 3, "h"));  // L00 L01 L02 #h L03 L04 ...
    uint64_t l03 = hash_at(1, 4);
    select_all_labels_under_heading(1, heading_id(1, "h").c_str());
    toggle_explicit_label_selection(1, l03);
    ASSERT_EQ(selection_claimed_axis(), 1);
    // The section is the rest of the axis: each of its labels moves one slot up past the
    // heading, which ends below them all.
    shift_all_selected_labels_up(1);
    EXPECT_EQ(slot_of(1, l03), 3) << "one slot, not two";
    EXPECT_EQ(texts(1, 2, 5), "L02 L03 L04");
    EXPECT_EQ(outline_texts(1).back(), "#h");
    clear_label_selection();
    toggle_explicit_label_selection(1, hash_at(1, 0));
    select_all_labels_under_heading(1, heading_id(1, "h").c_str());
    toggle_explicit_label_selection(1, hash_at(1, 5));  // L04, also in h's section
    int64_t before = arrlen(axis_outline(1)->headings);
    // The expected number is taken from the same collection the operation is meant to follow, with
    // each label in it once. The array is freed right after, as only its length is needed.
    uint64_t* selected = collect_selected_labels_for_groups(1);
    int64_t n = arrlen(selected);
    arrfree(selected);
    add_headings_above_selected_labels(1);
    EXPECT_EQ(arrlen(axis_outline(1)->headings), before + n) << "one heading per label";
    // L00 stood at slot 0 and was selected, so its new heading is now first. New headings have no
    // name, which leaves the bare "#".
    EXPECT_EQ(outline_texts(1)[0], "#");
}

TEST_F(Selection, TheTextHelpersFoldAsciiOnlyAndReadStrictNumbers)
{
    struct Number {
        const char* text;
        int32_t want;
    } numbers[] = {{"Row 7", 7}, {"Row 1000000", 1000000}, {"Row 1000001", 0}, {"Row 7a", 0}, {"Row  7", 0},
                   {"row 7", 0}, {"Row 0", 0},         {"Row -7", 0},     {"Row", 0},    {"Row ", 0}};
    // The number counts only for the exact prefix, one space and then digits alone, from 1 to
    // 1000000. 0 means "not a default name", which is why "Row 0" needs no result of its own. Case
    // matters here, unlike in the comparison of label values below.
    for (const Number& c : numbers) EXPECT_EQ(label_default_suffix_number("Row", c.text), c.want) << c.text;
    // A resident label "alpha" with another hash.
    Label* l = (Label*)get_label_with_index(1, 0);
    label_apply_text(l, "alpha");
    label_apply_text((Label*)get_label_with_index(1, 1), "\xC3\x89t\xC3\xA9");  // "Été"
    // The skip hash leaves one label out of the search, so that a label keeping its own text is
    // not reported as a clash with itself; 0 leaves out none.
    struct Exists {
        const char* text;
        uint64_t skip;
        bool want;
    } exists[] = {
        {" Alpha ", 0, true},
        {"\tALPHA", 0, true},
        {"alpha", l->hash, false},  // the label itself
        {"alphas", 0, false},
        {"\xC3\x89t\xC3\xA9", 0, true},
        {"\xC3\xA9t\xC3\xA9", 0, false},  // "été": non-ASCII bytes compare exactly
    };
    // Spaces and tabs around the text are dropped and ASCII letters compared without case, so "
    // Alpha " meets "alpha". The whole text has to match, so "alphas" does not.
    for (const Exists& c : exists) EXPECT_EQ(label_value_exists_on_axis_except(1, c.text, c.skip), c.want) << c.text;
}
