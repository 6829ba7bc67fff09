// db_serve, for tests and benchmarks only: the serve build's reference form.
#pragma once
#include "storage/db_serve.h"

// As db_build_serve_table, with every override found by one lookup per row and column and
// every tombstone tested by one lookup per row. The equality tests hold the joined build to it.
[[nodiscard]] int db_build_serve_table_per_row_lookups(Db* db, const char* file_id);
