// ctest-labels: usertables db peerinput
#include "queries/db_query_label_states.h"

#include "support/map_db_fixture.h"

#include <ctype.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises the assignments that tie a user's label keys to states: written singly or in bulk,
// read back as lists or flags, and purged against the `states` table. Every test starts with one
// live state, held both as text for SQL checks and as 16 bytes for requests. The generation
// counter is compared before and after calls: an assign or unassign that succeeds moves it once
// however many keys it carries, while a refused or failed one leaves it alone. Row counts are read
// directly from DuckDB, so they don't depend on the calls under test.
class LabelStates : public MapDbTest {
protected:
    void SetUp() override
    {
        // The base setup has to run first, since adding a state needs the database and user it
        // prepares.
        MapDbTest::SetUp();
        state_ = add_state("S");
        id_bytes(state_, sid_);
    }
    uint64_t gen() { return db_label_state_generation(db_); }
    // The request borrows the vector's storage and the fixture's user text and copies neither. The
    // vector must outlive the request, and the request has to be built again after the vector
    // grows.
    DbLabelStateBulkReq bulk(const std::vector<uint64_t>& keys)
    {
        DbLabelStateBulkReq r = {user_.c_str(), "label", keys.data(), keys.size(), {}};
        memcpy(r.state_id, sid_, 16);
        return r;
    }
    // Without a condition the count covers every user's rows.
    int lsa_rows(const std::string& where = "true")
    {
        return std::stoi(duck_one("SELECT COUNT(*) FROM label_state_assignments WHERE " + where));
    }
    std::string state_;
    uint8_t sid_[16];
};

TEST_F(LabelStates, AssigningTwiceLeavesOneRowAndMovesTheCounterEachTime)
{
    DbLabelStateReq req = {user_.c_str(), "label", 42, {}};
    memcpy(req.state_id, sid_, 16);
    uint8_t changed = 0;
    uint64_t g0 = gen();
    ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    EXPECT_EQ(changed, 1);
    // The second assign adds no row but still counts as a change, so two calls move the counter by
    // two.
    EXPECT_EQ(gen(), g0 + 2);
    EXPECT_EQ(lsa_rows("entity_key = 42 AND state_id = '" + state_ + "'"), 1);
    // Unassigning a pair without a row still reports a change.
    req.entity_key = 43;
    ASSERT_EQ(db_unassign_label_state(db_, &arena_, &req, &changed), 0);
    EXPECT_EQ(changed, 1);
    // Missing fields: -2 and the counter stays.
    uint64_t g1 = gen();
    // Each request lacks one thing: the user, the entity type, the key (0 counts as missing) and
    // the state id.
    DbLabelStateReq bad[] = {{"", "label", 1, {}}, {user_.c_str(), "", 1, {}}, {user_.c_str(), "label", 0, {}},
                             {user_.c_str(), "label", 1, {}}};
    // The loop stops before the fourth request, whose state id stays zero-initialised and so is
    // its missing field.
    for (int i = 0; i < 3; i++) memcpy(bad[i].state_id, sid_, 16);
    for (auto& b : bad) EXPECT_EQ(db_assign_label_state(db_, &arena_, &b, &changed), -2);
    EXPECT_EQ(gen(), g1);
}

TEST_F(LabelStates, KeysAtOrAbove2To63RoundTripAsUbigint)
{
    // The top bit is set, so a path through a signed 64-bit integer would turn this key negative.
    const uint64_t big = 0xFEDCBA9876543210ull;
    DbLabelStateReq req = {user_.c_str(), "label", big, {}};
    memcpy(req.state_id, sid_, 16);
    uint8_t changed = 0;
    ASSERT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), 0);
    // Reading the stored value as text checks the write by itself, before the list call below
    // checks the way back.
    EXPECT_EQ(duck_one("SELECT entity_key FROM label_state_assignments"), std::to_string(big));
    DbLabelStateUserReq lreq = {user_.c_str()};
    DbLabelStateAssignmentList list = {};
    ASSERT_EQ(db_list_all_label_state_assignments(db_, &arena_, &lreq, &list), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].entity_key, big);
    EXPECT_EQ(memcmp(list.items[0].state_id, sid_, 16), 0);
    EXPECT_EQ(std::string(list.items[0].entity_type), "label");
}

