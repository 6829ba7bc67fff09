// labels: the label windows of the open map's two axes and the drawing of both outlines.
// [SECTION] Buffers
// [SECTION] Label state marks and text
// [SECTION] Windows: upkeep and jobs
// [SECTION] Windows: install and staged edits
// [SECTION] Outline drawing
// [SECTION] Start-up
// [SECTION] Label selection and label operations (after the test controls)
#include "axes/labels.h"

#include "axes/headings.h"
#include "axes/labels_testing.h"
#include "model/ports_collab.h"
#include "model/registry.h"
#include "model/serve_frames.h"
#include "core/arena.h"
#include "core/time_mono.h"
#include "model/ports_editors.h"
#include "model/view_types.h"
#include "maps/label_pending.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "model/ports_mapview.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/sort_filter.h"
#include "states/view.h"
#include "storage/db_worker_labels.h"
#include "storage/qel_db.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Keeps the labels near the visible slots of both axes resident in two buffers, draws them with
// their headings, and answers label requests from participants. The per-frame upkeep evicts
// distant labels and asks for a window not yet covered, from a database worker or, as a
// participant, from the host. Both kinds of answer pass through make_label into a buffer indexed
// by slot and by hash, which drawing, selection and reordering then read. Request bounds, totals,
// state marks and the change counter are shared in s_labels. An axis's total has to be set before
// its labels are installed.
OS_FATAL_MODULE(labels, "app/src/axes/labels.cpp")

#define CHECK(cond, msg) OS_CHECK(labels_fatal, cond, msg)

namespace {

// One entry of the text-size cache. The tag combines hash, style and size; tag 0 marks an entry
// that holds nothing, which is what zeroed memory gives.
struct MeasureEntry {
    uint64_t tag;
    float width, height;
};

// An stb_ds map used as a set: membership is tested with hmgeti(...) >= 0, so the stored value
// carries no meaning and is written as 1.
struct HashSetEntry {
    uint64_t key;
    uint8_t value;
};

// What a labels job must still match when it completes: the map it was asked for and the clear
// count of its buffer then. A job of a map since left, or of a buffer since emptied, is stale.
struct LabelsTicket {
    Uuid map_id;
    uint64_t clear_count;
    uint8_t axis;  // 1 rows, 2 columns
};

}  // namespace

// State shared by the window upkeep, the installs and the drawing. Per-axis arrays have three
// elements so that axis 1 or 2 indexes them directly; element 0 is not used.
static struct {
    bool ready;
    HashSetEntry* has_state[3];  // per axis 1, 2
    // The slot range [keep_lo, keep_hi) for which eviction last ran. INT64_MAX and INT64_MIN stand
    // for no range, so the next upkeep sees a difference and evicts again.
    int64_t keep_lo[3], keep_hi[3];
    // Earliest time at which the upkeep may ask for another window of the axis; 0 lets the next
    // request through at once.
    double request_next_ms[3];
    // Labels of the axis as last counted by the database or host, without headings and without
    // staged inserts. Staged inserts are placed after this count, so it must match the outline
    // when the overlay runs.
    int64_t db_total[3];
    // Moves when a buffer gains, loses or replaces labels, when a label's text changes and when
    // the heading marks change. Readers compare it with the value they saw last.
    uint64_t generation;
    uint64_t gaps_digest[3];  // per axis 1, 2: the heading marks last written
    MeasureEntry measure[LABEL_MEASURE_CACHE_ENTRIES];
    uint64_t requests[3];  // windows asked for per axis (read by tests)
    HashSetEntry* state_keys;  // the local user's labelled keys, as of state_keys_gen
    uint64_t state_keys_gen;
    const Db* state_keys_db;
    char state_keys_user[UUID_TEXT_SIZE];
    bool state_keys_valid;
    bool clock_set;  // tests drive the throttle's clock
    double clock_ms;
    int64_t resident_cap;  // tests lower the buffer's bound (0: MAX_RESIDENT_LABELS)
    bool full_warned;
} s_labels;

static void labels__check_axis(int axis, const char* msg) { CHECK(axis == 1 || axis == 2, msg); }

static void labels__forget_window_state(int axis)
{
    // The inverted range equals no range a view can produce, so the next upkeep runs its eviction
    // and overlay steps again even when the view has not moved.
    s_labels.keep_lo[axis] = INT64_MAX;
    s_labels.keep_hi[axis] = INT64_MIN;
    s_labels.request_next_ms[axis] = 0.0;
}

static void labels__ensure_ready(void)
{
    // Zeroed statics would read as a kept range of [0, 0) instead of no range, so the sentinels
    // are written once before first use. Later calls return here and leave the live ranges alone.
    if (s_labels.ready) return;
    s_labels.ready = true;
    for (int axis = 1; axis <= 2; axis++) labels__forget_window_state(axis);
}

static double labels__now_ms(void)
{
    if (s_labels.clock_set) return s_labels.clock_ms;
    return (double)time_mono_now_ms();
}

// Compares addresses with the context's two buffers. A buffer that is neither gives 0, which lets
// lazy_label_buffer_clear empty it without touching the state kept per axis.
static int labels__axis_of_buffer(const LazyLabelBuffer* buf)
{
    G3Context* ctx = g3_context();
    if (buf == &ctx->row_labels) return 1;
    if (buf == &ctx->col_labels) return 2;
    return 0;
}

static Outline* labels__outline(int axis) { return axis_outline(axis); }

static int64_t labels__heading_count(int axis) { return (int64_t)arrlen(labels__outline(axis)->headings); }

// =============================================================================================
// [SECTION] Buffers
// =============================================================================================

LazyLabelBuffer* label_buffer_of_axis(int axis)
{
    labels__check_axis(axis, "label_buffer_of_axis: invalid axis");
    G3Context* ctx = g3_context();
    return axis == 1 ? &ctx->row_labels : &ctx->col_labels;
}

// Returns NULL for a slot that is not resident. The pointer goes into the map's own storage, so it
// holds only until the next insertion into or deletion from by_slot, which can move entries.
const Label* get_label_with_index(int axis, int64_t slot)
{
    labels__check_axis(axis, "get_label_with_index: invalid axis");
    CHECK(slot >= 0, "get_label_with_index: slot negative");
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    ptrdiff_t i = hmgeti(buf->by_slot, slot);
    return i < 0 ? nullptr : &buf->by_slot[i].value;
}

// Looks up the slot by hash, then the label by slot. Hash 0 means a label without identity and
// finds nothing. The label found must still carry the hash, so an index entry that no longer fits
// gives NULL instead of another label. The pointer is as short-lived as that of
// get_label_with_index.
const Label* get_label_with_hash(int axis, uint64_t hash)
{
    labels__check_axis(axis, "get_label_with_hash: invalid axis");
    if (hash == 0) return nullptr;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    ptrdiff_t h = hmgeti(buf->by_hash, hash);
    if (h < 0) return nullptr;
    ptrdiff_t i = hmgeti(buf->by_slot, buf->by_hash[h].value);
    if (i < 0 || buf->by_slot[i].value.hash != hash) return nullptr;
    return &buf->by_slot[i].value;
}

// Stores a copy of the label and keeps both indexes in agreement: one label per slot, one slot per
// non-zero hash. For example, putting B at slot 5, where A sits while B is still resident at slot
// 9, removes A's hash entry, deletes slot 9, writes B at 5 and points B's hash at 5.
void label_buffer_put(LazyLabelBuffer* buf, int64_t slot, const Label* label)
{
    // 1.
    CHECK(buf, "label_buffer_put: buffer is NULL");
    CHECK(label, "label_buffer_put: label is NULL");
    CHECK(slot >= 0, "label_buffer_put: slot negative");
    CHECK(label->index == slot, "label_buffer_put: label.index disagrees with slot");
    // 2. The label it replaces no longer answers for its hash.
    ptrdiff_t old = hmgeti(buf->by_slot, slot);
    if (old >= 0) {
        uint64_t old_hash = buf->by_slot[old].value.hash;
        if (old_hash != 0 && old_hash != label->hash) {
            ptrdiff_t h = hmgeti(buf->by_hash, old_hash);
            // The hash entry goes only if it still names this slot; if it names another, it
            // belongs to a label resident there.
            if (h >= 0 && buf->by_hash[h].value == slot) (void)hmdel(buf->by_hash, old_hash);
        }
    }
    // 3. A label is resident at one slot only.
    if (label->hash != 0) {
        // Deleting the other slot can move entries inside by_slot, so `old` is no longer usable as
        // an index after this. Below, only its sign is read, to tell a new slot from a replaced
        // one.
        ptrdiff_t h = hmgeti(buf->by_hash, label->hash);
        if (h >= 0 && buf->by_hash[h].value != slot) (void)hmdel(buf->by_slot, buf->by_hash[h].value);
    }
    // 4.
    if (old < 0) CHECK(hmlen(buf->by_slot) < MAX_RESIDENT_LABELS, "label_buffer_put: buffer over its bound");
    hmput(buf->by_slot, slot, *label);
    if (label->hash != 0) hmput(buf->by_hash, label->hash, slot);
    s_labels.generation++;
    // 5.
    if (label->hash != 0) CHECK(hmget(buf->by_hash, label->hash) == slot, "label_buffer_put: hash index disagrees");
    // Labels with hash 0 occupy a slot but have no entry in by_hash, so the hash index may be
    // smaller than the slot index but not larger.
    CHECK(hmlen(buf->by_hash) <= hmlen(buf->by_slot), "label_buffer_put: more hashes than labels");
}

// Removes a slot together with its hash entry; a slot that is not resident is left without effect.
// The hash is read before the deletion because the label is gone afterwards. Deletion moves
// another entry into the gap, so callers must not delete while walking by_slot, as labels__evict
// shows by collecting first.
void label_buffer_del(LazyLabelBuffer* buf, int64_t slot)
{
    CHECK(buf, "label_buffer_del: buffer is NULL");
    ptrdiff_t i = hmgeti(buf->by_slot, slot);
    if (i < 0) return;
    uint64_t hash = buf->by_slot[i].value.hash;
    if (hash != 0) {
        ptrdiff_t h = hmgeti(buf->by_hash, hash);
        if (h >= 0 && buf->by_hash[h].value == slot) (void)hmdel(buf->by_hash, hash);
    }
    (void)hmdel(buf->by_slot, slot);
    s_labels.generation++;
}

// Replaces the whole slot map at once and takes ownership of it; the old map is freed and by_hash
// is built anew. Unlike label_buffer_put, it does not settle conflicts: a hash found at two slots
// stops the program. The extents lo and hi are left to the caller.
void label_buffer_adopt(LazyLabelBuffer* buf, LabelSlotEntry* by_slot)
{
    CHECK(buf, "label_buffer_adopt: buffer is NULL");
    CHECK(hmlen(by_slot) <= MAX_RESIDENT_LABELS, "label_buffer_adopt: buffer over its bound");
    // Handing back the buffer's own map is allowed and rebuilds just the hash index; freeing it
    // first would leave by_slot dangling.
    if (buf->by_slot != by_slot) hmfree(buf->by_slot);
    hmfree(buf->by_hash);
    buf->by_slot = by_slot;
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        const Label& l = buf->by_slot[i].value;
        CHECK(buf->by_slot[i].key == l.index, "label_buffer_adopt: key disagrees with label.index");
        if (l.hash == 0) continue;
        CHECK(hmgeti(buf->by_hash, l.hash) < 0, "label_buffer_adopt: same label resident at two slots");
        hmput(buf->by_hash, l.hash, l.index);
    }
    s_labels.generation++;
}

// Empties a buffer and returns it to the state before its first window. For a buffer of the open
// map this also drops the axis's state marks, kept range and throttle, so the next upkeep asks at
// once. The axis's db_total is not changed here.
void lazy_label_buffer_clear(LazyLabelBuffer* buf)
{
    CHECK(buf, "lazy_label_buffer_clear: buffer is NULL");
    labels__ensure_ready();
    int axis = labels__axis_of_buffer(buf);
    if (axis != 0) {
        hmfree(s_labels.has_state[axis]);
        labels__forget_window_state(axis);
    }
    hmfree(buf->by_slot);
    hmfree(buf->by_hash);
    s_labels.generation++;
    // Inverted bounds mean empty: the first labels__widen sets both lo and hi, and the upkeep's
    // coverage test finds that nothing has been asked for yet.
    buf->lo = buf->window_lo = INT64_MAX;
    buf->hi = buf->window_hi = INT64_MIN;
    buf->needs_fetch = 1;
    // A job under way carries the earlier count in its ticket, so its answer is dropped when it
    // completes instead of filling the emptied buffer with old rows.
    buf->clear_count++;
}

uint64_t label_generation(void) { return s_labels.generation; }

int64_t labels_db_total(int axis)
{
    labels__check_axis(axis, "labels_db_total: invalid axis");
    return s_labels.db_total[axis];
}

// =============================================================================================
// [SECTION] Label state marks and text
// =============================================================================================

void set_label_has_state(int axis, uint64_t hash, uint8_t flag)
{
    labels__check_axis(axis, "set_label_has_state: invalid axis");
    if (hash == 0) return;
    // Presence in the map is the mark, so clearing a flag deletes the key instead of storing 0;
    // label_has_state tests presence and not the value.
    if (flag) hmput(s_labels.has_state[axis], hash, 1);
    else (void)hmdel(s_labels.has_state[axis], hash);
}

bool label_has_state(int axis, uint64_t hash)
{
    labels__check_axis(axis, "label_has_state: invalid axis");
    return hash != 0 && hmgeti(s_labels.has_state[axis], hash) >= 0;
}

static void labels__measure_text(const char* text, float size, uint32_t style, float* out_w, float* out_h)
{
    GfxTextBounds b = {};
    gfx_text_bounds(gfx_text_get(), text, -1, size, style, 0.0f, &b);
    *out_w = b.max_x - b.min_x;
    *out_h = b.max_y - b.min_y;
}

// Measures a fetched label through the cache, which is keyed by the label's hash, style and
// size (not by its text: renames and previews measure directly and never reach it).
static void labels__measure_cached(const Label* l, float size, uint32_t style, float* out_w, float* out_h)
{
    // 1.
    uint32_t size_key = (uint32_t)(size * 100.0f + 0.5f);
    // The size is rounded to hundredths and placed above the eight style bits. Size 13.0 gives
    // 1300, shifted by 8 gives 332800, and italic style 2 makes it 332802 before the hash is mixed
    // in.
    uint64_t tag = l->hash ^ ((uint64_t)style | (uint64_t)size_key << 8);
    // 2.
    if (l->hash == 0) {
        // Without a hash, labels of different text would share one tag and be given each other's
        // sizes, so they are measured each time.
        labels__measure_text(l->text.buffer, size, style, out_w, out_h);
        return;
    }
    // Folds the high bits of the tag into the low ones, since only the low bits select the entry.
    // The mask works as a modulo only while LABEL_MEASURE_CACHE_ENTRIES is a power of two.
    uint64_t x = tag;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    MeasureEntry* e = &s_labels.measure[x & (LABEL_MEASURE_CACHE_ENTRIES - 1)];
    // 3.
    if (tag != 0 && e->tag == tag) {
        *out_w = e->width;
        *out_h = e->height;
        return;
    }
    // 4.
    labels__measure_text(l->text.buffer, size, style, out_w, out_h);
    // Each tag has one possible entry, so a colliding tag overwrites the earlier one and costs no
    // more than a new measurement later. A tag that comes out as 0 is not stored, because 0 marks
    // an empty entry.
    if (tag != 0) *e = {tag, *out_w, *out_h};
}

