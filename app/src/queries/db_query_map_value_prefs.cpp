/*
 * Reads and writes the per-user, per-map value settings kept in SQLite: display keys, value
 * presets, object presets and one initialized flag. Calls share one path: get a thread-local
 * statement through db_stmt, bind the user and map as parameters 1 and 2, step, then reset so the
 * statement can run again. Lists count first, size an arena array from that count, then fill it
 * with a second statement. Batches run their single-item helper inside one transaction and stop at
 * the first failure. Results are 0 for success, -2 for unusable input and -1 for a database
 * failure.
 */
#include "queries/db_query_map_value_prefs.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_rows.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_map_value_prefs, "app/src/queries/db_query_map_value_prefs.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_map_value_prefs_fatal, cond, msg)

const char MVP_DISPLAY_KEYS_COUNT_SQL[] = "SELECT COUNT(*) FROM map_display_value_keys WHERE user_id = ? AND map_id = ?;";
// The order of the placeholders is a contract for all six texts: user id first, map id second and,
// in the add and remove texts, the key third. The bind helper and mvp_key_op rely on these
// positions.
const char MVP_DISPLAY_KEYS_SELECT_SQL[] =
    "SELECT kv_key FROM map_display_value_keys WHERE user_id = ? AND map_id = ? ORDER BY kv_key ASC;";
const char MVP_VALUE_PRESETS_COUNT_SQL[] = "SELECT COUNT(*) FROM map_value_presets WHERE user_id = ? AND map_id = ?;";
const char MVP_VALUE_PRESETS_SELECT_SQL[] =
    "SELECT kv_key FROM map_value_presets WHERE user_id = ? AND map_id = ? ORDER BY kv_key ASC;";
// OR IGNORE turns a key that is already stored into a successful no-op, so adding the same key
// twice reports success both times.
const char MVP_DISPLAY_KEY_ADD_SQL[] = "INSERT OR IGNORE INTO map_display_value_keys (user_id, map_id, kv_key) VALUES (?, ?, ?);";
const char MVP_DISPLAY_KEY_REMOVE_SQL[] =
    "DELETE FROM map_display_value_keys WHERE user_id = ? AND map_id = ? AND kv_key = ?;";

// A statement per text, prepared on first use: the key functions take their texts from the
// caller, so each known text has its own slot.
static sqlite3_stmt** db_query_map_value_prefs__slot(const char* sql)
{
    // slots and texts are parallel: index i of one belongs to index i of the other. A new
    // key-table text needs both arrays and the loop bound extended. The slots are per thread, so a
    // prepared statement is not shared between threads.
    static thread_local sqlite3_stmt* slots[6];
    const char* const texts[6] = {MVP_DISPLAY_KEYS_COUNT_SQL,  MVP_DISPLAY_KEYS_SELECT_SQL, MVP_VALUE_PRESETS_COUNT_SQL,
                                  MVP_VALUE_PRESETS_SELECT_SQL, MVP_DISPLAY_KEY_ADD_SQL,     MVP_DISPLAY_KEY_REMOVE_SQL};
    // The pointer test settles the usual case of a caller passing one of the constants; strcmp
    // also accepts an equal text stored at another address.
    for (int i = 0; i < 6; i++)
        if (sql == texts[i] || strcmp(sql, texts[i]) == 0) return &slots[i];
    CHECK(false, "mvp: statement text is not one of the key tables'");
    return nullptr;
}

