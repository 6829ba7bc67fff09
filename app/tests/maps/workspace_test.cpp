// ctest-labels: dispatch peerinput notes sessionjoin
// Workspaces against a real application database: creating, renaming, deleting and listing
// alone, as host and as participant, and received workspace mutations.
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/piece_chain_store.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/dispatch_db_fixture.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The id of the host's workspace in every test that joins. Local workspaces get their ids from
// new_workspace_local or from the test itself.
const char* kMirrorId = "cccccccc-0000-4000-8000-000000000001";

class WorkspaceTest : public DispatchDbTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The id starts zeroed, so a creation that writes none gives an empty string.
    std::string create(const char* name)
    {
        Text t = create_text_from_char_string(name);
        char id[UUID_TEXT_SIZE] = {};
        EXPECT_TRUE(new_workspace_local(ctx, &t, nullptr, id));
        return id;
    }
    // Gives the names in list order. arrlen of a null stb_ds array is 0, so a list that was never
    // filled gives an empty vector.
    std::vector<std::string> names(Workspace* list)
    {
        std::vector<std::string> v;
        for (ptrdiff_t i = 0; i < arrlen(list); i++) v.push_back(list[i].name.buffer);
        return v;
    }
    // Hands one item straight to the workspace handler, without the batch handling of
    // net_mutation_host_apply. An is_client of 0 applies it as the host, 1 as a participant. The
    // reader works on the caller's bytes, so the blob must live until the call returns.
    bool apply(uint8_t is_client, uint8_t op, const char* id, const std::vector<uint8_t>& blob)
    {
        NetRb rb;
        net_rb_init(&rb, blob.data(), blob.size());
        return workspace_mut_apply(is_client, "", op, id, &rb);
    }
    // The wire form of a name is one length byte and then the characters, without a terminator:
    // "X" becomes 1, 'X', and "Renamed" takes 8 bytes, the first being 7. The length has to fit in
    // a byte, so keep test names to 255 characters.
    static std::vector<uint8_t> name_blob(const std::string& s)
    {
        std::vector<uint8_t> b(1 + s.size());
        b[0] = (uint8_t)s.size();
        for (size_t i = 0; i < s.size(); i++) b[1 + i] = (uint8_t)s[i];
        return b;
    }
    // Takes the participant role and receives a snapshot with one workspace. This only fills
    // host_workspaces; a test that needs the user to be looking at the mirror sets
    // viewing_host_workspace and the current id itself.
    void join_mirror(const char* name)
    {
        g_dispatch_fakes.role = NET_ROLE_CLIENT;
        const char* ids[] = {kMirrorId};
        const char* ns[] = {name};
        net_client_apply_workspace_snapshot(ids, ns, 1);
    }
};

}  // namespace

TEST_F(WorkspaceTest, CreateRenameAndListLocally)
{
    Text empty = create_text_from_char_string("");
    // The refusal comes with a null id pointer, since there is no id to hand back.
    EXPECT_FALSE(new_workspace_local(ctx, &empty, nullptr, nullptr));
    EXPECT_EQ(arrlen(ctx->workspaces), 0) << "an empty name adds nothing";
    std::string a = create("A");
    Text b = create_text_from_char_string("B");
    ASSERT_TRUE(set_workspace_name(ctx, a.c_str(), &b));
    // The rename reaches the database as well as the list in memory.
    EXPECT_EQ(rows("workspaces", "id = '" + a + "' AND name = 'B'"), 1);
    EXPECT_TRUE(g_dispatch_fakes.sent.empty()) << "alone nothing is sent";
    Text c = create_text_from_char_string("C");
    EXPECT_FALSE(set_workspace_name_local(ctx, "dddddddd-0000-4000-8000-000000000000", &c)) << "not in the list";
}

