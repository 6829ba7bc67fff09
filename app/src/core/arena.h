// arena: region allocator for scratch memory and for results handed between layers.
// Allocations are 8-byte words from a chain of regions of 8,192 words; a larger request
// gets a region of its own. Memory is never freed piece by piece: arena_reset keeps the
// regions for reuse, arena_free returns them.
// Threads: one thread at a time per arena.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum { ARENA_REGION_WORDS = 8192 };

struct Region {
    Region* next;
    uint64_t used;      // words handed out
    uint64_t capacity;  // words held
    uint64_t data[];
};

// Zero is an empty arena.
struct Arena {
    Region* begin;
    Region* end;  // the region allocations are taken from
};

// Uninitialised storage of `size` bytes aligned to 8; size 0 consumes no words. Stops the
// program when the heap refuses: for sizes the program chose.
void* arena_alloc(Arena* arena, size_t size);
// The same, returning NULL when the heap refuses (the arena stays usable): for sizes that
// come from a file or a peer.
void* arena_try_alloc(Arena* arena, size_t size);
// Formats into arena memory; returns the NUL-terminated text.
char* arena_sprintf(Arena* arena, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* arena_vsprintf(Arena* arena, const char* format, va_list args);
void arena_reset(Arena* arena);
void arena_free(Arena* arena);
