// ctest-labels: tiers netqueries collab
// The application's side of a session: the initial sync a host sends a joining connection (one
// process plays both ends: the host's local lists and the participant's mirror are separate), the
// participant's reset when it loses its host, and the small requests with their answers, over the
// loopback session with the program's rows on a real database.
#include "collab/net.h"
#include "mapview/ui_node_graph.h"
#include "collab/net_mutation.h"
#include "collab/net_testing.h"
#include "collab/qel_net_code.h"
#include "states/wire_label_rows.h"
#include "collab/wire_map.h"
#include "axes/cell_values.h"
#include "axes/headings.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_timeline.h"
#include "panels/files.h"
#include "states/label_states.h"
#include "states/states.h"
#include "states/view.h"
#include "support/map_db_fixture.h"
#include "support/net_dispatch_fuzz.h"
#include "support/net_loopback.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Lets the host send into a recorded frame list, then inspects those frames byte by byte or hands
// them back to the dispatcher as the other side. The field g_net_loop.role decides which side the
// program acts as, so tests set it before a send or a delivery and often switch it midway. Hooks
// replaced by a test write to static variables, which are emptied at its start because they
// outlive it. The last two tests leave the recorded list for a real connection and need pumping
// until the expected frames or states arrive.
std::string id_n(int n, int tail)
{
    // Room for 36 characters and the terminator: id_n(1, 7) gives
    // 00000001-0000-4000-8000-000000000007. Numbers of more than 8 or 12 digits would no longer
    // have the shape of a UUID.
    char b[37];
    snprintf(b, sizeof b, "%08d-0000-4000-8000-%012d", n, tail);
    return b;
}

// Reads four bytes, lowest first: 3, 0, 0, 0 gives 3. The caller makes sure that at + 4 does not
// pass the end of the frame.
uint32_t le32(const std::vector<uint8_t>& f, size_t at)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t)f[at] | (uint32_t)f[at + 1] << 8 | (uint32_t)f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
}

// The flags and entry count of a MAP_SNAPSHOT frame.
struct SnapHead {
    std::string ws;
    uint8_t flags;
    uint32_t count;
};
// The frame holds its kind, the id's length n, the id, one byte of flags and the count. With a
// 36-byte id the flags are at 38 and the count at 39 to 42. Lengths are not checked, so it is
// meant for complete frames.
SnapHead snap_head(const std::vector<uint8_t>& f)
{
    size_t n = f[1];
    return {std::string(f.begin() + 2, f.begin() + 2 + (long)n), f[2 + n], le32(f, 3 + n)};
}

class NetApp : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        // Needs the database and user that the base SetUp has just prepared, so it cannot move
        // above it.
        net_dispatch_fuzz_install(db_, user_.c_str());
        ctx = g3_context();
    }
    void TearDown() override
    {
        piece_chain_store_shutdown();
        arena_free(&ctx->frame_arena);
        net_loop_remove();
        net_entity_registry_testing_reset();
        // The base goes last, since the database handed out in SetUp belongs to it.
        MapDbTest::TearDown();
    }
    // The host's local list from the database.
    void load_workspaces() { ASSERT_TRUE(get_all_workspaces(ctx)); }
    // The first byte of a frame is its kind, so this list is the order of the sequence without the
    // contents.
    std::vector<uint8_t> kinds() const
    {
        std::vector<uint8_t> k;
        for (const NetLoopFrame& f : g_net_loop.frames) k.push_back(f.bytes[0]);
        return k;
    }
    std::vector<std::vector<uint8_t>> frames_of(uint8_t kind) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const NetLoopFrame& f : g_net_loop.frames)
            if (f.bytes[0] == kind) out.push_back(f.bytes);
        return out;
    }
    // Every recorded frame handed to the participant's dispatcher, in order; the results.
    std::vector<int> deliver_all_to_participant()
    {
        g_net_loop.role = NET_ROLE_CLIENT;
        // Works on a copy and empties the recorded list first, so that anything sent while reading
        // is recorded afresh and does not change the list being walked. The role stays that of the
        // participant afterwards.
        std::vector<NetLoopFrame> frames = g_net_loop.frames;
        g_net_loop.frames.clear();
        std::vector<int> rc;
        for (const NetLoopFrame& f : frames) rc.push_back(net_loop_deliver(NET_ROLE_CLIENT, 0, f.bytes));
        return rc;
    }
    // Points into the array itself, so the result holds only until the mirror's list changes. An
    // id not mirrored gives null.
    Workspace* mirror(const std::string& id)
    {
        for (ptrdiff_t i = 0; i < arrlen(ctx->host_workspaces); i++)
            if (id == ctx->host_workspaces[i].id) return &ctx->host_workspaces[i];
        return nullptr;
    }
    G3Context* ctx = nullptr;
};

}  // namespace

// ---- Initial sync -------------------------------------------------------------------------------

