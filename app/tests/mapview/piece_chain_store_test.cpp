// ctest-labels: notes mapview
// The note body store on real files: holds and eviction, write-back and its faults (a full
// disk, a writer killed mid-way), destroy and replace, file modes, and ids that name no file.
#include "mapview/piece_chain_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Builds a lowercase UUID-shaped id from a small non-negative number: 5 gives
// 0a1b2c3d-0000-4000-8000-000000000005. Its 36 characters and the terminator fit the 40-byte
// buffer.
static std::string id_n(int n)
{
    char buf[40];
    snprintf(buf, sizeof buf, "0a1b2c3d-0000-4000-8000-%012d", n);
    return buf;
}

class PieceChainStoreTest : public ::testing::Test {
protected:
    // The two trailing slashes must be trimmed: the first test expects the store's path to hold a
    // single one before "content". The store is shared by the whole process, so each test opens it
    // here and shuts it down in TearDown.
    void SetUp() override { ASSERT_EQ(piece_chain_store_init((dir.path() + "//").c_str()), 0); }
    void TearDown() override { piece_chain_store_shutdown(); }
    std::string body_path(const std::string& id) { return dir.file("content/" + id + ".bin"); }
    // Sized from the chain's current length, so text not yet written back is included.
    static std::string body(PieceChain* pc)
    {
        std::string out(piece_chain_len(pc), '\0');
        uint32_t n = 0;
        piece_chain_flatten(pc, (uint8_t*)out.data(), out.size(), &n);
        return out;
    }
    TempDir dir;
};

