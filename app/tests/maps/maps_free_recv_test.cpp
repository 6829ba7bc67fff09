// ctest-labels: dispatch framespeed
// Received free positions and cell frames through the real dispatch, registry and application
// database: what is refused on the host and skipped on a participant, what a commit stores and
// sends, and how a move onto a staying entry moves that entry aside.
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/dispatch_db_fixture.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The peer whose batches the host applies. A forwarded item carries this number as the one to
// leave out, while 0 leaves out nobody.
const uint32_t kSender = 5;

typedef PeerItem Item;

// The entity id of a free position is the hex text of its packed triple, so the receiver can
// compare it with the triple in the body.
std::string pack_id(uint64_t rh, uint64_t ch, const char* obj)
{
    char b[32];
    snprintf(b, sizeof b, NET_U64_HEX_FMT, g3_cfp_pack3(rh, ch, obj));
    return b;
}

// Writes the body as two 8-byte hashes, a length byte, the object id, then slot and fractions at 4
// bytes each. That is 33 bytes plus the object id, or 34 for "a". The blob starts larger than
// needed and is cut to what was written.
Item fp_upsert(uint64_t rh, uint64_t ch, const std::string& obj, int32_t col, int32_t row, float fx = 0, float fy = 0)
{
    Item it{NET_KIND_FREE_POS, NET_MUT_OP_UPSERT, pack_id(rh, ch, obj.c_str()), std::vector<uint8_t>(128)};
    NetWb wb;
    net_wb_init(&wb, it.blob.data(), it.blob.size());
    net_wb_u64(&wb, rh);
    net_wb_u64(&wb, ch);
    net_wb_u8(&wb, (uint8_t)obj.size());
    net_wb_bytes(&wb, obj.data(), obj.size());
    net_wb_i32(&wb, col);
    net_wb_i32(&wb, row);
    net_wb_f32(&wb, fx);
    net_wb_f32(&wb, fy);
    it.blob.resize(wb.pos);
    return it;
}

Item fp_delete(uint64_t rh, uint64_t ch, const std::string& obj)
{
    Item it = fp_upsert(rh, ch, obj, 0, 0);
    it.op = NET_MUT_OP_DELETE;
    // A delete carries just the triple: 8 + 8 bytes of hashes, 1 length byte and the object id.
    // The slot and fractions are cut off.
    it.blob.resize(17 + obj.size());
    return it;
}

// The entity id and the id inside the body are separate arguments so that a test can make them
// disagree; a usable frame passes the same one twice.
Item frame_upsert(const std::string& id, const std::string& body_id, float tl_fx = 0)
{
    CellframeWire w = {};
    snprintf(w.id, sizeof w.id, "%s", body_id.c_str());
    snprintf(w.name, sizeof w.name, "Frame");
    w.br_col_idx = 3;
    w.br_row_idx = 2;
    w.tl_frac_x = tl_fx;
    w.text_size = 14;
    Item it{NET_KIND_CELLFRAME, NET_MUT_OP_UPSERT, id, std::vector<uint8_t>(512)};
    NetWb wb;
    net_wb_init(&wb, it.blob.data(), it.blob.size());
    EXPECT_TRUE(cellframe_wire_write(&wb, &w));
    it.blob.resize(wb.pos);
    return it;
}

// The number is padded to 12 digits to fill the last group, so each n gives a well-formed id of 36
// characters.
std::string frame_id(int n)
{
    char b[40];
    snprintf(b, sizeof b, "aaaaaaaa-0000-4000-8000-%012d", n);
    return b;
}

