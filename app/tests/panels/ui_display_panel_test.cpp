// ctest-labels: legendpanels panelshape
// The display panel headless over a real application database: its width by data files, the
// Count toggle's one change per frame, value keys stored at once, whole column names.
#include "panels/ui_display_panel.h"

#include "maps/maps.h"
#include "panels/files.h"
#include "storage/qel_db.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Status lines caught from the panel; an empty list means it had nothing to complain about.
std::vector<std::string> g_status;

// Gives each test a current map and two files, not yet bound to it. rows.csv has a short and a 200
// character column name, cols.csv has one column; bind() decides which file serves which axis.
class DisplayPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_status.clear();
        g_net_hooks.status_set = [](const char* text) { g_status.push_back(text); };
        p.init();
        ui_display_panel_init(&p.h.ctx);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        // Kept as an id, not as a pointer; bind() looks the map up afresh.
        map_id = m->id;
        uuid_set(ctx->current_map_id, map_id.c_str());
        rows_file = add_file("rows.csv", {"Region", std::string(200, 'r')});
        cols_file = add_file("cols.csv", {"Quarter"});
        // The files were inserted by SQL, so the list in memory is read again before the panel
        // uses it.
        clear_and_get_all_files();
    }
    void TearDown() override
    {
        ui_display_panel_hide();
        g_display_panel_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    std::string add_file(const std::string& name, const std::vector<std::string>& columns)
    {
        // Counts on through all tests of the process, so no id is given twice. The number is
        // padded to 12 digits, which with the prefix makes the 36 characters of an id.
        static int n = 0;
        char id[37];
        snprintf(id, sizeof id, "f11e0000-0000-4000-8000-%012d", ++n);
        exec("INSERT INTO assets (id, user_id, filename, file_size_bytes, kind, updated_at) VALUES ('" + std::string(id) +
             "', '" + user_ + "', '" + name + "', 10, 0, '2026-01-01T00:00:00.000Z');");
        // sort_order follows the order given, which tests rely on when they ask for a column by
        // its index.
        for (size_t i = 0; i < columns.size(); i++)
            exec("INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) VALUES ('" +
                 std::string(id) + "', " + std::to_string(i) + ", '" + columns[i] + "', 0);");
        return id;
    }
    void exec(const std::string& sql) { ASSERT_EQ(db_sqlite_exec(db_, sql.c_str()), 0) << sql; }
    // Changes the map in memory only. The same file on both axes is how a test gets a map with one
    // data file.
    void bind(const std::string& row, const std::string& col)
    {
        Map* m = map(map_id);
        uuid_set(m->row_asset_id, row.c_str());
        uuid_set(m->col_asset_id, col.c_str());
    }
    // Counts matches instead of stopping at the first, so a column added twice would show as 2.
    int64_t count_columns(const std::string& name)
    {
        int64_t n = 0;
        for (int64_t i = 0; i < arrlen(ctx->display_columns); i++)
            n += name == ctx->display_columns[i].column_name.buffer;
        return n;
    }
    // Looks in the database, where display_value_keys is the list in memory; tests compare both to
    // see that a key is stored at once.
    int key_rows(const std::string& key)
    {
        return rows("map_display_value_keys", "map_id = '" + map_id + "' AND kv_key = '" + key + "'");
    }
    // Offers a value name to the panel by adding it to the table in memory; nothing is written to
    // the database.
    void add_value_name(const char* name)
    {
        snprintf(ctx->value_names.names[ctx->value_names.count++], G3_NAME_TABLE_NAME_CAP, "%s", name);
    }
    PanelShapeHarness p;
    std::string map_id, rows_file, cols_file;
};

}  // namespace

