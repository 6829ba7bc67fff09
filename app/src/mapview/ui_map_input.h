// ui_map_input: what the map layer asks of the map view's pointer handling. The map view
// subsystem fills `MapInputHooks` at start-up; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_mapview.h"

// ---- The map panel's pointer handling --------------------------------------------------------
// Every pointer event that reaches the map panel comes here once the map is ready: a press on
// the canvas's own buttons is left to the canvas; otherwise presses go, in a fixed order, to the
// label selection, the context and cell panels, the cell marquee and the right-button pan;
// releases end the marquee (its own button's release makes the rectangle the context panel's
// multi-cell selection and opens its state panel) and the pan; the wheel changes the target zoom. Moves are never consumed, releases
// and wheel events always are.
struct UiContext;
struct UiPanel;
struct UiEvent;

bool ui_map_input_handle(UiContext* ctx, UiPanel* panel, const UiEvent* ev, void* user_data);
void ui_map__on_right_down(const UiEvent* ev);
// Forgets the marquee and the multi-cell selection and clears the label selection.
void ui_map__clear_cell_selection(void);
// Fills g_map_input_hooks; once at start-up.
void ui_map_input_register_hooks(void);
