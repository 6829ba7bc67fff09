// ctest-labels: usertables db
#include "queries/db_query_states.h"

#include "queries/db_query_label_states.h"
#include "support/map_db_fixture.h"
#include "support/sql_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Creates, lists, updates and deletes states together with their derived nodes and actions. create
// and list wrap the queries and expect success unless the caller passes rc_out to check the code
// itself. Rows that the create query refuses are inserted with plain SQL, which is how the
// listing's limits, its cycle repair and its error code are reached. The update and delete tests
// use a second user's state to show that neither call touches it, and the delete test also follows
// the label assignments and their generation counter.
class StateRows : public MapDbTest {
protected:
    std::string create(const std::string& name, std::vector<DbDerivedNode> nodes = {},
                       std::vector<DbStateAction> actions = {}, const std::string& user = "", int* rc_out = nullptr)
    {
        // The request holds plain pointers, so the chosen user name needs a variable that outlives
        // the call.
        std::string u = user.empty() ? user_ : user;
        DbStateReq req = {u.c_str(), {}, name.c_str(), 0xFF00FF00u, 1, 2, nodes.data(), (uint32_t)nodes.size(),
                          actions.data(), (uint32_t)actions.size()};
        uint8_t id[16] = {};
        int rc = db_create_state(db_, &arena_, &req, id);
        if (rc_out) *rc_out = rc;
        else EXPECT_EQ(rc, 0);
        // A refused create gives an empty string, so the result is usable as an id only after
        // success.
        return rc == 0 ? id_text(id) : "";
    }
    DbStateList list(int* rc_out = nullptr)
    {
        DbUserReq req = {user_.c_str()};
        DbStateList out = {};
        int rc = db_list_states(db_, &arena_, &req, &out);
        if (rc_out) *rc_out = rc;
        else EXPECT_EQ(rc, 0);
        return out;
    }
    // parent is an index into the same node list, with -1 for a root. op 4 is a value the writes
    // accept; tests that need a refusal set 9.
    static DbDerivedNode node(int32_t type, int32_t parent, const char* ref = nullptr)
    {
        DbDerivedNode n = {};
        n.node_type = type;
        n.parent_idx = parent;
        n.ref_state_id = ref;
        n.op = 4;
        return n;
    }
};

TEST_F(StateRows, ListedByNameWithCapsAndDerivedChildren)
{
    int rc = 0;
    {
        // The inner block ends the trace before the states are created.
        SqlTrace trace(db_);
        list(&rc);
        EXPECT_EQ(trace.count_prefix("SELECT id, user_id"), 0);  // no states: the ordered select does not run
    }
    std::vector<DbDerivedNode> nodes(130, node(4, 0));
    nodes[0] = node(1, -1);
    nodes[1].attribute = "price";
    nodes[1].op = 5;
    nodes[1].range_from = "1";
    nodes[1].range_to = "9";
    nodes[1].value_type = 1;
    nodes[1].asset_id = "asset";
    // 130 nodes cannot be written through the query; the stored rows are made by hand.
    std::string b = create("B", {nodes[0], nodes[1], nodes[2], nodes[3]});
    // Nodes 4 to 129 all hang under node 3. The listing keeps 128 nodes, so node 3 ends up with 4
    // to 127, which is 124 children.
    for (int i = 4; i < 130; i++)
        sqlite_exec("INSERT INTO state_derived_nodes (state_id, sort_order, node_type, parent_idx) VALUES ('" + b +
                    "', " + std::to_string(i) + ", 4, 3);");
    // Ten actions are stored and eight are kept in sort order, so the last one listed is v7.
    for (int i = 0; i < 10; i++)
        sqlite_exec("INSERT INTO state_actions (state_id, sort_order, action_kind, value_name) VALUES ('" + b + "', " +
                    std::to_string(i) + ", " + std::to_string(i) + ", 'v" + std::to_string(i) + "');");
    // Created after B but listed before it, which shows the order comes from the name.
    create("A");
    DbStateList l = list();
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(std::string(l.rows[0].name), "A");
    const DbStateRow& s = l.rows[1];
    EXPECT_EQ(std::string(s.name), "B");
    EXPECT_EQ(s.color, 0xFF00FF00u);
    EXPECT_EQ(s.expr_type, 1);
    EXPECT_EQ(s.attribute_axis, 2);
    EXPECT_EQ(s.node_count, 128);
    EXPECT_EQ(s.action_count, 8);
    EXPECT_EQ(std::string(s.actions[7].value_name), "v7");
    // The table stores just parent_idx; first_child and child_count are worked out while listing.
    EXPECT_EQ(s.nodes[0].first_child, 1);
    EXPECT_EQ(s.nodes[0].child_count, 3);
    EXPECT_EQ(s.nodes[3].first_child, 4);
    EXPECT_EQ(s.nodes[3].child_count, 124);
    EXPECT_EQ(s.nodes[1].child_count, 0);
    // A leaf has first_child 0, which is also the index of the root, so child_count must be looked
    // at first.
    EXPECT_EQ(s.nodes[1].first_child, 0);
    EXPECT_EQ(std::string(s.nodes[1].attribute), "price");
    EXPECT_EQ(s.nodes[1].op, 5);
    EXPECT_EQ(std::string(s.nodes[1].range_to), "9");
    EXPECT_EQ(s.nodes[1].value_type, 1);
    EXPECT_EQ(std::string(s.nodes[1].asset_id), "asset");
}