TEST_F(LabelStates, BulkLimitsZeroKeysAndOneTransaction)
{
    // 4096 keys is the most one bulk call accepts. They run from 1000 to 5095, which is why 5095
    // below is a key already assigned.
    std::vector<uint64_t> keys(4096);
    for (size_t i = 0; i < keys.size(); i++) keys[i] = 1000 + i;
    uint64_t written = 9;
    uint64_t g0 = gen();
    DbLabelStateBulkReq r = bulk(keys);
    ASSERT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), 0);
    EXPECT_EQ(written, 4096u);
    // One step for 4096 keys: the counter moves per call, not per row.
    EXPECT_EQ(gen(), g0 + 1);
    EXPECT_EQ(lsa_rows(), 4096);
    // Keys already assigned, and a key twice in one call, leave one row each.
    std::vector<uint64_t> again = {1000, 1000, 5095};
    r = bulk(again);
    ASSERT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), 0);
    EXPECT_EQ(lsa_rows(), 4096);
    keys.push_back(1);
    // Growing the vector may have moved its storage, so the request is rebuilt to pick up the new
    // pointer and the count of 4097.
    r = bulk(keys);
    EXPECT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), -2);
    // An empty request is refused as well, even though its key pointer is still set.
    r.count = 0;
    EXPECT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), -2);
    // All-zero keys write nothing and still move the counter once.
    std::vector<uint64_t> zeros(5, 0);
    r = bulk(zeros);
    uint64_t g1 = gen();
    ASSERT_EQ(db_unassign_label_state_bulk(db_, &arena_, &r, &written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(gen(), g1 + 1);
    // Unassign bulk removes the rows.
    std::vector<uint64_t> some = {1000, 0, 1001};
    r = bulk(some);
    ASSERT_EQ(db_unassign_label_state_bulk(db_, &arena_, &r, &written), 0);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(lsa_rows(), 4094);
}

TEST_F(LabelStates, BulkFailingAtItsThirdKeyLeavesNoRowAndKeepsTheCounter)
{
    // A table that refuses one key makes the third insert fail.
    ASSERT_TRUE(duck_ok("DROP TABLE label_state_assignments"));
    // The CHECK turns away key 3 alone. Keys 1 and 2 are acceptable and come before it, so the
    // empty table afterwards shows that earlier inserts were undone together with the failing one.
    ASSERT_TRUE(duck_ok("CREATE TABLE label_state_assignments (user_id VARCHAR, entity_type VARCHAR DEFAULT 'label', "
                        "entity_key UBIGINT CHECK (entity_key <> 3), state_id VARCHAR, modified_at TIMESTAMP DEFAULT "
                        "current_timestamp, UNIQUE (user_id, entity_type, entity_key, state_id))"));
    std::vector<uint64_t> keys = {1, 2, 3, 4};
    DbLabelStateBulkReq r = bulk(keys);
    // Starting at 9 makes the later 0 meaningful: the failing call has to reset the count itself.
    uint64_t written = 9, g0 = gen();
    EXPECT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), -1);
    EXPECT_EQ(lsa_rows(), 0);
    EXPECT_EQ(gen(), g0);
    EXPECT_EQ(written, 0u);
    // The connection is usable afterwards (no transaction left open).
    std::vector<uint64_t> ok = {1, 2};
    r = bulk(ok);
    ASSERT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), 0);
    EXPECT_EQ(lsa_rows(), 2);
}

TEST_F(LabelStates, HasAnyStateAnswersEveryKeyInRequestOrder)
{
    // The second key is 2^63 + 1, so the lookup has to treat keys as unsigned just as the write
    // does.
    std::vector<uint64_t> assigned = {7, 0x8000000000000001ull};
    DbLabelStateBulkReq r = bulk(assigned);
    uint64_t written = 0;
    ASSERT_EQ(db_assign_label_state_bulk(db_, &arena_, &r, &written), 0);
    // Unsorted and with repeats, so an answer built from a sorted or de-duplicated key set would
    // not line up with the request.
    std::vector<uint64_t> ask = {9, 7, 0x8000000000000001ull, 7, 9};
    r = bulk(ask);
    LabelHasAnyStateList out = {};
    ASSERT_EQ(db_get_label_has_any_state(db_, &arena_, &r, &out), 0);
    ASSERT_EQ(out.count, 5u);
    const uint8_t want[] = {0, 1, 1, 1, 0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(out.items[i].entity_key, ask[i]);
        EXPECT_EQ(out.items[i].has_state, want[i]) << i;
    }
    // Lookups take at most 512 keys, far fewer than the 4096 of a bulk write. Repeats count
    // towards the limit and each gets its own answer.
    std::vector<uint64_t> many(512, 5);
    r = bulk(many);
    EXPECT_EQ(db_get_label_has_any_state(db_, &arena_, &r, &out), 0);
    EXPECT_EQ(out.count, 512u);
    many.push_back(5);
    r = bulk(many);
    EXPECT_EQ(db_get_label_has_any_state(db_, &arena_, &r, &out), -2);
    r.count = 0;
    EXPECT_EQ(db_get_label_has_any_state(db_, &arena_, &r, &out), -2);
}

