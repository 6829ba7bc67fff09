// ctest-labels: datafiles
// Data files between a host and its participants: the upsert record and the participant's
// mirror, refused and ignored kind-16 items, deletes from either side, the join replay's chunks,
// the host's side of a participant's upload and replacement (from a file path, the load on a
// job thread), the maps a changed file invalidates, and the authored maps' column services;
// two instances on 127.0.0.1: a participant's upload, refused upload, replacement and delete
// carried out by a host in another process, from the panels too, the join replay, a request
// whose blob never came, a fifth upload while four load, and a host's malformed or unknown items.
#include "editors/assets.h"

#include "collab/net.h"
#include "collab/net_mutation.h"
#include "core/arena.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "panels/ui_data_panel.h"
#include "shell/filedialog_worker.h"
#include "storage/db_file_records.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "storage/db_query_assets.h"
#include "axes/cells.h"
#include "collab/qel_net_blob.h"
#include "collab/qel_net_code.h"
#include "support/net_fakes.h"
#include "support/net_peer_proc.h"
#include "support/net_real_session.h"
#include "support/panel_shape_harness.h"
#include "support/serve_fixture.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// One message caught by a hook. The bytes are copied into the vector because the tests decode them
// long after the hook has returned. `conn` has two meanings: the receiver in `g_sent`, and the
// connection left out in `g_broadcast`.
struct Sent {
    uint32_t conn;
    std::vector<uint8_t> bytes;
};
std::vector<Sent> g_sent;       // send_reliable
std::vector<Sent> g_broadcast;  // host_broadcast (conn: the one left out)
std::vector<std::pair<std::string, uint32_t>> g_invalidated;
// The send hook compares before it counts down, so a budget of 1 lets the first send through and
// fails each one after it. 1 << 30 is more than any test here uses up.
int g_send_budget = 1 << 30;     // sends that succeed

// Files of `user` straight into the registry tables, in one transaction, named so that the
// listing keeps their order: file i has columns[i] columns of name_len-byte names.
std::string files_sql(const std::string& user, const std::vector<int>& columns, size_t name_len = 4)
{
    // A single transaction keeps thousands of inserts quick, since SQLite would otherwise commit
    // each row by itself.
    std::string sql = "BEGIN;";
    for (size_t i = 0; i < columns.size(); i++) {
        char id[37], name[32];
        // The id comes from the index plus one, so file 0 gets
        // 00000001-0000-4000-8000-000000000000, which is 36 characters and a terminator. A second
        // call for the same database repeats the ids and names of the first, so the tables must be
        // emptied in between.
        snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", (unsigned)i + 1);
        // Zero padding makes text order equal to index order: f00002.csv sorts before f00010.csv,
        // where unpadded names would swap them.
        snprintf(name, sizeof name, "f%05zu.csv", i);
        sql += "INSERT INTO assets (id, user_id, filename, file_size_bytes, updated_at) VALUES ('" + std::string(id) +
               "', '" + user + "', '" + name + "', 10, '2024-01-01T00:00:00.000Z');";
        for (int c = 0; c < columns[i]; c++) {
            // The number in front keeps the names of one file apart, and the resize cuts them to
            // the exact length: column 12 with name_len 4 becomes "12xx". name_len must leave room
            // for the digits, or two columns could end up with the same name.
            std::string col = std::to_string(c) + std::string(name_len, 'x');
            col.resize(name_len);
            sql += "INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) VALUES ('" +
                   std::string(id) + "', " + std::to_string(c) + ", '" + col + "', 1);";
        }
    }
    return sql + "COMMIT;";
}

// Runs the module against real databases with a faked network. One process plays both sides: a
// test sets `g_net_fakes.role` to host or client, then looks at `files_local()` for the host's own
// files and at `files_host()` for the participant's mirror.
class Assets : public ServeDbTest {
protected:
    void SetUp() override
    {
        ServeDbTest::SetUp();
        // The context is reset before its fields are filled in; the other way round, the database
        // and user set below would be lost.
        g3_testing_reset();
        ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, user_.c_str());
        net_fakes_install(NET_ROLE_HOST);
        g_sent.clear();
        g_broadcast.clear();
        g_invalidated.clear();
        g_send_budget = 1 << 30;
        // The lambdas capture nothing and so reach the test only through the file-level vectors.
        // That is why SetUp empties these for each test. A refused send returns before it is
        // recorded, so `g_sent` holds successful sends only.
        g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* b, uint32_t len) {
            if (g_send_budget-- <= 0) return false;
            g_sent.push_back({conn, std::vector<uint8_t>(b, b + len)});
            return true;
        };
        g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* b, uint32_t len) {
            g_broadcast.push_back({leave_out, std::vector<uint8_t>(b, b + len)});
        };
        g_net_hooks.host_invalidate_map = [](const char* map_id, uint32_t leave_out) {
            g_invalidated.push_back({map_id, leave_out});
        };
    }
    void TearDown() override
    {
        net_fakes_remove();
        files_shutdown();
        // Each workspace has its own stb_ds array of maps, so these go first, while the outer
        // array can still be walked. Both must be freed before the context is reset, which would
        // lose the pointers.
        for (int64_t i = 0; i < arrlen(ctx->workspaces); i++) arrfree(ctx->workspaces[i].maps);
        arrfree(ctx->workspaces);
        g3_testing_reset();
        ServeDbTest::TearDown();
    }
    std::string count_of(const std::string& table, const std::string& where = "1")
    {
        return sqlite_one("SELECT count(*) FROM " + table + " WHERE " + where);
    }
    void insert_files(const std::vector<int>& columns, size_t name_len = 4)
    {
        sqlite_exec(files_sql(user_, columns, name_len));
    }
    // Every replay message: its size and its items (decoded, blob lengths kept).
    std::vector<std::vector<NetMutationItemIn>> replay_frames(std::vector<size_t>* sizes = nullptr)
    {
        // Decodes what the send hook caught, in sending order. Replay messages must carry batch 0
        // and an empty scope; `batch` starts at 9 so that a decoder which left it unset would fail
        // the check.
        std::vector<std::vector<NetMutationItemIn>> out;
        for (const Sent& s : g_sent) {
            std::string scope;
            uint32_t batch = 9;
            std::vector<NetMutationItemIn> items;
            EXPECT_TRUE(net_fakes_decode_frame(s.bytes.data(), s.bytes.size(), NET_MSG_MUTATION_BROADCAST, &scope,
                                               &batch, &items));
            EXPECT_EQ(batch, 0u);
            EXPECT_EQ(scope, "");
            if (sizes) sizes->push_back(s.bytes.size());
            out.push_back(items);
        }
        return out;
    }
    G3Context* ctx = nullptr;
};

// An upsert blob written by hand.
struct Blob {
    // The writer is set up over this vector's storage, so the vector must not be resized, nor the
    // Blob copied, while fields are still being written. Only the first `w.pos` bytes belong to
    // the record; the rest of the 70,000 is room.
    std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
    NetWb w;
    Blob() { net_wb_init(&w, buf.data(), buf.size()); }
    // One length byte and then the characters, with no terminator: "day" is written as 3, 'd',
    // 'a', 'y'. A single byte holds at most 255, hence the check.
    Blob& str(const std::string& s)
    {
        EXPECT_TRUE(s.size() < 256);
        net_wb_u8(&w, (uint8_t)s.size());
        net_wb_bytes(&w, s.data(), s.size());
        return *this;
    }
    // Writes the fixed part in wire order: name, 8-byte size, update time, 2-byte column count.
    // The count is taken as given and not compared with the `col` calls that follow, so a test can
    // write a record that breaks the rules. For "a.csv" with an empty time it takes 6 + 8 + 1 + 2
    // = 17 bytes.
    Blob& head(const std::string& name, uint64_t size, const std::string& updated, uint16_t count)
    {
        str(name);
        net_wb_u64(&w, size);
        str(updated);
        net_wb_u16(&w, count);
        return *this;
    }
    // Calls must follow `head` in column order. Each takes the name's length plus two bytes; the
    // type is not checked, so unknown values can be written.
    Blob& col(const std::string& name, uint8_t type)
    {
        str(name);
        net_wb_u8(&w, type);
        return *this;
    }
};

