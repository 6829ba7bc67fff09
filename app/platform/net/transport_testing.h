// transport_testing: test-only views into the transport: captures of the datagrams an
// instance sends (sealed, and ENet's plaintext before sealing), a bit flipped on the wire,
// datagrams sent from a connection's own socket, the link's datagram counter, a hold on the
// connections' time-outs, and counts of what the link layer refused.
// Threads: any thread; set the hooks before the traffic they are meant to see.
#pragma once
#include <stdint.h>
#include <atomic>
#include "platform/net/transport.h"

typedef void (*TransportCaptureFn)(const uint8_t* datagram, uint32_t len, void* context);

// Every datagram this instance puts on the wire (after the simulated network); null turns it off.
void transport_testing_set_capture(Transport* t, TransportCaptureFn fn, void* context);
// Every datagram ENet hands to this instance's socket functions, before it is sealed.
void transport_testing_set_plain_capture(Transport* t, TransportCaptureFn fn, void* context);
// The next datagram of at least `min_len` bytes that this instance sends leaves with the low
// bit of its last byte flipped.
void transport_testing_flip_next(Transport* t, uint32_t min_len);
// Sends `len` bytes (at most 4,096) from the socket of `conn` to its peer on the service
// thread's next pass: as they are, or, with `seal`, sealed under the link's keys as if ENet had
// sent them. False for an unknown connection or a bad length.
bool transport_testing_send_datagram(Transport* t, TransportConn conn, const void* data, uint32_t len, bool seal);
// Sets the next datagram counter of the link under an open connection; false otherwise.
bool transport_testing_set_send_counter(Transport* t, TransportConn conn, uint64_t counter);
// While held, no connection of this instance times out however long its peer stays silent (a
// test that holds the program's clock holds these too); released, each has its own time-out
// again. Takes effect on the service thread's next pass.
void transport_testing_hold_timeouts(Transport* t, bool hold);
// Datagrams the link layer dropped (no finished handshake with the sender, failed
// authentication, replayed or too old), and handshakes that ended in failed authentication.
uint64_t transport_testing_dropped(Transport* t);
uint64_t transport_testing_auth_failures(Transport* t);

// Floods the listener at 127.0.0.1:port from the 64 loopback addresses 127.0.0.2 to
// 127.0.0.65 until *stop is set and at least `min_rounds` rounds are done: in each round every
// source sends a forged ENet connect (52 bytes), the first fragment of an 8 MB message that never
// goes on (1,400 bytes) and a first handshake message with a fresh valid point, then the flood
// rests 0.5 ms. Returns the rounds done; *out_sources (when set) gets the sources that could bind.
uint64_t transport_testing_flood(uint16_t port, const std::atomic<bool>* stop, uint64_t min_rounds, int* out_sources);
