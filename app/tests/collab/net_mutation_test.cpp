// ctest-labels: codec session sessionjoin
// Mutation batches between a participant and the host through the loopback session: the body's
// reader, frame splitting, the host's apply, answer and forward, the answers a participant takes,
// and the save outbox against a host that rate-limits; then the same over a real session on
// 127.0.0.1 against scripted peers, with a refused batch put back to the host's state.
#include "axes/cell_objects.h"
#include "axes/cell_state_model.h"
#include "axes/cell_values.h"
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/map_object_presets_net.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/qel_net_code.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/map_props.h"
#include "editors/assets.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "maps/workspace.h"
#include "support/map_db_fixture.h"
#include "shell/g3.h"
#include "panels/files.h"
#include "states/states.h"
#include "states/view.h"
#include "support/net_loopback.h"
#include "support/net_raw_peer.h"
#include "support/net_real_session.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Stand-in kinds: appliers that record what they were given; kind 7 refuses the entity "bad";
// kinds 3 and 4 share one commit, as headings and label shifts do.
std::vector<std::string> g_log;

bool stand_in_apply(uint8_t is_client, const char* scope, uint8_t op, const char* id, NetRb* rb)
{
    g_log.push_back(std::string(is_client ? "c " : "h ") + scope + " " + std::to_string(op) + " " + id + " " +
                    std::to_string(net_rb_remaining(rb)));
    return std::string(id) != "bad";
}
// The origin is the connection the batch came from: a batch delivered from connection 4 for scope
// map-9 logs "commit map-9 4". Tests count these lines to see how often the commit ran.
void shared_commit(const char* scope, uint32_t origin) { g_log.push_back("commit " + std::string(scope) + " " + std::to_string(origin)); }
void client_commit(const char* scope) { g_log.push_back("client_commit " + std::string(scope)); }

// Heading and label shift carry the same commit function on purpose: a batch that mixes them must
// log one commit line, not two. The client commit is on the heading alone, so a participant's
// batch without a heading logs none.
const NetEntityOps kHeadingStandIn = {"heading", stand_in_apply, shared_commit, client_commit};
const NetEntityOps kShiftStandIn = {"label_shift", stand_in_apply, shared_commit, nullptr};
// Without commit hooks, a cell object shows in the log as an apply line and nothing more. A commit
// line in a mixed batch therefore comes from one of the other two kinds.
const NetEntityOps kObjectStandIn = {"cell_object", stand_in_apply, nullptr, nullptr};

// Builds the item array that the send functions take and owns the bytes its items point at. Hand
// it on by reference: the items of a copy would still point into the blobs of the original. The
// arrays must also outlive the call that reads them.
struct Items {
    std::vector<NetMutItem> items;
    std::vector<std::vector<uint8_t>> blobs;
    void add(uint8_t kind, const std::string& id, size_t blob_len, uint8_t op = NET_MUT_OP_UPSERT)
    {
        // The filler byte is the index the new item is about to get, cut to eight bits: item 0 is
        // filled with 0, item 5 with 5, item 257 with 1. Neighbouring items thus differ in their
        // bytes.
        blobs.emplace_back(blob_len, (uint8_t)(items.size() & 0xFF));
        NetMutItem it = {};
        it.kind = kind;
        it.op = op;
        snprintf(it.entity_id, sizeof it.entity_id, "%s", id.c_str());
        items.push_back(it);
        // Blobs of earlier items stay where they are: the vectors are reserved.
        for (size_t i = 0; i < items.size(); i++) {
            // Pointer and length are set again for the whole list on each add, not just for the
            // new item, so they hold however the vectors moved while growing. Code that later
            // writes into a blob must keep its size, or the item's length and pointer go stale.
            items[i].blob = blobs[i].data();
            items[i].blob_len = (uint32_t)blobs[i].size();
        }
    }
};

class Mutations : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_loop_install(NET_ROLE_CLIENT);
        net_entity_registry_testing_reset();
        net_entity_register_kind(NET_KIND_HEADING, &kHeadingStandIn);
        net_entity_register_kind(NET_KIND_LABEL_SHIFT, &kShiftStandIn);
        net_entity_register_kind(NET_KIND_CELL_OBJECT, &kObjectStandIn);
        g_log.clear();
    }
    void TearDown() override
    {
        net_loop_remove();
        net_entity_registry_testing_reset();
    }
    // Decodes the collected frames in sending order, so entry i belongs to g_net_loop.frames[i]. A
    // frame that fails to decode is reported but still adds an entry, which keeps the two lists in
    // step. Frames from an earlier step must be cleared first or they are counted again.
    std::vector<NetLoopBatch> sent_batches()
    {
        std::vector<NetLoopBatch> out;
        for (const NetLoopFrame& f : g_net_loop.frames) {
            NetLoopBatch b;
            EXPECT_TRUE(net_loop_decode(f.bytes, &b));
            out.push_back(b);
        }
        return out;
    }
};

TEST_F(Mutations, BodyReaderRefusesWhatBreaksItsCaps)
{
    // Writes a batch body that can contradict itself: blob_len is what the item claims, blob_have
    // is what really follows. With 3 and 5 two bytes are left over at the end; with 9 and 4 the
    // reader runs out of bytes.
    auto body = [](const std::string& scope, uint16_t count, const std::string& id, uint16_t blob_len, size_t blob_have) {
        return net_loop_frame(NET_MSG_MUTATION_BROADCAST, [&](NetWb* wb) {
            net_wb_u32(wb, 5);
            net_wb_str8(wb, scope.c_str());
            net_wb_u16(wb, count);
            // At most two items are written whatever the count says, so a count of 3 promises an
            // item that is not there.
            for (uint16_t i = 0; i < (count < 2 ? count : 2); i++) {
                net_wb_u8(wb, 3);
                net_wb_u8(wb, 0);
                net_wb_str8(wb, id.c_str());
                net_wb_u16(wb, blob_len);
                std::vector<uint8_t> b(blob_have, 1);
                net_wb_bytes(wb, b.data(), b.size());
            }
        });
    };
    // The scopes of 63 and 64 characters sit on either side of the longest one that reads, and the
    // rest change one field at a time from a body that would read.
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool reads;
    } cases[] = {
        {"good, trailing bytes ignored", body("m", 1, "e", 3, 5), true},
        {"scope of 63", body(std::string(63, 's'), 1, "e", 0, 0), true},
        {"scope of 64", body(std::string(64, 's'), 1, "e", 0, 0), false},
        {"entity of 64", body("m", 1, std::string(64, 'e'), 0, 0), false},
        {"count of 193", body("m", 193, "e", 0, 0), false},
        {"blob past the end", body("m", 1, "e", 9, 4), false},
        {"fewer items than counted", body("m", 3, "e", 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRb rb;
        // The reader wants the body alone, so the message type in the first byte is stepped over.
        net_rb_init(&rb, c.frame.data() + 1, c.frame.size() - 1);
        NetMutationItemIn in[NET_MUTATION_CHUNK_MAX];
        uint32_t batch = 0;
        char scope[NET_MUTATION_SCOPE_CAP];
        // Starts at -1 so that the 0 expected after a refusal has to be written by the reader; a
        // refusal that left the count alone would fail the check.
        int32_t n = -1;
        EXPECT_EQ(net_rb_mutation_batch(&rb, &batch, scope, in, &n), c.reads);
        if (!c.reads) {
            EXPECT_EQ(n, 0);
        }
    }
}

TEST_F(Mutations, ParticipantFramesSplitByCountAndBySizeEachItsOwnRequest)
{
    // 500 small items: three requests of 192, 192 and 116, three correlation ids parked.
    Items small;
    // Here the count does the splitting, not the size: an item takes at most 1 + 1 + 1 + 4 + 2 + 8
    // = 17 bytes (kind, op, id length, id, blob length, blob), so 192 of them come to about 3 KiB,
    // far below a frame's limit.
    for (int i = 0; i < 500; i++) small.add(NET_KIND_CELL_OBJECT, "o" + std::to_string(i), 8);
    ASSERT_TRUE(net_client_send_mutations("map-1", 0, small.items.data(), 500));
    std::vector<NetLoopBatch> b = sent_batches();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].items.size(), 192u);
    EXPECT_EQ(b[1].items.size(), 192u);
    EXPECT_EQ(b[2].items.size(), 116u);
    EXPECT_NE(b[0].correlation_id, b[1].correlation_id);
    EXPECT_NE(b[1].correlation_id, b[2].correlation_id);
    EXPECT_EQ(b[2].items.back().entity, "o499");
    EXPECT_EQ(g3_client_pending_inflight_count(), 3);
    for (const NetLoopFrame& f : g_net_loop.frames) EXPECT_EQ(f.conn, (uint32_t)NET_LOOP_HOST_CONN);

    // 192 items of about 100 KiB together: no frame over 65,536 bytes, every item once in order.
    g_net_loop.frames.clear();
    Items big;
    // An item now takes about 548 bytes, so 192 of them make some 105,000 bytes: the count fits
    // one request, the bytes do not.
    for (int i = 0; i < 192; i++) big.add(NET_KIND_CELL_OBJECT, "b" + std::to_string(i), 540);
    ASSERT_TRUE(net_client_send_mutations("map-1", 0, big.items.data(), 192));
    b = sent_batches();
    ASSERT_GE(b.size(), 2u);
    size_t total = 0;
    for (size_t i = 0; i < b.size(); i++) {
        EXPECT_LE(g_net_loop.frames[i].bytes.size(), (size_t)NET_FRAME_MAX);
        // The running number goes on across frames, so an item that is lost, repeated or out of
        // order breaks the comparison from there on.
        for (const NetLoopItem& it : b[i].items) EXPECT_EQ(it.entity, "b" + std::to_string(total++));
    }
    EXPECT_EQ(total, 192u);
    // Half of 192. About 119 of these items would fit into 65,536 bytes, so the check pins down
    // that a chunk too large for a frame is cut in half instead of being filled to the brim.
    EXPECT_EQ(b[0].items.size(), 96u);
}

