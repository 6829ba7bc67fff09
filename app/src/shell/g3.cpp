/*
 * Keeps the one shared context of the open map and drives its frame: finished jobs are collected,
 * visible row and column ranges are computed from the view, and hooks then load labels and cells
 * for them. Setters for style, filters, columns and sorts store a copy and count a view change,
 * which also advances the sequence a participant keeps for its host. The same static record tracks
 * unanswered requests to the host and the progress of one save batch. Other modules are reached
 * through function tables whose slots may be empty, so calls test the slot first. The
 * pending-request functions take a lock; the other state has none.
 */
#include "shell/g3.h"
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net.h"

#include "collab/qel_net_gns_testing.h"
#include "core/time_mono.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "shell/g3_testing.h"
#include "states/states_testing.h"
#include "storage/qel_db_datadir.h"
#include "storage/qel_db_worker.h"

#include <stb/stb_ds.h>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(g3, "app/src/shell/g3.cpp")

struct G3PendingSlot {
    uint32_t correlation_id;  // 0 = free
    uint8_t kind;
    // Filled with zeros past the parked size, so a taker may copy out more bytes than were parked.
    uint8_t payload[G3_PENDING_PAYLOAD_CAP];
};

// Starts as zeros, which is not a valid empty state for the ranges and windows in ctx; g3_context
// sets those on first use, guarded by ctx_ready.
static struct {
    G3Context ctx;
    bool ctx_ready;
    G3Hooks hooks;
    uint64_t view_revision;
    uint8_t save_in_progress;
    G3PendingSlot pending[NET_PENDING_REQS_MAX];
    bool pending_full_warned;  // one warning per spell of a full table
    G3SaveBatch save_batch;
} s_g3;

// Upload threads park and take requests too. Kept outside s_g3, which a test reset zeroes whole.
static std::mutex s_g3_pending_lock;  // guards s_g3.pending and s_g3.pending_full_warned

// The pair -1, -1 is also what frame_update_axis reports when no slot is visible, so readers have
// one form of "nothing" to test for.
static void g3__clear_ranges(G3Context* ctx)
{
    ctx->rows_start = ctx->rows_end = -1;
    ctx->cols_start = ctx->cols_end = -1;
}

// An empty label window: nothing installed, nothing asked for, a fetch owed.
static void g3__empty_label_window(LazyLabelBuffer* b)
{
    // The bounds are inverted on purpose: with lo at the maximum and hi at the minimum no slot
    // lies inside. Plain zeros would read as a window touching slot 0.
    b->lo = b->window_lo = INT64_MAX;
    b->hi = b->window_hi = INT64_MIN;
    b->needs_fetch = 1;
}

// Reach the context through this call rather than through s_g3.ctx, because the first call, and
// the first one after a test reset, has to replace the zeroed ranges with proper empty ones.
G3Context* g3_context(void)
{
    if (!s_g3.ctx_ready) {
        g3__clear_ranges(&s_g3.ctx);
        g3__empty_label_window(&s_g3.ctx.row_labels);
        g3__empty_label_window(&s_g3.ctx.col_labels);
        s_g3.ctx.cells.row_lo = s_g3.ctx.cells.col_lo = INT64_MAX;
        s_g3.ctx.cells.row_hi = s_g3.ctx.cells.col_hi = INT64_MIN;
        s_g3.ctx_ready = true;
    }
    return &s_g3.ctx;
}

// ---- Hooks ---------------------------------------------------------------------------------

void g3_set_hooks(const G3Hooks* hooks)
{
    OS_CHECK(g3_fatal, hooks, "g3_set_hooks: hooks NULL");
    s_g3.hooks = *hooks;
}

// Returns a copy. To change one slot, edit the copy and hand the whole table back to g3_set_hooks,
// which overwrites every slot.
G3Hooks g3_hooks(void) { return s_g3.hooks; }

void g3_request_frame_in(double seconds)
{
    if (s_g3.hooks.request_frame_in) s_g3.hooks.request_frame_in(seconds);
}

// Without the hook no map counts as existing, so update_view clears map_ready and stops before it
// asks for labels or cells.
static bool g3__map_exists(G3Context* ctx, const char* map_id)
{
    return s_g3.hooks.does_map_exist && s_g3.hooks.does_map_exist(ctx, map_id);
}

static bool g3__is_client(G3Context*) { return net_role() == NET_ROLE_CLIENT; }

// ---- Accessors -----------------------------------------------------------------------------

const char* g3_local_user_id(void) { return g3_context()->local_user_id; }

// This is the live buffer, not a copy. Text written straight into it skips the repair of cut
// characters and the database write that g3_set_local_display_name does.
char* g3_local_display_name(void) { return g3_context()->local_display_name; }

