// labels: test-only controls of the label windows (the throttle's clock, a fresh module state).
#pragma once
#include <stdint.h>

// The throttle reads `ms` from now on instead of the monotonic clock.
void labels_testing_set_clock(double ms);
// Back to a fresh module: no state marks, no totals, windows forgotten, the real clock.
void labels_testing_reset(void);
// The labels one buffer takes before new slots are skipped (0: MAX_RESIDENT_LABELS).
void labels_testing_set_resident_cap(int64_t cap);
// Windows the upkeep asked for on that axis since the last reset (jobs submitted or, for a
// participant, queries sent).
uint64_t labels_testing_requests(int axis);
