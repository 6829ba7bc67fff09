/*
 * Turns a shared secret into per-direction datagram keys, then seals and opens datagrams with
 * them. An exchange begins by deriving a generator from the secret and a one-time point on it;
 * finishing it with the peer's point gives the two keys and two confirmation tags, which the
 * caller compares separately. Those keys initialise a seal, whose cipher contexts, send counter
 * and replay window serve every later datagram. Counters start at zero in a new seal and must not
 * repeat under a key, since they form the nonce. The cookie functions stand apart and need only
 * their own key.
 */
#include "platform/net/transport_seal.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <string.h>

// CPace's domain separation for ristretto255 with SHA-512, and the hash's input block size,
// which the generator string is padded against.
static const char TRANSPORT_SEAL_DSI[] = "CPaceRistretto255";
static const char TRANSPORT_SEAL_DSI_ISK[] = "CPaceRistretto255_ISK";
static const uint32_t TRANSPORT_SEAL_HASH_BLOCK = 128;
// These labels go into the key derivation and the confirmation tags, so both ends need identical
// bytes: a change to one of them makes the keys or tags disagree with a peer that has the old
// text.
static const char TRANSPORT_SEAL_SALT[] = "brindlecot transport link v2";
static const char TRANSPORT_SEAL_INFO[] = "datagram keys and confirmation";
static const char TRANSPORT_SEAL_CONFIRM_I[] = "initiator confirms";
static const char TRANSPORT_SEAL_CONFIRM_R[] = "responder confirms";

// The test is >= 0 because sodium_init returns 1, not 0, when the library is already initialised.
static bool transport_seal__sodium(void)
{
    // sodium_init is idempotent and thread-safe; it picks the fastest implementations.
    return sodium_init() >= 0;
}

// Feeds `len` as LEB128, then the bytes: CPace's prepend_len.
static void transport_seal__lv(crypto_hash_sha512_state* h, const void* data, uint32_t len)
{
    // Seven bits go into each byte, so five bytes hold any 32-bit length. For example 300 becomes
    // AC 02: the low seven bits 2C with the continuation bit set, then 2.
    uint8_t prefix[5];
    int n = 0;
    uint32_t v = len;
    do {
        uint8_t b = (uint8_t)(v & 0x7F);
        v >>= 7;
        prefix[n++] = (uint8_t)(b | (v ? 0x80 : 0));
    } while (v);
    crypto_hash_sha512_update(h, prefix, (unsigned long long)n);
    // A zero length still feeds its one prefix byte, so an empty field keeps its place in the
    // hash, and `data` may then be null.
    if (len) crypto_hash_sha512_update(h, (const uint8_t*)data, len);
}

// Counts the bytes transport_seal__lv feeds for `len`, prefix included: 17 gives 18, 300 gives
// 302. The two must stay in step or the padding computed from this goes wrong.
static uint32_t transport_seal__lv_size(uint32_t len)
{
    uint32_t n = 1;
    for (uint32_t v = len >> 7; v; v >>= 7) n++;
    return n + len;
}

void transport_seal_wipe(void* bytes, uint32_t len)
{
    sodium_memzero(bytes, len);
}

