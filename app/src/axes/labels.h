// labels (axes and cells): what the map layer asks of the label windows of the open map.
// The axes subsystem is not built yet: these calls go through `g_labels_hooks`, which it fills
// at start-up when it lands; an empty hook does nothing and a lookup finds nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct G3Context;

struct LabelsHooks {
    // The visual slot of the buffered label of `axis` (1 rows, 2 columns) with that hash;
    // false when the label is not among the axis's buffered labels.
    bool (*label_slot_with_hash)(int axis, uint64_t hash, int32_t* out_slot);
    // Empties one axis's label window so it is fetched again (label generation bumped).
    void (*lazy_label_buffer_clear)(int axis);
    // Empties the open map's cell window so the visible cells are fetched again.
    void (*lazy_cell_buffer_clear)(void);
    // Installs the map's saved headings of both axes into the outlines.
    void (*load_saved_headings)(G3Context* ctx, const char* workspace_id, const char* map_id);
    // Label jobs for the first 256 labels of each axis of the map.
    void (*maps_prefetch_initial_labels)(G3Context* ctx, const char* workspace_id, const char* map_id);
    // The live outline headings of an axis become the map's saved headings (marks it dirty).
    void (*save_current_headings)(int axis, G3Context* ctx, const char* workspace_id, const char* map_id);
    // The live per-label overrides of an axis become the map's saved label shifts.
    void (*save_current_label_shifts)(int axis, G3Context* ctx, const char* workspace_id, const char* map_id);
    // Rebuilds both axes' live per-label overrides from the map's saved label shifts.
    void (*rebuild_shift_lookup_maps)(const void* map);
    // Frees both axes' live label overrides (the map is closed).
    void (*clear_shifts_both_axes)(void);
    // Frees the label view's visible-label arrays and their hash maps.
    void (*reset_label_view_caches)(void);
    // The open map's cell value names (its presets and the names the user's cell values use),
    // rebuilt first when stale; the list stays valid until the next call.
    const char* const* (*cell_value_names_ensure)(G3Context* ctx, int32_t* out_count);
    // Zeroes the grid view's per-row and per-column heading-gap marks.
    void (*outline_gaps_clear)(void);
    // Forgets the cell window bounds remembered for the view, so the next frame asks again.
    void (*cell_window_bounds_reset)(void);
    // Participant: drops its cell caches and re-sends the last cell query of the open map.
    void (*cell_data_query_refetch)(void);
    // Recomputes the colour of cells without a state.
    void (*set_empty_cell_color_from_states)(void);
    // Sets both axes' visible label ranges empty and forgets the label windows asked for last,
    // so the next frame asks for the labels it shows again.
    void (*label_view_ranges_reset)(void);
    // Drops the two sets of labels that carry a label state (row and column labels).
    void (*label_state_marks_clear)(void);

    // -- Label edits and the context actions on labels.
    // Recomputes the order keys of the open outline's headings of `axis` that sit between labels.
    void (*heading_rebase_keys_axis)(int axis);
    // The label selection (per axis: selected headings, whole-axis flag, explicit labels).
    bool (*has_selection)(int axis);
    int (*selection_claimed_axis)(void);  // 0 none, 1, 2
    int (*selection_mode)(void);          // 0 none, 3 waiting for the modifier, 4 all selected
    void (*set_selection_mode)(int mode);
    // Moves one label a slot (to the adjacent slot); false when refused.
    bool (*shift_label_step)(int axis, int32_t from_slot, int32_t to_slot, bool upward);
    void (*set_label_italic)(int axis, uint64_t hash, uint8_t flag);
    void (*shift_all_selected_labels_up)(int axis);
    void (*shift_all_selected_labels_down)(int axis);
    void (*reset_label_with_hash)(int axis, uint64_t hash);
    void (*reset_all_selected_labels)(int axis);
    void (*add_headings_above_selected_labels)(int axis);
    void (*select_all_labels_under_heading)(int axis, const char* heading_id);
    // Opens the edit-label panel for that label of the current map.
    void (*edit_label_panel_show)(int axis, uint64_t hash);
    // Stages the deletion of a label (a staged insert is dropped instead).
    void (*map_label_delete)(int axis, uint64_t hash);
    // Frees the display-value overlays of the buffered cells.
    void (*display_values_clear)(void);
    // Participant: re-sends the last cell-data request of the current map, keeping the caches.
    void (*cell_data_query_resend)(void);
    // Empties the loaded window of the open map's cell buffer (cells stay until refetched) and
    // clears its fetch throttle.
    void (*cell_window_reset_loaded)(void);
    // Drops the label lookup index of `axis` (its map freed, its count 0, its range emptied).
    void (*label_index_drop)(int axis);
    // Drops the per-label shifts of `axis`.
    void (*clear_shifts_axis)(int axis);
};
inline LabelsHooks g_labels_hooks = {};

// The label selection of the open map.
struct LabelSelectionHooks {
    // Clears the selected headings of both axes, the explicit label sets, the claimed axis and
    // the selected flag of every buffered label.
    void (*clear_label_selection)(void);
};
inline LabelSelectionHooks g_label_selection_hooks = {};

// The participant's label_data queries to the host, built with the remote label queries.
struct LabelDataQueryHooks {
    // Asks the host for the database labels [start, end) of the map's rows (is_column 0) or
    // columns (1); `reserved` goes over as 0. The query's sequence number, 0 when nothing was
    // sent (not joined, a map id of 256 bytes or more, a failed send).
    uint32_t (*net_client_send_label_window)(const char* map_id, int32_t is_column, int32_t start, int32_t end,
                                             uint64_t reserved);
};
inline LabelDataQueryHooks g_label_data_query_hooks = {};
