// ctest-labels: remotequeries cellwindows
// The cell_data query between a host and a participant: the params and row codecs with their
// bounds, the host's answer from a real database under the participant's view, the rows a
// cells result becomes, and the participant's stream operations installing, dropping and
// re-asking. Also cell sets (kind 4) and cell details (kind 3) with the panel they fill, in one
// process and between a host process and this one on 127.0.0.1.
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "collab/net_testing.h"
#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "editors/ui_cell_panel.h"
#include "maps/maps_open.h"
#include "queries/db_query_cells.h"
#include "queries/db_state_eval.h"
#include "states/states.h"
#include "states/view.h"
#include "shell/g3.h"
#include "storage/db_worker_cells.h"
#include "storage/qel_db_worker.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/net_peer_proc.h"
#include "support/net_raw_peer.h"
#include "support/net_real_session.h"
#include "support/remote_query_fixture.h"
#include "support/temp_dir.h"
#include "support/ui_gl_runtime.h"
#include "toolkit/gfx.h"

#include <arpa/inet.h>
#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Writes the cell_data request by hand in wire order: the id behind a length byte, four 32-bit
// bounds, then eight reserved bytes. With a 36-byte id that makes 1 + 36 + 16 + 8 = 61 bytes. The
// bounds go out unchecked, so the tests can also build windows that the reader must refuse.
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
    // The reader hands these eight bytes back as a double. Zero bits are 0.0 as a double too,
    // which is what the params test checks.
    net_wb_u64(&wb, 0);
    return std::vector<uint8_t>(buf, buf + wb.pos);
}

// Encodes one row with the program's own writer, so the tests read what a host would send. A row
// is row, column, value count, the values behind length bytes, an 8-byte mask and the mask flag. A
// row without values is therefore 4 + 4 + 1 + 8 + 1 = 18 bytes. It carries no total length, so
// rows can simply be put one after another.
std::vector<uint8_t> row_bytes(int32_t r, int32_t c, std::vector<std::string> values, uint64_t mask, uint8_t has_mask)
{
    uint8_t buf[NET_QUERY_ROW_MAX];
    // Room for CELL_DATA_VALUES_MAX values and no check in the loop below: a longer list would
    // write past both arrays. The pointers refer to the by-value parameter, which lives until the
    // row is encoded.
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

// Log of what the participant's hooks were asked to send. It is a global because the hook lambdas
// capture nothing. Its length also serves as the sequence number of the last request, so clearing
// it restarts the numbering.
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
        // The clock stands at 1000 ms until a test moves it. The time-out test counts its 2000 ms
        // from this value, so changing it here means changing the sums there.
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
        // Logged apart from the request because the order matters: the host answers under the
        // participant's view, so the view has to go out before the question. The tests compare
        // against exactly "view", "cell_data".
        g_net_hooks.client_sync_map_view = [] { g_sent.push_back("view"); };
        g_net_hooks.query_client_send = [](uint8_t kind, const void*, uint32_t) {
            g_sent.push_back(kind == CELL_QUERY_CELL_DATA ? "cell_data" : "?");
            // The entry was pushed first, so the number is at least 1; zero is what a request that
            // was not sent returns. After "view" and "cell_data" on an empty log the request has
            // sequence 2.
            return (uint32_t)g_sent.size();
        };
    }
    // One stream straight into the participant's operations.
    void stream(uint32_t seq, const std::vector<uint8_t>& echo, const std::vector<std::vector<uint8_t>>& rows)
    {
        // Calls begin, rows and end directly, without the query layer and its check of sequence
        // numbers. That lets a test use an older or a later sequence than the one last asked. The
        // rows are joined into one chunk.
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        cell_data_query_begin(&e, seq);
        std::vector<uint8_t> payload;
        for (const auto& r : rows) payload.insert(payload.end(), r.begin(), r.end());
        NetRb p;
        net_rb_init(&p, payload.data(), payload.size());
        // An answer without rows has no chunk between begin and end, so the rows operation is left
        // out for it as well.
        if (!rows.empty()) cell_data_query_rows(&p, (uint32_t)rows.size());
        cell_data_query_end((uint32_t)rows.size());
    }
    // Copies mask and state of the buffered cells into an ordered map. The hash table's own order
    // depends on its history, so two buffers can be compared only after this. Display texts are
    // not part of the copy; tests that care about them look in display_values.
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
    // Ends are exclusive, so a side's width is end minus start: 4106 - 10 = 4096 passes and 4097 -
    // 0 does not. Equal ends give a width of 0, which is a valid empty window. In the last case -1
    // is 4294967295 as unsigned and so lies beyond the end 5.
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
        // Starts at a value other than the expected one, so that 0.0 afterwards shows that the
        // reader wrote it.
        double reserved = 1.0;
        EXPECT_EQ(net_rb_cell_data_params(&rb, got, &r0, &r1, &c0, &c1, &reserved), c.ok);
        if (c.ok) {
            EXPECT_STREQ(got, id.c_str());
            EXPECT_EQ(r1, c.r1);
            EXPECT_EQ(reserved, 0.0);
        }
    }
    // Takes one byte off the reserved field at the end. Id and bounds are still complete and
    // valid, so the refusal can come only from the missing byte.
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
    // Appends one text in the layout of a query result's pool: a 16-bit length, low byte first,
    // then the characters. A length of 256 is stored as 0, 1, so the pool can hold values that the
    // one-byte length of the wire cannot.
    auto text = [&pool](const std::string& s) {
        pool.push_back((uint8_t)(s.size() & 0xFF));
        pool.push_back((uint8_t)(s.size() >> 8));
        pool.insert(pool.end(), s.begin(), s.end());
    };
    std::vector<CellRangeCell> cells(4);
    cells[0] = {};  // nine values
    cells[0].row_index = 2;
    cells[0].col_index = 3;
    // Taken before the texts are appended, so it points at the cell's first length field. The nine
    // two-letter texts take 4 bytes each, which puts cells[1] at offset 36; its 2 + 256 bytes put
    // cells[2] at 294.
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
    // A mask without CELL_FLAG_RULE_MASK. The row must go out with has_mask 0, so that a
    // participant does not take 0x9 for a computed result.
    cells[2].rule_mask = 0x9;
    cells[3] = {};
    cells[3].row_index = 6;
    // Built after the last text: the pool may move its bytes whenever it grows, so an address
    // taken earlier could point at freed memory. Cells and pool must both stay alive until the
    // rows have been emitted.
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
    // Bytes 0 and 1 of a frame are the message and the query kind, bytes 2 to 5 the sequence. In a
    // chunk the row count follows as 16 bits, low byte first. Four cells went in and one was left
    // out.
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
    // The values kept are the first eight, v0 to v7; the ninth is cut off and the cell itself
    // still goes out.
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
    // Nothing is left after the third row, so the cell at row 4 left no partial bytes behind and
    // the count in the header agrees with the payload.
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
    // The fixture needs its database again for the next request and for its teardown, so the
    // pointer is put back right after the refusal.
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve(params_bytes(a, 0, 10, 0, 10)), NET_QUERY_STATUS_REFUSED);
    ctx->db = db;
    frames().clear();
    // A map the host does not have is a successful answer without rows. Cell details differ here:
    // for them an unknown map is a refusal.
    EXPECT_EQ(serve(params_bytes("00000000-0000-4000-8000-0000000000ff", 0, 10, 0, 10)), NET_QUERY_STATUS_OK);
    ASSERT_EQ(frames().size(), 2u) << "begin and end, no rows";
    EXPECT_EQ(frames()[0][0], NET_MSG_QUERY_BEGIN);
    EXPECT_EQ(frames()[0][NET_QUERY_BEGIN_STATUS_AT], NET_QUERY_STATUS_OK);
    EXPECT_EQ(frames()[1][0], NET_MSG_QUERY_END);
    // Byte 6 is the low byte of the end frame's 32-bit total, right after the sequence.
    EXPECT_EQ(frames()[1][6], 0) << "total 0";
}

// The window served from the host's database, delivered through the query layer, leaves the
// participant holding what a local instance's window holds.
TEST_F(RemoteCells, AServedWindowInstallsTheCellsALocalWindowHolds)
{
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // Forty rows by ten columns hold data only on the diagonal, so ten cells are expected. No
    // worker has been started, and the window is complete when the call returns.
    frame_update_cells(ctx, 0, 40, 0, 10);
    auto local = resident();
    ASSERT_EQ(local.size(), 10u);
    // Empties the buffer, so that what is found after the delivery can have come only from the
    // served frames.
    lazy_cell_buffer_init(&ctx->cells);

    // Served while this process is still the host. The recorded frames are then played to the same
    // process as a participant, which is how one process stands for both ends.
    EXPECT_EQ(serve(params_bytes(a, 0, 40, 0, 10)), NET_QUERY_STATUS_OK);
    EXPECT_EQ(frames().size(), 3u);
    become_participant();
    deliver();
    EXPECT_EQ(resident(), local);
    EXPECT_EQ(ctx->cell_stream_seq, 0u) << "the end closed the stream";
    // Row labels are counted up to the furthest installed cell: row 9 means at least ten rows.
    EXPECT_GE(ctx->row_label_count, 10);
}

