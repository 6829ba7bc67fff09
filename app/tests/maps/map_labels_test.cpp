// ctest-labels: mutations datasurvival
// Label bindings and the label writes into the data files' overlays on real databases, and the
// label-row mutation between peers.
#include "maps/map_labels.h"

#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/labels.h"
#include "collab/net_mutation_testing.h"
#include "editors/assets.h"
#include "maps/label_pending.h"
#include "storage/db_serve.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Checks how label edits reach the data files of a real database, for a map whose rows come from
// one CSV file and whose columns come from another. A test resolves an axis to a MapAxisBinding,
// hands it to the rename, insert or delete write, which stores overlay rows, and rebuilds the
// serve tables before reading them back. Other tests send such edits as label-row blobs, through
// the host's dispatch or straight into label_row_mut_apply. The hooks are global and record into
// this vector, which SetUp empties, so a test can count the invalidations.
std::vector<std::string> g_invalidated;

class MapLabels : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        net_entity_registry_testing_reset();
        map_labels_register_kinds();
        g_invalidated.clear();
        // The real data-file module: it asks the session to drop the answers of every map that
        // reads a changed file.
        assets_register_hooks();
        // The lambda captures nothing and cannot reach the fixture, which is why the ids go to a
        // file-level vector.
        g_net_hooks.host_invalidate_map = [](const char* map, uint32_t) { g_invalidated.push_back(map); };
        // Keys and labels differ in case on purpose: a rename of Apple finds the key apple only
        // through a normalised comparison.
        rows_file = add_csv("rows.csv", "key,label\napple,Apple\nbanana,Banana\n");
        cols_file = add_csv("cols.csv", "key,col\napple,X\nbanana,Y\n");
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        // The id is kept instead of the pointer, because maps sit in a stb_ds array that can move
        // when it grows; map() looks the map up afresh.
        map_id = m->id;
        bind_two_files(m);
    }
    void TearDown() override
    {
        // These hook tables outlive the fixture, so one left filled would still call this test's
        // lambdas from the next test.
        g_assets_hooks = {};
        g_net_file_hooks = {};
        g_labels_hooks = {};
        map_label_pending_clear();
        net_entity_registry_testing_reset();
        MapContextTest::TearDown();
    }
    // A file, a label column and a join key on both axes select the two-file mode. The map is a
    // parameter because the binding table also fills bare maps on the stack.
    void bind_two_files(Map* m)
    {
        uuid_set(m->row_asset_id, rows_file.c_str());
        uuid_set(m->col_asset_id, cols_file.c_str());
        text_set_cstr(&m->row_name, "label");
        text_set_cstr(&m->col_name, "col");
        text_set_cstr(&m->row_common_key, "key");
        text_set_cstr(&m->col_common_key, "key");
    }
    static void text_set_cstr(Text* t, const char* s) { *t = create_text_from_char_string(s); }
    // Recreates the override table so that every new override of `file` (to `value`, when given)
    // is refused.
    void refuse_overrides_of(const std::string& file, const std::string& value = "")
    {
        // Without a value the condition covers every override of the file. With Blueberry it
        // covers just those that write Blueberry, so other edits of the same file still pass.
        std::string cond = "asset_id = '" + file + "'" + (value.empty() ? "" : " AND new_value = '" + value + "'");
        // The index goes first because DuckDB does not alter a table that an index depends on. The
        // stored rows are copied back by position, so the columns must keep their order, and each
        // copied row must itself pass the new CHECK.
        ASSERT_TRUE(duck_ok("DROP INDEX idx_overlay_overrides; ALTER TABLE overlay_value_overrides RENAME TO ovo_away; "
                            "CREATE TABLE overlay_value_overrides (asset_id VARCHAR NOT NULL, col_name VARCHAR NOT NULL, match_key VARCHAR NOT NULL, new_value VARCHAR, norm_match "
                            "BOOLEAN NOT NULL DEFAULT FALSE, guard_col VARCHAR, guard_key VARCHAR, seq UBIGINT NOT NULL "
                            "DEFAULT nextval('overlay_seq'), ts TIMESTAMP NOT NULL DEFAULT current_timestamp, CHECK (NOT (" +
                            cond + "))); "
                            "INSERT INTO overlay_value_overrides SELECT * FROM ovo_away;"));
    }
    Map* map() { return MapContextTest::map(map_id); }
    std::string overrides(const std::string& file)
    {
        // Lists the overrides in the order they were written, as column:old>new. A row with a null
        // new_value drops out, since concatenation with NULL gives NULL and string_agg skips it.
        return duck_one("SELECT string_agg(col_name || ':' || match_key || '>' || new_value, ';' ORDER BY seq) FROM "
                        "overlay_value_overrides WHERE asset_id = '" + file + "'");
    }
    // Sends the edits through the host's mutation dispatch as one batch from connection 7.
    bool host_batch(const std::vector<std::vector<std::string>>& edits)
    {
        // An edit is wire axis, operation, label and, for a rename, the old label: 0, upsert,
        // Apricot, Apple renames the row Apple to Apricot.
        std::vector<NetMutationItemIn> items(edits.size());
        // The items point into these buffers, so they are sized once before the loop and have to
        // live until the dispatch returns.
        std::vector<std::vector<uint8_t>> blobs(edits.size(), std::vector<uint8_t>(LABEL_ROW_BLOB_MAX));
        for (size_t i = 0; i < edits.size(); i++) {
            const auto& e = edits[i];
            NetMutItem it;
            uint8_t op = e[1] == "delete" ? NET_MUT_OP_DELETE : NET_MUT_OP_UPSERT;
            // A missing old label is passed as an empty string, which makes an upsert an insert. A
            // delete accepts the empty string too; just a non-empty one is fatal there.
            g3_label_row_mutation(std::stoi(e[0]), op, e[2].c_str(), e.size() > 3 ? e[3].c_str() : "", &it,
                                  blobs[i].data(), LABEL_ROW_BLOB_MAX);
            items[i].kind = it.kind;
            items[i].op = it.op;
            snprintf(items[i].entity_id, sizeof items[i].entity_id, "%s", it.entity_id);
            items[i].blob = blobs[i].data();
            items[i].blob_len = (uint16_t)it.blob_len;
        }
        return net_mutation_host_apply(7, map_id.c_str(), 1, items.data(), (int32_t)items.size()) == 0;
    }
    std::string rows_file, cols_file, map_id;
};

}  // namespace

