/*
 * Implements a small rendering API on top of OpenGL for whichever SDL context is current at
 * sg_setup. Objects live in fixed-size pools and callers hold integer handles, which are looked up
 * again at each use, so a stale handle is noticed instead of reaching another object. State is
 * held in one static record, so a second sg_setup needs an sg_shutdown before it. A maker returns
 * handle 0 after a full pool or a GL error, while a broken precondition goes to OS_CHECK. Drawing
 * runs in a fixed order: begin a pass, apply a pipeline, then its bindings and uniforms, draw, end
 * the pass, and sg_commit closes the frame.
 */
#include "platform/gpu/sg.h"

#include "platform/os/os_crash.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(sg, "app/platform/gpu/sg.cpp")

// Handle ids: the low 16 bits are the slot index + 1, the high 16 bits a process-wide
// generation, so that an id from a destroyed object or an earlier set-up names nothing.
enum { SG__INDEX_BITS = 16, SG__INDEX_MASK = 0xFFFF, SG__LOG_BYTES = 1024 };

// An id of 0 marks a slot as free in this and the other slot types, so destroying an object ends
// with clearing its id.
struct SgBufferSlot {
    uint32_t id;
    GLuint gl;
    // Only recorded for the check in sg_apply_bindings that an index buffer really is one; uploads
    // go through the copy target whatever this says.
    GLenum target;
    // Capacity in bytes, fixed at creation. An update may be smaller but not larger.
    size_t size;
    sg_usage usage;
    uint64_t updated_frame;  // frame index + 1 of the last update, 0 = never
};

// A non-zero fbo is also the test sg_begin_pass uses to decide whether the image can be drawn
// into.
struct SgImageSlot {
    uint32_t id;
    GLuint gl;
    GLuint fbo;  // render targets only
    int width, height;
    // Stored with the default already resolved to RGBA8.
    sg_pixel_format format;
    sg_usage usage;
    uint64_t updated_frame;
};

// Holds the image's handle and not a pointer or GL name. Destroying the image leaves the view
// valid, but binding that view then fails at the image lookup.
struct SgViewSlot {
    uint32_t id;
    sg_image image;
};

struct SgSamplerSlot {
    uint32_t id;
    GLuint gl;
};

// Keeps what the link step found out, so that applying uniforms and textures needs no lookup by
// name.
struct SgShaderSlot {
    uint32_t id;
    GLuint program;
    // -1 when the block is not declared or the linked program has no such uniform.
    GLint ub_location[SG_MAX_UNIFORM_BLOCKS];
    // Declared size in bytes, 0 for an undeclared block; sg_apply_uniforms demands exactly this
    // size.
    size_t ub_size[SG_MAX_UNIFORM_BLOCKS];
    bool texture_used[SG_MAX_TEXTURES];
};

// A pipeline owns no GL object. It is a record of state that sg_apply_pipeline and
// sg_apply_bindings replay into the context.
struct SgPipelineSlot {
    uint32_t id;
    sg_shader shader;
    sg_vertex_layout_state layout;
    GLenum primitive;
    sg_index_type index_type;
    sg_depth_state depth;
    sg_color_target_state color;
};

// The array is allocated once and does not grow, so a slot pointer from a lookup stays usable
// until sg_shutdown frees the pool.
template <typename T>
struct SgPool {
    T* slots;
    int size;
};

// Zeroed by both sg_setup and sg_shutdown. Whatever must outlive a set-up, such as the generation
// counter and the trace hooks, has to stay outside this record.
static struct {
    bool valid;
    SDL_GLContext context;  // the context the objects live in
    sg_desc desc;
    // The single vertex array shared by all pipelines. Its attribute state carries over from one
    // sg_apply_bindings to the next.
    GLuint vao;
    SgPool<SgBufferSlot> buffers;
    SgPool<SgImageSlot> images;
    SgPool<SgViewSlot> views;
    SgPool<SgSamplerSlot> samplers;
    SgPool<SgShaderSlot> shaders;
    SgPool<SgPipelineSlot> pipelines;
    uint64_t frame_index;
    // Goes up when a buffer is updated, when an image is made, updated or destroyed, and when a
    // pass opens on an image. Comparing two readings tells whether any of these happened in
    // between.
    uint64_t resource_version;
    bool in_pass;
    int pass_width, pass_height;
    // Handle of the applied pipeline, 0 for none. Passes begin and end with 0, so a pipeline does
    // not carry over from one pass to the next.
    uint32_t current_pipeline;
    // Byte offset from the last indexed bindings. GL takes it with the draw call and not with the
    // buffer, so it waits here for sg_draw.
    uint32_t index_buffer_offset;
} s_sg;

// Survives sg_shutdown on purpose: handles of an earlier set-up must stay invalid.
static uint32_t s_sg_generation;

// Set by sg_set_trace_hooks; kept across set-ups, so that a tracer sees the objects remade
// after a lost device too.
static sg_trace_hooks s_sg_trace;
static bool s_sg_tracing;

// Copies the table, so the caller's struct need not outlive the call. NULL switches tracing off.
void sg_set_trace_hooks(const sg_trace_hooks* hooks)
{
    s_sg_tracing = hooks != nullptr;
    s_sg_trace = hooks ? *hooks : sg_trace_hooks{};
}

// A hook left NULL is skipped on its own, and the arguments are not evaluated unless a hook is
// called. The do/while makes the macro one statement, so it can stand in an unbraced if.
#define SG__TRACE(slot, ...)                                     \
    do {                                                         \
        if (s_sg_tracing && s_sg_trace.slot) s_sg_trace.slot(__VA_ARGS__); \
    } while (0)

// ---- Helpers -----------------------------------------------------------------------------

static void sg__log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, cutting text beyond 1023 characters. Line breaks become spaces so
// that a multi-line driver log arrives as one line, at the logger from sg_desc or else on stderr.
static void sg__log(const char* fmt, ...)
{
    char line[SG__LOG_BYTES];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    for (char* p = line; *p; p++) {
        if (*p == '\n' || *p == '\r') *p = ' ';
    }
    if (s_sg.desc.logger) s_sg.desc.logger(line);
    else fprintf(stderr, "%s\n", line);
}

static const char* sg__label(const char* label) { return label ? label : "(no label)"; }

// Takes the fallback when the size is zero or negative. The limit follows from the handle layout:
// index + 1 must fit in 16 bits, so with 65535 slots the last index, 65534, is stored as 0xFFFF.
// The zeroed memory makes each slot start out free.
template <typename T>
static void sg__pool_init(SgPool<T>* pool, int size, int fallback)
{
    pool->size = size > 0 ? size : fallback;
    OS_CHECK(sg_fatal, pool->size <= SG__INDEX_MASK, "sg_setup: pool size above 65535");
    pool->slots = (T*)calloc((size_t)pool->size, sizeof(T));
    OS_CHECK(sg_fatal, pool->slots, "sg_setup: pool allocation failed");
}

