/*
 * Keeps two stb_ds arrays of DataFile records, the local user's files and a mirror of a host's
 * files, and routes lookups to one of them by the workspace being viewed. The local array is
 * thrown away and rebuilt from database rows, while the mirror changes one record at a time and is
 * sorted again after each upsert. A delete or the making of a map asset writes to the database
 * first and rebuilds the local array only on success. Adding a column leaves that rebuild to a
 * separate call. The rebuild and the changes use different arenas, so a change can still read its
 * own results after the rebuild has reset the other one.
 */
#include "panels/files.h"

#include "collab/net.h"
#include "core/arena.h"
#include "editors/assets.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "storage/db_file_records.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(files, "app/src/panels/files.cpp")

#define CHECK(cond, msg) OS_CHECK(files_fatal, cond, msg)

static struct {
    DataFile* local;  // stb_ds arrays
    DataFile* host;
    // The rebuild's rows. Not the frame arena: the "Data" button rebuilds while panels draw
    // from frame-arena memory.
    Arena scratch;
    // The changes' scratch, emptied at the start of each: a change rebuilds the registry, which
    // empties the rebuild's scratch.
    Arena ops_scratch;
} s_files;

// ---- Local registry -------------------------------------------------------------------------

DataFile* add_new_file(void)
{
    DataFile blank;
    memset(&blank, 0, sizeof blank);
    // The append may move the whole array, so pointers returned by earlier calls can go stale
    // here.
    arrput(s_files.local, blank);
    CHECK(arrlen(s_files.local) > 0, "add_new_file: arrput failed");
    return &s_files.local[arrlen(s_files.local) - 1];
}

// Keeps the first 64 named columns; the stored type reads as text unless it is 1 or 2.
static bool files__keep_column(void* user, const char* name, int32_t type)
{
    DataFile* f = (DataFile*)user;
    // An unnamed column takes no slot, and true lets the reading go on.
    if (!name || !name[0]) return true;
    DataFileColumn* c = &f->columns[f->column_count++];
    snprintf(c->name, sizeof c->name, "%s", name);
    c->type = type == 1 || type == 2 ? type : 0;
    // Turns false once the 64th slot is filled, when the count goes from 63 to 64. The write above
    // has no bounds test of its own, so the caller must stop at the first false.
    return f->column_count < DATA_FILE_COLUMNS_MAX;
}

void clear_and_get_all_files(void)
{
    G3Context* ctx = g3_context();
    // 1-2.
    arena_reset(&s_files.scratch);
    DbFileList list = {};
    DbUserReq req = {ctx->local_user_id};
    // Having no database counts as a failed listing: rc is -1, and the registry is emptied and
    // left so.
    int rc = ctx->db ? db_get_all_files(ctx->db, &s_files.scratch, &req, &list) : -1;
    // 3. Whatever the listing returned.
    arrfree(s_files.local);
    // 4.
    if (rc != 0) {
        fprintf(stderr, "clear_and_get_all_files: db_get_all_files failed (%d)\n", rc);
        return;
    }
    // 5. Room for all rows at once: the records are large and regrowth would copy them.
    arrsetcap(s_files.local, list.count);
    for (uint64_t i = 0; i < list.count; i++) {
        const DbFileInfo* row = &list.items[i];
        // Used only until the next turn of the loop, whose append could move the record.
        DataFile* f = add_new_file();
        uuid_set(f->id, db_uuid_to_str(&s_files.scratch, row->id));
        Text name = create_text_from_char_string(row->filename ? row->filename : "");
        text_set(&f->name, &name);
        f->size = row->file_size_bytes;
        // A missing date leaves the zero-filled field as an empty string.
        if (row->updated_at) snprintf(f->updated_at, sizeof f->updated_at, "%s", row->updated_at);
        (void)db_asset_columns_read(ctx->db, f->id, files__keep_column, f);
    }
}

DataFile* files_local(void) { return s_files.local; }

// ---- Lookup ---------------------------------------------------------------------------------

// Equal when both are the same valid id.
static bool files__same_id(const char* a, const char* b)
{
    // Only the first id is tested, since a second one that matches it over UUID_TEXT_SIZE is the
    // same text. Two equal but invalid ids therefore do not match.
    return uuid_is_valid(a) && strncmp(a, b, UUID_TEXT_SIZE) == 0;
}

