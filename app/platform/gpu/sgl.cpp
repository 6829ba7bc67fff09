/*
 * Records immediate-mode 2D drawing on the CPU and replays it, layer by layer, inside an sg pass.
 * State calls and begin/vertex/end calls fill three lists, of vertices, matrices and commands,
 * held in the one static s_sgl; sgl_draw_layer then uploads all the vertices at once and issues
 * the commands of the layer it is given. The lists belong to one sg frame: the first call that
 * syncs after sg_commit empties them, while matrices, pipeline stack, colour and texture state
 * carry over. Primitives have to be recorded before the frame's first layer with commands is
 * drawn, and sg has to be set up before sgl_setup.
 */
#include "platform/gpu/sgl.h"

#include "platform/os/os_crash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(sgl, "app/platform/gpu/sgl.cpp")

// ---- Constants and types -------------------------------------------------------------------

enum { SGL__ID_BITS = 16, SGL__INDEX_MASK = 0xFFFF };

// One vertex exactly as the GPU reads it; sgl__make_pipeline_in derives the attribute offsets 0, 8
// and 16 from this struct.
struct SglVertex {
    float x, y;
    float u, v;
    uint32_t rgba;
};
// Two floats, two floats and four bytes make 20, so there is no padding. The size is the buffer
// stride, and sgl_frame_digest hashes the raw bytes, where padding would add noise.
static_assert(sizeof(SglVertex) == 20, "sgl vertex layout");

// Quads exist only while recording: sgl__vertex turns them into triangles, so a command needs to
// tell only lines from triangles.
enum SglPrimitive { SGL__PRIM_NONE, SGL__PRIM_TRIANGLES, SGL__PRIM_QUADS, SGL__PRIM_LINES };
enum SglCommandKind { SGL__CMD_DRAW, SGL__CMD_SCISSOR };

// One step of the replay. Scissor changes sit in the same list as draws, so a rectangle affects
// just the draws recorded after it in the same layer.
struct SglCommand {
    SglCommandKind kind;
    // Layer current when the command was recorded; commands of different layers may interleave in
    // the list.
    int layer;
    // draw
    uint32_t pipeline;  // sgl pipeline id
    // Picks the line or the triangle half of the pipeline pair.
    bool lines;
    sg_view view;
    sg_sampler sampler;
    // Range in the frame's shared vertex list, counted in vertices, not bytes.
    int base_vertex, num_vertices;
    // Index into s_sgl.uniforms; neighbouring draws with the same matrix share an entry.
    int uniform_index;
    // scissor
    int x, y, w, h;
    bool origin_top_left;
};

struct SglMatrix {
    float m[16];  // column-major
};

// One sgl pipeline is two sg pipelines that differ in primitive type, because sg fixes that type
// at creation while sgl chooses it at each begin. An id of 0 marks the slot free.
struct SglPipelineSlot {
    uint32_t id;
    sg_pipeline triangles;
    sg_pipeline lines;
};

// The matrix arrives as four vec4 columns, the same order as SglMatrix, so its 64 bytes are passed
// on without transposing.
static const char* SGL__VS =
    "#version 330\n"
    "uniform vec4 vs_params[4];\n"
    "in vec2 a_pos;\n"
    "in vec2 a_uv;\n"
    "in vec4 a_color;\n"
    "out vec2 v_uv;\n"
    "out vec4 v_color;\n"
    "void main() {\n"
    "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = mvp * vec4(a_pos, 0.0, 1.0);\n"
    "    v_uv = a_uv;\n"
    "    v_color = a_color;\n"
    "}\n";

// The texel is multiplied by the vertex colour. Untextured drawing uses the same shader with a
// white texel, which leaves the colour as it is.
static const char* SGL__FS =
    "#version 330\n"
    "uniform sampler2D tex;\n"
    "in vec2 v_uv;\n"
    "in vec4 v_color;\n"
    "out vec4 frag_color;\n"
    "void main() {\n"
    "    frag_color = texture(tex, v_uv) * v_color;\n"
    "}\n";

