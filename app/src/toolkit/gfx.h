// gfx: the GPU drawing layer. Owns the GPU layer's set-up, the one render pass of each frame, the
// immediate-mode primitives (lines, curves, circles, icons, images, text through the text module)
// and the end-of-frame walk that draws 32 layers in order; keeps the theme's cell colours; and
// tears every GPU object down and rebuilds it when the device is lost.
// Threads: UI thread only, inside the window layer's callbacks.
#pragma once
#include <stdint.h>

#include "platform/gpu/sg.h"

// ---- Constants.
enum {
    GFX_TEXT_LAYER_MAX = 32,          // layers 0 to 31, shared by nodes, text and the UI backend
    GFX_CELL_LAYER = 5,               // the cells of the map are drawn first on this layer
    GFX_FIRST_HIGHEST_LAYER = 7,      // gfx_begin walks at least layers 0 to 7
    GFX_SGL_MAX_VERTICES = 131072,    // immediate-mode geometry per frame
    GFX_SGL_MAX_COMMANDS = 16384,
    GFX_SGL_PIPELINE_STACK = 64,
    GFX_CIRCLE_SEGMENTS = 24,
    GFX_BEZIER_SAMPLES = 13,
};

// ---- The text module's part of the frame. It registers this table before gfx_init, every
// slot set; gfx calls it at these points (without it, gfx_draw_text draws nothing):
//   init              in gfx_init, after the theme defaults: set up and load the three faces
//   draw              gfx_draw_text after its checks; style 0 regular, 1 bold, 2 bold italic
//   flush_layer       in gfx_end for each layer after its immediate-mode geometry: upload a
//                     changed glyph atlas, then draw the layer's text
//   frame_reset       in gfx_end after the last layer
//   device_lost_pre   zero every GPU handle without destroying anything
//   device_lost_post  remake the GPU objects; the atlas is uploaded whole next frame
//   destroy           in gfx_shutdown, after the node and cell renderers
struct GfxTextHooks {
    void (*init)(void);
    void (*draw)(const char* str, int len, float x, float y, float size, uint32_t align_flags, uint32_t colour,
                 bool rotated, int style, float tracking, bool cap_flag);
    void (*flush_layer)(int layer);
    void (*frame_reset)(void);
    void (*device_lost_pre)(void);
    void (*device_lost_post)(void);
    void (*destroy)(void);
    // A digest of the text queued this frame; without it every frame is drawn.
    uint64_t (*frame_digest)(void);
    // Optional: work of its own on the GPU once the frame's pass is closed.
    void (*frame_end)(void);
};

// The UI backend's device-loss pair: pre forgets its texture registry's handles and its default
// sampler, post rebuilds every texture from its kept copy. Registered at any time, every slot set.
struct GfxDeviceHooks {
    void (*device_lost_pre)(void);
    void (*device_lost_post)(void);
};

void gfx_set_text_hooks(const GfxTextHooks* hooks);   // before gfx_init; fatal otherwise
void gfx_set_ui_device_hooks(const GfxDeviceHooks* hooks);

// ---- Set-up and frame. gfx_init once, after the window and its GL context exist (a second
// call is fatal). Per frame: gfx_new_frame (checks), gfx_begin (framebuffer size in pixels:
// opens the pass, clears to white), any pushes and primitives on any layers, gfx_end (draws
// every layer, ends the pass, commits). gfx_shutdown once at exit.
void gfx_init(void);
void gfx_new_frame(void);
void gfx_begin(float width, float height);
void gfx_end(void);
void gfx_shutdown(void);
bool gfx_is_valid(void);

// Device loss: pre zeroes every GPU handle (cells, nodes, text, UI textures) and shuts the GPU
// layer down; post sets it up again and rebuilds everything from the CPU copies. Both do
// nothing while the layer is not valid; post without pre is fatal. Never inside a frame.
void gfx_device_lost_pre(void);
void gfx_device_lost_post(void);

// ---- Layers. The highest layer gfx_end walks: 7 after gfx_begin, raised by node pushes and by
// the UI backend's layer switches. Geometry above it is never drawn.
void gfx_raise_highest_layer(uint32_t layer);
uint32_t gfx_highest_layer(void);

