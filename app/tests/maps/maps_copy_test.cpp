// ctest-labels: mutations notes durable
// Copying a map on a real application database: placement, name, notes with bodies of their own,
// refused requests, the order in which a host broadcasts the copy, and a copy that is killed or
// cannot be stored leaving nothing behind.
#include "axes/headings.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/wire_map.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "states/legend.h"
#include "states/view.h"
#include "queries/db_query_notes.h"
#include "support/full_disk.h"
#include "support/killed_child.h"
#include "support/map_context_fixture.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>

#include <dirent.h>
#include <sqlite3.h>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Shared by the frame recorder and the view hook, so one list shows how notes and the view
// interleave; SetUp empties it for each test.
std::vector<std::string> g_sent;  // note records and the view, in order
std::string g_chunked;            // the bytes of the note body chunks broadcast

// The note messages a host broadcasts, by what they carry: "note", "body<length>" or
// "chunk<offset>+<length>" (the chunk bytes collect in g_chunked).
void record_note_frame(uint32_t, const uint8_t* bytes, uint32_t len)
{
    // The fields must be read in wire order, since each read moves the cursor on: kind, surface
    // kind, then two length-prefixed strings, and after that whatever the kind adds.
    NetRb rb;
    net_rb_init(&rb, bytes, len);
    uint8_t kind = 0, surface_kind = 0;
    char sid[64], nid[64];
    net_rb_u8(&rb, &kind);
    net_rb_u8(&rb, &surface_kind);
    net_rb_str8(&rb, sid, sizeof sid);
    net_rb_str8(&rb, nid, sizeof nid);
    if (kind == 229) {
        g_sent.push_back("note");
    } else if (kind == 238) {
        uint32_t n = 0;
        net_rb_u32(&rb, &n);
        // Once the length is read, what remains of the frame must be exactly that many bytes, so a
        // short or padded frame fails here.
        EXPECT_EQ(net_rb_remaining(&rb), n);
        g_sent.push_back("body" + std::to_string(n));
    } else if (kind == NET_MSG_NOTE_BODY_CHUNK) {
        uint64_t off = 0, total = 0;
        uint32_t n = 0;
        net_rb_u64(&rb, &off);
        net_rb_u64(&rb, &total);
        // An ASSERT leaves this callback, not the test that triggered the broadcast. It stops the
        // append below from using a length that was not read or does not match the frame.
        ASSERT_TRUE(net_rb_u32(&rb, &n));
        ASSERT_EQ(net_rb_remaining(&rb), n);
        // After the header fields rb.pos is the offset of the first body byte, so the chunk is
        // taken straight from the frame. Chunks are appended in arrival order; their offsets are
        // checked through g_sent.
        g_chunked.append((const char*)bytes + rb.pos, n);
        g_sent.push_back("chunk" + std::to_string(off) + "+" + std::to_string(n));
    } else {
        ADD_FAILURE() << "unexpected kind " << (int)kind;
    }
}

class MapCopy : public MapContextTest {
protected:
    // The base fixture comes first because ctx and ws are used below. The hook table is emptied
    // before registering, so a hook left by an earlier test cannot survive, and the entity
    // registry is likewise reset before the notes sync registers.
    void SetUp() override
    {
        MapContextTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(bodies_dir.path().c_str()), 0);
        g_notes_hooks = {};
        notes_register_hooks();
        g_sent.clear();
        g_chunked.clear();
        net_entity_registry_testing_reset();
        notes_sync_register();
        Map* m = new_map(ctx, ws.c_str());
        // Tests keep the id, not the pointer, and look the map up again when they need it, so
        // nothing relies on a Map pointer from before a copy.
        src = m->id;
        m->node_pos_x = 100;
        m->node_pos_y = 40;
    }
    void TearDown() override
    {
        // The hook tables are process-wide and outlive the fixture. The note hooks go before the
        // store shuts down, so nothing can reach a closed store through them; the base fixture
        // goes last, mirroring SetUp.
        g_notes_hooks = {};
        piece_chain_store_shutdown();
        g_wire_map_hooks = {};
        g_note_sync_hooks = {};
        net_entity_registry_testing_reset();
        g_legend_hooks = {};
        MapContextTest::TearDown();
    }
    // A refused copy fails the expectation but does not stop the test, and the caller then gets an
    // empty id.
    std::string copy(const std::string& name = "Copy")
    {
        // 36 characters of a UUID plus the terminator.
        char id[37] = "";
        EXPECT_TRUE(g3_copy_map_persisted(ws.c_str(), src.c_str(), name.c_str(), 0, id));
        return id;
    }
    // Note bodies are real files of the store.
    std::string body_path(const std::string& id) { return bodies_dir.file("content/" + id + ".bin"); }
    void set_body(const std::string& id, const std::string& bytes) { write_file(body_path(id), bytes); }
    std::string body(const std::string& id) { return read_file(body_path(id)); }
    TempDir bodies_dir;
    std::string src;
};

}  // namespace

