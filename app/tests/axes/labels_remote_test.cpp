// ctest-labels: remotequeries outline loadproof
// A participant's label windows asked of the host: the label_data params with their bounds, the
// sender choosing the kind of the axis, the host's answer from a real database (labels, total
// and heading dividers, directly or recorded on the serve worker), and the participant's stream
// operations installing labels and turning the dividers into generated headings.
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "model/serve_frames.h"
#include "core/arena.h"
#include "maps/maps_open.h"
#include "shell/g3.h"
#include "states/sort_filter.h"
#include "states/view.h"
#include "storage/qel_db_worker.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/net_fakes.h"
#include "support/remote_query_fixture.h"
#include "support/ui_gl_runtime.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

const std::string kMap = "00000000-0000-4000-8000-000000000001";

std::vector<uint8_t> params_bytes(const std::string& id, int32_t start, int32_t end)
{
    uint8_t buf[1 + 255 + 16];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, id.c_str());
    net_wb_i32(&wb, start);
    net_wb_i32(&wb, end);
    net_wb_u64(&wb, 0);
    return std::vector<uint8_t>(buf, buf + wb.pos);
}

struct Sent {
    uint8_t kind;
    std::vector<uint8_t> params;
};
std::vector<Sent> g_sent;

}  // namespace

TEST(LabelDataParams, WindowsUpTo8192LabelsReadAndInvertedOrWiderOnesDoNot)
{
    struct Case {
        const char* name;
        int32_t start, end;
        bool ok;
    };
    const Case cases[] = {
        {"8192 labels", 0, 8192, true},
        {"8192 labels further on", 100, 8292, true},
        {"empty", 7, 7, true},
        {"8193 labels", 0, 8193, false},
        {"inverted", 9, 8, false},
        {"a negative start is a huge unsigned one", -1, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = params_bytes(kMap, c.start, c.end);
        NetRb rb;
        net_rb_init(&rb, p.data(), p.size());
        char id[LABEL_DATA_MAP_ID_CAP];
        int32_t start, end;
        uint64_t reserved;
        EXPECT_EQ(net_rb_label_data_params(&rb, id, &start, &end, &reserved), c.ok);
        if (c.ok) {
            EXPECT_EQ(id, kMap);
            EXPECT_EQ(end, c.end);
        }
    }
    std::vector<uint8_t> cut = params_bytes(kMap, 0, 1);
    cut.pop_back();
    NetRb rb;
    net_rb_init(&rb, cut.data(), cut.size());
    char id[LABEL_DATA_MAP_ID_CAP];
    int32_t start, end;
    uint64_t reserved;
    EXPECT_FALSE(net_rb_label_data_params(&rb, id, &start, &end, &reserved)) << "truncated";
}

TEST(LabelDataSend, EachAxisGoesAsItsKindAndAnOverlongIdSendsNothing)
{
    net_fakes_install(NET_ROLE_CLIENT);
    g_sent.clear();
    g_net_hooks.query_client_send = [](uint8_t kind, const void* p, uint32_t len) {
        g_sent.push_back({kind, std::vector<uint8_t>((const uint8_t*)p, (const uint8_t*)p + len)});
        return (uint32_t)g_sent.size();
    };
    EXPECT_EQ(net_client_send_label_window(kMap.c_str(), 0, 200, 430, 0), 1u);
    EXPECT_EQ(net_client_send_label_window(kMap.c_str(), 1, 0, 105, 0), 2u);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].kind, LABEL_QUERY_ROWS);
    EXPECT_EQ(g_sent[0].params, params_bytes(kMap, 200, 430));
    EXPECT_EQ(g_sent[1].kind, LABEL_QUERY_COLS);
    EXPECT_EQ(g_sent[1].params, params_bytes(kMap, 0, 105));
    std::string id255(255, 'x'), id256(256, 'x');
    EXPECT_NE(net_client_send_label_window(id255.c_str(), 0, 0, 1, 0), 0u);
    EXPECT_EQ(net_client_send_label_window(id256.c_str(), 0, 0, 1, 0), 0u);
    EXPECT_EQ(g_sent.size(), 3u);
    EXPECT_DEATH(net_client_send_label_window(kMap.c_str(), 2, 0, 1, 0), "axis out of range");
    net_fakes_remove();
}

// ---- Host and participant over a real database -------------------------------------------------

