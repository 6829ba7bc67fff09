// Test-only access to the entity registry.
#pragma once
#include <stdint.h>

// Empties every slot, so a test can register its own descriptors.
void net_entity_registry_testing_reset(void);
// Puts `ops` in a registered kind's slot (a host that refuses what the program accepts, say).
void net_entity_registry_testing_replace(uint8_t kind, const struct NetEntityOps* ops);

// The clock of the outbox and the rate mirror (NULL: the monotonic clock).
void net_mutation_testing_set_clock(uint64_t (*now_ms)(void));
// Empties the outbox, the stalled flag and the rate mirror.
void net_mutation_testing_reset(void);
// Staged frames and the index of the next one to send.
uint32_t net_save_outbox_testing_count(void);
uint32_t net_save_outbox_testing_next(void);
