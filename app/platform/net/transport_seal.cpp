#include "platform/net/transport_seal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/crypto.h>
#include <string.h>

static const char TRANSPORT_SEAL_SALT[] = "brindlecot transport keys v1";

static void transport_seal__nonce(int lane, uint64_t counter, uint8_t nonce[12])
{
    // Lane first, then the counter, both little-endian: the key is per direction, so the
    // pair (lane, counter) names each message of one direction exactly once.
    uint32_t l = (uint32_t)lane;
    for (int i = 0; i < 4; i++) nonce[i] = (uint8_t)(l >> (8 * i));
    for (int i = 0; i < 8; i++) nonce[4 + i] = (uint8_t)(counter >> (8 * i));
}

static EVP_CIPHER_CTX* transport_seal__context(const uint8_t key[32], bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool transport_seal_keypair(uint8_t out_private[32], uint8_t out_public[32])
{
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = pctx && EVP_PKEY_keygen_init(pctx) == 1 && EVP_PKEY_keygen(pctx, &key) == 1;
    size_t priv_len = 32, pub_len = 32;
    ok = ok && EVP_PKEY_get_raw_private_key(key, out_private, &priv_len) == 1 && priv_len == 32 &&
         EVP_PKEY_get_raw_public_key(key, out_public, &pub_len) == 1 && pub_len == 32;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

bool transport_seal_derive(TransportSeal* seal, const uint8_t own_private[32], const uint8_t own_public[32],
                           const uint8_t peer_public[32], bool initiator)
{
    transport_seal_clear(seal);
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_private, 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32);
    EVP_PKEY_CTX* dctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    uint8_t shared[32];
    size_t shared_len = sizeof shared;
    bool ok = own && peer && dctx && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
              EVP_PKEY_derive(dctx, shared, &shared_len) == 1 && shared_len == 32;
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    if (ok) {
        uint8_t any = 0;
        for (size_t i = 0; i < 32; i++) any |= shared[i];
        ok = any != 0;
    }
    // Both public keys, the initiator's first, bind the keys to this one exchange.
    uint8_t info[64];
    memcpy(info, initiator ? own_public : peer_public, 32);
    memcpy(info + 32, initiator ? peer_public : own_public, 32);
    uint8_t okm[64];
    if (ok) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        size_t okm_len = sizeof okm;
        ok = kctx && EVP_PKEY_derive_init(kctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha256()) == 1 &&
             EVP_PKEY_CTX_set1_hkdf_salt(kctx, (const unsigned char*)TRANSPORT_SEAL_SALT,
                                         (int)sizeof TRANSPORT_SEAL_SALT - 1) == 1 &&
             EVP_PKEY_CTX_set1_hkdf_key(kctx, shared, 32) == 1 &&
             EVP_PKEY_CTX_add1_hkdf_info(kctx, info, (int)sizeof info) == 1 && EVP_PKEY_derive(kctx, okm, &okm_len) == 1 &&
             okm_len == sizeof okm;
        EVP_PKEY_CTX_free(kctx);
    }
    if (ok) {
        // okm[0..31] carries initiator → responder, okm[32..63] the other direction.
        const uint8_t* send_key = initiator ? okm : okm + 32;
        const uint8_t* recv_key = initiator ? okm + 32 : okm;
        seal->send_ctx = transport_seal__context(send_key, true);
        seal->recv_ctx = transport_seal__context(recv_key, false);
        ok = seal->send_ctx && seal->recv_ctx;
    }
    OPENSSL_cleanse(shared, sizeof shared);
    OPENSSL_cleanse(okm, sizeof okm);
    if (!ok) {
        transport_seal_clear(seal);
        return false;
    }
    seal->ready = 1;
    return true;
}

void transport_seal_clear(TransportSeal* seal)
{
    EVP_CIPHER_CTX_free((EVP_CIPHER_CTX*)seal->send_ctx);
    EVP_CIPHER_CTX_free((EVP_CIPHER_CTX*)seal->recv_ctx);
    memset(seal, 0, sizeof *seal);
}

int transport_seal_message(TransportSeal* seal, int lane, const void* plain, uint32_t len, uint8_t* out,
                           uint8_t* out_nonce)
{
    if (!seal->ready || lane < 0 || lane >= TRANSPORT_SEAL_LANES || (len > 0 && !plain)) return TRANSPORT_SEAL_ERR_INVALID;
    if (seal->send_counter[lane] >= TRANSPORT_SEAL_COUNTER_END) return TRANSPORT_SEAL_ERR_EXHAUSTED;
    uint8_t nonce[12];
    transport_seal__nonce(lane, seal->send_counter[lane], nonce);
    EVP_CIPHER_CTX* ctx = (EVP_CIPHER_CTX*)seal->send_ctx;
    int n = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (len > 0 && EVP_EncryptUpdate(ctx, out, &n, (const uint8_t*)plain, (int)len) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_EncryptFinal_ex(ctx, out + n, &fin) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TRANSPORT_SEAL_TAG_BYTES, out + len) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (out_nonce) memcpy(out_nonce, nonce, 12);
    seal->send_counter[lane]++;
    return TRANSPORT_SEAL_OK;
}

int transport_seal_open(TransportSeal* seal, int lane, const uint8_t* sealed, uint32_t len, uint8_t* out)
{
    if (!seal->ready || lane < 0 || lane >= TRANSPORT_SEAL_LANES || !sealed || len < TRANSPORT_SEAL_TAG_BYTES)
        return TRANSPORT_SEAL_ERR_INVALID;
    if (seal->recv_counter[lane] >= TRANSPORT_SEAL_COUNTER_END) return TRANSPORT_SEAL_ERR_AUTH;
    uint8_t nonce[12];
    transport_seal__nonce(lane, seal->recv_counter[lane], nonce);
    uint32_t body = len - TRANSPORT_SEAL_TAG_BYTES;
    EVP_CIPHER_CTX* ctx = (EVP_CIPHER_CTX*)seal->recv_ctx;
    int n = 0, fin = 0;
    uint8_t tag[TRANSPORT_SEAL_TAG_BYTES];
    memcpy(tag, sealed + body, sizeof tag);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (body > 0 && EVP_DecryptUpdate(ctx, out, &n, sealed, (int)body) != 1) return TRANSPORT_SEAL_ERR_AUTH;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_DecryptFinal_ex(ctx, out + n, &fin) != 1) {
        // The plaintext written so far is not the peer's: wipe it so nothing leaks out.
        if (body > 0) memset(out, 0, body);
        return TRANSPORT_SEAL_ERR_AUTH;
    }
    seal->recv_counter[lane]++;
    return TRANSPORT_SEAL_OK;
}
