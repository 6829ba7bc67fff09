// The join replay of cell values: 65,535 stored values streamed into kind-253 frames that a
// capture sink appends to one buffer (as a serve job captures its answer), beside the plainest
// SQLite read of the same rows: the same columns selected in the same order, every column
// touched. Each run also counts the heap allocations (malloc, calloc, realloc) of one replay at
// 4,096 and at 65,535 rows: the replay keeps its frames in static areas and walks the rows one by
// one, so the two counts should match. Medians, ratio and counts at the end.
#include "axes/cell_values.h"
#include "bench_data_files.h"
#include "bench_medians.h"
#include "shell/g3.h"
#include "storage/qel_db_sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// ---- Counting heap allocations: glibc's own entry points under the public names.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static size_t g_allocs;
extern "C" void* malloc(size_t n)
{
    g_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b)
{
    g_allocs++;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n)
{
    g_allocs++;
    return __libc_realloc(p, n);
}

namespace {

enum { ROWS = 65535, FEW = 4096, CAPTURE_BYTES = 32 << 20 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
};

uint8_t* g_capture;
size_t g_captured;

// The capture sink: a u32 length and the frame, appended.
bool capture(uint32_t, const uint8_t* bytes, uint32_t len)
{
    if (g_captured + 4 + len > CAPTURE_BYTES) return false;
    memcpy(g_capture + g_captured, &len, 4);
    memcpy(g_capture + g_captured + 4, bytes, len);
    g_captured += 4 + (size_t)len;
    return true;
}

void exec_or_die(Db* db, const std::string& sql)
{
    if (sqlite3_exec(db_sqlite_conn(db), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

void fill(Db* db, int rows)
{
    exec_or_die(db, "DELETE FROM cell_contents;");
    exec_or_die(
        db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                ") INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name, value_text, kind, "
                "created_at) SELECT printf('00000000-0000-4000-8000-%012d', i), '" + USER +
                "', i * 2654435761, i % 97, 'price', printf('%d.%02d EUR', i, i % 100), 1, "
                "printf('2026-01-01T00:00:%09d', i) FROM n;");
}

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-replay-bench-XXXXXX", &f.dir);
    G3Context* ctx = g3_context();
    ctx->db = f.db;
    uuid_set(ctx->local_user_id, USER);
    g_capture = (uint8_t*)__libc_malloc(CAPTURE_BYTES);
    g_net_hooks.role = [] { return (int)NET_ROLE_HOST; };
    g_net_hooks.send_reliable = capture;
    fill(f.db, ROWS);
    return f;
}

size_t allocations_of_one_replay()
{
    g_captured = 0;
    size_t before = g_allocs;
    if (!net_cell_value_send_initial_sync_to(7)) abort();
    return g_allocs - before;
}

void BM_ReplayCellValues65535(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        g_captured = 0;
        if (!net_cell_value_send_initial_sync_to(7)) abort();
        benchmark::DoNotOptimize(g_captured);
    }
    state.counters["bytes"] = (double)g_captured;
}

// The baseline: every column of every row of the user, stepped in the replay's order. Returns
// the rows read.
int plain_read(Db* db)
{
    static sqlite3_stmt* st;
    if (!st && sqlite3_prepare_v2(db_sqlite_conn(db),
                                  "SELECT id, user_id, row_hash, col_hash, kind, value_name, value_text, file_id, "
                                  "file_name, file_size_bytes, mime_type, show_as_cell_text, created_at, updated_at, "
                                  "scope_id, object_id FROM cell_contents WHERE user_id = ? ORDER BY created_at ASC, "
                                  "id ASC;",
                                  -1, &st, nullptr) != SQLITE_OK)
        abort();
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, USER, -1, SQLITE_STATIC);
    size_t sum = 0;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 16; c++) {
            const unsigned char* t = sqlite3_column_text(st, c);
            sum += t ? (size_t)sqlite3_column_bytes(st, c) : 0;
        }
        rows++;
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sum);
    return rows;
}

size_t allocations_of_one_plain_read(Db* db)
{
    size_t before = g_allocs;
    (void)plain_read(db);
    return g_allocs - before;
}

void BM_PlainSqliteRead65535(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        if (plain_read(f.db) != ROWS) abort();
}

BENCHMARK(BM_ReplayCellValues65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqliteRead65535)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double ours = reporter.median("BM_ReplayCellValues65535"), plain = reporter.median("BM_PlainSqliteRead65535");
    printf("\nmedians (ms): join replay of 65,535 cell values into captured frames %.3f, plain SQLite read of the "
           "rows %.3f -> ratio %.3f (target <= 1.5)\n",
           ours, plain, plain > 0 ? ours / plain : 0);
    bench_table_row("join replay of 65,535 values / plain SQLite read", plain > 0 ? ours / plain : 0, 1.5);
    Fixture& f = fixture();
    size_t many = allocations_of_one_replay(), plain_many = allocations_of_one_plain_read(f.db);
    fill(f.db, FEW);
    size_t few = allocations_of_one_replay(), plain_few = allocations_of_one_plain_read(f.db);
    // What the plain read allocates is SQLite's own (its sorter); the replay's share is the rest.
    printf("heap allocations of one replay: %zu at %d rows, %zu at %d rows; of the plain read: %zu and %zu -> the "
           "replay's own: %zu and %zu (target: equal)\n",
           few, (int)FEW, many, (int)ROWS, plain_few, plain_many, few - plain_few, many - plain_many);
    bench_db_destroy(f.db, nullptr, f.dir);
    benchmark::Shutdown();
    return 0;
}