bool transport_seal_exchange_begin(TransportSealExchange* x, const uint8_t* secret, uint32_t secret_len,
                                   const uint8_t* channel, uint32_t channel_len,
                                   const uint8_t sid[TRANSPORT_SEAL_NONCE_BYTES])
{
    // Cleared before the arguments are checked, so every failed return leaves the exchange zeroed,
    // with no scalar in it.
    memset(x, 0, sizeof *x);
    if (!secret || secret_len == 0 || secret_len > TRANSPORT_SEAL_SECRET_MAX) return false;
    if (channel_len > TRANSPORT_SEAL_CHANNEL_MAX || (channel_len && !channel)) return false;
    if (!transport_seal__sodium()) return false;
    // 1. The generator: hash of lv(DSI) lv(secret) lv(zero padding) lv(channel) lv(sid), the
    //    padding filling the first hash block, mapped onto the group.
    uint32_t dsi_len = (uint32_t)sizeof TRANSPORT_SEAL_DSI - 1;
    // The leading 1 is the padding's own length prefix, a single byte because the padding is
    // always below 128. With the 17-byte label and a 16-byte secret, used is 1 + 17 + 18 = 36 and
    // zpad 92; the hash then takes 18 + 17 + 93 = 128 bytes before the channel starts.
    uint32_t used = 1 + transport_seal__lv_size(secret_len) + transport_seal__lv_size(dsi_len);
    uint32_t zpad = used < TRANSPORT_SEAL_HASH_BLOCK ? TRANSPORT_SEAL_HASH_BLOCK - used : 0;
    uint8_t zeros[TRANSPORT_SEAL_HASH_BLOCK] = {};
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    transport_seal__lv(&h, TRANSPORT_SEAL_DSI, dsi_len);
    transport_seal__lv(&h, secret, secret_len);
    transport_seal__lv(&h, zeros, zpad);
    transport_seal__lv(&h, channel, channel_len);
    transport_seal__lv(&h, sid, TRANSPORT_SEAL_NONCE_BYTES);
    uint8_t digest[crypto_hash_sha512_BYTES], generator[TRANSPORT_SEAL_POINT_BYTES];
    crypto_hash_sha512_final(&h, digest);
    // Both ends reach the same generator only with the same secret, channel and sid. A different
    // secret causes no error here; it shows up later as confirmation tags that do not match.
    bool ok = crypto_core_ristretto255_from_hash(generator, digest) == 0;
    // 2. A fresh scalar and this side's point on that generator.
    if (ok) {
        crypto_core_ristretto255_scalar_random(x->scalar);
        ok = crypto_scalarmult_ristretto255(x->own_point, x->scalar, generator) == 0;
    }
    sodium_memzero(digest, sizeof digest);
    sodium_memzero(generator, sizeof generator);
    sodium_memzero(&h, sizeof h);
    if (!ok) {
        sodium_memzero(x, sizeof *x);
        return false;
    }
    // Kept because the finish step hashes the same sid into the intermediate key.
    memcpy(x->sid, sid, TRANSPORT_SEAL_NONCE_BYTES);
    return true;
}

