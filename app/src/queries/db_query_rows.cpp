#include "queries/db_query_rows.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_attachments.h"
#include "storage/qel_db.h"

#include <sqlite3.h>
#include <string.h>

OS_FATAL_MODULE(db_query_rows, "app/src/queries/db_query_rows.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_rows_fatal, cond, msg)

char* db_col_text(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len)
{
    CHECK(arena && st, "db_col_text: argument is NULL");
    const unsigned char* v = sqlite3_column_text(st, col);
    if (out_len) *out_len = 0;
    if (!v) return nullptr;
    size_t n = (size_t)sqlite3_column_bytes(st, col);
    char* out = (char*)arena_alloc(arena, n + 1);
    memcpy(out, v, n);
    out[n] = 0;
    if (out_len) *out_len = n;
    return out;
}

char* db_col_text_or_empty(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len)
{
    char* t = db_col_text(arena, st, col, out_len);
    if (t) return t;
    t = (char*)arena_alloc(arena, 1);
    t[0] = 0;
    return t;
}

int db_col_id(sqlite3_stmt* st, int col, uint8_t out[16])
{
    CHECK(st, "db_col_id: stmt is NULL");
    const char* v = (const char*)sqlite3_column_text(st, col);
    if (!v || db_uuid_from_str(v, out) != 0) return -6;
    return 0;
}

int db_bind_text_or_empty(sqlite3_stmt* st, int col, const char* text)
{
    CHECK(st, "db_bind_text_or_empty: stmt is NULL");
    return sqlite3_bind_text(st, col, text ? text : "", -1, SQLITE_TRANSIENT);
}

int db_owned_files_collect(Arena* arena, DbOwnedFiles* files, sqlite3_stmt* st)
{
    CHECK(arena && files && st, "db_owned_files_collect: argument is NULL");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(st, 0);
        if (!id || strlen(id) != 36) continue;
        if (files->count == files->cap) {
            uint32_t cap = files->cap ? files->cap * 2 : 8;
            char(*grown)[37] = (char(*)[37])arena_alloc(arena, (size_t)cap * 37);
            if (files->count) memcpy(grown, files->ids, (size_t)files->count * 37);
            files->ids = grown;
            files->cap = cap;
        }
        memcpy(files->ids[files->count++], id, 37);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

void db_owned_files_unlink(Db* db, const DbOwnedFiles* files)
{
    CHECK(db && files, "db_owned_files_unlink: argument is NULL");
    for (uint32_t i = 0; i < files->count; i++) db_attachment_unlink_blob(db, files->ids[i]);
}
