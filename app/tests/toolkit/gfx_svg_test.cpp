// ctest-labels: gpu toolkit hardening
#include "core/arena.h"
#include "toolkit/gfx_svg.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

struct Px {
    uint8_t r, g, b, a;
};

// Reads one pixel from packed rows of four bytes, top row first: (12, 3) in a 16-wide image starts
// at byte (3 * 16 + 12) * 4 = 240. Nothing checks x and y, so callers must stay inside the image.
Px px_at(const uint8_t* pixels, int width, int x, int y)
{
    const uint8_t* p = pixels + ((size_t)y * (size_t)width + (size_t)x) * 4;
    return Px{p[0], p[1], p[2], p[3]};
}

// The pixels live in the caller's arena and die with arena_free. A failed call is recorded but
// does not stop the test, so the result can still be null here.
uint8_t* rasterize(Arena* arena, const std::string& svg, int w, int h)
{
    uint8_t* pixels = nullptr;
    EXPECT_TRUE(gfx_svg_rasterize_rgba(svg.c_str(), (int32_t)svg.size(), w, h, arena, &pixels));
    return pixels;
}

TEST(GfxSvg, PremultipliedPixelsBecomeStraightAlpha)
{
    struct Case {
        const char* name;
        uint8_t bgra[4];
        uint8_t rgba[4];
    };
    // The wanted value is channel * 255 / alpha, rounded, with blue and red swapped. For alpha
    // 128, 64 gives 127.5 and so 128, 32 gives 63.75 and so 64. Alpha 0 has no quotient and must
    // give zeros.
    const Case cases[] = {
        {"transparent stays zero", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"opaque keeps its colour", {10, 20, 30, 255}, {30, 20, 10, 255}},
        {"half alpha doubles (f = 510)", {64, 32, 16, 128}, {32, 64, 128, 128}},
        {"rounding caps at 255", {1, 1, 1, 1}, {255, 255, 255, 1}},
        {"alpha 3 scales by 85", {3, 2, 1, 3}, {85, 170, 255, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[4];
        gfx_svg_rgba_from_premul_bgra(c.bgra, 4, 1, 1, out);
        EXPECT_EQ(memcmp(out, c.rgba, 4), 0) << (int)out[0] << "," << (int)out[1] << "," << (int)out[2] << ","
                                             << (int)out[3];
    }
    // Rows come from a stride wider than the row and land packed.
    const uint8_t src[2 * 8] = {0, 0, 255, 255, 9, 9, 9, 9, 255, 0, 0, 255, 9, 9, 9, 9};
    uint8_t dst[8];
    // With a stride of 8 and a width of 1, four filler bytes of 9 follow each pixel. If the stride
    // were ignored, the second output pixel would be 9, 9, 9, 9.
    gfx_svg_rgba_from_premul_bgra(src, 8, 1, 2, dst);
    const uint8_t want[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    EXPECT_EQ(memcmp(dst, want, 8), 0);
}

TEST(GfxSvg, RendersAtTheExactSizeWithStraightAlpha)
{
    Arena arena = {};
    // rgb(32, 64, 128) at half opacity: premultiplied B 64, G 32, R 16, A 128 on the surface.
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'>"
        "<rect x='0' y='0' width='8' height='16' fill='rgb(32,64,128)' fill-opacity='0.5'/>"
        "<rect x='8' y='0' width='8' height='8' fill='#FF8000'/></svg>";
    uint8_t* p = rasterize(&arena, svg, 16, 16);
    // Has to be fatal, because the helper only records a failure and the reads below would go
    // through a null pointer.
    ASSERT_NE(p, nullptr);
    // 16 × 16 × 4 = 1,024 bytes: exactly 128 arena words.
    EXPECT_EQ(arena.begin->used, 128u);
    Px half = px_at(p, 16, 3, 3);
    // At alpha 128 one step in a stored premultiplied channel becomes about two after the division
    // (255 / 128), hence the tolerances.
    EXPECT_NEAR(half.r, 32, 1);
    EXPECT_NEAR(half.g, 64, 1);
    EXPECT_NEAR(half.b, 128, 2);
    EXPECT_NEAR(half.a, 128, 1);
    Px orange = px_at(p, 16, 12, 3);
    EXPECT_EQ(orange.r, 255);
    EXPECT_EQ(orange.g, 128);
    EXPECT_EQ(orange.b, 0);
    EXPECT_EQ(orange.a, 255);
    Px empty = px_at(p, 16, 12, 12);
    // The OR is zero only when all four channels are zero, so no colour may be left behind in a
    // transparent pixel.
    EXPECT_EQ(empty.r | empty.g | empty.b | empty.a, 0);
    arena_free(&arena);
}

TEST(GfxSvg, ANegativeViewBoxRendersInPlaceAndScales)
{
    Arena arena = {};
    // The usual icon box from y -960 to 0: the upper half of the box is filled.
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 -960 960 960'>"
        "<path d='M0 -960h960v480h-960z' fill='#000'/></svg>";
    // At size 24 the filled half is rows 0 to 11, at 48 rows 0 to 23. The probes sit on the last
    // filled row and the first empty one, so a shift of one row in the view box origin shows.
    for (int size : {24, 48}) {
        SCOPED_TRACE(size);
        uint8_t* p = rasterize(&arena, svg, size, size);
        EXPECT_EQ(px_at(p, size, size / 2, 0).a, 255);
        EXPECT_EQ(px_at(p, size, size - 1, size / 2 - 1).a, 255);
        EXPECT_EQ(px_at(p, size, 0, size / 2).a, 0);
        EXPECT_EQ(px_at(p, size, size / 2, size - 1).a, 0);
    }
    // A document with a size but no view box is scaled to the requested size too.
    const std::string sized =
        "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='5' height='10'/></svg>";
    uint8_t* p = rasterize(&arena, sized, 20, 20);
    // The scale is 2, so the rectangle of width 5 covers columns 0 to 9. Unscaled it would end at
    // column 4 and x 8 would be empty.
    EXPECT_EQ(px_at(p, 20, 8, 10).a, 255);
    EXPECT_EQ(px_at(p, 20, 12, 10).a, 0);
    arena_free(&arena);
}

TEST(GfxSvg, ADocumentThatIsNotSquareFillsItsTarget)
{
    Arena arena = {};
    // A wide document with a wide view box, filled edge to edge, drawn into a square.
    const std::string wide =
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10' viewBox='0 0 20 10'>"
        "<rect width='20' height='10' fill='#000'/><rect width='10' height='5' fill='#F00'/></svg>";
    // The axes scale separately here, 16 / 20 = 0.8 across and 16 / 10 = 1.6 down, so the red 10 ×
    // 5 rectangle becomes 8 × 8 pixels.
    uint8_t* p = rasterize(&arena, wide, 16, 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) ASSERT_EQ(px_at(p, 16, x, y).a, 255) << x << "," << y << " left empty";
    EXPECT_EQ(px_at(p, 16, 7, 7).r, 255);  // the red quarter is stretched to the top-left quarter
    EXPECT_EQ(px_at(p, 16, 8, 8).r, 0);
    // With a view box only, the document takes the target's size and keeps the box's aspect.
    const std::string boxed =
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'><rect width='20' height='10'/></svg>";
    p = rasterize(&arena, boxed, 16, 16);
    // One scale of 0.8 for both axes gives a band 8 rows high. Row 0 empty rules out stretching,
    // and row 8 covered rules out a band held to the top, which would end at row 7.
    EXPECT_EQ(px_at(p, 16, 8, 0).a, 0);
    EXPECT_EQ(px_at(p, 16, 8, 8).a, 255);
    arena_free(&arena);
}

TEST(GfxSvgDeathTest, BadArgumentsAndNonSvgTextAreFatal)
{
    Arena arena = {};
    uint8_t* out = nullptr;
    // The calls below break one argument at a time, so the message tells which check fired. A
    // length of 10 cuts this document short, but the argument checks come before parsing and must
    // win.
    const char* svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1 1'/>";
    EXPECT_DEATH(gfx_svg_rasterize_rgba(nullptr, 10, 4, 4, &arena, &out), "gfx_svg_rasterize_rgba: svg_str is NULL");
    EXPECT_DEATH(gfx_svg_rasterize_rgba(svg, 0, 4, 4, &arena, &out), "gfx_svg_rasterize_rgba: svg_len must be positive");
    EXPECT_DEATH(gfx_svg_rasterize_rgba(svg, 10, 0, 4, &arena, &out), "gfx_svg_rasterize_rgba: dimensions must be positive");
    EXPECT_DEATH(gfx_svg_rasterize_rgba(svg, 10, 4, 4, nullptr, &out), "gfx_svg_rasterize_rgba: arena is NULL");
    EXPECT_DEATH(gfx_svg_rasterize_rgba(svg, 10, 4, 4, &arena, nullptr), "gfx_svg_rasterize_rgba: out_pixels is NULL");
    EXPECT_DEATH(gfx_svg_rasterize_rgba("hello, world", 12, 4, 4, &arena, &out),
                 "gfx_svg_rasterize_rgba: plutosvg parse failed");
    // The wrapper checks its arguments under its own name, and no test in this suite has a device
    // up, so it must stop before it needs one.
    EXPECT_DEATH(gfx_svg_rasterize(nullptr, 4, 4), "gfx_svg_rasterize: svg_str is NULL");
    EXPECT_DEATH(gfx_svg_rasterize(svg, 4, -1), "gfx_svg_rasterize: dimensions must be positive");
}

}  // namespace
