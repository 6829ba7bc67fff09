// view (states, sorting and filtering): the resolved view every view-dependent request is built
// from (`HostViewState`), its fill from the open map's current view, the flat view record a
// participant sends to the host (`MapViewRecord`, message 122) and the participant's view sync, and
// what a participant's map copy asks of the view code before it sends the copy request. Calls
// from lower layers go through `g_view_hooks`; an empty hook sends and changes nothing.
// Threads: UI thread only.
#pragma once
#include "model/ports_collab.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "model/ports_states.h"
#include "model/wire.h"

struct G3Context;
struct State;

// ---- The resolved view. A value owned by the caller; its lists point into the current view of
// G3Context, a map record or a participant's view record and stay valid until the next change
// of those, so a request copies what its job needs before the frame goes on. Zero is "no
// filters, no sorts, nothing armed".
struct HostViewStateFilter {
    const Uuid* ids;
    int32_t count;
    uint8_t include_other;
    uint8_t apply_rows;
    uint8_t apply_cols;
};

// A time range the participant armed on top of the map's range filters. `active` is 1 only when
// column, value_from and value_to are all non-empty.
struct HostViewTimeline {
    const char* column;
    const char* value_from;
    const char* value_to;
    Uuid asset_id;
    int32_t column_type;  // 0 text, 1 number, 2 date
    uint8_t active;
};

enum { HOST_VIEW_LEGEND_FLAGS = 8 };

struct HostViewState {
    const MapFilter* value_filters;
    int32_t value_filter_count;
    const MapRangeFilter* range_filters;
    int32_t range_filter_count;
    SortSpec rows_sort;  // copies
    SortSpec cols_sort;
    const DisplayColumn* display_columns;
    int32_t display_column_count;
    const State* states;  // every state of the user; the current-view fill leaves it empty
    int32_t state_count;
    const LegendEntry* legend;
    int32_t legend_count;
    const LegendEntry* comp_legend;
    int32_t comp_legend_count;
    HostViewStateFilter state_filter;
    uint8_t show_non_matching_rows;
    uint8_t show_non_matching_cols;
    // legend_paint_coupled, legend_paint_decoupled, comp_legend_paint_coupled,
    // comp_legend_paint_decoupled, then the four count modes in the same order.
    uint8_t legend_flags[HOST_VIEW_LEGEND_FLAGS];
    uint8_t decoupled;
    HostViewTimeline timeline;
};

// The view of the open map as this instance shows it (unsaved changes included): filters,
// sorts, display columns, the runtime states, both legend lists, the state filter and the
// show-non-matching flags from the current view of `ctx`; the eight legend flags from the open
// map's record and the free-layout flag from its view preferences. Without a current workspace and map, or when the
// record is missing, the flags are "legend paints in both layouts" and grid layout. The
// current view arms no timeline. NULL out or ctx is fatal.
void host_view_state_from_current_view(HostViewState* out, G3Context* ctx);

// ---- The view record of one map as one user sees it: everything that decides which labels
// and cells a participant's queries return. Flat, fixed capacities, so building and encoding
// needs no allocation; it is large (about 400 KB), so each user keeps one static buffer of its
// own and never places it on the stack.
enum {
    MAP_VIEW_VALUE_FILTERS_MAX = 64,
    MAP_VIEW_RANGE_FILTERS_MAX = 32,
    MAP_VIEW_STATE_IDS_MAX = 64,
    MAP_VIEW_DISPLAY_COLUMNS_MAX = 100,
    MAP_VIEW_DELETES_MAX = 256,
    MAP_VIEW_LEGEND_MAX = 64,
    MAP_VIEW_PAINT_BYTES = 8,
    MAP_VIEW_TIMELINE_VALUE_CAP = 32,
    MSG_KIND_MAP_VIEW = 122,
    MAP_VIEW_MSG_CAP = 65536,  // bytes of one message 122
};

struct MapViewLegendEntry {
    char state_id[MAPS_SNAPSHOT_ID_CAP];
    uint8_t color_hidden, count_hidden;
};
struct MapViewLegendGroup {
    MapViewLegendEntry entries[MAP_VIEW_LEGEND_MAX];
    uint32_t count;
    uint8_t armed;
};

