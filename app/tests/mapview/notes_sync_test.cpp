// ctest-labels: blobs notes mapview
// Note bodies between peers in chunks, on real body files: a body streamed in 48 KiB pieces and
// put in place only when the last arrives, and chunks refused before anything is written; a
// note's fields as mutation items, sent by role and applied or refused on the receiving side.
#include "mapview/notes.h"

#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_testing.h"
#include "mapview/piece_chain_store.h"
#include "support/map_context_fixture.h"
#include "support/net_fakes.h"
#include "support/temp_dir.h"
#include "support/test_ids.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::string id_n(int n) { return test_uuid("5a1b2c3d", n); }

struct Chunk {
    uint64_t offset, total;
    std::string bytes;
};

bool record_chunk(uint64_t offset, uint64_t total, const uint8_t* bytes, uint32_t len, void* ctx)
{
    ((std::vector<Chunk>*)ctx)->push_back({offset, total, std::string((const char*)bytes, len)});
    return true;
}

class NoteSyncTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        Map* m = new_map(ctx, ws.c_str());
        map_id = m->id;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &surf));
        from = note_add(&surf, id_n(1).c_str(), 0, 0, 40, 40);
        to = note_add(&surf, id_n(2).c_str(), 50, 0, 40, 40);
        ASSERT_TRUE(from && to);
        ASSERT_EQ(g3_note_body_load_flat(to, (const uint8_t*)"old", 3), 0);
        ASSERT_EQ(piece_chain_store_ensure_durable(id_n(2).c_str()), 0);
    }
    void TearDown() override
    {
        note_body_rx_clear(0);
        piece_chain_store_shutdown();
        MapContextTest::TearDown();
    }
    bool apply(const char* note_id, uint64_t offset, uint64_t total, const std::string& bytes, bool* finished)
    {
        return note_body_chunk_apply(ctx, 0, false, NOTE_SURFACE_MAP_GRID, map_id.c_str(), note_id, offset, total,
                                     (const uint8_t*)bytes.data(), (uint32_t)bytes.size(), finished);
    }
    std::string stored(const std::string& id) { return read_file(dir_.file("content/" + id + ".bin")); }
    std::string map_id;
    NoteSurfaceRef surf = {};
    Note* from = nullptr;
    Note* to = nullptr;
};

TEST_F(NoteSyncTest, ABodyTravelsInChunksAndReplacesTheFileOnlyWhenComplete)
{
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
        EXPECT_EQ(stored(id_n(2)), "old") << "the body file stays until the last chunk";
        bool finished = false;
        ASSERT_TRUE(apply(id_n(2).c_str(), chunks[i].offset, chunks[i].total, chunks[i].bytes, &finished));
        EXPECT_EQ(finished, i == 2);
    }
    EXPECT_TRUE(stored(id_n(2)) == body) << "the received body differs";
    std::string out(body.size() + 1, '\0');
    uint32_t len = 0;
    ASSERT_EQ(g3_note_body_flatten(to, (uint8_t*)out.data(), out.size(), &len), 0);
    EXPECT_EQ(len, body.size()) << "the note reads the new body";

    // An empty body is one chunk of nothing.
    ASSERT_EQ(g3_note_body_load_flat(from, nullptr, 0), 0);
    chunks.clear();
    ASSERT_TRUE(note_body_send_chunks(id_n(1).c_str(), record_chunk, &chunks));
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
    const Case cases[] = {
        {"an id that is a path", outside, 0, 10, false},
        {"an id of no note", id_n(9), 0, 10, false},
        {"a total over 4 MiB", id_n(2), 0, big, false},
        {"a first chunk not at 0", id_n(2), 5, 10, false},
        {"a gap", id_n(2), 0, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = true;
        bool first = apply(c.note_id.c_str(), c.first_offset, c.total, "abcd", &finished);
        EXPECT_EQ(first, c.gap) << "only the gap case starts well";
        if (c.gap) EXPECT_FALSE(apply(c.note_id.c_str(), 5, c.total, "fghij", &finished));
        EXPECT_FALSE(finished);
        EXPECT_EQ(stored(id_n(2)), "old");
        std::vector<std::string> left = dir_file_names(dir_.file("content"));
        EXPECT_EQ(left.size(), 2u) << "only the two bodies: no temporary file, nothing outside";
        for (const std::string& f : dir_file_names(dir_.path()))
            EXPECT_NE(f.rfind("escape", 0), 0u) << "a file was made outside the content folder: " << f;
    }
    // After the gap the transfer is gone: a chunk at its old end starts nothing.
    bool finished = false;
    EXPECT_FALSE(apply(id_n(2).c_str(), 4, 10, "efghij", &finished));
}

std::vector<std::vector<uint8_t>> g_relayed;

