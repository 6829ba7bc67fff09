// Transport on loopback beside plain UDP: bulk lane-1 throughput against sendto/recvfrom of
// the same bytes without reliability; the lane-0 round trip while a 100 MB lane-1 transfer
// runs against the idle round trip, with that transfer's own throughput against plain UDP; and
// the time of a connect (key exchange included) and the listener's resident growth while 64
// sources flood it with forged connects, unfinished fragments and first handshake messages,
// against an unloaded connect. Each iteration measures both sides of a ratio, so the ratio
// holds on a busy machine; run with --benchmark_repetitions for medians.
#include "platform/net/transport.h"
#include "platform/net/transport_seal.h"
#include "platform/net/transport_testing.h"
#include "platform/os/os.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

const uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);
// The shared secret both sides hold: the five bytes of a session token.
const uint8_t TOKEN[5] = {0x5A, 0x17, 0xC3, 0x08, 0xE4};
const uint32_t FRAME = 65536;
const uint64_t QUEUE_WAIT_BYTES = 4194304;  // the bulk sender's back-pressure point
const int UDP_DATAGRAM = 1400;              // the transport's own datagram size

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two instances joined on loopback, both lanes configured. The host side's messages are
// handled by `host_loop` on a thread of its own, as a program's frame loop would.
struct Link {
    Transport* host = nullptr;
    Transport* client = nullptr;
    TransportPollGroup group = 0;
    TransportConn c_conn = 0, h_conn = 0;

    static void on_host_status(Transport* t, const TransportStatusChange* ch, void* ctx)
    {
        Link* l = (Link*)ctx;
        if (ch->info.state == TRANSPORT_STATE_CONNECTING && ch->info.listen) {
            transport_conn_set_poll_group(t, ch->conn, l->group);
            transport_accept(t, ch->conn);
            lanes(t, ch->conn);
            l->h_conn = ch->conn;
        }
    }
    static void lanes(Transport* t, TransportConn c)
    {
        const int prio[2] = {0, 1};
        const uint16_t weight[2] = {1, 1};
        transport_configure_lanes(t, c, 2, prio, weight);
    }
    bool open()
    {
        TransportDesc hd = {};
        hd.status_fn = on_host_status;
        hd.status_context = this;
        host = transport_create(&hd, nullptr, 0);
        TransportDesc cd = {};
        client = transport_create(&cd, nullptr, 0);
        if (!host || !client) return false;
        group = transport_poll_group_create(host);
        int64_t l = transport_listen_open(host, LOOPBACK, 0, TOKEN, sizeof TOKEN);
        uint16_t port = 0;
        if (l <= 0 || !transport_listen_address(host, (TransportListen)l, nullptr, &port)) return false;
        int64_t c = transport_connect(client, LOOPBACK, port, TOKEN, sizeof TOKEN);
        if (c <= 0) return false;
        c_conn = (TransportConn)c;
        double end = now_s() + 5;
        while (now_s() < end) {
            transport_run_callbacks(host);
            transport_run_callbacks(client);
            TransportConnInfo ci;
            if (transport_conn_info(client, c_conn, &ci) && ci.state == TRANSPORT_STATE_CONNECTED && h_conn) {
                lanes(client, c_conn);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void close()
    {
        transport_destroy(client);
        transport_destroy(host);
    }
};

// Sends `total` bytes on lane 1 in frames, waiting while 4 MiB are queued; false on a failure.
bool bulk_send(Link* l, uint64_t total, const std::atomic<bool>* stop)
{
    uint64_t sent = 0;
    while (sent < total && !stop->load()) {
        TransportRealtimeStatus st;
        if (transport_realtime_status(l->client, l->c_conn, &st) != TRANSPORT_OK) {
            fprintf(stderr, "bulk_send: connection gone\n");
            return false;
        }
        if ((uint64_t)st.queued_reliable_bytes >= QUEUE_WAIT_BYTES) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        uint32_t n = (uint32_t)std::min<uint64_t>(FRAME, total - sent);
        TransportMessage* m = transport_message_alloc(n);
        memset(m->data, (int)(sent / FRAME), n);
        m->conn = l->c_conn;
        m->lane = 1;
        int64_t r;
        transport_send_messages(l->client, 1, &m, &r);
        if (r == TRANSPORT_ERR_LIMIT) continue;
        if (r < 0) {
            fprintf(stderr, "bulk_send: send failed (%lld)\n", (long long)r);
            return false;
        }
        sent += n;
    }
    return true;
}

// Plain UDP: one socket sends `total` bytes in datagrams, another receives; returns the
// bytes per second that arrived (datagrams the receiver could not keep up with are lost).
double plain_udp_rate(uint64_t total)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 4 * 1024 * 1024;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LOOPBACK;
    bind(rx, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx, (sockaddr*)&a, &len);
    std::atomic<uint64_t> got{0};
    std::atomic<bool> sender_done{false};
    double last_rx = 0;
    std::thread receiver([&] {
        char b[2048];
        for (;;) {
            pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (sender_done) break;
                continue;
            }
            ssize_t n = recvfrom(rx, b, sizeof b, 0, nullptr, nullptr);
            if (n > 0) {
                got += (uint64_t)n;
                last_rx = now_s();
            }
        }
    });
    char d[UDP_DATAGRAM];
    memset(d, 'u', sizeof d);
    double start = now_s();
    for (uint64_t sent = 0; sent < total; sent += UDP_DATAGRAM)
        sendto(tx, d, UDP_DATAGRAM, 0, (sockaddr*)&a, sizeof a);
    sender_done = true;
    receiver.join();
    ::close(rx);
    ::close(tx);
    return (double)got.load() / (last_rx - start);
}

void BM_Lane1BulkVsPlainUdp(benchmark::State& state)
{
    const uint64_t total = 64ull * 1024 * 1024;
    Link l;
    if (!l.open()) {
        state.SkipWithError("link failed");
        return;
    }
    double ours = 0, plain = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        double start = now_s();
        std::thread sender([&] { bulk_send(&l, total, &stop); });
        uint64_t got = 0;
        while (got < total && now_s() - start < 60) {
            TransportMessage* m[128];
            int n = transport_receive_on_poll_group(l.host, l.group, m, 128);
            for (int i = 0; i < n; i++) {
                got += m[i]->size;
                transport_message_release(m[i]);
            }
            if (n == 0) std::this_thread::yield();
        }
        ours = (double)got / (now_s() - start);
        stop = true;
        sender.join();
        plain = plain_udp_rate(total);
        state.SetIterationTime(1);
    }
    state.counters["transport_MBps"] = ours / 1e6;
    state.counters["plain_udp_MBps"] = plain / 1e6;
    state.counters["ratio"] = ours / plain;
    l.close();
}

