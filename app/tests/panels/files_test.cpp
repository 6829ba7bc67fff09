// ctest-labels: panelshape model
// The data-file registry: the rebuild from the application database (column cap, skipped empty
// names, unknown types, order, a failed listing), the lookup by the current workspace's
// registry, and the host's mirror.
#include "panels/files.h"

#include "core/arena.h"
#include "editors/assets.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "storage/qel_db_sqlite.h"
#include "support/db_fixture.h"
#include "support/test_ids.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the registry of data files against a real SQLite database: rows go in by SQL,
// clear_and_get_all_files rebuilds the array behind files_local, and the tests compare the two.
// Rows must be inserted before the rebuild that is to see them. A second array, files_host,
// mirrors the files of a host's workspace and is filled here through files_host_upsert. get_file
// chooses between the arrays by ctx->viewing_host_workspace. Both arrays and the context are
// shared by the whole process, so the fixture clears them around each test.
const std::string USER = test_uuid("0000aaaa", 1);

// The context borrows the base fixture's database and takes USER as the local user, the same id
// add_file writes into its rows. Teardown goes the other way round: the registry is emptied first,
// then the context is reset, and the database closes last.
class Registry : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        g3_testing_reset();
        ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, USER.c_str());
    }
    void TearDown() override
    {
        files_shutdown();
        g3_testing_reset();
        DbTest::TearDown();
    }
    // ASSERT_EQ leaves only this helper when a statement fails. The test that called it is marked
    // as failed but runs on.
    void exec(const std::string& sql) { ASSERT_EQ(db_sqlite_exec(db_, sql.c_str()), 0) << sql; }
    void add_file(const std::string& id, const std::string& name, const std::string& updated_at)
    {
        exec("INSERT INTO assets (id, user_id, filename, file_size_bytes, kind, updated_at) VALUES ('" + id + "', '" +
             USER + "', '" + name + "', 10, 0, '" + updated_at + "');");
    }
    void add_column(const std::string& id, int order, const std::string& name, int type)
    {
        exec("INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) VALUES ('" + id + "', " +
             std::to_string(order) + ", '" + name + "', " + std::to_string(type) + ");");
    }
    G3Context* ctx = nullptr;
};

}  // namespace

TEST_F(Registry, HoldsTheFirst64NamedColumnsInStoredOrderAndReadsUnknownTypesAsText)
{
    const std::string id = test_uuid("f11e0000", 1);
    add_file(id, "wide.csv", "2026-01-01T00:00:00.000Z");
    // Inserted backwards: the order is sort_order's, not the rows'.
    for (int i = 69; i >= 0; i--) add_column(id, i, i == 3 ? "" : "c" + std::to_string(i), i == 1 ? 3 : i == 2 ? -1 : i % 3);
    clear_and_get_all_files();
    ASSERT_EQ(arrlen(files_local()), 1);
    const DataFile* f = &files_local()[0];
    EXPECT_STREQ(f->name.buffer, "wide.csv");
    EXPECT_EQ(f->size, 10);
    EXPECT_STREQ(f->updated_at, "2026-01-01T00:00:00.000Z");
    ASSERT_EQ(f->column_count, 64);
    EXPECT_STREQ(f->columns[0].name, "c0");
    EXPECT_EQ(f->columns[1].type, 0) << "type 3 reads as text";
    EXPECT_EQ(f->columns[2].type, 0) << "type -1 reads as text";
    EXPECT_STREQ(f->columns[3].name, "c4") << "the empty name is skipped, not counted";
    EXPECT_EQ(f->columns[3].type, 1);
    EXPECT_EQ(f->columns[4].type, 2);
    // c0 to c2 and c4 to c64 make 3 + 61 = 64 columns, so the last kept index, 63, holds c64 and
    // not c63.
    EXPECT_STREQ(f->columns[63].name, "c64") << "the 64 named columns come first by sort_order";
}

TEST_F(Registry, ListsNewestFirstThenNamesInByteOrder)
{
    add_file(test_uuid("f11e0000", 1), "b-late.csv", "2026-01-01T00:00:00.000Z");
    add_file(test_uuid("f11e0000", 2), "a-small.csv", "2026-03-01T00:00:00.000Z");
    add_file(test_uuid("f11e0000", 3), "B-big.csv", "2026-03-01T00:00:00.000Z");
    add_file(test_uuid("f11e0000", 4), "A-big.csv", "2026-03-01T00:00:00.000Z");
    add_file(test_uuid("f11e0000", 5), "z-newest.csv", "2026-05-01T00:00:00.000Z");
    clear_and_get_all_files();
    // The three March files tie on time and are ordered by name. Capitals come before small
    // letters in byte order, so B-big.csv precedes a-small.csv, which a comparison that ignores
    // case would reverse.
    const char* want[] = {"z-newest.csv", "A-big.csv", "B-big.csv", "a-small.csv", "b-late.csv"};
    ASSERT_EQ(arrlen(files_local()), 5);
    for (int i = 0; i < 5; i++) EXPECT_STREQ(files_local()[i].name.buffer, want[i]) << i;

    // The mirror's sort gives the same order.
    for (int i = 4; i >= 0; i--) ASSERT_TRUE(files_host_upsert(&files_local()[i]));
    for (int i = 0; i < 5; i++) EXPECT_STREQ(files_host()[i].name.buffer, want[i]) << i;
}

