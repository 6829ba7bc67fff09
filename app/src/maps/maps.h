// maps: the in-memory records of workspaces and maps (every setting the `maps` table and its
// child tables hold, the free-layout store, the notes of a map's surfaces) and the lookups
// every subsystem uses to reach a map through the current-state record.
// A Workspace owns its `maps` array; a Map owns every dynamic array and index in it.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "queries/db_query_notes.h"

#include <stdint.h>

struct Db;
struct G3Context;

enum {
    MAX_HEADINGS_PER_AXIS = 9999,
    MAP_SORT_STATES_MAX = 64,        // state ids of one sort
    MAP_SORT_BANDS = 3,              // percentage bands of one sort
    MAP_NODE_SLOTS = 4,              // 0 left, 1 right, 2 top, 3 bottom
    MAP_SLOT_MEMBERS_MAX = 256,      // maps folded into one collapsed slot
    MAP_CELLFRAMES_MAX = 64,         // frames the drawing, saving and wire paths handle
    MAP_COUNT_MODE_MAX = 4,          // legend count modes 0..4
    MAP_WORKSPACES_SANE_MAX = 9999,  // more in a list is corruption
    MAP_MAPS_SANE_MAX = 99999,       // more maps in a workspace is corruption
    CELL_FREE_POS_OBJECT_ID_SIZE = 48,
};

#define MAP_ORIGIN_ABS_MAX 1000000.0f

// ---- Member records ---------------------------------------------------------------------

struct MapConnection {
    Uuid target_map_id;
    uint8_t from_slot;  // slot of this map's node
    uint8_t to_slot;    // slot of the target's node
};

// A label's override on one axis; one with neither flag set is empty and never kept.
struct LabelShift {
    uint64_t hash;
    uint8_t italic;
    int64_t order_key;
    uint8_t has_order;
};

struct DisplayColumn {
    Text column_name;
    int32_t column_type;  // 0 text, 1 number, 2 date
    int32_t axis;         // 1 rows, 2 columns
};

struct LabelRange {
    int64_t range_start;  // inclusive dataset indexes
    int64_t range_end;
};

// The labels an axis claims; all three lists empty claims every label of its data file.
struct LabelOwnership {
    LabelRange* ranges;
    int64_t* idx_values;
    uint64_t* hash_values;
};

// A user-made divider of an axis outline.
struct Heading {
    Uuid id;
    Text label;
    int64_t level;
    int64_t idx;           // outline index
    int64_t original_idx;
    int64_t order_key;
    uint32_t color;
    uint8_t bold;
};

struct LegendEntry {
    Uuid state_id;
    uint8_t color_hidden;
    uint8_t count_hidden;
};

struct MapFilter {
    Uuid asset_id;
    Text name;   // column
    Text value;
};

struct MapRangeFilter {
    Uuid asset_id;
    Text name;
    Text min_value;
    Text max_value;
    int32_t column_type;  // 0 text, 1 number, 2 date
};

struct SortBand {
    Text label;
    int64_t value;
};

// Sort of one axis or one heading. State ids are kept for type 4 (by state) only.
struct SortSpec {
    int32_t sort_type;
    int32_t label_sort_type;
    Uuid heading_id;
    Text attribute;
    Uuid state_ids[MAP_SORT_STATES_MAX];
    int32_t state_count;
    SortBand bands[MAP_SORT_BANDS];
    uint32_t reserved;
};

enum { MAP_SORT_TYPE_STATE = 4, MAP_SORT_TYPE_COLUMN_VALUE = 5 };

struct StateFilter {
    Uuid* state_ids;  // dynamic array
    uint8_t include_other;
    uint8_t apply_rows;
    uint8_t apply_cols;
};

