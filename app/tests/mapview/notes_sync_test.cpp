// ctest-labels: blobs notes mapview sessionjoin
// Note bodies between peers in chunks, on real body files: a body streamed in 48 KiB pieces and
// put in place only when the last arrives, and chunks refused before anything is written; a
// note's fields as mutation items, sent by role and applied or refused on the receiving side;
// typed edits settled into one message per burst, a peer's edits, records and whole bodies
// through the dispatcher, the join replay, and two scripted peers of a real session on 127.0.0.1.
#include "mapview/notes.h"

#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_testing.h"
#include "core/arena.h"
#include "mapview/notes_testing.h"
#include "mapview/piece_chain_store.h"
#include "maps/workspace.h"
#include "shell/g3_testing.h"
#include "support/map_context_fixture.h"
#include "support/net_fakes.h"
#include "support/net_loopback.h"
#include "support/net_notes_fuzz.h"
#include "support/net_real_session.h"
#include "support/fuzz_rng.h"
#include "support/temp_dir.h"
#include "support/test_ids.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The same n gives the same id, so tests name notes by number: 1 and 2 are the fixture's notes,
// and 9 is kept as an id that no note has.
std::string id_n(int n) { return test_uuid("5a1b2c3d", n); }

// One call of the send callback, kept so that a test can feed the pieces to the receiving side by
// hand and look at the disk between two of them.
struct Chunk {
    uint64_t offset, total;
    std::string bytes;
};

// The callback for note_body_send_chunks, with ctx as the vector to fill. The bytes are copied, so
// the checks do not depend on the sender's buffer after the call; true reports the chunk as taken.
bool record_chunk(uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len, void* ctx)
{
    ((std::vector<Chunk>*)ctx)->push_back({offset, total, std::string((const char*)bytes, len)});
    return true;
}

// Both ends of a transfer in one process: `from` has the body that is sent, and `to`, with "old"
// saved on disk, is the note it is written into. Tests keep these pointers across later note_add
// calls and so rely on a surface not moving its notes.
class NoteSyncTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        // Opened ahead of the first note_add, in this test's own folder, so the counts of files in
        // content/ see only what the test made.
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        Map* m = new_map(ctx, ws.c_str());
        map_id = m->id;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &surf));
        from = note_add(&surf, id_n(1).c_str(), 0, 0, 40, 40);
        to = note_add(&surf, id_n(2).c_str(), 50, 0, 40, 40);
        ASSERT_TRUE(from && to);
        ASSERT_EQ(g3_note_body_load_flat(to, (const uint8_t*)"old", 3), 0);
        // Loading changes the body in memory. This call puts it on disk, so that stored() can show
        // whether a later step touched the file.
        ASSERT_EQ(piece_chain_store_ensure_durable(id_n(2).c_str()), 0);
    }
    void TearDown() override
    {
        // Comes ahead of the store's shutdown, since a test may end with half a transfer still
        // open.
        note_body_rx_clear(0);
        piece_chain_store_shutdown();
        MapContextTest::TearDown();
    }
    // Hands one chunk straight to the receiver, without a frame or the dispatcher. The result says
    // whether the chunk was accepted and `finished` whether it completed the body, so a good
    // middle chunk gives true with `finished` false.
    bool apply(const char* note_id, uint64_t offset, uint64_t total, const std::string& bytes, bool* finished)
    {
        return note_body_chunk_apply(ctx, 0, false, NOTE_SURFACE_MAP_GRID, map_id.c_str(), note_id, offset, total,
                                     (const uint8_t*)bytes.data(), (uint32_t)bytes.size(), finished);
    }
    // Reads the file and not the note, which is how the tests tell a saved body from one changed
    // only in memory.
    std::string stored(const std::string& id) { return read_file(dir_.file("content/" + id + ".bin")); }
    std::string map_id;
    NoteSurfaceRef surf = {};
    Note* from = nullptr;
    Note* to = nullptr;
};

TEST_F(NoteSyncTest, ABodyTravelsInChunksAndReplacesTheFileOnlyWhenComplete)
{
    // 100,000 bytes are two chunks of 49,152 and a rest of 1,696. The pattern's period of 26 does
    // not divide the chunk size, so a chunk put in the wrong place would break it.
    std::string body(100000, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 26);
    ASSERT_EQ(g3_note_body_load_flat(from, (const uint8_t*)body.data(), (uint32_t)body.size()), 0);
    std::vector<Chunk> chunks;
    ASSERT_TRUE(note_body_send_chunks(id_n(1).c_str(), record_chunk, &chunks));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].bytes.size(), 49152u);
    EXPECT_EQ(chunks[1].bytes.size(), 49152u);
    EXPECT_EQ(chunks[2].bytes.size(), 1696u);
    for (size_t i = 0; i < chunks.size(); i++) {
        SCOPED_TRACE(i);
        // Checked ahead of each apply, so the third pass proves that two accepted chunks, 98,304
        // bytes, have still not reached the body file.
        EXPECT_EQ(stored(id_n(2)), "old") << "the body file stays until the last chunk";
        bool finished = false;
        ASSERT_TRUE(apply(id_n(2).c_str(), chunks[i].offset, chunks[i].total, chunks[i].bytes, &finished));
        EXPECT_EQ(finished, i == 2);
    }
    EXPECT_TRUE(stored(id_n(2)) == body) << "the received body differs";
    // The file alone would not show that the open note gave up its old content, so the note is
    // flattened too. The spare byte lets a body that is one byte too long show up in len.
    std::string out(body.size() + 1, '\0');
    uint32_t len = 0;
    ASSERT_EQ(g3_note_body_flatten(to, (uint8_t*)out.data(), out.size(), &len), 0);
    EXPECT_EQ(len, body.size()) << "the note reads the new body";

    // An empty body is one chunk of nothing.
    ASSERT_EQ(g3_note_body_load_flat(from, nullptr, 0), 0);
    chunks.clear();
    ASSERT_TRUE(note_body_send_chunks(id_n(1).c_str(), record_chunk, &chunks));
    // A total of 0 still needs a chunk: with none at all, the receiver would not learn that the
    // body had been emptied.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].total, 0u);
}

