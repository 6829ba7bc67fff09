// ctest-labels: lifecycle
#include "collab/net.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <gtest/gtest.h>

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
    char out[4];
    net_rb_init(&rb, str, sizeof str);
    EXPECT_FALSE(net_rb_str8(&rb, out, sizeof out));
    const uint8_t cut[] = {9, 'a'};
    char big[16];
    net_rb_init(&rb, cut, sizeof cut);
    EXPECT_FALSE(net_rb_str8(&rb, big, sizeof big));

    uint8_t buf[3];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_FALSE(net_wb_u32(&wb, 1));
    EXPECT_FALSE(net_wb_u8(&wb, 1));
    EXPECT_EQ(wb.pos, 0u);
    char long_text[300];
    memset(long_text, 'x', sizeof long_text - 1);
    long_text[299] = 0;
    uint8_t room[400];
    net_wb_init(&wb, room, sizeof room);
    EXPECT_FALSE(net_wb_str8(&wb, long_text));
}

TEST(Net, EntityKeyText)
{
    char s[32];
    snprintf(s, sizeof s, NET_U64_HEX_FMT, (uint64_t)0xABCull);
    EXPECT_STREQ(s, "0000000000000abc");
}
