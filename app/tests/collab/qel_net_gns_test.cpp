// ctest-labels: session collab sessionjoin loadproof
// The session under test against a scripted peer on 127.0.0.1: as host (the peer connects and
// speaks HELLO by hand) and as participant (the peer listens and answers by hand).
#include "collab/qel_net_code.h"
#include "support/fuzz_rng.h"
#include "support/net_raw_peer.h"
#include "support/net_session_fuzz.h"

#include "shell/g3.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct NetHost : NetSessionFixture {
    uint64_t token = 0;
    void start()
    {
        char err[128] = "";
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
        token = net_state_get()->session_token;
    }
    // Connects the peer and waits until the host holds it (not joined yet).
    void connect_peer() { link(peer); }
    void join(const std::string& id = "", const std::string& name = "")
    {
        connect_peer();
        exchange(peer, net_hello(token, id, name), NET_MSG_HELLO_OK);
        ASSERT_EQ(net_host_joined_peer_count(), 1);
    }
};

}  // namespace

TEST_F(NetHost, ListensOnTheNextFreePortAndJoinsAPeer)
{
    NetRawPeer squatter;
    squatter.open();
    uint16_t taken = squatter.listen_on(NET_PORT_FIRST, 1);  // the first free port of the range
    ASSERT_NE(taken, 0);
    start();
    // Other tests host in the same range at the same time: a port below the squatted one may
    // have come free meanwhile, so only the squatted port itself is ruled out.
    EXPECT_NE(net_state_get()->port, taken);
    EXPECT_GE(net_state_get()->port, NET_PORT_FIRST);
    EXPECT_EQ(status(), "host: listening on port " + std::to_string(net_state_get()->port));
    // The join code names this machine, the port and the token.
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t tok = 0;
    ASSERT_TRUE(net_code_decode(net_join_code(), &ip, &port, &tok));
    EXPECT_EQ(port, net_state_get()->port);
    EXPECT_EQ(tok, token);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));

    join("peer-1", "Ada");
    EXPECT_EQ(g_net_hook_record.count('j'), 1);
    EXPECT_EQ(g_net_hook_record.events[0].text, "Ada");
    EXPECT_EQ(status(), "host: peer accepted (1)");
    char id[37], name[64];
    ASSERT_TRUE(net_host_peer_identity(0, id, sizeof id, name, sizeof name));
    EXPECT_STREQ(id, "peer-1");
    EXPECT_STREQ(name, "Ada");
    EXPECT_FALSE(net_host_peer_identity(1, id, sizeof id, name, sizeof name));
    uint64_t sent = 0, recv = 0;
    ASSERT_TRUE(net_host_peer_traffic(0, &sent, &recv));
    EXPECT_EQ(recv, net_hello(token, "peer-1", "Ada").size());
    EXPECT_GT(sent, 0u);

    char err[64];
    EXPECT_FALSE(net_host_start(err, sizeof err));
    EXPECT_STREQ(err, "already in use");
}

TEST_F(NetHost, RefusesBadFirstFramesWithTheirReasons)
{
    struct Case {
        const char* name;
        std::function<NetFrame(uint64_t)> frame;
        uint8_t reason;
        const char* host_status;
    };
    const Case cases[] = {
        {"not a HELLO", [](uint64_t) { return NetFrame{50, 1, 2}; }, 1, "host: rejected peer (non-HELLO first)"},
        {"id of 37 bytes", [](uint64_t t) { return net_hello(t, std::string(37, 'i')); }, 1, "host: rejected peer (malformed HELLO)"},
        {"name of 64 bytes", [](uint64_t t) { return net_hello(t, "x", std::string(64, 'n')); }, 1, "host: rejected peer (malformed HELLO)"},
        {"short", [](uint64_t t) { NetFrame f = net_hello(t); f.resize(14); return f; }, 1, "host: rejected peer (malformed HELLO)"},
        {"string past the end", [](uint64_t t) { NetFrame f = net_hello(t, "abc"); f.resize(17); return f; }, 1, "host: rejected peer (malformed HELLO)"},
        {"protocol 88", [](uint64_t t) { return net_hello(t, "", "", 88); }, 2, "host: rejected peer (proto v88, want v89)"},
        {"schema 65", [](uint64_t t) { return net_hello(t, "", "", NET_PROTO_VERSION, 65); }, 3, "host: rejected peer (schema v65, want v66)"},
        {"wrong token", [](uint64_t t) { return net_hello(t ^ 1); }, 4, "host: rejected peer (bad token)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_gns_testing_reset();
        net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
        g_net_hook_record = NetHookRecord();
        start();
        NetRawPeer p;
        p.open();
        link(p);
        exchange(p, c.frame(token), NET_MSG_REJECT);
        NetFrame r = p.take(NET_MSG_REJECT);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], c.reason);
        EXPECT_EQ(status(), c.host_status);
        EXPECT_EQ(net_state_get()->peer_count, 0);
        EXPECT_EQ(g_net_hook_record.count('j'), 0);
    }
}

