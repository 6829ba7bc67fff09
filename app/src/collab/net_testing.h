// Test-only access to the message dispatcher.
#pragma once
#include <stdint.h>

// Empties every row and the once-per-kind reports, and restarts the correlation ids at 1.
void net_testing_reset(void);
// Runs the peer reset list as a join or leave of `conn` does (is_host: this side hosts).
void net_testing_peer_left(uint32_t conn, bool is_host);
