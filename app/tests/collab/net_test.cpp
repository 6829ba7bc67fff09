// ctest-labels: lifecycle peerinput outline codec sessionjoin
#include "collab/net.h"
#include "collab/net_testing.h"
#include "axes/headings.h"
#include "states/states.h"
#include "maps/ui_workspace_hooks.h"
#include "axes/cell_objects.h"
#include "axes/cell_values.h"
#include "axes/cells.h"
#include "axes/map_object_presets_net.h"
#include "collab/net_mutation.h"
#include "maps/map_labels.h"
#include "maps/workspace.h"
#include "maps/maps.h"
#include "states/legend.h"
#include "states/view.h"
#include "support/fuzz_rng.h"
#include "support/map_db_fixture.h"
#include "support/net_dispatch_fuzz.h"
#include "support/net_loopback.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

// Checks the byte writer and reader, the status line and the message dispatcher, first by exact
// bytes and edge tables, then with seeded random bodies. The codec tests let a NetWb fill a
// caller's buffer, take wb.pos as the length and hand both to a NetRb. The dispatcher tests pass a
// role, a sender and a frame to the dispatch or loop functions, then look at the result code and
// at the frames recorded in g_net_loop. The rows for kinds, g_net_hooks and g_net_loop are shared
// by the whole process, so tests reset or restore what they change.
TEST(Net, WriterAndReaderAgreeLittleEndianByteByByte)
{
    uint8_t buf[64];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(net_wb_u8(&wb, 0xAB));
    ASSERT_TRUE(net_wb_u16(&wb, 0x1234));
    ASSERT_TRUE(net_wb_u32(&wb, 0xDEADBEEF));
    ASSERT_TRUE(net_wb_u64(&wb, 0x0102030405060708ull));
    ASSERT_TRUE(net_wb_f32(&wb, -1.5f));
    ASSERT_TRUE(net_wb_str8(&wb, "abc"));
    // The 23 bytes are 1 + 2 + 4 + 8 + 4 for the numbers and 1 + 3 for the text. -1.5f has the
    // bits 0xBFC00000, so it is stored as 00 00 C0 BF. The text carries a length byte and no
    // terminator.
    const uint8_t expect[] = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1,
                              0x00, 0x00, 0xC0, 0xBF, 3, 'a', 'b', 'c'};
    ASSERT_EQ(wb.pos, sizeof expect);
    EXPECT_EQ(memcmp(buf, expect, sizeof expect), 0);

    NetRb rb;
    net_rb_init(&rb, buf, wb.pos);
    uint8_t a;
    uint16_t b;
    uint32_t c;
    uint64_t d;
    float f;
    char s[8];
    // Nothing in the buffer marks a field's type, so the reads must follow the order of the
    // writes. The 8-byte output has room for the three letters and the terminator the reader adds.
    ASSERT_TRUE(net_rb_u8(&rb, &a) && net_rb_u16(&rb, &b) && net_rb_u32(&rb, &c) && net_rb_u64(&rb, &d) &&
                net_rb_f32(&rb, &f) && net_rb_str8(&rb, s, sizeof s));
    EXPECT_EQ(a, 0xAB);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(f, -1.5f);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(net_rb_remaining(&rb), 0u);
}

