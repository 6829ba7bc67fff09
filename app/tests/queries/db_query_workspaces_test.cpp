// ctest-labels: model db filesafety
#include "queries/db_query_workspaces.h"

// The request records of the queries and of the data-file records are the same records: both
// headers go into one file.
#include "storage/db_file_records.h"
#include "support/map_db_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the workspace queries for the fixture's user and turns their records into plain values that
// a test can compare. Reading the names back through the list query, and the flag through the
// touch query, lets a test see ordering and ownership without SQL of its own. The tests share the
// fixture's database and arena, and a request only borrows its strings, so these must live until
// the call returns.
class WorkspacesQuery : public MapDbTest {
protected:
    std::vector<std::string> list(int* rc_out = nullptr)
    {
        DbUserReq req = {user_.c_str()};
        DbWorkspaceList out = {};
        int rc = db_get_all_workspaces(db_, &arena_, &req, &out);
        if (rc_out) *rc_out = rc;
        std::vector<std::string> names;
        // The name is copied by its stated length, so the result does not depend on the arena's
        // memory afterwards.
        for (uint64_t i = 0; i < out.count; i++) names.push_back(std::string(out.rows[i].name, out.rows[i].name_len));
        return names;
    }
    uint8_t touch(const std::string& ws, const std::string& user)
    {
        DbIdReq req = {user.c_str(), {}};
        id_bytes(ws, req.id);
        // 9 is neither answer of the query, so a flag left unwritten is told apart from 0 and 1.
        uint8_t flag = 9;
        EXPECT_EQ(db_touch_workspace(db_, &arena_, &req, &flag), 0);
        return flag;
    }
};

TEST_F(WorkspacesQuery, CreateChoosesAVersion4IdAndRefusesAnEmptyName)
{
    DbAddWorkspaceReq req = {user_.c_str(), "", {}};
    uint8_t id[16];
    EXPECT_EQ(db_add_workspace(db_, &arena_, &req, id), -2);
    EXPECT_EQ(rows("workspaces", "1"), 0);
    req.name = "W";
    ASSERT_EQ(db_add_workspace(db_, &arena_, &req, id), 0);
    // The top four bits of byte 6 hold the UUID version and the top two bits of byte 8 the
    // variant: 0x4A >> 4 is 4, and 0xB3 >> 6 is 2.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    // The same id again fails on the key, with the id already written out.
    memcpy(req.id, id, 16);
    uint8_t again[16] = {};
    EXPECT_EQ(db_add_workspace(db_, &arena_, &req, again), -1);
    EXPECT_EQ(memcmp(again, id, 16), 0);
}

TEST_F(WorkspacesQuery, ListsTouchedFirstThenNewestAndRefusesABadStoredId)
{
    int rc = -9;
    EXPECT_TRUE(list(&rc).empty());
    EXPECT_EQ(rc, 0);
    std::string a = add_workspace("A");
    std::string b = add_workspace("B");
    add_workspace("Not mine", other_user_);
    // Moves A far into the past, so that newest first gives B, A however quickly the two rows were
    // created.
    sqlite_exec("UPDATE workspaces SET created_at = '2001-01-01T00:00:00.000Z' WHERE id = '" + a + "';");
    EXPECT_EQ(list(), (std::vector<std::string>{"B", "A"}));
    // A touched workspace comes before one that was not touched, so A now leads although B is
    // newer.
    EXPECT_EQ(touch(a, user_), 1);
    EXPECT_EQ(list(), (std::vector<std::string>{"A", "B"}));

    sqlite_exec("INSERT INTO workspaces (id, owner_user_id, name) VALUES ('bad-id', '" + user_ + "', 'X');");
    // One malformed id fails the whole list: A and B are good rows, yet no name is returned.
    EXPECT_TRUE(list(&rc).empty());
    EXPECT_EQ(rc, -6);
}

TEST_F(WorkspacesQuery, RenameAndTouchReportWhetherARowOfTheUserChanged)
{
    std::string theirs = add_workspace("Theirs", other_user_);
    // A workspace of another user is not an error for touch or rename: both return 0 and report
    // through the flag that no row changed.
    EXPECT_EQ(touch(theirs, user_), 0);
    EXPECT_EQ(sqlite_one("SELECT last_accessed_at IS NULL FROM workspaces;"), "1");
    DbRenameWorkspaceReq req = {user_.c_str(), {}, "Stolen"};
    id_bytes(theirs, req.id);
    uint8_t flag = 9;
    EXPECT_EQ(db_rename_workspace(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 0);
    req.user_id = other_user_.c_str();
    EXPECT_EQ(db_rename_workspace(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(sqlite_one("SELECT name FROM workspaces;"), "Stolen");
    req.name = "";
    EXPECT_EQ(db_rename_workspace(db_, &arena_, &req, &flag), -2);
}

TEST_F(WorkspacesQuery, DeleteTakesMapsChildRowsAndNotesAtOnce)
{
    std::string ws = add_workspace("W");
    std::string keep_ws = add_workspace("Keep");
    std::string m = add_map(ws);
    std::string kept_map = add_map(keep_ws);
    sqlite_exec("INSERT INTO map_filters (map_id) VALUES ('" + m + "'), ('" + kept_map + "');");
    // Kinds 0 and 2 hang on the map and kind 1 on a workspace. Only g and w may go with the
    // workspace; f is on the same map as g and must stay.
    sqlite_exec("INSERT INTO notes (id, surface_kind, surface_id) VALUES ('g', 0, '" + m + "'), ('f', 2, '" + m +
                "'), ('w', 1, '" + ws + "'), ('k', 1, '" + keep_ws + "');");
    DbIdReq req = {other_user_.c_str(), {}};
    id_bytes(ws, req.id);
    uint8_t flag = 0;
    // Unlike touch and rename, the delete answers a foreign workspace with an error code.
    EXPECT_EQ(db_delete_workspace(db_, &arena_, &req, &flag), -3);
    EXPECT_EQ(rows("maps", "1"), 2);

    // A failure half-way leaves everything in place.
    sqlite_exec("CREATE TRIGGER no_ws_delete BEFORE DELETE ON workspaces BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    req.user_id = user_.c_str();
    // The trigger refuses the delete of the workspace row itself, so whatever was removed before
    // that statement has to be rolled back.
    EXPECT_EQ(db_delete_workspace(db_, &arena_, &req, &flag), -1);
    EXPECT_EQ(flag, 0);
    // Two maps, four notes and two filter rows pack into one number: 2 * 100 + 4 * 10 + 2 = 242.
    EXPECT_EQ(rows("maps", "1") * 100 + rows("notes", "1") * 10 + rows("map_filters", "1"), 242);
    sqlite_exec("DROP TRIGGER no_ws_delete;");

    ASSERT_EQ(db_delete_workspace(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(sqlite_one("SELECT group_concat(id) FROM maps;"), kept_map);
    EXPECT_EQ(rows("map_filters", "1"), 1);
    // Free-layout notes are not the workspace delete's to remove.
    EXPECT_EQ(sqlite_one("SELECT group_concat(id, ',') FROM (SELECT id FROM notes ORDER BY id);"), "f,k");
    // The refused, the failed and the successful delete must each have closed what they opened, or
    // the depth would not be back at 0.
    EXPECT_EQ(db_->tx_depth, 0);
}

}  // namespace
