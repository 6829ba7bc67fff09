/*
 * Draws each frame of the window: it brings up the GPU and immediate-mode layers, opens one render
 * pass per frame, and offers lines, curves, circles, icons, images and text as drawing calls. One
 * static record, s_gfx, holds the pipelines, theme colours, frame size and hook tables that the
 * functions share. Text hooks go in first, then gfx_init, then each frame runs gfx_begin, the
 * drawing calls and gfx_end. Drawing calls mostly queue work; gfx_end hashes the queue, skips a
 * frame equal to the one on show, and otherwise flushes it layer by layer. After a device loss,
 * gfx_device_lost_pre and gfx_device_lost_post must run as a pair before the next gfx_begin.
 */
#include "toolkit/gfx.h"

#include "platform/gpu/sg.h"
#include "platform/gpu/sgl.h"
#include "platform/gpu/sglue.h"
#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_nodes.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(gfx, "app/src/toolkit/gfx.cpp")

static_assert((int)GFX_SGL_PIPELINE_STACK == (int)SGL_PIPELINE_STACK_DEPTH, "the immediate-mode layer's pipeline stack");
// gfx_end passes its layer numbers unchanged to sgl_draw_layer and to the text flush, so the two
// limits must be equal.
static_assert((int)GFX_TEXT_LAYER_MAX == (int)SGL_MAX_LAYERS, "one immediate-mode layer per drawing layer");

static const char* GFX_NOT_VALID = "GFX is not valid. Call gfx_init() first.";
// Added outside the stroke's half width, so a 2 pixel line covers 3 pixels including both fades.
static const float GFX_AA_FRINGE = 0.5f;  // pixels of fade on each side of lines, curves, circles
// Lengths below this are not divided by: straight lines are dropped, curve tangents are clamped to
// it.
static const float GFX_MIN_LINE_LENGTH = 0.001f;

// File-wide state, zero at start, so valid, lost and drawn begin false and both hook tables begin
// absent.
static struct {
    bool valid;
    float clear_rgb[3];  // 0 to 255
    uint32_t empty_cell_color;
    uint32_t data_cell_color;
    // The theme's own values, kept apart from the current ones so that gfx_set_empty_cell_color
    // can change a map's colour without losing the default. Zero means no theme has been applied
    // yet.
    uint32_t default_empty_cell_color;
    uint32_t default_data_cell_color;
    sgl_pipeline aa_pipeline;
    // The last layer gfx_end flushes. gfx_begin sets it back to GFX_FIRST_HIGHEST_LAYER, so a
    // higher layer has to be raised again in each frame that uses it.
    uint32_t highest_layer;
    sgl_pipeline icon_pipeline;
    float frame_width, frame_height;
    bool lost;  // between gfx_device_lost_pre and gfx_device_lost_post
    bool has_text;
    GfxTextHooks text;
    bool has_ui;
    GfxDeviceHooks ui;
    // What the last drawn frame drew, to tell a frame that would draw the same again.
    bool drawn;
    // Only meaningful while drawn is true.
    uint64_t drawn_digest;
    uint64_t drawn_resources;  // sg_resource_version after it drew
} s_gfx;

// ---- Hooks -------------------------------------------------------------------------------

void gfx_set_text_hooks(const GfxTextHooks* hooks)
{
    // gfx_init calls the init hook once, so a table set after it would never have been
    // initialised.
    OS_CHECK(gfx_fatal, !s_gfx.valid, "gfx_set_text_hooks: must be called before gfx_init");
    OS_CHECK(gfx_fatal, hooks, "gfx_set_text_hooks: hooks NULL");
    // These slots are called without a null test. frame_digest and frame_end are left out of the
    // check because they are optional: without the first, frames are never skipped, and without
    // the second, nothing runs after the pass.
    OS_CHECK(gfx_fatal,
             hooks->init && hooks->draw && hooks->flush_layer && hooks->frame_reset && hooks->device_lost_pre &&
                 hooks->device_lost_post && hooks->destroy,
             "gfx_set_text_hooks: every slot must be set");
    // Copied by value, so the caller's table need not outlive the call.
    s_gfx.text = *hooks;
    s_gfx.has_text = true;
}

// Unlike the text hooks, these may be set after gfx_init, since they are used only around a device
// loss.
void gfx_set_ui_device_hooks(const GfxDeviceHooks* hooks)
{
    OS_CHECK(gfx_fatal, hooks, "gfx_set_ui_device_hooks: hooks NULL");
    OS_CHECK(gfx_fatal, hooks->device_lost_pre && hooks->device_lost_post, "gfx_set_ui_device_hooks: every slot must be set");
    s_gfx.ui = *hooks;
    s_gfx.has_ui = true;
}

// ---- GPU set-up shared by gfx_init and the device-loss rebuild ---------------------------