struct MapViewRecord {
    char map_id[MAPS_SNAPSHOT_ID_CAP];
    uint32_t sequence;  // set on the host from message 122
    MapSnapshotSort rows_sort, cols_sort;
    char state_filter_ids[MAP_VIEW_STATE_IDS_MAX][MAPS_SNAPSHOT_ID_CAP];
    uint32_t state_filter_count;
    uint8_t include_other, apply_rows, apply_cols;
    uint8_t show_non_matching_rows, show_non_matching_cols;
    MapSnapshotValueFilter value_filters[MAP_VIEW_VALUE_FILTERS_MAX];
    uint32_t value_filter_count;
    MapSnapshotRangeFilter range_filters[MAP_VIEW_RANGE_FILTERS_MAX];
    uint32_t range_filter_count;
    MapSnapshotDisplayColumn display_columns[MAP_VIEW_DISPLAY_COLUMNS_MAX];
    uint32_t display_column_count;
    uint8_t decoupled;
    char row_delete_values[MAP_VIEW_DELETES_MAX][MAPS_SNAPSHOT_TEXT_CAP];
    uint32_t row_delete_count;
    char col_delete_values[MAP_VIEW_DELETES_MAX][MAPS_SNAPSHOT_TEXT_CAP];
    uint32_t col_delete_count;
    MapViewLegendGroup legend_override;
    MapViewLegendGroup comp_legend_override;
    // The eight legend flag bytes in HostViewState.legend_flags order.
    uint8_t paint_override[MAP_VIEW_PAINT_BYTES];
    uint8_t paint_override_armed;
    char timeline_asset_id[MAPS_SNAPSHOT_ID_CAP];
    char timeline_column[MAPS_SNAPSHOT_ID_CAP];
    uint8_t timeline_column_type;
    char timeline_value_from[MAP_VIEW_TIMELINE_VALUE_CAP];
    char timeline_value_to[MAP_VIEW_TIMELINE_VALUE_CAP];
    uint8_t timeline_override_armed;
};

// A view from a stored map: its sorts, the first 64 value filters, 32 range filters, 64 state
// filter ids and 100 display columns, the flags; grid layout, no deletions, nothing armed.
// NULL map or out is fatal.
void net_host_build_view_from_map(const Map* map, MapViewRecord* out);
// The participant's current view of its open map: the current view of `ctx` with the same caps,
// the open map's layout mode, the first 256 staged deletions of each axis (empty values left
// out) and the override groups staged for this map. A state filter over 64 ids enters as its
// first 64, with one warning per map. NULL out or ctx is fatal.
void net_client_build_view_from_current(G3Context* ctx, MapViewRecord* out);

// Message 122 after its kind byte: map id, sequence and the view. False (and `out` zero-filled)
// when a field is cut off, over its limit, or a deletion value is empty.
bool net_rb_map_view_message(NetRb* rb, MapViewRecord* out);

// A participant viewing the host's open map sends its view (message 122) when it changed since
// the last successful send: at most once per call, sequence 0 for the first send of a map. A
// failed send is repeated by the next call. Nothing happens in another role or without a map.
void net_client_sync_map_view(G3Context* ctx);

// ---- Participant: the override groups it stages for one map; they enter only views built for
// that map, stay armed until a staging call for another map starts them afresh, and each
// staging call counts a view change so the next sync sends them. `which` 0 is the legend list,
// 1 the overlay-legend list; at most 64 entries are kept. Bad arguments are fatal.
void net_client_stage_legend_view(const char* map_id, uint8_t which, const LegendEntry* entries, int32_t count);
void net_client_stage_legend_paint_view(const char* map_id, const uint8_t paint[MAP_VIEW_PAINT_BYTES]);
// Disarms every staged group: a save the host took carries the map's lists and paint flags, so
// the view stops overriding them.
void net_client_clear_staged_view_overrides(void);

