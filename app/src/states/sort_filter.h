// sort_filter: what the map layer asks of the sorting and filtering panels' state. The states
// subsystem fills `SortFilterHooks` at start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct SortFilterHooks {
    // Empties the working copies of the value filters, range filters and state-filter ids that
    // the filter panels edit, and clears their option flags.
    void (*drop_filter_working_copies)(void);
};
inline SortFilterHooks g_sort_filter_hooks = {};