static void gfx__log(const char* line)
{
    fprintf(stderr, "gfx: %s\n", line);
}

// Starts the GPU layer before the immediate-mode layer, which is built on it, and gives both the
// same sample count. gfx_init and the device-loss rebuild share it so that the two set-ups cannot
// drift apart.
static void gfx__setup_gpu_layers(void)
{
    sg_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.environment = sglue_environment();
    desc.logger = gfx__log;
    sg_setup(&desc);
    sgl_desc gl;
    memset(&gl, 0, sizeof gl);
    gl.max_vertices = GFX_SGL_MAX_VERTICES;
    gl.max_commands = GFX_SGL_MAX_COMMANDS;
    gl.sample_count = desc.environment.sample_count;
    gl.logger = gfx__log;
    sgl_setup(&gl);
}

// Both immediate-mode pipelines blend colour by source alpha and keep the default for alpha.
static sgl_pipeline gfx__make_blend_pipeline(const char* label)
{
    // Zeroing the description first leaves every field not named here at the library's default.
    // The sample count has to match the pass the pipeline draws into.
    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.color.write_mask = SG_COLORMASK_RGBA;
    pd.color.blend.enabled = true;
    pd.color.blend.src_factor_rgb = SG_BLENDFACTOR_SRC_ALPHA;
    pd.color.blend.dst_factor_rgb = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    pd.sample_count = sglue_environment().sample_count;
    pd.label = label;
    return sgl_make_pipeline(&pd);
}

static void gfx__make_pipelines(void)
{
    s_gfx.aa_pipeline = gfx__make_blend_pipeline("aa-line-pipeline");
    s_gfx.icon_pipeline = gfx__make_blend_pipeline("icon-pipeline");
    // The drawing calls load these pipelines without asking whether they exist, so a failure stops
    // here.
    OS_CHECK(gfx_fatal, sgl_isvalid() && s_gfx.icon_pipeline.id != 0, "gfx_icon_pipeline_init: failed to create pipeline");
}

// ---- Instanced renderers ----------------------------------------------------------------

