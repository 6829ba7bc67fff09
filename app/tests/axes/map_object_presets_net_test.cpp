// ctest-labels: stateediting usertables peerinput
#include "axes/map_object_presets_net.h"

#include "collab/net_mutation_testing.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>

#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Sends preset changes in the host role into a fake item list, then applies the same blobs in the
// client role, so that both the sent form and the resulting mirror can be compared in one process.
// Whole frames go another way: SetUp hooks the reliable send to g_frames, from which the join
// replay test feeds them back. The role in g_net_fakes and ctx->viewing_host_workspace select the
// side being played, so a test sets them before the step that depends on them.
std::vector<std::vector<uint8_t>> g_frames;

class ObjectPresets : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_frames.clear();
        // Copies the bytes into a frame of its own and returns true, so no send counts as failed.
        g_net_hooks.send_reliable = [](uint32_t, const uint8_t* b, uint32_t n) {
            g_frames.emplace_back(b, b + n);
            return true;
        };
        net_entity_registry_testing_reset();
        object_presets_register_kinds();
        Map* m = new_map(ctx, ws.c_str());
        map_id = m->id;
    }
    void TearDown() override
    {
        net_entity_registry_testing_reset();
        MapContextTest::TearDown();
    }
    static MapObjectPresetOp up(const char* label, const char* name) { return {0, label, name, 1}; }
    static MapObjectPresetOp del(const char* label) { return {MAP_OBJECT_PRESET_OP_DELETE_LABEL, label, "", 0}; }
    // The items sent, as "up A x,z" / "del B".
    static std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const NetFakeItem& it : g_net_fakes.items) {
            NetRb rb;
            // A blob holds the label, then for an upsert a 16-bit count and, per value, a name and
            // a kind byte.
            net_rb_init(&rb, it.blob.data(), it.blob.size());
            char label[256], name[256];
            net_rb_str8(&rb, label, sizeof label);
            std::string s = (it.op == NET_MUT_OP_DELETE ? "del " : "up ") + std::string(label);
            uint16_t n = 0;
            if (it.op == NET_MUT_OP_UPSERT && net_rb_u16(&rb, &n)) {
                for (uint16_t i = 0; i < n; i++) {
                    uint8_t kind;
                    net_rb_str8(&rb, name, sizeof name);
                    // The kind is read although it is not printed; otherwise the next name would
                    // start one byte early.
                    net_rb_u8(&rb, &kind);
                    s += (i ? "," : " ") + std::string(name);
                }
            }
            out.push_back(s);
        }
        return out;
    }
    // The participant's mirror of the map as label -> value names.
    std::map<std::string, std::set<std::string>> mirror()
    {
        std::map<std::string, std::set<std::string>> out;
        // An array never filled is NULL with length 0 and gives an empty map.
        for (ptrdiff_t i = 0; i < arrlen(ctx->client_object_presets); i++)
            out[ctx->client_object_presets[i].object_label].insert(ctx->client_object_presets[i].value_name);
        return out;
    }
    bool apply_item(uint8_t is_client, const NetFakeItem& it)
    {
        NetRb rb;
        net_rb_init(&rb, it.blob.data(), it.blob.size());
        return object_preset_mut_apply(is_client, map_id.c_str(), it.op, it.entity_id.c_str(), &rb);
    }
    std::string map_id;
};

}  // namespace

