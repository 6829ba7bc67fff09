#include "platform/glyph/glyph_encode.h"

#include <hb.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

// A quadratic curve in font units, y-monotonic (the control point's y lies between the
// end points' y), never horizontal.
struct GlyphCurve {
    float x0, y0, x1, y1, x2, y2;
};

struct GlyphDraw {
    int32_t upem;
    float start_x, start_y;  // first point of the open contour
    float cur_x, cur_y;
    float box_x0, box_y0, box_x1, box_y1;  // control box of every point given, when has_box
    bool has_box;
    bool open;
    bool failed;  // memory ran out while collecting: the glyph encodes as NO_MEMORY
    GlyphCurve* curves;
    uint32_t curve_count, curve_cap;
    GlyphTexel* texels;
    uint32_t texel_cap;
    uint16_t* order;  // scratch: one band's curve indices
    uint32_t order_cap;
};

// Deepest cubic subdivision: 2^8 quadratics per cubic at most.
static const int GLYPH_CUBIC_DEPTH_MAX = 8;

static bool glyph__grow(void** p, uint32_t* cap, uint32_t need, size_t item_bytes)
{
    if (need <= *cap) return true;
    uint32_t n = *cap ? *cap : 64;
    while (n < need) n *= 2;
    void* q = realloc(*p, (size_t)n * item_bytes);
    if (!q) return false;
    *p = q;
    *cap = n;
    return true;
}

static void glyph__push_monotone(GlyphDraw* d, float x0, float y0, float x1, float y1, float x2, float y2)
{
    if (y0 == y1 && y1 == y2) return;  // horizontal: adds no area to any pixel row
    if (!glyph__grow((void**)&d->curves, &d->curve_cap, d->curve_count + 1, sizeof(GlyphCurve))) {
        d->failed = true;
        return;
    }
    d->curves[d->curve_count++] = {x0, y0, x1, y1, x2, y2};
}

// Splits a quadratic at its y extremum so that every stored curve is y-monotonic. At the
// extremum the tangent is horizontal, so both halves' control points share the split
// point's y: rounding later keeps them monotonic.
static void glyph__push_quad(GlyphDraw* d, float x0, float y0, float x1, float y1, float x2, float y2)
{
    float den = y0 - 2.0f * y1 + y2;
    if (den != 0.0f) {
        float t = (y0 - y1) / den;
        if (t > 0.0f && t < 1.0f) {
            float ax = x0 + (x1 - x0) * t, ay = y0 + (y1 - y0) * t;
            float bx = x1 + (x2 - x1) * t, by = y1 + (y2 - y1) * t;
            float mx = ax + (bx - ax) * t, my = ay + (by - ay) * t;
            glyph__push_monotone(d, x0, y0, ax, my, mx, my);
            glyph__push_monotone(d, mx, my, bx, my, x2, y2);
            return;
        }
    }
    glyph__push_monotone(d, x0, y0, x1, y1, x2, y2);
}

// The reported extents are the control box of the points as the font gives them (the
// shaper and FreeType report the same box), not of the split curves.
static void glyph__box_add(GlyphDraw* d, float x, float y)
{
    if (!d->has_box) {
        d->box_x0 = d->box_x1 = x;
        d->box_y0 = d->box_y1 = y;
        d->has_box = true;
        return;
    }
    d->box_x0 = fminf(d->box_x0, x);
    d->box_x1 = fmaxf(d->box_x1, x);
    d->box_y0 = fminf(d->box_y0, y);
    d->box_y1 = fmaxf(d->box_y1, y);
}

static void glyph__close_open_contour(GlyphDraw* d)
{
    if (!d->open) return;
    if (d->cur_x != d->start_x || d->cur_y != d->start_y) glyph_draw_line_to(d, d->start_x, d->start_y);
    d->open = false;
}

// ---- The draw object.

GlyphDraw* glyph_draw_create(void)
{
    GlyphDraw* d = (GlyphDraw*)calloc(1, sizeof(GlyphDraw));
    return d;
}

void glyph_draw_destroy(GlyphDraw* d)
{
    if (!d) return;
    free(d->curves);
    free(d->texels);
    free(d->order);
    free(d);
}

void glyph_draw_reset(GlyphDraw* d, int32_t upem)
{
    d->upem = upem;
    d->curve_count = 0;
    d->open = false;
    d->failed = false;
    d->has_box = false;
    d->cur_x = d->cur_y = d->start_x = d->start_y = 0.0f;
}

// ---- Outline input.

void glyph_draw_move_to(GlyphDraw* d, float x, float y)
{
    glyph__close_open_contour(d);
    glyph__box_add(d, x, y);
    d->start_x = d->cur_x = x;
    d->start_y = d->cur_y = y;
    d->open = true;
}

