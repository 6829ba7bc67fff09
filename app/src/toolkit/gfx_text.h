// gfx_text: every font of the program and everything measured or drawn from text. Owns the
// three embedded faces (styles 0 regular, 1 bold, 2 bold italic), the fallback chain found
// with fontconfig, the shaping buffer, the shape and extent caches and the glyph renderer.
// Sizes given here are unscaled pixels; results are window pixels (times ui_scale_get).
// Threads: UI thread only.
#pragma once
#include <stdint.h>

#include "toolkit/gfx_text_hbgpu.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;
struct hb_buffer_t;
struct hb_font_t;

enum {
    GFX_TEXT_REF_PX = 128,              // every face is sized once to this and scaled
    GFX_TEXT_STYLES = 3,
    GFX_TEXT_SLOTS = 8,                 // 0..2 styles, 3..7 fallbacks
    GFX_TEXT_FALLBACK_MAX = 5,
    GFX_TEXT_FONT_BYTES_MAX = 524288,   // one embedded font file
    GFX_TEXT_GLYPHS_MAX = 4096,         // per shaped string
    GFX_TEXT_SHAPE_CACHE_ENTRIES = 1024,
    GFX_TEXT_SHAPE_CACHE_BYTES_MAX = 96,
    GFX_TEXT_SHAPE_CACHE_GLYPHS_MAX = 128,
    GFX_TEXT_EXTENT_CACHE_ENTRIES = 8192,
    GFX_TEXT_DEFAULT_LAYER = 7,
};

// Alignment flags of gfx_text_draw. Centre wins over right, middle over top; with neither
// x is the start and y the baseline.
enum {
    GFX_TEXT_ALIGN_CENTER = 2,
    GFX_TEXT_ALIGN_RIGHT = 4,   // by the ink of the last glyphs
    GFX_TEXT_ALIGN_TOP = 8,
    GFX_TEXT_ALIGN_MIDDLE = 16,
};

// One shaped glyph: advances and offsets in 26.6 units at the reference size.
struct GfxTextGlyph {
    uint32_t index;
    int32_t x_advance, x_offset, y_offset;
    uint8_t slot;
};

struct GfxTextShapeEntry {
    char bytes[GFX_TEXT_SHAPE_CACHE_BYTES_MAX];
    uint16_t len;
    uint16_t count;
    uint8_t style;
    uint8_t valid;
    GfxTextGlyph glyphs[GFX_TEXT_SHAPE_CACHE_GLYPHS_MAX];
};

struct GfxTextExtentEntry {
    uint32_t glyph;
    int32_t x_bearing;
    int32_t width;
    uint8_t slot;
    uint8_t valid;
};

// A string's box relative to its pen origin on the baseline, y down.
struct GfxTextBounds {
    float min_x, min_y, max_x, max_y;
};

struct GfxText {
    FT_LibraryRec_* ft;
    FT_FaceRec_* faces[GFX_TEXT_SLOTS];
    hb_font_t* shape_fonts[GFX_TEXT_SLOTS];
    hb_buffer_t* buffer;
    uint8_t font_data[GFX_TEXT_STYLES][GFX_TEXT_FONT_BYTES_MAX];
    uint8_t loaded[GFX_TEXT_SLOTS];
    int32_t fallback_count;
    uint8_t sized[GFX_TEXT_SLOTS];
    int32_t text_layer;
    int32_t clip_x, clip_y, clip_w, clip_h;
    uint8_t clip_enabled;
    float batch_size;
    uint32_t batch_align;
    uint32_t batch_colour;
    uint32_t batch_style;
    float batch_tracking;
    uint8_t batch_cap;
    const GfxTextGlyph* current;
    uint32_t current_count;
    GfxTextShapeEntry shape_cache[GFX_TEXT_SHAPE_CACHE_ENTRIES];
    GfxTextGlyph glyph_buf[GFX_TEXT_GLYPHS_MAX];
    GfxTextExtentEntry extent_cache[GFX_TEXT_EXTENT_CACHE_ENTRIES];
    GfxTextHbgpu hbgpu;
    uint64_t runs_shaped;  // statistics: HarfBuzz shaping calls
};