TEST_F(NetApp, AJoinGetsTheSequenceInOrderAndTheMirrorRebuildsFromIt)
{
    std::string w1 = add_workspace("First");
    std::string w2 = add_workspace("Empty");
    add_state("Hot");
    load_workspaces();
    reload_states_from_db();
    Map* a = new_map(ctx, w1.c_str());
    ASSERT_TRUE(a);
    a->name = create_text_from_char_string("Alpha");
    // A value that a float holds exactly, so the mirror can be compared for equality after the
    // trip.
    a->style.cell_width = 33.f;
    // The ids are kept as strings, and the connection below looks its map up by id instead of
    // using this pointer after another map has been added.
    std::string a_id = a->id;
    Map* b = new_map(ctx, w1.c_str());
    ASSERT_TRUE(b);
    std::string b_id = b->id;
    MapConnection c = {};
    snprintf(c.target_map_id, sizeof c.target_map_id, "%s", b_id.c_str());
    c.from_slot = 1;
    c.to_slot = 3;
    arrput(find_map_in_workspaces(ctx->workspaces, a_id.c_str())->connections, c);
    uint64_t keys[] = {11, 12};
    add_label_state_bulk(1, ctx->states[0].id, keys, 2);
    // A note with a body on the first map.
    TempDir bodies;
    ASSERT_EQ(piece_chain_store_init(bodies.path().c_str()), 0);
    NoteSurfaceRef surf;
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, a_id.c_str(), false, &surf));
    Note* note = note_add(&surf, "0badc0de-0000-4000-8000-000000000001", 0, 0, 20, 20);
    ASSERT_TRUE(note);
    ASSERT_EQ(g3_note_body_load_flat(note, (const uint8_t*)"hi", 2), 0);
    // Drops whatever the preparation recorded, so that index 0 is the first frame of the sync.
    g_net_loop.frames.clear();

    ASSERT_TRUE(net_host_initial_sync(7));
    for (const NetLoopFrame& f : g_net_loop.frames) EXPECT_EQ(f.conn, 7u);
    // The fixed head of the sequence: the list, the states, then each workspace's maps; the label
    // states after the legends of every workspace; the workspace without maps gets flags 3.
    std::vector<uint8_t> k = kinds();
    ASSERT_GE(k.size(), 5u);
    EXPECT_EQ(k[0], NET_MSG_WORKSPACE_SNAPSHOT);
    EXPECT_EQ(k[1], NET_MSG_STATES_SNAPSHOT);
    EXPECT_EQ(k[2], NET_MSG_MAP_SNAPSHOT);
    // Gives the index of the first frame of a kind, or the size of the list when there is none.
    auto pos = [&](uint8_t kind) { return std::find(k.begin(), k.end(), kind) - k.begin(); };
    // Searches backwards and turns the result into a forward index: for the kinds 5, 9, 5 the last
    // 5 is at 3 - 0 - 1 = 2. A kind that is absent gives -1.
    auto last = [&](uint8_t kind) { return k.rend() - std::find(k.rbegin(), k.rend(), kind) - 1; };
    EXPECT_LT(last(NET_MSG_MAP_SNAPSHOT), pos(NET_MSG_MAP_DECOUPLED_SNAPSHOT));
    // Headings and shifts follow the maps of their own workspace, before the next workspace's.
    std::vector<uint8_t> per_ws(k.begin() + 2, k.begin() + last(NET_MSG_MAP_SNAPSHOT) + 1);
    // Two maps give one snapshot, two headings and two broadcasts; the workspace without maps adds
    // a lone snapshot, six frames in all.
    std::vector<uint8_t> expect_ws = {NET_MSG_MAP_SNAPSHOT, NET_MSG_MAP_HEADINGS, NET_MSG_MAP_HEADINGS,
                                      NET_MSG_MUTATION_BROADCAST, NET_MSG_MUTATION_BROADCAST, NET_MSG_MAP_SNAPSHOT};
    // With the empty workspace first, the last snapshot is followed by the headings of its own
    // maps, so a range ending at that snapshot would be too short. The six frames from index 2 to
    // 7 are taken instead.
    if (std::string(ctx->workspaces[0].id) != w1) {
        per_ws = std::vector<uint8_t>(k.begin() + 2, k.begin() + 8);
        expect_ws = {NET_MSG_MAP_SNAPSHOT, NET_MSG_MAP_SNAPSHOT, NET_MSG_MAP_HEADINGS, NET_MSG_MAP_HEADINGS,
                     NET_MSG_MUTATION_BROADCAST, NET_MSG_MUTATION_BROADCAST};
    }
    EXPECT_EQ(per_ws, expect_ws);
    EXPECT_LT(last(NET_MSG_MAP_DECOUPLED_SNAPSHOT), pos(NET_MSG_LABEL_STATES_SNAPSHOT));
    // The notes among the join replays: the records, then the body.
    EXPECT_LT(pos(NET_MSG_LABEL_STATES_SNAPSHOT), pos(NET_MSG_NOTE_ADD_BULK));
    // The body comes directly behind the records, so the participant already has the note that the
    // body belongs to.
    EXPECT_EQ(pos(NET_MSG_NOTE_ADD_BULK) + 1, pos(NET_MSG_NOTE_BODY_CHUNK));
    EXPECT_EQ(frames_of(NET_MSG_NOTE_ADD_BULK).size(), 1u);
    std::vector<std::vector<uint8_t>> snaps = frames_of(NET_MSG_MAP_SNAPSHOT);
    ASSERT_EQ(snaps.size(), 2u);
    // In the local list's order, whichever that is.
    size_t i1 = std::string(ctx->workspaces[0].id) == w1 ? 0 : 1;
    EXPECT_EQ(snap_head(snaps[i1]).ws, w1);
    // The value 3 is the first flag, 1, and the last flag, 2, together: both maps fit in one
    // frame, which opens and closes the list.
    EXPECT_EQ(snap_head(snaps[i1]).flags, 3);
    EXPECT_EQ(snap_head(snaps[i1]).count, 2u);
    EXPECT_EQ(snap_head(snaps[1 - i1]).ws, w2);
    EXPECT_EQ(snap_head(snaps[1 - i1]).flags, 3);
    // A workspace without maps still gets its frame, with a count of 0.
    EXPECT_EQ(snap_head(snaps[1 - i1]).count, 0u);
    EXPECT_TRUE(g_net_loop.status.empty());

    // The participant reads every frame and holds what the host holds.
    std::vector<int> rc = deliver_all_to_participant();
    // The results line up with k, because both follow the same recorded frames in the same order.
    for (size_t i = 0; i < rc.size(); i++) EXPECT_EQ(rc[i], NET_OK) << "frame " << i << " kind " << (int)k[i];
    ASSERT_EQ(arrlen(ctx->host_workspaces), 2);
    EXPECT_STREQ(mirror(w1)->name.buffer, "First");
    ASSERT_EQ(arrlen(mirror(w1)->maps), 2);
    const Map* ma = find_map_in_workspaces(ctx->host_workspaces, a_id.c_str());
    ASSERT_TRUE(ma);
    EXPECT_STREQ(ma->name.buffer, "Alpha");
    EXPECT_EQ(ma->style.cell_width, 33.f);
    ASSERT_EQ(arrlen(ma->connections), 1);
    EXPECT_STREQ(ma->connections[0].target_map_id, b_id.c_str());
    EXPECT_EQ(ma->connections[0].to_slot, 3);
    EXPECT_EQ(arrlen(mirror(w2)->maps), 0);
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 2);
}

