// sg: the GPU layer over OpenGL 3.3 core. Owns every GL object the program makes (buffers,
// images, texture views, samplers, shaders, pipelines) behind typed handles, and the one render
// pass of a frame. Shaders are GLSL 330; coordinates of scissor rectangles have their origin at
// the top left. Descriptor structs are zero-initialised: zero is the default of every member.
// Threads: the thread whose GL context is current (the UI thread).
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- Capacities. Slots of one draw call, and the pool sizes used when sg_desc leaves them 0.
enum {
    SG_MAX_VERTEX_BUFFERS = 4,
    SG_MAX_VERTEX_ATTRS = 16,
    SG_MAX_UNIFORM_BLOCKS = 4,
    SG_MAX_TEXTURES = 4,          // texture + sampler pairs per shader
    SG_MAX_UNIFORM_BLOCK_BYTES = 256,
    SG_DEFAULT_BUFFER_POOL = 128,
    SG_DEFAULT_IMAGE_POOL = 512,  // the UI's icon registry alone can hold 256 images
    SG_DEFAULT_VIEW_POOL = 512,
    SG_DEFAULT_SAMPLER_POOL = 256,
    SG_DEFAULT_SHADER_POOL = 32,
    SG_DEFAULT_PIPELINE_POOL = 64,
};

// ---- Handles: id 0 is none. An id names one object of one set-up; after sg_shutdown and a
// new sg_setup, no old id is valid again.
struct sg_buffer { uint32_t id; };
struct sg_image { uint32_t id; };
struct sg_view { uint32_t id; };     // a texture view of an image: what shaders sample
struct sg_sampler { uint32_t id; };
struct sg_shader { uint32_t id; };
struct sg_pipeline { uint32_t id; };

enum sg_resource_state {
    SG_RESOURCESTATE_INVALID = 0,  // id 0, destroyed, or from an earlier set-up
    SG_RESOURCESTATE_VALID,
};

struct sg_range {
    const void* ptr;
    size_t size;
};

struct sg_color {
    float r, g, b, a;
};

// ---- Set-up ----------------------------------------------------------------------------
struct sg_environment {
    int sample_count;  // 0 → 1
};

struct sg_desc {
    int buffer_pool_size, image_pool_size, view_pool_size;
    int sampler_pool_size, shader_pool_size, pipeline_pool_size;
    sg_environment environment;
    // One line per diagnostic (failed creation, shader log). NULL writes to standard error.
    void (*logger)(const char* message);
};

// sg_setup needs a current GL 3.3 core context; it remembers that context. sg_shutdown
// deletes every live object when that context is still current; when the context is gone
// (a lost device) it only forgets them, since they went with it.
void sg_setup(const sg_desc* desc);
void sg_shutdown(void);
bool sg_isvalid(void);
// Frames committed since sg_setup; the immediate-mode layer uses it to rewind per frame.
uint64_t sg_frame_index(void);
// Counts every change of what a draw could sample: images and buffers made, destroyed or
// updated. Equal counts at two moments mean no resource changed in between.
uint64_t sg_resource_version(void);

// A fast non-cryptographic digest of `n` bytes continuing `h`, for telling whether a frame's
// recorded contents equal the last one's.
inline uint64_t sg_digest(uint64_t h, const void* p, size_t n)
{
    const unsigned char* b = (const unsigned char*)p;
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, b + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 31;
    }
    for (; i < n; i++) h = (h ^ b[i]) * k;
    return (h ^ n) * k;
}

// ---- Buffers. Immutable buffers take their contents at creation; dynamic and stream buffers
// are created empty and replaced by sg_update_buffer, at most once per frame.
enum sg_usage {
    SG_USAGE_DEFAULT = 0,  // immutable
    SG_USAGE_IMMUTABLE,
    SG_USAGE_DYNAMIC,
    SG_USAGE_STREAM,
};

enum sg_buffer_type {
    SG_BUFFERTYPE_DEFAULT = 0,  // vertex buffer
    SG_BUFFERTYPE_VERTEXBUFFER,
    SG_BUFFERTYPE_INDEXBUFFER,
};

struct sg_buffer_desc {
    size_t size;  // 0 → data.size
    sg_buffer_type type;
    sg_usage usage;
    sg_range data;  // required for immutable buffers
    const char* label;
};