TEST_F(Mutations, ParticipantSendRefusalsLeaveNoPendingEntry)
{
    // One item whose blob alone fills a frame.
    Items one;
    // The blob of 65,535 bytes plus 6 bytes for the item's kind, op, id and lengths is already
    // over 65,536, before the batch's own header. One item cannot be split any further, so the
    // whole call has to fail.
    one.add(NET_KIND_CELL_OBJECT, "x", 0xFFFF);
    EXPECT_FALSE(net_client_send_mutations("m", 0, one.items.data(), 1));
    EXPECT_TRUE(g_net_loop.frames.empty());
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);

    Items ok;
    ok.add(NET_KIND_CELL_OBJECT, "a", 4);
    // A failed send takes its entry back.
    g_net_loop.sends_left = 0;
    EXPECT_FALSE(net_client_send_mutations("m", 0, ok.items.data(), 1));
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    g_net_loop.sends_left = -1;
    // A full table: the frame is not sent.
    for (uint32_t i = 1; i <= NET_PENDING_REQS_MAX; i++) ASSERT_EQ(g3_client_pending_park(100000 + i, 43, nullptr, 0), 0);
    // The refusal with no frame sent shows the order inside the send: the request is parked first
    // and the frame goes out after that. The other way round, the host could answer a request that
    // has no entry here.
    EXPECT_FALSE(net_client_send_mutations("m", 0, ok.items.data(), 1));
    EXPECT_TRUE(g_net_loop.frames.empty());
    EXPECT_EQ(g3_client_pending_inflight_count(), NET_PENDING_REQS_MAX);
    g3_client_pending_clear();
    // Not joined, or not a participant: false; count 0 answers whether joined.
    EXPECT_TRUE(net_client_send_mutations("m", 0, nullptr, 0));
    // The same call with count 0 gave true a moment ago, so the changed answer comes from the
    // joined flag and not from the empty list.
    g_net_loop.joined = false;
    EXPECT_FALSE(net_client_send_mutations("m", 0, nullptr, 0));
    EXPECT_FALSE(net_client_send_mutations("m", 0, ok.items.data(), 1));
    g_net_loop.joined = true;
    g_net_loop.role = NET_ROLE_HOST;
    EXPECT_FALSE(net_client_send_mutations("m", 0, ok.items.data(), 1));
    EXPECT_TRUE(g_net_loop.frames.empty());
}

// A participant's batch sent, delivered to the host, answered and forwarded.
class HostBatches : public Mutations {
protected:
    // Sends `items` as a participant and delivers the frame to the host from connection 4; the
    // frames the host sent come back.
    int round_trip(Items& items, uint32_t batch = 0)
    {
        // Both sides live in one process and share one state, so the role is switched around each
        // half: participant while sending, host while delivering. It is left as host on return; a
        // test that goes on as a participant sets the role back itself. The sender's request also
        // stays parked until its answer is delivered.
        g_net_loop.role = NET_ROLE_CLIENT;
        EXPECT_TRUE(net_client_send_mutations("map-9", batch, items.items.data(), (int32_t)items.items.size()));
        // Callers must leave the frame list empty and pass items that fit one frame, since just
        // the last frame is delivered to the host.
        EXPECT_EQ(g_net_loop.frames.size(), 1u);
        std::vector<uint8_t> frame = g_net_loop.frames.back().bytes;
        g_net_loop.frames.clear();
        g_net_loop.role = NET_ROLE_HOST;
        g_net_loop.peers = {4, 5, 6};
        return net_loop_deliver(NET_ROLE_HOST, 4, frame);
    }
    // Finds the first answer among the frames the host sent, or null. The pointer goes into
    // g_net_loop.frames, so it is good until that list is cleared or grows.
    const NetLoopFrame* answer()
    {
        for (const NetLoopFrame& f : g_net_loop.frames)
            if (f.bytes[0] == NET_MSG_MUTATION_RESP) return &f;
        return nullptr;
    }
};

TEST_F(HostBatches, AppliedCommittedOnceForwardedToOthersAndAnswered)
{
    Items items;
    items.add(NET_KIND_HEADING, "h1", 3);
    items.add(NET_KIND_LABEL_SHIFT, "row", 2);
    items.add(NET_KIND_HEADING, "h2", 0, NET_MUT_OP_DELETE);
    ASSERT_EQ(round_trip(items, 0), NET_OK);
    // In these lines op 0 is the upsert and 1 the delete, and the last number is the blob length:
    // 3, 2 and 0 as added above. The commit comes after the last apply, with the sender's
    // connection as its origin.
    EXPECT_EQ(g_log, (std::vector<std::string>{"h map-9 0 h1 3", "h map-9 0 row 2", "h map-9 1 h2 0", "commit map-9 4"}))
        << "the commit heading and label_shift share runs once";
    // Forwarded to 5 and 6 (not the sender) with its batch id; answered to 4 only.
    std::vector<uint32_t> to;
    for (const NetLoopFrame& f : g_net_loop.frames) {
        if (f.bytes[0] != NET_MSG_MUTATION_BROADCAST) continue;
        to.push_back(f.conn);
        NetLoopBatch b;
        ASSERT_TRUE(net_loop_decode(f.bytes, &b));
        EXPECT_EQ(b.items.size(), 3u);
        EXPECT_EQ(b.scope, "map-9");
    }
    EXPECT_EQ(to, (std::vector<uint32_t>{5, 6}));
    const NetLoopFrame* resp = answer();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->conn, 4u);
    // Type 1, correlation id 4, status 1, batch id 4, scope length 1, "map-9" 5 and the applied
    // count 2: 18 bytes. The status is at index 5, behind the type and the correlation id.
    EXPECT_EQ(resp->bytes.size(), 1u + 4 + 1 + 4 + 1 + 5 + 2);
    EXPECT_EQ(resp->bytes[5], 0);

    // The participant that gets the answer frees its request.
    g_net_loop.role = NET_ROLE_CLIENT;
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp->bytes), NET_OK);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    // Another participant applies the forward and runs its client commit once.
    g_log.clear();
    // The first frame in the list is a forward, because the host forwards before it answers.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, g_net_loop.frames[0].bytes), NET_OK);
    EXPECT_EQ(g_log.back(), "client_commit map-9");
    // Three applies and one client commit. The two headings share a single commit, and the label
    // shift has none on the participant's side.
    EXPECT_EQ(g_log.size(), 4u);
}

TEST_F(HostBatches, BatchStoppedPartWayCommitsAndForwardsItsHeadThenRefuses)
{
    // Both cases must end the same way: an applier that says no and a kind without an applier each
    // stop the batch at its third item, with the fourth never tried.
    struct Case {
        const char* name;
        uint8_t third_kind;
        const char* third_id;
    } cases[] = {
        {"third item refused", NET_KIND_CELL_OBJECT, "bad"},
        {"third item of a kind nobody registered", 11, "n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        g_net_loop.frames.clear();
        // The answer is never delivered back in this test, so the first round's request would
        // still be parked when the second round starts.
        g3_client_pending_clear();
        Items items;
        items.add(NET_KIND_HEADING, "h1", 1);
        items.add(NET_KIND_CELL_OBJECT, "o1", 1);
        items.add(c.third_kind, c.third_id, 1);
        items.add(NET_KIND_CELL_OBJECT, "o2", 1);
        ASSERT_EQ(round_trip(items, 0), NET_OK);
        EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "h map-9 0 o2 1"), 0) << "nothing after the stop";
        // The heading was applied before the batch stopped, so its commit is still owed, exactly
        // once. The object ahead of the stop has no commit of its own.
        EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "commit map-9 4"), 1);
        int forwards = 0;
        for (const NetLoopFrame& f : g_net_loop.frames) {
            if (f.bytes[0] != NET_MSG_MUTATION_BROADCAST) continue;
            NetLoopBatch b;
            ASSERT_TRUE(net_loop_decode(f.bytes, &b));
            // Of the four items the forward carries h1 and o1, the ones the host really applied.
            // Forwarding the whole batch would put items on the other participants that the host
            // does not have.
            EXPECT_EQ(b.items.size(), 2u);
            forwards++;
        }
        EXPECT_EQ(forwards, 2);
        const NetLoopFrame* resp = answer();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->bytes.size(), 6u) << "a refusal is the 6-byte frame";
        EXPECT_EQ(resp->bytes[5], 8);
    }
}

TEST_F(HostBatches, UnreadableBatchGetsNoAnswer)
{
    g_net_loop.role = NET_ROLE_HOST;
    g_net_loop.peers = {4, 5};
    // A correlation id of 0 belongs to no request, so there is nobody to answer. The host reports
    // a decode error to its caller and sends nothing.
    std::vector<uint8_t> zero_id = net_loop_frame(NET_MSG_MUTATION_BATCH, [](NetWb* wb) {
        net_wb_u32(wb, 0);
        net_wb_u32(wb, 0);
        net_wb_str8(wb, "m");
        net_wb_u16(wb, 0);
    });
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, zero_id), NET_ERR_DECODE);
    // The correlation id is complete here, but a single byte of the batch id follows it.
    std::vector<uint8_t> short_body = {NET_MSG_MUTATION_BATCH, 1, 0, 0, 0, 0};
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, short_body), NET_ERR_DECODE);
    EXPECT_TRUE(g_net_loop.frames.empty());
    EXPECT_TRUE(g_log.empty());
}

// ---- Answers a participant takes.

