// glyph_shader: the GLSL 330 sources of the glyph renderer: the vertex stage that dilates
// each glyph quad by half a pixel and the fragment stage that computes analytic coverage
// from the glyph's blob in the RGBA16SI atlas (its CPU twin is glyph_coverage.h); the same
// coverage written to the red channel of a coverage cache; the stages that draw a cached
// glyph with one fetch from that cache.
// Threads: any (constant text).
#pragma once

// Names the GPU layer binds: vertex attributes in slots 0..5 (a_pos, a_texcoord_em,
// a_normal, a_jac, a_glyph_loc as an unsigned integer, a_color), the vertex uniform block
// "vs_params" as 5 vec4 (the matrix, then W, H), and the atlas as an integer texture.
enum { GLYPH_ATLAS_WIDTH = 1024 };
extern const char* const GLYPH_SHADER_VS;
// The fragment stage of drawn glyphs.
const char* glyph_shader_fs(void);
extern const char* const GLYPH_SHADER_ATLAS_NAME;
extern const char* const GLYPH_SHADER_VS_PARAMS_NAME;
// Same inputs as glyph_shader_fs; writes the coverage to red.
const char* glyph_shader_fs_coverage(void);
// A cached glyph: attributes a_pos (window pixels), a_texel (texel of the coverage cache at
// the corner), a_color; "vs_params" as above; the cache as a sampler2D of this name.
extern const char* const GLYPH_SHADER_CACHED_VS;
extern const char* const GLYPH_SHADER_CACHED_FS;
extern const char* const GLYPH_SHADER_CACHE_NAME;
