// ctest-labels: uifit shell
// The real program on the installed demo under Xvfb: display columns switched on and off for the
// open map as the display panel's clicks do, on the demo's two-file map and on a one-file map made
// of its projects file, and a map that opens with display columns already stored. After each
// choice every visible cell must show one line per display column, in the column order, inside
// its box: a count, a number with its unit, or a text. Pictures of both maps are kept.
#include "axes/cells.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "mapview/ui_map.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

enum Kind { COUNT, NUMBER, TEXT };
struct Column {
    const char* name;
    int type, axis;
    Kind kind;
};
const Column kCount = {"__count__", 3, 1, COUNT};

// A map and the display columns switched on for it, in order.
struct Choice {
    const char* what;
    int map;  // 0 the two-file map, 1 the one-file map
    std::vector<Column> columns;
};

struct Script : ProgramScript {
    std::string map_ids[2];
    std::vector<Choice> choices;
    size_t at = 0;
    std::vector<std::string> faults;
    int shot_rc[2] = {-1, -1};
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }

bool is_count(const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; }
bool is_number(const std::string& t)
{
    size_t n = t.size();
    if (n > 0 && (t[n - 1] == 'k' || t[n - 1] == 'm' || t[n - 1] == 'b')) n--;
    return n > 0 && t.find_first_not_of("0123456789.-") >= n;
}

// The texts of the frame's cell text batch centred in the screen box (a text wider than its
// cell overflows it on both sides), in drawing order.
std::vector<std::string> texts_in(float x0, float y0, float x1, float y1)
{
    UiContext* ui = ui_lib_runtime_context();
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_TEXT_BATCH) continue;
        for (uint32_t k = 0; k < c.as.text_batch.count; k++) {
            const UiTextBatchItem& it = c.as.text_batch.items[k];
            float mid = it.x + ui_text_measure_width(ui, it.str, it.len, c.as.text_batch.hdr.size, 0, 0.0f) / 2;
            if (mid >= x0 && mid < x1 && it.y >= y0 && it.y <= y1) out.emplace_back(it.str, it.len);
        }
    }
    return out;
}

// Every visible cell shows one line per display column, of the column's kind.
void check(const Choice& ch)
{
    G3Context* g3 = g3_context();
    const MapView* v = ui_map_view();
    int cells = 0;
    for (int64_t r = g3->rows_start; r < g3->rows_end; r++)
        for (int64_t c = g3->cols_start; c < g3->cols_end; c++) {
            float x0, y0, x1, y1;
            ui_map_world_to_screen((float)c * v->pitch_x - v->cell_w / 2, (float)r * v->pitch_y - v->cell_h / 2, &x0, &y0);
            ui_map_world_to_screen((float)c * v->pitch_x + v->cell_w / 2, (float)r * v->pitch_y + v->cell_h / 2, &x1, &y1);
            std::vector<std::string> t = texts_in(x0, y0, x1, y1);
            std::string where = std::string(ch.what) + ", cell " + std::to_string(r) + "," + std::to_string(c);
            cells++;
            if (t.size() != ch.columns.size()) {
                s.faults.push_back(where + ": " + std::to_string(t.size()) + " lines");
                continue;
            }
            for (size_t i = 0; i < t.size(); i++) {
                Kind k = ch.columns[i].kind;
                bool ok = k == COUNT ? is_count(t[i]) : k == NUMBER ? is_number(t[i]) : !t[i].empty();
                if (!ok) s.faults.push_back(where + ": line " + std::to_string(i) + " reads \"" + t[i] + "\"");
            }
        }
    if (cells < 20) s.faults.push_back(std::string(ch.what) + ": only " + std::to_string(cells) + " cells in view");
}

