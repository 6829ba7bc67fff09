// ctest-labels: stateediting usertables peerinput
#include "states/label_states.h"

#include "axes/labels.h"
#include "support/fuzz_rng.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>

#include <deque>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// One process plays both ends: a participant's requests go through the real sender (message 51,
// parked under kind 32 with a fresh correlation id, refused once all 256 entries wait) onto the
// host's queue, the host's messages to one participant and its broadcasts are queued too, and
// `pump` hands each side's queue to the other side's message handler in the other role.
struct Loop {
    // Messages wait here as encoded bytes until pump runs, so a test can look at the participant's
    // state between its own change and the host's answer.
    std::deque<std::vector<uint8_t>> to_host;
    std::deque<std::vector<uint8_t>> to_client;
    // The number of labels in each request, in sending order.
    std::vector<uint32_t> chunk_sizes;
    // For each broadcast, the connection that the host asked to leave out.
    std::vector<uint32_t> broadcast_left_out;
};
Loop g_loop;

// Differs from the connection numbers 3, 5 and 6 that the tests use for participants, so a mix-up
// of the two directions would show.
enum { LOOP_HOST_CONN = 9 };

// Reads each request with the real reader before queuing it, which proves that it is well formed
// and gives its label count. It always reports success, so a refused request in these tests comes
// from the table of waiting requests and not from the connection. The static message is
// overwritten by each call.
bool loop_send_to_host(uint32_t conn, const uint8_t* bytes, uint32_t len)
{
    EXPECT_EQ(conn, (uint32_t)LOOP_HOST_CONN);
    static LabelStateMsg m;
    NetRb rb;
    net_rb_init(&rb, bytes, len);
    EXPECT_TRUE(net_rb_label_state_msg(&rb, &m));
    g_loop.chunk_sizes.push_back(m.count);
    g_loop.to_host.emplace_back(bytes, bytes + len);
    return true;
}

class LabelStatesSync : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        // The queues are global and would otherwise carry messages from one test into the next.
        g_loop = Loop();
        g_net_hooks.client_send_label_state_bulk = net_client_send_label_state_bulk;
        g_net_hooks.host_connection = [] { return (uint32_t)LOOP_HOST_CONN; };
        g_net_hooks.send_reliable = loop_send_to_host;
        // The hooks capture nothing and so reach only globals and statics; that is why the queues
        // are global and status is a static member.
        g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t* b, uint32_t n) {
            g_loop.to_client.emplace_back(b, b + n);
            return true;
        };
        // The connection to leave out is recorded but not obeyed: the single participant gets
        // every broadcast, even those caused by its own request. Its mirror must therefore take
        // the same pairs twice without growing.
        g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* b, uint32_t n) {
            g_loop.broadcast_left_out.push_back(leave_out);
            g_loop.to_client.emplace_back(b, b + n);
        };
        g_net_hooks.status_set = [](const char* text) { status.push_back(text); };
        status.clear();
        state_a = add_state("A");
        state_b = add_state("B");
    }
    void TearDown() override
    {
        // Waiting requests and the label buffers of both axes are not part of the fixture, so they
        // are emptied here.
        g3_client_pending_clear();
        for (int axis = 1; axis <= 2; axis++) lazy_label_buffer_clear(label_buffer_of_axis(axis));
        MapContextTest::TearDown();
    }
    // The role and the workspace flag must change together. Both sides share one context and one
    // database, so only these two values decide which side the code acts for.
    void be_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
    void be_host()
    {
        g_net_fakes.role = NET_ROLE_HOST;
        ctx->viewing_host_workspace = 0;
    }
    // Delivers every queued request to the host (connection 5) and every queued host message to
    // the participant, in that order, and comes back as a participant.
    void pump()
    {
        be_host();
        while (!g_loop.to_host.empty()) {
            // The message is copied out before pop_front destroys the queued one, because the
            // reader works on these bytes.
            std::vector<uint8_t> m = g_loop.to_host.front();
            g_loop.to_host.pop_front();
            NetRb rb;
            net_rb_init(&rb, m.data(), m.size());
            EXPECT_TRUE(label_states_host_handle(5, &rb));
        }
        // The role changes only after all requests are handled, since handling them is what fills
        // the queue to the participant.
        be_participant();
        while (!g_loop.to_client.empty()) {
            std::vector<uint8_t> m = g_loop.to_client.front();
            g_loop.to_client.pop_front();
            NetRb rb;
            net_rb_init(&rb, m.data(), m.size());
            EXPECT_TRUE(label_states_client_handle(&rb));
        }
    }
    // Looks at the database, which stands for the host's side; the participant's side is seen in
    // label_state_mirror.
    int db_rows(const std::string& sid)
    {
        return std::stoi(duck_one("SELECT COUNT(*) FROM label_state_assignments WHERE state_id = '" + sid + "'"));
    }
    // Consecutive values starting at 1 by default, which keeps clear of 0, the value for no label.
    static std::vector<uint64_t> hashes(int n, uint64_t first = 1)
    {
        std::vector<uint64_t> out;
        for (int i = 0; i < n; i++) out.push_back(first + (uint64_t)i);
        return out;
    }
    // Returns the handler's verdict and does not switch roles: call be_participant first if the
    // role matters.
    static bool deliver(const std::vector<uint8_t>& m)
    {
        NetRb rb;
        net_rb_init(&rb, m.data(), m.size());
        return label_states_client_handle(&rb);
    }
    static std::vector<uint8_t> encoded(const LabelStateMsg& m)
    {
        // Starts at the largest size a message can have and is then cut to the bytes written, so
        // that no trailing bytes make the reader refuse it.
        std::vector<uint8_t> buf(LABEL_STATE_MSG_MAX_BYTES);
        NetWb wb;
        net_wb_init(&wb, buf.data(), buf.size());
        EXPECT_TRUE(net_wb_label_state_msg(&wb, &m));
        buf.resize(wb.pos);
        return buf;
    }
    static inline std::vector<std::string> status;
    std::string state_a, state_b;
};

}  // namespace

