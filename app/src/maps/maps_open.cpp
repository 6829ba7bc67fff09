// Opening and closing the current map, its baselines and the view-preference cache.
#include "maps/maps_open.h"

#include "model/ports_axes.h"
#include "model/wire.h"
#include "core/time_mono.h"
#include "maps/map_props.h"
#include "maps/ui_workspace_hooks.h"
#include "model/view_types.h"
#include "model/ports_mapview.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_map_value_prefs.h"
#include "queries/db_query_view_prefs.h"
#include "shell/g3.h"
#include "model/ports_collab.h"
#include "model/ports_states.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(maps_open, "app/src/maps/maps_open.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_open_fatal, cond, msg)

namespace {

// Both conditions are needed: a client that is not viewing the host's workspace takes the local
// path through the opening.
bool open__is_participant(const G3Context* ctx)
{
    return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
}

// Replaces *dst with a byte copy of src, so T must be plain data. *dst is freed before src is
// read, which means the two must not be the same array. An empty source leaves *dst NULL, which
// stb_ds reads as length 0.
template <typename T>
void open__arr_copy(T** dst, const T* src, int64_t max, const char* too_large, const char* mismatch)
{
    int64_t n = arrlen(src);
    // `max` itself is refused, which is why the heading callers pass MAX_HEADINGS_PER_AXIS + 1 to
    // let a full axis through.
    CHECK(n < max, too_large);
    arrfree(*dst);
    if (n) {
        arrsetlen(*dst, n);
        memcpy(*dst, src, (size_t)n * sizeof(T));
    }
    CHECK(arrlen(*dst) == n, mismatch);
}

void open__reset_label_windows(G3Context* ctx)
{
    for (int axis = 1; axis <= 2; axis++)
        if (g_labels_hooks.lazy_label_buffer_clear) g_labels_hooks.lazy_label_buffer_clear(axis);
    if (g_labels_hooks.label_view_ranges_reset) g_labels_hooks.label_view_ranges_reset();
    // -1 stands for no loaded window, as 0 would be a real index.
    ctx->rows_start = ctx->rows_end = -1;
    ctx->cols_start = ctx->cols_end = -1;
}

void open__render_cache_reset(void)
{
    if (g_ui_map_hooks.map_render_cache_reset) g_ui_map_hooks.map_render_cache_reset();
}

void open__outlines_clear(void)
{
    if (g_headings_hooks.outlines_clear) g_headings_hooks.outlines_clear();
}

// A map must not refer to states or data columns deleted since it was saved: its sorts, heading
// sorts, state filter and legend lists drop them before they reach the current view.
void open__sanitize_map(G3Context* ctx, Map* m)
{
    // This changes the map record itself, not a copy, so it has to run before
    // set_current_map_load_state copies sorts, filter and legends out of it. A hook that is not
    // installed skips its pass.
    const SortFilterHooks* h = &g_sort_filter_hooks;
    if (h->sanitize_sort_for_missing_states) {
        h->sanitize_sort_for_missing_states(ctx, &m->rows_sort);
        h->sanitize_sort_for_missing_states(ctx, &m->cols_sort);
    }
    // The column check looks the map up by workspace, so current_workspace_id must already be the
    // new map's.
    if (h->sanitize_sort_for_missing_column) {
        h->sanitize_sort_for_missing_column(ctx, ctx->current_workspace_id, m->id, &m->rows_sort);
        h->sanitize_sort_for_missing_column(ctx, ctx->current_workspace_id, m->id, &m->cols_sort);
    }
    for (int64_t i = 0; i < arrlen(m->heading_sorts); i++) {
        if (h->sanitize_sort_for_missing_states) h->sanitize_sort_for_missing_states(ctx, &m->heading_sorts[i]);
        if (h->sanitize_sort_for_missing_column)
            h->sanitize_sort_for_missing_column(ctx, ctx->current_workspace_id, m->id, &m->heading_sorts[i]);
    }
    if (h->sanitize_state_filter_for_missing_states) h->sanitize_state_filter_for_missing_states(ctx, &m->state_filter);
    if (h->sanitize_legend_entries_for_missing_states) {
        h->sanitize_legend_entries_for_missing_states(ctx, &m->legend_entries);
        h->sanitize_legend_entries_for_missing_states(ctx, &m->comp_legend_entries);
    }
}

// Right after the saved headings are installed, and until labels land, each outline holds its
// headings and nothing else.
void open__check_outlines(bool participant)
{
    // outline_counts gives the headings and the total for an axis. Three headings with a total of
    // 3 pass; a total of 5 would mean that two labels are already in the outline.
    if (!g_headings_hooks.outline_counts) return;
    int64_t rh = 0, rt = 0, ch = 0, ct = 0;
    g_headings_hooks.outline_counts(1, &rh, &rt);
    g_headings_hooks.outline_counts(2, &ch, &ct);
    if (participant) {
        CHECK(rt == rh, "client bootstrap: row outline must be heading-only");
        CHECK(ct == ch, "client bootstrap: col outline must be heading-only");
    } else {
        CHECK(rt == rh, "local open: row outline must be heading-only before labels land");
        CHECK(ct == ch, "local open: col outline must be heading-only before labels land");
    }
}

void open__check_totals(void)
{
    if (!g_headings_hooks.outline_counts) return;
    int64_t headings = 0, rows = 0, cols = 0;
    // The heading count is overwritten by the second call and not used; the totals alone are
    // checked.
    g_headings_hooks.outline_counts(1, &headings, &rows);
    g_headings_hooks.outline_counts(2, &headings, &cols);
    CHECK(rows >= 0, "start_map_loading_tracking: total_rows negative");
    CHECK(cols >= 0, "start_map_loading_tracking: total_cols negative");
}

// Reads the keys of (user, map) from one key table in ascending order, the first `cap` of them.
// A key too long for its slot is skipped with a warning: stored data must not stop the program.
int32_t open__load_keys(G3Context* ctx, Arena* arena, const char* count_sql, const char* select_sql, char* out,
                        int32_t cap, size_t slot)
{
    if (!ctx->db) return 0;
    // Reads for current_map_id, so cleanup must have stored the new id by now.
    DbMapKeyListReq req = {ctx->local_user_id, ctx->current_map_id};
    DbMapKeyList list = {};
    // A failed read looks the same to the caller as a map without keys.
    if (mvp_list_keys(ctx->db, arena, count_sql, select_sql, &req, &list) != 0) return 0;
    int32_t n = 0;
    bool warned = false;
    // `cap` limits the keys kept, not those looked at, so a skipped key does not cost a slot.
    for (uint64_t i = 0; i < list.count && n < cap; i++) {
        // The slot also holds the terminating zero: in a slot of 64 bytes the longest key is 63.
        if (list.keys[i].len >= slot) {
            if (!warned)
                fprintf(stderr, "WARN: map %s: a stored value key of %llu bytes is too long and was skipped\n",
                        ctx->current_map_id, (unsigned long long)list.keys[i].len);
            warned = true;
            continue;
        }
        // `out` is a two-dimensional name table seen as flat bytes, with key n starting at n *
        // slot. The copy goes by length and the zero is added afterwards.
        memcpy(out + (size_t)n * slot, list.keys[i].text, list.keys[i].len);
        out[(size_t)n * slot + list.keys[i].len] = 0;
        n++;
    }
    return n;
}

// First opening of a map for this user: a map that shows cell values starts with its first
// value names as display keys; either way the keys count as initialised from then on.
void open__init_display_keys(G3Context* ctx, Arena* arena, const Map* m)
{
    DbMapKeyListReq req = {ctx->local_user_id, m->id};
    uint8_t initialised = 0;
    // A failed read returns without marking anything, so the next opening tries again.
    if (db_get_map_value_view_meta(ctx->db, arena, &req, &initialised) != 0 || initialised) return;
    if (m->style.show_cell_values && g_labels_hooks.cell_value_names_ensure) {
        int32_t count = 0;
        const char* const* names = g_labels_hooks.cell_value_names_ensure(ctx, &count);
        int32_t n = 0;
        const char* keys[G3_DISPLAY_VALUE_KEYS_MAX];
        for (int32_t i = 0; i < count && n < G3_DISPLAY_VALUE_KEYS_MAX; i++) {
            size_t len = names[i] ? strlen(names[i]) : 0;
            // Names that are empty or too long for the name table are passed over, so n can end
            // below the number of names offered.
            if (len == 0 || len >= G3_NAME_TABLE_NAME_CAP) continue;
            keys[n++] = names[i];
        }
        // The names were asked for just now, so the stale mark set before this call is taken back.
        ctx->value_names_stale = 0;
        if (n > 0) {
            DbMapKeysReq bulk = {ctx->local_user_id, m->id, keys, (uint32_t)n};
            uint8_t out = 0;
            // On failure the map stays unmarked and the list in the context stays as it was; the
            // next opening repeats the whole step. The list in memory is filled only once the keys
            // are stored.
            if (db_set_map_display_value_keys_bulk(ctx->db, arena, &bulk, &out) != 0) return;
            for (int32_t i = 0; i < n; i++)
                snprintf(ctx->display_value_keys.names[i], G3_NAME_TABLE_NAME_CAP, "%s", keys[i]);
            ctx->display_value_keys.count = n;
        }
    }
    // Reached also when the map shows no cell values or has no usable names. Such a map gets no
    // default keys later, even if cell values are turned on.
    DbMapValueViewMetaReq meta = {ctx->local_user_id, m->id, 1};
    uint8_t out = 0;
    (void)db_set_map_value_view_meta(ctx->db, arena, &meta, &out);
}

// Stored view settings never reach the setters' fatal checks: an unusable size opens with the
// new-map numbers; over-long lists keep their first entries.
void open__apply_style(const Map* m)
{
    // Works on a copy, so the map record keeps its stored numbers and the replacement affects just
    // the current view.
    MapStyle st = m->style;
    // Written as !(x > 0) because that is also true for NaN, which x <= 0 would let through. Sizes
    // are replaced one by one: with a cell width of 0 and a text size of 12, the width changes and
    // the 12 stays.
    if (!(st.cell_width > 0.0f) || !(st.cell_height > 0.0f) || !(st.text_size > 0.0f) ||
        !(st.display_text_size > 0.0f)) {
        Map fresh;
        map_init_new(&fresh, m->id);
        if (!(st.cell_width > 0.0f)) st.cell_width = fresh.style.cell_width;
        if (!(st.cell_height > 0.0f)) st.cell_height = fresh.style.cell_height;
        if (!(st.text_size > 0.0f)) st.text_size = fresh.style.text_size;
        if (!(st.display_text_size > 0.0f)) st.display_text_size = fresh.style.display_text_size;
        fprintf(stderr, "WARN: map %s: a stored cell or text size was not above 0; the new-map size is used\n", m->id);
    }
    set_current_style(&st);
}

// Gives the number of entries to use: 70 stored against a maximum of 63 gives 63 and a warning, 10
// stored gives 10.
int32_t open__capped(int64_t n, int32_t max, const char* what, const char* map_id)
{
    if (n <= max) return (int32_t)n;
    fprintf(stderr, "WARN: map %s: %lld %s stored; the first %d are used\n", map_id, (long long)n, what, max);
    return max;
}

}  // namespace