// Changes the shown text of a label in place and measures it again at the current unzoomed text
// size. Hash, slot and database index stay, so lookups still find the label under its old
// identity.
void label_apply_text(Label* label, const char* text)
{
    CHECK(label, "label_apply_text: label is NULL");
    CHECK(text, "label_apply_text: text is NULL");
    // Both the characters and the full length must agree. An unchanged text returns before the
    // measurement and the generation step, which keeps repeated overlay passes from making readers
    // refresh for nothing.
    if (strncmp(label->text.buffer, text, TEXT_SIZE - 1) == 0 && strlen(text) == label->text.length) return;
    label->text = create_text_from_char_string(text);
    float size = g3_context()->style.text_size;
    labels__measure_text(label->text.buffer, size, label->italic ? 2 : 0, &label->width, &label->height);
    label->font_size = size;
    s_labels.generation++;
}

void map_label_set_preview_text(int axis, uint64_t hash, const char* text)
{
    labels__check_axis(axis, "map_label_set_preview_text: invalid axis");
    // The cast drops const to edit the label inside the buffer. A label that is not resident is
    // passed over, so a preview has no effect on it.
    Label* l = (Label*)get_label_with_hash(axis, hash);
    if (l) label_apply_text(l, text);
}

// =============================================================================================
// [SECTION] Windows: upkeep and jobs
// =============================================================================================

static bool labels__is_participant(const G3Context* ctx)
{
    return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
}

// Free layout: the hashes of the axis that free positions name, in order of first appearance.
// Those labels stay resident wherever the view is, and the ones not resident are asked for.
static void labels__keep_list(G3Context* ctx, int axis, HashSetEntry** keep, uint64_t** missing)
{
    Map* m = get_current_map();
    // Outside free layout both lists stay NULL: nothing is pinned, and labels__evict goes by the
    // slot range alone.
    if (!m || !g3_current_map_is_decoupled()) return;
    (void)ctx;
    int64_t n = arrlen(m->cell_free_positions);
    // Bounds both the walk and the size of the request, since each position adds at most one hash
    // to either list.
    if (n > LABEL_FREE_POSITIONS_MAX) n = LABEL_FREE_POSITIONS_MAX;
    for (int64_t i = 0; i < n; i++) {
        uint64_t h = axis == 1 ? m->cell_free_positions[i].row_hash : m->cell_free_positions[i].col_hash;
        if (h == 0 || hmgeti(*keep, h) >= 0) continue;
        hmput(*keep, h, 1);
        // Reached once per distinct hash, because repeated hashes were skipped above. Thus
        // `missing` holds no duplicates, and it holds only labels that still have to be fetched.
        if (!get_label_with_hash(axis, h)) arrput(*missing, h);
    }
}

// Removes resident labels outside [keep_lo, keep_hi) unless their hash is pinned. A NULL keep set
// pins nothing.
static void labels__evict(int axis, LazyLabelBuffer* buf, int64_t keep_lo, int64_t keep_hi, HashSetEntry* keep)
{
    // Slots are collected first and deleted in a second pass, since a deletion moves another entry
    // into the gap and the walk would miss it.
    int64_t* gone = nullptr;
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        const Label& l = buf->by_slot[i].value;
        if (l.index >= keep_lo && l.index < keep_hi) continue;
        if (keep && l.hash != 0 && hmgeti(keep, l.hash) >= 0) continue;  // a lookup in no map would make one
        arrput(gone, l.index);
    }
    for (ptrdiff_t i = 0; i < arrlen(gone); i++) {
        const Label* l = get_label_with_index(axis, gone[i]);
        // The state mark is dropped while the label can still be read for its hash. It is set
        // again when the label comes back through an install.
        if (l && l->hash != 0) (void)hmdel(s_labels.has_state[axis], l->hash);
        label_buffer_del(buf, gone[i]);
    }
    arrfree(gone);
}

// Runs per frame and axis for the visible slots [visible_start, visible_end). It evicts when the
// kept range moved, then asks for a new window when the one asked for last no longer covers the
// view plus a slack. Asking is asynchronous and throttled; until an answer arrives the drawing
// uses what is resident.
void ensure_map_labels_loaded(int axis, G3Context* ctx, const char* workspace_id, const char* map_id,
                              int64_t visible_start, int64_t visible_end)
{
    labels__check_axis(axis, "ensure_map_labels_loaded: invalid axis");
    CHECK(ctx && workspace_id && map_id, "ensure_map_labels_loaded: context or ids NULL");
    CHECK(visible_start >= 0, "ensure_map_labels_loaded: visible_start negative");
    CHECK(visible_end > visible_start, "ensure_map_labels_loaded: visible_end <= visible_start");
    labels__ensure_ready();
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // 1.
    int64_t keep_lo = visible_start > LABEL_WINDOW_MARGIN ? visible_start - LABEL_WINDOW_MARGIN : 0;
    // If the margin were 100, a view of [250, 300) would keep slots [150, 400). The lower bound
    // stops at 0; the upper one may lie past the outline's end.
    int64_t keep_hi = visible_end + LABEL_WINDOW_MARGIN;
    uint64_t* missing = nullptr;
    // The kept range changes only with the view or after a reset, so frames without movement skip
    // the eviction and the walk over the free positions, and `missing` stays empty.
    if (keep_lo != s_labels.keep_lo[axis] || keep_hi != s_labels.keep_hi[axis]) {
        // 2.
        HashSetEntry* keep = nullptr;
        labels__keep_list(ctx, axis, &keep, &missing);
        // 3.
        s_labels.keep_lo[axis] = keep_lo;
        s_labels.keep_hi[axis] = keep_hi;
        labels__evict(axis, buf, keep_lo, keep_hi, keep);
        hmfree(keep);
        if (buf->window_lo < keep_lo) buf->window_lo = keep_lo;
        // window_hi is inclusive while keep_hi is exclusive, hence the -1. The window claimed as
        // asked for is cut to the kept range because labels outside it have just been evicted and
        // must be asked for again when the view returns.
        if (buf->window_hi >= keep_hi) buf->window_hi = visible_end + LABEL_WINDOW_MARGIN - 1;
        // Staged inserts at the end of the axis may have been evicted with the rest. They are in
        // no database window, so they are put back from the staged edits.
        labels_apply_pending_overlay(axis);
    }
    // 4.
    int64_t need_lo = visible_start > LABEL_WINDOW_SLACK ? visible_start - LABEL_WINDOW_SLACK : 0;
    // With a margin of 100 and a slack of 20, a view of [250, 300) asks for slots 150 to 399.
    // Moving to [320, 370) needs up to 390 and asks nothing; moving to [340, 390) needs 410 and
    // asks for a new window before the missing slots come into view.
    bool full = buf->window_lo > need_lo || buf->window_hi < visible_end + LABEL_WINDOW_SLACK;
    bool participant = labels__is_participant(ctx);
    if (!full && (arrlen(missing) == 0 || participant)) {
        arrfree(missing);
        return;
    }
    // 5.
    double now = labels__now_ms();
    // The window bounds have not been changed yet, so a view still uncovered is found again by a
    // later frame once the interval has passed.
    if (s_labels.request_next_ms[axis] > now) {
        arrfree(missing);
        return;
    }
    double before_ms = s_labels.request_next_ms[axis];
    s_labels.request_next_ms[axis] = now + (double)LABEL_REQUEST_INTERVAL_MS;
    // 6.
    int64_t before_lo = buf->window_lo, before_hi = buf->window_hi;
    // The bounds are recorded when asking and not on arrival, so the next frames do not ask for
    // the same window again. A request made for pinned labels alone leaves them as they are.
    if (full) {
        buf->window_lo = keep_lo;
        buf->window_hi = visible_end + LABEL_WINDOW_MARGIN - 1;
    }
    // 7. A participant asks the host for whole windows only, after its view.
    if (participant) {
        if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
        if (g_label_data_query_hooks.net_client_send_label_window) {
            // The host reads database label indexes, not the slots of this outline.
            int64_t db_lo = visual_to_db_index(axis, keep_lo), db_hi = visual_to_db_index(axis, keep_hi);
            // The wire carries 32-bit indexes; larger ones are clamped, since a plain cast could
            // turn them negative.
            int32_t lo32 = db_lo > INT32_MAX ? INT32_MAX : (int32_t)db_lo;
            int32_t hi32 = db_hi > INT32_MAX ? INT32_MAX : (int32_t)db_hi;
            (void)g_label_data_query_hooks.net_client_send_label_window(map_id, axis == 2 ? 1 : 0, lo32, hi32, 0);
        }
        s_labels.requests[axis]++;
        arrfree(missing);
        return;
    }
    // 8. With every labels job busy nothing was asked for: the window and the throttle go back
    // to what they were, and the keep window is forgotten so that the labels free layout keeps
    // are counted again; a later frame asks again.
    bool asked = labels_window_job_submit(ctx, workspace_id, map_id, keep_lo, keep_hi, axis == 2 ? 1 : 0, missing,
                                          (int32_t)arrlen(missing));
    if (asked) s_labels.requests[axis]++;
    if (!asked) {
        buf->window_lo = before_lo;
        buf->window_hi = before_hi;
        s_labels.request_next_ms[axis] = before_ms;
        s_labels.keep_lo[axis] = INT64_MAX;
        s_labels.keep_hi[axis] = INT64_MIN;
    }
    arrfree(missing);
}

// Fills a label query from the map, its axis configuration and a view. It serves the local window
// and both ways a host answers a participant, so the same view gives the same order and filters in
// each. The caller adds pinned labels and staged deletions itself, because these differ by
// requester.
void bridge_labels_req(DbLabelsReq* req, G3Context* ctx, const Map* m, const MapAxisConfig* cfg,
                                 const HostViewState* v, uint8_t is_columns, int32_t start, int32_t end)
{
    CHECK(req && ctx && m && cfg && v, "bridge_labels_req: request, context, map, configuration or view NULL");
    const HostViewState& view = *v;
    memset(req, 0, sizeof *req);
    req->user_id = ctx->local_user_id;
    // Ids that are not ids stay zero: such a source reads nothing.
    if (!uuid_is_none(cfg->row_asset_id)) (void)db_uuid_from_str(cfg->row_asset_id, req->row_asset_id);
    if (!uuid_is_none(cfg->col_asset_id)) (void)db_uuid_from_str(cfg->col_asset_id, req->col_asset_id);
    if (!uuid_is_none(cfg->cell_asset_id)) (void)db_uuid_from_str(cfg->cell_asset_id, req->cell_asset_id);
    // These pointers borrow the configuration's buffers. The configuration must outlive the
    // request, or the strings must be cloned before the request goes to another thread.
    req->row_name = cfg->row_name.buffer;
    req->col_name = cfg->col_name.buffer;
    req->row_common_key = cfg->row_common_key.buffer;
    req->col_common_key = cfg->col_common_key.buffer;
    req->cell_name = cfg->cell_name.buffer;
    req->cell_key = cfg->cell_common_key.buffer;
    req->authored_axis = cfg->authored_axis;
    req->filter_count = bridge_view_value_filters(&view, req->filters);
    req->range_filter_count = bridge_view_range_filters(&view, req->range_filters);
    req->sort = bridge_sort(ctx->db, is_columns ? &view.cols_sort : &view.rows_sort);
    req->axis = is_columns;
    req->start = start;
    req->end = end;
    // The request names ownership relative to the queried axis: for columns the column ownership
    // is its own and the row ownership is the other one.
    bridge_ownership(is_columns ? &m->col_ownership : &m->row_ownership, &req->ownership);
    bridge_ownership(is_columns ? &m->row_ownership : &m->col_ownership, &req->other_ownership);
    req->state_filter = bridge_state_filter(ctx->db, &view);
    req->show_non_matching[0] = view.show_non_matching_rows;
    req->show_non_matching[1] = view.show_non_matching_cols;
}

static void labels__window_done(DbWorkerJob* head, void* user);

// Builds a query for outline slots [start, end) and hands it to a worker; labels__window_done
// receives the answer on completion. False means that no job was free and nothing was changed.
// Pinned hashes are asked for in addition, wherever they lie on the axis.
bool labels_window_job_submit(G3Context* ctx, const char* workspace_id, const char* map_id, int64_t start,
                              int64_t end, uint8_t is_columns, const uint64_t* pinned, int32_t pinned_count)
{
    CHECK(ctx && workspace_id && map_id, "labels_window_job_submit: context or ids NULL");
    CHECK(is_columns <= 1, "labels_window_job_submit: is_columns not 0 or 1");
    CHECK(start >= 0 && end >= start, "labels_window_job_submit: window inverted");
    CHECK(pinned_count >= 0 && (pinned || pinned_count == 0), "labels_window_job_submit: pinned list");
    CHECK(ctx->db, "labels_window_job_submit: no database");
    // 1.
    Map* m = get_map(ctx, workspace_id, map_id);
    CHECK(m, "labels_window_job_submit: map vanished");
    int axis = is_columns ? 2 : 1;
    // 2. A busy pool asks nothing now; the caller asks again later.
    DbWorkerLabelsJob* job = db_worker_labels_job_new(ctx->db);
    // Returns before needs_fetch or any other shared state is touched, so the caller has just its
    // own bookkeeping to undo.
    if (!job) return false;
    job->axis = is_columns;
    // 3.
    DbLabelsReq* req = &db_labels_job_req(job)->labels;
    // The window is in outline slots, the database numbers labels without the headings.
    int64_t db_start = visual_to_db_index(axis, start), db_end = visual_to_db_index(axis, end);
    int32_t s32 = db_start > INT32_MAX ? INT32_MAX : (int32_t)db_start;
    int32_t e32 = db_end > INT32_MAX ? INT32_MAX : (int32_t)db_end;
    // Configuration and view are placed in the job's arena because the request is filled with
    // pointers while this function builds it, and the job outlives this call.
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(job->head.arena, sizeof(MapAxisConfig));
    map_axis_config_get(ctx, workspace_id, map_id, cfg);
    HostViewState* view = (HostViewState*)arena_alloc(job->head.arena, sizeof(HostViewState));
    host_view_state_from_current_view(view, ctx);  // no timeline: a local window arms none
    bridge_labels_req(req, ctx, m, cfg, view, is_columns, s32, e32);
    if (pinned_count > 0) {
        // The list still belongs to the caller, which frees it right after this call. It therefore
        // has to be in the request before the clone step below, which cuts the job loose from the
        // caller's memory.
        req->pinned_hashes = pinned;
        req->pinned_count = (uint64_t)pinned_count;
    }
    // 4. From here the job reads nothing the UI thread owns.
    db_worker_labels_clone_req_strings(job);
    // 5.
    bridge_pending_delete_axis(job->head.arena, m->id, 0, &req->row_excluded, &req->row_excluded_count);
    bridge_pending_delete_axis(job->head.arena, m->id, 1, &req->col_excluded, &req->col_excluded_count);
    // 6.
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    LabelsTicket* ticket = (LabelsTicket*)arena_alloc(job->head.arena, sizeof(LabelsTicket));
    memset(ticket, 0, sizeof *ticket);
    uuid_set(ticket->map_id, m->id);
    // Compared again on completion: a clear between now and then raises the buffer's count and
    // makes this answer stale.
    ticket->clear_count = buf->clear_count;
    ticket->axis = (uint8_t)axis;
    // Until an answer with labels is installed the drawing leaves absent slots blank instead of
    // showing the placeholder.
    buf->needs_fetch = 1;
    db_worker_labels_submit(job, labels__window_done, ticket);
    return true;
}