sg_buffer sg_make_buffer(const sg_buffer_desc* desc);
void sg_destroy_buffer(sg_buffer buf);  // 0 and stale ids are ignored
// Replaces the first data.size bytes; the bytes past them keep their contents. Fatal: an immutable buffer, data larger than the
// buffer, or a second update in the same frame.
void sg_update_buffer(sg_buffer buf, const sg_range* data);
sg_resource_state sg_query_buffer_state(sg_buffer buf);

// ---- Images. One mip level. Immutable images take their pixels at creation (rows top to
// bottom); dynamic and stream images are created empty and replaced whole by sg_update_image,
// at most once per frame. A render target (RGBA8 or R8) is created empty and drawn into by a
// pass that names it as its attachment; row 0 is the bottom row of that pass.
enum sg_pixel_format {
    SG_PIXELFORMAT_DEFAULT = 0,  // RGBA8
    SG_PIXELFORMAT_RGBA8,
    SG_PIXELFORMAT_R8,
    SG_PIXELFORMAT_RGBA16SI,  // four signed 16-bit integers, sampled as isampler2D
};

struct sg_image_desc {
    int width, height;
    sg_pixel_format pixel_format;
    sg_usage usage;
    int num_mipmaps;  // 0 or 1
    sg_range data;    // width × height × bytes per pixel, for immutable images
    bool render_target;
    const char* label;
};

sg_image sg_make_image(const sg_image_desc* desc);
void sg_destroy_image(sg_image img);
void sg_update_image(sg_image img, const sg_range* data);
sg_resource_state sg_query_image_state(sg_image img);
// Whether shaders can sample the format on this device.
bool sg_query_pixelformat_sampleable(sg_pixel_format fmt);
int sg_pixelformat_bytes(sg_pixel_format fmt);

// ---- Texture views. A view names an image for sampling; destroy views before their image.
struct sg_view_desc {
    sg_image image;
    const char* label;
};

sg_view sg_make_view(const sg_view_desc* desc);
void sg_destroy_view(sg_view view);
sg_resource_state sg_query_view_state(sg_view view);

// ---- Samplers.
enum sg_filter {
    SG_FILTER_DEFAULT = 0,  // nearest
    SG_FILTER_NEAREST,
    SG_FILTER_LINEAR,
};

enum sg_wrap {
    SG_WRAP_DEFAULT = 0,  // repeat
    SG_WRAP_REPEAT,
    SG_WRAP_CLAMP_TO_EDGE,
    SG_WRAP_MIRRORED_REPEAT,
};

struct sg_sampler_desc {
    sg_filter min_filter, mag_filter;
    sg_wrap wrap_u, wrap_v;
    const char* label;
};

sg_sampler sg_make_sampler(const sg_sampler_desc* desc);
void sg_destroy_sampler(sg_sampler smp);
sg_resource_state sg_query_sampler_state(sg_sampler smp);

// ---- Shaders. Vertex attribute slot i is bound to the GLSL input attrs[i].name. A uniform
// block is one GLSL uniform array of vec4 (size a multiple of 16 bytes). Texture slot i is a
// combined GLSL sampler uniform, fed by bindings.views[i] and bindings.samplers[i].
enum sg_shader_stage {
    SG_SHADERSTAGE_NONE = 0,  // slot unused
    SG_SHADERSTAGE_VERTEX,
    SG_SHADERSTAGE_FRAGMENT,
};

struct sg_shader_attr_desc {
    const char* name;
};

struct sg_shader_uniform_block_desc {
    sg_shader_stage stage;
    size_t size;
    const char* name;  // the vec4 array
};

struct sg_shader_texture_desc {
    sg_shader_stage stage;
    const char* name;  // sampler2D / isampler2D uniform
};

struct sg_shader_desc {
    const char* vertex_source;    // GLSL 330
    const char* fragment_source;  // GLSL 330, one output
    sg_shader_attr_desc attrs[SG_MAX_VERTEX_ATTRS];
    sg_shader_uniform_block_desc uniform_blocks[SG_MAX_UNIFORM_BLOCKS];
    sg_shader_texture_desc textures[SG_MAX_TEXTURES];
    const char* label;
};

