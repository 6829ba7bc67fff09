/*
 * Runs DuckDB's interrupt call and a job's run callback inside try blocks, turning an exception
 * into a flushed stderr line and a false return. A missing connection, job or callback counts as
 * success.
 */
#include "storage/qel_db_duckdb_shim.h"

#include <exception>
#include <stdio.h>

static void qel_db_duckdb_shim__report(const char* what, const char* text)
{
    if (text) {
        fprintf(stderr, "qel_db_duckdb_shim: caught std::exception in %s: %s\n", what, text);
    } else {
        fprintf(stderr, "qel_db_duckdb_shim: caught unknown C++ exception in %s\n", what);
    }
    fflush(stderr);
}

bool db_duckdb_interrupt_safe(duckdb_connection conn)
{
    if (!conn) return true;
    try {
        duckdb_interrupt(conn);
        return true;
    } catch (const std::exception& e) {
        qel_db_duckdb_shim__report("duckdb_interrupt", e.what());
    } catch (...) {
        qel_db_duckdb_shim__report("duckdb_interrupt", nullptr);
    }
    return false;
}

bool db_worker_run_job_safe(DbWorkerJob* job)
{
    if (!job || !job->run_cb) return true;
    try {
        job->run_cb(job);
        return true;
    } catch (const std::exception& e) {
        qel_db_duckdb_shim__report("worker run_cb", e.what());
    } catch (...) {
        qel_db_duckdb_shim__report("worker run_cb", nullptr);
    }
    // Both catch arms fall through to here, so a callback that threw leaves its job marked
    // cancelled; a normal return never touches the flag.
    __atomic_store_n(&job->cancel, (uint8_t)1, __ATOMIC_RELEASE);  // submitters write it too
    return false;
}
