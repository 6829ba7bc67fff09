// Join snapshots of maps: the host describes every map of a workspace in fixed records for a
// joining participant, which rebuilds its mirror from them; the decoupled snapshot carries one
// map's cell frames and then its free positions.
#include "model/wire.h"
#include "maps/maps.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_mutations.h"
#include "platform/os/os_crash.h"
#include "queries/db_value_assets.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Copies a workspace's maps into size-capped records on the host and turns such records back into
// maps on the participant, with a second exchange for cell frames and free positions. On the host,
// net_host_maps_snapshot_rounds calls net_host_get_maps_snapshot until no map is left; each round
// measures a map, reserves its share of the pools and fills an entry that points into them. On the
// participant, net_client_apply_map_snapshot clears the mirror on the first round, appends maps on
// each and refreshes the display on the last. The decoupled functions look up maps by id, so the
// participant needs a map in its mirror before its cell frames can land.
OS_FATAL_MODULE(maps_snapshot, "app/src/maps/maps_snapshot.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_snapshot_fatal, cond, msg)

namespace {

// The first value sizes the static frame buffer. The second is a crash limit on a map's cell frame
// count; it is separate from DECOUPLED_SNAPSHOT_FRAMES_MAX, above which the surplus frames are
// merely left out.
enum {
    DECOUPLED_FRAME_MAX = 65536,
    DECOUPLED_CELLFRAMES_ABSURD = 99999,
};

// One buffer shared by all maps: each call of snap__encode_decoupled overwrites it, so a frame
// must be consumed before the next map is encoded.
uint8_t s_decoupled_frame[DECOUPLED_FRAME_MAX];

// A NULL source becomes an empty string, and text longer than the field is cut to cap - 1 bytes
// plus the terminator, so a fixed field of a record cannot overflow.
void snap__copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src ? src : ""); }

// The comparison is made in 64 bits and the cast happens only when a is below b, so a large array
// length is capped and not wrapped.
int32_t snap__min(int64_t a, int32_t b) { return a < b ? (int32_t)a : b; }

// An id of the snapshot: kept when a valid id or the all-zero "none", else empty.
void snap__id_or_empty(char* dst, const char* src)
{
    // The copy below moves 36 characters without a terminator; clearing the whole buffer first
    // supplies it, and also gives the empty result for a refused id. dst must hold UUID_TEXT_SIZE
    // bytes.
    memset(dst, 0, UUID_TEXT_SIZE);
    if (uuid_is_valid(src) || map_id_is_null(src)) memcpy(dst, src, 36);
}

void snap__text(Text* dst, const char* src) { *dst = create_text_from_char_string(src); }

// Forces a count read from a record or a sort into 0..cap before it bounds a loop over a fixed
// array: -1 gives 0, and cap + 1 gives cap.
int32_t snap__count(int32_t n, int32_t cap) { return n < 0 ? 0 : n > cap ? cap : n; }

// What one map needs of each pool, after the per-map caps of the wire.
struct SnapNeed {
    // Numbers of pool records, which net_host_get_maps_snapshot may lower further when a pool is
    // smaller than one map's needs.
    int32_t conns, filters, ranges, columns;
    // True when part of the map is left out of its entry; the host only counts such maps for its
    // message.
    bool cut;
};

SnapNeed snap__need(const Map* m)
{
    SnapNeed n = {};
    n.conns = snap__min(arrlen(m->connections), MAPS_SNAPSHOT_CONNECTIONS_MAX);
    n.filters = snap__min(arrlen(m->filters), MAPS_SNAPSHOT_VALUE_FILTERS_MAX);
    n.ranges = snap__min(arrlen(m->range_filters), MAPS_SNAPSHOT_RANGE_FILTERS_MAX);
    n.columns = snap__min(arrlen(m->display_columns), DISPLAY_COLUMNS_WIRE_MAX);
    // A capped count below the array's length means something was dropped. State filter ids are
    // tested here too, although they take no pool space, because they sit in the entry itself and
    // have a cap of their own.
    n.cut = n.conns < arrlen(m->connections) || n.filters < arrlen(m->filters) ||
            n.ranges < arrlen(m->range_filters) || n.columns < arrlen(m->display_columns) ||
            arrlen(m->state_filter.state_ids) > MAPS_SNAPSHOT_STATE_IDS_MAX;
    return n;
}