// ---- Baselines -------------------------------------------------------------------------------

// The four layout arrays of a map or of the baselines, copied as one.
static void open__copy_layout(CellFreePos** fp, Cellframe** cf, Heading** rh, Heading** ch, const CellFreePos* sfp,
                              const Cellframe* scf, const Heading* srh, const Heading* sch)
{
    // Destinations come first, then sources, each in the same order. Row and column headings share
    // a type, so swapping them at a call would still compile.
    open__arr_copy(fp, sfp, CFP_ENTRIES_MAX, "g3__cfp_arr_copy: src len unreasonably large",
                   "g3__cfp_arr_copy: dst len mismatch");
    open__arr_copy(cf, scf, 100000, "g3__cellframe_arr_copy: src len unreasonably large",
                   "g3__cellframe_arr_copy: dst len mismatch");
    open__arr_copy(rh, srh, MAX_HEADINGS_PER_AXIS + 1, "g3__heading_arr_copy: src len exceeds MAX_HEADINGS_PER_AXIS",
                   "g3__heading_arr_copy: dst len mismatch");
    open__arr_copy(ch, sch, MAX_HEADINGS_PER_AXIS + 1, "g3__heading_arr_copy: src len exceeds MAX_HEADINGS_PER_AXIS",
                   "g3__heading_arr_copy: dst len mismatch");
}