// Hands one item to the module's apply function as the session would, with the reader at the start
// of the blob and an empty scope. `is_client` 1 stands for the participant's side and 0 for the
// host's, independent of the role set in the fakes.
bool apply(uint8_t is_client, uint8_t op, const std::string& id, const uint8_t* blob, size_t len)
{
    NetRb rb;
    net_rb_init(&rb, blob, len);
    return asset_meta_mut_apply(is_client, "", op, id.c_str(), &rb);
}

// Well formed as an id, but no test here puts it in a registry. It serves both as the file the
// host lacks and as one that exists only in a participant's mirror.
const char* const FILE_A = "aaaaaaaa-0000-4000-8000-000000000001";

}  // namespace

// Follows one record through both of its forms, the broadcast item and the entry in an upload's
// answer, and checks that each gives the participant the same file.
TEST_F(Assets, HostAnnouncesItsFileAndAParticipantMirrorsItWhole)
{
    std::string id = add_csv("sales.csv", "name,price,day\nA,1,2024-01-01\n", "price:1,day:2");
    clear_and_get_all_files();
    net_asset_meta_host_broadcast_create(7, id.c_str());
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    NetFakeItem item = g_net_fakes.items[0];
    EXPECT_EQ(item.kind, NET_KIND_ASSET_META);
    EXPECT_EQ(item.op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(item.entity_id, id);
    EXPECT_EQ(item.scope, "");

    // The wire record is the id and the same fields.
    uint8_t rec[70000];
    NetWb w;
    net_wb_init(&w, rec, sizeof rec);
    ASSERT_TRUE(net_host_append_asset_meta_entry(id.c_str(), &w));
    // 37 bytes hold the id, and after them comes the same blob as the broadcast item carried. If
    // the two layouts drifted apart, a mirror would depend on which way a file reached it.
    ASSERT_EQ(w.pos, 37 + item.blob.size());
    EXPECT_EQ(std::vector<uint8_t>(rec + 37, rec + w.pos), item.blob);
    EXPECT_FALSE(net_host_append_asset_meta_entry(FILE_A, &w)) << "not in the registry";
    // 40 bytes take the id and leave 3. The name "sales.csv" alone needs 10 with its length byte,
    // so the entry runs out of room part way and must report failure instead of passing on a cut
    // record.
    net_wb_init(&w, rec, 40);
    EXPECT_FALSE(net_host_append_asset_meta_entry(id.c_str(), &w)) << "does not fit the writer";

    // From here the same process acts as the participant. `files_local()` still lists the host's
    // file, which is what lets the two copies be compared field by field.
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(apply(1, NET_MUT_OP_UPSERT, id, item.blob.data(), item.blob.size()));
    ASSERT_EQ(arrlen(files_host()), 1);
    const DataFile* got = &files_host()[0];
    const DataFile* want = &files_local()[0];
    EXPECT_STREQ(got->id, id.c_str());
    EXPECT_STREQ(got->name.buffer, "sales.csv");
    EXPECT_EQ(got->size, want->size);
    EXPECT_STREQ(got->updated_at, want->updated_at);
    ASSERT_EQ(got->column_count, 3);
    EXPECT_STREQ(got->columns[2].name, "day");
    EXPECT_EQ(got->columns[1].type, 1);
    EXPECT_EQ(got->columns[2].type, 2);

    // The accepted upload's answer carries the whole record: it mirrors the same file; a cut
    // one changes nothing.
    files_host_free();
    net_wb_init(&w, rec, sizeof rec);
    ASSERT_TRUE(net_host_append_asset_meta_entry(id.c_str(), &w));
    NetRb rb;
    // One byte short removes only the type of the last column, so everything before it still reads
    // well. The mirror must stay empty even so: a file may be entered only once its whole record
    // has been read.
    net_rb_init(&rb, rec, w.pos - 1);
    EXPECT_FALSE(net_client_apply_asset_meta_entry(&rb));
    EXPECT_EQ(arrlen(files_host()), 0);
    net_rb_init(&rb, rec, w.pos);
    ASSERT_TRUE(net_client_apply_asset_meta_entry(&rb));
    ASSERT_EQ(arrlen(files_host()), 1);
    EXPECT_EQ(files_host()[0].column_count, 3);

    // Not a host, or a file the registry lacks: nothing is sent.
    net_asset_meta_host_broadcast_create(0, id.c_str());
    g_net_fakes.role = NET_ROLE_HOST;
    net_asset_meta_host_broadcast_create(0, FILE_A);
    EXPECT_EQ(g_net_fakes.items.size(), 1u);
}

// Keeps refusing and ignoring apart, for both sides, with one row per rule.
TEST_F(Assets, KindSixteenItemsAreRefusedOrIgnoredBySide)
{
    // A 64-character text does not fit a 64-byte field together with its terminator; 63 would be
    // the longest that does.
    std::string long_time(64, '2');
    struct Case {
        const char* name;
        uint8_t is_client;
        uint8_t op;
        std::string id;
        std::vector<uint8_t> blob;
        // False means the item was refused. True with nothing mirrored means it was ignored, as
        // with an op the participant does not know, an empty id, or an upsert that arrives at the
        // host. Both results must be checked to tell the three outcomes apart.
        bool accepted;
        int mirrored;  // files in the mirror afterwards
    };
    Blob good;
    good.head("a.csv", 5, "2024-01-01T00:00:00.000Z", 2).col("x", 1).col("y", 9);
    std::vector<uint8_t> good_bytes(good.buf.begin(), good.buf.begin() + (long)good.w.pos);
    // Drops the type byte of column "y", the last byte of the record, while its count still
    // promises two columns.
    std::vector<uint8_t> cut(good_bytes.begin(), good_bytes.end() - 1);
    Blob late;
    late.head("a.csv", 5, long_time, 0);
    Blob wide;
    wide.head("a.csv", 5, "", 65);
    // All 65 columns are really written, 17 + 65 * 3 = 212 bytes, so the blob is complete and only
    // the count can be the reason for refusing it.
    for (int i = 0; i < 65; i++) wide.col("c", 0);
    auto bytes = [](const Blob& b) { return std::vector<uint8_t>(b.buf.begin(), b.buf.begin() + (long)b.w.pos); };
    const Case cases[] = {
        {"participant upsert", 1, 0, FILE_A, good_bytes, true, 1},
        {"updated_at of 64 bytes", 1, 0, FILE_A, bytes(late), false, 0},
        {"65 columns", 1, 0, FILE_A, bytes(wide), false, 0},
        {"blob ends early", 1, 0, FILE_A, cut, false, 0},
        {"participant, op 2", 1, 2, FILE_A, good_bytes, true, 0},
        {"participant, empty id", 1, 0, "", good_bytes, true, 0},
        {"host, upsert ignored", 0, 0, FILE_A, good_bytes, true, 0},
        {"host, op 2", 0, 2, FILE_A, {}, false, 0},
        {"host, empty id", 0, 1, "", {}, false, 0},
        {"host, delete of a non-id", 0, 1, "not-an-id", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row; otherwise the file accepted in the first row would be counted in
        // the rows after it.
        files_host_free();
        EXPECT_EQ(apply(c.is_client, c.op, c.id, c.blob.data(), c.blob.size()), c.accepted);
        EXPECT_EQ(arrlen(files_host()), c.mirrored);
    }
    // The upsert's unknown column type reads as text, as the registry reads it.
    files_host_free();
    ASSERT_TRUE(apply(1, 0, FILE_A, good_bytes.data(), good_bytes.size()));
    // Types 1 and 9 went in. The known one is kept and the unknown one becomes 0 without the
    // record being refused.
    EXPECT_EQ(files_host()[0].columns[0].type, 1);
    EXPECT_EQ(files_host()[0].columns[1].type, 0);
}

// Takes a delete through both sides: the participant removes its copy and sends the request, and
// then the host, in the same process, acts on one.
TEST_F(Assets, AParticipantsDeleteLeavesItsMirrorAtOnceAndTheHostDeletesTheFile)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    const char* names[] = {"x"};
    const uint8_t types[] = {0};
    net_client_apply_asset_meta_create(FILE_A, "a.csv", 3, "", names, types, 1);
    ASSERT_EQ(arrlen(files_host()), 1);
    // The mirror is changed before any answer from the host. The item sent carries no blob, as the
    // id says everything a delete needs.
    net_asset_meta_client_delete(FILE_A);
    EXPECT_EQ(arrlen(files_host()), 0);
    ASSERT_EQ(net_fakes_count(NET_KIND_ASSET_META, NET_MUT_OP_DELETE), 1);
    EXPECT_EQ(g_net_fakes.items[0].entity_id, FILE_A);
    EXPECT_EQ(g_net_fakes.items[0].blob_len, 0u);
    // The participant has dropped the file by the time a delete for it can come back from the
    // host, so applying one to a missing file must count as success.
    EXPECT_TRUE(apply(1, NET_MUT_OP_DELETE, FILE_A, nullptr, 0)) << "a file already gone";

    // The host carries it out: the registration, the tables and the registry.
    g_net_fakes.role = NET_ROLE_HOST;
    std::string id = add_csv("gone.csv", "name\nA\n");
    // A second file shows that the delete removes only the one it names, from the registry and
    // from the listing.
    std::string kept = add_csv("kept.csv", "name\nB\n");
    clear_and_get_all_files();
    ASSERT_TRUE(apply(0, NET_MUT_OP_DELETE, id, nullptr, 0));
    EXPECT_EQ(count_of("assets"), "1");
    EXPECT_EQ(duck_one("SELECT count(*) FROM information_schema.tables WHERE table_name = '" + d_name(id) + "'"), "0");
    ASSERT_EQ(arrlen(files_local()), 1);
    EXPECT_STREQ(files_local()[0].id, kept.c_str());
}

// Checks how the replay splits files into messages. A chunk can end by number of items, by blob
// bytes, or because the next item would pass the message size, and no file may be split between
// two.
TEST_F(Assets, JoinReplayClosesChunksByCountBytesAndTheMessageCap)
{
    struct Case {
        const char* name;
        std::vector<int> columns;  // per file
        size_t name_len;
        std::vector<size_t> items_per_frame;  // empty: only the total is checked
    };
    // Worked sizes: a column with a 255-byte name takes 1 + 255 + 1 = 257 bytes and the fixed part
    // 11 + 8 + 25 + 2 = 46. A file of 64 columns is then 16,494 bytes and one of 31 is 8,013.
    // Three wide files reach 49,482 and pass the byte rule. Two wide and two middling make 49,014,
    // just under it, and a fifth wide one brings 65,508 before the items' own headers are added.
    const Case cases[] = {
        {"200 small files", std::vector<int>(200, 0), 4, {192, 8}},
        {"20 files of 64 columns of 255-byte names", std::vector<int>(20, 64), 255, {}},
        // Two wide and two middling files stay under the 49,153 blob bytes that close a chunk;
        // a third wide one would take the message past 65,536 bytes.
        {"widths that pass the message cap before the byte rule", {64, 64, 31, 31, 64}, 255, {4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's files reuse the ids and names of the case before, so the old rows have to go
        // first.
        sqlite_exec("DELETE FROM asset_columns; DELETE FROM assets;");
        insert_files(c.columns, c.name_len);
        clear_and_get_all_files();
        g_sent.clear();
        ASSERT_TRUE(net_asset_meta_send_initial_sync_to(3));
        std::vector<size_t> sizes;
        auto frames = replay_frames(&sizes);
        size_t total = 0;
        std::vector<size_t> per;
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_LE(sizes[i], 65536u);
            EXPECT_EQ(g_sent[i].conn, 3u);
            per.push_back(frames[i].size());
            for (const NetMutationItemIn& it : frames[i]) {
                NetRb rb;
                net_rb_init(&rb, it.blob, it.blob_len);
                char name[256], updated[64];
                uint64_t size = 0;
                uint16_t count = 0;
                ASSERT_TRUE(net_rb_str8(&rb, name, sizeof name) && net_rb_u64(&rb, &size) &&
                            net_rb_str8(&rb, updated, sizeof updated) && net_rb_u16(&rb, &count));
                // `total` runs on across frames, so it is the file's index in the case. This works
                // only because the replay keeps the listing's order and `files_sql` names the
                // files in index order; a reordered replay would compare the wrong counts.
                EXPECT_EQ(count, c.columns[total]) << "every item whole, its columns from the registry";
                total++;
            }
        }
        EXPECT_EQ(total, c.columns.size());
        if (!c.items_per_frame.empty()) EXPECT_EQ(per, c.items_per_frame);
    }
}

// Covers the two ways a replay ends early. Reaching the limit still counts as success, while a
// failed send makes the whole call fail.
TEST_F(Assets, JoinReplayOfManyFilesIsTruncatedAndAFailedSendStopsIt)
{
    insert_files(std::vector<int>(5000, 0));
    // The function returns true for a cut replay as well, so the line it prints is what tells that
    // 5,000 - 4,096 = 904 files were left out.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(net_asset_meta_send_initial_sync_to(3));
    std::string log = testing::internal::GetCapturedStderr();
    size_t total = 0;
    for (const auto& f : replay_frames()) total += f.size();
    EXPECT_EQ(total, 4096u);
    EXPECT_NE(log.find("asset_meta join replay truncated: 4096 of 5000 sent"), std::string::npos) << log;
    // Files the registry does not hold go out without columns (checked above); a failed send
    // ends the replay.
    g_sent.clear();
    // One message gets through and the next is refused, which is enough to make the replay report
    // failure, as 5,000 files need many messages.
    g_send_budget = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_asset_meta_send_initial_sync_to(3));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_sent.size(), 1u);
}

