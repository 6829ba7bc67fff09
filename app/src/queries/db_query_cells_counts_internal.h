// db_query_cells_counts_internal: the state-counts query in two steps, so that its text can be
// looked at: the plan (map form, value assets, state columns) and the statement built from it;
// and the pieces the statement is made of.
// Threads: any thread; a SqlBuf belongs to the thread building it.
#pragma once
#include "queries/db_query_cells.h"
#include "queries/db_query_cells_internal.h"

#include <duckdb.h>

struct DbStateCountsPlan {
    const char* row_file;  // id texts
    const char* col_file;
    int32_t form;  // CELLS_FORM_*
    uint8_t object_grain;  // count modes 1 to 3
    StateEvalValueAsset assets[DB_CELL_VALUE_ASSETS_MAX];
    int32_t asset_count;
    StateEvalOut se;
};

// 0, or -2 for a count mode or authored axis out of range (one line).
int db_state_counts_plan(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsPlan* plan);
// The statement into `sb` (a CELLS_SQL_CAP arena buffer with the arena parameter array; the
// ownership key tables are made on the calling thread's connection).
void db_state_counts_build_sql(Arena* arena, const DbStateCountsReq* req, const DbStateCountsPlan* plan, SqlBuf* sb);
// ", ManualWinner AS (...)": per manual cell, the lowest legend position of its states.
void sc_append_manual_rank_case(SqlBuf* sb, const DbStateCountsReq* req);
// ", ManualMask AS (...)": per manual cell, the legend bits of its states.
void sc_append_manual_mask_cte(SqlBuf* sb, const DbStateCountsReq* req);
// The appender callback of _sc_manual_states: row hash, column hash, state id ('' for NULL).
int fill_sc_manual_state(duckdb_appender appender, const void* rows, int32_t row);
