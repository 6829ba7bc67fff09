// Ports of the states and views: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct G3Context;
struct LegendEntry;
struct NetMutItem;
struct SortSpec;
struct State;
struct StateFilter;
// ---- states/legend.h
// ---- What the map layer and this module ask of the legend and view code not built here; an
// empty hook produces no items, sends nothing and counts nothing.
struct LegendHooks {
    // The two legend_order items ("legend", "comp_legend"). Returns the item count.
    int32_t (*legend_order_mutations)(const LegendEntry* legend, int32_t legend_n, const LegendEntry* comp,
                                      int32_t comp_n, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                      uint32_t blob_cap);
    // Host: broadcasts the map's view (map_view mutation) to every participant but `origin`.
    void (*broadcast_map_view_if_host)(uint32_t origin, const char* map_id);
    // Host: drops every participant's view overrides of the map.
    void (*invalidate_view_overrides_for_map)(const char* map_id, uint32_t origin);
    // Host: the participant's view of the map loses its legend-paint override (four paint flags
    // and four count modes zeroed, marked unset), so it follows the map's stored legend flags.
    void (*clear_legend_paint_override)(uint32_t conn, const char* map_id);
    // Host: the participant's view of the map loses both legend list overrides, so it is served
    // the map's saved lists.
    void (*clear_legend_view_override)(uint32_t conn, const char* map_id);
    // Forgets the state counts of both legends (another map is opening).
    void (*state_counts_drop)(void);
    // Participant: stages its legend list (which 0) or overlay-legend list (which 1) of the open
    // map, at most 64 entries, for the next view message to the host.
    void (*client_stage_legend_view)(uint8_t which, const LegendEntry* entries, int32_t count);
    // Participant: stages the open map's eight legend bytes (paint flags and count modes) for the
    // next view message to the host, after a paint toggle or a count-mode change.
    void (*client_stage_legend_paint_view)(void);
};
inline LegendHooks g_legend_hooks = {};

// ---- states/sort_filter.h
struct SortFilterHooks {
    // A state sort keeps only the state ids still in the user's state list, in their order; with
    // none left it becomes an unsorted sort with no attribute. Other sorts are left alone.
    // True when it changed the sort.
    bool (*sanitize_sort_for_missing_states)(G3Context* ctx, SortSpec* sort);
    // A column-value sort whose column the map's data file no longer has becomes an unsorted
    // sort with no attribute. True when it changed the sort.
    bool (*sanitize_sort_for_missing_column)(G3Context* ctx, const char* workspace_id, const char* map_id,
                                             SortSpec* sort);
    // Drops the filter's state ids that are not in the user's state list.
    void (*sanitize_state_filter_for_missing_states)(G3Context* ctx, StateFilter* filter);
    // Drops the entries of the legend list (stb_ds array, may be reallocated) whose state is not
    // in the user's state list.
    void (*sanitize_legend_entries_for_missing_states)(G3Context* ctx, LegendEntry** entries);
    // Empties the working copies of the value filters, range filters and state-filter ids that
    // the filter panels edit, and clears their option flags.
    void (*drop_filter_working_copies)(void);
    // The order of `axis` changed and its outline headings went: the sort panels forget them.
    void (*headings_cleared)(int axis);
    // A map is being made current (a reopening of the same map too): generated-heading work
    // of the previous one is forgotten.
    void (*map_made_current)(void);
    // The open map was reopened under changed filters: the headings its axes' sorts generate
    // are made again, each axis once its first labels have arrived.
    void (*remake_generated_headings)(G3Context* ctx);
};
inline SortFilterHooks g_sort_filter_hooks = {};

// ---- states/states.h
// ---- The state editor (editing panels) fills this slot at start-up; an empty slot opens nothing.
struct StateEditorHooks {
    void (*open)(const State* st);
};
inline StateEditorHooks g_state_editor_hooks = {};

// ---- states/states.h
// ---- What the map layer asks of the states subsystem; an empty hook does nothing.
struct StatesHooks {
    // Reloads the flat state list from the application database.
    void (*reload_states_from_db)(void);
    // Asks for fresh state counts of the open map's legends (none for an empty legend list; a
    // joined participant asks nothing here).
    void (*state_counts_refresh)(void);
};
inline StatesHooks g_states_hooks = {};

// ---- states/view.h
struct ViewHooks {
    // Participant: sends the open map's view as one map_view item (staged in the save batch when
    // batch_id is not 0) and writes it into the local map record.
    void (*map_view_stage_current)(uint32_t batch_id);
    // Host: the connection's next label answers carry the heading dividers again.
    void (*serve_headings_reset)(uint32_t conn);
    // Replaces a map's two legend lists in the participant's local copy.
    void (*legend_order_mirror_replace)(const char* map_id, const LegendEntry* legend, int32_t legend_n,
                                        const LegendEntry* comp, int32_t comp_n);
    // Participant: the host's answer to a column's range and histogram query, for the timeline
    // (failed: 0, or the status of a refusal with empty texts and no counts).
    int32_t (*timeline_column_range_resp)(const char* asset_id, const char* column, int32_t column_type,
                                          int32_t failed, const char* min_text, const char* max_text);
    void (*timeline_column_histogram_resp)(const char* asset_id, const char* column, int32_t column_type,
                                           int32_t failed, const uint32_t* counts, int32_t bin_count, int32_t total);
};
inline ViewHooks g_view_hooks = {};
