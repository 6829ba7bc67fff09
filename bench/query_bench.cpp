// Remote-query answers from a hosting session to a bare peer on loopback, each round measuring
// the program's path and its baseline in the same run so the ratio holds on a busy machine:
// - an 80 MB answer (20,000 rows of 4,000 bytes) streamed by the query layer against the same
//   frames, encoded beforehand, sent as plain lane-0 messages;
// - a 16 MiB answer recorded on a job thread and replayed against the same answer streamed
//   directly.
// Each time runs from the first send until the peer has read every byte. Counters are medians
// of a repetition's rounds; the ratios printed at the end are medians of every round. Run:
// build/bench/query_bench [--benchmark_repetitions=N]
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "model/serve_frames.h"
#include "shell/g3.h"

#include "bench_session.h"
#include "bench_table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint16_t ROW = 4000;

// Serves the number of rows its u32 parameter names, each ROW bytes.
uint8_t rows_serve(uint32_t, NetRb* params, NetQueryEmit* out)
{
    uint32_t n = 0;
    net_rb_u32(params, &n);
    static uint8_t row[ROW];
    for (uint32_t i = 0; i < n; i++) {
        row[0] = (uint8_t)i;
        if (!net_query_emit_row(out, row, ROW)) break;
    }
    return NET_QUERY_STATUS_OK;
}
void ignore_begin(NetRb*, uint32_t) {}
void ignore_rows(NetRb*, uint32_t) {}
const NetQueryKind kRows = {"bench_rows", 0, rows_serve, ignore_begin, ignore_rows, nullptr, nullptr, nullptr};

// The request's body as the dispatcher hands it over: kind, sequence, parameter length, rows.
std::vector<uint8_t> request_body(uint32_t seq, uint32_t rows)
{
    std::vector<uint8_t> b(11);
    NetWb wb;
    net_wb_init(&wb, b.data(), b.size());
    net_wb_u8(&wb, 0);
    net_wb_u32(&wb, seq);
    net_wb_u16(&wb, 4);
    net_wb_u32(&wb, rows);
    return b;
}

// Records the answer to `rows` on a thread of its own, as a serve job does.
void record(ServeFrames* rec, uint32_t conn, uint32_t seq, uint32_t rows)
{
    std::thread job([&] {
        uint8_t params[4];
        memcpy(params, &rows, 4);
        NetQueryEmit* s = net_query_emit_open(conn, 0, seq, params, 4, serve_frames_capture, rec);
        NetRb rb;
        net_rb_init(&rb, params, 4);
        rows_serve(conn, &rb, s);
        net_query_emit_close(s);
    });
    job.join();
}

// Polls the session until the peer has read `n` more bytes than `base`; false after 60 s.
bool drain(Bare& peer, uint64_t base, uint64_t n)
{
    double end = now_s() + 60;
    while (peer.got < base + n && now_s() < end) net_poll();
    return peer.got >= base + n;
}

