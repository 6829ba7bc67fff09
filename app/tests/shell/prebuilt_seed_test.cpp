// ctest-labels: demo shell filesafety
#include "core/arena.h"
#include "maps/maps.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_states.h"
#include "queries/db_query_workspaces.h"
#include "shell/prebuilt_seed.h"
#include "storage/db.h"
#include "storage/qel_db_types.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Installs demos, each a list of paths with their bytes, into temporary data directories and then
// reads the results back from disk. SmallDemo builds a tiny demo with real DuckDB and SQLite
// files, and prebuilt_seed_demo installs it. one_text and duck_text then open the installed
// databases to see which rows were given a fresh identity. Failure tests block or damage one entry
// and check that nothing stays behind and that a later start can install. The last test takes the
// demo carried in the program through prebuilt_seed and the storage layer's own queries.
static const char* k_author = "a0a0a0a0-0000-4000-8000-00000000a001";

// A failed ASSERT_EQ returns from this helper only. The caller carries on, with the test already
// marked as failed.
static void sql(sqlite3* db, const char* text)
{
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// True for a folder as well as for a file, which matters where a test puts a folder in a file's
// place.
static bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A small demo built in the test: 12 note bodies (five empty), an analytics database and an
// application database owned by the author, in the installer's order.
struct SmallDemo {
    TempDir src;
    // These vectors own the memory. The entries hold raw pointers into them and demo points at the
    // entries, so a string that is changed later needs its entry set again, and a copied SmallDemo
    // would still point into the first one.
    std::vector<std::string> paths, bytes;
    std::vector<PrebuiltEntry> entries;
    PrebuiltDemo demo;

    // identity_user goes into app_identity and may be empty. second_owner, when given, adds
    // workspace w2 under another user, so that the workspaces no longer agree on one owner.
    explicit SmallDemo(const char* identity_user = k_author, const char* second_owner = nullptr)
    {
        for (int i = 0; i < 12; i++) {
            char p[128];
            snprintf(p, sizeof p, "prebuilt/Tiny/content/note-%02d.bin", i);
            paths.push_back(p);
            // Even numbers below 10 are empty: 0, 2, 4, 6 and 8. The other seven hold text, so
            // index 1 has a body that a test can edit.
            bytes.push_back(i % 2 == 0 && i < 10 ? std::string() : "note body " + std::to_string(i));
        }
        duckdb_database ddb;
        duckdb_connection conn;
        std::string ddb_path = src.file("data.db");
        EXPECT_EQ(duckdb_open(ddb_path.c_str(), &ddb), DuckDBSuccess);
        EXPECT_EQ(duckdb_connect(ddb, &conn), DuckDBSuccess);
        duckdb_result r;
        // Both tables hold the author's id, but only the first has it in a column named user_id.
        // The userid column shows that columns are picked by name and not by content.
        EXPECT_EQ(duckdb_query(conn,
                               "CREATE TABLE label_state_assignments (user_id VARCHAR, label VARCHAR);"
                               "INSERT INTO label_state_assignments VALUES ('a0a0a0a0-0000-4000-8000-00000000a001', 'x');"
                               "CREATE TABLE other (userid VARCHAR);"
                               "INSERT INTO other VALUES ('a0a0a0a0-0000-4000-8000-00000000a001');",
                               &r),
                  DuckDBSuccess);
        duckdb_destroy_result(&r);
        duckdb_disconnect(&conn);
        // The database is closed before its file is read, so that the bytes taken hold the
        // finished tables and not a state still waiting in the write-ahead log.
        duckdb_close(&ddb);
        paths.push_back("prebuilt/Tiny/data.db");
        bytes.push_back(read_file(ddb_path));

        sqlite3* db = nullptr;
        std::string app = src.file("brindlecot.db");
        EXPECT_EQ(sqlite3_open(app.c_str(), &db), SQLITE_OK);
        // The table odd has one column that should be re-keyed and two whose names only come
        // close. The keybindings row is there so that a test can see it removed by the
        // installation.
        sql(db, "CREATE TABLE app_identity (id INTEGER PRIMARY KEY, user_id TEXT, display_name TEXT);"
                "CREATE TABLE workspaces (id TEXT, owner_user_id TEXT);"
                "CREATE TABLE odd (userid TEXT, _user_id TEXT, user_id TEXT);"
                "CREATE TABLE keybindings (action_id INTEGER, key INTEGER);"
                "INSERT INTO keybindings VALUES (1, 2);");
        char text[512];
        snprintf(text, sizeof text, "INSERT INTO app_identity VALUES (1, '%s', 'Author');", identity_user);
        sql(db, text);
        snprintf(text, sizeof text, "INSERT INTO workspaces VALUES ('w1', '%s');", k_author);
        sql(db, text);
        if (second_owner) {
            snprintf(text, sizeof text, "INSERT INTO workspaces VALUES ('w2', '%s');", second_owner);
            sql(db, text);
        }
        snprintf(text, sizeof text, "INSERT INTO odd VALUES ('%s', '%s', '%s');", k_author, k_author, k_author);
        sql(db, text);
        sqlite3_close(db);
        paths.push_back("prebuilt/Tiny/brindlecot.db");
        bytes.push_back(read_file(app));

        // The entries are made only after the last push_back. A growing vector moves its strings,
        // and pointers taken earlier could be left dangling. An empty body becomes a null pointer
        // with size 0, the same form the carried demo uses.
        for (size_t i = 0; i < paths.size(); i++) {
            entries.push_back({paths[i].c_str(), bytes[i].empty() ? nullptr : (const uint8_t*)bytes[i].data(),
                               (uint64_t)bytes[i].size()});
        }
        demo = {"Tiny", entries.data(), (int)entries.size()};
    }
};

static std::string one_text(const std::string& path, const char* query)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const char* v = (const char*)sqlite3_column_text(st, 0);
        out = v ? v : "<null>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The DuckDB counterpart of one_text, with the same two markers. The text from
// duckdb_value_varchar belongs to the caller and needs duckdb_free, and the result has to be
// destroyed even when the query failed.
static std::string duck_text(const std::string& path, const char* query)
{
    duckdb_database ddb;
    duckdb_connection conn;
    EXPECT_EQ(duckdb_open(path.c_str(), &ddb), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(ddb, &conn), DuckDBSuccess);
    duckdb_result r;
    std::string out = "<none>";
    if (duckdb_query(conn, query, &r) == DuckDBSuccess && duckdb_row_count(&r) > 0) {
        char* v = duckdb_value_varchar(&r, 0, 0);
        out = v ? v : "<null>";
        duckdb_free(v);
    }
    duckdb_destroy_result(&r);
    duckdb_disconnect(&conn);
    duckdb_close(&ddb);
    return out;
}

TEST(PrebuiltSeed, InstallsEveryFileAndMovesTheAuthorsRowsToAFreshIdentity)
{
    SmallDemo d;
    TempDir data;
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    // Only the twelve notes are compared byte for byte, since the two databases after them are
    // changed during installation.
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(read_file(data.file(d.paths[i])), d.bytes[i]) << d.paths[i];
    std::string app = data.file("prebuilt/Tiny/brindlecot.db");
    std::string fresh = one_text(app, "SELECT user_id FROM app_identity WHERE id = 1;");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. The assertion stops the
    // test here on any other length, so that the indexes below stay in range.
    ASSERT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, k_author);
    // The groups are 8, 4, 4, 4 and 12 digits long, so the third starts at 8 + 1 + 4 + 1 = 14 and
    // the fourth at 14 + 4 + 1 = 19.
    EXPECT_EQ(fresh[14], '4');                                  // version 4
    EXPECT_NE(strchr("89ab", fresh[19]), nullptr);              // RFC 4122 variant
    EXPECT_EQ(one_text(app, "SELECT display_name FROM app_identity;"), "");
    EXPECT_EQ(one_text(app, "SELECT owner_user_id FROM workspaces;"), fresh);
    EXPECT_EQ(one_text(app, "SELECT user_id FROM odd;"), fresh);
    // Only user_id and *_user_id of nine characters or more are user columns.
    EXPECT_EQ(one_text(app, "SELECT userid FROM odd;"), k_author);
    // "_user_id" ends in the right letters but has only eight characters, one short of the nine
    // needed.
    EXPECT_EQ(one_text(app, "SELECT _user_id FROM odd;"), k_author);
    EXPECT_EQ(one_text(app, "SELECT count(*) FROM keybindings;"), "0");
    std::string ddb = data.file("prebuilt/Tiny/data.db");
    EXPECT_EQ(duck_text(ddb, "SELECT user_id FROM label_state_assignments;"), fresh);
    EXPECT_EQ(duck_text(ddb, "SELECT userid FROM other;"), k_author);

    // Installed once: a second start leaves the (since changed) demo alone.
    write_file(data.file(d.paths[1]), "edited by the user");
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    EXPECT_EQ(read_file(data.file(d.paths[1])), "edited by the user");
    // The identity is the same as after the first start, so the second one did not re-key the
    // databases again either.
    EXPECT_EQ(one_text(app, "SELECT user_id FROM app_identity WHERE id = 1;"), fresh);
}

