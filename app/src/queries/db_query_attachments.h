// db_query_attachments: files attached to cells. The bytes live in one file per attachment
// under "<data dir>/attachments"; the description is a `cell_contents` row of kind 3 whose
// `file_id` names that file: the attachment's lower-case id, or, once an upload has replaced
// the bytes, the id followed by '.' and eight hex digits. Stores an upload, describes a stored
// attachment, removes a stored file and sweeps the files no row names.
// Owns the attachments folder. Threads: UI thread only.
#pragma once
#include "queries/db_query_maps.h"

#include <stdint.h>

struct Arena;
struct Db;
struct sqlite3_stmt;

enum {
    ATT_DIR_PATH_CAP = 544,  // "<data dir>/attachments" and its NUL must stay below
    ATT_PATH_CAP = 560,      // "<data dir>/attachments/<id>"
    ATT_TMP_PATH_CAP = 576,  // "<data dir>/attachments/<id>.tmp" or "<id>.<8 hex digits>"
    ATT_FILE_NAME_CAP = 46,  // "<id>.<8 hex digits>" and its NUL
};

struct DbUploadAttachmentReq {
    const char* user_id;    // required
    uint64_t row_hash;
    uint64_t col_hash;
    const char* file_name;  // required: shown, and gives the MIME type
    const char* value_name; // empty: the file name
    const char* id;         // empty: a new id
    const char* object_id;  // NULL: empty
    const char* scope_id;   // NULL: empty
    const char* mime_type;  // empty: from the file name
    const uint8_t* data;
    uint64_t size;
};

struct CellAttachment {
    uint8_t id[16];
    uint8_t user_id[16];
    uint64_t row_hash;
    uint64_t col_hash;
    char* file_name;
    uint64_t file_name_len;
    int64_t file_size_bytes;
    char* mime_type;
    uint64_t mime_type_len;
    char* created_at;
    char* value_name;
    uint64_t value_name_len;
    char* object_id;
    uint64_t object_id_len;
    char* scope_id;
    uint64_t scope_id_len;
};

struct AttachmentInfo {
    char* file_name;
    uint64_t file_name_len;
    char* mime_type;
    uint64_t mime_type_len;
    char* path;
    uint64_t path_len;
};

// The MIME type of a file name by its extension (case-insensitive); octet-stream otherwise.
const char* att_mime_from_name(const char* file_name);

// Stores the bytes and the row. The bytes go to "<id>.tmp", are flushed, and take a name no
// file has yet ("<id>", or "<id>.<version>" while an earlier file of the id exists) in the same
// transaction that points the row at it. The file the row named before is removed only after
// the outermost commit, the new one when the transaction does not commit: whatever fails, the
// row describes the file it names. A supplied id is stored lower-case.
// 0; -2 bad request or overlong path; -5 folder or file not writable; -1 database error;
// -3 the id belongs to another user's row (nothing changed) or the row is not found again;
// -6 the stored row cannot be decoded. NULL arguments are fatal.
int db_upload_cell_attachment(Db* db, Arena* arena, const DbUploadAttachmentReq* req, CellAttachment* out);
// The file name, MIME type and stored path of one of the user's attachments (the file its row
// names when the row owns it, else the id's): 0; -2 bad user id or overlong path; -3 no such
// attachment of this user; -1 database error.
int db_get_attachment_info(Db* db, Arena* arena, const DbIdReq* req, AttachmentInfo* out);
// Removes the stored file of an id (any letter case) or the versioned file name of one; an id
// that is not an id, an overlong path or a missing file is ignored.
void db_attachment_unlink_blob(Db* db, const char* id_str);
// True for a stored file's name: a lower-case id, optionally followed by '.' and eight
// lower-case hex digits. Only such names are ever removed for a row.
bool att_file_name_valid(const char* name);
// Inside a transaction: removes the named file after the outermost commit (on_commit) or when
// the transaction ends without committing (!on_commit). A name att_file_name_valid refuses,
// or a path that does not fit, is ignored.
void att_file_drop_at_end(Db* db, const char* name, bool on_commit);
// Start-up: removes what no row can need from the attachments folder, each with one line on
// standard error: temporary files, and stored-file names that no `cell_contents` row names;
// only files last changed before `started_at` (seconds since the epoch), so nothing being
// written now is touched. Other names are left alone. Returns the number removed.
uint64_t att_sweep_leftovers(Db* db, int64_t started_at);
// "<data dir>/attachments/<id>" into buf[ATT_PATH_CAP]: 0, or -2 when it does not fit.
int att_path(Db* db, const char* id_str, char* buf);
// Decodes a row of the read-back select: 0, or -6 when the id or user id is not an id.
int att_scan_row(Arena* arena, sqlite3_stmt* st, CellAttachment* out);
