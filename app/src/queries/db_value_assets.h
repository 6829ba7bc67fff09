// db_value_assets: named cell values as a data file. Each value scope (a map's id text, or
// "global" for every scope) has a value asset: an `assets` row of kind 1 whose DuckDB serve
// table holds one row per cell object and one text column per value name, listed in its
// `asset_columns` rows. States and cells join these tables like uploaded data.
// Owns nothing beyond the rebuild's temporary `_value_long` table.
// Threads: UI thread only (its SQLite and DuckDB connections); one rebuild at a time.
#pragma once
#include <stdint.h>

struct Arena;
struct Db;

enum {
    VALUE_NAMES_MAX = 256,           // value columns of one serve table
    VALUE_PIVOT_SQL_CAP = 262144,    // bytes of the pivot statement
    VALUE_ROWS_MAX = 4000000,        // value rows read per rebuild
    VALUE_COLUMNS_LISTED_MAX = 64,   // columns a listing returns
    VALUE_NAME_CAP = 256,            // a name of at most 255 bytes and its NUL
    VALUE_ASSET_FILENAME_CAP = 64,   // "\x01value:<scope label>" and its NUL
};

struct DbValueAssetColumns {
    int32_t count;
    char names[VALUE_COLUMNS_LISTED_MAX][VALUE_NAME_CAP];
    int32_t types[VALUE_COLUMNS_LISTED_MAX];  // 0 text, 1 number, 2 date
};

// 0 found, -3 none, -2 bad user id or NULL label, -1 database error, -6 stored id missing.
int value_asset_find(Db* db, Arena* arena, const char* user_id, const char* scope_label, uint8_t out_id[16]);
// 0 with the new id, the asset insert's error (-4 a conflict), or -1.
int db_create_value_asset(Db* db, Arena* arena, const char* user_id, const char* scope_label, uint8_t out_id[16]);
int db_value_asset_get_or_create(Db* db, Arena* arena, const char* user_id, const char* scope_label,
                                 uint8_t out_id[16]);
// The "global" value asset's id text, empty when there is none.
void db_value_asset_global_lookup(Db* db, Arena* arena, const char* user_id, char out_id[37]);
// Whether the user has named values in the scope ("*" = any scope): 0, -1, -2.
int db_value_asset_has_values(Db* db, const char* user_id, const char* scope_label, uint8_t* out_has);
// The value columns of one of the user's value assets: 0, -1, -2, -3 (not a value asset of
// this user).
int db_get_value_asset_columns(Db* db, Arena* arena, const char* user_id, const char* asset_id,
                               DbValueAssetColumns* out);
// Rebuilds the asset's serve table from the user's named values of the scope ("*" = all):
// 0, -1, -2. A value name equal, ignoring case, to an earlier one or to row_hash, col_hash or
// object_id is left out with a line (DuckDB would rename the column); names that do not fit
// the statement are cut from the end with the truncation line.
int db_build_value_serve_table(Db* db, Arena* arena, const char* user_id, const char* asset_id,
                               const char* scope_label);
