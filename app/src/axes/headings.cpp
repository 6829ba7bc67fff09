/*
 * Keeps the headings of both axes (1 rows, 2 columns) in slots they share with the labels, and
 * decides the order of the two. Order rests on sort keys: a heading stores its own, a saved
 * label's follows from its db index unless an override by hash replaces it, and
 * axis_reapply_order_override turns keys back into slots. Slot shifts record, by original index,
 * where a label now sits. Edits compute the new key while the old neighbours are still in place,
 * then bring outline, resident labels and slot shifts into step. The last section hashes and sends
 * heading dividers.
 */
#include "axes/headings.h"

#include "axes/labels.h"
#include "model/registry.h"
#include "core/qel_crypto.h"
#include "maps/label_pending.h"
#include "maps/map_props.h"
#include "model/ports_mapview.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/view.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

OS_FATAL_MODULE(headings, "app/src/axes/headings.cpp")

#define CHECK(cond, msg) OS_CHECK(headings_fatal, cond, msg)

namespace {

enum {
    HEADINGS_SORT_MAX = 10000,               // entries the insertion sort accepts
    HEADINGS_RUN_MAX = 1 << 29,              // headings of one run between two labels
    // With steps of 3, a key raised by one to leave the label lattice still has a gap of 2 to the
    // next one, so a later insert finds room there.
    HEADINGS_RESPACE_STEP_MIN = 3,           // key steps per item a respaced run gets at least
};
// Half the distance between two natural label keys. A heading key made from a slot starts this far
// below the key of the label that follows it.
#define HEADINGS_HALF_STEP ((int64_t)1 << (ORDER_KEY_SHIFT - 1))
// Natural label keys are multiples of ORDER_KEY_STEP, so a key whose masked bits are all zero
// could equal the key of some label. The mask relies on the step being a power of two.
#define HEADINGS_LATTICE_MASK ((uint64_t)ORDER_KEY_STEP - 1)

// The `key` and `value` members are the layout stb_ds hash maps work with. The value repeats the
// hash so that a caller walking order_override_at can tell which label an entry belongs to.
struct OverrideEntry {
    uint64_t key;
    OrderOverride value;
};
// The value repeats the original index as well: headings__take_shifts copies out values alone, and
// the map is rebuilt from them after renumbering.
struct SlotShiftEntry {
    int64_t key;
    SlotShift value;
};

// Indexed by axis - 1. Headings stay ascending by idx, because slot lookups are binary searches;
// total_items counts labels and headings together.
Outline s_outlines[2];
OverrideEntry* s_overrides[2];     // stb_ds hash maps by label hash
SlotShiftEntry* s_slot_shifts[2];  // stb_ds hash maps by original index

// Callers name an axis 1 or 2 while the arrays here start at 0; any other axis fails the check
// instead of indexing outside them.
int headings__axis(int axis, const char* msg)
{
    CHECK(axis == 1 || axis == 2, msg);
    return axis - 1;
}

// Position of the first heading whose idx is at least `index` (the number of headings before it).
int64_t heading_lower_bound(const Outline* o, int64_t index)
{
    CHECK(o, "heading_lower_bound: outline pointer is NULL");
    // The binary search needs headings ascending by idx. With headings at slots 2 and 5, index 5
    // gives 1, index 6 gives 2, which is one past the last position, and an empty outline gives 0.
    int64_t lo = 0, hi = arrlen(o->headings);
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (o->headings[mid].idx < index) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The heading at exactly this slot, or nullptr when a label is there or the slot lies outside the
// outline. The pointer goes into the outline's array, so an insert, delete or sort makes it stale.
Heading* headings__at(Outline* o, int64_t slot)
{
    int64_t pos = heading_lower_bound(o, slot);
    return pos < arrlen(o->headings) && o->headings[pos].idx == slot ? &o->headings[pos] : nullptr;
}

// False when the hook is not set or finds no label. `out` may then be unfilled, so callers test
// the result before reading it.
bool headings__label_at(int axis, int64_t slot, OutlineLabel* out)
{
    return g_outline_labels_hooks.label_at_slot && g_outline_labels_hooks.label_at_slot(axis, slot, out);
}

// Keys are compared and stepped as unsigned differences: two keys may lie further apart than
// the signed range holds.
uint64_t headings__gap(int64_t lower, int64_t upper) { return (uint64_t)upper - (uint64_t)lower; }
int64_t headings__add(int64_t base, uint64_t delta) { return (int64_t)((uint64_t)base + delta); }

// No key other than 0 fits strictly between the bounds.
bool headings__no_room(int64_t lower, int64_t upper)
{
    // Two is the smallest gap with a key inside: 4 and 6 leave 5, while 4 and 5 leave nothing.
    // Between -1 and 1 the gap is also 2, but only 0 would fit, and 0 is not handed out.
    return headings__gap(lower, upper) < 2 || (lower == -1 && upper == 1);
}

// A key on the label lattice moves one off it when that stays inside the bracket.
int64_t headings__nudge(int64_t key, int64_t lower, int64_t upper)
{
    // A lattice key has its low bits clear, so `key | 1` is the next key up. One below is tried
    // second; in a bracket of just key - 1 to key + 1 neither fits and the lattice key is kept.
    if (((uint64_t)key & HEADINGS_LATTICE_MASK) != 0) return key;
    if ((key | 1) < upper) return key | 1;
    if (key - 1 > lower) return key - 1;
    return key;
}

// The minted key between two ordered bounds with room: their midpoint, never 0, off the lattice
// where there is room.
int64_t headings__midpoint(int64_t lower, int64_t upper, const char* escaped)
{
    int64_t key = headings__add(lower, headings__gap(lower, upper) / 2);
    // Zero is replaced by the neighbour that is still inside the bracket: bounds -1 and 2 meet at
    // 0 and give 1, while -3 and 3 meet at 0 and give -1. Bounds of -1 and 1 must have been ruled
    // out by headings__no_room.
    if (key == 0) key = lower >= -1 ? 1 : -1;
    key = headings__nudge(key, lower, upper);
    CHECK(key > lower && key < upper && key != 0, escaped);
    return key;
}

// Keys of the run [d, last] are spread evenly over the gap around it, widening the run until
// that gap holds at least three steps per item.
void respace_order_keys(int axis, int64_t d, int64_t last)
{
    Outline* o = axis_outline(axis);
    int64_t total = o->total_items;
    int64_t lower = 0, upper = 0;
    for (int64_t widenings = 0;; widenings++) {
        // A run that reaches an end of the outline has no neighbour there, so a bound one whole
        // step beyond its outermost key stands in for it.
        lower = d == 0 ? order_key_at_slot(axis, 0) - ORDER_KEY_STEP : order_key_at_slot(axis, d - 1);
        upper = last + 1 >= total ? order_key_at_slot(axis, last) + ORDER_KEY_STEP : order_key_at_slot(axis, last + 1);
        CHECK(lower < upper, "respace_order_keys: outer keys not ordered");
        // A run of n items makes n + 1 gaps, and last - d + 2 is that number. For slots 4 to 5 it
        // is 3, so the bracket must span at least 9.
        uint64_t need = (uint64_t)HEADINGS_RESPACE_STEP_MIN * (uint64_t)(last - d + 2);
        if (headings__gap(lower, upper) >= need) break;
        // With the whole outline in the run there is nothing left to widen over; the step check
        // below then decides whether the room is enough.
        if (d == 0 && last >= total - 1) break;
        if (widenings >= total) break;
        if (d > 0) d--;
        if (last < total - 1) last++;
    }
    // Between outer keys 101 and 113, two items get a step of 12 / 3 = 4 and the keys 105 and 109.
    // The remainder of the division stays as extra room before the upper bound.
    uint64_t step = headings__gap(lower, upper) / (uint64_t)(last - d + 2);
    CHECK(step >= HEADINGS_RESPACE_STEP_MIN, "respace_order_keys: step too small after sizing");
    for (int64_t slot = d; slot <= last; slot++) {
        int64_t key = headings__add(lower, step * (uint64_t)(slot - d + 1));
        CHECK(key > lower && key < upper, "respace_order_keys: key escaped the bracket");
        // Setting the low bit raises the key by one. The step is at least 3, so it stays below the
        // next key of the run.
        if (((uint64_t)key & HEADINGS_LATTICE_MASK) == 0) key |= 1;
        CHECK(key > lower && key < upper, "respace_order_keys: nudged key escaped the bracket");
        if (Heading* h = headings__at(o, slot)) {
            h->order_key = key;
            continue;
        }
        OutlineLabel l;
        // Overrides are stored by hash and replace the key of a saved label, so a slot whose label
        // is not resident, has no hash or is not saved yet gets none.
        if (!headings__label_at(axis, slot, &l) || l.hash == 0 || l.db_index < 0) continue;
        // record_order_override replaces the whole entry, so the italic flag of an earlier one has
        // to be handed over again or it would be lost.
        const OrderOverride* prev = find_override(axis, l.hash);
        record_order_override(axis, l.hash, key, 1, prev ? prev->italic : 0);
    }
}

void headings__check_headings_max(int64_t n, const char* msg) { CHECK(n <= MAX_HEADINGS_PER_AXIS, msg); }

}  // namespace

// ---- Outline records -------------------------------------------------------------------------

Outline* axis_outline(int axis) { return &s_outlines[headings__axis(axis, "axis_outline: invalid axis")]; }

// outline_add_heading and outline_delete_heading change the total by one themselves, so a total
// set before headings are added must not already count them.
void outline_set_total(Outline* o, int64_t total_items)
{
    CHECK(o, "outline_set_total: outline pointer is NULL");
    CHECK(total_items >= 0, "outline_set_total: total_items negative");
    o->total_items = total_items;
}

// Changes the outline only: the caller moves resident labels and slot shifts itself. False means
// the axis is full and nothing changed. With `loading`, a slot past the present total is accepted,
// because a stored list may name slots for which the total has not grown yet.
bool outline_add_heading(Outline* o, const Heading* h, int64_t index, bool loading)
{
    CHECK(o && h, "outline_add_heading: outline pointer is NULL");
    CHECK(index >= 0, "outline_add_heading: index negative");
    CHECK(loading || index <= o->total_items, "outline_add_heading: index > total_items");
    if (arrlen(o->headings) >= MAX_HEADINGS_PER_AXIS) return false;
    int64_t pos = heading_lower_bound(o, index);
    // Headings at or after the slot make room first. Adding at 5 to headings at 2 and 5 leaves
    // them at 2, 5 and 6, with the new one in the middle.
    for (int64_t i = pos; i < arrlen(o->headings); i++) o->headings[i].idx++;
    // Copied before arrins, which may reallocate the array that `h` could point into.
    Heading copy = *h;
    copy.idx = index;
    arrins(o->headings, pos, copy);
    o->total_items++;
    return true;
}

// Does nothing when the slot holds a label. The headings behind it close up by one slot; labels
// and slot shifts are left to the caller.
void outline_delete_heading(Outline* o, int64_t index)
{
    CHECK(o, "outline_delete_heading: outline pointer is NULL");
    CHECK(index >= 0, "outline_delete_heading: index negative");
    int64_t pos = heading_lower_bound(o, index);
    if (pos >= arrlen(o->headings) || o->headings[pos].idx != index) return;
    CHECK(o->total_items > 0, "outline_delete_heading: total_items already 0");
    arrdel(o->headings, pos);
    for (int64_t i = pos; i < arrlen(o->headings); i++) o->headings[i].idx--;
    o->total_items--;
    CHECK(o->total_items >= 0, "outline_delete_heading: total_items negative after decrement");
}

// Takes the heading out, closes its slot, then opens one at `to`, so the total stays the same. The
// order_key travels along unchanged, and the caller must set one that fits the new neighbours.
void outline_move_heading(int axis, int64_t from, int64_t to)
{
    Outline* o = axis_outline(axis);
    CHECK(from < o->total_items, "outline_move_heading: from >= total_items");
    CHECK(to < o->total_items, "outline_move_heading: to >= total_items");
    CHECK(from >= 0 && to >= 0, "outline_move_heading: index negative");
    int64_t pos = heading_lower_bound(o, from);
    if (pos >= arrlen(o->headings) || o->headings[pos].idx != from) return;
    Heading moved = o->headings[pos];
    arrdel(o->headings, pos);
    // `to` is read in the numbering after the removal. With headings at 2 and 3, moving 2 to 3
    // first turns 3 into 2, and the moved heading is then inserted behind it.
    for (int64_t i = pos; i < arrlen(o->headings); i++) o->headings[i].idx--;
    int64_t at = heading_lower_bound(o, to);
    for (int64_t i = at; i < arrlen(o->headings); i++) o->headings[i].idx++;
    moved.idx = to;
    arrins(o->headings, at, moved);
}

void outline_sort_headings_by_index(Outline* o)
{
    CHECK(o, "outline_sort_headings_by_index: outline pointer is NULL");
    int64_t n = arrlen(o->headings);
    CHECK(n <= HEADINGS_SORT_MAX, "outline_sort_headings_by_index: too many headings");
    for (int64_t i = 1; i < n; i++) {
        Heading h = o->headings[i];
        int64_t j = i;
        // The strict comparison keeps headings of equal idx in their present order. A list that is
        // already nearly sorted costs about one pass; a shuffled one costs quadratic time, hence
        // the cap above.
        for (; j > 0 && o->headings[j - 1].idx > h.idx; j--) o->headings[j] = o->headings[j - 1];
        o->headings[j] = h;
    }
}

// Empties the headings and totals of both axes. Overrides and slot shifts stay;
// clear_shifts_both_axes drops those.
void outlines_clear(void)
{
    for (Outline& o : s_outlines) {
        arrfree(o.headings);
        o.total_items = 0;
    }
}

void outline_counts(int axis, int64_t* out_headings, int64_t* out_total)
{
    const Outline* o = axis_outline(axis);
    if (out_headings) *out_headings = arrlen(o->headings);
    if (out_total) *out_total = o->total_items;
}

// Hands out the live array, not a copy: it is good until the next change to the outline. An empty
// outline gives nullptr with a count of 0.
const Heading* outline_headings(int axis, int64_t* out_count)
{
    const Outline* o = axis_outline(axis);
    if (out_count) *out_count = arrlen(o->headings);
    return arrlen(o->headings) > 0 ? o->headings : nullptr;
}

// Gives the position in the headings array, not the slot, or -1. An id that is not a valid uuid is
// turned away first, so the 36-byte compare reads a full id.
static int64_t headings__find_id(int axis, const char* heading_id)
{
    const Outline* o = axis_outline(axis);
    if (!uuid_is_valid(heading_id)) return -1;
    for (int64_t i = 0; i < arrlen(o->headings); i++)
        if (o->headings[i].id[36] == 0 && memcmp(o->headings[i].id, heading_id, 36) == 0) return i;
    return -1;
}

// `out_index` may be NULL when only the existence of the heading matters; it is written only on
// success.
bool heading_index_with_id(int axis, const char* heading_id, int32_t* out_index)
{
    int64_t i = headings__find_id(axis, heading_id);
    if (i < 0) return false;
    if (out_index) *out_index = (int32_t)axis_outline(axis)->headings[i].idx;
    return true;
}

bool heading_fields_with_id(int axis, const char* heading_id, Heading* out)
{
    int64_t i = headings__find_id(axis, heading_id);
    if (i < 0) return false;
    if (out) *out = axis_outline(axis)->headings[i];
    return true;
}

// ---- Slots and db indexes ----------------------------------------------------------------------

int outline_get_item_type(int axis, int64_t index)
{
    CHECK(index >= 0, "outline_get_item_type: index negative");
    // Whatever is not a heading counts as a label, including a slot past the end of the outline,
    // so the caller has to check the range.
    return headings__at(axis_outline(axis), index) ? OUTLINE_ITEM_HEADING : OUTLINE_ITEM_LABEL;
}

int64_t visual_to_db_index(int axis, int64_t visual_idx)
{
    CHECK(visual_idx >= 0, "visual_to_db_index: visual_idx negative");
    // Each heading before the slot takes one place from the labels. With headings at 0 and 3, slot
    // 4 holds label 4 - 2 = 2; asked for heading slot 3 it also gives 2, the label that follows.
    // Overrides play no part.
    int64_t db = visual_idx - heading_lower_bound(axis_outline(axis), visual_idx);
    CHECK(db >= 0, "visual_to_db_index: result negative");
    return db;
}

int64_t db_to_visual_index(int axis, int64_t db_idx)
{
    CHECK(db_idx >= 0, "db_to_visual_index: db_idx negative");
    const Outline* o = axis_outline(axis);
    // Each heading at or before the label's place pushes it one slot on. With headings at 0 and 3,
    // label 2 passes both (2 >= 0, then 3 >= 3) and lands on slot 4, which visual_to_db_index maps
    // back to 2.
    int64_t i = 0, n = arrlen(o->headings);
    while (i < n && db_idx + i >= o->headings[i].idx) i++;
    return db_idx + i;
}

// The nearest heading strictly before the slot: a heading does not count as its own, and nullptr
// means none stands above. The pointer goes stale when the outline changes.
const Heading* find_heading_for_index(int axis, int64_t visual_index)
{
    headings__axis(axis, "find_heading_for_index: invalid axis");
    CHECK(visual_index >= 0, "find_heading_for_index: visual_index negative");
    const Outline* o = axis_outline(axis);
    int64_t pos = heading_lower_bound(o, visual_index);
    return pos > 0 ? &o->headings[pos - 1] : nullptr;
}

// ---- Order keys ----------------------------------------------------------------------------------

int64_t order_key_of_db(int64_t db_index)
{
    CHECK(db_index >= 0, "order_key_of_db: db_index negative");
    CHECK(db_index < ORDER_KEY_DB_INDEX_LIMIT, "order_key_of_db: db_index too large — key would overflow i64");
    // Label 0 gets key 0. For a heading, by contrast, axis_heading_keys_loaded_valid treats 0 as a
    // missing key, which is why new keys avoid it.
    return db_index * ORDER_KEY_STEP;
}

int64_t heading_key_from_slot(int64_t index, int64_t heading_rank)
{
    CHECK(index >= 0, "heading_key_from_slot: index negative");
    CHECK(heading_rank >= 0, "heading_key_from_slot: heading_rank negative");
    CHECK(heading_rank < HEADINGS_HALF_STEP, "heading_key_from_slot: rank would escape the half-gap");
    int64_t labels_before = index - heading_rank;
    CHECK(labels_before >= 0, "heading_key_from_slot: labels_before negative");
    CHECK(labels_before < ORDER_KEY_DB_INDEX_LIMIT, "heading_key_from_slot: labels_before too large");
    // Puts the heading half a step below the label that follows, and the rank keeps neighbouring
    // headings apart. Slot 3 with rank 1 has two labels before it, so its key is 2 *
    // ORDER_KEY_STEP - HEADINGS_HALF_STEP + 1; a second heading at slot 4 with rank 2 comes out
    // one higher.
    return labels_before * ORDER_KEY_STEP - HEADINGS_HALF_STEP + heading_rank;
}

int64_t label_key_at_slot(int axis, int64_t slot)
{
    headings__axis(axis, "label_key_at_slot: invalid axis");
    OutlineLabel l;
    // A resident saved label answers with its override if that carries an order, and otherwise
    // with its natural key. An override that only marks italic does not change the key.
    if (headings__label_at(axis, slot, &l) && l.db_index >= 0) {
        const OrderOverride* ov = l.hash ? find_override(axis, l.hash) : nullptr;
        if (ov && ov->has_order == 1) return ov->order_key;
        return order_key_of_db(l.db_index);
    }
    // Not resident, or inserted and not saved yet: the key of the label that sits there naturally.
    return order_key_of_db(visual_to_db_index(axis, slot));
}

int64_t order_key_at_slot(int axis, int64_t slot)
{
    headings__axis(axis, "order_key_at_slot: invalid axis");
    Outline* o = axis_outline(axis);
    // Zero outside the outline is also the key of label 0, so callers test the range before they
    // use the result as a bound.
    if (slot < 0 || slot >= o->total_items) return 0;
    if (const Heading* h = headings__at(o, slot)) return h->order_key;
    return label_key_at_slot(axis, slot);
}

int64_t compute_insert_order_key(int axis, int64_t index)
{
    headings__axis(axis, "compute_insert_order_key: invalid axis");
    CHECK(index >= 0, "compute_insert_order_key: index negative");
    int64_t total = axis_outline(axis)->total_items;
    CHECK(index <= total, "compute_insert_order_key: index past extent");
    // The same key heading_key_from_slot gives for slot 0 and rank 0, so a first heading gets one
    // key whichever way it is computed.
    if (total == 0) return -HEADINGS_HALF_STEP;
    auto bounds = [&](int64_t* lower, int64_t* upper) {
        *lower = index == 0 ? order_key_at_slot(axis, 0) - ORDER_KEY_STEP : order_key_at_slot(axis, index - 1);
        *upper = index == total ? *lower + ORDER_KEY_STEP : order_key_at_slot(axis, index);
        // At an end the missing neighbour is replaced by a bound one step away. Inserting before
        // label 0, whose key is 0, gives the bracket from -ORDER_KEY_STEP to 0.
        CHECK(*lower < *upper, "compute_insert_order_key: neighbour keys not ordered");
    };
    int64_t lower = 0, upper = 0;
    bounds(&lower, &upper);
    if (headings__no_room(lower, upper)) {
        // Both neighbours are inside the outline here: an end always leaves a whole step.
        respace_order_keys(axis, index - 1, index);
        // The respace rewrote the keys on both sides, so the old bounds no longer hold and are
        // read again.
        bounds(&lower, &upper);
        CHECK(!headings__no_room(lower, upper), "compute_insert_order_key: respace failed to open a gap");
    }
    return headings__midpoint(lower, upper, "compute_insert_order_key: key escaped the bracket");
}

int64_t compute_shift_order_key(int axis, int64_t from, int64_t to, bool upward)
{
    headings__axis(axis, "compute_shift_order_key: invalid axis");
    CHECK(to == (upward ? from - 1 : from + 1), "compute_shift_order_key: to not adjacent");
    int64_t total = axis_outline(axis)->total_items;
    CHECK(to >= 0 && to < total, "compute_shift_order_key: to outside the outline");
    int64_t flag = upward ? 1 : 0;
    // The two slots, in present numbering, between which the item will land, leaving out the item
    // itself. Moving 5 up to 4 gives 3 and 4; moving 5 down to 6 gives 6 and 7.
    int64_t lo = to - flag, hi = to + 1 - flag;
    // lo below 0 means the item becomes the first one, and hi at the total means it becomes the
    // last. The open side then gets a bound a whole step away, so only a move between two real
    // neighbours can lack room.
    int64_t lower = lo < 0 ? order_key_at_slot(axis, hi) - ORDER_KEY_STEP : order_key_at_slot(axis, lo);
    int64_t upper = hi >= total ? lower + ORDER_KEY_STEP : order_key_at_slot(axis, hi);
    CHECK(lower < upper, "compute_shift_order_key: neighbour keys not ordered");
    // Between -1 and 1 only 0 would fit, which stands for "no key": respace as for no room.
    if (headings__no_room(lower, upper) && lo >= 0 && hi < total) {
        // The run takes in both neighbours, whose keys change, so the bounds are read again before
        // the midpoint is taken.
        respace_order_keys(axis, lo, hi);
        lower = order_key_at_slot(axis, lo);
        upper = order_key_at_slot(axis, hi);
        CHECK(lower < upper, "compute_shift_order_key: neighbours unordered after respace");
        CHECK(!headings__no_room(lower, upper), "compute_shift_order_key: respace failed to open a gap");
    }
    CHECK(headings__gap(lower, upper) >= 2, "compute_shift_order_key: non-positive gap");
    return headings__midpoint(lower, upper, "compute_shift_order_key: key escaped the bracket");
}

// Gives the headings of the axis new keys from their slots, whatever keys they had. Neighbouring
// headings form a run that is spread evenly between the labels around it, so the outcome is
// strictly ascending and fits label overrides too.
void heading_rebase_keys_axis(int axis)
{
    headings__axis(axis, "heading_rebase_keys_axis: invalid axis");
    Outline* o = axis_outline(axis);
    Heading* h = o->headings;
    int64_t n = arrlen(h), total = o->total_items;
    headings__check_headings_max(n, "heading_rebase_keys_axis: too many headings");
    for (int64_t i = 1; i < n; i++)
        CHECK(h[i].idx > h[i - 1].idx, "heading_rebase_keys_axis: headings not ascending by index");
    for (int64_t i = 0; i < n;) {
        int64_t idx = h[i].idx;
        // A heading outside the outline has no neighbours to read keys from, so its key comes from
        // its slot and rank alone.
        if (idx < 0 || idx >= total) {
            h[i].order_key = heading_key_from_slot(idx, i);
            i++;
            continue;
        }
        // Collects the headings in directly following slots. Handled one at a time, the first
        // would be measured against the old key of the second, which is about to be replaced.
        int64_t j = 1;
        while (i + j < n && h[i + j].idx == idx + j && idx + j < total) j++;
        CHECK(j < HEADINGS_RUN_MAX, "heading_rebase_keys_axis: run too long to space");
        int64_t f = idx + j;
        int64_t lower = 0, upper = 0;
        // The run is as long as it can be, so inside the outline the slots before and after it
        // hold labels, whose keys this pass does not change.
        if (idx > 0 && f < total) {
            lower = order_key_at_slot(axis, idx - 1);
            upper = order_key_at_slot(axis, f);
            CHECK(lower < upper, "heading_rebase_keys_axis: bracketing labels not ordered");
        } else if (idx > 0) {
            lower = order_key_at_slot(axis, idx - 1);
            // At an open end the bound is placed j + 1 steps away, so the division below gives
            // every heading of the run exactly one ORDER_KEY_STEP.
            upper = headings__add(lower, (uint64_t)(j + 1) * ORDER_KEY_STEP);
        } else if (f < total) {
            upper = order_key_at_slot(axis, f);
            // The negated unsigned product wraps, so adding it subtracts j + 1 steps from the
            // upper key.
            lower = headings__add(upper, -(uint64_t)(j + 1) * ORDER_KEY_STEP);
        } else {
            // The outline holds nothing but this run.
            for (int64_t k = 0; k < j; k++) h[i + k].order_key = heading_key_from_slot(k, i + k);
            i += j;
            continue;
        }
        uint64_t gap = headings__gap(lower, upper);
        CHECK(gap > (uint64_t)j, "heading_rebase_keys_axis: no room between bracketing labels");
        // The gap exceeds j, so the step is at least 1 and the keys differ. A run of two between
        // keys 0 and 12 gets a step of 4 and the keys 4 and 8.
        uint64_t step = gap / (uint64_t)(j + 1);
        for (int64_t k = 1; k <= j; k++) h[i + k - 1].order_key = headings__add(lower, step * (uint64_t)k);
        i += j;
    }
    // Runs are keyed separately, so the order across their borders is checked once more over the
    // whole axis.
    for (int64_t i = 1; i < n; i++)
        CHECK(h[i].order_key > h[i - 1].order_key, "heading_rebase_keys_axis: keys not strictly increasing");
}

// Repairs rather than reports: a single zero key, or a pair that does not ascend, has all heading
// keys of the axis rebuilt. Only headings are compared with each other here, not with labels.
void axis_heading_keys_loaded_valid(int axis)
{
    const Outline* o = axis_outline(axis);
    int64_t n = arrlen(o->headings);
    headings__check_headings_max(n, "axis_heading_keys_loaded_valid: too many headings");
    bool valid = true;
    for (int64_t i = 0; i < n && valid; i++)
        valid = o->headings[i].order_key != 0 && (i == 0 || o->headings[i].order_key > o->headings[i - 1].order_key);
    if (!valid) heading_rebase_keys_axis(axis);
}

// True when each heading inside the outline has a key strictly between those of the slots beside
// it, which is also the case when there are none. axis_reapply_order_override uses it to skip a
// sort that would change nothing.
bool axis_heading_keys_settled(int axis)
{
    Outline* o = axis_outline(axis);
    int64_t n = arrlen(o->headings), total = o->total_items;
    headings__check_headings_max(n, "axis_heading_keys_settled: too many headings");
    for (int64_t i = 0; i < n; i++) {
        int64_t idx = o->headings[i].idx, key = o->headings[i].order_key;
        if (idx < 0 || idx >= total) continue;
        if (idx > 0 && !(order_key_at_slot(axis, idx - 1) < key)) return false;
        if (idx + 1 < total && !(key < order_key_at_slot(axis, idx + 1))) return false;
    }
    return true;
}

// ---- Overrides -----------------------------------------------------------------------------------

const OrderOverride* find_override(int axis, uint64_t hash)
{
    int a = headings__axis(axis, "find_override: invalid axis");
    // Labels without a hash carry 0 and can have no override. Otherwise the pointer returned goes
    // into the map, so copy the entry before recording or deleting one.
    if (hash == 0) return nullptr;
    OverrideEntry* e = hmgetp_null(s_overrides[a], hash);
    return e ? &e->value : nullptr;
}

void record_order_override(int axis, uint64_t hash, int64_t order_key, uint8_t has_order, uint8_t italic)
{
    int a = headings__axis(axis, "record_order_override: invalid axis");
    CHECK(hash != 0, "record_order_override: hash is 0");
    // An entry with neither an order nor italic says nothing, so recording one removes the label's
    // override. This keeps order_override_count to entries that matter.
    if (!has_order && !italic) {
        (void)hmdel(s_overrides[a], hash);
        return;
    }
    // The key is stored as 0 when has_order is not set, and both flags are brought to 0 or 1,
    // since readers compare has_order with 1.
    OrderOverride v = {hash, has_order ? order_key : 0, (uint8_t)(has_order ? 1 : 0), (uint8_t)(italic ? 1 : 0)};
    hmput(s_overrides[a], hash, v);
}

// Carries an override over to a label's new hash. An override already stored under the new hash is
// replaced, and a label without one leaves everything as it was.
void move_order_override(int axis, uint64_t from_hash, uint64_t to_hash)
{
    int a = headings__axis(axis, "move_order_override: invalid axis");
    CHECK(from_hash != 0 && to_hash != 0, "move_order_override: hash is 0");
    const OrderOverride* o = find_override(axis, from_hash);
    if (!o || from_hash == to_hash) return;
    // Copied first because the delete below frees the entry, and stb_ds moves the last entry into
    // its place.
    OrderOverride v = *o;
    (void)hmdel(s_overrides[a], from_hash);
    record_order_override(axis, to_hash, v.order_key, v.has_order, v.italic);
}

int64_t order_override_count(int axis) { return hmlen(s_overrides[headings__axis(axis, "find_override: invalid axis")]); }

// Walks storage order, which is not slot or key order. Deleting an override can change which entry
// an index names, so do not delete while counting upward.
const OrderOverride* order_override_at(int axis, int64_t i)
{
    int a = headings__axis(axis, "find_override: invalid axis");
    CHECK(i >= 0 && i < hmlen(s_overrides[a]), "order_override_at: index out of range");
    return &s_overrides[a][i].value;
}

// Drops overrides and slot shifts together: both describe label positions of the same map. The
// outline itself is left alone.
void clear_shifts_axis(int axis)
{
    int a = headings__axis(axis, "clear_shifts_axis: invalid axis");
    hmfree(s_overrides[a]);
    hmfree(s_slot_shifts[a]);
}

void clear_shifts_both_axes(void)
{
    clear_shifts_axis(1);
    clear_shifts_axis(2);
}

// The overrides of one axis from a stored list. A list that breaks the saved form (over the cap,
// a zero or repeated hash, a shift without a flag) came from an older or damaged store: its first
// valid distinct shifts are kept, the rest dropped with one warning, and the next save writes the
// clean list.
static void headings__restore_shifts(int axis, const LabelShift* list, int64_t n, const char* name)
{
    int a = axis - 1;
    int64_t dropped = 0;
    for (int64_t i = 0; i < n; i++) {
        const LabelShift* s = &list[i];
        // The lookup catches repeats: the first entry for a hash is already in the map, so a later
        // one counts as dropped.
        bool usable = s->hash != 0 && (s->italic || s->has_order) && hmgeti(s_overrides[a], s->hash) < 0;
        if (!usable || hmlen(s_overrides[a]) >= LABEL_SHIFTS_MAX) {
            dropped++;
            continue;
        }
        // Unlike record_order_override, this keeps the stored key even without has_order. That has
        // no effect on sorting, where has_order is tested before the key is read.
        OrderOverride v = {s->hash, s->order_key, (uint8_t)(s->has_order ? 1 : 0), (uint8_t)(s->italic ? 1 : 0)};
        hmput(s_overrides[a], s->hash, v);
    }
    if (dropped > 0)
        fprintf(stderr,
                "WARN: rebuild_shift_lookup_maps: %s shifts: kept %lld of %lld (zero, repeated or empty entries, at "
                "most %d)\n",
                name, (long long)hmlen(s_overrides[a]), (long long)n, (int)LABEL_SHIFTS_MAX);
}

void rebuild_shift_lookup_maps(const void* map)
{
    clear_shifts_both_axes();
    const Map* m = (const Map*)map;
    // The clearing above comes first, so a null map leaves both axes without shifts instead of
    // keeping those of the map before it.
    if (!m) return;
    headings__restore_shifts(1, m->row_label_shifts, arrlen(m->row_label_shifts), "row");
    headings__restore_shifts(2, m->col_label_shifts, arrlen(m->col_label_shifts), "col");
}

void save_current_label_shifts(int axis, G3Context* ctx, const char* workspace_id, const char* map_id)
{
    int a = headings__axis(axis, "save_current_label_shifts: invalid axis");
    CHECK(ctx, "save_current_label_shifts: context is NULL");
    // The stored list is emptied and then refilled, because adding appends; without this a second
    // save would store the labels twice.
    if (axis == 1) clear_map_row_label_shifts(ctx, workspace_id, map_id);
    else clear_map_col_label_shifts(ctx, workspace_id, map_id);
    int64_t written = 0, skipped = 0;
    for (int64_t i = 0; i < hmlen(s_overrides[a]); i++) {
        const OrderOverride* v = &s_overrides[a][i].value;
        if (v->hash == 0 || (!v->italic && !v->has_order)) continue;
        // The same cap applies when the list is restored, so a saved list never has entries that
        // the next load would drop for being over it.
        if (written >= LABEL_SHIFTS_MAX) {
            skipped++;
            continue;
        }
        // LabelShift and OrderOverride order their fields differently: here italic comes before
        // the key, there it is last. Copying the initializer of one for the other would mix the
        // flags up.
        LabelShift s = {v->hash, (uint8_t)(v->italic ? 1 : 0), v->order_key, (uint8_t)(v->has_order ? 1 : 0)};
        if (axis == 1) add_map_row_label_shift(ctx, workspace_id, map_id, &s);
        else add_map_col_label_shift(ctx, workspace_id, map_id, &s);
        written++;
    }
    if (skipped > 0)
        fprintf(stderr, "WARN: save_current_label_shifts: kept the first %d moved labels of the axis, left out %lld\n",
                (int)LABEL_SHIFTS_MAX, (long long)skipped);
}

// ---- Slot shifts ---------------------------------------------------------------------------------

void update_shift(int axis, int64_t original_index, int64_t target, uint64_t hash, uint8_t italic)
{
    int a = headings__axis(axis, "update_shift: invalid axis");
    CHECK(original_index >= 0, "update_shift: original_index negative");
    CHECK(target >= 0, "update_shift: target negative");
    // There is one entry per original index, so recording again replaces the target. An entry
    // whose target equals its original index is stored too; taking it out needs slot_shift_remove.
    SlotShift v = {original_index, target, hash, italic};
    hmput(s_slot_shifts[a], original_index, v);
}

const SlotShift* get_shift(int axis, int64_t original_index)
{
    int a = headings__axis(axis, "get_shift: invalid axis");
    CHECK(original_index >= 0, "get_shift: original_index negative");
    SlotShiftEntry* e = hmgetp_null(s_slot_shifts[a], original_index);
    return e ? &e->value : nullptr;
}

int64_t slot_shift_count(int axis) { return hmlen(s_slot_shifts[headings__axis(axis, "get_shift: invalid axis")]); }

// Takes every slot shift of the axis out, in storage order.
static SlotShift* headings__take_shifts(int a)
{
    // Renumbering changes the map's own keys. Done in place, moving entry 4 to 5 would overwrite
    // the entry 5 not yet handled, so the values are taken out and the map is rebuilt.
    SlotShift* out = nullptr;
    for (int64_t i = 0; i < hmlen(s_slot_shifts[a]); i++) arrput(out, s_slot_shifts[a][i].value);
    hmfree(s_slot_shifts[a]);
    return out;
}

// Call it after outline_add_heading: it looks up headings in the new numbering to keep targets off
// them. Inserting at 3 turns a shift from 3 to 5 into one from 4 to 6.
void adjust_shifts_for_heading_insert(int axis, int64_t slot)
{
    int a = headings__axis(axis, "adjust_shifts_for_heading_insert: invalid axis");
    // The resident labels carry an original index of their own, which has to move with the map
    // keys or the two would no longer match.
    if (g_outline_labels_hooks.original_index_bump) g_outline_labels_hooks.original_index_bump(axis, slot, 1);
    Outline* o = axis_outline(axis);
    SlotShift* all = headings__take_shifts(a);
    for (int64_t i = 0; i < arrlen(all); i++) {
        SlotShift s = all[i];
        if (s.original_index >= slot) s.original_index++;
        if (s.target >= slot) s.target++;
        while (s.target < o->total_items && headings__at(o, s.target)) s.target++;
        // Targets are only pushed forward here. When nothing but headings follows up to the end of
        // the outline, there is no slot to record and the entry is left out.
        if (s.target >= o->total_items) {
            fprintf(stderr, "WARN: adjust_shifts_for_heading_insert: dropped shift entry — all remaining slots are headings\n");
            continue;
        }
        hmput(s_slot_shifts[a], s.original_index, s);
    }
    arrfree(all);
}

// Call it before outline_delete_heading: it expects the heading still at `slot` and numbers the
// shifts as they will be once it is gone. The removal functions below keep to that order.
void adjust_shifts_for_heading_remove(int axis, int64_t slot)
{
    int a = headings__axis(axis, "adjust_shifts_for_heading_remove: invalid axis");
    CHECK(slot >= 0, "adjust_shifts_for_heading_remove: heading_pos negative");
    // Starts one past the slot, since the slot itself belongs to the heading and only what stands
    // behind it closes up.
    if (g_outline_labels_hooks.original_index_bump) g_outline_labels_hooks.original_index_bump(axis, slot + 1, -1);
    Outline* o = axis_outline(axis);
    SlotShift* all = headings__take_shifts(a);
    for (int64_t i = 0; i < arrlen(all); i++) {
        SlotShift s = all[i];
        if (s.target > slot) s.target--;
        if (s.original_index > slot) s.original_index--;
        // The heading about to go is still in the outline, so finding it at `slot` is no conflict:
        // a label is about to take that place.
        if (s.target < o->total_items && s.target != slot && headings__at(o, s.target)) {
            int64_t t = s.target;
            while (t < o->total_items && headings__at(o, t)) t++;
            // The search goes forward to the end first and only then backward from the target. The
            // entry is dropped when both directions meet nothing but headings.
            if (t >= o->total_items) {
                t = s.target;
                while (t >= 0 && headings__at(o, t)) t--;
            }
            if (t < 0) {
                fprintf(stderr, "WARN: adjust_shifts_for_heading_remove: dropped shift entry — no non-heading slot found\n");
                continue;
            }
            s.target = t;
        }
        hmput(s_slot_shifts[a], s.original_index, s);
    }
    arrfree(all);
}

// ---- Re-sort of the resident window ----------------------------------------------------------------

namespace {

// One entry of the merged sort over labels and headings. Exactly one of `heading` and `label` is a
// position and the other is -1, which is how the slot walk tells them apart.
struct ResortItem {
    int64_t key;
    int64_t tie;        // natural slot of a label, idx of a heading
    int64_t heading;    // position in the outline's headings; -1 for a label
    int64_t label;      // position in the resident list; -1 for a heading
};

// At equal keys the lower slot goes first, so the result does not depend on headings being
// appended after the labels.
bool heading_pair_cmp(const ResortItem& x, const ResortItem& y)
{
    if (x.key != y.key) return x.key < y.key;
    return x.tie < y.tie;
}

}  // namespace

// Merges the resident saved labels and the headings among them by key, hands out the window's
// slots in that order, then passes the labels' new places to the relayout hook. It needs a window
// without holes and otherwise leaves everything where it is. Overrides are read but not changed.
void axis_reapply_order_override(int axis)
{
    int a = headings__axis(axis, "axis_reapply_order_override: invalid axis");
    Outline* o = axis_outline(axis);
    int64_t c = hmlen(s_overrides[a]);
    // Without overrides the labels are in natural order, and settled headings already stand where
    // their keys put them.
    if (c == 0 && axis_heading_keys_settled(axis)) return;
    if (!g_outline_labels_hooks.resident_labels || !g_outline_labels_hooks.relayout) return;
    // The first call has no buffer and only asks for the count; the second, after the allocation,
    // fills the list.
    int64_t n = g_outline_labels_hooks.resident_labels(axis, nullptr, 0);
    if (n <= 0) return;
    // The slot lookups below are binary searches and rely on ascending idx.
    outline_sort_headings_by_index(o);
    OutlineLabel* labels = (OutlineLabel*)calloc((size_t)n, sizeof(OutlineLabel));
    int64_t* natural = (int64_t*)calloc((size_t)n, sizeof(int64_t));
    CHECK(labels && natural, "axis_reapply_order_override: out of memory");
    n = g_outline_labels_hooks.resident_labels(axis, labels, n);

    // Saved labels take part; labels inserted by a staged edit keep their slots.
    int64_t saved = 0, lo = INT64_MAX, hi = INT64_MIN;
    bool placeable = true;
    for (int64_t i = 0; i < n; i++) {
        const OutlineLabel* l = &labels[i];
        natural[i] = -1;
        if (l->db_index < 0) continue;
        if (l->hash != 0) {
            OutlineLabel by_hash;
            bool found = g_outline_labels_hooks.label_with_hash && g_outline_labels_hooks.label_with_hash(axis, l->hash, &by_hash);
            // Each label must have one place in the result. If the lookup by hash finds another
            // slot than the list gives, the label would be laid out twice.
            CHECK(!found || by_hash.slot == l->slot, "axis_reapply_order_override: label resident at two slots");
        }
        // The slot the label would have with no override at all, not the one it holds now. The
        // window is measured in these slots so that repeated calls start from the same base.
        int64_t s = db_to_visual_index(axis, l->db_index);
        if (s >= o->total_items) {
            placeable = false;  // a label the outline has no room for: leave the window as it is
            break;
        }
        natural[i] = s;
        saved++;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    ResortItem* items = nullptr;
    OutlineLabelPlace* places = nullptr;
    if (placeable && saved > 0) {
        while (lo > 0 && headings__at(o, lo - 1)) lo--;
        while (hi + 1 < o->total_items && headings__at(o, hi + 1)) hi++;
        // The window has just been widened over headings that touch it, so a label can also change
        // places with a heading at its edge. These are the positions of the headings inside it.
        int64_t first = heading_lower_bound(o, lo), end = heading_lower_bound(o, hi + 1);
        // A label missing inside the window (not resident) leaves a hole: nothing moves then.
        if (saved + (end - first) == hi - lo + 1) {
            for (int64_t i = 0; i < n; i++) {
                if (natural[i] < 0) continue;
                const OrderOverride* ov = labels[i].hash ? find_override(axis, labels[i].hash) : nullptr;
                // The same choice as in label_key_at_slot, made from the list already in hand.
                int64_t key = ov && ov->has_order == 1 ? ov->order_key : order_key_of_db(labels[i].db_index);
                arrput(items, (ResortItem{key, natural[i], -1, i}));
            }
            for (int64_t h = first; h < end; h++) arrput(items, (ResortItem{o->headings[h].order_key, o->headings[h].idx, h, -1}));
            // Equal keys keep slot order, whether they are headings or labels.
            std::stable_sort(items, items + arrlen(items), heading_pair_cmp);
            // Keys decide only the order; the slots are those of the window, given out without
            // gaps from lo to hi.
            int64_t slot = lo;
            for (int64_t k = 0; k < arrlen(items); k++, slot++) {
                const ResortItem* it = &items[k];
                if (it->heading >= 0) {
                    // Headings may pass one another here, which leaves the array out of idx order
                    // until the sort after the walk.
                    o->headings[it->heading].idx = slot;
                    continue;
                }
                const OutlineLabel* l = &labels[it->label];
                const OrderOverride* ov = l->hash ? find_override(axis, l->hash) : nullptr;
                // Pairs the slot the label holds now with the one it gets, so relayout can carry
                // it over. Italic comes from the override, and a label without one gets 0.
                arrput(places, (OutlineLabelPlace{l->slot, slot, (uint8_t)(ov ? ov->italic : 0)}));
            }
            CHECK(slot == hi + 1, "axis_reapply_order_override: slot walk overran window");
            // Must come before relayout, so that slot lookups made from the hook find an ascending
            // outline.
            outline_sort_headings_by_index(o);
            g_outline_labels_hooks.relayout(axis, places, arrlen(places), lo, hi);
        }
    }
    arrfree(items);
    arrfree(places);
    free(labels);
    free(natural);
    // The hooks run outside code; this makes sure none of it recorded or dropped an override
    // during the sort.
    CHECK(hmlen(s_overrides[a]) == c, "axis_reapply_order_override: must not add or drop overrides");
}

// ---- Moving a label ----------------------------------------------------------------------------------

bool shift_label_step(int axis, int64_t from, int64_t to, bool upward)
{
    headings__axis(axis, "shift_label_step: invalid axis");
    OutlineLabel moved;
    CHECK(headings__label_at(axis, from, &moved), "shift_label_step: moved label not resident");
    // Overrides and pending inserts are both found by hash, so a label without one cannot be
    // moved.
    if (moved.hash == 0) return false;
    if (moved.db_index < 0) {
        // A label not saved yet has no key: it can only trade places with another unsaved one.
        OutlineLabel other;
        bool unsaved_there = outline_get_item_type(axis, to) == OUTLINE_ITEM_LABEL && headings__label_at(axis, to, &other) &&
                             other.db_index < 0;
        if (!unsaved_there) {
            if (g_outline_labels_hooks.status_set) g_outline_labels_hooks.status_set(HEADINGS_MSG_SAVE_NEW_LABELS_FIRST);
            return false;
        }
        // Unsaved labels trade places in the list of pending inserts, and no override is written.
        // The overlay is applied again afterwards to bring the window in line with that list.
        if (!map_label_move_pending_insert_by_hash(map_label_axis_to_wire(axis), moved.hash, other.hash)) return false;
        if (g_outline_labels_hooks.apply_pending_overlay) g_outline_labels_hooks.apply_pending_overlay(axis);
        g3_mark_current_map_dirty();
        return true;
    }
    // Asked before the key is computed: compute_shift_order_key may respace and record overrides
    // for neighbours, so a refusal has to come while nothing has changed.
    if (!label_shift_room(axis, moved.hash)) return false;
    // The key is computed from the present neighbours, then recorded, and only the re-sort moves
    // the label. Doing the sort earlier would still place it by its old key.
    int64_t key = compute_shift_order_key(axis, from, to, upward);
    record_order_override(axis, moved.hash, key, 1, moved.italic);
    axis_reapply_order_override(axis);
    g3_mark_current_map_dirty();
    return true;
}

// False at the last slot, where there is nothing to trade places with; shift_label_up does the
// same at slot 0.
bool shift_label_down(int axis, int64_t slot)
{
    headings__axis(axis, "shift_label_down: invalid axis");
    CHECK(slot >= 0, "shift_label_down: index negative");
    return slot + 1 < axis_outline(axis)->total_items && shift_label_step(axis, slot, slot + 1, false);
}

bool shift_label_up(int axis, int64_t slot)
{
    headings__axis(axis, "shift_label_step: invalid axis");
    CHECK(slot >= 0, "shift_label_up: index negative");
    return slot > 0 && shift_label_step(axis, slot, slot - 1, true);
}

// ---- Start-up ------------------------------------------------------------------------------------------

void headings_register_hooks(void)
{
    g_headings_hooks.outlines_clear = outlines_clear;
    g_headings_hooks.outline_counts = outline_counts;
    g_headings_hooks.heading_index_with_id = heading_index_with_id;
    g_headings_hooks.heading_fields_with_id = heading_fields_with_id;
    g_headings_hooks.outline_headings = outline_headings;
    g_headings_hooks.heading_diff_axis = heading_diff_axis;
    g_headings_hooks.label_shift_mutations = g3_label_shift_mutations;
    g_headings_hooks.label_shifts_cut_for_session = label_shifts_cut_for_session;
    g_labels_hooks.save_current_label_shifts = save_current_label_shifts;
    g_labels_hooks.rebuild_shift_lookup_maps = rebuild_shift_lookup_maps;
    g_labels_hooks.move_order_override = move_order_override;
    g_labels_hooks.clear_shifts_both_axes = clear_shifts_both_axes;
    g_labels_hooks.clear_shifts_axis = clear_shifts_axis;
    g_labels_hooks.heading_rebase_keys_axis = heading_rebase_keys_axis;
    // The hook passes 32-bit slots while shift_label_step takes 64-bit ones, so a lambda bridges
    // the two signatures.
    g_labels_hooks.shift_label_step = [](int axis, int32_t from, int32_t to, bool upward) {
        return shift_label_step(axis, from, to, upward);
    };
}

// ---- Heading editing ----------------------------------------------------------------------------

namespace {

// The gaps need the number of slots, not labels: 100 row labels with 3 headings make 103. Both
// axes are sent, whichever one changed.
void headings__view_sizes(void)
{
    if (!g_ui_map_hooks.outline_gaps_set_sizes) return;
    G3Context* ctx = g3_context();
    g_ui_map_hooks.outline_gaps_set_sizes(ctx->row_label_count + arrlen(s_outlines[0].headings),
                                          ctx->col_label_count + arrlen(s_outlines[1].headings));
}

void headings__cell_window_clear(void)
{
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
}

// The record of the current map, when a workspace and a map are current.
Map* headings__current_map(G3Context* ctx)
{
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return nullptr;
    return find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
}

// Without a current workspace and map there is no record to copy into, and the outline alone holds
// the change.
void headings__save_current(int axis)
{
    G3Context* ctx = g3_context();
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    save_current_headings(axis, ctx, ctx->current_workspace_id, ctx->current_map_id);
}

// Equal keys fail as well: two headings with one key would have no defined order after a reload.
void headings__check_ascending(int axis, const char* msg)
{
    const Outline* o = axis_outline(axis);
    for (int64_t i = 1; i < arrlen(o->headings); i++) CHECK(o->headings[i - 1].order_key < o->headings[i].order_key, msg);
}

// A slot shift whose label was pushed onto a heading moves forward to the first label slot.
void headings__settle_shifts(int axis)
{
    int a = axis - 1;
    Outline* o = axis_outline(axis);
    for (int64_t i = 0; i < hmlen(s_slot_shifts[a]); i++) {
        SlotShift* s = &s_slot_shifts[a][i].value;
        if (s->target < 0 || s->target >= o->total_items || !headings__at(o, s->target)) continue;
        int64_t t = s->target;
        while (t < o->total_items && headings__at(o, t)) t++;
        // Only the target changes, not the map key, so the entry can be edited in place. If
        // headings fill the rest of the outline, the target stays as it was.
        if (t < o->total_items) s->target = t;
    }
}

// Moves every resident label of the axis for which `pick` holds by `delta` slots at once, so
// that none overwrites another on the way.
template <typename Pick>
void headings__move_labels(int axis, int64_t delta, Pick pick)
{
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    Label* moving = nullptr;
    // Three separate passes: collect copies, delete them all, put them back. With labels at 3 and
    // 4 and a delta of 1, a single pass would put 3 onto 4 before 4 had moved.
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++)
        if (pick(buf->by_slot[i].value.index)) arrput(moving, buf->by_slot[i].value);
    for (ptrdiff_t i = 0; i < arrlen(moving); i++) label_buffer_del(buf, moving[i].index);
    for (ptrdiff_t i = 0; i < arrlen(moving); i++) {
        Label l = moving[i];
        l.index += delta;
        // A label pushed below slot 0 has no place and leaves the buffer.
        if (l.index < 0) continue;
        label_buffer_put(buf, l.index, &l);
        // The buffer's range is only widened to take in the new slots; it is not narrowed when
        // labels leave its edge.
        if (l.index < buf->lo) buf->lo = l.index;
        if (l.index > buf->hi) buf->hi = l.index;
    }
    arrfree(moving);
}

}  // namespace

void slot_shift_remove(int axis, int64_t original_index)
{
    int a = headings__axis(axis, "slot_shift_remove: invalid axis");
    (void)hmdel(s_slot_shifts[a], original_index);
}

// Opens `slot` for a heading: labels at it and behind it go one down. Only resident labels move;
// the outline and the slot shifts are separate steps.
void shift_labels_down(int axis, int64_t slot)
{
    headings__axis(axis, "shift_labels_down: invalid axis");
    headings__move_labels(axis, 1, [slot](int64_t s) { return s >= slot; });
}

// Closes the slot a heading has left. The slot itself is not among those moved, since the heading
// stood there and not a label.
void shift_labels_up(int axis, int64_t slot)
{
    headings__axis(axis, "shift_labels_up: invalid axis");
    CHECK(slot >= 0, "shift_labels_up: from_index negative");
    headings__move_labels(axis, -1, [slot](int64_t s) { return s > slot; });
}

bool heading_insert_at(int axis, int64_t slot, const char* text)
{
    headings__axis(axis, "heading_insert_at: invalid axis");
    CHECK(slot >= 0, "heading_insert_at: index negative");
    CHECK(text, "heading_insert_at: text NULL");
    Outline* o = axis_outline(axis);
    // 1.
    if (slot > o->total_items) return false;
    // A full axis takes no more: a 10,000th heading would make the map unloadable.
    if (arrlen(o->headings) >= MAX_HEADINGS_PER_AXIS) {
        fprintf(stderr, "WARN: heading_insert_at: the axis already has %d headings; no heading added\n",
                (int)MAX_HEADINGS_PER_AXIS);
        return false;
    }
    // 2. Before anything moves: the key sits between the slot's present neighbours.
    int64_t key = compute_insert_order_key(axis, slot);
    // 3.
    shift_labels_down(axis, slot);
    // 4.
    Heading h = {};
    // A new id for each insert: updates and heading sorts find the heading by it, because its slot
    // changes with later edits.
    qel_uuid_v4(h.id);
    h.label = create_text_from_char_string(text);
    h.level = 0;
    h.idx = h.original_idx = slot;
    h.color = 0;
    h.bold = 1;
    // Slot and cap were tested above, before the labels moved. A refusal at this point would leave
    // them shifted with no heading in the gap.
    CHECK(outline_add_heading(o, &h, slot, false), "heading_insert_at: outline refused the heading");
    // 5.
    adjust_shifts_for_heading_insert(axis, slot);
    headings__settle_shifts(axis);
    // 6.
    headings__view_sizes();
    // 7.
    Heading* at = headings__at(o, slot);
    CHECK(at, "heading_insert_at: inserted heading not at slot");
    // The heading went into the outline without a key, so this has to happen before the order
    // check and before the save copies the list into the map record.
    at->order_key = key;
    headings__check_ascending(axis, "heading_insert_at: keys not ascending after mint");
    // 8.
    headings__cell_window_clear();
    // 9.
    headings__save_current(axis);
    g3_mark_current_map_dirty();
    return true;
}

// Takes the heading out of outline, labels and shifts, but neither saves nor marks the map dirty;
// delete_heading_with_index adds both.
void outline_remove_heading_at(int axis, int64_t slot)
{
    headings__axis(axis, "outline_remove_heading_at: invalid axis");
    CHECK(slot >= 0, "outline_remove_heading_at: index negative");
    Outline* o = axis_outline(axis);
    if (!headings__at(o, slot)) return;
    // The order matters: shifts are renumbered while the heading is still in the outline, and the
    // labels close up once it is gone.
    adjust_shifts_for_heading_remove(axis, slot);
    outline_delete_heading(o, slot);
    shift_labels_up(axis, slot);
    headings__settle_shifts(axis);
    headings__view_sizes();
    headings__cell_window_clear();
}

// Puts in a heading that already has its id and order_key, both kept as they are. Unlike
// heading_insert_at it mints no key and does not save or mark the map dirty. False means that
// nothing moved.
bool outline_insert_heading_at(int axis, const Heading* h, int64_t slot)
{
    headings__axis(axis, "outline_insert_heading_at: invalid axis");
    CHECK(h, "outline_insert_heading_at: heading NULL");
    Outline* o = axis_outline(axis);
    if (slot < 0 || slot > o->total_items || arrlen(o->headings) >= MAX_HEADINGS_PER_AXIS) return false;
    shift_labels_down(axis, slot);
    CHECK(outline_add_heading(o, h, slot, false), "outline_insert_heading_at: outline refused the heading");
    adjust_shifts_for_heading_insert(axis, slot);
    headings__settle_shifts(axis);
    headings__view_sizes();
    headings__cell_window_clear();
    return true;
}

void delete_heading_with_index(int axis, int64_t slot)
{
    headings__axis(axis, "delete_heading_with_index: invalid axis");
    CHECK(slot >= 0, "delete_heading_with_index: index negative");
    Outline* o = axis_outline(axis);
    // Without a heading there the labels must stay where they are.
    if (!headings__at(o, slot)) return;
    // 1.-3.
    outline_remove_heading_at(axis, slot);
    // No key has to be computed on a delete: an ascending list stays ascending when one member is
    // taken out.
    headings__check_ascending(axis, "delete_heading_with_index: survivor keys not ascending");
    // 4.
    headings__save_current(axis);
    g3_mark_current_map_dirty();
}

// Moves one resident label to slot `to` and records it as a slot shift. The caller makes sure `to`
// holds no other label, since putting it there would replace that one.
void shift_heading_move_labels(int axis, int64_t from, int64_t to)
{
    headings__axis(axis, "shift_heading_move_labels: invalid axis");
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    const Label* found = from >= 0 ? get_label_with_index(axis, from) : nullptr;
    if (!found || to < 0) return;
    // Copied because `found` points at the stored label, which the delete on the next line
    // removes.
    Label l = *found;
    label_buffer_del(buf, from);
    l.index = to;
    label_buffer_put(buf, to, &l);
    if (to < buf->lo) buf->lo = to;
    if (to > buf->hi) buf->hi = to;
    update_shift(axis, l.original_index, to, l.hash, l.italic);
    int a = axis - 1;
    // Another shift may still claim slot `to`. It gets `from` in exchange, or is removed when
    // `from` is its original index, because that label is then back home. The loop ends there, as
    // a removal changes the map being walked.
    for (int64_t i = 0; i < hmlen(s_slot_shifts[a]); i++) {
        SlotShift* s = &s_slot_shifts[a][i].value;
        if (s->original_index == l.original_index || s->target != to) continue;
        if (s->original_index == from) slot_shift_remove(axis, s->original_index);
        else s->target = from;
        break;
    }
}

// Trades a heading with the item next to it. The heading moves in the outline, while the label it
// passes changes its home slot, its shift record and its place in the buffer, and all three must
// agree at the end. A slot outside the outline, or one without a heading, leaves everything
// unchanged.
void shift_heading_step(int axis, int64_t from, int64_t to, bool upward)
{
    headings__axis(axis, "shift_heading_step: invalid axis");
    // 1.
    CHECK(to == (upward ? from - 1 : from + 1), "shift_heading_step: to not adjacent");
    Outline* o = axis_outline(axis);
    if (from < 0 || to < 0 || from >= o->total_items || to >= o->total_items) return;
    if (!headings__at(o, from)) return;
    // 2.
    int64_t key = compute_shift_order_key(axis, from, to, upward);
    // 3.
    outline_move_heading(axis, from, to);
    // 4. The label that trades places with the heading now belongs to slot `from`.
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // Shifts are stored by home slot. When a heading goes from 4 to 5, the label at home in 5 is
    // now at home in 4, so its record moves from key 5 to key 4 with the target kept.
    if (const SlotShift* rec = get_shift(axis, to)) {
        SlotShift s = *rec;
        slot_shift_remove(axis, to);
        update_shift(axis, from, s.target, s.hash, s.italic);
        ptrdiff_t i = hmgeti(buf->by_slot, s.target);
        // A label that had been shifted sits at its target, not at `to`, so it is looked up there
        // to give it the new home.
        if (i >= 0) buf->by_slot[i].value.original_index = from;
    } else {
        // Without a record the label is still at home in `to`. It gets a record from `from` to
        // `to` for now, which the step below updates when the label itself moves.
        ptrdiff_t i = hmgeti(buf->by_slot, to);
        if (i >= 0) {
            Label* l = &buf->by_slot[i].value;
            l->original_index = from;
            update_shift(axis, from, to, l->hash, l->italic);
        }
    }
    // 5.
    bool at_to = get_label_with_index(axis, to) != nullptr, at_from = get_label_with_index(axis, from) != nullptr;
    // The heading now stands at `to`, so a label there has to give way to the slot the heading
    // left.
    if (at_to && !at_from) {
        shift_heading_move_labels(axis, to, from);
    } else if (at_from && !at_to) {
        shift_heading_move_labels(axis, from, to);
    } else if (at_from && at_to) {
        // Both are copied out before either is deleted, since a put into an occupied slot would
        // overwrite the other label.
        Label x = *get_label_with_index(axis, from), y = *get_label_with_index(axis, to);
        label_buffer_del(buf, from);
        label_buffer_del(buf, to);
        x.index = to;
        y.index = from;
        label_buffer_put(buf, to, &x);
        label_buffer_put(buf, from, &y);
        update_shift(axis, x.original_index, to, x.hash, x.italic);
        update_shift(axis, y.original_index, from, y.hash, y.italic);
    }
    // 6.
    Heading* moved = headings__at(o, to);
    CHECK(moved, "shift_heading_step: moved heading not at target slot");
    // outline_move_heading carried the old key along, which belongs to the old neighbours. The one
    // computed before the move puts the heading on its new side.
    moved->order_key = key;
    g3_mark_current_map_dirty();
}

// Removes the headings one by one so that labels and shifts close up correctly after each. The map
// record keeps its list, and the gap sizes are set once at the end.
void clear_headings_outline(int axis)
{
    headings__axis(axis, "clear_headings_outline: invalid axis");
    Outline* o = axis_outline(axis);
    while (arrlen(o->headings) > 0) {
        // The first heading is looked up again in each round because a removal renumbers the rest:
        // headings at 2 and 5 are taken out at 2 and then at 4.
        int64_t p = o->headings[0].idx;
        adjust_shifts_for_heading_remove(axis, p);
        outline_delete_heading(o, p);
        shift_labels_up(axis, p);
    }
    headings__view_sizes();
}

// Tells whether a name can be used on the axis. `heading_id` names the heading that may keep its
// own name; with NULL any match counts. The empty name is free however many headings have it. The
// compare is byte for byte, so case matters.
bool heading_name_is_free(int axis, const char* name, const char* heading_id)
{
    headings__axis(axis, "heading_name_is_free: invalid axis");
    CHECK(name, "heading_name_is_free: name NULL");
    if (name[0] == 0) return true;
    const Outline* o = axis_outline(axis);
    size_t n = strlen(name);
    for (int64_t i = 0; i < arrlen(o->headings); i++) {
        const Heading* h = &o->headings[i];
        if (h->label.length != n || memcmp(h->label.buffer, name, n) != 0) continue;
        if (!heading_id || !uuid_equals(h->id, heading_id)) return false;
    }
    return true;
}

void apply_heading_update(int axis, const char* heading_id, const char* label, uint32_t color, int64_t level,
                          uint8_t bold)
{
    int a = headings__axis(axis, "apply_heading_update: invalid axis");
    CHECK(label, "apply_heading_update: label NULL");
    // 1.
    int64_t i = headings__find_id(axis, heading_id);
    if (i < 0) return;
    Heading* h = &s_outlines[a].headings[i];
    bool changed = false;
    // 2. A name another heading of the axis has is ignored without a word.
    Text name = create_text_from_char_string(label);
    // The name is checked in the form Text holds, which is also the form stored. When it is taken,
    // colour, level and bold are still applied below.
    if (!text_equals(&name, &h->label) && heading_name_is_free(axis, name.buffer, h->id)) {
        h->label = name;
        changed = true;
    }
    // 3.
    if (h->color != color) h->color = color, changed = true;
    if (h->level != level) h->level = level, changed = true;
    if (h->bold != bold) h->bold = bold, changed = true;
    // 4.
    if (!changed) return;
    G3Context* ctx = g3_context();
    // Set even when no map is current, so the return below does not lose the mark.
    ctx->save_needed = 1;
    Map* m = headings__current_map(ctx);
    if (!m) return;
    // The map record holds copies of the headings, found by id because a position in the outline
    // need not match one in the record. Only the four fields edited here are written; slot and key
    // stay as they are.
    Heading* list = axis == 1 ? m->row_headings : m->col_headings;
    for (int64_t k = 0; k < arrlen(list); k++) {
        if (!uuid_equals(list[k].id, h->id)) continue;
        list[k].label = h->label;
        list[k].color = h->color;
        list[k].level = h->level;
        list[k].bold = h->bold;
    }
    m->dirty = 1;
}

// Replaces the record's heading list with the outline's present one, keys and slots included. It
// does nothing for an unset workspace or a map that is not found.
void save_current_headings(int axis, G3Context* ctx, const char* workspace_id, const char* map_id)
{
    int a = headings__axis(axis, "save_current_headings: invalid axis");
    CHECK(ctx, "save_current_headings: context is NULL");
    if (!workspace_id || uuid_is_none(workspace_id) || !map_id) return;
    Map* m = find_map(ctx, workspace_id, map_id);
    if (!m) return;
    // The address of the list is needed, as arrsetlen may reallocate and has to write the new
    // pointer back into the record.
    Heading** list = axis == 1 ? &m->row_headings : &m->col_headings;
    const Outline* o = &s_outlines[a];
    int64_t n = arrlen(o->headings);
    // With no headings the list is cut to length 0, and the copy is skipped since the source array
    // may be null.
    arrsetlen(*list, n);
    if (n > 0) memcpy(*list, o->headings, (size_t)n * sizeof(Heading));
    m->dirty = 1;
}

// One axis of a stored or received list. Such a list may break what the outline holds (too
// many headings, a negative slot): the usable headings load and one line names the rest.
static void headings__load_axis(int axis, const Heading* list, int64_t n, const char* name)
{
    // Adds to whatever the outline already holds; emptying it first is the caller's part.
    Outline* o = axis_outline(axis);
    int64_t negative = 0, over = 0;
    for (int64_t i = 0; i < n; i++) {
        if (list[i].idx < 0) {
            negative++;
            continue;
        }
        if (arrlen(o->headings) >= MAX_HEADINGS_PER_AXIS) {
            over++;
            continue;
        }
        // Adding pushes later headings on, so an ascending list goes in unchanged. If two entries
        // both name slot 2, the second takes it and the first moves to 3. The total grows with
        // each one.
        outline_add_heading(o, &list[i], list[i].idx, true);
    }
    if (negative > 0)
        fprintf(stderr, "WARN: load_saved_headings: skipped %lld %s heading(s) with a negative index\n",
                (long long)negative, name);
    if (over > 0)
        fprintf(stderr, "WARN: load_saved_headings: loaded the first %d %s headings, left out %lld\n",
                (int)MAX_HEADINGS_PER_AXIS, name, (long long)over);
}

void load_saved_headings(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "load_saved_headings: context is NULL");
    // 1.
    if (!workspace_id || uuid_is_none(workspace_id) || !map_id) return;
    const Map* m = find_map(ctx, workspace_id, map_id);
    if (!m) return;
    // 2.-3.
    headings__load_axis(1, m->row_headings, arrlen(m->row_headings), "row");
    headings__load_axis(2, m->col_headings, arrlen(m->col_headings), "col");
    // 4.
    axis_heading_keys_loaded_valid(1);
    // Keys are repaired only after both lists are in: a rebuild reads neighbouring slots and would
    // give wrong brackets on a half-loaded axis.
    axis_heading_keys_loaded_valid(2);
    // 5.
    headings__check_ascending(1, "load_saved_headings: row keys not ascending");
    headings__check_ascending(2, "load_saved_headings: col keys not ascending");
}