// Starts each test as the host of one workspace with one empty map. host() and client() push a
// batch through the entry point of either role, and the tests then compare the map in memory, the
// stored rows and the recorded sends.
class FreeRecv : public DispatchDbTest {
protected:
    void SetUp() override
    {
        DispatchDbTest::SetUp();
        g_dispatch_fakes.role = NET_ROLE_HOST;
        ws = add_workspace("W");
        Workspace w = {};
        // The workspace in the context takes the id that add_workspace returned, so memory and
        // database speak of the same one.
        uuid_set(w.id, ws.c_str());
        arrput(ctx->workspaces, w);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        map_id = m->id;
    }
    // Looks the map up anew on each call, so the tests need not hold a pointer into an array that
    // may be reallocated. It finds the host's own copy, never the participant's mirror.
    Map* map() { return find_map_in_workspaces(ctx->workspaces, map_id.c_str()); }
    // A participant holding the same map in its host mirror.
    Map* become_participant()
    {
        g_dispatch_fakes.role = NET_ROLE_CLIENT;
        Workspace w = {};
        uuid_set(w.id, ws.c_str());
        Map m = {};
        // The mirror has the same id but starts without positions or frames; nothing is copied
        // over from the host's map.
        map_init_new(&m, map_id.c_str());
        arrput(w.maps, m);
        arrput(ctx->host_workspaces, w);
        // Points at the stored copy, since the local m and w were copied by arrput and are gone
        // after the return.
        return &ctx->host_workspaces[0].maps[0];
    }
    std::vector<NetMutationItemIn> wire(const std::vector<Item>& items) { return peer_items_in(items); }
    uint8_t host(const std::vector<Item>& items, const std::string& scope = "")
    {
        // The items are turned into the receiver's form for each call. An empty scope means the
        // fixture's map, and a test passes another id to aim at a map the host lacks.
        auto v = wire(items);
        return net_mutation_host_apply(kSender, scope.empty() ? map_id.c_str() : scope.c_str(), 9, v.data(),
                                       (int32_t)v.size());
    }
    uint8_t client(const std::vector<Item>& items)
    {
        auto v = wire(items);
        return net_mutation_client_apply(map_id.c_str(), v.data(), (int32_t)v.size());
    }
    std::string stored_positions()
    {
        // Sorted by the triple, so the text does not depend on the order of writing. Fractions are
        // not part of it: a row reads "1|1|a|5|4|", column before row.
        return dump_rows("SELECT row_hash, col_hash, object_id, col_idx, row_idx FROM map_decoupled_positions WHERE "
                         "map_id = '" + map_id + "' ORDER BY row_hash, col_hash, object_id;");
    }
    std::string ws, map_id;
};

}  // namespace

// ---- Free positions ------------------------------------------------------------------------

