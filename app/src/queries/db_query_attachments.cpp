/*
 * Keeps an attachment's bytes in a file and its description in a `cell_contents` row, and makes
 * the two change together. An upload goes from a checked request to a flushed temporary file, then
 * inside one transaction to a rename, a row upsert and a note of which file to drop when the
 * transaction ends. Reading runs the other way: the row yields a file name, and a path is built
 * from it. A stored name counts as a row's own when it starts with the row's id and passes
 * att_file_name_valid. Files that an interrupted upload leaves behind are collected by the
 * start-up sweep, which asks the same rows.
 */
#include "queries/db_query_attachments.h"

#include "core/app_string.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_rows.h"
#include "storage/db_datadir.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(db_query_attachments, "app/src/queries/db_query_attachments.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_attachments_fatal, cond, msg)

// ---- Names -----------------------------------------------------------------------------------

const char* att_mime_from_name(const char* file_name)
{
    static const struct {
        const char* ext;
        const char* mime;
    } table[] = {
        {"pdf", "application/pdf"}, {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},       {"txt", "text/plain"}, {"json", "application/json"}, {"csv", "text/csv"},
    };
    // The last dot decides: "scan.PDF" gives application/pdf, while "a.pdf.gz" looks up "gz" and
    // falls through to octet-stream. A NULL name, a name without a dot and one ending in a dot
    // take the same fallback.
    const char* dot = file_name ? strrchr(file_name, '.') : nullptr;
    if (dot && dot[1])
        for (const auto& e : table)
            if (strcasecmp(dot + 1, e.ext) == 0) return e.mime;
    return "application/octet-stream";
}

static int db_query_attachments__fmt(char* buf, size_t cap, const char* fmt, const char* dir, const char* id)
{
    // A NULL id selects the one-argument form, so `fmt` must then hold a single %s; with an id it
    // must hold two, the folder first.
    int n = id ? snprintf(buf, cap, fmt, dir, id) : snprintf(buf, cap, fmt, dir);
    // snprintf returns the length it wanted, without the NUL, so a result equal to `cap` is
    // already cut short: with a cap of 576, 575 characters fit and 576 give -2.
    return n > 0 && (size_t)n < cap ? 0 : -2;
}

int att_path(Db* db, const char* id_str, char* buf)
{
    CHECK(db, "att_path: db is NULL");
    CHECK(id_str, "att_path: id_str is NULL");
    CHECK(buf, "att_path: buf is NULL");
    return db_query_attachments__fmt(buf, ATT_PATH_CAP, "%s/attachments/%s", db_get_data_dir(db), id_str);
}

