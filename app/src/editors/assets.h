// assets (editing panels): what the map layer asks of the data-file registry when a host creates a
// map whose labels the users type (an authored map): a column added to a data file, or a new data
// file made for the map. The editing panels are not built yet: the calls go through
// `g_assets_hooks`, filled at start-up when they land; an empty hook answers false (refused).
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct AssetsHooks {
    // True when the data file has a column of that name (letter case ignored); also true when
    // there is no database or the lookup fails.
    bool (*asset_has_column)(const char* asset_id, const char* column_name);
    // Adds the column (type 0 text, 1 number, 2 date) to the data file, registers it and rebuilds
    // the file's serve table; false on any failure or without a database.
    bool (*cell_add_column)(const char* asset_id, const char* column_name, int32_t column_type);
    // Creates the data source of an authored map with one or two attributes (col_attribute NULL
    // for one), reloads the registry and, when hosting, announces it; writes the new data file's
    // id text (37 bytes). False without a database or when the database refuses.
    bool (*create_empty_map_asset)(const char* map_name, const char* row_attribute, const char* col_attribute,
                                   char* out_asset_id);
    // For every map of every workspace that reads the data file (rows, columns or cells): drops
    // its cell and label answers (the open map's buffers too) and re-lists the states; a host
    // tells every participant but `origin_conn` (0: none) as well.
    void (*invalidate_cells_for_maps_bound_to_asset)(uint32_t origin_conn, const char* file_id);
    // The type of a data file's column in the registry (0 text, 1 number, 2 date); 0 when the
    // file or the column is not registered.
    int32_t (*file_column_type)(const char* asset_id, const char* column_name);
};
inline AssetsHooks g_assets_hooks = {};
