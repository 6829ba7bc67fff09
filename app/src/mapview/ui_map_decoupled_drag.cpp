// ui_map_decoupled_drag: dragging free-layout items and moving cellframes with what they hold.

#include "mapview/ui_map_decoupled.h"

#include "axes/labels.h"
#include "model/wire.h"
#include "model/ports_editors.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/notes.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled_internal.h"
#include "mapview/ui_map_hover_labels.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_lib.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Runs two pointer gestures on the current map: dragging items, which leaves the map unchanged
// until the release, and moving a cellframe, which writes the map as the pointer moves. An item
// drag goes press, move, release: the press notes which items may travel, the first move past a
// small threshold builds the dragged set, previews read that set, and the release turns it into
// target positions. A cellframe move goes begin, move, end: the begin stores what the frame holds
// as offsets, each move places it all again from those offsets, and the end hands the notes on.
// Both gestures keep their state in s_dd and share one collision test and one bulk settle.
OS_FATAL_MODULE(ui_map_decoupled_drag, "app/src/mapview/ui_map_decoupled_drag.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_decoupled_drag_fatal, cond, msg)

namespace {
// Membership of an item in a dragged or moved set: its store key to its index.
struct DdKeyIndex {
    // The stb_ds hash macros need fields called key and value. The value is a position in the
    // matching array, so that array must not be reordered while its map is in use.
    uint64_t key;
    int64_t value;
};
// One child of a moving cellframe: its offset from the frame's top-left.
struct DdChild {
    uint64_t row_hash, col_hash;
    float dx, dy;
    char object_id[DM_SEL_OBJECT_ID_SIZE];
};
struct DdNoteChild {
    // Kept by id and looked up again at each move, so a note that has gone in the meantime is
    // simply skipped.
    char id[37];
    float dx, dy;
};
// What one bulk settle takes: parallel arrays, reused by every pointer move of a cellframe move.
struct DdSettle {
    uint64_t* rows;
    uint64_t* cols;
    float* tx;
    float* ty;
    // Borrowed pointers into the dragged items or the frame's children. Those arrays must outlive
    // the settle, and dd__settle_free releases only the pointer array, not the strings.
    const char** objs;
};
}  // namespace

// All zero means idle. The clear functions free the arrays and maps first and then zero the
// struct, so clearing twice does no harm.
static struct {
    struct {
        // pending lasts from the press until the cancel; started is set once the pointer has gone
        // far enough and stays set even if it comes back to the press point.
        uint8_t pending, started;
        DmSelKey item;
        float press_x, press_y;  // world
    } press;
    DmSelKey* group;  // stb_ds: the selection's movable items at the press, in selection order
    struct {
        uint8_t active, group;
        float delta_x, delta_y;  // single: pointer - press point
        float grab_x, grab_y;    // group: the pointer
        // Frozen for the whole drag, so a change of the view's pitch does not shift or respace the
        // dragged items halfway.
        float step_x, step_y;    // the view pitch at the start
        // Slots along one edge of the square a group is packed into; 0 while no group is being
        // dragged.
        uint32_t side;
        DmSelKey* items;    // stb_ds
        DdKeyIndex* index;  // stb_ds hash map over items
    } drag;
    struct {
        uint8_t active, moved;
        char map_id[37];
        char cellframe_id[37];
        float grab_x, grab_y, start_x, start_y;
        DdChild* children;     // stb_ds, at most DM_MOVE_CHILDREN_MAX
        DdKeyIndex* index;     // stb_ds hash map over children
        DdNoteChild notes[DM_NOTE_CHILDREN_MAX];
        int32_t note_count;
        DdSettle work;  // sized at the snapshot
    } move;
} s_dd;

static uint64_t dd__key(const DmSelKey* k) { return g3_cfp_pack3(k->row_hash, k->col_hash, k->object_id); }

static void dd__settle_alloc(DdSettle* w, int64_t n)
{
    // At least one element, because malloc(0) may return null and would then trip the check below
    // as if memory had run out.
    size_t c = (size_t)(n > 0 ? n : 1);
    w->rows = (uint64_t*)malloc(c * sizeof(uint64_t));
    w->cols = (uint64_t*)malloc(c * sizeof(uint64_t));
    w->tx = (float*)malloc(c * sizeof(float));
    w->ty = (float*)malloc(c * sizeof(float));
    w->objs = (const char**)malloc(c * sizeof(const char*));
    CHECK(w->rows && w->cols && w->tx && w->ty && w->objs, "decoupled drag: out of memory");
}

static void dd__settle_free(DdSettle* w)
{
    free(w->rows);
    free(w->cols);
    free(w->tx);
    free(w->ty);
    free(w->objs);
    // Null pointers make a second free harmless; dd__move_clear relies on this when no move ever
    // allocated the arrays.
    memset(w, 0, sizeof *w);
}

// The map's slot pitch (the style in effect); false when not positive.
static bool dd__map_pitch(const Map* m, float* px, float* py)
{
    const MapStyle* st = g3_map_layout_style(m);
    *px = st->cell_width + st->horizontal_padding;
    *py = st->cell_height + st->vertical_padding;
    // A NaN pitch fails these comparisons as well, so callers may divide by the result once this
    // returns true.
    return *px > 0.0f && *py > 0.0f;
}

// Whether any target slot holds a free item outside `index` (the items that travel), or two
// travelling items would share one slot. A slot holds one free item: two would break the map's
// slot index, and a cell box that never left the grid can lie under a pulled-out object.
static bool dd__collides(Map* m, const DdSettle* w, int64_t n, DdKeyIndex* index)
{
    const MapStyle* st = g3_map_layout_style(m);
    float px, py;
    // Without a usable pitch there are no slots to compare, so nothing counts as a collision.
    if (!dd__map_pitch(m, &px, &py)) return false;
    // Slots already claimed by earlier targets in this call; only the presence of a key matters,
    // the stored index is not read.
    DdKeyIndex* slots = nullptr;
    bool hit = false;
    for (int64_t i = 0; i < n && !hit; i++) {
        int32_t ci, ri;
        float fx, fy;
        // Only the whole index goes into the slot key. Two targets that differ just in their
        // fractions still claim the same slot.
        g3_axis_world_to_idx_frac(w->tx[i], px, st->snap_to_grid, &ci, &fx);
        g3_axis_world_to_idx_frac(w->ty[i], py, st->snap_to_grid, &ri, &fy);
        uint64_t slot = g3_cfp_slot_key(ci, ri);
        // The lookup must come before the put, or each item would find its own entry and collide
        // with itself.
        if (hmgeti(slots, slot) >= 0) hit = true;
        hmput(slots, slot, i);
        uint64_t orh = 0, och = 0;
        char obj[CELL_FREE_POS_OBJECT_ID_SIZE];
        if (hit || !g3_map_free_pos_at_obj(m, ci, ri, &orh, &och, obj)) continue;
        uint64_t key = g3_cfp_pack3(orh, och, obj);
        // An occupant that is itself travelling is about to leave, so it does not block. This is
        // what lets a set shift by one slot onto places its own members hold.
        if (!index || hmgeti(index, key) < 0) hit = true;  // a lookup in no index would make one
    }
    // Reached on a hit too, since the loop ends through its condition instead of returning; an
    // early return would leak the map.
    hmfree(slots);
    return hit;
}

// Settles n items in patches the map layer takes at once; the whole set was tested before.
static void dd__settle(Map* m, const DdSettle* w, int64_t n)
{
    for (int64_t off = 0; off < n; off += CFP_DRAG_PATCH_MAX) {
        // The last patch takes the remainder: with 2 * CFP_DRAG_PATCH_MAX + 3 items the calls
        // carry a full patch, a full patch and 3. With n at 0 no call is made.
        int64_t k = n - off < (int64_t)CFP_DRAG_PATCH_MAX ? n - off : (int64_t)CFP_DRAG_PATCH_MAX;
        g3_map_apply_drag_settle_world_obj(m, w->rows + off, w->cols + off, w->objs + off, w->tx + off, w->ty + off,
                                           (int32_t)k);
    }
}

// ---- Items ---------------------------------------------------------------------------------------

bool ui_map__dm_item_world(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id, float* out_x,
                           float* out_y)
{
    if (!m) return false;
    const char* obj = object_id ? object_id : "";
    // A stored free position wins over the grid, so a cell box that was pulled out is reported
    // where it lies now and not at its row and column.
    if (const CellFreePos* p = g3_map_free_pos_lookup_obj(m, row_hash, col_hash, obj)) {
        g3_free_pos_world(p, g3_map_layout_style(m), out_x, out_y);
        return true;
    }
    // Only a cell box, whose object id is empty, can fall back to the grid. An object without a
    // free position has no place of its own here, and the outputs stay unset.
    if (obj[0]) return false;
    const Label* rl = get_label_with_hash(1, row_hash);
    const Label* cl = get_label_with_hash(2, col_hash);
    if (!rl || !cl || rl->index < 0 || cl->index < 0) return false;
    ui_map_cell_grid_top_left(rl->index, cl->index, out_x, out_y);
    return true;
}

// Turns the hit at a world point into label hashes, which keep naming the item if rows or columns
// are reordered. The outputs are written only when it returns true.
bool ui_map__dm_pick_item(float world_x, float world_y, uint64_t* out_row_hash, uint64_t* out_col_hash,
                          char out_object_id[DM_SEL_OBJECT_ID_SIZE])
{
    if (!get_current_map()) return false;
    // The map's own hit test: pulled-out items first, a moved box not at its old slot.
    MapAxisState s = ui_map__axis_state_at(world_x, world_y);
    if (s.cell_index < 0) return false;
    const Label* rl = get_label_with_index(1, s.row);
    const Label* cl = get_label_with_index(2, s.col);
    // Hash 0 counts as no label. Letting it through would trip the checks in
    // ui_map__dm_drag_press, which takes these hashes straight from the pick.
    if (!rl || !cl || rl->hash == 0 || cl->hash == 0) return false;
    *out_row_hash = rl->hash;
    *out_col_hash = cl->hash;
    snprintf(out_object_id, DM_SEL_OBJECT_ID_SIZE, "%s", s.object_id);
    return true;
}

// ---- Drag and drop -------------------------------------------------------------------------------

static void dd__drag_clear(void)
{
    arrfree(s_dd.drag.items);
    hmfree(s_dd.drag.index);
    memset(&s_dd.drag, 0, sizeof s_dd.drag);
}

// Returns the item drag to idle, after a release as well as on an abort. The dragged array and the
// group are never the same memory, because dd__drag_start hands the group over and nulls it, so
// both can be freed here.
void ui_map__dm_drag_cancel(void)
{
    dd__drag_clear();
    arrfree(s_dd.group);
    s_dd.group = nullptr;
    memset(&s_dd.press, 0, sizeof s_dd.press);
}

void ui_map__dm_drag_press(uint64_t row_hash, uint64_t col_hash, const char* object_id, float world_x, float world_y)
{
    // Drops whatever an earlier press left behind if its release never arrived.
    ui_map__dm_drag_cancel();
    CHECK(row_hash != 0 && col_hash != 0, "dm group drag: stored row_hash is 0");
    s_dd.press.pending = 1;
    // Kept even when the item belongs to the selection: dd__drag_start falls back to it if the
    // group turns out empty.
    s_dd.press.item = dm_selection_key(row_hash, col_hash, object_id);
    s_dd.press.press_x = world_x;
    s_dd.press.press_y = world_y;
    // A plain press never changes the selection: a selected item takes the selection along.
    if (!dm_selection_contains(row_hash, col_hash, object_id)) return;
    Map* m = get_current_map();
    if (!m) return;
    const DmSelKey* sel = dm_selection_items();
    int64_t n = dm_selection_count();
    // Reserves for the whole selection; the group can end up shorter, since items that cannot
    // travel are skipped below.
    arrsetcap(s_dd.group, n);
    for (int64_t i = 0; i < n; i++) {
        const DmSelKey* k = &sel[i];
        CHECK(k->row_hash != 0, "dm group drag: stored row_hash is 0");
        CHECK(k->col_hash != 0, "dm group drag: stored col_hash is 0");
        if (g3_map_free_pos_lookup_obj(m, k->row_hash, k->col_hash, k->object_id)) {
            arrput(s_dd.group, *k);
            continue;
        }
        // An object still in its clump stays; a cell box goes when its labels are resident.
        if (k->object_id[0]) continue;
        const Label* rl = get_label_with_hash(1, k->row_hash);
        const Label* cl = get_label_with_hash(2, k->col_hash);
        if (!rl || !cl) continue;
        CHECK(rl->hash == k->row_hash, "dm group drag: row hash mismatch");
        CHECK(cl->hash == k->col_hash, "dm group drag: col hash mismatch");
        arrput(s_dd.group, *k);
    }
}

static void dd__drag_start(float world_x, float world_y)
{
    dd__drag_clear();
    const MapView* v = ui_map_view();
    s_dd.drag.step_x = v->pitch_x;
    s_dd.drag.step_y = v->pitch_y;
    int64_t n = arrlen(s_dd.group);
    if (n > 0) {
        // Ownership moves from the press to the drag. Without the null below, the cancel would
        // free the same array twice. A selection of one item also takes this path, so it is
        // centred on the pointer instead of keeping its offset from the press.
        s_dd.drag.items = s_dd.group;
        s_dd.group = nullptr;
        s_dd.drag.group = 1;
        // The smallest side whose square holds n items: for 5 the root is about 2.24, which gives
        // 3, and 2 * 2 is too few. The loops below correct a square root that was rounded the
        // wrong way.
        uint32_t side = (uint32_t)ceil(sqrt((double)n));
        while ((uint64_t)side * side < (uint64_t)n) side++;
        while (side > 1 && (uint64_t)(side - 1) * (side - 1) >= (uint64_t)n) side--;
        s_dd.drag.side = side;
    } else {
        arrput(s_dd.drag.items, s_dd.press.item);
    }
    // Built last, when items has its final order. The positions stored here also serve as the slot
    // numbers of a group, so items must stay as it is from now on.
    for (int64_t i = 0; i < arrlen(s_dd.drag.items); i++) {
        uint64_t key = dd__key(&s_dd.drag.items[i]);
        hmput(s_dd.drag.index, key, i);
    }
    s_dd.drag.active = 1;
    s_dd.drag.grab_x = world_x;
    s_dd.drag.grab_y = world_y;
}

void ui_map__dm_drag_move(float world_x, float world_y)
{
    if (!s_dd.press.pending) return;
    // The map can go away between two pointer moves; the drag then ends with nothing dropped.
    if (!get_current_map()) {
        ui_map__dm_drag_cancel();
        return;
    }
    // Measured from the press and not from the previous move, so rounding does not add up and the
    // distance covered before the threshold is not lost.
    float dx = world_x - s_dd.press.press_x, dy = world_y - s_dd.press.press_y;
    if (!s_dd.press.started) {
        // Under one world unit on both axes the press stays a click.
        if (fabsf(dx) < 1.0f && fabsf(dy) < 1.0f) return;
        s_dd.press.started = 1;
        dd__drag_start(world_x, world_y);
    }
    // A group is placed from the pointer itself and a single item from the delta, so both are
    // refreshed whichever kind of drag is running.
    s_dd.drag.grab_x = world_x;
    s_dd.drag.grab_y = world_y;
    s_dd.drag.delta_x = dx;
    s_dd.drag.delta_y = dy;
}

void ui_map__dm_clump_slot(uint32_t k, float* out_x, float* out_y)
{
    // Also guards the modulo and division by side below. Slots fill row by row around the pointer:
    // with side 3, step 100 and the pointer at x 500, slot 4 is column 1, so its left edge is 100
    // + 500 - 150 = 450 before snapping, and its box is centred on the pointer.
    CHECK(s_dd.drag.side != 0, "dm_clump_slot: side is 0");
    uint32_t side = s_dd.drag.side;
    float sx = s_dd.drag.step_x, sy = s_dd.drag.step_y;
    *out_x = ui_map__dm_snap_maybe((float)(k % side) * sx + s_dd.drag.grab_x - sx * (float)side / 2, sx);
    *out_y = ui_map__dm_snap_maybe((float)(k / side) * sy + s_dd.drag.grab_y - sy * (float)side / 2, sy);
}

uint32_t ui_map__dm_drag_side(void) { return s_dd.drag.side; }

// x and y are the item's top-left without the drag. A false return leaves the outputs alone and
// means the item is not part of a running drag, so it belongs at its usual place.
bool ui_map__dm_drag_preview(uint64_t row_hash, uint64_t col_hash, const char* object_id, float x, float y,
                             float* out_x, float* out_y)
{
    if (!s_dd.drag.active || row_hash == 0 || col_hash == 0) return false;
    const char* id = object_id ? object_id : "";
    uint64_t key = g3_cfp_pack3(row_hash, col_hash, id);
    ptrdiff_t at = hmgeti(s_dd.drag.index, key);
    if (at < 0) return false;
    // The store key is a hash: the item itself must match.
    const DmSelKey* k = &s_dd.drag.items[s_dd.drag.index[at].value];
    // Compares at most the characters a stored id can hold, so a longer id passed in still matches
    // its truncated copy.
    if (k->row_hash != row_hash || k->col_hash != col_hash || strncmp(k->object_id, id, DM_SEL_OBJECT_ID_SIZE - 1) != 0)
        return false;
    if (s_dd.drag.group) {
        ui_map__dm_clump_slot((uint32_t)s_dd.drag.index[at].value, out_x, out_y);
    } else {
        *out_x = ui_map__dm_snap_maybe(x + s_dd.drag.delta_x, s_dd.drag.step_x);
        *out_y = ui_map__dm_snap_maybe(y + s_dd.drag.delta_y, s_dd.drag.step_y);
    }
    return true;
}

bool ui_map__dm_clump_slot_centre(uint64_t row_hash, uint64_t col_hash, const char* object_id, float cx, float cy,
                                  float* out_x, float* out_y)
{
    const MapView* v = ui_map_view();
    float hx = v->pitch_x / 2, hy = v->pitch_y / 2;
    // The preview works on top-left corners, so the centre is shifted by half a pitch and back.
    // With pitch 100, centre 250 and delta 60, it passes 200, gets 260 and returns 310 when
    // nothing snaps.
    if (!ui_map__dm_drag_preview(row_hash, col_hash, object_id, cx - hx, cy - hy, out_x, out_y)) return false;
    *out_x += hx;
    *out_y += hy;
    return true;
}

// The drop: targets, one collision test over all of them, then the settles.
static void dd__drop(Map* m)
{
    float px, py;
    if (!dd__map_pitch(m, &px, &py)) return;
    int64_t n = arrlen(s_dd.drag.items);
    CHECK(n <= INT32_MAX, "decoupled drag-settle: mn exceeds int32 range");
    DdSettle w;
    dd__settle_alloc(&w, n);
    int64_t k = 0;
    for (int64_t i = 0; i < n; i++) {
        const DmSelKey* it = &s_dd.drag.items[i];
        float x, y;
        if (s_dd.drag.group) {
            // Uses the position in items, as the preview does, so each item lands in the slot it
            // was shown in.
            ui_map__dm_clump_slot((uint32_t)i, &x, &y);
        } else {
            // Labels gone since the press: no place to offset from, so the item stays.
            if (!ui_map__dm_item_world(m, it->row_hash, it->col_hash, it->object_id, &x, &y)) continue;
            x += s_dd.drag.delta_x;
            y += s_dd.drag.delta_y;
        }
        w.rows[k] = it->row_hash;
        w.cols[k] = it->col_hash;
        // Points into drag.items, which stays alive until the cancel that follows the drop.
        w.objs[k] = it->object_id;
        w.tx[k] = x;
        w.ty[k] = y;
        k++;
    }
    // All or nothing: a single blocked target leaves the whole set where it was. Passing the
    // drag's index lets an item land on its own old slot or on one that another dragged item gives
    // up.
    if (!dd__collides(m, &w, k, s_dd.drag.index)) dd__settle(m, &w, k);
    dd__settle_free(&w);
}

void ui_map__dm_drag_release(void)
{
    Map* m = get_current_map();
    // A press that never passed the threshold was a click and drops nothing. The drop reads the
    // drag state, so the cancel has to come after it.
    if (m && s_dd.press.started && s_dd.drag.active) dd__drop(m);
    ui_map__dm_drag_cancel();
}

// True from the press on, even while it may still turn out to be a click; ui_map__dm_drag_active
// becomes true only after the threshold.
bool ui_map__dm_drag_pending(void) { return s_dd.press.pending != 0; }
bool ui_map__dm_drag_active(void) { return s_dd.drag.active != 0; }

// ---- Cellframe move ------------------------------------------------------------------------------

static Map* dd__map_by_id(const char* id)
{
    // Searches by id because a move can end after the current map has changed. The host's
    // workspaces are tried only when the first list has no such map, and the result may be null.
    G3Context* ctx = g3_context();
    Map* m = find_map_in_workspaces(ctx->workspaces, id);
    return m ? m : find_map_in_workspaces(ctx->host_workspaces, id);
}

static Note* dd__free_note(Map* m, const char* id)
{
    // The test of m inside the condition makes a null map yield null, so callers can pass on a
    // failed lookup.
    for (uint32_t i = 0; m && i < m->notes_count && i < NOTES_PER_SURFACE_MAX; i++) {
        Note* n = &m->notes[i];
        if (n->surface_kind == NOTE_SURFACE_MAP_FREE && strcmp(n->id, id) == 0) return n;
    }
    return nullptr;
}

// Throws the snapshot away without handing the notes on; ui_map__dm_move_end does that before it
// calls this.
static void dd__move_clear(void)
{
    arrfree(s_dd.move.children);
    hmfree(s_dd.move.index);
    dd__settle_free(&s_dd.move.work);
    memset(&s_dd.move, 0, sizeof s_dd.move);
}

static bool dd__move_add_child(uint64_t rh, uint64_t ch, const char* obj, float x, float y)
{
    if (arrlen(s_dd.move.children) >= DM_MOVE_CHILDREN_MAX) return false;
    DdChild c;
    memset(&c, 0, sizeof c);
    c.row_hash = rh;
    c.col_hash = ch;
    // Offsets are taken from the frame's start corner: a child at x 300 in a frame starting at 200
    // stores 100, and lands at 350 once the frame is at 250.
    c.dx = x - s_dd.move.start_x;
    c.dy = y - s_dd.move.start_y;
    snprintf(c.object_id, sizeof c.object_id, "%s", obj);
    uint64_t key = g3_cfp_pack3(rh, ch, c.object_id);
    // Read before the append below, so it is the position the child is about to get.
    int64_t at = arrlen(s_dd.move.children);
    hmput(s_dd.move.index, key, at);
    arrput(s_dd.move.children, c);
    return true;
}

// The cell boxes, free items and notes wholly inside the frame's rectangle; false when they are
// more than a move may carry.
static bool dd__move_collect(Map* m, float x0, float y0, float w, float h)
{
    const MapView* v = ui_map_view();
    float dx = v->pitch_x, dy = v->pitch_y;
    CHECK(isfinite(dx) && isfinite(dy), "cellframe move snapshot: delta not finite");
    if (dx > 0.0f && dy > 0.0f) {
        const MapStyle* st = g3_map_layout_style(m);
        // The item's full pitch-sized box must fit, touching edges included; an item that sticks
        // out stays behind.
        auto inside = [&](float x, float y) { return x >= x0 && y >= y0 && x + dx <= x0 + w && y + dy <= y0 + h; };
        float ox, oy;
        ui_map_current_decoupled_origin(&ox, &oy);
        // Narrows the scan to columns whose grid box can fit. With origin 50, pitch 100, x0 120
        // and w 300, the bounds 1.2 and 3.2 round inward to columns 2 to 3. Clamping keeps the
        // range within the view, and a range that comes out reversed makes the loops run zero
        // times.
        int64_t c0 = (int64_t)fmax(0.0, ceil((x0 + dx / 2 - ox) / dx));
        int64_t c1 = (int64_t)fmin((double)v->cols_count - 1, floor((x0 + w - dx / 2 - ox) / dx));
        int64_t r0 = (int64_t)fmax(0.0, ceil((y0 + dy / 2 - oy) / dy));
        int64_t r1 = (int64_t)fmin((double)v->rows_count - 1, floor((y0 + h - dy / 2 - oy) / dy));
        // Refuses an oversized range before any label is looked up. Both ranges must be non-empty
        // first, since two negative lengths would multiply to a positive count.
        if (c1 >= c0 && r1 >= r0 && (c1 - c0 + 1) * (r1 - r0 + 1) > DM_MOVE_CHILDREN_MAX) return false;
        for (int64_t r = r0; r <= r1; r++) {
            const Label* rl = get_label_with_index(1, r);
            if (!rl || rl->hash == 0) continue;
            for (int64_t c = c0; c <= c1; c++) {
                const Label* cl = get_label_with_index(2, c);
                if (!cl || cl->hash == 0) continue;
                float x, y;
                // A pulled-out box is judged by where it lies now, so it can fail the test below
                // although its grid slot is inside the frame.
                if (const CellFreePos* p = g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, ""))
                    g3_free_pos_world(p, st, &x, &y);
                else
                    ui_map_cell_grid_top_left(r, c, &x, &y);
                if (inside(x, y) && !dd__move_add_child(rl->hash, cl->hash, "", x, y)) return false;
            }
        }
        // Second pass, for objects and for cell boxes whose grid slot is outside the scanned range
        // but which were pulled into the frame. Boxes the first pass added are found in the index
        // and skipped, so none is carried twice.
        for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
            const CellFreePos* p = &m->cell_free_positions[i];
            CHECK(memchr(p->object_id, 0, sizeof p->object_id), "cellframe move snapshot: object_id not terminated");
            float x, y;
            g3_free_pos_world(p, st, &x, &y);
            uint64_t key = g3_cfp_pack3(p->row_hash, p->col_hash, p->object_id);
            if (!inside(x, y) || hmgeti(s_dd.move.index, key) >= 0) continue;
            if (!dd__move_add_child(p->row_hash, p->col_hash, p->object_id, x, y)) return false;
        }
    }
    CHECK(m->notes_count <= NOTES_PER_SURFACE_MAX, "cellframe move snapshot: notes array exceeds per-surface cap");
    // Note positions are in world units, but their sizes are divided by the view scale: a width of
    // 200 at scale 2 covers 100 world units. A scale near zero is replaced by 1 to keep the
    // division finite.
    float scale = v->scale < 0.000001f ? 1.0f : v->scale;
    for (uint32_t i = 0; i < m->notes_count; i++) {
        const Note* n = &m->notes[i];
        if (n->surface_kind != NOTE_SURFACE_MAP_FREE) continue;
        float fx = n->wx + n->ww / scale, fy = n->wy + n->wh / scale;
        if (n->wx < x0 || n->wy < y0 || n->wx > x0 + w || n->wy > y0 + h || fx > x0 + w || fy > y0 + h) continue;
        CHECK(s_dd.move.note_count < DM_NOTE_CHILDREN_MAX, "cellframe move snapshot: note-child cap exceeded");
        DdNoteChild* c = &s_dd.move.notes[s_dd.move.note_count++];
        snprintf(c->id, sizeof c->id, "%s", n->id);
        c->dx = n->wx - x0;
        c->dy = n->wy - y0;
    }
    return true;
}

