// db_query_assets, for tests and benchmarks only: the ingest's reference form.
#pragma once
#include "storage/db_query_assets.h"

// As ingest_csv_path, with the rows loaded and numbered by one INSERT ... SELECT
// row_number() OVER () over the reader. The equality tests hold the ordered insert to it.
int ingest_csv_path_single_statement(Db* db, duckdb_connection conn, Arena* arena, const char* file_id,
                                     const char* user_id, const char* csv_path, const DatasetSchema* schema,
                                     uint64_t* out_rows, IngestError* err);
