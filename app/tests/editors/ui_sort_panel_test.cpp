// ctest-labels: filtersort editors
// The sort panel headless over a real application database, a real data file and the real sort
// engine: opening on an axis sort, the "Order by" clicks, the column and state rows, the bands
// (numbers held to 0..100, duplicate names) and a heading retarget.
#include "editors/ui_sort_panel.h"

#include "maps/maps.h"
#include "queries/db_query_cells.h"
#include "states/states.h"
#include "support/filter_panels_fixture.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Each test starts with a current map whose two axes both take their labels from the "name" column
// of regions.csv. A test puts a SortSpec in place, shows the panel and reads the outcome from
// sort_edit_get(), the sop_ accessors or the drawn commands. Some tests go through clicks and
// typed keys, others call the panel's row and type handlers directly.
class SortPanel : public FilterPanelsTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the lines below already use its harness `p` and its
        // `ctx`.
        FilterPanelsTest::SetUp();
        db_queries_register_worker_jobs();
        ui_sort_panel_init(&p.h.ctx);
        // Seventy bytes, so that a copy cut to 63 bytes is a different string and names no column.
        long_name = std::string(70, 'n');
        // Five columns, of which three are number columns: the Sum list is expected to show three
        // rows and the Group list all five.
        file = add_csv("regions.csv", "key,name,budget,staff," + long_name + "\nk1,A,1,2,3\nk2,B,4,5,6\n",
                       "budget:1 staff:1 " + long_name + ":1");
        clear_and_get_all_files();
        Map* m = new_keyed_map(file, "name", file, "name");
        ASSERT_TRUE(m);
        uuid_set(ctx->current_map_id, m->id);
    }
    void TearDown() override
    {
        ui_sort_panel_hide();
        FilterPanelsTest::TearDown();
    }
    // The index is padded to twelve digits, so state 3 gets an id ending in 000000000003 and each
    // id has the usual 36 characters. Numbering restarts at 0 on each call, so a second call in
    // one test would repeat ids. The states go into ctx->states only, not into the database.
    void add_states(int n)
    {
        for (int i = 0; i < n; i++) {
            State s = {};
            snprintf(s.id, sizeof s.id, "5a7e0000-0000-4000-8000-%012d", i);
            s.name = create_text_from_char_string(("S" + std::to_string(i)).c_str());
            arrput(ctx->states, s);
        }
    }
    // The rows button's opening: the current rows sort becomes the edited one.
    void open_rows(const SortSpec& rows_sort)
    {
        ctx->rows_sort = rows_sort;
        *sort_edit_get() = ctx->rows_sort;
        // The edited sort has to be in place before this call, since opening already checks it: an
        // attribute that names no listed column is cleared without a click. Axis 1 is the rows.
        g_sort_panel_hooks.show(1, true);
        p.h.frame();
    }
    // Kind 1 is an axis sort, as opposed to kind 2, a heading sort. Everything not set here stays
    // zero, so the sort starts with no states and with empty bands.
    static SortSpec sort_of(int type, const char* attribute = "")
    {
        SortSpec s = {};
        s.sort_type = type;
        s.label_sort_type = 1;
        s.attribute = create_text_from_char_string(attribute);
        return s;
    }
    // Fills one slot only. The others keep the zero value and empty name from sort_of, which lets
    // a test leave gaps between bands.
    static void band(SortSpec* s, int i, const char* label, int64_t value)
    {
        s->bands[i].label = create_text_from_char_string(label);
        s->bands[i].value = value;
    }
    std::vector<std::string> attr_rows()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < sop_attr_row_count(); i++) out.push_back(sop_attr_row(i));
        return out;
    }
    std::string file, long_name;
};

}  // namespace