// Asks early for the first LABEL_PREFETCH_COUNT slots of both axes. It does not record these as
// the window asked for, so the ordinary upkeep still decides on its own what the view needs.
void maps_prefetch_initial_labels(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx && workspace_id && map_id, "maps_prefetch_initial_labels: context or ids NULL");
    CHECK(get_map(ctx, workspace_id, map_id), "maps_prefetch_initial_labels: map vanished");
    labels__ensure_ready();
    // A busy pool leaves the axis's window unasked; the first frames' upkeep asks for it.
    for (uint8_t is_columns = 0; is_columns <= 1; is_columns++)
        labels_window_job_submit(ctx, workspace_id, map_id, 0, LABEL_PREFETCH_COUNT, is_columns, nullptr, 0);
}

// =============================================================================================
// [SECTION] Windows: install and staged edits
// =============================================================================================

static bool labels__selected(int axis, int64_t slot, uint64_t hash)
{
    // Before the selection hooks are registered no label counts as selected.
    return g_label_selection_hooks.is_label_selected && g_label_selection_hooks.is_label_selected(axis, slot, hash);
}

static void labels__widen(LazyLabelBuffer* buf, int64_t slot)
{
    if (slot < buf->lo) buf->lo = slot;
    if (slot > buf->hi) buf->hi = slot;
}

// Turns one fetched row into a resident label at the slot the database order and the headings give
// it. Manual reordering is not applied here: callers run axis_reapply_order_override after the
// rows are in. Text is copied into the label, so the item may be released afterwards.
void make_label(G3Context* ctx, int axis, LazyLabelBuffer* buf, const LabelItem* item, int64_t db_index)
{
    labels__check_axis(axis, "make_label: invalid axis");
    CHECK(ctx && buf && item, "make_label: context, buffer or item NULL");
    // A row with a negative index has no place among the labels: it is skipped like one past
    // the outline's end.
    if (db_index < 0) return;
    // 1.
    Outline* o = labels__outline(axis);
    int64_t slot = db_to_visual_index(axis, db_index);
    // Rows beyond the outline are dropped, so the axis total has to be set before the first row is
    // installed; with an old, smaller total valid rows would be lost.
    if (slot >= o->total_items) return;
    // A host's answers are only evicted once the view moves, so its rows alone can reach the
    // buffer's bound: a new slot past it is skipped rather than stopping the program.
    int64_t cap = s_labels.resident_cap > 0 ? s_labels.resident_cap : MAX_RESIDENT_LABELS;
    // At the bound a slot that is already resident may still be replaced, because that does not
    // make the buffer grow.
    if (hmlen(buf->by_slot) >= cap && hmgeti(buf->by_slot, slot) < 0) {
        if (!s_labels.full_warned)
            fprintf(stderr, "WARN: make_label: a label buffer holds %lld labels; further labels are skipped\n",
                    (long long)cap);
        s_labels.full_warned = true;
        return;
    }
    // 2.
    const OrderOverride* ov = find_override(axis, item->hash);
    Label l = {};
    l.italic = ov && ov->italic ? 1 : 0;
    // 5. (before the measure, which reads the text)
    l.text = create_text_from_char_string(item->label ? item->label : "");
    l.non_matching = item->non_matching ? 1 : 0;
    // The label starts at its natural slot. Later moves change `index`, while `original_index`
    // keeps the place it would return to.
    l.index = l.original_index = slot;
    l.db_index = db_index;
    l.hash = item->hash;
    // 3.
    l.font_size = ctx->style.text_size;
    // Needs the text, hash and italic flag set above: the hash and style form the cache key and
    // the text is what a miss measures.
    labels__measure_cached(&l, l.font_size, l.italic ? 2 : 0, &l.width, &l.height);
    // 4.
    l.selected = labels__selected(axis, slot, l.hash) ? 1 : 0;
    // 6.
    label_buffer_put(buf, slot, &l);
    labels__widen(buf, slot);
}

// The map view's slot counts: labels plus headings of each axis.
static void labels__set_view_sizes(G3Context* ctx)
{
    if (!g_ui_map_hooks.outline_gaps_set_sizes) return;
    g_ui_map_hooks.outline_gaps_set_sizes(ctx->row_label_count + labels__heading_count(1),
                                          ctx->col_label_count + labels__heading_count(2));
}

// Lays the edits staged for the open map over the resident labels: renames are applied in place
// and inserted labels are appended. Window installs and evictions bring back plain database rows
// or remove inserts, so this runs after each of them. Running it again gives the same slots and
// totals.
void labels_apply_pending_overlay(int axis)
{
    labels__check_axis(axis, "labels_apply_pending_overlay: invalid axis");
    G3Context* ctx = g3_context();
    // 1.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    if (!get_map(ctx, ctx->current_workspace_id, ctx->current_map_id)) return;
    // With nothing staged the function leaves without touching totals, so the totals set by the
    // install stand.
    if (map_label_pending_active_for(ctx->current_map_id) <= 0) return;
    int32_t wire = map_label_axis_to_wire(axis);
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // 2. Of several renames of one text the last staged counts: later entries overwrite.
    struct RenameEntry {
        // The map copies its keys, but the values point at the staged texts. They are used up
        // before the map is freed and are not kept.
        char* key;
        const char* value;
    };
    RenameEntry* renames = nullptr;
    sh_new_strdup(renames);
    int32_t rn = map_label_pending_rename_count(wire);
    for (int32_t i = 0; i < rn; i++) {
        const char *from = nullptr, *to = nullptr;
        map_label_pending_rename_at(wire, i, &from, &to);
        if (from && to) shput(renames, from, to);
    }
    // Renames are matched by shown text and not by hash, so each resident label that carries the
    // old text is renamed. Editing the value in place leaves the map's keys alone, which makes the
    // walk safe to continue.
    if (shlen(renames) > 0) {
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
            Label* l = &buf->by_slot[i].value;
            ptrdiff_t r = shgeti(renames, l->text.buffer);
            if (r >= 0) label_apply_text(l, renames[r].value);
        }
    }
    shfree(renames);
    // 3. Inserted labels come after every label and heading of the axis.
    Outline* o = labels__outline(axis);
    // With 3 headings, 100 database labels and 2 inserts the base is 103: the inserts take slots
    // 103 and 104, the outline's total becomes 105 and the label count 102.
    int64_t base = labels__heading_count(axis) + s_labels.db_total[axis];
    CHECK(o->total_items >= base, "labels_apply_pending_overlay: stale db_total exceeds outline extent");
    int32_t inserts = map_label_pending_insert_count(wire);
    float size = ctx->style.text_size;
    for (int32_t i = 0; i < inserts; i++) {
        Label l = {};
        l.text = create_text_from_char_string(map_label_pending_insert_value(wire, i));
        l.hash = map_label_pending_insert_id(wire, i);
        l.index = l.original_index = base + i;
        // A database index of -1 marks a label the database does not hold yet. Italic marking and
        // the natural-slot passes further down skip such labels.
        l.db_index = -1;
        l.font_size = size;
        labels__measure_text(l.text.buffer, size, 0, &l.width, &l.height);
        label_buffer_put(buf, l.index, &l);
        labels__widen(buf, l.index);
    }
    // 4.
    outline_set_total(o, base + inserts);
    // The label count includes the inserts but not the headings; labels__set_view_sizes adds the
    // headings again for the map view.
    if (axis == 1) ctx->row_label_count = s_labels.db_total[axis] + inserts;
    else ctx->col_label_count = s_labels.db_total[axis] + inserts;
    labels__set_view_sizes(ctx);
}

// The local user's labelled keys as of one value of the database's label-state counter. Every
// assignment, removal and purge moves the counter, so while it stands still the keys read last
// answer "does this label carry a state" exactly as the database would; one read per change
// costs far less than asking per window.
static bool labels__state_keys_fresh(G3Context* ctx)
{
    // The counter is read before the list. Should an assignment change in between, the older
    // counter is stored and the next call reads the list again. The set also depends on the
    // database handle and the user, so all three are compared.
    uint64_t gen = db_label_state_generation(ctx->db);
    if (s_labels.state_keys_valid && s_labels.state_keys_gen == gen && s_labels.state_keys_db == ctx->db &&
        strncmp(s_labels.state_keys_user, ctx->local_user_id, UUID_TEXT_SIZE) == 0)
        return true;
    Arena arena = {};
    DbLabelStateUserReq req = {ctx->local_user_id};
    DbLabelStateAssignmentList list = {};
    bool ok = db_list_all_label_state_assignments(ctx->db, &arena, &req, &list) == 0;
    if (ok) {
        // The old set is replaced only after a successful read, and the arena that owns the
        // assignments is released at the end, so the set keeps plain keys and no pointers.
        hmfree(s_labels.state_keys);
        for (uint64_t i = 0; i < list.count; i++) {
            const LabelStateAssignment* a = &list.items[i];
            // Assignments exist for other kinds of entity too; a key of another kind must not mark
            // a label.
            if (a->entity_key != 0 && a->entity_type && strcmp(a->entity_type, "label") == 0)
                hmput(s_labels.state_keys, a->entity_key, 1);
        }
        s_labels.state_keys_gen = gen;
        s_labels.state_keys_db = ctx->db;
        memcpy(s_labels.state_keys_user, ctx->local_user_id, UUID_TEXT_SIZE);
    }
    // After a failed read the set counts as invalid, so the next call tries again instead of
    // answering from old keys.
    s_labels.state_keys_valid = ok;
    arena_free(&arena);
    return ok;
}

// Step 3 of an install: which of the first 512 rows carry a label state. Only adds: a failed
// lookup leaves the marks as they were.
static void labels__lookup_states(G3Context* ctx, int axis, const LabelItem* items, uint64_t count)
{
    if (!ctx->db || count == 0 || !labels__state_keys_fresh(ctx)) return;
    uint64_t n = count < (uint64_t)LABEL_STATE_LOOKUP_MAX ? count : (uint64_t)LABEL_STATE_LOOKUP_MAX;
    for (uint64_t i = 0; i < n; i++)
        if (items[i].hash != 0 && hmgeti(s_labels.state_keys, items[i].hash) >= 0) set_label_has_state(axis, items[i].hash, 1);
}

// Recomputes the marks of resident labels, both setting and clearing them, whereas the lookup
// during an install only adds. When the keys cannot be read, the labels looked at lose their
// marks.
void refresh_label_states_for_buffers(G3Context* ctx)
{
    CHECK(ctx, "refresh_label_states_for_buffers: context is NULL");
    // A participant's marks follow the host's label states, which it keeps elsewhere.
    if (ctx->viewing_host_workspace || !ctx->db) return;
    bool ok = labels__state_keys_fresh(ctx);
    for (int axis = 1; axis <= 2; axis++) {
        LazyLabelBuffer* buf = label_buffer_of_axis(axis);
        int64_t looked = 0;
        // The bound counts labels with a hash, separately for each axis; labels without one are
        // skipped and do not use it up.
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot) && looked < LABEL_STATE_LOOKUP_MAX; i++) {
            uint64_t h = buf->by_slot[i].value.hash;
            if (h == 0) continue;
            looked++;
            set_label_has_state(axis, h, ok && hmgeti(s_labels.state_keys, h) >= 0 ? 1 : 0);
        }
    }
}

// Starts an axis over in a new order. Manual shifts and the buffered labels describe slots of the
// old order, and the cell buffer depends on them too, so all are dropped before new windows
// arrive.
void apply_sort(int axis, G3Context* ctx)
{
    labels__check_axis(axis, "apply_sort: invalid axis");
    CHECK(ctx, "apply_sort: context is NULL");
    clear_shifts_axis(axis);
    lazy_label_buffer_clear(label_buffer_of_axis(axis));
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    // Relies on clear_shifts_axis having removed the overrides as well: one left over would move
    // labels of the new order to places chosen in the old one.
    CHECK(order_override_count(axis) == 0, "apply_sort: overrides survived sort");
}

// The axis holds `total` labels: the database count, the outline's total (its headings and
// the labels), the axis's label count and the grid's sizes follow.
static void labels__set_axis_total(G3Context* ctx, int axis, int64_t total)
{
    // With 4 headings and a total of 200, the outline gets 204 slots while the axis's label count
    // is 200. Staged inserts are not part of this; the overlay adds them afterwards.
    s_labels.db_total[axis] = total;
    int64_t items = labels__heading_count(axis) + total;
    CHECK(items >= 0, "apply_label_window: outline total negative");
    outline_set_total(labels__outline(axis), items);
    if (axis == 1) ctx->row_label_count = total;
    else ctx->col_label_count = total;
    labels__set_view_sizes(ctx);
}

// Installs one answered window in a fixed order: totals first, because make_label drops slots past
// the outline and the overlay checks the total; then labels, marks and staged edits; last the
// manual order, which needs the labels resident. A window replaces the slots it covers and leaves
// other resident labels in place.
void apply_label_window(G3Context* ctx, const LabelWindowResult* w)
{
    CHECK(ctx && w, "apply_label_window: context or window NULL");
    CHECK(w->axis_wire <= 1, "apply_label_window: invalid axis");
    CHECK(w->total >= 0, "apply_label_window: total negative");
    CHECK(w->items || w->count == 0, "apply_label_window: items NULL");
    // Wire axes are 0 for rows and 1 for columns, while this code uses 1 and 2, so that 0 can mean
    // no axis.
    int axis = w->axis_wire + 1;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // 1.
    labels__set_axis_total(ctx, axis, w->total);
    // 2.
    for (uint64_t i = 0; i < w->count; i++) make_label(ctx, axis, buf, &w->items[i], w->items[i].db_index);
    // 3.
    labels__lookup_states(ctx, axis, w->items, w->count);
    // 4.
    labels_apply_pending_overlay(axis);
    // 5. New labels change what the legends count: the colour pass recounts once it sees the flag.
    if (w->count > 0) {
        // From here absent slots are drawn as placeholders. A window without rows does not change
        // the flag.
        buf->needs_fetch = 0;
        ctx->window_installed = 1;
    }
    // 6. An empty axis has arrived too: nothing will ever fill it.
    if (w->count > 0 || w->total == 0) map_open_labels_arrived(ctx, axis);
    // 7.
    axis_reapply_order_override(axis);
    // A sort re-applied while the axis waited for these labels makes its headings now.
    if ((w->count > 0 || w->total == 0) && g_first_labels_hooks.sort_filter_on_first_labels)
        g_first_labels_hooks.sort_filter_on_first_labels(axis);
}

static void labels__window_done(DbWorkerJob* head, void* user)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    const LabelsTicket* t = (const LabelsTicket*)user;
    CHECK(t, "labels__window_done: ticket NULL");
    G3Context* ctx = g3_context();
    // A window asked for before a map switch or a clear describes labels no longer shown.
    if (!map_id_equal(ctx->current_map_id, t->map_id)) return;
    if (label_buffer_of_axis(t->axis)->clear_count != t->clear_count) return;
    // A failed query installs nothing, so the labels already resident and the totals stay.
    if (job->rc < 0) return;
    const DbLabelsOut* out = &db_labels_job_out(job)->labels;
    // The items still belong to the finished job. That is enough, because make_label copies each
    // text before this function returns.
    LabelWindowResult w = {(uint8_t)(t->axis - 1), out->total, out->items, out->count};
    apply_label_window(ctx, &w);
}

// =============================================================================================
// [SECTION] Outline drawing
// =============================================================================================

