// db_query_cells, for tests only: a hook the cell data query runs between reading the serve
// tables' widths and running its statement, so a test can change a table in that gap as the
// serve worker can.
#pragma once
#include "queries/db_query_cells.h"

typedef void (*DbCellDataProbeHook)(void* context);
// NULL removes the hook.
void db_cell_data_set_probe_hook(DbCellDataProbeHook hook, void* context);
