// ctest-labels: mapcreate panelshape
// The add-map panel headless over a registry of its own: when "+ Map" is enabled (the rules as
// one table), the map-name warning and the empty axis's collision line, the matrix key list
// that an attribute change takes away, the 127 files offered, the lists' wheel step, clicks on
// the source lists, and the commit only through the frame loop's step.
#include "panels/ui_add_map_panel.h"

#include "core/qel_crypto.h"
#include "panels/files.h"
#include "panels/ui_map_create.h"
#include "shell/g3_testing.h"
#include "support/panel_shape_harness.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <initializer_list>
#include <string>

namespace {

class AddMapPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        files_shutdown();
        add_map_pending_clear();
        p.init();
        ui_add_map_panel_init(&p.h.ctx);
    }
    void TearDown() override
    {
        files_shutdown();
        add_map_pending_clear();
        ui_state = UI_STATE_WORKSPACE;
        p.done();
        g3_testing_reset();
    }
    // A data file of the local registry (the current workspace's, no host joined).
    std::string file(const char* name, std::initializer_list<const char*> columns)
    {
        DataFile* f = add_new_file();
        qel_uuid_v4(f->id);
        f->name = create_text_from_char_string(name);
        for (const char* c : columns) snprintf(f->columns[f->column_count++].name, DATA_FILE_COLUMN_NAME_CAP, "%s", c);
        return f->id;
    }
    void open()
    {
        add_map_pending_clear();
        ui_add_map_panel_show();
        p.h.frame();
    }
    void axis(int which, const std::string& id, const char* attribute)
    {
        if (id.empty())
            add_map_set_axis_empty(which);
        else if (which == 1)
            set_add_map_row_source("", id.c_str());
        else
            set_add_map_col_source("", id.c_str());
        (which == 1 ? set_add_map_row_source_attribute : set_add_map_col_source_attribute)(attribute);
    }
    // A click on the n-th drawn text `label` (0 the first), when labels repeat across lists.
    void click_nth(const std::string& label, int n)
    {
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == label && n-- == 0) {
                p.h.click(c.as.text.x + 4.0f, c.as.text.y - 4.0f);
                return;
            }
        ADD_FAILURE() << "no such text " << label;
    }
    // Two frames: the first measures the lists, the second is drawn at that size.
    void frames()
    {
        p.h.frame();
        p.h.frame();
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(AddMapPanel, TheRulesDecideWhenPlusMapIsEnabled)
{
    std::string sales = file("sales.csv", {"Region", "Total", "Code"});
    std::string other = file("people.csv", {"Name", "Code"});
    // A file deleted (in the data panel, or by the host) after it was picked.
    const std::string gone = "0b6c1f3e-9d2a-4c41-8e7f-5a6b7c8d9e0f";
    struct Case {
        const char* name;
        const char* map_name;
        std::string row_file, col_file;
        const char *row_attr, *col_attr, *row_key, *col_key, *matrix_key;
        bool enabled;
        const char* shown;  // a text the frame must draw, or ""
    };
    const Case cases[] = {
        {"no name", "", "", "", "Region", "Quarter", "", "", "", false, ""},
        {"both empty, same names", "M", "", "", "Region", "Region", "", "", "", true, ""},
        {"an empty axis needs its name", "M", "", "", "Region", "", "", "", "", false, ""},
        {"a data file's name in other letter case", "SALES.CSV", "", "", "Region", "Quarter", "", "", "", false,
         "A data source named \xE2\x80\x9Csales.csv\xE2\x80\x9D already exists. An empty map creates its own data "
         "source, so this map needs a different name."},
        {"a different name", "sales", "", "", "Region", "Quarter", "", "", "", true, ""},
        {"an empty axis named as a column", "M", sales, "", "Region", "total", "", "", "", false,
         "Name already used by the data source."},
        {"an empty axis of its own name", "M", sales, "", "Region", "Owner", "", "", "", true, ""},
        {"a source without attribute", "M", sales, "", "", "Owner", "", "", "", false, ""},
        {"matrix without key", "M", sales, sales, "Region", "Region", "", "", "", false, "JOIN THESE SHEETS ON:"},
        {"matrix with key", "M", sales, sales, "Region", "Region", "", "", "Code", true, ""},
        {"one file, two attributes", "M", sales, sales, "Region", "Total", "", "", "", true, ""},
        {"two files, one key", "M", sales, other, "Region", "Name", "Code", "", "", false, "SELECT COMMON KEY:"},
        {"two files, both keys", "M", sales, other, "Region", "Name", "Code", "Code", "", true, ""},
        {"a picked file since deleted, two attributes", "M", gone, gone, "Region", "Total", "", "", "", false, ""},
        {"a picked file since deleted, other axis empty", "M", "", gone, "Owner", "Region", "", "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        set_add_map_name(c.map_name);
        axis(1, c.row_file, c.row_attr);
        axis(2, c.col_file, c.col_attr);
        if (c.row_key[0]) set_add_map_row_common_key(c.row_key);
        if (c.col_key[0]) set_add_map_col_common_key(c.col_key);
        if (c.matrix_key[0]) set_add_map_matrix_common_key(c.matrix_key);
        frames();
            EXPECT_EQ(p.enabled("+ Map"), c.enabled);
        if (c.shown[0]) {
            EXPECT_TRUE(p.shows(c.shown) || std::string(amp_warning()) == c.shown) << c.shown;
        }
    }
}

TEST_F(AddMapPanel, AnAttributeChangeTakesTheMatrixKeyListAwayAndEmptiesTheKey)
{
    std::string sales = file("sales.csv", {"Region", "Total", "Code"});
    ui_kit_testing_set_window_size(1280, 1400);  // every list in view, none scrolled away
    open();
    set_add_map_name("M");
    axis(1, sales, "Region");
    axis(2, sales, "Region");
    frames();
    ASSERT_TRUE(p.shows("JOIN THESE SHEETS ON:"));
    p.click("Code");  // the last "Code" drawn is the matrix list's
    EXPECT_STREQ(add_map_pending()->matrix_common_key.buffer, "Code");
    EXPECT_TRUE(p.enabled("+ Map"));
    click_nth("Total", 1);  // the column list's: the columns now read another attribute
    frames();
    EXPECT_STREQ(add_map_pending()->col_source_attribute.buffer, "Total");
    EXPECT_STREQ(add_map_pending()->matrix_common_key.buffer, "");
    EXPECT_FALSE(p.shows("JOIN THESE SHEETS ON:"));
}

TEST_F(AddMapPanel, OnlyTheFirst127FilesAreOfferedAfterEmpty)
{
    for (int i = 0; i < 130; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%03d", i);
        file(name, {"A"});
    }
    open();
    frames();
    EXPECT_TRUE(p.shows("Empty"));
    EXPECT_TRUE(p.shows("f000"));
    // Scrolled to the end of the lists: the column list ends at the 127th file.
    UiRect r = ui_panel_rect(ui_panel_at_index(&p.h.ctx, 0));
    p.h.mouse(r.x + r.w / 2.0f, r.y + r.h / 2.0f);
    for (int i = 0; i < 4; i++) {
        p.h.in.wheel = -1000.0f;
        p.h.frame();
    }
    p.h.frame();
    EXPECT_TRUE(p.shows("f126"));
    EXPECT_FALSE(p.shows("f127"));
    EXPECT_FALSE(p.shows("f129"));
}

// One wheel step moves the lists by three button heights, at the default interface scale and at
// a larger one.
TEST_F(AddMapPanel, AWheelStepScrollsThreeButtonHeights)
{
    for (int i = 0; i < 40; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%03d", i);
        file(name, {"A"});
    }
    // The lists' scroll offset: the one region of the panel that scrolls.
    auto offset = [this] {
        const UiScrollState* found = nullptr;
        for (const UiScrollState& st : p.h.ctx.scroll)
            if (st.id != 0 && st.max_scroll > 0.0f) {
                EXPECT_FALSE(found) << "one scrolling region";
                found = &st;
            }
        EXPECT_TRUE(found);
        return found ? found->scroll_y : -1.0f;
    };
    for (float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        p.h.ctx.dpi_scale = scale;
        p.h.ctx.theme = ui_theme_default_light(scale, 16.0f);
        open();
        frames();
        const UiTheme* t = ui_theme(&p.h.ctx);
        float step = 3.0f * (2.0f * t->pad + t->icon_px);
        UiRect r = ui_panel_rect(ui_panel_at_index(&p.h.ctx, 0));
        p.h.mouse(r.x + r.w / 2.0f, r.y + r.h / 2.0f);
        EXPECT_EQ(offset(), 0.0f);
        // The scrollbar's thumb: a rounded rectangle at the lists' right edge, lower once scrolled.
        auto thumb_y = [&] {
            float at = -1.0f;
            for (uint32_t i = 0; i < p.h.ctx.draw_list.count; i++) {
                const UiCmd& c = p.h.ctx.draw_list.cmds[i];
                if (c.kind == UI_CMD_RECT_ROUNDED && c.as.rect_rounded.rect.w <= 6.0f * scale + 0.01f &&
                    c.as.rect_rounded.rect.x + c.as.rect_rounded.rect.w > r.x + r.w - 20.0f * scale)
                    at = c.as.rect_rounded.rect.y;
            }
            return at;
        };
        const float top = thumb_y();
        EXPECT_GE(top, 0.0f) << "the lists are longer than the region: a thumb is drawn";
        p.h.in.wheel = -1.0f;  // towards the user: later content
        p.h.frame();
        EXPECT_NEAR(offset(), step, 0.01f);
        EXPECT_GT(thumb_y(), top);
        p.h.in.wheel = 1.0f;
        p.h.frame();
        EXPECT_EQ(offset(), 0.0f);
    }
}

TEST_F(AddMapPanel, ClickingTheColumnSourceAgainUndoesItAndAnOpenMapHidesThePanelsDrawing)
{
    std::string sales = file("sales.csv", {"Region", "Total"});
    open();
    p.click("sales.csv");  // the last drawn is the column list's
    EXPECT_STREQ(add_map_col_source(), sales.c_str());
    p.click("Total");
    EXPECT_STREQ(add_map_pending()->col_source_attribute.buffer, "Total");
    frames();
    p.click("sales.csv");
    EXPECT_STREQ(add_map_col_source(), "") << "the same file again undoes the choice";
    EXPECT_STREQ(add_map_pending()->col_source_attribute.buffer, "");
    p.click("Empty");
    EXPECT_EQ(add_map_pending()->col_empty, 1);
    frames();
    EXPECT_FALSE(p.enabled("+ Map")) << "no name, no row source";

    // While a map is shown the panel draws nothing; its state is kept.
    ui_state = UI_STATE_MAP;
    p.h.frame();
    EXPECT_FALSE(p.shows("Add Map"));
    ui_state = UI_STATE_WORKSPACE;
    p.h.frame();
    EXPECT_TRUE(p.shows("ADD MAP") || p.shows("Add Map"));
    EXPECT_EQ(add_map_pending()->col_empty, 1);
}

TEST_F(AddMapPanel, AFileNameWiderThanTheListKeepsItsButtonInsideThePanel)
{
    const std::string long_name = "quarterly_regional_planning_projects_northern_division_2027.csv";
    std::string id = file(long_name.c_str(), {"Region"});
    open();
    frames();
    UiRect panel = ui_panel_rect(ui_panel_at_index(&p.h.ctx, 0));
    const float inner_right = panel.x + panel.w - p.h.ctx.theme.pad;
    int drawn = 0;
    const UiCmd* box = nullptr;  // the button's face, drawn last before its name
    for (const UiCmd& c : p.h.backend.cmds) {
        if (c.kind == UI_CMD_RECT_ROUNDED) box = &c;
        if (c.kind != UI_CMD_TEXT || std::string(c.as.text.str, c.as.text.len) != long_name) continue;
        drawn++;
        ASSERT_TRUE(box);
        EXPECT_LE(box->as.rect_rounded.rect.x + box->as.rect_rounded.rect.w, inner_right)
            << "the button ends inside the panel";
        EXPECT_GE(c.as.text.x, box->as.rect_rounded.rect.x) << "the name starts inside its button";
    }
    EXPECT_EQ(drawn, 2) << "the row and column source lists";
    p.click(long_name);  // the column list's
    EXPECT_STREQ(add_map_col_source(), id.c_str()) << "the cut button still picks its file";
}

TEST_F(AddMapPanel, GrowingListsKeepPlusMapInsideATallWindow)
{
    ui_kit_testing_set_window_size(1280, 1400);
    std::string wide = file("wide.csv", {});
    DataFile* f = files_local();
    for (int i = 0; i < 60; i++) snprintf(f[0].columns[f[0].column_count++].name, DATA_FILE_COLUMN_NAME_CAP, "c%02d", i);
    open();  // shown centred at its first, small size
    set_add_map_row_source("", wide.c_str());
    set_add_map_col_source("", wide.c_str());
    for (int i = 0; i < 4; i++) p.h.frame();
    UiRect r = ui_panel_rect(ui_panel_at_index(&p.h.ctx, 0));
    EXPECT_GT(r.h, 600.0f) << "the lists asked for most of the window";
    EXPECT_LE(r.y + r.h, 1400.0f) << "the footer's \"+ Map\" stays in the window";
    EXPECT_GE(r.y, 0.0f);
    const UiCmd* plus = p.last_text("+ Map");
    ASSERT_TRUE(plus);
    EXPECT_LT(plus->as.text.y, 1400.0f);
}
