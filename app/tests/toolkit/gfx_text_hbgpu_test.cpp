// ctest-labels: text hardening framespeed
#include "support/gfx_text_fixture.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_text.h"
#include "toolkit/gfx_text_hbgpu.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <algorithm>
#include <hb-ft.h>
#include <hb.h>
#include <unistd.h>
#include <functional>
#include <math.h>
#include <string>
#include <vector>

using GlyphRenderer = GfxTextFixture;

static const uint32_t BLACK = 0xFF000000u;

// FreeType's unhinted rendering of one character of the regular style at `ppem`.
struct FtGlyph {
    std::vector<uint8_t> pixels;
    int width = 0, rows = 0, left = 0, top = 0;
};

static FtGlyph freetype_render(GfxText* t, uint32_t cp, int ppem)
{
    FtGlyph g;
    FT_Library ft;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&ft), 0);
    EXPECT_EQ(FT_New_Memory_Face(ft, t->font_data[0], GFX_TEXT_FONT_BYTES_MAX, 0, &face), 0);
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, (FT_UInt)ppem), 0);
    EXPECT_EQ(FT_Load_Char(face, cp, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bm = face->glyph->bitmap;
    g.width = (int)bm.width;
    g.rows = (int)bm.rows;
    g.left = face->glyph->bitmap_left;
    g.top = face->glyph->bitmap_top;
    for (int j = 0; j < g.rows; j++) {
        for (int i = 0; i < g.width; i++) g.pixels.push_back(bm.buffer[j * bm.pitch + i]);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
    return g;
}

// Mean absolute coverage difference over FreeType's bitmap and a ring of one pixel, where
// `at(i, j)` gives the framebuffer pixel that shows bitmap pixel (i, j).
template <class At>
static double framebuffer_difference(const Pixels& rgba, const FtGlyph& g, At at)
{
    double sum = 0.0;
    int count = 0;
    for (int j = -1; j <= g.rows; j++) {
        for (int i = -1; i <= g.width; i++) {
            double want = (i >= 0 && j >= 0 && i < g.width && j < g.rows) ? g.pixels[j * g.width + i] / 255.0 : 0.0;
            int x, y;
            at(i, j, &x, &y);
            sum += fabs(GfxTextFixture::coverage_at(rgba, x, y) - want);
            count++;
        }
    }
    return sum / count;
}

TEST_F(GlyphRenderer, FramebufferMatchesFreeTypeUprightAndTurned)
{
    for (uint32_t cp : {(uint32_t)'g', (uint32_t)'8', (uint32_t)'W'}) {
        for (int ppem : {16, 48}) {
            SCOPED_TRACE(std::string(1, (char)cp) + " at " + std::to_string(ppem));
            FtGlyph g = freetype_render(t, cp, ppem);
            char s[2] = {(char)cp, 0};

            // Upright, pen on whole pixels.
            const int px = 60, py = 120;
            gfx_text_draw(t, s, 1, (float)px, (float)py, (float)ppem, 0, BLACK, false, 0, 0.0f, 0);
            Pixels up = render_frame();
            EXPECT_LT(framebuffer_difference(up, g, [&](int i, int j, int* x, int* y) {
                          *x = px + g.left + i;
                          *y = py - g.top + j;
                      }),
                      0.05);

            // A quarter turn to read upward: font x runs up the screen, font y to the left.
            gfx_text_shape(t, s, 1, 0);
            const int rx = 200, ry = 150;
            gfx_text_hbgpu_emit_quads(&t->hbgpu, t, BLACK, 0, (float)ppem, (float)ppem / 128.0f, 0.0f, 0, 0.0f,
                                      -1.0f, (float)rx, (float)ry);
            Pixels turned = render_frame();
            EXPECT_LT(framebuffer_difference(turned, g, [&](int i, int j, int* x, int* y) {
                          *x = rx - g.top + j;
                          *y = ry - g.left - i - 1;
                      }),
                      0.05);
        }
    }
}

// A font of the test set in a free slot of the renderer (beyond the fallback chain, so that
// shaping never picks it), loaded once per process; 0 when no slot is free.
static uint32_t test_font_slot(GfxText* t, const char* path)
{
    static std::vector<std::pair<std::string, uint32_t>> loaded;
    for (auto& e : loaded)
        if (e.first == path) return e.second;
    uint32_t slot = 3;
    while (slot < GFX_TEXT_HBGPU_SLOTS && t->hbgpu.fonts[slot]) slot++;
    if (slot >= GFX_TEXT_HBGPU_SLOTS) return 0;
    hb_blob_t* blob = hb_blob_create_from_file(path);
    hb_face_t* face = hb_face_create(blob, 0);
    gfx_text_hbgpu_load_font(&t->hbgpu, slot, face);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    loaded.push_back({path, slot});
    return slot;
}

// FreeType's unhinted rendering of glyph `gid` of a font file (or of the embedded regular
// face when `path` is null) at `ppem`.
static FtGlyph freetype_render_glyph(GfxText* t, const char* path, uint32_t cp, int ppem, uint32_t* out_gid)
{
    FtGlyph g;
    FT_Library ft;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&ft), 0);
    if (path) EXPECT_EQ(FT_New_Face(ft, path, 0, &face), 0);
    else EXPECT_EQ(FT_New_Memory_Face(ft, t->font_data[0], GFX_TEXT_FONT_BYTES_MAX, 0, &face), 0);
    *out_gid = FT_Get_Char_Index(face, cp);
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, (FT_UInt)ppem), 0);
    EXPECT_EQ(FT_Load_Glyph(face, *out_gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bm = face->glyph->bitmap;
    g.width = (int)bm.width;
    g.rows = (int)bm.rows;
    g.left = face->glyph->bitmap_left;
    g.top = face->glyph->bitmap_top;
    for (int j = 0; j < g.rows; j++)
        for (int i = 0; i < g.width; i++) g.pixels.push_back(bm.buffer[j * bm.pitch + i]);
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
    return g;
}

// Files one glyph of `slot` upright with its origin at (px, py); the caller draws the frame.
static void emit_one_glyph(GfxText* t, uint32_t slot, uint32_t gid, int ppem, float px, float py)
{
    GfxTextGlyph glyph = {gid, 0, 0, 0, (uint8_t)slot};
    t->current = &glyph;
    t->current_count = 1;
    gfx_text_hbgpu_emit_quads(&t->hbgpu, t, BLACK, 0, (float)ppem, (float)ppem / 128.0f, 0.0f, 0, 1.0f, 0.0f, px, py);
    t->current = nullptr;
    t->current_count = 0;
}

TEST_F(GlyphRenderer, EveryGlyphOfTheTestSetMatchesFreeTypeAtSmallAndLargeSizes)
{
    static const char* FONT_CJK = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    static const char* FONT_CUBIC = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
    struct Case { const char* name; const char* font; uint32_t cp; };
    const Case cases[] = {
        {"Latin a", nullptr, 'a'},     {"Latin g", nullptr, 'g'},      {"Latin W", nullptr, 'W'},
        {"Latin l", nullptr, 'l'},     {"Latin e acute", nullptr, 0xE9}, {"Greek alpha", nullptr, 0x3B1},
        {"Greek Omega", nullptr, 0x3A9}, {"CJK zhong", FONT_CJK, 0x4E2D}, {"CJK long", FONT_CJK, 0x9F8D},
        {"cubic S", FONT_CUBIC, 'S'},  {"cubic 8", FONT_CUBIC, '8'},
    };
    for (const Case& c : cases) {
        uint32_t slot = c.font ? test_font_slot(t, c.font) : 0;
        if (c.font && slot == 0) GTEST_SKIP() << "no free slot for " << c.font;
        for (int ppem : {8, 10, 12, 16, 48, 200}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(ppem));
            uint32_t gid = 0;
            FtGlyph g = freetype_render_glyph(t, c.font, c.cp, ppem, &gid);
            ASSERT_NE(gid, 0u);
            const int px = 20 - g.left, py = 20 + g.top;
            emit_one_glyph(t, slot, gid, ppem, (float)px, (float)py);
            Pixels shot = render_frame();
            EXPECT_LT(framebuffer_difference(shot, g, [&](int i, int j, int* x, int* y) {
                          *x = px + g.left + i;
                          *y = py - g.top + j;
                      }),
                      0.05);
        }
    }
}

