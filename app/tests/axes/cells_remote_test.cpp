// ctest-labels: remotequeries cellwindows
// The cell_data query between a host and a participant: the params and row codecs with their
// bounds, the host's answer from a real database under the participant's view, the rows a
// cells result becomes, and the participant's stream operations installing, dropping and
// re-asking.
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "maps/maps_open.h"
#include "queries/db_query_cells.h"
#include "queries/db_state_eval.h"
#include "states/states.h"
#include "shell/g3.h"
#include "storage/db_worker_cells.h"
#include "storage/qel_db_worker.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/remote_query_fixture.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> params_bytes(const std::string& map_id, int32_t r0, int32_t r1, int32_t c0, int32_t c1)
{
    uint8_t buf[CELL_DATA_PARAMS_CAP];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_str8(&wb, map_id.c_str());
    net_wb_i32(&wb, r0);
    net_wb_i32(&wb, r1);
    net_wb_i32(&wb, c0);
    net_wb_i32(&wb, c1);
    net_wb_u64(&wb, 0);
    return std::vector<uint8_t>(buf, buf + wb.pos);
}

std::vector<uint8_t> row_bytes(int32_t r, int32_t c, std::vector<std::string> values, uint64_t mask, uint8_t has_mask)
{
    uint8_t buf[NET_QUERY_ROW_MAX];
    const char* v[CELL_DATA_VALUES_MAX];
    uint32_t lens[CELL_DATA_VALUES_MAX];
    for (size_t i = 0; i < values.size(); i++) {
        v[i] = values[i].c_str();
        lens[i] = (uint32_t)values[i].size();
    }
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_TRUE(net_wb_cell_data_row(&wb, r, c, v, lens, (uint8_t)values.size(), mask, has_mask));
    return std::vector<uint8_t>(buf, buf + wb.pos);
}

std::vector<std::string> g_sent;

// Rows "L0000".."L0039" keyed k0000..; columns "C0".."C9" keyed like the first ten rows: the
// cells are the diagonal (i, i) for i < 10.
class RemoteCells : public RemoteQueryTest {
protected:
    void SetUp() override
    {
        RemoteQueryTest::SetUp();
        cells_testing_reset();
        cells_register_hooks();
        cells_register_query_kinds();
        gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
        cells_testing_set_clock(1000.0);
        g_sent.clear();
    }
    // Runs the host's serve as the stream layer does for a direct answer, into frames().
    uint8_t serve(const std::vector<uint8_t>& params, uint32_t seq = 3)
    {
        return serve_into_frames(CELL_QUERY_CELL_DATA, params, seq, cell_data_query_serve);
    }
    // Makes this process a participant showing map `a` whose requests go nowhere but g_sent.
    void become_participant()
    {
        show_as_participant();
        g_net_hooks.client_sync_map_view = [] { g_sent.push_back("view"); };
        g_net_hooks.query_client_send = [](uint8_t kind, const void*, uint32_t) {
            g_sent.push_back(kind == CELL_QUERY_CELL_DATA ? "cell_data" : "?");
            return (uint32_t)g_sent.size();
        };
    }
    // One stream straight into the participant's operations.
    void stream(uint32_t seq, const std::vector<uint8_t>& echo, const std::vector<std::vector<uint8_t>>& rows)
    {
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        cell_data_query_begin(&e, seq);
        std::vector<uint8_t> payload;
        for (const auto& r : rows) payload.insert(payload.end(), r.begin(), r.end());
        NetRb p;
        net_rb_init(&p, payload.data(), payload.size());
        if (!rows.empty()) cell_data_query_rows(&p, (uint32_t)rows.size());
        cell_data_query_end((uint32_t)rows.size());
    }
    std::map<int64_t, std::pair<uint64_t, uint8_t>> resident()
    {
        std::map<int64_t, std::pair<uint64_t, uint8_t>> out;
        for (ptrdiff_t i = 0; i < hmlen(ctx->cells.cells); i++)
            out[(int64_t)ctx->cells.cells[i].key] = {ctx->cells.cells[i].value.mask, ctx->cells.cells[i].value.state};
        return out;
    }
};

}  // namespace

