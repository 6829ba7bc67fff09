// ctest-labels: text hardening
#include "support/gfx_text_fixture.h"
#include "toolkit/gfx_text.h"
#include "toolkit/utf8_decode.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>
#include <math.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using GfxText_ = GfxTextFixture;

// Runs a table of byte strings through the decoder and checks both results, the code point
// returned and the byte count written through n. Malformed input has to consume one byte, so a
// loop that advances by n always reaches the end of the string.
TEST(Utf8Decode, ReadsEachFormAndNeverStalls)
{
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t cp;
        int32_t n;
    };
    // The two-byte form joins the low bits of both bytes: C3 A9 gives 0x03 shifted left by 6, plus
    // 0x29, which is 0xE9. Overlong forms are accepted on purpose here, so C0 80 decodes to 0 over
    // two bytes.
    const Case cases[] = {
        {"ascii", "A", 'A', 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"three bytes", "\xE4\xB8\xAD", 0x4E2D, 3},
        {"four bytes", "\xF0\x9F\x8C\x8D", 0x1F30D, 4},
        {"lone continuation", "\x80", UTF8_REPLACEMENT, 1},
        {"cut short", "\xE4\xB8", UTF8_REPLACEMENT, 1},
        {"bad continuation", "\xC3\x41", UTF8_REPLACEMENT, 1},
        {"lead beyond 0xF7", "\xF8\x80\x80\x80", UTF8_REPLACEMENT, 1},
        {"overlong passes", "\xC0\x80", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 0, a count no case expects, so a decoder that left n unwritten would fail.
        int32_t n = 0;
        EXPECT_EQ(utf8_decode(c.bytes.data(), (int32_t)c.bytes.size(), 0, &n), c.cp);
        EXPECT_EQ(n, c.n);
    }
}

// Pens are indexed by byte, with one more for the end of the line, so 6 bytes need 7 entries. Here
// h is at 0, é at 1 and 2, the two l at 3 and 4, o at 5, and pens[6] is the full advance.
TEST_F(GfxText_, PensOfHelloWithAccentFollowBytesAndEndAtTheAdvance)
{
    const char* s = "h\xC3\xA9llo";  // 6 bytes
    float pens[7];
    gfx_text_pen_positions(t, s, 6, 14.0f, 0, 0.0f, pens, 7);
    EXPECT_EQ(pens[0], 0.0f);
    EXPECT_GT(pens[1], pens[0]);
    EXPECT_EQ(pens[2], pens[1]);  // the second byte of é is inside the character
    EXPECT_GT(pens[3], pens[2]);
    for (int i = 1; i < 7; i++) EXPECT_GE(pens[i], pens[i - 1]);
    EXPECT_FLOAT_EQ(pens[6], gfx_text_measure(t, s, 6, 14.0f, 0, 0.0f));
    // A length of -1 means the string ends at its terminator, and must measure the same as the
    // explicit 6.
    EXPECT_FLOAT_EQ(pens[6], gfx_text_measure(t, s, -1, 14.0f, 0, 0.0f));

    // Prefilled with 5 so that the zero below proves the entry was written: even an empty string
    // gets its end pen.
    float empty[1] = {5.0f};
    gfx_text_pen_positions(t, "", 0, 14.0f, 0, 0.0f, empty, 1);
    EXPECT_EQ(empty[0], 0.0f);
    EXPECT_EQ(gfx_text_measure(t, "", 0, 14.0f, 0, 0.0f), 0.0f);
}

TEST_F(GfxText_, TrackingAddsAfterEveryGlyphAndWidthsAreWholeReferencePixels)
{
    // One reference pixel at 16 px is 16 / 128 = 0.125 px, the step in which widths are expected
    // to come out.
    const char* s = "Tracking";
    const float size = 16.0f, s_ref = size / 128.0f;
    float plain = gfx_text_measure(t, s, -1, size, 0, 0.0f);
    float tracked = gfx_text_measure(t, s, -1, size, 0, 2.0f);
    // Eight glyphs, two pixels after each, the last included; the sum is floored to whole
    // reference pixels, so it may lose up to one of them.
    EXPECT_NEAR(tracked - plain, 16.0f, s_ref + 1e-3f);
    for (float w : {plain, tracked, gfx_text_measure(t, s, -1, size, 0, -1.5f)}) {
        float units = w / s_ref;
        EXPECT_NEAR(units, roundf(units), 1e-3f);
    }
    // Styles differ, sizes scale.
    EXPECT_GT(gfx_text_measure(t, s, -1, size, 1, 0.0f), plain);
    // Each width is floored in its own step, 0.125 px at 16 px and 0.25 px at 32 px, so the
    // tolerance is one step of the larger size.
    EXPECT_NEAR(gfx_text_measure(t, s, -1, 2 * size, 0, 0.0f), 2 * plain, 2 * s_ref);
}

