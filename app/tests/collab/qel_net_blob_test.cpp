// ctest-labels: blobs collab sessionjoin
#include "collab/qel_net_blob.h"
#include "collab/qel_net_blob_testing.h"

#include "collab/net.h"
#include "core/arena.h"
#include "platform/os/os_sha256.h"
#include "support/fuzz_rng.h"
#include "support/net_blob_fuzz.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Receiver results that no return value carries come back through this string: net_recv_blob_frame
// reports a parked, rejected or malformed blob by calling the status hook. Delivery is a direct
// call, so a test may read the text as soon as deliver returns. Each report overwrites the last
// one, so it has to be checked before the next frame goes in.
std::string g_status;
void capture_status(const char* text) { g_status = text; }

// Frames a sender produced, fed to the receiver as they would arrive on one connection.
struct Wire {
    std::vector<std::vector<uint8_t>> frames;
    int fail_at = -1;  // the index of the send that fails, -1 for none
};

bool wire_send(const uint8_t* bytes, int32_t len, void* context)
{
    Wire* w = (Wire*)context;
    // The count is compared before the frame is stored, so it is the index of the send in
    // progress. With fail_at 2, sends 0 and 1 are stored and the third is refused, which leaves
    // frames.size() equal to fail_at. The default -1 matches no count.
    if ((int)w->frames.size() == w->fail_at) return false;
    w->frames.emplace_back(bytes, bytes + len);
    return true;
}

// Splits off the leading type byte and hands the remainder to the receiver as a reader. The
// assertion only proves that the type was recognised: a malformed or rejected blob frame also
// returns true, so callers must look at g_status to learn the outcome.
void deliver(uint32_t conn, const std::vector<uint8_t>& frame)
{
    NetRb rb;
    net_rb_init(&rb, frame.data() + 1, frame.size() - 1);
    ASSERT_TRUE(net_recv_blob_frame(conn, &rb, frame[0]));
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // 131 is odd, so the product alone repeats every 256 bytes, and the chunk size 57344 is a
    // multiple of 256: every chunk would look alike. The i >> 9 term shifts each 512-byte run, so
    // chunk 0 starts with 0, chunk 1 with 112 and chunk 2 with 224, and swapped chunks show up in
    // a comparison.
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + (i >> 9));
    return v;
}

class BlobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("TMPDIR");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. had_tmp_ keeps an unset variable apart from an empty one, so TearDown can put
        // back exactly what was there.
        old_tmp_ = old ? old : "";
        had_tmp_ = old != nullptr;
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        g_net_hooks.status_set = capture_status;
        g_status.clear();
        // The free-space figure is process-wide. Setting it to -1 at both ends of a test keeps a
        // figure chosen by one test from deciding whether the next one's blobs are accepted.
        net_blob_testing_set_free_bytes(-1);
        net_blob_init();
    }
    void TearDown() override
    {
        // Runs first, while the temporary directory still exists, because shutdown deletes the
        // files of receiving and parked blobs. tmp_ itself goes only when the fixture object is
        // destroyed, after TearDown.
        net_blob_shutdown();
        net_blob_testing_set_free_bytes(-1);
        g_net_hooks.status_set = nullptr;
        // Only the slot-share test installs a role. Left in place it would apply the host's limit
        // of two slots per connection to later tests, and the one that fills four slots from a
        // single connection would fail.
        g_net_hooks.role = nullptr;
        if (had_tmp_)
            setenv("TMPDIR", old_tmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Lists the whole directory, so it counts files a test wrote through tmp_.file() as well as
    // those the receiver created.
    std::vector<std::string> temp_files() const { return dir_file_names(tmp_.path()); }

    TempDir tmp_;
    std::string old_tmp_;
    bool had_tmp_ = false;
};

const uint8_t ID_A[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t ID_B[16] = {0xAA};

// Announced digest for blobs begun by hand. No test brings such a blob to its full size, so the
// digest is not what decides any of their results.
uint8_t ZERO_SHA[32] = {};

// Ids differ in byte 0, so n from 0 to 255 gives distinct ids. The returned vector is a temporary:
// id_n(i).data() is valid only until the end of the statement that passes it.
std::vector<uint8_t> id_n(int n)
{
    std::vector<uint8_t> id(16, 0);
    id[0] = (uint8_t)n;
    id[15] = 0x5A;
    return id;
}

// ---- Sending and receiving whole blobs --------------------------------------------------------

TEST_F(BlobTest, BlobsOfEverySizeArriveByteExactWithTheirDigest)
{
    struct Case {
        const char* name;
        size_t size;
        // Size divided by the chunk size of 57344, rounded up: 200000 / 57344 is about 3.5, so 4
        // chunks. An empty blob has none and travels as BEGIN and END alone, which is why the
        // frame count checked below is chunks + 2.
        size_t chunks;
    } cases[] = {
        {"empty", 0, 0},
        {"one byte", 1, 1},
        {"exactly one chunk", NET_BLOB_CHUNK_MAX, 1},
        {"one byte into a second chunk", NET_BLOB_CHUNK_MAX + 1, 2},
        {"several chunks", 200000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = pattern(c.size);
        Wire w;
        char err[128] = "";
        ASSERT_TRUE(blob_send(ID_A, NET_BLOB_PURPOSE_DATA_FILE, data.data(), data.size(), wire_send, &w, err, sizeof err))
            << err;
        ASSERT_EQ(w.frames.size(), c.chunks + 2);
        EXPECT_EQ(w.frames.front().size(), (size_t)NET_BLOB_BEGIN_BYTES);
        EXPECT_EQ(w.frames.back().size(), (size_t)NET_BLOB_END_BYTES);
        for (const auto& f : w.frames) deliver(7, f);
        EXPECT_EQ(g_status, "blob pending kind=1 size=" + std::to_string(c.size));

        uint8_t purpose = 0;
        char path[NET_BLOB_PATH_CAP];
        // A starting value that no case expects, so the empty blob cannot pass merely because the
        // size was left unwritten.
        uint64_t size = 99;
        uint8_t sha[32];
        // A successful find removes the entry and passes the file to the caller, who must delete
        // it. That is why the test calls remove(path) itself and why the second find with the same
        // connection and id has to fail.
        ASSERT_TRUE(blob_pending_find(7, ID_A, &purpose, path, sizeof path, &size, sha));
        EXPECT_EQ(purpose, NET_BLOB_PURPOSE_DATA_FILE);
        EXPECT_EQ(size, c.size);
        std::string got = read_file(path);
        EXPECT_EQ(got, std::string(data.begin(), data.end()));
        uint8_t want[32];
        ASSERT_TRUE(os_sha256(data.data(), data.size(), want));
        EXPECT_EQ(memcmp(sha, want, 32), 0);
        // The receiver's files start with "qvb" inside TMPDIR. Other tests use this prefix to
        // recognise received files that were left behind.
        EXPECT_EQ(strncmp(strrchr(path, '/') + 1, "qvb", 3), 0);
        remove(path);
        EXPECT_FALSE(blob_pending_find(7, ID_A, &purpose, path, sizeof path, &size, sha)) << "handed over once";
    }
}

TEST_F(BlobTest, SenderStopsAtTheFirstFrameThatCannotBeSent)
{
    // Three full chunks make five sends: index 0 is BEGIN, 1 to 3 are the chunks with seq 0 to 2,
    // and 4 is END. The send index is thus one ahead of the seq, and failing at 2 reports seq 1.
    std::vector<uint8_t> data = pattern(3 * NET_BLOB_CHUNK_MAX);
    struct Case {
        int fail_at;
        const char* text;
    } cases[] = {
        {0, "blob_send: send begin failed"},
        {2, "blob_send: send chunk (seq 1) failed"},
        {4, "blob_send: send end failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Wire w;
        w.fail_at = c.fail_at;
        char err[128] = "";
        EXPECT_FALSE(blob_send(ID_A, 1, data.data(), data.size(), wire_send, &w, err, sizeof err));
        EXPECT_STREQ(err, c.text);
        // Nothing is sent after the failed frame, so the receiver is left with a prefix of the
        // blob and no END.
        EXPECT_EQ(w.frames.size(), (size_t)c.fail_at);
    }
    char err[128] = "";
    Wire w;
    EXPECT_FALSE(blob_send(ID_A, 1, nullptr, 1, wire_send, &w, err, sizeof err));
    EXPECT_STREQ(err, "blob_send: null data with total>0");
    // The buffer holds only three chunks, far less than the size claimed here. The cap of 64 GiB
    // must therefore be checked before any data is read, and the empty wire afterwards shows that
    // not even BEGIN went out.
    EXPECT_FALSE(blob_send(ID_A, 1, data.data(), NET_BLOB_TOTAL_MAX + 1, wire_send, &w, err, sizeof err));
    EXPECT_STREQ(err, "blob_send: total_bytes 68719476737 exceeds cap 68719476736");
    EXPECT_TRUE(w.frames.empty());
}

// ---- Refusals at the receiver -----------------------------------------------------------------

TEST_F(BlobTest, ChunkOutOfOrderDropsTheBlobAndItsEndIsUnknown)
{
    std::vector<uint8_t> data = pattern(4 * NET_BLOB_CHUNK_MAX);
    Wire w;
    ASSERT_TRUE(blob_send(ID_A, 1, data.data(), data.size(), wire_send, &w, nullptr, 0));
    deliver(1, w.frames[0]);  // BEGIN
    deliver(1, w.frames[1]);  // 0
    deliver(1, w.frames[2]);  // 1
    // frames[0] is BEGIN, so frames[4] carries seq 3. Seq 2 was skipped, and since the last
    // accepted seq is 1, only 2 would be taken next.
    deliver(1, w.frames[4]);  // 3
    EXPECT_EQ(g_status, "blob chunk rejected: blob_chunk: out-of-order seq 3 (last 1)");
    EXPECT_TRUE(temp_files().empty()) << "the dropped blob's file is deleted";
    // The frame handler gave up the slot when it rejected the chunk, so the sender's END, still on
    // its way in a real transfer, finds no blob and must fail without parking anything.
    deliver(1, w.frames.back());
    EXPECT_EQ(g_status, "blob end failed: blob_end: unknown blob_id");
}

TEST_F(BlobTest, ReceiverRefusalsLeaveNoSlotAndNoFile)
{
    char err[128];
    uint8_t data[16] = {};
    // The first chunk must be 0; a repeat of the last is out of order.
    ASSERT_TRUE(blob_begin(1, ID_A, 1, 10, ZERO_SHA, err, sizeof err)) << err;
    // Called directly, blob_chunk refuses without giving up the slot: seq 0 is accepted right
    // after this. Dropping the blob on a refusal happens when the chunk comes through
    // net_recv_blob_frame, as the test above shows.
    EXPECT_FALSE(blob_chunk(1, ID_A, 1, data, 4, err, sizeof err));
    EXPECT_STREQ(err, "blob_chunk: first seq must be 0, got 1");
    ASSERT_TRUE(blob_chunk(1, ID_A, 0, data, 4, err, sizeof err));
    EXPECT_FALSE(blob_chunk(1, ID_A, 0, data, 4, err, sizeof err));
    EXPECT_STREQ(err, "blob_chunk: out-of-order seq 0 (last 0)");
    // Past the total.
    EXPECT_FALSE(blob_chunk(1, ID_A, 1, data, 7, err, sizeof err));
    // 4 bytes are stored and 7 more would make 11 against the announced 10. The refused bytes do
    // not count: END still reports 4 of 10.
    EXPECT_STREQ(err, "blob_chunk: overflow (11 > 10)");
    // The buffer has 16 bytes, so the length must be refused before the data is touched. The
    // message also shows that the chunk cap is tested ahead of the overflow of the total.
    EXPECT_FALSE(blob_chunk(1, ID_A, 1, data, NET_BLOB_CHUNK_MAX + 1, err, sizeof err));
    EXPECT_STREQ(err, "blob_chunk: bad len 57345 (cap 57344)");
    // Another connection cannot write into it, nor end it.
    EXPECT_FALSE(blob_chunk(2, ID_A, 1, data, 2, err, sizeof err));
    // A slot is found by connection and id together, so connection 2 gets the same answer as for
    // an id that was never begun.
    EXPECT_STREQ(err, "blob_chunk: unknown blob_id");
    // A short blob at END is deleted.
    char path[NET_BLOB_PATH_CAP];
    uint64_t size = 0;
    // A failed END gives up the slot as well as the file. The begin that follows relies on this:
    // it reuses the same connection and id and must not be called a duplicate.
    EXPECT_FALSE(blob_end(1, ID_A, path, sizeof path, &size, nullptr, nullptr, err, sizeof err));
    EXPECT_STREQ(err, "blob_end: short read 4 / 10");
    EXPECT_TRUE(temp_files().empty());
    // A duplicate id while receiving.
    ASSERT_TRUE(blob_begin(1, ID_A, 1, 10, ZERO_SHA, err, sizeof err));
    EXPECT_FALSE(blob_begin(1, ID_A, 1, 10, ZERO_SHA, err, sizeof err));
    EXPECT_STREQ(err, "blob_begin: duplicate blob_id");
}

TEST_F(BlobTest, AFifthBlobFindsNoSlotUntilOneEnds)
{
    char err[128];
    // With no role hook installed, a single connection may take all four slots. The file is
    // created at BEGIN, before any chunk, so the directory then holds four files and the refused
    // fifth blob adds none.
    for (int i = 0; i < NET_BLOB_RECV_SLOTS; i++) ASSERT_TRUE(blob_begin(1, id_n(i).data(), 1, 5, ZERO_SHA, err, 128));
    EXPECT_FALSE(blob_begin(2, id_n(9).data(), 1, 5, ZERO_SHA, err, sizeof err));
    EXPECT_STREQ(err, "blob_begin: no free slot (cap=4)");
    EXPECT_EQ(temp_files().size(), (size_t)NET_BLOB_RECV_SLOTS);
    // Frees one slot by connection and id. The begin that follows comes from another connection,
    // which shows that the slots are one pool shared by all of them.
    blob_slot_abort(1, id_n(0).data());
    EXPECT_TRUE(blob_begin(2, id_n(9).data(), 1, 5, ZERO_SHA, err, sizeof err));
}

TEST_F(BlobTest, AHostsParticipantHoldsTwoSlotsAndBlobsStillArrivingCountAgainstTheFreeSpace)
{
    // The per-connection share applies when the role hook answers host. The lambda captures
    // nothing because the hook is a plain function pointer.
    g_net_hooks.role = [] { return (int)NET_ROLE_HOST; };
    char err[128] = "";
    // One participant that begins blobs and never ends them leaves slots for the others.
    ASSERT_TRUE(blob_begin(1, id_n(0).data(), 1, 5, ZERO_SHA, err, sizeof err)) << err;
    ASSERT_TRUE(blob_begin(1, id_n(1).data(), 1, 5, ZERO_SHA, err, sizeof err)) << err;
    // Two of the four slots are still free, so this refusal comes from the share of two.
    // Participant 2 then gets a slot at once.
    EXPECT_FALSE(blob_begin(1, id_n(2).data(), 1, 5, ZERO_SHA, err, sizeof err));
    EXPECT_STREQ(err, "blob_begin: connection holds its share of slots (cap=2)");
    EXPECT_TRUE(blob_begin(2, id_n(3).data(), 1, 5, ZERO_SHA, err, sizeof err)) << err;
    blob_slot_abort(1, id_n(1).data());
    EXPECT_TRUE(blob_begin(1, id_n(2).data(), 1, 5, ZERO_SHA, err, sizeof err)) << "a slot it gave back" << err;
    // Empties the slots so that the disk check below starts with nothing outstanding. The role
    // hook is not touched by this, so the share of two still applies.
    net_blob_shutdown();
    net_blob_init();
    // 300 MiB beyond the headroom: a blob of 200 and one of 100 fit together, and with both still
    // arriving not one byte more does, from any peer.
    const uint64_t MIB = 1024 * 1024;
    // The error text gives the sum: 851443712 free is the headroom of 536870912 plus 300 MiB, or
    // 314572800. The totals announced by unfinished blobs are added to the new one, so 200 MiB +
    // 100 MiB + 1 byte needs 314572801 and fails by that byte.
    net_blob_testing_set_free_bytes((int64_t)(NET_BLOB_DISK_HEADROOM + 300 * MIB));
    ASSERT_TRUE(blob_begin(1, id_n(0).data(), 1, 200 * MIB, ZERO_SHA, err, sizeof err)) << err;
    ASSERT_TRUE(blob_begin(2, id_n(1).data(), 1, 100 * MIB, ZERO_SHA, err, sizeof err)) << err;
    // Connection 3 holds no slot and two are free, so nothing but the disk check can refuse this
    // blob.
    EXPECT_FALSE(blob_begin(3, id_n(2).data(), 1, 1, ZERO_SHA, err, sizeof err));
    EXPECT_STREQ(err, "blob_begin: insufficient disk (851443712 free, 314572801 needed + headroom)");
}

TEST_F(BlobTest, SizeCapsAndFreeSpaceAreCheckedAtBegin)
{
    // The 10.4 GiB row cannot hold 10 GiB plus the headroom of 0.5 GiB, though the blob alone
    // would fit. The conversion to an integer drops the fraction, giving the 11166914969 in its
    // message. Rows that meet a limit exactly must pass, so the comparisons are strict.
    const uint64_t GIB = 1024ull * 1024 * 1024;
    struct Case {
        const char* name;
        uint8_t purpose;
        uint64_t total;
        int64_t free_bytes;
        const char* err;  // null: accepted
    } cases[] = {
        {"exactly the cap", 1, NET_BLOB_TOTAL_MAX, (int64_t)(100 * GIB), nullptr},
        {"one byte over the cap", 1, NET_BLOB_TOTAL_MAX + 1, (int64_t)(100 * GIB),
         "blob_begin: total_bytes 68719476737 exceeds cap 68719476736"},
        {"10 GiB with 10.4 GiB free", 1, 10 * GIB, (int64_t)(10.4 * (double)GIB),
         "blob_begin: insufficient disk (11166914969 free, 10737418240 needed + headroom)"},
        {"10 GiB with the headroom exactly", 1, 10 * GIB, (int64_t)(10 * GIB + NET_BLOB_DISK_HEADROOM), nullptr},
        {"attachment at its cap", 2, NET_BLOB_ATTACHMENT_MAX, (int64_t)(100 * GIB), nullptr},
        {"attachment one byte over", 2, NET_BLOB_ATTACHMENT_MAX + 1, (int64_t)(100 * GIB),
         "blob_begin: attachment 268435457 bytes exceeds cap 268435456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_blob_testing_set_free_bytes(c.free_bytes);
        char err[128] = "";
        bool ok = blob_begin(1, ID_B, c.purpose, c.total, ZERO_SHA, err, sizeof err);
        EXPECT_EQ(ok, c.err == nullptr) << err;
        if (c.err) {
            EXPECT_STREQ(err, c.err);
        }
        // Needed because every case reuses ID_B: an accepted blob left open would make the next
        // begin a duplicate. After a refused begin there is no such slot and the call changes
        // nothing.
        blob_slot_abort(1, ID_B);
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(BlobTest, WrongDigestStoresNothing)
{
    std::vector<uint8_t> data = pattern(1000);
    Wire w;
    ASSERT_TRUE(blob_send(ID_A, NET_BLOB_PURPOSE_ATTACHMENT, data.data(), data.size(), wire_send, &w, nullptr, 0));
    // The payload and its length arrive unharmed, so the blob passes the order and size checks and
    // can fail only when END compares the computed digest with the announced one.
    w.frames[0][30] ^= 0x01;  // a bit of the announced digest
    for (const auto& f : w.frames) deliver(3, f);
    EXPECT_EQ(g_status, "blob end failed: blob_end: sha256 mismatch");
    EXPECT_TRUE(temp_files().empty());
    char path[NET_BLOB_PATH_CAP];
    EXPECT_FALSE(blob_pending_find(3, ID_A, nullptr, path, sizeof path, nullptr, nullptr));
}

TEST_F(BlobTest, MalformedFramesOnlySetTheStatus)
{
    // 100 bytes fit in one chunk, so the wire holds exactly three frames: BEGIN, one chunk and
    // END. The cases cut each of them short.
    std::vector<uint8_t> data = pattern(100);
    Wire w;
    ASSERT_TRUE(blob_send(ID_A, 1, data.data(), data.size(), wire_send, &w, nullptr, 0));
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* status;
    } cases[] = {
        {"begin cut short", std::vector<uint8_t>(w.frames[0].begin(), w.frames[0].end() - 1),
         "recv: malformed blob begin"},
        {"chunk shorter than its length", std::vector<uint8_t>(w.frames[1].begin(), w.frames[1].end() - 1),
         "recv: malformed blob chunk"},
        {"chunk header cut", std::vector<uint8_t>(w.frames[1].begin(), w.frames[1].begin() + 20),
         "recv: malformed blob chunk"},
        {"end cut short", std::vector<uint8_t>(w.frames[2].begin(), w.frames[2].end() - 1), "recv: malformed blob end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No BEGIN has been accepted in this test, so a complete chunk or END would fail for its
        // unknown id. Getting the malformed text instead shows that the frame is parsed in full
        // before the blob is looked up.
        deliver(1, c.frame);
        EXPECT_EQ(g_status, c.status);
    }
    NetRb rb;
    net_rb_init(&rb, data.data(), 10);
    // False means only that the type byte is not a blob type, which lets a caller try other
    // handlers. A damaged blob frame returns true, as the loop above relies on.
    EXPECT_FALSE(net_recv_blob_frame(1, &rb, 83)) << "not a blob frame";
    EXPECT_TRUE(temp_files().empty());
}

// ---- Parked blobs and connections -------------------------------------------------------------

TEST_F(BlobTest, TheSeventeenthParkedBlobEvictsTheOldestAndItsFile)
{
    std::vector<std::string> paths;
    // Parks 17 blobs, ids 0 to 16, in a table that holds 16. The last put has to evict id 0, the
    // one parked first.
    for (int i = 0; i < NET_BLOB_PENDING_MAX + 1; i++) {
        std::string p = tmp_.file("parked" + std::to_string(i));
        write_file(p, "x");
        paths.push_back(p);
        // Parking takes over the file: from here on eviction, replacement, a failed find or
        // shutdown deletes it.
        blob_pending_put(1, id_n(i).data(), 1, p.c_str(), 1, nullptr);
    }
    // read_file gives an empty string for a file that is gone. The files hold one character so
    // that "" can only mean deleted.
    EXPECT_EQ(read_file(paths[0]), "") << "the oldest file is deleted";
    EXPECT_EQ(temp_files().size(), (size_t)NET_BLOB_PENDING_MAX);
    char path[NET_BLOB_PATH_CAP];
    EXPECT_FALSE(blob_pending_find(1, id_n(0).data(), nullptr, path, sizeof path, nullptr, nullptr));
    ASSERT_TRUE(blob_pending_find(1, id_n(16).data(), nullptr, path, sizeof path, nullptr, nullptr));
    EXPECT_EQ(std::string(path), paths[16]);

    // The same id parked again replaces the earlier entry and deletes its file.
    std::string again = tmp_.file("again");
    write_file(again, "y");
    blob_pending_put(1, id_n(1).data(), 1, again.c_str(), 1, nullptr);
    EXPECT_EQ(read_file(paths[1]), "");
    // A too-small path buffer gives nothing and drops the entry with its file.
    char tiny[4];
    // The entry is used up even though the caller never learned the path. Nobody else could delete
    // the file then, so the failed find has to do it.
    EXPECT_FALSE(blob_pending_find(1, id_n(1).data(), nullptr, tiny, sizeof tiny, nullptr, nullptr));
    EXPECT_EQ(read_file(again), "");
}

TEST_F(BlobTest, AClosedConnectionTakesItsSlotsAndParkedBlobsAlong)
{
    char err[128];
    uint8_t four[4] = {1, 2, 3, 4};
    for (int i = 0; i < NET_BLOB_RECV_SLOTS; i++) {
        ASSERT_TRUE(blob_begin(5, id_n(i).data(), 1, 8, ZERO_SHA, err, sizeof err));
        // Half of each 8-byte blob is written, so closing the connection must clean up files with
        // data in them as well as their slots.
        ASSERT_TRUE(blob_chunk(5, id_n(i).data(), 0, four, 4, err, sizeof err));
    }
    std::string other = tmp_.file("other");
    write_file(other, "z");
    // Parked under the same id as the entry of connection 5 below. It must survive the close,
    // which proves that the cleanup goes by connection and not by id.
    blob_pending_put(6, ID_A, 1, other.c_str(), 1, nullptr);
    std::string mine = tmp_.file("mine");
    write_file(mine, "m");
    blob_pending_put(5, ID_A, 1, mine.c_str(), 1, nullptr);

    net_blob_conn_closed(5);
    EXPECT_EQ(temp_files(), std::vector<std::string>{"other"});
    EXPECT_TRUE(blob_begin(6, ID_B, 1, 8, ZERO_SHA, err, sizeof err)) << "its slots are free again";
    char path[NET_BLOB_PATH_CAP];
    EXPECT_FALSE(blob_pending_find(5, ID_A, nullptr, path, sizeof path, nullptr, nullptr));
    EXPECT_TRUE(blob_pending_find(6, ID_A, nullptr, path, sizeof path, nullptr, nullptr));
}

TEST_F(BlobTest, TakingABufferReadsTheBlobAndDeletesItsFile)
{
    std::vector<uint8_t> data = pattern(3 * NET_BLOB_CHUNK_MAX + 5);
    Wire w;
    ASSERT_TRUE(blob_send(ID_A, 2, data.data(), data.size(), wire_send, &w, nullptr, 0));
    for (const auto& f : w.frames) deliver(4, f);
    Arena arena = {};
    uint8_t purpose = 0;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // The bytes are placed in the arena, so the pointer stays valid until arena_free, after the
    // comparison. Unlike blob_pending_find, this call deletes the file itself, and the entry is
    // gone afterwards.
    ASSERT_TRUE(net_blob_pending_take_buffer(&arena, 4, ID_A, &purpose, &bytes, &size));
    EXPECT_EQ(purpose, 2);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(memcmp(bytes, data.data(), data.size()), 0);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(net_blob_pending_take_buffer(&arena, 4, ID_A, &purpose, &bytes, &size));
    arena_free(&arena);
}

TEST_F(BlobTest, ShutdownDeletesEveryFile)
{
    char err[128];
    ASSERT_TRUE(blob_begin(1, ID_A, 1, 8, ZERO_SHA, err, sizeof err));
    std::string parked = tmp_.file("parked");
    write_file(parked, "p");
    blob_pending_put(2, ID_B, 1, parked.c_str(), 1, nullptr);
    // Covers both kinds of file at once: a blob still being received and one that is parked.
    // TearDown calls shutdown again, so a second call with nothing left must be harmless.
    net_blob_shutdown();
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(BlobTest, SeededMutatedFramesLeaveNoStrayFile)
{
    int parked = 0;
    // Each seed gives a repeatable run of 300 steps, and the trace names the seed that failed.
    // Shutdown and init between seeds empty the slots and the parked table, so a failing seed can
    // be run alone with the same result.
    for (uint32_t seed = 1; seed <= 64; seed++) {
        SCOPED_TRACE(seed);
        FuzzRng rng(seed);
        for (int i = 0; i < 300; i++) {
            // Cleared before each step, so a "blob pending" left by an earlier step is not counted
            // again. rfind with position 0 tests for a prefix.
            g_status.clear();
            ASSERT_TRUE(net_blob_fuzz_step(rng));
            parked += g_status.rfind("blob pending", 0) == 0;
        }
        net_blob_shutdown();
        ASSERT_TRUE(temp_files().empty());
        net_blob_init();
    }
    // Guards against a test that passes for the wrong reason: if mutation broke every blob, no
    // file would ever be parked and the stray-file check would prove little.
    EXPECT_GT(parked, 20) << "the mutations still let blobs through to parking";
}

// ---- Over a real session on 127.0.0.1 ---------------------------------------------------------

bool raw_peer_send(const uint8_t* bytes, int32_t len, void* context)
{
    // Has the same signature as wire_send, so blob_send can drive a live link without knowing it.
    // The frame is copied because the sender's bytes are only lent for the call.
    NetRawPeer* p = (NetRawPeer*)context;
    return p->send(NetFrame(bytes, bytes + len));
}

class BlobSessionTest : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override
    {
        // The session ends first, so no frame can reach blob storage while it shuts down. The
        // directory is removed later still, with the fixture object.
        NetRealSessionTest::TearDown();
        net_blob_shutdown();
        unsetenv("TMPDIR");
    }
    TempDir tmp_;
};

TEST_F(BlobSessionTest, AJoinedPeersBlobIsParkedUnderItsLinkAndLeavesWithIt)
{
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer p;
    join(p, "Ada");
    std::vector<uint8_t> data = pattern(2 * NET_BLOB_CHUNK_MAX + 77);
    ASSERT_TRUE(blob_send(ID_A, NET_BLOB_PURPOSE_DATA_FILE, data.data(), data.size(), raw_peer_send, &p, err,
                          sizeof err))
        << err;
    const std::string parked = "blob pending kind=1 size=" + std::to_string(data.size());
    // Sending only hands the frames to the link. The host sees them as the session is pumped, so
    // the test waits for the status text instead of checking it at once.
    ASSERT_TRUE(pump_until({&p}, [&] { return parked == net_status_text(); })) << net_status_text();
    EXPECT_EQ(dir_file_names(tmp_.path()).size(), 1u);

    // A second blob left half-way, then the peer leaves: both files go.
    Wire w;
    // Framed into memory first so that the loop below can hold back the last frame, END. The blob
    // then stays in its receiving slot while the earlier one stays parked, which gives the two
    // files awaited next.
    ASSERT_TRUE(blob_send(ID_B, NET_BLOB_PURPOSE_DATA_FILE, data.data(), data.size(), wire_send, &w, nullptr, 0));
    for (size_t i = 0; i + 1 < w.frames.size(); i++) ASSERT_TRUE(p.send(w.frames[i]));
    ASSERT_TRUE(pump_until({&p}, [&] { return dir_file_names(tmp_.path()).size() == 2; }));
    // A one-byte frame: the leave message is its type alone.
    ASSERT_TRUE(p.send(NetFrame(1, NET_MSG_CLIENT_LEAVE)));
    ASSERT_TRUE(pump_until({&p}, [&] { return net_host_joined_peer_count() == 0; }));
    EXPECT_TRUE(dir_file_names(tmp_.path()).empty());
}

TEST(BlobDeathTest, TakingABufferWithoutAnArenaIsAProgrammingError)
{
    // Nothing is parked here, so an ordinary lookup would just return false. The process must stop
    // instead, which shows that the arena is checked before the lookup.
    EXPECT_DEATH(net_blob_pending_take_buffer(nullptr, 1, ID_A, nullptr, nullptr, nullptr),
                 "net_blob_pending_take_buffer: arena is NULL");
}

}  // namespace
