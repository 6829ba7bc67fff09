// ctest-labels: remotequeries sortfilter
// A participant's filter values asked of the host (query kind 2, latest-only): the host's answer
// from a real database under the view of the map the participant shows, its refusals, and the
// list the participant makes of it.
#include "states/sort_filter.h"

#include "collab/net_query.h"
#include "states/view.h"
#include "support/remote_query_fixture.h"
#include "support/remote_query_raw_host.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> values_params(const std::string& asset, const char* attribute, uint8_t is_column, uint8_t depend)
{
    std::vector<uint8_t> p;
    for (const std::string& t : {asset, std::string(attribute), std::string("key")}) {
        p.push_back((uint8_t)t.size());
        p.insert(p.end(), t.begin(), t.end());
    }
    p.push_back(is_column);
    p.push_back(depend);
    return p;
}

// The str8 values of captured ROWS frames, in order.
std::vector<std::string> rows_of(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& f : frames) {
        if (f[0] != NET_MSG_QUERY_ROWS) continue;
        size_t at = 1 + NET_QUERY_CHUNK_HEADER - 1;
        while (at < f.size()) {
            size_t n = f[at];
            out.emplace_back((const char*)&f[at + 1], n);
            at += 1 + n;
        }
    }
    return out;
}

class FilterValuesRemote : public RemoteQueryTest {
protected:
    void SetUp() override
    {
        RemoteQueryTest::SetUp();
        sort_filter_testing_reset();
        sort_filter_register_query_kinds();
        std::string csv = "key,region,size\n";
        const char* regions[] = {"North", "South", "", "   ", "\xC2\xA0", "East", "West"};
        const char* sizes[] = {"big", "small", "big", "big", "small", "big", "small"};
        for (int i = 0; i < 7; i++) csv += "k" + std::to_string(i) + "," + regions[i] + "," + sizes[i] + "\n";
        csv += "k7," + long_value + ",big\n";
        file = add_csv("regions.csv", csv);
        Map* m = new_keyed_map(file, "region", file, "size");
        ASSERT_NE(m, nullptr);
        b = m->id;
    }
    void TearDown() override
    {
        host_client_views_remove_conn(7);
        sort_filter_testing_reset();
        RemoteQueryTest::TearDown();
    }
    // Connection 7's view of `map_id` keeps the rows whose size is `size` (none: no filter).
    static void participant_view(const std::string& map_id, const std::string& asset, const char* size, uint32_t seq)
    {
        static MapViewRecord v;
        memset(&v, 0, sizeof v);
        snprintf(v.map_id, sizeof v.map_id, "%s", map_id.c_str());
        v.sequence = seq;
        if (size) {
            snprintf(v.value_filters[0].asset_id, sizeof v.value_filters[0].asset_id, "%s", asset.c_str());
            snprintf(v.value_filters[0].name, sizeof v.value_filters[0].name, "size");
            snprintf(v.value_filters[0].value, sizeof v.value_filters[0].value, "%s", size);
            v.value_filter_count = 1;
        }
        net_host_apply_client_view(7, &v);
    }
    std::vector<std::string> served(const std::vector<uint8_t>& params, uint32_t seq = 1)
    {
        EXPECT_EQ(serve_into_frames(FVP_QUERY_KIND, params, seq, filter_values_query_serve), NET_QUERY_STATUS_OK);
        std::vector<std::string> got = rows_of(frames());
        return got;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    const std::string long_value = std::string(300, 'L');
    std::string file, b;
};

TEST_F(FilterValuesRemote, TheParticipantsListComesWholeWithOneNoDataLast)
{
    // The participant asked (sequence 4 is its latest); the host answers, the list is made.
    net_query_testing_set_last_sent(FVP_QUERY_KIND, 4);
    fvp_list_edit()->loading = 1;
    std::vector<std::string> rows = served(values_params(file, "region", 0, 0), 4);
    // Every distinct value once, the 300-byte one left out and the ones after it kept.
    EXPECT_EQ(sorted(rows), sorted({"North", "South", "", "   ", "\xC2\xA0", "East", "West"}));
    deliver();
    const FvpList* l = fvp_list();
    std::vector<std::string> listed;
    for (int32_t i = 0; i < l->count; i++) listed.push_back(l->values[i]);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed.back(), "No Data") << "the three blank values make one entry, last";
    EXPECT_EQ(sorted({listed.begin(), listed.end() - 1}), sorted({"North", "South", "East", "West"}));
    EXPECT_EQ(l->loading, 0);

    // An older request's answer is not the list's any more.
    serve_into_frames(FVP_QUERY_KIND, values_params(file, "size", 0, 0), 3, filter_values_query_serve);
    deliver();
    EXPECT_EQ(fvp_list()->count, 5);
}

