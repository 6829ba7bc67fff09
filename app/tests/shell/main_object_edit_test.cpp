// ctest-labels: objectedit shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue the way a newcomer would go: the map "Teams by project status", a click on a cell, then
// in the cell panel "+ Add object", the name "Inspection", "+ Add attribute", the name
// "inspector" and the value "R. Hale"; 0.6 s after the last key the object and its value are
// stored, which SQL reads back. A second attribute "report" turned to kind "File" by clicks on
// its kind button gets a file through "Choose file…" (the dialog answered by the script): a
// kind-3 row and the file under attachments/. "All" lists the object again after that reload,
// and "Template" stores the template; another cell then offers it as a placeholder, and a value
// typed into that placeholder stores an object with the id derived from the cell and the label.
// Then Escape and a click on a column label, whose controller offers left and right moves and,
// through its states button, the cell-state panel where "Overdue" goes to that label. Pictures of the cell panel and the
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

#include <filesystem>
#include <fstream>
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
    UiRect kind_box{};
    int kind_clicks = 0;
    bool file_kind = false;
    int64_t file_rows = -1;
    int attached_copies = -1;
    uint64_t other_rh = 0, other_ch = 0;
    bool placeholder_offered = false;
    int64_t forked_objects = -1, forked_values = -1;
    int template_shot_rc = -1, fork_shot_rc = -1;
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

// A click on the last text drawn with this label, then the next step; waits while it is not drawn.
void click_text(const char* label, int then)
{
    if (script_click_label(label)) next(then);
}

// Text typed into the focused field, then the next step; the time of the keys kept for the pause.
void type_text(const char* text, int then)
{
    script_push_text(text);
    s.typed_at = ui_lib_now_seconds();
    next(then);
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

// Where the last frame drew the last text with this label in its command list; -1 for none.
int last_text_index(const char* label)
{
    const UiContext* ui = ui_lib_runtime_context();
    int at = -1;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind == UI_CMD_TEXT && c.as.text.len == strlen(label) && memcmp(c.as.text.str, label, c.as.text.len) == 0)
            at = (int)i;
    }
    return at;
}

// The rectangle drawn behind the last text with this label: the box of the button it names (a
// field's hint of the same words is drawn elsewhere, and a click on the text alone could land
// on it). False when there is none.
bool box_behind_label(const char* label, UiRect* out)
{
    UiContext* ui = ui_lib_runtime_context();
    const int at = last_text_index(label);
    if (at < 0) return false;
    const float px = ui->draw_list.cmds[at].as.text.x + 3.0f, py = ui->draw_list.cmds[at].as.text.y - 3.0f;
    for (int i = at - 1; i >= 0; i--) {
        const UiCmd& c = ui->draw_list.cmds[i];
        UiRect r;
        if (c.kind == UI_CMD_RECT) r = c.as.rect.rect;
        else if (c.kind == UI_CMD_RECT_ROUNDED) r = c.as.rect_rounded.rect;
        else continue;
        if (px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h) {
            *out = r;
            return true;
        }
    }
    return false;
}

// The icon drawn left of the last text with this label on its line: an object header's chevron
// left of its name. False when there is none.
bool icon_left_of_label(const char* label, UiRect* out)
{
    UiContext* ui = ui_lib_runtime_context();
    const int at = last_text_index(label);
    if (at < 0) return false;
    const float tx = ui->draw_list.cmds[at].as.text.x, ty = ui->draw_list.cmds[at].as.text.y - 3.0f;
    for (int i = at - 1; i >= 0; i--) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_ICON) continue;
        const UiRect r = c.as.icon.rect;
        if (r.x + r.w <= tx && ty >= r.y - r.h && ty < r.y + 2.0f * r.h) {
            *out = r;
            return true;
        }
    }
    return false;
}

void click_box(UiRect r) { script_push_click(r.x + r.w * 0.5f, r.y + r.h * 0.5f); }

