// This process hosts a session on 127.0.0.1 with the program's own session and query layer, and a
// scripted participant (a raw transport peer) sends it query requests built byte by byte: what a
// hostile or broken peer can send. The answer's frames come back as the peer received them.
#pragma once
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_testing.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "support/net_raw_peer.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

struct RawQueryHost {
    NetRawPeer peer;
    bool hosting = false;
    // A test that stopped half-way still leaves no session behind for the next one.
    ~RawQueryHost()
    {
        if (hosting) session_end();
    }

    // The program's own session module and hooks, fresh, with 127.0.0.1 in join codes and the
    // deadlines on the held test clock.
    static void session_reset()
    {
        net_gns_testing_reset();
        net_testing_reset();
        g_net_hooks = {};
        net_app_hook_testing_replace(nullptr);
        net_app_register();
        net_register_hooks();
        net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
        net_session_clock_hold();
    }
    // Stops hosting and leaves no hook behind.
    static void session_end()
    {
        net_host_stop();
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
        g_net_hooks = {};
        net_testing_reset();
    }
    void start()
    {
        session_reset();
        char err[128] = "";
        hosting = true;
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
        net_raw_join(peer, "Mallory");
    }
    void stop()
    {
        hosting = false;
        session_end();
    }
    // Sends a request of `kind` with these params and returns the answer's frames (BEGIN, ROWS,
    // END in order, or a refusal's BEGIN alone); empty when none came within five seconds.
    std::vector<NetFrame> ask(uint8_t kind, uint32_t seq, const std::vector<uint8_t>& params)
    {
        NetFrame f = {NET_MSG_QUERY_REQ, kind};
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(seq >> (8 * i)));
        f.push_back((uint8_t)params.size());
        f.push_back((uint8_t)(params.size() >> 8));
        f.insert(f.end(), params.begin(), params.end());
        peer.inbox.clear();
        if (!peer.send(f)) return {};
        std::vector<NetFrame> got;
        auto mine = [&](const NetFrame& q) {
            uint32_t s = 0;
            if (q.size() >= 6) memcpy(&s, &q[2], 4);
            return q.size() >= 6 && q[1] == kind && s == seq && q[0] >= NET_MSG_QUERY_BEGIN &&
                   q[0] <= NET_MSG_QUERY_END;
        };
        bool done = net_session_pump_until({&peer}, [&] {
            while (!peer.inbox.empty()) {
                NetFrame q = peer.inbox.front();
                peer.inbox.pop_front();
                if (!mine(q)) continue;
                got.push_back(q);
                if (q[0] == NET_MSG_QUERY_END || (q[0] == NET_MSG_QUERY_BEGIN && q.size() > 6 && q[6] != 0)) return true;
            }
            return false;
        }, 5000);
        return done ? got : std::vector<NetFrame>{};
    }
    // The status of an answer's BEGIN; -1 without one.
    static int status(const std::vector<NetFrame>& answer)
    {
        return !answer.empty() && answer[0][0] == NET_MSG_QUERY_BEGIN && answer[0].size() > 6 ? answer[0][6] : -1;
    }
    // The rows of an answer's chunks, back to back.
    static std::vector<uint8_t> rows(const std::vector<NetFrame>& answer)
    {
        std::vector<uint8_t> out;
        for (const NetFrame& q : answer)
            if (q[0] == NET_MSG_QUERY_ROWS) out.insert(out.end(), q.begin() + NET_QUERY_CHUNK_HEADER, q.end());
        return out;
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> params;
        int status;
    };
    // Asks each case in turn, each with the next sequence number, and checks its status; a
    // refusal must be its BEGIN alone. The rows of each answer, in the cases' order.
    std::vector<std::vector<uint8_t>> ask_each(uint8_t kind, const std::vector<Case>& cases, uint32_t* seq)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<NetFrame> got = ask(kind, ++*seq, c.params);
            EXPECT_FALSE(got.empty()) << "an answer arrived";
            EXPECT_EQ(status(got), c.status);
            if (c.status != NET_QUERY_STATUS_OK) {
                EXPECT_EQ(got.size(), 1u) << "a refusal is its BEGIN alone";
            }
            out.push_back(rows(got));
        }
        return out;
    }
    // The link survived: still connected and still a joined participant of the host.
    bool linked() { return peer.state() == TRANSPORT_STATE_CONNECTED && net_host_joined_peer_count() == 1; }
};
