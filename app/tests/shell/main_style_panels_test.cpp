// ctest-labels: stylepanels shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue: the open map customised from its controller's button (Cell Width "+" twice, the label
// colour typed into the picker as "#FF0000FF") and saved with Ctrl+S, a stored note's editor
// opened as a user opens it (a click on the note, then on the edit button beside it) and its body
// size stepped, and a saved cell frame of a map in free layout deleted from its editor (a double
// click on its header, Delete twice) and saved. What the database holds is read
// back; pictures of the customised map with both panels and of the note with its editor are kept
// for a person to look at.
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_edit_cellframe_panel.h"
#include "editors/ui_edit_note_panel.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/note_overlay.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_note_overlay.h"
#include "panels/ui_customise_map_panel.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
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

const char* kNote = "a1b2c3d4-0000-4000-8000-00000000000e";
const char* kFrame = "a1b2c3d4-0000-4000-8000-00000000000f";

struct Script : ProgramScript {
    std::string map_id, free_map_id;
    float header_x = 0, header_y = 0;
    bool cellframe_panel_shown = false, cellframe_panel_closed = false;
    int64_t frames_before = -1, frames_after = -1;
    int64_t width_before = -1, width_after = -1, color_after = -1, body_after = -1;
    bool customise_shown = false, picker_shown = false, note_selected = false, note_panel_shown = false;
    int shot_rc = -1, note_shot_rc = -1;
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }

void next(int step) { script_next(&s, step); }

void fail(const std::string& why) { script_fail(&s, why); }

// The presses' clock while the frame's header is double-clicked: the two clicks go in on two
// frames, which a loaded machine (the sanitizer builds) draws further apart than a double click.
uint64_t g_press_ms;
uint64_t press_clock(void) { return g_press_ms; }

// A window point on the open map's cell frame's header band, found by the map's own hit test.
bool frame_header_at(float* out_x, float* out_y)
{
    UiContext* ui = ui_lib_runtime_context();
    Map* m = get_current_map();
    if (!m) return false;
    for (float y = 0; y < sapp_heightf(); y += 3.0f)
        for (float x = 0; x < sapp_widthf(); x += 3.0f) {
            Cellframe* f = nullptr;
            if (ui_map__cellframe_hit_test(ui, m, x, y, &f) == 2) {
                *out_x = x + 6.0f, *out_y = y + 2.0f;
                return true;
            }
        }
    return false;
}