TEST_F(DisplayPanel, OneDataFileListsOneColumnOfTogglesAtTheNarrowWidth)
{
    // A second file widens the panel by a quarter: 22.5 * 1.25 = 28.125 units of the font size.
    struct Case {
        const char* name;
        bool two;
        float units;
    } cases[] = {{"one file", false, 22.5f}, {"two files", true, 28.125f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(rows_file, c.two ? cols_file : rows_file);
        ui_display_panel_show();
        p.h.frame();
        EXPECT_EQ(dp_two_files(), c.two);
        EXPECT_FLOAT_EQ(dp_width_units(), c.units);
        // With one file on both axes the second list stays empty, so that its columns are not
        // offered twice.
        EXPECT_EQ(dp_column_count(2), c.two ? 1 : 0);
        EXPECT_EQ(p.shows("Quarter"), c.two);
        EXPECT_NEAR(ui_panel_rect(ui_display_panel()).w, c.units * p.h.ctx.theme.font_md_px, 0.5f);
    }
}

TEST_F(DisplayPanel, CountTogglesOncePerFrameAndTwoClicksInOneFrameCountOnce)
{
    bind(rows_file, rows_file);
    ui_display_panel_show();
    p.h.frame();
    p.click("Count");
    p.click("Count");  // before the tick ran the first
    // Clicks are only noted while drawing and carried out by the tick. Had each of the two
    // counted, the second would have undone the first and the count would be 0.
    ui_display_panel_tick();
    ui_display_panel_tick();  // a tick without a click changes nothing
    EXPECT_EQ(count_columns("__count__"), 1);
    // Count is stored among the ordinary display columns under the name "__count__", told apart by
    // type 3.
    EXPECT_EQ(ctx->display_columns[0].column_type, 3);
    EXPECT_EQ(ctx->display_columns[0].axis, 1);
    EXPECT_TRUE(dp_count_shown());
    p.h.frame();
    p.click("Count");
    ui_display_panel_tick();
    EXPECT_EQ(count_columns("__count__"), 0);
    EXPECT_FALSE(dp_count_shown());
}

TEST_F(DisplayPanel, AWholeLongColumnNameTogglesItsOwnColumn)
{
    bind(rows_file, rows_file);
    ui_display_panel_show();
    p.h.frame();
    ASSERT_EQ(dp_column_count(1), 2);
    // The full length must survive, since a shortened name would match no column when it is
    // toggled.
    EXPECT_EQ(dp_column_at(1, 1)->name_len, 200);
    p.click("Region");
    ui_display_panel_tick();
    EXPECT_EQ(count_columns("Region"), 1);
    p.h.frame();
    // Its label is wider than the button and drawn centred past its left edge: press the row
    // below "Region".
    const UiTheme& t = p.h.ctx.theme;
    const UiCmd* region = p.last_text("Region");
    ASSERT_TRUE(region);
    // One row down is a button's height, 2 * pad + icon_px, plus the gap between rows.
    p.h.click(region->as.text.x + 4.0f, region->as.text.y - 4.0f + 2.0f * t.pad + t.icon_px + t.gap);
    ui_display_panel_tick();
    EXPECT_EQ(count_columns(std::string(200, 'r')), 1);
    p.h.frame();
    EXPECT_TRUE(dp_column_at(1, 1)->selected);
}

TEST_F(DisplayPanel, AValueKeyIsStoredAtOnceRemovedWithItsRowAndThe257thIsIgnored)
{
    bind(rows_file, rows_file);
    add_value_name("price");
    add_value_name("note");
    ui_display_panel_show();
    p.h.frame();
    p.click("price");
    ui_display_panel_tick();
    // One tick has put the key in memory and in the database, without a separate save.
    EXPECT_EQ(ctx->display_value_keys.count, 1);
    EXPECT_EQ(key_rows("price"), 1);
    p.h.frame();
    p.click("note");
    ui_display_panel_tick();
    p.h.frame();
    // price was added first, so removing it leaves a hole at index 0 that note has to fill.
    p.click("price");
    ui_display_panel_tick();
    ASSERT_EQ(ctx->display_value_keys.count, 1);
    EXPECT_STREQ(ctx->display_value_keys.names[0], "note") << "later keys move up";
    EXPECT_EQ(key_rows("price"), 0);

    // Starts at 1 because note is already there, and fills the table to exactly G3_NAME_TABLE_ROWS
    // entries, in memory only.
    for (int i = 1; i < G3_NAME_TABLE_ROWS; i++)
        snprintf(ctx->display_value_keys.names[ctx->display_value_keys.count++], G3_NAME_TABLE_NAME_CAP, "k%d", i);
    p.h.frame();
    p.click("price");
    ui_display_panel_tick();
    // With the table full the key is neither listed nor stored, and no status line is shown.
    EXPECT_EQ(ctx->display_value_keys.count, G3_NAME_TABLE_ROWS);
    EXPECT_EQ(key_rows("price"), 0);
    EXPECT_TRUE(g_status.empty());
}

TEST_F(DisplayPanel, AFailedKeyWriteKeepsTheKeyAndSaysSo)
{
    bind(rows_file, rows_file);
    add_value_name("price");
    // Without its table the write must fail, while the list in memory works as before.
    exec("DROP TABLE map_display_value_keys;");
    ui_display_panel_show();
    p.h.frame();
    p.click("price");
    ui_display_panel_tick();
    // The choice stays in effect for now; the status line is what tells the user it will not last.
    EXPECT_EQ(ctx->display_value_keys.count, 1);
    EXPECT_EQ(g_status, (std::vector<std::string>{"value key \"price\" was not saved"}));
}

TEST_F(DisplayPanel, ALongFileNameWrapsAtSpacesAndItsColumnsStartBelowIt)
{
    bind(rows_file, cols_file);
    ui_display_panel_show();
    p.h.frame();
    p.h.frame();
    // Height with short titles, to compare with later; the second frame lets the panel fit its
    // content.
    const float short_title_h = ui_panel_rect(ui_display_panel()).h;

    std::string long_file = add_file("quarterly figures of every region in the north and the south.csv", {"Month", "Week"});
    clear_and_get_all_files();
    bind(long_file, cols_file);
    ui_display_panel_show();
    p.h.frame();
    p.h.frame();
    // The title's lines: the texts drawn at the left edge of its first line, before the columns.
    std::vector<std::string> lines;
    // Negative until the title's first line is found. After that, texts at exactly the same x are
    // its further lines, and "Month", the first column, ends the search.
    float x = -1.0f, last_y = 0.0f;
    for (const UiCmd& c : p.h.backend.cmds) {
        if (c.kind != UI_CMD_TEXT) continue;
        std::string text(c.as.text.str, c.as.text.len);
        if (text == "Month") break;
        if (x < 0.0f && text.rfind("quarterly", 0) == 0) x = c.as.text.x;
        if (x >= 0.0f && c.as.text.x == x) {
            lines.push_back(text);
            last_y = c.as.text.y;
        }
    }
    ASSERT_GE(lines.size(), 3u) << "the title wraps";
    for (const std::string& line : lines) EXPECT_NE(line.front(), ' ') << "lines break at spaces: " << line;
    const UiCmd* month = p.last_text("Month");
    const UiCmd* quarter = p.last_text("Quarter");
    ASSERT_TRUE(month && quarter);
    EXPECT_GT(month->as.text.y, last_y);
    // The short title's list waits for the long one's, so the two columns stay aligned.
    EXPECT_FLOAT_EQ(month->as.text.y, quarter->as.text.y) << "both lists start level";
    EXPECT_GT(ui_panel_rect(ui_display_panel()).h, short_title_h) << "the panel makes room for the extra lines";
}

TEST_F(DisplayPanel, AMapWithoutDataFilesOpensAndNoMapOpensNothing)
{
    ui_display_panel_show();
    EXPECT_TRUE(ui_display_panel_is_visible());
    p.h.frame();
    EXPECT_EQ(dp_column_count(1), 0);
    EXPECT_TRUE(p.shows("Count"));
    // Hidden first, because otherwise the panel would still be visible from the show before and
    // the last check would prove nothing.
    ui_display_panel_hide();
    uuid_set(ctx->current_map_id, "00000000-0000-0000-0000-000000000000");
    ui_display_panel_show();
    EXPECT_FALSE(ui_display_panel_is_visible());
}
