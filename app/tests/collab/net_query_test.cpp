// ctest-labels: netqueries collab
// Remote queries between a host and a participant with stand-in query kinds: the host's stream
// (direct and recorded by a job thread), the participant's acceptance of begin, rows, end and
// invalidation frames, sequence numbers, refusals of malformed bodies; then a real session on
// 127.0.0.1 with scripted participants.
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "model/serve_frames.h"
#include "support/net_loopback.h"
#include "support/fuzz_rng.h"
#include "support/net_peer_proc.h"
#include "support/net_query_fuzz.h"
#include "support/net_raw_peer.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

// What the participant's operations of the stand-in kinds were given.
std::vector<std::string> g_ops;

// Parameters of the stand-in serve: rows, bytes per row, the status to return, whether to
// defer. Each row is filled with its index's low byte.
struct StandInReq {
    uint32_t rows;
    uint16_t row_len;
    uint8_t status;
    uint8_t defer;
};
// Packs the fields without struct padding: rows in bytes 0 to 3, row_len in 4 and 5, status in 6,
// defer in 7. stand_in_serve reads them back in this order, and the fixed 8 bytes are the "8B"
// echo the operations report.
Frame stand_in_params(StandInReq r)
{
    Frame p(8);
    memcpy(&p[0], &r.rows, 4);
    memcpy(&p[4], &r.row_len, 2);
    p[6] = r.status;
    p[7] = r.defer;
    return p;
}

// A deferred request as the serve hands it to its job.
struct Deferred {
    uint32_t conn = 0;
    uint8_t kind = 0;
    uint32_t seq = 0;
    // An owned copy of the request's echo, so a job can read it after the serve has returned.
    Frame params;
};
std::vector<Deferred> g_deferred;

// Shared by the direct serve and the recording job, so both paths produce the same rows and their
// frames can be compared byte for byte.
void stand_in_emit(NetQueryEmit* out, const StandInReq& r)
{
    std::vector<uint8_t> row(r.row_len);
    for (uint32_t i = 0; i < r.rows; i++) {
        // The fill value wraps every 256 rows: row 257 is filled with 1.
        memset(row.data(), (int)(i & 0xFF), row.size());
        // A false return means the stream takes no more rows. Whoever opened the stream still
        // closes it.
        if (!net_query_emit_row(out, row.data(), r.row_len)) return;
    }
}

// Answers in one of three ways: rows with an OK status, a bare status such as 8 with no rows, or a
// deferral that leaves the answer to run_deferred_jobs or record_deferred.
uint8_t stand_in_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    StandInReq r = {};
    net_rb_u32(params, &r.rows);
    net_rb_u16(params, &r.row_len);
    net_rb_u8(params, &r.status);
    net_rb_u8(params, &r.defer);
    if (r.defer) {
        // Copies the echo and not params, because the four reads above have already moved the
        // params cursor past these bytes.
        g_deferred.push_back({conn, out->kind, out->seq, Frame(out->echo, out->echo + out->echo_len)});
        return NET_QUERY_STATUS_DEFERRED;
    }
    // A failing status emits nothing even when rows is set: {5, 10, 8, 0} yields a status of 8 and
    // none of the 5 rows.
    if (r.status == NET_QUERY_STATUS_OK) stand_in_emit(out, r);
    return r.status;
}

// Reports only how many bytes the operation was handed unread, which is enough for the tests to
// tell a wrong slice from the right one.
std::string rb_text(NetRb* rb) { return std::to_string(net_rb_remaining(rb)) + "B"; }
void op_begin(NetRb* echo, uint32_t seq) { g_ops.push_back("begin " + std::to_string(seq) + " " + rb_text(echo)); }
void op_rows(NetRb* payload, uint32_t n) { g_ops.push_back("rows " + std::to_string(n) + " " + rb_text(payload)); }
void op_end(uint32_t total) { g_ops.push_back("end " + std::to_string(total)); }
void op_error(uint8_t status, NetRb* echo) { g_ops.push_back("error " + std::to_string(status) + " " + rb_text(echo)); }
void op_invalidate(NetRb* scope)
{
    // Holds the longest map id that is sent, 127 characters, and its terminator.
    char id[128];
    net_rb_str8(scope, id, sizeof id);
    g_ops.push_back(std::string("invalidate ") + id);
}

// After the name come the latest-only flag, the host's serve, then the participant's begin, rows,
// end, error and invalidate operations.
const NetQueryKind kPlain = {"stand_in", 0, stand_in_serve, op_begin, op_rows, op_end, op_error, op_invalidate};
// The flag 1 makes the participant accept only the stream that answers its newest request of this
// kind.
const NetQueryKind kLatest = {"stand_in_latest", 1, stand_in_serve, op_begin, op_rows, op_end, op_error, nullptr};
// End, error and invalidate may be null; ProgrammingErrorsStop shows that a null rows operation is
// not accepted.
const NetQueryKind kBare = {"stand_in_bare", 0, stand_in_serve, op_begin, op_rows, nullptr, nullptr, nullptr};

// The fields of a query frame the tests look at.
struct QFrame {
    // A field the frame's message type does not carry keeps its zero.
    uint8_t msg = 0, kind = 0, status = 0;
    uint32_t seq = 0, total = 0;
    // len is the echo length in a begin, the payload length in rows and the scope length in an
    // invalidation.
    uint16_t count = 0, len = 0;
};
// Reads the fixed header only. Callers look at the echo or the rows in the frame's own bytes.
QFrame qframe(const Frame& f)
{
    QFrame q;
    NetRb rb;
    net_rb_init(&rb, f.data(), f.size());
    net_rb_u8(&rb, &q.msg);
    net_rb_u8(&rb, &q.kind);
    // An invalidation belongs to no stream, so it has no sequence number and its length follows
    // the kind directly.
    if (q.msg == NET_MSG_QUERY_INVALIDATE) {
        net_rb_u16(&rb, &q.len);
        return q;
    }
    net_rb_u32(&rb, &q.seq);
    if (q.msg == NET_MSG_QUERY_BEGIN) {
        net_rb_u8(&rb, &q.status);
        net_rb_u16(&rb, &q.len);
    } else if (q.msg == NET_MSG_QUERY_ROWS) {
        net_rb_u16(&rb, &q.count);
        net_rb_u16(&rb, &q.len);
    } else if (q.msg == NET_MSG_QUERY_END) {
        net_rb_u32(&rb, &q.total);
    }
    return q;
}

