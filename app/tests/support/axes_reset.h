// Puts the axes, cells and states modules and every hook table they fill back to a fresh start,
// for the fixtures that open maps through the real cell window.
#pragma once
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "queries/db_query_cells.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "states/view.h"

inline void axes_tests_reset_modules(void)
{
    db_query_cells_set_fn(nullptr);
    cells_testing_reset();
    labels_testing_reset();
    states_testing_reset();
    g_labels_hooks = {};
    g_headings_hooks = {};
    g_outline_labels_hooks = {};
    g_cells_hooks = {};
    g_cell_text_hooks = {};
    g_states_hooks = {};
    g_legend_hooks = {};
    g_view_hooks = {};
}
