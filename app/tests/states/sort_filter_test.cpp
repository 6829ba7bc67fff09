// ctest-labels: sortfilter states viewright loadproof
#include "states/sort_filter.h"

#include "axes/headings.h"
#include "collab/net.h"
#include "editors/assets.h"
#include "editors/ui_filter_values_panel.h"
#include "panels/ui_filter_panel.h"
#include "axes/labels.h"
#include "axes/cells.h"
#include "axes/cell_state_model.h"
#include "maps/maps_open.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "states/legend.h"
#include "storage/db_worker_sort_headings.h"
#include "storage/qel_db_worker.h"
#include "mapview/ui_map.h"
#include "support/demo_map_fixture.h"
#include "support/open_map_fixture.h"
#include "support/panel_shape_harness.h"

#include <SDL2/SDL.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <unistd.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The real pareto query, its positions kept for the test to compare with.
ParetoPositions g_last_pareto;
// Runs the real query first and copies its output afterwards, so the caller gets the same
// positions and return code as without the spy. The copy is taken whatever the return code is,
// which is why the Sum test empties g_last_pareto before each case and then checks the positions
// it reads.
int spy_pareto(Db* db, Arena* arena, DbParetoReq* req, ParetoPositions* out)
{
    int rc = db_get_pareto_positions(db, arena, req, out);
    g_last_pareto = *out;
    return rc;
}

// Builds a sort with everything else zeroed: no band has a label or value and state_count is 0.
// With the default empty attribute, a Sum sort made here is incomplete, which the first test
// relies on. A target of 1 goes with results read from ctx->rows_sort.
SortSpec sort_of(int type, int target, const char* attribute = "")
{
    SortSpec s;
    memset(&s, 0, sizeof s);
    s.sort_type = type;
    s.label_sort_type = target;
    s.attribute = create_text_from_char_string(attribute);
    return s;
}

// Fills one band slot. A band yields a heading when it has both a non-empty label and a non-zero
// value; the Count and Sum tests leave one of the two out to switch a band off. The index is not
// checked here.
void band(SortSpec* s, int i, const char* label, int64_t value)
{
    s->bands[i].label = create_text_from_char_string(label);
    s->bands[i].value = value;
}

// Zeroes the whole struct before filling it, so two filters built from the same three texts do not
// differ in a field left unset.
MapFilter mf(const char* asset, const char* name, const char* value)
{
    MapFilter f;
    memset(&f, 0, sizeof f);
    uuid_set(f.asset_id, asset);
    f.name = create_text_from_char_string(name);
    f.value = create_text_from_char_string(value);
    return f;
}

class SortFilter : public OpenMapTest {
protected:
    // The module state is reset before the hooks go in, and the clock is pinned at 1000 so that
    // time moves when a test says so. Two sorts in one test therefore fall at the same instant
    // unless the throttle is cleared or the clock is set forward.
    void SetUp() override
    {
        OpenMapTest::SetUp();
        sort_filter_testing_reset();
        sort_filter_register_hooks();
        sort_filter_testing_set_clock(1000.0);
        g_last_pareto = {};
    }
    // Undoes the set-up in reverse, with the base fixture last. The label query functions are put
    // back first because the Sum test installs a table that is a local variable of its own body.
    void TearDown() override
    {
        db_query_labels_set_fns(nullptr);
        sort_filter_testing_reset();
        g_sort_filter_hooks = {};
        OpenMapTest::TearDown();
    }
    // A new map over a rows file "key,label,grp,amount" (label Lnn) and opens it.
    void open_rows(const std::vector<std::pair<std::string, int>>& grp_amount)
    {
        std::string csv = "key,label,grp,amount\n";
        char line[128];
        for (size_t i = 0; i < grp_amount.size(); i++) {
            // The grp text goes in unquoted, so it must hold no comma, quote or line break. It
            // must also fit the 128-byte buffer: the longest used here has 70 characters, giving
            // 4+1+4+1+70+1+1+1 = 83. A longer line would be cut and lose its newline, joining it
            // to the next row.
            snprintf(line, sizeof line, "k%03zu,L%03zu,%s,%d\n", i, i, grp_amount[i].first.c_str(),
                     grp_amount[i].second);
            csv += line;
        }
        // The counter is static so that each call gets a new file name, even when one test opens
        // several maps in a loop.
        static int n = 0;
        std::string file = add_csv("rows" + std::to_string(++n) + ".csv", csv, "amount:1");
        Map* m = new_map(ctx, ws.c_str());
        // A failed ASSERT returns from this helper and not from the test that called it, so the
        // test carries on with whatever map was open before.
        ASSERT_NE(m, nullptr);
        uuid_set(m->row_asset_id, file.c_str());
        uuid_set(m->col_asset_id, cols_file.c_str());
        m->row_name = create_text_from_char_string("label");
        m->col_name = create_text_from_char_string("col");
        m->row_common_key = create_text_from_char_string("key");
        m->col_common_key = create_text_from_char_string("key");
        // open() takes no argument, so the fixture's id has to name the new map before the call.
        // rows_file changes as well: a test that builds filters must read it after open_rows and
        // not keep an older value.
        id = m->id;
        rows_file = file;
        open();
    }
    // Gives every row the same group and an amount of 1, for tests where the number of labels
    // matters and their values do not.
    void open_n(int n, const char* grp = "g")
    {
        std::vector<std::pair<std::string, int>> v;
        for (int i = 0; i < n; i++) v.push_back({grp, 1});
        open_rows(v);
    }
    // Clears the throttle before applying, since the pinned clock would otherwise make a second
    // sort in the same test look as if it came 0 ms after the first and be dropped. Tests of the
    // throttle itself call apply_current_sort() directly.
    void apply(const SortSpec& s)
    {
        *sort_edit_get() = s;
        sort_throttle_clear();
        apply_current_sort();
    }
    // The filter values list shows a column of the rows file.
    void target_rows_column(const char* column)
    {
        FvpTarget* t = fvp_target();
        uuid_set(t->asset_id, rows_file.c_str());
        t->attr_name = create_text_from_char_string(column);
        t->common_key = create_text_from_char_string("key");
        t->axis = 0;
        t->set = 1;
    }
    // Renders each heading as label@slot, so one comparison covers names, order and positions.
    // Slots count headings and labels together: a heading at 0 followed by two labels puts the
    // next heading at 3.
    static std::vector<std::string> headings(int axis)
    {
        std::vector<std::string> out;
        int64_t n = 0;
        const Heading* hs = outline_headings(axis, &n);
        for (int64_t i = 0; i < n; i++) out.push_back(hs[i].label.buffer + std::string("@") + std::to_string(hs[i].idx));
        return out;
    }
};

