// os_crash_testing: test-only control of the crash log's placement.
#pragma once
#include <stddef.h>

// Puts the crash log's first choice in `dir` (with its trailing '/') in place of the
// executable's folder, as if the program had been installed there; nullptr goes back.
void os_crash_testing_set_exe_dir(const char* dir);

// The fault handler's reading of a symbol name (no allocation; parameters left out).
void os_crash_testing_demangle(const char* symbol, char* out, size_t cap);
