// ctest-labels: panelshape shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue: the open map copied from its toolbar's copy button, and a workspace created, renamed
// after a pause and deleted with two quick presses. What the databases hold afterwards is read
// back; pictures of the two panels are kept for a person to look at.
#include "mapview/ui_map.h"
#include "mapview/ui_node_graph.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_copy_map_panel.h"
#include "panels/ui_create_workspace_panel.h"
#include "panels/ui_workspace_settings_panel.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"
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
    std::string demo_ws, source_map, alpha_id;
    bool copy_panel_opened = false, copy_closed = false, copy_in_graph = false;
    int64_t copies_stored = -1, copy_headings = -1, source_headings = -1;
    bool create_shown = false, create_closed = false, rename_seen = false, delete_done = false;
    int shot_rc[2] = {-1, -1};
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }
int64_t count_rows(const std::string& sql) { return script_sql_int(db_path(), sql); }

void next(int step) { script_next(&s, step); }

void test_frame(void)
{
    if (!script_frame_begin(&s, 3000)) return;
    G3Context* g3 = g3_context();
    const uint64_t since = script_since(&s);
    const double waited = script_waited(&s);
    switch (s.step) {
    case 0:  // open "Regions by priority" of the demo workspace
        if (!script_workspace_up(&s)) return;
        s.demo_ws = g3->current_workspace_id;
        s.source_map = script_map_id_named("Regions by priority", s.demo_ws.c_str());
        if (s.source_map.empty()) return script_fail(&s, "no map \"Regions by priority\" in the demo workspace");
        script_open_map(s.source_map);
        next(1);
        return;
    case 1: {  // the map shows: press the toolbar's copy button
        if (!script_map_shown(&s)) return;
        float x, y;
        script_controller_button(3, 3, &x, &y);  // the copy button
        script_push_click(x, y);
        next(2);
        return;
    }
    case 2:
        if (!ui_copy_map_panel_is_visible()) return;
        s.copy_panel_opened = true;
        script_push_text("Regions copy");
        next(3);
        return;
    case 3:
        if (since < 4) return;
        s.shot_rc[0] = script_screenshot(s.shots, "copy_map.png");
        float x, y;
        if (!script_label_at("Copy Map", &x, &y)) return;
        script_push_click(x, y);
        next(4);
        return;
    case 4: {
        if (ui_copy_map_panel_is_visible() && since < 30) return;
        s.copy_closed = !ui_copy_map_panel_is_visible();
        if (since < 5) return;
        for (int32_t i = 0; i < ng_node_count(); i++)
            if (strcmp(ng_node(i)->title, "Regions copy") == 0) s.copy_in_graph = true;
        s.copies_stored =
            count_rows("SELECT count(*) FROM maps WHERE name = 'Regions copy' AND workspace_id = '" + s.demo_ws + "'");
        s.copy_headings = count_rows("SELECT count(*) FROM map_headings WHERE map_id = (SELECT id FROM maps WHERE name "
                                     "= 'Regions copy')");
        s.source_headings = count_rows("SELECT count(*) FROM map_headings WHERE map_id = '" + s.source_map + "'");
        // The workspaces: opened by their show operations (the selector comes with the home panel).
        ui_create_workspace_panel_show(0);
        next(5);
        return;
    }
    case 5:
        if (since < 4) return;
        s.create_shown = ui_create_workspace_panel_is_visible();
        s.shot_rc[1] = script_screenshot(s.shots, "create_workspace.png");
        script_push_text("Alpha");
        script_push_key(SDLK_RETURN);
        next(6);
        return;
    case 6: {
        if (ui_create_workspace_panel_is_visible() && since < 30) return;
        s.create_closed = !ui_create_workspace_panel_is_visible();
        s.alpha_id = g3->current_workspace_id;
        ui_workspace_settings_panel_show(s.alpha_id.c_str(), "Alpha");
        next(7);
        return;
    }
    case 7:
        if (since < 3) return;
        for (int k = 0; k < 5; k++) script_push_key(SDLK_BACKSPACE);
        script_push_text("Beta");
        next(8);
        return;
    case 8:  // half a second after the last key the workspace has its new name
        if (waited < 0.8) return;
        // A loaded machine may take its time over the frames that carry the keys.
        s.rename_seen = count_rows("SELECT count(*) FROM workspaces WHERE id = '" + s.alpha_id + "' AND name = 'Beta'") == 1;
        if (!s.rename_seen && waited < 10.0) return;
        ui_workspace_settings_panel_hide();
        // Delete the demo workspace, maps and all.
        for (int64_t w = 0; w < arrlen(g3->workspaces); w++)
            if (s.demo_ws == g3->workspaces[w].id) ui_workspace_settings_panel_show(s.demo_ws.c_str(), g3->workspaces[w].name.buffer);
        next(9);
        return;
    case 9: {
        if (since < 3) return;
        float x, y;
        if (!script_label_at("Delete Workspace", &x, &y)) return;
        script_push_click(x, y);
        next(10);
        return;
    }
    case 10: {
        if (since < 1) return;  // the first press was taken in the frame just run
        float x, y;
        if (!script_label_at("Delete Workspace", &x, &y)) return;
        script_push_click(x, y);  // well within 750 ms of the first
        next(11);
        return;
    }
    case 11:
        if (since < 5) return;
        s.delete_done = !ui_workspace_settings_panel_is_visible();
        next(12);
        return;
    case 12:
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainPanels = ProgramScriptTest;

TEST_F(MainPanels, CopiesTheOpenMapAndCreatesRenamesAndDeletesWorkspacesFromThePanels)
{
    script_seed_demo(tmp, &s);
    // The demo's maps have no headings: the source gets one above its first row, for the copy to keep.
    ASSERT_TRUE(script_exec_sql(db_path(), "INSERT INTO map_headings (map_id, axis, heading_id, label, level, idx, original_idx, "
                         "order_key) SELECT id, 1, 'a1b2c3d4-0000-4000-8000-000000000001', 'North', 0, 0, 0, "
                         "-536870912 FROM maps WHERE name = 'Regions by priority';"));
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.copy_panel_opened) << "the toolbar's copy button opens the panel";
    EXPECT_TRUE(s.copy_closed);
    EXPECT_TRUE(s.copy_in_graph) << "the copy's card is in the node graph";
    EXPECT_EQ(s.copies_stored, 1) << "one copy, in the demo workspace";
    EXPECT_GT(s.source_headings, 0);
    EXPECT_EQ(s.copy_headings, s.source_headings);
    EXPECT_TRUE(s.create_shown);
    EXPECT_TRUE(s.create_closed);
    EXPECT_TRUE(s.rename_seen) << "renamed after the pause";
    EXPECT_TRUE(s.delete_done);
    EXPECT_EQ(s.shot_rc[0], 0);
    EXPECT_EQ(s.shot_rc[1], 0);
    // The deleted workspace took its maps along.
    EXPECT_EQ(count_rows("SELECT count(*) FROM workspaces WHERE name = 'Beta'"), 1);
    EXPECT_EQ(count_rows("SELECT count(*) FROM workspaces WHERE id = '" + s.demo_ws + "'"), 0);
    EXPECT_EQ(count_rows("SELECT count(*) FROM maps WHERE workspace_id = '" + s.demo_ws + "'"), 0);
}
