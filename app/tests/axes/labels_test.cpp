// ctest-labels: outline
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
#include "support/ui_scale_pixels.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Rows "L0000".."L0599" keyed k0000..k0599; columns "C0".."C9" keyed like the first ten rows.
class LabelWindows : public MapContextTest {
protected:
    static void SetUpTestSuite()
    {
        static bool scale_ready = false;
        if (!scale_ready) ui_scale_init_pixels();  // labels are measured at the UI scale
        scale_ready = true;
    }
    void SetUp() override
    {
        MapContextTest::SetUp();
        labels_testing_reset();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        labels_testing_set_clock(1000.0);
        map_label_pending_clear();
        std::string rows = "key,label\n", cols = "key,col\n";
        char line[64];
        for (int i = 0; i < 600; i++) {
            snprintf(line, sizeof line, "k%04d,L%04d\n", i, i);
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
    void TearDown() override
    {
        map_label_pending_clear();
        labels_testing_reset();
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_outline_labels_hooks = {};
        MapContextTest::TearDown();
    }
    std::string make_map()
    {
        Map* m = new_map(ctx, ws.c_str());
        EXPECT_NE(m, nullptr);
        uuid_set(m->row_asset_id, rows_file.c_str());
        uuid_set(m->col_asset_id, cols_file.c_str());
        m->row_name = create_text_from_char_string("label");
        m->col_name = create_text_from_char_string("col");
        m->row_common_key = create_text_from_char_string("key");
        m->col_common_key = create_text_from_char_string("key");
        m->show_non_matching_rows = m->show_non_matching_cols = 1;
        return m->id;
    }
    LazyLabelBuffer* rows() { return label_buffer_of_axis(1); }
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

    std::string rows_file, cols_file, a;
};

}  // namespace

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
    EXPECT_EQ(l->db_index, 42);
    EXPECT_EQ(get_label_with_hash(1, l->hash), l);
    EXPECT_EQ(rows()->needs_fetch, 0);
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(map_view_ready, 1);
    EXPECT_EQ(ctx->awaiting_host_row_labels + ctx->awaiting_host_col_labels, 0);
}

TEST_F(LabelWindows, AnEmptyAxisOpensTheGateWithoutInstalling)
{
    MapFilter f = {};
    uuid_set(f.asset_id, cols_file.c_str());
    f.name = create_text_from_char_string("col");
    f.value = create_text_from_char_string("no such column label");
    arrput(map(a)->filters, f);
    map(a)->show_non_matching_cols = 0;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(labels_db_total(2), 0);
    EXPECT_EQ(hmlen(label_buffer_of_axis(2)->by_slot), 0);
    EXPECT_EQ(label_buffer_of_axis(2)->needs_fetch, 1) << "nothing arrived: the outline shows no placeholders";
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(map_view_ready, 1);
}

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
        lazy_label_buffer_clear(rows());
        labels_testing_set_clock(now += 1000.0);
        frame(c.start, c.start + 30);
        EXPECT_EQ(rows()->window_lo, c.want_lo);
        EXPECT_EQ(rows()->window_hi, c.start + 30 + 99);
        EXPECT_EQ(rows()->lo, c.want_lo) << "the window arrived";
        EXPECT_EQ(text_at(1, c.want_lo), "L" + std::string(4 - std::to_string(c.want_lo).size(), '0') + std::to_string(c.want_lo));
    }
}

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
    const Step steps[] = {{"down 49", 49, false}, {"down 50", 50, true}, {"up 50", -50, false}, {"up 51", -51, true}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        lazy_label_buffer_clear(rows());
        labels_testing_set_clock(now += 1000.0);
        uint64_t before = labels_testing_requests(1);
        frame(s, e);
        ASSERT_EQ(labels_testing_requests(1), before + 1) << "the first frame after a clear always asks";
        labels_testing_set_clock(now + 200.0);
        frame(s + st.shift, e + st.shift);
        EXPECT_EQ(labels_testing_requests(1) - before - 1, st.asks ? 1u : 0u);
    }
    // Within 100 ms of a request nothing more is asked, however far the view jumps.
    lazy_label_buffer_clear(rows());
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

