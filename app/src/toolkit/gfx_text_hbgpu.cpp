/*
 * Turns shaped glyph runs into GPU quads and draws them layer by layer. Each glyph is encoded once
 * into a CPU copy of the atlas and remembered by slot and index; emitting a string then files one
 * quad per inked glyph under a segment that holds its layer and clip. In cached mode, small text
 * is also queued for a coverage texture, and later quads read finished coverage from there. The
 * atlas must be uploaded before a layer is flushed or queued cells are rendered, and frame reset
 * must follow the last flush. CPU state survives a device loss, while GPU handles are dropped and
 * made again.
 */
#include "toolkit/gfx_text_hbgpu.h"

#include "platform/glyph/glyph_encode.h"
#include "platform/glyph/glyph_shader.h"
#include "platform/os/os_crash.h"
#include "toolkit/gfx_text.h"

#include <hb-ot.h>
#include <hb.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(gfx_text_hbgpu, "app/src/toolkit/gfx_text_hbgpu.cpp")

static const uint32_t HBGPU_INDEX_COUNT = GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME * 6;
// Must be a power of two: the slot function masks with the capacity minus one, and growth only
// doubles it.
static const uint32_t HBGPU_CACHE_INITIAL = 1024;
// Twenty floats: a 4 x 4 matrix, then width and height, then two left at zero. The params arrays
// in frame_end and flush_layer must keep this size.
static const size_t HBGPU_VS_PARAMS_BYTES = 80;

// The index data is the same for every renderer and every device: made once per process.
static struct {
    // Six indices for each quad of four vertices. The index buffer of each device is filled from
    // here, so the contents must not change once indices_ready is set.
    uint32_t indices[GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME * 6];
    bool indices_ready;
} s_gfx_text_hbgpu;

// ---- Glyph cache: open addressing with linear probing, at most half full.

static uint32_t hbgpu__cache_slot(uint64_t key, uint32_t cap)
{
    // The multiplication carries the key's low bits into the high half, which is the half kept, so
    // consecutive glyph indices spread over the table. With a capacity of 1024 the mask keeps ten
    // bits.
    return (uint32_t)((key * 0x9E3779B97F4A7C15ULL) >> 32) & (cap - 1);
}

// Returns null for an unknown key. The probe ends because the table always keeps free slots. The
// pointer lasts only until the next hbgpu__cache_put, which may free the table it points into.
static HbgpuCacheEntry* hbgpu__cache_find(GfxTextHbgpu* h, uint64_t key)
{
    uint32_t i = hbgpu__cache_slot(key, h->cache_cap);
    while (h->cache[i].used) {
        if (h->cache[i].key == key) return &h->cache[i];
        i = (i + 1) & (h->cache_cap - 1);
    }
    return nullptr;
}

// Adds without looking for a duplicate, so the caller must have missed in hbgpu__cache_find first.
// Entries are never removed one by one, which is what lets a probe stop at the first free slot.
static void hbgpu__cache_put(GfxTextHbgpu* h, uint64_t key, HbgpuGlyph g)
{
    // With 1024 slots the 512th entry still fits (512 * 2 is not above 1024); the 513th doubles
    // the table to 2048 first.
    if ((h->cache_count + 1) * 2 > h->cache_cap) {
        uint32_t cap = h->cache_cap * 2;
        HbgpuCacheEntry* bigger = (HbgpuCacheEntry*)calloc(cap, sizeof(HbgpuCacheEntry));
        OS_CHECK(gfx_text_hbgpu_fatal, bigger != nullptr, "hbgpu_ensure_glyph: out of memory for the glyph cache");
        for (uint32_t i = 0; i < h->cache_cap; i++) {
            if (!h->cache[i].used) continue;
            // Slots depend on the capacity, so each entry is hashed again; copying the array
            // straight across would leave entries where a lookup does not start.
            uint32_t j = hbgpu__cache_slot(h->cache[i].key, cap);
            while (bigger[j].used) j = (j + 1) & (cap - 1);
            bigger[j] = h->cache[i];
        }
        free(h->cache);
        h->cache = bigger;
        h->cache_cap = cap;
    }
    uint32_t i = hbgpu__cache_slot(key, h->cache_cap);
    while (h->cache[i].used) i = (i + 1) & (h->cache_cap - 1);
    h->cache[i].key = key;
    h->cache[i].glyph = g;
    h->cache[i].used = 1;
    h->cache_count++;
}

// ---- GPU objects (algorithm 1).

// A shader over the glyph vertex stage with the fragment stage `fs`.
static sg_shader hbgpu__glyph_shader(const char* fs, const char* label)
{
    // The attribute numbers here must match those in hbgpu__glyph_pipeline_desc. The main and the
    // coverage shader both come from this function, so one vertex layout serves both.
    sg_shader_desc sd = {};
    sd.vertex_source = GLYPH_SHADER_VS;
    sd.fragment_source = fs;
    sd.attrs[0].name = "a_pos";
    sd.attrs[1].name = "a_texcoord_em";
    sd.attrs[2].name = "a_normal";
    sd.attrs[3].name = "a_jac";
    sd.attrs[4].name = "a_glyph_loc";
    sd.attrs[5].name = "a_color";
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, HBGPU_VS_PARAMS_BYTES, GLYPH_SHADER_VS_PARAMS_NAME};
    sd.textures[0] = {SG_SHADERSTAGE_FRAGMENT, GLYPH_SHADER_ATLAS_NAME};
    sd.label = label;
    return sg_make_shader(&sd);
}

