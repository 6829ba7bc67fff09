// gfx_text_hbgpu: the GPU glyph renderer. Encodes each glyph's outline once into the
// 1024 x 1024 RGBA16SI atlas, remembers it in the glyph cache, and files one quad per drawn
// glyph into the frame's vertex ring, in segments by layer and clip; the GPU layer draws
// the segments of each layer at the end of the frame. Owns the atlas and its CPU copy, the
// glyph cache, the vertex ring and seven GPU objects. Lives inside the text record GfxText.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

#include "platform/gpu/sg.h"
#include "toolkit/gfx.h"

struct GlyphDraw;
struct GlyphTexel;
struct GfxText;
struct hb_face_t;
struct hb_font_t;

enum {
    GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME = 32768,
    GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME = 512,
    GFX_TEXT_HBGPU_SLOTS = 8,
    GFX_TEXT_HBGPU_ATLAS_SIDE = 1024,
    GFX_TEXT_HBGPU_ATLAS_TEXELS = GFX_TEXT_HBGPU_ATLAS_SIDE * GFX_TEXT_HBGPU_ATLAS_SIDE,
};

// One cached glyph: first texel of its blob and its ink box in font units (y up).
// x_min == x_max means no ink (or not drawable): no quad.
struct HbgpuGlyph {
    int32_t atlas_loc;
    int16_t x_min, y_min, x_max, y_max;
};

// A run of quads drawn with one scissor state on one layer.
struct HbgpuSegment {
    uint32_t first_quad;
    uint32_t quad_count;
    int32_t clip_x, clip_y, clip_w, clip_h;  // window pixels
    uint8_t clip_enabled;
    uint8_t layer;  // 0 .. 31
};

// The vertex-buffer layout: 60 bytes, no padding.
struct HbgpuVertex {
    float pos[2];          // window pixels
    float texcoord_em[2];  // the same corner in the glyph's font units, y up
    float normal[2];       // outward diagonal of the corner on screen
    float jac[4];          // font units per pixel: du/dx, du/dy, dv/dx, dv/dy
    uint32_t glyph_loc;    // atlas texel of the glyph's blob
    float color[4];        // straight-alpha RGBA, 0..1
};
static_assert(sizeof(HbgpuVertex) == 60, "HbgpuVertex must be 60 bytes");

struct HbgpuCacheEntry {
    uint64_t key;  // slot << 32 | glyph index
    HbgpuGlyph glyph;
    uint8_t used;
};

struct GfxTextHbgpu {
    sg_shader shd;
    sg_pipeline pip;
    sg_image atlas_img;
    sg_view atlas_view;
    sg_sampler smp;
    sg_buffer vbuf;
    sg_buffer ibuf;
    uint8_t vertices_uploaded;
    HbgpuVertex vertices[GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME * 4];
    uint32_t quad_count;
    HbgpuSegment segments[GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME];
    uint32_t segment_count;
    GlyphDraw* draws[GFX_TEXT_HBGPU_SLOTS];
    hb_font_t* fonts[GFX_TEXT_HBGPU_SLOTS];  // NULL: slot not loaded
    uint32_t upem[GFX_TEXT_HBGPU_SLOTS];
    GlyphTexel* atlas;       // CPU copy, GFX_TEXT_HBGPU_ATLAS_TEXELS texels
    int32_t atlas_cursor;    // next free texel, counted linearly
    uint8_t atlas_changed;
    HbgpuCacheEntry* cache;  // open addressing, power-of-two capacity
    uint32_t cache_cap, cache_count;
    // Beside the renderer's own state: the atlas capacity in force (tests shrink it to
    // fill the atlas quickly), counters for tests and statistics, and the warnings: a run
    // of frames over a cap says so once, not once per frame.
    uint32_t atlas_capacity;  // texels; 0 means the whole atlas
    uint64_t glyphs_encoded;
    uint64_t atlas_uploads;
    uint32_t quads_dropped;     // this frame
    uint32_t segments_refused;  // this frame: strings dropped for want of a segment
    uint8_t warned_quads, warned_segments;
};

// ---- Life. init makes the GPU objects (sg must be set up) and the eight draw objects;
// fatal when the device cannot sample RGBA16SI or an object cannot be made. destroy
// releases everything and zeroes every handle.
void gfx_text_hbgpu_init(GfxTextHbgpu* h);
void gfx_text_hbgpu_destroy(GfxTextHbgpu* h);
// Registers a HarfBuzz face under slot 0..7 (once per slot); the renderer draws outlines
// through its own font over the face at the face's units per em.
void gfx_text_hbgpu_load_font(GfxTextHbgpu* h, uint32_t slot, hb_face_t* face);

// ---- Device loss. pre zeroes the seven GPU handles without destroying anything (the
// device took them); post remakes the GPU objects and marks the atlas for a full upload.
// Fonts, the glyph cache and the atlas copy stay.
void gfx_text_hbgpu_device_lost_pre(GfxTextHbgpu* h);
void gfx_text_hbgpu_device_lost_post(GfxTextHbgpu* h);

// ---- Glyphs. The cache lookup with encoding on a miss: false (and *out zeroed) when the
// glyph will never be drawn because the atlas had no room for it. An entry with
// x_min == x_max has no ink; a glyph whose outline does not fit 16 bits gets one too.
bool hbgpu_ensure_glyph(GfxTextHbgpu* h, uint32_t slot, uint32_t glyph, HbgpuGlyph* out);

// ---- Frame. emit files the quads of t's current glyphs on t's text layer and clip
// (display_px = D > 0, display_scale = D / 128, direction (1, 0) upright or (0, -1) turned
// a quarter turn to read upward, pen on the baseline in window pixels). Past the frame's
// caps the excess glyphs are dropped, with one warning for a run of such frames.
void gfx_text_hbgpu_emit_quads(GfxTextHbgpu* h, const GfxText* t, uint32_t colour, uint32_t style,
                               float display_px, float display_scale, float tracking, uint8_t cap_flag,
                               float dir_x, float dir_y, float pen_x, float pen_y);
// Uploads the whole atlas from its CPU copy when it changed since the last upload.
void gfx_text_hbgpu_upload_atlas(GfxTextHbgpu* h);
// Draws layer 0..31 inside the frame's pass; the first call that finds quads uploads the
// frame's vertices.
void gfx_text_hbgpu_flush_layer(GfxTextHbgpu* h, uint32_t layer);
// After the last layer: quads, segments and the uploaded flag start again.
void gfx_text_hbgpu_frame_reset(GfxTextHbgpu* h);
// A digest of the glyph quads and segments queued this frame: equal digests draw the same.
uint64_t gfx_text_hbgpu_frame_digest(const GfxTextHbgpu* h);

// ---- Tests. Shrinks the atlas to `texels` (0 restores the whole atlas).
void gfx_text_hbgpu_set_atlas_capacity(GfxTextHbgpu* h, uint32_t texels);