TEST_F(LabelStates, PurgeKeepsTheAssignmentsOfEveryLiveStateBeyond1024)
{
    // 1,100 live states in one transaction, each with one assignment, plus one orphan.
    sqlite_exec("BEGIN;");
    std::vector<std::string> ids;
    // These come on top of the state from the setup, which has no assignment. If the purge read
    // only the first 1024 live states, it would take the assignments of the others for orphans.
    for (int i = 0; i < 1100; i++) ids.push_back(add_state("S" + std::to_string(i)));
    sqlite_exec("COMMIT;");
    std::string values;
    // All rows go into a single VALUES list with keys 1 to 1100, so one statement inserts them.
    for (size_t i = 0; i < ids.size(); i++)
        values += (i ? "," : "") + std::string("('") + user_ + "','label'," + std::to_string(i + 1) + ",'" + ids[i] + "')";
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES " +
                        values));
    // The orphan shares key 5 with a live assignment of the same user, so the purge has to decide
    // by state id and not by key. The other user gets the same orphan to show that the purge stays
    // within one user.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        user_ + "','label',5,'00000000-0000-4000-8000-000000000001'), ('" + other_user_ +
                        "','label',5,'00000000-0000-4000-8000-000000000001')"));
    uint64_t purged = 9, g0 = gen();
    ASSERT_EQ(db_purge_orphan_label_state_assignments(db_, &arena_, user_.c_str(), &purged), 0);
    EXPECT_EQ(purged, 1u);
    EXPECT_EQ(gen(), g0 + 1);
    EXPECT_EQ(lsa_rows("user_id = '" + user_ + "'"), 1100);
    EXPECT_EQ(lsa_rows("user_id = '" + other_user_ + "'"), 1);  // another user's rows are not looked at
    // Nothing more to purge: the counter stays.
    ASSERT_EQ(db_purge_orphan_label_state_assignments(db_, &arena_, user_.c_str(), &purged), 0);
    EXPECT_EQ(purged, 0u);
    EXPECT_EQ(gen(), g0 + 1);
    // A user without states loses every assignment.
    ASSERT_EQ(db_purge_orphan_label_state_assignments(db_, &arena_, other_user_.c_str(), &purged), 0);
    EXPECT_EQ(purged, 1u);
    // An empty user id is refused rather than read as a user without states, whose assignments
    // would all go.
    EXPECT_EQ(db_purge_orphan_label_state_assignments(db_, &arena_, "", &purged), -2);
}

// A user id reaches these queries in any spelling a request carries; it is stored and compared
// in the lower-case form `states` keeps, and a text that is no id is refused.
TEST_F(LabelStates, UserIdsAreTakenInTheStoredForm)
{
    std::string upper = user_;
    // The cast to unsigned char matters because toupper is undefined for negative char values
    // other than EOF.
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    struct Case {
        const char* name;
        std::string user;
        int rc;
    } cases[] = {
        {"upper case", upper, 0},
        {"as stored", user_, 0},
        {"not an id", "someone", -2},
        {"the all-zero id", "00000000-0000-0000-0000-000000000000", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with only the live state and no assignments, so the row counts below
        // belong to that case alone.
        sqlite_exec("DELETE FROM states WHERE id <> '" + state_ + "';");
        duck_one("DELETE FROM label_state_assignments");
        DbLabelStateReq req = {c.user.c_str(), "label", 42, {}};
        memcpy(req.state_id, sid_, 16);
        uint8_t changed = 0;
        EXPECT_EQ(db_assign_label_state(db_, &arena_, &req, &changed), c.rc);
        std::vector<uint64_t> keys = {43};
        DbLabelStateBulkReq b = bulk(keys);
        b.user_id = c.user.c_str();
        uint64_t written = 0;
        EXPECT_EQ(db_assign_label_state_bulk(db_, &arena_, &b, &written), c.rc);
        uint64_t purged = 0;
        // For the upper-case id this also tests the lookup in `states`: if the spelling were
        // compared as given, the user would seem to have no states and both new rows would be
        // purged.
        EXPECT_EQ(db_purge_orphan_label_state_assignments(db_, &arena_, c.user.c_str(), &purged), c.rc);
        EXPECT_EQ(purged, 0u) << "the live state's assignments stay";
        // Key 42 comes from the single call and key 43 from the bulk call. The first count looks
        // under the stored spelling and the second under any, so equal numbers mean no row was
        // saved in another form.
        EXPECT_EQ(lsa_rows("user_id = '" + user_ + "'"), c.rc == 0 ? 2 : 0);
        EXPECT_EQ(lsa_rows(), c.rc == 0 ? 2 : 0);
        DbLabelStateUserReq lreq = {c.user.c_str()};
        DbLabelStateAssignmentList list = {};
        EXPECT_EQ(db_list_all_label_state_assignments(db_, &arena_, &lreq, &list), c.rc);
        EXPECT_EQ(list.count, c.rc == 0 ? 2u : 0u);
    }
}

TEST_F(LabelStates, DeletingAStateRemovesItsAssignmentsForEveryUser)
{
    // Two users share the deleted state, and a third row points to another state. Only that third
    // row may survive, since the delete goes by state id and not by user.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        user_ + "','label',1,'" + state_ + "'), ('" + other_user_ + "','label',2,'" + state_ +
                        "'), ('" + user_ + "','label',3,'x')"));
    uint64_t g0 = gen();
    ASSERT_EQ(db_delete_state_assignments(db_, state_.c_str()), 0);
    EXPECT_EQ(gen(), g0 + 1);
    EXPECT_EQ(lsa_rows(), 1);
    EXPECT_EQ(db_delete_state_assignments(db_, ""), -2);
}

}  // namespace