static struct {
    bool valid;
    sgl_desc desc;
    sg_shader shader;
    sg_buffer vbuf;
    sg_image white_image;
    sg_view white_view;
    sg_sampler default_sampler;
    SglPipelineSlot* pipelines;  // slot 0 is the default pipeline
    // Goes up with each pipeline made and survives shutdown and set-up, so that a handle from an
    // earlier set-up does not match a reused slot.
    uint32_t generation;
    // Per frame.
    uint64_t frame;  // sg frame index the lists belong to
    // Set once a layer has begun to draw. sg permits one update of a buffer per frame, so the
    // vertex list must not grow after that.
    bool uploaded;
    // First error of the frame; later ones do not replace it.
    sgl_error_t error;
    SglVertex* vertices;
    int num_vertices;
    SglCommand* commands;
    int num_commands;
    // Has room for max_commands entries, which is enough because a draw command adds at most one
    // matrix.
    SglMatrix* uniforms;
    int num_uniforms;
    // Recording state.
    int layer;
    // Holds sgl pipeline ids, not slots, so a pipeline destroyed while on the stack is noticed by
    // the lookup at draw time.
    uint32_t stack[SGL_PIPELINE_STACK_DEPTH];
    int stack_depth;  // entries in use, at least 1
    SglMatrix projection;
    SglMatrix modelview;
    bool matrix_projection;  // the matrix that sgl_load_identity and sgl_ortho change
    bool texturing;
    sg_view view;
    sg_sampler sampler;
    uint32_t color;
    float u, v;
    SglPrimitive primitive;
    int begin_vertex;  // first vertex of the open primitive
    // Corners of the quad being collected; quad_fill tells how many are present. An unfinished
    // quad is discarded by the next begin.
    SglVertex quad[4];
    int quad_fill;
} s_sgl;

// ---- Helpers -------------------------------------------------------------------------------

static void sgl__log(const char* line)
{
    if (s_sgl.desc.logger) s_sgl.desc.logger(line);
    else fprintf(stderr, "%s\n", line);
}

// Keeps the first error, since the later ones are often just its consequences. sgl__sync_frame
// clears it for the next frame.
static void sgl__set_error(sgl_error_t err)
{
    if (s_sgl.error == SGL_NO_ERROR) s_sgl.error = err;
}

static void sgl__identity(SglMatrix* m)
{
    memset(m, 0, sizeof *m);
    m->m[0] = m->m[5] = m->m[10] = m->m[15] = 1.0f;
}

// out = a × b (column-major). out may alias neither input.
static void sgl__mul(SglMatrix* out, const SglMatrix* a, const SglMatrix* b)
{
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            float sum = 0.0f;
            for (int k = 0; k < 4; k++) sum += a->m[k * 4 + r] * b->m[c * 4 + k];
            out->m[c * 4 + r] = sum;
        }
    }
}

// Starts the frame's lists over when sg has committed a frame since they were recorded.
static void sgl__sync_frame(void)
{
    // Commits are detected by comparing frame numbers, so nobody has to call sgl at the end of a
    // frame; whichever call comes first in the new frame does the reset.
    uint64_t frame = sg_frame_index();
    if (frame == s_sgl.frame) return;
    s_sgl.frame = frame;
    s_sgl.uploaded = false;
    s_sgl.error = SGL_NO_ERROR;
    s_sgl.num_vertices = 0;
    s_sgl.num_commands = 0;
    s_sgl.num_uniforms = 0;
    s_sgl.layer = 0;
}

// Turns an id into its slot, or null when the id is 0, out of range or stale. The id 0x00050003
// means generation 5 in slot 2; once that slot is freed or reused its stored id differs and the
// lookup fails.
static SglPipelineSlot* sgl__pipeline(uint32_t id)
{
    if (!s_sgl.valid || id == 0) return nullptr;
    // Low bits of 0 wrap round to the largest uint32_t here, and the range check below rejects
    // them.
    uint32_t index = (id & SGL__INDEX_MASK) - 1;
    if (index >= (uint32_t)s_sgl.desc.pipeline_pool_size) return nullptr;
    SglPipelineSlot* slot = &s_sgl.pipelines[index];
    return slot->id == id ? slot : nullptr;
}