TEST_F(Mutations, AnswersMatchTheirParkedRequests)
{
    // Batch id, scope and applied count are written for status 0 alone. With any other status the
    // frame ends after the status byte, so the batch argument of a refusal has no effect.
    auto resp = [](uint32_t corr, uint8_t status, uint32_t batch) {
        return net_loop_frame(NET_MSG_MUTATION_RESP, [&](NetWb* wb) {
            net_wb_u32(wb, corr);
            net_wb_u8(wb, status);
            if (status == 0) {
                net_wb_u32(wb, batch);
                net_wb_str8(wb, "m");
                net_wb_u16(wb, 1);
            }
        });
    };
    // A save's requests are parked with their batch id as the four bytes of payload. That is what
    // an answer's own batch id is compared with when it comes.
    uint32_t b7 = 7;
    G3SaveBatch* save = g3_client_save_batch();
    // A map copy answer frees its kind-43 entry.
    ASSERT_EQ(g3_client_pending_park(11, NET_PENDING_KIND_MAP_COPY, nullptr, 0), 0);
    std::vector<uint8_t> copy_ok = net_loop_frame(NET_MSG_MAP_COPY_RESP, [](NetWb* wb) {
        net_wb_u32(wb, 11);
        net_wb_u8(wb, 0);
        net_wb_str8(wb, "00000000-0000-4000-8000-000000000001");
    });
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, copy_ok), NET_OK);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    // A mutation answer to a kind-43 entry contradicts it: 7, the entry gone.
    ASSERT_EQ(g3_client_pending_park(12, NET_PENDING_KIND_MAP_COPY, nullptr, 0), 0);
    // The answer names a correlation id that is parked, but the entry waits for a map copy. The
    // entry is taken all the same, so a contradicting answer cannot be matched a second time.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp(12, 0, 0)), NET_ERR_PROTOCOL);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    // A save of two chunks: a refusal counts an error, a wrong batch id is 7 and counts nothing,
    // a repeated answer is dropped.
    save->in_flight = 1;
    save->batch_id = 7;
    // With two chunks sent, one refusal is one answer of two, so the save has to stay in flight
    // through the checks below.
    save->chunks_sent = 2;
    ASSERT_EQ(g3_client_pending_park(13, NET_PENDING_KIND_MUTATION, &b7, 4), 0);
    ASSERT_EQ(g3_client_pending_park(14, NET_PENDING_KIND_MUTATION, &b7, 4), 0);
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp(13, 8, 0)), NET_OK);
    EXPECT_EQ(save->err_responses, 1u);
    // The first answer took entry 13 with it. The repeat finds nothing and passes as NET_OK
    // without counting again; if it counted, a save could close before its last chunk was
    // answered.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp(13, 8, 0)), NET_OK);
    EXPECT_EQ(save->err_responses, 1u);
    // Entry 14 was parked under batch 7 and the answer says 8. It counts neither as success nor as
    // refusal.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp(14, 0, 8)), NET_ERR_PROTOCOL);
    EXPECT_EQ(save->ok_responses, 0u);
    EXPECT_EQ(save->in_flight, 1);
    // Correlation id 0 or a short body: 6, nothing taken.
    ASSERT_EQ(g3_client_pending_park(15, NET_PENDING_KIND_MUTATION, &b7, 4), 0);
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, resp(0, 8, 0)), NET_ERR_DECODE);
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, {NET_MSG_MUTATION_RESP, 15, 0, 0, 0}), NET_ERR_DECODE);
    // The one left is 15. Entry 14 went with its contradicting answer, while the two unreadable
    // answers took nothing.
    EXPECT_EQ(g3_client_pending_inflight_count(), 1);
    // The link ends: no entry survives.
    net_client_link_reset();
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    EXPECT_EQ(save->in_flight, 0);
}

// ---- The save outbox.

// The host's per-connection limit: 200 frames, one more per 20 ms; a frame over it is refused.
struct HostLimiter {
    double tokens = 200;
    // Time of the last take. Set it to the current clock before a run, and never let the clock go
    // back: the difference is unsigned and would wrap to a huge refill.
    uint64_t last = 0;
    int refused = 0;
    // A token bucket: first the time since the last call is credited at one token per 20 ms, up to
    // 200, then the frame costs one. With 0.5 left, 16 ms add 0.8, the frame passes and 0.3
    // remain. A refused frame costs nothing but is counted, and a correct sender keeps that count
    // at zero.
    void take(uint64_t now)
    {
        tokens = std::min(200.0, tokens + (double)(now - last) / 20.0);
        last = now;
        if (tokens < 1) {
            refused++;
            return;
        }
        tokens -= 1;
    }
};

// Drives the save from opening to closing on the loopback clock: save() stages frames, the drain
// sends what the limits allow, and run() plays a host that answers. Time moves when a test changes
// now_ms and at no other moment, so the limits can be checked to the millisecond.
class Outbox : public Mutations {
protected:
    // Opens a save and stages `frames` frames of one item each.
    uint32_t save(int frames)
    {
        // The batch id from the begin call is what makes the sends below stage their frames for
        // the drain; with batch 0 they would go out at once. The save is not finished here, so a
        // test can look at the state in between.
        uint32_t batch = 0;
        net_client_save_batch_begin("00000000-0000-4000-8000-000000000001", &batch);
        Items one;
        one.add(NET_KIND_CELL_OBJECT, "o", 16);
        // The result is dropped because one test stages a frame too many on purpose and looks for
        // the refusal later, when it finishes the save.
        for (int i = 0; i < frames; i++) (void)net_client_send_mutations("m", batch, one.items.data(), 1);
        return batch;
    }
    // Frames at 60 per second: the host answers everything it got, limited like the real one.
    // Once, mid-save, the participant sends ten messages of other kinds (view syncs, note
    // edits) that the host counts as well.
    void run(int frames, HostLimiter* host)
    {
        for (int f = 0; f < frames; f++) {
            // A step of 16 ms earns the host's bucket 0.8 tokens, so once the first 200 are spent
            // the sender has to average less than one frame per step.
            g_net_loop.now_ms += 16;
            // These ten use up the host's tokens without passing through the outbox. A drain that
            // used the full allowance for itself would now be refused.
            if (f == 100)
                for (int i = 0; i < 10; i++) host->take(g_net_loop.now_ms);
            // Marks where this step's new frames begin, so that a frame is answered once, in the
            // step it was sent.
            size_t before = g_net_loop.frames.size();
            net_client_save_outbox_drain();
            for (size_t i = before; i < g_net_loop.frames.size(); i++) {
                // A copy, not a reference: frames is a vector that anything sent during the
                // delivery below could move.
                std::vector<uint8_t> fr = g_net_loop.frames[i].bytes;
                if (fr[0] != NET_MSG_MUTATION_BATCH) continue;
                host->take(g_net_loop.now_ms);
                NetLoopBatch b;
                ASSERT_TRUE(net_loop_decode(fr, &b));
                std::vector<uint8_t> ok = net_loop_frame(NET_MSG_MUTATION_RESP, [&](NetWb* wb) {
                    net_wb_u32(wb, b.correlation_id);
                    net_wb_u8(wb, 0);
                    net_wb_u32(wb, b.batch_id);
                    net_wb_str8(wb, "m");
                    net_wb_u16(wb, 1);
                });
                // Answering within the step frees the request's slot at once, so in this run the
                // rate limit holds the drain back and not the number of requests in flight.
                ASSERT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, ok), NET_OK);
            }
        }
    }
};

TEST_F(Outbox, SaveOfTooManyFramesSendsNothing)
{
    // The frame that does not fit spoils the whole save: finishing fails, and the frames that did
    // fit are dropped too. Half a save never reaches the host.
    save(NET_SAVE_OUTBOX_FRAMES + 1);
    EXPECT_EQ(net_save_outbox_testing_count(), (uint32_t)NET_SAVE_OUTBOX_FRAMES);
    EXPECT_FALSE(net_client_save_outbox_finish());
    EXPECT_EQ(g_net_loop.status, std::vector<std::string>{NET_SAVE_MSG_TOO_MANY});
    EXPECT_EQ(g3_client_save_batch()->in_flight, 0);
    net_client_save_outbox_drain();
    EXPECT_TRUE(g_net_loop.frames.empty());
}

TEST_F(Outbox, FullSaveReachesARateLimitedHostAndCloses)
{
    save(NET_SAVE_OUTBOX_FRAMES);
    ASSERT_TRUE(net_client_save_outbox_finish());
    HostLimiter host;
    // Starts the host's bucket full at the same moment the sender starts, so neither side has a
    // head start.
    host.last = g_net_loop.now_ms;
    // 600 steps of 16 ms are 9.6 seconds. In that time the host can take 200 + 480 = 680 frames,
    // ten of which go to the other messages, so up to 670 are left for the save.
    run(600, &host);
    EXPECT_EQ(host.refused, 0);
    EXPECT_EQ(g_net_loop.frames.size(), (size_t)NET_SAVE_OUTBOX_FRAMES);
    EXPECT_EQ(g3_client_save_batch()->ok_responses, (uint32_t)NET_SAVE_OUTBOX_FRAMES);
    EXPECT_EQ(g3_client_save_batch()->in_flight, 0);
    EXPECT_FALSE(net_client_outbox_has_unsent());
    EXPECT_TRUE(g_net_loop.status.empty());
}

TEST_F(Outbox, BulkOutsideASaveWaitsForTheRateLimitInsteadOfBeingDropped)
{
    // 60,000 manual cell states in frames of 192, sent as the cell layer does: one frame per
    // call, a refused frame tried again on a later frame.
    Items bulk;
    // An item takes at most 55 bytes, so 192 make about 10 KiB: a call is one frame and costs the
    // host one token.
    for (int i = 0; i < 192; i++) bulk.add(NET_KIND_CELL_OBJECT, "c" + std::to_string(i), 46);
    HostLimiter host;
    host.last = g_net_loop.now_ms;
    // Rounded up: 312 full frames cover 59,904 cells and a 313th the rest. After the first 200,
    // the other 113 need at least 2.26 seconds at one per 20 ms. The cap on ticks ends the loop
    // with a failed check should the sends never succeed.
    int frames_left = (60000 + 191) / 192, ticks = 0;
    while (frames_left > 0 && ticks < 10000) {
        g_net_loop.now_ms += 16;
        ticks++;
        // A false here means "not now". The frame is not counted as gone, and the outer loop tries
        // it again one step later.
        while (frames_left > 0 && net_client_send_mutations("", 0, bulk.items.data(), 192)) {
            host.take(g_net_loop.now_ms);
            frames_left--;
        }
        g3_client_pending_clear();  // the host's answers
    }
    EXPECT_EQ(frames_left, 0);
    EXPECT_EQ(host.refused, 0);
}

TEST_F(Outbox, StallAndLostLinkEndTheSave)
{
    // Nothing answered and nothing sent for 30 s: the save fails and says so once.
    save(3);
    // The loopback turns every send down from here on, so the three frames stay staged with
    // nothing in flight.
    g_net_loop.sends_left = 0;
    net_client_save_outbox_drain();
    g_net_loop.now_ms += NET_SAVE_STALL_MS;
    net_client_save_outbox_drain();
    // At exactly the stall time the save is still alive; one more millisecond ends it. The limit
    // has to be passed, not just reached.
    EXPECT_TRUE(net_client_outbox_has_unsent());
    g_net_loop.now_ms += 1;
    net_client_save_outbox_drain();
    EXPECT_EQ(g_net_loop.status, std::vector<std::string>{NET_SAVE_MSG_STALLED});
    // Reading the stalled mark also clears it, so whoever asks first is the one who learns of it.
    EXPECT_TRUE(net_client_save_outbox_take_stalled());
    EXPECT_FALSE(net_client_save_outbox_take_stalled());
    EXPECT_FALSE(net_client_outbox_has_unsent());
    EXPECT_EQ(g3_client_save_batch()->in_flight, 0);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0) << "failed sends leave no entry";

    // A link lost mid-save: cleared without a word.
    g_net_loop.status.clear();
    g_net_loop.sends_left = -1;
    save(40);
    // The drain does not wait for the save to be finished: staged frames go out while the save is
    // still open, up to a fixed number per call.
    net_client_save_outbox_drain();
    EXPECT_EQ(g_net_loop.frames.size(), (size_t)NET_SAVE_DRAIN_FRAMES_PER_CALL);
    g_net_loop.joined = false;
    net_client_save_outbox_drain();
    EXPECT_FALSE(net_client_outbox_has_unsent());
    EXPECT_EQ(g3_client_save_batch()->in_flight, 0);
    EXPECT_TRUE(g_net_loop.status.empty());
    EXPECT_FALSE(net_client_save_outbox_take_stalled());
}