// What the drawing reads of its neighbours: the map view's transform and heading marks, the
// context selection and the panels that show it, the multi-cell selection.
struct LabelsViewTransform {
    // Maps world to screen as (world - offset) * zoom + origin. With zoom 2, offset 10 and origin
    // 100, world position 60 lands at 200.
    float zoom;
    float offset_x, offset_y;
    float origin_x, origin_y;
};
struct LabelsFocus {
    bool panel_shown;      // the context controller or the cell panel is shown
    int32_t kind;          // CONTEXT_SEL_*: what the context selection holds
    int64_t row, col;      // focused indexes
    bool multi_active;     // a rectangular multi-cell selection (not a set of cells)
    int64_t row_from, row_to, col_from, col_to;
};

static LabelsViewTransform labels__transform(void)
{
    // The identity transform stands in while no map view is registered or it reports a zoom of 0
    // or less, so text sizes derived from the zoom stay usable.
    LabelsViewTransform t = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    ViewTransform v = {};
    if (g_ui_map_hooks.view_transform && g_ui_map_hooks.view_transform(&v) && v.zoom > 0.0f)
        t = {v.zoom, v.offset_x, v.offset_y, v.origin_x, v.origin_y};
    return t;
}

static LabelsFocus labels__focus(void)
{
    LabelsFocus f = {};
    f.kind = CONTEXT_SEL_NONE;
    // Slot numbers start at 0, so -1 keeps the comparison with the focused slot false while
    // nothing is selected.
    f.row = f.col = -1;
    f.panel_shown = (g_context_controller_hooks.is_visible && g_context_controller_hooks.is_visible()) ||
                    (g_cell_panel_hooks.is_visible && g_cell_panel_hooks.is_visible());
    const ContextSelection* sel = g_context_panel_hooks.selection ? g_context_panel_hooks.selection() : nullptr;
    if (sel) {
        f.kind = sel->kind;
        f.row = sel->row_index;
        f.col = sel->col_index;
    }
    MultiCellSelection m = {};
    if (g_context_panel_hooks.multi_cell_selection && g_context_panel_hooks.multi_cell_selection(&m) &&
        !m.is_cell_set) {
        f.multi_active = true;
        f.row_from = m.row_from, f.row_to = m.row_to;
        f.col_from = m.col_from, f.col_to = m.col_to;
    }
    return f;
}

// The map view's per-slot "is heading" marks of an axis; NULL and 0 while the view has none.
static uint8_t* labels__heading_marks(int axis, int64_t* out_count)
{
    *out_count = 0;
    uint8_t* marks = g_ui_map_hooks.heading_marks ? g_ui_map_hooks.heading_marks(axis, out_count) : nullptr;
    if (!marks) *out_count = 0;
    return marks;
}

// Wipes the heading marks of both axes. A digest of 0 is the value of an untouched state, so the
// next outline_update_gaps sees a change and moves the generation again.
static void labels__gaps_clear(void)
{
    for (int axis = 1; axis <= 2; axis++) {
        int64_t n = 0;
        uint8_t* marks = labels__heading_marks(axis, &n);
        if (marks && n > 0) memset(marks, 0, (size_t)n);
        s_labels.gaps_digest[axis] = 0;
    }
    s_labels.generation++;
}

// Index in the outline's headings of the first heading whose idx is at or after `slot`.
static int64_t labels__heading_lower_bound(const Outline* o, int64_t slot)
{
    // Binary search that needs the headings sorted by idx. With idx 0, 5 and 9 and slot 6:
    // position 1 holds 5, so lo becomes 2; position 2 holds 9, so hi becomes 2, and 2 is returned.
    // Past the last heading the result is the heading count.
    int64_t lo = 0, hi = (int64_t)arrlen(o->headings);
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (o->headings[mid].idx < slot) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Rewrites the map view's heading marks so that just the headings in [start, end) are set. Returns
// the position in the heading list of the first one not handled, which is the count when none is
// left. Without marks the position is still computed.
int64_t outline_update_gaps(int axis, const Outline* outline, int64_t start, int64_t end)
{
    labels__check_axis(axis, "outline_update_gaps: invalid axis");
    CHECK(outline, "outline_update_gaps: outline is NULL");
    CHECK(start >= 0, "outline_update_gaps: start negative");
    CHECK(end >= start, "outline_update_gaps: end < start");
    int64_t n = 0;
    uint8_t* marks = labels__heading_marks(axis, &n);
    if (marks && n > 0) memset(marks, 0, (size_t)n);
    int64_t h = labels__heading_lower_bound(outline, start);
    int64_t count = (int64_t)arrlen(outline->headings);
    // The marks are written again every frame; the generation moves only when they differ.
    uint64_t digest = 0x9E3779B97F4A7C15ull * (uint64_t)(n + 1);
    // The search gave the first heading at or after start, so the walk touches only headings in
    // range and stops at the first one past it.
    for (; h < count && outline->headings[h].idx < end; h++) {
        int64_t s = outline->headings[h].idx;
        // Headings beyond the marks array are passed over and left out of the digest, because they
        // change nothing that a reader of the marks could see.
        if (marks && s < n) {
            marks[s] = 1;
            digest = (digest ^ (uint64_t)s) * 0x100000001B3ull;
        }
    }
    // The digest starts from the array size and folds in the marked slots in ascending order, so a
    // resized array or a moved heading gives another value, while an unchanged frame leaves the
    // generation still.
    if (digest != s_labels.gaps_digest[axis]) {
        s_labels.gaps_digest[axis] = digest;
        s_labels.generation++;
    }
    return h;
}

// Draws a line of length `width` that ends at the text's anchor: leftwards for row text, and along
// the vertical direction for column text, which is drawn rotated.
static void labels__underline(UiContext* ui, int axis, float x, float y, float ax, float half_p, float u, float width,
                              float thickness, uint32_t color)
{
    if (axis == 1) ui_draw_line_aa(ui, x - width, y + u, x, y + u, thickness, color);
    else ui_draw_line_aa(ui, ax + half_p + u, y - width, ax + half_p + u, y, thickness, color);
}

// Emits headings, labels, placeholders, state triangles and underlines for slots [start, end) of
// one axis. It reads the resident labels and the heading list and changes neither, so it asks for
// nothing itself: absent labels are the concern of ensure_map_labels_loaded.
void outline_emit_range(int axis, const Outline* outline, int64_t start, int64_t end, UiContext* ui)
{
    labels__check_axis(axis, "outline_emit_range: invalid axis");
    CHECK(outline, "outline_emit_range: outline is NULL");
    CHECK(start >= 0, "outline_emit_range: start negative");
    CHECK(end >= start, "outline_emit_range: end < start");
    CHECK(ui, "outline_emit_range: UiContext is NULL");
    G3Context* ctx = g3_context();
    const MapStyle* st = &ctx->style;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // Metrics, once per call.
    LabelsViewTransform tr = labels__transform();
    float zoom = tr.zoom;
    float dpi = ui_dpi_scale(ui);
    float L = st->text_size * zoom;
    float P = L * dpi;
    // Distance of the text from the anchor. One part grows with the zoomed text and the other is a
    // fixed 16 units times the dpi scale: at text size 10, zoom 1 and dpi 2 it is 0.6 * 20 + 32 =
    // 44.
    float R = 0.6f * P + 16.0f * dpi;
    float ascent = ui_text_ascent(ui, L, 0);
    float M = ascent * 0.5f;
    float cap = ui_text_cap_height(ui, L, 0);
    float desc = gfx_text_descent(gfx_text_get(), L, 0);
    float W = (ascent - desc) / 4.0f;
    float U = 4.0f * dpi * zoom;
    float thick = 0.5f * dpi;
    // The pitch is cut to a whole number before it is multiplied by the slot: 100.6 plus a padding
    // of 4 gives 104, not 104.6. At slot 1000 the two would already lie 600 units apart.
    float pitch_x = (float)(int64_t)(st->cell_width + st->horizontal_padding);
    float pitch_y = (float)(int64_t)(st->cell_height + st->vertical_padding);
    uint8_t align = axis == 1 ? 2 : 0;
    uint8_t vertical = axis == 1 ? 0 : 1;
    LabelsFocus focus = labels__focus();
    int64_t focused = axis == 1 ? focus.row : focus.col;
    uint32_t tri_color = ui_theme(ui)->panel_border;  // the theme's second colour
    // The search runs once; after that `h` moves forward together with the slots, so finding the
    // heading of a slot takes no further search.
    int64_t h = labels__heading_lower_bound(outline, start);
    int64_t hn = (int64_t)arrlen(outline->headings);
    for (int64_t s = start; s < end; s++) {
        // The anchor: one cell before the grid along the other axis.
        float wx = axis == 1 ? -pitch_x : (float)s * pitch_x;
        float wy = axis == 1 ? (float)s * pitch_y : -pitch_y;
        float ax = (wx - tr.offset_x) * zoom + tr.origin_x;
        float ay = (wy - tr.offset_y) * zoom + tr.origin_y;
        // Row text is pulled back from the grid and column text sits on the column's axis. The
        // next line shifts row text by half the cap height, which centres capitals on the row.
        float tx = axis == 1 ? ax - R + M : ax;
        float ty = axis == 1 ? ay + cap / 2.0f : ay - R + M;
        while (h < hn && outline->headings[h].idx < s) h++;
        // 1. A heading.
        if (h < hn && outline->headings[h].idx == s) {
            const Heading* hd = &outline->headings[h];
            // A heading colour of 0 means that no colour is set, and the map's text colour is
            // used.
            uint32_t color = hd->color ? hd->color : st->text_color;
            uint8_t style = hd->bold ? 1 : 0;
            // Deeper levels lie further from the grid: with P at 20, level 0 is pulled out by 80 +
            // 30 = 110 and level 1 by 160 + 30 = 190.
            float indent = (float)(hd->level + 1) * 4.0f * P + 1.5f * P;
            float hx = axis == 1 ? tx - indent : tx;
            float hy = axis == 1 ? ty : ty - indent;
            ui__push_text_cmd(ui, hd->label.buffer, (uint32_t)hd->label.length, UiVec2{hx, hy}, L, align, color, style,
                              0.0f, vertical);
            if (focus.panel_shown && focus.kind == (axis == 1 ? CONTEXT_SEL_ROW_HEADING : CONTEXT_SEL_COL_HEADING) &&
                focused == s) {
                float width = ui_text_measure_width(ui, hd->label.buffer, (uint32_t)hd->label.length, L, style, 0.0f);
                labels__underline(ui, axis, hx, hy, ax, P / 2.0f, U, width, thick, 0xFF000000u);
            }
            continue;
        }
        const Label* l = get_label_with_index(axis, s);
        // 2. A label not resident: a placeholder once the first window has arrived.
        if (!l) {
            // While the first window is still under way the slot stays blank; afterwards three
            // dots show that a label exists but is not resident.
            if (!buf->needs_fetch)
                ui__push_text_cmd(ui, "...", 3, UiVec2{tx, ty}, L, align, st->text_color, 0, 0.0f, vertical);
            continue;
        }
        // 3. A resident label.
        uint32_t c = l->non_matching ? LABEL_NON_MATCHING_COLOR : st->text_color;
        // The stored width was measured at the unzoomed size and is scaled instead of measured
        // again: 40 wide at size 10 becomes 100 at size 25. A font size of 0 would divide by zero,
        // so the width is then used as it is.
        float ws = l->font_size > 0.0f ? l->width * (L / l->font_size) : l->width;
        if (l->selected) labels__underline(ui, axis, tx, ty, ax, P / 2.0f, U, ws, thick, c);
        if (label_has_state(axis, l->hash)) {
            CHECK(W > 0.0f, "indicator triangle: non-positive half-extent");
            UiVertex v[3];
            // The triangle sits halfway between the grid anchor and the text. For rows its tip
            // points along the vertical axis; for columns the shape is turned by a quarter to
            // match the rotated text.
            if (axis == 1) {
                float cx = ax - R / 2.0f + M;
                v[0] = {cx, ay - W, tri_color};
                v[1] = {cx - W, ay + W, tri_color};
                v[2] = {cx + W, ay + W, tri_color};
            } else {
                float cy = ay - R / 2.0f + M;
                v[0] = {ax - W, cy, tri_color};
                v[1] = {ax + W, cy - W, tri_color};
                v[2] = {ax + W, cy + W, tri_color};
            }
            ui_draw_triangles(ui, v, 3, true);
        }
        ui__push_text_cmd(ui, l->text.buffer, (uint32_t)l->text.length, UiVec2{tx, ty}, L, align, c,
                          l->italic ? 2 : 0, 0.0f, vertical);
        bool focus_state = focus.kind == (axis == 1 ? CONTEXT_SEL_ROW_LABEL : CONTEXT_SEL_COL_LABEL);
        if (focus.panel_shown && focus_state && focused == s)
            labels__underline(ui, axis, tx, ty, ax, P / 2.0f, U, ws, thick, 0xFF000000u);
        // The range is inclusive at both ends. Without a multi-cell selection it reads 0 to 0 and
        // would match slot 0, so the next line also tests multi_active.
        bool in_rect = axis == 1 ? s >= focus.row_from && s <= focus.row_to : s >= focus.col_from && s <= focus.col_to;
        if (focus.multi_active && in_rect) labels__underline(ui, axis, tx, ty, ax, P / 2.0f, U, ws, thick, 0xFF000000u);
    }
}

// =============================================================================================
// [SECTION] Start-up
// =============================================================================================

static OutlineLabel labels__outline_label(const Label* l)
{
    return OutlineLabel{l->index, l->original_index, l->db_index, l->hash, l->italic};
}

// get_label_with_index stops the program on a negative slot, so callers that may step off the
// start of the axis are answered here with false. `out` is written only when a label was found.
static bool labels__label_at_slot(int axis, int64_t slot, OutlineLabel* out)
{
    const Label* l = slot >= 0 ? get_label_with_index(axis, slot) : nullptr;
    if (l) *out = labels__outline_label(l);
    return l != nullptr;
}

static bool labels__label_with_hash(int axis, uint64_t hash, OutlineLabel* out)
{
    const Label* l = get_label_with_hash(axis, hash);
    if (l) *out = labels__outline_label(l);
    return l != nullptr;
}

// Returns the number of resident labels even when it exceeds `cap`, though at most `cap` entries
// are written. A caller can thus learn the size it needs. The order is that of the map, not of the
// slots.
static int64_t labels__resident(int axis, OutlineLabel* out, int64_t cap)
{
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    int64_t n = hmlen(buf->by_slot);
    for (int64_t i = 0; i < n && i < cap; i++) out[i] = labels__outline_label(&buf->by_slot[i].value);
    return n;
}

// The re-sorted window of an axis: every listed label moves at once, so one that takes the slot
// of another never overwrites it.
static void labels__relayout(int axis, const OutlineLabelPlace* places, int64_t count, int64_t window_lo,
                             int64_t window_hi)
{
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    struct Move {
        int64_t key;  // from slot
        int64_t value;  // index into places
    };
    Move* moves = nullptr;
    for (int64_t i = 0; i < count; i++) hmput(moves, places[i].from_slot, i);
    LabelSlotEntry* next = nullptr;
    // The extents start from the window given by the caller and are widened only by labels that
    // are not in the list; the listed ones are expected to land inside that window.
    int64_t lo = window_lo, hi = window_hi;
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        Label l = buf->by_slot[i].value;
        ptrdiff_t m = hmgeti(moves, l.index);
        if (m >= 0) {
            const OutlineLabelPlace* p = &places[moves[m].value];
            l.index = p->to_slot;
            l.italic = p->italic;
            // Selection under a heading depends on the slot, so a label that changes its slot may
            // enter or leave a selected section.
            l.selected = labels__selected(axis, l.index, l.hash) ? 1 : 0;
        } else {
            if (l.index < lo) lo = l.index;
            if (l.index > hi) hi = l.index;
        }
        // Catches a target slot that another moved or unmoved label already took in the new map;
        // writing it would silently lose one of them.
        CHECK(hmgeti(next, l.index) < 0, "labels__relayout: two labels moved to one slot");
        hmput(next, l.index, l);
    }
    hmfree(moves);
    // The buffer takes over `next` and frees the old map, so neither is freed here. The extents
    // follow afterwards because the adoption does not set them.
    label_buffer_adopt(buf, next);
    buf->lo = lo;
    buf->hi = hi;
}

