// ctest-labels: cellpanel shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue: a map opened, a click on one of its cells opens the cell panel titled with the cell's
// row and column labels, and its "Data" tab lists the rows behind that cell, the same rows that
// a SELECT joining the cell's two files gives. A picture of the panel is kept for a person to
// look at.
#include "axes/labels.h"
#include "editors/ui_cell_panel.h"
#include "mapview/ui_map.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "storage/qel_db_duckdb.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <duckdb.h>
#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Script : ProgramScript {
    std::string map_id, want_title, row_label, col_label;
    std::string title;
    int64_t items = -1;
    // Each row behind the cell as "<row key>|<first column of the column file>": from the panel,
    // and from a SELECT on the two files.
    std::vector<std::string> panel_rows, select_rows;
    std::string select_error;
    bool data_tab = false, row_value_seen = false, col_value_seen = false, object_titles = false;
    int shot_rc = -1;
} s;

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

// The value of `key` among one side's pairs; "" when it has none.
std::string pair_value(const CellPanelKv* kv, const char* key)
{
    for (ptrdiff_t i = 0; i < arrlen(kv); i++)
        if (strcmp(kv[i].key, key) == 0) return kv[i].value;
    return "";
}

std::string sql_name(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string sql_text(const std::string& s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The serve object of a data file: "serve_" and its id with '_' for '-'.
std::string serve_of(const char* file_id)
{
    std::string out = std::string("serve_") + file_id;
    std::replace(out.begin(), out.end(), '-', '_');
    return sql_name(out);
}

// The rows behind the cell, joined on the map's common keys, straight from the files' serve objects.
void select_cell_rows(const Map* m, const std::string& first_col)
{
    std::string rk = m->row_common_key.buffer, ck = m->col_common_key.buffer;
    std::string sql = "SELECT CAST(r." + sql_name(rk) + " AS VARCHAR) || '|' || CAST(c." + sql_name(first_col) +
                      " AS VARCHAR) FROM " + serve_of(m->row_asset_id) + " r JOIN " +
                      serve_of(m->col_asset_id) + " c ON r." + sql_name(rk) + " = c." + sql_name(ck) +
                      " WHERE CAST(r." + sql_name(m->row_name.buffer) + " AS VARCHAR) = " + sql_text(s.row_label) +
                      " AND CAST(c." + sql_name(m->col_name.buffer) + " AS VARCHAR) = " + sql_text(s.col_label);
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(g3_context()->db), sql.c_str(), &r) != DuckDBSuccess) {
        s.select_error = duckdb_result_error(&r) ? duckdb_result_error(&r) : "query failed";
        s.select_error += " in " + sql;
        duckdb_destroy_result(&r);
        return;
    }
    for (idx_t i = 0; i < duckdb_row_count(&r); i++) {
        char* v = duckdb_value_varchar(&r, 0, i);
        s.select_rows.push_back(v ? v : "");
        duckdb_free(v);
    }
    duckdb_destroy_result(&r);
}

// The first slot of the axis that holds a resident label, -1 when none of the first 50 does.
int64_t first_label_slot(int axis)
{
    for (int64_t i = 0; i < 50; i++)
        if (get_type(axis, i) == 0 && get_label_with_index(axis, i)) return i;
    return -1;
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 3000)) return;
    const uint64_t since = script_since(&s);
    switch (s.step) {
    case 0:
        if (!script_workspace_up(&s)) return;
        s.map_id = script_map_id_named("Regions by priority");
        if (s.map_id.empty()) return fail("no map \"Regions by priority\" in the demo workspace");
        script_open_map(s.map_id);
        next(1);
        return;
    case 1: {  // the map shows: click the cell of its first row and first column label
        if (!script_map_shown(&s)) return;
        int64_t r = first_label_slot(1), c = first_label_slot(2);
        if (r < 0 || c < 0) {
            if (since > 200) fail("no resident labels");
            return;
        }
        s.row_label = get_label_with_index(1, r)->text.buffer;
        s.col_label = get_label_with_index(2, c)->text.buffer;
        s.want_title = s.row_label + "  |  " + s.col_label;
        float wx, wy, x, y;
        ui_map_cell_grid_top_left(r, c, &wx, &wy);
        const MapView* v = ui_map_view();
        ui_map_world_to_screen(wx + v->cell_w * 0.5f, wy + v->cell_h * 0.5f, &x, &y);
        script_push_motion(x, y);
        script_push_click(x, y);
        next(2);
        return;
    }
    case 2: {
        if (!ui_cell_panel_is_visible()) {
            if (since > 100) fail("the click opened no cell panel");
            return;
        }
        s.title = ui_cell_panel_state()->title;
        if (since < 4) return;
        float x, y;
        if (!script_label_at("Data", &x, &y)) return fail("no Data tab");
        script_push_click(x, y);
        next(3);
        return;
    }
    case 3: {
        const CellPanelState* st = ui_cell_panel_state();
        if (st->tab != CP_TAB_DATA || st->data_state != CP_LOADED) {
            if (since > 100) fail("the Data tab did not load");
            return;
        }
        if (since < 6) return;
        s.data_tab = true;
        s.items = arrlen(st->items);
        for (ptrdiff_t i = 0; i < arrlen(st->items); i++)
            for (int side = 0; side < 2; side++)
                for (ptrdiff_t k = 0; k < arrlen(st->items[i].sides[side]); k++) {
                    const char* v = st->items[i].sides[side][k].value;
                    if (side == 0 && s.row_label == v) s.row_value_seen = true;
                    if (side == 1 && s.col_label == v) s.col_value_seen = true;
                }
        if (s.items > 0 && arrlen(st->items[0].sides[1]) > 0) {
            const Map* m = get_current_map();
            std::string first_col = st->items[0].sides[1][0].key;
            for (ptrdiff_t i = 0; i < arrlen(st->items); i++)
                s.panel_rows.push_back(pair_value(st->items[i].sides[0], m->row_common_key.buffer) + "|" +
                                       pair_value(st->items[i].sides[1], first_col.c_str()));
            select_cell_rows(m, first_col);
        }
        float x, y;
        s.object_titles = script_label_at("Object 1", &x, &y);
        s.shot_rc = script_screenshot(s.shots, "cell_panel_data.png");
        next(4);
        return;
    }
    case 4:
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainCellPanel = ProgramScriptTest;

TEST_F(MainCellPanel, AClickOnACellOpensThePanelAndItsDataTabListsTheRowsBehindIt)
{
    script_seed_demo(tmp, &s);
    ASSERT_EQ(script_run(&s, test_frame), "");
    EXPECT_EQ(s.title, s.want_title);
    EXPECT_TRUE(s.data_tab);
    EXPECT_GE(s.items, 1);
    EXPECT_TRUE(s.row_value_seen) << "the row side holds the row label's value";
    EXPECT_TRUE(s.col_value_seen) << "the column side holds the column label's value";
    EXPECT_TRUE(s.object_titles);
    EXPECT_EQ(s.select_error, "");
    std::sort(s.panel_rows.begin(), s.panel_rows.end());
    std::sort(s.select_rows.begin(), s.select_rows.end());
    EXPECT_FALSE(s.select_rows.empty());
    EXPECT_EQ(s.panel_rows, s.select_rows) << "the Data tab lists what a SELECT on the cell's files gives";
    EXPECT_EQ(s.shot_rc, 0);
}
