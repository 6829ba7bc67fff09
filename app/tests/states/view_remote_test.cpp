// ctest-labels: remotequeries views
// A participant's column statistics asked of the host (query kinds 0 column_range and 1
// column_histogram): the host's one-row answer from a real database, its refusals, and what the
// participant hands the timeline's caches for a whole answer, a malformed one and an error.
#include "states/view.h"

#include "collab/net_query.h"
#include "mapview/ui_timeline.h"
#include "storage/db_query_column_histogram.h"
#include "storage/db_query_column_range.h"
#include "support/remote_query_fixture.h"
#include "support/remote_query_raw_host.h"

#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Builds the parameters of a column query, which also serve as the echo of its answer: a length
// byte, the asset id, a length byte, the column name, then the type. Asset "ab", column "c", type
// 1 gives {2, 'a', 'b', 1, 'c', 1}. A length is cast to one byte, so texts must stay within 255
// bytes.
std::vector<uint8_t> column_params(const std::string& asset, const std::string& column, uint8_t type)
{
    std::vector<uint8_t> p = {(uint8_t)asset.size()};
    p.insert(p.end(), asset.begin(), asset.end());
    p.push_back((uint8_t)column.size());
    p.insert(p.end(), column.begin(), column.end());
    p.push_back(type);
    return p;
}

// Scans the histogram cache by index, as the range cache's find does by name. Comparing through
// std::string compares the characters, not the pointers. A miss gives nullptr, which callers must
// check before they read the entry.
const TimelineHistEntry* hist_find(const std::string& asset, const std::string& column)
{
    for (uint32_t i = 0; i < ui_timeline_hist_count(); i++) {
        const TimelineHistEntry* e = ui_timeline_hist_at(i);
        if (asset == e->asset_id && column == e->column) return e;
    }
    return nullptr;
}

// A histogram row with no counts: largest 0, 50 bins of 0.
std::vector<uint8_t> histogram_row_zero()
{
    std::vector<uint8_t> r(4 + 2 + 50 * 4, 0);
    // The bin count is two bytes, low byte first, so 50 goes into byte 4 and byte 5 stays 0. The
    // whole row is 4 + 2 + 200 = 206 bytes.
    r[4] = 50;
    return r;
}

// Fixture for both column query kinds. Set-up registers the query kinds and the timeline hooks
// before anything is delivered, then adds one file whose columns the tests ask about. A test
// either lets the host's serve function fill frames() or writes the answer itself, then calls
// deliver() and reads the timeline caches.
class ColumnQueries : public RemoteQueryTest {
protected:
    void SetUp() override
    {
        RemoteQueryTest::SetUp();
        view_register_query_kinds();
        ui_timeline_register_hooks();
        // The caches are process-wide, so an entry left by an earlier test could satisfy a lookup
        // here. They are cleared on the way out as well.
        ui_timeline_caches_clear();
        std::string csv = "key,amount,due,name\n";
        // The fourth amount is empty, so the statistics must cope with a row that has no value; i
        // = 3 writes "k3,,2024-01-04,n3".
        const char* amounts[] = {"2", "5", "9", "", "7.5", "3"};
        for (int i = 0; i < 6; i++)
            csv += "k" + std::to_string(i) + "," + amounts[i] + ",2024-01-0" + std::to_string(i + 1) + ",n" +
                   std::to_string(i) + "\n";
        // The declared types match the codes the tests send: 1 for amount, 2 for due. The name
        // column is not listed and is asked for as type 0.
        file = add_csv("stats.csv", csv, "amount:1 due:2");
    }
    void TearDown() override
    {
        ui_timeline_caches_clear();
        RemoteQueryTest::TearDown();
    }
    // A QUERY_BEGIN carrying an error status and the echo, as the host sends for a refusal.
    static void deliver_error(uint8_t kind, uint32_t seq, uint8_t status, const std::vector<uint8_t>& echo)
    {
        std::vector<uint8_t> f = {NET_MSG_QUERY_BEGIN, kind};
        // The sequence travels low byte first: 5 becomes 5, 0, 0, 0.
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(seq >> (8 * i)));
        f.push_back(status);
        // The echo's length takes two bytes, low byte first, unlike the single length bytes inside
        // the echo.
        f.push_back((uint8_t)echo.size());
        f.push_back((uint8_t)(echo.size() >> 8));
        f.insert(f.end(), echo.begin(), echo.end());
        frames().push_back(f);
        deliver();
    }
    // An answer whose rows the test chooses, streamed as the host streams one.
    static void deliver_rows(uint8_t kind, uint32_t seq, const std::vector<uint8_t>& echo,
                             const std::vector<std::vector<uint8_t>>& rows)
    {
        NetQueryEmit* out = net_query_emit_open(7, kind, seq, echo.data(), (uint32_t)echo.size(), capture, nullptr);
        // The emitter is expected to take malformed rows too, so that it is the participant's
        // reader that judges them. With an empty list the answer is just opened and closed, which
        // is the "no row" case.
        for (const std::vector<uint8_t>& r : rows) EXPECT_TRUE(net_query_emit_row(out, r.data(), (uint32_t)r.size()));
        net_query_emit_close(out);
        deliver();
    }
    std::string file;
};

