#include "core/qel_crypto.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_crypto, "app/src/core/qel_crypto.cpp")

void qel_random_bytes(void* buffer, size_t length)
{
    OS_CHECK(qel_crypto_fatal, os_random_bytes(buffer, length) == 0, "qel_random_bytes: getrandom failed");
}

void qel_uuid_v4(char out[37])
{
    memset(out, 0, 37);
    uint8_t b[16];
    qel_random_bytes(b, sizeof b);
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
}