TEST_F(NoteSyncTest, ChunksThatCouldWriteAnywhereOrLeaveHolesAreRefusedBeforeAnyFile)
{
    // From the content folder up to the root and down into the test's folder.
    const std::string outside = "../../../../../../../../../../.." + dir_.path() + "/escape";
    const uint64_t big = NOTE_BODY_MAX_BYTES + 1;
    struct Case {
        const char* name;
        std::string note_id;
        uint64_t first_offset;  // of the first chunk
        uint64_t total;
        bool gap;  // a second chunk that skips a byte
    };
    // In the first two rows the numbers are fine and the id is at fault; in the last three the
    // note exists and the numbers alone cause the refusal.
    const Case cases[] = {
        {"an id that is a path", outside, 0, 10, false},
        {"an id of no note", id_n(9), 0, 10, false},
        {"a total over 4 MiB", id_n(2), 0, big, false},
        {"a first chunk not at 0", id_n(2), 5, 10, false},
        {"a gap", id_n(2), 0, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true, so the check below also proves that a refused chunk sets the flag to false
        // and does not just leave it alone.
        bool finished = true;
        bool first = apply(c.note_id.c_str(), c.first_offset, c.total, "abcd", &finished);
        EXPECT_EQ(first, c.gap) << "only the gap case starts well";
        // The first chunk ended at 4, so starting at 5 leaves byte 4 unwritten. As 5 + 5 does
        // reach the total of 10, a check of the end alone would let the hole through.
        if (c.gap) EXPECT_FALSE(apply(c.note_id.c_str(), 5, c.total, "fghij", &finished));
        EXPECT_FALSE(finished);
        EXPECT_EQ(stored(id_n(2)), "old");
        std::vector<std::string> left = dir_file_names(dir_.file("content"));
        // A third name would be the temporary file of an unfinished transfer. In the gap case this
        // shows that the refusal also removes what the first chunk had begun.
        EXPECT_EQ(left.size(), 2u) << "only the two bodies: no temporary file, nothing outside";
        for (const std::string& f : dir_file_names(dir_.path()))
            EXPECT_NE(f.rfind("escape", 0), 0u) << "a file was made outside the content folder: " << f;
    }
    // After the gap the transfer is gone: a chunk at its old end starts nothing.
    bool finished = false;
    // Six bytes at 4 would be the right continuation and complete the ten, so only the loss of the
    // transfer can explain the refusal.
    EXPECT_FALSE(apply(id_n(2).c_str(), 4, 10, "efghij", &finished));
}

TEST_F(NoteSyncTest, ABodyThatStartsAgainFromZeroReplacesATransferItsSenderGaveUp)
{
    // A relayed body whose first sender left after one chunk: the host starts another body.
    const std::string half(NOTE_BODY_CHUNK_BYTES, 'h');
    bool finished = false;
    // One full chunk of 49,152 out of 100,000 leaves the transfer open, with a temporary file,
    // when the next chunk at offset 0 arrives.
    ASSERT_TRUE(apply(id_n(2).c_str(), 0, 100000, half, &finished));
    ASSERT_TRUE(apply(id_n(2).c_str(), 0, 5, "fresh", &finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(stored(id_n(2)), "fresh");
    EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 2u) << "the abandoned transfer's file went";
    // And a longer one, in two chunks.
    const std::string body = half + "tail";
    ASSERT_TRUE(apply(id_n(2).c_str(), 0, 100000, half, &finished));
    // The same bytes at the same offset as the call before; only the total differs, 49,156 against
    // 100,000. The new total has to be taken over, or the tail at 49,152 would not finish the
    // body.
    ASSERT_TRUE(apply(id_n(2).c_str(), 0, body.size(), half, &finished));
    ASSERT_TRUE(apply(id_n(2).c_str(), NOTE_BODY_CHUNK_BYTES, body.size(), "tail", &finished));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(stored(id_n(2)) == body);
}

// A global because the broadcast hook is a lambda without captures. The test clears it before use.
std::vector<std::vector<uint8_t>> g_relayed;

std::vector<uint8_t> chunk_frame(const std::string& sid, const std::string& nid, uint64_t off, uint64_t total,
                                 const std::string& bytes)
{
    // The type, the surface kind, two ids with a length byte each, offset, total, byte count and
    // bytes. The integers are copied in the machine's own byte order, which matches the wire,
    // lowest byte first, only on a little-endian machine.
    std::vector<uint8_t> f = {NET_MSG_NOTE_BODY_CHUNK, NOTE_SURFACE_MAP_GRID};
    f.push_back((uint8_t)sid.size());
    f.insert(f.end(), sid.begin(), sid.end());
    f.push_back((uint8_t)nid.size());
    f.insert(f.end(), nid.begin(), nid.end());
    f.insert(f.end(), (uint8_t*)&off, (uint8_t*)&off + 8);
    f.insert(f.end(), (uint8_t*)&total, (uint8_t*)&total + 8);
    uint32_t len = (uint32_t)bytes.size();
    f.insert(f.end(), (uint8_t*)&len, (uint8_t*)&len + 4);
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
}

TEST_F(NoteSyncTest, AHostAppliesAPeersChunksPassesThemOnAndDropsATransferWhenItsLinkEnds)
{
    // Comes first, so that state left by an earlier test does not mix with the rows and hooks set
    // below.
    net_testing_reset();
    notes_sync_register_rows();
    g_net_hooks.role = [] { return (int)NET_ROLE_HOST; };
    g_relayed.clear();
    g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* bytes, uint32_t len) {
        EXPECT_EQ(leave_out, 7u) << "not back to the sender";
        g_relayed.emplace_back(bytes, bytes + len);
    };
    // Splits a frame the way the dispatcher takes it: the first byte is the message type, the rest
    // is the payload, one byte shorter than the frame.
    auto deliver = [&](uint32_t conn, const std::vector<uint8_t>& f) {
        return net_app_dispatch_message(NET_ROLE_HOST, conn, f[0], f.data() + 1, (int32_t)f.size() - 1);
    };
    const std::string body = std::string(NOTE_BODY_CHUNK_BYTES, 'q') + "tail";
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(2), 0, body.size(), body.substr(0, NOTE_BODY_CHUNK_BYTES))), 0);
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(2), NOTE_BODY_CHUNK_BYTES, body.size(), "tail")), 0);
    EXPECT_TRUE(stored(id_n(2)) == body);
    ASSERT_EQ(g_relayed.size(), 2u);
    // Compared with a newly built frame, so passing a chunk on must not change a single byte of
    // it.
    EXPECT_TRUE(g_relayed[1] == chunk_frame(map_id, id_n(2), NOTE_BODY_CHUNK_BYTES, body.size(), "tail"));

    // Half a transfer, then the link ends: its temporary file goes with it.
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(1), 0, 10, "half")), 0);
    EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 3u);
    net_testing_peer_left(7, true);
    EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 2u);
    // Six bytes at 4 would complete the ten if the transfer were still open. The dispatcher
    // returns 0 all the same, as the message reads well and is just not applied. The three relayed
    // frames are the two of the first body and "half".
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(1), 4, 10, "rest!!")), 0);
    EXPECT_EQ(g_relayed.size(), 3u) << "a chunk of a dropped transfer is not passed on";
    g_net_hooks = {};
    net_testing_reset();
}

// The item a host sends for the note, applied as the host (is_client 0) or a participant.
bool apply_item(const NetFakeItem& it, uint8_t is_client, const std::string& scope, const std::string& entity,
                uint8_t op)
{
    // A fresh reader over the recorded bytes, so one item can be applied more than once, and under
    // a scope, id or op other than the one it was sent with.
    NetRb rb;
    net_rb_init(&rb, it.blob.data(), it.blob.size());
    return note_mut_apply(is_client, scope.c_str(), op, entity.c_str(), &rb);
}