// The stored note on screen, through the map view's own transform, and the edit button the note
// overlay places beside it while it is selected (zero-sized while it is not); false when the note
// is not on the map.
bool map_note_rects(UiRect* out_note, UiRect* out_button)
{
    *out_button = UiRect{};
    NoteSurfaceRef ref;
    if (!note_resolve_surface(g3_context(), NOTE_SURFACE_MAP_GRID, s.map_id.c_str(), false, &ref)) return false;
    const Note* n = note_get(&ref, kNote);
    if (!n) return false;
    NoteOverlaySurface surface = {};
    surface.ref = ref;
    auto to_screen = [](void*, float wx, float wy, float* sx, float* sy) { ui_map_world_to_screen(wx, wy, sx, sy); };
    auto to_world = [](void*, float sx, float sy, float* wx, float* wy) { ui_map_screen_to_world(sx, sy, wx, wy); };
    auto scale = [](void*) { return ui_map_view_scale(); };
    surface.view = NoteSurfaceView{n->surface_kind, to_screen, to_world, scale, nullptr};
    surface.layer_span = 2;
    const float sc = ui_map_view_scale();
    ui_map_world_to_screen(n->wx, n->wy, &out_note->x, &out_note->y);
    out_note->w = n->ww * sc, out_note->h = n->wh * sc;
    note_selected_edit_button_rect(ui_lib_runtime_context(), &surface, out_button);
    return true;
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
    case 1:  // the map shows: press the controller's customise button (column 3, row 2)
        if (!script_map_shown(&s)) return;
        script_controller_button(3, 2, &x, &y);
        script_push_click(x, y);
        next(2);
        return;
    case 2:  // Cell Width is the first stepper
        if (!ui_customise_map_panel_is_visible()) return since > 60 ? fail("no customise panel") : void();
        s.customise_shown = true;
        if (since < 3) return;
        if (!script_label_at("+", &x, &y, 0)) return fail("no + in the customise panel");
        script_push_click(x, y);
        next(3);
        return;
    case 3:
        if (since < 3) return;
        if (!script_label_at("+", &x, &y, 0)) return fail("no + in the customise panel");
        script_push_click(x, y);
        next(4);
        return;
    case 4: {  // the swatch below the "Label Color" title
        if (since < 3) return;
        if (!script_label_at("LABEL COLOR", &x, &y, 0)) return fail("no label colour row");
        const UiTheme* t = ui_theme(ui_lib_runtime_context());
        script_push_click(x + 20.0f, y + 3.0f + t->gap + t->pad + t->icon_px * 0.5f);
        next(5);
        return;
    }
    case 5: {  // the picker's hex field: select all, type the new colour
        if (!ui_color_picker_panel_is_visible()) return since > 60 ? fail("no picker") : void();
        s.picker_shown = true;
        if (since < 3) return;
        uint32_t c = g3->style.text_color;
        char hex[16];
        snprintf(hex, sizeof hex, "#%02X%02X%02X%02X", c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, c >> 24 & 0xFF);
        if (!script_label_at(hex, &x, &y)) return fail(std::string("no hex text ") + hex);
        script_push_click(x, y);
        next(6);
        return;
    }
    case 6:  // the field is full: the selection goes first, in a frame of its own
        if (since < 2) return;
        script_push_key(SDLK_a, KMOD_CTRL);
        next(7);
        return;
    case 7:
        if (since < 2) return;
        script_push_text("#FF0000FF");
        next(8);
        return;
    case 8:  // a picture, then save
        if (since < 6) return;
        s.shot_rc = script_screenshot(s.shots, "customise_map.png");
        script_push_key(SDLK_s, KMOD_CTRL);
        next(9);
        return;
    case 9:
        if (g3->save_needed && since < 100) return;
        if (since < 5) return;
        s.width_after = script_sql_int(db_path(), "SELECT cell_width FROM maps WHERE id = '" + s.map_id + "'");
        s.color_after = script_sql_int(db_path(), "SELECT text_color FROM maps WHERE id = '" + s.map_id + "'");
        // The note: the panels above closed, a click on the note selects it.
        ui_color_picker_panel_hide();
        ui_customise_map_panel_hide();
        next(10);
        return;
    case 10: {
        if (since < 3) return;
        UiRect note, button;
        if (!map_note_rects(&note, &button)) return fail("no stored note on the map");
        script_push_click(note.x + note.w * 0.5f, note.y + note.h * 0.5f);
        next(11);
        return;
    }
    case 11: {  // selected, it shows its edit button: a click there opens its editor
        if (since < 3) return;
        UiRect note, button;
        s.note_selected = strcmp(note_overlay_selected_id(), kNote) == 0;
        if (!s.note_selected || !map_note_rects(&note, &button) || button.w <= 0.0f)
            return fail("the click did not select the note");
        script_push_click(button.x + button.w * 0.5f, button.y + button.h * 0.5f);
        next(12);
        return;
    }
    case 12:
        if (since < 3) return;
        s.note_panel_shown = ui_edit_note_panel_is_visible();
        if (!s.note_panel_shown) return fail("no note panel");
        s.note_shot_rc = script_screenshot(s.shots, "note_editor.png");
        if (!script_label_at("+", &x, &y, 0)) return fail("no + in the note panel");
        script_push_click(x, y);
        next(13);
        return;
    case 13:  // then the map in free layout with its saved cell frame
        if (since < 4) return;
        s.body_after = script_sql_int(db_path(), "SELECT CAST(body_text_size AS INTEGER) FROM notes WHERE id = '" +
                                                     std::string(kNote) + "'");
        // The note editor closes itself once its map is not the open one.
        script_open_map(s.free_map_id);
        next(14);
        return;
    case 14:  // a double click on the frame's header
        if (!script_map_shown(&s)) return;
        if (!frame_header_at(&s.header_x, &s.header_y)) return since > 60 ? fail("no cell frame header") : void();
        g_press_ms = input_now_ms();
        input_testing_set_clock(press_clock);
        script_push_click(s.header_x, s.header_y);
        next(15);
        return;
    case 15:
        if (since < 1) return;
        g_press_ms += 100;
        script_push_click(s.header_x, s.header_y, 2);
        next(16);
        return;
    case 16:  // Delete twice, well within two seconds
        input_testing_set_clock(nullptr);
        if (!ui_edit_cellframe_panel_is_visible()) return since > 60 ? fail("no cellframe editor") : void();
        s.cellframe_panel_shown = true;
        if (since < 3) return;
        if (!script_label_at("Delete", &x, &y)) return fail("no Delete in the cellframe editor");
        script_push_click(x, y);
        next(17);
        return;
    case 17:
        if (since < 2) return;
        if (!script_label_at("Delete", &x, &y)) return fail("no Delete in the cellframe editor");
        script_push_click(x, y);
        next(18);
        return;
    case 18:
        if (since < 3) return;
        s.cellframe_panel_closed = !ui_edit_cellframe_panel_is_visible();
        script_push_key(SDLK_s, KMOD_CTRL);
        next(19);
        return;
    case 19:
        if (g3->save_needed && since < 100) return;
        if (since < 5) return;
        s.frames_after = script_sql_int(db_path(), "SELECT count(*) FROM map_cellframes WHERE cellframe_id = '" +
                                                       std::string(kFrame) + "'");
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainStylePanels = ProgramScriptTest;

TEST_F(MainStylePanels, CustomisesAMapStepsANoteAndDeletesACellFrameFromTheirPanels)
{
    script_seed_demo(tmp, &s);
    ASSERT_TRUE(script_exec_sql(db_path(), "INSERT INTO notes (id, surface_kind, surface_id, wx, wy, ww, wh, "
                                           "body_text_size) SELECT '" + std::string(kNote) +
                                               "', 0, id, 0, 0, 120, 80, 14 FROM maps WHERE name = "
                                               "'Regions by priority';"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, cell_width FROM maps WHERE name = 'Regions by priority'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    s.map_id = (const char*)sqlite3_column_text(st, 0);
    s.width_before = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    // Another map of the demo workspace, in free layout, holding a saved cell frame.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id FROM maps WHERE name <> 'Regions by priority' AND workspace_id = (SELECT "
                                 "workspace_id FROM maps WHERE name = 'Regions by priority') ORDER BY name LIMIT 1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    s.free_map_id = (const char*)sqlite3_column_text(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_TRUE(script_exec_sql(db_path(), "INSERT OR REPLACE INTO map_view_prefs (map_id, decoupled) VALUES ('" +
                                               s.free_map_id + "', 1); INSERT INTO map_cellframes (map_id, "
                                               "cellframe_id, name, tl_col_idx, tl_row_idx, br_col_idx, br_row_idx) "
                                               "VALUES ('" + s.free_map_id + "', '" + kFrame + "', 'Group', 0, 0, 1, 1);"));
    s.frames_before = script_sql_int(db_path(), "SELECT count(*) FROM map_cellframes WHERE cellframe_id = '" +
                                                    std::string(kFrame) + "'");
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.customise_shown) << "the controller's button opens the customise panel";
    EXPECT_TRUE(s.picker_shown) << "the label colour's swatch opens the picker";
    EXPECT_EQ(s.width_after, s.width_before + 20) << "two steps of 10, saved";
    EXPECT_EQ(s.color_after, 4278190335) << "#FF0000FF, saved";
    EXPECT_EQ(s.shot_rc, 0);
    EXPECT_TRUE(s.note_selected) << "a click on the note selects it";
    EXPECT_TRUE(s.note_panel_shown) << "a click on the selected note's edit button opens its editor";
    EXPECT_EQ(s.note_shot_rc, 0);
    EXPECT_EQ(s.body_after, 15) << "stored at once";
    EXPECT_EQ(s.frames_before, 1);
    EXPECT_TRUE(s.cellframe_panel_shown) << "a double click on the frame's header opens its editor";
    EXPECT_TRUE(s.cellframe_panel_closed) << "the second press deletes and closes";
    EXPECT_EQ(s.frames_after, 0) << "the save took the frame's row with it";
}
