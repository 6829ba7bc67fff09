// ctest-labels: stateediting usertables peerinput loadproof
#include "axes/cell_values.h"

#include "axes/cells.h"
#include "collab/net_mutation_testing.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>

#include <array>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Global because the send hook is a lambda without captures. SetUp empties it, so a test sees just
// the frames sent since its own start.
std::vector<std::vector<uint8_t>> g_sent_frames;

class CellValues : public MapContextTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first. The kind registry is then cleared before the kinds are
        // registered, so kinds left by an earlier test cannot mix with this test's registration.
        MapContextTest::SetUp();
        g_sent_frames.clear();
        g_net_hooks.send_reliable = [](uint32_t, const uint8_t* b, uint32_t n) {
            // Copies the bytes, so the frames can still be delivered to a participant after the
            // send has returned.
            g_sent_frames.emplace_back(b, b + n);
            return true;
        };
        net_entity_registry_testing_reset();
        cell_values_register_kinds();
    }
    void TearDown() override
    {
        net_entity_registry_testing_reset();
        MapContextTest::TearDown();
    }
    // Builds an op that carries a name but no id, which leaves the id to cell_value_ops_assign_ids
    // in edit. The op borrows both pointers, so the strings must outlive its use.
    static CellValueOp named(uint8_t op, const char* name, const char* text = "v")
    {
        CellValueOp o = {};
        o.op = op;
        o.value_name = name;
        o.value_text = text;
        return o;
    }
    // The editors' order: ids first, then the write by role, then the send.
    bool edit(uint64_t row, uint64_t col, std::vector<CellValueOp> ops)
    {
        // Two output slots per op, because one rename onto a taken name turns into a delete and an
        // upsert. The count n that comes back, not ops.size(), is what gets written and sent.
        std::vector<CellValueOp> out(ops.size() * 2);
        // 37 bytes hold a 36-character id and its terminator. Both buffers stay alive until the
        // send is done.
        std::vector<std::array<char, 37>> ids(ops.size() * 2);
        int32_t n = cell_value_ops_assign_ids(row, col, ops.data(), (int32_t)ops.size(), out.data(),
                                              (char(*)[37])ids.data());
        // The same ops go to the participant's mirror or to the host's database, and
        // viewing_host_workspace alone decides which.
        bool ok = ctx->viewing_host_workspace ? net_client_apply_cell_value_ops(row, col, out.data(), n)
                                              : net_host_apply_cell_value_ops(row, col, out.data(), n);
        // Sending depends on the write's success, so a refused edit leaves no trace on the wire.
        if (ok) net_cell_value_send_ops(row, col, out.data(), n);
        return ok;
    }
    std::string stored(const std::string& col, const std::string& where)
    {
        return sqlite_one("SELECT " + col + " FROM cell_contents WHERE " + where + ";");
    }
    // Hands one item to the receiving side as if it had come off the network. is_client picks the
    // role by itself, whatever the context says, so one test can try both ends. An empty blob
    // gives a reader with nothing to read, which is how the deletes are sent here.
    static bool apply_item(uint8_t is_client, uint8_t op, const std::string& id, const std::vector<uint8_t>& blob)
    {
        NetRb rb;
        net_rb_init(&rb, blob.data(), blob.size());
        return cell_value_mut_apply(is_client, "", op, id.c_str(), &rb);
    }
    // Encodes a value at row hash 7, column hash 8 with the text "text". The id is not part of the
    // blob but travels beside it, so one blob serves for several entities. The 4096-byte buffer is
    // cut to the bytes written, which makes the length exact for the short-blob case.
    static std::vector<uint8_t> blob(const char* file_id, const char* name = "n")
    {
        std::vector<uint8_t> buf(4096);
        NetWb wb;
        net_wb_init(&wb, buf.data(), buf.size());
        EXPECT_TRUE(cell_value_fields_put(&wb, 7, 8, name, "text", 0, file_id, "", 0, "", 0, "", ""));
        buf.resize(wb.pos);
        return buf;
    }
    // Sets both marks of a participant: the role the network layer is asked for and the context
    // flag that edit goes by. The database rows of the earlier host part stay where they are.
    void become_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
};