namespace {

using Rows = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> total_row(int32_t total)
{
    std::vector<uint8_t> r = {0};
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)((uint32_t)total >> (8 * i)));
    return r;
}
std::vector<uint8_t> label_row(int32_t index, uint64_t hash, const std::string& text)
{
    uint8_t buf[NET_QUERY_ROW_MAX];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_TRUE(net_wb_label_data_row(&wb, index, hash, text.data(), (uint32_t)text.size(), 0));
    return std::vector<uint8_t>(buf, buf + wb.pos);
}
std::vector<uint8_t> head_row(uint8_t kind, uint64_t signature)
{
    std::vector<uint8_t> r = {DIVIDER_ROW_HEAD, kind};
    for (int i = 0; i < 8; i++) r.push_back((uint8_t)(signature >> (8 * i)));
    return r;
}
std::vector<uint8_t> entry_row(const std::string& name, int32_t position)
{
    std::vector<uint8_t> r = {DIVIDER_ROW_ENTRY, (uint8_t)name.size()};
    r.insert(r.end(), name.begin(), name.end());
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)((uint32_t)position >> (8 * i)));
    return r;
}

// The rows of a captured answer, split by their type bytes. Divider and label rows only; the
// answer's frames are begin, chunks, end.
struct Answer {
    uint8_t status = 255;
    int32_t total = -1;
    std::map<int32_t, std::string> labels;
    int heads = 0;
    uint8_t head_kind = 255;
    uint64_t signature = 0;
    std::vector<std::pair<std::string, int32_t>> entries;
};
Answer parse(const Rows& frames)
{
    Answer a;
    for (const auto& f : frames) {
        if (f[0] == NET_MSG_QUERY_BEGIN) a.status = f[NET_QUERY_BEGIN_STATUS_AT];
        if (f[0] != NET_MSG_QUERY_ROWS) continue;
        NetRb rb;
        net_rb_init(&rb, f.data() + NET_QUERY_CHUNK_HEADER, f.size() - NET_QUERY_CHUNK_HEADER);
        while (net_rb_remaining(&rb) > 0) {
            uint8_t type = 0;
            EXPECT_TRUE(net_rb_u8(&rb, &type));
            if (type == 0) {
                EXPECT_TRUE(net_rb_i32(&rb, &a.total));
            } else if (type == 1) {
                int32_t i;
                uint64_t h;
                char text[256];
                uint8_t nm;
                EXPECT_TRUE(net_rb_i32(&rb, &i) && net_rb_u64(&rb, &h) && net_rb_str8(&rb, text, sizeof text) &&
                            net_rb_u8(&rb, &nm));
                a.labels[i] = text;
            } else if (type == DIVIDER_ROW_HEAD) {
                a.heads++;
                EXPECT_TRUE(net_rb_u8(&rb, &a.head_kind) && net_rb_u64(&rb, &a.signature));
            } else if (type == DIVIDER_ROW_ENTRY) {
                char name[256];
                int32_t pos;
                EXPECT_TRUE(net_rb_str8(&rb, name, sizeof name) && net_rb_i32(&rb, &pos));
                a.entries.push_back({name, pos});
            } else {
                ADD_FAILURE() << "row type " << (int)type;
                return a;
            }
        }
    }
    return a;
}

Rows g_host_sent;