// ---- Codecs -------------------------------------------------------------------------------------

TEST(CellDataParams, WindowsUpTo4096ASideReadAndInvertedOrWiderOnesDoNot)
{
    const std::string id = "00000000-0000-4000-8000-000000000001";
    struct Case {
        const char* name;
        int32_t r0, r1, c0, c1;
        bool ok;
    };
    const Case cases[] = {
        {"4096 rows", 0, 4096, 0, 1, true},
        {"4096 columns from 10", 0, 1, 10, 4106, true},
        {"empty", 5, 5, 5, 5, true},
        {"4097 rows", 0, 4097, 0, 1, false},
        {"4097 columns", 0, 1, 0, 4097, false},
        {"rows inverted", 8, 7, 0, 1, false},
        {"columns inverted", 0, 1, 3, 2, false},
        {"a negative start is a huge unsigned one", -1, 5, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = params_bytes(id, c.r0, c.r1, c.c0, c.c1);
        NetRb rb;
        net_rb_init(&rb, p.data(), p.size());
        char got[CELL_DATA_MAP_ID_CAP];
        int32_t r0, r1, c0, c1;
        double reserved = 1.0;
        EXPECT_EQ(net_rb_cell_data_params(&rb, got, &r0, &r1, &c0, &c1, &reserved), c.ok);
        if (c.ok) {
            EXPECT_STREQ(got, id.c_str());
            EXPECT_EQ(r1, c.r1);
            EXPECT_EQ(reserved, 0.0);
        }
    }
    std::vector<uint8_t> cut = params_bytes(id, 0, 1, 0, 1);
    cut.pop_back();
    NetRb rb;
    net_rb_init(&rb, cut.data(), cut.size());
    char got[CELL_DATA_MAP_ID_CAP];
    int32_t v[4];
    double reserved;
    EXPECT_FALSE(net_rb_cell_data_params(&rb, got, &v[0], &v[1], &v[2], &v[3], &reserved)) << "truncated";
}

// The host's rows: at most eight values, a cell with a value past 255 bytes left out whole, the
// mask's validity from the cell's flag.
TEST(CellDataRows, TheHostSendsEightValuesAndLeavesOutACellWithAnOverlongOne)
{
    std::vector<uint8_t> pool;
    auto text = [&pool](const std::string& s) {
        pool.push_back((uint8_t)(s.size() & 0xFF));
        pool.push_back((uint8_t)(s.size() >> 8));
        pool.insert(pool.end(), s.begin(), s.end());
    };
    std::vector<CellRangeCell> cells(4);
    cells[0] = {};  // nine values
    cells[0].row_index = 2;
    cells[0].col_index = 3;
    cells[0].display_offset = (uint32_t)pool.size();
    cells[0].display_count = 9;
    for (int i = 0; i < 9; i++) text("v" + std::to_string(i));
    cells[0].flags = CELL_FLAG_RULE_MASK;
    cells[0].rule_mask = 0x5;
    cells[1] = {};  // a 256-byte value: not sent
    cells[1].row_index = 4;
    cells[1].display_offset = (uint32_t)pool.size();
    cells[1].display_count = 1;
    text(std::string(256, 'x'));
    cells[2] = {};  // 255 bytes fit; no mask flag
    cells[2].row_index = 5;
    cells[2].display_offset = (uint32_t)pool.size();
    cells[2].display_count = 1;
    text(std::string(255, 'y'));
    cells[2].rule_mask = 0x9;
    cells[3] = {};
    cells[3].row_index = 6;
    DbCellsRangeOut out = {cells.data(), cells.size(), pool.data(), pool.size(), 0};

    net_query_testing_reset();
    cells_register_query_kinds();
    const uint8_t echo[1] = {0};
    RemoteQueryTest::frames().clear();
    NetQueryEmit* s = net_query_emit_open(1, CELL_QUERY_CELL_DATA, 1, echo, 1, RemoteQueryTest::capture, nullptr);
    cell_query_emit_range_rows(s, &out);
    net_query_emit_close(s);
    net_query_testing_reset();
    ASSERT_EQ(RemoteQueryTest::frames().size(), 3u) << "begin, one chunk, end";
    const std::vector<uint8_t>& chunk = RemoteQueryTest::frames()[1];
    ASSERT_EQ(chunk[0], NET_MSG_QUERY_ROWS);
    EXPECT_EQ(chunk[6] | (chunk[7] << 8), 3) << "three rows";
    NetRb rb;
    net_rb_init(&rb, chunk.data() + NET_QUERY_CHUNK_HEADER, chunk.size() - NET_QUERY_CHUNK_HEADER);
    int32_t r, c;
    char values[CELL_DATA_VALUES_MAX][CELL_DATA_VALUE_CAP];
    uint8_t n, has;
    uint64_t mask;
    ASSERT_TRUE(net_rb_cell_data_row(&rb, &r, &c, values, &n, &mask, &has));
    EXPECT_EQ(r, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(values[7], "v7");
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(has, 1);
    ASSERT_TRUE(net_rb_cell_data_row(&rb, &r, &c, values, &n, &mask, &has));
    EXPECT_EQ(r, 5) << "the cell with a 256-byte value was left out";
    EXPECT_EQ(strlen(values[0]), 255u);
    EXPECT_EQ(has, 0);
    ASSERT_TRUE(net_rb_cell_data_row(&rb, &r, &c, values, &n, &mask, &has));
    EXPECT_EQ(r, 6);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(net_rb_remaining(&rb), 0u);

    // A reader refuses nine values.
    std::vector<uint8_t> nine = {1, 0, 0, 0, 1, 0, 0, 0, 9};
    for (int i = 0; i < 9; i++) nine.insert(nine.end(), {1, 'v'});
    nine.insert(nine.end(), 9, 0);
    net_rb_init(&rb, nine.data(), nine.size());
    EXPECT_FALSE(net_rb_cell_data_row(&rb, &r, &c, values, &n, &mask, &has));
}

// ---- Host ---------------------------------------------------------------------------------------

TEST_F(RemoteCells, TheHostAnswersStatus1ForBadParams8WithoutADatabaseAndEmptyForAnUnknownMap)
{
    EXPECT_EQ(serve(params_bytes(a, 0, 4097, 0, 1)), 1);
    EXPECT_EQ(serve(params_bytes(a, 5, 4, 0, 1)), 1);
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve(params_bytes(a, 0, 10, 0, 10)), NET_QUERY_STATUS_REFUSED);
    ctx->db = db;
    frames().clear();
    EXPECT_EQ(serve(params_bytes("00000000-0000-4000-8000-0000000000ff", 0, 10, 0, 10)), NET_QUERY_STATUS_OK);
    ASSERT_EQ(frames().size(), 2u) << "begin and end, no rows";
    EXPECT_EQ(frames()[0][0], NET_MSG_QUERY_BEGIN);
    EXPECT_EQ(frames()[0][NET_QUERY_BEGIN_STATUS_AT], NET_QUERY_STATUS_OK);
    EXPECT_EQ(frames()[1][0], NET_MSG_QUERY_END);
    EXPECT_EQ(frames()[1][6], 0) << "total 0";
}

// The window served from the host's database, delivered through the query layer, leaves the
// participant holding what a local instance's window holds.
TEST_F(RemoteCells, AServedWindowInstallsTheCellsALocalWindowHolds)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    frame_update_cells(ctx, 0, 40, 0, 10);
    auto local = resident();
    ASSERT_EQ(local.size(), 10u);
    lazy_cell_buffer_init(&ctx->cells);

    EXPECT_EQ(serve(params_bytes(a, 0, 40, 0, 10)), NET_QUERY_STATUS_OK);
    EXPECT_EQ(frames().size(), 3u);
    become_participant();
    deliver();
    EXPECT_EQ(resident(), local);
    EXPECT_EQ(ctx->cell_stream_seq, 0u) << "the end closed the stream";
    EXPECT_GE(ctx->row_label_count, 10);
}

