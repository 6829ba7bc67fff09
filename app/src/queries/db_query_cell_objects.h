// db_query_cell_objects: the labelled objects users place in cells, table `cell_objects`;
// their named values are `cell_contents` rows naming the object. Lists a cell's or a user's
// objects and applies a batch of object operations of one cell in one transaction.
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include "queries/db_query_cell_values.h"

#include <stdint.h>

struct Arena;
struct Db;
struct sqlite3_stmt;

struct CellObject {
    uint8_t id[16];
    uint8_t user_id[16];
    uint64_t row_hash;
    uint64_t col_hash;
    char* scope_id;
    uint64_t scope_id_len;
    char* label;
    uint64_t label_len;
    int64_t sort_order;
    char* source_state_id;
    uint64_t source_state_id_len;
    uint8_t from_template;
    uint8_t is_template_owner;
    char* created_at;
    char* updated_at;
};
struct CellObjectList {
    CellObject* items;
    uint64_t count;
};

enum { CELL_OBJECT_OP_UPSERT = 0, CELL_OBJECT_OP_DELETE = 1 };

struct CellObjectOp {
    uint8_t op;
    const char* id;
    const char* label;
    int64_t sort_order;
    const char* scope_id;
    uint8_t from_template;
    uint8_t is_template_owner;
};
struct DbCellObjectOpsReq {
    const char* user_id;
    uint64_t row_hash;
    uint64_t col_hash;
    const CellObjectOp* ops;
    uint32_t op_count;
};

// By sort order, ties by id (the user listing first by the hashes as signed integers).
// 0; -2 a user id that is not an id; -1 database; -6 a stored row that cannot be decoded.
int db_list_cell_objects(Db* db, Arena* arena, const DbCellKeyReq* req, CellObjectList* out);
int db_list_user_objects(Db* db, Arena* arena, const DbCellKeyReq* req, CellObjectList* out);  // user_id only
int cell_objects_scan_row(Arena* arena, sqlite3_stmt* st, CellObject* out);
// The user's object of this id, by the table's key: 0 found, 1 none, -2 an id or user id that is
// not an id, -1 database, -6 a row that cannot be decoded. Texts live in `arena`.
int db_get_user_object(Db* db, Arena* arena, const char* user_id, const char* id, CellObject* out);
// All or nothing: 0 with *applied = 1; -2 bad request or unknown op; -3 an upsert of an id
// that is another user's object; -1 database. Deleting an object deletes its values; the
// files of its attachments are removed after the commit.
int db_apply_cell_object_ops(Db* db, Arena* arena, const DbCellObjectOpsReq* req, uint8_t* applied);
