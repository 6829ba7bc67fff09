/*
 * Checks, copies and compares fixed-size ids and bounded texts, and finds the trimmed part of a
 * name. Broken invariants stop the process, while the id checks answer malformed input with false.
 * Both id checks share one form test and differ only in the letter case they accept.
 */
#include "core/app_string.h"

#include "platform/os/os_crash.h"

#include <string.h>

OS_FATAL_MODULE(app_string, "app/src/core/app_string.cpp")

// ---- Uuid ------------------------------------------------------------------------------

void uuid_set(char* dst, const char* src)
{
    OS_CHECK(app_string_fatal, dst, "uuid_set: dst is NULL");
    // Reads byte 36 directly, so src needs 37 readable bytes; a short literal such as "" will not
    // do.
    OS_CHECK(app_string_fatal, src && src[36] == 0, "uuid_set: src not NUL-terminated");
    memcpy(dst, src, UUID_TEXT_SIZE);
    OS_CHECK(app_string_fatal, dst[36] == 0, "uuid_set: dst missing terminator post-copy");
    OS_CHECK(app_string_fatal, memcmp(dst, src, UUID_TEXT_SIZE) == 0, "uuid_set: dst differs from src post-copy");
}

bool uuid_is_none(const char* id)
{
    return !id || id[0] == 0 || strncmp(id, UUID_NONE_TEXT, 36) == 0;
}

bool uuid_equals(const char* a, const char* b) { return strncmp(a, b, 36) == 0; }

static bool app_string__uuid_form(const char* id, bool any_case)
{
    // The bounded length refuses null, short, long and unterminated input without reading past
    // byte 37.
    if (!id || strnlen(id, UUID_TEXT_SIZE) != UUID_TEXT_SIZE - 1) return false;
    for (int i = 0; i < UUID_TEXT_SIZE - 1; i++) {
        char c = id[i];
        // Groups of 8, 4, 4, 4 and 12 put the dashes at 8, 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (any_case && c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return strncmp(id, UUID_NONE_TEXT, 36) != 0;
}

bool uuid_is_valid(const char* id) { return app_string__uuid_form(id, false); }

bool uuid_canonical_from_text(char* out, const char* id)
{
    // Cleared before id is read, so out and id must not be the same buffer.
    out[0] = 0;
    if (!app_string__uuid_form(id, true)) return false;
    for (int i = 0; i < UUID_TEXT_SIZE - 1; i++) {
        char c = id[i];
        out[i] = (c >= 'A' && c <= 'F') ? (char)(c - 'A' + 'a') : c;
    }
    out[UUID_TEXT_SIZE - 1] = 0;
    return true;
}

// ---- Text ------------------------------------------------------------------------------

void text_set(Text* dst, const Text* src)
{
    OS_CHECK(app_string_fatal, dst, "text_set: dst is NULL");
    OS_CHECK(app_string_fatal, src->length < TEXT_SIZE, "text_set: src length exceeds TEXT_SIZE");
    OS_CHECK(app_string_fatal, src->buffer[TEXT_SIZE - 1] == 0, "text_set: src not NUL-terminated");
    *dst = *src;
    OS_CHECK(app_string_fatal, dst->buffer[TEXT_SIZE - 1] == 0, "text_set: dst missing terminator post-copy");
}

bool text_equals(const Text* a, const Text* b)
{
    OS_CHECK(app_string_fatal, a->length < TEXT_SIZE, "text_equals: a.length out of range");
    OS_CHECK(app_string_fatal, b->length < TEXT_SIZE, "text_equals: b.length out of range");
    // With equal lengths, only the bytes in use are compared; what follows them does not matter.
    if (a->length != b->length) return false;
    return memcmp(a->buffer, b->buffer, a->length) == 0;
}

Text create_text_from_char_string(const char* s)
{
    OS_CHECK(app_string_fatal, s, "create_text_from_char_string: string is NULL");
    Text t;
    memset(&t, 0, sizeof t);
    // A string of 300 bytes gives length 255, and the zeroed last byte stays as terminator.
    size_t n = strnlen(s, TEXT_SIZE - 1);
    memcpy(t.buffer, s, n);
    t.length = n;
    OS_CHECK(app_string_fatal, t.buffer[TEXT_SIZE - 1] == 0, "create_text_from_char_string: terminator clobbered");
    OS_CHECK(app_string_fatal, t.length < TEXT_SIZE, "create_text_from_char_string: length out of range");
    return t;
}

static bool app_string__is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t name_trimmed_span(const char* s, size_t* start)
{
    // Null counts as empty. "  ab " gives start 2 and length 2; three spaces give start 3 and
    // length 0.
    size_t a = 0, b = s ? strlen(s) : 0;
    while (a < b && app_string__is_space(s[a])) a++;
    while (b > a && app_string__is_space(s[b - 1])) b--;
    if (start) *start = a;
    return b - a;
}
