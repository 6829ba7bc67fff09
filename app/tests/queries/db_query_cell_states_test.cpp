// ctest-labels: usertables db peerinput
#include "queries/db_query_cell_states.h"

#include "storage/qel_db_sqlite.h"
#include "support/map_db_fixture.h"
#include "support/sql_trace.h"

#include <ctype.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the assign, unassign and list queries for states on cells against a real SQLite database.
// SetUp adds one existing state before each test and keeps its id both as text and as the 16 bytes
// that requests carry. The tests write through the query functions, then check the return code,
// the changed or written output and the table itself. In these checks -2 means the input was
// refused, and -1 means a statement or a commit failed.
class CellStates : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        state_ = add_state("S");
        id_bytes(state_, sid_);
    }
    std::string state_;
    uint8_t sid_[16];
};

// A user id in another letter case is the same user: stored and found in the lower-case form;
// a text that is no id is refused.
TEST_F(CellStates, UserIdsAreTakenInTheStoredForm)
{
    std::string upper = user_;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    DbCellStateReq req = {upper.c_str(), 7, 9, {}};
    memcpy(req.state_id, sid_, 16);
    uint8_t changed = 0;
    ASSERT_EQ(db_assign_cell_state(db_, &arena_, &req, &changed), 0);
    uint64_t r = 8, c = 9, written = 0;
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, upper.c_str(), &r, &c, 1, sid_, &written), 0);
    EXPECT_EQ(rows("cell_state_assignments", "user_id = '" + user_ + "'"), 2);
    DbCellStateUserReq lreq = {user_.c_str()};
    CellStateAssignmentList list = {};
    ASSERT_EQ(db_list_all_cell_state_assignments(db_, &arena_, &lreq, &list), 0);
    EXPECT_EQ(list.count, 2u);
    req.user_id = "someone";
    EXPECT_EQ(db_assign_cell_state(db_, &arena_, &req, &changed), -2);
    EXPECT_EQ(db_assign_cell_state_bulk(db_, &arena_, "someone", &r, &c, 1, sid_, &written), -2);
}

const char* const CSA_INSERT =
    "INSERT INTO cell_state_assignments (user_id,row_hash,col_hash,state_id) VALUES (?,?,?,?) ON CONFLICT DO NOTHING;";

TEST_F(CellStates, SingleAssignIsIdempotentAndHashesKeepTheirBits)
{
    // Both values have the top bit set and do not fit SQLite's signed 64-bit integer as they are:
    // ch is stored as -2 and must come back as 0xFFFFFFFFFFFFFFFE.
    const uint64_t rh = 0x8000000000000000ull, ch = 0xFFFFFFFFFFFFFFFEull;
    DbCellStateReq req = {user_.c_str(), rh, ch, {}};
    memcpy(req.state_id, sid_, 16);
    uint8_t changed = 0;
    {
        SqlTrace trace(db_);
        ASSERT_EQ(db_assign_cell_state(db_, &arena_, &req, &changed), 0);
        EXPECT_TRUE(trace.ran(CSA_INSERT));
    }
    ASSERT_EQ(db_assign_cell_state(db_, &arena_, &req, &changed), 0);
    // changed reads 1 after the repeat too, so it does not tell whether a row was added; the row
    // count does.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 1);
    EXPECT_EQ(sqlite_one("SELECT row_hash FROM cell_state_assignments;"), std::to_string((int64_t)rh));
    DbCellStateUserReq lreq = {user_.c_str()};
    CellStateAssignmentList list = {};
    ASSERT_EQ(db_list_all_cell_state_assignments(db_, &arena_, &lreq, &list), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].row_hash, rh);
    EXPECT_EQ(list.items[0].col_hash, ch);
    EXPECT_EQ(memcmp(list.items[0].state_id, sid_, 16), 0);
    // Unassigning twice is fine; a hash of 0 or no user is -2.
    ASSERT_EQ(db_unassign_cell_state(db_, &arena_, &req, &changed), 0);
    ASSERT_EQ(db_unassign_cell_state(db_, &arena_, &req, &changed), 0);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 0);
    req.row_hash = 0;
    EXPECT_EQ(db_assign_cell_state(db_, &arena_, &req, &changed), -2);
    EXPECT_EQ(changed, 0);
    lreq.user_id = other_user_.c_str();
    ASSERT_EQ(db_list_all_cell_state_assignments(db_, &arena_, &lreq, &list), 0);
    // list still held one item from the earlier call, so 0 shows that an empty result overwrites
    // it.
    EXPECT_EQ(list.count, 0u);
}

TEST_F(CellStates, BulkOver1000CellsSkipsZeroHashesInOneTransaction)
{
    std::vector<uint64_t> r(1200), c(1200);
    for (size_t i = 0; i < r.size(); i++) {
        // Row hash 0 falls on i = 0, 100, ..., 1100, which is 12 cells, and column hash 0 on i =
        // 5, one more: 1200 - 12 - 1 = 1187 remain.
        r[i] = i % 100 == 0 ? 0 : 0x9000000000000000ull + i;
        c[i] = i == 5 ? 0 : 77;
    }
    uint64_t written = 0;
    SqlTrace trace(db_);
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), r.data(), c.data(), r.size(), sid_, &written), 0);
    EXPECT_EQ(written, 1200u - 12 - 1);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 1187);
    // Counted before the bulk unassign below, since the trace is still running and would add that
    // call's statements.
    EXPECT_EQ(trace.count_prefix("BEGIN"), 1);
    EXPECT_EQ(trace.count_prefix("COMMIT"), 1);
    EXPECT_EQ(trace.count_prefix("INSERT INTO cell_state_assignments"), 1187);
    ASSERT_EQ(db_unassign_cell_state_bulk(db_, &arena_, user_.c_str(), r.data(), c.data(), r.size(), sid_, &written),
              0);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 0);
}

TEST_F(CellStates, AFailureMidBulkChangesNothingAlsoInsideAnOuterTransaction)
{
    uint64_t r[] = {1, 2, 3}, c[] = {1, 2, 3};
    uint64_t written = 0;
    // Length 1 stores cell 1/1 alone, the row that has to survive both failures below.
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), r, c, 1, sid_, &written), 0);
    uint8_t missing[16];
    id_bytes("00000000-0000-4000-8000-00000000abcd", missing);
    // A state that does not exist fails on its key at the first cell; the earlier row stays.
    EXPECT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), r + 1, c + 1, 2, missing, &written), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 1);
    EXPECT_EQ(db_->tx_depth, 0);
    // Inside a caller's transaction: the caller's own write goes too, and its commit says so.
    ASSERT_EQ(db_tx_begin(db_), 0);
    ASSERT_EQ(db_sqlite_exec(db_, "DELETE FROM cell_state_assignments;"), 0);
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), r + 1, c + 1, 1, sid_, &written), 0);
    // This failure dooms the outer transaction, although the delete and the insert of cell 2/2 had
    // succeeded: the commit then rolls back and returns -1.
    EXPECT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), r + 2, c + 2, 1, missing, &written), -1);
    EXPECT_EQ(db_tx_commit(db_), -1);
    EXPECT_EQ(db_->tx_depth, 0);
    EXPECT_EQ(rows("cell_state_assignments", "1"), 1);
    // One row would also be left if the delete and the insert of 2/2 had stuck; hash 1 proves that
    // the original row came back.
    EXPECT_EQ(sqlite_one("SELECT row_hash FROM cell_state_assignments;"), "1");
}

}  // namespace