// Makes the map's present layout the point that later edits are compared with and restored to.
// Call it when the layout is as saved, otherwise unsaved edits become part of the baseline.
void g3_baselines_take(G3Context* ctx, const Map* m)
{
    open__copy_layout(&ctx->baseline_free_positions, &ctx->baseline_cellframes, &ctx->baseline_row_headings,
                      &ctx->baseline_col_headings, m->cell_free_positions, m->cellframes, m->row_headings,
                      m->col_headings);
    g3_assert_decoupled_baseline_mirrors_live(ctx, m);
}

// Compares the lengths of the four arrays and not their contents, so it holds right after a copy
// but fails once an entry has been added or removed.
void g3_assert_decoupled_baseline_mirrors_live(G3Context* ctx, const Map* m)
{
    CHECK(ctx, "g3_assert_decoupled_baseline_mirrors_live: context is NULL");
    CHECK(m, "g3_assert_decoupled_baseline_mirrors_live: m is NULL");
    CHECK(arrlen(ctx->baseline_free_positions) == arrlen(m->cell_free_positions),
          "T1.1: cell_free_positions baseline length != live");
    CHECK(arrlen(ctx->baseline_cellframes) == arrlen(m->cellframes), "T1.1: cellframes baseline length != live");
    CHECK(arrlen(ctx->baseline_row_headings) == arrlen(m->row_headings), "T1.1: row_headings baseline length != live");
    CHECK(arrlen(ctx->baseline_col_headings) == arrlen(m->col_headings), "T1.1: col_headings baseline length != live");
}

