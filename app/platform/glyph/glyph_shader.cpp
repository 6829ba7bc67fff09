// The fragment stage repeats glyph_coverage.cpp function by function; change both together.
#include "platform/glyph/glyph_shader.h"

#include <string>

// Must match the isampler2D uniform in GLYPH__FS_COVERAGE letter for letter, since a uniform is
// looked up by name. The sampler is an integer one, so the atlas needs a signed integer texture
// format and nearest filtering. A blob is addressed by one running texel index that wraps at 1024
// texels per row: index 1500 is column 476 of row 1, so a blob may continue across a row end.
const char* const GLYPH_SHADER_ATLAS_NAME = "hb_gpu_atlas_tex_hb_gpu_atlas_smp";
// Both vertex stages declare this array with the same five vec4s: four matrix columns, then the
// framebuffer size in pixels in the fifth's xy. The cached stage never reads the fifth.
const char* const GLYPH_SHADER_VS_PARAMS_NAME = "vs_params";

// Widens each glyph quad by half a pixel per side, so that pixels the outline only partly touches
// still get a fragment. Dividing the normal by its larger component turns a diagonal (0.707,
// 0.707) into (1, 1), which moves both edges by the full half pixel. With 800 framebuffer pixels
// and mvp[0][0] = 0.005, a pixel is 2 / 800 / 0.005 = 0.5 units and the corner moves 0.25. Only
// the matrix diagonal is used, so the projection must not rotate or shear. a_normal must not be
// zero, and a_glyph_loc needs an integer attribute pointer.
const char* const GLYPH_SHADER_VS = R"GLSL(#version 330 core
uniform vec4 vs_params[5];
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_texcoord_em;
layout(location = 2) in vec2 a_normal;
layout(location = 3) in vec4 a_jac;
layout(location = 4) in uint a_glyph_loc;
layout(location = 5) in vec4 a_color;
out vec2 v_em;
flat out vec4 v_jac;
flat out uint v_loc;
out vec4 v_color;

void main()
{
    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);
    vec2 fb = max(vs_params[4].xy, vec2(1.0));
    // Window units per framebuffer pixel along x and y, from the projection: a pixel
    // spans 2 / W of clip space.
    vec2 units_per_px = vec2(2.0 / fb.x / max(abs(mvp[0][0]), 1e-20), 2.0 / fb.y / max(abs(mvp[1][1]), 1e-20));
    // Move the corner out along its diagonal so that each edge moves half a pixel; the
    // font-unit coordinate follows through the Jacobian so the outline stays put.
    vec2 n = normalize(a_normal);
    vec2 d = n / max(max(abs(n.x), abs(n.y)), 1e-6) * 0.5 * units_per_px;
    v_em = a_texcoord_em + vec2(a_jac.x * d.x + a_jac.y * d.y, a_jac.z * d.x + a_jac.w * d.y);
    v_jac = a_jac;
    v_loc = a_glyph_loc;
    v_color = a_color;
    gl_Position = mvp * vec4(a_pos + d, 0.0, 1.0);
}
)GLSL";

// The coverage computation, shared by the stage that draws glyphs and the one that stores
// their coverage for the cache.
static const char GLYPH__FS_COVERAGE[] = R"GLSL(
uniform isampler2D hb_gpu_atlas_tex_hb_gpu_atlas_smp;
in vec2 v_em;
flat in vec4 v_jac;
flat in uint v_loc;

const int HEADER_TEXELS = 2;
const int ATLAS_WIDTH = 1024;

ivec4 texel(int loc, int i)
{
    int n = loc + i;
    return texelFetch(hb_gpu_atlas_tex_hb_gpu_atlas_smp, ivec2(n % ATLAS_WIDTH, n / ATLAS_WIDTH), 0);
}

float ramp_integral(float u)
{
    if (u <= 0.0) return 0.0;
    if (u >= 1.0) return u - 0.5;
    return 0.5 * u * u;
}

float ramp_mean(float ua, float ub)
{
    float du = ub - ua;
    if (abs(du) < 1e-4) return clamp(0.5 * (ua + ub), 0.0, 1.0);
    return (ramp_integral(ub) - ramp_integral(ua)) / du;
}

