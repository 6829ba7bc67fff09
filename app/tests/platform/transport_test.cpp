// ctest-labels: transport platform transportsec testgaps sessionjoin
#include "platform/net/transport.h"
#include "platform/net/transport_seal.h"
#include "platform/net/transport_testing.h"
#include "platform/os/os.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);
// The shared secret both sides hold: the five bytes of a session token.
const uint8_t TOKEN[5] = {0x5A, 0x17, 0xC3, 0x08, 0xE4};

uint64_t now_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One layer instance with the status handling the session layer gives it: a listener
// accepts every arrival into its poll group, and both sides open two lanes, lane 0 first.
struct Side {
    Transport* t = nullptr;
    TransportPollGroup group = 0;
    bool auto_accept = true;
    bool send_lane1_when_connected = false;  // listener: a lane-1 message right after "connected"
    std::vector<TransportStatusChange> changes;

    static void on_status(Transport* t, const TransportStatusChange* ch, void* ctx)
    {
        Side* s = (Side*)ctx;
        s->changes.push_back(*ch);
        if (ch->info.state == TRANSPORT_STATE_CONNECTING && ch->info.listen != 0 && s->auto_accept) {
            transport_conn_set_poll_group(t, ch->conn, s->group);
            // A connection may already have ended before its arrival is handled.
            if (transport_accept(t, ch->conn) != TRANSPORT_OK) {
                EXPECT_NE(s->state_of(ch->conn), TRANSPORT_STATE_CONNECTING);
                transport_close(t, ch->conn, 1, "accept failed", false);
                return;
            }
            Side::lanes(t, ch->conn);
        }
        if (ch->info.state == TRANSPORT_STATE_CONNECTED && ch->info.listen == 0) Side::lanes(t, ch->conn);
        if (ch->info.state == TRANSPORT_STATE_CONNECTED && ch->info.listen != 0 && s->send_lane1_when_connected) {
            TransportMessage* m = transport_message_alloc(5);
            memcpy(m->data, "early", 5);
            m->conn = ch->conn;
            m->lane = 1;
            int64_t r = 0;
            transport_send_messages(t, 1, &m, &r);
            EXPECT_GT(r, 0);
        }
    }
    static void lanes(Transport* t, TransportConn c)
    {
        const int prio[2] = {0, 1};
        const uint16_t weight[2] = {1, 1};
        EXPECT_EQ(transport_configure_lanes(t, c, 2, prio, weight), TRANSPORT_OK);
    }

    void open()
    {
        TransportDesc d = {};
        d.status_fn = on_status;
        d.status_context = this;
        if (getenv("TRANSPORT_TEST_LOG")) {
            d.debug_level = TRANSPORT_DEBUG_VERBOSE;
            d.debug_fn = [](int, const char* text) { fprintf(stderr, "transport: %s\n", text); };
        }
        char err[128] = "";
        t = transport_create(&d, err, sizeof err);
        ASSERT_NE(t, nullptr) << err;
        group = transport_poll_group_create(t);
        ASSERT_NE(group, 0u);
    }
    void close() { transport_destroy(t); t = nullptr; }

    int state_of(TransportConn c)
    {
        TransportConnInfo info;
        return transport_conn_info(t, c, &info) ? info.state : -1;
    }
    // True once the program has been told of the change to `state`: the live state moves on the
    // service thread before the change is delivered by the next callback run.
    bool heard(TransportConn c, int state)
    {
        const TransportStatusChange* ch = last_change(c);
        return ch && ch->info.state == state;
    }
    const TransportStatusChange* last_change(TransportConn c)
    {
        for (size_t i = changes.size(); i-- > 0;)
            if (changes[i].conn == c) return &changes[i];
        return nullptr;
    }
    TransportConn accepted_conn(size_t n = 0)
    {
        size_t k = 0;
        for (const TransportStatusChange& ch : changes)
            if (ch.info.listen != 0 && ch.info.state == TRANSPORT_STATE_CONNECTING && k++ == n) return ch.conn;
        return 0;
    }
};