TEST_F(MapCopy, TheCopySitsRightOfItsSourceBelowAnyCardInTheWay)
{
    std::string c1 = copy();
    // The source is at (100, 40), so the copy goes 320 to the right at the same height.
    EXPECT_EQ(map(c1)->node_pos_x, 420.0f);
    EXPECT_EQ(map(c1)->node_pos_y, 40.0f);
    // Placed and linked on both sides, and persisted.
    EXPECT_EQ(sqlite_one("SELECT node_pos_x || ',' || node_pos_y FROM maps WHERE id = '" + c1 + "'"), "420.0,40.0");
    EXPECT_EQ(rows("map_connections", "map_id = '" + src + "' AND target_map_id = '" + c1 +
                                          "' AND from_slot = 1 AND to_slot = 0"),
              1);
    EXPECT_EQ(rows("map_connections", "map_id = '" + c1 + "' AND target_map_id = '" + src +
                                          "' AND from_slot = 0 AND to_slot = 1"),
              1);

    // Clearing removes the first copy too, which would otherwise occupy (420, 40), and the source
    // with it, so src has to be set again below.
    ASSERT_TRUE(clear_all_workspace_maps(ctx, ws.c_str()));
    Map* s = new_map(ctx, ws.c_str());
    src = s->id;
    s->node_pos_x = 100;
    s->node_pos_y = 40;
    Map* other = new_map(ctx, ws.c_str());
    // Off the candidate (420, 40) by 10 and 20: a card need not be at the same position to be in
    // the way. One step of 96 down gives y = 136.
    other->node_pos_x = 430;
    other->node_pos_y = 60;
    std::string c2 = copy();
    EXPECT_EQ(map(c2)->node_pos_x, 420.0f);
    EXPECT_EQ(map(c2)->node_pos_y, 136.0f);
}

TEST_F(MapCopy, EveryPositionTakenStopsAfterAsManyMovesAsMaps)
{
    // Cards stacked straight below the candidate: each move lands on the next one.
    for (int i = 0; i < 5; i++) {
        Map* m = new_map(ctx, ws.c_str());
        m->node_pos_x = 420;
        // The cards are at y = 40, 136, 232, 328 and 424. The candidate starts on the first and is
        // pushed down five times, to 40 + 5 * 96 = 520.
        m->node_pos_y = 40 + 96.0f * (float)i;
    }
    std::string c = copy();
    // Six maps besides the copy: at most seven moves (one per map of the workspace).
    EXPECT_EQ(map(c)->node_pos_y, 40.0f + 96.0f * 5);
}

TEST_F(MapCopy, ContentIsCopiedDeepAndTheNameCut)
{
    Map* s = map(src);
    s->row_name = create_text_from_char_string("label");
    s->authored_axis = 2;
    // Set to a non-zero value so that the check for 0 on the copy proves the field was left out,
    // unlike its neighbours.
    s->legend_count_mode_coupled = 3;
    s->collapsed_slots = 4;
    s->anchor_x[2] = 7;
    // arrsetlen makes room without initialising the new element, so the id is written right after.
    arrsetlen(s->slot_members[2], 1);
    uuid_set(s->slot_members[2][0], "cccccccc-0000-4000-8000-000000000003");
    CellFreePos p = {};
    p.row_hash = 1;
    p.col_hash = 2;
    p.col_idx = 3;
    arrput(s->cell_free_positions, p);
    DisplayColumn dc = {};
    dc.column_name = create_text_from_char_string("amount");
    dc.axis = 1;
    arrput(s->display_columns, dc);
    // 300 characters go in and 255 must come out, both in memory and in the stored row.
    std::string c = copy(std::string(300, 'n'));
    Map* m = map(c);
    s = map(src);
    EXPECT_EQ(strlen(m->name.buffer), 255u);
    EXPECT_STREQ(m->row_name.buffer, "label");
    EXPECT_EQ(m->authored_axis, 2);
    EXPECT_EQ(m->legend_count_mode_coupled, 0) << "count modes keep the new-map values";
    EXPECT_EQ(m->collapsed_slots, 4);
    EXPECT_EQ(m->anchor_x[2], 7.0f);
    ASSERT_EQ(arrlen(m->slot_members[2]), 1);
    ASSERT_EQ(arrlen(m->cell_free_positions), 1);
    ASSERT_EQ(arrlen(m->display_columns), 1);
    // Different array pointers show a deep copy; with a shared array, editing or freeing one map's
    // positions would reach the other's.
    EXPECT_NE(m->cell_free_positions, s->cell_free_positions);
    EXPECT_NE(m->display_columns, s->display_columns);
    EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + c + "'"), 1);
    EXPECT_EQ(rows("map_slot_collapse_members", "map_id = '" + c + "'"), 1);
    EXPECT_EQ(sqlite_one("SELECT length(name) FROM maps WHERE id = '" + c + "'"), "255");
}

