// states_testing: test-only access to the states module.
#pragma once
#include <stdint.h>

// Frees every tree and the runtime list and empties the states arena.
void states_testing_reset(void);
// Words of the states arena handed out (root nodes of the runtime trees).
uint64_t states_testing_arena_words(void);
// Loads that rebuilt the list (not in place) since the last reset.
uint32_t states_testing_full_loads(void);