// The expected values come from calling the database functions directly on the same file. The same
// question then goes through serve, frames and delivery, and the cache entry must hold the same
// texts and counts.
TEST_F(ColumnQueries, RangeAndHistogramAnswersEqualTheHostsOwnStatistics)
{
    for (const char* column : {"amount", "due"}) {
        SCOPED_TRACE(column);
        uint8_t type = strcmp(column, "amount") == 0 ? 1 : 2;
        char lo[32] = {}, hi[32] = {};
        ASSERT_EQ(db_get_column_range(ctx->db, file.c_str(), column, type, lo, sizeof lo, hi, sizeof hi), 0);
        uint32_t counts[DB_COLUMN_HISTOGRAM_BINS] = {}, largest = 0;
        ASSERT_EQ(db_get_column_histogram(ctx->db, file.c_str(), column, type, DB_COLUMN_HISTOGRAM_BINS, counts, &largest),
                  0);
        // Guards the comparison below: were both sides empty, the texts would match without
        // proving anything.
        ASSERT_NE(lo[0], 0) << "the fixture's column has values";

        std::vector<uint8_t> p = column_params(file, column, type);
        EXPECT_EQ(serve_into_frames(COLUMN_QUERY_RANGE, p, 3, column_range_query_serve), NET_QUERY_STATUS_OK);
        deliver();
        EXPECT_EQ(serve_into_frames(COLUMN_QUERY_HISTOGRAM, p, 4, column_histogram_query_serve), NET_QUERY_STATUS_OK);
        deliver();

        const TimelineRangeEntry* r = ui_timeline_range_find(file.c_str(), column);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, UI_TIMELINE_STATUS_ANSWERED);
        EXPECT_STREQ(r->min, lo);
        EXPECT_STREQ(r->max, hi);
        EXPECT_EQ(r->column_type, type);
        const TimelineHistEntry* h = hist_find(file, column);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->status, UI_TIMELINE_STATUS_ANSWERED);
        // Copied into vectors so that the 50 counts are compared by content; comparing the arrays
        // themselves would compare addresses.
        EXPECT_EQ(std::vector<uint32_t>(h->counts, h->counts + 50), std::vector<uint32_t>(counts, counts + 50));
        // Despite its name, total holds the largest bin's count, not the sum over the bins.
        // Whoever scales by it relies on that.
        EXPECT_EQ(h->total, (int32_t)largest);
    }
}

