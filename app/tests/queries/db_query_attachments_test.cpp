// ctest-labels: usertables db filesafety
#include "queries/db_query_attachments.h"

#include "storage/qel_db_sqlite.h"
#include "support/map_db_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Attachments : public MapDbTest {
protected:
    std::string dir() { return dir_.path() + "/attachments"; }
    std::string file(const std::string& id)
    {
        std::ifstream in(dir() + "/" + id, std::ios::binary);
        if (!in) return "<missing>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int upload(const std::string& bytes, const char* id = "", const char* name = "a.txt", CellAttachment* out = nullptr,
               const std::string& user = "")
    {
        std::string u = user.empty() ? user_ : user;
        DbUploadAttachmentReq req = {u.c_str(), 5, 0x8000000000000005ull, name, "", id, nullptr, nullptr, "",
                                     (const uint8_t*)bytes.data(), bytes.size()};
        CellAttachment tmp = {};
        return db_upload_cell_attachment(db_, &arena_, &req, out ? out : &tmp);
    }
    // The bytes of the file the id's row names.
    std::string stored(const std::string& id)
    {
        return file(sqlite_one("SELECT file_id FROM cell_contents WHERE id = '" + id + "';"));
    }
    std::set<std::string> files()
    {
        std::set<std::string> names;
        if (std::filesystem::exists(dir()))
            for (auto& e : std::filesystem::directory_iterator(dir())) names.insert(e.path().filename().string());
        return names;
    }
    void reopen()
    {
        db_destroy(db_);
        int rc = -99;
        db_ = db_create(dir_.path().c_str(), &rc);
        ASSERT_EQ(rc, 0);
    }
};

