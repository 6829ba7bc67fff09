// The session beside the bare transport on loopback, each iteration measuring both sides so the
// ratio holds on a busy machine:
// - net_send_bulk of 256 MiB from a host to a joined peer against the transport's own lane-1
//   sends of the same frames with the same back-pressure, both instances configured as the
//   session configures its own (buffers, rate bound);
// - joining by code (connect, key exchange, HELLO, HELLO_OK) against a bare connect plus one
//   echoed message.
// Run: build/bench/session_bench --benchmark_repetitions=5
#include "collab/net.h"
#include "collab/qel_net.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "platform/net/transport.h"

#include "bench_session.h"
#include "bench_table.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Two benchmarks time the session layer and the bare transport in turn over loopback, with a Bare
// endpoint standing in for the far side wherever the session is under test. Each sets up its
// endpoints, reads the clock around the part to be measured, then closes or resets that side
// before the other one starts. Results leave through the counters, where "ratio" is the figure
// main sets against a bound. The session side works on global state, so net_gns_testing_reset has
// to run between uses, and the quiet hook is installed again after it.
const uint32_t FRAME = 65536;
const uint64_t TOTAL = 256ull << 20;
const uint8_t SECRET[5] = {1, 2, 3, 4, 5};

// Lane-1 frames with the bulk sender's back-pressure, through the bare transport.
bool bare_bulk(Transport* t, TransportConn conn, const std::vector<uint8_t>& frame)
{
    // 256 MiB in 64 KiB frames makes 4,096 rounds; sent moves on only once a frame has been
    // accepted.
    for (uint64_t sent = 0; sent < TOTAL; sent += FRAME) {
        for (;;) {
            TransportRealtimeStatus rs;
            // The queue is looked at before each attempt: above NET_SEND_QUEUE_MAX the loop sleeps
            // 20 ms and looks again, so no message is allocated while the queue is full.
            if (transport_realtime_status(t, conn, &rs) == 0 && rs.queued_reliable_bytes > NET_SEND_QUEUE_MAX) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Every attempt allocates and fills a new message; the one passed to an earlier send
            // is not touched again.
            TransportMessage* m = transport_message_alloc(FRAME);
            memcpy(m->data, frame.data(), FRAME);
            m->conn = conn;
            m->lane = 1;
            m->flags = TRANSPORT_SEND_RELIABLE;
            int64_t r = 0;
            transport_send_messages(t, 1, &m, &r);
            // Only a positive result counts as accepted. Zero or a negative value leads to a pause
            // and another try with the same frame, so none is skipped.
            if (r > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

void wait_bytes(Bare& b, uint64_t n)
{
    // Returns when n bytes have arrived or after 120 s, whichever comes first. The count is read
    // about every 2 ms, which is small beside a transfer of 256 MiB.
    double end = now_s() + 120;
    while (b.got < n && now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void BM_BulkSendBesideBareLane1(benchmark::State& state)
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(quiet_hook());
    net_testing_set_local_ipv4(LOOPBACK);
    std::vector<uint8_t> frame(FRAME, 0x42);
    frame[0] = 82;
    double session_mibs = 0, bare_mibs = 0;
    for (auto _ : state) {
        // The session: a host, and a bare peer that joins it and reads.
        char err[128];
        if (!net_host_start(err, sizeof err)) state.SkipWithError(err);
        Bare peer;
        peer.open();
        peer.start_reader();
        uint32_t conn = bare_join_hosted_session(peer);
        // Bytes that reached the peer during the join are already in got. Waiting for base + TOTAL
        // keeps them from standing in for the last bulk bytes.
        uint64_t base = peer.got;
        double t0 = now_s();
        for (uint64_t sent = 0; sent < TOTAL; sent += FRAME) net_send_bulk(frame.data(), FRAME, &conn);
        wait_bytes(peer, base + TOTAL);
        double t1 = now_s();
        // 256 is TOTAL in MiB, so a transfer of 2 s gives 128 MiB/s.
        session_mibs = 256.0 / (t1 - t0);
        peer.close();
        net_gns_testing_reset();
        net_app_hook_testing_replace(quiet_hook());
        net_testing_set_local_ipv4(LOOPBACK);

        // The bare transport: the same frames on lane 1 with the same back-pressure.
        Bare host, client;
        host.open();
        client.open();
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, SECRET, 5);
        // The listener was opened with port 0, so the port really bound has to be read back before
        // the client can connect.
        uint16_t port = 0;
        transport_listen_address(host.t, (TransportListen)l, nullptr, &port);
        host.start_reader();
        int64_t cc = transport_connect(client.t, LOOPBACK, port, SECRET, 5);
        double end = now_s() + 10;
        TransportConnInfo info = {};
        // The state moves on only as callbacks run, hence the call in each round. The clock at t2
        // starts after this loop, which keeps the connection setup out of the throughput.
        while (now_s() < end && !(transport_conn_info(client.t, (TransportConn)cc, &info) && info.state == TRANSPORT_STATE_CONNECTED)) {
            transport_run_callbacks(client.t);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        transport_run_callbacks(client.t);
        double t2 = now_s();
        bare_bulk(client.t, (TransportConn)cc, frame);
        // No base is needed here: the client sends nothing before the frames.
        wait_bytes(host, TOTAL);
        double t3 = now_s();
        bare_mibs = 256.0 / (t3 - t2);
        host.close();
        client.close();
    }
    state.counters["session_MiB_s"] = session_mibs;
    state.counters["bare_MiB_s"] = bare_mibs;
    // Throughputs, so higher is better for the session: 180 against 200 MiB/s gives 0.9.
    state.counters["ratio"] = bare_mibs > 0 ? session_mibs / bare_mibs : 0;
}
// One iteration per repetition, as the counters keep only the last iteration's values. The
// benchmark's own time covers both sides and their setup; the counters hold the comparison.
BENCHMARK(BM_BulkSendBesideBareLane1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinByCodeBesideBareConnectAndEcho(benchmark::State& state)
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(quiet_hook());
    double join_ms = 0, bare_ms = 0;
    for (auto _ : state) {
        Bare host;
        host.open();
        host.echo = true;
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, SECRET, 5);
        uint16_t port = 0;
        transport_listen_address(host.t, (TransportListen)l, nullptr, &port);
        host.start_reader();
        uint64_t token = 0;
        // The first byte ends up highest: 1, 2, 3, 4, 5 become 0x0102030405. These are the bytes
        // the listener was opened with, so the code and the listener agree.
        for (int i = 0; i < 5; i++) token = token << 8 | SECRET[i];
        char code[NET_CODE_CAP];
        net_code_encode(LOOPBACK, port, token, code, sizeof code);

        char err[128];
        net_init(err, sizeof err);  // an instance of its own on each side, made before the clock runs
        double t0 = now_s();
        net_client_connect(code, err, sizeof err);
        double end = now_s() + 10;
        while (!net_client_is_joined() && now_s() < end) {
            net_poll();
            // The same 200 microsecond pause as in the bare loop below, so both times are equally
            // coarse.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double t1 = now_s();
        join_ms = (t1 - t0) * 1000;
        net_client_disconnect();
        net_gns_testing_reset();
        net_app_hook_testing_replace(quiet_hook());

        Bare client;
        client.open();
        double t2 = now_s();
        int64_t c = transport_connect(client.t, LOOPBACK, port, SECRET, 5);
        // The echo is read through the poll group, so the connection must belong to it before the
        // loop starts.
        transport_conn_set_poll_group(client.t, (TransportConn)c, client.group);
        const uint8_t ping[17] = {90};
        bool sent = false;
        end = now_s() + 10;
        while (now_s() < end) {
            transport_run_callbacks(client.t);
            TransportConnInfo info;
            // The ping goes out once, in the first round that finds the connection up; a send that
            // fails leaves sent false and is tried again.
            if (!sent && transport_conn_info(client.t, (TransportConn)c, &info) && info.state == TRANSPORT_STATE_CONNECTED)
                sent = transport_send(client.t, (TransportConn)c, ping, 17, TRANSPORT_SEND_RELIABLE, nullptr) == 0;
            TransportMessage* m[4];
            int n = transport_receive_on_poll_group(client.t, client.group, m, 4);
            for (int i = 0; i < n; i++) transport_message_release(m[i]);
            // Any message ends the wait; its content is not compared with the ping.
            if (n > 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double t3 = now_s();
        bare_ms = (t3 - t2) * 1000;
        client.close();
        host.close();
    }
    state.counters["join_ms"] = join_ms;
    state.counters["bare_connect_echo_ms"] = bare_ms;
    // Times, so lower is better, the reverse of the bulk ratio: 30 ms against 20 ms gives 1.5.
    state.counters["ratio"] = bare_ms > 0 ? join_ms / bare_ms : 0;
}
BENCHMARK(BM_JoinByCodeBesideBareConnectAndEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The names must match the benchmark functions and the "ratio" counter they set, and the count
    // passed below must match the entries.
    const BenchCounterRatio ratios[] = {
        {"BM_BulkSendBesideBareLane1", "ratio", "256 MiB bulk send / bare lane-1 throughput", 0.9, true},
        {"BM_JoinByCodeBesideBareConnectAndEcho", "ratio", "join by code / bare connect and one echo", 2, false},
    };
    bench_run_with_counter_ratios(argc, argv, ratios, 2);
    return 0;
}