// Writes one map into one entry. The four pointers already stand at the first free record of each
// pool, with room for the counts in need. The entry keeps these pointers and does not copy the
// records, so it can be read only as long as the pools are neither refilled nor freed.
void snap__fill_entry(MapSnapshotEntry* e, const Map* m, const SnapNeed* need, const char* global_id,
                      MapSnapshotConnection* conns, MapSnapshotValueFilter* filters, MapSnapshotRangeFilter* ranges,
                      MapSnapshotDisplayColumn* columns)
{
    // Entries are reused from round to round; clearing removes the previous map's values,
    // including the state ids beyond this map's count.
    memset(e, 0, sizeof *e);
    snap__copy(e->map_id, sizeof e->map_id, m->id);
    snap__copy(e->name, sizeof e->name, m->name.buffer);
    snap__copy(e->row_asset_id, sizeof e->row_asset_id, m->row_asset_id);
    snap__copy(e->col_asset_id, sizeof e->col_asset_id, m->col_asset_id);
    snap__copy(e->row_name, sizeof e->row_name, m->row_name.buffer);
    snap__copy(e->col_name, sizeof e->col_name, m->col_name.buffer);
    snap__copy(e->row_common_key, sizeof e->row_common_key, m->row_common_key.buffer);
    snap__copy(e->col_common_key, sizeof e->col_common_key, m->col_common_key.buffer);
    e->node_pos_x = m->node_pos_x;
    e->node_pos_y = m->node_pos_y;
    const MapStyle* st = &m->style;
    e->cell_width = st->cell_width;
    e->cell_height = st->cell_height;
    e->horizontal_padding = st->horizontal_padding;
    e->vertical_padding = st->vertical_padding;
    e->text_size = st->text_size;
    e->text_color = st->text_color;
    e->display_text_size = st->display_text_size;
    e->display_text_color = st->display_text_color;
    e->hide_cells = st->hide_cells;
    e->hide_display_values = st->hide_display_values;
    e->show_cell_values = st->show_cell_values;
    // The order of these eight bytes is part of the format: snap__rebuild_map copies them as one
    // block and passes them to map_legend_flags_from_blob, so a change of order here must be
    // matched there.
    const uint8_t legend[8] = {m->legend_paint_coupled,           m->legend_paint_decoupled,
                               m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
                               m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
                               m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled};
    memcpy(e->legend, legend, 8);
    e->decoupled_origin_x = st->decoupled_origin_x;
    e->decoupled_origin_y = st->decoupled_origin_y;
    e->show_reset_area = st->show_reset_area;
    for (int32_t i = 0; i < need->conns; i++) {
        snap__copy(conns[i].target_map_id, sizeof conns[i].target_map_id, m->connections[i].target_map_id);
        conns[i].from_slot = m->connections[i].from_slot;
        conns[i].to_slot = m->connections[i].to_slot;
    }
    e->connection_count = need->conns;
    e->connections = conns;
    maps_snapshot_sort_fill(&m->rows_sort, &e->rows_sort);
    maps_snapshot_sort_fill(&m->cols_sort, &e->cols_sort);
    // These ids have no count in SnapNeed, so the same cap that snap__need tested is applied again
    // here.
    int32_t sf = snap__min(arrlen(m->state_filter.state_ids), MAPS_SNAPSHOT_STATE_IDS_MAX);
    for (int32_t i = 0; i < sf; i++) snap__copy(e->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP, m->state_filter.state_ids[i]);
    e->state_filter_id_count = sf;
    e->include_other = m->state_filter.include_other;
    e->apply_rows = m->state_filter.apply_rows;
    e->apply_cols = m->state_filter.apply_cols;
    e->show_non_matching_rows = m->show_non_matching_rows;
    e->show_non_matching_cols = m->show_non_matching_cols;
    for (int32_t i = 0; i < need->filters; i++) {
        const MapFilter* f = &m->filters[i];
        snap__copy(filters[i].asset_id, sizeof filters[i].asset_id, f->asset_id);
        snap__copy(filters[i].name, sizeof filters[i].name, f->name.buffer);
        snap__copy(filters[i].value, sizeof filters[i].value, f->value.buffer);
    }
    e->value_filter_count = need->filters;
    e->value_filters = filters;
    for (int32_t i = 0; i < need->ranges; i++) {
        const MapRangeFilter* f = &m->range_filters[i];
        snap__copy(ranges[i].asset_id, sizeof ranges[i].asset_id, f->asset_id);
        snap__copy(ranges[i].name, sizeof ranges[i].name, f->name.buffer);
        snap__copy(ranges[i].min_value, sizeof ranges[i].min_value, f->min_value.buffer);
        snap__copy(ranges[i].max_value, sizeof ranges[i].max_value, f->max_value.buffer);
        ranges[i].column_type = (uint8_t)f->column_type;
    }
    e->range_filter_count = need->ranges;
    e->range_filters = ranges;
    for (int32_t i = 0; i < need->columns; i++) {
        const DisplayColumn* c = &m->display_columns[i];
        columns[i].axis = (uint8_t)c->axis;
        columns[i].column_type = (uint8_t)c->column_type;
        snap__copy(columns[i].column_name, sizeof columns[i].column_name, c->column_name.buffer);
    }
    e->display_column_count = need->columns;
    e->display_columns = columns;
    // The same id goes into each entry of a round; the participant reads it from the first entry
    // only.
    snap__copy(e->value_asset_id, sizeof e->value_asset_id, global_id);
    snap__copy(e->cell_asset_id, sizeof e->cell_asset_id, m->cell_asset_id);
    snap__copy(e->cell_name, sizeof e->cell_name, m->cell_name.buffer);
    snap__copy(e->cell_common_key, sizeof e->cell_common_key, m->cell_common_key.buffer);
    e->is_row_empty = m->is_row_empty;
    e->is_col_empty = m->is_col_empty;
    e->is_empty_authored = m->is_empty_authored;
}