// The participant's mirror changes at once, without waiting for an answer, and the host is told
// with a single item. Whether anything is sent depends on whose workspace it is, not on the role
// alone.
TEST_F(WorkspaceTest, ParticipantRenameEditsTheMirrorAndSendsOneUpsert)
{
    std::string local = create("Mine");
    join_mirror("Theirs");
    Text n = create_text_from_char_string("Renamed");
    ASSERT_TRUE(set_workspace_name(ctx, kMirrorId, &n));
    EXPECT_EQ(names(ctx->host_workspaces), std::vector<std::string>{"Renamed"});
    // An ASSERT, because the next line takes a reference to element 0. That reference is not used
    // after the second rename, which could move the vector if it sent something.
    ASSERT_EQ(g_dispatch_fakes.sent.size(), 1u);
    const DispatchSent& s = g_dispatch_fakes.sent[0];
    EXPECT_FALSE(s.broadcast);
    EXPECT_EQ(s.scope, "");
    EXPECT_EQ(s.batch_id, 0u);
    EXPECT_EQ(s.kind, NET_KIND_WORKSPACE);
    EXPECT_EQ(s.op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(s.entity_id, kMirrorId);
    // The blob holds the name alone; the workspace's id travels in entity_id.
    EXPECT_EQ(s.blob, name_blob("Renamed"));
    // A local workspace renamed while joined sends nothing.
    ASSERT_TRUE(set_workspace_name(ctx, local.c_str(), &n));
    EXPECT_EQ(g_dispatch_fakes.sent.size(), 1u);
}

// A delete is sent only after it has succeeded here. The refused one must leave nothing in `sent`,
// so the single item found at the end belongs to A.
TEST_F(WorkspaceTest, HostDeleteSendsOneEmptyDeleteAndAFailedOneNothing)
{
    std::string a = create("A");
    // The second argument makes another user the owner, which is what the delete is refused for.
    std::string other = add_workspace("Other", "99999999-9999-4999-8999-999999999999");
    g_dispatch_fakes.role = NET_ROLE_HOST;
    EXPECT_FALSE(delete_workspace(ctx, other.c_str())) << "not this user's";
    EXPECT_TRUE(g_dispatch_fakes.sent.empty());
    ASSERT_TRUE(delete_workspace(ctx, a.c_str()));
    EXPECT_EQ(arrlen(ctx->workspaces), 0);
    EXPECT_EQ(rows("workspaces", "id = '" + a + "'"), 0);
    ASSERT_EQ(g_dispatch_fakes.sent.size(), 1u);
    // The host broadcasts its change, where a participant's item has broadcast unset.
    EXPECT_TRUE(g_dispatch_fakes.sent[0].broadcast);
    EXPECT_EQ(g_dispatch_fakes.sent[0].op, NET_MUT_OP_DELETE);
    EXPECT_TRUE(g_dispatch_fakes.sent[0].blob.empty());
}

// As host, an upsert creates the workspace when the id is unknown and renames it when it is known.
// Every malformed item must leave the list as it was.
TEST_F(WorkspaceTest, HostAppliesReceivedItems)
{
    const char* fresh = "eeeeeeee-0000-4000-8000-00000000000e";
    ASSERT_TRUE(apply(0, NET_MUT_OP_UPSERT, fresh, name_blob("From peer")));
    ASSERT_EQ(arrlen(ctx->workspaces), 1);
    EXPECT_STREQ(ctx->workspaces[0].id, fresh) << "created under the sender's id";
    EXPECT_EQ(rows("workspaces", std::string("id = '") + fresh + "'"), 1);
    ASSERT_TRUE(apply(0, NET_MUT_OP_UPSERT, fresh, name_blob("Again")));
    // Comparing the whole list also shows that the second upsert added no second workspace.
    EXPECT_EQ(names(ctx->workspaces), std::vector<std::string>{"Again"});
    struct Case {
        const char* name;
        uint8_t op;
        const char* id;
        std::vector<uint8_t> blob;
    };
    // The length byte announces 9 characters but only 2 follow, so the name would run past the end
    // of the blob.
    std::vector<uint8_t> past_end{9, 'a', 'b'};
    const Case refused[] = {
        {"upper-case id", NET_MUT_OP_UPSERT, "EEEEEEEE-0000-4000-8000-00000000000E", name_blob("X")},
        {"35 characters", NET_MUT_OP_UPSERT, "eeeeeeee-0000-4000-8000-00000000000", name_blob("X")},
        {"length byte past the end", NET_MUT_OP_UPSERT, fresh, past_end},
        {"empty name", NET_MUT_OP_UPSERT, fresh, name_blob("")},
        {"op 2", 2, fresh, name_blob("X")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply(0, c.op, c.id, c.blob));
        EXPECT_EQ(names(ctx->workspaces), std::vector<std::string>{"Again"});
        // For a participant, true means that the item was passed over and the batch can go on. The
        // blobs are compared by content, so only the row with past_end is expected to return
        // false.
        bool skipped = apply(1, c.op, c.id, c.blob);
        EXPECT_EQ(skipped, c.blob != past_end) << "a participant skips, a short blob fails";
        EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    }
    // Through the dispatch: a refused item answers 8.
    NetMutationItemIn it = {};
    it.kind = NET_KIND_WORKSPACE;
    snprintf(it.entity_id, sizeof it.entity_id, "EEEEEEEE-0000-4000-8000-00000000000E");
    // Kept in a named variable because it.blob only points at these bytes, which must live through
    // the call below. The name is well formed; the id is the upper-case one refused above.
    auto blob = name_blob("X");
    it.blob = blob.data();
    it.blob_len = (uint16_t)blob.size();
    EXPECT_EQ(net_mutation_host_apply(3, "", 0, &it, 1), NET_MUT_STATUS_REFUSED);
}

// The host's delete arrives while the participant has one of that workspace's maps open. The
// mirror goes, the view falls back to the user's own list, and the first workspace created there
// becomes current.
TEST_F(WorkspaceTest, ParticipantViewingADeletedHostWorkspaceLandsOnItsFirstLocalOne)
{
    std::string first = create("First");
    create("Second");
    join_mirror("Theirs");
    // Points into the stb_ds array, so it must not be used after the list grows or the delete
    // below removes the entry.
    Workspace* hw = &ctx->host_workspaces[0];
    Map m = {};
    map_init_new(&m, "ffffffff-0000-4000-8000-00000000000f");
    arrput(hw->maps, m);
    // The view state is set directly: host list, current workspace, current map and screen have to
    // agree before the delete arrives.
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_workspace_id, kMirrorId);
    uuid_set(ctx->current_map_id, m.id);
    ui_state = UI_STATE_MAP;
    // A delete carries no payload, so the blob is empty.
    ASSERT_TRUE(apply(1, NET_MUT_OP_DELETE, kMirrorId, {}));
    EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    EXPECT_EQ(ctx->viewing_host_workspace, 0);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id)) << "the open map was left first";
    EXPECT_STREQ(ctx->current_workspace_id, first.c_str());
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_EQ(node_graph_visible, 1);
}

