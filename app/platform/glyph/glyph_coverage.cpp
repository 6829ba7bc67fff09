// Keep this file and the fragment shader in glyph_shader.cpp in step: every function here
// has a GLSL twin of the same name and the same arithmetic, in single precision.
#include "platform/glyph/glyph_coverage.h"

#include <math.h>

static float glyph__clamp01(float x)
{
    return fminf(fmaxf(x, 0.0f), 1.0f);
}

// Mean of clamp(u, 0, 1) while u runs linearly from ua to ub: through the antiderivative
// F(u) = 0 below 0, u^2 / 2 up to 1, u - 1/2 above.
static float glyph__ramp_integral(float u)
{
    if (u <= 0.0f) return 0.0f;
    if (u >= 1.0f) return u - 0.5f;
    return 0.5f * u * u;
}

static float glyph__ramp_mean(float ua, float ub)
{
    float du = ub - ua;
    if (fabsf(du) < 1e-4f) return glyph__clamp01(0.5f * (ua + ub));
    return (glyph__ramp_integral(ub) - glyph__ramp_integral(ua)) / du;
}

// Parameter where a y-monotonic quadratic reaches height y (which lies within its end
// points), in the cancellation-free form t = -2c / (b + sqrt(b^2 - 4ac)).
static float glyph__solve_t(float y0, float y1, float y2, float y)
{
    float s = y2 >= y0 ? 1.0f : -1.0f;
    float a = s * (y0 - 2.0f * y1 + y2);
    float b = s * 2.0f * (y1 - y0);
    float c = s * (y0 - y);
    float den = b + sqrtf(fmaxf(b * b - 4.0f * a * c, 0.0f));
    if (den <= 1e-12f) return 0.0f;
    return glyph__clamp01(-2.0f * c / den);
}

static float glyph__bez(float p0, float p1, float p2, float t)
{
    float m = 1.0f - t;
    return m * m * p0 + 2.0f * m * t * p1 + t * t * p2;
}

// Signed area, in font units squared divided by the footprint width, that one curve adds
// to the winding integral over the rows [ya, yb] of a footprint starting at x_left with
// width w: the curve clipped to the rows, as two chords.
static float glyph__curve_area(float x0, float y0, float x1, float y1, float x2, float y2, float ya, float yb,
                               float x_left, float w)
{
    float lo = fmaxf(ya, fminf(y0, y2));
    float hi = fminf(yb, fmaxf(y0, y2));
    if (hi <= lo) return 0.0f;
    float dir = y2 >= y0 ? 1.0f : -1.0f;
    if (fminf(fminf(x0, x1), x2) >= x_left + w) return dir * (hi - lo);
    float ta = glyph__solve_t(y0, y1, y2, lo);
    float tb = glyph__solve_t(y0, y1, y2, hi);
    float tm = 0.5f * (ta + tb);
    float ua = (glyph__bez(x0, x1, x2, ta) - x_left) / w;
    float um = (glyph__bez(x0, x1, x2, tm) - x_left) / w;
    float ub = (glyph__bez(x0, x1, x2, tb) - x_left) / w;
    float ym = glyph__bez(y0, y1, y2, tm);
    // The chords run from the row at lo through the middle point to the row at hi,
    // whichever way the curve runs; its direction is applied once.
    float h1 = fabsf(ym - lo);
    float h2 = fabsf(hi - ym);
    return dir * (h1 * glyph__ramp_mean(ua, um) + h2 * glyph__ramp_mean(um, ub));
}

float glyph_coverage_box(const GlyphTexel* blob, float u, float v, float half_w, float half_h)
{
    int curve_count = blob[0].x;
    int band_count = blob[0].y;
    float inv_scale = 1.0f / (float)(1 << blob[0].w);
    float y_min = (float)blob[1].y, y_max = (float)blob[1].w;
    if (curve_count <= 0 || band_count <= 0) return 0.0f;
    float ya = v - half_h, yb = v + half_h;
    if (yb <= y_min || ya >= y_max) return 0.0f;
    float x_left = u - half_w, w = 2.0f * half_w;
    float band_h = (y_max - y_min) / (float)band_count;
    int b0 = (int)floorf((ya - y_min) / band_h);
    int b1 = (int)floorf((yb - y_min) / band_h);
    b0 = b0 < 0 ? 0 : (b0 > band_count - 1 ? band_count - 1 : b0);
    b1 = b1 < 0 ? 0 : (b1 > band_count - 1 ? band_count - 1 : b1);
    int curve_base = GLYPH_HEADER_TEXELS + band_count;

    float area = 0.0f;
    for (int b = b0; b <= b1; b++) {
        // Each band integrates only its own rows, so a curve listed in two bands is
        // counted once per row.
        float lo = b == 0 ? ya : fmaxf(ya, y_min + band_h * (float)b);
        float hi = b == band_count - 1 ? yb : fminf(yb, y_min + band_h * (float)(b + 1));
        if (hi <= lo) continue;
        GlyphTexel band = blob[GLYPH_HEADER_TEXELS + b];
        int list = band.x, count = band.y;
        for (int i = 0; i < count; i++) {
            GlyphTexel slot = blob[list + i / 4];
            int k = i % 4;
            int idx = k == 0 ? slot.x : (k == 1 ? slot.y : (k == 2 ? slot.z : slot.w));
            GlyphTexel p = blob[curve_base + 2 * idx];
            GlyphTexel q = blob[curve_base + 2 * idx + 1];
            float x0 = (float)p.x * inv_scale, y0 = (float)p.y * inv_scale;
            float x1 = (float)p.z * inv_scale, y1 = (float)p.w * inv_scale;
            float x2 = (float)q.x * inv_scale, y2 = (float)q.y * inv_scale;
            // Sorted by largest x first: from here on every curve lies left of the
            // footprint and adds nothing.
            if (fmaxf(fmaxf(x0, x1), x2) <= x_left) break;
            area += glyph__curve_area(x0, y0, x1, y1, x2, y2, lo, hi, x_left, w);
        }
    }
    return glyph__clamp01(fabsf(area) / (yb - ya));
}

float glyph_coverage(const GlyphTexel* blob, float u, float v, float du_dx, float du_dy, float dv_dx,
                     float dv_dy)
{
    float half_w = 0.5f * (fabsf(du_dx) + fabsf(du_dy));
    float half_h = 0.5f * (fabsf(dv_dx) + fabsf(dv_dy));
    float c = glyph_coverage_box(blob, u, v, half_w, half_h);
    float upem = (float)blob[0].z;
    float units_per_px = sqrtf(fabsf(du_dx * dv_dy - du_dy * dv_dx));
    float ppem = units_per_px > 0.0f ? upem / units_per_px : 0.0f;
    float extra = glyph__clamp01((16.0f - ppem) / 8.0f);
    if (extra <= 0.0f) return c;
    // Four samples that tile the pixel: its quarters, centred at (±1/4, ±1/4) pixel. Each
    // quarter's outline is closer to straight than the whole pixel's, and together they
    // cover the centre, where a thin stroke of a small glyph lies.
    const float o = 0.25f;
    float sum = 0.0f;
    for (int k = 0; k < 4; k++) {
        float ox = (k & 1) ? o : -o;
        float oy = (k & 2) ? o : -o;
        float su = u + du_dx * ox + du_dy * oy;
        float sv = v + dv_dx * ox + dv_dy * oy;
        sum += glyph_coverage_box(blob, su, sv, half_w * 0.5f, half_h * 0.5f);
    }
    return c + (0.25f * sum - c) * extra;
}