sg_shader sg_make_shader(const sg_shader_desc* desc);  // compile or link errors are logged
void sg_destroy_shader(sg_shader shd);
sg_resource_state sg_query_shader_state(sg_shader shd);

// ---- Pipelines.
enum sg_vertex_format {
    SG_VERTEXFORMAT_INVALID = 0,
    SG_VERTEXFORMAT_FLOAT,
    SG_VERTEXFORMAT_FLOAT2,
    SG_VERTEXFORMAT_FLOAT3,
    SG_VERTEXFORMAT_FLOAT4,
    SG_VERTEXFORMAT_UBYTE4N,  // four normalised unsigned bytes → vec4
    SG_VERTEXFORMAT_UINT,     // one u32 → uint (integer attribute)
};

enum sg_vertex_step {
    SG_VERTEXSTEP_DEFAULT = 0,  // per vertex
    SG_VERTEXSTEP_PER_VERTEX,
    SG_VERTEXSTEP_PER_INSTANCE,
};

struct sg_vertex_buffer_layout_state {
    int stride;  // bytes; required for every buffer slot in use
    sg_vertex_step step_func;
};

struct sg_vertex_attr_state {
    int buffer_index;
    int offset;
    sg_vertex_format format;  // INVALID: slot unused
};

struct sg_vertex_layout_state {
    sg_vertex_buffer_layout_state buffers[SG_MAX_VERTEX_BUFFERS];
    sg_vertex_attr_state attrs[SG_MAX_VERTEX_ATTRS];
};

enum sg_primitive_type {
    SG_PRIMITIVETYPE_DEFAULT = 0,  // triangles
    SG_PRIMITIVETYPE_TRIANGLES,
    SG_PRIMITIVETYPE_LINES,
    SG_PRIMITIVETYPE_POINTS,
    SG_PRIMITIVETYPE_TRIANGLE_STRIP,
};

enum sg_index_type {
    SG_INDEXTYPE_DEFAULT = 0,  // none
    SG_INDEXTYPE_NONE,
    SG_INDEXTYPE_UINT16,
    SG_INDEXTYPE_UINT32,
};

enum sg_compare_func {
    SG_COMPAREFUNC_DEFAULT = 0,  // always
    SG_COMPAREFUNC_ALWAYS,
    SG_COMPAREFUNC_NEVER,
    SG_COMPAREFUNC_LESS,
    SG_COMPAREFUNC_LESS_EQUAL,
    SG_COMPAREFUNC_EQUAL,
    SG_COMPAREFUNC_GREATER_EQUAL,
    SG_COMPAREFUNC_GREATER,
    SG_COMPAREFUNC_NOT_EQUAL,
};

enum sg_blend_factor {
    SG_BLENDFACTOR_DEFAULT = 0,  // one for source factors, zero for destination factors
    SG_BLENDFACTOR_ZERO,
    SG_BLENDFACTOR_ONE,
    SG_BLENDFACTOR_SRC_ALPHA,
    SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
    SG_BLENDFACTOR_DST_ALPHA,
    SG_BLENDFACTOR_ONE_MINUS_DST_ALPHA,
    SG_BLENDFACTOR_SRC_COLOR,
    SG_BLENDFACTOR_ONE_MINUS_SRC_COLOR,
};

enum sg_blend_op {
    SG_BLENDOP_DEFAULT = 0,  // add
    SG_BLENDOP_ADD,
    SG_BLENDOP_SUBTRACT,
    SG_BLENDOP_REVERSE_SUBTRACT,
};

enum sg_color_mask {
    SG_COLORMASK_DEFAULT = 0,  // RGBA
    SG_COLORMASK_R = 1,
    SG_COLORMASK_G = 2,
    SG_COLORMASK_B = 4,
    SG_COLORMASK_A = 8,
    SG_COLORMASK_RGBA = 15,
    SG_COLORMASK_NONE = 16,
};

struct sg_blend_state {
    bool enabled;
    sg_blend_factor src_factor_rgb, dst_factor_rgb;
    sg_blend_op op_rgb;
    sg_blend_factor src_factor_alpha, dst_factor_alpha;
    sg_blend_op op_alpha;
};