void gfx_instanced_make(const GfxInstancedDesc* desc, GfxInstancedGpu* out)
{
    // The renderer brings its own fatal function, used for the later checks, so that a failed
    // shader or buffer is reported under the renderer's name and not this one's.
    OS_CHECK(gfx_fatal, desc && out && desc->fatal, "gfx_instanced_make: desc, out and fatal are required");
    memset(out, 0, sizeof *out);
    sg_shader_desc sd;
    memset(&sd, 0, sizeof sd);
    sd.vertex_source = desc->vertex_source;
    sd.fragment_source = desc->fragment_source;
    // Attribute 0 is the quad corner; the others come from the instance record.
    for (int i = 0; i < SG_MAX_VERTEX_ATTRS; i++) sd.attrs[i].name = desc->attr_names[i];
    // 16 floats, the size of the matrix gfx_instanced_draw uploads. Both must change together.
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, 16 * sizeof(float), "vs_params"};
    sd.label = desc->labels[0];
    out->shader = sg_make_shader(&sd);
    OS_CHECK(desc->fatal, sg_query_shader_state(out->shader) == SG_RESOURCESTATE_VALID, desc->invalid_messages[0]);

    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.shader = out->shader;
    // Buffer 0 steps per vertex through the shared unit quad, buffer 1 steps once per instance
    // through the renderer's records.
    pd.layout.buffers[0] = {2 * sizeof(float), SG_VERTEXSTEP_PER_VERTEX};
    pd.layout.buffers[1] = {desc->instance_stride, SG_VERTEXSTEP_PER_INSTANCE};
    pd.layout.attrs[0] = {0, 0, SG_VERTEXFORMAT_FLOAT2};
    for (int i = 1; i < SG_MAX_VERTEX_ATTRS; i++) {
        // Slots the renderer leaves at the invalid format stay out of the layout, so gaps in the
        // attribute list are allowed.
        if (desc->instance_attrs[i].format == SG_VERTEXFORMAT_INVALID) continue;
        pd.layout.attrs[i] = {1, desc->instance_attrs[i].offset, desc->instance_attrs[i].format};
    }
    pd.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
    pd.index_type = SG_INDEXTYPE_UINT16;
    // Depth never rejects a pixel, so the order of drawing alone decides what covers what.
    pd.depth.compare = SG_COMPAREFUNC_ALWAYS;
    pd.color.blend = {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
                      SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
    pd.sample_count = sglue_environment().sample_count;
    pd.label = desc->labels[1];
    out->pipeline = sg_make_pipeline(&pd);
    OS_CHECK(desc->fatal, sg_query_pipeline_state(out->pipeline) == SG_RESOURCESTATE_VALID, desc->invalid_messages[1]);

    // The corners of a unit square going round from (0, 0); the two triangles 0-1-2 and 0-2-3
    // share the diagonal.
    static const float corners[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    static const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    bd.data = {corners, sizeof corners};
    bd.label = desc->labels[2];
    out->quad_vbuf = sg_make_buffer(&bd);
    OS_CHECK(desc->fatal, sg_query_buffer_state(out->quad_vbuf) == SG_RESOURCESTATE_VALID, desc->invalid_messages[2]);
    memset(&bd, 0, sizeof bd);
    bd.type = SG_BUFFERTYPE_INDEXBUFFER;
    bd.data = {indices, sizeof indices};
    bd.label = desc->labels[3];
    out->ibuf = sg_make_buffer(&bd);
    OS_CHECK(desc->fatal, sg_query_buffer_state(out->ibuf) == SG_RESOURCESTATE_VALID, desc->invalid_messages[3]);
    // Rewritten every frame: a streaming buffer.
    memset(&bd, 0, sizeof bd);
    bd.size = desc->instance_buffer_bytes;
    bd.usage = SG_USAGE_STREAM;
    bd.label = desc->labels[4];
    out->instances = sg_make_buffer(&bd);
    OS_CHECK(desc->fatal, sg_query_buffer_state(out->instances) == SG_RESOURCESTATE_VALID, desc->invalid_messages[4]);
}

// Released in the reverse order of making, then zeroed so that no stale handle stays in the
// record. This is for a living device only; after a device loss the handles are forgotten instead.
void gfx_instanced_destroy(GfxInstancedGpu* gpu)
{
    sg_destroy_buffer(gpu->instances);
    sg_destroy_buffer(gpu->ibuf);
    sg_destroy_buffer(gpu->quad_vbuf);
    sg_destroy_pipeline(gpu->pipeline);
    sg_destroy_shader(gpu->shader);
    memset(gpu, 0, sizeof *gpu);
}

// Draws `count` copies of the unit quad. The start is an offset in bytes, not an instance index:
// with a 32 byte record, instance 10 starts at 320. Needs an open pass, and the projection follows
// the size given to the latest gfx_begin.
void gfx_instanced_draw(const GfxInstancedGpu* gpu, int first_instance_bytes, int count)
{
    float m[16];
    gfx_frame_projection(m);
    sg_apply_pipeline(gpu->pipeline);
    sg_bindings b;
    memset(&b, 0, sizeof b);
    b.vertex_buffers[0] = gpu->quad_vbuf;
    b.vertex_buffers[1] = gpu->instances;
    b.vertex_buffer_offsets[1] = first_instance_bytes;
    b.index_buffer = gpu->ibuf;
    sg_apply_bindings(&b);
    sg_range u = {m, sizeof m};
    // Uniforms go to the bound pipeline, so the pipeline has to be applied first.
    sg_apply_uniforms(0, &u);
    sg_draw(0, 6, count);
}

// ---- Set-up and frame --------------------------------------------------------------------

void gfx_init(void)
{
    // 1. Once only, on a running window.
    OS_CHECK(gfx_fatal, !s_gfx.valid, "Tried to re-init the GFX state. Only call this function once.");
    OS_CHECK(gfx_fatal, sapp_isvalid(), "gfx_init: the window layer is not running");
    // 2.-3. The GPU layer and the immediate-mode layer on the window's context.
    gfx__setup_gpu_layers();
    // 4. and 8. (below): the anti-aliased line pipeline and the icon pipeline, one description.
    // 5. Theme defaults.
    s_gfx.clear_rgb[0] = s_gfx.clear_rgb[1] = s_gfx.clear_rgb[2] = 255.0f;
    // Zero marks the theme as not applied, so gfx_set_default_cell_colors has to run after this
    // function; colours set earlier are wiped here.
    s_gfx.empty_cell_color = s_gfx.data_cell_color = 0;
    s_gfx.default_empty_cell_color = s_gfx.default_data_cell_color = 0;
    // 6.-7. The text module and its three faces.
    if (s_gfx.has_text) s_gfx.text.init();
    // 4. and 8.
    gfx__make_pipelines();
    // 9. Renderers.
    gfx_cells_init();
    gfx_nodes_init();
    // 10.
    s_gfx.highest_layer = GFX_FIRST_HIGHEST_LAYER;
    // Set last, so the frame functions refuse to run until every part above is ready.
    s_gfx.valid = true;
}

bool gfx_is_valid(void) { return s_gfx.valid; }

void gfx_new_frame(void)
{
    OS_CHECK(gfx_fatal, s_gfx.valid, GFX_NOT_VALID);
}

void gfx_begin(float width, float height)
{
    // 1.
    OS_CHECK(gfx_fatal, s_gfx.valid, GFX_NOT_VALID);
    // The pipelines and buffers are gone between the two device-loss calls, so a frame must not
    // start there.
    OS_CHECK(gfx_fatal, !s_gfx.lost, "gfx_begin: device lost and not rebuilt");
    // Sizes under 2 become 1, which keeps a minimised or zero-sized window from producing a
    // division by zero in the projection.
    s_gfx.frame_width = width < 2.0f ? 1.0f : width;
    s_gfx.frame_height = height < 2.0f ? 1.0f : height;
    // 2. Window pixels, y down.
    sgl_defaults();
    sgl_matrix_mode_projection();
    // Bottom is the height and top is 0, which turns the y axis downwards.
    sgl_ortho(0.0f, s_gfx.frame_width, s_gfx.frame_height, 0.0f, -1.0f, 1.0f);
    // 3.
    sg_pass pass;
    memset(&pass, 0, sizeof pass);
    pass.action.color.load_action = SG_LOADACTION_CLEAR;
    // The theme keeps channels as 0 to 255 while the GPU takes 0 to 1, so 255 becomes 1.0. The
    // window is cleared fully opaque.
    pass.action.color.clear_value = {s_gfx.clear_rgb[0] / 255.0f, s_gfx.clear_rgb[1] / 255.0f,
                                     s_gfx.clear_rgb[2] / 255.0f, 1.0f};
    pass.action.depth.load_action = SG_LOADACTION_CLEAR;
    pass.action.depth.clear_value = 1.0f;
    pass.swapchain = sglue_swapchain();
    pass.label = "gfx-frame";
    sg_begin_pass(&pass);
    // 4. Reset the frame's queues.
    s_gfx.highest_layer = GFX_FIRST_HIGHEST_LAYER;
    gfx_cells_begin_frame();
    gfx_nodes_begin_frame();
}

// Everything the frame queued, and what it is drawn into.
static uint64_t gfx__frame_digest(void)
{
    // Size and clear colour are included because the same queue looks different in a resized
    // window or on another background.
    const float geometry[6] = {s_gfx.frame_width, s_gfx.frame_height, s_gfx.clear_rgb[0], s_gfx.clear_rgb[1],
                               s_gfx.clear_rgb[2], (float)s_gfx.highest_layer};
    uint64_t d = sg_digest(0, geometry, sizeof geometry);
    // Hashes the raw bytes of the cell records, chained onto the digest so far; the other parts
    // supply digests of their own.
    d = sg_digest(d, gfx_cells_instances(), (size_t)gfx_cells_count() * sizeof(GfxCellInstance));
    // The text digest is called without a null test: gfx_end comes here only when there is no text
    // module or its digest slot is set.
    const uint64_t parts[3] = {gfx_nodes_frame_digest(), sgl_frame_digest(), s_gfx.has_text ? s_gfx.text.frame_digest() : 0};
    return sg_digest(d, parts, sizeof parts);
}

// Text may render into targets of its own between the frame's pass and the commit.
static void gfx__text_frame_end(void)
{
    if (s_gfx.has_text && s_gfx.text.frame_end) s_gfx.text.frame_end();
}

void gfx_end(void)
{
    // A frame that queued exactly what the window already shows (an idle wake that found
    // nothing changed) is not drawn again: the window keeps the last frame. An offscreen target
    // is read back, not shown, and is always drawn.
    bool known = !s_gfx.has_text || s_gfx.text.frame_digest;
    // Taken before any flush, while the queues still hold the whole frame.
    uint64_t digest = known ? gfx__frame_digest() : 0;
    // The digest covers what was queued; the resource version catches GPU objects that changed
    // underneath an equal queue. The window must also still hold the last frame intact.
    if (known && s_gfx.drawn && digest == s_gfx.drawn_digest && sg_resource_version() == s_gfx.drawn_resources &&
        sapp_last_frame_intact() && !sglue_offscreen_active()) {
        // A skipped frame still has to empty the text queue, close the pass gfx_begin opened and
        // commit, or the next frame would start on leftovers. The cell and node queues are reset
        // by gfx_begin.
        if (s_gfx.has_text) s_gfx.text.frame_reset();
        sg_end_pass();
        gfx__text_frame_end();
        sg_commit();
        sapp_skip_present();
        return;
    }
    // Per layer: cells (layer 5 only), rectangles, immediate-mode geometry, text; a higher layer
    // covers everything below it.
    for (uint32_t layer = 0; layer <= s_gfx.highest_layer && layer < GFX_TEXT_LAYER_MAX; layer++) {
        if (layer == GFX_CELL_LAYER) gfx_cells_flush();
        gfx_nodes_flush_layer(layer);
        sgl_draw_layer((int)layer);
        if (s_gfx.has_text) s_gfx.text.flush_layer((int)layer);
    }
    if (s_gfx.has_text) s_gfx.text.frame_reset();
    sg_end_pass();
    gfx__text_frame_end();
    sg_commit();
    // When the text module offers no digest the frame cannot be compared, so it is recorded as not
    // drawn.
    s_gfx.drawn = known;
    s_gfx.drawn_digest = digest;
    // Read after the draw and the commit, so that resources the frame itself touched do not make
    // the next equal frame look changed.
    s_gfx.drawn_resources = sg_resource_version();
}

// Takes down the renderers and text before the immediate-mode layer, and the GPU layer last, since
// each rests on the ones after it.
void gfx_shutdown(void)
{
    OS_CHECK(gfx_fatal, s_gfx.valid, GFX_NOT_VALID);
    gfx_nodes_destroy();
    gfx_cells_destroy();
    if (s_gfx.has_text) s_gfx.text.destroy();
    sgl_shutdown();
    sg_shutdown();
    s_gfx.aa_pipeline = {0};
    s_gfx.icon_pipeline = {0};
}

// ---- Device loss -------------------------------------------------------------------------

void gfx_device_lost_pre(void)
{
    // A loss before gfx_init has nothing to forget, and gfx_device_lost_post returns early in the
    // same way.
    if (!s_gfx.valid) return;
    OS_CHECK(gfx_fatal, !s_gfx.lost, "gfx_device_lost_pre: called twice without gfx_device_lost_post");
    // Forget, never destroy: the objects went with the device. The CPU copies stay.
    gfx_cells_device_lost_pre();
    gfx_nodes_device_lost_pre();
    if (s_gfx.has_text) s_gfx.text.device_lost_pre();
    if (s_gfx.has_ui) s_gfx.ui.device_lost_pre();
    s_gfx.aa_pipeline = {0};
    s_gfx.icon_pipeline = {0};
    sgl_shutdown();
    sg_shutdown();
    s_gfx.lost = true;
}

// Rebuilds from the bottom up: GPU layers, pipelines, then the renderers, text and UI that create
// their objects on them. The lost flag is cleared only after all of them have finished.
void gfx_device_lost_post(void)
{
    if (!s_gfx.valid) return;
    OS_CHECK(gfx_fatal, s_gfx.lost, "gfx_device_lost_post: gfx_device_lost_pre did not run");
    gfx__setup_gpu_layers();
    gfx__make_pipelines();
    if (gfx_cells_is_initialised()) gfx_cells_device_lost_post();
    if (gfx_nodes_is_initialised()) gfx_nodes_device_lost_post();
    if (s_gfx.has_text) s_gfx.text.device_lost_post();
    if (s_gfx.has_ui) s_gfx.ui.device_lost_post();
    s_gfx.lost = false;
    s_gfx.drawn = false;  // a new device shows nothing yet
}

// ---- Layers and frame geometry -----------------------------------------------------------

void gfx_raise_highest_layer(uint32_t layer)
{
    // Only ever raises within a frame; a lower layer or one beyond the limit is ignored.
    if (layer < GFX_TEXT_LAYER_MAX && layer > s_gfx.highest_layer) s_gfx.highest_layer = layer;
}

uint32_t gfx_highest_layer(void) { return s_gfx.highest_layer; }
// Before the first gfx_begin the stored size is 0, and 1 is returned so that callers can divide by
// it.
float gfx_frame_width(void) { return s_gfx.frame_width >= 1.0f ? s_gfx.frame_width : 1.0f; }
float gfx_frame_height(void) { return s_gfx.frame_height >= 1.0f ? s_gfx.frame_height : 1.0f; }

// Builds a column-major matrix from window pixels, y down, to clip space. For a width of 800, x is
// multiplied by 0.0025 and moved by -1, so 0 lands on -1 and 800 on 1; y runs from 1 at the top to
// -1 at the bottom.
void gfx_frame_projection(float out[16])
{
    float w = gfx_frame_width(), h = gfx_frame_height();
    memset(out, 0, 16 * sizeof(float));
    out[0] = 2.0f / w;
    out[5] = -2.0f / h;
    out[10] = -1.0f;
    out[12] = -1.0f;
    out[13] = 1.0f;
    out[15] = 1.0f;
}

// ---- Theme cell colours ------------------------------------------------------------------

void gfx_set_default_cell_colors(uint32_t empty, uint32_t data)
{
    // Zero is refused because it stands for "not applied" in gfx_get_default_empty_cell_color.
    OS_CHECK(gfx_fatal, empty != 0, "gfx_set_default_cell_colors: empty must be opaque");
    OS_CHECK(gfx_fatal, data != 0, "gfx_set_default_cell_colors: data must be opaque");
    s_gfx.default_empty_cell_color = s_gfx.empty_cell_color = empty;
    s_gfx.default_data_cell_color = s_gfx.data_cell_color = data;
}

uint32_t gfx_get_default_empty_cell_color(void)
{
    OS_CHECK(gfx_fatal, s_gfx.default_empty_cell_color != 0, "gfx_get_default_empty_cell_color: theme defaults not yet applied");
    return s_gfx.default_empty_cell_color;
}

uint32_t gfx_get_empty_cell_color(void) { return s_gfx.empty_cell_color; }
// Changes the current colour only; the theme default stays available for a return to it.
void gfx_set_empty_cell_color(uint32_t colour) { s_gfx.empty_cell_color = colour; }
uint32_t gfx_get_data_cell_color(void) { return s_gfx.data_cell_color; }

// ---- Primitives --------------------------------------------------------------------------

static uint32_t gfx__opaque(uint32_t colour) { return colour | 0xFF000000u; }
// Keeps red, green and blue, so that a fade towards this colour changes the alpha alone and the
// edge does not darken.
static uint32_t gfx__clear_alpha(uint32_t colour) { return colour & 0x00FFFFFFu; }

// Takes the corners in order round the outline; a crossed order would fold the quad.
static void gfx__quad(float ax, float ay, float bx, float by, float cx, float cy, float dx, float dy, uint32_t colour)
{
    sgl_begin_quads();
    sgl_v2f_c1i(ax, ay, colour);
    sgl_v2f_c1i(bx, by, colour);
    sgl_v2f_c1i(cx, cy, colour);
    sgl_v2f_c1i(dx, dy, colour);
    sgl_end();
}

// One band of an anti-aliased stroke: from p + n·from to q + n·to (normals na at p, nb at q),
// with colour ca at offset `from` and cb at offset `to`.
static void gfx__band(float px, float py, float qx, float qy, float nax, float nay, float nbx, float nby, float from,
                      float to, uint32_t ca, uint32_t cb)
{
    sgl_begin_quads();
    sgl_v2f_c1i(px + nax * from, py + nay * from, ca);
    sgl_v2f_c1i(qx + nbx * from, qy + nby * from, ca);
    sgl_v2f_c1i(qx + nbx * to, qy + nby * to, cb);
    sgl_v2f_c1i(px + nax * to, py + nay * to, cb);
    sgl_end();
}

// The three bands of an anti-aliased stroke segment: fringe, core, fringe.
static void gfx__aa_segment(float px, float py, float qx, float qy, float nax, float nay, float nbx, float nby,
                            float half, uint32_t colour)
{
    // The alpha of the given colour is ignored: the core is opaque and only the fringes are
    // transparent.
    uint32_t solid = gfx__opaque(colour), clear = gfx__clear_alpha(colour);
    float outer = half + GFX_AA_FRINGE;
    // With a thickness of 2, half is 1 and outer 1.5: the stroke fades in from 1.5 to 1, is solid
    // from 1 to -1, and fades out to -1.5.
    gfx__band(px, py, qx, qy, nax, nay, nbx, nby, outer, half, clear, solid);
    gfx__band(px, py, qx, qy, nax, nay, nbx, nby, half, -half, solid, solid);
    gfx__band(px, py, qx, qy, nax, nay, nbx, nby, -half, -outer, solid, clear);
}

void gfx_draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t colour)
{
    float dx = x1 - x0, dy = y1 - y0;
    float len = sqrtf(dx * dx + dy * dy);
    // Too short to have a direction; going on could divide by zero.
    if (len < GFX_MIN_LINE_LENGTH) return;
    float nx = -dy / len * thickness * 0.5f, ny = dx / len * thickness * 0.5f;
    gfx__quad(x0 + nx, y0 + ny, x0 - nx, y0 - ny, x1 - nx, y1 - ny, x1 + nx, y1 + ny, gfx__opaque(colour));
}