// Throws away the map's unsaved layout edits. The context holds one set of baselines, so `m` must
// be the map they were taken from.
void g3_map_restore_from_baseline(G3Context* ctx, Map* m)
{
    CHECK(ctx && m, "g3_map_restore_from_baseline: m is NULL");
    open__copy_layout(&m->cell_free_positions, &m->cellframes, &m->row_headings, &m->col_headings,
                      ctx->baseline_free_positions, ctx->baseline_cellframes, ctx->baseline_row_headings,
                      ctx->baseline_col_headings);
    // The free-position array was freed and replaced, so whatever was derived from the old one has
    // to go with it: the index, and the dirty marks, which no longer describe any edit.
    map_free_positions_changed(m);
    g3__cfp_drop_idx(m);
    hmfree(m->cfp_dirty);
}

// ---- Open --------------------------------------------------------------------------------------

static void set_current_map_cleanup(G3Context* ctx, const char* map_id, uint8_t keep)
{
    // Must run while the context still holds the old ids and the old map's baselines. When a map
    // is reopened, the previous map is the same one, so its own unsaved layout edits are undone
    // here.
    if (!uuid_is_none(ctx->current_workspace_id) && !uuid_is_none(ctx->current_map_id)) {
        Map* prev = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
        if (prev) g3_map_restore_from_baseline(ctx, prev);
    }
    // The layout was just put back to the baseline, so nothing of it is left to save.
    ctx->save_needed = 0;
    ctx->map_ready = 0;
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 0;
    CHECK(!ctx->composite_apply_in_flight, "set_current_map cleanup: composite apply must not be inflight");
    // Cleared here and set again from the map in set_current_map_load_state. Both places test the
    // same flag, so a kept filter passes through untouched.
    if (!(keep & MAP_KEEP_STATE_FILTER)) set_current_state_filter(nullptr);
    if (g_labels_hooks.reset_label_view_caches) g_labels_hooks.reset_label_view_caches();
    if (g_labels_hooks.label_state_marks_clear) g_labels_hooks.label_state_marks_clear();
    open__reset_label_windows(ctx);
    open__outlines_clear();
    open__render_cache_reset();
    map_view_ready = 0;
    if (g_legend_hooks.state_counts_drop) g_legend_hooks.state_counts_drop();
    if (g_sort_filter_hooks.map_made_current) g_sort_filter_hooks.map_made_current();
    // Emptying the key and name lists keeps the previous map's entries from showing under the new
    // one until its own are loaded.
    ctx->value_preset_key_count = 0;
    ctx->display_value_keys.count = 0;
    ctx->value_names.count = 0;
    ctx->value_names_stale = 1;
    // Comes last because the restore at the top finds the previous map by the old id.
    uuid_set(ctx->current_map_id, map_id);
}