TEST(Net, FailuresStick)
{
    const uint8_t three[] = {1, 2, 3};
    NetRb rb;
    net_rb_init(&rb, three, sizeof three);
    uint32_t v;
    uint8_t b;
    EXPECT_FALSE(net_rb_u32(&rb, &v));
    EXPECT_FALSE(net_rb_u8(&rb, &b)) << "a byte is there, but the failure sticks";
    EXPECT_FALSE(rb.ok);

    // A string longer than the caller's cap fails, as does one longer than the data.
    const uint8_t str[] = {4, 'a', 'b', 'c', 'd'};
    // The cap counts the terminator: four letters need five bytes, so this read fails although the
    // data is complete.
    char out[4];
    net_rb_init(&rb, str, sizeof str);
    EXPECT_FALSE(net_rb_str8(&rb, out, sizeof out));
    // The length byte claims nine bytes and one follows. The 16-byte output could hold nine, so
    // the missing data alone causes the failure.
    const uint8_t cut[] = {9, 'a'};
    char big[16];
    net_rb_init(&rb, cut, sizeof cut);
    EXPECT_FALSE(net_rb_str8(&rb, big, sizeof big));

    // The u32 needs four bytes and finds three. The u8 after it would fit, but the writer refuses
    // it too, so pos stays 0 and no later field can land where an earlier one was dropped.
    uint8_t buf[3];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_FALSE(net_wb_u32(&wb, 1));
    EXPECT_FALSE(net_wb_u8(&wb, 1));
    EXPECT_EQ(wb.pos, 0u);
    // 299 letters are more than a one-byte length can express. The 400-byte buffer rules out lack
    // of space as the reason for the refusal.
    char long_text[300];
    memset(long_text, 'x', sizeof long_text - 1);
    long_text[299] = 0;
    uint8_t room[400];
    net_wb_init(&wb, room, sizeof room);
    EXPECT_FALSE(net_wb_str8(&wb, long_text));
}

// The reader's and writer's edges, each on its own small body. `garbage` marks what a failed
// read must not leave behind in its output.
TEST(Net, ReaderAndWriterEdgesAsATable)
{
    std::string id63(63, 'i'), id64(64, 'i'), text255(255, 't');
    // Builds a body by hand, without the writer under test. The cast keeps the low eight bits of
    // the size, so texts passed here must stay at 255 bytes or fewer; 256 would become length 0.
    auto str8 = [](const std::string& s) {
        std::vector<uint8_t> v{(uint8_t)s.size()};
        v.insert(v.end(), s.begin(), s.end());
        return v;
    };
    struct ReadCase {
        const char* name;
        std::vector<uint8_t> body;
        size_t cap;         // str8 output size; 0 reads a u32 after a u8
        bool ok;
        std::string text;   // the str8 read back
        uint32_t value;     // the u32 read back
    };
    // The extra byte behind a complete text must not turn the read into a failure: the reader does
    // not demand that a body be used up.
    std::vector<uint8_t> trailing = str8(id63);
    trailing.push_back(0xEE);
    const ReadCase reads[] = {
        {"63 bytes into a 64-byte field", str8(id63), 64, true, id63, 0},
        {"64 bytes into a 64-byte field", str8(id64), 64, false, "", 0},
        {"255 bytes into a 256-byte field", str8(text255), 256, true, text255, 0},
        {"length byte is the last byte", {5}, 64, false, "", 0},
        {"length past the end", {5, 'a', 'b'}, 64, false, "", 0},
        {"empty body", {}, 64, false, "", 0},
        {"trailing bytes leave the read good", trailing, 64, true, id63, 0},
        {"u32 after a good u8", {1, 4, 3, 2, 1}, 0, true, "", 0x01020304u},
        {"u32 short by one byte", {1, 4, 3, 2}, 0, false, "", 0},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.name);
        NetRb rb;
        net_rb_init(&rb, c.body.data(), c.body.size());
        if (c.cap) {
            char out[256];
            // The fill makes an untouched buffer differ from an empty text. A failed read must
            // therefore store a terminator at out[0], and a good one must put it right behind the
            // text.
            memset(out, 'g', sizeof out);
            EXPECT_EQ(net_rb_str8(&rb, out, c.cap), c.ok);
            EXPECT_EQ(std::string(out), c.text);
        } else {
            uint8_t b = 0;
            net_rb_u8(&rb, &b);
            // The marker shows whether the reader wrote at all. For the body 1, 4, 3, 2, 1 the u8
            // takes the 1 and the rest gives 0x01020304; with one byte fewer the marker must be
            // replaced by 0.
            uint32_t v = 0xDDDDDDDDu;
            EXPECT_EQ(net_rb_u32(&rb, &v), c.ok);
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(rb.ok, c.ok);
    }
    // After a failure every read yields 0 or an empty text, even where the bytes are there.
    const uint8_t body[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    NetRb rb;
    net_rb_init(&rb, body, sizeof body);
    char small[4] = "old";
    EXPECT_FALSE(net_rb_str8(&rb, small, sizeof small));
    uint8_t u8 = 7;
    uint16_t u16 = 7;
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    int32_t i32 = 7;
    float f32 = 7.0f;
    uint8_t raw[4] = {7, 7, 7, 7};
    // Each read has to return false for the chain to reach the next. One success would end it
    // early and leave the later variables at 7, which the checks below would also report.
    EXPECT_FALSE(net_rb_u8(&rb, &u8) || net_rb_u16(&rb, &u16) || net_rb_u32(&rb, &u32) || net_rb_u64(&rb, &u64) ||
                 net_rb_i32(&rb, &i32) || net_rb_f32(&rb, &f32) || net_rb_bytes(&rb, raw, sizeof raw));
    EXPECT_STREQ(small, "");
    EXPECT_EQ(u8 + u16 + u32 + u64 + (uint64_t)i32, 0u);
    EXPECT_EQ(f32, 0.0f);
    EXPECT_EQ(raw[0] | raw[1] | raw[2] | raw[3], 0);

    struct WriteCase {
        const char* name;
        size_t cap;
        const char* text;  // NULL: a null text
        bool ok;
        size_t pos;        // bytes written
    };
    std::string text256(256, 't');
    // The expected positions fix the order of the checks: null and over-long texts are refused
    // before anything is written, while lack of space for the text shows only after the length
    // byte is in. With 255 bytes free, a 255-byte text thus leaves pos at 1.
    const WriteCase writes[] = {
        {"255 bytes into 256 free", 256, text255.c_str(), true, 256},
        {"255 bytes into 255 free: the length byte stays", 255, text255.c_str(), false, 1},
        {"256 bytes are refused unwritten", 400, text256.c_str(), false, 0},
        {"a null text is refused unwritten", 16, nullptr, false, 0},
        {"no room for the length byte", 0, "a", false, 0},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.name);
        // The extra byte keeps data() a real pointer when the cap is 0. The writer is told only
        // c.cap, so that byte is not part of its space.
        std::vector<uint8_t> buf(c.cap + 1);
        NetWb wb;
        net_wb_init(&wb, buf.data(), c.cap);
        EXPECT_EQ(net_wb_str8(&wb, c.text), c.ok);
        EXPECT_EQ(wb.pos, c.pos);
    }
    uint8_t three[3];
    NetWb wb;
    net_wb_init(&wb, three, sizeof three);
    EXPECT_FALSE(net_wb_u32(&wb, 1));
    EXPECT_EQ(wb.pos, 0u) << "a u32 with three bytes free leaves the length as it was";
}

