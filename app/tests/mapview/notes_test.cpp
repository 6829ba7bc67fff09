// ctest-labels: notes mapview durable
// The notes model on a real database and real body files: adding, moving and removing notes and
// their rows, a full map, stacking, body edits queued for peers in bounded runs, a participant
// that writes no row, and edits refused past the body cap. Typed text reaches the disk without a
// quit (children killed with SIGKILL prove it), and saves that fail on a full disk are told to the
// user, kept and tried again.
#include "mapview/notes.h"

#include "mapview/notes_testing.h"
#include "mapview/piece_chain_store.h"
#include "support/full_disk.h"
#include "support/killed_child.h"
#include "support/map_context_fixture.h"
#include "support/test_ids.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_sync;  // what the note-sync slots were asked to send

std::string id_n(int n) { return test_uuid("0a1b2c3d", n); }

class NotesTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        g_sync.clear();
        g_note_sync_hooks.note_mut_send = [](const Note* n) { g_sync.push_back(std::string("upsert ") + n->id); };
        g_note_sync_hooks.note_mut_send_delete = [](const Note* n) { g_sync.push_back(std::string("delete ") + n->id); };
        g_note_sync_hooks.pending_ops_flush = [](const NotePending* p) {
            std::string s = "ops";
            for (uint32_t i = 0; i < p->op_count; i++) s += " " + std::to_string(p->ops[i].ins_len);
            g_sync.push_back(s);
        };
        Map* m = new_map(ctx, ws.c_str());
        map_id = m->id;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &surf));
    }
    void TearDown() override
    {
        g_note_sync_hooks = {};
        notes_testing_set_clock(nullptr);
        note_save_all_unsaved();
        piece_chain_store_shutdown();
        MapContextTest::TearDown();
    }
    std::string body_path(const std::string& id) { return dir_.file("content/" + id + ".bin"); }
    std::string body(Note* n)
    {
        std::string out(1u << 16, '\0');
        uint32_t len = 0;
        EXPECT_EQ(g3_note_body_flatten(n, (uint8_t*)out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }
    std::string map_id;
    NoteSurfaceRef surf = {};
};

TEST_F(NotesTest, AddMoveAndRemoveKeepArrayFileAndRowInStep)
{
    std::string a = id_n(1), b = id_n(2);
    Note* n = note_add(&surf, a.c_str(), 10, 20, 200, 150);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->z_rank, 0xFFFFFFFFu);
    EXPECT_EQ(n->bg_color, 0xFFFFFFFFu);
    EXPECT_EQ(rows("notes", "id = '" + a + "'"), 1);
    struct stat st;
    ASSERT_EQ(stat(body_path(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_NE(note_add(&surf, b.c_str(), 0, 0, 50, 50), nullptr);

    // The same id moves the note: no second note, no second file.
    EXPECT_EQ(note_add(&surf, a.c_str(), 1, 2, 30, 40), n);
    EXPECT_EQ(*surf.count, 2u);
    EXPECT_EQ(n->wx, 1.0f);

    // Removing closes the gap and deletes the file and the row.
    ASSERT_TRUE(note_remove(&surf, a.c_str()));
    EXPECT_EQ(*surf.count, 1u);
    EXPECT_STREQ(surf.notes[0].id, b.c_str());
    EXPECT_NE(access(body_path(a).c_str(), F_OK), 0);
    EXPECT_EQ(rows("notes", "id = '" + a + "'"), 0);
    EXPECT_FALSE(note_remove(&surf, a.c_str()));

    // A full map (both layouts together) takes no further note, from a user or a peer.
    NoteSurfaceRef free_surf = {};
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_FREE, map_id.c_str(), false, &free_surf));
    for (int i = 10; *surf.count < NOTES_PER_SURFACE_MAX; i++)
        ASSERT_NE(note_add(i % 2 ? &surf : &free_surf, id_n(i).c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_EQ(note_add(&surf, id_n(99).c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_EQ(note_add(&free_surf, id_n(99).c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_NE(access(body_path(id_n(99)).c_str(), F_OK), 0);
}

TEST_F(NotesTest, StackingRenumbersAndOnlyARealRaiseIsSent)
{
    g_net_fakes.role = NET_ROLE_HOST;
    uint32_t ranks[] = {5, 0xFFFFFFFFu, 2};
    for (int i = 0; i < 3; i++) note_add(&surf, id_n(i + 1).c_str(), 0, 0, 10, 10)->z_rank = ranks[i];
    note_z_recompact(&surf, NOTE_SURFACE_MAP_GRID);
    EXPECT_EQ(surf.notes[0].z_rank, 1u);
    EXPECT_EQ(surf.notes[1].z_rank, 2u);
    EXPECT_EQ(surf.notes[2].z_rank, 0u);

    g3_note_raise(&surf, &surf.notes[1]);  // already on top
    EXPECT_TRUE(g_sync.empty());
    g3_note_raise(&surf, &surf.notes[2]);
    EXPECT_EQ(surf.notes[2].z_rank, 2u);
    EXPECT_EQ(g_sync, (std::vector<std::string>{"upsert " + id_n(3)}));

    // Overlap layers: three stacked notes, a cap of 1, touching edges.
    Note ns[4] = {};
    float xs[4] = {0, 5, 8, 10};  // the last one touches the first only at x = 10
    for (int i = 0; i < 4; i++) ns[i].wx = xs[i], ns[i].ww = 10, ns[i].wh = 10;
    ns[3].wx = 20;
    int32_t order[4] = {0, 1, 2, 3};
    uint8_t layers[4] = {};
    note_assign_overlap_layers(ns, order, 4, 8, layers);
    EXPECT_EQ(std::vector<int>(layers, layers + 4), (std::vector<int>{0, 1, 2, 0}));
    note_assign_overlap_layers(ns, order, 4, 1, layers);
    EXPECT_EQ(layers[2], 1);
}

TEST_F(NotesTest, BodyEditsAreQueuedInBoundedRunsWhileASessionRuns)
{
    Note* n = note_add(&surf, id_n(1).c_str(), 0, 0, 40, 40);
    // Alone: edited, nothing queued.
    ASSERT_EQ(g3_note_body_insert(n, 0, (const uint8_t*)"hello", 5), 0);
    EXPECT_EQ(note_pending_get(n->id), nullptr);

    g_net_fakes.role = NET_ROLE_HOST;
    std::string big(20000, 'p');
    ASSERT_EQ(g3_note_body_insert(n, 5, (const uint8_t*)big.data(), (uint32_t)big.size()), 0);
    EXPECT_EQ(g_sync, (std::vector<std::string>{"ops 8192", "ops 8192"}));
    const NotePending* p = note_pending_get(n->id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->op_count, 1u);
    EXPECT_EQ(p->ops[0].ins_len, 3616u);
    EXPECT_EQ(p->ops[0].pos, 5u + 16384u);
    EXPECT_NE(p->edit_time_ns, 0u);
    ASSERT_EQ(g3_note_body_delete(n, 0, 1), 0);
    EXPECT_EQ(note_pending_get(n->id)->op_count, 2u);
    EXPECT_EQ(body(n), "ello" + big);

    // Past the body cap: refused, nothing changed or queued.
    std::vector<uint8_t> huge(PIECE_CHAIN_EDIT_MAX_BYTES);
    EXPECT_EQ(g3_note_body_insert(n, 0, huge.data(), (uint32_t)huge.size()), PIECE_CHAIN_ERR_TOO_LARGE);
    EXPECT_EQ(note_pending_get(n->id)->op_count, 2u);
    EXPECT_EQ(body(n).size(), 4u + big.size());
}

TEST_F(NotesTest, AParticipantWritesNoRow)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    Note* n = note_add(&surf, id_n(1).c_str(), 0, 0, 40, 40);
    ASSERT_NE(n, nullptr);
    g3_note_set_geom(n, 5, 5, 50, 50);
    g3_note_set_style(n, 1, 2, 3, 4, 1, 12, 12, 0);
    EXPECT_EQ(rows("notes", "1"), 0);
    g_net_fakes.role = NET_ROLE_NONE;
    g3_note_set_geom(n, 6, 6, 50, 50);
    EXPECT_EQ(rows("notes", "1"), 1);
}

}  // namespace

namespace {

TEST_F(NotesTest, ABodyMovedOutOfAnOldRowOpensInTheStore)
{
    std::string a = id_n(7);
    Note n = {};
    uuid_set(n.id, a.c_str());
    uuid_set(n.surface_id, map_id.c_str());
    n.ww = n.wh = 40;
    ASSERT_EQ(db_note_upsert(db_, &n), 0);
    sqlite_exec("UPDATE notes SET body = CAST('kept in the row' AS BLOB) WHERE id = '" + a + "';");
    Note slots[NOTES_PER_SURFACE_MAX];
    uint32_t count = 0;
    ASSERT_EQ(db_notes_load_for_surface(db_, NOTE_SURFACE_MAP_GRID, map_id.c_str(), slots, &count,
                                        NOTES_PER_SURFACE_MAX),
              0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(body(&slots[0]), "kept in the row");
}

}  // namespace

namespace {

uint64_t g_now_ms = 1000;
uint64_t test_clock(void) { return g_now_ms; }

class NotesDurableTest : public NotesTest {
protected:
    void SetUp() override
    {
        NotesTest::SetUp();
        g_now_ms = 1000;
        notes_testing_set_clock(test_clock);
        Map* m = map(map_id);
        m->name = create_text_from_char_string("Harbour");
    }
    void type(Note* n, const std::string& text)
    {
        for (char c : text) {
            ASSERT_EQ(g3_note_body_insert(n, (uint32_t)body(n).size(), (const uint8_t*)&c, 1), 0);
            g_now_ms += 100;
            note_tick_all_surfaces();
        }
    }
    // One frame at the test clock's time, with the store's writer given time to finish.
    void frame()
    {
        note_tick_all_surfaces();
        piece_chain_store_wait_writes();
        note_tick_all_surfaces();
    }
    // What a restarted program finds: the store opened afresh on the folder.
    std::string body_after_restart(const std::string& id)
    {
        piece_chain_store_shutdown();
        EXPECT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        PieceChain* pc = piece_chain_store_acquire(id.c_str());
        std::string out(piece_chain_len(pc), '\0');
        uint32_t len = 0;
        piece_chain_flatten(pc, (uint8_t*)out.data(), out.size(), &len);
        piece_chain_store_release(id.c_str());
        return out;
    }
};

TEST_F(NotesDurableTest, TextTypedAndLeftSurvivesAKill)
{
    std::string a = id_n(1);
    Note* n = note_add(&surf, a.c_str(), 0, 0, 200, 150);
    ASSERT_NE(n, nullptr);
    const std::string text = "Three paragraphs.\n\nOf typing.\n\nThen a click away.";
    kill_child_when_ready([&](int ready) {
        type(n, text);
        note_body_edit_end(a.c_str());  // the click away
        frame();
        (void)!write(ready, "k", 1);
    });
    EXPECT_EQ(read_file(body_path(a)), text);
    EXPECT_EQ(body_after_restart(a), text);
}

TEST_F(NotesDurableTest, AKillDuringLongTypingLosesAtMostTheTextSinceTheLastPause)
{
    std::string a = id_n(2);
    Note* n = note_add(&surf, a.c_str(), 0, 0, 200, 150);
    std::string kept;
    for (int w = 0; w < 6; w++) kept += "word" + std::to_string(w) + " ";
    kill_child_when_ready([&](int ready) {
        for (int w = 0; w < 6; w++) {
            type(n, "word" + std::to_string(w) + " ");
            g_now_ms += 2500;  // a pause
            frame();
        }
        (void)!write(ready, "k", 1);
        // Typing on without a pause until the kill.
        for (;;) type(n, "more ");
    });
    EXPECT_EQ(body_after_restart(a), kept);
}

TEST_F(NotesDurableTest, NoWriteBeforeThePauseOrTheEditsEnd)
{
    std::string a = id_n(3);
    Note* n = note_add(&surf, a.c_str(), 0, 0, 200, 150);
    type(n, "abc");
    frame();
    EXPECT_EQ(read_file(body_path(a)), "");  // still typing: the frame does not wait for the disk
    g_now_ms += 1500;
    frame();
    EXPECT_EQ(read_file(body_path(a)), "");
    g_now_ms += 600;  // about two seconds after the last key
    frame();
    EXPECT_EQ(read_file(body_path(a)), "abc");
}

TEST_F(NotesDurableTest, SavesThatFailOnAFullDiskAreToldKeptAndRetried)
{
    std::string a = id_n(4);
    Note* n = note_add(&surf, a.c_str(), 0, 0, 200, 150);
    const std::string text(3000, 't');  // more than the full disk lets through
    {
        FullDisk full;
        // A drag that ends, and text whose editing ends.
        g3_note_set_geom(n, 70, 80, 200, 150);
        ASSERT_EQ(g3_note_body_insert(n, 0, (const uint8_t*)text.data(), (uint32_t)text.size()), 0);
        note_body_edit_end(a.c_str());
        frame();
        EXPECT_STREQ(g3_save_problem_text(),
                     "Could not save a note on map \"Harbour\": the disk is full. Changes are kept and will be saved "
                     "when there is room.");
        EXPECT_EQ(read_file(body_path(a)), "");
        // Not every frame: nothing is tried again before the calm timer.
        g_now_ms += 4000;
        frame();
        EXPECT_NE(g3_save_problem_text()[0], 0);
    }
    EXPECT_EQ(rows("notes", "id = '" + a + "' AND wx = 70"), 0);
    g_now_ms += 1500;  // room again, and the retry is due
    frame();
    frame();
    EXPECT_STREQ(g3_save_problem_text(), "");
    EXPECT_EQ(rows("notes", "id = '" + a + "' AND wx = 70"), 1);
    EXPECT_EQ(read_file(body_path(a)), text);
}

TEST_F(NotesDurableTest, SavesThatFailedAreWrittenAtQuit)
{
    std::string a = id_n(5);
    Note* n = note_add(&surf, a.c_str(), 0, 0, 200, 150);
    const std::string text(3000, 'q');
    {
        FullDisk full;
        g3_note_set_geom(n, 11, 12, 200, 150);
        ASSERT_EQ(g3_note_body_insert(n, 0, (const uint8_t*)text.data(), (uint32_t)text.size()), 0);
        note_body_edit_end(a.c_str());
        frame();
        ASSERT_NE(g3_save_problem_text()[0], 0);
    }
    note_save_all_unsaved();  // the quit, right after room came back
    EXPECT_EQ(rows("notes", "id = '" + a + "' AND wx = 11"), 1);
    EXPECT_EQ(read_file(body_path(a)), text);
}

}  // namespace