// Builds the pipeline pair in the given slot, which the caller must know to be free. Blend, depth,
// colour mask and sample count come from the caller's descriptor; shader, vertex layout, index
// type and primitive type are replaced, since they must fit SglVertex and the built-in shader.
static sgl_pipeline sgl__make_pipeline_in(int index, const sg_pipeline_desc* in)
{
    sg_pipeline_desc desc = *in;
    desc.shader = s_sgl.shader;
    memset(&desc.layout, 0, sizeof desc.layout);
    desc.layout.buffers[0].stride = (int)sizeof(SglVertex);
    desc.layout.attrs[0] = {0, (int)offsetof(SglVertex, x), SG_VERTEXFORMAT_FLOAT2};
    desc.layout.attrs[1] = {0, (int)offsetof(SglVertex, u), SG_VERTEXFORMAT_FLOAT2};
    desc.layout.attrs[2] = {0, (int)offsetof(SglVertex, rgba), SG_VERTEXFORMAT_UBYTE4N};
    desc.index_type = SG_INDEXTYPE_NONE;
    desc.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
    sg_pipeline tri = sg_make_pipeline(&desc);
    desc.primitive_type = SG_PRIMITIVETYPE_LINES;
    sg_pipeline lines = sg_make_pipeline(&desc);
    // A slot needs both halves, so when either fails the pair is given up and the slot stays free.
    if (!tri.id || !lines.id) {
        sg_destroy_pipeline(tri);
        sg_destroy_pipeline(lines);
        return {0};
    }
    SglPipelineSlot* slot = &s_sgl.pipelines[index];
    // The generation stays within 16 bits, and 65535 is followed by 1, not 0. Storing index + 1 in
    // the low half keeps the id of slot 0 distinct from the "none" handle.
    s_sgl.generation = (s_sgl.generation + 1) & SGL__INDEX_MASK;
    if (s_sgl.generation == 0) s_sgl.generation = 1;
    slot->id = (s_sgl.generation << SGL__ID_BITS) | (uint32_t)(index + 1);
    slot->triangles = tri;
    slot->lines = lines;
    return {slot->id};
}

// ---- Set-up --------------------------------------------------------------------------------

void sgl_setup(const sgl_desc* desc)
{
    OS_CHECK(sgl_fatal, desc, "sgl_setup: desc NULL");
    OS_CHECK(sgl_fatal, !s_sgl.valid, "sgl_setup: already set up");
    OS_CHECK(sgl_fatal, sg_isvalid(), "sgl_setup: sg is not set up");
    // The counter has to be carried across the memset, or handles of the previous set-up would
    // match the new pipelines.
    uint32_t generation = s_sgl.generation;
    memset(&s_sgl, 0, sizeof s_sgl);
    s_sgl.generation = generation;
    s_sgl.desc = *desc;
    if (s_sgl.desc.max_vertices <= 0) s_sgl.desc.max_vertices = SGL_DEFAULT_MAX_VERTICES;
    if (s_sgl.desc.max_commands <= 0) s_sgl.desc.max_commands = SGL_DEFAULT_MAX_COMMANDS;
    if (s_sgl.desc.pipeline_pool_size <= 0) s_sgl.desc.pipeline_pool_size = SGL_DEFAULT_PIPELINE_POOL;
    if (s_sgl.desc.sample_count <= 0) s_sgl.desc.sample_count = 1;
    // A pool of 65534 becomes 65535 slots below; the last one, index 65534, is stored in an id as
    // 65535, the largest value the 16-bit mask can hold.
    OS_CHECK(sgl_fatal, s_sgl.desc.pipeline_pool_size < SGL__INDEX_MASK, "sgl_setup: pipeline pool above 65534");
    s_sgl.vertices = (SglVertex*)calloc((size_t)s_sgl.desc.max_vertices, sizeof(SglVertex));
    s_sgl.commands = (SglCommand*)calloc((size_t)s_sgl.desc.max_commands, sizeof(SglCommand));
    s_sgl.uniforms = (SglMatrix*)calloc((size_t)s_sgl.desc.max_commands, sizeof(SglMatrix));
    // One more slot than asked for: slot 0 holds the default pipeline.
    s_sgl.desc.pipeline_pool_size += 1;
    s_sgl.pipelines = (SglPipelineSlot*)calloc((size_t)s_sgl.desc.pipeline_pool_size, sizeof(SglPipelineSlot));
    OS_CHECK(sgl_fatal, s_sgl.vertices && s_sgl.commands && s_sgl.uniforms && s_sgl.pipelines, "sgl_setup: out of memory");

    sg_shader_desc sd;
    memset(&sd, 0, sizeof sd);
    sd.vertex_source = SGL__VS;
    sd.fragment_source = SGL__FS;
    sd.attrs[0].name = "a_pos";
    sd.attrs[1].name = "a_uv";
    sd.attrs[2].name = "a_color";
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, sizeof(SglMatrix), "vs_params"};
    sd.textures[0] = {SG_SHADERSTAGE_FRAGMENT, "tex"};
    sd.label = "sgl-shader";
    s_sgl.shader = sg_make_shader(&sd);

    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    // As large as the CPU list, so a full list still fits in the single upload.
    bd.size = (size_t)s_sgl.desc.max_vertices * sizeof(SglVertex);
    bd.usage = SG_USAGE_STREAM;
    bd.label = "sgl-vertices";
    s_sgl.vbuf = sg_make_buffer(&bd);

    // Every byte is 255, so the texel is opaque white in any byte order.
    static const uint32_t white = 0xFFFFFFFFu;
    sg_image_desc id;
    memset(&id, 0, sizeof id);
    id.width = id.height = 1;
    id.pixel_format = SG_PIXELFORMAT_RGBA8;
    id.data = {&white, sizeof white};
    id.label = "sgl-white-texture";
    s_sgl.white_image = sg_make_image(&id);
    sg_view_desc vd = {s_sgl.white_image, "sgl-white-view"};
    s_sgl.white_view = sg_make_view(&vd);
    sg_sampler_desc smp;
    memset(&smp, 0, sizeof smp);
    smp.min_filter = smp.mag_filter = SG_FILTER_NEAREST;
    smp.wrap_u = smp.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    smp.label = "sgl-default-sampler";
    s_sgl.default_sampler = sg_make_sampler(&smp);
    OS_CHECK(sgl_fatal, s_sgl.shader.id && s_sgl.vbuf.id && s_sgl.white_view.id && s_sgl.default_sampler.id,
             "sgl_setup: cannot make the GPU objects");

    // Has to come before sgl_defaults, which checks it. The default pipeline must exist by then
    // too, because sgl_defaults puts its id at the bottom of the stack.
    s_sgl.valid = true;
    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.sample_count = s_sgl.desc.sample_count;
    pd.label = "sgl-default-pipeline";
    OS_CHECK(sgl_fatal, sgl__make_pipeline_in(0, &pd).id, "sgl_setup: cannot make the default pipeline");
    s_sgl.frame = sg_frame_index();
    sgl_defaults();
}