void g3_set_local_display_name(const char* name)
{
    G3Context* ctx = g3_context();
    snprintf(ctx->local_display_name, sizeof ctx->local_display_name, "%s", name ? name : "");
    // A cut inside a multi-byte character would store invalid text: drop its leading bytes.
    size_t n = strlen(ctx->local_display_name);
    // Only a name that did not fit needs repair; one that fitted is kept byte for byte.
    if (name && strlen(name) > n) {
        size_t end = n;
        while (end > 0 && ((unsigned char)ctx->local_display_name[end - 1] & 0xC0) == 0x80) end--;
        // The loop above stepped back over continuation bytes, so end - 1 is now the lead byte.
        // Example: a three-byte character cut after E2 82 has lead E2, which wants 3 bytes, but n
        // - (end - 1) is 2, so the string is ended at E2. If all 3 bytes had fitted, the character
        // would stay.
        if (end > 0 && ((unsigned char)ctx->local_display_name[end - 1] & 0x80)) {
            unsigned char lead = (unsigned char)ctx->local_display_name[end - 1];
            size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (n - (end - 1) < want) ctx->local_display_name[end - 1] = 0;
        }
    }
    // With no database open the name lives in the context only.
    if (ctx->db) db_identity_set_display_name(ctx->db, ctx->local_display_name);
}

void g3_mark_current_map_dirty(void)
{
    G3Context* ctx = g3_context();
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    // While the save flag is up this returns before either hook or save_needed is touched, so a
    // call made during a save leaves no mark.
    if (s_g3.save_in_progress) return;
    if (s_g3.hooks.set_map_dirty) s_g3.hooks.set_map_dirty(ctx, ctx->current_workspace_id, ctx->current_map_id);
    ctx->save_needed = 1;
    if (s_g3.hooks.set_canvas_unsaved) s_g3.hooks.set_canvas_unsaved(true);
}

void g3_set_save_in_progress(bool on) { s_g3.save_in_progress = on ? 1 : 0; }

bool g3_save_in_progress(void) { return s_g3.save_in_progress != 0; }

// ---- Saves that failed ---------------------------------------------------------------------

static struct {
    char id[G3_SAVE_PROBLEMS_MAX][40];
    char text[G3_SAVE_PROBLEMS_MAX][G3_SAVE_PROBLEM_TEXT];
    int count;  // entries 0..count-1, oldest first
} s_save_problems;

// Compares 39 characters, as many as a 40-byte slot can hold before its terminator, so an id that
// was shortened when stored still finds its own entry.
static int g3__save_problem_find(const char* item_id)
{
    for (int i = 0; i < s_save_problems.count; i++)
        if (strncmp(s_save_problems.id[i], item_id, sizeof s_save_problems.id[i] - 1) == 0) return i;
    return -1;
}

// Moves the later entries down one place instead of swapping in the last, because the order from
// oldest to newest decides which text is shown and which entry is given up. The index must be that
// of a live entry.
static void g3__save_problem_drop(int i)
{
    for (int k = i + 1; k < s_save_problems.count; k++) {
        memcpy(s_save_problems.id[k - 1], s_save_problems.id[k], sizeof s_save_problems.id[k]);
        memcpy(s_save_problems.text[k - 1], s_save_problems.text[k], sizeof s_save_problems.text[k]);
    }
    s_save_problems.count--;
}

void g3_save_problem_report(const char* item_id, const char* text)
{
    OS_CHECK(g3_fatal, item_id && text, "g3_save_problem_report: NULL argument");
    int i = g3__save_problem_find(item_id);
    // Decided before the drop below, which overwrites slot i. The comparison stops at the stored
    // length, so a long text that was cut on storing still counts as the same on a retry.
    bool same = i >= 0 && strncmp(s_save_problems.text[i], text, G3_SAVE_PROBLEM_TEXT - 1) == 0;
    // A repeated report is removed and appended again, which makes it the newest and therefore the
    // one g3_save_problem_text returns.
    if (i >= 0) g3__save_problem_drop(i);
    // Runs after the item's own old entry is gone, so a repeat never pushes out another item. Only
    // a new item arriving at a full table costs the oldest entry its place.
    if (s_save_problems.count == G3_SAVE_PROBLEMS_MAX) g3__save_problem_drop(0);
    int k = s_save_problems.count++;
    snprintf(s_save_problems.id[k], sizeof s_save_problems.id[k], "%s", item_id);
    snprintf(s_save_problems.text[k], sizeof s_save_problems.text[k], "%s", text);
    // One line per new problem, not one per retry.
    if (!same) fprintf(stderr, "%s\n", text);
    g3_request_frame_in(0.0);
}

// Can be called after every successful save: an id without a recorded problem changes nothing and
// asks for no frame.
void g3_save_problem_resolved(const char* item_id)
{
    if (!item_id) return;
    int i = g3__save_problem_find(item_id);
    if (i < 0) return;
    g3__save_problem_drop(i);
    g3_request_frame_in(0.0);
}

