/*
 * Draws rounded, optionally bordered and clipped boxes, grouped by layer. Pushes append to a ring
 * in call order with a parallel array of layer tags; the first flush of a frame that has nodes
 * sorts them by layer and uploads the lot, and each flush then draws just its own layer's slice.
 * Pushes must be finished before that first flush, since a later one changes neither the sorted
 * copy nor the buffer until the next begin_frame. The current clip rectangle is shared state that
 * push copies into each instance.
 */
#include "toolkit/gfx_nodes.h"

#include "platform/gpu/sg.h"
#include "platform/os/os_crash.h"
#include "toolkit/gfx.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

OS_FATAL_MODULE(gfx_nodes, "app/src/toolkit/gfx_nodes.cpp")

static const float GFX_NODES_NO_CLIP[4] = {-1e9f, -1e9f, 1e9f, 1e9f};

// v_pos carries the pixel position to the fragment shader, where it is compared with the clip
// edges. This per-instance clip lets nodes with different clips share one draw call, with no
// scissor change between them.
static const char* GFX_NODES_VS =
    "#version 330\n"
    "uniform vec4 vs_params[4];\n"
    "in vec2 a_corner;\n"
    "in vec4 a_rect;\n"
    "in vec4 a_color;\n"
    "in float a_radius;\n"
    "in float a_border;\n"
    "in uint a_flags;\n"
    "in vec4 a_clip;\n"
    "out vec2 v_uv;\n"
    "flat out vec2 v_size;\n"
    "out vec4 v_color;\n"
    "flat out float v_radius;\n"
    "flat out float v_border;\n"
    "flat out uint v_flags;\n"
    "out vec2 v_pos;\n"
    "flat out vec4 v_clip;\n"
    "void main() {\n"
    "    mat4 m = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    vec2 s = a_rect.xy + a_corner * a_rect.zw;\n"
    "    gl_Position = m * vec4(s, 0.0, 1.0);\n"
    "    v_uv = a_corner;\n"
    "    v_size = a_rect.zw;\n"
    "    v_color = a_color;\n"
    "    v_radius = a_radius;\n"
    "    v_border = a_border;\n"
    "    v_flags = a_flags;\n"
    "    v_pos = s;\n"
    "    v_clip = a_clip;\n"
    "}\n";

// Coverage from the signed distance to a rounded box gives one pixel of anti-aliasing across
// the edge; a border keeps only the ring between the box and a smaller one inside it.
static const char* GFX_NODES_FS =
    "#version 330\n"
    "in vec2 v_uv;\n"
    "flat in vec2 v_size;\n"
    "in vec4 v_color;\n"
    "flat in float v_radius;\n"
    "flat in float v_border;\n"
    "flat in uint v_flags;\n"
    "in vec2 v_pos;\n"
    "flat in vec4 v_clip;\n"
    "out vec4 frag_color;\n"
    "float sdf(vec2 p, vec2 b, float r) {\n"
    "    vec2 q = abs(p) - (b - vec2(r));\n"
    "    return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;\n"
    "}\n"
    "void main() {\n"
    "    vec2 half_size = v_size * 0.5;\n"
    "    vec2 p = v_uv * v_size - half_size;\n"
    "    float r = clamp(v_radius, 0.0, min(half_size.x, half_size.y));\n"
    "    float c = clamp(0.5 - sdf(p, half_size, r), 0.0, 1.0);\n"
    "    if (v_border > 0.0) {\n"
    "        c *= 1.0 - clamp(0.5 - sdf(p, half_size - vec2(v_border), max(r - v_border, 0.0)), 0.0, 1.0);\n"
    "    }\n"
    "    if (v_pos.x < v_clip.x || v_pos.x > v_clip.z || v_pos.y < v_clip.y || v_pos.y > v_clip.w) c = 0.0;\n"
    "    vec4 col = v_color;\n"
    "    if ((v_flags & 1u) != 0u) col.a *= 0.2509804;\n"
    "    frag_color = vec4(col.rgb, col.a * c);\n"
    "}\n";