bool ui_map__dm_move_begin(const Cellframe* f, float world_x, float world_y)
{
    // Finishes a move still in progress first, so its notes are handed on before the snapshot is
    // overwritten.
    ui_map__dm_move_end();
    Map* m = get_current_map();
    float px, py;
    if (!m || !f) return false;
    bool pitched = dd__map_pitch(m, &px, &py);
    float x0, y0, w, h;
    g3_cellframe_world(f, g3_map_layout_style(m), &x0, &y0, &w, &h);
    if (pitched) {
        // A frame smaller than one slot is treated as one slot, so it can still hold an item.
        // ui_map__dm_move_move widens the size the same way.
        w = fmaxf(w, px);
        h = fmaxf(h, py);
    }
    snprintf(s_dd.move.map_id, sizeof s_dd.move.map_id, "%s", m->id);
    snprintf(s_dd.move.cellframe_id, sizeof s_dd.move.cellframe_id, "%s", f->cellframe_id);
    s_dd.move.grab_x = world_x;
    s_dd.move.grab_y = world_y;
    // Must be set before the collection below, because dd__move_add_child computes its offsets
    // from this corner.
    s_dd.move.start_x = x0;
    s_dd.move.start_y = y0;
    if (!dd__move_collect(m, x0, y0, w, h)) {
        dd__move_clear();
        net_status_set("%s", DM_MSG_CELLFRAME_TOO_BIG);
        return false;
    }
    // Allocated once the child count is final; the moves write exactly that many entries and never
    // grow the arrays.
    dd__settle_alloc(&s_dd.move.work, arrlen(s_dd.move.children));
    s_dd.move.active = 1;
    return true;
}

