// ctest-labels: netqueries collab
// Recordings of a job's frames: growth in the job's arena, the 16 MiB bound, and the replay to
// one connection through the loopback session.
#include "collab/net_query.h"
#include "model/serve_frames.h"
#include "support/net_loopback.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

// Captures frames into one recording and compares what a replay sends through the loopback session
// with what went in. SetUp installs the loopback as host and lends the recording the fixture's
// arena, so the recorded bytes last until TearDown frees it. capture() tells whether a frame was
// taken, and replayed() returns the bytes that one replay sent. The tests cover order, growth, the
// size bound, the refusal after an overflow and the stops on misuse.
class ServeFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_loop_install(NET_ROLE_HOST);
        rec.arena = &arena;
    }
    void TearDown() override
    {
        arena_free(&arena);
        net_loop_remove();
    }
    bool capture(const Frame& f) { return serve_frames_capture(f.data(), (uint32_t)f.size(), &rec); }
    std::vector<Frame> replayed(uint32_t conn)
    {
        // Without the clear, frames sent by an earlier replay in the same test would be counted
        // again.
        g_net_loop.frames.clear();
        serve_frames_replay(&rec, conn);
        std::vector<Frame> out;
        for (const NetLoopFrame& f : g_net_loop.frames) {
            EXPECT_EQ(f.conn, conn);
            out.push_back(f.bytes);
        }
        return out;
    }
    Arena arena = {};
    ServeFrames rec = {};
};

// A query stream's frames: begin (status 0, echo "ab"), two chunks, end.
std::vector<Frame> stream_frames()
{
    return {
        {NET_MSG_QUERY_BEGIN, 3, 9, 0, 0, 0, 0, 2, 0, 'a', 'b'},
        {NET_MSG_QUERY_ROWS, 3, 9, 0, 0, 0, 1, 0, 2, 0, 'x', 'y'},
        {NET_MSG_QUERY_ROWS, 3, 9, 0, 0, 0, 1, 0, 1, 0, 'z'},
        {NET_MSG_QUERY_END, 3, 9, 0, 0, 0, 2, 0, 0, 0},
    };
}

TEST_F(ServeFramesTest, ReplaySendsTheRecordedFramesInOrderToTheConnection)
{
    EXPECT_TRUE(replayed(6).empty()) << "an empty recording sends nothing";
    for (const Frame& f : stream_frames()) ASSERT_TRUE(capture(f));
    EXPECT_EQ(rec.records, 4);
    EXPECT_EQ(replayed(6), stream_frames());
    // A failed send stops the replay there: no later frame is tried.
    static int tries;
    // The hook captures nothing, so the counter it shares with the test is static and needs a
    // reset for a repeated run.
    tries = 0;
    // The first send succeeds (1 < 2) and the second fails, so four recorded frames give two
    // tries.
    g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t*, uint32_t) { return ++tries < 2; };
    serve_frames_replay(&rec, 6);
    EXPECT_EQ(tries, 2);
}

TEST_F(ServeFramesTest, BufferDoublesFromSixteenKibibytesKeepingEarlierRecords)
{
    Frame a(100, 0xA1);
    ASSERT_TRUE(capture(a));
    EXPECT_EQ(rec.cap, 16384);
    // Each record takes 4 bytes besides its frame: 104 for the first, then 16,276 + 4 here, which
    // makes 16,384.
    Frame b(16384 - 104 - 4, 0xB2);  // fills the first buffer exactly
    ASSERT_TRUE(capture(b));
    EXPECT_EQ(rec.len, 16384);
    EXPECT_EQ(rec.cap, 16384);
    Frame c(1, 0xC3);  // 16,389 bytes: the next size up
    ASSERT_TRUE(capture(c));
    EXPECT_EQ(rec.cap, 32768);
    EXPECT_EQ(replayed(2), (std::vector<Frame>{a, b, c}));
}

TEST_F(ServeFramesTest, SixteenMebibyteRecordingArrivesWholeAndOneByteMoreOverflows)
{
    // 255 frames of 65,536 bytes and one that makes the recording exactly 16 MiB.
    std::vector<Frame> frames;
    for (int i = 0; i < 255; i++) frames.push_back(Frame(NET_MSG_BUF_MAX, (uint8_t)i));
    // The 255 records take 65,540 bytes each, 16,712,700 together; this frame of 64,512 bytes plus
    // 4 fills the rest.
    frames.push_back(Frame(SERVE_FRAMES_MAX - 255 * (NET_MSG_BUF_MAX + 4) - 4, 0xEE));
    for (const Frame& f : frames) ASSERT_TRUE(capture(f));
    EXPECT_EQ(rec.len, SERVE_FRAMES_MAX);
    EXPECT_EQ(rec.overflow, 0);
    EXPECT_TRUE(replayed(3) == frames);

    EXPECT_FALSE(capture(Frame(1, 1)));
    EXPECT_EQ(rec.overflow, 1);
    EXPECT_FALSE(capture(Frame(1, 1))) << "once overflowed, always";
    EXPECT_TRUE(replayed(3).empty()) << "not a query stream: nothing to refuse";
}

TEST_F(ServeFramesTest, OverflowedQueryStreamReplaysItsBeginAsARefusal)
{
    for (const Frame& f : stream_frames()) ASSERT_TRUE(capture(f));
    Frame big(NET_MSG_BUF_MAX, 7);
    // The stream takes 60 bytes, so 255 big frames still fit and the 256th ends the loop.
    while (capture(big)) {
    }
    ASSERT_EQ(rec.overflow, 1);
    Frame refusal = stream_frames()[0];
    // Only the status byte differs from the recorded begin; its echo stays, and no rows or end
    // follow.
    refusal[NET_QUERY_BEGIN_STATUS_AT] = NET_QUERY_STATUS_REFUSED;
    EXPECT_EQ(replayed(5), (std::vector<Frame>{refusal}));
}

TEST_F(ServeFramesTest, ProgrammingErrorsStop)
{
    uint8_t b = 1;
    // EXPECT_DEATH runs its statement in a child process, so rec is unchanged here afterwards.
    EXPECT_DEATH(serve_frames_capture(nullptr, 1, &rec), "msg NULL");
    EXPECT_DEATH(serve_frames_capture(&b, 0, &rec), "len must be positive");
    EXPECT_DEATH(serve_frames_capture(&b, NET_MSG_BUF_MAX + 1, &rec), "exceeds NET_MSG_BUF_MAX");
    ServeFrames no_arena = {};
    EXPECT_DEATH(serve_frames_capture(&b, 1, &no_arena), "arena unset");
    EXPECT_DEATH(serve_frames_replay(&rec, 0), "conn 0");
    // Bookkeeping that does not add up.
    ASSERT_TRUE(capture(Frame(8, 1)));
    rec.records = 0;
    EXPECT_DEATH(serve_frames_replay(&rec, 1), "more records than were captured");
    rec.records = 1;
    // The count is right again, but len now claims two bytes past the single 12-byte record.
    rec.len += 2;
    EXPECT_DEATH(serve_frames_replay(&rec, 1), "trailing bytes");
}

}  // namespace
