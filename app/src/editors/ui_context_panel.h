// ui_context_panel: the context selection (which label, heading or cell of the open map the
// context panels act on) and the context actions on cells: opening and loading the cell panel,
// applying its edits locally or through the host, cell attachments, and the cell-state panel's
// target of one or several cells. Owns the selection record, the multi-cell target and the
// arena a load reads into. The map layer reaches it through `ContextPanelHooks`, filled by
// context_panel_init; an empty hook does nothing. Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "collab/net.h"
#include "queries/db_map_records.h"
#include "queries/db_query_cell_values.h"
#include "queries/db_query_map_value_prefs.h"
#include "shell/filedialog_worker.h"

#include <stddef.h>
#include <stdint.h>

// What the context panel shows: kind 0 none, 1 row label, 2 row heading, 3 column label,
// 4 column heading.
enum {
    CONTEXT_SEL_NONE = 0,
    CONTEXT_SEL_ROW_LABEL = 1,
    CONTEXT_SEL_ROW_HEADING = 2,
    CONTEXT_SEL_COL_LABEL = 3,
    CONTEXT_SEL_COL_HEADING = 4,
};
// The state the context controller was last opened with.
enum {
    CCS_ROW_LABEL = 0,
    CCS_COL_LABEL = 1,
    CCS_ROW_HEADING = 2,
    CCS_COL_HEADING = 3,
    CCS_CELL = 4,
};
// The progress of the selection gesture. It is the label selection's mode (axes/labels.h):
// 3 and 4 are that module's waiting-for-the-modifier and all-selected.
enum {
    CONTEXT_PHASE_NONE = 0,
    CONTEXT_PHASE_LABEL = 1,
    CONTEXT_PHASE_HEADING = 2,
    CONTEXT_PHASE_MULTI = 3,
    CONTEXT_PHASE_MULTI_DONE = 4,
};
// A label state (0 or 1) with hash 0 is the multi-label selection of the axis selection. State 4
// uses both hashes and both indexes and leaves kind as it was.
struct ContextSelection {
    int32_t kind;
    uint64_t row_hash, col_hash;
    Uuid row_heading_id, col_heading_id;
    int64_t row_index, col_index;
    uint32_t state;       // CCS_*
    uint8_t retargeting;  // a label click is moving the selection to another label
};

// The multi-cell selection (the cell-state panel's target of several cells), as the map view
// marks it: either a rectangle of slots (both ends included) or an explicit set of cells, which
// has no ranges to show.
struct MultiCellSelection {
    uint8_t active;
    uint8_t is_cell_set;
    int32_t row_from, row_to;
    int32_t col_from, col_to;
};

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

// ---- Start-up: the selection's initial values, and fills g_context_panel_hooks and the cell
// panel's opener in g_cell_panel_hooks (the shell gives the Shift keys to begin/end_multi).
void context_panel_init(void);
void context_panel_shutdown(void);
ContextSelection* context_selection(void);
// The gesture phase (CONTEXT_PHASE_*), kept as the label selection's mode.
int context_selection_phase(void);
// A participant working in a host's workspace: works on its mirrors and asks the host.
bool context_panel_is_participant(void);

// ---- Selecting. open_for_axis_item / open_hovered_cell: the map's left press on an outline
// item or a cell. open_context_controller: a state above 4, or state 4 with a negative index, is
// fatal. sync brings the shown context panels in line with a new state. clear keeps state and
// indexes. begin/end_multi: Shift pressed and released.
void context_panel_open_for_axis_item(void);
void context_panel_open_hovered_cell(void);
void open_context_controller(uint32_t state, uint64_t row_hash, uint64_t col_hash, int64_t row_index,
                             int64_t col_index, const char* row_heading_id, const char* col_heading_id);
void context_panel_sync(uint32_t new_state, uint32_t previous_state);
void context_panel_clear_selection(void);
void context_selection_begin_multi(void);
void context_selection_end_multi(void);

// ---- The cell panel. open_cell_data_panel: negative slots are fatal; selects the cell and,
// when both labels are resident, shows and loads the panel. open_tab: 0 Data, 1 Objects
// (anything else fatal) for the panel's own cell; nothing when its hashes parse to 0.
void open_cell_data_panel(uint64_t row_hash, uint64_t col_hash, int64_t row_index, int64_t col_index);
void context_panel_refresh_cell_panel(void);
void context_panel_open_tab(int tab);
void context_panel_load_cell_data(void);

// ---- The cell panel's edits: false when the local write failed (nothing is sent then). Both
// clear the contents-changed flag: the panel does not reload for its own edits.
bool context_panel_apply_values(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count);
bool context_panel_apply_object_presets(const char* map_id, const MapObjectPresetOp* ops, int32_t count);

// ---- Attachments. picker_done: the attach dialog's completion (takes over and frees `arena`).
// download_file starts saving an attachment; pick_done is a participant's save-as answer.
// delete_file deletes an attachment value and marks the contents changed.
void context_panel_trigger_file_picker_done(const FdwCellAttach* req, const char* base_name, void* bytes,
                                            uint64_t size, Arena* arena);
void context_panel_download_file(const char* file_id, const char* file_name);
void context_panel_download_file_pick_done(const char* file_id, const char* path, bool chosen);
void context_panel_delete_file(const char* file_id);
// The save dialog's default for a file name that may come from a peer: the part after the last
// '/' or '\\', control characters dropped, "attachment" when nothing is left.
void context_panel_safe_file_name(const char* name, char* out, size_t cap);
// Reads a regular file whole into `arena`, its size taken from the open file in 64 bits: true
// with the bytes and their count (an empty file gives NULL and 0), false when it cannot be
// opened or read whole.
bool context_panel_read_attachment_file(const char* path, Arena* arena, uint8_t** out_bytes, uint64_t* out_size);
// Announces a stored attachment to the peers as one cell_value upsert (its id as value and
// file id, the value name or else the file name); nothing without a session.
struct CellAttachment;
void context_panel_announce_attachment(const CellAttachment* stored, uint64_t row_hash, uint64_t col_hash,
                                       const char* file_name, uint64_t size, Arena* arena);

// ---- The cell-state panel's target: one cell, a rectangle of slots or an explicit set.
void open_custom_state_panel(uint64_t row_hash, uint64_t col_hash);
void open_multi_cell_custom_state_panel(int32_t row_first, int32_t row_last, int32_t col_first, int32_t col_last);
void open_multi_cell_custom_state_panel_set(const uint64_t* row_hashes, const uint64_t* col_hashes, int32_t count);
void context_panel_multi_cell_drop(void);
bool context_panel_multi_cell_selection(MultiCellSelection* out);
// The target's one cell (a multi-cell target's first cell; 0 and 0 before any); true when the
// target is a multi-cell target.
bool context_panel_cell_state_target(uint64_t* out_row_hash, uint64_t* out_col_hash);
bool multi_cell_set_contains(uint64_t row_hash, uint64_t col_hash);
bool multi_cell_any_have_state(const char* state_id);
bool multi_cell_all_have_state(const char* state_id);
// A click on a state row: toggles it on the one cell, or over the whole target in one bulk call
// (removed when every cell has it, else added where missing).
void toggle_manual_state_for_cell(const char* state_id);
void context_panel_refresh_cell_state_labels(void);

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
