// One step of the query fuzzer, shared by the seeded test and the libFuzzer target: a plausible
// frame of messages 90 to 94 (its leading fields mostly in range, then random bytes), flipped,
// cut or stretched, handed to the dispatcher in the role that receives it over the loopback
// session; stand-in query kinds answer at once, with an error or through a recorded job, and
// read whatever they are given.
#pragma once
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "model/serve_frames.h"
#include "support/net_loopback.h"

#include <stdint.h>

#include <vector>

// A request the stand-in serve deferred: answered on the next step through a recording.
struct NetQueryFuzzJob {
    uint32_t conn;
    uint8_t kind;
    uint32_t seq;
    std::vector<uint8_t> params;
};
inline std::vector<NetQueryFuzzJob> g_net_query_fuzz_jobs;

// Parameters: u8 rows (below 64), u16 row length (taken modulo 4,096, plus 1), u8 status.
inline void net_query_fuzz_rows(NetQueryEmit* out, NetRb* params)
{
    uint8_t rows = 0;
    uint16_t len = 0;
    net_rb_u8(params, &rows);
    net_rb_u16(params, &len);
    static uint8_t row[NET_QUERY_ROW_MAX];
    for (uint8_t i = 0; i < rows % 64; i++)
        if (!net_query_emit_row(out, row, (uint32_t)(len % NET_QUERY_ROW_MAX) + 1)) return;
}
inline uint8_t net_query_fuzz_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    uint8_t status = 0;
    if (net_rb_remaining(params) >= 4) status = params->p[params->pos + 3];
    if (status == NET_QUERY_STATUS_DEFERRED) {
        g_net_query_fuzz_jobs.push_back({conn, out->kind, out->seq, std::vector<uint8_t>(out->echo, out->echo + out->echo_len)});
        return status;
    }
    if (status == NET_QUERY_STATUS_OK) net_query_fuzz_rows(out, params);
    return status;
}
inline void net_query_fuzz_read(NetRb* rb)
{
    uint8_t b;
    while (net_rb_u8(rb, &b)) {
    }
}
inline void net_query_fuzz_begin(NetRb* echo, uint32_t) { net_query_fuzz_read(echo); }
inline void net_query_fuzz_rows_in(NetRb* payload, uint32_t) { net_query_fuzz_read(payload); }
inline void net_query_fuzz_end(uint32_t) {}
inline void net_query_fuzz_error(uint8_t, NetRb* echo) { net_query_fuzz_read(echo); }
inline void net_query_fuzz_invalidate(NetRb* scope) { net_query_fuzz_read(scope); }

// The loopback session as host with the program's rows and the stand-in kinds: even kinds with
// every operation, odd ones latest-only with only the required ones.
inline void net_query_fuzz_install()
{
    static const NetQueryKind full = {"fuzz_full", 0, net_query_fuzz_serve, net_query_fuzz_begin, net_query_fuzz_rows_in,
                                      net_query_fuzz_end, net_query_fuzz_error, net_query_fuzz_invalidate};
    static const NetQueryKind bare = {"fuzz_bare", 1, net_query_fuzz_serve, net_query_fuzz_begin, net_query_fuzz_rows_in,
                                      nullptr, nullptr, nullptr};
    net_query_testing_reset();
    net_loop_install(NET_ROLE_HOST);
    for (uint8_t k = 0; k < NET_QUERY_KIND_COUNT; k++) net_query_register(k, k % 2 ? &bare : &full);
    g_net_query_fuzz_jobs.clear();
}

