// ui_prebuilt_panel: the "prebuilt" panel lists the demo workspaces installed in the data
// directory and opens the one clicked in a window of its own (a second process), after the
// frame has been drawn.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

struct Db;

void ui_prebuilt_panel_init(UiContext* ctx);
UiPanel* ui_prebuilt_panel(void);  // NULL before init
// Refreshes the list from the database's data directory (when `db` is set), centres a hidden
// panel in the window and shows it.
void ui_prebuilt_panel_show(Db* db);
void ui_prebuilt_panel_hide(void);
bool ui_prebuilt_panel_is_visible(void);
bool ui_prebuilt_panel_hit_test(float x, float y);
void ui_prebuilt_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
const char* pp_label_of(int32_t index, void* user);
void pp_on_select(int32_t index, void* user);
// Opens the pending choice; once per frame after rendering.
void ui_prebuilt_panel_flush(Db* db);
int ui_prebuilt_panel_pending(void);  // -1 when none

// Opens a demo folder in a window of its own: the panel's choice, and the demo window the
// start-up decided on. Goes through app_launch unless a test replaced the launch (a test that
// runs the start-up inside its own binary would otherwise start that binary again).
bool ui_prebuilt_panel_launch(const char* data_dir);
// The launch, replaceable by tests; NULL restores app_launch.
void ui_prebuilt_panel_set_launcher(bool (*launch)(const char* data_dir));