TEST_F(MapCopy, NotesGetNewIdsAndBodiesOfTheirOwn)
{
    Map* s = map(src);
    const char* ids[] = {"11111111-0000-4000-8000-000000000001", "22222222-0000-4000-8000-000000000002"};
    for (const char* id : ids) {
        Note n = {};
        uuid_set(n.id, id);
        uuid_set(n.surface_id, src.c_str());
        s->notes[s->notes_count++] = n;
    }
    std::string big(5u << 20, 'x');  // past the 4 MiB a flat read used to take
    // The last byte differs from the filler, so comparing the bodies also catches a tail that is
    // lost or misplaced.
    big.back() = 'z';
    set_body(ids[0], big);
    set_body(ids[1], "hi");
    std::string c = copy();
    Map* m = map(c);
    ASSERT_EQ(m->notes_count, 2u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_STRNE(m->notes[i].id, ids[i]);
        EXPECT_STREQ(m->notes[i].surface_id, c.c_str());
        // The copied notes keep the source's order, so index i pairs each copy with its original.
        EXPECT_EQ(body(m->notes[i].id), body(ids[i]));
    }
    EXPECT_STRNE(m->notes[0].id, m->notes[1].id);
    EXPECT_EQ(rows("notes", "surface_id = '" + c + "'"), 2) << "the copied notes are stored";
    EXPECT_EQ(body(m->notes[0].id).size(), 5u << 20);
    // Each acquire is paired with a release. The edit removes the byte at 0, turning "hi" into
    // "i", then inserts "H" there, giving "Hi".
    PieceChain* pc = piece_chain_store_acquire(m->notes[1].id);
    ASSERT_NE(pc, nullptr);
    piece_chain_delete(pc, 0, 1);
    piece_chain_insert(pc, 0, (const uint8_t*)"H", 1);
    piece_chain_store_release(m->notes[1].id);
    // body() reads the file, not the chain in memory, so the edit has to be made durable before it
    // can be compared.
    ASSERT_EQ(piece_chain_store_ensure_durable(m->notes[1].id), 0);
    EXPECT_EQ(body(m->notes[1].id), "Hi");
    EXPECT_EQ(body(ids[1]), "hi") << "editing the copy leaves the source alone";
}

TEST_F(MapCopy, AnUnknownSourceIsRefusedAndCreatesNothing)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // Starts non-empty so that the check below proves a refusal clears the caller's id.
    char id[37] = "x";
    int before = rows("maps", "1");
    EXPECT_FALSE(net_apply_remote_map_copy(3, ws.c_str(), "dddddddd-0000-4000-8000-000000000004", "C", id));
    EXPECT_FALSE(net_apply_remote_map_copy(3, ws.c_str(), "short", "C", id));
    EXPECT_STREQ(id, "");
    EXPECT_EQ(rows("maps", "1"), before);
    EXPECT_TRUE(g_net_fakes.items.empty());
    // The same call with a known source succeeds, which ties the two refusals to the source id and
    // not to the role or the workspace.
    EXPECT_TRUE(net_apply_remote_map_copy(3, ws.c_str(), src.c_str(), "C", id));
    EXPECT_EQ(strlen(id), 36u);
    EXPECT_EQ(ctx->reload_graph_requested, 1);
}