TEST_F(NetHost, IdentityOfTheHostOrAJoinedPeerIsRefusedAndAFifteenByteHelloJoins)
{
    snprintf(g3_context()->local_user_id, sizeof g3_context()->local_user_id, "%s",
             "11111111-2222-4333-8444-555555555555");
    start();
    // 15 bytes: no strings at all, and garbage above the token's 40 bits is not read.
    connect_peer();
    NetFrame bare = net_hello(token, "", "", NET_PROTO_VERSION, NET_SCHEMA_VERSION, false);
    bare[12] = 0xEE;
    bare[14] = 0x77;
    ASSERT_EQ(bare.size(), 15u);
    ASSERT_TRUE(peer.send(bare));
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_HELLO_OK); }));
    EXPECT_EQ(net_host_joined_peer_count(), 1);

    struct Case { const char* name; std::string id; const char* host_status; };
    const Case cases[] = {
        {"host's own", g3_local_user_id(), "host: rejected peer (same identity as host)"},
        {"a joined peer's", "twin", "host: rejected peer (identity already connected)"},
    };
    NetRawPeer first;
    first.open();
    link(first);
    exchange(first, net_hello(token, "twin", "One"), NET_MSG_HELLO_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRawPeer p;
        p.open();
        link(p);
        exchange(p, net_hello(token, c.id, "Two"), NET_MSG_REJECT);
        EXPECT_EQ(p.take(NET_MSG_REJECT)[1], NET_REJECT_IDENTITY);
        EXPECT_EQ(status(), c.host_status);
        EXPECT_EQ(net_host_joined_peer_count(), 2);
    }
}

TEST_F(NetHost, HandshakeTimeoutAndRateLimitDropPeersOnTheTestClock)
{
    net_testing_clock_set(true, 1000000);
    start();
    connect_peer();
    net_testing_clock_advance(5000);
    pump_for(50);
    EXPECT_EQ(net_state_get()->peer_count, 1);  // 5,000 ms is still within the limit
    net_testing_clock_advance(1);
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_REJECT); }));
    EXPECT_EQ(peer.take(NET_MSG_REJECT)[1], NET_REJECT_ORDER);
    EXPECT_EQ(status(), "host: peer dropped (handshake timeout)");
    EXPECT_EQ(g_net_hook_record.count('l'), 0);  // never joined, dropped by this side

    NetRawPeer p;
    p.open();
    link(p);
    exchange(p, net_hello(token, "fast", "Flood"), NET_MSG_HELLO_OK);
    // The clock stands still: 200 tokens, and the 201st frame drops the peer.
    for (int i = 0; i < 201; i++) ASSERT_TRUE(p.send(NetFrame{60, (uint8_t)i}));
    ASSERT_TRUE(pump_until([&] { p.pump(); return p.has(NET_MSG_REJECT); }));
    EXPECT_EQ(p.take(NET_MSG_REJECT)[1], NET_REJECT_RATE);
    EXPECT_EQ(g_net_hook_record.count('m'), 200);
    EXPECT_EQ(status(), "host: peer dropped (rate limit)");
    EXPECT_EQ(g_net_hook_record.count('l'), 1);  // a joined peer's state is released
    EXPECT_EQ(net_state_get()->peer_count, 0);
}

TEST_F(NetHost, PingsJoinedPeersAndDropsTheSilentOnes)
{
    net_testing_clock_set(true, 5000000);
    start();
    join("p", "Quiet");
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_PING); }));
    NetFrame ping = peer.take(NET_MSG_PING);
    ASSERT_EQ(ping.size(), 17u);
    // A PING from the peer is answered with its own sequence number.
    ASSERT_TRUE(peer.send(net_ping_frame(NET_MSG_PING, 0xABCD)));
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_PONG); }));
    NetFrame pong = peer.take(NET_MSG_PONG);
    uint64_t seq = 0;
    memcpy(&seq, &pong[1], 8);
    EXPECT_EQ(seq, 0xABCDu);
    net_testing_clock_advance(15001 + 15000);  // past any allowance
    ASSERT_TRUE(pump_until([&] { return net_state_get()->peer_count == 0; }));
    EXPECT_EQ(status(), "host: peer timed out (0)");
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
}

