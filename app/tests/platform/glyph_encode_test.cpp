// ctest-labels: text hardening
#include "platform/glyph/glyph_coverage.h"
#include "platform/glyph/glyph_encode.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ot.h>
#include <hb.h>

#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include <vector>

// Fonts from the packages scripts/setup installs: a TrueType Latin face, a CJK face and a
// CFF face (cubic outlines).
static const char* FONT_LATIN = "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf";
static const char* FONT_CJK = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
static const char* FONT_CUBIC = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

struct TestFont {
    FT_Library ft = nullptr;
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
    int upem = 0;

    explicit TestFont(const char* path)
    {
        if (FT_Init_FreeType(&ft) != 0) return;
        if (FT_New_Face(ft, path, 0, &face) != 0) return;
        hb_blob_t* blob = hb_blob_create_from_file(path);
        hb_face_t* hface = hb_face_create(blob, 0);
        font = hb_font_create(hface);
        hb_ot_font_set_funcs(font);
        hb_face_destroy(hface);
        hb_blob_destroy(blob);
        upem = (int)face->units_per_EM;
    }
    ~TestFont()
    {
        if (font) hb_font_destroy(font);
        if (face) FT_Done_Face(face);
        if (ft) FT_Done_FreeType(ft);
    }
    bool ok() const { return face && font && upem > 0; }
    uint32_t glyph(uint32_t cp) const { return FT_Get_Char_Index(face, cp); }
};

// Mean absolute difference between our coverage and FreeType's unhinted rendering at
// `ppem`, over FreeType's bitmap and a one-pixel ring around it.
static double mean_coverage_difference(TestFont& f, GlyphDraw* d, uint32_t gid, int ppem)
{
    glyph_draw_from_font(d, f.font, gid, f.upem);
    GlyphBlob blob;
    EXPECT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);
    EXPECT_EQ(FT_Set_Pixel_Sizes(f.face, 0, (FT_UInt)ppem), 0);
    EXPECT_EQ(FT_Load_Glyph(f.face, gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bm = f.face->glyph->bitmap;
    int left = f.face->glyph->bitmap_left, top = f.face->glyph->bitmap_top;
    float m = (float)f.upem / (float)ppem;
    double sum = 0.0;
    int count = 0;
    for (int j = -1; j <= (int)bm.rows; j++) {
        for (int i = -1; i <= (int)bm.width; i++) {
            double want = 0.0;
            if (i >= 0 && j >= 0 && i < (int)bm.width && j < (int)bm.rows) want = bm.buffer[j * bm.pitch + i] / 255.0;
            float u = ((float)(left + i) + 0.5f) * m;
            float v = ((float)(top - j) - 0.5f) * m;
            double got = glyph_coverage(blob.texels, u, v, m, 0.0f, 0.0f, -m);
            sum += fabs(got - want);
            count++;
        }
    }
    return sum / count;
}

TEST(GlyphCoverage, MatchesFreeTypeRasterisationAtEverySize)
{
    struct Case {
        const char* name;
        const char* font;
        uint32_t cp;
    };
    const Case cases[] = {
        {"Latin a", FONT_LATIN, 'a'},      {"Latin g", FONT_LATIN, 'g'},       {"Latin W", FONT_LATIN, 'W'},
        {"Latin e acute", FONT_LATIN, 0xE9}, {"digit 8", FONT_LATIN, '8'},      {"digit 4", FONT_LATIN, '4'},
        {"Greek alpha", FONT_LATIN, 0x3B1}, {"Greek Omega", FONT_LATIN, 0x3A9}, {"CJK zhong", FONT_CJK, 0x4E2D},
        {"CJK yong", FONT_CJK, 0x6C38},    {"CJK long", FONT_CJK, 0x9F8D},     {"cubic S", FONT_CUBIC, 'S'},
        {"cubic 8", FONT_CUBIC, '8'},
    };
    GlyphDraw* d = glyph_draw_create();
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        TestFont f(c.font);
        ASSERT_TRUE(f.ok()) << c.font;
        uint32_t gid = f.glyph(c.cp);
        ASSERT_NE(gid, 0u) << c.name;
        for (int ppem : {8, 10, 12, 16, 48, 200}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(ppem));
            EXPECT_LT(mean_coverage_difference(f, d, gid, ppem), 0.05);
        }
    }
    glyph_draw_destroy(d);
}