std::vector<uint8_t> chunk_frame(const std::string& sid, const std::string& nid, uint64_t off, uint64_t total,
                                 const std::string& bytes)
{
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
    net_testing_reset();
    net_files_register_notes();
    g_net_hooks.role = [] { return (int)NET_ROLE_HOST; };
    g_relayed.clear();
    g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* bytes, uint32_t len) {
        EXPECT_EQ(leave_out, 7u) << "not back to the sender";
        g_relayed.emplace_back(bytes, bytes + len);
    };
    auto deliver = [&](uint32_t conn, const std::vector<uint8_t>& f) {
        return net_app_dispatch_message(NET_ROLE_HOST, conn, f[0], f.data() + 1, (int32_t)f.size() - 1);
    };
    const std::string body = std::string(NOTE_BODY_CHUNK_BYTES, 'q') + "tail";
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(2), 0, body.size(), body.substr(0, NOTE_BODY_CHUNK_BYTES))), 0);
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(2), NOTE_BODY_CHUNK_BYTES, body.size(), "tail")), 0);
    EXPECT_TRUE(stored(id_n(2)) == body);
    ASSERT_EQ(g_relayed.size(), 2u);
    EXPECT_TRUE(g_relayed[1] == chunk_frame(map_id, id_n(2), NOTE_BODY_CHUNK_BYTES, body.size(), "tail"));

    // Half a transfer, then the link ends: its temporary file goes with it.
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(1), 0, 10, "half")), 0);
    EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 3u);
    net_testing_peer_left(7, true);
    EXPECT_EQ(dir_file_names(dir_.file("content")).size(), 2u);
    EXPECT_EQ(deliver(7, chunk_frame(map_id, id_n(1), 4, 10, "rest!!")), 0);
    EXPECT_EQ(g_relayed.size(), 3u) << "a chunk of a dropped transfer is not passed on";
    g_net_hooks = {};
    net_testing_reset();
}

// The item a host sends for the note, applied as the host (is_client 0) or a participant.
bool apply_item(const NetFakeItem& it, uint8_t is_client, const std::string& scope, const std::string& entity,
                uint8_t op)
{
    NetRb rb;
    net_rb_init(&rb, it.blob.data(), it.blob.size());
    return note_mut_apply(is_client, scope.c_str(), op, entity.c_str(), &rb);
}

TEST_F(NoteSyncTest, ANotesFieldsTravelAsOneItemAndRebuildTheNoteOnTheOtherSide)
{
    g_net_fakes.role = NET_ROLE_HOST;
    g3_note_set_style(from, 0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u, 1, 18.5f, 11.0f, 1);
    from->title = create_text_from_char_string("Plan \xc3\xa9");
    from->z_rank = 3;
    const Note sent = *from;
    note_mut_send(from);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem it = g_net_fakes.items[0];
    EXPECT_TRUE(it.broadcast);
    EXPECT_EQ(it.kind, NET_KIND_NOTE);
    EXPECT_EQ(it.op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(it.scope, map_id);
    EXPECT_EQ(it.entity_id, id_n(1));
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
    const Note& row = uuid_equals(rows[0].id, id_n(1).c_str()) ? rows[0] : rows[1];
    EXPECT_EQ(row.z_rank, 3u) << "the row holds the received fields";
    EXPECT_EQ(row.bg_color, sent.bg_color);

    // A DELETE carries the surface kind and removes the note.
    note_mut_send_delete(back);
    ASSERT_EQ(g_net_fakes.items.size(), 2u);
    EXPECT_EQ(g_net_fakes.items[1].blob, std::vector<uint8_t>{NOTE_SURFACE_MAP_GRID});
    ASSERT_TRUE(apply_item(g_net_fakes.items[1], 0, map_id, id_n(1), NET_MUT_OP_DELETE));
    EXPECT_EQ(note_get(&surf, id_n(1).c_str()), nullptr);

    // A participant sends only while it views the host's workspace, and then to the host.
    g_net_fakes.role = NET_ROLE_CLIENT;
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
    ASSERT_NE(note_add(&other_surf, id_n(3).c_str(), 0, 0, 10, 10), nullptr);
    g_net_fakes.role = NET_ROLE_HOST;
    note_mut_send(to);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem good = g_net_fakes.items[0];
    auto with_f32 = [&](size_t at, float v) {
        NetFakeItem it = good;
        memcpy(&it.blob[at], &v, 4);
        return it;
    };
    NetFakeItem short_blob = good;
    short_blob.blob.resize(20);
    struct Case {
        const char* name;
        NetFakeItem item;
        std::string scope, entity;
        uint8_t op;
    };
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
    EXPECT_EQ(note_get(&other_surf, id_n(3).c_str())->ww, 10.0f);
    // A participant whose mirror lacks the surface lets the item pass without change.
    EXPECT_TRUE(apply_item(good, 1, map_id, id_n(5), NET_MUT_OP_UPSERT));
    EXPECT_EQ(*surf.count, 2u);
}

}  // namespace
