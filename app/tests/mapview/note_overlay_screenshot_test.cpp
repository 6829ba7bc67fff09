// ctest-labels: mapview notes
// The demo workspace installed into a temporary data directory, its map "Teams by project
// status" open in the real map view, and its notes with two more overlapping ones drawn by the
// note overlay as the canvas's last step, one selected and one being edited, at 1280 x 800 under Xvfb; the picture goes to
// test-tmp/mapview_notes.png for a person to look at.
#include "maps/maps.h"
#include "mapview/note_overlay.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_note_overlay.h"
#include "shell/g3.h"
#include "support/demo_map_fixture.h"
#include "support/test_ids.h"
#include "toolkit/ui_lib.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

namespace {

Rgba rgba_of(uint32_t c) { return Rgba{(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), 255}; }

// Screen rectangle of a note.
UiRect screen_rect(const Note* n)
{
    float x, y;
    ui_map_world_to_screen(n->wx, n->wy, &x, &y);
    float s = ui_map_view_scale();
    return UiRect{x, y, n->ww * s, n->wh * s};
}

// The map as the overlay sees it.
NoteOverlaySurface map_surface(const NoteSurfaceRef& ref)
{
    NoteOverlaySurface s = {};
    s.ref = ref;
    s.view.kind = ref.kind;
    s.view.world_to_screen = [](void*, float x, float y, float* sx, float* sy) { ui_map_world_to_screen(x, y, sx, sy); };
    s.view.screen_to_world = [](void*, float x, float y, float* wx, float* wy) { ui_map_screen_to_world(x, y, wx, wy); };
    s.view.scale = [](void*) { return ui_map_view_scale(); };
    s.layer_span = 2;
    return s;
}

}  // namespace

TEST(NoteOverlayScreenshot, TheDemoMapsNotesDrawnByTheOverlay)
{
    // The canvas draws the notes as its last step, over the map.
    DemoMap demo;
    demo.chrome = true;
    ASSERT_TRUE(demo_map_up(&demo));
    G3Context* g3 = g3_context();
    UiContext* ui = demo.ui;
    note_overlay_testing_reset();
    ASSERT_TRUE(demo_map_open(&demo, "Teams by project status"));
    std::string map_id = demo.map_id;
    for (int i = 0; i < 30; i++) {
        demo_map_frame();
        SDL_Delay(5);
    }

    // Two more notes over the grid's top-left cells, the second overlapping the first's lower left.
    Map* m = get_current_map();
    ASSERT_NE(m, nullptr);
    uint32_t demo_notes = m->notes_count;
    printf("demo map notes: %u\n", demo_notes);
    NoteSurfaceRef ref;
    ASSERT_TRUE(note_resolve_surface(g3, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &ref));
    MapView* v = ui_map_view();
    float wx = (float)g3->cols_start * v->pitch_x + v->pitch_x, wy = (float)g3->rows_start * v->pitch_y + v->pitch_y;
    std::string a_id = test_uuid("5c5c5c5c", 1), b_id = test_uuid("5c5c5c5c", 2);
    Note* a = note_add(&ref, a_id.c_str(), wx, wy, 260.0f, 150.0f);
    ASSERT_NE(a, nullptr);
    const char* a_body = "Kickoff moved to Thursday. Ask the platform team about the staging slots before the "
                         "review, and check the two red cells in the second row.";
    ASSERT_EQ(g3_note_body_load_flat(a, (const uint8_t*)a_body, (uint32_t)strlen(a_body)), 0);
    Note* b = note_add(&ref, b_id.c_str(), wx - 120.0f, wy + 100.0f, 240.0f, 130.0f);
    ASSERT_NE(b, nullptr);
    b->bg_color = 0xFFB8F0FFu;  // a yellow note (red lowest)
    b->border_color = 0xFF40A0D0u;
    const char* b_body = "Being edited: typing goes into this note's body.";
    ASSERT_EQ(g3_note_body_load_flat(b, (const uint8_t*)b_body, (uint32_t)strlen(b_body)), 0);
    note_overlay_select(a_id.c_str());
    note_overlay_begin_editing(b_id.c_str());
    Pixels px = demo_map_frame();
    px = demo_map_frame();
    std::string path = gl_fixture_output_dir() + "/mapview_notes.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    const UiTheme* th = ui_theme(ui);
    a = note_get(&ref, a_id.c_str());
    b = note_get(&ref, b_id.c_str());
    ASSERT_TRUE(a && b);
    UiRect ra = screen_rect(a), rb = screen_rect(b);
    // The selected note's outline in the accent colour along its left edge, away from the corner.
    int accent = 0;
    for (int y = (int)ra.y + 10; y < (int)(ra.y + ra.h) - 10; y++)
        for (int x = (int)ra.x - 1; x <= (int)ra.x + 1; x++) accent += px.near(x, y, rgba_of(th->field_focus_border), 24);
    EXPECT_GT(accent, (int)ra.h / 2) << "the accent outline of the selected note";
    // Its handle: the bottom-right corner inside the note is accent.
    EXPECT_TRUE(px.near((int)(ra.x + ra.w) - 3, (int)(ra.y + ra.h) - 3, rgba_of(th->field_focus_border), 24));
    // The edit button to its right, level with its top.
    UiRect R;
    NoteOverlaySurface surf = map_surface(ref);
    ASSERT_TRUE(note_selected_edit_button_rect(ui, &surf, &R));
    EXPECT_TRUE(px.near((int)(R.x + 3), (int)(R.y + R.h / 2), rgba_of(th->button_bg), 24)) << "the edit button's face";
    // Text only inside the text rectangle: the band between the note's edge and its padding is
    // the fill on the rows of the first note, whose text wraps right up to the padding.
    float pad = floorf(th->pad) * ui_map_view_scale();
    int band_dark = 0, inside_dark = 0;
    // (Rows above the resize handle, which sits in the corner.)
    for (int y = (int)(ra.y + pad); y < (int)(ra.y + ra.h - pad) - 10; y++) {
        for (int x = (int)(ra.x + ra.w - pad) + 1; x < (int)(ra.x + ra.w) - 2; x++) {
            Rgba c = px.at(x, y);
            band_dark += c.r < 120 && c.g < 120 && c.b < 120;
        }
        for (int x = (int)(ra.x + pad); x < (int)(ra.x + ra.w - pad); x++) {
            Rgba c = px.at(x, y);
            inside_dark += c.r < 120 && c.g < 120 && c.b < 120;
        }
    }
    EXPECT_EQ(band_dark, 0) << "no text in the padding band";
    EXPECT_GT(inside_dark, 50) << "the body text is drawn inside";
    // The edited note shows its fill and its text through the editor.
    EXPECT_TRUE(px.near((int)(rb.x + rb.w) - 6, (int)(rb.y + rb.h) - 6, rgba_of(b->bg_color), 8)) << "its fill";

    note_edit_focus_drop();
    demo_map_down(&demo);
}