// Builds a request as a participant puts it on the wire: message, kind, four-byte sequence,
// two-byte length, then the parameters. It checks neither kind nor sequence, so tests can also
// send ones that must be refused.
Frame req_frame(uint8_t kind, uint32_t seq, const Frame& params)
{
    return net_loop_frame(NET_MSG_QUERY_REQ, [&](NetWb* wb) {
        net_wb_u8(wb, kind);
        net_wb_u32(wb, seq);
        net_wb_u16(wb, (uint16_t)params.size());
        net_wb_bytes(wb, params.data(), params.size());
    });
}

class NetQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ops.clear();
        g_deferred.clear();
        // Must come before the registrations below, since registering a kind that is already
        // registered stops the process.
        net_query_testing_reset();
        net_loop_install(NET_ROLE_HOST);
        // Connection 4 is the one serve() delivers requests from and expects every answer to go
        // to.
        g_net_loop.peers = {4};
        net_query_register(0, &kPlain);
        net_query_register(1, &kPlain);
        net_query_register(2, &kLatest);
        net_query_register(3, &kBare);
        // The remaining kinds include 4 to 7, the ones a map invalidation names, so each needs an
        // invalidate operation.
        for (uint8_t k = 4; k < NET_QUERY_KIND_COUNT; k++) net_query_register(k, &kPlain);
    }
    void TearDown() override
    {
        net_loop_remove();
        net_query_testing_reset();
    }
    // The host answers a request from connection 4; returns the frames it sent.
    std::vector<Frame> serve(uint8_t kind, uint32_t seq, StandInReq r)
    {
        // An earlier receive() leaves the role at client, so it is set again for each request.
        g_net_loop.role = NET_ROLE_HOST;
        // Drops what earlier calls sent, so the result holds this request's frames alone. For a
        // deferred request the result is empty.
        g_net_loop.frames.clear();
        EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, req_frame(kind, seq, stand_in_params(r))), NET_OK);
        std::vector<Frame> out;
        for (NetLoopFrame& f : g_net_loop.frames) {
            EXPECT_EQ(f.conn, 4u);
            // The bytes are moved out, so g_net_loop.frames keeps its entries but they should not
            // be read after this call.
            out.push_back(std::move(f.bytes));
        }
        return out;
    }
    // The participant receives the frames; every one must read.
    void receive(const std::vector<Frame>& frames)
    {
        g_net_loop.role = NET_ROLE_CLIENT;
        for (const Frame& f : frames) EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, f), NET_OK);
    }
};

// ---- The host's stream --------------------------------------------------------------------

