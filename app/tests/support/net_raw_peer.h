// A scripted peer on the transport for session tests: an instance of its own that connects to
// the session under test (or listens for it) with a chosen secret, sends hand-made frames and
// collects what arrives. Plus a recording NetAppHook and a bounded pump of both sides.
#pragma once
#include "collab/net.h"
#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "platform/net/transport.h"
#include "shell/g3.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using NetFrame = std::vector<uint8_t>;

inline void net_token_bytes(uint64_t token, uint8_t out[5])
{
    for (int i = 0; i < 5; i++) out[i] = (uint8_t)(token >> (8 * (4 - i)));
}

struct NetRawPeer {
    Transport* t = nullptr;
    TransportPollGroup group = 0;
    TransportListen listen = 0;
    uint32_t conn = 0;  // the one link (outgoing, or the first accepted)
    std::vector<TransportStatusChange> changes;
    std::deque<NetFrame> inbox;

    static void on_status(Transport* t, const TransportStatusChange* ch, void* ctx)
    {
        NetRawPeer* p = (NetRawPeer*)ctx;
        p->changes.push_back(*ch);
        if (ch->info.state == TRANSPORT_STATE_CONNECTING && ch->info.listen != 0) {
            transport_conn_set_poll_group(t, ch->conn, p->group);
            if (transport_accept(t, ch->conn) == TRANSPORT_OK && !p->conn) p->conn = ch->conn;
        }
    }
    void open()
    {
        TransportDesc d = {};
        d.status_fn = on_status;
        d.status_context = this;
        char err[128] = "";
        t = transport_create(&d, err, sizeof err);
        ASSERT_NE(t, nullptr) << err;
        group = transport_poll_group_create(t);
    }
    ~NetRawPeer() { transport_destroy(t); }
    // A fresh instance: every link and listener of the old one is gone.
    void reopen()
    {
        transport_destroy(t);
        t = nullptr;
        group = 0;
        listen = 0;
        conn = 0;
        changes.clear();
        inbox.clear();
        open();
    }

    int64_t connect(uint16_t port, uint64_t token)
    {
        uint8_t secret[5];
        net_token_bytes(token, secret);
        int64_t h = transport_connect(t, htonl(INADDR_LOOPBACK), port, secret, 5);
        if (h > 0) {
            conn = (uint32_t)h;
            transport_conn_set_poll_group(t, conn, group);
        }
        return h;
    }
    // Listens on the first free port from `from`; returns it (0 when none).
    uint16_t listen_on(uint16_t from, uint64_t token)
    {
        uint8_t secret[5];
        net_token_bytes(token, secret);
        for (int port = from; port < from + 200; port++) {
            int64_t h = transport_listen_open(t, 0, (uint16_t)port, secret, 5);
            if (h > 0) {
                listen = (TransportListen)h;
                return (uint16_t)port;
            }
        }
        return 0;
    }
    void pump()
    {
        transport_run_callbacks(t);
        TransportMessage* m[64];
        int n = transport_receive_on_poll_group(t, group, m, 64);
        for (int i = 0; i < n; i++) {
            inbox.emplace_back((const uint8_t*)m[i]->data, (const uint8_t*)m[i]->data + m[i]->size);
            transport_message_release(m[i]);
        }
    }
    bool send(const NetFrame& f) { return transport_send(t, conn, f.data(), (uint32_t)f.size(), TRANSPORT_SEND_RELIABLE, nullptr) == 0; }
    int state()
    {
        TransportConnInfo info;
        return transport_conn_info(t, conn, &info) ? info.state : -1;
    }
    bool closed() { int s = state(); return s == TRANSPORT_STATE_CLOSED_BY_PEER || s == TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY || s < 0; }
    // The first frame of `kind` in the inbox, removed with everything before it; empty when none.
    NetFrame take(uint8_t kind)
    {
        while (!inbox.empty()) {
            NetFrame f = inbox.front();
            inbox.pop_front();
            if (!f.empty() && f[0] == kind) return f;
        }
        return {};
    }
    bool has(uint8_t kind) const
    {
        for (const NetFrame& f : inbox)
            if (!f.empty() && f[0] == kind) return true;
        return false;
    }
};

// HELLO as a participant writes it; `id_len` / `name_len` of -1 use the strings' lengths (other
// values lie about them).
inline NetFrame net_hello(uint64_t token, const std::string& id = "", const std::string& name = "",
                          uint16_t proto = NET_PROTO_VERSION, uint32_t schema = NET_SCHEMA_VERSION, bool strings = true)
{
    NetFrame f(1 + 2 + 4 + 8);
    f[0] = NET_MSG_HELLO;
    memcpy(&f[1], &proto, 2);
    memcpy(&f[3], &schema, 4);
    memcpy(&f[7], &token, 8);
    if (strings) {
        f.push_back((uint8_t)id.size());
        f.insert(f.end(), id.begin(), id.end());
        f.push_back((uint8_t)name.size());
        f.insert(f.end(), name.begin(), name.end());
    }
    return f;
}

