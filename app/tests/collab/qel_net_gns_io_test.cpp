// ctest-labels: blobs collab
#include "collab/qel_net_gns.h"

#include "collab/net.h"
#include "collab/net_cache.h"
#include "collab/qel_net_blob.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "core/arena.h"
#include "platform/os/os_sha256.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_status;
void capture_status(const char* text) { g_status = text; }

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // The product repeats every 256 bytes, which divides the chunk size. The i >> 11 term changes
    // every 2048 bytes, so chunk 1 starts with 28 where chunk 0 starts with 0, and chunks out of
    // order are noticed.
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 197 + (i >> 11));
    return v;
}

// What the test hook table heard, and the latch that holds ingest jobs on their threads.
struct JobRecord {
    // Guards hold, which the test thread changes while ingest threads wait on it through cv.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    std::atomic<int> ingests_running{0};
    // This list and ingests have no lock. The finish hooks that fill them must therefore run on
    // the thread that reads them, the one that calls net_io_poll.
    std::vector<std::pair<uint32_t, bool>> uploads;  // correlation id, ok
    std::vector<std::pair<void*, bool>> ingests;      // context, ok
    int32_t encode_len = 0;                           // 0: the upload request is the correlation id
    // Atomic because the wake comes from a job's thread while the test thread is reading the
    // count.
    std::atomic<int> wakes{0};
};
// The hooks are plain function pointers without captures, so they reach the running test's record
// through this global. It must be set before a job starts and stay valid until net_io_shutdown has
// ended the last one.
JobRecord* g_rec;

void release_ingests()
{
    // The flag changes under the mutex, so a job that is just about to wait cannot miss the
    // notification. notify_all is needed because up to sixteen jobs may be held at once.
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->hold = false;
    g_rec->cv.notify_all();
}

const NetAppHook* job_hook()
{
    // Static, because the table stays installed after this function returns. The entries are
    // matched by position, so their order has to follow the members of NetAppHook.
    static const NetAppHook hook = {
        [](uint32_t, uint8_t, const uint8_t*, int32_t) { return NET_OK; },
        [](uint32_t, bool, uint16_t, uint32_t, const char*, const char*) {},
        [](uint32_t, bool) {},
        [] {},
        [](uint8_t* out, int32_t cap, uint32_t correlation, const uint8_t*, void*) -> int32_t {
            // A test sets -1 to act as a request that cannot be encoded. With 0, the request is
            // type byte 114 followed by the four correlation bytes, which is the frame the session
            // test looks for.
            if (g_rec->encode_len != 0) return g_rec->encode_len;
            if (cap < 5) return -1;
            out[0] = 114;
            memcpy(out + 1, &correlation, 4);
            return 5;
        },
        [](uint32_t correlation, void*, bool ok) { g_rec->uploads.push_back({correlation, ok}); },
        [](const char* path, void*) {
            g_rec->ingests_running++;
            std::unique_lock<std::mutex> g(g_rec->mu);
            // Holds the job on its own thread while hold is set, which keeps its slot in the job
            // table occupied. The predicate makes a wait that starts after the release return at
            // once.
            g_rec->cv.wait(g, [] { return !g_rec->hold; });
            // Succeeds only if the blob file is still there when the ingest runs, so a job that
            // deleted its file too early would be reported as failed.
            return exists(path);
        },
        [](void* user, bool ok) { g_rec->ingests.push_back({user, ok}); },
    };
    return &hook;
}