// With no workspace of their own to fall back on, the participant ends with none current. Here the
// delete starts with the participant, who leaves the mirror at once while the request goes to the
// host.
TEST_F(WorkspaceTest, ParticipantWithoutLocalWorkspacesGetsAnEmptyGraph)
{
    join_mirror("Theirs");
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_workspace_id, kMirrorId);
    // A node is put in first, so that a count of 0 shows the graph was cleared and not merely
    // never filled.
    ng_add_node("aaaaaaaa-0000-4000-8000-000000000000", "left over");
    ASSERT_TRUE(delete_workspace(ctx, kMirrorId));
    EXPECT_TRUE(uuid_is_none(ctx->current_workspace_id));
    EXPECT_EQ(ng_node_count(), 0);
    ASSERT_EQ(g_dispatch_fakes.sent.size(), 1u) << "the delete goes to the host";
    EXPECT_EQ(g_dispatch_fakes.sent[0].op, NET_MUT_OP_DELETE);
}

// Reading the list again has to match it against the rows: B, whose row is gone, is dropped, while
// A keeps the maps already loaded for it.
TEST_F(WorkspaceTest, ARowDeletedElsewhereLeavesTheListAndOthersKeepTheirMaps)
{
    std::string a = create("A");
    std::string b = create("B");
    add_map(a);
    // add_map works on the database; this loads the map into the list entry, which gives the
    // reload something to lose.
    ASSERT_TRUE(fetch_all_maps(ctx, a.c_str()));
    ASSERT_EQ(arrlen(ctx->workspaces[0].maps), 1);
    sqlite_exec("DELETE FROM workspaces WHERE id = '" + b + "';");
    ASSERT_TRUE(get_all_workspaces(ctx));
    ASSERT_EQ(arrlen(ctx->workspaces), 1);
    EXPECT_STREQ(ctx->workspaces[0].id, a.c_str());
    EXPECT_EQ(arrlen(ctx->workspaces[0].maps), 1);
}

