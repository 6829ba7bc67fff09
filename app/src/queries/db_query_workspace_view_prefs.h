// db_query_workspace_view_prefs: table `workspace_view_prefs`, the node graph's pan offset and
// zoom scale per workspace. Owns nothing. Threads: UI thread only.
#pragma once

struct Db;

// The scale must be greater than 0 and the id non-empty (fatal otherwise). 0 or -1.
int db_workspace_view_prefs_upsert(Db* db, const char* workspace_id_str, float offset_x, float offset_y, float scale);
// Defaults 0, 0, 1 without a row; a stored scale not above 0 keeps 1. 0 or -1.
int db_workspace_view_prefs_get(Db* db, const char* workspace_id_str, float* out_offset_x, float* out_offset_y,
                                float* out_scale);