TEST_F(NetApp, AHostWithoutWorkspacesSendsAFiveByteList)
{
    ASSERT_TRUE(net_host_initial_sync(7));
    ASSERT_GE(g_net_loop.frames.size(), 2u);
    // One byte of kind and a 32-bit count of 0 make up the five bytes.
    EXPECT_EQ(g_net_loop.frames[0].bytes, (std::vector<uint8_t>{NET_MSG_WORKSPACE_SNAPSHOT, 0, 0, 0, 0}));
    // The empty list does not end the sync; the states follow all the same.
    EXPECT_EQ(g_net_loop.frames[1].bytes[0], NET_MSG_STATES_SNAPSHOT);
    EXPECT_TRUE(frames_of(NET_MSG_MAP_SNAPSHOT).empty());
}

TEST_F(NetApp, SixHundredMapsArriveWholeWithTheFlagsOnTheOuterFramesOnly)
{
    std::string ws = add_workspace("Big");
    load_workspaces();
    for (int i = 0; i < 600; i++) {
        ASSERT_TRUE(new_map_with_id(ctx, ws.c_str(), id_n(i, 1).c_str()));
        Map* m = &ctx->workspaces[0].maps[i];
        m->name = create_text_from_char_string(("map " + std::to_string(i)).c_str());
        // Long texts, so that each round (512 maps, then 88) takes more than one frame.
        std::string t(200, 't');
        // Four texts of 200 bytes bring each map to more than 800 bytes, so even the 88 maps of
        // the second round exceed 70,000 bytes.
        m->row_name = m->col_name = m->row_common_key = m->col_common_key = create_text_from_char_string(t.c_str());
    }
    ASSERT_TRUE(net_host_initial_sync(7));
    std::vector<std::vector<uint8_t>> snaps = frames_of(NET_MSG_MAP_SNAPSHOT);
    ASSERT_GE(snaps.size(), 4u);
    EXPECT_LT(snap_head(snaps[snaps.size() - 2]).count + snap_head(snaps.back()).count, 512u)
        << "the second round spans two frames";
    uint32_t total = 0;
    for (size_t i = 0; i < snaps.size(); i++) {
        SCOPED_TRACE(i);
        SnapHead h = snap_head(snaps[i]);
        // Masking yields the flag's own value, hence 1 for the first frame and 2 for the last.
        // Frames between them carry neither, even where one round of 512 ends and the next begins.
        EXPECT_EQ(h.flags & NET_MAP_SNAPSHOT_FLAG_FIRST, i == 0 ? 1 : 0);
        EXPECT_EQ(h.flags & NET_MAP_SNAPSHOT_FLAG_LAST, i + 1 == snaps.size() ? 2 : 0);
        EXPECT_LE(snaps[i].size(), (size_t)NET_FRAME_MAX);
        total += h.count;
    }
    EXPECT_EQ(total, 600u);
    std::vector<int> rc = deliver_all_to_participant();
    for (int r : rc) ASSERT_EQ(r, NET_OK);
    ASSERT_EQ(arrlen(mirror(ws)->maps), 600);
    // Looks at both ends and both sides of the boundary between the rounds, 511 and 512, where a
    // lost, doubled or reordered map would show.
    for (int i : {0, 511, 512, 599}) EXPECT_EQ(std::string(mirror(ws)->maps[i].name.buffer), "map " + std::to_string(i));
}

TEST_F(NetApp, AFailedThirdMapSnapshotEndsTheSyncWithTheStatusLine)
{
    for (int i = 0; i < 4; i++) add_workspace("W" + std::to_string(i));
    load_workspaces();
    // Static, because the hook below captures nothing; set to 0 separately, since the initial
    // value is applied only once per process.
    static int snaps_sent;
    snaps_sent = 0;
    g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        // The third map snapshot is reported as not sent and is not recorded either, so the frame
        // list shows just what went out before it.
        if (bytes[0] == NET_MSG_MAP_SNAPSHOT && ++snaps_sent == 3) return false;
        g_net_loop.frames.push_back({conn, std::vector<uint8_t>(bytes, bytes + len)});
        return true;
    };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_host_initial_sync(7));
    // Ends the capture; its text is not examined here.
    testing::internal::GetCapturedStderr();
    // Four workspaces were added, so a sync that carried on would show a further snapshot or a
    // later kind behind these two.
    EXPECT_EQ(kinds(), (std::vector<uint8_t>{NET_MSG_WORKSPACE_SNAPSHOT, NET_MSG_STATES_SNAPSHOT, NET_MSG_MAP_SNAPSHOT,
                                             NET_MSG_MAP_SNAPSHOT}))
        << "nothing after the failed frame";
    ASSERT_EQ(g_net_loop.status.size(), 1u);
    EXPECT_EQ(g_net_loop.status[0], "host: initial sync to conn 7 incomplete (send overflow)");
}

