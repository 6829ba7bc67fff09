/*
 * Scales the platform's tick counter to milliseconds, with 0 standing for a clock that cannot be
 * read or a frequency below 1.
 */
#include "core/time_mono.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

static void time_mono_fatal(int line)
{
    os_crash_report("app/src/core/time_mono.cpp", "qpc_scale: counter must be non-negative", line, "qpc_scale");
}

uint64_t qpc_scale(int64_t counter, int64_t frequency, uint64_t scale)
{
    if (counter < 0) {
        time_mono_fatal(__LINE__);
        abort();
    }
    uint64_t c = (uint64_t)counter, f = (uint64_t)frequency;
    // Only the remainder is multiplied before its division, which keeps the products small: 2,500
    // ticks at 1,000 per second with scale 1,000 give 2 * 1,000 + 500.
    return (c / f) * scale + ((c % f) * scale) / f;
}

uint64_t time_mono_now_ms(void)
{
    int64_t freq = 0, now = 0;
    if (!os_counter_frequency(&freq) || !os_counter_now(&now) || freq < 1) return 0;
    return qpc_scale(now, freq, 1000);
}