// Rows "L0000".."L0039" keyed k0000..; columns "C0".."C9" keyed like the first ten rows.
class RemoteLabels : public RemoteQueryTest {
protected:
    void SetUp() override
    {
        RemoteQueryTest::SetUp();
        labels_register_query_kinds();
        g_sent.clear();
    }
    std::vector<uint8_t> params(int32_t start, int32_t end, const std::string& id = "")
    {
        return params_bytes(id.empty() ? a : id, start, end);
    }
    // The host's serve of the axis as the stream layer runs it for a direct answer.
    uint8_t serve(int32_t axis_wire, const std::vector<uint8_t>& p, uint32_t seq = 3)
    {
        if (axis_wire == 0)
            return serve_into_frames(LABEL_QUERY_ROWS, p, seq, [](uint32_t conn, NetRb* rb, NetQueryEmit* out) {
                return label_data_query_serve(0, conn, rb, out);
            });
        return serve_into_frames(LABEL_QUERY_COLS, p, seq, [](uint32_t conn, NetRb* rb, NetQueryEmit* out) {
            return label_data_query_serve(1, conn, rb, out);
        });
    }
    void become_participant()
    {
        show_as_participant();
        g_net_hooks.query_client_send = [](uint8_t kind, const void* p, uint32_t len) {
            g_sent.push_back({kind, std::vector<uint8_t>((const uint8_t*)p, (const uint8_t*)p + len)});
            return (uint32_t)g_sent.size();
        };
    }
    // One stream of the rows axis straight into the participant's operations.
    void stream(const std::vector<uint8_t>& echo, const Rows& rows, uint32_t seq = 4)
    {
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        label_data_query_begin_axis(0, &e, seq);
        std::vector<uint8_t> payload;
        for (const auto& r : rows) payload.insert(payload.end(), r.begin(), r.end());
        NetRb p;
        net_rb_init(&p, payload.data(), payload.size());
        if (!rows.empty()) label_data_query_rows_axis(0, &p, (uint32_t)rows.size());
        label_data_query_end_axis(0);
    }
    std::map<int64_t, std::string> resident(int axis)
    {
        std::map<int64_t, std::string> out;
        LazyLabelBuffer* b = label_buffer_of_axis(axis);
        for (ptrdiff_t i = 0; i < hmlen(b->by_slot); i++) out[b->by_slot[i].key] = b->by_slot[i].value.text.buffer;
        return out;
    }
    // The axis's headings by name, with "@slot" when `placed`.
    std::vector<std::string> headings(int axis, bool placed = false)
    {
        int64_t n = 0;
        const Heading* hs = outline_headings(axis, &n);
        std::vector<std::string> out;
        for (int64_t i = 0; i < n; i++)
        {
            std::string h = hs[i].label.buffer;
            if (placed) h += "@" + std::to_string(hs[i].idx);
            out.push_back(h);
        }
        return out;
    }
    uint64_t own_signature(int axis_wire)
    {
        HostViewState* v = new HostViewState();
        host_view_state_from_current_view(v, ctx);
        uint64_t s = heading_divider_signature_of_view(v, axis_wire);
        delete v;
        return s;
    }
};

}  // namespace

TEST_F(RemoteLabels, TheHostAnswersStatus1ForBadParams8WithoutADatabaseAndATotalOf0ForAnUnknownMap)
{
    EXPECT_EQ(serve(0, params(0, 8193)), 1);
    EXPECT_EQ(serve(1, params(5, 4)), 1);
    frames().clear();
    EXPECT_EQ(serve(0, params(0, 8192)), NET_QUERY_STATUS_OK) << "8192 labels are one window";
    EXPECT_EQ(parse(frames()).labels.size(), 40u);
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve(0, params(0, 10)), NET_QUERY_STATUS_REFUSED);
    ctx->db = db;
    frames().clear();
    EXPECT_EQ(serve(0, params(0, 10, "00000000-0000-4000-8000-0000000000ff")), NET_QUERY_STATUS_OK);
    Answer ans = parse(frames());
    EXPECT_EQ(ans.total, 0);
    EXPECT_TRUE(ans.labels.empty());
    EXPECT_EQ(ans.heads, 0) << "no dividers for a map the host does not have";
}

// The served window, delivered through the query layer, leaves the participant holding the
// labels and total a local window holds; an unsorted axis carries one divider head of kind 0
// with the signature of the participant's view.
TEST_F(RemoteLabels, AServedWindowInstallsTheLabelsALocalWindowHoldsAndAnUnsortedAxisAHeadOfKind0)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), a.c_str(), 0, 40, 0, nullptr, 0));
    auto local = resident(1);
    ASSERT_EQ(local.size(), 40u);
    int64_t local_total = ctx->row_label_count;
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    ctx->row_label_count = 0;

    EXPECT_EQ(serve(0, params(0, 40)), NET_QUERY_STATUS_OK);
    Answer ans = parse(frames());
    EXPECT_EQ(ans.heads, 1);
    EXPECT_EQ(ans.head_kind, DIVIDER_KIND_NONE);
    EXPECT_EQ(ans.signature, own_signature(0));
    EXPECT_TRUE(ans.entries.empty());
    become_participant();
    net_query_testing_set_last_sent(LABEL_QUERY_ROWS, 3);
    deliver();
    EXPECT_EQ(resident(1), local);
    EXPECT_EQ(ctx->row_label_count, local_total);
    EXPECT_EQ(ctx->label_stream_seq[0], 0u) << "the end closed the stream";
    EXPECT_EQ(ctx->awaiting_host_row_labels, 0);
}

