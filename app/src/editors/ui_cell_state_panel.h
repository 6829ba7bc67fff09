// ui_cell_state_panel (editing panels): the "cell_state" panel lists the user's states and
// toggles one with a click, on the cell target of the context actions (one cell or several) or
// on one or more labels of an axis. Owns the panel, the labels of labels mode and which of them
// carry which state (pairs and per-state counts in hash maps, rebuilt at every labels-mode show
// and after every toggle). The context selection reaches it through `CellStatePanelHooks`,
// filled by ui_cell_state_panel_init; an empty hook does nothing and answers false.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

#include <stdint.h>
#include "model/ports_editors.h"

enum { CSP_TITLE_CAP = 512, CSP_FIT_ROWS = 8 };
// The check look of a state row: none of the targets carries it, some do, all do.
enum { CSP_LOOK_NONE = 0, CSP_LOOK_SOME = 1, CSP_LOOK_ALL = 2 };

// ---- Lifecycle. init needs the UI library ("ui_cell_state_panel_init: ui_lib runtime not
// initialised" otherwise) and fills g_cell_state_panel_hooks.
void ui_cell_state_panel_init(UiContext* ctx);

// ---- Showing. show: cell mode for this cell (zero hashes and a NULL title are fatal); the
// multi-cell target of the context actions, when set, is what a click toggles. show_labels:
// labels mode for the non-zero hashes (NULL hashes with a positive count are fatal). Titles are
// cut to 511 bytes. Before init both do nothing. hide drops the labels, the pairs and the
// context actions' multi-cell target.
void ui_cell_state_panel_show(uint64_t row_hash, uint64_t col_hash, const char* title);
void ui_cell_state_panel_show_labels(int axis, const uint64_t* hashes, int32_t count, const char* title);
void ui_cell_state_panel_hide(void);
bool ui_cell_state_panel_is_visible(void);
bool ui_cell_state_panel_hit_test(float x, float y);
bool ui_cell_state_panel_is_labels_mode(void);

// ---- Pairs of labels mode. rebuild reads the label-state mirror on a participant in the host's
// workspace, else the local database (a failed listing leaves no pairs). contains: how many of
// the panel's labels carry the state. look: the row's look in the current mode.
void csp_rebuild_label_pairs(void);
int32_t csp_label_pair_contains(const char* state_id);
int csp_state_look(const char* state_id);
// A click on the row of this state, as the frame does it.
void csp_toggle_state(const char* state_id);

// ---- Frame. The panel's frame callback (UI library).
void csp_frame(UiContext* ctx, UiPanel* panel, void* user);
