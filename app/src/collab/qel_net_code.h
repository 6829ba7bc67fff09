// qel_net_code: the join code a host shows and a participant types, and the 40-bit session
// token inside it. The code is the host's IPv4 address, UDP port and token (11 bytes) in
// RFC 4648 base32 without padding: 18 characters. Pure computation apart from the random source.
// Threads: any.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    NET_CODE_CHARS = 18,
    NET_CODE_CAP = 19,                // the 18 characters and a NUL
    NET_CODE_COLLECT_MAX = 32,        // decode stops collecting symbols here
};
#define NET_TOKEN_MAX ((uint64_t)1 << 40)  // tokens are below this

// ---- Token. False when the kernel's random source fails (nothing is written then).
// A null output is fatal.
bool net_gen_session_token(uint64_t* out_token);

// ---- Code text. encode writes 18 upper-case characters and a NUL; a null output, a capacity
// below NET_CODE_CAP or a token of 2^40 or more are programming errors (fatal).
bool net_code_encode(uint32_t ipv4_be, uint16_t port, uint64_t token, char* out, size_t cap);
// decode reads a code as a person types it: case does not matter, spaces, tabs, line breaks and
// '-' are skipped, and '0', '1', '8' stand for 'O', 'I', 'B'. False for anything that is not
// exactly 18 symbols of the alphabet. Null arguments are fatal.
bool net_code_decode(const char* code, uint32_t* out_ipv4_be, uint16_t* out_port, uint64_t* out_token);

// The 18 symbols of a code as it was typed (separators dropped, at most `cap` - 1 kept); a
// reconnect decodes these instead of the typed text, whatever its separators.
size_t net_code_symbols(const char* code, char* out, size_t cap);