TEST_F(StateRows, ACycleDropsTheReferenceThatClosesIt)
{
    // A and B reference each other; A is listed first, so B's reference closes the cycle.
    std::string a = create("A");
    std::string b = create("B");
    std::string c = create("C");
    // Written by hand after all three ids exist, since A and B each need the other's id.
    sqlite_exec("INSERT INTO state_derived_nodes (state_id, sort_order, node_type, ref_state_id) VALUES ('" + a +
                "', 0, 3, '" + b + "'), ('" + b + "', 0, 3, '" + a + "'), ('" + c + "', 0, 3, '" + c + "');");
    testing::internal::CaptureStderr();
    DbStateList l = list();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(l.count, 3u);
    EXPECT_EQ(std::string(l.rows[0].nodes[0].ref_state_id), b);
    EXPECT_EQ(l.rows[1].nodes[0].ref_state_id, nullptr);
    EXPECT_EQ(l.rows[2].nodes[0].ref_state_id, nullptr);  // a self-reference among several states
    EXPECT_NE(err.find("[state-scrub] dropping cycle-closing REF state=" + b + " node_sort=0 -> " + a), std::string::npos)
        << err;
    // The listing repairs the stored row too, not just its result, while A's reference stays in
    // place.
    EXPECT_EQ(sqlite_one("SELECT ref_state_id FROM state_derived_nodes WHERE state_id = '" + b + "';"), "");
    EXPECT_EQ(sqlite_one("SELECT ref_state_id FROM state_derived_nodes WHERE state_id = '" + a + "';"), b);
}

TEST_F(StateRows, WritesRefuseWhatTheListingCouldNotReadBack)
{
    int rc = 0;
    DbDerivedNode bad_op = node(4, -1);
    bad_op.op = 9;
    DbDerivedNode bad_type = node(4, -1);
    bad_type.value_type = 3;
    // One more than the 128 nodes a listing keeps; the nine actions below are one more than its
    // eight.
    std::vector<DbDerivedNode> too_many(129, node(0, -1));
    std::vector<DbStateAction> actions(9, DbStateAction{1, "n", "t"});
    create("X", {bad_op}, {}, "", &rc);
    EXPECT_EQ(rc, -2);
    create("X", {bad_type}, {}, "", &rc);
    EXPECT_EQ(rc, -2);
    create("X", too_many, {}, "", &rc);
    EXPECT_EQ(rc, -2);
    create("X", {}, actions, "", &rc);
    EXPECT_EQ(rc, -2);
    create("", {}, {}, "", &rc);
    EXPECT_EQ(rc, -2);
    // None of the five refusals left a state row behind.
    EXPECT_EQ(rows("states", "1"), 0);
    // A bad condition already stored makes the listing -6 with no rows.
    std::string a = create("A");
    sqlite_exec("INSERT INTO state_derived_nodes (state_id, sort_order, node_type, op) VALUES ('" + a + "', 0, 4, 9);");
    DbStateList l = list(&rc);
    // One bad node fails the whole listing, unlike a cycle, which is repaired and still listed.
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(l.count, 0u);
}

