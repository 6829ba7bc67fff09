// GL fixture: one hidden GL 3.3 core context per test process with an offscreen target
// (GL_FIXTURE_W × GL_FIXTURE_H pixels unless the first call asks otherwise) and the GPU drawing layer set up on it. Frames render
// offscreen and come back as RGBA pixels, rows top to bottom.
#pragma once
#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

struct GfxTextHooks;

enum { GL_FIXTURE_W = 160, GL_FIXTURE_H = 120 };

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

struct Pixels {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    Rgba at(int x, int y) const;
    // Red, green and blue each within `tolerance` of want. Alpha is left out: blending leaves
    // the target's alpha to the pipeline, and the window shows colour only.
    bool near(int x, int y, Rgba want, int tolerance) const;
};

// Makes the context, the target and gfx once; the hooks and the size count on the first call.
void gl_fixture_up(const GfxTextHooks* text_hooks = nullptr, int width = GL_FIXTURE_W, int height = GL_FIXTURE_H);
Pixels gl_fixture_read(void);
// gfx_new_frame, gfx_begin at the target's size, draw(), gfx_end, then the pixels.
Pixels gl_fixture_frame(const std::function<void()>& draw);
// Simulates a lost device: the context and its target are destroyed, gfx_device_lost_pre
// runs, a new context and target are made, gfx_device_lost_post runs.
void gl_fixture_lose_device(void);
// Writes the pixels as an opaque PNG file; false on failure.
bool gl_fixture_write_png(const std::string& path, const Pixels& px);
// Straight-alpha "src over dst" for an opaque destination, rounded like the GPU would.
Rgba gl_fixture_blend(Rgba dst, Rgba src);
// The folder test output goes to (BRINDLECOT_TEST_TMP or /tmp).
std::string gl_fixture_output_dir(void);
