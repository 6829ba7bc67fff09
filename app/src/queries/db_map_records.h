// db_map_records: the in-memory records of workspaces and maps as the application database
// stores them (every setting the `maps` table and its child tables hold, the free-layout
// store, the notes of a map's surfaces), and the few rules the load applies to them. The map
// queries read and write these records; the maps module builds its lookups and lifecycle on
// them. A Workspace owns its `maps` array; a Map owns every dynamic array and index in it.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "queries/db_query_notes.h"

#include <stdint.h>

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
    // Which state of its free positions the map holds (map_free_positions_changed); 0 unknown.
    uint64_t free_positions_rev;
};

// Every change of a map's free positions (an edit, a peer's item, a load, a restore, a copy)
// gives it a number no state of any map had before, so that what is computed from the
// positions can be kept until the number moves.
inline void map_free_positions_changed(Map* m)
{
    static uint64_t s_last;
    m->free_positions_rev = ++s_last;
}

struct Workspace {
    Uuid id;
    Text name;
    Map* maps;
    Note notes[NOTES_PER_SURFACE_MAX];
    uint32_t notes_count;
};

// ---- Ids. Equal only when both are the same valid id or both the all-zero id; any other text
// (an unterminated one too) equals nothing, itself included. NULL equals nothing.
bool map_id_equal(const char* a, const char* b);
bool map_id_is_null(const char* id);  // the all-zero id text
void map_id_set_null(char* dst);      // writes the all-zero id text

// ---- Rules shared by the load and the peers' style updates.
// Clamps each coordinate to [-1e6, 1e6]; non-finite input is fatal.
void g3_style_set_decoupled_origin(MapStyle* style, float x, float y);
// Paint flags become 0/1 and each layout paints with exactly one legend (the legend wins
// when both or neither are set); count modes above 4 become 0.
void g3_map_normalise_paint_flags(Map* m);