void glyph_draw_line_to(GlyphDraw* d, float x, float y)
{
    if (!d->open) glyph_draw_move_to(d, d->cur_x, d->cur_y);
    glyph__box_add(d, x, y);
    glyph__push_monotone(d, d->cur_x, d->cur_y, (d->cur_x + x) * 0.5f, (d->cur_y + y) * 0.5f, x, y);
    d->cur_x = x;
    d->cur_y = y;
}

void glyph_draw_quad_to(GlyphDraw* d, float cx, float cy, float x, float y)
{
    if (!d->open) glyph_draw_move_to(d, d->cur_x, d->cur_y);
    glyph__box_add(d, cx, cy);
    glyph__box_add(d, x, y);
    glyph__push_quad(d, d->cur_x, d->cur_y, cx, cy, x, y);
    d->cur_x = x;
    d->cur_y = y;
}

// One quadratic stands for the cubic when the cubic's third difference is small: the
// distance between the cubic and the quadratic through its mid-tangent control point is
// at most sqrt(3)/36 of |p3 - 3 p2 + 3 p1 - p0|.
static void glyph__cubic(GlyphDraw* d, const float p[8], float tol, int depth)
{
    float ex = p[6] - 3.0f * p[4] + 3.0f * p[2] - p[0];
    float ey = p[7] - 3.0f * p[5] + 3.0f * p[3] - p[1];
    float err = sqrtf(ex * ex + ey * ey) * 0.0481125224f;
    if (err <= tol || depth >= GLYPH_CUBIC_DEPTH_MAX) {
        float qx = (3.0f * (p[2] + p[4]) - p[0] - p[6]) * 0.25f;
        float qy = (3.0f * (p[3] + p[5]) - p[1] - p[7]) * 0.25f;
        glyph__push_quad(d, p[0], p[1], qx, qy, p[6], p[7]);
        return;
    }
    float ab[2], bc[2], cd[2], abc[2], bcd[2], m[2];
    for (int k = 0; k < 2; k++) {
        ab[k] = (p[k] + p[2 + k]) * 0.5f;
        bc[k] = (p[2 + k] + p[4 + k]) * 0.5f;
        cd[k] = (p[4 + k] + p[6 + k]) * 0.5f;
        abc[k] = (ab[k] + bc[k]) * 0.5f;
        bcd[k] = (bc[k] + cd[k]) * 0.5f;
        m[k] = (abc[k] + bcd[k]) * 0.5f;
    }
    float left[8] = {p[0], p[1], ab[0], ab[1], abc[0], abc[1], m[0], m[1]};
    float right[8] = {m[0], m[1], bcd[0], bcd[1], cd[0], cd[1], p[6], p[7]};
    glyph__cubic(d, left, tol, depth + 1);
    glyph__cubic(d, right, tol, depth + 1);
}

void glyph_draw_cubic_to(GlyphDraw* d, float c1x, float c1y, float c2x, float c2y, float x, float y)
{
    if (!d->open) glyph_draw_move_to(d, d->cur_x, d->cur_y);
    glyph__box_add(d, c1x, c1y);
    glyph__box_add(d, c2x, c2y);
    glyph__box_add(d, x, y);
    float p[8] = {d->cur_x, d->cur_y, c1x, c1y, c2x, c2y, x, y};
    // A quarter of a unit at 1000 units per em is 0.05 px even at 200 px per em.
    float tol = d->upem > 0 ? (float)d->upem / 4096.0f : 0.25f;
    glyph__cubic(d, p, tol, 0);
    d->cur_x = x;
    d->cur_y = y;
}

void glyph_draw_close(GlyphDraw* d)
{
    glyph__close_open_contour(d);
}

// ---- HarfBuzz draw callbacks.

static void glyph__hb_move_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*)
{
    glyph_draw_move_to((GlyphDraw*)data, x, y);
}

static void glyph__hb_line_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*)
{
    glyph_draw_line_to((GlyphDraw*)data, x, y);
}

static void glyph__hb_quad_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x,
                              float y, void*)
{
    glyph_draw_quad_to((GlyphDraw*)data, cx, cy, x, y);
}

static void glyph__hb_cubic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x,
                               float c2y, float x, float y, void*)
{
    glyph_draw_cubic_to((GlyphDraw*)data, c1x, c1y, c2x, c2y, x, y);
}

static void glyph__hb_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*)
{
    glyph_draw_close((GlyphDraw*)data);
}

