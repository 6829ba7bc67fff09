// db_query_maps: the rows of table `maps` and its sixteen child tables: the ownership check
// every map query runs first, creating, deleting and listing map rows, the start-up orphan
// sweeps, and the save and load of a whole `Map` record (the free positions optionally by a
// diff). Also the small helpers the application-database queries share (user ids, new ids,
// ending a write transaction).
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include "queries/db_map_records.h"
#include "storage/db_requests.h"

#include <stdint.h>

struct Arena;
struct Db;
struct sqlite3_stmt;

enum {
    FP_BATCH_ROWS = 256,      // free positions per multi-row insert
    FP_BATCH_PARAMS = 8,      // bound values per free position
    FP_BATCH_SQL_CAP = 4768,  // the multi-row insert's text
    MAP_SCALAR_COLUMNS = 63,  // content columns of a `maps` row
};

// ---- Requests and results. Texts are borrowed, NUL-terminated; ids are 16 bytes.
struct DbIdList {
    uint8_t (*ids)[16];
    uint64_t count;
};
struct DbAddMapReq {
    const char* user_id;
    uint8_t workspace_id[16];
    uint8_t id[16];  // all zero asks for a new id
};
struct DbDeleteMapReq {
    const char* user_id;
    uint8_t workspace_id[16];
    uint8_t map_id[16];
};

// ---- Shared helpers of the application-database queries.
// A user id in the 36-character lower-case form the tables store (any letter case accepted);
// -2 when it is not an id (the all-zero id included).
int db_user_id_text(Arena* arena, const char* user_id, char out[UUID_TEXT_SIZE]);
// `id` unless all zero, else a new version-4 id from SQLite's random source.
void db_choose_id(const uint8_t requested[16], uint8_t out[16]);
// Ends the level a writer began at depth `depth_before`: commits when rc is 0, else rolls
// back. Returns 0 only when the commit went through. A failed outermost COMMIT is followed
// by the rollback that ends the level it left open.
int db_tx_finish(Db* db, int rc, int32_t depth_before);

// Runs one fixed DELETE bound with the id texts a (and b when not NULL); a failed step prints
// "<fn>: <what> failed: <error>". 0 or -1.
int db_delete_by_ids(Db* db, sqlite3_stmt** slot, const char* sql, const char* a, const char* b, const char* fn,
                     const char* what);

// ---- Rows. All return 0 or the codes of the Conventions (-1 database, -2 request, -3 not
// this user's, -6 a stored row that cannot be decoded). NULL arguments are fatal.
int verify_workspace_owner(Db* db, Arena* arena, const char* user_id, const uint8_t workspace_id[16]);
// Writes the chosen id to out_id before the insert runs.
int db_add_map(Db* db, Arena* arena, const DbAddMapReq* req, uint8_t out_id[16]);
// Deletes the connections that target the map, its notes (grid and free layout) and its row
// (the child rows go with it), in one transaction, and only when the map lies in the named
// workspace of this user: -3 otherwise, with nothing deleted.
int db_delete_map(Db* db, Arena* arena, const DbDeleteMapReq* req, uint8_t* out_flag);
// The workspace's map ids, newest first.
int db_get_all_maps(Db* db, Arena* arena, const DbIdReq* req, DbIdList* out);
// Start-up sweeps over the user's maps; *out_count (may be NULL) is the rows changed.
// -2 for an empty user id, -1 silently on a database error.
int db_purge_orphan_heading_refs(Db* db, Arena* arena, const char* user_id, uint64_t* out_count);
int db_purge_orphan_map_connections(Db* db, Arena* arena, const char* user_id, uint64_t* out_count);
// Empties one child table of a map; 0 or -1 (printed). Table names come from a fixed list.
int exec_with_map_id(Db* db, const char* table, const char* map_id);

// ---- Save and load. The save rewrites the row and every child table inside one transaction
// (nested in the caller's when one is open): 0, or -1 with nothing of it kept. The diff
// variant changes the free positions by the diff instead of rewriting them.
int db_save_map_data(Db* db, Arena* arena, const char* map_id_str, const Map* map);
int db_save_map_data_with_fp_diff(Db* db, Arena* arena, const char* map_id_str, const Map* map,
                                  const CellFreePosDiff* fp_diff);
// Only the free positions, changed by the diff, for a map whose other rows are stored as they
// are; the same transaction rule. 0 or -1.
int db_save_map_fp_diff(Db* db, const char* map_id_str, const CellFreePosDiff* fp_diff);
// The writer both use; runs inside the caller's transaction. 0 or -1.
int db_save_map_data_inner(Db* db, const char* map_id_str, const Map* map, const CellFreePosDiff* fp_diff);
// Fills a fresh record (new-map defaults, empty lists). 0; -3 no such row (record untouched);
// -1 a prepare or step error in any table (the record is then partial and must not be saved
// back); or the notes load's code. Stored values out of range are normalised, lists over
// their caps keep their first entries (one line each).
int db_load_map_data(Db* db, Arena* arena, const char* map_id_str, Map* map);