void ui_map__dm_move_move(float world_x, float world_y)
{
    if (!s_dd.move.active) return;
    Map* m = get_current_map();
    Cellframe* f = nullptr;
    // The frame is found again by id at each move instead of keeping a pointer into the array. If
    // it was deleted or another map is current, the move ends.
    for (ptrdiff_t k = 0; m && strcmp(m->id, s_dd.move.map_id) == 0 && k < arrlen(m->cellframes); k++)
        if (strcmp(m->cellframes[k].cellframe_id, s_dd.move.cellframe_id) == 0) f = &m->cellframes[k];
    if (!f) {
        ui_map__dm_move_end();
        return;
    }
    const MapView* v = ui_map_view();
    const MapStyle* st = g3_map_layout_style(m);
    // Computed from the start corner, not from the last position: grabbed at 130 with the corner
    // at 100, a pointer at 190 gives 160 before snapping. The frame therefore keeps its grip under
    // the pointer.
    float nx = ui_map__dm_snap_maybe(world_x - s_dd.move.grab_x + s_dd.move.start_x, v->pitch_x);
    float ny = ui_map__dm_snap_maybe(world_y - s_dd.move.grab_y + s_dd.move.start_y, v->pitch_y);
    float x, y, w, h, px, py;
    g3_cellframe_world(f, st, &x, &y, &w, &h);
    if (dd__map_pitch(m, &px, &py)) {
        w = fmaxf(w, px);
        h = fmaxf(h, py);
    }
    int64_t n = arrlen(s_dd.move.children);
    CHECK(n <= DM_MOVE_CHILDREN_MAX, "cellframe move: child array exceeded cap");
    DdSettle* wk = &s_dd.move.work;
    for (int64_t i = 0; i < n; i++) {
        const DdChild* c = &s_dd.move.children[i];
        wk->rows[i] = c->row_hash;
        wk->cols[i] = c->col_hash;
        wk->objs[i] = c->object_id;
        wk->tx[i] = c->dx + nx;
        wk->ty[i] = c->dy + ny;
    }
    // A child landing on an item outside the frame holds the frame where it is.
    if (dd__collides(m, wk, n, s_dd.move.index)) return;
    g3_cellframe_set_world_rect(f, st, nx, ny, w, h);
    dd__settle(m, wk, n);
    // Notes follow in memory; the release saves and sends each once.
    for (int32_t i = 0; i < s_dd.move.note_count; i++) {
        const DdNoteChild* c = &s_dd.move.notes[i];
        if (Note* note = dd__free_note(m, c->id)) {
            note->wx = c->dx + nx;
            note->wy = c->dy + ny;
        }
    }
    // Set only after a move was really applied, so a press on the header without movement saves
    // and sends no notes.
    s_dd.move.moved = 1;
    G3Context* ctx = g3_context();
    set_map_dirty(ctx, ctx->current_workspace_id, m->id, 1);
    ctx->save_needed = 1;
}

