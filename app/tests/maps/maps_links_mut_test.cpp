// ctest-labels: mutations loadproof
// Connections between maps and folded node slots as mutation items, against a real application
// database: blobs and entity ids, what host and participant do with good and bad items, and the
// host's replay of collapsed slots to a joining participant.
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_mut_fixture.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::string hex(const uint8_t* p, size_t n) { return mut_hex(p, n); }

// Canonical ids that order as their first digit says.
std::string id_n(int n, int tail = 0)
{
    char b[37];
    snprintf(b, sizeof b, "%d%07d-0000-4000-8000-%012d", n, 0, tail);
    return b;
}

// Writes the two ends exactly in the order given and checks nothing, so tests can build items that
// g3_connection_mutation would not. The caller puts the smaller id first to match the real writer.
// With two 36-character ids the blob is 76 bytes; the final resize drops the unused rest of the
// 200.
std::vector<uint8_t> connection_blob(const std::string& lo, uint8_t ls, const std::string& hi, uint8_t hs)
{
    std::vector<uint8_t> b(200);
    NetWb wb;
    net_wb_init(&wb, b.data(), b.size());
    net_wb_str8(&wb, lo.c_str());
    net_wb_u8(&wb, ls);
    net_wb_str8(&wb, hi.c_str());
    net_wb_u8(&wb, hs);
    b.resize(wb.pos);
    return b;
}

// Layout: two floats for the anchor, a 16-bit member count, then each member as a length byte and
// its text. The buffer must hold the largest list used here, 300 members of at most 37 bytes each
// plus 10 bytes in front, about 11,100 bytes.
std::vector<uint8_t> collapse_blob(float ax, float ay, const std::vector<std::string>& members)
{
    std::vector<uint8_t> b(20000);
    NetWb wb;
    net_wb_init(&wb, b.data(), b.size());
    net_wb_f32(&wb, ax);
    net_wb_f32(&wb, ay);
    net_wb_u16(&wb, (uint16_t)members.size());
    for (const std::string& m : members) net_wb_str8(&wb, m.c_str());
    b.resize(wb.pos);
    return b;
}

// is_client 0 runs the host's side, whose result is read back through local() and the database; 1
// runs the participant's side, read back through mirrored(). The loops over role below pass the
// same number here and use it to pick the record to check.
bool apply(MapMutApplyFn fn, uint8_t is_client, const std::string& scope, uint8_t op, const std::string& entity,
           const std::vector<uint8_t>& blob)
{
    return mut_apply(fn, is_client, scope, op, entity, blob);
}

class Links : public MapMutDbTest {
protected:
    // The map in the host's database and list, and a copy in the participant's mirror.
    std::string both(const std::string& id)
    {
        EXPECT_TRUE(new_map_with_id(ctx, ws.c_str(), id.c_str()));
        // Only the id and the workspace are given, so the other columns of the row take their
        // defaults.
        sqlite_exec("INSERT INTO maps (id, workspace_id) VALUES ('" + id + "', '" + ws + "');");
        mirror_map(id);
        return id;
    }
};

}  // namespace

// ---- Blobs -----------------------------------------------------------------------------------------