TEST_F(NetQuery, EmptyResultIsBeginAndEndZero)
{
    std::vector<Frame> f = serve(0, 7, {0, 10, 0, 0});
    ASSERT_EQ(f.size(), 2u);
    Frame params = stand_in_params({0, 10, 0, 0});
    // Message, kind 0, sequence 7 as four bytes with the low one first, status 0, then the echo
    // length 8 as two bytes.
    Frame begin = {NET_MSG_QUERY_BEGIN, 0, 7, 0, 0, 0, 0, 8, 0};
    begin.insert(begin.end(), params.begin(), params.end());
    EXPECT_EQ(f[0], begin) << "status 0 and the request's parameters as the echo";
    EXPECT_EQ(f[1], (Frame{NET_MSG_QUERY_END, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    receive(f);
    EXPECT_EQ(g_ops, (std::vector<std::string>{"begin 7 8B", "end 0"}));
}

TEST_F(NetQuery, LargeResultGoesInFullChunksOfFifteenRows)
{
    std::vector<Frame> f = serve(0, 3, {20000, 4000, 0, 0});
    // BEGIN, 1,333 chunks of 15 and one of 5, END.
    ASSERT_EQ(f.size(), 1u + 1334u + 1u);
    EXPECT_EQ(qframe(f[0]).msg, NET_MSG_QUERY_BEGIN);
    uint32_t rows = 0;
    // Skips the begin at index 0 and the end at the last index.
    for (size_t i = 1; i + 1 < f.size(); i++) {
        QFrame q = qframe(f[i]);
        ASSERT_EQ(q.msg, NET_MSG_QUERY_ROWS);
        // The last chunk sits at f.size() - 2, so i + 2 < f.size() holds for every chunk but that
        // one. 1,333 chunks of 15 carry 19,995 rows, which leaves 5.
        ASSERT_EQ(q.count, i + 2 < f.size() ? 15 : 5);
        ASSERT_EQ(q.len, q.count * 4000u);
        // The rows header is 10 bytes: message 1, kind 1, sequence 4, count 2, length 2.
        ASSERT_EQ(f[i].size(), 10u + q.len);
        ASSERT_LE(f[i].size(), (size_t)NET_QUERY_CHUNK_BYTES);
        // Rows lie back to back in order: the first byte of each is its index's low byte.
        ASSERT_EQ(f[i][10], (uint8_t)(rows & 0xFF));
        // The second row starts one row length further on. Even the last chunk has 5 rows, so the
        // index stays inside the frame.
        ASSERT_EQ(f[i][10 + 4000], (uint8_t)((rows + 1) & 0xFF));
        rows += q.count;
    }
    EXPECT_EQ(qframe(f.back()).msg, NET_MSG_QUERY_END);
    EXPECT_EQ(qframe(f.back()).total, 20000u);
    receive(f);
    ASSERT_EQ(g_ops.size(), 1u + 1334u + 1u);
    EXPECT_EQ(g_ops[1], "rows 15 60000B");
    EXPECT_EQ(g_ops.back(), "end 20000");
}

TEST_F(NetQuery, ErrorStatusIsOneBeginWithTheEchoAndRunsTheErrorOperation)
{
    std::vector<Frame> f = serve(1, 9, {5, 10, 8, 0});
    ASSERT_EQ(f.size(), 1u);
    QFrame q = qframe(f[0]);
    EXPECT_EQ(q.msg, NET_MSG_QUERY_BEGIN);
    EXPECT_EQ(q.status, 8);
    EXPECT_EQ(q.len, 8);
    receive(f);
    // The error operation runs in place of begin, with the same 8-byte echo, and no end follows.
    EXPECT_EQ(g_ops, (std::vector<std::string>{"error 8 8B"}));
    EXPECT_EQ(net_query_testing_active(1), 0u);
}

// A sink that counts frames and can fail from a given frame on.
struct CountingSink {
    int begins = 0, chunks = 0, ends = 0;
    uint32_t longest = 0;
    int fail_from = -1;  // frame index from which sends fail; -1: never
    // Frames accepted so far, which is also the index of the next one.
    int sent = 0;
};
bool counting_sink(const uint8_t* frame, uint32_t len, void* user)
{
    CountingSink* s = (CountingSink*)user;
    // A refused frame is not counted, so sent stays at fail_from and every later send fails too.
    if (s->fail_from >= 0 && s->sent >= s->fail_from) return false;
    s->sent++;
    if (len > s->longest) s->longest = len;
    s->begins += frame[0] == NET_MSG_QUERY_BEGIN;
    s->chunks += frame[0] == NET_MSG_QUERY_ROWS;
    s->ends += frame[0] == NET_MSG_QUERY_END;
    return true;
}

TEST_F(NetQuery, StreamEndsWithoutFurtherFramesAtTheChunkBoundOrAFailedSend)
{
    struct Case {
        const char* name;
        uint32_t rows;
        uint32_t row_len;  // 4,096 bytes: 14 a chunk; 1 byte: 61,430 a chunk, to the last byte
        int fail_from;
        int begins, chunks, ends;
        // Rows for which net_query_emit_row returned true, including rows buffered in a chunk that
        // was then never sent.
        uint32_t rows_taken;
    };
    // A full chunk goes out when the next row no longer fits. With 4,097 chunks' worth, 14 rows
    // are still buffered for the last chunk and the 15th is refused, hence 4096 * 14 + 14. With
    // the third frame failing, the begin and the first 14 rows go out, 14 more are buffered, and
    // the send for row 29 fails, hence 28. A chunk of 61,430 one-byte rows is 61,440 bytes with
    // its 10-byte header.
    const Case cases[] = {
        {"4,096 chunks and an end", 4096 * 14, 4096, -1, 1, 4096, 1, 4096 * 14},
        {"the 4,097th chunk ends the stream", 4096 * 14 + 20, 4096, -1, 1, 4096, 0, 4096 * 14 + 14},
        {"a chunk filled to its last byte", 61431, 1, -1, 1, 2, 1, 61431},
        {"a failed third frame", 100, 4096, 2, 1, 1, 0, 28},
        {"a failed begin", 3, 4096, 0, 0, 0, 0, 0},
    };
    // Large enough for the longest row in the table; the one-byte case uses just its first byte.
    std::vector<uint8_t> row(4096, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSink sink;
        sink.fail_from = c.fail_from;
        const uint8_t p[2] = {1, 2};
        NetQueryEmit* s = net_query_emit_open(4, 0, 11, p, 2, counting_sink, &sink);
        uint32_t taken = 0;
        // Goes on offering rows after a refusal, so a stream that took rows again after it had
        // ended would raise the count.
        for (uint32_t i = 0; i < c.rows; i++) taken += net_query_emit_row(s, row.data(), c.row_len);
        // The close is needed after a failure as well, because a thread may have only one stream
        // open and the next case opens another.
        net_query_emit_close(s);
        EXPECT_EQ(taken, c.rows_taken);
        EXPECT_LE(sink.longest, (uint32_t)NET_QUERY_CHUNK_BYTES);
        EXPECT_EQ(sink.begins, c.begins);
        EXPECT_EQ(sink.chunks, c.chunks);
        EXPECT_EQ(sink.ends, c.ends);
    }
}

// ---- Recorded answers -----------------------------------------------------------------------

// A deferred request's job: on a thread of its own it records the stream its serve would send.
void record_deferred(const Deferred& d, ServeFrames* rec)
{
    // The lambda captures by reference, which is sound because the join below comes before this
    // function returns.
    std::thread job([&] {
        NetRb rb;
        net_rb_init(&rb, d.params.data(), d.params.size());
        StandInReq r = {};
        // Only the row count and length are read. The defer flag is still set in these bytes and
        // must not defer the job again.
        net_rb_u32(&rb, &r.rows);
        net_rb_u16(&rb, &r.row_len);
        // Opened with the request's own connection, kind, sequence and parameters, so the recorded
        // begin carries the echo a direct answer would. serve_frames_capture takes the place of
        // the sending sink.
        NetQueryEmit* s = net_query_emit_open(d.conn, d.kind, d.seq, d.params.data(), (uint32_t)d.params.size(),
                                              serve_frames_capture, rec);
        stand_in_emit(s, r);
        net_query_emit_close(s);
    });
    // After the join the caller can read the recording without a lock.
    job.join();
}

// Runs the deferred requests' jobs, each completed on this thread by replaying its recording.
void run_deferred_jobs(Arena* arena)
{
    for (const Deferred& d : g_deferred) {
        // Each request gets a fresh recording, while all of them draw on the caller's arena, which
        // the caller frees.
        ServeFrames rec = {};
        rec.arena = arena;
        record_deferred(d, &rec);
        // The connection is passed again here, and the frames leave from the calling thread, not
        // from the job's.
        serve_frames_replay(&rec, d.conn);
    }
    g_deferred.clear();
}

// Global because checked_send captures nothing and has no other way to reach the expected thread
// or the counter.
std::thread::id g_ui_thread;
int g_sends_off_ui = 0;

TEST_F(NetQuery, DeferredAnswerEqualsTheDirectOneByteForByteSentFromTheUiThread)
{
    g_ui_thread = std::this_thread::get_id();
    g_sends_off_ui = 0;
    // Still hands the bytes to net_loop__send, so the frames are kept for comparison while the
    // sending thread is checked.
    auto checked_send = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        if (std::this_thread::get_id() != g_ui_thread) g_sends_off_ui++;
        return net_loop__send(conn, bytes, len);
    };
    // Both send hooks are replaced, so a frame is counted whichever of the two it goes through.
    g_net_hooks.send_reliable = checked_send;
    g_net_hooks.host_send_bytes = checked_send;
    Arena arena = {};
    // At 15 rows a chunk these give no chunk, one short chunk, a full chunk plus one row, and 133
    // full chunks plus 5 rows.
    for (uint32_t rows : {0u, 1u, 16u, 2000u}) {
        SCOPED_TRACE(rows);
        std::vector<Frame> direct = serve(0, 5, {rows, 4000, 0, 0});
        // The same request (the defer flag aside, which the serve reads) through a job: the echo
        // is the request's own parameters in both.
        g_net_loop.frames.clear();
        Frame params = stand_in_params({rows, 4000, 0, 1});
        ASSERT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, req_frame(0, 5, params)), NET_OK);
        EXPECT_TRUE(g_net_loop.frames.empty()) << "nothing goes before the job completes";
        run_deferred_jobs(&arena);
        ASSERT_EQ(g_net_loop.frames.size(), direct.size());
        for (size_t i = 0; i < direct.size(); i++) {
            EXPECT_EQ(g_net_loop.frames[i].conn, 4u);
            Frame got = g_net_loop.frames[i].bytes;
            if (i == 0) {
                // The echo differs in the defer byte only.
                ASSERT_EQ(got.size(), direct[0].size());
                // The begin frame ends with the echo, and the echo ends with the defer byte.
                // Setting it to 0 makes it equal to the direct request's.
                got.back() = 0;
            }
            ASSERT_EQ(got, direct[i]) << "frame " << i;
        }
    }
    EXPECT_EQ(g_sends_off_ui, 0);
    arena_free(&arena);
}

