// One step of the dispatcher fuzzer, shared by the seeded test and the libFuzzer target: a
// plausible body of a catalogued kind (its leading fields, then random bytes), flipped, cut or
// stretched, handed to the dispatcher in either role over the loopback session, with every row
// and entity kind the program registers on a real database.
#pragma once
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/wire_map.h"
#include "core/app_string.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "support/net_loopback.h"

#include <stdint.h>

#include <string>
#include <vector>

// Input bytes as a generator for the libFuzzer target; zeros once they are used up.
struct NetFuzzBytes {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint32_t next()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | (at < n ? p[at++] : 0);
        return v;
    }
    uint32_t below(uint32_t k) { return (k <= 256 ? (uint32_t)(at < n ? p[at++] : 0) : next()) % k; }
    bool done() const { return at >= n; }
};

// The loopback session as host, the program's rows and entity kinds, and `db` with `user` as
// the local user.
inline void net_dispatch_fuzz_install(Db* db, const char* user)
{
    net_loop_install(NET_ROLE_HOST);
    net_entity_registry_testing_reset();
    net_entity_register();
    legend_register_kinds();
    G3Context* ctx = g3_context();
    ctx->db = db;
    uuid_set(ctx->local_user_id, user);
}

inline std::vector<uint8_t> net_dispatch_fuzz_kinds()
{
    std::vector<uint8_t> kinds;
    for (int k = 0; k < 256; k++)
        if (net_msg_direction((uint8_t)k) != NET_MSG_DIR_UNKNOWN) kinds.push_back((uint8_t)k);
    return kinds;
}

// A frame of `kind`: its leading fields (ids mostly from a short list with `ws_id`, a real
// workspace), then random bytes; then up to two flips, cuts or stretches.
template <typename Rng>
inline std::vector<uint8_t> net_dispatch_fuzz_frame(Rng& rng, uint8_t kind, const char* ws_id)
{
    const char* ids[] = {"", "row", "col", "style", "00000000-0000-4000-8000-000000000001", ws_id};
    std::vector<uint8_t> f(NET_FRAME_MAX);
    NetWb wb;
    net_wb_init(&wb, f.data(), f.size());
    auto text = [&] {
        uint32_t pick = rng.below(8);
        if (pick < 6) {
            net_wb_str8(&wb, ids[pick]);
            return;
        }
        std::string t(rng.below(80), (char)('a' + rng.below(26)));
        net_wb_str8(&wb, t.c_str());
    };
    net_wb_u8(&wb, kind);
    if (kind == NET_MSG_MUTATION_BATCH || kind == NET_MSG_MUTATION_RESP || kind == NET_MSG_MAP_COPY_RESP)
        net_wb_u32(&wb, 1 + rng.below(4));
    if (kind == NET_MSG_MUTATION_BATCH || kind == NET_MSG_MUTATION_BROADCAST) {
        net_wb_u32(&wb, rng.below(3));
        text();
        uint16_t n = (uint16_t)(1 + rng.below(4));
        net_wb_u16(&wb, n);
        for (uint16_t i = 0; i < n; i++) {
            net_wb_u8(&wb, (uint8_t)rng.below(22));
            net_wb_u8(&wb, (uint8_t)rng.below(3));
            text();
            uint16_t len = (uint16_t)rng.below(120);
            net_wb_u16(&wb, len);
            for (uint16_t b = 0; b < len; b++) net_wb_u8(&wb, (uint8_t)(rng.below(4) ? rng.below(4) : rng.next()));
        }
    } else if (kind == NET_MSG_MAP_SNAPSHOT || kind == NET_MSG_WORKSPACE_SNAPSHOT) {
        // Whole entries, so that the mutations reach past the header.
        static const MapSnapshotEntry blank = {};
        if (kind == NET_MSG_MAP_SNAPSHOT) {
            text();
            net_wb_u8(&wb, (uint8_t)rng.below(4));
        }
        uint32_t n = rng.below(3);
        net_wb_u32(&wb, n);
        for (uint32_t i = 0; i < n; i++) {
            if (kind == NET_MSG_MAP_SNAPSHOT) {
                net_wb_map_snap_entry(&wb, &blank);
            } else {
                text();
                text();
            }
        }
    } else if (kind == NET_MSG_MAP_COPY_REQ) {
        net_wb_u32(&wb, rng.below(3));
        text();
        text();
        text();
    } else {
        if (rng.below(2)) text();
        for (uint32_t i = 0, n = rng.below(64); i < n; i++) net_wb_u8(&wb, (uint8_t)(rng.below(3) ? rng.below(3) : rng.next()));
    }
    f.resize(wb.pos);
    for (uint32_t m = 0, n = rng.below(3); m < n && f.size() > 1; m++) {
        switch (rng.below(3)) {
        case 0: f[1 + rng.below((uint32_t)f.size() - 1)] ^= (uint8_t)(1u << rng.below(8)); break;
        case 1: f.resize(1 + rng.below((uint32_t)f.size())); break;
        default: f.push_back((uint8_t)rng.next()); break;
        }
    }
    return f;
}

// One frame of a kind from `kinds` to the dispatcher as host (from connection 4, with 5 the
// other participant) or as participant; returns the dispatcher's result.
template <typename Rng>
inline int net_dispatch_fuzz_step(Rng& rng, const std::vector<uint8_t>& kinds, const char* ws_id)
{
    uint8_t kind = kinds[rng.below((uint32_t)kinds.size())];
    std::vector<uint8_t> f = net_dispatch_fuzz_frame(rng, kind, ws_id);
    int role = rng.below(2) ? NET_ROLE_HOST : NET_ROLE_CLIENT;
    g_net_loop.role = role;
    g_net_loop.peers = {4, 5};
    int r = net_app_dispatch_message(role, role == NET_ROLE_HOST ? 4 : 0, f[0], f.data() + 1, (int32_t)f.size() - 1);
    g_net_loop.frames.clear();
    return r;
}
