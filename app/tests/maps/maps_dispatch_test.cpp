// ctest-labels: dispatch
// The mutation dispatch over the real entity registry, with stand-in descriptors that record
// what runs: applies in order, each distinct commit once, forwarding, and a batch stopped by an
// unknown kind or a refused item.
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "maps/maps.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/dispatch_fakes.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> g_log;

bool stand_in_apply(uint8_t is_client, const char*, uint8_t, const char* entity_id, NetRb* rb)
{
    uint8_t b = 0;
    net_rb_u8(rb, &b);
    g_log.push_back(std::string(is_client ? "c:" : "h:") + entity_id);
    return strcmp(entity_id, "refuse") != 0;
}
void heading_commit(const char* scope, uint32_t origin) { g_log.push_back("commit heading " + std::string(scope) + " " + std::to_string(origin)); }
void columns_commit(const char*, uint32_t) { g_log.push_back("commit columns"); }
void free_pos_client_commit(const char*) { g_log.push_back("client commit free_pos"); }

const NetEntityOps kHeading = {"heading", stand_in_apply, heading_commit, nullptr};
const NetEntityOps kShift = {"label_shift", stand_in_apply, heading_commit, nullptr};
const NetEntityOps kColumns = {"display_columns", stand_in_apply, columns_commit, nullptr};
const NetEntityOps kFreePos = {"free_pos", stand_in_apply, nullptr, free_pos_client_commit};
const NetEntityOps kNoApply = {"state", nullptr, nullptr, nullptr};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        net_entity_registry_testing_reset();
        net_entity_register_kind(NET_KIND_HEADING, &kHeading);
        net_entity_register_kind(NET_KIND_LABEL_SHIFT, &kShift);
        net_entity_register_kind(NET_KIND_DISPLAY_COLUMNS, &kColumns);
        net_entity_register_kind(NET_KIND_FREE_POS, &kFreePos);
        net_entity_register_kind(NET_KIND_STATE, &kNoApply);
        dispatch_fakes_install(NET_ROLE_HOST);
        g_log.clear();
    }
    void TearDown() override
    {
        dispatch_fakes_remove();
        net_entity_registry_testing_reset();
        g3_testing_reset();
    }
    // Items "kind:entity" with a one-byte blob each.
    std::vector<NetMutationItemIn> items(std::initializer_list<std::pair<int, const char*>> spec)
    {
        std::vector<NetMutationItemIn> v;
        for (auto& s : spec) {
            NetMutationItemIn it = {};
            it.kind = (uint8_t)s.first;
            snprintf(it.entity_id, sizeof it.entity_id, "%s", s.second);
            it.blob = &blob_;
            it.blob_len = 1;
            v.push_back(it);
        }
        return v;
    }
    uint8_t blob_ = 0x5A;
};

}  // namespace

TEST(NetMutationRegistry, LooksUpRegisteredKindsAndRefusesASecondRegistration)
{
    net_entity_registry_testing_reset();
    EXPECT_EQ(net_entity_lookup(3), nullptr);
    EXPECT_EQ(net_entity_lookup(21), nullptr);
    net_entity_register_kind(3, &kHeading);
    EXPECT_EQ(net_entity_lookup(3), &kHeading);
    EXPECT_DEATH(net_entity_register_kind(3, &kShift), "already registered");
    EXPECT_DEATH(net_entity_register_kind(21, &kShift), "out of range");
    net_entity_registry_testing_reset();
}

