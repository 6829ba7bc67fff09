// ctest-labels: session collab ui uifit
// The connection panel headless over a live session on 127.0.0.1 (scripted peers join it).
#include "collab/ui_connection_panel.h"
#include "support/net_raw_peer.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the connection panel with clicks and judges it by the text and icons drawn, the questions
// asked and the state of the session. The fixture brings up the session first, then the UI
// harness, then the panel, whose question hook appends to this list. host() and join() change the
// session, h.frame() redraws, and where() turns drawn text into a point to click. Lookups read
// what was last drawn, so a test has to draw a frame after a change before it looks for the
// result.
std::vector<std::string> g_questions;

struct ConnectionPanel : NetSessionFixture {
    UiHarness h;
    // Held by pointer so that each peer keeps its address when the vector grows. They live until
    // TearDown clears them.
    std::vector<std::unique_ptr<NetRawPeer>> peers;

    void SetUp() override
    {
        NetSessionFixture::SetUp();
        net_app_register_fill_for_tests();
        h.init();
        // Icons get handles of their own: the check mark is told apart by its handle.
        h.ctx.backend.icon_create = [](void*, const UiIconDesc* d) -> uint64_t {
            // Handle 7 stands for the check mark and 8 for every other icon; the copy test looks
            // for 7 among the drawn icons.
            return strcmp(d->label, "cn-check") == 0 ? 7 : 8;
        };
        h.ctx.backend.icon_destroy = [](void*, uint64_t) {};
        ui_kit_testing_set_window_size(1280, 800);
        ui_connection_panel_init(&h.ctx);
        g_questions.clear();
        // Static, so the struct outlives SetUp even if the panel keeps the pointer. The hook only
        // records the text and nothing answers it, so a stop that asks leaves the host running.
        static const UiConnectionPanelHooks hooks = {nullptr, [](const char* text) { g_questions.push_back(text); }};
        ui_connection_panel_set_hooks(&hooks);
        ui_connection_panel_show();
    }
    void TearDown() override
    {
        ui_connection_panel_set_hooks(nullptr);
        // The peers go before the base fixture tears down the session they are joined to.
        peers.clear();
        g_net_hooks = {};
        NetSessionFixture::TearDown();
    }
    static void net_app_register_fill_for_tests()
    {
        // Starting from empty hooks drops whatever an earlier test set; only the role and the
        // status line are then wired to the session.
        g_net_hooks = {};
        g_net_hooks.role = [] { return (int)net_state_role(); };
        g_net_hooks.status_set = net_status_put;
    }
    void host()
    {
        char err[128];
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    }
    // Needs host() first, because the hello carries the running session's token. The id matters to
    // the tests as well: its first four characters tell apart peers of the same name.
    void join(const std::string& id, const std::string& name)
    {
        peers.push_back(std::make_unique<NetRawPeer>());
        NetRawPeer& p = *peers.back();
        p.open();
        link(p);
        exchange(p, net_hello(net_state_get()->session_token, id, name), NET_MSG_HELLO_OK);
    }
    bool shows(const std::string& s) const
    {
        for (const std::string& t : h.backend.texts)
            if (t == s) return true;
        return false;
    }
    // The text drawn whole, or wrapped over lines drawn one after another.
    bool shows_line(const std::string& s) const
    {
        const std::vector<std::string>& t = h.backend.texts;
        for (size_t i = 0; i < t.size(); i++) {
            std::string joined = t[i];
            // Adds the following pieces, each after a space, until the result is at least as long
            // as the text sought. "1m" and "15s," become "1m 15s,", while a break inside a word
            // would not match.
            for (size_t k = i + 1; joined.size() < s.size() && k < t.size(); k++) joined += " " + t[k];
            if (joined == s) return true;
        }
        return false;
    }
    // Centre of the button or field drawn with this text.
    UiVec2 where(const std::string& s) const
    {
        // The first match wins. The point lies 4 right of the text's x and 4 above its y, which
        // puts a click on the control that drew it.
        for (const UiCmd& c : h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == s)
                return UiVec2{c.as.text.x + 4.0f, c.as.text.y - 4.0f};
        // The failure does not stop the test, which goes on with the point 0, 0.
        ADD_FAILURE() << "no text " << s;
        return UiVec2{0, 0};
    }
};

}  // namespace