// ---- Participant --------------------------------------------------------------------------------

TEST_F(RemoteCells, RowsInstallMasksOnlyWhenVouchedAndDropWhatLiesOutsideTheAskedWindow)
{
    become_participant();
    stream(4, params_bytes(a, 10, 20, 0, 5),
           {row_bytes(10, 0, {"one\n\ntwo"}, 0x3, 1), row_bytes(11, 1, {}, 0x3, 0), row_bytes(20, 1, {}, 1, 1),
            row_bytes(12, 5, {}, 1, 1), row_bytes(9, 0, {}, 1, 1), row_bytes(-1, 0, {}, 1, 1)});
    ASSERT_EQ(hmlen(ctx->cells.cells), 2);
    const BufferedCell* c = cell_buffer_get(10, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mask, 0x3u);
    EXPECT_EQ(c->state, 2);
    c = cell_buffer_get(11, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mask, 0u) << "has_mask 0";
    EXPECT_EQ(c->state, 0);
    CellKey key = make_cell_key(10, 0);
    DisplayValueEntry* e = hmgetp_null(ctx->display_values, key);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(arrlen(e->value), 2) << "two lines, the empty one between them skipped";
    EXPECT_STREQ(e->value[1].text.buffer, "two");
    EXPECT_EQ(ctx->row_label_count, 12);
    EXPECT_EQ(ctx->col_label_count, 2);
    // A window of negative indexes reads as a narrow unsigned one; its rows still never install.
    stream(5, params_bytes(a, -5, -1, -5, -1), {row_bytes(-3, -3, {}, 1, 1)});
    EXPECT_EQ(hmlen(ctx->cells.cells), 2);

    // A row that does not read ends its chunk; the rows before it stay.
    std::vector<uint8_t> echo = params_bytes(a, 0, 50, 0, 50);
    NetRb e1;
    net_rb_init(&e1, echo.data(), echo.size());
    cell_data_query_begin(&e1, 6);
    std::vector<uint8_t> payload = row_bytes(30, 30, {}, 0, 0);
    std::vector<uint8_t> bad = row_bytes(31, 31, {}, 0, 0);
    bad.resize(bad.size() - 3);
    payload.insert(payload.end(), bad.begin(), bad.end());
    std::vector<uint8_t> after = row_bytes(32, 32, {}, 0, 0);
    payload.insert(payload.end(), after.begin(), after.end());
    NetRb p;
    net_rb_init(&p, payload.data(), payload.size());
    cell_data_query_rows(&p, 3);
    EXPECT_NE(cell_buffer_get(30, 30), nullptr);
    EXPECT_EQ(cell_buffer_get(32, 32), nullptr);
}