TEST_F(ColumnQueries, TheHostRefusesBadParamsAndAnswersAFailedQueryEmpty)
{
    // Parameters that do not read, and no database, are refused with status 8.
    std::string long_id(64, 'a');
    // The length byte reads 64 and 64 characters follow, so the framing is sound; the id is
    // refused for its size.
    EXPECT_EQ(serve_into_frames(COLUMN_QUERY_RANGE, column_params(long_id, "amount", 1), 1, column_range_query_serve),
              NET_QUERY_STATUS_REFUSED);
    // Drops the refusal's frames, so that the next deliver() does not hand them to the caches
    // along with a later answer.
    frames().clear();
    // The length byte promises three characters and one follows.
    EXPECT_EQ(serve_into_frames(COLUMN_QUERY_HISTOGRAM, {3, 'a'}, 2, column_histogram_query_serve),
              NET_QUERY_STATUS_REFUSED);
    frames().clear();
    Db* db = ctx->db;
    // The handle is set aside, not closed, and must be put back before the text column queries
    // below, which need the database.
    ctx->db = nullptr;
    EXPECT_EQ(serve_into_frames(COLUMN_QUERY_RANGE, column_params(file, "amount", 1), 3, column_range_query_serve),
              NET_QUERY_STATUS_REFUSED);
    frames().clear();
    ctx->db = db;

    // A text column has no range: the answer is one row of two empty texts, not a failure.
    EXPECT_EQ(serve_into_frames(COLUMN_QUERY_RANGE, column_params(file, "name", 0), 4, column_range_query_serve),
              NET_QUERY_STATUS_OK);
    deliver();
    const TimelineRangeEntry* r = ui_timeline_range_find(file.c_str(), "name");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, UI_TIMELINE_STATUS_ANSWERED);
    EXPECT_STREQ(r->min, "");
    EXPECT_STREQ(r->max, "");
    EXPECT_EQ(serve_into_frames(COLUMN_QUERY_HISTOGRAM, column_params(file, "name", 0), 5, column_histogram_query_serve),
              NET_QUERY_STATUS_OK);
    deliver();
    const TimelineHistEntry* h = hist_find(file, "name");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status, UI_TIMELINE_STATUS_ANSWERED);
    // Nothing was counted, so the largest bin is 0; the entry still says answered, which keeps "no
    // values" apart from "failed".
    EXPECT_EQ(h->total, 0);
}

// One range answer row: two texts, each behind a length byte. ("1", "9") gives {1, '1', 1, '9'},
// and two empty texts give {0, 0}.
std::vector<uint8_t> range_row(const std::string& lo, const std::string& hi)
{
    std::vector<uint8_t> r = {(uint8_t)lo.size()};
    r.insert(r.end(), lo.begin(), lo.end());
    r.push_back((uint8_t)hi.size());
    r.insert(r.end(), hi.begin(), hi.end());
    return r;
}

// One histogram answer row: largest, bin count, then the counts, low byte first. The body holds 50
// counts whatever bins says, so passing 49 makes a row whose header contradicts its length.
std::vector<uint8_t> histogram_row(uint16_t bins, uint32_t largest)
{
    std::vector<uint8_t> r;
    auto u32 = [&r](uint32_t v) {
        for (int i = 0; i < 4; i++) r.push_back((uint8_t)(v >> (8 * i)));
    };
    u32(largest);
    r.push_back((uint8_t)bins);
    r.push_back((uint8_t)(bins >> 8));
    // Bin 3 alone carries the largest count and the others 1, so a reader that shifted the bins
    // would be caught at counts[3].
    for (uint16_t i = 0; i < 50; i++) u32(i == 3 ? largest : 1);
    return r;
}

