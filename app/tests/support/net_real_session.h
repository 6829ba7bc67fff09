// A real session on 127.0.0.1 with the program's own hook table, rows and entity kinds over a
// real database; scripted peers (net_raw_peer) play the other instances.
#pragma once
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_query_testing.h"
#include "collab/net_testing.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "collab/wire_map.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "states/legend.h"
#include "support/map_db_fixture.h"
#include "support/net_raw_peer.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The program's own hook table and message rows over a fresh session module, with 127.0.0.1 in
// its join codes, its deadlines on the held test clock.
inline void net_real_session__hooks()
{
    net_session_clock_hold();
    g_net_hooks = {};
    net_app_hook_testing_replace(nullptr);
    net_app_register();
    net_register_hooks();
    net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
}
// The session module fresh with the program's own hook table, message rows and query layer (no
// query kinds registered), and 127.0.0.1 in its join codes.
inline void net_real_session_install()
{
    net_gns_testing_reset();
    net_testing_reset();
    net_query_testing_reset();
    net_real_session__hooks();
}
// The program's own session layer, hook table and entity kinds, fresh, on 127.0.0.1: what a
// test that plays one instance of a session sets up over its own current-state record.
inline void net_real_session_up()
{
    net_gns_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
    net_entity_registry_testing_reset();
    net_entity_register();
    legend_register_kinds();
    net_real_session__hooks();
}
// Polls the session and, as the program's frame does, drains the participant's outbox, until
// `pred` holds; false after `ms`.
template <typename Pred>
inline bool net_real_session_pump_until(Pred pred, int ms = 10000)
{
    return net_session_pump_until({}, [&] {
        net_client_save_outbox_drain();
        return pred();
    }, ms);
}
// Ends the session and forgets what net_real_session_up registered.
inline void net_real_session_down()
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
    g_net_hooks = {};
    g_ui_workspace_hooks.request_workspace_state = nullptr;
    g_wire_map_hooks = {};
    net_testing_reset();
    net_mutation_testing_reset();
    net_entity_registry_testing_reset();
}

class NetRealSessionTest : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        g3_testing_reset();
        net_real_session_up();
        ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, user_.c_str());
    }
    void TearDown() override
    {
        net_real_session_down();
        arena_free(&g3_context()->frame_arena);
        g3_testing_reset();
        MapDbTest::TearDown();
    }
    // Polls the session and pumps the peers until `pred` holds; false after 10 s.
    template <typename Pred>
    bool pump_until(std::vector<NetRawPeer*> peers, Pred pred)
    {
        return net_session_pump_until(std::move(peers), pred, 10000);
    }
    // Connects `p` to the hosting session and joins it with HELLO.
    void join(NetRawPeer& p, const std::string& name) { net_raw_join(p, name); }
    // The other way round: this instance joins `host`, a scripted host above the program's port
    // range, by its join code.
    void join_raw_host(NetRawPeer& host)
    {
        host.open();
        uint64_t token = 0x0123456789ull;
        uint16_t port = host.listen_on(NET_PORT_LAST + 1, token);
        ASSERT_NE(port, 0);
        char code[NET_CODE_CAP];
        net_code_encode(htonl(INADDR_LOOPBACK), port, token, code, sizeof code);
        char err[128] = "";
        ASSERT_TRUE(net_client_connect(code, err, sizeof err)) << err;
        ASSERT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_HELLO); }));
        ASSERT_TRUE(host.send(net_hello_ok("Host")));
        ASSERT_TRUE(pump_until({&host}, [] { return net_client_is_joined(); }));
    }
    G3Context* ctx = nullptr;
};