struct MapStyle {
    float cell_width;
    float cell_height;
    float horizontal_padding;
    float vertical_padding;
    float text_size;
    uint32_t text_color;
    float display_text_size;
    uint32_t display_text_color;
    uint8_t hide_cells;
    uint8_t hide_display_values;
    uint8_t show_cell_values;
    uint8_t snap_to_grid;
    float decoupled_origin_x;  // free-layout origin in pitches, |v| <= MAP_ORIGIN_ABS_MAX
    float decoupled_origin_y;
    uint8_t show_reset_area;
};

// One object placed freely in free layout.
struct CellFreePos {
    uint64_t row_hash;  // non-zero
    uint64_t col_hash;  // non-zero
    char object_id[CELL_FREE_POS_OBJECT_ID_SIZE];  // "" is the cell body
    int32_t col_idx;
    int32_t row_idx;
    float frac_x;  // [-0.5, 0.5)
    float frac_y;
};

struct CellFreePosDirty {
    uint64_t row_hash;
    uint64_t col_hash;
    char object_id[CELL_FREE_POS_OBJECT_ID_SIZE];
    int32_t array_idx;  // -1 removed
};

// stb_ds hash-map entries of the free-position indexes.
struct CfpIndexEntry {
    uint64_t key;
    int32_t value;
};
struct CfpDirtyEntry {
    uint64_t key;
    CellFreePosDirty value;
};

// The free positions changed by one save; an array may be absent only when its count is 0.
struct CellFreePosKey {
    uint64_t row_hash;
    uint64_t col_hash;
    char object_id[CELL_FREE_POS_OBJECT_ID_SIZE];
};
struct CellFreePosDiff {
    const CellFreePosKey* removals;
    int64_t removal_count;
    const CellFreePos* inserts;
    int64_t insert_count;
    const CellFreePos* updates;
    int64_t update_count;
};

// A titled frame over the free layout.
struct Cellframe {
    Uuid cellframe_id;
    Text name;
    int32_t tl_col_idx, tl_row_idx;
    int32_t br_col_idx, br_row_idx;
    float tl_frac_x, tl_frac_y;
    float br_frac_x, br_frac_y;
    uint32_t border_color;  // 0: the view's theme colour
    uint32_t bg_color;
    uint32_t text_color;
    uint8_t bold;
    float text_size;  // not above 0: the view's theme size
    int32_t z_rank;   // compared as unsigned; -1 brings the frame to the front
};

// ---- Map and Workspace ------------------------------------------------------------------

struct Map {
    Uuid id;
    Text name;
    MapConnection* connections;
    float node_pos_x, node_pos_y;
    uint8_t node_hold_state;  // 0..2
    uint8_t collapsed_slots;  // bit i: slot i collapsed
    float anchor_x[MAP_NODE_SLOTS];
    float anchor_y[MAP_NODE_SLOTS];
    Uuid* slot_members[MAP_NODE_SLOTS];
    Text row_name;
    Uuid row_asset_id;
    Text col_name;
    Uuid col_asset_id;
    Text row_common_key;
    Text col_common_key;
    Uuid cell_asset_id;
    Text cell_name;
    Text cell_common_key;
    Uuid value_asset_id;
    Heading* row_headings;
    Heading* col_headings;
    LabelShift* row_label_shifts;
    LabelShift* col_label_shifts;
    LegendEntry* legend_entries;
    LegendEntry* comp_legend_entries;
    MapStyle style;
    MapFilter* filters;
    MapRangeFilter* range_filters;
    SortSpec rows_sort;
    SortSpec cols_sort;
    SortSpec* heading_sorts;
    StateFilter state_filter;
    uint8_t show_non_matching_rows;
    uint8_t show_non_matching_cols;
    uint8_t is_row_empty;
    uint8_t is_col_empty;
    uint8_t is_empty_authored;
    int32_t authored_axis;  // 0 none, 1 rows, 2 columns
    DisplayColumn* display_columns;
    LabelOwnership row_ownership;
    LabelOwnership col_ownership;
    CellFreePos* cell_free_positions;
    CfpIndexEntry* cfp_hash_idx;
    int64_t cfp_bulk_gate;  // array length the indexes were built for; -1 rebuild
    CfpIndexEntry* cfp_spatial_idx;
    CfpDirtyEntry* cfp_dirty;
    int32_t cfp_bulk_depth;
    uint8_t legend_paint_coupled;
    uint8_t legend_paint_decoupled;
    uint8_t comp_legend_paint_coupled;
    uint8_t comp_legend_paint_decoupled;
    uint8_t legend_count_mode_coupled;
    uint8_t legend_count_mode_decoupled;
    uint8_t comp_legend_count_mode_coupled;
    uint8_t comp_legend_count_mode_decoupled;
    Cellframe* cellframes;
    Note notes[NOTES_PER_SURFACE_MAX];
    uint32_t notes_count;
    uint8_t dirty;
    uint8_t load_failed;  // its load stopped part-way: no save may write this record
};