TEST_F(NetQuery, OverflowedRecordingRefusesSoTheErrorOperationRuns)
{
    Arena arena = {};
    Frame params = stand_in_params({4200, 4096, 0, 1});  // 17.2 MB of rows
    // The serve only stores the request, so the frames it returns are none and there is nothing to
    // check in them.
    serve(1, 21, {4200, 4096, 0, 1});
    ASSERT_EQ(g_deferred.size(), 1u);
    g_net_loop.frames.clear();
    run_deferred_jobs(&arena);
    // None of the chunks recorded before the overflow is sent: the replay gives a single begin
    // with the refused status, so the participant never sees part of a result.
    ASSERT_EQ(g_net_loop.frames.size(), 1u);
    QFrame q = qframe(g_net_loop.frames[0].bytes);
    EXPECT_EQ(q.msg, NET_MSG_QUERY_BEGIN);
    EXPECT_EQ(q.seq, 21u);
    EXPECT_EQ(q.status, NET_QUERY_STATUS_REFUSED);
    receive({g_net_loop.frames[0].bytes});
    EXPECT_EQ(g_ops, (std::vector<std::string>{"error 8 8B"}));
    arena_free(&arena);
}

// ---- The participant ------------------------------------------------------------------------

TEST_F(NetQuery, LatestOnlyKindTakesTheStreamOfTheLastRequestOnly)
{
    g_net_loop.role = NET_ROLE_CLIENT;
    // The next number is one above the last sent, so the two requests become 41 and 42.
    net_query_testing_set_last_sent(2, 40);
    const Frame p = stand_in_params({3, 2, 0, 0});
    ASSERT_EQ(net_query_client_send(2, p.data(), (uint32_t)p.size()), 41u);
    ASSERT_EQ(net_query_client_send(2, p.data(), (uint32_t)p.size()), 42u);
    ASSERT_EQ(g_net_loop.frames.size(), 2u);
    EXPECT_EQ(g_net_loop.frames[0].conn, (uint32_t)NET_LOOP_HOST_CONN);
    EXPECT_EQ(g_net_loop.frames[1].bytes, req_frame(2, 42, p));

    // Both streams are built as the host would send them. serve() clears the captured frames, so
    // the checks on the requests have to come first.
    std::vector<Frame> s41 = serve(2, 41, {3, 2, 0, 0});
    std::vector<Frame> s42 = serve(2, 42, {2, 2, 0, 0});
    receive(s41);
    EXPECT_TRUE(g_ops.empty()) << "the stream of 41 is ignored entirely";
    receive(s42);
    EXPECT_EQ(g_ops, (std::vector<std::string>{"begin 42 8B", "rows 2 4B", "end 2"}));
}

TEST_F(NetQuery, FramesOfAStreamThatIsNotActiveAreDropped)
{
    std::vector<Frame> a = serve(0, 1, {2, 3, 0, 0});
    std::vector<Frame> b = serve(0, 2, {2, 3, 0, 0});
    ASSERT_EQ(a.size(), 3u);
    g_net_loop.role = NET_ROLE_CLIENT;
    // A holds begin, one rows frame and end, so this delivers all but its begin. Dropped frames
    // still read as NET_OK, which receive() checks.
    receive({a[1], a[2]});
    EXPECT_TRUE(g_ops.empty()) << "rows and end before any begin";
    // Kind 0 is not latest-only, so a begin is accepted although no request was sent. The begin of
    // 2 replaces stream 1, whose rows and end are then dropped.
    receive({a[0], b[0], a[1], a[2]});
    EXPECT_EQ(g_ops, (std::vector<std::string>{"begin 1 8B", "begin 2 8B"})) << "a later begin ends the earlier stream";
    g_ops.clear();
    receive({b[1], b[2], b[1], b[2]});
    EXPECT_EQ(g_ops, (std::vector<std::string>{"rows 2 6B", "end 2"})) << "the end closes it: a repeat is dropped";
    EXPECT_EQ(net_query_testing_active(0), 0u);
}