TEST_F(ConnectionPanel, ShowsTheRoleAndHostsFromItsButton)
{
    h.frame();
    EXPECT_TRUE(shows("Connection"));
    EXPECT_TRUE(shows("Start Host"));
    EXPECT_TRUE(shows("Connect"));
    UiVec2 start = where("Start Host");
    h.click(start.x, start.y);
    ASSERT_EQ(net_state_role(), NET_ROLE_HOST);
    h.frame();
    EXPECT_TRUE(shows("Stop Host"));
    EXPECT_TRUE(shows(net_join_code()));
    EXPECT_TRUE(shows("Disable hosting"));
    // No peers: stopping asks nothing.
    UiVec2 stop = where("Stop Host");
    // Looked up again after the redraw, since the button now carries another text.
    h.click(stop.x, stop.y);
    EXPECT_EQ(net_state_role(), NET_ROLE_NONE);
    EXPECT_TRUE(g_questions.empty());
}

TEST_F(ConnectionPanel, PeerRowsNameTwinsCountTheRestAndAskBeforeStopping)
{
    // A fixed clock makes the elapsed times exact. It starts at 100,000 ms so that taking 75,000
    // off a peer's start below still leaves a positive time.
    net_testing_clock_set(true, 100000);
    host();
    join("aaaa1111", "Sam");
    h.frame();
    UiVec2 stop = where("Stop Host");
    h.click(stop.x, stop.y);
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0], "Stop hosting? 1 peer will be disconnected.");
    // Asking alone must not stop the session; the wording is singular for one peer and plural for
    // three further down.
    EXPECT_EQ(net_state_role(), NET_ROLE_HOST);

    join("bbbb2222", "Sam");
    join("cccc3333", "Kim");
    // 75 s, 3,000 bytes sent and 1,000 received: whole kibibytes, rounded down. (Moving the
    // clock would drop the silent peers, so their start moves instead.)
    NetState* st = net_state_get();
    for (int i = 0; i < st->peer_count; i++) {
        st->peers[i].connected_at_ms -= 75000;
        st->peers[i].bytes_sent = 3000;
        st->peers[i].bytes_received = 1000;
    }
    h.frame();
    // The two peers named Sam get the start of their ids, "aaaa1111" giving "(aaaa)"; Kim is
    // unique and gets none.
    EXPECT_TRUE(shows_line("Sam (aaaa) \xE2\x80\x94 1m 15s, \xE2\x86\x91 2 KB / \xE2\x86\x93 0 KB"));
    EXPECT_TRUE(shows_line("Sam (bbbb) \xE2\x80\x94 1m 15s, \xE2\x86\x91 2 KB / \xE2\x86\x93 0 KB"));
    EXPECT_TRUE(shows_line("Kim \xE2\x80\x94 1m 15s, \xE2\x86\x91 2 KB / \xE2\x86\x93 0 KB"));
    stop = where("Stop Host");
    h.click(stop.x, stop.y);
    ASSERT_EQ(g_questions.size(), 2u);
    EXPECT_EQ(g_questions[1], "Stop hosting? 3 peers will be disconnected.");

    join("d", "Dee");
    join("e", "Eve");
    join("f", "Fay");
    h.frame();
    // Six peers are joined: the first three keep their own rows, and the fourth row stands for
    // Dee, Eve and Fay together.
    EXPECT_TRUE(shows("Peer 4 (+ 3 more)"));
    EXPECT_FALSE(shows("Dee \xE2\x80\x94 0s, \xE2\x86\x91 0 KB / \xE2\x86\x93 0 KB"));
    EXPECT_TRUE(shows_line("Kim \xE2\x80\x94 1m 15s, \xE2\x86\x91 2 KB / \xE2\x86\x93 0 KB"));
}

