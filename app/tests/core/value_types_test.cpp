// ctest-labels: foundation core hardening
#include "core/app_string.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "core/time_mono.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <set>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// Pins down the edge cases of the fixed-size text and id buffers, the region arena, the id
// generator and the conversion of counter ticks to time. Each test builds its own values and needs
// no other test to have run. Where a broken precondition has to stop the process, the test matches
// the message too, so changing that wording breaks it. The arena tests read the region list
// directly, which ties them to how regions are linked and counted.
TEST(Text, CutsAtTwoHundredFiftyFiveBytesAndZeroesTheRest)
{
    std::string long_text(300, 'x');
    Text t = create_text_from_char_string(long_text.c_str());
    EXPECT_EQ(t.length, 255u);
    EXPECT_EQ(std::string(t.buffer), std::string(255, 'x'));
    // The last of the 256 bytes is kept for the terminator, which is why 300 characters are cut to
    // 255.
    EXPECT_EQ(t.buffer[255], 0);

    Text e = create_text_from_char_string("");
    EXPECT_EQ(e.length, 0u);
    for (char c : e.buffer) ASSERT_EQ(c, 0);
}

TEST(Text, EqualityLooksOnlyAtTheUsedBytes)
{
    Text a = create_text_from_char_string("abc");
    Text b = create_text_from_char_string("abc");
    // Leftover bytes after the third character must not make equal texts differ, so comparing
    // whole buffers would be wrong.
    b.buffer[10] = 'z';  // beyond length
    EXPECT_TRUE(text_equals(&a, &b));
    Text c = create_text_from_char_string("abcd");
    EXPECT_FALSE(text_equals(&a, &c));
    Text copy;
    text_set(&copy, &c);
    EXPECT_TRUE(text_equals(&copy, &c));
}

TEST(TextDeathTest, BrokenInvariantsStopWithTheirMessage)
{
    Text bad = create_text_from_char_string("a");
    // One more than the longest length that leaves room for the terminator.
    bad.length = 256;
    Text dst;
    EXPECT_DEATH(text_set(&dst, &bad), "text_set: src length exceeds TEXT_SIZE");
    EXPECT_DEATH(create_text_from_char_string(nullptr), "create_text_from_char_string: string is NULL");
    Uuid unterminated;
    // Fills the terminator's place as well, so no NUL is found within the array.
    memset(unterminated, 'a', sizeof unterminated);
    Uuid out;
    EXPECT_DEATH(uuid_set(out, unterminated), "uuid_set: src not NUL-terminated");
}

TEST(Arena, RegionsHoldEightThousandWordsAndLargeRequestsGetTheirOwn)
{
    Arena a = {};
    // A request for no bytes still creates the first region and returns a usable address, but
    // takes no words from it.
    void* zero = arena_alloc(&a, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(a.begin->used, 0u);
    EXPECT_EQ(a.begin->capacity, (uint64_t)ARENA_REGION_WORDS);

    arena_alloc(&a, 3);  // rounds to one word
    EXPECT_EQ(a.begin->used, 1u);

    void* big = arena_alloc(&a, 65537);  // 8,193 words: a region of its own
    ASSERT_NE(a.begin->next, nullptr);
    EXPECT_EQ(a.begin->next->capacity, 8193u);
    EXPECT_EQ((void*)a.begin->next->data, big);
    // The large region is appended and becomes the end, although the first region still has 8,191
    // words free.
    EXPECT_EQ(a.end, a.begin->next);

    Arena b = {};
    arena_alloc(&b, 65536);  // exactly one standard region
    EXPECT_EQ(b.begin->capacity, (uint64_t)ARENA_REGION_WORDS);
    EXPECT_EQ(b.begin->used, (uint64_t)ARENA_REGION_WORDS);
    // An exact fit must not open a second region.
    EXPECT_EQ(b.begin->next, nullptr);
    arena_free(&b);

    // Reset reuses the first region from its start; free forgets every region.
    void* first = a.begin->data;
    // Reset keeps both regions and sets their use back to zero, so the next request gets the very
    // first address again. Pointers handed out before a reset must therefore not be used after it.
    arena_reset(&a);
    EXPECT_EQ(arena_alloc(&a, 8), first);
    EXPECT_EQ(a.begin->next->used, 0u);
    arena_free(&a);
    EXPECT_EQ(a.begin, nullptr);
    EXPECT_EQ(a.end, nullptr);
    // A freed arena is an empty one again and can be used without further setup.
    arena_alloc(&a, 8);
    EXPECT_NE(a.begin, nullptr);
    arena_free(&a);
}

TEST(ArenaDeathTest, RequestsTooLargeToRoundOrToHoldStopInsteadOfWrapping)
{
    // Rounding SIZE_MAX up to words wraps to zero words, and a region for SIZE_MAX - 7 bytes
    // wraps to a 16-byte block: both would hand out memory that is not there.
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 15};
    // The last size needs no rounding either: with the region's 24 bytes of header added, SIZE_MAX
    // - 15 wraps to 8.
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Arena a = {};
        EXPECT_DEATH(arena_alloc(&a, size), "arena_alloc: out of memory");
    }
}

TEST(Arena, TryAllocRefusesWhatTheHeapCannotHoldAndStaysUsable)
{
    // Sizes from a file or a peer: too large to round, and larger than any heap (1 PiB).
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 7, (size_t)1 << 50};
    Arena a = {};
    // Gives this arena a region before the refusals, while the one below meets its refusal with
    // none.
    arena_alloc(&a, 16);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(arena_try_alloc(&a, size), nullptr);
    }
    Arena empty = {};
    EXPECT_EQ(arena_try_alloc(&empty, (size_t)1 << 50), nullptr);
    // A refused request must not leave a half-made region behind; the 64-byte request after it
    // then creates the first one.
    EXPECT_EQ(empty.begin, nullptr);
    EXPECT_NE(arena_try_alloc(&empty, 64), nullptr);
    EXPECT_NE(arena_try_alloc(&a, 64), nullptr);
    arena_free(&a);
    arena_free(&empty);
}

