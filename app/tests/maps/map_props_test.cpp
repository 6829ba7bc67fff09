// ctest-labels: lifecycle
#include "maps/map_props.h"

#include "collab/net.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/net_fakes.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <gtest/gtest.h>

namespace {

// Checks the operations on a map's view settings, links and axis sources in memory, without a
// database. The fixture resets the global context and puts map A into one workspace; map B has an
// id but is not added, so it can stand for another or an absent map. Tests then call the setters
// and finders on that context and read the changed fields directly. Only the participant test
// installs the network fakes, since its setters also advance the view sequence.
const char* const kWs = "11111111-1111-4111-8111-111111111111";
const char* const kMapA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const char* const kMapB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const char* const kS1 = "51111111-1111-4111-8111-111111111111";
const char* const kS2 = "52222222-2222-4222-8222-222222222222";

class MapProps : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        ctx = g3_context();
        Workspace ws = {};
        uuid_set(ws.id, kWs);
        Map m;
        map_init_new(&m, kMapA);
        // arrput copies the struct, so the map has to be in the workspace before the workspace
        // goes into the context.
        arrput(ws.maps, m);
        arrput(ctx->workspaces, ws);
    }
    void TearDown() override
    {
        g3_testing_reset();
        net_fakes_remove();
    }
    G3Context* ctx = nullptr;
};

// The caller owns the returned state_ids array and frees it with arrfree; an empty list leaves it
// null.
StateFilter filter(std::initializer_list<const char*> ids, uint8_t other, uint8_t rows, uint8_t cols)
{
    StateFilter f = {};
    for (const char* id : ids) {
        Uuid* u = arraddnptr(f.state_ids, 1);
        uuid_set(*u, id);
    }
    f.include_other = other;
    f.apply_rows = rows;
    f.apply_cols = cols;
    return f;
}

}  // namespace

TEST(StateFilterEqual, Table)
{
    // A filter has an effect when it names a state or includes the others, and also applies to an
    // axis. Two filters without effect are equal whatever else they hold: kS1 applied to no axis
    // equals an empty filter.
    struct Case {
        StateFilter a, b;
        bool equal;
        const char* why;
    } cases[] = {
        {filter({}, 0, 1, 0), filter({}, 0, 0, 1), true, "no effect on either side, whatever the apply flags"},
        {filter({kS1, kS2}, 0, 1, 1), filter({kS2, kS1}, 0, 1, 1), true, "same ids in another order"},
        {filter({kS1, kS2}, 0, 1, 1), filter({kS1, kS2}, 0, 0, 1), false, "apply_rows differs"},
        {filter({kS1}, 0, 1, 0), filter({kS1, kS2}, 0, 1, 0), false, "lengths differ"},
        {filter({kS1}, 0, 1, 0), filter({kS2}, 0, 1, 0), false, "other id"},
        {filter({}, 1, 1, 0), filter({}, 0, 1, 0), false, "include_other gives one of them an effect"},
        {filter({kS1}, 0, 0, 0), filter({}, 0, 0, 0), true, "applies to no axis: no effect"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(state_filter_equal(&c.a, &c.b), c.equal) << c.why;
        EXPECT_EQ(state_filter_equal(&c.b, &c.a), c.equal) << c.why << " (swapped)";
        arrfree(c.a.state_ids);
        arrfree(c.b.state_ids);
    }
}

TEST_F(MapProps, ParticipantSequenceWrapsToOneAndRestartsForAnotherMap)
{
    net_fakes_install(NET_ROLE_CLIENT);
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, kMapA);
    uuid_set(ctx->view_sync.map_id, kMapA);
    // This is the largest 32-bit value, so the next step would be 0. The sequence goes to 1
    // instead, as 0 is what last_sent_seq holds after a restart.
    ctx->view_sync.seq = 4294967295u;
    uint64_t rev = g3_view_revision();
    set_current_state_filter(nullptr);
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    EXPECT_EQ(g3_view_revision(), rev + 1);
    // The pair is rows, then columns.
    uint8_t pair[2] = {1, 0};
    set_current_show_non_matching(pair);
    EXPECT_EQ(ctx->view_sync.seq, 2u);
    EXPECT_EQ(ctx->show_nonmatching_rows, 1);

    uuid_set(ctx->current_map_id, kMapB);  // a setter while another map is open restarts at 1
    // Cleared by hand so that the 1 expected below must come from the setter.
    ctx->view_sync.pending = 0;
    set_current_show_non_matching(nullptr);
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    EXPECT_EQ(ctx->view_sync.pending, 1);
    EXPECT_EQ(ctx->view_sync.last_sent_seq, 0u);
}

TEST_F(MapProps, ConnectionsAddOnceAndDeleteKeepsOrder)
{
    MapConnection c = {};
    uuid_set(c.target_map_id, kMapB);
    c.from_slot = 1;
    c.to_slot = 0;
    Map* m = find_map(ctx, kWs, kMapA);
    ASSERT_TRUE(add_map_connection(ctx, kWs, kMapA, &c));
    EXPECT_EQ(m->dirty, 1);
    // Reset so that the second add shows whether it touched the map; it returns true for a
    // duplicate as well.
    m->dirty = 0;
    ASSERT_TRUE(add_map_connection(ctx, kWs, kMapA, &c));
    EXPECT_EQ(m->dirty, 0) << "an equal connection is not added again";
    EXPECT_EQ(arrlen(m->connections), 1);
    // The slots are part of a connection's identity, so the same target with another from_slot is
    // a new entry. The struct is reused for each add, which relies on the call storing a copy.
    c.from_slot = 2;
    ASSERT_TRUE(add_map_connection(ctx, kWs, kMapA, &c));
    c.from_slot = 3;
    ASSERT_TRUE(add_map_connection(ctx, kWs, kMapA, &c));
    ASSERT_EQ(arrlen(m->connections), 3);
    // Removes the middle of from_slot 1, 2 and 3, leaving 1 and 3; repeating the call finds no
    // match and returns false.
    EXPECT_TRUE(delete_map_connection(ctx, kWs, kMapA, kMapB, 2, 0));
    ASSERT_EQ(arrlen(m->connections), 2);
    EXPECT_EQ(m->connections[0].from_slot, 1);
    EXPECT_EQ(m->connections[1].from_slot, 3);
    EXPECT_FALSE(delete_map_connection(ctx, kWs, kMapA, kMapB, 2, 0));
    EXPECT_FALSE(add_map_connection(ctx, kWs, kMapB, &c)) << "no such map";
}

TEST_F(MapProps, AxesShareSourceNeedsARowKey)
{
    Map* m = find_map(ctx, kWs, kMapA);
    // File and column already agree on both axes, yet the answer stays false until the row key is
    // set. The column key stays empty throughout, so it is not required.
    uuid_set(m->row_asset_id, kS1);
    uuid_set(m->col_asset_id, kS1);
    m->row_name = create_text_from_char_string("name");
    m->col_name = create_text_from_char_string("name");
    EXPECT_FALSE(map_axes_share_source(ctx, kWs, kMapA));
    m->row_common_key = create_text_from_char_string("id");
    EXPECT_TRUE(map_axes_share_source(ctx, kWs, kMapA));
    m->col_name = create_text_from_char_string("other");
    EXPECT_FALSE(map_axes_share_source(ctx, kWs, kMapA));
}