TEST_F(ConnectionPanel, KicksAPeerFromItsRowAndCopiesTheCodeWithACheckMarkFor900Ms)
{
    host();
    join("k1", "Kay");
    h.backend.now = 10.0;
    h.frame();
    // The kick button sits at the right end of the peer's row.
    UiRect pr = ui_panel_rect(ui_connection_panel());
    // Taken while the row is on screen and used for the kick at the end, where it gives the height
    // of the click.
    UiVec2 row = where("Kay \xE2\x80\x94 0s, \xE2\x86\x91 0 KB / \xE2\x86\x93 0 KB");
    (void)pr;
    UiVec2 code = where(net_join_code());
    h.click(code.x, code.y);
    EXPECT_EQ(h.backend.clipboard, net_join_code());
    h.frame();
    auto check_drawn = [&] {
        for (const UiCmd& c : h.commands_of(UI_CMD_ICON))
            if (c.as.icon.handle == 7) return true;
        return false;
    };
    EXPECT_FALSE(shows(net_join_code()));  // the check mark instead
    EXPECT_TRUE(check_drawn());
    // The code was copied at 10.0, so 0.85 s later the mark is still due, and at 0.95 s the 900 ms
    // are over.
    h.backend.now = 10.85;
    h.frame();
    EXPECT_TRUE(check_drawn());
    h.backend.now = 10.95;
    h.frame();
    EXPECT_TRUE(shows(net_join_code()));
    EXPECT_FALSE(check_drawn());
    // No text marks the kick button, so its x is measured 20 in from the panel's right edge.
    float kick_x = pr.x + pr.w - 20.0f;
    h.click(kick_x, row.y);
    EXPECT_EQ(net_host_joined_peer_count(), 0);
    EXPECT_EQ(g_net_hook_record.count('l'), 1);
    // The host drops the peer at once, but the message crosses a real socket, so the peer is
    // pumped until it arrives.
    ASSERT_TRUE(pump_until([&] { peers[0]->pump(); return peers[0]->has(NET_MSG_KICK); }));
}

TEST_F(ConnectionPanel, ConnectStaysDisabledWithoutACodeAndWhileHosting)
{
    h.frame();
    UiVec2 connect = where("Connect");
    h.click(connect.x, connect.y);
    EXPECT_EQ(net_state_role(), NET_ROLE_NONE);
    // An attempt that failed would have left its reason here, so the empty line shows that the
    // click did nothing.
    EXPECT_STREQ(net_status_text(), "");
    host();
    h.frame();
    connect = where("Connect");
    h.click(connect.x, connect.y);
    EXPECT_EQ(net_state_role(), NET_ROLE_HOST);
}

// Failures and refusals are told only through the session's status line: the panel shows it,
// wrapped to its width, and grows for it.
TEST_F(ConnectionPanel, ShowsTheStatusLineWrappedAndGrowsForIt)
{
    // The panel's height settles over more than one frame, so it is measured after two, both here
    // and once the status is set.
    h.frame();
    h.frame();
    float bare_h = ui_panel_rect(ui_connection_panel()).h;
    const std::string why = "map \"Quarterly regional figures\" was not created: the host refused it";
    net_status_set("%s", why.c_str());
    h.frame();
    h.frame();
    // The wrapped message arrives in several pieces. They are joined with spaces, and its start
    // and end are then searched for, wherever the lines broke.
    std::string drawn;
    for (const std::string& t : h.backend.texts) drawn += t + " ";
    EXPECT_NE(drawn.find(why.substr(0, 10)), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("the host refused it"), std::string::npos) << drawn;
    float with_h = ui_panel_rect(ui_connection_panel()).h;
    EXPECT_GT(with_h, bare_h);
    // Every line stays inside the panel.
    UiRect pr = ui_panel_rect(ui_connection_panel());
    for (const UiCmd& c : h.backend.cmds)
        if (c.kind == UI_CMD_TEXT) EXPECT_LE(c.as.text.y, pr.y + pr.h) << std::string(c.as.text.str, c.as.text.len);
}
