// ctest-labels: filtersort shell loadproof
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue: on "Regions by priority" the toolbar's filter button, "budget" with 100000 typed into
// Min, "role" with one value picked, then the rows sort button, "Count" and a band of 50 named
// "Top", and Ctrl+S; then the map is closed and opened again. The first change marks the map
// unsaved, the save clears the mark, and the reopened map shows the saved filters and sort. What
// the application database holds afterwards is read back; a picture of the filter values panel
// is kept for a person to look at.
#include "editors/ui_filter_panel.h"
#include "editors/ui_filter_values_panel.h"
#include "editors/ui_sort_panel.h"
#include "mapview/ui_map.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "states/sort_filter.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>

namespace {

struct Script : ProgramScript {
    std::string map_id, role_value;
    bool filter_shown = false, values_shown = false, grid_of_four = false, sort_shown = false;
    int64_t frames_to_range = -1;
    int shot_rc = -1;
    int clean_at_open = -1, unsaved_after_range = -1, clean_after_save = -1;
    int reopened_range = -1, reopened_role = -1, reopened_sort = -1;
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }
int64_t count_rows(const std::string& sql) { return script_sql_int(db_path(), sql); }

bool has_pending_range(const char* column)
{
    const MapRangeFilter* r = pending_range_filters();
    for (int64_t i = 0; i < arrlen(r); i++)
        if (strcmp(r[i].name.buffer, column) == 0 && strcmp(r[i].min_value.buffer, "100000") == 0) return true;
    return false;
}

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

void test_frame(void)
{
    if (!script_frame_begin(&s, 4000)) return;
    G3Context* g3 = g3_context();
    const uint64_t since = script_since(&s);
    const double waited = script_waited(&s);
    switch (s.step) {
    case 0:  // open "Regions by priority"
        if (!script_workspace_up(&s)) return;
        s.map_id = script_map_id_named("Regions by priority", g3->current_workspace_id);
        if (s.map_id.empty()) return fail("no map \"Regions by priority\"");
        script_open_map(s.map_id);
        next(1);
        return;
    case 1: {  // the toolbar's filter button
        if (!script_map_shown(&s)) return;
        s.clean_at_open = g3->save_needed == 0;
        float x, y;
        script_controller_button(0, 0, &x, &y);
        script_push_click(x, y);
        next(2);
        return;
    }
    case 2:  // "budget" of the column data file
        if (!ui_filter_panel_is_visible()) return since > 60 ? fail("no filter panel") : void();
        s.filter_shown = true;
        if (since < 3) return;
        if (!script_click_label("budget")) return fail("no attribute budget");
        next(3);
        return;
    case 3:  // 100000 into Min
        if (!ui_filter_values_panel_is_visible() || fvp_list()->loading || since < 3) return;
        s.values_shown = true;
        if (!script_click_label("Min")) return fail("no Min field");
        next(4);
        return;
    case 4:
        if (since < 2) return;
        if (fvp_focused_field() != FVP_FIELD_MIN) return fail("Min not focused");
        script_push_text("100000");
        next(5);
        return;
    case 5:  // committed 17 frames after the frame that saw the change
        if (since == 4) {
            s.shot_rc = script_screenshot(s.shots, "filter_values.png");
        }
        if (!has_pending_range("budget")) return since > 200 ? fail("no range committed") : void();
        if (s.frames_to_range < 0) s.frames_to_range = (int64_t)since;
        if (s.unsaved_after_range < 0) {
            const Map* m = find_map(g3, g3->current_workspace_id, s.map_id.c_str());
            s.unsaved_after_range = g3->save_needed == 1 && m && m->dirty;
        }
        // The dispatcher takes no keys while the filtered map reloads.
        if (!g3->map_ready || !map_view_ready) return;
        script_push_key(SDLK_ESCAPE);  // the values panel's close key, through the focused panel's router
        next(6);
        return;
    case 6:  // "role" of the row data file, then its first value
        if (ui_filter_values_panel_is_visible()) {
            // A key pushed while a loaded machine was still settling the reload can be missed:
            // press again, as a user would.
            if (since > 0 && since % 30 == 0 && g3->map_ready) script_push_key(SDLK_ESCAPE);
            return since > 300 ? fail("values panel not closed") : void();
        }
        if (since < 3) return;
        if (!script_click_label("role")) return fail("no attribute role");
        next(7);
        return;
    case 7:
        if (!ui_filter_values_panel_is_visible() || fvp_list()->loading || since < 3) return;
        if (fvp_list()->count < 1) return fail("role has no values");
        s.role_value = fvp_list()->values[0];
        if (!script_click_label(s.role_value.c_str())) return fail("no value " + s.role_value);
        next(8);
        return;
    case 8: {  // the rows sort button
        if (since < 3) return;
        if (!pending_filter_has(fvp_target()->asset_id, "role", s.role_value.c_str()))
            return since > 30 ? fail("role value not picked") : void();
        ui_filter_values_panel_close();
        ui_filter_panel_hide();
        float x, y;
        script_controller_button(0, 1, &x, &y, 3.0f);  // spans rows 1 to 3
        script_push_click(x, y);
        next(9);
        return;
    }
    case 9:
        if (!ui_sort_panel_is_visible()) return since > 60 ? fail("no sort panel") : void();
        s.sort_shown = true;
        if (since < 3) return;
        if (!script_click_label("Count")) return fail("no Count");
        next(10);
        return;
    case 10:  // the first band: its number, then its name
        if (since < 3) return;
        if (!script_click_label("0", 0)) return fail("no band number");
        next(11);
        return;
    case 11:
        if (since < 2) return;
        script_push_key(SDLK_END);
        script_push_key(SDLK_BACKSPACE);
        script_push_text("50");
        next(12);
        return;
    case 12:
        if (since < 3) return;
        if (!script_click_label("Name this band", 0)) return fail("no band name");
        next(13);
        return;
    case 13:
        if (since < 2) return;
        script_push_text("Top");
        next(14);
        return;
    case 14:  // away from the fields, then Ctrl+S
        if (since < 3) return;
        ui_sort_panel_hide();
        script_push_motion(5.0f, 5.0f);
        script_push_key(SDLK_s, KMOD_LCTRL, false);
        next(15);
        return;
    case 15:  // saved: the map is closed
        if (count_rows("SELECT count(*) FROM map_headings WHERE map_id = '" + s.map_id + "' AND label = 'Top'") < 1)
            return waited > 120.0 ? fail("the save did not land") : void();
        if (since < 3) return;
        s.clean_after_save = g3->save_needed == 0;
        leave_map_to_workspace(g3);
        next(16);
        return;
    case 16:  // and opened again
        if (ui_state == UI_STATE_MAP || since < 3) return;
        script_open_map(s.map_id);
        next(17);
        return;
    case 17: {
        if (!script_map_shown(&s)) return;
        const MapRangeFilter* r = g3->range_filters;
        s.reopened_range = arrlen(r) == 1 && strcmp(r[0].name.buffer, "budget") == 0 &&
                           strcmp(r[0].min_value.buffer, "100000") == 0;
        s.reopened_role = arrlen(g3->filters) == 1 && strcmp(g3->filters[0].name.buffer, "role") == 0 &&
                          s.role_value == g3->filters[0].value.buffer;
        s.reopened_sort = g3->rows_sort.sort_type == 3;
        next(18);
        return;
    }
    case 18:
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainFilterSort = ProgramScriptTest;

TEST_F(MainFilterSort, FiltersAndSortsTheDemoMapFromItsPanelsAndSavesThem)
{
    script_seed_demo(tmp, &s);
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.filter_shown && s.values_shown && s.sort_shown);
    EXPECT_EQ(s.clean_at_open, 1);
    EXPECT_EQ(s.unsaved_after_range, 1) << "a filter change marks the map unsaved";
    EXPECT_EQ(s.clean_after_save, 1);
    EXPECT_EQ(s.reopened_range, 1) << "the range came back with the map";
    EXPECT_EQ(s.reopened_role, 1) << "the value filter came back with the map";
    EXPECT_EQ(s.reopened_sort, 1) << "the Count sort came back with the map";
    EXPECT_GE(s.frames_to_range, 17) << "a range waits 17 unchanged frames";
    EXPECT_EQ(s.shot_rc, 0);
    const std::string map = "map_id = '" + s.map_id + "'";
    EXPECT_EQ(count_rows("SELECT count(*) FROM map_range_filters WHERE " + map +
                         " AND name = 'budget' AND min_value = '100000' AND max_value = '' AND column_type = 1"),
              1);
    EXPECT_EQ(count_rows("SELECT count(*) FROM map_filters WHERE " + map + " AND name = 'role' AND value = '" +
                         s.role_value + "'"),
              1);
    EXPECT_EQ(count_rows("SELECT count(*) FROM map_headings WHERE " + map + " AND axis = 1 AND label = 'Top'"), 1);
    EXPECT_EQ(count_rows("SELECT count(*) FROM maps WHERE id = '" + s.map_id + "' AND row_sort_type = 3"), 1)
        << "the stored rows sort is the Count sort";
}
