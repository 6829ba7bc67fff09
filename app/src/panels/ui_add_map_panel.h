// ui_add_map_panel: the "add_map" panel, where the user names a new map and picks what its rows
// and columns are (a data file and one of its columns, or an empty axis typed by hand) and how
// two files are joined. It edits the pending record of ui_map_create and nothing else; "+ Map"
// raises a flag the frame loop turns into add_map_commit after rendering.
// Owns the panel, its text fields and the commit-pending flag.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

#include <stdint.h>

struct DataFile;

enum {
    ADD_MAP_FILES_OFFERED_MAX = 127,  // data files listed per axis, after "Empty"
    ADD_MAP_WARNING_CAP = 383,
};

// Creates the hidden panel and registers its operations and hide. Fatal: NULL ctx
// ("ui_add_map_panel_init: ui_lib runtime not initialised").
void ui_add_map_panel_init(UiContext* ctx);
UiPanel* ui_add_map_panel(void);  // NULL before init
// Empties the fields, both empty flags and the pending name, asks for the name field's focus,
// drops a raised commit flag, scrolls the lists to the top, centres and shows the panel (every
// time). Nothing before init.
void ui_add_map_panel_show(void);
// Drops the focus and hides the panel; the pending record and a raised commit flag stay.
void ui_add_map_panel_hide(void);
bool ui_add_map_panel_is_visible(void);
bool ui_add_map_panel_hit_test(float x, float y);
void amp_frame(UiContext* ctx, UiPanel* panel, void* user);
// The frame loop's step: when "+ Map" was pressed, clears the flag and runs add_map_commit.
void ui_add_map_panel_commit_tick(void);

// ---- The rules "+ Map" is enabled by, over the registry given (files, count). Exposed for the
// frame and for tests.
// Exactly one axis empty, named, and its name equals (ASCII letters folded) a column of the other
// axis's data file.
bool amp_one_empty_name_collision(const DataFile* files, int32_t count);
// Both axes empty: the first data file whose name equals the map name (letters folded), or NULL.
const DataFile* amp_map_name_collision(const DataFile* files, int32_t count);
bool amp_can_commit(const DataFile* files, int32_t count);
// The warning of the last frame ("" when none).
const char* amp_warning(void);
