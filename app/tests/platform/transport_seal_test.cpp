// ctest-labels: transport platform transportsec
#include "platform/net/transport_seal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Exercises the sealing layer without a network: a key exchange that gives two holders of one
// secret matching per-direction keys, and the sealing of datagrams under those keys. The exchange
// tests run both ends in one process and hand each the other's point directly. The datagram tests
// start from two seals keyed by one such exchange, then pass sealed byte vectors between them in
// whatever order or damaged form a case needs. The inputs are fixed but the scalars are fresh, so
// keys are compared with each other and not with stored values.
const uint8_t SECRET[5] = {0x5A, 0x17, 0xC3, 0x08, 0xE4};
const uint8_t CHANNEL[12] = {127, 0, 0, 1, 0x9C, 0x40, 127, 0, 0, 1, 0x69, 0x8C};
const uint8_t SID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t NONCE_R[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

// The defaults make {} a side that agrees with any other {}. Cases override the fields by
// position, so reordering them would change what the cases mean.
struct Side {
    const uint8_t* secret = SECRET;
    uint32_t secret_len = sizeof SECRET;
    const uint8_t* channel = CHANNEL;
    const uint8_t* nonce_r = NONCE_R;
};

// Runs one exchange; false when either side refused.
bool exchange(const Side& i, const Side& r, TransportSealKeys* ki, TransportSealKeys* kr)
{
    TransportSealExchange xi, xr;
    if (!transport_seal_exchange_begin(&xi, i.secret, i.secret_len, i.channel, 12, SID)) return false;
    if (!transport_seal_exchange_begin(&xr, r.secret, r.secret_len, r.channel, 12, SID)) return false;
    // The flag tells the roles apart: false for the responder, true for the initiator. The
    // responder finishes first, and if it refuses, && skips the initiator and ki is not filled.
    bool ok = transport_seal_exchange_finish(&xr, xi.own_point, r.nonce_r, false, kr) &&
              transport_seal_exchange_finish(&xi, xr.own_point, i.nonce_r, true, ki);
    transport_seal_wipe(&xi, sizeof xi);
    transport_seal_wipe(&xr, sizeof xr);
    return ok;
}

TEST(TransportSealExchange, SidesAgreeOnlyWithTheSameSecretChannelAndNonces)
{
    const uint8_t other_secret[5] = {0x5A, 0x17, 0xC3, 0x08, 0xE5};
    // The same five bytes as SECRET plus a zero: the two would agree if secrets were merely
    // zero-padded to a fixed size, so this case needs the length to count.
    const uint8_t longer_secret[6] = {0x5A, 0x17, 0xC3, 0x08, 0xE4, 0x00};
    uint8_t other_layout[12];
    memcpy(other_layout, CHANNEL, 12);
    other_layout[3] = 2;  // the sides disagree on what the channel binds (protocol, lanes)
    const uint8_t other_nonce[16] = {};
    struct Case { const char* name; Side i, r; bool agree; };
    const Case cases[] = {
        {"same secret, channel and nonces", {}, {}, true},
        {"last bit of the secret differs", {}, {other_secret, 5, CHANNEL, NONCE_R}, false},
        {"secret with a trailing zero byte", {}, {longer_secret, 6, CHANNEL, NONCE_R}, false},
        {"channel differs", {}, {SECRET, 5, other_layout, NONCE_R}, false},
        {"responder's nonce changed on the way", {SECRET, 5, CHANNEL, other_nonce}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportSealKeys ki, kr;
        // The exchange completes even when the inputs differ. Finishing cannot see a mismatch; it
        // shows only in the keys and the confirmation tags compared below.
        ASSERT_TRUE(exchange(c.i, c.r, &ki, &kr));
        // The directions cross: what one side sends under, the other receives under.
        bool agree = memcmp(ki.send, kr.recv, 32) == 0 && memcmp(ki.recv, kr.send, 32) == 0;
        EXPECT_EQ(agree, c.agree);
        // Each side's confirmation is what the other expects exactly when the keys agree.
        EXPECT_EQ(transport_seal_confirm_matches(ki.confirm_own, kr.confirm_peer), c.agree);
        EXPECT_EQ(transport_seal_confirm_matches(kr.confirm_own, ki.confirm_peer), c.agree);
        EXPECT_NE(memcmp(ki.send, ki.recv, 32), 0) << "one key per direction";
        EXPECT_NE(memcmp(ki.confirm_own, ki.confirm_peer, 32), 0) << "a side's own tag cannot be reflected";
    }
    // Two runs with the same inputs still differ: each side's scalar is fresh.
    TransportSealKeys a1, b1, a2, b2;
    ASSERT_TRUE(exchange({}, {}, &a1, &b1));
    ASSERT_TRUE(exchange({}, {}, &a2, &b2));
    EXPECT_NE(memcmp(a1.send, a2.send, 32), 0);
}

TEST(TransportSealExchange, RefusesBadPointsAndSecretsAndKeepsTheScalarForTheGenuineAnswer)
{
    TransportSealExchange x;
    EXPECT_FALSE(transport_seal_exchange_begin(&x, SECRET, 0, CHANNEL, 12, SID));
    EXPECT_FALSE(transport_seal_exchange_begin(&x, nullptr, 5, CHANNEL, 12, SID));
    uint8_t big[TRANSPORT_SEAL_SECRET_MAX + 1] = {};
    EXPECT_FALSE(transport_seal_exchange_begin(&x, big, sizeof big, CHANNEL, 12, SID));

    TransportSealExchange xi, xr;
    ASSERT_TRUE(transport_seal_exchange_begin(&xi, SECRET, 5, CHANNEL, 12, SID));
    ASSERT_TRUE(transport_seal_exchange_begin(&xr, SECRET, 5, CHANNEL, 12, SID));
    uint8_t identity[32] = {};
    uint8_t not_canonical[32];
    memset(not_canonical, 0xFF, sizeof not_canonical);
    TransportSealKeys k;
    // Both refusals use xi, which must stay usable because it completes the genuine exchange
    // further down.
    EXPECT_FALSE(transport_seal_exchange_finish(&xi, identity, NONCE_R, true, &k)) << "the identity element";
    EXPECT_FALSE(transport_seal_exchange_finish(&xi, not_canonical, NONCE_R, true, &k)) << "not an encoding";
    // A forged answer before the genuine one: the genuine one still completes.
    TransportSealExchange forger;
    ASSERT_TRUE(transport_seal_exchange_begin(&forger, big, 7, CHANNEL, 12, SID));
    TransportSealKeys kr, forged;
    ASSERT_TRUE(transport_seal_exchange_finish(&xr, xi.own_point, NONCE_R, false, &kr));
    // The forger's point is a valid encoding, so finishing succeeds despite the wrong secret; only
    // the confirmation tag gives it away.
    ASSERT_TRUE(transport_seal_exchange_finish(&xi, forger.own_point, NONCE_R, true, &forged));
    EXPECT_FALSE(transport_seal_confirm_matches(forged.confirm_peer, kr.confirm_own));
    TransportSealKeys ki;
    // The second successful finish on xi: it works only if the forged answer did not use up the
    // scalar.
    ASSERT_TRUE(transport_seal_exchange_finish(&xi, xr.own_point, NONCE_R, true, &ki));
    EXPECT_TRUE(transport_seal_confirm_matches(ki.confirm_peer, kr.confirm_own));
}

// Two ends of one link.
struct Link {
    TransportSeal a = {}, b = {};
    Link()
    {
        TransportSealKeys ki, kr;
        // ASSERT_ macros return from the function and cannot be used in a constructor, hence
        // EXPECT_ here.
        EXPECT_TRUE(exchange({}, {}, &ki, &kr));
        EXPECT_TRUE(transport_seal_init(&a, &ki));
        EXPECT_TRUE(transport_seal_init(&b, &kr));
    }
    ~Link()
    {
        transport_seal_clear(&a);
        transport_seal_clear(&b);
    }
    // Sealing works in place: the plaintext sits after the header, the buffer has room for the
    // whole overhead, and the length passed in is the plaintext's alone. The caller sets the kind
    // byte first, as the seal covers it too.
    std::vector<uint8_t> seal(TransportSeal* s, const std::string& plain)
    {
        std::vector<uint8_t> d(plain.size() + TRANSPORT_SEAL_OVERHEAD);
        d[0] = 0xC5;
        memcpy(d.data() + TRANSPORT_SEAL_HEADER_BYTES, plain.data(), plain.size());
        uint32_t len = 0;
        EXPECT_EQ(transport_seal_datagram(s, d.data(), (uint32_t)plain.size(), &len), TRANSPORT_SEAL_OK);
        EXPECT_EQ(len, d.size());
        return d;
    }
    // Takes the datagram by value because opening works in the buffer it is given; the caller's
    // sealed bytes stay intact and can be presented again as a duplicate.
    int open(TransportSeal* s, std::vector<uint8_t> d, std::string* out = nullptr)
    {
        uint32_t n = 0;
        int rc = transport_seal_open_datagram(s, d.data(), (uint32_t)d.size(), &n);
        if (rc == TRANSPORT_SEAL_OK && out) out->assign((const char*)d.data() + TRANSPORT_SEAL_HEADER_BYTES, n);
        return rc;
    }
};

TEST(TransportSealDatagram, LostReorderedAndDuplicatedDatagramsOpenOnceAndForgeriesNever)
{
    Link k;
    std::vector<std::vector<uint8_t>> d;
    // All are sealed up front, in order, so a higher index means a later counter.
    for (int i = 0; i < TRANSPORT_SEAL_WINDOW + 10; i++) d.push_back(k.seal(&k.a, "datagram " + std::to_string(i)));
    std::string got;
    // Out of order and with gaps: each opens once, with its own bytes.
    for (int i : {5, 3, 4, 0, 9}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(k.open(&k.b, d[i], &got), TRANSPORT_SEAL_OK);
        EXPECT_EQ(got, "datagram " + std::to_string(i));
        EXPECT_EQ(k.open(&k.b, d[i]), TRANSPORT_SEAL_ERR_REPLAY) << "a duplicate";
    }
    // Moves the newest opened datagram to WINDOW + 2. Number 1 is then WINDOW + 1 behind and
    // refused although it was never opened, while WINDOW - 1 is only 3 behind and still opens.
    ASSERT_EQ(k.open(&k.b, d[TRANSPORT_SEAL_WINDOW + 2]), TRANSPORT_SEAL_OK);
    EXPECT_EQ(k.open(&k.b, d[1]), TRANSPORT_SEAL_ERR_REPLAY) << "further back than the window";
    EXPECT_EQ(k.open(&k.b, d[TRANSPORT_SEAL_WINDOW - 1]), TRANSPORT_SEAL_OK) << "gap inside the window";

    struct Case { const char* name; int byte; };  // byte to flip, from the start
    const Case cases[] = {{"kind byte", 0}, {"counter", 1}, {"body", 12}, {"tag", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = d[TRANSPORT_SEAL_WINDOW + 5];
        // A negative offset selects the last byte, which belongs to the tag.
        f[c.byte >= 0 ? (size_t)c.byte : f.size() - 1] ^= 0x04;
        EXPECT_NE(k.open(&k.b, f), TRANSPORT_SEAL_OK);
    }
    // Had a forgery marked this counter as seen, the genuine datagram would now be refused as a
    // replay.
    EXPECT_EQ(k.open(&k.b, d[TRANSPORT_SEAL_WINDOW + 5]), TRANSPORT_SEAL_OK) << "failures leave the window as it was";
    EXPECT_EQ(k.open(&k.a, k.seal(&k.a, "own datagram back")), TRANSPORT_SEAL_ERR_AUTH) << "other direction's key";
    std::vector<uint8_t> cut = d[TRANSPORT_SEAL_WINDOW + 6];
    // One byte too short for the header and tag even with an empty body, so it is refused as
    // malformed and not as a failed authentication.
    cut.resize(TRANSPORT_SEAL_OVERHEAD - 1);
    EXPECT_EQ(k.open(&k.b, cut), TRANSPORT_SEAL_ERR_INVALID);
}

TEST(TransportSealDatagram, CounterAtItsEndRefusesToSeal)
{
    Link k;
    // END - 1 is the last counter that may seal a datagram; using it leaves the counter at END.
    k.a.send_counter = TRANSPORT_SEAL_COUNTER_END - 1;
    std::vector<uint8_t> last = k.seal(&k.a, "last");
    EXPECT_EQ(k.open(&k.b, last), TRANSPORT_SEAL_OK);
    uint8_t d[4 + TRANSPORT_SEAL_OVERHEAD] = {0xC5};
    uint32_t len = 0;
    EXPECT_EQ(transport_seal_datagram(&k.a, d, 4, &len), TRANSPORT_SEAL_ERR_EXHAUSTED);
    // The refused call must leave the counter at END: wrapping to 0 would repeat counters already
    // used under the same key.
    EXPECT_EQ(k.a.send_counter, TRANSPORT_SEAL_COUNTER_END);
}

}  // namespace