// An upload has three steps: begin registers the file and fills in both ids, the worker loads the
// rows on a job thread, and then either done announces the file or finish_err takes the
// registration back.
TEST_F(Assets, RemoteIngestRegistersLoadsOnAJobThreadAndUndoesAFailure)
{
    std::string path = dir_.file("up.csv");
    write_file(path, "name,price,day\nA,1,2024-01-01\nB,2,2024-01-02\n");
    const char* names[] = {"name", "price", "day"};
    const uint8_t types[] = {0, 1, 2};
    char file_id[37], user_id[37];

    // Refused before the schema's own checks: too many columns, a missing name.
    std::vector<const char*> many(70, "c");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_apply_remote_asset_ingest_begin("up.csv", 10, many.data(), nullptr, 70, file_id, user_id));
    const char* holed[] = {"name", nullptr};
    EXPECT_FALSE(net_apply_remote_asset_ingest_begin("up.csv", 10, holed, types, 2, file_id, user_id));
    testing::internal::GetCapturedStderr();
    // A refused begin must leave no row behind, since no later step would remove it.
    EXPECT_EQ(count_of("assets"), "0");

    ASSERT_TRUE(net_apply_remote_asset_ingest_begin("up.csv", 10, names, types, 3, file_id, user_id));
    EXPECT_STREQ(user_id, user_.c_str());
    // The columns are in the registry before a single row has been loaded; the worker relies on
    // the ids handed out here.
    EXPECT_EQ(count_of("asset_columns", "asset_id = '" + std::string(file_id) + "'"), "3");
    bool ok = false;
    IngestError err;
    // Captures by reference are fine only because the thread is joined at once, before any of
    // these locals changes or goes away.
    std::thread job([&] { ok = net_apply_remote_asset_ingest_worker(path.c_str(), file_id, user_id, names, types, 3, &err); });
    job.join();
    ASSERT_TRUE(ok);
    // Two rows with prices 1 and 2 give "2:3.0". The decimal shows that the price column was
    // loaded as a floating-point number, not as text.
    EXPECT_EQ(duck_one("SELECT count(*) || ':' || sum(price) FROM " + d_name(file_id)), "2:3.0");

    // Its completion announces it to every participant but the uploader.
    net_apply_remote_asset_ingest_done(4, file_id);
    ASSERT_EQ(net_fakes_count(NET_KIND_ASSET_META, NET_MUT_OP_UPSERT), 1);
    EXPECT_EQ(g_net_fakes.items[0].entity_id, file_id);
    ASSERT_EQ(arrlen(files_local()), 1);

    // A taken name is refused by the registration.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_apply_remote_asset_ingest_begin("up.csv", 10, names, types, 3, file_id, user_id));
    testing::internal::GetCapturedStderr();

    // A bad date: the load fails with its text and the registration goes again.
    write_file(path, "name,price,day\nA,1,2024-13-01\n");
    ASSERT_TRUE(net_apply_remote_asset_ingest_begin("bad.csv", 10, names, types, 3, file_id, user_id));
    testing::internal::CaptureStderr();
    // Month 13 cannot be a date, so the row fails against column type 2. `err` receives the reason
    // as a kind that the caller can test.
    EXPECT_FALSE(net_apply_remote_asset_ingest_worker(path.c_str(), file_id, user_id, names, types, 3, &err));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.kind, INGEST_ERR_BAD_DATE);
    // Takes the place of done on the failure path. The row of bad.csv must be gone afterwards,
    // while up.csv from the earlier upload stays.
    net_apply_remote_asset_ingest_finish_err(file_id, user_id);
    EXPECT_EQ(count_of("assets", "filename = 'bad.csv'"), "0");
    EXPECT_EQ(count_of("assets"), "1");
}