DataFile* get_file(const char* id)
{
    CHECK(id, "get_file: id is NULL");
    if (uuid_is_none(id)) return nullptr;
    // The same id can be found in one workspace and be unknown in the other, because only the
    // registry of the viewed one is searched. An empty registry is a null array of length 0, and
    // the loop is skipped.
    DataFile* reg = g3_context()->viewing_host_workspace ? s_files.host : s_files.local;
    for (int64_t i = 0; i < arrlen(reg); i++)
        if (files__same_id(reg[i].id, id)) return &reg[i];
    return nullptr;
}

// A null argument gives 0 here and never reaches the fatal check in get_file. As 0 is also the
// type of text, a caller cannot tell an unknown column from a text one. Names must match in every
// byte, including case.
int32_t files_column_type(const char* file_id, const char* column_name)
{
    if (!file_id || !column_name) return 0;
    const DataFile* f = get_file(file_id);
    if (!f) return 0;
    for (int32_t i = 0; i < f->column_count; i++)
        if (strcmp(f->columns[i].name, column_name) == 0) return f->columns[i].type;
    return 0;
}

void files_register_hooks(void)
{
    // Plain assignments of function pointers, so calling this again changes nothing.
    g_assets_hooks.file_column_type = files_column_type;
    g_assets_hooks.asset_has_column = assets_asset_has_column;
    g_assets_hooks.cell_add_column = assets_cell_add_column;
    g_assets_hooks.create_empty_map_asset = assets_create_empty_map_asset;
    g_assets_hooks.file_columns_changed = assets_file_columns_changed;
    // A participant that leaves its host keeps none of the host's files.
    g_net_file_hooks.client_mirror_clear = files_host_free;
}

int compare_files_newest_first(const void* a, const void* b)
{
    const DataFile* fa = (const DataFile*)a;
    const DataFile* fb = (const DataFile*)b;
    // The arguments are swapped to put the later text first: with a at "2024-05-02" and b at
    // "2024-05-01" the result is negative and a leads. An empty date is less than any other text
    // and so sorts last.
    int newer = strncmp(fb->updated_at, fa->updated_at, DATA_FILE_UPDATED_AT_CAP);
    if (newer != 0) return newer;
    return strcmp(fa->name.buffer, fb->name.buffer);
}

// ---- Host mirror ----------------------------------------------------------------------------

DataFile* files_host_upsert(const DataFile* file)
{
    CHECK(file, "files_host_upsert: file is NULL");
    if (!uuid_is_valid(file->id)) return nullptr;
    bool found = false;
    for (int64_t i = 0; i < arrlen(s_files.host) && !found; i++) {
        if (files__same_id(s_files.host[i].id, file->id)) {
            // Copies the whole record, columns included, so the mirror does not depend on the
            // caller's record afterwards.
            s_files.host[i] = *file;
            found = true;
        }
    }
    if (!found) arrput(s_files.host, *file);
    // Needed after a replacement too, since the new updated_at or name may belong at another
    // place.
    qsort(s_files.host, (size_t)arrlen(s_files.host), sizeof *s_files.host, compare_files_newest_first);
    // The sort has moved records about, so the slot found or appended above may now hold another
    // file. The id is looked up again to return the right one.
    for (int64_t i = 0; i < arrlen(s_files.host); i++)
        if (files__same_id(s_files.host[i].id, file->id)) return &s_files.host[i];
    return nullptr;
}

bool files_host_remove(const char* id)
{
    CHECK(id, "files_host_remove: id is NULL");
    for (int64_t i = 0; i < arrlen(s_files.host); i++) {
        if (files__same_id(s_files.host[i].id, id)) {
            // arrdel shifts the later records down by one, which keeps the sorted order without a
            // new sort. Pointers to those records now show their neighbours.
            arrdel(s_files.host, i);
            return true;
        }
    }
    return false;
}

// arrfree also sets the array pointer to null, so emptying an empty mirror does no harm and the
// next upsert starts afresh.
void files_host_free(void) { arrfree(s_files.host); }

DataFile* files_host(void) { return s_files.host; }

void files_shutdown(void)
{
    arrfree(s_files.local);
    arrfree(s_files.host);
    arena_free(&s_files.scratch);
    arena_free(&s_files.ops_scratch);
}

// ---- Changes to the local data files ----------------------------------------------------------

static Arena* files__ops_scratch(void)
{
    // Whatever an earlier change still held in this arena ends here, so a change calls this once,
    // before its first storage call.
    arena_reset(&s_files.ops_scratch);
    return &s_files.ops_scratch;
}