// Turns a sort record back into a SortSpec, both for a rebuilt map and for map_view_sort_to_spec.
// The output is cleared first, so the slots past the count stay zero.
void snap__sort_from(SortSpec* out, const MapSnapshotSort* s)
{
    memset(out, 0, sizeof *out);
    out->sort_type = s->sort_type;
    out->label_sort_type = s->label_sort_type;
    snap__id_or_empty(out->heading_id, s->heading_id);
    snap__text(&out->attribute, s->attribute);
    int32_t n = snap__count(s->state_id_count, MAPS_SNAPSHOT_STATE_IDS_MAX);
    // An id that is refused leaves an empty slot and does not shift the later ones, so the count
    // and the positions still match the record.
    for (int32_t i = 0; i < n; i++) snap__id_or_empty(out->state_ids[i], s->state_ids[i]);
    out->state_count = n;
    for (int b = 0; b < MAP_SORT_BANDS; b++) {
        snap__text(&out->bands[b].label, s->bands[b].label);
        out->bands[b].value = s->bands[b].value;
    }
    out->reserved = s->reserved;
}

// Expects a map fresh from map_init_new: the lists are appended to and not replaced, and the map's
// starting style and cell asset id are what remains when the record offers none that can be used.
void snap__rebuild_map(Map* m, const MapSnapshotEntry* e)
{
    snap__id_or_empty(m->row_asset_id, e->row_asset_id);
    snap__id_or_empty(m->col_asset_id, e->col_asset_id);
    snap__text(&m->name, e->name);
    snap__text(&m->row_name, e->row_name);
    snap__text(&m->col_name, e->col_name);
    snap__text(&m->row_common_key, e->row_common_key);
    snap__text(&m->col_common_key, e->col_common_key);
    // An empty field keeps the id the map was initialised with. A field that is filled but not a
    // valid id still clears it, since snap__id_or_empty empties its target first.
    if (e->cell_asset_id[0]) snap__id_or_empty(m->cell_asset_id, e->cell_asset_id);
    snap__text(&m->cell_name, e->cell_name);
    snap__text(&m->cell_common_key, e->cell_common_key);
    // Flags from the record are reduced to 0 or 1, so a byte such as 7 is stored as 1.
    m->is_row_empty = e->is_row_empty ? 1 : 0;
    m->is_col_empty = e->is_col_empty ? 1 : 0;
    m->is_empty_authored = e->is_empty_authored ? 1 : 0;
    // A position that is not finite would stop the node graph's layout; the origin stands in.
    m->node_pos_x = isfinite(e->node_pos_x) ? e->node_pos_x : 0.0f;
    m->node_pos_y = isfinite(e->node_pos_y) ? e->node_pos_y : 0.0f;

    // The sizes and colours are collected here first so that they can be judged together before
    // the map's style is touched. If the test fails, all eight are replaced, not just the unusable
    // one, which avoids a mix of two styles.
    MapStyleFields s = {};
    s.cell_width = e->cell_width;
    s.cell_height = e->cell_height;
    s.horizontal_padding = e->horizontal_padding;
    s.vertical_padding = e->vertical_padding;
    s.text_size = e->text_size;
    s.text_color = e->text_color;
    s.display_text_size = e->display_text_size;
    s.display_text_color = e->display_text_color;
    if (!map_style_fields_usable(&s)) {
        // The new-map numbers stay: the view and the free layout accept no other style.
        const MapStyle* d = &m->style;
        s.cell_width = d->cell_width;
        s.cell_height = d->cell_height;
        s.horizontal_padding = d->horizontal_padding;
        s.vertical_padding = d->vertical_padding;
        s.text_size = d->text_size;
        s.text_color = d->text_color;
        s.display_text_size = d->display_text_size;
        s.display_text_color = d->display_text_color;
    }
    // These fields are set after the test, so they come from the record even when the sizes and
    // colours fell back to the map's own.
    s.hide_cells = e->hide_cells;
    s.hide_display_values = e->hide_display_values;
    s.show_cell_values = e->show_cell_values;
    memcpy(s.legend, e->legend, 8);
    s.origin_x = e->decoupled_origin_x;
    s.origin_y = e->decoupled_origin_y;
    s.show_reset_area = e->show_reset_area;
    // Must come after the fallback above, which reads the map's current style through d before
    // this call applies the new one.
    map_style_from_blob_fields(m, &s);
    map_legend_flags_from_blob(m, &s);

    for (int32_t i = 0; i < snap__count(e->connection_count, MAPS_SNAPSHOT_CONNECTIONS_MAX); i++) {
        const MapSnapshotConnection* c = &e->connections[i];
        // Slots are numbered from 0, so MAP_NODE_SLOTS itself is already out of range. A
        // connection with such a slot at either end is dropped and the remaining ones are kept.
        if (c->from_slot >= MAP_NODE_SLOTS || c->to_slot >= MAP_NODE_SLOTS) continue;
        MapConnection mc = {};
        snprintf(mc.target_map_id, sizeof mc.target_map_id, "%.36s", c->target_map_id);
        mc.from_slot = c->from_slot;
        mc.to_slot = c->to_slot;
        arrput(m->connections, mc);
    }
    snap__sort_from(&m->rows_sort, &e->rows_sort);
    snap__sort_from(&m->cols_sort, &e->cols_sort);
    for (int32_t i = 0; i < snap__count(e->value_filter_count, MAPS_SNAPSHOT_VALUE_FILTERS_MAX); i++) {
        const MapSnapshotValueFilter* f = &e->value_filters[i];
        MapFilter mf = {};
        snap__id_or_empty(mf.asset_id, f->asset_id);
        snap__text(&mf.name, f->name);
        snap__text(&mf.value, f->value);
        arrput(m->filters, mf);
    }
    for (int32_t i = 0; i < snap__count(e->range_filter_count, MAPS_SNAPSHOT_RANGE_FILTERS_MAX); i++) {
        const MapSnapshotRangeFilter* f = &e->range_filters[i];
        MapRangeFilter mf = {};
        snap__id_or_empty(mf.asset_id, f->asset_id);
        snap__text(&mf.name, f->name);
        snap__text(&mf.min_value, f->min_value);
        snap__text(&mf.max_value, f->max_value);
        mf.column_type = f->column_type;
        arrput(m->range_filters, mf);
    }
    m->state_filter.include_other = e->include_other ? 1 : 0;
    m->state_filter.apply_rows = e->apply_rows ? 1 : 0;
    m->state_filter.apply_cols = e->apply_cols ? 1 : 0;
    // Each id read adds one element, even when it is refused and stored empty. The new element is
    // not initialised by arraddnptr; snap__id_or_empty clears it before use.
    for (int32_t i = 0; i < snap__count(e->state_filter_id_count, MAPS_SNAPSHOT_STATE_IDS_MAX); i++)
        snap__id_or_empty(*arraddnptr(m->state_filter.state_ids, 1), e->state_filter_ids[i]);
    m->show_non_matching_rows = e->show_non_matching_rows ? 1 : 0;
    m->show_non_matching_cols = e->show_non_matching_cols ? 1 : 0;
    // The view holds at most 99 display columns.
    for (int32_t i = 0; i < snap__count(e->display_column_count, MAPS_SNAPSHOT_DISPLAY_POOL); i++) {
        const MapSnapshotDisplayColumn* c = &e->display_columns[i];
        // Only axis values 1 and 2 are accepted. The loop is bounded by the pool size and the
        // limit below counts stored columns, so skipped records do not use up the map's allowance.
        if (c->axis != 1 && c->axis != 2) continue;
        if (arrlen(m->display_columns) >= DISPLAY_COLUMNS_WIRE_MAX) break;
        DisplayColumn dc = {};
        snap__text(&dc.column_name, c->column_name);
        dc.column_type = c->column_type;
        dc.axis = c->axis;
        arrput(m->display_columns, dc);
    }
}

