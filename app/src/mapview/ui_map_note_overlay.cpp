// ui_map_note_overlay: the open map as a note surface of the note overlay.

#include "mapview/ui_map_note_overlay.h"

#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/note_overlay.h"
#include "mapview/ui_map.h"
#include "mapview/ui_node_graph.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/ui_lib_runtime.h"

#include <string.h>

// Lends two sets of notes to the shared note overlay: those of the open map, and those of a
// workspace on the node graph. An entry point builds a NoteOverlaySurface on its stack, holding
// the notes and the view's conversions, passes it to the matching overlay function and drops it on
// return. When the surface cannot be built, the call does nothing or gives its empty answer. The
// map half reads the map view directly, while the graph half reads s_graph_notes, so its hooks
// stay idle until ui_graph_note__begin has filled that.
OS_FATAL_MODULE(ui_map_note_overlay, "app/src/mapview/ui_map_note_overlay.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_note_overlay_fatal, cond, msg)

static void ui_map_note__to_screen(void*, float wx, float wy, float* sx, float* sy) { ui_map_world_to_screen(wx, wy, sx, sy); }
static void ui_map_note__to_world(void*, float sx, float sy, float* wx, float* wy) { ui_map_screen_to_world(sx, sy, wx, wy); }
static float ui_map_note__scale(void*) { return ui_map_view_scale(); }

float ui_map_view_scale(void) { return ui_map_view()->scale; }

static void ui_note__view(NoteOverlaySurface* out, uint8_t kind, void (*to_screen)(void*, float, float, float*, float*),
                          void (*to_world)(void*, float, float, float*, float*), float (*scale)(void*),
                          int32_t base_layer, uint32_t layer_span)
{
    // The user pointer is null because the callbacks here ignore their first argument and read the
    // view from global state.
    out->view = NoteSurfaceView{kind, to_screen, to_world, scale, nullptr};
    out->base_layer = base_layer;
    out->layer_span = layer_span;
}

// The open map's notes of its current layout; false while no map of the current workspace is open.
static bool ui_map_note__surface(NoteOverlaySurface* out, int32_t base_layer, uint32_t layer_span)
{
    G3Context* g3 = g3_context();
    // The map is looked up inside its workspace, so both ids must be set.
    if (uuid_is_none(g3->current_workspace_id) || uuid_is_none(g3->current_map_id)) return false;
    Map* m = get_map(g3, g3->current_workspace_id, g3->current_map_id);
    if (!m) return false;
    // The callers pass an uninitialised local, so fields not set below would otherwise hold stack
    // garbage.
    memset(out, 0, sizeof *out);
    // The same kind goes into both the note reference and the view, so the two agree on the
    // layout.
    uint8_t kind = g3_current_map_is_decoupled() ? NOTE_SURFACE_MAP_FREE : NOTE_SURFACE_MAP_GRID;
    out->ref.notes = m->notes;
    // The count and the dirty flag go by address, so an edit by the overlay lands in the map
    // itself. The surface therefore must not outlive the call.
    out->ref.count = &m->notes_count;
    out->ref.cap = NOTES_PER_SURFACE_MAX;
    uuid_set(out->ref.surface_id, m->id);
    out->ref.kind = kind;
    out->ref.dirty = &m->dirty;
    ui_note__view(out, kind, ui_map_note__to_screen, ui_map_note__to_world, ui_map_note__scale, base_layer, layer_span);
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
    // Calls that do not draw pass base 0 and span 2, the smallest span the draw functions accept.
    // Without a surface the press is reported as not taken.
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
    // The result is read from this pointer, so it starts null and a hit test that finds nothing
    // leaves the answer false.
    Note* n = nullptr;
    note_hit_test(&s, px, py, &n);
    return n != nullptr;
}

// ---- The current workspace's notes on the node graph -------------------------------------
// The graph names its workspace and lends its camera once per frame; every hook resolves the
// surface again, as the workspace list may have moved since.

static struct {
    Uuid workspace_id;
    void (*to_screen)(float, float, float*, float*);
    void (*to_world)(float, float, float*, float*);
    float (*scale)(void);
} s_graph_notes;

// These three adapters drop the overlay's user pointer, which the graph's camera functions do not
// take. They call through without a null test because ui_graph_note__surface refuses to build a
// surface before the callbacks are set.
static void ui_graph_note__to_screen(void*, float wx, float wy, float* sx, float* sy) { s_graph_notes.to_screen(wx, wy, sx, sy); }
static void ui_graph_note__to_world(void*, float sx, float sy, float* wx, float* wy) { s_graph_notes.to_world(sx, sy, wx, wy); }
static float ui_graph_note__scale(void*) { return s_graph_notes.scale(); }

static void ui_graph_note__begin(const char* workspace_id, void (*to_screen)(float, float, float*, float*),
                                 void (*to_world)(float, float, float*, float*), float (*scale)(void))
{
    // The three callbacks are checked together, which is why the surface builder can test
    // to_screen alone.
    CHECK(to_screen && to_world && scale, "ui_graph_note__begin: view callback NULL");
    // A null or empty workspace id switches the graph's notes off, while the camera callbacks are
    // still stored.
    if (!workspace_id || uuid_is_none(workspace_id)) s_graph_notes.workspace_id[0] = 0;
    else uuid_set(s_graph_notes.workspace_id, workspace_id);
    s_graph_notes.to_screen = to_screen;
    s_graph_notes.to_world = to_world;
    s_graph_notes.scale = scale;
}

// The workspace's notes; false before the graph named a workspace or once it is gone.
static bool ui_graph_note__surface(NoteOverlaySurface* out, int32_t base_layer, uint32_t layer_span)
{
    if (uuid_is_none(s_graph_notes.workspace_id) || !s_graph_notes.to_screen) return false;
    G3Context* g3 = g3_context();
    memset(out, 0, sizeof *out);
    // This fills the note reference; the view is added after it succeeds, so on false the surface
    // is incomplete and must not be used.
    if (!note_resolve_surface(g3, NOTE_SURFACE_WORKSPACE, s_graph_notes.workspace_id, g3->viewing_host_workspace,
                              &out->ref))
        return false;
    ui_note__view(out, NOTE_SURFACE_WORKSPACE, ui_graph_note__to_screen, ui_graph_note__to_world, ui_graph_note__scale,
                  base_layer, layer_span);
    return true;
}

static void ui_graph_note__create_at(float wx, float wy)
{
    NoteOverlaySurface s;
    if (ui_graph_note__surface(&s, 0, 2)) note_overlay_create_at(&s, wx, wy);
}

// The overlay gets neither the hook's position nor an event, so nothing here tells it where the
// pointer is.
static bool ui_graph_note__press(float, float)
{
    UiContext* ui = ui_lib_runtime_context();
    NoteOverlaySurface s;
    // Without a UI context the press counts as not taken, and the surface is not even built.
    return ui && ui_graph_note__surface(&s, 0, 2) && note_overlay_on_left_down(ui, &s, nullptr);
}

static void ui_graph_note__move(float, float)
{
    NoteOverlaySurface s;
    if (ui_graph_note__surface(&s, 0, 2)) note_overlay_on_mouse_move(&s, nullptr);
}

static void ui_graph_note__release(float, float)
{
    NoteOverlaySurface s;
    if (ui_graph_note__surface(&s, 0, 2)) note_overlay_on_mouse_up(&s, nullptr);
}

// Tests the screen position it is given, whereas ui_map_note_overlay_mouse_over_note reads the
// mouse position itself.
static bool ui_graph_note__hit(float sx, float sy)
{
    NoteOverlaySurface s;
    Note* n = nullptr;
    if (ui_graph_note__surface(&s, 0, 2)) note_hit_test(&s, sx, sy, &n);
    return n != nullptr;
}

static int ui_graph_note__cursor_hint(float, float)
{
    UiContext* ui = ui_lib_runtime_context();
    NoteOverlaySurface s;
    return ui && ui_graph_note__surface(&s, 0, 2) ? note_overlay_cursor_hint(ui, &s) : NOTE_HINT_NONE;
}

static void ui_graph_note__draw(UiContext* ui, uint32_t base_layer, uint32_t layer_span)
{
    CHECK(layer_span >= 2, "ui_graph_note__draw: layer_span < 2");
    NoteOverlaySurface s;
    if (ui_graph_note__surface(&s, (int32_t)base_layer, layer_span)) note_overlay_draw(ui, &s);
}

void ui_map_note_overlay_register_graph_hooks(void)
{
    // Clearing the state leaves to_screen null, so hooks called before the first
    // begin_workspace_surface find no surface.
    memset(&s_graph_notes, 0, sizeof s_graph_notes);
    g_ng_note_hooks.begin_workspace_surface = ui_graph_note__begin;
    g_ng_note_hooks.create_note_at = ui_graph_note__create_at;
    // Needs no surface, so the overlay's own function is the hook.
    g_ng_note_hooks.gesture_active = note_overlay_gesture_active;
    g_ng_note_hooks.pointer_press = ui_graph_note__press;
    g_ng_note_hooks.pointer_move = ui_graph_note__move;
    g_ng_note_hooks.pointer_release = ui_graph_note__release;
    g_ng_note_hooks.hit = ui_graph_note__hit;
    g_ng_note_hooks.cursor_hint = ui_graph_note__cursor_hint;
    g_ng_note_hooks.draw = ui_graph_note__draw;
}