TEST_F(RemoteCells, AnAnswerForAnotherMapIsDroppedAtBeginAndItsHoldGoesWithoutARecompute)
{
    become_participant();
    frame_update_cells(ctx, 0, 5, 0, 5);  // stores the request of map a
    cell_data_query_resend_held();
    uint64_t gen = coloring_generation();
    stream(9, params_bytes("00000000-0000-4000-8000-0000000000ee", 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(ctx->cell_stream_seq, 0u);
    EXPECT_EQ(coloring_generation(), gen) << "the hold went without recomputing";
    // The held request's own answer would have recomputed; nothing is held any more.
    stream(99, params_bytes(a, 0, 10, 0, 10), {});
    EXPECT_EQ(coloring_generation(), gen);
}

TEST_F(RemoteCells, AnEndOfAnOlderRequestKeepsTheHoldAndTheHeldOnesEndReleasesIt)
{
    become_participant();
    frame_update_cells(ctx, 0, 5, 0, 5);
    cell_data_query_resend_held();  // sequence = g_sent.size()
    uint32_t held = (uint32_t)g_sent.size();
    uint64_t gen = coloring_generation();
    stream(held - 1, params_bytes(a, 0, 10, 0, 10), {});
    EXPECT_EQ(coloring_generation(), gen);
    stream(held, params_bytes(a, 0, 10, 0, 10), {});
    EXPECT_EQ(coloring_generation(), gen + 1);
}

TEST_F(RemoteCells, RefetchAndInvalidationDropTheResidentCellsAndAskAgain)
{
    become_participant();
    frame_update_cells(ctx, 0, 5, 0, 5);
    stream(1, params_bytes(a, 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    ASSERT_EQ(hmlen(ctx->cells.cells), 1);
    g_sent.clear();
    EXPECT_NE(cell_data_query_refetch(), 0u);
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));

    stream(2, params_bytes(a, 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    g_sent.clear();
    uint8_t other[37] = {36};
    memcpy(other + 1, "00000000-0000-4000-8000-0000000000ee", 36);
    NetRb s;
    net_rb_init(&s, other, sizeof other);
    cell_data_query_invalidate(&s);
    EXPECT_EQ(hmlen(ctx->cells.cells), 1) << "another map's invalidation";
    std::vector<uint8_t> mine = {36};
    mine.insert(mine.end(), a.begin(), a.end());
    net_rb_init(&s, mine.data(), mine.size());
    cell_data_query_invalidate(&s);
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));

    // Not a participant: nothing dropped, nothing sent.
    stream(3, params_bytes(a, 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    ctx->viewing_host_workspace = 0;
    g_sent.clear();
    EXPECT_EQ(cell_data_query_refetch(), 0u);
    EXPECT_EQ(hmlen(ctx->cells.cells), 1);
    EXPECT_TRUE(g_sent.empty());
}

// A recording that overflowed reaches the participant as a refusal; the cell window has no
// error operation, so its request is given up and asked again once 2000 ms have passed.
TEST_F(RemoteCells, AnOverflowedAnswerIsAskedForAgainAfter2000Ms)
{
    become_participant();
    frame_update_cells(ctx, 0, 5, 0, 5);
    ASSERT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));
    uint32_t seq = (uint32_t)g_sent.size();
    std::vector<std::vector<uint8_t>> replayed =
        overflowed_replay(CELL_QUERY_CELL_DATA, seq, params_bytes(a, 0, 5, 0, 5), row_bytes(1, 1, {}, 1, 1));
    ASSERT_EQ(replayed.size(), 1u);
    ASSERT_EQ(replayed[0][NET_QUERY_BEGIN_STATUS_AT], NET_QUERY_STATUS_REFUSED);
    frames() = replayed;
    deliver();
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "a refusal installs nothing";

    g_sent.clear();
    cells_testing_set_clock(1000.0 + (double)CELL_DATA_TIMEOUT_MS - 1);
    frame_update_cells(ctx, 0, 5, 0, 5);
    EXPECT_TRUE(g_sent.empty()) << "still waiting";
    cells_testing_set_clock(1000.0 + (double)CELL_DATA_TIMEOUT_MS + 1);
    frame_update_cells(ctx, 0, 5, 0, 5);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));
}