// ---- Sorts ---------------------------------------------------------------------------------------

TEST_F(SortFilter, IncompleteFreeLayoutOrThrottledSortsChangeNothing)
{
    open_n(5);
    SortSpec count = sort_of(SORT_TYPE_COUNT, 1);
    struct Case {
        const char* name;
        SortSpec sort;
        bool free_layout;
        bool throttled;
    };
    // A State sort whose state_count is left at 0, so it names no state to sort by.
    SortSpec state = sort_of(MAP_SORT_TYPE_STATE, 1);
    const Case cases[] = {
        {"type 0", sort_of(0, 1), false, false},
        {"Sum without attribute", sort_of(SORT_TYPE_SUM, 1), false, false},
        {"State without states", state, false, false},
        {"free layout", count, true, false},
        {"second within 16 ms", count, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sort left by the previous case, since all cases share one open map and a
        // leftover type would hide a sort that wrongly went through.
        ctx->rows_sort = sort_of(0, 0);
        if (c.free_layout) g3_map_set_decoupled(id.c_str(), 1);
        if (c.throttled) {
            // Puts a Rank sort through at 1000, so the Count sort that follows at the same instant
            // has something to be held back by. The type staying Rank shows the drop. At 1016 the
            // same edit is applied again and passes, so exactly 16 ms is already enough.
            apply(sort_of(SORT_TYPE_RANK, 1, "amount"));
            ASSERT_EQ(ctx->rows_sort.sort_type, SORT_TYPE_RANK);
            *sort_edit_get() = c.sort;
            apply_current_sort();  // the throttle is not cleared
            EXPECT_EQ(ctx->rows_sort.sort_type, SORT_TYPE_RANK);
            sort_filter_testing_set_clock(1016.0);
            apply_current_sort();
            EXPECT_EQ(ctx->rows_sort.sort_type, SORT_TYPE_COUNT) << "16 ms later it goes through";
            // Back to the starting time for the cases after this one. The continue skips the
            // common checks below, which expect that no sort was applied at all.
            sort_filter_testing_set_clock(1000.0);
            continue;
        }
        // The view revision is taken just before the attempt: an unchanged number shows that a
        // refused sort did not even trigger a reload, beyond leaving the sort type alone.
        uint64_t rev = g3_view_revision();
        apply(c.sort);
        EXPECT_EQ(ctx->rows_sort.sort_type, 0);
        EXPECT_EQ(g3_view_revision(), rev);
        g3_map_set_decoupled(id.c_str(), 0);
    }
}

TEST_F(SortFilter, CountBandsSitAboveTheLabelAtTheirShare)
{
    struct Case {
        const char* name;
        int labels;
        std::vector<std::pair<const char*, int>> bands;
        std::vector<std::string> want;
    };
    // Each share is label count times percentage, truncated, and each heading already placed takes
    // a slot of its own. For 50/30/20 of 10 the shares are 5, 3 and 2: A at 0 with labels in 1 to
    // 5, B at 6 with labels in 7 to 9, C at 10. For 7 labels they are 3, 2 and 1, so B lands at 4
    // and C at 7, and the label lost to truncation falls under C.
    const Case cases[] = {
        {"50/30/20 of 10", 10, {{"A", 50}, {"B", 30}, {"C", 20}}, {"A@0", "B@6", "C@10"}},
        {"50 + 50 of 7", 7, {{"A", 50}, {"B", 50}}, {"A@0", "B@4"}},
        {"50/30/20 of 7: each share truncated", 7, {{"A", 50}, {"B", 30}, {"C", 20}}, {"A@0", "B@4", "C@7"}},
        {"one name twice", 10, {{"A", 50}, {"A", 50}}, {"A@0"}},
        {"no band enabled", 10, {{"", 50}, {"B", 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_n(c.labels);
        // A heading made by hand is there before each sort. It is missing from the expected lists,
        // so a sort replaces existing headings and does not add to them, even in the case where no
        // band is enabled and the list ends up empty.
        ASSERT_TRUE(heading_insert_at(1, 2, "user made"));
        SortSpec s = sort_of(SORT_TYPE_COUNT, 1);
        for (size_t i = 0; i < c.bands.size(); i++) band(&s, (int)i, c.bands[i].first, c.bands[i].second);
        apply(s);
        EXPECT_EQ(headings(1), c.want);
        // headings() reads the outline; this checks that the map record was updated to the same
        // number of headings, as the record is what a save works from.
        EXPECT_EQ(arrlen(current()->row_headings), (int64_t)c.want.size()) << "the record holds the bands";
    }
}

TEST_F(SortFilter, SumBandsStartAtTheDatabasesParetoPositions)
{
    // Just the pareto entry is replaced by the spy; the other three stay the real queries, so the
    // sort runs end to end against the database.
    DbLabelsQueryFns fns = {db_get_map_labels, spy_pareto, db_get_state_heading_positions,
                            db_get_group_value_heading_positions};
    db_query_labels_set_fns(&fns);
    // Band 1 is off by a zero value (its share reached at once) or by an empty label, whose
    // value still moves the thresholds: bands 2 and 3 start past the first label then.
    struct Case {
        const char* name;
        const char* top;
        int64_t top_value, middle, rest;
        bool first_past_zero;
    };
    const Case cases[] = {
        {"value 0", "top", 0, 60, 30, false},
        {"empty label", "", 50, 30, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The amounts add up to 100 and are uneven, so the thresholds of the bands fall at
        // different labels and swapped positions would be noticed.
        open_rows({{"g", 40}, {"g", 30}, {"g", 10}, {"g", 10}, {"g", 5}, {"g", 5}});
        SortSpec s = sort_of(SORT_TYPE_SUM, 1, "amount");
        band(&s, 0, c.top, c.top_value);
        band(&s, 1, "middle", c.middle);
        band(&s, 2, "rest", c.rest);
        // Emptied per case so that a sort which never reached the query cannot be compared with
        // the positions of the case before.
        g_last_pareto = {};
        apply(s);
        int64_t p1 = g_last_pareto.positions[0], p2 = g_last_pareto.positions[1];
        ASSERT_GE(p1, 0);
        ASSERT_GT(p2, p1);
        if (c.first_past_zero) ASSERT_GT(p1, 0) << "the fixture tells the positions apart";
        // The first band makes no heading, so nothing shifts "middle" and it sits at p1 itself.
        // "rest" comes after that one heading and therefore sits one slot further on, at p2 + 1.
        EXPECT_EQ(headings(1),
                  (std::vector<std::string>{"middle@" + std::to_string(p1), "rest@" + std::to_string(p2 + 1)}));
    }
}

TEST_F(SortFilter, StateAndGroupSortsMakeTheirBandsOnceAndRetryABusyPool)
{
    open_rows({{"b", 1}, {"a", 1}, {"b", 1}, {"c", 1}});
    std::string st = add_state("S");
    SortSpec state = sort_of(MAP_SORT_TYPE_STATE, 1);
    uuid_set(state.state_ids[0], st.c_str());
    state.state_count = 1;
    apply(state);
    // The state was just added and holds no label, so it gets no heading of its own and all four
    // rows fall under the single OTHER band at the top.
    EXPECT_EQ(headings(1), (std::vector<std::string>{"OTHER@0"})) << "no label is in the state";

    apply(sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "grp"));
    std::vector<std::string> group = headings(1);
    ASSERT_EQ(group.size(), 3u);
    // A later completion for the same sort finds nothing armed.
    delete_heading_with_index(1, 0);
    sort_headings_job_submit(ctx, 1, DB_SORT_HEADINGS_GROUP_VALUES);
    EXPECT_EQ(headings(1).size(), 2u);

    // Every job taken: the request waits for a frame with a free job.
    std::vector<DbWorkerSortHeadingsJob*> held;
    while (DbWorkerSortHeadingsJob* j = db_worker_sort_headings_job_new(ctx->db)) held.push_back(j);
    // The failed request may write to stderr; capturing it keeps the test output readable. The
    // text itself is not checked.
    testing::internal::CaptureStderr();
    apply(sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "grp"));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(headings(1).empty());
    sort_filter_frame(ctx);
    EXPECT_TRUE(headings(1).empty()) << "still busy";
    // Giving the jobs back does not start the waiting request by itself. The next
    // sort_filter_frame() call does, and the frame after that must leave the same headings,
    // neither doubled nor dropped.
    for (DbWorkerSortHeadingsJob* j : held) sort_headings_free_cb(&j->head);
    sort_filter_frame(ctx);
    EXPECT_EQ(headings(1), group);
    sort_filter_frame(ctx);
    EXPECT_EQ(headings(1), group) << "the retry went out once";
}

TEST_F(SortFilter, AGroupSortOf300ValuesMakes256Headings)
{
    std::vector<std::pair<std::string, int>> v;
    // Numbering from 1000 gives each value the same length, so text order equals numeric order and
    // the first and last expected headings can be named directly.
    for (int i = 0; i < 300; i++) v.push_back({"v" + std::to_string(1000 + i), 1});
    open_rows(v);
    testing::internal::CaptureStderr();
    apply(sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "grp"));
    testing::internal::GetCapturedStderr();
    std::vector<std::string> h = headings(1);
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(h[0], "v1000@0");
    // Each group has one label, so each heading with its label takes two slots and heading i sits
    // at 2 * i: heading 255 is at 510. The 44 values past the first 256 get no heading.
    EXPECT_EQ(h[255], "v1255@510");
}

TEST_F(SortFilter, BandsFromOutsideAreCheckedBeforeTheyAreInstalled)
{
    // The third name is null, so the same array is valid with a count of 2 and invalid with a
    // count of 3. The positions in up are good for both, which leaves the name as the sole reason
    // for the refusal.
    const char* names[] = {"a", "b", nullptr};
    int64_t up[] = {0, 3, 5}, down[] = {0, 5, 3}, neg[] = {-1, 2, 3};
    EXPECT_TRUE(heading_bands_valid(names, up, 2));
    // Null arrays are accepted together with a count of 0, which is how an empty set of bands
    // looks.
    EXPECT_TRUE(heading_bands_valid(nullptr, nullptr, 0));
    EXPECT_FALSE(heading_bands_valid(names, up, 3)) << "missing name";
    const char* three[] = {"a", "b", "c"};
    EXPECT_FALSE(heading_bands_valid(three, down, 3));
    EXPECT_FALSE(heading_bands_valid(three, neg, 3));
    // The arrays hold three entries, so the refusal has to come from the count, before any entry
    // is read; walking 257 entries first would run off their ends. The group sort's limit of 256
    // headings matches this bound.
    EXPECT_FALSE(heading_bands_valid(three, up, 257));
}

TEST_F(SortFilter, ASortOverFreeLayoutPositionsSaysSo)
{
    open_n(4);
    // The first sort runs while the map has no free positions and must stay silent. Without this
    // step, a message shown on every sort would pass the check at the end.
    apply(sort_of(SORT_TYPE_COUNT, 1));
    EXPECT_TRUE(g_open_map_status.empty()) << "nothing removed, nothing said";
    Map* m = current();
    g3_map_set_free_pos_indexed_obj(m, 11, 22, "", 3, 3, 0.f, 0.f);
    ASSERT_EQ(arrlen(m->cell_free_positions), 1);
    apply(sort_of(SORT_TYPE_RANK, 1, "amount"));
    EXPECT_EQ(arrlen(current()->cell_free_positions), 0);
    EXPECT_EQ(g_open_map_status, (std::vector<std::string>{SORT_FILTER_MSG_SORT_FREE_LAYOUT}));
}

// ---- Filters ------------------------------------------------------------------------------------

TEST_F(SortFilter, ThePendingSetKeepsOneOfEachAndAtMost255)
{
    open_n(3);
    const char* a = rows_file.c_str();
    add_filter_value_deferred(a, "label", "L000");
    add_filter_value_deferred(a, "label", "L000");
    EXPECT_EQ(pending_filter_count(), 1);
    // L000 is already in the set, so v1 to v254 bring it to exactly 255. The next add returns
    // false and leaves the set as it was, and removing one value by its text makes room again.
    for (int i = 1; i < 255; i++) ASSERT_TRUE(add_filter_value_deferred(a, "label", ("v" + std::to_string(i)).c_str()));
    EXPECT_EQ(pending_filter_count(), 255);
    EXPECT_FALSE(add_filter_value_deferred(a, "label", "one more"));
    EXPECT_EQ(pending_filter_count(), 255);
    remove_filter_value_deferred(a, "label", "v7");
    EXPECT_EQ(pending_filter_count(), 254);
}

TEST_F(SortFilter, ARangeWithBothEndsEmptyIsRemoved)
{
    open_n(3);
    load_current_filters_from_map();
    set_range_filter(rows_file.c_str(), "amount", "1", "5", 1);
    ASSERT_EQ(arrlen(ctx->range_filters), 1);
    // Moves the clock on by a second so that this change does not fall at the same instant as the
    // one before it.
    sort_filter_testing_set_clock(2000.0);
    set_range_filter(rows_file.c_str(), "amount", "", "", 1);
    EXPECT_EQ(arrlen(ctx->range_filters), 0);
}

TEST_F(SortFilter, StateFilterTogglesAndApplyFlags)
{
    open_n(3);
    std::string st = add_state("S");
    load_current_filters_from_map();
    StateFilter* p = pending_state_filter();
    // p points at the pending filter, so writing through it changes what the next reload sends
    // over. The open map's own copy in ctx is not touched until then, which is why the checks read
    // ctx->state_filter.
    p->apply_rows = 1;
    toggle_pending_state_filter(st.c_str());
    ASSERT_EQ(arrlen(ctx->state_filter.state_ids), 1);
    EXPECT_EQ(ctx->state_filter.apply_rows, 1);
    sort_filter_testing_set_clock(2000.0);
    toggle_pending_state_filter(st.c_str());
    EXPECT_EQ(arrlen(ctx->state_filter.state_ids), 0) << "toggled twice: as before";
    sort_filter_testing_set_clock(3000.0);
    toggle_pending_state_filter(st.c_str());
    ASSERT_EQ(arrlen(ctx->state_filter.state_ids), 1);
    // The state is still selected in the pending filter, but it applies to neither rows nor
    // columns. The reload hands the map an empty list in that case, so no filter is left that
    // names states without affecting anything.
    p->apply_rows = p->apply_cols = 0;
    sort_filter_testing_set_clock(4000.0);
    reload_map_after_filter_change();
    EXPECT_EQ(arrlen(ctx->state_filter.state_ids), 0) << "a filter applying nowhere goes over empty";
}

TEST_F(SortFilter, AReloadPushesOnlyWhatDiffersAndRegeneratesGroupHeadings)
{
    open_rows({{"b", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"a", 1}});
    apply(sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "grp"));
    ASSERT_EQ(headings(1).size(), 3u);
    // The filter change resets the map to its last save, so the sort is saved first. That also
    // means nothing unsaved exists to be lost, which the empty status list at the end depends on.
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    load_current_filters_from_map();
    // The pending set was just loaded from the map, so both sides are equal and the reload has
    // nothing to push. A changed revision would mean the map was reloaded for no reason.
    uint64_t rev = g3_view_revision();
    reload_map_after_filter_change();
    EXPECT_EQ(g3_view_revision(), rev) << "nothing differs: no reload";
    sort_filter_testing_set_clock(2000.0);
    // Keep the rows whose grp is "a" or "c".
    add_filter_value_deferred(rows_file.c_str(), "grp", "a");
    add_filter_value_deferred(rows_file.c_str(), "grp", "c");
    reload_map_after_filter_change();
    EXPECT_EQ(arrlen(ctx->filters), 2);
    EXPECT_EQ(ctx->rows_sort.sort_type, MAP_SORT_TYPE_COLUMN_VALUE) << "the sort stays";
    EXPECT_EQ(slot_shift_count(1), 0);
    // Rows a, c and a are left of the five. Sorted by group, heading a takes slot 0, its two
    // labels take 1 and 2, and c follows at 3. The b heading has to disappear; keeping the old
    // headings would leave it, and its slot, behind.
    EXPECT_EQ(headings(1), (std::vector<std::string>{"a@0", "c@3"})) << "made under the new filter";
    EXPECT_TRUE(g_open_map_status.empty()) << "nothing unsaved was lost";
}

TEST_F(SortFilter, WithAWorkerThreadTheHeadingsComeOnceTheFirstLabelsArrive)
{
    open_rows({{"b", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"a", 1}});
    apply(sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "grp"));
    ASSERT_EQ(headings(1).size(), 3u);
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    // The sort and the save are done before the worker starts, so they complete in place. From
    // here on label requests go to the worker, and the filter change returns before its labels
    // exist.
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    load_current_filters_from_map();
    add_filter_value(rows_file.c_str(), "grp", "b");
    EXPECT_EQ(ctx->awaiting_host_row_labels, 1) << "the labels come from the worker";
    std::vector<std::string> want = {"b@0"};
    // Plays the part of the frame loop for up to 3000 rounds of at least 1 ms, leaving as soon as
    // the headings match. Finished jobs must be taken here, as nothing else in the test delivers
    // the worker's results.
    for (int i = 0; i < 3000 && headings(1) != want; i++) {
        usleep(1000);
        db_worker_take_completed();
        // The frame's window upkeep asks for the labels the re-sort dropped.
        labels_testing_set_clock(2000.0 + 200.0 * i);
        ensure_map_labels_loaded(1, ctx, ws.c_str(), id.c_str(), 0, 10);
    }
    // The worker is stopped before the result is checked, so it is not left running into the
    // fixture's tear-down even when the headings never arrived.
    db_worker_shutdown();
    EXPECT_EQ(headings(1), want);
}