// The kind-160 frame of one map into the static frame buffer; 0 when the map cannot be encoded.
uint32_t snap__encode_decoupled(const Map* m)
{
    // Kept in 64 bits until both checks have passed, so an impossible length is seen before it is
    // narrowed.
    int64_t n = arrlen(m->cellframes);
    CHECK(n >= 0, "encode_decoupled_snapshot: cellframe len negative");
    CHECK(n <= DECOUPLED_CELLFRAMES_ABSURD, "encode_decoupled_snapshot: cellframe len absurd");
    // A length above 255 does not fit in one byte, so the map is given up before anything is
    // written.
    if (strlen(m->id) > 255) return 0;
    // The count is written ahead of the frames and must equal the number that follows, so the cap
    // is applied once and the same value drives the loop.
    int32_t count = snap__min(n, DECOUPLED_SNAPSHOT_FRAMES_MAX);
    NetWb wb;
    net_wb_init(&wb, s_decoupled_frame, sizeof s_decoupled_frame);
    net_wb_u8(&wb, MSG_KIND_DECOUPLED_SNAPSHOT);
    net_wb_str8(&wb, m->id);
    net_wb_u32(&wb, (uint32_t)count);
    for (int32_t i = 0; i < count; i++) {
        CellframeWire w;
        g3_cellframe_to_wire(&w, &m->cellframes[i]);
        if (!cellframe_wire_write(&wb, &w)) return 0;
    }
    // The loop tests only the cell frame writes; this single look at wb.ok covers the header
    // fields as well. A failure gives length 0, which the sender takes as a reason to skip the
    // map.
    return wb.ok ? (uint32_t)wb.pos : 0;
}

}  // namespace

