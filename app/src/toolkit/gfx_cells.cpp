/*
 * Draws plain rectangles in one instanced call from a CPU array filled during the frame. Control
 * runs from begin_frame through the pushes to flush, which copies the array to the GPU the first
 * time and afterwards only draws. All pushes must come before the first flush, because a later one
 * raises the count without reaching the buffer. The array outlives a lost device, so the remade
 * buffer can be filled from it again.
 */
#include "toolkit/gfx_cells.h"

#include "platform/gpu/sg.h"
#include "platform/os/os_crash.h"
#include "toolkit/gfx.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

OS_FATAL_MODULE(gfx_cells, "app/src/toolkit/gfx_cells.cpp")

static const char* GFX_CELLS_VS =
    "#version 330\n"
    "uniform vec4 vs_params[4];\n"
    "in vec2 a_corner;\n"
    "in vec4 a_rect;\n"
    "in vec4 a_color;\n"
    "in uint a_flags;\n"
    "out vec2 v_uv;\n"
    "flat out vec2 v_size;\n"
    "out vec4 v_color;\n"
    "flat out uint v_flags;\n"
    "void main() {\n"
    "    mat4 m = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = m * vec4(a_rect.xy + a_corner * a_rect.zw, 0.0, 1.0);\n"
    "    v_uv = a_corner;\n"
    "    v_size = a_rect.zw;\n"
    "    v_color = a_color;\n"
    "    v_flags = a_flags;\n"
    "}\n";

// The outline is a one-pixel ring two pixels in from the edge: pixel centres at distance 2.5.
static const char* GFX_CELLS_FS =
    "#version 330\n"
    "in vec2 v_uv;\n"
    "flat in vec2 v_size;\n"
    "in vec4 v_color;\n"
    "flat in uint v_flags;\n"
    "out vec4 frag_color;\n"
    "void main() {\n"
    "    vec4 c = v_color;\n"
    "    if ((v_flags & 8u) != 0u) {\n"
    "        vec2 p = v_uv * v_size;\n"
    "        float d = min(min(p.x, p.y), min(v_size.x - p.x, v_size.y - p.y));\n"
    "        if (d >= 2.0 && d < 3.0) c = vec4(1.0);\n"
    "    }\n"
    "    frag_color = c;\n"
    "}\n";

static struct {
    GfxInstancedGpu gpu;  // shader, pipeline, quad buffer, index buffer, instance buffer
    GfxCellInstance ring[GFX_CELLS_MAX_INSTANCES];
    uint32_t count;
    // Stays set until begin_frame or a device loss, so a repeated flush draws what is already in
    // the buffer.
    bool uploaded;
    bool initialised;
} s_gfx_cells;

// ---- GPU objects -------------------------------------------------------------------------

static void gfx_cells__make_gpu_resources(void)
{
    GfxInstancedDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.vertex_source = GFX_CELLS_VS;
    desc.fragment_source = GFX_CELLS_FS;
    // The index here is the attribute slot, so the order must match instance_attrs below; slot 0
    // is the quad corner and has no instance entry.
    const char* names[4] = {"a_corner", "a_rect", "a_color", "a_flags"};
    memcpy(desc.attr_names, names, sizeof names);
    // One FLOAT4 read starting at x covers x, y, w and h, so those four fields must stay adjacent
    // and in this order.
    desc.instance_attrs[1] = {1, (int)offsetof(GfxCellInstance, x), SG_VERTEXFORMAT_FLOAT4};
    desc.instance_attrs[2] = {1, (int)offsetof(GfxCellInstance, colour), SG_VERTEXFORMAT_UBYTE4N};
    desc.instance_attrs[3] = {1, (int)offsetof(GfxCellInstance, flags), SG_VERTEXFORMAT_UINT};
    desc.instance_stride = (int)sizeof(GfxCellInstance);
    // Sized for a full ring, 524288 * 24 = 12582912 bytes, so any count that push accepts fits.
    desc.instance_buffer_bytes = sizeof s_gfx_cells.ring;
    const char* labels[GFX_INSTANCED_OBJECTS] = {"cells_shader", "gfx-cells-pipeline", "gfx-cells-vbuf-quad",
                                                 "gfx-cells-ibuf", "gfx-cells-instances"};
    memcpy(desc.labels, labels, sizeof labels);
    const char* messages[GFX_INSTANCED_OBJECTS] = {"gfx_cells: shader invalid", "gfx_cells: pipeline invalid",
                                                   "gfx_cells: quad vbuf invalid", "gfx_cells: ibuf invalid",
                                                   "gfx_cells: instance buffer invalid"};
    memcpy(desc.invalid_messages, messages, sizeof messages);
    desc.fatal = gfx_cells_fatal;
    gfx_instanced_make(&desc, &s_gfx_cells.gpu);
}