TEST_F(NoteSyncTest, ANotesFieldsTravelAsOneItemAndRebuildTheNoteOnTheOtherSide)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // The four colours differ from one another, and so do the two text sizes, so a swapped pair in
    // the blob would show after the round trip.
    g3_note_set_style(from, 0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u, 1, 18.5f, 11.0f, 1);
    from->title = create_text_from_char_string("Plan \xc3\xa9");
    from->z_rank = 3;
    // A copy, because note_remove takes the original away below and the checks still need the
    // values that were sent.
    const Note sent = *from;
    note_mut_send(from);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem it = g_net_fakes.items[0];
    EXPECT_TRUE(it.broadcast);
    EXPECT_EQ(it.kind, NET_KIND_NOTE);
    EXPECT_EQ(it.op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(it.scope, map_id);
    EXPECT_EQ(it.entity_id, id_n(1));
    // The fixed 48 bytes are the surface kind 1, four floats 16, four colours 16, bold 1, two
    // sizes 8, collapsed 1, z_rank 4 and the title's length byte 1. The title adds 7, as its last
    // letter takes two bytes in UTF-8.
    EXPECT_EQ(it.blob.size(), 48u + 7u);

    // Gone, then brought back whole by the item, and saved.
    ASSERT_TRUE(note_remove(&surf, id_n(1).c_str()));
    ASSERT_TRUE(apply_item(it, 0, map_id, id_n(1), NET_MUT_OP_UPSERT));
    const Note* back = note_get(&surf, id_n(1).c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->wx, sent.wx);
    EXPECT_EQ(back->wy, sent.wy);
    EXPECT_EQ(back->ww, sent.ww);
    EXPECT_EQ(back->wh, sent.wh);
    EXPECT_EQ(back->border_color, sent.border_color);
    EXPECT_EQ(back->bg_color, sent.bg_color);
    EXPECT_EQ(back->title_text_color, sent.title_text_color);
    EXPECT_EQ(back->body_text_color, sent.body_text_color);
    EXPECT_EQ(back->title_bold, 1);
    EXPECT_EQ(back->title_text_size, sent.title_text_size);
    EXPECT_EQ(back->body_text_size, sent.body_text_size);
    EXPECT_EQ(back->collapsed, 1);
    EXPECT_EQ(back->z_rank, 3u);
    EXPECT_TRUE(text_equals(&back->title, &sent.title));
    Note rows[NOTES_PER_SURFACE_MAX];
    uint32_t count = 0;
    ASSERT_EQ(db_notes_load_for_surface(db_, NOTE_SURFACE_MAP_GRID, map_id.c_str(), rows, &count, 64), 0);
    ASSERT_EQ(count, 2u);
    // Picked by id, so the check does not rely on the order in which the rows are loaded.
    const Note& row = uuid_equals(rows[0].id, id_n(1).c_str()) ? rows[0] : rows[1];
    EXPECT_EQ(row.z_rank, 3u) << "the row holds the received fields";
    EXPECT_EQ(row.bg_color, sent.bg_color);

    // A DELETE carries the surface kind and removes the note.
    note_mut_send_delete(back);
    ASSERT_EQ(g_net_fakes.items.size(), 2u);
    // One byte is enough here because the map and the note's id travel beside the blob, as scope
    // and entity_id.
    EXPECT_EQ(g_net_fakes.items[1].blob, std::vector<uint8_t>{NOTE_SURFACE_MAP_GRID});
    ASSERT_TRUE(apply_item(g_net_fakes.items[1], 0, map_id, id_n(1), NET_MUT_OP_DELETE));
    EXPECT_EQ(note_get(&surf, id_n(1).c_str()), nullptr);

    // A participant sends only while it views the host's workspace, and then to the host.
    g_net_fakes.role = NET_ROLE_CLIENT;
    // Being joined is not enough: while it looks at its own workspace, a participant's edits
    // concern its own notes, so the count stays at 2.
    note_mut_send(to);
    EXPECT_EQ(g_net_fakes.items.size(), 2u);
    ctx->viewing_host_workspace = 1;
    note_mut_send(to);
    ASSERT_EQ(g_net_fakes.items.size(), 3u);
    EXPECT_FALSE(g_net_fakes.items[2].broadcast);
}

TEST_F(NoteSyncTest, AHostRefusesItemsItCouldNotHoldAndAParticipantIgnoresThem)
{
    // A note of another map: its body file is named by the same id.
    Map* other = new_map(ctx, ws.c_str());
    NoteSurfaceRef other_surf;
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, other->id, false, &other_surf));
    // This note brings a third body file, hence the 3 in the checks after each refusal.
    ASSERT_NE(note_add(&other_surf, id_n(3).c_str(), 0, 0, 10, 10), nullptr);
    g_net_fakes.role = NET_ROLE_HOST;
    note_mut_send(to);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem good = g_net_fakes.items[0];
    // Overwrites four bytes of a good blob, so a case breaks one field and nothing else. Offsets
    // follow the blob's order: kind at 0, x at 1, y at 5, width at 9, height at 13, four colours
    // from 17, bold at 33, title size at 34.
    auto with_f32 = [&](size_t at, float v) {
        NetFakeItem it = good;
        memcpy(&it.blob[at], &v, 4);
        return it;
    };
    NetFakeItem short_blob = good;
    // 20 bytes end inside the first colour, which takes 17 to 20: position and size can still be
    // read, the rest cannot.
    short_blob.blob.resize(20);
    struct Case {
        const char* name;
        NetFakeItem item;
        std::string scope, entity;
        uint8_t op;
    };
    // No note has id_n(5), so accepting one of its rows would add a note. The rows with id_n(2)
    // name a note that is there and has to survive.
    const Case cases[] = {
        {"an id that is a path", good, map_id, "../../../../tmp/x", NET_MUT_OP_UPSERT},
        {"an unknown surface", good, id_n(8), id_n(5), NET_MUT_OP_UPSERT},
        {"a width not finite", with_f32(9, NAN), map_id, id_n(5), NET_MUT_OP_UPSERT},
        {"an empty height", with_f32(13, 0.0f), map_id, id_n(5), NET_MUT_OP_UPSERT},
        {"a negative text size", with_f32(34, -1.0f), map_id, id_n(5), NET_MUT_OP_UPSERT},
        {"the id of another surface's note", good, map_id, id_n(3), NET_MUT_OP_UPSERT},
        {"a short blob", short_blob, map_id, id_n(5), NET_MUT_OP_UPSERT},
        {"an unknown op", good, map_id, id_n(2), 2},
        {"a delete on an unknown surface", good, id_n(8), id_n(2), NET_MUT_OP_DELETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply_item(c.item, 0, c.scope, c.entity, c.op));
        EXPECT_EQ(*surf.count, 2u);
        EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 3u) << "no body file made";
    }
    // The refused item carried the width 40 of `to`; a width still at 10 shows that it was not
    // written onto the other map's note.
    EXPECT_EQ(note_get(&other_surf, id_n(3).c_str())->ww, 10.0f);
    // A participant whose mirror lacks the surface lets the item pass without change.
    EXPECT_TRUE(apply_item(good, 1, map_id, id_n(5), NET_MUT_OP_UPSERT));
    EXPECT_EQ(*surf.count, 2u);
}

// ---- Note messages through the dispatcher -----------------------------------------------------

struct SentFrame {
    uint32_t conn;  // the receiver, or for a broadcast the connection left out
    bool broadcast;
    std::vector<uint8_t> bytes;
};
std::vector<SentFrame> g_sent;
// The time the notes see. It moves only when a test sets it, so the 500 ms settle can be checked
// to the millisecond without waiting.
uint64_t g_clock_ms = 1000;
// The delays, in seconds, asked for through request_frame_in, newest last.
std::vector<double> g_frame_asks;

// Two different numbers, so a recorded frame shows whether it was meant for the host or concerns
// the peer.
enum { HOST_LINK = 9, PEER = 7 };

