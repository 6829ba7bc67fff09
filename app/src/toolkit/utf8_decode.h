// utf8_decode: reads UTF-8 text. utf8_decode never stalls on broken bytes (anything that is not
// a sequence reads as U+FFFD of one byte); utf8_read_valid tells well-formed text from the rest
// for text that comes from outside (clipboard, typed input); the step and cut helpers keep
// offsets on character boundaries. Owns nothing.
// Threads: any.
#pragma once
#include <stdint.h>

enum { UTF8_REPLACEMENT = 0xFFFD };

// The UTF-8 form of U+FFFD, for text that replaces a broken sequence.
#define UTF8_REPLACEMENT_BYTES "\xEF\xBF\xBD"

// The code point at byte `pos` of `str` (pos < len) and its byte count in *out_bytes (1..4).
// Overlong forms and surrogates are passed through as decoded.
uint32_t utf8_decode(const char* str, int32_t len, int32_t pos, int32_t* out_bytes);

// ---- Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. True with
// the code point and its byte count when one starts at s[pos] (pos < len). False when the
// bytes there are broken: *out_bytes is then the length of the longest start of a well-formed
// sequence found there (at least 1), so that one broken sequence becomes one U+FFFD.
bool utf8_read_valid(const char* s, uint32_t len, uint32_t pos, uint32_t* out_cp, uint32_t* out_bytes);

// ---- Boundaries. A character is a lead byte and the continuation bytes (0x80..0xBF) after it,
// so stepping forwards and backwards takes the same steps over any bytes.
uint32_t utf8_next(const char* s, uint32_t len, uint32_t i);  // i < len: the next boundary
uint32_t utf8_prev(const char* s, uint32_t i);                // i > 0: the previous boundary
// n, or less, so that the first n bytes of s do not end in a character cut short.
uint32_t utf8_whole_len(const char* s, uint32_t n);
