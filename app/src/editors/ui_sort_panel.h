// ui_sort_panel: what the states subsystem asks of the sort panel (the map toolbar's reset ends
// an edit in progress). The editing panels fill `SortPanelHooks` at start-up when they land; an
// empty hook does nothing and answers false. Threads: UI thread only.
#pragma once

struct SortPanelHooks {
    // True once the panel exists.
    bool (*exists)(void);
    // Writes the band fields being typed into the edited sort.
    void (*commit_band_fields)(void);
    // Drops the edit state (the sort being edited and its draft fields).
    void (*reset_edit)(void);
    bool (*is_shown)(void);
    void (*hide)(void);
    // Whether the edited sort is one of `axis` (1 rows, 2 columns).
    bool (*edits_axis)(int axis);
    // Opens the panel on sort_edit as the sort of `axis`; fresh_place: it was hidden and takes
    // a new place.
    void (*show)(int axis, bool fresh_place);
};
inline SortPanelHooks g_sort_panel_hooks = {};
