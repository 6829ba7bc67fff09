// os_sha256: SHA-256 over data that arrives in pieces, for checking files moved between
// machines. Owns one digest context per running hash.
// Threads: one context belongs to one thread at a time; the one-call form on any thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { OS_SHA256_BYTES = 32 };

struct OsSha256;  // an opaque running hash; 0 is none

// begin gives a fresh context, or 0 when the library cannot make one. update and final take a
// context from begin (null is fatal); final writes the digest and destroys the context.
// destroy drops a context without a digest (0 is a no-op).
OsSha256* os_sha256_begin(void);
void os_sha256_update(OsSha256* h, const void* data, size_t len);
void os_sha256_final(OsSha256* h, uint8_t out[OS_SHA256_BYTES]);
void os_sha256_destroy(OsSha256* h);
// The digest of `len` bytes at once; false only when the library fails.
bool os_sha256(const void* data, size_t len, uint8_t out[OS_SHA256_BYTES]);
