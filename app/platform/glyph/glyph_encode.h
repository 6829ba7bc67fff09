// glyph_encode: turns one glyph outline (font units, y up) into a blob of RGBA16SI texels
// that the coverage shader and its CPU twin (glyph_coverage.h) read: y-monotonic quadratic
// curves and horizontal bands listing the curves that cross them. Owns the draw object
// that collects the outline; the blob lives in it until the next reset.
// Threads: one thread at a time per draw object.
#pragma once
#include <stdint.h>

struct hb_font_t;

// ---- Blob layout, in texels of four signed 16-bit integers (x, y, z, w):
//   0                 curve count, band count, units per em, coordinate shift
//   1                 ink box: x_min, y_min, x_max, y_max (font units)
//   2 .. 2+B-1        per band: texel offset of its index list (from the blob's start),
//                     index count, 0, 0
//   then 2 per curve  (x0, y0, x1, y1), (x2, y2, 0, 0) in font units << shift
//   then the lists    curve indices, four per texel, each list starting on a texel
// Bands split [y_min, y_max] evenly; a band lists every curve whose y range meets it,
// sorted by largest x first so the shader can stop at the first curve left of a pixel.
enum {
    GLYPH_TEXEL_BYTES = 8,
    GLYPH_HEADER_TEXELS = 2,
    GLYPH_BANDS_MAX = 32,
    GLYPH_COORD_SHIFT_MAX = 3,
    GLYPH_BLOB_TEXELS_MAX = 32767,  // offsets inside a blob are 16-bit
};

struct GlyphTexel {
    int16_t x, y, z, w;
};

// The encoded glyph. `texels` is NULL and `texel_count` 0 for a glyph without ink.
// Extents as the shaper reports them: x bearing, y bearing (top), width, height (negative).
struct GlyphBlob {
    const GlyphTexel* texels;
    uint32_t texel_count;
    int32_t x_bearing, y_bearing, width, height;
};

// Result codes of glyph_draw_encode.
enum {
    GLYPH_ENCODE_OK = 0,
    GLYPH_ENCODE_NO_INK = 1,          // empty outline or zero-area box: draw nothing
    GLYPH_ENCODE_TOO_LARGE = -2,      // a coordinate, the box or the blob does not fit 16 bits
    GLYPH_ENCODE_NO_MEMORY = -3,
};

struct GlyphDraw;

// ---- The draw object. create returns NULL when memory is short.
GlyphDraw* glyph_draw_create(void);
void glyph_draw_destroy(GlyphDraw* d);  // NULL is a no-op
// Forgets the previous outline and blob; `upem` is the font's units per em (above 0).
void glyph_draw_reset(GlyphDraw* d, int32_t upem);

// ---- Outline input in font units. Contours close themselves (an open contour gets a line
// back to its start); cubics are split into quadratics within a small fraction of a unit.
void glyph_draw_move_to(GlyphDraw* d, float x, float y);
void glyph_draw_line_to(GlyphDraw* d, float x, float y);
void glyph_draw_quad_to(GlyphDraw* d, float cx, float cy, float x, float y);
void glyph_draw_cubic_to(GlyphDraw* d, float c1x, float c1y, float c2x, float c2y, float x, float y);
void glyph_draw_close(GlyphDraw* d);

// Draws `glyph` of `font` (whose scale must be its units per em) through HarfBuzz's draw
// callbacks into `d`, after a reset to `upem`.
void glyph_draw_from_font(GlyphDraw* d, hb_font_t* font, uint32_t glyph, int32_t upem);

// ---- Encoding. Fills `out` (texels owned by `d`) and returns a code above. A glyph that
// cannot be encoded is left undrawn by the caller; it is never a fatal error because the
// outline comes from a font file.
int glyph_draw_encode(GlyphDraw* d, GlyphBlob* out);
