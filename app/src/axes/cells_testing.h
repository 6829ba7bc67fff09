// cells: test-only controls of the cell window (the clock, a fresh module state, counters).
#pragma once
#include <stdint.h>

// The throttles and deadlines read `ms` from now on instead of the monotonic clock.
void cells_testing_set_clock(double ms);
// Back to a fresh module: the record's cells and window emptied, no object colours, no pass,
// nothing pending, the real clock.
void cells_testing_reset(void);
// Cells jobs the window upkeep submitted since the last reset.
uint64_t cells_testing_jobs_submitted(void);
int32_t cells_testing_apply_depth(void);
// Participant: the sequence of the cell_data query in flight (0: none).
uint32_t cells_testing_pending_seq(void);
// The cells a participant's buffer takes before new ones are skipped (0: MAX_RESIDENT_CELLS).
void cells_testing_set_resident_cap(int64_t cap);
// Back to a fresh colouring, text overlay and manual-state module: no viewport pass, no rule
// values or cell-value overlay, no width cache, both manual-state stores and the outbox empty.
void cells_colour_testing_reset(void);