TEST_F(SortFilter, AFilterChangeKeepsTheSortsOfAMapInFreeLayout)
{
    open_n(4);
    apply(sort_of(SORT_TYPE_RANK, 1, "amount"));
    // The sort is applied first and free layout switched on afterwards, since a sort on a map
    // already in free layout is refused. The filter change then has to carry over a sort it could
    // not have applied afresh.
    g3_map_set_decoupled(id.c_str(), 1);
    load_current_filters_from_map();
    add_filter_value(rows_file.c_str(), "label", "L001");
    EXPECT_EQ(ctx->rows_sort.sort_type, SORT_TYPE_RANK);
    g3_map_set_decoupled(id.c_str(), 0);
}

TEST_F(SortFilter, AFilterChangeAfterAnUnsavedHeadingEditSaysWhatItReset)
{
    open_n(4);
    load_current_filters_from_map();
    // This heading comes after the last save, so the reset done by the filter change throws it
    // away. That loss is what the status message has to report.
    ASSERT_TRUE(heading_insert_at(1, 1, "unsaved"));
    add_filter_value(rows_file.c_str(), "label", "L001");
    EXPECT_EQ(g_open_map_status, (std::vector<std::string>{SORT_FILTER_MSG_FILTER_RESET}));
    EXPECT_TRUE(headings(1).empty()) << "back to the last save";
}