struct Workspace {
    Uuid id;
    Text name;
    Map* maps;
    Note notes[NOTES_PER_SURFACE_MAX];
    uint32_t notes_count;
};

// ---- Ids. Equal only when both carry their NUL at index 36 and the 36 characters match;
// an unterminated id equals nothing, itself included. NULL equals nothing.
bool map_id_equal(const char* a, const char* b);
bool map_id_is_null(const char* id);  // the all-zero id text
void map_id_set_null(char* dst);      // writes the all-zero id text

// ---- New map. Zeroes the record and gives it the new-map defaults (cell 25 x 25, paddings
// 10, text sizes 12, legend painting in both layouts, snap to grid, null cell data file).
void map_init_new(Map* m, const char* id);

// ---- Lookups over the active list of `ctx` (the host mirror while the remote-workspace
// flag is set, the local list otherwise). Pointers into a maps array are valid until the
// array changes. Workspace and map ids may be NULL only where noted; see each contract.

// Fatal for a NULL context or id, or a list or maps array too long to be sane.
Map* get_map(G3Context* ctx, const char* workspace_id, const char* map_id);
// No size checks; a NULL map id is fatal only through the workspace id being null.
Map* find_map(G3Context* ctx, const char* workspace_id, const char* map_id);
// The map of the current workspace and map ids of the process's context; NULL when either
// is null or the pair does not resolve.
Map* get_current_map(void);
bool does_map_exist(G3Context* ctx, const char* workspace_id, const char* map_id);
// The maps array of the workspace; NULL when it is absent or has no maps.
Map* get_all_maps(G3Context* ctx, const char* workspace_id);
// Local list only: copies the id of the workspace holding the map into out_ws (37 bytes).
bool host_find_workspace_for_map(G3Context* ctx, const char* map_id, char* out_ws);
// Any workspace of the given stb_ds list; NULL list gives NULL.
Map* find_map_in_workspaces(Workspace* workspaces, const char* map_id);

// ---- Ownership. copy makes new arrays element by element (a NULL source gives three
// empty arrays); free releases them and leaves them empty.
void label_ownership_copy(LabelOwnership* dst, const LabelOwnership* src);
void label_ownership_free(LabelOwnership* o);

// Releases every dynamic array and index the map owns and leaves them empty.
void free_map_inner_arrays(Map* m);
// Frees every map of every workspace of an stb_ds list, then the list; *list becomes NULL.
void workspace_list_free(Workspace** list);

// ---- Start-up. Runs the orphan sweeps of the user's maps (sort heading references and
// heading sorts naming deleted headings; connections to maps that are gone). Each prints
// "boot sweep: <name> purged <n> orphan row(s)" when it changed rows, or a WARN line with
// its code when it failed; start-up goes on either way.
void maps_boot_sweeps(Db* db, const char* user_id);

