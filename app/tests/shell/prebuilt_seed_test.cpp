// ctest-labels: demo shell
#include "shell/prebuilt_seed.h"
#include "storage/qel_db_types.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

static const char* k_author = "a0a0a0a0-0000-4000-8000-00000000a001";

static void sql(sqlite3* db, const char* text)
{
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

static bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A small demo built in the test: 12 note bodies (five empty), an analytics database and an
// application database owned by the author, in the installer's order.
struct SmallDemo {
    TempDir src;
    std::vector<std::string> paths, bytes;
    std::vector<PrebuiltEntry> entries;
    PrebuiltDemo demo;

    explicit SmallDemo(const char* identity_user = k_author, const char* second_owner = nullptr)
    {
        for (int i = 0; i < 12; i++) {
            char p[128];
            snprintf(p, sizeof p, "prebuilt/Tiny/content/note-%02d.bin", i);
            paths.push_back(p);
            bytes.push_back(i % 2 == 0 && i < 10 ? std::string() : "note body " + std::to_string(i));
        }
        duckdb_database ddb;
        duckdb_connection conn;
        std::string ddb_path = src.file("data.db");
        EXPECT_EQ(duckdb_open(ddb_path.c_str(), &ddb), DuckDBSuccess);
        EXPECT_EQ(duckdb_connect(ddb, &conn), DuckDBSuccess);
        duckdb_result r;
        EXPECT_EQ(duckdb_query(conn,
                               "CREATE TABLE label_state_assignments (user_id VARCHAR, label VARCHAR);"
                               "INSERT INTO label_state_assignments VALUES ('a0a0a0a0-0000-4000-8000-00000000a001', 'x');"
                               "CREATE TABLE other (userid VARCHAR);"
                               "INSERT INTO other VALUES ('a0a0a0a0-0000-4000-8000-00000000a001');",
                               &r),
                  DuckDBSuccess);
        duckdb_destroy_result(&r);
        duckdb_disconnect(&conn);
        duckdb_close(&ddb);
        paths.push_back("prebuilt/Tiny/data.db");
        bytes.push_back(read_file(ddb_path));

        sqlite3* db = nullptr;
        std::string app = src.file("brindlecot.db");
        EXPECT_EQ(sqlite3_open(app.c_str(), &db), SQLITE_OK);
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
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(read_file(data.file(d.paths[i])), d.bytes[i]) << d.paths[i];
    std::string app = data.file("prebuilt/Tiny/brindlecot.db");
    std::string fresh = one_text(app, "SELECT user_id FROM app_identity WHERE id = 1;");
    ASSERT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, k_author);
    EXPECT_EQ(fresh[14], '4');                                  // version 4
    EXPECT_NE(strchr("89ab", fresh[19]), nullptr);              // RFC 4122 variant
    EXPECT_EQ(one_text(app, "SELECT display_name FROM app_identity;"), "");
    EXPECT_EQ(one_text(app, "SELECT owner_user_id FROM workspaces;"), fresh);
    EXPECT_EQ(one_text(app, "SELECT user_id FROM odd;"), fresh);
    // Only user_id and *_user_id of nine characters or more are user columns.
    EXPECT_EQ(one_text(app, "SELECT userid FROM odd;"), k_author);
    EXPECT_EQ(one_text(app, "SELECT _user_id FROM odd;"), k_author);
    EXPECT_EQ(one_text(app, "SELECT count(*) FROM keybindings;"), "0");
    std::string ddb = data.file("prebuilt/Tiny/data.db");
    EXPECT_EQ(duck_text(ddb, "SELECT user_id FROM label_state_assignments;"), fresh);
    EXPECT_EQ(duck_text(ddb, "SELECT userid FROM other;"), k_author);

    // Installed once: a second start leaves the (since changed) demo alone.
    write_file(data.file(d.paths[1]), "edited by the user");
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    EXPECT_EQ(read_file(data.file(d.paths[1])), "edited by the user");
    EXPECT_EQ(one_text(app, "SELECT user_id FROM app_identity WHERE id = 1;"), fresh);
}

TEST(PrebuiltSeed, AFailureOnTheFourthFileLeavesNoneBehindAndTheNextStartWritesAgain)
{
    SmallDemo d;
    TempDir data;
    // The fourth file's place is taken by a folder: it cannot be created.
    ASSERT_EQ(system(("mkdir -p '" + data.file(d.paths[3]) + "'").c_str()), 0);
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    for (size_t i = 0; i < d.paths.size(); i++) {
        if (i != 3) EXPECT_FALSE(exists(data.file(d.paths[i]))) << d.paths[i];
    }
    ASSERT_EQ(rmdir(data.file(d.paths[3]).c_str()), 0);
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    for (size_t i = 0; i < d.paths.size(); i++) EXPECT_TRUE(exists(data.file(d.paths[i]))) << d.paths[i];
}

TEST(PrebuiltSeed, NoSingleOwnerMeansNoReKeying)
{
    SmallDemo d("", "b0b0b0b0-0000-4000-8000-00000000b002");
    TempDir data;
    prebuilt_seed_demo(data.path().c_str(), &d.demo);
    std::string app = data.file("prebuilt/Tiny/brindlecot.db");
    EXPECT_EQ(one_text(app, "SELECT user_id FROM app_identity;"), "");
    EXPECT_EQ(one_text(app, "SELECT owner_user_id FROM workspaces WHERE id = 'w1';"), k_author);
}

TEST(PrebuiltSeed, DemoFoldersAreRecognisedInAnyLetterCaseAndGetNothingInstalled)
{
    struct Case {
        const char* path;
        bool demo;
    } cases[] = {{"/d/prebuilt/Orrindale-Ventry-V1", true}, {"/d/PREBUILT/x", true}, {"/d/PreBuilt/x//", true},
                 {"/d/prebuilt\\x", true}, {"prebuilt/x", false}, {"/d/prebuilt", false}, {"/d/prebuilts/x", false},
                 {"/d/x/prebuilt/", false}};
    for (const Case& c : cases) EXPECT_EQ(prebuilt_is_demo_folder(c.path), c.demo) << c.path;
    SmallDemo d;
    TempDir data;
    std::string child = data.file("PREBUILT/Other/");
    prebuilt_seed_demo(child.c_str(), &d.demo);
    EXPECT_FALSE(exists(child + "prebuilt"));
}

TEST(PrebuiltInstalled, ListsFoldersSortedWithoutDotFoldersFilesOrLongNames)
{
    TempDir data;
    prebuilt_installed_refresh(data.path().c_str());
    EXPECT_EQ(prebuilt_installed_count(), 0);
    std::string root = data.file("prebuilt/");
    std::string long_name(64, 'z');
    for (const std::string& n : {std::string("b"), std::string("A"), std::string("a"), std::string(".hidden"), long_name,
                                 std::string(63, 'y')}) {
        ASSERT_EQ(system(("mkdir -p '" + root + n + "'").c_str()), 0);
    }
    write_file(root + "plain-file", "x");
    prebuilt_installed_refresh(data.path().c_str());
    ASSERT_EQ(prebuilt_installed_count(), 4);
    EXPECT_STREQ(prebuilt_installed_name_at(0), "A");
    EXPECT_STREQ(prebuilt_installed_name_at(1), "a");
    EXPECT_STREQ(prebuilt_installed_name_at(2), "b");
    EXPECT_EQ(prebuilt_installed_name_at(3), std::string(63, 'y'));
    EXPECT_TRUE(prebuilt_installed_has("a"));
    EXPECT_FALSE(prebuilt_installed_has(".hidden"));
    EXPECT_FALSE(prebuilt_installed_has("plain-file"));
}