// A held clock holds the transport's own time-out too: a peer that stays silent for several
// times that time-out on the wall clock (as a machine busy elsewhere can hold one side) keeps
// its link, and talks again once it is heard.
TEST_F(NetHost, AHeldClockKeepsASilentPeerLinkedPastTheTransportTimeOut)
{
    net_session_clock_hold();
    start();
    // A short time-out for the links made from now on, so that a few seconds of silence pass it.
    ASSERT_TRUE(transport_config_set_int(net_testing_transport(), TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 1000));
    join("q", "Quiet");
    // Nothing the peer sends arrives, acknowledgements included: the host's own pings go
    // unanswered.
    ASSERT_TRUE(transport_config_set_float(peer.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 100.0f));
    pump_for(4000);
    ASSERT_EQ(net_state_get()->peer_count, 1) << status();
    ASSERT_TRUE(transport_config_set_float(peer.t, TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 0.0f));
    exchange(peer, net_ping_frame(NET_MSG_PING, 77), NET_MSG_PONG);
    EXPECT_EQ(peer.state(), TRANSPORT_STATE_CONNECTED);
    EXPECT_EQ(net_host_joined_peer_count(), 1);
    EXPECT_EQ(g_net_hook_record.count('l'), 0);
}

TEST_F(NetHost, KickLeaveAndStopEachTellTheApplication)
{
    start();
    join("k", "Kicked");
    net_host_kick_peer(0, "kicked by host");
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_KICK); }));
    NetFrame kick = peer.take(NET_MSG_KICK);
    EXPECT_EQ(std::string(kick.begin() + 2, kick.end()), "kicked by host");
    EXPECT_EQ(kick[1], 14);
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
    EXPECT_EQ(net_state_get()->peer_count, 0);

    NetRawPeer leaver;
    leaver.open();
    link(leaver);
    exchange(leaver, net_hello(token, "l", "Leaver"), NET_MSG_HELLO_OK);
    ASSERT_TRUE(leaver.send(NetFrame{NET_MSG_CLIENT_LEAVE}));
    ASSERT_TRUE(pump_until([&] { leaver.pump(); return net_state_get()->peer_count == 0; }));
    EXPECT_EQ(status(), "host: peer left (0)");
    EXPECT_EQ(g_net_hook_record.count('l'), 2);

    NetRawPeer stayer;
    stayer.open();
    link(stayer);
    exchange(stayer, net_hello(token, "s", "Stayer"), NET_MSG_HELLO_OK);
    net_host_stop();
    EXPECT_EQ(status(), "host: stopped");
    EXPECT_EQ(g_net_hook_record.count('l'), 3);  // the stop releases the peer's state too
    EXPECT_EQ(net_state_get()->role, NET_ROLE_NONE);
    EXPECT_STREQ(net_join_code(), "");
    ASSERT_TRUE(pump_until([&] { net_poll(); stayer.pump(); return stayer.has(NET_MSG_REJECT); }, 3000));
    EXPECT_EQ(stayer.take(NET_MSG_REJECT)[1], NET_REJECT_STOPPING);
}