TEST_F(SortPanel, OpensOnTheRowsCountSortWithItsBandsAndCountAgainTurnsItOff)
{
    SortSpec s = sort_of(SORT_TYPE_COUNT);
    band(&s, 0, "Top", 50);
    band(&s, 1, "Middle", 30);
    open_rows(s);
    EXPECT_TRUE(p.shows("Sort rows"));
    // Either spelling passes, so the test does not depend on whether the title is drawn in
    // capitals.
    EXPECT_TRUE(p.shows("Percentage bands") || p.shows("PERCENTAGE BANDS"));
    // The third band was never set, so it must read as "0" with an empty name.
    const char* want[3][2] = {{"50", "Top"}, {"30", "Middle"}, {"0", ""}};
    for (int b = 0; b < 3; b++) {
        EXPECT_STREQ(sop_band_number_text(b), want[b][0]);
        EXPECT_STREQ(sop_band_name_text(b), want[b][1]);
    }
    // Count is already the active type, so this click switches it off instead of choosing it.
    p.click("Count");
    EXPECT_EQ(sort_edit_get()->sort_type, SORT_TYPE_NONE);
    EXPECT_EQ(sort_edit_get()->bands[0].value, 50) << "turning the type off keeps the bands";
}

TEST_F(SortPanel, ATypeClickClearsWhatTheNewTypeCannotUse)
{
    add_states(2);
    // The last two fields are what must be left of a Sum sort after the switch: the first band's
    // value and the number of states. Count uses bands too and keeps the 40, Rank drops the bands
    // but keeps both states, and Group drops both.
    struct Case {
        const char* name;
        int to;
        int64_t band_kept;
        int32_t states_kept;
    } cases[] = {
        {"Sum to Rank", SORT_TYPE_RANK, 0, 2},
        {"Sum to Count", SORT_TYPE_COUNT, 40, 2},
        {"Sum to Group", MAP_SORT_TYPE_COLUMN_VALUE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for every case, because the previous click has already changed the edited sort.
        SortSpec s = sort_of(SORT_TYPE_SUM, "budget");
        band(&s, 0, "High", 40);
        uuid_set(s.state_ids[0], ctx->states[0].id);
        uuid_set(s.state_ids[1], ctx->states[1].id);
        s.state_count = 2;
        open_rows(s);
        sop_type_click(c.to);
        const SortSpec* e = sort_edit_get();
        EXPECT_EQ(e->sort_type, c.to);
        EXPECT_STREQ(e->attribute.buffer, "") << "a new type starts without a column";
        EXPECT_EQ(e->bands[0].value, c.band_kept);
        EXPECT_STREQ(sop_band_number_text(0), c.band_kept ? "40" : "0");
        EXPECT_EQ(e->state_count, c.states_kept);
    }
}

TEST_F(SortPanel, SumListsNumberColumnsWholeAndClearsAnAttributeThatNamesNone)
{
    // `kept` tells whether the attribute must survive opening. `rows` depends on the type alone: a
    // bad attribute is cleared but does not shorten the list of columns.
    struct Case {
        const char* name;
        int type;
        std::string attribute;
        size_t rows;
        bool kept;
    } cases[] = {
        {"sum on a number", SORT_TYPE_SUM, "budget", 3, true},
        {"sum on the whole long name", SORT_TYPE_SUM, long_name, 3, true},
        {"sum on a name cut to 63 bytes", SORT_TYPE_SUM, long_name.substr(0, 63), 3, false},
        {"sum on a text column", SORT_TYPE_SUM, "name", 3, false},
        {"group on a text column", MAP_SORT_TYPE_COLUMN_VALUE, "name", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_rows(sort_of(c.type, c.attribute.c_str()));
        EXPECT_EQ(attr_rows().size(), c.rows);
        EXPECT_EQ(std::string(sort_edit_get()->attribute.buffer), c.kept ? c.attribute : "");
    }
    open_rows(sort_of(SORT_TYPE_SUM));
    EXPECT_EQ(attr_rows(), (std::vector<std::string>{"budget", "staff", long_name}));
    // Row 2 is the long name, as the list checked just above shows.
    sop_attr_on_select(2, nullptr);
    EXPECT_EQ(std::string(sort_edit_get()->attribute.buffer), long_name) << "the sort carries the whole name";
}

TEST_F(SortPanel, SeventyStatesGiveSixtyFourRowsTheSortsOwnFirstAndDragsReorderOnlySelectedOnes)
{
    add_states(70);
    SortSpec s = sort_of(MAP_SORT_TYPE_STATE);
    // State 10 is put before state 3, against their order in ctx->states, so the row checks can
    // tell the sort's own order from the list's order.
    uuid_set(s.state_ids[0], ctx->states[10].id);
    uuid_set(s.state_ids[1], ctx->states[3].id);
    s.state_count = 2;
    open_rows(s);
    ASSERT_EQ(sop_state_row_count(), SOP_STATE_ROWS_MAX);
    EXPECT_STREQ(sop_state_row_id(0), ctx->states[10].id);
    EXPECT_STREQ(sop_state_row_id(1), ctx->states[3].id);
    EXPECT_TRUE(sop_state_row_selected(0) && sop_state_row_selected(1));
    // After the selected rows come the unselected states in list order, starting with state 0.
    EXPECT_STREQ(sop_state_row_id(2), ctx->states[0].id);
    EXPECT_FALSE(sop_state_row_selected(2));
    sop_state_on_move(2, 0, nullptr);  // an unselected state above the selected ones
    EXPECT_STREQ(sort_edit_get()->state_ids[0], ctx->states[10].id);
    EXPECT_EQ(sort_edit_get()->state_count, 2);
    // The first move did change the rows on screen, to states 0, 10, 3. Row 2 is therefore now
    // state 3, and moving it to row 1 puts it above state 10, which reverses the sort's order.
    sop_state_on_move(2, 1, nullptr);  // the second selected state above the first
    EXPECT_STREQ(sort_edit_get()->state_ids[0], ctx->states[3].id);
    EXPECT_STREQ(sort_edit_get()->state_ids[1], ctx->states[10].id);
}

TEST_F(SortPanel, TheFloorIsTheContentWithinSixTenthsOfTheWindow)
{
    add_states(70);
    // Six tenths of 3000 is 1800, more than the content needs, so the height measured here is the
    // content's own. At a window height of 300 the limit becomes 180 and takes over.
    ui_kit_testing_set_window_size(1280, 3000);
    open_rows(sort_of(MAP_SORT_TYPE_STATE));
    float content = ui_panel_rect(ui_sort_panel()).h;
    ASSERT_GT(content, 180.0f);
    ASSERT_LT(content, 1800.0f) << "a tall window leaves the content's own floor";
    ui_kit_testing_set_window_size(1280, 300);
    p.h.frame();
    EXPECT_FLOAT_EQ(ui_panel_rect(ui_sort_panel()).h, 180.0f);
    // Growing the window again must restore the full height, so the limit may not overwrite the
    // measured content height.
    ui_kit_testing_set_window_size(1280, 3000);
    p.h.frame();
    EXPECT_FLOAT_EQ(ui_panel_rect(ui_sort_panel()).h, content);
}

TEST_F(SortPanel, BandNumbersAreHeldToAHundredAndAppliedInTheFrameTheyAreTyped)
{
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"", 0}, {"25", 25}, {"100", 100}, {"101", 100}, {"0000000000000000000000000000042", 42},
                 {"9999999999999999999999999999999", 100}};
    // The long inputs separate value from length: 31 digits that are mostly leading zeros still
    // give 42, while 31 nines, far beyond what an int64_t can hold, must end at 100 and not wrap
    // around.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sop_band_value_from_text(c.text), c.value);
    }
    open_rows(sort_of(SORT_TYPE_COUNT));
    // This only makes sure that a "0" was drawn at all. The loop then replaces it with the first
    // one in draw order, which belongs to band 0.
    const UiCmd* hint = p.last_text("0");
    ASSERT_TRUE(hint);
    // The first number field: the first "0" hint drawn.
    for (const UiCmd& c : p.h.backend.cmds)
        if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == "0") {
            hint = &c;
            break;
        }
    // The text's y is its baseline, so going up two units lands on the digit itself and thus
    // inside the field.
    p.h.click(hint->as.text.x + 1.0f, hint->as.text.y - 2.0f);
    p.h.in.keys[0] = UI_KEY_END;
    p.h.in.key_count = 1;
    p.h.frame();
    // Each key press gets a frame of its own, and key_count is set again every time. End followed
    // by two backspaces removes up to two characters, so typing starts from an empty field.
    for (int i = 0; i < 2; i++) {
        p.h.in.keys[0] = UI_KEY_BACKSPACE;
        p.h.in.key_count = 1;
        p.h.frame();
    }
    p.type("25");
    EXPECT_EQ(sort_edit_get()->bands[0].value, 25);
    // These digits are added after the "25" already there, and the combined number is what gets
    // held to 100.
    p.type("9999999999999999999999999999");
    EXPECT_EQ(sort_edit_get()->bands[0].value, 100);
    EXPECT_STREQ(sop_band_number_text(0), "100") << "the field shows the held value";
}

