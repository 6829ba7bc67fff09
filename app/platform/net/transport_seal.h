// transport_seal: the cryptography of one transport connection: an X25519 key agreement
// with ephemeral keys, and AES-256-GCM sealing of every message with a nonce made of the
// lane and a per-direction, per-lane counter that only rises. Owns the cipher contexts.
// Threads: one TransportSeal belongs to one thread at a time (the owning service thread).
#pragma once
#include <stdint.h>

enum {
    TRANSPORT_SEAL_KEY_BYTES = 32,
    TRANSPORT_SEAL_TAG_BYTES = 16,
    TRANSPORT_SEAL_LANES = 2,
};

// Result codes of seal and open.
enum {
    TRANSPORT_SEAL_OK = 0,
    TRANSPORT_SEAL_ERR_AUTH = -1,       // open: the bytes were not sealed by the peer in this order
    TRANSPORT_SEAL_ERR_EXHAUSTED = -2,  // seal: the lane's counter reached its end; close the connection
    TRANSPORT_SEAL_ERR_INVALID = -3,    // bad lane, length or state (a caller's mistake or a short input)
    TRANSPORT_SEAL_ERR_CRYPTO = -4,     // the cipher library failed
};

// The counter value at which a lane stops sealing: the last nonce is never used, so a nonce
// can never repeat even if a counter were to wrap.
#define TRANSPORT_SEAL_COUNTER_END UINT64_MAX

struct TransportSeal {
    uint8_t ready;                                 // keys derived
    uint64_t send_counter[TRANSPORT_SEAL_LANES];   // next nonce counter to seal with
    uint64_t recv_counter[TRANSPORT_SEAL_LANES];   // next nonce counter the peer must have used
    void* send_ctx;                                // cipher contexts with the direction's key set
    void* recv_ctx;
};

// ---- Key agreement. keypair makes a fresh ephemeral X25519 pair; false when the library
// or the random source fails. derive computes the shared secret with the peer's public key
// (refusing an all-zero result, which a small-order point gives) and expands it with
// HKDF-SHA256 over both public keys into one key per direction; the initiator is the side
// that connected. False on a bad peer key or a library failure (`seal` then stays not ready).
bool transport_seal_keypair(uint8_t out_private[32], uint8_t out_public[32]);
bool transport_seal_derive(TransportSeal* seal, const uint8_t own_private[32], const uint8_t own_public[32],
                           const uint8_t peer_public[32], bool initiator);
void transport_seal_clear(TransportSeal* seal);  // frees the contexts and zeroes the record

// ---- Messages. seal writes len + 16 bytes (ciphertext, then tag) to `out` and advances the
// lane's send counter; open checks and decrypts `len` bytes (at least the tag) into `out`
// (len − 16 bytes) and advances the lane's receive counter only when the tag holds.
// `out_nonce`, when set, receives the 12-byte nonce used (for tests of its uniqueness).
int transport_seal_message(TransportSeal* seal, int lane, const void* plain, uint32_t len, uint8_t* out,
                           uint8_t* out_nonce);
int transport_seal_open(TransportSeal* seal, int lane, const uint8_t* sealed, uint32_t len, uint8_t* out);