TEST(Net, EntityKeyText)
{
    char s[32];
    // The key text is 16 lowercase hex digits, padded with zeros: 0xABC becomes thirteen zeros and
    // abc.
    snprintf(s, sizeof s, NET_U64_HEX_FMT, (uint64_t)0xABCull);
    EXPECT_STREQ(s, "0000000000000abc");
}

// Lines caught by the hook below, kept as strings so that they outlive the call that delivered
// them.
static std::vector<std::string> g_status_lines;
static void net_test__status(const char* text) { g_status_lines.push_back(text); }

TEST(Net, StatusLineIsFormattedAndCutToOneLineOfTheCap)
{
    g_status_lines.clear();
    net_status_set("nothing %d", 1);  // no collaboration layer: nothing happens
    NetHooks saved = g_net_hooks;
    g_net_hooks.status_set = net_test__status;
    net_status_set("save new labels before %s past %d saved ones", "reordering them", 3);
    // The cap includes the terminator, so of these 600 letters NET_STATUS_CAP - 1 must arrive.
    std::string long_text(600, 'x');
    net_status_set("%s", long_text.c_str());
    // Restored before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise keep the test's hook installed for later tests.
    g_net_hooks = saved;
    ASSERT_EQ(g_status_lines.size(), 2u);
    EXPECT_EQ(g_status_lines[0], "save new labels before reordering them past 3 saved ones");
    EXPECT_EQ(g_status_lines[1], std::string(NET_STATUS_CAP - 1, 'x'));
}

