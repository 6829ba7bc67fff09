// The clocks of the benchmarks that time whole runs: monotonic wall seconds and the process's
// CPU seconds (user and system).
#pragma once
#include <sys/resource.h>
#include <time.h>

inline double bench_wall_seconds(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

inline double bench_cpu_seconds(void)
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec +
           (double)u.ru_stime.tv_usec * 1e-6;
}