// ---- Rules shared by the load and the peers' style updates.
// Clamps each coordinate to [-1e6, 1e6]; non-finite input is fatal.
void g3_style_set_decoupled_origin(MapStyle* style, float x, float y);
// Paint flags become 0/1 and each layout paints with exactly one legend (the legend wins
// when both or neither are set); count modes above 4 become 0.
void g3_map_normalise_paint_flags(Map* m);
// The authored axis 0..2; any other stored value is a programming error.
int32_t get_map_authored_axis(const Map* m);

// ---- Free layout: coordinates. A position on one axis is a slot index and a fraction in
// [-0.5, 0.5) of a pitch; world = pitch * ((index - 0.5) + fraction). Single precision.
enum {
    CFP_ENTRIES_MAX = 2000000,    // free positions of one map
    CFP_DRAG_PATCH_MAX = 100000,  // objects of one drag settle
    CFP_PULL_OUT_RADIUS_MAX = 256,
};
void g3_axis_world_to_idx_frac(float w, float pitch, uint8_t snap, int32_t* out_idx, float* out_frac);
float g3_axis_idx_frac_to_world(int32_t idx, float frac, float pitch);
void g3_decoupled_origin_world(const MapStyle* style, float* out_x, float* out_y);
void g3_free_pos_world(const CellFreePos* p, const MapStyle* style, float* out_x, float* out_y);

// ---- Free layout: the store of a map. Keys: pack3 of (row hash, column hash, object id);
// slot keys: (u32 col_idx << 32) | u32 row_idx.
uint64_t g3_cfp_pack3(uint64_t row_hash, uint64_t col_hash, const char* object_id);
uint64_t g3_cfp_slot_key(int32_t col_idx, int32_t row_idx);
// The entry of a triple, or NULL; rebuilds the indexes when they are stale.
CellFreePos* g3_map_free_pos_lookup_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
void g3__cfp_rebuild_idx(Map* m);
// Frees both indexes; cfp_bulk_gate becomes -1.
void g3__cfp_drop_idx(Map* m);
// Inserts or updates one entry; the caller has checked that the target slot is free.
void g3_map_set_free_pos_indexed_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                                     int32_t col_idx, int32_t row_idx, float frac_x, float frac_y);
bool g3_map_remove_free_pos_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
// The entry occupying a slot; each out argument may be NULL (out_obj: 48 bytes).
bool g3_map_free_pos_at_obj(Map* m, int32_t col_idx, int32_t row_idx, uint64_t* out_rh, uint64_t* out_ch,
                            char* out_obj);