// Reads a 172 or 173: the head and the ops, inserted texts copied out.
struct OpsMsg {
    uint8_t kind = 0, surface_kind = 0;
    std::string sid, nid;
    struct Op {
        uint32_t pos, del;
        std::string ins;
    };
    std::vector<Op> ops;
};
// Undoes ops_frame from the type byte on. No limit is applied while reading; the closing check,
// that the reader is still ok with nothing left, catches a short frame as well as stray bytes.
OpsMsg read_ops(const std::vector<uint8_t>& f)
{
    OpsMsg m;
    NetRb rb;
    net_rb_init(&rb, f.data(), f.size());
    char sid[64], nid[64];
    uint16_t n = 0;
    net_rb_u8(&rb, &m.kind);
    net_rb_u8(&rb, &m.surface_kind);
    net_rb_str8(&rb, sid, sizeof sid);
    net_rb_str8(&rb, nid, sizeof nid);
    net_rb_u16(&rb, &n);
    m.sid = sid, m.nid = nid;
    for (uint16_t i = 0; i < n; i++) {
        uint32_t pos = 0, del = 0, ins = 0;
        net_rb_u32(&rb, &pos);
        net_rb_u32(&rb, &del);
        net_rb_u32(&rb, &ins);
        std::string text(ins, '\0');
        net_rb_bytes(&rb, text.data(), ins);
        m.ops.push_back({pos, del, text});
    }
    EXPECT_TRUE(rb.ok && net_rb_remaining(&rb) == 0) << "the frame reads whole";
    return m;
}

// Applies no limits of its own: 65 ops, an insert of 16,385 bytes or a path as an id are written
// as given, so that the receiver's refusals can be tested.
std::vector<uint8_t> ops_frame(uint8_t kind, uint8_t surface_kind, const std::string& sid, const std::string& nid,
                               const std::vector<OpsMsg::Op>& ops)
{
    std::vector<uint8_t> buf(NET_MSG_BUF_MAX);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_u8(&wb, kind);
    net_wb_u8(&wb, surface_kind);
    net_wb_str8(&wb, sid.c_str());
    net_wb_str8(&wb, nid.c_str());
    net_wb_u16(&wb, (uint16_t)ops.size());
    for (const OpsMsg::Op& op : ops) {
        net_wb_u32(&wb, op.pos);
        net_wb_u32(&wb, op.del);
        net_wb_u32(&wb, (uint32_t)op.ins.size());
        net_wb_bytes(&wb, op.ins.data(), op.ins.size());
    }
    buf.resize(wb.pos);
    return buf;
}

class NoteMessagesTest : public NoteSyncTest {
protected:
    void SetUp() override
    {
        NoteSyncTest::SetUp();
        net_testing_reset();
        notes_sync_register_rows();
        g_sent.clear();
        g_frame_asks.clear();
        g_clock_ms = 1000;
        notes_testing_set_clock([] { return g_clock_ms; });
        g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* b, uint32_t len) {
            g_sent.push_back({leave_out, true, std::vector<uint8_t>(b, b + len)});
        };
        // Serves the host's direct sends and the participant's sends alike; the connection number
        // tells them apart. It reports success, so a sender goes on to its end.
        auto to_one = [](uint32_t conn, const uint8_t* b, uint32_t len) {
            g_sent.push_back({conn, false, std::vector<uint8_t>(b, b + len)});
            return true;
        };
        g_net_hooks.host_send_bytes = to_one;
        g_net_hooks.send_reliable = to_one;
        g_net_hooks.host_connection = [] { return (uint32_t)HOST_LINK; };
        // The current set is read, one member changed and the whole put back, so the other hooks
        // stay as the fixture set them.
        G3Hooks h = g3_hooks();
        h.request_frame_in = [](double s) { g_frame_asks.push_back(s); };
        g3_set_hooks(&h);
        net_entity_registry_testing_reset();
        notes_sync_register();
        // The participant's mirror: one host workspace with one note on its node graph.
        Workspace w = {};
        uuid_set(w.id, mirror_ws.c_str());
        arrput(ctx->host_workspaces, w);
        // The true makes this look in host_workspaces, so the workspace has to be in that array
        // before the call.
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_WORKSPACE, mirror_ws.c_str(), true, &mirror));
        mirrored = note_add(&mirror, id_n(20).c_str(), 0, 0, 30, 30);
        ASSERT_NE(mirrored, nullptr);
    }
    void TearDown() override
    {
        note_pending_clear_all();
        notes_testing_set_clock(nullptr);
        g_note_sync_hooks = {};
        net_entity_registry_testing_reset();
        net_testing_reset();
        arena_free(&ctx->frame_arena);  // a participant's leave makes its first workspace current
        NoteSyncTest::TearDown();
    }
    // Sets the fake role as well, so code that asks for the role agrees with what the dispatcher
    // was told. The role stays set afterwards, and later edits in the same test run under it.
    int deliver(int role, uint32_t conn, const std::vector<uint8_t>& f)
    {
        g_net_fakes.role = role;
        return net_app_dispatch_message(role, conn, f[0], f.data() + 1, (int32_t)f.size() - 1);
    }
    // Reads the note in memory, where stored() reads the disk. The buffer holds the largest body
    // allowed and is then cut to the real length.
    std::string body_of(Note* n)
    {
        std::string out(NOTE_BODY_MAX_BYTES, '\0');
        uint32_t len = 0;
        EXPECT_EQ(g3_note_body_flatten(n, (uint8_t*)out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }
    std::string mirror_ws = test_uuid("7e7e7e7e", 1);
    NoteSurfaceRef mirror = {};
    Note* mirrored = nullptr;
};

TEST_F(NoteMessagesTest, FiveTypedCharactersSettleIntoOneMessageHalfASecondAfterTheLast)
{
    struct Case {
        const char* name;
        int role;
        uint8_t expect_kind;
    };
    const Case cases[] = {{"host", NET_ROLE_HOST, NET_MSG_NOTE_BODY_OPS},
                          {"participant", NET_ROLE_CLIENT, NET_MSG_NOTE_BODY_OPS_REQ}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_net_fakes.role = c.role;
        ctx->viewing_host_workspace = c.role == NET_ROLE_CLIENT;
        // The host types into its own map's note and the participant into a mirrored one, since a
        // participant's edits are sent only for the host's workspace.
        Note* n = c.role == NET_ROLE_HOST ? from : mirrored;
        ASSERT_EQ(g3_note_body_load_flat(n, nullptr, 0), 0);
        // Writes the empty body out, so the check ahead of the settle has a known file content to
        // compare with.
        ASSERT_EQ(piece_chain_store_ensure_durable(n->id), 0);
        g_sent.clear();
        g_frame_asks.clear();
        const char* typed = "hello";
        for (int i = 0; i < 5; i++) {
            // Edits fall at 1000, 1100 and so on to 1400 ms. Each gap is under 500 ms, so each
            // edit puts the settle off again, in the end to 1900. The second case can go back to
            // 1000 because the first leaves no queue behind.
            g_clock_ms = 1000 + 100 * (uint64_t)i;
            ASSERT_EQ(g3_note_body_insert(n, (uint32_t)i, (const uint8_t*)typed + i, 1), 0);
            note_tick_all_surfaces();
        }
        g_clock_ms = 1400 + 499;
        note_tick_all_surfaces();
        EXPECT_TRUE(g_sent.empty()) << "nothing before 500 ms without an edit";
        ASSERT_FALSE(g_frame_asks.empty()) << "an idle loop is woken for the settle";
        // At 1899 one millisecond is left, so the wake-up asked for is about 0.001 s; the extra
        // 0.0001 allows for rounding.
        EXPECT_LE(g_frame_asks.back(), 0.0011);
        if (c.role == NET_ROLE_HOST)
            EXPECT_EQ(stored(n->id), "") << "not saved before the settle";
        g_clock_ms = 1400 + 500;
        note_tick_all_surfaces();
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].broadcast, c.role == NET_ROLE_HOST);
        if (c.role == NET_ROLE_CLIENT) EXPECT_EQ(g_sent[0].conn, (uint32_t)HOST_LINK);
        OpsMsg m = read_ops(g_sent[0].bytes);
        EXPECT_EQ(m.kind, c.expect_kind);
        EXPECT_EQ(m.nid, n->id);
        EXPECT_EQ(m.sid, n->surface_id);
        // The keystrokes are not merged into one insert of "hello": there are five ops, at
        // positions 0 to 4, with one letter each.
        ASSERT_EQ(m.ops.size(), 5u);
        for (uint32_t i = 0; i < 5; i++) {
            EXPECT_EQ(m.ops[i].pos, i);
            EXPECT_EQ(m.ops[i].del, 0u);
            EXPECT_EQ(m.ops[i].ins, std::string(1, typed[i]));
        }
        if (c.role == NET_ROLE_HOST) EXPECT_EQ(stored(n->id), "hello") << "the host saves at the settle";
        EXPECT_EQ(note_pending_get(n->id), nullptr);
        note_tick_all_surfaces();
        EXPECT_EQ(g_sent.size(), 1u) << "sent once";
    }
}