// Each kind of filter change marks the saved map changed, so the save is offered, and what it
// set is what the map holds after a save, a close and a fresh read of the folder.
TEST_F(SortFilter, EveryFilterKindMarksTheMapDirtyAndSurvivesASaveAndReopen)
{
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<bool(const G3Context*)> holds;
    };
    // The change functions capture this and read rows_file when they run, not when the table is
    // built. That matters because the loop opens a new map, and so a new rows file, for each case.
    const Case cases[] = {
        {"values", [this] { add_filter_value(rows_file.c_str(), "label", "L001"); },
         [](const G3Context* c) { return arrlen(c->filters) == 1 && strcmp(c->filters[0].value.buffer, "L001") == 0; }},
        {"state",
         [this] {
             std::string st = add_state("S");
             reload_states_from_db();  // a state the program knows, so the reopen keeps it
             pending_state_filter()->apply_rows = 1;
             toggle_pending_state_filter(st.c_str());
         },
         [](const G3Context* c) { return arrlen(c->state_filter.state_ids) == 1 && c->state_filter.apply_rows == 1; }},
        {"show non-matching",
         [] {
             // Index 1 is the columns' setting and index 0 the rows'. The check below looks at
             // both, so a change that reached the wrong axis fails.
             pending_show_non_matching()[1] = 1;
             reload_map_after_filter_change();
         },
         [](const G3Context* c) { return c->show_nonmatching_rows == 0 && c->show_nonmatching_cols == 1; }},
        {"range", [this] { set_range_filter(rows_file.c_str(), "amount", "1", "5", 1); },
         [](const G3Context* c) {
             return arrlen(c->range_filters) == 1 && strcmp(c->range_filters[0].max_value.buffer, "5") == 0;
         }},
    };
    double clock = 2000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_n(3);
        ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
        // Both markers start out cleared, so finding them set afterwards can be put down to the
        // filter change and not to opening or building the map.
        ctx->save_needed = 0;
        ASSERT_EQ(current()->dirty, 0);
        load_current_filters_from_map();
        sort_filter_testing_set_clock(clock += 1000.0);
        c.change();
        ASSERT_TRUE(c.holds(ctx)) << "the change reached the open map";
        EXPECT_EQ(current()->dirty, 1);
        EXPECT_EQ(ctx->save_needed, 1) << "the save is offered";

        ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
        // Closing the map and fetching the list again keeps the second check from being met by
        // values still held in memory: what it sees has been written out and read back.
        ASSERT_TRUE(unset_current_map(ctx));
        ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
        open();
        EXPECT_TRUE(c.holds(ctx)) << "the setting came back with the map";
        ASSERT_TRUE(unset_current_map(ctx));
    }
}