// The quad is widened by half a pixel on every side: a pixel whose centre lies just outside
// the glyph's ink box still gets the part of the outline that crosses it.
TEST_F(GlyphRenderer, QuadsReachThePixelsTheInkBoxOnlyPartlyCovers)
{
    for (uint32_t cp : {(uint32_t)'l', (uint32_t)'o'}) {
        uint32_t gid = 0;
        FtGlyph g = freetype_render_glyph(t, nullptr, cp, 16, &gid);
        double want = 0.0;
        for (uint8_t v : g.pixels) want += v / 255.0;
        for (float offset : {0.0f, 0.25f, 0.5f, 0.75f}) {
            SCOPED_TRACE(std::string(1, (char)cp) + " offset " + std::to_string(offset));
            emit_one_glyph(t, 0, gid, 16, 40.0f + offset, 60.0f + offset);
            Pixels shot = render_frame();
            double got = 0.0;
            for (int y = 0; y < shot.h; y++)
                for (int x = 0; x < shot.w; x++) got += coverage_at(shot, x, y);
            EXPECT_NEAR(got, want, 0.03 * want) << "ink lost at the quad's edges";
        }
    }
}

TEST_F(GlyphRenderer, SecondDrawEncodesNothingAndUploadsNoAtlas)
{
    uint64_t uploads_before = t->hbgpu.atlas_uploads;
    gfx_text_draw(t, "Hello, glyphs", -1, 10, 40, 18.0f, 0, BLACK, false, 0, 0.0f, 0);
    uint64_t encoded = t->hbgpu.glyphs_encoded;
    EXPECT_GT(encoded, 0u);
    gfx_text_draw(t, "Hello, glyphs", -1, 10, 80, 18.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.glyphs_encoded, encoded);
    EXPECT_EQ(t->hbgpu.quad_count, 2u * 12u);  // twelve inked glyphs each; the space files no quad
    render_frame();
    uint64_t uploads = t->hbgpu.atlas_uploads;
    EXPECT_EQ(uploads, uploads_before + 1);
    gfx_text_draw(t, "Hello, glyphs", -1, 10, 40, 18.0f, 0, BLACK, false, 0, 0.0f, 0);
    render_frame();
    EXPECT_EQ(t->hbgpu.glyphs_encoded, encoded);
    EXPECT_EQ(t->hbgpu.atlas_uploads, uploads);
}

