// ctest-labels: outline states
#include "states/db_bridge.h"

#include "maps/maps.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_labels.h"
#include "queries/db_req_check.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "states/view.h"
#include "storage/qel_db.h"
#include "support/map_fixture.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks how the sorts and filters of a map view are turned into the parts of a database request.
// A view is either filled by hand or taken from the global context, then the bridge functions
// convert its pieces, and the results are compared field by field or run as a real labels query.
// The converted parts point at strings of the view they came from, so the view has to outlive the
// request. The fixture ties the global context to the test's database and resets it around each
// test.
const char* kStateA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kStateB = "aaaaaaaa-0000-4000-8000-000000000002";
const char* kFileId = "f0f0f0f0-0000-4000-8000-00000000000f";

// The count doubles as the write index, so it always matches the ids stored. There is no bound
// check: pass at most the 64 ids that the record holds.
SortSpec sort_of(int32_t type, const char* attribute, std::vector<const char*> states)
{
    SortSpec s = {};
    s.sort_type = type;
    s.label_sort_type = 1;
    s.attribute = create_text_from_char_string(attribute);
    for (const char* id : states) uuid_set(s.state_ids[s.state_count++], id);
    return s;
}

// Both bounds are given as text whatever the column type; the type number travels beside them.
MapRangeFilter range_of(const std::string& file, const std::string& column, const char* lo, const char* hi,
                        int32_t type)
{
    MapRangeFilter f = {};
    uuid_set(f.asset_id, file.c_str());
    f.name = create_text_from_char_string(column.c_str());
    f.min_value = create_text_from_char_string(lo);
    f.max_value = create_text_from_char_string(hi);
    f.column_type = type;
    return f;
}

// Counts newlines, so a last line without one would not be counted.
int lines_in(const std::string& s) { return (int)std::count(s.begin(), s.end(), '\n'); }

// The text lives in the arena, so it is copied into a std::string before the arena is freed.
std::string hex16(const uint8_t id[16])
{
    Arena a = {};
    std::string s = db_uuid_to_str(&a, id);
    arena_free(&a);
    return s;
}

class BridgeTest : public MapFixture {
protected:
    void SetUp() override
    {
        MapFixture::SetUp();
        // The reset comes first, because the database and user set below belong to the fresh
        // context.
        g3_testing_reset();
        ctx_ = g3_context();
        ctx_->db = db_;
        uuid_set(ctx_->local_user_id, user_.c_str());
    }
    void TearDown() override
    {
        // The context holds the fixture's database pointer, so it is reset before the base class
        // tears down.
        g3_testing_reset();
        MapFixture::TearDown();
    }
    // Moves the database's label-state counter with one real assignment.
    void assign_label_state(uint64_t key)
    {
        // The state id is left empty here and filled by the parse on the next line.
        DbLabelStateReq req = {user_.c_str(), "label", key, {}};
        ASSERT_EQ(db_uuid_from_str(kStateA, req.state_id), 0);
        uint8_t changed = 0;
        // An ASSERT in a helper returns from the helper only; the calling test goes on after a
        // failure here.
        ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    }
    // The labels of a rows window of the two-file map, in the order the database gives them.
    std::vector<std::string> run_labels(DbLabelsReq* r, int64_t* total, std::vector<double>* sums = nullptr)
    {
        DbLabelsOut out = {};
        // EXPECT and not ASSERT, because gtest's ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(db_get_map_labels(db_, &arena_, r, &out), 0);
        std::vector<std::string> labels;
        for (uint64_t i = 0; i < out.count; i++) {
            labels.push_back(out.items[i].label);
            // Sums are appended in the same order as the labels, so equal indexes belong together.
            // The vector is not cleared first.
            if (sums) sums->push_back(out.items[i].value_sum);
        }
        *total = out.total;
        return labels;
    }

    G3Context* ctx_ = nullptr;
};

}  // namespace

// ---- Sorts --------------------------------------------------------------------------------