// Copies the saved view settings of the map into the current view. With `how` given, the sorts
// come from it, and each keep flag leaves one setting of the current view as it is.
static void set_current_map_load_state(G3Context* ctx, const MapReopen* how)
{
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    CHECK(m, "set_current_map_load_state: map vanished between orchestrator check and phase entry");
    uint8_t keep = how ? how->keep : 0;
    open__sanitize_map(ctx, m);
    if (!(keep & MAP_KEEP_STYLE)) open__apply_style(m);
    // open__sanitize_map went through the map's own sorts; those in `how` are taken as given.
    ctx->rows_sort = how ? how->rows_sort : m->rows_sort;
    // The sorts are written directly into the context, so each write is counted by hand.
    g3_count_view_change(ctx);
    ctx->cols_sort = how ? how->cols_sort : m->cols_sort;
    g3_count_view_change(ctx);
    if (g_headings_hooks.set_current_heading_sorts)
        g_headings_hooks.set_current_heading_sorts(m->heading_sorts, arrlen(m->heading_sorts));
    // The context owns its own legend arrays, so adding or removing entries there leaves the map
    // record's lists alone. They are freed first because arrput would append to the previous map's
    // entries.
    arrfree(ctx->legend_entries);
    arrfree(ctx->comp_legend_entries);
    for (int64_t i = 0; i < arrlen(m->legend_entries); i++) arrput(ctx->legend_entries, m->legend_entries[i]);
    for (int64_t i = 0; i < arrlen(m->comp_legend_entries); i++) arrput(ctx->comp_legend_entries, m->comp_legend_entries[i]);
    if (g_legend_panel_hooks.refresh_rows) g_legend_panel_hooks.refresh_rows();
    if (g_comp_legend_panel_hooks.refresh_rows) g_comp_legend_panel_hooks.refresh_rows();
    if (!(keep & MAP_KEEP_DISPLAY_COLUMNS)) {
        int32_t n = open__capped(arrlen(m->display_columns), G3_DISPLAY_COLUMNS_MAX - 1, "display columns", m->id);
        set_current_display_settings(m->display_columns, n);
    }
    // One arena serves both key lists and the first-opening step. The loaded keys are copied into
    // fixed tables in the context, so freeing it afterwards leaves none of them dangling.
    Arena arena = {};
    ctx->value_preset_key_count =
        open__load_keys(ctx, &arena, MVP_VALUE_PRESETS_COUNT_SQL, MVP_VALUE_PRESETS_SELECT_SQL,
                        &ctx->value_preset_keys[0][0], G3_VALUE_PRESET_KEYS_MAX, G3_VALUE_PRESET_KEY_CAP);
    ctx->display_value_keys.count =
        open__load_keys(ctx, &arena, MVP_DISPLAY_KEYS_COUNT_SQL, MVP_DISPLAY_KEYS_SELECT_SQL,
                        &ctx->display_value_keys.names[0][0], G3_DISPLAY_VALUE_KEYS_MAX, G3_NAME_TABLE_NAME_CAP);
    ctx->value_names_stale = 1;
    // Has to follow the load of the display keys, which sets the count and would otherwise
    // overwrite the defaults chosen here.
    if (ctx->db) open__init_display_keys(ctx, &arena, m);
    arena_free(&arena);
    if (how) {
        // The labels are about to be ordered afresh: moves made against the old order go.
        if (g_labels_hooks.clear_shifts_both_axes) g_labels_hooks.clear_shifts_both_axes();
    } else if (g_labels_hooks.rebuild_shift_lookup_maps) {
        // A plain opening keeps the map's saved label moves and rebuilds their lookup from the
        // record.
        g_labels_hooks.rebuild_shift_lookup_maps(m);
    }
    // When a keep flag is set its setter is not called at all, so the value already in the view
    // stays, even if the map record holds another.
    if (!(keep & MAP_KEEP_FILTERS))
        set_current_filters(m->filters, open__capped(arrlen(m->filters), G3_FILTERS_MAX - 1, "value filters", m->id));
    if (!(keep & MAP_KEEP_RANGE_FILTERS))
        set_current_range_filters(m->range_filters,
                                  open__capped(arrlen(m->range_filters), G3_FILTERS_MAX - 1, "range filters", m->id));
    if (!(keep & MAP_KEEP_STATE_FILTER)) set_current_state_filter(&m->state_filter);
    if (!(keep & MAP_KEEP_SHOW_NON_MATCHING)) {
        uint8_t pair[2] = {m->show_non_matching_rows, m->show_non_matching_cols};
        set_current_show_non_matching(pair);
    }
    if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
    // Overwrites the previous map's baselines. Cleanup must have restored that map before this
    // point, since its saved layout is gone from the context afterwards.
    g3_baselines_take(ctx, m);
    g3__view_prefs_ensure_loaded(ctx);
    // Points into the preference array, which may move when an entry is added, so use it at once.
    // A map without an entry opens in grid mode.
    const MapViewPrefs* prefs = g3__view_prefs_find(ctx, m->id);
    if (g_ui_map_hooks.ui_map_view_apply)
        g_ui_map_hooks.ui_map_view_apply(m, prefs && prefs->decoupled ? UI_MAP_MODE_FREE : UI_MAP_MODE_GRID);
    // Runs once the new sorts, filters and baselines are in place, and before
    // set_current_map_fetch_counts numbers the headings and installs them.
    if (how && how->remake_generated_headings && g_sort_filter_hooks.remake_generated_headings)
        g_sort_filter_hooks.remake_generated_headings(ctx);
}

// Empties the label and cell buffers and sets the flags that decide when the map becomes ready. A
// local map then waits for its two label axes alone, while a participant also waits for
// free-position cells, with a timer as the limit.
static void set_current_map_init_buffers(G3Context* ctx)
{
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    CHECK(m, "set_current_map_init_buffers: map vanished between orchestrator check and phase entry");
    open__outlines_clear();
    open__reset_label_windows(ctx);
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_ui_map_hooks.outline_gaps_set_sizes) {
        int64_t rh = arrlen(m->row_headings), ch = arrlen(m->col_headings);
        // Without headings on either axis the gaps start at 1 and 1 rather than 0 and 0; with 0
        // and 3 they stay 0 and 3. The true counts are set in the next phase.
        if (rh == 0 && ch == 0) rh = ch = 1;
        g_ui_map_hooks.outline_gaps_set_sizes(rh, ch);
    }
    open__render_cache_reset();
    ctx->map_ready = 0;
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 1;
    if (open__is_participant(ctx)) {
        // A time other than 0 arms map_switch_settle_tick_at. The local branch stores 0, which
        // keeps the timer off.
        ctx->client_map_switch_ms = time_mono_now_ms();
        ctx->free_pos_cells_requested = 1;
    } else {
        ctx->label_state_marks_ready = 1;
        ctx->client_map_switch_ms = 0;
        ctx->free_pos_cells_requested = 0;
    }
    map_view_ready = 0;
}

