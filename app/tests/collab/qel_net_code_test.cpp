// ctest-labels: session collab
#include "collab/qel_net_code.h"

#include "support/fuzz_rng.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

struct Decoded {
    bool ok;
    uint32_t ip;
    uint16_t port;
    uint64_t token;
};

Decoded decode(const std::string& s)
{
    Decoded d = {};
    d.ok = net_code_decode(s.c_str(), &d.ip, &d.port, &d.token);
    return d;
}

std::string encode(uint32_t ip, uint16_t port, uint64_t token)
{
    // Room for 18 symbols and the terminating zero. A mere 18 bytes is refused as too small, as
    // the death test below checks.
    char out[NET_CODE_CAP];
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(net_code_encode(ip, port, token, out, sizeof out));
    return out;
}

}  // namespace

TEST(NetCode, RoundTripsAddressPortAndTokenAtTheEdges)
{
    struct Case { uint32_t ip; uint16_t port; uint64_t token; };
    const Case cases[] = {
        {htonl(0x7F000001), 27020, 0},
        {htonl(0xC0A80102), 27099, NET_TOKEN_MAX - 1},
        {0xFFFFFFFFu, 65535, 0x8000000001ull},
        {0, 0, 1},
    };
    for (const Case& c : cases) {
        std::string code = encode(c.ip, c.port, c.token);
        SCOPED_TRACE(code);
        // 4 address bytes, 2 port bytes and 5 token bytes make 88 bits. At 5 bits a symbol that is
        // 17.6, so 18 symbols, with 2 bits of the last one unused.
        ASSERT_EQ(code.size(), 18u);
        Decoded d = decode(code);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.ip, c.ip);
        EXPECT_EQ(d.port, c.port);
        EXPECT_EQ(d.token, c.token);
    }
    FuzzRng rng(51);
    for (int i = 0; i < 2000; i++) {
        uint32_t ip = rng.next();
        uint16_t port = (uint16_t)rng.next();
        // Combines two 32-bit draws into 40 bits. The cast comes before the shift so that the high
        // bits are not lost, and NET_TOKEN_MAX - 1 works as a mask because the limit is a power of
        // two.
        uint64_t token = ((uint64_t)rng.next() << 8 ^ rng.next()) & (NET_TOKEN_MAX - 1);
        Decoded d = decode(encode(ip, port, token));
        ASSERT_TRUE(d.ok && d.ip == ip && d.port == port && d.token == token) << i;
    }
}

TEST(NetCode, KnownLayoutPutsTheAddressFirstAndTheTokenLast)
{
    // 127.0.0.1, port 27020, token 0: the address bytes lead, most significant first.
    EXPECT_EQ(encode(htonl(0x7F000001), 27020, 0), "P4AAAALJRQAAAAAAAA");  // as RFC 4648 base32 of the 11 bytes
    // 7 is 111 in binary, and with the two zero bits it becomes 11100, or 28. Symbols A to Z stand
    // for 0 to 25 and 2 to 7 for 26 to 31, so 28 is written as 4.
    EXPECT_EQ(encode(0, 0, 7), "AAAAAAAAAAAAAAAAA4");  // three token bits and two zero bits
}

TEST(NetCode, ReadsWhatAPersonTypesAndRefusesTheRest)
{
    const std::string code = encode(htonl(0xC0A8010A), 27021, 0x123456789Aull);
    std::string lower;
    for (char c : code) lower += (char)tolower(c);
    std::string grouped = code.substr(0, 6) + "-" + code.substr(6, 6) + " " + code.substr(12);
    std::string wrapped = code.substr(0, 9) + "\r\n\t" + code.substr(9);
    std::string look_alike = code;
    for (char& c : look_alike) c = c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : c;
    std::string many_seps;
    // Makes 54 characters out of 18 symbols, so any length limit must count symbols and not the
    // characters typed.
    for (char c : code) many_seps += std::string("--") + c;
    for (const std::string& s : {lower, grouped, wrapped, look_alike, many_seps}) {
        SCOPED_TRACE(s);
        Decoded d = decode(s);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.token, 0x123456789Aull);
        EXPECT_EQ(d.port, 27021);
    }
    // Every look-alike digit, in the address bytes where it changes the most.
    Decoded plain = decode("OIBAAAAAAAAAAAAAAA"), typed = decode("018AAAAAAAAAAAAAAA");
    ASSERT_TRUE(plain.ok && typed.ok);
    EXPECT_EQ(typed.ip, plain.ip);
    // Without this, two decodes that both ignored the leading symbols would agree on zero and
    // pass.
    EXPECT_NE(plain.ip, 0u);
    struct Bad { const char* name; std::string text; };
    // The 19- and 33-symbol texts begin with a valid code, so the decoder must count everything
    // typed and not stop once it has 18 symbols.
    const Bad bad[] = {
        {"empty", ""},
        {"17 symbols", code.substr(0, 17)},
        {"19 symbols", code + "A"},
        {"33 symbols holding a code", code + std::string(15, 'A')},
        {"a nine", code.substr(0, 17) + "9"},
        {"other punctuation", code.substr(0, 9) + "." + code.substr(9)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(decode(b.text).ok);
    }
}

TEST(NetCode, TheTwoDroppedBitsOfTheLastSymbolAreNotRead)
{
    std::string base = encode(htonl(0x0A000001), 27030, 0x5A5A5A5A5Bull);
    uint64_t want = decode(base).token;
    char last = base.back();
    // Turns the last symbol back into its 5-bit value. The token ends in binary 011, so v is
    // 01100, or 12, and the loop tries 12 to 15, the letters M, N, O and P. All four must give the
    // same token.
    int v = last >= 'A' && last <= 'Z' ? last - 'A' : 26 + last - '2';
    for (int low = 0; low < 4; low++) {
        int w = (v & ~3) | low;
        std::string s = base.substr(0, 17) + (char)(w < 26 ? 'A' + w : '2' + w - 26);
        EXPECT_EQ(decode(s).token, want) << s;
    }
}

TEST(NetCode, SymbolsDropSeparatorsSoACutCodeStillDecodes)
{
    const std::string code = encode(htonl(0x7F000001), 27050, 99);
    std::string spaced;
    for (char c : code) spaced += std::string("- ") + c;  // 54 characters typed
    // Smaller than the 54 characters typed but large enough for the 18 symbols: separators must be
    // dropped before they take up room in the buffer.
    char sym[32];
    EXPECT_EQ(net_code_symbols(spaced.c_str(), sym, sizeof sym), 18u);
    EXPECT_STREQ(sym, code.c_str());
    EXPECT_TRUE(decode(sym).ok);
}

TEST(NetCodeDeathTest, ProgrammingErrorsStop)
{
    char out[NET_CODE_CAP];
    EXPECT_DEATH(net_code_encode(0, 0, NET_TOKEN_MAX, out, sizeof out), "token exceeds 40 bits");
    // 18 bytes would hold the symbols but not the terminating zero.
    EXPECT_DEATH(net_code_encode(0, 0, 0, out, 18), "buffer too small");
    EXPECT_DEATH(net_gen_session_token(nullptr), "out_token NULL");
}

TEST(NetCode, TokensAreFreshAndFitFortyBits)
{
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(net_gen_session_token(&a));
    ASSERT_TRUE(net_gen_session_token(&b));
    EXPECT_LT(a, NET_TOKEN_MAX);
    EXPECT_LT(b, NET_TOKEN_MAX);
    // Two uniform 40-bit values coincide about once in a trillion runs, so equal tokens mean that
    // the generator repeats itself.
    EXPECT_NE(a, b);
}
