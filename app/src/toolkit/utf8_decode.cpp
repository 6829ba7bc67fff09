/*
 * Decodes and steps through UTF-8 by explicit length, so text needs no terminator. There are two
 * decoders: utf8_decode goes by bit patterns and always yields something to draw, while
 * utf8_read_valid also checks ranges and can say no. The boundary helpers decode nothing and look
 * only at which bytes are continuations.
 */
#include "toolkit/utf8_decode.h"

#include "platform/os/os_crash.h"

OS_FATAL_MODULE(utf8_decode, "app/src/toolkit/utf8_decode.cpp")

static bool utf8_decode__cont(const unsigned char* s, int32_t i)
{
    // The top two bits of a continuation byte are 10. Callers test the remaining length first, so
    // the index lies inside the text.
    return (s[i] & 0xC0) == 0x80;
}

uint32_t utf8_decode(const char* str, int32_t len, int32_t pos, int32_t* out_bytes)
{
    OS_CHECK(utf8_decode_fatal, str != nullptr, "utf8_decode: str is NULL");
    OS_CHECK(utf8_decode_fatal, pos >= 0 && pos < len, "utf8_decode: pos out of range");
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const unsigned char* s = (const unsigned char*)str;
    unsigned char c = s[pos];
    int32_t left = len - pos;
    if (c < 0x80) {
        *out_bytes = 1;
        return c;
    }
    if (c >= 0xC0 && c <= 0xDF && left >= 2 && utf8_decode__cont(s, pos + 1)) {
        *out_bytes = 2;
        return ((uint32_t)(c & 0x1F) << 6) | (s[pos + 1] & 0x3F);
    }
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && utf8_decode__cont(s, pos + 1) && utf8_decode__cont(s, pos + 2)) {
        *out_bytes = 3;
        return ((uint32_t)(c & 0x0F) << 12) | ((uint32_t)(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    }
    if (c >= 0xF0 && c <= 0xF7 && left >= 4 && utf8_decode__cont(s, pos + 1) && utf8_decode__cont(s, pos + 2) &&
        utf8_decode__cont(s, pos + 3)) {
        *out_bytes = 4;
        return ((uint32_t)(c & 0x07) << 18) | ((uint32_t)(s[pos + 1] & 0x3F) << 12) |
               ((uint32_t)(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
    }
    *out_bytes = 1;
    // Only one byte is consumed, so the next call looks at the following byte afresh. E2 82 at the
    // end of the text reads as two replacements here, while utf8_read_valid reports it as one
    // broken start of 2 bytes.
    return UTF8_REPLACEMENT;
}

bool utf8_read_valid(const char* s, uint32_t len, uint32_t pos, uint32_t* out_cp, uint32_t* out_bytes)
{
    OS_CHECK(utf8_decode_fatal, s != nullptr, "utf8_read_valid: s is NULL");
    OS_CHECK(utf8_decode_fatal, pos < len, "utf8_read_valid: pos out of range");
    const unsigned char* p = (const unsigned char*)s + pos;
    uint32_t left = len - pos;
    unsigned char c = p[0];
    *out_bytes = 1;
    if (c < 0x80) {
        *out_cp = c;
        return true;
    }
    // The lead byte fixes the length and the range of the second byte; that range is what
    // keeps out overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
    uint32_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // E0 80 stops at its second byte, so the broken length stays 1.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return false;  // a continuation byte, C0, C1 or F5..FF: never a lead byte
    }
    uint32_t cp = c & (need == 2 ? 0x1Fu : need == 3 ? 0x0Fu : 0x07u);
    // *out_bytes grows with each accepted byte, so on an early return it already holds the length
    // of the good start. *out_cp is not written then.
    for (uint32_t k = 1; k < need; k++) {
        if (k >= left) return false;
        unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        cp = (cp << 6) | (b & 0x3Fu);
        *out_bytes = k + 1;
    }
    *out_cp = cp;
    *out_bytes = need;
    return true;
}

static bool utf8__is_cont(char c) { return ((unsigned char)c & 0xC0u) == 0x80u; }

uint32_t utf8_next(const char* s, uint32_t len, uint32_t i)
{
    if (i >= len) return len;
    // The first step is unconditional, so a loop makes progress even when it starts on a
    // continuation byte.
    i += 1;
    while (i < len && utf8__is_cont(s[i])) i++;
    return i;
}

uint32_t utf8_prev(const char* s, uint32_t i)
{
    if (i == 0) return 0;
    i -= 1;
    while (i > 0 && utf8__is_cont(s[i])) i--;
    return i;
}

uint32_t utf8_whole_len(const char* s, uint32_t n)
{
    // Walks back over at most four continuation bytes; lead - 1 is then the byte in front of them.
    uint32_t lead = n;
    while (lead > 0 && n - lead < 4 && utf8__is_cont(s[lead - 1])) lead--;
    // Empty text, or nothing but continuation bytes: there is no lead byte to cut at.
    if (lead == 0) return n;
    unsigned char c = (unsigned char)s[lead - 1];
    uint32_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // For 41 E2 82 with n = 3 the lead is at 1 and wants 3 bytes; 1 + 3 is past 3, so the result
    // is 1.
    return (lead - 1) + want > n ? lead - 1 : n;
}