// ---- Reader and writer edges --------------------------------------------------------------------

TEST(NetCodec, ReaderEdges)
{
    std::vector<uint8_t> b63 = {63}, b64 = {64};
    b63.insert(b63.end(), 63, 'x');
    b64.insert(b64.end(), 64, 'x');
    // The counts are little-endian: 00 04 00 00 is 0x400, or 1,024, and 01 04 00 00 is one more.
    // The u32 value 7 behind each shows whether the reader can still go on.
    std::vector<uint8_t> c1024 = {0x00, 0x04, 0, 0, 7, 0, 0, 0}, c1025 = {0x01, 0x04, 0, 0, 7, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool str8;  // else a count
        bool ok;
        const char* unused;
        uint32_t count;
    } cases[] = {
        {"str8 of 63 into 64 bytes", b63, true, true, nullptr, 0},
        {"str8 of 64 into 64 bytes", b64, true, false, "", 0},
        {"zero length as the last byte", {0}, true, true, "", 0},
        {"length byte as the last byte", {3}, true, false, "", 0},
        {"empty body", {}, true, false, "", 0},
        {"count of 1,024", c1024, false, true, nullptr, 1024},
        {"count of 1,025", c1025, false, false, nullptr, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRb rb;
        net_rb_init(&rb, c.bytes.data(), c.bytes.size());
        if (c.str8) {
            char out[64] = "junk";
            EXPECT_EQ(net_rb_str8(&rb, out, sizeof out), c.ok);
            // The two good texts are told apart by body size: 64 bytes hold 63 letters, a single
            // byte holds none. A new good case of another length needs its own expectation here.
            if (c.ok) EXPECT_EQ(std::string(out), std::string(c.bytes.size() > 1 ? 63 : 0, 'x'));
            else EXPECT_STREQ(out, "");
        } else {
            // All four bytes of 1,025 are present, so the refusal comes from the limit on counts.
            // Unlike the failed plain reads, which zero their output, this one must leave the 99.
            uint32_t n = 99;
            EXPECT_EQ(net_rb_count(&rb, &n), c.ok);
            EXPECT_EQ(n, c.count) << "a refused count leaves the output as it was";
            // The four bytes after the count are there; only a good reader yields them.
            uint32_t after = 1;
            EXPECT_EQ(net_rb_u32(&rb, &after), c.ok);
            EXPECT_EQ(after, c.ok ? 7u : 0u);
        }
    }
}

TEST(NetCodec, WriterRefusesWhatDoesNotFitAndWritesNothingOfIt)
{
    std::vector<uint8_t> buf(256);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    EXPECT_TRUE(net_wb_str8(&wb, std::string(255, 'a').c_str())) << "255 bytes and the length byte: 256 free";
    EXPECT_EQ(wb.pos, 256u);

    net_wb_init(&wb, buf.data(), buf.size());
    EXPECT_FALSE(net_wb_str8(&wb, std::string(256, 'a').c_str()));
    EXPECT_EQ(wb.pos, 0u);
    net_wb_init(&wb, buf.data(), buf.size());
    EXPECT_FALSE(net_wb_str8(&wb, nullptr));
    EXPECT_EQ(wb.pos, 0u);

    // Starting over on the same NetWb must clear the failure left by the null text, or the first
    // u32 here would be refused. Seven bytes hold that u32 and three of the next, which must not
    // be written in part.
    net_wb_init(&wb, buf.data(), 7);
    ASSERT_TRUE(net_wb_u32(&wb, 1));
    EXPECT_FALSE(net_wb_u32(&wb, 2)) << "three bytes free";
    EXPECT_EQ(wb.pos, 4u);

    net_wb_init(&wb, buf.data(), buf.size());
    ASSERT_TRUE(net_wb_str8_u64(&wb, "id", 0x1122334455667788ull));
    NetRb rb;
    net_rb_init(&rb, buf.data(), wb.pos);
    char id[8];
    uint64_t v = 0;
    EXPECT_TRUE(net_rb_str8(&rb, id, sizeof id) && net_rb_u64(&rb, &v));
    EXPECT_EQ(v, 0x1122334455667788ull);
    // The pair needs 1 + 2 + 8 = 11 bytes, one more than is offered, so the text fits and the
    // number does not.
    net_wb_init(&wb, buf.data(), 10);
    EXPECT_FALSE(net_wb_str8_u64(&wb, "id", 1)) << "the u64 does not fit behind the text";
}

// ---- Dispatcher ---------------------------------------------------------------------------------

class Dispatcher : public ::testing::Test {
protected:
    // Every test starts in the host role. A test that plays the participant sets g_net_loop.role
    // itself.
    void SetUp() override { net_loop_install(NET_ROLE_HOST); }
    void TearDown() override { net_loop_remove(); }
};

// One entry for each row that ran. It has to be cleared before a dispatch whose calls are to be
// counted.
std::vector<uint8_t> g_rows_called;

TEST_F(Dispatcher, EveryKindIsReadOnlyInItsReceivingRole)
{
    // Registering a kind a second time stops the program, so rows already present must go before
    // the loop below adds its own.
    net_testing_reset();
    int catalogued = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int k = 0; k < 256; k++) {
        if (net_msg_direction((uint8_t)k) == NET_MSG_DIR_UNKNOWN) continue;
        catalogued++;
        // The row captures nothing: it reads the kind from the one-byte body and reports through
        // the file-level vector.
        net_app_kind_register((uint8_t)k, [](uint32_t, NetRb* rb) {
            uint8_t b;
            net_rb_u8(rb, &b);
            g_rows_called.push_back(b);
            return (int)NET_OK;
        });
    }
    // The total matches the lists below: 14 kinds for the host, 29 for the participant, and 174,
    // which both receive. A new kind needs this number and one of the lists changed together.
    EXPECT_EQ(catalogued, 44);
    const std::vector<int> to_host = {23, 49, 51, 83, 84, 89, 90, 114, 122, 128, 172, 237, 250, 252};
    const std::vector<int> to_participant = {16,  26,  41,  48,  50,  52,  91,  92,  93,  94,  102, 131, 146, 160,
                                             169, 171, 173, 206, 207, 214, 216, 217, 218, 229, 238, 239, 251, 253, 254};
    auto in = [](const std::vector<int>& v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); };
    for (int k = 0; k < 256; k++) {
        for (int role : {NET_ROLE_NONE, NET_ROLE_HOST, NET_ROLE_CLIENT}) {
            SCOPED_TRACE("kind " + std::to_string(k) + " role " + std::to_string(role));
            g_rows_called.clear();
            uint8_t body[1] = {(uint8_t)k};
            // Kind 23, for example, must run one row for the host and none for the participant or
            // for no role. Kind 174 is left out of both lists and needs only some role.
            bool mine = k == 174 ? role != NET_ROLE_NONE
                                 : (role == NET_ROLE_HOST && in(to_host, k)) ||
                                       (role == NET_ROLE_CLIENT && in(to_participant, k));
            EXPECT_EQ(net_app_dispatch_message(role, 3, (uint8_t)k, body, 1), mine ? NET_OK : NET_ERR_NOT_HANDLED);
            EXPECT_EQ(g_rows_called.size(), mine ? 1u : 0u);
        }
    }
    // The session's own kinds and the blob kinds never reach a row.
    for (uint8_t k : {1, 7, 80, 81, 82}) EXPECT_EQ(net_msg_direction(k), NET_MSG_DIR_UNKNOWN);
    EXPECT_TRUE(net_msg_receivable(NET_ROLE_HOST, 174) && net_msg_receivable(NET_ROLE_CLIENT, 174));
    EXPECT_TRUE(net_msg_receivable(NET_ROLE_HOST, 252) && !net_msg_receivable(NET_ROLE_CLIENT, 252));
}

