// ctest-labels: stateediting usertables peerinput
#include "axes/cell_objects.h"

#include "axes/cell_values.h"
#include "axes/cells.h"
#include "collab/net_mutation_testing.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

const char* const kObj = "77777777-0000-4000-8000-000000000001";

// Runs each test on a cleared entity registry with the cell object kinds registered again, so no
// registration carries over from another test.
class CellObjects : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        net_entity_registry_testing_reset();
        cell_objects_register_kinds();
    }
    void TearDown() override
    {
        net_entity_registry_testing_reset();
        MapContextTest::TearDown();
    }
    // Hands one item straight to the apply function, without a network between. is_client picks
    // the side: 1 applies it as a participant, 0 as the host.
    static bool apply_item(uint8_t is_client, uint8_t op, const std::string& id, const std::vector<uint8_t>& blob)
    {
        NetRb rb;
        net_rb_init(&rb, blob.data(), blob.size());
        return cell_object_mut_apply(is_client, "", op, id.c_str(), &rb);
    }
    // Builds the payload for cell 5, 6. The buffer is cut to the bytes written, so dropping its
    // last byte really shortens the payload and leaves no padding to hide it.
    static std::vector<uint8_t> blob(const char* scope, const char* label, int64_t order = 2)
    {
        std::vector<uint8_t> buf(1024);
        NetWb wb;
        net_wb_init(&wb, buf.data(), buf.size());
        EXPECT_TRUE(cell_object_fields_put(&wb, 5, 6, scope, label, order));
        buf.resize(wb.pos);
        return buf;
    }
    // Sets both the client role and the host-workspace flag. A test may call it halfway, so that
    // one process plays first the host and then the participant.
    void become_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
};

}  // namespace

// The host applies and sends an edit, the fake network records the item, and the same bytes are
// then applied as a participant. What reaches the mirror has therefore passed through the real
// encoding.
TEST_F(CellObjects, AHostsEditReachesTheParticipantsMirror)
{
    g_net_fakes.role = NET_ROLE_HOST;
    CellObjectOp o = {CELL_OBJECT_OP_UPSERT, kObj, "Box", 3, "", 0, 0};
    ASSERT_TRUE(net_host_apply_cell_object_ops(5, 6, &o, 1));
    net_cell_object_send_ops(5, 6, &o, 1);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    become_participant();
    EXPECT_TRUE(apply_item(1, g_net_fakes.items[0].op, g_net_fakes.items[0].entity_id, g_net_fakes.items[0].blob));
    // ASSERT rather than EXPECT, since the lines below index the array.
    ASSERT_EQ(arrlen(ctx->client_cell_objects), 1);
    EXPECT_STREQ(ctx->client_cell_objects[0].label, "Box");
    EXPECT_EQ(ctx->client_cell_objects[0].row_hash, 5u);
    EXPECT_EQ(ctx->client_cell_objects[0].sort_order, 3);
}

TEST_F(CellObjects, AParticipantsEditClearsTheTemplateMarksOnTheHost)
{
    // The row starts with both template marks at 1, so the zeros at the end can only come from the
    // edit.
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label, from_template, is_template_owner) "
                "VALUES ('" + std::string(kObj) + "', '" + user_ + "', 5, 6, 'Box', 1, 1);");
    // The participant's edit goes out framed, and the host's dispatch applies it.
    net_fakes_install_loopback(NET_ROLE_CLIENT);
    ctx->viewing_host_workspace = 1;
    // The op's last two fields are 1 too, so the host must clear the marks whatever the
    // participant sends.
    CellObjectOp o = {CELL_OBJECT_OP_UPSERT, kObj, "Crate", 1, "", 1, 1};
    ASSERT_TRUE(net_client_apply_cell_object_ops(5, 6, &o, 1));
    net_cell_object_send_ops(5, 6, &o, 1);
    ASSERT_EQ(g_net_fakes_loop.host_status, std::vector<uint8_t>{NET_MUT_STATUS_OK});
    // The new label proves that the edit was applied; an untouched row would read Box,1,1.
    EXPECT_EQ(sqlite_one("SELECT label || ',' || from_template || ',' || is_template_owner FROM cell_objects;"),
              "Crate,0,0");
    EXPECT_TRUE(g_net_fakes.unanswered.empty()) << "the host's answer frees the request";
}

// The object itself is never put in the mirror, only two values. The delete must still find the
// value that names the object, and must not stop because the object is absent.
TEST_F(CellObjects, ADeleteDropsTheObjectsMirroredValuesEvenWhenTheObjectWasNotMirrored)
{
    become_participant();
    CellValueOp v = {};
    v.op = CELL_VALUE_OP_UPSERT;
    v.id = "88888888-0000-4000-8000-000000000001";
    v.value_name = "weight";
    v.object_id = kObj;
    ASSERT_TRUE(net_client_apply_cell_value_ops(5, 6, &v, 1));
    // Same cell and same value name, but no object, so the object link alone decides which value
    // goes.
    CellValueOp other = v;
    other.id = "88888888-0000-4000-8000-000000000002";
    other.object_id = "";
    ASSERT_TRUE(net_client_apply_cell_value_ops(5, 6, &other, 1));
    EXPECT_TRUE(apply_item(1, NET_MUT_OP_DELETE, kObj, {}));
    ASSERT_EQ(arrlen(ctx->client_cell_values), 1);
    EXPECT_STREQ(ctx->client_cell_values[0].id, other.id);
}

TEST_F(CellObjects, ItemsAPeerCannotUseAreRefusedByTheHostAndIgnoredByAParticipant)
{
    // One byte longer than an id such as kObj, which has 36 characters.
    std::string scope37(37, 's');
    std::vector<uint8_t> good = blob("", "Box");
    struct Case {
        const char* name;
        uint8_t op;
        std::string entity;
        std::vector<uint8_t> blob;
    };
    // Each case departs from a usable item in one respect only, so a refusal points to that
    // respect.
    const Case cases[] = {
        {"a 37-byte scope", NET_MUT_OP_UPSERT, kObj, blob(scope37.c_str(), "Box")},
        {"short blob", NET_MUT_OP_UPSERT, kObj, std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"op 2", 2, kObj, good},
        {"empty entity", NET_MUT_OP_UPSERT, "", good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host reports failure, while a participant returns true for the same item and just
        // stores nothing. The two counts after the loop confirm that neither side kept anything.
        EXPECT_FALSE(apply_item(0, c.op, c.entity, c.blob));
        EXPECT_TRUE(apply_item(1, c.op, c.entity, c.blob));
    }
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM cell_objects;"), "0");
    EXPECT_EQ(arrlen(ctx->client_cell_objects), 0);
}