TEST_F(FreeRecv, UnusableFreePositionsAreRefusedOnTheHostAndSkippedOnAParticipant)
{
    std::string obj47(47, 'o'), obj48(48, 'o');
    Item wrong_id = fp_upsert(1, 2, "a", 1, 1);
    // The id is packed from column hash 3 while the body says 2.
    wrong_id.entity = pack_id(1, 3, "a");
    Item long_obj = fp_upsert(1, 2, obj48, 1, 1);
    struct Case {
        const char* name;
        std::vector<Item> items;
    };
    // In each case the last item is the unusable one, and the checks below count on that. The
    // short blob keeps 20 of 34 bytes, so it ends inside the column index.
    const Case cases[] = {
        {"entity id is not pack3 of the body", {wrong_id}},
        {"48-byte object id", {long_obj}},
        {"fraction 0.5", {fp_upsert(1, 2, "a", 1, 1, 0.5f, 0)}},
        {"fraction NaN", {fp_upsert(1, 2, "a", 1, 1, 0, NAN)}},
        {"zero row hash", {fp_upsert(0, 2, "a", 1, 1)}},
        {"zero column hash on a delete", {fp_delete(1, 0, "a")}},
        {"short blob", {[] { Item i = fp_upsert(1, 2, "a", 1, 1); i.blob.resize(20); return i; }()}},
        {"two items on one slot", {fp_upsert(1, 2, "a", 4, 4), fp_upsert(1, 2, "b", 4, 4)}},
        {"repeated UPSERT of one triple", {fp_upsert(1, 2, "a", 1, 1), fp_upsert(1, 2, "a", 2, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_dispatch_fakes.sent.clear();
        EXPECT_EQ(host(c.items), NET_MUT_STATUS_REFUSED);
        // An item accepted before the refused one is stored and forwarded; the refused one is not.
        size_t accepted = c.items.size() - 1;
        EXPECT_EQ(arrlen(map()->cell_free_positions), (ptrdiff_t)accepted);
        EXPECT_EQ(g_dispatch_fakes.sent.size(), accepted);
        // The two-item cases leave their first item behind. It is removed so that the next case
        // starts from an empty map.
        if (accepted) {
            ASSERT_TRUE(g3_map_remove_free_pos_obj(map(), 1, 2, "a"));
        }
    }
    EXPECT_EQ(host({fp_upsert(1, 2, obj47, 1, 1)}), NET_MUT_STATUS_OK) << "47 bytes is the longest id";
    EXPECT_EQ(host({fp_upsert(1, 2, "a", 1, 1)}, "bbbbbbbb-0000-4000-8000-000000000000"), NET_MUT_STATUS_REFUSED)
        << "a map the host does not have";

    Map* mirror = become_participant();
    // The same batches on a participant report OK, because it skips an item it can't use instead
    // of refusing the batch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client(c.items), NET_MUT_STATUS_OK);
        EXPECT_EQ(arrlen(mirror->cell_free_positions), (ptrdiff_t)(c.items.size() - 1)) << "only the usable one";
        if (c.items.size() > 1) {
            ASSERT_TRUE(g3_map_remove_free_pos_obj(mirror, 1, 2, "a"));
        }
    }
}

TEST_F(FreeRecv, HostCommitStoresTheBatchAndForwardsIt)
{
    // The first two items share both hashes and differ only in the object id, so the cell body and
    // its object must be stored as two rows.
    ASSERT_EQ(host({fp_upsert(11, 22, "", 1, 1), fp_upsert(11, 22, "x", 2, 3, 0.25f, -0.5f), fp_delete(7, 8, "gone")}),
              NET_MUT_STATUS_OK)
        << "a DELETE of a missing entry is accepted";
    // The deleted triple was never there, so it leaves no row, yet it is forwarded like the other
    // two.
    EXPECT_EQ(stored_positions(), "11|22||1|1|\n11|22|x|2|3|\n");
    EXPECT_EQ(map()->dirty, 0) << "saved";
    EXPECT_EQ(hmlen(map()->cfp_dirty), 0) << "received items make no marks of the host's";
    ASSERT_EQ(g_dispatch_fakes.sent.size(), 3u);
    for (const DispatchSent& s : g_dispatch_fakes.sent) EXPECT_EQ(s.leave_out, kSender);
    // DELETE then UPSERT of one triple in one batch removes the entry and inserts it anew.
    ASSERT_EQ(host({fp_delete(11, 22, "x"), fp_upsert(11, 22, "x", 9, 9)}), NET_MUT_STATUS_OK);
    EXPECT_EQ(stored_positions(), "11|22||1|1|\n11|22|x|9|9|\n");
    EXPECT_EQ(arrlen(map()->cell_free_positions), 2);
}

TEST_F(FreeRecv, AMoveOntoAStayingEntryMovesThatEntryAsideFirst)
{
    // Puts a at (5, 5) and b at (7, 7), the starting point that the participant's part repeats
    // later.
    ASSERT_EQ(host({fp_upsert(1, 1, "a", 5, 5), fp_upsert(2, 2, "b", 7, 7)}), NET_MUT_STATUS_OK);
    g_dispatch_fakes.sent.clear();
    // b moves onto a's slot; c is inserted onto the slot a is moved to first (4, 4) would be,
    // so a takes the next free slot of the ring.
    ASSERT_EQ(host({fp_upsert(2, 2, "b", 5, 5), fp_upsert(3, 3, "c", 4, 4)}), NET_MUT_STATUS_OK);
    const CellFreePos* a = g3_map_free_pos_lookup_obj(map(), 1, 1, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->col_idx, 5);
    EXPECT_EQ(a->row_idx, 4) << "ring order: (4,4) is taken by c, (5,4) is next";
    EXPECT_EQ(g3_map_free_pos_lookup_obj(map(), 2, 2, "b")->col_idx, 5);
    g3_map_free_pos_idx_assert_coherent(map());
    // The move aside goes to everyone (the sender too) before the batch is forwarded.
    ASSERT_EQ(g_dispatch_fakes.sent.size(), 3u);
    EXPECT_EQ(g_dispatch_fakes.sent[0].entity_id, pack_id(1, 1, "a"));
    EXPECT_EQ(g_dispatch_fakes.sent[0].leave_out, 0u);
    EXPECT_EQ(g_dispatch_fakes.sent[1].leave_out, kSender);
    // The stored rows include a's new slot, although no received item named a.
    EXPECT_EQ(stored_positions(), "1|1|a|5|4|\n2|2|b|5|5|\n3|3|c|4|4|\n");

    // A participant resolves the same conflict on its own copy.
    Map* mirror = become_participant();
    // The mirror is empty, so the starting positions are sent to it first.
    ASSERT_EQ(client({fp_upsert(1, 1, "a", 5, 5), fp_upsert(2, 2, "b", 7, 7)}), NET_MUT_STATUS_OK);
    ASSERT_EQ(client({fp_upsert(2, 2, "b", 5, 5)}), NET_MUT_STATUS_OK);
    // Without c in the batch (4, 4) is open, and (5, 4) lies in the same row, so row 4 is enough
    // to show that a has left b's target.
    EXPECT_EQ(g3_map_free_pos_lookup_obj(mirror, 1, 1, "a")->row_idx, 4);
    EXPECT_EQ(g3_map_free_pos_lookup_obj(mirror, 2, 2, "b")->row_idx, 5);
}

TEST_F(FreeRecv, AMoveWithNoFreeSlotNearbyIsRefused)
{
    // Every slot within the search radius of (0, 0) is held.
    Map* m = map();
    // Written straight into the array, past the setter. Adding 1000 to the slot numbers gives each
    // entry its own pair of hashes.
    for (int32_t r = -CFP_PULL_OUT_RADIUS_MAX; r <= CFP_PULL_OUT_RADIUS_MAX; r++)
        for (int32_t c = -CFP_PULL_OUT_RADIUS_MAX; c <= CFP_PULL_OUT_RADIUS_MAX; c++)
            arrput(m->cell_free_positions, (CellFreePos{(uint64_t)(r + 1000), (uint64_t)(c + 1000), "", c, r, 0, 0}));
    // The setter did not see these entries, so the gate is set to -1, the value that clearing all
    // positions leaves too, before the apply has to search for open slots.
    m->cfp_bulk_gate = -1;
    // The entry at (0, 0) would have to step aside and has nowhere to go, so the newcomer is
    // refused and not inserted.
    EXPECT_EQ(host({fp_upsert(1, 1, "new", 0, 0)}), NET_MUT_STATUS_REFUSED);
    EXPECT_EQ(g3_map_free_pos_lookup_obj(m, 1, 1, "new"), nullptr);
}

TEST_F(FreeRecv, TheHostsOwnEarlierMoveReachesTheSender)
{
    ASSERT_EQ(host({fp_upsert(1, 1, "mine", 1, 1)}), NET_MUT_STATUS_OK);
    // Opening the map takes baselines of its stored state, with "mine" at (1, 1). The host's move
    // to (8, 8) then shows up as a difference from them.
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), map_id.c_str()));
    g3_map_set_free_pos_indexed_obj(map(), 1, 1, "mine", 8, 8, 0, 0);  // the host's own, unsaved
    g_dispatch_fakes.sent.clear();
    ASSERT_EQ(host({fp_upsert(2, 2, "theirs", 3, 3)}), NET_MUT_STATUS_OK);
    std::vector<std::string> to_sender, to_others;
    // Sorts the sends by whether the sender gets them: the host's own change has to reach
    // everyone, and the received item everyone else.
    for (const DispatchSent& s : g_dispatch_fakes.sent)
        (s.leave_out == kSender ? to_others : to_sender).push_back(s.entity_id);
    EXPECT_EQ(to_sender, std::vector<std::string>{pack_id(1, 1, "mine")});
    EXPECT_EQ(to_others, std::vector<std::string>{pack_id(2, 2, "theirs")}) << "the sender's item is not echoed back";
    EXPECT_EQ(stored_positions(), "1|1|mine|8|8|\n2|2|theirs|3|3|\n");
    EXPECT_EQ(arrlen(ctx->baseline_free_positions), 2) << "the commit moved the baselines on";
}