TEST_F(NetHost, FramesReachTheApplicationInOrderAndUnhandledKindsAreReportedOnce)
{
    start();
    join("m", "Msgs");
    g_net_hook_record.events.clear();
    ASSERT_TRUE(peer.send(NetFrame{61}));  // an empty body
    g_net_hook_record.answer = NET_ERR_NOT_HANDLED;
    ASSERT_TRUE(peer.send(NetFrame{200, 1}));
    ASSERT_TRUE(pump_until([&] { return g_net_hook_record.count('m') == 2; }));
    EXPECT_EQ(status(), "recv: unhandled kind 200 — dropped");
    net_status_put("other");
    ASSERT_TRUE(peer.send(NetFrame{200, 2}));
    ASSERT_TRUE(peer.send(NetFrame{201, 2}));
    ASSERT_TRUE(pump_until([&] { return g_net_hook_record.count('m') == 4; }));
    EXPECT_EQ(status(), "recv: unhandled kind 201 — dropped");  // 200 was not reported again
    g_net_hook_record.answer = NET_ERR_DECODE;
    ASSERT_TRUE(peer.send(NetFrame{202}));
    ASSERT_TRUE(pump_until([&] { return g_net_hook_record.count('m') == 5; }));
    EXPECT_EQ(status(), "recv: hook decode failed (kind 202)");
    EXPECT_EQ(g_net_hook_record.events[0].kind, 61);
    EXPECT_EQ(g_net_hook_record.events[0].text, "");

    // 130 frames waiting at once: 128 are handled in this frame, the rest in the next, in order.
    g_net_hook_record = NetHookRecord();
    for (int i = 0; i < 130; i++) ASSERT_TRUE(peer.send(NetFrame{70, (uint8_t)i}));
    // Without polling the session: once the host has acknowledged every byte the frames sit in
    // its receive queue (the transport's own thread takes them off the wire).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        TransportRealtimeStatus rs;
        if (transport_realtime_status(peer.t, peer.conn, &rs) == TRANSPORT_OK && rs.queued_reliable_bytes == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net_poll();
    EXPECT_EQ(g_net_hook_record.count('m'), NET_RECV_PER_FRAME);
    net_poll();
    ASSERT_EQ(g_net_hook_record.count('m'), 130);
    for (int i = 0; i < 130; i++) EXPECT_EQ((uint8_t)g_net_hook_record.events[i].text[0], i);
}

TEST_F(NetHost, CorrelationIdsSkipZeroWhenTheyWrap)
{
    EXPECT_EQ(net_client_next_correlation_id(), 1u);
    net_testing_set_correlation(0xFFFFFFFFu);
    EXPECT_EQ(net_client_next_correlation_id(), 0xFFFFFFFFu);
    EXPECT_EQ(net_client_next_correlation_id(), 1u);
}

// ---- The participant ---------------------------------------------------------------------------

namespace {

struct NetClient : NetSessionFixture {
    uint64_t token = 0x0123456789ull;
    uint16_t port = 0;
    std::string code;
    void listen()
    {
        port = peer.listen_on(NET_PORT_LAST + 1, token);  // above the program's range
        ASSERT_NE(port, 0);
        char c[NET_CODE_CAP];
        net_code_encode(htonl(INADDR_LOOPBACK), port, token, c, sizeof c);
        code = c;
    }
    // Connects, takes the HELLO at the scripted host and answers it.
    void join(const std::string& typed)
    {
        char err[128] = "";
        ASSERT_TRUE(net_client_connect(typed.c_str(), err, sizeof err)) << err;
        EXPECT_EQ(status(), "client: connecting...");
        ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_HELLO); }));
        NetFrame hello = peer.take(NET_MSG_HELLO);
        ASSERT_GE(hello.size(), 17u);
        uint64_t got = 0;
        memcpy(&got, &hello[7], 8);
        EXPECT_EQ(got, token);
        ASSERT_TRUE(peer.send(net_hello_ok("Host Name")));
        ASSERT_TRUE(pump_until([] { return net_client_is_joined(); }));
    }
};

}  // namespace

TEST_F(NetClient, JoinsWithACodeTypedInLowerCaseWithSeparators)
{
    listen();
    std::string typed;
    for (size_t i = 0; i < code.size(); i++) typed += (char)tolower(code[i]) + std::string(i == 8 ? "\n" : i % 4 == 3 ? "-" : "");
    join(typed);
    EXPECT_EQ(status(), "client: connected");
    EXPECT_STREQ(net_host_display_name(), "Host Name");
    ASSERT_EQ(g_net_hook_record.count('j'), 1);
    EXPECT_EQ(g_net_hook_record.events[0].conn, 0u);
    EXPECT_EQ(g_net_hook_record.events[0].text, "Host Name");
    uint64_t sent = 0, recv = 0;
    net_client_traffic(&sent, &recv);
    EXPECT_EQ(sent, 17u);  // HELLO without an identity
    EXPECT_EQ(recv, net_hello_ok("Host Name").size());

    // PINGs are answered; application frames reach the hook with connection 0.
    ASSERT_TRUE(peer.send(net_ping_frame(NET_MSG_PING, 77)));
    ASSERT_TRUE(peer.send(NetFrame{90, 'x'}));
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_PONG) && g_net_hook_record.count('m') == 1; }));
    char err[64];
    EXPECT_FALSE(net_client_connect(code.c_str(), err, sizeof err));
    EXPECT_STREQ(err, "already in use");

    net_client_disconnect();
    EXPECT_EQ(status(), "client: disconnected");
    EXPECT_EQ(net_state_get()->role, NET_ROLE_NONE);
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_CLIENT_LEAVE); }));
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
}