// Covers a replacement done in one call and the same work in steps: begin gives a job, stage loads
// the new rows beside the old ones, and finish swaps them in. A job that will not be finished goes
// to `asset_replace_job_destroy`.
TEST_F(Assets, RemoteReplaceFromAPathLandsAndInvalidatesTheMapsThatReadTheFile)
{
    std::string id = add_csv("r.csv", "name,day\nA,2024-01-01\n", "day:2");
    std::string other = add_csv("o.csv", "name\nZ\n");
    // Two maps in memory: one reads the file's cells, one another file.
    Workspace ws = {};
    Map reads = {}, not_reads = {};
    uuid_set(reads.id, "11111111-0000-4000-8000-000000000001");
    uuid_set(reads.cell_asset_id, id.c_str());
    uuid_set(not_reads.id, "11111111-0000-4000-8000-000000000002");
    uuid_set(not_reads.row_asset_id, other.c_str());
    // stb_ds copies the struct into the array, so the ids must be set before this. The workspace
    // in turn goes into its array with only the pointer to its maps, so both maps are added first;
    // growing `ws.maps` later could move the block and leave the stored copy pointing at the old
    // one.
    arrput(ws.maps, reads);
    arrput(ws.maps, not_reads);
    arrput(ctx->workspaces, ws);

    std::string path = dir_.file("new.csv");
    // The header order differs from the registered one. The names B and C still land in the name
    // column, so values are matched by header and not by position.
    write_file(path, "day,name\n2024-01-02,B\n2024-01-03,C\n");
    ASSERT_TRUE(net_apply_remote_asset_replace(5, id.c_str(), path.c_str()));
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));
    ASSERT_EQ(g_invalidated.size(), 1u);
    EXPECT_EQ(g_invalidated[0].first, "11111111-0000-4000-8000-000000000001");
    EXPECT_EQ(g_invalidated[0].second, 5u);
    ASSERT_EQ(g_broadcast.size(), 1u);
    EXPECT_EQ(g_broadcast[0].conn, 5u) << "every participant but the origin";
    // The message is a single type byte. It says that some file's data changed, not which one.
    EXPECT_EQ(g_broadcast[0].bytes, std::vector<uint8_t>{NET_MSG_ASSET_DATA_CHANGED});

    // The load on a job thread; one that fails leaves the old rows and no staging tables.
    write_file(path, "name,day\nD,2024-13-01\n");
    AssetReplaceJob* job = net_apply_remote_asset_replace_begin(5, id.c_str());
    ASSERT_NE(job, nullptr);
    bool staged = true;
    testing::internal::CaptureStderr();
    std::thread t([&] { staged = net_apply_remote_asset_replace_stage(job, path.c_str()); });
    t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(staged);
    // A job whose stage failed can still be given to finish, which reports false. The pointer is
    // not used again after that, nor passed to destroy.
    EXPECT_FALSE(net_apply_remote_asset_replace_finish(job));
    // A stage that loaded but is dropped (the origin left) leaves nothing behind either.
    write_file(path, "name,day\nD,2024-01-04\n");
    job = net_apply_remote_asset_replace_begin(5, id.c_str());
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(net_apply_remote_asset_replace_stage(job, path.c_str()));
    asset_replace_job_destroy(job);
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));
    // The two tables are those of r.csv and o.csv. The check has to come before the next file is
    // added, which brings a third table.
    EXPECT_EQ(duck_one("SELECT count(*) FROM information_schema.tables WHERE starts_with(table_name, 'd_')"), "2");

    // Another user's file, or no database: refused before anything is loaded.
    std::string theirs = add_csv("t.csv", "x\n1\n", "", other_user_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_apply_remote_asset_replace_begin(5, theirs.c_str()), nullptr);
    testing::internal::GetCapturedStderr();
    ctx->db = nullptr;
    EXPECT_FALSE(net_apply_remote_asset_replace(5, id.c_str(), path.c_str()));
    ctx->db = db_;
}

// A participant keeps the cells of the host's open map. Once the host has accepted new data for a
// file, those values are out of date and must go.
TEST_F(Assets, AParticipantsAcceptedReplacementDropsTheOpenMapsCachedCells)
{
    assets_register_hooks();
    ASSERT_TRUE(g_net_file_hooks.client_replace_done);
    g_net_fakes.role = NET_ROLE_CLIENT;
    // The cached cell belongs to a host map only with this flag and a current map id set; they
    // stand in for the user having that map open.
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, "11111111-0000-4000-8000-000000000001");
    BufferedCell cell = {};
    cell.key = make_cell_key(2, 3);
    hmput(ctx->cells.cells, cell.key, cell);
    g_net_file_hooks.client_replace_done(FILE_A);
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "asked of the host again";
    // An emptied stb_ds map can still hold memory, so it is freed although its length is already
    // 0.
    hmfree(ctx->cells.cells);
    // Both hook tables are global, so they are cleared to keep this module out of the tests that
    // run after it.
    g_net_file_hooks = {};
    g_assets_hooks = {};
    ctx->viewing_host_workspace = 0;
}

