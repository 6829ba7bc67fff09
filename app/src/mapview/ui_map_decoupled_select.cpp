// ui_map_decoupled: the free layout's selection gestures (scopes, row, column and state selection,
// the rectangle and state marquees, the Shift-click toggle).

#include "mapview/ui_map_decoupled.h"

#include "axes/cells.h"
#include "axes/labels.h"
#include "model/ports_editors.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled_internal.h"
#include "mapview/ui_map_hover_labels.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/ui_lib.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

// Turns presses, moves and releases in the free layout into a selection of cell boxes and
// pulled-out objects. A press records a pending Shift click or starts a marquee, moves stretch the
// marquee, and the release toggles the item or applies the rectangle. The bulk selectors share one
// course: dm__bulk_begin, dm__put over the visible cells, a second walk over the map's
// cell_free_positions for what was moved, then dm_selection_normalize. A DmScope, built from the
// current map and view, narrows the row, column and state selections. The state marquee leaves the
// selection alone and hands its cells to a panel hook.
OS_FATAL_MODULE(ui_map_decoupled_select, "app/src/mapview/ui_map_decoupled_select.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_decoupled_select_fatal, cond, msg)

namespace {
// The fatal texts of one line selection (rows or columns).
struct DmLineNames {
    // One text for each CHECK in dm__select_line. The two tables below fill these fields by
    // position, so adding or moving a field means changing both tables in step.
    const char *row_zero, *col_zero, *other_map, *row_mismatch, *col_mismatch, *overran;
};
const DmLineNames kByRow = {"dm_select_by_row: row_hash is 0",        "dm_select_by_row: col_hash is 0",
                            "dm_select_by_row: scope built for a different map",
                            "dm_select_by_row: row hash mismatch",     "dm_select_by_row: col hash mismatch",
                            "dm_select_by_row: selection overran cap"};
const DmLineNames kByCol = {"dm_select_by_col: row_hash is 0",        "dm_select_by_col: col_hash is 0",
                            "dm_select_by_col: scope built for a different map",
                            "dm_select_by_col: row hash mismatch",     "dm_select_by_col: col hash mismatch",
                            "dm_select_by_col: selection overran cap"};
}  // namespace

// Static storage starts zeroed: no press is pending, and the two null pointers are already valid
// empty stb_ds arrays.
static struct {
    // A Shift press on an item, waiting for its release (a toggle) or a move (a marquee).
    struct {
        // The rest of this struct has meaning while this is 1. A double click, a move past the
        // threshold, the release and a reset all clear it.
        uint8_t pending;
        uint64_t row_hash, col_hash;
        char object_id[DM_SEL_OBJECT_ID_SIZE];
        float press_x, press_y;  // world
        // Taken at the press so that the release can anchor the pinned hover labels to the item
        // without looking it up again.
        float item_x, item_y;    // the item's top-left at the press
    } shift;
    // Parallel arrays: entry i of both names one cell, so they are emptied together and grow
    // together in dm__scratch_put.
    uint64_t* scratch_rows;  // the state marquee's cells (stb_ds arrays, reused)
    uint64_t* scratch_cols;
    uint8_t compacted;  // the running bulk gesture has sorted its duplicates out once
} s_dms;

// ---- Helpers -------------------------------------------------------------------------------------

// Where a cell's box stands: its free position when it was moved, else its grid slot.
static void dm__container_pos(Map* m, const MapStyle* style, const Label* rl, const Label* cl, float* x, float* y)
{
    if (const CellFreePos* p = g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, ""))
        g3_free_pos_world(p, style, x, y);
    else
        ui_map_cell_grid_top_left(rl->index, cl->index, x, y);
}

// Bulk gestures append without searching, so an item they reach twice (the clicked cell again, a
// moved box by its slot and by its free position) holds a place until the final sort. At the cap
// they sort once and go on with the room that frees; a second time the set is full.
static void dm__bulk_begin(void) { s_dms.compacted = 0; }

static void dm__put(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    // The flag limits the sort to one per gesture; without it, each put at a full set would sort
    // again. If 10 of the DM_SEL_MAX entries are duplicates, the sort frees 10 places and the walk
    // goes on until those are used up.
    if (dm_selection_count() >= DM_SEL_MAX && !s_dms.compacted) {
        s_dms.compacted = 1;
        dm_selection_normalize();
    }
    dm_selection_append(row_hash, col_hash, object_id);
}

// Reaching the cap is not enough: before the one sort, duplicates may still hold places. The walks
// test this to stop early.
static bool dm__full(void) { return dm_selection_count() >= DM_SEL_MAX && s_dms.compacted; }