TEST_F(GlyphRenderer, SegmentsSplitOnlyWhereLayerOrClipChange)
{
    gfx_text_set_layer(t, 9);
    for (int i = 0; i < 3; i++) gfx_text_draw(t, "same", -1, 10, 30.0f + 20 * i, 14.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.segment_count, 1u);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
    gfx_text_set_layer(t, GFX_TEXT_DEFAULT_LAYER);

    // Clip off, on, off: three segments; the clipped string shows only inside its clip.
    gfx_text_draw(t, "left", -1, 10, 40, 24.0f, 0, BLACK, false, 0, 0.0f, 0);
    gfx_text_set_clip(t, true, 0, 60, 40, 40);
    gfx_text_draw(t, "WWWWWW", -1, 10, 90, 24.0f, 0, BLACK, false, 0, 0.0f, 0);
    gfx_text_set_clip(t, false, 0, 0, 0, 0);
    gfx_text_draw(t, "right", -1, 10, 140, 24.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.segment_count, 3u);
    Pixels px = render_frame();
    double inside = 0.0, outside = 0.0;
    for (int y = 60; y < 100; y++) {
        for (int x = 0; x < 40; x++) inside += coverage_at(px, x, y);
        for (int x = 41; x < 200; x++) outside += coverage_at(px, x, y);
    }
    EXPECT_GT(inside, 20.0);
    EXPECT_EQ(outside, 0.0);
    double below = 0.0;
    for (int y = 110; y < 150; y++)
        for (int x = 0; x < 120; x++) below += coverage_at(px, x, y);
    EXPECT_GT(below, 20.0);
}