void gfx_draw_line_aa(float x0, float y0, float x1, float y1, float thickness, uint32_t colour)
{
    float dx = x1 - x0, dy = y1 - y0;
    float len = sqrtf(dx * dx + dy * dy);
    if (len < GFX_MIN_LINE_LENGTH) return;
    // A unit normal here, unlike in gfx_draw_line, because gfx__aa_segment applies the half width
    // and the fringe itself.
    float nx = -dy / len, ny = dx / len;
    sgl_push_pipeline();
    sgl_load_pipeline(s_gfx.aa_pipeline);
    gfx__aa_segment(x0, y0, x1, y1, nx, ny, nx, ny, thickness * 0.5f, colour);
    sgl_pop_pipeline();
}

// Draws a line as a rectangle on whole pixels, so that its edges stay sharp without blending. The
// longer axis decides whether it is treated as horizontal or vertical, so a slanted line comes out
// straight. From (10.2, 5) to (20.7, 5) with thickness 1.4 it fills x 10 to 21 and y 5 to 6.
void draw_line_crisp(float x0, float y0, float x1, float y1, float thickness, uint32_t colour)
{
    // Rounds to whole pixels, with at least 1 so that a hairline never vanishes.
    float t = (float)(int)(thickness + 0.5f);
    if (t < 1.0f) t = 1.0f;
    float left, right, top, bottom;
    if (fabsf(x1 - x0) >= fabsf(y1 - y0)) {
        // Centres the thickness on the mean of both ends, then snaps the near edge; the far edge
        // follows from it, so the thickness stays exact.
        top = floorf((y0 + y1) * 0.5f - t * 0.5f + 0.5f);
        bottom = top + t;
        left = floorf(fminf(x0, x1) + 0.5f);
        right = floorf(fmaxf(x0, x1) + 0.5f);
    } else {
        left = floorf((x0 + x1) * 0.5f - t * 0.5f + 0.5f);
        right = left + t;
        top = floorf(fminf(y0, y1) + 0.5f);
        bottom = floorf(fmaxf(y0, y1) + 0.5f);
    }
    OS_CHECK(gfx_fatal, right >= left, "draw_line_crisp: degenerate x extent");
    OS_CHECK(gfx_fatal, bottom >= top, "draw_line_crisp: degenerate y extent");
    if (right - left < 0.5f && bottom - top < 0.5f) return;
    gfx__quad(left, top, right, top, right, bottom, left, bottom, gfx__opaque(colour));
}