// Calls fn for every cell of the visible clip whose labels are resident with non-zero hashes,
// until fn returns false.
template <typename Fn>
static void dm__each_visible_cell(Fn fn)
{
    int64_t r0, r1, c0, c1;
    // No usable clip means no calls of fn at all, so callers need no check of their own for an
    // empty map or view.
    if (!ui_map__dm_visible_clip(&r0, &r1, &c0, &c1)) return;
    for (int64_t r = r0; r < r1; r++) {
        // Axis 1 holds the row labels and axis 2 the column labels, here and in the lookups by
        // hash.
        const Label* rl = get_label_with_index(1, r);
        if (!rl || rl->hash == 0) continue;
        for (int64_t c = c0; c < c1; c++) {
            const Label* cl = get_label_with_index(2, c);
            if (!cl || cl->hash == 0) continue;
            // Leaves both loops, not just the current row. The callbacks return true to skip a
            // cell and false to end the walk.
            if (!fn(rl, cl)) return;
        }
    }
}

// ---- Scope ---------------------------------------------------------------------------------------

void ui_map__dm_scope_build(DmScope* scope, const Map* map, const Cellframe* cellframe)
{
    const MapView* v = ui_map_view();
    // An infinite pitch would pass the greater-than-zero test of view_ok below, so it is stopped
    // here. A zero or negative pitch is allowed and merely clears view_ok.
    CHECK(isfinite(v->pitch_x) && isfinite(v->pitch_y), "dm_scope_build: delta not finite");
    memset(scope, 0, sizeof *scope);
    scope->map = map;
    // With a cellframe the scope is the inside of that frame; without one it is the space outside
    // all frames of the map.
    scope->polarity = cellframe ? DM_SCOPE_INCLUDE : DM_SCOPE_EXCLUDE;
    // The scope borrows this pointer. One from ui_map__cellframe_containing_cell points into the
    // map's cellframes array, so such a scope must not outlive a change to that array.
    scope->cellframe = cellframe;
    scope->delta_x = v->pitch_x;
    scope->delta_y = v->pitch_y;
    scope->view_ok = v->pitch_x > 0.0f && v->pitch_y > 0.0f;
    scope->style = map ? g3_map_layout_style(map) : nullptr;
}

// False means that nothing is to be filtered out, not that nothing is in scope. Selectors ask this
// first and skip the position tests when it is false.
bool ui_map__dm_scope_filters(const DmScope* scope)
{
    // ui_map__dm_in_scope stops fatally on a scope without view_ok, so this early false is what
    // keeps callers away from it.
    if (!scope->view_ok) return false;
    if (scope->polarity == DM_SCOPE_INCLUDE) {
        CHECK(scope->cellframe, "dm_scope_filters: INCLUDE without cellframe");
        return true;
    }
    CHECK(scope->polarity == DM_SCOPE_EXCLUDE, "dm_scope_filters: bad polarity");
    // Without frames there is nothing to exclude. arrlen of a null array is 0, so a map that never
    // had a frame also ends here.
    return scope->map && arrlen(scope->map->cellframes) > 0;
}

static bool dm__in_inset(const Cellframe* f, float x, float y)
{
    float fx, fy, fw, fh;
    ui_map__cellframe_inset_world(f, &fx, &fy, &fw, &fh);
    // All four edges count as inside, so a centre exactly on the inset's border belongs to the
    // frame and is out of an EXCLUDE scope.
    return x >= fx && x <= fx + fw && y >= fy && y <= fy + fh;
}

bool ui_map__dm_in_scope(const DmScope* scope, float x, float y)
{
    CHECK(scope->view_ok, "dm_in_scope: called with !view_ok");
    if (scope->polarity == DM_SCOPE_INCLUDE) {
        CHECK(scope->cellframe, "dm_in_scope: INCLUDE without cellframe");
        return dm__in_inset(scope->cellframe, x, y);
    }
    CHECK(scope->polarity == DM_SCOPE_EXCLUDE, "dm_in_scope: bad polarity");
    // One frame that holds the point is enough to put it out of scope. With a null map the loop
    // does not run and the point is in scope.
    for (ptrdiff_t k = 0; scope->map && k < arrlen(scope->map->cellframes); k++)
        if (dm__in_inset(&scope->map->cellframes[k], x, y)) return false;
    return true;
}

// Whether the centre of the item whose slot box has its top-left at (x, y) is in scope.
static bool dm__centre_in_scope(const DmScope* scope, float x, float y)
{
    // Items are judged by their centre, so one that straddles a frame's border falls on one side.
    // With a pitch of 40 by 20, an item at (100, 60) is tested at (120, 70).
    return ui_map__dm_in_scope(scope, x + scope->delta_x / 2, y + scope->delta_y / 2);
}