// ---- Maps snapshot: host ----------------------------------------------------------------------

void map_view_sort_to_spec(SortSpec* out, const MapSnapshotSort* s)
{
    // Lets code outside this namespace convert a sort record by the same rules as a rebuilt map:
    // refused ids become empty and the state count is clamped.
    CHECK(out && s, "map_view_sort_to_spec: argument NULL");
    snap__sort_from(out, s);
}

// The reverse of snap__sort_from, used for the row and the column sort of each entry. Text that
// exceeds its field is cut.
void maps_snapshot_sort_fill(const SortSpec* sort, MapSnapshotSort* out)
{
    CHECK(sort && out, "maps_snapshot_sort_fill: argument NULL");
    memset(out, 0, sizeof *out);
    // The record has one byte for each type, so only the low eight bits travel: 2 stays 2, while
    // 258 would also arrive as 2.
    out->sort_type = (uint8_t)(sort->sort_type & 0xFF);
    out->label_sort_type = (uint8_t)(sort->label_sort_type & 0xFF);
    snap__copy(out->heading_id, sizeof out->heading_id, sort->heading_id);
    snap__copy(out->attribute, sizeof out->attribute, sort->attribute.buffer);
    int32_t n = snap__count(sort->state_count, MAPS_SNAPSHOT_STATE_IDS_MAX);
    for (int32_t i = 0; i < n; i++) snap__copy(out->state_ids[i], MAPS_SNAPSHOT_ID_CAP, sort->state_ids[i]);
    out->state_id_count = n;
    for (int b = 0; b < MAP_SORT_BANDS; b++) {
        snap__copy(out->bands[b].label, sizeof out->bands[b].label, sort->bands[b].label.buffer);
        out->bands[b].value = sort->bands[b].value;
    }
    out->reserved = sort->reserved;
}

