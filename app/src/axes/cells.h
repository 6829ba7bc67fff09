// cells: what the map layer asks of the open map's cell window. The axes-and-cells subsystem is
// not built yet: it fills `CellsHooks` at start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct CellsHooks {
    // Bracket the apply of received changes to the open map: the axes and cells refresh once,
    // when the outermost apply ends.
    void (*maps_apply_begin)(void);
    void (*maps_apply_end)(void);
};
inline CellsHooks g_cells_hooks = {};