// Binds the canonical user id (1) and the map id (2); -2 when either is missing or the user
// id is not an id.
static int db_query_map_value_prefs__bind_user_map(Arena* arena, sqlite3_stmt* st, const char* user_id,
                                                   const char* map_id)
{
    char user[UUID_TEXT_SIZE];
    if (!user_id || !map_id || db_user_id_text(arena, user_id, user) != 0) return -2;
    // SQLITE_TRANSIENT makes SQLite take its own copy. That is required here because `user` is a
    // stack buffer that is gone when this function returns, before the caller steps the statement.
    if (sqlite3_bind_text(st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, map_id, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    return 0;
}

// Runs a bound count statement: the count, or -1 when no row came back.
static int64_t db_query_map_value_prefs__count(sqlite3_stmt* st)
{
    // The column is read before the reset because the row's values are no longer available
    // afterwards. COUNT(*) gives a row even when nothing matches, so 0 means an empty list and -1
    // means the step failed.
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return n;
}

// Lists the keys of whichever table the two texts name. They must be a count and a select over the
// same table, since the first sizes the array that the second fills. An empty table returns 0 with
// null keys and count 0, without running the select.
int mvp_list_keys(Db* db, Arena* arena, const char* count_sql, const char* select_sql, const DbMapKeyListReq* req,
                  DbMapKeyList* out)
{
    CHECK(db, "mvp_list_keys: db is NULL");
    CHECK(arena, "mvp_list_keys: arena is NULL");
    CHECK(out, "mvp_list_keys: out is NULL");
    CHECK(req && count_sql && select_sql, "mvp_list_keys: req is NULL");
    out->keys = nullptr;
    out->count = 0;
    sqlite3_stmt** cs = db_query_map_value_prefs__slot(count_sql);
    if (db_stmt(db, cs, count_sql) != 0) return -1;
    int rc = db_query_map_value_prefs__bind_user_map(arena, *cs, req->user_id, req->map_id);
    if (rc != 0) return rc;
    int64_t count = db_query_map_value_prefs__count(*cs);
    if (count < 0) return -1;
    if (count == 0) return 0;
    sqlite3_stmt** ss = db_query_map_value_prefs__slot(select_sql);
    if (db_stmt(db, ss, select_sql) != 0) return -1;
    if ((rc = db_query_map_value_prefs__bind_user_map(arena, *ss, req->user_id, req->map_id)) != 0) return rc;
    out->keys = (DbMapKeyText*)arena_alloc(arena, (size_t)count * sizeof(DbMapKeyText));
    int64_t n = 0;
    // The count and the select are separate statements, so the rows may change in between. The `n
    // < count` bound keeps added rows from running past the array, and out->count takes the rows
    // actually read: with a count of 3 and only 2 rows left, the caller sees 2.
    while (n < count && sqlite3_step(*ss) == SQLITE_ROW) {
        out->keys[n].text = db_col_text_or_empty(arena, *ss, 0, &out->keys[n].len);
        n++;
    }
    sqlite3_reset(*ss);
    out->count = (uint64_t)n;
    return 0;
}

// Runs the add or the remove text for one key; both take the key as parameter 3. A missing or
// empty key is refused with -2 before any statement is prepared.
int mvp_key_op(Db* db, Arena* arena, const char* sql, const DbMapKeyReq* req)
{
    CHECK(db, "mvp_key_op: db is NULL");
    CHECK(arena, "mvp_key_op: arena is NULL");
    CHECK(req, "mvp_key_op: req is NULL");
    CHECK(sql, "mvp_key_op: sql is NULL");
    if (!req->key || !req->key[0]) return -2;
    sqlite3_stmt** st = db_query_map_value_prefs__slot(sql);
    if (db_stmt(db, st, sql) != 0) return -1;
    int rc = db_query_map_value_prefs__bind_user_map(arena, *st, req->user_id, req->map_id);
    if (rc != 0) return rc;
    if (sqlite3_bind_text(*st, 3, req->key, -1, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    rc = sqlite3_step(*st);
    sqlite3_reset(*st);
    // SQLITE_DONE says the statement ran, not that a row changed: removing a key that is not
    // stored also returns 0.
    return rc == SQLITE_DONE ? 0 : -1;
}

// Adds the listed keys in one transaction. Nothing is deleted, so stored keys absent from the list
// remain. `out` becomes 1 only after the transaction has finished successfully, or at once for an
// empty list, which needs neither a key array nor a transaction.
int db_set_map_display_value_keys_bulk(Db* db, Arena* arena, const DbMapKeysReq* req, uint8_t* out)
{
    CHECK(db, "db_set_map_display_value_keys_bulk: db is NULL");
    CHECK(arena, "db_set_map_display_value_keys_bulk: arena is NULL");
    CHECK(req, "db_set_map_display_value_keys_bulk: req is NULL");
    CHECK(out, "db_set_map_display_value_keys_bulk: out is NULL");
    *out = 0;
    if (!req->user_id || !req->map_id) return -2;
    if (req->count == 0) {
        *out = 1;
        return 0;
    }
    if (!req->keys) return -2;
    // The depth must be taken before db_tx_begin, because db_tx_finish is given the depth this
    // call started from; the caller may already be inside a transaction.
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < req->count && rc == 0; i++) {
        DbMapKeyReq one = {req->user_id, req->map_id, req->keys[i]};
        rc = mvp_key_op(db, arena, MVP_DISPLAY_KEY_ADD_SQL, &one);
    }
    // A failure from a key wins over the generic one: an empty key in the list comes back as -2,
    // while a failed finish after good keys comes back as -1.
    if (db_tx_finish(db, rc, depth) != 0) return rc != 0 ? rc : -1;
    *out = 1;
    return 0;
}

int db_get_map_value_view_meta(Db* db, Arena* arena, const DbMapKeyListReq* req, uint8_t* out)
{
    CHECK(db, "db_get_map_value_view_meta: db is NULL");
    CHECK(arena, "db_get_map_value_view_meta: arena is NULL");
    CHECK(req, "db_get_map_value_view_meta: req is NULL");
    CHECK(out, "db_get_map_value_view_meta: out is NULL");
    *out = 0;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT display_keys_initialized FROM map_value_view_meta WHERE user_id = ? AND map_id = ?;") !=
        0)
        return -1;
    int rc = db_query_map_value_prefs__bind_user_map(arena, st, req->user_id, req->map_id);
    if (rc != 0) return rc;
    // No stored row leaves `out` at 0, the same answer as a stored 0. Any nonzero stored value is
    // reported as 1.
    if (sqlite3_step(st) == SQLITE_ROW) *out = sqlite3_column_int64(st, 0) != 0 ? 1 : 0;
    sqlite3_reset(st);
    return 0;
}

// Inserts the flag or overwrites the existing one, so there is one row per user and map. The ON
// CONFLICT target needs a unique constraint on (user_id, map_id).
int db_set_map_value_view_meta(Db* db, Arena* arena, const DbMapValueViewMetaReq* req, uint8_t* out)
{
    CHECK(db, "db_set_map_value_view_meta: db is NULL");
    CHECK(arena, "db_set_map_value_view_meta: arena is NULL");
    CHECK(req, "db_set_map_value_view_meta: req is NULL");
    CHECK(out, "db_set_map_value_view_meta: out is NULL");
    *out = 0;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT INTO map_value_view_meta (user_id, map_id, display_keys_initialized) VALUES (?, ?, ?) ON "
                "CONFLICT(user_id, map_id) DO UPDATE SET display_keys_initialized = "
                "excluded.display_keys_initialized;") != 0)
        return -1;
    int rc = db_query_map_value_prefs__bind_user_map(arena, st, req->user_id, req->map_id);
    if (rc != 0) return rc;
    if (sqlite3_bind_int64(st, 3, req->display_keys_initialized) != SQLITE_OK) return -1;
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return -1;
    *out = 1;
    return 0;
}