bool att_file_name_valid(const char* name)
{
    if (!name) return false;
    // The scan stops at 46 characters, so a longer name comes back as 46 and fails the next test.
    // The accepted lengths are 36 for a bare id and 45 for id, dot and eight digits.
    size_t n = strnlen(name, ATT_FILE_NAME_CAP);
    if (n != 36 && n != ATT_FILE_NAME_CAP - 1) return false;
    char id[UUID_TEXT_SIZE];
    memcpy(id, name, 36);
    id[36] = 0;
    if (!uuid_is_valid(id)) return false;
    if (n == 36) return true;
    if (name[36] != '.') return false;
    // Upper-case digits are refused because db_query_attachments__free_name writes the version
    // with %08x, which gives lower case.
    for (size_t i = 37; i < n; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

void db_attachment_unlink_blob(Db* db, const char* id_str)
{
    CHECK(db, "db_attachment_unlink_blob: db is NULL");
    CHECK(id_str, "db_attachment_unlink_blob: id_str is NULL");
    char id[UUID_TEXT_SIZE];
    char path[ATT_TMP_PATH_CAP];
    // An id in any letter case is first turned into the lower-case form used on disk. Text that is
    // not a plain id is still accepted as it stands if it is a versioned name; anything else
    // leaves `name` NULL and nothing is removed.
    const char* name = uuid_canonical_from_text(id, id_str) ? id : att_file_name_valid(id_str) ? id_str : nullptr;
    if (name && db_query_attachments__fmt(path, sizeof path, "%s/attachments/%s", db_get_data_dir(db), name) == 0)
        unlink(path);
}

// Gives unlink the void* signature that db_tx_on_end takes for its callbacks.
static void db_query_attachments__unlink_path(void* path) { unlink((const char*)path); }

void att_file_drop_at_end(Db* db, const char* name, bool on_commit)
{
    CHECK(db, "att_file_drop_at_end: db is NULL");
    CHECK(name, "att_file_drop_at_end: name is NULL");
    char path[ATT_TMP_PATH_CAP];
    if (!att_file_name_valid(name) ||
        db_query_attachments__fmt(path, sizeof path, "%s/attachments/%s", db_get_data_dir(db), name) != 0)
        return;
    // The same callback goes into either the commit slot or the slot for a transaction that does
    // not commit; the other stays NULL. The size counts the NUL, because the callback reads the
    // bytes as a C string.
    if (on_commit) db_tx_on_end(db, db_query_attachments__unlink_path, nullptr, path, strlen(path) + 1);
    else db_tx_on_end(db, nullptr, db_query_attachments__unlink_path, path, strlen(path) + 1);
}

// ---- Files -----------------------------------------------------------------------------------

// The folder, made owner-only on first use; an existing one must be a directory.
static int db_query_attachments__ensure_dir(const char* dir)
{
    // Creating first and looking at errno afterwards avoids a gap between a check and the mkdir. A
    // missing parent folder is not created and ends as -5.
    if (mkdir(dir, 0700) == 0) return 0;
    if (errno != EEXIST) return -5;
    struct stat sb;
    // stat follows symbolic links, so a link that leads to a directory is accepted as the folder.
    return stat(dir, &sb) == 0 && S_ISDIR(sb.st_mode) ? 0 : -5;
}

// Writes the bytes to `tmp` (created owner-only, truncated) and flushes them to disk; the
// file is removed again on any failure. 0 or -5.
static int db_query_attachments__write_tmp(const char* tmp, const uint8_t* data, uint64_t size)
{
    int fd;
    do {
        // O_TRUNC discards what an earlier, interrupted upload of the same id left under this
        // name. O_CLOEXEC keeps the descriptor out of programs the process starts.
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -5;
    bool ok = true;
    uint64_t done = 0;
    // write may take fewer bytes than offered, so `done` advances by what was accepted and the
    // rest is offered again. With size 0 the loop is skipped, `data` is not touched and an empty
    // file results.
    while (ok && done < size) {
        ssize_t w = write(fd, data + done, (size_t)(size - done));
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too; otherwise the loop could spin without progress.
        if (w <= 0) ok = false;
        else done += (uint64_t)w;
    }
    ok = ok && fsync(fd) == 0;
    // close stands before `ok` in the expression so that the descriptor is released even after a
    // failed write or fsync. Its own failure also fails the upload.
    ok = close(fd) == 0 && ok;
    if (!ok) unlink(tmp);
    return ok ? 0 : -5;
}

// ---- Rows ------------------------------------------------------------------------------------

int att_scan_row(Arena* arena, sqlite3_stmt* st, CellAttachment* out)
{
    CHECK(st, "att_scan_row: stmt is NULL");
    CHECK(arena && out, "att_scan_row: argument is NULL");
    memset(out, 0, sizeof *out);
    // Columns are read by position, so the select in db_upload_cell_attachment must keep this
    // order: id, user_id, the two hashes, file_name, size, mime_type, created_at, value_name,
    // object_id, scope_id.
    if (db_col_id(st, 0, out->id) != 0 || db_col_id(st, 1, out->user_id) != 0) return -6;
    // SQLite integers are signed. The cast undoes the one made when binding: a hash with all 64
    // bits set is stored as -1 and comes back unchanged.
    out->row_hash = (uint64_t)sqlite3_column_int64(st, 2);
    out->col_hash = (uint64_t)sqlite3_column_int64(st, 3);
    out->file_name = db_col_text(arena, st, 4, &out->file_name_len);
    out->file_size_bytes = sqlite3_column_int64(st, 5);
    out->mime_type = db_col_text(arena, st, 6, &out->mime_type_len);
    out->created_at = db_col_text(arena, st, 7, nullptr);
    out->value_name = db_col_text(arena, st, 8, &out->value_name_len);
    out->object_id = db_col_text(arena, st, 9, &out->object_id_len);
    out->scope_id = db_col_text(arena, st, 10, &out->scope_id_len);
    return 0;
}

// The row of the upload. An id held by another user's row is left alone: -3.
static int db_query_attachments__store_row(Db* db, const DbUploadAttachmentReq* req, const char* id,
                                           const char* file_name, const char* user, const char* mime)
{
    static thread_local sqlite3_stmt* st;
    // On a conflict the row keeps its row_hash, col_hash, scope_id and object_id; the update
    // replaces the name, file and type fields. The final WHERE turns the update into a no-op when
    // the row has another owner.
    if (db_stmt(db, &st,
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, kind,  value_name, "
                "file_id, file_name, file_size_bytes, mime_type) VALUES (?, ?, ?, ?, ?, ?, 3, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET  kind = 3, value_name = excluded.value_name, file_id = excluded.file_id, "
                " file_name = excluded.file_name, file_size_bytes = excluded.file_size_bytes,  mime_type = "
                "excluded.mime_type,  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                "WHERE cell_contents.user_id = excluded.user_id;") != 0)
        return -1;
    const char* value_name = req->value_name && req->value_name[0] ? req->value_name : req->file_name;
    int c = 0;
    // The counter follows the order of the placeholders. There are 11 for 12 columns, since `kind`
    // is the literal 3; a new column needs its bind at the matching place.
    bool ok = sqlite3_bind_text(st, ++c, id, 36, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, user, 36, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)req->row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)req->col_hash) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, req->scope_id) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, req->object_id) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, value_name) == SQLITE_OK;
    // The parameter `file_name` is the name on disk and goes into file_id. The name the user sees
    // is req->file_name, bound next.
    ok = ok && sqlite3_bind_text(st, ++c, file_name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, req->file_name) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)req->size) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, mime) == SQLITE_OK;
    if (!ok) return -1;
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_upload_cell_attachment: insert failed: %s\n", db_errmsg(db));
        sqlite3_reset(st);
        return -1;
    }
    // An upsert stopped by its owner test still ends with SQLITE_DONE, so the count of changed
    // rows is what tells a stored row from a refused one.
    return db_changes(db) > 0 ? 0 : -3;
}