// Shifts natural slots at or after `from`. For instance, from 5 with delta 1 turns an original
// index of 7 into 8 and leaves 4 unchanged. Current slots are not touched.
static void labels__original_index_bump(int axis, int64_t from, int64_t delta)
{
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++)
        if (buf->by_slot[i].value.original_index >= from) buf->by_slot[i].value.original_index += delta;
}

static void labels__status_set(const char* text)
{
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    net_status_set("%s", text);
}

// The label window of an axis is asked for again from scratch: nothing remembered of the last
// window or keep window, and no throttle.
static void labels__window_drop(int axis)
{
    // The sentinels must be in place first, since a later first-time set-up would overwrite what
    // is written here. Resident labels stay; only the record of what was asked for is dropped.
    labels__ensure_ready();
    labels__forget_window_state(axis);
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    buf->window_lo = INT64_MAX;
    buf->window_hi = INT64_MIN;
}

// =============================================================================================
// Remote label windows
// =============================================================================================

bool net_rb_label_data_params(NetRb* rb, char map_id[LABEL_DATA_MAP_ID_CAP], int32_t* start, int32_t* end,
                              uint64_t* reserved)
{
    CHECK(rb && map_id && start && end && reserved, "net_rb_label_data_params: argument NULL");
    if (!net_rb_str8(rb, map_id, LABEL_DATA_MAP_ID_CAP) || !net_rb_i32(rb, start) || !net_rb_i32(rb, end) ||
        !net_rb_u64(rb, reserved))
        return false;
    // Unsigned, so a negative end cannot pass as a wide window.
    uint32_t lo = (uint32_t)*start, hi = (uint32_t)*end;
    // Limits how much one request can ask for. Start 10 with end 5 fails the order test, and start
    // 0 with end -1 reads as a width of 4294967295 and fails the limit. An empty window passes.
    return hi >= lo && hi - lo <= LABEL_DATA_WINDOW_MAX;
}

// Packs the parameters in the order net_rb_label_data_params reads them. Returns 0 with nothing
// sent when no client hook is registered or the map id is longer than a one-byte length can state;
// otherwise the hook's result is passed on.
uint32_t net_client_send_label_window(const char* map_id, int32_t is_column, int32_t start, int32_t end,
                                      uint64_t reserved)
{
    CHECK(map_id, "label_data_query_send: map_id NULL");
    CHECK(is_column == 0 || is_column == 1, "label_data_query_send: axis out of range");
    if (strlen(map_id) > 255 || !g_net_hooks.query_client_send) return 0;
    // One length byte, up to 255 bytes of id, then two 32-bit bounds and one 64-bit value: 4 + 4 +
    // 8 = 16.
    uint8_t params[1 + 255 + 16];
    NetWb wb;
    net_wb_init(&wb, params, sizeof params);
    net_wb_str8(&wb, map_id);
    net_wb_i32(&wb, start);
    net_wb_i32(&wb, end);
    net_wb_u64(&wb, reserved);
    CHECK(wb.ok, "label_data_query_send: params do not fit");
    return g_net_hooks.query_client_send(is_column ? LABEL_QUERY_COLS : LABEL_QUERY_ROWS, params, (uint32_t)wb.pos);
}

// ---- Label streams -----------------------------------------------------------------------------
// A label answer: one total row, the label rows of the window, then (from a host that computed
// them) one divider head and its entries. The participant stages the dividers and turns them
// into the axis's generated headings at the end of the stream.

enum {
    // The first byte of a row tells its type. Divider rows travel in the same stream with types of
    // their own, so these values must stay distinct from DIVIDER_ROW_HEAD and DIVIDER_ROW_ENTRY,
    // and host and participant must agree on them.
    LABEL_ROW_TOTAL = 0,
    LABEL_ROW_LABEL = 1,
    LABEL_TEXT_CAP = 256,  // a label text of at most 255 bytes and its NUL
};

struct LabelDividerStaging {
    // Set by a divider head and cleared at the start and end of a stream; entries that arrive
    // without a head end the chunk.
    uint8_t active;
    uint8_t kind;
    uint64_t signature;
    int32_t count;
    char names[DIVIDER_ENTRIES_MAX][LABEL_TEXT_CAP];
    int32_t positions[DIVIDER_ENTRIES_MAX];
};

// Per wire axis (0 rows, 1 columns): the map and window of the stream being installed and the
// dividers staged from it. The stream's sequence number is G3Context.label_stream_seq.
static struct {
    char map_id[2][LABEL_DATA_MAP_ID_CAP];
    // The bounds [start, end) echoed by the host; label rows outside them are ignored.
    int32_t window[2][2];
    LabelDividerStaging staging[2];
} s_label_streams;

// Writes one label row: type, index, hash, text length, text, non-matching flag. The participant
// reads the fields in this order, so both sides must change together. A text over 255 bytes is
// rejected before anything is written, because its length would not fit one byte.
bool net_wb_label_data_row(NetWb* wb, int32_t index, uint64_t hash, const char* text, uint32_t len,
                           uint8_t non_matching)
{
    CHECK(wb && (text || len == 0), "net_wb_label_data_row: writer or text NULL");
    if (len >= LABEL_TEXT_CAP) return false;
    return net_wb_u8(wb, LABEL_ROW_LABEL) && net_wb_i32(wb, index) && net_wb_u64(wb, hash) && net_wb_u8(wb, (uint8_t)len) &&
           net_wb_bytes(wb, text, len) && net_wb_u8(wb, non_matching);
}

// The total row, then one row per fetched label at index start + its place in the result. A
// label over 255 bytes is left out. False when the stream stopped (nothing more goes out).
static bool labels__emit_label_rows(NetQueryEmit* out, const DbLabelsOut* resp, int32_t start)
{
    // Sized for the longest label row: type 1, index 4, hash 8, length 1, text 255 and flag 1,
    // which makes 270 bytes.
    uint8_t row[1 + 4 + 8 + 1 + 255 + 1];
    NetWb wb;
    net_wb_init(&wb, row, sizeof row);
    net_wb_u8(&wb, LABEL_ROW_TOTAL);
    net_wb_i32(&wb, (int32_t)(resp->total > INT32_MAX ? INT32_MAX : resp->total));
    // The total goes out first so that the participant can size the axis before the labels arrive.
    if (!net_query_emit_row(out, row, (uint32_t)wb.pos)) return false;
    for (uint64_t i = 0; i < resp->count; i++) {
        const LabelItem* it = &resp->items[i];
        uint64_t len = it->label ? it->label_len : 0;
        net_wb_init(&wb, row, sizeof row);
        // The index comes from the place in the result and not from the number of rows sent: with
        // start 50 the third result is 52 even when the second was left out for its length. The
        // gap stays visible instead of shifting later labels.
        if (!net_wb_label_data_row(&wb, (int32_t)((int64_t)start + (int64_t)i), it->hash, it->label, (uint32_t)len,
                                   it->non_matching ? 1 : 0))
            continue;
        if (!net_query_emit_row(out, row, (uint32_t)wb.pos)) return false;
    }
    return true;
}

// A percentage band counts when it has a share and a name.
static bool labels__band_enabled(const SortBand* b) { return b->value > 0 && b->label.buffer[0] != 0; }

// Which divider rows a sort gets (DB_LABELS_HEADING_*; never NONE).
static int32_t labels__divider_mode(const SortSpec* sort)
{
    // Sort type 1 gets band cuts only when at least one band has a share and a name. Otherwise the
    // signature alone is sent, which still lets the participant settle its pending headings.
    if (sort->sort_type == 1) {
        for (int32_t b = 0; b < MAP_SORT_BANDS; b++)
            if (labels__band_enabled(&sort->bands[b])) return DB_LABELS_HEADING_PARETO;
        return DB_LABELS_HEADING_SIGNATURE;
    }
    if (sort->sort_type == MAP_SORT_TYPE_STATE || sort->sort_type == MAP_SORT_TYPE_COLUMN_VALUE)
        return DB_LABELS_HEADING_GROUPS;
    return DB_LABELS_HEADING_SIGNATURE;
}

// Positions are narrowed for the wire. Large ones stop at INT32_MAX, and anything below -1 becomes
// -1: 3000000000 is sent as 2147483647 and -7 as -1.
static int32_t labels__pos32(int64_t p) { return (int32_t)(p > INT32_MAX ? INT32_MAX : p < -1 ? -1 : p); }

// The divider set of one answer. Pareto: all three band cuts in band order, so the participant
// places its bands from the same two cuts the host's own headings use; a failed query sends the
// head alone. Bands: at most 256 (name, first position); a failed query sends a head without
// entries. Band names are copied into `arena` (the band list's are not terminated).
static void labels__emit_dividers(NetQueryEmit* out, int32_t mode, uint64_t signature, int32_t rc,
                                  const ParetoPositions* pareto, const DbHeadingBandList* bands,
                                  const char band_names[MAP_SORT_BANDS][TEXT_SIZE], Arena* arena)
{
    if (mode == DB_LABELS_HEADING_NONE) return;
    // When the query failed this branch is passed over and control falls to the last line, which
    // sends a head without entries.
    if (mode == DB_LABELS_HEADING_PARETO && rc == 0) {
        DividerEntry e[MAP_SORT_BANDS];
        for (int32_t b = 0; b < MAP_SORT_BANDS; b++) e[b] = {band_names[b], labels__pos32(pareto->positions[b])};
        (void)headings_emit_divider_rows(out, DIVIDER_KIND_PARETO, signature, e, MAP_SORT_BANDS);
        return;
    }
    if (mode == DB_LABELS_HEADING_GROUPS) {
        int32_t n = 0;
        DividerEntry* e = nullptr;
        if (rc == 0 && bands->bands) {
            n = bands->count > DIVIDER_ENTRIES_MAX ? DIVIDER_ENTRIES_MAX : (int32_t)bands->count;
            // Room for at least one entry is requested, so an empty band list does not lead to an
            // allocation of size 0.
            e = (DividerEntry*)arena_alloc(arena, sizeof(DividerEntry) * (size_t)(n > 0 ? n : 1));
            for (int32_t i = 0; i < n; i++) {
                const HeadingBand* b = &bands->bands[i];
                size_t len = b->name ? (size_t)b->name_len : 0;
                char* name = (char*)arena_alloc(arena, len + 1);
                if (len) memcpy(name, b->name, len);
                name[len] = 0;
                e[i] = {name, labels__pos32(b->first_pos)};
            }
        }
        (void)headings_emit_divider_rows(out, DIVIDER_KIND_BANDS, signature, e, n);
        return;
    }
    (void)headings_emit_divider_rows(out, DIVIDER_KIND_NONE, signature, nullptr, 0);
}

static void labels__band_names(const SortSpec* sort, char out[MAP_SORT_BANDS][TEXT_SIZE])
{
    for (int32_t b = 0; b < MAP_SORT_BANDS; b++) snprintf(out[b], TEXT_SIZE, "%s", sort->bands[b].label.buffer);
}

// Computes and sends the divider set on the calling thread, for answers that do not go through a
// worker job. The signature is taken from the same view as the query, so the participant can tell
// whether the set still fits what it shows.
void host_serve_label_dividers(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                               int axis_index, NetQueryEmit* out)
{
    CHECK(ctx && cfg && view && out, "host_serve_label_dividers: argument NULL");
    CHECK(axis_index == 0 || axis_index == 1, "host_serve_label_dividers: axis out of range");
    const SortSpec* sort = axis_index ? &view->cols_sort : &view->rows_sort;
    uint64_t signature = heading_divider_signature_of_view(view, axis_index);
    int32_t mode = labels__divider_mode(sort);
    char names[MAP_SORT_BANDS][TEXT_SIZE];
    labels__band_names(sort, names);
    Arena arena = {};
    ParetoPositions pareto = {};
    DbHeadingBandList bands = {};
    int32_t rc = 0;
    if (mode == DB_LABELS_HEADING_PARETO) {
        DbParetoReq* r = (DbParetoReq*)arena_alloc(&arena, sizeof(DbParetoReq));
        bridge_pareto_req(ctx, map, cfg, view, sort, axis_index, r);
        // Without a database the result counts as failed, and the participant is still sent a
        // divider head.
        rc = ctx->db ? db_get_pareto_positions(ctx->db, &arena, r, &pareto) : -1;
    } else if (mode == DB_LABELS_HEADING_GROUPS) {
        DbHeadingPositionsReq* r = (DbHeadingPositionsReq*)arena_alloc(&arena, sizeof(DbHeadingPositionsReq));
        bridge_heading_positions_req(ctx, map, cfg, view, sort, axis_index, r);
        rc = !ctx->db                                          ? -1
             : sort->sort_type == MAP_SORT_TYPE_COLUMN_VALUE ? db_get_group_value_heading_positions(ctx->db, &arena, r, &bands)
                                                              : db_get_state_heading_positions(ctx->db, &arena, r, &bands);
    }
    labels__emit_dividers(out, mode, signature, rc < 0 ? -1 : 0, &pareto, &bands, names, &arena);
    arena_free(&arena);
}

// What a labels job of a host carries for its encoder beyond the job record: the recording and
// the names of the sort's bands.
struct LabelServeRecord {
    ServeFrames frames;
    char band_names[MAP_SORT_BANDS][TEXT_SIZE];
};

