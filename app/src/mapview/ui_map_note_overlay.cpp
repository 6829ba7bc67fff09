// ui_map_note_overlay: the open map as a note surface of the note overlay.

#include "mapview/ui_map_note_overlay.h"

#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/note_overlay.h"
#include "mapview/ui_map.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"

#include <string.h>

OS_FATAL_MODULE(ui_map_note_overlay, "app/src/mapview/ui_map_note_overlay.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_note_overlay_fatal, cond, msg)

static void ui_map_note__to_screen(void*, float wx, float wy, float* sx, float* sy) { ui_map_world_to_screen(wx, wy, sx, sy); }
static void ui_map_note__to_world(void*, float sx, float sy, float* wx, float* wy) { ui_map_screen_to_world(sx, sy, wx, wy); }
static float ui_map_note__scale(void*) { return ui_map_view_scale(); }

float ui_map_view_scale(void) { return ui_map_view()->scale; }

// The open map's notes of its current layout; false while no map of the current workspace is open.
static bool ui_map_note__surface(NoteOverlaySurface* out, int32_t base_layer, uint32_t layer_span)
{
    G3Context* g3 = g3_context();
    if (uuid_is_none(g3->current_workspace_id) || uuid_is_none(g3->current_map_id)) return false;
    Map* m = get_map(g3, g3->current_workspace_id, g3->current_map_id);
    if (!m) return false;
    memset(out, 0, sizeof *out);
    uint8_t kind = g3_current_map_is_decoupled() ? NOTE_SURFACE_MAP_FREE : NOTE_SURFACE_MAP_GRID;
    out->ref.notes = m->notes;
    out->ref.count = &m->notes_count;
    out->ref.cap = NOTES_PER_SURFACE_MAX;
    uuid_set(out->ref.surface_id, m->id);
    out->ref.kind = kind;
    out->ref.dirty = &m->dirty;
    out->view.kind = kind;
    out->view.world_to_screen = ui_map_note__to_screen;
    out->view.screen_to_world = ui_map_note__to_world;
    out->view.scale = ui_map_note__scale;
    out->base_layer = base_layer;
    out->layer_span = layer_span;
    return true;
}

void ui_map_note_overlay_draw(UiContext* ctx, int32_t base_layer, uint32_t layer_span)
{
    CHECK(layer_span >= 2, "ui_map_note_overlay_draw: layer_span < 2");
    NoteOverlaySurface s;
    if (ui_map_note__surface(&s, base_layer, layer_span)) note_overlay_draw(ctx, &s);
}

bool ui_map_note_overlay_on_left_down(UiContext* ctx, const UiEvent* ev)
{
    CHECK(ctx, "ui_map_note_overlay_on_left_down: uic NULL");
    NoteOverlaySurface s;
    return ui_map_note__surface(&s, 0, 2) && note_overlay_on_left_down(ctx, &s, ev);
}

void ui_map_note_overlay_on_mouse_move(const UiEvent* ev)
{
    NoteOverlaySurface s;
    if (ui_map_note__surface(&s, 0, 2)) note_overlay_on_mouse_move(&s, ev);
}

void ui_map_note_overlay_on_mouse_up(const UiEvent* ev)
{
    NoteOverlaySurface s;
    if (ui_map_note__surface(&s, 0, 2)) note_overlay_on_mouse_up(&s, ev);
}

void ui_map_note_overlay_create_at_view_center(void)
{
    NoteOverlaySurface s;
    if (ui_map_note__surface(&s, 0, 2)) note_overlay_create_at_view_center(&s);
}

int ui_map_note_overlay_cursor_hint(UiContext* ctx)
{
    CHECK(ctx, "ui_map_note_overlay_cursor_hint: uic NULL");
    NoteOverlaySurface s;
    return ui_map_note__surface(&s, 0, 2) ? note_overlay_cursor_hint(ctx, &s) : 0;
}

bool ui_map_note_overlay_mouse_over_note(UiContext* ctx)
{
    CHECK(ctx, "ui_map_note_overlay_mouse_over_note: uic NULL");
    NoteOverlaySurface s;
    if (!ui_map_note__surface(&s, 0, 2)) return false;
    float px, py;
    input_get_mouse_pos(&px, &py);
    Note* n = nullptr;
    note_hit_test(&s, px, py, &n);
    return n != nullptr;
}