// Points into the table, or at an empty string when there are no problems. The next report or
// resolution may change the text behind it, so copy it to keep it.
const char* g3_save_problem_text(void)
{
    return s_save_problems.count ? s_save_problems.text[s_save_problems.count - 1] : "";
}

// Needs room for at least one byte in out, since out[0] is read back.
void g3_save_reason_from_errno(int err, char* out, size_t cap)
{
    // An exhausted quota and a file-size limit get the same words as a full disk.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        snprintf(out, cap, "the disk is full");
        return;
    }
    snprintf(out, cap, "%s", strerror(err));
    // Lowers the first letter so the reason can stand inside a longer sentence: "Permission
    // denied" becomes "permission denied".
    if (out[0] >= 'A' && out[0] <= 'Z') out[0] = (char)(out[0] - 'A' + 'a');
}

// ---- View revision -------------------------------------------------------------------------

uint64_t g3_view_revision(void) { return s_g3.view_revision; }

void g3_count_view_change(G3Context* ctx)
{
    OS_CHECK(g3_fatal, ctx, "g3_count_view_change: context is NULL");
    // 1. The cell window compares the revision to decide whether to repaint.
    s_g3.view_revision++;
    // 2. A participant viewing the host's workspace tells the host about its view later; the
    // sequence restarts with every map so the host can drop what belongs to the previous one.
    if (!g3__is_client(ctx) || !ctx->viewing_host_workspace) return;
    ViewSyncState* vs = &ctx->view_sync;
    // Both ids must end at byte 36 before their 36 characters are compared. An id without that
    // terminator is treated as a different map, which restarts the sequence.
    bool terminated = vs->map_id[36] == 0 && ctx->current_map_id[36] == 0;
    if (!terminated || strncmp(vs->map_id, ctx->current_map_id, 36) != 0) {
        memcpy(vs->map_id, ctx->current_map_id, sizeof vs->map_id);
        vs->map_id[36] = 0;
        vs->last_sent_seq = 0;
        vs->pending = 1;
        vs->seq = 1;
    } else {
        // Skips 0 on wrap-around: 0xFFFFFFFF is followed by 1, the same number a new map starts
        // with.
        vs->seq = vs->seq == 0xFFFFFFFFu ? 1 : vs->seq + 1;
    }
}

// ---- Per frame ------------------------------------------------------------------------------

bool frame_update_axis(float pitch, float origin, float view_min, float view_max, int64_t count, int64_t* out_start,
                   int64_t* out_end)
{
    OS_CHECK(g3_fatal, out_start && out_end, "frame_update_axis: output NULL");
    *out_start = -1;
    *out_end = -1;
    // The pitch loses its fraction before use, so a pitch below 1 becomes 0 and the axis reports
    // nothing visible instead of dividing by zero.
    int64_t p = (int64_t)pitch;
    if (count <= 0 || p <= 0) return false;
    // Single-precision divisions truncated toward zero, as the view draws them.
    // Single-precision divisions truncated toward zero, as the view draws them; quotients
    // are clamped before the conversion so a far-away (or NaN) view cannot overflow it.
    float fp = (float)p;
    float qs = (view_min - origin) / fp;
    // Example with pitch 20, origin 100, view 150 to 260 and 50 slots: qs is 2.5, so start is 2;
    // qe is 8, so end is 9, giving slots 2 to 8 with the end exclusive. A NaN fails both
    // comparisons and yields 0. A view wholly past the last slot still keeps count - 1 as its
    // start.
    int64_t start = qs >= (float)count ? count - 1 : qs > 0.0f ? (int64_t)qs : 0;
    if (start >= count) start = count - 1;
    float qe = (view_max - origin) / fp;
    // A quotient between -1 and 0 truncates to 0, so a view ending less than one slot before the
    // origin still shows slot 0. At -1 or lower, or for NaN, e is -1, end becomes 0 and the range
    // is empty.
    int64_t e = qe >= (float)count ? count : qe > -1.0f ? (int64_t)qe : -1;
    int64_t end = e >= count ? count : e + 1;
    if (start >= end) return false;
    *out_start = start;
    *out_end = end;
    return true;
}

// Keeps one axis's labels loaded around its range; false when the map vanished meanwhile.
static bool g3__update_axis_labels(G3Context* ctx, int axis, int64_t start, int64_t end)
{
    OS_CHECK(g3_fatal, end > start, "frame_update_axis: render_end <= render_start");
    // Asked again although update_view has already checked, because hooks and finished jobs have
    // run in between. Clearing map_ready keeps cells from being fetched for a map that is gone.
    if (!g3__map_exists(ctx, ctx->current_map_id)) {
        ctx->map_ready = 0;
        return false;
    }
    if (s_g3.hooks.ensure_map_labels_loaded) s_g3.hooks.ensure_map_labels_loaded(ctx, axis, start, end);
    if (s_g3.hooks.outline_update_gaps) s_g3.hooks.outline_update_gaps(ctx, axis, start, end);
    return true;
}

