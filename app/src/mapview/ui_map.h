// ui_map (map view): what the map layer asks of the map view when a map opens or changes layout,
// and what the axis outlines read of it (the view transform, the per-slot heading marks).
// The map view is not built yet: the calls go through `g_ui_map_hooks`, filled at start-up when
// it lands; an empty hook does nothing, and there is no transform and no mark array.
// Threads: UI thread only.
#pragma once
#include "model/view_types.h"
#include "maps/maps.h"
#include "model/ports_mapview.h"

// ---- The map view itself ---------------------------------------------------------------------
// One view of the open map: the camera (zoom and the world point at the window centre, each
// easing toward its target once per frame), the window size, the grid's slot counts and pitches,
// the viewport colour texture and the per-slot heading marks. Screen = (world - offset) x scale
// + half the viewport; the centre of cell (r, c) is at world (c x pitch_x, r x pitch_y). One
// saved camera per (map, layout mode) lives in the view bank, so returning to a map and mode
// restores it exactly. ui_map_register_hooks fills the hook slots above and the shell's.
struct UiContext;
struct UiPanel;
struct UiEvent;
struct G3Context;

enum {
    VIEW_BANK_CAP = 4096,           // (map, mode) cameras; a new key past it evicts the oldest
    UI_MAP_NAV_DIRECTIONS = 6,      // pan left, right, up, down, zoom in, zoom out
    UI_MAP_TEXTURE_SIZE = 512,      // the viewport colour texture's side, in cells
    UI_MAP_LAYERS = 7,
    UI_MAP_CELL_LAYER = 5,          // the layer the GPU cell instances are flushed at
    UI_MAP_FLAG_EMPTY = 1,          // flag byte: the cell shows the empty-cell colour
    UI_MAP_FLAG_COLOURED = 2,       // flag byte: the cell carries its composed colour
    UI_MAP_FLAG_HOVER = 8,
};

struct MapView {
    float scale, target_scale;  // screen pixels per world unit, > 0
    float aspect, aspect_scale;
    float offset_x, offset_y;                // world point at the window centre
    float target_offset_x, target_offset_y;
    float viewport_w, viewport_h;            // framebuffer pixels, each >= 1
    float inv_viewport_w, inv_viewport_h;
    float half_w, half_h;
    int64_t rows_count, cols_count;          // outline slots of each axis
    float cell_w, cell_h, pad_x, pad_y;
    float pitch_x, pitch_y;
    float visible_min_x, visible_min_y, visible_max_x, visible_max_y;
    float mouse_world_x, mouse_world_y;
    int64_t window_row, window_col;          // grid slot at texture (0, 0)
    uint8_t texture_ready;
    int64_t hover_cell;                      // -1 none
};

// The grid under the pointer. cell_index is 64-bit: slot counts of a million rows by a few
// thousand columns overflow 32 bits.
struct MapAxisState {
    int32_t row, col;          // slot under the pointer, -1 none
    int64_t cell_index;        // col + cols_count x row, -1 unless both found
    int32_t row_gap, col_gap;  // slot before which the pointer lies between two slots, -1 none
    char object_id[48];        // free-layout object hit; empty for a cell or none
};

// Start-up, after the UI runtime (fatal otherwise): the defaults and the "map" panel.
void ui_map_init(UiContext* ui);
// Shutdown: forgets the panel, zeroes the record, frees the heading marks and the bank.
void ui_map_shutdown(void);
// Fills g_ui_map_hooks and the shell's map-view slots (geometry); once at start-up.
void ui_map_register_hooks(void);

MapView* ui_map_view(void);
int ui_map_mode(void);

// Per frame, first: frame time, keyboard pan and zoom, easing, banking, derived fields.
void ui_map_update_view(void);
// Per frame after the GPU pass began: panel shown exactly in map mode and sized to the window.
void ui_map_sync_panel(void);
// A full-window underlay panel at (0, 0), hidden until its sync shows it (the map and the canvas
// chrome over it); NULL when the UI library refuses it. sync shows it exactly while a map is
// shown and keeps it at the window size.
typedef void (*UiPanelFrameFn)(UiContext* ctx, UiPanel* p, void* user_data);
typedef bool (*UiPanelEventFn)(UiContext* ctx, UiPanel* p, const UiEvent* ev, void* user_data);
UiPanel* ui_map_underlay_panel_create(UiContext* ui, const char* name, UiPanelFrameFn frame, UiPanelEventFn on_event,
                                      uint32_t layers);