// A commit writes only the rows that changed, except on a map whose own changes wait for a
// save (one failed): that map is written whole, its waiting position with the batch.
TEST_F(FreeRecv, ACommitOnAMapWaitingForASaveWritesItWhole)
{
    ASSERT_EQ(host({fp_upsert(1, 1, "kept", 1, 1)}), NET_MUT_STATUS_OK);
    g3_map_set_free_pos_indexed_obj(map(), 1, 1, "waiting", 4, 4, 0, 0);
    // Leaves the map as a failed save would: a position in memory that the database does not have,
    // and the dirty flag set.
    map()->dirty = 1;
    ASSERT_EQ(host({fp_upsert(2, 2, "theirs", 3, 3)}), NET_MUT_STATUS_OK);
    EXPECT_EQ(stored_positions(), "1|1|kept|1|1|\n1|1|waiting|4|4|\n2|2|theirs|3|3|\n");
    EXPECT_EQ(map()->dirty, 0);
    // The map is no longer dirty, so this commit writes only its own changes: one row updated and
    // one deleted, with the "waiting" row left in place.
    ASSERT_EQ(host({fp_upsert(1, 1, "kept", 6, 6), fp_delete(2, 2, "theirs")}), NET_MUT_STATUS_OK);
    EXPECT_EQ(stored_positions(), "1|1|kept|6|6|\n1|1|waiting|4|4|\n");
}

