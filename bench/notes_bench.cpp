// Editing a note body: 100,000 random 1-byte edits in a 1 MiB store-backed body beside the same
// edits on a std::string (the goal: at most 1x), and typing 100,000 bytes at one place beside the
// same on a std::string (the goal: at most 0.05x of the random run's string time, since typing
// extends one piece and never moves body bytes).
// Run: build/bench/notes_bench
#include "mapview/piece_chain_store.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

const char* kId = "0a1b2c3d-0000-4000-8000-00000000b001";
const uint32_t kBody = 1u << 20, kEdits = 100000;

struct Rng {
    uint32_t s = 12345;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

PieceChain* store_body(void)
{
    static bool up = false;
    if (!up) {
        char dir[] = "/tmp/brindlecot-notes-bench-XXXXXX";
        if (!mkdtemp(dir) || piece_chain_store_init(dir) != 0) abort();
        up = true;
    }
    PieceChain* pc = piece_chain_store_acquire(kId);
    if (!pc) abort();
    std::string body(kBody, 'b');
    if (piece_chain_load_flat(pc, (const uint8_t*)body.data(), kBody) != PIECE_CHAIN_OK) abort();
    return pc;
}

void BM_RandomEditsChain(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        PieceChain* pc = store_body();
        Rng rng;
        state.ResumeTiming();
        for (uint32_t e = 0; e < kEdits; e++) {
            uint32_t len = piece_chain_len(pc);
            uint32_t r = rng.next();
            if (r & 1) {
                uint8_t c = (uint8_t)r;
                piece_chain_insert(pc, (r >> 1) % (len + 1), &c, 1);
            } else {
                piece_chain_delete(pc, (r >> 1) % len, 1);
            }
        }
        state.PauseTiming();
        piece_chain_store_release(kId);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RandomEditsChain)->Unit(benchmark::kMillisecond);

void BM_RandomEditsString(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s(kBody, 'b');
        Rng rng;
        for (uint32_t e = 0; e < kEdits; e++) {
            uint32_t r = rng.next();
            if (r & 1) s.insert(s.begin() + (r >> 1) % (s.size() + 1), (char)r);
            else s.erase((r >> 1) % s.size(), 1);
        }
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_RandomEditsString)->Unit(benchmark::kMillisecond);

void BM_TypingAtOnePlaceChain(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        PieceChain* pc = store_body();
        state.ResumeTiming();
        uint32_t at = kBody / 2;
        for (uint32_t e = 0; e < kEdits; e++) {
            uint8_t c = (uint8_t)('a' + e % 26);
            piece_chain_insert(pc, at + e, &c, 1);
        }
        state.PauseTiming();
        piece_chain_store_release(kId);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TypingAtOnePlaceChain)->Unit(benchmark::kMillisecond);

void BM_TypingAtOnePlaceString(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s(kBody, 'b');
        uint32_t at = kBody / 2;
        for (uint32_t e = 0; e < kEdits; e++) s.insert(s.begin() + at + e, (char)('a' + e % 26));
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_TypingAtOnePlaceString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