TEST_F(BridgeTest, SortsGoOverAsTheDatabaseCanOrderThem)
{
    assign_label_state(42);
    const uint64_t counter = db_label_state_generation(db_);
    // The counter must differ from 0, since 0 is what the cases below expect where no counter goes
    // over.
    ASSERT_NE(counter, 0u);

    SortSpec over_cap = sort_of(4, "", {kStateA});
    over_cap.state_count = 70;  // a corrupt count: only the 64 ids the record holds go over
    // Starts at 1 because sort_of has already stored kStateA at index 0.
    for (int i = 1; i < 64; i++) uuid_set(over_cap.state_ids[i], kStateB);

    struct Case {
        const char* name;
        SortSpec sort;
        int32_t type;
        const char* attribute;  // nullptr: none goes over
        int32_t states;
        bool counter;
        int stderr_lines;
    };
    // A group sort (type 5) that carries states or has no column can't be ordered: it goes over as
    // type 0 with a null attribute and one line on stderr. Stray states on a sum sort (type 1) are
    // dropped without a message, and the sort itself stays.
    const Case cases[] = {
        {"state sort carries its ids and the counter", sort_of(4, "", {kStateA, kStateB}), 4, "", 2, true, 0},
        {"state sort over its capacity", over_cap, 4, "", 64, true, 0},
        {"group sort on a column", sort_of(5, "label", {}), 5, "label", 0, false, 0},
        {"group sort carrying states", sort_of(5, "label", {kStateA}), 0, nullptr, 0, false, 1},
        {"group sort without a column", sort_of(5, "", {}), 0, nullptr, 0, false, 1},
        {"sum sort carrying stray states", sort_of(1, "amount", {kStateA}), 1, "amount", 0, false, 0},
        {"unsorted", sort_of(0, "", {}), 0, "", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured for each case on its own, so that a line is charged to the sort that caused it.
        testing::internal::CaptureStderr();
        DbSortSpec got = bridge_sort(db_, &c.sort);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_in(err), c.stderr_lines) << err;
        EXPECT_EQ(got.sort_type, c.type);
        EXPECT_EQ(got.ascending, 0);
        // A refused sort must give a null pointer, which is not the same as a string without text,
        // so the two outcomes are checked apart.
        if (c.attribute) {
            ASSERT_NE(got.attribute, nullptr);
            EXPECT_STREQ(got.attribute, c.attribute);
        } else {
            EXPECT_EQ(got.attribute, nullptr);
        }
        ASSERT_EQ(got.state_count, c.states);
        // Compares addresses, not text: the converted sort points at the ids inside the SortSpec,
        // which therefore must stay alive and in place while the request is used.
        for (int32_t i = 0; i < got.state_count; i++) EXPECT_EQ(got.state_ids[i], (const char*)c.sort.state_ids[i]);
        // Only state sorts carry the counter. For other sorts it stays 0, so a label-state write
        // does not change their request.
        EXPECT_EQ(got.state_assign_generation, c.counter ? counter : 0u);
        // Whatever the sort held, the database takes the request.
        EXPECT_EQ(db_req_sort_problem(&got), nullptr);
    }

    // A label-state write gives a state-sorted axis a new request; a view that keeps the same
    // unorderable sort is reported once, not on every request.
    SortSpec state = sort_of(4, "", {kStateA});
    // Key 43 instead of 42 again, so that this is a new assignment and not a repeat of the first.
    assign_label_state(43);
    EXPECT_GT(bridge_sort(db_, &state).state_assign_generation, counter);
    // Uses kStateB because the table above already reported the group sort with kStateA. Five
    // conversions of this one sort must give a single line.
    SortSpec bad = sort_of(5, "", {kStateB});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) bridge_sort(db_, &bad);
    EXPECT_EQ(lines_in(testing::internal::GetCapturedStderr()), 1);
}

// ---- Range filters ------------------------------------------------------------------------