TEST_F(FreeRecv, ParticipantCommitBracketsTheOpenMapAndAsksForItsCells)
{
    Map* mirror = become_participant();
    // Sets the context up as a participant looking at this very map, ready and with its label
    // marks in place, so that the apply has an open view to close and reopen.
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_workspace_id, ws.c_str());
    uuid_set(ctx->current_map_id, map_id.c_str());
    ctx->map_ready = 1;
    ctx->label_state_marks_ready = 1;
    // Any value but INT64_MAX will do, so that the reset checked below can be seen.
    ctx->cells.row_lo = 0;
    ASSERT_EQ(client({fp_upsert(1, 1, "", 2, 2)}), NET_MUT_STATUS_OK);
    EXPECT_EQ(arrlen(mirror->cell_free_positions), 1);
    EXPECT_EQ(hmlen(mirror->cfp_dirty), 0);
    // Depth 0 shows that each begin of an apply was matched by its end.
    EXPECT_EQ(cells_testing_apply_depth(), 0);
    EXPECT_EQ(ctx->map_ready, 1) << "the end of the apply opens the map again";
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX) << "and asks for its cells";
    EXPECT_EQ(ctx->free_pos_cells_requested, 1);
    EXPECT_TRUE(g_dispatch_fakes.sent.empty());
}

// ---- Cell frames ---------------------------------------------------------------------------

TEST_F(FreeRecv, UnusableCellFramesAreRefused)
{
    // The entity id names frame 1 and the body frame 2; the receiver does not choose between them.
    EXPECT_EQ(host({frame_upsert(frame_id(1), frame_id(2))}), NET_MUT_STATUS_REFUSED) << "body id differs";
    EXPECT_EQ(host({frame_upsert(frame_id(1), frame_id(1), 0.5f)}), NET_MUT_STATUS_REFUSED) << "fraction 0.5";
    EXPECT_EQ(host({frame_upsert("00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000")}),
              NET_MUT_STATUS_REFUSED);
    EXPECT_EQ(arrlen(map()->cellframes), 0);
    // Fills the map to its limit with ids 0 to MAP_CELLFRAMES_MAX - 1, one batch per frame.
    for (int i = 0; i < MAP_CELLFRAMES_MAX; i++) ASSERT_EQ(host({frame_upsert(frame_id(i), frame_id(i))}), 0) << i;
    // Id 64 is new only while the limit is 64. With a higher limit this would be an update of a
    // frame already held.
    EXPECT_EQ(host({frame_upsert(frame_id(64), frame_id(64))}), NET_MUT_STATUS_REFUSED) << "65th new frame";
    // The limit counts frames, not items: id 3 is already held, so changing it on a full map adds
    // nothing.
    EXPECT_EQ(host({frame_upsert(frame_id(3), frame_id(3), 0.25f)}), NET_MUT_STATUS_OK) << "an update still fits";
    EXPECT_EQ(rows("map_cellframes", "map_id = '" + map_id + "'"), MAP_CELLFRAMES_MAX);
}

