// Test-only access to the message dispatcher.
#pragma once
#include <stdint.h>

// Empties every row and the once-per-kind reports, and restarts the correlation ids at 1.
void net_testing_reset(void);
// Runs what a leave or a join of `conn` runs (is_host: this side hosts): the reset list, then
// the leave or join steps (a host's join: the initial sync).
void net_testing_peer_left(uint32_t conn, bool is_host);
void net_testing_peer_joined(uint32_t conn, bool is_host);