void count_wake() { g_rec->wakes++; }

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        g_rec = &rec_;
        net_gns_testing_reset();
        // The hooks go in before net_io_init, so the record is in place before a job can call it.
        net_app_hook_testing_replace(job_hook());
        g_net_hooks.status_set = capture_status;
        g_status.clear();
        net_blob_init();
        net_io_init();
    }
    void TearDown() override
    {
        // Must come before net_io_shutdown, which waits for running jobs: an ingest still held on
        // the latch would keep it from returning, for example after an assertion ended the test
        // early.
        release_ingests();
        net_io_shutdown();
        net_blob_shutdown();
        net_cache_shutdown();
        net_set_wake(nullptr);
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
        g_net_hooks = {};
        unsetenv("TMPDIR");
    }
    // A blob file of `n` bytes as the receiver would have left it.
    std::string blob_file(int n)
    {
        std::string path = tmp_.file("qvb" + std::to_string(n));
        // One byte more than n, so the file made for 0 is not empty either.
        write_file(path, std::string((size_t)n + 1, 'x'));
        return path;
    }
    void poll_until(const std::function<bool()>& pred)
    {
        // Finished jobs are reported only from net_io_poll, so the test has to keep calling it.
        // The deadline turns a job that never finishes into a failure that prints the last status,
        // instead of a hang.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred() && std::chrono::steady_clock::now() < end) {
            net_io_poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(pred()) << g_status;
    }
    // Sets the session state directly, without a link. That is enough for tests in which submits
    // are refused by role or table space, or in which nothing is sent.
    void be(int role, bool joined, uint32_t conn)
    {
        NetState* st = net_state_get();
        st->role = role;
        st->joined = joined;
        st->connection = conn;
    }
    // Delivers `data` as a blob from the host, the way a participant's session hands it over.
    void deliver_from_host(const uint8_t id[16], const std::vector<uint8_t>& data)
    {
        std::vector<std::vector<uint8_t>> frames;
        auto send = [](const uint8_t* b, int32_t len, void* ctx) {
            ((std::vector<std::vector<uint8_t>>*)ctx)->emplace_back(b, b + len);
            return true;
        };
        ASSERT_TRUE(blob_send(id, NET_BLOB_PURPOSE_ATTACHMENT, data.data(), data.size(), send, &frames, nullptr, 0));
        for (const auto& f : frames) {
            NetRb rb;
            net_rb_init(&rb, f.data() + 1, f.size() - 1);
            // The frames come in under connection 0. END hands the attachment to the job that
            // caches or saves it, so the outcome shows up later, through poll_until.
            ASSERT_TRUE(net_recv_blob_frame(0, &rb, f[0]));
        }
    }
    TempDir tmp_;
    // The cache gets a directory of its own, so a listing of tmp_ shows only received blobs and
    // saved downloads.
    TempDir data_;
    JobRecord rec_;
};

// ---- The job table ------------------------------------------------------------------------------

TEST_F(JobsTest, TheSeventeenthJobIsRefusedAndWhatItWasGivenIsFreed)
{
    // With the latch closed no ingest can finish, so sixteen submits fill the table for certain,
    // however the threads are scheduled.
    rec_.hold = true;
    int ctx[NET_IO_JOBS_MAX + 1];
    std::vector<std::string> paths;
    for (int i = 0; i < NET_IO_JOBS_MAX; i++) {
        paths.push_back(blob_file(i));
        ASSERT_TRUE(net_io_submit_ingest(paths.back().c_str(), &ctx[i])) << i;
    }
    std::string extra = blob_file(99);
    EXPECT_FALSE(net_io_submit_ingest(extra.c_str(), &ctx[NET_IO_JOBS_MAX]));
    EXPECT_FALSE(exists(extra)) << "a refused ingest deletes the blob file it was given";

    // Serving is for hosts. Without this role the submit would be refused for that reason, and the
    // full table would go untested.
    be(NET_ROLE_HOST, false, 0);
    Arena arena = {};
    uint8_t* bytes = (uint8_t*)arena_alloc(&arena, 64);
    const uint8_t id[16] = {7};
    EXPECT_FALSE(net_io_submit_host_serve(5, id, bytes, 64, &arena));
    // The arena passes to the submit even when it is refused, so the caller must neither free it
    // nor use bytes again.
    EXPECT_EQ(arena.begin, nullptr) << "the refused submit took the arena over";

    // Running jobs are never waited on by the poll.
    net_io_poll();
    // The poll returned although sixteen jobs are held, and it reported none of them.
    EXPECT_TRUE(rec_.ingests.empty());
    release_ingests();
    poll_until([&] { return rec_.ingests.size() == NET_IO_JOBS_MAX; });
    // Jobs finish in any order; each context is reported once, with success.
    std::set<void*> reported;
    for (const auto& r : rec_.ingests) {
        EXPECT_TRUE(r.second);
        reported.insert(r.first);
    }
    for (int i = 0; i < NET_IO_JOBS_MAX; i++) {
        EXPECT_EQ(reported.count(&ctx[i]), 1u);
        EXPECT_FALSE(exists(paths[i])) << "the job deletes its blob file";
    }
    // Every slot is free again.
    std::string again = blob_file(100);
    // Reported jobs must give their slots back. The latch is open by now, so this job can finish
    // and TearDown is not held up.
    EXPECT_TRUE(net_io_submit_ingest(again.c_str(), &ctx[0]));
}