template <typename T>
static void sg__pool_free(SgPool<T>* pool)
{
    free(pool->slots);
    pool->slots = nullptr;
    pool->size = 0;
}

// A free slot with a fresh id, or NULL when the pool is full (logged).
template <typename T>
static T* sg__pool_alloc(SgPool<T>* pool, const char* what, const char* label)
{
    for (int i = 0; i < pool->size; i++) {
        if (pool->slots[i].id == 0) {
            // One counter serves all pools and runs from 1 to 65535 before starting again at 1.
            // For example, generation 3 in slot index 4 gives the id 0x00030005.
            s_sg_generation = (s_sg_generation + 1) & SG__INDEX_MASK;
            if (s_sg_generation == 0) s_sg_generation = 1;
            // Clears what the last occupant left. An old updated_frame would otherwise refuse the
            // first update of a new object made in the same frame, and an old fbo would make a
            // plain image look like a render target.
            memset(&pool->slots[i], 0, sizeof(T));
            pool->slots[i].id = (s_sg_generation << SG__INDEX_BITS) | (uint32_t)(i + 1);
            return &pool->slots[i];
        }
    }
    sg__log("sg: %s pool full, cannot make '%s'", what, sg__label(label));
    return nullptr;
}

// Finds the slot by the low half of the id, then compares the whole id. 0x00030005 leads to index
// 4; if that slot has since been reused at generation 9 it holds 0x00090005, and the old handle
// yields NULL.
template <typename T>
static T* sg__pool_lookup(SgPool<T>* pool, uint32_t id)
{
    // The test on slots covers calls made before sg_setup or after sg_shutdown, when the pool has
    // no array.
    if (id == 0 || !pool->slots) return nullptr;
    // Low bits of 0 wrap around to 0xFFFFFFFF here, which the range check below rejects.
    uint32_t index = (id & SG__INDEX_MASK) - 1;
    if (index >= (uint32_t)pool->size) return nullptr;
    T* slot = &pool->slots[index];
    return slot->id == id ? slot : nullptr;
}

// Objects may be deleted only in the context that made them; after a lost context they are
// simply gone.
static bool sg__context_alive(void)
{
    // Compares with the current context, so a live context that is not current on this thread also
    // counts as not alive, and its objects are then not deleted.
    return s_sg.context && SDL_GL_GetCurrentContext() == s_sg.context;
}

// GL keeps an error until it is read, so this covers the calls since the last check and not just
// the maker's own.
static bool sg__gl_ok(const char* what, const char* label)
{
    GLenum err = glGetError();
    if (err == GL_NO_ERROR) return true;
    // More than one error flag may be set. Reading them until none is left keeps a later check
    // from blaming the wrong object.
    while (glGetError() != GL_NO_ERROR) {}
    sg__log("sg: %s '%s' failed with GL error 0x%04X", what, sg__label(label), (unsigned)err);
    return false;
}

// A zeroed description therefore asks for an immutable object, which must come with its data.
static sg_usage sg__usage(sg_usage u) { return u == SG_USAGE_DEFAULT ? SG_USAGE_IMMUTABLE : u; }

static GLenum sg__gl_usage(sg_usage u)
{
    switch (sg__usage(u)) {
    case SG_USAGE_DYNAMIC: return GL_DYNAMIC_DRAW;
    case SG_USAGE_STREAM: return GL_STREAM_DRAW;
    default: return GL_STATIC_DRAW;
    }
}

// The three values that glTexImage2D and glTexSubImage2D need to agree on; taking them from one
// table keeps creation and updates consistent.
struct SgGlFormat {
    GLint internal;
    GLenum format;
    GLenum type;
};

static sg_pixel_format sg__format(sg_pixel_format f) { return f == SG_PIXELFORMAT_DEFAULT ? SG_PIXELFORMAT_RGBA8 : f; }

static SgGlFormat sg__gl_format(sg_pixel_format f)
{
    switch (sg__format(f)) {
    case SG_PIXELFORMAT_R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    // An integer internal format must be paired with an _INTEGER transfer format, or GL rejects
    // the upload. The shader then reads whole numbers, through an integer sampler.
    case SG_PIXELFORMAT_RGBA16SI: return {GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT};
    default: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    }
}

// ---- Set-up ------------------------------------------------------------------------------

void sg_setup(const sg_desc* desc)
{
    OS_CHECK(sg_fatal, desc, "sg_setup: desc NULL");
    OS_CHECK(sg_fatal, !s_sg.valid, "sg_setup: already set up");
    SDL_GLContext context = SDL_GL_GetCurrentContext();
    OS_CHECK(sg_fatal, context, "sg_setup: no current GL context");
    // Restarts the frame index and resource version at 0. The generation lives outside, so ids
    // keep moving on.
    memset(&s_sg, 0, sizeof s_sg);
    s_sg.desc = *desc;
    if (s_sg.desc.environment.sample_count <= 0) s_sg.desc.environment.sample_count = 1;
    s_sg.context = context;
    // Each pool size in desc may be left at 0 to get the default for that pool.
    sg__pool_init(&s_sg.buffers, desc->buffer_pool_size, SG_DEFAULT_BUFFER_POOL);
    sg__pool_init(&s_sg.images, desc->image_pool_size, SG_DEFAULT_IMAGE_POOL);
    sg__pool_init(&s_sg.views, desc->view_pool_size, SG_DEFAULT_VIEW_POOL);
    sg__pool_init(&s_sg.samplers, desc->sampler_pool_size, SG_DEFAULT_SAMPLER_POOL);
    sg__pool_init(&s_sg.shaders, desc->shader_pool_size, SG_DEFAULT_SHADER_POOL);
    sg__pool_init(&s_sg.pipelines, desc->pipeline_pool_size, SG_DEFAULT_PIPELINE_POOL);
    // Drops errors left by whoever used the context before, which the first sg__gl_ok would
    // otherwise report as a failure of the object being made.
    while (glGetError() != GL_NO_ERROR) {}
    // A core context draws nothing without a bound vertex array object.
    glGenVertexArrays(1, &s_sg.vao);
    glBindVertexArray(s_sg.vao);
    // Pixel rows are passed without padding. With GL's default alignment of 4, an R8 image 5
    // pixels wide would be read at 8 bytes a row, skewing the picture and running past the end of
    // the data.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    s_sg.valid = true;
}