const char* const kId = "99999999-0000-4000-8000-000000000001";

}  // namespace

TEST_F(CellValues, OpsByNameTravelUnderTheIdTheyAreWrittenWith)
{
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(edit(1, 2, {named(CELL_VALUE_OP_UPSERT, "price", "3")}));
    // The id is read back from the row, so the comparison with the sent item shows that the write
    // and the send used the same one.
    std::string id = stored("id", "value_name = 'price'");
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    EXPECT_EQ(g_net_fakes.items[0].entity_id, id) << "the row's id, not a second one";
    // Item 0 is still the one from the first edit, so this batch's "price" is item 1 and "size" is
    // item 2.
    ASSERT_TRUE(edit(1, 2, {named(CELL_VALUE_OP_UPSERT, "price", "4"), named(CELL_VALUE_OP_UPSERT, "size", "9")}));
    EXPECT_EQ(g_net_fakes.items[1].entity_id, id) << "an update by name keeps the row's id";
    EXPECT_EQ(stored("value_text", "id = '" + id + "'"), "4");

    // A rename onto a taken name: the other row goes, the renamed one keeps its id and text.
    g_net_fakes.items.clear();
    CellValueOp rename = named(CELL_VALUE_OP_RENAME, "price");
    rename.new_value_name = "size";
    // The delete of the old "size" row must come before the upsert of the renamed row. A receiver
    // applying them in this order never holds two values named "size" in the cell.
    ASSERT_TRUE(edit(1, 2, {rename}));
    ASSERT_EQ(g_net_fakes.items.size(), 2u);
    EXPECT_EQ(g_net_fakes.items[0].op, NET_MUT_OP_DELETE);
    EXPECT_EQ(g_net_fakes.items[1].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(g_net_fakes.items[1].entity_id, id);
    EXPECT_EQ(stored("COUNT(*)", "row_hash = 1"), "1");
    EXPECT_EQ(stored("value_name || '=' || value_text", "id = '" + id + "'"), "size=4");

    // The participant at the other end holds the same rows under the same ids.
    std::vector<NetFakeItem> sent = g_net_fakes.items;
    become_participant();
    for (const NetFakeItem& it : sent) EXPECT_TRUE(apply_item(1, it.op, it.entity_id, it.blob));
    ASSERT_EQ(arrlen(ctx->client_cell_values), 1);
    EXPECT_STREQ(ctx->client_cell_values[0].id, id.c_str());
    EXPECT_STREQ(ctx->client_cell_values[0].value_name, "size");
    EXPECT_STREQ(ctx->client_cell_values[0].value_text, "4");
}

TEST_F(CellValues, ABatchOf60KilobytesLeavesAsTwoClosedPast49152)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // 128 texts of 430 bytes are 55,040 bytes before any other field is counted, which is already
    // more than one frame's mark of 49,152.
    std::string text(430, 'x');
    std::vector<CellValueOp> ops;
    std::vector<std::string> names;
    // The names are complete before any c_str() is taken. Growing the vector while ops point into
    // it would move the short strings and leave those pointers dangling.
    for (int i = 0; i < 128; i++) names.push_back("v" + std::to_string(i));
    for (int i = 0; i < 128; i++) ops.push_back(named(CELL_VALUE_OP_UPSERT, names[i].c_str(), text.c_str()));
    ASSERT_TRUE(edit(3, 4, ops));
    ASSERT_EQ(g_net_fakes.frames.size(), 2u);
    // frames[0] is the number of items in the first frame, so the sum covers that frame's blobs
    // alone.
    uint32_t first = 0, last_item = 0;
    for (int32_t i = 0; i < g_net_fakes.frames[0]; i++) first += g_net_fakes.items[i].blob_len;
    last_item = g_net_fakes.items[g_net_fakes.frames[0] - 1].blob_len;
    // The two bounds pin where a frame closes: after the item that crosses the mark, not before
    // it. With blobs of 480 bytes, for example, 102 make 48,960 and the frame stays open, and the
    // 103rd makes 49,440 and closes it.
    EXPECT_GT(first, 49152u);
    EXPECT_LE(first - last_item, 49152u) << "closed by the item that passed the mark";
    EXPECT_EQ(g_net_fakes.frames[0] + g_net_fakes.frames[1], 128);
}