// An authored map has no file to read, so its data file is made here with the two header columns
// and grows as columns are added.
TEST_F(Assets, AuthoredMapsAddColumnsAndMakeTheirDataFile)
{
    char id[37] = "";
    ASSERT_TRUE(assets_create_empty_map_asset("Authored", "Rows", "Cols", id));
    ASSERT_EQ(arrlen(files_local()), 1);
    EXPECT_STREQ(files_local()[0].id, id);
    EXPECT_EQ(net_fakes_count(NET_KIND_ASSET_META, NET_MUT_OP_UPSERT), 1) << "a host announces it";
    EXPECT_TRUE(assets_asset_has_column(id, "rows")) << "letter case ignored";
    EXPECT_FALSE(assets_asset_has_column(id, "Extra"));
    ASSERT_TRUE(assets_cell_add_column(id, "Extra", 1));
    EXPECT_TRUE(assets_asset_has_column(id, "Extra"));
    // "Rows" and "Cols" have taken positions 0 and 1, so the added column must get 2, with the
    // number type that was asked for.
    EXPECT_EQ(count_of("asset_columns", "asset_id = '" + std::string(id) + "' AND column_name = 'Extra' AND "
                                        "sort_order = 2 AND column_type = 1"),
              "1");
    ctx->db = nullptr;
    // The answer without a database is a deliberate true: "missing" would lead a caller to add a
    // column that may well exist.
    EXPECT_TRUE(assets_asset_has_column(id, "Nope")) << "without a database callers must not add";
    EXPECT_FALSE(assets_cell_add_column(id, "More", 0));
    EXPECT_FALSE(assets_create_empty_map_asset("Other", "Rows", nullptr, id));
    ctx->db = db_;
}

// The session's file slots as the host's request handlers call them: a replacement's job is kept
// by connection and file between its check, its load on a job thread and its swap or drop.
TEST_F(Assets, TheSessionsReplaceSlotsKeepTheJobBetweenPhasesAndDropIt)
{
    assets_register_hooks();
    const NetFileHooks& h = g_net_file_hooks;
    std::string id = add_csv("r.csv", "name\nA\n");
    std::string path = dir_.file("new.csv");
    write_file(path, "name\nB\nC\n");
    // Counts the data tables together with any staged ones. Compared before and after, it shows
    // whether a dropped or finished replacement left something behind.
    const std::string tables = "SELECT count(*) FROM information_schema.tables WHERE starts_with(table_name, 'd_')";
    std::string before = duck_one(tables);

    // A swap or load with no check before it has nothing to act on.
    EXPECT_FALSE(h.host_replace_swap(5, id.c_str(), path.c_str()));
    EXPECT_FALSE(h.host_replace_load(5, id.c_str(), path.c_str()));

    // Checked, loaded, then dropped (the swap will not come): the old rows, no staged tables,
    // and the slot free for the next request.
    ASSERT_TRUE(h.host_replace_check(5, id.c_str(), path.c_str()));
    // The slot is taken by connection and file as soon as the check succeeds, so the second
    // request is turned away even though nothing has been loaded yet.
    EXPECT_FALSE(h.host_replace_check(5, id.c_str(), path.c_str())) << "one replacement of a file per link at once";
    bool loaded = false;
    std::thread t([&] { loaded = h.host_replace_load(5, id.c_str(), path.c_str()); });
    t.join();
    ASSERT_TRUE(loaded);
    h.host_replace_drop(5, id.c_str());
    EXPECT_EQ(serve_column(id, "name"), (Strings{"A"}));
    EXPECT_EQ(duck_one(tables), before);

    // The whole way through: the new rows serve.
    ASSERT_TRUE(h.host_replace_check(5, id.c_str(), path.c_str()));
    ASSERT_TRUE(h.host_replace_load(5, id.c_str(), path.c_str()));
    // Link 6 has no job for this file and gets false. The job of link 5 must survive that, as the
    // swap on the next line shows.
    EXPECT_FALSE(h.host_replace_swap(6, id.c_str(), path.c_str())) << "another link's request";
    ASSERT_TRUE(h.host_replace_swap(5, id.c_str(), path.c_str()));
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));
    EXPECT_EQ(duck_one(tables), before);

    // An ingest that fails hands its reason back as text.
    NetFileColumns file = {};
    snprintf(file.name, sizeof file.name, "up.csv");
    file.size = 10;
    file.count = 2;
    snprintf(file.columns[0], sizeof file.columns[0], "name");
    snprintf(file.columns[1], sizeof file.columns[1], "day");
    // The zeroed struct leaves column 0 as text; only "day" needs a type. Making it a date is what
    // lets the row with month 13 fail.
    file.types[1] = NET_COLUMN_DATE;
    // `err` starts empty, so any text found in it after the run was put there by the failed load.
    char file_id[37], user_id[37], err[256] = "";
    ASSERT_TRUE(h.host_ingest_begin(&file, file_id, user_id));
    write_file(path, "name,day\nA,2024-13-01\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.host_ingest_run(path.c_str(), file_id, user_id, &file, err, sizeof err));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(err[0], '\0');
    h.host_ingest_abort(file_id, user_id);
    EXPECT_EQ(count_of("assets", "filename = 'up.csv'"), "0");
    g_net_file_hooks = {};
}

// ---- Two instances: the host is a child process (this binary again) with the program's own
// session, file jobs and this module; this process is the participant.

