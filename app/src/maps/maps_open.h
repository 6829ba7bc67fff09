// maps_open: opening and closing a map (the current map of G3Context), the baselines taken when
// it opens, the per-map view preferences cache, the participant's switch settle, and saving a
// map against its baselines.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"
#include "queries/db_query_view_prefs.h"

struct G3Context;

enum {
    MAP_SWITCH_SETTLE_MS = 1500,
    G3_DISPLAY_VALUE_KEYS_MAX = 256,
};

// Opens the map in four phases (cleanup of the previous map, load of its view, empty buffers,
// first label fetches). False, changing nothing, when the pair does not resolve.
bool set_current_map(G3Context* ctx, const char* workspace_id, const char* map_id);

// Parts of the current view a reopening leaves as they are instead of taking the map's saved ones.
enum {
    MAP_KEEP_FILTERS = 1 << 0,
    MAP_KEEP_SHOW_NON_MATCHING = 1 << 1,
    MAP_KEEP_STATE_FILTER = 1 << 2,
    MAP_KEEP_RANGE_FILTERS = 1 << 3,
    MAP_KEEP_DISPLAY_COLUMNS = 1 << 4,
    MAP_KEEP_STYLE = 1 << 5,
    MAP_KEEP_ALL = 63,
};
// How the open map is reopened after its filters changed.
struct MapReopen {
    uint8_t keep;                   // MAP_KEEP_*
    SortSpec rows_sort, cols_sort;  // the axes' sorts, in place before any label is asked for
    bool remake_generated_headings;  // headings the sorts generated were made under other filters
};
// Reopens the open map: it goes back to its baseline (the headings, cell frames and free
// positions of its last open or save), loads its view keeping what `how` names, drops the label
// moves of both axes, takes `how`'s sorts and only then asks for the first label windows, once.
// False, changing nothing, without an open map that resolves.
bool reopen_current_map(G3Context* ctx, const MapReopen* how);
// Closes the open map (restored from its baselines: unsaved layout and headings are dropped).
bool unset_current_map(G3Context* ctx);
void g3_map_restore_from_baseline(G3Context* ctx, Map* m);
// The four baselines become copies of the map's live arrays.
void g3_baselines_take(G3Context* ctx, const Map* m);
void g3_assert_decoupled_baseline_mirrors_live(G3Context* ctx, const Map* m);

// View preferences: the cache of every stored map_view_prefs row, loaded once per process.
void g3__view_prefs_ensure_loaded(G3Context* ctx);
MapViewPrefs* g3__view_prefs_find(G3Context* ctx, const char* map_id);
void g3_map_set_decoupled(const char* map_id, uint8_t decoupled);
void g3_map_set_mc_offset(const char* map_id, float x, float y);
bool g3_current_map_is_decoupled(void);
// Whether the map with that id is in free layout (its view preferences row says so); false for
// no row or the nil id.
bool g3_map_id_is_decoupled(const char* map_id);

// Per frame: a participant whose labels have not landed 1,500 ms after the switch draws anyway.
void map_switch_settle_tick(G3Context* ctx);
// The same at `now_ms` of the monotonic clock (the frame passes its reading; tests their own).
void map_switch_settle_tick_at(G3Context* ctx, uint64_t now_ms);
// The map-open gate: the first labels of `axis` (1 rows, 2 columns) have arrived. When neither
// axis is awaited any more, the label state marks are in, no free-position fetch is outstanding
// and the map is not ready yet, it becomes ready the same way the settle above makes it ready.
// Another axis is fatal.
void map_open_labels_arrived(G3Context* ctx, int axis);
// The one way an opened map becomes ready: its switch time forgotten, nothing of the previous
// map left in the render cache, its cells drawn from now on.
void map_open_make_ready(G3Context* ctx);
// The label recount: the open map's label windows are emptied and its first labels asked for
// again. Nothing without a database or an open map that resolves.
void maps_refetch_current_labels(void);
// Fills the current-state record's map slots (marking the open map dirty, whether a map still
// exists, whether the open map is in free layout). Once at start-up.
void maps_register_shell_hooks(void);

// ---- Save.
// Writes the map; the open map first takes the current view and is written with a free-position
// diff against its baseline. True when the record was written. A map whose load failed is never
// written. A failed write keeps `dirty` and `save_needed` and the baselines, tells the user
// where they work (g3_save_problem_report) and is tried again by maps_save_retry_tick. A map of the
// host's workspace on a joined participant is the host's: nothing is written locally (false).
bool save_map(G3Context* ctx, const char* workspace_id, const char* map_id, uint32_t origin_conn);
// Saves that failed are tried again, each map at most every 5 s (`now_ms` on the monotonic
// clock), while it still exists and is still dirty. Per frame.
void maps_save_retry_tick(G3Context* ctx, uint64_t now_ms);
// At quit: every failed save once more, now.
void maps_save_retry_failed(G3Context* ctx);
// Local list only; false for a map of the host mirror.
bool set_map_dirty(G3Context* ctx, const char* workspace_id, const char* map_id, uint8_t value);
// Writes the map (with the diff when given) and, for the open map, refreshes the baselines.
int g3_persist_map_and_refresh_baseline(G3Context* ctx, Map* m, const CellFreePosDiff* diff);
// The same with the free positions written as their diff against `baseline` (stb_ds), the
// positions as they are stored.
int g3_persist_map_by_diff(G3Context* ctx, Map* m, const CellFreePos* baseline);
// Only the free positions, as their diff against `baseline`, for a map that is not open and had
// nothing else waiting for a save when `baseline` was taken (its other rows are stored as they
// are).
int g3_persist_map_positions_by_diff(G3Context* ctx, Map* m, const CellFreePos* baseline);
// Keeps the map's value asset (the named cell values of scope `scope_name`) and its serve table
// current: nothing while the map has no value asset and the scope no values; else the asset is
// found or made and its table rebuilt. Failures are left to the queries' own lines.
void map_ensure_value_asset(G3Context* ctx, Map* m, const char* scope_name);
// The "global" value asset (every scope's named values), made when missing and rebuilt while
// the user has any named value at all.
void maps_refresh_global_value_asset(G3Context* ctx);
// After a cell value edit: the open map's and the global value tables are rebuilt, its visible
// cells fetched again and its state counts asked for. Nothing for a joined participant (the
// host's tables serve it), without a user, a database or an open map.
void maps_value_serve_resync_and_recolor(G3Context* ctx);
// The diff of the map's live free positions against the baseline (keys looked up through the
// map's own index); arrays are stb_ds, freed by
// cfp_diff_free.
struct CfpDiffBuild {
    CellFreePosKey* removals;
    CellFreePos* inserts;
    CellFreePos* updates;
};
void cfp_diff_build(Map* m, const CellFreePos* baseline, CfpDiffBuild* out);
void cfp_diff_free(CfpDiffBuild* d);