TEST(Arena, FormatsIntoArenaMemory)
{
    Arena a = {};
    char* s = arena_sprintf(&a, "%s-%d", "map", 42);
    EXPECT_STREQ(s, "map-42");
    std::string long_arg(100000, 'q');
    char* l = arena_sprintf(&a, "<%s>", long_arg.c_str());
    // 100,000 letters and two brackets, more than the 65,536 bytes of a standard region, so the
    // result needs a larger one.
    EXPECT_EQ(strlen(l), 100002u);
    arena_free(&a);
}

TEST(Uuid, NewIdentifiersAreVersionFourVariantOne)
{
    // The digits are random, so a wrong version or variant could pass by luck in a single id; 200
    // make that very unlikely.
    for (int i = 0; i < 200; i++) {
        Uuid id;
        qel_uuid_v4(id);
        ASSERT_EQ(strlen(id), 36u);
        // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
        // where the variant's top bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(strchr("89ab", id[19]), nullptr);
        for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
        for (int k = 0; k < 36; k++) {
            if (k == 8 || k == 13 || k == 18 || k == 23) continue;
            ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
        EXPECT_FALSE(uuid_is_none(id));
    }
    EXPECT_TRUE(uuid_is_none(""));
    EXPECT_TRUE(uuid_is_none(UUID_NONE_TEXT));
}

// Ids come from a per-thread pool of generator bytes: they must never repeat, across threads or
// between a forked child and its parent.
TEST(Uuid, IdsNeverRepeatAcrossThreadsOrAFork)
{
    std::set<std::string> seen;
    auto mint = [](int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; i++) {
            Uuid id;
            qel_uuid_v4(id);
            out.push_back(id);
        }
        return out;
    };
    std::vector<std::string> other;
    std::thread t([&] { other = mint(500); });
    std::vector<std::string> mine = mint(501);  // leaves part of a pool unused before the fork
    // The join comes before other is read, so the vector needs no lock, and before the fork, so
    // that thread is gone by then.
    t.join();
    for (const auto& v : {mine, other})
        for (const std::string& id : v) EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child starts with a copy of this thread's pool. If both went on using the bytes left in
    // it, they would mint the same ids.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        for (const std::string& id : mint(8)) {
            // Ids travel as 36 bytes without a terminator, so the reader can split them by size.
            // All eight take 288 bytes, which a pipe holds without waiting for the reader.
            if (write(fds[1], id.data(), 36) != 36) _exit(2);
        }
        // Leaves at once, so the child neither runs the remaining tests nor flushes output
        // buffered by the parent.
        _exit(0);
    }
    // While the parent held this end open, the read loop below would never see the end of the pipe
    // and would hang.
    close(fds[1]);
    std::vector<std::string> parent = mint(8);
    char buf[36];
    int child_ids = 0;
    while (read(fds[0], buf, sizeof buf) == (ssize_t)sizeof buf) {
        child_ids++;
        EXPECT_TRUE(seen.insert(std::string(buf, 36)).second) << "the child repeated an id";
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(child_ids, 8);
    // Checked after the child's ids have entered the set, so an id minted on both sides shows up
    // here.
    for (const std::string& id : parent) EXPECT_TRUE(seen.insert(id).second) << "the parent repeated the child's id";
}

TEST(Uuid, OneCheckForOutsideIdsAndOneCanonicalForm)
{
    // An empty canonical means that the conversion has to refuse the id. Upper case is the one
    // case that fails the validity check and still converts.
    struct Case { const char* name; const char* id; bool valid; const char* canonical; };
    const Case cases[] = {
        {"lower case",       "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true,  "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"upper case",       "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", false, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"all zero",         "00000000-0000-0000-0000-000000000000", false, ""},
        {"null",             nullptr,                                false, ""},
        {"empty",            "",                                     false, ""},
        {"one short",        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",  false, ""},
        {"one long",         "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0", false, ""},
        {"dash misplaced",   "0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d", false, ""},
        {"not hex",          "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", false, ""},
        {"quote",            "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4'", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uuid_is_valid(c.id), c.valid);
        // Filled beforehand, so a refusal passes only if it also clears the output.
        char out[UUID_TEXT_SIZE] = "x";
        EXPECT_EQ(uuid_canonical_from_text(out, c.id), c.canonical[0] != 0);
        EXPECT_STREQ(out, c.canonical);
    }
}

TEST(TimeMono, CounterConversionAndClock)
{
    EXPECT_EQ(qpc_scale(2500, 1000, 1000), 2500u);
    // One tick of a counter running at 3 per second is 333.3 ms, rounded down.
    EXPECT_EQ(qpc_scale(1, 3, 1000), 333u);
    // A counter near the top of the range would overflow a plain multiply.
    EXPECT_EQ(qpc_scale(INT64_MAX, 1000000000, 1000), (uint64_t)INT64_MAX / 1000000);
    uint64_t a = time_mono_now_ms();
    uint64_t b = time_mono_now_ms();
    EXPECT_GT(a, 0u);
    // Two readings can fall within the same millisecond, so the clock is only required not to run
    // backwards.
    EXPECT_GE(b, a);
    EXPECT_DEATH(qpc_scale(-1, 1000, 1000), "qpc_scale: counter must be non-negative");
}