TEST(GlyphCoverage, ThinStrokesOfSmallGlyphsKeepTheirCoverage)
{
    // A vertical bar 0.3 px wide over a pixel's centre, at sizes where the extra samples
    // are blended in (8 and 12 ppem) and where they are not (24): the pixel is 0.3 covered.
    const int upem = 1000;
    GlyphDraw* d = glyph_draw_create();
    ASSERT_NE(d, nullptr);
    for (int ppem : {8, 12, 24}) {
        SCOPED_TRACE(ppem);
        float m = (float)upem / (float)ppem;  // font units per pixel
        float centre = 10.5f * m, half = 0.15f * m;
        glyph_draw_reset(d, upem);
        glyph_draw_move_to(d, centre - half, 0);
        glyph_draw_line_to(d, centre + half, 0);
        glyph_draw_line_to(d, centre + half, 700);
        glyph_draw_line_to(d, centre - half, 700);
        glyph_draw_close(d);
        GlyphBlob blob;
        ASSERT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);
        EXPECT_NEAR(glyph_coverage(blob.texels, centre, 350, m, 0, 0, -m), 0.3, 0.02);
        // Beside it, a pixel whose footprint only touches the bar's edge gets nothing.
        EXPECT_NEAR(glyph_coverage(blob.texels, centre + m, 350, m, 0, 0, -m), 0.0, 0.02);
    }
    glyph_draw_destroy(d);
}

TEST(GlyphEncode, BlobIsWholeTexelsWithHeaderBandsAndFreeTypeExtents)
{
    GlyphDraw* d = glyph_draw_create();
    ASSERT_NE(d, nullptr);
    for (const char* path : {FONT_LATIN, FONT_CJK, FONT_CUBIC}) {
        TestFont f(path);
        ASSERT_TRUE(f.ok()) << path;
        for (uint32_t cp : {0x41u, 0x67u, 0x38u, 0x2Cu, 0xC5u, 0x4E2Du, 0x97F3u}) {
            uint32_t gid = f.glyph(cp);
            if (gid == 0) continue;
            SCOPED_TRACE(std::string(path) + " U+" + std::to_string(cp));
            glyph_draw_from_font(d, f.font, gid, f.upem);
            GlyphBlob blob;
            ASSERT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);

            // Whole texels; the header names its own parts and every list lies inside.
            const GlyphTexel* t = blob.texels;
            int curves = t[0].x, bands = t[0].y;
            EXPECT_GT(curves, 0);
            EXPECT_GE(bands, 1);
            EXPECT_LE(bands, (int)GLYPH_BANDS_MAX);
            EXPECT_EQ(t[0].z, f.upem);
            EXPECT_LE(t[0].w, (int)GLYPH_COORD_SHIFT_MAX);
            uint32_t lists_from = GLYPH_HEADER_TEXELS + bands + 2 * curves;
            for (int b = 0; b < bands; b++) {
                GlyphTexel band = t[GLYPH_HEADER_TEXELS + b];
                EXPECT_GE((uint32_t)band.x, lists_from);
                EXPECT_LE((uint32_t)band.x + (band.y + 3) / 4, blob.texel_count);
            }
            EXPECT_EQ(sizeof(GlyphTexel), (size_t)GLYPH_TEXEL_BYTES);

            // Extents in font units equal FreeType's unscaled metrics.
            ASSERT_EQ(FT_Load_Glyph(f.face, gid, FT_LOAD_NO_SCALE), 0);
            const FT_Glyph_Metrics& m = f.face->glyph->metrics;
            EXPECT_EQ(blob.x_bearing, m.horiBearingX);
            EXPECT_EQ(blob.y_bearing, m.horiBearingY);
            EXPECT_EQ(blob.width, m.width);
            EXPECT_EQ(blob.height, -m.height);
        }
    }
    glyph_draw_destroy(d);
}

