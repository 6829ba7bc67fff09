#include "toolkit/gfx_text_hbgpu.h"

#include "platform/glyph/glyph_encode.h"
#include "platform/glyph/glyph_shader.h"
#include "platform/os/os_crash.h"
#include "toolkit/gfx_text.h"

#include <hb-ot.h>
#include <hb.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(gfx_text_hbgpu, "app/src/toolkit/gfx_text_hbgpu.cpp")

static const uint32_t HBGPU_INDEX_COUNT = GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME * 6;
static const uint32_t HBGPU_CACHE_INITIAL = 1024;
static const size_t HBGPU_VS_PARAMS_BYTES = 80;

// The index data is the same for every renderer and every device: made once per process.
static struct {
    uint32_t indices[GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME * 6];
    bool indices_ready;
} s_gfx_text_hbgpu;

// ---- Glyph cache: open addressing with linear probing, at most half full.

static uint32_t hbgpu__cache_slot(uint64_t key, uint32_t cap)
{
    return (uint32_t)((key * 0x9E3779B97F4A7C15ULL) >> 32) & (cap - 1);
}

static HbgpuCacheEntry* hbgpu__cache_find(GfxTextHbgpu* h, uint64_t key)
{
    uint32_t i = hbgpu__cache_slot(key, h->cache_cap);
    while (h->cache[i].used) {
        if (h->cache[i].key == key) return &h->cache[i];
        i = (i + 1) & (h->cache_cap - 1);
    }
    return nullptr;
}

static void hbgpu__cache_put(GfxTextHbgpu* h, uint64_t key, HbgpuGlyph g)
{
    if ((h->cache_count + 1) * 2 > h->cache_cap) {
        uint32_t cap = h->cache_cap * 2;
        HbgpuCacheEntry* bigger = (HbgpuCacheEntry*)calloc(cap, sizeof(HbgpuCacheEntry));
        OS_CHECK(gfx_text_hbgpu_fatal, bigger != nullptr, "hbgpu_ensure_glyph: out of memory for the glyph cache");
        for (uint32_t i = 0; i < h->cache_cap; i++) {
            if (!h->cache[i].used) continue;
            uint32_t j = hbgpu__cache_slot(h->cache[i].key, cap);
            while (bigger[j].used) j = (j + 1) & (cap - 1);
            bigger[j] = h->cache[i];
        }
        free(h->cache);
        h->cache = bigger;
        h->cache_cap = cap;
    }
    uint32_t i = hbgpu__cache_slot(key, h->cache_cap);
    while (h->cache[i].used) i = (i + 1) & (h->cache_cap - 1);
    h->cache[i].key = key;
    h->cache[i].glyph = g;
    h->cache[i].used = 1;
    h->cache_count++;
}

// ---- GPU objects (algorithm 1).