TEST_F(NetQuery, RejoinClearsOpenStreamsAndKeepsSequenceNumbers)
{
    std::vector<Frame> s = serve(0, 1, {2, 3, 0, 0});
    g_net_loop.role = NET_ROLE_CLIENT;
    // Stands for a request already sent, so that the number after the rejoin can be checked.
    net_query_testing_set_last_sent(0, 1);
    receive({s[0]});
    EXPECT_EQ(net_query_testing_active(0), 1u);
    net_testing_peer_left(0, false);  // the participant's link to the host starts again
    EXPECT_EQ(net_query_testing_active(0), 0u);
    receive({s[1], s[2]});
    EXPECT_EQ(g_ops, (std::vector<std::string>{"begin 1 8B"}));
    // A count that restarted at 1 would reuse the number of the stream cut off above, and its late
    // frames could pass for the new answer.
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 2u);
}

TEST_F(NetQuery, SequenceNumbersSkipZeroAndNeedAJoinedLink)
{
    g_net_loop.role = NET_ROLE_CLIENT;
    // The next number wraps to 0, which is skipped: 0 is the return value for "not sent" and is
    // refused in frames.
    net_query_testing_set_last_sent(0, 0xFFFFFFFFu);
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 1u);
    // A send refused for want of a link uses up no number: the failed send further down takes 2,
    // and the one after it gets 3.
    g_net_loop.joined = false;
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 0u);
    g_net_loop.joined = true;
    // 0 makes the loop refuse the next send; -1 lifts the limit again.
    g_net_loop.sends_left = 0;
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 0u) << "a failed send";
    g_net_loop.sends_left = -1;
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 3u) << "the number of the failed send is used up";
    // Numbers 1 and 3 went out. The unjoined and the failed attempts left no frame.
    EXPECT_EQ(g_net_loop.frames.size(), 2u);
    g_net_loop.role = NET_ROLE_HOST;
    EXPECT_EQ(net_query_client_send(0, nullptr, 0), 0u);
    EXPECT_EQ(g_net_loop.frames.size(), 2u);
}

TEST_F(NetQuery, MapInvalidationGoesToOtherParticipantsForTheMapKinds)
{
    g_net_loop.peers = {4, 5};
    // The second argument is the connection to leave out, here 4, so only 5 is told.
    net_query_host_invalidate_map("m-1", 4);
    ASSERT_EQ(g_net_loop.frames.size(), 4u);
    const uint8_t order[] = {5, 4, 6, 7};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_net_loop.frames[i].conn, 5u);
        // The scope length 4 covers the text's own length byte, 3, and the three characters of
        // "m-1".
        EXPECT_EQ(g_net_loop.frames[i].bytes, (Frame{NET_MSG_QUERY_INVALIDATE, order[i], 4, 0, 3, 'm', '-', '1'}));
    }
    receive({g_net_loop.frames[0].bytes});
    EXPECT_EQ(g_ops, (std::vector<std::string>{"invalidate m-1"}));

    g_net_loop.frames.clear();
    // receive() switched the role to client, and invalidations are sent by the host.
    g_net_loop.role = NET_ROLE_HOST;
    net_query_host_invalidate_map("", 0);
    // One character over the longest id that is sent, which the 127-character call below shows to
    // be accepted.
    net_query_host_invalidate_map(std::string(128, 'x').c_str(), 0);
    g_net_loop.peers.clear();
    net_query_host_invalidate_map("m-1", 0);
    EXPECT_TRUE(g_net_loop.frames.empty());
    // Through the hook table the lower layers use.
    g_net_loop.peers = {4};
    ASSERT_TRUE(g_net_hooks.host_invalidate_map);
    // 0 leaves out no connection, so the single peer gets one frame for each of the four map
    // kinds.
    g_net_hooks.host_invalidate_map(std::string(127, 'x').c_str(), 0);
    EXPECT_EQ(g_net_loop.frames.size(), 4u);
}

