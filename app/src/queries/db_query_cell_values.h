// db_query_cell_values: the contents users give cells, table `cell_contents`: named values
// (text, number, date) and attachments (kind 3), per user and cell, optionally per object and
// scope. Lists a cell's or a user's contents and applies a batch of content operations of one
// cell in one transaction.
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct Arena;
struct Db;
struct sqlite3_stmt;

enum { CELL_VALUE_KIND_ATTACHMENT = 3 };

struct CellValue {
    uint8_t id[16];
    uint8_t user_id[16];
    uint64_t row_hash;
    uint64_t col_hash;
    uint8_t kind;  // 0 text, 1 number, 2 date, 3 attachment
    char* value_name;
    uint64_t value_name_len;
    char* scope_id;
    uint64_t scope_id_len;
    char* object_id;
    uint64_t object_id_len;
    char* value_text;
    uint64_t value_text_len;
    char* file_id;
    uint64_t file_id_len;
    char* file_name;
    uint64_t file_name_len;
    int64_t file_size_bytes;
    char* mime_type;
    uint64_t mime_type_len;
    uint8_t show_as_cell_text;
    char* created_at;
    char* updated_at;
};
struct CellValueList {
    CellValue* items;
    uint64_t count;
};

struct DbCellKeyReq {
    const char* user_id;
    uint64_t row_hash;
    uint64_t col_hash;
};

enum { CELL_VALUE_OP_UPSERT = 0, CELL_VALUE_OP_RENAME = 1, CELL_VALUE_OP_DELETE = 2 };

struct CellValueOp {
    uint8_t op;
    const char* id;  // NULL or empty: the content is addressed by its key
    const char* value_name;
    const char* new_value_name;  // rename only
    const char* scope_id;        // NULL: empty
    const char* object_id;       // NULL: empty
    uint8_t kind;
    const char* value_text;
    const char* file_id;
    const char* file_name;
    int64_t file_size_bytes;
    const char* mime_type;
    uint8_t show_as_cell_text;
};

struct DbCellValueOpsReq {
    const char* user_id;
    uint64_t row_hash;
    uint64_t col_hash;
    const CellValueOp* ops;
    uint32_t op_count;
};

// Oldest first, ties by id. 0; -2 a user id that is not an id; -1 database; -6 a stored row
// that cannot be decoded (the list is then empty).
int db_list_cell_values(Db* db, Arena* arena, const DbCellKeyReq* req, CellValueList* out);
int db_list_user_values(Db* db, Arena* arena, const DbCellKeyReq* req, CellValueList* out);  // user_id only
int cell_values_scan_row(Arena* arena, sqlite3_stmt* st, CellValue* out);
// Streams the user's values oldest first (ties by id) into `fn` without listing them: each row is
// decoded into `scratch`, which is reset before the next one, so memory does not grow with the
// rows. `fn` returns false to stop. *out_total: the user's rows. 0; -2 a user id that is not an
// id; -1 database; -6 a row that cannot be decoded (the walk stops there).
typedef bool (*CellValueRowFn)(const CellValue* v, void* fn_ctx);
int db_each_user_value(Db* db, Arena* scratch, const char* user_id, CellValueRowFn fn, void* fn_ctx,
                       uint64_t* out_total);

// The user's value of this id, by the table's key: 0 found, 1 none, -2 an id or user id that is
// not an id, -1 database, -6 a row that cannot be decoded. Texts live in `arena`.
int db_get_user_value(Db* db, Arena* arena, const char* user_id, const char* id, CellValue* out);

// All or nothing: 0 with *changed = 1; -2 a bad request or operation (rename by id, unknown
// op); -3 an upsert by id of another user's content; -1 database. The files of deleted
// attachment contents (by id, by key, or replaced by a rename) are removed after the commit;
// a batch that fails keeps them.
int db_apply_cell_value_ops(Db* db, Arena* arena, const DbCellValueOpsReq* req, uint8_t* changed);
// Deletes the content with this key. 0 or -1.
int cv_delete_key(Db* db, const char* user_id, uint64_t row_hash, uint64_t col_hash, const char* key,
                  const char* scope, const char* object);
