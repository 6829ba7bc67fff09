// view (states, sorting and filtering): the resolved view every view-dependent request is built
// from (`HostViewState`), its fill from the open map's current view, and what a participant's map
// copy asks of the view code before it sends the copy request. The rest of the view module is
// not built yet: those calls go through `g_view_hooks`, filled at start-up when it lands; an
// empty hook sends and changes nothing.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

struct G3Context;
struct State;

// ---- The resolved view. A value owned by the caller; its lists point into the current view of
// G3Context, a map record or a participant's view record and stay valid until the next change
// of those, so a request copies what its job needs before the frame goes on. Zero is "no
// filters, no sorts, nothing armed".
struct HostViewStateFilter {
    const Uuid* ids;
    int32_t count;
    uint8_t include_other;
    uint8_t apply_rows;
    uint8_t apply_cols;
};

// A time range the participant armed on top of the map's range filters. `active` is 1 only when
// column, value_from and value_to are all non-empty.
struct HostViewTimeline {
    const char* column;
    const char* value_from;
    const char* value_to;
    Uuid asset_id;
    int32_t column_type;  // 0 text, 1 number, 2 date
    uint8_t active;
};

enum { HOST_VIEW_LEGEND_FLAGS = 8 };

struct HostViewState {
    const MapFilter* value_filters;
    int32_t value_filter_count;
    const MapRangeFilter* range_filters;
    int32_t range_filter_count;
    SortSpec rows_sort;  // copies
    SortSpec cols_sort;
    const DisplayColumn* display_columns;
    int32_t display_column_count;
    const State* states;  // every state of the user (the runtime list)
    int32_t state_count;
    const LegendEntry* legend;
    int32_t legend_count;
    const LegendEntry* comp_legend;
    int32_t comp_legend_count;
    HostViewStateFilter state_filter;
    uint8_t show_non_matching_rows;
    uint8_t show_non_matching_cols;
    // legend_paint_coupled, legend_paint_decoupled, comp_legend_paint_coupled,
    // comp_legend_paint_decoupled, then the four count modes in the same order.
    uint8_t legend_flags[HOST_VIEW_LEGEND_FLAGS];
    uint8_t decoupled;
    HostViewTimeline timeline;
};

// The view of the open map as this instance shows it (unsaved changes included): filters,
// sorts, display columns, the runtime states, both legend lists, the state filter and the
// show-non-matching flags from the current view of `ctx`; the eight legend flags from the open
// map's record and the free-layout flag from its view preferences. Without a current workspace and map, or when the
// record is missing, the flags are "legend paints in both layouts" and grid layout. The
// current view arms no timeline. NULL out or ctx is fatal.
void host_view_state_from_current_view(HostViewState* out, G3Context* ctx);

struct ViewHooks {
    // Participant: sends the open map's view as one map_view item (staged in the save batch when
    // batch_id is not 0) and writes it into the local map record.
    void (*map_view_stage_current)(uint32_t batch_id);
    // Replaces a map's two legend lists in the participant's local copy.
    void (*legend_order_mirror_replace)(const char* map_id, const LegendEntry* legend, int32_t legend_n,
                                        const LegendEntry* comp, int32_t comp_n);
};
inline ViewHooks g_view_hooks = {};