TEST_F(RemoteLabels, ALabelOver255BytesIsLeftOutAndTheLabelsAroundItAreSent)
{
    std::string csv = "key,label\nk0000,A\nk0001," + std::string(256, 'x') + "\nk0002,B\nk0003," +
                      std::string(255, 'y') + "\n";
    Map* m = new_keyed_map(add_csv("long.csv", csv), "label",
                           add_csv("cols2.csv", axes_tests_keyed_csv("col", 4, "C%d")), "col");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(serve(0, params(0, 4, m->id)), NET_QUERY_STATUS_OK);
    Answer ans = parse(frames());
    EXPECT_EQ(ans.total, 4);
    ASSERT_EQ(ans.labels.size(), 3u);
    for (const auto& [i, text] : ans.labels) EXPECT_LE(text.size(), 255u) << i;
    EXPECT_EQ(ans.labels.count(2), 0u) << "the 256-byte label sorts third";
    // The row writer refuses such a text whatever room it is given.
    uint8_t room[600];
    NetWb wb;
    net_wb_init(&wb, room, sizeof room);
    std::string text256(256, 'x');
    EXPECT_FALSE(net_wb_label_data_row(&wb, 0, 1, text256.data(), 256, 0));
}

// Rows outside the echoed window or with a negative index are dropped; a label past the total
// raises the count; a negative total ends the chunk; an answer for another map installs nothing;
// the error operation closes the stream.
TEST_F(RemoteLabels, RowsInstallInsideTheEchoedWindowOnly)
{
    become_participant();
    stream(params(0, 6), {total_row(3), label_row(1, 11, "one"), label_row(7, 17, "seven"), label_row(-1, 19, "neg"),
                          label_row(4, 14, "four")});
    EXPECT_EQ(resident(1), (std::map<int64_t, std::string>{{1, "one"}, {4, "four"}}));
    EXPECT_EQ(ctx->row_label_count, 5) << "label 4 past the total of 3 raised the count";
    EXPECT_EQ(labels_db_total(1), 5);

    stream(params(0, 6), {total_row(-1), label_row(2, 12, "two")});
    EXPECT_EQ(resident(1).count(2), 0u) << "the negative total ended the chunk";
    EXPECT_EQ(ctx->row_label_count, 5);

    stream(params(0, 6, "00000000-0000-4000-8000-0000000000ff"), {total_row(9), label_row(3, 13, "three")});
    EXPECT_EQ(resident(1).count(3), 0u);
    EXPECT_EQ(ctx->row_label_count, 5);

    std::vector<uint8_t> echo = params(0, 6);
    NetRb e;
    net_rb_init(&e, echo.data(), echo.size());
    label_data_query_begin_axis(0, &e, 8);
    EXPECT_EQ(ctx->label_stream_seq[0], 8u);
}

// The window's end is exclusive: the last row inside it installs, a row at the end does not
// (it would grow the axis by one on the host's word).
TEST_F(RemoteLabels, ARowAtTheWindowsEndIsNotInstalled)
{
    become_participant();
    stream(params(2, 6), {total_row(4), label_row(2, 12, "two"), label_row(5, 15, "five"), label_row(6, 16, "six")});
    EXPECT_EQ(resident(1), (std::map<int64_t, std::string>{{2, "two"}, {5, "five"}}));
    EXPECT_EQ(ctx->row_label_count, 6) << "label 5 raised the total to 6, label 6 was not let in";
}

// Answers of windows the participant never scrolls away from are not evicted: a host sending
// window after window reaches the buffer's bound, past which new labels are skipped (the bound
// lowered to 50 here; at the real one the program stopped). A resident label is still replaced.
TEST_F(RemoteLabels, LabelsPastTheBuffersBoundAreSkippedNotFatal)
{
    become_participant();
    labels_testing_set_resident_cap(50);
    for (int32_t w = 0; w < 3; w++) {
        Rows rows = {total_row(120)};
        for (int32_t i = w * 40; i < w * 40 + 40; i++) rows.push_back(label_row(i, 1000 + (uint64_t)i, "x"));
        stream(params(w * 40, w * 40 + 40), rows, 4 + (uint32_t)w);
    }
    std::map<int64_t, std::string> held = resident(1);
    EXPECT_EQ(held.size(), 50u);
    EXPECT_EQ(held.begin()->first, 0);
    EXPECT_EQ(held.rbegin()->first, 49);
    stream(params(0, 40), {total_row(120), label_row(3, 1003, "three again")}, 9);
    EXPECT_EQ(resident(1)[3], "three again");
}