// Fills one round, starting at index first_map, and returns the number of entries written. The
// maps are taken in array order without gaps, so the caller finds the next start by adding the
// result to first_map. A workspace that is not found gives 0 entries.
int32_t net_host_get_maps_snapshot(const char* ws_id, int32_t first_map, MapSnapshotEntry* out_entries,
                                   int32_t max_entries, MapSnapshotConnection* conn_pool, int32_t conn_pool_max,
                                   MapSnapshotValueFilter* filter_pool, int32_t filter_pool_max,
                                   MapSnapshotRangeFilter* range_filter_pool, int32_t range_filter_pool_max,
                                   MapSnapshotDisplayColumn* display_column_pool, int32_t display_column_pool_max,
                                   bool* out_more)
{
    CHECK(ws_id, "net_host_get_maps_snapshot: ws_id NULL");
    CHECK(out_entries, "net_host_get_maps_snapshot: out_entries NULL");
    CHECK(max_entries > 0, "net_host_get_maps_snapshot: max_entries <= 0");
    CHECK(conn_pool_max >= 0, "net_host_get_maps_snapshot: conn_pool_max < 0");
    CHECK(filter_pool_max >= 0, "net_host_get_maps_snapshot: filter_pool_max < 0");
    CHECK(range_filter_pool_max >= 0, "net_host_get_maps_snapshot: range_filter_pool_max < 0");
    CHECK(display_column_pool_max >= 0, "net_host_get_maps_snapshot: display_column_pool_max < 0");
    CHECK(first_map >= 0, "net_host_get_maps_snapshot: first_map < 0");
    // Set before the early return below, so that a caller looping on this flag stops when the
    // workspace is not found.
    if (out_more) *out_more = false;
    G3Context* ctx = g3_context();
    Workspace* ws = mapmut__local_ws(ctx, ws_id);
    if (!ws) return 0;
    CHECK(ctx->db, "db_value_asset_global_lookup: db is NULL");
    char global_id[UUID_TEXT_SIZE] = {};
    Arena arena = {};
    db_value_asset_global_lookup(ctx->db, &arena, ctx->local_user_id, global_id);
    // The arena can go at once because the id was written to global_id, a local buffer that lives
    // until the entries are filled.
    arena_free(&arena);

    int32_t total = (int32_t)arrlen(ws->maps);
    int32_t filled = 0, cut = 0;
    // Records of each pool used so far in this round; they are also the offsets at which the next
    // map's records begin.
    int32_t conns = 0, filters = 0, ranges = 0, columns = 0;
    int32_t i = first_map;
    for (; i < total && filled < max_entries; i++) {
        const Map* m = &ws->maps[i];
        SnapNeed need = snap__need(m);
        // A map goes in whole or waits: all four pools must have room. With a connection pool of
        // 10 and 8 used, a map that needs 3 would reach 11, so it opens the next round and takes 3
        // of 10.
        bool fits = conns + need.conns <= conn_pool_max && filters + need.filters <= filter_pool_max &&
                    ranges + need.ranges <= range_filter_pool_max && columns + need.columns <= display_column_pool_max;
        if (!fits) {
            // The next round starts with this map and empty pools; only pools smaller than one
            // map's caps can cut the first map of a round.
            if (filled > 0) break;
            // Reached only when the round is still empty, so nothing has been used and each pool's
            // full size is available. Cutting the map here instead of refusing it is what
            // guarantees progress, as a later round would have no more room.
            need.conns = snap__min(need.conns, conn_pool_max);
            need.filters = snap__min(need.filters, filter_pool_max);
            need.ranges = snap__min(need.ranges, range_filter_pool_max);
            need.columns = snap__min(need.columns, display_column_pool_max);
            need.cut = true;
        }
        // A pool may be NULL as long as no map in the round needs a record from it.
        if (need.conns > 0) CHECK(conn_pool, "net_host_get_maps_snapshot: conn_pool NULL");
        if (need.filters > 0) CHECK(filter_pool, "net_host_get_maps_snapshot: filter_pool NULL");
        if (need.ranges > 0) CHECK(range_filter_pool, "net_host_get_maps_snapshot: range_filter_pool NULL");
        if (need.columns > 0) CHECK(display_column_pool, "net_host_get_maps_snapshot: display_column_pool NULL");
        snap__fill_entry(&out_entries[filled], m, &need, global_id, conn_pool + conns, filter_pool + filters,
                         range_filter_pool + ranges, display_column_pool + columns);
        conns += need.conns;
        filters += need.filters;
        ranges += need.ranges;
        columns += need.columns;
        cut += need.cut ? 1 : 0;
        filled++;
    }
    if (cut > 0)
        fprintf(stderr,
                "maps snapshot: %d map(s) of workspace %s hold more than a snapshot carries (%d connections, %d value "
                "filters, %d range filters, %d display columns, %d state filter ids per map); the first ones are "
                "sent\n",
                cut, ws_id, MAPS_SNAPSHOT_CONNECTIONS_MAX, MAPS_SNAPSHOT_VALUE_FILTERS_MAX,
                MAPS_SNAPSHOT_RANGE_FILTERS_MAX, DISPLAY_COLUMNS_WIRE_MAX, MAPS_SNAPSHOT_STATE_IDS_MAX);
    // i is the first map not sent, whether the loop ended on the entry limit or on a full pool.
    // With 5 maps and 3 entries per round, the first round ends at 3 and reports more; the second
    // starts at 3, ends at 5 and does not.
    if (out_more) *out_more = i < total;
    return filled;
}

