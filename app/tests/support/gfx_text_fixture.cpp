#include "gfx_text_fixture.h"

#include "platform/gpu/sg.h"
#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "support/temp_dir.h"
#include "toolkit/ui_scale.h"

#include <stdlib.h>

static bool s_ui_scale_ready = false;

void GfxTextFixture::SetUpTestSuite()
{
    ASSERT_TRUE(sapp_gl_context_create(TEXT_FIXTURE_W, TEXT_FIXTURE_H));
    sg_desc desc = {};
    sg_setup(&desc);
    ASSERT_TRUE(sglue_offscreen_create(TEXT_FIXTURE_W, TEXT_FIXTURE_H));
    if (!s_ui_scale_ready) {
        // The scale is read once per process: a file holding 1 keeps sizes in pixels.
        TempDir dir;
        write_file(dir.file("ui_scale.txt"), "1\n");
        ui_scale_init(dir.path().c_str());
        s_ui_scale_ready = true;
    }
}

void GfxTextFixture::TearDownTestSuite()
{
    sglue_offscreen_destroy();
    sg_shutdown();
    sapp_gl_context_destroy();
}

GfxText* GfxTextFixture::make_text(bool load_styles)
{
    GfxText* t = (GfxText*)calloc(1, sizeof(GfxText));
    gfx_text_init(t);
    if (load_styles) gfx_text_load_embedded_fonts(t);
    return t;
}

void GfxTextFixture::free_text(GfxText* t)
{
    gfx_text_destroy(t);
    free(t);
}

void GfxTextFixture::SetUp()
{
    t = make_text(true);
}

void GfxTextFixture::TearDown()
{
    free_text(t);
    t = nullptr;
}

std::vector<uint8_t> GfxTextFixture::render_frame()
{
    sg_pass pass = {};
    pass.action.color.load_action = SG_LOADACTION_CLEAR;
    pass.action.color.clear_value = {1.0f, 1.0f, 1.0f, 1.0f};
    pass.swapchain = sglue_swapchain();
    sg_begin_pass(&pass);
    for (int layer = 0; layer < GFX_TEXT_LAYER_MAX; layer++) gfx_text_flush_layer(t, layer);
    sg_end_pass();
    sg_commit();
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
    std::vector<uint8_t> rgba((size_t)TEXT_FIXTURE_W * TEXT_FIXTURE_H * 4);
    sglue_offscreen_read_rgba(rgba.data());
    return rgba;
}

double GfxTextFixture::coverage_at(const std::vector<uint8_t>& rgba, int x, int y)
{
    if (x < 0 || y < 0 || x >= TEXT_FIXTURE_W || y >= TEXT_FIXTURE_H) return 0.0;
    return 1.0 - rgba[((size_t)y * TEXT_FIXTURE_W + x) * 4] / 255.0;
}
