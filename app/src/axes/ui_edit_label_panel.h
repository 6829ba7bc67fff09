// ui_edit_label_panel: the "Edit Label" panel renames one label of the open map's rows or
// columns. It validates the name on every frame, previews a valid name on the label in the map,
// and on closing stages the rename with the map's unsaved label edits (or puts the old text
// back). There are no confirm or cancel buttons. Owns the panel and the one edit in progress.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct UiContext;
struct UiPanel;

enum {
    EDIT_LABEL_TEXT_CAP = 256,  // the edit buffer with its NUL
    EDIT_LABEL_WIDTH_FONTS = 15,  // the panel is this many medium font sizes wide
};
#define EDIT_LABEL_ERROR_COLOR 0xFF3232C8u
#define EDIT_LABEL_MSG_EMPTY "This needs a name."
#define EDIT_LABEL_MSG_TOO_LONG "This name is too long to be saved. Please shorten it."
#define EDIT_LABEL_MSG_BLANK "A name needs at least one visible character."
#define EDIT_LABEL_MSG_DUPLICATE "Another label on this axis already has this name."
#define EDIT_LABEL_MSG_STAGE_FULL "too many unsaved label changes — save first"

// Creates the hidden panel; the UI runtime must exist (fatal otherwise).
void ui_edit_label_panel_init(UiContext* ctx);
// Opens the panel on the label of `axis` (1 rows, 2 columns; another axis is fatal) with that
// hash. Nothing without a current map. An edit in progress on another label is committed first.
void ui_edit_label_panel_show(int axis, uint64_t hash);
void edit_label_frame(UiContext* ctx, UiPanel* panel, void* user);
// Stages a valid, changed name (the label keeps it; the map needs saving) or puts the old text
// back on the label. The target stays.
void edit_label_commit(void);
// Commits, forgets the target, drops the text focus and hides the panel.
void ui_edit_label_panel_hide(void);
bool ui_edit_label_panel_is_open(void);
// Shown and the point inside the panel (left and top edges in, right and bottom out).
bool ui_edit_label_panel_hit(float x, float y);
UiPanel* ui_edit_label_panel(void);  // NULL before init

// The message for a name, or NULL when it is valid for the label (`hash`) of `axis`.
const char* edit_label_message(int axis, uint64_t hash, const char* buf);

// Registers the panel's Escape and hit rows and the label context action's open hook.
void ui_edit_label_panel_register_hooks(void);