// Call once per frame on the thread that owns the context. The order matters: finished jobs are
// taken first so that this frame works with their results, ranges come before the labels that
// depend on them, and labels before cells.
void update_view(G3Context* ctx)
{
    OS_CHECK(g3_fatal, ctx, "update_view: context is NULL");
    // 1. The host's answers to its participants complete every frame, map or not.
    db_worker_serve_take_completed();
    // 2-3. Only an open map that still exists has a view to update.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    if (!g3__map_exists(ctx, ctx->current_map_id)) {
        ctx->map_ready = 0;
        return;
    }
    // 4. The map's own jobs: cells, labels, state counts, heading positions.
    db_worker_take_completed();
    // Requests that found their job pool busy last frame go out now.
    sort_filter_frame(ctx);
    // The flag is lowered before the call, so a request raised during the refresh survives to the
    // next frame. While the hook is missing the flag stays up.
    if (ctx->state_counts_requested && g_states_hooks.state_counts_refresh) {
        ctx->state_counts_requested = 0;
        g_states_hooks.state_counts_refresh();
    }
    // 5. A participant's changed view goes to the host.
    if (s_g3.hooks.client_sync_map_view) s_g3.hooks.client_sync_map_view(ctx);
    // 6. The view's geometry.
    G3MapGeometry geo;
    memset(&geo, 0, sizeof geo);
    // Without the hook the geometry stays zero; a zero pitch then makes both ranges empty.
    if (s_g3.hooks.map_geometry) s_g3.hooks.map_geometry(ctx, &geo);
    OS_CHECK(g3_fatal, geo.pitch_x >= 0.0f && geo.pitch_y >= 0.0f, "update_view: map delta negative");
    // 7-8. Visible slot ranges, stored as computed.
    int64_t row_count = s_g3.hooks.axis_slot_count ? s_g3.hooks.axis_slot_count(ctx, G3_AXIS_ROWS) : 0;
    int64_t col_count = s_g3.hooks.axis_slot_count ? s_g3.hooks.axis_slot_count(ctx, G3_AXIS_COLS) : 0;
    int64_t rs, re, cs, ce;
    bool rows = frame_update_axis(geo.pitch_y, geo.origin_y, geo.view_min_y, geo.view_max_y, row_count, &rs, &re);
    bool cols = frame_update_axis(geo.pitch_x, geo.origin_x, geo.view_min_x, geo.view_max_x, col_count, &cs, &ce);
    // Stored before the fallback below, so the context holds what is really on screen, while rs to
    // re and cs to ce may be replaced by slots that are not.
    ctx->rows_start = rs;
    ctx->rows_end = re;
    ctx->cols_start = cs;
    ctx->cols_end = ce;
    // 9. Free-positioned objects are drawn wherever the view is: their labels must be there.
    bool decoupled = s_g3.hooks.current_map_is_decoupled && s_g3.hooks.current_map_is_decoupled(ctx);
    if (decoupled && s_g3.hooks.current_map_has_free_objects && s_g3.hooks.current_map_has_free_objects(ctx)) {
        // Only an axis with slots but none visible gets the substitute range, from 0 up to the
        // limit or the slot count, whichever is smaller; with 10 slots and a larger limit that is
        // 0 to 10.
        if (!rows && row_count > 0) {
            rs = 0;
            re = row_count < G3_FREE_LAYOUT_FALLBACK_SLOTS ? row_count : (int64_t)G3_FREE_LAYOUT_FALLBACK_SLOTS;
            rows = true;
        }
        if (!cols && col_count > 0) {
            cs = 0;
            ce = col_count < G3_FREE_LAYOUT_FALLBACK_SLOTS ? col_count : (int64_t)G3_FREE_LAYOUT_FALLBACK_SLOTS;
            cols = true;
        }
    }
    // 10. Labels around each range; a map that vanished ends the update.
    if (rows && !g3__update_axis_labels(ctx, G3_AXIS_ROWS, rs, re)) return;
    if (cols && !g3__update_axis_labels(ctx, G3_AXIS_COLS, cs, ce)) return;
    // 11. No cells before the map's labels have arrived.
    if (!ctx->map_ready) return;
    // 12. Cells of the free-positioned objects, once asked for.
    if (ctx->free_pos_cells_requested && s_g3.hooks.fetch_free_pos_cells && s_g3.hooks.fetch_free_pos_cells(ctx)) {
        // Cleared only when the fetch reports success, so a refused fetch is tried again next
        // frame.
        ctx->free_pos_cells_requested = 0;
    }
    // 13. The visible cells, or an empty window when no cell is visible.
    if (rows && cols) {
        // The ranges here include the substitutes from step 9, so cells can be asked for even when
        // the grid itself is out of view.
        if (s_g3.hooks.frame_update_cells) s_g3.hooks.frame_update_cells(ctx, rs, re, cs, ce);
    } else if (s_g3.hooks.reset_cell_viewport) {
        s_g3.hooks.reset_cell_viewport(ctx);
    }
}