TEST_F(SortPanel, BandsShowOnlyForAxisSumAndCountAndWarnOfSharedNames)
{
    SortSpec s = sort_of(SORT_TYPE_SUM, "budget");
    band(&s, 0, "Top", 10);
    // The shared name sits in bands 0 and 2 with an unnamed band between them, so comparing
    // neighbours alone would miss it.
    band(&s, 2, "Top", 20);
    open_rows(s);
    EXPECT_TRUE(sop_bands_share_a_name());
    EXPECT_TRUE(p.shows(SOP_MSG_DUPLICATE_1) && p.shows(SOP_MSG_DUPLICATE_2));
    SortSpec empty_names = sort_of(SORT_TYPE_COUNT);
    open_rows(empty_names);
    EXPECT_FALSE(sop_bands_share_a_name()) << "empty names are no duplicates";
    // A heading retarget: kind 2 keeps its heading, and a heading sort has no bands.
    SortSpec h = sort_of(SORT_TYPE_SUM, "budget");
    h.label_sort_type = 2;
    uuid_set(h.heading_id, "4ead0000-0000-4000-8000-000000000001");
    *sort_edit_get() = h;
    // The panel is already open and is only pointed at another sort. open_rows would not do here,
    // as it would also write the heading sort into ctx->rows_sort.
    g_sort_panel_hooks.show(1, false);
    p.h.frame();
    EXPECT_EQ(sort_edit_get()->label_sort_type, 2);
    EXPECT_TRUE(g_sort_panel_hooks.edits_axis(1));
    EXPECT_FALSE(g_sort_panel_hooks.edits_axis(2));
    EXPECT_TRUE(p.shows("Sort rows"));
    // This text belongs to the band rows, so its absence shows that the bands are gone although
    // the type is still Sum.
    EXPECT_FALSE(p.shows("Name this band"));
}

// With nothing but the kind buttons, the panel still holds them whole: its floor counts the
// header as drawn (band, rule and gaps), not the band alone.
TEST_F(SortPanel, TheKindButtonsFitInsideTheFloor)
{
    ui_kit_testing_set_window_size(1280, 800);
    open_rows(sort_of(0));
    p.h.frame();
    UiRect pr = ui_panel_rect(ui_sort_panel());
    const UiTheme* t = ui_theme(&p.h.ctx);
    int seen = 0;
    for (const UiCmd& c : p.h.backend.cmds) {
        if (c.kind != UI_CMD_TEXT) continue;
        std::string text(c.as.text.str, c.as.text.len);
        if (text != "Sum" && text != "Group") continue;
        seen++;
        // Below the baseline lie the button's lower padding and the panel's own.
        EXPECT_LT(c.as.text.y + t->pad, pr.y + pr.h - t->pad) << text;
    }
    // Without this count the test would also pass when neither button was drawn.
    EXPECT_EQ(seen, 2);
}