// Reads a user's assignments as two parallel arrays, keys and 16-byte state ids, whatever the
// entity type. Rows with an unusable state or key are still returned, with zeroes in place of the
// part that can't be read.
TEST_F(LabelStates, TheKeyListingReadsEveryPairOfTheUserAndZeroesAnIdThatIsNotOne)
{
    // Runs of one state broken by another state, by a text of an id's length that is none, by a
    // missing state and by a missing label key.
    const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", not_id(36, 'z');
    uint8_t other_bytes[16];
    id_bytes(other, other_bytes);
    // Seven of these rows belong to the user and the one with key 2 to somebody else. With the
    // 5000 rows added below, the listing has to hold 5007.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        user_ + "','row',1,'" + state_ + "'), ('" + user_ + "','col',1,'" + state_ + "'), ('" +
                        other_user_ + "','label',2,'" + state_ + "'), ('" + user_ + "','label',3,'x'), ('" + user_ +
                        "','label',4,'" + other + "'), ('" + user_ + "','label',5,'" + not_id + "'), ('" + user_ + "','label',6,NULL), ('" + user_ +
                        "','label',NULL,'" + state_ + "')"));
    // Past one result chunk, so the reading crosses chunks.
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) SELECT '" +
                        user_ + "', 'label', 100 + r, '" + state_ + "' FROM range(5000) t(r)"));
    DbLabelStateUserReq lreq = {user_.c_str()};
    uint64_t* keys = nullptr;
    uint8_t(*states)[16] = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(db_list_label_state_keys(db_, &arena_, &lreq, &keys, &states, &n), 0);
    ASSERT_EQ(n, 5007u);
    const uint8_t zero[16] = {};
    int ones = 0, bad = 0, others = 0, runs = 0, keyless = 0;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        ones += keys[i] == 1 && memcmp(states[i], sid_, 16) == 0;
        bad += (keys[i] == 3 || keys[i] == 5 || keys[i] == 6) && memcmp(states[i], zero, 16) == 0;
        // A missing key reads as 0, but the state id beside it is kept.
        keyless += keys[i] == 0 && memcmp(states[i], sid_, 16) == 0;
        others += keys[i] == 4 && memcmp(states[i], other_bytes, 16) == 0;
        runs += keys[i] >= 100 && memcmp(states[i], sid_, 16) == 0;
        // Counting alone would miss a chunk read twice in place of another. Adding up the offsets
        // 0 to 4999 gives 12,497,500, which such a mix-up would change.
        sum += keys[i] >= 100 ? keys[i] - 100 : 0;
    }
    EXPECT_EQ(ones, 2);
    EXPECT_EQ(bad, 3);
    EXPECT_EQ(keyless, 1);
    EXPECT_EQ(others, 1);
    EXPECT_EQ(runs, 5000);
    EXPECT_EQ(sum, 4999u * 5000u / 2u);
    DbLabelStateUserReq nobody = {"not-an-id"};
    EXPECT_EQ(db_list_label_state_keys(db_, &arena_, &nobody, &keys, &states, &n), -2);
}