namespace {

// Both lists are filled by hooks while the session is pumped, so a test waits on them with `pump`
// and reads them afterwards.
std::vector<std::string> g_refused;   // the host's refusals of an upload
std::vector<std::string> g_replaced;  // the host's accepted replacements

// Runs this process as a real participant. The session moves only while it is being pumped, so
// each wait for the network or for a file job has to go through `pump` or
// `net_session_pump_until`.
class AssetsTwoInstances : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        // Temporary files made by way of TMPDIR go into the fixture's own folder. It is set before
        // the file jobs start, so that they see it from their first file on.
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        net_io_init();
        assets_register_kind();
        assets_register_hooks();
        g_refused.clear();
        g_replaced.clear();
        // These two replace what `assets_register_hooks` has just set, so they must come after it.
        // The replacement hook records the id and still calls `net_client_asset_replaced`, so the
        // participant goes on to drop its cached cells.
        g_net_file_hooks.client_ingest_failed = [](const char* text) { g_refused.push_back(text); };
        g_net_file_hooks.client_replace_done = [](const char* id) {
            g_replaced.push_back(id);
            net_client_asset_replaced(id);
        };
    }
    void TearDown() override
    {
        // The file jobs are shut down while the hooks they call are still set; only then are the
        // hook tables emptied.
        net_io_shutdown();
        g_net_file_hooks = {};
        g_assets_hooks = {};
        files_shutdown();
        NetRealSessionTest::TearDown();
        net_blob_shutdown();
        unsetenv("TMPDIR");
    }
    // Pumps the session and the file jobs together until `pred` holds or the time is up, and
    // returns whether it held. With a predicate that stays false it is a plain wait during which
    // the network keeps running, as in the 200 ms pauses before a child's exit.
    template <typename Pred>
    bool pump(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_session_pump_until({}, [&] {
            net_io_poll();
            return pred();
        }, ms);
    }
    // The host's files as "name:rows" in name order, then "maps:<count>".
    std::string host_state()
    {
        std::string out;
        // Rows come back as "id name" joined by commas. They are split at each comma and then at
        // the first space, so file names used in these tests must not contain a comma. A sales.csv
        // of 2 rows and a seed.csv of 1 give "sales.csv:2|seed.csv:1|maps:1" with one map.
        std::string rows =
            sqlite_one("SELECT group_concat(id || ' ' || filename, ',') FROM (SELECT * FROM assets ORDER BY filename)");
        std::stringstream list(rows);
        std::string row;
        while (std::getline(list, row, ',')) {
            size_t sp = row.find(' ');
            out += row.substr(sp + 1) + ":" + duck_one("SELECT count(*) FROM " + d_name(row.substr(0, sp))) + "|";
        }
        return out + "maps:" + sqlite_one("SELECT count(*) FROM maps");
    }
    // Asks the host for its state until it reads `want` (the request may still be on its way).
    std::string host_state_until(NetPeerProc& host, const std::string& want)
    {
        std::string got;
        for (int i = 0; i < 100; i++) {
            // The number keeps growing across calls, so each question has its own pair of files
            // and an old answer cannot be mistaken for a new one.
            std::string ask = "ask" + std::to_string(++asked_);
            host.signal(ask);
            got = host.wait_file("state" + std::to_string(asked_));
            if (got == want) break;
            // Waiting for the answer file does not pump the session. This pause does, and so gives
            // a request still held on this side the chance to leave.
            pump([] { return false; }, 50);
        }
        return got;
    }
    // `cols` must match the header of `csv` and fit the fixed column table; nothing here checks
    // either. Type 0 is text, 1 a number and 2 a date.
    bool send_ingest(const std::string& name, const std::string& csv, const std::vector<std::pair<std::string, uint8_t>>& cols)
    {
        NetFileColumns file = {};
        snprintf(file.name, sizeof file.name, "%s", name.c_str());
        file.count = (int32_t)cols.size();
        for (size_t i = 0; i < cols.size(); i++) {
            snprintf(file.columns[i], sizeof file.columns[i], "%s", cols[i].first.c_str());
            file.types[i] = cols[i].second;
        }
        // The bytes live in an arena whose address goes along with the send, and nothing is freed
        // here.
        Arena a = {};
        uint8_t* bytes = (uint8_t*)arena_alloc(&a, csv.size());
        memcpy(bytes, csv.data(), csv.size());
        return net_client_send_asset_ingest(&file, bytes, csv.size(), &a);
    }
    // The result points into the mirror's array and holds only until the mirror next changes.
    // Callers that need the id later copy it into a string first. Null means the file is not
    // mirrored.
    const DataFile* mirrored(const std::string& name)
    {
        for (int64_t i = 0; i < arrlen(files_host()); i++)
            if (name == files_host()[i].name.buffer) return &files_host()[i];
        return nullptr;
    }
    // Starts the host child with `script` and joins it from here.
    void join_child_host(NetPeerProc& host, const TempDir& dir, const std::string& script)
    {
        // The child runs one named test of this binary and talks to the parent through files in
        // its folder. An ASSERT that fails in here leaves only this function, so callers must
        // check `HasFatalFailure` before going on.
        host.start("AssetsTwoInstances.NetPeerChildDataFileHost", script, net_peer_proc_folder(dir.path(), "host"));
        std::string code = host.wait_file("code");
        ASSERT_EQ(code.size(), 18u);
        char err[128];
        ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
        ASSERT_TRUE(pump([] { return net_client_is_joined(); }));
    }
    TempDir tmp_;
    int asked_ = 0;
};

}  // namespace

// The host: one file of its own with a map reading it; answers every "askN" with its state
// until "done".
TEST_F(AssetsTwoInstances, NetPeerChildDataFileHost)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    // "replay N C L": N files of C columns of L-byte names, nothing else.
    int files = 0, columns = 0, name_len = 0;
    if (sscanf(script, "replay %d %d %d", &files, &columns, &name_len) == 3) {
        sqlite_exec(files_sql(user_, std::vector<int>((size_t)files, columns), (size_t)name_len));
        clear_and_get_all_files();
        // The child's error output is kept from before hosting starts and handed over after
        // "done", so the parent can look for the truncation line in it.
        testing::internal::CaptureStderr();
        char err[128];
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
        net_peer_proc_write("code", net_join_code());
        // The zero wait only looks whether the file is there. A blocking wait would stop the pump
        // and with it the replay the parent is waiting for.
        ASSERT_TRUE(pump([] { return net_peer_proc_wait("done", 0); }, NET_PEER_PROC_WAIT_MS));
        net_peer_proc_write("log", testing::internal::GetCapturedStderr());
        return;
    }
    // "busy": every load waits on its job thread until the parent says "release".
    if (std::string(script) == "busy") {
        // The wrapper captures nothing, so the original function is kept in a static. The hook is
        // swapped before hosting starts; the waiting takes place on the job threads, so the
        // session stays free to answer, which the refusal of the fifth upload depends on.
        static bool (*real_run)(const char*, const char*, const char*, const NetFileColumns*, char*, int);
        real_run = g_net_file_hooks.host_ingest_run;
        g_net_file_hooks.host_ingest_run = [](const char* path, const char* id, const char* user,
                                              const NetFileColumns* f, char* err, int cap) {
            (void)net_peer_proc_wait("release", NET_PEER_PROC_WAIT_MS);
            return real_run(path, id, user, f, err, cap);
        };
    }
    std::string seed = add_csv("seed.csv", "name\nA\n");
    std::string m = add_map(add_workspace("W"));
    // The map takes its rows from the seed file, so deleting that file must take the map with it;
    // the parent sees that as "maps:0".
    sqlite_exec("UPDATE maps SET row_asset_id = '" + seed + "' WHERE id = '" + m + "'");
    clear_and_get_all_files();
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    net_peer_proc_write("code", net_join_code());
    int answered = 0;
    ASSERT_TRUE(pump([&] {
        // Questions are numbered from 1 and answered in order, at most one per turn of the pump.
        // The state is read only when asked for, so it shows the databases at that moment.
        if (net_peer_proc_wait("ask" + std::to_string(answered + 1), 0)) {
            answered++;
            net_peer_proc_write("state" + std::to_string(answered), host_state());
        }
        return net_peer_proc_wait("done", 0);
    }, NET_PEER_PROC_WAIT_MS));
}

