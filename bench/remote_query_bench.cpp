// A host answering a participant's cell_data window of 512 x 512 database indexes over the cells
// benchmarks' two-file map (1,000,000 rows / 100,000 labels by 10,000 rows / 1,000 labels, the
// row file's amount as a display column), in the same run:
// - the cells query alone (db_get_map_cells_range with the request the serve builds);
// - the whole serve through a cells job on the serve worker (request, query, encoding into a
//   recording on the worker, the completion replaying it to a connection whose send only counts);
// - the replay of such a recording alone;
// - the plainest DuckDB statement for the same window (the two serve tables joined, restricted
//   to the window's labels, grouped per cell);
// - reported without a target: four participants asking the window at once through the serve
//   worker, beside four cells queries in a row;
// - a label_data window of 8192 row labels: the labels query alone (db_get_map_labels with the
//   request the serve builds) and the whole serve through a labels job (its heading dividers
//   included), beside the same plain join.
// The host's sends copy each frame, as handing it to the transport does, and count it; the
// benchmark's thread waits for finished jobs the way the program's idle window loop does, woken
// by the serve worker, so neither a free send nor a polling interval enters the ratios.
// The repetitions of all benchmarks run interleaved, so that a change in the machine's load
// falls on a served window and on its query alone alike. Medians and their ratios are printed
// at the end.
#include "axes/cells.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "model/serve_frames.h"
#include "core/arena.h"
#include "core/time_mono.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/view.h"
#include "storage/qel_db_worker.h"
#include "toolkit/ui_scale.h"

#include "bench_data_files.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

enum { ROW0 = 50000, COL0 = 100, SIDE = 512, LABELS = 8192 };

const char* const USER = "11111111-1111-4111-8111-111111111111";
const char* const WS = "22222222-2222-4222-8222-222222222222";
const char* const MAP = "33333333-3333-4333-8333-333333333333";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    Arena arena = {};
    std::vector<uint8_t> params;
    std::vector<uint8_t> label_params;
};

// What the host's sends reach: copied and counted, never sent.
uint64_t g_frames_sent;
uint64_t g_bytes_sent;
uint8_t g_send_copy[NET_QUERY_CHUNK_BYTES + NET_QUERY_PARAMS_MAX + 64];
bool count_send(uint32_t, const uint8_t* frame, uint32_t len)
{
    if (len > sizeof g_send_copy) abort();
    memcpy(g_send_copy, frame, len);
    benchmark::DoNotOptimize(g_send_copy);
    g_frames_sent++;
    g_bytes_sent += len;
    return true;
}

// Posted by the serve worker when a finished job is ready to take.
sem_t g_job_ready;
void job_ready(void) { sem_post(&g_job_ready); }

// Takes finished serve jobs until `frames` frames went out in all, sleeping until the worker
// has one ready; aborts after 60 s (a benchmark has no recovery).
void take_until_sent(uint64_t frames)
{
    int waits = 0;
    while (g_frames_sent < frames) {
        db_worker_serve_take_completed();
        if (g_frames_sent >= frames) break;
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(&g_job_ready, &until) != 0 && ++waits > 6000) abort();
    }
    // The last completion's frames may still be arriving in one take: drain it.
    db_worker_serve_take_completed();
}

// The legend-count pushes cell answers start (at most one each 200 ms a connection, a job on
// the serve worker that replaces one still waiting). A benchmark starts only when the last push
// has had time to finish, so that it does not wait behind a counts job it did not ask for.
uint64_t g_last_push_ms;  // 0: none yet
void (*g_real_push)(uint32_t, const char*);
void counting_push(uint32_t conn, const char* map_id)
{
    g_last_push_ms = time_mono_now_ms();
    g_real_push(conn, map_id);
}