// Runs both sides' callbacks until `done` holds or the time is up; false on time-out.
bool pump(std::initializer_list<Side*> sides, const std::function<bool()>& done, int timeout_ms = 5000)
{
    uint64_t end = now_ms() + (uint64_t)timeout_ms;
    for (;;) {
        for (Side* s : sides) transport_run_callbacks(s->t);
        if (done()) return true;
        if (now_ms() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

struct Pair : ::testing::Test {
    void TestBody() override {}
    Side host, client;
    TransportListen listen = 0;
    uint16_t port = 0;
    TransportConn c_conn = 0;  // the client's connection
    TransportConn h_conn = 0;  // the host's side of it

    void SetUp() override
    {
        host.open();
        client.open();
    }
    void TearDown() override
    {
        client.close();
        host.close();
    }
    void connect_pair()
    {
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
        ASSERT_GT(l, 0);
        listen = (TransportListen)l;
        ASSERT_TRUE(transport_listen_address(host.t, listen, nullptr, &port));
        ASSERT_NE(port, 0);
        int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
        ASSERT_GT(c, 0);
        c_conn = (TransportConn)c;
        ASSERT_TRUE(pump({&host, &client}, [&] {
            return client.state_of(c_conn) == TRANSPORT_STATE_CONNECTED && host.accepted_conn() != 0 &&
                   host.state_of(host.accepted_conn()) == TRANSPORT_STATE_CONNECTED;
        }));
        // A state read as connected has its change queued already; deliver it.
        transport_run_callbacks(host.t);
        transport_run_callbacks(client.t);
        h_conn = host.accepted_conn();
    }
};

// Opens a listen socket of `s` on a free loopback port under TOKEN: its port, 0 on failure.
uint16_t listen_loopback(Side& s)
{
    int64_t l = transport_listen_open(s.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
    uint16_t port = 0;
    if (l <= 0 || !transport_listen_address(s.t, (TransportListen)l, nullptr, &port)) return 0;
    return port;
}

// Receives on a connection until `count` messages arrived (or time is up); appends them.
std::vector<std::string> receive_n(std::initializer_list<Side*> sides, Transport* t, TransportConn conn, size_t count,
                                   int timeout_ms = 5000, std::vector<int>* lanes = nullptr)
{
    std::vector<std::string> got;
    pump(sides, [&] {
        TransportMessage* msgs[64];
        int n = transport_receive_on_conn(t, conn, msgs, 64);
        for (int i = 0; i < n; i++) {
            got.emplace_back((const char*)msgs[i]->data, msgs[i]->size);
            if (lanes) lanes->push_back(msgs[i]->lane);
            transport_message_release(msgs[i]);
        }
        return got.size() >= count;
    }, timeout_ms);
    return got;
}

TEST_F(Pair, ConnectAcceptAndStatusChangesInOrder)
{
    connect_pair();
    // Client: connecting, then connected. Host: connecting on arrival, connected once accepted.
    std::vector<int> cstates, hstates;
    for (auto& ch : client.changes) cstates.push_back(ch.info.state);
    for (auto& ch : host.changes) hstates.push_back(ch.info.state);
    EXPECT_EQ(cstates, (std::vector<int>{TRANSPORT_STATE_CONNECTING, TRANSPORT_STATE_CONNECTED}));
    EXPECT_EQ(hstates, (std::vector<int>{TRANSPORT_STATE_CONNECTING, TRANSPORT_STATE_CONNECTED}));
    EXPECT_EQ(host.changes[0].old_state, TRANSPORT_STATE_NONE);
    EXPECT_EQ(host.changes[0].info.listen, listen);
    EXPECT_EQ(host.changes[0].info.remote_ipv4, LOOPBACK);
    EXPECT_EQ(client.changes[1].old_state, TRANSPORT_STATE_CONNECTING);

    // Messages both ways; user data travels with received messages.
    ASSERT_EQ(transport_conn_set_user_data(host.t, h_conn, 77), TRANSPORT_OK);
    int64_t number = 0;
    ASSERT_EQ(transport_send(client.t, c_conn, "hello", 5, TRANSPORT_SEND_RELIABLE, &number), TRANSPORT_OK);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(transport_send(host.t, h_conn, "", 0, TRANSPORT_SEND_RELIABLE | TRANSPORT_SEND_NO_DELAY, nullptr),
              TRANSPORT_OK);
    std::vector<std::string> at_client = receive_n({&host, &client}, client.t, c_conn, 1);
    ASSERT_EQ(at_client.size(), 1u);
    EXPECT_EQ(at_client[0], "");
    TransportMessage* m[4];
    ASSERT_TRUE(pump({&host, &client}, [&] { return transport_receive_on_poll_group(host.t, host.group, m, 4) == 1; }));
    EXPECT_EQ(std::string((char*)m[0]->data, m[0]->size), "hello");
    EXPECT_EQ(m[0]->conn, h_conn);
    EXPECT_EQ(m[0]->conn_user_data, 77);
    transport_message_release(m[0]);

    TransportRealtimeStatus st;
    ASSERT_EQ(transport_realtime_status(client.t, c_conn, &st), TRANSPORT_OK);
    EXPECT_EQ(st.state, TRANSPORT_STATE_CONNECTED);
    EXPECT_GE(st.ping_ms, 0);

    // Closing: the peer hears the reason and the text; the closed handle is gone for good.
    ASSERT_EQ(transport_close(client.t, c_conn, 42, "client disconnect", true), TRANSPORT_OK);
    ASSERT_TRUE(pump({&host, &client}, [&] { return host.heard(h_conn, TRANSPORT_STATE_CLOSED_BY_PEER); }));
    const TransportStatusChange* last = host.last_change(h_conn);
    EXPECT_EQ(last->info.end_reason, 42);
    EXPECT_STREQ(last->info.end_debug, "client disconnect");
    EXPECT_EQ(transport_send(client.t, c_conn, "x", 1, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_ERR_INVALID);
    EXPECT_EQ(transport_send(host.t, h_conn, "x", 1, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_ERR_NO_CONNECTION);
    EXPECT_EQ(transport_close(host.t, h_conn, 0, nullptr, false), TRANSPORT_OK);
    size_t client_changes = client.changes.size();
    pump({&host, &client}, [] { return false; }, 100);
    EXPECT_EQ(client.changes.size(), client_changes) << "no status change after the program's own close";
}

TEST_F(Pair, RefusedArgumentsAndHandles)
{
    connect_pair();
    uint8_t big = 0;
    struct Case { const char* name; TransportConn conn; const void* data; uint32_t size; int flags; int want; };
    const Case cases[] = {
        {"no reliable flag", c_conn, "a", 1, 0, TRANSPORT_ERR_INVALID},
        {"unknown handle", c_conn + 0x10000, "a", 1, TRANSPORT_SEND_RELIABLE, TRANSPORT_ERR_INVALID},
        {"handle 0", 0, "a", 1, TRANSPORT_SEND_RELIABLE, TRANSPORT_ERR_INVALID},
        {"null bytes", c_conn, nullptr, 4, TRANSPORT_SEND_RELIABLE, TRANSPORT_ERR_INVALID},
        {"too big", c_conn, &big, TRANSPORT_MESSAGE_MAX + 1, TRANSPORT_SEND_RELIABLE, TRANSPORT_ERR_TOO_BIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transport_send(client.t, c.conn, c.data, c.size, c.flags, nullptr), c.want);
    }
    // Lane 1 exists once configured; a third lane never does.
    TransportMessage* msgs[2] = {transport_message_alloc(3), transport_message_alloc(3)};
    memcpy(msgs[0]->data, "one", 3);
    msgs[0]->conn = c_conn;
    msgs[0]->lane = 1;
    msgs[1]->conn = c_conn;
    msgs[1]->lane = 2;
    int64_t results[2];
    transport_send_messages(client.t, 2, msgs, results);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], TRANSPORT_ERR_INVALID);
    std::vector<int> lanes;
    std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, 1, 5000, &lanes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(lanes[0], 1);
    EXPECT_EQ(transport_accept(host.t, h_conn), TRANSPORT_ERR_INVALID) << "already accepted";
    const int prio[3] = {0, 1, 2};
    EXPECT_EQ(transport_configure_lanes(client.t, c_conn, 3, prio, nullptr), TRANSPORT_ERR_INVALID);
}

// The limit is inclusive: a message of exactly TRANSPORT_MESSAGE_MAX bytes is sent, reassembled
// from its pieces and delivered whole, through a plain send and a batch alike.
TEST_F(Pair, AMessageOfExactlyTheLargestSizeArrivesWhole)
{
    connect_pair();
    std::string big(TRANSPORT_MESSAGE_MAX, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 13 + i / 251);
    ASSERT_EQ(transport_send(client.t, c_conn, big.data(), (uint32_t)big.size(), TRANSPORT_SEND_RELIABLE, nullptr),
              TRANSPORT_OK);
    EXPECT_EQ(transport_message_alloc(TRANSPORT_MESSAGE_MAX + 1), nullptr);
    TransportMessage* m = transport_message_alloc(TRANSPORT_MESSAGE_MAX);
    ASSERT_NE(m, nullptr);
    memcpy(m->data, big.data(), big.size());
    ((uint8_t*)m->data)[0] ^= 0xFF;  // tells the two apart
    m->conn = c_conn;
    m->lane = 1;
    int64_t r = 0;
    transport_send_messages(client.t, 1, &m, &r);
    ASSERT_GT(r, 0);
    std::vector<int> lanes;
    std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, 2, 10000, &lanes);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        ASSERT_EQ(got[i].size(), (size_t)TRANSPORT_MESSAGE_MAX);
        std::string want = big;
        if (lanes[i] == 1) want[0] ^= (char)0xFF;
        EXPECT_TRUE(got[i] == want) << "lane " << lanes[i];
    }
    EXPECT_NE(lanes[0], lanes[1]);
    EXPECT_EQ(host.state_of(h_conn), TRANSPORT_STATE_CONNECTED);
}

TEST_F(Pair, CloseWithLingerDeliversEverythingQueuedOnBothLanes)
{
    connect_pair();
    std::string chunk(60000, 'q');
    const int count = 120;  // 7.2 MB: within the 8 MiB send buffer
    std::vector<TransportMessage*> msgs;
    for (int i = 0; i < count; i++) {
        TransportMessage* m = transport_message_alloc((uint32_t)chunk.size());
        memcpy(m->data, chunk.data(), chunk.size());
        ((uint8_t*)m->data)[0] = (uint8_t)i;
        m->conn = h_conn;
        m->lane = i % 2;
        msgs.push_back(m);
    }
    std::vector<int64_t> results(count);
    transport_send_messages(host.t, count, msgs.data(), results.data());
    for (int i = 0; i < count; i++) ASSERT_GT(results[i], 0) << i;
    ASSERT_EQ(transport_close(host.t, h_conn, 6, "host stopping", true), TRANSPORT_OK);
    std::vector<int> lanes;
    std::vector<std::string> got = receive_n({&host, &client}, client.t, c_conn, count, 10000, &lanes);
    ASSERT_EQ(got.size(), (size_t)count);
    int next[2] = {0, 1};
    for (int i = 0; i < count; i++) {
        ASSERT_EQ((uint8_t)got[i][0], (uint8_t)next[lanes[i]]) << "in order within lane " << lanes[i];
        next[lanes[i]] += 2;
    }
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.heard(c_conn, TRANSPORT_STATE_CLOSED_BY_PEER); }));
    EXPECT_EQ(client.last_change(c_conn)->info.end_reason, 6);
    EXPECT_STREQ(client.last_change(c_conn)->info.end_debug, "host stopping");
}

TEST_F(Pair, PeerThatVanishesTimesOutAndRefusedConnectFails)
{
    ASSERT_TRUE(transport_config_set_int(client.t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 1000));
    connect_pair();
    host.close();  // gone without a word
    ASSERT_TRUE(pump({&client}, [&] { return client.heard(c_conn, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY); },
                     8000));
    EXPECT_EQ(client.last_change(c_conn)->info.end_reason, TRANSPORT_END_TIMEOUT);
    host.open();  // TearDown closes it
    // Nobody listens on the old port any more: the attempt ends the same way.
    int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    ASSERT_TRUE(pump({&client}, [&] { return client.state_of((TransportConn)c) == TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY; },
                     8000));
}