void set_current_heading_sorts(const SortSpec* list, int64_t count)
{
    G3Context* ctx = g3_context();
    CHECK(count >= 0 && (list || count == 0), "set_current_heading_sorts: list NULL");
    // The old list is freed before `list` is read, so `list` must not be the context's own array.
    arrfree(ctx->heading_sorts);
    int64_t n = count < MAX_HEADINGS_PER_AXIS ? count : MAX_HEADINGS_PER_AXIS;
    if (count > n)
        fprintf(stderr, "WARN: set_current_heading_sorts: kept the first %d heading sorts, left out %lld\n",
                (int)MAX_HEADINGS_PER_AXIS, (long long)(count - n));
    arrsetlen(ctx->heading_sorts, n);
    if (n > 0) memcpy(ctx->heading_sorts, list, (size_t)n * sizeof(SortSpec));
}

// At most one sort is kept per heading. A replaced sort goes to the end of the list and does not
// keep its old position.
bool upsert_current_heading_sort(const SortSpec* sort)
{
    CHECK(sort, "upsert_current_heading_sort: sort NULL");
    G3Context* ctx = g3_context();
    for (int64_t i = 0; i < arrlen(ctx->heading_sorts); i++) {
        if (!uuid_equals(ctx->heading_sorts[i].heading_id, sort->heading_id)) continue;
        arrdel(ctx->heading_sorts, i);
        break;
    }
    // Tested after the old entry is gone, so replacing a sort still works on a full list and only
    // a sort for a further heading is turned away.
    if (arrlen(ctx->heading_sorts) >= MAX_HEADINGS_PER_AXIS) {
        fprintf(stderr, "WARN: upsert_current_heading_sort: %d heading sorts already; this one not added\n",
                (int)MAX_HEADINGS_PER_AXIS);
        return false;
    }
    arrput(ctx->heading_sorts, *sort);
    g3_mark_current_map_dirty();
    g3_count_view_change(ctx);
    return true;
}

