/*
 * Turns a map's view into bytes and a sort section back into a struct. The writers put down field
 * after field without testing each call; a failure is kept in the buffer's ok flag, which is
 * looked at once at the end. The saved part is shared, and the view message wraps it with display
 * columns, deletions, legends, paint and timeline. To fit a size limit, the message writer starts
 * over with shorter lists until an attempt succeeds. Sending uses one static buffer, so a second
 * send overwrites the first message.
 */
#include "states/wire_label_rows.h"

#include "platform/os/os_crash.h"
#include "states/view.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(wire_label_rows, "app/src/states/wire_label_rows.cpp")

#define CHECK(cond, msg) OS_CHECK(wire_label_rows_fatal, cond, msg)

// ---- Sort section -----------------------------------------------------------------------------

bool net_wb_map_view_fields(NetWb* wb, const MapSnapshotSort* s)
{
    CHECK(wb && s, "net_wb_map_view_fields: argument NULL");
    // The count is signed, so a negative one is refused too; cast to 16 bits it would announce a
    // large number of ids that do not follow.
    if (s->state_id_count < 0 || s->state_id_count > MAPS_SNAPSHOT_STATE_IDS_MAX) {
        wb->ok = false;
        return false;
    }
    net_wb_u8(wb, s->sort_type);
    net_wb_u8(wb, s->label_sort_type);
    net_wb_str8(wb, s->heading_id);
    net_wb_str8(wb, s->attribute);
    net_wb_u16(wb, (uint16_t)s->state_id_count);
    for (int32_t i = 0; i < s->state_id_count; i++) net_wb_str8(wb, s->state_ids[i]);
    for (int b = 0; b < MAP_SORT_BANDS; b++) {
        net_wb_str8(wb, s->bands[b].label);
        // The signed value travels as its 64 bits and the reader casts it back: -1 goes out as all
        // ones and comes in as -1 again.
        net_wb_u64(wb, (uint64_t)s->bands[b].value);
    }
    // Four zero bytes that the reader takes in and ignores; both sides must keep them, or whatever
    // follows the section shifts by four.
    net_wb_u32(wb, 0);
    return wb->ok;
}

bool net_rb_map_view_fields(NetRb* rb, MapSnapshotSort* out)
{
    CHECK(rb && out, "net_rb_map_view_fields: argument NULL");
    memset(out, 0, sizeof *out);
    uint16_t n = 0;
    net_rb_u8(rb, &out->sort_type);
    net_rb_u8(rb, &out->label_sort_type);
    net_rb_str8(rb, out->heading_id, sizeof out->heading_id);
    net_rb_str8(rb, out->attribute, sizeof out->attribute);
    // The count is checked before the loop uses it as an index into state_ids. Setting ok to false
    // also tells a caller that goes on reading the same buffer.
    if (!net_rb_u16(rb, &n) || n > MAPS_SNAPSHOT_STATE_IDS_MAX) {
        rb->ok = false;
        memset(out, 0, sizeof *out);
        return false;
    }
    for (uint16_t i = 0; i < n; i++) net_rb_str8(rb, out->state_ids[i], MAPS_SNAPSHOT_ID_CAP);
    out->state_id_count = n;
    for (int b = 0; b < MAP_SORT_BANDS; b++) {
        uint64_t v = 0;
        net_rb_str8(rb, out->bands[b].label, sizeof out->bands[b].label);
        net_rb_u64(rb, &v);
        out->bands[b].value = (int64_t)v;
    }
    uint32_t reserved = 0;
    net_rb_u32(rb, &reserved);
    // A string or number that failed further up shows here, so the caller gets either a whole sort
    // or zeros, not a half-filled one.
    if (!rb->ok) memset(out, 0, sizeof *out);
    return rb->ok;
}

