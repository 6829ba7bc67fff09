// Ports of the editors: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Arena;
struct ContextSelection;
struct MultiCellSelection;
struct NetAttachmentUpload;
struct SortSpec;
struct UiContext;
struct UiRect;
// ---- editors/assets.h
struct AssetsHooks {
    // True when the data file has a column of that name (letter case ignored); also true when
    // there is no database or the lookup fails.
    bool (*asset_has_column)(const char* asset_id, const char* column_name);
    // Adds the column (type 0 text, 1 number, 2 date) to the data file, registers it and rebuilds
    // the file's serve table; false on any failure or without a database.
    bool (*cell_add_column)(const char* asset_id, const char* column_name, int32_t column_type);
    // Creates the data source of an authored map with one or two attributes (col_attribute NULL
    // for one), reloads the registry and, when hosting, announces it; writes the new data file's
    // id text (37 bytes). False without a database or when the database refuses.
    bool (*create_empty_map_asset)(const char* map_name, const char* row_attribute, const char* col_attribute,
                                   char* out_asset_id);
    // For every map of every workspace that reads the data file (rows, columns or cells): drops
    // its cell and label answers (the open map's buffers too) and re-lists the states; a host
    // tells every participant but `origin_conn` (0: none) as well.
    void (*invalidate_cells_for_maps_bound_to_asset)(uint32_t origin_conn, const char* file_id);
    // The type of a data file's column in the registry (0 text, 1 number, 2 date); 0 when the
    // file or the column is not registered.
    int32_t (*file_column_type)(const char* asset_id, const char* column_name);
    // A column was added to the data file for an authored map: lists the files anew and, when
    // hosting, announces the file to every participant.
    void (*file_columns_changed)(const char* asset_id);
};
inline AssetsHooks g_assets_hooks = {};

// ---- editors/ui_cell_panel.h
// ---- The Objects tab's list, its editor and the edit flush draw through this slot (filled by the
// object editor): into `area`, scrolled by `scroll`; returns the content height. Empty: the tab
// shows nothing once loaded.
struct CellPanelObjectsHooks {
    float (*draw)(UiContext* ctx, UiRect area, float scroll);
};
inline CellPanelObjectsHooks g_cell_panel_objects_hooks = {};

// ---- editors/ui_cell_panel.h
// ---- What the map layer asks of the cell panel. Filled by ui_cell_panel_init; an empty hook
// does nothing, shows no cell and counts the panel as closed.
struct CellPanelHooks {
    // The row and column hash of the cell the panel shows (0 when none).
    void (*shown_cell)(uint64_t* out_row_hash, uint64_t* out_col_hash);
    // Forgets the panel's selected object.
    void (*clear_selected_object)(void);
    // Resets the context panel's hovered item.
    void (*reset_hover)(void);
    // Hides the cell context panel when it is open.
    void (*hide_cell_context_panel)(void);
    // The cell panel has been created and is shown.
    bool (*is_visible)(void);
    // Opens the panel on a cell (its hashes and its row and column slots).
    void (*open_cell_data_panel)(uint64_t row_hash, uint64_t col_hash, int64_t row, int64_t col);
    // Makes the object the panel's focused one ("" the cell box).
    void (*set_focused_object)(const char* object_id);
    // A participant's cell details answer fills the Data tab and the mask list through these
    // (the ui_cell_panel_data_* and mask functions; a pair with no item open is dropped).
    void (*data_clear)(uint8_t single_side);
    void (*data_item_begin)(const char* object_id);
    void (*data_item_kv)(int side, const char* key, const char* value);
    void (*data_loaded)(void);
    void (*masks_reset)(void);
    void (*object_mask_append)(const char* object_id, uint64_t mask);
    void (*masks_finish)(uint8_t all_pass);
    void (*resolve_alignment)(void);
};
inline CellPanelHooks g_cell_panel_hooks = {};

// ---- editors/ui_cell_state_panel.h
struct CellStatePanelHooks {
    // Shows the panel for the cell target of the context actions, under this title.
    void (*show)(const char* title);
    // Shows the panel for `count` labels of `axis` (1 rows, 2 columns); the hashes are copied.
    void (*show_labels)(int axis, const uint64_t* hashes, int32_t count, const char* title);
    void (*hide)(void);
    bool (*is_visible)(void);
    // Shown, and showing labels rather than cells.
    bool (*is_labels_mode)(void);
};
inline CellStatePanelHooks g_cell_state_panel_hooks = {};

// ---- editors/ui_color_picker_panel.h
struct ColorTargetHooks {
    // State editor: visible flag, its colour, saving the state, and the unsaved-colour mark that
    // the editor saves when it closes.
    bool (*edit_state_visible)(void);
    void (*edit_state_set_color)(uint32_t color);
    void (*es_save_state)(void);
    void (*edit_state_mark_color_unsaved)(void);
    // Edit-heading panel: the heading it holds (axis 1 or 2 and 37-byte id); false when none.
    bool (*edit_heading_target)(int* out_axis, char* out_heading_id);
    // Opens the edit-heading panel with the heading's name (axis 1 or 2).
    void (*edit_heading_panel_show)(int axis, const char* heading_id);
    // The edited cell frame's colours (each marks the map dirty).
    void (*cellframe_set_border_color)(uint32_t color);
    void (*cellframe_set_bg_color)(uint32_t color);
    void (*cellframe_set_text_color)(uint32_t color);
    // The edited note's colours: commit sends the note mutation in a session; preview is local.
    void (*note_commit_border_color)(uint32_t color);
    void (*note_commit_bg_color)(uint32_t color);
    void (*note_commit_body_color)(uint32_t color);
    void (*note_preview_border_color)(uint32_t color);
    void (*note_preview_bg_color)(uint32_t color);
    void (*note_preview_body_color)(uint32_t color);
};
inline ColorTargetHooks g_color_target_hooks = {};