TEST_F(LabelStatesSync, AParticipantsBulkGoesOutIn700sAndLandsInTheMirrorAndTheHostsDatabase)
{
    be_participant();
    std::vector<uint64_t> keys = hashes(2000);
    keys.push_back(0);  // no label: never sent
    add_label_state_bulk(1, state_a.c_str(), keys.data(), (int32_t)keys.size());
    // The 0 is dropped from the 2001 keys, and the remaining 2000 go out as 700 + 700 + 600.
    EXPECT_EQ(g_loop.chunk_sizes, (std::vector<uint32_t>{700, 700, 600}));
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 2000) << "changed at once";
    EXPECT_TRUE(label_has_state(2, 1999)) << "a row label's state marks the columns too";

    // Key 1 again, this time through the other axis. The pair is already in the mirror, but a
    // fourth request still goes out.
    add_label_state_bulk(2, state_a.c_str(), keys.data(), 1);
    EXPECT_EQ(remote_label_state_pair_count(ctx, 1, state_a.c_str()), 1) << "a pair twice is one entry";

    pump();
    EXPECT_EQ(db_rows(state_a), 2000);
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 2000) << "the answers echo the same pairs";
    // Four broadcasts, one for each of the three parts and one for the single label, each leaving
    // out connection 5, the sender in pump.
    EXPECT_EQ(g_loop.broadcast_left_out, (std::vector<uint32_t>(4, 5u))) << "the others hear of it, not the sender";

    remove_label_state_bulk(1, state_a.c_str(), keys.data(), 1000);
    pump();
    // Keys 1 to 1000 are gone and 1001 to 2000 remain, so label 1 has no state left.
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 1000);
    EXPECT_EQ(db_rows(state_a), 1000);
    EXPECT_FALSE(label_has_state(1, 1));
}