TEST(PrebuiltSeed, AFailureOnTheFourthFileLeavesNoneBehindAndTheNextStartWritesAgain)
{
    SmallDemo d;
    TempDir data;
    // The fourth file's place is taken by a folder: it cannot be created.
    ASSERT_EQ(system(("mkdir -p '" + data.file(d.paths[3]) + "'").c_str()), 0);
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    // Notes 0 to 2 come before the blocked entry and must be gone again. Index 3 is left out
    // because exists() is true for the folder standing there.
    for (size_t i = 0; i < d.paths.size(); i++) {
        if (i != 3) {
            EXPECT_FALSE(exists(data.file(d.paths[i]))) << d.paths[i];
        }
    }
    // rmdir removes only an empty folder, so this also shows that nothing was left inside it.
    ASSERT_EQ(rmdir(data.file(d.paths[3]).c_str()), 0);
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    for (size_t i = 0; i < d.paths.size(); i++) EXPECT_TRUE(exists(data.file(d.paths[i]))) << d.paths[i];
}

TEST(PrebuiltSeed, NoSingleOwnerMeansNoReKeying)
{
    // The identity is empty and the two workspaces name different users, so no single id can be
    // taken as the author's. The rows must then stay as they were carried.
    SmallDemo d("", "b0b0b0b0-0000-4000-8000-00000000b002");
    TempDir data;
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    std::string app = data.file("prebuilt/Tiny/brindlecot.db");
    EXPECT_EQ(one_text(app, "SELECT user_id FROM app_identity;"), "");
    EXPECT_EQ(one_text(app, "SELECT owner_user_id FROM workspaces WHERE id = 'w1';"), k_author);
}