static struct {
    GfxInstancedGpu gpu;  // shader, pipeline, quad buffer, index buffer, instance buffer
    // Kept in push order even after sorting, so the frame can be sorted and uploaded again after a
    // device loss.
    GfxNodeInstance ring[GFX_NODES_MAX_INSTANCES];
    // layer_tags[i] belongs to ring[i]. The tag stays on the CPU: the shader has no use for it, as
    // the layer only decides which slice a node lands in.
    uint8_t layer_tags[GFX_NODES_MAX_INSTANCES];
    uint32_t count;
    // The copy that is uploaded; offsets index into this array, not into ring.
    GfxNodeInstance sorted[GFX_NODES_MAX_INSTANCES];
    // The extra entry lets layer 31 find its end at offsets[32] like any other layer.
    uint32_t offsets[GFX_TEXT_LAYER_MAX + 1];  // offsets[L]: first sorted instance of layer L
    bool is_sorted;
    bool uploaded;
    // Left, top, right, bottom in window pixels, not a position and size.
    float clip[4];
    bool initialised;
} s_gfx_nodes;

// ---- GPU objects -------------------------------------------------------------------------

static void gfx_nodes__make_gpu_resources(void)
{
    GfxInstancedDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.vertex_source = GFX_NODES_VS;
    desc.fragment_source = GFX_NODES_FS;
    // Position in this list is the attribute slot and must agree with the instance_attrs index
    // below; the shader's input names must match too.
    const char* names[7] = {"a_corner", "a_rect", "a_color", "a_radius", "a_border", "a_flags", "a_clip"};
    memcpy(desc.attr_names, names, sizeof names);
    desc.instance_attrs[1] = {1, (int)offsetof(GfxNodeInstance, x), SG_VERTEXFORMAT_FLOAT4};
    // UBYTE4N turns each colour byte into 0 to 1, so 255 arrives as 1.0 and the lowest byte
    // becomes red.
    desc.instance_attrs[2] = {1, (int)offsetof(GfxNodeInstance, colour), SG_VERTEXFORMAT_UBYTE4N};
    desc.instance_attrs[3] = {1, (int)offsetof(GfxNodeInstance, radius), SG_VERTEXFORMAT_FLOAT};
    desc.instance_attrs[4] = {1, (int)offsetof(GfxNodeInstance, border), SG_VERTEXFORMAT_FLOAT};
    // Read as an integer, not a float, because the fragment shader tests single bits of it.
    desc.instance_attrs[5] = {1, (int)offsetof(GfxNodeInstance, flags), SG_VERTEXFORMAT_UINT};
    desc.instance_attrs[6] = {1, (int)offsetof(GfxNodeInstance, clip), SG_VERTEXFORMAT_FLOAT4};
    desc.instance_stride = (int)sizeof(GfxNodeInstance);
    // The upload comes from sorted, which has the same length and element type as ring, so this
    // size fits both.
    desc.instance_buffer_bytes = sizeof s_gfx_nodes.ring;
    const char* labels[GFX_INSTANCED_OBJECTS] = {"nodes_shader", "gfx-nodes-pipeline", "gfx-nodes-vbuf-quad",
                                                 "gfx-nodes-ibuf", "gfx-nodes-instances"};
    memcpy(desc.labels, labels, sizeof labels);
    const char* messages[GFX_INSTANCED_OBJECTS] = {"gfx_nodes: shader invalid", "gfx_nodes: pipeline invalid",
                                                   "gfx_nodes: quad vbuf invalid", "gfx_nodes: ibuf invalid",
                                                   "gfx_nodes: instance buffer invalid"};
    memcpy(desc.invalid_messages, messages, sizeof messages);
    desc.fatal = gfx_nodes_fatal;
    gfx_instanced_make(&desc, &s_gfx_nodes.gpu);
}

// ---- Lifecycle ---------------------------------------------------------------------------

void gfx_nodes_init(void)
{
    OS_CHECK(gfx_nodes_fatal, !s_gfx_nodes.initialised, "gfx_nodes_init: already initialised");
    gfx_nodes__make_gpu_resources();
    // Needed for more than the counters: it opens the clip. The static storage starts with a clip
    // of all zeros, which would cut away nearly everything pushed.
    gfx_nodes_begin_frame();
    s_gfx_nodes.initialised = true;
}

void gfx_nodes_destroy(void)
{
    OS_CHECK(gfx_nodes_fatal, s_gfx_nodes.initialised, "gfx_nodes_destroy: not initialised");
    // The clip is not reset here; a later init does that through gfx_nodes_begin_frame.
    gfx_instanced_destroy(&s_gfx_nodes.gpu);
    s_gfx_nodes.count = 0;
    s_gfx_nodes.is_sorted = false;
    s_gfx_nodes.uploaded = false;
    s_gfx_nodes.initialised = false;
}

bool gfx_nodes_is_initialised(void) { return s_gfx_nodes.initialised; }

