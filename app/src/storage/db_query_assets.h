// db_query_assets: the road from a user's CSV file to a dataset: registering a data file and
// its columns, reading CSV bytes as UTF-8 and parsing the header, the typed dataset table
// `d_<id>` with its serve view `serve_<id>`, the user's text of a failed ingest.
// Threads: the ingest and table functions on whatever thread owns the DuckDB connection they
// are given; db_insert_asset_metadata on the UI thread; the CSV helpers on any thread.
#pragma once
#include "core/arena.h"

#include <duckdb.h>
#include <stdint.h>

struct Db;

enum {
    DB_MAX_DATASET_COLUMNS = 512,        // header columns accepted
    DATASET_SCHEMA_MAX_COLUMNS = 64,     // columns stored
    DATASET_COLUMN_NAME_CAP = 256,       // a stored name: 255 bytes and a NUL
    INGEST_HEADER_PEEK_BYTES = 65536,    // the header is parsed from the file's first 64 KiB
    INGEST_ERROR_VALUE_CAP = 64,         // offending cell text: 63 bytes and a NUL
    DATASET_TABLE_NAME_CAP = 40,         // "d_" + id
    SERVE_TABLE_NAME_CAP = 44,           // "serve_" + id
};

// Column type codes, as stored in asset_columns.column_type. Any other code reads as text.
enum DatasetColumnType { DATASET_COL_TEXT = 0, DATASET_COL_NUMBER = 1, DATASET_COL_DATE = 2 };

// The columns of one dataset table, in header order.
struct DatasetSchema {
    int32_t count;  // 0..DATASET_SCHEMA_MAX_COLUMNS
    char names[DATASET_SCHEMA_MAX_COLUMNS][DATASET_COLUMN_NAME_CAP];
    int32_t types[DATASET_SCHEMA_MAX_COLUMNS];
};

enum IngestErrorKind {
    INGEST_ERR_NONE = 0,
    INGEST_ERR_HEADER = 1,            // the header record is empty, cannot be parsed or cannot be used
    INGEST_ERR_TOO_MANY_COLUMNS = 2,  // more than DB_MAX_DATASET_COLUMNS header columns
    INGEST_ERR_BAD_DATE = 3,          // the insert failed and a stored column is typed date
    INGEST_ERR_NOT_STORABLE = 4,      // the insert failed and no stored column is typed date
    INGEST_ERR_INTERNAL = 5,          // unreadable file, table or view not created, spool not written
    INGEST_ERR_FIELD_COUNT = 6,       // a record has another number of fields than the header
    INGEST_ERR_UNCLOSED_QUOTE = 7,    // a quoted field runs to the end of the file
    INGEST_ERR_NOT_TEXT = 8,          // binary data, or bytes that are not the file's encoding
    INGEST_ERR_DISK_FULL = 9,         // the disk filled up while the rows were stored
    INGEST_ERR_RECORD_TOO_LONG = 10,  // row: a record longer than the reader can hold (actual, limit: bytes)
    INGEST_ERR_UTF16 = 11,            // UTF-16 text (it starts with a UTF-16 byte-order mark)
    INGEST_ERR_HEADER_NAME_EMPTY = 12,  // actual: the stored header column (1 = first) that has no name
    INGEST_ERR_HEADER_NAME_REPEATED = 13,  // row, actual: two stored header columns (1 = first) of one name
                                           // (ASCII letter case aside); column: the name
};

// The report of a failed ingest; a field that was not found stays zero / empty.
struct IngestError {
    int32_t kind;  // IngestErrorKind
    char column[DATASET_COLUMN_NAME_CAP];
    char value[INGEST_ERROR_VALUE_CAP];
    uint64_t row;     // data row, 1 = first record after the header
    uint64_t limit;   // kind 2: DB_MAX_DATASET_COLUMNS
    uint64_t actual;  // kind 2: the header's column count
};

struct DbAssetMetaReq {
    const char* user_id;  // UUID text
    const char* filename;
    int64_t file_size_bytes;
    DatasetSchema schema;
};

// ---- CSV bytes in memory.
// Leaves valid UTF-8 unchanged, drops a UTF-8 byte-order mark in place, or replaces *data and
// *size with a UTF-8 copy in the arena of bytes read as Windows-1252. UTF-16 text (with its
// byte-order mark) is left unchanged: the ingest refuses it by name. Returns 0.
int csv_ensure_utf8(uint8_t** data, uint64_t* size, Arena* arena);
// The names of the header record (the first record): quoted fields may hold commas, line
// breaks and doubled quotes. 0, or -1 when the data is empty or starts with a line break.
// Names and array live in the arena.
int csv_read_header(const uint8_t* data, uint64_t size, Arena* arena, char*** out_names,
                    uint64_t* out_count);