// Files below attachments/ holding exactly these bytes.
int attached_copies(const std::string& bytes)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    int n = 0;
    for (const auto& e : fs::directory_iterator(s.dir + "/attachments", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (got == bytes) n++;
    }
    return n;
}

const char k_report[] = "inspection report: all clear\n";

void test_frame(void)
{
    if (!script_frame_begin(&s, 4500)) return;
    const uint64_t since = script_since(&s);
    if (s.step > 0 && (s.step < 10 || s.step >= 30) && since < 4) return;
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
    case 4: type_text("Inspection", 5); return;
    case 5: click_text("+ Add attribute", 6); return;
    case 6: click_text("Name", 7); return;
    case 7: type_text("inspector", 8); return;
    case 8: click_text("Value", 9); return;
    case 9: type_text("R. Hale", 10); return;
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
        next(30);
        return;
    case 30: click_text("+ Add attribute", 31); return;
    case 31: click_text("Name", 32); return;
    case 32: type_text("report", 33); return;
    case 33:  // the new row's kind button, "Text" drawn on it; three clicks go Number, Date, File
        if (since < 4) return;
        // The half-second store of the last edit can lay the rows out anew (on a loaded machine
        // it comes between clicks): find and press the button only once it has settled.
        if (g_cp.last_edit_ns != 0) return since > 600 ? fail("the attribute's edit was never stored") : void();
        if (s.kind_clicks == 0 && !box_behind_label("Text", &s.kind_box))
            return since > 60 ? fail("no kind button") : void();
        for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++)
            if (strcmp(g_cp.values[i].name, "report") == 0) s.file_kind = g_cp.values[i].kind == CP_VALUE_FILE;
        // Each click moves the kind one on (Number, Date, File); on a display other tests share a
        // pushed click can be lost, so a user's further clicks go round until File shows.
        if (!s.file_kind && s.kind_clicks < 12) {
            click_box(s.kind_box);
            s.kind_clicks++;
            s.step_frame = s.frames;
            return;
        }
        if (!s.file_kind) return fail("clicks on the kind button did not make a File attribute");
        click_text("Choose file\xE2\x80\xA6", 34);
        return;
    case 34:  // the dialog's answer is stored on a later frame
        s.file_rows = script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE kind = 3 AND "
                                                "value_name = 'report' AND file_name = 'report.txt'");
        s.attached_copies = attached_copies(k_report);
        if ((s.file_rows != 1 || s.attached_copies != 1) && since < 300) return;
        next(35);
        return;
    case 35:
        // The stored file reloads the cell's objects, which lists only those in the cell's lit
        // state: "All" lists the new object again.
        click_text("All", 36);
        return;
    case 36: click_text("Template", 20); return;
    case 20:  // the template is stored at once for the map
        if (since < 4) return;
        s.templates = script_sql_int(db_path(), "SELECT count(*) FROM map_object_presets WHERE object_label = "
                                                "'Inspection' AND value_name = 'inspector' AND map_id = '" + s.map_id + "'");
        s.template_shot_rc = script_screenshot(s.shots, "template.png");
        script_push_key(SDLK_ESCAPE);
        next(40);
        return;
    case 40:  // the panel closed: a click on the next cell of the first row
        if (ui_cell_panel_is_visible() && since == 10) script_push_key(SDLK_ESCAPE);
        if (ui_cell_panel_is_visible()) return since > 60 ? fail("Escape left the cell panel open") : void();
        {
            float sx = 0.0f, sy = 0.0f;
            ui_map_world_to_screen(ui_map_view()->pitch_x, 0.0f, &sx, &sy);
            script_push_click(sx, sy);
        }
        next(41);
        return;
    case 41: {  // the template's placeholder, closed: its chevron opens it
        if (!ui_cell_panel_is_visible() || g_cp.objects_state != CP_LOADED)
            return since > 100 ? fail("the second cell's panel did not load") : void();
        if (since < 6) return;
        ui_cell_panel_shown_cell(&s.other_rh, &s.other_ch);
        for (ptrdiff_t k = 0; k < arrlen(g_cp.objects); k++)
            if (g_cp.objects[k].placeholder && strcmp(g_cp.objects[k].label, "Inspection") == 0) s.placeholder_offered = true;
        if (!s.placeholder_offered) return fail("the other cell offers no \"Inspection\" placeholder");
        UiRect chevron;
        if (!icon_left_of_label("Inspection", &chevron)) return fail("no chevron left of the placeholder's name");
        click_box(chevron);
        next(42);
        return;
    }
    case 42: click_text("Value", 43); return;
    case 43: type_text("T. Marsh", 44); return;
    case 44: {
        if (ui_lib_now_seconds() - s.typed_at < 0.6) return;
        char derived[CP_ID_CAP];
        cp_preset_object_id(s.other_rh, s.other_ch, "Inspection", derived);
        const std::string id = derived;
        s.forked_objects = script_sql_int(db_path(), "SELECT count(*) FROM cell_objects WHERE label = 'Inspection' "
                                                     "AND id = '" + id + "'");
        s.forked_values = script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE value_name = "
                                                    "'inspector' AND value_text = 'T. Marsh' AND object_id = '" + id + "'");
        if ((s.forked_objects != 1 || s.forked_values != 1) && ui_lib_now_seconds() - s.typed_at < 6.0) return;
        next(45);
        return;
    }
    case 45:  // drawn after the flush before the picture
        if (since < 6) return;
        s.fork_shot_rc = script_screenshot(s.shots, "template_fork.png");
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
        // On a display other tests share, a pushed click can be lost: as a user would, press the
        // states button once more when no panel came.
        if (!ui_cell_state_panel_is_labels_mode() && since % 60 == 0 && since > 0 && since < 240) {
            UiRect b = ui_cc_panel_slot_rect(7);
            script_push_click(b.x + b.w * 0.5f, b.y + b.h * 0.5f);
        }
        if (!ui_cell_state_panel_is_labels_mode()) return since > 300 ? fail("the states button opened no panel") : void();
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
    script_dialog_pick() = tmp.path() + "/report.txt";
    {
        std::ofstream out(script_dialog_pick(), std::ios::binary);
        out << k_report;
    }
    filedialog_worker_set_dialogs(script_dialogs());
    const std::string failure = script_run(&s, test_frame);
    filedialog_worker_set_dialogs(nullptr);
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(s.panel_shown);
    // Read two frames after the typing; a machine too slow to get there within the pause says nothing.
    if (s.early_elapsed < 0.45) EXPECT_EQ(s.values_early, 0) << "the value is stored only after the pause";
    EXPECT_EQ(s.objects, 1);
    EXPECT_EQ(s.values, 1);
    EXPECT_EQ(s.shot_rc, 0);
    EXPECT_TRUE(s.column_chevrons) << "a column label's controller moves left and right";
    EXPECT_EQ(s.controller_shot_rc, 0);
    EXPECT_TRUE(s.file_kind);
    EXPECT_EQ(s.file_rows, 1) << "\"Choose file…\" stores a file value";
    EXPECT_EQ(s.attached_copies, 1) << "the chosen file is kept under attachments/";
    EXPECT_EQ(s.templates, 1) << "\"Template\" stores the object's attributes for the map";
    EXPECT_TRUE(s.placeholder_offered);
    EXPECT_EQ(s.forked_objects, 1) << "typing into the placeholder stores the object under its derived id";
    EXPECT_EQ(s.forked_values, 1);
    EXPECT_EQ(s.template_shot_rc, 0);
    EXPECT_EQ(s.fork_shot_rc, 0);
    EXPECT_GE(s.assignments_before, 0);
    EXPECT_EQ(s.assignments_after, s.assignments_before + 1) << "\"Overdue\" given to the clicked column label";
    EXPECT_TRUE(s.edit_waits_at_quit) << "the quit came while the edit waited its half second";
    EXPECT_EQ(script_sql_int(db_path(), "SELECT count(*) FROM cell_contents WHERE value_name = 'inspector' AND "
                                        "value_text LIKE '%QQ%'"),
              1)
        << "an edit waiting when the program quits is stored";
}