TEST_F(Pair, LargeFrameAndHundredMegabyteStreamArriveWholeAndInOrderWhileLaneZeroFlows)
{
    connect_pair();
    // One frame of 65,536 bytes.
    std::string frame(65536, 0);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (char)(i * 7 + 3);
    ASSERT_EQ(transport_send(client.t, c_conn, frame.data(), (uint32_t)frame.size(), TRANSPORT_SEND_RELIABLE, nullptr),
              TRANSPORT_OK);
    std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == frame);

    // 100 MB on lane 1 in 65,536-byte frames, sent from a job thread with the bulk sender's
    // back-pressure; lane-0 messages go out from this thread meanwhile.
    const uint32_t FRAME = 65536;
    const uint64_t TOTAL = 100ull * 1000 * 1000;
    const uint32_t frames = (uint32_t)((TOTAL + FRAME - 1) / FRAME);
    std::atomic<bool> sender_ok{true};
    std::thread sender([&] {
        std::vector<uint8_t> buf(FRAME);
        for (uint32_t f = 0; f < frames && sender_ok; f++) {
            for (uint32_t i = 0; i < FRAME; i += 4) {
                uint32_t v = f * 16384 + i / 4;
                memcpy(&buf[i], &v, 4);
            }
            uint64_t start = now_ms();
            for (;;) {
                TransportRealtimeStatus st;
                if (transport_realtime_status(client.t, c_conn, &st) == TRANSPORT_OK && st.queued_reliable_bytes >= 4194304) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else {
                    TransportMessage* m = transport_message_alloc(FRAME);
                    memcpy(m->data, buf.data(), FRAME);
                    m->conn = c_conn;
                    m->lane = 1;
                    int64_t r;
                    transport_send_messages(client.t, 1, &m, &r);
                    if (r > 0) break;
                }
                if (now_ms() - start > 20000) {
                    sender_ok = false;
                    break;
                }
            }
        }
    });
    uint32_t next_frame = 0, next_ping = 0, pings_sent = 0, pings_during_stream = 0;
    bool bad = false;
    uint64_t last_ping_ms = 0;
    pump({&host, &client}, [&] {
        if (pings_sent < 1000 && now_ms() - last_ping_ms >= 5) {
            char p[16];
            snprintf(p, sizeof p, "ping %u", pings_sent);
            if (transport_send(client.t, c_conn, p, (uint32_t)strlen(p), TRANSPORT_SEND_RELIABLE, nullptr) == TRANSPORT_OK)
                pings_sent++;
            last_ping_ms = now_ms();
        }
        TransportMessage* msgs[128];
        int n = transport_receive_on_poll_group(host.t, host.group, msgs, 128);
        for (int i = 0; i < n; i++) {
            TransportMessage* m = msgs[i];
            if (m->lane == 0) {
                char want[16];
                snprintf(want, sizeof want, "ping %u", next_ping);
                bad = bad || m->size != strlen(want) || memcmp(m->data, want, m->size) != 0;
                next_ping++;
                if (next_frame < frames) pings_during_stream++;
            } else {
                bad = bad || m->size != FRAME;
                uint32_t v0 = 0, vl = 0;
                memcpy(&v0, m->data, 4);
                memcpy(&vl, (uint8_t*)m->data + FRAME - 4, 4);
                bad = bad || v0 != next_frame * 16384 || vl != next_frame * 16384 + 16383;
                next_frame++;
            }
            transport_message_release(m);
        }
        return bad || next_frame == frames || !sender_ok;
    }, 60000);
    sender_ok = false;
    sender.join();
    EXPECT_FALSE(bad) << "a message arrived out of order or damaged";
    EXPECT_EQ(next_frame, frames);
    EXPECT_GT(pings_during_stream, 10u) << "lane 0 must keep flowing while lane 1 streams";
}

