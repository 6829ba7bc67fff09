/*
 * Turns the sorts, filters, legends and layout mode of a map into one resolved view, and carries
 * such views between a participant and the host. A participant builds a record from its current
 * view plus staged overrides and sends it when its sequence has moved; the host decodes it into a
 * record per connection and map, which host_view_state_for later lays over the stored map. A saved
 * view travels separately as a mutation that is written into the map itself. The rest answers
 * column range and histogram queries. State sits in file-level statics, so pointers handed out
 * last only until those change.
 */
#include "states/view.h"

#include "states/wire_label_rows.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "model/registry.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "maps/map_props.h"
#include "maps/maps_open.h"
#include "maps/maps.h"
#include "model/ports_maps.h"
#include "model/ports_panels.h"
#include "storage/db_query_column_histogram.h"
#include "storage/db_query_column_range.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(view, "app/src/states/view.cpp")

#define CHECK(cond, msg) OS_CHECK(view_fatal, cond, msg)

// ---- The resolved view --------------------------------------------------------------------

namespace {

// The list parts of a resolved view, each pointing at its owner's array.
void view__state_lists(HostViewState* out, G3Context* ctx, const MapFilter* vf, const MapRangeFilter* rf,
                       const SortSpec* rows, const SortSpec* cols, const DisplayColumn* dc, const LegendEntry* legend,
                       const LegendEntry* comp,
                       const StateFilter* sf, uint8_t snm_rows, uint8_t snm_cols)
{
    // Only the two sorts are copied by value. The lists are borrowed, so the result must be used
    // before the owner's arrays are resized or freed. An owner without a list gives a null pointer
    // and, since arrlen of null is 0, a count of 0.
    out->value_filters = vf;
    out->value_filter_count = (int32_t)arrlen(vf);
    out->range_filters = rf;
    out->range_filter_count = (int32_t)arrlen(rf);
    out->rows_sort = *rows;
    out->cols_sort = *cols;
    out->display_columns = dc;
    out->display_column_count = (int32_t)arrlen(dc);
    // The states come from the context whichever view is being resolved; neither a map nor a
    // participant's record supplies its own.
    out->states = ctx->states;
    out->state_count = (int32_t)arrlen(ctx->states);
    out->legend = legend;
    out->legend_count = (int32_t)arrlen(legend);
    out->comp_legend = comp;
    out->comp_legend_count = (int32_t)arrlen(comp);
    out->state_filter.ids = sf->state_ids;
    out->state_filter.count = (int32_t)arrlen(sf->state_ids);
    out->state_filter.include_other = sf->include_other ? 1 : 0;
    out->state_filter.apply_rows = sf->apply_rows ? 1 : 0;
    out->state_filter.apply_cols = sf->apply_cols ? 1 : 0;
    out->show_non_matching_rows = snm_rows ? 1 : 0;
    out->show_non_matching_cols = snm_cols ? 1 : 0;
}

// The eight legend flags live on the map record and the layout mode in the view preferences.
// Without a record, the new-map defaults: the legend paints in both layouts, counts by cell.
static_assert((int)HOST_VIEW_LEGEND_FLAGS == (int)MAP_VIEW_PAINT_BYTES, "one form of the legend bytes");

// A map's eight legend bytes: the paint flags, then the count modes, each of the legend and the
// overlay legend in grid and in free layout.
void view__map_legend_flags(const Map* m, uint8_t out[HOST_VIEW_LEGEND_FLAGS])
{
    // Other code addresses these bytes by position: view__apply_paint reads 0 and 1 as the main
    // legend's paint flags, 2 and 3 as the overlay's, and 4 to 7 as count modes. Within each pair
    // the grid layout comes first. A change of order here has to be made there and in
    // host_view_state_for as well.
    const uint8_t flags[HOST_VIEW_LEGEND_FLAGS] = {
        m->legend_paint_coupled,           m->legend_paint_decoupled,
        m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
        m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
        m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled,
    };
    memcpy(out, flags, sizeof flags);
}

void view__state_map_flags(HostViewState* out, G3Context* ctx, const Map* m)
{
    memset(out->legend_flags, 0, sizeof out->legend_flags);
    // Together with the clearing above this gives 1,1,0,0,0,0,0,0: the main legend paints in both
    // layouts, the overlay legend in neither, and the four count modes are 0.
    out->legend_flags[0] = 1;
    out->legend_flags[1] = 1;
    out->decoupled = 0;
    if (!m) return;
    view__map_legend_flags(m, out->legend_flags);
    // The preferences have to be loaded before the lookup, or a map with a stored layout mode
    // could look as if it had none. A map without preferences counts as not decoupled.
    g3__view_prefs_ensure_loaded(ctx);
    const MapViewPrefs* prefs = g3__view_prefs_find(ctx, m->id);
    out->decoupled = prefs && prefs->decoupled ? 1 : 0;
}

}  // namespace

// Resolves the view from the live lists of the context, so edits not yet saved to the map are
// included. Only the legend flags and the layout mode come by way of the map record.
void host_view_state_from_current_view(HostViewState* out, G3Context* ctx)
{
    CHECK(out, "host_view_state_from_current_view: out NULL");
    CHECK(ctx, "host_view_state_from_current_view: ctx NULL");
    *out = {};
    view__state_lists(out, ctx, ctx->filters, ctx->range_filters, &ctx->rows_sort, &ctx->cols_sort,
                      ctx->display_columns, ctx->legend_entries, ctx->comp_legend_entries, &ctx->state_filter,
                      ctx->show_nonmatching_rows, ctx->show_nonmatching_cols);
    const Map* m = nullptr;
    // The lookup needs both ids. If either is none, or the map is not found, m stays null and
    // view__state_map_flags fills in the defaults.
    if (!uuid_is_none(ctx->current_workspace_id) && !uuid_is_none(ctx->current_map_id))
        m = find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    view__state_map_flags(out, ctx, m);
}

// ---- The view record ----------------------------------------------------------------------

namespace {

// The participant's staged override groups; they enter only views of their own map.
struct ClientViewOverrides {
    Uuid map_id;
    // Set by client_overrides_for once a set has been started. The zeroed state at program start
    // and after a clear therefore matches no map.
    uint8_t valid;
    MapViewLegendGroup legend, comp_legend;
    uint8_t paint[MAP_VIEW_PAINT_BYTES];
    // The paint bytes alone cannot show whether anything was staged, as all zeros is a possible
    // choice, so a separate flag says so. The two legend groups carry an armed flag of their own
    // for the same reason.
    uint8_t paint_armed;
};
// There is one set, not one per map: staging for another map throws away what was staged before.
ClientViewOverrides s_overrides;

// One buffer per user of the record, never on the stack.
MapViewRecord s_send_view;

// The map whose oversize state filter was last reported, so a busy frame warns once.
Uuid s_state_filter_warned;

// Cuts src to cap - 1 bytes and always ends it with a zero byte; a null src gives the empty
// string.
void view__copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src ? src : ""); }

// Turns a signed length into a count that fits a fixed array. With a cap of 8, -1 and 0 give 0, 5
// gives 5 and 12 gives 8. The comparison runs in 64 bits, so a huge length is not shortened before
// it is checked.
uint32_t view__cap(int64_t n, uint32_t cap) { return n <= 0 ? 0 : n > cap ? cap : (uint32_t)n; }

// The parts a stored map and the current view have in common, each list cut to its cap.
void view__fill_common(MapViewRecord* out, const SortSpec* rows, const SortSpec* cols, const MapFilter* vf, int64_t vn,
                       const MapRangeFilter* rf, int64_t rn, const StateFilter* sf, const DisplayColumn* dc,
                       int64_t dn, uint8_t snm_rows, uint8_t snm_cols)
{
    // Expects a zeroed record: only the entries below each count are written, and both callers
    // clear the whole record first. The display columns are filled here too, although the saved
    // view written by g3_map_view_mutation does not carry them.
    maps_snapshot_sort_fill(rows, &out->rows_sort);
    maps_snapshot_sort_fill(cols, &out->cols_sort);
    // Entries past the cap are dropped from the end and the order is kept.
    // map_view_write_fields_to_map relies on knowing this limit, so that a shortened list does not
    // replace a longer one.
    out->value_filter_count = view__cap(vn, MAP_VIEW_VALUE_FILTERS_MAX);
    for (uint32_t i = 0; i < out->value_filter_count; i++) {
        MapSnapshotValueFilter* f = &out->value_filters[i];
        view__copy(f->asset_id, sizeof f->asset_id, vf[i].asset_id);
        view__copy(f->name, sizeof f->name, vf[i].name.buffer);
        view__copy(f->value, sizeof f->value, vf[i].value.buffer);
    }
    out->range_filter_count = view__cap(rn, MAP_VIEW_RANGE_FILTERS_MAX);
    for (uint32_t i = 0; i < out->range_filter_count; i++) {
        MapSnapshotRangeFilter* f = &out->range_filters[i];
        view__copy(f->asset_id, sizeof f->asset_id, rf[i].asset_id);
        view__copy(f->name, sizeof f->name, rf[i].name.buffer);
        view__copy(f->min_value, sizeof f->min_value, rf[i].min_value.buffer);
        view__copy(f->max_value, sizeof f->max_value, rf[i].max_value.buffer);
        f->column_type = (uint8_t)rf[i].column_type;
    }
    out->state_filter_count = view__cap(arrlen(sf->state_ids), MAP_VIEW_STATE_IDS_MAX);
    for (uint32_t i = 0; i < out->state_filter_count; i++)
        view__copy(out->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP, sf->state_ids[i]);
    out->include_other = sf->include_other ? 1 : 0;
    out->apply_rows = sf->apply_rows ? 1 : 0;
    out->apply_cols = sf->apply_cols ? 1 : 0;
    out->show_non_matching_rows = snm_rows ? 1 : 0;
    out->show_non_matching_cols = snm_cols ? 1 : 0;
    out->display_column_count = view__cap(dn, MAP_VIEW_DISPLAY_COLUMNS_MAX);
    for (uint32_t i = 0; i < out->display_column_count; i++) {
        MapSnapshotDisplayColumn* c = &out->display_columns[i];
        c->axis = (uint8_t)dc[i].axis;
        c->column_type = (uint8_t)dc[i].column_type;
        view__copy(c->column_name, sizeof c->column_name, dc[i].column_name.buffer);
    }
}

