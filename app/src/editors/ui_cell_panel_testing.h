// ui_cell_panel test seam: aims the panel's lists at a cell without showing it (no UI needed),
// and empties every list and flag.
#pragma once
#include "editors/ui_cell_panel.h"

void ui_cell_panel_testing_set_cell(uint64_t row_hash, uint64_t col_hash);
void ui_cell_panel_testing_reset(void);
// The panel state, writable (lit only, masks, focus).
CellPanelState* ui_cell_panel_testing_state(void);
