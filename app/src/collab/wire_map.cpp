/*
 * Turns a map snapshot entry into bytes and back. The record has no field names or tags, so the
 * reader must take the fields in exactly the writer's order and widths; change both functions
 * together. Lists travel as a count followed by their records. Most single reads and writes go
 * unchecked, and the ok flag of the writer or reader gives the verdict at the end. The reader
 * allocates four of the lists, which the caller releases with net_map_snap_entry_free, whether the
 * read succeeded or not.
 */
#include "collab/wire_map.h"

#include "states/wire_label_rows.h"
#include "platform/os/os_crash.h"

#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(wire_map, "app/src/collab/wire_map.cpp")

#define CHECK(cond, msg) OS_CHECK(wire_map_fatal, cond, msg)

namespace {

// Returns false so that a caller can mark the writer as failed and leave in one statement.
bool wire_map__fail(NetWb* wb)
{
    wb->ok = false;
    return false;
}

// Empty means no value file. The all-zero id is refused here, although uuid_is_none counts it as
// none, and so are upper-case letters.
bool wire_map__value_id_fits(const char* id) { return id[0] == 0 || uuid_is_valid(id); }

// A u16 count of at most `cap`; a larger one fails the reader.
bool wire_map__count16(NetRb* rb, uint16_t cap, uint16_t* out)
{
    // The cap itself is allowed: with a cap of 32, a count of 32 passes and 33 fails. A failed
    // read never gets as far as the comparison.
    if (net_rb_u16(rb, out) && *out <= cap) return true;
    // Failing the reader makes the whole entry invalid, and the zero keeps a refused count from
    // being used as a loop limit.
    rb->ok = false;
    *out = 0;
    return false;
}

// A list of `n` records of `size` bytes for the reader; NULL for 0. Out of memory is ours.
void* wire_map__list(uint32_t n, size_t size)
{
    // Handled apart because calloc may return NULL for a size of 0, which the check below would
    // take for lack of memory.
    if (n == 0) return nullptr;
    // Zeroed memory matters: when a read breaks off, the records not yet reached hold empty texts
    // and zeros instead of garbage.
    void* p = calloc(n, size);
    CHECK(p, "net_rb_map_snap_entry: out of memory");
    return p;
}

}  // namespace

// Counts and the value id are checked before the first byte goes out, so a refusal there adds
// nothing to the buffer. A later failure, such as a text that is too long, shows only in the
// returned flag, and the bytes written by then must be dropped.
bool net_wb_map_snap_entry(NetWb* wb, const MapSnapshotEntry* e)
{
    CHECK(wb && e, "net_wb_map_snap_entry: argument NULL");
    // The view part (state ids, value and range filters) checks its own caps.
    if (e->connection_count < 0 || e->connection_count > MAPS_SNAPSHOT_CONNECTIONS_MAX ||
        e->display_column_count < 0 || e->display_column_count > MAP_SNAP_DISPLAY_COLUMNS_MAX)
        return wire_map__fail(wb);
    if (!wire_map__value_id_fits(e->value_asset_id)) return wire_map__fail(wb);
    // 1-8.
    const char* const texts[] = {e->map_id,   e->name,     e->row_asset_id,   e->col_asset_id,
                                 e->row_name, e->col_name, e->row_common_key, e->col_common_key};
    for (const char* t : texts) net_wb_str8(wb, t);
    // 9-10.
    net_wb_f32(wb, e->node_pos_x);
    net_wb_f32(wb, e->node_pos_y);
    net_wb_f32(wb, e->cell_width);
    net_wb_f32(wb, e->cell_height);
    net_wb_f32(wb, e->horizontal_padding);
    net_wb_f32(wb, e->vertical_padding);
    net_wb_f32(wb, e->text_size);
    net_wb_u32(wb, e->text_color);
    net_wb_f32(wb, e->display_text_size);
    net_wb_u32(wb, e->display_text_color);
    // 11-13.
    const uint8_t flags[3] = {e->hide_cells, e->hide_display_values, e->show_cell_values};
    // Three flags go out in one call, while the reader takes them one by one; the bytes are the
    // same as long as the order is.
    net_wb_bytes(wb, flags, sizeof flags);
    // No length is sent: both sides use the size of the array, so resizing it changes the record's
    // format.
    net_wb_bytes(wb, e->legend, sizeof e->legend);
    net_wb_f32(wb, e->decoupled_origin_x);
    net_wb_f32(wb, e->decoupled_origin_y);
    net_wb_u8(wb, e->show_reset_area);
    // 14.
    net_wb_u32(wb, (uint32_t)e->connection_count);
    // The count went out as 32 bits, unlike the 16-bit counts of the other lists. Negative counts
    // were refused above, so the cast cannot wrap.
    for (int32_t i = 0; i < e->connection_count; i++) {
        net_wb_str8(wb, e->connections[i].target_map_id);
        net_wb_u8(wb, e->connections[i].from_slot);
        net_wb_u8(wb, e->connections[i].to_slot);
    }
    // 15-20: the stored part of a view.
    MapViewSavedFields view = {&e->rows_sort,
                               &e->cols_sort,
                               e->state_filter_ids,
                               (uint32_t)e->state_filter_id_count,
                               {e->include_other, e->apply_rows, e->apply_cols, e->show_non_matching_rows,
                                e->show_non_matching_cols},
                               e->value_filters,
                               (uint32_t)e->value_filter_count,
                               e->range_filters,
                               (uint32_t)e->range_filter_count};
    // The view only points into the entry and copies no list, so the entry must stay unchanged
    // until this call returns. The reader has no single counterpart: it takes the sorts, state
    // ids, flags and filters apart in steps 15 to 20.
    net_wb_map_view_saved_fields(wb, &view);
    // 21.
    net_wb_u16(wb, (uint16_t)e->display_column_count);
    // The count fits its 16 bits because it was checked against the cap of 100 at the top.
    for (int32_t i = 0; i < e->display_column_count; i++) {
        net_wb_u8(wb, e->display_columns[i].axis);
        net_wb_u8(wb, e->display_columns[i].column_type);
        net_wb_str8(wb, e->display_columns[i].column_name);
    }
    // 22-24.
    net_wb_str8(wb, e->value_asset_id);
    net_wb_str8(wb, e->cell_asset_id);
    net_wb_str8(wb, e->cell_name);
    net_wb_str8(wb, e->cell_common_key);
    const uint8_t empty[3] = {e->is_row_empty, e->is_col_empty, e->is_empty_authored};
    net_wb_bytes(wb, empty, sizeof empty);
    return wb->ok;
}