// One lane-0 round trip: the client sends, the host thread echoes, the client waits.
double lane0_rtt_us(Link* l, uint32_t seq)
{
    double t0 = now_s();
    transport_send(l->client, l->c_conn, &seq, 4, TRANSPORT_SEND_RELIABLE | TRANSPORT_SEND_NO_DELAY, nullptr);
    for (;;) {
        TransportMessage* m[8];
        int n = transport_receive_on_conn(l->client, l->c_conn, m, 8);
        bool done = false;
        for (int i = 0; i < n; i++) {
            uint32_t v = 0;
            if (m[i]->size == 4) memcpy(&v, m[i]->data, 4);
            done = done || v == seq;
            transport_message_release(m[i]);
        }
        if (done) return (now_s() - t0) * 1e6;
        if (now_s() - t0 > 5) return 5e6;
        std::this_thread::yield();
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Lane0RoundTripUnderLane1Transfer(benchmark::State& state)
{
    Link l;
    if (!l.open()) {
        state.SkipWithError("link failed");
        return;
    }
    // The host's frame loop: lane-0 messages are echoed, lane-1 bytes counted and dropped.
    std::atomic<bool> host_stop{false};
    std::atomic<uint64_t> lane1_bytes{0};
    std::thread host_loop([&] {
        while (!host_stop) {
            transport_run_callbacks(l.host);
            TransportMessage* m[128];
            int n = transport_receive_on_poll_group(l.host, l.group, m, 128);
            for (int i = 0; i < n; i++) {
                if (m[i]->lane == 0)
                    transport_send(l.host, m[i]->conn, m[i]->data, m[i]->size, TRANSPORT_SEND_RELIABLE | TRANSPORT_SEND_NO_DELAY,
                                   nullptr);
                else
                    lane1_bytes += m[i]->size;
                transport_message_release(m[i]);
            }
            if (n == 0) std::this_thread::yield();
        }
    });
    double idle = 0, loaded = 0, lane1_rate = 0, plain = 0;
    uint32_t seq = 1;
    for (auto _ : state) {
        std::vector<double> idle_samples, loaded_samples;
        for (int i = 0; i < 200; i++) idle_samples.push_back(lane0_rtt_us(&l, seq++));
        const uint64_t total = 100ull * 1000 * 1000;
        uint64_t start_bytes = lane1_bytes.load();
        std::atomic<bool> stop{false};
        double transfer_start = now_s();
        std::thread sender([&] { bulk_send(&l, total, &stop); });
        double end = now_s() + 60;
        // Sample only while the transfer is in full flow.
        while (lane1_bytes.load() - start_bytes < 8ull * 1024 * 1024 && now_s() < end) std::this_thread::yield();
        while (lane1_bytes.load() - start_bytes < total - 16ull * 1024 * 1024 && now_s() < end) {
            loaded_samples.push_back(lane0_rtt_us(&l, seq++));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The sender finishes on its own; it is stopped only when the time is up.
        while (lane1_bytes.load() - start_bytes < total && now_s() < end) std::this_thread::yield();
        lane1_rate = (double)(lane1_bytes.load() - start_bytes) / (now_s() - transfer_start);
        stop = true;
        sender.join();
        plain = plain_udp_rate(64ull * 1024 * 1024);
        idle = median(idle_samples);
        loaded = median(loaded_samples);
        state.counters["samples_loaded"] = (double)loaded_samples.size();
        state.SetIterationTime(1);
    }
    host_stop = true;
    host_loop.join();
    state.counters["idle_rtt_us"] = idle;
    state.counters["loaded_rtt_us"] = loaded;
    state.counters["ratio"] = loaded / idle;
    state.counters["lane1_MBps"] = lane1_rate / 1e6;  // what the lane-0 traffic leaves the transfer
    state.counters["plain_udp_MBps"] = plain / 1e6;
    state.counters["lane1_ratio"] = lane1_rate / plain;
    l.close();
}

// Seconds from transport_connect to "connected" on a fresh instance; -1 on a failure.
double connect_seconds(Transport* host, uint16_t port)
{
    TransportDesc d = {};
    Transport* c = transport_create(&d, nullptr, 0);
    if (!c) return -1;
    double start = now_s();
    int64_t conn = transport_connect(c, LOOPBACK, port, TOKEN, sizeof TOKEN);
    double took = -1;
    while (conn > 0 && now_s() - start < 10) {
        transport_run_callbacks(host);
        TransportConnInfo ci;
        if (transport_conn_info(c, (TransportConn)conn, &ci) && ci.state == TRANSPORT_STATE_CONNECTED) {
            took = now_s() - start;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    transport_destroy(c);
    return took;
}

void BM_ConnectUnderFloodVsUnloaded(benchmark::State& state)
{
    TransportDesc hd = {};
    hd.status_fn = [](Transport* t, const TransportStatusChange* ch, void*) {
        if (ch->info.state == TRANSPORT_STATE_CONNECTING && ch->info.listen) transport_accept(t, ch->conn);
    };
    Transport* host = transport_create(&hd, nullptr, 0);
    int64_t l = host ? transport_listen_open(host, LOOPBACK, 0, TOKEN, sizeof TOKEN) : -1;
    uint16_t port = 0;
    if (l <= 0 || !transport_listen_address(host, (TransportListen)l, nullptr, &port)) {
        state.SkipWithError("listen failed");
        transport_destroy(host);
        return;
    }
    double unloaded = 0, loaded = 0, growth_mb = 0, sent = 0;
    for (auto _ : state) {
        std::vector<double> u;
        for (int i = 0; i < 9; i++) u.push_back(connect_seconds(host, port));
        unloaded = median(u);
        int64_t before = os_resident_bytes();
        std::atomic<bool> stop{false};
        uint64_t rounds = 0;
        // At least 75 rounds: 4,800 forged connects and 6.7 MB of unfinished fragments.
        std::thread f([&] { rounds = transport_testing_flood(port, &stop, 75, nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> w;
        for (int i = 0; i < 5; i++) w.push_back(connect_seconds(host, port));
        loaded = median(w);
        stop = true;
        f.join();
        int64_t after = os_resident_bytes();
        growth_mb = after > before ? (double)(after - before) / 1e6 : 0;
        sent = (double)rounds * 64;
        state.SetIterationTime(1);
    }
    state.counters["connect_ms"] = unloaded * 1e3;         // the handshake, unloaded
    state.counters["flood_connect_ms"] = loaded * 1e3;     // target: at most 1,000
    state.counters["ratio"] = loaded / unloaded;
    state.counters["resident_growth_MB"] = growth_mb;      // target: below 32
    state.counters["forged_connects"] = sent;              // and as many fragments and first messages
    transport_destroy(host);
}

// The key exchange's own cost, both sides, without the network.
void BM_KeyExchangeBothSides(benchmark::State& state)
{
    const uint8_t channel[12] = {127, 0, 0, 1, 1, 2, 127, 0, 0, 1, 3, 4};
    uint8_t sid[16] = {1}, nonce[16] = {2};
    for (auto _ : state) {
        TransportSealExchange a, b;
        TransportSealKeys ka, kb;
        transport_seal_exchange_begin(&a, TOKEN, sizeof TOKEN, channel, sizeof channel, sid);
        transport_seal_exchange_begin(&b, TOKEN, sizeof TOKEN, channel, sizeof channel, sid);
        transport_seal_exchange_finish(&b, a.own_point, nonce, false, &kb);
        transport_seal_exchange_finish(&a, b.own_point, nonce, true, &ka);
        benchmark::DoNotOptimize(ka);
    }
}

}  // namespace

BENCHMARK(BM_Lane1BulkVsPlainUdp)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lane0RoundTripUnderLane1Transfer)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectUnderFloodVsUnloaded)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyExchangeBothSides)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv)
{
    const BenchCounterRatio ratios[] = {
        {"BM_Lane1BulkVsPlainUdp", "ratio", "lane-1 bulk throughput / plain UDP", 0.5, true},
        {"BM_Lane0RoundTripUnderLane1Transfer", "ratio", "lane-0 round trip during a lane-1 transfer / idle", 3, false},
        {"BM_Lane0RoundTripUnderLane1Transfer", "lane1_ratio", "that transfer's throughput / plain UDP", 0.3, true},
        {"BM_ConnectUnderFloodVsUnloaded", "ratio", "connect under a handshake flood / unloaded", 0, false},
    };
    bench_run_with_counter_ratios(argc, argv, ratios, 4);
    return 0;
}

