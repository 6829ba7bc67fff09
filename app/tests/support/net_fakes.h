// Recording fakes of the collaboration hooks: a chosen role and every item sent or broadcast.
#pragma once
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "shell/g3.h"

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

// Reads one kind-253 frame as a participant receives it and hands its items to the
// participant's apply. Returns the apply's status, or NET_MUT_STATUS_DECODE when the frame
// does not read.
inline uint8_t net_fakes_deliver_frame_to_client(const uint8_t* frame, size_t len)
{
    NetRb rb;
    net_rb_init(&rb, frame, len);
    uint8_t kind = 0;
    uint32_t batch = 0;
    uint16_t count = 0;
    char scope[256];
    net_rb_u8(&rb, &kind);
    net_rb_u32(&rb, &batch);
    net_rb_str8(&rb, scope, sizeof scope);
    net_rb_u16(&rb, &count);
    if (!rb.ok || kind != NET_MSG_MUTATIONS_HOST || count > NET_MUTATION_CHUNK_MAX) return NET_MUT_STATUS_DECODE;
    std::vector<NetMutationItemIn> items(count);
    for (NetMutationItemIn& it : items) {
        net_rb_u8(&rb, &it.kind);
        net_rb_u8(&rb, &it.op);
        net_rb_str8(&rb, it.entity_id, sizeof it.entity_id);
        net_rb_u16(&rb, &it.blob_len);
        it.blob = rb.ok && net_rb_remaining(&rb) >= it.blob_len ? rb.p + rb.pos : nullptr;
        if (!it.blob) return NET_MUT_STATUS_DECODE;
        rb.pos += it.blob_len;
    }
    if (!rb.ok || net_rb_remaining(&rb) != 0) return NET_MUT_STATUS_DECODE;
    return net_mutation_client_apply(scope, items.data(), count);
}
