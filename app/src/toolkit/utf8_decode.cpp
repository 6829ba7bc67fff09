#include "toolkit/utf8_decode.h"

#include "platform/os/os_crash.h"

OS_FATAL_MODULE(utf8_decode, "app/src/toolkit/utf8_decode.cpp")

static bool utf8_decode__cont(const unsigned char* s, int32_t i)
{
    return (s[i] & 0xC0) == 0x80;
}

uint32_t utf8_decode(const char* str, int32_t len, int32_t pos, int32_t* out_bytes)
{
    OS_CHECK(utf8_decode_fatal, str != nullptr, "utf8_decode: str is NULL");
    OS_CHECK(utf8_decode_fatal, pos >= 0 && pos < len, "utf8_decode: pos out of range");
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
    return UTF8_REPLACEMENT;
}