// Answers a participant's window request from the view that belongs to its connection. A free
// worker job makes the answer deferred; otherwise it is computed here. Malformed parameters and a
// missing database are turned down before anything is emitted, while an unknown map gets a valid,
// empty axis.
uint8_t label_data_query_serve(int32_t axis_wire, uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    CHECK(params && out, "label_data_query_serve: argument NULL");
    CHECK(axis_wire == 0 || axis_wire == 1, "label_data_query_serve: axis out of range");
    G3Context* ctx = g3_context();
    // 1.
    char id[LABEL_DATA_MAP_ID_CAP];
    int32_t start, end;
    uint64_t reserved;
    if (!net_rb_label_data_params(params, id, &start, &end, &reserved)) return 1;
    if (!ctx->db) return NET_QUERY_STATUS_REFUSED;
    // 2. A map the host does not have: an axis of no labels.
    char ws[UUID_TEXT_SIZE];
    Map* map = host_find_map_by_id_str(ctx, id, ws);
    if (!map) {
        DbLabelsOut none = {};
        (void)labels__emit_label_rows(out, &none, start);
        return NET_QUERY_STATUS_OK;
    }
    // 3.
    HostViewState view;
    host_view_state_for(&view, ctx, map, conn);
    MapAxisConfig cfg;
    map_axis_config_get(ctx, ws, map->id, &cfg);
    const SortSpec* sort = axis_wire ? &view.cols_sort : &view.rows_sort;
    // 4. On the serve worker when a job is free; its encoder records, the completion sends.
    DbWorkerLabelsJob* job = db_worker_running() ? db_worker_labels_job_try_new(ctx->db) : nullptr;
    if (job) {
        // The raw parameters are copied into a fixed buffer of the job, because the encoder opens
        // the answer with them and the reader is gone by then.
        CHECK(params->len <= DB_WORKER_SERVE_PARAMS_CAP, "label_data_query_serve: params outgrew the job's copy");
        job->axis = (uint8_t)axis_wire;
        DbLabelsJobReq* jr = db_labels_job_req(job);
        bridge_labels_req(&jr->labels, ctx, map, &cfg, &view, (uint8_t)axis_wire, start, end);
        job->heading_signature = heading_divider_signature_of_view(&view, axis_wire);
        // The divider query is left out when this connection was sent the same signature for this
        // axis a short while ago. Scrolling asks for many windows of one sort, and their headings
        // would not differ.
        job->heading_kind = host_serve_headings_recent(conn, axis_wire + 1, job->heading_signature, labels__now_ms())
                                ? DB_LABELS_HEADING_NONE
                                : labels__divider_mode(sort);
        if (job->heading_kind == DB_LABELS_HEADING_PARETO)
            bridge_pareto_req(ctx, map, &cfg, &view, sort, axis_wire, &jr->pareto);
        if (job->heading_kind == DB_LABELS_HEADING_GROUPS)
            bridge_heading_positions_req(ctx, map, &cfg, &view, sort, axis_wire, &jr->heading);
        db_worker_labels_clone_req_strings(job);
        DbLabelsReq* r = &jr->labels;
        // Runs after the clone step and allocates from the job's arena, so these lists live as
        // long as the job and need no further copy.
        host_client_view_pending_delete_filters(conn, map->id, job->head.arena, (const char***)&r->row_excluded,
                                                &r->row_excluded_count, (const char***)&r->col_excluded,
                                                &r->col_excluded_count);
        LabelServeRecord* rec = (LabelServeRecord*)arena_alloc(job->head.arena, sizeof(LabelServeRecord));
        memset(rec, 0, sizeof *rec);
        rec->frames.arena = job->head.arena;
        labels__band_names(sort, rec->band_names);
        job->frames = rec;
        job->serve_conn = conn;
        job->serve_seq = out->seq;
        job->serve_first_row = (uint32_t)start;
        snprintf(job->serve_name, sizeof job->serve_name, "%s", map->id);
        // After this the job holds everything its encoder needs: connection, sequence number,
        // first index, parameters and band names. The encoder does not go back to the context or
        // the view.
        memcpy(job->serve_params, params->p, params->len);
        job->serve_params_len = (int32_t)params->len;
        job->encode = host_serve_label_encode;
        if (db_worker_labels_serve_submit(job, host_serve_label_install, nullptr)) return NET_QUERY_STATUS_DEFERRED;
        // Not taken (the job is already freed): answered here after all.
    }
    // 5. Answered here, on the UI thread, dividers included whenever they were sent last.
    Arena arena = {};
    DbLabelsReq* req = (DbLabelsReq*)arena_alloc(&arena, sizeof(DbLabelsReq));
    bridge_labels_req(req, ctx, map, &cfg, &view, (uint8_t)axis_wire, start, end);
    host_client_view_pending_delete_filters(conn, map->id, &arena, (const char***)&req->row_excluded,
                                            &req->row_excluded_count, (const char***)&req->col_excluded,
                                            &req->col_excluded_count);
    DbLabelsOut resp = {};
    // No row has been emitted at this point, so the request can still be refused as a whole.
    if (db_get_map_labels(ctx->db, &arena, req, &resp) < 0) {
        arena_free(&arena);
        return NET_QUERY_STATUS_REFUSED;
    }
    // Dividers follow only when the label rows went out completely; on a stopped stream they would
    // arrive without their labels.
    if (labels__emit_label_rows(out, &resp, start)) host_serve_label_dividers(ctx, map, &cfg, &view, axis_wire, out);
    arena_free(&arena);
    return NET_QUERY_STATUS_OK;
}

// Turns a finished job into recorded frames without sending them. It works on the job's own fields
// and arena alone, which lets it run away from the UI thread; host_serve_label_install replays the
// recording afterwards.
void host_serve_label_encode(DbWorkerLabelsJob* job)
{
    CHECK(job, "host_serve_label_encode: job NULL");
    CHECK(job->head.arena, "host_serve_label_encode: arena NULL");
    CHECK(job->serve_conn != 0, "host_serve_label_encode: serve_conn 0");
    CHECK(job->serve_seq != 0, "host_serve_label_encode: serve_seq 0");
    LabelServeRecord* rec = (LabelServeRecord*)job->frames;
    CHECK(rec, "host_serve_label_encode: no recording");
    // The query kind is computed as LABEL_QUERY_ROWS plus the axis, so LABEL_QUERY_COLS has to be
    // the value right after it.
    NetQueryEmit* s = net_query_emit_open(job->serve_conn, (uint8_t)(LABEL_QUERY_ROWS + job->axis), job->serve_seq,
                                          job->serve_params, (uint32_t)job->serve_params_len, serve_frames_capture,
                                          &rec->frames);
    // A failed query leaves no result: the participant gets an axis of no labels.
    const DbLabelsJobOut* o = db_labels_job_out(job);
    DbLabelsOut none = {};
    const DbLabelsOut* labels = job->rc >= 0 && o ? &o->labels : &none;
    // Without an output record there are no pareto or band results to point at, so the dividers
    // are left out; the rows have then been written from the empty set.
    if (labels__emit_label_rows(s, labels, (int32_t)job->serve_first_row) && o)
        labels__emit_dividers(s, job->heading_kind, job->heading_signature, job->heading_rc < 0 ? -1 : 0, &o->pareto,
                              &o->heading, rec->band_names, job->head.arena);
    net_query_emit_close(s);
}

void host_serve_label_install(DbWorkerJob* head, void* context)
{
    (void)context;
    CHECK(head, "host_serve_label_install: job NULL");
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    // Dividers that did not go out are not sent: the next answer carries them (and the entry of a
    // participant that left while the job ran stays cleared).
    if (job->frames && !serve_frames_replay(&((const LabelServeRecord*)job->frames)->frames, job->serve_conn)) return;
    // Marked only after the frames were replayed and only when dividers were part of them; marking
    // earlier would hold back headings the participant did not receive.
    if (job->heading_kind != DB_LABELS_HEADING_NONE)
        host_serve_headings_mark(job->serve_conn, job->axis + 1, job->heading_signature, labels__now_ms());
}

// ---- Participant ----------------------------------------------------------------------------

static bool labels__names_current_map(const G3Context* ctx, const char* id)
{
    return !uuid_is_none(ctx->current_map_id) && strcmp(id, ctx->current_map_id) == 0;
}

// Opens a label stream on the participant. The echoed parameters say which map and window the host
// is answering; both are kept to judge the rows that follow. Storing the sequence number is what
// makes the rows and end handlers act.
void label_data_query_begin_axis(int32_t axis_wire, NetRb* echo, uint32_t seq)
{
    CHECK(seq != 0, "label_data_query_begin: seq must be non-zero");
    CHECK(echo, "label_data_query_begin: echo NULL");
    CHECK(axis_wire == 0 || axis_wire == 1, "label_data_query_begin: axis out of range");
    G3Context* ctx = g3_context();
    char id[LABEL_DATA_MAP_ID_CAP];
    int32_t start, end;
    uint64_t reserved;
    if (!net_rb_label_data_params(echo, id, &start, &end, &reserved)) return;
    if (!labels__names_current_map(ctx, id)) {
        // Sequence 0 means that no stream is open, so the rows and the end of an answer for a map
        // since left are passed over.
        ctx->label_stream_seq[axis_wire] = 0;
        return;
    }
    ctx->label_stream_seq[axis_wire] = seq;
    snprintf(s_label_streams.map_id[axis_wire], LABEL_DATA_MAP_ID_CAP, "%s", id);
    s_label_streams.window[axis_wire][0] = start;
    s_label_streams.window[axis_wire][1] = end;
    s_label_streams.staging[axis_wire].active = 0;
    s_label_streams.staging[axis_wire].count = 0;
}

// Installs one chunk of rows. A stream may come in several chunks: rows are applied as they are
// read, while dividers are only staged until the end handler runs.
void label_data_query_rows_axis(int32_t axis_wire, NetRb* rows, uint32_t count)
{
    CHECK(rows, "label_data_query_rows: reader NULL");
    CHECK(axis_wire == 0 || axis_wire == 1, "label_data_query_rows: axis out of range");
    G3Context* ctx = g3_context();
    if (ctx->label_stream_seq[axis_wire] == 0) return;
    int axis = axis_wire + 1;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    LabelDividerStaging* st = &s_label_streams.staging[axis_wire];
    const int32_t* w = s_label_streams.window[axis_wire];
    // The host's label states as a set, so each received label is one look-up.
    struct HeldKey {
        uint64_t key;
        uint8_t value;
    };
    HeldKey* held = nullptr;
    // Built once per chunk, so a label costs one set lookup instead of a walk over the whole
    // mirror.
    for (ptrdiff_t i = 0; i < arrlen(ctx->label_state_mirror); i++) hmput(held, ctx->label_state_mirror[i].label_hash, 1);
    // A row that does not read ends the chunk.
    auto read_chunk = [&] {
        for (uint32_t i = 0; i < count; i++) {
            uint8_t type;
            if (!net_rb_u8(rows, &type)) return;
            if (type == LABEL_ROW_TOTAL) {
                int32_t total;
                // A negative count of labels is no count: the chunk ends here.
                if (!net_rb_i32(rows, &total) || total < 0) return;
                labels__set_axis_total(ctx, axis, total);
            } else if (type == LABEL_ROW_LABEL) {
                int32_t index;
                uint64_t hash;
                char text[LABEL_TEXT_CAP];
                uint8_t non_matching;
                if (!net_rb_i32(rows, &index) || !net_rb_u64(rows, &hash) || !net_rb_str8(rows, text, sizeof text) ||
                    !net_rb_u8(rows, &non_matching))
                    return;
                // The host answers the window it was asked: a label elsewhere would grow the axis on
                // a peer's word alone.
                if (index < 0 || index < w[0] || index >= w[1]) continue;
                int64_t labels_now = axis == 1 ? ctx->row_label_count : ctx->col_label_count;
                // The total may lag behind the rows, and make_label would drop a slot past it.
                // Index 120 on an axis of 100 labels raises the count to 121. The window test
                // above bounds how far this can go.
                if ((int64_t)index >= labels_now) labels__set_axis_total(ctx, axis, (int64_t)index + 1);
                LabelItem item = {text, strlen(text), hash, 0.0, (uint8_t)(non_matching ? 1 : 0), index};
                make_label(ctx, axis, buf, &item, index);
                buf->needs_fetch = 0;
                ctx->window_installed = 1;
                // Sets or clears the mark, since a label that comes again may have lost its state
                // on the host in the meantime.
                set_label_has_state(axis, hash, hmgeti(held, hash) >= 0 ? 1 : 0);
            } else if (type == DIVIDER_ROW_HEAD) {
                uint8_t kind;
                uint64_t signature;
                if (!net_rb_u8(rows, &kind) || !net_rb_u64(rows, &signature)) return;
                st->active = 1;
                st->kind = kind;
                st->signature = signature;
                // A second head in the same stream starts the set again instead of adding to the
                // first.
                st->count = 0;
            } else if (type == DIVIDER_ROW_ENTRY) {
                char name[LABEL_TEXT_CAP];
                int32_t position;
                if (!net_rb_str8(rows, name, sizeof name) || !net_rb_i32(rows, &position) || !st->active) return;
                // The entry has already been read in full, so skipping it leaves the reader at the
                // next row. Entries past the capacity are dropped.
                if (st->count >= DIVIDER_ENTRIES_MAX) continue;
                memcpy(st->names[st->count], name, sizeof name);
                st->positions[st->count++] = position;
            } else {
                // The length of an unknown row cannot be told, so the reader could not find the
                // next one and the chunk ends.
                return;
            }
        }
    };
    // Reading sits in a lambda so that its many early returns lead back here and the set is still
    // freed.
    read_chunk();
    hmfree(held);
}

// The staged dividers of the axis become its generated headings when they were computed for the
// sort and filters it shows now and a generation is pending. A set that is stale, or whose bands
// are not in order, leaves the pending generation for a later answer.
static void labels__install_dividers(G3Context* ctx, int32_t axis_wire)
{
    LabelDividerStaging* st = &s_label_streams.staging[axis_wire];
    int axis = axis_wire + 1;
    if (!st->active || !labels__names_current_map(ctx, s_label_streams.map_id[axis_wire])) return;
    HostViewState* view = (HostViewState*)calloc(1, sizeof(HostViewState));
    CHECK(view, "label_data_query_end: out of memory");
    host_view_state_from_current_view(view, ctx);
    // The signature is computed from the view as it is now. If the participant changed its sort or
    // filters while the answer was on its way, the positions belong to another order and are not
    // used.
    bool current = st->signature == heading_divider_signature_of_view(view, axis_wire);
    // The sort is copied out before the view is freed, because the pareto headings below still
    // need its bands.
    SortSpec sort = axis_wire ? view->cols_sort : view->rows_sort;
    free(view);
    if (!current) return;
    const char* names[DIVIDER_ENTRIES_MAX];
    int64_t positions[DIVIDER_ENTRIES_MAX];
    for (int32_t i = 0; i < st->count; i++) {
        names[i] = st->names[i];
        positions[i] = st->positions[i];
    }
    // Band headings are placed by position, so an unordered list would put them under the wrong
    // labels. The test precedes heading_generate_consume, so the pending generation is not used up
    // by a bad set.
    if (st->kind == DIVIDER_KIND_BANDS && !heading_bands_valid(names, positions, st->count)) {
        fprintf(stderr, "WARN: label_data: the host's heading bands are out of order; none made\n");
        return;
    }
    if (!heading_generate_consume(axis)) return;
    // With a count of 0 no band headings are made, though the generation has been consumed. In the
    // pareto case a missing cut is passed as -1.
    if (st->kind == DIVIDER_KIND_BANDS && st->count > 0) generate_axis_headings(axis, names, positions, st->count);
    else if (st->kind == DIVIDER_KIND_PARETO)
        generate_pareto_headings_from_positions(axis, &sort, st->count > 0 ? positions[0] : -1,
                                                st->count > 1 ? positions[1] : -1);
    labels__set_view_sizes(ctx);
    axis_reapply_order_override(axis);
}

// Closes a stream. Headings come first because they change the slots of the labels; the staged
// edits and the manual order are applied on top. An answer without labels also ends here and
// counts as arrived, so an empty axis does not keep the map from opening.
void label_data_query_end_axis(int32_t axis_wire)
{
    CHECK(axis_wire == 0 || axis_wire == 1, "label_data_query_end: axis out of range");
    G3Context* ctx = g3_context();
    if (ctx->label_stream_seq[axis_wire] == 0) return;
    int axis = axis_wire + 1;
    // 1.
    labels__install_dividers(ctx, axis_wire);
    s_label_streams.staging[axis_wire].active = 0;
    s_label_streams.staging[axis_wire].count = 0;
    // 2.
    ctx->label_stream_seq[axis_wire] = 0;
    map_open_labels_arrived(ctx, axis);
    // 3.
    labels_apply_pending_overlay(axis);
    // Runs after the overlay, which can put inserted labels back and change the axis total.
    axis_reapply_order_override(axis);
    if (g_first_labels_hooks.sort_filter_on_first_labels) g_first_labels_hooks.sort_filter_on_first_labels(axis);
}

