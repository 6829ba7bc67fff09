/*
 * Keeps the metadata of sticky notes as rows of `notes` and their bodies outside the database, one
 * file per note under "<data dir>/content". The upsert writes a row with an empty body column; the
 * surface load reads rows into the caller's array and copies a body it still finds in a row into
 * the note's file. Deleting a note removes just its row, so the start-up sweep clears body files
 * that no row names, along with temporary files of interrupted moves. Each query keeps its
 * prepared statement in a thread-local slot handed to db_stmt.
 */
#include "queries/db_query_notes.h"

#include "platform/os/os_crash.h"
#include "queries/db_query_rows.h"
#include "storage/db_datadir.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(db_query_notes, "app/src/queries/db_query_notes.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_notes_fatal, cond, msg)

enum {
    // "<data dir of up to 511>/content/<36-character id>.bin.tmp" and its NUL.
    NOTE_CONTENT_PATH_CAP = 600,
};

// ---- Upsert and delete ---------------------------------------------------------------------

int db_note_upsert(Db* db, const Note* note)
{
    CHECK(db, "db_note_upsert: db is NULL");
    CHECK(note, "db_note_upsert: note is NULL");
    // 1.
    CHECK(note->id[36] == 0, "db_note_upsert: id not NUL-terminated");
    CHECK(note->surface_id[36] == 0, "db_note_upsert: surface_id not NUL-terminated");
    // The title is bound by this length and not by its NUL, so a larger value would make SQLite
    // read past the buffer.
    CHECK(note->title.length < TEXT_SIZE, "db_note_upsert: title length exceeds TEXT_SIZE");
    // 2.
    static thread_local sqlite3_stmt* st;
    // REPLACE deletes the old row and inserts a new one, so nothing carries over: a column added
    // to the table but not to this list would fall back to its default on each save.
    if (db_stmt(db, &st,
                "INSERT OR REPLACE INTO notes (id, surface_kind, surface_id, title, wx, wy, ww, wh, border_color, "
                "bg_color, title_text_color, body_text_color, title_bold, title_text_size, body_text_size, collapsed, "
                "z_rank, body) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);") != 0)
        return -1;
    // 3.
    int c = 0;
    // ++c numbers the placeholders, so the binds must keep the order of the column list: id is 1,
    // the rectangle takes 5 to 8, the colours 9 to 12, z_rank 17 and body 18. After a failed bind
    // `ok` skips the rest and the row is not written.
    bool ok = sqlite3_bind_text(st, ++c, note->id, (int)strnlen(note->id, 36), SQLITE_STATIC) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, note->surface_kind) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, note->surface_id, (int)strnlen(note->surface_id, 36), SQLITE_STATIC) ==
                   SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, note->title.buffer, (int)note->title.length, SQLITE_STATIC) == SQLITE_OK;
    const float rect[4] = {note->wx, note->wy, note->ww, note->wh};
    for (float v : rect) ok = ok && sqlite3_bind_double(st, ++c, (double)v) == SQLITE_OK;
    const uint32_t colours[4] = {note->border_color, note->bg_color, note->title_text_color, note->body_text_color};
    // Widened from unsigned, a colour stays positive in the table: 0xFF000000 is stored as
    // 4278190080, and the load's cast to uint32_t gives the same bits back.
    for (uint32_t v : colours) ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)v) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, note->title_bold) == SQLITE_OK;
    ok = ok && sqlite3_bind_double(st, ++c, (double)note->title_text_size) == SQLITE_OK;
    ok = ok && sqlite3_bind_double(st, ++c, (double)note->body_text_size) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, note->collapsed) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)note->z_rank) == SQLITE_OK;
    // A zero-length blob, not NULL; the load's body_len > 0 test then finds nothing to move for
    // this row.
    ok = ok && sqlite3_bind_zeroblob(st, ++c, 0) == SQLITE_OK;
    if (!ok) return -1;
    // 4.
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_note_upsert: step failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}

