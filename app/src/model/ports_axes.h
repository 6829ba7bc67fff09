// Ports of the axes and cells: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct G3Context;
struct Heading;
struct LabelShift;
struct Map;
struct NetMutItem;
struct OutlineLabel;
struct OutlineLabelPlace;
struct SortSpec;
// ---- axes/cells.h
struct CellsHooks {
    // Bracket the apply of received changes to the open map: the axes and cells refresh once,
    // when the outermost apply ends.
    void (*maps_apply_begin)(void);
    void (*maps_apply_end)(void);
    // Host: pushes the state counts of the map's legends under `conn`'s view to that participant.
    void (*host_push_state_counts)(uint32_t conn, const char* map_id);
};
inline CellsHooks g_cells_hooks = {};

// ---- axes/cells.h
// What the window hands to neighbours not built here; an empty slot drops the text or answers
// "nothing held".
struct CellTextHooks {
    // The rule value of a cell (bytes, not terminated) / its removal.
    void (*rule_value_put)(int64_t row, int64_t col, const char* text, uint32_t len);
    void (*rule_value_del)(int64_t row, int64_t col);
    // The display values of a cell, in display-column order (each `lens[i]` bytes).
    void (*display_values_put)(int64_t row, int64_t col, const char* const* values, const uint32_t* lens,
                               int32_t count);
};
inline CellTextHooks g_cell_text_hooks = {};

// ---- axes/headings.h
struct HeadingsHooks {
    // DELETE items for baseline headings gone from `live`, UPSERT items for new or changed ones of
    // `axis` (1 rows, 2 columns), appended at *count / *blob_off. Returns the new item count.
    int32_t (*heading_diff_axis)(int axis, const Heading* live, int32_t live_n, const Heading* base, int32_t base_n,
                                 NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap, int32_t count,
                                 uint32_t* blob_off);
    // The two label_shift UPSERT items ("row", "col") of the map's saved shifts. Returns the count.
    int32_t (*label_shift_mutations)(const LabelShift* rows, int32_t rows_n, const LabelShift* cols, int32_t cols_n,
                                     NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap);
    // In a session: cuts the map's label shifts to what one item carries before they are
    // written or sent. Returns the number cut.
    int32_t (*label_shifts_cut_for_session)(G3Context* ctx, Map* m);
    // Frees both outlines' heading arrays and sets their totals to 0.
    void (*outlines_clear)(void);
    // The outline of `axis` (1 rows, 2 columns): its number of headings and its total of items
    // (labels and headings). Until the first labels land the two are equal.
    void (*outline_counts)(int axis, int64_t* out_headings, int64_t* out_total);

    // -- The context actions on headings of the open outline.
    // The outline index of the live heading of `axis` with that id; false when there is none.
    bool (*heading_index_with_id)(int axis, const char* heading_id, int32_t* out_index);
    // The live heading's label, level, colour and bold flag.
    bool (*heading_fields_with_id)(int axis, const char* heading_id, Heading* out);
    void (*shift_heading_step)(int axis, int32_t from_index, int32_t to_index, bool upward);
    void (*heading_insert_at)(int axis, int32_t index, const char* name);
    void (*delete_heading_with_index)(int axis, int32_t index);
    void (*apply_heading_update)(int axis, const char* heading_id, const char* label, uint32_t color, int64_t level,
                                 uint8_t bold);

    // -- The outline lookups of the current-state record.
    // The headings of the outline of `axis`, ordered by slot index (`idx`), and their number;
    // NULL and 0 when there are none.
    const Heading* (*outline_headings)(int axis, int64_t* out_count);
    // Empties the headings of the outline of `axis`.
    void (*clear_headings_outline)(int axis);

    // -- The heading sorts of the current view, from the map opening.
    void (*set_current_heading_sorts)(const SortSpec* list, int64_t count);
};
inline HeadingsHooks g_headings_hooks = {};

// ---- axes/headings.h
struct OutlineLabelsHooks {
    // The resident label at the slot; false when none.
    bool (*label_at_slot)(int axis, int64_t slot, OutlineLabel* out);
    // The resident label with that (non-zero) hash, as the buffer's hash index finds it.
    bool (*label_with_hash)(int axis, uint64_t hash, OutlineLabel* out);
    // The number of resident labels of the axis; fills `out` with at most `cap` of them.
    int64_t (*resident_labels)(int axis, OutlineLabel* out, int64_t cap);
    // Moves every listed label to its new slot at once (texts, sizes, indexes kept; italic set;
    // selection recomputed for the new slot), keeps the labels not listed where they are, and
    // sets the buffer's installed bounds to [window_lo, window_hi] widened over those.
    void (*relayout)(int axis, const OutlineLabelPlace* places, int64_t count, int64_t window_lo, int64_t window_hi);
    // Adds `delta` to the original_index of every resident label whose original_index is at
    // least `from`.
    void (*original_index_bump)(int axis, int64_t from, int64_t delta);
    // Lays the map's staged label edits over the axis's buffer again.
    void (*apply_pending_overlay)(int axis);
    // Shows a short text on the collaboration status line.
    void (*status_set)(const char* text);
};
inline OutlineLabelsHooks g_outline_labels_hooks = {};

// ---- axes/labels.h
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
    // A label's hash changed (it was renamed): its live override, if any, moves to the new hash.
    void (*move_order_override)(int axis, uint64_t from_hash, uint64_t to_hash);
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
    // As the resend, holding the colour of cells without a state until the answer.
    void (*cell_data_query_resend_held)(void);
    // Empties the loaded window of the open map's cell buffer (cells stay until refetched) and
    // clears its fetch throttle.
    void (*cell_window_reset_loaded)(void);
    // Drops the label lookup index of `axis` (its map freed, its count 0, its range emptied).
    void (*label_index_drop)(int axis);
    // Drops the per-label shifts of `axis`.
    void (*clear_shifts_axis)(int axis);
};
inline LabelsHooks g_labels_hooks = {};

// ---- axes/labels.h
// What the label window tells the sort and filter; an empty slot does nothing.
struct FirstLabelsHooks {
    // The first labels of `axis` (1 rows, 2 columns) arrived after a map (re)opening, or the
    // axis turned out empty.
    void (*sort_filter_on_first_labels)(int axis);
};
inline FirstLabelsHooks g_first_labels_hooks = {};

// ---- axes/labels.h
// The label selection of the open map.
struct LabelSelectionHooks {
    // Clears the selected headings of both axes, the explicit label sets, the claimed axis and
    // the selected flag of every buffered label.
    void (*clear_label_selection)(void);
    // Whether the label at that slot (with that hash) is selected: explicitly, or inside the
    // section of a selected heading.
    bool (*is_label_selected)(int axis, int64_t slot, uint64_t hash);
};
inline LabelSelectionHooks g_label_selection_hooks = {};

// ---- axes/labels.h
// The participant's label_data queries to the host, built with the remote label queries.
struct LabelDataQueryHooks {
    // Asks the host for the database labels [start, end) of the map's rows (is_column 0) or
    // columns (1); `reserved` goes over as 0. The query's sequence number, 0 when nothing was
    // sent (not joined, a map id of 256 bytes or more, a failed send).
    uint32_t (*net_client_send_label_window)(const char* map_id, int32_t is_column, int32_t start, int32_t end,
                                             uint64_t reserved);
};
inline LabelDataQueryHooks g_label_data_query_hooks = {};