void gfx_nodes_device_lost_pre(void)
{
    // Before init there is nothing to forget, so the call does nothing. Queued nodes, tags and the
    // clip are kept.
    if (s_gfx_nodes.initialised) memset(&s_gfx_nodes.gpu, 0, sizeof s_gfx_nodes.gpu);
}

void gfx_nodes_device_lost_post(void)
{
    OS_CHECK(gfx_nodes_fatal, s_gfx_nodes.gpu.shader.id == 0, "gfx_nodes_device_lost_post: handles not zeroed");
    gfx_nodes__make_gpu_resources();
    // The new instance buffer is empty, so the next flush must upload again; count is left alone,
    // and sorting the same ring gives the same order.
    s_gfx_nodes.is_sorted = false;
    s_gfx_nodes.uploaded = false;
}

void gfx_nodes_begin_frame(void)
{
    s_gfx_nodes.count = 0;
    s_gfx_nodes.is_sorted = false;
    s_gfx_nodes.uploaded = false;
    // A clip left set in one frame must not carry over into the next.
    memcpy(s_gfx_nodes.clip, GFX_NODES_NO_CLIP, sizeof s_gfx_nodes.clip);
}

// ---- Per frame ---------------------------------------------------------------------------

void gfx_nodes_push(float x, float y, float w, float h, uint32_t colour, float radius, float border, uint32_t flags,
                    uint8_t sub_layer)
{
    OS_CHECK(gfx_nodes_fatal, s_gfx_nodes.initialised, "gfx_nodes_push: not initialised");
    OS_CHECK(gfx_nodes_fatal, s_gfx_nodes.count < GFX_NODES_MAX_INSTANCES,
             "gfx_nodes_push: instance ring full — raise GFX_NODES_MAX_INSTANCES");
    // The tag later indexes arrays of 32 entries in the sort, so a bad layer is stopped here,
    // where the caller is still known.
    OS_CHECK(gfx_nodes_fatal, sub_layer < GFX_TEXT_LAYER_MAX, "gfx_nodes_push: sub_layer >= GFX_TEXT_LAYER_MAX");
    float x0 = floorf(x + 0.5f), y0 = floorf(y + 0.5f);
    // Both edges are rounded and the size is taken from them, so boxes that share an edge stay
    // flush: x = 2.5, w = 4 gives 3 to 7.
    float x1 = floorf(x + w + 0.5f), y1 = floorf(y + h + 0.5f);
    GfxNodeInstance* n = &s_gfx_nodes.ring[s_gfx_nodes.count];
    n->x = x0;
    n->y = y0;
    n->w = x1 - x0;
    n->h = y1 - y0;
    n->colour = colour;
    // Radius and border are stored unrounded. The shader limits the radius to half the shorter
    // side, so 30 on a 40 by 20 box draws as 10; a border of 0 or less fills the box.
    n->radius = radius;
    n->border = border;
    n->flags = flags;
    // Taken by value at push time, so changing the clip afterwards affects only later nodes.
    memcpy(n->clip, s_gfx_nodes.clip, sizeof n->clip);
    s_gfx_nodes.layer_tags[s_gfx_nodes.count] = sub_layer;
    s_gfx_nodes.count++;
    // Without this gfx_end could stop its walk below the node's layer and never flush it; a push
    // to layer 12 extends the walk from 7 to 12.
    gfx_raise_highest_layer(sub_layer);
}

void gfx_nodes_set_clip(float x, float y, float w, float h)
{
    OS_CHECK(gfx_nodes_fatal, w >= 0.0f, "gfx_nodes_set_clip: negative width");
    OS_CHECK(gfx_nodes_fatal, h >= 0.0f, "gfx_nodes_set_clip: negative height");
    // Replaces the previous clip; it is not intersected with it, so nested clips must be combined
    // by the caller. For example (10, 20, 100, 50) is stored as 10, 20, 110, 70. The edges are not
    // snapped to whole pixels.
    s_gfx_nodes.clip[0] = x;
    s_gfx_nodes.clip[1] = y;
    s_gfx_nodes.clip[2] = x + w;
    s_gfx_nodes.clip[3] = y + h;
}

// The bounds of plus and minus 1e9 lie far outside any window, so the shader needs no separate
// unclipped case.
void gfx_nodes_clear_clip(void) { memcpy(s_gfx_nodes.clip, GFX_NODES_NO_CLIP, sizeof s_gfx_nodes.clip); }

