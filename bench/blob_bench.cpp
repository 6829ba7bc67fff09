// An attachment from a host to a participant's cache beside the plainest transfer of the same
// bytes, each iteration measuring both so the ratio holds on a busy machine:
// - the program: a bare host streams a 256 MiB attachment as a blob (BEGIN, 57,344-byte
//   CHUNKs, END) on lane 1; this process, joined as a participant, receives it into a hashed
//   temporary file, checks the digest and copies it into the cache on a job, until the status
//   line reads "attachment cached";
// - the baseline: the same bytes as lane-1 frames between two bare instances, then written
//   once to a file and flushed to disk.
// Run: build/bench/blob_bench --benchmark_repetitions=3
#include "collab/net.h"
#include "collab/net_cache.h"
#include "collab/qel_net.h"
#include "collab/qel_net_blob.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "platform/net/transport.h"

#include "bench_session.h"
#include "bench_table.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// BLOB_BENCH_MIB sets another size for a quick run.
const uint64_t TOTAL = (uint64_t)(getenv("BLOB_BENCH_MIB") ? atoi(getenv("BLOB_BENCH_MIB")) : 256) << 20;
const uint8_t SECRET[5] = {1, 2, 3, 4, 5};

struct LaneSink {
    Transport* t;
    TransportConn conn;
};

// One lane-1 frame through the bare transport with the bulk sender's back-pressure.
bool bare_lane1_send(const uint8_t* bytes, int32_t len, void* context)
{
    LaneSink* s = (LaneSink*)context;
    const double give_up = now_s() + 30;  // as the bulk sender does
    while (now_s() < give_up) {
        TransportRealtimeStatus rs;
        if (transport_realtime_status(s->t, s->conn, &rs) == 0 && rs.queued_reliable_bytes > NET_SEND_QUEUE_MAX) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        TransportMessage* m = transport_message_alloc((uint32_t)len);
        memcpy(m->data, bytes, (size_t)len);
        m->conn = s->conn;
        m->lane = 1;
        m->flags = TRANSPORT_SEND_RELIABLE;
        int64_t r = 0;
        transport_send_messages(s->t, 1, &m, &r);
        if (r > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string make_dir(const char* what)
{
    char tmpl[256];
    const char* base = getenv("TMPDIR");
    snprintf(tmpl, sizeof tmpl, "%s/blob_bench_%s_XXXXXX", base && base[0] ? base : "/tmp", what);
    return mkdtemp(tmpl) ? tmpl : "";
}

void remove_tree(const std::string& dir) { (void)!system(("rm -rf '" + dir + "'").c_str()); }

void BM_AttachmentToCacheBesideBareLane1AndFileWrite(benchmark::State& state)
{
    std::vector<uint8_t> data(TOTAL);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + (i >> 13));
    double program_mibs = 0, bare_mibs = 0;
    for (auto _ : state) {
        // ---- The program as a participant of a bare host.
        std::string tmp = make_dir("tmp"), data_dir = make_dir("data");
        setenv("TMPDIR", tmp.c_str(), 1);
        net_gns_testing_reset();
        net_app_hook_testing_replace(quiet_hook());
        net_testing_set_local_ipv4(LOOPBACK);
        g_net_hooks.status_set = net_status_put;
        net_blob_init();
        net_cache_init(data_dir.c_str());
        net_io_init();
        Bare host;
        host.open();
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, SECRET, 5);
        uint16_t port = 0;
        transport_listen_address(host.t, (TransportListen)l, nullptr, &port);
        host.start_reader();
        uint64_t token = 0;
        for (int i = 0; i < 5; i++) token = token << 8 | SECRET[i];
        char code[NET_CODE_CAP], err[128];
        net_code_encode(LOOPBACK, port, token, code, sizeof code);
        net_client_connect(code, err, sizeof err);
        double end = now_s() + 10;
        while (!net_client_is_joined() && now_s() < end) {
            net_poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!net_client_is_joined()) state.SkipWithError("the participant did not join");
        const uint8_t id[16] = {0xB1, 0x0B};
        double t0 = now_s();
        std::thread sender([&] {
            LaneSink sink = {host.t, host.conn};
            blob_send(id, NET_BLOB_PURPOSE_ATTACHMENT, data.data(), data.size(), bare_lane1_send, &sink, nullptr, 0);
        });
        end = now_s() + 300;
        while (strncmp(net_status_text(), "attachment cached", 17) != 0 && now_s() < end) {
            net_poll();
            net_io_poll();
            const char* st = net_status_text();
            if (strstr(st, "failed") || strstr(st, "rejected") || strstr(st, "dropped")) break;
        }
        double t1 = now_s();
        fprintf(stderr, "program: %.2f s, status \"%s\"\n", t1 - t0, net_status_text());
        sender.join();
        if (strncmp(net_status_text(), "attachment cached", 17) != 0) state.SkipWithError(net_status_text());
        program_mibs = (double)(TOTAL >> 20) / (t1 - t0);
        net_io_shutdown();
        host.close();
        net_gns_testing_reset();
        net_blob_shutdown();
        net_cache_shutdown();
        remove_tree(tmp);

        // ---- The baseline: the bytes as lane-1 frames of the same size, then one file write.
        Bare server, client;
        server.open();
        client.open();
        l = transport_listen_open(server.t, LOOPBACK, 0, SECRET, 5);
        transport_listen_address(server.t, (TransportListen)l, nullptr, &port);
        server.start_reader();
        int64_t cc = transport_connect(client.t, LOOPBACK, port, SECRET, 5);
        end = now_s() + 10;
        TransportConnInfo info = {};
        while (now_s() < end &&
               !(transport_conn_info(client.t, (TransportConn)cc, &info) && info.state == TRANSPORT_STATE_CONNECTED)) {
            transport_run_callbacks(client.t);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        transport_run_callbacks(client.t);  // the client's lanes are set up in its status callback
        double t2 = now_s();
        LaneSink sink = {client.t, (TransportConn)cc};
        for (uint64_t off = 0; off < TOTAL; off += NET_BLOB_CHUNK_MAX) {
            uint64_t n = TOTAL - off < NET_BLOB_CHUNK_MAX ? TOTAL - off : NET_BLOB_CHUNK_MAX;
            bare_lane1_send(data.data() + off, (int32_t)n, &sink);
        }
        end = now_s() + 120;
        while (server.got < TOTAL && now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string path = data_dir + "/plain.bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (uint64_t off = 0; fd >= 0 && off < TOTAL;) {
            ssize_t w = write(fd, data.data() + off, TOTAL - off);
            if (w <= 0) break;
            off += (uint64_t)w;
        }
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        double t3 = now_s();
        bare_mibs = (double)(TOTAL >> 20) / (t3 - t2);
        server.close();
        client.close();
        remove_tree(data_dir);
    }
    state.counters["program_MiB_s"] = program_mibs;
    state.counters["bare_MiB_s"] = bare_mibs;
    state.counters["ratio"] = bare_mibs > 0 ? program_mibs / bare_mibs : 0;
}
BENCHMARK(BM_AttachmentToCacheBesideBareLane1AndFileWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const BenchCounterRatio ratios[] = {{"BM_AttachmentToCacheBesideBareLane1AndFileWrite", "ratio",
                                         "256 MiB attachment to the cache / bare lane-1 send and file write", 0.6, true}};
    bench_run_with_counter_ratios(argc, argv, ratios, 1);
    return 0;
}