TEST_F(GfxText_, RightAlignmentUsesTheLastInkNotTrailingSpaces)
{
    const float x = 200.0f, size = 20.0f;
    gfx_text_draw(t, "ab   ", -1, x, 100.0f, size, GFX_TEXT_ALIGN_RIGHT, 0xFF000000u, false, 0, 0.0f, 0);
    // The three spaces add no quads. This must hold before the loop reads 8 vertices, four for
    // each of the two letters.
    ASSERT_EQ(t->hbgpu.quad_count, 2u);
    float right = -1e9f;
    for (uint32_t v = 0; v < 8; v++) right = fmaxf(right, t->hbgpu.vertices[v].pos[0]);
    EXPECT_NEAR(right, x, 1.0f);
    // Left alignment starts at x; centring puts the middle of the advance there.
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
    float w = gfx_text_measure(t, "ab", -1, size, 0, 0.0f);
    gfx_text_draw(t, "ab", -1, x, 100.0f, size, GFX_TEXT_ALIGN_CENTER, 0xFF000000u, false, 0, 0.0f, 0);
    float left = 1e9f;
    for (uint32_t v = 0; v < 8; v++) left = fminf(left, t->hbgpu.vertices[v].pos[0]);
    // The value compared is the edge of a quad, not the pen position, so it can differ from x - w
    // / 2 by a small amount.
    EXPECT_NEAR(left, x - w / 2.0f, 2.0f);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
}