// Handles the host's notice that the labels of a map changed. A notice for a map other than the
// open one is ignored. Both axes are emptied and asked for again, and the map counts as not ready
// until they arrive.
void label_data_query_invalidate(NetRb* scope)
{
    CHECK(scope, "label_data_query_invalidate: scope NULL");
    G3Context* ctx = g3_context();
    char id[LABEL_DATA_MAP_ID_CAP];
    if (!net_rb_str8(scope, id, sizeof id) || !labels__names_current_map(ctx, id)) return;
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    lazy_label_buffer_clear(label_buffer_of_axis(2));
    // Streams under way still carry the old labels; with their number set to 0 their remaining
    // rows are ignored.
    ctx->label_stream_seq[0] = ctx->label_stream_seq[1] = 0;
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 1;
    ctx->map_ready = 0;
    // The same invalidation asks for the free cells again, which are fetched only once the map is
    // open: the labels' arrival alone cannot open it, so it settles as a newly opened map does.
    ctx->client_map_switch_ms = time_mono_now_ms();
    (void)net_client_send_label_window(ctx->current_map_id, 0, 0, 1, 0);
    (void)net_client_send_label_window(ctx->current_map_id, 1, 0, 1, 0);
}

void labels_register_query_kinds(void)
{
    // The registry is handed the addresses of these records, so they are static and outlive this
    // call. Each record fixes the axis in its callbacks, which lets both kinds share the same
    // handlers.
    static const NetQueryKind rows = {
        "label_data_row",
        0,
        [](uint32_t conn, NetRb* p, NetQueryEmit* out) { return label_data_query_serve(0, conn, p, out); },
        [](NetRb* echo, uint32_t seq) { label_data_query_begin_axis(0, echo, seq); },
        [](NetRb* r, uint32_t n) { label_data_query_rows_axis(0, r, n); },
        [](uint32_t) { label_data_query_end_axis(0); },
        [](uint8_t, NetRb*) { g3_context()->label_stream_seq[0] = 0; },
        label_data_query_invalidate,
    };
    static const NetQueryKind cols = {
        "label_data_col",
        0,
        [](uint32_t conn, NetRb* p, NetQueryEmit* out) { return label_data_query_serve(1, conn, p, out); },
        [](NetRb* echo, uint32_t seq) { label_data_query_begin_axis(1, echo, seq); },
        [](NetRb* r, uint32_t n) { label_data_query_rows_axis(1, r, n); },
        [](uint32_t) { label_data_query_end_axis(1); },
        [](uint8_t, NetRb*) { g3_context()->label_stream_seq[1] = 0; },
        label_data_query_invalidate,
    };
    net_query_register(LABEL_QUERY_ROWS, &rows);
    net_query_register(LABEL_QUERY_COLS, &cols);
}


// Wires the label windows into the layers that call them through hook tables. It has to run before
// those layers use the windows. The selection hooks are set separately by
// label_selection_register_hooks.
void labels_register_hooks(void)
{
    labels__ensure_ready();
    g_label_data_query_hooks.net_client_send_label_window = net_client_send_label_window;
    // The buffers as the outline sees them.
    g_outline_labels_hooks.label_at_slot = labels__label_at_slot;
    g_outline_labels_hooks.label_with_hash = labels__label_with_hash;
    g_outline_labels_hooks.resident_labels = labels__resident;
    g_outline_labels_hooks.relayout = labels__relayout;
    g_outline_labels_hooks.original_index_bump = labels__original_index_bump;
    g_outline_labels_hooks.apply_pending_overlay = labels_apply_pending_overlay;
    g_outline_labels_hooks.status_set = labels__status_set;
    // What the map layer asks of the label windows.
    g_labels_hooks.label_slot_with_hash = [](int axis, uint64_t hash, int32_t* out_slot) {
        const Label* l = get_label_with_hash(axis, hash);
        // The map layer takes 32-bit slots, so a label beyond that range is reported as not found
        // instead of being cut to a wrong slot.
        if (!l || l->index > INT32_MAX) return false;
        *out_slot = (int32_t)l->index;
        return true;
    };
    g_labels_hooks.lazy_label_buffer_clear = [](int axis) { lazy_label_buffer_clear(label_buffer_of_axis(axis)); };
    g_labels_hooks.maps_prefetch_initial_labels = maps_prefetch_initial_labels;
    // The map is switched or closed: what the windows counted belongs to it.
    g_labels_hooks.reset_label_view_caches = [] {
        G3Context* ctx = g3_context();
        for (int axis = 1; axis <= 2; axis++) {
            labels__window_drop(axis);
            // The next map has not been counted yet, and the old total would place staged inserts
            // at slots of the map just left.
            s_labels.db_total[axis] = 0;
        }
        ctx->row_label_count = ctx->col_label_count = 0;
    };
    g_labels_hooks.label_view_ranges_reset = [] {
        G3Context* ctx = g3_context();
        ctx->rows_start = ctx->rows_end = -1;
        ctx->cols_start = ctx->cols_end = -1;
        labels__window_drop(1);
        labels__window_drop(2);
    };
    g_labels_hooks.label_state_marks_clear = [] {
        hmfree(s_labels.has_state[1]);
        hmfree(s_labels.has_state[2]);
    };
    g_labels_hooks.outline_gaps_clear = labels__gaps_clear;
    g_labels_hooks.label_index_drop = labels__window_drop;
    g_view_hooks.serve_headings_reset = host_serve_headings_reset;
    // The current-state record's per-frame axis steps.
    G3Hooks h = g3_hooks();
    // `h` starts as a copy of the hooks already set, so the fields not assigned here keep their
    // callbacks when the record is written back.
    h.axis_slot_count = [](G3Context*, int axis) { return axis_outline(axis)->total_items; };
    h.ensure_map_labels_loaded = [](G3Context* ctx, int axis, int64_t start, int64_t end) {
        ensure_map_labels_loaded(axis, ctx, ctx->current_workspace_id, ctx->current_map_id, start, end);
    };
    h.outline_update_gaps = [](G3Context*, int axis, int64_t start, int64_t end) {
        (void)outline_update_gaps(axis, axis_outline(axis), start, end);
    };
    g3_set_hooks(&h);
}

// ---- Host: the heading dividers sent to each participant ------------------------------------
// One entry per connection and axis (key connection x 2 + axis - 1, 0 free): the signature of the
// dividers last sent and when, so that a window asked for again at once does not carry them again.

static struct {
    uint64_t key;
    uint64_t signature;
    double sent_ms;
} s_divider_sends[DIVIDER_SENDS_MAX];
static bool s_divider_sends_full_warned;

static uint64_t labels__divider_key(uint32_t conn, int axis)
{
    CHECK(conn != 0, "host_serve_headings: conn 0");
    labels__check_axis(axis, "host_serve_headings: invalid axis");
    // Connection 1 gives keys 2 and 3, connection 2 gives 4 and 5. Connection 0 is refused, so no
    // key is 0, which marks a free entry.
    return (uint64_t)conn * 2 + (uint64_t)(axis - 1);
}

// True only when the last set sent had the same signature and is younger than DIVIDER_RESEND_MS. A
// changed sort gives another signature and is sent at once.
bool host_serve_headings_recent(uint32_t conn, int axis, uint64_t signature, double now_ms)
{
    uint64_t key = labels__divider_key(conn, axis);
    for (const auto& e : s_divider_sends)
        if (e.key == key) return e.signature == signature && now_ms - e.sent_ms < (double)DIVIDER_RESEND_MS;
    return false;
}

// Records a send. The table is searched for the connection's own entry first and for a free one
// only after that, so a connection and axis do not end up with two entries.
void host_serve_headings_mark(uint32_t conn, int axis, uint64_t signature, double now_ms)
{
    uint64_t key = labels__divider_key(conn, axis);
    int32_t at = -1;
    for (int32_t i = 0; i < DIVIDER_SENDS_MAX && at < 0; i++)
        if (s_divider_sends[i].key == key) at = i;
    for (int32_t i = 0; i < DIVIDER_SENDS_MAX && at < 0; i++)
        if (s_divider_sends[i].key == 0) at = i;
    // Entries go when their participants leave; should they not, the dividers are only sent
    // every time instead of once.
    if (at < 0) {
        if (!s_divider_sends_full_warned)
            fprintf(stderr, "host_serve_headings_mark: all %d divider entries taken; heading dividers are sent with "
                            "every label answer\n", (int)DIVIDER_SENDS_MAX);
        s_divider_sends_full_warned = true;
        return;
    }
    s_divider_sends[at] = {key, signature, now_ms};
}

// Frees the entries of both axes, so a later participant with the same connection number is sent
// its headings anew and the table does not fill up.
void host_serve_headings_reset(uint32_t conn)
{
    CHECK(conn != 0, "host_serve_headings_reset: conn 0");
    for (auto& e : s_divider_sends)
        if (e.key == (uint64_t)conn * 2 || e.key == (uint64_t)conn * 2 + 1) e = {};
}

// ---- Testing -------------------------------------------------------------------------------

void labels_testing_set_clock(double ms)
{
    s_labels.clock_set = true;
    s_labels.clock_ms = ms;
}

void labels_testing_reset(void)
{
    // The maps are freed before the memory is zeroed, since zeroing would lose the pointers to
    // them. Zeroing also gives up the test clock and the lowered bound, and the sentinels are then
    // written again.
    for (int axis = 1; axis <= 2; axis++) hmfree(s_labels.has_state[axis]);
    hmfree(s_labels.state_keys);
    memset(&s_labels, 0, sizeof s_labels);
    memset(s_divider_sends, 0, sizeof s_divider_sends);
    memset(&s_label_streams, 0, sizeof s_label_streams);
    s_divider_sends_full_warned = false;
    labels__ensure_ready();
}

// A value of 0 or less brings back MAX_RESIDENT_LABELS in make_label.
void labels_testing_set_resident_cap(int64_t cap) { s_labels.resident_cap = cap; }

uint64_t labels_testing_requests(int axis)
{
    labels__check_axis(axis, "labels_testing_requests: invalid axis");
    return s_labels.requests[axis];
}

// =============================================================================================
// [SECTION] Label selection and label operations
// =============================================================================================

namespace {

struct SelectedHeading {
    Uuid id;
};

}  // namespace

// The selection belongs to one axis at a time. Headings stand for their whole section, including
// labels that are not resident, while the explicit set holds single labels by hash. Both survive
// eviction; the `selected` flag in a label is a copy of this for drawing.
static struct {
    int32_t axis;  // 0 none, 1 rows, 2 columns
    int32_t mode;
    SelectedHeading* headings[3];   // per axis 1, 2: stb_ds, in selection order
    HashSetEntry* explicit_set[3];  // per axis 1, 2
} s_selection;

static int64_t labels__selected_heading_pos(int axis, const char* id)
{
    for (int64_t i = 0; i < arrlen(s_selection.headings[axis]); i++)
        if (uuid_equals(s_selection.headings[axis][i].id, id)) return i;
    return -1;
}

// Gives up the claim once neither headings nor explicit labels are left, so the other axis can be
// selected. A claim held by the other axis is not touched.
static void labels__release_axis_when_empty(int axis)
{
    if (arrlen(s_selection.headings[axis]) == 0 && hmlen(s_selection.explicit_set[axis]) == 0 &&
        s_selection.axis == axis)
        s_selection.axis = 0;
}

// The slots [first, end) of the section under the heading at `pos` of the outline's list.
static void labels__section(const Outline* o, int64_t pos, int64_t* first, int64_t* end)
{
    // A section ends at the next heading of the same or a higher rank. With headings at slots 0, 5
    // and 9 and levels 0, 1 and 0, the first covers [1, 9), the second [6, 9) and the third runs
    // from 10 to the end of the outline.
    const Heading* h = &o->headings[pos];
    *first = h->idx + 1;
    *end = o->total_items;
    for (int64_t k = pos + 1; k < arrlen(o->headings); k++) {
        if (o->headings[k].level <= h->level) {
            *end = o->headings[k].idx;
            break;
        }
    }
}

static int64_t labels__outline_heading_pos(int axis, const char* id)
{
    const Outline* o = labels__outline(axis);
    for (int64_t i = 0; i < arrlen(o->headings); i++)
        if (uuid_equals(o->headings[i].id, id)) return i;
    return -1;
}

// Adds or removes one label. While the other axis holds the selection the call does nothing, which
// keeps rows and columns from being selected together.
void toggle_explicit_label_selection(int axis, uint64_t hash)
{
    labels__check_axis(axis, "toggle_explicit_label_selection: invalid axis");
    CHECK(hash != 0, "toggle_explicit_label_selection: hash is 0");
    // 1.
    if (s_selection.axis != 0 && s_selection.axis != axis) return;
    // May be NULL: the hash is recorded even when the label is not resident, and make_label sets
    // the flag when it arrives.
    Label* l = (Label*)get_label_with_hash(axis, hash);
    if (hmgeti(s_selection.explicit_set[axis], hash) < 0) {
        // 2.
        if (s_selection.axis == 0) s_selection.axis = axis;
        hmput(s_selection.explicit_set[axis], hash, 1);
        if (l) l->selected = 1;
        return;
    }
    // 3.
    (void)hmdel(s_selection.explicit_set[axis], hash);
    // A label taken out of the explicit set still shows as selected when a selected heading covers
    // it.
    if (l) l->selected = is_label_at_index_selected(axis, l->index) ? 1 : 0;
    labels__release_axis_when_empty(axis);
}

// Despite its name this toggles: a heading already selected is taken out again. The heading's id
// is stored and not its slots, so labels that become resident later are covered too; the flags of
// those already resident are rewritten at the end.
void select_all_labels_under_heading(int axis, const char* heading_id)
{
    labels__check_axis(axis, "select_all_labels_under_heading: invalid axis");
    CHECK(heading_id && !uuid_is_none(heading_id), "select_all_labels_under_heading: heading_id is uuid_null()");
    // 1.
    if (s_selection.axis != 0 && s_selection.axis != axis) return;
    uint8_t mark = 0;
    int64_t at = labels__selected_heading_pos(axis, heading_id);
    if (at >= 0) {
        // 2.
        arrdel(s_selection.headings[axis], at);
        labels__release_axis_when_empty(axis);
    } else {
        // 3.
        if (s_selection.axis == 0) s_selection.axis = axis;
        SelectedHeading h = {};
        uuid_set(h.id, heading_id);
        arrput(s_selection.headings[axis], h);
        mark = 1;
    }
    // 4.
    int64_t pos = labels__outline_heading_pos(axis, heading_id);
    // The heading is no longer in the outline. Its entry in the selection has been toggled, but
    // there is no section whose labels could be marked.
    if (pos < 0) return;
    int64_t first = 0, end = 0;
    labels__section(labels__outline(axis), pos, &first, &end);
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        Label* l = &buf->by_slot[i].value;
        if (l->index >= first && l->index < end) l->selected = mark;
    }
}

// Answers from the heading that find_heading_for_index gives for the slot, so it works for slots
// whose label is not resident. With no heading selected it returns before that lookup.
bool is_label_at_index_selected(int axis, int64_t slot)
{
    labels__check_axis(axis, "is_label_at_index_selected: invalid axis");
    if (slot < 0 || arrlen(s_selection.headings[axis]) == 0) return false;
    const Heading* h = find_heading_for_index(axis, slot);
    return h && labels__selected_heading_pos(axis, h->id) >= 0;
}

bool is_label_selected_combined(int axis, int64_t slot, uint64_t hash)
{
    labels__check_axis(axis, "is_label_selected_combined: invalid axis");
    return is_label_at_index_selected(axis, slot) || (hash != 0 && hmgeti(s_selection.explicit_set[axis], hash) >= 0);
}

bool has_selection(int axis)
{
    labels__check_axis(axis, "has_selection: invalid axis");
    return arrlen(s_selection.headings[axis]) > 0 || hmlen(s_selection.explicit_set[axis]) > 0;
}

