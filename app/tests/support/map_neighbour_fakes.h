// Recording fakes of the neighbours a map's opening, saving and label recount call: every call
// is appended to one log as a short text, so a test can check which calls were made and in
// what order. The sort and filter clean-ups, the state counts, the outlines, the label
// overrides and the label windows are the real ones (emptied on install and removal).
#pragma once
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "queries/db_query_cells.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "panels/ui_comp_legend_panel.h"
#include "panels/ui_legend_panel.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/sort_filter.h"
#include "states/ui_bookmarks.h"
#include "support/ui_scale_pixels.h"
#include "toolkit/gfx.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

struct MapNeighbourFakes {
    std::vector<std::string> log;
};

inline MapNeighbourFakes g_map_fakes;

inline int map_fakes_count(const std::string& call)
{
    int n = 0;
    for (const std::string& s : g_map_fakes.log) n += s == call;
    return n;
}

inline void map_fakes_install()
{
    g_map_fakes = MapNeighbourFakes();
    // The real sanitisers: a map opening drops what the runtime state list and the data files no
    // longer have.
    sort_filter_testing_reset();
    g_sort_filter_hooks = {};
    sort_filter_register_hooks();
    // The real map view: its mode, camera, slot counts and viewport texture show what an
    // opening did to it.
    ui_map_testing_reset();
    g_ui_map_hooks = {};
    ui_map_register_hooks();
    outlines_clear();
    clear_shifts_both_axes();
    headings_register_hooks();
    db_queries_register_worker_jobs();
    static bool scale_ready = (ui_scale_init_pixels(), true);  // labels are measured at the UI scale
    (void)scale_ready;
    labels_testing_reset();
    labels_register_hooks();
    // The real cell window (its empty colour needs the theme's cell colours).
    gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
    cells_testing_reset();
    cells_register_hooks();
    ui_bookmarks_register_hooks();  // the real counts submit their job
}

// Empties every hook table the fakes filled.
inline void map_fakes_remove()
{
    g_sort_filter_hooks = {};
    g_legend_panel_hooks = {};
    g_comp_legend_panel_hooks = {};
    g_ui_map_hooks = {};
    g_canvas_hooks.set_view_offset = nullptr;
    ui_map_testing_reset();
    g_headings_hooks = {};
    g_legend_hooks = {};
    g_states_hooks.state_counts_refresh = nullptr;
    g_labels_hooks = {};
    g_cells_hooks = {};
    cells_testing_reset();
    g_outline_labels_hooks = {};
    outlines_clear();
    clear_shifts_both_axes();
    labels_testing_reset();
}