void gfx_draw_bezier(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3, float thickness,
                     uint32_t colour)
{
    float px[GFX_BEZIER_SAMPLES], py[GFX_BEZIER_SAMPLES], nx[GFX_BEZIER_SAMPLES], ny[GFX_BEZIER_SAMPLES];
    for (int i = 0; i < GFX_BEZIER_SAMPLES; i++) {
        // Dividing by one less than the sample count puts the first sample at 0 and the last at 1,
        // exactly on the end points.
        float t = (float)i / (float)(GFX_BEZIER_SAMPLES - 1), u = 1.0f - t;
        px[i] = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
        py[i] = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
        // The curve's derivative, which gives the tangent; turned by a quarter it is the normal.
        float dx = 3 * (u * u * (x1 - x0) + 2 * u * t * (x2 - x1) + t * t * (x3 - x2));
        float dy = 3 * (u * u * (y1 - y0) + 2 * u * t * (y2 - y1) + t * t * (y3 - y2));
        // Where control points coincide the derivative can be 0. The clamp avoids the division by
        // zero, and the normal is then 0, so the stroke narrows to the curve's point there.
        float len = fmaxf(sqrtf(dx * dx + dy * dy), GFX_MIN_LINE_LENGTH);
        nx[i] = -dy / len;
        ny[i] = dx / len;
    }
    sgl_push_pipeline();
    sgl_load_pipeline(s_gfx.aa_pipeline);
    // Each edge is offset along its own sample's normal, so neighbouring segments share edges.
    for (int i = 0; i + 1 < GFX_BEZIER_SAMPLES; i++) {
        gfx__aa_segment(px[i], py[i], px[i + 1], py[i + 1], nx[i], ny[i], nx[i + 1], ny[i + 1], thickness * 0.5f, colour);
    }
    sgl_pop_pipeline();
}