struct sg_color_target_state {
    int write_mask;  // sg_color_mask bits
    sg_blend_state blend;
};

struct sg_depth_state {
    sg_compare_func compare;
    bool write_enabled;
};

struct sg_pipeline_desc {
    sg_shader shader;
    sg_vertex_layout_state layout;
    sg_primitive_type primitive_type;
    sg_index_type index_type;
    sg_depth_state depth;
    sg_color_target_state color;  // the one colour target
    int sample_count;             // 0 → the environment's
    const char* label;
};

sg_pipeline sg_make_pipeline(const sg_pipeline_desc* desc);
void sg_destroy_pipeline(sg_pipeline pip);
sg_resource_state sg_query_pipeline_state(sg_pipeline pip);

// ---- Passes. One pass at a time, into the swapchain that sglue reports (the window, or an
// offscreen target), or into a render-target image. Depth and stencil are cleared with the
// colour.
enum sg_load_action {
    SG_LOADACTION_DEFAULT = 0,  // clear
    SG_LOADACTION_CLEAR,
    SG_LOADACTION_LOAD,
};

struct sg_pass_action {
    struct {
        sg_load_action load_action;
        sg_color clear_value;
    } color;
    struct {
        sg_load_action load_action;
        float clear_value;  // 0 → 1.0
    } depth;
};

struct sg_swapchain {
    int width, height;        // pixels
    int sample_count;
    uint32_t gl_framebuffer;  // 0: the window's own framebuffer
};

struct sg_pass {
    sg_pass_action action;
    sg_swapchain swapchain;
    sg_image attachment;  // a render-target image instead of the swapchain (its size, no depth)
    const char* label;
};

// ---- Drawing inside a pass.
struct sg_bindings {
    sg_buffer vertex_buffers[SG_MAX_VERTEX_BUFFERS];
    int vertex_buffer_offsets[SG_MAX_VERTEX_BUFFERS];  // bytes
    sg_buffer index_buffer;
    int index_buffer_offset;
    sg_view views[SG_MAX_TEXTURES];
    sg_sampler samplers[SG_MAX_TEXTURES];
};

void sg_begin_pass(const sg_pass* pass);
void sg_apply_viewport(int x, int y, int width, int height, bool origin_top_left);
void sg_apply_scissor_rect(int x, int y, int width, int height, bool origin_top_left);
void sg_apply_pipeline(sg_pipeline pip);
// Binds buffers at their offsets and the views with their samplers to the current pipeline.
void sg_apply_bindings(const sg_bindings* bindings);
// data.size must equal the size the shader declared for the block.
void sg_apply_uniforms(int ub_slot, const sg_range* data);
// Draws num_elements indices (or vertices) from base_element, num_instances times.
void sg_draw(int base_element, int num_elements, int num_instances);
void sg_end_pass(void);
// Ends the frame: the per-frame update limits start again.
void sg_commit(void);

// Pass size of the current (or last) pass, for callers that build projections.
int sg_pass_width(void);
int sg_pass_height(void);

// ---- Tracing, for tools that draw a frame's commands again another way (benchmarks). While
// hooks are set, each call below reports itself to its hook after sg carried it out, the make
// calls with the object made; a slot may be NULL. The hooks outlive sg_shutdown and sg_setup.
// NULL stops the tracing.
struct sg_trace_hooks {
    void (*make_shader)(const sg_shader_desc* desc, sg_shader made);
    void (*make_pipeline)(const sg_pipeline_desc* desc, sg_pipeline made);
    void (*update_buffer)(sg_buffer buf, const sg_range* data);
    void (*begin_pass)(const sg_pass* pass);
    void (*apply_viewport)(int x, int y, int width, int height, bool origin_top_left);
    void (*apply_scissor_rect)(int x, int y, int width, int height, bool origin_top_left);
    void (*apply_pipeline)(sg_pipeline pip);
    void (*apply_bindings)(const sg_bindings* bindings);
    void (*apply_uniforms)(int ub_slot, const sg_range* data);
    void (*draw)(int base_element, int num_elements, int num_instances);
    void (*end_pass)(void);
    void (*commit)(void);
};
void sg_set_trace_hooks(const sg_trace_hooks* hooks);
