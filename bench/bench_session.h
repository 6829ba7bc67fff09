// Shared by the session benchmarks: the loopback address, a seconds clock, the transport
// configuration the session gives its own instance, and a bare transport instance that listens
// or connects and reads on a thread of its own (answering HELLO, and echoing lane-0 messages
// when asked), for the baselines the session is measured against.
#pragma once
#include "collab/net.h"
#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "platform/net/transport.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

const uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);

inline double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// An application that takes every frame and answers nothing: the benchmarks time the session
// and the transport, not what the program does with a frame.
inline const NetAppHook* quiet_hook()
{
    static const NetAppHook hook = {
        [](uint32_t, uint8_t, const uint8_t*, int32_t) { return NET_OK; },
        [](uint32_t, bool, uint16_t, uint32_t, const char*, const char*) {},
        [](uint32_t, bool) {},
        [] {},
        [](uint8_t*, int32_t, uint32_t, const uint8_t*, void*) { return (int32_t)0; },
        [](uint32_t, void*, bool) {},
        [](const char*, void*) { return false; },
        [](void*, bool) {},
    };
    return &hook;
}

// The configuration the session gives its own instance.
inline void session_config(Transport* t)
{
    transport_config_set_int(t, TRANSPORT_CFG_SEND_BUFFER_BYTES, 8388608);
    transport_config_set_int(t, TRANSPORT_CFG_RECV_BUFFER_BYTES, 8388608);
    transport_config_set_int(t, TRANSPORT_CFG_SEND_RATE_MAX, 67108864);
}

// A bare instance: listens (accepting into a group) or connects, and a reader that counts bytes.
struct Bare {
    Transport* t = nullptr;
    TransportPollGroup group = 0;
    TransportConn conn = 0;
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader;
    bool echo = false;
    int idle_us = 200;  // the reader's pause when nothing arrived (0: it only yields)

    static void on_status(Transport* t, const TransportStatusChange* ch, void* ctx)
    {
        Bare* b = (Bare*)ctx;
        if (ch->info.state == TRANSPORT_STATE_CONNECTING && ch->info.listen) {
            transport_conn_set_poll_group(t, ch->conn, b->group);
            transport_accept(t, ch->conn);
            const int prio[2] = {0, 1};
            const uint16_t w[2] = {1, 1};
            transport_configure_lanes(t, ch->conn, 2, prio, w);
            b->conn = ch->conn;
        }
        if (ch->info.state == TRANSPORT_STATE_CONNECTED && !ch->info.listen) {
            const int prio[2] = {0, 1};
            const uint16_t w[2] = {1, 1};
            transport_configure_lanes(t, ch->conn, 2, prio, w);
        }
    }
    void open()
    {
        TransportDesc d = {};
        d.status_fn = on_status;
        d.status_context = this;
        t = transport_create(&d, nullptr, 0);
        session_config(t);
        group = transport_poll_group_create(t);
    }
    // Reads everything on its own thread; answers each lane-0 message with the same bytes when
    // echo is set, HELLO with HELLO_OK, and a host's PING with PONG as a participant does (a
    // host drops a peer silent for its heartbeat allowance). `got` counts every byte but the
    // PINGs', which arrive at the host's pace.
    void start_reader()
    {
        reader = std::thread([this] {
            TransportMessage* m[64];
            while (!stop) {
                transport_run_callbacks(t);
                int n = transport_receive_on_poll_group(t, group, m, 64);
                for (int i = 0; i < n; i++) {
                    const uint8_t* p = (const uint8_t*)m[i]->data;
                    if (m[i]->size >= 17 && p[0] == NET_MSG_PING) {
                        uint8_t pong[17];
                        memcpy(pong, p, 17);
                        pong[0] = NET_MSG_PONG;
                        transport_send(t, m[i]->conn, pong, 17, TRANSPORT_SEND_RELIABLE, nullptr);
                        transport_message_release(m[i]);
                        continue;
                    }
                    got += m[i]->size;
                    if (m[i]->size && p[0] == NET_MSG_HELLO) {
                        const uint8_t ok[8] = {NET_MSG_HELLO_OK, NET_PROTO_VERSION, 0, NET_SCHEMA_VERSION, 0, 0, 0, 0};
                        transport_send(t, m[i]->conn, ok, 8, TRANSPORT_SEND_RELIABLE, nullptr);
                    } else if (echo && m[i]->lane == 0) {
                        transport_send(t, m[i]->conn, p, m[i]->size, TRANSPORT_SEND_RELIABLE, nullptr);
                    }
                    transport_message_release(m[i]);
                }
                if (n > 0) continue;
                if (idle_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
                else std::this_thread::yield();
            }
        });
    }
    void close()
    {
        stop = true;
        if (reader.joinable()) reader.join();
        transport_destroy(t);
    }
};

// Joins `peer` (opened, its reader started) to the session this process hosts, with HELLO as a
// participant sends it; the host's connection to it, 0 after 10 s without a join.
inline uint32_t bare_join_hosted_session(Bare& peer)
{
    uint8_t secret[5];
    for (int i = 0; i < 5; i++) secret[i] = (uint8_t)(net_state_get()->session_token >> (8 * (4 - i)));
    int64_t c = transport_connect(peer.t, LOOPBACK, net_state_get()->port, secret, 5);
    transport_conn_set_poll_group(peer.t, (TransportConn)c, peer.group);
    double end = now_s() + 10;
    while (net_host_joined_peer_count() == 0 && now_s() < end) {
        uint8_t hello[17] = {NET_MSG_HELLO, NET_PROTO_VERSION, 0, NET_SCHEMA_VERSION, 0, 0, 0};
        uint64_t tok = net_state_get()->session_token;
        memcpy(hello + 7, &tok, 8);
        if (net_state_get()->peer_count == 1 && !net_state_get()->peers[0].joined && net_state_get()->peers[0].bytes_received == 0)
            transport_send(peer.t, (TransportConn)c, hello, 15, TRANSPORT_SEND_RELIABLE, nullptr);
        net_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return net_host_peer_conn(0);
}