TEST_F(Links, ConnectionAndCollapseBlobsAreByteExact)
{
    // Checks the hash and its hex format against a known digest first, so that a mismatch in the
    // entity id further down points at what was hashed and not at the hash function.
    uint64_t abc = fnv1a64_bytes(FNV1A64_BASIS, "abc", 3);
    char text[17];
    snprintf(text, sizeof text, NET_U64_HEX_FMT, abc);
    EXPECT_STREQ(text, "e71fa2190541574b");

    // x is the larger id and y the smaller. The first call below passes the larger first and the
    // second passes the smaller first, and both must come out with y in front. A link therefore
    // has one blob and one entity id, whichever end it was drawn from.
    std::string x = id_n(2), y = id_n(1);
    uint8_t b1[CONNECTION_BLOB_CAP], b2[CONNECTION_BLOB_CAP];
    NetMutItem one, two;
    g3_connection_mutation(x.c_str(), 2, y.c_str(), 0, NET_MUT_OP_UPSERT, &one, b1, sizeof b1);
    g3_connection_mutation(y.c_str(), 0, x.c_str(), 2, NET_MUT_OP_UPSERT, &two, b2, sizeof b2);
    // Each end takes a length byte (hex 24 is 36), 36 characters and a slot byte: 38 bytes, twice.
    // The slot travels with its id when the ends are swapped, so x keeps slot 2 although it moves
    // to second place.
    ASSERT_EQ(one.blob_len, 76u);
    EXPECT_EQ(hex(one.blob, one.blob_len), "24" + hex((const uint8_t*)y.data(), 36) + "00" + "24" +
                                               hex((const uint8_t*)x.data(), 36) + "02");
    EXPECT_EQ(hex(two.blob, two.blob_len), hex(one.blob, one.blob_len));
    EXPECT_STREQ(one.entity_id, two.entity_id);
    uint8_t lo_slot = 0, hi_slot = 2;
    // The entity id hashes the ids without their length bytes, each followed by its slot as one
    // byte, smaller id first. Hashing the blob itself would give another value.
    uint64_t h = fnv1a64_bytes(FNV1A64_BASIS, y.data(), 36);
    h = fnv1a64_bytes(h, &lo_slot, 1);
    h = fnv1a64_bytes(h, x.data(), 36);
    h = fnv1a64_bytes(h, &hi_slot, 1);
    snprintf(text, sizeof text, NET_U64_HEX_FMT, h);
    EXPECT_STREQ(one.entity_id, text);
    EXPECT_EQ(one.kind, 17);

    // The null member still counts: the blob says two members and writes the second as a lone zero
    // length byte. Floats are little-endian, so 1.5 (3fc00000) appears as 0000c03f.
    const char* members[] = {"m1", nullptr};
    uint8_t cb[SLOT_COLLAPSE_BLOB_CAP];
    NetMutItem c;
    g3_slot_collapse_mutation(2, true, 1.5f, -2.0f, members, 2, &c, cb, sizeof cb);
    EXPECT_EQ(hex(c.blob, c.blob_len), "0000c03f" "000000c0" "0200" "026d31" "00");
    EXPECT_STREQ(c.entity_id, "2");
    EXPECT_EQ(c.op, 0);
    // Opening the slot turns the item into a delete with an empty blob, even though an anchor and
    // members are passed. The slot number alone, as decimal text, identifies it within its map.
    g3_slot_collapse_mutation(3, false, 1, 1, members, 2, &c, cb, sizeof cb);
    EXPECT_EQ(c.op, 1);
    EXPECT_EQ(c.blob_len, 0u);
    EXPECT_STREQ(c.entity_id, "3");
}

// ---- Kind 17: connection ---------------------------------------------------------------------------

TEST_F(Links, AConnectionAddedTwiceIsHeldOnceOnEachSide)
{
    std::string a = both(id_n(1)), b = both(id_n(2));
    std::vector<uint8_t> blob = connection_blob(a, 1, b, 0);
    for (uint8_t role : {0, 1}) {
        SCOPED_TRACE(role);
        // The entity id passed here is not the hash a sender would compute. The item is accepted
        // all the same, because the two ends are taken from the blob.
        for (int i = 0; i < 2; i++) EXPECT_TRUE(apply(connection_mut_apply, role, ws, 0, "any", blob));
        Map* ma = role ? mirrored(a) : local(a);
        Map* mb = role ? mirrored(b) : local(b);
        ASSERT_EQ(arrlen(ma->connections), 1);
        ASSERT_EQ(arrlen(mb->connections), 1);
        EXPECT_STREQ(ma->connections[0].target_map_id, b.c_str());
        EXPECT_EQ(ma->connections[0].from_slot, 1);
        EXPECT_EQ(ma->connections[0].to_slot, 0);
        EXPECT_STREQ(mb->connections[0].target_map_id, a.c_str());
        EXPECT_EQ(mb->connections[0].from_slot, 0);
        EXPECT_EQ(mb->connections[0].to_slot, 1);
    }
    // One link is two rows, one for each direction. The count is taken after both roles have
    // applied the item twice, so it also shows that repeats and the participant's side add no
    // rows.
    EXPECT_EQ(rows("map_connections", "1"), 2);
    EXPECT_EQ(mirrored(a)->dirty, 0);
    // Removing one that does not exist changes nothing; the real one goes on both sides.
    EXPECT_TRUE(apply(connection_mut_apply, 1, ws, 1, "any", connection_blob(a, 2, b, 0)));
    EXPECT_EQ(arrlen(mirrored(a)->connections), 1);
    EXPECT_TRUE(apply(connection_mut_apply, 0, ws, 1, "any", blob));
    EXPECT_EQ(arrlen(local(a)->connections), 0);
    EXPECT_EQ(arrlen(local(b)->connections), 0);
    EXPECT_EQ(rows("map_connections", "1"), 0);
}