// ---- Binding ---------------------------------------------------------------------------------

TEST_F(MapLabels, BindingModesAsATable)
{
    // The axis here is 1 for rows and 2 for columns, while the wire axis in the blobs is 0 and 1.
    // Mode 2 means two files, 1 means one file with a key per axis, and 0 means one file with a
    // single key. Unbound cases are compared on the return value alone.
    struct Case {
        const char* name;
        bool same_file;
        const char *row_name, *col_name, *row_key, *col_key;
        uint8_t row_empty;
        int32_t axis;
        bool bound;
        int32_t mode;
        const char *label, *key, *opp_key, *opp_label;
    } cases[] = {
        {"two files, rows", false, "label", "col", "key", "key", 0, 1, true, 2, "label", "key", "key", "col"},
        {"two files, columns", false, "label", "col", "key", "key", 0, 2, true, 2, "col", "key", "key", "label"},
        {"two files, no column key", false, "label", "col", "key", "", 0, 1, false, 0, "", "", "", ""},
        {"one file, no column key", true, "label", "col", "key", "", 0, 2, true, 0, "label", "key", "", ""},
        {"one column with a row key", true, "label", "label", "key", "key", 0, 2, true, 0, "label", "key", "", ""},
        {"one file, a key per axis", true, "label", "col", "key", "ckey", 0, 2, true, 1, "col", "ckey", "", ""},
        {"empty row axis", true, "label", "col", "key", "", 1, 1, false, 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map m = {};
        bind_two_files(&m);
        // The row file is already rows_file, so pointing the column side at it turns the setup
        // into a one-file map.
        if (c.same_file) uuid_set(m.col_asset_id, rows_file.c_str());
        text_set_cstr(&m.row_name, c.row_name);
        text_set_cstr(&m.col_name, c.col_name);
        text_set_cstr(&m.row_common_key, c.row_key);
        text_set_cstr(&m.col_common_key, c.col_key);
        m.is_row_empty = c.row_empty;
        MapAxisBinding b;
        ASSERT_EQ(map_axis_binding(&m, c.axis, &b), c.bound);
        if (!c.bound) continue;
        // In mode 0 both axes share the row side's columns: the case without a column key asks for
        // axis 2 and still gets label and key, not col.
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_STREQ(b.label_column, c.label);
        EXPECT_STREQ(b.key_column, c.key);
        EXPECT_STREQ(b.asset_id, c.mode == 2 && c.axis == 2 ? cols_file.c_str() : rows_file.c_str());
        if (c.mode == 2) {
            EXPECT_STREQ(b.opp_key_column, c.opp_key);
            EXPECT_STREQ(b.opp_label_column, c.opp_label);
        }
    }
    Map none = {};
    MapAxisBinding b;
    EXPECT_FALSE(map_axis_binding(&none, 1, &b)) << "no row data file";
}

// ---- Writes ------------------------------------------------------------------------------------

TEST_F(MapLabels, TwoFileRenameWritesBothOverridesOrNone)
{
    MapAxisBinding b;
    ASSERT_TRUE(map_axis_binding(map(), 1, &b));
    ASSERT_TRUE(map_label_rename_write(&b, "Apple", "Apricot", nullptr));
    // The label and its own key follow on the rows file; the column file's join key follows,
    // normalised.
    EXPECT_EQ(overrides(rows_file), "key:apple>Apricot;label:Apple>Apricot");
    EXPECT_EQ(overrides(cols_file), "key:apple>Apricot");
    // The write alone reaches just the overlay tables; the serve tables read below show the rename
    // once this call has rebuilt them.
    ASSERT_TRUE(map_label_assets_invalidate(&b, 0));
    EXPECT_EQ(serve_column(rows_file, "label"), (std::vector<std::string>{"Apricot", "Banana"}));
    EXPECT_EQ(serve_column(cols_file, "key"), (std::vector<std::string>{"Apricot", "banana"}));
    EXPECT_EQ(g_invalidated, (std::vector<std::string>{map_id, map_id})) << "the map reads both files";

    // The column file refuses its override: the edit leaves nothing on either file.
    refuse_overrides_of(cols_file, "Blueberry");
    // Only Blueberry is refused because the stored Apricot override of this file has to survive
    // the table copy. The rows file would accept its half, so its unchanged list shows that both
    // files are written as one unit.
    EXPECT_FALSE(map_label_rename_write(&b, "Banana", "Blueberry", nullptr));
    EXPECT_EQ(overrides(rows_file), "key:apple>Apricot;label:Apple>Apricot");
    EXPECT_EQ(overrides(cols_file), "key:apple>Apricot");
}

// A child process (this binary, re-run with the name of the test below) renames a label of a
// two-file map and is killed after the overlay commit, at the point the parent names: 0 before
// any serve rebuild, 1 after the first of the two, 2 after both.
static const char* const KILLED_RENAME_ENV = "BRINDLECOT_KILLED_RENAME";  // "dir point rows cols"

TEST(KilledLabelRename, ChildRenamesAndIsKilled)
{
    const char* child_args = getenv(KILLED_RENAME_ENV);
    if (!child_args) GTEST_SKIP() << "run by MapLabels.RenameKilledBeforeItsRebuildsShowsInBothFilesAfterReopening";
    // The fields are split at blanks, so the directory path must not contain one.
    std::istringstream in(child_args);
    std::string dir, rows, cols;
    int point = -1;
    in >> dir >> point >> rows >> cols;
    db_queries_register_storage_callbacks();
    int rc = -99;
    Db* db = db_create(dir.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    g3_testing_reset();
    g3_context()->db = db;
    // The child has no map, so the binding is spelled out with the values that map_axis_binding
    // gives for axis 1 of the fixture's map. It holds pointers into rows and cols, which must
    // outlive it.
    MapAxisBinding b = {rows.c_str(), "label", "key", cols.c_str(), "key", "col", MAP_BINDING_MODE_TWO_FILES};
    ASSERT_TRUE(map_label_rename_write(&b, "Apple", "Apricot", nullptr));
    // Rebuilds the rows file's serve table alone, which leaves the column file's behind the
    // committed override.
    if (point == 1) (void)db_build_serve_table(db, rows.c_str());
    if (point == 2) {
        ASSERT_TRUE(map_label_assets_invalidate(&b, 0));
    }
    // SIGKILL cannot be caught, so no destructor runs and the database is not closed; the parent
    // finds just what had reached the disk.
    raise(SIGKILL);
}

TEST_F(MapLabels, RenameKilledBeforeItsRebuildsShowsInBothFilesAfterReopening)
{
    TempDir cases;
    // The database is closed before its directory is copied, so the copies are taken from files
    // nobody is writing. Each kill point then starts from its own copy without any rename.
    db_destroy(db_);
    for (int point = 0; point <= 2; point++) {
        SCOPED_TRACE(point);
        std::string dir = cases.file("point" + std::to_string(point));
        std::filesystem::copy(dir_.path(), dir, std::filesystem::copy_options::recursive);
        std::string child_args = dir + " " + std::to_string(point) + " " + rows_file + " " + cols_file;
        int status = run_test_in_child("KilledLabelRename.ChildRenamesAndIsKilled", KILLED_RENAME_ENV, child_args);
        // A child that fails an assertion or skips exits normally, so requiring the signal proves
        // that it got as far as the kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        int rc = -99;
        db_ = db_create(dir.c_str(), &rc);
        ASSERT_EQ(rc, 0);
        // Nothing is invalidated here. At point 0 both serve tables were left stale and at point 1
        // the column file's was, so reopening has to bring them up to date.
        EXPECT_EQ(serve_column(rows_file, "label"), (std::vector<std::string>{"Apricot", "Banana"}));
        EXPECT_EQ(serve_column(rows_file, "key"), (std::vector<std::string>{"Apricot", "banana"}));
        EXPECT_EQ(serve_column(cols_file, "key"), (std::vector<std::string>{"Apricot", "banana"}));
        db_destroy(db_);
    }
    int rc = -99;
    // The loop leaves db_ destroyed, so the untouched original is opened again for the base
    // fixture's teardown.
    db_ = db_create(dir_.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
}

TEST_F(MapLabels, PerAxisRenameWritesOnlyTheLabelOverride)
{
    Map* m = map();
    // Both axes now read rows.csv, each with its own key: rows show label keyed by key, and
    // columns show key keyed by label.
    uuid_set(m->col_asset_id, rows_file.c_str());
    text_set_cstr(&m->col_name, "key");
    text_set_cstr(&m->col_common_key, "label");
    MapAxisBinding b;
    ASSERT_TRUE(map_axis_binding(m, 1, &b));
    ASSERT_EQ(b.mode, MAP_BINDING_MODE_PER_AXIS);
    // No key follows the label in this mode, whereas the same rename over two files also writes
    // key:apple>Apricot.
    ASSERT_TRUE(map_label_rename_write(&b, "Apple", "Apricot", nullptr));
    EXPECT_EQ(overrides(rows_file), "label:Apple>Apricot");
}

TEST_F(MapLabels, TwoFileInsertAndDeleteTouchBothFiles)
{
    MapAxisBinding b;
    // Axis 2 makes cols.csv the label file and rows.csv the opposite one, the reverse of the
    // rename test.
    ASSERT_TRUE(map_axis_binding(map(), 2, &b));
    ASSERT_TRUE(map_label_insert_write(&b, "Z"));
    ASSERT_TRUE(map_label_delete_write(&b, "Y"));
    ASSERT_TRUE(map_label_assets_invalidate(&b, 0));
    EXPECT_EQ(serve_column(cols_file, "col"), (std::vector<std::string>{"X", "Z"}));
    // The row file holds a key-only row for Z, and its stub rows of Y are hidden.
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(rows_file) + " WHERE key = 'Z' AND label IS NULL"), "1");
    EXPECT_EQ(duck_one("SELECT count(*) FROM overlay_tombstones WHERE asset_id = '" + rows_file + "'"), "1");
}

// ---- Label-row mutation ------------------------------------------------------------------------

TEST_F(MapLabels, LabelRowBlobsByteForByte)
{
    NetMutItem it;
    uint8_t blob[LABEL_ROW_BLOB_MAX];
    // The blob is the wire axis, the label's length and bytes, then the old label's length and
    // bytes. For abc without an old label that is 1 + 1 + 3 + 1 = 6 bytes, the last being a zero
    // length.
    ASSERT_EQ(g3_label_row_mutation(LABEL_WIRE_COLS, NET_MUT_OP_UPSERT, "abc", "", &it, blob, sizeof blob), 6u);
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 6), (std::vector<uint8_t>{1, 3, 'a', 'b', 'c', 0}));
    EXPECT_EQ(it.kind, 5);
    EXPECT_STREQ(it.entity_id, "e71fa2190541574b");
    ASSERT_EQ(g3_label_row_mutation(LABEL_WIRE_ROWS, NET_MUT_OP_UPSERT, "B", "A", &it, blob, sizeof blob), 5u);
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 5), (std::vector<uint8_t>{0, 1, 'B', 1, 'A'}));
    // A delete may pass a null old label, and its blob ends after the label without even a zero
    // length: 1 + 1 + 3 = 5 bytes.
    ASSERT_EQ(g3_label_row_mutation(LABEL_WIRE_ROWS, NET_MUT_OP_DELETE, "abc", nullptr, &it, blob, sizeof blob), 5u);
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 5), (std::vector<uint8_t>{0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(it.op, NET_MUT_OP_DELETE);
    EXPECT_DEATH(g3_label_row_mutation(0, NET_MUT_OP_DELETE, "a", "b", &it, blob, sizeof blob),
                 "label_row_slab_put: delete carries renamed_from");
}

TEST_F(MapLabels, HostBatchOverBothAxesInvalidatesEachAxisOnce)
{
    // Makes the edited map the open one too, the state in which the label recount checked below is
    // expected.
    uuid_set(ctx->current_workspace_id, ws.c_str());
    uuid_set(ctx->current_map_id, map_id.c_str());
    // Two row edits and one column edit touch two axes with two files each, so 4 invalidations are
    // expected; one round per item would give 6.
    ASSERT_TRUE(host_batch({{"0", "upsert", "Cherry"}, {"0", "upsert", "Apricot", "Apple"}, {"1", "delete", "Y"}}));
    // Rows bind rows.csv with cols.csv as the other side, columns the reverse: one rebuild and
    // invalidation per axis, not per item.
    EXPECT_EQ(g_invalidated, (std::vector<std::string>(4, map_id)));
    EXPECT_EQ(serve_column(rows_file, "label"), (std::vector<std::string>{"Apricot", "Banana", "Cherry"}));
    // The column file's join key followed the rename; Cherry got a key-only row there; Y is gone.
    EXPECT_EQ(serve_column(cols_file, "key"), (std::vector<std::string>{"Apricot", "Cherry"}));
    EXPECT_EQ(serve_column(cols_file, "col"), (std::vector<std::string>{"X", "NULL"}));
    EXPECT_EQ(ctx->recount_labels_requested, 1);
    // The batch goes on to the other participants as it came.
    EXPECT_EQ(net_fakes_count(NET_KIND_LABEL_ROW, NET_MUT_OP_UPSERT), 2);
    EXPECT_EQ(net_fakes_count(NET_KIND_LABEL_ROW, NET_MUT_OP_DELETE), 1);
}

TEST_F(MapLabels, UnusableItemsRefuseTheHostBatchAndAreSkippedByAParticipant)
{
    char good_id[LABEL_ROW_ENTITY_ID_CAP];
    // This id matches Cherry, so the cases that carry a well-formed Cherry blob with it fail for
    // their own reason and not for a mismatched id.
    label_row_entity_id_from_value(good_id, "Cherry");
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        uint8_t op;
        const char* entity;
        const char* scope;  // NULL: the map
        bool client_result;
    } cases[] = {
        {"entity of another value", {0, 6, 'C', 'h', 'e', 'r', 'r', 'y', 0}, 0, "8000000000000000", nullptr, true},
        {"empty value", {0, 0, 0}, 0, good_id, nullptr, true},
        {"wire axis 2", {2, 6, 'C', 'h', 'e', 'r', 'r', 'y', 0}, 0, good_id, nullptr, true},
        {"short blob", {0, 6, 'C', 'h'}, 0, good_id, nullptr, true},
        {"op 2", {0, 6, 'C', 'h', 'e', 'r', 'r', 'y', 0}, 2, good_id, nullptr, true},
        {"unknown map", {0, 6, 'C', 'h', 'e', 'r', 'r', 'y', 0}, 0, good_id, "cccccccc-0000-4000-8000-000000000003", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* scope = c.scope ? c.scope : map_id.c_str();
        NetRb rb;
        net_rb_init(&rb, c.blob.data(), c.blob.size());
        // The first argument is 0 on a host and 1 on a participant. A host answers false, which
        // refuses the batch, while a participant answers true and passes over the item.
        EXPECT_FALSE(label_row_mut_apply(0, scope, c.op, c.entity, &rb));
        // Decoding may have moved the reader, so it is set back to the start for the second call.
        net_rb_init(&rb, c.blob.data(), c.blob.size());
        EXPECT_EQ(label_row_mut_apply(1, scope, c.op, c.entity, &rb), c.client_result);
    }
    // Two files without a column key cannot be bound: refused, not fatal.
    text_set_cstr(&map()->col_common_key, "");
    EXPECT_FALSE(host_batch({{"0", "upsert", "Cherry"}}));
    // A write the data file refuses refuses the item.
    text_set_cstr(&map()->col_common_key, "key");
    // This works because no override of the rows file is stored yet; one would fail the CHECK
    // during the copy.
    refuse_overrides_of(rows_file);
    EXPECT_FALSE(host_batch({{"0", "upsert", "Apricot", "Apple"}}));
    EXPECT_EQ(duck_one("SELECT count(*) FROM overlay_value_overrides"), "0");
}

TEST_F(MapLabels, ParticipantRefreshForgetsTheOpenMirroredMapsLabels)
{
    // Static so that the captureless lambdas can reach it, and cleared because it keeps its
    // contents if the test is repeated in one process.
    static std::vector<std::string> calls;
    calls.clear();
    cells_testing_reset();
    cells_register_hooks();
    g_labels_hooks.lazy_label_buffer_clear = [](int axis) { calls.push_back("labels" + std::to_string(axis)); };
    g_labels_hooks.heading_rebase_keys_axis = [](int axis) { calls.push_back("rebase" + std::to_string(axis)); };
    g_labels_hooks.label_view_ranges_reset = [] { calls.push_back("windows"); };
    Workspace w = {};
    uuid_set(w.id, ws.c_str());
    Map m = {};
    map_init_new(&m, map_id.c_str());
    arrput(w.maps, m);
    arrput(ctx->host_workspaces, w);
    net_client_apply_label_row_refresh("cccccccc-0000-4000-8000-000000000003");
    EXPECT_TRUE(calls.empty());
    // The map is mirrored but not open, so its headings and windows are reset while the label
    // buffers are left alone.
    net_client_apply_label_row_refresh(map_id.c_str());
    EXPECT_EQ(calls, (std::vector<std::string>{"rebase1", "rebase2", "windows"}));
    calls.clear();
    uuid_set(ctx->current_map_id, map_id.c_str());
    uint8_t blob[] = {9, 9};  // never read
    NetRb rb;
    net_rb_init(&rb, blob, sizeof blob);
    BufferedCell resident = {make_cell_key(1, 2), 4, 2};
    hmput(ctx->cells.cells, resident.key, resident);
    // A lower bound of 0 stands for a loaded window, so the INT64_MAX expected below can only come
    // from the reset.
    ctx->cells.row_lo = 0;
    // A host would refuse the id x with this blob. A participant decodes neither and just forgets
    // its labels and cells.
    EXPECT_TRUE(label_row_mut_apply(1, map_id.c_str(), 0, "x", &rb));
    EXPECT_EQ(calls, (std::vector<std::string>{"labels1", "labels2", "rebase1", "rebase2", "windows"}));
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "the cell window is emptied";
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX);
    // The fixture's TearDown does not clear the cells hooks, so this test removes what it
    // registered.
    g_cells_hooks = {};
    cells_testing_reset();
}
