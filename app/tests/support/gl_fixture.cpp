#include "support/gl_fixture.h"

#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

static bool s_up;
static int s_w = GL_FIXTURE_W, s_h = GL_FIXTURE_H;

Rgba Pixels::at(int x, int y) const
{
    const uint8_t* p = &rgba[((size_t)y * (size_t)w + (size_t)x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
}

bool Pixels::near(int x, int y, Rgba want, int tolerance) const
{
    Rgba got = at(x, y);
    return abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance && abs(got.b - want.b) <= tolerance;
}

static void gl_fixture__context(void)
{
    if (!sapp_gl_context_create(s_w, s_h)) {
        fprintf(stderr, "gl_fixture: no GL 3.3 core context (is a display or Xvfb running?)\n");
        abort();
    }
    if (!sglue_offscreen_create(s_w, s_h)) {
        fprintf(stderr, "gl_fixture: no offscreen target\n");
        abort();
    }
}

// At exit the layer takes its own shutdown path, so that every test process exercises it.
static void gl_fixture__down(void)
{
    gfx_shutdown();
    sglue_offscreen_destroy();
}

// SDL's video start-up keeps a D-Bus buffer that its shutdown does not free: not ours to find
// in AddressSanitizer builds.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions(void) { return "leak:libdbus-1.so\n"; }

void gl_fixture_up(const GfxTextHooks* text_hooks, int width, int height)
{
    if (s_up) return;
    s_w = width;
    s_h = height;
    // The GL driver runs threads of its own: a forked death-test child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gl_fixture__context();
    if (text_hooks) gfx_set_text_hooks(text_hooks);
    gfx_init();
    atexit(gl_fixture__down);
    s_up = true;
}

Pixels gl_fixture_read(void)
{
    Pixels px;
    px.w = s_w;
    px.h = s_h;
    px.rgba.resize((size_t)px.w * (size_t)px.h * 4);
    sglue_offscreen_read_rgba(px.rgba.data());
    return px;
}

Pixels gl_fixture_frame(const std::function<void()>& draw)
{
    gl_fixture_up();
    gfx_new_frame();
    gfx_begin((float)s_w, (float)s_h);
    draw();
    gfx_end();
    return gl_fixture_read();
}

void gl_fixture_lose_device(void)
{
    gl_fixture_up();
    sapp_gl_context_destroy();
    sglue_offscreen_destroy();  // its context is gone: only forgotten
    gfx_device_lost_pre();
    gl_fixture__context();
    gfx_device_lost_post();
}

bool gl_fixture_write_png(const std::string& path, const Pixels& px)
{
    // The window shows colour only; the target's alpha is whatever blending left there.
    std::vector<uint8_t> opaque = px.rgba;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    return stbi_write_png(path.c_str(), px.w, px.h, 4, opaque.data(), px.w * 4) != 0;
}

Rgba gl_fixture_blend(Rgba dst, Rgba src)
{
    float a = src.a / 255.0f;
    auto mix = [a](uint8_t d, uint8_t s) { return (uint8_t)lroundf(s * a + d * (1.0f - a)); };
    return Rgba{mix(dst.r, src.r), mix(dst.g, src.g), mix(dst.b, src.b), 255};
}

std::string gl_fixture_output_dir(void)
{
    const char* base = getenv("BRINDLECOT_TEST_TMP");
    std::string dir = (base && base[0]) ? base : "/tmp";
    std::filesystem::create_directories(dir);
    return dir;
}
