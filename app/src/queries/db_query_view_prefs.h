// db_query_view_prefs: table `map_view_prefs`, one row per map: whether it is shown in free
// layout, its timeline settings and the map-canvas offset. Rows are written whole.
// Owns nothing. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct Db;

enum { MAP_VIEW_PREFS_TEXT_CAP = 64, MAP_VIEW_PREFS_VALUE_CAP = 32 };

// One loaded row; texts are cut to their fields (63 or 31 characters) and NUL-terminated.
struct MapViewPrefs {
    char map_id[MAP_VIEW_PREFS_TEXT_CAP];
    uint8_t decoupled;
    char timeline_asset_id[MAP_VIEW_PREFS_TEXT_CAP];
    char timeline_column[MAP_VIEW_PREFS_TEXT_CAP];
    uint8_t timeline_column_type;
    char timeline_value_from[MAP_VIEW_PREFS_VALUE_CAP];
    char timeline_value_to[MAP_VIEW_PREFS_VALUE_CAP];
    uint8_t timeline_interval_kind;
    uint8_t timeline_open;
    float mc_offset_x;
    float mc_offset_y;
};

// The timeline part of an upsert; texts may be NULL (stored as '').
struct MapTimelinePrefs {
    const char* asset_id;
    const char* column;
    uint8_t column_type;  // 0 text or 2 date
    const char* value_from;
    const char* value_to;
    uint8_t interval_kind;
    uint8_t open;
};

// Fills (*out_rows)[0 .. cap) with the stored rows; rows past the capacity or without a map id
// are ignored. A step error ends the load quietly. 0, or -1 when the select does not prepare.
int db_map_view_prefs_load_all(Db* db, MapViewPrefs** out_rows, int* out_count, int cap);
// Replaces the map's row: no timeline stores '', 0; no offset stores 0, 0. 0 or -1.
int db_map_view_prefs_upsert(Db* db, const char* map_id, uint8_t decoupled, const MapTimelinePrefs* timeline,
                             const float* mc_offset_xy);