TEST(GlyphEncode, PathsCloseThemselvesAndOddInputIsRefusedOrderly)
{
    GlyphDraw* d = glyph_draw_create();
    ASSERT_NE(d, nullptr);
    GlyphBlob blob;

    // An open triangle is closed back to its start: the pixel inside it is covered.
    glyph_draw_reset(d, 1000);
    glyph_draw_move_to(d, 0, 0);
    glyph_draw_line_to(d, 1000, 0);
    glyph_draw_line_to(d, 500, 1000);
    ASSERT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);
    EXPECT_NEAR(glyph_coverage(blob.texels, 500, 300, 10, 0, 0, -10), 1.0f, 1e-4);
    EXPECT_NEAR(glyph_coverage(blob.texels, 100, 900, 10, 0, 0, -10), 0.0f, 1e-4);
    // A square edge through the middle of a pixel covers half of it, from either side.
    glyph_draw_reset(d, 1000);
    glyph_draw_move_to(d, 0, 0);
    glyph_draw_line_to(d, 0, 500);
    glyph_draw_line_to(d, 500, 500);
    glyph_draw_line_to(d, 500, 0);
    glyph_draw_close(d);
    ASSERT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);
    EXPECT_NEAR(glyph_coverage(blob.texels, 500, 250, 20, 0, 0, -20), 0.5f, 1e-3);
    EXPECT_NEAR(glyph_coverage(blob.texels, 250, 500, 20, 0, 0, -20), 0.5f, 1e-3);
    EXPECT_NEAR(glyph_coverage(blob.texels, 500, 500, 20, 0, 0, -20), 0.25f, 1e-3);

    // Nothing drawn, or only a line with no area: no ink.
    glyph_draw_reset(d, 1000);
    EXPECT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_NO_INK);
    glyph_draw_move_to(d, 0, 0);
    glyph_draw_line_to(d, 100, 0);
    EXPECT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_NO_INK);

    // A point beyond 16 bits is refused, not wrapped.
    glyph_draw_reset(d, 1000);
    glyph_draw_move_to(d, 0, 0);
    glyph_draw_line_to(d, 40000, 0);
    glyph_draw_line_to(d, 0, 100);
    EXPECT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_TOO_LARGE);
    EXPECT_EQ(blob.texels, nullptr);

    // A space has no outline.
    TestFont f(FONT_LATIN);
    ASSERT_TRUE(f.ok());
    glyph_draw_from_font(d, f.font, f.glyph(' '), f.upem);
    EXPECT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_NO_INK);
    glyph_draw_destroy(d);
}

TEST(GlyphCoverage, QuarterTurnMatchesTheTurnedFreeTypeBitmap)
{
    // Turned to read upward: font u runs along screen -y, font v along screen -x, so the
    // turned bitmap's pixel (x, y) is the upright bitmap's pixel (H-1-y, x) mirrored.
    TestFont f(FONT_LATIN);
    ASSERT_TRUE(f.ok());
    GlyphDraw* d = glyph_draw_create();
    uint32_t gid = f.glyph('R');
    glyph_draw_from_font(d, f.font, gid, f.upem);
    GlyphBlob blob;
    ASSERT_EQ(glyph_draw_encode(d, &blob), GLYPH_ENCODE_OK);
    const int ppem = 24;
    ASSERT_EQ(FT_Set_Pixel_Sizes(f.face, 0, ppem), 0);
    ASSERT_EQ(FT_Load_Glyph(f.face, gid, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bm = f.face->glyph->bitmap;
    int left = f.face->glyph->bitmap_left, top = f.face->glyph->bitmap_top;
    float m = (float)f.upem / (float)ppem;
    double sum = 0.0;
    int count = 0;
    // Screen pixel (x, y) relative to the pen: u = -(y + 0.5) * m, v = -(x + 0.5) * m.
    for (int j = 0; j < (int)bm.rows; j++) {
        for (int i = 0; i < (int)bm.width; i++) {
            double want = bm.buffer[j * bm.pitch + i] / 255.0;
            int sx = -(top - j);  // v = (top - j - 0.5) m  =>  x = -(top - j)
            int sy = -(left + i) - 1;
            float u = -((float)sy + 0.5f) * m;
            float v = -((float)sx + 0.5f) * m;
            sum += fabs(glyph_coverage(blob.texels, u, v, 0.0f, -m, -m, 0.0f) - want);
            count++;
        }
    }
    EXPECT_LT(sum / count, 0.05);
    glyph_draw_destroy(d);
}