Cellframe* ui_map__cellframe_containing_cell(Map* map, uint64_t row_hash, uint64_t col_hash)
{
    const MapView* v = ui_map_view();
    CHECK(isfinite(v->pitch_x) && isfinite(v->pitch_y), "cellframe_containing_cell: delta not finite");
    // Without a positive pitch a cell has no centre to test. The null result makes
    // ui_map__dm_scope_build choose the EXCLUDE scope.
    if (!map || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return nullptr;
    const Label* rl = get_label_with_hash(1, row_hash);
    const Label* cl = get_label_with_hash(2, col_hash);
    if (!rl || !cl) return nullptr;
    float x, y;
    // The box's present position counts, so a moved cell belongs to the frame it now stands in and
    // not to the one over its grid slot.
    dm__container_pos(map, g3_map_layout_style(map), rl, cl, &x, &y);
    x += v->pitch_x / 2;
    y += v->pitch_y / 2;
    // Searched from the end, so where frames overlap the last one in the array wins. The result
    // points into that array and is not a copy.
    for (ptrdiff_t k = arrlen(map->cellframes) - 1; k >= 0; k--)
        if (dm__in_inset(&map->cellframes[k], x, y)) return &map->cellframes[k];
    return nullptr;
}

// ---- Visible clip --------------------------------------------------------------------------------

static bool dm__clip_axis(float lo, float hi, float origin, float pitch, int64_t count, int64_t* first, int64_t* end)
{
    // The range is one cell wider than the view on both sides. With lo 95, hi 205, origin 0 and
    // pitch 10, f is floor(9.5) - 1 = 8 and e is ceil(20.5) + 1 = 22, so cells 8 to 21 are walked.
    double f = floor((double)(lo - origin) / pitch) - 1.0;
    double e = ceil((double)(hi - origin) / pitch) + 1.0;
    // Clamped while still a double, because converting a value outside the range of int64_t is
    // undefined. That can happen with a tiny pitch or a far-off view.
    f = f < 0.0 ? 0.0 : (f > (double)count ? (double)count : f);
    // No lower clamp is needed: f is at least 0, and an e below f becomes an empty range. With 5
    // cells and a view starting at cell 20, f and e both end at 5 and the result is false.
    e = e > (double)count ? (double)count : e;
    *first = (int64_t)f;
    *end = e < f ? *first : (int64_t)e;
    return *first < *end;
}

bool ui_map__dm_visible_clip(int64_t* row_first, int64_t* row_end, int64_t* col_first, int64_t* col_end)
{
    CHECK(row_first && row_end, "dm_visible_clip: row out NULL");
    CHECK(col_first && col_end, "dm_visible_clip: col out NULL");
    const MapView* v = ui_map_view();
    // This return leaves the outputs unwritten, so callers may read them only after a true result.
    if (v->rows_count <= 0 || v->cols_count <= 0 || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return false;
    float ox, oy;
    ui_map_current_decoupled_origin(&ox, &oy);
    // Rows run along y and columns along x. Both axes are computed before the test, so a false
    // from here on still leaves all four outputs written.
    bool rows = dm__clip_axis(v->visible_min_y, v->visible_max_y, oy, v->pitch_y, v->rows_count, row_first, row_end);
    bool cols = dm__clip_axis(v->visible_min_x, v->visible_max_x, ox, v->pitch_x, v->cols_count, col_first, col_end);
    return rows && cols;
}

// ---- Row and column selection --------------------------------------------------------------------

// A pulled-out object stands on its own: under a filtering scope it is taken only where it stands
// in scope, whatever the scope makes of its cell's box.
static bool dm__object_in_scope(const DmScope* scope, const CellFreePos* p)
{
    if (!scope) return true;
    float x, y;
    g3_free_pos_world(p, scope->style, &x, &y);
    return dm__centre_in_scope(scope, x, y);
}

// The cell's box while its clump holds something (or it has no objects), and each object pulled
// out of it; `scope` filters the objects (NULL: all of them).
static void dm__select_cell(Map* m, const Label* rl, const Label* cl, const DmScope* scope)
{
    int32_t n = 0;
    const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    // A cell without objects is taken as its box. Otherwise the box needs at least one object that
    // was not pulled out: with A, B and C and only B pulled out, the result is B and the box; with
    // all three pulled out, just the three objects.
    bool clump = n <= 0;
    for (int32_t i = 0; i < n && !dm__full(); i++) {
        // An object without an id cannot be looked up on its own, so it counts as still lying in
        // the clump.
        const CellFreePos* p = objs[i].object_id[0] ? g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, objs[i].object_id) : nullptr;
        if (!p)
            clump = true;
        else if (dm__object_in_scope(scope, p))
            dm__put(rl->hash, cl->hash, objs[i].object_id);
    }
    if (clump) dm__put(rl->hash, cl->hash, "");
}

// One row (by_row) or one column of the clicked cell.
static void dm__select_line(bool by_row, const DmScope* scope, uint64_t row_hash, uint64_t col_hash,
                            const DmLineNames* n)
{
    CHECK(row_hash != 0, n->row_zero);
    CHECK(col_hash != 0, n->col_zero);
    Map* m = get_current_map();
    // The scope carries the style and frames of its own map. Measuring this map's positions
    // against another map's frames would select the wrong items.
    CHECK(scope && m && scope->map == m, n->other_map);
    const Label* rl = get_label_with_hash(1, row_hash);
    const Label* cl = get_label_with_hash(2, col_hash);
    // Labels that are not resident end the call before anything is put, so the selection stays as
    // it was.
    if (!rl || !cl) return;
    CHECK(rl->hash == row_hash, n->row_mismatch);
    CHECK(cl->hash == col_hash, n->col_mismatch);
    // 2. The clicked cell, whatever the scope.
    dm__bulk_begin();
    // Comes first so the clicked cell has its place before the cap can be reached. The selection
    // is not cleared beforehand; the line is added to what is already there.
    dm__select_cell(m, rl, cl, nullptr);
    bool filter = ui_map__dm_scope_filters(scope);
    // 4. The visible cells of the line.
    int64_t r0, r1, c0, c1;
    if (ui_map__dm_visible_clip(&r0, &r1, &c0, &c1)) {
        // A row selection holds the row and steps through the visible columns; a column selection
        // does the reverse. The other axis's range goes unused, so the clicked line itself need
        // not be in view.
        int64_t lo = by_row ? c0 : r0, hi = by_row ? c1 : r1;
        for (int64_t s = lo; s < hi && !dm__full(); s++) {
            const Label* other = get_label_with_index(by_row ? 2 : 1, s);
            if (!other || other->hash == 0) continue;
            const Label* r = by_row ? rl : other;
            const Label* c = by_row ? other : cl;
            if (filter) {
                float x, y;
                // The box's centre decides for the whole cell. Objects pulled out of a box that
                // fails here are still reached by the walk over the free positions below.
                dm__container_pos(m, scope->style, r, c, &x, &y);
                if (!dm__centre_in_scope(scope, x, y)) continue;
            }
            // The scope is passed on only when it filters. One without view_ok would stop fatally
            // in ui_map__dm_in_scope, while null simply takes all objects.
            dm__select_cell(m, r, c, filter ? scope : nullptr);
        }
    }
    // 5. Every moved item of the line, wherever it stands.
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions) && !dm__full(); i++) {
        // The walk above covers just the visible grid slots, so this one finds items whose slot is
        // out of view. Items met by both are put twice and merged by the final sort.
        const CellFreePos* p = &m->cell_free_positions[i];
        bool on_line = by_row ? p->row_hash == row_hash && p->col_hash != 0 : p->col_hash == col_hash && p->row_hash != 0;
        if (!on_line) continue;
        if (filter) {
            float x, y;
            g3_free_pos_world(p, scope->style, &x, &y);
            if (!dm__centre_in_scope(scope, x, y)) continue;
        }
        dm__put(p->row_hash, p->col_hash, p->object_id);
    }
    CHECK(dm_selection_count() <= DM_SEL_MAX, n->overran);
    // Must come last: the puts do not look for duplicates, and the clicked cell alone is met twice
    // when it is visible and in scope.
    dm_selection_normalize();
}