TEST_F(Links, UnusableConnectionItemsAreRefusedByTheHostAndSkippedByAParticipant)
{
    std::string a = both(id_n(1)), b = both(id_n(2));
    std::string upper = a;
    // Position 14 is the 4 that starts the third group. The ids from id_n hold digits only, so a
    // letter has to be put in to get an upper-case id; the length stays 36 and only the case is
    // wrong.
    upper[14] = 'A';
    // The last two fields are the expected return values. The host returns false for every case. A
    // participant returns true for an item it can read but not use, which it skips, and false only
    // where the blob itself cannot be read, as with an over-long id or a blob that ends early.
    struct Case {
        const char* name;
        uint8_t op;
        std::string scope;
        std::vector<uint8_t> blob;
        bool host, participant;
    } cases[] = {
        {"one past the first map's last slot", 0, ws, connection_blob(a, MAP_NODE_SLOTS, b, 0), false, true},
        {"one past the second map's last slot", 0, ws, connection_blob(a, 0, b, MAP_NODE_SLOTS), false, true},
        {"upper-case id", 0, ws, connection_blob(upper, 0, b, 1), false, true},
        {"35 characters", 0, ws, connection_blob(a.substr(0, 35), 0, b, 1), false, true},
        {"op 2", 2, ws, connection_blob(a, 0, b, 1), false, true},
        {"the null id", 0, ws, connection_blob(UUID_NONE_TEXT, 0, b, 1), false, true},
        {"37 characters fail the reader", 0, ws, connection_blob(a + "x", 0, b, 1), false, false},
        {"short", 0, ws, {36}, false, false},
        {"both maps missing", 0, ws, connection_blob(id_n(3), 0, id_n(4), 1), false, true},
        {"unknown workspace", 0, id_n(5), connection_blob(a, 0, b, 1), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(connection_mut_apply, 0, c.scope, c.op, "any", c.blob), c.host);
        EXPECT_EQ(apply(connection_mut_apply, 1, c.scope, c.op, "any", c.blob), c.participant);
    }
    EXPECT_EQ(arrlen(local(a)->connections) + arrlen(local(b)->connections), 0);
    // The last slot of both is a slot.
    EXPECT_TRUE(apply(connection_mut_apply, 0, ws, 0, "any", connection_blob(a, MAP_NODE_SLOTS - 1, b, MAP_NODE_SLOTS - 1)));
    // Two, because each of the maps holds its own end of the single link.
    EXPECT_EQ(arrlen(local(a)->connections) + arrlen(local(b)->connections), 2);
    // Takes the link away again so that the count for the first map starts from zero in the next
    // step.
    EXPECT_TRUE(apply(connection_mut_apply, 0, ws, 1, "any", connection_blob(a, MAP_NODE_SLOTS - 1, b, MAP_NODE_SLOTS - 1)));
    // One of the two maps in the workspace is enough: the host links the one it has.
    EXPECT_TRUE(apply(connection_mut_apply, 0, ws, 0, "any", connection_blob(a, 0, id_n(6), 1)));
    EXPECT_EQ(arrlen(local(a)->connections), 1);
}

