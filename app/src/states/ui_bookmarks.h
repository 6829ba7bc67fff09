// ui_bookmarks (states, sorting and filtering): the legend state counts of the open map. Each
// non-empty legend list gets one database request; a background job counts, and its result
// becomes the list's count table in the current-state record (legend_counts,
// comp_legend_counts). A joined participant asks nothing: its counts come from the host
// (net_client_apply_state_counts in states).
// Threads: UI thread only; the counting runs on the main database worker.
#pragma once
#include "maps/map_props.h"
#include "queries/db_query_cells.h"

struct G3Context;
struct HostViewState;
struct LegendEntry;
struct State;
struct StateCountEntry;

// Asks for fresh counts of the open map. Empty lists lose their tables at once. A busy job pool
// leaves the request wanted (state_counts_requested) for a later frame.
void state_counts_refresh(void);
// Fills one list's request (`which` LEGEND_WHICH_*); texts point into the context, the map, the
// states and `arena` until the job copies them.
void state_counts_req_fill(G3Context* ctx, const MapAxisConfig* sources, const Map* m, int which, Arena* arena,
                           DbStateCountsReq* req);
// The same under any view: its filters, state filter and show-non-matching flags, the states of
// `states` (the list's and those their trees refer to, at most 64) defined, the list's visible
// entries as the legend order, and `count_mode`.
void state_counts_req_fill_view(G3Context* ctx, const MapAxisConfig* sources, const Map* m, const HostViewState* view,
                                const State* states, int32_t state_n, const LegendEntry* list, int32_t list_n,
                                uint8_t count_mode, Arena* arena, DbStateCountsReq* req);
// The state that takes the cells the counted grain leaves out of the visible grid: the first of
// the request's legend order whose definition in the request matches empty cells; NULL when none.
const char* state_counts_remainder_state(const DbStateCountsReq* req);
// One list's result becomes its count table; the cells the counted grain leaves out of the
// visible grid go to the first legend state that matches empty cells.
void state_counts_install(G3Context* ctx, int which, const DbStateCountsReq* req, const DbStateCountsOut* result);
// table[id] := count (id cut to 36 characters).
void state_counts_table_put(StateCountEntry** table, const char* state_id, int64_t count);
// Frees both count tables.
void state_counts_drop(void);
// The count of a state in a table; -1 when it has none.
int64_t state_count_of(const StateCountEntry* table, const char* state_id);
// Fills g_states_hooks.state_counts_refresh and g_legend_hooks.state_counts_drop.
void ui_bookmarks_register_hooks(void);
