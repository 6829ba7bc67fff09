// ctest-labels: session collab
#include "collab/net_cache.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

const uint8_t TOKEN_A[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
const uint8_t TOKEN_B[5] = {0xAB, 0xCD, 0xEF, 0x00, 0x11};

// Sorts the names because readdir gives no fixed order and the tests compare against literal
// lists. Names that start with a dot are skipped, and a folder that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string hex_of(const uint8_t digest[32])
{
    // 64 digits plus the terminator. Each snprintf writes two digits and a NUL that the next one
    // overwrites; the last, at i = 31, fills h[62] to h[64].
    char h[65];
    for (int i = 0; i < 32; i++) snprintf(h + 2 * i, 3, "%02x", digest[i]);
    return h;
}

// A sparse file of `size` bytes written `age_s` seconds ago: the trim counts sizes, not blocks.
void make_cached(const std::string& path, int64_t size, int age_s)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // goes on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age_s;
    t[1] = t[0];
    // The times are set last, since the ftruncate above would otherwise leave the file with the
    // current time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The cache is state of the whole process, so each test shuts it down before and after itself.
// cache() only builds the path; net_cache_init or the test makes the folder.
struct NetCache : ::testing::Test {
    TempDir dir;
    void SetUp() override { net_cache_shutdown(); }
    void TearDown() override { net_cache_shutdown(); }
    std::string cache() const { return dir.path() + "/net_cache"; }
};

}  // namespace

