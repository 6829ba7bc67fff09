// Recording fakes of the collaboration hooks: a chosen role and every item sent or broadcast.
#pragma once
#include "collab/net.h"

#include <string>
#include <vector>

struct NetFakeItem {
    std::string scope;
    uint8_t kind;
    uint8_t op;
    std::string entity_id;
    bool broadcast;
    uint32_t blob_len;
};

struct NetFakes {
    int role = NET_ROLE_NONE;
    std::vector<NetFakeItem> items;
    std::vector<uint8_t> queries;  // kinds of the queries sent
    std::vector<int32_t> frames;   // item count of every send or broadcast call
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
            g_net_fakes.items.push_back({scope, items[i].kind, items[i].op, items[i].entity_id, true, items[i].blob_len});
    };
    g_net_hooks.client_send_mutations = [](const char* scope, uint32_t, const NetMutItem* items, int32_t n) {
        g_net_fakes.frames.push_back(n);
        for (int32_t i = 0; i < n; i++)
            g_net_fakes.items.push_back({scope, items[i].kind, items[i].op, items[i].entity_id, false, items[i].blob_len});
        return true;
    };
    g_net_hooks.query_client_send = [](uint8_t kind, const void*, uint32_t) {
        g_net_fakes.queries.push_back(kind);
        return (uint32_t)g_net_fakes.queries.size();
    };
}

inline void net_fakes_remove() { g_net_hooks = {}; }

inline int net_fakes_count(uint8_t kind, uint8_t op)
{
    int n = 0;
    for (const NetFakeItem& it : g_net_fakes.items) n += it.kind == kind && it.op == op;
    return n;
}
