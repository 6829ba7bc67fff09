// ui_edit_cellframe_panel (editing panels): the "edit_cellframe" panel styles one cell frame of
// the open map in place (name, bold, text size, three colours) and deletes it on a second press
// of "Delete" within two seconds. Every change marks the map for saving. Owns the panel, the
// edited frame's id, its name buffer and the delete arming. It hides itself once the frame or
// the map is gone; Escape does not close it.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"
#include "model/ports_editors.h"

// Creates the hidden panel and fills the cell-frame colour slots of the picker's targets.
// Fatal: NULL ctx ("ui_edit_cellframe_panel_init: ui_lib runtime not initialised").
void ui_edit_cellframe_panel_init(UiContext* ctx);
// Aims the panel at the current map's frame with this id (37-byte id) and shows it, centred
// when it was hidden. Nothing before init or for a NULL id.
void ui_edit_cellframe_panel_show(const char* cellframe_id);
bool ui_edit_cellframe_panel_is_visible(void);
// Fatal: NULL ctx ("edit_cellframe_frame: ctx is NULL").
void edit_cellframe_frame(UiContext* ctx, UiPanel* panel, void* user);
// The picker's targets: store the colour of that kind when it differs and mark the map.
void edit_cellframe_set_border_color(uint32_t color);
void edit_cellframe_set_bg_color(uint32_t color);
void edit_cellframe_set_text_color(uint32_t color);