TEST_F(Outbox, DrainHoldsBackForRequestsInFlightAndAFullLink)
{
    // More frames are staged than there will be room for, so a single frame at the end is the
    // limit's doing and not a lack of work.
    save(4);
    for (uint32_t i = 1; i <= NET_SAVE_INFLIGHT_MAX + 1; i++) ASSERT_EQ(g3_client_pending_park(500000 + i, 43, nullptr, 0), 0);
    net_client_save_outbox_drain();
    EXPECT_TRUE(g_net_loop.frames.empty()) << "192 in flight";
    (void)g3_client_pending_take(500001, nullptr, 0);
    // One over the queue limit holds the drain back and the limit itself does not. The two stops
    // are tested one at a time: a request was just taken out, so the in-flight count no longer
    // blocks.
    g_net_loop.queued = NET_SAVE_LINK_QUEUE_MAX + 1;
    net_client_save_outbox_drain();
    EXPECT_TRUE(g_net_loop.frames.empty()) << "1 MiB queued";
    g_net_loop.queued = NET_SAVE_LINK_QUEUE_MAX;
    net_client_save_outbox_drain();
    // With NET_SAVE_INFLIGHT_MAX requests parked there is room for one more. Sending it brings the
    // count back to the value that stopped the first drain, so the other three frames wait.
    EXPECT_EQ(g_net_loop.frames.size(), 1u) << "one slot free under the limit";
}

// ---- The map layer's own kinds on a real database.

const Workspace* find_ws(const Workspace* list, const char* id)
{
    // A null list has length 0 in stb_ds, so an empty list gives null. The result points into the
    // list and must not be used after the list is loaded again.
    for (ptrdiff_t i = 0; i < arrlen(list); i++)
        if (strcmp(list[i].id, id) == 0) return &list[i];
    return nullptr;
}

class RealKinds : public MapDbTest {
protected:
    void SetUp() override
    {
        // The base comes first because the database and user id set on the context below are made
        // by it. TearDown runs the base last, after everything that might still use them.
        MapDbTest::SetUp();
        net_loop_install(NET_ROLE_CLIENT);
        net_entity_registry_testing_reset();
        maps_dispatch_register_kinds();
        ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, user_.c_str());
    }
    void TearDown() override
    {
        arena_free(&g3_context()->frame_arena);
        net_loop_remove();
        net_entity_registry_testing_reset();
        MapDbTest::TearDown();
    }
    G3Context* ctx = nullptr;
};

TEST_F(RealKinds, ParticipantsWorkspaceReachesTheHostsDatabaseAndTheOtherParticipant)
{
    const char* ws = "00000000-0000-4000-8000-00000000abcd";
    ASSERT_TRUE(net_workspace_send_op(ctx, NET_MUT_OP_UPSERT, ws, "Plans"));
    ASSERT_EQ(g_net_loop.frames.size(), 1u);
    // Copied out before the list is cleared; the test then takes the other role and delivers these
    // bytes as the host would get them.
    std::vector<uint8_t> request = g_net_loop.frames[0].bytes;
    g_net_loop.frames.clear();

    g_net_loop.role = NET_ROLE_HOST;
    g_net_loop.peers = {4, 5};
    ASSERT_EQ(net_loop_deliver(NET_ROLE_HOST, 4, request), NET_OK);
    // The live list is checked before the reload below. Together the two checks tell an apply that
    // updated memory alone from one that also reached the database.
    const Workspace* local = find_ws(ctx->workspaces, ws);
    ASSERT_TRUE(local) << "created in the host's list";
    EXPECT_STREQ(local->name.buffer, "Plans");
    get_all_workspaces(ctx);
    EXPECT_TRUE(find_ws(ctx->workspaces, ws)) << "and stored in its database";
    // Peers 4 and 5 and a sender of 4 leave one forward, to 5, and one answer, to 4, in that
    // order.
    ASSERT_EQ(g_net_loop.frames.size(), 2u);
    EXPECT_EQ(g_net_loop.frames[0].conn, 5u);
    EXPECT_EQ(g_net_loop.frames[0].bytes[0], NET_MSG_MUTATION_BROADCAST);
    EXPECT_EQ(g_net_loop.frames[1].conn, 4u);
    EXPECT_EQ(g_net_loop.frames[1].bytes[0], NET_MSG_MUTATION_RESP);
    EXPECT_EQ(g_net_loop.frames[1].bytes[5], 0);

    // The other participant mirrors it; the sender's request is answered.
    g_net_loop.role = NET_ROLE_CLIENT;
    ASSERT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, g_net_loop.frames[0].bytes), NET_OK);
    // A participant keeps the host's workspaces in a list of their own. Host and participant share
    // one context in this test, so finding the workspace there proves the forward was applied and
    // not merely left over from the host's half.
    EXPECT_TRUE(find_ws(ctx->host_workspaces, ws));
    ASSERT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, g_net_loop.frames[1].bytes), NET_OK);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
}

// ---- A real session on 127.0.0.1: the program's own hook table and rows, scripted peers.

using RealSession = NetRealSessionTest;

TEST_F(RealSession, ParticipantsBatchIsAppliedToTheHostsDatabaseAnsweredAndForwarded)
{
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer a, b;
    join(a, "Ada");
    join(b, "Bo");

    // Two workspaces in one batch, as a participant writes it.
    const char* ws1 = "00000000-0000-4000-8000-00000000a001";
    const char* ws2 = "00000000-0000-4000-8000-00000000a002";
    // A workspace's blob is its name behind a length byte. Both names have five letters, which is
    // why sizeof plans serves for both items further down.
    const uint8_t plans[] = {5, 'P', 'l', 'a', 'n', 's'};
    const uint8_t ideas[] = {5, 'I', 'd', 'e', 'a', 's'};
    NetMutItem items[2] = {};
    for (int i = 0; i < 2; i++) {
        items[i].kind = NET_KIND_WORKSPACE;
        items[i].op = NET_MUT_OP_UPSERT;
        snprintf(items[i].entity_id, sizeof items[i].entity_id, "%s", i == 0 ? ws1 : ws2);
        items[i].blob = i == 0 ? plans : ideas;
        items[i].blob_len = sizeof plans;
    }
    // A request is the batch body with a correlation id in front. The forwarded frame has the same
    // body without that id.
    std::vector<uint8_t> request = net_loop_frame(NET_MSG_MUTATION_BATCH, [&](NetWb* wb) {
        net_wb_u32(wb, 4242);
        EXPECT_TRUE(net_wb_mutation_batch(wb, 77, "", items, 2));
    });
    ASSERT_TRUE(a.send(request));
    // Waits for both ends, since the two frames travel on different connections and either can
    // come first.
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.has(NET_MSG_MUTATION_RESP) && b.has(NET_MSG_MUTATION_BROADCAST); }));

    // Applied to the host's database.
    get_all_workspaces(ctx);
    // Looked up after the list was loaded from the database again, so the item must have been
    // stored and not just kept in memory.
    const Workspace* got = find_ws(ctx->workspaces, ws1);
    ASSERT_TRUE(got);
    EXPECT_STREQ(got->name.buffer, "Plans");
    ASSERT_TRUE(find_ws(ctx->workspaces, ws2));

    // Answered to the sender: its correlation id, status 0, the batch id, the scope, 2 applied.
    EXPECT_FALSE(a.has(NET_MSG_MUTATION_BROADCAST)) << "the sender gets no forward";
    NetFrame resp = a.take(NET_MSG_MUTATION_RESP);
    // Compared as whole frames, so a stray byte or a changed field order fails as well as a wrong
    // value.
    NetFrame want_resp = net_loop_frame(NET_MSG_MUTATION_RESP, [](NetWb* wb) {
        net_wb_u32(wb, 4242);
        net_wb_u8(wb, 0);
        net_wb_u32(wb, 77);
        net_wb_str8(wb, "");
        net_wb_u16(wb, 2);
    });
    EXPECT_EQ(resp, want_resp);

    // Forwarded to the other participant with the sender's batch id and both items.
    NetLoopBatch fwd;
    ASSERT_TRUE(net_loop_decode(b.take(NET_MSG_MUTATION_BROADCAST), &fwd));
    EXPECT_EQ(fwd.batch_id, 77u);
    ASSERT_EQ(fwd.items.size(), 2u);
    EXPECT_EQ(fwd.items[0].entity, ws1);
    EXPECT_EQ(fwd.items[1].entity, ws2);
    EXPECT_EQ(fwd.items[1].blob, std::vector<uint8_t>(ideas, ideas + sizeof ideas));
    EXPECT_FALSE(b.has(NET_MSG_MUTATION_RESP));
}

TEST_F(RealSession, LinkLostMidSaveClearsTheOutboxSilently)
{
    NetRawPeer host;
    // A fatal check inside a helper leaves the helper alone, not the test. The wrapper stops the
    // test here if the join went wrong, instead of going on without a session.
    ASSERT_NO_FATAL_FAILURE(join_raw_host(host));

    // A save of 40 frames: the first drain sends 16 of them over the link, the rest wait.
    uint32_t batch = 0;
    net_client_save_batch_begin("00000000-0000-4000-8000-000000000001", &batch);
    const uint8_t blob[16] = {};
    // The zeroed item has op 0, the upsert. Id and blob are filler: the scripted host counts the
    // frames and does not read their items.
    NetMutItem it = {};
    it.kind = NET_KIND_WORKSPACE;
    snprintf(it.entity_id, sizeof it.entity_id, "o");
    it.blob = blob;
    it.blob_len = sizeof blob;
    for (int i = 0; i < 40; i++) ASSERT_TRUE(net_client_send_mutations("m", batch, &it, 1));
    ASSERT_TRUE(net_client_save_outbox_finish());
    net_client_save_outbox_drain();
    size_t seen = 0;
    ASSERT_TRUE(pump_until({&host}, [&] {
        // The inbox keeps its frames between polls, so the count starts over each time; adding on
        // would count the same frame twice.
        seen = 0;
        for (const NetFrame& f : host.inbox) seen += f[0] == NET_MSG_MUTATION_BATCH;
        return seen == (size_t)NET_SAVE_DRAIN_FRAMES_PER_CALL;
    }));
    // 16 of the 40 are on their way and unanswered, 24 are still staged. The lost link has to
    // clear both groups.
    EXPECT_TRUE(net_client_outbox_has_unsent());
    EXPECT_EQ(g3_client_pending_inflight_count(), NET_SAVE_DRAIN_FRAMES_PER_CALL);

    // The host goes away before answering: the link's end takes the save with it, without a word.
    ASSERT_EQ(transport_close(host.t, host.conn, 0, "gone", false), TRANSPORT_OK);
    // The drain below must run after the participant has noticed the end of the link, so the test
    // waits for the joined flag and not just for the close call.
    ASSERT_TRUE(pump_until({&host}, [] { return !net_client_is_joined(); }));
    net_client_save_outbox_drain();
    EXPECT_FALSE(net_client_outbox_has_unsent());
    EXPECT_EQ(g3_client_save_batch()->in_flight, 0);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
    EXPECT_FALSE(net_client_save_outbox_take_stalled());
    std::string status = net_status_text();
    EXPECT_EQ(status.find("save failed"), std::string::npos) << status;
}

