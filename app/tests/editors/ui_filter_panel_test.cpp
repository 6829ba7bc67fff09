// ctest-labels: filtersort editors
// The filter panel headless over a real application database, real data files and the real
// filter engine: its sections with and without a map, one and two data files, whole column
// names behind cut labels, the extra height shared by hidden lines, and the "Apply to" toggles.
#include "editors/ui_filter_panel.h"

#include "maps/maps.h"
#include "states/states.h"
#include "support/filter_panels_fixture.h"

#include <stb/stb_ds.h>

#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

class FilterPanel : public FilterPanelsTest {
protected:
    void SetUp() override
    {
        FilterPanelsTest::SetUp();
        ui_filter_panel_init(&p.h.ctx);
        long_name = std::string(70, 'b');
        rows = add_csv("rows.csv", "key,region," + long_name + "\nk1,North,1\n", long_name + ":1");
        cols = add_csv("cols.csv", "key,c1,c2,c3,c4,c5,c6,c7\nk1,1,2,3,4,5,6,7\n");
        clear_and_get_all_files();
        State s = {};
        snprintf(s.id, sizeof s.id, "5a7e0000-0000-4000-8000-000000000001");
        s.name = create_text_from_char_string("Urgent");
        arrput(ctx->states, s);
    }
    void TearDown() override
    {
        ui_filter_panel_hide();
        FilterPanelsTest::TearDown();
    }
    void open_map(const std::string& col_file)
    {
        Map* m = new_keyed_map(rows, "region", col_file, "c1");
        ASSERT_TRUE(m);
        m->row_common_key = create_text_from_char_string("key");
        uuid_set(ctx->current_map_id, m->id);
        load_current_filters_from_map();
    }
    void show()
    {
        ui_filter_panel_sync_from_map();
        ui_filter_panel_show();
        p.h.frame();
    }
    // Distinct lines of the attribute list drawn inside its clip: the texts between the clip
    // that opens after the "Row Data:" caption's section and its close, counted by baseline.
    int attr_lines_in_view() const
    {
        const std::vector<UiCmd>& cmds = p.h.backend.cmds;
        const UiCmd* row_data = p.last_text("Row Data:");
        if (!row_data) return -1;
        UiRect clip = {};
        std::set<float> in_view;
        bool inside = false;
        for (const UiCmd& c : cmds) {
            if (c.kind == UI_CMD_SCISSOR_PUSH) {
                clip = c.as.scissor.rect;
                inside = false;
            }
            if (&c == row_data) inside = true;
            if (c.kind == UI_CMD_SCISSOR_POP && inside) break;
            if (inside && c.kind == UI_CMD_TEXT && c.as.text.y > clip.y && c.as.text.y < clip.y + clip.h)
                in_view.insert(c.as.text.y);
        }
        return (int)in_view.size();
    }
    std::string rows, cols, long_name;
};

}  // namespace

TEST_F(FilterPanel, WithoutAMapEverySectionButAttributesIsDrawn)
{
    show();
    EXPECT_EQ(fp_attr_lines(), 0);
    EXPECT_FALSE(p.shows("ATTRIBUTES"));
    for (const char* s : {"FILTER BY STATE", "APPLY TO", "SHOW NON-MATCHING", "Urgent", "Other"}) EXPECT_TRUE(p.shows(s)) << s;
    arrfree(ctx->states);
    p.h.frame();
    EXPECT_FALSE(p.shows("FILTER BY STATE")) << "a user without states";
    EXPECT_TRUE(p.shows("APPLY TO"));
}

TEST_F(FilterPanel, OneFileListsOneColumnAndALongNameIsCutOnScreenOnly)
{
    open_map(rows);
    show();
    EXPECT_EQ(fp_attr_lines(), 3);
    EXPECT_FALSE(p.shows("Row Data:"));
    EXPECT_TRUE(p.shows(long_name.substr(0, FP_LABEL_BYTES)));
    EXPECT_EQ(std::string(fp_attr_name(0, 2)), long_name);
    // Its label is wider than the button and drawn centred past its left edge: press the
    // button's middle, in the window's centre where the panel sits.
    const UiCmd* cut = p.last_text(long_name.substr(0, FP_LABEL_BYTES));
    ASSERT_TRUE(cut);
    p.h.click(640.0f, cut->as.text.y - 4.0f);
    const FvpTarget* t = fvp_target();
    EXPECT_EQ(std::string(t->attr_name.buffer), long_name) << "the values panel gets the whole name";
    EXPECT_EQ(t->axis, 0);
    EXPECT_STREQ(t->common_key.buffer, "key");
    ASSERT_GT(fvp_list()->count, 0) << "the whole name matches the column's rows";
    EXPECT_STREQ(fvp_list()->values[0], "1.0");
}

TEST_F(FilterPanel, TwoFilesGiveACaptionsLineAndARangeOnlyAttributeShowsOn)
{
    open_map(cols);
    set_range_filter(cols.c_str(), "c3", "2", "", 1);
    show();
    EXPECT_EQ(fp_attr_count(0), 3);
    EXPECT_EQ(fp_attr_count(1), 8);
    EXPECT_EQ(fp_attr_lines(), 9);
    EXPECT_TRUE(p.shows("Row Data:") && p.shows("Column Data:"));
    // The list's clip holds six of the nine lines; the rest wait for the scroll.
    EXPECT_EQ(attr_lines_in_view(), FP_VISIBLE_LINES);
    EXPECT_TRUE(attr_has_filter(cols.c_str(), "c3"));
    EXPECT_FALSE(attr_has_filter(rows.c_str(), "c3")) << "another data file";
}

TEST_F(FilterPanel, ExtraHeightGoesToTheListsByTheirHiddenLines)
{
    float a = 0.0f, s = 0.0f;
    fp_list_overflow(60.0f, 16, 8, 10.0f, &a, &s);  // 10 and 2 hidden lines
    EXPECT_FLOAT_EQ(a, 50.0f);
    EXPECT_FLOAT_EQ(s, 10.0f);
    fp_list_overflow(500.0f, 16, 8, 10.0f, &a, &s);  // capped at the overflow: every line shows
    EXPECT_FLOAT_EQ(a, 100.0f);
    EXPECT_FLOAT_EQ(s, 20.0f);
    fp_list_overflow(60.0f, 6, 3, 10.0f, &a, &s);
    EXPECT_FLOAT_EQ(a + s, 0.0f);
}

TEST_F(FilterPanel, OtherClickedTwiceRestoresTheFlagAndReloadsEachTime)
{
    open_map(rows);
    show();
    uint8_t first = pending_state_filter()->include_other;
    p.click("Other");
    EXPECT_NE(pending_state_filter()->include_other, first);
    sort_filter_testing_set_clock(2000.0);
    p.click("Other");
    EXPECT_EQ(pending_state_filter()->include_other, first);
    EXPECT_TRUE(ui_filter_panel_is_visible());
}

// The last row ("Show non-matching") stays whole inside the panel: its floor counts the
// header's whole block, not the header's height alone.
TEST_F(FilterPanel, TheLastRowFitsInsideTheFloor)
{
    open_map(cols);
    show();
    p.h.frame();
    UiRect pr = ui_panel_rect(ui_filter_panel());
    const UiCmd* last = p.last_text("Columns");
    ASSERT_TRUE(last);
    // Below the baseline lie the button's lower padding and the panel's own.
    const UiTheme* t = ui_theme(&p.h.ctx);
    EXPECT_LT(last->as.text.y + t->pad, pr.y + pr.h - t->pad);
}
