// legend: which states paint a map and in which order (the paint order built from the legend and
// overlay-legend lists and the paint flags), the eight legend flag bytes of a map, and the
// legend_order mutation kind (9): the two lists of a map as a pair of items, their apply and host
// commit, the participant's mirror update and the replay of every map's lists to a joining peer.
// Also what a host's map save asks of the legend and view code, through `g_legend_hooks`.
// Threads: UI thread only.
#pragma once
#include "model/ports_collab.h"
#include "maps/maps.h"

#include <stdint.h>
#include "model/ports_states.h"

struct G3Context;
struct State;

enum {
    LEGEND_ENTRIES_MAX = 64,         // entries of one list every operation handles
    LEGEND_ORDER_BLOB_CAP = 8578,    // both blobs: 2 x (1 + 64 x (1 + 64 + 2))
    LEGEND_REPLAY_FRAME_CAP = 65536, // one mutation frame of the join replay
    LEGEND_STAGED_ID_CAP = 64,
    LEGEND_WHICH_LEGEND = 0,
    LEGEND_WHICH_COMP = 1,
};

// A list entry as a panel or a received item stages it: the id is kept only at 36 characters.
struct LegendEntryStaged {
    char state_id[LEGEND_STAGED_ID_CAP];
    uint8_t color_hidden;
    uint8_t count_hidden;
};

// ---- Paint order. `out` receives state id texts allocated in the context's frame arena (which
// is not emptied here). A list is absent when NULL. The overlay's visible entries come first,
// then the legend's; an entry is skipped when colour-hidden, when no state of `states` has its
// id, or when its id is already listed. At most max_out ids.
int32_t g3_build_render_legend_order_from(G3Context* ctx, const State* states, int32_t state_count,
                                          const LegendEntry* legend, int32_t legend_count, const LegendEntry* comp,
                                          int32_t comp_count, uint8_t comp_paint, uint8_t legend_paint,
                                          const char** out, int32_t max_out);
// Appends one list's visible entries after out[0, n); returns the new n.
int32_t legend_order_append_visible(G3Context* ctx, const State* states, int32_t state_count, const LegendEntry* list,
                                    int32_t list_count, const char** out, int32_t n, int32_t max_out);
// The open map's paint order from the current view's lists, the runtime states and the map's
// paint flags of its layout mode (both lists paint when no map is open).
int32_t g3_build_render_legend_order_for_paint(G3Context* ctx, const char** out, int32_t max_out);

// ---- Flags. For each layout mode exactly one of legend and overlay paints (a stored or received
// map is normalised by g3_map_normalise_paint_flags); a broken invariant here is a bug.
uint8_t g3_map_legend_paint_enabled(const Map* m);
uint8_t g3_map_comp_legend_paint_enabled(const Map* m);
// Swap which list paints in the map's layout mode; the map is marked dirty.
void g3_map_toggle_legend_paint(Map* m);
void g3_map_toggle_comp_legend_paint(Map* m);
// Count mode 0..4 ("Cell", "Data", "Object", "D+O", "State") of `which` (LEGEND_WHICH_*) in the
// map's layout mode; cycling turns 4 into 0 and marks the map dirty.
uint8_t g3_map_legend_count_mode(const Map* m, int which);
void g3_map_cycle_legend_count_mode(Map* m, int which);

// ---- Kind 9 `legend_order` (scope: map id; op 0; entity "legend" or "comp_legend"; blob: u8
// count <= 64, then per entry str8 state id, u8 color_hidden, u8 count_hidden).
// The two items, legend first, their blobs one after the other in `blob` (LEGEND_ORDER_BLOB_CAP
// holds two lists of 64). Returns 2. Items beyond 64 per list are not carried.
int32_t g3_legend_order_mutations(const LegendEntry* legend, int32_t legend_count, const LegendEntry* comp,
                                  int32_t comp_count, NetMutItem* items, int32_t items_cap, uint8_t* blob,
                                  uint32_t blob_cap);
// Participant: both lists of the mirrored map with that id (the first 64 of each); nothing when
// it is not mirrored.
void g3_legend_order_mirror_replace(const char* map_id, const LegendEntry* legend, int32_t legend_count,
                                    const LegendEntry* comp, int32_t comp_count);
// Rebuilds one list of a map record (which: LEGEND_WHICH_*); the map is marked dirty.
void replace_map_legend_list(Map* m, int which, const LegendEntryStaged* entries, int32_t count);
// Apply (is_client 0 host, 1 participant). False for another op or entity, a blob that does not
// decode, or (host) a map that is not among the local workspaces.
bool legend_order_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host, once per batch: saves the map (moving the open map's baselines on), invalidates the
// peers' cached answers of it and drops the sender's legend overrides of it.
void legend_order_mut_commit(const char* scope_id, uint32_t sender);
// Registers kind 9 ("legend_order", host commit, no participant commit). Once at start-up.
void legend_register_kinds(void);

// ---- Join replay (host). send_fn sends one frame to the joining connection; false stops.
typedef bool (*LegendSendFn)(const uint8_t* bytes, uint32_t len, void* user);
// Every map of the local workspace with that id, one kind-253 frame each; stops at the first
// frame that could not be sent.
void net_host_send_workspace_legend_orders(const char* ws_id, LegendSendFn send_fn, void* user);
// One frame (batch 0, scope the map id, the two items) into `buf`; what send_fn answers.
bool send_map_legend_events(const Map* m, uint8_t* buf, uint32_t buf_cap, LegendSendFn send_fn, void* user);

