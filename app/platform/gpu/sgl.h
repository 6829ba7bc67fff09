// sgl: immediate-mode drawing over sg. Owns one vertex ring and one command list per frame:
// lines, triangles and textured quads recorded in ordered layers (0 to SGL_MAX_LAYERS − 1)
// and drawn layer by layer with sgl_draw_layer inside a pass. A pipeline stack selects the
// blending of what is recorded; past a capacity sgl records an error and drops the excess
// until the frame ends. Everything recorded is forgotten at the next frame (sg_commit).
// Threads: the thread of the sg context (the UI thread).
#pragma once
#include <stdint.h>

#include "platform/gpu/sg.h"

enum {
    SGL_MAX_LAYERS = 32,
    SGL_DEFAULT_MAX_VERTICES = 65536,
    SGL_DEFAULT_MAX_COMMANDS = 16384,
    SGL_DEFAULT_PIPELINE_POOL = 64,
    SGL_PIPELINE_STACK_DEPTH = 64,
};

struct sgl_pipeline { uint32_t id; };  // 0 is none

enum sgl_error_t {
    SGL_NO_ERROR = 0,
    SGL_ERROR_VERTICES_FULL,
    SGL_ERROR_COMMANDS_FULL,
    SGL_ERROR_STACK_OVERFLOW,
    SGL_ERROR_STACK_UNDERFLOW,
    SGL_ERROR_NO_CONTEXT,
};

struct sgl_desc {
    int max_vertices;        // per frame
    int max_commands;        // per frame
    int pipeline_pool_size;
    int sample_count;
    void (*logger)(const char* message);
};

// ---- Set-up. Needs sg set up. sgl_shutdown forgets or deletes its sg objects as sg does.
void sgl_setup(const sgl_desc* desc);
void sgl_shutdown(void);
bool sgl_isvalid(void);
// The first error of this frame, SGL_NO_ERROR when none.
sgl_error_t sgl_error(void);

// ---- Pipelines: the colour, blend and depth state of a sg_pipeline_desc; shader and vertex
// layout are sgl's own. Returns 0 when sgl is not set up (no context).
sgl_pipeline sgl_make_pipeline(const sg_pipeline_desc* desc);
void sgl_destroy_pipeline(sgl_pipeline pip);

// ---- State. sgl_defaults: identity matrices, texturing off, the default pipeline (opaque,
// no blending) as the only stack entry, colour white. The layer stays.
void sgl_defaults(void);
void sgl_layer(int layer);
int sgl_get_layer(void);
void sgl_push_pipeline(void);
void sgl_pop_pipeline(void);
void sgl_load_pipeline(sgl_pipeline pip);  // replaces the top of the stack; 0 = the default
void sgl_load_default_pipeline(void);
void sgl_matrix_mode_projection(void);
void sgl_matrix_mode_modelview(void);
void sgl_load_identity(void);
void sgl_ortho(float left, float right, float bottom, float top, float znear, float zfar);
// Scissor for what follows on the current layer; sgl_draw_layer starts each layer unclipped.
void sgl_scissor_rect(int x, int y, int width, int height, bool origin_top_left);
void sgl_enable_texture(void);
void sgl_disable_texture(void);
// View and sampler of later textured primitives; 0 selects sgl's white texture and its
// default (nearest, clamp) sampler.
void sgl_texture(sg_view view, sg_sampler sampler);

// ---- Primitives. Between begin and end, vertices are recorded with the current matrices
// folded in at end. Colours are packed u32: R in the lowest byte, A in the highest.
void sgl_begin_triangles(void);
void sgl_begin_quads(void);  // 4 vertices per quad, corners in order
void sgl_begin_lines(void);
void sgl_c1i(uint32_t rgba);
void sgl_c4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_t2f(float u, float v);
void sgl_v2f(float x, float y);  // with the current colour and texture coordinate
void sgl_v2f_c1i(float x, float y, uint32_t rgba);
void sgl_v2f_c4b(float x, float y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_v2f_t2f_c1i(float x, float y, float u, float v, uint32_t rgba);
void sgl_end(void);

// ---- Drawing: inside a sg pass, draws everything recorded on `layer` this frame in order.
// The frame's vertices are uploaded at the first call of the frame.
void sgl_draw_layer(int layer);
// Vertices and commands recorded this frame (for tests and statistics).
int sgl_num_vertices(void);
int sgl_num_commands(void);
// A digest of everything recorded this frame (vertices, matrices, commands): equal digests of
// two frames mean they draw the same.
uint64_t sgl_frame_digest(void);