// Asks malformed and odd questions over a running link, for both kinds in turn. A refusal must be
// an answer with a status, not a disconnect, so the test ends with a good question on the same
// link.
TEST_F(ColumnQueries, AHostilePeersColumnRequestsAreRefusedOnTheLinkAndItStaysUp)
{
    RawQueryHost host;
    host.start();
    std::vector<uint8_t> good = column_params(file, "amount", 1);
    // The type is the last byte of the parameters, so dropping one byte removes exactly it.
    std::vector<uint8_t> no_type(good.begin(), good.end() - 1);
    // Keeps the length byte and nine characters of the asset id.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 10);
    const std::vector<RawQueryHost::Case> cases = {
        {"no params", {}, NET_QUERY_STATUS_REFUSED},
        {"cut inside the asset id", cut, NET_QUERY_STATUS_REFUSED},
        {"no column type", no_type, NET_QUERY_STATUS_REFUSED},
        {"a length past the params", {255, 'a', 'b'}, NET_QUERY_STATUS_REFUSED},
        {"a 64-byte asset id", column_params(std::string(64, 'a'), "amount", 1), NET_QUERY_STATUS_REFUSED},
        {"a 255-byte asset id", column_params(std::string(255, 'a'), "amount", 1), NET_QUERY_STATUS_REFUSED},
        {"a 255-byte column", column_params(file, std::string(255, 'c'), 1), NET_QUERY_STATUS_REFUSED},
        // Well-formed but naming nothing the database has: an answer of empty statistics.
        {"an unknown column type", column_params(file, "amount", 9), NET_QUERY_STATUS_OK},
        {"a column name with a quote and SQL", column_params(file, "amount\" FROM x; --", 1), NET_QUERY_STATUS_OK},
        {"an asset id that is no file", column_params("../../etc/passwd", "amount", 1), NET_QUERY_STATUS_OK},
    };
    // One counter runs through both kinds and is stepped once more for the final question, so that
    // question does not reuse the last number.
    uint32_t seq = 0;
    for (uint8_t kind : {(uint8_t)COLUMN_QUERY_RANGE, (uint8_t)COLUMN_QUERY_HISTOGRAM}) {
        SCOPED_TRACE(kind == COLUMN_QUERY_RANGE ? "range" : "histogram");
        std::vector<std::vector<uint8_t>> rows = host.ask_each(kind, cases, &seq);
        // An answer is one row of empty statistics: two empty texts, or 50 zero bins.
        std::vector<uint8_t> empty = kind == COLUMN_QUERY_RANGE ? std::vector<uint8_t>{0, 0} : histogram_row_zero();
        // Rows are compared just for the answered cases; a refusal has no statistics to compare.
        for (size_t i = 0; i < cases.size(); i++)
            if (cases[i].status == NET_QUERY_STATUS_OK) {
                EXPECT_EQ(rows[i], empty) << cases[i].name;
            }
    }
    EXPECT_TRUE(host.linked()) << "no request cut the link";

    // The same link then gets the column's statistics as the host's database has them.
    char lo[32] = {}, hi[32] = {};
    ASSERT_EQ(db_get_column_range(ctx->db, file.c_str(), "amount", 1, lo, sizeof lo, hi, sizeof hi), 0);
    std::vector<NetFrame> got = host.ask(COLUMN_QUERY_RANGE, ++seq, good);
    EXPECT_EQ(RawQueryHost::status(got), NET_QUERY_STATUS_OK);
    EXPECT_EQ(RawQueryHost::rows(got), range_row(lo, hi));
    host.stop();
}

