// context_panel_fakes: the editing panels' slots of g_context_panel_hooks that the map's presses
// reach, recorded as lines ("axis_item", "cell", "clear", "state r c", "multi r0 r1 c0 c1",
// "mode") until the panels themselves land.
#pragma once
#include "editors/ui_context_panel.h"

#include <stdio.h>

#include <string>
#include <vector>

inline std::vector<std::string> g_context_panel_calls;

inline void context_panel_fakes_install(void)
{
    g_context_panel_calls.clear();
    g_context_panel_hooks = {};
    g_context_panel_hooks.clear_selection = [] { g_context_panel_calls.push_back("clear"); };
    g_context_panel_hooks.reset_selection_mode = [] { g_context_panel_calls.push_back("mode"); };
    g_context_panel_hooks.open_for_axis_item = [] { g_context_panel_calls.push_back("axis_item"); };
    g_context_panel_hooks.open_hovered_cell = [] { g_context_panel_calls.push_back("cell"); };
    g_context_panel_hooks.open_custom_state_panel = [](uint64_t r, uint64_t c) {
        char line[64];
        snprintf(line, sizeof line, "state %llx %llx", (unsigned long long)r, (unsigned long long)c);
        g_context_panel_calls.push_back(line);
    };
    g_context_panel_hooks.open_multi_cell_custom_state_panel = [](int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
        char line[64];
        snprintf(line, sizeof line, "multi %d %d %d %d", r0, r1, c0, c1);
        g_context_panel_calls.push_back(line);
    };
}

inline void context_panel_fakes_remove(void)
{
    g_context_panel_hooks = {};
    g_context_panel_calls.clear();
}