// ---- Equality and sanitisers ------------------------------------------------------------------

TEST_F(SortFilter, FilterListsCompareAsMultisets)
{
    const char* f1 = "11111111-1111-1111-1111-111111111111";
    MapFilter x = mf(f1, "c", "x"), y = mf(f1, "c", "y"), X = mf(f1, "c", "X");
    struct Case {
        std::vector<MapFilter> a, b;
        bool equal;
    };
    // The pairs {x, x} and {x, y} have equal length and share members, so a test that looks up
    // each entry of one list in the other would accept one direction. Counting repeats tells them
    // apart. The last value pair shows that letter case matters.
    const Case cases[] = {
        {{}, {}, true},
        {{x, y}, {y, x}, true},
        {{x, x}, {x, y}, false},
        {{x, y}, {x, x}, false},
        {{x}, {X}, false},
        {{x}, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_filters_equal(c.a.data(), (int64_t)c.a.size(), c.b.data(), (int64_t)c.b.size()), c.equal);
        // Compares again with the sides swapped, because the answer must not depend on which list
        // comes first.
        EXPECT_EQ(map_filters_equal(c.b.data(), (int64_t)c.b.size(), c.a.data(), (int64_t)c.a.size()), c.equal);
    }
    MapRangeFilter r1 = {}, r2 = {};
    uuid_set(r1.asset_id, f1);
    r1.name = create_text_from_char_string("n");
    r1.min_value = create_text_from_char_string("1");
    r2 = r1;
    r2.column_type = 2;
    EXPECT_TRUE(map_range_filters_equal(&r1, 1, &r2, 1)) << "the column type is not compared";
    r2.max_value = create_text_from_char_string("9");
    EXPECT_FALSE(map_range_filters_equal(&r1, 1, &r2, 1));
}

TEST_F(SortFilter, OpeningAMapDropsDeletedStatesAndColumns)
{
    open_n(3);
    const char* known = "22222222-2222-2222-2222-222222222222";
    const char* gone = "33333333-3333-3333-3333-333333333333";
    State s = {};
    uuid_set(s.id, known);
    // Registers just one of the two ids, so whatever refers to the other counts as deleted when
    // the map is opened again below.
    arrput(ctx->states, s);
    Map* m = current();
    m->rows_sort = sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 1, "GRP");  // the column, in another case
    m->cols_sort = sort_of(MAP_SORT_TYPE_STATE, 3);
    uuid_set(m->cols_sort.state_ids[0], gone);
    m->cols_sort.state_count = 1;
    SortSpec hs = sort_of(MAP_SORT_TYPE_COLUMN_VALUE, 2, "no such column");
    arrput(m->heading_sorts, hs);
    // arraddnptr makes room for two entries without filling them, so both are written straight
    // away. The deleted id goes first, so dropping it also has to move the known one down to index
    // 0.
    Uuid* ids = arraddnptr(m->state_filter.state_ids, 2);
    uuid_set(ids[0], gone);
    uuid_set(ids[1], known);
    LegendEntry e1 = {}, e2 = {};
    uuid_set(e1.state_id, gone);
    uuid_set(e2.state_id, known);
    arrput(m->legend_entries, e1);
    arrput(m->legend_entries, e2);
    open();
    m = current();
    EXPECT_EQ(ctx->rows_sort.sort_type, MAP_SORT_TYPE_COLUMN_VALUE) << "the column exists";
    EXPECT_EQ(ctx->cols_sort.sort_type, 0) << "all its states deleted";
    // The entry stays in the list with its type set to 0; it is switched off and not removed, so
    // the entries after it would keep their index.
    EXPECT_EQ(m->heading_sorts[0].sort_type, 0) << "its column is gone";
    ASSERT_EQ(arrlen(m->state_filter.state_ids), 1);
    EXPECT_STREQ(m->state_filter.state_ids[0], known);
    ASSERT_EQ(arrlen(ctx->legend_entries), 1);
    EXPECT_STREQ(ctx->legend_entries[0].state_id, known);

    // Any number of states is searched.
    for (int i = 0; i < 5000; i++) arrput(ctx->states, State{});
    // The list already held at least one state, so after 5000 more the index 4999 exists and lies
    // far towards the end. A search that stops at a fixed number of states would miss it.
    uuid_set(ctx->states[4999].id, gone);
    EXPECT_TRUE(state_id_is_known(ctx, gone));
}

// ---- Filter values list -------------------------------------------------------------------------