void ui_map__dm_select_by_row(const DmScope* scope, uint64_t row_hash, uint64_t col_hash)
{
    dm__select_line(true, scope, row_hash, col_hash, &kByRow);
}

void ui_map__dm_select_by_col(const DmScope* scope, uint64_t row_hash, uint64_t col_hash)
{
    dm__select_line(false, scope, row_hash, col_hash, &kByCol);
}

// ---- State selection -----------------------------------------------------------------------------

// A cell box classifies by what its clump holds; with every object pulled out its key is zero,
// and *out_boxed says the box is not to be taken.
static void dm__cell_state_key(Map* m, const Label* rl, const Label* cl, CellStateKey* out, bool* out_boxed)
{
    int32_t n = 0;
    const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    *out_boxed = true;
    if (n <= 0) {
        // Without objects there is no mask to build, so the cell is classified directly by its two
        // hashes.
        g3_classify_cell_object_state(out, rl->hash, cl->hash, "");
        return;
    }
    int32_t unpulled = 0;
    // The mask covers what is still in the clump, and unpulled receives the number of those
    // objects. Pulled-out objects are classified one by one elsewhere.
    uint64_t mask = ui_map__dm_container_mask(m, rl->hash, cl->hash, objs, n, true, &unpulled);
    if (unpulled == 0) {
        out->kind = CELL_STATE_KEY_NONE;
        out->mask = 0;
        *out_boxed = false;
        return;
    }
    g3_classify_cell_mask(out, rl->hash, cl->hash, mask, CELL_STATE_KEY_PLAIN);
}