// Counting sort by layer tag. Walking the ring in push order keeps the sort stable, so within a
// layer later pushes draw over earlier ones.
static void gfx_nodes__build_sorted(void)
{
    uint32_t counts[GFX_TEXT_LAYER_MAX] = {};
    for (uint32_t i = 0; i < s_gfx_nodes.count; i++) {
        uint8_t tag = s_gfx_nodes.layer_tags[i];
        OS_CHECK(gfx_nodes_fatal, tag < GFX_TEXT_LAYER_MAX, "gfx_nodes sort: bad layer tag");
        counts[tag]++;
    }
    // Running sum of the counts. With tags 2, 0, 2 the offsets become 0 for layer 0, 1 for layers
    // 1 and 2, and 3 from layer 3 on, so an empty layer has equal start and end.
    uint32_t sum = 0;
    for (uint32_t l = 0; l < GFX_TEXT_LAYER_MAX; l++) {
        s_gfx_nodes.offsets[l] = sum;
        sum += counts[l];
    }
    s_gfx_nodes.offsets[GFX_TEXT_LAYER_MAX] = sum;
    OS_CHECK(gfx_nodes_fatal, sum == s_gfx_nodes.count, "gfx_nodes sort: offset mismatch");
    // The cursors advance while placing, so they are a copy; offsets must keep the layer starts
    // for the flushes.
    uint32_t cursor[GFX_TEXT_LAYER_MAX];
    memcpy(cursor, s_gfx_nodes.offsets, sizeof cursor);
    for (uint32_t i = 0; i < s_gfx_nodes.count; i++) {
        // With tags 2, 0, 2 the three nodes go to places 1, 0 and 2: layer 0 comes first and the
        // two on layer 2 keep their order.
        uint32_t at = cursor[s_gfx_nodes.layer_tags[i]]++;
        OS_CHECK(gfx_nodes_fatal, at < GFX_NODES_MAX_INSTANCES, "gfx_nodes sort: cursor overflow");
        s_gfx_nodes.sorted[at] = s_gfx_nodes.ring[i];
    }
    s_gfx_nodes.is_sorted = true;
}

void gfx_nodes_flush_layer(uint32_t sub_layer)
{
    OS_CHECK(gfx_nodes_fatal, s_gfx_nodes.initialised, "gfx_nodes_flush_layer: not initialised");
    OS_CHECK(gfx_nodes_fatal, sub_layer < GFX_TEXT_LAYER_MAX, "gfx_nodes_flush_layer: sub_layer >= GFX_TEXT_LAYER_MAX");
    // Also keeps the offsets from being read before a sort has filled them for this frame.
    if (s_gfx_nodes.count == 0) return;
    if (!s_gfx_nodes.is_sorted) gfx_nodes__build_sorted();
    // All layers go up in one upload, whichever layer is flushed first; the remaining flushes of
    // the frame only draw.
    if (!s_gfx_nodes.uploaded) {
        sg_range data = {s_gfx_nodes.sorted, (size_t)s_gfx_nodes.count * sizeof(GfxNodeInstance)};
        sg_update_buffer(s_gfx_nodes.gpu.instances, &data);
        s_gfx_nodes.uploaded = true;
    }
    uint32_t start = s_gfx_nodes.offsets[sub_layer], end = s_gfx_nodes.offsets[sub_layer + 1];
    OS_CHECK(gfx_nodes_fatal, end >= start, "gfx_nodes_flush_layer: inverted span");
    if (end == start) return;
    // The start is passed in bytes but the length in instances.
    gfx_instanced_draw(&s_gfx_nodes.gpu, (int)(start * sizeof(GfxNodeInstance)), (int)(end - start));
}

uint32_t gfx_nodes_count(void) { return s_gfx_nodes.count; }

uint64_t gfx_nodes_frame_digest(void)
{
    // Hashes the ring, not the sorted copy, so the digest is available before any flush has sorted
    // the frame.
    uint64_t d = sg_digest(0, s_gfx_nodes.ring, (size_t)s_gfx_nodes.count * sizeof(GfxNodeInstance));
    // The tags are chained in because the instances do not hold their layer; the same boxes moved
    // to another layer must give a different input to the digest.
    return sg_digest(d, s_gfx_nodes.layer_tags, s_gfx_nodes.count);
}
// In push order, with only the first gfx_nodes_count() entries belonging to the current frame.
const GfxNodeInstance* gfx_nodes_instances(void) { return s_gfx_nodes.ring; }
