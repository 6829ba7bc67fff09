// transport_testing: test-only views into the transport: a capture of every datagram an
// instance sends, a bit flipped on the wire, and the nonce counter of a lane.
// Threads: any thread; set the hooks before the traffic they are meant to see.
#pragma once
#include <stdint.h>
#include "platform/net/transport.h"

typedef void (*TransportCaptureFn)(const uint8_t* datagram, uint32_t len, void* context);

// Every datagram this instance puts on the wire (after the simulated network); null turns it off.
void transport_testing_set_capture(Transport* t, TransportCaptureFn fn, void* context);
// The next datagram of at least `min_len` bytes that this instance sends leaves with the low
// bit of its last byte flipped.
void transport_testing_flip_next(Transport* t, uint32_t min_len);
// Sets the next send counter of a lane of an open, keyed connection; false otherwise.
bool transport_testing_set_send_counter(Transport* t, TransportConn conn, int lane, uint64_t counter);