// ---- Client requests ------------------------------------------------------------------------

int g3_client_pending_park(uint32_t correlation_id, uint8_t kind, const void* payload, uint32_t payload_size)
{
    // Zero is reserved on both sides: a correlation id of 0 marks a free slot, and a kind of 0 is
    // how g3_client_pending_take says it found nothing.
    OS_CHECK(g3_fatal, correlation_id != 0, "pending_park: correlation_id must be non-zero");
    OS_CHECK(g3_fatal, kind != 0, "pending_park: kind must be non-zero");
    OS_CHECK(g3_fatal, payload_size <= G3_PENDING_PAYLOAD_CAP, "pending_park: payload_size out of range");
    OS_CHECK(g3_fatal, payload || payload_size == 0, "pending_park: payload NULL");
    std::lock_guard<std::mutex> hold(s_g3_pending_lock);
    for (G3PendingSlot& slot : s_g3.pending) {
        if (slot.correlation_id != 0) continue;
        slot.correlation_id = correlation_id;
        slot.kind = kind;
        // Wipes the whole payload, not just the parked part, because the taker chooses how many
        // bytes to copy.
        memset(slot.payload, 0, sizeof slot.payload);
        if (payload_size > 0) memcpy(slot.payload, payload, payload_size);
        // A successful park ends the spell of a full table, so the next time it fills the warning
        // is printed again.
        s_g3.pending_full_warned = false;
        return 0;
    }
    // A host that stops answering fills the table; refusing lets the caller fail that one
    // request instead of the whole program.
    if (!s_g3.pending_full_warned) {
        fprintf(stderr, "WARN: %d requests to the host are unanswered; refusing new ones until answers arrive\n",
                NET_PENDING_REQS_MAX);
        s_g3.pending_full_warned = true;
    }
    return G3_ERR_PENDING_FULL;
}

// Returns the parked kind and frees the slot, or 0 when no slot has this id, as with a second
// answer to the same request or one that arrives after g3_client_pending_clear. The caller must
// treat 0 as an answer to drop.
uint8_t g3_client_pending_take(uint32_t correlation_id, void* out_payload, uint32_t out_payload_cap)
{
    OS_CHECK(g3_fatal, correlation_id != 0, "pending_take: correlation_id must be non-zero");
    OS_CHECK(g3_fatal, out_payload_cap <= G3_PENDING_PAYLOAD_CAP, "pending_take: out_payload_cap out of range");
    std::lock_guard<std::mutex> hold(s_g3_pending_lock);
    for (G3PendingSlot& slot : s_g3.pending) {
        if (slot.correlation_id != correlation_id) continue;
        uint8_t kind = slot.kind;
        // Copies the caller's size, not the parked size: 8 bytes parked and 16 asked for gives the
        // 8 bytes followed by 8 zeros.
        if (out_payload && out_payload_cap > 0) memcpy(out_payload, slot.payload, out_payload_cap);
        memset(&slot, 0, sizeof slot);
        return kind;
    }
    return 0;
}

int32_t g3_client_pending_inflight_count(void)
{
    std::lock_guard<std::mutex> hold(s_g3_pending_lock);
    int32_t n = 0;
    for (const G3PendingSlot& slot : s_g3.pending) n += slot.correlation_id != 0;
    return n;
}

// Forgets the requests without telling whoever parked them; a late answer then gets kind 0 from
// the take.
void g3_client_pending_clear(void)
{
    std::lock_guard<std::mutex> hold(s_g3_pending_lock);
    memset(s_g3.pending, 0, sizeof s_g3.pending);
    s_g3.pending_full_warned = false;
}

// ---- Save batch -----------------------------------------------------------------------------

G3SaveBatch* g3_client_save_batch(void) { return &s_g3.save_batch; }

// Hands out 1, 2, 3 and so on, going from 0xFFFFFFFF back to 1. Zero is never handed out; a zeroed
// record is read as "start at 1".
uint32_t net_client_batch_id_next(void)
{
    G3SaveBatch* b = &s_g3.save_batch;
    if (b->next_batch_id == 0) b->next_batch_id = 1;
    uint32_t id = b->next_batch_id;
    b->next_batch_id = id == 0xFFFFFFFFu ? 1 : id + 1;
    return id;
}

