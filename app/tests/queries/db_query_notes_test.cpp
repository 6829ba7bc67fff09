// ctest-labels: model db filesafety durable
#include "queries/db_query_notes.h"

#include "support/map_db_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

// Runs the note queries against a database directory and checks the results in three places: the
// SQL rows, the loaded Note slots and the files under content/. insert_note writes rows by hand,
// so a test can store a legacy body or a malformed id directly, and load then reads them into
// slots_. Loading also moves a row's body into its content file, so it has effects on disk. The
// last test closes the database, runs this same program again under strace to execute
// MovesOneBody, and reads the system calls from the trace.
class NotesQuery : public MapDbTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the content path is built from its dir_.
        MapDbTest::SetUp();
        surface_ = "11111111-2222-4333-8444-555555555555";
        content_ = dir_.path() + "/content";
        ASSERT_EQ(mkdir(content_.c_str(), 0700), 0);
    }
    // title_sql is pasted in as an SQL expression, so the caller supplies the quotes. body_hex
    // needs an even number of hex digits; the default gives an empty blob.
    void insert_note(const std::string& id, int kind, const std::string& body_hex = "",
                     const std::string& title_sql = "'t'")
    {
        sqlite_exec("INSERT INTO notes (id, surface_kind, surface_id, title, body) VALUES ('" + id + "', " +
                    std::to_string(kind) + ", '" + surface_ + "', " + title_sql + ", x'" + body_hex + "');");
    }
    // Pads n to eight digits, so nid(1) is 00000001-aaaa-4bbb-8ccc-dddddddddddd: 36 characters
    // plus the terminator, which fits in buf.
    static std::string nid(int n)
    {
        char buf[40];
        snprintf(buf, sizeof buf, "%08d-aaaa-4bbb-8ccc-dddddddddddd", n);
        return buf;
    }
    // Does not reset *count: the query appends after the slots already counted, so a caller starts
    // from 0 or chains several kinds.
    int load(uint8_t kind, Note* slots, uint32_t* count, uint32_t cap = NOTES_PER_SURFACE_MAX)
    {
        return db_notes_load_for_surface(db_, kind, surface_.c_str(), slots, count, cap);
    }
    std::string surface_;
    std::string content_;
    Note slots_[NOTES_PER_SURFACE_MAX];
};

