// ctest-labels: usertables db
#include "queries/db_query_attachments.h"

#include "support/map_db_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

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
    EXPECT_EQ(file(id), "newer");
    EXPECT_EQ(sqlite_one(std::string("SELECT file_name || mime_type || file_size_bytes FROM cell_contents WHERE id = '") +
                         id + "';"),
              "b.csvtext/csv5");
    // Another user's upload under the id changes neither row nor bytes.
    EXPECT_EQ(upload("theirs", id, "c.txt", nullptr, other_user_), -3);
    EXPECT_EQ(file(id), "newer");
    // A row that cannot be stored keeps the old file and row.
    sqlite_exec("CREATE TRIGGER no_update BEFORE UPDATE ON cell_contents BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testing::internal::CaptureStderr();
    EXPECT_EQ(upload("lost?", id, "d.txt"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file(id), "newer");
    EXPECT_EQ(sqlite_one(std::string("SELECT file_name FROM cell_contents WHERE id = '") + id + "';"), "b.csv");
    EXPECT_EQ(file(std::string(id) + ".tmp"), "<missing>");
    EXPECT_EQ(db_->tx_depth, 0);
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