bool assets_delete_local_file(const char* entity_id)
{
    CHECK(entity_id, "assets_delete_local_file: id NULL");
    G3Context* ctx = g3_context();
    uint8_t raw[16];
    // The text id has to parse into 16 raw bytes before the database is asked.
    if (!ctx->db || db_uuid_from_str(entity_id, raw) != 0) return false;
    DbIdReq req = {};
    req.user_id = ctx->local_user_id;
    memcpy(req.id, raw, sizeof raw);
    DbDeletedMaps deleted = {};
    // A refusal returns before the open maps or the registry are touched.
    if (db_delete_file(ctx->db, files__ops_scratch(), &req, &deleted) != 0) return false;
    if (deleted.count > 0) {
        MapCascadePair* list = nullptr;
        for (uint64_t i = 0; i < deleted.count; i++) {
            MapCascadePair p;
            // Workspace and map ids stay in their raw 16-byte form, copied out of the storage
            // result into the pairs the cascade takes.
            memcpy(p.workspace_id, deleted.items[i].workspace_id, 16);
            memcpy(p.map_id, deleted.items[i].map_id, 16);
            arrput(list, p);
        }
        map_delete_cascade_apply(ctx, list);
    }
    // Runs whether or not maps were deleted, because the file itself is gone from the listing.
    clear_and_get_all_files();
    return true;
}

// ---- Authored maps ---------------------------------------------------------------------------

bool assets_create_empty_map_asset(const char* name, const char* row_attr, const char* col_attr, char* out_id)
{
    // The name, row attribute and output must not be null. col_attr is not checked here and is
    // handed to the storage layer as it came.
    CHECK(name, "assets_create_empty_map_asset: name NULL");
    CHECK(row_attr, "assets_create_empty_map_asset: row_attr NULL");
    CHECK(out_id, "assets_create_empty_map_asset: out NULL");
    G3Context* ctx = g3_context();
    if (!ctx->db) return false;
    // The storage layer takes empty names for our bug; here they come from users.
    if (!name[0] || !row_attr[0]) return false;
    Arena* arena = files__ops_scratch();
    uint8_t id[16];
    int rc = db_create_empty_asset(ctx->db, arena, ctx->local_user_id, name, row_attr, col_attr, id);
    if (rc != 0) {
        fprintf(stderr, "assets_create_empty_map_asset: rc=%d\n", rc);
        return false;
    }
    char id_text[ASSET_META_ID_TEXT_CAP];
    snprintf(id_text, sizeof id_text, "%s", db_uuid_to_str(arena, id));
    // Copies the full ASSET_META_ID_TEXT_CAP bytes whatever the length of the text, so out_id must
    // have that much room. It is written only on success.
    memcpy(out_id, id_text, sizeof id_text);
    // Rebuilt before the broadcast, so the local registry is already up to date when the new id is
    // announced.
    clear_and_get_all_files();
    net_asset_meta_host_broadcast_create(0, id_text);
    return true;
}

bool assets_cell_add_column(const char* file_id, const char* column, int32_t column_type)
{
    CHECK(file_id, "assets_cell_add_column: file_id NULL");
    CHECK(column, "assets_cell_add_column: column NULL");
    Db* db = g3_context()->db;
    if (!db || !column[0]) return false;
    // The cell column comes first and its type is registered second. If registering fails the
    // result is false, but the first step is not taken back here. The local registry is not
    // rebuilt either, which assets_file_columns_changed does.
    if (db_cell_add_column(db, file_id, column) != 0) return false;
    if (db_register_asset_column(db, file_id, column, column_type) != 0) return false;
    // The column is stored either way; a serve table that did not rebuild is rebuilt by the next edit.
    int rc = db_build_serve_table(db, file_id);
    if (rc != 0) fprintf(stderr, "assets_cell_add_column: db_build_serve_table rc=%d\n", rc);
    return true;
}

void assets_file_columns_changed(const char* file_id)
{
    CHECK(file_id, "assets_file_columns_changed: file_id NULL");
    clear_and_get_all_files();
    net_asset_meta_host_broadcast_create(0, file_id);
}

bool assets_asset_has_column(const char* file_id, const char* column)
{
    CHECK(file_id, "assets_asset_has_column: file_id NULL");
    CHECK(column, "assets_asset_has_column: column NULL");
    Db* db = g3_context()->db;
    // When the answer cannot be had, without a database or after a failed query, the column is
    // reported as present. A false result thus means that the database really answered no.
    if (!db) return true;
    uint8_t found = 0;
    if (db_asset_has_column(db, file_id, column, &found) != 0) return true;
    return found != 0;
}