TEST_F(NetClient, EndsTheSessionOnRejectsKicksAndStrayFrames)
{
    struct Case { const char* name; bool joined; NetFrame frame; const char* want; };
    const Case cases[] = {
        {"order", false, {NET_MSG_REJECT, 1}, "client: host rejected (protocol order)"},
        {"protocol", false, {NET_MSG_REJECT, 2}, "client: host requires different protocol version"},
        {"schema", false, {NET_MSG_REJECT, 3}, "client: host requires different schema version"},
        {"token", false, {NET_MSG_REJECT, 4}, "client: host rejected code (session changed?)"},
        {"full", false, {NET_MSG_REJECT, 5}, "client: host full"},
        {"identity", false, {NET_MSG_REJECT, 9}, "client: host rejected (identity already in use)"},
        {"no reason byte", false, {NET_MSG_REJECT}, "client: host rejected (reason 0)"},
        {"stray frame", false, {90, 1}, "client: unexpected message before HELLO_OK"},
        {"malformed HELLO_OK", false, {NET_MSG_HELLO_OK, 89, 0, 66, 0, 0, 0, 70, 'a'}, "client: malformed HELLO_OK"},
        {"stopping, joined", true, {NET_MSG_REJECT, 6}, "client: host shut down"},
        {"rate, joined", true, {NET_MSG_REJECT, 7}, "client: host dropped us (rate limit)"},
        {"other, joined", true, {NET_MSG_REJECT, 4}, "client: host rejected (reason 4)"},
        {"kick", true, {NET_MSG_KICK, 14, 'k', 'i', 'c', 'k', 'e', 'd', ' ', 'b', 'y', ' ', 'h', 'o', 's', 't'}, "client: kicked (kicked by host)"},
        {"kick, bad length", true, {NET_MSG_KICK, 200, 'x'}, "client: kicked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_gns_testing_reset();
        g_net_hook_record = NetHookRecord();
        peer.reopen();
        listen();
        char err[128];
        ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err));
        ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_HELLO); }));
        if (c.joined) {
            ASSERT_TRUE(peer.send(net_hello_ok("H")));
            ASSERT_TRUE(pump_until([] { return net_client_is_joined(); }));
        }
        ASSERT_TRUE(peer.send(c.frame));
        ASSERT_TRUE(pump_until([] { return net_state_get()->role == NET_ROLE_NONE; }));
        EXPECT_EQ(status(), c.want);
        EXPECT_EQ(g_net_hook_record.count('l'), 1);
        EXPECT_EQ(net_state_get()->cached_code[0], 0);  // no reconnect follows
    }
}

TEST_F(NetClient, AStaleCodeFailsTheTransportHandshakeAndDoesNotRetry)
{
    listen();
    char c[NET_CODE_CAP];
    net_code_encode(htonl(INADDR_LOOPBACK), port, token ^ 0x10, c, sizeof c);
    char err[128];
    ASSERT_TRUE(net_client_connect(c, err, sizeof err));
    ASSERT_TRUE(pump_until([] { return net_state_get()->role == NET_ROLE_NONE; }, 10000));
    // The exchange cannot tell a wrong code from a link that changed it on the way: both.
    EXPECT_EQ(status(), "client: the join code is wrong or out of date, or the connection was changed on its way");
    EXPECT_FALSE(peer.has(NET_MSG_HELLO));
}

TEST_F(NetClient, AHostThatDoesNotAnswerGetsItsOwnTextAndIsTriedAgain)
{
    net_testing_clock_set(true, 9000000);
    // A UDP port that takes every datagram and answers none.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, (sockaddr*)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(silent, (sockaddr*)&a, &len);
    char c[NET_CODE_CAP];
    net_code_encode(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), token, c, sizeof c);
    char err[128];
    ASSERT_TRUE(net_client_connect(c, err, sizeof err)) << err;
    NetState* st = net_state_get();
    net_testing_clock_advance(5001);
    ASSERT_TRUE(pump_until([&] { return st->connection == 0; }));
    EXPECT_EQ(status(), "client: the host does not answer, trying again (attempt 1)...");
    EXPECT_EQ(st->role, NET_ROLE_CLIENT);
    // The next attempt goes to the same silence.
    net_testing_clock_advance(1000);
    ASSERT_TRUE(pump_until([&] { return st->connection != 0; }));
    net_testing_clock_advance(5001);
    ASSERT_TRUE(pump_until([&] { return st->connection == 0; }));
    EXPECT_EQ(status(), "client: the host does not answer, trying again (attempt 2)...");
    net_client_disconnect();
    close(silent);
}

