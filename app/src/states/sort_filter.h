// sort_filter (states, sorting and filtering): what opening a map asks of the sorting and filter
// code, so that a map never refers to a state or a data column that has since been deleted.
// The states subsystem is not built yet: the calls go through `g_sort_filter_hooks`, filled at
// start-up when it lands; an empty hook leaves the map's references as they are.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"
#include "model/ports_states.h"

struct G3Context;

// ---- The sort engine ------------------------------------------------------------------------
// Axis 1 rows, 2 columns throughout. Sort types: 0 none, 1 Sum, 2 Rank, 3 Count, 4 State,
// 5 Group (MAP_SORT_TYPE_COLUMN_VALUE).
enum {
    SORT_TYPE_NONE = 0,
    SORT_TYPE_SUM = 1,
    SORT_TYPE_RANK = 2,
    SORT_TYPE_COUNT = 3,
    SORT_THROTTLE_MS = 16,          // at most one sort application, and one filter reload, per 16 ms
    SORT_GENERATED_HEADINGS_MAX = 256,
    FILTER_PENDING_MAX = 255,       // value filters the pending set accepts
    FILTER_STATES_SCAN_MAX = 4096,  // loaded states state_id_is_known looks through before it warns
    FVP_MAX_VALUES = 4096,
    FVP_VALUE_CAP = 256,            // bytes of one listed value, NUL included: whole values up to 255
};

#define SORT_FILTER_MSG_SORT_FREE_LAYOUT "sorting removed this map's free-layout positions"
#define SORT_FILTER_MSG_FILTER_RESET \
    "filter change reset this map's unsaved headings, cell frames and free-layout positions to the last save"

// The one sort the sort panel edits and apply_current_sort applies (process lifetime).
SortSpec* sort_edit_get(void);
// Applies sort_edit to its target when it is complete, the map is not in free layout and the
// last application is at least 16 ms old; a dropped call is not repeated.
void apply_current_sort(void);
// sort_edit becomes the axis sort (the axis reset) and its generated headings are started.
void apply_current_sort_axis(G3Context* ctx, int axis);
// Lets the next apply_current_sort through at once.
void sort_throttle_clear(void);
// The axis's pending flag for generated headings, cleared by the call.
bool heading_generate_consume(int axis);
// Arms the flag (the axis's headings were cleared by a sort reset).
void heading_generate_arm(int axis);
// The first labels of `axis` arrived after a map (re)opening: an axis whose sort was re-applied
// while the map waited for them gets its generated headings made once, under the new filters.
void sort_filter_on_first_labels(int axis);
// Replaces the axis's headings by one per band (names and first label positions, ascending).
void generate_axis_headings(int axis, const char* const* names, const int64_t* positions, int32_t count);
// Percentage bands at positions the database computed (negative start: that band has none).
void generate_pareto_headings_from_positions(int axis, const SortSpec* sort, int64_t start2, int64_t start3);
// Percentage bands from the axis's label count.
void generate_pareto_headings(int axis, const SortSpec* sort);
// Whether bands from outside (a peer) can be installed: names present, positions not negative
// and ascending, at most 256.
bool heading_bands_valid(const char* const* names, const int64_t* positions, int32_t count);
// Submits a heading-positions job (kind 1 states, 2 group values) for sort_edit. A busy pool
// keeps the request and submits it on a later frame (sort_filter_frame).
void sort_headings_job_submit(G3Context* ctx, int axis, int kind);
// Per frame: requests that found their pool busy are tried again.
void sort_filter_frame(G3Context* ctx);

// ---- Filters ---------------------------------------------------------------------------------
void load_current_filters_from_map(void);
void add_filter_value(const char* asset_id, const char* name, const char* value);
void remove_filter_value(const char* asset_id, const char* name, const char* value);
// False only when the pending list is full.
bool add_filter_value_deferred(const char* asset_id, const char* name, const char* value);
void remove_filter_value_deferred(const char* asset_id, const char* name, const char* value);
// Both ends empty removes the column's range.
void set_range_filter(const char* asset_id, const char* name, const char* min_value, const char* max_value,
                      int32_t column_type);
void toggle_pending_state_filter(const char* state_id);
// The pending show-non-matching pair and state-filter flags, as the filter panel flips them.
uint8_t* pending_show_non_matching(void);
StateFilter* pending_state_filter(void);
int32_t pending_filter_count(void);
// The pending value and range filters (stb_ds arrays, NULL when empty), as the filter panels
// read them; and whether the pending set holds this value filter (names compared whole).
const MapFilter* pending_filters(void);
const MapRangeFilter* pending_range_filters(void);
bool pending_filter_has(const char* asset_id, const char* name, const char* value);
// Pushes what differs from the pending set into the current view and reloads the map.
void reload_map_after_filter_change(void);
void filter_reload_throttle_clear(void);
// Empties the pending set (a map open, leaving the map view, the open map deleted).
void drop_filter_working_copies(void);
// Multiset comparisons: order does not matter, repeats count; NULL is empty.
bool map_filters_equal(const MapFilter* a, int64_t na, const MapFilter* b, int64_t nb);
bool map_range_filters_equal(const MapRangeFilter* a, int64_t na, const MapRangeFilter* b, int64_t nb);