// Uses the same count-then-select scheme as mvp_list_keys, ordered by label and then value name,
// so the presets of one label come out next to each other.
int db_list_map_object_presets(Db* db, Arena* arena, const DbMapKeyListReq* req, MapObjectPresetList* out)
{
    CHECK(db, "db_list_map_object_presets: db is NULL");
    CHECK(arena, "db_list_map_object_presets: arena is NULL");
    CHECK(req, "db_list_map_object_presets: req is NULL");
    CHECK(out, "db_list_map_object_presets: out is NULL");
    out->items = nullptr;
    out->count = 0;
    static thread_local sqlite3_stmt* count_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM map_object_presets WHERE user_id = ? AND map_id = ?;") != 0)
        return -1;
    int rc = db_query_map_value_prefs__bind_user_map(arena, count_st, req->user_id, req->map_id);
    if (rc != 0) return rc;
    int64_t count = db_query_map_value_prefs__count(count_st);
    if (count < 0) return -1;
    if (count == 0) return 0;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT object_label, value_name, value_kind FROM map_object_presets WHERE user_id = ? AND map_id = ? "
                "ORDER BY object_label ASC, value_name ASC;") != 0)
        return -1;
    if ((rc = db_query_map_value_prefs__bind_user_map(arena, st, req->user_id, req->map_id)) != 0) return rc;
    out->items = (MapObjectPreset*)arena_alloc(arena, (size_t)count * sizeof(MapObjectPreset));
    int64_t n = 0;
    while (n < count && sqlite3_step(st) == SQLITE_ROW) {
        MapObjectPreset* p = &out->items[n++];
        p->object_label = db_col_text_or_empty(arena, st, 0, &p->object_label_len);
        p->value_name = db_col_text_or_empty(arena, st, 1, &p->value_name_len);
        p->value_kind = (uint8_t)sqlite3_column_int64(st, 2);
    }
    sqlite3_reset(st);
    out->count = (uint64_t)n;
    return 0;
}

