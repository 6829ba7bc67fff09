/*
 * Computes SHA-256 through OpenSSL's EVP calls, in pieces or at once. The opaque handle is the
 * EVP_MD_CTX itself under a cast, so each context must end in exactly one final or destroy.
 */
#include "platform/os/os_sha256.h"

#include "platform/os/os_crash.h"

#include <openssl/evp.h>

OS_FATAL_MODULE(os_sha256, "app/platform/os/os_sha256.cpp")

#define CHECK(cond, msg) OS_CHECK(os_sha256_fatal, cond, msg)

OsSha256* os_sha256_begin(void)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return (OsSha256*)ctx;
}

void os_sha256_update(OsSha256* h, const void* data, size_t len)
{
    CHECK(h, "os_sha256_update: context is NULL");
    // Returning ahead of the data check lets an empty piece come with a null pointer.
    if (len == 0) return;
    CHECK(data, "os_sha256_update: data is NULL");
    // A SHA-256 update on a valid context only fails on a library fault: there is no input
    // it refuses.
    CHECK(EVP_DigestUpdate((EVP_MD_CTX*)h, data, len) == 1, "os_sha256_update: EVP_DigestUpdate failed");
}

void os_sha256_final(OsSha256* h, uint8_t out[OS_SHA256_BYTES])
{
    CHECK(h && out, "os_sha256_final: NULL argument");
    unsigned int n = 0;
    // The result is kept in ok so that the context is freed before a failure aborts.
    bool ok = EVP_DigestFinal_ex((EVP_MD_CTX*)h, out, &n) == 1 && n == OS_SHA256_BYTES;
    EVP_MD_CTX_free((EVP_MD_CTX*)h);
    CHECK(ok, "os_sha256_final: EVP_DigestFinal_ex failed");
}

void os_sha256_destroy(OsSha256* h)
{
    if (h) EVP_MD_CTX_free((EVP_MD_CTX*)h);
}

bool os_sha256(const void* data, size_t len, uint8_t out[OS_SHA256_BYTES])
{
    CHECK(out && (data || len == 0), "os_sha256: NULL argument");
    unsigned int n = 0;
    // Gives EVP_Digest a non-null pointer for empty input; with len 0 its byte is not hashed.
    static const uint8_t none = 0;
    return EVP_Digest(len ? data : &none, len, out, &n, EVP_sha256(), nullptr) == 1 && n == OS_SHA256_BYTES;
}