// ---- A refused batch put back to the host's state.

std::vector<NetLoopBatch> answers_of(NetRawPeer& p)
{
    // Leaves the inbox as it is, so it can be called again and again while waiting. The batches
    // come in the order of arrival, which is also the order the test's requests were sent in.
    std::vector<NetLoopBatch> out;
    for (const NetFrame& f : p.inbox) {
        if (f.empty() || f[0] != NET_MSG_MUTATION_RESEND) continue;
        NetLoopBatch b;
        EXPECT_TRUE(net_loop_decode(f, &b));
        out.push_back(b);
    }
    return out;
}

std::string map_item_name(const std::vector<uint8_t>& blob)
{
    // Reads a name behind its length byte: {5, 'P', 'l', 'a', 'n', 's'} gives "Plans". If the
    // length reaches past the end, as in {5, 'P'}, the result is "<short>", which matches no
    // expected name.
    return blob.empty() || blob[0] + 1u > blob.size() ? "<short>" : std::string(blob.begin() + 1, blob.begin() + 1 + blob[0]);
}

TEST_F(RealSession, AParticipantAskingAgainGetsTheHostsStateOfItsRefusedItemsAndNobodyElseDoes)
{
    std::string ws = add_workspace("Plans");
    ASSERT_TRUE(get_all_workspaces(ctx));
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_TRUE(m);
    const std::string map_id = m->id;
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_TRUE(other);
    const std::string other_id = other->id;
    Uuid ws_of;
    // The map is looked up again by id, because making the second map may have moved the list the
    // first pointer goes into. The host's state below is set through the fresh pointer.
    m = host_find_map_by_id_str(ctx, map_id.c_str(), ws_of);
    ASSERT_TRUE(m);
    // A link from slot 1 of this map to slot 3 of the other. The request further down names the
    // same four parts to ask for it again.
    ASSERT_TRUE(connection_add_unique(m, other_id.c_str(), 1, 3));
    m->name = create_text_from_char_string("Sales");
    m->node_pos_x = 120.0f;
    m->node_pos_y = -40.0f;
    DisplayColumn column = {create_text_from_char_string("Region"), 0, 1};
    arrput(m->display_columns, column);
    const std::string member = "00000000-0000-4000-8000-00000000c002";
    // One bit per slot: slot 2 is collapsed and slot 1 is not. The requests say the opposite for
    // both, so both answers have to correct the participant.
    m->collapsed_slots = 1u << 2;
    m->anchor_x[2] = 7.5f;
    memcpy(*arraddnptr(m->slot_members[2], 1), member.c_str(), UUID_TEXT_SIZE);
    DbStateReq hot = {};
    hot.name = "Hot";
    uint8_t state_bytes[16] = {};
    ASSERT_TRUE(es_native_create_state(&hot, state_bytes));
    // A new state is appended to the list, so its id is read from the end right after it is made.
    const std::string state_id = ctx->states[arrlen(ctx->states) - 1].id;
    LegendEntry shown = {}, counted = {};
    memcpy(shown.state_id, state_id.c_str(), UUID_TEXT_SIZE);
    memcpy(counted.state_id, state_id.c_str(), UUID_TEXT_SIZE);
    // The two legend lists hold the same state with different flags. The flags are then the one
    // sign of which list an answer was built from.
    shown.color_hidden = 1;
    counted.count_hidden = 1;
    arrput(m->legend_entries, shown);
    arrput(m->comp_legend_entries, counted);
    // What the host holds of the kinds inside a map: a row heading, a moved row label, a cell
    // frame, an object's free position and an object preset; and of the user's cells: an object,
    // a value, a data file and a cell's state.
    const std::string heading_id = "00000000-0000-4000-8000-00000000e001";
    Heading north = {};
    uuid_set(north.id, heading_id.c_str());
    north.label = create_text_from_char_string("North");
    north.level = 1;
    arrput(m->row_headings, north);
    LabelShift shift = {};
    shift.hash = 77;
    shift.italic = 1;
    arrput(m->row_label_shifts, shift);
    const std::string frame_id = "00000000-0000-4000-8000-00000000e002";
    Cellframe frame = {};
    uuid_set(frame.cellframe_id, frame_id.c_str());
    frame.name = create_text_from_char_string("Q1");
    frame.br_col_idx = frame.br_row_idx = 2;
    arrput(m->cellframes, frame);
    g3_map_set_free_pos_indexed_obj(m, 11, 22, "", 3, 4, 0.25f, 0.0f);
    MapObjectPresetOp box = {0, "Box", "size", 1};
    ASSERT_TRUE(net_host_apply_map_object_preset_ops(map_id.c_str(), &box, 1));
    // A preset whose state passes half a frame: all its values with names of the longest length.
    std::vector<std::string> long_names;
    std::vector<MapObjectPresetOp> big;
    // 252 letters and a number of three digits make 255 characters, the most a length byte can
    // express. In the host's answer such a value takes 1 + 255 + 1 = 257 bytes.
    for (int i = 0; i < OBJECT_PRESET_VALUES_MAX; i++) long_names.push_back(std::string(252, 'n') + std::to_string(100 + i));
    // The ops borrow the names' characters, so long_names has to live until the apply call below
    // returns.
    for (const std::string& name : long_names) big.push_back({0, "Big", name.c_str(), 0});
    ASSERT_TRUE(net_host_apply_map_object_preset_ops(map_id.c_str(), big.data(), (int32_t)big.size()));
    const std::string object_id = "00000000-0000-4000-8000-00000000e003";
    CellObjectOp crate = {CELL_OBJECT_OP_UPSERT, object_id.c_str(), "Crate A", 0, "", 0, 0};
    ASSERT_TRUE(net_host_apply_cell_object_ops(11, 22, &crate, 1));
    const std::string value_id = "00000000-0000-4000-8000-00000000e004";
    CellValueOp budget = {};
    budget.id = value_id.c_str();
    budget.value_name = "Budget";
    budget.value_text = "12";
    ASSERT_TRUE(net_host_apply_cell_value_ops(11, 22, &budget, 1));
    const std::string file_id = "00000000-0000-4000-8000-00000000e005";
    DataFile* file = add_new_file();
    uuid_set(file->id, file_id.c_str());
    file->name = create_text_from_char_string("sales.csv");
    manual_state_add_to(manual_state_store_own(), 11, 22, state_id.c_str());
    assets_register_kind();
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer a, b;
    join(a, "Ada");
    join(b, "Bo");

    // Unlike a batch, this request has no correlation id: the body follows the type directly. The
    // 9 is a batch id, and the host repeats it in its answer.
    auto ask = [&](const std::string& scope, const Items& items) {
        return a.send(net_loop_frame(NET_MSG_MUTATION_RESEND_REQ, [&](NetWb* wb) {
            EXPECT_TRUE(net_wb_mutation_batch(wb, 9, scope.c_str(), items.items.data(), (int32_t)items.items.size()));
        }));
    };
    const std::string gone = "00000000-0000-4000-8000-00000000dead";
    // A body that does not read gets nothing. Then Ada's refused batches, asked again: a rename of
    // the map and one of a map the host does not have; a move of the map's card; a move of the
    // card of the map that is not there.
    ASSERT_TRUE(a.send({NET_MSG_MUTATION_RESEND_REQ, 1, 2}));
    // And a card moved with its map's style, its columns and two of its slots (one collapsed, one
    // not); renames of a workspace and edits of a state, one of each gone.
    Items renames, move, workspaces, states;
    // The blob of a map item is filler here. The host answers from its own state and needs the
    // kind and the id; it is kinds whose key is inside the blob, such as links and free positions,
    // that get real bytes below.
    renames.add(NET_KIND_MAP, map_id, 3);
    renames.add(NET_KIND_MAP, gone, 3);
    // Two links of the map: one the host holds (Ada removed it), one it does not (Ada drew it).
    auto add_link = [](Items& to, const std::string& from, uint8_t from_slot, const std::string& target, uint8_t op) {
        // Builds the link's real bytes first to learn their length, then lets add() make a buffer
        // of that size, and last copies the bytes over the filler. The item already points at that
        // buffer, so nothing has to be set again.
        uint8_t blob[CONNECTION_BLOB_CAP];
        NetMutItem it;
        g3_connection_mutation(from.c_str(), from_slot, target.c_str(), 3, op, &it, blob, sizeof blob);
        to.add(NET_KIND_CONNECTION, it.entity_id, it.blob_len, op);
        std::copy(blob, blob + it.blob_len, to.blobs.back().begin());
    };
    add_link(renames, map_id, 1, other_id, NET_MUT_OP_DELETE);
    add_link(renames, other_id, 0, map_id, NET_MUT_OP_UPSERT);
    move.add(NET_KIND_NODE_POS, "node_pos", 8);
    move.add(NET_KIND_MAP_STYLE, "style", 4);
    move.add(NET_KIND_DISPLAY_COLUMNS, "columns", 4);
    move.add(NET_KIND_LEGEND_ORDER, "comp_legend", 1);
    // Deleting a slot's collapse means expanding it, and an upsert means collapsing it. The checks
    // below go by position, so the order of these items has to stay as it is.
    move.add(NET_KIND_SLOT_COLLAPSE, "2", 0, NET_MUT_OP_DELETE);
    move.add(NET_KIND_SLOT_COLLAPSE, "1", 10);
    uint8_t label_blob[300];
    NetMutItem label;
    g3_label_row_mutation(LABEL_WIRE_COLS, NET_MUT_OP_DELETE, "North", nullptr, &label, label_blob, sizeof label_blob);
    move.add(NET_KIND_LABEL_ROW, label.entity_id, label.blob_len, NET_MUT_OP_DELETE);
    std::copy(label_blob, label_blob + label.blob_len, move.blobs.back().begin());
    states.add(NET_KIND_STATE, state_id, 6);
    states.add(NET_KIND_STATE, gone, 6);
    workspaces.add(NET_KIND_WORKSPACE, ws, 4);
    workspaces.add(NET_KIND_WORKSPACE, gone, 4);
    // Answers are checked by number, so the order of the asks is fixed: 0 the renames and links, 1
    // the map's parts, 2 the same parts of the missing map, 3 workspaces, 4 states. Three more
    // follow below: 5 the rows inside the map, 6 those of the missing map, 7 the user's cells.
    ASSERT_TRUE(ask(ws, renames));
    ASSERT_TRUE(ask(map_id, move));
    ASSERT_TRUE(ask(gone, move));
    ASSERT_TRUE(ask("", workspaces));
    ASSERT_TRUE(ask("", states));

    // One row per kind whose state the map or the user's cells hold, the host holding it and not:
    // what the participant sent, and what the host's answer must be.
    auto bytes = [](const std::function<void(NetWb*)>& write) {
        // 512 bytes is room enough for the short keys written through this helper; the result is
        // cut to what was written.
        std::vector<uint8_t> out(512);
        NetWb wb;
        net_wb_init(&wb, out.data(), (uint32_t)out.size());
        write(&wb);
        out.resize(wb.pos);
        return out;
    };
    auto cell_key = [&](uint64_t rh, uint64_t ch, const char* obj) {
        return bytes([&](NetWb* wb) {
            net_wb_u64(wb, rh);
            net_wb_u64(wb, ch);
            net_wb_str8(wb, obj);
        });
    };
    // The id of such an item is its row hash, column hash and object name packed into one number
    // and printed as hex. The blob repeats the three in full.
    auto key_entity = [](uint64_t rh, uint64_t ch, const char* obj) {
        char e[NET_ENTITY_ID_CAP];
        snprintf(e, sizeof e, NET_U64_HEX_FMT, g3_cfp_pack3(rh, ch, obj));
        return std::string(e);
    };
    auto manual_entity = [](uint64_t rh, uint64_t ch, const std::string& id) {
        char e[MANUAL_STATE_ENTITY_ID_CAP];
        manual_state_entity_id(e, rh, ch, id.c_str());
        return std::string(e);
    };
    static MapViewRecord view;
    static uint8_t view_blob[MAP_VIEW_BLOB_CAP];
    // Taken after the last change to the map. If a later line changed its sorts or filters, the
    // expected bytes here would no longer be the host's state.
    net_host_build_view_from_map(m, &view);
    NetMutItem view_item;
    ASSERT_TRUE(g3_map_view_mutation(&view, &view_item, view_blob, sizeof view_blob));
    const std::vector<uint8_t> host_view(view_blob, view_blob + view_item.blob_len);
    const std::vector<uint8_t> axis_row = {1}, none;
    using Check = std::function<void(const std::vector<uint8_t>&)>;
    // The wanted bytes are captured by copy, because the check is stored in a row and runs long
    // after the expression that made them.
    auto is = [](const std::vector<uint8_t>& want) -> Check {
        return [want](const std::vector<uint8_t>& got) { EXPECT_EQ(got, want); };
    };
    // Reads the blob field by field and then insists that it was used up exactly. A field the host
    // writes too many or too few shows here even if the values read were right.
    auto reading = [](const std::function<void(NetRb*)>& read) -> Check {
        return [read](const std::vector<uint8_t>& got) {
            NetRb rb;
            net_rb_init(&rb, got.data(), (uint32_t)got.size());
            read(&rb);
            EXPECT_TRUE(rb.ok);
            EXPECT_EQ(net_rb_remaining(&rb), 0u) << "the whole blob read";
        };
    };
    // The buffer holds the longest string a length byte allows, 255 characters, and its
    // terminator. The preset with the longest names needs all of it.
    auto str8 = [](NetRb* rb) {
        char t[256] = "";
        net_rb_str8(rb, t, sizeof t);
        return std::string(t);
    };
    // One item and its answer. Op, entity and sent are what the participant's refused batch held;
    // want_op and check are what must come back: an upsert with the host's content if the host has
    // the thing, otherwise a delete that carries no more than the key.
    struct Row {
        const char* what;
        bool in_map;  // scoped to the map, else to the user's cells
        uint8_t kind, op;
        std::string entity;
        std::vector<uint8_t> sent;
        uint8_t want_op;
        Check check;
    };
    const std::vector<uint8_t> preset_box = bytes([](NetWb* wb) { net_wb_str8(wb, "Box"); });
    const std::vector<uint8_t> preset_crate = bytes([](NetWb* wb) { net_wb_str8(wb, "Crate"); });
    const std::vector<uint8_t> preset_big = bytes([](NetWb* wb) { net_wb_str8(wb, "Big"); });
    char box_entity[17], crate_entity[17], big_entity[17];
    object_preset_entity_id_from_label("Big", big_entity);
    object_preset_entity_id_from_label("Box", box_entity);
    object_preset_entity_id_from_label("Crate", crate_entity);
    std::vector<uint8_t> placed = cell_key(11, 22, "o2");
    // The key is 8 + 8 + 1 + 2 = 19 bytes; the 16 zero bytes after it stand for two cell numbers
    // and two fractions. The host has no such position, so its delete brings back the 19 bytes of
    // key and not the rest.
    placed.resize(placed.size() + 16);
    const std::vector<uint8_t> manual_held = cell_key(11, 22, state_id.c_str());
    const std::vector<uint8_t> manual_other = cell_key(11, 23, state_id.c_str());
    const std::vector<Row> rows = {
        {"a heading the host holds", true, NET_KIND_HEADING, NET_MUT_OP_DELETE, heading_id, axis_row, NET_MUT_OP_UPSERT,
         reading([&](NetRb* rb) {
             uint8_t axis = 0;
             HeadingWire w;
             net_rb_u8(rb, &axis);
             ASSERT_TRUE(net_rb_heading(rb, &w));
             EXPECT_EQ(axis, 1);
             EXPECT_STREQ(w.label, "North");
             EXPECT_EQ(w.level, 1u);
         })},
        {"a heading the host does not hold", true, NET_KIND_HEADING, NET_MUT_OP_UPSERT, gone, axis_row,
         NET_MUT_OP_DELETE, is(axis_row)},
        {"the moved row labels", true, NET_KIND_LABEL_SHIFT, NET_MUT_OP_UPSERT, "row", {0, 0}, NET_MUT_OP_UPSERT,
         reading([](NetRb* rb) {
             uint16_t n = 0;
             uint64_t hash = 0, key = 0;
             // Starting values differ from what is expected wherever 0 would be the right answer,
             // here has_order = 1. A read that failed without writing would otherwise look like a
             // correct 0.
             uint8_t italic = 0, has_order = 1;
             net_rb_u16(rb, &n);
             net_rb_u64(rb, &hash);
             net_rb_u8(rb, &italic);
             net_rb_u64(rb, &key);
             net_rb_u8(rb, &has_order);
             EXPECT_EQ(n, 1);
             EXPECT_EQ(hash, 77u);
             EXPECT_EQ(italic, 1);
             EXPECT_EQ(has_order, 0);
         })},
        {"a preset the host holds", true, NET_KIND_OBJECT_PRESET, NET_MUT_OP_DELETE, box_entity, preset_box,
         NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             EXPECT_EQ(str8(rb), "Box");
             uint16_t n = 0;
             uint8_t kind = 0;
             net_rb_u16(rb, &n);
             EXPECT_EQ(n, 1);
             EXPECT_EQ(str8(rb), "size");
             net_rb_u8(rb, &kind);
             EXPECT_EQ(kind, 1);
         })},
        {"a preset of every value under the longest names", true, NET_KIND_OBJECT_PRESET, NET_MUT_OP_DELETE,
         big_entity, preset_big, NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             EXPECT_EQ(str8(rb), "Big");
             uint16_t n = 0;
             net_rb_u16(rb, &n);
             ASSERT_EQ(n, OBJECT_PRESET_VALUES_MAX);
             for (int i = 0; i < n; i++) {
                 uint8_t kind = 1;
                 EXPECT_EQ(str8(rb).size(), 255u);
                 net_rb_u8(rb, &kind);
                 EXPECT_EQ(kind, 0);
             }
         })},
        {"a preset the host does not hold", true, NET_KIND_OBJECT_PRESET, NET_MUT_OP_UPSERT, crate_entity,
         preset_crate, NET_MUT_OP_DELETE, is(preset_crate)},
        {"the map's sorts and filters", true, NET_KIND_MAP_VIEW, NET_MUT_OP_UPSERT, "view", {1, 2, 3},
         NET_MUT_OP_UPSERT, is(host_view)},
        {"a cell frame the host holds", true, NET_KIND_CELLFRAME, NET_MUT_OP_DELETE, frame_id, none, NET_MUT_OP_UPSERT,
         reading([&](NetRb* rb) {
             CellframeWire w;
             ASSERT_TRUE(cellframe_wire_read(rb, &w));
             EXPECT_EQ(w.id, frame_id);
             EXPECT_STREQ(w.name, "Q1");
             EXPECT_EQ(w.br_col_idx, 2);
         })},
        {"a cell frame the host does not hold", true, NET_KIND_CELLFRAME, NET_MUT_OP_UPSERT, gone, {0},
         NET_MUT_OP_DELETE, is(none)},
        {"a free position the host holds", true, NET_KIND_FREE_POS, NET_MUT_OP_DELETE, key_entity(11, 22, ""),
         cell_key(11, 22, ""), NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             uint64_t rh = 0, ch = 0;
             int32_t col = 0, row = 0;
             float fx = 0, fy = 1;
             net_rb_u64(rb, &rh);
             net_rb_u64(rb, &ch);
             EXPECT_EQ(rh, 11u);
             EXPECT_EQ(ch, 22u);
             EXPECT_EQ(str8(rb), "");
             net_rb_i32(rb, &col);
             net_rb_i32(rb, &row);
             net_rb_f32(rb, &fx);
             net_rb_f32(rb, &fy);
             EXPECT_EQ(col, 3);
             EXPECT_EQ(row, 4);
             EXPECT_EQ(fx, 0.25f);
             EXPECT_EQ(fy, 0.0f);
         })},
        {"a free position the host does not hold", true, NET_KIND_FREE_POS, NET_MUT_OP_UPSERT,
         key_entity(11, 22, "o2"), placed, NET_MUT_OP_DELETE, is(cell_key(11, 22, "o2"))},
        {"a cell object the host holds", false, NET_KIND_CELL_OBJECT, NET_MUT_OP_DELETE, object_id, none,
         NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             uint64_t rh = 0, ch = 0, order = 9;
             net_rb_u64(rb, &rh);
             net_rb_u64(rb, &ch);
             EXPECT_EQ(rh, 11u);
             EXPECT_EQ(ch, 22u);
             EXPECT_EQ(str8(rb), "");
             EXPECT_EQ(str8(rb), "Crate A");
             net_rb_u64(rb, &order);
             EXPECT_EQ(order, 0u);
         })},
        {"a cell object the host does not hold", false, NET_KIND_CELL_OBJECT, NET_MUT_OP_UPSERT,
         "00000000-0000-4000-8000-00000000f003", {0}, NET_MUT_OP_DELETE, is(none)},
        {"a cell value the host holds", false, NET_KIND_CELL_VALUE, NET_MUT_OP_DELETE, value_id, none,
         NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             static CellValueFields f;
             ASSERT_TRUE(cell_value_mut_decode(rb, &f));
             EXPECT_EQ(f.row_hash, 11u);
             EXPECT_EQ(f.col_hash, 22u);
             EXPECT_STREQ(f.value_name, "Budget");
             EXPECT_STREQ(f.value_text, "12");
         })},
        {"a cell value the host does not hold", false, NET_KIND_CELL_VALUE, NET_MUT_OP_UPSERT,
         "00000000-0000-4000-8000-00000000f004", {0}, NET_MUT_OP_DELETE, is(none)},
        {"a data file the host holds", false, NET_KIND_ASSET_META, NET_MUT_OP_DELETE, file_id, none,
         NET_MUT_OP_UPSERT, reading([&](NetRb* rb) {
             uint64_t size = 1;
             uint16_t columns = 1;
             EXPECT_EQ(str8(rb), "sales.csv");
             net_rb_u64(rb, &size);
             EXPECT_EQ(str8(rb), "");
             net_rb_u16(rb, &columns);
             EXPECT_EQ(columns, 0);
         })},
        {"a data file the host does not hold", false, NET_KIND_ASSET_META, NET_MUT_OP_DELETE,
         "00000000-0000-4000-8000-00000000f005", none, NET_MUT_OP_DELETE, is(none)},
        {"a cell's state the host holds", false, NET_KIND_CELL_MANUAL_STATE, NET_MUT_OP_DELETE,
         manual_entity(11, 22, state_id), manual_held, NET_MUT_OP_UPSERT, is(manual_held)},
        {"a cell's state the host does not hold", false, NET_KIND_CELL_MANUAL_STATE, NET_MUT_OP_UPSERT,
         manual_entity(11, 23, state_id), manual_other, NET_MUT_OP_DELETE, is(manual_other)},
    };
    Items in_map, in_cells;
    for (const Row& r : rows) {
        // A batch has one scope, so the rows go into two batches: those inside the map under its
        // id, the user's cells under the empty scope.
        Items& to = r.in_map ? in_map : in_cells;
        to.add(r.kind, r.entity, r.sent.size(), r.op);
        std::copy(r.sent.begin(), r.sent.end(), to.blobs.back().begin());
    }
    ASSERT_TRUE(ask(map_id, in_map));
    // The same items once more, for a map the host does not have, to compare with the answer for
    // the real one.
    ASSERT_TRUE(ask(gone, in_map));
    ASSERT_TRUE(ask("", in_cells));
    // Five asks above and three here. The unreadable one sent first gets no answer, so a ninth
    // would be a mistake.
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return answers_of(a).size() == 8; }));

    std::vector<NetLoopBatch> got = answers_of(a);
    ASSERT_EQ(got[0].scope, ws);
    EXPECT_EQ(got[0].batch_id, 9u);
    ASSERT_EQ(got[0].items.size(), 4u);
    EXPECT_EQ(got[0].items[0].kind, NET_KIND_MAP);
    EXPECT_EQ(got[0].items[0].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(got[0].items[0].entity, map_id);
    EXPECT_EQ(map_item_name(got[0].items[0].blob), "Sales");
    EXPECT_EQ(got[0].items[1].op, NET_MUT_OP_DELETE) << "a map the host does not have goes";
    EXPECT_EQ(got[0].items[1].entity, gone);
    for (int i = 0; i < 2; i++) {
        const NetLoopItem& link = got[0].items[2 + i];
        EXPECT_EQ(link.kind, NET_KIND_CONNECTION);
        EXPECT_EQ(link.entity, std::string(renames.items[2 + i].entity_id));
        // Both links come back with the bytes they were asked with, since these hold the link's
        // own ends. What differs between held and not held is the op.
        EXPECT_EQ(link.blob, renames.blobs[2 + i]);
    }
    EXPECT_EQ(got[0].items[2].op, NET_MUT_OP_UPSERT) << "a link the host holds comes back";
    EXPECT_EQ(got[0].items[3].op, NET_MUT_OP_DELETE) << "a link the host does not hold goes";

    ASSERT_EQ(got[1].scope, map_id);
    ASSERT_EQ(got[1].items.size(), 7u);
    EXPECT_EQ(got[1].items[0].kind, NET_KIND_NODE_POS);
    float xy[2] = {};
    ASSERT_EQ(got[1].items[0].blob.size(), sizeof xy);
    memcpy(xy, got[1].items[0].blob.data(), sizeof xy);
    EXPECT_EQ(xy[0], 120.0f);
    EXPECT_EQ(xy[1], -40.0f);
    EXPECT_EQ(got[1].items[1].kind, NET_KIND_MAP_STYLE);
    EXPECT_EQ(got[1].items[1].blob.size(), (size_t)MAP_STYLE_BLOB_BYTES);
    EXPECT_EQ(got[1].items[2].kind, NET_KIND_DISPLAY_COLUMNS);
    const std::vector<uint8_t> want_columns = {1, 0, 1, 0, 6, 'R', 'e', 'g', 'i', 'o', 'n'};
    EXPECT_EQ(got[1].items[2].blob, want_columns);
    EXPECT_EQ(got[1].items[3].kind, NET_KIND_LEGEND_ORDER);
    EXPECT_EQ(got[1].items[3].entity, "comp_legend");
    // One entry: the length 36, the state's id, then its two flags, colour shown (0) and count
    // hidden (1). Built from the other list it would end in 1, 0.
    std::vector<uint8_t> want_comp = {1, 36};
    want_comp.insert(want_comp.end(), state_id.begin(), state_id.end());
    want_comp.insert(want_comp.end(), {0, 1});
    EXPECT_EQ(got[1].items[3].blob, want_comp) << "the second list, not the first, whole";
    const NetLoopItem& collapsed = got[1].items[4];
    EXPECT_EQ(collapsed.kind, NET_KIND_SLOT_COLLAPSE);
    EXPECT_EQ(collapsed.entity, "2");
    EXPECT_EQ(collapsed.op, NET_MUT_OP_UPSERT) << "an expand the host refused: the slot stays collapsed";
    // Ten fixed bytes that begin with the anchor, then one member: a length byte and its 36
    // characters. The member's text therefore starts at byte 11.
    ASSERT_EQ(collapsed.blob.size(), 10u + 1 + 36);
    float anchor = 0;
    memcpy(&anchor, collapsed.blob.data(), sizeof anchor);
    EXPECT_EQ(anchor, 7.5f);
    EXPECT_EQ(std::string(collapsed.blob.begin() + 11, collapsed.blob.end()), member);
    EXPECT_EQ(got[1].items[5].entity, "1");
    EXPECT_EQ(got[1].items[5].op, NET_MUT_OP_DELETE) << "a collapse the host refused: the slot is expanded";
    EXPECT_EQ(got[1].items[6].kind, NET_KIND_LABEL_ROW) << "a label: the participant fetches the map's labels again";
    EXPECT_EQ(got[1].items[6].entity, std::string(label.entity_id));
    // The host sends the label item back as it was asked; the label was added last, so it is the
    // last blob in the list.
    EXPECT_EQ(got[1].items[6].blob, move.blobs.back());

    // One delete of the map per item asked, so seven here, and not a single delete for the batch.
    ASSERT_EQ(got[2].items.size(), 7u) << "the parts of a map that is gone: the map goes";
    for (const NetLoopItem& it : got[2].items) {
        EXPECT_EQ(it.kind, NET_KIND_MAP);
        EXPECT_EQ(it.op, NET_MUT_OP_DELETE);
        EXPECT_EQ(it.entity, gone);
    }

    ASSERT_EQ(got[3].items.size(), 2u);
    EXPECT_EQ(got[3].items[0].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(map_item_name(got[3].items[0].blob), "Plans");
    EXPECT_EQ(got[3].items[1].op, NET_MUT_OP_DELETE);

    ASSERT_EQ(got[4].items.size(), 2u);
    EXPECT_EQ(got[4].items[0].kind, NET_KIND_STATE);
    EXPECT_EQ(got[4].items[0].op, NET_MUT_OP_UPSERT);
    NetRb rb;
    net_rb_init(&rb, got[4].items[0].blob.data(), (uint32_t)got[4].items[0].blob.size());
    StateWire* w = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    ASSERT_TRUE(state_wire_decode(&rb, w));
    EXPECT_EQ(w->id, state_id);
    EXPECT_STREQ(w->name, "Hot");
    EXPECT_EQ(got[4].items[1].op, NET_MUT_OP_DELETE) << "a state the host does not have goes";
    EXPECT_EQ(got[4].items[1].entity, gone);

    EXPECT_EQ(got[5].scope, map_id);
    EXPECT_EQ(got[7].scope, "");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const NetLoopBatch& answer = got[r.in_map ? 5 : 7];
        // Looked up by kind and id and not by position, so rows can be added to the table or moved
        // without touching the checks.
        auto it = std::find_if(answer.items.begin(), answer.items.end(), [&](const NetLoopItem& i) {
            return i.kind == r.kind && i.entity == r.entity;
        });
        if (it == answer.items.end()) {
            ADD_FAILURE() << "no state of the host in its answer";
            // Goes on with the next row, so that one missing answer does not hide what became of
            // the others.
            continue;
        }
        EXPECT_EQ(it->op, r.want_op);
        r.check(it->blob);
    }
    EXPECT_EQ(got[6].scope, gone);
    EXPECT_EQ(got[6].items.size(), in_map.items.size()) << "the parts of a map that is gone: the map goes";
    for (const NetLoopItem& it : got[6].items) {
        EXPECT_EQ(it.kind, NET_KIND_MAP);
        EXPECT_EQ(it.op, NET_MUT_OP_DELETE);
        EXPECT_EQ(it.entity, gone);
    }

    // Checked after all eight answers have reached the other peer, so a copy meant for everyone
    // had time to show up.
    EXPECT_TRUE(answers_of(b).empty()) << "only the participant that asked";
    EXPECT_STREQ(m->name.buffer, "Sales") << "asking changes nothing";
    // The manual states and the file list were filled by this test and are emptied here, so the
    // next one in the process does not start with them.
    manual_state_store_clear(manual_state_store_own());
    clear_and_get_all_files();
}