void ui_map__dm_move_end(void)
{
    // The notes must be dealt with before the clear, which wipes their ids and the map id.
    if (s_dd.move.active && s_dd.move.moved) {
        Map* m = dd__map_by_id(s_dd.move.map_id);
        for (int32_t i = 0; i < s_dd.move.note_count; i++) {
            Note* n = dd__free_note(m, s_dd.move.notes[i].id);
            if (!n) continue;
            g3_note_set_geom(n, n->wx, n->wy, n->ww, n->wh);
            // Sent only while a network role is in effect and the hook is installed.
            if (net_role() != NET_ROLE_NONE && g_note_sync_hooks.note_mut_send) g_note_sync_hooks.note_mut_send(n);
        }
    }
    dd__move_clear();
}

bool ui_map__dm_move_active(void) { return s_dd.move.active != 0; }

// Reads 0 when no move is running, as stb_ds gives a null array the length 0.
int32_t ui_map__dm_move_child_count(void) { return (int32_t)arrlen(s_dd.move.children); }

// ---- Presses -------------------------------------------------------------------------------------

bool ui_map__dm_header_press(const Cellframe* f, bool double_click, float world_x, float world_y)
{
    if (!get_current_map() || !f) return false;
    if (double_click) {
        if (g_edit_cellframe_panel_hooks.show) g_edit_cellframe_panel_hooks.show(f->cellframe_id);
        return true;
    }
    // The result is ignored on purpose of the press: a frame too big to move has already reported
    // its status, and the press still counts as handled.
    ui_map__dm_move_begin(f, world_x, world_y);
    return true;
}