TEST_F(NoteMessagesTest, TheSixtyFifthEditSendsTheFirstSixtyFourAtOnce)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // No tick runs in this test, so the insert that finds the queue full has to send it by itself.
    // The body starts empty, so i is its end at each step.
    for (uint32_t i = 0; i < 65; i++) ASSERT_EQ(g3_note_body_insert(from, i, (const uint8_t*)"x", 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(read_ops(g_sent[0].bytes).ops.size(), 64u);
    const NotePending* p = note_pending_get(from->id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->op_count, 1u) << "the 65th starts a new queue";
    // Position 64 proves that the op left in the queue is the newest edit and not the first.
    EXPECT_EQ(p->ops[0].pos, 64u);
}

TEST_F(NoteMessagesTest, APeersEditsApplyInOrderUpToOneOutsideTheBodyAndTheHostPassesThemOn)
{
    // "old": insert at 3, delete the 'o', then an insert past the end ends the message.
    std::vector<OpsMsg::Op> ops = {{3, 0, "er"}, {0, 1, ""}, {99, 0, "x"}, {0, 0, "never"}};
    auto frame = ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, NOTE_SURFACE_MAP_GRID, map_id, id_n(2), ops);
    // "old" becomes "older", then "lder". Position 99 is outside those four bytes, so the host
    // stops there and does not reach "never", though that would fit. The two edits already made
    // are kept.
    EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, frame), 0);
    EXPECT_EQ(body_of(to), "lder");
    EXPECT_EQ(stored(id_n(2)), "lder") << "saved";
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_TRUE(g_sent[0].broadcast);
    EXPECT_EQ(g_sent[0].conn, (uint32_t)PEER) << "not back to the sender";
    OpsMsg fwd = read_ops(g_sent[0].bytes);
    EXPECT_EQ(fwd.kind, NET_MSG_NOTE_BODY_OPS);
    EXPECT_EQ(fwd.ops.size(), 2u) << "only what was applied";

    // A participant skips the edit that does not fit and applies the rest.
    ASSERT_EQ(g3_note_body_load_flat(mirrored, (const uint8_t*)"ab", 2), 0);
    auto to_mirror = ops_frame(NET_MSG_NOTE_BODY_OPS, NOTE_SURFACE_WORKSPACE, mirror_ws, id_n(20),
                               {{5, 1, "zz"}, {2, 0, "c"}, {0, 3, ""}, {0, 0, "d"}});
    // The edit at 5 is outside "ab" and skipped; "c" then gives "abc", deleting three leaves
    // nothing, and "d" remains. Had the participant stopped at the misfit as the host does, the
    // body would still be "ab".
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, to_mirror), 0);
    EXPECT_EQ(body_of(mirrored), "d");
    EXPECT_EQ(g_sent.size(), 1u) << "a participant passes nothing on";

    // Messages that do not read apply nothing; an unknown note changes nothing.
    std::string big(16385, 'b');
    auto truncated = ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, NOTE_SURFACE_MAP_GRID, map_id, id_n(2), {{0, 0, "a"}});
    // Takes away the last byte of the inserted text, so the length ahead of it promises one byte
    // more than the frame has.
    truncated.pop_back();
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int result;
    };
    std::vector<OpsMsg::Op> many(65, OpsMsg::Op{0, 0, "a"});
    // The first four break a limit or end early and give NET_ERR_DECODE. The last two read well
    // and only name no note, which gives 0: an id the host does not hold is not a malformed
    // message.
    const Case cases[] = {
        {"no ops", ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, 0, map_id, id_n(2), {}), NET_ERR_DECODE},
        {"65 ops", ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, 0, map_id, id_n(2), many), NET_ERR_DECODE},
        {"an insert over 16 KiB", ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, 0, map_id, id_n(2), {{0, 0, big}}),
         NET_ERR_DECODE},
        {"cut short", truncated, NET_ERR_DECODE},
        {"an unknown note", ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, 0, map_id, id_n(9), {{0, 0, "a"}}), 0},
        {"a path for an id", ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, 0, map_id, "../../x", {{0, 0, "a"}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, c.frame), c.result);
        EXPECT_EQ(body_of(to), "lder");
        EXPECT_EQ(g_sent.size(), 1u);
    }
}

// One note-add record as the host writes it, with a surface id of the given text.
void write_record(NetWb* wb, uint8_t kind, const std::string& sid, const std::string& nid, float w)
{
    // The field order is that of the note item's blob, with the two ids put in after the kind. The
    // second colour is the background. The width is a parameter so that a test can send one that
    // must be refused.
    net_wb_u8(wb, kind);
    net_wb_str8(wb, sid.c_str());
    net_wb_str8(wb, nid.c_str());
    for (float v : {1.0f, 2.0f, w, 20.0f}) net_wb_f32(wb, v);
    for (uint32_t c : {1u, 2u, 3u, 4u}) net_wb_u32(wb, c);
    net_wb_u8(wb, 1);
    net_wb_f32(wb, 14.0f);
    net_wb_f32(wb, 12.0f);
    net_wb_u8(wb, 0);
    net_wb_i32(wb, 0);
    net_wb_str8(wb, "title");
}

// A blank entry in sids takes ws, so a test spells out only the odd one. Ids count up from
// first_id: ten records from 30 are 30 to 39.
std::vector<uint8_t> add_bulk(const std::vector<std::string>& sids, const std::string& ws, int first_id)
{
    std::vector<uint8_t> buf(NET_MSG_BUF_MAX);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_u8(&wb, NET_MSG_NOTE_ADD_BULK);
    net_wb_u16(&wb, (uint16_t)sids.size());
    for (size_t i = 0; i < sids.size(); i++)
        write_record(&wb, NOTE_SURFACE_WORKSPACE, sids[i].empty() ? ws : sids[i], id_n(first_id + (int)i), 10.0f);
    buf.resize(wb.pos);
    return buf;
}