// ---- Host: what each participant sees of each map, one record per (connection, map), filled
// from its view messages and the override groups they carry.
struct HostClientView {
    uint32_t conn;
    Uuid map_id;
    uint32_t version;  // sequence of the last view message applied
    MapFilter* value_filters;  // stb_ds arrays owned here
    MapRangeFilter* range_filters;
    StateFilter state_filter;
    uint8_t show_non_matching_rows, show_non_matching_cols;
    SortSpec rows_sort, cols_sort;
    DisplayColumn* display_columns;
    uint8_t populated;  // the view part above is filled
    LegendEntry* legend_override;
    LegendEntry* comp_legend_override;
    uint8_t legend_override_armed, comp_legend_override_armed;
    uint8_t paint[4];        // legend and overlay-legend paint, coupled then decoupled each
    uint8_t count_modes[4];  // legend coupled, legend decoupled, overlay coupled, overlay decoupled
    uint8_t paint_armed;
    uint8_t decoupled, decoupled_known;
    char timeline_column[MAPS_SNAPSHOT_ID_CAP];
    char timeline_value_from[MAP_VIEW_TIMELINE_VALUE_CAP];
    char timeline_value_to[MAP_VIEW_TIMELINE_VALUE_CAP];
    Uuid timeline_asset_id;
    int32_t timeline_column_type;
    uint8_t timeline_armed;
    char (*row_delete_values)[MAPS_SNAPSHOT_TEXT_CAP];  // stb_ds
    char (*col_delete_values)[MAPS_SNAPSHOT_TEXT_CAP];
    uint8_t delete_armed;
    uint64_t applied_order;  // rises with every view message applied to any record; 0: none yet
};

// The handler of a view message after its kind byte: 0 when taken (applied, stale or for a map
// this host does not hold, which are ignored), NET_VIEW_DECODE_FAILED when malformed; then no
// record changes.
enum { NET_VIEW_DECODE_FAILED = 6 };
uint8_t net_host_recv_map_view(uint32_t conn, NetRb* rb);
// Applies a decoded view: a sequence not above the stored version (and not 0) is stale and
// ignored; otherwise the record is replaced by the view and its armed override groups.
void net_host_apply_client_view(uint32_t conn, const MapViewRecord* view);
// The record of (conn, map); NULL when none.
const HostClientView* host_client_view_find(uint32_t conn, const char* map_id);
// The record of the view message most recently applied for `conn` (the map that participant
// shows now); NULL when none was applied.
const HostClientView* host_client_view_last_applied(uint32_t conn);
// Every record in turn: i from 0 below the count; NULL past it.
int32_t host_client_views_count(void);
const HostClientView* host_client_view_at(int32_t i);
// Arm one override group of the (conn, map) record, creating the record when missing. Paint:
// for each layout exactly one of the legend and the overlay legend paints (both on or both
// off become legend on); a count mode of 5 or more becomes 0. The timeline is armed only when
// column and both values are non-empty.
void net_host_apply_legend_view_override(uint32_t conn, const char* map_id, uint8_t which, const LegendEntry* entries,
                                         int32_t count);
void net_host_apply_legend_paint_view_override(uint32_t conn, const char* map_id,
                                               const uint8_t paint[MAP_VIEW_PAINT_BYTES]);
void net_host_apply_timeline_view_override(uint32_t conn, const char* map_id, const MapViewRecord* timeline);
void net_host_clear_legend_view_override(uint32_t conn, const char* map_id);
void net_host_clear_legend_paint_view_override(uint32_t conn, const char* map_id);
// The pair's pending label deletions as NUL-terminated copies in `arena` (at most 256 an axis);
// both lists empty when there is no armed record. conn 0 is fatal.
void host_client_view_pending_delete_filters(uint32_t conn, const char* map_id, Arena* arena, const char*** out_rows,
                                             int32_t* out_row_count, const char*** out_cols, int32_t* out_col_count);
// The view a query of `conn` on `map` goes through: the participant's record over the map's
// saved view when there is one; else the host's current view for its open map (unsaved changes
// included) and the saved map for any other.
void host_view_state_for(HostViewState* out, G3Context* ctx, const Map* map, uint32_t conn);
// Removes the records of a map (all but except_conn's; 0 removes all), and of a connection.
void net_host_invalidate_view_overrides_for_map(const char* map_id, uint32_t except_conn);
void host_client_views_remove_conn(uint32_t conn);
// The map_view commit's drop: the view part of every record of the map, overrides kept.
void host_client_views_clear_view_part(const char* map_id);