void headings_edit_register_hooks(void)
{
    g_headings_hooks.shift_heading_step = [](int axis, int32_t from, int32_t to, bool upward) {
        shift_heading_step(axis, from, to, upward);
    };
    // The hook has no result, so a refused insert shows only in the warning heading_insert_at
    // prints for a full axis.
    g_headings_hooks.heading_insert_at = [](int axis, int32_t index, const char* name) {
        (void)heading_insert_at(axis, index, name);
    };
    g_headings_hooks.delete_heading_with_index = [](int axis, int32_t index) { delete_heading_with_index(axis, index); };
    g_headings_hooks.apply_heading_update = apply_heading_update;
    g_headings_hooks.clear_headings_outline = clear_headings_outline;
    g_headings_hooks.set_current_heading_sorts = set_current_heading_sorts;
    g_labels_hooks.load_saved_headings = load_saved_headings;
    g_labels_hooks.save_current_headings = save_current_headings;
}

// =============================================================================================
// [SECTION] Heading dividers for participants
// =============================================================================================

namespace {
// The running state of a 64-bit FNV-1a hash. Feeding order counts, so the helpers below must be
// called in one fixed order for signatures to match.
struct DividerHash {
    uint64_t h;
};
// Exclusive-or first, then multiply by the FNV prime, with the product wrapping at 64 bits.
void divider__bytes(DividerHash* d, const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) {
        d->h ^= b[i];
        d->h *= 1099511628211ull;
    }
}
void divider__u8(DividerHash* d, uint8_t v) { divider__bytes(d, &v, 1); }
void divider__u32(DividerHash* d, uint32_t v)
{
    // The bytes are split off by shifting, lowest first, so that machines of different byte order
    // get the same hash.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    divider__bytes(d, b, 4);
}
void divider__u64(DividerHash* d, uint64_t v)
{
    divider__u32(d, (uint32_t)v);
    divider__u32(d, (uint32_t)(v >> 32));
}
// The length first: without it two strings could trade bytes and hash the same.
void divider__str(DividerHash* d, const char* s)
{
    // NULL hashes like the empty string: a length of 0 and no bytes, so the pointer is not read.
    // With lengths, "ab" and "c" differ from "a" and "bc".
    size_t n = s ? strlen(s) : 0;
    divider__u32(d, (uint32_t)n);
    divider__bytes(d, s, n);
}
}  // namespace