TEST_F(Registry, AFailedListingEmptiesTheRegistryAndSaysWhy)
{
    add_file(test_uuid("f11e0000", 1), "one.csv", "2026-01-01T00:00:00.000Z");
    clear_and_get_all_files();
    ASSERT_EQ(arrlen(files_local()), 1);
    // Renaming the table makes the listing fail while the database stays open and the registry
    // still holds one file.
    exec("ALTER TABLE assets RENAME TO assets_gone;");
    testing::internal::CaptureStderr();
    clear_and_get_all_files();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrlen(files_local()), 0) << "not the previous contents";
    EXPECT_NE(err.find("clear_and_get_all_files: db_get_all_files failed (-1)\n"), std::string::npos) << err;
}

// The "Data" button rebuilds while panels draw from frame-arena memory.
TEST_F(Registry, ARebuildLeavesTheFrameArenaAlone)
{
    add_file(test_uuid("f11e0000", 1), "one.csv", "2026-01-01T00:00:00.000Z");
    // The string lives in the frame arena. A rebuild that reset the arena and used it for its own
    // work could overwrite these bytes.
    char* drawn = arena_sprintf(&ctx->frame_arena, "%s", "a label a panel is drawing");
    clear_and_get_all_files();
    EXPECT_STREQ(drawn, "a label a panel is drawing");
    arena_free(&ctx->frame_arena);
}

TEST_F(Registry, LooksUpTheCurrentWorkspacesRegistryOnly)
{
    const std::string local_id = test_uuid("f11e0000", 1), host_id = test_uuid("f11e0000", 2);
    add_file(local_id, "mine.csv", "2026-01-01T00:00:00.000Z");
    add_column(local_id, 0, "Region", 0);
    add_column(local_id, 1, "Budget", 1);
    clear_and_get_all_files();
    // The host's file is put in the mirror alone and has no row in the database, so finding it
    // proves that the mirror was searched.
    DataFile theirs = {};
    uuid_set(theirs.id, host_id.c_str());
    theirs.name = create_text_from_char_string("theirs.csv");
    ASSERT_TRUE(files_host_upsert(&theirs));

    ctx->viewing_host_workspace = 0;
    ASSERT_TRUE(get_file(local_id.c_str()));
    EXPECT_FALSE(get_file(host_id.c_str())) << "a host's file is not seen from a local workspace";
    files_register_hooks();
    EXPECT_EQ(g_assets_hooks.file_column_type(local_id.c_str(), "Budget"), 1);
    // A column that is not found gives 0, the same value as a text column, so the caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(g_assets_hooks.file_column_type(local_id.c_str(), "Nope"), 0);
    ctx->viewing_host_workspace = 1;
    EXPECT_FALSE(get_file(local_id.c_str())) << "a local file is not seen from the host's workspace";
    ASSERT_TRUE(get_file(host_id.c_str()));
    EXPECT_STREQ(get_file(host_id.c_str())->name.buffer, "theirs.csv");

    // Empty axes and peers' maps carry the nil id: no file, not a stop.
    EXPECT_EQ(get_file(UUID_NONE_TEXT), nullptr);
    EXPECT_EQ(get_file(""), nullptr);
    // The hooks are global, so they are emptied here to keep later tests from calling into the
    // registry.
    g_assets_hooks = {};
}

TEST_F(Registry, TheMirrorUpdatesInPlaceRemovesAndEmpties)
{
    DataFile f = {};
    uuid_set(f.id, test_uuid("f11e0000", 7).c_str());
    f.name = create_text_from_char_string("v1.csv");
    ASSERT_TRUE(files_host_upsert(&f));
    f.name = create_text_from_char_string("v2.csv");
    ASSERT_TRUE(files_host_upsert(&f));
    ASSERT_EQ(arrlen(files_host()), 1) << "the same id is updated, not added";
    EXPECT_STREQ(files_host()[0].name.buffer, "v2.csv");
    // An id that is not a UUID is refused with a null result and nothing is added, as the empty
    // mirror after the removal below confirms.
    DataFile bad = {};
    snprintf(bad.id, sizeof bad.id, "not-an-id");
    EXPECT_EQ(files_host_upsert(&bad), nullptr);
    // Removing an id the mirror does not hold returns false and leaves the entry of the other id
    // in place.
    EXPECT_FALSE(files_host_remove(test_uuid("f11e0000", 8).c_str()));
    EXPECT_TRUE(files_host_remove(f.id));
    EXPECT_EQ(arrlen(files_host()), 0);
    ASSERT_TRUE(files_host_upsert(&f));
    files_host_free();
    EXPECT_EQ(files_host(), nullptr);
    // The mirror is now a null array, and a lookup from the host's workspace has to treat that as
    // having no files.
    ctx->viewing_host_workspace = 1;
    EXPECT_EQ(get_file(f.id), nullptr);
}