// ---- The process's record, which the GPU layer drives through its text hooks: start-up
// registers gfx_text_hooks() with gfx_set_text_hooks before gfx_init. The hooks' init sets
// the record up and loads the embedded styles; the UI backend measures, sets the layer and
// clip, and draws through gfx_text_get().
GfxText* gfx_text_get(void);
const GfxTextHooks* gfx_text_hooks(void);

// ---- Life. The record must start zeroed (it is large: keep it static or on the heap).
// init: FreeType, the shaping buffer, text layer 7, the glyph renderer (needs the GPU layer
// set up) and the fallback chain. Fallbacks are the faces fontconfig finds for a
// sans-serif covering Greek, Hebrew and Arabic, a Chinese, a Korean and a symbol face, each
// at most once; the environment variable BRINDLECOT_NO_FONT_FALLBACK set to anything but
// "0" or "" loads none.
void gfx_text_init(GfxText* t);
// Opens face 0 of a font file in memory as `style`'s face; `data` must outlive the face
// (the GPU layer passes the record's own font_data[style]).
void gfx_text_load_font(GfxText* t, uint32_t style, const uint8_t* data, int64_t size_bytes);
// Copies the three embedded faces into font_data and loads them: regular as style 0, then
// bold italic as style 2, then bold as style 1.
void gfx_text_load_embedded_fonts(GfxText* t);
void gfx_text_destroy(GfxText* t);

// ---- Where following draws land: the layer 0..31 and the clip rectangle (window pixels).
void gfx_text_set_layer(GfxText* t, int32_t layer);
void gfx_text_set_clip(GfxText* t, bool enabled, int32_t x, int32_t y, int32_t w, int32_t h);

// ---- Drawing. Nothing is drawn until all three styles are loaded. `len` -1 means up to
// the NUL. Colours are packed R, G, B, A from the lowest byte. `rotated` turns the string
// a quarter turn to read upward.
void gfx_text_draw(GfxText* t, const char* str, int32_t len, float x, float y, float size, uint32_t align_flags,
                   uint32_t colour, bool rotated, uint32_t style, float tracking, uint8_t cap_flag);
void gfx_text_setup_batch(GfxText* t, float size, uint32_t align_flags, uint32_t colour, uint32_t style,
                          float tracking, uint8_t cap_flag);
void gfx_text_draw_fast(GfxText* t, const char* str, int32_t len, float x, float y, bool rotated, uint32_t style);
// Called by the GPU layer for every layer at the end of the frame: uploads a changed atlas
// once and draws the layer's glyphs.
void gfx_text_flush_layer(GfxText* t, int32_t layer);

// ---- Metrics, in window pixels; 0 until all three styles are loaded.
float gfx_text_measure(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking);
float gfx_text_visual_advance(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking);
// Writes len + 1 caret positions, one per byte boundary (pens_cap >= len + 1). A
// right-to-left run yields its glyphs' positions in visual order: its pens are not
// monotonic.
void gfx_text_pen_positions(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking,
                            float* pens, int32_t pens_cap);
float gfx_text_ascent(GfxText* t, float size, uint32_t style);
float gfx_text_descent(GfxText* t, float size, uint32_t style);  // negative
float gfx_text_cap_height(GfxText* t, float size, uint32_t style);
float gfx_text_bounds(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking,
                      GfxTextBounds* out);

// ---- Shaping, exposed for the glyph renderer and tests: shapes `str` into t->current
// (from the shape cache when it holds the string) and returns the glyph count.
uint32_t gfx_text_shape(GfxText* t, const char* str, int32_t len, uint32_t style);