// Hashes the sort and filters of one axis, so that dividers can be matched to the view they were
// made for. Filters count in list order, so the same ones listed differently give another value.
// Adding or reordering a field here changes all signatures, and both sides of a comparison must
// then use the same code.
uint64_t heading_divider_signature(const SortSpec* sort, const MapFilter* value_filters, int32_t value_filter_count,
                                   const MapRangeFilter* range_filters, int32_t range_filter_count,
                                   const HostViewStateFilter* state_filter, int axis_index)
{
    CHECK(sort, "heading_divider_signature: sort NULL");
    CHECK(axis_index == 0 || axis_index == 1, "heading_divider_signature: axis out of range");
    CHECK(sort->state_count >= 0, "heading_divider_signature: negative state_ids_count");
    CHECK(sort->state_count <= MAP_SORT_STATES_MAX, "heading_divider_signature: state_ids_count over cap");
    // A null list counts as empty whatever its count says, so it hashes the same as a list of
    // length 0.
    if (!value_filters) value_filter_count = 0;
    if (!range_filters) range_filter_count = 0;
    CHECK(value_filter_count >= 0 && range_filter_count >= 0, "heading_divider_signature: negative filter count");
    DividerHash d = {14695981039346656037ull};
    // Without the axis, rows and columns sorted alike would share a signature.
    divider__u8(&d, (uint8_t)axis_index);
    divider__u32(&d, (uint32_t)sort->sort_type);
    divider__u32(&d, (uint32_t)sort->label_sort_type);
    divider__str(&d, sort->heading_id);
    divider__str(&d, sort->attribute.buffer);
    divider__u32(&d, (uint32_t)sort->state_count);
    for (int32_t i = 0; i < sort->state_count; i++) divider__str(&d, sort->state_ids[i]);
    // The number of bands is fixed, so no count is hashed; the lists of varying length put theirs
    // first to keep their entries apart from what follows.
    for (int32_t b = 0; b < MAP_SORT_BANDS; b++) {
        divider__str(&d, sort->bands[b].label.buffer);
        divider__u64(&d, (uint64_t)sort->bands[b].value);
    }
    divider__u32(&d, (uint32_t)value_filter_count);
    for (int32_t i = 0; i < value_filter_count; i++) {
        divider__str(&d, value_filters[i].asset_id);
        divider__str(&d, value_filters[i].name.buffer);
        divider__str(&d, value_filters[i].value.buffer);
    }
    divider__u32(&d, (uint32_t)range_filter_count);
    for (int32_t i = 0; i < range_filter_count; i++) {
        const MapRangeFilter* f = &range_filters[i];
        divider__str(&d, f->asset_id);
        divider__str(&d, f->name.buffer);
        divider__str(&d, f->min_value.buffer);
        divider__str(&d, f->max_value.buffer);
        divider__u32(&d, (uint32_t)f->column_type);
    }
    // A null state filter adds nothing at all, which differs from an empty one: that still hashes
    // its three flags and a count of 0.
    if (state_filter) {
        divider__u8(&d, state_filter->include_other);
        divider__u8(&d, state_filter->apply_rows);
        divider__u8(&d, state_filter->apply_cols);
        int32_t n = state_filter->ids ? state_filter->count : 0;
        CHECK(n >= 0, "heading_divider_signature: negative state filter count");
        divider__u32(&d, (uint32_t)n);
        for (int32_t i = 0; i < n; i++) divider__str(&d, state_filter->ids[i]);
    }
    return d.h;
}

