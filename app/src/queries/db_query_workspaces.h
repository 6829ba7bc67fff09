// db_query_workspaces: the rows of table `workspaces`: create, rename, touch (most recently
// used first), list, and delete a workspace with its maps and their notes.
// Owns nothing; the list lives in the caller's arena. Threads: UI thread only.
#pragma once
#include "queries/db_query_maps.h"

#include <stdint.h>

struct Arena;
struct Db;

struct DbAddWorkspaceReq {
    const char* user_id;
    const char* name;
    uint8_t id[16];  // all zero asks for a new id
};
struct DbRenameWorkspaceReq {
    const char* user_id;
    uint8_t id[16];
    const char* name;
};
struct DbWorkspaceRow {
    uint8_t id[16];
    char* name;  // arena copy, NUL-terminated
    uint64_t name_len;
};
struct DbWorkspaceList {
    DbWorkspaceRow* rows;
    uint64_t count;
};

// All return 0, -1 (database, printed), -2 (a missing or invalid field: empty name, a user id
// that is not an id), -3 (delete: not this user's workspace) or -6 (list: a stored id that is
// not an id). NULL arguments are fatal.

// Writes the chosen id to out_id before the insert runs.
int db_add_workspace(Db* db, Arena* arena, const DbAddWorkspaceReq* req, uint8_t out_id[16]);
// The flag is set only when a row of this user changed.
int db_rename_workspace(Db* db, Arena* arena, const DbRenameWorkspaceReq* req, uint8_t* out_flag);
int db_touch_workspace(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag);
// Touched first (latest touch first), then never touched (newest first).
int db_get_all_workspaces(Db* db, Arena* arena, const DbUserReq* req, DbWorkspaceList* out);
// Notes of its maps (grid layout), its maps with their child rows, its node-graph notes and
// the row, in one transaction: all or nothing.
int db_delete_workspace(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag);
