// The text tests' fixture: the GPU layer on the GL fixture with the text module's hooks, the
// UI scale at 1, and the process's text record; each test leaves the record as it found it
// (layer 7, no clip, the whole atlas, an empty frame).
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include "support/gl_fixture.h"
#include "toolkit/gfx_text.h"

enum { TEXT_FIXTURE_W = 320, TEXT_FIXTURE_H = 240 };

class GfxTextFixture : public ::testing::Test {
public:
    // Coverage of black text on white at (x, y): 0 white .. 1 black; 0 outside the target.
    static double coverage_at(const Pixels& px, int x, int y);

protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // One frame through the GPU layer: whatever text was queued is drawn; the pixels return.
    static Pixels render_frame();
    // A record of the test's own (fallbacks off, styles not loaded...); it is never drawn
    // by the GPU layer, only measured and filed.
    static GfxText* make_text(bool load_styles);
    static void free_text(GfxText* t);

    GfxText* t = nullptr;
};