// The first 256 staged deletions of one axis; an empty value cannot name a label to hide, so
// it is left out rather than sent.
uint32_t view__fill_deletions(int32_t wire_axis, char (*out)[MAPS_SNAPSHOT_TEXT_CAP])
{
    // i walks the staged values while n counts those kept, so skipped values use up no room: "a",
    // "", "b" gives n = 2 with "a" and "b" side by side. The limit applies to kept values. An
    // empty one must not get through, because view__read_deletions refuses the whole message over
    // it.
    uint32_t n = 0;
    int32_t staged = map_label_pending_delete_count(wire_axis);
    for (int32_t i = 0; i < staged && n < MAP_VIEW_DELETES_MAX; i++) {
        const char* v = map_label_pending_delete_value(wire_axis, i);
        if (!v || !v[0]) continue;
        view__copy(out[n++], MAPS_SNAPSHOT_TEXT_CAP, v);
    }
    return n;
}

// An invalid map id matches nothing, even a set that was staged under it. Such a set therefore
// enters no view and is wiped by the next staging call.
bool view__overrides_belong_to(const char* map_id)
{
    return s_overrides.valid && uuid_is_valid(map_id) && strncmp(s_overrides.map_id, map_id, 36) == 0;
}

}  // namespace

// Works from the stored map, not from what is open on screen. Sequence, layout mode, deletions and
// overrides stay zero, since they belong to a participant's live view and not to the map.
void net_host_build_view_from_map(const Map* map, MapViewRecord* out)
{
    CHECK(map, "build_view_from_map: map NULL");
    CHECK(out, "build_view_from_map: out NULL");
    memset(out, 0, sizeof *out);
    view__copy(out->map_id, sizeof out->map_id, map->id);
    view__fill_common(out, &map->rows_sort, &map->cols_sort, map->filters, arrlen(map->filters),
                      map->range_filters, arrlen(map->range_filters), &map->state_filter, map->display_columns,
                      arrlen(map->display_columns), map->show_non_matching_rows, map->show_non_matching_cols);
}

// Gathers all that the host needs to reproduce this participant's view: the live lists, the layout
// mode, staged label deletions and staged overrides. The sequence is left 0 here;
// net_client_sync_map_view hands it to the send call.
void net_client_build_view_from_current(G3Context* ctx, MapViewRecord* out)
{
    CHECK(out, "build_view: out NULL");
    CHECK(ctx, "build_view: ctx NULL");
    memset(out, 0, sizeof *out);
    view__copy(out->map_id, sizeof out->map_id, ctx->current_map_id);
    view__fill_common(out, &ctx->rows_sort, &ctx->cols_sort, ctx->filters, arrlen(ctx->filters),
                      ctx->range_filters, arrlen(ctx->range_filters), &ctx->state_filter, ctx->display_columns,
                      arrlen(ctx->display_columns), ctx->show_nonmatching_rows, ctx->show_nonmatching_cols);
    // view__fill_common has already cut the list; this only reports it. Just the last reported map
    // is remembered, so going back and forth between two maps with oversize filters warns at each
    // change.
    if (arrlen(ctx->state_filter.state_ids) > MAP_VIEW_STATE_IDS_MAX &&
        strncmp(s_state_filter_warned, ctx->current_map_id, 36) != 0) {
        memcpy(s_state_filter_warned, ctx->current_map_id, sizeof s_state_filter_warned);
        fprintf(stderr, "view: state filter of map %.36s has %td ids; the host sees the first %d\n",
                ctx->current_map_id, arrlen(ctx->state_filter.state_ids), (int)MAP_VIEW_STATE_IDS_MAX);
    }
    out->decoupled = g3_current_map_is_decoupled() ? 1 : 0;
    // Deletions staged for another map must not hide labels here, so they are added only when the
    // pending edits belong to the current map. Otherwise both counts stay 0.
    if (map_label_pending_active_for(ctx->current_map_id) > 0) {
        out->row_delete_count = view__fill_deletions(LABEL_WIRE_ROWS, out->row_delete_values);
        out->col_delete_count = view__fill_deletions(LABEL_WIRE_COLS, out->col_delete_values);
    }
    // The host empties its record before it fills in a new view, so overrides sent earlier do not
    // survive there. That is why every armed group is repeated in each message and not sent just
    // once after staging.
    if (!view__overrides_belong_to(ctx->current_map_id)) return;
    if (s_overrides.legend.armed) out->legend_override = s_overrides.legend;
    if (s_overrides.comp_legend.armed) out->comp_legend_override = s_overrides.comp_legend;
    if (s_overrides.paint_armed) {
        memcpy(out->paint_override, s_overrides.paint, sizeof out->paint_override);
        out->paint_override_armed = 1;
    }
}

// ---- Message 122 reader --------------------------------------------------------------------

namespace {

// An unarmed group is a single zero byte; an armed one goes on with a count and its entries. Armed
// with a count of 0 is valid and means an empty legend, which differs from no override. Count and
// armed flag are stored only after the last entry was read.
bool view__read_legend_group(NetRb* rb, MapViewLegendGroup* g)
{
    uint8_t armed = 0;
    if (!net_rb_u8(rb, &armed)) return false;
    if (!armed) return true;
    uint16_t n = 0;
    // The limit is tested before the loop because the entries go into an array of fixed size. The
    // other counts in these readers are tested in the same way.
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_LEGEND_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapViewLegendEntry* e = &g->entries[i];
        if (!net_rb_str8(rb, e->state_id, sizeof e->state_id) || !net_rb_u8(rb, &e->color_hidden) ||
            !net_rb_u8(rb, &e->count_hidden))
            return false;
    }
    g->count = n;
    g->armed = 1;
    return true;
}

// An empty value fails the read, since view__delete_axis later runs a CHECK that each stored value
// has text. Refusing it here keeps a malformed message from reaching that CHECK.
bool view__read_deletions(NetRb* rb, char (*out)[MAPS_SNAPSHOT_TEXT_CAP], uint32_t* count)
{
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_DELETES_MAX) return false;
    for (uint16_t i = 0; i < n; i++)
        if (!net_rb_str8(rb, out[i], MAPS_SNAPSHOT_TEXT_CAP) || !out[i][0]) return false;
    *count = n;
    return true;
}

// The order of the reads is the wire order, and both the view message and the kind 19 item use it.
// A field added or moved here must change in the same way in the writer. On failure the record is
// left partly filled, so callers must drop it.
bool view__read_saved_part(NetRb* rb, MapViewRecord* v)
{
    if (!net_rb_map_view_fields(rb, &v->rows_sort) || !net_rb_map_view_fields(rb, &v->cols_sort)) return false;
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_STATE_IDS_MAX) return false;
    for (uint16_t i = 0; i < n; i++)
        if (!net_rb_str8(rb, v->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP)) return false;
    // Each count is stored only after its list has been read completely, so a count in the record
    // does not cover entries that failed to arrive.
    v->state_filter_count = n;
    if (!net_rb_u8(rb, &v->include_other) || !net_rb_u8(rb, &v->apply_rows) || !net_rb_u8(rb, &v->apply_cols) ||
        !net_rb_u8(rb, &v->show_non_matching_rows) || !net_rb_u8(rb, &v->show_non_matching_cols))
        return false;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_VALUE_FILTERS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotValueFilter* f = &v->value_filters[i];
        if (!net_rb_str8(rb, f->asset_id, sizeof f->asset_id) || !net_rb_str8(rb, f->name, sizeof f->name) ||
            !net_rb_str8(rb, f->value, sizeof f->value))
            return false;
    }
    v->value_filter_count = n;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_RANGE_FILTERS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotRangeFilter* f = &v->range_filters[i];
        if (!net_rb_str8(rb, f->asset_id, sizeof f->asset_id) || !net_rb_str8(rb, f->name, sizeof f->name) ||
            !net_rb_str8(rb, f->min_value, sizeof f->min_value) ||
            !net_rb_str8(rb, f->max_value, sizeof f->max_value) || !net_rb_u8(rb, &f->column_type))
            return false;
    }
    v->range_filter_count = n;
    return rb->ok;
}

// Reads the map id and sequence, then the part shared with the saved view, then what exists only
// in a live view: display columns, layout mode, deletions and overrides.
bool view__read_message(NetRb* rb, MapViewRecord* v)
{
    if (!net_rb_str8(rb, v->map_id, sizeof v->map_id) || !net_rb_u32(rb, &v->sequence)) return false;
    if (!view__read_saved_part(rb, v)) return false;
    uint16_t n = 0;
    if (!net_rb_u16(rb, &n) || n > MAP_VIEW_DISPLAY_COLUMNS_MAX) return false;
    for (uint16_t i = 0; i < n; i++) {
        MapSnapshotDisplayColumn* c = &v->display_columns[i];
        if (!net_rb_u8(rb, &c->axis) || !net_rb_u8(rb, &c->column_type) ||
            !net_rb_str8(rb, c->column_name, sizeof c->column_name))
            return false;
    }
    v->display_column_count = n;
    if (!net_rb_u8(rb, &v->decoupled)) return false;
    if (!view__read_deletions(rb, v->row_delete_values, &v->row_delete_count) ||
        !view__read_deletions(rb, v->col_delete_values, &v->col_delete_count))
        return false;
    if (!view__read_legend_group(rb, &v->legend_override) || !view__read_legend_group(rb, &v->comp_legend_override))
        return false;
    if (!net_rb_u8(rb, &v->paint_override_armed)) return false;
    // The bytes follow only when the flag is set, and the same holds for the timeline below.
    // Reading them regardless of the flag would shift every later field of the message.
    if (v->paint_override_armed && !net_rb_bytes(rb, v->paint_override, sizeof v->paint_override)) return false;
    if (!net_rb_u8(rb, &v->timeline_override_armed)) return false;
    if (v->timeline_override_armed &&
        (!net_rb_str8(rb, v->timeline_asset_id, sizeof v->timeline_asset_id) ||
         !net_rb_str8(rb, v->timeline_column, sizeof v->timeline_column) ||
         !net_rb_u8(rb, &v->timeline_column_type) ||
         !net_rb_str8(rb, v->timeline_value_from, sizeof v->timeline_value_from) ||
         !net_rb_str8(rb, v->timeline_value_to, sizeof v->timeline_value_to)))
        return false;
    return rb->ok;
}

}  // namespace

