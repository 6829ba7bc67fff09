// ui_timeline: the timeline overlay and the caches of the remote column answers.

#include "mapview/ui_timeline.h"

#include "model/ports_states.h"
#include "platform/os/os_crash.h"
#include "toolkit/ui_lib.h"
#include "toolkit/utf8_decode.h"

#include <string.h>

// Keeps one static timeline state and two fixed-size caches, and paints the strip's handles from
// that state. Each column answer goes through a shared insert, which cuts the ids and finds or
// appends the entry; the answer function then writes the type, values and status. Lookups cut
// their ids the same way before comparing. The overlay draws nothing until init has set the
// initialised flag. Init and shutdown leave the caches alone, and ui_timeline_caches_clear leaves
// the state alone.
OS_FATAL_MODULE(ui_timeline, "app/src/mapview/ui_timeline.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_timeline_fatal, cond, msg)

static struct {
    TimelineState st;
    UiPanel* overlay;  // created once per run
    // Only entries below the count are live; slots past it may still hold old data.
    uint32_t range_count;
    TimelineRangeEntry ranges[UI_TIMELINE_CACHE_CAP];
    uint32_t hist_count;
    TimelineHistEntry hists[UI_TIMELINE_CACHE_CAP];
} s_timeline;

// Copies src into dst (cap bytes) cut at a character boundary, so that a long multi-byte name is
// stored, and later looked up, as the same whole-character prefix.
static void ui_timeline__copy_cut(char* dst, uint32_t cap, const char* src)
{
    uint32_t n = src ? (uint32_t)strnlen(src, cap) : 0;
    // strnlen gives cap when no NUL lies within cap bytes, so the cut keeps at most cap - 1. With
    // cap 64, 63 bytes fit whole, while 62 ASCII bytes plus a two-byte character are cut to 62.
    if (n >= cap) n = utf8_whole_len(src, cap - 1);
    memcpy(dst, src ? src : "", n);
    // n is below cap here, so at least one zero byte ends the text. A NULL src becomes the empty
    // text.
    memset(dst + n, 0, cap - n);
}

static void ui_timeline__defaults(void)
{
    memset(&s_timeline.st, 0, sizeof s_timeline.st);
    // Zero would be the index of the first column, so "none" needs its own value.
    s_timeline.st.selected = -1;
}

// ---- Life ------------------------------------------------------------------------------------

void ui_timeline_init(UiContext* ctx)
{
    ui_timeline__defaults();
    TimelineState* st = &s_timeline.st;
    st->interval_kind = 3;
    st->zoom = 1.0f;
    st->step = 1.0;
    st->snap = 1;
    // A repeated init resets the state but keeps the panel it already has.
    if (!s_timeline.overlay) {
        UiPanelDesc d;
        memset(&d, 0, sizeof d);
        d.name = "timeline-overlay";
        d.size = UiVec2{1.0f, 1.0f};
        d.flags = UI_PF_PERSISTENT | UI_PF_NO_CHROME;
        d.frame = ui_timeline_draw_overlay;
        d.layer_span = 2;
        s_timeline.overlay = ctx ? ui_panel_create(ctx, &d) : nullptr;
        // A NULL ctx also ends here, but only when no panel exists yet.
        CHECK(s_timeline.overlay, "ui_timeline_init: overlay panel create failed");
    }
    st->initialised = 1;
}

void ui_timeline_register_hooks(void)
{
    g_view_hooks.timeline_column_range_resp = ui_timeline_column_range_resp;
    g_view_hooks.timeline_column_histogram_resp = ui_timeline_column_histogram_resp;
}

void ui_timeline_shutdown(void)
{
    ui_timeline__defaults();
    // Only the pointer is dropped; the panel is not destroyed here.
    s_timeline.overlay = nullptr;
}

TimelineState* ui_timeline_state(void) { return &s_timeline.st; }

// ---- Caches ----------------------------------------------------------------------------------

// The entry whose ids equal a and c (both already cut), exact and case-sensitive; NULL when none.
template <typename Entry> static Entry* ui_timeline__find(Entry* entries, uint32_t count, const char* a, const char* c)
{
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(entries[i].asset_id, a) == 0 && strcmp(entries[i].column, c) == 0) return &entries[i];
    return nullptr;
}

// The entry of (asset id, column) in one cache, appended (the oldest dropped at the cap) when
// absent. One body for both caches: they differ only in their entry type.
template <typename Entry>
static Entry* ui_timeline__insert(Entry* entries, uint32_t* count, const char* asset_id, const char* column,
                                  const char* cap_message)
{
    char a[UI_TIMELINE_ID_CAP], c[UI_TIMELINE_ID_CAP];
    ui_timeline__copy_cut(a, sizeof a, asset_id);
    ui_timeline__copy_cut(c, sizeof c, column);
    // The search and the append both index by this count, so it is checked before either runs.
    CHECK(*count <= UI_TIMELINE_CACHE_CAP, cap_message);
    // 1.
    if (Entry* found = ui_timeline__find(entries, *count, a, c)) return found;
    // 2. Eviction by insertion order: an answer that updates an entry does not move it.
    if (*count == UI_TIMELINE_CACHE_CAP) {
        // The ranges overlap, hence memmove. At 32 entries, 1 to 31 move to 0 to 30 and the new
        // one takes index 31. Entry pointers handed out earlier then point at a different column's
        // data.
        memmove(&entries[0], &entries[1], (UI_TIMELINE_CACHE_CAP - 1) * sizeof(Entry));
        (*count)--;
    }
    Entry* e = &entries[(*count)++];
    // The slot may still hold an evicted entry or one from before a clear.
    memset(e, 0, sizeof *e);
    memcpy(e->asset_id, a, sizeof a);
    memcpy(e->column, c, sizeof c);
    return e;
}

