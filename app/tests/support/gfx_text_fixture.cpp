/*
 * Prepares the process's text record for tests that draw onto the offscreen GL target, and puts
 * its layer, clip, atlas, cache and draw settings back after each test, because the next test gets
 * the same record.
 */
#include "support/gfx_text_fixture.h"

#include "support/ui_scale_pixels.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_scale.h"

#include <stdlib.h>

void GfxTextFixture::SetUpTestSuite()
{
    static bool scale_ready = false;
    if (!scale_ready) {
        // Read once per process.
        ui_scale_init_pixels();
        scale_ready = true;
    }
    gl_fixture_up(gfx_text_hooks(), TEXT_FIXTURE_W, TEXT_FIXTURE_H);
}

void GfxTextFixture::SetUp()
{
    t = gfx_text_get();
}

void GfxTextFixture::TearDown()
{
    gfx_text_set_layer(t, GFX_TEXT_DEFAULT_LAYER);
    gfx_text_set_clip(t, false, 0, 0, 0, 0);
    gfx_text_hbgpu_set_atlas_capacity(&t->hbgpu, 0);
    gfx_text_hbgpu_set_cache_side(&t->hbgpu, 0);
    gfx_text_hbgpu_set_draw_mode(&t->hbgpu, HBGPU_DRAW_CACHED);
    gfx_text_hbgpu_frame_reset(&t->hbgpu);
}

Pixels GfxTextFixture::render_frame()
{
    return gl_fixture_frame([] {});
}

double GfxTextFixture::coverage_at(const Pixels& px, int x, int y)
{
    if (x < 0 || y < 0 || x >= px.w || y >= px.h) return 0.0;
    // Black ink on white lowers red: 255 gives 0.0, 51 gives 0.8, 0 gives 1.0.
    return 1.0 - px.at(x, y).r / 255.0;
}

GfxText* GfxTextFixture::make_text(bool load_styles)
{
    // Zeroed before gfx_text_init sees it; release it with free_text, which destroys before
    // freeing.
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
