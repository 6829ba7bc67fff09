// files: the data-file registry the panels name and pick data files from. Two registries of one
// shape: the local user's own data files, rebuilt whole from the application database, and, on
// a participant joined to a host, the mirror of the host's files that the data-file sync fills.
// Both are held newest update first, then by name. Also makes the changes to the local data files
// (a delete, a data file made for an authored map, a column added to one), each of which the
// local registry follows. Owns both arrays and the scratches.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

enum {
    DATA_FILE_COLUMNS_MAX = 64,     // columns a registry record holds; later ones are not kept
    DATA_FILE_COLUMN_NAME_CAP = 256,
    DATA_FILE_UPDATED_AT_CAP = 64,
};

struct DataFileColumn {
    char name[DATA_FILE_COLUMN_NAME_CAP];
    int32_t type;  // 0 text, 1 number, 2 date
};

// One data file. A pointer into a registry stays valid only until that registry next changes;
// code that remembers a file across frames keeps its id.
struct DataFile {
    Uuid id;
    Text name;                                 // the stored file name, cut to 255 bytes
    char updated_at[DATA_FILE_UPDATED_AT_CAP];  // ISO-8601 text as stored; empty when none
    int64_t size;                              // bytes of the uploaded file
    DataFileColumn columns[DATA_FILE_COLUMNS_MAX];
    int32_t column_count;
};

// ---- The local registry.
// Appends one zero-filled record and returns it. Fatal when the append fails.
DataFile* add_new_file(void);
// Rebuilds the local registry from the application database for the local user. Whatever the
// listing returns, the previous contents go first: a failed listing leaves it empty (and
// prints "clear_and_get_all_files: db_get_all_files failed (%d)"). A file whose columns cannot
// be read keeps none. Runs on a scratch arena of its own, so it may run while panels draw.
void clear_and_get_all_files(void);
// The registry's stb_ds array (NULL when empty).
DataFile* files_local(void);

// ---- Lookup in the registry of the current workspace: the host's mirror while the current
// workspace is one of the host's, else the local one. NULL when the id is not there, and for
// the nil or empty id (axes without a data file and peers' maps carry it). NULL id is fatal.
DataFile* get_file(const char* id);
// The type of a column of a data file of the current workspace's registry; 0 when the file or
// the column is unknown.
int32_t files_column_type(const char* file_id, const char* column_name);

// Fills the data-file slots of g_assets_hooks: the sorting's column type and the changes to the
// local data files below.
void files_register_hooks(void);

// The registries' order as a standard sort comparison over DataFile records: the newer
// updated_at first (compared over at most 64 bytes), then the name in ascending byte order.
int compare_files_newest_first(const void* a, const void* b);

// ---- The host's mirror (participant), changed by the data-file sync only.
// Inserts the record, or replaces the one with its id in place, then sorts. Returns the held
// record. An id that is not a valid id is refused (NULL).
DataFile* files_host_upsert(const DataFile* file);
// Removes the record with this id; false when there was none.
bool files_host_remove(const char* id);
// Empties the mirror (the connection to the host ended).
void files_host_free(void);
DataFile* files_host(void);

// ---- Changes to the local data files.
// Deletes the local user's data file with its tables and the maps built on it (left at once
// when open, announced when hosting) and rebuilds the registry. False without a database, for
// an id that is not a UUID, or when the database refuses (nothing deleted).
bool assets_delete_local_file(const char* id);

// Authored maps.
bool assets_create_empty_map_asset(const char* name, const char* row_attr, const char* col_attr, char* out_id);
bool assets_cell_add_column(const char* file_id, const char* column, int32_t column_type);
// Lists the files anew and, when hosting, announces `file_id` to every participant, so that each
// add-map panel sees a column just added to it. NULL is fatal.
void assets_file_columns_changed(const char* file_id);
bool assets_asset_has_column(const char* file_id, const char* column);

// Empties both registries and frees the scratches (tests, shutdown).
void files_shutdown(void);