TEST_F(LabelWindows, ABusyJobPoolLeavesTheWindowUnaskedUntilALaterFrame)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    lazy_label_buffer_clear(rows());
    std::vector<DbWorkerLabelsJob*> held;
    while (DbWorkerLabelsJob* j = db_worker_labels_job_try_new(db_)) held.push_back(j);
    ASSERT_EQ(held.size(), (size_t)DB_WORKER_LABELS_POOL);
    uint64_t before = labels_testing_requests(1);
    frame(300, 330);
    EXPECT_EQ(labels_testing_requests(1), before);
    EXPECT_EQ(rows()->window_lo, INT64_MAX) << "the window stays unasked";
    for (DbWorkerLabelsJob* j : held) labels_free_cb(&j->head);
    frame(300, 330);  // same moment: the throttle was not spent on the refused request
    EXPECT_EQ(labels_testing_requests(1), before + 1);
    EXPECT_EQ(text_at(1, 300), "L0300");
}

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
    lazy_label_buffer_clear(rows());
    ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), a.c_str(), 0, 600, 0, nullptr, 0));
    EXPECT_EQ(hmlen(rows()->by_slot), 600);
    EXPECT_TRUE(label_has_state(1, h10));
    EXPECT_FALSE(label_has_state(1, h520)) << "rows past the first 512 are not looked up";
}

TEST_F(LabelWindows, StagedEditsLieOverTheWindow)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, a.c_str(), "Row 1"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, a.c_str(), "L0001", "First"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, a.c_str(), "L0001", "Second"));
    labels_apply_pending_overlay(1);
    EXPECT_EQ(text_at(1, 1), "Second") << "the later of two renames of one text wins";
    const Label* ins = get_label_with_index(1, 600);
    ASSERT_NE(ins, nullptr) << "an inserted label comes after every label";
    EXPECT_STREQ(ins->text.buffer, "Row 1");
    EXPECT_EQ(ins->db_index, -1);
    EXPECT_EQ(ins->italic, 0);
    EXPECT_EQ(ins->hash, map_label_pending_insert_id(LABEL_WIRE_ROWS, 0));
    EXPECT_EQ(ctx->row_label_count, 601);
    EXPECT_EQ(axis_outline(1)->total_items, 601);
    // A window installed later keeps them over it.
    lazy_label_buffer_clear(rows());
    frame(0, 30);
    EXPECT_EQ(text_at(1, 1), "Second");
    EXPECT_EQ(text_at(1, 600), "Row 1") << "laid over every window";
    EXPECT_EQ(ctx->row_label_count, 601);
}

TEST_F(LabelWindows, AWindowAskedBeforeAClearOrForAnotherMapInstallsNothing)
{
    std::string b = make_map();
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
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
        if (c.switch_map) uuid_set(ctx->current_map_id, b.c_str());
        else lazy_label_buffer_clear(rows());
        // The columns of the map now current arrive: the rows job, asked first, is done by then.
        ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), ctx->current_map_id, 0, 10, 1, nullptr, 0));
        for (int i = 0; i < 500 && hmlen(label_buffer_of_axis(2)->by_slot) == 0; i++) {
            usleep(10000);
            db_worker_take_completed();
        }
        ASSERT_EQ(hmlen(label_buffer_of_axis(2)->by_slot), 10);
        db_worker_take_completed();
        EXPECT_EQ(hmlen(rows()->by_slot), 0);
        uuid_set(ctx->current_map_id, a.c_str());
    }
    db_worker_shutdown();
}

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
    EXPECT_EQ(hmlen(buf->by_hash), 1);
    uint64_t gen = label_generation();
    label_buffer_del(buf, 7);
    EXPECT_EQ(get_label_with_hash(1, 9), nullptr);
    EXPECT_GT(label_generation(), gen);
    lazy_label_buffer_clear(buf);
    g3_testing_reset();
}

TEST(LabelBufferDeath, AdoptingOneHashAtTwoSlotsIsFatal)
{
    LabelSlotEntry* map = nullptr;
    Label l = {};
    l.hash = 5;
    l.index = 1;
    int64_t k = 1;
    hmput(map, k, l);
    l.index = k = 2;
    hmput(map, k, l);
    EXPECT_DEATH(label_buffer_adopt(label_buffer_of_axis(1), map), "same label resident at two slots");
    hmfree(map);
}