TEST_F(NetClient, SilenceReconnectsWithBackOffOnTheTestClock)
{
    net_testing_clock_set(true, 9000000);
    listen();
    std::string typed;
    for (char ch : code) typed += std::string("-") + ch;  // 18 separators ...
    typed += "--";                                        // ... and two more: 38 characters
    join(typed);
    net_testing_clock_advance(15001 + 15000);
    ASSERT_TRUE(pump_until([] { return !net_client_is_joined(); }));
    EXPECT_EQ(status(), "client: reconnecting (attempt 1)...");
    EXPECT_EQ(net_state_get()->role, NET_ROLE_CLIENT);
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
    // The scripted host accepts every attempt and never answers: each attempt times out and
    // the next waits 1, 2, 4, 8, 8 s.
    const uint64_t want[] = {1000, 2000, 4000, 8000, 8000};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        NetState* st = net_state_get();
        ASSERT_EQ(st->connection, 0u);
        ASSERT_EQ(st->next_reconnect_ms - net_now_ms(), want[i]);
        net_testing_clock_advance(want[i] - 1);
        pump_for(20);
        ASSERT_EQ(st->connection, 0u);  // not a millisecond early
        net_testing_clock_advance(1);
        ASSERT_TRUE(pump_until([&] { return st->connection != 0 && st->hello_sent; }));  // the cached code decodes
        net_testing_clock_advance(5001);
        ASSERT_TRUE(pump_until([&] { return st->connection == 0; }));
        EXPECT_EQ(status(), "client: reconnecting (attempt " + std::to_string(i + 2) + ")...");
    }
    // Leaving while waiting tells the application nothing new: it heard of the loss already.
    int leaves = g_net_hook_record.count('l');
    net_client_disconnect();
    EXPECT_EQ(g_net_hook_record.count('l'), leaves);
    EXPECT_EQ(net_state_get()->role, NET_ROLE_NONE);
}