// ---- Participant --------------------------------------------------------------------------------

TEST_F(RemoteCells, RowsInstallMasksOnlyWhenVouchedAndDropWhatLiesOutsideTheAskedWindow)
{
    // The window is rows 10 to 19 and columns 0 to 4. Row 20 and column 5 are its exclusive ends,
    // row 9 lies before it and row -1 is negative, so two of the six rows stay.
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
    // The key stands in a variable because the stb_ds macros may take its address, which a
    // temporary does not have.
    DisplayValueEntry* e = hmgetp_null(ctx->display_values, key);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(arrlen(e->value), 2) << "two lines, the empty one between them skipped";
    EXPECT_STREQ(e->value[1].text.buffer, "two");
    // The furthest installed cell is (11, 1), which gives 12 rows and 2 columns. The dropped row
    // 20 would have made it 21, so a cell outside the window must be rejected before the counts
    // are touched.
    EXPECT_EQ(ctx->row_label_count, 12);
    EXPECT_EQ(ctx->col_label_count, 2);
    // A window of negative indexes reads as a narrow unsigned one; its rows still never install.
    stream(5, params_bytes(a, -5, -1, -5, -1), {row_bytes(-3, -3, {}, 1, 1)});
    // As unsigned numbers -5 and -1 are 4294967291 and 4294967295, a width of 4 that passes the
    // params check. The row (-3, -3) even lies between the bounds, so the sign of the indexes has
    // to be tested for each row too.
    EXPECT_EQ(hmlen(ctx->cells.cells), 2);

    // A row that does not read ends its chunk; the rows before it stay.
    std::vector<uint8_t> echo = params_bytes(a, 0, 50, 0, 50);
    NetRb e1;
    net_rb_init(&e1, echo.data(), echo.size());
    cell_data_query_begin(&e1, 6);
    std::vector<uint8_t> payload = row_bytes(30, 30, {}, 0, 0);
    std::vector<uint8_t> bad = row_bytes(31, 31, {}, 0, 0);
    // Since rows carry no length, the reader of a shortened row runs on into the bytes of the next
    // one. From there nothing lines up any more, and (32, 32) cannot be found although its own
    // bytes are whole.
    bad.resize(bad.size() - 3);
    payload.insert(payload.end(), bad.begin(), bad.end());
    std::vector<uint8_t> after = row_bytes(32, 32, {}, 0, 0);
    payload.insert(payload.end(), after.begin(), after.end());
    NetRb p;
    net_rb_init(&p, payload.data(), payload.size());
    // The count promises three rows; the payload, not the count, decides where reading stops. No
    // end follows, so the check sees what was installed while the chunk was read.
    cell_data_query_rows(&p, 3);
    EXPECT_NE(cell_buffer_get(30, 30), nullptr);
    EXPECT_EQ(cell_buffer_get(32, 32), nullptr);
}

// A participant never evicts: a host answering window after window reaches the buffer's bound,
// past which new cells are skipped whole (no texts, no label counts) rather than growing the
// buffer further (the bound lowered to 50 here). A held cell is still replaced.
TEST_F(RemoteCells, CellsPastTheBuffersBoundAreSkippedAndHeldOnesStillReplaced)
{
    become_participant();
    // Three windows of 40 rows offer 120 cells. The first fills 40 places and the second the
    // remaining ten with rows 40 to 49; from row 50 on there is no room.
    cells_testing_set_resident_cap(50);
    for (int32_t w = 0; w < 3; w++) {
        std::vector<std::vector<uint8_t>> rows;
        for (int32_t r = w * 40; r < w * 40 + 40; r++) rows.push_back(row_bytes(r, 0, {"x"}, 1, 1));
        stream(4 + (uint32_t)w, params_bytes(a, w * 40, w * 40 + 40, 0, 1), rows);
    }
    auto held = resident();
    ASSERT_EQ(held.size(), 50u);
    // The ordered map sorts by key, and a key has the row in its upper half, so its last entry is
    // the highest row held.
    EXPECT_EQ(held.rbegin()->first, (int64_t)make_cell_key(49, 0));
    CellKey skipped = make_cell_key(50, 0);
    EXPECT_EQ(hmgetp_null(ctx->display_values, skipped), nullptr);
    // 50 and not 120: a skipped cell must not lengthen the axis, or the grid would count rows for
    // which nothing was installed.
    EXPECT_EQ(ctx->row_label_count, 50);
    stream(9, params_bytes(a, 0, 120, 0, 1),
           {row_bytes(3, 0, {"three again"}, 0x6, 1), row_bytes(100, 0, {}, 1, 1), row_bytes(45, 0, {}, 0x2, 1)});
    // Of the three rows two are held and one is new. The new one, row 100, comes between the
    // others, so the replaced mask of row 45 below also shows that a skipped cell does not end the
    // chunk.
    EXPECT_EQ(hmlen(ctx->cells.cells), 50);
    EXPECT_EQ(cell_buffer_get(100, 0), nullptr);
    ASSERT_NE(cell_buffer_get(45, 0), nullptr);
    EXPECT_EQ(cell_buffer_get(45, 0)->mask, 0x2u);
    ASSERT_NE(cell_buffer_get(3, 0), nullptr);
    EXPECT_EQ(cell_buffer_get(3, 0)->mask, 0x6u);
    CellKey replaced = make_cell_key(3, 0);
    DisplayValueEntry* e = hmgetp_null(ctx->display_values, replaced);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value[0].text.buffer, "three again");
}

// Asking again with cell_data_query_resend_held leaves a hold: the recomputation of the colors
// waits for the end of that answer. An answer for a map no longer shown must take the hold away,
// or it would stay for good, but it brings nothing to recompute. The coloring generation tells the
// two apart.
TEST_F(RemoteCells, AnAnswerForAnotherMapIsDroppedAtBeginAndItsHoldGoesWithoutARecompute)
{
    become_participant();
    frame_update_cells(ctx, 0, 5, 0, 5);  // stores the request of map a
    cell_data_query_resend_held();
    uint64_t gen = coloring_generation();
    // Sequence 9 lies past the held request, so the answer is not passed over as an older one. Its
    // echoed map id differs from the current map and closes the stream at begin; the row and the
    // end after it find no open stream.
    stream(9, params_bytes("00000000-0000-4000-8000-0000000000ee", 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(ctx->cell_stream_seq, 0u);
    EXPECT_EQ(coloring_generation(), gen) << "the hold went without recomputing";
    // The held request's own answer would have recomputed; nothing is held any more.
    stream(99, params_bytes(a, 0, 10, 0, 10), {});
    // Sequence 99 and the right map would satisfy a hold that was still there. The unchanged
    // generation shows that there was none.
    EXPECT_EQ(coloring_generation(), gen);
}

// The hold belongs to one sequence number. An answer already on its way when the request was
// repeated ends first and must not release the hold, since the cells asked for last have not come
// yet.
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
    // Goes up by exactly one: the end releases the hold with a single recomputation.
    EXPECT_EQ(coloring_generation(), gen + 1);
}

// Both ways of making cells stale do the same: empty the buffer, then send the view and the stored
// request again. An invalidation first compares the map id it carries with the current map.
// Neither does anything once the process no longer views a host's workspace.
TEST_F(RemoteCells, RefetchAndInvalidationDropTheResidentCellsAndAskAgain)
{
    become_participant();
    // Stores the window that the refetch and the invalidation repeat later.
    frame_update_cells(ctx, 0, 5, 0, 5);
    stream(1, params_bytes(a, 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    ASSERT_EQ(hmlen(ctx->cells.cells), 1);
    g_sent.clear();
    EXPECT_NE(cell_data_query_refetch(), 0u);
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));

    stream(2, params_bytes(a, 0, 10, 0, 10), {row_bytes(1, 1, {}, 1, 1)});
    g_sent.clear();
    // An invalidation's body is the map id behind its length byte: 1 + 36 = 37 bytes.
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
    // This flag is what makes the process a participant here. With it cleared the cell just
    // installed stays and the refetch returns 0, the value for nothing sent.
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
    // "view" and "cell_data" are in the log, so the open request has sequence 2. The replayed
    // answer needs the same number for the query layer to match it.
    uint32_t seq = (uint32_t)g_sent.size();
    std::vector<std::vector<uint8_t>> replayed =
        overflowed_replay(CELL_QUERY_CELL_DATA, seq, params_bytes(a, 0, 5, 0, 5), row_bytes(1, 1, {}, 1, 1));
    // The rows recorded before the overflow are thrown away, and a single begin frame carrying the
    // refusal takes their place. A partly delivered window would look complete to the participant.
    ASSERT_EQ(replayed.size(), 1u);
    ASSERT_EQ(replayed[0][NET_QUERY_BEGIN_STATUS_AT], NET_QUERY_STATUS_REFUSED);
    frames() = replayed;
    deliver();
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "a refusal installs nothing";

    g_sent.clear();
    // 1000 + 2000 - 1 = 2999 ms, one before the limit; the second step goes to 3001. No timer is
    // involved: the time-out is noticed when frame_update_cells next runs, so each step calls it
    // again.
    cells_testing_set_clock(1000.0 + (double)CELL_DATA_TIMEOUT_MS - 1);
    frame_update_cells(ctx, 0, 5, 0, 5);
    EXPECT_TRUE(g_sent.empty()) << "still waiting";
    cells_testing_set_clock(1000.0 + (double)CELL_DATA_TIMEOUT_MS + 1);
    frame_update_cells(ctx, 0, 5, 0, 5);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"view", "cell_data"}));
}

