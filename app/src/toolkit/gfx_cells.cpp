#include "toolkit/gfx_cells.h"

#include "platform/gpu/sg.h"
#include "platform/os/os_crash.h"
#include "toolkit/gfx.h"

#include <math.h>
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
    sg_shader shader;
    sg_pipeline pipeline;
    sg_buffer quad_vbuf;
    sg_buffer ibuf;
    sg_buffer instance_buf;
    GfxCellInstance ring[GFX_CELLS_MAX_INSTANCES];
    uint32_t count;
    bool uploaded;
    bool initialised;
} s_gfx_cells;

// ---- GPU objects -------------------------------------------------------------------------

static void gfx_cells__make_gpu_resources(void)
{
    sg_shader_desc sd;
    memset(&sd, 0, sizeof sd);
    sd.vertex_source = GFX_CELLS_VS;
    sd.fragment_source = GFX_CELLS_FS;
    sd.attrs[0].name = "a_corner";
    sd.attrs[1].name = "a_rect";
    sd.attrs[2].name = "a_color";
    sd.attrs[3].name = "a_flags";
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, 64, "vs_params"};
    sd.label = "cells_shader";
    s_gfx_cells.shader = sg_make_shader(&sd);
    OS_CHECK(gfx_cells_fatal, sg_query_shader_state(s_gfx_cells.shader) == SG_RESOURCESTATE_VALID,
             "gfx_cells: shader invalid");

    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.shader = s_gfx_cells.shader;
    pd.layout.buffers[0] = {8, SG_VERTEXSTEP_PER_VERTEX};
    pd.layout.buffers[1] = {(int)sizeof(GfxCellInstance), SG_VERTEXSTEP_PER_INSTANCE};
    pd.layout.attrs[0] = {0, 0, SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[1] = {1, 0, SG_VERTEXFORMAT_FLOAT4};
    pd.layout.attrs[2] = {1, 16, SG_VERTEXFORMAT_UBYTE4N};
    pd.layout.attrs[3] = {1, 20, SG_VERTEXFORMAT_UINT};
    pd.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
    pd.index_type = SG_INDEXTYPE_UINT16;
    pd.depth.compare = SG_COMPAREFUNC_ALWAYS;
    pd.color.blend = {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
                      SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
    pd.sample_count = 1;
    pd.label = "gfx-cells-pipeline";
    s_gfx_cells.pipeline = sg_make_pipeline(&pd);
    OS_CHECK(gfx_cells_fatal, sg_query_pipeline_state(s_gfx_cells.pipeline) == SG_RESOURCESTATE_VALID,
             "gfx_cells: pipeline invalid");

    gfx_make_unit_quad("gfx-cells-vbuf-quad", "gfx-cells-ibuf", &s_gfx_cells.quad_vbuf, &s_gfx_cells.ibuf);
    OS_CHECK(gfx_cells_fatal, sg_query_buffer_state(s_gfx_cells.quad_vbuf) == SG_RESOURCESTATE_VALID,
             "gfx_cells: quad vbuf invalid");
    OS_CHECK(gfx_cells_fatal, sg_query_buffer_state(s_gfx_cells.ibuf) == SG_RESOURCESTATE_VALID,
             "gfx_cells: ibuf invalid");

    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    bd.size = sizeof s_gfx_cells.ring;
    bd.usage = SG_USAGE_STREAM;
    bd.label = "gfx-cells-instances";
    s_gfx_cells.instance_buf = sg_make_buffer(&bd);
    OS_CHECK(gfx_cells_fatal, sg_query_buffer_state(s_gfx_cells.instance_buf) == SG_RESOURCESTATE_VALID,
             "gfx_cells: instance buffer invalid");
}

// ---- Lifecycle ---------------------------------------------------------------------------

void gfx_cells_init(void)
{
    OS_CHECK(gfx_cells_fatal, !s_gfx_cells.initialised, "gfx_cells_init: already initialised");
    gfx_cells__make_gpu_resources();
    s_gfx_cells.count = 0;
    s_gfx_cells.uploaded = false;
    s_gfx_cells.initialised = true;
}

void gfx_cells_destroy(void)
{
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.initialised, "gfx_cells_destroy: not initialised");
    sg_destroy_buffer(s_gfx_cells.instance_buf);
    sg_destroy_buffer(s_gfx_cells.ibuf);
    sg_destroy_buffer(s_gfx_cells.quad_vbuf);
    sg_destroy_pipeline(s_gfx_cells.pipeline);
    sg_destroy_shader(s_gfx_cells.shader);
    s_gfx_cells.instance_buf = {0};
    s_gfx_cells.ibuf = {0};
    s_gfx_cells.quad_vbuf = {0};
    s_gfx_cells.pipeline = {0};
    s_gfx_cells.shader = {0};
    s_gfx_cells.count = 0;
    s_gfx_cells.uploaded = false;
    s_gfx_cells.initialised = false;
}

bool gfx_cells_is_initialised(void) { return s_gfx_cells.initialised; }

void gfx_cells_device_lost_pre(void)
{
    if (!s_gfx_cells.initialised) return;
    s_gfx_cells.shader = {0};
    s_gfx_cells.pipeline = {0};
    s_gfx_cells.quad_vbuf = {0};
    s_gfx_cells.ibuf = {0};
    s_gfx_cells.instance_buf = {0};
}

void gfx_cells_device_lost_post(void)
{
    OS_CHECK(gfx_cells_fatal, s_gfx_cells.shader.id == 0, "gfx_cells_device_lost_post: handles not zeroed");
    gfx_cells__make_gpu_resources();
    s_gfx_cells.uploaded = false;
}

void gfx_cells_begin_frame(void)
{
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
    float x1 = floorf(x + w + 0.5f), y1 = floorf(y + h + 0.5f);
    GfxCellInstance* c = &s_gfx_cells.ring[s_gfx_cells.count++];
    c->x = x0;
    c->y = y0;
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
        sg_range data = {s_gfx_cells.ring, (size_t)s_gfx_cells.count * sizeof(GfxCellInstance)};
        sg_update_buffer(s_gfx_cells.instance_buf, &data);
        s_gfx_cells.uploaded = true;
    }
    float m[16];
    gfx_frame_projection(m);
    sg_apply_pipeline(s_gfx_cells.pipeline);
    sg_bindings b;
    memset(&b, 0, sizeof b);
    b.vertex_buffers[0] = s_gfx_cells.quad_vbuf;
    b.vertex_buffers[1] = s_gfx_cells.instance_buf;
    b.index_buffer = s_gfx_cells.ibuf;
    sg_apply_bindings(&b);
    sg_range u = {m, sizeof m};
    sg_apply_uniforms(0, &u);
    sg_draw(0, 6, (int)s_gfx_cells.count);
}

uint32_t gfx_cells_count(void) { return s_gfx_cells.count; }
const GfxCellInstance* gfx_cells_instances(void) { return s_gfx_cells.ring; }
