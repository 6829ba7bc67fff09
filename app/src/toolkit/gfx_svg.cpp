/*
 * Parses SVG text, renders it at an exact pixel size and rewrites the premultiplied result as
 * straight-alpha R, G, B, A bytes. The pixel path leaves its output in the caller's arena; the
 * image path runs it on an arena of its own, creates the image from there and then frees the
 * arena. A failed check ends in the module's fatal handler, so no error path unwinds the document,
 * the surface or the arena.
 */
#include "toolkit/gfx_svg.h"

#include "platform/os/os_crash.h"
#include "platform/svg/svg.h"

#include <stddef.h>
#include <string.h>

OS_FATAL_MODULE(gfx_svg, "app/src/toolkit/gfx_svg.cpp")

// ---- Conversion --------------------------------------------------------------------------

void gfx_svg_rgba_from_premul_bgra(const uint8_t* src, int32_t src_stride, int32_t width, int32_t height, uint8_t* dst)
{
    // Source rows may be padded out to src_stride, while the output is packed at width × 4 bytes,
    // so each row's start is computed separately on both sides.
    for (int32_t y = 0; y < height; y++) {
        const uint8_t* s = src + (size_t)y * (size_t)src_stride;
        uint8_t* d = dst + (size_t)y * (size_t)width * 4;
        for (int32_t x = 0; x < width; x++, s += 4, d += 4) {
            uint32_t b = s[0], g = s[1], r = s[2], a = s[3];
            // Alpha 0 has to stay out of the division, and at 255 the factor would be 256, which
            // changes nothing. For a = 128 and c = 64, f = 65344 / 128 = 510 and c becomes (32640
            // + 128) / 256 = 128.
            if (a != 0 && a != 255) {
                // 255 × 256 / a, rounded: one multiply per channel instead of a divide.
                uint32_t f = (65280u + a / 2) / a;
                r = (f * r + 128) / 256;
                g = (f * g + 128) / 256;
                b = (f * b + 128) / 256;
                // A colour byte no greater than its alpha ends at 255 or less. One above it may
                // not: a = 100, c = 120 gives f = 653 and 78488 / 256 = 306, which would wrap in
                // the cast to a byte.
                if (r > 255) r = 255;
                if (g > 255) g = 255;
                if (b > 255) b = 255;
            }
            d[0] = (uint8_t)r;
            d[1] = (uint8_t)g;
            d[2] = (uint8_t)b;
            d[3] = (uint8_t)a;
        }
    }
}

// ---- Rasterising -------------------------------------------------------------------------

bool gfx_svg_rasterize_rgba(const char* svg_str, int32_t svg_len, int32_t width, int32_t height, Arena* arena,
                            uint8_t** out_pixels)
{
    // 1. Arguments.
    OS_CHECK(gfx_svg_fatal, svg_str, "gfx_svg_rasterize_rgba: svg_str is NULL");
    OS_CHECK(gfx_svg_fatal, svg_len > 0, "gfx_svg_rasterize_rgba: svg_len must be positive");
    OS_CHECK(gfx_svg_fatal, width > 0 && height > 0, "gfx_svg_rasterize_rgba: dimensions must be positive");
    OS_CHECK(gfx_svg_fatal, arena, "gfx_svg_rasterize_rgba: arena is NULL");
    OS_CHECK(gfx_svg_fatal, out_pixels, "gfx_svg_rasterize_rgba: out_pixels is NULL");
    // 2. Parse, with the requested size as the default viewport.
    SvgDocument* doc = svg_document_load_from_data(svg_str, svg_len, (float)width, (float)height);
    OS_CHECK(gfx_svg_fatal, doc, "gfx_svg_rasterize_rgba: plutosvg parse failed");
    // 3. Render the whole document at exactly width × height.
    SvgSurface surface;
    bool rendered = svg_document_render(doc, width, height, &surface);
    OS_CHECK(gfx_svg_fatal, rendered, "gfx_svg_rasterize_rgba: plutosvg render failed");
    // 4.
    OS_CHECK(gfx_svg_fatal, surface.stride >= width * 4, "gfx_svg_rasterize_rgba: stride underflow");
    // 5. The byte count in 64 bits: a 32-bit product could wrap for sizes no icon has.
    size_t bytes = (size_t)width * 4 * (size_t)height;
    uint8_t* pixels = (uint8_t*)arena_alloc(arena, bytes);
    OS_CHECK(gfx_svg_fatal, pixels, "gfx_svg_rasterize_rgba: arena allocation failed");
    // 6.
    gfx_svg_rgba_from_premul_bgra(surface.pixels, surface.stride, width, height, pixels);
    // 7.
    svg_surface_destroy(&surface);
    svg_document_destroy(doc);
    *out_pixels = pixels;
    return true;
}

sg_image gfx_svg_rasterize(const char* svg_str, int32_t width, int32_t height)
{
    OS_CHECK(gfx_svg_fatal, svg_str, "gfx_svg_rasterize: svg_str is NULL");
    OS_CHECK(gfx_svg_fatal, width > 0 && height > 0, "gfx_svg_rasterize: dimensions must be positive");
    Arena scratch = {};
    uint8_t* pixels = nullptr;
    gfx_svg_rasterize_rgba(svg_str, (int32_t)strlen(svg_str), width, height, &scratch, &pixels);
    sg_image_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.width = width;
    desc.height = height;
    desc.pixel_format = SG_PIXELFORMAT_RGBA8;
    desc.usage = SG_USAGE_IMMUTABLE;
    desc.num_mipmaps = 1;
    desc.data = {pixels, (size_t)width * 4 * (size_t)height};
    desc.label = "gfx-svg-image";
    sg_image img = sg_make_image(&desc);
    // sg_make_image hands back a handle even when creation fails, so the state has to be asked
    // for.
    OS_CHECK(gfx_svg_fatal, sg_query_image_state(img) == SG_RESOURCESTATE_VALID, "gfx_svg_rasterize: sg_make_image failed");
    // The pixels live in this arena, so it must outlast the sg_make_image call.
    arena_free(&scratch);
    return img;
}
