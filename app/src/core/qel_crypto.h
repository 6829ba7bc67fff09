// qel_crypto: random bytes from the kernel's cryptographic generator and new version-4
// identifiers built on them. A failing generator stops the process.
// Threads: any.
#pragma once
#include <stddef.h>

void qel_random_bytes(void* buffer, size_t length);
void qel_uuid_v4(char out[37]);