static void dm__select_cell_by_state(Map* m, const Label* rl, const Label* cl, const CellStateKey* target,
                                     const DmScope* scope)
{
    CellStateKey k;
    bool boxed = false;
    dm__cell_state_key(m, rl, cl, &k, &boxed);
    // The box's own position is not tested here; both callers have already checked its centre when
    // a scope applies.
    if (boxed && g3_cell_state_key_equal(&k, target)) dm__put(rl->hash, cl->hash, "");
    int32_t n = 0;
    const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    for (int32_t i = 0; i < n && !dm__full(); i++) {
        const CellFreePos* p = objs[i].object_id[0] ? g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, objs[i].object_id) : nullptr;
        // Objects still in the clump are skipped because the box stands for them. A pulled-out
        // object is tested at its own position, which may be out of scope although the box is in.
        if (!p || !dm__object_in_scope(scope, p)) continue;
        g3_classify_cell_object_state(&k, rl->hash, cl->hash, objs[i].object_id);
        if (g3_cell_state_key_equal(&k, target)) dm__put(rl->hash, cl->hash, objs[i].object_id);
    }
}

void ui_map__dm_select_by_state(uint64_t row_hash, uint64_t col_hash, const char* object_id, const DmScope* scope)
{
    CHECK(row_hash != 0, "dm_select_by_state: row_hash is 0");
    CHECK(col_hash != 0, "dm_select_by_state: col_hash is 0");
    CHECK(object_id, "dm_select_by_state: object_id NULL");
    CHECK(scope, "dm_select_by_state: scope NULL");
    Map* m = get_current_map();
    CHECK(m && scope->map == m, "dm_select_by_state: scope built for a different map");
    const Label* rl = get_label_with_hash(1, row_hash);
    const Label* cl = get_label_with_hash(2, col_hash);
    if (!rl || !cl) return;
    CHECK(rl->hash == row_hash, "dm_select_by_state: row hash mismatch");
    CHECK(cl->hash == col_hash, "dm_select_by_state: col hash mismatch");
    // 1.
    CellStateKey target;
    // The target is the state of what was clicked: a single object by its id, otherwise the box by
    // its clump's mask.
    if (object_id[0]) {
        g3_classify_cell_object_state(&target, row_hash, col_hash, object_id);
    } else {
        bool boxed = false;
        dm__cell_state_key(m, rl, cl, &target, &boxed);
    }
    bool filter = ui_map__dm_scope_filters(scope);
    // 3.
    dm__bulk_begin();
    // Put before the walks, so the clicked item is taken whatever its scope and has a place before
    // the cap is reached.
    dm__put(row_hash, col_hash, object_id);
    // 4.
    dm__each_visible_cell([&](const Label* r, const Label* c) {
        if (dm__full()) return false;
        if (filter) {
            float x, y;
            dm__container_pos(m, scope->style, r, c, &x, &y);
            // True here means "next cell"; false would end the whole walk at the first cell out of
            // scope.
            if (!dm__centre_in_scope(scope, x, y)) return true;
        }
        dm__select_cell_by_state(m, r, c, &target, filter ? scope : nullptr);
        return true;
    });
    // 5.
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions) && !dm__full(); i++) {
        const CellFreePos* p = &m->cell_free_positions[i];
        if (p->row_hash == 0 || p->col_hash == 0) continue;
        if (filter) {
            float x, y;
            g3_free_pos_world(p, scope->style, &x, &y);
            if (!dm__centre_in_scope(scope, x, y)) continue;
        }
        // An entry without an object id is a moved box. Its clump is looked up through the labels'
        // db_index, so it is skipped while either label is not resident. A pulled-out object needs
        // just its hashes and is classified below without labels.
        if (!p->object_id[0]) {
            const Label* r = get_label_with_hash(1, p->row_hash);
            const Label* c = get_label_with_hash(2, p->col_hash);
            if (r && c) dm__select_cell_by_state(m, r, c, &target, filter ? scope : nullptr);
            continue;
        }
        CellStateKey k;
        g3_classify_cell_object_state(&k, p->row_hash, p->col_hash, p->object_id);
        if (g3_cell_state_key_equal(&k, &target)) dm__put(p->row_hash, p->col_hash, p->object_id);
    }
    CHECK(dm_selection_count() <= DM_SEL_MAX, "dm_select_by_state: selection overran cap");
    dm_selection_normalize();
}

// ---- Rectangle marquee ---------------------------------------------------------------------------