TEST_F(PieceChainStoreTest, HoldsAreCountedAndTheLeastRecentlyUsedIsEvicted)
{
    EXPECT_EQ(std::string(piece_chain_store_path()), dir.path() + "/content");
    std::string a = id_n(1);
    PieceChain* pc = piece_chain_store_create(a.c_str());
    ASSERT_NE(pc, nullptr);
    // Creating already counts as one hold, so this acquire makes two, and both releases below are
    // needed before the body can be evicted.
    EXPECT_EQ(piece_chain_store_acquire(a.c_str()), pc);
    EXPECT_EQ(pc->slot->ref_count, 2);
    piece_chain_insert(pc, 0, (const uint8_t*)"typed", 5);
    piece_chain_store_release(a.c_str());
    piece_chain_store_release(a.c_str());
    EXPECT_EQ(read_file(body_path(a)), "");  // not written back yet

    // 63 more, all held; the 65th id evicts the only unheld one (written back first).
    for (int i = 2; i <= 64; i++) ASSERT_NE(piece_chain_store_create(id_n(i).c_str()), nullptr);
    ASSERT_NE(piece_chain_store_create(id_n(65).c_str()), nullptr);
    EXPECT_EQ(read_file(body_path(a)), "typed");
    // Among unheld ones, the one released longest ago goes.
    piece_chain_store_release(id_n(10).c_str());
    // Id 10 was released before id 5, so reopening the first body takes the slot of 10 and leaves
    // 5 as the only unheld entry.
    piece_chain_store_release(id_n(5).c_str());
    ASSERT_NE(piece_chain_store_acquire(a.c_str()), nullptr);
    EXPECT_EQ(body(piece_chain_store_acquire(id_n(5).c_str())), "");  // 5 was still cached
    // Gives up the hold taken inside the check above. The other 63 slots are held, so id 66 can
    // only take the slot of 5.
    piece_chain_store_release(id_n(5).c_str());
    ASSERT_NE(piece_chain_store_acquire(id_n(66).c_str()), nullptr);  // missing file: opens empty
    struct stat st;
    ASSERT_EQ(stat(body_path(id_n(66)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PieceChainStoreTest, DurableDestroyAndReplace)
{
    std::string a = id_n(1);
    PieceChain* pc = piece_chain_store_create(a.c_str());
    piece_chain_insert(pc, 0, (const uint8_t*)"hello", 5);
    ASSERT_EQ(piece_chain_store_ensure_durable(a.c_str()), 0);
    EXPECT_EQ(read_file(body_path(a)), "hello");
    EXPECT_EQ(pc->piece_count, 1u);
    struct stat st;
    ASSERT_EQ(stat(body_path(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replace drops unwritten changes and reopens on the new file.
    piece_chain_insert(pc, 5, (const uint8_t*)" lost", 5);
    write_file(dir.file("incoming"), "from a peer");
    // The body is still held here: the same chain pointer stays valid across the replace and reads
    // the new content.
    ASSERT_EQ(piece_chain_store_replace_file(a.c_str(), dir.file("incoming").c_str()), 0);
    EXPECT_EQ(body(pc), "from a peer");
    EXPECT_EQ(pc->slot->dirty, 0);

    // Destroying a dirty unheld body writes nothing and deletes the file.
    piece_chain_insert(pc, 0, (const uint8_t*)"x", 1);
    // The hold goes first, as this case is about an unheld body. The chain pointer is not used
    // again until it is set to the next body.
    piece_chain_store_release(a.c_str());
    ASSERT_EQ(piece_chain_store_destroy(a.c_str()), 0);
    EXPECT_NE(access(body_path(a).c_str(), F_OK), 0);
    EXPECT_EQ(piece_chain_store_destroy(a.c_str()), 0);  // a missing file is fine

    // An empty body writes back as an empty file and no pieces.
    std::string b = id_n(2);
    pc = piece_chain_store_create(b.c_str());
    piece_chain_insert(pc, 0, (const uint8_t*)"ab", 2);
    piece_chain_delete(pc, 0, 2);
    ASSERT_EQ(piece_chain_store_ensure_durable(b.c_str()), 0);
    EXPECT_EQ(pc->piece_count, 0u);
    EXPECT_EQ(read_file(body_path(b)), "");
    piece_chain_store_release(b.c_str());
}

TEST_F(PieceChainStoreTest, IdsThatAreNotNoteIdsNameNoFile)
{
    // An id becomes content/<id>.bin, so "../x" would land on x.bin in the test folder and
    // "../../x" one level above it; both places are checked at the end. The last id is well formed
    // except for its capitals.
    for (const char* bad : {"../../x", "../x", "", "0A1B2C3D-0000-4000-8000-000000000001"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(piece_chain_store_create(bad), nullptr);
        EXPECT_EQ(piece_chain_store_acquire(bad), nullptr);
        // A refused id gives -1, unlike a valid id whose file is missing, which gives 0.
        EXPECT_EQ(piece_chain_store_destroy(bad), -1);
    }
    EXPECT_NE(access(dir.file("x.bin").c_str(), F_OK), 0);
    EXPECT_NE(access((dir.path() + "/../x.bin").c_str(), F_OK), 0);
}

TEST_F(PieceChainStoreTest, ReadsAcrossAChunkBoundaryLoadTwoEntries)
{
    std::string a = id_n(1);
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 7);
    write_file(body_path(a), content);
    PieceChain* pc = piece_chain_store_acquire(a.c_str());
    ASSERT_NE(pc, nullptr);
    uint8_t out[10];
    // The read covers bytes 65531 to 65540, so a boundary at 65536 splits it into five bytes on
    // each side.
    ASSERT_EQ(piece_chain_read(pc, 65531, 10, out), PIECE_CHAIN_OK);
    EXPECT_EQ(std::string((char*)out, 10), content.substr(65531, 10));
    int valid = 0;
    for (auto& c : pc->slot->chunks) valid += c.valid;
    // Only the chunks the read touched are loaded, not the whole 200000-byte file.
    EXPECT_EQ(valid, 2);
    piece_chain_store_release(a.c_str());
}

TEST_F(PieceChainStoreTest, FullDiskKeepsTheOldFileAndRefusesTheEdit)
{
    std::string a = id_n(1);
    PieceChain* pc = piece_chain_store_create(a.c_str());
    piece_chain_insert(pc, 0, (const uint8_t*)"old", 3);
    ASSERT_EQ(piece_chain_store_ensure_durable(a.c_str()), 0);
    // Leaves 10 bytes of insert room, so the 100-byte insert below cannot fit until a write-back
    // has emptied the buffer.
    std::string big(PIECE_CHAIN_STORE_INSERT_BYTES - 10, 'n');
    ASSERT_EQ(piece_chain_insert(pc, 3, (const uint8_t*)big.data(), (uint32_t)big.size()), PIECE_CHAIN_OK);

    // Files may not grow past 1 KiB: the write-back the next insert needs fails.
    struct rlimit old_limit, small = {1024, 1024};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so lowering that would make the restore below fail.
    small.rlim_max = old_limit.rlim_max;
    // By default this signal ends the process; ignored, the oversized write fails with EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    std::string more(100, 'm');
    // Results are kept in variables and checked after the limit is restored, because the limit
    // also covers any file the test program itself writes.
    int rc = piece_chain_insert(pc, 0, (const uint8_t*)more.data(), (uint32_t)more.size());
    int durable = piece_chain_store_ensure_durable(a.c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(rc, PIECE_CHAIN_ERR_IO);
    EXPECT_EQ(durable, -1);
    EXPECT_STREQ(piece_chain_store_last_error(), strerror(EFBIG));
    EXPECT_EQ(read_file(body_path(a)), "old");
    EXPECT_NE(access((body_path(a) + ".tmp").c_str(), F_OK), 0);
    // Still dirty, so the body stays due for writing, and the refused 'm' text is not in it.
    EXPECT_EQ(pc->slot->dirty, 1);
    EXPECT_EQ(body(pc), "old" + big);
    // With room again, the same body is written.
    ASSERT_EQ(piece_chain_store_ensure_durable(a.c_str()), 0);
    EXPECT_EQ(read_file(body_path(a)), "old" + big);
    piece_chain_store_release(a.c_str());
}

TEST_F(PieceChainStoreTest, AWriterKilledMidWriteBackLeavesAWholeBody)
{
    std::string a = id_n(1);
    // The new body is 3145729 bytes, one more than the old, and uses another letter, so a cut or
    // mixed file matches neither.
    const std::string old_body(3u << 20, 'o'), new_body(3u << 20 | 1, 'n');
    PieceChain* pc = piece_chain_store_create(a.c_str());
    ASSERT_EQ(piece_chain_load_flat(pc, (const uint8_t*)old_body.data(), (uint32_t)old_body.size()), PIECE_CHAIN_OK);
    for (int delay_us : {2000, 15000, 40000}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must never leave this loop, or it would carry on running the tests as a second
        // copy. It starts with the new body, so its first write changes the content.
        if (child == 0) {
            for (int i = 0;; i++) {
                const std::string& b = i % 2 ? old_body : new_body;
                piece_chain_load_flat(pc, (const uint8_t*)b.data(), (uint32_t)b.size());
            }
        }
        usleep(delay_us);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting ensures the child is gone before the file is read.
        waitpid(child, &status, 0);
        std::string got = read_file(body_path(a));
        // Either body is right, depending on when the kill fell. Only the size is printed, not
        // megabytes of text.
        EXPECT_TRUE(got == old_body || got == new_body) << "size " << got.size();
    }
    piece_chain_store_release(a.c_str());
}