// ---- editors/ui_context_panel.h
struct ContextPanelHooks {
    // The context selection back to none: kind 0, label hashes 0, heading ids null; the state
    // and the indexes are kept (a later cell selection compares against the kept state).
    void (*clear_selection)(void);
    // Both indexes back to -1: the map they were slots of was opened, deleted or left.
    void (*forget_indexes)(void);
    // Stores a cell-panel edit still waiting for its pause: its map is about to be left.
    void (*store_waiting_cell_edit)(void);
    // Hides the cell-state panel when it shows labels and no label-panel retarget is running.
    void (*hide_cell_state_panel_if_labels)(void);
    // The selection mode back to 0 (none).
    void (*reset_selection_mode)(void);
    // The one context selection (never NULL once the panels run).
    ContextSelection* (*selection)(void);
    // The map's presses that the editing panels answer. A plain left press on one axis's
    // outline: the outline item under the pointer's text becomes the selection and its panel
    // opens (nothing off the text). A left press on a cell: the cell panel for the hovered cell
    // when both its labels are resident.
    void (*open_for_axis_item)(void);
    void (*open_hovered_cell)(void);
    // The state panel of one cell (its row and column label hashes), and of the cells of a
    // rectangle of slots (both ends included).
    void (*open_custom_state_panel)(uint64_t row_hash, uint64_t col_hash);
    void (*open_multi_cell_custom_state_panel)(int32_t row_lo, int32_t row_hi, int32_t col_lo, int32_t col_hi);
    // The state panel of exactly these cells (count > 0, no zero hash; the arrays are copied),
    // which become the multi-cell selection's explicit set; and whether a cell is in that set
    // (false without one).
    void (*open_multi_cell_custom_state_panel_set)(const uint64_t* row_hashes, const uint64_t* col_hashes,
                                                   int32_t count);
    bool (*multi_cell_set_contains)(uint64_t row_hash, uint64_t col_hash);
    // The multi-cell selection into out; false (out zeroed) when there is none. And dropping it.
    bool (*multi_cell_selection)(MultiCellSelection* out);
    void (*drop_multi_cell)(void);
    // The sort being drafted in the context panel, or NULL when there is none.
    SortSpec* (*sort_draft)(void);
};
inline ContextPanelHooks g_context_panel_hooks = {};

// ---- editors/ui_context_panel.h
// ---- What a participant's cell actions ask of the collaboration layer: the cell_details query
// of the Data tab, an attachment's upload (taking over `arena`, freed on refusal), the download
// registry and the fetch of one attachment (16-byte id). The shell fills the slots from the
// collaboration layer; an empty slot answers false (the upload is then dropped, the arena freed).
struct ContextPanelNetHooks {
    bool (*cell_details_query_send)(const char* map_id, uint64_t row_hash, uint64_t col_hash, const char* row_label,
                                    const char* col_label);
    bool (*upload_attachment)(const NetAttachmentUpload* upload, const uint8_t* bytes, uint64_t size, Arena* arena);
    bool (*download_registered)(const char* file_id);
    bool (*register_download)(const char* file_id, const char* path, const uint8_t digest[32]);
    bool (*request_attachment)(const uint8_t attachment_id[16]);
};
inline ContextPanelNetHooks g_context_panel_net_hooks = {};

// ---- editors/ui_edit_cellframe_panel.h
// What the map view asks of the editor (a double click on a frame's header); the editor's init
// fills it, and an empty hook does nothing.
struct EditCellframePanelHooks {
    // Shows the editor on the open map's cellframe with that id.
    void (*show)(const char* cellframe_id);
};
inline EditCellframePanelHooks g_edit_cellframe_panel_hooks = {};

// ---- editors/ui_edit_note_panel.h
// What the note overlay asks of the panel (a press on the selected note's edit button); the
// panel's init fills it, and an empty hook does nothing.
struct EditNotePanelHooks {
    // Takes that note as the panel's target and shows the panel.
    void (*show)(uint8_t surface_kind, const char* surface_id, const char* note_id);
};
inline EditNotePanelHooks g_edit_note_panel_hooks = {};

// ---- editors/ui_sort_panel.h
struct SortPanelHooks {
    // True once the panel exists.
    bool (*exists)(void);
    // Writes the band fields being typed into the edited sort.
    void (*commit_band_fields)(void);
    // Drops the edit state (the sort being edited and its draft fields).
    void (*reset_edit)(void);
    bool (*is_shown)(void);
    void (*hide)(void);
    // Whether the edited sort is one of `axis` (1 rows, 2 columns).
    bool (*edits_axis)(int axis);
    // Opens the panel on sort_edit as the sort of `axis`; fresh_place: it was hidden and takes
    // a new place.
    void (*show)(int axis, bool fresh_place);
};
inline SortPanelHooks g_sort_panel_hooks = {};

// ---- editors/ui_states_panel.h
struct StatesPanelHooks {
    bool (*is_visible)(void);
    void (*hide)(void);
    // Clears the search, the selection and the scroll, centres the panel in the window and shows it.
    void (*open_fresh)(void);
};
inline StatesPanelHooks g_states_panel_hooks = {};