TEST_F(LabelStatesSync, ARequestThatFindsNoRoomStopsTheRestWithOneStatusLine)
{
    be_participant();
    // 254 requests already wait for the host: two more fit.
    for (uint32_t c = 0; c < 254; c++)
        ASSERT_EQ(g3_client_pending_park(100000 + c, LABEL_STATE_PENDING_BULK, nullptr, 0), 0);
    std::vector<uint64_t> keys = hashes(2000);
    add_label_state_bulk(1, state_a.c_str(), keys.data(), 2000);
    // With 254 of 256 places taken, two parts of 700 are parked and the third, of 600, is refused.
    EXPECT_EQ(g_loop.chunk_sizes, (std::vector<uint32_t>{700, 700}));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], "label states: 600 labels not changed (too many requests waiting for the host)");
    // The mirror changes only for parts that were really sent: 2 × 700 = 1400.
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 1400);
    pump();
    EXPECT_EQ(db_rows(state_a), 1400);
    // Key 1999 belongs to the refused part, which covers 1401 to 2000.
    EXPECT_EQ(remote_label_state_pair_count(ctx, 1999, state_a.c_str()), 0) << "neither sent nor applied";
    // Takes out the entries parked by hand; no answer from the host would ever do so.
    for (uint32_t c = 0; c < 254; c++) (void)g3_client_pending_take(100000 + c, nullptr, 0);
}

TEST_F(LabelStatesSync, ARefusedRequestKeepsTheOptimisticChange)
{
    be_participant();
    const char* bad = "not-a-state";
    std::vector<uint64_t> keys = hashes(3);
    add_label_state_bulk(1, bad, keys.data(), 3);
    // The participant does not check the state id itself, so the request goes out and the refusal
    // is left to the host.
    ASSERT_EQ(g_loop.to_host.size(), 1u);
    pump();
    ASSERT_TRUE(g_loop.to_client.empty());
    // The participant made the change before asking and does not undo it, so after a refusal the
    // mirror holds three pairs that the database lacks.
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 3) << "status 8 changes nothing";
    EXPECT_EQ(std::stoi(duck_one("SELECT COUNT(*) FROM label_state_assignments")), 0);
}

TEST_F(LabelStatesSync, TheHostAnswersWithStatusEightWhenTheDatabaseRefuses)
{
    be_host();
    LabelStateMsg m = {};
    m.kind = NET_MSG_LABEL_STATE_ASSIGN_REQ;
    m.correlation = 9;
    m.axis = 1;
    m.hash = 77;
    snprintf(m.state_id, sizeof m.state_id, "%s", "00000000-0000-0000-0000-000000000000");
    m.assign = 1;
    std::vector<uint8_t> req = encoded(m);
    NetRb rb;
    net_rb_init(&rb, req.data(), req.size());
    ASSERT_TRUE(label_states_host_handle(3, &rb));
    // A refusal produces the answer alone. Nothing changed, so there is no broadcast.
    ASSERT_EQ(g_loop.to_client.size(), 1u);
    // The kind, the correlation 9 in four bytes with the lowest first, then the status.
    EXPECT_EQ(g_loop.to_client[0], (std::vector<uint8_t>{NET_MSG_LABEL_STATE_ASSIGN_RESP, 9, 0, 0, 0, 8}));

    snprintf(m.state_id, sizeof m.state_id, "%s", state_b.c_str());
    req = encoded(m);
    // encoded returned a new buffer, so the reader has to be set up again on the new bytes.
    net_rb_init(&rb, req.data(), req.size());
    ASSERT_TRUE(label_states_host_handle(3, &rb));
    // The earlier refusal is still queued, so the new messages are at indexes 1 and 2.
    ASSERT_EQ(g_loop.to_client.size(), 3u) << "a broadcast to the others, then the answer";
    EXPECT_EQ(g_loop.to_client[1][0], NET_MSG_LABEL_STATE_ASSIGN);
    EXPECT_EQ(g_loop.to_client[2][0], NET_MSG_LABEL_STATE_ASSIGN_RESP);
    // Byte 5 is the status, after one byte of kind and four of correlation; 0 is success.
    EXPECT_EQ(g_loop.to_client[2][5], 0);
    EXPECT_EQ(db_rows(state_b), 1);
    EXPECT_TRUE(label_has_state(1, 77));
    EXPECT_TRUE(label_has_state(2, 77));
}

