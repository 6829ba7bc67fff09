// ctest-labels: remotequeries cellwindows
// The host and its participants in their own processes on 127.0.0.1: this process hosts a real
// database and answers cell and label windows through the serve worker; three children of this
// binary join with the program's own session, each send their own view (message 122) and ask
// for windows, and report what arrived. The host holds its finished jobs while one participant
// changes its view: the held answer still follows the view it was asked under, and the next
// request follows the new one.
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "collab/net_testing.h"
#include "states/wire_label_rows.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "states/view.h"
#include "storage/qel_db_worker.h"
#include "support/net_peer_proc.h"
#include "support/net_raw_peer.h"
#include "support/remote_query_fixture.h"
#include "support/remote_query_raw_host.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// ---- The participant: a child process ----------------------------------------------------------

// What the child's answers carried, per kind: "r,c" per cell, the label texts in order.
std::vector<std::string> g_cells, g_labels;
int g_ends[NET_QUERY_KIND_COUNT];

void rec_begin(NetRb*, uint32_t) {}
void rec_cell_rows(NetRb* rb, uint32_t count)
{
    static char values[CELL_DATA_VALUES_MAX][CELL_DATA_VALUE_CAP];
    for (uint32_t i = 0; i < count; i++) {
        int32_t r, c;
        uint8_t n, has_mask;
        uint64_t mask;
        if (!net_rb_cell_data_row(rb, &r, &c, values, &n, &mask, &has_mask)) return;
        g_cells.push_back(std::to_string(r) + "," + std::to_string(c));
    }
}
void rec_label_rows(NetRb* rb, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        uint8_t type = 0, b = 0;
        int32_t v = 0;
        uint64_t h = 0;
        char text[256];
        if (!net_rb_u8(rb, &type)) return;
        if (type == 0) net_rb_i32(rb, &v);
        else if (type == 1) {
            net_rb_i32(rb, &v);
            net_rb_u64(rb, &h);
            net_rb_str8(rb, text, sizeof text);
            net_rb_u8(rb, &b);
            g_labels.push_back(text);
        } else if (type == DIVIDER_ROW_HEAD) {
            net_rb_u8(rb, &b);
            net_rb_u64(rb, &h);
        } else if (type == DIVIDER_ROW_ENTRY) {
            net_rb_str8(rb, text, sizeof text);
            net_rb_i32(rb, &v);
        } else {
            return;
        }
        if (!rb->ok) return;
    }
}
uint8_t no_serve(uint32_t, NetRb*, NetQueryEmit*) { return NET_QUERY_STATUS_REFUSED; }

std::string joined(const std::vector<std::string>& v)
{
    std::string t;
    for (const std::string& s : v) t += (t.empty() ? "" : " ") + s;
    return t;
}

// Only the query frames reach the child's operations: what else a host sends on joining (its
// workspaces, states, maps) is for a whole program, which the child is not.
NetError child_on_message(uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len)
{
    if (kind < NET_MSG_QUERY_BEGIN || kind > NET_MSG_QUERY_INVALIDATE) return NET_OK;
    return (NetError)net_app_dispatch_message((int)net_state_role(), conn, kind, body, len);
}

std::vector<uint8_t> window_params(const std::string& map_id, int32_t r0, int32_t r1, int32_t c0, int32_t c1, bool cells)
{
    uint8_t buf[128];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, map_id.c_str());
    net_wb_i32(&wb, r0);
    net_wb_i32(&wb, r1);
    if (cells) {
        net_wb_i32(&wb, c0);
        net_wb_i32(&wb, c1);
    }
    net_wb_u64(&wb, 0);
    return std::vector<uint8_t>(buf, buf + wb.pos);
}

// The view a child sends: the map's rows kept to one label, or all of them (empty value).
void send_view(const std::string& map_id, const std::string& rows_file, const std::string& label, uint32_t seq)
{
    static MapViewRecord v;
    memset(&v, 0, sizeof v);
    snprintf(v.map_id, sizeof v.map_id, "%s", map_id.c_str());
    // Rows that do not pass are left out, labels and cells alike.
    v.show_non_matching_rows = 0;
    v.show_non_matching_cols = 1;
    if (!label.empty()) {
        snprintf(v.value_filters[0].asset_id, sizeof v.value_filters[0].asset_id, "%s", rows_file.c_str());
        snprintf(v.value_filters[0].name, sizeof v.value_filters[0].name, "label");
        snprintf(v.value_filters[0].value, sizeof v.value_filters[0].value, "%s", label.c_str());
        v.value_filter_count = 1;
    }
    ASSERT_TRUE(net_client_send_map_view(&v, seq));
}

class RemoteQueryPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_gns_testing_reset();
        g3_testing_reset();
        net_testing_reset();
        net_query_testing_reset();
        g_net_hooks = {};
        net_app_hook_testing_replace(nullptr);
        net_app_register();
        net_register_hooks();
        net_session_clock_hold();
        static const NetAppHook hook = {
            child_on_message,
            [](uint32_t, bool, uint16_t, uint32_t, const char*, const char*) { net_query_client_clear_active(); },
            [](uint32_t, bool) { net_query_client_clear_active(); },
            [] {},
            [](uint8_t*, int32_t, uint32_t, const uint8_t*, void*) { return (int32_t)-1; },
            [](uint32_t, void*, bool) {},
            [](const char*, void*) { return false; },
            [](void*, bool) {},
        };
        net_app_hook_testing_replace(&hook);
        static const NetQueryKind cells = {"cell_data", 0, no_serve, rec_begin, rec_cell_rows,
                                           [](uint32_t) { g_ends[CELL_QUERY_CELL_DATA]++; }, nullptr, nullptr};
        static const NetQueryKind labels = {"label_data_row", 0, no_serve, rec_begin, rec_label_rows,
                                            [](uint32_t) { g_ends[LABEL_QUERY_ROWS]++; }, nullptr, nullptr};
        net_query_register(CELL_QUERY_CELL_DATA, &cells);
        net_query_register(LABEL_QUERY_ROWS, &labels);
        net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
    }
    void TearDown() override
    {
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
        g_net_hooks = {};
        g3_testing_reset();
        net_testing_reset();
        net_query_testing_reset();
    }
};

// Script: "code|map id|rows file|first view's label|second view's label" (the second only for
// the participant that changes its view during the host's hold).
TEST_F(RemoteQueryPeer, NetPeerChildParticipant)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a multi-process test";
    std::vector<std::string> part;
    std::stringstream ss(script);
    for (std::string s; std::getline(ss, s, '|');) part.push_back(s);
    part.resize(5);
    const std::string &code = part[0], &map_id = part[1], &rows_file = part[2];
    char err[128];
    ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(net_session_pump_until({}, [] { return net_client_is_joined(); }));
    send_view(map_id, rows_file, part[3], 1);
    std::vector<uint8_t> cells = window_params(map_id, 0, 40, 0, 10, true);
    ASSERT_NE(net_query_client_send(CELL_QUERY_CELL_DATA, cells.data(), (uint32_t)cells.size()), 0u);
    bool changed = part[4].empty();
    ASSERT_TRUE(net_session_pump_until({}, [&] {
        if (!changed && net_peer_proc_wait("change-view", 0)) {
            changed = true;
            send_view(map_id, rows_file, part[4], 2);
            net_peer_proc_write("view-sent", "");
        }
        return g_ends[CELL_QUERY_CELL_DATA] == 1;
    }, NET_PEER_PROC_WAIT_MS));
    net_peer_proc_write("cells", joined(g_cells));
    std::vector<uint8_t> labels = window_params(map_id, 0, 40, 0, 0, false);
    ASSERT_NE(net_query_client_send(LABEL_QUERY_ROWS, labels.data(), (uint32_t)labels.size()), 0u);
    ASSERT_TRUE(net_session_pump_until({}, [] { return g_ends[LABEL_QUERY_ROWS] == 1; }, NET_PEER_PROC_WAIT_MS));
    net_peer_proc_write("labels", joined(g_labels));
    if (!part[4].empty()) {
        ASSERT_TRUE(net_peer_proc_wait("again", NET_PEER_PROC_WAIT_MS));
        g_cells.clear();
        ASSERT_NE(net_query_client_send(CELL_QUERY_CELL_DATA, cells.data(), (uint32_t)cells.size()), 0u);
        ASSERT_TRUE(net_session_pump_until({}, [] { return g_ends[CELL_QUERY_CELL_DATA] == 2; }, NET_PEER_PROC_WAIT_MS));
        net_peer_proc_write("cells-again", joined(g_cells));
    }
    ASSERT_TRUE(net_session_pump_until({}, [] { return net_peer_proc_wait("done", 0); }, NET_PEER_PROC_WAIT_MS));
    net_client_disconnect();
    net_session_pump_until({}, [] { return false; }, 200);
}

// ---- The host: this process ---------------------------------------------------------------------