void settle_pushes(void)
{
    while (g_last_push_ms != 0 && time_mono_now_ms() - g_last_push_ms < 500) {
        db_worker_serve_take_completed();
        usleep(1000);
    }
    db_worker_serve_take_completed();
}

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-remote-query-bench-XXXXXX", &f.dir);
    bench_add_two_file_map(f.db, &f.arena, USER, &f.rows_id, &f.cols_id);
    // Opening the map reads the UI scale.
    std::ofstream(f.dir + "/ui_scale.txt") << "1\n";
    ui_scale_init(f.dir.c_str());
    bench_open_two_file_map(f.db, USER, WS, MAP, f.rows_id, f.cols_id);
    DisplayColumn d = {};
    d.column_name = create_text_from_char_string("amount");
    d.column_type = 1;
    d.axis = 1;
    set_current_display_settings(&d, 1);
    cells_register_query_kinds();
    g_real_push = g_cells_hooks.host_push_state_counts;
    if (!g_real_push) abort();
    g_cells_hooks.host_push_state_counts = counting_push;
    g_net_hooks.host_send_bytes = count_send;
    uint8_t buf[CELL_DATA_PARAMS_CAP];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, MAP);
    net_wb_i32(&wb, ROW0);
    net_wb_i32(&wb, ROW0 + SIDE);
    net_wb_i32(&wb, COL0);
    net_wb_i32(&wb, COL0 + SIDE);
    net_wb_u64(&wb, 0);
    f.params.assign(buf, buf + wb.pos);
    labels_register_query_kinds();
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, MAP);
    net_wb_i32(&wb, ROW0);
    net_wb_i32(&wb, ROW0 + LABELS);
    net_wb_u64(&wb, 0);
    f.label_params.assign(buf, buf + wb.pos);
    return f;
}

// The cells query of the window as the serve builds it for connection 1, into `out`.
void query_window(Fixture& f, Arena* arena, DbCellsRangeOut* out)
{
    G3Context* ctx = g3_context();
    Map* m = get_map(ctx, WS, MAP);
    HostViewState view;
    host_view_state_for(&view, ctx, m, 1);
    auto req = std::make_unique<DbCellsRangeReq>();
    build_cell_range_request(ctx, WS, MAP, m, &view, ROW0, ROW0 + SIDE, COL0, COL0 + SIDE, req.get());
    *out = {};
    if (db_get_map_cells_range(f.db, arena, req.get(), out) < 0) *out = {};
}

// The same; its cell count.
uint64_t query_alone(Fixture& f, Arena* arena)
{
    DbCellsRangeOut out;
    query_window(f, arena, &out);
    return out.count;
}

// Serves the window to connections 1..n at once through the serve worker and waits for every
// answer's end frame.
void serve_through_jobs(Fixture& f, uint32_t n)
{
    uint64_t ends_before = g_frames_sent;
    for (uint32_t conn = 1; conn <= n; conn++) {
        NetQueryEmit out = {};
        out.seq = 1;
        NetRb rb;
        net_rb_init(&rb, f.params.data(), f.params.size());
        if (cell_data_query_serve(conn, &rb, &out) != NET_QUERY_STATUS_DEFERRED) abort();
    }
    // Each answer is at least a begin and an end frame.
    take_until_sent(ends_before + 2 * n);
}

void BM_CellsQuery512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    Arena arena = {};
    state.counters["cells"] = (double)query_alone(f, &arena);
    for (auto _ : state) {
        arena_reset(&arena);
        query_alone(f, &arena);
    }
    arena_free(&arena);
}

void BM_ServeJob512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    for (auto _ : state) serve_through_jobs(f, 1);
}

void BM_Replay512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    Arena qa = {}, fa = {};
    DbCellsRangeOut out;
    query_window(f, &qa, &out);
    ServeFrames frames = {};
    frames.arena = &fa;
    NetQueryEmit* s = net_query_emit_open(1, CELL_QUERY_CELL_DATA, 1, f.params.data(), (uint32_t)f.params.size(),
                                          serve_frames_capture, &frames);
    cell_query_emit_range_rows(s, &out);
    net_query_emit_close(s);
    // A begin and an end alone would time a loop over nothing.
    if (out.count == 0 || frames.records < 3) abort();
    state.counters["frames"] = (double)frames.records;
    state.counters["bytes"] = (double)frames.len;
    for (auto _ : state) serve_frames_replay(&frames, 1);
    arena_free(&qa);
    arena_free(&fa);
}

void BM_PlainJoin512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    auto req = std::make_unique<DbCellsRangeReq>();
    bench_two_file_axes(req.get(), USER, f.rows_id, f.cols_id);
    std::string rl, cl;
    bench_cells_label_tables(f.db, &f.arena, req.get(), &rl, &cl, false);
    std::string sql = bench_plain_window_sql(f.rows_id, f.cols_id, rl, cl, ROW0, ROW0 + SIDE, COL0, COL0 + SIDE);
    state.counters["cells"] = (double)bench_first_u64(f.db, "SELECT COUNT(*) FROM (" + sql + ")");
    for (auto _ : state) bench_run_sql(f.db, sql);
}

void BM_FourParticipantsAtOnce512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    for (auto _ : state) serve_through_jobs(f, 4);
}