float solve_t(float y0, float y1, float y2, float y)
{
    float s = y2 >= y0 ? 1.0 : -1.0;
    float a = s * (y0 - 2.0 * y1 + y2);
    float b = s * 2.0 * (y1 - y0);
    float c = s * (y0 - y);
    float den = b + sqrt(max(b * b - 4.0 * a * c, 0.0));
    if (den <= 1e-12) return 0.0;
    return clamp(-2.0 * c / den, 0.0, 1.0);
}

float bez(float p0, float p1, float p2, float t)
{
    float m = 1.0 - t;
    return m * m * p0 + 2.0 * m * t * p1 + t * t * p2;
}

float curve_area(float x0, float y0, float x1, float y1, float x2, float y2, float ya, float yb, float x_left, float w)
{
    float lo = max(ya, min(y0, y2));
    float hi = min(yb, max(y0, y2));
    if (hi <= lo) return 0.0;
    float dir = y2 >= y0 ? 1.0 : -1.0;
    if (min(min(x0, x1), x2) >= x_left + w) return dir * (hi - lo);
    float ta = solve_t(y0, y1, y2, lo);
    float tb = solve_t(y0, y1, y2, hi);
    float tm = 0.5 * (ta + tb);
    float ua = (bez(x0, x1, x2, ta) - x_left) / w;
    float um = (bez(x0, x1, x2, tm) - x_left) / w;
    float ub = (bez(x0, x1, x2, tb) - x_left) / w;
    float ym = bez(y0, y1, y2, tm);
    float h1 = abs(ym - lo);
    float h2 = abs(hi - ym);
    return dir * (h1 * ramp_mean(ua, um) + h2 * ramp_mean(um, ub));
}

float coverage_box(int loc, float u, float v, float half_w, float half_h)
{
    ivec4 h0 = texel(loc, 0);
    ivec4 h1 = texel(loc, 1);
    int curve_count = h0.x;
    int band_count = h0.y;
    float inv_scale = 1.0 / float(1 << h0.w);
    float y_min = float(h1.y), y_max = float(h1.w);
    if (curve_count <= 0 || band_count <= 0) return 0.0;
    float ya = v - half_h, yb = v + half_h;
    if (yb <= y_min || ya >= y_max) return 0.0;
    float x_left = u - half_w, w = 2.0 * half_w;
    float band_h = (y_max - y_min) / float(band_count);
    int b0 = clamp(int(floor((ya - y_min) / band_h)), 0, band_count - 1);
    int b1 = clamp(int(floor((yb - y_min) / band_h)), 0, band_count - 1);
    int curve_base = HEADER_TEXELS + band_count;

    float area = 0.0;
    for (int b = b0; b <= b1; b++) {
        float lo = b == 0 ? ya : max(ya, y_min + band_h * float(b));
        float hi = b == band_count - 1 ? yb : min(yb, y_min + band_h * float(b + 1));
        if (hi <= lo) continue;
        ivec4 band = texel(loc, HEADER_TEXELS + b);
        int list = band.x, count = band.y;
        for (int i = 0; i < count; i++) {
            ivec4 slot = texel(loc, list + i / 4);
            int k = i % 4;
            int idx = k == 0 ? slot.x : (k == 1 ? slot.y : (k == 2 ? slot.z : slot.w));
            ivec4 p = texel(loc, curve_base + 2 * idx);
            ivec4 q = texel(loc, curve_base + 2 * idx + 1);
            float x0 = float(p.x) * inv_scale, y0 = float(p.y) * inv_scale;
            float x1 = float(p.z) * inv_scale, y1 = float(p.w) * inv_scale;
            float x2 = float(q.x) * inv_scale, y2 = float(q.y) * inv_scale;
            if (max(max(x0, x1), x2) <= x_left) break;
            area += curve_area(x0, y0, x1, y1, x2, y2, lo, hi, x_left, w);
        }
    }
    return clamp(abs(area) / (yb - ya), 0.0, 1.0);
}