TEST_F(FreeRecv, CellFrameDeleteClearsLiveAndBaselineAndTheHostsOwnChangeReachesTheSender)
{
    ASSERT_EQ(host({frame_upsert(frame_id(1), frame_id(1))}), NET_MUT_STATUS_OK);
    // Frame 1 is saved before the map is opened, so it is the one frame in the baseline. Frame 7
    // is added afterwards and is therefore seen as the host's own unsent change.
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), map_id.c_str()));
    ASSERT_EQ(arrlen(ctx->baseline_cellframes), 1);
    ASSERT_NE(g3_map_add_cellframe_with_id_indexed(map(), frame_id(7).c_str(), 0, 0, 1, 1, 0, 0, 0, 0), nullptr);
    g_dispatch_fakes.sent.clear();
    // A frame's delete has no body at all; the entity id alone says which one goes.
    Item del{NET_KIND_CELLFRAME, NET_MUT_OP_DELETE, frame_id(1), {}};
    ASSERT_EQ(host({del, frame_upsert(frame_id(2), frame_id(2))}), NET_MUT_STATUS_OK);
    // Frame 1 is gone, leaving the host's 7 and the received 2.
    EXPECT_EQ(arrlen(map()->cellframes), 2);
    std::vector<std::string> to_sender, to_others;
    // Only frame items are compared, so a send of another kind would not disturb the lists.
    for (const DispatchSent& s : g_dispatch_fakes.sent)
        if (s.kind == NET_KIND_CELLFRAME) (s.leave_out == kSender ? to_others : to_sender).push_back(s.entity_id);
    EXPECT_EQ(to_sender, std::vector<std::string>{frame_id(7)}) << "the host's own new frame, to everyone";
    EXPECT_EQ(to_others, (std::vector<std::string>{frame_id(1), frame_id(2)}));
    EXPECT_EQ(rows("map_cellframes", "map_id = '" + map_id + "'"), 2);
    // The baseline follows the received changes and the save.
    EXPECT_EQ(arrlen(ctx->baseline_cellframes), 2);
}

TEST_F(FreeRecv, ATripleWhoseKeyCollidesWithAnotherIsRefused)
{
    // Cell bodies share a key when col ^ (row * golden) agrees: a peer can make that happen.
    const uint64_t golden = 0x9E3779B97F4A7C15ull;
    // The key of a cell body is col ^ (row * golden). With row 2 the term 2 * golden cancels out,
    // leaving 5 ^ golden, the key of (1, 5). The products wrap in 64 bits, which does no harm as
    // both sides wrap alike.
    uint64_t other_col = 5 ^ (1 * golden) ^ (2 * golden);
    ASSERT_EQ(g3_cfp_pack3(1, 5, ""), g3_cfp_pack3(2, other_col, ""));
    ASSERT_EQ(host({fp_upsert(1, 5, "", 1, 1)}), NET_MUT_STATUS_OK);
    EXPECT_EQ(host({fp_upsert(2, other_col, "", 6, 6)}), NET_MUT_STATUS_REFUSED);
    // The key matches the held entry but the triple does not, so nothing is removed and the delete
    // counts as one of a missing entry.
    EXPECT_EQ(host({fp_delete(2, other_col, "")}), NET_MUT_STATUS_OK) << "a delete of a triple not held";
    const CellFreePos* e = g3_map_free_pos_lookup_obj(map(), 1, 5, "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->col_idx, 1) << "the held entry is neither moved nor removed";
    // The same clash inside one batch: (3, 9) is accepted first, then the triple of row 4 with the
    // same key is refused. Together with (1, 5) the map ends with two entries.
    EXPECT_EQ(host({fp_upsert(3, 9, "", 2, 2), fp_upsert(4, 9 ^ (3 * golden) ^ (4 * golden), "", 3, 3)}),
              NET_MUT_STATUS_REFUSED);
    EXPECT_EQ(arrlen(map()->cell_free_positions), 2);
    g3_map_free_pos_idx_assert_coherent(map());
}