int32_t ui_timeline_column_range_resp(const char* asset_id, const char* column, int32_t column_type, int32_t failed,
                                      const char* min_text, const char* max_text)
{
    CHECK(asset_id, "column_range_resp: asset_id NULL");
    CHECK(column, "column_range_resp: column NULL");
    TimelineRangeEntry* e = ui_timeline__insert(s_timeline.ranges, &s_timeline.range_count, asset_id, column,
                                                "remote_range_insert: count past cap");
    e->column_type = column_type;
    if (failed) {
        // A failure also discards the bounds of an earlier successful answer for this column.
        e->min[0] = e->max[0] = 0;
        e->status = UI_TIMELINE_STATUS_FAILED;
    } else {
        ui_timeline__copy_cut(e->min, sizeof e->min, min_text);
        ui_timeline__copy_cut(e->max, sizeof e->max, max_text);
        e->status = UI_TIMELINE_STATUS_ANSWERED;
    }
    return e->status;
}

void ui_timeline_column_histogram_resp(const char* asset_id, const char* column, int32_t column_type, int32_t failed,
                                       const uint32_t* counts, int32_t bin_count, int32_t total)
{
    // Checked for failed answers too. The copy below takes its size from the entry's array, not
    // from bin_count, so a shorter input would be read past its end.
    CHECK(bin_count == UI_TIMELINE_BINS, "column_histogram_resp: bins mismatch");
    // A failed answer may come without counts, because that branch never reads them.
    CHECK(failed || counts, "column_histogram_resp: counts NULL on OK");
    CHECK(asset_id, "column_histogram_resp: asset_id NULL");
    CHECK(column, "column_histogram_resp: column NULL");
    TimelineHistEntry* e = ui_timeline__insert(s_timeline.hists, &s_timeline.hist_count, asset_id, column,
                                               "remote_hist_insert: count past cap");
    e->column_type = column_type;
    if (failed) {
        memset(e->counts, 0, sizeof e->counts);
        e->total = 0;
        e->status = UI_TIMELINE_STATUS_FAILED;
    } else {
        memcpy(e->counts, counts, sizeof e->counts);
        e->total = total;
        e->status = UI_TIMELINE_STATUS_ANSWERED;
    }
}

void ui_timeline_caches_clear(void)
{
    // Resetting the counts is enough: searches and readers stop there, and an insert zeroes its
    // slot before use.
    s_timeline.range_count = 0;
    s_timeline.hist_count = 0;
}

uint32_t ui_timeline_range_count(void) { return s_timeline.range_count; }
const TimelineRangeEntry* ui_timeline_range_at(uint32_t i)
{
    // The index is unsigned, so a negative value converted to it is also out of range and gives
    // NULL.
    return i < s_timeline.range_count ? &s_timeline.ranges[i] : nullptr;
}
uint32_t ui_timeline_hist_count(void) { return s_timeline.hist_count; }
const TimelineHistEntry* ui_timeline_hist_at(uint32_t i)
{
    return i < s_timeline.hist_count ? &s_timeline.hists[i] : nullptr;
}

const TimelineRangeEntry* ui_timeline_range_find(const char* asset_id, const char* column)
{
    char a[UI_TIMELINE_ID_CAP], c[UI_TIMELINE_ID_CAP];
    // Unlike the answer functions, a NULL id is not fatal here; it is looked up as the empty text.
    ui_timeline__copy_cut(a, sizeof a, asset_id);
    ui_timeline__copy_cut(c, sizeof c, column);
    return ui_timeline__find(s_timeline.ranges, s_timeline.range_count, a, c);
}

// ---- Overlay ---------------------------------------------------------------------------------

void ui_timeline_draw_overlay(UiContext* ctx, UiPanel* panel, void* user_data)
{
    (void)panel;
    (void)user_data;
    CHECK(ctx, "ui_timeline_draw_overlay: ctx NULL");
    const TimelineState* st = &s_timeline.st;
    // 1.
    if (!st->initialised || !st->strip_shown || !st->strip_ready) return;
    // 2.-3.
    const TimelineRect* r = &st->strip_hover;
    float px = ctx->input.mouse_x, py = ctx->input.mouse_y;
    // The right and bottom edges are outside: with x 10 and w 20, the pointer hits from 10 up to
    // but not including 30. An empty strip is never hovered, though an active one still draws its
    // handles.
    bool hovered = r->w > 0.0f && r->h > 0.0f && px >= r->x && px < r->x + r->w && py >= r->y && py < r->y + r->h;
    if (!hovered && !st->active) return;
    // 4. Pills (or circles) in the text colour.
    uint32_t colour = ui_theme(ctx)->text_normal;
    // A hidden handle becomes NULL, which the loop skips.
    const TimelineRect* handles[2] = {st->handle1_shown ? &st->handle1 : nullptr,
                                      st->handle2_shown ? &st->handle2 : nullptr};
    // Half the width as radius rounds the short ends fully: a handle 8 wide and 24 high gets
    // radius 4, and equal sides give a circle.
    for (const TimelineRect* h : handles)
        if (h) ui_draw_rect_rounded(ctx, UiRect{h->x, h->y, h->w, h->h}, h->w * 0.5f, colour);
}
