// ctest-labels: legendpanels shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue: the open map's legend panel opened from its controller's button, two states picked, the
// second dragged above the first, the first's count toggle pressed and the map saved with Ctrl+S;
// then the display panel's "Count", a data-file column and a cell value key, and another save.
// What the database holds is read back; a picture of the legend panel is kept for a person to
// look at.
#include "axes/cells.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/legend_panel_core.h"
#include "panels/ui_display_panel.h"
#include "panels/ui_legend_panel.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "states/states.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char* kValueKey = "Owner";

struct Script : ProgramScript {
    std::string map_id;
    std::string first_id, second_id, first_name, second_name, column;
    float drag_x = 0, from_y = 0, to_y = 0;
    bool legend_shown = false, display_shown = false, reordered = false;
    int first_count_hidden = -1;
    int shot_rc = -1;
    std::string legend_rows, count_column;
    int64_t key_rows = -1, column_rows = -1;
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }
std::string sq(const std::string& v) { return "'" + v + "'"; }

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

// The first column of the first row as text; "" when there is none.
std::string sql_text(const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            out = (const char*)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

bool inside(UiRect r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// A point just inside the start of the text drawn with this label within the panel's rectangle.
bool label_in(UiPanel* panel, const char* label, float* x, float* y)
{
    UiContext* ui = ui_lib_runtime_context();
    UiRect pr = ui_panel_rect(panel);
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind == UI_CMD_TEXT && c.as.text.len == strlen(label) &&
            memcmp(c.as.text.str, label, c.as.text.len) == 0 && inside(pr, c.as.text.x + 3.0f, c.as.text.y - 3.0f)) {
            *x = c.as.text.x + 3.0f;
            *y = c.as.text.y - 3.0f;
            return true;
        }
    }
    return false;
}

// The centre of the last icon drawn on the row at height y: a picked row's count toggle.
bool count_toggle_at(UiPanel* panel, float row_y, float* x, float* y)
{
    UiContext* ui = ui_lib_runtime_context();
    UiRect pr = ui_panel_rect(panel);
    bool found = false;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_ICON) continue;
        UiRect r = c.as.icon.rect;
        float cx = r.x + r.w * 0.5f, cy = r.y + r.h * 0.5f;
        if (!inside(pr, cx, cy) || row_y < r.y || row_y >= r.y + r.h || (found && cx <= *x)) continue;
        *x = cx;
        *y = cy;
        found = true;
    }
    return found;
}

std::string state_name(const char* id)
{
    G3Context* g3 = g3_context();
    for (int64_t i = 0; i < arrlen(g3->states); i++)
        if (uuid_equals(g3->states[i].id, id)) return g3->states[i].name.buffer;
    return "";
}

int32_t row_of(const std::string& id)
{
    for (int32_t i = 0; i < ui_legend_panel_row_count(); i++)
        if (id == ui_legend_panel_row_at(i)->state_id) return i;
    return -1;
}

