// wire_map (collaboration): the map records a host sends a joining participant (one map
// snapshot entry of message 26), the map-copy request a participant sends and the note records a
// host broadcasts when a map is copied. The senders go through `g_wire_map_hooks`, filled at
// start-up; an empty hook sends nothing.
// Threads: the entry writer and reader are plain functions; the hooks run on the UI thread.
#pragma once
#include "collab/net.h"
#include "maps/maps.h"
#include "queries/db_query_notes.h"

#include <stdint.h>
#include "model/ports_collab.h"

// ---- One map snapshot entry: the map's ids, names, node position, style, flags, connections,
// both sorts, state filter, value and range filters, display columns, the value, cell and
// emptiness fields, in that order. The writer fails (writer failed, nothing usable written) on a
// text of 256 bytes or more, a list over its per-map cap (256 connections, 64 state ids, 64 value
// filters, 32 range filters, 100 display columns), or a value data-file id that is neither empty
// nor a valid id: that value comes from a stored row, and a participant could not tell a
// cut id from another file.
enum { MAP_SNAP_DISPLAY_COLUMNS_MAX = 100 };
bool net_wb_map_snap_entry(NetWb* wb, const MapSnapshotEntry* e);
// The reader fails on a map or data-file id of 64 bytes or more, a count over its cap, a value
// data-file id that is neither empty nor a valid id, or a short body; `out` is zero-filled first. The
// lists are allocated for the entry: net_map_snap_entry_free releases them, also after a failure.
bool net_rb_map_snap_entry(NetRb* rb, MapSnapshotEntry* out);
void net_map_snap_entry_free(MapSnapshotEntry* e);