// A received label is marked when the host's label states (the participant's mirror) hold its
// key, and a mark left from before is taken off when they no longer do.
TEST_F(RemoteLabels, ReceivedLabelsAreMarkedFromTheMirroredLabelStates)
{
    become_participant();
    LabelStateMirrorEntry held = {};
    held.axis = 1;
    held.label_hash = 14;
    uuid_set(held.state_id, "00000000-0000-4000-8000-000000000001");
    arrput(ctx->label_state_mirror, held);
    set_label_has_state(1, 11, 1);
    stream(params(0, 6), {label_row(1, 11, "one"), label_row(4, 14, "four"), label_row(5, 0, "unkeyed")});
    EXPECT_TRUE(label_has_state(1, 14));
    EXPECT_FALSE(label_has_state(1, 11));
    EXPECT_EQ(resident(1).size(), 3u);
    arrfree(ctx->label_state_mirror);
}

// A State-sorted axis: a set for the participant's own sort and filters becomes its headings
// (the first 256 entries); a stale set, or one whose positions run backwards, makes none and
// leaves the generation pending for a later answer.
TEST_F(RemoteLabels, DividerSetsBecomeHeadingsOnlyWhenCurrentAndInOrder)
{
    become_participant();
    SortSpec sort = {};
    sort.sort_type = MAP_SORT_TYPE_STATE;
    uuid_set(sort.state_ids[0], "00000000-0000-4000-8000-0000000000c1");
    sort.state_count = 1;
    set_current_rows_sort(&sort);
    const uint64_t sig = own_signature(0);
    Rows rows = {total_row(40), head_row(DIVIDER_KIND_BANDS, sig)};
    for (int i = 0; i < 257; i++) rows.push_back(entry_row("B" + std::to_string(i), i / 8));

    struct Case {
        const char* name;
        Rows rows;
        size_t headings;
        bool still_pending;
    };
    Rows stale = {total_row(40), head_row(DIVIDER_KIND_BANDS, sig ^ 1), entry_row("Low", 0), entry_row("High", 5)};
    Rows backwards = {total_row(40), head_row(DIVIDER_KIND_BANDS, sig), entry_row("Low", 5), entry_row("High", 0)};
    Rows entry_first = {total_row(40), entry_row("Low", 0), head_row(DIVIDER_KIND_BANDS, sig), entry_row("High", 5)};
    const Case cases[] = {
        {"stale signature", stale, 0, true},
        {"positions backwards", backwards, 0, true},
        {"an entry before its head ends the chunk", entry_first, 0, true},
        {"257 entries: the first 256", rows, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_headings_outline(1);
        heading_generate_arm(1);
        stream(params(0, 40), c.rows);
        std::vector<std::string> h = headings(1);
        EXPECT_EQ(h.size(), c.headings);
        if (!h.empty()) {
            EXPECT_EQ(h.front(), "B0");
            EXPECT_EQ(h.back(), "B255");
        }
        EXPECT_EQ(heading_generate_consume(1), c.still_pending);
    }
}

// A sum sort whose first band is off (a value of 0, or an empty name whose share still moves the
// cuts) leaves the participant, from the host's divider rows, with the headings the host made
// from its own query on the same database: the second and third bands at the same slots.
TEST_F(RemoteLabels, SumBandsWithTheFirstBandOffMatchTheHostsOwnHeadings)
{
    std::string csv = "key,label,amount\n";
    const int amounts[] = {40, 30, 10, 10, 5, 5};
    for (int i = 0; i < 6; i++) csv += "k" + std::to_string(i) + ",S" + std::to_string(i) + "," + std::to_string(amounts[i]) + "\n";
    Map* m = new_keyed_map(add_csv("sums.csv", csv, "amount:1"), "label", map(a)->col_asset_id, "col");
    ASSERT_NE(m, nullptr);
    const std::string sums = m->id;
    sort_filter_register_hooks();
    sort_filter_testing_set_clock(1000.0);
    struct Case {
        const char* name;
        const char* top;
        int64_t top_value, middle, rest;
    };
    const Case cases[] = {
        {"value 0", "top", 0, 60, 30},
        {"empty name", "", 50, 30, 20},
    };
    uint32_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host: its own sort of the open map makes its headings.
        g_net_fakes.role = NET_ROLE_HOST;
        ctx->viewing_host_workspace = 0;
        ASSERT_TRUE(set_current_map(ctx, ws.c_str(), sums.c_str()));
        ASSERT_TRUE(labels_window_job_submit(ctx, ws.c_str(), sums.c_str(), 0, 6, 0, nullptr, 0));
        SortSpec s = {};
        s.sort_type = SORT_TYPE_SUM;
        s.label_sort_type = 1;
        s.attribute = create_text_from_char_string("amount");
        s.bands[0] = {create_text_from_char_string(c.top), c.top_value};
        s.bands[1] = {create_text_from_char_string("middle"), c.middle};
        s.bands[2] = {create_text_from_char_string("rest"), c.rest};
        *sort_edit_get() = s;
        sort_throttle_clear();
        apply_current_sort();
        const std::vector<std::string> host = headings(1, true);
        ASSERT_EQ(host.size(), 2u);
        EXPECT_EQ(host[0].rfind("middle@", 0), 0u);
        EXPECT_EQ(host[1].rfind("rest@", 0), 0u);

        // The host answers the window; the participant, showing the same sort, places its bands.
        frames().clear();
        ASSERT_EQ(serve(0, params(0, 6, sums), ++seq), NET_QUERY_STATUS_OK);
        Answer ans = parse(frames());
        EXPECT_EQ(ans.head_kind, DIVIDER_KIND_PARETO);
        EXPECT_EQ(ans.entries.size(), 3u) << "all three bands travel";
        clear_headings_outline(1);
        become_participant();
        uuid_set(ctx->current_map_id, sums.c_str());
        heading_generate_arm(1);
        net_query_testing_set_last_sent(LABEL_QUERY_ROWS, seq);
        deliver();
        EXPECT_EQ(headings(1, true), host);
        clear_headings_outline(1);
    }
    sort_filter_testing_reset();
    g_sort_filter_hooks = {};
}