// A folder of the demo's name deep enough that its databases could not be opened, or an image
// its database library cannot read: no demo, no half demo, and the start goes on.
TEST(PrebuiltSeed, ADemoThatCannotWorkThereIsNotInstalled)
{
    TempDir data;
    // The path is built from names of at most 100 letters, so that its total length is the
    // obstacle and not the length of one folder name.
    std::string deep = data.path() + "/";
    while (deep.size() < 500) deep += std::string(std::min<size_t>(100, 500 - deep.size()), 'd') + "/";
    // A last pass that fills up to 500 letters also adds a slash, which makes 501. The cut removes
    // that slash.
    deep.resize(500);
    SmallDemo d;
    prebuilt_seed_demo(deep.c_str(), &d.demo);
    EXPECT_FALSE(exists(deep + "/prebuilt"));

    // The application database's image is not a database: the re-keying cannot open it.
    SmallDemo broken;
    // The last entry is the application database. Its string gets new contents of another size, so
    // the entry's pointer and size must both be set again.
    broken.bytes.back() = std::string(4096, 'x');
    broken.entries.back().bytes = (const uint8_t*)broken.bytes.back().data();
    broken.entries.back().size = broken.bytes.back().size();
    testing::internal::CaptureStderr();
    prebuilt_seed_demo(data.path().c_str(), &broken.demo);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("prebuilt seed: 'Tiny' failed"), std::string::npos) << log;
    // The entries before the bad one were good, yet they must be gone too, as must the temporary
    // file checked below.
    for (const std::string& p : broken.paths) EXPECT_FALSE(exists(data.file(p))) << p;
    EXPECT_FALSE(exists(data.file(broken.paths.back()) + ".tmp"));
    // The next start installs a good image.
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    EXPECT_EQ(one_text(data.file("prebuilt/Tiny/brindlecot.db"), "SELECT count(*) FROM keybindings;"), "0");
}

TEST(PrebuiltSeed, DemoFoldersAreRecognisedInAnyLetterCaseAndGetNothingInstalled)
{
    // A demo folder is one name directly below a folder called prebuilt, which itself needs a
    // separator before it. Trailing slashes are dropped first, so "/d/PreBuilt/x//" counts, while
    // "/d/x/prebuilt/" ends in prebuilt itself and does not.
    struct Case {
        const char* path;
        bool demo;
    } cases[] = {{"/d/prebuilt/Orrindale-Ventry-V1", true}, {"/d/PREBUILT/x", true}, {"/d/PreBuilt/x//", true},
                 {"/d/prebuilt\\x", true}, {"prebuilt/x", false}, {"/d/prebuilt", false}, {"/d/prebuilts/x", false},
                 {"/d/x/prebuilt/", false}};
    for (const Case& c : cases) EXPECT_EQ(prebuilt_is_demo_folder(c.path), c.demo) << c.path;
    SmallDemo d;
    TempDir data;
    // The upper-case folder and the trailing slash take the same rule through the installer, which
    // must not nest a second prebuilt folder inside a demo.
    std::string child = data.file("PREBUILT/Other/");
    prebuilt_seed_demo(child.c_str(), &d.demo);
    EXPECT_FALSE(exists(child + "prebuilt"));
}

