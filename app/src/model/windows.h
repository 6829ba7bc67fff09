// windows: the label and cell windows of the open map that the current-state record holds (the
// resident labels of each axis, the resident cells), as plain records; the axes and cells own
// what fills them (axes/labels.h, axes/cells.h).
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct BufferedCellEntry;
struct LabelHashEntry;
struct LabelSlotEntry;

// The resident labels of one axis. Zero is not a ready buffer: lazy_label_buffer_clear makes one.
struct LazyLabelBuffer {
    LabelSlotEntry* by_slot;
    LabelHashEntry* by_hash;  // one entry per resident label with a non-zero hash
    int64_t lo, hi;                // lowest and highest slot installed since the last clear
    int64_t window_lo, window_hi;  // last requested window, both ends inclusive
    uint8_t needs_fetch;           // cleared or asked for, and no window with rows installed since
    uint64_t clear_count;          // grows with every clear: windows asked for before it are stale
};

// The resident cells and the window last asked for (both ends inclusive; INT64_MAX and
// INT64_MIN when nothing is asked for). The window records what was asked, not what arrived, so
// a window in flight is not asked for again. The label counts that bound the drawn cells are
// the record's row_label_count and col_label_count.
struct LazyCellBuffer {
    BufferedCellEntry* cells;
    int64_t row_lo, row_hi;
    int64_t col_lo, col_hi;
};