struct Serve {
    uint32_t conn;
    uint8_t status;
};
std::vector<Serve> g_serves;
uint8_t counting_cell_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    uint8_t status = cell_data_query_serve(conn, params, out);
    g_serves.push_back({conn, status});
    return status;
}

class RemoteQueriesOnLoopback : public RemoteQueryTest {
protected:
    void SetUp() override
    {
        RemoteQueryTest::SetUp();
        g_serves.clear();
        RawQueryHost::session_reset();
        static const NetQueryKind cells = {"cell_data",          0, counting_cell_serve, cell_data_query_begin,
                                           cell_data_query_rows, cell_data_query_end, nullptr, nullptr};
        net_query_register(CELL_QUERY_CELL_DATA, &cells);
        labels_register_query_kinds();
        ASSERT_EQ(db_worker_init(ctx->db, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        db_worker_shutdown();
        RawQueryHost::session_end();
        for (const Serve& s : g_serves) host_client_views_remove_conn(s.conn);
        RemoteQueryTest::TearDown();
    }
    // Polls the session, and hands finished serve jobs their completion unless held.
    template <typename Pred>
    bool pump(bool completions, Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_session_pump_until({}, [&] {
            if (completions) db_worker_serve_take_completed();
            return pred();
        }, ms);
    }
};

TEST_F(RemoteQueriesOnLoopback, EachParticipantGetsItsOwnViewAndAViewArrivingDuringAHeldServeWaitsForTheNextRequest)
{
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    std::string code = net_join_code();
    std::string rows_file = map(a)->row_asset_id;
    TempDir dir;
    NetPeerProc p[3];
    const char* views[3][2] = {{"L0003", "L0007"}, {"", ""}, {"L0005", ""}};
    for (int i = 0; i < 3; i++)
        p[i].start("RemoteQueryPeer.NetPeerChildParticipant",
                   code + "|" + a + "|" + rows_file + "|" + views[i][0] + "|" + views[i][1],
                   net_peer_proc_folder(dir.path(), "p" + std::to_string(i)));
    ASSERT_TRUE(pump(false, [] { return net_host_joined_peer_count() == 3; }));

    // Every request went to a job; their completions are held.
    ASSERT_TRUE(pump(false, [] { return g_serves.size() == 3; }));
    for (const Serve& s : g_serves) EXPECT_EQ(s.status, NET_QUERY_STATUS_DEFERRED);
    // Participant 0 changes its view while its answer is held.
    p[0].signal("change-view");
    ASSERT_TRUE(pump(false, [&] { return std::filesystem::exists(p[0].dir + "/view-sent.done"); }));
    ASSERT_TRUE(pump(false, [&] {
        for (int32_t i = 0; i < host_client_views_count(); i++)
            if (host_client_view_at(i)->version == 2) return true;
        return false;
    }));
    EXPECT_FALSE(std::filesystem::exists(p[0].dir + "/cells.done")) << "nothing answered during the hold";

    // Released: each answer follows the view it was asked under.
    ASSERT_TRUE(pump(true, [&] {
        for (NetPeerProc& q : p)
            if (!std::filesystem::exists(q.dir + "/labels.done")) return false;
        return true;
    }));
    std::string diagonal, all_labels;
    for (int i = 0; i < 10; i++) diagonal += (i ? " " : "") + std::to_string(i) + "," + std::to_string(i);
    for (int i = 0; i < 40; i++) {
        char l[8];
        snprintf(l, sizeof l, "L%04d", i);
        all_labels += (i ? " " : "") + std::string(l);
    }
    EXPECT_EQ(p[0].wait_file("cells"), "0,3") << "the held answer kept the view it was asked under";
    EXPECT_EQ(p[1].wait_file("cells"), diagonal);
    EXPECT_EQ(p[2].wait_file("cells"), "0,5");
    EXPECT_EQ(p[0].wait_file("labels"), "L0007") << "asked after the new view arrived";
    EXPECT_EQ(p[1].wait_file("labels"), all_labels);
    EXPECT_EQ(p[2].wait_file("labels"), "L0005");

    // The next cell request of participant 0 follows its new view.
    p[0].signal("again");
    ASSERT_TRUE(pump(true, [&] { return std::filesystem::exists(p[0].dir + "/cells-again.done"); }));
    EXPECT_EQ(p[0].wait_file("cells-again"), "0,7");

    for (NetPeerProc& q : p) q.signal("done");
    ASSERT_TRUE(pump(true, [] { return net_host_joined_peer_count() == 0; }));
    for (NetPeerProc& q : p) EXPECT_EQ(q.wait_exit(), 0);
}

}  // namespace