void gfx_draw_circle(float cx, float cy, float radius, uint32_t colour)
{
    // A radius under half a pixel leaves no solid core: with 0.3 the inner radius is 0 and the
    // fade ends at 0.8.
    float inner = fmaxf(0.0f, radius - GFX_AA_FRINGE), outer = radius + GFX_AA_FRINGE;
    float step = 2.0f * (float)M_PI / (float)GFX_CIRCLE_SEGMENTS;
    uint32_t solid = gfx__opaque(colour), clear = gfx__clear_alpha(colour);
    // The opaque disc is a fan around the centre and needs no blending; the ring drawn after it
    // fades from the disc's edge outwards. Both use the same angles, so their edges meet.
    sgl_begin_triangles();
    for (int i = 1; i <= GFX_CIRCLE_SEGMENTS; i++) {
        float a0 = (float)(i - 1) * step, a1 = (float)i * step;
        sgl_v2f_c1i(cx, cy, solid);
        sgl_v2f_c1i(cx + cosf(a0) * inner, cy + sinf(a0) * inner, solid);
        sgl_v2f_c1i(cx + cosf(a1) * inner, cy + sinf(a1) * inner, solid);
    }
    sgl_end();
    sgl_push_pipeline();
    sgl_load_pipeline(s_gfx.aa_pipeline);
    sgl_begin_quads();
    for (int i = 1; i <= GFX_CIRCLE_SEGMENTS; i++) {
        float a0 = (float)(i - 1) * step, a1 = (float)i * step;
        float c0 = cosf(a0), s0 = sinf(a0), c1 = cosf(a1), s1 = sinf(a1);
        sgl_v2f_c1i(cx + c0 * inner, cy + s0 * inner, solid);
        sgl_v2f_c1i(cx + c1 * inner, cy + s1 * inner, solid);
        sgl_v2f_c1i(cx + c1 * outer, cy + s1 * outer, clear);
        sgl_v2f_c1i(cx + c0 * outer, cy + s0 * outer, clear);
    }
    sgl_end();
    sgl_pop_pipeline();
}