// HKDF-SHA256 (RFC 5869) of `ikm` into `out_len` bytes (at most 255 blocks).
static void transport_seal__hkdf(const uint8_t* ikm, uint32_t ikm_len, uint8_t* out, uint32_t out_len)
{
    uint8_t prk[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, (const uint8_t*)TRANSPORT_SEAL_SALT, sizeof TRANSPORT_SEAL_SALT - 1);
    crypto_auth_hmacsha256_update(&st, ikm, ikm_len);
    crypto_auth_hmacsha256_final(&st, prk);
    uint8_t block[crypto_auth_hmacsha256_BYTES];
    uint32_t done = 0;
    // Each block is an HMAC over the previous block, the info text and the block number, with the
    // first having no predecessor. The 128 bytes asked for below take four rounds of 32.
    for (uint8_t i = 1; done < out_len; i++) {
        crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
        if (i > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
        crypto_auth_hmacsha256_update(&st, (const uint8_t*)TRANSPORT_SEAL_INFO, sizeof TRANSPORT_SEAL_INFO - 1);
        crypto_auth_hmacsha256_update(&st, &i, 1);
        crypto_auth_hmacsha256_final(&st, block);
        uint32_t n = out_len - done < sizeof block ? out_len - done : (uint32_t)sizeof block;
        memcpy(out + done, block, n);
        done += n;
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&st, sizeof st);
}

// False means the peer's point was refused, and `out` is then all zeros. True does not mean that
// the peer knows the secret: the caller still has to compare the tag it receives with
// confirm_peer. The exchange itself is left unchanged, scalar included.
bool transport_seal_exchange_finish(TransportSealExchange* x, const uint8_t peer_point[TRANSPORT_SEAL_POINT_BYTES],
                                    const uint8_t responder_nonce[TRANSPORT_SEAL_NONCE_BYTES], bool initiator,
                                    TransportSealKeys* out)
{
    memset(out, 0, sizeof *out);
    // 1. K = scalar · peer point; libsodium refuses a non-canonical encoding and an identity result.
    uint8_t k[TRANSPORT_SEAL_POINT_BYTES];
    bool ok = crypto_scalarmult_ristretto255(k, x->scalar, peer_point) == 0;
    if (!ok) {
        sodium_memzero(k, sizeof k);
        return false;
    }
    // 2. The intermediate key over lv(DSI_ISK) lv(sid) lv(K) and the initiator-responder
    //    transcript lv(Ya) lv(ADa) lv(Yb) lv(ADb); the responder's nonce is its ADb.
    const uint8_t* ya = initiator ? x->own_point : peer_point;
    const uint8_t* yb = initiator ? peer_point : x->own_point;
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    transport_seal__lv(&h, TRANSPORT_SEAL_DSI_ISK, sizeof TRANSPORT_SEAL_DSI_ISK - 1);
    transport_seal__lv(&h, x->sid, TRANSPORT_SEAL_NONCE_BYTES);
    transport_seal__lv(&h, k, sizeof k);
    transport_seal__lv(&h, ya, TRANSPORT_SEAL_POINT_BYTES);
    // The initiator's associated data is empty, but its zero-length field is still hashed to keep
    // the transcript's layout.
    transport_seal__lv(&h, nullptr, 0);
    transport_seal__lv(&h, yb, TRANSPORT_SEAL_POINT_BYTES);
    transport_seal__lv(&h, responder_nonce, TRANSPORT_SEAL_NONCE_BYTES);
    uint8_t isk[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&h, isk);
    // 3. One key per direction and one confirmation key per side.
    uint8_t okm[4 * 32];
    transport_seal__hkdf(isk, sizeof isk, okm, sizeof okm);
    // Layout of okm: bytes 0 to 31 are the initiator-to-responder key, 32 to 63 the reverse key,
    // 64 to 95 the initiator's confirmation key and 96 to 127 the responder's.
    const uint8_t* i2r = okm;
    const uint8_t* r2i = okm + 32;
    uint8_t tag_i[32], tag_r[32];
    crypto_auth_hmacsha256(tag_i, (const uint8_t*)TRANSPORT_SEAL_CONFIRM_I, sizeof TRANSPORT_SEAL_CONFIRM_I - 1, okm + 64);
    crypto_auth_hmacsha256(tag_r, (const uint8_t*)TRANSPORT_SEAL_CONFIRM_R, sizeof TRANSPORT_SEAL_CONFIRM_R - 1, okm + 96);
    // The roles cross over here: one side's send key is the other's recv key, and its confirm_own
    // is the other's confirm_peer.
    memcpy(out->send, initiator ? i2r : r2i, 32);
    memcpy(out->recv, initiator ? r2i : i2r, 32);
    memcpy(out->confirm_own, initiator ? tag_i : tag_r, 32);
    memcpy(out->confirm_peer, initiator ? tag_r : tag_i, 32);
    sodium_memzero(k, sizeof k);
    sodium_memzero(isk, sizeof isk);
    sodium_memzero(okm, sizeof okm);
    sodium_memzero(tag_i, sizeof tag_i);
    sodium_memzero(tag_r, sizeof tag_r);
    sodium_memzero(&h, sizeof h);
    return true;
}

// Compares in constant time, so the duration does not tell how many leading bytes agreed.
bool transport_seal_confirm_matches(const uint8_t a[TRANSPORT_SEAL_CONFIRM_BYTES],
                                    const uint8_t b[TRANSPORT_SEAL_CONFIRM_BYTES])
{
    return crypto_verify_32(a, b) == 0;
}

// The cookie is the start of an HMAC-SHA256 over `data`, so whoever holds the key can recompute it
// and need not store it per peer.
void transport_seal_cookie(const uint8_t key[32], const void* data, uint32_t len, uint8_t out[TRANSPORT_SEAL_COOKIE_BYTES])
{
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, 32);
    crypto_auth_hmacsha256_update(&st, (const uint8_t*)data, len);
    crypto_auth_hmacsha256_final(&st, mac);
    memcpy(out, mac, TRANSPORT_SEAL_COOKIE_BYTES);
}