void ui_map__dm_marquee_apply(float ax, float ay, float bx, float by)
{
    // 1.
    ui_map__dm_clear_selection();
    Map* m = get_current_map();
    const MapView* v = ui_map_view();
    DmRect r;
    // The old selection is already gone by now, so a marquee that yields no snapped rectangle
    // leaves nothing selected.
    if (!m || !ui_map__dm_snapped_rect(ax, ay, bx, by, v->pitch_x, v->pitch_y, &r)) return;
    dm__bulk_begin();
    // 3. Cells still at their grid slot with something in their clump.
    dm__each_visible_cell([&](const Label* rl, const Label* cl) {
        if (dm__full()) return false;
        float x, y;
        ui_map_cell_grid_top_left(rl->index, cl->index, &x, &y);
        if (!ui_map__dm_marquee_contains(ax, ay, bx, by, x, y, v->pitch_x, v->pitch_y)) return true;
        // A moved box no longer stands at its slot. It is left to the walk over the free
        // positions, which tests it where it is drawn.
        if (g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, "")) return true;
        int32_t n = 0;
        const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
        // Starts at 1 so that a cell without objects is taken. With objects the call overwrites
        // it, and 0 means that all were pulled out and no box is left to select.
        int32_t unpulled = 1;
        if (n > 0) ui_map__dm_container_mask(m, rl->hash, cl->hash, objs, n, true, &unpulled);
        if (unpulled > 0) dm__put(rl->hash, cl->hash, "");
        return true;
    });
    // 4. Free items.
    const MapStyle* st = g3_map_layout_style(m);
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions) && !dm__full(); i++) {
        const CellFreePos* p = &m->cell_free_positions[i];
        if (p->row_hash == 0 || p->col_hash == 0) continue;
        float x, y;
        // Boxes and pulled-out objects are both tested at their own position, so an object can be
        // selected while the box it came from is not.
        g3_free_pos_world(p, st, &x, &y);
        if (ui_map__dm_marquee_contains(ax, ay, bx, by, x, y, v->pitch_x, v->pitch_y))
            dm__put(p->row_hash, p->col_hash, p->object_id);
    }
    CHECK(dm_selection_count() <= DM_SEL_MAX, "decoupled marquee: post-swap selection overran cap");
    dm_selection_normalize();
}

// ---- State marquee -------------------------------------------------------------------------------

bool ui_map_decoupled_on_right_down(UiContext* ctx, const UiEvent* ev)
{
    CHECK(ctx, "decoupled_on_right_down: uic NULL");
    (void)ev;
    // False leaves the right press to the caller; only Shift on an open map starts this marquee.
    if (!input_shift_held() || !get_current_map()) return false;
    const MapView* v = ui_map_view();
    // Both corners start at the pointer. ui_map__dm_select_mouse_move keeps the first and moves
    // the second.
    ui_map__dm_marquee_set(1, true, v->mouse_world_x, v->mouse_world_y, v->mouse_world_x, v->mouse_world_y);
    g3_request_frame_in(0);
    return true;
}

static bool dm__scratch_put(uint64_t row_hash, uint64_t col_hash)
{
    // A false result tells the walks to stop, which keeps the count passed to the panel within
    // DM_SEL_MAX.
    if (arrlen(s_dms.scratch_rows) >= DM_SEL_MAX) return false;
    arrput(s_dms.scratch_rows, row_hash);
    arrput(s_dms.scratch_cols, col_hash);
    return true;
}

void ui_map_decoupled_on_right_up(const UiEvent* ev)
{
    (void)ev;
    float ax, ay, bx, by;
    if (!ui_map__dm_marquee_get(1, &ax, &ay, &bx, &by)) return;
    // Setting the length to 0 keeps the memory, so repeated marquees do not allocate anew.
    arrsetlen(s_dms.scratch_rows, 0);
    arrsetlen(s_dms.scratch_cols, 0);
    Map* m = get_current_map();
    const MapView* v = ui_map_view();
    if (m) {
        const MapStyle* st = g3_map_layout_style(m);
        dm__each_visible_cell([&](const Label* rl, const Label* cl) {
            float x, y;
            // Unlike the rectangle marquee, this takes a box at its free position when it has one,
            // and it asks nothing about the clump.
            dm__container_pos(m, st, rl, cl, &x, &y);
            if (!ui_map__dm_marquee_contains(ax, ay, bx, by, x, y, v->pitch_x, v->pitch_y)) return true;
            return dm__scratch_put(rl->hash, cl->hash);
        });
        for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
            const CellFreePos* p = &m->cell_free_positions[i];
            if (p->row_hash == 0 || p->col_hash == 0) continue;
            float x, y;
            g3_free_pos_world(p, st, &x, &y);
            // A pulled-out object stands for its whole cell here: its two hashes are stored and
            // its object id is dropped.
            if (ui_map__dm_marquee_contains(ax, ay, bx, by, x, y, v->pitch_x, v->pitch_y) &&
                !dm__scratch_put(p->row_hash, p->col_hash))
                break;
        }
    }
    // The marquee ends before the hook runs, so ui_map__dm_select_gesture_active no longer reports
    // it while the panel opens. This happens even when no cell was hit.
    ui_map__dm_marquee_set(1, false, 0, 0, 0, 0);
    ptrdiff_t n = arrlen(s_dms.scratch_rows);
    CHECK(n == arrlen(s_dms.scratch_cols), "decoupled state marquee: scratch row/col length mismatch");
    CHECK(n <= DM_SEL_MAX, "decoupled state marquee: scratch overran DM_SEL_MAX");
    // The hook is optional, and with no cells the panel is not opened. The arrays stay owned here,
    // and the next state marquee overwrites them.
    if (n > 0 && g_context_panel_hooks.open_multi_cell_custom_state_panel_set)
        g_context_panel_hooks.open_multi_cell_custom_state_panel_set(s_dms.scratch_rows, s_dms.scratch_cols, (int32_t)n);
}