TEST_F(NetApp, AWorkspaceListTooLongForOneFrameSendsTheEntriesThatFitWithOneWarning)
{
    std::string name(250, 'n');
    for (int i = 0; i < 256; i++) {
        // The list is filled directly in memory, without rows in the database, since only the
        // encoder is under test.
        Workspace w = {};
        uuid_set(w.id, id_n(i, 7).c_str());
        w.name = create_text_from_char_string(name.c_str());
        arrput(ctx->workspaces, w);
    }
    std::vector<uint8_t> buf(NET_FRAME_MAX);
    testing::internal::CaptureStderr();
    uint32_t len = net_host_encode_workspace_snapshot(buf.data(), (uint32_t)buf.size());
    std::string err = testing::internal::GetCapturedStderr();
    buf.resize(len);
    // The head takes 5 bytes, the kind and the count. An entry takes 288: a length and 36 bytes of
    // id, a length and 250 bytes of name. All 256 entries would need 5 + 256 * 288 = 73,733 bytes.
    uint32_t fit = (NET_FRAME_MAX - 5) / (1 + 36 + 1 + 250);
    // The count in the frame has to be that of the entries written, not 256, because the reader
    // goes by it.
    EXPECT_EQ(le32(buf, 1), fit);
    EXPECT_EQ(len, 5 + fit * (1 + 36 + 1 + 250));
    // A single line break means one warning for the whole list, not one per dropped entry.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("do not fit"), std::string::npos) << err;
    g_net_loop.role = NET_ROLE_CLIENT;
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, buf), NET_OK);
    EXPECT_EQ(arrlen(ctx->host_workspaces), (ptrdiff_t)fit);
}

TEST_F(NetApp, SnapshotEntriesRoundTripAndRefuseWhatAParticipantCouldNotUse)
{
    // Being static, these arrays start zeroed and outlive the entry, which only points at them.
    // The first connection stays blank, so finding "T" in the second shows that the elements keep
    // their places.
    static MapSnapshotConnection conns[2];
    static MapSnapshotValueFilter filters[1];
    static MapSnapshotRangeFilter ranges[1];
    static MapSnapshotDisplayColumn columns[1];
    MapSnapshotEntry e = {};
    snprintf(e.map_id, sizeof e.map_id, "%s", id_n(1, 1).c_str());
    snprintf(e.name, sizeof e.name, "Name");
    snprintf(e.value_asset_id, sizeof e.value_asset_id, "%s", id_n(2, 2).c_str());
    e.cell_width = 12.5f;
    e.legend[7] = 4;
    snprintf(conns[1].target_map_id, sizeof conns[1].target_map_id, "T");
    conns[1].to_slot = 2;
    e.connections = conns;
    e.connection_count = 2;
    snprintf(filters[0].value, sizeof filters[0].value, "v");
    e.value_filters = filters;
    e.value_filter_count = 1;
    snprintf(ranges[0].max_value, sizeof ranges[0].max_value, "9");
    ranges[0].column_type = 2;
    e.range_filters = ranges;
    e.range_filter_count = 1;
    snprintf(columns[0].column_name, sizeof columns[0].column_name, "col");
    e.display_columns = columns;
    e.display_column_count = 1;
    e.state_filter_id_count = 1;
    snprintf(e.state_filter_ids[0], sizeof e.state_filter_ids[0], "s");
    e.rows_sort.sort_type = 4;
    e.is_empty_authored = 1;

    std::vector<uint8_t> buf(4096);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    ASSERT_TRUE(net_wb_map_snap_entry(&wb, &e));
    NetRb rb;
    // The reader gets exactly the bytes written, so nothing remaining means that both sides agree
    // on the length of each field.
    net_rb_init(&rb, buf.data(), wb.pos);
    MapSnapshotEntry back;
    ASSERT_TRUE(net_rb_map_snap_entry(&rb, &back));
    EXPECT_EQ(net_rb_remaining(&rb), 0u);
    EXPECT_STREQ(back.name, "Name");
    EXPECT_EQ(back.cell_width, 12.5f);
    EXPECT_EQ(back.legend[7], 4);
    ASSERT_EQ(back.connection_count, 2);
    EXPECT_STREQ(back.connections[1].target_map_id, "T");
    EXPECT_EQ(back.connections[1].to_slot, 2);
    EXPECT_STREQ(back.value_filters[0].value, "v");
    EXPECT_EQ(back.range_filters[0].column_type, 2);
    EXPECT_STREQ(back.display_columns[0].column_name, "col");
    EXPECT_STREQ(back.state_filter_ids[0], "s");
    EXPECT_EQ(back.rows_sort.sort_type, 4);
    EXPECT_EQ(back.is_empty_authored, 1);
    // Reading allocates the arrays of the entry, so each read is paired with this call, also in
    // the loop below where the read fails.
    net_map_snap_entry_free(&back);

    // Every cut of the entry fails to read and leaves nothing allocated behind.
    for (size_t cut = 0; cut < wb.pos; cut++) {
        net_rb_init(&rb, buf.data(), cut);
        EXPECT_FALSE(net_rb_map_snap_entry(&rb, &back)) << cut;
        net_map_snap_entry_free(&back);
    }
    // Each case changes one thing in an entry that was just written successfully, so a refusal can
    // come only from that change.
    struct Case {
        const char* name;
        void (*spoil)(MapSnapshotEntry*);
    } cases[] = {
        {"value data-file id of 35 characters", [](MapSnapshotEntry* x) { x->value_asset_id[35] = 0; }},
        {"all-zero value data-file id",
         [](MapSnapshotEntry* x) { snprintf(x->value_asset_id, sizeof x->value_asset_id, UUID_NONE_TEXT); }},
        {"value data-file id of 36 characters, not hex", [](MapSnapshotEntry* x) { x->value_asset_id[0] = 'g'; }},
        {"257 connections", [](MapSnapshotEntry* x) { x->connection_count = 257; }},
        {"101 display columns", [](MapSnapshotEntry* x) { x->display_column_count = 101; }},
        {"a name of 256 bytes", [](MapSnapshotEntry* x) { memset(x->name, 'n', 256); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A shallow copy that shares its arrays with e; the changes therefore touch only the
        // entry's own fields. The counts 257 and 101 exceed the arrays behind them, so the writer
        // has to refuse before it walks the elements.
        MapSnapshotEntry bad = e;
        c.spoil(&bad);
        net_wb_init(&wb, buf.data(), buf.size());
        EXPECT_FALSE(net_wb_map_snap_entry(&wb, &bad));
    }
}

// ---- Join and leave -----------------------------------------------------------------------------

TEST_F(NetApp, AParticipantLosingItsHostDropsEverythingOfTheSessionAndLandsOnItsFirstWorkspace)
{
    std::string local = add_workspace("Mine");
    load_workspaces();
    // The participant's session: the host's workspace with one map, open; a mirrored label state,
    // cell value and manual state; a request waiting for its answer; a timeline answer cached.
    g_net_loop.role = NET_ROLE_CLIENT;
    std::string host_ws = id_n(50, 5);
    const char* ids[] = {host_ws.c_str()};
    const char* names[] = {"Host"};
    net_client_apply_workspace_snapshot(ids, names, 1);
    Map m;
    map_init_new(&m, id_n(51, 5).c_str());
    // The map is put directly into the mirrored workspace, in place of a snapshot frame.
    arrput(ctx->host_workspaces[0].maps, m);
    uuid_set(ctx->current_workspace_id, host_ws.c_str());
    uuid_set(ctx->current_map_id, id_n(51, 5).c_str());
    ctx->viewing_host_workspace = 1;
    ui_state = UI_STATE_MAP;
    // From here on one item goes into each store of the session, so that the zeros checked at the
    // end mean something was dropped.
    apply_canonical_label_state_assign(1, 77, id_n(52, 5).c_str(), 1);
    ASSERT_EQ(g3_client_pending_park(41, NET_PENDING_KIND_MAP_COPY, nullptr, 0), 0);
    ui_timeline_column_range_resp(id_n(53, 5).c_str(), "when", 2, 0, "2020", "2021");
    // Confirms that the answer was cached; without it, the 0 expected after the loss would prove
    // nothing.
    ASSERT_EQ(ui_timeline_range_count(), 1u);
    // The host's data files as the data panel mirrors them.
    files_register_hooks();
    DataFile f = {};
    uuid_set(f.id, id_n(54, 5).c_str());
    f.name = create_text_from_char_string("theirs.csv");
    ASSERT_TRUE(files_host_upsert(&f));

    net_testing_peer_left(NET_LOOP_HOST_CONN, false);

    EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id));
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_EQ(ctx->viewing_host_workspace, 0);
    // The current workspace was the host's, which is gone, so the participant ends on the first of
    // its own with no map open.
    EXPECT_STREQ(ctx->current_workspace_id, local.c_str());
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 0);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    EXPECT_EQ(ui_timeline_range_count(), 0u);
    EXPECT_EQ(arrlen(files_host()), 0) << "the host's files are not kept";
    // The file hooks were registered by this test alone, so it also takes them down; TearDown does
    // not.
    g_net_file_hooks = {};
    files_shutdown();
}