// All or nothing: clearing first makes the parts that were not sent zero, and clearing again after
// a failure means the caller never sees half a view.
bool net_rb_map_view_message(NetRb* rb, MapViewRecord* out)
{
    CHECK(rb && out, "net_rb_map_view_message: argument NULL");
    memset(out, 0, sizeof *out);
    if (view__read_message(rb, out)) return true;
    memset(out, 0, sizeof *out);
    return false;
}

// ---- View sync (participant) -----------------------------------------------------------------

void net_client_sync_map_view(G3Context* ctx)
{
    CHECK(ctx, "net_client_sync_map_view: ctx NULL");
    // The call costs little when there is nothing to do, so it can be made repeatedly. It acts
    // only for a participant looking at a host workspace with a map open.
    if (net_role() != NET_ROLE_CLIENT || !ctx->viewing_host_workspace) return;
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    ViewSyncState* vs = &ctx->view_sync;
    if (strncmp(vs->map_id, ctx->current_map_id, 36) != 0 || vs->map_id[36] != 0) {
        memcpy(vs->map_id, ctx->current_map_id, sizeof vs->map_id);
        vs->map_id[36] = 0;
        // The first view after a map change goes out with sequence 0, which the host accepts
        // whatever it holds. Say its record is at version 9 from an earlier visit: a view numbered
        // 1 would be dropped as old, but 0 is applied and sets the version to 0. The next change
        // is numbered 2 and passes, as 2 > 0.
        vs->seq = 1;
        vs->last_sent_seq = 0;
        vs->pending = 1;
    } else if (vs->last_sent_seq == vs->seq) {
        // Only the bump moves the sequence, so any difference is an unsent change; an ordered
        // comparison would stall forever once the sequence wraps from 0xFFFFFFFF to 1.
        return;
    }
    net_client_build_view_from_current(ctx, &s_send_view);
    // A failed send changes neither last_sent_seq nor pending, so the next call builds the view
    // afresh and tries again with the same number, or again with 0 if it was the first for this
    // map.
    if (!net_client_send_map_view(&s_send_view, vs->pending ? 0 : vs->seq)) return;
    vs->last_sent_seq = vs->seq;
    vs->pending = 0;
}

// ---- Participant: staged override groups ---------------------------------------------------

namespace {

// Returns the staged set for this map and starts an empty one if the present set belongs to
// another. With a legend staged for map A, staging paint for map B loses A's legend, while staging
// paint for A keeps both.
ClientViewOverrides* client_overrides_for(const char* map_id)
{
    CHECK(map_id, "client_overrides_for: map_id NULL");
    if (view__overrides_belong_to(map_id)) return &s_overrides;
    memset(&s_overrides, 0, sizeof s_overrides);
    if (uuid_is_valid(map_id)) memcpy(s_overrides.map_id, map_id, 36);
    s_overrides.valid = 1;
    return &s_overrides;
}

}  // namespace

// Replaces one whole group, 0 for the main legend and 1 for the overlay legend; the other group
// and the paint bytes stay. A count of 0 still arms the group and so stages a legend with no
// entries. Entries past the cap are left out.
void net_client_stage_legend_view(const char* map_id, uint8_t which, const LegendEntry* entries, int32_t count)
{
    CHECK(which <= 1, "stage_legend_view: bad which");
    CHECK(count >= 0, "stage_legend_view: negative count");
    CHECK(entries || count == 0, "stage_legend_view: null entries");
    ClientViewOverrides* o = client_overrides_for(map_id);
    MapViewLegendGroup* g = which == 0 ? &o->legend : &o->comp_legend;
    memset(g, 0, sizeof *g);
    g->count = view__cap(count, MAP_VIEW_LEGEND_MAX);
    for (uint32_t i = 0; i < g->count; i++) {
        view__copy(g->entries[i].state_id, sizeof g->entries[i].state_id, entries[i].state_id);
        g->entries[i].color_hidden = entries[i].color_hidden ? 1 : 0;
        g->entries[i].count_hidden = entries[i].count_hidden ? 1 : 0;
    }
    g->armed = 1;
    // net_client_sync_map_view sends only when the sequence differs from the last one sent.
    // Without this call the staged group would wait until some other change moved it.
    g3_count_view_change(g3_context());
}

// The bytes are staged as given; the host brings them into range in view__apply_paint.
void net_client_stage_legend_paint_view(const char* map_id, const uint8_t paint[MAP_VIEW_PAINT_BYTES])
{
    CHECK(paint, "stage_legend_paint_view: paint NULL");
    ClientViewOverrides* o = client_overrides_for(map_id);
    memcpy(o->paint, paint, sizeof o->paint);
    o->paint_armed = 1;
    g3_count_view_change(g3_context());
}

// Counts no view change, so clearing does not cause a send by itself. The host keeps the overrides
// it has until the next view arrives without them.
void net_client_clear_staged_view_overrides(void) { memset(&s_overrides, 0, sizeof s_overrides); }

// ---- Host: the records of participants' views ------------------------------------------------

