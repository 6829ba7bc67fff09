// db: the databases as the rest of the program sees them: the handle and connection layer
// (included from here), the application schema at DB_SCHEMA_VERSION with its migration
// runner and steps, the DuckDB tables made beside it, and the local identity.
// Threads: the schema functions run on the thread that opened the handle, inside db_open,
// before any other thread uses the databases.
#pragma once
#include "storage/qel_db.h"
#include "storage/qel_db_datadir.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_duckdb_shim.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_types.h"

enum {
    DB_SCHEMA_VERSION = 66,
    DB_SCHEMA_OLDEST = 35,  // older files are refused
    DB_SCHEMA_SEED_COUNT = 22,
    DB_MIGRATION_COUNT = 31,
};

// The built-in descriptor: version 66, label "0.9.185.32", the 22 base texts, the DuckDB
// tables as its after-seed hook and the 31 steps from 35 to 66.
extern const DbSchema DB_SCHEMA;
// The base texts in order; DB_SCHEMA_SEED[n - 1] is base text n. Ends with an empty entry.
extern const char* const DB_SCHEMA_SEED[DB_SCHEMA_SEED_COUNT + 1];
extern const DbMigration DB_MIGRATIONS[DB_MIGRATION_COUNT];

// ---- Runner. Creates whatever is missing, runs the after-seed hook, then the steps from the
// stored version upward, each writing its own version. 0 at the target; -1 an SQL failure;
// -6 the version row is missing; -7 a version that cannot be brought to the target (printed
// with the data directory and the version label); or the code of the hook or a failed step,
// which leaves the file at the last completed version.
int db_migrate(Db* db, const DbSchema* schema);

// ---- DuckDB tables: the label-state assignments and the overlay tables with their
// sequence, created when missing on the main connection. 0 or -1.
int db_apply_schema_after_seed(Db* db);
// Runs one text (several statements allowed) on the main connection; -1 after printing
// "<label> failed".
int db_apply_schema_duckdb_exec(Db* db, const char* sql, const char* label);

// ---- Steps, each from one version to the next; 0 or -1.
int db_migrate_v35_to_v36(Db* db);
int db_migrate_v36_to_v37(Db* db);
int db_migrate_v37_to_v38(Db* db);
int db_migrate_v38_to_v39(Db* db);
int db_migrate_v39_to_v40(Db* db);
int db_migrate_v40_to_v41(Db* db);
int db_migrate_v41_to_v42(Db* db);
int db_migrate_v42_to_v43(Db* db);
int db_migrate_v43_to_v44(Db* db);
int db_migrate_v44_to_v45(Db* db);
int db_migrate_v45_to_v46(Db* db);
int db_migrate_v46_to_v47(Db* db);
int db_migrate_v47_to_v48(Db* db);
int db_migrate_v48_to_v49(Db* db);
int db_migrate_v49_to_v50(Db* db);
int db_migrate_v50_to_v51(Db* db);
int db_migrate_v51_to_v52(Db* db);
int db_migrate_v52_to_v53(Db* db);
int db_migrate_v53_to_v54(Db* db);
int db_migrate_v54_to_v55(Db* db);
int db_migrate_v55_to_v56(Db* db);
int db_migrate_v56_to_v57(Db* db);
int db_migrate_v57_to_v58(Db* db);
int db_migrate_v58_to_v59(Db* db);
int db_migrate_v59_to_v60(Db* db);
int db_migrate_v60_to_v61(Db* db);
int db_migrate_v61_to_v62(Db* db);
int db_migrate_v62_to_v63(Db* db);
int db_migrate_v63_to_v64(Db* db);
int db_migrate_v64_to_v65(Db* db);
int db_migrate_v65_to_v66(Db* db);