void ui_map_underlay_panel_sync(UiPanel* p);
// The viewport size the last update recorded (each at least 1).
void ui_map_viewport_size(float* out_w, float* out_h);

void ui_map_view_apply(const Map* m, int mode);
void ui_map__bank_store(const char* map_id, int mode, const MapView* xf);
int64_t ui_map_bank_count(void);
// One navigation direction for one frame: the hold ramp (0 up to 0.18 s held, smooth to 1 at
// 0.40 s); *out_tapped for a fresh press.
float ui_map__nav_step(int direction, bool held, bool pressed, float dt, bool* out_tapped);

void ui_map_screen_to_world(float sx, float sy, float* out_wx, float* out_wy);
void ui_map_world_to_screen(float wx, float wy, float* out_sx, float* out_sy);
void ui_map_current_decoupled_origin(float* out_ox, float* out_oy);

// Viewport texture and heading marks.
void outline_gaps_set_sizes(int64_t rows, int64_t cols);
void ui_map_clear_viewport_window(int32_t rows, int32_t cols);
void ui_map_set_viewport_cell(int32_t local_row, int32_t local_col, uint32_t colour, uint8_t flags);
void ui_map_set_viewport_origin(int64_t row_slot, int64_t col_slot);
uint8_t* ui_map_heading_marks(int axis, int64_t* out_count);
// The flag bytes of the viewport texture, UI_MAP_TEXTURE_SIZE x UI_MAP_TEXTURE_SIZE, row-major
// from the texture's origin slot (window_row, window_col); the hover marks set and clear bit 8.
uint8_t* ui_map_viewport_flags(void);
// The colours of the same texture, laid out as the flag bytes.
const uint32_t* ui_map_viewport_colours(void);
// The visible slots of one axis, [lo, hi): the slots the view range [vmin, vmax] touches, one
// more on each side, within the texture window that starts at slot `window` and within [0, count).
void ui_map_visible_slots(float vmin, float vmax, float pitch, int64_t window, int64_t count, int64_t* lo, int64_t* hi);
void ui_map_cell_grid_top_left(int64_t row, int64_t col, float* out_x, float* out_y);

// Drawing (inside the panel's frame) and the one hit test of the map.
void ui_map_push_cells(UiContext* ui);
void ui_map_draw_marquee(UiContext* ui);
MapAxisState ui_map__axis_state(void);
// The same for any world point (the pointer's for the one above).
MapAxisState ui_map__axis_state_at(float world_x, float world_y);
// Free layout: the item at a free position whose slot box (one view pitch from its top-left,
// edges included) holds the world point, the last added on top; labels not resident, or hidden
// as non-matching, are skipped. Fills row, col, cell_index and object_id ("" a moved cell box).
bool ui_map__hit_free_object(float wx, float wy, MapAxisState* out);
// A resident label (axis 1 rows, 2 columns) the open map hides because nothing of the other
// axis matches it; false for NULL.
struct Label;
bool ui_map_label_hidden(int axis, const Label* l);
void map_frame(UiContext* ui, UiPanel* panel, void* user_data);
UiPanel* ui_map_panel(void);

// Tests: the clock (NULL: the UI runtime's) and the window size (0: the window's).
void ui_map_testing_set_clock(double (*now_seconds)(void));
void ui_map_testing_set_window_size(float w, float h);
// Tests: back to the start-up defaults, the bank, marks and panel forgotten.
void ui_map_testing_reset(void);
// Tests: one entry of the viewport texture.
void ui_map_testing_viewport_cell(int32_t local_row, int32_t local_col, uint32_t* out_colour, uint8_t* out_flags);