// Takes one file through its life between two processes. Each step is checked twice: in the
// participant's mirror and in the state the host reads from its own databases.
TEST_F(AssetsTwoInstances, AParticipantsUploadReplaceAndDeleteLandOnTheHost)
{
    TempDir dir;
    NetPeerProc host;
    join_child_host(host, dir, "host");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump([&] { return mirrored("seed.csv") != nullptr; })) << "the join replay";

    // An upload reaches the host's registry and d_ table, and the answer the mirror.
    ASSERT_TRUE(send_ingest("sales.csv", "name,price,day\nA,1,2024-01-01\nB,2,2024-01-02\n",
                            {{"name", 0}, {"price", 1}, {"day", 2}}));
    // Waiting for a refusal as well ends the test at once with the host's reason, where waiting
    // for the mirror alone would run into the time limit.
    ASSERT_TRUE(pump([&] { return mirrored("sales.csv") != nullptr || !g_refused.empty(); }));
    ASSERT_TRUE(g_refused.empty()) << g_refused[0];
    const DataFile* sales = mirrored("sales.csv");
    ASSERT_EQ(sales->column_count, 3);
    EXPECT_EQ(sales->columns[2].type, 2);
    // Copied now, because the mirror may change while the following steps pump the session.
    std::string sales_id = sales->id;
    EXPECT_EQ(host_state_until(host, "sales.csv:2|seed.csv:1|maps:1"), "sales.csv:2|seed.csv:1|maps:1");

    // A bad date: the host's reason comes back and nothing stays registered.
    ASSERT_TRUE(send_ingest("days.csv", "day\n2024-13-01\n", {{"day", 2}}));
    ASSERT_TRUE(pump([&] { return !g_refused.empty(); }));
    EXPECT_FALSE(g_refused[0].empty());
    // The refused file must not appear on either side, and the state below must equal the one
    // before the attempt.
    EXPECT_EQ(mirrored("days.csv"), nullptr);
    EXPECT_EQ(host_state_until(host, "sales.csv:2|seed.csv:1|maps:1"), "sales.csv:2|seed.csv:1|maps:1");

    // A replacement with the header reordered lands.
    std::string csv = "day,name,price\n2024-02-01,C,3\n2024-02-02,D,4\n2024-02-03,E,5\n";
    Arena a = {};
    uint8_t* bytes = (uint8_t*)arena_alloc(&a, csv.size());
    memcpy(bytes, csv.data(), csv.size());
    ASSERT_TRUE(net_client_send_asset_replace(sales_id.c_str(), "sales.csv", bytes, csv.size(), &a));
    ASSERT_TRUE(pump([] { return !g_replaced.empty(); })) << net_status_text();
    EXPECT_EQ(g_replaced[0], sales_id);
    EXPECT_EQ(host_state_until(host, "sales.csv:3|seed.csv:1|maps:1"), "sales.csv:3|seed.csv:1|maps:1");

    // A delete leaves the mirror at once; the host deletes the file and the map reading it.
    std::string seed_id = mirrored("seed.csv")->id;
    net_asset_meta_client_delete(seed_id.c_str());
    EXPECT_EQ(mirrored("seed.csv"), nullptr);
    EXPECT_EQ(host_state_until(host, "sales.csv:3|maps:0"), "sales.csv:3|maps:0");

    host.signal("done");
    net_client_disconnect();
    // Gives the disconnect time to go out before the child is waited for. Exit code 0 also means
    // that the checks inside the child passed.
    pump([] { return false; }, 200);
    EXPECT_EQ(host.wait_exit(), 0);
}

// The same limits as in the faked replay tests, here through a real link. The wide case carries 20
// * 16,494 = 329,880 blob bytes, so it needs several messages to arrive whole.
TEST_F(AssetsTwoInstances, AJoinReplayReachesTheParticipantWholeUpTo4096Files)
{
    struct Case {
        const char* name;
        std::string script;
        int64_t mirrored;
        int columns;
        size_t name_len;
        const char* log;  // a line the host printed, or nullptr
    };
    const Case cases[] = {
        {"200 files", "replay 200 1 4", 200, 1, 4, nullptr},
        {"5,000 files stop at 4,096", "replay 5000 0 4", 4096, 0, 4, "asset_meta join replay truncated: 4096 of 5000 sent"},
        {"20 files of 64 columns of 255-byte names", "replay 20 64 255", 20, 64, 255, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        NetPeerProc host;
        join_child_host(host, dir, c.script);
        ASSERT_FALSE(HasFatalFailure());
        // Stops as soon as enough files are there; the pause after it would let surplus ones
        // arrive, and the exact comparison then catches them.
        EXPECT_TRUE(pump([&] { return arrlen(files_host()) >= c.mirrored; }));
        pump([] { return false; }, 300);  // nothing more comes
        ASSERT_EQ(arrlen(files_host()), c.mirrored);
        // The end of the list is where a lost or cut message would show, so the last file's last
        // column is the one examined.
        const DataFile& last = files_host()[c.mirrored - 1];
        ASSERT_EQ(last.column_count, c.columns);
        if (c.columns > 0) EXPECT_EQ(strlen(last.columns[c.columns - 1].name), c.name_len);
        // The child writes its log only after it has seen "done", so the signal has to come before
        // the wait for that file.
        host.signal("done");
        if (c.log) EXPECT_NE(host.wait_file("log").find(c.log), std::string::npos);
        net_client_disconnect();
        pump([] { return false; }, 200);
        EXPECT_EQ(host.wait_exit(), 0);
        // The mirror belongs to this process and would carry over to the next case, whose count
        // would then be met too early.
        files_host_free();
    }
}

// Drives the same upload and replacement through the panels' own functions, so the route from a
// chosen file to the send and back to the panel is covered too.
TEST_F(AssetsTwoInstances, APanelsUploadAndReplacementReachTheHostAndItsAnswerEndsTheFlow)
{
    TempDir dir;
    NetPeerProc host;
    join_child_host(host, dir, "host");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump([&] { return mirrored("seed.csv") != nullptr; }));
    PanelShapeHarness p;
    p.init();
    ui_data_panel_init(&p.h.ctx);
    ui_add_data_panel_init(&p.h.ctx);
    // With the host's workspace in view the panels send to the host instead of loading the file
    // into this process's own databases.
    g3_context()->viewing_host_workspace = 1;

    // "Upload File" in the host's workspace: read, sent, registered and loaded there, mirrored here.
    std::string path = dir.file("sales.csv");
    write_file(path, "name,price\nA,1\nB,2\nC,3\n");
    Arena arena = {};
    CsvFileHeader header = {};
    ASSERT_EQ(csv_file_header(&arena, path.c_str(), &header), 0);
    void* head = arena_alloc(&arena, 8);
    // The first 8 bytes of the file go along with its header: "name,pri" is the start of
    // "name,price". They must match what is on disk at `path`.
    memcpy(head, "name,pri", 8);
    ui_adp_choose_file_done(path.c_str(), (const char* const*)header.names, header.count, "", head, 8, &arena);
    ui_add_data_panel_set_pick(0, ADP_PICK_TEXT);
    ui_add_data_panel_set_pick(1, ADP_PICK_NUMBER);
    ui_adp_do_upload();
    // The panel moves on only when it is ticked, so the tick belongs inside the wait. Uploading
    // also ends on a refusal, which is why the warning text is checked next.
    ASSERT_TRUE(pump([] {
        ui_add_data_panel_tick();
        return !ui_add_data_panel_uploading();
    }));
    EXPECT_STREQ(ui_add_data_panel_warning(), "");
    ASSERT_NE(mirrored("sales.csv"), nullptr);
    EXPECT_TRUE(ui_data_panel_is_visible());
    std::string id = mirrored("sales.csv")->id;
    EXPECT_EQ(host_state_until(host, "sales.csv:3|seed.csv:1|maps:1"), "sales.csv:3|seed.csv:1|maps:1");

    // "Replace" with the columns in another order: read whole, sent, carried out by the host.
    write_file(path, "price,name\n4,D\n");
    arena = {};
    header = {};
    ASSERT_EQ(csv_file_header(&arena, path.c_str(), &header), 0);
    head = arena_alloc(&arena, 8);
    memcpy(head, "price,na", 8);
    ui_data_panel_replace_done(id.c_str(), 1, path.c_str(), (const char* const*)header.names, header.count, "", head, 8,
                               &arena);
    // The chosen replacement is held until `flush_replace` is called, so each turn of the pump
    // calls it. The wait ends with the host's acceptance, not with the send.
    ASSERT_TRUE(pump([] {
        flush_replace();
        return !g_replaced.empty();
    })) << net_status_text();
    EXPECT_EQ(host_state_until(host, "sales.csv:1|seed.csv:1|maps:1"), "sales.csv:1|seed.csv:1|maps:1");

    // The workspace flag, the panels and the hook tables are global and are put back for later
    // tests.
    g3_context()->viewing_host_workspace = 0;
    ui_add_data_panel_hide();
    ui_data_panel_hide();
    filedialog_worker_set_completions(nullptr);
    g_data_file_send_hooks = {};
    p.done();
    host.signal("done");
    net_client_disconnect();
    pump([] { return false; }, 200);
    EXPECT_EQ(host.wait_exit(), 0);
}