float coverage(int loc, float u, float v, vec4 j)
{
    float half_w = 0.5 * (abs(j.x) + abs(j.y));
    float half_h = 0.5 * (abs(j.z) + abs(j.w));
    float c = coverage_box(loc, u, v, half_w, half_h);
    float upem = float(texel(loc, 0).z);
    float units_per_px = sqrt(abs(j.x * j.w - j.y * j.z));
    float ppem = units_per_px > 0.0 ? upem / units_per_px : 0.0;
    float extra = clamp((16.0 - ppem) / 8.0, 0.0, 1.0);
    if (extra <= 0.0) return c;
    const float o = 0.25;
    float sum = 0.0;
    for (int k = 0; k < 4; k++) {
        float ox = (k & 1) != 0 ? o : -o;
        float oy = (k & 2) != 0 ? o : -o;
        float su = u + j.x * ox + j.y * oy;
        float sv = v + j.z * ox + j.w * oy;
        sum += coverage_box(loc, su, sv, half_w * 0.5, half_h * 0.5);
    }
    return c + (0.25 * sum - c) * extra;
}
)GLSL";

// Scales only alpha by coverage and leaves rgb unmultiplied, so blending has to weight the source
// colour by its alpha. A colour alpha of 0.5 at coverage 0.5 gives 0.25.
static const char GLYPH__FS_DRAW_MAIN[] = R"GLSL(
in vec4 v_color;
out vec4 frag_color;

void main()
{
    float a = coverage(int(v_loc), v_em.x, v_em.y, v_jac);
    frag_color = vec4(v_color.rgb, v_color.a * a);
}
)GLSL";

// Stores bare coverage in red, the channel GLYPH_SHADER_CACHED_FS reads back. Colour is left out
// so that one stored glyph can be drawn in any colour. The vertex stage's v_color simply goes
// unread here.
static const char GLYPH__FS_COVERAGE_MAIN[] = R"GLSL(
out vec4 frag_color;

void main()
{
    frag_color = vec4(coverage(int(v_loc), v_em.x, v_em.y, v_jac), 0.0, 0.0, 1.0);
}
)GLSL";

// Fragment source to link with GLYPH_SHADER_VS for drawing straight from the curve blobs. The
// string is joined on the first call and kept, so the caller must not free the pointer.
const char* glyph_shader_fs(void)
{
    // GLSL wants #version ahead of all other code and functions declared before use, hence
    // version, coverage, then main.
    static const std::string source = std::string("#version 330 core\n") + GLYPH__FS_COVERAGE + GLYPH__FS_DRAW_MAIN;
    return source.c_str();
}

// Same inputs and vertex stage as glyph_shader_fs, but the result goes to a coverage target
// instead of the screen.
const char* glyph_shader_fs_coverage(void)
{
    static const std::string source = std::string("#version 330 core\n") + GLYPH__FS_COVERAGE + GLYPH__FS_COVERAGE_MAIN;
    return source.c_str();
}


// Positions pass through without the half-pixel widening of GLYPH_SHADER_VS, so the quad must
// already include any soft border. a_texel counts whole texels, not a 0 to 1 range.
const char* const GLYPH_SHADER_CACHED_VS = R"GLSL(#version 330 core
uniform vec4 vs_params[5];
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_texel;
layout(location = 2) in vec4 a_color;
out vec2 v_texel;
out vec4 v_color;

void main()
{
    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);
    v_texel = a_texel;
    v_color = a_color;
    gl_Position = mvp * vec4(a_pos, 0.0, 1.0);
}
)GLSL";

// Reads one texel unfiltered, so the quad should cover one pixel per texel and sit on the pixel
// grid. A quad starting at texel 10 gives its third pixel centre 12.5, which truncates to texel
// 12. Texels outside the texture are undefined, so coordinates must stay inside it.
const char* const GLYPH_SHADER_CACHED_FS = R"GLSL(#version 330 core
uniform sampler2D glyph_cache_tex;
in vec2 v_texel;
in vec4 v_color;
out vec4 frag_color;

void main()
{
    float a = texelFetch(glyph_cache_tex, ivec2(v_texel), 0).r;
    frag_color = vec4(v_color.rgb, v_color.a * a);
}
)GLSL";

// Must equal the sampler name in GLYPH_SHADER_CACHED_FS. That sampler returns floats, unlike the
// integer atlas sampler, so the two textures cannot swap places.
const char* const GLYPH_SHADER_CACHE_NAME = "glyph_cache_tex";