// Places an object at the nearest free slot around its cell, searching rings outward;
// false when it is already placed, a label is not buffered, or no slot within the radius is free.
bool g3_map_object_pull_out(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
struct CellFreePosPatch {
    int32_t arr_idx;
    uint64_t old_ckey;
    uint64_t new_ckey;
};
void g3_map_free_pos_patch_bulk_begin(Map* m);
void g3_map_free_pos_patch_bulk_end(Map* m);
void g3_map_free_pos_patch_bulk(Map* m, const CellFreePosPatch* patches, int32_t count);
// Settles dragged objects at world targets; object_ids may be NULL (every object the body).
void g3_map_apply_drag_settle_world_obj(Map* m, const uint64_t* row_hashes, const uint64_t* col_hashes,
                                        const char* const* object_ids, const float* target_x,
                                        const float* target_y, int32_t count);
void g3_map_free_pos_idx_assert_coherent(Map* m);
void g3__cfp_dirty_mark_upsert(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                               int32_t array_idx);
void g3__cfp_dirty_mark_delete(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
void g3_map_clear_free_pos_fracs(Map* m);
void g3_map_clear_cell_free_positions(Map* m);
// The style the free-layout arithmetic of a map uses: the current view's for the open map.
const MapStyle* g3_map_layout_style(const Map* m);

// ---- Lifecycle (local workspace list). A pair of (workspace id, map id) Uuid bytes.
struct MapCascadePair {
    uint8_t workspace_id[16];
    uint8_t map_id[16];
};
// Replaces the workspace's maps by the stored ones (newest first) and repairs one-sided links.
// A map whose load fails is kept, flagged `load_failed`, and never written by a save.
bool fetch_all_maps(G3Context* ctx, const char* workspace_id);
// Adds the missing reverse connection for every link whose target holds none back.
void deserialise_all_maps_fixup(G3Context* ctx, const char* workspace_id);
bool clear_all_workspace_maps(G3Context* ctx, const char* workspace_id);
bool new_map_with_id(G3Context* ctx, const char* workspace_id, const char* map_id);
// Creates the row (the database chooses the id) and the record; NULL on failure.
Map* new_map(G3Context* ctx, const char* workspace_id);
bool delete_map(G3Context* ctx, const char* workspace_id, const char* map_id);
bool delete_map_db(G3Context* ctx, const char* workspace_id, const char* map_id);
bool delete_map_in_memory(G3Context* ctx, const char* workspace_id, const char* map_id);
void net_map_broadcast_delete(const char* workspace_id, const char* map_id);
// Takes ownership of the stb_ds list and frees it.
void map_delete_cascade_apply(G3Context* ctx, MapCascadePair* list);
void leave_map_to_workspace(G3Context* ctx);
// Connection entity id (FNV-1a 64 over the lower map id, its slot, the higher id, its slot).
uint64_t map_connection_entity_hash(const char* map_a, uint8_t slot_a, const char* map_b, uint8_t slot_b);

// ---- Cell frames. Corners in slot/fraction coordinates; the drawing, saving and wire paths
// handle MAP_CELLFRAMES_MAX frames per map, and adding a 65th is refused.
enum {
    CELLFRAME_WIRE_ID_CAP = 64,
    CELLFRAME_WIRE_NAME_CAP = 256,
    CELLFRAME_WIRE_FIXED_BYTES = 55,  // an encoded frame is 55 + id length + name length bytes
};
struct CellframeWire {
    char id[CELLFRAME_WIRE_ID_CAP];
    char name[CELLFRAME_WIRE_NAME_CAP];
    int32_t tl_col_idx, tl_row_idx, br_col_idx, br_row_idx;
    float tl_frac_x, tl_frac_y, br_frac_x, br_frac_y;
    uint32_t border_color, bg_color, text_color;
    uint8_t bold;
    float text_size;
    int32_t z_rank;
};
struct NetWb;
struct NetRb;
// World rectangle; never smaller than one pitch in either direction.
void g3_cellframe_world(const Cellframe* f, const MapStyle* s, float* x, float* y, float* w, float* h);
void g3_cellframe_set_world_rect(Cellframe* f, const MapStyle* s, float x, float y, float w, float h);
// Adds a frame (or moves the frame of that id); NULL when the map already holds 64 frames.
Cellframe* g3_map_add_cellframe_with_id(Map* m, const char* id, float x, float y, float w, float h);
Cellframe* g3_map_add_cellframe_with_id_indexed(Map* m, const char* id, int32_t tl_col, int32_t tl_row, int32_t br_col,
                                                int32_t br_row, float tl_fx, float tl_fy, float br_fx, float br_fy);
bool g3_map_remove_cellframe(Map* m, const char* id);
Cellframe* cellframe_raise_to_front(Map* m, const char* id);
// Stable sort by rank as unsigned (-1 last), then ranks 0..n-1.
void cellframe_z_recompact(Map* m);
void g3_map_clear_cellframe_fracs(Map* m);
void g3_cellframe_to_wire(CellframeWire* out, const Cellframe* f);
bool cellframe_wire_write(NetWb* wb, const CellframeWire* w);
// Reads one encoded frame (id at most 63 bytes); false for a short or malformed blob.
bool cellframe_wire_read(NetRb* rb, CellframeWire* out);
void cellframe_copy_wire_fields(Cellframe* out, const CellframeWire* w);
bool g3_cellframe_fields_equal(const Cellframe* a, const Cellframe* b);