TEST_F(LabelStatesSync, AnyNonZeroAssignByteAssigns)
{
    be_participant();
    for (uint8_t kind : {(uint8_t)NET_MSG_LABEL_STATE_ASSIGN, (uint8_t)NET_MSG_LABEL_STATE_BULK}) {
        SCOPED_TRACE(kind);
        LabelStateMsg m = {};
        m.kind = kind;
        m.axis = 2;
        // hash serves the single message, count and keys the bulk one; the encoder picks by kind,
        // so one record does for both.
        m.hash = 55;
        m.count = 1;
        m.keys[0] = 55;
        snprintf(m.state_id, sizeof m.state_id, "%s", state_a.c_str());
        std::vector<uint8_t> bytes = encoded(m);
        // In the single message the assign byte is the last. In the bulk message it is followed by
        // a four-byte count and one eight-byte key, so it stands 1 + 4 + 8 = 13 bytes from the
        // end.
        size_t assign_at = bytes.size() - (kind == NET_MSG_LABEL_STATE_BULK ? 13 : 1);
        bytes[assign_at] = 2;
        ASSERT_TRUE(deliver(bytes));
        EXPECT_EQ(remote_label_state_pair_count(ctx, 55, state_a.c_str()), 1);
        // The same message with 0 removes the pair again.
        bytes[assign_at] = 0;
        ASSERT_TRUE(deliver(bytes));
        EXPECT_EQ(remote_label_state_pair_count(ctx, 55, state_a.c_str()), 0);
    }
}

TEST_F(LabelStatesSync, AJoinerReceivesEveryAssignmentBeyondTheSnapshot)
{
    // The host's own 5,000 go to its database in two runs and to the participants in five messages.
    be_host();
    std::vector<uint64_t> keys = hashes(5000);
    add_label_state_bulk(1, state_a.c_str(), keys.data(), 1000);
    add_label_state_bulk(1, state_b.c_str(), keys.data() + 1000, 4000);
    EXPECT_EQ(db_rows(state_a) + db_rows(state_b), 5000);
    // One message for the 1000 labels of A and four for the 4000 of B, as a message holds at most
    // 1024.
    EXPECT_EQ(g_loop.to_client.size(), 1u + 4u);
    // The joiner was not there for these messages, so it must learn everything from the initial
    // sync alone.
    g_loop.to_client.clear();

    std::vector<std::vector<uint8_t>> sent;
    ASSERT_TRUE(label_states_send_initial_sync(
        [](const uint8_t* b, uint32_t n, void* c) {
            ((std::vector<std::vector<uint8_t>>*)c)->emplace_back(b, b + n);
            return true;
        },
        &sent));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], NET_MSG_LABEL_STATES_SNAPSHOT);
    // The count stands after the kind byte, lowest byte first. The snapshot is full at 1024, which
    // leaves 5000 - 1024 = 3976 assignments for the messages after it.
    EXPECT_EQ(sent[0][1] | (sent[0][2] << 8), 1024);
    be_participant();
    // The order matters: the snapshot starts the mirror afresh, and the later messages add to it.
    for (const std::vector<uint8_t>& m : sent) ASSERT_TRUE(deliver(m));
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 5000);
    EXPECT_EQ(ctx->label_state_marks_ready, 1);

    // A snapshot that breaks off keeps what came before and leaves the marks not ready.
    std::vector<uint8_t> cut(sent[0].begin(), sent[0].begin() + 5 + 3 * (1 + 8 + 37) + 4);
    // The cut keeps the five-byte head, three whole entries of 46 bytes and four bytes of the
    // fourth: 5 + 138 + 4 = 147 bytes.
    EXPECT_FALSE(deliver(cut));
    // The earlier 5000 are gone, so a snapshot replaces the mirror even when it turns out to be
    // incomplete.
    EXPECT_EQ(arrlen(ctx->label_state_mirror), 3);
    EXPECT_EQ(ctx->label_state_marks_ready, 0);
    // Each call returns how many entries it removed. The two are added because the test does not
    // depend on which state the three entries belong to.
    EXPECT_EQ(net_client_prune_label_states_for_state(state_a.c_str()) +
                  net_client_prune_label_states_for_state(state_b.c_str()),
              3);
}