TEST_F(NoteMessagesTest, NoteRecordsReachTheMirrorAndABadTenthRecordAppliesNone)
{
    std::vector<std::string> sids(10);
    sids[9] = std::string(64, 'a');
    // Nine records are good, and the tenth has a 64-character surface id that does not decode. The
    // count staying at 1, the fixture's own note, shows that the message is read to its end before
    // any record is applied.
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, add_bulk(sids, mirror_ws, 30)), NET_ERR_DECODE);
    EXPECT_EQ(*mirror.count, 1u) << "none of the nine good records";

    sids[9] = test_uuid("00000000", 77);  // a surface the mirror lacks: skipped alone
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, add_bulk(sids, mirror_ws, 30)), 0);
    // The fixture's note and the records 30 to 38. Record 39 has a surface id that reads well but
    // is not in the mirror, so it costs only itself.
    EXPECT_EQ(*mirror.count, 10u);
    const Note* n = note_get(&mirror, id_n(31).c_str());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->bg_color, 2u);
    EXPECT_EQ(n->title_bold, 1);
    EXPECT_EQ(std::string(n->title.buffer), "title");

    // One record (229) updates a mirrored note; one that could not be held is skipped.
    auto one = [&](const std::string& nid, float w) {
        return net_loop_frame(NET_MSG_NOTE_ADD, [&](NetWb* wb) {
            write_record(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, nid, w);
        });
    };
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, one(id_n(20), 55.0f)), 0);
    EXPECT_EQ(mirrored->ww, 55.0f);
    // NAN is still four readable bytes, and the path below is a readable string, so both messages
    // return 0: what is refused is the record's content, not the message.
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, one(id_n(40), NAN)), 0);
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, one("../../../x", 5.0f)), 0);
    EXPECT_EQ(*mirror.count, 10u);
    EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, one(id_n(41), 5.0f)), NET_ERR_NOT_HANDLED) << "host to participant only";
}

// The part that the whole-body messages share. The caller first writes whatever its message puts
// ahead of it, such as a correlation id, a status or a count.
void write_body(NetWb* wb, uint8_t kind, const std::string& sid, const std::string& nid, const std::string& body)
{
    net_wb_u8(wb, kind);
    net_wb_str8(wb, sid.c_str());
    net_wb_str8(wb, nid.c_str());
    net_wb_u32(wb, (uint32_t)body.size());
    net_wb_bytes(wb, body.data(), body.size());
}

TEST_F(NoteMessagesTest, WholeBodiesReplaceNotesAndTheHostAnswersWhatItStored)
{
    // 237: stored, saved, answered with the record, streamed to the others in chunks.
    auto req = [&](uint32_t corr, const std::string& nid, const std::string& body) {
        return net_loop_frame(NET_MSG_NOTE_BODY_REQ, [&](NetWb* wb) {
            net_wb_u32(wb, corr);
            write_body(wb, NOTE_SURFACE_MAP_GRID, map_id, nid, body);
        });
    };
    EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, req(5, id_n(2), "brand new")), 0);
    EXPECT_EQ(stored(id_n(2)), "brand new");
    // The chunk for the others goes out first, then the answer. The sender is left out of the
    // broadcast, as the answer already carries the stored body.
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_TRUE(g_sent[0].broadcast && g_sent[0].conn == (uint32_t)PEER);
    EXPECT_EQ(g_sent[0].bytes[0], NET_MSG_NOTE_BODY_CHUNK);
    EXPECT_FALSE(g_sent[1].broadcast);
    std::vector<uint8_t> ok_resp = net_loop_frame(NET_MSG_NOTE_BODY_RESP, [&](NetWb* wb) {
        net_wb_u32(wb, 5);
        net_wb_u8(wb, 0);
        write_body(wb, NOTE_SURFACE_MAP_GRID, map_id, id_n(2), "brand new");
    });
    EXPECT_TRUE(g_sent[1].bytes == ok_resp);
    // An unknown note gets the six-byte refusal; a zero correlation id no answer.
    EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, req(6, id_n(9), "x")), 0);
    ASSERT_EQ(g_sent.size(), 3u);
    // The type, the correlation id 6 in four bytes with the lowest first, and a status that is not
    // zero. No body follows.
    EXPECT_TRUE(g_sent[2].bytes == (std::vector<uint8_t>{NET_MSG_NOTE_BODY_RESP, 6, 0, 0, 0, 8}));
    EXPECT_EQ(deliver(NET_ROLE_HOST, PEER, req(0, id_n(2), "x")), NET_ERR_DECODE);
    EXPECT_EQ(g_sent.size(), 3u);

    // 238 and an answered 239 replace the mirrored body; 171 reads whole first.
    auto body = [&](const std::string& text) {
        return net_loop_frame(NET_MSG_NOTE_BODY,
                        [&](NetWb* wb) { write_body(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, id_n(20), text); });
    };
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, body("from host")), 0);
    EXPECT_EQ(body_of(mirrored), "from host");
    // Makes 44 a waiting request. An answer is applied only while its correlation id is waiting,
    // and the first one uses it up.
    ASSERT_EQ(g3_client_pending_park(44, 52, nullptr, 0), 0);
    std::vector<uint8_t> resp = ok_resp;
    resp = net_loop_frame(NET_MSG_NOTE_BODY_RESP, [&](NetWb* wb) {
        net_wb_u32(wb, 44);
        net_wb_u8(wb, 0);
        write_body(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, id_n(20), "answered");
    });
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, resp), 0);
    EXPECT_EQ(body_of(mirrored), "answered");
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, resp), 0) << "a second answer finds no request";
    auto bulk = [&](std::vector<std::string> bodies) {
        return net_loop_frame(NET_MSG_NOTE_BODY_BULK, [&](NetWb* wb) {
            net_wb_u16(wb, (uint16_t)bodies.size());
            for (const std::string& b : bodies) write_body(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, id_n(20), b);
        });
    };
    // Each body is one byte over 15 KiB, so the four are 4 bytes over 60 KiB. "answered" staying
    // in place shows that none was applied before the refusal.
    std::vector<std::string> four(4, std::string(15361, 'k'));  // 61,444 bytes together
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, bulk(four)), NET_ERR_DECODE);
    EXPECT_EQ(body_of(mirrored), "answered");
    // Both bodies name the same note, so the order inside the message decides and the last one
    // stays.
    EXPECT_EQ(deliver(NET_ROLE_CLIENT, 0, bulk({"one", "two"})), 0);
    EXPECT_EQ(body_of(mirrored), "two");
}