// ---- Host: the serve worker ----------------------------------------------------------------------

namespace {
std::vector<std::vector<uint8_t>> g_sent_frames;
std::thread::id g_send_thread;
int g_pushes;
}  // namespace

// With the workers running the window is queried and encoded off the UI thread, and the
// completion sends on the UI thread the same bytes a direct answer sends.
TEST_F(RemoteCells, AJobAnswerIsRecordedOnTheWorkerAndSentFromTheUiThreadAsADirectOneWouldBe)
{
    std::vector<uint8_t> params = params_bytes(a, 0, 40, 0, 10);
    ASSERT_EQ(serve(params, 5), NET_QUERY_STATUS_OK);
    std::vector<std::vector<uint8_t>> direct = frames();
    ASSERT_EQ(direct.size(), 3u);

    g_sent_frames.clear();
    g_send_thread = std::thread::id();
    g_pushes = 0;
    g_net_hooks.host_send_bytes = [](uint32_t conn, const uint8_t* f, uint32_t len) -> bool {
        EXPECT_EQ(conn, 7u);
        g_send_thread = std::this_thread::get_id();
        g_sent_frames.emplace_back(f, f + len);
        return true;
    };
    g_cells_hooks.host_push_state_counts = [](uint32_t, const char*) { g_pushes++; };
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    frames().clear();
    NetQueryEmit* out = net_query_emit_open(7, CELL_QUERY_CELL_DATA, 5, params.data(), (uint32_t)params.size(),
                                            capture, nullptr);
    NetRb rb;
    net_rb_init(&rb, params.data(), params.size());
    EXPECT_EQ(cell_data_query_serve(7, &rb, out), NET_QUERY_STATUS_DEFERRED);
    net_query_emit_close(out);
    frames().clear();  // a deferred serve emits nothing; the layer's own close is not the answer
    for (int i = 0; i < 3000 && g_sent_frames.empty(); i++) {
        usleep(1000);
        db_worker_serve_take_completed();
    }
    db_worker_shutdown();
    EXPECT_EQ(g_sent_frames, direct);
    EXPECT_EQ(g_send_thread, std::this_thread::get_id());
    EXPECT_EQ(g_pushes, 1);
}