// The callback table is immutable once made and shared by every draw object; HarfBuzz's
// own reference counting keeps it alive for the process.
static hb_draw_funcs_t* glyph__hb_funcs(void)
{
    static hb_draw_funcs_t* funcs = NULL;
    if (!funcs) {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, glyph__hb_move_to, NULL, NULL);
        hb_draw_funcs_set_line_to_func(f, glyph__hb_line_to, NULL, NULL);
        hb_draw_funcs_set_quadratic_to_func(f, glyph__hb_quad_to, NULL, NULL);
        hb_draw_funcs_set_cubic_to_func(f, glyph__hb_cubic_to, NULL, NULL);
        hb_draw_funcs_set_close_path_func(f, glyph__hb_close, NULL, NULL);
        hb_draw_funcs_make_immutable(f);
        funcs = f;
    }
    return funcs;
}

void glyph_draw_from_font(GlyphDraw* d, hb_font_t* font, uint32_t glyph, int32_t upem)
{
    glyph_draw_reset(d, upem);
    hb_font_get_glyph_shape(font, glyph, glyph__hb_funcs(), d);
    glyph__close_open_contour(d);
}

// ---- Encoding.

static void glyph__texel_set(GlyphTexel* t, uint32_t component, int16_t v)
{
    switch (component) {
    case 0: t->x = v; break;
    case 1: t->y = v; break;
    case 2: t->z = v; break;
    default: t->w = v; break;
    }
}

static int16_t glyph__q(float v, float scale)
{
    return (int16_t)lrintf(v * scale);
}

// The curves (of the first n, coordinates << shift = scale) whose y range meets [lo, hi],
// written to `out` when it is not NULL; returns their count.
static uint32_t glyph__band_members(const GlyphDraw* d, uint32_t n, float lo, float hi, float scale, uint16_t* out)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        float cy0 = fminf(d->curves[i].y0, d->curves[i].y2) / scale;
        float cy1 = fmaxf(d->curves[i].y0, d->curves[i].y2) / scale;
        if (cy1 < lo || cy0 > hi) continue;
        if (out) out[count] = (uint16_t)i;
        count++;
    }
    return count;
}

