// gfx_svg: the SVG rasteriser. Turns the program's own SVG text (icons, the window logo) into
// straight-alpha RGBA8 pixels at an exact size, and into GPU images. No state of its own.
// Threads: UI thread (it makes GPU images); gfx_svg_rasterize_rgba alone may run on any thread.
#pragma once
#include <stdint.h>

#include "platform/gpu/sg.h"
#include "core/arena.h"

// ---- Rasterising. Every SVG rasterised is built into the program, so any failure (NULL or
// empty text, a size not positive, text that is not SVG) is fatal and a return is success.
// rasterize_rgba allocates width × 4 × height bytes from `arena`, rows top to bottom, bytes
// R, G, B, A with straight alpha, and stores the address through out_pixels.
bool gfx_svg_rasterize_rgba(const char* svg_str, int32_t svg_len, int32_t width, int32_t height, Arena* arena,
                            uint8_t** out_pixels);
// The whole NUL-terminated text at width × height as an immutable RGBA8 image the caller owns.
sg_image gfx_svg_rasterize(const char* svg_str, int32_t width, int32_t height);

// ---- Conversion. Premultiplied pixels with bytes B, G, R, A (rows `src_stride` bytes apart)
// into straight-alpha R, G, B, A rows of width × 4 bytes: alpha 0 and 255 copy the colour,
// otherwise each colour byte c becomes min(255, (f × c + 128) / 256) with f = (65280 + a / 2) / a.
void gfx_svg_rgba_from_premul_bgra(const uint8_t* src, int32_t src_stride, int32_t width, int32_t height, uint8_t* dst);