void BM_FourQueriesInARow512(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    Arena arena = {};
    for (auto _ : state) {
        for (int i = 0; i < 4; i++) {
            arena_reset(&arena);
            query_alone(f, &arena);
        }
    }
    arena_free(&arena);
}

// The row labels [ROW0, ROW0 + 8192) as the serve asks for them for connection 1; their count.
uint64_t labels_alone(Fixture& f, Arena* arena)
{
    G3Context* ctx = g3_context();
    Map* m = get_map(ctx, WS, MAP);
    HostViewState view;
    host_view_state_for(&view, ctx, m, 1);
    MapAxisConfig cfg;
    map_axis_config_get(ctx, WS, MAP, &cfg);
    auto req = std::make_unique<DbLabelsReq>();
    bridge_labels_req(req.get(), ctx, m, &cfg, &view, 0, ROW0, ROW0 + LABELS);
    DbLabelsOut out = {};
    if (db_get_map_labels(f.db, arena, req.get(), &out) < 0) return 0;
    return out.count;
}

void BM_LabelsQuery8192(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    Arena arena = {};
    state.counters["labels"] = (double)labels_alone(f, &arena);
    for (auto _ : state) {
        arena_reset(&arena);
        labels_alone(f, &arena);
    }
    arena_free(&arena);
}

void BM_ServeLabelsJob8192(benchmark::State& state)
{
    Fixture& f = fixture();
    settle_pushes();
    for (auto _ : state) {
        uint64_t before = g_frames_sent;
        NetQueryEmit out = {};
        out.seq = 1;
        NetRb rb;
        net_rb_init(&rb, f.label_params.data(), f.label_params.size());
        if (label_data_query_serve(0, 1, &rb, &out) != NET_QUERY_STATUS_DEFERRED) abort();
        take_until_sent(before + 2);
    }
}

BENCHMARK(BM_CellsQuery512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ServeJob512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Replay512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainJoin512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FourParticipantsAtOnce512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FourQueriesInARow512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LabelsQuery8192)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ServeLabelsJob8192)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Fixture& f = fixture();
    sem_init(&g_job_ready, 0, 0);
    db_worker_set_wake(job_ready);
    if (db_worker_init(f.db, DB_WORKER_SLOT_COUNT, nullptr, nullptr) != 0) {
        fprintf(stderr, "remote_query_bench: the database workers did not start\n");
        return 1;
    }
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    db_worker_shutdown();
    double query = reporter.median("BM_CellsQuery512"), job = reporter.median("BM_ServeJob512");
    double replay = reporter.median("BM_Replay512"), plain = reporter.median("BM_PlainJoin512");
    double four = reporter.median("BM_FourParticipantsAtOnce512"), row = reporter.median("BM_FourQueriesInARow512");
    if (query > 0 && job > 0) {
        printf("512 x 512 window served through the job / cells query alone: %.2f (target <= 1.3; %.1f ms / %.1f ms)\n",
               job / query, job, query);
        bench_table_row("512 x 512 window served / cells query alone", job / query, 1.3);
    }
    if (query > 0 && replay > 0) {
        printf("its replay / cells query alone: %.4f (target <= 0.05; %.1f us)\n", replay / query, replay * 1000.0);
        bench_table_row("window replay / cells query alone", replay / query, 0.05);
    }
    if (query > 0 && plain > 0) {
        printf("cells query alone / plain join: %.2f (%.1f ms)\n", query / plain, plain);
        bench_table_row_reported("cells query alone / plain join", query / plain);
    }
    if (four > 0 && row > 0) {
        printf("four participants at once / four queries in a row: %.2f (%.1f ms / %.1f ms; no target)\n", four / row,
               four, row);
        bench_table_row_reported("four participants at once / four queries in a row", four / row);
    }
    double labels = reporter.median("BM_LabelsQuery8192"), labels_job = reporter.median("BM_ServeLabelsJob8192");
    if (labels > 0 && labels_job > 0) {
        printf("8192-label window served through the job / labels query alone: %.2f (target <= 1.3; %.1f ms / %.1f ms)\n",
               labels_job / labels, labels_job, labels);
        bench_table_row("8192-label window served / labels query alone", labels_job / labels, 1.3);
    }
    if (labels > 0 && plain > 0) {
        printf("labels query alone / plain join: %.2f\n", labels / plain);
        bench_table_row_reported("labels query alone / plain join", labels / plain);
    }
    bench_db_destroy(f.db, &f.arena, f.dir);
    return 0;
}