void sgl_shutdown(void)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_shutdown: not set up");
    for (int i = 0; i < s_sgl.desc.pipeline_pool_size; i++) {
        if (!s_sgl.pipelines[i].id) continue;
        sg_destroy_pipeline(s_sgl.pipelines[i].triangles);
        sg_destroy_pipeline(s_sgl.pipelines[i].lines);
    }
    sg_destroy_sampler(s_sgl.default_sampler);
    // The view goes before its image, the order sg asks for.
    sg_destroy_view(s_sgl.white_view);
    sg_destroy_image(s_sgl.white_image);
    sg_destroy_buffer(s_sgl.vbuf);
    sg_destroy_shader(s_sgl.shader);
    free(s_sgl.vertices);
    free(s_sgl.commands);
    free(s_sgl.uniforms);
    free(s_sgl.pipelines);
    uint32_t generation = s_sgl.generation;
    memset(&s_sgl, 0, sizeof s_sgl);
    s_sgl.generation = generation;
}

bool sgl_isvalid(void) { return s_sgl.valid; }

sgl_error_t sgl_error(void)
{
    if (!s_sgl.valid) return SGL_ERROR_NO_CONTEXT;
    sgl__sync_frame();
    return s_sgl.error;
}

// ---- Pipelines -----------------------------------------------------------------------------

sgl_pipeline sgl_make_pipeline(const sg_pipeline_desc* desc)
{
    OS_CHECK(sgl_fatal, desc, "sgl_make_pipeline: desc NULL");
    if (!s_sgl.valid) return {0};
    // Starts at 1 because slot 0 belongs to the default pipeline. The first free slot is taken;
    // with none left, the call logs and returns id 0.
    for (int i = 1; i < s_sgl.desc.pipeline_pool_size; i++) {
        if (s_sgl.pipelines[i].id == 0) return sgl__make_pipeline_in(i, desc);
    }
    sgl__log("sgl_make_pipeline: pipeline pool full");
    return {0};
}

// Does nothing for id 0, stale ids and the default pipeline. Draws already recorded with the
// pipeline stay in the list, and sgl_draw_layer skips them.
void sgl_destroy_pipeline(sgl_pipeline pip)
{
    SglPipelineSlot* slot = sgl__pipeline(pip.id);
    if (!slot || slot == &s_sgl.pipelines[0]) return;
    sg_destroy_pipeline(slot->triangles);
    sg_destroy_pipeline(slot->lines);
    memset(slot, 0, sizeof *slot);
}

// ---- State ---------------------------------------------------------------------------------

