// ctest-labels: session collab
// Two instances of the program's session on 127.0.0.1: the host is a child process (this binary
// again, NetPeerChild.Host selected), the participant is this process.
#include "collab/qel_net_code.h"
#include "support/net_peer_proc.h"
#include "support/net_raw_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

// The host's script: "kick", "stop" or "leave" (wait for the participant to leave).
TEST_F(NetSessionFixture, NetPeerChildHost)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    snprintf(g3_context()->local_display_name, sizeof g3_context()->local_display_name, "%s", "Child Host");
    net_session_clock_hold();
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    net_peer_proc_write("status", net_status_text());
    net_peer_proc_write("code", net_join_code());
    ASSERT_TRUE(pump_until([] { return net_host_joined_peer_count() == 1; }, NET_PEER_PROC_WAIT_MS));
    char name[64];
    net_host_peer_identity(0, nullptr, 0, name, sizeof name);
    net_peer_proc_write("joined", std::string(name) + "/" + std::to_string(g_net_hook_record.count('j')));
    std::string s = script;
    // The participant sees itself joined before the host acts.
    ASSERT_TRUE(pump_until([] { return net_peer_proc_wait("go", 0); }, NET_PEER_PROC_WAIT_MS));
    if (s == "kick") net_host_kick_peer(0, "kicked by host");
    if (s == "stop") net_host_stop();
    ASSERT_TRUE(pump_until([] { return g_net_hook_record.count('l') == 1; }, NET_PEER_PROC_WAIT_MS));
    net_peer_proc_write("left", net_status_text());
    pump_for(300);  // the lingering close goes out
}

namespace {

struct NetTwoProcesses : NetSessionFixture {
    TempDir dir;
    NetPeerProc host;
    std::string code;
    // Starts the host child and joins it with its code typed in lower case, with '-' and a line
    // break.
    void join(const char* script)
    {
        net_session_clock_hold();
        host.start("NetSessionFixture.NetPeerChildHost", script, dir.path());
        code = host.wait_file("code");
        ASSERT_EQ(code.size(), 18u);
        std::string typed;
        for (size_t i = 0; i < code.size(); i++) typed += (char)tolower(code[i]) + std::string(i == 5 ? "-" : i == 11 ? "\n" : "");
        snprintf(g3_context()->local_display_name, sizeof g3_context()->local_display_name, "%s", "Parent");
        char err[128];
        ASSERT_TRUE(net_client_connect(typed.c_str(), err, sizeof err)) << err;
        ASSERT_TRUE(pump_until([] { return net_client_is_joined(); }, NET_PEER_PROC_WAIT_MS)) << status();
        EXPECT_STREQ(net_host_display_name(), "Child Host");
        EXPECT_EQ(g_net_hook_record.count('j'), 1);
        EXPECT_EQ(host.wait_file("joined"), "Parent/1");  // on_peer_join on the host too
        host.signal("go");
    }
};

}  // namespace

TEST_F(NetTwoProcesses, JoinOnTheNextFreePortThenLeave)
{
    NetRawPeer squatter;
    squatter.open();
    uint16_t taken = squatter.listen_on(NET_PORT_FIRST, 1);
    ASSERT_NE(taken, 0);
    join("leave");
    std::string st = host.wait_file("status");
    uint32_t ip;
    uint16_t port;
    uint64_t token;
    ASSERT_TRUE(net_code_decode(code.c_str(), &ip, &port, &token));
    // Other sessions of the suite may hold ports of the range too: the host takes a free one,
    // never the squatter's.
    EXPECT_NE(port, taken);
    EXPECT_GE(port, NET_PORT_FIRST);
    EXPECT_EQ(st, "host: listening on port " + std::to_string(port));
    net_client_disconnect();
    EXPECT_EQ(host.wait_file("left"), "host: peer left (0)");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(NetTwoProcesses, AKickEndsTheSessionWithItsReason)
{
    join("kick");
    ASSERT_TRUE(pump_until([] { return net_state_get()->role == NET_ROLE_NONE; }, NET_PEER_PROC_WAIT_MS)) << status();
    EXPECT_EQ(status(), "client: kicked (kicked by host)");
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
    EXPECT_NE(host.wait_file("left"), "");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(NetTwoProcesses, StoppingTheHostEndsTheSessionAndTheHostForgetsThePeer)
{
    join("stop");
    ASSERT_TRUE(pump_until([] { return net_state_get()->role == NET_ROLE_NONE; }, NET_PEER_PROC_WAIT_MS)) << status();
    EXPECT_EQ(status(), "client: host shut down");
    EXPECT_EQ(host.wait_file("left"), "host: stopped");  // with on_peer_leave on the host
    EXPECT_EQ(host.wait_exit(), 0);
}