// Every install carries the demo with the same note ids: a host's note may have the id of one of
// the participant's own. The mirror holds it all the same, with a body of its own, and nothing of
// either reaches the other: not the host's body or edits, nor the participant's leaving.
TEST_F(NoteMessagesTest, AHostsNoteWithTheIdOfAParticipantsOwnNoteIsMirroredWithABodyOfItsOwn)
{
    notes_register_hooks();
    const std::string shared = id_n(2);  // the participant's own `to`, body "old" on disk
    auto add = net_loop_frame(NET_MSG_NOTE_ADD, [&](NetWb* wb) {
        write_record(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, shared, 10.0f);
    });
    ASSERT_EQ(deliver(NET_ROLE_CLIENT, 0, add), 0);
    // Looked up on the mirror's surface, because the id alone fits two notes here.
    Note* host_note = note_get(&mirror, shared.c_str());
    ASSERT_NE(host_note, nullptr) << "the mirror holds the host's note";
    EXPECT_EQ(body_of(host_note), "") << "not the participant's body";
    // The body in chunks, then whole, then an edit: each reaches the mirror alone.
    auto chunk = [&](uint64_t off, uint64_t total, const std::string& bytes) {
        return net_loop_frame(NET_MSG_NOTE_BODY_CHUNK, [&](NetWb* wb) {
            net_wb_u8(wb, NOTE_SURFACE_WORKSPACE);
            net_wb_str8(wb, mirror_ws.c_str());
            net_wb_str8(wb, shared.c_str());
            net_wb_u64(wb, off);
            net_wb_u64(wb, total);
            net_wb_u32(wb, (uint32_t)bytes.size());
            net_wb_bytes(wb, bytes.data(), bytes.size());
        });
    };
    ASSERT_EQ(deliver(NET_ROLE_CLIENT, 0, chunk(0, 9, "host ")), 0);
    ASSERT_EQ(deliver(NET_ROLE_CLIENT, 0, chunk(5, 9, "text")), 0);
    EXPECT_EQ(body_of(host_note), "host text");
    EXPECT_EQ(body_of(to), "old");
    EXPECT_EQ(stored(shared), "old");
    // The mirrored body lies in content/session/ and the participant's own in content/, so the
    // same id gives two files that do not collide.
    EXPECT_EQ(read_file(dir_.file("content/session/" + shared + ".bin")), "host text");
    auto body = net_loop_frame(NET_MSG_NOTE_BODY, [&](NetWb* wb) {
        write_body(wb, NOTE_SURFACE_WORKSPACE, mirror_ws, shared, "whole");
    });
    ASSERT_EQ(deliver(NET_ROLE_CLIENT, 0, body), 0);
    ASSERT_EQ(deliver(NET_ROLE_CLIENT, 0,
                      ops_frame(NET_MSG_NOTE_BODY_OPS, NOTE_SURFACE_WORKSPACE, mirror_ws, shared, {{5, 0, "!"}})),
              0);
    EXPECT_EQ(body_of(host_note), "whole!");
    EXPECT_EQ(body_of(to), "old");
    // The participant's own edit of its own note stays its own.
    ASSERT_EQ(g3_note_body_insert(to, 3, (const uint8_t*)"er", 2), 0);
    EXPECT_EQ(body_of(host_note), "whole!");
    // Leaving drops the mirror's bodies and keeps the participant's.
    net_testing_peer_left(HOST_LINK, false);
    EXPECT_EQ(arrlen(ctx->host_workspaces), 0);
    EXPECT_EQ(body_of(to), "older");
    EXPECT_EQ(dir_file_names(dir_.file("content/session")), std::vector<std::string>{}) << "the mirror's bodies go";
    g_notes_hooks = {};
}

TEST_F(NoteMessagesTest, AJoiningPeerGetsEveryNoteInBatchesOf150ThenTheBodiesThatAreNotEmpty)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // 2 notes on the first map, 3 more maps of 60: 182 records, two non-empty bodies.
    for (int m = 0; m < 3; m++) {
        Map* more = new_map(ctx, ws.c_str());
        NoteSurfaceRef s;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, more->id, false, &s));
        // The ids run from 100 to 279 without a repeat. These notes stay empty, so they add
        // records to the replay but no body chunks.
        for (int i = 0; i < 60; i++) ASSERT_NE(note_add(&s, id_n(100 + m * 60 + i).c_str(), 0, 0, 5, 5), nullptr);
    }
    std::string big(60000, 'z');
    // 60,000 bytes are 49,152 and 10,848, hence two chunks.
    ASSERT_EQ(g3_note_body_load_flat(from, (const uint8_t*)big.data(), (uint32_t)big.size()), 0);
    ASSERT_TRUE(net_host_send_workspace_notes(PEER));
    std::vector<uint8_t> kinds;
    for (const SentFrame& f : g_sent) {
        EXPECT_FALSE(f.broadcast);
        EXPECT_EQ(f.conn, (uint32_t)PEER);
        kinds.push_back(f.bytes[0]);
    }
    std::vector<uint8_t> want = {NET_MSG_NOTE_ADD_BULK, NET_MSG_NOTE_ADD_BULK, NET_MSG_NOTE_BODY_CHUNK,
                                 NET_MSG_NOTE_BODY_CHUNK, NET_MSG_NOTE_BODY_CHUNK};
    // The records have to go ahead of the bodies, since a chunk for a note that the receiver does
    // not hold is refused.
    ASSERT_EQ(kinds, want) << "records, then 60,000 bytes in two chunks and 'old' in one";
    // The record count is the 16-bit number after the type byte, lowest byte first. A batch of 150
    // leaves 32 of the 182 for the second.
    EXPECT_EQ(g_sent[0].bytes[1] | g_sent[0].bytes[2] << 8, 150);
    EXPECT_EQ(g_sent[1].bytes[1] | g_sent[1].bytes[2] << 8, 32);

    // A failed send ends the replay there and says so.
    g_sent.clear();
    std::vector<std::string> status;
    static std::vector<std::string>* s_status;
    // The status hook cannot capture, so it reaches the local vector through this static pointer,
    // which is good only while this test runs.
    s_status = &status;
    g_net_hooks.status_set = [](const char* text) { s_status->push_back(text); };
    g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t*, uint32_t) { return false; };
    EXPECT_FALSE(net_host_send_workspace_notes(PEER));
    // With each send failing, a single status line shows that the replay gave up at the first
    // failure and did not go on to the other messages.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], "host: note replay to conn 7 incomplete");
}

TEST_F(NoteMessagesTest, AParticipantEditingItsOwnNotesWhileJoinedSendsAndSavesNothing)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 0;
    // Makes sure there is a file, so `before` is real content and an equal result later means that
    // nothing was written.
    ASSERT_EQ(piece_chain_store_ensure_durable(from->id), 0);
    const std::string before = stored(from->id);
    ASSERT_EQ(g3_note_body_insert(from, 0, (const uint8_t*)"mine", 4), 0);
    g_clock_ms += 500;
    note_tick_all_surfaces();
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(note_pending_get(from->id), nullptr) << "the queue is dropped";
    EXPECT_EQ(stored(from->id), before) << "a participant saves nothing";
}