TEST_F(Dispatcher, KindWithoutARowAnswers8AndIsReportedOnce)
{
    // With every subsystem registered each catalogued kind has its row: start from none.
    net_testing_reset();
    uint8_t body[4] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_CLIENT, 0, 239, body, 4), NET_ERR_NOT_HANDLED);
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_CLIENT, 0, 239, body, 4), NET_ERR_NOT_HANDLED);
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("kind 239");
    EXPECT_NE(first, std::string::npos);
    // The second search starts one past the first hit, so it finds only a repeated report. Both
    // calls still get the error code; only the message is limited to one.
    EXPECT_EQ(err.find("kind 239", first + 1), std::string::npos);
}

TEST_F(Dispatcher, ParticipantSnapshotsOverTheirCapsDoNotRead)
{
    // A UUID has 36 characters, so 37 is one too many for a state id of that form. 64 characters
    // leave no place for the terminator in a 64-byte field.
    std::string id37(37, 'a'), id64(64, 'm');
    // A frame is the kind byte followed by the body. net_loop_frame takes the kind and lets the
    // lambda write the body; the short map copy answer is spelled out by hand instead.
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"state counts with a 37-byte state id", net_loop_frame(NET_MSG_STATE_COUNTS, [&](NetWb* wb) {
             net_wb_str8(wb, "map");
             net_wb_u32(wb, 0);
             net_wb_u32(wb, 1);
             net_wb_str8(wb, id37.c_str());
             net_wb_u32(wb, 5);
             net_wb_u8(wb, 0);
         })},
        {"headings of a 64-byte map id", net_loop_frame(NET_MSG_MAP_HEADINGS, [&](NetWb* wb) {
             net_wb_str8(wb, id64.c_str());
             net_wb_u16(wb, 0);
             net_wb_u16(wb, 0);
         })},
        {"65 cell frames", net_loop_frame(NET_MSG_MAP_DECOUPLED_SNAPSHOT, [&](NetWb* wb) {
             net_wb_str8(wb, "map");
             net_wb_u32(wb, 65);
         })},
        {"states snapshot of 257", net_loop_frame(NET_MSG_STATES_SNAPSHOT, [&](NetWb* wb) { net_wb_u32(wb, 257); })},
        {"label states snapshot of 1,025", net_loop_frame(48, [&](NetWb* wb) { net_wb_u32(wb, 1025); })},
        {"short map copy answer", {NET_MSG_MAP_COPY_RESP, 1, 0, 0}},
        {"workspace list of 1,025", net_loop_frame(NET_MSG_WORKSPACE_SNAPSHOT, [&](NetWb* wb) { net_wb_u32(wb, 1025); })},
        {"workspace list with a 64-byte id", net_loop_frame(NET_MSG_WORKSPACE_SNAPSHOT, [&](NetWb* wb) {
             net_wb_u32(wb, 1);
             net_wb_str8(wb, id64.c_str());
             net_wb_str8(wb, "name");
         })},
        {"maps of a 64-byte workspace id", net_loop_frame(NET_MSG_MAP_SNAPSHOT, [&](NetWb* wb) {
             net_wb_str8(wb, id64.c_str());
             net_wb_u8(wb, 3);
             net_wb_u32(wb, 0);
         })},
        {"maps snapshot of 1,025", net_loop_frame(NET_MSG_MAP_SNAPSHOT, [&](NetWb* wb) {
             net_wb_str8(wb, "ws");
             net_wb_u8(wb, 3);
             net_wb_u32(wb, 1025);
         })},
    };
    // SetUp installed the loop as host, so its role has to change along with the role passed to
    // each delivery.
    g_net_loop.role = NET_ROLE_CLIENT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, c.frame), NET_ERR_DECODE);
    }
    // A frame with no body is accepted for this kind. This shows that delivery to a participant
    // works, so the errors above come from the bodies.
    EXPECT_EQ(net_loop_deliver(NET_ROLE_CLIENT, 0, {NET_MSG_ASSET_DATA_CHANGED}), NET_OK);
}