int db_note_delete(Db* db, const char* note_id_str)
{
    CHECK(db, "db_note_delete: db is NULL");
    CHECK(note_id_str, "db_note_delete: note_id_str is NULL");
    static thread_local sqlite3_stmt* st;
    // Takes away the row alone. The note's content file stays on disk until
    // db_notes_sweep_leftovers finds that no row names it.
    if (db_stmt(db, &st, "DELETE FROM notes WHERE id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, note_id_str, (int)strnlen(note_id_str, 36), SQLITE_STATIC) != SQLITE_OK) return -1;
    // A DELETE that matches nothing also ends in SQLITE_DONE, which is why an unknown id counts as
    // success.
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_note_delete: step failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}

// ---- Load ----------------------------------------------------------------------------------

// The longest prefix of s[0..len) that fits a Text and does not split a UTF-8 character.
static size_t db_query_notes__utf8_cut(const char* s, size_t len)
{
    if (len < TEXT_SIZE) return len;
    // Starts at the first byte that would be left out and steps back while it is a continuation
    // byte (10xxxxxx). With a limit of 255 bytes and a three-byte character at 254 to 256, s[255]
    // is a continuation and s[254] the lead byte, so the cut is 254 and the whole character goes.
    size_t n = TEXT_SIZE - 1;
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
    return n;
}

// Repeats write() until all n bytes are out, since one call may take only part of them. An
// interrupted call is tried again; a result of 0 counts as failure, as looping on it might never
// end.
static bool db_query_notes__write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Moves a body still kept in the row into the note's content file, named by the id exactly as
// the note carries it. The bytes go to "<id>.bin.tmp" first, are flushed to disk and only then
// take the final name, which must not exist yet: a file already there is never touched and a
// failure never leaves a half-written body under the final name.
static void migrate_body_blob_to_file(Db* db, const char* note_id, const uint8_t* body, size_t len)
{
    uint8_t raw[16];
    bool lower = true;
    // The id becomes a file name, so it must parse as an id and hold no upper-case hex digit: on a
    // case-sensitive file system the other spelling would be a different file. `raw` serves the
    // parse only.
    for (int i = 0; i < 36; i++) lower = lower && !(note_id[i] >= 'A' && note_id[i] <= 'F');
    if (db_uuid_from_str(note_id, raw) != 0 || !lower) {
        fprintf(stderr, "migrate_body_blob_to_file: note id %s is not a lower-case id; body left in its row\n",
                note_id);
        return;
    }
    const char* dir = db_get_data_dir(db);
    char path[NOTE_CONTENT_PATH_CAP];
    char tmp[NOTE_CONTENT_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/content/%s.bin", dir, note_id);
    int m = snprintf(tmp, sizeof tmp, "%s/content/%s.bin.tmp", dir, note_id);
    // snprintf returns the length it wanted, so a value at or above the buffer size means a
    // truncated path. The longest expected one is 511 + 9 + 36 + 8 = 564 bytes and a NUL, well
    // within 600.
    if (n <= 0 || m <= 0 || n >= (int)sizeof path || m >= (int)sizeof tmp) {
        fprintf(stderr, "migrate_body_blob_to_file: path for note %s too long\n", note_id);
        return;
    }
    // The move does not clear the body in the row, so each later load of that row comes here again
    // and stops at this test.
    if (access(path, F_OK) == 0) return;
    int fd;
    do {
        // O_TRUNC lets a temporary file left by a killed run be reused without keeping its old
        // bytes.
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "migrate_body_blob_to_file: open %s failed\n", tmp);
        return;
    }
    bool ok = db_query_notes__write_all(fd, body, len);
    if (!ok) fprintf(stderr, "migrate_body_blob_to_file: write %s failed\n", tmp);
    // The data must be on disk before link() publishes the name; otherwise a power failure could
    // leave the final name on an incomplete body, and the access() test above would then take it
    // for finished.
    if (ok && fsync(fd) != 0) {
        fprintf(stderr, "migrate_body_blob_to_file: fsync %s failed\n", tmp);
        ok = false;
    }
    // close() runs whatever happened before, so the descriptor is not leaked; `ok` only keeps a
    // second message from following an earlier failure.
    if (close(fd) != 0 && ok) {
        fprintf(stderr, "migrate_body_blob_to_file: close %s failed\n", tmp);
        ok = false;
    }
    // link() refuses an existing target, so a content file made meanwhile is kept as it is.
    if (ok && link(tmp, path) != 0) {
        // EEXIST is no error worth a line: another body already has the name and stays.
        if (errno != EEXIST) fprintf(stderr, "migrate_body_blob_to_file: rename to %s failed\n", path);
        ok = false;
    }
    // Runs on success and on failure. After a successful link both names point to the same file,
    // so dropping the temporary one leaves the body under its final name.
    unlink(tmp);
    // The new name survives a power failure only once the folder is flushed. A kill before the
    // unlink above leaves the temporary file to the start-up sweep.
    char folder[NOTE_CONTENT_PATH_CAP];
    snprintf(folder, sizeof folder, "%s/content", dir);
    if (ok && db_dir_sync(folder) != 0) fprintf(stderr, "migrate_body_blob_to_file: fsync %s failed\n", folder);
}

// Fills from slots[*count] on and raises *count as it goes, so the caller must set it before the
// first call and can load several surfaces into one array by passing the same count again.
int db_notes_load_for_surface(Db* db, uint8_t surface_kind, const char* surface_id, Note* slots, uint32_t* count,
                              uint32_t cap)
{
    // 1.
    CHECK(db, "db_notes_load_for_surface: db NULL");
    CHECK(surface_id, "db_notes_load_for_surface: surface_id NULL");
    CHECK(slots, "db_notes_load_for_surface: slots NULL");
    CHECK(count, "db_notes_load_for_surface: count NULL");
    // 2.
    static thread_local sqlite3_stmt* st;
    // Without an ORDER BY, neither the order of the slots nor the choice of rows dropped at the
    // cap is fixed.
    if (db_stmt(db, &st,
                "SELECT id, title, wx, wy, ww, wh,       border_color, bg_color, title_text_color, body_text_color, "
                "title_bold,       title_text_size, body_text_size, collapsed, z_rank, body FROM notes WHERE "
                "surface_kind = ? AND surface_id = ?;") != 0)
        return -1;
    if (sqlite3_bind_int64(st, 1, surface_kind) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, surface_id, (int)strnlen(surface_id, 36), SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    // 3.
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // 4.
        if (*count >= cap) {
            // Tested only after a row has arrived, so a surface that exactly fills the array
            // prints nothing; the line means at least one row was left out.
            fprintf(stderr,
                    "db_notes_load_for_surface: per-surface cap reached, dropping remaining rows for surface %s\n",
                    surface_id);
            break;
        }
        // 3.1
        const char* id = (const char*)sqlite3_column_text(st, 0);
        // Both lengths are needed: 36 stored bytes with a NUL at index 10 pass the byte count but
        // give a strlen of 10. The memcpy of 36 bytes below relies on this.
        if (!id || sqlite3_column_bytes(st, 0) != 36 || strlen(id) != 36) {
            fprintf(stderr, "db_notes_load_for_surface: corrupt id row (surface %s) — skipping\n", surface_id);
            continue;
        }
        // 3.2
        Note* n = &slots[*count];
        // The zero fill supplies the NULs after the id, surface id and title, none of which the
        // copies below write. A row skipped above leaves *count alone, so the next row gets this
        // slot.
        memset(n, 0, sizeof *n);
        memcpy(n->id, id, 36);
        n->surface_kind = surface_kind;
        memcpy(n->surface_id, surface_id, strnlen(surface_id, 36));
        const char* title = (const char*)sqlite3_column_text(st, 1);
        if (title) {
            size_t len = db_query_notes__utf8_cut(title, (size_t)sqlite3_column_bytes(st, 1));
            memcpy(n->title.buffer, title, len);
            n->title.length = len;
        }
        n->wx = (float)sqlite3_column_double(st, 2);
        n->wy = (float)sqlite3_column_double(st, 3);
        n->ww = (float)sqlite3_column_double(st, 4);
        n->wh = (float)sqlite3_column_double(st, 5);
        n->border_color = (uint32_t)sqlite3_column_int64(st, 6);
        n->bg_color = (uint32_t)sqlite3_column_int64(st, 7);
        n->title_text_color = (uint32_t)sqlite3_column_int64(st, 8);
        n->body_text_color = (uint32_t)sqlite3_column_int64(st, 9);
        n->title_bold = sqlite3_column_int64(st, 10) != 0;
        n->title_text_size = (float)sqlite3_column_double(st, 11);
        n->body_text_size = (float)sqlite3_column_double(st, 12);
        n->collapsed = sqlite3_column_int64(st, 13) != 0;
        n->z_rank = (uint32_t)sqlite3_column_int64(st, 14);
        // 3.3
        const uint8_t* body = (const uint8_t*)sqlite3_column_blob(st, 15);
        int body_len = sqlite3_column_bytes(st, 15);
        // The outcome does not affect the note: if the move fails, its metadata is loaded all the
        // same, the body remains in the row and the next load tries again.
        if (body && body_len > 0) migrate_body_blob_to_file(db, n->id, body, (size_t)body_len);
        // 3.4
        *count += 1;
    }
    // After the cap's break the statement still stands on a row; the reset ends that read.
    sqlite3_reset(st);
    return 0;
}

// Walks the content folder and judges files by name: an id followed by ".bin.tmp" goes by age
// alone, an id followed by ".bin" also needs a lookup in `notes`, and other names are left alone.
uint64_t db_notes_sweep_leftovers(Db* db, int64_t started_at)
{
    CHECK(db, "db_notes_sweep_leftovers: db NULL");
    char dir[NOTE_CONTENT_PATH_CAP];
    int n = snprintf(dir, sizeof dir, "%s/content", db_get_data_dir(db));
    if (n <= 0 || n >= (int)sizeof dir) return 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    uint64_t removed = 0;
    static thread_local sqlite3_stmt* st;
    // If the lookup does not prepare, the walk still removes temporary files but leaves the
    // bodies.
    bool can_ask = db_stmt(db, &st, "SELECT 1 FROM notes WHERE id = ?;") == 0;
    while (struct dirent* e = readdir(d)) {
        char id[UUID_TEXT_SIZE];
        snprintf(id, sizeof id, "%.36s", e->d_name);
        // Must come before e->d_name + 36 is used, which would point past the end of a shorter
        // name.
        if (!uuid_is_valid(id)) continue;
        if (strcmp(e->d_name + 36, ".bin.tmp") == 0) {
            // The helper returns a bool, so the total grows by 1 only for a file that was really
            // removed.
            removed += db_boot_sweep_file(dir, "content", e->d_name, started_at, "unfinished note move");
            continue;
        }
        if (strcmp(e->d_name + 36, ".bin") != 0 || !can_ask) continue;
        // Only a clear "no such row" removes a body: a failed lookup keeps it.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (sqlite3_bind_text(st, 1, id, 36, SQLITE_TRANSIENT) != SQLITE_OK) continue;
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        // A missing row is not enough by itself: the helper also keeps files changed at or after
        // started_at.
        if (rc == SQLITE_DONE) removed += db_boot_sweep_file(dir, "content", e->d_name, started_at, "note body no note names");
    }
    closedir(d);
    return removed;
}
