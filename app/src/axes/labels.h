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
};
inline LabelsHooks g_labels_hooks = {};

// The label selection of the open map.
struct LabelSelectionHooks {
    // Clears the selected headings of both axes, the explicit label sets, the claimed axis and
    // the selected flag of every buffered label.
    void (*clear_label_selection)(void);
};
inline LabelSelectionHooks g_label_selection_hooks = {};
