// headings (axes and cells): the heading diff a host's save broadcasts, and the outlines (the
// headings and item totals of each axis) that opening a map empties and checks. The axes
// subsystem is not built yet: the calls go through `g_headings_hooks`, filled at start-up when it
// lands; an empty hook produces no items, changes nothing and reports nothing.
// Threads: UI thread only.
#pragma once
#include "collab/net.h"
#include "maps/maps.h"

struct HeadingsHooks {
    // DELETE items for baseline headings gone from `live`, UPSERT items for new or changed ones of
    // `axis` (1 rows, 2 columns), appended at *count / *blob_off. Returns the new item count.
    int32_t (*heading_diff_axis)(int axis, const Heading* live, int32_t live_n, const Heading* base, int32_t base_n,
                                 NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap, int32_t count,
                                 uint32_t* blob_off);
    // The two label_shift UPSERT items ("row", "col") of the map's saved shifts. Returns the count.
    int32_t (*label_shift_mutations)(const LabelShift* rows, int32_t rows_n, const LabelShift* cols, int32_t cols_n,
                                     NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap);
    // Frees both outlines' heading arrays and sets their totals to 0.
    void (*outlines_clear)(void);
    // The outline of `axis` (1 rows, 2 columns): its number of headings and its total of items
    // (labels and headings). Until the first labels land the two are equal.
    void (*outline_counts)(int axis, int64_t* out_headings, int64_t* out_total);

    // -- The context actions on headings of the open outline.
    // The outline index of the live heading of `axis` with that id; false when there is none.
    bool (*heading_index_with_id)(int axis, const char* heading_id, int32_t* out_index);
    // The live heading's label, level, colour and bold flag.
    bool (*heading_fields_with_id)(int axis, const char* heading_id, Heading* out);
    void (*shift_heading_step)(int axis, int32_t from_index, int32_t to_index, bool upward);
    void (*heading_insert_at)(int axis, int32_t index, const char* name);
    void (*delete_heading_with_index)(int axis, int32_t index);
    void (*apply_heading_update)(int axis, const char* heading_id, const char* label, uint32_t color, int64_t level,
                                 uint8_t bold);

    // -- The outline lookups of the current-state record.
    // The headings of the outline of `axis`, ordered by slot index (`idx`), and their number;
    // NULL and 0 when there are none.
    const Heading* (*outline_headings)(int axis, int64_t* out_count);
    // Empties the headings of the outline of `axis`.
    void (*clear_headings_outline)(int axis);
};
inline HeadingsHooks g_headings_hooks = {};
