// ctest-labels: objectedit shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue the way a newcomer would go: the map "Teams by project status", a click on a cell, then
// in the cell panel "+ Add object", the name "Inspection", "+ Add attribute", the name
// "inspector" and the value "R. Hale"; 0.6 s after the last key the object and its value are
// stored, which SQL reads back, and "Template" stores the template; then Escape and a click on a
// column label, whose controller offers left and right moves and, through its states button,
// the cell-state panel where "Overdue" goes to that label. Pictures of the cell panel and the
// controller are kept for a person to look at. Last, the cell is opened again, its value changed
// and the program quit at once: the edit still waiting its half second is stored.
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_internal.h"
#include "editors/ui_cell_panel_objects.h"
#include "editors/ui_cell_state_panel.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map.h"
#include "queries/db_query_label_states.h"
#include "panels/ui_context_controller_panel.h"
#include "shell/g3.h"
#include "shell/main.h"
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
    double typed_at = 0.0, early_elapsed = 0.0;
    std::string map_id;
    bool panel_shown = false;
    int64_t objects = -1, values = -1, values_early = -1;
    bool column_chevrons = false;
    int64_t templates = -1, assignments_before = -1, assignments_after = -1;
    int shot_rc = -1, controller_shot_rc = -1;
    bool edit_waits_at_quit = false;
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

// A click on the last text drawn with this label, then the next step; waits while it is not drawn.
void click_text(const char* label, int then)
{
    if (script_click_label(label)) next(then);
}

