// ctest-labels: panelshape session uifit
// The create-workspace panel headless: an empty or blank name creates nothing, a name is stored
// without its outer spaces, a local create is stored
// and made current, a host's create reaches a participant over 127.0.0.1, and a participant's
// create on the host is listed at once, not current, and stored by the host.
#include "panels/ui_create_workspace_panel.h"

#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/qel_net_gns.h"
#include "maps/maps_mutations.h"
#include "maps/workspace.h"
#include "shell/g3.h"
#include "support/map_db_fixture.h"
#include "support/net_loopback.h"
#include "support/net_raw_peer.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Linear search by exact, case-sensitive name; the first match wins. A null list is fine, since
// stb_ds's arrlen gives 0 for it. The result points into the list itself, so it is good only until
// that list is reloaded or grows.
const Workspace* named(const Workspace* list, const char* name)
{
    for (ptrdiff_t i = 0; i < arrlen(list); i++)
        if (strcmp(list[i].name.buffer, name) == 0) return &list[i];
    return nullptr;
}

// The panel over a real database; the session is the real one on 127.0.0.1 (host tests) or the
// loopback (participant tests).
class CreateWorkspacePanel : public MapDbTest {
protected:
    // The harness must be initialised before the panel, which takes its UI context.
    void SetUp() override
    {
        MapDbTest::SetUp();
        p.init();
        ui_create_workspace_panel_init(&p.h.ctx);
    }
    // Runs in the reverse order of SetUp: the UI goes first, then the frame arena of the shared
    // context, and the database fixture last.
    void TearDown() override
    {
        p.done();
        arena_free(&g3_context()->frame_arena);
        MapDbTest::TearDown();
    }
    // Points the shared context at the fixture's database and user. Call it before any create, and
    // after g3_testing_reset() where a test uses that.
    G3Context* over_db()
    {
        G3Context* ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, user_.c_str());
        return ctx;
    }
    // Shows the panel (remote or not), types the name and presses Enter; then the tick.
    void create(int remote, const char* name)
    {
        ui_create_workspace_panel_show(remote);
        // A frame has to be drawn between showing and typing, so that the name field exists to
        // receive the keys.
        p.h.frame();
        p.type(name);
        p.key(UI_KEY_ENTER);
        // The tick is part of the helper, so callers can check the panel and the database as soon
        // as it returns.
        ui_create_workspace_panel_tick();
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(CreateWorkspacePanel, AnEmptyNameCreatesNothing)
{
    net_loop_install(NET_ROLE_NONE);
    G3Context* ctx = over_db();
    ui_create_workspace_panel_show(0);
    p.h.frame();
    EXPECT_TRUE(p.shows("Name your new workspace."));
    EXPECT_FALSE(p.enabled("Create"));
    // Enter and the button are two separate ways to submit, and both must be refused while the
    // name is empty.
    p.key(UI_KEY_ENTER);
    p.click("Create");
    ui_create_workspace_panel_tick();
    EXPECT_TRUE(ui_create_workspace_panel_is_visible());
    // Reloads the list from the database, so the count below speaks of stored rows.
    get_all_workspaces(ctx);
    EXPECT_EQ(arrlen(ctx->workspaces), 0);
    net_loop_remove();
}

TEST_F(CreateWorkspacePanel, ABlankNameCreatesNothingAndANameLosesItsOuterSpaces)
{
    net_loop_install(NET_ROLE_NONE);
    G3Context* ctx = over_db();
    create(0, "   ");
    EXPECT_FALSE(p.enabled("Create"));
    EXPECT_TRUE(ui_create_workspace_panel_is_visible());
    get_all_workspaces(ctx);
    EXPECT_EQ(arrlen(ctx->workspaces), 0);
    // The panel is still open from the refused attempt. Two leading spaces and one trailing space
    // go, while the one between the words stays: "Field trips".
    create(0, "  Field trips ");
    get_all_workspaces(ctx);
    ASSERT_EQ(arrlen(ctx->workspaces), 1);
    EXPECT_TRUE(named(ctx->workspaces, "Field trips"));
    net_loop_remove();
}

TEST_F(CreateWorkspacePanel, ALocalCreateIsStoredAndBecomesCurrent)
{
    net_loop_install(NET_ROLE_NONE);
    G3Context* ctx = over_db();
    create(0, "Alpha");
    EXPECT_FALSE(ui_create_workspace_panel_is_visible());
    get_all_workspaces(ctx);
    const Workspace* w = named(ctx->workspaces, "Alpha");
    ASSERT_TRUE(w) << "a workspaces row";
    EXPECT_STREQ(ctx->current_workspace_id, w->id);
    EXPECT_EQ(ctx->viewing_host_workspace, 0);
    net_loop_remove();
}

TEST_F(CreateWorkspacePanel, AParticipantsCreateOnTheHostIsListedAtOnceNotCurrentAndStoredByTheHost)
{
    net_loop_install(NET_ROLE_CLIENT);
    net_entity_registry_testing_reset();
    // The receiving side looks up how to apply an item by its kind, so the kinds are registered,
    // into an emptied registry, before anything is delivered.
    maps_dispatch_register_kinds();
    G3Context* ctx = over_db();
    create(1, "Beta");
    EXPECT_FALSE(ui_create_workspace_panel_is_visible());
    const Workspace* mirrored = named(ctx->host_workspaces, "Beta");
    ASSERT_TRUE(mirrored) << "listed among the host's workspaces at once";
    // Copied out because the lists are reloaded further down, while the id is still compared at
    // the end.
    std::string id = mirrored->id;
    EXPECT_TRUE(uuid_is_valid(id.c_str()));
    EXPECT_STRNE(ctx->current_workspace_id, id.c_str()) << "not current";
    ASSERT_EQ(g_net_loop.frames.size(), 1u);

    // The host applies the item to its own database.
    std::vector<uint8_t> sent = g_net_loop.frames[0].bytes;
    // One process plays both ends: the participant's captured frame is fed back in after the
    // loopback's role changes to host.
    g_net_loop.role = NET_ROLE_HOST;
    ASSERT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, sent), NET_OK);
    get_all_workspaces(ctx);
    const Workspace* stored = named(ctx->workspaces, "Beta");
    ASSERT_TRUE(stored);
    // The same id on both sides shows that the host keeps the participant's id and does not make
    // one of its own.
    EXPECT_STREQ(stored->id, id.c_str());

    // Not joined any more: nothing is made and the panel stays open.
    g_net_loop.role = NET_ROLE_CLIENT;
    // The role alone is not enough for a remote create; the session must also be joined.
    g_net_loop.joined = false;
    create(1, "Gamma");
    EXPECT_TRUE(ui_create_workspace_panel_is_visible());
    EXPECT_FALSE(named(ctx->host_workspaces, "Gamma"));
    net_entity_registry_testing_reset();
    net_loop_remove();
}