void sgl_defaults(void)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_defaults: not set up");
    OS_CHECK(sgl_fatal, s_sgl.primitive == SGL__PRIM_NONE, "sgl_defaults: inside begin/end");
    sgl__sync_frame();
    sgl__identity(&s_sgl.projection);
    sgl__identity(&s_sgl.modelview);
    s_sgl.matrix_projection = false;
    s_sgl.stack[0] = s_sgl.pipelines[0].id;
    s_sgl.stack_depth = 1;
    s_sgl.texturing = false;
    s_sgl.view = {0};
    s_sgl.sampler = {0};
    s_sgl.color = 0xFFFFFFFFu;
    s_sgl.u = s_sgl.v = 0.0f;
}

void sgl_layer(int layer)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_layer: not set up");
    OS_CHECK(sgl_fatal, layer >= 0 && layer < SGL_MAX_LAYERS, "sgl_layer: layer out of range");
    sgl__sync_frame();
    s_sgl.layer = layer;
}

int sgl_get_layer(void)
{
    sgl__sync_frame();
    return s_sgl.layer;
}

// Duplicates the top entry, so the pipeline in use stays the same until the next load. On a full
// stack it only records an error, and the matching pop then removes an older entry.
void sgl_push_pipeline(void)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_push_pipeline: not set up");
    sgl__sync_frame();
    if (s_sgl.stack_depth >= SGL_PIPELINE_STACK_DEPTH) {
        sgl__set_error(SGL_ERROR_STACK_OVERFLOW);
        return;
    }
    s_sgl.stack[s_sgl.stack_depth] = s_sgl.stack[s_sgl.stack_depth - 1];
    s_sgl.stack_depth++;
}

void sgl_pop_pipeline(void)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_pop_pipeline: not set up");
    sgl__sync_frame();
    // The bottom entry cannot be popped, so sgl_end can read the top of the stack without
    // checking.
    if (s_sgl.stack_depth <= 1) {
        sgl__set_error(SGL_ERROR_STACK_UNDERFLOW);
        return;
    }
    s_sgl.stack_depth--;
}

void sgl_load_pipeline(sgl_pipeline pip)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_load_pipeline: not set up");
    // Replaces the top entry only, and id 0 selects the default. The id is not looked up here; a
    // stale one shows itself when its draws are skipped.
    s_sgl.stack[s_sgl.stack_depth - 1] = pip.id ? pip.id : s_sgl.pipelines[0].id;
}

void sgl_load_default_pipeline(void) { sgl_load_pipeline({0}); }

void sgl_matrix_mode_projection(void) { s_sgl.matrix_projection = true; }
void sgl_matrix_mode_modelview(void) { s_sgl.matrix_projection = false; }

static SglMatrix* sgl__current_matrix(void)
{
    return s_sgl.matrix_projection ? &s_sgl.projection : &s_sgl.modelview;
}

void sgl_load_identity(void) { sgl__identity(sgl__current_matrix()); }

// Multiplies the current matrix by the projection instead of replacing it, so load the identity
// first for a plain one. With left 0, right 800, bottom 600 and top 0, m[0] is 0.0025, m[5] about
// -0.0033, m[12] -1 and m[13] 1: point (0, 0) lands at (-1, 1), the top left corner, with y
// growing downwards.
void sgl_ortho(float left, float right, float bottom, float top, float znear, float zfar)
{
    OS_CHECK(sgl_fatal, right != left && top != bottom && zfar != znear, "sgl_ortho: empty volume");
    SglMatrix o;
    sgl__identity(&o);
    o.m[0] = 2.0f / (right - left);
    o.m[5] = 2.0f / (top - bottom);
    o.m[10] = -2.0f / (zfar - znear);
    o.m[12] = -(right + left) / (right - left);
    o.m[13] = -(top + bottom) / (top - bottom);
    o.m[14] = -(zfar + znear) / (zfar - znear);
    SglMatrix* cur = sgl__current_matrix();
    // A separate result is needed because sgl__mul still reads its inputs while it writes.
    SglMatrix prod;
    sgl__mul(&prod, cur, &o);
    *cur = prod;
}