TEST_F(ObjectPresets, UpsertsGatherTheirLabelsValuesUpToItsNextDelete)
{
    struct Case {
        const char* name;
        std::vector<MapObjectPresetOp> ops;
        std::vector<std::string> want;
        std::map<std::string, std::set<std::string>> held;
    };
    // In the first case z joins A's first item although B lies between, because no delete of A
    // does. In the second, gathering y into the first item would let the following delete remove
    // it too.
    const Case cases[] = {
        {"two labels, one deleted", {up("A", "x"), up("B", "y"), up("A", "z"), del("B")},
         {"up A x,z", "up B y", "del B"}, {{"A", {"x", "z"}}}},
        {"a delete between two upserts of a label", {up("A", "x"), del("A"), up("A", "y")},
         {"up A x", "del A", "up A y"}, {{"A", {"y"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the items and the mirror of the previous case are
        // emptied first.
        g_net_fakes.items.clear();
        arrsetlen(ctx->client_object_presets, 0);
        g_net_fakes.role = NET_ROLE_HOST;
        net_map_object_preset_send_ops(map_id.c_str(), c.ops.data(), (int32_t)c.ops.size());
        EXPECT_EQ(sent(), c.want);
        ctx->viewing_host_workspace = 1;
        g_net_fakes.role = NET_ROLE_CLIENT;
        for (const NetFakeItem& it : g_net_fakes.items) EXPECT_TRUE(apply_item(1, it));
        EXPECT_EQ(mirror(), c.held);
        ctx->viewing_host_workspace = 0;
    }
}

TEST_F(ObjectPresets, AnUpsertWithNoneOrTooManyValuesIsRefusedAndTheLabelKeepsItsValues)
{
    g_net_fakes.role = NET_ROLE_HOST;
    std::vector<MapObjectPresetOp> keep = {up("A", "kept")};
    // Stores one value first, so that a refused upsert has something it could wrongly replace.
    ASSERT_TRUE(net_host_apply_map_object_preset_ops(map_id.c_str(), keep.data(), 1));
    // The counts lie just outside 1 to 128; a list of 128 is accepted in the replay test below.
    for (int count : {0, 129}) {
        SCOPED_TRACE(count);
        // Ample room: 129 values take at most 4 + 129 * 6 = 778 bytes.
        std::vector<uint8_t> b(8192);
        NetWb wb;
        net_wb_init(&wb, b.data(), b.size());
        net_wb_str8(&wb, "A");
        net_wb_u16(&wb, (uint16_t)count);
        for (int i = 0; i < count; i++) {
            net_wb_str8(&wb, ("v" + std::to_string(i)).c_str());
            net_wb_u8(&wb, 0);
        }
        // Cut to the bytes written, so that trailing bytes cannot be the reason for the refusal.
        b.resize(wb.pos);
        char id[17];
        object_preset_entity_id_from_label("A", id);
        EXPECT_FALSE(apply_item(0, {map_id, 13, NET_MUT_OP_UPSERT, id, true, (uint32_t)b.size(), b}));
    }
    // The result is "kept" alone only if no value of a refused list was stored beside it.
    EXPECT_EQ(sqlite_one("SELECT group_concat(value_name) FROM map_object_presets WHERE object_label = 'A';"), "kept");
}

TEST_F(ObjectPresets, TheEntityIdHashesOnlyTheFirst255BytesOfALabel)
{
    // The two labels agree in 255 bytes and differ in the last 45, so equal ids show that the tail
    // is ignored.
    std::string a(300, 'a'), b = std::string(255, 'a') + std::string(45, 'b');
    char ia[17], ib[17], ic[17];
    object_preset_entity_id_from_label(a.c_str(), ia);
    object_preset_entity_id_from_label(b.c_str(), ib);
    object_preset_entity_id_from_label("a", ic);
    EXPECT_STREQ(ia, ib);
    EXPECT_STRNE(ia, ic);
    EXPECT_EQ(strlen(ia), 16u);
}

TEST_F(ObjectPresets, AJoinReplaySendsALabelOnceWithItsFirst128Rows)
{
    // Counts from 1 to 200 in SQL and names the values v001 to v200.
    std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                       "INSERT INTO map_object_presets (user_id, map_id, object_label, value_name) SELECT '" +
                       user_ + "', '" + map_id + "', 'Big', printf('v%03d', i) FROM n;";
    sqlite_exec(rows);
    sqlite_exec("INSERT INTO map_object_presets (user_id, map_id, object_label, value_name) VALUES ('" + user_ +
                "', '" + map_id + "', 'Small', 'w');");
    g_net_fakes.role = NET_ROLE_HOST;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(preset_replay_send_map(3));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("preset join replay: label rows truncated 128 of 200"), std::string::npos) << err;
    ASSERT_EQ(g_frames.size(), 1u);
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_EQ(net_fakes_deliver_frame_to_client(g_frames[0].data(), g_frames[0].size()), NET_MUT_STATUS_OK);
    std::map<std::string, std::set<std::string>> held = mirror();
    // Big loses 72 of its 200 rows, while Small still arrives in the same frame.
    EXPECT_EQ(held["Big"].size(), 128u);
    EXPECT_EQ(held["Small"], (std::set<std::string>{"w"}));
}