TEST_F(GlyphRenderer, ClipOfTheSameCornerButAnotherSizeStartsItsOwnSegment)
{
    // Wide and low, then narrow and tall, from the same top-left corner.
    gfx_text_set_clip(t, true, 0, 60, 300, 30);
    gfx_text_draw(t, "WWWWWW", -1, 10, 85, 24.0f, 0, BLACK, false, 0, 0.0f, 0);
    gfx_text_set_clip(t, true, 0, 60, 40, 100);
    gfx_text_draw(t, "WWWWWW", -1, 10, 140, 24.0f, 0, BLACK, false, 0, 0.0f, 0);
    gfx_text_set_clip(t, false, 0, 0, 0, 0);
    ASSERT_EQ(t->hbgpu.segment_count, 2u);
    EXPECT_EQ(t->hbgpu.segments[1].clip_w, 40);
    EXPECT_EQ(t->hbgpu.segments[1].clip_h, 100);
    Pixels px = render_frame();
    double first_right = 0.0, second_inside = 0.0, second_right = 0.0;
    for (int y = 60; y < 90; y++)
        for (int x = 60; x < 200; x++) first_right += coverage_at(px, x, y);
    for (int y = 115; y < 150; y++) {
        for (int x = 0; x < 40; x++) second_inside += coverage_at(px, x, y);
        for (int x = 41; x < 200; x++) second_right += coverage_at(px, x, y);
    }
    EXPECT_GT(first_right, 20.0) << "the first run lost its wide clip";
    EXPECT_GT(second_inside, 20.0) << "the second run took the first one's low clip";
    EXPECT_EQ(second_right, 0.0) << "the second run took the first one's wide clip";
}

TEST_F(GlyphRenderer, FullAtlasKeepsOldGlyphsAndSkipsNewOnes)
{
    gfx_text_draw(t, "AB", -1, 10, 50, 30.0f, 0, BLACK, false, 0, 0.0f, 0);
    ASSERT_EQ(t->hbgpu.quad_count, 2u);
    gfx_text_hbgpu_set_atlas_capacity(&t->hbgpu, (uint32_t)t->hbgpu.atlas_cursor + 4);
    gfx_text_draw(t, "CD", -1, 10, 120, 30.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.quad_count, 2u);  // C and D found no room
    gfx_text_draw(t, "BA", -1, 10, 190, 30.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.quad_count, 4u);
    Pixels px = render_frame();
    auto ink = [&](int y0, int y1) {
        double sum = 0.0;
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < 100; x++) sum += coverage_at(px, x, y);
        return sum;
    };
    EXPECT_GT(ink(20, 55), 50.0);
    EXPECT_EQ(ink(90, 125), 0.0);
    EXPECT_GT(ink(160, 195), 50.0);
    // Asked again, C stays undrawn; it is not encoded a second time either.
    uint64_t encoded = t->hbgpu.glyphs_encoded;
    gfx_text_draw(t, "C", -1, 10, 120, 30.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_EQ(t->hbgpu.quad_count, 0u);
    EXPECT_EQ(t->hbgpu.glyphs_encoded, encoded);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
}

TEST_F(GlyphRenderer, DeviceLossRedrawsIdenticalTextWithoutEncoding)
{
    auto draw = [&]() {
        gfx_text_draw(t, "Device 42", -1, 20, 60, 28.0f, 0, BLACK, false, 1, 0.0f, 0);
        gfx_text_draw(t, "turned", -1, 280, 200, 20.0f, 0, 0xFF2040C0u, true, 0, 0.0f, 0);
        return render_frame();
    };
    Pixels before = draw();
    uint64_t encoded = t->hbgpu.glyphs_encoded;
    uint64_t uploads = t->hbgpu.atlas_uploads;

    // The device goes: every handle is dropped, the context is remade, then rebuilt.
    gl_fixture_lose_device();
    EXPECT_NE(t->hbgpu.shd.id, 0u);

    Pixels after = draw();
    EXPECT_EQ(t->hbgpu.glyphs_encoded, encoded);
    EXPECT_EQ(t->hbgpu.atlas_uploads, uploads + 1);
    EXPECT_TRUE(before.rgba == after.rgba);
}