TEST_F(NoteMessagesTest, AParticipantThatLeavesDropsItsUnsentEdits)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    ASSERT_EQ(g3_note_body_insert(mirrored, 0, (const uint8_t*)"a", 1), 0);
    ASSERT_NE(note_pending_get(mirrored->id), nullptr);
    // Both calls name the same connection and differ only in the flag: true is a link that ended
    // on the host's side, false is this participant's own leaving.
    net_testing_peer_left(HOST_LINK, true);
    EXPECT_NE(note_pending_get(mirrored->id), nullptr) << "a host's link ending is not this side leaving";
    net_testing_peer_left(HOST_LINK, false);
    EXPECT_EQ(note_pending_get(mirrored->id), nullptr);
    // Twice the settle time, so a queue that had survived the leave would be sent by this tick.
    g_clock_ms += 1000;
    note_tick_all_surfaces();
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(NoteMessagesTest, SeededMutatedNoteMessagesInBothRolesStopNothingAndLeaveNoStrayFile)
{
    net_notes_fuzz_setup(ctx);
    const std::string escaped = "/tmp/note";
    ASSERT_NE(access(escaped.c_str(), F_OK), 0) << "a file from elsewhere is in the way";
    for (uint32_t seed = 1; seed <= 64; seed++) {
        SCOPED_TRACE(seed);
        // A seed gives a fixed run of 300 steps, and the trace names it on failure. The setup is
        // not repeated, so state carries over from seed to seed, and a failure at 40 may need the
        // seeds before it.
        FuzzRng in{seed};
        for (int step = 0; step < 300; step++) net_notes_fuzz_step(in);
        EXPECT_EQ(net_notes_fuzz_stray(dir_.file("content")), 0);
        EXPECT_NE(access(escaped.c_str(), F_OK), 0) << "a peer's id made a path outside the content folder";
    }
}

// ---- Two peers on 127.0.0.1 ---------------------------------------------------------------------

class NoteSessionTest : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(bodies_.path().c_str()), 0);
        notes_sync_register();
        g_clock_ms = 1000;
        notes_testing_set_clock([] { return g_clock_ms; });
        std::string ws = add_workspace("W");
        ASSERT_TRUE(get_all_workspaces(ctx));
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        map_id_ = m->id;
        NoteSurfaceRef s;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id_.c_str(), false, &s));
        note_ = note_add(&s, id_n(1).c_str(), 0, 0, 40, 40);
        ASSERT_TRUE(note_);
        // Filled before the host starts, so the whole body is there for the first peer that joins:
        // 100,000 bytes, three chunks.
        body_.resize(100000);
        for (size_t i = 0; i < body_.size(); i++) body_[i] = (char)('a' + i % 26);
        ASSERT_EQ(g3_note_body_load_flat(note_, (const uint8_t*)body_.data(), (uint32_t)body_.size()), 0);
        char err[128] = "";
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    }
    void TearDown() override
    {
        note_pending_clear_all();
        notes_testing_set_clock(nullptr);
        g_note_sync_hooks = {};
        NetRealSessionTest::TearDown();
        // Shut down after the base class's TearDown, so the store is still open while the session
        // fixture winds down.
        piece_chain_store_shutdown();
    }
    static int count(const NetRawPeer& p, uint8_t kind)
    {
        int n = 0;
        // The comparison adds 0 or 1, and the test for an empty frame guards the read of its first
        // byte.
        for (const NetFrame& f : p.inbox) n += !f.empty() && f[0] == kind;
        return n;
    }
    // The body a peer's chunks carry, in arrival order.
    static std::string chunked_body(const NetRawPeer& p, std::vector<uint32_t>* sizes)
    {
        // Each offset must equal the bytes gathered so far, so a lost, doubled or swapped chunk
        // fails at its place. Ids are read but not compared, so this suits a session in which only
        // one note has a body.
        std::string out;
        for (const NetFrame& f : p.inbox) {
            if (f.empty() || f[0] != NET_MSG_NOTE_BODY_CHUNK) continue;
            NetRb rb;
            net_rb_init(&rb, f.data() + 1, f.size() - 1);
            uint8_t kind = 0;
            char sid[64], nid[64];
            uint64_t offset = 0, total = 0;
            uint32_t len = 0;
            net_rb_u8(&rb, &kind);
            net_rb_str8(&rb, sid, sizeof sid);
            net_rb_str8(&rb, nid, sizeof nid);
            net_rb_u64(&rb, &offset);
            net_rb_u64(&rb, &total);
            net_rb_u32(&rb, &len);
            EXPECT_EQ(offset, out.size());
            EXPECT_EQ(net_rb_remaining(&rb), len);
            // The reader now stands at the first byte of the chunk's data, so the text is taken
            // straight from its buffer.
            out.append((const char*)rb.p + rb.pos, len);
            sizes->push_back(len);
        }
        return out;
    }
    TempDir bodies_;
    std::string map_id_, body_;
    Note* note_ = nullptr;
};

TEST_F(NoteSessionTest, TwoPeersGetTheNotesAtJoinAndEachOthersEditsThroughTheHost)
{
    NetRawPeer ada, bo;
    join(ada, "Ada");
    join(bo, "Bo");
    // Waits until the join's last chunks are in before the inboxes are cleared, so that the later
    // checks see edits alone.
    ASSERT_TRUE(pump_until({&ada, &bo}, [&] {
        return count(ada, NET_MSG_NOTE_BODY_CHUNK) == 3 && count(bo, NET_MSG_NOTE_BODY_CHUNK) == 3;
    }));
    EXPECT_EQ(count(ada, NET_MSG_NOTE_ADD_BULK), 1);
    std::vector<uint32_t> sizes;
    EXPECT_TRUE(chunked_body(ada, &sizes) == body_) << "the body arrives whole";
    EXPECT_EQ(sizes, (std::vector<uint32_t>{49152, 49152, 1696}));
    ada.inbox.clear();
    bo.inbox.clear();

    // Ada's two edits: applied and saved by the host, passed on to Bo alone.
    ASSERT_TRUE(ada.send(ops_frame(NET_MSG_NOTE_BODY_OPS_REQ, NOTE_SURFACE_MAP_GRID, map_id_, id_n(1),
                                   {{0, 0, "A:"}, {2, 3, ""}})));
    ASSERT_TRUE(pump_until({&ada, &bo}, [&] { return bo.has(NET_MSG_NOTE_BODY_OPS); }));
    // An op's position counts after the ops before it: with "A:" in place, 2 is the start of the
    // old body, so the delete takes its first three bytes, "abc".
    const std::string edited = "A:" + body_.substr(3);
    // Read as soon as Bo has the edit, so the host must have saved by the time the edit has gone
    // round.
    EXPECT_TRUE(read_file(bodies_.file("content/" + id_n(1) + ".bin")) == edited) << "saved";
    EXPECT_FALSE(ada.has(NET_MSG_NOTE_BODY_OPS)) << "not back to the sender";

    // The host types five characters: one message to both, half a second after the last.
    bo.inbox.clear();
    for (uint32_t i = 0; i < 5; i++) {
        // Edits at 2000 to 2200 ms, 50 apart, so the settle falls due at 2700.
        g_clock_ms = 2000 + 50 * i;
        ASSERT_EQ(g3_note_body_insert(note_, i, (const uint8_t*)"hello" + i, 1), 0);
        note_tick_all_surfaces();
    }
    g_clock_ms = 2200 + 500;
    note_tick_all_surfaces();
    ASSERT_TRUE(pump_until({&ada, &bo}, [&] {
        return ada.has(NET_MSG_NOTE_BODY_OPS) && bo.has(NET_MSG_NOTE_BODY_OPS);
    }));
    EXPECT_EQ(count(ada, NET_MSG_NOTE_BODY_OPS), 1);
    for (const NetFrame& f : ada.inbox)
        if (f[0] == NET_MSG_NOTE_BODY_OPS) EXPECT_EQ(read_ops(f).ops.size(), 5u);
    // The settle that sends the message also saves the host's file. The letters went in at 0 to 4
    // and so stand ahead of Ada's "A:".
    EXPECT_TRUE(read_file(bodies_.file("content/" + id_n(1) + ".bin")) == "hello" + edited);
}

}  // namespace