TEST_F(LabelStatesSync, RemovingOneOfTwoStatesKeepsTheMark)
{
    std::vector<uint64_t> k = {42};
    add_label_state_bulk(1, state_a.c_str(), k.data(), 1);
    // Neither role is set, so this runs as a local instance. The second state is added through
    // axis 2 and later removed through axis 1: a pair belongs to the label and not to an axis.
    add_label_state_bulk(2, state_b.c_str(), k.data(), 1);
    remove_label_state_bulk(1, state_a.c_str(), k.data(), 1);
    // The mark must stay while any state is left on the label; clearing it at the first removal
    // would hide state_b.
    EXPECT_TRUE(label_has_state(1, 42));
    remove_label_state_bulk(1, state_b.c_str(), k.data(), 1);
    EXPECT_FALSE(label_has_state(1, 42));
    EXPECT_FALSE(label_has_state(2, 42));
    EXPECT_TRUE(g_loop.to_client.empty()) << "a local instance sends nothing";
}

TEST(LabelStateMessages, ReadersRefuseWhatDoesNotFit)
{
    LabelStateMsg m = {};
    m.kind = NET_MSG_LABEL_STATE_BULK;
    m.count = 2;
    snprintf(m.state_id, sizeof m.state_id, "%s", "s");
    std::vector<uint8_t> buf(64);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    ASSERT_TRUE(net_wb_label_state_msg(&wb, &m));
    // Cut to the exact length, because the cases below turn on one byte too few or too many.
    buf.resize(wb.pos);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool want;
    };
    std::vector<uint8_t> over = buf;
    over[5] = 0x01;  // count 1025 (0x0401)
    over[6] = 0x04;
    std::vector<uint8_t> longer = buf;
    longer.push_back(0);
    const Case cases[] = {
        {"whole", buf, true},
        {"short", std::vector<uint8_t>(buf.begin(), buf.end() - 1), false},
        {"bytes left over", longer, false},
        {"count over 1024", over, false},
        {"another kind", {99}, false},
    };
    // Each case is read from its own bytes, so a refusal can't influence the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRb rb;
        net_rb_init(&rb, c.bytes.data(), c.bytes.size());
        static LabelStateMsg out;
        EXPECT_EQ(net_rb_label_state_msg(&rb, &out), c.want);
    }
}

TEST_F(LabelStatesSync, DamagedMessagesFromAPeerAreRefusedWithoutHarm)
{
    // Well-formed messages of every kind, cut short or with bytes flipped.
    std::vector<std::vector<uint8_t>> seeds;
    for (uint8_t kind : {(uint8_t)NET_MSG_LABEL_STATE_ASSIGN_REQ, (uint8_t)NET_MSG_LABEL_STATE_ASSIGN,
                         (uint8_t)NET_MSG_LABEL_STATE_BULK_REQ, (uint8_t)NET_MSG_LABEL_STATE_BULK,
                         (uint8_t)NET_MSG_LABEL_STATE_ASSIGN_RESP, (uint8_t)NET_MSG_LABEL_STATE_BULK_RESP}) {
        // One record fills the fields of all six kinds, and the encoder takes those that its kind
        // needs.
        LabelStateMsg m = {};
        m.kind = kind;
        m.correlation = 3;
        m.axis = 1;
        m.hash = 9;
        m.count = 3;
        m.keys[0] = 1, m.keys[1] = 2, m.keys[2] = 3;
        snprintf(m.state_id, sizeof m.state_id, "%s", state_a.c_str());
        seeds.push_back(encoded(m));
    }
    // A fixed seed makes every run repeat the same messages, so a failure can be reproduced.
    FuzzRng rng(44);
    int refused = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> m = seeds[rng.below((uint32_t)seeds.size())];
        // About half of the messages are cut, to a length between 0 and the full size.
        if (rng.below(2)) m.resize(rng.below((uint32_t)m.size() + 1));
        // Up to three bytes are overwritten. The check for an empty message must come first, as
        // there is no byte to pick after a cut to length 0.
        for (int flips = (int)rng.below(4); flips > 0 && !m.empty(); flips--) m[rng.below((uint32_t)m.size())] = (uint8_t)rng.next();
        NetRb rb;
        net_rb_init(&rb, m.data(), m.size());
        // Odd rounds go to the participant's handler and even ones to the host's, whatever the
        // kind, so each side also meets messages meant for the other.
        bool ok = round % 2 ? label_states_client_handle(&rb) : label_states_host_handle(6, &rb);
        refused += !ok;
    }
    EXPECT_GT(refused, 100) << "most damaged messages do not read";
}