// Installs the saved headings, then asks for the first labels: a participant from the host, others
// through the local prefetch. A database handle is required here, even for a participant, although
// the key loading before it accepts NULL.
static void set_current_map_fetch_counts(G3Context* ctx, bool reopening)
{
    CHECK(ctx->db, "set_current_map_fetch_counts: db handle is NULL");
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    CHECK(m, "set_current_map_fetch_counts: map vanished between orchestrator check and phase entry");
    if (reopening) {
        // A reopening orders the labels afresh, so old heading positions no longer fit; the
        // headings are numbered 0, 1, 2 in array order.
        for (int64_t i = 0; i < arrlen(m->row_headings); i++) m->row_headings[i].idx = i;
        for (int64_t i = 0; i < arrlen(m->col_headings); i++) m->col_headings[i].idx = i;
    }
    if (g_labels_hooks.load_saved_headings) g_labels_hooks.load_saved_headings(ctx, ctx->current_workspace_id, m->id);
    // Must come before the labels are asked for, as labels in the outline would fail the check.
    open__check_outlines(open__is_participant(ctx));
    if (g_ui_map_hooks.outline_gaps_set_sizes)
        g_ui_map_hooks.outline_gaps_set_sizes(arrlen(m->row_headings), arrlen(m->col_headings));
    // Set before the requests go out: set afterwards, the flags would wipe out an answer that
    // arrived during the call, and the map would go on waiting for it.
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 1;
    if (open__is_participant(ctx)) {
        if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
        size_t idlen = strlen(m->id);
        // The id is written with a one-byte length, so 255 is its limit, and `params` is sized for
        // that: 1 + 255 + 4 + 4 + 8 = 272. A 36-character id uses 53 bytes. The writes therefore
        // fit and their results are not checked.
        if (idlen < 256 && g_net_hooks.query_client_send) {
            for (uint8_t kind = 6; kind <= 7; kind++) {
                uint8_t params[1 + 255 + 4 + 4 + 8];
                NetWb wb;
                net_wb_init(&wb, params, sizeof params);
                net_wb_str8(&wb, m->id);
                net_wb_i32(&wb, 0);
                net_wb_i32(&wb, 256);
                net_wb_u64(&wb, 0);
                g_net_hooks.query_client_send(kind, params, (uint32_t)wb.pos);
            }
        }
    } else if (g_labels_hooks.maps_prefetch_initial_labels) {
        g_labels_hooks.maps_prefetch_initial_labels(ctx, ctx->current_workspace_id, m->id);
    }
    open__check_totals();
}

// Runs the phases of an opening in their fixed order. The map is looked up first, so an unknown id
// returns false with the current map untouched; after that, a map that disappears between phases
// is fatal.
static bool set_current_map_with(G3Context* ctx, const char* workspace_id, const char* map_id, const MapReopen* how)
{
    if (!find_map(ctx, workspace_id, map_id)) return false;
    Uuid ws, id;
    uuid_set(ws, workspace_id);  // the caller's texts may live in the records phase 1 rewrites
    uuid_set(id, map_id);
    set_current_map_cleanup(ctx, id, how ? how->keep : 0);
    // Changes only after cleanup, which needs the old workspace to find the previous map, and
    // before the load, which searches the new one.
    uuid_set(ctx->current_workspace_id, ws);
    set_current_map_load_state(ctx, how);
    set_current_map_init_buffers(ctx);
    set_current_map_fetch_counts(ctx, how != nullptr);
    return true;
}

// True means that the opening has begun, not that the map can be drawn: map_ready stays 0 until
// map_open_labels_arrived or the settle tick raises it.
bool set_current_map(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "set_current_map: context is NULL");
    CHECK(workspace_id, "set_current_map: workspace_id is NULL");
    CHECK(map_id, "set_current_map: map_id is NULL");
    return set_current_map_with(ctx, workspace_id, map_id, nullptr);
}

// Runs the full opening again for the current map, so unsaved layout edits are lost. With no map
// open it returns false, whereas unset_current_map treats that as fatal.
bool reopen_current_map(G3Context* ctx, const MapReopen* how)
{
    CHECK(ctx, "reopen_current_map: context is NULL");
    CHECK(how, "reopen_current_map: how is NULL");
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return false;
    return set_current_map_with(ctx, ctx->current_workspace_id, ctx->current_map_id, how);
}

// Leaves the current map but keeps the workspace. Sorts, filters and baselines stay in the context
// until the next opening replaces them.
bool unset_current_map(G3Context* ctx)
{
    CHECK(ctx, "unset_current_map: context is NULL");
    CHECK(!uuid_is_none(ctx->current_map_id), "unset_current_map: not in a map");
    if (!uuid_is_none(ctx->current_workspace_id)) {
        Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
        // Needs the current map id, so it must come before the id is set to null below.
        if (m) g3_map_restore_from_baseline(ctx, m);
    }
    ctx->save_needed = 0;
    if (g_labels_hooks.clear_shifts_both_axes) g_labels_hooks.clear_shifts_both_axes();
    if (g_labels_hooks.reset_label_view_caches) g_labels_hooks.reset_label_view_caches();
    if (g_labels_hooks.label_state_marks_clear) g_labels_hooks.label_state_marks_clear();
    open__reset_label_windows(ctx);
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    map_id_set_null(ctx->current_map_id);
    ctx->map_ready = 0;
    return true;
}

