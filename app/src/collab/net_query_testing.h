// Test-only access to the query layer.
#pragma once
#include <stdint.h>

// Empties the registry and every kind's sequence numbers; frees the calling thread's stream slot.
void net_query_testing_reset(void);
// Makes `seq` the last number sent for `kind`, as if that many requests had gone.
void net_query_testing_set_last_sent(uint8_t kind, uint32_t seq);
// The kind's open stream on a participant; 0 when none.
uint32_t net_query_testing_active(uint8_t kind);