// Here the program is the participant and the host is a script: nothing is answered unless the
// test sends it. That lets a test choose the order in which a refusal, the host's state and a
// newer change meet.
class RefusedRename : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(join_raw_host(host));
        // The host's workspace and map as the join gave them.
        const char* ids[] = {ws};
        const char* names[] = {"Plans"};
        net_client_apply_workspace_snapshot(ids, names, 1);
        map_mut_client_upsert(ws, id, &fields("Sales"));
    }
    // Returns the same static record on each call, emptied and given a new name. Use the result
    // before calling again; a reference kept from an earlier call shows the later name.
    static const MapMutFields& fields(const char* name)
    {
        static MapMutFields f;
        f = {};
        snprintf(f.name, sizeof f.name, "%s", name);
        return f;
    }
    // The name as the participant sees it in its mirror of the host's maps. The map must be in the
    // mirror, for the result of the lookup is used directly.
    std::string name() { return find_mirror_map_by_id_str(ctx, id)->name.buffer; }
    void rename(const char* to)
    {
        Text t = create_text_from_char_string(to);
        // Changes the mirror and sends the request in one call, so the new name is visible before
        // the host has heard of it. That early change is what a refusal has to undo.
        ASSERT_TRUE(set_map_name(ctx, ws, id, &t));
        ASSERT_EQ(name(), to) << "shown at once";
    }
    // The host's next request from this participant.
    NetLoopBatch next_request()
    {
        // Takes the frame out of the inbox, so two calls in a row give two different requests. If
        // none comes, the wait fails the test and the batch returned is empty.
        NetLoopBatch b;
        EXPECT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_MUTATION_BATCH); }));
        EXPECT_TRUE(net_loop_decode(host.take(NET_MSG_MUTATION_BATCH), &b));
        return b;
    }
    // Status 0 carries the batch id, scope and applied count behind it, any other status nothing.
    // For a success the batch id has to match the one the request went out with.
    void answer(uint32_t corr, uint8_t status, uint32_t batch_id = 0)
    {
        ASSERT_TRUE(host.send(net_loop_frame(NET_MSG_MUTATION_RESP, [&](NetWb* wb) {
            net_wb_u32(wb, corr);
            net_wb_u8(wb, status);
            if (status == 0) {
                net_wb_u32(wb, batch_id);
                net_wb_str8(wb, ws);
                net_wb_u16(wb, 1);
            }
        })));
    }
    void send_host_name(const char* host_name)
    {
        // Sends the map as the host would hold it, in the message that answers an ask for state,
        // under batch id 0.
        static uint8_t blob[MAP_MUT_BLOB_MAX];
        NetMutItem it;
        map_mutation_from_fields(id, &fields(host_name), &it, blob, sizeof blob);
        ASSERT_TRUE(host.send(net_loop_frame(NET_MSG_MUTATION_RESEND, [&](NetWb* wb) {
            EXPECT_TRUE(net_wb_mutation_batch(wb, 0, ws, &it, 1));
        })));
    }
    NetRawPeer host;
    const char* ws = "00000000-0000-4000-8000-00000000a001";
    const char* id = "00000000-0000-4000-8000-00000000b001";
};

