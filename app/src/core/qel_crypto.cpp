#include "core/qel_crypto.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_crypto, "app/src/core/qel_crypto.cpp")

void qel_random_bytes(void* buffer, size_t length)
{
    OS_CHECK(qel_crypto_fatal, os_random_bytes(buffer, length) == 0, "qel_random_bytes: getrandom failed");
}

// Identifiers are made in bursts (a generated axis mints up to 256 headings at once), and one
// kernel call per identifier cost more than the work around it. Each thread keeps a small pool of
// generator bytes; a forked child forgets the pool it inherited, so it never repeats its parent's ids.
enum { QEL_UUID_POOL_BYTES = 256 };

namespace {
struct UuidPool {
    uint8_t bytes[QEL_UUID_POOL_BYTES];
    size_t used = QEL_UUID_POOL_BYTES;
};
thread_local UuidPool t_uuid_pool;
pthread_once_t s_uuid_pool_atfork = PTHREAD_ONCE_INIT;

void qel_crypto__forget_pool(void)
{
    memset(t_uuid_pool.bytes, 0, sizeof t_uuid_pool.bytes);
    t_uuid_pool.used = QEL_UUID_POOL_BYTES;
}

void qel_crypto__register_atfork(void)
{
    OS_CHECK(qel_crypto_fatal, pthread_atfork(nullptr, nullptr, qel_crypto__forget_pool) == 0,
             "qel_uuid_v4: pthread_atfork failed");
}
}  // namespace

void qel_uuid_v4(char out[37])
{
    static const char HEX[] = "0123456789abcdef";
    pthread_once(&s_uuid_pool_atfork, qel_crypto__register_atfork);
    UuidPool* pool = &t_uuid_pool;
    if (pool->used + 16 > QEL_UUID_POOL_BYTES) {
        qel_random_bytes(pool->bytes, sizeof pool->bytes);
        pool->used = 0;
    }
    uint8_t b[16];
    memcpy(b, pool->bytes + pool->used, sizeof b);
    memset(pool->bytes + pool->used, 0, sizeof b);
    pool->used += sizeof b;
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    char* o = out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
        *o++ = HEX[b[i] >> 4];
        *o++ = HEX[b[i] & 0x0F];
    }
    *o = 0;
}
