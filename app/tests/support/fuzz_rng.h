// A seeded xorshift generator for the bounded fuzz tests: the same seed gives the same inputs,
// so a failure repeats.
#pragma once
#include <stdint.h>

struct FuzzRng {
    explicit FuzzRng(uint32_t seed) : state(seed ? seed : 1) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return next() % n; }
    uint32_t state;
};