TEST_F(Pair, ManyConnectionsToOneListener)
{
    int64_t l = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
    ASSERT_GT(l, 0);
    ASSERT_TRUE(transport_listen_address(host.t, (TransportListen)l, nullptr, &port));
    const int N = 256;
    std::vector<TransportConn> conns;
    for (int i = 0; i < N; i++) {
        int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
        ASSERT_GT(c, 0);
        conns.push_back((TransportConn)c);
    }
    ASSERT_TRUE(pump({&host, &client}, [&] {
        for (TransportConn c : conns)
            if (client.state_of(c) != TRANSPORT_STATE_CONNECTED) return false;
        return true;
    }, 20000));
    for (int i = 0; i < N; i++) {
        uint32_t v = (uint32_t)i;
        ASSERT_EQ(transport_send(client.t, conns[i], &v, 4, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    }
    std::vector<int> seen(N, 0);
    int total = 0;
    ASSERT_TRUE(pump({&host, &client}, [&] {
        TransportMessage* m[128];
        int n = transport_receive_on_poll_group(host.t, host.group, m, 128);
        for (int i = 0; i < n; i++) {
            uint32_t v;
            memcpy(&v, m[i]->data, 4);
            if (v < (uint32_t)N) seen[v]++;
            total++;
            transport_message_release(m[i]);
        }
        return total >= N;
    }, 10000));
    for (int i = 0; i < N; i++) EXPECT_EQ(seen[i], 1) << i;
}

TEST(TransportListen, OccupiedPortIsReportedBusyAndNoOtherPortIsTaken)
{
    Side a, b;
    a.open();
    b.open();
    int64_t l = transport_listen_open(a.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
    ASSERT_GT(l, 0);
    uint16_t port = 0;
    ASSERT_TRUE(transport_listen_address(a.t, (TransportListen)l, nullptr, &port));
    EXPECT_EQ(transport_listen_open(b.t, LOOPBACK, port, TOKEN, sizeof TOKEN), TRANSPORT_ERR_BUSY);
    EXPECT_EQ(transport_listen_open(b.t, 0, port, TOKEN, sizeof TOKEN), TRANSPORT_ERR_BUSY) << "the any-address overlaps it too";

    // A plain socket holding a port makes it busy as well; the port frees once closed.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = LOOPBACK;
    ASSERT_EQ(bind(fd, (sockaddr*)&sin, sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(fd, (sockaddr*)&sin, &len);
    EXPECT_EQ(transport_listen_open(b.t, LOOPBACK, ntohs(sin.sin_port), TOKEN, sizeof TOKEN), TRANSPORT_ERR_BUSY);
    close(fd);
    int64_t l2 = transport_listen_open(b.t, LOOPBACK, ntohs(sin.sin_port), TOKEN, sizeof TOKEN);
    EXPECT_GT(l2, 0);
    uint16_t got = 0;
    ASSERT_TRUE(transport_listen_address(b.t, (TransportListen)l2, nullptr, &got));
    EXPECT_EQ(got, ntohs(sin.sin_port));
    transport_listen_close(b.t, (TransportListen)l2);
    b.close();
    a.close();
}

// ---- Encryption on the wire.
struct Capture {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> datagrams;
    static void fn(const uint8_t* d, uint32_t len, void* ctx)
    {
        Capture* c = (Capture*)ctx;
        std::lock_guard<std::mutex> lock(c->mu);
        c->datagrams.emplace_back(d, d + len);
    }
    bool contains(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& d : datagrams)
            if (memmem(d.data(), d.size(), needle.data(), needle.size())) return true;
        return false;
    }
};

TEST_F(Pair, CapturedDatagramsHoldNoPlaintext)
{
    Capture cap;
    transport_testing_set_capture(host.t, Capture::fn, &cap);
    transport_testing_set_capture(client.t, Capture::fn, &cap);
    connect_pair();
    const std::string secret = "BRINDLECOT-KNOWN-PLAINTEXT-0123456789";
    std::string big;
    for (int i = 0; i < 200; i++) big += secret;
    ASSERT_EQ(transport_send(client.t, c_conn, secret.data(), (uint32_t)secret.size(), TRANSPORT_SEND_RELIABLE, nullptr),
              TRANSPORT_OK);
    ASSERT_EQ(transport_send(host.t, h_conn, big.data(), (uint32_t)big.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_EQ(receive_n({&host, &client}, host.t, h_conn, 1).size(), 1u);
    ASSERT_EQ(receive_n({&host, &client}, client.t, c_conn, 1).size(), 1u);
    transport_testing_set_capture(host.t, nullptr, nullptr);
    transport_testing_set_capture(client.t, nullptr, nullptr);
    EXPECT_GT(cap.datagrams.size(), 4u);
    EXPECT_FALSE(cap.contains(secret.substr(0, 12)));
}

TEST_F(Pair, FlippedBitIsDroppedBeforeEnetAndTheMessageStillArrivesOnce)
{
    connect_pair();
    std::string msg(900, 'z');
    uint64_t dropped = transport_testing_dropped(host.t);
    transport_testing_flip_next(client.t, 900);
    ASSERT_EQ(transport_send(client.t, c_conn, msg.data(), (uint32_t)msg.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    // ENet retransmits what the link layer dropped: the damage costs a round, not the connection.
    EXPECT_EQ(receive_n({&host, &client}, host.t, h_conn, 1), std::vector<std::string>{msg});
    EXPECT_EQ(receive_n({&host, &client}, host.t, h_conn, 1, 200).size(), 0u);
    EXPECT_GT(transport_testing_dropped(host.t), dropped);
    EXPECT_EQ(host.state_of(h_conn), TRANSPORT_STATE_CONNECTED);
    EXPECT_EQ(client.state_of(c_conn), TRANSPORT_STATE_CONNECTED);
}

TEST_F(Pair, DatagramCounterAtItsEndClosesInsteadOfRepeating)
{
    connect_pair();
    ASSERT_TRUE(transport_testing_set_send_counter(client.t, c_conn, UINT64_MAX - 1));
    ASSERT_EQ(transport_send(client.t, c_conn, "last", 4, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_EQ(transport_send(client.t, c_conn, "over", 4, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.heard(c_conn, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY); }));
    EXPECT_EQ(client.last_change(c_conn)->info.end_reason, TRANSPORT_END_NONCE_EXHAUSTED);
    EXPECT_FALSE(transport_testing_set_send_counter(client.t, c_conn, 0)) << "the link is gone, not reset";
}

// ---- The simulated network.
TEST(TransportSim, ImpairedNetworksStillDeliverEveryReliableMessageOnceAndInOrder)
{
    struct Setting { int key; float f; int i; };
    struct Case { const char* name; std::vector<Setting> settings; uint64_t min_ms; };
    const Case cases[] = {
        {"10% loss and 50 ms lag",
         {{TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 10.0f, 0}, {TRANSPORT_CFG_SIM_LAG_SEND_MS, 0, 50}}, 50},
        {"duplicates, reordering and jitter, both directions",
         {{TRANSPORT_CFG_SIM_DUP_SEND_PCT, 20.0f, 0}, {TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS, 0, 20},
          {TRANSPORT_CFG_SIM_REORDER_RECV_PCT, 20.0f, 0}, {TRANSPORT_CFG_SIM_REORDER_TIME_MS, 0, 15},
          {TRANSPORT_CFG_SIM_JITTER_SEND_PCT, 50.0f, 0}, {TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS, 0, 10},
          {TRANSPORT_CFG_SIM_LOSS_RECV_PCT, 3.0f, 0}},
         0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Pair p;
        p.SetUp();
        p.connect_pair();
        for (Side* s : {&p.host, &p.client})
            for (const Setting& st : cs.settings) {
                bool is_float = st.f != 0.0f;
                ASSERT_TRUE(is_float ? transport_config_set_float(s->t, st.key, st.f) : transport_config_set_int(s->t, st.key, st.i));
            }
        const int N = 300;
        for (int i = 0; i < N; i++) {
            std::string m = "m" + std::to_string(i) + std::string((size_t)(i * 37 % 3000), '.');
            ASSERT_EQ(transport_send(p.client.t, p.c_conn, m.data(), (uint32_t)m.size(), TRANSPORT_SEND_RELIABLE, nullptr),
                      TRANSPORT_OK);
        }
        uint64_t start = now_ms();
        std::vector<std::string> got = receive_n({&p.host, &p.client}, p.host.t, p.h_conn, N, 20000);
        uint64_t took = now_ms() - start;
        // Nothing more arrives afterwards: duplicates never reach the program.
        std::vector<std::string> extra = receive_n({&p.host, &p.client}, p.host.t, p.h_conn, 1, 100);
        EXPECT_TRUE(extra.empty());
        ASSERT_EQ(got.size(), (size_t)N);
        for (int i = 0; i < N; i++) ASSERT_EQ(got[i].substr(0, got[i].find('.')), "m" + std::to_string(i));
        EXPECT_GE(took, cs.min_ms) << "the lag applies";
        p.TearDown();
    }
    Side s;
    s.open();
    EXPECT_FALSE(transport_config_set_float(s.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 101.0f));
    EXPECT_FALSE(transport_config_set_float(s.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, -1.0f));
    EXPECT_FALSE(transport_config_set_int(s.t, TRANSPORT_CFG_SIM_LAG_SEND_MS, 5001));
    EXPECT_FALSE(transport_config_set_int(s.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 1)) << "a float key";
    EXPECT_FALSE(transport_config_set_int(s.t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 10));
    int32_t v = 0;
    ASSERT_TRUE(transport_config_get_int(s.t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, &v));
    EXPECT_EQ(v, 35000);
    s.close();
}

// Counts what leaves on the wire, with arrival times.
struct WireMeter {
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint32_t>> sends;  // (µs, bytes)
    static void fn(const uint8_t*, uint32_t len, void* ctx)
    {
        WireMeter* w = (WireMeter*)ctx;
        uint64_t us = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        std::lock_guard<std::mutex> lock(w->mu);
        w->sends.push_back({us, len});
    }
};

TEST_F(Pair, SimulatedRateLimitHoldsWithinTenPercent)
{
    connect_pair();
    const int RATE = 2 * 1000 * 1000;
    ASSERT_TRUE(transport_config_set_int(client.t, TRANSPORT_CFG_SIM_RATE_SEND, RATE));
    WireMeter meter;
    transport_testing_set_capture(client.t, WireMeter::fn, &meter);
    const int N = 64;
    std::string chunk(16000, 'r');
    uint64_t start = now_ms();
    for (int i = 0; i < N; i++)
        ASSERT_EQ(transport_send(client.t, c_conn, chunk.data(), (uint32_t)chunk.size(), TRANSPORT_SEND_RELIABLE, nullptr),
                  TRANSPORT_OK);
    std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, N, 15000);
    double payload_secs = (double)(now_ms() - start) / 1000.0;
    transport_testing_set_capture(client.t, nullptr, nullptr);
    ASSERT_EQ(got.size(), (size_t)N);
    // The link's rate over the saturated stretch: the first 64 KiB only show the burst allowance.
    std::lock_guard<std::mutex> lock(meter.mu);
    uint64_t bytes = 0, t0 = 0;
    size_t i = 0;
    for (uint64_t early = 0; i < meter.sends.size() && early < 65536; i++) early += meter.sends[i].second;
    ASSERT_LT(i + 10, meter.sends.size());
    t0 = meter.sends[i].first;
    for (size_t k = i + 1; k < meter.sends.size(); k++) bytes += meter.sends[k].second;
    double wire_rate = (double)bytes / ((double)(meter.sends.back().first - t0) / 1e6);
    // The limit holds: the link never runs faster than it. How close it comes from below also
    // depends on how often the service thread is scheduled, so on a loaded machine only a
    // plainly starved link fails.
    EXPECT_LE(wire_rate, RATE * 1.10) << wire_rate;
    EXPECT_GE(wire_rate, RATE * 0.60) << wire_rate;
    // Retransmissions cost some of the link, but most of it carries the messages.
    EXPECT_GE((double)N * chunk.size() / payload_secs, RATE * 0.4);
}

TEST_F(Pair, SendRateBoundPacesOneConnection)
{
    connect_pair();
    ASSERT_TRUE(transport_config_set_int(client.t, TRANSPORT_CFG_SEND_RATE_MAX, 1000000));
    // The bucket starts with its one-tenth-second allowance (at least 64 KiB): 600 kB then
    // take about half a second, not the few milliseconds of loopback.
    std::string chunk(20000, 's');
    uint64_t start = now_ms();
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(transport_send(client.t, c_conn, chunk.data(), (uint32_t)chunk.size(), TRANSPORT_SEND_RELIABLE, nullptr),
                  TRANSPORT_OK);
    ASSERT_EQ(receive_n({&host, &client}, host.t, h_conn, 30, 10000).size(), 30u);
    uint64_t took = now_ms() - start;
    EXPECT_GE(took, 400u);
    EXPECT_LE(took, 2000u);
}

// ---- Hostile datagrams.
TEST_F(Pair, HundredThousandHostileDatagramsLeaveOtherConnectionsWorking)
{
    Capture cap;
    transport_testing_set_capture(client.t, Capture::fn, &cap);
    connect_pair();
    ASSERT_EQ(transport_send(client.t, c_conn, "seed", 4, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_EQ(receive_n({&host, &client}, host.t, h_conn, 1).size(), 1u);
    transport_testing_set_capture(client.t, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> seeds;
    {
        std::lock_guard<std::mutex> lock(cap.mu);
        seeds = cap.datagrams;
    }
    ASSERT_FALSE(seeds.empty());

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = LOOPBACK;
    uint64_t rng = 0x1234567;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    uint8_t buf[2048];
    int exchanged = 0;
    for (int i = 0; i < 100000; i++) {
        size_t len;
        if (i % 2) {
            // Random bytes of random length.
            len = next() % sizeof buf;
            for (size_t k = 0; k < len; k++) buf[k] = (uint8_t)next();
        } else {
            // A real datagram of the session with a few bytes changed, cut or grown.
            const std::vector<uint8_t>& s = seeds[next() % seeds.size()];
            len = s.size();
            memcpy(buf, s.data(), len);
            int flips = 1 + (int)(next() % 4);
            for (int f = 0; f < flips && len > 0; f++) buf[next() % len] ^= (uint8_t)(1u << (next() % 8));
            if (next() % 4 == 0) len = next() % (len + 1);
            if (next() % 8 == 0 && len + 16 < sizeof buf) len += next() % 16;
        }
        sendto(fd, buf, len, 0, (sockaddr*)&to, sizeof to);
        if (i % 5000 == 4999) {
            // The real connection keeps working throughout.
            std::string m = "still " + std::to_string(i);
            ASSERT_EQ(transport_send(client.t, c_conn, m.data(), (uint32_t)m.size(), TRANSPORT_SEND_RELIABLE, nullptr),
                      TRANSPORT_OK);
            std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, 1, 5000);
            ASSERT_EQ(got.size(), 1u) << "after " << i << " datagrams";
            EXPECT_EQ(got[0], m);
            exchanged++;
        }
    }
    close(fd);
    EXPECT_EQ(exchanged, 20);
    EXPECT_EQ(host.state_of(h_conn), TRANSPORT_STATE_CONNECTED);
}

// ---- The link under attack: the key exchange, forgeries, replays, floods.

// A peer that knows the wire but not the secret: the answer it gets names no connection on the
// host, and nothing the program sent leaves in a form it can use.
TEST_F(Pair, WrongSecretEndsWithBadAuthenticationAndTheHostNeverHearsOfIt)
{
    int64_t l = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
    ASSERT_GT(l, 0);
    ASSERT_TRUE(transport_listen_address(host.t, (TransportListen)l, nullptr, &port));
    const uint8_t guess[5] = {0x5A, 0x17, 0xC3, 0x08, 0xE5};  // one bit off
    int64_t c = transport_connect(client.t, LOOPBACK, port, guess, sizeof guess);
    ASSERT_GT(c, 0);
    ASSERT_EQ(transport_send(client.t, (TransportConn)c, "early", 5, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.heard((TransportConn)c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY); }));
    EXPECT_EQ(client.last_change((TransportConn)c)->info.end_reason, TRANSPORT_END_BAD_AUTH);
    EXPECT_EQ(transport_testing_auth_failures(client.t), 1u) << "one guess per attempt";
    EXPECT_TRUE(host.changes.empty());
    // The same instance with the right secret gets in: a fresh exchange on a fresh socket.
    int64_t ok = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(ok, 0);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.state_of((TransportConn)ok) == TRANSPORT_STATE_CONNECTED; }));
    ASSERT_EQ(transport_send(client.t, (TransportConn)ok, "in", 2, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    EXPECT_EQ(receive_n({&host, &client}, host.t, host.accepted_conn(), 1), std::vector<std::string>{"in"});
    EXPECT_EQ(host.changes[0].info.state, TRANSPORT_STATE_CONNECTING) << "the failed attempt left no trace";
    // A missing secret is refused up front.
    EXPECT_EQ(transport_connect(client.t, LOOPBACK, port, TOKEN, 0), TRANSPORT_ERR_INVALID);
    EXPECT_EQ(transport_listen_open(host.t, LOOPBACK, 0, nullptr, 5), TRANSPORT_ERR_INVALID);
}

TEST_F(Pair, ListenerOnTheAnyAddressConnectsAParticipantThatDialledOneOfThem)
{
    // The session's listener: every address of the machine; the participant dials one of them.
    int64_t l = transport_listen_open(host.t, 0, 0, TOKEN, sizeof TOKEN);
    ASSERT_GT(l, 0);
    ASSERT_TRUE(transport_listen_address(host.t, (TransportListen)l, nullptr, &port));
    int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.state_of((TransportConn)c) == TRANSPORT_STATE_CONNECTED; }));
}

TEST(TransportLinkRelay, ARelayRewritingPortsCarriesTheLinkAndOneChangedByteOrAnExchangeOfItsOwnFails)
{
    const uint8_t relay_guess[5] = {1, 2, 3, 4, 5};
    enum Relay { FAITHFUL, FLIPS_A_BYTE, OWN_EXCHANGES };
    struct Case { const char* name; Relay relay; };
    // The secret proves the peers, not the addresses: a faithful relay is no attacker. One that
    // changes a byte of the listener's answer (inside its nonce), or answers each side with an
    // exchange of its own without the secret, gets no link.
    const Case cases[] = {{"relay passing every datagram along", FAITHFUL},
                          {"relay changing one byte of each answer", FLIPS_A_BYTE},
                          {"relay running its own exchanges", OWN_EXCHANGES}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Side host, client, relay;
        host.open();
        client.open();
        relay.open();
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
        ASSERT_GT(l, 0);
        uint16_t host_port = 0, entry_port = 0;
        ASSERT_TRUE(transport_listen_address(host.t, (TransportListen)l, nullptr, &host_port));
        UdpRelay udp;
        TransportConn onward = 0;
        if (cs.relay == OWN_EXCHANGES) {
            int64_t rl = transport_listen_open(relay.t, LOOPBACK, 0, relay_guess, sizeof relay_guess);
            ASSERT_GT(rl, 0);
            ASSERT_TRUE(transport_listen_address(relay.t, (TransportListen)rl, nullptr, &entry_port));
            int64_t o = transport_connect(relay.t, LOOPBACK, host_port, relay_guess, sizeof relay_guess);
            ASSERT_GT(o, 0);
            onward = (TransportConn)o;
        } else {
            udp.flip_at = cs.relay == FLIPS_A_BYTE ? 1 + TRANSPORT_SEAL_NONCE_BYTES + 3 : -1;
            udp.start(host_port);
            entry_port = udp.front_port;
        }
        int64_t c = transport_connect(client.t, LOOPBACK, entry_port, TOKEN, sizeof TOKEN);
        ASSERT_GT(c, 0);
        ASSERT_EQ(transport_send(client.t, (TransportConn)c, "for the host only", 17, TRANSPORT_SEND_RELIABLE, nullptr),
                  TRANSPORT_OK);
        if (cs.relay == FAITHFUL) {
            // Connected on both sides and the message arrives: the host saw the relay's port.
            ASSERT_TRUE(pump({&host, &client}, [&] {
                return client.heard((TransportConn)c, TRANSPORT_STATE_CONNECTED) && host.accepted_conn() != 0;
            }));
            TransportConn hc = host.accepted_conn();
            ASSERT_TRUE(pump({&host, &client}, [&] { return host.heard(hc, TRANSPORT_STATE_CONNECTED); }));
            EXPECT_EQ(receive_n({&host, &client}, host.t, hc, 1), std::vector<std::string>{"for the host only"});
            TransportConnInfo info;
            ASSERT_TRUE(transport_conn_info(host.t, hc, &info));
            EXPECT_EQ(info.remote_port, udp.back_port) << "the host sees the relay, not the participant";
            // And back the other way.
            ASSERT_EQ(transport_send(host.t, hc, "answer", 6, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
            EXPECT_EQ(receive_n({&host, &client}, client.t, (TransportConn)c, 1), std::vector<std::string>{"answer"});
        } else {
            ASSERT_TRUE(pump({&host, &client, &relay}, [&] {
                return client.heard((TransportConn)c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY) &&
                       (!onward || relay.heard(onward, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY));
            }));
            EXPECT_EQ(client.last_change((TransportConn)c)->info.end_reason, TRANSPORT_END_BAD_AUTH);
            if (onward) {
                EXPECT_EQ(relay.last_change(onward)->info.end_reason, TRANSPORT_END_BAD_AUTH);
            } else {
                EXPECT_GT(udp.forwarded.load(), 1) << "the relay did carry the exchange";
            }
            // The relay's own listener never had a connection to read from or write into, and
            // the host heard of nobody.
            TransportMessage* m[4];
            EXPECT_EQ(transport_receive_on_poll_group(relay.t, relay.group, m, 4), 0);
            for (const TransportStatusChange& ch : relay.changes) EXPECT_EQ(ch.info.listen, 0u);
            EXPECT_TRUE(host.changes.empty());
        }
        relay.close();
        client.close();
        host.close();
    }
}

TEST_F(Pair, ForgedAndReplayedEnetCommandsAreDroppedAndTheConnectionLives)
{
    connect_pair();
    Capture plain;
    Capture sealed;
    transport_testing_set_plain_capture(client.t, Capture::fn, &plain);
    transport_testing_set_capture(client.t, Capture::fn, &sealed);
    std::string big(20000, 'f');  // fragments, acknowledgements both ways
    ASSERT_EQ(transport_send(client.t, c_conn, big.data(), (uint32_t)big.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    ASSERT_EQ(receive_n({&host, &client}, host.t, h_conn, 1).size(), 1u);
    pump({&host, &client}, [] { return false; }, 100);
    transport_testing_set_plain_capture(client.t, nullptr, nullptr);
    transport_testing_set_capture(client.t, nullptr, nullptr);
    // The first two bytes of one of ENet's datagrams from the client: the host's peer id for it
    // with its session bits, which a forger on the network could also learn or guess.
    uint8_t peer_hi, peer_lo;
    std::vector<std::vector<uint8_t>> replay;
    {
        std::lock_guard<std::mutex> lock(plain.mu);
        ASSERT_FALSE(plain.datagrams.empty());
        const std::vector<uint8_t>& last = plain.datagrams.back();
        peer_hi = (uint8_t)(last[0] & 0x3F);  // without the sent-time and compression flags
        peer_lo = last[1];
    }
    {
        std::lock_guard<std::mutex> lock(sealed.mu);
        replay = sealed.datagrams;
    }
    ASSERT_GT(replay.size(), 10u);
    // ENet's wire: [peer id][command, channel, reliable sequence][body], big-endian.
    const std::vector<uint8_t> disconnect = {peer_hi, peer_lo, 0x04, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x03, 0x09};
    const std::vector<uint8_t> ack = {peer_hi, peer_lo, 0x01, 0x00, 0x00, 0x07, 0x00, 0x07, 0x12, 0x34};
    std::vector<uint8_t> fragment = {(uint8_t)(peer_hi | 0x80), peer_lo, 0x00, 0x10, 0x88, 0x01, 0x00, 0x20, 0x00, 0x21,
                                     0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00,
                                     0x00, 0x00, 0x00};
    fragment.resize(fragment.size() + 1024, 0xAB);
    struct Case { const char* name; std::vector<std::vector<uint8_t>> datagrams; };
    const Case cases[] = {
        {"forged disconnect", {disconnect}},
        {"forged acknowledgement", {ack}},
        {"forged unfinished fragment", {fragment}},
        {"every sealed datagram of the session replayed", replay},
    };
    int round = 0;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        uint64_t dropped = transport_testing_dropped(host.t);
        for (const std::vector<uint8_t>& d : cs.datagrams)
            ASSERT_TRUE(transport_testing_send_datagram(client.t, c_conn, d.data(), (uint32_t)d.size(), false));
        ASSERT_TRUE(pump({&host, &client}, [&] { return transport_testing_dropped(host.t) >= dropped + cs.datagrams.size(); }));
        std::string m = "after " + std::to_string(round++);
        ASSERT_EQ(transport_send(client.t, c_conn, m.data(), (uint32_t)m.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
        EXPECT_EQ(receive_n({&host, &client}, host.t, h_conn, 1), std::vector<std::string>{m}) << "nothing twice, nothing lost";
        EXPECT_EQ(host.state_of(h_conn), TRANSPORT_STATE_CONNECTED);
    }
    // The forged disconnect was well-formed: under the link's keys it does close the connection.
    ASSERT_TRUE(transport_testing_send_datagram(client.t, c_conn, disconnect.data(), (uint32_t)disconnect.size(), true));
    ASSERT_TRUE(pump({&host, &client}, [&] { return host.heard(h_conn, TRANSPORT_STATE_CLOSED_BY_PEER); }));
    EXPECT_EQ(host.last_change(h_conn)->info.end_reason, 0x0309);
}

// The wire as a forger writes it: a first message of the key exchange is kind 0xC1, the sid,
// a point, a cookie and padding (97 bytes); a cookie answer is kind 0xC2, the sid and the
// cookie (33 bytes); the listener's answer is kind 0xC3 (97 bytes); a confirmation is kind
// 0xC4, the sid and a tag (49 bytes). The point here is a valid one for a guessed secret.
void first_message(uint8_t out[97], const uint8_t sid[16])
{
    const uint8_t guess[5] = {6, 6, 6, 6, 6};
    TransportSealExchange x;
    ASSERT_TRUE(transport_seal_exchange_begin(&x, guess, sizeof guess, nullptr, 0, sid));
    memset(out, 0, 97);
    out[0] = 0xC1;
    memcpy(out + 1, sid, 16);
    memcpy(out + 17, x.own_point, 32);
}

// A UDP socket on 127.0.0.<last> (any port), its address, and the listener's address.
int forger_socket(uint8_t last, uint16_t listener_port, sockaddr_in* out_self, sockaddr_in* out_to)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *out_self = {};
    out_self->sin_family = AF_INET;
    out_self->sin_addr.s_addr = htonl(0x7F000000u | last);
    EXPECT_EQ(bind(fd, (sockaddr*)out_self, sizeof *out_self), 0);
    socklen_t len = sizeof *out_self;
    getsockname(fd, (sockaddr*)out_self, &len);
    *out_to = {};
    out_to->sin_family = AF_INET;
    out_to->sin_port = htons(listener_port);
    out_to->sin_addr.s_addr = LOOPBACK;
    return fd;
}

// Someone who can send from a participant's address starts an exchange of their own and
// confirms it without the secret: the participant's link keeps its keys.
TEST_F(Pair, ExchangeConfirmedWithoutTheSecretFromAPeersAddressLeavesItsLinkAlone)
{
    connect_pair();
    uint8_t sid[16] = {0xAB};
    uint8_t hello[97];
    first_message(hello, sid);
    uint8_t confirm[49] = {0xC4};
    memcpy(confirm + 1, sid, 16);
    memset(confirm + 17, 0x42, 32);
    ASSERT_TRUE(transport_testing_send_datagram(client.t, c_conn, hello, sizeof hello, false));
    pump({&host, &client}, [] { return false; }, 50);
    uint64_t failures = transport_testing_auth_failures(host.t);
    ASSERT_TRUE(transport_testing_send_datagram(client.t, c_conn, confirm, sizeof confirm, false));
    ASSERT_TRUE(pump({&host, &client}, [&] { return transport_testing_auth_failures(host.t) > failures; }));
    ASSERT_EQ(transport_send(client.t, c_conn, "still mine", 10, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    EXPECT_EQ(receive_n({&host, &client}, host.t, h_conn, 1), std::vector<std::string>{"still mine"});
}

// The all-zero encoding is the group's identity: whatever the other side's scalar, the shared
// value is then all zero and every key follows from public bytes. A listener does not answer a
// first message carrying it; a connecting side that gets it in an answer (with the confirmation
// tag keys of zero would give) never confirms, and ends with failed authentication.
TEST_F(Pair, AnAllZeroPointIsRefusedOnBothSidesOfTheExchange)
{
    connect_pair();
    auto wait_datagram = [](int fd, uint8_t* in, size_t cap, int timeout_ms, sockaddr_in* from) -> ssize_t {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        socklen_t len = sizeof *from;
        return recvfrom(fd, in, cap, 0, (sockaddr*)from, &len);
    };
    uint8_t in[256];
    sockaddr_in self, to, from;

    // The listener's side.
    int fd = forger_socket(4, port, &self, &to);
    uint8_t hello[97] = {0xC1, 0x5E};  // sid 5E 00 .., an all-zero point, no cookie
    sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
    EXPECT_EQ(wait_datagram(fd, in, sizeof in, 300, &from), -1) << "an answer to the identity point";
    uint8_t sid[16] = {0x5F};
    first_message(hello, sid);
    sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
    ssize_t n = wait_datagram(fd, in, sizeof in, 2000, &from);
    ASSERT_EQ(n, 97) << "a valid point from the same source is answered";
    EXPECT_EQ(in[0], 0xC3);
    close(fd);

    // The connecting side, against a listener of the forger's making.
    fd = forger_socket(5, port, &self, &to);
    int64_t c = transport_connect(client.t, self.sin_addr.s_addr, ntohs(self.sin_port), TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    n = wait_datagram(fd, in, sizeof in, 2000, &from);
    ASSERT_EQ(n, 97);
    ASSERT_EQ(in[0], 0xC1);
    uint8_t reply[97] = {0xC3};
    memcpy(reply + 1, in + 1, 16);  // the sid; the nonce, point and confirmation all zero
    sendto(fd, reply, sizeof reply, 0, (sockaddr*)&from, sizeof from);
    std::vector<uint8_t> kinds;
    ASSERT_TRUE(pump({&client}, [&] {
        while ((n = wait_datagram(fd, in, sizeof in, 0, &from)) > 0) kinds.push_back(in[0]);
        return client.heard((TransportConn)c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY);
    }));
    close(fd);
    EXPECT_EQ(client.last_change((TransportConn)c)->info.end_reason, TRANSPORT_END_BAD_AUTH);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), (uint8_t)0xC4), 0) << "a confirmation under keys of zero";
}

// A first message sent again before the keys exist (the initiator resends until answered) gets
// the same answer byte for byte: no second exchange under other keys, which the initiator's
// confirmation could then miss, and no second place among the source's four.
TEST_F(Pair, ARepeatedFirstMessageGetsTheSameAnswer)
{
    connect_pair();
    sockaddr_in self, to;
    int fd = forger_socket(6, port, &self, &to);
    uint8_t hello[97];
    uint8_t sid[16] = {0x61};
    first_message(hello, sid);
    std::vector<std::vector<uint8_t>> answers;
    for (int i = 0; i < 5; i++) {
        sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
        pollfd p = {fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0) << i;
        uint8_t in[128];
        ssize_t n = recv(fd, in, sizeof in, 0);
        ASSERT_EQ(n, 97) << i;
        answers.emplace_back(in, in + n);
    }
    close(fd);
    EXPECT_EQ(answers[0][0], 0xC3);
    for (int i = 1; i < 5; i++) EXPECT_TRUE(answers[i] == answers[0]) << i;
}

TEST_F(Pair, FuzzedSealedDatagramsAndHostileHandshakeMessagesNeverReachAFatalCheck)
{
    Capture plain;
    Capture sealed;
    transport_testing_set_plain_capture(client.t, Capture::fn, &plain);
    transport_testing_set_capture(client.t, Capture::fn, &sealed);
    connect_pair();
    std::string big(9000, 'g');
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(transport_send(client.t, c_conn, big.data(), (uint32_t)big.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
        ASSERT_EQ(receive_n({&host, &client}, host.t, h_conn, 1).size(), 1u);
    }
    transport_testing_set_plain_capture(client.t, nullptr, nullptr);
    transport_testing_set_capture(client.t, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> plain_seeds, wire_seeds;
    {
        std::lock_guard<std::mutex> a(plain.mu);
        std::lock_guard<std::mutex> b(sealed.mu);
        plain_seeds = plain.datagrams;
        wire_seeds = sealed.datagrams;  // the handshake messages first, then sealed datagrams
    }
    ASSERT_GT(plain_seeds.size(), 4u);
    ASSERT_GT(wire_seeds.size(), 4u);
    int outsider = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = LOOPBACK;
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    auto mutate = [&](std::vector<uint8_t> d) {
        int flips = 1 + (int)(next() % 6);
        for (int f = 0; f < flips && !d.empty(); f++) d[next() % d.size()] ^= (uint8_t)(1u << (next() % 8));
        if (next() % 4 == 0) d.resize(1 + next() % d.size());
        if (next() % 8 == 0) d.resize(d.size() + next() % 64, (uint8_t)next());
        return d;
    };
    for (int i = 0; i < 30000; i++) {
        int kind = (int)(next() % 3);
        if (kind == 0) {
            // Past the link's check, into ENet's parser: an authenticated peer gone hostile.
            std::vector<uint8_t> d = mutate(plain_seeds[next() % plain_seeds.size()]);
            transport_testing_send_datagram(client.t, c_conn, d.data(), (uint32_t)d.size(), true);
        } else {
            std::vector<uint8_t> d = mutate(wire_seeds[next() % wire_seeds.size()]);
            if (kind == 1) transport_testing_send_datagram(client.t, c_conn, d.data(), (uint32_t)d.size(), false);
            else sendto(outsider, d.data(), d.size(), 0, (sockaddr*)&to, sizeof to);
        }
        if (i % 500 == 499) {
            pump({&host, &client}, [] { return false; }, 5);
            TransportMessage* m[64];
            int n;
            while ((n = transport_receive_on_poll_group(host.t, host.group, m, 64)) > 0)
                for (int k = 0; k < n; k++) transport_message_release(m[k]);
        }
    }
    close(outsider);
    // The host instance lives on. (An authenticated peer's forged connects may hold the
    // listener's ENet slots until they time out: a second listener shows the instance works.)
    int64_t l2 = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
    ASSERT_GT(l2, 0);
    ASSERT_TRUE(transport_listen_address(host.t, (TransportListen)l2, nullptr, &port));
    int64_t fresh = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(fresh, 0);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.state_of((TransportConn)fresh) == TRANSPORT_STATE_CONNECTED; }));
    ASSERT_EQ(transport_send(client.t, (TransportConn)fresh, "alive", 5, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    TransportConn h_fresh = 0;
    ASSERT_TRUE(pump({&host, &client}, [&] {
        TransportMessage* m[16];
        int n = transport_receive_on_poll_group(host.t, host.group, m, 16);
        for (int k = 0; k < n; k++) {
            if (m[k]->size == 5 && memcmp(m[k]->data, "alive", 5) == 0) h_fresh = m[k]->conn;
            transport_message_release(m[k]);
        }
        return h_fresh != 0;
    }));
}

TEST_F(Pair, FloodFromSixtyFourSourcesNeitherLocksOutAConnectNorGrowsMemory)
{
    connect_pair();
    // What the listener answers: 97-byte answers carry an exchange it computed, 33-byte ones
    // only a cookie.
    struct Answers {
        std::atomic<int> exchanges{0}, cookies{0};
        static void fn(const uint8_t*, uint32_t len, void* ctx)
        {
            Answers* a = (Answers*)ctx;
            if (len == 97) a->exchanges++;
            if (len == 33) a->cookies++;
        }
    } answers;
    transport_testing_set_capture(host.t, Answers::fn, &answers);
    int64_t before = os_resident_bytes();
    std::atomic<bool> stop{false};
    int sources = 0;
    // Past the 1,100 connects and 6.6 MB of fragments the flood is measured by: 64 sources,
    // 75 rounds at least (4,800 of each), and on until the connect below is through.
    uint64_t rounds = 0;
    std::thread flood([&] { rounds = transport_testing_flood(port, &stop, 75, &sources); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Side late;
    late.open();
    int64_t c = transport_connect(late.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    EXPECT_TRUE(pump({&host, &late}, [&] { return late.state_of((TransportConn)c) == TRANSPORT_STATE_CONNECTED; }, 10000))
        << "a genuine connect completes during the flood";
    ASSERT_EQ(transport_send(late.t, (TransportConn)c, "through", 7, TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    EXPECT_EQ(receive_n({&host, &late}, host.t, host.accepted_conn(1), 1), std::vector<std::string>{"through"});
    stop = true;
    flood.join();
    transport_testing_set_capture(host.t, nullptr, nullptr);
    EXPECT_EQ(sources, 64);
    EXPECT_GE(rounds, 75u);
    // Under load the listener does the exchange's work only for senders that answered a
    // cookie: 16 before the load began, and the genuine connect.
    EXPECT_GT(answers.cookies.load(), 1000);
    EXPECT_LE(answers.exchanges.load(), 16 + 3);
    int64_t growth = std::max<int64_t>(0, os_resident_bytes() - before);
    EXPECT_LT(growth, 32 * 1024 * 1024) << "resident growth under the flood: " << growth;
    EXPECT_EQ(host.state_of(h_conn), TRANSPORT_STATE_CONNECTED) << "the existing connection is untouched";
    late.close();
}

// A source that does answer cookies (it receives at its address) still holds no more than
// four waiting handshakes, however many it starts: four at once, each of which one proven by a
// cookie may replace once, and nothing more within a handshake's life of 5 s.
TEST_F(Pair, OneSourceAnsweringCookiesHoldsAtMostFourHandshakes)
{
    connect_pair();
    sockaddr_in self, to;
    int fd = forger_socket(2, port, &self, &to);
    int answered = 0;
    for (int i = 0; i < 40; i++) {
        uint8_t hello[97];
        uint8_t sid[16] = {};
        memcpy(sid, &i, sizeof i);
        first_message(hello, sid);
        sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
        for (int k = 0; k < 2; k++) {
            // Every hello is answered (a handshake or a cookie), and so is a cookie's hello while
            // the source has replacements left: those waits are generous, for a loaded machine.
            // Only the silence after the last replacement is waited for briefly.
            const int wait_ms = k == 0 || answered < 8 ? 2000 : 20;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0) break;
            uint8_t in[128];
            ssize_t n = recv(fd, in, sizeof in, 0);
            if (n == 97 && in[0] == 0xC3) {
                answered++;
                break;
            }
            if (n == 33 && in[0] == 0xC2) {
                memcpy(hello + 49, in + 17, 16);
                sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
            }
        }
    }
    close(fd);
    EXPECT_EQ(answered, 8);
    Side late;
    late.open();
    int64_t c = transport_connect(late.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    EXPECT_TRUE(pump({&host, &late}, [&] { return late.state_of((TransportConn)c) == TRANSPORT_STATE_CONNECTED; }));
    late.close();
}

// Once a source has its four waiting handshakes, a fifth needs a cookie; one made under any
// key but the listener's own random one (here the all-zero key) gets only a cookie back.
TEST_F(Pair, CookieNotMadeWithTheListenersKeyIsRefused)
{
    connect_pair();
    sockaddr_in a, to;
    int fd = forger_socket(3, port, &a, &to);
    const uint8_t zero_key[32] = {};
    std::vector<uint8_t> kinds;
    for (int i = 0; i < 5; i++) {
        uint8_t hello[97];
        uint8_t sid[16] = {(uint8_t)(i + 1)};
        first_message(hello, sid);
        // A cookie is a MAC of the sender's address, its port (big-endian) and the sid.
        uint8_t in[6 + 16];
        memcpy(in, &a.sin_addr.s_addr, 4);
        memcpy(in + 4, &a.sin_port, 2);
        memcpy(in + 6, sid, 16);
        transport_seal_cookie(zero_key, in, sizeof in, hello + 49);
        sendto(fd, hello, sizeof hello, 0, (sockaddr*)&to, sizeof to);
        pollfd p = {fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        uint8_t reply[128];
        ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
        kinds.push_back(reply[0]);
    }
    close(fd);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{0xC3, 0xC3, 0xC3, 0xC3, 0xC2})) << "four answers, then a cookie";
}

TEST_F(Pair, FullReceiveBufferWaitsWithoutSpinningAndResumesWhenDrained)
{
    ASSERT_TRUE(transport_config_set_int(host.t, TRANSPORT_CFG_RECV_BUFFER_BYTES, 65536));
    connect_pair();
    std::string chunk(32768, 'p');
    const int N = 64;
    for (int i = 0; i < N; i++) {
        chunk[0] = (char)i;
        ASSERT_EQ(transport_send(client.t, c_conn, chunk.data(), (uint32_t)chunk.size(), TRANSPORT_SEND_RELIABLE, nullptr),
                  TRANSPORT_OK);
    }
    // Let the buffer fill, then watch the process's processor time while nobody drains it.
    pump({&host, &client}, [] { return false; }, 300);
    timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    double cpu_s = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9;
    EXPECT_LT(cpu_s, 0.4) << "a paused service thread waits; a spinning one burns a whole core";
    std::vector<std::string> got = receive_n({&host, &client}, host.t, h_conn, N, 15000);
    ASSERT_EQ(got.size(), (size_t)N);
    for (int i = 0; i < N; i++) EXPECT_EQ((uint8_t)got[i][0], (uint8_t)i);
}

TEST(TransportSimOpening, ListenerSendingOnLaneOneRightAfterConnectedUnderLossLosesNoConnection)
{
    Side host, client;
    host.open();
    client.open();
    host.send_lane1_when_connected = true;
    for (Side* s : {&host, &client}) {
        ASSERT_TRUE(transport_config_set_float(s->t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 10.0f));
        ASSERT_TRUE(transport_config_set_float(s->t, TRANSPORT_CFG_SIM_LOSS_RECV_PCT, 10.0f));
    }
    uint16_t port = listen_loopback(host);
    ASSERT_NE(port, 0);
    const int N = 40;
    std::vector<TransportConn> conns;
    for (int i = 0; i < N; i++) {
        int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
        ASSERT_GT(c, 0);
        conns.push_back((TransportConn)c);
    }
    std::vector<int> got(N, 0);
    ASSERT_TRUE(pump({&host, &client}, [&] {
        int done = 0;
        for (int i = 0; i < N; i++) {
            TransportMessage* m[4];
            int n = transport_receive_on_conn(client.t, conns[i], m, 4);
            for (int k = 0; k < n; k++) {
                got[i] += m[k]->lane == 1 && m[k]->size == 5 && memcmp(m[k]->data, "early", 5) == 0;
                transport_message_release(m[k]);
            }
            done += got[i] > 0;
        }
        return done == N;
    }, 30000));
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], 1);
        EXPECT_EQ(client.state_of(conns[i]), TRANSPORT_STATE_CONNECTED);
    }
    client.close();
    host.close();
}

// ENet retries an opening on a clock that doubles from half a second: a connection whose
// opening was cut off connects as soon as datagrams get through again, and one whose time-out
// passes first ends at its time-out, not at ENet's next retry.
TEST(TransportSimOpening, OpeningCutOffByLossConnectsWhenTheNetworkReturnsOrEndsAtItsTimeOut)
{
    Side host, client;
    host.open();
    client.open();
    uint16_t port = listen_loopback(host);
    ASSERT_NE(port, 0);
    // A first connection agrees the link's keys, so that the next connects reach the listener.
    int64_t first = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pump({&host, &client}, [&] { return client.state_of((TransportConn)first) == TRANSPORT_STATE_CONNECTED; }));
    // From now on the listener's verification of each connect is lost.
    ASSERT_TRUE(transport_config_set_float(host.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 100.0f));
    ASSERT_TRUE(transport_config_set_int(client.t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 4000));
    int64_t short_lived = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_TRUE(transport_config_set_int(client.t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 35000));
    int64_t patient = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(short_lived, 0);
    ASSERT_GT(patient, 0);
    uint64_t start = now_ms();
    // ENet's own tries fall at 0, 0.5, 1.5, 3.5, 7.5 and 15.5 s: the short-lived connection's
    // ENet would notice its 4 s time-out at 7.5 s, and the patient one's next verification after
    // the loss ends at 8 s would come at 15.5 s.
    pump({&host, &client}, [&] { return now_ms() - start >= 6000; }, 7000);
    ASSERT_TRUE(client.heard((TransportConn)short_lived, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY));
    EXPECT_EQ(client.last_change((TransportConn)short_lived)->info.end_reason, TRANSPORT_END_TIMEOUT);
    EXPECT_EQ(client.state_of((TransportConn)patient), TRANSPORT_STATE_CONNECTING);
    pump({&host, &client}, [&] { return now_ms() - start >= 8000; }, 3000);
    ASSERT_TRUE(transport_config_set_float(host.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 0.0f));
    EXPECT_TRUE(pump({&host, &client}, [&] { return client.state_of((TransportConn)patient) == TRANSPORT_STATE_CONNECTED; },
                     4000));
    EXPECT_EQ(client.state_of((TransportConn)first), TRANSPORT_STATE_CONNECTED);
    // The listener's first round trip is measured from the repeat that got through, not from
    // ENet's last lost try half a second or more before it.
    transport_run_callbacks(host.t);
    TransportRealtimeStatus st = {};
    ASSERT_EQ(transport_realtime_status(host.t, host.accepted_conn(1), &st), TRANSPORT_OK);
    EXPECT_TRUE(st.ping_ms >= 0 && st.ping_ms < 250) << st.ping_ms;
    client.close();
    host.close();
}

TEST_F(Pair, CloseWithoutLingerStillTellsThePeerTheReasonAndText)
{
    connect_pair();
    ASSERT_EQ(transport_close(client.t, c_conn, 9, "left without waiting", false), TRANSPORT_OK);
    ASSERT_TRUE(pump({&host, &client}, [&] { return host.heard(h_conn, TRANSPORT_STATE_CLOSED_BY_PEER); }));
    EXPECT_EQ(host.last_change(h_conn)->info.end_reason, 9);
    EXPECT_STREQ(host.last_change(h_conn)->info.end_debug, "left without waiting");
}

// ---- Two processes: the host in a child process echoes every message back.
TEST(TransportProcesses, EchoAcrossProcessesAndCloseReachesTheOtherProcess)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        Side host;
        TransportDesc d = {};
        d.status_fn = Side::on_status;
        d.status_context = &host;
        host.t = transport_create(&d, nullptr, 0);
        host.group = transport_poll_group_create(host.t);
        int64_t l = transport_listen_open(host.t, LOOPBACK, 0, TOKEN, sizeof TOKEN);
        uint16_t port = 0;
        if (l <= 0 || !transport_listen_address(host.t, (TransportListen)l, nullptr, &port)) _exit(2);
        if (write(ready[1], &port, sizeof port) != sizeof port) _exit(3);
        uint64_t end = now_ms() + 15000;
        bool seen_close = false;
        while (now_ms() < end && !seen_close) {
            transport_run_callbacks(host.t);
            TransportMessage* m[16];
            int n = transport_receive_on_poll_group(host.t, host.group, m, 16);
            for (int i = 0; i < n; i++) {
                transport_send(host.t, m[i]->conn, m[i]->data, m[i]->size, TRANSPORT_SEND_RELIABLE, nullptr);
                transport_message_release(m[i]);
            }
            for (auto& ch : host.changes)
                if (ch.info.state == TRANSPORT_STATE_CLOSED_BY_PEER && ch.info.end_reason == 7) seen_close = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        transport_destroy(host.t);
        _exit(seen_close ? 0 : 4);
    }
    close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), (ssize_t)sizeof port);
    close(ready[0]);
    Side client;
    client.open();
    int64_t c = transport_connect(client.t, LOOPBACK, port, TOKEN, sizeof TOKEN);
    ASSERT_GT(c, 0);
    TransportConn conn = (TransportConn)c;
    ASSERT_TRUE(pump({&client}, [&] { return client.state_of(conn) == TRANSPORT_STATE_CONNECTED; }));
    for (int i = 0; i < 50; i++) {
        std::string m = "echo " + std::to_string(i);
        ASSERT_EQ(transport_send(client.t, conn, m.data(), (uint32_t)m.size(), TRANSPORT_SEND_RELIABLE, nullptr), TRANSPORT_OK);
    }
    std::vector<std::string> got = receive_n({&client}, client.t, conn, 50);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(got[i], "echo " + std::to_string(i));
    ASSERT_EQ(transport_close(client.t, conn, 7, "done", true), TRANSPORT_OK);
    int status = 0;
    uint64_t end = now_ms() + 10000;
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < end) {
        transport_run_callbacks(client.t);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (w == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    client.close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the host process must see the close with its reason";
}

}  // namespace