// ---- Sanitisers (a map opening, a state deleted).
bool state_id_is_known(G3Context* ctx, const char* id);
bool sanitize_sort_for_missing_states(G3Context* ctx, SortSpec* sort);
bool sanitize_sort_for_missing_column(G3Context* ctx, const char* workspace_id, const char* map_id, SortSpec* sort);
bool sanitize_state_filter_for_missing_states(G3Context* ctx, StateFilter* filter);
bool sanitize_legend_entries_for_missing_states(G3Context* ctx, LegendEntry** entries);

// ---- Filter values list (the filter values panel's column values).
struct FvpList {
    char values[FVP_MAX_VALUES][FVP_VALUE_CAP];
    uint8_t selected[FVP_MAX_VALUES];
    int32_t count;
    uint8_t has_blank;
    uint8_t no_data_selected;
    uint8_t loading;
};
struct FvpTarget {
    Uuid asset_id;
    Text attr_name;
    Text common_key;
    int32_t axis;  // 0 rows, 1 columns
    Uuid other_asset_id;
    Text other_common_key;
    uint8_t set;
};
const FvpList* fvp_list(void);
// The same list, for the values panel that flips its selected flags (it keeps no copy).
FvpList* fvp_list_edit(void);
FvpTarget* fvp_target(void);
// True for a missing value, an empty one or one of blanks only (ASCII up to 32, byte 160, the
// no-break space and the zero-width space).
bool fvp_value_is_blank(const char* v);
// Opens the filter values panel on a data file's column (axis 0 rows, 1 columns) with its pending
// range, records the target and loads its values (depend on).
void open_filter_attribute_for_axis(const char* column, const char* asset_id, const char* common_key, int32_t axis);
// Reloads the list for the recorded target (nothing when none); a participant asks the host
// (query kind FVP_QUERY_KIND) instead.
enum { FVP_QUERY_KIND = 2 };
void fvp_reload_values(uint8_t depend);
struct DbLabelsReq;
struct HostViewState;
// The request for the column's distinct values ("all", "depend-same" or "depend-multi").
void fvp_build_values_req(DbLabelsReq* out, const char* asset_id, const char* column, int32_t axis,
                          const char* common_key, const char* other_asset_id, const char* other_key, uint8_t depend,
                          const HostViewState* view);

// The parameters of a participant's values request (FVP_QUERY_KIND), as fvp_reload_values
// writes them. The reader takes at most 63 bytes of the asset id and refuses an is_column or
// depend byte of 2 or more; false when the bytes do not parse.
struct FilterValuesParams {
    char asset_id[64];
    char attribute[TEXT_SIZE];
    char key_column[TEXT_SIZE];
    uint8_t is_column;
    uint8_t depend;
};
struct NetRb;
bool net_rb_filter_values_params(NetRb* rb, FilterValuesParams* out);
// A participant's list is filled from the host's answer to its latest values request, handed
// over by the collaboration client as the answer arrives: begin with the answer's echo of the
// request (the column the values belong to; an echo that does not parse selects nothing), rows
// with each chunk of `count` str8 values (a value that does not parse ends the chunk), end once
// the answer ends or fails. Only a list still loading takes an answer; a begin starts it over.
void filter_values_query_begin(const uint8_t* echo, uint32_t len);
void filter_values_query_rows(const uint8_t* rows, uint32_t len, uint32_t count);
void filter_values_query_end(void);
// Host: the values of the request's attribute under the view of the map the participant shows
// (its latest view message's map, else the host's open map; with neither, no view filters), one
// str8 row per value in the database's order, a value over 255 bytes left out. Status 8 for
// parameters that do not read or without a database; a failed query is an answer with no rows.
struct NetQueryEmit;
uint8_t filter_values_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
// Start-up: kind 2 (latest-only) with the query layer.
void sort_filter_register_query_kinds(void);

// Fills g_sort_filter_hooks with the real sanitisers, working-copy drop and headings flag.
void sort_filter_register_hooks(void);
// Tests: the throttles read `ms` instead of the UI clock; module state back to fresh.
void sort_filter_testing_set_clock(double ms);
void sort_filter_testing_reset(void);