void net_client_save_batch_begin(const char* map_id, uint32_t* out_batch_id)
{
    OS_CHECK(g3_fatal, map_id, "save_batch_begin: map_id NULL");
    OS_CHECK(g3_fatal, out_batch_id, "save_batch_begin: out_batch_id NULL");
    G3SaveBatch* b = &s_g3.save_batch;
    // One batch at a time, and the check is fatal, so callers must look at in_flight before they
    // begin.
    OS_CHECK(g3_fatal, !b->in_flight, "save_batch_begin: a batch is already in flight (UI gate failed)");
    b->in_flight = 1;
    b->batch_id = net_client_batch_id_next();
    snprintf(b->map_id, sizeof b->map_id, "%s", map_id);
    // The functions here never raise chunks_sent. The sender does so through g3_client_save_batch,
    // and must count a chunk before its answer is reported, or the checks in
    // net_client_save_batch_chunk_resp stop the program.
    b->chunks_sent = 0;
    b->ok_responses = 0;
    b->err_responses = 0;
    b->start_ms = time_mono_now_ms();
    b->last_activity_ms = b->start_ms;
    *out_batch_id = b->batch_id;
}

// Only counts the answer; the batch stays in flight until net_client_save_batch_end_if_done is
// called.
void net_client_save_batch_chunk_resp(bool ok)
{
    G3SaveBatch* b = &s_g3.save_batch;
    OS_CHECK(g3_fatal, b->in_flight, "save_batch_chunk_resp: no active batch");
    if (ok) {
        b->ok_responses++;
        OS_CHECK(g3_fatal, b->ok_responses <= b->chunks_sent, "save_batch_chunk_resp: ok beyond sent");
    } else {
        b->err_responses++;
        OS_CHECK(g3_fatal, b->err_responses <= b->chunks_sent, "save_batch_chunk_resp: err beyond sent");
    }
    b->last_activity_ms = time_mono_now_ms();
}

void net_client_save_batch_end_if_done(void)
{
    G3SaveBatch* b = &s_g3.save_batch;
    if (!b->in_flight) return;
    // Refused chunks count as answered too, so a batch with errors still ends: 3 sent with 2
    // accepted and 1 refused gives done = 3. The sum is widened to 64 bits so it cannot wrap.
    uint64_t done = (uint64_t)b->ok_responses + b->err_responses;
    bool unsent = s_g3.hooks.client_outbox_has_unsent && s_g3.hooks.client_outbox_has_unsent();
    if (unsent) {
        // A chunk has to be counted by the time it is queued: something waiting in the outbox
        // while 0 are sent and 0 answered fails this check.
        OS_CHECK(g3_fatal, done < b->chunks_sent, "save_batch_end_if_done: all RESPs in while outbox non-empty");
        return;
    }
    OS_CHECK(g3_fatal, done <= b->chunks_sent, "save_batch_end_if_done: done exceeds sent");
    // With an empty outbox and nothing counted, 0 equals 0 and the batch closes at once, so do not
    // call this between beginning a batch and queueing its first chunk.
    if (done == b->chunks_sent) b->in_flight = 0;
}

// ---- Testing -------------------------------------------------------------------------------

void g3_testing_reset(void)
{
    // Takes no lock, so no upload thread may be parking or taking requests while this runs.
    G3Context* ctx = &s_g3.ctx;
    // Kept outside s_g3, so the wipe below would not reach it.
    s_save_problems = {};
    arena_free(&ctx->frame_arena);
    workspace_list_free(&ctx->workspaces);
    workspace_list_free(&ctx->host_workspaces);
    arrfree(ctx->label_state_mirror);
    arrfree(ctx->client_cell_values);
    arena_free(&ctx->client_mirror_arena);
    arrfree(ctx->client_cell_objects);
    arrfree(ctx->client_object_presets);
    arrfree(ctx->filters);
    arrfree(ctx->range_filters);
    arrfree(ctx->display_columns);
    arrfree(ctx->heading_sorts);
    arrfree(ctx->legend_entries);
    arrfree(ctx->comp_legend_entries);
    states_testing_reset();  // the runtime state list with its trees
    arrfree(ctx->state_filter.state_ids);
    arrfree(ctx->baseline_free_positions);
    arrfree(ctx->baseline_cellframes);
    arrfree(ctx->baseline_row_headings);
    arrfree(ctx->baseline_col_headings);
    arrfree(ctx->view_prefs);
    hmfree(ctx->row_labels.by_slot);
    hmfree(ctx->row_labels.by_hash);
    hmfree(ctx->col_labels.by_slot);
    hmfree(ctx->col_labels.by_hash);
    hmfree(ctx->cells.cells);
    hmfree(ctx->legend_counts);
    hmfree(ctx->comp_legend_counts);
    // Must follow the frees above, since it erases the only pointers to those arrays, maps and
    // arenas. A new owning field in the context needs its own free before this line. It also
    // lowers ctx_ready, so the next g3_context call builds the empty windows again.
    memset(&s_g3, 0, sizeof s_g3);
    net_state_testing_reset();  // the live session's record, collab's own
    (void)g3_context();
}