// A participant with no workspace of its own has nothing to land on: the host's map cards must go
// with the host, not stay in the graph with an Open that opens nothing.
TEST_F(NetApp, AParticipantWithoutWorkspacesLosingItsHostIsLeftAnEmptyGraph)
{
    load_workspaces();
    ASSERT_EQ(arrlen(ctx->workspaces), 0);
    static std::vector<std::string> cards;
    cards.clear();
    // The graph is replaced by a list of ids: clearing empties it and adding a node appends, so
    // what is left at the end is what a user would see.
    g_node_graph_hooks.clear = [] { cards.clear(); };
    g_node_graph_hooks.add_node = [](const char* id, const char*, float, float, uint8_t) { cards.push_back(id); };
    g_net_loop.role = NET_ROLE_CLIENT;
    std::string host_ws = id_n(60, 5);
    const char* ids[] = {host_ws.c_str()};
    const char* names[] = {"Host"};
    net_client_apply_workspace_snapshot(ids, names, 1);
    uuid_set(ctx->current_workspace_id, host_ws.c_str());
    ctx->viewing_host_workspace = 1;
    ui_state = UI_STATE_WORKSPACE;
    // The host's map card as it stands in the graph before the loss.
    cards.push_back(id_n(61, 5));

    net_testing_peer_left(NET_LOOP_HOST_CONN, false);

    EXPECT_TRUE(uuid_is_none(ctx->current_workspace_id));
    EXPECT_TRUE(cards.empty());
    // Back to no hooks, so that later tests do not write into this test's list.
    g_node_graph_hooks = {};
}

TEST_F(NetApp, AJoinClearsTheParticipantsTimelineCachesAndTheHostForgetsALeavingConnection)
{
    static std::vector<uint32_t> forgotten;
    static int cleared;
    forgotten.clear();
    cleared = 0;
    g_net_query_reset_hooks.client_sequences_clear = [] { cleared++; };
    g_net_query_reset_hooks.host_forget_conn = [](uint32_t c) { forgotten.push_back(c); };
    ui_timeline_column_range_resp(id_n(53, 5).c_str(), "when", 2, 0, "2020", "2021");
    g_net_loop.role = NET_ROLE_CLIENT;
    net_testing_peer_joined(NET_LOOP_HOST_CONN, false);
    EXPECT_EQ(ui_timeline_range_count(), 0u);
    // The hook has to run exactly once for the join; a second call would fail here as well.
    EXPECT_EQ(cleared, 1);

    std::string ws = add_workspace("W");
    load_workspaces();
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_TRUE(m);
    // The second half plays the other side: the host, which remembers what connection 6 is
    // viewing.
    g_net_loop.role = NET_ROLE_HOST;
    MapViewRecord* v = new MapViewRecord();
    snprintf(v->map_id, sizeof v->map_id, "%s", m->id);
    v->sequence = 1;
    net_host_apply_client_view(6, v);
    // The view has to be found first, or its absence after the leave would show nothing.
    ASSERT_TRUE(host_client_view_find(6, m->id));
    net_testing_peer_left(6, true);
    EXPECT_FALSE(host_client_view_find(6, m->id));
    // Just the connection that left is forgotten, and only once.
    EXPECT_EQ(forgotten, (std::vector<uint32_t>{6}));
    delete v;
    g_net_query_reset_hooks = {};
}

