// g3: the one process-wide record of current state (database, user, current workspace and map,
// the current view of the open map) and the module around it: the view revision and view-sync
// step every view setter ends with, the per-frame view update, the client's table of requests
// awaiting a response and its one save batch in flight.
// Threads: UI thread only. Worker threads never touch it; their results arrive through the
// completions that update_view runs.
#pragma once
#include "core/app_string.h"
#include "core/arena.h"
#include "model/windows.h"
#include "queries/db_map_records.h"
#include "queries/db_query_view_prefs.h"

#include <stdint.h>

struct CellFreePos;
struct CellValueMirror;
struct Cellframe;
struct Db;
struct DisplayColumn;
struct DisplayValueEntry;
struct Heading;
struct LegendEntry;
struct MapFilter;
struct MapRangeFilter;
struct State;
struct Workspace;

// ---- Capacities and fixed values -----------------------------------------------------------
enum {
    G3_DISPLAY_NAME_CAP = 64,      // bytes, at most 63 characters
    G3_NAME_TABLE_ROWS = 256,      // display value keys, value names
    G3_NAME_TABLE_NAME_CAP = 256,  // bytes per name
    NET_PENDING_REQS_MAX = 256,
    G3_PENDING_PAYLOAD_CAP = 32,
    G3_SAVE_BATCH_MAP_ID_CAP = 64,  // bytes, at most 63 characters
    G3_FREE_LAYOUT_FALLBACK_SLOTS = 512,
    G3_AXIS_ROWS = 1,
    G3_AXIS_COLS = 2,
    G3_VALUE_PRESET_KEYS_MAX = 128,  // value-preset keys of the open map
    G3_VALUE_PRESET_KEY_CAP = 64,    // bytes per key, at most 63 characters
};

// Return codes.
enum {
    G3_ERR_PENDING_FULL = -1,  // every pending-request slot holds an unanswered request
};

// ---- The record --------------------------------------------------------------------------
// What a client last told the host about its view. The sequence is never 0 once counted.
struct ViewSyncState {
    uint32_t seq;
    uint32_t last_sent_seq;
    Uuid map_id;
    uint8_t pending;
};

// A table of names (value keys of the display panel, value names of the state editor).
struct G3NameTable {
    char names[G3_NAME_TABLE_ROWS][G3_NAME_TABLE_NAME_CAP];
    int32_t count;
};

// One legend count: the state id (36 characters, zero-padded) and its count.
struct StateCountKey {
    char id[UUID_TEXT_SIZE];
};
struct StateCountEntry {
    StateCountKey key;
    int64_t value;
};

// Fields typed by a subsystem that builds its types later (workspace lists, network state,
// label and cell windows, style, filters, sorts, display columns, state filter, baselines,
// legend lists, client mirrors and query states) are added in their places by that subsystem.
// One label-state assignment the host holds. axis is as the message gave it (1 rows, 2
// columns); nothing compares it, since an assignment belongs to the label's text alone.
struct LabelStateMirrorEntry {
    uint8_t axis;
    uint64_t label_hash;
    Uuid state_id;
};

// A joined participant's copy of one cell object of the host (texts cut to the fields).
struct CellObjectMirror {
    char id[37];
    uint64_t row_hash;
    uint64_t col_hash;
    char scope_id[37];
    char label[256];
    int64_t sort_order;
};

// A joined participant's copy of one object-preset row of the host (texts cut to the fields).
struct MapObjectPresetMirror {
    char map_id[37];
    char object_label[256];
    char value_name[64];
    uint8_t value_kind;
};