// The stored file the id's row names now, when the row owns one ("" otherwise). -3 when the
// id is another user's (nothing is to change then), -1 on a database error.
static int db_query_attachments__current_file(Db* db, const char* id, const char* user, char out[ATT_FILE_NAME_CAP])
{
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT user_id, file_id FROM cell_contents WHERE id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int step = sqlite3_step(st);
    int rc = step == SQLITE_ROW || step == SQLITE_DONE ? 0 : -1;
    // No row is a success that leaves `out` as it was, so the caller has to pass it in already
    // empty. The same holds for a row whose file_id is NULL or does not belong to this id.
    if (step == SQLITE_ROW) {
        const char* owner = (const char*)sqlite3_column_text(st, 0);
        const char* file = (const char*)sqlite3_column_text(st, 1);
        if (!owner || strcmp(owner, user) != 0) rc = -3;
        else if (file && strncmp(file, id, 36) == 0 && att_file_name_valid(file))
            snprintf(out, ATT_FILE_NAME_CAP, "%s", file);
    }
    // The column texts belong to the statement and end with the reset, so the comparison and the
    // copy come before it.
    sqlite3_reset(st);
    return rc;
}

// A name for new bytes of the id that no file has yet: the id itself when free, else the id
// with a random version. Its path goes to path[ATT_TMP_PATH_CAP]. 0, or -5 when none is found.
static int db_query_attachments__free_name(const char* data_dir, const char* id, char name[ATT_FILE_NAME_CAP],
                                           char* path)
{
    // Tries the bare id first, then up to 15 random versions. A name in use must not be returned,
    // because rename would silently replace that file while the committed row may still need it.
    snprintf(name, ATT_FILE_NAME_CAP, "%s", id);
    for (int attempt = 0; attempt < 16; attempt++) {
        if (attempt > 0) {
            uint32_t version;
            sqlite3_randomness(sizeof version, &version);
            snprintf(name, ATT_FILE_NAME_CAP, "%s.%08x", id, version);
        }
        if (db_query_attachments__fmt(path, ATT_TMP_PATH_CAP, "%s/attachments/%s", data_dir, name) != 0) return -2;
        struct stat sb;
        // lstat does not follow links, so a dangling link counts as taken. An error other than
        // ENOENT does not prove the name free either, and the next attempt follows.
        if (lstat(path, &sb) != 0 && errno == ENOENT) return 0;
    }
    return -5;
}