TEST_F(SortFilter, BlankValuesBecomeOneNoDataLastAndLongValuesStayWhole)
{
    std::string longv(70, 'x');
    // The second to fifth rows are blank in different ways: empty, a space, and two escaped UTF-8
    // sequences. All four must fold into one entry. The 70-character value checks that long text
    // is listed in full.
    open_rows({{"b", 1}, {"", 1}, {" ", 1}, {"\xC2\xA0", 1}, {"\xE2\x80\x8B", 1}, {longv, 1}, {"a", 1}});
    target_rows_column("grp");
    fvp_reload_values(0);
    const FvpList* l = fvp_list();
    std::vector<std::string> got;
    for (int i = 0; i < l->count; i++) got.push_back(l->values[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", longv, "No Data"}));
    EXPECT_EQ(l->loading, 0);
    // A filter made from the listed entry keeps exactly the row that has it.
    load_current_filters_from_map();
    // Uses the text exactly as listed, at index 2 after "a" and "b". Had the list shortened the
    // value, the filter would match no row and the label count would not be 1.
    add_filter_value(rows_file.c_str(), "grp", l->values[2]);
    EXPECT_EQ(arrlen(ctx->filters), 1);
    EXPECT_EQ(ctx->row_label_count, 1);
}

TEST_F(SortFilter, OpeningAColumnShowsItsRangeAndAParticipantAsksTheHost)
{
    open_n(3);
    load_current_filters_from_map();
    set_range_filter(rows_file.c_str(), "amount", "2", "9", 1);
    // Both are static because the hook below is a lambda without captures, which can reach static
    // storage but not the test's locals. The send hook copies the bytes, so they can be compared
    // after the call has returned.
    static std::vector<uint8_t> sent;
    static uint8_t sent_kind;
    g_assets_hooks.file_column_type = [](const char*, const char* column) { return strcmp(column, "amount") ? 0 : 1; };
    PanelShapeHarness panels;
    panels.init();
    ui_filter_values_panel_init(&panels.h.ctx);
    g_net_hooks.query_client_send = [](uint8_t kind, const void* params, uint32_t len) {
        sent_kind = kind;
        sent.assign((const uint8_t*)params, (const uint8_t*)params + len);
        return 1u;
    };
    open_filter_attribute_for_axis("amount", rows_file.c_str(), "key", 0);
    // The values panel opens on the column with its range in the number fields.
    EXPECT_TRUE(ui_filter_values_panel_is_visible());
    EXPECT_STREQ(fvp_attr_name(), "amount");
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_MIN), "2");
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_MAX), "9");
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_DD), "") << "a number column, not a date";
    EXPECT_STREQ(fvp_target()->other_asset_id, cols_file.c_str()) << "the rows' other side is the columns";
    EXPECT_TRUE(sent.empty()) << "a local map reads its own database";
    // The flag is set just around this one reload, so the same target that was read locally a
    // moment ago is now asked of the host.
    ctx->viewing_host_workspace = 1;
    fvp_reload_values(0);
    ctx->viewing_host_workspace = 0;
    // The panel is hidden and its hooks and harness are taken down before the ASSERT below, which
    // would leave the function on failure and skip anything after it.
    ui_filter_values_panel_hide();
    g_assets_hooks = {};
    g_filter_panel_hooks = {};
    panels.done();
    ASSERT_EQ(sent_kind, FVP_QUERY_KIND);
    // The request is three texts, each led by a length byte, then two flag bytes. The asset id
    // takes 1 + 36 bytes, "amount" 7, "key" 4 and the flags 2, so 50 in all.
    std::vector<uint8_t> want = {36};
    want.insert(want.end(), rows_file.begin(), rows_file.end());
    for (const char* t : {"amount", "key"}) {
        want.push_back((uint8_t)strlen(t));
        want.insert(want.end(), t, t + strlen(t));
    }
    want.push_back(0);  // rows
    want.push_back(0);  // depend off
    EXPECT_EQ(sent, want);
}