TEST_F(MapCopy, AHostBroadcastsTheCopyInOrder)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // Note frames arrive here as raw bytes, while the other broadcasts are collected in
    // g_net_fakes.items; the two records are checked separately below.
    g_net_hooks.host_broadcast = record_note_frame;
    g_legend_hooks = {};
    // The real broadcast, its place among the notes recorded.
    g_legend_hooks.broadcast_map_view_if_host = [](uint32_t origin, const char* map_id) {
        g_sent.push_back("view");
        broadcast_map_view_if_host(g3_context(), origin, map_id);
    };
    g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
    Map* s = map(src);
    s->collapsed_slots = 1;
    CellFreePos p = {};
    p.row_hash = 1;
    p.col_hash = 2;
    arrput(s->cell_free_positions, p);
    Cellframe* f = g3_map_add_cellframe_with_id(s, "ffffffff-0000-4000-8000-000000000001", 0, 0, 50, 50);
    ASSERT_NE(f, nullptr);
    Note n = {};
    uuid_set(n.id, "11111111-0000-4000-8000-000000000001");
    s->notes[s->notes_count++] = n;
    set_body(n.id, "abc");
    // A body over 16 KiB goes in chunks, whole.
    Note big = {};
    uuid_set(big.id, "11111111-0000-4000-8000-000000000002");
    s->notes[s->notes_count++] = big;
    std::string big_body(20000, 'z');
    big_body[19999] = '!';
    set_body(big.id, big_body);
    std::string c = copy();
    std::vector<int> kinds;
    for (const NetFakeItem& it : g_net_fakes.items) {
        EXPECT_TRUE(it.broadcast);
        // Neighbouring items of one kind are folded into one entry, so this checks the order of
        // kinds, not how many items each sends.
        if (kinds.empty() || kinds.back() != it.kind) kinds.push_back(it.kind);
    }
    // The map item first; then node position, connection, style, display columns, the legend
    // pair, free positions, cell frames, the collapsed slot; notes and the view last.
    EXPECT_EQ(kinds, (std::vector<int>{NET_KIND_MAP, NET_KIND_NODE_POS, NET_KIND_CONNECTION, NET_KIND_MAP_STYLE,
                                       NET_KIND_DISPLAY_COLUMNS, NET_KIND_LEGEND_ORDER, NET_KIND_FREE_POS,
                                       NET_KIND_CELLFRAME, NET_KIND_SLOT_COLLAPSE, NET_KIND_MAP_VIEW}));
    // Each note record comes directly before its own body. The 3-byte body goes whole as "body3";
    // the 20000-byte one exceeds 16384 and goes as a chunk at offset 0 that holds all of it.
    EXPECT_EQ(g_sent, (std::vector<std::string>{"note", "body3", "note", "chunk0+20000", "view"}));
    // Compared as a bool so that a failure does not print both 20000-byte strings.
    EXPECT_TRUE(g_chunked == big_body) << "the chunked body differs";
    EXPECT_EQ(g_net_fakes.items.back().scope, c);
    EXPECT_EQ(g_net_fakes.items.back().entity_id, "view");
}