TEST_F(NetCache, FolderSitsInTheDataDirectoryWithoutADoubledSeparator)
{
    ASSERT_TRUE(net_cache_init((dir.path() + "//").c_str()));
    EXPECT_EQ(std::string(net_cache_dir()), cache());
    struct stat st;
    EXPECT_EQ(stat(cache().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    net_cache_shutdown();
    EXPECT_FALSE(net_cache_init(""));
    // A regular file in the middle of the path makes the folder impossible to create whatever the
    // permissions, so the check also holds when the tests run as root.
    write_file(dir.file("plain"), "x");
    EXPECT_FALSE(net_cache_init((dir.path() + "/plain/sub").c_str()));  // cannot be made
}

TEST_F(NetCache, PutsNeedABoundSessionAndStoreTheBytesUnderTheDigest)
{
    ASSERT_TRUE(net_cache_init(dir.path().c_str()));
    uint8_t digest[32];
    for (int i = 0; i < 32; i++) digest[i] = (uint8_t)(i * 7);
    char err[128] = "";
    EXPECT_FALSE(net_cache_put(digest, "abc", 3, err, sizeof err));
    EXPECT_STREQ(err, "cache put: no session bound");
    const uint8_t zero[5] = {0};
    net_cache_bind_session(zero);
    EXPECT_FALSE(net_cache_put(digest, "abc", 3, err, sizeof err));
    EXPECT_STREQ(err, "cache put: no session bound");

    net_cache_bind_session(TOKEN_A);
    // A null pointer is refused only together with a size; the null with size 0 further down is a
    // valid empty blob.
    EXPECT_FALSE(net_cache_put(digest, nullptr, 3, err, sizeof err));
    EXPECT_STREQ(err, "cache put: null arg");
    ASSERT_TRUE(net_cache_put(digest, "abc", 3, err, sizeof err)) << err;
    // The folder is named by the session token: five bytes written as ten lowercase hex digits.
    const std::string folder = cache() + "/0123456789";
    EXPECT_EQ(read_file(folder + "/" + hex_of(digest) + ".bin"), "abc");
    // One flipped bit makes a second digest, so the empty blob lands beside "abc" and the folder
    // ends with two files.
    digest[0] ^= 1;
    ASSERT_TRUE(net_cache_put(digest, nullptr, 0, err, sizeof err)) << err;  // an empty blob
    EXPECT_EQ(read_file(folder + "/" + hex_of(digest) + ".bin"), "");
    EXPECT_EQ(names_in(folder).size(), 2u);  // no temporary file left behind

    net_cache_unbind_session();
    EXPECT_FALSE(net_cache_put(digest, "abc", 3, err, sizeof err));
}

TEST_F(NetCache, EightThreadsPuttingOneDigestLeaveOneWholeFile)
{
    ASSERT_TRUE(net_cache_init(dir.path().c_str()));
    net_cache_bind_session(TOKEN_B);
    uint8_t digest[32] = {0xEE};
    std::string blob(3 << 20, '\0');
    // The low byte of i * 131 repeats every 256 bytes; adding i >> 12 shifts the pattern at each 4
    // KiB, so a page written at its neighbour's place shows up.
    for (size_t i = 0; i < blob.size(); i++) blob[i] = (char)(i * 131 + (i >> 12));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            char err[128];
            // Each true result adds one, so 8 threads with 4 puts must reach 32. The error buffer
            // belongs to the thread.
            for (int i = 0; i < 4; i++) ok += net_cache_put(digest, blob.data(), blob.size(), err, sizeof err);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 32);
    const std::string folder = cache() + "/abcdef0011";
    ASSERT_EQ(names_in(folder), std::vector<std::string>{hex_of(digest) + ".bin"});
    EXPECT_TRUE(read_file(folder + "/" + hex_of(digest) + ".bin") == blob);
}

TEST_F(NetCache, TrimDeletesTheOldestFilesOfEverySessionDownTo256MiB)
{
    ASSERT_TRUE(net_cache_init(dir.path().c_str()));
    const std::string a = cache() + "/0000000001", b = cache() + "/0000000002";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    const int64_t MiB = 1 << 20;
    // 300 MiB, ages interleaved over the two sessions; oldest first: a1 b1 a2 b2 ...
    make_cached(a + "/a1.bin", 20 * MiB, 600);
    make_cached(b + "/b1.bin", 20 * MiB, 500);
    make_cached(a + "/a2.bin", 10 * MiB, 400);
    make_cached(b + "/b2.bin", 100 * MiB, 300);
    make_cached(a + "/a3.bin", 150 * MiB, 200);
    make_cached(a + "/note.txt", 400 * MiB, 900);  // not a cached blob: neither counted nor deleted
    net_cache_bind_session(TOKEN_A);
    uint8_t digest[32] = {1};
    char err[128];
    // This put runs the trim. Without a1 280 MiB remain, without b1 260 MiB, both still over the
    // limit; removing a2 gives 250 MiB and the trim stops before b2.
    ASSERT_TRUE(net_cache_put(digest, "x", 1, err, sizeof err)) << err;
    // 300 MiB + 1 byte: the three oldest (50 MiB) go, leaving 250 MiB + 1 byte.
    EXPECT_EQ(names_in(a), (std::vector<std::string>{"a3.bin", "note.txt"}));
    EXPECT_EQ(names_in(b), (std::vector<std::string>{"b2.bin"}));
    EXPECT_EQ(names_in(cache() + "/0123456789"), std::vector<std::string>{hex_of(digest) + ".bin"});
}

TEST_F(NetCache, StartUpSweepsInterruptedWritesOfSessionFoldersOnly)
{
    // The folders are laid out by hand before net_cache_init, because the sweep under test runs
    // inside that call.
    ASSERT_EQ(mkdir(cache().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache() + "/0000000001").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache() + "/.hidden").c_str(), 0700), 0);
    write_file(cache() + "/0000000001/aa.bin.tmp", "half");
    write_file(cache() + "/0000000001/bb.bin.Xy12ab.tmp", "half");
    write_file(cache() + "/0000000001/cc.bin", "whole");
    write_file(cache() + "/.hidden/dd.bin.tmp", "kept");
    write_file(cache() + "/top.tmp", "kept");
    ASSERT_TRUE(net_cache_init(dir.path().c_str()));
    EXPECT_EQ(names_in(cache() + "/0000000001"), std::vector<std::string>{"cc.bin"});
    EXPECT_EQ(names_in(cache() + "/.hidden"), std::vector<std::string>{"dd.bin.tmp"});
    EXPECT_EQ(read_file(cache() + "/top.tmp"), "kept");
}