TEST_F(Links, AHostDeleteSendsConnectionRemovalsAParticipantCanApply)
{
    std::string a = both(id_n(1)), m = both(id_n(2));
    ASSERT_TRUE(apply(connection_mut_apply, 0, ws, 0, "any", connection_blob(a, 1, m, 0)));
    ASSERT_TRUE(apply(connection_mut_apply, 1, ws, 0, "any", connection_blob(a, 1, m, 0)));
    // Drops what the setup may have sent, so that the loop sees only the items sent by the delete.
    g_map_mut_fakes.items.clear();
    ASSERT_TRUE(delete_map(ctx, ws.c_str(), m.c_str()));
    int removals = 0;
    for (const MapMutSent& s : g_map_mut_fakes.items) {
        if (s.item.kind != NET_KIND_CONNECTION) continue;
        removals++;
        EXPECT_EQ(s.scope, ws);
        EXPECT_TRUE(apply(connection_mut_apply, 1, s.scope, s.item.op, s.item.entity_id, s.blob));
    }
    // The host keeps the link twice, once on each map, but the delete must announce it once.
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(arrlen(mirrored(a)->connections), 0);
}

// ---- Kind 18: slot collapse ------------------------------------------------------------------------

TEST_F(Links, SlotCollapseItemsKeepWhatTheSlotCanHold)
{
    std::string h = both(id_n(1));
    std::vector<std::string> members;
    for (int i = 0; i < 300; i++) members.push_back(id_n(3, i));
    // Too short to be an id. The slot keeps the place but stores an empty text there, so later
    // members do not move up: stored member 255 is still members[255].
    members[1] = std::string(20, 'x');
    std::vector<uint8_t> blob = collapse_blob(10, 20, members);
    // The entity id must be the slot number in its plain decimal form. 4 is one past the last
    // slot, and 01 is refused although it would parse as 1, so that a slot has only one name.
    for (const char* bad : {"4", "01", "", "a", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(apply(slot_collapse_mut_apply, 0, h, 0, bad, blob));
        EXPECT_TRUE(apply(slot_collapse_mut_apply, 1, h, 0, bad, blob));
    }
    EXPECT_FALSE(apply(slot_collapse_mut_apply, 0, h, 2, "1", blob));
    EXPECT_FALSE(apply(slot_collapse_mut_apply, 0, h, 0, "1", collapse_blob(NAN, 0, {})));
    // A member of 64 characters makes the host refuse the whole item, while the 20-character one
    // in blob is accepted and merely stored as empty.
    EXPECT_FALSE(apply(slot_collapse_mut_apply, 0, h, 0, "1", collapse_blob(0, 0, {std::string(64, 'z')})));
    EXPECT_FALSE(apply(slot_collapse_mut_apply, 0, id_n(7), 0, "1", blob));
    // The graph shows the host and the members as cards.
    ng_add_node(h.c_str(), "h");
    for (const std::string& m : members)
        if (m.size() == 36) ng_add_node(m.c_str(), "m");
    EXPECT_EQ(ng_collapsed_count(), 0);

    for (uint8_t role : {0, 1}) {
        SCOPED_TRACE(role);
        ASSERT_TRUE(apply(slot_collapse_mut_apply, role, h, 0, "1", blob));
        Map* m = role ? mirrored(h) : local(h);
        // collapsed_slots has one bit for each slot: slot 1 is 1 << 1, which is 2.
        EXPECT_EQ(m->collapsed_slots, 2);
        EXPECT_EQ(m->anchor_x[1], 10.0f);
        // A slot holds 256 members; the other 44 of the 300 are dropped without failing the item.
        ASSERT_EQ(arrlen(m->slot_members[1]), 256);
        EXPECT_STREQ(m->slot_members[1][0], members[0].c_str());
        EXPECT_STREQ(m->slot_members[1][1], "");
        EXPECT_STREQ(m->slot_members[1][255], members[255].c_str());
    }
    ASSERT_EQ(ng_collapsed_count(), 1) << "the second apply replaced the first";
    EXPECT_EQ(ng_collapsed(0)->slot, 1);
    EXPECT_EQ(ng_collapsed(0)->anchor_x, 10.0f);
    EXPECT_EQ(ng_collapsed(0)->member_count, 255) << "256 kept, one of them no id";
    // The empty member is stored as a row too, which is why this is 256 while the graph counts
    // 255.
    EXPECT_EQ(rows("map_slot_collapse_members", "map_id = '" + h + "'"), 256);
    EXPECT_EQ(local(h)->dirty, 1);
    // Two bad ids, or one id twice, would be two equal stored members and every later save of the
    // map would fail: the slot keeps each member once.
    ASSERT_TRUE(apply(slot_collapse_mut_apply, 0, h, 0, "1",
                      collapse_blob(1, 1, {"bad", members[0], "worse", members[0]})));
    // Both unusable texts become the same empty member and the repeated id collapses into one, so
    // four entries leave two: the empty one and members[0].
    EXPECT_EQ(arrlen(local(h)->slot_members[1]), 2);
    EXPECT_EQ(rows("map_slot_collapse_members", "map_id = '" + h + "'"), 2);

    for (uint8_t role : {0, 1}) {
        ASSERT_TRUE(apply(slot_collapse_mut_apply, role, h, 1, "1", {}));
        Map* m = role ? mirrored(h) : local(h);
        EXPECT_EQ(m->collapsed_slots, 0);
        EXPECT_EQ(arrlen(m->slot_members[1]), 0);
        EXPECT_EQ(m->anchor_x[1], 0.0f);
    }
    EXPECT_EQ(ng_collapsed_count(), 0);
    EXPECT_EQ(rows("map_slot_collapses", "map_id = '" + h + "'"), 0);
}

TEST_F(Links, AJoiningParticipantGetsOneFramePerMapWithCollapsedSlots)
{
    std::string a = both(id_n(1)), b = both(id_n(2)), c = both(id_n(3));
    const char* members[] = {c.c_str()};
    // Map a gets two collapsed slots, b gets one and c none; c appears only as a member. The
    // replay must therefore make two frames, the first with two items, and leave c out.
    slot_collapse_write_map(local(a), 0, false, 1, 2, members, 1);
    slot_collapse_write_map(local(a), 3, false, 3, 4, nullptr, 0);
    slot_collapse_write_map(local(b), 2, false, 5, 6, members, 1);
    ASSERT_TRUE(net_slot_collapse_send_initial_sync_to(4));
    ASSERT_EQ(g_map_mut_fakes.sent.size(), 2u);
    struct Want {
        std::string map;
        int items;
    } want[] = {{a, 2}, {b, 1}};
    for (size_t f = 0; f < 2; f++) {
        const std::vector<uint8_t>& frame = g_map_mut_fakes.sent[f];
        NetRb rb;
        net_rb_init(&rb, frame.data(), frame.size());
        uint8_t kind = 0;
        // batch starts at 1, and op below at 9, so that a read that stored nothing cannot pass for
        // the expected zero.
        uint32_t batch = 1;
        char scope[64];
        uint16_t n = 0;
        net_rb_u8(&rb, &kind);
        net_rb_u32(&rb, &batch);
        net_rb_str8(&rb, scope, sizeof scope);
        net_rb_u16(&rb, &n);
        EXPECT_EQ(kind, 253);
        EXPECT_EQ(batch, 0u);
        EXPECT_EQ(scope, want[f].map);
        ASSERT_EQ(n, want[f].items);
        for (uint16_t i = 0; i < n; i++) {
            uint8_t k = 0, op = 9;
            char entity[64];
            uint16_t len = 0;
            net_rb_u8(&rb, &k);
            net_rb_u8(&rb, &op);
            net_rb_str8(&rb, entity, sizeof entity);
            net_rb_u16(&rb, &len);
            std::vector<uint8_t> blob(len);
            net_rb_bytes(&rb, blob.data(), len);
            ASSERT_TRUE(rb.ok);
            EXPECT_EQ(k, 18);
            EXPECT_EQ(op, 0);
            // The participant applies the replay as any received item.
            EXPECT_TRUE(apply(slot_collapse_mut_apply, 1, scope, op, entity, blob));
        }
        EXPECT_EQ(net_rb_remaining(&rb), 0u);
    }
    // Bits 0 and 3: 1 + 8 = 9. Both items of the frame have to add to the mask instead of
    // replacing it.
    EXPECT_EQ(mirrored(a)->collapsed_slots, 9);
    EXPECT_EQ(mirrored(a)->anchor_y[3], 4.0f);
    EXPECT_STREQ(mirrored(b)->slot_members[2][0], c.c_str());
    // Being a member of another map's collapsed slot does not collapse anything on the member
    // itself.
    EXPECT_EQ(mirrored(c)->collapsed_slots, 0);
}
