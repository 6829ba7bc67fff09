// sort_filter (states, sorting and filtering): what opening a map asks of the sorting and filter
// code, so that a map never refers to a state or a data column that has since been deleted.
// The states subsystem is not built yet: the calls go through `g_sort_filter_hooks`, filled at
// start-up when it lands; an empty hook leaves the map's references as they are.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

struct G3Context;

struct SortFilterHooks {
    // A state sort keeps only the state ids still in the user's state list, in their order; with
    // none left it becomes an unsorted sort with no attribute. Other sorts are left alone.
    // True when it changed the sort.
    bool (*sanitize_sort_for_missing_states)(G3Context* ctx, SortSpec* sort);
    // A column-value sort whose column the map's data file no longer has becomes an unsorted
    // sort with no attribute. True when it changed the sort.
    bool (*sanitize_sort_for_missing_column)(G3Context* ctx, const char* workspace_id, const char* map_id,
                                             SortSpec* sort);
    // Drops the filter's state ids that are not in the user's state list.
    void (*sanitize_state_filter_for_missing_states)(G3Context* ctx, StateFilter* filter);
    // Drops the entries of the legend list (stb_ds array, may be reallocated) whose state is not
    // in the user's state list.
    void (*sanitize_legend_entries_for_missing_states)(G3Context* ctx, LegendEntry** entries);
    // Empties the working copies of the value filters, range filters and state-filter ids that
    // the filter panels edit, and clears their option flags.
    void (*drop_filter_working_copies)(void);
    // The order of `axis` changed and its outline headings went: the sort panels forget them.
    void (*headings_cleared)(int axis);
};
inline SortFilterHooks g_sort_filter_hooks = {};