// The open map's display columns made the choice's, one toggle each, as the panel's clicks do.
void choose(const Choice& ch)
{
    G3Context* g3 = g3_context();
    while (arrlen(g3->display_columns) > 0) {
        DisplayColumn c = g3->display_columns[0];
        toggle_display_column(c.column_name.buffer, c.column_type, c.axis);
    }
    for (const Column& c : ch.columns) toggle_display_column(c.name, c.type, c.axis);
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 6000)) return;
    const uint64_t since = script_since(&s);
    G3Context* g3 = g3_context();
    switch (s.step) {
    case 0:  // the one-file map opens with its stored columns
        if (!script_workspace_up(&s)) return;
        script_open_map(s.map_ids[1]);
        script_next(&s, 1);
        return;
    case 1:
        if (!script_map_shown(&s, 40)) return;
        check(s.choices[0]);
        s.shot_rc[1] = script_screenshot(s.shots, "display_values_one_file.png");
        s.at = 1;
        script_next(&s, 2);
        return;
    case 2:  // the next choice, on its map
        if (s.at >= s.choices.size()) {
            sapp_request_quit();
            return;
        }
        if (!uuid_equals(g3->current_map_id, s.map_ids[s.choices[s.at].map].c_str())) {
            script_open_map(s.map_ids[s.choices[s.at].map]);
            script_next(&s, 3);
            return;
        }
        choose(s.choices[s.at]);
        script_next(&s, 4);
        return;
    case 3:
        if (!script_map_shown(&s, 20)) return;
        script_next(&s, 2);
        return;
    case 4:  // the window is fetched again with the new columns
        if (since < 40) return;
        check(s.choices[s.at]);
        if (s.choices[s.at].map == 0 && s.choices[s.at].columns.size() == 2 && s.shot_rc[0] != 0)
            s.shot_rc[0] = script_screenshot(s.shots, "display_values_two_files.png");
        s.at++;
        script_next(&s, 2);
        return;
    }
}

}  // namespace

using MainDisplayValues = ProgramScriptTest;

TEST_F(MainDisplayValues, EveryVisibleCellShowsTheChosenColumnsOnBothKindsOfMap)
{
    script_seed_demo(tmp, &s);
    auto id_of = [](const char* name) {
        std::string id = script_sql_text(db_path(), std::string("SELECT id FROM maps WHERE name = '") + name + "'");
        return id.substr(0, 36);
    };
    s.map_ids[0] = id_of("Teams by project status");  // owners down the side, projects across
    s.map_ids[1] = id_of("Regions by priority");
    ASSERT_EQ(s.map_ids[0].size(), 36u);
    ASSERT_EQ(s.map_ids[1].size(), 36u);
    // The second becomes a one-file map over the projects file, priorities by statuses, as the
    // add-map panel makes one (each axis keyed by its own attribute), with Count and the budget
    // stored as its display columns.
    const std::string one = "'" + s.map_ids[1] + "'";
    ASSERT_TRUE(script_exec_sql(
        db_path(), "UPDATE maps SET row_asset_id = col_asset_id, row_name = 'priority', col_name = 'status', "
                   "row_common_key = 'priority', col_common_key = 'status' WHERE id = " + one +
                       "; DELETE FROM map_display_columns WHERE map_id IN (" + one + ", '" + s.map_ids[0] +
                       "'); INSERT INTO map_display_columns (map_id, column_name, column_type, axis, sort_order) "
                       "VALUES (" + one + ", '__count__', 3, 1, 0), (" + one + ", 'budget', 1, 2, 1)"));
    const Column budget = {"budget", 1, 2, NUMBER}, team = {"team", 0, 1, TEXT}, priority = {"priority", 0, 1, TEXT};
    s.choices = {
        {"one file, stored at opening: Count and budget", 1, {kCount, budget}},
        {"one file: Count", 1, {kCount}},
        {"one file: budget and Count", 1, {budget, kCount}},
        {"one file: priority", 1, {priority}},
        {"two files: Count", 0, {kCount}},
        {"two files: budget of the column file", 0, {budget}},
        {"two files: Count and budget", 0, {kCount, budget}},
        {"two files: team of the row file and Count", 0, {team, kCount}},
    };
    ASSERT_EQ(script_run(&s, test_frame), "");
    EXPECT_EQ(s.at, s.choices.size());
    for (const std::string& f : s.faults) ADD_FAILURE() << f;
    EXPECT_EQ(s.shot_rc[0], 0);
    EXPECT_EQ(s.shot_rc[1], 0);
}
