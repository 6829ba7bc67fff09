/*
 * Loads key-binding rows from SQLite into a table the caller indexes by action id, and writes
 * single rows back. Both functions keep their prepared statement in a thread-local handle that
 * outlives the call, so each resets it once it has stepped it.
 */
#include "queries/db_query_keybindings.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>

OS_FATAL_MODULE(db_query_keybindings, "app/src/queries/db_query_keybindings.cpp")

int db_keybindings_load_all(Db* db, KeyBinding* out, int cap)
{
    OS_CHECK(db_query_keybindings_fatal, db, "db_keybindings_load_all: db is NULL");
    OS_CHECK(db_query_keybindings_fatal, out, "db_keybindings_load_all: out is NULL");
    OS_CHECK(db_query_keybindings_fatal, cap > 0, "db_keybindings_load_all: out_cap must be > 0");
    static thread_local sqlite3_stmt* s_load;
    if (db_stmt(db, &s_load, "SELECT id, keycode, mods FROM keybindings;") != 0) return -1;
    int rc;
    while ((rc = sqlite3_step(s_load)) == SQLITE_ROW) {
        int id = sqlite3_column_int(s_load, 0);
        // The id is used directly as an index, so this test keeps writes inside `out`: with cap
        // 40, ids 0 to 39 are applied and a row with id 40 is passed over.
        if (id < 0 || id >= cap) continue;
        // The upsert stores whole ints, so narrowing happens here: a stored 65601 (0x10041)
        // becomes 65, and -1 becomes 65535.
        out[id].keycode = (uint16_t)(sqlite3_column_int64(s_load, 1) & 0xFFFF);
        out[id].mods = (uint16_t)(sqlite3_column_int64(s_load, 2) & 0xFFFF);
    }
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_keybindings_load_all: step failed: %s\n", db_errmsg(db));
        sqlite3_reset(s_load);
        return -1;
    }
    sqlite3_reset(s_load);
    return 0;
}

int db_keybindings_upsert(Db* db, int id, int keycode, int mods)
{
    OS_CHECK(db_query_keybindings_fatal, db, "db_keybindings_upsert: db is NULL");
    OS_CHECK(db_query_keybindings_fatal, id >= 0, "db_keybindings_upsert: negative id");
    static thread_local sqlite3_stmt* s_upsert;
    if (db_stmt(db, &s_upsert, "INSERT OR REPLACE INTO keybindings (id, keycode, mods) VALUES (?, ?, ?);") != 0)
        return -1;
    sqlite3_bind_int(s_upsert, 1, id);
    sqlite3_bind_int(s_upsert, 2, keycode);
    sqlite3_bind_int(s_upsert, 3, mods);
    int rc = sqlite3_step(s_upsert);
    if (rc != SQLITE_DONE) fprintf(stderr, "db_keybindings_upsert: step failed: %s\n", db_errmsg(db));
    sqlite3_reset(s_upsert);
    return rc == SQLITE_DONE ? 0 : -1;
}