TEST_F(CreateWorkspacePanel, AHostsCreateReachesItsParticipantOver127001AndBecomesCurrent)
{
    // Session state, hooks and registry are process-wide, so they are cleared before the real ones
    // are registered. The context is attached only after these resets.
    net_gns_testing_reset();
    g3_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
    net_entity_registry_testing_reset();
    maps_dispatch_register_kinds();
    g_net_hooks = {};
    net_app_hook_testing_replace(nullptr);
    net_app_register();
    net_register_hooks();
    // INADDR_LOOPBACK is in host byte order, hence htonl.
    net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
    G3Context* ctx = over_db();
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer peer;
    peer.open();
    ASSERT_GT(peer.connect(net_state_get()->port, net_state_get()->session_token), 0);
    // Host and peer share this thread, so neither advances unless pumped here. Each round polls
    // both before testing the condition, and gives up with false after five seconds.
    auto pump_until = [&](auto pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            net_poll();
            peer.pump();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // The order matters: transport connected, then hello sent, then its acceptance awaited. Only
    // then is the peer a participant that receives broadcasts.
    ASSERT_TRUE(pump_until([&] { return peer.state() == TRANSPORT_STATE_CONNECTED; }));
    ASSERT_TRUE(peer.send(net_hello(net_state_get()->session_token, "", "Ada")));
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_HELLO_OK); }));
    while (peer.has(NET_MSG_MUTATION_BROADCAST)) peer.take(NET_MSG_MUTATION_BROADCAST);

    // Earlier broadcasts were drained above, so the next one to arrive comes from this create.
    create(0, "Alpha");
    get_all_workspaces(ctx);
    const Workspace* w = named(ctx->workspaces, "Alpha");
    ASSERT_TRUE(w);
    EXPECT_STREQ(ctx->current_workspace_id, w->id);
    ASSERT_TRUE(pump_until([&] { return peer.has(NET_MSG_MUTATION_BROADCAST); }));
    NetLoopBatch batch;
    ASSERT_TRUE(net_loop_decode(peer.take(NET_MSG_MUTATION_BROADCAST), &batch));
    ASSERT_EQ(batch.items.size(), 1u);
    EXPECT_EQ(batch.items[0].kind, NET_KIND_WORKSPACE);
    EXPECT_EQ(batch.items[0].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(batch.items[0].entity, std::string(w->id));
    // One length byte, then the name's bytes: 5 for the five letters of "Alpha".
    EXPECT_EQ(batch.items[0].blob, (std::vector<uint8_t>{5, 'A', 'l', 'p', 'h', 'a'}));

    // The transport is shut down first, then the hooks and state it relied on are cleared for the
    // next test.
    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
    g_net_hooks = {};
    net_entity_registry_testing_reset();
    g3_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
}