TEST_F(BridgeTest, RangeFiltersKeepTheArmedTimeline)
{
    std::vector<std::string> names;
    for (int i = 0; i < 32; i++) names.push_back("c" + std::to_string(i));
    std::vector<MapRangeFilter> filters;
    // The column types cycle through 0, 1 and 2, so a filter that landed in the wrong slot would
    // mostly show a wrong type too.
    for (int i = 0; i < 32; i++) filters.push_back(range_of(kFileId, names[i], "1", "9", i % 3));

    struct Case {
        const char* name;
        int32_t view_filters;
        bool timeline;
        int32_t want_view;  // of the view's filters, in order
    };
    // Sixteen range filters go over at most, and the timeline takes one of those places. With 16
    // filters and a timeline the first 15 filters are kept and the timeline is the sixteenth; with
    // 32 and no timeline the first 16 are kept.
    const Case cases[] = {
        {"three filters", 3, false, 3},
        {"three filters and the timeline", 3, true, 3},
        {"sixteen filters", 16, false, 16},
        {"sixteen filters and the timeline", 16, true, 15},
        {"thirty-two filters and the timeline", 32, true, 15},
        {"thirty-two filters", 32, false, 16},
        {"only the timeline", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostViewState view = {};
        // The view only borrows the array, which lives outside the loop and serves all cases.
        view.range_filters = filters.data();
        view.range_filter_count = c.view_filters;
        if (c.timeline) {
            view.timeline.column = "day";
            view.timeline.value_from = "2024-01-01";
            view.timeline.value_to = "2024-12-31";
            uuid_set(view.timeline.asset_id, kFileId);
            view.timeline.column_type = 2;
            view.timeline.active = 1;
        }
        DbRangeFilter out[DB_RANGE_FILTERS_MAX] = {};
        int32_t n = bridge_view_range_filters(&view, out);
        ASSERT_EQ(n, c.want_view + (c.timeline ? 1 : 0));
        for (int32_t i = 0; i < c.want_view; i++) {
            // Compares addresses: the column name is not copied but points at the text of the
            // view's filter.
            EXPECT_EQ(out[i].column, filters[i].name.buffer);
            EXPECT_STREQ(out[i].min_value, "1");
            EXPECT_STREQ(out[i].max_value, "9");
            EXPECT_EQ(out[i].column_type, i % 3);
            EXPECT_EQ(out[i].inactive, 0);
            EXPECT_EQ(hex16(out[i].file_id), kFileId);
        }
        if (c.timeline) {
            // The timeline comes last, after the view's filters that were kept.
            const DbRangeFilter& t = out[n - 1];
            EXPECT_STREQ(t.column, "day");
            EXPECT_STREQ(t.min_value, "2024-01-01");
            EXPECT_STREQ(t.max_value, "2024-12-31");
            EXPECT_EQ(t.column_type, 2);
            // The timeline is marked inactive in the request although it is active in the view;
            // the view's ordinary filters go over with 0 here.
            EXPECT_EQ(t.inactive, 1);
            EXPECT_EQ(hex16(t.file_id), kFileId);
        }
        // The database's own check has to accept the result, which also covers the number of
        // filters.
        EXPECT_EQ(db_req_filters_problem(nullptr, 0, out, n), nullptr);
    }
}

TEST_F(BridgeTest, AnArmedTimelineWithoutAnEndIsABug)
{
    HostViewState view = {};
    view.timeline.column = "day";
    view.timeline.value_from = "2024-01-01";
    view.timeline.value_to = "";
    view.timeline.active = 1;
    DbRangeFilter out[DB_RANGE_FILTERS_MAX];
    // EXPECT_DEATH runs the call in a child process and matches the message on its stderr, so the
    // abort does not end the test program.
    EXPECT_DEATH(bridge_view_range_filters(&view, out), "armed override missing value_to");
}

// ---- The open map's view ------------------------------------------------------------------

// A labels request built from the current view through the resolved view filters and sorts
// the labels as the view says, and carries no timeline.
TEST_F(BridgeTest, LocalRequestThroughTheResolvedViewCarriesTheView)
{
    MapRangeFilter range = range_of(rows_, "amount", "5", "30", 1);
    set_current_range_filters(&range, 1);
    MapFilter not_date = {};
    uuid_set(not_date.asset_id, rows_.c_str());
    not_date.name = create_text_from_char_string("label");
    // Of the ten labels, this value filter lets only Cherry through, as the query below shows.
    not_date.value = create_text_from_char_string("Cherry");
    set_current_filters(&not_date, 1);
    SortSpec sum = sort_of(1, "amount", {});
    set_current_rows_sort(&sum);
    // arraddnptr grows the array by one and returns the address of the new slot, which is not
    // initialised; uuid_set fills it.
    uuid_set(*arraddnptr(ctx_->state_filter.state_ids, 1), kStateA);
    ctx_->state_filter.apply_cols = 1;
    ctx_->show_nonmatching_rows = 1;

    HostViewState view;
    memset(&view, 0xAB, sizeof view);  // the fill sets every field
    host_view_state_from_current_view(&view, ctx_);
    EXPECT_EQ(view.timeline.active, 0);
    EXPECT_EQ(view.show_non_matching_rows, 1);
    // Never set on the context, so it must be written as 0; left untouched it would still hold the
    // 0xAB pattern.
    EXPECT_EQ(view.show_non_matching_cols, 0);
    EXPECT_EQ(view.rows_sort.sort_type, 1);
    // No open map: the new-map legend flags and the grid layout.
    const uint8_t defaults[HOST_VIEW_LEGEND_FLAGS] = {1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(view.legend_flags, defaults, sizeof defaults), 0);
    EXPECT_EQ(view.decoupled, 0);

    auto r = labels_req(MAP_TWO_FILES, 0);
    int64_t plain_total = 0;
    // A baseline without any of the view's parts: without it, a short result later could come from
    // the data and not from the filters.
    std::vector<std::string> plain = run_labels(r.get(), &plain_total);
    ASSERT_EQ(plain.size(), 10u);

    // The bridge writes straight into the request's arrays and returns how many entries it used.
    // The request then points into view, which must stay alive until the last query below.
    r->range_filter_count = bridge_view_range_filters(&view, r->range_filters);
    r->filter_count = bridge_view_value_filters(&view, r->filters);
    r->sort = bridge_sort(db_, &view.rows_sort);
    r->state_filter = bridge_state_filter(db_, &view);
    ASSERT_EQ(r->range_filter_count, 1);
    EXPECT_EQ(r->range_filters[0].inactive, 0);
    ASSERT_EQ(r->filter_count, 1);
    EXPECT_EQ(r->state_filter.active, 1);
    EXPECT_EQ(r->state_filter.count, 1);
    EXPECT_EQ(r->state_filter.apply_cols, 1);
    // The filter applies to columns, so it carries the database's label-state counter.
    EXPECT_EQ(r->state_filter.label_state_generation, db_label_state_generation(db_));
    r->state_filter = {};  // no label states here: the filter would leave no label

    int64_t total = 0;
    std::vector<std::string> got = run_labels(r.get(), &total);
    // Cherry alone passes the value filter; of its rows only amount 30 is in [5, 30].
    EXPECT_EQ(got, std::vector<std::string>({"Cherry"}));
    EXPECT_EQ(total, 1);
    EXPECT_GT(plain_total, total);

    // Without the value filter the range and the sum order show: the labels with amounts in
    // [5, 30], largest sum first (Cherry's 40 is out).
    r->filter_count = 0;
    std::vector<double> sums;
    got = run_labels(r.get(), &total, &sums);
    EXPECT_EQ(got, std::vector<std::string>({"Cherry", "Banana", "Apple", "Elder", "Grape"}));
    // The sums cover only rows inside the range: Cherry counts 30 and not 70. They fall from 30 to
    // 6, as the sort leaves ascending at 0.
    EXPECT_EQ(sums, std::vector<double>({30, 20, 10, 8, 6}));
}

TEST_F(BridgeTest, TheOpenMapGivesItsLegendFlagsAndLayout)
{
    Workspace w = {};
    uuid_set(w.id, "11111111-1111-4111-8111-111111111111");
    Map m = {};
    map_init_new(&m, "22222222-2222-4222-8222-222222222222");
    m.legend_paint_coupled = 0;
    m.comp_legend_paint_coupled = 1;
    // 3 and 4 differ from each other and from the 0 and 1 of the other flags, so two swapped
    // counts would show in the comparison.
    m.legend_count_mode_decoupled = 3;
    m.comp_legend_count_mode_decoupled = 4;
    // arrput copies the struct, so every change to the map has to come before it goes into the
    // workspace, and the workspace must be complete before it goes into the context.
    arrput(w.maps, m);
    arrput(ctx_->workspaces, w);
    uuid_set(ctx_->current_workspace_id, w.id);
    uuid_set(ctx_->current_map_id, m.id);
    ctx_->view_prefs_loaded = 1;
    MapViewPrefs prefs = {};
    // The preferences are tied to the map by this id.
    snprintf(prefs.map_id, sizeof prefs.map_id, "%s", m.id);
    prefs.decoupled = 1;
    arrput(ctx_->view_prefs, prefs);
    LegendEntry e = {};
    uuid_set(e.state_id, kStateB);
    arrput(ctx_->legend_entries, e);

    HostViewState view = {};
    host_view_state_from_current_view(&view, ctx_);
    // The comparison is by byte position: the count mode 3 belongs in the sixth byte and its comp
    // counterpart 4 in the eighth.
    const uint8_t want[HOST_VIEW_LEGEND_FLAGS] = {0, 1, 1, 0, 0, 3, 0, 4};
    EXPECT_EQ(memcmp(view.legend_flags, want, sizeof want), 0);
    EXPECT_EQ(view.decoupled, 1);
    ASSERT_EQ(view.legend_count, 1);
    EXPECT_STREQ(view.legend[0].state_id, kStateB);
    // The one entry was put in legend_entries, so the comp legend must stay empty.
    EXPECT_EQ(view.comp_legend_count, 0);

    // Another map current that has no record: the defaults again.
    uuid_set(ctx_->current_map_id, "33333333-3333-4333-8333-333333333333");
    // The same view is filled again without clearing it, so flags left over from the first map
    // would be noticed.
    host_view_state_from_current_view(&view, ctx_);
    const uint8_t defaults[HOST_VIEW_LEGEND_FLAGS] = {1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(view.legend_flags, defaults, sizeof defaults), 0);
    EXPECT_EQ(view.decoupled, 0);
}

TEST_F(BridgeTest, StateFilterGoesOverOnlyWhenItFiltersSomething)
{
    const Uuid ids[2] = {"aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa-0000-4000-8000-000000000002"};
    assign_label_state(7);
    const uint64_t counter = db_label_state_generation(db_);
    struct Case {
        const char* name;
        int32_t count;
        uint8_t include_other, rows, cols;
        uint8_t active;
        bool counter;
    };
    // The filter is active when it lists states or includes the others. It carries the counter
    // only if it also applies to an axis: the last case stays active with one state but applies to
    // none, so its counter is 0.
    const Case cases[] = {
        {"nothing listed", 0, 0, 1, 1, 0, false},
        {"states on rows", 2, 0, 1, 0, 1, true},
        {"only the others, on columns", 0, 1, 0, 1, 1, true},
        {"states applied to neither axis", 1, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostViewState view = {};
        view.state_filter = {ids, c.count, c.include_other, c.rows, c.cols};
        DbStateFilterSpec got = bridge_state_filter(db_, &view);
        EXPECT_EQ(got.active, c.active);
        EXPECT_EQ(got.count, c.active ? c.count : 0);
        // Addresses again: the ids are borrowed from the view's filter and not copied.
        for (int32_t i = 0; i < got.count; i++) EXPECT_EQ(got.state_ids[i], (const char*)ids[i]);
        EXPECT_EQ(got.include_other, c.active ? c.include_other : 0);
        // An inactive filter is cleared as a whole: the first case asks for rows, yet apply_rows
        // comes out as 0.
        EXPECT_EQ(got.apply_rows, c.active ? c.rows : 0);
        EXPECT_EQ(got.label_state_generation, c.counter ? counter : 0u);
    }
}
