// db_query_map_value_prefs: per-map, per-user preferences about named cell values: the
// display-value keys (`map_display_value_keys`), the value-preset keys (`map_value_presets`,
// read only), the display-keys-initialised flag (`map_value_view_meta`) and the object
// presets (`map_object_presets`).
// Owns nothing; lists live in the caller's arena. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct Arena;
struct Db;

struct DbMapKeyListReq {
    const char* user_id;
    const char* map_id;
};
struct DbMapKeyText {
    char* text;
    uint64_t len;
};
struct DbMapKeyList {
    DbMapKeyText* keys;
    uint64_t count;
};
struct DbMapKeyReq {
    const char* user_id;
    const char* map_id;
    const char* key;
};
struct DbMapKeysReq {
    const char* user_id;
    const char* map_id;
    const char* const* keys;
    uint32_t count;
};
struct DbMapValueViewMetaReq {
    const char* user_id;
    const char* map_id;
    uint8_t display_keys_initialized;
};
struct MapObjectPreset {
    char* object_label;
    uint64_t object_label_len;
    char* value_name;
    uint64_t value_name_len;
    uint8_t value_kind;
};
struct MapObjectPresetList {
    MapObjectPreset* items;
    uint64_t count;
};
enum { MAP_OBJECT_PRESET_OP_DELETE_LABEL = 1 };
struct MapObjectPresetOp {
    uint8_t op;  // 1 deletes every row of the label, anything else upserts one row
    const char* object_label;
    const char* value_name;
    uint8_t value_kind;
};
struct DbMapObjectPresetOpsReq {
    const char* user_id;
    const char* map_id;
    const MapObjectPresetOp* ops;
    uint32_t count;
};

// The statement pairs of the key tables (count, then ordered select) and their writes.
extern const char MVP_DISPLAY_KEYS_COUNT_SQL[];
extern const char MVP_DISPLAY_KEYS_SELECT_SQL[];
extern const char MVP_VALUE_PRESETS_COUNT_SQL[];
extern const char MVP_VALUE_PRESETS_SELECT_SQL[];
extern const char MVP_DISPLAY_KEY_ADD_SQL[];
extern const char MVP_DISPLAY_KEY_REMOVE_SQL[];

// All: 0, -1 database, -2 a missing field or a user id that is not an id. NULL arguments are
// fatal. Lists stop quietly at a failing step and return what they read.
int mvp_list_keys(Db* db, Arena* arena, const char* count_sql, const char* select_sql, const DbMapKeyListReq* req,
                  DbMapKeyList* out);
int mvp_key_op(Db* db, Arena* arena, const char* sql, const DbMapKeyReq* req);
// All or nothing; an empty key gives -2 with none stored.
int db_set_map_display_value_keys_bulk(Db* db, Arena* arena, const DbMapKeysReq* req, uint8_t* out);
int db_get_map_value_view_meta(Db* db, Arena* arena, const DbMapKeyListReq* req, uint8_t* out);
int db_set_map_value_view_meta(Db* db, Arena* arena, const DbMapValueViewMetaReq* req, uint8_t* out);
int db_list_map_object_presets(Db* db, Arena* arena, const DbMapKeyListReq* req, MapObjectPresetList* out);
// All or nothing: an empty label gives -2 with the batch undone.
int db_apply_map_object_preset_ops(Db* db, Arena* arena, const DbMapObjectPresetOpsReq* req, uint8_t* out);