// Sends the whole workspace through send_fn and returns false as soon as one call fails, in which
// case no later round is sent. The buffers are reused by each round and freed at the end, so
// send_fn must be done with the entries, and with the pool records they point to, before it
// returns.
bool net_host_maps_snapshot_rounds(const char* ws_id, MapsSnapshotRoundFn send_fn, void* send_ctx)
{
    CHECK(ws_id, "net_host_maps_snapshot_rounds: ws_id NULL");
    CHECK(send_fn, "net_host_maps_snapshot_rounds: send_fn NULL");
    MapSnapshotEntry* entries = (MapSnapshotEntry*)calloc(MAPS_SNAPSHOT_ENTRIES_MAX, sizeof *entries);
    MapSnapshotConnection* conns = (MapSnapshotConnection*)calloc(MAPS_SNAPSHOT_CONN_POOL, sizeof *conns);
    MapSnapshotValueFilter* filters = (MapSnapshotValueFilter*)calloc(MAPS_SNAPSHOT_FILTER_POOL, sizeof *filters);
    MapSnapshotRangeFilter* ranges = (MapSnapshotRangeFilter*)calloc(MAPS_SNAPSHOT_RANGE_POOL, sizeof *ranges);
    MapSnapshotDisplayColumn* columns =
        (MapSnapshotDisplayColumn*)calloc(MAPS_SNAPSHOT_DISPLAY_POOL, sizeof *columns);
    CHECK(entries && conns && filters && ranges && columns, "net_host_maps_snapshot_rounds: out of memory");
    // Across the rounds of one workspace only the first carries replace and only the last final,
    // so a participant reads them as one snapshot.
    bool ok = true, more = true, replace = true;
    int32_t first = 0;
    while (ok && more) {
        int32_t n = net_host_get_maps_snapshot(ws_id, first, entries, MAPS_SNAPSHOT_ENTRIES_MAX, conns,
                                               MAPS_SNAPSHOT_CONN_POOL, filters, MAPS_SNAPSHOT_FILTER_POOL, ranges,
                                               MAPS_SNAPSHOT_RANGE_POOL, columns, MAPS_SNAPSHOT_DISPLAY_POOL, &more);
        // With maps left and none written, first would not advance and the loop would never end.
        CHECK(n > 0 || !more, "net_host_maps_snapshot_rounds: a round made no progress");
        // Also called for a workspace without maps: n is 0 and the round is both the first and the
        // last, which tells the participant to empty its mirror.
        ok = send_fn(entries, n, replace, !more, send_ctx);
        replace = false;
        first += n;
    }
    free(entries);
    free(conns);
    free(filters);
    free(ranges);
    free(columns);
    return ok;
}

// ---- Maps snapshot: participant ---------------------------------------------------------------

void net_client_apply_map_snapshot(const char* ws_id, const MapSnapshotEntry* entries, int32_t count, bool replace,
                                   bool final)
{
    // Rounds must be applied in the order they were sent, because the first one empties the mirror
    // and the others only append to it.
    CHECK(ws_id, "net_client_apply_map_snapshot: ws_id NULL");
    CHECK(entries || count <= 0, "net_client_apply_map_snapshot: entries NULL with non-zero count");
    G3Context* ctx = g3_context();
    if (count > 0) {
        const char* value_id = entries[0].value_asset_id;
        // A malformed id rejects the whole round, before the context or the mirror has been
        // changed.
        if (value_id[0] && !uuid_is_valid(value_id)) return;
        // Clearing first provides the terminator for the copy below, and leaves the field empty
        // when the host sent no id.
        memset(ctx->host_global_value_asset_id, 0, sizeof ctx->host_global_value_asset_id);
        if (value_id[0]) memcpy(ctx->host_global_value_asset_id, value_id, UUID_TEXT_SIZE - 1);
    }
    Workspace* ws = mapmut__mirror_ws(ctx, ws_id);
    if (!ws) return;
    if (replace) {
        // Each map's own arrays are released first; arrfree frees only the array that holds the
        // maps and would leak them.
        for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++) free_map_inner_arrays(&ws->maps[i]);
        arrfree(ws->maps);
        if (g_canvas_hooks.clear_nav_buttons) g_canvas_hooks.clear_nav_buttons();
    }
    for (int32_t i = 0; i < count; i++) {
        // A map under an id in another form than the stored ids' could not be reached by any
        // later item; it is left out.
        char id[UUID_TEXT_SIZE];
        snprintf(id, sizeof id, "%.36s", entries[i].map_id);
        if (!uuid_is_valid(id)) continue;
        // Growing the array can move it, so m is good only until the next map is added. The new
        // element is uninitialised until map_init_new runs, which therefore has to come before
        // snap__rebuild_map.
        Map* m = arraddnptr(ws->maps, 1);
        map_init_new(m, id);
        snap__rebuild_map(m, &entries[i]);
    }
    // Left to the last round so that the graph and the navigation buttons are rebuilt once, from
    // the full set of maps.
    if (final) {
        if (ctx->viewing_host_workspace) ctx->reload_graph_requested = 1;
        mapmut__nav_buttons_rebuild();
    }
}