namespace {

// Holds one record for each pair of connection and map. Adding or removing a record can move the
// others, so a HostClientView pointer must not be kept across such a call.
HostClientView* s_records;  // stb_ds
MapViewRecord s_decode_view;
// Raised before use, so the first applied view gets 1. A record with 0 was created by a direct
// override call and has had no view message yet.
uint64_t s_view_applied_order;  // the applied_order of the last view message applied
const char kNilId[] = "00000000-0000-0000-0000-000000000000";

// A valid id and the all-zero "none" (a record's timeline file by default) are kept; any other
// text becomes the empty id.
void view__id_or_empty(char* dst, const char* src)
{
    // Clears the full UUID_TEXT_SIZE, so dst must have that much room. The copy of 36 characters
    // then finds its end byte already in place.
    memset(dst, 0, UUID_TEXT_SIZE);
    if (src && (uuid_is_valid(src) || map_id_is_null(src))) memcpy(dst, src, 36);
}

HostClientView* view__record(uint32_t conn, const char* map_id)
{
    for (ptrdiff_t i = 0; i < arrlen(s_records); i++)
        if (s_records[i].conn == conn && strncmp(s_records[i].map_id, map_id, 36) == 0) return &s_records[i];
    return nullptr;
}

// Empties a record but keeps its identity: connection, map, version and applied order. The kept
// version lets net_host_apply_client_view go on refusing old messages. The lists must be freed
// before the memset, which would otherwise lose the only pointers to them.
void view__reset(HostClientView* r)
{
    uint32_t conn = r->conn, version = r->version;
    uint64_t applied_order = r->applied_order;
    Uuid map_id;
    memcpy(map_id, r->map_id, sizeof map_id);
    arrfree(r->value_filters);
    arrfree(r->range_filters);
    arrfree(r->state_filter.state_ids);
    arrfree(r->display_columns);
    arrfree(r->legend_override);
    arrfree(r->comp_legend_override);
    arrfree(r->row_delete_values);
    arrfree(r->col_delete_values);
    memset(r, 0, sizeof *r);
    r->conn = conn;
    r->version = version;
    r->applied_order = applied_order;
    memcpy(r->map_id, map_id, sizeof map_id);
    memcpy(r->timeline_asset_id, kNilId, sizeof r->timeline_asset_id);
}

// A new record is unpopulated, has version 0 and has nothing armed, so host_view_state_for takes
// everything from the stored map until something is applied. The append may move the array, which
// makes record pointers obtained earlier unusable.
HostClientView* view__record_or_new(uint32_t conn, const char* map_id)
{
    HostClientView* r = view__record(conn, map_id);
    if (r) return r;
    HostClientView fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.conn = conn;
    view__id_or_empty(fresh.map_id, map_id);
    memcpy(fresh.timeline_asset_id, kNilId, sizeof fresh.timeline_asset_id);
    arrput(s_records, fresh);
    return &s_records[arrlen(s_records) - 1];
}

// Frees the record's lists through the reset before the slot goes. arrdel moves the later records
// down by one, which is why the loops that call this run from the last index to the first.
void view__remove_at(ptrdiff_t i)
{
    view__reset(&s_records[i]);
    arrdel(s_records, i);
}

// Drops only the sorts, filters and display columns. Legend, paint, timeline, deletions, layout
// mode and version stay. With populated at 0, host_view_state_for uses the map's own lists again.
void view__clear_view_part(HostClientView* r)
{
    arrfree(r->value_filters);
    arrfree(r->range_filters);
    arrfree(r->state_filter.state_ids);
    arrfree(r->display_columns);
    r->state_filter = {};
    r->show_non_matching_rows = r->show_non_matching_cols = 0;
    memset(&r->rows_sort, 0, sizeof r->rows_sort);
    memset(&r->cols_sort, 0, sizeof r->cols_sort);
    r->populated = 0;
}

// The view's lists as the records a map or a participant's record keeps (replacing `out`):
// ids kept only when complete, texts cut to 255 bytes.
void view__value_filters_from(MapFilter** out, const MapViewRecord* v)
{
    arrsetlen(*out, 0);
    for (uint32_t i = 0; i < v->value_filter_count; i++) {
        MapFilter f = {};
        // A filter with a malformed file id is kept with an empty id and not dropped, so the list
        // has as many entries as the record.
        view__id_or_empty(f.asset_id, v->value_filters[i].asset_id);
        f.name = create_text_from_char_string(v->value_filters[i].name);
        f.value = create_text_from_char_string(v->value_filters[i].value);
        arrput(*out, f);
    }
}

void view__range_filters_from(MapRangeFilter** out, const MapViewRecord* v)
{
    arrsetlen(*out, 0);
    for (uint32_t i = 0; i < v->range_filter_count; i++) {
        const MapSnapshotRangeFilter* in = &v->range_filters[i];
        MapRangeFilter f = {};
        view__id_or_empty(f.asset_id, in->asset_id);
        f.name = create_text_from_char_string(in->name);
        f.min_value = create_text_from_char_string(in->min_value);
        f.max_value = create_text_from_char_string(in->max_value);
        f.column_type = in->column_type;
        arrput(*out, f);
    }
}

void view__state_ids_from(Uuid** out, const MapViewRecord* v)
{
    arrsetlen(*out, 0);
    for (uint32_t i = 0; i < v->state_filter_count; i++) {
        // Here a bad id is skipped, unlike in the filter lists: the id is all the entry consists
        // of. The result can be shorter than state_filter_count.
        if (!uuid_is_valid(v->state_filter_ids[i])) continue;
        // arraddnptr returns uninitialised room for one more id; view__id_or_empty clears it
        // completely before writing.
        char* id = arraddnptr(*out, 1)[0];
        view__id_or_empty(id, v->state_filter_ids[i]);
    }
}

// Replaces everything the record holds, overrides included. Overrides that came with the same
// message must therefore be applied after this call.
void view__populate(HostClientView* r, const MapViewRecord* v)
{
    view__reset(r);
    view__value_filters_from(&r->value_filters, v);
    view__range_filters_from(&r->range_filters, v);
    view__state_ids_from(&r->state_filter.state_ids, v);
    r->state_filter.include_other = v->include_other ? 1 : 0;
    r->state_filter.apply_rows = v->apply_rows ? 1 : 0;
    r->state_filter.apply_cols = v->apply_cols ? 1 : 0;
    r->show_non_matching_rows = v->show_non_matching_rows ? 1 : 0;
    r->show_non_matching_cols = v->show_non_matching_cols ? 1 : 0;
    map_view_sort_to_spec(&r->rows_sort, &v->rows_sort);
    map_view_sort_to_spec(&r->cols_sort, &v->cols_sort);
    for (uint32_t i = 0; i < v->display_column_count; i++) {
        DisplayColumn c = {};
        c.axis = v->display_columns[i].axis;
        c.column_type = v->display_columns[i].column_type;
        c.column_name = create_text_from_char_string(v->display_columns[i].column_name);
        arrput(r->display_columns, c);
    }
    r->populated = 1;
    r->decoupled = v->decoupled ? 1 : 0;
    // Separates a participant who reported the grid layout from a record that was never given a
    // layout. In the second case host_view_state_for keeps the layout from the host's preferences.
    r->decoupled_known = 1;
    // The decoder already limits these counts, but net_host_apply_client_view can be given a
    // record from elsewhere, and the loops below index fixed arrays.
    CHECK(v->row_delete_count <= MAP_VIEW_DELETES_MAX, "populate: row delete count out of range");
    CHECK(v->col_delete_count <= MAP_VIEW_DELETES_MAX, "populate: col delete count out of range");
    for (uint32_t i = 0; i < v->row_delete_count; i++) {
        char* slot = arraddnptr(r->row_delete_values, 1)[0];
        view__copy(slot, MAPS_SNAPSHOT_TEXT_CAP, v->row_delete_values[i]);
    }
    for (uint32_t i = 0; i < v->col_delete_count; i++) {
        char* slot = arraddnptr(r->col_delete_values, 1)[0];
        view__copy(slot, MAPS_SNAPSHOT_TEXT_CAP, v->col_delete_values[i]);
    }
    // Set exactly when at least one axis has a value. host_client_view_pending_delete_filters
    // checks that an armed record is not empty, so the two have to agree.
    r->delete_armed = (v->row_delete_count + v->col_delete_count) > 0 ? 1 : 0;
}

// Forward declaration: the message's legend groups go through the same override call.
void view__apply_legend(HostClientView* r, uint8_t which, const MapViewLegendGroup* g);

void view__apply_paint(HostClientView* r, const uint8_t paint[MAP_VIEW_PAINT_BYTES])
{
    for (int i = 0; i < 4; i++) r->paint[i] = paint[i] ? 1 : 0;
    // For each layout exactly one legend paints: both or neither fall back to the main legend.
    for (int mode = 0; mode < 2; mode++)
        if (r->paint[mode] == r->paint[2 + mode]) {
            // The bytes 1,0,1,0 show both cases: in grid layout both legends claim to paint, in
            // free layout neither does, and the result is 1,1,0,0. With 0,1,1,0 the pairs differ,
            // so nothing changes: the overlay paints in grid and the main legend in free layout.
            r->paint[mode] = 1;
            r->paint[2 + mode] = 0;
        }
    // Count modes run from 0 to 4 and anything larger becomes 0, so 2,7,0,4 is stored as 2,0,0,4.
    for (int i = 0; i < 4; i++) r->count_modes[i] = paint[4 + i] < 5 ? paint[4 + i] : 0;
    r->paint_armed = 1;
}

// The override is active only with a column and both ends of the range. A call in which one of the
// three texts is empty stores the fields but switches off an override that was active before.
void view__apply_timeline(HostClientView* r, const MapViewRecord* t)
{
    view__copy(r->timeline_column, sizeof r->timeline_column, t->timeline_column);
    view__copy(r->timeline_value_from, sizeof r->timeline_value_from, t->timeline_value_from);
    view__copy(r->timeline_value_to, sizeof r->timeline_value_to, t->timeline_value_to);
    view__id_or_empty(r->timeline_asset_id, t->timeline_asset_id);
    r->timeline_column_type = t->timeline_column_type;
    r->timeline_armed = r->timeline_column[0] && r->timeline_value_from[0] && r->timeline_value_to[0] ? 1 : 0;
}

}  // namespace

namespace {

void view__apply_legend(HostClientView* r, uint8_t which, const MapViewLegendGroup* g)
{
    LegendEntry entries[MAP_VIEW_LEGEND_MAX];
    int32_t n = (int32_t)view__cap(g->count, MAP_VIEW_LEGEND_MAX);
    for (int32_t i = 0; i < n; i++) {
        // Only a valid id is kept; anything longer must not pass as its first 36 bytes.
        view__id_or_empty(entries[i].state_id, uuid_is_valid(g->entries[i].state_id) ? g->entries[i].state_id : "");
        entries[i].color_hidden = g->entries[i].color_hidden;
        entries[i].count_hidden = g->entries[i].count_hidden;
    }
    // With a valid map id the lookup inside finds this same record and adds none. The array does
    // not move, and the caller's pointer to the record stays usable for the overrides that follow.
    net_host_apply_legend_view_override(r->conn, r->map_id, which, entries, n);
}

}  // namespace

// Returns null when this connection has no record for the map. The pointer is borrowed and ends
// with the next call that adds or removes a record.
const HostClientView* host_client_view_find(uint32_t conn, const char* map_id)
{
    CHECK(map_id, "host_client_view_find: map_id NULL");
    return view__record(conn, map_id);
}

int32_t host_client_views_count(void) { return (int32_t)arrlen(s_records); }
const HostClientView* host_client_view_at(int32_t i)
{
    return i >= 0 && i < (int32_t)arrlen(s_records) ? &s_records[i] : nullptr;
}

// Takes a complete view into the participant's record. The version is set before view__populate,
// whose reset carries it over; the overrides come after, because that same reset would erase them.
void net_host_apply_client_view(uint32_t conn, const MapViewRecord* view)
{
    if (!view) return;
    HostClientView* r = view__record(conn, view->map_id);
    // With version 5 stored, sequences 3 and 5 are dropped and 6 is applied. Sequence 0 passes
    // without comparison: it marks the first view after a map change and restarts the numbering.
    if (r && view->sequence != 0 && view->sequence <= r->version) return;
    if (!r) r = view__record_or_new(conn, view->map_id);
    r->version = view->sequence;
    r->applied_order = ++s_view_applied_order;
    view__populate(r, view);
    if (g_view_hooks.serve_headings_reset) g_view_hooks.serve_headings_reset(conn);
    if (view->legend_override.armed) view__apply_legend(r, 0, &view->legend_override);
    if (view->comp_legend_override.armed) view__apply_legend(r, 1, &view->comp_legend_override);
    if (view->paint_override_armed) view__apply_paint(r, view->paint_override);
    if (view->timeline_override_armed) view__apply_timeline(r, view);
}

// Finds the view this connection sent last, whichever map it was for. The order numbers come from
// one counter that only rises, so the highest is the latest. Records made by direct override calls
// have 0 and are passed over; null means no view was applied.
const HostClientView* host_client_view_last_applied(uint32_t conn)
{
    const HostClientView* best = nullptr;
    for (int32_t i = 0; i < host_client_views_count(); i++) {
        const HostClientView* r = host_client_view_at(i);
        if (r->conn == conn && r->applied_order > 0 && (!best || r->applied_order > best->applied_order)) best = r;
    }
    return best;
}

// Only a message that cannot be decoded returns an error. One for an unknown map and one with an
// old sequence return 0, just like one that was applied.
uint8_t net_host_recv_map_view(uint32_t conn, NetRb* rb)
{
    CHECK(rb, "net_host_recv_map_view: rb NULL");
    if (!net_rb_map_view_message(rb, &s_decode_view)) return NET_VIEW_DECODE_FAILED;
    // A view of a map this host does not hold would only grow the records without bound.
    if (!find_map_any_workspace(g3_context(), s_decode_view.map_id)) return 0;
    net_host_apply_client_view(conn, &s_decode_view);
    return 0;
}