int db_upload_cell_attachment(Db* db, Arena* arena, const DbUploadAttachmentReq* req, CellAttachment* out)
{
    CHECK(db, "db_upload_cell_attachment: db is NULL");
    CHECK(arena, "db_upload_cell_attachment: arena is NULL");
    CHECK(req, "db_upload_cell_attachment: req is NULL");
    CHECK(out, "db_upload_cell_attachment: out is NULL");
    // 1.
    if (!req->user_id || !req->file_name) return -2;
    // An empty file is a valid upload, and then `data` may be NULL.
    if (req->size > 0 && !req->data) return -2;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    char id[UUID_TEXT_SIZE];
    if (req->id && req->id[0]) {
        if (!uuid_canonical_from_text(id, req->id)) return -2;
    } else {
        uint8_t zero[16] = {}, raw[16];
        db_choose_id(zero, raw);
        memcpy(id, db_uuid_to_str(arena, raw), UUID_TEXT_SIZE);
    }
    // 3.
    const char* mime = req->mime_type && req->mime_type[0] ? req->mime_type : att_mime_from_name(req->file_name);
    // 4.-5.
    const char* data_dir = db_get_data_dir(db);
    // att_path limits the plain path to 559 characters; the 9 of a version suffix make 568, which
    // is still below the 576 of `path`. These length checks come before the first change on disk.
    char dir[ATT_DIR_PATH_CAP], tmp[ATT_TMP_PATH_CAP], path[ATT_TMP_PATH_CAP];
    if (db_query_attachments__fmt(dir, sizeof dir, "%s/attachments", data_dir, nullptr) != 0) return -2;
    if (db_query_attachments__fmt(tmp, sizeof tmp, "%s/attachments/%s.tmp", data_dir, id) != 0) return -2;
    if (att_path(db, id, path) != 0) return -2;  // a versioned name is 9 bytes longer: it fits then
    if (db_query_attachments__ensure_dir(dir) != 0) return -5;
    // 6.
    if (db_query_attachments__write_tmp(tmp, req->data, req->size) != 0) return -5;
    // 7.-8. The move to a name of its own, the row pointing at it and the commit together:
    // the file the row named before stays until the new row has committed, and the new one
    // goes again when it does not.
    int32_t depth = db->tx_depth;
    // The bytes are written and flushed before this point, so the transaction spans the rename and
    // the row work but not the slow write. If it cannot start, the temporary file has to be
    // removed here, as the later unlink is not reached.
    if (db_tx_begin(db) != 0) {
        unlink(tmp);
        return -1;
    }
    // Must start empty: db_query_attachments__current_file fills it when the row owns a file, and
    // an empty string later means there is nothing to drop.
    char old_name[ATT_FILE_NAME_CAP] = "";
    char name[ATT_FILE_NAME_CAP];
    int rc = db_query_attachments__current_file(db, id, user, old_name);
    if (rc == 0) rc = db_query_attachments__free_name(data_dir, id, name, path);
    if (rc == 0 && rename(tmp, path) != 0) rc = -5;
    if (rc == 0) {
        // Registered straight after the rename and before the row is written, so a failure in
        // db_query_attachments__store_row also takes the new file away.
        att_file_drop_at_end(db, name, false);
        // Durable before the row that names it can commit.
        db_dir_sync(dir);
        rc = db_query_attachments__store_row(db, req, id, name, user, mime);
    }
    // The names can be equal: if the row names the bare id but that file has gone missing, the
    // bare id is free again and the new bytes take it. Dropping the old name would then delete the
    // new file.
    if (rc == 0 && old_name[0] && strcmp(old_name, name) != 0) att_file_drop_at_end(db, old_name, true);
    unlink(tmp);  // still there only when the move did not happen
    if (db_tx_finish(db, rc, depth) != 0) return rc != 0 ? rc : -1;
    // 9.
    static thread_local sqlite3_stmt* st;
    // Reads the row back instead of echoing the request, because an existing row keeps its cell,
    // scope and object, and created_at is not part of the request.
    if (db_stmt(db, &st,
                "SELECT id, user_id, row_hash, col_hash, file_name, file_size_bytes,        mime_type, created_at, "
                "value_name, object_id, scope_id FROM cell_contents WHERE id = ? AND kind = 3;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int step = sqlite3_step(st);
    rc = step == SQLITE_ROW ? att_scan_row(arena, st, out) : step == SQLITE_DONE ? -3 : -1;
    sqlite3_reset(st);
    return rc;
}

int db_get_attachment_info(Db* db, Arena* arena, const DbIdReq* req, AttachmentInfo* out)
{
    CHECK(db, "db_get_attachment_info: db is NULL");
    CHECK(arena, "db_get_attachment_info: arena is NULL");
    CHECK(req, "db_get_attachment_info: req is NULL");
    CHECK(out, "db_get_attachment_info: out is NULL");
    memset(out, 0, sizeof *out);
    char user[UUID_TEXT_SIZE];
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0) return -2;
    const char* id = db_uuid_to_str(arena, req->id);
    static thread_local sqlite3_stmt* st;
    // The owner is part of the condition, so another user's attachment gives -3, just like an id
    // that does not exist.
    if (db_stmt(db, &st,
                "SELECT file_name, mime_type, file_id FROM cell_contents WHERE id = ? AND user_id = ? AND kind = 3;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, user, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    int step = sqlite3_step(st);
    if (step != SQLITE_ROW) {
        sqlite3_reset(st);
        return step == SQLITE_DONE ? -3 : -1;
    }
    out->file_name = db_col_text(arena, st, 0, &out->file_name_len);
    out->mime_type = db_col_text(arena, st, 1, &out->mime_type_len);
    // A row reads its own file only: a file_id naming another id's file is not followed.
    const char* file = (const char*)sqlite3_column_text(st, 2);
    char name[ATT_FILE_NAME_CAP];
    snprintf(name, sizeof name, "%s", file && strncmp(file, id, 36) == 0 && att_file_name_valid(file) ? file : id);
    // `file` points into the statement, so the reset has to wait until the name is copied.
    sqlite3_reset(st);
    char path[ATT_TMP_PATH_CAP];
    if (db_query_attachments__fmt(path, sizeof path, "%s/attachments/%s", db_get_data_dir(db), name) != 0) return -2;
    // path_len leaves out the NUL; the allocation and the copy add one byte for it.
    out->path_len = strlen(path);
    out->path = (char*)arena_alloc(arena, out->path_len + 1);
    memcpy(out->path, path, out->path_len + 1);
    return 0;
}

// ---- Start-up --------------------------------------------------------------------------------

uint64_t att_sweep_leftovers(Db* db, int64_t started_at)
{
    CHECK(db, "att_sweep_leftovers: db is NULL");
    char dir[ATT_DIR_PATH_CAP];
    if (db_query_attachments__fmt(dir, sizeof dir, "%s/attachments", db_get_data_dir(db), nullptr) != 0) return 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    static thread_local sqlite3_stmt* st;
    // If the query cannot be prepared, temporary files are still swept, but files with a stored
    // name are left in place.
    bool can_ask = db_stmt(db, &st, "SELECT 1 FROM cell_contents WHERE file_id = ? LIMIT 1;") == 0;
    uint64_t removed = 0;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        char id[UUID_TEXT_SIZE];
        snprintf(id, sizeof id, "%.36s", name);
        // The id test comes first because name + 36 lies inside the string only when the name has
        // at least 36 characters.
        if (uuid_is_valid(id) && strcmp(name + 36, ".tmp") == 0) {
            removed += db_boot_sweep_file(dir, "attachments", name, started_at, "unfinished upload");
            continue;
        }
        // A stored-file name is kept while any row names it, whoever's, and when the rows
        // cannot be asked.
        if (!att_file_name_valid(name) || !can_ask) continue;
        if (sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK) continue;
        int step = sqlite3_step(st);
        sqlite3_reset(st);
        // Only SQLITE_DONE proves that no row names the file; a query error keeps it. Such a file
        // appears when a process ends after the rename but before the commit.
        if (step == SQLITE_DONE)
            removed += db_boot_sweep_file(dir, "attachments", name, started_at, "no row names it");
    }
    closedir(d);
    return removed;
}
