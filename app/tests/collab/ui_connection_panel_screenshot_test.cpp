// ctest-labels: session collab ui gpu
// The connection panel drawn by the real GPU layer at 1280 x 800 under Xvfb over an empty
// window: hosting, two scripted peers joined with names, times and traffic, the join-code pill
// and the kick buttons. The picture goes to test-tmp/connection_panel.png for a person to look at.
#include "collab/ui_connection_panel.h"
#include "support/net_raw_peer.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>

TEST_F(NetSessionFixture, ConnectionPanelScreenshot)
{
    ui_gl_up(1280, 800);
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    g_net_hooks = {};
    g_net_hooks.role = [] { return (int)net_state_role(); };
    ui_connection_panel_init(ui);
    snprintf(g3_context()->local_display_name, sizeof g3_context()->local_display_name, "%s", "Hosting Hana");
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer second;
    second.open();
    link(peer);
    exchange(peer, net_hello(net_state_get()->session_token, "a1b2c3d4", "Ada Lovelace"), NET_MSG_HELLO_OK);
    link(second);
    exchange(second, net_hello(net_state_get()->session_token, "e5f6a7b8", "Grace Hopper"), NET_MSG_HELLO_OK);
    // Some traffic and time behind them, as a session an hour old would show.
    NetState* st = net_state_get();
    st->peers[0].connected_at_ms -= 754000;
    st->peers[0].bytes_sent = 5300000, st->peers[0].bytes_received = 812000;
    st->peers[1].connected_at_ms -= 42000;
    st->peers[1].bytes_sent = 38000, st->peers[1].bytes_received = 9100;
    ui_connection_panel_show();
    Pixels px;
    for (int i = 0; i < 3; i++) px = ui_gl_frame();  // the panel settles its height
    std::string path = gl_fixture_output_dir() + "/connection_panel.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    // Something is drawn inside the panel and nothing outside it: the window is empty.
    UiRect r = ui_panel_rect(ui_connection_panel());
    EXPECT_GT(r.h, 200.0f);
    const Rgba bg = px.at(2, 2);
    int inside = 0, outside = 0;
    for (int y = 0; y < px.h; y += 2)
        for (int x = 0; x < px.w; x += 2) {
            bool in = x >= r.x - 2 && x <= r.x + r.w + 2 && y >= r.y - 2 && y <= r.y + r.h + 2;
            if (!px.near(x, y, bg, 6)) (in ? inside : outside)++;
        }
    EXPECT_GT(inside, 1000);
    EXPECT_EQ(outside, 0);
    ui_connection_panel_shutdown();
    ui_lib_runtime_shutdown();
}