TEST_F(JobsTest, RolesAndFileIdsAreCheckedBeforeAnythingStarts)
{
    Arena arena = {};
    uint8_t* bytes = (uint8_t*)arena_alloc(&arena, 16);
    be(NET_ROLE_CLIENT, false, 9);  // still handshaking
    EXPECT_FALSE(net_io_submit_upload(NET_BLOB_PURPOSE_ATTACHMENT, bytes, 16, &arena, nullptr, nullptr));
    EXPECT_EQ(arena.begin, nullptr);

    be(NET_ROLE_CLIENT, true, 9);
    // The refused submit above took the earlier allocation with it, so each attempt needs a new
    // one from the emptied arena.
    bytes = (uint8_t*)arena_alloc(&arena, 16);
    rec_.encode_len = -1;  // the request does not fit
    EXPECT_FALSE(net_io_submit_upload(NET_BLOB_PURPOSE_ATTACHMENT, bytes, 16, &arena, nullptr, nullptr));
    EXPECT_EQ(arena.begin, nullptr);

    bytes = (uint8_t*)arena_alloc(&arena, 16);
    const uint8_t id[16] = {1};
    EXPECT_FALSE(net_io_submit_host_serve(3, id, bytes, 16, &arena)) << "a participant serves nothing";

    const uint8_t sha[32] = {};
    struct Case {
        const char* name;
        const char* id;
        bool ok;
    };
    // The second id spells its digits in upper case and without dashes, and ends in EE where the
    // first ends in ef. Were they equal, it would be refused as registered twice and not tested
    // for its form. In the third, the dash separates the two digits of one byte.
    const Case cases[] = {
        {"usual grouping", "0123abcd-4567-89ef-0123-456789abcdef", true},
        {"upper case, no dashes", "0123ABCD456789EF0123456789ABCDEE", true},
        {"dash inside a byte", "0123abc-d4567-89ef-0123-456789abcdef", false},
        {"too short", "0123abcd-4567-89ef-0123-456789abcd", false},
        {"not hexadecimal", "0123abcd-4567-89ef-0123-456789abcdeg", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net_io_register_download(c.id, tmp_.file("out").c_str(), sha), c.ok);
        EXPECT_EQ(net_io_download_registered(c.id), c.ok);
    }
    EXPECT_FALSE(net_io_register_download(cases[0].id, "/elsewhere", sha)) << "an id registered twice";
    EXPECT_FALSE(net_io_download_registered(nullptr));
    net_io_downloads_clear();
    // Clearing also matters for the last check: with no id registered any more, only the host role
    // can be the reason for that refusal.
    EXPECT_FALSE(net_io_download_registered(cases[0].id));

    be(NET_ROLE_HOST, false, 0);
    EXPECT_FALSE(net_io_register_download(cases[1].id, "/x", sha)) << "only a participant expects downloads";
}

// ---- Attachments that reach a participant ------------------------------------------------------