TEST_F(Dispatcher, WorkspaceStateRequestAnswersTheSenderOnly)
{
    // Two peers are connected so that an answer sent to everyone would show up as a frame for peer
    // 4.
    g_net_loop.peers = {4, 5};
    std::vector<uint8_t> req = net_loop_frame(NET_MSG_WORKSPACE_STATE_REQ, [](NetWb* wb) {
        net_wb_str8(wb, "00000000-0000-4000-8000-0000000000aa");
    });
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, req), NET_OK);
    ASSERT_FALSE(g_net_loop.frames.empty());
    EXPECT_EQ(g_net_loop.frames[0].bytes[0], NET_MSG_STATES_SNAPSHOT);
    for (const NetLoopFrame& f : g_net_loop.frames) EXPECT_EQ(f.conn, 5u);

    // Emptied so that the last check of this step proves the refused request produced no answer at
    // all.
    g_net_loop.frames.clear();
    std::string id64(64, 'w');
    std::vector<uint8_t> bad = net_loop_frame(NET_MSG_WORKSPACE_STATE_REQ, [&](NetWb* wb) { net_wb_str8(wb, id64.c_str()); });
    EXPECT_EQ(net_loop_deliver(NET_ROLE_HOST, 5, bad), NET_ERR_DECODE);
    EXPECT_TRUE(g_net_loop.frames.empty());

    // A participant asks through the workspace hook; the frame is what the host reads.
    g_net_loop.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(g_ui_workspace_hooks.request_workspace_state);
    g_ui_workspace_hooks.request_workspace_state("00000000-0000-4000-8000-0000000000aa");
    // The participant must send exactly one frame, addressed to the host. Comparing it with req
    // covers the kind byte as well as the id, which ties the hook's writer to the host's reader.
    ASSERT_EQ(g_net_loop.frames.size(), 1u);
    EXPECT_EQ(g_net_loop.frames[0].conn, (uint32_t)NET_LOOP_HOST_CONN);
    EXPECT_EQ(g_net_loop.frames[0].bytes, req);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(DispatcherDeathTest, KindRegisteredTwiceIsAProgrammingError)
{
    net_testing_reset();
    NetAppKindFn row = [](uint32_t, NetRb*) { return (int)NET_OK; };
    net_app_kind_register(23, row);
    // The statement runs in a child process that is expected to die. The test itself goes on with
    // kind 23 registered once, which is why the closing reset is needed.
    EXPECT_DEATH(net_app_kind_register(23, row), "already registered");
    EXPECT_DEATH(net_app_kind_register(5, row), "not in the catalogue");
    net_testing_reset();
}

