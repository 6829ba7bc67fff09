// input_testing: test-only access to the input snapshot.
#pragma once
#include <stdint.h>

// Replaces the monotonic clock behind input_now_ms (NULL restores it).
void input_testing_set_clock(uint64_t (*now_ms)(void));
// Back to a fresh process: everything zero, not initialised, the real clock.
void input_testing_reset(void);