// Releases the GL objects if their context is still current, and the pools either way. After a
// lost context this is the way back to a state in which sg_setup can be called again.
void sg_shutdown(void)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_shutdown: not set up");
    if (sg__context_alive()) {
        // Pipelines, like views, have nothing to delete in GL.
        for (int i = 0; i < s_sg.pipelines.size; i++) s_sg.pipelines.slots[i].id = 0;
        for (int i = 0; i < s_sg.shaders.size; i++) {
            if (s_sg.shaders.slots[i].id) glDeleteProgram(s_sg.shaders.slots[i].program);
        }
        for (int i = 0; i < s_sg.samplers.size; i++) {
            if (s_sg.samplers.slots[i].id) glDeleteSamplers(1, &s_sg.samplers.slots[i].gl);
        }
        for (int i = 0; i < s_sg.images.size; i++) {
            if (!s_sg.images.slots[i].id) continue;
            if (s_sg.images.slots[i].fbo) glDeleteFramebuffers(1, &s_sg.images.slots[i].fbo);
            glDeleteTextures(1, &s_sg.images.slots[i].gl);
        }
        for (int i = 0; i < s_sg.buffers.size; i++) {
            if (s_sg.buffers.slots[i].id) glDeleteBuffers(1, &s_sg.buffers.slots[i].gl);
        }
        glBindVertexArray(0);
        glDeleteVertexArrays(1, &s_sg.vao);
    }
    sg__pool_free(&s_sg.buffers);
    sg__pool_free(&s_sg.images);
    sg__pool_free(&s_sg.views);
    sg__pool_free(&s_sg.samplers);
    sg__pool_free(&s_sg.shaders);
    sg__pool_free(&s_sg.pipelines);
    // Also clears valid, so the makers refuse to work until the next sg_setup.
    memset(&s_sg, 0, sizeof s_sg);
}

bool sg_isvalid(void) { return s_sg.valid; }
// The number of sg_commit calls since set-up.
uint64_t sg_frame_index(void) { return s_sg.frame_index; }
uint64_t sg_resource_version(void) { return s_sg.resource_version; }

// ---- Buffers -----------------------------------------------------------------------------

sg_buffer sg_make_buffer(const sg_buffer_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_buffer: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_buffer: desc NULL");
    // Size may be left at 0 when data is given: 64 bytes of data then make a 64-byte buffer. A
    // dynamic buffer can instead name a size, such as 4096, and pass no data.
    size_t size = desc->size ? desc->size : desc->data.size;
    sg_usage usage = sg__usage(desc->usage);
    OS_CHECK(sg_fatal, size > 0, "sg_make_buffer: size 0");
    // This is an immutable buffer's one chance to be filled, since sg_update_buffer refuses it
    // later.
    OS_CHECK(sg_fatal, usage != SG_USAGE_IMMUTABLE || (desc->data.ptr && desc->data.size == size),
             "sg_make_buffer: immutable buffer needs data of its size");
    SgBufferSlot* slot = sg__pool_alloc(&s_sg.buffers, "buffer", desc->label);
    if (!slot) return {0};
    slot->target = desc->type == SG_BUFFERTYPE_INDEXBUFFER ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
    slot->size = size;
    slot->usage = usage;
    glGenBuffers(1, &slot->gl);
    // Index buffers are bound through the vertex array; bind on the copy target so that
    // creating one never changes the draw state.
    glBindBuffer(GL_COPY_WRITE_BUFFER, slot->gl);
    // Data is uploaded for immutable buffers only. Dynamic and stream buffers get an unfilled
    // store, whose contents are undefined until sg_update_buffer writes them.
    glBufferData(GL_COPY_WRITE_BUFFER, (GLsizeiptr)size, usage == SG_USAGE_IMMUTABLE ? desc->data.ptr : nullptr,
                 sg__gl_usage(usage));
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    if (!sg__gl_ok("sg_make_buffer", desc->label)) {
        // Clearing the id hands the slot back to the pool, so a failed creation uses up a
        // generation number but no slot.
        glDeleteBuffers(1, &slot->gl);
        slot->id = 0;
        return {0};
    }
    return {slot->id};
}

// A handle that names nothing is ignored, so destroying the same buffer twice has no further
// effect.
void sg_destroy_buffer(sg_buffer buf)
{
    SgBufferSlot* slot = sg__pool_lookup(&s_sg.buffers, buf.id);
    if (!slot) return;
    if (sg__context_alive()) glDeleteBuffers(1, &slot->gl);
    slot->id = 0;
}

// Overwrites the buffer from its start, at most once per frame. Data for several draws has to be
// gathered into one call and told apart with vertex_buffer_offsets or index_buffer_offset.
void sg_update_buffer(sg_buffer buf, const sg_range* data)
{
    SgBufferSlot* slot = sg__pool_lookup(&s_sg.buffers, buf.id);
    OS_CHECK(sg_fatal, slot, "sg_update_buffer: invalid buffer");
    OS_CHECK(sg_fatal, data && data->ptr && data->size > 0, "sg_update_buffer: no data");
    OS_CHECK(sg_fatal, slot->usage != SG_USAGE_IMMUTABLE, "sg_update_buffer: buffer is immutable");
    OS_CHECK(sg_fatal, data->size <= slot->size, "sg_update_buffer: data larger than the buffer");
    // The stored value is the frame index plus 1, so that the zero of a fresh slot cannot match
    // frame 0. In frame 0 the first update stores 1, a second one finds 1 and is refused, and
    // after sg_commit the comparison is with 2.
    OS_CHECK(sg_fatal, slot->updated_frame != s_sg.frame_index + 1, "sg_update_buffer: second update in one frame");
    slot->updated_frame = s_sg.frame_index + 1;
    s_sg.resource_version++;
    glBindBuffer(GL_COPY_WRITE_BUFFER, slot->gl);
    // Only the used range is written; the store keeps the size sg_make_buffer gave it.
    // Giving it a new store here (orphaning) would make a software driver allocate and clear the
    // whole store every frame, megabytes for the cell instances, to upload a few kilobytes.
    // With one update a frame, the draws that read the old bytes are a frame behind.
    glBufferSubData(GL_COPY_WRITE_BUFFER, 0, (GLsizeiptr)data->size, data->ptr);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    SG__TRACE(update_buffer, buf, data);
}