static size_t count_of(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(GlyphRenderer, FramesOverTheCapsDropTheExcessOrderly)
{
    // 32,768 quads fit exactly; the rest of the frame's glyphs are dropped, not fatal.
    std::string line(1024, 'x');
    auto over_quads = [&] {
        for (int i = 0; i < 33; i++)
            gfx_text_draw(t, line.data(), (int32_t)line.size(), 0, 10, 6.0f, 0, BLACK, false, 0, 0.0f, 0);
    };
    // Every string in a clip of its own: the 513th segment's text is dropped.
    auto over_segments = [&] {
        for (int i = 0; i < GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME + 1; i++) {
            gfx_text_set_clip(t, true, i, 0, 10, 10);
            gfx_text_draw(t, "k", -1, 0, 10, 8.0f, 0, BLACK, false, 0, 0.0f, 0);
        }
        gfx_text_set_clip(t, false, 0, 0, 0, 0);
    };
    testing::internal::CaptureStderr();
    over_quads();
    EXPECT_EQ(t->hbgpu.quad_count, (uint32_t)GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME);
    EXPECT_EQ(t->hbgpu.quads_dropped, 1024u);
    render_frame();
    EXPECT_EQ(t->hbgpu.quad_count, 0u);

    over_segments();
    EXPECT_EQ(t->hbgpu.segment_count, (uint32_t)GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME);
    EXPECT_EQ(t->hbgpu.quad_count, (uint32_t)GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME);
    render_frame();
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(first, "WARN: hbgpu_push_quad:"), 1u) << first;
    EXPECT_EQ(count_of(first, "WARN: hbgpu_segment_ensure_open:"), 1u) << first;

    // A map that stays over the caps frame after frame warns once, not every frame; a frame
    // back under them ends the run, and the next one over warns again.
    for (auto over : {std::function<void()>(over_quads), std::function<void()>(over_segments)}) {
        render_frame();
        testing::internal::CaptureStderr();
        for (int frame = 0; frame < 3; frame++) {
            over();
            render_frame();
        }
        std::string steady = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(steady, "WARN:"), 1u) << steady;
    }
}

TEST_F(GlyphRenderer, CapFlagPutsEveryBoxTopOnTheCapLine)
{
    gfx_text_draw(t, "Hx", -1, 10, 100, 40.0f, 0, BLACK, false, 0, 0.0f, 1);
    ASSERT_EQ(t->hbgpu.quad_count, 2u);
    const HbgpuVertex* v = t->hbgpu.vertices;
    EXPECT_FLOAT_EQ(v[0].pos[1], v[4].pos[1]);  // both tops on the cap line
    EXPECT_FLOAT_EQ(v[0].texcoord_em[1], v[4].texcoord_em[1]);
    float cap_top = v[0].texcoord_em[1];
    float x_box_height = v[4].texcoord_em[1] - v[7].texcoord_em[1];
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
    // Without the flag the x's box tops out at its own height, which keeps the box's size.
    gfx_text_draw(t, "x", -1, 10, 100, 40.0f, 0, BLACK, false, 0, 0.0f, 0);
    EXPECT_LT(t->hbgpu.vertices[0].texcoord_em[1], cap_top);
    EXPECT_FLOAT_EQ(t->hbgpu.vertices[0].texcoord_em[1] - t->hbgpu.vertices[3].texcoord_em[1], x_box_height);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
}

