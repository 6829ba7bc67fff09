// maps: the workspace and map records (declared with the map queries that store them) and
// the lookups every subsystem uses to reach a map through the current-state record.
// Threads: UI thread only.
#pragma once
#include "queries/db_map_records.h"

#include <stdint.h>

struct Db;
struct G3Context;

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

// The authored axis 0..2; any other stored value is a programming error.
int32_t get_map_authored_axis(const Map* m);