TEST_F(NetQuery, MalformedBodiesAreRefusedBeforeAnyOperation)
{
    struct Case {
        const char* name;
        int role;
        Frame frame;
    };
    auto f = [](std::initializer_list<uint8_t> b) { return Frame(b); };
    // The last two bytes are the length 1,025 with the low byte first (0x0401). The resize
    // supplies that many bytes, so the frame is refused for its limit and not for being cut short.
    Frame long_echo = {NET_MSG_QUERY_BEGIN, 0, 1, 0, 0, 0, 0, 0x01, 0x04};
    long_echo.resize(long_echo.size() + 1025);
    Frame long_req = {NET_MSG_QUERY_REQ, 0, 1, 0, 0, 0, 0x01, 0x04};
    long_req.resize(long_req.size() + 1025);
    // Each frame breaks one rule and is otherwise well formed, so a refusal points at that rule.
    // The role is the side that reads that message type.
    const Case cases[] = {
        {"request: empty", NET_ROLE_HOST, f({NET_MSG_QUERY_REQ})},
        {"request: kind 8", NET_ROLE_HOST, f({NET_MSG_QUERY_REQ, 8, 1, 0, 0, 0, 0, 0})},
        {"request: sequence 0", NET_ROLE_HOST, f({NET_MSG_QUERY_REQ, 0, 0, 0, 0, 0, 0, 0})},
        {"request: params short", NET_ROLE_HOST, f({NET_MSG_QUERY_REQ, 0, 1, 0, 0, 0, 3, 0, 1})},
        {"request: params over 1,024", NET_ROLE_HOST, long_req},
        {"begin: short", NET_ROLE_CLIENT, f({NET_MSG_QUERY_BEGIN, 0, 1, 0, 0})},
        {"begin: sequence 0", NET_ROLE_CLIENT, f({NET_MSG_QUERY_BEGIN, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"begin: kind 9", NET_ROLE_CLIENT, f({NET_MSG_QUERY_BEGIN, 9, 1, 0, 0, 0, 0, 0, 0})},
        {"begin: echo short", NET_ROLE_CLIENT, f({NET_MSG_QUERY_BEGIN, 0, 1, 0, 0, 0, 0, 2, 0, 7})},
        {"begin: echo over 1,024", NET_ROLE_CLIENT, long_echo},
        {"rows: count 0", NET_ROLE_CLIENT, f({NET_MSG_QUERY_ROWS, 0, 1, 0, 0, 0, 0, 0, 1, 0, 7})},
        {"rows: payload past the body", NET_ROLE_CLIENT, f({NET_MSG_QUERY_ROWS, 0, 1, 0, 0, 0, 1, 0, 2, 0, 7})},
        {"rows: short", NET_ROLE_CLIENT, f({NET_MSG_QUERY_ROWS, 0, 1, 0})},
        {"end: short", NET_ROLE_CLIENT, f({NET_MSG_QUERY_END, 0, 1, 0, 0, 0, 0, 0})},
        {"end: sequence 0", NET_ROLE_CLIENT, f({NET_MSG_QUERY_END, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"invalidate: kind 8", NET_ROLE_CLIENT, f({NET_MSG_QUERY_INVALIDATE, 8, 0, 0})},
        {"invalidate: scope short", NET_ROLE_CLIENT, f({NET_MSG_QUERY_INVALIDATE, 0, 2, 0, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_net_loop.role = c.role;
        g_net_loop.frames.clear();
        EXPECT_EQ(net_loop_deliver(c.role, 4, c.frame), NET_ERR_DECODE);
        EXPECT_TRUE(g_net_loop.frames.empty()) << "no answer";
    }
    // Checked once after all cases: a single begin, rows, end, error or invalidate call from any
    // of them would show here.
    EXPECT_TRUE(g_ops.empty());

    // An unregistered kind reads as a bad body on both sides.
    net_query_testing_reset();
    net_query_register(0, &kPlain);
    // A complete end frame for kind 1, so its missing registration is the only thing wrong with
    // it.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, f({NET_MSG_QUERY_END, 1, 1, 0, 0, 0, 0, 0, 0, 0})), NET_ERR_DECODE);
    g_net_loop.role = NET_ROLE_HOST;
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, req_frame(1, 1, {})), NET_ERR_DECODE);
    // The lower layers' hook asks nothing of a kind nobody registered.
    g_net_loop.role = NET_ROLE_CLIENT;
    EXPECT_EQ(g_net_hooks.query_client_send(3, nullptr, 0), 0u);
    EXPECT_TRUE(g_net_loop.frames.empty());
}

TEST_F(NetQuery, ProgrammingErrorsStop)
{
    // EXPECT_DEATH runs its statement in a child process, so the registry and open streams of this
    // process stay as they are.
    EXPECT_DEATH(net_query_register(0, &kPlain), "kind already registered");
    EXPECT_DEATH(net_query_register(8, &kPlain), "kind out of range");
    const NetQueryKind no_rows = {"x", 0, stand_in_serve, op_begin, nullptr, nullptr, nullptr, nullptr};
    // Kind 0 has to be free, or the next call would stop for a duplicate before its operations are
    // looked at.
    net_query_testing_reset();
    EXPECT_DEATH(net_query_register(0, &no_rows), "missing client hooks");
    net_query_register(0, &kPlain);
    CountingSink sink;
    NetQueryEmit* s = net_query_emit_open(4, 0, 1, nullptr, 0, counting_sink, &sink);
    EXPECT_DEATH(net_query_emit_open(4, 0, 2, nullptr, 0, counting_sink, &sink), "already open on this thread");
    // One byte over the longest row.
    uint8_t big[NET_QUERY_ROW_MAX + 1] = {};
    EXPECT_DEATH(net_query_emit_row(s, big, sizeof big), "row length");
    // Closes the stream in this process. The next line then closes the same stream a second time,
    // which must stop.
    net_query_emit_close(s);
    EXPECT_DEATH(net_query_emit_close(s), "no stream open");
}

// ---- Hostile frames ----------------------------------------------------------------------------

// Seeded, so a failure repeats; the same steps as the libFuzzer target.
TEST(NetQueryFuzz, MutatedFramesInBothRolesNeverStop)
{
    // This test has no fixture, so it installs the loop itself and removes it at the end.
    net_query_fuzz_install();
    int decoded = 0, refused = 0;
    for (uint32_t seed : {1u, 53u, 977u}) {
        FuzzRng rng(seed);
        for (int i = 0; i < 20000; i++) {
            int r = net_query_fuzz_step(rng);
            ASSERT_TRUE(r == NET_OK || r == NET_ERR_DECODE) << "seed " << seed << " step " << i << ": " << r;
            decoded += r == NET_OK;
            refused += r == NET_ERR_DECODE;
        }
    }
    // Both outcomes are common: the frames get past the first reads and are also refused.
    EXPECT_GT(decoded, 10000);
    EXPECT_GT(refused, 10000);
    net_loop_remove();
    net_query_testing_reset();
}


// ---- A real session on 127.0.0.1 ------------------------------------------------------------

class NetQueryRealSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ops.clear();
        g_deferred.clear();
        g3_testing_reset();
        net_real_session_install();
        // Unlike the loop fixture, kind 3 is a plain kind here; only kind 2 is latest-only.
        for (uint8_t k = 0; k < NET_QUERY_KIND_COUNT; k++) net_query_register(k, k == 2 ? &kLatest : &kPlain);
    }
    void TearDown() override
    {
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
        g_net_hooks = {};
        g_ui_workspace_hooks.request_workspace_state = nullptr;
        g3_testing_reset();
        net_testing_reset();
        net_query_testing_reset();
    }
    // Pumps the session together with the given raw peers until the predicate holds, and returns
    // false when the time runs out. Tests whose participants are other processes pass an empty
    // list.
    template <typename Pred>
    bool pump_until(std::vector<NetRawPeer*> peers, Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_session_pump_until(std::move(peers), pred, ms);
    }
    void join(NetRawPeer& p, const std::string& name) { net_raw_join(p, name); }
    static size_t count(const NetRawPeer& p, uint8_t kind)
    {
        size_t n = 0;
        // The empty check comes first because f[0] on an empty frame is out of bounds.
        for (const NetFrame& f : p.inbox) n += !f.empty() && f[0] == kind;
        return n;
    }
    // The query frames a peer received, in order (the session's own frames left out).
    static std::vector<NetFrame> query_frames(const NetRawPeer& p)
    {
        // Selection is by range, so it depends on the query answer messages having values between
        // those of begin and invalidate.
        std::vector<NetFrame> out;
        for (const NetFrame& f : p.inbox)
            if (!f.empty() && f[0] >= NET_MSG_QUERY_BEGIN && f[0] <= NET_MSG_QUERY_INVALIDATE) out.push_back(f);
        return out;
    }
};

TEST_F(NetQueryRealSession, DeferredSixteenMegabyteAnswerArrivesWholeAfterTheJobCompletes)
{
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer a, b;
    join(a, "Ada");
    join(b, "Bo");

    // 4,000 rows of 4,000 bytes: 16,000,000 bytes of rows in 267 chunks, within one recording.
    ASSERT_TRUE(a.send(req_frame(3, 77, stand_in_params({4000, 4000, 0, 1}))));
    ASSERT_TRUE(pump_until({&a, &b}, [] { return !g_deferred.empty(); }));
    // The real session assigns the connection, so it is taken from the request and reused for the
    // replay and the invalidation.
    uint32_t conn = g_deferred[0].conn;

    // Hold between the serve and the job's completion: nothing reaches the participant.
    Arena arena = {};
    ServeFrames rec = {};
    rec.arena = &arena;
    record_deferred(g_deferred[0], &rec);
    // Expected to time out: the 300 ms are spent pumping, so a frame sent too early would have
    // time to arrive.
    EXPECT_FALSE(pump_until({&a, &b}, [&] { return a.has(NET_MSG_QUERY_BEGIN); }, 300));
    // 266 full chunks carry 3,990 rows and one more carries the last 10, with a begin before and
    // an end after.
    EXPECT_EQ(rec.records, 1 + 267 + 1);
    EXPECT_GT(rec.len, 16000000);

    serve_frames_replay(&rec, conn);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.has(NET_MSG_QUERY_END); }, NET_PEER_PROC_WAIT_MS));
    std::vector<NetFrame> got = query_frames(a);
    ASSERT_EQ(got.size(), (size_t)rec.records);
    // Every frame as recorded, in order.
    int32_t pos = 0;
    uint32_t rows = 0;
    for (const NetFrame& f : got) {
        uint32_t n;
        memcpy(&n, rec.blob + pos, 4);
        ASSERT_EQ(f.size(), n);
        ASSERT_EQ(memcmp(f.data(), rec.blob + pos + 4, n), 0);
        pos += 4 + (int32_t)n;
        if (f[0] == NET_MSG_QUERY_ROWS) rows += qframe(f).count;
    }
    EXPECT_EQ(rows, 4000u);
    EXPECT_EQ(qframe(got.back()).total, 4000u);
    EXPECT_TRUE(query_frames(b).empty()) << "only the asking participant gets the answer";

    // The invalidation of a map reaches the other participant only.
    a.inbox.clear();
    net_query_host_invalidate_map("m-1", conn);
    // One frame for each of the four map kinds. Waiting for all four at b gives a wrongly sent
    // frame time to show up at a.
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return count(b, NET_MSG_QUERY_INVALIDATE) == 4; }));
    EXPECT_EQ(count(a, NET_MSG_QUERY_INVALIDATE), 0u);
    arena_free(&arena);
}