// Replaces one legend override as a whole and creates the record if this connection has none for
// the map. A count of 0 arms an empty list, so the participant gets a legend without entries and
// not the map's own.
void net_host_apply_legend_view_override(uint32_t conn, const char* map_id, uint8_t which, const LegendEntry* entries,
                                         int32_t count)
{
    CHECK(map_id, "net_host_apply_legend_view_override: map_id NULL");
    CHECK(which <= 1, "net_host_apply_legend_view_override: bad which");
    CHECK(count >= 0, "net_host_apply_legend_view_override: count negative");
    CHECK(entries || count == 0, "net_host_apply_legend_view_override: src NULL with count>0");
    HostClientView* r = view__record_or_new(conn, map_id);
    LegendEntry** list = which == 0 ? &r->legend_override : &r->comp_legend_override;
    arrfree(*list);
    for (int32_t i = 0; i < count; i++) {
        LegendEntry e = {};
        view__id_or_empty(e.state_id, entries[i].state_id);
        e.color_hidden = entries[i].color_hidden ? 1 : 0;
        e.count_hidden = entries[i].count_hidden ? 1 : 0;
        arrput(*list, e);
    }
    (which == 0 ? r->legend_override_armed : r->comp_legend_override_armed) = 1;
}

void net_host_apply_legend_paint_view_override(uint32_t conn, const char* map_id,
                                               const uint8_t paint[MAP_VIEW_PAINT_BYTES])
{
    CHECK(map_id, "net_host_apply_legend_paint_view_override: map_id NULL");
    CHECK(paint, "net_host_apply_legend_paint_view_override: paint NULL");
    // The given bytes go through the same correction as those of a view message, so a record
    // cannot hold two painting legends for one layout.
    view__apply_paint(view__record_or_new(conn, map_id), paint);
}

// Reads only the timeline fields of the record passed in; its sorts, filters and sequence are
// ignored.
void net_host_apply_timeline_view_override(uint32_t conn, const char* map_id, const MapViewRecord* timeline)
{
    CHECK(map_id, "net_host_apply_timeline_view_override: map_id NULL");
    CHECK(timeline, "net_host_apply_timeline_view_override: view NULL");
    view__apply_timeline(view__record_or_new(conn, map_id), timeline);
}

// Disarms both legends, after which host_view_state_for shows the map's own again. Without a
// record there is nothing to clear, and none is created.
void net_host_clear_legend_view_override(uint32_t conn, const char* map_id)
{
    CHECK(map_id, "net_host_clear_legend_view_override: map_id NULL");
    HostClientView* r = view__record(conn, map_id);
    if (!r) return;
    arrfree(r->legend_override);
    arrfree(r->comp_legend_override);
    r->legend_override_armed = r->comp_legend_override_armed = 0;
}

void net_host_clear_legend_paint_view_override(uint32_t conn, const char* map_id)
{
    CHECK(map_id, "net_host_clear_legend_paint_view_override: map_id NULL");
    HostClientView* r = view__record(conn, map_id);
    if (!r) return;
    memset(r->paint, 0, sizeof r->paint);
    memset(r->count_modes, 0, sizeof r->count_modes);
    r->paint_armed = 0;
}

namespace {

// With no values it leaves both outputs alone, so the caller must set them to null and 0 first.
// The texts are copied into the arena, so the result does not depend on the record staying in
// place.
void view__delete_axis(Arena* arena, char (*values)[MAPS_SNAPSHOT_TEXT_CAP], const char*** out, int32_t* out_n)
{
    CHECK(out, "host_view_delete_axis: out_values NULL");
    CHECK(out_n, "host_view_delete_axis: out_count NULL");
    int32_t n = (int32_t)view__cap(arrlen(values), MAP_VIEW_DELETES_MAX);
    if (n == 0) return;
    const char** list = (const char**)arena_alloc(arena, sizeof(char*) * (size_t)n);
    for (int32_t i = 0; i < n; i++) {
        CHECK(values[i][0], "host_view_delete_axis: empty delete value");
        list[i] = arena_sprintf(arena, "%s", values[i]);
    }
    *out = list;
    *out_n = n;
}

}  // namespace

// Lists the labels a participant has staged for deletion, for use while its view is served. The
// outputs are set to null and 0 before the lookup, so a caller without a record or without
// deletions can read them too.
void host_client_view_pending_delete_filters(uint32_t conn, const char* map_id, Arena* arena, const char*** out_rows,
                                             int32_t* out_row_count, const char*** out_cols, int32_t* out_col_count)
{
    CHECK(conn != 0, "pending_delete_filters: invalid conn (host-serve only)");
    CHECK(map_id, "pending_delete_filters: map_id NULL");
    CHECK(arena, "pending_delete_filters: arena NULL");
    CHECK(out_rows && out_row_count && out_cols && out_col_count, "pending_delete_filters: output NULL");
    *out_rows = *out_cols = nullptr;
    *out_row_count = *out_col_count = 0;
    HostClientView* r = view__record(conn, map_id);
    if (!r || !r->delete_armed) return;
    CHECK(arrlen(r->row_delete_values) + arrlen(r->col_delete_values) > 0,
          "pending_delete_filters: armed override has no values");
    view__delete_axis(arena, r->row_delete_values, out_rows, out_row_count);
    view__delete_axis(arena, r->col_delete_values, out_cols, out_col_count);
}

// Resolves a map as one connection should see it. Without a record, the map open on the host gives
// the live view and any other map gives its stored fields. With a record, the stored map is the
// base and the record's parts replace it one group at a time. The host's own unsaved edits
// therefore do not reach a participant that has a record.
void host_view_state_for(HostViewState* out, G3Context* ctx, const Map* map, uint32_t conn)
{
    CHECK(ctx, "host_view_state_for: ctx NULL");
    CHECK(map, "host_view_state_for: map NULL");
    CHECK(out, "host_view_state_for: out NULL");
    *out = {};
    const HostClientView* r = view__record(conn, map->id);
    bool open = !uuid_is_none(ctx->current_map_id) && strncmp(ctx->current_map_id, map->id, 36) == 0;
    if (!r && open) {
        host_view_state_from_current_view(out, ctx);
        return;
    }
    view__state_lists(out, ctx, map->filters, map->range_filters, &map->rows_sort, &map->cols_sort,
                      map->display_columns, map->legend_entries, map->comp_legend_entries, &map->state_filter,
                      map->show_non_matching_rows, map->show_non_matching_cols);
    view__state_map_flags(out, ctx, map);
    if (!r) return;
    // These fields are replaced together, even by empty lists. If the map has two filters and the
    // participant has removed both, the count here becomes 0 and does not fall back to the map's
    // two.
    if (r->populated) {
        out->value_filters = r->value_filters;
        out->value_filter_count = (int32_t)arrlen(r->value_filters);
        out->range_filters = r->range_filters;
        out->range_filter_count = (int32_t)arrlen(r->range_filters);
        out->rows_sort = r->rows_sort;
        out->cols_sort = r->cols_sort;
        out->state_filter.ids = r->state_filter.state_ids;
        out->state_filter.count = (int32_t)arrlen(r->state_filter.state_ids);
        out->state_filter.include_other = r->state_filter.include_other;
        out->state_filter.apply_rows = r->state_filter.apply_rows;
        out->state_filter.apply_cols = r->state_filter.apply_cols;
        out->show_non_matching_rows = r->show_non_matching_rows;
        out->show_non_matching_cols = r->show_non_matching_cols;
        out->display_columns = r->display_columns;
        out->display_column_count = (int32_t)arrlen(r->display_columns);
    }
    // Overrides are tested apart from populated, because a direct override call can arm them on a
    // record that has had no view message or whose view part was cleared.
    if (r->legend_override_armed) {
        out->legend = r->legend_override;
        out->legend_count = (int32_t)arrlen(r->legend_override);
    }
    if (r->comp_legend_override_armed) {
        out->comp_legend = r->comp_legend_override;
        out->comp_legend_count = (int32_t)arrlen(r->comp_legend_override);
    }
    if (r->paint_armed) {
        // Four paint flags followed by four count modes, the same positions as
        // view__map_legend_flags writes.
        memcpy(out->legend_flags, r->paint, 4);
        memcpy(out->legend_flags + 4, r->count_modes, 4);
    }
    if (r->decoupled_known) out->decoupled = r->decoupled;
    if (r->timeline_armed) {
        // The texts point into the participant's record and last only as long as it is unchanged;
        // the file id is copied.
        out->timeline.column = r->timeline_column;
        out->timeline.value_from = r->timeline_value_from;
        out->timeline.value_to = r->timeline_value_to;
        memcpy(out->timeline.asset_id, r->timeline_asset_id, sizeof out->timeline.asset_id);
        out->timeline.column_type = r->timeline_column_type;
        out->timeline.active = 1;
    }
}

// Drops the records for one map so that its views start again from the stored state. An
// except_conn of 0 spares nobody; any other value keeps the record of that connection.
void net_host_invalidate_view_overrides_for_map(const char* map_id, uint32_t except_conn)
{
    CHECK(map_id, "invalidate_view_overrides: map_id NULL");
    for (ptrdiff_t i = arrlen(s_records) - 1; i >= 0; i--)
        if (strncmp(s_records[i].map_id, map_id, 36) == 0 && (except_conn == 0 || s_records[i].conn != except_conn))
            view__remove_at(i);
}

void host_client_views_remove_conn(uint32_t conn)
{
    for (ptrdiff_t i = arrlen(s_records) - 1; i >= 0; i--)
        if (s_records[i].conn == conn) view__remove_at(i);
    // Done once per connection after its records are gone, and also when it had none. Connection 0
    // gets no reset.
    if (g_view_hooks.serve_headings_reset && conn) g_view_hooks.serve_headings_reset(conn);
}