bool net_rb_map_snap_entry(NetRb* rb, MapSnapshotEntry* out)
{
    CHECK(rb && out, "net_rb_map_snap_entry: argument NULL");
    // Makes the list pointers null, so the entry can be freed after a failure at any later point.
    // Lists still held from an earlier read would be lost here; free them first.
    memset(out, 0, sizeof *out);
    // 1-8.
    net_rb_str8(rb, out->map_id, sizeof out->map_id);
    net_rb_str8(rb, out->name, sizeof out->name);
    net_rb_str8(rb, out->row_asset_id, sizeof out->row_asset_id);
    net_rb_str8(rb, out->col_asset_id, sizeof out->col_asset_id);
    net_rb_str8(rb, out->row_name, sizeof out->row_name);
    net_rb_str8(rb, out->col_name, sizeof out->col_name);
    net_rb_str8(rb, out->row_common_key, sizeof out->row_common_key);
    net_rb_str8(rb, out->col_common_key, sizeof out->col_common_key);
    // 9-13.
    net_rb_f32(rb, &out->node_pos_x);
    net_rb_f32(rb, &out->node_pos_y);
    net_rb_f32(rb, &out->cell_width);
    net_rb_f32(rb, &out->cell_height);
    net_rb_f32(rb, &out->horizontal_padding);
    net_rb_f32(rb, &out->vertical_padding);
    net_rb_f32(rb, &out->text_size);
    net_rb_u32(rb, &out->text_color);
    net_rb_f32(rb, &out->display_text_size);
    net_rb_u32(rb, &out->display_text_color);
    net_rb_u8(rb, &out->hide_cells);
    net_rb_u8(rb, &out->hide_display_values);
    net_rb_u8(rb, &out->show_cell_values);
    net_rb_bytes(rb, out->legend, sizeof out->legend);
    net_rb_f32(rb, &out->decoupled_origin_x);
    net_rb_f32(rb, &out->decoupled_origin_y);
    net_rb_u8(rb, &out->show_reset_area);
    // 14. Every count is checked before its list is allocated.
    uint32_t conns = 0;
    // Compared while still unsigned, so a huge count cannot turn negative in the cast below. 256
    // connections pass and 257 fail, before anything is allocated.
    if (!net_rb_u32(rb, &conns) || conns > MAPS_SNAPSHOT_CONNECTIONS_MAX) {
        rb->ok = false;
        return false;
    }
    MapSnapshotConnection* c = (MapSnapshotConnection*)wire_map__list(conns, sizeof *c);
    // The list is attached to the entry before it is filled, so that a failure in the loop cannot
    // leak it.
    out->connections = c;
    out->connection_count = (int32_t)conns;
    // Stops at the first failed read. The count keeps its full value, and the records left over
    // stay zeroed.
    for (uint32_t i = 0; i < conns && rb->ok; i++) {
        net_rb_str8(rb, c[i].target_map_id, sizeof c[i].target_map_id);
        net_rb_u8(rb, &c[i].from_slot);
        net_rb_u8(rb, &c[i].to_slot);
    }
    // 15-18.
    if (!rb->ok || !net_rb_map_view_fields(rb, &out->rows_sort) || !net_rb_map_view_fields(rb, &out->cols_sort))
        return false;
    uint16_t n = 0;
    if (!wire_map__count16(rb, MAPS_SNAPSHOT_STATE_IDS_MAX, &n)) return false;
    // These ids go into an array inside the entry, so nothing is allocated. The count check above
    // is what keeps the index within that array.
    for (uint16_t i = 0; i < n; i++) net_rb_str8(rb, out->state_filter_ids[i], MAPS_SNAPSHOT_ID_CAP);
    out->state_filter_id_count = n;
    // These five flags must keep the order in which the writer lists them in its view.
    net_rb_u8(rb, &out->include_other);
    net_rb_u8(rb, &out->apply_rows);
    net_rb_u8(rb, &out->apply_cols);
    net_rb_u8(rb, &out->show_non_matching_rows);
    net_rb_u8(rb, &out->show_non_matching_cols);
    // 19.
    if (!wire_map__count16(rb, MAPS_SNAPSHOT_VALUE_FILTERS_MAX, &n)) return false;
    MapSnapshotValueFilter* vf = (MapSnapshotValueFilter*)wire_map__list(n, sizeof *vf);
    out->value_filters = vf;
    // n is used again for the next list, so each count has to be stored before the next read.
    out->value_filter_count = n;
    for (uint16_t i = 0; i < n && rb->ok; i++) {
        net_rb_str8(rb, vf[i].asset_id, sizeof vf[i].asset_id);
        net_rb_str8(rb, vf[i].name, sizeof vf[i].name);
        net_rb_str8(rb, vf[i].value, sizeof vf[i].value);
    }
    // 20.
    if (!wire_map__count16(rb, MAPS_SNAPSHOT_RANGE_FILTERS_MAX, &n)) return false;
    MapSnapshotRangeFilter* rf = (MapSnapshotRangeFilter*)wire_map__list(n, sizeof *rf);
    out->range_filters = rf;
    out->range_filter_count = n;
    for (uint16_t i = 0; i < n && rb->ok; i++) {
        net_rb_str8(rb, rf[i].asset_id, sizeof rf[i].asset_id);
        net_rb_str8(rb, rf[i].name, sizeof rf[i].name);
        net_rb_str8(rb, rf[i].min_value, sizeof rf[i].min_value);
        net_rb_str8(rb, rf[i].max_value, sizeof rf[i].max_value);
        net_rb_u8(rb, &rf[i].column_type);
    }
    // 21.
    if (!wire_map__count16(rb, MAP_SNAP_DISPLAY_COLUMNS_MAX, &n)) return false;
    MapSnapshotDisplayColumn* dc = (MapSnapshotDisplayColumn*)wire_map__list(n, sizeof *dc);
    out->display_columns = dc;
    out->display_column_count = n;
    for (uint16_t i = 0; i < n && rb->ok; i++) {
        net_rb_u8(rb, &dc[i].axis);
        net_rb_u8(rb, &dc[i].column_type);
        net_rb_str8(rb, dc[i].column_name, sizeof dc[i].column_name);
    }
    // 22-24.
    net_rb_str8(rb, out->value_asset_id, sizeof out->value_asset_id);
    net_rb_str8(rb, out->cell_asset_id, sizeof out->cell_asset_id);
    net_rb_str8(rb, out->cell_name, sizeof out->cell_name);
    net_rb_str8(rb, out->cell_common_key, sizeof out->cell_common_key);
    net_rb_u8(rb, &out->is_row_empty);
    net_rb_u8(rb, &out->is_col_empty);
    net_rb_u8(rb, &out->is_empty_authored);
    // Repeats the writer's own test, since the bytes come from another machine. The entry stays
    // filled when it fails, so go by the result and not by the contents.
    if (rb->ok && !wire_map__value_id_fits(out->value_asset_id)) rb->ok = false;
    return rb->ok;
}

// Meant for entries filled by the reader, whose lists come from calloc; an entry that borrows its
// lists must not come here.
void net_map_snap_entry_free(MapSnapshotEntry* e)
{
    if (!e) return;
    free((void*)e->connections);
    free((void*)e->value_filters);
    free((void*)e->range_filters);
    free((void*)e->display_columns);
    // Null pointers and zero counts make a second call harmless. The state id count is left as it
    // is, because those ids live in the entry itself.
    e->connections = nullptr;
    e->value_filters = nullptr;
    e->range_filters = nullptr;
    e->display_columns = nullptr;
    e->connection_count = e->value_filter_count = e->range_filter_count = e->display_column_count = 0;
}