TEST_F(NotesQuery, UpsertReplacesTheRowAndEmptiesTheLegacyBody)
{
    insert_note(nid(1), 0, "414243");
    Note n = {};
    // 37 bytes are the 36 characters of the id and its terminator.
    memcpy(n.id, nid(1).c_str(), 37);
    memcpy(n.surface_id, surface_.c_str(), 37);
    n.title = create_text_from_char_string("second");
    // This colour and the rank below are above the signed 32-bit maximum, so a signed conversion
    // on the way in or out would show.
    n.border_color = 0xFFEEDDCCu;
    n.z_rank = 4000000000u;
    n.title_text_size = 14;
    ASSERT_EQ(db_note_upsert(db_, &n), 0);
    // The body was three bytes and is now an empty blob, not NULL: a NULL length would turn the
    // whole concatenation into NULL.
    EXPECT_EQ(sqlite_one("SELECT title || '|' || length(body) || '|' || border_color || '|' || z_rank FROM notes;"),
              "second|0|4293844428|4000000000");
    EXPECT_EQ(rows("notes", "1"), 1);
    uint32_t count = 0;
    ASSERT_EQ(load(0, slots_, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slots_[0].border_color, 0xFFEEDDCCu);
    EXPECT_EQ(slots_[0].z_rank, 4000000000u);
    ASSERT_EQ(db_note_delete(db_, nid(1).c_str()), 0);
    EXPECT_EQ(db_note_delete(db_, nid(1).c_str()), 0) << "no row is not an error";
    // Index 36 holds the terminator. The death check runs in a child process, so the abort does
    // not end this test.
    n.id[36] = 'x';
    EXPECT_DEATH(db_note_upsert(db_, &n), "db_note_upsert: id not NUL-terminated");
}

TEST_F(NotesQuery, SlotsAreCappedAndKindsShareThem)
{
    // Six more rows than the 64 slots hold. The exact match on stderr below also proves that one
    // warning covers all six.
    for (int i = 0; i < 70; i++) insert_note(nid(i), 0);
    testing::internal::CaptureStderr();
    uint32_t count = 0;
    ASSERT_EQ(load(0, slots_, &count), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(err, "db_notes_load_for_surface: per-surface cap reached, dropping remaining rows for surface " +
                       surface_ + "\n");

    sqlite_exec("DELETE FROM notes;");
    for (int i = 0; i < 40; i++) insert_note(nid(i), 0);
    for (int i = 40; i < 80; i++) insert_note(nid(i), 2);
    // The malformed row is reported and takes no slot, so the 40 good rows of kind 0 fill slots 0
    // to 39.
    insert_note("short-id", 0);
    count = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(0, slots_, &count), 0);
    // count still holds 40 here, so kind 2 starts at slot 40 and 24 of its 40 rows fit before the
    // shared limit of 64.
    ASSERT_EQ(load(2, slots_, &count), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(slots_[39].surface_kind, 0);
    EXPECT_EQ(slots_[40].surface_kind, 2);
    EXPECT_NE(err.find("corrupt id row"), std::string::npos);
}

TEST_F(NotesQuery, TitlesAreCutAtACharacterBoundary)
{
    // 127 two-byte characters then one more: 256 bytes, cut to 254 (not 255 mid-character).
    std::string title;
    for (int i = 0; i < 128; i++) title += "\xC3\xA9";
    insert_note(nid(1), 1, "", "'" + title + "'");
    insert_note(nid(2), 1, "", "''");
    uint32_t count = 0;
    ASSERT_EQ(load(1, slots_, &count), 0);
    ASSERT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; i++) {
        // Index 7 is the last digit of the padded number, which tells the two notes apart without
        // relying on the load order.
        if (slots_[i].id[7] == '1') {
            EXPECT_EQ(slots_[i].title.length, 254u);
            EXPECT_EQ(std::string(slots_[i].title.buffer), title.substr(0, 254));
        } else {
            EXPECT_EQ(slots_[i].title.length, 0u);
        }
    }
}

TEST_F(NotesQuery, BodyMovesIntoItsContentFileOnceAndNeverHalfWritten)
{
    std::string path = content_ + "/" + nid(1) + ".bin";
    // The bytes include a NUL, a non-ASCII value and a newline, so treating the body as text would
    // change the file.
    insert_note(nid(1), 0, "00FF410A");
    uint32_t count = 0;
    ASSERT_EQ(load(0, slots_, &count), 0);
    EXPECT_EQ(read_file(path), std::string("\x00\xFF\x41\x0A", 4));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    // An existing content file is kept even when it differs.
    write_file(path, "newer");
    count = 0;
    ASSERT_EQ(load(0, slots_, &count), 0);
    EXPECT_EQ(read_file(path), "newer");

    // An id that is not a lower-case id never becomes a path.
    std::string upper = "ABCDEF00-aaaa-4bbb-8ccc-dddddddddddd";
    insert_note(upper, 2, "41");
    // This id is also 36 characters long, so its length gives no reason to refuse it; the
    // characters themselves have to be checked.
    insert_note("../../../escape-aaa-4bbb-8ccc-dddddd", 2, "41");
    count = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(2, slots_, &count), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 2u) << "the notes still load";
    EXPECT_NE(access((content_ + "/" + upper + ".bin").c_str(), F_OK), 0);
    EXPECT_NE(err.find("is not a lower-case id"), std::string::npos) << err;

    // A write that fails half-way (the file-size limit stops it after 2 of 4 bytes) leaves no
    // file under either name; so does a temporary name that cannot be opened.
    sqlite_exec("DELETE FROM notes;");
    insert_note(nid(2), 0, "41424344");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ would end the process by default. Ignored, it lets the write fail with an error that
    // the query can handle.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; keeping the hard limit allows the old value to be restored
    // afterwards.
    struct rlimit small = {2, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    count = 0;
    int rc = load(0, slots_, &count);
    // The limit is lifted before any assertion, since an early return would leave the rest of the
    // process unable to write files. stderr is not captured in this part because gtest captures it
    // into a file, which the limit would cut as well.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(access((content_ + "/" + nid(2) + ".bin").c_str(), F_OK), 0);
    EXPECT_NE(access((content_ + "/" + nid(2) + ".bin.tmp").c_str(), F_OK), 0);

    // A directory under the temporary name makes opening it for writing fail.
    ASSERT_EQ(mkdir((content_ + "/" + nid(2) + ".bin.tmp").c_str(), 0700), 0);
    count = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(0, slots_, &count), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(access((content_ + "/" + nid(2) + ".bin").c_str(), F_OK), 0);
    EXPECT_NE(err.find("migrate_body_blob_to_file: open"), std::string::npos) << err;
}

// A move killed between its link and its unlink leaves "<id>.bin.tmp" beside the finished
// file, a map copy killed before its rows were committed leaves bodies no row names: the next
// start removes both (and only such files, and only older ones).
TEST_F(NotesQuery, StartUpSweepRemovesUnfinishedMovesAndBodiesNoNoteNames)
{
    const int64_t start = (int64_t)time(nullptr);
    struct timeval old[2] = {{start - 100, 0}, {start - 100, 0}};
    const std::string left = nid(1) + ".bin.tmp", done = nid(1) + ".bin", fresh = nid(2) + ".bin.tmp",
                      unnamed = nid(3) + ".bin", unnamed_fresh = nid(4) + ".bin";
    // Note 1 gives the finished body a row that names it, so the sweep must keep that file
    // although it is old.
    Note n = {};
    uuid_set(n.id, nid(1).c_str());
    uuid_set(n.surface_id, nid(9).c_str());
    n.ww = n.wh = 10;
    ASSERT_EQ(db_note_upsert(db_, &n), 0);
    for (const std::string& f : {left, done, std::string("other.bin.tmp"), fresh, unnamed, unnamed_fresh}) {
        write_file(content_ + "/" + f, "x");
        // The two fresh files keep their current modification time, which is not before start; the
        // others are dated 100 seconds earlier.
        if (f != fresh && f != unnamed_fresh) ASSERT_EQ(utimes((content_ + "/" + f).c_str(), old), 0);
    }
    testing::internal::CaptureStderr();
    // Two of six go: the old temporary file with an id for a name and the old body without a row.
    // other.bin.tmp is old too, but its name is not an id.
    EXPECT_EQ(db_notes_sweep_leftovers(db_, start), 2u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("boot sweep: removed content/" + left + " (unfinished note move)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("boot sweep: removed content/" + unnamed + " (note body no note names)\n"), std::string::npos)
        << log;
    for (const std::string& f : {left, unnamed}) EXPECT_NE(access((content_ + "/" + f).c_str(), F_OK), 0) << f;
    for (const std::string& f : {done, std::string("other.bin.tmp"), fresh, unnamed_fresh})
        EXPECT_EQ(access((content_ + "/" + f).c_str(), F_OK), 0) << f;
}

// The folder is flushed after the link that gives a body its final name, so the name
// survives a power failure. Seen from outside: the child below moves a body under strace.
static const char* const NOTES_CHILD_DIR_ENV = "BRINDLECOT_NOTES_CHILD_DIR";

// A plain TEST, because it opens the directory its parent prepared instead of a fixture's own. In
// a normal run the variable is unset and the test skips itself.
TEST(NotesMoveChild, MovesOneBody)
{
    const char* dir = getenv(NOTES_CHILD_DIR_ENV);
    if (!dir) GTEST_SKIP() << "run by NotesQuery.TheMovedNameIsFlushedWithItsFolder";
    int rc = -99;
    Db* db = db_create(dir, &rc);
    ASSERT_EQ(rc, 0);
    Note slots[NOTES_PER_SURFACE_MAX];
    uint32_t count = 0;
    ASSERT_EQ(db_notes_load_for_surface(db, 0, "11111111-2222-4333-8444-555555555555", slots, &count,
                                        NOTES_PER_SURFACE_MAX),
              0);
    db_destroy(db);
}

TEST_F(NotesQuery, TheMovedNameIsFlushedWithItsFolder)
{
    insert_note(nid(3), 0, "41424344");
    // The database is closed before the child opens the same directory. The null pointer keeps a
    // failed assertion below from leaving db_ dangling.
    db_destroy(db_);
    db_ = nullptr;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string trace = dir_.path() + "/../notes-strace-" + std::to_string(getpid()) + ".log";
    std::string out;
    // The leak checker cannot run under a tracer: in a sanitizer build it would fail the child.
    int status = run_capture(std::string(NOTES_CHILD_DIR_ENV) + "='" + dir_.path() +
                                 "' ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + trace +
                                 "' -e trace=link,openat,fsync '" + self +
                                 "' --gtest_filter=NotesMoveChild.MovesOneBody",
                             &out);
    std::string log = read_file(trace);
    // Removed before the assertions, as the trace lies outside dir_ and a failure would leave it
    // behind.
    unlink(trace.c_str());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(read_file(content_ + "/" + nid(3) + ".bin"), "ABCD");
    // The link, then the folder opened and that descriptor flushed.
    size_t at = log.find("link(\"" + content_ + "/" + nid(3) + ".bin.tmp\"");
    ASSERT_NE(at, std::string::npos) << log;
    std::smatch m;
    // The search starts at the link, so an earlier open of the folder cannot count. The text needs
    // a named variable because m keeps iterators into it.
    std::string after = log.substr(at);
    // Captures the descriptor: if openat returned 7, the next check looks for fsync(7) = 0 in the
    // text after this match.
    ASSERT_TRUE(std::regex_search(after, m, std::regex("openat\\([^,]*, \"" + content_ + "\", [^)]*O_DIRECTORY[^)]*\\) *= ([0-9]+)")))
        << after;
    EXPECT_TRUE(std::regex_search(m.suffix().str(), std::regex("fsync\\(" + m[1].str() + "\\) *= 0"))) << after;
    int rc = -99;
    // Reopened so that the fixture has a database again when it is torn down.
    db_ = db_create(dir_.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
}

}  // namespace