// Lets a test start next to the wrap: setting 0xFFFFFFFF makes the next batch take that id and the
// one after it 1.
void g3_testing_set_next_batch_id(uint32_t id) { s_g3.save_batch.next_batch_id = id; }

// ---- Current view setters --------------------------------------------------------------------

void set_current_style(const MapStyle* style)
{
    OS_CHECK(g3_fatal, style, "set_current_style: style is NULL");
    // Written as "greater than zero" so that NaN fails as well as zero and negative sizes.
    OS_CHECK(g3_fatal, style->cell_width > 0.0f, "set_current_style: cell_width <= 0");
    OS_CHECK(g3_fatal, style->cell_height > 0.0f, "set_current_style: cell_height <= 0");
    OS_CHECK(g3_fatal, style->text_size > 0.0f, "set_current_style: text_size <= 0");
    OS_CHECK(g3_fatal, style->display_text_size > 0.0f, "set_current_style: display_text_size <= 0");
    G3Context* ctx = g3_context();
    ctx->style = *style;
    g3_count_view_change(ctx);
}

void set_current_filters(const MapFilter* filters, int32_t count)
{
    // The limit itself is refused: count may be at most G3_FILTERS_MAX - 1.
    OS_CHECK(g3_fatal, count >= 0 && count < G3_FILTERS_MAX, "set_current_filters: too many filters");
    OS_CHECK(g3_fatal, filters || count == 0, "set_current_filters: filters is NULL");
    G3Context* ctx = g3_context();
    // Empties the list but keeps its memory for reuse. The caller's array must therefore be
    // separate from ctx->filters, which is overwritten in place.
    arrsetlen(ctx->filters, 0);
    if (count > 0) memcpy(arraddnptr(ctx->filters, count), filters, sizeof *filters * (size_t)count);
    g3_count_view_change(ctx);
}

void set_current_range_filters(const MapRangeFilter* filters, int32_t count)
{
    OS_CHECK(g3_fatal, count >= 0 && count < G3_FILTERS_MAX, "set_current_range_filters: too many range filters");
    OS_CHECK(g3_fatal, filters || count == 0, "set_current_range_filters: filters is NULL");
    G3Context* ctx = g3_context();
    // Same rule as for the plain filters: the input must not be the context's own array, and a
    // count of 0 simply leaves the list empty.
    arrsetlen(ctx->range_filters, 0);
    if (count > 0) memcpy(arraddnptr(ctx->range_filters, count), filters, sizeof *filters * (size_t)count);
    g3_count_view_change(ctx);
}

void set_current_display_settings(const DisplayColumn* columns, int32_t count)
{
    OS_CHECK(g3_fatal, count >= 0, "set_current_display_settings: negative count");
    OS_CHECK(g3_fatal, columns || count == 0, "set_current_display_settings: columns is NULL");
    G3Context* ctx = g3_context();
    // Frees the old list before the new one is copied, so columns must not point into it.
    arrfree(ctx->display_columns);
    if (count >= G3_DISPLAY_COLUMNS_MAX) return;
    if (count > 0) memcpy(arraddnptr(ctx->display_columns, count), columns, sizeof *columns * (size_t)count);
    g3_count_view_change(ctx);
}

// Stores the order and counts the change, but leaves cached labels, cells and headings alone. When
// those were laid out in the old order, g3_set_rows_sort_reset is the call to use.
void set_current_rows_sort(const SortSpec* sort)
{
    OS_CHECK(g3_fatal, sort, "set_current_rows_sort: sort is NULL");
    G3Context* ctx = g3_context();
    ctx->rows_sort = *sort;
    g3_count_view_change(ctx);
}

void set_current_cols_sort(const SortSpec* sort)
{
    OS_CHECK(g3_fatal, sort, "set_current_cols_sort: sort is NULL");
    G3Context* ctx = g3_context();
    ctx->cols_sort = *sort;
    g3_count_view_change(ctx);
}

// ---- Sort reset and outline lookups ----------------------------------------------------------

static void g3__check_axis(int axis, const char* msg) { OS_CHECK(g3_fatal, axis == 1 || axis == 2, msg); }

static const Heading* g3__outline(int axis, int64_t* count)
{
    *count = 0;
    const Heading* h = g_headings_hooks.outline_headings ? g_headings_hooks.outline_headings(axis, count) : nullptr;
    // A missing outline always comes with a count of 0, so callers can loop or bisect without
    // testing the pointer.
    if (!h) *count = 0;
    return h;
}

const Heading* get_heading_with_index(int axis, int64_t slot)
{
    g3__check_axis(axis, "get_heading_with_index: invalid axis");
    OS_CHECK(g3_fatal, slot >= 0, "get_heading_with_index: index negative");
    int64_t n = 0;
    const Heading* h = g3__outline(axis, &n);
    // Bisection over the slot indices, which the outline keeps ascending.
    int64_t lo = 0, hi = n;
    // Finds the first heading whose idx is not below slot. With idx 2, 5, 9 and slot 5, hi drops
    // to 1, then lo rises to 1, and entry 1 matches. With slot 6 the search ends on idx 9, which
    // differs, so the result is null.
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (h[mid].idx < slot) lo = mid + 1;
        else hi = mid;
    }
    return lo < n && h[lo].idx == slot ? &h[lo] : nullptr;
}