TEST_F(CellValues, ItemsAPeerCannotUseAreRefusedByTheHostAndIgnoredByAParticipant)
{
    // One character more than the 36 of a UUID in text form.
    std::string id37(37, 'f');
    struct Case {
        const char* name;
        uint8_t op;
        std::string entity;
        std::vector<uint8_t> blob;
    };
    // The usable blob, with an empty file id. The cases below each spoil one thing about it or
    // about its envelope, and it is stored unchanged at the end to show that the rest was in
    // order.
    std::vector<uint8_t> good = blob("");
    const Case cases[] = {
        {"a 37-byte file id", NET_MUT_OP_UPSERT, kId, blob(id37.c_str())},
        {"short blob", NET_MUT_OP_UPSERT, kId, std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"op 2", 2, kId, good},
        {"empty entity", NET_MUT_OP_UPSERT, "", good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // False from the host refuses the item. True from the participant does not mean it was
        // stored: it skips the item and carries on, as the two empty stores after the loop show.
        EXPECT_FALSE(apply_item(0, c.op, c.entity, c.blob));
        EXPECT_TRUE(apply_item(1, c.op, c.entity, c.blob));
    }
    EXPECT_EQ(stored("COUNT(*)", "true"), "0");
    EXPECT_EQ(arrlen(ctx->client_cell_values), 0);

    // A usable item is stored; a DELETE without blob removes it by id.
    ASSERT_TRUE(apply_item(0, NET_MUT_OP_UPSERT, kId, good));
    EXPECT_EQ(stored("row_hash || ',' || col_hash || ',' || value_text", "id = '" + std::string(kId) + "'"), "7,8,text");
    ASSERT_TRUE(apply_item(0, NET_MUT_OP_DELETE, kId, {}));
    EXPECT_EQ(stored("COUNT(*)", "true"), "0");
}

TEST_F(CellValues, TheMirrorKeepsFirstHashesAndDropsAnObjectsValues)
{
    become_participant();
    // This op brings its own id, so it can go straight to the mirror without the id step that edit
    // performs.
    CellValueOp a = named(CELL_VALUE_OP_UPSERT, "a");
    a.id = kId;
    a.object_id = "obj";
    ASSERT_TRUE(net_client_apply_cell_value_ops(1, 1, &a, 1));
    a.value_text = "second";
    // Same id, different hashes: the text is replaced while the value stays at row 1, where it was
    // first put. No second value appears under 5,5.
    ASSERT_TRUE(net_client_apply_cell_value_ops(5, 5, &a, 1));
    ASSERT_EQ(arrlen(ctx->client_cell_values), 1);
    EXPECT_EQ(ctx->client_cell_values[0].row_hash, 1u);
    EXPECT_STREQ(ctx->client_cell_values[0].value_text, "second");
    // The return value is the number of values removed, so an object without values gives 0 and
    // leaves the mirror alone.
    EXPECT_EQ(net_client_prune_cell_values_for_object("other"), 0);
    EXPECT_EQ(net_client_prune_cell_values_for_object("obj"), 1);
    EXPECT_EQ(arrlen(ctx->client_cell_values), 0);
}

// A peer's delete, as it arrives, takes the one value it names out of the participant's mirror
// and leaves the cell's other value; a second delete of it changes nothing.
TEST_F(CellValues, APeersDeleteLeavesTheMirrorWithoutThatValue)
{
    const std::string other = "99999999-0000-4000-8000-000000000002";
    become_participant();
    ASSERT_TRUE(apply_item(1, NET_MUT_OP_UPSERT, kId, blob("", "first")));
    ASSERT_TRUE(apply_item(1, NET_MUT_OP_UPSERT, other, blob("", "second")));
    ASSERT_EQ(arrlen(ctx->client_cell_values), 2);
    // The second pass names an id that is already gone. It must still report success, and the
    // remaining value must be the same one, not merely one of the same count.
    for (int pass = 0; pass < 2; pass++) {
        EXPECT_TRUE(apply_item(1, NET_MUT_OP_DELETE, other, {}));
        ASSERT_EQ(arrlen(ctx->client_cell_values), 1) << "pass " << pass;
        EXPECT_STREQ(ctx->client_cell_values[0].id, kId);
        EXPECT_STREQ(ctx->client_cell_values[0].value_name, "first");
    }
}

// The mirror finds a value by id through an index; a removal moves the later values, and an
// upsert after it must still change the one value of its id, never add a second.
TEST_F(CellValues, AnUpsertAfterAPeersDeleteChangesTheValueOfItsIdInPlace)
{
    const char* ids[] = {"99999999-0000-4000-8000-000000000001", "99999999-0000-4000-8000-000000000002",
                         "99999999-0000-4000-8000-000000000003"};
    become_participant();
    for (const char* id : ids) ASSERT_TRUE(apply_item(1, NET_MUT_OP_UPSERT, id, blob("", "old")));
    // Removing the first value moves the third from position 2 to 1. An index still saying 2 would
    // point past the two values left, so the next upsert would miss its value. The id removed here
    // comes back later as a new value at the end.
    ASSERT_TRUE(apply_item(1, NET_MUT_OP_DELETE, ids[0], {}));
    ASSERT_TRUE(apply_item(1, NET_MUT_OP_UPSERT, ids[2], blob("", "new")));
    ASSERT_TRUE(apply_item(1, NET_MUT_OP_UPSERT, ids[0], blob("", "back")));
    ASSERT_EQ(arrlen(ctx->client_cell_values), 3);
    EXPECT_STREQ(ctx->client_cell_values[0].id, ids[1]);
    EXPECT_STREQ(ctx->client_cell_values[0].value_name, "old");
    EXPECT_STREQ(ctx->client_cell_values[1].id, ids[2]);
    EXPECT_STREQ(ctx->client_cell_values[1].value_name, "new");
    EXPECT_STREQ(ctx->client_cell_values[2].id, ids[0]);
    EXPECT_STREQ(ctx->client_cell_values[2].value_name, "back");
}

TEST_F(CellValues, InASessionATextNoBlobCarriesIsRefusedUnwritten)
{
    std::string text(1025, 'y');
    g_net_fakes.role = NET_ROLE_HOST;
    // The refusal comes before anything is written, so neither the table nor the send list
    // changes. The same edit passes below once the role is NONE.
    EXPECT_FALSE(edit(1, 1, {named(CELL_VALUE_OP_UPSERT, "long", text.c_str())}));
    EXPECT_EQ(stored("COUNT(*)", "true"), "0");
    EXPECT_TRUE(g_net_fakes.items.empty());
    g_net_fakes.role = NET_ROLE_NONE;
    EXPECT_TRUE(edit(1, 1, {named(CELL_VALUE_OP_UPSERT, "long", text.c_str())})) << "alone, any length is kept";
}

TEST_F(CellValues, AJoinReplaySendsAtMost65535ValuesAndSaysSo)
{
    // Row i gets row hash i and a creation time padded with zeros to nine digits. Text order is
    // then the same as number order, and the oldest row is number 1.
    sqlite_exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name, value_text, created_at) "
                "SELECT printf('00000000-0000-4000-8000-%012d', i), '" +
                user_ + "', i, 1, 'n', 'v', printf('2026-01-01T00:00:%09d', i) FROM n;");
    g_net_fakes.role = NET_ROLE_HOST;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(net_cell_value_send_initial_sync_to(4));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cell_values join replay truncated: 65535 of 70000 sent"), std::string::npos) << err;

    become_participant();
    // The captured frames are fed to the receiving side, so the count is checked on what a
    // participant ends up with and not just on the log line. The loop stops at the first frame
    // that is not accepted.
    for (const std::vector<uint8_t>& f : g_sent_frames)
        ASSERT_EQ(net_fakes_deliver_frame_to_client(f.data(), f.size()), NET_MUT_STATUS_OK);
    ASSERT_EQ(arrlen(ctx->client_cell_values), 65535);
    EXPECT_EQ(ctx->client_cell_values[0].row_hash, 1u) << "oldest first";
    // Position 65,534 holds row 65,535, so the rows left out are the newest ones, 65,536 to
    // 70,000.
    EXPECT_EQ(ctx->client_cell_values[65534].row_hash, 65535u);
}