sg_resource_state sg_query_buffer_state(sg_buffer buf)
{
    return sg__pool_lookup(&s_sg.buffers, buf.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Images ------------------------------------------------------------------------------

int sg_pixelformat_bytes(sg_pixel_format fmt)
{
    switch (sg__format(fmt)) {
    case SG_PIXELFORMAT_R8: return 1;
    // Four channels of two bytes.
    case SG_PIXELFORMAT_RGBA16SI: return 8;
    default: return 4;
    }
}

// Every format here is required to be sampleable by OpenGL 3.3 core.
bool sg_query_pixelformat_sampleable(sg_pixel_format fmt)
{
    switch (sg__format(fmt)) {
    case SG_PIXELFORMAT_RGBA8:
    case SG_PIXELFORMAT_R8:
    // The answer is false until sg_setup has run, whatever the format.
    case SG_PIXELFORMAT_RGBA16SI: return s_sg.valid;
    default: return false;
    }
}

// Makes the texture and, for a render target, a framebuffer around it. The slot is taken first and
// given back if either step fails, so the caller gets a complete image or handle 0.
sg_image sg_make_image(const sg_image_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_image: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_image: desc NULL");
    OS_CHECK(sg_fatal, desc->width > 0 && desc->height > 0, "sg_make_image: size not positive");
    // Both 0 and 1 mean a single level.
    OS_CHECK(sg_fatal, desc->num_mipmaps <= 1, "sg_make_image: only one mip level");
    sg_usage usage = sg__usage(desc->usage);
    // Widened to size_t before multiplying, so a large image does not overflow int. A 1024 x 16
    // RGBA16SI image needs 1024 * 16 * 8 = 131072 bytes.
    size_t bytes = (size_t)desc->width * (size_t)desc->height * (size_t)sg_pixelformat_bytes(desc->pixel_format);
    OS_CHECK(sg_fatal, usage != SG_USAGE_IMMUTABLE || desc->render_target || (desc->data.ptr && desc->data.size == bytes),
             "sg_make_image: immutable image needs width * height * bytes per pixel of data");
    // sg_begin_pass clears with floating-point colours, which GL leaves undefined for integer
    // targets.
    OS_CHECK(sg_fatal, !desc->render_target || sg__format(desc->pixel_format) != SG_PIXELFORMAT_RGBA16SI,
             "sg_make_image: a render target is RGBA8 or R8");
    SgImageSlot* slot = sg__pool_alloc(&s_sg.images, "image", desc->label);
    if (!slot) return {0};
    s_sg.resource_version++;
    slot->width = desc->width;
    slot->height = desc->height;
    slot->format = sg__format(desc->pixel_format);
    slot->usage = usage;
    SgGlFormat f = sg__gl_format(slot->format);
    glGenTextures(1, &slot->gl);
    // Without this the bind would land on whichever unit sg_apply_bindings last made active. Unit
    // 0 ends up with no texture, so bindings applied before this call must be applied again before
    // drawing.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, slot->gl);
    // Limits the texture to level 0, the one level that is filled, so that absent mip levels
    // cannot make it incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // A null pointer reserves storage without filling it. Render targets and updatable images have
    // undefined contents until a pass or an update writes them.
    glTexImage2D(GL_TEXTURE_2D, 0, f.internal, desc->width, desc->height, 0, f.format, f.type,
                 usage == SG_USAGE_IMMUTABLE && !desc->render_target ? desc->data.ptr : nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    bool ok = sg__gl_ok("sg_make_image", desc->label);
    if (ok && desc->render_target) {
        glGenFramebuffers(1, &slot->fbo);
        // Framebuffer 0 is bound afterwards, not the previous one, so making a render target
        // belongs outside a pass.
        glBindFramebuffer(GL_FRAMEBUFFER, slot->fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, slot->gl, 0);
        ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The check stands left of the && so that it runs, and drains the error flags, even when
        // the framebuffer was already found incomplete.
        ok = sg__gl_ok("sg_make_image (render target)", desc->label) && ok;
        if (!ok) sg__log("sg: render target '%s' incomplete", sg__label(desc->label));
    }
    if (!ok) {
        if (slot->fbo) glDeleteFramebuffers(1, &slot->fbo);
        glDeleteTextures(1, &slot->gl);
        slot->id = 0;
        return {0};
    }
    return {slot->id};
}

// Views of the image are left alone; they stay valid as handles but can no longer be bound.
void sg_destroy_image(sg_image img)
{
    SgImageSlot* slot = sg__pool_lookup(&s_sg.images, img.id);
    if (!slot) return;
    if (sg__context_alive()) {
        if (slot->fbo) glDeleteFramebuffers(1, &slot->fbo);
        glDeleteTextures(1, &slot->gl);
    }
    s_sg.resource_version++;
    slot->id = 0;
}

// Replaces the whole image, once per frame at most; there is no partial upload. As in
// sg_make_image, texture unit 0 is left empty, so earlier bindings have to be applied again.
void sg_update_image(sg_image img, const sg_range* data)
{
    SgImageSlot* slot = sg__pool_lookup(&s_sg.images, img.id);
    OS_CHECK(sg_fatal, slot, "sg_update_image: invalid image");
    OS_CHECK(sg_fatal, slot->usage != SG_USAGE_IMMUTABLE, "sg_update_image: image is immutable");
    size_t bytes = (size_t)slot->width * (size_t)slot->height * (size_t)sg_pixelformat_bytes(slot->format);
    OS_CHECK(sg_fatal, data && data->ptr && data->size == bytes, "sg_update_image: data must cover the whole image");
    OS_CHECK(sg_fatal, slot->updated_frame != s_sg.frame_index + 1, "sg_update_image: second update in one frame");
    slot->updated_frame = s_sg.frame_index + 1;
    s_sg.resource_version++;
    SgGlFormat f = sg__gl_format(slot->format);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, slot->gl);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, slot->width, slot->height, f.format, f.type, data->ptr);
    glBindTexture(GL_TEXTURE_2D, 0);
}

sg_resource_state sg_query_image_state(sg_image img)
{
    return sg__pool_lookup(&s_sg.images, img.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Views ---------------------------------------------------------------------------------

sg_view sg_make_view(const sg_view_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_view: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_view: desc NULL");
    // A dead image is logged and answered with handle 0, unlike the NULL description above. Being
    // live now is not enough for later: sg_apply_bindings looks the image up again.
    if (!sg__pool_lookup(&s_sg.images, desc->image.id)) {
        sg__log("sg_make_view: '%s' names no live image", sg__label(desc->label));
        return {0};
    }
    SgViewSlot* slot = sg__pool_alloc(&s_sg.views, "view", desc->label);
    if (!slot) return {0};
    // Takes no ownership: destroying the view leaves the image as it is, and the other way round.
    slot->image = desc->image;
    return {slot->id};
}

void sg_destroy_view(sg_view view)
{
    SgViewSlot* slot = sg__pool_lookup(&s_sg.views, view.id);
    if (slot) slot->id = 0;
}

sg_resource_state sg_query_view_state(sg_view view)
{
    return sg__pool_lookup(&s_sg.views, view.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Samplers ----------------------------------------------------------------------------

static GLint sg__gl_filter(sg_filter f) { return f == SG_FILTER_LINEAR ? GL_LINEAR : GL_NEAREST; }

static GLint sg__gl_wrap(sg_wrap w)
{
    switch (w) {
    case SG_WRAP_CLAMP_TO_EDGE: return GL_CLAMP_TO_EDGE;
    case SG_WRAP_MIRRORED_REPEAT: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
    }
}

// A sampler object bound to a unit overrides the texture's own filter and wrap settings, which is
// why sg_make_image sets neither.
sg_sampler sg_make_sampler(const sg_sampler_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_sampler: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_sampler: desc NULL");
    SgSamplerSlot* slot = sg__pool_alloc(&s_sg.samplers, "sampler", desc->label);
    if (!slot) return {0};
    glGenSamplers(1, &slot->gl);
    glSamplerParameteri(slot->gl, GL_TEXTURE_MIN_FILTER, sg__gl_filter(desc->min_filter));
    glSamplerParameteri(slot->gl, GL_TEXTURE_MAG_FILTER, sg__gl_filter(desc->mag_filter));
    glSamplerParameteri(slot->gl, GL_TEXTURE_WRAP_S, sg__gl_wrap(desc->wrap_u));
    glSamplerParameteri(slot->gl, GL_TEXTURE_WRAP_T, sg__gl_wrap(desc->wrap_v));
    if (!sg__gl_ok("sg_make_sampler", desc->label)) {
        glDeleteSamplers(1, &slot->gl);
        slot->id = 0;
        return {0};
    }
    return {slot->id};
}

void sg_destroy_sampler(sg_sampler smp)
{
    SgSamplerSlot* slot = sg__pool_lookup(&s_sg.samplers, smp.id);
    if (!slot) return;
    if (sg__context_alive()) glDeleteSamplers(1, &slot->gl);
    slot->id = 0;
}

sg_resource_state sg_query_sampler_state(sg_sampler smp)
{
    return sg__pool_lookup(&s_sg.samplers, smp.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Shaders -----------------------------------------------------------------------------

static GLuint sg__compile(GLenum stage, const char* source, const char* label)
{
    GLuint sh = glCreateShader(stage);
    glShaderSource(sh, 1, &source, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[SG__LOG_BYTES];
        // A log longer than the buffer is cut by GL, which still terminates the string.
        glGetShaderInfoLog(sh, sizeof log, nullptr, log);
        sg__log("sg_make_shader: '%s' %s stage: %s", sg__label(label),
                stage == GL_VERTEX_SHADER ? "vertex" : "fragment", log);
        glDeleteShader(sh);
        return 0;
    }
    return sh;
}

// Compiles and links first and takes a pool slot last, so a source that does not build costs no
// slot. Build errors are logged and give handle 0, which lets a caller try another source.
sg_shader sg_make_shader(const sg_shader_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_shader: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_shader: desc NULL");
    OS_CHECK(sg_fatal, desc->vertex_source && desc->fragment_source, "sg_make_shader: source missing");
    GLuint vs = sg__compile(GL_VERTEX_SHADER, desc->vertex_source, desc->label);
    // The fragment stage is skipped when the vertex stage fails, so errors in both show up one
    // attempt at a time.
    GLuint fs = vs ? sg__compile(GL_FRAGMENT_SHADER, desc->fragment_source, desc->label) : 0;
    if (!vs || !fs) {
        // Here fs is 0 in either case, so the vertex shader is the one object that may need
        // releasing.
        if (vs) glDeleteShader(vs);
        return {0};
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Locations take effect at link time, so this has to come before glLinkProgram. Name i gets
    // location i, the same index under which the pipeline layout describes the attribute.
    for (int i = 0; i < SG_MAX_VERTEX_ATTRS; i++) {
        if (desc->attrs[i].name) glBindAttribLocation(program, (GLuint)i, desc->attrs[i].name);
    }
    glLinkProgram(program);
    // Attached shaders are only marked for deletion and go away together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[SG__LOG_BYTES];
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        sg__log("sg_make_shader: '%s' link: %s", sg__label(desc->label), log);
        glDeleteProgram(program);
        return {0};
    }
    SgShaderSlot* slot = sg__pool_alloc(&s_sg.shaders, "shader", desc->label);
    if (!slot) {
        glDeleteProgram(program);
        return {0};
    }
    slot->program = program;
    // glUniform1i below writes to the program in use, so it must be this one.
    glUseProgram(program);
    for (int i = 0; i < SG_MAX_UNIFORM_BLOCKS; i++) {
        const sg_shader_uniform_block_desc* ub = &desc->uniform_blocks[i];
        slot->ub_location[i] = -1;
        if (ub->stage == SG_SHADERSTAGE_NONE) continue;
        // sg_apply_uniforms uploads blocks as an array of vec4, hence whole multiples of 16 bytes.
        // The glyph shader's "vs_params", 5 vec4, is declared with 80.
        OS_CHECK(sg_fatal, ub->name && ub->size > 0 && ub->size % 16 == 0 && ub->size <= SG_MAX_UNIFORM_BLOCK_BYTES,
                 "sg_make_shader: uniform block needs a name and a size in whole vec4s up to SG_MAX_UNIFORM_BLOCK_BYTES");
        slot->ub_size[i] = ub->size;
        // An array uniform answers to its bare name or to name[0], depending on the driver.
        slot->ub_location[i] = glGetUniformLocation(program, ub->name);
        if (slot->ub_location[i] < 0) {
            char name[128];
            snprintf(name, sizeof name, "%s[0]", ub->name);
            slot->ub_location[i] = glGetUniformLocation(program, name);
        }
    }
    for (int i = 0; i < SG_MAX_TEXTURES; i++) {
        const sg_shader_texture_desc* tex = &desc->textures[i];
        if (tex->stage == SG_SHADERSTAGE_NONE) continue;
        OS_CHECK(sg_fatal, tex->name, "sg_make_shader: texture slot without a name");
        // Set from the declaration, even if the compiler dropped the sampler. Bindings must
        // therefore supply a view and a sampler for each declared slot.
        slot->texture_used[i] = true;
        GLint loc = glGetUniformLocation(program, tex->name);
        if (loc >= 0) glUniform1i(loc, i);  // texture slot i reads texture unit i
    }
    glUseProgram(0);
    // The line above took away the program of an applied pipeline. Clearing the handle makes a
    // following draw fail its check, instead of running with no program, until a pipeline is
    // applied again.
    s_sg.current_pipeline = 0;
    SG__TRACE(make_shader, desc, sg_shader{slot->id});
    return {slot->id};
}

// Pipelines made from this shader keep its handle, and sg_apply_pipeline stops at them from now
// on.
void sg_destroy_shader(sg_shader shd)
{
    SgShaderSlot* slot = sg__pool_lookup(&s_sg.shaders, shd.id);
    if (!slot) return;
    if (sg__context_alive()) glDeleteProgram(slot->program);
    slot->id = 0;
}

sg_resource_state sg_query_shader_state(sg_shader shd)
{
    return sg__pool_lookup(&s_sg.shaders, shd.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Pipelines ---------------------------------------------------------------------------

static GLenum sg__gl_primitive(sg_primitive_type p)
{
    switch (p) {
    case SG_PRIMITIVETYPE_LINES: return GL_LINES;
    case SG_PRIMITIVETYPE_POINTS: return GL_POINTS;
    case SG_PRIMITIVETYPE_TRIANGLE_STRIP: return GL_TRIANGLE_STRIP;
    default: return GL_TRIANGLES;
    }
}

// Checks and records the state without touching GL; the record takes effect when the pipeline is
// applied.
sg_pipeline sg_make_pipeline(const sg_pipeline_desc* desc)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_make_pipeline: not set up");
    OS_CHECK(sg_fatal, desc, "sg_make_pipeline: desc NULL");
    if (!sg__pool_lookup(&s_sg.shaders, desc->shader.id)) {
        sg__log("sg_make_pipeline: '%s' names no live shader", sg__label(desc->label));
        return {0};
    }
    // Done once here so that sg_apply_bindings can index the buffer slots without checking ranges
    // at each draw.
    for (int i = 0; i < SG_MAX_VERTEX_ATTRS; i++) {
        const sg_vertex_attr_state* a = &desc->layout.attrs[i];
        if (a->format == SG_VERTEXFORMAT_INVALID) continue;
        OS_CHECK(sg_fatal, a->buffer_index >= 0 && a->buffer_index < SG_MAX_VERTEX_BUFFERS,
                 "sg_make_pipeline: attribute buffer index out of range");
        // GL reads a stride of 0 as tightly packed, which would misread interleaved vertices
        // without an error.
        OS_CHECK(sg_fatal, desc->layout.buffers[a->buffer_index].stride > 0,
                 "sg_make_pipeline: buffer slot in use without a stride");
    }
    SgPipelineSlot* slot = sg__pool_alloc(&s_sg.pipelines, "pipeline", desc->label);
    if (!slot) return {0};
    slot->shader = desc->shader;
    slot->layout = desc->layout;
    slot->primitive = sg__gl_primitive(desc->primitive_type);
    slot->index_type = desc->index_type == SG_INDEXTYPE_DEFAULT ? SG_INDEXTYPE_NONE : desc->index_type;
    slot->depth = desc->depth;
    slot->color = desc->color;
    // A zeroed mask means write all channels. Writing none is asked for with SG_COLORMASK_NONE,
    // handled in sg_apply_pipeline.
    if (slot->color.write_mask == SG_COLORMASK_DEFAULT) slot->color.write_mask = SG_COLORMASK_RGBA;
    SG__TRACE(make_pipeline, desc, sg_pipeline{slot->id});
    return {slot->id};
}

void sg_destroy_pipeline(sg_pipeline pip)
{
    SgPipelineSlot* slot = sg__pool_lookup(&s_sg.pipelines, pip.id);
    if (!slot) return;
    if (s_sg.current_pipeline == pip.id) s_sg.current_pipeline = 0;
    slot->id = 0;
}

sg_resource_state sg_query_pipeline_state(sg_pipeline pip)
{
    return sg__pool_lookup(&s_sg.pipelines, pip.id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

// ---- Passes and drawing ------------------------------------------------------------------

void sg_begin_pass(const sg_pass* pass)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_begin_pass: not set up");
    OS_CHECK(sg_fatal, pass, "sg_begin_pass: pass NULL");
    OS_CHECK(sg_fatal, !s_sg.in_pass, "sg_begin_pass: a pass is already open");
    // A copy, because an attachment replaces its size and framebuffer below while the tracer still
    // gets the caller's pass unchanged.
    sg_swapchain sc = pass->swapchain;
    if (pass->attachment.id) {
        SgImageSlot* img = sg__pool_lookup(&s_sg.images, pass->attachment.id);
        OS_CHECK(sg_fatal, img && img->fbo, "sg_begin_pass: attachment is not a render target");
        sc.width = img->width;
        sc.height = img->height;
        sc.gl_framebuffer = img->fbo;
        // What the image shows is about to change.
        s_sg.resource_version++;
    }
    OS_CHECK(sg_fatal, sc.width > 0 && sc.height > 0, "sg_begin_pass: swapchain size not positive");
    s_sg.in_pass = true;
    s_sg.pass_width = sc.width;
    s_sg.pass_height = sc.height;
    s_sg.current_pipeline = 0;
    // Bound again for each pass, in case other code on this context has bound its own vertex
    // array.
    glBindVertexArray(s_sg.vao);
    glBindFramebuffer(GL_FRAMEBUFFER, sc.gl_framebuffer);
    glViewport(0, 0, sc.width, sc.height);
    // Clearing obeys the scissor rectangle, so it must cover the full pass before glClear. The
    // test stays on for the whole pass, and sg_apply_scissor_rect just moves the rectangle.
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, sc.width, sc.height);
    GLbitfield clear = 0;
    // Clearing is the default: a zeroed action clears unless its zero value happens to be
    // SG_LOADACTION_LOAD, so keeping the old contents has to be requested.
    if (pass->action.color.load_action != SG_LOADACTION_LOAD) {
        const sg_color* c = &pass->action.color.clear_value;
        // glClear also obeys the write masks, so a mask left by a pipeline would keep some
        // channels from being cleared. The depth and stencil masks below are opened for the same
        // reason.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(c->r, c->g, c->b, c->a);
        clear |= GL_COLOR_BUFFER_BIT;
    }
    if (pass->action.depth.load_action != SG_LOADACTION_LOAD) {
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        // A clear value of 0 counts as not given and becomes 1.0, the far end of the depth range.
        glClearDepth(pass->action.depth.clear_value != 0.0f ? pass->action.depth.clear_value : 1.0f);
        glClearStencil(0);
        clear |= GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    }
    if (clear) glClear(clear);
    SG__TRACE(begin_pass, pass);
}

// Viewport and scissor rectangles arrive with y down from the top; GL counts from the bottom.
static int sg__gl_y(int y, int height, bool origin_top_left)
{
    // The result is the rectangle's lower edge. In a pass 600 high, y 10 and height 100 from the
    // top give 600 - 110 = 490 from the bottom.
    return origin_top_left ? s_sg.pass_height - (y + height) : y;
}

void sg_apply_viewport(int x, int y, int width, int height, bool origin_top_left)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_apply_viewport: outside a pass");
    glViewport(x, sg__gl_y(y, height, origin_top_left), width, height);
    SG__TRACE(apply_viewport, x, y, width, height, origin_top_left);
}

void sg_apply_scissor_rect(int x, int y, int width, int height, bool origin_top_left)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_apply_scissor_rect: outside a pass");
    // GL rejects a negative size and would keep the previous rectangle. Clamping to 0 makes an
    // empty intersection draw nothing, and the tracer sees the clamped values.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    glScissor(x, sg__gl_y(y, height, origin_top_left), width, height);
    SG__TRACE(apply_scissor_rect, x, y, width, height, origin_top_left);
}

// The default value maps to GL_ALWAYS, in line with sg_apply_pipeline treating it as no test.
static GLenum sg__gl_compare(sg_compare_func f)
{
    switch (f) {
    case SG_COMPAREFUNC_NEVER: return GL_NEVER;
    case SG_COMPAREFUNC_LESS: return GL_LESS;
    case SG_COMPAREFUNC_LESS_EQUAL: return GL_LEQUAL;
    case SG_COMPAREFUNC_EQUAL: return GL_EQUAL;
    case SG_COMPAREFUNC_GREATER_EQUAL: return GL_GEQUAL;
    case SG_COMPAREFUNC_GREATER: return GL_GREATER;
    case SG_COMPAREFUNC_NOT_EQUAL: return GL_NOTEQUAL;
    default: return GL_ALWAYS;
    }
}

// The meaning of an unset factor depends on its place: callers pass GL_ONE for a source and
// GL_ZERO for a destination, which together replace the old colour.
static GLenum sg__gl_blend_factor(sg_blend_factor f, GLenum fallback)
{
    switch (f) {
    case SG_BLENDFACTOR_ZERO: return GL_ZERO;
    case SG_BLENDFACTOR_ONE: return GL_ONE;
    case SG_BLENDFACTOR_SRC_ALPHA: return GL_SRC_ALPHA;
    case SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case SG_BLENDFACTOR_DST_ALPHA: return GL_DST_ALPHA;
    case SG_BLENDFACTOR_ONE_MINUS_DST_ALPHA: return GL_ONE_MINUS_DST_ALPHA;
    case SG_BLENDFACTOR_SRC_COLOR: return GL_SRC_COLOR;
    case SG_BLENDFACTOR_ONE_MINUS_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    default: return fallback;
    }
}

static GLenum sg__gl_blend_op(sg_blend_op op)
{
    switch (op) {
    case SG_BLENDOP_SUBTRACT: return GL_FUNC_SUBTRACT;
    case SG_BLENDOP_REVERSE_SUBTRACT: return GL_FUNC_REVERSE_SUBTRACT;
    default: return GL_FUNC_ADD;
    }
}

// Sets depth, blend, mask and culling state in full, so nothing is inherited from the previous
// pipeline. Vertex attributes, textures and the index buffer are not touched: sg_apply_bindings
// must follow, since it reads the layout of the pipeline applied here.
void sg_apply_pipeline(sg_pipeline pip)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_apply_pipeline: outside a pass");
    SgPipelineSlot* p = sg__pool_lookup(&s_sg.pipelines, pip.id);
    OS_CHECK(sg_fatal, p, "sg_apply_pipeline: invalid pipeline");
    SgShaderSlot* shd = sg__pool_lookup(&s_sg.shaders, p->shader.id);
    OS_CHECK(sg_fatal, shd, "sg_apply_pipeline: the pipeline's shader was destroyed");
    s_sg.current_pipeline = pip.id;
    glUseProgram(shd->program);
    // GL writes no depth while the depth test is disabled. A pipeline that writes depth without
    // comparing therefore needs the test on, with GL_ALWAYS as its function.
    bool depth_test = !(p->depth.compare == SG_COMPAREFUNC_DEFAULT || p->depth.compare == SG_COMPAREFUNC_ALWAYS) ||
                      p->depth.write_enabled;
    if (depth_test) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(sg__gl_compare(p->depth.compare));
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    glDepthMask(p->depth.write_enabled ? GL_TRUE : GL_FALSE);
    const sg_blend_state* b = &p->color.blend;
    if (b->enabled) {
        glEnable(GL_BLEND);
        glBlendFuncSeparate(sg__gl_blend_factor(b->src_factor_rgb, GL_ONE), sg__gl_blend_factor(b->dst_factor_rgb, GL_ZERO),
                            sg__gl_blend_factor(b->src_factor_alpha, GL_ONE),
                            sg__gl_blend_factor(b->dst_factor_alpha, GL_ZERO));
        glBlendEquationSeparate(sg__gl_blend_op(b->op_rgb), sg__gl_blend_op(b->op_alpha));
    } else {
        glDisable(GL_BLEND);
    }
    int m = p->color.write_mask;
    // The NONE bit wins over channel bits set beside it.
    if (m & SG_COLORMASK_NONE) m = 0;
    glColorMask((m & SG_COLORMASK_R) != 0, (m & SG_COLORMASK_G) != 0, (m & SG_COLORMASK_B) != 0, (m & SG_COLORMASK_A) != 0);
    // Triangles are drawn whichever way they wind.
    glDisable(GL_CULL_FACE);
    SG__TRACE(apply_pipeline, pip);
}

// Joins the buffers, views and samplers given here with the current pipeline's layout. It has to
// be repeated after applying a pipeline with another layout or shader, because attributes and
// texture units are set for the pipeline current at this call.
void sg_apply_bindings(const sg_bindings* bnd)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_apply_bindings: outside a pass");
    OS_CHECK(sg_fatal, bnd, "sg_apply_bindings: bindings NULL");
    SgPipelineSlot* p = sg__pool_lookup(&s_sg.pipelines, s_sg.current_pipeline);
    OS_CHECK(sg_fatal, p, "sg_apply_bindings: no pipeline applied");
    for (int i = 0; i < SG_MAX_VERTEX_ATTRS; i++) {
        const sg_vertex_attr_state* a = &p->layout.attrs[i];
        if (a->format == SG_VERTEXFORMAT_INVALID) {
            // Enabled arrays persist in the shared vertex array. One left over from an earlier
            // pipeline would go on reading its old buffer during the next draws.
            glDisableVertexAttribArray((GLuint)i);
            continue;
        }
        SgBufferSlot* buf = sg__pool_lookup(&s_sg.buffers, bnd->vertex_buffers[a->buffer_index].id);
        OS_CHECK(sg_fatal, buf, "sg_apply_bindings: vertex buffer missing or invalid");
        const sg_vertex_buffer_layout_state* l = &p->layout.buffers[a->buffer_index];
        // With a buffer bound, GL takes this pointer as a byte offset. An instance block starting
        // at 256 and an attribute at 16 within the vertex give 272.
        const void* offset = (const void*)(uintptr_t)(bnd->vertex_buffer_offsets[a->buffer_index] + a->offset);
        // glVertexAttribPointer records the buffer bound at that moment, so this comes before the
        // switch, and unbinding after the loop does not undo it.
        glBindBuffer(GL_ARRAY_BUFFER, buf->gl);
        glEnableVertexAttribArray((GLuint)i);
        switch (a->format) {
        case SG_VERTEXFORMAT_FLOAT: glVertexAttribPointer((GLuint)i, 1, GL_FLOAT, GL_FALSE, l->stride, offset); break;
        case SG_VERTEXFORMAT_FLOAT2: glVertexAttribPointer((GLuint)i, 2, GL_FLOAT, GL_FALSE, l->stride, offset); break;
        case SG_VERTEXFORMAT_FLOAT3: glVertexAttribPointer((GLuint)i, 3, GL_FLOAT, GL_FALSE, l->stride, offset); break;
        case SG_VERTEXFORMAT_FLOAT4: glVertexAttribPointer((GLuint)i, 4, GL_FLOAT, GL_FALSE, l->stride, offset); break;
        // Normalised: a byte of 255 reaches the shader as 1.0.
        case SG_VERTEXFORMAT_UBYTE4N: glVertexAttribPointer((GLuint)i, 4, GL_UNSIGNED_BYTE, GL_TRUE, l->stride, offset); break;
        case SG_VERTEXFORMAT_UINT: glVertexAttribIPointer((GLuint)i, 1, GL_UNSIGNED_INT, l->stride, offset); break;
        default: OS_CHECK(sg_fatal, false, "sg_apply_bindings: unknown vertex format");
        }
        // A divisor of 1 advances the attribute once per instance, 0 once per vertex. It is set
        // both ways because the old value persists in the vertex array.
        glVertexAttribDivisor((GLuint)i, l->step_func == SG_VERTEXSTEP_PER_INSTANCE ? 1 : 0);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (p->index_type != SG_INDEXTYPE_NONE) {
        SgBufferSlot* ib = sg__pool_lookup(&s_sg.buffers, bnd->index_buffer.id);
        OS_CHECK(sg_fatal, ib && ib->target == GL_ELEMENT_ARRAY_BUFFER, "sg_apply_bindings: index buffer missing or invalid");
        // This binding is stored in the vertex array and stays for the draws that follow.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ib->gl);
        s_sg.index_buffer_offset = (uint32_t)bnd->index_buffer_offset;
    }
    SgShaderSlot* shd = sg__pool_lookup(&s_sg.shaders, p->shader.id);
    OS_CHECK(sg_fatal, shd, "sg_apply_bindings: the pipeline's shader was destroyed");
    for (int i = 0; i < SG_MAX_TEXTURES; i++) {
        // Views and samplers given for slots the shader did not declare are ignored.
        if (!shd->texture_used[i]) continue;
        SgViewSlot* view = sg__pool_lookup(&s_sg.views, bnd->views[i].id);
        OS_CHECK(sg_fatal, view, "sg_apply_bindings: texture view missing or invalid");
        SgImageSlot* img = sg__pool_lookup(&s_sg.images, view->image.id);
        OS_CHECK(sg_fatal, img, "sg_apply_bindings: the view's image was destroyed");
        SgSamplerSlot* smp = sg__pool_lookup(&s_sg.samplers, bnd->samplers[i].id);
        OS_CHECK(sg_fatal, smp, "sg_apply_bindings: sampler missing or invalid");
        // Unit i matches the number sg_make_shader wrote into the sampler uniform of slot i.
        glActiveTexture(GL_TEXTURE0 + (GLenum)i);
        glBindTexture(GL_TEXTURE_2D, img->gl);
        glBindSampler((GLuint)i, smp->gl);
    }
    SG__TRACE(apply_bindings, bnd);
}

// Writes into the program that sg_apply_pipeline put in use. GL keeps uniform values with the
// program, so they last until overwritten and are shared by pipelines built on the same shader.
void sg_apply_uniforms(int ub_slot, const sg_range* data)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_apply_uniforms: outside a pass");
    OS_CHECK(sg_fatal, ub_slot >= 0 && ub_slot < SG_MAX_UNIFORM_BLOCKS, "sg_apply_uniforms: slot out of range");
    OS_CHECK(sg_fatal, data && data->ptr, "sg_apply_uniforms: no data");
    SgPipelineSlot* p = sg__pool_lookup(&s_sg.pipelines, s_sg.current_pipeline);
    OS_CHECK(sg_fatal, p, "sg_apply_uniforms: no pipeline applied");
    SgShaderSlot* shd = sg__pool_lookup(&s_sg.shaders, p->shader.id);
    OS_CHECK(sg_fatal, shd, "sg_apply_uniforms: the pipeline's shader was destroyed");
    // An undeclared slot has size 0, so non-empty data for it is refused here as well.
    OS_CHECK(sg_fatal, shd->ub_size[ub_slot] == data->size, "sg_apply_uniforms: size differs from the declared block");
    // A block the compiler optimised away has no location: nothing to set.
    if (shd->ub_location[ub_slot] >= 0) {
        // The count is in vectors: 80 bytes make 80 / 16 = 5.
        glUniform4fv(shd->ub_location[ub_slot], (GLsizei)(data->size / 16), (const GLfloat*)data->ptr);
    }
    SG__TRACE(apply_uniforms, ub_slot, data);
}

// base_element is the first vertex for a pipeline without indices and the first index for one with
// them. Uses the buffers of the last sg_apply_bindings.
void sg_draw(int base_element, int num_elements, int num_instances)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_draw: outside a pass");
    OS_CHECK(sg_fatal, base_element >= 0 && num_elements >= 0 && num_instances >= 0, "sg_draw: negative count");
    SgPipelineSlot* p = sg__pool_lookup(&s_sg.pipelines, s_sg.current_pipeline);
    OS_CHECK(sg_fatal, p, "sg_draw: no pipeline applied");
    // An empty draw is valid and returns before the trace, so a tracer does not see it.
    if (num_elements == 0 || num_instances == 0) return;
    SG__TRACE(draw, base_element, num_elements, num_instances);
    if (p->index_type == SG_INDEXTYPE_NONE) {
        if (num_instances == 1) glDrawArrays(p->primitive, base_element, num_elements);
        else glDrawArraysInstanced(p->primitive, base_element, num_elements, num_instances);
        return;
    }
    bool wide = p->index_type == SG_INDEXTYPE_UINT32;
    GLenum type = wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
    // Again a byte offset passed as a pointer. An index buffer offset of 96 and base element 6
    // give 96 + 12 = 108 with 16-bit indices and 96 + 24 = 120 with 32-bit ones.
    const void* first = (const void*)(uintptr_t)(s_sg.index_buffer_offset + (uint32_t)base_element * (wide ? 4u : 2u));
    if (num_instances == 1) glDrawElements(p->primitive, num_elements, type, first);
    else glDrawElementsInstanced(p->primitive, num_elements, type, first, num_instances);
}

// Lifts the scissor and write masks, which would otherwise restrict clears made outside a pass.
// The pass's framebuffer stays bound.
void sg_end_pass(void)
{
    OS_CHECK(sg_fatal, s_sg.in_pass, "sg_end_pass: no pass open");
    s_sg.in_pass = false;
    s_sg.current_pipeline = 0;
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    SG__TRACE(end_pass);
}

// Makes no GL call and does not present the picture. Raising the frame index is what allows each
// buffer and image to be updated once more, so a missing commit shows up as a refused second
// update.
void sg_commit(void)
{
    OS_CHECK(sg_fatal, s_sg.valid, "sg_commit: not set up");
    OS_CHECK(sg_fatal, !s_sg.in_pass, "sg_commit: a pass is still open");
    s_sg.frame_index++;
    SG__TRACE(commit);
}

// Holds the size of the last pass begun, also after it has ended, and 0 before the first one.
int sg_pass_width(void) { return s_sg.pass_width; }
int sg_pass_height(void) { return s_sg.pass_height; }