TEST(PrebuiltInstalled, ListsFoldersSortedWithoutDotFoldersFilesOrLongNames)
{
    TempDir data;
    // A data directory without a prebuilt folder gives an empty list.
    prebuilt_installed_refresh(data.path().c_str());
    EXPECT_EQ(prebuilt_installed_count(), 0);
    std::string root = data.file("prebuilt/");
    std::string long_name(64, 'z');
    // The folders are made out of order so that the sorting shows. The names of 63 and 64
    // characters sit on either side of the limit, and the longer one is left out, not shortened.
    for (const std::string& n : {std::string("b"), std::string("A"), std::string("a"), std::string(".hidden"), long_name,
                                 std::string(63, 'y')}) {
        ASSERT_EQ(system(("mkdir -p '" + root + n + "'").c_str()), 0);
    }
    write_file(root + "plain-file", "x");
    prebuilt_installed_refresh(data.path().c_str());
    // Six folders less the dot folder and the 64-character name leave four. The check must hold
    // before names are read by index.
    ASSERT_EQ(prebuilt_installed_count(), 4);
    EXPECT_STREQ(prebuilt_installed_name_at(0), "A");
    EXPECT_STREQ(prebuilt_installed_name_at(1), "a");
    EXPECT_STREQ(prebuilt_installed_name_at(2), "b");
    EXPECT_EQ(prebuilt_installed_name_at(3), std::string(63, 'y'));
    EXPECT_TRUE(prebuilt_installed_has("a"));
    EXPECT_FALSE(prebuilt_installed_has(".hidden"));
    EXPECT_FALSE(prebuilt_installed_has("plain-file"));
}

// Counts the rows of the table that serves one data file. It gives -1 when the query fails, so a
// missing table is not taken for an empty one.
static int64_t duck_count(Db* db, const std::string& file_id)
{
    std::string table = "serve_" + file_id;
    // The table name stands unquoted in the query, where a hyphen would be read as a minus sign.
    // An id part such as "ab-cd" therefore becomes "ab_cd".
    for (char& c : table)
        if (c == '-') c = '_';
    duckdb_result r;
    int64_t n = -1;
    if (duckdb_query(db_duckdb_conn(db), ("SELECT count(*) FROM " + table).c_str(), &r) == DuckDBSuccess)
        n = duckdb_value_int64(&r, 0, 0);
    duckdb_destroy_result(&r);
    return n;
}