TEST_F(GfxText_, ShapeCacheHoldsShortStringsPerStyleOnly)
{
    std::string s96(96, 'x'), s97(97, 'y');
    struct Case {
        const char* name;
        std::string str;
        bool cached;
    };
    const Case cases[] = {{"96 bytes", s96, true}, {"97 bytes", s97, false}, {"short", "Label", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_text_shape(t, c.str.data(), (int32_t)c.str.size(), 0);
        // The first call may fill the cache. If runs_shaped stays the same over the second call,
        // that call was served from the cache; 96 bytes is the longest string that is.
        uint64_t before = t->runs_shaped;
        gfx_text_shape(t, c.str.data(), (int32_t)c.str.size(), 0);
        EXPECT_EQ(t->runs_shaped == before, c.cached);
    }
    // Equal bytes in another style are shaped again, not served from style 0's entry.
    uint64_t before = t->runs_shaped;
    gfx_text_shape(t, "Label", -1, 1);
    EXPECT_GT(t->runs_shaped, before);
    for (uint32_t i = 0; i < t->current_count; i++) EXPECT_EQ(t->current[i].slot, 1);
}

TEST_F(GfxText_, MixedScriptsShapeAsRunsOnFallbackFaces)
{
    ASSERT_GE(t->fallback_count, 2) << "fontconfig found no CJK or symbol face";
    // Latin, a space, two ideographs, a space, a star and a globe.
    const char* s = "Map \xE4\xB8\xAD\xE6\x96\x87 \xE2\xAD\x90\xF0\x9F\x8C\x8D";
    uint32_t n = gfx_text_shape(t, s, -1, 0);
    ASSERT_GE(n, 8u);
    std::set<int> fallback_slots;
    for (uint32_t i = 0; i < n; i++) {
        // Glyph index 0 is a font's missing glyph, so a nonzero index shows that the chosen face
        // really covers the character.
        EXPECT_NE(t->current[i].index, 0u) << "glyph " << i << " is the missing glyph";
        if (t->current[i].slot >= 3) fallback_slots.insert(t->current[i].slot);
    }
    EXPECT_EQ(t->current[0].slot, 0);  // "Map " stays in style 0, the space with it
    EXPECT_EQ(t->current[3].slot, 0);
    EXPECT_EQ(fallback_slots.size(), 2u);  // one face for the ideographs, one for the symbols
    for (int slot : fallback_slots) {
        FT_Face f = t->faces[slot];
        bool cjk = FT_Get_Char_Index(f, 0x4E2D) != 0;
        bool sym = FT_Get_Char_Index(f, 0x1F30D) != 0;
        EXPECT_TRUE(cjk || sym) << f->family_name;
    }
    EXPECT_GT(gfx_text_measure(t, s, -1, 14.0f, 0, 0.0f), gfx_text_measure(t, "Map ", -1, 14.0f, 0, 0.0f));
}

TEST_F(GfxText_, EnvironmentSwitchTurnsFallbacksOff)
{
    // The variable is set only while make_text runs, so text objects built by later tests still
    // find their fallback faces.
    setenv("BRINDLECOT_NO_FONT_FALLBACK", "1", 1);
    GfxText* bare = make_text(true);
    unsetenv("BRINDLECOT_NO_FONT_FALLBACK");
    EXPECT_EQ(bare->fallback_count, 0);
    for (int slot = 3; slot < GFX_TEXT_SLOTS; slot++) EXPECT_FALSE(bare->loaded[slot]);
    // Ideographs stay in the style's run and show its missing glyph; Latin still measures.
    uint32_t n = gfx_text_shape(bare, "a\xE4\xB8\xAD", -1, 0);
    // The three bytes of the ideograph make one missing glyph, which gives two glyphs with the
    // "a".
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(bare->current[1].slot, 0);
    EXPECT_EQ(bare->current[1].index, 0u);
    EXPECT_GT(gfx_text_measure(bare, "Label", -1, 14.0f, 0, 0.0f), 0.0f);
    free_text(bare);
}

TEST_F(GfxText_, NothingBeforeAllStylesAreLoaded)
{
    GfxText* early = make_text(false);
    EXPECT_EQ(gfx_text_measure(early, "abc", -1, 14.0f, 0, 0.0f), 0.0f);
    EXPECT_EQ(gfx_text_ascent(early, 14.0f, 0), 0.0f);
    // Prefilled with -3 so that the zeros checked below must have been written by the call. Three
    // bytes need four pens.
    float pens[4] = {-3, -3, -3, -3};
    gfx_text_pen_positions(early, "abc", 3, 14.0f, 0, 0.0f, pens, 4);
    for (float p : pens) EXPECT_EQ(p, 0.0f);
    gfx_text_draw(early, "abc", -1, 10, 10, 14.0f, 0, 0xFF000000u, false, 0, 0.0f, 0);
    EXPECT_EQ(early->hbgpu.quad_count, 0u);
    free_text(early);
}

TEST_F(GfxText_, MetricsScaleWithSizeAndBoundsSpanTheLine)
{
    float a = gfx_text_ascent(t, 20.0f, 0), d = gfx_text_descent(t, 20.0f, 0), c = gfx_text_cap_height(t, 20.0f, 0);
    EXPECT_GT(a, 0.0f);
    EXPECT_LT(d, 0.0f);
    EXPECT_GT(c, 0.5f * a);
    EXPECT_LT(c, a);
    EXPECT_FLOAT_EQ(gfx_text_ascent(t, 40.0f, 0), 2.0f * a);
    GfxTextBounds b;
    float adv = gfx_text_bounds(t, "Box", -1, 20.0f, 0, 0.0f, &b);
    EXPECT_EQ(b.min_x, 0.0f);
    // Bounds are relative to the baseline with y growing downward: the top is a full text size
    // above it, not the ascent, and the bottom is the baseline itself.
    EXPECT_EQ(b.min_y, -20.0f);
    EXPECT_EQ(b.max_x, adv);
    EXPECT_EQ(b.max_y, 0.0f);
}

TEST_F(GfxText_, RightToLeftTextIsMeasuredDrawnAndGivesPens)
{
    ASSERT_GE(t->fallback_count, 1);
    const char* s = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // four Hebrew letters
    int32_t len = (int32_t)strlen(s);
    float w = gfx_text_measure(t, s, len, 16.0f, 0, 0.0f);
    EXPECT_GT(w, 0.0f);
    std::vector<float> pens(len + 1);
    gfx_text_pen_positions(t, s, len, 16.0f, 0, 0.0f, pens.data(), len + 1);
    // Only the range is checked, because pens need not rise with the byte index in right-to-left
    // text.
    for (float p : pens) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, w);
    }
    gfx_text_draw(t, s, len, 20, 50, 16.0f, 0, 0xFF000000u, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.quad_count, 4u);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
}