// Appends a zeroed command stamped with the current layer, or records an error and returns null
// when the list is full. Callers have to handle the null.
static SglCommand* sgl__command(void)
{
    if (s_sgl.num_commands >= s_sgl.desc.max_commands) {
        sgl__set_error(SGL_ERROR_COMMANDS_FULL);
        return nullptr;
    }
    SglCommand* cmd = &s_sgl.commands[s_sgl.num_commands++];
    // The array is reused from frame to frame, so old fields must go; sgl_frame_digest hashes the
    // scissor fields of draws and the draw fields of scissors as well.
    memset(cmd, 0, sizeof *cmd);
    cmd->layer = s_sgl.layer;
    return cmd;
}

// Records the rectangle for the replay instead of setting it now. It also ends the current batch,
// because sgl_end extends a command only if it is the last in the list and a draw.
void sgl_scissor_rect(int x, int y, int width, int height, bool origin_top_left)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_scissor_rect: not set up");
    OS_CHECK(sgl_fatal, s_sgl.primitive == SGL__PRIM_NONE, "sgl_scissor_rect: inside begin/end");
    sgl__sync_frame();
    SglCommand* cmd = sgl__command();
    if (!cmd) return;
    cmd->kind = SGL__CMD_SCISSOR;
    cmd->x = x;
    cmd->y = y;
    cmd->w = width;
    cmd->h = height;
    cmd->origin_top_left = origin_top_left;
}

void sgl_enable_texture(void) { s_sgl.texturing = true; }
void sgl_disable_texture(void) { s_sgl.texturing = false; }

// Takes effect only while texturing is enabled. An id of 0 makes sgl_end fall back to the white
// view or the default sampler.
void sgl_texture(sg_view view, sg_sampler sampler)
{
    s_sgl.view = view;
    s_sgl.sampler = sampler;
}

// ---- Primitives ----------------------------------------------------------------------------

static void sgl__begin(SglPrimitive prim)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_begin: not set up");
    OS_CHECK(sgl_fatal, s_sgl.primitive == SGL__PRIM_NONE, "sgl_begin: begin inside begin/end");
    sgl__sync_frame();
    OS_CHECK(sgl_fatal, !s_sgl.uploaded, "sgl_begin: recording after this frame's layers began to draw");
    s_sgl.primitive = prim;
    // sgl_end takes all vertices from here to the end of the list as this primitive.
    s_sgl.begin_vertex = s_sgl.num_vertices;
    s_sgl.quad_fill = 0;
}

void sgl_begin_triangles(void) { sgl__begin(SGL__PRIM_TRIANGLES); }
void sgl_begin_quads(void) { sgl__begin(SGL__PRIM_QUADS); }
void sgl_begin_lines(void) { sgl__begin(SGL__PRIM_LINES); }

static void sgl__put(const SglVertex* v)
{
    if (s_sgl.num_vertices >= s_sgl.desc.max_vertices) {
        sgl__set_error(SGL_ERROR_VERTICES_FULL);
        return;
    }
    s_sgl.vertices[s_sgl.num_vertices++] = *v;
}

// Common end of all the vertex calls. Lines and triangles go straight into the list; quad corners
// wait until the fourth arrives.
static void sgl__vertex(float x, float y, float u, float v, uint32_t rgba)
{
    OS_CHECK(sgl_fatal, s_sgl.primitive != SGL__PRIM_NONE, "sgl_v2f: vertex outside begin/end");
    SglVertex vert = {x, y, u, v, rgba};
    if (s_sgl.primitive != SGL__PRIM_QUADS) {
        sgl__put(&vert);
        return;
    }
    // A quad becomes the two triangles (0, 1, 2) and (0, 2, 3).
    s_sgl.quad[s_sgl.quad_fill++] = vert;
    if (s_sgl.quad_fill < 4) return;
    s_sgl.quad_fill = 0;
    // Checked for all six vertices together, so a quad is stored whole or not at all: with room
    // for 10 vertices and 6 in use, 12 is too many and the quad is dropped.
    if (s_sgl.num_vertices + 6 > s_sgl.desc.max_vertices) {
        sgl__set_error(SGL_ERROR_VERTICES_FULL);
        return;
    }
    static const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 6; i++) sgl__put(&s_sgl.quad[order[i]]);
}

void sgl_c1i(uint32_t rgba) { s_sgl.color = rgba; }

void sgl_c4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    // Red takes the lowest byte, so (255, 128, 0, 255) becomes 0xFF0080FF. On a little-endian
    // machine the bytes then lie in memory as r, g, b, a, the order the UBYTE4N attribute reads.
    s_sgl.color = (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)a << 24);
}

void sgl_t2f(float u, float v)
{
    s_sgl.u = u;
    s_sgl.v = v;
}

