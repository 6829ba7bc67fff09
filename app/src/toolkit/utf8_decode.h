// utf8_decode: reads one code point of UTF-8 text without ever stalling: anything that is
// not a well-formed sequence reads as U+FFFD of one byte. Owns nothing.
// Threads: any.
#pragma once
#include <stdint.h>

enum { UTF8_REPLACEMENT = 0xFFFD };

// The code point at byte `pos` of `str` (pos < len) and its byte count in *out_bytes (1..4).
// Overlong forms and surrogates are passed through as decoded.
uint32_t utf8_decode(const char* str, int32_t len, int32_t pos, int32_t* out_bytes);
