// notes, test only: the clock that stamps body edits and settles them.
#pragma once
#include <stdint.h>

// Milliseconds of a test's clock in place of the monotonic one; none restores it.
void notes_testing_set_clock(uint64_t (*now_ms)(void));