void sgl_v2f(float x, float y) { sgl__vertex(x, y, s_sgl.u, s_sgl.v, s_sgl.color); }
void sgl_v2f_c1i(float x, float y, uint32_t rgba) { sgl__vertex(x, y, s_sgl.u, s_sgl.v, rgba); }

void sgl_v2f_c4b(float x, float y, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    sgl__vertex(x, y, s_sgl.u, s_sgl.v, (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)a << 24));
}

// The coordinates and colour given here serve this vertex only; the current ones are left alone.
void sgl_v2f_t2f_c1i(float x, float y, float u, float v, uint32_t rgba) { sgl__vertex(x, y, u, v, rgba); }

// Turns the vertices since begin into a draw command or adds them to the last one. Matrices,
// pipeline, texture and layer are read here, so their values at the end hold for the whole
// primitive, whereas colour and texture coordinates were fixed at each vertex.
void sgl_end(void)
{
    OS_CHECK(sgl_fatal, s_sgl.primitive != SGL__PRIM_NONE, "sgl_end: end without begin");
    bool lines = s_sgl.primitive == SGL__PRIM_LINES;
    s_sgl.primitive = SGL__PRIM_NONE;
    int count = s_sgl.num_vertices - s_sgl.begin_vertex;
    // Nothing was stored, either because no vertex was given, a quad stayed unfinished or the list
    // was full.
    if (count <= 0) return;
    SglMatrix mvp;
    sgl__mul(&mvp, &s_sgl.projection, &s_sgl.modelview);
    uint32_t pipeline = s_sgl.stack[s_sgl.stack_depth - 1];
    sg_view view = s_sgl.texturing && s_sgl.view.id ? s_sgl.view : s_sgl.white_view;
    sg_sampler sampler = s_sgl.texturing && s_sgl.sampler.id ? s_sgl.sampler : s_sgl.default_sampler;
    // Extend the previous draw when nothing but the vertices differs: most UI frames are a
    // long run of lines and quads with one state.
    if (s_sgl.num_commands > 0) {
        SglCommand* last = &s_sgl.commands[s_sgl.num_commands - 1];
        // The vertex ranges must touch, since one draw covers one unbroken range: a command with
        // base 0 and 6 vertices can take a primitive that begins at vertex 6. The matrices are
        // compared bit by bit.
        if (last->kind == SGL__CMD_DRAW && last->layer == s_sgl.layer && last->pipeline == pipeline &&
            last->lines == lines && last->view.id == view.id && last->sampler.id == sampler.id &&
            last->base_vertex + last->num_vertices == s_sgl.begin_vertex &&
            memcmp(&s_sgl.uniforms[last->uniform_index], &mvp, sizeof mvp) == 0) {
            last->num_vertices += count;
            return;
        }
    }
    SglCommand* cmd = sgl__command();
    if (!cmd) {
        s_sgl.num_vertices = s_sgl.begin_vertex;  // drop what no command can draw
        return;
    }
    int ui = s_sgl.num_uniforms;
    // Only the newest matrix is compared, so a sequence A, B, A stores three entries. This runs
    // after the command was obtained, which keeps the number of matrices within the number of
    // commands.
    if (ui == 0 || memcmp(&s_sgl.uniforms[ui - 1], &mvp, sizeof mvp) != 0) {
        s_sgl.uniforms[s_sgl.num_uniforms++] = mvp;
        ui = s_sgl.num_uniforms - 1;
    } else {
        ui = ui - 1;
    }
    cmd->kind = SGL__CMD_DRAW;
    cmd->pipeline = pipeline;
    cmd->lines = lines;
    cmd->view = view;
    cmd->sampler = sampler;
    cmd->base_vertex = s_sgl.begin_vertex;
    cmd->num_vertices = count;
    cmd->uniform_index = ui;
}

// ---- Drawing -------------------------------------------------------------------------------