// ---- Pointer handlers ----------------------------------------------------------------------------

static bool dm__in_button(uint8_t shown, const HoverRect* b, float x, float y)
{
    // Left and top edges are inside, right and bottom are not: with x 10 and w 20 the tab covers
    // 10 up to but not including 30. Tabs that touch therefore never share a point.
    return shown && b->w > 0.0f && b->h > 0.0f && x >= b->x && x < b->x + b->w && y >= b->y && y < b->y + b->h;
}

bool ui_map__dm_select_tab_press(const UiEvent* ev)
{
    HoverAxisLabels* h = ui_map_hover_labels();
    bool row = dm__in_button(h->row_button_shown, &h->row_button, ev->x, ev->y);
    // Where the two tabs overlap the row tab wins, so one press runs one selection.
    bool col = !row && dm__in_button(h->col_button_shown, &h->col_button, ev->x, ev->y);
    if (!row && !col) return false;
    uint64_t rh = row ? h->row_button_row_hash : h->col_button_row_hash;
    uint64_t ch = row ? h->row_button_col_hash : h->col_button_col_hash;
    if (row) {
        CHECK(rh != 0, "hover row button click: row_hash is 0");
        CHECK(ch != 0, "hover row button click: col_hash is 0");
    } else {
        CHECK(rh != 0, "hover col button click: row_hash is 0");
        CHECK(ch != 0, "hover col button click: col_hash is 0");
    }
    Map* m = get_current_map();
    DmScope scope;
    // The scope follows the cell the tab belongs to: its frame if it stands in one, otherwise the
    // space outside all frames.
    ui_map__dm_scope_build(&scope, m, ui_map__cellframe_containing_cell(m, rh, ch));
    if (row)
        ui_map__dm_select_by_row(&scope, rh, ch);
    else
        ui_map__dm_select_by_col(&scope, rh, ch);
    h->pinned = 0;
    return true;
}

bool ui_map__dm_select_press(const UiEvent* ev, const Cellframe* body)
{
    (void)ev;
    Map* m = get_current_map();
    const MapView* v = ui_map_view();
    HoverAxisLabels* h = ui_map_hover_labels();
    bool shift = input_shift_held();
    MapAxisState s = ui_map__axis_state();
    // Empty space.
    if (s.cell_index < 0) {
        if (shift) {
            ui_map__dm_marquee_set(0, true, v->mouse_world_x, v->mouse_world_y, v->mouse_world_x, v->mouse_world_y);
            g3_request_frame_in(0);
        } else {
            ui_map__dm_clear_selection();
            h->pinned = 0;
        }
        return true;
    }
    // An item.
    const Label* rl = get_label_with_index(1, s.row);
    const Label* cl = get_label_with_index(2, s.col);
    if (!rl || !cl || rl->hash == 0 || cl->hash == 0) return true;
    // A plain press on an item is left to the caller; nothing has been changed so far.
    if (!shift) return false;
    if (input_state()->double_click_left) {
        // The first click of the pair toggled the item; the second selects its like.
        DmScope scope;
        // Here the scope comes from the frame whose body is under the pointer, not from a search
        // by cell as in the tab press.
        ui_map__dm_scope_build(&scope, m, body);
        ui_map__dm_select_by_state(rl->hash, cl->hash, s.object_id, &scope);
        // Otherwise the release of this second click would toggle the item again.
        s_dms.shift.pending = 0;
        h->pinned = 0;
        return true;
    }
    s_dms.shift.pending = 1;
    s_dms.shift.row_hash = rl->hash;
    s_dms.shift.col_hash = cl->hash;
    memset(s_dms.shift.object_id, 0, sizeof s_dms.shift.object_id);
    // Copies one byte less than the buffer, so the zero set by the memset above remains as the
    // terminator even for an id of full length.
    memcpy(s_dms.shift.object_id, s.object_id, sizeof s_dms.shift.object_id - 1);
    s_dms.shift.press_x = v->mouse_world_x;
    s_dms.shift.press_y = v->mouse_world_y;
    // The item's own entry is looked up, so a pulled-out object gives its own position and not
    // that of its cell's box.
    if (const CellFreePos* p = g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, s.object_id))
        g3_free_pos_world(p, g3_map_layout_style(m), &s_dms.shift.item_x, &s_dms.shift.item_y);
    else
        ui_map_cell_grid_top_left(s.row, s.col, &s_dms.shift.item_x, &s_dms.shift.item_y);
    return true;
}