TEST_F(GfxText_, SpaceAfterARightToLeftRunStaysBetweenItAndTheNextWord)
{
    ASSERT_GE(t->fallback_count, 1);
    // "ab", a space, two Hebrew letters from a fallback face, a space, "cd".
    const char* s = "ab \xD7\xA9\xD7\x9C cd";
    uint32_t n = gfx_text_shape(t, s, -1, 0);
    ASSERT_EQ(n, 8u);
    // Glyph indices belong to one face, so each glyph is compared with the space of the face in
    // its own slot.
    auto is_space = [&](uint32_t i) {
        const GfxTextGlyph& g = t->current[i];
        return g.index == FT_Get_Char_Index(t->faces[g.slot], ' ');
    };
    // Visual order: a b ␠ (Hebrew, right to left) ␠ c d.
    EXPECT_TRUE(is_space(2));
    EXPECT_GE(t->current[3].slot, 3u);
    EXPECT_GE(t->current[4].slot, 3u);
    EXPECT_FALSE(is_space(3) || is_space(4)) << "the space after the Hebrew was drawn before it";
    EXPECT_TRUE(is_space(5));
    // The pens follow: "c" starts after the space that follows the Hebrew word.
    int32_t len = (int32_t)strlen(s);
    std::vector<float> pens(len + 1);
    gfx_text_pen_positions(t, s, len, 16.0f, 0, 0.0f, pens.data(), len + 1);
    // The string is 10 bytes: the second space is byte 7 and "c" is byte 8, which are len - 3 and
    // len - 2.
    EXPECT_GT(pens[len - 2], pens[len - 3]) << "no room for the space before \"cd\"";
}

TEST_F(GfxText_, TooLongStringsAreCutAtTheGlyphBuffer)
{
    // Each "i" gives one glyph, so the last 100 do not fit. They are dropped without an error, and
    // the width is that of the part that fits.
    std::string s(GFX_TEXT_GLYPHS_MAX + 100, 'i');
    EXPECT_EQ(gfx_text_shape(t, s.data(), (int32_t)s.size(), 0), (uint32_t)GFX_TEXT_GLYPHS_MAX);
    float w = gfx_text_measure(t, s.data(), (int32_t)s.size(), 10.0f, 0, 0.0f);
    std::string cut(GFX_TEXT_GLYPHS_MAX, 'i');
    EXPECT_FLOAT_EQ(w, gfx_text_measure(t, cut.data(), (int32_t)cut.size(), 10.0f, 0, 0.0f));
}

using GfxText_DeathTest = GfxTextFixture;

TEST_F(GfxText_DeathTest, ArgumentFaultsStopWithTheirMessages)
{
    // In this style GoogleTest starts the test program afresh for each death check, instead of
    // carrying on in a forked copy, so the fixture is set up again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped plus. Tracking of 10.5 is just
    // over the limit set by the size of 10.
    EXPECT_DEATH(gfx_text_measure(t, "a", -1, 10.0f, 0, 10.5f), "gfx_text_measure: tracking above \\+size");
    EXPECT_DEATH(gfx_text_measure(t, "a", -2, 10.0f, 0, 0.0f), "gfx_text_measure: len invalid");
    EXPECT_DEATH(gfx_text_draw(t, "a", -1, 0, 0, 10.0f, 0, 0, false, 3, 0.0f, 0), "gfx_text_draw: invalid style");
    EXPECT_DEATH(gfx_text_flush_layer(t, 32), "gfx_text_flush_layer: layer out of range");
    float pens[2];
    // Two bytes need three pens, so a capacity of 2 stops the call rather than letting it write
    // past the array.
    EXPECT_DEATH(gfx_text_pen_positions(t, "ab", 2, 10.0f, 0, 0.0f, pens, 2), "pens_cap < len \\+ 1");
}