// ---- Hostile bodies ---------------------------------------------------------------------------

// Every row and every entity kind the program registers, on a real database: mutated bodies of
// every catalogued kind in both roles. Whatever arrives, the dispatcher answers with a result
// code; nothing stops the program.
class DispatchFuzz : public MapDbTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the install below uses its database and user. The
        // workspace is added before the workspaces are fetched, so that the fetch can find it.
        MapDbTest::SetUp();
        net_dispatch_fuzz_install(db_, user_.c_str());
        ws_ = add_workspace("fuzz");
        get_all_workspaces(g3_context());
    }
    void TearDown() override
    {
        // The context's frame arena is freed here, and the loop and the entity kinds are taken
        // down while the base fixture still stands. The base teardown comes last, the reverse of
        // SetUp.
        arena_free(&g3_context()->frame_arena);
        net_loop_remove();
        net_entity_registry_testing_reset();
        MapDbTest::TearDown();
    }
    std::string ws_;
};

TEST_F(DispatchFuzz, MutatedBodiesOfEveryKindInBothRolesAreAnsweredWithACode)
{
    // The fixed seed gives the same sequence of bodies on every run, so a failure can be repeated.
    FuzzRng rng(0x52u);
    std::vector<uint8_t> kinds = net_dispatch_fuzz_kinds();
    int handled = 0;
    for (int i = 0; i < 10000; i++) {
        int r = net_dispatch_fuzz_step(rng, kinds, ws_.c_str());
        ASSERT_GE(r, 0);
        // The upper bound treats NET_ERR_NOT_HANDLED as the highest result code. A code added
        // above it would fail here until the bound is moved.
        ASSERT_LE(r, NET_ERR_NOT_HANDLED);
        handled += r == NET_OK;
    }
    // More than 500 of the 10,000 bodies, over 5 percent, must be accepted. Without this the test
    // would also pass if every body were turned away before a row did any work.
    EXPECT_GT(handled, 500) << "some bodies got past their readers";
}