// ---- Frame geometry for the renderers: the size given to gfx_begin (each at least 1 when it
// is below 2) and the projection mapping pixel (x, y), y down, to clip space (column-major).
float gfx_frame_width(void);
float gfx_frame_height(void);
void gfx_frame_projection(float out[16]);

// ---- Instanced renderers (cells, nodes): a unit quad with corners (0, 0) to (1, 1) in vertex
// buffer slot 0 (attribute 0, float2), the instances in slot 1 (attributes 1 and up), 16-bit
// indices, source-alpha blending, the 64-byte projection as the vertex uniform block
// "vs_params". Each object is checked right after it is made; a failure reports the matching
// message through the renderer's own fatal reporter.
enum { GFX_INSTANCED_OBJECTS = 5 };  // shader, pipeline, quad buffer, index buffer, instances

struct GfxInstancedDesc {
    const char* vertex_source;
    const char* fragment_source;
    const char* attr_names[SG_MAX_VERTEX_ATTRS];
    sg_vertex_attr_state instance_attrs[SG_MAX_VERTEX_ATTRS];  // slots 1 and up; buffer_index ignored
    int instance_stride;
    size_t instance_buffer_bytes;
    const char* labels[GFX_INSTANCED_OBJECTS];
    const char* invalid_messages[GFX_INSTANCED_OBJECTS];
    void (*fatal)(const char* message, int line, const char* func);
};

struct GfxInstancedGpu {
    sg_shader shader;
    sg_pipeline pipeline;
    sg_buffer quad_vbuf;
    sg_buffer ibuf;
    sg_buffer instances;
};

void gfx_instanced_make(const GfxInstancedDesc* desc, GfxInstancedGpu* out);
// Destroys instances, index buffer, quad, pipeline and shader in that order and zeroes them.
void gfx_instanced_destroy(GfxInstancedGpu* gpu);
// Draws `count` instances starting `first_instance_bytes` into the instance buffer, with the
// frame's projection. Inside the frame's pass.
void gfx_instanced_draw(const GfxInstancedGpu* gpu, int first_instance_bytes, int count);

// ---- Theme cell colours (packed, R in the lowest byte). set_default stores both colours as
// the defaults and the current pair; 0 is fatal. The current empty colour is replaced by the
// cell-state code and read by the map view.
void gfx_set_default_cell_colors(uint32_t empty, uint32_t data);
uint32_t gfx_get_default_empty_cell_color(void);  // fatal while the defaults are unset
uint32_t gfx_get_empty_cell_color(void);
void gfx_set_empty_cell_color(uint32_t colour);
uint32_t gfx_get_data_cell_color(void);

// ---- Primitives. Window pixels, origin top left, y down; queued on the current immediate-mode
// layer. Lines, curves and circles draw opaque (the alpha byte is ignored).
void gfx_draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t colour);
void gfx_draw_line_aa(float x0, float y0, float x1, float y1, float thickness, uint32_t colour);
// A horizontal or vertical bar on whole pixels; a 1-pixel line never blurs across two rows.
void draw_line_crisp(float x0, float y0, float x1, float y1, float thickness, uint32_t colour);
void gfx_draw_bezier(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3, float thickness,
                     uint32_t colour);
void gfx_draw_circle(float cx, float cy, float radius, uint32_t colour);
// Pushes the pipeline stack with the anti-aliased pipeline current; the caller pops (sgl).
void gfx_push_aa_pipeline(void);
// Icons: a texture view and sampler (0 = defaults), snapped to whole pixels, blended.
void draw_svg_icon(float x, float y, float w, float h, sg_view image, sg_sampler sampler);
void draw_svg_icon_faded(float x, float y, float w, float h, sg_view image, sg_sampler sampler, float alpha);
// A textured, tinted quad with the pipeline in force; w and h must not be negative.
void draw_image(float x, float y, float w, float h, sg_view image, sg_sampler sampler, float u_left, float v_top,
                float u_right, float v_bottom, uint32_t tint);
void gfx_draw_text(const char* str, int len, float x, float y, float size, uint32_t align_flags, uint32_t colour,
                   bool rotated, bool italic, bool bold, float tracking, bool cap_flag);