namespace {

// The copy's steps see the store on the database's own folder, as in the program, so the
// start-up sweep looks where the bodies are.
class MapCopyKilled : public MapCopy {
protected:
    void SetUp() override
    {
        MapCopy::SetUp();
        // The base SetUp opened the store on bodies_dir, so it is closed before being opened on
        // the database's folder. From here on body_path(), body() and set_body() point at the
        // wrong folder for these tests, which is why bodies are written through dir_ below.
        piece_chain_store_shutdown();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        Map* s = map(src);
        s->name = create_text_from_char_string("Source");
        for (int i = 0; i < 4; i++) {
            Note n = {};
            // The number is padded to 12 digits, so i = 0 gives an id ending in 000000000001, the
            // same name source_bodies() builds.
            snprintf(n.id, sizeof n.id, "11111111-0000-4000-8000-%012d", i + 1);
            uuid_set(n.surface_id, src.c_str());
            n.ww = n.wh = 40;
            s->notes[s->notes_count++] = n;
            write_file(dir_.file(std::string("content/") + n.id + ".bin"), "body " + std::to_string(i));
            // The note needs its row as well as its body: the tests count four rows, and the
            // source's bodies must outlast the sweep.
            ASSERT_EQ(db_note_upsert(db_, &n), 0);
        }
    }
    std::vector<std::string> bodies()
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.file("content").c_str());
        // Names starting with a dot are skipped, which drops "." and "..". readdir promises no
        // order, hence the sort; a folder that cannot be opened gives an empty list.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Rows as a restarted program sees them: a connection of its own, opened after the kill.
    int rows_reopened(const std::string& table, const std::string& where)
    {
        sqlite3* c = nullptr;
        EXPECT_EQ(sqlite3_open_v2(dir_.file("brindlecot.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT count(*) FROM " + table + " WHERE " + where + ";";
        EXPECT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        // A failed query gives -1, which no expected count can equal.
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(c);
        return n;
    }
    // Built in ascending order, so it compares directly with the sorted result of bodies().
    std::vector<std::string> source_bodies()
    {
        std::vector<std::string> out;
        for (int i = 0; i < 4; i++) out.push_back("11111111-0000-4000-8000-00000000000" + std::to_string(i + 1) + ".bin");
        return out;
    }
};

// Globals because the hook is a plain function pointer and cannot carry state of its own.
int g_ready_fd = -1;
int g_bodies_loaded = 0;
void (*g_real_load_flat)(const char*, const uint8_t*, uint64_t) = nullptr;

// The child's body writes: after the second note's body it tells the parent and waits for the kill.
void load_flat_then_stop(const char* id, const uint8_t* bytes, uint64_t len)
{
    // The real write runs before the count, so two of the four bodies have been handed to the
    // store when the child stops.
    g_real_load_flat(id, bytes, len);
    if (++g_bodies_loaded == 2) {
        (void)!write(g_ready_fd, "k", 1);
        // pause() returns after a handled signal, so the loop keeps the child waiting until it is
        // killed.
        for (;;) pause();
    }
}

}  // namespace

TEST_F(MapCopyKilled, ACopyKilledPartWayLeavesNoCopyOnceTheSweepRan)
{
    kill_child_when_ready([&](int ready) {
        g_ready_fd = ready;
        g_real_load_flat = g_notes_hooks.body_load_flat;
        g_notes_hooks.body_load_flat = load_flat_then_stop;
        g3_copy_map_persisted(ws.c_str(), src.c_str(), "Copy", 0, nullptr);
        _exit(3);  // never reached: the kill comes first
    });
    // Without extra bodies on disk the sweep would have nothing to remove and the final check
    // would prove nothing.
    ASSERT_GT(bodies().size(), source_bodies().size()) << "the child wrote bodies of the copy";

    // The restart: the rows went with the unfinished transaction, the sweep takes the bodies.
    EXPECT_EQ(rows_reopened("maps", "1"), 1);
    EXPECT_EQ(rows_reopened("notes", "surface_id != '" + src + "'"), 0);
    EXPECT_EQ(rows_reopened("notes", "1"), 4);
    testing::internal::CaptureStderr();
    // A time two seconds ahead of the clock lies after the files the child has just written, even
    // those from the current second.
    db_notes_sweep_leftovers(db_, (int64_t)time(nullptr) + 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bodies(), source_bodies());
}

TEST_F(MapCopyKilled, ACopyThatCannotBeStoredIsReportedAndLeavesNothing)
{
    std::vector<std::string> before = bodies();
    // Starts true, so the check for false can pass only through the call's own result.
    bool copied = true;
    {
        // The full disk lasts for this block, so the checks after it run with normal storage
        // again.
        FullDisk full;
        testing::internal::CaptureStderr();
        char id[37] = "";
        copied = g3_copy_map_persisted(ws.c_str(), src.c_str(), "Copy", 0, id);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(copied);
    EXPECT_EQ(arrlen(ctx->workspaces[0].maps), 1);
    // A successful copy links both maps, so the source must also have lost, or never gained, its
    // side of the link.
    EXPECT_EQ(arrlen(map(src)->connections), 0);
    EXPECT_EQ(rows("maps", "1"), 1);
    EXPECT_EQ(rows("notes", "1"), 4);
    EXPECT_EQ(bodies(), before);
    // The message names the source map by the name given in SetUp, not the "Copy" that was asked
    // for.
    EXPECT_STREQ(g3_save_problem_text(), "Could not copy map \"Source\": the disk is full. Nothing was copied.");
}
