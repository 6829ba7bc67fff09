// qel_net_gns_testing: test-only seams of the session: a clock the test moves by hand, the
// address written into join codes, the transport instance, and a fresh start between tests.
// Threads: UI thread, between frames.
#pragma once
#include <stdint.h>

struct Transport;

// While on, net_now_ms returns the test's time, which moves only by net_testing_clock_advance,
// and the transport's connections do not time out by the wall clock either.
void net_testing_clock_set(bool on, uint64_t now_ms);
void net_testing_clock_advance(uint64_t ms);
// Join codes carry this address instead of the machine's (0: the machine's again).
void net_testing_set_local_ipv4(uint32_t ipv4_be);
Transport* net_testing_transport(void);
void net_testing_set_correlation(uint32_t next);
// Zeroes the session's record alone (the current-state record's test reset runs it).
void net_state_testing_reset(void);
// Shuts the transport down without the exit pause, zeroes the record and the module state.
void net_gns_testing_reset(void);
// Hands one frame to the session as if it had arrived: on a host from the peer entry with
// `conn`, on a participant from its link (`conn` must be the link). Nothing else happens.
void net_testing_deliver(uint32_t conn, const uint8_t* frame, int32_t len);
// Appends a host peer entry without a transport connection (for driving the handlers alone).
void net_testing_add_peer(uint32_t conn, bool joined, uint64_t now_ms);
// Runs the session timers of the current role once.
void net_testing_run_timers(void);
// Bytes waiting in the lane-0 backlog of a connection.
int64_t net_testing_backlog_bytes(uint32_t conn);