struct G3Context {
    Db* db;                 // set at start-up, cleared at shutdown
    Arena frame_arena;      // reset at the end of every frame
    Uuid local_user_id;
    char local_display_name[G3_DISPLAY_NAME_CAP];
    Workspace* workspaces;  // the local list (stb_ds array, held by value)
    Uuid current_workspace_id;  // empty or all-zero: none
    Uuid current_map_id;        // empty or all-zero: none
    uint8_t viewing_host_workspace;
    uint8_t map_ready;  // the open map's labels have arrived
    uint8_t reload_graph_requested;
    uint8_t recount_labels_requested;
    // The label windows of the open map's rows and columns, and each axis's label count (the
    // database's labels plus the staged inserted ones).
    LazyLabelBuffer row_labels, col_labels;
    int64_t row_label_count, col_label_count;
    // The open map's cell window; window_installed is set by every installed cell or label window and read by
    // the colouring.
    LazyCellBuffer cells;
    uint8_t window_installed;
    uint8_t state_counts_requested;
    // Visible slot ranges, end exclusive; -1 for both when nothing is visible.
    int64_t rows_start, rows_end;
    int64_t cols_start, cols_end;
    // The current view of the open map; changed only through the set_current_* setters.
    MapStyle style;
    MapFilter* filters;              // stb_ds arrays owned here
    MapRangeFilter* range_filters;
    DisplayColumn* display_columns;
    SortSpec rows_sort, cols_sort;
    SortSpec* heading_sorts;          // stb_ds
    LegendEntry* legend_entries;      // stb_ds
    LegendEntry* comp_legend_entries; // stb_ds
    State* states;                    // stb_ds: the runtime state list (states module)
    StateFilter state_filter;         // ids owned here
    uint8_t show_nonmatching_rows, show_nonmatching_cols;
    Uuid editing_state_id;
    // The open map as last opened or saved (stb_ds copies); leaving it unsaved restores these.
    CellFreePos* baseline_free_positions;
    Cellframe* baseline_cellframes;
    Heading* baseline_row_headings;
    Heading* baseline_col_headings;
    uint8_t label_state_marks_ready;
    uint8_t composite_apply_in_flight;  // must be clear when a map opens
    uint8_t save_needed;                // the open map has changes the user has not saved
    char value_preset_keys[G3_VALUE_PRESET_KEYS_MAX][G3_VALUE_PRESET_KEY_CAP];
    int32_t value_preset_key_count;
    G3NameTable display_value_keys;
    G3NameTable value_names;  // the cell value names the panels offer, sorted
    uint8_t value_names_stale;
    uint8_t cell_value_names_truncated;  // more than 256 distinct names existed
    // The open map's display values by cell (database indexes); dropped with the cell buffer.
    DisplayValueEntry* display_values;  // stb_ds
    // A joined participant's mirror of the host's cell values, in order of arrival.
    CellValueMirror* client_cell_values;  // stb_ds
    Arena client_mirror_arena;            // the texts of client_cell_values
    CellObjectMirror* client_cell_objects;         // stb_ds, searched by id
    MapObjectPresetMirror* client_object_presets;  // stb_ds
    MapViewPrefs* view_prefs;  // stb_ds: every stored row of map_view_prefs
    uint8_t view_prefs_loaded;
    Uuid host_global_value_asset_id;  // a participant's copy; empty when none
    // How many cells (or objects) of the open map each state of the legend and of the overlay
    // legend counts: stb_ds hash maps by state id, NULL when there are no counts.
    StateCountEntry* legend_counts;
    StateCountEntry* comp_legend_counts;
    // [client mirrors]
    Workspace* host_workspaces;  // the host's workspaces while joined (stb_ds array)
    // A joined participant's copy of the host's label-state assignments: one entry per
    // (label hash, state id) pair (stb_ds).
    LabelStateMirrorEntry* label_state_mirror;
    uint8_t cell_panel_refill_armed;
    // [client query states]
    ViewSyncState view_sync;
    uint8_t awaiting_host_row_labels, awaiting_host_col_labels;
    uint64_t client_map_switch_ms;  // time_mono_now_ms of a pending switch; 0 when none
    uint8_t free_pos_cells_requested;
    // The cell_data stream being installed, and each axis's label stream (rows, columns); 0:
    // rows of the kind are dropped.
    uint32_t cell_stream_seq;
    uint32_t label_stream_seq[2];
};

// The one record. Zero (plus the visible ranges at -1) until start-up fills it.
G3Context* g3_context(void);