// State counts follow job answers at most every 200 ms per connection; a leaver's slot is free.
TEST_F(RemoteCells, JobAnswersPushStateCountsAtMostEvery200MsPerConnection)
{
    g_pushes = 0;
    g_cells_hooks.host_push_state_counts = [](uint32_t, const char*) { g_pushes++; };
    DbWorkerCellsJob job = {};
    job.serve_conn = 9;
    snprintf(job.serve_name, sizeof job.serve_name, "%s", a.c_str());
    struct Step {
        double at_ms;
        uint32_t conn;
        int pushes;
    };
    const Step steps[] = {{1000, 9, 1}, {1150, 9, 1}, {1160, 10, 2}, {1250, 9, 3}, {1300, 10, 3}, {1360, 10, 4}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at_ms);
        cells_testing_set_clock(st.at_ms);
        job.serve_conn = st.conn;
        host_serve_cell_install(&job.head, nullptr);
        EXPECT_EQ(g_pushes, st.pushes);
    }
    cells_host_forget_conn(9);
    cells_testing_set_clock(1370);
    job.serve_conn = 9;
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 5) << "a connection that left starts afresh";
    // A map gone since the job ran: no counts.
    cells_testing_set_clock(5000);
    snprintf(job.serve_name, sizeof job.serve_name, "%s", "00000000-0000-4000-8000-0000000000ee");
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 5);
}

// ---- Host legend counts ---------------------------------------------------------------------------

// Message 102 byte for byte: legend pairs, then overlay pairs, each count cut to its low 32 bits;
// the participant's reader takes it back.
TEST(StateCountsMsg, LegendThenOverlayPairsWithCountsCutTo32Bits)
{
    const char* s1 = "00000000-0000-4000-8000-0000000000a1";
    const char* s2 = "00000000-0000-4000-8000-0000000000a2";
    StateCount legend_counts[] = {{s1, 5}};
    StateCount overlay_counts[] = {{s2, ((int64_t)1 << 32) + 7}};
    DbStateCountsOut legend = {0, 0, legend_counts, 1}, overlay = {0, 0, overlay_counts, 1};
    std::vector<uint8_t> buf(STATE_COUNTS_MSG_BYTES_MAX);
    uint32_t len = 0;
    ASSERT_TRUE(state_counts_msg_encode("map-1", &legend, &overlay, buf.data(), (uint32_t)buf.size(), &len));
    std::vector<uint8_t> want = {102, 5, 'm', 'a', 'p', '-', '1', 0, 0, 0, 0, 2, 0, 0, 0, 36};
    want.insert(want.end(), s1, s1 + 36);
    want.insert(want.end(), {5, 0, 0, 0, 0, 36});
    want.insert(want.end(), s2, s2 + 36);
    want.insert(want.end(), {7, 0, 0, 0, 1});
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), want);
    StateCountsMsg* msg = new StateCountsMsg();
    EXPECT_TRUE(state_counts_msg_decode(buf.data() + 1, len - 1, msg));
    EXPECT_EQ(msg->pair_count, 2u);
    EXPECT_EQ(msg->pairs[1].count, 7u);
    EXPECT_EQ(msg->pairs[1].panel, 1);
    delete msg;
    // No legends: a message of no pairs. A state id over 255 bytes spoils the message.
    ASSERT_TRUE(state_counts_msg_encode("map-1", nullptr, nullptr, buf.data(), (uint32_t)buf.size(), &len));
    EXPECT_EQ(len, 1u + 6u + 8u);
    std::string long_id(256, 'i');
    StateCount bad[] = {{long_id.c_str(), 1}};
    DbStateCountsOut spoiled = {0, 0, bad, 1};
    EXPECT_FALSE(state_counts_msg_encode("map-1", &spoiled, nullptr, buf.data(), (uint32_t)buf.size(), &len));
}