// Gives 1 for a slot that holds a heading and 0 for any other, slots past the last heading
// included.
int32_t get_type(int axis, int64_t slot)
{
    g3__check_axis(axis, "get_type: invalid axis");
    OS_CHECK(g3_fatal, slot >= 0, "get_type: index negative");
    return get_heading_with_index(axis, slot) ? 1 : 0;
}

const Heading* get_heading_with_id(int axis, const char* id)
{
    g3__check_axis(axis, "get_heading_with_id: invalid axis");
    if (!uuid_is_valid(id)) return nullptr;
    int64_t n = 0;
    const Heading* h = g3__outline(axis, &n);
    // A plain scan, because the outline is ordered by slot and not by id.
    for (int64_t i = 0; i < n; i++)
        if (strncmp(h[i].id, id, UUID_TEXT_SIZE) == 0) return &h[i];
    return nullptr;
}

void sort_gesture_clear_axis_headings(G3Context* ctx, int axis)
{
    OS_CHECK(g3_fatal, ctx, "sort_gesture_clear_axis_headings: context is NULL");
    g3__check_axis(axis, "sort_gesture_clear_axis_headings: invalid axis");
    if (g_headings_hooks.clear_headings_outline) g_headings_hooks.clear_headings_outline(axis);
    Map* m = uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)
                 ? nullptr
                 : find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    // The headings exist twice, in the outline and in the stored map, and both must go or the
    // stored ones would outlive the gesture. With no open map, or one that is not found, only the
    // outline is cleared.
    if (m) {
        if (axis == 1) arrfree(m->row_headings);
        else arrfree(m->col_headings);
        if (s_g3.hooks.set_map_dirty) s_g3.hooks.set_map_dirty(ctx, ctx->current_workspace_id, ctx->current_map_id);
    }
    int64_t left = 0;
    g3__outline(axis, &left);
    // Reads the outline back to confirm the clear took effect. An outline hook that still returns
    // headings, for instance because no clearing hook is installed, ends the program here.
    OS_CHECK(g3_fatal, left == 0, "sort_gesture_clear_axis_headings: outline headings survived the gesture");
}

// Axis 1 is rows and 2 is columns, as in the lookups above. The new order is stored first, so that
// hooks called afterwards already see it in the context.
static void g3__sort_reset(int axis, const SortSpec* sort)
{
    G3Context* ctx = g3_context();
    // 1.
    if (axis == 1) ctx->rows_sort = *sort;
    else ctx->cols_sort = *sort;
    // 2.-5. Everything laid out in the old order of this axis goes.
    if (g_labels_hooks.label_index_drop) g_labels_hooks.label_index_drop(axis);
    if (g_labels_hooks.lazy_label_buffer_clear) g_labels_hooks.lazy_label_buffer_clear(axis);
    // Takes no axis: each cell belongs to a row and a column, so reordering either one outdates
    // the whole buffer.
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_labels_hooks.clear_shifts_axis) g_labels_hooks.clear_shifts_axis(axis);
    // 6. A participant still waiting for the host's labels keeps the headings the host sends.
    if (!ctx->awaiting_host_row_labels && !ctx->awaiting_host_col_labels) {
        // Waiting on either axis skips this block for both. The headings_cleared hook runs after
        // the headings are gone, so it can rely on an empty outline.
        sort_gesture_clear_axis_headings(ctx, axis);
        if (g_sort_filter_hooks.headings_cleared) g_sort_filter_hooks.headings_cleared(axis);
        g3_mark_current_map_dirty();
    }
    // 7.
    g3_count_view_change(ctx);
}

void g3_set_rows_sort_reset(const SortSpec* sort)
{
    OS_CHECK(g3_fatal, sort, "g3_set_rows_sort_reset: sort is NULL");
    g3__sort_reset(1, sort);
}

void g3_set_cols_sort_reset(const SortSpec* sort)
{
    OS_CHECK(g3_fatal, sort, "g3_set_cols_sort_reset: sort is NULL");
    g3__sort_reset(2, sort);
}

// Drops loaded labels, cells and display values for both axes but keeps sorts, filters and
// headings. It does not count a view change, so a caller that relies on the revision must count
// one itself.
void g3_reset_view_caches(void)
{
    for (int axis = 1; axis <= 2; axis++)
        if (g_labels_hooks.lazy_label_buffer_clear) g_labels_hooks.lazy_label_buffer_clear(axis);
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_labels_hooks.display_values_clear) g_labels_hooks.display_values_clear();
}