// A frame of one of 90..94 with plausible leading fields, then up to two flips, cuts or stretches.
template <typename Rng>
inline std::vector<uint8_t> net_query_fuzz_frame(Rng& rng)
{
    uint8_t msg = (uint8_t)(NET_MSG_QUERY_REQ + rng.below(5));
    std::vector<uint8_t> f(8 + 2 * NET_QUERY_PARAMS_MAX);
    NetWb wb;
    net_wb_init(&wb, f.data(), f.size());
    net_wb_u8(&wb, msg);
    net_wb_u8(&wb, (uint8_t)(rng.below(8) ? rng.below(8) : rng.next()));
    uint16_t len = (uint16_t)(rng.below(4) ? rng.below(16) : rng.below(2 * NET_QUERY_PARAMS_MAX));
    if (msg != NET_MSG_QUERY_INVALIDATE) net_wb_u32(&wb, rng.below(8) ? rng.below(4) : rng.next());
    if (msg == NET_MSG_QUERY_BEGIN) net_wb_u8(&wb, (uint8_t)(rng.below(2) ? 0 : rng.next()));
    if (msg == NET_MSG_QUERY_ROWS) net_wb_u16(&wb, (uint16_t)(rng.below(4) ? rng.below(4) : rng.next()));
    if (msg == NET_MSG_QUERY_END) {
        net_wb_u32(&wb, rng.next());
    } else {
        net_wb_u16(&wb, len);
        // The stand-in serve's parameters: rows, row length, status (often 0, 8 or deferred).
        const uint8_t statuses[] = {0, 0, NET_QUERY_STATUS_REFUSED, NET_QUERY_STATUS_DEFERRED};
        if (msg == NET_MSG_QUERY_REQ && len >= 4) {
            net_wb_u8(&wb, (uint8_t)rng.below(64));
            net_wb_u16(&wb, (uint16_t)rng.next());
            net_wb_u8(&wb, rng.below(4) ? statuses[rng.below(4)] : (uint8_t)rng.next());
            len = (uint16_t)(len - 4);
        }
        for (uint16_t i = 0; i < len && wb.ok; i++) net_wb_u8(&wb, (uint8_t)rng.next());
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

// One step: sometimes a participant's own request or a rejoin, else a fuzzed frame to the
// dispatcher in its receiving role; deferred answers are recorded and replayed. Returns the
// dispatcher's result (0 for the other actions).
template <typename Rng>
inline int net_query_fuzz_step(Rng& rng)
{
    int r = 0;
    switch (rng.below(16)) {
    case 0: {
        g_net_loop.role = NET_ROLE_CLIENT;
        uint8_t params[4] = {(uint8_t)rng.next(), (uint8_t)rng.next(), 0, 0};
        (void)net_query_client_send((uint8_t)rng.below(NET_QUERY_KIND_COUNT), params, rng.below(5));
        break;
    }
    case 1: net_testing_peer_left(0, false); break;
    default: {
        std::vector<uint8_t> f = net_query_fuzz_frame(rng);
        int role = f[0] == NET_MSG_QUERY_REQ ? NET_ROLE_HOST : NET_ROLE_CLIENT;
        g_net_loop.role = role;
        g_net_loop.peers = {4, 5};
        g_net_loop.sends_left = rng.below(8) ? -1 : (int)rng.below(3);
        r = net_app_dispatch_message(role, role == NET_ROLE_HOST ? 4 : 0, f[0], f.data() + 1, (int32_t)f.size() - 1);
        break;
    }
    }
    static Arena arena;
    for (const NetQueryFuzzJob& job : g_net_query_fuzz_jobs) {
        ServeFrames rec = {};
        rec.arena = &arena;
        NetQueryEmit* s = net_query_emit_open(job.conn, job.kind, job.seq, job.params.data(), (uint32_t)job.params.size(),
                                              serve_frames_capture, &rec);
        NetRb params;
        net_rb_init(&params, job.params.data(), job.params.size());
        net_query_fuzz_rows(s, &params);
        net_query_emit_close(s);
        serve_frames_replay(&rec, job.conn);
    }
    g_net_query_fuzz_jobs.clear();
    arena_reset(&arena);
    // The answers go back to the participant side, so streams open and close there too.
    std::vector<NetLoopFrame> sent = std::move(g_net_loop.frames);
    g_net_loop.frames.clear();
    g_net_loop.role = NET_ROLE_CLIENT;
    for (const NetLoopFrame& f : sent)
        if (!f.bytes.empty() && f.bytes[0] != NET_MSG_QUERY_REQ)
            (void)net_app_dispatch_message(NET_ROLE_CLIENT, 0, f.bytes[0], f.bytes.data() + 1, (int32_t)f.bytes.size() - 1);
    g_net_loop.frames.clear();
    return r;
}