// ---- Host: the serve worker ----------------------------------------------------------------------

namespace {
// Filled by the send hook. The polling loop reads it without a lock, which is sound only as long
// as the hook runs on the test's own thread; g_send_thread is there to check that.
std::vector<std::vector<uint8_t>> g_sent_frames;
std::thread::id g_send_thread;
int g_pushes;
}  // namespace

// With the workers running the window is queried and encoded off the UI thread, and the
// completion sends on the UI thread the same bytes a direct answer sends.
TEST_F(RemoteCells, AJobAnswerIsRecordedOnTheWorkerAndSentFromTheUiThreadAsADirectOneWouldBe)
{
    std::vector<uint8_t> params = params_bytes(a, 0, 40, 0, 10);
    // The reference answer, served before a worker exists and so encoded at once. The sequence is
    // part of the frames, so the job below must also use 5 for the bytes to be equal.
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
    // Deferred means that the answer comes later, from the worker's completion. The caller must
    // not take the stream it closes next for an answer.
    EXPECT_EQ(cell_data_query_serve(7, &rb, out), NET_QUERY_STATUS_DEFERRED);
    net_query_emit_close(out);
    frames().clear();  // a deferred serve emits nothing; the layer's own close is not the answer
    // Up to 3000 rounds of a millisecond. The finished job waits until this thread takes it, so
    // without the call in the loop nothing would ever be sent. One taken completion sends the
    // whole recording, so a non-empty vector is enough to stop.
    for (int i = 0; i < 3000 && g_sent_frames.empty(); i++) {
        usleep(1000);
        db_worker_serve_take_completed();
    }
    // Stopped before the comparisons, so that no worker is running if one of them fails.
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
    // One job is reused for all steps. It has no recorded frames, so no send can fail, and the
    // pushes depend on clock, connection and map alone.
    DbWorkerCellsJob job = {};
    job.serve_conn = 9;
    snprintf(job.serve_name, sizeof job.serve_name, "%s", a.c_str());
    struct Step {
        double at_ms;
        uint32_t conn;
        int pushes;
    };
    // Connection 9 pushes at 1000, not at 1150, and again at 1250, because the time runs from the
    // last push and not from the last answer. Connection 10 has its own time: it pushes at 1160,
    // not at 1300 after 140 ms, and at 1360, where exactly 200 ms are enough.
    const Step steps[] = {{1000, 9, 1}, {1150, 9, 1}, {1160, 10, 2}, {1250, 9, 3}, {1300, 10, 3}, {1360, 10, 4}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at_ms);
        cells_testing_set_clock(st.at_ms);
        job.serve_conn = st.conn;
        host_serve_cell_install(&job.head, nullptr);
        EXPECT_EQ(g_pushes, st.pushes);
    }
    // Connection 9 last pushed at 1250. At 1370 only 120 ms have passed, so without the forgetting
    // this answer would push nothing.
    cells_host_forget_conn(9);
    cells_testing_set_clock(1370);
    job.serve_conn = 9;
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 5) << "a connection that left starts afresh";
    // A map gone since the job ran: no counts.
    cells_testing_set_clock(5000);
    // At 5000 ms the interval is long over, which leaves the unknown map as the reason for the
    // missing push.
    snprintf(job.serve_name, sizeof job.serve_name, "%s", "00000000-0000-4000-8000-0000000000ee");
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 5);
}

// A job whose participant left while it ran: its answer goes nowhere, and it neither takes the
// push slot the leave freed nor has counts computed for nobody.
TEST_F(RemoteCells, AJobAnswerThatCouldNotBeSentPushesNoCounts)
{
    g_pushes = 0;
    g_cells_hooks.host_push_state_counts = [](uint32_t, const char*) { g_pushes++; };
    // Static so that the hook, which captures nothing, can read it. It is set again on the next
    // line because a static keeps its value when the test is repeated in one process.
    static bool link_up;
    link_up = false;
    g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t*, uint32_t) { return link_up; };
    // Holds the recorded frame's bytes. Both installs read them, so the arena is freed last.
    Arena arena = {};
    ServeFrames rec = {};
    rec.arena = &arena;
    // A bare end frame: message, query kind, sequence 5 and total 0, the numbers 32 bits each with
    // the low byte first. One frame is enough to give the job something to send.
    const uint8_t end[] = {NET_MSG_QUERY_END, CELL_QUERY_CELL_DATA, 5, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(serve_frames_capture(end, sizeof end, &rec));
    DbWorkerCellsJob job = {};
    job.serve_conn = 9;
    job.frames = &rec;
    snprintf(job.serve_name, sizeof job.serve_name, "%s", a.c_str());
    cells_testing_set_clock(1000);
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 0);
    // A connection 9 answered 10 ms later is not held back by the answer that went nowhere.
    link_up = true;
    cells_testing_set_clock(1010);
    // The same job installed again, now with a working link. Had the failed answer taken the 200
    // ms slot at 1000, this one at 1010 would push nothing.
    host_serve_cell_install(&job.head, nullptr);
    EXPECT_EQ(g_pushes, 1);
    arena_free(&arena);
}

// ---- Host legend counts ---------------------------------------------------------------------------

// Message 102 byte for byte: legend pairs, then overlay pairs, each count cut to its low 32 bits;
// the participant's reader takes it back.
TEST(StateCountsMsg, LegendThenOverlayPairsWithCountsCutTo32Bits)
{
    const char* s1 = "00000000-0000-4000-8000-0000000000a1";
    const char* s2 = "00000000-0000-4000-8000-0000000000a2";
    StateCount legend_counts[] = {{s1, 5}};
    // 2 to the 32nd plus 7 needs 33 bits. Its low 32 bits are 7, the count that both the bytes and
    // the decoded message must show.
    StateCount overlay_counts[] = {{s2, ((int64_t)1 << 32) + 7}};
    DbStateCountsOut legend = {0, 0, legend_counts, 1}, overlay = {0, 0, overlay_counts, 1};
    std::vector<uint8_t> buf(STATE_COUNTS_MSG_BYTES_MAX);
    uint32_t len = 0;
    ASSERT_TRUE(state_counts_msg_encode("map-1", &legend, &overlay, buf.data(), (uint32_t)buf.size(), &len));
    // Kind 102, the map id behind its length, four zero bytes, then the number of pairs as 32
    // bits. Each pair is a state id behind its length, a 32-bit count and a byte naming the panel,
    // 0 for the legend and 1 for the overlay. The 36 that closes a group of numbers is the length
    // of the id appended next.
    std::vector<uint8_t> want = {102, 5, 'm', 'a', 'p', '-', '1', 0, 0, 0, 0, 2, 0, 0, 0, 36};
    want.insert(want.end(), s1, s1 + 36);
    want.insert(want.end(), {5, 0, 0, 0, 0, 36});
    want.insert(want.end(), s2, s2 + 36);
    want.insert(want.end(), {7, 0, 0, 0, 1});
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), want);
    StateCountsMsg* msg = new StateCountsMsg();
    // The decoder takes the body alone; the kind byte in front has already been used to choose it.
    EXPECT_TRUE(state_counts_msg_decode(buf.data() + 1, len - 1, msg));
    EXPECT_EQ(msg->pair_count, 2u);
    EXPECT_EQ(msg->pairs[1].count, 7u);
    EXPECT_EQ(msg->pairs[1].panel, 1);
    delete msg;
    // No legends: a message of no pairs. A state id over 255 bytes spoils the message.
    ASSERT_TRUE(state_counts_msg_encode("map-1", nullptr, nullptr, buf.data(), (uint32_t)buf.size(), &len));
    // Kind byte, 1 + 5 bytes of map id, then the four zero bytes and a pair count of 0.
    EXPECT_EQ(len, 1u + 6u + 8u);
    // One more than a length byte can express. The encoder fails as a whole instead of cutting the
    // id, since a cut id would name a different state or none.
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
    // The second node keeps parent_idx 0 from the zero fill and so is a child of the first. The
    // inert node sets this state apart from the plain one, whose root is a condition. The plain
    // state stands first in the list, so the remainder has to pass over it.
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
        // Built anew for each case because the remainder is added in place. With 100 positions and
        // 60 counted the second entry goes from 12 to 52; with 100 counted it stays 12.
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
    // Holds even if the worker has already finished: the message leaves only when this thread
    // takes the completion, which happens first in the loop below.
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