bool net_wb_map_view_saved_fields(NetWb* wb, const MapViewSavedFields* f)
{
    CHECK(wb && f && f->rows_sort && f->cols_sort, "net_wb_map_view_saved_fields: argument NULL");
    // The state counts of the two sorts are not tested here; net_wb_map_view_fields checks them
    // itself and reports through wb->ok.
    if (f->state_id_count > MAPS_SNAPSHOT_STATE_IDS_MAX || f->value_filter_count > MAPS_SNAPSHOT_VALUE_FILTERS_MAX ||
        f->range_filter_count > MAPS_SNAPSHOT_RANGE_FILTERS_MAX) {
        wb->ok = false;
        return false;
    }
    net_wb_map_view_fields(wb, f->rows_sort);
    net_wb_map_view_fields(wb, f->cols_sort);
    net_wb_u16(wb, (uint16_t)f->state_id_count);
    for (uint32_t i = 0; i < f->state_id_count; i++) net_wb_str8(wb, f->state_ids[i]);
    net_wb_bytes(wb, f->flags, sizeof f->flags);
    net_wb_u16(wb, (uint16_t)f->value_filter_count);
    for (uint32_t i = 0; i < f->value_filter_count; i++) {
        net_wb_str8(wb, f->value_filters[i].asset_id);
        net_wb_str8(wb, f->value_filters[i].name);
        net_wb_str8(wb, f->value_filters[i].value);
    }
    net_wb_u16(wb, (uint16_t)f->range_filter_count);
    for (uint32_t i = 0; i < f->range_filter_count; i++) {
        const MapSnapshotRangeFilter* r = &f->range_filters[i];
        net_wb_str8(wb, r->asset_id);
        net_wb_str8(wb, r->name);
        net_wb_str8(wb, r->min_value);
        net_wb_str8(wb, r->max_value);
        net_wb_u8(wb, r->column_type);
    }
    return wb->ok;
}

bool net_wb_map_view_saved_part(NetWb* wb, const MapViewRecord* v, uint32_t value_filters, uint32_t range_filters)
{
    CHECK(wb && v, "net_wb_map_view_saved_part: argument NULL");
    // Filled by position, so the order must follow MapViewSavedFields. The five flags go out as
    // five bytes in just this order. The filter counts come from the caller, which lets the
    // message writer pass shortened ones.
    MapViewSavedFields f = {&v->rows_sort,
                            &v->cols_sort,
                            v->state_filter_ids,
                            v->state_filter_count,
                            {v->include_other, v->apply_rows, v->apply_cols, v->show_non_matching_rows,
                             v->show_non_matching_cols},
                            v->value_filters,
                            value_filters,
                            v->range_filters,
                            range_filters};
    return net_wb_map_view_saved_fields(wb, &f);
}

// ---- Message 122 --------------------------------------------------------------------------------