// str8 rows as a host's answer carries them.
std::vector<uint8_t> str8_rows(const std::vector<std::string>& values)
{
    std::vector<uint8_t> out;
    for (const std::string& v : values) {
        out.push_back((uint8_t)v.size());
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST_F(SortFilter, AParticipantsListIsFilledFromTheHostsAnswer)
{
    open_n(3);
    load_current_filters_from_map();
    // Both filters stay pending and are not pushed to the map. They exist so that the matching
    // entries of the host's answer come out as selected, including the entry that stands for
    // blanks.
    add_filter_value_deferred(rows_file.c_str(), "grp", "b");
    add_filter_value_deferred(rows_file.c_str(), "grp", "No Data");
    static std::vector<uint8_t> sent;
    static uint32_t seq;
    // A non-zero number from the send hook means the request went out and the list waits for an
    // answer. It is assigned here and not in the declaration because it changes again at the end
    // of the test.
    seq = 7;
    g_net_hooks.query_client_send = [](uint8_t, const void* params, uint32_t len) {
        sent.assign((const uint8_t*)params, (const uint8_t*)params + len);
        return seq;
    };
    target_rows_column("grp");
    ctx->viewing_host_workspace = 1;
    fvp_reload_values(1);
    const FvpList* l = fvp_list();
    EXPECT_EQ(l->loading, 1) << "waiting for the host";
    EXPECT_EQ(l->count, 0);
    // Marks selected entries with a star, so a single comparison covers text, order and selection.
    auto listed = [l] {
        std::vector<std::string> out;
        for (int i = 0; i < l->count; i++) out.push_back(std::string(l->values[i]) + (l->selected[i] ? "*" : ""));
        return out;
    };

    // The echo names the column; blanks make one "No Data" last, a value that does not parse
    // ends its chunk, and the list keeps the host's order.
    std::string longv(70, 'x');
    // The bytes captured from the request are handed back as the echo, so the list matches its
    // rows against the same column that was asked for.
    filter_values_query_begin(sent.data(), (uint32_t)sent.size());
    std::vector<uint8_t> rows = str8_rows({"b", "", "   ", "\xC2\xA0", longv, "a"});
    filter_values_query_rows(rows.data(), (uint32_t)rows.size(), 6);
    rows = str8_rows({"c"});
    rows.push_back(200);  // a length past the chunk's end
    rows.push_back('d');
    // Of this chunk just "c" gets through: the length 200 points past the single byte that
    // follows. "No Data" was first seen in the chunk before and still ends up behind "c", so its
    // place is settled when the answer ends and not when a blank arrives.
    filter_values_query_rows(rows.data(), (uint32_t)rows.size(), 3);
    filter_values_query_end();
    EXPECT_EQ(listed(), (std::vector<std::string>{"b*", longv, "a", "c", "No Data*"}));
    EXPECT_EQ(l->loading, 0);

    // An echo that does not parse selects nothing; an error with no rows leaves an empty list.
    fvp_reload_values(1);
    // Announces three bytes but carries one, so no column can be read from it. The row "b" is
    // listed all the same, but without a star although a pending filter for it exists.
    const uint8_t bad[] = {3, 'a'};
    filter_values_query_begin(bad, sizeof bad);
    rows = str8_rows({"b"});
    filter_values_query_rows(rows.data(), (uint32_t)rows.size(), 1);
    filter_values_query_end();
    EXPECT_EQ(listed(), (std::vector<std::string>{"b"}));
    fvp_reload_values(1);
    // Ends the answer with neither a begin nor rows, which is how a failed request looks from
    // here. The list must still leave its loading state, or the panel would wait forever.
    filter_values_query_end();
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->loading, 0);

    // A request that did not go out waits for nothing.
    seq = 0;
    fvp_reload_values(1);
    EXPECT_EQ(l->loading, 0);
    ctx->viewing_host_workspace = 0;
}

TEST_F(SortFilter, TheValuesRequestReaderCutsTheAssetIdAndRefusesBadFlags)
{
    struct Case {
        const char* name;
        std::string asset;
        std::vector<uint8_t> tail;
        bool ok;
    } cases[] = {
        {"as sent", "f1", {0, 1}, true},
        {"a long asset id is cut to 63 bytes", std::string(70, 'a'), {1, 0}, true},
        {"is_column 2", "f1", {2, 0}, false},
        {"depend 2", "f1", {0, 2}, false},
        {"no depend byte", "f1", {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request encodes its texts the same way as the answer's rows, so str8_rows serves for
        // the first three fields and the case adds the flag bytes.
        std::vector<uint8_t> bytes = str8_rows({c.asset, "grp", "key"});
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        NetRb rb;
        net_rb_init(&rb, bytes.data(), bytes.size());
        FilterValuesParams p;
        ASSERT_EQ(net_rb_filter_values_params(&rb, &p), c.ok);
        if (!c.ok) continue;
        // A long id is shortened, not refused: 70 characters come back as 63. The short id passes
        // through substr unchanged, so one check fits both cases.
        EXPECT_EQ(std::string(p.asset_id), c.asset.substr(0, 63));
        EXPECT_STREQ(p.attribute, "grp");
        EXPECT_STREQ(p.key_column, "key");
        EXPECT_EQ(p.is_column, c.tail[0]);
        EXPECT_EQ(p.depend, c.tail[1]);
    }
}

}  // namespace

// ---- The demo map through the frame's own steps ----------------------------------------------

namespace {

// Frames until `done` holds; false when it never does.
template <typename F>
bool frames_until(F done)
{
    // The condition is tested before each frame, so one that already holds costs no frame.
    // Otherwise the loop gives up after 600 frames with 5 ms of delay each, at least 3 seconds,
    // and tests once more after the last frame.
    for (int i = 0; i < 600; i++) {
        if (done()) return true;
        demo_map_frame();
        SDL_Delay(5);
    }
    return done();
}

// Every visible row slot shows a label, and the visible cells carry data colours.
bool rows_and_cells_shown(G3Context* g3)
{
    // A negative start means no window of rows or columns has been settled yet, and indexing from
    // it would be wrong. The end indices are exclusive.
    if (!g3->map_ready || g3->rows_start < 0 || g3->cols_start < 0) return false;
    for (int64_t r = g3->rows_start; r < g3->rows_end; r++)
        if (!get_label_with_index(1, r)) return false;
    MapView* v = ui_map_view();
    int coloured = 0;
    for (int64_t r = g3->rows_start; r < g3->rows_end; r++)
        for (int64_t c = g3->cols_start; c < g3->cols_end; c++) {
            uint32_t colour = 0;
            uint8_t flags = 0;
            // The view addresses cells relative to the corner of its window, so the map's own row
            // and column numbers are shifted by window_row and window_col first.
            ui_map_testing_viewport_cell((int32_t)(r - v->window_row), (int32_t)(c - v->window_col), &colour, &flags);
            coloured += (flags & 3) != 0;
        }
    // One coloured cell is enough, since a map may well have plain ones. An empty window gives 0
    // and so counts as not shown yet.
    return coloured > 0;
}

}  // namespace

// The demo's modules start once per process, so its tests share one install.
class SortFilterDemo : public ::testing::Test {
protected:
    static DemoMap* s_demo;
    static void SetUpTestSuite()
    {
        // The pointer is set before the start-up is checked, so the tear-down has an object to
        // take down even when the ASSERT fails.
        s_demo = new DemoMap;
        ASSERT_TRUE(demo_map_up(s_demo));
    }
    static void TearDownTestSuite()
    {
        demo_map_down(s_demo);
        delete s_demo;
        s_demo = nullptr;
    }
};
DemoMap* SortFilterDemo::s_demo = nullptr;

// A user sorts the rows by Count, then adds and removes a value filter: after each step the
// rows keep their labels and the grid its coloured cells.
TEST_F(SortFilterDemo, AFilterChangeOnASortedMapKeepsItsLabelsAndCells)
{
    ASSERT_NE(s_demo, nullptr);
    sort_filter_testing_reset();
    sort_filter_register_hooks();
    ASSERT_TRUE(demo_map_open(s_demo, "Teams by project status"));
    G3Context* g3 = g3_context();
    ASSERT_TRUE(frames_until([&] { return rows_and_cells_shown(g3); }));
    const Map* m = find_map(g3, g3->current_workspace_id, g3->current_map_id);
    ASSERT_NE(m, nullptr);
    // Copied into strings of their own, because the sort and filter changes below may replace the
    // map record that m points to.
    std::string asset = m->row_asset_id, column = m->row_name.buffer;

    sort_filter_testing_set_clock(1000.0);
    *sort_edit_get() = sort_of(SORT_TYPE_COUNT, 1);
    sort_throttle_clear();
    apply_current_sort();
    ASSERT_EQ(g3->rows_sort.sort_type, SORT_TYPE_COUNT);
    ASSERT_TRUE(frames_until([&] { return rows_and_cells_shown(g3); })) << "sorted";
    const Label* first = get_label_with_index(1, g3->rows_start);
    ASSERT_NE(first, nullptr);
    // The text is copied for the same reason: the filter change brings in new labels, and this one
    // is compared with what is shown afterwards.
    std::string kept = first->text.buffer;

    load_current_filters_from_map();
    sort_filter_testing_set_clock(2000.0);
    add_filter_value(asset.c_str(), column.c_str(), kept.c_str());
    ASSERT_EQ(arrlen(g3->filters), 1);
    EXPECT_EQ(g3->rows_sort.sort_type, SORT_TYPE_COUNT) << "the sort stays";
    EXPECT_TRUE(frames_until([&] { return rows_and_cells_shown(g3); })) << "filtered";
    const Label* only = g3->rows_start >= 0 ? get_label_with_index(1, g3->rows_start) : nullptr;
    EXPECT_TRUE(only && kept == only->text.buffer);

    sort_filter_testing_set_clock(3000.0);
    remove_filter_value(asset.c_str(), column.c_str(), kept.c_str());
    ASSERT_EQ(arrlen(g3->filters), 0);
    // Asks for more than one visible row in addition. The single filtered row is still on screen
    // right after the removal and would meet the plain condition at once.
    EXPECT_TRUE(frames_until([&] { return rows_and_cells_shown(g3) && g3->rows_end - g3->rows_start > 1; }))
        << "unfiltered";
    // This fixture has no tear-down per test, so the hooks and the module state are cleared by
    // hand for the next test in the same process.
    g_sort_filter_hooks = {};
    sort_filter_testing_reset();
}

namespace {

// Per state of the colouring's paint order, the cells of the open map's grid it colours as
// their top state (the "Cell" count); -1 while a label or the cell window is not resident yet.
std::vector<int64_t> grid_top_state_cells(G3Context* g3)
{
    const CompositePass* pass = composite_pass_rebuild(g3);
    // One counter for each state in paint order, so index i here belongs to pass->ids[i]. The
    // caller relies on that match.
    std::vector<int64_t> n((size_t)pass->count, 0);
    const bool has_manual = manual_state_active_store()->cell_count > 0;
    for (int64_t r = 0; r < g3->row_label_count; r++) {
        const Label* rl = get_label_with_index(1, r);
        // Gives back a vector with the single entry -1. A colouring with one state also has one
        // entry, so callers must look at the value and not just at the size.
        if (!rl) return {-1};
        for (int64_t c = 0; c < g3->col_label_count; c++) {
            const Label* cl = get_label_with_index(2, c);
            if (!cl) return {-1};
            const BufferedCell* cell = cell_buffer_get(rl->db_index, cl->db_index);
            // A cell missing from the buffer is not skipped: it goes in with an empty mask, as the
            // result also depends on the label hashes and on manual states.
            uint64_t applied = compute_applied_mask(pass, cell ? cell->mask : 0, rl->hash, cl->hash, has_manual);
            // The lowest set bit is the state painted on top: a mask of binary 110 counts for
            // index 1 and not for 2. The test for zero is needed because counting trailing zeros
            // of 0 is undefined.
            if (applied) n[(size_t)__builtin_ctzll(applied)]++;
        }
    }
    return n;
}

int64_t legend_count_of(G3Context* g3, const char* id)
{
    if (!g3->legend_counts) return 0;
    StateCountKey key;
    // The hash map compares keys byte by byte, so the bytes after the 36 copied ones have to be
    // zero; leftover stack contents there would make the lookup fail.
    memset(&key, 0, sizeof key);
    memcpy(key.id, id, 36);
    ptrdiff_t at = hmgeti(g3->legend_counts, key);
    // A state without an entry counts as 0, so it agrees with a grid in which that state is on top
    // of no cell.
    return at >= 0 ? g3->legend_counts[at].value : 0;
}

bool legend_counts_the_grid(G3Context* g3)
{
    if (!g3->map_ready || !g3->legend_counts) return false;
    std::vector<int64_t> grid = grid_top_state_cells(g3);
    if (grid.size() == 1 && grid[0] < 0) return false;
    // Read after grid_top_state_cells(), which has just rebuilt the pass, so the ids are in the
    // same order as the counts they are compared with.
    const CompositePass* pass = composite_pass_get();
    for (int32_t i = 0; i < pass->count; i++)
        if (legend_count_of(g3, pass->ids[i]) != grid[(size_t)i]) return false;
    return true;
}

}  // namespace

// "Done" holds for the Handover phase. Filtered to it on the columns, with the other phases
// still shown, the grid colours the cells of every phase: the legend counts those cells, under
// each show-non-matching setting.
TEST_F(SortFilterDemo, TheLegendCountsTheCellsTheGridColoursUnderAStateFilter)
{
    ASSERT_NE(s_demo, nullptr);
    sort_filter_testing_reset();
    sort_filter_register_hooks();
    ui_bookmarks_register_hooks();  // the legend counts
    ASSERT_TRUE(demo_map_open(s_demo, "Milestones by project status"));
    G3Context* g3 = g3_context();
    ASSERT_TRUE(frames_until([&] { return legend_counts_the_grid(g3); })) << "unfiltered";
    std::string done;
    for (ptrdiff_t i = 0; i < arrlen(g3->states); i++)
        if (std::string(g3->states[i].name.buffer) == "Done") done = g3->states[i].id;
    // An id has 36 characters, so this fails when no state of that name was found and done stayed
    // empty.
    ASSERT_EQ(done.size(), 36u);
    // Kept from the unfiltered map, as the last step must bring back exactly this number of
    // columns.
    const int64_t all_columns = g3->col_label_count;

    load_current_filters_from_map();
    pending_state_filter()->apply_cols = 1;
    sort_filter_testing_set_clock(1000.0);
    toggle_pending_state_filter(done.c_str());
    ASSERT_EQ(arrlen(g3->state_filter.state_ids), 1);
    // The column count is part of the condition because legend and grid also agree before the
    // filter has taken effect.
    EXPECT_TRUE(frames_until([&] { return g3->col_label_count == 1 && legend_counts_the_grid(g3); }))
        << "only the Handover column";

    pending_show_non_matching()[1] = 1;
    sort_filter_testing_set_clock(2000.0);
    reload_map_after_filter_change();
    ASSERT_EQ(g3->show_nonmatching_cols, 1);
    EXPECT_TRUE(frames_until([&] { return g3->col_label_count == all_columns && legend_counts_the_grid(g3); }))
        << "every column shown";
    std::vector<int64_t> grid = grid_top_state_cells(g3);
    int64_t coloured = 0;
    for (int64_t n : grid) coloured += n > 0 ? n : 0;
    // Legend and grid would agree on an empty grid too, so this makes sure there was something to
    // count. Adding just the positive entries keeps a -1 from lowering the sum.
    EXPECT_GT(coloured, 5) << "the other phases' cells are coloured too";

    // Takes out two of the hooks that ui_bookmarks_register_hooks() is there to provide, so later
    // tests in this process do not refresh or drop legend counts.
    g_states_hooks.state_counts_refresh = nullptr;
    g_legend_hooks.state_counts_drop = nullptr;
    g_sort_filter_hooks = {};
    sort_filter_testing_reset();
}