bool picked(const std::string& id)
{
    int32_t r = row_of(id);
    return r >= 0 && ui_legend_panel_row_at(r)->in_legend;
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 3000)) return;
    G3Context* g3 = g3_context();
    const uint64_t since = script_since(&s);
    float x = 0, y = 0;
    switch (s.step) {
    case 0:  // open "Regions by priority"
        if (!script_workspace_up(&s)) return;
        script_open_map(s.map_id);
        next(1);
        return;
    case 1:  // the map shows: press the controller's legend button
        if (!script_map_shown(&s)) return;
        script_legend_button(&x, &y);
        script_push_click(x, y);
        next(2);
        return;
    case 2:  // pick the first two states of the list
        if (!ui_legend_panel_is_visible()) return since > 60 ? fail("no legend panel") : void();
        s.legend_shown = true;
        if (since < 3) return;
        if (ui_legend_panel_row_count() < 2) return fail("fewer than two states");
        s.first_id = ui_legend_panel_row_at(0)->state_id;
        s.second_id = ui_legend_panel_row_at(1)->state_id;
        s.first_name = state_name(s.first_id.c_str());
        s.second_name = state_name(s.second_id.c_str());
        if (!label_in(ui_legend_panel(), s.first_name.c_str(), &x, &y)) return fail("no row " + s.first_name);
        script_push_click(x, y);
        next(3);
        return;
    case 3:
        if (since < 3) return;
        if (!picked(s.first_id)) return fail("the first click did not pick");
        if (!label_in(ui_legend_panel(), s.second_name.c_str(), &x, &y)) return fail("no row " + s.second_name);
        script_push_click(x, y);
        next(4);
        return;
    case 4:  // press on the second, drag it above the first, each move in a frame of its own
        if (since < 3) return;
        if (!picked(s.second_id)) return fail("the second click did not pick");
        if (!label_in(ui_legend_panel(), s.second_name.c_str(), &s.drag_x, &s.from_y) ||
            !label_in(ui_legend_panel(), s.first_name.c_str(), &x, &s.to_y))
            return fail("no picked rows drawn");
        script_push_motion(s.drag_x, s.from_y);
        script_push_button(s.drag_x, s.from_y, true);
        next(5);
        return;
    case 5:
        if (since < 2) return;
        script_push_motion(s.drag_x, s.from_y - 8.0f);
        next(6);
        return;
    case 6:
        if (since < 2) return;
        script_push_motion(s.drag_x, s.to_y);
        next(7);
        return;
    case 7:
        if (since < 2) return;
        script_push_button(s.drag_x, s.to_y, false);
        next(8);
        return;
    case 8: {  // the first's count toggle
        if (since < 3) return;
        s.reordered = row_of(s.second_id) == 0 && row_of(s.first_id) == 1;
        float ry = 0;
        if (!label_in(ui_legend_panel(), s.first_name.c_str(), &x, &ry)) return fail("no row " + s.first_name);
        if (!count_toggle_at(ui_legend_panel(), ry, &x, &y)) return fail("no count toggle");
        script_push_click(x, y);
        next(9);
        return;
    }
    case 9:  // a picture, then save
        if (since < 6) return;
        if (row_of(s.first_id) >= 0) s.first_count_hidden = ui_legend_panel_row_at(row_of(s.first_id))->count_hidden;
        {
            std::string cmd = "import -window root " + s.shots + "/legend_panel.png 2>&1";
            s.shot_rc = system(cmd.c_str());
        }
        script_push_key(SDLK_s, KMOD_CTRL);
        next(10);
        return;
    case 10:  // the display panel from the controller's button, with a cell value to offer
        if (g3->save_needed && since < 100) return;
        if (since < 5) return;
        s.legend_rows = sql_text("SELECT group_concat(state_id || ':' || legend_type || ':' || count_hidden, ',') "
                                 "FROM (SELECT * FROM map_legend_entries WHERE map_id = " + sq(s.map_id) +
                                 " ORDER BY rowid)");
        ui_legend_panel_hide();
        if (!script_exec_sql(db_path(), "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name, "
                                        "value_text) VALUES ('a1b2c3d4-0000-4000-8000-0000000000c1', " +
                                            sq(g3->local_user_id) + ", 1, 2, " + sq(kValueKey) + ", 'Ann')"))
            return fail("no cell value stored");
        g3->value_names_stale = 1;
        cell_value_names_ensure(g3);
        script_controller_button(2, 3, &x, &y);
        script_push_click(x, y);
        next(11);
        return;
    case 11:
        if (!ui_display_panel_is_visible()) return since > 60 ? fail("no display panel") : void();
        s.display_shown = true;
        if (since < 3) return;
        if (!label_in(ui_display_panel(), "Count", &x, &y)) return fail("no Count");
        script_push_click(x, y);
        next(12);
        return;
    case 12:
        if (since < 3) return;
        if (dp_column_count(1) < 1) return fail("no row file columns");
        s.column = dp_column_at(1, 0)->name;
        if (!label_in(ui_display_panel(), s.column.c_str(), &x, &y)) return fail("no column " + s.column);
        script_push_click(x, y);
        next(13);
        return;
    case 13:
        if (since < 3) return;
        if (!label_in(ui_display_panel(), kValueKey, &x, &y)) return fail("no value key");
        script_push_click(x, y);
        next(14);
        return;
    case 14:  // the key is stored at once; the columns wait for the save
        if (since < 3) return;
        s.key_rows = script_sql_int(db_path(), "SELECT count(*) FROM map_display_value_keys WHERE map_id = " +
                                                   sq(s.map_id) + " AND user_id = " + sq(g3->local_user_id) +
                                                   " AND kv_key = " + sq(kValueKey));
        script_push_key(SDLK_s, KMOD_CTRL);
        next(15);
        return;
    case 15:
        if (g3->save_needed && since < 100) return;
        if (since < 5) return;
        s.count_column = sql_text("SELECT column_type || ':' || axis FROM map_display_columns WHERE map_id = " +
                                  sq(s.map_id) + " AND column_name = '" DP_COUNT_COLUMN "'");
        s.column_rows = script_sql_int(db_path(), "SELECT count(*) FROM map_display_columns WHERE map_id = " +
                                                      sq(s.map_id) + " AND column_name = " + sq(s.column));
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainLegendDisplay = ProgramScriptTest;

TEST_F(MainLegendDisplay, PicksReordersAndSavesALegendThenShowsCountAColumnAndAValueKey)
{
    script_seed_demo(tmp, &s);
    s.map_id = sql_text("SELECT id FROM maps WHERE name = 'Regions by priority'");
    ASSERT_NE(s.map_id, "");
    // A map without a legend or display columns, so that the picks and clicks start from nothing.
    ASSERT_TRUE(script_exec_sql(db_path(), "DELETE FROM map_legend_entries WHERE map_id = " + sq(s.map_id) +
                                               "; DELETE FROM map_display_columns WHERE map_id = " + sq(s.map_id)));
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.legend_shown) << "the controller's legend button opens the panel";
    EXPECT_TRUE(s.reordered) << "the drag put the second pick above the first";
    EXPECT_EQ(s.first_count_hidden, 1) << "the toggle's release on its row flips it";
    EXPECT_EQ(s.shot_rc, 0);
    EXPECT_EQ(s.legend_rows, s.second_id + ":0:0," + s.first_id + ":0:1") << "both picks saved in the dragged order";
    EXPECT_TRUE(s.display_shown) << "the controller's display button opens the panel";
    EXPECT_EQ(s.key_rows, 1) << "a value key is stored when clicked";
    EXPECT_EQ(s.count_column, "3:1") << "Count saved as the count column of the rows";
    EXPECT_EQ(s.column_rows, 1) << s.column;
}
