// Recording fakes of the collaboration hooks: a chosen role and every item sent or broadcast.
#pragma once
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "shell/g3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct NetFakeItem {
    std::string scope;
    uint8_t kind;
    uint8_t op;
    std::string entity_id;
    bool broadcast;
    uint32_t blob_len;
    std::vector<uint8_t> blob;
};

struct NetFakes {
    int role = NET_ROLE_NONE;
    std::vector<NetFakeItem> items;
    std::vector<uint8_t> queries;  // kinds of the queries sent
    std::vector<int32_t> frames;   // item count of every send or broadcast call
    // A participant's frames park one entry each in the table of requests awaiting the host's
    // answer, as the session layer does: with all 256 unanswered a frame is refused (false).
    std::vector<uint32_t> unanswered;  // correlation ids, oldest first
    uint32_t next_correlation = 0;
    int refused = 0;
};

inline NetFakes g_net_fakes;

inline void net_fakes_install(int role)
{
    g_net_fakes = NetFakes();
    g_net_fakes.role = role;
    g_net_hooks = {};
    g_net_hooks.role = [] { return g_net_fakes.role; };
    g_net_hooks.host_broadcast_mutations = [](uint32_t, const char* scope, uint32_t, const NetMutItem* items, int32_t n) {
        g_net_fakes.frames.push_back(n);
        for (int32_t i = 0; i < n; i++)
            g_net_fakes.items.push_back({scope, items[i].kind, items[i].op, items[i].entity_id, true, items[i].blob_len,
                                          std::vector<uint8_t>(items[i].blob, items[i].blob + items[i].blob_len)});
    };
    g_net_hooks.client_send_mutations = [](const char* scope, uint32_t, const NetMutItem* items, int32_t n) {
        uint32_t corr = ++g_net_fakes.next_correlation;
        if (g3_client_pending_park(corr, 1, nullptr, 0) == G3_ERR_PENDING_FULL) {
            g_net_fakes.refused++;
            return false;
        }
        g_net_fakes.unanswered.push_back(corr);
        g_net_fakes.frames.push_back(n);
        for (int32_t i = 0; i < n; i++)
            g_net_fakes.items.push_back({scope, items[i].kind, items[i].op, items[i].entity_id, false, items[i].blob_len,
                                          std::vector<uint8_t>(items[i].blob, items[i].blob + items[i].blob_len)});
        return true;
    };
    g_net_hooks.query_client_send = [](uint8_t kind, const void*, uint32_t) {
        g_net_fakes.queries.push_back(kind);
        return (uint32_t)g_net_fakes.queries.size();
    };
}

// The host answers the oldest `n` frames still unanswered (their entries are freed).
inline void net_fakes_answer(size_t n)
{
    for (size_t i = 0; i < n && !g_net_fakes.unanswered.empty(); i++) {
        (void)g3_client_pending_take(g_net_fakes.unanswered.front(), nullptr, 0);
        g_net_fakes.unanswered.erase(g_net_fakes.unanswered.begin());
    }
}

inline void net_fakes_remove()
{
    net_fakes_answer(g_net_fakes.unanswered.size());
    g_net_hooks = {};
}

inline int net_fakes_count(uint8_t kind, uint8_t op)
{
    int n = 0;
    for (const NetFakeItem& it : g_net_fakes.items) n += it.kind == kind && it.op == op;
    return n;
}

// Reads one mutation frame of `kind` (252 from a participant, 253 from the host): false when it
// does not read. The items' blobs point into `frame`.
inline bool net_fakes_decode_frame(const uint8_t* frame, size_t len, uint8_t kind, std::string* scope,
                                   uint32_t* batch, std::vector<NetMutationItemIn>* items)
{
    NetRb rb;
    net_rb_init(&rb, frame, len);
    uint8_t got = 0;
    char sc[NET_MUTATION_SCOPE_CAP];
    int32_t count = 0;
    items->assign(NET_MUTATION_CHUNK_MAX, NetMutationItemIn{});
    net_rb_u8(&rb, &got);
    if (got != kind || !net_rb_mutation_batch(&rb, batch, sc, items->data(), &count)) return false;
    items->resize((size_t)count);
    *scope = sc;
    return net_rb_remaining(&rb) == 0;
}