void host_client_views_clear_view_part(const char* map_id)
{
    CHECK(map_id, "host_client_views_clear_view_part: map_id NULL");
    for (ptrdiff_t i = 0; i < arrlen(s_records); i++)
        if (strncmp(s_records[i].map_id, map_id, 36) == 0) view__clear_view_part(&s_records[i]);
}

// ---- The saved view as mutation kind 19 ------------------------------------------------------

namespace {

MapViewRecord s_save_view;       // the participant's save
MapViewRecord s_broadcast_view;  // the host's broadcast
MapViewRecord s_kind_view;       // decode of a received item
// Shared by the broadcast and the participant's save. A NetMutItem only points at these bytes, so
// an item must be handed on before the next one is built.
uint8_t s_blob[MAP_VIEW_BLOB_CAP];
char s_oversize_warned[MAPS_SNAPSHOT_ID_CAP];
const char kViewEntity[] = "view";

// One line per map for a view too large for one item.
void view__oversize(const char* map_id)
{
    if (strcmp(s_oversize_warned, map_id) == 0) return;
    view__copy(s_oversize_warned, sizeof s_oversize_warned, map_id);
    fprintf(stderr, "view: the sorts and filters of map %s are too large to share; not sent\n", map_id);
}

// An invalid id equals nothing, not even the same text. Sorts that hold one therefore compare as
// different, which leads to a refresh and not to a missed change.
bool view__ids_equal(const char* a, const char* b)
{
    return uuid_is_valid(a) && strncmp(a, b, UUID_TEXT_SIZE) == 0;
}

}  // namespace

// Packs the saved part of a view into one mutation item; display columns, deletions and overrides
// are not included. Returns 0 when it does not fit in blob_cap, and then the item has no blob and
// must not be sent. On success the item borrows the caller's buffer.
int g3_map_view_mutation(const MapViewRecord* v, NetMutItem* item, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(v, "g3_map_view_mutation: v NULL");
    CHECK(item, "g3_map_view_mutation: item NULL");
    CHECK(blob, "g3_map_view_mutation: blob NULL");
    memset(item, 0, sizeof *item);
    item->kind = NET_KIND_MAP_VIEW;
    item->op = NET_MUT_OP_UPSERT;
    view__copy(item->entity_id, sizeof item->entity_id, kViewEntity);
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    if (!net_wb_map_view_saved_part(&wb, v, v->value_filter_count, v->range_filter_count)) return 0;
    item->blob = blob;
    item->blob_len = (uint32_t)wb.pos;
    return 1;
}

bool sort_spec_equal(const SortSpec* a, const SortSpec* b)
{
    CHECK(a && b, "sort_spec_equal: argument NULL");
    if (a->sort_type != b->sort_type || a->label_sort_type != b->label_sort_type || a->state_count != b->state_count)
        return false;
    // The heading is optional: two sorts without one match, and a sort with one never matches a
    // sort without.
    bool heading_set_a = a->heading_id[0] != 0, heading_set_b = b->heading_id[0] != 0;
    if (heading_set_a != heading_set_b || (heading_set_a && !view__ids_equal(a->heading_id, b->heading_id)))
        return false;
    // The ids are compared by position, so the same states in another order count as a different
    // sort.
    for (int32_t i = 0; i < a->state_count && i < MAP_SORT_STATES_MAX; i++)
        if (!view__ids_equal(a->state_ids[i], b->state_ids[i])) return false;
    for (int k = 0; k < MAP_SORT_BANDS; k++)
        if (a->bands[k].value != b->bands[k].value || !text_equals(&a->bands[k].label, &b->bands[k].label))
            return false;
    return text_equals(&a->attribute, &b->attribute);
}

void map_view_write_fields_to_map(Map* map, const MapViewRecord* v)
{
    CHECK(map, "map_view_write_fields_to_map: map NULL");
    CHECK(v, "map_view_write_fields_to_map: v NULL");
    if (arrlen(map->filters) > MAP_VIEW_VALUE_FILTERS_MAX || arrlen(map->range_filters) > MAP_VIEW_RANGE_FILTERS_MAX)
        fprintf(stderr, "view: map %s keeps its %td value and %td range filters; a shared view carries at most %d and %d\n",
                map->id, arrlen(map->filters), arrlen(map->range_filters), (int)MAP_VIEW_VALUE_FILTERS_MAX,
                (int)MAP_VIEW_RANGE_FILTERS_MAX);
    // A record holds at most the maximum number of filters, so for a map with more than that it
    // can only be a shortened copy. With a maximum of M and M + 3 filters in the map, writing it
    // back would lose three. Such a map keeps its own list; the two lists are judged separately,
    // and the other fields are still taken over.
    if (arrlen(map->filters) <= MAP_VIEW_VALUE_FILTERS_MAX) view__value_filters_from(&map->filters, v);
    if (arrlen(map->range_filters) <= MAP_VIEW_RANGE_FILTERS_MAX) view__range_filters_from(&map->range_filters, v);
    view__state_ids_from(&map->state_filter.state_ids, v);
    map->state_filter.include_other = v->include_other ? 1 : 0;
    map->state_filter.apply_rows = v->apply_rows ? 1 : 0;
    map->state_filter.apply_cols = v->apply_cols ? 1 : 0;
    map->show_non_matching_rows = v->show_non_matching_rows ? 1 : 0;
    map->show_non_matching_cols = v->show_non_matching_cols ? 1 : 0;
    map_view_sort_to_spec(&map->rows_sort, &v->rows_sort);
    map_view_sort_to_spec(&map->cols_sort, &v->cols_sort);
}

// Sends the stored sorts and filters of a map to the participants, passing origin on to the hook.
// It does nothing outside the host role, without a hook or when the map is not found.
void broadcast_map_view_if_host(G3Context* ctx, uint32_t origin, const char* map_id)
{
    CHECK(ctx, "broadcast_map_view_if_host: context NULL");
    if (net_role() != NET_ROLE_HOST || !map_id || !g_net_hooks.host_broadcast_mutations) return;
    // The open workspace is tried first; the wider search covers maps held in any other one.
    const Map* m = uuid_is_none(ctx->current_workspace_id) ? nullptr : get_map(ctx, ctx->current_workspace_id, map_id);
    if (!m) m = find_map_any_workspace(ctx, map_id);
    if (!m) return;
    net_host_build_view_from_map(m, &s_broadcast_view);
    NetMutItem item;
    if (!g3_map_view_mutation(&s_broadcast_view, &item, s_blob, sizeof s_blob)) {
        view__oversize(m->id);
        return;
    }
    g_net_hooks.host_broadcast_mutations(origin, m->id, 0, &item, 1);
}

// Shares the participant's current sorts and filters as the saved view of the map. A view too
// large for one item returns before the mirror is touched, so the local copy does not claim
// something the host was never sent.
void map_view_stage_current(uint32_t batch_id)
{
    G3Context* ctx = g3_context();
    if (net_role() != NET_ROLE_CLIENT || !ctx->viewing_host_workspace || uuid_is_none(ctx->current_map_id)) return;
    net_client_build_view_from_current(ctx, &s_save_view);
    NetMutItem item;
    if (!g3_map_view_mutation(&s_save_view, &item, s_blob, sizeof s_blob)) {
        view__oversize(ctx->current_map_id);
        return;
    }
    if (g_net_hooks.client_send_mutations) g_net_hooks.client_send_mutations(ctx->current_map_id, batch_id, &item, 1);
    // The participant's local copy of the map takes the same record that was sent, so it matches
    // without waiting for an answer.
    Map* mirror = find_map_in_workspaces(ctx->host_workspaces, ctx->current_map_id);
    if (mirror) map_view_write_fields_to_map(mirror, &s_save_view);
}

// Throws away the labels and cells fetched so far and asks the host for both axes again. It must
// be called only by a participant with a host map open, which the checks enforce.
void net_client_rebootstrap_current_map(void)
{
    G3Context* ctx = g3_context();
    CHECK(net_role() == NET_ROLE_CLIENT, "net_client_rebootstrap_current_map: not in client mode");
    CHECK(ctx->viewing_host_workspace, "net_client_rebootstrap_current_map: current map not remote");
    CHECK(!uuid_is_none(ctx->current_map_id), "net_client_rebootstrap_current_map: no current map");
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_labels_hooks.lazy_label_buffer_clear) {
        g_labels_hooks.lazy_label_buffer_clear(1);
        g_labels_hooks.lazy_label_buffer_clear(2);
    }
    // Marks both axes as waiting before the requests go out. view__client_reconcile_current reads
    // these flags to avoid asking a second time while an answer is still due.
    ctx->awaiting_host_row_labels = ctx->awaiting_host_col_labels = 1;
    if (!g_label_data_query_hooks.net_client_send_label_window) return;
    g_label_data_query_hooks.net_client_send_label_window(ctx->current_map_id, 0, 0, 1, 0);
    g_label_data_query_hooks.net_client_send_label_window(ctx->current_map_id, 1, 0, 1, 0);
}

