// ui_color_picker_panel (editing panels): the settings a colour chosen in the picker can go to,
// which belong to the editing panels (state editor, edit-heading, cell-frame and note editors).
// The panels are not built yet: the calls go through `g_color_target_hooks`, filled at start-up
// when they land; an empty hook does nothing (and a panel answers that it is hidden).
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct ColorTargetHooks {
    // State editor: visible flag, its colour, saving the state, and the unsaved-colour mark that
    // the editor saves when it closes.
    bool (*edit_state_visible)(void);
    void (*edit_state_set_color)(uint32_t color);
    void (*es_save_state)(void);
    void (*edit_state_mark_color_unsaved)(void);
    // Edit-heading panel: the heading it holds (axis 1 or 2 and 37-byte id); false when none.
    bool (*edit_heading_target)(int* out_axis, char* out_heading_id);
    // Opens the edit-heading panel with the heading's name (axis 1 or 2).
    void (*edit_heading_panel_show)(int axis, const char* heading_id);
    // The edited cell frame's colours (each marks the map dirty).
    void (*cellframe_set_border_color)(uint32_t color);
    void (*cellframe_set_bg_color)(uint32_t color);
    void (*cellframe_set_text_color)(uint32_t color);
    // The edited note's colours: commit sends the note mutation in a session; preview is local.
    void (*note_commit_border_color)(uint32_t color);
    void (*note_commit_bg_color)(uint32_t color);
    void (*note_commit_body_color)(uint32_t color);
    void (*note_preview_border_color)(uint32_t color);
    void (*note_preview_bg_color)(uint32_t color);
    void (*note_preview_body_color)(uint32_t color);
};
inline ColorTargetHooks g_color_target_hooks = {};
