// db_query_panel_size_prefs: the sizes users gave panels, one row per panel name in the
// application database's table panel_size_prefs (width and height, both positive).
// Threads: any thread with its own SQLite connection (each call uses the calling thread's).
#pragma once

struct Db;

// Each returns 0, or -1 after printing "<function>: step failed: <error>" (a statement that
// does not prepare also gives -1). The caller keeps what it had in memory on -1.
//
// upsert writes the panel's row whole. Fatal: NULL db or name, empty name, a width or height
// that is not above 0 (NaN included).
int db_panel_size_prefs_upsert(Db* db, const char* panel_name, float width, float height);
// get sets both outputs to 0 first; they take the stored values only when both are above 0.
// No row (an empty name finds none) is success with 0, 0. Fatal: NULL db, name or outputs.
int db_panel_size_prefs_get(Db* db, const char* panel_name, float* out_width, float* out_height);
// delete removes the panel's row; 0 whether or not there was one. Fatal: NULL db or name,
// empty name.
int db_panel_size_prefs_delete(Db* db, const char* panel_name);
