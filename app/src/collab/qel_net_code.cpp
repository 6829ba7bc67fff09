#include "collab/qel_net_code.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <string.h>

OS_FATAL_MODULE(qel_net_code, "app/src/collab/qel_net_code.cpp")

#define CHECK(cond, msg) OS_CHECK(qel_net_code_fatal, cond, msg)

static const char NET_CODE__ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

static bool qel_net_code__separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-'; }

// 5-bit value of one typed symbol, -1 when it is not in the alphabet. The digits a person
// confuses with letters read as those letters.
static int qel_net_code__value(char c)
{
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return 26 + (c - '2');
    return -1;
}

bool net_gen_session_token(uint64_t* out_token)
{
    CHECK(out_token, "net_gen_session_token: out_token NULL");
    uint8_t b[5];
    if (os_random_bytes(b, sizeof b) != 0) return false;
    uint64_t t = 0;
    for (int i = 0; i < 5; i++) t = (t << 8) | b[i];
    *out_token = t;
    return true;
}

bool net_code_encode(uint32_t ipv4_be, uint16_t port, uint64_t token, char* out, size_t cap)
{
    CHECK(out, "net_code_encode: out is NULL");
    CHECK(cap >= NET_CODE_CAP, "net_code_encode: buffer too small");
    CHECK(token < NET_TOKEN_MAX, "net_code_encode: token exceeds 40 bits");
    uint8_t bytes[11];
    memcpy(bytes, &ipv4_be, 4);  // already in network order: first byte is the first number
    bytes[4] = (uint8_t)(port >> 8);
    bytes[5] = (uint8_t)port;
    for (int i = 0; i < 5; i++) bytes[6 + i] = (uint8_t)(token >> (8 * (4 - i)));
    // 88 bits, most significant first, in groups of 5; the last group has 3 bits and two zeros.
    uint32_t acc = 0;
    int bits = 0, n = 0;
    for (int i = 0; i < 11; i++) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            out[n++] = NET_CODE__ALPHABET[(acc >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    out[n++] = NET_CODE__ALPHABET[(acc << (5 - bits)) & 31];
    out[n] = 0;
    return true;
}

size_t net_code_symbols(const char* code, char* out, size_t cap)
{
    size_t n = 0;
    if (cap) out[0] = 0;
    if (!code || !cap) return 0;
    for (const char* p = code; *p && n + 1 < cap; p++)
        if (!qel_net_code__separator(*p)) out[n++] = *p;
    out[n] = 0;
    return n;
}

bool net_code_decode(const char* code, uint32_t* out_ipv4_be, uint16_t* out_port, uint64_t* out_token)
{
    CHECK(code, "net_code_decode: code is NULL");
    CHECK(out_ipv4_be, "net_code_decode: out_ipv4_be is NULL");
    CHECK(out_port, "net_code_decode: out_port is NULL");
    CHECK(out_token, "net_code_decode: out_token is NULL");
    // Collect one symbol more than a code may hold: 33 or more symbols must not decode even
    // when the walk stops at 32.
    char sym[NET_CODE_COLLECT_MAX + 1];
    size_t n = net_code_symbols(code, sym, sizeof sym);
    if (n != NET_CODE_CHARS) return false;
    uint8_t bytes[12] = {0};
    uint32_t acc = 0;
    int bits = 0, k = 0;
    for (size_t i = 0; i < n; i++) {
        int v = qel_net_code__value(sym[i]);
        if (v < 0) return false;
        acc = (acc << 5) | (uint32_t)v;
        bits += 5;
        if (bits >= 8) {
            bytes[k++] = (uint8_t)(acc >> (bits - 8));
            bits -= 8;
        }
    }
    // 90 bits: 11 whole bytes, and the 2 bits left over are dropped unread.
    memcpy(out_ipv4_be, bytes, 4);
    *out_port = (uint16_t)((bytes[4] << 8) | bytes[5]);
    uint64_t t = 0;
    for (int i = 0; i < 5; i++) t = (t << 8) | bytes[6 + i];
    *out_token = t;
    return true;
}