// The demo the program carries: twelve note bodies (five empty), then the analytics database,
// then the application database; installed, it opens as a data directory of its own whose new
// identity owns its workspace, maps, states, notes and data files.
TEST(PrebuiltEmbedded, TheCarriedDemoInstallsAndOpensWithItsMapsOverTheirData)
{
    const PrebuiltDemo* demo = prebuilt_embedded_demo();
    ASSERT_NE(demo, nullptr);
    EXPECT_STREQ(demo->name, PREBUILT_DEMO_NAME);
    ASSERT_EQ(demo->count, 14);
    const std::string root = std::string("prebuilt/") + PREBUILT_DEMO_NAME + "/";
    int empty = 0;
    for (int i = 0; i < 12; i++) {
        std::string p = demo->entries[i].path;
        EXPECT_EQ(p.rfind(root + "content/", 0), 0u) << p;
        // The 36 characters between the folder and the ending are the length of a UUID in text
        // form.
        EXPECT_EQ(p.size(), root.size() + strlen("content/") + 36 + strlen(".bin")) << p;
        EXPECT_EQ(demo->entries[i].bytes == nullptr, demo->entries[i].size == 0) << p;
        empty += demo->entries[i].size == 0;
    }
    EXPECT_EQ(empty, 5);
    EXPECT_EQ(std::string(demo->entries[12].path), root + "data.db");
    EXPECT_EQ(std::string(demo->entries[13].path), root + "brindlecot.db");

    TempDir data;
    prebuilt_seed(data.path().c_str());
    for (int i = 0; i < demo->count; i++) {
        struct stat st;
        ASSERT_EQ(stat(data.file(demo->entries[i].path).c_str(), &st), 0) << demo->entries[i].path;
        // The databases are re-keyed in place after writing; the note bodies stay as carried.
        if (i < 12) {
            EXPECT_EQ(read_file(data.file(demo->entries[i].path)),
                      std::string((const char*)demo->entries[i].bytes, demo->entries[i].size));
        }
    }
    std::string dir = data.file(root);
    std::string app = dir + "brindlecot.db";
    // This is read before db_create opens the database, so a migration on opening cannot be what
    // set the version.
    EXPECT_EQ(one_text(app, "SELECT version FROM schema_version WHERE id = 1;"), "66");
    std::string fresh = one_text(app, "SELECT user_id FROM app_identity WHERE id = 1;");
    ASSERT_EQ(fresh.size(), 36u);

    // Opened as the demo window opens it: no migration, no new identity.
    db_queries_register_storage_callbacks();
    // Starts at a value other than success, so that the check below also fails if db_create never
    // sets it.
    int rc = -99;
    Db* db = db_create(dir.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    char user[UUID_TEXT_SIZE], name[64];
    ASSERT_EQ(db_identity_load(db, user, sizeof user, name, sizeof name), 0);
    EXPECT_EQ(std::string(user), fresh);
    Arena arena = {};
    DbUserReq ureq = {user};
    DbWorkspaceList wl = {};
    ASSERT_EQ(db_get_all_workspaces(db, &arena, &ureq, &wl), 0);
    ASSERT_EQ(wl.count, 1u);
    DbIdReq wreq = {user, {}};
    // The id is copied as 16 raw bytes, not as the 36-character text used for the table names.
    memcpy(wreq.id, wl.rows[0].id, 16);
    DbIdList maps = {};
    ASSERT_EQ(db_get_all_maps(db, &arena, &wreq, &maps), 0);
    ASSERT_EQ(maps.count, 3u);
    // Each map with the rows of the data files on its two axes (owners 1,200, projects 3,000,
    // milestones 4,500).
    struct Expect {
        const char* name;
        int64_t row_rows, col_rows;
    } expect[] = {{"Teams by project status", 1200, 3000},
                  {"Regions by priority", 1200, 3000},
                  {"Milestones by project status", 3000, 4500}};
    static Map m;
    int found = 0;
    for (uint64_t i = 0; i < maps.count; i++) {
        std::string id = db_uuid_to_str(&arena, maps.ids[i]);
        memset(&m, 0, sizeof m);
        ASSERT_EQ(db_load_map_data(db, &arena, id.c_str(), &m), 0);
        // Maps are matched by name, so the order in which their ids arrive does not matter. found
        // then shows that three matches were made.
        for (const Expect& e : expect) {
            if (strcmp(m.name.buffer, e.name) != 0) continue;
            found++;
            EXPECT_EQ(duck_count(db, m.row_asset_id), e.row_rows) << e.name;
            EXPECT_EQ(duck_count(db, m.col_asset_id), e.col_rows) << e.name;
            EXPECT_EQ(arrlen(m.legend_entries), 4) << e.name;
        }
        // The map is reused on each pass and cleared with memset, so its arrays have to be freed
        // before their pointers are wiped.
        free_map_inner_arrays(&m);
    }
    EXPECT_EQ(found, 3);
    DbStateList states = {};
    ASSERT_EQ(db_list_states(db, &arena, &ureq, &states), 0);
    EXPECT_EQ(states.count, 4u);
    // The label states in the analytics database moved to the new identity too.
    DbLabelStateUserReq lreq = {user};
    DbLabelStateAssignmentList assigned = {};
    ASSERT_EQ(db_list_all_label_state_assignments(db, &arena, &lreq, &assigned), 0);
    EXPECT_EQ(assigned.count, 2u);
    uint32_t notes = 0;
    static Note slots[NOTES_PER_SURFACE_MAX];
    std::string ws = db_uuid_to_str(&arena, wl.rows[0].id);
    // The notes go into the caller's slots, with the capacity passed along, and the number loaded
    // comes back in notes.
    ASSERT_EQ(db_notes_load_for_surface(db, NOTE_SURFACE_WORKSPACE, ws.c_str(), slots, &notes, NOTES_PER_SURFACE_MAX), 0);
    EXPECT_EQ(notes, 4u);
    // Freed only here, after the last list and id string obtained with the arena has been used.
    arena_free(&arena);
    db_destroy(db);
}
