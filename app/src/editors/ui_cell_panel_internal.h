// ui_cell_panel internals shared by the panel's model and its frame file.
#pragma once
#include "editors/ui_cell_panel.h"

#include <stddef.h>

extern CellPanelState g_cp;

// A refused store of the cell's edits: the status text, and in red on the panel until a store succeeds.
#define CP_MSG_NOT_SAVED "cell changes not saved"

// Copies src (NULL: empty) into dst[cap], cut to whole characters.
void cp_copy(char* dst, size_t cap, const char* src);
// The current map in free layout shows this object of the panel's cell on its own.
bool cp_object_pulled_out(const char* object_id);
// Frees the lists and the module's arena.
void cp_module_shutdown(void);

// The panel's layout metrics: pad P, gap G, border W, line L, row R = 2P + L, small text S and
// the text size F.
struct CpMetrics {
    float P, G, W, L, R, S, F;
};
CpMetrics cp_metrics(const UiContext* ctx);