// The normal send path delivers a blob along with its request, so the request is put together by
// hand here.
TEST_F(AssetsTwoInstances, AnUploadWhoseBlobNeverCameIsRefusedAndLeavesNothing)
{
    TempDir dir;
    NetPeerProc host;
    host.start("AssetsTwoInstances.NetPeerChildDataFileHost", "host", net_peer_proc_folder(dir.path(), "host"));
    std::string code = host.wait_file("code");
    ASSERT_EQ(code.size(), 18u);
    // A scripted participant: the request names a blob it never sent.
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t token = 0;
    ASSERT_TRUE(net_code_decode(code.c_str(), &ip, &port, &token));
    NetRawPeer peer;
    peer.open();
    // The decoded address is not used; the peer connects by port on the local machine, and the
    // token must match the one in the join code.
    ASSERT_GT(peer.connect(port, token), 0);
    ASSERT_TRUE(net_session_pump_until({&peer}, [&] { return peer.state() == TRANSPORT_STATE_CONNECTED; }));
    ASSERT_TRUE(peer.send(net_hello(token, "", "Raw")));
    ASSERT_TRUE(net_session_pump_until({&peer}, [&] { return peer.has(NET_MSG_HELLO_OK); }));
    // The frame is the type byte, the number 7 in four bytes, a 16-byte blob id, the name with its
    // length, an 8-byte size with the low byte first, here 4, and then one column: count 1 in two
    // bytes, the name "a" and type 0.
    NetFrame req = {NET_MSG_ASSET_INGEST_REQ, 7, 0, 0, 0};
    for (int i = 0; i < 16; i++) req.push_back((uint8_t)(0xA0 + i));
    const std::string name = "ghost.csv";
    req.push_back((uint8_t)name.size());
    req.insert(req.end(), name.begin(), name.end());
    for (int i = 0; i < 8; i++) req.push_back(i == 0 ? 4 : 0);
    req.insert(req.end(), {1, 0, 1, 'a', 0});
    ASSERT_TRUE(peer.send(req));
    ASSERT_TRUE(net_session_pump_until({&peer}, [&] { return peer.has(NET_MSG_ASSET_INGEST_RESP); }));
    NetFrame resp = peer.take(NET_MSG_ASSET_INGEST_RESP);
    ASSERT_GE(resp.size(), 6u);
    EXPECT_EQ(resp[5], NET_RESP_REFUSED);
    // The answer repeats the type and the four-byte number, so the result is byte 5, the text's
    // length byte 6 and the text starts at 7. The length is checked before the text is read.
    ASSERT_GE(resp.size(), 7u + resp[6]);
    EXPECT_EQ(std::string((const char*)resp.data() + 7, resp[6]), "Upload data did not arrive at the host.");
    EXPECT_EQ(host_state_until(host, "seed.csv:1|maps:1"), "seed.csv:1|maps:1");
    host.signal("done");
    EXPECT_EQ(host.wait_exit(), 0);
}

// The sides are turned round: the scripted peer is the host, and this process, with the real
// module, is the participant.
TEST_F(AssetsTwoInstances, AHostsMalformedOrUnknownItemsLeaveTheMirrorAsItWas)
{
    NetRawPeer host;
    join_raw_host(host);
    ASSERT_FALSE(HasFatalFailure());
    auto item_frame = [](uint8_t op, const char* id, const std::string& updated_at) {
        Blob b;
        b.head("a.csv", 5, updated_at, 1).col("x", 1);
        NetMutItem it = {};
        it.kind = NET_KIND_ASSET_META;
        it.op = op;
        snprintf(it.entity_id, sizeof it.entity_id, "%s", id);
        // The item only points at the local blob, so the frame has to be built before the lambda
        // returns.
        it.blob = b.buf.data();
        it.blob_len = (uint32_t)b.w.pos;
        return net_fakes_frame(NET_MSG_MUTATION_BROADCAST, 0, "", &it, 1);
    };
    const char* FILE_B = "bbbbbbbb-0000-4000-8000-000000000002";
    const char* FILE_C = "cccccccc-0000-4000-8000-000000000003";
    ASSERT_TRUE(host.send(item_frame(NET_MUT_OP_UPSERT, FILE_B, std::string(64, '2'))));  // updated_at too long
    ASSERT_TRUE(host.send(item_frame(2, FILE_C, "2024-01-01T00:00:00.000Z")));            // an op this kind lacks
    // The good item goes last. Once its file is in the mirror the two before it should have been
    // dealt with, and the short wait after that leaves time for anything late.
    ASSERT_TRUE(host.send(item_frame(NET_MUT_OP_UPSERT, FILE_A, "2024-01-01T00:00:00.000Z")));
    ASSERT_TRUE(net_session_pump_until({&host}, [] { return arrlen(files_host()) > 0; }));
    net_session_pump_until({&host}, [] { return false; }, 200);
    ASSERT_EQ(arrlen(files_host()), 1);
    EXPECT_STREQ(files_host()[0].id, FILE_A);
    // A bad item costs only itself; the participant must not leave the session over it.
    EXPECT_TRUE(net_client_is_joined());
    net_client_disconnect();
}

TEST_F(AssetsTwoInstances, AFifthUploadWhileFourLoadIsRefusedAndTheFourLand)
{
    TempDir dir;
    NetPeerProc host;
    join_child_host(host, dir, "busy");
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(send_ingest("u" + std::to_string(i) + ".csv", "name\nA\nB\n", {{"name", 0}}));
        // The host counts an upload as loading only once its blob has arrived and its job has
        // started. Without the pauses the fifth could overtake one of the four and the wrong file
        // would be refused.
        if (i < 4) pump([] { return false; }, 100);  // the four reach their jobs first
    }
    ASSERT_TRUE(pump([] { return !g_refused.empty(); }));
    EXPECT_EQ(g_refused[0], "Host is busy with other uploads. Try again in a moment.");
    // All four loads are still held when the refusal arrives. Letting them go now shows that
    // turning one upload away did no harm to those already running.
    host.signal("release");
    ASSERT_TRUE(pump([&] { return arrlen(files_host()) == 5; })) << "the seed and four uploads";
    EXPECT_EQ(host_state_until(host, "seed.csv:1|u0.csv:2|u1.csv:2|u2.csv:2|u3.csv:2|maps:1"),
              "seed.csv:1|u0.csv:2|u1.csv:2|u2.csv:2|u3.csv:2|maps:1");
    // Counted once more after everything has landed, so a late refusal of one of the four would
    // show up here.
    EXPECT_EQ(g_refused.size(), 1u);
    host.signal("done");
    net_client_disconnect();
    pump([] { return false; }, 200);
    EXPECT_EQ(host.wait_exit(), 0);
}
