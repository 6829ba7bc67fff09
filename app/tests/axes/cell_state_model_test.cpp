// ctest-labels: colouring
// The manual-state stores: cells whose keys collide, repeats and removals, the active store.
#include "axes/cell_state_model.h"

#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/net_fakes.h"

#include <gtest/gtest.h>

namespace {

const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* B = "bbbbbbbb-0000-4000-8000-000000000002";

// Each test starts outside any session, with the shell and colouring state reset both before and
// after it.
class StateModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        cells_colour_testing_reset();
        net_fakes_install(NET_ROLE_NONE);
    }
    void TearDown() override
    {
        cells_colour_testing_reset();
        net_fakes_remove();
        g3_testing_reset();
    }
};

}  // namespace

TEST_F(StateModel, CellsWhoseKeysCollideKeepTheirOwnIds)
{
    // Same key: r1 ^ (1 x K) == r2 ^ (2 x K).
    const uint64_t K = 0x9E3779B97F4A7C15ull;
    // The key is the row hash XOR the column times K. Putting both products into r2 cancels 2 x K
    // when its key is formed, leaving r1 ^ (1 x K). The unsigned product may wrap without harm.
    uint64_t r1 = 0x1234, r2 = r1 ^ (1 * K) ^ (2 * K);
    // Guards the premise: if the key formula changes, the test stops here instead of passing
    // without a collision.
    ASSERT_EQ(manual_state_key(r1, 1), manual_state_key(r2, 2));
    ManualStateStore* own = manual_state_store_own();
    ASSERT_TRUE(manual_state_add_to(own, r1, 1, A));
    EXPECT_FALSE(has_manual_state(r2, 2, A)) << "a colliding cell shares nothing";
    ASSERT_TRUE(manual_state_add_to(own, r2, 2, B));
    int32_t n = 0;
    const Uuid* ids = get_manual_state_ids(r1, 1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(ids[0], A);
    // Two cells share one key, so the count must follow cells, not keys.
    EXPECT_EQ(own->cell_count, 2);
    ASSERT_TRUE(manual_state_remove_from(own, r1, 1, A));
    EXPECT_TRUE(has_manual_state(r2, 2, B)) << "removing one cell leaves its neighbour in the bucket";
    EXPECT_EQ(own->cell_count, 1);
}

// The revision rises once per real change: two adds give + 2, and the repeated add and the failed
// removal leave it there.
TEST_F(StateModel, RepeatsChangeNothingAndTheLastIdDeletesTheCell)
{
    ManualStateStore* own = manual_state_store_own();
    uint64_t rev = cell_revision();
    EXPECT_TRUE(manual_state_add_to(own, 5, 6, A));
    EXPECT_TRUE(manual_state_add_to(own, 5, 6, B));
    EXPECT_EQ(cell_revision(), rev + 2);
    EXPECT_FALSE(manual_state_add_to(own, 5, 6, A));
    EXPECT_FALSE(manual_state_remove_from(own, 5, 7, A)) << "no such cell";
    EXPECT_EQ(cell_revision(), rev + 2);
    int32_t n = 0;
    const Uuid* ids = get_manual_state_ids(5, 6, &n);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(ids[1], B) << "in the order added";
    manual_state_remove_from(own, 5, 6, A);
    manual_state_remove_from(own, 5, 6, B);
    // Removing the last id removes the cell, so the lookup gives NULL rather than an empty list.
    EXPECT_EQ(get_manual_state_ids(5, 6, &n), nullptr);
    EXPECT_EQ(own->cell_count, 0);
    EXPECT_EQ(own->id_count, 0);
}

// The store is filled once and then only the role and the flag change, which shows that both are
// needed before its ids are seen.
TEST_F(StateModel, TheRemoteStoreAnswersOnlyWhileJoined)
{
    manual_state_add_to(manual_state_store_remote(), 1, 2, A);
    EXPECT_FALSE(has_manual_state(1, 2, A));
    g_net_fakes.role = NET_ROLE_CLIENT;
    EXPECT_FALSE(has_manual_state(1, 2, A)) << "a client outside the host's workspace";
    g3_context()->viewing_host_workspace = 1;
    EXPECT_TRUE(has_manual_state(1, 2, A));
}