TEST_F(NetQueryRealSession, DirectStreamsOfTwoParticipantsDoNotMix)
{
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer a, b;
    join(a, "Ada");
    join(b, "Bo");
    ASSERT_TRUE(a.send(req_frame(0, 1, stand_in_params({300, 4000, 0, 0}))));
    // Same kind and same sequence number as a's request, so only the connection tells the two
    // streams apart. Status 8 makes b's answer a single begin.
    ASSERT_TRUE(b.send(req_frame(0, 1, stand_in_params({20, 100, 8, 0}))));
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.has(NET_MSG_QUERY_END) && b.has(NET_MSG_QUERY_BEGIN); }));
    // 300 rows of 4,000 bytes: 20 chunks of 15.
    std::vector<NetFrame> fa = query_frames(a), fb = query_frames(b);
    ASSERT_EQ(fa.size(), 1u + 20u + 1u);
    EXPECT_EQ(qframe(fa.front()).status, 0);
    EXPECT_EQ(qframe(fa.back()).total, 300u);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(qframe(fb.front()).status, 8);
}

// ---- Two instances: the host is a child process (this binary again) and the participants are
// this process and a second child, each with the program's own session and query layer.

std::string ops_text()
{
    std::string t;
    for (const std::string& op : g_ops) t += (t.empty() ? "" : "|") + op;
    return t;
}
int ops_count(const std::string& prefix)
{
    int n = 0;
    // rfind with position 0 matches only at the start of the entry, so it works as a prefix test.
    for (const std::string& op : g_ops) n += op.rfind(prefix, 0) == 0;
    return n;
}