// ---- Cell sets (kind 4) ---------------------------------------------------------------------------

namespace {

// Writes the map id, a 16-bit count and the cells as pairs of 32-bit row and column. A count of 0
// or more replaces the true one, which makes a message that promises more pairs than it holds; -1
// writes the real number. The buffer has room for the longest id and 200 pairs, 1858 bytes, and is
// cut to what was written.
std::vector<uint8_t> cell_set_params(const std::string& map_id, std::vector<std::pair<uint32_t, uint32_t>> cells,
                                     int count = -1)
{
    std::vector<uint8_t> buf(1 + 255 + 2 + 8 * 200);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_str8(&wb, map_id.c_str());
    net_wb_u16(&wb, (uint16_t)(count >= 0 ? count : (int)cells.size()));
    for (auto& c : cells) {
        net_wb_u32(&wb, c.first);
        net_wb_u32(&wb, c.second);
    }
    buf.resize(wb.pos);
    return buf;
}

// Text in the wire's short form, a length byte and the characters. The length is cast without a
// check, so 256 characters would be announced as 0; keep the input to 255.
std::vector<uint8_t> str8_bytes(const std::string& s)
{
    std::vector<uint8_t> b = {(uint8_t)s.size()};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace

// Goes through the refusals first, then compares a served list with a local window. Status 1 is
// for a list that is too long or does not read, the refusal for a host without a database. An
// empty list is a valid question with an empty answer.
TEST_F(RemoteCells, ACellSetOf97IsRefusedAnEmptyOneAnsweredEmptyAndAListServedAsALocalWindowHoldsIt)
{
    // The same pair 97 times: the limit applies to the length of the list, not to the number of
    // different cells.
    std::vector<std::pair<uint32_t, uint32_t>> many(97, {1, 1});
    EXPECT_EQ(serve_into_frames(CELL_QUERY_CELL_SET, cell_set_params(a, many), 2, cell_set_query_serve), 1);
    frames().clear();
    EXPECT_EQ(serve_into_frames(CELL_QUERY_CELL_SET, cell_set_params(a, {}), 2, cell_set_query_serve),
              NET_QUERY_STATUS_OK);
    ASSERT_EQ(frames().size(), 2u) << "begin and end";
    EXPECT_EQ(frames()[1][6], 0) << "total 0";
    frames().clear();
    // A count that promises more pairs than follow does not read.
    EXPECT_EQ(serve_into_frames(CELL_QUERY_CELL_SET, cell_set_params(a, {{1, 1}}, 2), 2, cell_set_query_serve), 1);
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve_into_frames(CELL_QUERY_CELL_SET, cell_set_params(a, {{1, 1}}), 2, cell_set_query_serve),
              NET_QUERY_STATUS_REFUSED);
    ctx->db = db;
    frames().clear();

    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    frame_update_cells(ctx, 0, 40, 0, 10);
    auto local = resident();
    lazy_cell_buffer_init(&ctx->cells);
    // Two diagonal cells and one without data.
    EXPECT_EQ(serve_into_frames(CELL_QUERY_CELL_SET, cell_set_params(a, {{3, 3}, {4, 4}, {5, 6}}), 2,
                                cell_set_query_serve),
              NET_QUERY_STATUS_OK);
    become_participant();
    deliver();
    auto got = resident();
    // Cells (3, 3) and (4, 4) lie on the diagonal. (5, 6) does not, and a cell without data
    // produces no row rather than an empty one.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[(int64_t)make_cell_key(3, 3)], local[(int64_t)make_cell_key(3, 3)]);
    EXPECT_EQ(got[(int64_t)make_cell_key(4, 4)], local[(int64_t)make_cell_key(4, 4)]);
}

// The answer to a cell set is checked against the list echoed at begin, since scattered cells have
// no window to be tested against. A row installs only if it was asked for, has no negative index
// and belongs to the current map.
TEST_F(RemoteCells, CellSetRowsInstallOnlyForTheCurrentMapAndInvalidationAsksForTheFreeCellsAgain)
{
    become_participant();
    // Calls begin and rows but no end, as the cells are installed while they are read. Unless a
    // test says otherwise the list asked for is the single cell (1, 1).
    auto run = [](const std::string& map_id, const std::vector<std::vector<uint8_t>>& rows,
                  std::vector<std::pair<uint32_t, uint32_t>> asked = {{1, 1}}) {
        std::vector<uint8_t> echo = cell_set_params(map_id, asked);
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        cell_set_query_begin(&e, 1);
        std::vector<uint8_t> payload;
        for (const auto& r : rows) payload.insert(payload.end(), r.begin(), r.end());
        NetRb p;
        net_rb_init(&p, payload.data(), payload.size());
        cell_set_query_rows(&p, (uint32_t)rows.size());
    };
    run("00000000-0000-4000-8000-0000000000ee", {row_bytes(1, 1, {}, 1, 1)});
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "another map's cells";
    run(a, {row_bytes(-1, 2, {}, 1, 1), row_bytes(2, -7, {}, 1, 1), row_bytes(900, 3, {"v"}, 1, 1)}, {{900, 3}});
    ASSERT_EQ(hmlen(ctx->cells.cells), 1) << "negative indexes dropped";
    EXPECT_NE(cell_buffer_get(900, 3), nullptr);
    // A cell that was not asked for, however far out, neither lands nor grows the label counts.
    int64_t rows_before = ctx->row_label_count, cols_before = ctx->col_label_count;
    // Asked here is (1, 1) alone. The list of the stream before is gone, so (900, 4) is dropped
    // although it lies beside a cell already held. Counting the first row would lengthen the axis
    // to more than two billion labels.
    run(a, {row_bytes(INT32_MAX, 0, {"far"}, 1, 1), row_bytes(900, 4, {"w"}, 1, 1), row_bytes(1, 1, {"x"}, 1, 1)});
    EXPECT_EQ(hmlen(ctx->cells.cells), 2) << "only the asked cell (1, 1) added";
    EXPECT_NE(cell_buffer_get(1, 1), nullptr);
    EXPECT_EQ(ctx->row_label_count, rows_before);
    EXPECT_EQ(ctx->col_label_count, cols_before);

    // Set to 0 first, so that the 1 at the end can come only from the invalidation of this map.
    ctx->free_pos_cells_requested = 0;
    std::vector<uint8_t> other = str8_bytes("00000000-0000-4000-8000-0000000000ee");
    NetRb s;
    net_rb_init(&s, other.data(), other.size());
    cell_set_query_invalidate(&s);
    EXPECT_EQ(ctx->free_pos_cells_requested, 0);
    std::vector<uint8_t> mine = str8_bytes(a);
    net_rb_init(&s, mine.data(), mine.size());
    cell_set_query_invalidate(&s);
    EXPECT_EQ(ctx->free_pos_cells_requested, 1);
}

// ---- Cell details (kind 3) ------------------------------------------------------------------------

namespace {

// A recording cell panel: every call the details stream makes, in order.
std::vector<std::string> g_panel;
// The row and column label hashes of the cell that the panel pretends to show. The details stream
// compares them with its echo at begin, so a test moves the panel to another cell by changing
// them.
uint64_t g_shown[2];

// Replaces the panel with one that writes a line of text for each call it receives, which lets a
// test compare content and order in one step. shown_cell is only a question and is answered from
// g_shown without a line.
void fake_panel_hooks()
{
    g_panel.clear();
    CellPanelHooks& h = g_cell_panel_hooks;
    h.shown_cell = [](uint64_t* r, uint64_t* c) {
        *r = g_shown[0];
        *c = g_shown[1];
    };
    h.data_clear = [](uint8_t single) { g_panel.push_back("clear " + std::to_string(single)); };
    h.data_item_begin = [](const char* id) { g_panel.push_back(std::string("item ") + id); };
    h.data_item_kv = [](int side, const char* k, const char* v) {
        g_panel.push_back("kv " + std::to_string(side) + " " + k + "=" + v);
    };
    h.data_loaded = [] { g_panel.push_back("loaded"); };
    h.masks_reset = [] { g_panel.push_back("masks"); };
    h.object_mask_append = [](const char* id, uint64_t m) {
        g_panel.push_back(std::string("mask ") + id + " " + std::to_string(m));
    };
    h.masks_finish = [](uint8_t all) { g_panel.push_back("finish " + std::to_string(all)); };
    h.resolve_alignment = [] { g_panel.push_back("resolve"); };
}

// Writes map id, row hash, column hash, row label and column label, the hashes as eight bytes with
// the low one first. For a 36-byte id and one-letter labels that is 37 + 16 + 2 + 2 = 57 bytes.
// The hashes identify the cell; the labels let the host find its records.
std::vector<uint8_t> details_params(const std::string& map_id, uint64_t rh, uint64_t ch, const std::string& rl,
                                    const std::string& cl)
{
    std::vector<uint8_t> b = str8_bytes(map_id);
    for (uint64_t h : {rh, ch})
        for (int i = 0; i < 8; i++) b.push_back((uint8_t)(h >> (8 * i)));
    for (const std::string* s : {&rl, &cl}) {
        std::vector<uint8_t> t = str8_bytes(*s);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

// A batch of pairs k0=v, k1=v and so on for one section. With written below n the header promises
// more pairs than follow: n 2 and written 1 give a row that breaks off after its first pair.
std::vector<uint8_t> kv_row(uint8_t section, int n, int written = -1)
{
    std::vector<uint8_t> r = {CELL_DETAILS_ROW_KV, section, (uint8_t)n};
    for (int i = 0; i < (written < 0 ? n : written); i++) {
        std::vector<uint8_t> k = str8_bytes("k" + std::to_string(i)), v = str8_bytes("v");
        r.insert(r.end(), k.begin(), k.end());
        r.insert(r.end(), v.begin(), v.end());
    }
    return r;
}

std::vector<uint8_t> item_row(const std::string& name)
{
    std::vector<uint8_t> r = {CELL_DETAILS_ROW_ITEM};
    std::vector<uint8_t> t = str8_bytes(name);
    r.insert(r.end(), t.begin(), t.end());
    return r;
}

// An object id and its 64-bit mask, low byte first. The test values fit in one byte, so the other
// seven are zero.
std::vector<uint8_t> object_row(const std::string& id, uint8_t mask)
{
    std::vector<uint8_t> r = {CELL_DETAILS_ROW_OBJECT};
    std::vector<uint8_t> t = str8_bytes(id);
    r.insert(r.end(), t.begin(), t.end());
    r.insert(r.end(), {mask, 0, 0, 0, 0, 0, 0, 0});
    return r;
}

// The rows of every chunk among `frames`, each split off by its kv/item/... layout.
std::vector<std::vector<uint8_t>> chunk_payloads(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames)
        if (f[0] == NET_MSG_QUERY_ROWS) out.emplace_back(f.begin() + NET_QUERY_CHUNK_HEADER, f.end());
    return out;
}

}  // namespace

// Adds to the cells fixture a recording panel, the diagonal cell (3, 3) as a cell that surely has
// data, and the calls a local panel would receive for it. Tests compare that local list with what
// the stream produced.
class RemoteCellDetails : public RemoteCells {
protected:
    // The labels of cell (3, 3) of the opened map: texts, hashes and database indexes.
    struct DiagonalCell {
        std::string rl, cl;
        uint64_t rh, ch;
        int64_t ri, ci;
    };
    // Makes map a current and copies what identifies the cell at index 3 of both axes, where axis
    // 1 is the rows and axis 2 the columns. The copies stay valid when the map or the role changes
    // later. Call it while this process is still the host, as the labels come from its own
    // database.
    bool open_diagonal_cell(DiagonalCell* d)
    {
        if (!set_current_map(ctx, ws.c_str(), a.c_str())) return false;
        const Label* r = get_label_with_index(1, 3);
        const Label* c = get_label_with_index(2, 3);
        if (!r || !c) return false;
        *d = {r->text.buffer, c->text.buffer, r->hash, c->hash, r->db_index, c->db_index};
        return true;
    }
    // What a local instance's panel shows for cell `d` of the current map: its records, then its
    // object masks, in the order the details stream makes the panel's calls.
    std::vector<std::string> local_panel(const DiagonalCell& d)
    {
        // Names, values and masks point into this arena, so they are copied into strings before it
        // is freed at the end.
        Arena arena = {};
        HostViewState view;
        host_view_state_from_current_view(&view, ctx);
        DbCellDataReq req;
        cells_build_cell_data_request(ctx, ws.c_str(), a.c_str(), &view, d.rl.c_str(), d.cl.c_str(), &arena, &req);
        DbCellDataOut local = {};
        EXPECT_EQ(db_get_cell_data(ctx->db, &arena, &req, &local), 0);
        EXPECT_EQ(local.row_count, 1);
        std::vector<std::string> want = {"clear 0"};
        for (int32_t r = 0; r < local.row_count; r++) {
            want.push_back(std::string("item ") + local.rows[r].object_id);
            // Three lists for the row's side, then three for the column's, so the list number
            // divided by 3 is the side: 0 to 2 give 0 and 3 to 5 give 1. The order within a side
            // is the order in which the stream sends, and must change together with it.
            const CellColumnList* lists[6] = {&local.rows[r].row_text, &local.rows[r].row_number,
                                              &local.rows[r].row_date, &local.rows[r].col_text,
                                              &local.rows[r].col_number, &local.rows[r].col_date};
            for (int l = 0; l < 6; l++)
                for (uint32_t i = 0; i < lists[l]->count; i++)
                    want.push_back("kv " + std::to_string(l / 3) + " " +
                                   std::string(lists[l]->names[i], lists[l]->name_lens[i]) + "=" +
                                   std::string(lists[l]->values[i], lists[l]->value_lens[i]));
        }
        DbCellsRangeOut objs = {};
        bool no_legend = false;
        EXPECT_EQ(cells_query_cell_object_masks(ctx, ws.c_str(), a.c_str(), get_current_map(), &view, 0, d.ri, d.ci,
                                                &arena, &objs, &no_legend),
                  0);
        want.push_back("masks");
        for (uint64_t i = 0; i < objs.count; i++)
            want.push_back(std::string("mask ") + objs.cells[i].object_id + " " +
                           std::to_string(objs.cells[i].rule_mask));
        // The stream's end marks the panel as loaded before it finishes the masks, and resolves
        // the alignment after each of the two. The flag for finish is 1 when the map has no legend
        // to compute masks from.
        want.insert(want.end(), {"loaded", "resolve", std::string("finish ") + (no_legend ? "1" : "0"), "resolve"});
        arena_free(&arena);
        return want;
    }
    void SetUp() override
    {
        RemoteCells::SetUp();
        fake_panel_hooks();
        // The same hashes as in the default echo of details(), so a stream without an echo of its
        // own counts as one for the shown cell.
        g_shown[0] = 11;
        g_shown[1] = 22;
    }
    void TearDown() override
    {
        g_cell_panel_hooks = {};
        RemoteCells::TearDown();
    }
    // One stream for the shown cell (or the given echo) into the participant's operations.
    void details(const std::vector<std::vector<uint8_t>>& rows, std::vector<uint8_t> echo = {})
    {
        // An empty echo stands for the shown cell; a test passes its own to play an answer that
        // came for another cell or map.
        if (echo.empty()) echo = details_params(a, 11, 22, "r", "c");
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        cell_details_query_begin(&e, 4);
        std::vector<uint8_t> payload;
        for (const auto& r : rows) payload.insert(payload.end(), r.begin(), r.end());
        NetRb p;
        net_rb_init(&p, payload.data(), payload.size());
        if (!rows.empty()) cell_details_query_rows(&p, (uint32_t)rows.size());
        cell_details_query_end((uint32_t)rows.size());
    }
};

// Of the 600 pairs only 512 go out, the limit for a section: 73 rows of 7 make 511 and one more
// row carries the last pair. The other 88 are left out without making the push fail.
TEST(CellDetailsKv, SixHundredPairsGoAs73RowsOfSevenAndALastOfOneEachTextCutAt255)
{
    std::vector<std::string> keys(600), values(600, "v");
    std::vector<const char*> kp(600), vp(600);
    std::vector<uint32_t> kl(600), vl(600);
    for (int i = 0; i < 600; i++) keys[i] = "key" + std::to_string(i);
    keys[0] = std::string(300, 'k');
    // Five bytes with a zero in the middle. The length is given as 5, so the sender has to look at
    // the characters to cut the value at "ab".
    values[1] = std::string("ab\0cd", 5);
    // The pointers are taken once the strings have their final content, because assigning a longer
    // text can move its characters.
    for (int i = 0; i < 600; i++) {
        kp[i] = keys[i].c_str();
        vp[i] = values[i].data();
        kl[i] = (uint32_t)keys[i].size();
        vl[i] = (uint32_t)values[i].size();
    }
    CellColumnList list = {kp.data(), kl.data(), vp.data(), vl.data(), 600};
    net_query_testing_reset();
    cells_register_query_kinds();
    const uint8_t echo[1] = {0};
    RemoteQueryTest::frames().clear();
    NetQueryEmit* s = net_query_emit_open(1, CELL_QUERY_CELL_DETAILS, 1, echo, 1, RemoteQueryTest::capture, nullptr);
    EXPECT_TRUE(cdq_kv_batch_push(s, 1, &list, nullptr, nullptr));
    net_query_emit_close(s);
    net_query_testing_reset();
    std::vector<int> ns;
    std::string first_key, second_value;
    for (const auto& payload : chunk_payloads(RemoteQueryTest::frames())) {
        NetRb rb;
        net_rb_init(&rb, payload.data(), payload.size());
        // Rows have no length of their own, so each must be read to its last pair to find where
        // the next one begins.
        while (net_rb_remaining(&rb) > 0) {
            uint8_t type, section, n;
            ASSERT_TRUE(net_rb_u8(&rb, &type) && net_rb_u8(&rb, &section) && net_rb_u8(&rb, &n));
            ASSERT_EQ(type, CELL_DETAILS_ROW_KV);
            EXPECT_EQ(section, 1);
            ns.push_back(n);
            for (int i = 0; i < n; i++) {
                char k[CELL_DETAILS_TEXT_CAP], v[CELL_DETAILS_TEXT_CAP];
                ASSERT_TRUE(net_rb_str8(&rb, k, sizeof k));
                // Reads the length byte before the text is consumed. As a C string "ab" and "ab",
                // zero, "cd" look alike; only the length on the wire shows that the value was
                // really shortened.
                uint8_t value_len = rb.p[rb.pos];
                ASSERT_TRUE(net_rb_str8(&rb, v, sizeof v));
                if (ns.size() == 1 && i == 0) first_key = k;
                if (ns.size() == 1 && i == 1) second_value = std::string(v, value_len);
            }
        }
    }
    ASSERT_EQ(ns.size(), 74u);
    for (int i = 0; i < 73; i++) EXPECT_EQ(ns[i], 7) << i;
    EXPECT_EQ(ns[73], 1);
    EXPECT_EQ(first_key, std::string(255, 'k'));
    EXPECT_EQ(second_value, "ab") << "cut at the zero byte";
}

// Cell details have one status for all failures: bad params, an empty label, an unknown map and a
// missing database are all refused. A cell window differs, with status 1 for bad params and an
// empty answer for an unknown map.
TEST_F(RemoteCellDetails, TheHostRefusesBadParamsAnEmptyLabelAnUnknownMapAndNoDatabase)
{
    auto serve3 = [](const std::vector<uint8_t>& p) {
        return serve_into_frames(CELL_QUERY_CELL_DETAILS, p, 2, cell_details_query_serve);
    };
    std::vector<uint8_t> cut = details_params(a, 1, 2, "L0003", "C3");
    cut.pop_back();
    EXPECT_EQ(serve3(cut), NET_QUERY_STATUS_REFUSED) << "truncated";
    EXPECT_EQ(serve3(details_params(a, 1, 2, "", "C3")), NET_QUERY_STATUS_REFUSED) << "empty row label";
    EXPECT_EQ(serve3(details_params(a, 1, 2, "L0003", "")), NET_QUERY_STATUS_REFUSED) << "empty column label";
    EXPECT_EQ(serve3(details_params("00000000-0000-4000-8000-0000000000ee", 1, 2, "L0003", "C3")),
              NET_QUERY_STATUS_REFUSED)
        << "unknown map";
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve3(details_params(a, 1, 2, "L0003", "C3")), NET_QUERY_STATUS_REFUSED) << "no database";
    ctx->db = db;
    // The sender refuses a label of 256 bytes: nothing goes out.
    g_net_hooks.query_client_send = [](uint8_t, const void*, uint32_t) { return 1u; };
    // A label's length must fit in one byte, so 255 is the last that can be sent. The hook returns
    // 1 as a sent request would, which makes the false here the sender's own check.
    EXPECT_FALSE(cell_details_query_send(a.c_str(), 1, 2, std::string(256, 'x').c_str(), "C3"));
    EXPECT_TRUE(cell_details_query_send(a.c_str(), 1, 2, std::string(255, 'x').c_str(), "C3"));
}

// The host's answer for one cell, delivered through the query layer, fills the panel with the
// records and object masks a local instance's panel shows for it. A cell with data whose row
// label the participant's view deletes gets its records and the objects header alone: with the
// first column deleted too, the cell's indexes under the host's own view would name (L0004, C4)
// in the participant's, a cell with an object.
TEST_F(RemoteCellDetails, AServedCellFillsThePanelAsTheLocalQueriesDo)
{
    DiagonalCell d;
    ASSERT_TRUE(open_diagonal_cell(&d));
    std::vector<std::string> want = local_panel(d);
    // Makes sure the cell has at least one object mask. Without it the comparison below could
    // succeed with the object part of the stream untested.
    ASSERT_GE(std::count_if(want.begin(), want.end(), [](const std::string& s) { return s.rfind("mask ", 0) == 0; }),
              1);

    std::vector<uint8_t> p = details_params(a, d.rh, d.ch, d.rl, d.cl);
    ASSERT_EQ(serve_into_frames(CELL_QUERY_CELL_DETAILS, p, 6, cell_details_query_serve), NET_QUERY_STATUS_OK);
    std::vector<std::vector<uint8_t>> answer = frames();
    frames().clear();
    MapViewRecord* rec = new MapViewRecord();
    // Starts from the host's own view, so that the two deletions are the only difference. With
    // L0003 deleted, index 3 of the participant's rows is L0004, which is why the host must look
    // for the label and not reuse its own index.
    net_host_build_view_from_map(get_current_map(), rec);
    rec->sequence = 1;
    snprintf(rec->row_delete_values[0], sizeof rec->row_delete_values[0], "%s", d.rl.c_str());
    rec->row_delete_count = 1;
    snprintf(rec->col_delete_values[0], sizeof rec->col_delete_values[0], "C0");
    rec->col_delete_count = 1;
    net_host_apply_client_view(7, rec);
    delete rec;
    ASSERT_EQ(serve_into_frames(CELL_QUERY_CELL_DETAILS, p, 7, cell_details_query_serve), NET_QUERY_STATUS_OK);
    host_client_views_remove_conn(7);
    std::vector<std::vector<uint8_t>> unresolved = frames();

    become_participant();
    g_shown[0] = d.rh;
    g_shown[1] = d.ch;
    // The query layer delivers only the answer to the last request sent. This process served the
    // request but never sent it, so the number is set by hand; the second answer below needs 7 for
    // the same reason.
    net_query_testing_set_last_sent(CELL_QUERY_CELL_DETAILS, 6);
    frames() = answer;
    deliver();
    EXPECT_EQ(g_panel, want);

    g_panel.clear();
    net_query_testing_set_last_sent(CELL_QUERY_CELL_DETAILS, 7);
    frames() = unresolved;
    deliver();
    auto count = [](const char* prefix) {
        return std::count_if(g_panel.begin(), g_panel.end(),
                             [prefix](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    // Records are found by the labels' texts and do not depend on the view. Object masks need the
    // cell's place in the view, so they are the part that goes missing.
    EXPECT_GE(count("item "), 1) << "the cell's records still come";
    EXPECT_EQ(count("masks"), 1);
    EXPECT_EQ(count("mask "), 0) << "no object rows for a label the view does not place";
    EXPECT_EQ(count("loaded"), 1);
}

// Each row breaking the stream's order ends the filling: the panel keeps what came before and is
// not marked loaded.
TEST_F(RemoteCellDetails, ARowBreakingTheOrderEndsTheFillingWhereItIs)
{
    become_participant();
    const std::vector<uint8_t> h1 = {CELL_DETAILS_ROW_DATA_HEADER, 1}, h0 = {CELL_DETAILS_ROW_DATA_HEADER, 0};
    const std::vector<uint8_t> oh = {CELL_DETAILS_ROW_OBJECTS_HEADER, 1};
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> rows;
        std::vector<std::string> want;
    };
    // The calls expected are those made before the bad row. A batch of 0 or 8 pairs is refused as
    // a whole, while in the cut batch the first pair has already reached the panel when the second
    // fails to read. "loaded" comes from the end of an unbroken stream, also of one without rows.
    const Case cases[] = {
        {"whole", {h1, item_row("o1"), kv_row(0, 1), oh, object_row("o1", 5)},
         {"clear 1", "item o1", "kv 0 k0=v", "masks", "mask o1 5", "loaded", "resolve", "finish 1", "resolve"}},
        {"no rows: emptied and loaded", {}, {"clear 0", "loaded", "resolve"}},
        {"a second data header", {h1, item_row("o1"), kv_row(0, 1), h0, item_row("o2")},
         {"clear 1", "item o1", "kv 0 k0=v"}},
        {"a batch of 0", {h1, item_row("o1"), kv_row(0, 0)}, {"clear 1", "item o1"}},
        {"a batch of 8", {h1, item_row("o1"), kv_row(0, 8)}, {"clear 1", "item o1"}},
        {"section 2", {h1, item_row("o1"), kv_row(2, 1)}, {"clear 1", "item o1"}},
        {"pairs before an item", {h1, kv_row(0, 1)}, {"clear 1"}},
        {"a row before the data header", {item_row("o1"), h1}, {}},
        {"an object before its header", {h1, object_row("o1", 1)}, {"clear 1"}},
        {"an item after the objects header", {h1, oh, item_row("o1")}, {"clear 1", "masks"}},
        {"an object id over 47 bytes", {h1, oh, object_row(std::string(48, 'x'), 1)}, {"clear 1", "masks"}},
        {"a layout of 2", {{CELL_DETAILS_ROW_DATA_HEADER, 2}}, {}},
        {"an unknown row type", {h1, {5}}, {"clear 1"}},
        {"a cut pair", {h1, item_row("o1"), kv_row(0, 2, 1)}, {"clear 1", "item o1", "kv 0 k0=v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_panel.clear();
        details(c.rows);
        EXPECT_EQ(g_panel, c.want);
    }
}

// Two limits that behave differently. Surplus pairs are read and dropped, and the stream goes on
// to its end. A surplus record breaks the stream like a row out of order, so the panel is not
// marked as loaded.
TEST_F(RemoteCellDetails, RecordsStopAt128PairsAt512ASectionAndAnotherCellsAnswerIsDropped)
{
    become_participant();
    std::vector<std::vector<uint8_t>> rows = {{CELL_DETAILS_ROW_DATA_HEADER, 0}, item_row("o")};
    // 74 rows of 7 pairs are 518, six more than a section takes. The limit falls inside the last
    // row, whose remaining pairs must still be read for the next row to be found.
    for (int i = 0; i < 74; i++) rows.push_back(kv_row(0, 7));  // 518 pairs
    rows.push_back(kv_row(1, 3));
    details(rows);
    auto count = [](const char* prefix) {
        return std::count_if(g_panel.begin(), g_panel.end(),
                             [prefix](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("kv 0 "), 512) << "the rest read and dropped";
    EXPECT_EQ(count("kv 1 "), 3) << "each section counts its own";
    EXPECT_EQ(count("loaded"), 1);

    g_panel.clear();
    rows = {{CELL_DETAILS_ROW_DATA_HEADER, 0}};
    for (int i = 0; i < 129; i++) rows.push_back(item_row("o"));
    details(rows);
    EXPECT_EQ(count("item "), 128);
    EXPECT_EQ(count("loaded"), 0) << "the 129th record ended the filling";

    // Another cell, or another map: dropped at BEGIN.
    for (auto echo : {details_params(a, 11, 23, "r", "c"),
                      details_params("00000000-0000-4000-8000-0000000000ee", 11, 22, "r", "c")}) {
        g_panel.clear();
        details({{CELL_DETAILS_ROW_DATA_HEADER, 0}, item_row("o")}, echo);
        EXPECT_TRUE(g_panel.empty());
        // A fresh reader over the same echo, because begin has already moved through its own.
        NetRb e;
        net_rb_init(&e, echo.data(), echo.size());
        cell_details_query_error(NET_QUERY_STATUS_REFUSED, &e);
        EXPECT_TRUE(g_panel.empty()) << "a refusal of another cell";
    }
    // A refusal of the shown cell empties the panel and marks it loaded.
    std::vector<uint8_t> mine = details_params(a, 11, 22, "r", "c");
    NetRb e;
    net_rb_init(&e, mine.data(), mine.size());
    cell_details_query_error(NET_QUERY_STATUS_REFUSED, &e);
    // The same calls as for an answer without rows: the panel stops waiting and shows an empty
    // cell.
    EXPECT_EQ(g_panel, (std::vector<std::string>{"clear 0", "loaded", "resolve"}));
}

// A participant whose staged deletions move its rows up: its cell is found where its own view
// places the labels, not at the host's indexes.
TEST_F(RemoteCellDetails, ObjectMasksAreTakenWhereTheParticipantsViewPlacesTheCell)
{
    DiagonalCell d;
    ASSERT_TRUE(open_diagonal_cell(&d));
    std::string rl = d.rl, cl = d.cl;
    uint64_t rh = d.rh, ch = d.ch;
    MapViewRecord* rec = new MapViewRecord();
    net_host_build_view_from_map(get_current_map(), rec);
    rec->sequence = 1;
    // Removing L0000 and L0001 moves L0003 from index 3 to index 1. The columns are untouched, so
    // the cell is (1, 3) for the participant and (3, 3) for the host.
    snprintf(rec->row_delete_values[0], sizeof rec->row_delete_values[0], "L0000");
    snprintf(rec->row_delete_values[1], sizeof rec->row_delete_values[1], "L0001");
    rec->row_delete_count = 2;
    net_host_apply_client_view(7, rec);
    delete rec;

    Arena arena = {};
    HostViewState view;
    host_view_state_for(&view, ctx, get_current_map(), 7);
    // Axes are numbered 0 for rows and 1 for columns in this call, unlike the 1 and 2 of
    // get_label_with_index. The result is an index in the view of connection 7, or -1 for a hash
    // that no label there has.
    EXPECT_EQ(cells_resolve_label_index(ctx, ws.c_str(), get_current_map(), &view, 7, 0, rh, &arena), 1);
    EXPECT_EQ(cells_resolve_label_index(ctx, ws.c_str(), get_current_map(), &view, 7, 1, ch, &arena), 3);
    EXPECT_EQ(cells_resolve_label_index(ctx, ws.c_str(), get_current_map(), &view, 7, 0, 12345, &arena), -1);
    DbCellsRangeOut objs = {};
    bool no_legend = false;
    ASSERT_EQ(cells_query_cell_object_masks(ctx, ws.c_str(), a.c_str(), get_current_map(), &view, 7, 1, 3, &arena, &objs,
                                            &no_legend),
              0);
    // An empty expected list would equal an empty answer and prove nothing.
    ASSERT_GE(objs.count, 1u);
    std::vector<std::string> want;
    for (uint64_t i = 0; i < objs.count; i++)
        want.push_back(std::string("mask ") + objs.cells[i].object_id + " " + std::to_string(objs.cells[i].rule_mask));
    arena_free(&arena);

    ASSERT_EQ(serve_into_frames(CELL_QUERY_CELL_DETAILS, details_params(a, rh, ch, rl, cl), 6, cell_details_query_serve),
              NET_QUERY_STATUS_OK);
    // The view of connection 7 must stay until the answer has been served from it, and is taken
    // away before this process changes its role.
    host_client_views_remove_conn(7);
    become_participant();
    g_shown[0] = rh;
    g_shown[1] = ch;
    net_query_testing_set_last_sent(CELL_QUERY_CELL_DETAILS, 6);
    deliver();
    std::vector<std::string> got;
    for (const std::string& s : g_panel)
        if (s.rfind("mask ", 0) == 0) got.push_back(s);
    EXPECT_EQ(got, want);
}

// ---- Two instances: the host is a child process (this binary again) with the map on a real
// database; this process joins it on 127.0.0.1 with the program's own session and query layer.

namespace {

int g_details_done, g_details_refused, g_sets_done;

// Runs the real end first and counts afterwards, so a test that waits for the count finds the
// panel already filled.
void counted_details_end(uint32_t total)
{
    cell_details_query_end(total);
    g_details_done++;
}
void counted_details_error(uint8_t status, NetRb* echo)
{
    cell_details_query_error(status, echo);
    g_details_refused++;
}
// Only counts: the cells of a set are installed as their rows are read, so nothing is left to do
// at the end.
void counted_set_end(uint32_t) { g_sets_done++; }

// Only the query frames reach this participant's operations: what else a host sends on joining
// (its workspaces, states, maps) is for a whole program.
NetError query_frames_only(uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len)
{
    // Relies on the query messages having consecutive numbers from BEGIN to INVALIDATE. Other
    // messages are answered with NET_OK, since an error could cost the connection.
    if (kind < NET_MSG_QUERY_BEGIN || kind > NET_MSG_QUERY_INVALIDATE) return NET_OK;
    return (NetError)net_app_dispatch_message((int)net_state_role(), conn, kind, body, len);
}

std::string lines(const std::vector<std::string>& v)
{
    std::string t;
    for (const std::string& s : v) t += s + "\n";
    return t;
}

// The cells asked in the two-instance test: two diagonal ones and one without data.
const std::vector<std::pair<uint32_t, uint32_t>> kSetCells = {{3, 3}, {4, 4}, {5, 6}};

}  // namespace

class RemoteCellsTwoInstances : public RemoteCellDetails {
protected:
    void SetUp() override
    {
        RemoteCellDetails::SetUp();
        g_details_done = g_details_refused = g_sets_done = 0;
        net_fakes_remove();
        net_real_session_install();
    }
    void TearDown() override
    {
        net_host_stop();
        net_gns_testing_reset();
        net_app_hook_testing_replace(nullptr);
        g_net_hooks = {};
        net_testing_reset();
        net_fakes_install(NET_ROLE_NONE);
        RemoteCellDetails::TearDown();
    }
    template <typename Pred>
    bool pump(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        // Keeps the session running until the condition holds or the time is over, and returns
        // whether it held. Messages are handled in here, so what a test changes between a send and
        // the next pump is in force before the answer is read.
        return net_session_pump_until({}, pred, ms);
    }
    // The resident cells (those among kSetCells alone, or all) as "row,col mask state" lines.
    std::string set_cells_text(bool asked_only)
    {
        std::string t;
        for (const auto& [key, v] : resident()) {
            // Upper half of the key is the row, lower half the column. resident() is ordered by
            // key, so host and participant list equal cells in the same order and the texts can be
            // compared directly.
            uint32_t r = (uint32_t)((uint64_t)key >> 32), c = (uint32_t)key;
            if (asked_only && std::find(kSetCells.begin(), kSetCells.end(), std::make_pair(r, c)) == kSetCells.end())
                continue;
            t += std::to_string(r) + "," + std::to_string(c) + " " + std::to_string(v.first) + " " +
                 std::to_string(v.second) + "\n";
        }
        return t;
    }
};

// The host: writes its map, the diagonal cell (3, 3) with the panel a local instance shows for
// it and its local window's cells, then answers until "done"; drops its database between "nodb"
// and "db" so that its answers are refusals.
TEST_F(RemoteCellsTwoInstances, NetPeerChildHost)
{
    // The variable is set by the parent that starts this binary again. In an ordinary run of the
    // tests it is missing and the host part is skipped.
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    cells_register_query_kinds();
    DiagonalCell d;
    ASSERT_TRUE(open_diagonal_cell(&d));
    net_peer_proc_write("panel", lines(local_panel(d)));
    frame_update_cells(ctx, 0, 40, 0, 10);
    net_peer_proc_write("window", set_cells_text(true));
    lazy_cell_buffer_init(&ctx->cells);
    // One value per line, in the order the parent reads them: map, row label, column label, row
    // hash, column hash.
    net_peer_proc_write("cell", lines({a, d.rl, d.cl, std::to_string(d.rh), std::to_string(d.ch)}));
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    // Written last. A parent that has the join code can count on the panel, window and cell files
    // being there.
    net_peer_proc_write("code", net_join_code());
    Db* db = ctx->db;
    ASSERT_TRUE(pump([&] {
        // The nodb signal can still be seen after db has been given, so both are tested; otherwise
        // the database would be dropped again in the next round. Each change is confirmed by a
        // file, so the parent knows when it may ask.
        if (ctx->db && net_peer_proc_wait("nodb", 0) && !net_peer_proc_wait("db", 0)) {
            ctx->db = nullptr;
            net_peer_proc_write("nodb-set", "");
        }
        if (!ctx->db && net_peer_proc_wait("db", 0)) {
            ctx->db = db;
            net_peer_proc_write("db-set", "");
        }
        return net_peer_proc_wait("done", 0);
    }, NET_PEER_PROC_WAIT_MS));
    ctx->db = db;
    // Gives the participant up to two seconds to leave. The result is not checked, since a slow
    // departure is no failure.
    pump([] { return net_host_joined_peer_count() == 0; }, 2000);
}

TEST_F(RemoteCellsTwoInstances, CellDetailsAndCellSetsComeFromTheHostProcessForTheShownCellAndMapOnly)
{
    TempDir dir;
    NetPeerProc host;
    host.start("RemoteCellsTwoInstances.NetPeerChildHost", "host", net_peer_proc_folder(dir.path(), "host"));
    std::string code = host.wait_file("code", NET_PEER_PROC_WAIT_MS);
    ASSERT_EQ(code.size(), 18u);
    std::vector<std::string> cell;
    std::stringstream cs(host.wait_file("cell"));
    for (std::string s; std::getline(cs, s);) cell.push_back(s);
    ASSERT_EQ(cell.size(), 5u);
    const std::string &host_map = cell[0], &rl = cell[1], &cl = cell[2];
    uint64_t rh = std::stoull(cell[3]), ch = std::stoull(cell[4]);
    const std::string want_panel = host.wait_file("panel"), want_window = host.wait_file("window");
    // The newline in front makes sure that a line begins with "mask ", so the cell has at least
    // one object to compare.
    ASSERT_NE(want_panel.find("\nmask "), std::string::npos) << want_panel;
    ASSERT_EQ(std::count(want_window.begin(), want_window.end(), '\n'), 2) << want_window;

    // The program's own operations, with end and error wrapped by the counters. Static because the
    // registration is given its address and the teardown still runs after this body has ended.
    static const NetQueryKind details = {"cell_details",         1, cell_details_query_serve, cell_details_query_begin,
                                         cell_details_query_rows, counted_details_end, counted_details_error, nullptr};
    static const NetQueryKind sets = {"cell_set",          0, cell_set_query_serve, cell_set_query_begin,
                                      cell_set_query_rows, counted_set_end, nullptr, cell_set_query_invalidate};
    net_query_register(CELL_QUERY_CELL_DETAILS, &details);
    net_query_register(CELL_QUERY_CELL_SET, &sets);
    static NetAppHook hook = *net_recording_hook();
    // A copy of the recording hook whose message handler lets only query frames through. The
    // host's workspace and map messages are dropped, so the workspace flag and the map id are set
    // by hand after joining.
    hook.on_message = query_frames_only;
    net_app_hook_testing_replace(&hook);
    char err[128];
    ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(pump([] { return net_client_is_joined(); }));
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_map_id, host_map.c_str());
    ctx->style.text_size = 12.0f;

    // The shown cell's details: the host's records and object masks, as its own panel shows them.
    g_shown[0] = rh;
    g_shown[1] = ch;
    ASSERT_TRUE(cell_details_query_send(host_map.c_str(), rh, ch, rl.c_str(), cl.c_str()));
    ASSERT_TRUE(pump([] { return g_details_done == 1; }));
    EXPECT_EQ(lines(g_panel), want_panel);

    // The panel moved to another cell, or the participant to another map, before the answer came:
    // the answer is dropped.
    g_panel.clear();
    ASSERT_TRUE(cell_details_query_send(host_map.c_str(), rh, ch, rl.c_str(), cl.c_str()));
    // The answer can be handled only inside pump, so this change comes before it however fast the
    // host is. The stream still runs to its end, and the counter shows that it arrived and was
    // dropped.
    g_shown[1] = ch + 1;
    ASSERT_TRUE(pump([] { return g_details_done == 2; }));
    EXPECT_EQ(lines(g_panel), "") << "another cell";
    g_shown[1] = ch;
    ASSERT_TRUE(cell_details_query_send(host_map.c_str(), rh, ch, rl.c_str(), cl.c_str()));
    uuid_set(ctx->current_map_id, a.c_str());
    ASSERT_TRUE(pump([] { return g_details_done == 3; }));
    EXPECT_EQ(lines(g_panel), "") << "another map";
    uuid_set(ctx->current_map_id, host_map.c_str());

    // A host without its database refuses: the shown cell's panel is emptied and loaded.
    host.signal("nodb");
    // Without waiting for this confirmation the request could reach the host while it still has
    // its database, and be answered normally.
    ASSERT_EQ(host.wait_file("nodb-set"), "");
    ASSERT_TRUE(cell_details_query_send(host_map.c_str(), rh, ch, rl.c_str(), cl.c_str()));
    ASSERT_TRUE(pump([] { return g_details_refused == 1; }));
    EXPECT_EQ(lines(g_panel), "clear 0\nloaded\nresolve\n");
    // Still 3: a refusal goes to the error operation and does not also call the end.
    EXPECT_EQ(g_details_done, 3);
    host.signal("db");
    ASSERT_EQ(host.wait_file("db-set"), "");

    // A cell set installs the cells the host's local window holds, masks and states alike.
    std::vector<uint8_t> set = cell_set_params(host_map, kSetCells);
    ASSERT_NE(net_query_client_send(CELL_QUERY_CELL_SET, set.data(), (uint32_t)set.size()), 0u);
    ASSERT_TRUE(pump([] { return g_sets_done == 1; }));
    // Lists every cell held, not just those asked for, so an extra cell would show as an extra
    // line against the host's two.
    EXPECT_EQ(set_cells_text(false), want_window);
    // One answered after the participant went to another map installs nothing.
    set = cell_set_params(host_map, {{6, 6}});
    ASSERT_NE(net_query_client_send(CELL_QUERY_CELL_SET, set.data(), (uint32_t)set.size()), 0u);
    uuid_set(ctx->current_map_id, a.c_str());
    ASSERT_TRUE(pump([] { return g_sets_done == 2; }));
    EXPECT_EQ(cell_buffer_get(6, 6), nullptr);

    host.signal("done");
    net_client_disconnect();
    // The condition never holds, so this simply runs the session for 200 ms to let the disconnect
    // reach the host.
    pump([] { return false; }, 200);
    // The child exits with 0 only if its own checks passed, so a failure on the host's side also
    // fails this test.
    EXPECT_EQ(host.wait_exit(), 0);
}