TEST(AttachmentMime, ByTheLastExtensionWithoutRegardToCase)
{
    const struct {
        const char* name;
        const char* mime;
    } cases[] = {{"report.PDF", "application/pdf"},   {"archive.tar.gz", "application/octet-stream"},
                 {"README", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
                 {"p.Jpeg", "image/jpeg"},            {"x.csv", "text/csv"},
                 {"d.json", "application/json"},      {"i.png", "image/png"}};
    for (const auto& c : cases) EXPECT_STREQ(att_mime_from_name(c.name), c.mime) << c.name;
}

TEST_F(Attachments, UploadStoresFileAndRowOwnerOnly)
{
    CellAttachment out = {};
    ASSERT_EQ(upload("hello", "", "report.PDF", &out), 0);
    std::string id = id_text(out.id);
    EXPECT_EQ(file(id), "hello");
    EXPECT_EQ(std::string(out.mime_type), "application/pdf");
    EXPECT_EQ(std::string(out.value_name), "report.PDF");  // an empty value name shows the file name
    EXPECT_EQ(out.file_size_bytes, 5);
    EXPECT_EQ(out.col_hash, 0x8000000000000005ull);
    EXPECT_EQ(sqlite_one("SELECT kind || file_id FROM cell_contents WHERE id = '" + id + "';"), "3" + id);
    struct stat sb;
    ASSERT_EQ(stat(dir().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir() + "/" + id).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_NE(stat((dir() + "/" + id + ".tmp").c_str(), &sb), 0);
    // Zero bytes are a file too.
    ASSERT_EQ(upload("", "", "empty.bin", &out), 0);
    EXPECT_EQ(file(id_text(out.id)), "");
    EXPECT_EQ(out.file_size_bytes, 0);
}

TEST_F(Attachments, IdsThatAreNotIdsAreRefusedAndUpperCaseIsStoredLower)
{
    for (const char* id : {"../../../../etc/passwd", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaa/aaa",
                           "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaa..a"}) {
        EXPECT_EQ(upload("x", id), -2) << id;
        db_attachment_unlink_blob(db_, id);
    }
    EXPECT_EQ(rows("cell_contents", "1"), 0);
    struct stat sb;
    EXPECT_NE(stat(dir().c_str(), &sb), 0);  // nothing written, not even the folder
    CellAttachment out = {};
    ASSERT_EQ(upload("up", "ABCDEF01-2345-4678-89AB-CDEF01234567", "a.txt", &out), 0);
    const std::string lower = "abcdef01-2345-4678-89ab-cdef01234567";
    EXPECT_EQ(file(lower), "up");
    EXPECT_EQ(sqlite_one("SELECT id || ' ' || file_id FROM cell_contents;"), lower + " " + lower);
    // The upper-case form names the same file when it is removed.
    db_attachment_unlink_blob(db_, "ABCDEF01-2345-4678-89AB-CDEF01234567");
    EXPECT_EQ(file(lower), "<missing>");
}

TEST_F(Attachments, AnExistingIdIsReplacedTogetherWithItsRowOrNotAtAll)
{
    const char* id = "11111111-2222-4333-8444-555555555555";
    ASSERT_EQ(upload("old", id, "a.txt"), 0);
    ASSERT_EQ(upload("newer", id, "b.csv"), 0);
    EXPECT_EQ(stored(id), "newer");
    EXPECT_EQ(sqlite_one(std::string("SELECT file_name || mime_type || file_size_bytes FROM cell_contents WHERE id = '") +
                         id + "';"),
              "b.csvtext/csv5");
    EXPECT_EQ(files().size(), 1u);  // the replaced bytes went with the commit
    // Another user's upload under the id changes neither row nor bytes.
    EXPECT_EQ(upload("theirs", id, "c.txt", nullptr, other_user_), -3);
    EXPECT_EQ(stored(id), "newer");
    // A row that cannot be stored keeps the old file and row.
    sqlite_exec("CREATE TRIGGER no_update BEFORE UPDATE ON cell_contents BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testing::internal::CaptureStderr();
    EXPECT_EQ(upload("lost?", id, "d.txt"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored(id), "newer");
    EXPECT_EQ(sqlite_one(std::string("SELECT file_name FROM cell_contents WHERE id = '") + id + "';"), "b.csv");
    EXPECT_EQ(files().size(), 1u);  // neither "<id>.tmp" nor the refused bytes stay
    EXPECT_EQ(db_->tx_depth, 0);
}

// A re-upload whose transaction does not commit, at its own level or a caller's, leaves the
// row on the old file with the old bytes, also after a reopen; one that commits inside a
// caller's transaction replaces them only with the caller's commit.
TEST_F(Attachments, AReuploadThatDoesNotCommitKeepsTheOldBytes)
{
    const char* id = "21111111-2222-4333-8444-555555555555";
    ASSERT_EQ(upload("old", id, "a.txt"), 0);
    struct Case {
        const char* name;
        bool outer;        // inside a caller's transaction
        bool commit_fails; // a deferred constraint makes the COMMIT fail
    };
    const Case cases[] = {{"failing commit", false, true}, {"outer rollback", true, false},
                          {"failing outer commit", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.commit_fails)
            sqlite_exec("CREATE TABLE fk_parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE fk_child (p INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TRIGGER dangling AFTER UPDATE ON cell_contents BEGIN INSERT INTO fk_child VALUES (7); "
                        "END;");
        if (c.outer) ASSERT_EQ(db_tx_begin(db_), 0);
        testing::internal::CaptureStderr();
        int rc = upload("newer bytes", id, "b.csv");
        if (c.outer) {
            EXPECT_EQ(rc, 0);
            if (c.commit_fails) {
                EXPECT_EQ(db_tx_commit(db_), -1);
            } else {
                EXPECT_EQ(db_tx_rollback(db_), 0);
            }
        } else {
            EXPECT_EQ(rc, -1);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(db_->tx_depth, 0);
        if (c.commit_fails) sqlite_exec("DROP TRIGGER dangling; DROP TABLE fk_child; DROP TABLE fk_parent;");
        reopen();
        EXPECT_EQ(sqlite_one(std::string("SELECT file_name || file_size_bytes FROM cell_contents WHERE id = '") + id +
                             "';"),
                  "a.txt3");
        EXPECT_EQ(stored(id), "old");
        EXPECT_EQ(files().size(), 1u);
    }
    // Committed inside a caller's transaction: the old file waits for the caller's commit.
    ASSERT_EQ(db_tx_begin(db_), 0);
    ASSERT_EQ(upload("newest", id, "c.txt"), 0);
    EXPECT_EQ(files().size(), 2u);
    ASSERT_EQ(db_tx_commit(db_), 0);
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(stored(id), "newest");
}

// A child process (this binary, re-run with the child test's name) re-uploads under an id and
// is killed in the commit: inside SQLite's COMMIT, or right after it, before the replaced
// file is removed.
static const char* const KILL_DIR_ENV = "BRINDLECOT_ATT_KILL_DIR";
static const char* const KILL_USER_ENV = "BRINDLECOT_ATT_KILL_USER";
static const char* const KILL_WHERE_ENV = "BRINDLECOT_ATT_KILL_WHERE";
static const char* const KILL_ID = "31111111-2222-4333-8444-555555555555";

static int att_kill_in_commit(void*)
{
    raise(SIGKILL);
    return 0;
}
static void att_kill_after_commit(void*) { raise(SIGKILL); }

TEST(AttachmentKill, ChildReuploadsAndIsKilledInTheCommit)
{
    const char* dir = getenv(KILL_DIR_ENV);
    if (!dir) GTEST_SKIP() << "run by AttachmentKill.RowAndFileAgreeAfterAKillInTheCommit";
    db_queries_register_storage_callbacks();
    int rc = -99;
    Db* db = db_create(dir, &rc);
    ASSERT_EQ(rc, 0);
    Arena arena = {};
    std::string bytes = "newer bytes";
    DbUploadAttachmentReq req = {getenv(KILL_USER_ENV), 1, 2, "b.csv", "", KILL_ID, nullptr, nullptr, "",
                                 (const uint8_t*)bytes.data(), bytes.size()};
    CellAttachment out = {};
    ASSERT_EQ(db_tx_begin(db), 0);
    if (std::string(getenv(KILL_WHERE_ENV)) == "in")
        sqlite3_commit_hook(db_sqlite_conn(db), att_kill_in_commit, nullptr);
    else
        db_tx_on_end(db, att_kill_after_commit, nullptr, nullptr, 0);
    ASSERT_EQ(db_upload_cell_attachment(db, &arena, &req, &out), 0);
    db_tx_commit(db);
    ADD_FAILURE() << "not killed";
}

TEST_F(Attachments, RowAndFileAgreeAfterAKillInTheCommit)
{
    for (const char* where : {"in", "after"}) {
        SCOPED_TRACE(where);
        ASSERT_EQ(upload("old", KILL_ID, "a.txt"), 0);
        db_destroy(db_);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=AttachmentKill.ChildReuploadsAndIsKilledInTheCommit";
        setenv(KILL_DIR_ENV, dir_.path().c_str(), 1);
        setenv(KILL_USER_ENV, user_.c_str(), 1);
        setenv(KILL_WHERE_ENV, where, 1);
        pid_t child = fork();
        if (child == 0) {
            execl(self.c_str(), self.c_str(), filter.c_str(), (char*)nullptr);
            _exit(127);
        }
        unsetenv(KILL_DIR_ENV);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        int rc = -99;
        db_ = db_create(dir_.path().c_str(), &rc);
        ASSERT_EQ(rc, 0);
        std::string row = sqlite_one(std::string("SELECT file_name FROM cell_contents WHERE id = '") + KILL_ID + "';");
        EXPECT_EQ(row, std::string(where) == "in" ? "a.txt" : "b.csv");
        EXPECT_EQ(stored(KILL_ID), row == "a.txt" ? "old" : "newer bytes");
        // Start afresh for the next case: the row and every file go.
        sqlite_exec("DELETE FROM cell_contents;");
        std::filesystem::remove_all(dir());
    }
}

// What a kill or a row that never committed leaves behind goes at the next start; a file a
// row names (anyone's), a file of another shape and a file newer than the start stay.
TEST_F(Attachments, StartUpSweepRemovesLeftoversAndKeepsNamedFiles)
{
    CellAttachment out = {};
    ASSERT_EQ(upload("kept", "", "a.txt", &out), 0);
    const std::string named = id_text(out.id);
    const std::string versioned = "41111111-2222-4333-8444-555555555555.0badcafe";
    ASSERT_EQ(upload("theirs", "41111111-2222-4333-8444-555555555555", "b.txt", nullptr, other_user_), 0);
    sqlite_exec("UPDATE cell_contents SET file_id = '" + versioned + "' WHERE user_id = '" + other_user_ + "';");
    std::filesystem::rename(dir() + "/41111111-2222-4333-8444-555555555555", dir() + "/" + versioned);
    const std::vector<std::string> leftovers = {
        "51111111-2222-4333-8444-555555555555.tmp",       // an upload killed while writing
        "61111111-2222-4333-8444-555555555555",           // a row that never committed
        "71111111-2222-4333-8444-555555555555.00c0ffee",  // a replacement that never committed
    };
    const std::vector<std::string> strangers = {"notes.txt", "ABCDEF01-2345-4678-89AB-CDEF01234567"};
    for (const auto& n : leftovers) write_file(dir() + "/" + n, "x");
    for (const auto& n : strangers) write_file(dir() + "/" + n, "x");
    const int64_t start = (int64_t)time(nullptr);
    struct timeval old[2] = {{start - 100, 0}, {start - 100, 0}};
    for (const auto& n : files()) ASSERT_EQ(utimes((dir() + "/" + n).c_str(), old), 0) << n;
    // Written since the start: not the sweep's to judge.
    const std::string fresh = "81111111-2222-4333-8444-555555555555";
    write_file(dir() + "/" + fresh, "x");
    struct timeval now[2] = {{start + 5, 0}, {start + 5, 0}};
    ASSERT_EQ(utimes((dir() + "/" + fresh).c_str(), now), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(att_sweep_leftovers(db_, start), leftovers.size());
    std::string log = testing::internal::GetCapturedStderr();
    std::set<std::string> want = {named, versioned, fresh};
    want.insert(strangers.begin(), strangers.end());
    EXPECT_EQ(files(), want);
    for (const auto& n : leftovers) EXPECT_NE(log.find("boot sweep: removed attachments/" + n + " ("), std::string::npos) << log;
    EXPECT_EQ(stored(named), "kept");
    // Nothing left to do: silent.
    testing::internal::CaptureStderr();
    EXPECT_EQ(att_sweep_leftovers(db_, start), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Attachments, InfoIsTheOwnersOnly)
{
    CellAttachment out = {};
    ASSERT_EQ(upload("x", "", "n.png", &out), 0);
    DbIdReq req = {user_.c_str(), {}};
    memcpy(req.id, out.id, 16);
    AttachmentInfo info = {};
    ASSERT_EQ(db_get_attachment_info(db_, &arena_, &req, &info), 0);
    EXPECT_EQ(std::string(info.file_name), "n.png");
    EXPECT_EQ(std::string(info.mime_type), "image/png");
    EXPECT_EQ(std::string(info.path), dir() + "/" + id_text(out.id));
    req.user_id = other_user_.c_str();
    EXPECT_EQ(db_get_attachment_info(db_, &arena_, &req, &info), -3);
    req.user_id = "nope";
    EXPECT_EQ(db_get_attachment_info(db_, &arena_, &req, &info), -2);
    // A content that is not an attachment.
    sqlite_exec("UPDATE cell_contents SET kind = 0;");
    req.user_id = user_.c_str();
    EXPECT_EQ(db_get_attachment_info(db_, &arena_, &req, &info), -3);
}

}  // namespace