int glyph_draw_encode(GlyphDraw* d, GlyphBlob* out)
{
    memset(out, 0, sizeof *out);
    glyph__close_open_contour(d);
    if (d->failed) return GLYPH_ENCODE_NO_MEMORY;
    if (d->curve_count == 0) return GLYPH_ENCODE_NO_INK;

    // 1. Extents from the control box; the blob's own box also holds the split curves,
    // which can stray a hair outside it where cubics became quadratics.
    if (!d->has_box) return GLYPH_ENCODE_NO_INK;
    float bx0 = d->box_x0, by0 = d->box_y0, bx1 = d->box_x1, by1 = d->box_y1;
    if (!isfinite(bx0) || !isfinite(bx1) || !isfinite(by0) || !isfinite(by1)) return GLYPH_ENCODE_TOO_LARGE;
    double ext_x0 = floor(bx0), ext_y0 = floor(by0), ext_x1 = ceil(bx1), ext_y1 = ceil(by1);
    if (ext_x0 < -32768.0 || ext_y0 < -32768.0 || ext_x1 > 32767.0 || ext_y1 > 32767.0) return GLYPH_ENCODE_TOO_LARGE;
    if (ext_x0 >= ext_x1 || ext_y0 >= ext_y1) return GLYPH_ENCODE_NO_INK;
    for (uint32_t i = 0; i < d->curve_count; i++) {
        const float* p = &d->curves[i].x0;
        for (int k = 0; k < 6; k += 2) {
            bx0 = fminf(bx0, p[k]);
            bx1 = fmaxf(bx1, p[k]);
            by0 = fminf(by0, p[k + 1]);
            by1 = fmaxf(by1, p[k + 1]);
        }
    }
    double x_min = floor(bx0), y_min = floor(by0), x_max = ceil(bx1), y_max = ceil(by1);
    if (x_min < -32768.0 || y_min < -32768.0 || x_max > 32767.0 || y_max > 32767.0) return GLYPH_ENCODE_TOO_LARGE;
    float mag = fmaxf(fmaxf(fabsf(bx0), fabsf(bx1)), fmaxf(fabsf(by0), fabsf(by1)));
    if (mag > 32767.0f) return GLYPH_ENCODE_TOO_LARGE;
    int shift = 0;
    while (shift < GLYPH_COORD_SHIFT_MAX && mag * (float)(1 << (shift + 1)) <= 32767.0f) shift++;
    float scale = (float)(1 << shift);

    // 2. Quantise; a curve that became horizontal is dropped (it has no area).
    uint32_t n = 0;
    for (uint32_t i = 0; i < d->curve_count; i++) {
        GlyphCurve c = d->curves[i];
        int16_t y0 = glyph__q(c.y0, scale), y1 = glyph__q(c.y1, scale), y2 = glyph__q(c.y2, scale);
        if (y0 == y1 && y1 == y2) continue;
        d->curves[n++] = {(float)glyph__q(c.x0, scale), (float)y0, (float)glyph__q(c.x1, scale), (float)y1,
                          (float)glyph__q(c.x2, scale), (float)y2};
    }
    if (n == 0) return GLYPH_ENCODE_NO_INK;
    if (n > GLYPH_BLOB_TEXELS_MAX / 2) return GLYPH_ENCODE_TOO_LARGE;

    // 3. Bands: about four curves each. Membership is decided with the same float band
    // edges the shader computes, widened a little: a curve listed in a band it does not
    // reach costs time, one missing would lose coverage.
    uint32_t bands = (n + 3) / 4;
    if (bands < 1) bands = 1;
    if (bands > GLYPH_BANDS_MAX) bands = GLYPH_BANDS_MAX;
    float band_h = (float)(y_max - y_min) / (float)bands;
    float eps = band_h * 1e-3f + 1e-3f;

    // 4. Size the blob: header, band table, curves, then the lists.
    uint32_t list_texels = 0;
    uint32_t counts[GLYPH_BANDS_MAX];
    for (uint32_t b = 0; b < bands; b++) {
        float lo = (float)y_min + band_h * (float)b, hi = (float)y_min + band_h * (float)(b + 1);
        uint32_t count = glyph__band_members(d, n, lo - eps, hi + eps, scale, nullptr);
        counts[b] = count;
        list_texels += (count + 3) / 4;
    }
    uint32_t total = GLYPH_HEADER_TEXELS + bands + 2 * n + list_texels;
    if (total > GLYPH_BLOB_TEXELS_MAX) return GLYPH_ENCODE_TOO_LARGE;
    if (!glyph__grow((void**)&d->texels, &d->texel_cap, total, sizeof(GlyphTexel))) return GLYPH_ENCODE_NO_MEMORY;
    if (!glyph__grow((void**)&d->order, &d->order_cap, n, sizeof(uint16_t))) return GLYPH_ENCODE_NO_MEMORY;
    GlyphTexel* t = d->texels;
    memset(t, 0, (size_t)total * sizeof(GlyphTexel));

    t[0] = {(int16_t)n, (int16_t)bands, (int16_t)(d->upem > 32767 ? 32767 : d->upem), (int16_t)shift};
    t[1] = {(int16_t)x_min, (int16_t)y_min, (int16_t)x_max, (int16_t)y_max};
    uint32_t curve_base = GLYPH_HEADER_TEXELS + bands;
    for (uint32_t i = 0; i < n; i++) {
        const GlyphCurve& c = d->curves[i];
        t[curve_base + 2 * i] = {(int16_t)c.x0, (int16_t)c.y0, (int16_t)c.x1, (int16_t)c.y1};
        t[curve_base + 2 * i + 1] = {(int16_t)c.x2, (int16_t)c.y2, 0, 0};
    }
    uint32_t list_at = curve_base + 2 * n;
    for (uint32_t b = 0; b < bands; b++) {
        float lo = (float)y_min + band_h * (float)b, hi = (float)y_min + band_h * (float)(b + 1);
        uint32_t count = glyph__band_members(d, n, lo - eps, hi + eps, scale, d->order);
        // Largest x first (insertion sort: bands hold a handful of curves).
        for (uint32_t a = 1; a < count; a++) {
            uint16_t key = d->order[a];
            const GlyphCurve& k = d->curves[key];
            float kx = fmaxf(fmaxf(k.x0, k.x1), k.x2);
            uint32_t j = a;
            while (j > 0) {
                const GlyphCurve& p = d->curves[d->order[j - 1]];
                if (fmaxf(fmaxf(p.x0, p.x1), p.x2) >= kx) break;
                d->order[j] = d->order[j - 1];
                j--;
            }
            d->order[j] = key;
        }
        t[GLYPH_HEADER_TEXELS + b] = {(int16_t)list_at, (int16_t)counts[b], 0, 0};
        for (uint32_t i = 0; i < count; i++) glyph__texel_set(&t[list_at + i / 4], i % 4, (int16_t)d->order[i]);
        list_at += (count + 3) / 4;
    }

    out->texels = t;
    out->texel_count = total;
    out->x_bearing = (int32_t)ext_x0;
    out->y_bearing = (int32_t)ext_y1;
    out->width = (int32_t)(ext_x1 - ext_x0);
    out->height = (int32_t)(ext_y0 - ext_y1);
    return GLYPH_ENCODE_OK;
}