void sgl_draw_layer(int layer)
{
    OS_CHECK(sgl_fatal, s_sgl.valid, "sgl_draw_layer: not set up");
    OS_CHECK(sgl_fatal, layer >= 0 && layer < SGL_MAX_LAYERS, "sgl_draw_layer: layer out of range");
    sgl__sync_frame();
    bool any = false;
    // A layer without commands returns before the upload, so drawing an empty layer does not yet
    // close the frame for recording.
    for (int i = 0; i < s_sgl.num_commands && !any; i++) any = s_sgl.commands[i].layer == layer;
    if (!any) return;
    if (!s_sgl.uploaded && s_sgl.num_vertices > 0) {
        sg_range data = {s_sgl.vertices, (size_t)s_sgl.num_vertices * sizeof(SglVertex)};
        sg_update_buffer(s_sgl.vbuf, &data);
    }
    s_sgl.uploaded = true;
    int w = sg_pass_width(), h = sg_pass_height();
    // Each layer starts with the whole pass visible, whatever rectangle was set before.
    sg_apply_scissor_rect(0, 0, w, h, true);
    sg_pipeline applied = {0};
    int applied_uniform = -1;
    sg_view bound_view = {0};
    sg_sampler bound_sampler = {0};
    for (int i = 0; i < s_sgl.num_commands; i++) {
        const SglCommand* cmd = &s_sgl.commands[i];
        if (cmd->layer != layer) continue;
        if (cmd->kind == SGL__CMD_SCISSOR) {
            sg_apply_scissor_rect(cmd->x, cmd->y, cmd->w, cmd->h, cmd->origin_top_left);
            continue;
        }
        const SglPipelineSlot* pip = sgl__pipeline(cmd->pipeline);
        if (!pip) continue;  // destroyed after recording
        sg_pipeline sp = cmd->lines ? pip->lines : pip->triangles;
        if (sp.id != applied.id) {
            sg_apply_pipeline(sp);
            applied = sp;
            // Forces the matrix to be sent again for the new pipeline, even if the next command
            // uses the same one.
            applied_uniform = -1;
            bound_view = {0};  // a new pipeline needs its vertex layout bound again
            bound_sampler = {0};
        }
        // Recorded view ids are not 0, because sgl_end puts in the white view, so the first draw
        // after a pipeline change always binds.
        if (cmd->view.id != bound_view.id || cmd->sampler.id != bound_sampler.id) {
            sg_bindings b;
            memset(&b, 0, sizeof b);
            b.vertex_buffers[0] = s_sgl.vbuf;
            b.views[0] = cmd->view;
            b.samplers[0] = cmd->sampler;
            // A texture destroyed after recording would fault the bind: draw untextured.
            if (sg_query_view_state(cmd->view) != SG_RESOURCESTATE_VALID) b.views[0] = s_sgl.white_view;
            if (sg_query_sampler_state(cmd->sampler) != SG_RESOURCESTATE_VALID) b.samplers[0] = s_sgl.default_sampler;
            sg_apply_bindings(&b);
            // Remembers the recorded handles, not the substitutes, so that the next command with
            // the same destroyed texture compares equal and needs no new bind.
            bound_view = cmd->view;
            bound_sampler = cmd->sampler;
        }
        if (cmd->uniform_index != applied_uniform) {
            sg_range u = {&s_sgl.uniforms[cmd->uniform_index], sizeof(SglMatrix)};
            sg_apply_uniforms(0, &u);
            applied_uniform = cmd->uniform_index;
        }
        sg_draw(cmd->base_vertex, cmd->num_vertices, 1);
    }
    // Gives the whole pass back to whatever draws after this layer.
    sg_apply_scissor_rect(0, 0, w, h, true);
}

int sgl_num_vertices(void)
{
    sgl__sync_frame();
    return s_sgl.num_vertices;
}

int sgl_num_commands(void)
{
    sgl__sync_frame();
    return s_sgl.num_commands;
}

// Digest of everything recorded this frame, for telling whether it equals another frame's.
// Textures enter only by handle, so changed pixels do not show here; sg_resource_version counts
// those.
uint64_t sgl_frame_digest(void)
{
    sgl__sync_frame();
    uint64_t h = sg_digest(0, s_sgl.vertices, (size_t)s_sgl.num_vertices * sizeof(SglVertex));
    h = sg_digest(h, s_sgl.uniforms, (size_t)s_sgl.num_uniforms * sizeof(SglMatrix));
    // Field by field: the records have padding that holds whatever an earlier frame left.
    for (int i = 0; i < s_sgl.num_commands; i++) {
        const SglCommand* c = &s_sgl.commands[i];
        // The fields are copied into 14 integers of 4 bytes each, an array without gaps.
        const int32_t f[14] = {(int32_t)c->kind, c->layer, (int32_t)c->pipeline, c->lines, (int32_t)c->view.id,
                               (int32_t)c->sampler.id, c->base_vertex, c->num_vertices, c->uniform_index,
                               c->x, c->y, c->w, c->h, c->origin_top_left};
        h = sg_digest(h, f, sizeof f);
    }
    return h;
}