// The glyph pipeline over `shd`: every HbgpuVertex attribute, blended over what is there.
static sg_pipeline_desc hbgpu__glyph_pipeline_desc(sg_shader shd, const char* label)
{
    // Returned by value so that make_cache_resources can change blending or attributes before it
    // makes a pipeline from it.
    sg_pipeline_desc pd = {};
    pd.shader = shd;
    pd.layout.buffers[0].stride = (int)sizeof(HbgpuVertex);
    pd.layout.attrs[0] = {0, (int)offsetof(HbgpuVertex, pos), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[1] = {0, (int)offsetof(HbgpuVertex, texcoord_em), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[2] = {0, (int)offsetof(HbgpuVertex, normal), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[3] = {0, (int)offsetof(HbgpuVertex, jac), SG_VERTEXFORMAT_FLOAT4};
    pd.layout.attrs[4] = {0, (int)offsetof(HbgpuVertex, glyph_loc), SG_VERTEXFORMAT_UINT};
    pd.layout.attrs[5] = {0, (int)offsetof(HbgpuVertex, color), SG_VERTEXFORMAT_FLOAT4};
    pd.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
    pd.index_type = SG_INDEXTYPE_UINT32;
    // No depth test decides between quads, so overlapping text shows in the order it is drawn.
    pd.depth.compare = SG_COMPAREFUNC_ALWAYS;
    pd.color.write_mask = SG_COLORMASK_RGBA;
    pd.color.blend.enabled = true;
    // The blend multiplies by source alpha itself, so the shader's colour must not be
    // premultiplied.
    pd.color.blend.src_factor_rgb = SG_BLENDFACTOR_SRC_ALPHA;
    pd.color.blend.dst_factor_rgb = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    pd.color.blend.src_factor_alpha = SG_BLENDFACTOR_SRC_ALPHA;
    pd.color.blend.dst_factor_alpha = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    pd.label = label;
    return pd;
}

// A square image with its view (streamed from the CPU, or a render target), and a vertex
// buffer streamed every frame; fatal with `fail_*` when one cannot be made.
static void hbgpu__make_image(int side, sg_pixel_format format, bool render_target, const char* label,
                              const char* view_label, sg_image* img, sg_view* view, const char* fail_image,
                              const char* fail_view)
{
    sg_image_desc id = {};
    id.width = side;
    id.height = side;
    id.pixel_format = format;
    // The atlas is rewritten from the CPU copy and needs stream usage; a render target is written
    // only by passes, so no CPU update has to be allowed for.
    id.usage = render_target ? SG_USAGE_IMMUTABLE : SG_USAGE_STREAM;
    id.render_target = render_target;
    id.num_mipmaps = 1;
    id.label = label;
    *img = sg_make_image(&id);
    // Checked before the view is made, since the view refers to this image and would otherwise
    // fail with a less telling message.
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_image_state(*img) == SG_RESOURCESTATE_VALID, fail_image);
    sg_view_desc vd = {};
    vd.image = *img;
    vd.label = view_label;
    *view = sg_make_view(&vd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_view_state(*view) == SG_RESOURCESTATE_VALID, fail_view);
}

// Made without contents: the vertices arrive by sg_update_buffer, so nothing may be drawn from it
// before that.
static sg_buffer hbgpu__make_stream_vbuf(size_t size, const char* label, const char* fail)
{
    sg_buffer_desc vb = {};
    vb.size = size;
    vb.type = SG_BUFFERTYPE_VERTEXBUFFER;
    vb.usage = SG_USAGE_STREAM;
    vb.label = label;
    sg_buffer b = sg_make_buffer(&vb);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_buffer_state(b) == SG_RESOURCESTATE_VALID, fail);
    return b;
}

// The coverage cache's GPU objects: the stage that writes coverage into the cache, the one
// that draws from it, the cache itself and the buffer of the cells rendered into it. The cache starts empty.
static void make_cache_resources(GfxTextHbgpu* h)
{
    // h->cov must already be allocated; this only fills in its GPU handles.
    HbgpuCoverageCache* c = h->cov;
    c->coverage_shd = hbgpu__glyph_shader(glyph_shader_fs_coverage(), "hbgpu-coverage-shader");
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_shader_state(c->coverage_shd) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: coverage shader invalid");
    sg_shader_desc sd = {};
    sd.vertex_source = GLYPH_SHADER_CACHED_VS;
    sd.fragment_source = GLYPH_SHADER_CACHED_FS;
    // Three inputs instead of six: a cached quad needs no normal, Jacobian or atlas location,
    // because its coverage has already been computed.
    sd.attrs[0].name = "a_pos";
    sd.attrs[1].name = "a_texel";
    sd.attrs[2].name = "a_color";
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, HBGPU_VS_PARAMS_BYTES, GLYPH_SHADER_VS_PARAMS_NAME};
    sd.textures[0] = {SG_SHADERSTAGE_FRAGMENT, GLYPH_SHADER_CACHE_NAME};
    sd.label = "hbgpu-cached-shader";
    c->cached_shd = sg_make_shader(&sd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_shader_state(c->cached_shd) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: cached shader invalid");

    // Coverage goes to red as it is, replacing whatever was there.
    sg_pipeline_desc pd = hbgpu__glyph_pipeline_desc(c->coverage_shd, "gfx-text-hbgpu-coverage-pipeline");
    // With blending left on, coverage would mix with old texels. The target has a red channel
    // only, hence the write mask.
    pd.color.blend = {};
    pd.color.write_mask = SG_COLORMASK_R;
    c->coverage_pip = sg_make_pipeline(&pd);
    // A cached quad reads position, cache texel and colour from the same vertex layout.
    pd = hbgpu__glyph_pipeline_desc(c->cached_shd, "gfx-text-hbgpu-cached-pipeline");
    // The shared description fills six attributes and the cached shader takes three; without the
    // clearing, entries 3 to 5 would stay from the glyph layout. Texel coordinates travel in
    // texcoord_em, so both kinds of quad can share one vertex buffer.
    memset(pd.layout.attrs, 0, sizeof pd.layout.attrs);
    pd.layout.attrs[0] = {0, (int)offsetof(HbgpuVertex, pos), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[1] = {0, (int)offsetof(HbgpuVertex, texcoord_em), SG_VERTEXFORMAT_FLOAT2};
    pd.layout.attrs[2] = {0, (int)offsetof(HbgpuVertex, color), SG_VERTEXFORMAT_FLOAT4};
    c->cached_pip = sg_make_pipeline(&pd);
    OS_CHECK(gfx_text_hbgpu_fatal,
             sg_query_pipeline_state(c->coverage_pip) == SG_RESOURCESTATE_VALID &&
                 sg_query_pipeline_state(c->cached_pip) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: cache pipeline invalid");

    hbgpu__make_image(GFX_TEXT_HBGPU_CACHE_SIDE, SG_PIXELFORMAT_R8, true, "gfx-text-hbgpu-cache",
                      "gfx-text-hbgpu-cache-view", &c->img, &c->view, "make_gpu_resources: cache image invalid",
                      "make_gpu_resources: cache view invalid");
    c->job_vbuf = hbgpu__make_stream_vbuf(sizeof c->job_vertices, "gfx-text-hbgpu-cache-vbuf",
                                          "make_gpu_resources: cache vbuf invalid");
}

// Drops the handles without destroying them, for use when the device that owned them is gone. The
// cells are left as they are; make_gpu_resources empties them once the new texture exists.
static void hbgpu__cache_forget_gpu(HbgpuCoverageCache* c)
{
    c->coverage_shd = c->cached_shd = {};
    c->coverage_pip = c->cached_pip = {};
    c->img = {};
    c->view = {};
    c->job_vbuf = {};
}

// Empty: no cells, no shelves, nothing queued; the texture is cleared before its next use.
static void hbgpu__cache_reset(HbgpuCoverageCache* c)
{
    // Zeroed cells count as free. Queued jobs must go as well, since job_cells holds indices into
    // this table.
    memset(c->cells, 0, sizeof c->cells);
    c->cell_count = 0;
    c->shelf_count = 0;
    c->job_count = 0;
    c->reset_pending = 0;
    c->clear_pending = 1;
    // Counts the reset done when the GPU objects are first made, so it is 1 right after the first
    // init.
    c->resets++;
}

// Used by both init and device_lost_post, so it must touch only GPU objects and the coverage cache
// that depends on them. Glyph table, atlas copy and filed quads stay as they are.
static void make_gpu_resources(GfxTextHbgpu* h)
{
    // Asked first because the atlas stores encoded outlines as signed 16-bit integers, and the
    // glyph shader cannot work without reading them.
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_pixelformat_sampleable(SG_PIXELFORMAT_RGBA16SI),
             "make_gpu_resources: RGBA16SI not sampleable on this GPU");
    if (!s_gfx_text_hbgpu.indices_ready) {
        for (uint32_t q = 0; q < GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME; q++) {
            // Two triangles over corners 0-1-2 and 0-2-3. Quad 1, for instance, gets 4, 5, 6, 4,
            // 6, 7, so the corners must be stored going round the quad.
            uint32_t* o = &s_gfx_text_hbgpu.indices[q * 6];
            o[0] = 4 * q + 0;
            o[1] = 4 * q + 1;
            o[2] = 4 * q + 2;
            o[3] = 4 * q + 0;
            o[4] = 4 * q + 2;
            o[5] = 4 * q + 3;
        }
        s_gfx_text_hbgpu.indices_ready = true;
    }

    h->shd = hbgpu__glyph_shader(glyph_shader_fs(), "hbgpu_shader");
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_shader_state(h->shd) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: shader invalid");

    hbgpu__make_image(GFX_TEXT_HBGPU_ATLAS_SIDE, SG_PIXELFORMAT_RGBA16SI, false, "gfx-text-hbgpu-atlas",
                      "gfx-text-hbgpu-atlas-view", &h->atlas_img, &h->atlas_view,
                      "make_gpu_resources: atlas image invalid", "make_gpu_resources: atlas view invalid");

    sg_sampler_desc smd = {};
    // Integer texels cannot be filtered, and cached coverage is drawn one texel to one pixel, so
    // nearest suits both textures that share this sampler.
    smd.min_filter = SG_FILTER_NEAREST;
    smd.mag_filter = SG_FILTER_NEAREST;
    smd.wrap_u = SG_WRAP_CLAMP_TO_EDGE;
    smd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    smd.label = "gfx-text-hbgpu-sampler";
    h->smp = sg_make_sampler(&smd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_sampler_state(h->smp) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: sampler invalid");

    sg_pipeline_desc pd = hbgpu__glyph_pipeline_desc(h->shd, "gfx-text-hbgpu-pipeline");
    h->pip = sg_make_pipeline(&pd);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_pipeline_state(h->pip) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: pipeline invalid");

    h->vbuf = hbgpu__make_stream_vbuf(sizeof h->vertices, "gfx-text-hbgpu-vbuf", "make_gpu_resources: vbuf invalid");

    sg_buffer_desc ib = {};
    ib.type = SG_BUFFERTYPE_INDEXBUFFER;
    ib.usage = SG_USAGE_IMMUTABLE;
    // The same index buffer also serves the queued cells in frame_end, whose vertices come four to
    // a quad in the same corner order.
    ib.data = {s_gfx_text_hbgpu.indices, sizeof s_gfx_text_hbgpu.indices};
    ib.label = "gfx-text-hbgpu-ibuf";
    h->ibuf = sg_make_buffer(&ib);
    OS_CHECK(gfx_text_hbgpu_fatal, sg_query_buffer_state(h->ibuf) == SG_RESOURCESTATE_VALID,
             "make_gpu_resources: ibuf invalid");

    // The reset must come after the texture is made: a new texture has undefined contents, and
    // cells kept from an earlier device would point into it as if they were rendered.
    make_cache_resources(h);
    hbgpu__cache_reset(h->cov);
}

// ---- Life.

void gfx_text_hbgpu_init(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_init: h is NULL");
    // A zero shader id marks a record without GPU objects. It holds for a zeroed record and again
    // after gfx_text_hbgpu_destroy, so init may follow destroy.
    OS_CHECK(gfx_text_hbgpu_fatal, h->shd.id == 0, "gfx_text_hbgpu_init: already initialised");
    // Allocated before make_gpu_resources, which writes into it.
    if (!h->cov) h->cov = (HbgpuCoverageCache*)calloc(1, sizeof(HbgpuCoverageCache));
    OS_CHECK(gfx_text_hbgpu_fatal, h->cov != nullptr, "gfx_text_hbgpu_init: out of memory for the coverage cache");
    h->cov->side = GFX_TEXT_HBGPU_CACHE_SIDE;
    make_gpu_resources(h);
    for (uint32_t i = 0; i < GFX_TEXT_HBGPU_SLOTS; i++) {
        h->draws[i] = glyph_draw_create();
        OS_CHECK(gfx_text_hbgpu_fatal, h->draws[i] != nullptr,
                 "gfx_text_hbgpu_init: hb_gpu_draw_create_or_fail returned NULL");
        h->fonts[i] = nullptr;
        h->upem[i] = 0;
    }
    // This copy is kept for the whole life of the renderer: uploads send all of it, and after a
    // device loss it is the source from which the atlas texture is filled again.
    if (!h->atlas) h->atlas = (GlyphTexel*)calloc(GFX_TEXT_HBGPU_ATLAS_TEXELS, sizeof(GlyphTexel));
    OS_CHECK(gfx_text_hbgpu_fatal, h->atlas != nullptr, "gfx_text_hbgpu_init: out of memory for the atlas copy");
    h->atlas_cursor = 0;
    h->atlas_changed = 0;
    h->cache = (HbgpuCacheEntry*)calloc(HBGPU_CACHE_INITIAL, sizeof(HbgpuCacheEntry));
    OS_CHECK(gfx_text_hbgpu_fatal, h->cache != nullptr, "gfx_text_hbgpu_init: out of memory for the glyph cache");
    h->cache_cap = HBGPU_CACHE_INITIAL;
    h->cache_count = 0;
    h->quad_count = 0;
    h->segment_count = 0;
    h->vertices_uploaded = 0;
}

void gfx_text_hbgpu_load_font(GfxTextHbgpu* h, uint32_t slot, hb_face_t* face)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_load_font: h is NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, face != nullptr, "gfx_text_hbgpu_load_font: face is NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, slot < GFX_TEXT_HBGPU_SLOTS, "gfx_text_hbgpu_load_font: bad slot");
    // A slot is filled once. Replacing its font would leave the old font's outlines in the glyph
    // table, which knows only slot and glyph index.
    OS_CHECK(gfx_text_hbgpu_fatal, h->fonts[slot] == nullptr, "gfx_text_hbgpu_load_font: already loaded");
    // The font takes its own reference on the face, so the caller may drop its own afterwards.
    hb_font_t* font = hb_font_create(face);
    hb_ot_font_set_funcs(font);
    uint32_t upem = hb_face_get_upem(face);
    int xs = 0, ys = 0;
    hb_font_get_scale(font, &xs, &ys);
    // Outlines and boxes must come out in font units, because hbgpu_jacobian turns font units into
    // pixels by dividing by upem. Any other scale would size every glyph wrongly.
    OS_CHECK(gfx_text_hbgpu_fatal, upem > 0 && xs == (int)upem && ys == (int)upem,
             "gfx_text_hbgpu_load_font: hb_font_create did not default scale to upem");
    h->fonts[slot] = font;
    h->upem[slot] = upem;
}

void gfx_text_hbgpu_destroy(GfxTextHbgpu* h)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_destroy: h is NULL");
    for (uint32_t i = 0; i < GFX_TEXT_HBGPU_SLOTS; i++) {
        glyph_draw_destroy(h->draws[i]);
        h->draws[i] = nullptr;
        if (h->fonts[i]) hb_font_destroy(h->fonts[i]);
        h->fonts[i] = nullptr;
        h->upem[i] = 0;
    }
    free(h->cache);
    h->cache = nullptr;
    h->cache_cap = h->cache_count = 0;
    free(h->atlas);
    h->atlas = nullptr;
    h->atlas_cursor = 0;
    // The cache's GPU objects go before the struct is freed, as their handles live inside it.
    if (h->cov) {
        HbgpuCoverageCache* c = h->cov;
        sg_destroy_buffer(c->job_vbuf);
        sg_destroy_pipeline(c->coverage_pip);
        sg_destroy_pipeline(c->cached_pip);
        sg_destroy_view(c->view);
        sg_destroy_image(c->img);
        sg_destroy_shader(c->coverage_shd);
        sg_destroy_shader(c->cached_shd);
        free(c);
        h->cov = nullptr;
    }
    sg_destroy_buffer(h->vbuf);
    sg_destroy_buffer(h->ibuf);
    sg_destroy_pipeline(h->pip);
    sg_destroy_sampler(h->smp);
    sg_destroy_view(h->atlas_view);
    sg_destroy_image(h->atlas_img);
    sg_destroy_shader(h->shd);
    // Zeroes the handles just destroyed, which also lets init accept the record again. h->cov is
    // already null here, so only the renderer's own handles are touched.
    gfx_text_hbgpu_device_lost_pre(h);
}

// ---- Device loss.

void gfx_text_hbgpu_device_lost_pre(GfxTextHbgpu* h)
{
    // Forgets the handles without destroying anything. Fonts, glyph table, atlas copy and filed
    // quads are kept for gfx_text_hbgpu_device_lost_post.
    h->shd = {};
    h->pip = {};
    h->atlas_img = {};
    h->atlas_view = {};
    h->smp = {};
    h->vbuf = {};
    h->ibuf = {};
    if (h->cov) hbgpu__cache_forget_gpu(h->cov);
}

void gfx_text_hbgpu_device_lost_post(GfxTextHbgpu* h)
{
    // Requires that gfx_text_hbgpu_device_lost_pre, or a destroy, ran before; live handles would
    // be overwritten and leaked.
    OS_CHECK(gfx_text_hbgpu_fatal, h->shd.id == 0, "gfx_text_hbgpu_device_lost_post: shd not zeroed");
    make_gpu_resources(h);
    // The new texture is empty while the glyph table still holds locations in it, so the whole
    // copy has to be sent again before text is drawn.
    h->atlas_changed = 1;
    // The new vertex buffer is empty too; quads filed before the loss are sent at the next flush.
    h->vertices_uploaded = 0;
}

// ---- Glyphs (algorithm 2).

bool hbgpu_ensure_glyph(GfxTextHbgpu* h, uint32_t slot, uint32_t glyph, HbgpuGlyph* out)
{
    // True does not mean there is something to draw: glyphs without ink give a zeroed box, so
    // callers also compare its edges. False comes only from the call that finds the atlas full;
    // later calls for the same glyph hit the stored empty entry and return true.
    OS_CHECK(gfx_text_hbgpu_fatal, slot < GFX_TEXT_HBGPU_SLOTS && h->fonts[slot] != nullptr,
             "hbgpu_ensure_glyph: OT font not loaded");
    // The slot sits above the 32-bit glyph index, so equal indices in different fonts stay apart:
    // slot 1, glyph 36 gives 0x100000024.
    uint64_t key = ((uint64_t)slot << 32) | glyph;
    const HbgpuCacheEntry* hit = hbgpu__cache_find(h, key);
    if (hit) {
        *out = hit->glyph;
        return true;
    }
    HbgpuGlyph none = {};
    *out = none;

    // 1. Outline into the slot's draw object, then our encoder.
    GlyphDraw* d = h->draws[slot];
    glyph_draw_from_font(d, h->fonts[slot], glyph, (int32_t)h->upem[slot]);
    GlyphBlob blob;
    int rc = glyph_draw_encode(d, &blob);
    // Counts attempts, including glyphs without ink and failed ones. Since every outcome is stored
    // below, each slot and glyph pair counts once until the table is freed.
    h->glyphs_encoded++;

    // 2. No ink. A glyph that cannot be encoded (a coordinate or its box beyond 16 bits,
    // or no memory) comes from the font file, not from us: it stays undrawn, once noted.
    if (rc < 0) {
        fprintf(stderr, "WARN: hbgpu_ensure_glyph: glyph %u of slot %u cannot be encoded (code %d); it is not drawn\n",
                glyph, slot, rc);
    }
    // The empty result is stored like any other, so spaces and broken glyphs are not encoded again
    // for every string.
    if (rc != GLYPH_ENCODE_OK || blob.width == 0 || blob.height == 0) {
        hbgpu__cache_put(h, key, none);
        return true;
    }

    // 3. The blob's shape.
    size_t bytes = (size_t)blob.texel_count * GLYPH_TEXEL_BYTES;
    OS_CHECK(gfx_text_hbgpu_fatal, blob.texels != nullptr, "hbgpu_ensure_glyph: blob has no data");
    OS_CHECK(gfx_text_hbgpu_fatal, bytes > 0, "hbgpu_ensure_glyph: blob length zero");
    OS_CHECK(gfx_text_hbgpu_fatal, bytes % GLYPH_TEXEL_BYTES == 0,
             "hbgpu_ensure_glyph: blob length not ivec4-texel-aligned");
    OS_CHECK(gfx_text_hbgpu_fatal, h->atlas_cursor >= 0, "hbgpu_ensure_glyph: negative cursor");

    // 4. Atlas full: this glyph is never drawn; the ones already in keep drawing.
    uint32_t cap = h->atlas_capacity ? h->atlas_capacity : (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS;
    // Added in 64 bits so that a large blob cannot wrap the sum and pass the test. A blob that
    // ends exactly at the capacity still fits.
    if ((uint64_t)h->atlas_cursor + blob.texel_count > cap) {
        // The refusal is permanent: raising the capacity later does not bring this glyph back,
        // because the lookup finds this empty entry first.
        hbgpu__cache_put(h, key, none);
        return false;
    }

    // 5. Copy in and remember.
    memcpy(&h->atlas[h->atlas_cursor], blob.texels, bytes);
    HbgpuGlyph g;
    // Taken before the cursor moves on, so it is the blob's first texel.
    g.atlas_loc = h->atlas_cursor;
    g.x_min = (int16_t)blob.x_bearing;
    g.x_max = (int16_t)(blob.x_bearing + blob.width);
    g.y_max = (int16_t)blob.y_bearing;
    // The height is added to the top edge, so a box reaching down has a negative one: bearing 700
    // and height -710 give y_max 700 and y_min -10.
    g.y_min = (int16_t)(blob.y_bearing + blob.height);
    OS_CHECK(gfx_text_hbgpu_fatal, g.x_min < g.x_max, "hbgpu_ensure_glyph: degenerate x extents post-encode");
    OS_CHECK(gfx_text_hbgpu_fatal, (int16_t)blob.height != 0, "hbgpu_ensure_glyph: degenerate y extents post-encode");
    hbgpu__cache_put(h, key, g);
    h->atlas_cursor += (int32_t)blob.texel_count;
    // Until gfx_text_hbgpu_upload_atlas clears this, frame_end holds back its queued cells, as
    // their outlines may not be in the texture yet.
    h->atlas_changed = 1;
    *out = g;
    return true;
}

// ---- Filing quads (algorithm 3).

// Continues the last segment when layer and clip match, reuses it when it is still empty,
// else opens a new one. False when all segments of the frame are taken.
static bool hbgpu_segment_ensure_open(GfxTextHbgpu* h, const GfxText* t)
{
    // The narrowing is harmless because emit_quads has checked the layer's range before calling.
    uint8_t layer = (uint8_t)t->text_layer;
    uint8_t clip = t->clip_enabled ? 1 : 0;
    if (h->segment_count > 0) {
        HbgpuSegment* last = &h->segments[h->segment_count - 1];
        // With clipping off on both sides the rectangles are ignored, so leftover clip values do
        // not split a segment.
        bool same_clip = last->clip_enabled == clip &&
                         (!clip || (last->clip_x == t->clip_x && last->clip_y == t->clip_y &&
                                    last->clip_w == t->clip_w && last->clip_h == t->clip_h));
        if (last->layer == layer && same_clip) return true;
        // An empty segment arises when a string files no quads. Only its layer and clip change;
        // first_quad still holds, since new quads go to the last segment and none has been filed
        // since it opened.
        if (last->quad_count == 0) {
            last->layer = layer;
            last->clip_enabled = clip;
            last->clip_x = t->clip_x;
            last->clip_y = t->clip_y;
            last->clip_w = t->clip_w;
            last->clip_h = t->clip_h;
            return true;
        }
    }
    if (h->segment_count >= GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME) {
        // Counted on every refusal, though the message appears once; frame_reset uses the count to
        // decide when to warn again.
        h->segments_refused++;
        if (!h->warned_segments) {
            fprintf(stderr,
                    "WARN: hbgpu_segment_ensure_open: more than %d text segments this frame "
                    "(GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME); text in further clips is not drawn\n",
                    (int)GFX_TEXT_HBGPU_MAX_SEGMENTS_PER_FRAME);
            h->warned_segments = 1;
        }
        return false;
    }
    HbgpuSegment* s = &h->segments[h->segment_count++];
    // Quads are appended in one sequence, so a segment is fully described by its start and count.
    s->first_quad = h->quad_count;
    s->quad_count = 0;
    s->layer = layer;
    s->clip_enabled = clip;
    s->clip_x = t->clip_x;
    s->clip_y = t->clip_y;
    s->clip_w = t->clip_w;
    s->clip_h = t->clip_h;
    return true;
}

// The scale between font units and window pixels for one font at one size, in both directions,
// with the matrix the shader needs. It depends on upem, so it must be made anew when the font slot
// changes.
struct HbgpuJacobian {
    float m;  // font units per pixel
    float p;  // pixels per font unit
    // How font x and y change per step in screen x and y. Both forms are symmetric, so rows and
    // columns may be swapped without effect.
    float j[4];
};

// For upem 1000 at 20 px, m is 50 and p is 0.02. Upright, j is {50, 0, 0, -50}: a pixel down the
// screen is 50 units down in the font. Rotated, j is {0, -50, -50, 0}: a pixel up the screen is 50
// units along the font's x axis.
static HbgpuJacobian hbgpu_jacobian(uint32_t upem, float display_px, bool rotated)
{
    HbgpuJacobian r;
    r.m = (float)upem / display_px;
    OS_CHECK(gfx_text_hbgpu_fatal, r.m > 0.0f, "hbgpu_jacobian: inv_scale non-positive");
    r.p = display_px / (float)upem;
    if (rotated) {
        r.j[0] = 0.0f;
        r.j[1] = -r.m;
        r.j[2] = -r.m;
        r.j[3] = 0.0f;
    } else {
        r.j[0] = r.m;
        r.j[1] = 0.0f;
        r.j[2] = 0.0f;
        r.j[3] = -r.m;
    }
    return r;
}

static float hbgpu__quarter(float v)
{
    // Halfway values go up, also below zero: 10.3 becomes 10.25, 10.375 becomes 10.5 and -0.125
    // becomes 0.
    return floorf(v * 4.0f + 0.5f) / 4.0f;
}

static void hbgpu_push_quad(GfxTextHbgpu* h, const float pos[4][2], const float em[4][2], const float normals[4][2],
                            const float jac[4], uint32_t loc, const float color[4], uint8_t cached = 0)
{
    // Needs an open segment, which emit_quads ensures before the first glyph. Past the cap a quad
    // is counted and dropped, so neither the vertex array nor the index data is overrun.
    if (h->quad_count >= GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME) {
        h->quads_dropped++;
        if (!h->warned_quads) {
            fprintf(stderr,
                    "WARN: hbgpu_push_quad: more than %d glyph quads this frame "
                    "(GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME); the rest are not drawn\n",
                    (int)GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME);
            h->warned_quads = 1;
        }
        return;
    }
    HbgpuVertex* v = &h->vertices[h->quad_count * 4];
    for (int k = 0; k < 4; k++) {
        v[k].pos[0] = pos[k][0];
        v[k].pos[1] = pos[k][1];
        v[k].texcoord_em[0] = em[k][0];
        v[k].texcoord_em[1] = em[k][1];
        v[k].normal[0] = normals[k][0];
        v[k].normal[1] = normals[k][1];
        memcpy(v[k].jac, jac, sizeof v[k].jac);
        v[k].glyph_loc = loc;
        memcpy(v[k].color, color, sizeof v[k].color);
    }
    // Kept per quad because cached and analytic quads mix freely within a string; the flush reads
    // it to choose the pipeline.
    h->quad_cached[h->quad_count] = cached;
    h->cached_quad_count += cached;
    h->quad_count++;
    h->segments[h->segment_count - 1].quad_count++;
}

// ---- Coverage cache.

// The cell of `key`, or the free table slot where it would go (used == 0).
static HbgpuCell* hbgpu__cell_find(HbgpuCoverageCache* c, const HbgpuCellKey& key)
{
    // Hashes and compares the key's raw bytes, so padding must be zeroed by whoever builds it. The
    // probe ends because at most half of the cells are ever used. The returned slot stays right
    // only while no other cell is added.
    uint32_t i = (uint32_t)(sg_digest(0, &key, sizeof key) >> 32) & (GFX_TEXT_HBGPU_CACHE_CELLS - 1);
    while (c->cells[i].used && memcmp(&c->cells[i].key, &key, sizeof key) != 0) {
        i = (i + 1) & (GFX_TEXT_HBGPU_CACHE_CELLS - 1);
    }
    return &c->cells[i];
}

// Room for w x h texels with a texel of space to the right and below: on the first shelf of
// a fitting height with room left, else on a new shelf under the last. False when full.
static bool hbgpu__cache_place(HbgpuCoverageCache* c, int w, int h, uint16_t* x, uint16_t* y)
{
    int side = c->side;
    for (uint32_t i = 0; i < c->shelf_count; i++) {
        HbgpuShelf* s = &c->shelves[i];
        // The upper limit keeps small glyphs from wasting tall shelves: a height of 20 accepts
        // shelves of 20 to 27 texels, a height of 3 those of 3 to 5.
        if (s->h >= h && s->h <= h + h / 4 + 2 && s->x + w <= side) {
            *x = s->x;
            *y = s->y;
            s->x = (uint16_t)(s->x + w + 1);
            return true;
        }
    }
    // Shelves are stacked in order, so the last one marks the used height; the extra 1 is the
    // empty row between shelves.
    int top = c->shelf_count ? c->shelves[c->shelf_count - 1].y + c->shelves[c->shelf_count - 1].h + 1 : 0;
    // Nothing is changed on failure. Space is not given back cell by cell, only by
    // hbgpu__cache_reset.
    if (c->shelf_count >= GFX_TEXT_HBGPU_CACHE_SHELVES || top + h > side || w > side) return false;
    HbgpuShelf* s = &c->shelves[c->shelf_count++];
    s->y = (uint16_t)top;
    s->h = (uint16_t)h;
    s->x = (uint16_t)(w + 1);
    *x = 0;
    *y = s->y;
    return true;
}

// Files the glyph from the coverage cache when its coverage is there: true when the quad went
// in. A glyph seen for the first time gets a cell and is queued, so that the next frame renders
// its coverage with the analytic stage: the very quad below, moved by whole pixels into the cell.
// `origin` is where the glyph's origin lands on screen and `off` its box corners from there.
// The pen is on quarter pixels, so the phases are few: quarters, moved by the shaper's offsets.
static bool hbgpu__file_cached(GfxTextHbgpu* h, HbgpuCellKey key, const float origin[2], const float off[4][2],
                               const float em[4][2], const float normals[4][2], const float jac[4], uint32_t loc,
                               const float color[4])
{
    HbgpuCoverageCache* c = h->cov;
    if (c->reset_pending) return false;  // emptied after this frame: nothing to read or fill
    float base[2], frac[2];
    for (int a = 0; a < 2; a++) {
        // Splits the origin into a whole pixel and a phase from 0 up to 1. An origin of 12.25
        // gives 12 and 0.25; -0.25 gives -1 and 0.75. Only the phase is part of the key, so the
        // same cell serves every whole-pixel position.
        base[a] = floorf(origin[a]);
        frac[a] = origin[a] - base[a];
    }
    key.phase_x = frac[0];
    key.phase_y = frac[1];
    HbgpuCell* cell = hbgpu__cell_find(c, key);
    // The stamp makes a cell count once per frame however often its glyph appears; frame_reset
    // compares that number with all the cells held.
    if (cell->used && cell->stamp != c->frame_stamp) {
        cell->stamp = c->frame_stamp;
        c->cells_asked++;
    }
    if (cell->used) {
        // Queued but not rendered yet: the caller draws the glyph analytically in the meantime, so
        // no text is missing.
        if (!cell->ready) return false;
        // Whole pixels in both directions, so each texel lands on exactly one pixel. The phase is
        // already inside the stored coverage.
        float x0 = base[0] + (float)cell->dx, y0 = base[1] + (float)cell->dy;
        float x1 = x0 + (float)cell->w, y1 = y0 + (float)cell->h;
        float u0 = (float)cell->x, v0 = (float)cell->y, u1 = u0 + (float)cell->w, v1 = v0 + (float)cell->h;
        const float pos[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        const float tex[4][2] = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
        static const float NONE[4][2] = {};
        static const float NO_JAC[4] = {};
        // The colour is given here and is not in the key, so one cell serves text of any colour.
        hbgpu_push_quad(h, pos, tex, NONE, NO_JAC, 0, color, 1);
        return true;
    }
    // No cell is made in this case; otherwise it would stay used but never ready, and its glyph
    // would never reach the cache.
    if (c->job_count >= GFX_TEXT_HBGPU_CACHE_JOBS_PER_FRAME) return false;  // next frame then
    if ((c->cell_count + 1) * 2 > GFX_TEXT_HBGPU_CACHE_CELLS) {
        // Only noted here. Quads filed this frame may still read the texture, so the decision to
        // empty it is left to frame_reset.
        c->full = 1;
        return false;
    }
    // The whole pixels the dilated quad (half a pixel out on every side) reaches.
    float local[4][2];
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int k = 0; k < 4; k++) {
        for (int a = 0; a < 2; a++) {
            local[k][a] = frac[a] + off[k][a];
            lo[a] = fminf(lo[a], local[k][a]);
            hi[a] = fmaxf(hi[a], local[k][a]);
        }
    }
    // A box from 1.25 to 9.6 grows to 0.75 and 10.1, so dx is 0, the right edge 11 and the width
    // 11. The margin leaves room for partly covered edge pixels.
    int dx = (int)floorf(lo[0] - 0.5f), dy = (int)floorf(lo[1] - 0.5f);
    int w = (int)ceilf(hi[0] + 0.5f) - dx, hgt = (int)ceilf(hi[1] + 0.5f) - dy;
    uint16_t cx, cy;
    // Placed before the cell is written, so a failure leaves the table unchanged.
    if (!hbgpu__cache_place(c, w, hgt, &cx, &cy)) {
        c->full = 1;
        return false;
    }
    cell->key = key;
    cell->x = cx;
    cell->y = cy;
    cell->w = (uint16_t)w;
    cell->h = (uint16_t)hgt;
    cell->dx = (int16_t)dx;
    cell->dy = (int16_t)dy;
    cell->used = 1;
    cell->ready = 0;
    cell->stamp = c->frame_stamp;
    c->cells_asked++;
    c->cell_count++;
    HbgpuVertex* v = &c->job_vertices[c->job_count * 4];
    for (int k = 0; k < 4; k++) {
        // dx and cx are whole numbers, so the fraction survives the move: a corner at 1.25 with dx
        // 0 and cx 40 lands on 41.25. Rendered there, the glyph gets the coverage it would have on
        // screen.
        v[k].pos[0] = local[k][0] - (float)dx + (float)cx;
        v[k].pos[1] = local[k][1] - (float)dy + (float)cy;
        v[k].texcoord_em[0] = em[k][0];
        v[k].texcoord_em[1] = em[k][1];
        v[k].normal[0] = normals[k][0];
        v[k].normal[1] = normals[k][1];
        memcpy(v[k].jac, jac, sizeof v[k].jac);
        v[k].glyph_loc = loc;
        for (int i = 0; i < 4; i++) v[k].color[i] = 1.0f;
    }
    // Stored as an index for frame_end, which marks the cell ready once its coverage is drawn.
    c->job_cells[c->job_count++] = (uint32_t)(cell - c->cells);
    return false;
}

void gfx_text_hbgpu_frame_end(GfxTextHbgpu* h)
{
    HbgpuCoverageCache* c = h->cov;
    // Without a texture, as between the two device-loss calls, there is nothing to render into.
    if (!c || c->img.id == 0) return;
    // Comes before the jobs are counted, because the reset drops them and their places in the
    // texture are no longer theirs.
    if (c->reset_pending) hbgpu__cache_reset(c);
    // The queued cells read glyphs that may not be on the GPU yet: they wait for the upload.
    bool render = c->job_count > 0 && !h->atlas_changed;
    // A pending clear is reason enough for a pass, even with nothing to draw.
    if (!render && !c->clear_pending) return;
    sg_pass pass = {};
    pass.attachment = c->img;
    // Loading keeps the cells rendered in earlier frames; clearing is only right after a reset,
    // when no cell refers to old texels.
    pass.action.color.load_action = c->clear_pending ? SG_LOADACTION_CLEAR : SG_LOADACTION_LOAD;
    pass.action.color.clear_value = {0.0f, 0.0f, 0.0f, 0.0f};
    pass.action.depth.load_action = SG_LOADACTION_LOAD;
    pass.label = "gfx-text-hbgpu-cache-pass";
    sg_begin_pass(&pass);
    c->clear_pending = 0;
    if (render) {
        sg_range data = {c->job_vertices, (size_t)c->job_count * 4 * sizeof(HbgpuVertex)};
        sg_update_buffer(c->job_vbuf, &data);
        // Cache texels as pixels, row y of the texture at y: a cell is read back the way up it
        // was drawn.
        const float side = (float)GFX_TEXT_HBGPU_CACHE_SIDE;
        float params[20] = {};
        // Maps 0..side to -1..1 on both axes; with a side of 1024, texel 512 lands on 0. The full
        // texture side is used even when set_cache_side has narrowed the area that is filled.
        params[0] = 2.0f / side;
        params[5] = 2.0f / side;
        params[10] = -1.0f;
        params[12] = -1.0f;
        params[13] = -1.0f;
        params[15] = 1.0f;
        params[16] = side;
        params[17] = side;
        sg_apply_pipeline(c->coverage_pip);
        sg_bindings b = {};
        b.vertex_buffers[0] = c->job_vbuf;
        b.index_buffer = h->ibuf;
        b.views[0] = h->atlas_view;
        b.samplers[0] = h->smp;
        sg_apply_bindings(&b);
        sg_range u = {params, sizeof params};
        sg_apply_uniforms(0, &u);
        sg_draw(0, (int)(6 * c->job_count), 1);
        // Set only after the draw, so quads filed from now on may read these cells.
        for (uint32_t i = 0; i < c->job_count; i++) c->cells[c->job_cells[i]].ready = 1;
        c->cells_rendered += c->job_count;
        c->job_count = 0;
    }
    sg_end_pass();
}

void gfx_text_hbgpu_emit_quads(GfxTextHbgpu* h, const GfxText* t, uint32_t colour, uint32_t style,
                               float display_px, float display_scale, float tracking, uint8_t cap_flag,
                               float dir_x, float dir_y, float pen_x, float pen_y)
{
    // 1. Arguments.
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_emit_quads: h NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, t != nullptr, "gfx_text_hbgpu_emit_quads: t NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, style <= 2, "gfx_text_hbgpu_emit_quads: bad primary style");
    OS_CHECK(gfx_text_hbgpu_fatal, display_px > 0.0f, "gfx_text_hbgpu_emit_quads: display_px non-positive");
    OS_CHECK(gfx_text_hbgpu_fatal, display_scale > 0.0f, "gfx_text_hbgpu_emit_quads: display_scale non-positive");
    OS_CHECK(gfx_text_hbgpu_fatal, t->text_layer >= 0 && t->text_layer < GFX_TEXT_LAYER_MAX,
             "gfx_text_hbgpu_emit_quads: text_layer out of range");

    // 2. Segment; when every segment of the frame is taken the string is dropped.
    if (!hbgpu_segment_ensure_open(h, t)) return;

    // 3. Primary slot and its Jacobian.
    bool rotated = dir_y < 0.0f && dir_x == 0.0f;
    uint32_t slot = style;
    OS_CHECK(gfx_text_hbgpu_fatal, h->upem[slot] != 0, "gfx_text_hbgpu_emit_quads: upem zero");
    // The stored upem feeds each size computed below, so a mismatch with the face stops here
    // instead of giving text of the wrong size.
    OS_CHECK(gfx_text_hbgpu_fatal, h->upem[slot] == hb_face_get_upem(hb_font_get_face(h->fonts[slot])),
             "gfx_text_hbgpu_emit_quads: cached upem disagrees with the face");
    HbgpuJacobian jac = hbgpu_jacobian(h->upem[slot], display_px, rotated);

    // 4. Tracking in reference 26.6 units, rounded half away from zero.
    float tr = tracking / display_scale * 64.0f;
    int32_t track = (int32_t)(tr < 0.0f ? tr - 0.5f : tr + 0.5f);

    // 5. Cap line: the top of the primary font's 'H'.
    bool cap_rule = false;
    float cap_top = 0.0f;
    if (cap_flag) {
        hb_codepoint_t hg = 0;
        HbgpuGlyph hbox;
        // Without an 'H', or with one that has no ink, cap_rule stays off and each glyph keeps its
        // own box.
        if (hb_font_get_nominal_glyph(h->fonts[slot], 'H', &hg) && hbgpu_ensure_glyph(h, slot, hg, &hbox) &&
            hbox.y_max != hbox.y_min) {
            cap_rule = true;
            cap_top = (float)hbox.y_max;
        }
    }

    // 6. Pen on quarter pixels; colour as floats.
    float px = hbgpu__quarter(pen_x), py = hbgpu__quarter(pen_y);
    float color[4] = {(float)(colour & 0xFF) / 255.0f, (float)((colour >> 8) & 0xFF) / 255.0f,
                      (float)((colour >> 16) & 0xFF) / 255.0f, (float)((colour >> 24) & 0xFF) / 255.0f};
    // Comes after the segment was opened; the empty segment is reused by the next string with
    // another layer or clip.
    if (t->current_count == 0) return;

    // Outward directions per corner, in the order of ex and ey below. For rotated text the first
    // corner, left and top in the font, is at the lower left on screen, hence {-1, 1}.
    static const float NORMALS_UPRIGHT[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    static const float NORMALS_ROTATED[4][2] = {{-1, 1}, {-1, -1}, {1, -1}, {1, 1}};
    const float(*normals)[2] = rotated ? NORMALS_ROTATED : NORMALS_UPRIGHT;

    // 7. The glyphs, with the advance A in reference 26.6 units.
    int64_t advance = 0;
    float s = display_scale;
    // Larger text stays analytic, as it would soon fill the texture.
    bool cache = h->draw_mode == HBGPU_DRAW_CACHED && h->cov && display_px <= GFX_TEXT_HBGPU_CACHE_MAX_PX;
    for (uint32_t i = 0; i < t->current_count; i++) {
        const GfxTextGlyph& g = t->current[i];
        // Compared with the slot of the previous glyph, not with the style, so the scale is
        // recomputed at each change of font, including the way back to the primary face.
        if (g.slot != slot) {
            OS_CHECK(gfx_text_hbgpu_fatal, g.slot < GFX_TEXT_HBGPU_SLOTS,
                     "gfx_text_hbgpu_emit_quads: shaped glyph carries a bad slot");
            OS_CHECK(gfx_text_hbgpu_fatal, h->fonts[g.slot] != nullptr,
                     "gfx_text_hbgpu_emit_quads: shaped glyph names an unloaded slot");
            OS_CHECK(gfx_text_hbgpu_fatal, h->upem[g.slot] != 0, "gfx_text_hbgpu_emit_quads: fallback upem zero");
            slot = g.slot;
            jac = hbgpu_jacobian(h->upem[slot], display_px, rotated);
        }
        HbgpuGlyph box;
        // Both tests are needed: a glyph without ink returns true with an empty box. Its advance
        // is still added below.
        if (hbgpu_ensure_glyph(h, slot, g.index, &box) && box.x_min != box.x_max) {
            float top = box.y_max, bottom = box.y_min;
            // Fonts may differ in units per em: a cap line of 700 in a primary font of 1000 is
            // 1433.6 in a fallback font of 2048. The bottom moves by the same amount as the top,
            // so the quad keeps its height.
            if (cap_rule) {
                // The cap line is the primary face's; a fallback face counts in its own units.
                float cap = cap_top * (float)h->upem[slot] / (float)h->upem[style];
                top = cap;
                bottom = (float)box.y_min + (cap - (float)box.y_max);
            }
            float ex[4] = {(float)box.x_min, (float)box.x_max, (float)box.x_max, (float)box.x_min};
            float ey[4] = {top, top, bottom, bottom};
            // HarfBuzz's y offset points up in the font: against screen y for upright
            // text, towards screen -x for text that reads upward.
            float across = -(float)g.y_offset * s / 64.0f;
            // Computed from the running total, so rounding one glyph's position to a quarter pixel
            // does not push the following ones off.
            float along = (float)advance * s / 64.0f;
            float pos[4][2], em[4][2];
            for (int k = 0; k < 4; k++) {
                em[k][0] = ex[k];
                em[k][1] = ey[k];
                if (rotated) {
                    pos[k][0] = px - jac.p * ey[k] + across;
                    // Only the pen is rounded, while the shaper's offset is added unrounded; marks
                    // keep their exact place relative to their base.
                    pos[k][1] = hbgpu__quarter(py - along) - (float)g.x_offset * s / 64.0f - jac.p * ex[k];
                } else {
                    pos[k][0] = hbgpu__quarter(px + along) + (float)g.x_offset * s / 64.0f + jac.p * ex[k];
                    pos[k][1] = py - jac.p * ey[k] + across;
                }
            }
            // Taken before the choice between cached and analytic drawing, so both give the same
            // digest. The atlas location is included, so the order in which glyphs were first
            // encoded affects it.
            h->quad_digest = sg_digest(h->quad_digest, pos, sizeof pos);
            h->quad_digest = sg_digest(h->quad_digest, em, sizeof em);
            h->quad_digest = sg_digest(h->quad_digest, jac.j, sizeof jac.j);
            h->quad_digest = sg_digest(h->quad_digest, &box.atlas_loc, sizeof box.atlas_loc);
            h->quad_digest = sg_digest(h->quad_digest, color, sizeof color);
            bool filed = false;
            if (cache) {
                HbgpuCellKey key;
                // Clears padding too: the cell lookup hashes and compares every byte, and stray
                // ones would make equal keys differ.
                memset(&key, 0, sizeof key);
                key.glyph = g.index;
                key.display_px = display_px;
                key.top = top;
                key.bottom = bottom;
                key.slot = (uint8_t)slot;
                key.rotated = rotated ? 1 : 0;
                float origin[2], off[4][2];
                if (rotated) {
                    // Origin plus offset must give the same corners as pos above, or the cached
                    // glyph would sit elsewhere than the analytic one. A change to either formula
                    // has to be made in both.
                    origin[0] = px + across;
                    origin[1] = hbgpu__quarter(py - along) - (float)g.x_offset * s / 64.0f;
                } else {
                    origin[0] = hbgpu__quarter(px + along) + (float)g.x_offset * s / 64.0f;
                    origin[1] = py + across;
                }
                for (int k = 0; k < 4; k++) {
                    off[k][0] = rotated ? -jac.p * ey[k] : jac.p * ex[k];
                    off[k][1] = rotated ? -jac.p * ex[k] : -jac.p * ey[k];
                }
                filed = hbgpu__file_cached(h, key, origin, off, em, normals, jac.j, (uint32_t)box.atlas_loc, color);
            }
            if (!filed) hbgpu_push_quad(h, pos, em, normals, jac.j, (uint32_t)box.atlas_loc, color);
        }
        // Outside the ink test, so spaces and undrawn glyphs still move the pen. Tracking is added
        // after every glyph, the last included.
        advance += (int64_t)g.x_advance + track;
    }
}

// ---- Frame.

void gfx_text_hbgpu_upload_atlas(GfxTextHbgpu* h)
{
    if (!h->atlas_changed) return;
    // Sends the whole copy, however little was added, so the cost of a new glyph is that of the
    // full atlas.
    sg_range data = {h->atlas, (size_t)GFX_TEXT_HBGPU_ATLAS_TEXELS * GLYPH_TEXEL_BYTES};
    sg_update_image(h->atlas_img, &data);
    h->atlas_changed = 0;
    h->atlas_uploads++;
}

void gfx_text_hbgpu_flush_layer(GfxTextHbgpu* h, uint32_t layer)
{
    OS_CHECK(gfx_text_hbgpu_fatal, h != nullptr, "gfx_text_hbgpu_flush_layer: h NULL");
    OS_CHECK(gfx_text_hbgpu_fatal, layer < GFX_TEXT_LAYER_MAX, "gfx_text_hbgpu_flush_layer: layer out of range");
    if (h->quad_count == 0) return;
    OS_CHECK(gfx_text_hbgpu_fatal, h->quad_count <= GFX_TEXT_HBGPU_MAX_GLYPHS_PER_FRAME,
             "gfx_text_hbgpu_flush_layer: ring overflow");
    bool any = false;
    for (uint32_t i = 0; i < h->segment_count && !any; i++) {
        any = h->segments[i].layer == layer && h->segments[i].quad_count > 0;
    }
    // Left before any upload or state change when the layer has no quads, which keeps empty layers
    // cheap.
    if (!any) return;
    if (!h->vertices_uploaded) {
        // Sends the quads of all layers at the first flush that draws. Text filed after that is
        // not in the buffer, so a frame's strings must all be emitted before its first drawing
        // flush.
        sg_range data = {h->vertices, (size_t)h->quad_count * 4 * sizeof(HbgpuVertex)};
        sg_update_buffer(h->vbuf, &data);
        h->vertices_uploaded = 1;
    }
    // The frame's size (each at least 1) and its projection, pixel (x, y) to clip space.
    float W = gfx_frame_width(), H = gfx_frame_height();
    float params[20] = {};
    gfx_frame_projection(params);
    params[16] = W;
    params[17] = H;
    // Runs of quads drawn the same way share one draw, in the order they were filed.
    int applied = -1;
    // Switches pipeline, texture and uniforms together, and only when the kind of quad changes.
    // The uniforms are applied again each time because the two pipelines use different shaders.
    auto apply = [&](int cached) {
        if (cached == applied) return;
        applied = cached;
        sg_pipeline pip = h->pip;
        if (cached) pip = h->cov->cached_pip;
        sg_apply_pipeline(pip);
        sg_bindings b = {};
        b.vertex_buffers[0] = h->vbuf;
        b.index_buffer = h->ibuf;
        b.views[0] = cached ? h->cov->view : h->atlas_view;
        b.samplers[0] = h->smp;
        sg_apply_bindings(&b);
        sg_range u = {params, sizeof params};
        sg_apply_uniforms(0, &u);
    };
    int full[4] = {0, 0, (int)W, (int)H};
    // No frame rectangle looks like this, so the first segment sets the scissor whatever an
    // earlier draw left behind.
    int last[4] = {-1, -1, -1, -1};
    for (uint32_t i = 0; i < h->segment_count; i++) {
        const HbgpuSegment& s = h->segments[i];
        if (s.layer != layer || s.quad_count == 0) continue;
        int sc[4] = {full[0], full[1], full[2], full[3]};
        if (s.clip_enabled) {
            sc[0] = s.clip_x;
            sc[1] = s.clip_y;
            sc[2] = s.clip_w;
            sc[3] = s.clip_h;
        }
        if (memcmp(sc, last, sizeof sc) != 0) {
            sg_apply_scissor_rect(sc[0], sc[1], sc[2], sc[3], true);
            memcpy(last, sc, sizeof sc);
        }
        // Quads flagged 0, 0, 1, 1, 1, 0 become three draws of 2, 3 and 1 quads. Sorting them by
        // kind would save draws but change what lies on top where glyphs overlap.
        for (uint32_t q = s.first_quad, end = s.first_quad + s.quad_count; q < end;) {
            uint32_t r = q + 1;
            while (r < end && h->quad_cached[r] == h->quad_cached[q]) r++;
            apply(h->quad_cached[q]);
            sg_draw((int)(6 * q), (int)(6 * (r - q)), 1);
            q = r;
        }
    }
    // Opens the scissor to the whole frame again, so that the last clip does not cut what is drawn
    // next.
    sg_apply_scissor_rect(full[0], full[1], full[2], full[3], true);
}

void gfx_text_hbgpu_frame_reset(GfxTextHbgpu* h)
{
    // The arrays keep their old contents; the counts alone say what is valid. Queued cells are
    // left in place, since they may still be waiting for an atlas upload.
    h->quad_count = 0;
    h->cached_quad_count = 0;
    h->quad_digest = 0;
    h->segment_count = 0;
    h->vertices_uploaded = 0;
    // A frame back under a cap ends the run: the next frame over it warns again.
    if (h->quads_dropped == 0) h->warned_quads = 0;
    if (h->segments_refused == 0) h->warned_segments = 0;
    h->quads_dropped = 0;
    h->segments_refused = 0;
    // A full cache that mostly holds what this frame did not ask for starts again; one that
    // the frame's own glyphs fill keeps them, and the rest stay analytic.
    if (HbgpuCoverageCache* c = h->cov) {
        // With 2000 cells, 900 asked for lead to a reset and 1000 do not. The reset itself is left
        // to frame_end, and until then hbgpu__file_cached refuses, so the next frame files no
        // cached quads whose texels would vanish.
        if (c->full && c->cells_asked * 2 < c->cell_count) c->reset_pending = 1;
        c->full = 0;
        c->cells_asked = 0;
        // Makes every cell's stamp old, so that its first use in the next frame is counted again.
        c->frame_stamp++;
    }
}

uint64_t gfx_text_hbgpu_frame_digest(const GfxTextHbgpu* h)
{
    // The count is mixed in because quads dropped at the cap are in quad_digest although they are
    // not drawn.
    const uint64_t quads[2] = {h->quad_digest, h->quad_count};
    uint64_t d = sg_digest(0, quads, sizeof quads);
    for (uint32_t i = 0; i < h->segment_count; i++) {
        const HbgpuSegment& s = h->segments[i];
        // Copied into equal 32-bit fields so that no padding bytes of the segment enter the
        // digest.
        const int32_t f[8] = {(int32_t)s.first_quad, (int32_t)s.quad_count, s.clip_x, s.clip_y,
                              s.clip_w, s.clip_h, s.clip_enabled, s.layer};
        d = sg_digest(d, f, sizeof f);
    }
    return d;
}

void gfx_text_hbgpu_set_atlas_capacity(GfxTextHbgpu* h, uint32_t texels)
{
    // Zero means the full atlas, as hbgpu_ensure_glyph reads it. Glyphs already in stay drawable
    // even when the new limit lies below the cursor.
    h->atlas_capacity = texels > (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS ? (uint32_t)GFX_TEXT_HBGPU_ATLAS_TEXELS : texels;
}

void gfx_text_hbgpu_set_cache_side(GfxTextHbgpu* h, uint32_t side)
{
    // Does nothing before init, which sets the full side itself.
    if (!h->cov) return;
    // Zero or too large a value gives the full side. Only placement is limited; the texture keeps
    // its size.
    uint16_t want = (uint16_t)(side == 0 || side > GFX_TEXT_HBGPU_CACHE_SIDE ? (uint32_t)GFX_TEXT_HBGPU_CACHE_SIDE : side);
    if (want == h->cov->side) return;
    h->cov->side = want;
    // Existing cells and shelves may lie outside the new area, so everything is dropped and placed
    // anew after the next frame_end.
    h->cov->reset_pending = 1;
}

void gfx_text_hbgpu_set_draw_mode(GfxTextHbgpu* h, HbgpuDrawMode mode)
{
    // Affects strings emitted from now on; quads already filed keep their kind. Cells stay in the
    // cache while another mode is set and can be used again later.
    h->draw_mode = mode;
}
