// ctest-labels: serve storage storagefix ingestfix datafiles
#include "storage/db_file_records.h"

#include "core/arena.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "support/serve_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <thread>

namespace {

using Strings = std::vector<std::string>;

// Tests replacing, deleting, listing and creating file records, with the metadata in SQLite and
// the rows in DuckDB. A test usually loads a small CSV with add_csv, may author overlay edits on
// it, runs the operation, and then compares the served columns, the table counts and the metadata
// rows. Replacement is tried both as one call through replace() and as separate check, stage and
// swap steps. The calls of a test share arena_, which is released in TearDown.
class FileRecords : public ServeDbTest {
protected:
    void TearDown() override
    {
        arena_free(&arena_);
        // This override hides the base version from the test runner, so the base cleanup happens
        // only because it is called here.
        ServeDbTest::TearDown();
    }
    // Runs a whole replacement in one call. A null user stands for the fixture's own user_. The
    // request only points into csv, so that string has to live until the call returns.
    int replace(const std::string& id, const std::string& csv, DbUpdateFileOut* out, const char* user = nullptr)
    {
        DbUpdateFileReq req = {};
        req.user_id = user ? user : user_.c_str();
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns int.
        EXPECT_EQ(db_uuid_from_str(id.c_str(), req.file_id), 0);
        req.payload = (const uint8_t*)csv.data();
        req.payload_size = csv.size();
        return db_update_file(db_, &arena_, &req, out);
    }
    // Counts tables by name prefix and returns the number as text, so adding two results joins
    // them: "1" + "1" gives "11", one table of each kind. starts_with takes the underscore of "d_"
    // literally, where LIKE would treat it as a wildcard. Views are counted too, since
    // information_schema.tables lists them.
    std::string tables_like(const std::string& prefix)
    {
        return duck_one("SELECT count(*) FROM information_schema.tables WHERE starts_with(table_name, '" + prefix + "')");
    }
    Arena arena_ = {};
};

TEST_F(FileRecords, ReplaceKeepsTheEditsAppliesThemAndRecordsTheOrphans)
{
    // The last argument gives column types as name:type. Type 1 makes score a number, which is why
    // it is later read back as "10.0".
    std::string id = add_csv("people.csv", "name,region,score\nAnn,North,1\nBob,south,2\nCy,East,3\n", "score:1");
    ASSERT_EQ(overlay_append_override(db_, id.c_str(), "name", "Ann", "Anna", false, nullptr, nullptr, "t"), 0);
    // With the flag set to true the value matches regardless of case and outer spaces: " SOUTH" is
    // meant for Bob's "south", and the orphan record below holds the normalised "south".
    ASSERT_EQ(overlay_append_override(db_, id.c_str(), "region", " SOUTH", "S", true, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(db_delete_label_row(db_, id.c_str(), "name", "Cy"), 0);
    // Zed was never in the file. Its tombstone still counts as an orphan after the replacement,
    // because it matches none of the new rows.
    ASSERT_EQ(db_delete_label_row(db_, id.c_str(), "name", "Zed"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "name", nullptr, "Dee"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    sqlite_exec("UPDATE assets SET updated_at = '2000-01-01T00:00:00.000Z'");

    // The new file lacks the region column and the rows Bob and Cy.
    DbUpdateFileOut out;
    ASSERT_EQ(replace(id, "name,score\nAnn,10\nEve,$20\n", &out), 0);
    EXPECT_EQ(out.ok, 1);
    EXPECT_EQ(out.rows, 2u);
    // The three are the region override and the tombstones of Cy and Zed. The override of Ann
    // still finds its row, and the added row Dee needs no match, so neither is counted.
    EXPECT_EQ(out.orphans, 3u);
    EXPECT_EQ(sqlite_one("SELECT group_concat(kind || '/' || col_name || '/' || detail, ',') FROM (SELECT * FROM "
                         "overlay_orphans WHERE user_id = '" + user_ + "' AND asset_id = '" + id +
                         "' ORDER BY kind, detail)"),
              "override/region/south,tombstone/name/Cy,tombstone/name/Zed");

    // The edits apply to the new rows at once; the registered region column stays as an
    // added column; the overlay rows stay.
    EXPECT_EQ(serve_column(id, "name"), (Strings{"Anna", "Eve", "Dee"}));
    // "$20" is read as the number 20. Dee was authored with a name only, so its score is NULL.
    EXPECT_EQ(serve_column(id, "score"), (Strings{"10.0", "20.0", "NULL"}));
    // typeof reports the column's type even where the value is NULL, and count(region) skips
    // NULLs, so "VARCHAR:0" means the column exists as text and holds nothing.
    EXPECT_EQ(duck_one("SELECT any_value(typeof(region)) || ':' || count(region) FROM " + serve_name(id)),
              "VARCHAR:0");
    // Two overrides, two tombstones and one added row make 5: orphaned edits are recorded, not
    // removed.
    EXPECT_EQ(duck_one("SELECT (SELECT count(*) FROM overlay_value_overrides) + (SELECT count(*) FROM "
                       "overlay_tombstones) + (SELECT count(*) FROM overlay_added_rows)"),
              "5");
    EXPECT_GT(sqlite_one("SELECT updated_at FROM assets WHERE id = '" + id + "'"), "2000");
    EXPECT_EQ(tables_like("d_") + tables_like("serve_"), "11");  // no staging tables left
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM asset_columns WHERE asset_id = '" + id + "'"), "3");
}

TEST_F(FileRecords, OrphanRecordsAreAllWrittenOrNoneAndTheCountSaysWhich)
{
    // The second orphan record fails: as a failed statement, and as an error after which
    // SQLite ends the transaction itself.
    for (const char* raise : {"RAISE(ABORT, 'full')", "RAISE(ROLLBACK, 'full')"}) {
        SCOPED_TRACE(raise);
        // Index 6 is the first character after "RAISE(", so the two rounds use fA.csv and fR.csv
        // and do not clash on the file name.
        std::string id = add_csv(std::string("f") + raise[6] + ".csv", "name,region\nAnn,North\nBob,South\n", "");
        ASSERT_EQ(overlay_append_override(db_, id.c_str(), "region", "North", "N", false, nullptr, nullptr, "t"), 0);
        ASSERT_EQ(overlay_append_override(db_, id.c_str(), "region", "South", "S", false, nullptr, nullptr, "t"), 0);
        ASSERT_EQ(db_delete_label_row(db_, id.c_str(), "name", "Bob"), 0);
        // The new file below has no region and no Bob, so all three edits become orphans. The
        // trigger lets the first record in and fails the second. It counts the whole table, so
        // each round relies on the previous one having left no record behind.
        sqlite_exec(std::string("CREATE TRIGGER full BEFORE INSERT ON overlay_orphans WHEN (SELECT count(*) FROM "
                                "overlay_orphans) >= 1 BEGIN SELECT ") + raise + "; END;");
        DbUpdateFileOut out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(replace(id, "name\nAnn\nCy\n", &out), 0);
        std::string log = testing::internal::GetCapturedStderr();
        // The next round creates a trigger of the same name, so this one has to go first.
        sqlite_exec("DROP TRIGGER full;");
        EXPECT_EQ(out.ok, 1);  // the new rows serve; only the records of lost edits are missing
        EXPECT_EQ(out.rows, 2u);
        EXPECT_EQ(serve_column(id, "name"), (Strings{"Ann", "Cy"}));
        // Three edits lost their target, but the count covers only records that were kept. The
        // first insert succeeded and was undone with the rest.
        EXPECT_EQ(out.orphans, 0u);
        EXPECT_EQ(sqlite_one("SELECT count(*) FROM overlay_orphans WHERE asset_id = '" + id + "'"), "0");
        EXPECT_NE(log.find("could not be recorded"), std::string::npos) << log;
        // The transaction layer is whole again.
        EXPECT_EQ(db_->tx_depth, 0);
        EXPECT_EQ(sqlite3_get_autocommit(db_sqlite_conn(db_)), 1);
    }
}

// Each case must fail without touching the served rows, the authored edit or the other user's
// file. The cases run one after another on the same file, so damage done by one would also show in
// the next.
TEST_F(FileRecords, FailedReplaceLeavesTheOldDataServing)
{
    std::string id = add_csv("days.csv", "name,day\nA,2024-01-01\nB,2024-01-02\n", "day:2");
    ASSERT_EQ(overlay_append_override(db_, id.c_str(), "name", "A", "A!", false, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    std::string other_file = add_csv("theirs.csv", "x\n1\n", "", other_user_);

    struct Case {
        const char* name;
        std::string csv;
        const char* user;
        std::string file;
        int rc;
        int kind;
    };
    // The return code and the error kind are checked separately because -2 covers both an unusable
    // header and a malformed user id; only the kind tells them apart. A leading blank line counts
    // as a missing header, just as an empty payload does.
    const Case cases[] = {
        {"bad date", "name,day\nC,2024-13-01\n", nullptr, id, -11, INGEST_ERR_BAD_DATE},
        {"empty payload", "", nullptr, id, -2, INGEST_ERR_HEADER},
        {"no header", "\nC,2024-01-03\n", nullptr, id, -2, INGEST_ERR_HEADER},
        {"user id not a uuid", "name\nC\n", "not-a-user", id, -2, INGEST_ERR_NONE},
        {"another user's file", "x\n2\n", nullptr, other_file, -3, INGEST_ERR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbUpdateFileOut out;
        EXPECT_EQ(replace(c.file, c.csv, &out, c.user), c.rc);
        EXPECT_EQ(out.ok, 0);
        EXPECT_EQ(out.error.kind, c.kind);
        EXPECT_EQ(serve_column(id, "name"), (Strings{"A!", "B"}));
        EXPECT_EQ(serve_existing_kind(db_, serve_name(id).c_str()), SERVE_KIND_TABLE);
        // One data table for each of the two files. A staging table left over from a failed load
        // would make it 3.
        EXPECT_EQ(tables_like("d_"), "2");
        EXPECT_EQ(duck_one("SELECT x FROM " + serve_name(other_file)), "1");
    }
}

// The host's replacement: the check and the swap on this thread, the load from a file path on
// a job thread with a connection of its own; the old rows serve until the swap.
TEST_F(FileRecords, ReplaceInPhasesLoadsFromAPathOnAJobConnection)
{
    std::string id = add_csv("phased.csv", "name,n,day\nA,1,2024-01-01\n", "n:1,day:2");
    sqlite_exec("UPDATE assets SET updated_at = '2000-01-01T00:00:00.000Z'");
    uint8_t raw[16];
    ASSERT_EQ(db_uuid_from_str(id.c_str(), raw), 0);
    // This one plan serves the swap and both later stage calls, so it stays usable after a swap.
    DbReplacePlan plan;
    ASSERT_EQ(db_replace_check(db_, &arena_, user_.c_str(), raw, &plan), 0);
    EXPECT_EQ(plan.schema.count, 3);

    std::string path = dir_.file("new.csv");
    // The columns come in another order than in the stored file. The checks after the swap show
    // that they are matched by name, not by position.
    write_file(path, "n,name,day\n2,B,2024-01-02\n3,C,2024-01-03\n");
    DbReplaceStage stage;
    // The ASSERT inside the job returns only from the lambda. If the connection fails to open, rc
    // keeps -99 and the check after the join stops the test.
    int rc = -99;
    std::thread job([&] {
        DbJobConn* conn = db_job_conn_open(db_);
        ASSERT_NE(conn, nullptr);
        // The job has its own arena, so the fixture's arena_ is not used from two threads.
        Arena arena = {};
        rc = db_replace_stage_path(db_, conn, &arena, &plan, path.c_str(), &stage);
        arena_free(&arena);
        db_job_conn_close(conn);
    });
    // The job writes rc and stage by reference, so neither may be read before the join.
    job.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(stage.rows, 2u);
    EXPECT_EQ(serve_column(id, "name"), (Strings{"A"})) << "staged rows do not serve before the swap";

    DbUpdateFileOut out;
    ASSERT_EQ(db_replace_swap(db_, &arena_, &plan, &stage, &out), 0);
    EXPECT_EQ(out.ok, 1);
    EXPECT_EQ(out.rows, 2u);
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));
    EXPECT_EQ(serve_column(id, "n"), (Strings{"2.0", "3.0"}));
    EXPECT_GT(sqlite_one("SELECT updated_at FROM assets WHERE id = '" + id + "'"), "2000");
    EXPECT_EQ(tables_like("d_"), "1");
    EXPECT_EQ(stage.staging_id[0], 0) << "the swap uses the stage up";

    // A stage that is not swapped in leaves nothing behind once discarded; one that fails
    // leaves nothing at all.
    write_file(path, "name,n,day\nD,4,2024-01-04\n");
    // A null job connection is accepted, and the stage then runs on the calling thread.
    ASSERT_EQ(db_replace_stage_path(db_, nullptr, &arena_, &plan, path.c_str(), &stage), 0);
    // The live table and the staged one. The staged table uses the same "d_" prefix, so this count
    // shows whether one is still around.
    EXPECT_EQ(tables_like("d_"), "2");
    db_replace_discard(db_, &stage);
    EXPECT_EQ(tables_like("d_"), "1");
    // Month 13 makes the load fail after the check has already passed. The stage cleans up after
    // itself, so no discard call follows.
    write_file(path, "name,n,day\nD,4,2024-13-01\n");
    EXPECT_NE(db_replace_stage_path(db_, nullptr, &arena_, &plan, path.c_str(), &stage), 0);
    EXPECT_EQ(stage.error.kind, INGEST_ERR_BAD_DATE);
    EXPECT_EQ(stage.staging_id[0], 0);
    EXPECT_EQ(tables_like("d_"), "1");
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));

    // The check refuses what is not the user's.
    std::string theirs = add_csv("theirs.csv", "x\n1\n", "", other_user_);
    ASSERT_EQ(db_uuid_from_str(theirs.c_str(), raw), 0);
    EXPECT_EQ(db_replace_check(db_, &arena_, user_.c_str(), raw, &plan), -3);
    // A user id that is not a uuid gives -2, while a valid user asking for another's file gives
    // -3.
    EXPECT_EQ(db_replace_check(db_, &arena_, "someone", raw, &plan), -2);
}

// A file without edits needs no merged copy, so its serve name is a view, while the edited file in
// FailedReplaceLeavesTheOldDataServing is a table. The new header also brings a column that was
// not stored before, which does not stop the replacement.
TEST_F(FileRecords, ReplaceOfAnUneditedFileServesTheNewRowsThroughAView)
{
    std::string id = add_csv("plain.csv", "name\nA\n");
    uint64_t gen = db_->dataset_generation;
    DbUpdateFileOut out;
    ASSERT_EQ(replace(id, "name,extra\nB,1\nC,2\n", &out), 0);
    EXPECT_EQ(out.orphans, 0u);
    EXPECT_EQ(serve_existing_kind(db_, serve_name(id).c_str()), SERVE_KIND_VIEW);
    EXPECT_EQ(serve_column(id, "name"), (Strings{"B", "C"}));
    // Only an increase is required, so a replacement may raise the generation by more than one.
    EXPECT_GT(db_->dataset_generation, gen);
    EXPECT_EQ(tables_like("d_") + tables_like("serve_"), "11");
}

// Header names match without regard to case, and the stored spelling wins: "name,PRICE" fills Name
// and Price. If they did not match, the override on Name would lose its column and "A!" would not
// be served.
TEST_F(FileRecords, ReplacementHeadersMatchStoredColumnsAsTheDatabaseResolvesNames)
{
    std::string id = add_csv("cased.csv", "Name,Price\nA,1\nB,2\n", "Price:1");
    ASSERT_EQ(overlay_append_override(db_, id.c_str(), "Name", "A", "A!", false, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    DbUpdateFileOut out;
    // The quotes keep the comma of $1,000 inside one field, and the value is read as 1000.
    ASSERT_EQ(replace(id, "name,PRICE\nA,\"$1,000\"\nC,3\n", &out), 0);
    EXPECT_EQ(duck_rows("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = '" +
                        serve_name(id) + "' ORDER BY ordinal_position"),
              (std::vector<Strings>{{"row_number", "UBIGINT"}, {"Name", "VARCHAR"}, {"Price", "DOUBLE"}}));
    EXPECT_EQ(serve_column(id, "Name"), (Strings{"A!", "C"}));
    EXPECT_EQ(serve_column(id, "Price"), (Strings{"1000.0", "3.0"}));
}

TEST_F(FileRecords, ReplacementTellsWhenAuthoredValuesNoLongerShow)
{
    std::string id = add_csv("scores.csv", "name,score\nA,1\n", "score:1");
    // The text "lots" is accepted as an edit, although score is a number column. The conflict
    // shows only when the serve table is built, which then returns -2.
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "score", nullptr, "lots"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_build_serve_table(db_, id.c_str()), -2);
    DbUpdateFileOut out;
    ASSERT_EQ(replace(id, "name,score\nB,2\n", &out), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.ok, 1);
    // The replacement itself succeeds and the new rows are in place. This flag, with the column, a
    // sample value and the count in out.serve, says that the authored value could not be shown.
    EXPECT_EQ(out.serve_values_hidden, 1);
    EXPECT_STREQ(out.serve.column, "score");
    EXPECT_STREQ(out.serve.value, "lots");
    EXPECT_EQ(out.serve.value_count, 1u);

    // The authored row is still stored, so a further replacement reports it again.
    ASSERT_EQ(replace(id, "name,score\nC,3\n", &out), 0);
    EXPECT_EQ(out.serve_values_hidden, 1);
    std::string plain = add_csv("plain.csv", "name\nA\n");
    ASSERT_EQ(replace(plain, "name\nB\n", &out), 0);
    // The same out was 1 before this call, so the flag is written on success as well and does not
    // keep an old result.
    EXPECT_EQ(out.serve_values_hidden, 0);
}

// Of four maps, two must go: those in the user's own workspace that use the file, one by its row
// reference and one by its cell reference. The map on another file stays, and so does the one in
// the other user's workspace, although it refers to the deleted file.
TEST_F(FileRecords, DeleteRemovesOnlyTheUsersMapsAndOnlyWithTheFile)
{
    std::string id = add_csv("shared.csv", "name\nA\n");
    std::string other = add_csv("other.csv", "name\nB\n");
    const std::string ws_mine = "11111111-1111-4111-8111-111111111111";
    const std::string ws_theirs = "22222222-2222-4222-8222-222222222222";
    sqlite_exec("INSERT INTO workspaces (id, owner_user_id, name) VALUES ('" + ws_mine + "', '" + user_ + "', 'm'), ('" +
                ws_theirs + "', '" + other_user_ + "', 't')");
    const std::string m_row = "aaaaaaaa-0000-4000-8000-000000000001", m_cell = "aaaaaaaa-0000-4000-8000-000000000002",
                      m_other = "aaaaaaaa-0000-4000-8000-000000000003", m_theirs = "aaaaaaaa-0000-4000-8000-000000000004";
    sqlite_exec("INSERT INTO maps (id, workspace_id, row_asset_id) VALUES ('" + m_row + "', '" + ws_mine + "', '" + id +
                "')");
    sqlite_exec("INSERT INTO maps (id, workspace_id, cell_asset_id) VALUES ('" + m_cell + "', '" + ws_mine + "', '" +
                id + "')");
    sqlite_exec("INSERT INTO maps (id, workspace_id, row_asset_id) VALUES ('" + m_other + "', '" + ws_mine + "', '" +
                other + "')");
    sqlite_exec("INSERT INTO maps (id, workspace_id, col_asset_id) VALUES ('" + m_theirs + "', '" + ws_theirs +
                "', '" + id + "')");
    ASSERT_EQ(db_delete_label_row(db_, id.c_str(), "name", "A"), 0);

    DbIdReq req = {};
    ASSERT_EQ(db_uuid_from_str(id.c_str(), req.id), 0);
    DbDeletedMaps out;

    // Not the file of that user: nothing goes, no map is returned.
    req.user_id = other_user_.c_str();
    // Unlike a replacement, which answers -3 for another user's file, the delete returns 0 and
    // reports an empty list.
    ASSERT_EQ(db_delete_file(db_, &arena_, &req, &out), 0);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM maps"), "4");
    EXPECT_EQ(tables_like("d_"), "2");

    uint64_t gen = db_->dataset_generation;
    req.user_id = user_.c_str();
    ASSERT_EQ(db_delete_file(db_, &arena_, &req, &out), 0);
    ASSERT_EQ(out.count, 2u);
    Strings deleted;
    for (uint64_t i = 0; i < out.count; i++) {
        deleted.push_back(db_uuid_to_str(&arena_, out.items[i].map_id));
        EXPECT_EQ(std::string(db_uuid_to_str(&arena_, out.items[i].workspace_id)), ws_mine);
    }
    // The order of the returned maps is not part of the check, so they are sorted before the
    // comparison.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Strings{m_row, m_cell}));
    EXPECT_EQ(sqlite_one("SELECT group_concat(id, ',') FROM (SELECT id FROM maps ORDER BY id)"), m_other + "," + m_theirs);
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets WHERE id = '" + id + "'"), "0");
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM asset_columns WHERE asset_id = '" + id + "'"), "0");
    // What remains is the data table and the serve object of other.csv.
    EXPECT_EQ(tables_like("d_") + tables_like("serve_"), "11");
    // The tombstone of the deleted file stays: overlay rows are not removed along with it.
    EXPECT_EQ(duck_one("SELECT count(*) FROM overlay_tombstones"), "1");
    EXPECT_GT(db_->dataset_generation, gen);

    req.user_id = nullptr;
    EXPECT_EQ(db_delete_file(db_, &arena_, &req, &out), -2);
}

// Equal times are ordered by file name, so b.csv comes before c.csv although it was not added
// last. The other user's file and the asset inserted with kind 1 must not appear, which leaves
// three.
TEST_F(FileRecords, ListIsNewestFirstThenByName)
{
    std::string a = add_csv("a.csv", "x\n1\n");
    std::string b = add_csv("b.csv", "x\n1\n");
    std::string c = add_csv("c.csv", "x\n1\n");
    add_csv("theirs.csv", "x\n1\n", "", other_user_);
    sqlite_exec("UPDATE assets SET updated_at = '2024-03-01T00:00:00.000Z' WHERE filename IN ('c.csv', 'b.csv')");
    sqlite_exec("UPDATE assets SET updated_at = '2024-01-01T00:00:00.000Z' WHERE filename = 'a.csv'");
    sqlite_exec("INSERT INTO assets (id, user_id, filename, file_size_bytes, kind) VALUES "
                "('33333333-3333-4333-8333-333333333333', '" + user_ + "', 'values', 1, 1)");

    DbUserReq req = {user_.c_str()};
    DbFileList list;
    ASSERT_EQ(db_get_all_files(db_, &arena_, &req, &list), 0);
    ASSERT_EQ(list.count, 3u);
    Strings got;
    for (uint64_t i = 0; i < list.count; i++)
        got.push_back(std::string(list.items[i].filename) + "@" + list.items[i].updated_at + "#" +
                      db_uuid_to_str(&arena_, list.items[i].id));
    EXPECT_EQ(got, (Strings{"b.csv@2024-03-01T00:00:00.000Z#" + b, "c.csv@2024-03-01T00:00:00.000Z#" + c,
                            "a.csv@2024-01-01T00:00:00.000Z#" + a}));
    EXPECT_EQ(list.items[0].filename_len, 5u);
    // "x\n1\n" is four bytes long.
    EXPECT_EQ(list.items[0].file_size_bytes, 4);

    sqlite_exec("INSERT INTO assets (id, user_id, filename, file_size_bytes) VALUES ('broken', '" + user_ +
                "', 'z.csv', 1)");
    // One stored id that is not a uuid fails the whole call with -6 and an empty list; the row is
    // not skipped.
    EXPECT_EQ(db_get_all_files(db_, &arena_, &req, &list), -6);
    EXPECT_EQ(list.count, 0u);
    req.user_id = "nope";
    EXPECT_EQ(db_get_all_files(db_, &arena_, &req, &list), -2);
}

TEST_F(FileRecords, EmptyDatasetsAndAddedColumns)
{
    uint8_t one[16], two[16];
    // An empty second label name gives a dataset with one column, while "Cols" in the next call
    // gives two.
    ASSERT_EQ(db_create_empty_asset(db_, &arena_, user_.c_str(), "Authored", "Rows", "", one), 0);
    ASSERT_EQ(db_create_empty_asset(db_, &arena_, user_.c_str(), "Grid", "Rows", "Cols", two), 0);
    // The user already has a dataset named Grid, so this gives -4. The refused call gets two as
    // its output, and id2 is read from it afterwards, so the bytes must still hold the id of the
    // first Grid.
    EXPECT_EQ(db_create_empty_asset(db_, &arena_, user_.c_str(), "Grid", "R", nullptr, two), -4);
    std::string id1 = db_uuid_to_str(&arena_, one), id2 = db_uuid_to_str(&arena_, two);
    EXPECT_EQ(sqlite_one("SELECT group_concat(column_name || ':' || column_type, ',') FROM asset_columns WHERE "
                         "asset_id = '" + id1 + "'"),
              "Rows:0");
    // A dataset created without a file is stored with a size of 1, not 0.
    EXPECT_EQ(sqlite_one("SELECT file_size_bytes FROM assets WHERE id = '" + id2 + "'"), "1");
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id2)), "0");
    EXPECT_EQ(duck_rows("DESCRIBE " + serve_name(id2)).size(), 3u);  // row_number, Rows, Cols

    ASSERT_EQ(db_register_asset_column(db_, id1.c_str(), "Price", 1), 0);
    // Registering a column again succeeds but changes nothing: Price keeps type 1 and its place,
    // as "Price:1:1" (name, order, type) shows.
    ASSERT_EQ(db_register_asset_column(db_, id1.c_str(), "Price", 2), 0);
    EXPECT_EQ(sqlite_one("SELECT group_concat(column_name || ':' || sort_order || ':' || column_type, ',') FROM "
                         "(SELECT * FROM asset_columns WHERE asset_id = '" + id1 + "' ORDER BY sort_order)"),
              "Rows:0:0,Price:1:1");
    // The start value 9 is neither answer, so a call that returned 0 without writing found would
    // be noticed.
    uint8_t found = 9;
    ASSERT_EQ(db_asset_has_column(db_, id1.c_str(), "PRICE", &found), 0);
    EXPECT_EQ(found, 1);
    ASSERT_EQ(db_asset_has_column(db_, id1.c_str(), "Cost", &found), 0);
    EXPECT_EQ(found, 0);
    // An empty name is answered as not found and is not an error.
    ASSERT_EQ(db_asset_has_column(db_, id1.c_str(), "", &found), 0);
    EXPECT_EQ(found, 0);
    // The id is well formed but belongs to no asset, and the call fails with -1.
    EXPECT_EQ(db_register_asset_column(db_, "00000000-0000-4000-8000-000000000009", "X", 0), -1);
}

}  // namespace