// The render cache is dropped before the flags go up, so the first drawing is not made from what
// was cached while labels were missing. Storing 0 as the switch time stops the settle timer.
void map_open_make_ready(G3Context* ctx)
{
    open__render_cache_reset();
    ctx->map_ready = 1;
    ctx->client_map_switch_ms = 0;
    map_view_ready = 1;
}

void map_switch_settle_tick(G3Context* ctx) { map_switch_settle_tick_at(ctx, time_mono_now_ms()); }

// Opens a participant's map when the host's answers take too long. With a switch at 5000, it waits
// while now is below 5000 + MAP_SWITCH_SETTLE_MS and opens the map from that moment on, with
// whatever has arrived.
void map_switch_settle_tick_at(G3Context* ctx, uint64_t now)
{
    if (!ctx || ctx->map_ready || ctx->client_map_switch_ms == 0) return;
    // The first test guards the unsigned subtraction: a `now` earlier than the start would wrap to
    // a huge number and open the map at once.
    if (now < ctx->client_map_switch_ms || now - ctx->client_map_switch_ms < MAP_SWITCH_SETTLE_MS) return;
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 0;
    map_open_make_ready(ctx);
}

// Call it once an axis has its labels; the call that completes the last condition makes the map
// ready. Rows arriving alone just clear their flag, and columns arriving next open a local map.
void map_open_labels_arrived(G3Context* ctx, int axis)
{
    CHECK(ctx, "map_open_labels_arrived: context is NULL");
    CHECK(axis == 1 || axis == 2, "map_open_labels_arrived: invalid axis");
    if (axis == 1) ctx->awaiting_host_row_labels = 0;
    else ctx->awaiting_host_col_labels = 0;
    if (ctx->awaiting_host_row_labels || ctx->awaiting_host_col_labels) return;
    // If state marks or free-position cells are still outstanding, the map stays closed although
    // both axes are in. A later call or the settle tick then opens it. The map_ready test keeps a
    // repeated arrival from resetting the render cache.
    if (!ctx->label_state_marks_ready || ctx->free_pos_cells_requested || ctx->map_ready) return;
    map_open_make_ready(ctx);
}

// ---- View preferences ----------------------------------------------------------------------------

void g3__view_prefs_ensure_loaded(G3Context* ctx)
{
    if (ctx->view_prefs_loaded) return;
    // Set before the attempt, so a failed load, or one without a database, is not tried again
    // while the flag stays up.
    ctx->view_prefs_loaded = 1;
    if (!ctx->db) return;
    // Every stored row is kept: an upsert writes the whole row, so a row missing from the cache
    // would have its timeline settings blanked.
    int cap = 4096;
    for (;;) {
        MapViewPrefs* rows = (MapViewPrefs*)calloc((size_t)cap, sizeof(MapViewPrefs));
        CHECK(rows, "g3__view_prefs_ensure_loaded: out of memory");
        int count = 0;
        int rc = db_map_view_prefs_load_all(ctx->db, &rows, &count, cap);
        if (rc != 0) {
            fprintf(stderr, "g3__view_prefs_ensure_loaded: load_all failed (%d)\n", rc);
            free(rows);
            return;
        }
        // A full buffer may mean that rows were cut off, so the read is repeated with twice the
        // room: 4096, then 8192, and so on up to 67,108,864. A table of exactly 4096 rows costs
        // one extra read.
        if (count >= cap && cap < (1 << 26)) {
            free(rows);
            cap *= 2;
            continue;
        }
        for (int i = 0; i < count; i++) arrput(ctx->view_prefs, rows[i]);
        free(rows);
        return;
    }
}

// Searches what is in the cache and does not load it, so call g3__view_prefs_ensure_loaded first.
// The pointer is good until the array grows, which open__prefs_entry may cause.
MapViewPrefs* g3__view_prefs_find(G3Context* ctx, const char* map_id)
{
    CHECK(map_id, "g3__view_prefs_find: map_id is NULL");
    for (int64_t i = 0; i < arrlen(ctx->view_prefs); i++)
        if (strncmp(ctx->view_prefs[i].map_id, map_id, MAP_VIEW_PREFS_TEXT_CAP - 1) == 0) return &ctx->view_prefs[i];
    return nullptr;
}

static MapViewPrefs* open__prefs_entry(G3Context* ctx, const char* map_id)
{
    g3__view_prefs_ensure_loaded(ctx);
    MapViewPrefs* e = g3__view_prefs_find(ctx, map_id);
    if (e) return e;
    // A new entry starts with zeros, which means grid mode and no offset. It exists in the cache
    // alone until open__prefs_upsert stores it.
    MapViewPrefs fresh = {};
    snprintf(fresh.map_id, sizeof fresh.map_id, "%s", map_id);
    arrput(ctx->view_prefs, fresh);
    return &ctx->view_prefs[arrlen(ctx->view_prefs) - 1];
}