TEST_F(Dispatch, HostBatches)
{
    struct Case {
        const char* name;
        std::vector<NetMutationItemIn> in;
        uint8_t status;
        std::vector<std::string> log;
        size_t forwarded;
    };
    const Case cases[] = {
        {"empty batch counts, answers 0, sends nothing", {}, 0, {}, 0},
        {"heading and label_shift share one commit",
         items({{3, "a"}, {4, "b"}, {8, "columns"}, {3, "c"}}),
         0,
         {"h:a", "h:b", "h:columns", "h:c", "commit heading map-1 7", "commit columns"},
         4},
        {"third item of an unknown kind: items 1-2 committed and forwarded",
         items({{3, "a"}, {8, "columns"}, {21, "x"}, {3, "d"}}),
         NET_MUT_STATUS_DECODE,
         {"h:a", "h:columns", "commit heading map-1 7", "commit columns"},
         2},
        {"third item refused: items 1-2 committed and forwarded",
         items({{8, "columns"}, {3, "a"}, {3, "refuse"}, {4, "b"}}),
         NET_MUT_STATUS_REFUSED,
         {"h:columns", "h:a", "h:refuse", "commit columns", "commit heading map-1 7"},
         2},
        {"a kind without apply stops at once", items({{2, "s"}, {3, "a"}}), NET_MUT_STATUS_DECODE, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        g_dispatch_fakes.sent.clear();
        uint32_t before = maps_mutation_batch_counter();
        uint8_t st = net_mutation_host_apply(7, "map-1", 42, c.in.data(), (int32_t)c.in.size());
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(maps_mutation_batch_counter(), before + 1);
        EXPECT_EQ(g_log, c.log);
        ASSERT_EQ(g_dispatch_fakes.sent.size(), c.forwarded);
        for (size_t i = 0; i < c.forwarded; i++) {
            const DispatchSent& s = g_dispatch_fakes.sent[i];
            EXPECT_TRUE(s.broadcast);
            EXPECT_EQ(s.leave_out, 7u);  // everyone but the sender
            EXPECT_EQ(s.scope, "map-1");
            EXPECT_EQ(s.batch_id, 42u);
            EXPECT_EQ(s.kind, c.in[i].kind);
            EXPECT_EQ(s.entity_id, c.in[i].entity_id);
            EXPECT_EQ(s.blob, std::vector<uint8_t>{0x5A});
        }
    }
}

TEST_F(Dispatch, ParticipantBatches)
{
    g_dispatch_fakes.role = NET_ROLE_CLIENT;
    // A refused item is skipped; the items after it still apply and the client commits run.
    auto in = items({{6, "p"}, {3, "refuse"}, {6, "q"}, {3, "r"}});
    EXPECT_EQ(net_mutation_client_apply("map-1", in.data(), (int32_t)in.size()), NET_MUT_STATUS_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"c:p", "c:refuse", "c:q", "c:r", "client commit free_pos"}));
    // A kind above 20 stops the batch there: nothing after it applies.
    g_log.clear();
    auto bad = items({{3, "a"}, {25, "x"}, {3, "b"}});
    EXPECT_EQ(net_mutation_client_apply("map-1", bad.data(), (int32_t)bad.size()), NET_MUT_STATUS_DECODE);
    EXPECT_EQ(g_log, (std::vector<std::string>{"c:a"}));
    // A participant never forwards; an empty batch still counts.
    uint32_t before = maps_mutation_batch_counter();
    EXPECT_EQ(net_mutation_client_apply("map-1", nullptr, 0), NET_MUT_STATUS_OK);
    EXPECT_EQ(maps_mutation_batch_counter(), before + 1);
    EXPECT_TRUE(g_dispatch_fakes.sent.empty());
}

TEST_F(Dispatch, HostLookupFindsOnlyA36CharacterIdInTheLocalList)
{
    G3Context* ctx = g3_context();
    const char* ws_id = "11111111-1111-4111-8111-111111111111";
    const char* map_id = "22222222-2222-4222-8222-222222222222";
    Workspace w = {};
    uuid_set(w.id, ws_id);
    Map m = {};
    map_init_new(&m, map_id);
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    char out[UUID_TEXT_SIZE] = "x";
    EXPECT_EQ(host_find_map_by_id_str(ctx, map_id, out), &ctx->workspaces[0].maps[0]);
    EXPECT_STREQ(out, ws_id);
    std::string short_id(map_id, 35);
    EXPECT_EQ(host_find_map_by_id_str(ctx, short_id.c_str(), out), nullptr);
    EXPECT_TRUE(map_id_is_null(out));
    // The host mirror is never searched by the host lookup.
    Workspace hw = {};
    uuid_set(hw.id, ws_id);
    Map hm = {};
    map_init_new(&hm, "33333333-3333-4333-8333-333333333333");
    arrput(hw.maps, hm);
    arrput(ctx->host_workspaces, hw);
    EXPECT_EQ(host_find_map_by_id_str(ctx, "33333333-3333-4333-8333-333333333333", out), nullptr);
    EXPECT_EQ(find_mirror_map_by_id_str(ctx, "33333333-3333-4333-8333-333333333333"), &ctx->host_workspaces[0].maps[0]);
}

TEST_F(Dispatch, PreconditionsAreProgrammingErrors)
{
    NetMutationItemIn many[NET_MUTATION_CHUNK_MAX + 1] = {};
    EXPECT_DEATH(net_mutation_host_apply(1, nullptr, 0, many, 1), "scope_id NULL");
    EXPECT_DEATH(net_mutation_host_apply(1, "s", 0, many, NET_MUTATION_CHUNK_MAX + 1), "count exceeds chunk cap");
    EXPECT_DEATH(net_mutation_client_apply("s", nullptr, 2), "items NULL");
}