TEST_F(NetClient, InvalidCodesAreRefusedBeforeAnyConnection)
{
    char err[128];
    for (const char* bad : {"", "AAAA", "AAAAAAAAAAAAAAAAA9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(net_client_connect(bad, err, sizeof err));
        EXPECT_STREQ(err, "invalid code");
        EXPECT_EQ(status(), "client: invalid code");
        EXPECT_EQ(net_state_get()->role, NET_ROLE_NONE);
    }
}

// ---- Transport use ------------------------------------------------------------------------------

TEST_F(NetHost, LaneZeroFramesPastAFullSendBufferWaitInOrderAndArriveWhole)
{
    start();
    join("bulk", "Reader");
    const uint32_t conn = net_host_peer_conn(0);
    // 20 MiB in 64 KiB frames, handed over at once: far more than the 8 MiB send buffer.
    const int frames = 320;
    std::vector<uint8_t> f(65536);
    for (int i = 0; i < frames; i++) {
        f[0] = 90;
        memcpy(&f[1], &i, 4);
        for (size_t k = 5; k < f.size(); k += 997) f[k] = (uint8_t)(i + k);
        ASSERT_TRUE(net_send_reliable(conn, f.data(), (int32_t)f.size())) << i;
    }
    EXPECT_GT(net_testing_backlog_bytes(conn), 0);
    EXPECT_GE(net_conn_queued_bytes(conn), net_testing_backlog_bytes(conn));
    peer.take(NET_MSG_PING);
    int got = 0;
    ASSERT_TRUE(pump_until([&] {
        while (!peer.inbox.empty()) {
            NetFrame r = peer.inbox.front();
            peer.inbox.pop_front();
            if (r[0] != 90) continue;
            int n = -1;
            memcpy(&n, &r[1], 4);
            EXPECT_EQ(n, got);
            EXPECT_EQ(r.size(), 65536u);
            EXPECT_EQ(r[5 + 997], (uint8_t)(n + 5 + 997));
            got++;
        }
        return got == frames;
    }, 60000));
    EXPECT_EQ(net_testing_backlog_bytes(conn), 0);
    EXPECT_EQ(net_host_joined_peer_count(), 1);
}

TEST_F(NetHost, APeerThatStopsReadingIsDroppedOnceItsBacklogPasses64MiB)
{
    start();
    join("slow", "Sleeper");
    const uint32_t conn = net_host_peer_conn(0);
    // The peer reads nothing from here on: its side stops taking data, the host's buffer fills.
    std::vector<uint8_t> f(65536, 0x5A);
    f[0] = 91;
    int sent = 0;
    int64_t peak = 0;
    while (sent < 2000 && net_send_reliable(conn, f.data(), (int32_t)f.size())) {
        sent++;
        peak = std::max(peak, net_testing_backlog_bytes(conn));
    }
    EXPECT_LT(sent, 2000);  // refused once the backlog would pass 64 MiB
    EXPECT_GT((int64_t)sent * 65536, NET_BACKLOG_MAX_BYTES);
    // The cap is a whole number of these frames: the backlog fills it exactly and never passes it,
    // not even by the one frame that found it full.
    EXPECT_EQ(peak, NET_BACKLOG_MAX_BYTES);
    EXPECT_EQ(net_testing_backlog_bytes(conn), NET_BACKLOG_MAX_BYTES);
    net_poll();
    EXPECT_EQ(net_host_joined_peer_count(), 0);
    EXPECT_EQ(status(), "host: peer dropped (send backlog full)");
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
    EXPECT_EQ(net_testing_backlog_bytes(conn), 0);
}

TEST_F(NetHost, BulkSendsStopAtTheStopFlagAndAMessageWakesAWaitingLoop)
{
    static std::atomic<int> wakes{0};
    wakes = 0;
    net_set_wake([] { wakes++; });
    start();
    join("w", "Waker");
    uint32_t conn = net_host_peer_conn(0);
    const uint8_t data[4] = {82, 1, 2, 3};
    EXPECT_TRUE(net_send_bulk(data, 4, &conn));
    net_set_stop_flag(true);
    EXPECT_FALSE(net_send_bulk(data, 4, &conn)) << "the stop flag ends it before it sends";
    net_set_stop_flag(false);
    // Nobody polls: the service thread's wake is what would bring the frame loop round.
    int before = wakes;
    ASSERT_TRUE(peer.send(NetFrame{95}));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wakes == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(wakes.load(), before);
    net_set_wake(nullptr);
}

TEST_F(NetHost, TheLinkPastTheTableIsAcceptedToHearItIsFull)
{
    net_testing_clock_set(true, 1000);  // none of the silent links times out meanwhile
    start();
    std::vector<uint32_t> conns;
    for (int i = 0; i < NET_MAX_PEERS; i++) {
        ASSERT_GT(peer.connect(net_state_get()->port, token), 0) << i;
        conns.push_back(peer.conn);
    }
    ASSERT_TRUE(pump_until([&] { return net_state_get()->peer_count == NET_MAX_PEERS; }, 30000));
    // The 257th comes over a link of its own, as another participant's would. The host accepts
    // it only to send REJECT 5 and close it with linger; the table keeps its 256 entries.
    NetRawPeer late;
    late.open();
    ASSERT_GT(late.connect(net_state_get()->port, token), 0);
    ASSERT_TRUE(pump_until([&] { late.pump(); return late.closed(); }, 10000));
    EXPECT_EQ(status(), "host: rejected (full)");
    EXPECT_EQ(net_state_get()->peer_count, NET_MAX_PEERS);
    // What the late link heard, if anything, is the full table's reason. (The transport does not
    // always deliver a message sent just before a lingering close of a link it has only just
    // accepted; the participant's side of REJECT 5 is covered by the table of refusals.)
    for (const NetFrame& f : late.inbox)
        if (f[0] == NET_MSG_REJECT) EXPECT_EQ(f[1], NET_REJECT_FULL);
}

// ---- Hostile input ---------------------------------------------------------------------------

TEST(NetSessionFuzz, HundredThousandMutatedFramesInBothRolesStopNothing)
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(net_fuzz_hook());
    net_testing_clock_set(true, 50000);
    FuzzRng rng(0x5E55);
    std::vector<uint8_t> bytes(1 << 16);
    int frames = 0, joins = 0;
    while (frames < 100000) {
        for (uint8_t& b : bytes) b = (uint8_t)rng.next();
        NetFuzzInput in{bytes.data(), bytes.size()};
        while (frames < 100000 && net_fuzz_step(in)) {
            frames++;
            joins += net_state_get()->role == NET_ROLE_CLIENT && net_state_get()->joined;
        }
    }
    EXPECT_EQ(frames, 100000);
    EXPECT_GT(joins, 0);  // the participant's joined path was reached too
    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
}

// ---- Simulated network conditions.