// Leaves the pipeline pushed: the caller must pop it with sgl_pop_pipeline when done, or the
// stack, whose depth is limited, fills up.
void gfx_push_aa_pipeline(void)
{
    sgl_push_pipeline();
    sgl_load_pipeline(s_gfx.aa_pipeline);
}

static void gfx__textured_quad(float x, float y, float w, float h, sg_view image, sg_sampler sampler, float u0, float v0,
                               float u1, float v1, uint32_t colour)
{
    sgl_enable_texture();
    sgl_texture(image, sampler);
    sgl_begin_quads();
    sgl_v2f_t2f_c1i(x, y, u0, v0, colour);
    sgl_v2f_t2f_c1i(x + w, y, u1, v0, colour);
    sgl_v2f_t2f_c1i(x + w, y + h, u1, v1, colour);
    sgl_v2f_t2f_c1i(x, y + h, u0, v1, colour);
    sgl_end();
    // Texturing is switched off again because the plain shapes above do not set it themselves.
    sgl_disable_texture();
}

static void gfx__icon(float x, float y, float w, float h, sg_view image, sg_sampler sampler, uint32_t colour)
{
    // Position and size are rounded separately, so an icon keeps its size wherever it lands: x
    // 10.4 and width 15.6 become 10 and 16.
    x = floorf(x + 0.5f);
    y = floorf(y + 0.5f);
    w = floorf(w + 0.5f);
    h = floorf(h + 0.5f);
    sgl_push_pipeline();
    sgl_load_pipeline(s_gfx.icon_pipeline);
    gfx__textured_quad(x, y, w, h, image, sampler, 0.0f, 0.0f, 1.0f, 1.0f, colour);
    sgl_pop_pipeline();
}