bool transport_seal_cookie_matches(const uint8_t key[32], const void* data, uint32_t len,
                                   const uint8_t cookie[TRANSPORT_SEAL_COOKIE_BYTES])
{
    uint8_t want[TRANSPORT_SEAL_COOKIE_BYTES];
    transport_seal_cookie(key, data, len, want);
    // Compares exactly 16 bytes, so the cookie size has to remain 16.
    return crypto_verify_16(want, cookie) == 0;
}

// ---------------------------------------------------------------------------------------------
// Datagrams
// ---------------------------------------------------------------------------------------------
static EVP_CIPHER_CTX* transport_seal__context(const uint8_t key[32], bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    // Sets the cipher and key once, without a nonce; each datagram then supplies only its nonce,
    // which saves repeating the key setup.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool transport_seal_init(TransportSeal* seal, const TransportSealKeys* keys)
{
    // This frees whatever contexts the seal holds, so the seal must be zeroed or previously
    // initialised, never raw memory. It also resets the counters, hence the keys must be fresh
    // ones.
    transport_seal_clear(seal);
    seal->send_ctx = transport_seal__context(keys->send, true);
    seal->recv_ctx = transport_seal__context(keys->recv, false);
    if (!seal->send_ctx || !seal->recv_ctx) {
        // Frees the one context that may have been created; EVP_CIPHER_CTX_free accepts null for
        // the other.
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

static void transport_seal__nonce(uint64_t counter, uint8_t nonce[12])
{
    // Keys are per direction, so the counter alone names each datagram of a direction once.
    memset(nonce, 0, 4);
    // The counter goes in little-endian after four zero bytes: 258 gives nonce[4] = 2 and nonce[5]
    // = 1.
    for (int i = 0; i < 8; i++) nonce[4 + i] = (uint8_t)(counter >> (8 * i));
}

// Works in place: the plaintext already sits after the header, and the buffer needs room for the
// tag behind it. Byte 0 is not written here but is authenticated with the rest of the header, so
// the caller must set it beforehand.
int transport_seal_datagram(TransportSeal* seal, uint8_t* dgram, uint32_t plain_len, uint32_t* out_len)
{
    if (!seal->ready || !dgram) return TRANSPORT_SEAL_ERR_INVALID;
    // Refuses for good once the limit is reached, because a wrapped counter would repeat a nonce
    // under the same key.
    if (seal->send_counter >= TRANSPORT_SEAL_COUNTER_END) return TRANSPORT_SEAL_ERR_EXHAUSTED;
    uint64_t counter = seal->send_counter;
    for (int i = 0; i < 8; i++) dgram[1 + i] = (uint8_t)(counter >> (8 * i));
    uint8_t nonce[12];
    transport_seal__nonce(counter, nonce);
    EVP_CIPHER_CTX* ctx = (EVP_CIPHER_CTX*)seal->send_ctx;
    uint8_t* body = dgram + TRANSPORT_SEAL_HEADER_BYTES;
    int n = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    // A null output pointer makes this associated data: the header travels readable but is covered
    // by the tag.
    if (EVP_EncryptUpdate(ctx, nullptr, &n, dgram, TRANSPORT_SEAL_HEADER_BYTES) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (plain_len > 0 && EVP_EncryptUpdate(ctx, body, &n, body, (int)plain_len) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_EncryptFinal_ex(ctx, body + plain_len, &fin) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TRANSPORT_SEAL_TAG_BYTES, body + plain_len) != 1)
        return TRANSPORT_SEAL_ERR_CRYPTO;
    seal->send_counter++;
    *out_len = TRANSPORT_SEAL_HEADER_BYTES + plain_len + TRANSPORT_SEAL_TAG_BYTES;
    return TRANSPORT_SEAL_OK;
}

static bool transport_seal__seen(const TransportSeal* seal, uint64_t counter)
{
    // recv_top is one past the highest counter accepted, so anything from there up is new. The
    // window covers the TRANSPORT_SEAL_WINDOW counters just below it, one bit each at counter
    // modulo the window size.
    if (counter >= seal->recv_top) return false;
    if (seal->recv_top - counter > TRANSPORT_SEAL_WINDOW) return true;  // too old to tell: refused
    uint64_t bit = counter % TRANSPORT_SEAL_WINDOW;
    return (seal->window[bit / 64] >> (bit % 64)) & 1u;
}

static void transport_seal__mark(TransportSeal* seal, uint64_t counter)
{
    if (counter >= seal->recv_top) {
        // Counters skipped on the way up were not seen yet: clear their slots.
        if (counter - seal->recv_top >= TRANSPORT_SEAL_WINDOW) {
            // The jump passes over the whole window, so every bit in it belongs to a counter that
            // is now too old.
            memset(seal->window, 0, sizeof seal->window);
        } else {
            // With recv_top 5 and counter 8, the slots of 5, 6 and 7 are cleared of bits left from
            // one window earlier, so those datagrams can still arrive late. Slot 8 is set below
            // and recv_top becomes 9.
            for (uint64_t c = seal->recv_top; c < counter; c++) {
                uint64_t b = c % TRANSPORT_SEAL_WINDOW;
                seal->window[b / 64] &= ~(1ull << (b % 64));
            }
        }
        seal->recv_top = counter + 1;
    }
    uint64_t bit = counter % TRANSPORT_SEAL_WINDOW;
    seal->window[bit / 64] |= 1ull << (bit % 64);
}

int transport_seal_open_datagram(TransportSeal* seal, uint8_t* dgram, uint32_t len, uint32_t* out_plain_len)
{
    // The length check also keeps the subtraction for body_len from wrapping. A datagram of
    // exactly the overhead is valid and has an empty body.
    if (!seal->ready || !dgram || len < TRANSPORT_SEAL_OVERHEAD) return TRANSPORT_SEAL_ERR_INVALID;
    uint64_t counter = 0;
    for (int i = 7; i >= 0; i--) counter = (counter << 8) | dgram[1 + i];
    // The cheap check first: a replayed datagram costs no decryption.
    if (counter >= TRANSPORT_SEAL_COUNTER_END || transport_seal__seen(seal, counter)) return TRANSPORT_SEAL_ERR_REPLAY;
    uint8_t nonce[12];
    transport_seal__nonce(counter, nonce);
    uint32_t body_len = len - TRANSPORT_SEAL_OVERHEAD;
    uint8_t* body = dgram + TRANSPORT_SEAL_HEADER_BYTES;
    uint8_t tag[TRANSPORT_SEAL_TAG_BYTES];
    memcpy(tag, body + body_len, sizeof tag);
    EVP_CIPHER_CTX* ctx = (EVP_CIPHER_CTX*)seal->recv_ctx;
    int n = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_DecryptUpdate(ctx, nullptr, &n, dgram, TRANSPORT_SEAL_HEADER_BYTES) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    // GCM writes plaintext into the buffer before the tag is checked, so the body counts for
    // nothing until the final call succeeds.
    if (body_len > 0 && EVP_DecryptUpdate(ctx, body, &n, body, (int)body_len) != 1) return TRANSPORT_SEAL_ERR_AUTH;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1) return TRANSPORT_SEAL_ERR_CRYPTO;
    if (EVP_DecryptFinal_ex(ctx, body + body_len, &fin) != 1) {
        // What was decrypted is not the peer's: wipe it so nothing unauthenticated is read.
        if (body_len > 0) memset(body, 0, body_len);
        return TRANSPORT_SEAL_ERR_AUTH;
    }
    // Marked only after authentication: otherwise a forged datagram with a high counter would move
    // the window up and make genuine ones look too old.
    transport_seal__mark(seal, counter);
    *out_plain_len = body_len;
    return TRANSPORT_SEAL_OK;
}
