// ctest-labels: uikit toolkit ui testgaps
#include "toolkit/ui_list.h"

#include "support/ui_harness.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

// Light theme at scale 1 and font 16: gap 8, pad 8, icon_px 20, input_h 36; a section header
// band is 36 high and the scrollbar 6 wide. Rows here are 20 high, so the stride is 28.
struct ListModel {
    // label() hands out c_str() pointers into these strings, so replacing or clearing the vector
    // invalidates every pointer already given to the list.
    std::vector<std::string> labels;
    std::vector<int> groups;  // section of each row
    std::vector<std::string> keys, names;
    int selected = -1;
    // One entry per on_select call, in call order, so tests can tell a missing call from a
    // repeated one.
    std::vector<int> selects;
    std::vector<std::pair<int, int>> moves;
    // Returned by press() for every row; true tells the list that the press is already taken, so
    // it must not start a drag.
    bool consume_press = false;

    // The list takes plain function pointers plus a user pointer, so the callbacks are static and
    // recover the model here. desc.user must therefore point to a ListModel.
    static ListModel* of(void* u) { return static_cast<ListModel*>(u); }
    static const char* label(int32_t r, void* u) { return of(u)->labels[(size_t)r].c_str(); }
    static bool is_sel(int32_t r, void* u) { return of(u)->selected == r; }
    static void select(int32_t r, void* u) { of(u)->selects.push_back(r); }
    // Records the move, then applies it to the labels so the next frame shows the new order. With
    // A, B, C, D and a move from 0 to 2, the index array goes from 0,1,2,3 to 1,2,0,3 and the
    // labels are rebuilt as B, C, A, D.
    static void move(int32_t from, int32_t to, void* u)
    {
        of(u)->moves.push_back({from, to});
        // The panel's own rows are plain records: here an index per label.
        std::vector<std::string>& l = of(u)->labels;
        std::vector<int32_t> order(l.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = (int32_t)i;
        // The helper takes an element size and works on raw storage, which suits integers but not
        // std::string objects; hence the detour through indices.
        ui_reorder_move(order.data(), (int32_t)sizeof(int32_t), (int32_t)order.size(), from, to);
        std::vector<std::string> moved;
        for (int32_t i : order) moved.push_back(l[(size_t)i]);
        l = moved;
    }
    static bool press(int32_t, UiRect, UiVec2, void* u) { return of(u)->consume_press; }
    // The count comes from keys alone, so names must hold as many entries and each value in groups
    // must be below it.
    static int32_t sections(void* u) { return (int32_t)of(u)->keys.size(); }
    static const char* key(int32_t s, void* u) { return of(u)->keys[(size_t)s].c_str(); }
    static const char* name(int32_t s, void* u) { return of(u)->names[(size_t)s].c_str(); }
    static int32_t group(int32_t r, void* u) { return of(u)->groups[(size_t)r]; }
};

// Each ui.frame() runs the panel callback from SetUp, which reads desc afresh. Tests therefore
// change desc, model or state, run a frame, and then inspect the backend's recorded output.
class UiListTest : public ::testing::Test {
protected:
    UiHarness ui;
    UiPanel* panel = nullptr;
    ListModel model;
    UiListDesc desc{};
    UiListState state{};
    UiReorder drag = UI_REORDER_IDLE;
    // Starts at -1 so that a callback that never ran can't be mistaken for an empty list, which
    // measures 0.
    float measured = -1;
    bool in_child = false;

