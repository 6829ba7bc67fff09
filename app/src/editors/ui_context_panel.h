// ui_context_panel: the context selection (which label, heading or cell of the open map the
// context panels act on) and the context actions on cells: opening and loading the cell panel,
// applying its edits locally or through the host, cell attachments, and the cell-state panel's
// target of one or several cells. Owns the selection record, the multi-cell target and the
// arena a load reads into. The map layer reaches it through `ContextPanelHooks`, filled by
// context_panel_init; an empty hook does nothing. Threads: UI thread only.
#pragma once
#include "model/view_types.h"
#include "core/app_string.h"
#include "collab/net.h"
#include "queries/db_map_records.h"
#include "queries/db_query_cell_values.h"
#include "queries/db_query_map_value_prefs.h"
#include "shell/filedialog_worker.h"

#include <stddef.h>
#include <stdint.h>
#include "model/ports_editors.h"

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

