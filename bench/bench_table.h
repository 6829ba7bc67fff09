// The rows of the table ./scripts/bench ends with, one per ratio a benchmark measured.
#pragma once
#include <stdio.h>

// What is compared, the ratio, its target (at most `target`) and whether the ratio met it, as
// one "@ratio" line the script collects (and leaves out of the benchmark's own output).
inline void bench_table_row(const char* what, double ratio, double target)
{
    printf("@ratio\t%s\t%.3f\t<= %g\t%s\n", what, ratio, target, ratio <= target ? "yes" : "no");
}