TEST_F(RefusedRename, TheMapGetsTheHostsNameBackWithOneLineSayingSo)
{
    rename("");
    NetLoopBatch sent = next_request();
    ASSERT_EQ(sent.items.size(), 1u);
    // The script refuses whatever the name is. The steps to follow are: the refusal frees the
    // request, the participant shows one line and asks for the host's state, and the state then
    // replaces the name.
    answer(sent.correlation_id, 8);
    ASSERT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_MUTATION_RESEND_REQ); }));
    EXPECT_STREQ(net_status_text(), "The host did not accept your rename of a map; it is shown as the host has it.");

    // The refused batch asked again as it went, without its correlation id.
    NetLoopBatch asked;
    NetFrame ask = host.take(NET_MSG_MUTATION_RESEND_REQ);
    // The ask has the layout of a forward, a batch body without a correlation id, so with the type
    // byte changed the test's decoder reads it as one.
    ask[0] = NET_MSG_MUTATION_BROADCAST;
    ASSERT_TRUE(net_loop_decode(ask, &asked));
    EXPECT_EQ(asked.scope, ws);
    ASSERT_EQ(asked.items.size(), 1u);
    EXPECT_EQ(asked.items[0].entity, id);
    EXPECT_EQ(asked.items[0].blob, sent.items[0].blob);

    send_host_name("Sales");
    ASSERT_TRUE(pump_until({&host}, [&] { return name() == "Sales"; }));
    // Asking for the state parks no request of its own, so nothing is left waiting once the
    // refusal has been answered.
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
}