TEST_F(FilterValuesRemote, AnAnswerTheListIsNotWaitingForOrABeginRepeatedAddsNothing)
{
    net_query_testing_set_last_sent(FVP_QUERY_KIND, 4);
    serve_into_frames(FVP_QUERY_KIND, values_params(file, "region", 0, 0), 4, filter_values_query_serve);
    const std::vector<std::vector<uint8_t>> answer = frames();
    frames().clear();
    ASSERT_EQ(answer.size(), 3u) << "BEGIN, one chunk, END";
    auto listed = [] {
        std::vector<std::string> v;
        for (int32_t i = 0; i < fvp_list()->count; i++) v.push_back(fvp_list()->values[i]);
        return v;
    };
    // A host that repeats its BEGIN and rows mid-stream: the list is made once.
    fvp_list_edit()->loading = 1;
    frames() = {answer[0], answer[1], answer[0], answer[1], answer.back()};
    deliver();
    const std::vector<std::string> once = listed();
    ASSERT_EQ(once.size(), 5u);
    // The same answer again once the list is made, or arriving after a local list was made
    // (the participant went to its own map meanwhile): the list shown stays as it is.
    frames() = answer;
    deliver();
    EXPECT_EQ(listed(), once);
    FvpList* l = fvp_list_edit();
    l->count = 1;
    l->has_blank = 0;
    snprintf(l->values[0], FVP_VALUE_CAP, "Local");
    frames() = answer;
    deliver();
    EXPECT_EQ(listed(), std::vector<std::string>{"Local"});
    EXPECT_EQ(fvp_list()->loading, 0);
}

TEST_F(FilterValuesRemote, TheViewOfTheMapTheParticipantShowsNarrowsTheValues)
{
    std::vector<uint8_t> depend = values_params(file, "region", 0, 1);
    // Nothing open and no view message: no view filters.
    uuid_set(ctx->current_map_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(served(depend).size(), 7u);
    frames().clear();

    // The participant's latest view message is about map b, with a filter on size; the host
    // has another map open, whose view would filter nothing.
    uuid_set(ctx->current_map_id, a.c_str());
    participant_view(b, file, "small", 1);
    EXPECT_EQ(sorted(served(depend)), sorted({"South", "\xC2\xA0", "West"}));
    frames().clear();
    // Without depend the view does not narrow.
    EXPECT_EQ(served(values_params(file, "region", 0, 0)).size(), 7u);
    frames().clear();
    // A later view message of the same participant about another map moves the answer there.
    participant_view(a, file, nullptr, 1);
    EXPECT_EQ(served(depend).size(), 7u);
    frames().clear();
    participant_view(b, file, "big", 2);
    EXPECT_EQ(sorted(served(depend)), sorted({"North", "", "   ", "East"}));
}

TEST_F(FilterValuesRemote, ParamsThatDoNotReadOrNoDatabaseAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> params;
    };
    std::vector<uint8_t> cut = values_params(file, "region", 0, 0);
    cut.pop_back();
    const Case cases[] = {
        {"is_column 2", values_params(file, "region", 2, 0)},
        {"depend 2", values_params(file, "region", 0, 2)},
        {"cut short", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve_into_frames(FVP_QUERY_KIND, c.params, 1, filter_values_query_serve), NET_QUERY_STATUS_REFUSED);
        frames().clear();
    }
    Db* db = ctx->db;
    ctx->db = nullptr;
    EXPECT_EQ(serve_into_frames(FVP_QUERY_KIND, values_params(file, "region", 0, 0), 1, filter_values_query_serve),
              NET_QUERY_STATUS_REFUSED);
    frames().clear();
    ctx->db = db;
    // A query that fails (no such column) is an answer with no rows.
    EXPECT_TRUE(served(values_params(file, "nothing", 0, 0)).empty());
}


TEST_F(FilterValuesRemote, AHostilePeersValuesRequestsAreRefusedOnTheLinkAndItStaysUp)
{
    RawQueryHost host;
    host.start();
    std::vector<uint8_t> good = values_params(file, "region", 0, 0);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> long_asset = values_params(std::string(255, 'a'), "region", 0, 0);
    const std::vector<RawQueryHost::Case> cases = {
        {"no params", {}, NET_QUERY_STATUS_REFUSED},
        {"no depend byte", cut, NET_QUERY_STATUS_REFUSED},
        {"a length past the params", {255, 'a', 'b'}, NET_QUERY_STATUS_REFUSED},
        {"is_column 2", values_params(file, "region", 2, 0), NET_QUERY_STATUS_REFUSED},
        {"depend 255", values_params(file, "region", 0, 255), NET_QUERY_STATUS_REFUSED},
        // Read whole but naming no file or column of the host's: an answer without values.
        {"a 255-byte asset id", long_asset, NET_QUERY_STATUS_OK},
        {"an attribute with a quote and SQL", values_params(file, "region\" FROM x; --", 0, 0), NET_QUERY_STATUS_OK},
    };
    uint32_t seq = 0;
    for (const std::vector<uint8_t>& rows : host.ask_each(FVP_QUERY_KIND, cases, &seq)) EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(host.linked()) << "no request cut the link";

    // The same link then gets the values the host's own serve lists.
    std::vector<NetFrame> got = host.ask(FVP_QUERY_KIND, ++seq, good);
    EXPECT_EQ(RawQueryHost::status(got), NET_QUERY_STATUS_OK);
    EXPECT_EQ(rows_of(got), served(good));
    EXPECT_EQ(rows_of(got).size(), 7u);
    host.stop();
}

}  // namespace