static void make_gpu_resources(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_pixelformat_sampleable(SG_PIXELFORMAT_RGBA16SI),
             "make_gpu_resources: RGBA16SI not sampleable on this GPU");
    if (!s_gfx_text_hbgpu.indices_ready) {
        for (uint32_t q = 0; q < GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME; q++) {
            uint32_t* o = &s_gfx_text_hbgpu.indices[q * 6];
            o[0] = 4 * q + 0;
            o[1] = 4 * q + 1;
            o[2] = 4 * q + 2;
            o[3] = 4 * q + 0;
            o[4] = 4 * q + 2;
            o[5] = 4 * q + 3;
        }
        s_gfx_text_hbgpu.indices_ready = true;
    }

    sg_shader_desc sd = {};
    sd.vertex_source = GLYPH_SHADER_VS;
    sd.fragment_source = GLYPH_SHADER_FS;
    sd.attrs[0].name = "a_pos";
    sd.attrs[1].name = "a_texcoord_em";
    sd.attrs[2].name = "a_normal";
    sd.attrs[3].name = "a_jac";
    sd.attrs[4].name = "a_glyph_loc";
    sd.attrs[5].name = "a_color";
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, HBGPU_VS_PARAMS_BYTES, GLYPH_SHADER_VS_PARAMS_NAME};
    sd.textures[0] = {SG_SHADERSTAGE_FRAGMENT, GLYPH_SHADER_ATLAS_NAME};
    sd.label = "hbgpu_shader";
    h->shd = sg_make_shader(&sd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_shader_state(h->shd) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: shader invalid");

    sg_image_desc id = {};
    id.width = GFX_TEXT_HBGPU_ATLAS_SIDE;
    id.height = GFX_TEXT_HBGPU_ATLAS_SIDE;
    id.pixel_format = SG_PIXELFORMAT_RGBA16SI;
    id.usage = SG_USAGE_STREAM;
    id.num_mipmaps = 1;
    id.label = "gfx-text-hbgpu-atlas";
    h->atlas_img = sg_make_image(&id);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_image_state(h->atlas_img) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: atlas image invalid");

    sg_view_desc vd = {};
    vd.image = h->atlas_img;
    vd.label = "gfx-text-hbgpu-atlas-view";
    h->atlas_view = sg_make_view(&vd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_view_state(h->atlas_view) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: atlas view invalid");

    sg_sampler_desc smd = {};
    smd.min_filter = SG_FILTER_NEAREST;
    smd.mag_filter = SG_FILTER_NEAREST;
    smd.wrap_u = SG_WRAP_CLAMP_TO_EDGE;
    smd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    smd.label = "gfx-text-hbgpu-sampler";
    h->smp = sg_make_sampler(&smd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_sampler_state(h->smp) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: sampler invalid");

    sg_pipeline_desc pd = {};
    pd.shader = h->shd;
    pd.layout.buffers[0].stride = (int)sizeof(HbgpuVertex);
    pd.layout.attrs[0] = {0, (int)offsetof(HbgpuVertex, pos), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[1] = {0, (int)offsetof(HbgpuVertex, texcoord_em), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[2] = {0, (int)offsetof(HbgpuVertex, normal), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[3] = {0, (int)offsetof(HbgpuVertex, jac), SG_VERTEXFORMAT_FLOAT4};
    pd.layout.attrs[4] = {0, (int)offsetof(HbgpuVertex, glyph_loc), SG_VERTEXFORMAT_UINT};
    pd.layout.attrs[5] = {0, (int)offsetof(HbgpuVertex, color), SG_VERTEXFORMAT_FLOAT4};
    pd.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
    pd.index_type = SG_INDEXTYPE_UINT32;
    pd.depth.compare = SG_COMPAREFUNC_ALWAYS;
    pd.color.write_mask = SG_COLORMASK_RGBA;
    pd.color.blend.enabled = true;
    pd.color.blend.src_factor_rgb = SG_BLENDFACTOR_SRC_ALPHA;
    pd.color.blend.dst_factor_rgb = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    pd.color.blend.src_factor_alpha = SG_BLENDFACTOR_SRC_ALPHA;
    pd.color.blend.dst_factor_alpha = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    pd.label = "gfx-text-hbgpu-pipeline";
    h->pip = sg_make_pipeline(&pd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_pipeline_state(h->pip) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: pipeline invalid");

    sg_buffer_desc vb = {};
    vb.size = sizeof h->vertices;
    vb.type = SG_BUFFERTYPE_VERTEXBUFFER;
    vb.usage = SG_USAGE_STREAM;
    vb.label = "gfx-text-hbgpu-vbuf";
    h->vbuf = sg_make_buffer(&vb);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_buffer_state(h->vbuf) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: vbuf invalid");

    sg_buffer_desc ib = {};
    ib.type = SG_BUFFERTYPE_INDEXBUFFER;
    ib.usage = SG_USAGE_IMMUTABLE;
    ib.data = {s_gfx_text_hbgpu.indices, sizeof s_gfx_text_hbgpu.indices};
    ib.label = "gfx-text-hbgpu-ibuf";
    h->ibuf = sg_make_buffer(&ib);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_buffer_state(h->ibuf) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: ibuf invalid");
}

// ---- Life.

void gfx_text_hbgpu_init(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_init: h is NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, h->shd.id == 0, "gfx_text_hbgpu_init: already initialised");
    make_gpu_resources(h);
    for (uint32_t i = 0; i < GFX_TEXT_HBGPU_SLOTS; i++) {
        h->draws[i] = glyph_draw_create();
        OS_CHECK(gfx_text_hbgpu_fatal, h->draws[i] != nullptr,
                 "gfx_text_hbgpu_init: hb_gpu_draw_create_or_fail returned NULL");
        h->fonts[i] = nullptr;
        h->upem[i] = 0;
    }
    if (!h->atlas) h->atlas = (GlyphTexel*)calloc(GFX_TEXT_HBGPU_ATLAS_TEXELS, sizeof(GlyphTexel));
    OS_CHECK(gfx_text_hbgpu_fatal, h->atlas != nullptr, "gfx_text_hbgpu_init: out of memory for the atlas copy");
    h->atlas_cursor = 0;
    h->atlas_changed = 0;
    h->cache = (HbgpuCacheEntry*)calloc(HBGPU_CACHE_INITIAL, sizeof(HbgpuCacheEntry));
    OS_CHECK(gfx_text_hbgpu_fatal, h->cache != nullptr, "gfx_text_hbgpu_init: out of memory for the glyph cache");
    h->cache_cap = HBGPU_CACHE_INITIAL;
    h->cache_count = 0;
    h->quad_count = 0;
    h->segment_count = 0;
    h->vertices_uploaded = 0;
}

void gfx_text_hbgpu_load_font(GfxTextHbgpu* h, uint32_t slot, hb_face_t* face)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_load_font: h is NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, face != nullptr, "gfx_text_hbgpu_load_font: face is NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, slot < GFX_TEXT_HBGPU_SLOTS, "gfx_text_hbgpu_load_font: bad slot");
    OS_CHECK(gfx_text_hbgpu_fatal, h->fonts[slot] == nullptr, "gfx_text_hbgpu_load_font: already loaded");
    hb_font_t* font = hb_font_create(face);
    hb_ot_font_set_funcs(font);
    uint32_t upem = hb_face_get_upem(face);
    int xs = 0, ys = 0;
    hb_font_get_scale(font, &xs, &ys);
    OS_CHECK(gfx_text_hbgpu_fatal, upem > 0 && xs == (int)upem && ys == (int)upem,
             "gfx_text_hbgpu_load_font: hb_font_create did not default scale to upem");
    h->fonts[slot] = font;
    h->upem[slot] = upem;
}

void gfx_text_hbgpu_destroy(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_destroy: h is NULL");
    for (uint32_t i = 0; i < GFX_TEXT_HBGPU_SLOTS; i++) {
        glyph_draw_destroy(h->draws[i]);
        h->draws[i] = nullptr;
        if (h->fonts[i]) hb_font_destroy(h->fonts[i]);
        h->fonts[i] = nullptr;
        h->upem[i] = 0;
    }
    free(h->cache);
    h->cache = nullptr;
    h->cache_cap = h->cache_count = 0;
    free(h->atlas);
    h->atlas = nullptr;
    h->atlas_cursor = 0;
    sg_destroy_buffer(h->vbuf);
    sg_destroy_buffer(h->ibuf);
    sg_destroy_pipeline(h->pip);
    sg_destroy_sampler(h->smp);
    sg_destroy_view(h->atlas_view);
    sg_destroy_image(h->atlas_img);
    sg_destroy_shader(h->shd);
    gfx_text_hbgpu_device_lost_pre(h);
}

// ---- Device loss.

void gfx_text_hbgpu_device_lost_pre(GfxTextHbgpu* h)
{
    h->shd = {};
    h->pip = {};
    h->atlas_img = {};
    h->atlas_view = {};
    h->smp = {};
    h->vbuf = {};
    h->ibuf = {};
}

void gfx_text_hbgpu_device_lost_post(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h->shd.id == 0, "gfx_text_hbgpu_device_lost_post: shd not zeroed");
    make_gpu_resources(h);
    h->atlas_changed = 1;
    h->vertices_uploaded = 0;
}

// ---- Glyphs (algorithm 2).

bool hbgpu_ensure_glyph(GfxTextHbgpu* h, uint32_t slot, uint32_t glyph, HbgpuGlyph* out)
{
    OS_CHECK(gfx_text_hbgpu_fatal, slot < GFX_TEXT_HBGPU_SLOTS && h->fonts[slot] != nullptr,
             "hbgpu_ensure_glyph: OT font not loaded");
    uint64_t key = ((uint64_t)slot << 32) | glyph;
    const HbgpuCacheEntry* hit = hbgpu__cache_find(h, key);
    if (hit) {
        *out = hit->glyph;
        return true;
    }
    HbgpuGlyph none = {};
    *out = none;

    // 1. Outline into the slot's draw object, then our encoder.
    GlyphDraw* d = h->draws[slot];
    glyph_draw_from_font(d, h->fonts[slot], glyph, (int32_t)h->upem[slot]);
    GlyphBlob blob;
    int rc = glyph_draw_encode(d, &blob);
    h->glyphs_encoded++;

    // 2. No ink. A glyph that cannot be encoded (a coordinate or its box beyond 16 bits,
    // or no memory) comes from the font file, not from us: it stays undrawn, once noted.
    if (rc < 0) {
        fprintf(stderr, "WARN: hbgpu_ensure_glyph: glyph %u of slot %u cannot be encoded (code %d); it is not drawn\n",
                glyph, slot, rc);
    }
    if (rc != GLYPH_ENCODE_OK || blob.width == 0 || blob.height == 0) {
        hbgpu__cache_put(h, key, none);
        return true;
    }

    // 3. The blob's shape.
    size_t bytes = (size_t)blob.texel_count * GLYPH_TEXEL_BYTES;
    OS_CHECK(gfx_text_hbgpu_fatal, blob.texels != nullptr, "hbgpu_ensure_glyph: blob has no data");
    OS_CHECK(gfx_text_hbgpu_fatal, bytes > 0, "hbgpu_ensure_glyph: blob length zero");
    OS_CHECK(gfx_text_hbgpu_fatal, bytes % GLYPH_TEXEL_BYTES == 0,
             "hbgpu_ensure_glyph: blob length not ivec4-texel-aligned");
    OS_CHECK(gfx_text_hbgpu_fatal, h->atlas_cursor >= 0, "hbgpu_ensure_glyph: negative cursor");

    // 4. Atlas full: this glyph is never drawn; the ones already in keep drawing.
    uint32_t cap = h->atlas_capacity ? h->atlas_capacity : (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS;
    if ((uint64_t)h->atlas_cursor + blob.texel_count > cap) {
        hbgpu__cache_put(h, key, none);
        return false;
    }

    // 5. Copy in and remember.
    memcpy(&h->atlas[h->atlas_cursor], blob.texels, bytes);
    HbgpuGlyph g;
    g.atlas_loc = h->atlas_cursor;
    g.x_min = (int16_t)blob.x_bearing;
    g.x_max = (int16_t)(blob.x_bearing + blob.width);
    g.y_max = (int16_t)blob.y_bearing;
    g.y_min = (int16_t)(blob.y_bearing + blob.height);
    OS_CHECK(gfx_text_hbgpu_fatal, g.x_min < g.x_max, "hbgpu_ensure_glyph: degenerate x extents post-encode");
    OS_CHECK(gfx_text_hbgpu_fatal, (int16_t)blob.height != 0, "hbgpu_ensure_glyph: degenerate y extents post-encode");
    hbgpu__cache_put(h, key, g);
    h->atlas_cursor += (int32_t)blob.texel_count;
    h->atlas_changed = 1;
    *out = g;
    return true;
}

// ---- Filing quads (algorithm 3).

// Continues the last segment when layer and clip match, reuses it when it is still empty,
// else opens a new one. False when all segments of the frame are taken.
static bool hbgpu_segment_ensure_open(GfxTextHbgpu* h, const GfxText* t)
{
    uint8_t layer = (uint8_t)t->text_layer;
    uint8_t clip = t->clip_enabled ? 1 : 0;
    if (h->segment_count > 0) {
        HbgpuSegment* last = &h->segments[h->segment_count - 1];
        bool same_clip = last->clip_enabled == clip &&
                         (!clip || (last->clip_x == t->clip_x && last->clip_y == t->clip_y &&
                                    last->clip_w == t->clip_w && last->clip_h == t->clip_h));
        if (last->layer == layer && same_clip) return true;
        if (last->quad_count == 0) {
            last->layer = layer;
            last->clip_enabled = clip;
            last->clip_x = t->clip_x;
            last->clip_y = t->clip_y;
            last->clip_w = t->clip_w;
            last->clip_h = t->clip_h;
            return true;
        }
    }
    if (h->segment_count >= GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME) {
        h->segments_refused++;
        if (!h->warned_segments) {
            fprintf(stderr,
                    "WARN: hbgpu_segment_ensure_open: more than %d text segments this frame "
                    "(GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME); text in further clips is not drawn\n",
                    (int)GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME);
            h->warned_segments = 1;
        }
        return false;
    }
    HbgpuSegment* s = &h->segments[h->segment_count++];
    s->first_quad = h->quad_count;
    s->quad_count = 0;
    s->layer = layer;
    s->clip_enabled = clip;
    s->clip_x = t->clip_x;
    s->clip_y = t->clip_y;
    s->clip_w = t->clip_w;
    s->clip_h = t->clip_h;
    return true;
}

struct HbgpuJacobian {
    float m;  // font units per pixel
    float p;  // pixels per font unit
    float j[4];
};

static HbgpuJacobian hbgpu_jacobian(uint32_t upem, float display_px, bool rotated)
{
    HbgpuJacobian r;
    r.m = (float)upem / display_px;
    OS_CHECK(gfx_text_hbgpu_fatal, r.m > 0.0f, "hbgpu_jacobian: inv_scale non-positive");
    r.p = display_px / (float)upem;
    if (rotated) {
        r.j[0] = 0.0f;
        r.j[1] = -r.m;
        r.j[2] = -r.m;
        r.j[3] = 0.0f;
    } else {
        r.j[0] = r.m;
        r.j[1] = 0.0f;
        r.j[2] = 0.0f;
        r.j[3] = -r.m;
    }
    return r;
}

static float hbgpu__quarter(float v)
{
    return floorf(v * 4.0f + 0.5f) / 4.0f;
}

static void hbgpu_push_quad(GfxTextHbgpu* h, const float pos[4][2], const float em[4][2], const float normals[4][2],
                            const float jac[4], uint32_t loc, const float color[4])
{
    if (h->quad_count >= GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME) {
        h->quads_dropped++;
        if (!h->warned_quads) {
            fprintf(stderr,
                    "WARN: hbgpu_push_quad: more than %d glyph quads this frame "
                    "(GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME); the rest are not drawn\n",
                    (int)GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME);
            h->warned_quads = 1;
        }
        return;
    }
    HbgpuVertex* v = &h->vertices[h->quad_count * 4];
    for (int k = 0; k < 4; k++) {
        v[k].pos[0] = pos[k][0];
        v[k].pos[1] = pos[k][1];
        v[k].texcoord_em[0] = em[k][0];
        v[k].texcoord_em[1] = em[k][1];
        v[k].normal[0] = normals[k][0];
        v[k].normal[1] = normals[k][1];
        memcpy(v[k].jac, jac, sizeof v[k].jac);
        v[k].glyph_loc = loc;
        memcpy(v[k].color, color, sizeof v[k].color);
    }
    h->quad_count++;
    h->segments[h->segment_count - 1].quad_count++;
}

void gfx_text_hbgpu_emit_quads(GfxTextHbgpu* h, const GfxText* t, uint32_t colour, uint32_t style,
                               float display_px, float display_scale, float tracking, uint8_t cap_flag,
                               float dir_x, float dir_y, float pen_x, float pen_y)
{
    // 1. Arguments.
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_emit_quads: h NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, t != nullptr, "gfx_text_hbgpu_emit_quads: t NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, style <= 2, "gfx_text_hbgpu_emit_quads: bad primary style");
    OS_CHECK(gfx_text_hbgpu_fatal, display_px > 0.0f, "gfx_text_hbgpu_emit_quads: display_px non-positive");
    OS_CHECK(gfx_text_hbgpu_fatal, display_scale > 0.0f, "gfx_text_hbgpu_emit_quads: display_scale non-positive");
    OS_CHECK(gfx_text_hbgpu_fatal, t->text_layer >= 0 && t->text_layer < GFX_TEXT_LAYER_MAX,
             "gfx_text_hbgpu_emit_quads: text_layer out of range");

    // 2. Segment; when every segment of the frame is taken the string is dropped.
    if (!hbgpu_segment_ensure_open(h, t)) return;

    // 3. Primary slot and its Jacobian.
    bool rotated = dir_y < 0.0f && dir_x == 0.0f;
    uint32_t slot = style;
    OS_CHECK(gfx_text_hbgpu_fatal, h->upem[slot] != 0, "gfx_text_hbgpu_emit_quads: upem zero");
    OS_CHECK(gfx_text_hbgpu_fatal, h->upem[slot] == hb_face_get_upem(hb_font_get_face(h->fonts[slot])),
             "gfx_text_hbgpu_emit_quads: cached upem disagrees with the face");
    HbgpuJacobian jac = hbgpu_jacobian(h->upem[slot], display_px, rotated);

    // 4. Tracking in reference 26.6 units, rounded half away from zero.
    float tr = tracking / display_scale * 64.0f;
    int32_t track = (int32_t)(tr < 0.0f ? tr - 0.5f : tr + 0.5f);

    // 5. Cap line: the top of the primary font's 'H'.
    bool cap_rule = false;
    float cap_top = 0.0f;
    if (cap_flag) {
        hb_codepoint_t hg = 0;
        HbgpuGlyph hbox;
        if (hb_font_get_nominal_glyph(h->fonts[slot], 'H', &hg) && hbgpu_ensure_glyph(h, slot, hg, &hbox) &&
            hbox.y_max != hbox.y_min) {
            cap_rule = true;
            cap_top = (float)hbox.y_max;
        }
    }

    // 6. Pen on quarter pixels; colour as floats.
    float px = hbgpu__quarter(pen_x), py = hbgpu__quarter(pen_y);
    float color[4] = {(float)(colour & 0xFF) / 255.0f, (float)((colour >> 8) & 0xFF) / 255.0f,
                      (float)((colour >> 16) & 0xFF) / 255.0f, (float)((colour >> 24) & 0xFF) / 255.0f};
    if (t->current_count == 0) return;

    static const float NORMALS_UPRIGHT[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    static const float NORMALS_ROTATED[4][2] = {{-1, 1}, {-1, -1}, {1, -1}, {1, 1}};
    const float(*normals)[2] = rotated ? NORMALS_ROTATED : NORMALS_UPRIGHT;

    // 7. The glyphs, with the advance A in reference 26.6 units.
    int64_t advance = 0;
    float s = display_scale;
    for (uint32_t i = 0; i < t->current_count; i++) {
        const GfxTextGlyph& g = t->current[i];
        if (g.slot != slot) {
            OS_CHECK(gfx_text_hbgpu_fatal, g.slot < GFX_TEXT_HBGPU_SLOTS,
                     "gfx_text_hbgpu_emit_quads: shaped glyph carries a bad slot");
            OS_CHECK(gfx_text_hbgpu_fatal, h->fonts[g.slot] != nullptr,
                     "gfx_text_hbgpu_emit_quads: shaped glyph names an unloaded slot");
            OS_CHECK(gfx_text_hbgpu_fatal, h->upem[g.slot] != 0, "gfx_text_hbgpu_emit_quads: fallback upem zero");
            slot = g.slot;
            jac = hbgpu_jacobian(h->upem[slot], display_px, rotated);
        }
        HbgpuGlyph box;
        if (hbgpu_ensure_glyph(h, slot, g.index, &box) && box.x_min != box.x_max) {
            float top = box.y_max, bottom = box.y_min;
            if (cap_rule) {
                // The cap line is the primary face's; a fallback face counts in its own units.
                float cap = cap_top * (float)h->upem[slot] / (float)h->upem[style];
                top = cap;
                bottom = (float)box.y_min + (cap - (float)box.y_max);
            }
            float ex[4] = {(float)box.x_min, (float)box.x_max, (float)box.x_max, (float)box.x_min};
            float ey[4] = {top, top, bottom, bottom};
            // HarfBuzz's y offset points up in the font: against screen y for upright
            // text, towards screen -x for text that reads upward.
            float across = -(float)g.y_offset * s / 64.0f;
            float along = (float)advance * s / 64.0f;
            float pos[4][2], em[4][2];
            for (int k = 0; k < 4; k++) {
                em[k][0] = ex[k];
                em[k][1] = ey[k];
                if (rotated) {
                    pos[k][0] = px - jac.p * ey[k] + across;
                    pos[k][1] = hbgpu__quarter(py - along) - (float)g.x_offset * s / 64.0f - jac.p * ex[k];
                } else {
                    pos[k][0] = hbgpu__quarter(px + along) + (float)g.x_offset * s / 64.0f + jac.p * ex[k];
                    pos[k][1] = py - jac.p * ey[k] + across;
                }
            }
            hbgpu_push_quad(h, pos, em, normals, jac.j, (uint32_t)box.atlas_loc, color);
        }
        advance += (int64_t)g.x_advance + track;
    }
}

// ---- Frame.

void gfx_text_hbgpu_upload_atlas(GfxTextHbgpu* h)
{
    if (!h->atlas_changed) return;
    sg_range data = {h->atlas, (size_t)GFX_TEXT_HBGPU_ATLAS_TEXELS * GLYPH_TEXEL_BYTES};
    sg_update_image(h->atlas_img, &data);
    h->atlas_changed = 0;
    h->atlas_uploads++;
}

void gfx_text_hbgpu_flush_layer(GfxTextHbgpu* h, uint32_t layer)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_flush_layer: h NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, layer < GFX_TEXT_LAYER_MAX, "gfx_text_hbgpu_flush_layer: layer out of range");
    if (h->quad_count == 0) return;
    OS_CHECK(gfx_text_hbgpu_fatal, h->quad_count <= GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME,
             "gfx_text_hbgpu_flush_layer: ring overflow");
    bool any = false;
    for (uint32_t i = 0; i < h->segment_count && !any; i++) {
        any = h->segments[i].layer == layer && h->segments[i].quad_count > 0;
    }
    if (!any) return;
    if (!h->vertices_uploaded) {
        sg_range data = {h->vertices, (size_t)h->quad_count * 4 * sizeof(HbgpuVertex)};
        sg_update_buffer(h->vbuf, &data);
        h->vertices_uploaded = 1;
    }
    // The frame's size (each at least 1) and its projection, pixel (x, y) to clip space.
    float W = gfx_frame_width(), H = gfx_frame_height();
    float params[20] = {};
    gfx_frame_projection(params);
    params[16] = W;
    params[17] = H;
    sg_apply_pipeline(h->pip);
    sg_bindings b = {};
    b.vertex_buffers[0] = h->vbuf;
    b.index_buffer = h->ibuf;
    b.views[0] = h->atlas_view;
    b.samplers[0] = h->smp;
    sg_apply_bindings(&b);
    sg_range u = {params, sizeof params};
    sg_apply_uniforms(0, &u);
    int full[4] = {0, 0, (int)W, (int)H};
    int last[4] = {-1, -1, -1, -1};
    for (uint32_t i = 0; i < h->segment_count; i++) {
        const HbgpuSegment& s = h->segments[i];
        if (s.layer != layer || s.quad_count == 0) continue;
        int sc[4] = {full[0], full[1], full[2], full[3]};
        if (s.clip_enabled) {
            sc[0] = s.clip_x;
            sc[1] = s.clip_y;
            sc[2] = s.clip_w;
            sc[3] = s.clip_h;
        }
        if (memcmp(sc, last, sizeof sc) != 0) {
            sg_apply_scissor_rect(sc[0], sc[1], sc[2], sc[3], true);
            memcpy(last, sc, sizeof sc);
        }
        sg_draw((int)(6 * s.first_quad), (int)(6 * s.quad_count), 1);
    }
    sg_apply_scissor_rect(full[0], full[1], full[2], full[3], true);
}

void gfx_text_hbgpu_frame_reset(GfxTextHbgpu* h)
{
    h->quad_count = 0;
    h->segment_count = 0;
    h->vertices_uploaded = 0;
    // A frame back under a cap ends the run: the next frame over it warns again.
    if (h->quads_dropped == 0) h->warned_quads = 0;
    if (h->segments_refused == 0) h->warned_segments = 0;
    h->quads_dropped = 0;
    h->segments_refused = 0;
}

uint64_t gfx_text_hbgpu_frame_digest(const GfxTextHbgpu* h)
{
    uint64_t d = sg_digest(0, h->vertices, (size_t)h->quad_count * 4 * sizeof(HbgpuVertex));
    for (uint32_t i = 0; i < h->segment_count; i++) {
        const HbgpuSegment& s = h->segments[i];
        const int32_t f[8] = {(int32_t)s.first_quad, (int32_t)s.quad_count, s.clip_x, s.clip_y,
                              s.clip_w, s.clip_h, s.clip_enabled, s.layer};
        d = sg_digest(d, f, sizeof f);
    }
    return d;
}

void gfx_text_hbgpu_set_atlas_capacity(GfxTextHbgpu* h, uint32_t texels)
{
    h->atlas_capacity = texels > (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS ? (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS : texels;
}