TEST(NetSim, SettingsReachTheTransportAtStartAndWhileItRuns)
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(net_recording_hook());
    NetSim got;
    net_sim_get(&got);
    NetSim zero = {};
    EXPECT_EQ(memcmp(&got, &zero, sizeof got), 0) << "a plain network by default";

    // Set before the transport runs: kept, and applied when it starts.
    NetSim s = {12.5f, 40, 3.0f, 15, 7.5f, 25, 2.0f, 50000};
    net_sim_apply(&s);
    char err[128] = "";
    ASSERT_TRUE(net_init(err, sizeof err)) << err;
    Transport* t = net_testing_transport();
    struct { int key; float want; } floats[] = {
        {TRANSPORT_CFG_SIM_LOSS_SEND_PCT, 12.5f},   {TRANSPORT_CFG_SIM_LOSS_RECV_PCT, 12.5f},
        {TRANSPORT_CFG_SIM_REORDER_SEND_PCT, 7.5f}, {TRANSPORT_CFG_SIM_REORDER_RECV_PCT, 7.5f},
        {TRANSPORT_CFG_SIM_DUP_SEND_PCT, 2.0f},     {TRANSPORT_CFG_SIM_DUP_RECV_PCT, 2.0f},
        {TRANSPORT_CFG_SIM_JITTER_SEND_PCT, 3.0f},  {TRANSPORT_CFG_SIM_JITTER_RECV_PCT, 3.0f},
    };
    for (const auto& c : floats) {
        float v = -1;
        EXPECT_TRUE(transport_config_get_float(t, c.key, &v)) << c.key;
        EXPECT_EQ(v, c.want) << c.key;
    }
    struct { int key; int32_t want; } ints[] = {
        {TRANSPORT_CFG_SIM_LAG_SEND_MS, 40},          {TRANSPORT_CFG_SIM_LAG_RECV_MS, 40},
        {TRANSPORT_CFG_SIM_REORDER_TIME_MS, 25},      {TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS, 10},
        {TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS, 15},   {TRANSPORT_CFG_SIM_JITTER_RECV_MAX_MS, 15},
        {TRANSPORT_CFG_SIM_RATE_SEND, 50000},         {TRANSPORT_CFG_SIM_RATE_RECV, 50000},
        {TRANSPORT_CFG_SIM_BURST_SEND, 50000},        {TRANSPORT_CFG_SIM_BURST_RECV, 50000},
    };
    for (const auto& c : ints) {
        int32_t v = -1;
        EXPECT_TRUE(transport_config_get_int(t, c.key, &v)) << c.key;
        EXPECT_EQ(v, c.want) << c.key;
    }

    // While it runs a change applies at once; no rate limit leaves the burst as it was.
    NetSim plain = {};
    net_sim_apply(&plain);
    float loss = -1;
    int32_t rate = -1, burst = -1;
    EXPECT_TRUE(transport_config_get_float(t, TRANSPORT_CFG_SIM_LOSS_RECV_PCT, &loss));
    EXPECT_TRUE(transport_config_get_int(t, TRANSPORT_CFG_SIM_RATE_SEND, &rate));
    EXPECT_TRUE(transport_config_get_int(t, TRANSPORT_CFG_SIM_BURST_SEND, &burst));
    EXPECT_EQ(loss, 0.0f);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(burst, 50000);
    net_sim_get(&got);
    EXPECT_EQ(memcmp(&got, &plain, sizeof got), 0);

    net_gns_testing_reset();
    net_sim_get(&got);
    EXPECT_EQ(memcmp(&got, &zero, sizeof got), 0) << "a fresh start is a plain network again";
    net_app_hook_testing_replace(nullptr);
}

TEST(NetSimDeathTest, SettingsOutsideTheirRangesAreProgrammingErrors)
{
    struct Case {
        void (*set)(NetSim*);
        const char* msg;
    } cases[] = {
        {[](NetSim* s) { s->loss_pct = -0.5f; }, "loss_pct outside 0..100"},
        {[](NetSim* s) { s->loss_pct = NAN; }, "loss_pct outside 0..100"},
        {[](NetSim* s) { s->lag_ms = 5001; }, "lag_ms outside 0..5000"},
        {[](NetSim* s) { s->lag_ms = -1; }, "lag_ms outside 0..5000"},
        {[](NetSim* s) { s->reorder_pct = 100.5f; }, "reorder_pct outside 0..100"},
        {[](NetSim* s) { s->dup_pct = NAN; }, "dup_pct outside 0..100"},
        // Checked in order: the first bad field is the one named.
        {[](NetSim* s) { s->lag_ms = 9000; s->dup_pct = 200; }, "lag_ms outside 0..5000"},
    };
    for (const Case& c : cases) {
        NetSim s = {100.0f, 5000, 0, 0, 100.0f, 0, 100.0f, 0};
        c.set(&s);
        EXPECT_DEATH(net_sim_apply(&s), c.msg);
    }
    EXPECT_DEATH(net_sim_apply(nullptr), "null sim");
    EXPECT_DEATH(net_sim_get(nullptr), "null out");
    NetSim edges = {100.0f, 5000, 0, 0, 100.0f, 0, 100.0f, 0};
    net_sim_apply(&edges);  // the bounds themselves are fine
    net_gns_testing_reset();
}