inline NetFrame net_hello_ok(const std::string& name)
{
    NetFrame f = {NET_MSG_HELLO_OK, NET_PROTO_VERSION, 0, NET_SCHEMA_VERSION, 0, 0, 0};
    f.push_back((uint8_t)name.size());
    f.insert(f.end(), name.begin(), name.end());
    return f;
}

inline NetFrame net_ping_frame(uint8_t kind, uint64_t seq)
{
    NetFrame f(17, 0);
    f[0] = kind;
    memcpy(&f[1], &seq, 8);
    return f;
}

// What the application heard.
struct NetHookEvent {
    char what;  // 'j' join, 'l' leave, 'm' message
    uint32_t conn;
    uint8_t kind;
    std::string text;  // join: the display name; message: the body
};
struct NetHookRecord {
    std::vector<NetHookEvent> events;
    NetError answer = NET_OK;
    int count(char what) const
    {
        int n = 0;
        for (const NetHookEvent& e : events) n += e.what == what;
        return n;
    }
};
inline NetHookRecord g_net_hook_record;

inline const NetAppHook* net_recording_hook()
{
    static const NetAppHook hook = {
        [](uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len) {
            g_net_hook_record.events.push_back({'m', conn, kind, std::string((const char*)body, (size_t)len)});
            return g_net_hook_record.answer;
        },
        [](uint32_t conn, bool, uint16_t, uint32_t, const char*, const char* name) {
            g_net_hook_record.events.push_back({'j', conn, 0, name ? name : ""});
        },
        [](uint32_t conn, bool) { g_net_hook_record.events.push_back({'l', conn, 0, ""}); },
        [] {},
        [](uint8_t*, int32_t, uint32_t, const uint8_t*, void*) { return (int32_t)0; },
        [](uint32_t, void*, bool) {},
        [](const char*, void*) { return false; },
        [](void*, bool) {},
    };
    return &hook;
}

// The session's deadlines (heartbeats, hand-shakes, reconnects, the rate window) on the test
// clock, which stands still unless a test moves it: a busy machine that holds one side of a
// session back for a while must not end the link on the wall clock. Each process of a test
// holds its own.
inline void net_session_clock_hold() { net_testing_clock_set(true, 1000000); }

// A fresh session module with the recording hook, a status hook and 127.0.0.1 in join codes.
struct NetSessionFixture : ::testing::Test {
    NetRawPeer peer;
    void SetUp() override
    {
        net_gns_testing_reset();
        g3_context()->local_user_id[0] = 0;
        g3_context()->local_display_name[0] = 0;
        g_net_hook_record = NetHookRecord();
        net_app_hook_testing_replace(net_recording_hook());
        net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
        peer.open();
    }
    void TearDown() override
    {
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
    }
    // Pumps both sides until `pred` holds; false after `ms` of real time (a safety net: a loaded
    // machine may hold either side back for many seconds).
    template <typename Pred>
    bool pump_until(Pred pred, int ms = 60000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            net_poll();
            peer.pump();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void pump_for(int ms) { pump_until([] { return false; }, ms); }
    // Connects `p` to the hosting session and waits until the host holds one more entry.
    void link(NetRawPeer& p)
    {
        int before = net_state_get()->peer_count;
        ASSERT_GT(p.connect(net_state_get()->port, net_state_get()->session_token), 0);
        ASSERT_TRUE(pump_until([&] {
            p.pump();
            return p.state() == TRANSPORT_STATE_CONNECTED && net_state_get()->peer_count == before + 1;
        }));
    }
    // Sends `f` from `p` and waits for a frame of `kind` at `p`.
    void exchange(NetRawPeer& p, const NetFrame& f, uint8_t kind)
    {
        ASSERT_TRUE(p.send(f));
        ASSERT_TRUE(pump_until([&] { p.pump(); return p.has(kind); }));
    }
    std::string status() const { return net_status_text(); }
};

// ---- The program's own session hosting, with raw peers as its participants.
// Polls the session and pumps `peers` until `pred` holds; false after `ms` of real time.
template <typename Pred>
inline bool net_session_pump_until(std::vector<NetRawPeer*> peers, Pred pred, int ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        net_poll();
        for (NetRawPeer* p : peers) p->pump();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Opens `p`, connects it to the hosting session and joins it with HELLO as `name`.
inline void net_raw_join(NetRawPeer& p, const std::string& name)
{
    p.open();
    int before = net_host_joined_peer_count();
    ASSERT_GT(p.connect(net_state_get()->port, net_state_get()->session_token), 0);
    ASSERT_TRUE(net_session_pump_until({&p}, [&] { return p.state() == TRANSPORT_STATE_CONNECTED; }));
    ASSERT_TRUE(p.send(net_hello(net_state_get()->session_token, "", name)));
    ASSERT_TRUE(net_session_pump_until({&p}, [&] { return p.has(NET_MSG_HELLO_OK); }));
    ASSERT_EQ(net_host_joined_peer_count(), before + 1);
}