// 10 x 10 visible positions and 60 counted cells: the 40 left go to the first listed state that
// matches empty cells (every pair naming it), and nothing is added when all 100 are counted.
TEST(StateCountsRemainder, TheUncountedVisiblePositionsGoToTheFirstEmptyCellState)
{
    const char* plain = "00000000-0000-4000-8000-0000000000b1";
    const char* empty = "00000000-0000-4000-8000-0000000000b2";
    DbStateCountsReq* req = new DbStateCountsReq();
    DbDerivedNode cond = {};
    cond.node_type = 4;
    cond.parent_idx = -1;
    DbDerivedNode inert[2] = {};
    inert[0].node_type = 1;
    inert[0].parent_idx = -1;
    inert[1].node_type = DERIVED_NODE_INERT;
    req->states[0].id = plain;
    req->states[0].nodes = &cond;
    req->states[0].node_count = 1;
    req->states[1].id = empty;
    req->states[1].nodes = inert;
    req->states[1].node_count = 2;
    req->state_count = 2;
    req->legend_state_ids[0] = plain;
    req->legend_state_ids[1] = empty;
    req->legend_count = 2;
    struct Case {
        int64_t total;
        int64_t want_empty;
    };
    for (Case c : {Case{60, 12 + 40}, Case{100, 12}}) {
        SCOPED_TRACE(c.total);
        StateCount counts[] = {{plain, 30}, {empty, 12}};
        DbStateCountsOut out = {c.total, 100, counts, 2};
        state_counts_add_remainder(req, &out);
        EXPECT_EQ(counts[0].count, 30);
        EXPECT_EQ(counts[1].count, c.want_empty);
    }
    delete req;
}

namespace {
std::vector<std::vector<uint8_t>> g_counts_sent;
std::thread::id g_counts_thread;
}  // namespace

// A job's cell answer pushes through a state-counts job whose message goes out on the UI thread;
// without a worker the counts go at once. The map here has no legends: no pairs.
TEST_F(RemoteCells, CountsAfterAJobAnswerComeFromAStateCountsJobAndGoOutOnTheUiThread)
{
    g_counts_sent.clear();
    g_net_hooks.host_send_bytes = [](uint32_t conn, const uint8_t* f, uint32_t len) -> bool {
        EXPECT_EQ(conn, 9u);
        g_counts_thread = std::this_thread::get_id();
        g_counts_sent.emplace_back(f, f + len);
        return true;
    };
    ASSERT_NE(g_cells_hooks.host_push_state_counts, nullptr);
    g_cells_hooks.host_push_state_counts(9, a.c_str());
    ASSERT_EQ(g_counts_sent.size(), 1u) << "no worker: at once";
    ASSERT_EQ(db_worker_init(db_, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    g_counts_sent.clear();
    g_cells_hooks.host_push_state_counts(9, a.c_str());
    EXPECT_TRUE(g_counts_sent.empty()) << "counted on the worker";
    for (int i = 0; i < 3000 && g_counts_sent.empty(); i++) {
        usleep(1000);
        db_worker_serve_take_completed();
    }
    db_worker_shutdown();
    ASSERT_EQ(g_counts_sent.size(), 1u);
    EXPECT_EQ(g_counts_thread, std::this_thread::get_id());
    const std::vector<uint8_t>& f = g_counts_sent[0];
    ASSERT_EQ(f[0], STATE_COUNTS_MSG_KIND);
    StateCountsMsg* msg = new StateCountsMsg();
    ASSERT_TRUE(state_counts_msg_decode(f.data() + 1, (uint32_t)f.size() - 1, msg));
    EXPECT_EQ(std::string(msg->map_id), a);
    EXPECT_EQ(msg->pair_count, 0u);
    delete msg;
}