void draw_svg_icon(float x, float y, float w, float h, sg_view image, sg_sampler sampler)
{
    OS_CHECK(gfx_fatal, s_gfx.icon_pipeline.id != 0, "draw_svg_icon: icon pipeline not initialised");
    gfx__icon(x, y, w, h, image, sampler, 0xFFFFFFFFu);
}

void draw_svg_icon_faded(float x, float y, float w, float h, sg_view image, sg_sampler sampler, float alpha)
{
    OS_CHECK(gfx_fatal, s_gfx.icon_pipeline.id != 0, "draw_svg_icon_faded: icon pipeline not initialised");
    OS_CHECK(gfx_fatal, alpha >= 0.0f && alpha <= 1.0f, "draw_svg_icon_faded: alpha out of range");
    // Truncates, so 0.5 becomes 127; the range check above keeps the value within the 8 bits
    // shifted into the alpha byte.
    uint32_t a = (uint32_t)(alpha * 255.0f);
    gfx__icon(x, y, w, h, image, sampler, 0x00FFFFFFu | (a << 24));
}

// The texture edges are given by name, so a part of the image can be drawn, or a mirrored one by
// swapping left and right. Unlike icons, the position is not rounded.
void draw_image(float x, float y, float w, float h, sg_view image, sg_sampler sampler, float u_left, float v_top,
                float u_right, float v_bottom, uint32_t tint)
{
    OS_CHECK(gfx_fatal, w >= 0.0f, "draw_image: w must be non-negative");
    OS_CHECK(gfx_fatal, h >= 0.0f, "draw_image: h must be non-negative");
    // Images carry straight alpha: their transparent pixels must show what lies beneath.
    bool blend = s_gfx.icon_pipeline.id != 0;
    if (blend) {
        sgl_push_pipeline();
        sgl_load_pipeline(s_gfx.icon_pipeline);
    }
    gfx__textured_quad(x, y, w, h, image, sampler, u_left, v_top, u_right, v_bottom, tint);
    // Pops only what was pushed, which keeps the pipeline stack balanced when the icon pipeline
    // does not exist.
    if (blend) sgl_pop_pipeline();
}

void gfx_draw_text(const char* str, int len, float x, float y, float size, uint32_t align_flags, uint32_t colour,
                   bool rotated, bool italic, bool bold, float tracking, bool cap_flag)
{
    OS_CHECK(gfx_fatal, str, "gfx_draw_text: str is NULL");
    OS_CHECK(gfx_fatal, len >= 0, "gfx_draw_text: text_len negative");
    OS_CHECK(gfx_fatal, size > 0.0f, "gfx_draw_text: size must be positive");
    // One face per text: bold wins when both flags are set, as there is no combined style.
    int style = bold ? 1 : italic ? 2 : 0;
    // Without a text module the arguments are still checked, but nothing is drawn.
    if (s_gfx.has_text) s_gfx.text.draw(str, len, x, y, size, align_flags, colour, rotated, style, tracking, cap_flag);
}