// ---- Hooks: what the record's module asks of subsystems built above it. Each subsystem fills
// its slots at start-up; an empty slot does nothing, answers false or 0, and a map whose
// existence cannot be asked counts as gone.
struct G3MapGeometry {
    float pitch_x, pitch_y;    // cell pitch of each axis (columns, rows), world units
    float origin_x, origin_y;  // free-layout origin
    float view_min_x, view_min_y, view_max_x, view_max_y;  // world rectangle the view shows
};
struct G3Hooks {
    // Maps and workspaces.
    bool (*does_map_exist)(G3Context* ctx, const char* map_id);
    bool (*current_map_is_decoupled)(G3Context* ctx);
    bool (*current_map_has_free_objects)(G3Context* ctx);
    void (*set_map_dirty)(G3Context* ctx, const char* workspace_id, const char* map_id);
    // Map view.
    void (*set_canvas_unsaved)(bool unsaved);
    bool (*map_geometry)(G3Context* ctx, G3MapGeometry* out);  // false: no view yet
    // Axes and cells.
    int64_t (*axis_slot_count)(G3Context* ctx, int axis);  // labels and headings of the outline
    void (*ensure_map_labels_loaded)(G3Context* ctx, int axis, int64_t start, int64_t end);
    void (*outline_update_gaps)(G3Context* ctx, int axis, int64_t start, int64_t end);
    bool (*fetch_free_pos_cells)(G3Context* ctx);
    void (*frame_update_cells)(G3Context* ctx, int64_t rows_start, int64_t rows_end, int64_t cols_start,
                               int64_t cols_end);
    void (*reset_cell_viewport)(G3Context* ctx);  // no cell range visible: repaint empty
    // Collaboration (the session role is the collaboration layer's own `net_role`).
    void (*client_sync_map_view)(G3Context* ctx);
    bool (*client_outbox_has_unsent)(void);
    // The window loop: a frame `seconds` from now (0 or less: the next one).
    void (*request_frame_in)(double seconds);
};
// Copies the table; a subsystem landing later sets its own slots on the current table
// (g3_hooks() then g3_set_hooks).
void g3_set_hooks(const G3Hooks* hooks);
G3Hooks g3_hooks(void);

// ---- Accessors.
const char* g3_local_user_id(void);
char* g3_local_display_name(void);
// Copies `name` (NULL = empty), cut to 63 characters, and stores it when the database is open.
void g3_set_local_display_name(const char* name);
// An idle window runs no frame unless asked: work left for a later frame asks for one here,
// `seconds` from now (0 or less: the next frame). Nothing happens while the slot is empty.
void g3_request_frame_in(double seconds);
// With a current workspace and map and no save in progress: marks the map dirty and the
// canvas as holding unsaved changes.
void g3_mark_current_map_dirty(void);
// Set while the save action runs: changes then do not mark the map dirty.
void g3_set_save_in_progress(bool on);
bool g3_save_in_progress(void);

// ---- Saves that failed. Whoever saves an item (a map, a note) and fails says so here, under
// the item's id, in the user's words; the map view and the node graph show the latest of the
// unresolved texts. A later save of the item that succeeds resolves it. At most 32 at once
// (the oldest gives way).
enum { G3_SAVE_PROBLEMS_MAX = 32, G3_SAVE_PROBLEM_TEXT = 256 };
void g3_save_problem_report(const char* item_id, const char* text);
void g3_save_problem_resolved(const char* item_id);
// The latest unresolved text; "" when every save went through.
const char* g3_save_problem_text(void);
// "the disk is full" for a full disk, else the system's own reason in lower case; `out` holds
// at least 96 bytes. Any thread.
void g3_save_reason_from_errno(int err, char* out, size_t cap);

// ---- View revision. Every change of the current view ends with g3_count_view_change: the
// revision grows and, for a client viewing the host's workspace, the view-sync sequence moves
// (to 1 with pending after a map switch; otherwise +1, skipping 0 after 0xFFFFFFFF).
uint64_t g3_view_revision(void);
void g3_count_view_change(G3Context* ctx);