namespace {

// How much of each cuttable list a message carries.
struct ViewWireCounts {
    // Cutting lowers these counts and leaves the record untouched. State filter ids, legends,
    // paint and timeline have no count here, so they cannot be shortened.
    uint32_t row_deletes, col_deletes, display_columns, range_filters, value_filters;
};

void wire__legend_group(NetWb* wb, const MapViewLegendGroup* g)
{
    // A group that is not armed is the single byte 0; an armed one is 1, a 16-bit count and the
    // entries. An armed group with no entries thus stays distinct from none.
    net_wb_u8(wb, g->armed ? 1 : 0);
    if (!g->armed) return;
    uint32_t n = g->count > MAP_VIEW_LEGEND_MAX ? MAP_VIEW_LEGEND_MAX : g->count;
    net_wb_u16(wb, (uint16_t)n);
    for (uint32_t i = 0; i < n; i++) {
        net_wb_str8(wb, g->entries[i].state_id);
        net_wb_u8(wb, g->entries[i].color_hidden);
        net_wb_u8(wb, g->entries[i].count_hidden);
    }
}

void wire__deletions(NetWb* wb, const char (*values)[MAPS_SNAPSHOT_TEXT_CAP], uint32_t n)
{
    net_wb_u16(wb, (uint16_t)n);
    for (uint32_t i = 0; i < n; i++) net_wb_str8(wb, values[i]);
}

uint32_t wire__write(const MapViewRecord* v, uint32_t sequence, const ViewWireCounts* c, uint8_t* buf, uint32_t cap)
{
    NetWb wb;
    // Each attempt starts again at the front of `buf`, so nothing of a longer, failed attempt
    // counts towards the length. A failed attempt returns 0 and leaves partial bytes behind.
    net_wb_init(&wb, buf, cap);
    net_wb_u8(&wb, MSG_KIND_MAP_VIEW);
    net_wb_str8(&wb, v->map_id);
    net_wb_u32(&wb, sequence);
    net_wb_map_view_saved_part(&wb, v, c->value_filters, c->range_filters);
    net_wb_u16(&wb, (uint16_t)c->display_columns);
    for (uint32_t i = 0; i < c->display_columns; i++) {
        net_wb_u8(&wb, v->display_columns[i].axis);
        net_wb_u8(&wb, v->display_columns[i].column_type);
        net_wb_str8(&wb, v->display_columns[i].column_name);
    }
    net_wb_u8(&wb, v->decoupled);
    wire__deletions(&wb, v->row_delete_values, c->row_deletes);
    wire__deletions(&wb, v->col_delete_values, c->col_deletes);
    wire__legend_group(&wb, &v->legend_override);
    wire__legend_group(&wb, &v->comp_legend_override);
    net_wb_u8(&wb, v->paint_override_armed ? 1 : 0);
    if (v->paint_override_armed) net_wb_bytes(&wb, v->paint_override, sizeof v->paint_override);
    net_wb_u8(&wb, v->timeline_override_armed ? 1 : 0);
    if (v->timeline_override_armed) {
        net_wb_str8(&wb, v->timeline_asset_id);
        net_wb_str8(&wb, v->timeline_column);
        net_wb_u8(&wb, v->timeline_column_type);
        net_wb_str8(&wb, v->timeline_value_from);
        net_wb_str8(&wb, v->timeline_value_to);
    }
    return wb.ok ? (uint32_t)wb.pos : 0;
}

uint32_t wire__min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Leaves out a step of the least important list still carrying something; false when none is.
bool wire__cut_step(ViewWireCounts* c)
{
    // Deletions go 16 at a time from the longer list, which keeps the number of rewrites low. With
    // 40 rows and 30 columns the counts run 24/30, 24/14, 8/14, 8/0, 0/0.
    enum { DELETE_STEP = 16 };
    if (c->row_deletes || c->col_deletes) {
        uint32_t* longer = c->row_deletes >= c->col_deletes ? &c->row_deletes : &c->col_deletes;
        *longer -= wire__min(*longer, DELETE_STEP);
        return true;
    }
    // The array order is the order of loss: a list is touched once those before it are empty, one
    // entry per step.
    uint32_t* lists[] = {&c->display_columns, &c->range_filters, &c->value_filters};
    for (uint32_t* n : lists)
        if (*n) {
            (*n)--;
            return true;
        }
    return false;
}

// Shared by the sends: the message being built, and the id of the map last warned about.
uint8_t s_message[MAP_VIEW_MSG_CAP];
char s_cut_warned[MAPS_SNAPSHOT_ID_CAP];

}  // namespace

uint32_t net_write_map_view_message(const MapViewRecord* v, uint32_t sequence, uint8_t* buf, uint32_t cap,
                                    bool* out_cut)
{
    CHECK(v && buf, "net_write_map_view_message: argument NULL");
    ViewWireCounts c = {wire__min(v->row_delete_count, MAP_VIEW_DELETES_MAX),
                        wire__min(v->col_delete_count, MAP_VIEW_DELETES_MAX),
                        wire__min(v->display_column_count, MAP_VIEW_DISPLAY_COLUMNS_MAX),
                        wire__min(v->range_filter_count, MAP_VIEW_RANGE_FILTERS_MAX),
                        wire__min(v->value_filter_count, MAP_VIEW_VALUE_FILTERS_MAX)};
    if (out_cut) *out_cut = false;
    // Ends because a cut always lowers a count; with nothing left to cut, the result is 0.
    for (;;) {
        uint32_t len = wire__write(v, sequence, &c, buf, cap);
        if (len) return len;
        if (!wire__cut_step(&c)) return 0;
        if (out_cut) *out_cut = true;
    }
}

bool net_client_send_map_view(const MapViewRecord* v, uint32_t sequence)
{
    CHECK(v, "net_client_send_map_view: v NULL");
    bool cut = false;
    uint32_t len = net_write_map_view_message(v, sequence, s_message, sizeof s_message, &cut);
    if (cut && strcmp(s_cut_warned, v->map_id) != 0) {
        snprintf(s_cut_warned, sizeof s_cut_warned, "%s", v->map_id);
        fprintf(stderr, "view: the view of map %s is too large for one message; the host gets a shortened one\n",
                v->map_id);
    }
    if (!len || !g_net_hooks.send_reliable) return false;
    // Without a host_connection hook the message goes to connection 0.
    uint32_t conn = g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0;
    return g_net_hooks.send_reliable(conn, s_message, len);
}