bool ui_map__dm_item_press(bool double_click, float world_x, float world_y)
{
    if (!get_current_map()) return false;
    uint64_t rh, ch;
    char obj[DM_SEL_OBJECT_ID_SIZE];
    // False tells the caller that no item lies under the pointer, so the press is still free for
    // other uses.
    if (!ui_map__dm_pick_item(world_x, world_y, &rh, &ch, obj)) return false;
    ui_map_hover_labels()->pinned = 0;
    if (!double_click) {
        ui_map__dm_drag_press(rh, ch, obj, world_x, world_y);
        return true;
    }
    const Label* rl = get_label_with_hash(1, rh);
    const Label* cl = get_label_with_hash(2, ch);
    // The panel also needs the current row and column indexes, so it opens only when both labels
    // are found. The focused object is set afterwards in either case.
    if (rl && cl && g_cell_panel_hooks.open_cell_data_panel)
        g_cell_panel_hooks.open_cell_data_panel(rh, ch, rl->index, cl->index);
    if (g_cell_panel_hooks.set_focused_object) g_cell_panel_hooks.set_focused_object(obj);
    return true;
}

// ---- Map switch, release ----------------------------------------------------------------

void ui_map__dm_drag_on_map_switch(void)
{
    // Nothing of the map changed during the drag, so cancelling it leaves every item in place.
    ui_map__dm_drag_cancel();
    // A frame move has already changed the map, so it is ended and not undone. The end finds the
    // notes through the stored map id, even if the current map is another one by now.
    ui_map__dm_move_end();
}

void ui_map__dm_drag_shutdown(void)
{
    ui_map__dm_drag_cancel();
    // Only frees the snapshot here; unlike ui_map__dm_move_end, it neither updates nor sends
    // notes.
    dd__move_clear();
}
