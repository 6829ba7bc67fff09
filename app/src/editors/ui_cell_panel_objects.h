// ui_cell_panel_objects (editing panels): the cell panel's Objects tab: the object list with each
// object's attributes, their editors, the two-click deletes and the Template toggle, and the edit
// flush that stores the edits half a second after the last one. Owns the edit clock, the icons
// of the tab and the workspace and map an edit waits in; the records are the cell panel's.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

#include <stdint.h>

enum {
    CP_FLUSH_DELAY_NS = 500000000,  // quiet time after the last edit before the flush runs
    CP_OBJECT_OPS_MAX = 64,
    CP_TEMPLATE_OPS_MAX = 64,
    CP_VALUE_OPS_MAX = 128,
    CP_TEMPLATE_CREATE_OPS_MAX = 256,
};

// ---- Lifecycle. init fills g_cell_panel_objects_hooks and makes the tab's icons; shutdown
// releases them and empties the hook.
void ui_cell_panel_objects_init(UiContext* ctx);
void ui_cell_panel_objects_shutdown(void);

// ---- Edits. stamp records an edit now (the flush waits 500 ms after the last one) in the
// current workspace and map. An object has content when one of its live values is an attached
// file, has text, or is stored.
void cp_stamp_edit(void);
bool cp_object_has_content(const char* object_id);

// ---- Flush. due: an edit waits and 500 ms have passed since it (a clock that went backwards
// counts as 1 ns). flush runs the whole flush now, whatever the time: it forks edited template
// placeholders, stores objects, templates and values (locally, or through the host on a
// participant in the host's workspace) and brings the records up to date. A batch the store
// refuses is kept as it was, to go again with the next edit, and the status text reads
// "cell changes not saved". An edit made in another workspace or map than the current one is
// dropped with "cell changes not saved: the map was closed".
bool cp_flush_due(void);
void cp_flush_run(void);
// The flush of a waiting edit before the panel's lists go (hide, show for a cell): nothing when
// no edit waits or the tab is not loaded.
void cp_flush_waiting_edit(void);

// ---- Drawing. The tab's content (the slot of g_cell_panel_objects_hooks): the due flush, the
// armed-delete expiry, the list and the Template toggle; returns the content height.
float cp_objects_draw(UiContext* ctx, UiRect area, float scroll);