// The delete comes in through the dispatch, as a peer's would, while the host has a map of that
// workspace open. The host must leave the map and end on one of the two remaining workspaces; the
// test does not fix which.
TEST_F(WorkspaceTest, APeerDeletingTheHostsCurrentWorkspaceMovesTheHostOn)
{
    std::string a = create("A");
    std::string b = create("B");
    std::string c = create("C");
    std::string map_b = add_map(b);
    ASSERT_TRUE(get_all_workspaces(ctx));
    g_dispatch_fakes.role = NET_ROLE_HOST;
    // The workspace is made current before its map, so that both refer to B when the delete
    // arrives.
    ui_set_current_workspace(b.c_str());
    ASSERT_TRUE(set_current_map(ctx, b.c_str(), map_b.c_str()));
    int64_t at = -1;
    for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (b == ctx->workspaces[i].id) at = i;
    // Makes sure that B is in the list beforehand; otherwise its absence afterwards would show
    // nothing.
    ASSERT_GE(at, 0);
    NetMutationItemIn it = {};
    it.kind = NET_KIND_WORKSPACE;
    it.op = NET_MUT_OP_DELETE;
    snprintf(it.entity_id, sizeof it.entity_id, "%s", b.c_str());
    ASSERT_EQ(net_mutation_host_apply(3, "", 0, &it, 1), NET_MUT_STATUS_OK);
    EXPECT_EQ(rows("workspaces", "id = '" + b + "'"), 0);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id));
    EXPECT_FALSE(uuid_is_none(ctx->current_workspace_id));
    EXPECT_STRNE(ctx->current_workspace_id, b.c_str());
    // Its next save finds no map of the deleted workspace to trip over.
    EXPECT_EQ(get_current_map(), nullptr);
}

// A snapshot replaces the participant's whole list: listed workspaces are renamed or added, and
// those no longer listed go. Viewing continues as long as the viewed workspace is still in it.
TEST_F(WorkspaceTest, Snapshots)
{
    join_mirror("Theirs");
    // The mirrored workspace's notes and its map's, each with a body file of the store.
    TempDir bodies;
    ASSERT_EQ(piece_chain_store_init(bodies.path().c_str()), 0);
    Workspace* mirrored = &ctx->host_workspaces[0];
    const char* note_ids[] = {"aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa-0000-4000-8000-000000000002"};
    Map map = {};
    uuid_set(map.id, "bbbbbbbb-0000-4000-8000-000000000001");
    // arrput stores a copy, so the map's note has to be added through the element in the array,
    // not through the local variable.
    arrput(mirrored->maps, map);
    uuid_set(mirrored->notes[mirrored->notes_count++].id, note_ids[0]);
    Map* m = &mirrored->maps[0];
    uuid_set(m->notes[m->notes_count++].id, note_ids[1]);
    // A participant keeps the host's bodies under the session prefix.
    for (const char* id : note_ids) {
        const std::string key = std::string(PIECE_CHAIN_STORE_SESSION_PREFIX) + id;
        PieceChain* pc = piece_chain_store_create(key.c_str());
        ASSERT_NE(pc, nullptr);
        ASSERT_EQ(piece_chain_insert(pc, 0, (const uint8_t*)"body", 4), PIECE_CHAIN_OK);
        piece_chain_store_release(key.c_str());
        // Forces the body to disk; otherwise the missing file checked at the end could simply
        // never have been written.
        ASSERT_EQ(piece_chain_store_ensure_durable(key.c_str()), 0);
    }
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_workspace_id, kMirrorId);
    const char* ids[] = {kMirrorId, "00000000-0000-0000-0000-000000000000", "cccccccc-0000-4000-8000-000000000002"};
    const char* ns[] = {"One", "Zero", "Two"};
    // The mirror is listed again as "One", the entry with the all-zero id is left out, and "Two"
    // is added.
    net_client_apply_workspace_snapshot(ids, ns, 3);
    EXPECT_EQ(names(ctx->host_workspaces), (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(ctx->viewing_host_workspace, 1);
    EXPECT_STREQ(ctx->current_workspace_id, kMirrorId);
    // An empty snapshot, with null arrays and a count of 0, removes every mirrored workspace. The
    // viewed one goes with them, and without a local workspace none is current.
    net_client_apply_workspace_snapshot(nullptr, nullptr, 0);
    EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    EXPECT_EQ(ctx->viewing_host_workspace, 0);
    EXPECT_TRUE(uuid_is_none(ctx->current_workspace_id));
    // The first snapshot forgot the mirrored bodies: neither cached nor on disk.
    for (const char* id : note_ids) {
        EXPECT_EQ(piece_chain_store_holds((std::string(PIECE_CHAIN_STORE_SESSION_PREFIX) + id).c_str()), 0) << id;
        EXPECT_EQ(access(bodies.file(std::string("content/session/") + id + ".bin").c_str(), F_OK), -1) << id;
    }
    // The store is closed while its directory still exists: `bodies` is destroyed only when the
    // test returns.
    piece_chain_store_shutdown();
}
