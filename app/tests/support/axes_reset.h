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

#include <stdio.h>

#include <string>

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

// A keyed CSV text: the header "key,<column>", then `n` rows "k0000,<label 0>", "k0001,<label 1>", ...
// with each label printed from `label_format` and its row number. Two such files joined on
// "key" meet on their common first rows.
inline std::string axes_tests_keyed_csv(const char* column, int n, const char* label_format)
{
    std::string text = std::string("key,") + column + "\n";
    char line[64], label[32];
    for (int i = 0; i < n; i++) {
        snprintf(label, sizeof label, label_format, i);
        snprintf(line, sizeof line, "k%04d,%s\n", i, label);
        text += line;
    }
    return text;
}