// ---- Current view setters. Each replaces its part of the current view and counts a view
// change (g3_count_view_change).
enum {
    G3_FILTERS_MAX = 256,          // value filters or range filters of the current view
    G3_DISPLAY_COLUMNS_MAX = 100,  // display columns of the current view
};
// A cell width, cell height or text size not above 0 is fatal.
void set_current_style(const MapStyle* style);
// Copies `count` entries (NULL allowed with 0); G3_FILTERS_MAX or more is fatal.
void set_current_filters(const MapFilter* filters, int32_t count);
void set_current_range_filters(const MapRangeFilter* filters, int32_t count);
// Frees the current columns; a list under G3_DISPLAY_COLUMNS_MAX is copied in and counted as
// a change, a longer one leaves the current list empty and counts nothing.
void set_current_display_settings(const DisplayColumn* columns, int32_t count);
// Copy the sort of one axis (NULL is fatal).
void set_current_rows_sort(const SortSpec* sort);
void set_current_cols_sort(const SortSpec* sort);
// Set the sort of one axis and reset what depends on that axis's order: its label lookup
// index, label window and label shifts, the cell window, and (unless a participant still
// awaits the host's labels of either axis) the sort gesture's headings of the axis, which
// also marks the current map dirty.
void g3_set_rows_sort_reset(const SortSpec* sort);
void g3_set_cols_sort_reset(const SortSpec* sort);
// Empties the outline headings of `axis` and, when the current map exists, its stored
// headings of that axis (the map marked dirty). Headings left in the outline are fatal.
void sort_gesture_clear_axis_headings(G3Context* ctx, int axis);
// Both label windows and the cell window fetched anew, the display values cleared.
void g3_reset_view_caches(void);

// ---- Outline lookups: axis 1 rows, 2 columns (another axis is fatal), through the outline's
// hooks (nothing is found while they are empty).
// 1 when the outline of `axis` has a heading at `slot`, else 0; a negative slot is fatal.
int32_t get_type(int axis, int64_t slot);
// The heading at that slot, or NULL; a negative slot is fatal.
const Heading* get_heading_with_index(int axis, int64_t slot);
// The heading whose id equals `id` over 36 characters, or NULL.
const Heading* get_heading_with_id(int axis, const char* id);

// ---- Per frame. Runs the finished serve jobs' completions, then for an open map the main
// jobs' completions and the visible ranges, labels and cells. NULL ctx is fatal.
void update_view(G3Context* ctx);
// Visible slot range of one axis of `count` slots; false (and -1, -1) when none is visible.
bool frame_update_axis(float pitch, float origin, float view_min, float view_max, int64_t count, int64_t* out_start,
                   int64_t* out_end);

// ---- Client requests awaiting a response. Park copies the payload (at most 32 bytes, the rest
// zeroed) into the first free slot; 0, or G3_ERR_PENDING_FULL when all 256 slots hold
// unanswered requests (one warning per full spell; the caller reports the request failed, as
// for a failed send). Id 0, kind 0 or a payload over 32 bytes is a bug.
// Threads: the UI thread and upload threads; park, take, count and clear hold one lock.
int g3_client_pending_park(uint32_t correlation_id, uint8_t kind, const void* payload, uint32_t payload_size);
// The kind of the parked request with that id (0 when none), its payload copied out (cap
// bytes, at most 32) and the slot freed.
uint8_t g3_client_pending_take(uint32_t correlation_id, void* out_payload, uint32_t out_payload_cap);
// Slots holding an unanswered request.
int32_t g3_client_pending_inflight_count(void);
// Frees every slot: the link to the host ended, so no answer can come.
void g3_client_pending_clear(void);

// ---- The client's one save batch in flight. The save outbox counts every chunk it sends into
// chunks_sent. Batch ids start at 1 and skip 0 after 0xFFFFFFFF.
struct G3SaveBatch {
    uint8_t in_flight;
    uint32_t batch_id;
    uint32_t next_batch_id;
    char map_id[G3_SAVE_BATCH_MAP_ID_CAP];
    uint32_t chunks_sent;
    uint32_t ok_responses;
    uint32_t err_responses;
    uint64_t start_ms, last_activity_ms;
};
G3SaveBatch* g3_client_save_batch(void);
void net_client_save_batch_begin(const char* map_id, uint32_t* out_batch_id);
// A batch id no save and no other request of this run has had, drawn from the save batch's
// counter: a refusal names only the batch, so a request that must learn of its refusal goes
// under an id of its own.
uint32_t net_client_batch_id_next(void);
void net_client_save_batch_chunk_resp(bool ok);
void net_client_save_batch_end_if_done(void);