int selection_claimed_axis(void) { return s_selection.axis; }

int selection_mode(void) { return s_selection.mode; }

void set_selection_mode(int mode) { s_selection.mode = mode; }

// Compares instead of subtracting, because the difference of two 64-bit slots may not fit the int
// that qsort expects.
static int labels__by_slot(const void* a, const void* b)
{
    int64_t x = ((const Label*)a)->index, y = ((const Label*)b)->index;
    return (x > y) - (x < y);
}

// Returns a new stb_ds array that the caller frees, or NULL when nothing was found. Labels of
// selected headings come first, section by section in slot order, then the explicit ones. Labels
// that are not resident are left out.
uint64_t* collect_selected_labels_for_groups(int axis)
{
    labels__check_axis(axis, "collect_selected_labels_for_groups: invalid axis");
    uint64_t* out = nullptr;
    HashSetEntry* seen = nullptr;
    auto add = [&](uint64_t hash) {
        // A label can be under a selected heading, under a nested selected one and in the explicit
        // set at once; it is listed at its first appearance only.
        if (hash == 0 || hmgeti(seen, hash) >= 0) return;
        hmput(seen, hash, 1);
        arrput(out, hash);
    };
    const Outline* o = labels__outline(axis);
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // 1. The sections' resident labels, walked through the resident labels (a section may span
    // far more slots than are resident).
    for (int64_t k = 0; k < arrlen(s_selection.headings[axis]); k++) {
        int64_t pos = labels__outline_heading_pos(axis, s_selection.headings[axis][k].id);
        if (pos < 0) continue;
        int64_t first = 0, end = 0;
        labels__section(o, pos, &first, &end);
        Label* in = nullptr;
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
            const Label* l = &buf->by_slot[i].value;
            if (l->index >= first && l->index < end && l->hash != 0) arrput(in, *l);
        }
        if (arrlen(in) > 1) qsort(in, (size_t)arrlen(in), sizeof(Label), labels__by_slot);
        for (ptrdiff_t i = 0; i < arrlen(in); i++) add(in[i].hash);
        arrfree(in);
    }
    // 2.
    for (ptrdiff_t i = 0; i < hmlen(s_selection.explicit_set[axis]); i++) {
        uint64_t hash = s_selection.explicit_set[axis][i].key;
        if (get_label_with_hash(axis, hash)) add(hash);
    }
    hmfree(seen);
    return out;
}

// Replaces the heading selection by the labels it stands for. Operations that move labels need
// this, because a label that crosses a heading would otherwise leave the selection. Without
// selected headings nothing changes.
void selection_expand_headings_to_labels(int axis, const uint64_t* hashes, int64_t count)
{
    labels__check_axis(axis, "selection_expand_headings_to_labels: invalid axis");
    if (arrlen(s_selection.headings[axis]) == 0) return;
    if (s_selection.axis == 0) s_selection.axis = axis;
    for (int64_t i = 0; i < count; i++)
        if (hashes[i] != 0) hmput(s_selection.explicit_set[axis], hashes[i], 1);
    arrfree(s_selection.headings[axis]);
}

// Empties the selection of both axes, clears the flags in the buffers to match and releases the
// axis claim. The selection mode is kept.
void clear_label_selection(void)
{
    for (int axis = 1; axis <= 2; axis++) {
        arrfree(s_selection.headings[axis]);
        hmfree(s_selection.explicit_set[axis]);
        LazyLabelBuffer* buf = label_buffer_of_axis(axis);
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) buf->by_slot[i].value.selected = 0;
    }
    s_selection.axis = 0;
}

// The collected hashes of the axis ordered by their resident labels' slots; the heading
// selection becomes explicit first. NULL when nothing is selected.
static uint64_t* labels__selection_by_slot(int axis, bool descending)
{
    uint64_t* hashes = collect_selected_labels_for_groups(axis);
    if (!hashes) return nullptr;
    selection_expand_headings_to_labels(axis, hashes, arrlen(hashes));
    // Works on copies so that sorting does not disturb the buffer. Callers get hashes and not
    // slots, because slots change while they move labels.
    Label* resident = nullptr;
    for (ptrdiff_t i = 0; i < arrlen(hashes); i++)
        if (const Label* l = get_label_with_hash(axis, hashes[i])) arrput(resident, *l);
    if (arrlen(resident) > 1) qsort(resident, (size_t)arrlen(resident), sizeof(Label), labels__by_slot);
    arrsetlen(hashes, 0);
    for (ptrdiff_t i = 0; i < arrlen(resident); i++)
        arrput(hashes, resident[descending ? arrlen(resident) - 1 - i : i].hash);
    arrfree(resident);
    return hashes;
}

static bool labels__in(const uint64_t* hashes, uint64_t hash)
{
    for (ptrdiff_t i = 0; i < arrlen(hashes); i++)
        if (hashes[i] == hash) return true;
    return false;
}

static void labels__after_move(int axis, uint64_t hash, bool passed_heading)
{
    set_label_italic(axis, hash, 1);
    if (passed_heading) refresh_buffer_original_indices(axis);
}

// Handles the selected labels from the lowest slot up, so the front of a block moves before those
// behind it. At the top edge a block keeps its shape: with slots 0 and 1 selected, 0 cannot move
// and 1 finds a selected label above it and stays.
void shift_all_selected_labels_up(int axis)
{
    labels__check_axis(axis, "shift_all_selected_labels_up: invalid axis");
    uint64_t* hashes = labels__selection_by_slot(axis, false);
    for (ptrdiff_t i = 0; i < arrlen(hashes); i++) {
        const Label* l = get_label_with_hash(axis, hashes[i]);
        if (!l || l->index <= 0) continue;
        int64_t s = l->index;
        const Label* above = get_label_with_index(axis, s - 1);
        bool heading_above = outline_get_item_type(axis, s - 1) == OUTLINE_ITEM_HEADING;
        // A heading above is no obstacle, since passing it moves the label into the section
        // before; only another selected label holds this one back.
        if (!heading_above && above && labels__in(hashes, above->hash)) continue;
        if (shift_label_up(axis, s)) labels__after_move(axis, hashes[i], heading_above);
    }
    arrfree(hashes);
}

// Mirror of the upward move, from the highest slot down. With 10 slots and 8 and 9 selected, 9 is
// at the end and 8 finds a selected label below it, so both stay.
void shift_all_selected_labels_down(int axis)
{
    labels__check_axis(axis, "shift_all_selected_labels_down: invalid axis");
    uint64_t* hashes = labels__selection_by_slot(axis, true);
    int64_t total = labels__outline(axis)->total_items;
    for (ptrdiff_t i = 0; i < arrlen(hashes); i++) {
        const Label* l = get_label_with_hash(axis, hashes[i]);
        if (!l || l->index + 1 >= total) continue;
        int64_t s = l->index;
        const Label* below = get_label_with_index(axis, s + 1);
        bool heading_below = outline_get_item_type(axis, s + 1) == OUTLINE_ITEM_HEADING;
        if (!heading_below && below && labels__in(hashes, below->hash)) continue;
        if (shift_label_down(axis, s)) labels__after_move(axis, hashes[i], heading_below);
    }
    arrfree(hashes);
}

void add_headings_above_selected_labels(int axis)
{
    labels__check_axis(axis, "add_headings_above_selected_labels: invalid axis");
    // From the bottom up: a heading pushes only the labels after it, so the slots still to be
    // handled stay valid.
    uint64_t* hashes = labels__selection_by_slot(axis, true);
    for (ptrdiff_t i = 0; i < arrlen(hashes); i++)
        if (const Label* l = get_label_with_hash(axis, hashes[i])) (void)heading_insert_at(axis, l->index, "");
    arrfree(hashes);
}

void reset_all_selected_labels(int axis)
{
    labels__check_axis(axis, "reset_all_selected_labels: invalid axis");
    // The hashes are copied first, so the loop does not depend on the set while the calls below
    // reorder the axis.
    uint64_t* copy = nullptr;
    for (ptrdiff_t i = 0; i < hmlen(s_selection.explicit_set[axis]); i++)
        arrput(copy, s_selection.explicit_set[axis][i].key);
    for (ptrdiff_t i = 0; i < arrlen(copy); i++) {
        reset_label_with_hash(axis, copy[i]);
        set_label_italic(axis, copy[i], 0);
        refresh_buffer_original_indices(axis);
    }
    arrfree(copy);
}

// With no override left the re-sort has nothing to do, yet labels moved earlier still sit away
// from their natural slots: they go back to them.
static void labels__return_to_natural_slots(int axis)
{
    if (order_override_count(axis) != 0) return;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    const Outline* o = labels__outline(axis);
    OutlineLabelPlace* places = nullptr;
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        const Label* l = &buf->by_slot[i].value;
        if (l->db_index < 0) continue;
        int64_t natural = db_to_visual_index(axis, l->db_index);
        // A natural slot past the outline's end is no place to move to, so such a label stays. The
        // relayout takes the rest in one step, because two labels may swap places.
        if (natural < o->total_items && natural != l->index) arrput(places, (OutlineLabelPlace{l->index, natural, 0}));
    }
    if (arrlen(places) > 0) labels__relayout(axis, places, arrlen(places), buf->lo, buf->hi);
    arrfree(places);
}

// Takes back one label's manual move. A label without an override is left alone and the map is not
// marked as changed. The override is reset first, then the axis is laid out again from what
// remains, and the return to natural slots covers the case where nothing remains.
void reset_label_with_hash(int axis, uint64_t hash)
{
    labels__check_axis(axis, "reset_label_with_hash: invalid axis");
    CHECK(hash != 0, "reset_label_with_hash: hash is 0");
    if (!find_override(axis, hash)) return;
    record_order_override(axis, hash, 0, 0, 0);
    if (Label* l = (Label*)get_label_with_hash(axis, hash)) l->italic = 0;
    axis_reapply_order_override(axis);
    labels__return_to_natural_slots(axis);
    g3_mark_current_map_dirty();
}

void set_label_italic(int axis, uint64_t hash, uint8_t flag)
{
    labels__check_axis(axis, "set_label_italic: invalid axis");
    CHECK(hash != 0, "set_label_italic: hash is 0");
    // Setting the flag may need room for a further override; clearing is let through without this
    // test.
    if (flag && !label_shift_room(axis, hash)) return;
    // 1.
    if (Label* l = (Label*)get_label_with_hash(axis, hash)) {
        // A staged insert has no place in the database order yet, so no override is recorded for
        // it.
        if (l->db_index < 0) return;
        l->italic = flag ? 1 : 0;
    }
    // 2.
    const OrderOverride* ov = find_override(axis, hash);
    // record_order_override writes order and italic together, so an existing order is read first
    // and passed through; otherwise changing the style would undo the move. This also works for a
    // label that is not resident.
    record_order_override(axis, hash, ov ? ov->order_key : 0, ov ? ov->has_order : 0, flag ? 1 : 0);
}

// Computes the natural slot of resident labels again after headings or moves changed it. Shifts
// are stored under the natural slot, so an entry has to move to the new key together with its
// label.
void refresh_buffer_original_indices(int axis)
{
    labels__check_axis(axis, "refresh_buffer_original_indices: invalid axis");
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    int64_t total = labels__outline(axis)->total_items;
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        Label* l = &buf->by_slot[i].value;
        if (l->db_index < 0) continue;
        int64_t natural = db_to_visual_index(axis, l->db_index);
        // A label whose natural slot lies past the outline has none at present, which -1 records;
        // its shift is then left where it is.
        if (natural >= total) natural = -1;
        if (natural == l->original_index) continue;
        int64_t old = l->original_index;
        l->original_index = natural;
        const SlotShift* s = old >= 0 ? get_shift(axis, old) : nullptr;
        if (s && natural >= 0) {
            // The shift is copied before its entry is removed, because `s` points into the store
            // that the removal changes.
            SlotShift keep = *s;
            slot_shift_remove(axis, old);
            update_shift(axis, natural, keep.target, keep.hash, keep.italic);
        }
    }
}

static bool labels__blank(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only; other bytes, including those of multi-byte characters, are compared as
// they are.
static char labels__fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Trims blanks and tabs at both ends: [*out_begin, *out_begin + return).
static size_t labels__trimmed(const char* s, size_t n, const char** out_begin)
{
    while (n > 0 && labels__blank(*s)) s++, n--;
    while (n > 0 && labels__blank(s[n - 1])) n--;
    *out_begin = s;
    return n;
}

// Compares after trimming blanks and tabs and without regard to ASCII case, so " Total" equals
// "total". Only resident labels are searched, so false does not prove that the value is absent
// from the axis. Pass the hash of the label being edited to leave it out, or 0 to leave out none
// with a hash.
bool label_value_exists_on_axis_except(int axis, const char* text, uint64_t skip_hash)
{
    labels__check_axis(axis, "label_value_exists_on_axis_except: invalid axis");
    CHECK(text, "label_value_exists_on_axis_except: text NULL");
    const char* want = nullptr;
    size_t wn = labels__trimmed(text, strlen(text), &want);
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        const Label* l = &buf->by_slot[i].value;
        if (l->hash == 0 || l->hash == skip_hash) continue;
        const char* have = nullptr;
        size_t hn = labels__trimmed(l->text.buffer, l->text.length, &have);
        if (hn != wn) continue;
        size_t k = 0;
        while (k < wn && labels__fold(have[k]) == labels__fold(want[k])) k++;
        if (k == wn) return true;
    }
    return false;
}

// Returns the number in "<prefix> <number>" and 0 for anything else. With prefix "Row", "Row 12"
// gives 12, while "Row", "Row12", "Row 1a" and "Row 0" give 0.
int32_t label_default_suffix_number(const char* prefix, const char* text)
{
    CHECK(prefix, "label_default_suffix_number: prefix NULL");
    CHECK(text, "label_default_suffix_number: text NULL");
    size_t p = strlen(prefix);
    // A text shorter than the prefix already differs at its terminator, so text[p] is read only
    // when the whole prefix matched.
    if (strncmp(text, prefix, p) != 0 || text[p] != ' ') return 0;
    const char* d = text + p + 1;
    if (*d == 0) return 0;
    int64_t n = 0;
    for (; *d; d++) {
        if (*d < '0' || *d > '9') return 0;
        n = n * 10 + (*d - '0');
        // Tested after each digit, so a long run of digits stops here before it can overflow `n`.
        if (n > LABEL_SUFFIX_NUMBER_MAX) return 0;
    }
    return n >= 1 ? (int32_t)n : 0;
}

// Connects the selection to the layers that reach it through hooks. This file's own
// labels__selected goes through the same table, so labels installed before this call are not
// marked as selected.
void label_selection_register_hooks(void)
{
    g_label_selection_hooks.clear_label_selection = clear_label_selection;
    g_label_selection_hooks.is_label_selected = is_label_selected_combined;
    g_labels_hooks.has_selection = has_selection;
    g_labels_hooks.selection_claimed_axis = selection_claimed_axis;
    g_labels_hooks.selection_mode = selection_mode;
    g_labels_hooks.set_selection_mode = set_selection_mode;
    g_labels_hooks.set_label_italic = set_label_italic;
    g_labels_hooks.shift_all_selected_labels_up = shift_all_selected_labels_up;
    g_labels_hooks.shift_all_selected_labels_down = shift_all_selected_labels_down;
    g_labels_hooks.reset_label_with_hash = reset_label_with_hash;
    g_labels_hooks.reset_all_selected_labels = reset_all_selected_labels;
    g_labels_hooks.add_headings_above_selected_labels = add_headings_above_selected_labels;
    g_labels_hooks.select_all_labels_under_heading = select_all_labels_under_heading;
}