// ---- The saved view of a map as mutation kind 19 ("map_view", entity "view", op upsert, the
// map id as scope): both sorts, the state filter, the show-non-matching flags, value and range
// filters. A host sends it after saving or copying a map; a participant as part of its save.
enum { MAP_VIEW_BLOB_CAP = NET_MUT_ITEM_BLOB_MAX };  // a view that goes out must fit one frame
// Fills `item` and writes the blob; returns 0 (the caller sends nothing) for a view whose blob
// does not fit `blob_cap`, only possible with near-maximal filter texts.
int g3_map_view_mutation(const MapViewRecord* v, NetMutItem* item, uint8_t* blob, uint32_t blob_cap);
bool map_view_mut_apply(uint8_t is_client, const char* scope, uint8_t op, const char* entity, NetRb* rb);
void map_view_mut_commit(const char* scope, uint32_t sender);
// Sort type, target, heading id, state ids in order, band values and labels, and attribute.
bool sort_spec_equal(const SortSpec* a, const SortSpec* b);
// Replaces the map's filters, state filter, show-non-matching flags and sorts with the view's.
// A stored value (range) filter list longer than a view carries is kept whole, with one line,
// since the view cannot describe it. Legend lists, paint flags, display columns and the dirty
// flag stay.
void map_view_write_fields_to_map(Map* map, const MapViewRecord* v);
// Host: the map's saved view to every joined peer but origin (0: all); nothing in another role
// or for an unknown map.
void broadcast_map_view_if_host(G3Context* ctx, uint32_t origin, const char* map_id);
// Participant: its open map's sorts and filters as one item of the save batch (0: sent alone),
// then written into its mirrored copy of the map.
void map_view_stage_current(uint32_t batch_id);
// Participant: both axes' labels of the open map fetched again from the host. Only for a
// participant viewing a host's open map (fatal otherwise).
void net_client_rebootstrap_current_map(void);
// Start-up: kind 19 with the collaboration layer.
void view_register_kinds(void);

// ---- Column statistics for a participant's timeline: query kinds 0 (column_range) and 1
// (column_histogram). The host answers at once, on the UI thread, with exactly one row; the
// participant hands the row, or the failure, to the timeline's caches.
enum {
    COLUMN_QUERY_RANGE = 0,
    COLUMN_QUERY_HISTOGRAM = 1,
    COLUMN_QUERY_TEXT_CAP = 64,          // asset id and column: at most 63 bytes
    COLUMN_RANGE_VALUE_CAP = 32,         // a range row's min and max: at most 31 bytes
    COLUMN_HISTOGRAM_BINS = 50,          // a histogram row announcing another count is refused
    COLUMN_HISTOGRAM_ROW_BYTES = 206,    // largest u32, bins u16, 50 x u32
};
struct ColumnQueryParams {
    char asset_id[COLUMN_QUERY_TEXT_CAP];
    char column[COLUMN_QUERY_TEXT_CAP];
    uint8_t column_type;  // 0 text, 1 number, 2 date
};
// Reads the parameters (also the answer's echo): asset id and column str8 of at most 63 bytes,
// the type byte. False (and `out` zeroed) when they do not read.
bool net_rb_column_query_params(NetRb* rb, ColumnQueryParams* out);
// Writes them; false when a text is 64 bytes or longer or the buffer is full.
bool net_wb_column_query_params(NetWb* wb, const ColumnQueryParams* p);

struct NetQueryEmit;
// Host: status 8 for parameters that do not read or without a database; otherwise one row
// (min and max, empty when the column has no value or the query failed; or the 50 counts and
// the largest, zero on failure) and 0.
uint8_t column_range_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
uint8_t column_histogram_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
// Participant, UI thread. begin and error read the echo into the kind's record; rows takes a
// chunk of exactly one row that parses; end reports status 8 when the stream carried no row;
// error reports its status. Readers are valid during the call only.
void column_range_query_begin(NetRb* echo, uint32_t seq);
void column_range_query_rows(NetRb* rows, uint32_t count);
void column_range_query_end(uint32_t total_rows);
void column_range_query_error(uint8_t status, NetRb* echo);
void column_histogram_query_begin(NetRb* echo, uint32_t seq);
void column_histogram_query_rows(NetRb* rows, uint32_t count);
void column_histogram_query_end(uint32_t total_rows);
void column_histogram_query_error(uint8_t status, NetRb* echo);
// Start-up: kinds 0 and 1 with the query layer.
void view_register_query_kinds(void);

// Start-up: the view sync into the shell's frame step and the map layer's opening.
void view_register_hooks(void);
