// A loopback stand-in for the session layer: one process plays the host and its participants.
// Every frame a sender hands to the session is recorded with its connection; a test delivers
// recorded frames to the dispatcher in the receiving role. The mutation senders, the outbox and
// the dispatcher rows are the real ones (net_register_hooks), over a test clock.
#pragma once
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_testing.h"
#include "maps/maps_mutations.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

enum { NET_LOOP_HOST_CONN = 9 };  // the participant's link to the host

struct NetLoopFrame {
    uint32_t conn;  // receiving connection (the host's link for a participant's frame)
    std::vector<uint8_t> bytes;
};

struct NetLoopback {
    int role = NET_ROLE_NONE;
    bool joined = true;                // a participant's link to the host is up
    std::vector<uint32_t> peers;       // the host's joined participants
    int sends_left = -1;               // sends that succeed before every later one fails; -1: all
    int64_t queued = -1;               // bytes queued on the host link; -1: unknown
    std::vector<NetLoopFrame> frames;  // in order of sending
    std::vector<std::string> status;
    uint64_t now_ms = 1000;
};
inline NetLoopback g_net_loop;

inline bool net_loop__send(uint32_t conn, const uint8_t* bytes, uint32_t len)
{
    if (conn == 0 || len == 0) return false;
    if (g_net_loop.sends_left == 0) return false;
    if (g_net_loop.sends_left > 0) g_net_loop.sends_left--;
    g_net_loop.frames.push_back({conn, std::vector<uint8_t>(bytes, bytes + len)});
    return true;
}

// Fresh modules (record, dispatcher, outbox, registry emptied) and the loopback in `role`.
inline void net_loop_install(int role)
{
    g3_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
    g_net_loop = NetLoopback();
    g_net_loop.role = role;
    g_net_hooks = {};
    g_net_hooks.role = [] { return g_net_loop.role; };
    g_net_hooks.host_connection = [] { return g_net_loop.joined ? (uint32_t)NET_LOOP_HOST_CONN : 0u; };
    g_net_hooks.send_reliable = net_loop__send;
    g_net_hooks.host_send_bytes = net_loop__send;
    g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* bytes, uint32_t len) {
        for (uint32_t c : g_net_loop.peers)
            if (c != leave_out) (void)net_loop__send(c, bytes, len);
    };
    g_net_hooks.status_set = [](const char* text) { g_net_loop.status.push_back(text); };
    g_net_hooks.host_link_queued_bytes = [] { return g_net_loop.queued; };
    net_mutation_testing_set_clock([] { return g_net_loop.now_ms; });
    net_register_hooks();
}

inline void net_loop_remove()
{
    g_net_hooks = {};
    g_ui_workspace_hooks.request_workspace_state = nullptr;
    g3_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
}

// Hands one recorded frame to the dispatcher as a process in `role` receives it from `from`.
inline int net_loop_deliver(int role, uint32_t from, const std::vector<uint8_t>& frame)
{
    EXPECT_FALSE(frame.empty());
    return net_app_dispatch_message(role, from, frame[0], frame.data() + 1, (int32_t)frame.size() - 1);
}

// The items of a recorded 252 or 253 frame (blobs copied out), false when it does not read.
struct NetLoopItem {
    uint8_t kind;
    uint8_t op;
    std::string entity;
    std::vector<uint8_t> blob;
};
struct NetLoopBatch {
    uint32_t correlation_id = 0;
    uint32_t batch_id = 0;
    std::string scope;
    std::vector<NetLoopItem> items;
};
inline bool net_loop_decode(const std::vector<uint8_t>& frame, NetLoopBatch* out)
{
    NetRb rb;
    net_rb_init(&rb, frame.data(), frame.size());
    uint8_t kind = 0;
    net_rb_u8(&rb, &kind);
    if (kind == NET_MSG_MUTATION_BATCH) net_rb_u32(&rb, &out->correlation_id);
    static NetMutationItemIn in[NET_MUTATION_CHUNK_MAX];
    char scope[NET_MUTATION_SCOPE_CAP];
    int32_t n = 0;
    if (!net_rb_mutation_batch(&rb, &out->batch_id, scope, in, &n)) return false;
    out->scope = scope;
    out->items.clear();
    for (int32_t i = 0; i < n; i++)
        out->items.push_back({in[i].kind, in[i].op, in[i].entity_id,
                              std::vector<uint8_t>(in[i].blob, in[i].blob + in[i].blob_len)});
    return true;
}

// A frame built by hand: the kind byte and then the bytes of `fill`.
template <typename Fill>
inline std::vector<uint8_t> net_loop_frame(uint8_t kind, Fill fill)
{
    std::vector<uint8_t> buf(NET_FRAME_MAX);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_u8(&wb, kind);
    fill(&wb);
    EXPECT_TRUE(wb.ok);
    buf.resize(wb.pos);
    return buf;
}