TEST_F(RefusedRename, ANewerRenameStillUnansweredKeepsItsNameUntilItsOwnAnswer)
{
    rename("Q3");
    NetLoopBatch first = next_request();
    answer(first.correlation_id, 8);
    ASSERT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_MUTATION_RESEND_REQ); }));
    // The second rename falls between the refusal of the first and the host's state for it. The
    // state that arrives next is therefore older than what the user sees.
    rename("Q4");
    NetLoopBatch second = next_request();
    // The host's state, from before the second rename reached it, does not undo it.
    send_host_name("Sales");
    answer(second.correlation_id, 0);
    // The host's state was sent ahead of this answer on the same link. Once the request is gone
    // the state has come in as well, and the name still being Q4 shows it was held off.
    ASSERT_TRUE(pump_until({&host}, [] { return g3_client_pending_inflight_count() == 0; }));
    EXPECT_EQ(name(), "Q4");

    // Refused too, it goes back to the name the host then has.
    rename("Q5");
    NetLoopBatch third = next_request();
    answer(third.correlation_id, 8);
    ASSERT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_MUTATION_RESEND_REQ); }));
    // The host took Q4 and refused Q5, so its state is now Q4 and no longer Sales. With nothing
    // newer waiting for an answer, the participant accepts it.
    send_host_name("Q4");
    ASSERT_TRUE(pump_until({&host}, [&] { return name() == "Q4"; }));
}

TEST_F(RefusedRename, ADeletedCellValueComesBackAsTheHostHasItWithOneLine)
{
    const char* value = "00000000-0000-4000-8000-00000000c001";
    CellValueOp budget = {};
    budget.id = value;
    budget.value_name = "Budget";
    budget.value_text = "12";
    // Puts the value into the participant's mirror without sending anything, as if it had come
    // from the host.
    ASSERT_TRUE(net_client_apply_cell_value_ops(11, 22, &budget, 1));
    // Deleted here and sent, as the cell panel does.
    CellValueOp gone = {};
    gone.op = CELL_VALUE_OP_DELETE;
    gone.id = value;
    ASSERT_TRUE(net_client_apply_cell_value_ops(11, 22, &gone, 1));
    // Applying and sending are two calls: the first took the value out of the mirror, this one
    // tells the host.
    net_cell_value_send_ops(11, 22, &gone, 1);
    // With the mirror empty at this point, the value found at the end can have come from the
    // host's state alone.
    ASSERT_EQ(arrlen(ctx->client_cell_values), 0);
    NetLoopBatch sent = next_request();
    answer(sent.correlation_id, 8);
    ASSERT_TRUE(pump_until({&host}, [&] { return host.has(NET_MSG_MUTATION_RESEND_REQ); }));
    EXPECT_STREQ(net_status_text(),
                 "The host did not accept your deletion of a cell value; it is shown as the host has it.");

    // The host's state: the value as it holds it.
    static uint8_t blob[512];
    NetWb wb;
    net_wb_init(&wb, blob, sizeof blob);
    ASSERT_TRUE(cell_value_fields_put(&wb, 11, 22, "Budget", "12", 0, "", "", 0, "", 0, "", ""));
    // Zeroed, so the op is 0, the upsert. That is what brings a deleted value back.
    NetMutItem it = {};
    it.kind = NET_KIND_CELL_VALUE;
    snprintf(it.entity_id, sizeof it.entity_id, "%s", value);
    it.blob = blob;
    it.blob_len = (uint32_t)wb.pos;
    ASSERT_TRUE(host.send(net_loop_frame(NET_MSG_MUTATION_RESEND, [&](NetWb* w) {
        EXPECT_TRUE(net_wb_mutation_batch(w, 0, "", &it, 1));
    })));
    ASSERT_TRUE(pump_until({&host}, [&] { return arrlen(ctx->client_cell_values) == 1; }));
    EXPECT_STREQ(ctx->client_cell_values[0].id, value);
    EXPECT_STREQ(ctx->client_cell_values[0].value_text, "12");
    cell_values_mirror_clear();
}

TEST_F(RefusedRename, AMapTheHostWouldNotMakeSaysSoOnceAndAsksNothingAgain)
{
    const char* made = "00000000-0000-4000-8000-00000000b002";
    ASSERT_TRUE(net_map_client_create(ws, made, &fields("New"), 10, 10));
    // Making a map sends two requests, the map and then its position. They are declared in one
    // statement, which still runs left to right, so the first one taken is the map.
    NetLoopBatch create = next_request(), pos = next_request();
    EXPECT_EQ(pos.batch_id, create.batch_id) << "the position goes under the map's batch";
    answer(create.correlation_id, 8);
    // Both requests are refused, yet the user is to see one line about the map and none about its
    // position.
    answer(pos.correlation_id, 8);
    ASSERT_TRUE(pump_until({&host}, [] { return g3_client_pending_inflight_count() == 0; }));
    EXPECT_EQ(find_mirror_map_by_id_str(ctx, made), nullptr);
    EXPECT_STREQ(net_status_text(), "map \"New\" was not created: the host refused it");
    // A map the host never made has no state to go back to, so neither refusal leads to an ask.
    // This is checked after both answers were handled, when an ask would have been sent.
    EXPECT_FALSE(host.has(NET_MSG_MUTATION_RESEND_REQ));
}

}  // namespace
