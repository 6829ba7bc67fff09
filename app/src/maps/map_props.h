// map_props: the operations that change one property of a map record in memory (name, data
// sources, connections, saved headings and label shifts), the copies of the current view a save
// takes into the record, the current-view setters of the state filter and the show-non-matching
// pair, and state-filter comparison. Nothing here writes the database: setters set `dirty` and
// leave the write to the save. Setters find the map in the active list and return false (and
// change nothing) when it is not there.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

struct G3Context;

bool set_map_name_local(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name);
// Renames the record; a participant's rename goes through the collaboration layer.
bool set_map_name(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name);
bool set_map_row_name(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name);
bool set_map_col_name(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name);
bool set_map_row_asset_id(G3Context* ctx, const char* ws_id, const char* map_id, const char* asset_id);
bool set_map_col_asset_id(G3Context* ctx, const char* ws_id, const char* map_id, const char* asset_id);
bool set_map_row_common_key(G3Context* ctx, const char* ws_id, const char* map_id, const Text* key);
bool set_map_col_common_key(G3Context* ctx, const char* ws_id, const char* map_id, const Text* key);
// Appends unless an equal connection is held (dirty only when appended); true when the map exists.
bool add_map_connection(G3Context* ctx, const char* ws_id, const char* map_id, const MapConnection* c);
// Removes the first equal connection keeping the order of the rest; false when none matched.
bool delete_map_connection(G3Context* ctx, const char* ws_id, const char* map_id, const char* target_map_id,
                           uint8_t from_slot, uint8_t to_slot);
bool add_map_row_heading(G3Context* ctx, const char* ws_id, const char* map_id, const Heading* h);
bool add_map_col_heading(G3Context* ctx, const char* ws_id, const char* map_id, const Heading* h);
bool add_map_row_label_shift(G3Context* ctx, const char* ws_id, const char* map_id, const LabelShift* s);
bool add_map_col_label_shift(G3Context* ctx, const char* ws_id, const char* map_id, const LabelShift* s);
bool clear_map_row_label_shifts(G3Context* ctx, const char* ws_id, const char* map_id);
bool clear_map_col_label_shifts(G3Context* ctx, const char* ws_id, const char* map_id);

// The copies of the current view into the record (the map must exist: fatal otherwise). The style
// and the display columns are announced too: a host broadcasts them; a participant sends its style
// to the host and updates its mirror record.
void save_current_sorts(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_display_settings(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_filters(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_range_filters(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_style(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_state_filter(G3Context* ctx, const char* ws_id, const char* map_id);
void save_current_filter_options(G3Context* ctx, const char* ws_id, const char* map_id);

// By-value snapshot of a map's data sources.
struct MapAxisConfig {
    Text row_name;
    Text col_name;
    Uuid row_asset_id;
    Uuid col_asset_id;
    Text row_common_key;
    Text col_common_key;
    Uuid cell_asset_id;
    Text cell_name;
    Text cell_common_key;
    uint8_t authored_axis;
};
// A map that is not found gives empty texts, null ids and axis 0.
void map_axis_config_get(G3Context* ctx, const char* ws_id, const char* map_id, MapAxisConfig* out);
// True when both axes read one data file with one name column and a row common key is set.
bool map_axes_share_source(G3Context* ctx, const char* ws_id, const char* map_id);

// Current-view setters (each counts one view change). NULL clears.
void set_current_state_filter(const StateFilter* sf);
void set_current_show_non_matching(const uint8_t* pair);
// A filter has an effect when it names a state or has include_other, and applies to an axis.
bool has_state_filter(const StateFilter* sf);
// Equal when neither has an effect, or flags match and the id lists hold the same ids.
bool state_filter_equal(const StateFilter* a, const StateFilter* b);
// Deep copy (ids copied one by one); dst's old ids are freed.
void state_filter_copy(StateFilter* dst, const StateFilter* src);