TEST_F(GlyphRenderer, CapFlagPutsFallbackBoxTopsOnTheSameCapLine)
{
    // A fallback face measures in its own units per em (Noto: 1000, the styles: 2048): the
    // cap line must land on the same screen row for its glyphs as for the style's own.
    const char* path = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
    if (access(path, R_OK) != 0) GTEST_SKIP() << "no " << path;
    setenv("BRINDLECOT_NO_FONT_FALLBACK", "1", 1);
    GfxText* own = make_text(true);
    unsetenv("BRINDLECOT_NO_FONT_FALLBACK");
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(own->ft, path, 0, &face), 0);
    own->faces[3] = face;
    own->shape_fonts[3] = hb_ft_font_create_referenced(face);
    own->loaded[3] = 1;
    own->fallback_count = 1;
    hb_face_t* hf = hb_ft_face_create_referenced(face);
    gfx_text_hbgpu_load_font(&own->hbgpu, 3, hf);
    hb_face_destroy(hf);
    ASSERT_NE(own->hbgpu.upem[3], own->hbgpu.upem[0]);

    gfx_text_draw(own, "H\xE0\xB8\x81", -1, 10, 100, 40.0f, 0, BLACK, false, 0, 0.0f, 1);  // H, Thai ko kai
    ASSERT_EQ(own->current_count, 2u);
    EXPECT_EQ(own->current[1].slot, 3);
    ASSERT_EQ(own->hbgpu.quad_count, 2u);
    const HbgpuVertex* v = own->hbgpu.vertices;
    EXPECT_NEAR(v[4].pos[1], v[0].pos[1], 0.01f);
    // The box keeps the glyph's own height on screen.
    HbgpuGlyph g;
    ASSERT_TRUE(hbgpu_ensure_glyph(&own->hbgpu, 3, own->current[1].index, &g));
    float px_per_unit = 40.0f / (float)own->hbgpu.upem[3];
    EXPECT_NEAR(v[7].pos[1] - v[4].pos[1], (float)(g.y_max - g.y_min) * px_per_unit, 0.01f);
    free_text(own);
}

// ---- Coverage cache: small glyphs drawn from stored coverage look as the analytic shader draws them.

// A page of labels as the map and the panels draw them: coloured text on a light and a dark band,
// at small sizes and quarter-pixel phases that differ across only or down only, upright and
// turned, in the three styles and under the cap rule; one label beyond the cache's sizes.
// Returns that label's quads.
static uint32_t draw_label_page(GfxText* t)
{
    gfx_nodes_push(0, 0, TEXT_FIXTURE_W, 130, 0xFFD8F4FFu, 0, 0, 0, 3);
    gfx_nodes_push(0, 130, TEXT_FIXTURE_W, TEXT_FIXTURE_H - 130, 0xFF503010u, 0, 0, 0, 3);
    const float sizes[] = {9.0f, 12.0f, 16.0f, 23.0f};
    const uint32_t colours[] = {0xFF202020u, 0xFF1030C0u, 0xB02020E0u, 0xFF106010u};
    const float phases[5][2] = {{0, 0}, {0.25f, 0}, {0.5f, 0}, {0.75f, 0.5f}, {0, 0.75f}};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 5; j++) {
            float x = 3.0f + 63.0f * (float)j + phases[j][0], y = 20.0f + 26.0f * (float)i + phases[j][1];
            gfx_text_draw(t, "Ag7e", -1, x, y, sizes[i], 0, colours[(i + j) % 4], false, 0, 0.0f, 0);
        }
    }
    for (int k = 0; k < 8; k++) {
        float x = 20.0f + 30.0f * (float)k + 0.25f * (float)(k % 4);
        float y = 232.0f - 0.25f * (float)(k / 2 % 4);
        gfx_text_draw(t, "Project 3k", -1, x, y, sizes[k % 4], 0, k % 2 ? 0xFFFFFFFFu : 0xD000D0FFu, true,
                      (uint32_t)(k % 3), 0.0f, (uint8_t)(k == 5));
    }
    uint32_t before = t->hbgpu.quad_count;
    gfx_text_draw(t, "Big", -1, 262, 124, 30.0f, 0, 0xFF000000u, false, 0, 0.0f, 0);
    return t->hbgpu.quad_count - before;
}

