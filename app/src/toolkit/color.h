// color: packed colours as the UI and its swatches carry them: one u32 per colour with red in
// the lowest byte, then green, blue and alpha (straight alpha).
// Threads: any.
#pragma once
#include <stdint.h>

// ---- Packing. color_from_rgba takes the four channel bytes; color_from_rrggbbaa takes a colour
// written the way people write hex colours (0xRRGGBBAA) and packs it red-lowest.
constexpr uint32_t color_from_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)a << 24);
}
constexpr uint32_t color_from_rrggbbaa(uint32_t rrggbbaa)
{
    return color_from_rgba((uint8_t)(rrggbbaa >> 24), (uint8_t)(rrggbbaa >> 16), (uint8_t)(rrggbbaa >> 8),
                           (uint8_t)rrggbbaa);
}

// ---- Channels of a packed colour.
constexpr uint8_t color_r(uint32_t c) { return (uint8_t)c; }
constexpr uint8_t color_g(uint32_t c) { return (uint8_t)(c >> 8); }
constexpr uint8_t color_b(uint32_t c) { return (uint8_t)(c >> 16); }
constexpr uint8_t color_a(uint32_t c) { return (uint8_t)(c >> 24); }
