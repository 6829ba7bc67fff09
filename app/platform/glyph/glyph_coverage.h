// glyph_coverage: the CPU twin of the coverage shader (glyph_shader.h), line for line, so
// that tests can hold the encoder and the shader's arithmetic against FreeType's own
// rasterisation without a GPU. Owns nothing.
// Threads: any.
#pragma once
#include "platform/glyph/glyph_encode.h"

// Coverage in [0, 1] of the pixel whose centre lies at (u, v) in the glyph's font units,
// for the blob at `blob`. The Jacobian gives font units per pixel: (du/dx, du/dy, dv/dx,
// dv/dy). The pixel's footprint is box-filtered exactly where the outline is straight
// across it; below 16 pixels per em four extra samples, the pixel's quarters, are blended
// in, fully at 8 pixels per em and below.
float glyph_coverage(const GlyphTexel* blob, float u, float v, float du_dx, float du_dy, float dv_dx,
                     float dv_dy);

// The coverage of one axis-aligned footprint: centre (u, v), half sizes (half_w, half_h)
// in font units. Exposed for tests of the band walk.
float glyph_coverage_box(const GlyphTexel* blob, float u, float v, float half_w, float half_h);
