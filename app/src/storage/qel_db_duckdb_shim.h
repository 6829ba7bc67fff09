// qel_db_duckdb_shim: the two calls into the DuckDB library that can raise C++ exceptions,
// wrapped so that none reaches the program's procedural code.
// Threads: any.
#pragma once
#include "storage/qel_db_types.h"

// Interrupts the query running on `conn`. true when conn is 0 or the call returned; false
// when it threw (the exception is printed).
bool db_duckdb_interrupt_safe(duckdb_connection conn);
// Runs the job's run callback. true when the job or its callback is NULL or the callback
// returned; false when it threw, and then the job's cancel flag is 1.
bool db_worker_run_job_safe(DbWorkerJob* job);
