// ctest-labels: remotequeries outline
// A participant's label windows asked of the host: the label_data params with their bounds, and
// the sender choosing the kind of the axis.
#include "axes/labels.h"
#include "collab/net.h"
#include "support/net_fakes.h"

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
