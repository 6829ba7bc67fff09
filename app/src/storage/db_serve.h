// db_serve: the serve object `serve_<id>` of a dataset, which every query reads: a view of the
// ingested table while the dataset has no edits, else a table that merges the ingested rows
// with the overlay edits, rebuilt in one batch after each edit; the start-up repair that gives
// every data file a serve object.
// Threads: UI thread only (the main DuckDB connection; the batch is assembled in one buffer
// of the process, so the build is not reentrant).
#pragma once
#include <stdint.h>

struct Db;

enum {
    SERVE_SQL_CAP = 262144,     // the build's SQL and its NUL
    SERVE_COLUMNS_MAX = 64,     // serve columns: ingested ones first, then added ones
    SERVE_BACKFILL_MAX = 4096,  // data files the start-up repair looks at
    SERVE_REPORT_VALUE_CAP = 64,
    SERVE_REPORT_ERROR_CAP = 512,
};

// Kinds of an existing serve object (serve_existing_kind).
enum ServeKind { SERVE_KIND_NONE = 0, SERVE_KIND_VIEW = 1, SERVE_KIND_TABLE = 2 };

// What a build tells beyond its return code. Zeroed by the build.
struct ServeBuildReport {
    // -1: the column the failure concerns, when the database's message or the capacity check
    // names one; -2: the column whose authored values do not convert to its type.
    char column[256];
    char value[SERVE_REPORT_VALUE_CAP];  // -2: the first such value (cut)
    uint64_t value_count;                // -2: authored values of that column shown empty
    char error[SERVE_REPORT_ERROR_CAP];  // -1: the database's error text (cut)
};

// ---- Build. Makes serve_<file_id> a view (no overlay rows, no added columns) or a table from
// scratch, in one transaction, then bumps dataset_generation and drops the dataset's label
// caches. Returns:
//   0  rebuilt;
//   -1 nothing changed, the previous serve object keeps serving: the ingested table cannot be
//      read, the batch failed ("db_build_serve_table: <error>"), or its SQL would pass
//      SERVE_SQL_CAP;
//   -2 rebuilt, but authored values of report.column do not convert to that column's type
//      (for example text authored into a column that is now a number): those cells are empty
//      until the value is edited again. One warning line names the column.
// Must not run inside an overlay edit transaction (fatal). NULL arguments are fatal.
[[nodiscard]] int db_build_serve_table(Db* db, const char* file_id);
[[nodiscard]] int db_build_serve_table_report(Db* db, const char* file_id, ServeBuildReport* out_report);

// Replaces the dataset's tables by the ones ingested under `staging_id` (d_<staging_id> and
// its view) and builds serve_<file_id> over them, all in one transaction: until it commits
// the old tables stay, and on failure they are untouched. Codes as for the build; on -1 the
// staging tables are left for the caller to drop.
[[nodiscard]] int db_serve_swap_in(Db* db, const char* file_id, const char* staging_id,
                                   ServeBuildReport* out_report);

// ServeKind of the object named `serve_name`; SERVE_KIND_NONE also when the lookup fails.
int serve_existing_kind(Db* db, const char* serve_name);

// ---- Start-up repair. Every build records the overlay generation it was built from; a
// dataset whose serve object is behind its overlay (an edit committed, its build stopped) is
// rebuilt, one line each. Then every data file (assets of kind 0, at most SERVE_BACKFILL_MAX)
// whose serve object is missing gets one built. 0, or -1 when the data files cannot be listed.
int db_backfill_serve_views(Db* db);