// The largest difference of any colour channel between two frames, in 1/255 steps.
static int largest_difference(const Pixels& a, const Pixels& b)
{
    int worst = 0;
    for (size_t i = 0; i < a.rgba.size(); i++) {
        if (i % 4 == 3) continue;
        worst = std::max(worst, abs((int)a.rgba[i] - (int)b.rgba[i]));
    }
    return worst;
}

static Pixels analytic_page(GfxText* t)
{
    gfx_text_hbgpu_set_draw_mode(&t->hbgpu, HBGPU_DRAW_ANALYTIC);
    draw_label_page(t);
    EXPECT_EQ(t->hbgpu.cached_quad_count, 0u);
    Pixels px = gl_fixture_frame([] {});
    gfx_text_hbgpu_set_draw_mode(&t->hbgpu, HBGPU_DRAW_CACHED);
    return px;
}

// Frames of the page until the cache serves every small glyph (a glyph seen first is drawn
// analytically and stored on the way); the last frame's pixels, after checking it was so.
static Pixels cached_page(GfxText* t, uint32_t* cached, uint32_t* analytic)
{
    Pixels px;
    for (int frame = 0; frame < 3; frame++) {
        uint32_t big = draw_label_page(t);
        *cached = t->hbgpu.cached_quad_count;
        *analytic = t->hbgpu.quad_count - t->hbgpu.cached_quad_count;
        EXPECT_GE(*analytic, big);
        px = gl_fixture_frame([] {});
    }
    return px;
}

TEST_F(GlyphRenderer, CachedSmallTextMatchesTheAnalyticPageWithinTwoSteps)
{
    Pixels want = analytic_page(t);
    int inked = 0;
    for (int y = 0; y < want.h; y++)
        for (int x = 0; x < want.w; x++) inked += !(want.at(x, y) == want.at(0, y));
    ASSERT_GT(inked, 3000) << "the page shows too little text to compare";

    uint32_t cached = 0, analytic = 0;
    Pixels got = cached_page(t, &cached, &analytic);
    EXPECT_EQ(analytic, 3u) << "only the 30 px label stays analytic";
    EXPECT_GT(cached, 150u);
    EXPECT_LE(largest_difference(want, got), 2);
    if (largest_difference(want, got) > 2) {
        gl_fixture_write_png(gl_fixture_output_dir() + "/glyph_cache_analytic.png", want);
        gl_fixture_write_png(gl_fixture_output_dir() + "/glyph_cache_cached.png", got);
    }
}

TEST_F(GlyphRenderer, CoverageCacheStartsAgainWhenFullAndAfterDeviceLoss)
{
    Pixels want = analytic_page(t);
    uint32_t cached = 0, analytic = 0;

    // A cache too small for the page keeps what fits; the rest is drawn analytically and the
    // page looks the same.
    gfx_text_hbgpu_set_cache_side(&t->hbgpu, 96);
    Pixels small = cached_page(t, &cached, &analytic);
    EXPECT_GT(cached, 20u);
    EXPECT_GT(analytic, 20u);
    EXPECT_LE(largest_difference(want, small), 2);
    // Other text: the full cache holds nothing it asks for, so it starts again and takes it.
    uint64_t resets = t->hbgpu.cov->resets;
    for (int frame = 0; frame < 4; frame++) {
        gfx_text_draw(t, "xyzzy quux", -1, 10, 40, 14.0f, 0, BLACK, false, 0, 0.0f, 0);
        cached = t->hbgpu.cached_quad_count;
        analytic = t->hbgpu.quad_count - cached;
        render_frame();
    }
    EXPECT_EQ(t->hbgpu.cov->resets, resets + 1);
    EXPECT_EQ(analytic, 0u);
    gfx_text_hbgpu_set_cache_side(&t->hbgpu, 0);

    // A lost device takes the stored coverage with it: the cache is made again and refilled.
    cached_page(t, &cached, &analytic);
    gl_fixture_lose_device();
    Pixels after = cached_page(t, &cached, &analytic);
    EXPECT_EQ(analytic, 3u);
    EXPECT_LE(largest_difference(want, after), 2);
}