// ---- A CSV file on disk. The encoding is judged once, over the whole file: UTF-8 (a
// byte-order mark dropped) or, when any byte sequence is not UTF-8, Windows-1252 throughout.
// The header names are read from the first 64 KiB in that encoding. The registration of an
// upload and its ingest both take the names from here, so the names registered are the names
// the table gets.
enum CsvFileEncoding { CSV_FILE_UTF8 = 0, CSV_FILE_UTF8_BOM = 1, CSV_FILE_CP1252 = 2 };
struct CsvFileHeader {
    int32_t encoding;  // CsvFileEncoding
    char** names;      // in the arena
    uint64_t count;
    // The records after the header as the scan counted them (a line break inside quotes
    // continues its record; blank lines are no records) and the blank lines, the longest
    // record of the file in the bytes the reader will see (after conversion to UTF-8) and its
    // data row (0: the header), and whether its records end in more than one way (CR LF, LF,
    // CR).
    uint64_t records;
    uint64_t blank_lines;
    uint64_t longest_record_bytes;
    uint64_t longest_record_row;
    bool mixed_line_ends;
};
// 0; -5 the file cannot be opened or read (printed); -2 no usable header (empty, a first byte
// that is a line break, a quote that never closes, or a record longer than 64 KiB); -3 the
// file is not text (it holds a NUL byte); -4 the file is UTF-16 text (its byte-order mark).
// `out` is zeroed first.
int csv_file_header(Arena* arena, const char* path, CsvFileHeader* out);
// The checks the ingest makes of a file before it stores anything: readable, text, not UTF-16,
// a usable header of at most DB_MAX_DATASET_COLUMNS columns, every stored column named and no
// two of one name, no record longer than the reader can hold. 0 with the header read into
// `header`, or the ingest's code (-5, -2, -1) with `err` (zeroed first) saying why, so that a
// file can be refused in the user's words before the upload or the replacement starts.
int csv_file_check(Arena* arena, const char* path, CsvFileHeader* header, IngestError* err);

// ---- Ingest. Loads the CSV file at csv_path into `d_<file_id>` (created with its serve view)
// on `conn`: a column named in `schema` takes its type from there, every other column is
// text; the first 64 header columns are stored. A UTF-8 file (with or without a byte-order
// mark) is read as it is; a file that is not UTF-8 is read as Windows-1252, and a file whose
// records end in more than one way (CR LF and LF) with every record ending in LF, through a
// UTF-8 spool file in the data directory, removed afterwards. The table, its view and its rows are
// made in one DuckDB transaction: a failure or a kill leaves nothing of them, and a table that
// existed before the call is never dropped by it. The ingest journal of data.db names the id
// from before that transaction until its commit (a replacement's until db_serve_swap_in or
// db_drop_dataset_table), so that the start-up sweep drops what a kill left and nothing else.
// `schema` is the data file's registration: every name in it must be a stored column of the
// file (else kind 5, -1: the registry would name a column the table lacks).
// 0 with *out_rows set; -5 the file cannot be opened or spooled; -2 the header is empty,
// unusable or has a stored column without a name; -11 a date cell that is not a date; -1 any
// other failure (too many columns, table creation, a malformed record, a record longer than
// the reader can hold, binary data, UTF-16 text, a full disk). A record is never dropped:
// the rows stored are the records of the file, or nothing is stored. `err` (may be NULL,
// zeroed first) says why. `user_id` is required and not used.
int ingest_csv_path(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                    const char* user_id, const char* csv_path, const DatasetSchema* schema,
                    uint64_t* out_rows, IngestError* err);
// The same for a replacement of a data file's contents: `schema` is the stored columns, which
// the new file may lack (they stay registered and serve as added columns). A header name
// matches a stored one as the database resolves names (exactly, else ignoring ASCII letter
// case) and the column keeps the stored spelling, so "PRICE" replaces the rows of "Price".
int ingest_csv_path_replacing(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                              const char* user_id, const char* csv_path, const DatasetSchema* schema,
                              uint64_t* out_rows, IngestError* err);
// The user's text of a report (NULL: the generic one), cut to cap - 1 bytes; cap >= 1.
void db_ingest_error_format(const IngestError* err, char* buf, uint64_t cap);

// ---- Dataset tables on the given connection. 0 or -1 (printed); each bumps the Db's
// dataset_generation on success.
// "CREATE TABLE IF NOT EXISTS d_<id> (row_number UBIGINT NOT NULL, <columns>)" and the view
// serve_<id> over it. A name that cannot be quoted gives -2 before anything is made.
int db_create_dataset_table(Db* db, duckdb_connection conn, const char* file_id,
                            const DatasetSchema* schema);
// Drops serve_<id> (view or table) and d_<id>.
int db_drop_dataset_table(Db* db, duckdb_connection conn, const char* file_id);
// At open, on the main connection: drops every index whose name ends in "_rn".
// 0, or -1 when the listing or any drop failed (the sweep goes on past a failed drop).
int db_drop_dataset_rn_indexes(Db* db);
// At open, before any upload can run: removes what an interrupted upload or replacement left
// (one line on standard error per item): data files of the local user (kind 0, used by no
// map) whose dataset table is missing, the dataset and serve tables of ids that the ingest
// journal of data.db names and no `assets` row owns, and ".ingest-*" spool files in the data
// directory. Tables that no `assets` row owns and no journal row names are kept and listed
// (brindlecot.db may be new, emptied or an older copy). Value assets (kind 1, no dataset table
// by design) and other users' rows are left alone. A lookup that fails (printed) removes
// nothing of its part. 0, or -1 when a lookup or a drop failed.
int db_sweep_unfinished_uploads(Db* db);

// ---- Registration, on the UI thread's SQLite connection, in one transaction: an `assets`
// row with a new version-4 id and one `asset_columns` row per schema column. 0 with the id in
// `out`; -2 an invalid request; -4 the user already has a data file of that filename; -1
// another database failure (printed). Nothing is left behind on failure.
int db_insert_asset_metadata(Db* db, Arena* arena, const DbAssetMetaReq* req, uint8_t out[16]);