bool ui_map__dm_select_mouse_move(void)
{
    const MapView* v = ui_map_view();
    float wx = v->mouse_world_x, wy = v->mouse_world_y;
    // The first live marquee takes the move, the rectangle before the state one. Its first corner
    // is passed back unchanged and the second follows the pointer.
    for (int which = 0; which < 2; which++) {
        float ax, ay, bx, by;
        if (!ui_map__dm_marquee_get(which, &ax, &ay, &bx, &by)) continue;
        ui_map__dm_marquee_set(which, true, ax, ay, wx, wy);
        g3_request_frame_in(0);
        return true;
    }
    if (!s_dms.shift.pending) return false;
    // A quarter of a cell (at least one world unit) turns the Shift press into a marquee.
    float threshold = fmaxf(1.0f, v->pitch_x * 0.25f);
    // Each axis is compared by itself, and both use the horizontal pitch. A pitch of 80 gives a
    // threshold of 20; a pitch of 2 gives 0.5, which is raised to 1.
    if (fabsf(wx - s_dms.shift.press_x) >= threshold || fabsf(wy - s_dms.shift.press_y) >= threshold) {
        s_dms.shift.pending = 0;
        // Starts at the press point, not at the pointer, so the distance covered before the
        // threshold still lies inside the rectangle.
        ui_map__dm_marquee_set(0, true, s_dms.shift.press_x, s_dms.shift.press_y, wx, wy);
        g3_request_frame_in(0);
    }
    // Also true below the threshold: while a Shift press is pending its moves are kept from other
    // handlers.
    return true;
}

bool ui_map__dm_select_mouse_up(void)
{
    // Tested first, but it does not compete with the marquee of the same press: the move that
    // starts one clears pending.
    if (s_dms.shift.pending) {
        uint64_t rh = s_dms.shift.row_hash, ch = s_dms.shift.col_hash;
        CHECK(rh != 0, "decoupled mouse-up: shift-click row_hash is 0");
        CHECK(ch != 0, "decoupled mouse-up: shift-click col_hash is 0");
        // The toggle: when the removal finds nothing, the item was not selected and is added.
        if (!dm_selection_remove(rh, ch, s_dms.shift.object_id)) dm_selection_add(rh, ch, s_dms.shift.object_id);
        HoverAxisLabels* h = ui_map_hover_labels();
        // Pins the hover labels to the toggled item, which brings up the tabs that
        // ui_map__dm_select_tab_press answers to.
        h->pinned = 1;
        h->anchor_row_hash = rh;
        h->anchor_col_hash = ch;
        h->anchor_x = s_dms.shift.item_x;
        h->anchor_y = s_dms.shift.item_y;
        h->anchor_valid = 1;
        s_dms.shift.pending = 0;
        return true;
    }
    float ax, ay, bx, by;
    if (ui_map__dm_marquee_get(0, &ax, &ay, &bx, &by)) {
        // The corners are those of the last move or of the press; the release position is not
        // read. A Shift press on empty space without a move thus applies a rectangle whose corners
        // coincide.
        ui_map__dm_marquee_apply(ax, ay, bx, by);
        ui_map__dm_marquee_set(0, false, 0, 0, 0, 0);
        return true;
    }
    return false;
}

bool ui_map__dm_select_gesture_active(void)
{
    float ax, ay, bx, by;
    // A pending Shift press does not count, since it may still turn out to be a simple toggle.
    return ui_map__dm_marquee_get(0, &ax, &ay, &bx, &by) || ui_map__dm_marquee_get(1, &ax, &ay, &bx, &by);
}

// ---- Lifecycle -----------------------------------------------------------------------------------

void ui_map__dm_select_reset(void)
{
    // Dropping the pending press matters on a map switch: its hashes belong to the old map, and a
    // later release would toggle them in the new one.
    s_dms.shift.pending = 0;
    ui_map__dm_marquee_set(0, false, 0, 0, 0, 0);
    ui_map__dm_marquee_set(1, false, 0, 0, 0, 0);
}

void ui_map__dm_select_shutdown(void)
{
    // Ends the gestures before the arrays are freed.
    ui_map__dm_select_reset();
    arrfree(s_dms.scratch_rows);
    arrfree(s_dms.scratch_cols);
    s_dms.scratch_rows = s_dms.scratch_cols = nullptr;
    memset(&s_dms.shift, 0, sizeof s_dms.shift);
}
