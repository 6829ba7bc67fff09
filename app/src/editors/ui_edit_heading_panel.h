// ui_edit_heading_panel (editing panels): the "edit_heading" panel edits one heading of the open
// map's row or column outline live: its name (applied while it is free on the axis, with a red
// warning while another heading has it), its text colour through the picker, its level (0 to 6)
// and its bold flag. Every frame hands the shown values to the outline, which marks the map for
// saving when anything changed. Owns the panel, the heading's axis and id, the name buffer and
// the level stepper. Escape, the close button, a map switch or the heading's disappearance
// close it. Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

// Creates the hidden panel, registers its operations and its hide with the transient panels,
// and fills the heading slots of the picker's targets.
// Fatal: NULL ctx ("ui_edit_heading_panel_init: ui_lib runtime not initialised").
void ui_edit_heading_panel_init(UiContext* ctx);
// Aims the panel at the heading of `axis` (1 rows, 2 columns) with that id and shows it; an open
// panel is retargeted in place and raised, a hidden one centred. Nothing before init.
// Fatal: another axis ("ui_edit_heading_panel_show: invalid axis").
void ui_edit_heading_panel_show(int axis, const char* heading_id);
// Forgets the heading, drops the text focus and hides the panel.
void ui_edit_heading_panel_hide(void);
bool ui_edit_heading_panel_is_visible(void);
bool ui_edit_heading_panel_hit_test(float x, float y);
// The heading the panel holds; false when none (the picker's reports for it are then dropped).
bool ui_edit_heading_panel_target(int* out_axis, char* out_heading_id);
// Fatal: NULL ctx ("edit_heading_frame: ctx is NULL").
void edit_heading_frame(UiContext* ctx, UiPanel* panel, void* user);
