// Cell frames: titled rectangles over the free layout, their stacking and their wire form.
#include "model/wire.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Stores each frame as two corners, a column and row index plus a fraction of one grid step, and
// converts between that form, world rectangles and the wire record. The frames live in the map's
// stb_ds array, so adding, removing or sorting them can make earlier Cellframe pointers stale.
// Adding or raising a frame gives it rank -1, and cellframe_z_recompact later turns the ranks into
// 0..n-1. Incoming records go through cellframe_wire_read, then cellframe_wire_usable, before
// their fields suit the checked functions here.
OS_FATAL_MODULE(maps_frames, "app/src/maps/maps_frames.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_frames_fatal, cond, msg)

namespace {

// Far above MAP_CELLFRAMES_MAX, so it trips on a corrupt array length, not on a full map.
const int64_t kFramesSaneMax = 100000;

// The map becomes dirty either way, but the context's save_needed is raised only when the caller
// asks for it and this is the current map.
void frame__mark(Map* m, bool save_needed)
{
    m->dirty = 1;
    G3Context* ctx = g3_context();
    if (save_needed && map_id_equal(m->id, ctx->current_map_id)) ctx->save_needed = 1;
}

// On a miss out_at is left unwritten, so callers must test the result before using it.
Cellframe* frame__find(Map* m, const char* id, int64_t* out_at)
{
    for (int64_t i = 0; i < arrlen(m->cellframes); i++) {
        // The test of id[36] rejects a longer string that merely begins with a stored id.
        if (strncmp(m->cellframes[i].cellframe_id, id, 36) == 0 && id[36] == 0) {
            if (out_at) *out_at = i;
            return &m->cellframes[i];
        }
    }
    return nullptr;
}

// Half-open range: -0.5 passes and 0.5 does not, so a point midway between two indices has one
// spelling. NaN and infinity fail.
bool frame__frac_ok(float f) { return isfinite(f) && f >= -0.5f && f < 0.5f; }

}  // namespace

void g3_cellframe_world(const Cellframe* f, const MapStyle* s, float* x, float* y, float* w, float* h)
{
    CHECK(f, "g3_cellframe_world: b is NULL");
    CHECK(s, "g3_cellframe_world: s is NULL");
    CHECK(x && y && w && h, "g3_cellframe_world: out ptr NULL");
    float px = s->cell_width + s->horizontal_padding, py = s->cell_height + s->vertical_padding;
    float x0 = g3_axis_idx_frac_to_world(f->tl_col_idx, f->tl_frac_x, px);
    float y0 = g3_axis_idx_frac_to_world(f->tl_row_idx, f->tl_frac_y, py);
    float x1 = g3_axis_idx_frac_to_world(f->br_col_idx, f->br_frac_x, px);
    float y1 = g3_axis_idx_frac_to_world(f->br_row_idx, f->br_frac_y, py);
    // A frame is drawn at least one grid step wide and high, growing from its top-left corner.
    // With a cell width of 100 and padding of 20 the step is 120, so corners at 240 and 300 give a
    // width of 120, not 60. Corners in reverse order get the same minimum. The stored corners stay
    // as they are.
    if (x1 - x0 < px) x1 = x0 + px;
    if (y1 - y0 < py) y1 = y0 + py;
    *x = x0;
    *y = y0;
    *w = x1 - x0;
    *h = y1 - y0;
}

// Both arrays are filled in the order left column, top row, right column, bottom row, and both
// callers unpack them by that position.
static void frame__corners(const MapStyle* s, float x, float y, float w, float h, int32_t idx[4], float frac[4])
{
    CHECK(isfinite(x) && isfinite(y), "g3_cellframe_world_to_corners: pos not finite");
    CHECK(isfinite(w) && isfinite(h), "g3_cellframe_world_to_corners: size not finite");
    float px = s->cell_width + s->horizontal_padding, py = s->cell_height + s->vertical_padding;
    CHECK(px > 0.0f && py > 0.0f, "g3_cellframe_world_to_corners: delta non-positive");
    g3_axis_world_to_idx_frac(x, px, s->snap_to_grid, &idx[0], &frac[0]);
    g3_axis_world_to_idx_frac(y, py, s->snap_to_grid, &idx[1], &frac[1]);
    g3_axis_world_to_idx_frac(x + w, px, s->snap_to_grid, &idx[2], &frac[2]);
    g3_axis_world_to_idx_frac(y + h, py, s->snap_to_grid, &idx[3], &frac[3]);
}

// Takes no map, so it marks nothing dirty; a caller that wants the change saved must do that
// itself.
void g3_cellframe_set_world_rect(Cellframe* f, const MapStyle* s, float x, float y, float w, float h)
{
    CHECK(f, "g3_cellframe_set_world_rect: b is NULL");
    CHECK(s, "g3_cellframe_set_world_rect: s is NULL");
    int32_t idx[4];
    float frac[4];
    frame__corners(s, x, y, w, h, idx, frac);
    f->tl_col_idx = idx[0];
    f->tl_row_idx = idx[1];
    f->br_col_idx = idx[2];
    f->br_row_idx = idx[3];
    f->tl_frac_x = frac[0];
    f->tl_frac_y = frac[1];
    f->br_frac_x = frac[2];
    f->br_frac_y = frac[3];
}

// Adds or moves: a known id gets only new corners and keeps its name, colours and rank, even when
// the map is full. Fractions outside the range fail the checks, so values from a peer need
// cellframe_wire_usable first. Returns null, with the map unmarked, when a new frame would exceed
// the cap.
Cellframe* g3_map_add_cellframe_with_id_indexed(Map* m, const char* id, int32_t tl_col, int32_t tl_row, int32_t br_col,
                                                int32_t br_row, float tl_fx, float tl_fy, float br_fx, float br_fy)
{
    CHECK(m, "g3_map_add_cellframe_with_id_indexed: m is NULL");
    CHECK(uuid_is_valid(id), "g3_map_add_cellframe_with_id_indexed: id is null uuid");
    CHECK(isfinite(tl_fx) && isfinite(tl_fy), "g3_map_add_cellframe_with_id_indexed: tl frac not finite");
    CHECK(isfinite(br_fx) && isfinite(br_fy), "g3_map_add_cellframe_with_id_indexed: br frac not finite");
    CHECK(frame__frac_ok(tl_fx), "g3_map_add_cellframe_with_id_indexed: tl_frac_x out of range");
    CHECK(frame__frac_ok(tl_fy), "g3_map_add_cellframe_with_id_indexed: tl_frac_y out of range");
    CHECK(frame__frac_ok(br_fx), "g3_map_add_cellframe_with_id_indexed: br_frac_x out of range");
    CHECK(frame__frac_ok(br_fy), "g3_map_add_cellframe_with_id_indexed: br_frac_y out of range");
    Cellframe* f = frame__find(m, id, nullptr);
    if (!f) {
        CHECK(arrlen(m->cellframes) < kFramesSaneMax, "g3_map_add_cellframe_with_id_indexed: array unreasonably large");
        // Everything that draws, saves or sends frames stops at 64: a 65th is refused here.
        if (arrlen(m->cellframes) >= MAP_CELLFRAMES_MAX) {
            fprintf(stderr, "g3_map_add_cellframe_with_id: a map holds at most %d cell frames\n", MAP_CELLFRAMES_MAX);
            return nullptr;
        }
        Cellframe fresh = {};
        uuid_set(fresh.cellframe_id, id);
        fresh.border_color = 0xFFB9B6B6u;
        fresh.bg_color = 0xFFFFFFFFu;
        fresh.text_color = 0xFF170E0Eu;
        fresh.text_size = 14.0f;
        // Read as unsigned, -1 is the highest rank, so a new frame sorts to the front.
        fresh.z_rank = -1;
        arrput(m->cellframes, fresh);
        // Taken after arrput, which may move the whole array.
        f = &m->cellframes[arrlen(m->cellframes) - 1];
    }
    f->tl_col_idx = tl_col;
    f->tl_row_idx = tl_row;
    f->br_col_idx = br_col;
    f->br_row_idx = br_row;
    f->tl_frac_x = tl_fx;
    f->tl_frac_y = tl_fy;
    f->br_frac_x = br_fx;
    f->br_frac_y = br_fy;
    frame__mark(m, true);
    return f;
}

// Computes the corners with the map's own layout style, and like the indexed form moves an
// existing id and can return null on a full map.
Cellframe* g3_map_add_cellframe_with_id(Map* m, const char* id, float x, float y, float w, float h)
{
    CHECK(m, "g3_map_add_cellframe_with_id: m is NULL");
    CHECK(isfinite(x) && isfinite(y), "g3_map_add_cellframe_with_id: position not finite");
    CHECK(isfinite(w) && isfinite(h), "g3_map_add_cellframe_with_id: size not finite");
    CHECK(w > 0.0f && h > 0.0f, "g3_map_add_cellframe_with_id: size not positive");
    int32_t idx[4];
    float frac[4];
    frame__corners(g3_map_layout_style(m), x, y, w, h, idx, frac);
    return g3_map_add_cellframe_with_id_indexed(m, id, idx[0], idx[1], idx[2], idx[3], frac[0], frac[1], frac[2], frac[3]);
}

bool g3_map_remove_cellframe(Map* m, const char* id)
{
    CHECK(m, "g3_map_remove_cellframe: m is NULL");
    int64_t at;
    if (!id || !frame__find(m, id, &at)) return false;
    // arrdel shifts later frames down and keeps their order. Ranks are not closed up: removing the
    // middle of 0, 1, 2 leaves 0 and 2 until the next recompact.
    arrdel(m->cellframes, at);
    frame__mark(m, true);
    return true;
}

// Only this frame's rank changes. One already at -1 is returned without marking the map, and null
// means the id is null or unknown.
Cellframe* cellframe_raise_to_front(Map* m, const char* id)
{
    CHECK(m, "cellframe_raise_to_front: m is NULL");
    Cellframe* f = id ? frame__find(m, id, nullptr) : nullptr;
    if (f && f->z_rank != -1) {
        f->z_rank = -1;
        frame__mark(m, true);
    }
    return f;
}

// Stable insertion sort by rank, then renumbering by position. Ranks 2, -1, 0 sort as 0, 2, -1 and
// become 0, 1, 2. Several frames at -1 keep their array order, whichever was raised last. The map
// is not marked here.
void cellframe_z_recompact(Map* m)
{
    CHECK(m, "cellframe_z_recompact: m is NULL");
    int64_t n = arrlen(m->cellframes);
    CHECK(n <= MAP_CELLFRAMES_MAX, "cellframe_z_recompact: array exceeds per-map cap");
    for (int64_t i = 1; i < n; i++) {
        Cellframe key = m->cellframes[i];
        int64_t j = i - 1;
        // The unsigned cast turns -1 into 4294967295, which places it behind every other rank in
        // the array; a signed compare would put it first.
        while (j >= 0 && (uint32_t)m->cellframes[j].z_rank > (uint32_t)key.z_rank) {
            m->cellframes[j + 1] = m->cellframes[j];
            j--;
        }
        m->cellframes[j + 1] = key;
    }
    for (int64_t i = 0; i < n; i++) m->cellframes[i].z_rank = (int32_t)i;
}

void g3_map_clear_cellframe_fracs(Map* m)
{
    CHECK(m, "g3_map_clear_cellframe_fracs: m is NULL");
    CHECK(arrlen(m->cellframes) < kFramesSaneMax, "g3_map_clear_cellframe_fracs: array unreasonably large");
    bool changed = false;
    for (int64_t i = 0; i < arrlen(m->cellframes); i++) {
        Cellframe* f = &m->cellframes[i];
        if (f->tl_frac_x != 0 || f->tl_frac_y != 0 || f->br_frac_x != 0 || f->br_frac_y != 0) changed = true;
        f->tl_frac_x = f->tl_frac_y = f->br_frac_x = f->br_frac_y = 0.0f;
    }
    // Passes false, so the map turns dirty without requesting a save, and nothing is marked if the
    // fractions were already zero.
    if (changed) frame__mark(m, false);
}

void g3_cellframe_to_wire(CellframeWire* out, const Cellframe* f)
{
    CHECK(out, "g3_cellframe_to_wire: out is NULL");
    CHECK(f, "g3_cellframe_to_wire: b is NULL");
    // Clears the bytes after the strings too, so no stale memory stays in the record.
    memset(out, 0, sizeof *out);
    snprintf(out->id, sizeof out->id, "%s", f->cellframe_id);
    snprintf(out->name, sizeof out->name, "%s", f->name.buffer);
    out->tl_col_idx = f->tl_col_idx;
    out->tl_row_idx = f->tl_row_idx;
    out->br_col_idx = f->br_col_idx;
    out->br_row_idx = f->br_row_idx;
    out->tl_frac_x = f->tl_frac_x;
    out->tl_frac_y = f->tl_frac_y;
    out->br_frac_x = f->br_frac_x;
    out->br_frac_y = f->br_frac_y;
    out->border_color = f->border_color;
    out->bg_color = f->bg_color;
    out->text_color = f->text_color;
    out->bold = f->bold;
    out->text_size = f->text_size;
    out->z_rank = f->z_rank;
}

// The order of the fields is the wire format and must match cellframe_wire_read. The chain stops
// at the first failed write, so false can follow a partly written record.
bool cellframe_wire_write(NetWb* wb, const CellframeWire* w)
{
    CHECK(wb && w, "cellframe_wire_write: bk is NULL");
    return net_wb_str8(wb, w->id) && net_wb_str8(wb, w->name) && net_wb_i32(wb, w->tl_col_idx) &&
           net_wb_i32(wb, w->tl_row_idx) && net_wb_i32(wb, w->br_col_idx) && net_wb_i32(wb, w->br_row_idx) &&
           net_wb_f32(wb, w->tl_frac_x) && net_wb_f32(wb, w->tl_frac_y) && net_wb_f32(wb, w->br_frac_x) &&
           net_wb_f32(wb, w->br_frac_y) && net_wb_u32(wb, w->border_color) && net_wb_u32(wb, w->bg_color) &&
           net_wb_u32(wb, w->text_color) && net_wb_u8(wb, w->bold) && net_wb_f32(wb, w->text_size) &&
           net_wb_i32(wb, w->z_rank);
}

// Checks only that the fields can be read, not their values. After a failure, out may be partly
// filled.
bool cellframe_wire_read(NetRb* rb, CellframeWire* out)
{
    CHECK(rb && out, "cellframe_wire_read: out is NULL");
    memset(out, 0, sizeof *out);
    return net_rb_str8(rb, out->id, CELLFRAME_WIRE_ID_CAP) && net_rb_str8(rb, out->name, CELLFRAME_WIRE_NAME_CAP) &&
           net_rb_i32(rb, &out->tl_col_idx) && net_rb_i32(rb, &out->tl_row_idx) && net_rb_i32(rb, &out->br_col_idx) &&
           net_rb_i32(rb, &out->br_row_idx) && net_rb_f32(rb, &out->tl_frac_x) && net_rb_f32(rb, &out->tl_frac_y) &&
           net_rb_f32(rb, &out->br_frac_x) && net_rb_f32(rb, &out->br_frac_y) && net_rb_u32(rb, &out->border_color) &&
           net_rb_u32(rb, &out->bg_color) && net_rb_u32(rb, &out->text_color) && net_rb_u8(rb, &out->bold) &&
           net_rb_f32(rb, &out->text_size) && net_rb_i32(rb, &out->z_rank);
}

// The id is not copied, so the caller must set it. The rank is taken as sent, -1 included.
void cellframe_copy_wire_fields(Cellframe* out, const CellframeWire* w)
{
    CHECK(out && w, "cellframe_copy_wire_fields: dst NULL");
    out->tl_col_idx = w->tl_col_idx;
    out->tl_row_idx = w->tl_row_idx;
    out->br_col_idx = w->br_col_idx;
    out->br_row_idx = w->br_row_idx;
    out->tl_frac_x = w->tl_frac_x;
    out->tl_frac_y = w->tl_frac_y;
    out->br_frac_x = w->br_frac_x;
    out->br_frac_y = w->br_frac_y;
    out->border_color = w->border_color;
    out->bg_color = w->bg_color;
    out->text_color = w->text_color;
    // Any nonzero byte becomes 1, because g3_cellframe_fields_equal compares bold exactly and
    // would see 5 and 1 as different.
    out->bold = w->bold ? 1 : 0;
    out->text_size = w->text_size;
    out->z_rank = w->z_rank;
    char name[TEXT_SIZE];
    snprintf(name, sizeof name, "%s", w->name);
    out->name = create_text_from_char_string(name);
}

// Covers the values that would fail the checks in g3_map_add_cellframe_with_id_indexed, plus the
// text size, where a NaN would make a frame compare unequal even to itself. Indices, colours and
// rank are not examined.
bool cellframe_wire_usable(const CellframeWire* w)
{
    CHECK(w, "cellframe_wire_usable: w NULL");
    return frame__frac_ok(w->tl_frac_x) && frame__frac_ok(w->tl_frac_y) && frame__frac_ok(w->br_frac_x) &&
           frame__frac_ok(w->br_frac_y) && isfinite(w->text_size);
}

// The id is left out, so frames with different ids can be equal. Rank counts as stored: -1 differs
// from 3 even if both mean the front.
bool g3_cellframe_fields_equal(const Cellframe* a, const Cellframe* b)
{
    // Float comparisons make a NaN differ from everything.
    return a->tl_col_idx == b->tl_col_idx && a->tl_row_idx == b->tl_row_idx && a->br_col_idx == b->br_col_idx &&
           a->br_row_idx == b->br_row_idx && a->tl_frac_x == b->tl_frac_x && a->tl_frac_y == b->tl_frac_y &&
           a->br_frac_x == b->br_frac_x && a->br_frac_y == b->br_frac_y && a->border_color == b->border_color &&
           a->bg_color == b->bg_color && a->text_color == b->text_color && a->bold == b->bold &&
           a->text_size == b->text_size && a->z_rank == b->z_rank && text_equals(&a->name, &b->name);
}