// ---- Decoupled snapshot -----------------------------------------------------------------------

void net_host_send_workspace_decoupled_snapshots(const char* ws_id,
                                                 bool (*send_fn)(const uint8_t*, uint32_t, void*), void* send_ctx)
{
    // Sends each map as one cell frame message followed by its free positions. A map that cannot
    // be looked up or encoded is skipped along with its positions, while a failed send ends the
    // whole run.
    CHECK(ws_id, "send_workspace_decoupled: ws NULL");
    CHECK(send_fn, "send_workspace_decoupled: send_fn NULL");
    G3Context* ctx = g3_context();
    Workspace* ws = mapmut__local_ws(ctx, ws_id);
    if (!ws) return;
    Uuid ws_key;
    uuid_set(ws_key, ws->id);
    for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++) {
        Uuid map_key;
        snprintf(map_key, sizeof map_key, "%s", ws->maps[i].id);
        if (map_id_is_null(map_key) || !map_key[0]) continue;
        const Map* m = get_map(ctx, ws_key, map_key);
        if (!m) continue;
        uint32_t len = snap__encode_decoupled(m);
        if (len == 0) continue;
        // The cell frames have to go before the free positions: on arrival they make the
        // participant discard the positions it holds, so positions sent earlier would be lost.
        if (!send_fn(s_decoupled_frame, len, send_ctx)) return;
        CHECK(arrlen(m->cell_free_positions) >= 0, "send_workspace_decoupled: free_pos len negative");
        // The positions are put one by one between begin and end, through the same send_fn. The
        // result of end decides whether the next map is tried.
        fp_mut_slab_begin(m->id, 0, FP_SEND_ONE_PEER, send_fn, send_ctx);
        for (ptrdiff_t k = 0; k < arrlen(m->cell_free_positions); k++) fp_mut_slab_put_upsert(&m->cell_free_positions[k]);
        if (!fp_mut_slab_end()) return;
    }
}

// Replaces the cell frames of a mirrored map and drops its free positions, which are expected to
// follow in their own messages. A map that is not in the mirror is ignored. A count of 0 is valid
// and leaves the map with no cell frames.
void net_client_apply_map_decoupled_snapshot(const char* map_id, const CellframeWire* frames, int32_t count)
{
    CHECK(map_id, "apply_map_decoupled_snapshot: map_id NULL");
    CHECK(count >= 0, "apply_map_decoupled_snapshot: cellframe count negative");
    CHECK(count <= DECOUPLED_SNAPSHOT_FRAMES_MAX, "apply_map_decoupled_snapshot: cellframe count over cap");
    CHECK(frames || count == 0, "apply_map_decoupled_snapshot: cellframes NULL");
    Map* m = find_mirror_map_by_id_str(g3_context(), map_id);
    if (!m) return;
    arrfree(m->cell_free_positions);
    // The steps here belong together: the change notice, the cfp_dirty entries and the index all
    // relate to the positions just freed and must not outlive them.
    map_free_positions_changed(m);
    hmfree(m->cfp_dirty);
    g3__cfp_drop_idx(m);
    arrfree(m->cellframes);
    for (int32_t i = 0; i < count; i++) {
        const CellframeWire* w = &frames[i];
        // One unusable frame is left out without rejecting the others, so the map can end up with
        // fewer frames than count.
        if (!cellframe_wire_usable(w)) continue;
        Cellframe f = {};
        // A refused id is stored empty, and the frame itself is still kept.
        snap__id_or_empty(f.cellframe_id, w->id);
        cellframe_copy_wire_fields(&f, w);
        arrput(m->cellframes, f);
    }
    m->dirty = 1;
}