// Invalidating the open map empties both label buffers, makes both axes await their labels and
// asks for the first label of each; another map's invalidation changes nothing.
TEST_F(RemoteLabels, InvalidationEmptiesBothAxesAndAsksForTheirFirstLabel)
{
    become_participant();
    stream(params(0, 6), {total_row(6), label_row(1, 11, "one")});
    ASSERT_EQ(resident(1).size(), 1u);
    auto invalidate = [](const std::string& id) {
        uint8_t buf[64];
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        net_wb_str8(&wb, id.c_str());
        NetRb rb;
        net_rb_init(&rb, buf, wb.pos);
        label_data_query_invalidate(&rb);
    };
    g_sent.clear();
    invalidate("00000000-0000-4000-8000-0000000000ff");
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(resident(1).size(), 1u);
    ctx->map_ready = 1;
    invalidate(a);
    EXPECT_TRUE(resident(1).empty());
    EXPECT_EQ(ctx->awaiting_host_row_labels, 1);
    EXPECT_EQ(ctx->awaiting_host_col_labels, 1);
    EXPECT_EQ(ctx->map_ready, 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].kind, LABEL_QUERY_ROWS);
    EXPECT_EQ(g_sent[0].params, params(0, 1));
    EXPECT_EQ(g_sent[1].kind, LABEL_QUERY_COLS);
    EXPECT_EQ(g_sent[1].params, params(0, 1));
}

// The host drops every answer of a map whose data changed: the free cells are asked again (a
// request served only once the map is open) while both axes await their labels. The map must
// open again all the same, as a newly opened one does once it has settled; before, it stayed
// closed: labels without cells, and a view that took no input until the map was opened again.
TEST_F(RemoteLabels, AMapWhoseAnswersWereAllDroppedOpensAgainOnceSettled)
{
    become_participant();
    ctx->label_state_marks_ready = 1;
    ctx->free_pos_cells_requested = 0;
    ctx->client_map_switch_ms = 0;
    ctx->map_ready = 1;
    uint8_t buf[64];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, a.c_str());
    NetRb cells_scope, labels_scope;
    net_rb_init(&cells_scope, buf, wb.pos);
    net_rb_init(&labels_scope, buf, wb.pos);
    cell_set_query_invalidate(&cells_scope);
    label_data_query_invalidate(&labels_scope);
    stream(params(0, 1), {total_row(6), label_row(0, 10, "zero")});
    ASSERT_NE(ctx->client_map_switch_ms, 0u);
    ctx->client_map_switch_ms -= MAP_SWITCH_SETTLE_MS;
    map_switch_settle_tick(ctx);
    EXPECT_EQ(ctx->map_ready, 1);
}

