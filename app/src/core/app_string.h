// app_string: the fixed-size value types every module copies by value: the identifier
// text `Uuid` and the bounded string `Text`. No heap memory is involved.
// Threads: any.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { UUID_TEXT_SIZE = 37, TEXT_SIZE = 256 };

// Identifier text: 36 lower-case hex-and-dash characters and a NUL. An empty string or the
// all-zero text means "none".
typedef char Uuid[UUID_TEXT_SIZE];
#define UUID_NONE_TEXT "00000000-0000-0000-0000-000000000000"

struct Text {
    char buffer[TEXT_SIZE];  // byte 255 is always 0
    uint64_t length;         // below TEXT_SIZE
};

// ---- Uuid. uuid_set copies all 37 bytes (src must be terminated at index 36).
void uuid_set(char* dst, const char* src);
bool uuid_is_none(const char* id);          // empty or all-zero
bool uuid_equals(const char* a, const char* b);  // compares the first 36 bytes
// The one check for an id that comes from a peer, a request or a stored row: exactly 36
// characters of lower-case hex in the 8-4-4-4-12 form, and not the all-zero id.
bool uuid_is_valid(const char* id);
// Writes the lower-case form of an id given in either case (8-4-4-4-12 hex, any letter case,
// not all-zero) into out (37 bytes) and returns true; returns false and leaves out empty
// otherwise. Ownership tests and file names use this form, so case variants of one id meet.
bool uuid_canonical_from_text(char* out, const char* id);

// ---- Text. Each checks the invariants above and stops the process when they fail.
void text_set(Text* dst, const Text* src);
bool text_equals(const Text* a, const Text* b);
// Cuts at 255 bytes (a multi-byte character may be split); the rest of the buffer is zero.
Text create_text_from_char_string(const char* s);
// A name as the user meant it: `s` without the ASCII spaces, tabs and line breaks at either
// end. Its first byte goes to *start; returns its length (0: a blank name).
size_t name_trimmed_span(const char* s, size_t* start);