// Here the axis counts from 0 (rows) to 1 (columns), unlike the 1 and 2 used by the outline
// functions. Any other value picks the row sort and then fails the check in
// heading_divider_signature.
uint64_t heading_divider_signature_of_view(const HostViewState* view, int axis_index)
{
    CHECK(view, "heading_divider_signature: view NULL");
    return heading_divider_signature(axis_index == 1 ? &view->cols_sort : &view->rows_sort, view->value_filters,
                                     view->value_filter_count, view->range_filters, view->range_filter_count,
                                     &view->state_filter, axis_index);
}

// Sends one head row with the kind and signature, then a row per divider, so the receiver knows
// the signature before the entries arrive. False means the emitter refused a row; those before it
// have already been handed over.
bool headings_emit_divider_rows(NetQueryEmit* emit, uint8_t kind, uint64_t signature, const DividerEntry* entries,
                                int32_t count)
{
    CHECK(emit, "headings_emit_divider_rows: emit NULL");
    CHECK(count >= 0, "headings_emit_divider_rows: negative count");
    CHECK(entries || count == 0, "headings_emit_divider_rows: null items");
    // Sized for an entry row: two bytes, a name of up to 255, and 4 for the position. The further
    // 8 are spare there, and the head row needs only 1 + 1 + 8 = 10.
    uint8_t row[2 + 255 + 4 + 8];
    NetWb wb;
    net_wb_init(&wb, row, sizeof row);
    net_wb_u8(&wb, DIVIDER_ROW_HEAD);
    net_wb_u8(&wb, kind);
    net_wb_u64(&wb, signature);
    if (!net_query_emit_row(emit, row, (uint32_t)wb.pos)) return false;
    for (int32_t i = 0; i < count; i++) {
        const char* name = entries[i].name ? entries[i].name : "";
        size_t n = strlen(name);
        // A longer name does not fit the row, so that divider is left out and the rest still go.
        // The function returns true in this case too.
        if (n > 255) continue;
        net_wb_init(&wb, row, sizeof row);
        net_wb_u8(&wb, DIVIDER_ROW_ENTRY);
        net_wb_str8(&wb, name);
        net_wb_i32(&wb, entries[i].position);
        if (!net_query_emit_row(emit, row, (uint32_t)wb.pos)) return false;
    }
    return true;
}