namespace {

// The filter set rebuilt from the open map, and the filter panels that are open brought up to it.
void view__reload_filters(void)
{
    load_current_filters_from_map();
    const FilterPanelHooks* h = &g_filter_panel_hooks;
    if (h->filter_panel_visible && h->filter_panel_visible() && h->filter_panel_sync_from_map)
        h->filter_panel_sync_from_map();
    if (h->filter_values_panel_visible && h->filter_values_panel_visible() && h->filter_values_panel_refresh)
        h->filter_values_panel_refresh();
}

// The participant's open map took the host's sorts and filters: its current view follows, and
// whatever no longer matches is dropped and fetched again.
void view__client_reconcile_current(G3Context* ctx, const Map* m)
{
    // All comparisons with the context have to come before the set_current calls below, which
    // overwrite the old values; afterwards nothing would look changed. The flags are compared as
    // zero or non-zero, so 1 and 2 count as equal.
    bool filters_changed = !map_filters_equal(m->filters, arrlen(m->filters), ctx->filters, arrlen(ctx->filters)) ||
                           !map_range_filters_equal(m->range_filters, arrlen(m->range_filters), ctx->range_filters,
                                                    arrlen(ctx->range_filters)) ||
                           !state_filter_equal(&m->state_filter, &ctx->state_filter) ||
                           (m->show_non_matching_rows != 0) != (ctx->show_nonmatching_rows != 0) ||
                           (m->show_non_matching_cols != 0) != (ctx->show_nonmatching_cols != 0);
    set_current_filters(m->filters, (int32_t)arrlen(m->filters));
    set_current_range_filters(m->range_filters, (int32_t)arrlen(m->range_filters));
    set_current_state_filter(&m->state_filter);
    const uint8_t snm[2] = {m->show_non_matching_rows, m->show_non_matching_cols};
    set_current_show_non_matching(snm);
    bool sort_changed = false;
    const SortSpec* sorts[2] = {&m->rows_sort, &m->cols_sort};
    const SortSpec* current[2] = {&ctx->rows_sort, &ctx->cols_sort};
    for (int axis = 1; axis <= 2; axis++) {
        // Labels and shifts are cleared only for the axis whose sort changed. The cell buffer has
        // no separate part per axis, so a change on either one empties it.
        if (sort_spec_equal(current[axis - 1], sorts[axis - 1])) continue;
        sort_changed = true;
        if (g_labels_hooks.lazy_label_buffer_clear) g_labels_hooks.lazy_label_buffer_clear(axis);
        if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
        clear_shifts_axis(axis);
    }
    set_current_rows_sort(&m->rows_sort);
    set_current_cols_sort(&m->cols_sort);
    // A filter change clears the shifts of both axes, whichever the filter concerns. The checks
    // after it confirm that no order override is left to act on the new set of labels.
    if (filters_changed) {
        clear_shifts_axis(1);
        clear_shifts_axis(2);
        CHECK(order_override_count(1) == 0, "view: row overrides survived host filter push");
        CHECK(order_override_count(2) == 0, "view: col overrides survived host filter push");
    }
    view__reload_filters();
    // New labels are requested only if something really changed and no request is open. A push
    // equal to what is already shown, such as the participant's own save coming back, fetches
    // nothing.
    bool awaiting = ctx->awaiting_host_row_labels || ctx->awaiting_host_col_labels;
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace && !awaiting && (filters_changed || sort_changed))
        net_client_rebootstrap_current_map();
}

}  // namespace

// Applies a received saved view to the map named by scope. The host writes it into its own map; a
// participant writes it into the mirror and, if that map is open, updates the current view as
// well. A false result rejects the item.
bool map_view_mut_apply(uint8_t is_client, const char* scope, uint8_t op, const char* entity, NetRb* rb)
{
    CHECK(scope, "map_view_mut_apply: scope_id NULL");
    CHECK(entity, "map_view_mut_apply: entity_id NULL");
    CHECK(rb, "map_view_mut_apply: rb NULL");
    if (op != NET_MUT_OP_UPSERT || strcmp(entity, kViewEntity) != 0) return false;
    memset(&s_kind_view, 0, sizeof s_kind_view);
    // Bytes left over after the last field also reject the item, so an item of a different layout
    // is not half understood.
    if (!view__read_saved_part(rb, &s_kind_view) || net_rb_remaining(rb) != 0) return false;
    view__copy(s_kind_view.map_id, sizeof s_kind_view.map_id, scope);
    G3Context* ctx = g3_context();
    if (!is_client) {
        char ws_id[UUID_TEXT_SIZE] = {};
        Map* m = host_find_workspace_for_map(ctx, scope, ws_id) ? get_map(ctx, ws_id, scope) : nullptr;
        if (!m) return false;
        map_view_write_fields_to_map(m, &s_kind_view);
        return true;
    }
    Map* m = find_map_in_workspaces(ctx->host_workspaces, scope);
    // A participant without this map has nothing to update, so the item counts as handled. The
    // host rejects the same case above, because it would have to store the change.
    if (!m) return true;
    map_view_write_fields_to_map(m, &s_kind_view);
    if (!uuid_is_none(ctx->current_map_id) && strncmp(ctx->current_map_id, scope, 36) == 0)
        view__client_reconcile_current(ctx, m);
    return true;
}

void map_view_mut_commit(const char* scope, uint32_t sender)
{
    (void)sender;
    CHECK(scope, "map_view_mut_commit: scope_id NULL");
    G3Context* ctx = g3_context();
    char ws_id[UUID_TEXT_SIZE] = {};
    Map* m = host_find_workspace_for_map(ctx, scope, ws_id) ? get_map(ctx, ws_id, scope) : nullptr;
    if (!m) return;
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
    // The participants' records still hold the sorts and filters from before the save and would
    // hide the new ones. Clearing that part lets host_view_state_for show the map's lists, while
    // legend and timeline overrides stay.
    host_client_views_clear_view_part(m->id);
    // The map is marked as changed before the write and unmarked only if the write succeeds.
    // Without a database or after a failed write it stays marked, so the accepted change still
    // counts as unsaved.
    set_map_dirty(ctx, ws_id, m->id, 1);
    bool persisted = ctx->db && g3_persist_map_and_refresh_baseline(ctx, m, nullptr) == 0;
    if (persisted) set_map_dirty(ctx, ws_id, m->id, 0);
    bool open = strncmp(ctx->current_workspace_id, ws_id, 36) == 0 && strncmp(ctx->current_map_id, m->id, 36) == 0;
    if (!open) return;
    // A save just took the baselines from the live lists. A save that failed took nothing, and
    // the host's own unsaved layout edits rightly differ from them.
    if (persisted) g3_assert_decoupled_baseline_mirrors_live(ctx, m);
    // The id is copied out so that the argument to set_current_map does not point into the map
    // record it is about to work on.
    char map_id[UUID_TEXT_SIZE];
    memcpy(map_id, m->id, sizeof map_id);
    // The open map is selected again so that the host's live view takes over the fields just
    // written. The filters are reloaded after that because they are rebuilt from the open map.
    set_current_map(ctx, ws_id, map_id);
    view__reload_filters();
}

// The host's state of a refused kind-19 item: the map's sorts and filters as its broadcast sends
// them, or the map's delete when the host has no such map. A view past the room it is given
// (more than the state of one item may take) is not sent.
static bool map_view_mut_state(const char* scope, uint8_t, const char* entity, NetRb*, NetMutItem* out, uint8_t* blob,
                               uint32_t blob_cap, char*)
{
    if (strcmp(entity, kViewEntity) != 0) return false;
    G3Context* ctx = g3_context();
    char ws_id[UUID_TEXT_SIZE] = {};
    const Map* m = host_find_workspace_for_map(ctx, scope, ws_id) ? get_map(ctx, ws_id, scope) : nullptr;
    if (!m) return map_gone_state(scope, out);
    net_host_build_view_from_map(m, &s_broadcast_view);
    return g3_map_view_mutation(&s_broadcast_view, out, blob, blob_cap) != 0;
}

void view_register_kinds(void)
{
    // Static because its address is handed to the registration and must stay valid after this
    // function returns.
    static const NetEntityOps k_map_view_ops = {"map_view", map_view_mut_apply, map_view_mut_commit, nullptr,
                                                map_view_mut_state};
    net_entity_register_kind(NET_KIND_MAP_VIEW, &k_map_view_ops);
}

void view_register_hooks(void)
{
    // The present hooks are read, one is changed and the set is written back, so hooks registered
    // by other modules are kept.
    G3Hooks h = g3_hooks();
    h.client_sync_map_view = net_client_sync_map_view;
    g3_set_hooks(&h);
    g_net_hooks.client_sync_map_view = [] { net_client_sync_map_view(g3_context()); };
    g_legend_hooks.invalidate_view_overrides_for_map = net_host_invalidate_view_overrides_for_map;
    g_legend_hooks.broadcast_map_view_if_host = [](uint32_t origin, const char* map_id) {
        broadcast_map_view_if_host(g3_context(), origin, map_id);
    };
    g_view_hooks.map_view_stage_current = map_view_stage_current;
    g_map_save_hooks.rebootstrap_current_map = net_client_rebootstrap_current_map;
    g_map_save_hooks.clear_staged_view_overrides = net_client_clear_staged_view_overrides;
    g_legend_hooks.clear_legend_paint_override = net_host_clear_legend_paint_view_override;
    g_legend_hooks.clear_legend_view_override = net_host_clear_legend_view_override;
    g_legend_hooks.client_stage_legend_view = [](uint8_t which, const LegendEntry* entries, int32_t count) {
        G3Context* ctx = g3_context();
        if (!uuid_is_none(ctx->current_map_id)) net_client_stage_legend_view(ctx->current_map_id, which, entries, count);
    };
    // Unlike the legend hook above, this one takes no values: it stages the eight flags the open
    // map has at this moment. The map must therefore be changed before the hook is called. Nothing
    // is staged unless a participant has a host map open.
    g_legend_hooks.client_stage_legend_paint_view = [] {
        const Map* m = get_current_map();
        if (!m || net_role() != NET_ROLE_CLIENT || !g3_context()->viewing_host_workspace) return;
        uint8_t flags[MAP_VIEW_PAINT_BYTES];
        view__map_legend_flags(m, flags);
        net_client_stage_legend_paint_view(m->id, flags);
    };
}

// ---- Column statistics (query kinds 0 and 1) ---------------------------------------------------

bool net_rb_column_query_params(NetRb* rb, ColumnQueryParams* out)
{
    CHECK(rb && out, "net_rb_column_query_params: argument NULL");
    bool ok = net_rb_str8(rb, out->asset_id, sizeof out->asset_id) && net_rb_str8(rb, out->column, sizeof out->column) &&
              net_rb_u8(rb, &out->column_type);
    // A failed read can leave the first text filled, so everything is cleared and a caller cannot
    // mistake it for a usable column.
    if (!ok) memset(out, 0, sizeof *out);
    return ok;
}