// Reads one kind-253 frame as a participant receives it and hands its items to the
// participant's apply. Returns the apply's status, or NET_MUT_STATUS_DECODE when the frame
// does not read.
inline uint8_t net_fakes_deliver_frame_to_client(const uint8_t* frame, size_t len)
{
    std::string scope;
    uint32_t batch = 0;
    std::vector<NetMutationItemIn> items;
    if (!net_fakes_decode_frame(frame, len, NET_MSG_MUTATIONS_HOST, &scope, &batch, &items))
        return NET_MUT_STATUS_DECODE;
    return net_mutation_client_apply(scope.c_str(), items.data(), (int32_t)items.size());
}

// ---- Loopback. One process plays a participant and the host: a participant's items are framed
// as kind 252, read back and applied by the host's dispatch (connection 1) in the host's role
// and viewing its own workspaces; the host's answer frees the request's entry in the table of
// requests awaiting an answer. A host's broadcasts are framed as kind 253 and applied by the
// participant's dispatch in the participant's role. The recording above goes on as before.
enum { NET_FAKES_MSG_MUTATIONS_CLIENT = 252, NET_FAKES_LOOP_CONN = 1 };

struct NetFakesLoop {
    std::vector<uint8_t> host_status;  // the host's status for every participant frame
    int depth = 0;                     // a host apply that broadcasts does not loop back again
};
inline NetFakesLoop g_net_fakes_loop;

inline std::vector<uint8_t> net_fakes_frame(uint8_t kind, uint32_t batch, const char* scope, const NetMutItem* items,
                                            int32_t n)
{
    std::vector<uint8_t> buf(1 + 4 + 256 + 2 + (size_t)n * (3 + 64 + 2 + 65536));
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    EXPECT_TRUE(net_mutation_broadcast_frame_write(&wb, batch, scope, items, n));
    buf[0] = kind;
    buf.resize(wb.pos);
    return buf;
}

// Runs `fn` in a role and view, then puts both back.
template <typename Fn>
inline void net_fakes_as(int role, uint8_t viewing_host, Fn fn)
{
    G3Context* ctx = g3_context();
    int saved_role = g_net_fakes.role;
    uint8_t saved_view = ctx->viewing_host_workspace;
    g_net_fakes.role = role;
    ctx->viewing_host_workspace = viewing_host;
    g_net_fakes_loop.depth++;
    fn();
    g_net_fakes_loop.depth--;
    g_net_fakes.role = saved_role;
    ctx->viewing_host_workspace = saved_view;
}

inline void net_fakes_install_loopback(int role)
{
    net_fakes_install(role);
    g_net_fakes_loop = NetFakesLoop();
    static bool (*s_record_client)(const char*, uint32_t, const NetMutItem*, int32_t);
    s_record_client = g_net_hooks.client_send_mutations;
    g_net_hooks.client_send_mutations = [](const char* scope, uint32_t batch, const NetMutItem* items, int32_t n) {
        if (!s_record_client(scope, batch, items, n)) return false;
        std::vector<uint8_t> f = net_fakes_frame(NET_FAKES_MSG_MUTATIONS_CLIENT, batch, scope, items, n);
        std::string sc;
        uint32_t b = 0;
        std::vector<NetMutationItemIn> in;
        EXPECT_TRUE(net_fakes_decode_frame(f.data(), f.size(), NET_FAKES_MSG_MUTATIONS_CLIENT, &sc, &b, &in));
        net_fakes_as(NET_ROLE_HOST, 0, [&] {
            g_net_fakes_loop.host_status.push_back(
                net_mutation_host_apply(NET_FAKES_LOOP_CONN, sc.c_str(), b, in.data(), (int32_t)in.size()));
        });
        net_fakes_answer(1);
        return true;
    };
    static void (*s_record_host)(uint32_t, const char*, uint32_t, const NetMutItem*, int32_t);
    s_record_host = g_net_hooks.host_broadcast_mutations;
    g_net_hooks.host_broadcast_mutations = [](uint32_t leave_out, const char* scope, uint32_t batch,
                                              const NetMutItem* items, int32_t n) {
        s_record_host(leave_out, scope, batch, items, n);
        // The participant that sent the items is the one left out: it already holds them.
        if (g_net_fakes_loop.depth > 0 || leave_out == NET_FAKES_LOOP_CONN) return;
        std::vector<uint8_t> f = net_fakes_frame(NET_MSG_MUTATIONS_HOST, batch, scope, items, n);
        net_fakes_as(NET_ROLE_CLIENT, 1, [&] { (void)net_fakes_deliver_frame_to_client(f.data(), f.size()); });
    };
}
