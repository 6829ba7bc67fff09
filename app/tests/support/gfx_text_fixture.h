// A GL context with the GPU layer and an offscreen target for the text tests, and a fresh
// text record with the three embedded styles (and the fallback chain) per test.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <vector>

#include "toolkit/gfx_text.h"

enum { TEXT_FIXTURE_W = 320, TEXT_FIXTURE_H = 240 };

class GfxTextFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Opens a pass on the offscreen target cleared to white, draws every text layer, ends the
    // frame (the renderer's frame reset included) and returns the RGBA pixels, rows top down.
    std::vector<uint8_t> render_frame();
    // Coverage of black text on white at (x, y): 0 white .. 1 black.
    static double coverage_at(const std::vector<uint8_t>& rgba, int x, int y);

    // A text record that is not made for this test (fallbacks off, for example).
    static GfxText* make_text(bool load_styles);
    static void free_text(GfxText* t);

    GfxText* t = nullptr;
};