// On the serve worker the answer is recorded and sent from the UI thread as a direct one would
// be; a second answer of the axis within 200 ms with the same signature carries no dividers,
// a later one carries them again.
TEST_F(RemoteLabels, JobAnswersMatchDirectOnesAndLeaveOutDividersSentWithin200Ms)
{
    std::vector<uint8_t> p = params(0, 40);
    ASSERT_EQ(serve(0, p, 5), NET_QUERY_STATUS_OK);
    const Rows direct = frames();
    g_host_sent.clear();
    g_net_hooks.host_send_bytes = [](uint32_t conn, const uint8_t* f, uint32_t len) -> bool {
        EXPECT_EQ(conn, 7u);
        g_host_sent.emplace_back(f, f + len);
        return true;
    };
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    auto job_answer = [&](double at_ms) {
        labels_testing_set_clock(at_ms);
        g_host_sent.clear();
        frames().clear();
        EXPECT_EQ(serve(0, p, 5), NET_QUERY_STATUS_DEFERRED);
        for (int i = 0; i < 3000 && g_host_sent.empty(); i++) {
            usleep(1000);
            db_worker_serve_take_completed();
        }
        return g_host_sent;
    };
    EXPECT_EQ(job_answer(1000), direct);
    Answer again = parse(job_answer(1150));
    EXPECT_EQ(again.labels.size(), 40u);
    EXPECT_EQ(again.heads, 0) << "sent 150 ms before";
    EXPECT_EQ(parse(job_answer(1250)).heads, 1) << "250 ms after the dividers went";
    host_serve_headings_reset(7);
    EXPECT_EQ(parse(job_answer(1260)).heads, 1) << "a new view sends them again";
    db_worker_shutdown();
}

// A job answer that could not be sent (its participant left, or the link failed) did not carry
// the dividers to anyone: the next answer, within 200 ms, still does.
TEST_F(RemoteLabels, DividersOfAJobAnswerThatCouldNotBeSentGoWithTheNextOne)
{
    std::vector<uint8_t> p = params(0, 40);
    static int tries;
    static bool link_up;
    link_up = false;
    g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t* f, uint32_t len) -> bool {
        tries++;
        if (link_up) g_host_sent.emplace_back(f, f + len);
        return link_up;
    };
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    auto job_answer = [&](double at_ms) {
        labels_testing_set_clock(at_ms);
        tries = 0;
        g_host_sent.clear();
        frames().clear();
        EXPECT_EQ(serve(0, p, 5), NET_QUERY_STATUS_DEFERRED);
        for (int i = 0; i < 3000 && tries == 0; i++) {
            usleep(1000);
            db_worker_serve_take_completed();
        }
        return g_host_sent;
    };
    EXPECT_TRUE(job_answer(1000).empty());
    EXPECT_EQ(tries, 1) << "the replay stops at its first failed send";
    link_up = true;
    EXPECT_EQ(parse(job_answer(1100)).heads, 1);
    db_worker_shutdown();
}

// A recording that overflowed reaches the participant as a refused begin: the axis's error
// operation closes the stream that was being installed, and its later rows install nothing.
TEST_F(RemoteLabels, AnOverflowedAnswerArrivesAsARefusalThatClosesTheAxisStream)
{
    g_host_sent = overflowed_replay(LABEL_QUERY_ROWS, 6, params(0, 40), total_row(40));
    ASSERT_EQ(g_host_sent.size(), 1u);
    ASSERT_EQ(g_host_sent[0][NET_QUERY_BEGIN_STATUS_AT], NET_QUERY_STATUS_REFUSED);

    become_participant();
    std::vector<uint8_t> echo = params(0, 40);
    NetRb e;
    net_rb_init(&e, echo.data(), echo.size());
    label_data_query_begin_axis(0, &e, 5);
    ASSERT_EQ(ctx->label_stream_seq[0], 5u);
    frames() = g_host_sent;
    deliver();
    EXPECT_EQ(ctx->label_stream_seq[0], 0u) << "the refusal ran the error operation";
    std::vector<uint8_t> row = label_row(1, 11, "one");
    NetRb r;
    net_rb_init(&r, row.data(), row.size());
    label_data_query_rows_axis(0, &r, 1);
    EXPECT_TRUE(resident(1).empty());
}
