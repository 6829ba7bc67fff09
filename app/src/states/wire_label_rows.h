// wire_label_rows (states): the wire form of a map's view. The sort section shared by the
// participant's view message (122) and the saved-view mutation item, and the view message's
// writer, which a participant sends on its connection to the host.
// Threads: the section reader and writer are plain functions; the send runs on the UI thread.
#pragma once
#include "maps/maps.h"
#include "model/wire.h"

struct MapViewRecord;

// One sort: u8 sort_type, u8 label_sort_type, str8 heading id, str8 attribute, u16 state count
// and the ids, three {str8 band label, u64 band value}, u32 reserved. The writer fails on a
// string of 256 bytes or more and on more than 64 state ids; the reader on an id of 64 bytes or
// more, more than 64 ids or a section cut off (`out` is zero-filled first).
bool net_wb_map_view_fields(NetWb* wb, const MapSnapshotSort* s);
bool net_rb_map_view_fields(NetRb* rb, MapSnapshotSort* out);

// The stored part of a view as pieces, shared by the view message, the saved-view item and the
// map snapshot entry: both sorts, the state filter ids, five flags (include other, apply to rows,
// apply to columns, show non-matching rows, show non-matching columns), the value and range
// filters. A count over its cap (64, 64, 32) fails the writer.
struct MapViewSavedFields {
    const MapSnapshotSort* rows_sort;
    const MapSnapshotSort* cols_sort;
    const char (*state_ids)[MAPS_SNAPSHOT_ID_CAP];
    uint32_t state_id_count;
    uint8_t flags[5];
    const MapSnapshotValueFilter* value_filters;
    uint32_t value_filter_count;
    const MapSnapshotRangeFilter* range_filters;
    uint32_t range_filter_count;
};
bool net_wb_map_view_saved_fields(NetWb* wb, const MapViewSavedFields* f);

// The part of a view a map stores, in the order the view message and the saved-view item share:
// both sorts, the state filter ids and flags, the show-non-matching flags, the first
// `value_filters` value filters and `range_filters` range filters. A count over its cap fails.
bool net_wb_map_view_saved_part(NetWb* wb, const MapViewRecord* v, uint32_t value_filters, uint32_t range_filters);

// Writes message 122 (kind, map id, sequence, the view) into `buf`. When the whole view does not
// fit `cap`, trailing deletion values are left out first, then display columns, range filters
// and value filters, until it fits; *out_cut (may be NULL) says whether anything was left out.
// Returns the length, 0 only when not even the bare view fits.
uint32_t net_write_map_view_message(const MapViewRecord* v, uint32_t sequence, uint8_t* buf, uint32_t cap,
                                    bool* out_cut);
// Participant: message 122 of `v` to the host (send_reliable on host_connection); false when it
// was not sent. An oversize view is fitted (one warning per map) rather than refused, or it
// would be resent every frame and never arrive.
bool net_client_send_map_view(const MapViewRecord* v, uint32_t sequence);