// The host: answers at once, or records a deferred answer on a job thread and holds before
// replaying it until the parent releases "served"; invalidates the map "m-1" when told.
TEST_F(NetQueryRealSession, NetPeerChildQueryHost)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    // Written once the host is up, since the parent reads this file and joins with the code.
    net_peer_proc_write("code", net_join_code());
    ASSERT_TRUE(pump_until({}, [] { return net_host_joined_peer_count() == 2; }));
    Arena arena = {};
    bool invalidated = false;
    // Keeps the session running during the hold below. Without it the host could not answer
    // request 2 while the answer to 1 is held, and the parent waits for exactly that.
    auto pump = [] { net_poll(); };
    ASSERT_TRUE(pump_until({}, [&] {
        if (!g_deferred.empty()) {
            // Copied and cleared before the hold, because polling during the hold may add further
            // requests to g_deferred.
            Deferred d = g_deferred[0];
            g_deferred.clear();
            ServeFrames rec = {};
            rec.arena = &arena;
            record_deferred(d, &rec);
            EXPECT_TRUE(net_peer_proc_hold("served", pump));
            serve_frames_replay(&rec, d.conn);
            // Tells the parent that the replay was handed over, with the number of frames
            // recorded.
            net_peer_proc_write("replayed", std::to_string(rec.records));
        }
        // A wait of 0 only looks whether the signal is there. The flag keeps this to one
        // invalidation, as the predicate runs again and again.
        if (!invalidated && net_peer_proc_wait("invalidate", 0)) {
            invalidated = true;
            // With 0 as the connection left out, both participants are told.
            net_query_host_invalidate_map("m-1", 0);
        }
        return net_peer_proc_wait("done", 0);
    }, NET_PEER_PROC_WAIT_MS));
    arena_free(&arena);
    // Gives the participants up to two seconds to leave; the result is not checked.
    pump_until({}, [] { return net_host_joined_peer_count() == 0; }, 2000);
}

// A second participant: asks for 50 rows and reports what arrived, then the invalidations.
TEST_F(NetQueryRealSession, NetPeerChildQueryParticipant)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    char err[128];
    // For this child the script is the join code the parent got from the host.
    ASSERT_TRUE(net_client_connect(script, err, sizeof err)) << err;
    ASSERT_TRUE(pump_until({}, [] { return net_client_is_joined(); }));
    Frame p = stand_in_params({50, 100, 0, 0});
    ASSERT_EQ(net_query_client_send(0, p.data(), (uint32_t)p.size()), 1u);
    ASSERT_TRUE(pump_until({}, [] { return ops_count("end") == 1; }));
    net_peer_proc_write("ops", ops_text());
    // Nothing is pumped between the write and this clear. The parent asks for the invalidation
    // only after reading "ops", so none is lost here.
    g_ops.clear();
    ASSERT_TRUE(pump_until({}, [] { return ops_count("invalidate") == 4; }));
    net_peer_proc_write("inval", ops_text());
    ASSERT_TRUE(pump_until({}, [] { return net_peer_proc_wait("done", 0); }));
    net_client_disconnect();
    // The predicate is never true, so this pumps for the full 200 ms after the disconnect.
    pump_until({}, [] { return false; }, 200);
}

TEST_F(NetQueryRealSession, TwoInstancesLatestAnswerWinsOverAHeldDeferredOne)
{
    TempDir dir;
    NetPeerProc host, other;
    host.start("NetQueryRealSession.NetPeerChildQueryHost", "host", net_peer_proc_folder(dir.path(), "host"));
    // The second child needs the code as its argument, so it cannot start before the host has
    // written it.
    std::string code = host.wait_file("code");
    ASSERT_EQ(code.size(), 18u);
    other.start("NetQueryRealSession.NetPeerChildQueryParticipant", code, net_peer_proc_folder(dir.path(), "other"));
    char err[128];
    ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(pump_until({}, [] { return net_client_is_joined(); }));
    // Looks for the marker file without blocking, so this process goes on pumping its own session
    // while it waits.
    auto exists = [](const NetPeerProc& p, const char* name) {
        return std::filesystem::exists(p.dir + "/" + name + ".done");
    };

    // 1 is answered by a job whose replay the host holds; 2, asked meanwhile, is answered at once.
    Frame held = stand_in_params({3, 10, 0, 1}), direct = stand_in_params({2, 10, 0, 0});
    ASSERT_EQ(net_query_client_send(2, held.data(), (uint32_t)held.size()), 1u);
    // Makes sure the answer to 1 is recorded and held before 2 is asked; otherwise the order under
    // test would be left to chance.
    ASSERT_TRUE(pump_until({}, [&] { return exists(host, "served"); }));
    ASSERT_EQ(net_query_client_send(2, direct.data(), (uint32_t)direct.size()), 2u);
    ASSERT_TRUE(pump_until({}, [] { return ops_count("end") == 1; }));
    // Ends the host's hold, so the stream of 1 is sent after that of 2 has finished.
    host.signal("served-release");
    ASSERT_TRUE(pump_until({}, [&] { return exists(host, "replayed"); }));
    EXPECT_EQ(host.wait_file("replayed"), "3") << "begin, one chunk, end recorded";
    // Pumps for 300 ms so the late frames can arrive. Without this the next check could pass
    // merely because they had not been read yet.
    pump_until({}, [] { return false; }, 300);
    EXPECT_EQ(ops_text(), "begin 2 8B|rows 2 20B|end 2") << "the held stream of 1 arrives late and is dropped";

    // The other participant got its own answer, and both hear the invalidation.
    EXPECT_EQ(other.wait_file("ops"), "begin 1 8B|rows 50 5000B|end 50");
    // Cleared before the signal, so the count of four covers invalidations only.
    g_ops.clear();
    host.signal("invalidate");
    ASSERT_TRUE(pump_until({}, [] { return ops_count("invalidate") == 4; }));
    EXPECT_EQ(other.wait_file("inval"), "invalidate m-1|invalidate m-1|invalidate m-1|invalidate m-1");
    other.signal("done");
    host.signal("done");
    EXPECT_EQ(other.wait_exit(), 0);
    // The host waits for its joined count to reach 0 before it exits, so this process leaves
    // before waiting for it.
    net_client_disconnect();
    pump_until({}, [] { return false; }, 200);
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