// ---- Requests -----------------------------------------------------------------------------------

TEST_F(NetApp, ALabelStateBulkGoesInRequestsOf700AndAFailedSendLeavesNoEntry)
{
    g_net_loop.role = NET_ROLE_CLIENT;
    std::vector<uint64_t> keys(1500);
    // The keys start at 1, so none of them is 0.
    for (size_t i = 0; i < keys.size(); i++) keys[i] = i + 1;
    std::string sid = id_n(60, 6);
    ASSERT_TRUE(net_client_send_label_state_bulk(2, sid.c_str(), 1, keys.data(), 1500));
    ASSERT_EQ(g_net_loop.frames.size(), 3u);
    std::vector<uint32_t> counts, corrs;
    for (const NetLoopFrame& f : g_net_loop.frames) {
        EXPECT_EQ(f.conn, (uint32_t)NET_LOOP_HOST_CONN);
        NetRb rb;
        net_rb_init(&rb, f.bytes.data(), f.bytes.size());
        static LabelStateMsg msg;
        ASSERT_TRUE(net_rb_label_state_msg(&rb, &msg));
        EXPECT_EQ(msg.kind, NET_MSG_LABEL_STATE_BULK_REQ);
        EXPECT_EQ(msg.axis, 2);
        EXPECT_STREQ(msg.state_id, sid.c_str());
        counts.push_back(msg.count);
        corrs.push_back(msg.correlation);
    }
    // 1500 keys are split as 700 + 700 + 100, and each request has its own correlation id and its
    // own waiting entry.
    EXPECT_EQ(counts, (std::vector<uint32_t>{700, 700, 100}));
    EXPECT_TRUE(corrs[0] != corrs[1] && corrs[1] != corrs[2] && corrs[0] != 0);
    EXPECT_EQ(g3_client_pending_inflight_count(), 3);
    // Taking an entry also removes it, so nothing is waiting when the second part counts again.
    for (uint32_t c : corrs) EXPECT_EQ(g3_client_pending_take(c, nullptr, 0), LABEL_STATE_PENDING_BULK);

    g_net_loop.frames.clear();
    // Lets the first request through and fails the second. The sending stops there and returns
    // false, but the first stays pending, because its answer can still come.
    g_net_loop.sends_left = 1;
    EXPECT_FALSE(net_client_send_label_state_bulk(2, sid.c_str(), 1, keys.data(), 1500));
    EXPECT_EQ(g_net_loop.frames.size(), 1u);
    EXPECT_EQ(g3_client_pending_inflight_count(), 1) << "the first request waits; the failed one left nothing";

    g_net_loop.joined = false;
    // Lifts the limit on sends again, so that the refusal comes from not being joined.
    g_net_loop.sends_left = -1;
    EXPECT_FALSE(net_client_send_label_state_bulk(2, sid.c_str(), 1, keys.data(), 3));
}

TEST_F(NetApp, AHostBulkGoesInFramesOf1024AndInvalidatesEveryMapAPeerViews)
{
    std::string ws = add_workspace("W");
    std::string sid = add_state("S");
    load_workspaces();
    Map* open = new_map(ctx, ws.c_str());
    Map* viewed = new_map(ctx, ws.c_str());
    ASSERT_TRUE(open && viewed);
    std::string open_id = open->id, viewed_id = viewed->id;
    uuid_set(ctx->current_map_id, open_id.c_str());
    static std::vector<std::string> invalidated;
    invalidated.clear();
    g_net_hooks.host_invalidate_map = [](const char* map_id, uint32_t) { invalidated.push_back(map_id); };
    MapViewRecord* v = new MapViewRecord();
    snprintf(v->map_id, sizeof v->map_id, "%s", viewed_id.c_str());
    v->sequence = 1;
    net_host_apply_client_view(4, v);
    // Two connections view the same map, which must still be invalidated only once.
    net_host_apply_client_view(5, v);
    g_net_loop.peers = {4, 5};
    std::vector<uint64_t> keys(2500);
    for (size_t i = 0; i < keys.size(); i++) keys[i] = 1000 + i;

    add_label_state_bulk(1, sid.c_str(), keys.data(), 2500);

    std::vector<uint32_t> counts;
    for (const NetLoopFrame& f : g_net_loop.frames) {
        ASSERT_EQ(f.bytes[0], NET_MSG_LABEL_STATE_BULK);
        // Every peer gets the same frames, so the sizes are collected for one of them: 1024 + 1024
        // + 452 = 2500.
        if (f.conn != 4) continue;
        static LabelStateMsg msg;
        NetRb rb;
        net_rb_init(&rb, f.bytes.data(), f.bytes.size());
        ASSERT_TRUE(net_rb_label_state_msg(&rb, &msg));
        counts.push_back(msg.count);
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{1024, 1024, 452}));
    // Three frames for each of the two peers.
    EXPECT_EQ(g_net_loop.frames.size(), 6u);
    // The map open on the host counts as well, although no peer views it, and comes first.
    EXPECT_EQ(invalidated, (std::vector<std::string>{open_id, viewed_id})) << "each map once";
    // The views are kept outside the fixture, so they are removed by hand before the next test.
    host_client_views_remove_conn(4);
    host_client_views_remove_conn(5);
    delete v;
}