TEST_F(JobsTest, AnAttachmentFromTheHostIsCachedAndSavedWhereItWasAsked)
{
    be(NET_ROLE_CLIENT, true, 9);
    ASSERT_TRUE(net_cache_init(data_.path().c_str()));
    // The five token bytes name the session's cache folder, 0102030405 in the path built below.
    // The file inside it is named after the digest of its contents.
    const uint8_t token[5] = {1, 2, 3, 4, 5};
    net_cache_bind_session(token);
    std::vector<uint8_t> data = pattern(3 * NET_BLOB_CHUNK_MAX + 11);
    uint8_t digest[32];
    ASSERT_TRUE(os_sha256(data.data(), data.size(), digest));

    // No download waits for it: cached only.
    const uint8_t id_a[16] = {0xA1, 2};
    deliver_from_host(id_a, data);
    // Checked before any poll: this text is set while END is handled, and the caching itself is
    // left to a job.
    EXPECT_EQ(g_status, "attachment received (" + std::to_string(data.size()) + " bytes), saving...");
    poll_until([&] { return g_status.rfind("attachment cached", 0) == 0; });
    EXPECT_EQ(g_status, "attachment cached (" + std::to_string(data.size()) + " bytes)");
    char hex[65];
    // Each call writes two digits and a terminating zero, which the next call overwrites. 32 bytes
    // thus fill 64 characters plus the final zero, hence hex[65].
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string cached = std::string(net_cache_dir()) + "/0102030405/" + hex + ".bin";
    // Compared inside EXPECT_TRUE so that a mismatch does not print 172043 bytes of binary data.
    EXPECT_TRUE(read_file(cached) == std::string(data.begin(), data.end())) << "the cached file differs";

    struct Case {
        const char* name;
        std::string path;
        std::string status;
    };
    const Case cases[] = {
        {"a registered path", tmp_.file("saved.bin"), "downloaded " + tmp_.file("saved.bin")},
        {"a folder that does not exist", tmp_.file("nope/saved.bin"), "download failed (write error)"},
    };
    uint8_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t id[16] = {0xB0, ++n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
        char file_id[40];
        // Spells the same sixteen bytes as id, B0, n, zeros and FF, in grouped form. The match
        // between the arriving blob and its registration depends on the two agreeing.
        snprintf(file_id, sizeof file_id, "b0%02x0000-0000-0000-0000-0000000000ff", n);
        ASSERT_TRUE(net_io_register_download(file_id, c.path.c_str(), digest));
        g_status.clear();
        deliver_from_host(id, data);
        // The prefix "down" matches both "downloaded" and "download failed", so the wait ends on
        // either outcome, while the earlier "attachment received" text does not end it.
        poll_until([&] { return g_status.rfind("down", 0) == 0; });
        EXPECT_EQ(g_status, c.status);
        EXPECT_FALSE(net_io_download_registered(file_id)) << "reported downloads are freed, whatever the outcome";
        if (c.status.rfind("downloaded", 0) == 0)
            EXPECT_TRUE(read_file(c.path) == std::string(data.begin(), data.end())) << "the saved file differs";
    }
    for (const std::string& f : dir_file_names(tmp_.path()))
        EXPECT_EQ(f.rfind("qvb", 0), std::string::npos) << "a received blob file stayed: " << f;
}

TEST_F(JobsTest, AFinishedJobWakesAWaitingFrameLoop)
{
    net_set_wake(count_wake);
    int ctx = 0;
    std::string path = blob_file(1);
    ASSERT_TRUE(net_io_submit_ingest(path.c_str(), &ctx));
    // No poll here: the idle loop sleeps until something wakes it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rec_.wakes.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(rec_.wakes.load(), 1);
    // A single poll has to be enough. The wake must therefore come after the job's result is
    // ready, or a frame loop that polls once per wake would go back to sleep without reporting it.
    net_io_poll();
    ASSERT_EQ(rec_.ingests.size(), 1u);
    EXPECT_EQ(rec_.ingests[0].first, &ctx);
}

// ---- An upload over a real link -----------------------------------------------------------------

class JobsSessionTest : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        g_rec = &rec_;
        net_app_hook_testing_replace(job_hook());
        net_io_init();
    }
    void TearDown() override
    {
        // Jobs send on the session's link, so they are stopped before the base fixture takes the
        // link down. Blob storage is shut down after both.
        net_io_shutdown();
        NetRealSessionTest::TearDown();
        net_blob_shutdown();
        unsetenv("TMPDIR");
    }
    TempDir tmp_;
    JobRecord rec_;
};