// Applies one operation. Delete removes every preset of the label, whatever its value name; any
// other op code is treated as an upsert of one (label, value name) pair, where an existing pair
// only gets its value_kind replaced.
static int db_query_map_value_prefs__preset_op(Db* db, Arena* arena, const DbMapObjectPresetOpsReq* req,
                                               const MapObjectPresetOp* op)
{
    if (!op->object_label || !op->object_label[0]) return -2;
    static thread_local sqlite3_stmt* del_st;
    static thread_local sqlite3_stmt* up_st;
    sqlite3_stmt* st;
    if (op->op == MAP_OBJECT_PRESET_OP_DELETE_LABEL) {
        if (db_stmt(db, &del_st, "DELETE FROM map_object_presets WHERE user_id = ? AND map_id = ? AND object_label = ?;") !=
            0)
            return -1;
        st = del_st;
    } else {
        if (db_stmt(db, &up_st,
                    "INSERT INTO map_object_presets (user_id, map_id, object_label, value_name, value_kind) VALUES (?, "
                    "?, ?, ?, ?) ON CONFLICT(user_id, map_id, object_label, value_name) DO UPDATE SET value_kind = "
                    "excluded.value_kind;") != 0)
            return -1;
        st = up_st;
    }
    int rc = db_query_map_value_prefs__bind_user_map(arena, st, req->user_id, req->map_id);
    if (rc != 0) return rc;
    bool ok = sqlite3_bind_text(st, 3, op->object_label, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    // The delete text has just three placeholders, so binding 4 or 5 on it would fail with a range
    // error and turn the delete into -1.
    if (op->op != MAP_OBJECT_PRESET_OP_DELETE_LABEL) {
        ok = ok && db_bind_text_or_empty(st, 4, op->value_name) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, 5, op->value_kind) == SQLITE_OK;
    }
    if (!ok) return -1;
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

// Operations run in array order, and order matters: an upsert of a label followed by its delete
// leaves no preset, while the reverse leaves the new one. With count 0, `ops` may be null and the
// call still succeeds through an empty transaction.
int db_apply_map_object_preset_ops(Db* db, Arena* arena, const DbMapObjectPresetOpsReq* req, uint8_t* out)
{
    CHECK(db, "db_apply_map_object_preset_ops: db is NULL");
    CHECK(arena, "db_apply_map_object_preset_ops: arena is NULL");
    CHECK(req, "db_apply_map_object_preset_ops: req is NULL");
    CHECK(out, "db_apply_map_object_preset_ops: out is NULL");
    *out = 0;
    if (!req->user_id || !req->map_id || (req->count > 0 && !req->ops)) return -2;
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < req->count && rc == 0; i++) rc = db_query_map_value_prefs__preset_op(db, arena, req, &req->ops[i]);
    if (db_tx_finish(db, rc, depth) != 0) return rc != 0 ? rc : -1;
    *out = 1;
    return 0;
}