TEST_F(NetApp, AMapCopyTravelsWithinItsFrameAndTheHostAnswersIt)
{
    std::string ws = add_workspace("W");
    load_workspaces();
    Map* src = new_map(ctx, ws.c_str());
    ASSERT_TRUE(src);
    std::string src_id = src->id;
    g_net_loop.role = NET_ROLE_CLIENT;
    // 1 + 4 + (1 + 63) * 2 + 1 + name bytes: a 250-byte name fills 384 bytes, 251 one more.
    std::string id63(63, 'i');
    EXPECT_TRUE(net_client_send_map_copy(id63.c_str(), id63.c_str(), std::string(250, 'n').c_str()));
    ASSERT_EQ(g_net_loop.frames.size(), 1u);
    EXPECT_EQ(g_net_loop.frames[0].bytes.size(), 384u);
    // The request one byte too long leaves no trace: neither a frame nor a waiting entry is added
    // to those of the first.
    EXPECT_FALSE(net_client_send_map_copy(id63.c_str(), id63.c_str(), std::string(251, 'n').c_str()));
    EXPECT_EQ(g_net_loop.frames.size(), 1u);
    EXPECT_EQ(g3_client_pending_inflight_count(), 1);
    // The first request is never answered here; clearing it lets the real exchange below start
    // from zero.
    g3_client_pending_clear();
    g_net_loop.frames.clear();

    // The real request to the host and its answer back.
    ASSERT_TRUE(net_client_send_map_copy(ws.c_str(), src_id.c_str(), nullptr));
    // Copied, because the list it comes from is emptied two lines later.
    std::vector<uint8_t> req = g_net_loop.frames[0].bytes;
    // The correlation id follows the kind byte, in the request as in the answer.
    uint32_t corr = le32(req, 1);
    g_net_loop.frames.clear();
    g_net_loop.role = NET_ROLE_HOST;
    g_net_loop.peers = {5};
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, req), NET_OK);
    std::vector<std::vector<uint8_t>> answers = frames_of(NET_MSG_MAP_COPY_RESP);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(le32(answers[0], 1), corr);
    // Byte 5 is the result, 0 for success. Byte 6 is the length of the new map's id, and the id
    // itself runs from byte 7 to the end.
    EXPECT_EQ(answers[0][5], 0);
    std::string new_id(answers[0].begin() + 7, answers[0].end());
    EXPECT_TRUE(find_map_in_workspaces(ctx->workspaces, new_id.c_str())) << new_id;
    g_net_loop.role = NET_ROLE_CLIENT;
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, answers[0]), NET_OK);
    // The answer carries the request's correlation id, which is how the participant finds and
    // removes the waiting entry.
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);

    // An unknown source answers 8; a zero correlation id is not read and gets no answer.
    g_net_loop.role = NET_ROLE_HOST;
    g_net_loop.frames.clear();
    std::string missing = id_n(99, 9);
    // Built by hand, to name a source map that the host does not have. The request itself is well
    // formed, so its delivery succeeds and the refusal travels in the answer.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, net_loop_frame(NET_MSG_MAP_COPY_REQ, [&](NetWb* wb) {
                  net_wb_u32(wb, 3);
                  net_wb_str8(wb, ws.c_str());
                  net_wb_str8(wb, missing.c_str());
                  net_wb_str8(wb, "x");
              })),
              NET_OK);
    answers = frames_of(NET_MSG_MAP_COPY_RESP);
    ASSERT_EQ(answers.size(), 1u);
    // A refusal ends after the result byte: 1 + 4 + 1 = 6 bytes, with no id.
    EXPECT_EQ(answers[0], (std::vector<uint8_t>{NET_MSG_MAP_COPY_RESP, 3, 0, 0, 0, NET_RESP_REFUSED}));
    g_net_loop.frames.clear();
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, net_loop_frame(NET_MSG_MAP_COPY_REQ, [&](NetWb* wb) {
                  // The rest of this request is valid, so the zero correlation id alone makes the
                  // read fail.
                  net_wb_u32(wb, 0);
                  net_wb_str8(wb, ws.c_str());
                  net_wb_str8(wb, src_id.c_str());
                  net_wb_str8(wb, "x");
              })),
              NET_ERR_DECODE);
    EXPECT_TRUE(g_net_loop.frames.empty());
}

TEST_F(NetApp, AMapViewOverItsCapsIsNotSentAndACutOneDoesNotRead)
{
    g_net_loop.role = NET_ROLE_CLIENT;
    MapViewRecord* v = new MapViewRecord();
    snprintf(v->map_id, sizeof v->map_id, "%s", id_n(70, 7).c_str());
    // Only the count is raised; the record is refused for it before a frame is made.
    v->state_filter_count = 65;
    EXPECT_FALSE(net_client_send_map_view(v, 1));
    EXPECT_TRUE(g_net_loop.frames.empty());

    v->state_filter_count = 0;
    // Makes the record carry its timeline group, which sits at the end of the frame and can be cut
    // off from there.
    v->timeline_override_armed = 1;
    snprintf(v->timeline_column, sizeof v->timeline_column, "when");
    ASSERT_TRUE(net_client_send_map_view(v, 2));
    ASSERT_EQ(g_net_loop.frames.size(), 1u);
    std::vector<uint8_t> f = g_net_loop.frames[0].bytes;
    g_net_loop.role = NET_ROLE_HOST;
    // The whole frame is read first, so the failures below come from the cuts alone.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, f), NET_OK);
    // The timeline group cut anywhere, down to its flag byte, is not read.
    size_t group = 1 + 1 + (1 + strlen("when")) + 1 + 1 + 1;
    for (size_t cut = 1; cut <= group; cut++) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> g(f.begin(), f.end() - (long)cut);
        EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, g), NET_ERR_DECODE);
    }
    host_client_views_remove_conn(5);
    delete v;
}

// ---- Over a real session on 127.0.0.1: the program's own hook table, a scripted peer --------------

using NetAppReal = NetRealSessionTest;