// ---- Lifecycle ---------------------------------------------------------------------------

void gfx_cells_init(void)
{
    OS_CHECK(gfx_cells_fatal, !s_gfx_cells.initialised, "gfx_cells_init: already initialised");
    // The flag is set only after the objects exist, since push and flush rely on it alone.
    gfx_cells__make_gpu_resources();
    s_gfx_cells.count = 0;
    s_gfx_cells.uploaded = false;
    s_gfx_cells.initialised = true;
}

void gfx_cells_destroy(void)
{
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.initialised, "gfx_cells_destroy: not initialised");
    gfx_instanced_destroy(&s_gfx_cells.gpu);
    s_gfx_cells.count = 0;
    s_gfx_cells.uploaded = false;
    s_gfx_cells.initialised = false;
}

bool gfx_cells_is_initialised(void) { return s_gfx_cells.initialised; }

void gfx_cells_device_lost_pre(void)
{
    // The handles are dropped without a destroy call because their device is gone; count and ring
    // stay as they are.
    if (s_gfx_cells.initialised) memset(&s_gfx_cells.gpu, 0, sizeof s_gfx_cells.gpu);
}

void gfx_cells_device_lost_post(void)
{
    // pre zeroes the whole struct, so the shader id stands for all five handles.
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.gpu.shader.id == 0, "gfx_cells_device_lost_post: handles not zeroed");
    gfx_cells__make_gpu_resources();
    s_gfx_cells.uploaded = false;
}

void gfx_cells_begin_frame(void)
{
    // The ring itself is not cleared; entries at or past count are stale and flush does not read
    // them.
    s_gfx_cells.count = 0;
    s_gfx_cells.uploaded = false;
}

// ---- Per frame ---------------------------------------------------------------------------

void gfx_cells_push(float x, float y, float w, float h, uint32_t colour, uint8_t flags)
{
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.initialised, "gfx_cells_push: not initialised");
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.count < GFX_CELLS_MAX_INSTANCES,
             "gfx_cells_push: instance ring full — raise GFX_CELLS_MAX_INSTANCES");
    // Snapping both edges (not the size) makes neighbours that meet in floating point meet on
    // one pixel boundary, with neither a gap nor an overlap.
    float x0 = floorf(x + 0.5f), y0 = floorf(y + 0.5f);
    // For example x = 10.4, w = 5.3 gives edges 10 and 16, and a neighbour starting at 15.7 also
    // begins at 16. Rounding the width to 5 would leave column 15 empty.
    float x1 = floorf(x + w + 0.5f), y1 = floorf(y + h + 0.5f);
    GfxCellInstance* c = &s_gfx_cells.ring[s_gfx_cells.count++];
    c->x = x0;
    c->y = y0;
    // Can be 0 for a sliver: x = 3.6, w = 0.3 puts both edges at 4, and the instance covers no
    // pixels but still takes a ring slot.
    c->w = x1 - x0;
    c->h = y1 - y0;
    c->colour = colour;
    c->flags = flags;
}

void gfx_cells_flush(void)
{
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.initialised, "gfx_cells_flush: not initialised");
    if (s_gfx_cells.count == 0) return;
    if (!s_gfx_cells.uploaded) {
        // Only the filled part of the ring is sent.
        sg_range data = {s_gfx_cells.ring, (size_t)s_gfx_cells.count * sizeof(GfxCellInstance)};
        sg_update_buffer(s_gfx_cells.gpu.instances, &data);
        s_gfx_cells.uploaded = true;
    }
    gfx_instanced_draw(&s_gfx_cells.gpu, 0, (int)s_gfx_cells.count);
}

uint32_t gfx_cells_count(void) { return s_gfx_cells.count; }
// Only the first gfx_cells_count() entries belong to the current frame.
const GfxCellInstance* gfx_cells_instances(void) { return s_gfx_cells.ring; }
