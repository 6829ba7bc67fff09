// os_crash_testing: test-only control of the crash log's placement.
#pragma once

// Puts the crash log's first choice in `dir` (with its trailing '/') in place of the
// executable's folder, as if the program had been installed there; nullptr goes back.
void os_crash_testing_set_exe_dir(const char* dir);