// Feeds hand-made answers to the participant. An answer counts when it has exactly one row of the
// right shape; otherwise the column must be marked failed, not left without an entry, so the
// timeline can tell that the question is over.
TEST_F(ColumnQueries, AnAnswerWithoutItsOneGoodRowReachesTheTimelineAsAFailure)
{
    struct Case {
        const char* name;
        uint8_t kind;
        std::vector<std::vector<uint8_t>> rows;
        int32_t want_status;
    };
    const Case cases[] = {
        {"range, one row", COLUMN_QUERY_RANGE, {range_row("1", "9")}, UI_TIMELINE_STATUS_ANSWERED},
        {"range, two rows in the chunk", COLUMN_QUERY_RANGE, {range_row("1", "9"), range_row("2", "8")},
         UI_TIMELINE_STATUS_FAILED},
        {"range, a 32-byte minimum", COLUMN_QUERY_RANGE, {range_row(std::string(32, '1'), "9")},
         UI_TIMELINE_STATUS_FAILED},
        {"range, no row", COLUMN_QUERY_RANGE, {}, UI_TIMELINE_STATUS_FAILED},
        {"histogram, 50 bins", COLUMN_QUERY_HISTOGRAM, {histogram_row(50, 12)}, UI_TIMELINE_STATUS_ANSWERED},
        {"histogram, 49 bins", COLUMN_QUERY_HISTOGRAM, {histogram_row(49, 12)}, UI_TIMELINE_STATUS_FAILED},
        {"histogram, a cut row", COLUMN_QUERY_HISTOGRAM,
         {[] {
             std::vector<uint8_t> r = histogram_row(50, 12);
             // Cuts the 206-byte row to 100 bytes: the header still promises 50 bins, but the
             // counts break off after 23 and a half.
             r.resize(100);
             return r;
         }()},
         UI_TIMELINE_STATUS_FAILED},
    };
    uint32_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, since the last check of the loop counts exactly one entry across
        // both caches.
        ui_timeline_caches_clear();
        std::string column = std::string("col ") + c.name;
        // The lookups below cut the name at 63 characters in the same way; the echo and the lookup
        // must agree or the entry is not found.
        deliver_rows(c.kind, ++seq, column_params(file, column.substr(0, 63), 1), c.rows);
        int32_t status = -1;
        if (c.kind == COLUMN_QUERY_RANGE) {
            const TimelineRangeEntry* r = ui_timeline_range_find(file.c_str(), column.substr(0, 63).c_str());
            ASSERT_NE(r, nullptr);
            status = r->status;
            if (status == UI_TIMELINE_STATUS_ANSWERED) {
                EXPECT_STREQ(r->max, "9");
            }
        } else {
            const TimelineHistEntry* h = hist_find(file, column.substr(0, 63));
            ASSERT_NE(h, nullptr);
            status = h->status;
            if (status == UI_TIMELINE_STATUS_ANSWERED) {
                EXPECT_EQ(h->total, 12);
                EXPECT_EQ(h->counts[3], 12u);
            }
        }
        EXPECT_EQ(status, c.want_status);
        EXPECT_EQ(ui_timeline_range_count() + ui_timeline_hist_count(), 1u) << "one answer, one entry";
    }
}

// A refusal has no row, so the participant learns which column it concerns from the echo alone.
TEST_F(ColumnQueries, AnErrorIsReportedUnderItsEchoAndAnUnreadableEchoReportsNothing)
{
    deliver_error(COLUMN_QUERY_RANGE, 5, NET_QUERY_STATUS_REFUSED, column_params(file, "amount", 1));
    deliver_error(COLUMN_QUERY_HISTOGRAM, 6, NET_QUERY_STATUS_REFUSED, column_params(file, "due", 2));
    const TimelineRangeEntry* r = ui_timeline_range_find(file.c_str(), "amount");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, UI_TIMELINE_STATUS_FAILED);
    const TimelineHistEntry* h = hist_find(file, "due");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status, UI_TIMELINE_STATUS_FAILED);
    // The type, too, is taken from the echo.
    EXPECT_EQ(h->column_type, 2);

    // Without a readable echo the participant cannot tell which column failed.
    ui_timeline_caches_clear();
    deliver_error(COLUMN_QUERY_RANGE, 7, NET_QUERY_STATUS_REFUSED, {40, 'x'});
    // The histogram row itself is good, but its echo promises 40 characters and holds one, so the
    // answer has no column to be stored under and is dropped.
    deliver_rows(COLUMN_QUERY_HISTOGRAM, 8, {40, 'x'}, {histogram_row(50, 1)});
    EXPECT_EQ(ui_timeline_range_count(), 0u);
    EXPECT_EQ(ui_timeline_hist_count(), 0u);
}

}  // namespace
