// time_mono: the monotonic millisecond clock. Time-outs are differences of two readings.
// Threads: any.
#pragma once
#include <stdint.h>

// counter ticks at `frequency` per second → units of 1/scale second, without overflow for
// any counter a running machine reaches. A negative counter stops the process.
uint64_t qpc_scale(int64_t counter, int64_t frequency, uint64_t scale);
// 0 when the clock cannot be read.
uint64_t time_mono_now_ms(void);
