// Numbered ids for tests: well-formed version-4 ids that differ only in their last 12 digits, so
// a failure names which one.
#pragma once
#include <stdio.h>

#include <string>

// "<prefix8>-0000-4000-8000-<n as 12 digits>"; prefix8 is 8 hexadecimal digits.
inline std::string test_uuid(const char* prefix8, int n)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%.8s-0000-4000-8000-%012d", prefix8, n);
    return buf;
}
