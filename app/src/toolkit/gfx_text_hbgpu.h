// gfx_text_hbgpu: the GPU glyph renderer. Encodes each glyph's outline once into the
// 1024 x 1024 RGBA16SI atlas, remembers it in the glyph cache, and files one quad per drawn
// glyph into the frame's vertex ring, in segments by layer and clip; the GPU layer draws
// the segments of each layer at the end of the frame. Owns the atlas and its CPU copy, the
// glyph cache, the vertex ring and seven GPU objects. Lives inside the text record GfxText.
// Small upright or quarter-turned glyphs are not computed again every frame: the coverage the
// analytic shader gives a glyph at one size and quarter-pixel phase is stored once in a coverage
// cache, and the glyph is then drawn with one fetch from it (see HbgpuCoverageCache).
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
    GFX_TEXT_HBGPU_CACHE_SIDE = 1024,         // coverage cache, R8 texels
    GFX_TEXT_HBGPU_CACHE_CELLS = 16384,       // table slots; at most half are used
    GFX_TEXT_HBGPU_CACHE_SHELVES = 256,
    GFX_TEXT_HBGPU_CACHE_JOBS_PER_FRAME = 4096,  // glyph cells rendered into the cache per frame
};

// Glyphs drawn at up to this many pixels per em are cached; larger ones stay analytic.
static const float GFX_TEXT_HBGPU_CACHE_MAX_PX = 24.0f;

// How glyph quads are drawn: from the coverage cache where it can (the program's way), or
// always analytically.
enum HbgpuDrawMode : uint8_t {
    HBGPU_DRAW_CACHED = 0,
    HBGPU_DRAW_ANALYTIC,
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

// What makes a glyph's coverage the same wherever it is drawn: the glyph, its size, the part
// of its box shown (the cap rule moves it), its direction and the phase of its origin within
// its pixel on both axes (quarters, unless the shaper offset the glyph). Zero-filled before
// use, compared as bytes.
struct HbgpuCellKey {
    uint32_t glyph;
    float display_px;
    float top, bottom;  // font units
    float phase_x, phase_y;
    uint8_t slot, rotated;
};

// One cached glyph coverage: its key, where it lies in the cache, and the whole pixels it covers
// relative to the pixel holding the glyph's origin.
struct HbgpuCell {
    HbgpuCellKey key;
    uint16_t x, y, w, h;  // texels of the cache
    int16_t dx, dy;       // pixel offset of the cell's top left from floor(origin)
    uint8_t used;
    uint8_t ready;   // rendered into the cache
    uint32_t stamp;  // the frame that last asked for it
};

struct HbgpuShelf {
    uint16_t y, h, x;
};

// The coverage cache: an R8 render target of GFX_TEXT_HBGPU_CACHE_SIDE squared texels filled
// shelf by shelf, a fixed table of cells, and the cells waiting to be rendered. A glyph seen
// for the first time is drawn analytically and queued; after the frame's pass the queue is
// rendered into the cache (with the analytic shader) and the next frame draws from it. When
// the cache is full, glyphs without a cell stay analytic; when it is full and the frame asked
// for less than half of its cells, it starts again empty after the frame. A lost device
// empties it too.
struct HbgpuCoverageCache {
    sg_shader coverage_shd, cached_shd;
    sg_pipeline coverage_pip, cached_pip;
    sg_image img;
    sg_view view;
    sg_buffer job_vbuf;
    HbgpuCell cells[GFX_TEXT_HBGPU_CACHE_CELLS];
    uint32_t cell_count;
    HbgpuShelf shelves[GFX_TEXT_HBGPU_CACHE_SHELVES];
    uint32_t shelf_count;
    HbgpuVertex job_vertices[GFX_TEXT_HBGPU_CACHE_JOBS_PER_FRAME * 4];
    uint32_t job_cells[GFX_TEXT_HBGPU_CACHE_JOBS_PER_FRAME];
    uint32_t job_count;
    uint32_t frame_stamp;     // counts frames
    uint32_t cells_asked;     // distinct cells this frame asked for
    uint8_t full;             // this frame found no room for a cell
    uint8_t reset_pending;    // start again empty after this frame
    uint8_t clear_pending;  // the texture holds nothing yet: clear it before drawing into it
    uint16_t side;          // texels in use on each side (tests shrink it)
    uint64_t cells_rendered;
    uint64_t resets;
};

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
    uint8_t quad_cached[GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME];  // 1: drawn from the coverage cache
    uint32_t quad_count;
    uint32_t cached_quad_count;  // this frame
    uint64_t quad_digest;        // this frame's analytic quads, however they are drawn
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
    HbgpuDrawMode draw_mode;
    HbgpuCoverageCache* cov;  // allocated by init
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
// A digest of the glyph quads and segments queued this frame: equal digests look the same. A
// glyph counts as its analytic quad whether or not it is drawn from the coverage cache, so a
// frame that only moved glyphs into the cache is not drawn again.
uint64_t gfx_text_hbgpu_frame_digest(const GfxTextHbgpu* h);

// After the frame's pass, once its quads are drawn and reset (the GPU layer's gfx_end): starts
// the coverage cache again when it is to, and renders the glyphs this frame queued into it.
void gfx_text_hbgpu_frame_end(GfxTextHbgpu* h);

// ---- Tests and benchmarks. Shrinks the atlas to `texels` (0 restores the whole atlas).
void gfx_text_hbgpu_set_atlas_capacity(GfxTextHbgpu* h, uint32_t texels);
// Shrinks the coverage cache to `side` x `side` texels (0 restores the whole cache); it
// starts again empty after the frame.
void gfx_text_hbgpu_set_cache_side(GfxTextHbgpu* h, uint32_t side);
// Chooses how quads filed from now on are drawn (HBGPU_DRAW_CACHED unless changed).
void gfx_text_hbgpu_set_draw_mode(GfxTextHbgpu* h, HbgpuDrawMode mode);
