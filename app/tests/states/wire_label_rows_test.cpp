// ctest-labels: views peerinput
#include "states/wire_label_rows.h"

#include "core/app_string.h"

#include <string.h>

#include <gtest/gtest.h>
#include <vector>

namespace {

const char* kHeading = "11111111-2222-3333-4444-555555555555";
const char* kState[3] = {"aaaaaaaa-2222-3333-4444-555555555555", "bbbbbbbb-2222-3333-4444-555555555555",
                         "cccccccc-2222-3333-4444-555555555555"};

SortSpec full_sort()
{
    SortSpec s;
    // The round trip compares whole structs with memcmp, so padding, unused state ids and bytes
    // after each text must start as zeros, not stack garbage.
    memset(&s, 0, sizeof s);
    s.sort_type = MAP_SORT_TYPE_STATE;
    s.label_sort_type = 2;
    uuid_set(s.heading_id, kHeading);
    s.attribute = create_text_from_char_string("price per unit");
    for (int i = 0; i < 3; i++) uuid_set(s.state_ids[i], kState[i]);
    s.state_count = 3;
    const char* labels[MAP_SORT_BANDS] = {"top", "", "rest"};
    for (int b = 0; b < MAP_SORT_BANDS; b++) {
        s.bands[b].label = create_text_from_char_string(labels[b]);
        // Band 1 pairs an empty label with a negative value. The others hold 2^40, which needs
        // more than 32 bits; the cast comes before the shift because shifting a plain int by 40 is
        // undefined.
        s.bands[b].value = b == 1 ? -5 : (int64_t)1 << 40;
    }
    return s;
}

TEST(WireLabelRows, SortSectionRoundTripsThroughTheSnapshotConversion)
{
    SortSpec in = full_sort();
    MapSnapshotSort flat;
    maps_snapshot_sort_fill(&in, &flat);
    uint8_t buf[4096];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(net_wb_map_view_fields(&wb, &flat));
    NetRb rb;
    // The reader gets just the bytes written, so zero remaining means that both sides agree on the
    // section's length.
    net_rb_init(&rb, buf, wb.pos);
    MapSnapshotSort back;
    ASSERT_TRUE(net_rb_map_view_fields(&rb, &back));
    EXPECT_EQ(net_rb_remaining(&rb), 0u);
    SortSpec out;
    map_view_sort_to_spec(&out, &back);
    EXPECT_EQ(0, memcmp(&in, &out, sizeof in));
}

TEST(WireLabelRows, SortSectionLimits)
{
    MapSnapshotSort flat;
    memset(&flat, 0, sizeof flat);
    uint8_t buf[8192];
    NetWb wb;
    // The writer refuses more ids than a reader takes.
    flat.state_id_count = MAPS_SNAPSHOT_STATE_IDS_MAX + 1;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_FALSE(net_wb_map_view_fields(&wb, &flat));

    // A reader refuses 65 ids, a 64-byte id and a section cut anywhere.
    flat.state_id_count = 1;
    // The 63 characters stay terminated by the zero left from the memset.
    memset(flat.state_ids[0], 'a', 63);
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(net_wb_map_view_fields(&wb, &flat));
    std::vector<uint8_t> good(buf, buf + wb.pos);
    // This gives offset 4, the low byte of the id count. The first id's length is at offset 6 and
    // its text starts at 7.
    const size_t count_at = 1 + 1 + 1 + 1;  // types, empty heading id, empty attribute
    MapSnapshotSort out;
    NetRb rb;
    std::vector<uint8_t> many = good;
    many[count_at] = 65;
    net_rb_init(&rb, many.data(), many.size());
    EXPECT_FALSE(net_rb_map_view_fields(&rb, &out));
    std::vector<uint8_t> long_id = good;
    long_id[count_at + 2] = 64;
    // The extra character matches the raised length of 64, so later fields stay aligned and the
    // length itself is what gets refused.
    long_id.insert(long_id.begin() + (long)count_at + 3, 'a');
    net_rb_init(&rb, long_id.data(), long_id.size());
    EXPECT_FALSE(net_rb_map_view_fields(&rb, &out));
    for (size_t cut = 0; cut < good.size(); cut++) {
        net_rb_init(&rb, good.data(), cut);
        EXPECT_FALSE(net_rb_map_view_fields(&rb, &out)) << cut;
        // Even a cut after the count was read must leave it zero, so no partial id list is
        // reported.
        EXPECT_EQ(out.state_id_count, 0);
    }
}

}  // namespace