// The local user's label-state pairs, read through the program's own database handle (the
// analytics file is the running program's alone).
int64_t label_state_pairs(void)
{
    G3Context* g3 = g3_context();
    Arena arena = {};
    DbLabelStateUserReq req = {g3->local_user_id};
    uint64_t* keys = nullptr;
    uint8_t(*states)[16] = nullptr;
    uint64_t n = 0;
    int rc = db_list_label_state_keys(g3->db, &arena, &req, &keys, &states, &n);
    arena_free(&arena);
    return rc == 0 ? (int64_t)n : -1;
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 3000)) return;
    const uint64_t since = script_since(&s);
    if (s.step > 0 && s.step < 10 && since < 4) return;
    switch (s.step) {
    case 0:
        if (!script_workspace_up(&s)) return;
        s.map_id = script_map_id_named("Teams by project status");
        if (s.map_id.empty()) return fail("no map \"Teams by project status\"");
        script_open_map(s.map_id);
        next(1);
        return;
    case 1: {  // the map shows: a click in the middle of its first cell
        if (!script_map_shown(&s)) return;
        float sx = 0.0f, sy = 0.0f;
        ui_map_world_to_screen(0.0f, 0.0f, &sx, &sy);
        script_push_click(sx, sy);
        next(2);
        return;
    }
    case 2:
        if (!ui_cell_panel_is_visible()) return since > 100 ? fail("a cell click opened no cell panel") : void();
        s.panel_shown = true;
        click_text("+ Add object", 3);
        return;
    case 3: click_text("Object name", 4); return;
    case 4:
        script_push_text("Inspection");
        next(5);
        return;
    case 5: click_text("+ Add attribute", 6); return;
    case 6: click_text("Name", 7); return;
    case 7:
        script_push_text("inspector");
        next(8);
        return;
    case 8: click_text("Value", 9); return;
    case 9:
        script_push_text("R. Hale");
        s.typed_at = ui_lib_now_seconds();
        next(10);
        return;
    case 10:
        // Before the half second has passed the value is not stored (the name typed before it is).
        if (s.values_early < 0 && since >= 2) {
            s.early_elapsed = ui_lib_now_seconds() - s.typed_at;
            s.values_early = script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE value_text = 'R. Hale'");
        }
        if (ui_lib_now_seconds() - s.typed_at < 0.6) return;
        s.objects = script_sql_int(db_path(), "SELECT count(*) FROM cell_objects WHERE label = 'Inspection'");
        s.values = script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE value_name = 'inspector' AND "
                                             "value_text = 'R. Hale' AND object_id = (SELECT id FROM cell_objects "
                                             "WHERE label = 'Inspection')");
        // The pause runs from the frame that took the keys, which a loaded machine draws late:
        // the rows are looked for again each frame for a few seconds.
        if ((s.objects != 1 || s.values != 1) && ui_lib_now_seconds() - s.typed_at < 6.0) return;
        s.shot_rc = script_screenshot(s.shots, "object_edit.png");
        click_text("Template", 20);
        return;
    case 20:  // the template is stored at once for the map
        if (since < 4) return;
        s.templates = script_sql_int(db_path(), "SELECT count(*) FROM map_object_presets WHERE object_label = "
                                                "'Inspection' AND value_name = 'inspector' AND map_id = '" + s.map_id + "'");
        script_push_key(SDLK_ESCAPE);
        next(11);
        return;
    case 11:  // the panel closed: a click on a column label's text opens its controller
        // The first Escape leaves the text field, the second closes the panel.
        if (ui_cell_panel_is_visible() && since == 10) script_push_key(SDLK_ESCAPE);
        if (ui_cell_panel_is_visible()) return since > 60 ? fail("Escape left the cell panel open") : void();
        click_text("Planning", 12);
        return;
    case 12:
        if (!ui_cc_panel_is_visible()) return since > 60 ? fail("a column label click opened no controller") : void();
        if (since < 8) return;  // drawn before the picture
        s.column_chevrons = ui_cc_panel_slot_icon(0) == 2 && ui_cc_panel_slot_icon(1) == 3;
        s.controller_shot_rc = script_screenshot(s.shots, "column_controller.png");
        s.assignments_before = label_state_pairs();
        {
            UiRect b = ui_cc_panel_slot_rect(7);  // the states of the selected labels
            script_push_click(b.x + b.w * 0.5f, b.y + b.h * 0.5f);
        }
        next(13);
        return;
    case 13:
        if (!ui_cell_state_panel_is_labels_mode()) return since > 60 ? fail("the states button opened no panel") : void();
        if (since < 4) return;
        click_text("Overdue", 14);
        return;
    case 14: {  // the cell again
        if (since < 6) return;
        s.assignments_after = label_state_pairs();
        script_push_key(SDLK_ESCAPE);
        next(15);
        return;
    }
    case 15: {
        if (since < 10) return;
        float sx = 0.0f, sy = 0.0f;
        ui_map_world_to_screen(0.0f, 0.0f, &sx, &sy);
        script_push_click(sx, sy);
        next(16);
        return;
    }
    case 16:  // the panel's objects loaded: the value edited as its field does, and a quit at once
        if (!ui_cell_panel_is_visible()) return since > 100 ? fail("a second cell click opened no cell panel") : void();
        if (g_cp.objects_state != CP_LOADED) return since > 100 ? fail("the cell's objects did not load") : void();
        for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
            CellPanelValue* v = &g_cp.values[i];
            // The stored value, not the one the template offers in the placeholder.
            if (strcmp(v->name, "inspector") != 0 || v->from_template) continue;
            snprintf(v->text, sizeof v->text, "R. Hale QQ");
            cp_stamp_edit();
            s.edit_waits_at_quit = !cp_flush_due();
            break;
        }
        sapp_request_quit();
        next(19);
        return;
    }
}

}  // namespace

using MainObjectEdit = ProgramScriptTest;

TEST_F(MainObjectEdit, AnObjectWithAnAttributeTypedIntoTheCellPanelIsStoredHalfASecondLater)
{
    script_seed_demo(tmp, &s);
    ASSERT_EQ(script_run(&s, test_frame), "");
    EXPECT_TRUE(s.panel_shown);
    // Read two frames after the typing; a machine too slow to get there within the pause says nothing.
    if (s.early_elapsed < 0.45) EXPECT_EQ(s.values_early, 0) << "the value is stored only after the pause";
    EXPECT_EQ(s.objects, 1);
    EXPECT_EQ(s.values, 1);
    EXPECT_EQ(s.shot_rc, 0);
    EXPECT_TRUE(s.column_chevrons) << "a column label's controller moves left and right";
    EXPECT_EQ(s.controller_shot_rc, 0);
    EXPECT_EQ(s.templates, 1) << "\"Template\" stores the object's attributes for the map";
    EXPECT_GE(s.assignments_before, 0);
    EXPECT_EQ(s.assignments_after, s.assignments_before + 1) << "\"Overdue\" given to the clicked column label";
    EXPECT_TRUE(s.edit_waits_at_quit) << "the quit came while the edit waited its half second";
    EXPECT_EQ(script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE value_name = 'inspector' AND "
                                        "value_text LIKE '%QQ%'"),
              1)
        << "an edit waiting when the program quits is stored";
}
