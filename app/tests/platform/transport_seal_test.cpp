// ctest-labels: transport platform
#include "platform/net/transport_seal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// Two ends of one agreed connection.
struct SealPair {
    TransportSeal a = {}, b = {};
    SealPair()
    {
        uint8_t apriv[32], apub[32], bpriv[32], bpub[32];
        EXPECT_TRUE(transport_seal_keypair(apriv, apub));
        EXPECT_TRUE(transport_seal_keypair(bpriv, bpub));
        EXPECT_TRUE(transport_seal_derive(&a, apriv, apub, bpub, true));
        EXPECT_TRUE(transport_seal_derive(&b, bpriv, bpub, apub, false));
    }
    ~SealPair()
    {
        transport_seal_clear(&a);
        transport_seal_clear(&b);
    }
};

uint64_t counter_of(const uint8_t nonce[12])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | nonce[4 + i];
    return v;
}

TEST(TransportSeal, MillionMessagesNeverRepeatANonceAndAllOpen)
{
    SealPair p;
    uint8_t plain[32], sealed[32 + TRANSPORT_SEAL_TAG_BYTES], opened[32], nonce[12];
    uint64_t last[2] = {0, 0};
    bool first[2] = {true, true};
    for (uint32_t i = 0; i < 1000000; i++) {
        int lane = (i % 5 == 0) ? 1 : 0;
        memcpy(plain, &i, 4);
        ASSERT_EQ(transport_seal_message(&p.a, lane, plain, sizeof plain, sealed, nonce), TRANSPORT_SEAL_OK);
        uint32_t nonce_lane = 0;
        memcpy(&nonce_lane, nonce, 4);
        ASSERT_EQ(nonce_lane, (uint32_t)lane);
        // Strictly rising per lane, and lanes differ in their first bytes: no nonce twice.
        uint64_t c = counter_of(nonce);
        ASSERT_TRUE(first[lane] || c > last[lane]) << i;
        first[lane] = false;
        last[lane] = c;
        ASSERT_EQ(transport_seal_open(&p.b, lane, sealed, sizeof sealed, opened), TRANSPORT_SEAL_OK) << i;
        ASSERT_EQ(memcmp(opened, plain, sizeof plain), 0);
    }
    EXPECT_EQ(p.a.send_counter[0] + p.a.send_counter[1], 1000000u);
}

TEST(TransportSeal, CounterAtItsEndRefusesToSeal)
{
    SealPair p;
    uint8_t sealed[4 + TRANSPORT_SEAL_TAG_BYTES];
    p.a.send_counter[1] = TRANSPORT_SEAL_COUNTER_END - 1;
    EXPECT_EQ(transport_seal_message(&p.a, 1, "abcd", 4, sealed, nullptr), TRANSPORT_SEAL_OK);
    EXPECT_EQ(transport_seal_message(&p.a, 1, "abcd", 4, sealed, nullptr), TRANSPORT_SEAL_ERR_EXHAUSTED);
    EXPECT_EQ(p.a.send_counter[1], TRANSPORT_SEAL_COUNTER_END);
    EXPECT_EQ(transport_seal_message(&p.a, 0, "abcd", 4, sealed, nullptr), TRANSPORT_SEAL_OK) << "other lane unaffected";
}

TEST(TransportSeal, TamperedReplayedReorderedOrMisdirectedMessagesDoNotOpen)
{
    struct Case { const char* name; int flip_byte; int open_lane; bool replay_first; bool wrong_direction; };
    const Case cases[] = {
        {"bit in the body", 3, 0, false, false},
        {"bit in the tag", 20, 0, false, false},
        {"other lane", -1, 1, false, false},
        {"replayed", -1, 0, true, false},
        {"own message back", -1, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SealPair p;
        uint8_t s1[8 + TRANSPORT_SEAL_TAG_BYTES], s2[8 + TRANSPORT_SEAL_TAG_BYTES], out[8];
        ASSERT_EQ(transport_seal_message(&p.a, 0, "message1", 8, s1, nullptr), TRANSPORT_SEAL_OK);
        ASSERT_EQ(transport_seal_message(&p.a, 0, "message2", 8, s2, nullptr), TRANSPORT_SEAL_OK);
        uint8_t* target = s1;
        if (c.replay_first) {
            ASSERT_EQ(transport_seal_open(&p.b, 0, s1, sizeof s1, out), TRANSPORT_SEAL_OK);
        }
        if (c.flip_byte >= 0) target[c.flip_byte] ^= 0x10;
        TransportSeal* opener = c.wrong_direction ? &p.a : &p.b;
        uint64_t before = opener->recv_counter[c.open_lane];
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(transport_seal_open(opener, c.open_lane, target, sizeof s1, out), TRANSPORT_SEAL_ERR_AUTH);
        EXPECT_EQ(opener->recv_counter[c.open_lane], before) << "a failure does not advance the counter";
        for (uint8_t b : out) EXPECT_TRUE(b == 0 || b == 0x55) << "no unauthenticated plaintext is left behind";
    }
    // Out of order: the second message before the first.
    SealPair p;
    uint8_t s1[1 + TRANSPORT_SEAL_TAG_BYTES], s2[1 + TRANSPORT_SEAL_TAG_BYTES], out[1];
    ASSERT_EQ(transport_seal_message(&p.a, 0, "1", 1, s1, nullptr), TRANSPORT_SEAL_OK);
    ASSERT_EQ(transport_seal_message(&p.a, 0, "2", 1, s2, nullptr), TRANSPORT_SEAL_OK);
    EXPECT_EQ(transport_seal_open(&p.b, 0, s2, sizeof s2, out), TRANSPORT_SEAL_ERR_AUTH);
    EXPECT_EQ(transport_seal_open(&p.b, 0, s1, 5, out), TRANSPORT_SEAL_ERR_INVALID) << "shorter than a tag";
}

TEST(TransportSeal, SmallOrderPeerKeyIsRefused)
{
    uint8_t priv[32], pub[32], zero[32] = {};
    ASSERT_TRUE(transport_seal_keypair(priv, pub));
    TransportSeal s = {};
    EXPECT_FALSE(transport_seal_derive(&s, priv, pub, zero, true));
    EXPECT_FALSE(s.ready);
    uint8_t out[TRANSPORT_SEAL_TAG_BYTES];
    EXPECT_EQ(transport_seal_message(&s, 0, nullptr, 0, out, nullptr), TRANSPORT_SEAL_ERR_INVALID);
}

}  // namespace