// Stores the whole entry, so a setter that changes one field also writes the others from the
// cache. If the write fails, the cache keeps the new value and the stored row stays behind until a
// later upsert succeeds.
static void open__prefs_upsert(G3Context* ctx, const MapViewPrefs* e, const char* fn)
{
    if (!ctx->db) return;
    MapTimelinePrefs tl = {e->timeline_asset_id, e->timeline_column, e->timeline_column_type, e->timeline_value_from,
                           e->timeline_value_to,  e->timeline_interval_kind, e->timeline_open};
    float off[2] = {e->mc_offset_x, e->mc_offset_y};
    int rc = db_map_view_prefs_upsert(ctx->db, e->map_id, e->decoupled, &tl, off);
    if (rc != 0) fprintf(stderr, "%s: upsert failed (%d)\n", fn, rc);
}

void g3_map_set_decoupled(const char* map_id, uint8_t decoupled)
{
    CHECK(map_id && !map_id_is_null(map_id), "g3_map_set_decoupled: map_id is null UUID");
    G3Context* ctx = g3_context();
    MapViewPrefs* e = open__prefs_entry(ctx, map_id);
    e->decoupled = decoupled ? 1 : 0;
    open__prefs_upsert(ctx, e, "g3_map_set_decoupled");
}

void g3_map_set_mc_offset(const char* map_id, float x, float y)
{
    CHECK(map_id && !map_id_is_null(map_id), "g3_map_set_mc_offset: map_id is null UUID");
    // NaN has to be refused before the clamp, because fmaxf returns its other argument for NaN and
    // would turn it into -1000000. Infinity is clamped like any large value: 2500000 becomes
    // 1000000.
    CHECK(!isnan(x), "g3_map_set_mc_offset: offset_x is NaN");
    CHECK(!isnan(y), "g3_map_set_mc_offset: offset_y is NaN");
    x = fminf(fmaxf(x, -1000000.0f), 1000000.0f);
    y = fminf(fmaxf(y, -1000000.0f), 1000000.0f);
    G3Context* ctx = g3_context();
    MapViewPrefs* e = open__prefs_entry(ctx, map_id);
    e->mc_offset_x = x;
    e->mc_offset_y = y;
    open__prefs_upsert(ctx, e, "g3_map_set_mc_offset");
}

bool g3_current_map_is_decoupled(void) { return g3_map_id_is_decoupled(g3_context()->current_map_id); }

// Not a plain read: the first call may load the whole preference table. A missing id or a map
// without an entry counts as not decoupled.
bool g3_map_id_is_decoupled(const char* map_id)
{
    G3Context* ctx = g3_context();
    if (!map_id || uuid_is_none(map_id)) return false;
    g3__view_prefs_ensure_loaded(ctx);
    const MapViewPrefs* e = g3__view_prefs_find(ctx, map_id);
    return e && e->decoupled;
}

// ---- Label recount --------------------------------------------------------------------------

void maps_refetch_current_labels(void)
{
    G3Context* ctx = g3_context();
    if (!ctx->db || uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    Map* m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return;
    // The old windows go before the new labels are asked for. Headings, sorts and map_ready are
    // left alone, so this is much less than a reopening.
    open__reset_label_windows(ctx);
    if (g_labels_hooks.maps_prefetch_initial_labels)
        g_labels_hooks.maps_prefetch_initial_labels(ctx, ctx->current_workspace_id, m->id);
}

// ---- The current-state record's map slots -----------------------------------------------------

static void open__g3_set_map_dirty(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    // The hook can mark a map as changed but not clear the mark, since the value passed is fixed
    // at 1.
    set_map_dirty(ctx, workspace_id, map_id, 1);
}

static bool open__g3_does_map_exist(G3Context* ctx, const char* map_id)
{
    // The hook has no workspace parameter, so it answers for the current one; with none open, the
    // map counts as missing.
    if (uuid_is_none(ctx->current_workspace_id) || !map_id || uuid_is_none(map_id)) return false;
    return does_map_exist(ctx, ctx->current_workspace_id, map_id);
}

// The context passed in is ignored; the answer comes from the one g3_context returns.
static bool open__g3_current_map_is_decoupled(G3Context*) { return g3_current_map_is_decoupled(); }

void maps_register_shell_hooks(void)
{
    // Starts from the hooks already installed and replaces three of them, so those registered by
    // others survive the set call.
    G3Hooks h = g3_hooks();
    h.set_map_dirty = open__g3_set_map_dirty;
    h.does_map_exist = open__g3_does_map_exist;
    h.current_map_is_decoupled = open__g3_current_map_is_decoupled;
    g3_set_hooks(&h);
}
