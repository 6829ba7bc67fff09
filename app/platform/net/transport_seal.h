// transport_seal: the cryptography of one link between two transport sockets. A balanced
// password-authenticated key exchange (CPace over ristretto255, libsodium) on the session's
// shared secret, bound to a channel both sides agree on and both sides' fresh nonces; a key schedule
// (HKDF-SHA256) with key confirmation; and AES-256-GCM sealing of whole datagrams under a
// per-datagram counter with a sliding replay window, so datagrams may be lost, duplicated or
// reordered. Owns the cipher contexts of a link.
// Threads: one record belongs to one thread at a time (the owning service thread).
#pragma once
#include <stdint.h>

enum {
    TRANSPORT_SEAL_KEY_BYTES = 32,
    TRANSPORT_SEAL_TAG_BYTES = 16,
    TRANSPORT_SEAL_POINT_BYTES = 32,    // an encoded ristretto255 element
    TRANSPORT_SEAL_NONCE_BYTES = 16,    // each side's fresh handshake nonce
    TRANSPORT_SEAL_CONFIRM_BYTES = 32,  // a key-confirmation tag
    TRANSPORT_SEAL_SECRET_MAX = 64,
    TRANSPORT_SEAL_CHANNEL_MAX = 64,
    // A sealed datagram: [kind u8][counter u64 LE][ciphertext][tag]; the first nine bytes are
    // authenticated with it.
    TRANSPORT_SEAL_HEADER_BYTES = 9,
    TRANSPORT_SEAL_OVERHEAD = TRANSPORT_SEAL_HEADER_BYTES + TRANSPORT_SEAL_TAG_BYTES,
    TRANSPORT_SEAL_WINDOW = 2048,       // how far behind the newest counter a datagram may arrive
};

// Result codes of seal and open.
enum {
    TRANSPORT_SEAL_OK = 0,
    TRANSPORT_SEAL_ERR_AUTH = -1,       // open: not sealed by the peer under this link's keys
    TRANSPORT_SEAL_ERR_REPLAY = -2,     // open: that counter was opened already or is too old
    TRANSPORT_SEAL_ERR_EXHAUSTED = -3,  // seal: the counter reached its end; the link must end
    TRANSPORT_SEAL_ERR_INVALID = -4,    // bad length or a record without keys
    TRANSPORT_SEAL_ERR_CRYPTO = -5,     // the cipher library failed
};

// The counter value at which a link stops sealing: a nonce can never repeat.
#define TRANSPORT_SEAL_COUNTER_END UINT64_MAX

// ---- Key exchange. One side's half of a CPace run. The initiator's nonce is the exchange's
// session id; the channel holds what both sides must agree on besides the secret (sides with
// different channels never agree on keys). It names nothing the path may rewrite, such as an
// address: a relay or an address translation must not fail an exchange between two holders of
// the secret. begin derives the generator from secret, channel and session id and makes this
// side's point; false for a secret of 0 or more than TRANSPORT_SEAL_SECRET_MAX bytes, a channel
// of more than TRANSPORT_SEAL_CHANNEL_MAX bytes, or a library failure.
struct TransportSealExchange {
    uint8_t scalar[32];
    uint8_t own_point[TRANSPORT_SEAL_POINT_BYTES];
    uint8_t sid[TRANSPORT_SEAL_NONCE_BYTES];
};
bool transport_seal_exchange_begin(TransportSealExchange* x, const uint8_t* secret, uint32_t secret_len,
                                   const uint8_t* channel, uint32_t channel_len,
                                   const uint8_t sid[TRANSPORT_SEAL_NONCE_BYTES]);

// The keys of one side of a finished exchange: raw, so that a waiting handshake holds no
// cipher contexts. `confirm_own` is the tag this side sends, `confirm_peer` the one it expects.
struct TransportSealKeys {
    uint8_t send[TRANSPORT_SEAL_KEY_BYTES];
    uint8_t recv[TRANSPORT_SEAL_KEY_BYTES];
    uint8_t confirm_own[TRANSPORT_SEAL_CONFIRM_BYTES];
    uint8_t confirm_peer[TRANSPORT_SEAL_CONFIRM_BYTES];
};
// finish combines this side's scalar with the peer's point (refusing an invalid encoding and
// the identity element) into the intermediate key, over the whole transcript (both points and
// the responder's nonce), and expands it into the keys. False when the peer's point is refused;
// `out` is then zero. The scalar stays, so that a forged answer cannot end a genuine exchange:
// wipe the record (transport_seal_wipe) once the exchange is over.
bool transport_seal_exchange_finish(TransportSealExchange* x, const uint8_t peer_point[TRANSPORT_SEAL_POINT_BYTES],
                                    const uint8_t responder_nonce[TRANSPORT_SEAL_NONCE_BYTES], bool initiator,
                                    TransportSealKeys* out);
// Constant-time comparison of a received confirmation tag.
bool transport_seal_confirm_matches(const uint8_t a[TRANSPORT_SEAL_CONFIRM_BYTES],
                                    const uint8_t b[TRANSPORT_SEAL_CONFIRM_BYTES]);
void transport_seal_wipe(void* bytes, uint32_t len);

// ---- Cookies: a 16-byte MAC (HMAC-SHA256, cut) of `data` under a 32-byte key, and its
// constant-time check.
enum { TRANSPORT_SEAL_COOKIE_BYTES = 16 };
void transport_seal_cookie(const uint8_t key[32], const void* data, uint32_t len, uint8_t out[TRANSPORT_SEAL_COOKIE_BYTES]);
bool transport_seal_cookie_matches(const uint8_t key[32], const void* data, uint32_t len,
                                   const uint8_t cookie[TRANSPORT_SEAL_COOKIE_BYTES]);

// ---- Datagrams.
struct TransportSeal {
    uint8_t ready;                   // contexts made
    uint64_t send_counter;           // next counter to seal with
    uint64_t recv_top;               // 1 + the highest counter opened; 0 before the first
    uint64_t window[TRANSPORT_SEAL_WINDOW / 64];  // counters below recv_top that were opened
    void* send_ctx;
    void* recv_ctx;
};
// init makes the contexts from the keys (the caller wipes the keys afterwards); false when the
// library fails. clear frees them and zeroes the record.
bool transport_seal_init(TransportSeal* seal, const TransportSealKeys* keys);
void transport_seal_clear(TransportSeal* seal);

// seal: `dgram` holds the kind byte at 0 and `plain_len` bytes of plaintext from
// TRANSPORT_SEAL_HEADER_BYTES, with room for the tag behind them; writes the counter, encrypts
// in place, appends the tag and sets *out_len to the datagram's length.
int transport_seal_datagram(TransportSeal* seal, uint8_t* dgram, uint32_t plain_len, uint32_t* out_len);
// open: checks and decrypts a received datagram in place; on success the plaintext is at
// dgram + TRANSPORT_SEAL_HEADER_BYTES and *out_plain_len long, and the counter is marked as
// seen. A failure leaves the window as it was and the plaintext area wiped.
int transport_seal_open_datagram(TransportSeal* seal, uint8_t* dgram, uint32_t len, uint32_t* out_plain_len);