TEST_F(JobsSessionTest, AnUploadSendsItsBlobThenItsRequestOnTheLink)
{
    NetRawPeer host;
    join_raw_host(host);
    std::vector<uint8_t> data = pattern(2 * NET_BLOB_CHUNK_MAX + 5);
    Arena arena = {};
    uint8_t* bytes = (uint8_t*)arena_alloc(&arena, data.size());
    // A copy, because the submit takes the arena over. The original stays behind for the
    // comparison with what the host received.
    memcpy(bytes, data.data(), data.size());
    uint32_t correlation = 0;
    ASSERT_TRUE(net_io_submit_upload(NET_BLOB_PURPOSE_ATTACHMENT, bytes, data.size(), &arena, nullptr, &correlation));
    EXPECT_NE(correlation, 0u);
    ASSERT_TRUE(pump_until({&host}, [&] {
        // The poll runs inside the condition because pumping the session alone would never report
        // the finished upload. Both parts are awaited, since the host's frame and the local report
        // may come in either order.
        net_io_poll();
        return host.has(114) && !rec_.uploads.empty();
    }));
    EXPECT_EQ(rec_.uploads[0], std::make_pair(correlation, true));
    // BEGIN, CHUNKs with the bytes in order, END, and the request last.
    std::vector<uint8_t> got;
    std::vector<uint8_t> kinds;
    for (const NetFrame& f : host.inbox) {
        // Drops the other session messages in the inbox and keeps BEGIN to END and the request
        // 114. What is left must start with BEGIN and end with END and then the request, so the
        // host has the whole blob when the request arrives.
        if (f.empty() || (f[0] != 114 && (f[0] < NET_MSG_BLOB_BEGIN || f[0] > NET_MSG_BLOB_END))) continue;
        kinds.push_back(f[0]);
        if (f[0] == NET_MSG_BLOB_CHUNK) got.insert(got.end(), f.begin() + NET_BLOB_CHUNK_HEADER_BYTES, f.end());
    }
    // Has to stop the test when it fails, because the size() - 2 index below would wrap around on
    // a shorter list.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), NET_MSG_BLOB_BEGIN);
    EXPECT_EQ(kinds[kinds.size() - 2], NET_MSG_BLOB_END);
    EXPECT_EQ(kinds.back(), 114);
    EXPECT_TRUE(got == data) << "the chunks do not carry the bytes in order";
}

TEST_F(JobsSessionTest, ShutdownEndsAHeldUploadWithoutAReport)
{
    NetRawPeer host;
    join_raw_host(host);
    NetSim sim = {};
    sim.rate_limit = 64 * 1024;  // far below what the upload queues: the bulk send waits
    net_sim_apply(&sim);
    const size_t n = 32u * 1024 * 1024;
    Arena arena = {};
    uint8_t* bytes = (uint8_t*)arena_alloc(&arena, n);
    memset(bytes, 0x5A, n);
    ASSERT_TRUE(net_io_submit_upload(NET_BLOB_PURPOSE_ATTACHMENT, bytes, n, &arena, nullptr, nullptr));
    auto queued = [] { return net_conn_queued_bytes(net_state_get()->connection); };
    // More than 1 MiB waiting on the link shows that the job is in the middle of sending, with
    // most of the 32 MiB still to go. The pause after it gives the job time to reach its wait for
    // room.
    ASSERT_TRUE(pump_until({&host}, [&] { return queued() > 1024 * 1024; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The fixture holds the session clock still: the bulk send's own give-up can never come, so
    // only the stop flag can end the held send and let the shutdown return.
    net_io_shutdown();
    // A poll after the shutdown must find nothing to report: the stopped upload is dropped and not
    // announced as a failure.
    net_io_poll();
    EXPECT_TRUE(rec_.uploads.empty());
    net_io_init();  // TearDown shuts it down once more
}

}  // namespace