    void SetUp() override
    {
        ui.init(1u << 16, 1u << 22);
        // The callback captures this and recounts the labels on each run, so a test may resize the
        // model between frames without touching desc.count.
        panel = ui.panel("lists", {0, 0, 400, 600}, 0, [this](UiContext* c, UiPanel* p) {
            desc.panel = p;
            desc.count = (int32_t)model.labels.size();
            if (in_child) {
                if (ui_begin_child(c, "rows", UiVec2{300, 300}, true)) {
                    // Inside the scrolled child the list starts at the child's cursor, read again
                    // each frame, rather than at the fixed y of 40. This path leaves measured
                    // alone.
                    desc.rect.y = ui_get_cursor_pos(c).y;
                    ui_list(c, &desc);
                    ui_end_child(c);
                }
                return;
            }
            // Measured before drawing because ui_list can change the state it depends on, for
            // example when a header click collapses a section.
            measured = ui_list_measure(c, &desc);
            ui_list(c, &desc);
        });
        ui_panel_show(panel);
        // A height of 0 is enough for flat lists, which still draw all their rows; grouped tests
        // set h as the visible height.
        desc.rect = UiRect{20, 40, 300, 0};
        desc.row_height = 20;
        desc.label_of = ListModel::label;
        desc.is_selected = ListModel::is_sel;
        desc.on_select = ListModel::select;
        desc.user = &model;
    }
    void rows(int n, const char* prefix = "row ")
    {
        model.labels.clear();
        for (int i = 0; i < n; i++) model.labels.push_back(prefix + std::to_string(i));
    }
    // Gives row i the section groups[i] and switches desc to the grouped callbacks. It leaves
    // state untouched, so collapsed keys, query and scroll carry over from an earlier call in the
    // same test.
    void grouped(const std::vector<int>& groups, int sections)
    {
        model.groups = groups;
        rows((int)groups.size());
        model.keys.clear(), model.names.clear();
        for (int s = 0; s < sections; s++) {
            model.keys.push_back("key-" + std::to_string(s));
            model.names.push_back("group " + std::to_string(s));
        }
        desc.section_count = ListModel::sections;
        desc.group_key = ListModel::key;
        desc.group_name = ListModel::name;
        desc.row_group = ListModel::group;
        desc.state = &state;
    }
    // Matches a whole drawn string, not a part of one: "row 1" is not found by "row 10". Section
    // names are drawn in upper case, so look for "GROUP 0" rather than "group 0".
    bool drawn(const std::string& s) const
    {
        return std::find(ui.backend.texts.begin(), ui.backend.texts.end(), s) != ui.backend.texts.end();
    }
    // Outer rectangles of row chrome in the last frame (drawn in the row border colours).
    std::vector<UiRect> row_rects() const
    {
        const UiTheme* t = ui_theme(&ui.ctx);
        std::vector<UiRect> out;
        for (const UiCmd& c : ui.backend.cmds) {
            if (c.kind != UI_CMD_RECT_ROUNDED) continue;
            uint32_t col = c.as.rect_rounded.color;
            // The height test keeps out other rounded boxes in the same colours, and ties this
            // helper to a row_height of 20.
            if ((col == t->button_border || col == t->button_hover_border) && c.as.rect_rounded.rect.h == 20)
                out.push_back(c.as.rect_rounded.rect);
        }
        return out;
    }
};

// ---- Measure and drawing agree ----------------------------------------------------------

TEST_F(UiListTest, FlatListsDrawExactlyTheHeightTheyMeasure)
{
    for (uint8_t reorder : {0, 1}) {
        SCOPED_TRACE(reorder ? "reorder" : "select");
        desc.reorder = reorder;
        // A select list must have a null reorder_state; leaving it set is fatal, as MisuseIsFatal
        // checks.
        desc.reorder_state = reorder ? &drag : nullptr;
        desc.on_move = ListModel::move;
        rows(7);
        ui.frame();
        std::vector<UiRect> r = row_rects();
        ASSERT_EQ(r.size(), 7u);
        float bottom = 0;
        for (const UiRect& x : r) bottom = std::max(bottom, x.y + x.h);
        EXPECT_FLOAT_EQ(measured, bottom - desc.rect.y);
        // Seven strides less the gap after the last row: 196 - 8 = 188.
        EXPECT_FLOAT_EQ(measured, 7 * 28 - 8);
    }
    // The loop leaves reorder at 1, so this covers the empty reorder list: its height must be 0,
    // not a negative gap.
    rows(0);
    ui.frame();
    EXPECT_EQ(measured, 0.0f);
    EXPECT_TRUE(row_rects().empty());
}

TEST_F(UiListTest, GroupedListMeasureMatchesItsContentAndDecidesTheScrollbar)
{
    // Two sections of 3 and 2 rows, the first collapsed: headers 36 + 16 each, rows 28 each.
    grouped({0, 0, 1, 0, 1}, 2);
    // Collapsed sections are remembered by key, not by index.
    snprintf(state.collapsed[0], sizeof state.collapsed[0], "key-0");
    state.collapsed_count = 1;
    // 104 for the two headers with their gaps plus 56 for rows 2 and 4, so 160: exactly the
    // content height, the largest content that needs no scrollbar.
    desc.rect.h = 2 * (36 + 16) + 2 * 28;
    ui.frame();
    EXPECT_FLOAT_EQ(measured, desc.rect.h);
    EXPECT_FLOAT_EQ(state.content_height, measured);
    EXPECT_TRUE(drawn("GROUP 0"));
    EXPECT_TRUE(drawn("\xE2\x96\xB8"));  // collapsed arrow
    EXPECT_FALSE(drawn("row 0"));
    std::vector<UiRect> r = row_rects();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FLOAT_EQ(r[0].w, 300);  // all of it fits: full width
    // The first visible row sits below the collapsed header, its gap and the second header: y =
    // 128.
    EXPECT_FLOAT_EQ(r[0].y, 40 + 36 + 16 + 36);

    desc.rect.h -= 1;  // one pixel short: rows make room for the scrollbar
    ui.frame();
    r = row_rects();
    ASSERT_FALSE(r.empty());
    // The scrollbar's 6 and a gap of 8 come off the width, leaving 286.
    EXPECT_FLOAT_EQ(r[0].w, 300 - 6 - 8);

    // With one section passing the search there is no header and no section gap.
    grouped({0, 0, 1, 0, 1, 0, 0, 0, 0}, 2);
    // Nine rows are enough for the search field to appear; with fewer the query would be cleared.
    // Only row 2 matches, and it belongs to section 1.
    desc.search = 1;
    desc.rect.h = 400;
    snprintf(state.query, sizeof state.query, "row 2");
    state.query_len = 5;
    ui.frame();
    EXPECT_EQ(ui__list_shown_sections(&ui.ctx, &desc), 1);
    // The 36 here is the search field, followed by its gap and one row stride: 80 in all.
    EXPECT_FLOAT_EQ(measured, 36 + 16 + 28);
    EXPECT_FALSE(drawn("GROUP 1"));
    EXPECT_TRUE(drawn("row 2"));
}

// ---- Long lists -------------------------------------------------------------------------

TEST_F(UiListTest, AFiveThousandRowGroupedListScrollsToItsLastRowDrawingOnlyWhatIsInView)
{
    grouped(std::vector<int>(5000, 0), 1);
    desc.rect.h = 300;
    // Far past the end on purpose: the list must clamp it to content less view, 140000 - 300 =
    // 139700.
    state.scroll = 1e9f;
    ui.frame();
    EXPECT_FLOAT_EQ(state.content_height, 5000 * 28);
    EXPECT_FLOAT_EQ(state.scroll, 5000 * 28 - 300);
    EXPECT_TRUE(drawn("row 4999"));
    EXPECT_FALSE(drawn("row 4980"));
    // From offset 139700 the first row touching the view is 4989 (139700 / 28 is about 4989.3), so
    // about 11 rows are in view and the bound leaves some slack.
    EXPECT_LT(row_rects().size(), 14u);

    // The wheel scrolls back up one stride at a time.
    ui.mouse(100, 100);
    ui.in.wheel = 3;
    ui.frame();
    EXPECT_FLOAT_EQ(state.scroll, 5000 * 28 - 300 - 3 * 28);
}

TEST_F(UiListTest, AFiveThousandRowSelectListInAScrolledRegionReachesItsLastRow)
{
    rows(5000);
    in_child = true;
    ui.frame();  // measures the region's content
    ui.mouse(100, 100);
    // Negative wheel values scroll down; this one is far more than 5000 rows need, so the region
    // stops at its end.
    ui.in.wheel = -1e6f;
    ui.frame();
    EXPECT_TRUE(drawn("row 4999"));
    EXPECT_FALSE(drawn("row 0"));
    EXPECT_LT(ui.backend.texts.size(), 20u);

    // A click on the last row selects it.
    ui.press(100, 9 + 300 - 10);
    // A select list reports the row in the frame of the press, without waiting for a release. A
    // reorder list can't, since the press may become a drag.
    ui.frame();
    ASSERT_EQ(model.selects.size(), 1u);
    EXPECT_EQ(model.selects[0], 4999);
}

// ---- Reorder ----------------------------------------------------------------------------

class UiListReorder : public UiListTest {
protected:
    void SetUp() override
    {
        // The base must run first: it builds the panel and fills the desc fields that the lines
        // below extend.
        UiListTest::SetUp();
        desc.reorder = 1;
        desc.reorder_state = &drag;
        desc.on_move = ListModel::move;
        desc.on_press = ListModel::press;
        model.labels = {"A", "B", "C", "D"};
    }
    // The vertical centre of slot i: list top 40, stride 28, half a row 10. Slot 2 gives 106.
    float row_y(int i) const { return 40 + 28 * i + 10; }
};

TEST_F(UiListReorder, DraggingRowZeroOverSlotTwoMovesItThere)
{
    ui.press(100, row_y(0));
    ui.frame();
    // A move of one stride, 28 px, turns the press into a drag; the 3 px in the next test does
    // not.
    ui.mouse(100, row_y(1));
    ui.frame();
    EXPECT_TRUE(ui_reorder_active(&drag));
    EXPECT_EQ(ui.backend.cursors.back(), UI_CURSOR_GRABBING);
    ui.mouse(100, row_y(2));
    ui.frame();
    // The slot is the row's final index: A ends up third, after C.
    EXPECT_EQ(drag.drop_slot, 2);
    ui.release();
    ui.frame();
    // on_move fires once, on release, and not for the slots passed on the way.
    ASSERT_EQ(model.moves.size(), 1u);
    EXPECT_EQ(model.moves[0], std::make_pair(0, 2));
    EXPECT_EQ(model.labels, (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_TRUE(model.selects.empty());
    EXPECT_TRUE(ui_reorder_idle(&drag));
}

TEST_F(UiListReorder, ClickSelectsDropOnOwnSlotDoesNothingAndAConsumedPressStartsNoDrag)
{
    // A press and release that moves 3 px is a click.
    ui.press(100, row_y(1));
    ui.frame();
    ui.mouse(103, row_y(1));
    ui.release();
    ui.frame();
    EXPECT_EQ(model.selects, std::vector<int>{1});
    EXPECT_TRUE(model.moves.empty());
    // The flash is looked up by the row's rectangle: row 1 starts at 40 + 28 = 68.
    EXPECT_GT(ui_flash_alpha(&ui.ctx, UiRect{20, 68, 300, 20}), 0.0f);

    // Dragged away and back to its own slot: nothing.
    ui.press(100, row_y(1));
    ui.frame();
    ui.mouse(100, row_y(3));
    ui.frame();
    // Near the centre of slot 1 again, so the drop slot equals the row's own index and on_move
    // must not be called.
    ui.mouse(100, row_y(1) + 2);
    ui.frame();
    ui.release();
    ui.frame();
    EXPECT_TRUE(model.moves.empty());
    // Still the one selection from the click above: a drag that ends where it began does not count
    // as a click.
    EXPECT_EQ(model.selects.size(), 1u);

    model.consume_press = true;
    ui.press(100, row_y(0));
    ui.frame();
    ui.mouse(100, row_y(3));
    ui.frame();
    EXPECT_FALSE(ui_reorder_active(&drag));
    ui.release();
    ui.frame();
    EXPECT_TRUE(model.moves.empty());
}

TEST_F(UiListReorder, AReleaseTheListNeverSawDoesNotLeaveADragRunning)
{
    ui.press(100, row_y(0));
    ui.frame();
    ui.mouse(100, row_y(2));
    ui.frame();
    ASSERT_TRUE(ui_reorder_active(&drag));
    // The panel is hidden while the button goes up, then shown again.
    ui_panel_hide(panel);
    ui.release();
    ui.frame();
    ui_panel_show(panel);
    // The list runs again with the button already up, so it must drop the stale drag without
    // applying the move.
    ui.frame();
    EXPECT_TRUE(ui_reorder_idle(&drag));
    ui.press(100, row_y(3));  // a new press is a new click, not a fatal second press
    ui.frame();
    ui.release();
    ui.frame();
    EXPECT_EQ(model.selects, std::vector<int>{3});
    EXPECT_TRUE(model.moves.empty());
}

// ---- Grouped: search and sections -------------------------------------------------------

TEST(UiListSearch, MatchesAsciiCaseInsensitiveSubstrings)
{
    ListModel m;
    m.labels = {"Cab", "ABC", "xaBy", "a b", "b"};
    UiListState st{};
    snprintf(st.query, sizeof st.query, "ab");
    st.query_len = 2;
    UiListDesc d{};
    d.label_of = ListModel::label;
    d.state = &st;
    d.user = &m;
    // "a b" fails because the space breaks the substring, and "b" because it is shorter than the
    // query.
    const bool want[] = {true, true, true, false, false};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(m.labels[(size_t)i]);
        EXPECT_EQ(ui__list_row_matches(&d, i), want[i]);
    }
    // The buffer still holds "ab"; query_len alone decides, and an empty query matches every row.
    st.query_len = 0;
    EXPECT_TRUE(ui__list_row_matches(&d, 3));
}

TEST_F(UiListTest, SearchFieldAppearsFromNineRowsAndAQueryExpandsCollapsedSections)
{
    grouped({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    desc.search = 1;
    desc.rect.h = 500;
    snprintf(state.query, sizeof state.query, "leftover");
    state.query_len = 8;
    ui.frame();
    EXPECT_FALSE(drawn("Search"));
    // Otherwise a query the user can neither see nor edit would go on hiding all eight rows.
    EXPECT_EQ(state.query_len, 0u);  // cleared without a field

    grouped({0, 0, 0, 0, 1, 1, 1, 1, 1}, 2);
    // Section 1 holds rows 4 to 8, so row 8 shows whether it is expanded.
    snprintf(state.collapsed[0], sizeof state.collapsed[0], "key-1");
    state.collapsed_count = 1;
    ui.frame();
    EXPECT_TRUE(drawn("Search"));
    EXPECT_FALSE(drawn("row 8"));
    snprintf(state.query, sizeof state.query, "row");
    state.query_len = 3;
    ui.frame();
    EXPECT_TRUE(drawn("row 8"));  // a query shows every section expanded
    // and measures it so: the collapsed section counts with its matching rows.
    float searched = measured, searched_rows = state.content_height;
    // The same query with nothing collapsed is the reference: both heights must equal those taken
    // with key-1 collapsed.
    state.collapsed_count = 0;
    ui.frame();
    EXPECT_FLOAT_EQ(measured, searched);
    EXPECT_FLOAT_EQ(state.content_height, searched_rows);
    // Raising the count is enough to collapse the section again, because collapsed[0] still holds
    // "key-1".
    state.collapsed_count = 1;
    state.query_len = 0;
    state.query[0] = '\0';
    ui.frame();
    EXPECT_FALSE(drawn("row 8"));
}

TEST_F(UiListTest, HeaderClicksToggleSectionsAndOnlySixtyFourAreRemembered)
{
    grouped({0, 1, 1}, 2);
    desc.rect.h = 500;
    ui.press(100, 40 + 10);  // the first header band
    ui.frame();
    // The toggle happens in the frame of the press; the release that follows only readies the next
    // click.
    EXPECT_EQ(state.collapsed_count, 1);
    EXPECT_STREQ(state.collapsed[0], "key-0");
    ui.release();
    ui.frame();
    EXPECT_FALSE(drawn("row 0"));
    ui.press(100, 40 + 10);
    ui.frame();
    EXPECT_EQ(state.collapsed_count, 0);
    ui.release();
    ui.frame();
    EXPECT_TRUE(drawn("row 0"));

    // Full: stale keys of gone sections stay, and a further collapse is not remembered.
    for (int i = 0; i < UI_LIST_COLLAPSED_MAX; i++)
        snprintf(state.collapsed[i], sizeof state.collapsed[i], "gone-%d", i);
    // Every slot is taken by a key that matches no current section, so key-0 has nowhere to go and
    // its section stays expanded.
    state.collapsed_count = UI_LIST_COLLAPSED_MAX;
    ui.press(100, 40 + 10);
    ui.frame();
    EXPECT_EQ(state.collapsed_count, UI_LIST_COLLAPSED_MAX);
    ui.release();
    ui.frame();
    EXPECT_TRUE(drawn("row 0"));
}

TEST_F(UiListTest, GroupedListWithoutOnSelectDrawsBareLabelsAndManySectionsAreFine)
{
    std::vector<int> groups;
    for (int i = 0; i < 300; i++) groups.push_back(i % 100);  // more sections than any fixed table
    grouped(groups, 100);
    // Without on_select the rows lose their button chrome, but their text is still drawn.
    desc.on_select = nullptr;
    desc.rect.h = 500;
    ui.frame();
    EXPECT_TRUE(row_rects().empty());
    EXPECT_TRUE(drawn("row 0"));
    EXPECT_TRUE(drawn("GROUP 0"));
    // 5200 for a hundred headers with gaps plus 8400 for the rows: 13600.
    EXPECT_FLOAT_EQ(state.content_height, 100 * (36 + 16) + 300 * 28);
}

TEST_F(UiListTest, ListsGivenNoWidthBySqueezedPanelsDrawNothingAndDoNotStop)
{
    desc.rect.w = -5;  // a panel shrunk by its grip below its content inset
    rows(3);
    // This point lies at the list's left edge, 10 px below its top, where row 0 would be if the
    // list had a width.
    ui.press(20, 50);
    ui.frame();  // select
    EXPECT_TRUE(model.selects.empty());
    desc.reorder = 1;
    desc.reorder_state = &drag;
    desc.on_move = ListModel::move;
    ui.frame();
    EXPECT_TRUE(ui_reorder_idle(&drag));
    // Reorder has to be switched off before grouping, since a grouped list that reorders is fatal.
    desc.reorder = 0;
    desc.reorder_state = nullptr;
    // Twenty rows bring in the search field, and their 560 px overflow the height of 100, so the
    // scrollbar path meets the negative width as well.
    grouped(std::vector<int>(20, 0), 1);
    desc.search = 1;
    desc.rect.h = 100;
    ui.frame();
    EXPECT_TRUE(model.selects.empty());
}

TEST_F(UiListTest, MisuseIsFatal)
{
    desc.row_height = 0;
    // EXPECT_DEATH runs the frame in a child process and matches its stderr, so this process goes
    // on with desc unchanged and each case below edits the one before.
    EXPECT_DEATH(ui.frame(), "ui_list: non-positive row height");
    // Made valid again, or the row height check would hide the next failure.
    desc.row_height = 20;
    desc.reorder_state = &drag;
    EXPECT_DEATH(ui.frame(), "ui__list_flat_select: reorder set on select list");
    desc.reorder = 1;
    desc.on_move = nullptr;
    EXPECT_DEATH(ui.frame(), "ui__list_flat_reorder: on_move NULL");
    grouped({0}, 1);
    desc.reorder = 1;
    EXPECT_DEATH(ui.frame(), "ui_list: grouped list cannot reorder");
}
