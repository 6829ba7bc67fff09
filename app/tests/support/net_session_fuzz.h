// One step of the session fuzzer, shared by the seeded CI test and the libFuzzer target: a
// frame built from a template and mutated by the input bytes, delivered to a host (peer
// entries without a transport) or a participant (a link without a transport), with the clock
// moved now and then so the timers run over whatever state the frames left.
#pragma once
#include "collab/qel_net.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/net.h"

#include <string.h>

#include <vector>

struct NetFuzzInput {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint8_t byte() { return at < n ? p[at++] : 0; }
    uint32_t u32() { return (uint32_t)byte() | (uint32_t)byte() << 8 | (uint32_t)byte() << 16 | (uint32_t)byte() << 24; }
};

inline void net_fuzz_setup(bool host)
{
    NetState* st = net_state_get();
    *st = NetState{};
    if (host) {
        st->role = NET_ROLE_HOST;
        st->session_token = 0x1122334455ull;
        net_testing_add_peer(101, false, net_now_ms());
        net_testing_add_peer(102, true, net_now_ms());
        net_testing_add_peer(103, true, net_now_ms());
    } else {
        st->role = NET_ROLE_CLIENT;
        st->connection = 201;
        st->hello_sent = 1;
        st->connect_started_ms = net_now_ms();
    }
}

// Consumes some of `in`; returns false when it is used up.
inline bool net_fuzz_step(NetFuzzInput& in)
{
    if (in.at >= in.n) return false;
    NetState* st = net_state_get();
    if (st->role == NET_ROLE_NONE || (st->role == NET_ROLE_HOST && st->peer_count == 0)) net_fuzz_setup(in.byte() & 1);
    // A template of a session kind or an application kind, then mutations.
    static const uint8_t kinds[] = {1, 2, 3, 4, 5, 6, 7, 60, 80, 81, 82, 200, 255, 0};
    std::vector<uint8_t> f;
    uint8_t kind = kinds[in.byte() % sizeof kinds];
    f.push_back(kind);
    size_t body = in.byte() % 96;
    for (size_t i = 0; i < body; i++) f.push_back(in.byte());
    if (kind == NET_MSG_HELLO && f.size() >= 15 && (in.byte() & 3)) {
        // Mostly well-formed versions and token, so the later checks are reached too.
        uint16_t proto = NET_PROTO_VERSION;
        uint32_t schema = NET_SCHEMA_VERSION;
        uint64_t token = st->session_token;
        memcpy(&f[1], &proto, 2);
        memcpy(&f[3], &schema, 4);
        memcpy(&f[7], &token, 5);
    }
    uint8_t flips = in.byte() % 4;
    for (uint8_t i = 0; i < flips && !f.empty(); i++) f[in.byte() % f.size()] ^= in.byte();
    uint32_t conn = st->role == NET_ROLE_HOST ? 101 + in.byte() % 4 : st->connection;
    net_testing_deliver(conn, f.data(), (int32_t)f.size());
    if ((in.byte() & 15) == 0) {
        net_testing_clock_advance(in.u32() % 40000);
        net_testing_run_timers();
    }
    // Code text of any bytes.
    char code[48];
    size_t len = in.byte() % sizeof code;
    for (size_t i = 0; i < len; i++) code[i] = (char)(in.byte() | 1);
    code[len] = 0;
    uint32_t ip;
    uint16_t port;
    uint64_t token;
    if (net_code_decode(code, &ip, &port, &token)) {
        char back[NET_CODE_CAP];
        net_code_encode(ip, port, token, back, sizeof back);
    }
    return true;
}

// A hook table that accepts everything and answers the result the input asks for.
inline const NetAppHook* net_fuzz_hook()
{
    static const NetAppHook hook = {
        [](uint32_t, uint8_t kind, const uint8_t*, int32_t) { return (NetError)(kind % NET_ERR_COUNT); },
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