bool net_wb_column_query_params(NetWb* wb, const ColumnQueryParams* p)
{
    CHECK(wb && p, "net_wb_column_query_params: argument NULL");
    // Tested before anything is written, so a refusal adds no bytes to wb. The end byte counts
    // towards the cap: a text of COLUMN_QUERY_TEXT_CAP - 1 bytes passes and one byte more does
    // not.
    if (strlen(p->asset_id) >= COLUMN_QUERY_TEXT_CAP || strlen(p->column) >= COLUMN_QUERY_TEXT_CAP) return false;
    return net_wb_str8(wb, p->asset_id) && net_wb_str8(wb, p->column) && net_wb_u8(wb, p->column_type);
}

// Answers with exactly one row holding the lowest and highest value as text. Only unreadable
// parameters or a missing database refuse the query.
uint8_t column_range_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    (void)conn;
    CHECK(params && out, "column_range_query_serve: argument NULL");
    G3Context* ctx = g3_context();
    // 1.
    ColumnQueryParams p;
    if (!net_rb_column_query_params(params, &p) || !ctx->db) return NET_QUERY_STATUS_REFUSED;
    // 2. A failed query leaves both texts empty, which is the answer then.
    char lo[COLUMN_RANGE_VALUE_CAP] = {};
    char hi[COLUMN_RANGE_VALUE_CAP] = {};
    (void)db_get_column_range(ctx->db, p.asset_id, p.column, p.column_type, lo, sizeof lo, hi, sizeof hi);
    // 3.
    uint8_t row[2 * COLUMN_RANGE_VALUE_CAP];
    NetWb wb;
    net_wb_init(&wb, row, sizeof row);
    net_wb_str8(&wb, lo);
    net_wb_str8(&wb, hi);
    (void)net_query_emit_row(out, row, (uint32_t)wb.pos);
    return NET_QUERY_STATUS_OK;
}

// Answers with one row: the largest count, the number of bins, then each count. As the counts
// start at zero and the result of the database call is ignored, a query that fails without filling
// them is sent as an empty histogram with status OK.
uint8_t column_histogram_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    (void)conn;
    CHECK(params && out, "column_histogram_query_serve: argument NULL");
    G3Context* ctx = g3_context();
    ColumnQueryParams p;
    if (!net_rb_column_query_params(params, &p) || !ctx->db) return NET_QUERY_STATUS_REFUSED;
    static_assert((int)COLUMN_HISTOGRAM_BINS == (int)DB_COLUMN_HISTOGRAM_BINS, "one bin count on both sides");
    uint32_t counts[COLUMN_HISTOGRAM_BINS] = {};
    uint32_t largest = 0;
    (void)db_get_column_histogram(ctx->db, p.asset_id, p.column, p.column_type, COLUMN_HISTOGRAM_BINS, counts, &largest);
    uint8_t row[COLUMN_HISTOGRAM_ROW_BYTES];
    NetWb wb;
    net_wb_init(&wb, row, sizeof row);
    net_wb_u32(&wb, largest);
    // The number of bins is sent along so that the receiver can drop a row whose layout differs
    // from its own.
    net_wb_u16(&wb, COLUMN_HISTOGRAM_BINS);
    for (uint32_t c : counts) net_wb_u32(&wb, c);
    // The row takes 4 bytes for the largest count, 2 for the number of bins and 4 for each bin;
    // ten bins would make 46. A change to the layout without the matching change to
    // COLUMN_HISTOGRAM_ROW_BYTES stops here.
    CHECK(wb.pos == sizeof row, "column_histogram_query_serve: row size");
    (void)net_query_emit_row(out, row, (uint32_t)wb.pos);
    return NET_QUERY_STATUS_OK;
}

namespace {

// What a participant knows of the answer it is receiving, per kind: filled from the echo only,
// so an answer is reported under the column it was computed for.
struct ColumnStream {
    ColumnQueryParams params;
    uint8_t valid;
    // Set once a whole row has been decoded. view__column_end reads it to tell an answer from a
    // stream that ended without one.
    uint8_t row_received;
};
// Indexed directly by query kind, so this holds only as long as the two kinds are 0 and 1.
ColumnStream s_column_streams[2];

void view__column_stream_from_echo(int kind, NetRb* echo)
{
    // Clearing also resets row_received; left over from an earlier answer, it would hide the
    // failure of this one.
    ColumnStream* c = &s_column_streams[kind];
    *c = {};
    c->valid = echo && net_rb_column_query_params(echo, &c->params) ? 1 : 0;
}

// Reports a failure (no row, or an error status) of the kind's current answer to the timeline.
void view__column_report_failure(int kind, uint8_t status)
{
    const ColumnStream* c = &s_column_streams[kind];
    // Without a readable echo there is no column to report the failure under, so it is dropped.
    if (!c->valid) return;
    if (kind == COLUMN_QUERY_RANGE) {
        if (g_view_hooks.timeline_column_range_resp)
            g_view_hooks.timeline_column_range_resp(c->params.asset_id, c->params.column, c->params.column_type, status,
                                                    "", "");
    } else if (g_view_hooks.timeline_column_histogram_resp) {
        g_view_hooks.timeline_column_histogram_resp(c->params.asset_id, c->params.column, c->params.column_type, status,
                                                    nullptr, COLUMN_HISTOGRAM_BINS, 0);
    }
}

// A stream that ended without its row failed as a refusal would.
void view__column_end(int kind)
{
    // The row handlers return without a word when a row is malformed. This is where such a case
    // comes out, reported to the timeline as a refusal.
    if (!s_column_streams[kind].row_received) view__column_report_failure(kind, NET_QUERY_STATUS_REFUSED);
}

// An error brings its own echo and does not rely on a begin call before it; whatever an earlier
// stream left for this kind is replaced.
void view__column_error(int kind, uint8_t status, NetRb* echo)
{
    view__column_stream_from_echo(kind, echo);
    view__column_report_failure(kind, status);
}

}  // namespace

void column_range_query_begin(NetRb* echo, uint32_t) { view__column_stream_from_echo(COLUMN_QUERY_RANGE, echo); }

// Expects the single row that column_range_query_serve sends. Any other count, an unreadable echo
// or a text that does not fit leaves row_received at 0, and the end call then reports the failure.
void column_range_query_rows(NetRb* rows, uint32_t count)
{
    CHECK(rows, "column_range_query_rows: reader NULL");
    ColumnStream* c = &s_column_streams[COLUMN_QUERY_RANGE];
    if (count != 1 || !c->valid) return;
    char lo[COLUMN_RANGE_VALUE_CAP], hi[COLUMN_RANGE_VALUE_CAP];
    if (!net_rb_str8(rows, lo, sizeof lo) || !net_rb_str8(rows, hi, sizeof hi)) return;
    if (g_view_hooks.timeline_column_range_resp)
        g_view_hooks.timeline_column_range_resp(c->params.asset_id, c->params.column, c->params.column_type, 0, lo, hi);
    c->row_received = 1;
}

void column_range_query_end(uint32_t) { view__column_end(COLUMN_QUERY_RANGE); }
void column_range_query_error(uint8_t status, NetRb* echo) { view__column_error(COLUMN_QUERY_RANGE, status, echo); }

void column_histogram_query_begin(NetRb* echo, uint32_t)
{
    view__column_stream_from_echo(COLUMN_QUERY_HISTOGRAM, echo);
}

void column_histogram_query_rows(NetRb* rows, uint32_t count)
{
    CHECK(rows, "column_histogram_query_rows: reader NULL");
    ColumnStream* c = &s_column_streams[COLUMN_QUERY_HISTOGRAM];
    if (count != 1 || !c->valid) return;
    uint32_t largest = 0;
    uint16_t bins = 0;
    uint32_t counts[COLUMN_HISTOGRAM_BINS];
    // The number of bins must match before the loop, since the counts go into an array of that
    // fixed size. The array starts uninitialised and is passed on only after every entry has been
    // read.
    if (!net_rb_u32(rows, &largest) || !net_rb_u16(rows, &bins) || bins != COLUMN_HISTOGRAM_BINS) return;
    for (uint32_t& n : counts)
        if (!net_rb_u32(rows, &n)) return;
    // The timeline keeps the largest count as a signed number.
    int32_t shown = largest > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)largest;
    // A largest count of 3,000,000,000 arrives here as 2,147,483,647. The counts of the single
    // bins stay unsigned and are passed on unchanged.
    if (g_view_hooks.timeline_column_histogram_resp)
        g_view_hooks.timeline_column_histogram_resp(c->params.asset_id, c->params.column, c->params.column_type, 0,
                                                    counts, COLUMN_HISTOGRAM_BINS, shown);
    c->row_received = 1;
}

void column_histogram_query_end(uint32_t) { view__column_end(COLUMN_QUERY_HISTOGRAM); }
void column_histogram_query_error(uint8_t status, NetRb* echo)
{
    view__column_error(COLUMN_QUERY_HISTOGRAM, status, echo);
}

// Ties each kind to its handlers. The serve function runs where the database is; begin, rows, end
// and error run at the side that asked. The tables are filled by position, so the handlers must
// stay in this order.
void view_register_query_kinds(void)
{
    static const NetQueryKind range = {"column_range",         0, column_range_query_serve, column_range_query_begin,
                                       column_range_query_rows, column_range_query_end, column_range_query_error,
                                       nullptr};
    static const NetQueryKind histogram = {"column_histogram",         0,
                                           column_histogram_query_serve, column_histogram_query_begin,
                                           column_histogram_query_rows,  column_histogram_query_end,
                                           column_histogram_query_error, nullptr};
    net_query_register(COLUMN_QUERY_RANGE, &range);
    net_query_register(COLUMN_QUERY_HISTOGRAM, &histogram);
}
