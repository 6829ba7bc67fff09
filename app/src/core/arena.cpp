/*
 * Hands out 8-byte words from a linked chain of heap regions. An allocation starts at `end`, moves
 * `end` past regions too full for the request, and appends a new region when the chain runs out.
 * Regions behind `end` are not tried again until arena_reset moves it back to `begin`. The text
 * functions measure first and then take exactly the room they need through arena_alloc, so they
 * stop the program when the heap refuses.
 */
#include "core/arena.h"

#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static Region* arena__region_new(uint64_t words)
{
    Region* r = (Region*)malloc(sizeof(Region) + words * sizeof(uint64_t));
    if (!r) return nullptr;
    r->next = nullptr;
    r->used = 0;
    r->capacity = words;
    return r;
}

void* arena_try_alloc(Arena* arena, size_t size)
{
    // A request whose word count, or whose region with its header, does not fit in a size_t
    // is one the heap can never serve: refused like a region the heap refuses, before the sums wrap.
    if (size > SIZE_MAX - 7 || size / 8 + 1 > (SIZE_MAX - sizeof(Region)) / sizeof(uint64_t)) return nullptr;
    // Rounds up to whole words: 8 bytes take (8 + 7) / 8 = 1 word, 9 bytes take 2, and 0 bytes
    // take none.
    uint64_t words = ((uint64_t)size + 7) / 8;
    uint64_t capacity = words > (uint64_t)ARENA_REGION_WORDS ? words : (uint64_t)ARENA_REGION_WORDS;
    if (!arena->end) {
        if (arena->begin) {
            fprintf(stderr, "arena_alloc: a->begin == NULL\n");
            abort();
        }
        Region* first = arena__region_new(capacity);
        if (!first) return nullptr;
        arena->begin = arena->end = first;
    }
    for (;;) {
        Region* r = arena->end;
        if (r->capacity >= r->used + words) {
            void* p = &r->data[r->used];
            r->used += words;
            return p;
        }
        if (!r->next) break;
        arena->end = r->next;
    }
    // A refusal here leaves the chain and `end` as they were, so smaller requests can still be
    // served from the last region.
    Region* r = arena__region_new(capacity);
    if (!r) return nullptr;
    arena->end->next = r;
    arena->end = r;
    r->used = words;
    return &r->data[0];
}

void* arena_alloc(Arena* arena, size_t size)
{
    void* p = arena_try_alloc(arena, size);
    if (!p) {
        fprintf(stderr, "arena_alloc: out of memory (request of %zu bytes)\n", size);
        abort();
    }
    return p;
}

char* arena_vsprintf(Arena* arena, const char* format, va_list args)
{
    // Formatting uses up a va_list, so the measuring pass runs on a copy and `args` stays fresh
    // for the second pass.
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        fprintf(stderr, "arena_vsprintf: n >= 0\n");
        abort();
    }
    char* out = (char*)arena_alloc(arena, (size_t)n + 1);
    vsnprintf(out, (size_t)n + 1, format, args);
    return out;
}

char* arena_sprintf(Arena* arena, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* out = arena_vsprintf(arena, format, args);
    va_end(args);
    return out;
}

void arena_reset(Arena* arena)
{
    for (Region* r = arena->begin; r; r = r->next) r->used = 0;
    arena->end = arena->begin;
}

void arena_free(Arena* arena)
{
    Region* r = arena->begin;
    while (r) {
        Region* next = r->next;
        free(r);
        r = next;
    }
    arena->begin = arena->end = nullptr;
}