TEST_F(StateRows, UpdateRewritesOnlyTheUsersOwnState)
{
    std::string a = create("A", {node(0, -1), node(4, 0)}, {{1, "k", "v"}});
    std::string theirs = create("T", {node(0, -1)}, {}, other_user_);
    std::vector<DbDerivedNode> nodes = {node(1, -1)};
    // Colour 7, one node and no actions: the update replaces the child lists, so the old second
    // node and the old action must go.
    DbStateReq req = {user_.c_str(), {}, "A2", 7, 0, 0, nodes.data(), 1, nullptr, 0};
    uint8_t flag = 0;
    id_bytes(theirs, req.id);
    // The state exists but belongs to the other user, so the answer is -3 and its name and node
    // stay.
    EXPECT_EQ(db_update_state(db_, &arena_, &req, &flag), -3);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(sqlite_one("SELECT name FROM states WHERE id = '" + theirs + "';"), "T");
    EXPECT_EQ(rows("state_derived_nodes", "state_id = '" + theirs + "'"), 1);
    id_bytes(a, req.id);
    DbDerivedNode bad = node(4, -1);
    bad.op = 9;
    // The count stays 1, so swapping the pointer is enough to send the bad node and later the good
    // one.
    req.nodes = &bad;
    EXPECT_EQ(db_update_state(db_, &arena_, &req, &flag), -2);
    req.nodes = nodes.data();
    ASSERT_EQ(db_update_state(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 1);
    // The new name A2 joined to the colour 7.
    EXPECT_EQ(sqlite_one("SELECT name || color FROM states WHERE id = '" + a + "';"), "A27");
    EXPECT_EQ(rows("state_derived_nodes", "state_id = '" + a + "'"), 1);
    EXPECT_EQ(rows("state_actions", "state_id = '" + a + "'"), 0);
    // After two refusals and one success, no transaction is left open.
    EXPECT_EQ(db_->tx_depth, 0);
}

TEST_F(StateRows, DeleteTakesTheAssignmentsOnlyWithTheUsersOwnRow)
{
    std::string mine = create("M", {node(0, -1)});
    std::string theirs = create("T", {}, {}, other_user_);
    // One assignment for each user's state, so a delete that reaches too far would show.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        other_user_ + "','label',1,'" + theirs + "'), ('" + user_ + "','label',2,'" + mine + "')"));
    DbIdReq req = {user_.c_str(), {}};
    uint8_t flag = 0;
    uint64_t g0 = db_label_state_generation(db_);
    id_bytes(theirs, req.id);
    // Deleting another user's state reports success with flag 1 yet removes nothing, so callers
    // cannot tell from the result that a row went.
    ASSERT_EQ(db_delete_state(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(rows("states", "id = '" + theirs + "'"), 1);
    EXPECT_EQ(duck_one("SELECT COUNT(*) FROM label_state_assignments WHERE state_id = '" + theirs + "'"), "1");
    // The generation moves when assignments are removed, so a delete without effect must leave it
    // alone.
    EXPECT_EQ(db_label_state_generation(db_), g0);
    id_bytes(mine, req.id);
    ASSERT_EQ(db_delete_state(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(rows("states", "id = '" + mine + "'"), 0);
    EXPECT_EQ(rows("state_derived_nodes", "state_id = '" + mine + "'"), 0);
    EXPECT_EQ(duck_one("SELECT COUNT(*) FROM label_state_assignments WHERE state_id = '" + mine + "'"), "0");
    // Exactly one step for the whole delete.
    EXPECT_EQ(db_label_state_generation(db_), g0 + 1);
}

}  // namespace