TEST_F(NetAppReal, AParticipantJoiningTheHostGetsTheSyncAndRebuildsTheMirrorFromIt)
{
    std::string ws = add_workspace("Shared");
    add_state("Hot");
    ASSERT_TRUE(get_all_workspaces(ctx));
    for (const char* name : {"One", "Two"}) {
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        m->name = create_text_from_char_string(name);
    }
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer p;
    join(p, "Ada");
    // The label states come after the list, the states and the maps, so once they have arrived the
    // frames checked below are in the inbox too.
    ASSERT_TRUE(pump_until({&p}, [&] { return p.has(NET_MSG_LABEL_STATES_SNAPSHOT); }));

    std::vector<NetFrame> app;
    // Keeps only the kinds that have a known direction for the application; the inbox also holds
    // the messages of the connection itself, which would shift the indexes.
    for (const NetFrame& f : p.inbox)
        if (net_msg_direction(f[0]) != NET_MSG_DIR_UNKNOWN) app.push_back(f);
    ASSERT_GE(app.size(), 4u);
    EXPECT_EQ(app[0][0], NET_MSG_WORKSPACE_SNAPSHOT);
    EXPECT_EQ(app[1][0], NET_MSG_STATES_SNAPSHOT);
    EXPECT_EQ(app[2][0], NET_MSG_MAP_SNAPSHOT);
    EXPECT_EQ(snap_head(app[2]).flags, 3);
    EXPECT_EQ(snap_head(app[2]).count, 2u);
    EXPECT_EQ(std::string(net_status_text()).find("incomplete"), std::string::npos) << net_status_text();

    // What arrived, read as the participant reads it.
    for (const NetFrame& f : app)
        EXPECT_EQ(net_app_dispatch_message(NET_ROLE_CLIENT, 0, f[0], f.data() + 1, (int32_t)f.size() - 1), NET_OK)
            << (int)f[0];
    ASSERT_EQ(arrlen(ctx->host_workspaces), 1);
    EXPECT_STREQ(ctx->host_workspaces[0].name.buffer, "Shared");
    ASSERT_EQ(arrlen(ctx->host_workspaces[0].maps), 2);
    std::vector<std::string> names;
    for (int i = 0; i < 2; i++) names.push_back(ctx->host_workspaces[0].maps[i].name.buffer);
    // Sorted first, because the test makes no assumption about the order in which the maps arrive.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));
}

TEST_F(NetAppReal, AParticipantLosingItsHostMidSaveDropsItsSessionAndLandsOnItsFirstWorkspace)
{
    std::string mine = add_workspace("Mine");
    ASSERT_TRUE(get_all_workspaces(ctx));
    NetRawPeer host;
    // The helper can fail fatally inside, which would otherwise only leave the helper and let the
    // test run on without a host.
    ASSERT_NO_FATAL_FAILURE(join_raw_host(host));

    // The host's workspace with one map arrives and the participant opens the map.
    std::string ws = id_n(80, 8), map = id_n(81, 8);
    ASSERT_TRUE(host.send(net_loop_frame(NET_MSG_WORKSPACE_SNAPSHOT, [&](NetWb* wb) {
        net_wb_u32(wb, 1);
        net_wb_str8(wb, ws.c_str());
        net_wb_str8(wb, "Theirs");
    })));
    MapSnapshotEntry e = {};
    snprintf(e.map_id, sizeof e.map_id, "%s", map.c_str());
    snprintf(e.name, sizeof e.name, "Their map");
    ASSERT_TRUE(host.send(net_loop_frame(NET_MSG_MAP_SNAPSHOT, [&](NetWb* wb) {
        net_wb_str8(wb, ws.c_str());
        // The only frame of this list, so it carries both flags.
        net_wb_u8(wb, NET_MAP_SNAPSHOT_FLAG_FIRST | NET_MAP_SNAPSHOT_FLAG_LAST);
        net_wb_u32(wb, 1);
        net_wb_map_snap_entry(wb, &e);
    })));
    // Waits for the map as well as the workspace, since the two come in separate frames and the
    // steps below open the map.
    ASSERT_TRUE(pump_until({&host}, [&] { return arrlen(ctx->host_workspaces) == 1 && arrlen(ctx->host_workspaces[0].maps) == 1; }));
    uuid_set(ctx->current_workspace_id, ws.c_str());
    uuid_set(ctx->current_map_id, map.c_str());
    ctx->viewing_host_workspace = 1;
    ui_state = UI_STATE_MAP;

    // A save on its way: some frames out, the rest staged, requests waiting.
    uint32_t batch = 0;
    net_client_save_batch_begin(map.c_str(), &batch);
    const uint8_t blob[16] = {};
    NetMutItem it = {};
    it.kind = NET_KIND_WORKSPACE;
    snprintf(it.entity_id, sizeof it.entity_id, "o");
    it.blob = blob;
    it.blob_len = sizeof blob;
    // Each call stages one small item of the same batch, which gives the outbox plenty to hold
    // when the host goes away.
    for (int i = 0; i < 40; i++) ASSERT_TRUE(net_client_send_mutations(map.c_str(), batch, &it, 1));
    // Finishing comes before draining: first the batch is closed, then its frames start to leave.
    ASSERT_TRUE(net_client_save_outbox_finish());
    net_client_save_outbox_drain();
    // Requests must be waiting at this moment, or the 0 expected after the loss would show
    // nothing.
    ASSERT_GT(g3_client_pending_inflight_count(), 0);
    apply_canonical_label_state_assign(1, 5, id_n(82, 8).c_str(), 1);

    ASSERT_EQ(transport_close(host.t, host.conn, 0, "gone", false), TRANSPORT_OK);
    // The close happens at the host's end, so the participant learns of it only while the
    // connection is pumped.
    ASSERT_TRUE(pump_until({&host}, [] { return !net_client_is_joined(); }));

    // Frames still staged for the lost host are dropped along with the waiting requests, so a
    // later session cannot send them.
    EXPECT_FALSE(net_client_outbox_has_unsent());
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 0);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id));
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_EQ(ctx->viewing_host_workspace, 0);
    EXPECT_STREQ(ctx->current_workspace_id, mine.c_str());
}
