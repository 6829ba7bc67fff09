// ui_edit_state_panel (editing panels): the state editor. Edits one state at a time (its name,
// colour and condition tree) in a working model of at most 128 nodes in pre-order, with
// snapshots of what its pickers may offer taken at every opening, and writes the whole state
// back after every complete change. Owns the model, the snapshots and the "edit_state" panel.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

#include "queries/db_state_eval.h"
#include "toolkit/ui_lib.h"

struct State;
struct SappEvent;

enum {
    ES_NODES_MAX = 128,           // nodes of the working model
    ES_BLOCK_CHILDREN_MAX = 64,   // children of one block
    ES_ADD_DEPTH_MAX = 2,         // deepest block that takes new children
    ES_ADD_BLOCK_DEPTH_MAX = 1,   // deepest block that takes a new block
    ES_LOAD_DEPTH_MAX = 7,        // deepest node of a tree the editor opens
    ES_DRAW_BLOCK_DEPTH_MAX = 3,  // deepest block the panel draws
    ES_FILES_MAX = 32,
    ES_COLUMNS_MAX = 64,
    ES_SCOPES_MAX = 32,
    ES_RELATIONSHIPS_MAX = 32,
    ES_REL_MEMBERS_MAX = 32,
    ES_CANDIDATES_MAX = 64,
    ES_REF_STATES_MAX = 256,      // beyond this many states nothing can be referenced
    ES_TEXT_CAP = 256,
    ES_SUMMARY_CAP = 512,
    ES_DELETE_ARM_FRAMES = 120,   // UI frames a first delete click stays armed
};

// Node kinds the editor creates (node_type of DbDerivedNode).
enum { ES_NODE_REF = 3, ES_NODE_COND = 4, ES_NODE_NO_DATA = 5, ES_NODE_BLOCK = 6 };
// Editor operator indexes.
enum { ES_OP_EQ = 0, ES_OP_GT, ES_OP_LT, ES_OP_GE, ES_OP_LE, ES_OP_RANGE, ES_OP_COUNT };

// What the user picked and typed for one node; index-parallel to the model's nodes.
struct EsNodeEdit {
    uint8_t is_value_cond;  // COND: 1 a named cell value, 0 a data-file column
    int32_t source;         // file condition: data-file copy index; value condition: scope index; -1 none
    int32_t column;         // attribute index among the source's columns; -1 none
    int32_t row_choice;     // value condition: distinct row name index; -1 none
    int32_t col_choice;     // value condition: distinct column name index under row_choice; -1 none
    int32_t scope_choice;   // value condition: position among the relationship's scopes
    int32_t op;             // ES_OP_*
    uint8_t is_range;
    int32_t value_type;     // 0 text, 1 number, 2 date
    char attribute[ES_TEXT_CAP];
    char asset_id[40];
    char value[ES_TEXT_CAP];
    char range_from[ES_TEXT_CAP];
    char range_to[ES_TEXT_CAP];
    char day[3][8];
    char month[3][8];
    char year[3][8];
    uint8_t date_parts_loaded;
    char ref_state_id[43];
};

// ---- Panel module. init: fatal without a UI context ("ui_edit_state_panel_init: ui_lib runtime
// not initialised") or when the panel cannot be created ("es: panel create failed"). It fills
// the colour picker's four state-editor slots and the states module's editor slot.
void ui_edit_state_panel_init(UiContext* ctx);
void ui_edit_state_panel_shutdown(void);
bool ui_edit_state_panel_is_visible(void);
bool ui_edit_state_panel_hit_test(float x, float y);

// ---- Life cycle. open: on `st`, or on a new state (created at once as "New State") when NULL.
// An open editor is closed first (its pending colour saved, a never-saved new state deleted).
// False, opening nothing, when there is no panel, the state is gone after that close, or its
// tree is more than the editor can hold or draw (the status line then names the state).
bool ui_edit_state_panel_open(const State* st);
// Saves the state when the panel is shown, the name is not empty and every condition is
// complete. A write that fails leaves the state unsaved and "State not saved." under the name.
void es_save_state(void);
// Drops the focus, saves a pending colour, deletes a new state never saved, hides the panel.
void ui_edit_state_panel_close(void);
// The line shown in red under the name; "" when the last save attempt did not fail.
const char* ui_edit_state_panel_status(void);

// ---- Keys (key-down events while a field of the editor has the focus): confirm drops the
// focus, close closes, the date-segment keys move between the parts of a date. True: consumed.
bool ui_edit_state_panel_handle_key(const SappEvent* ev);

// The frame callback.
void es_frame(UiContext* ctx, UiPanel* panel, void* user);