// A lane-0 send that waits while 32 MiB are queued: an answer of 80 MB in one burst would pass
// the 64 MiB the session holds back for a connection and lose the link. Both the stream and its
// baseline go through it.
bool paced_send(const uint8_t* frame, uint32_t len, void* user)
{
    uint32_t conn = *(uint32_t*)user;
    while (net_conn_queued_bytes(conn) > (32 << 20)) net_poll();
    return net_send_reliable(conn, frame, (int32_t)len);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Every round of every repetition, for the ratios printed at the end.
std::vector<double> g_stream_ms, g_plain_ms, g_replay_ms, g_direct_ms;

// The hosting session and its bare peer, made on the first repetition and kept for the rest:
// the program registers its query kinds once per process, so a second set-up would stop it.
struct Hosted {
    bool tried = false;
    std::string error;
    Bare peer;
    uint32_t conn = 0;
};
Hosted g_hosted;

bool hosted_up(void)
{
    if (g_hosted.tried) return g_hosted.conn != 0;
    g_hosted.tried = true;
    // A fresh process: the program's own start-up registrations, then the stand-in kind.
    net_app_register();
    net_register_hooks();
    net_query_register(0, &kRows);
    net_testing_set_local_ipv4(LOOPBACK);
    char err[128];
    if (!net_host_start(err, sizeof err)) {
        g_hosted.error = err;
        return false;
    }
    g_hosted.peer.open();
    g_hosted.peer.idle_us = 0;
    g_hosted.peer.start_reader();
    g_hosted.conn = bare_join_hosted_session(g_hosted.peer);
    if (!g_hosted.conn) g_hosted.error = "the peer did not join";
    return g_hosted.conn != 0;
}

void hosted_down(void)
{
    if (!g_hosted.tried) return;
    g_hosted.peer.close();
    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
    g_net_hooks = {};
}

void BM_QueryAnswersBesidePlainFrames(benchmark::State& state)
{
    if (!hosted_up()) {
        state.SkipWithError(g_hosted.error.c_str());
        return;
    }
    Bare& peer = g_hosted.peer;
    uint32_t conn = g_hosted.conn;

    // The 80 MB answer's frames, encoded once for the baseline.
    Arena arena = {};
    std::vector<std::vector<uint8_t>> frames;
    uint64_t big_bytes = 0;
    {
        auto keep = [](const uint8_t* f, uint32_t len, void* user) {
            auto* v = (std::vector<std::vector<uint8_t>>*)user;
            v->emplace_back(f, f + len);
            return true;
        };
        uint32_t rows = 20000;
        uint8_t params[4];
        memcpy(params, &rows, 4);
        NetQueryEmit* s = net_query_emit_open(conn, 0, 1, params, 4, keep, &frames);
        NetRb prb;
        net_rb_init(&prb, params, 4);
        rows_serve(conn, &prb, s);
        net_query_emit_close(s);
        for (const auto& f : frames) big_bytes += f.size();
    }
    // The 16 MiB answer: 4,190 rows of 4,000 bytes fill one recording.
    const uint32_t REC_ROWS = 4190;

    std::vector<double> stream_ms, plain_ms, replay_ms, direct_ms;
    uint64_t rec_bytes = 0;
    static uint32_t seq = 1;  // sequences stay unique across repetitions
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            // Plain lane-0 frames.
            uint64_t base = peer.got;
            double t0 = now_s();
            for (const auto& f : frames) paced_send(f.data(), (uint32_t)f.size(), &conn);
            bool ok = drain(peer, base, big_bytes);
            plain_ms.push_back((now_s() - t0) * 1000);

            // The query layer's stream of the same rows.
            uint32_t rows = 20000;
            uint8_t params[4];
            memcpy(params, &rows, 4);
            base = peer.got;
            t0 = now_s();
            NetQueryEmit* s = net_query_emit_open(conn, 0, ++seq, params, 4, paced_send, &conn);
            NetRb prb;
            net_rb_init(&prb, params, 4);
            rows_serve(conn, &prb, s);
            net_query_emit_close(s);
            ok = ok && drain(peer, base, big_bytes);
            stream_ms.push_back((now_s() - t0) * 1000);

            // 16 MiB streamed directly, then recorded on a job thread and replayed.
            std::vector<uint8_t> body = request_body(++seq, REC_ROWS);
            NetRb rb;
            net_rb_init(&rb, body.data(), body.size());
            base = peer.got;
            ServeFrames probe = {};
            probe.arena = &arena;
            record(&probe, conn, seq, REC_ROWS);
            rec_bytes = (uint64_t)probe.len - 4ull * (uint64_t)probe.records;
            t0 = now_s();
            net_query_host_handle_req(conn, &rb);
            ok = ok && drain(peer, base, rec_bytes);
            direct_ms.push_back((now_s() - t0) * 1000);

            base = peer.got;
            t0 = now_s();
            ServeFrames rec = {};
            rec.arena = &arena;
            record(&rec, conn, seq, REC_ROWS);
            serve_frames_replay(&rec, conn);
            ok = ok && drain(peer, base, rec_bytes);
            replay_ms.push_back((now_s() - t0) * 1000);
            arena_reset(&arena);
            if (!ok) {
                state.SkipWithError("the peer did not read every byte");
                break;
            }
        }
    }
    g_stream_ms.insert(g_stream_ms.end(), stream_ms.begin(), stream_ms.end());
    g_plain_ms.insert(g_plain_ms.end(), plain_ms.begin(), plain_ms.end());
    g_replay_ms.insert(g_replay_ms.end(), replay_ms.begin(), replay_ms.end());
    g_direct_ms.insert(g_direct_ms.end(), direct_ms.begin(), direct_ms.end());
    state.counters["stream_80MB_ms"] = median(stream_ms);
    state.counters["plain_80MB_ms"] = median(plain_ms);
    state.counters["stream_ratio"] = median(plain_ms) > 0 ? median(stream_ms) / median(plain_ms) : 0;
    state.counters["replay_16MiB_ms"] = median(replay_ms);
    state.counters["direct_16MiB_ms"] = median(direct_ms);
    state.counters["replay_ratio"] = median(direct_ms) > 0 ? median(replay_ms) / median(direct_ms) : 0;
    state.counters["recorded_MB"] = (double)rec_bytes / 1e6;
    arena_free(&arena);
}
BENCHMARK(BM_QueryAnswersBesidePlainFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    hosted_down();
    const struct {
        const char* what;
        const std::vector<double>&ours, &base;
        double target;
    } ratios[] = {{"80 MB query answer streamed / the same frames on lane 0", g_stream_ms, g_plain_ms, 1.3},
                  {"16 MiB answer recorded and replayed / streamed directly", g_replay_ms, g_direct_ms, 1.2}};
    for (const auto& r : ratios) {
        double ours = median(r.ours), base = median(r.base);
        if (!(ours > 0 && base > 0)) continue;
        printf("%s: %.2f (target <= %g; median %.1f / %.1f ms over %zu rounds)\n", r.what, ours / base, r.target, ours,
               base, r.ours.size());
        bench_table_row(r.what, ours / base, r.target);
    }
    benchmark::Shutdown();
    return 0;
}
