/*
 * Implements the backend table through which the UI library draws, measures text, sets the cursor
 * and uses the clipboard. Pictures live in a fixed registry of slots: a create call returns a slot
 * number plus one as its handle, draw commands name that handle, and destroy drops one reference.
 * Static pictures are keyed by a hash of their content so that equal ones share a slot, and they
 * keep a CPU copy from which the image is rebuilt after device loss. Submission walks the command
 * list once, in order, holding the clip stack and current layer in the same static state as the
 * registry.
 */
#include "toolkit/ui_lib_sokol.h"

#include "platform/gpu/sgl.h"
#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_svg.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib_sokol_testing.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

OS_FATAL_MODULE(ui_lib_sokol, "app/src/toolkit/ui_lib_sokol.cpp")

// ---- Constants ----------------------------------------------------------------------------

static const uint64_t UI__SK_FNV64_BASIS = 0xCBF29CE484222325ull;
static const uint64_t UI__SK_FNV64_PRIME = 0x100000001B3ull;
// These codes are only mixed into the sharing key, at bit 48; the GPU is given the sg_pixel_format
// instead.
static const uint64_t UI__SK_FORMAT_RGBA8 = 23;  // format codes mixed into texture keys
static const uint64_t UI__SK_FORMAT_R8 = 2;
static const float UI__SK_NO_CLIP = 1e9f;
static const char* UI__SK_DEFAULT_SAMPLER_LABEL = "ui_lib_sokol-default-sampler";

// ---- State --------------------------------------------------------------------------------

struct UiSokolSlot {
    sg_image image;
    sg_view view;
    // Either the shared linear sampler or one made for this slot alone; ui__sk_owns_sampler tells
    // them apart before anything is destroyed.
    sg_sampler sampler;
    uint64_t key;  // 0: never shared
    // Handles given out for this slot and not yet destroyed. The GPU objects and the CPU copy go
    // when it reaches 0.
    int32_t refcount;
    uint8_t in_use;
    uint32_t kind;  // UiSokolKind
    // Heap copy owned by the slot: the SVG text with its terminator, or the raw pixels. NULL for
    // stream textures, whose pixels are not kept.
    void* cpu_data;
    uint32_t cpu_size;
    uint16_t width, height;
    uint8_t nearest;
    // A copy, because the label is needed again when the image is rebuilt, long after the create
    // call's description may be gone.
    char label[UI_SOKOL_LABEL_CAP];
};

// Zero-initialised, which is a valid empty state: no slot in use, no default sampler, no cursor
// sent yet.
static struct {
    UiSokolSlot slots[UI_SOKOL_SLOTS];
    // Number of slots with in_use set. Claim, destroy and release_all keep it in step, and claim
    // relies on it to know that a free slot exists.
    uint32_t count;
    sg_sampler default_sampler;
    uint8_t default_ready;
    int32_t window_cursor;  // the window cursor last sent, valid once window_cursor_set
    uint8_t window_cursor_set;
    // Per submission.
    UiRect clip[UI_SOKOL_CLIP_DEPTH];
    // Index of the clip in force. Entry 0 is the whole window and is never popped.
    uint32_t depth;
    uint32_t layer;
} s_ui_lib_sokol;

// ---- Helpers ------------------------------------------------------------------------------

static float ui__sk_q(float v) { return floorf(4.0f * v + 0.5f) / 4.0f; }

// Bold wins when both flags are set: this style number cannot express bold and italic together.
static uint32_t ui__sk_style(uint8_t font_flags)
{
    if (font_flags & UI_FONT_BOLD) return 1;
    if (font_flags & UI_FONT_ITALIC) return 2;
    return 0;
}

// Turns the UI's horizontal code in the low three bits into a one-bit flag (1 becomes 2, 2 becomes
// 4, the rest become 1) and passes bits 3 to 5 through unchanged. For example 0x0A, which is 8
// with code 2, becomes 8 | 4 = 0x0C.
static uint32_t ui__sk_align(uint8_t align)
{
    uint32_t h = align & 7u;
    return (align & 0x38u) | (h == 1 ? 2u : h == 2 ? 4u : 1u);
}

// ---- Text operations ----------------------------------------------------------------------

static float ui__sk_measure(void*, const char* s, uint32_t len, float font_px, uint8_t flags, float tracking)
{
    OS_CHECK(ui_lib_sokol_fatal, s, "measure_text_width: NULL string");
    return gfx_text_measure(gfx_text_get(), s, (int32_t)len, font_px, ui__sk_style(flags), tracking);
}

static float ui__sk_cap_height(void*, float font_px, uint8_t flags)
{
    return gfx_text_cap_height(gfx_text_get(), font_px, ui__sk_style(flags));
}

static float ui__sk_visual_advance(void*, const char* s, uint32_t len, float font_px, uint8_t flags, float tracking)
{
    OS_CHECK(ui_lib_sokol_fatal, s, "text_visual_advance: NULL string");
    return gfx_text_visual_advance(gfx_text_get(), s, (int32_t)len, font_px, ui__sk_style(flags), tracking);
}

static void ui__sk_pen_positions(void*, const char* s, uint32_t len, float font_px, uint8_t flags, float tracking,
                                 float* pens, uint32_t pens_cap)
{
    OS_CHECK(ui_lib_sokol_fatal, s, "text_pen_positions: NULL string");
    OS_CHECK(ui_lib_sokol_fatal, pens, "text_pen_positions: NULL pens");
    // One entry more than the byte count is required, so a 5-byte string needs room for 6
    // positions.
    OS_CHECK(ui_lib_sokol_fatal, pens_cap >= len + 1, "text_pen_positions: pens_cap < len + 1");
    gfx_text_pen_positions(gfx_text_get(), s, (int32_t)len, font_px, ui__sk_style(flags), tracking, pens,
                           (int32_t)pens_cap);
}

static float ui__sk_ascent(void*, float font_px, uint8_t flags)
{
    return gfx_text_ascent(gfx_text_get(), font_px, ui__sk_style(flags));
}

static float ui__sk_bounds(void*, const char* s, uint32_t len, float font_px, uint8_t flags, float tracking,
                           float out_box[4])
{
    OS_CHECK(ui_lib_sokol_fatal, s, "text_bounds: NULL string");
    OS_CHECK(ui_lib_sokol_fatal, out_box, "text_bounds: NULL out");
    GfxTextBounds b;
    float w = gfx_text_bounds(gfx_text_get(), s, (int32_t)len, font_px, ui__sk_style(flags), tracking, &b);
    // The box is flattened in the order min x, min y, max x, max y; the return value is the width
    // from the text layer, not max x minus min x.
    out_box[0] = b.min_x;
    out_box[1] = b.min_y;
    out_box[2] = b.max_x;
    out_box[3] = b.max_y;
    return w;
}

// Uses the monotonic clock, so changes to the wall clock do not disturb intervals. The zero point
// is arbitrary: only differences between two readings mean something. 12 s and 500,000,000 ns give
// 12.5.
double ui_sokol_now_seconds(void*)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// ---- Cursor and clipboard -----------------------------------------------------------------

void ui_sokol_set_cursor(void*, uint8_t cursor)
{
    // Custom cursors are bound at start-up in the order arrow, pointing hand, open hand,
    // grabbing hand, diagonal resize.
    int32_t c0 = SAPP_MOUSECURSOR_CUSTOM_0;
    int32_t want;
    switch (cursor) {
    case UI_CURSOR_HAND: want = c0 + 1; break;
    case UI_CURSOR_TEXT: want = SAPP_MOUSECURSOR_IBEAM; break;
    case UI_CURSOR_GRAB: want = c0 + 2; break;
    case UI_CURSOR_GRABBING: want = c0 + 3; break;
    case UI_CURSOR_RESIZE_EW: want = SAPP_MOUSECURSOR_RESIZE_EW; break;
    case UI_CURSOR_RESIZE_NS: want = SAPP_MOUSECURSOR_RESIZE_NS; break;
    case UI_CURSOR_RESIZE_DIAG: want = c0 + 4; break;
    default: want = c0; break;
    }
    // Sends a cursor to the window only when it changes, so this can be called every frame. The
    // separate flag is needed because the zeroed window_cursor could equal a real cursor number
    // before the first send.
    if (s_ui_lib_sokol.window_cursor_set && want == s_ui_lib_sokol.window_cursor) return;
    s_ui_lib_sokol.window_cursor = want;
    s_ui_lib_sokol.window_cursor_set = 1;
    sapp_set_mouse_cursor((SappMouseCursor)want);
}

// Copies at most cap - 1 bytes and always terminates buf when there is one. Returns the length
// without the terminator, and 0 both for an empty clipboard and for one with no text.
uint32_t ui_sokol_clipboard_get(void*, char* buf, uint32_t cap)
{
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    const char* text = sapp_get_clipboard_string();
    if (!text) return 0;
    uint32_t n = 0;
    while (n < cap - 1 && text[n]) n++;
    // The byte limit can fall in the middle of a multi-byte character, so the length is settled on
    // a whole number of characters before copying.
    n = utf8_whole_len(text, n);
    memcpy(buf, text, n);
    buf[n] = '\0';
    return n;
}

// NULL leaves the clipboard as it was, while a length of 0 sets an empty string. Longer text is
// cut to UI_SOKOL_CLIPBOARD_SET_MAX bytes at a character boundary.
void ui_sokol_clipboard_set(void*, const char* bytes, uint32_t len)
{
    if (!bytes) return;
    // The input is a byte range with no promised terminator, but the window layer takes a C
    // string; the extra byte holds the terminator.
    char text[UI_SOKOL_CLIPBOARD_SET_MAX + 1];
    uint32_t n = len;
    if (n > UI_SOKOL_CLIPBOARD_SET_MAX) n = utf8_whole_len(bytes, UI_SOKOL_CLIPBOARD_SET_MAX);
    memcpy(text, bytes, n);
    text[n] = '\0';
    sapp_set_clipboard_string(text);
}

// ---- Clip stack ---------------------------------------------------------------------------

static void ui__sk_clip_none(void)
{
    // Only the text and node clips can be switched off here. The sgl scissor has no such call in
    // this function, so callers that need it back at the window size set it themselves.
    gfx_text_set_clip(gfx_text_get(), false, 0, 0, 0, 0);
    gfx_nodes_clear_clip();
}

static void ui__sk_clip_apply(UiRect r)
{
    // The same clip goes to three drawing paths. The sgl scissor and the text clip get whole
    // pixels, truncated towards zero, while the nodes keep the fractions: x = 10.75 is 10 for the
    // first two and 10.75 for the nodes.
    int x = (int)r.x, y = (int)r.y, w = (int)r.w, h = (int)r.h;
    sgl_scissor_rect(x, y, w, h, true);
    gfx_text_set_clip(gfx_text_get(), true, x, y, w < 0 ? 0 : w, h < 0 ? 0 : h);
    gfx_nodes_set_clip(r.x, r.y, r.w, r.h);
}

// Pushes r intersected with `with`; an empty intersection is a clip of zero size.
static void ui__sk_clip_push(UiRect r, UiRect with)
{
    // Entry 0 is taken by the window, so UI_SOKOL_CLIP_DEPTH - 1 pushes may be open at once.
    OS_CHECK(ui_lib_sokol_fatal, s_ui_lib_sokol.depth < UI_SOKOL_CLIP_DEPTH - 1, "scissor stack overflow");
    // Works on edges rather than sizes. {10, 10, 100, 50} within {50, 0, 200, 40} has left 50, top
    // 10, right 110 and bottom 40, giving {50, 10, 60, 30}.
    float l = fmaxf(r.x, with.x), t = fmaxf(r.y, with.y);
    float rr = fminf(r.x + r.w, with.x + with.w), b = fminf(r.y + r.h, with.y + with.h);
    // Rectangles that do not meet would give a negative size; they are held at 0 so that the entry
    // still exists and the matching pop stays balanced.
    UiRect c = {l, t, rr > l ? rr - l : 0.0f, b > t ? b - t : 0.0f};
    s_ui_lib_sokol.depth += 1;
    s_ui_lib_sokol.clip[s_ui_lib_sokol.depth] = c;
    OS_CHECK(ui_lib_sokol_fatal, c.w >= 0.0f, "sk_apply_clip: negative width");
    OS_CHECK(ui_lib_sokol_fatal, c.h >= 0.0f, "sk_apply_clip: negative height");
    ui__sk_clip_apply(c);
}

static void ui__sk_clip_pop(void)
{
    OS_CHECK(ui_lib_sokol_fatal, s_ui_lib_sokol.depth > 0, "scissor stack underflow");
    s_ui_lib_sokol.depth -= 1;
    UiRect c = s_ui_lib_sokol.clip[s_ui_lib_sokol.depth];
    // Set before the branch because ui__sk_clip_none leaves the sgl scissor alone: when the last
    // clip is popped, this line is what returns it to the window rectangle in entry 0.
    sgl_scissor_rect((int)c.x, (int)c.y, (int)c.w, (int)c.h, true);
    if (s_ui_lib_sokol.depth == 0) ui__sk_clip_none();
    else ui__sk_clip_apply(c);
}

// ---- Registry -----------------------------------------------------------------------------

static UiSokolSlot* ui__sk_slot(uint64_t handle, const char* out_of_range, const char* not_registered)
{
    // The caller must have dealt with handle 0 already, since the index is handle - 1. The two
    // messages are parameters so that a fatal error tells an icon from an image.
    OS_CHECK(ui_lib_sokol_fatal, handle <= UI_SOKOL_SLOTS, out_of_range);
    UiSokolSlot* s = &s_ui_lib_sokol.slots[handle - 1];
    OS_CHECK(ui_lib_sokol_fatal, s->in_use, not_registered);
    return s;
}

// FNV-1a, 64 bits: xor each byte in, then multiply. A result of 0 is turned into 1 because key 0
// marks a slot that is never shared.
static uint64_t ui__sk_fnv64(const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    uint64_t h = UI__SK_FNV64_BASIS;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= UI__SK_FNV64_PRIME;
    }
    return h ? h : 1;
}

// Repeats the zero rule after the size and flags are mixed in, as that xor can cancel a non-zero
// hash down to 0.
static uint64_t ui__sk_key_final(uint64_t k) { return k ? k : 1; }

static UiSokolSlot* ui__sk_find_key(uint64_t key)
{
    // Free slots and stream textures carry key 0, so looking that up must not match anything.
    if (key == 0) return NULL;
    for (uint32_t i = 0; i < UI_SOKOL_SLOTS; i++) {
        UiSokolSlot* s = &s_ui_lib_sokol.slots[i];
        if (s->in_use && s->key == key) return s;
    }
    return NULL;
}

// The index plus one, which keeps 0 free to mean "no picture": slot 4 has handle 5.
static uint64_t ui__sk_handle_of(const UiSokolSlot* s) { return (uint64_t)(s - s_ui_lib_sokol.slots) + 1; }

// Made on first use and shared by every linear slot. Clearing default_ready after device loss
// makes the next call build a new one.
static sg_sampler ui__sk_default_sampler(void)
{
    if (!s_ui_lib_sokol.default_ready) {
        sg_sampler_desc d;
        memset(&d, 0, sizeof d);
        d.min_filter = d.mag_filter = SG_FILTER_LINEAR;
        d.wrap_u = d.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
        d.label = UI__SK_DEFAULT_SAMPLER_LABEL;
        s_ui_lib_sokol.default_sampler = sg_make_sampler(&d);
        s_ui_lib_sokol.default_ready = 1;
    }
    return s_ui_lib_sokol.default_sampler;
}

// Linear requests share the default sampler; each nearest request gets a new one, which the slot
// then owns and destroys.
static sg_sampler ui__sk_sampler_for(bool nearest, const char* label)
{
    if (!nearest) return ui__sk_default_sampler();
    sg_sampler_desc d;
    memset(&d, 0, sizeof d);
    d.min_filter = d.mag_filter = SG_FILTER_NEAREST;
    d.wrap_u = d.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    d.label = label;
    return sg_make_sampler(&d);
}

// Tells whether destroying the slot should destroy its sampler. The default is recognised by its
// id, and only while default_ready is set, so the default must outlive the slots that use it.
static bool ui__sk_owns_sampler(const UiSokolSlot* s)
{
    return s->sampler.id != 0 && !(s_ui_lib_sokol.default_ready && s->sampler.id == s_ui_lib_sokol.default_sampler.id);
}

static sg_image ui__sk_make_image(uint32_t w, uint32_t h, sg_pixel_format fmt, bool stream, const void* pixels,
                                  size_t bytes, const char* label)
{
    sg_image_desc d;
    memset(&d, 0, sizeof d);
    d.width = (int)w;
    d.height = (int)h;
    d.pixel_format = fmt;
    d.usage = stream ? SG_USAGE_STREAM : SG_USAGE_IMMUTABLE;
    // A stream image is created without contents, even if the caller supplied pixels; they arrive
    // through ui_sokol_texture_update.
    if (!stream) d.data = sg_range{pixels, bytes};
    d.label = label;
    return sg_make_image(&d);
}

static sg_view ui__sk_make_view(sg_image img, const char* label)
{
    sg_view_desc d = {img, label};
    return sg_make_view(&d);
}

static void* ui__sk_copy(const void* src, size_t n)
{
    // malloc(0) may return NULL, so at least one byte is asked for and NULL can only mean that the
    // allocation failed.
    void* p = malloc(n ? n : 1);
    if (p) memcpy(p, src, n);
    return p;
}

struct UiSokolPayload {
    uint32_t kind;
    void* cpu_data;
    uint32_t cpu_size;
    uint16_t width, height;
    uint8_t nearest;
    const char* label;
};

// Drops the view before the image it looks at. The ids are zeroed afterwards, but the slot's other
// fields, including cpu_data, are left for the caller.
static void ui__sk_destroy_gpu(UiSokolSlot* s)
{
    sg_destroy_view(s->view);
    sg_destroy_image(s->image);
    if (ui__sk_owns_sampler(s)) sg_destroy_sampler(s->sampler);
    s->view = {0};
    s->image = {0};
    s->sampler = {0};
}

// Takes ownership of the image, the view, the sampler if it is not the default, and
// payload->cpu_data. They end up in a new slot, or are released here when an equal slot exists.
static uint64_t ui__sokol_claim_slot(sg_image img, sg_view view, sg_sampler smp, uint64_t key,
                                     const UiSokolPayload* payload)
{
    OS_CHECK(ui_lib_sokol_fatal, payload, "ui__sokol_claim_slot: NULL payload");
    UiSokolSlot* same = ui__sk_find_key(key);
    if (same) {
        // The key is already registered, so the objects just made are surplus. Putting them in a
        // temporary slot lets ui__sk_destroy_gpu apply its usual rule and spare the default
        // sampler. Static textures come this way, since ui_sokol_texture_create does not look the
        // key up first.
        UiSokolSlot tmp;
        memset(&tmp, 0, sizeof tmp);
        tmp.image = img;
        tmp.view = view;
        tmp.sampler = smp;
        ui__sk_destroy_gpu(&tmp);
        free(payload->cpu_data);
        same->refcount += 1;
        return ui__sk_handle_of(same);
    }
    // Checked after the sharing case, so a full registry still accepts a picture it already holds.
    // Once this passes, the loop below is certain to find a free slot.
    OS_CHECK(ui_lib_sokol_fatal, s_ui_lib_sokol.count < UI_SOKOL_SLOTS, "ui_lib_sokol icon registry full");
    for (uint32_t i = 0; i < UI_SOKOL_SLOTS; i++) {
        UiSokolSlot* s = &s_ui_lib_sokol.slots[i];
        if (s->in_use) continue;
        memset(s, 0, sizeof *s);
        s->image = img;
        s->view = view;
        s->sampler = smp;
        s->key = key;
        s->refcount = 1;
        s->in_use = 1;
        s->kind = payload->kind;
        s->cpu_data = payload->cpu_data;
        s->cpu_size = payload->cpu_size;
        s->width = payload->width;
        s->height = payload->height;
        s->nearest = payload->nearest;
        snprintf(s->label, sizeof s->label, "%s", payload->label ? payload->label : "");
        s_ui_lib_sokol.count += 1;
        return (uint64_t)i + 1;
    }
    OS_CHECK(ui_lib_sokol_fatal, false, "unreachable: icon registry exhausted");
    return 0;
}

// A hit counts as a new reference, so the caller owes one more ui_sokol_icon_destroy for it.
// Returns 0 when nothing matches.
static uint64_t ui__sk_shared(uint64_t key)
{
    UiSokolSlot* s = ui__sk_find_key(key);
    if (!s) return 0;
    s->refcount += 1;
    return ui__sk_handle_of(s);
}

uint64_t ui_sokol_icon_create(void*, const UiIconDesc* desc)
{
    OS_CHECK(ui_lib_sokol_fatal, desc, "icon_create: NULL desc");
    OS_CHECK(ui_lib_sokol_fatal, desc->svg_source, "icon_create: NULL svg_source");
    OS_CHECK(ui_lib_sokol_fatal, desc->width_px != 0, "icon_create: width_px == 0");
    OS_CHECK(ui_lib_sokol_fatal, desc->height_px != 0, "icon_create: height_px == 0");
    size_t n = strlen(desc->svg_source);
    // The size is part of the key because the same SVG at two sizes is two images. Width goes into
    // the high half and height into the low half, so 24 by 16 mixes in 0x0000001800000010.
    uint64_t key = ui__sk_key_final(ui__sk_fnv64(desc->svg_source, n) ^
                                    (((uint64_t)desc->width_px << 32) | desc->height_px));
    // Looked up before rasterising: the same icon in many panels costs one rasterisation.
    uint64_t shared = ui__sk_shared(key);
    if (shared) return shared;
    sg_image img = gfx_svg_rasterize(desc->svg_source, desc->width_px, desc->height_px);
    OS_CHECK(ui_lib_sokol_fatal, img.id != 0, "icon_create: svg rasterise failed");
    sg_view view = ui__sk_make_view(img, desc->label);
    // n + 1 takes the terminator along: the rebuild after device loss hands this copy to the
    // rasteriser as a C string.
    void* copy = ui__sk_copy(desc->svg_source, n + 1);
    OS_CHECK(ui_lib_sokol_fatal, copy, "icon_create: SVG copy allocation failed");
    UiSokolPayload p = {UI_SOKOL_KIND_ICON, copy, (uint32_t)(n + 1), desc->width_px, desc->height_px, 0, desc->label};
    return ui__sokol_claim_slot(img, view, ui__sk_default_sampler(), key, &p);
}

uint64_t ui_sokol_image_create(void*, const UiImageDesc* desc)
{
    OS_CHECK(ui_lib_sokol_fatal, desc, "image_create: NULL desc");
    OS_CHECK(ui_lib_sokol_fatal, desc->pixels, "image_create: NULL pixels");
    OS_CHECK(ui_lib_sokol_fatal, desc->width_px != 0, "image_create: width_px == 0");
    OS_CHECK(ui_lib_sokol_fatal, desc->height_px != 0, "image_create: height_px == 0");
    size_t bytes = (size_t)desc->width_px * desc->height_px * 4;
    bool nearest = desc->nearest == 1;
    // The filter is mixed in at bit 48, just above the 16-bit width, because nearest and linear
    // versions of the same pixels need different samplers and so different slots.
    uint64_t key = ui__sk_key_final(ui__sk_fnv64(desc->pixels, bytes) ^
                                    (((uint64_t)desc->width_px << 32) | desc->height_px) ^
                                    ((uint64_t)(nearest ? 1 : 0) << 48));
    // A hit returns before any GPU object or copy is made.
    uint64_t shared = ui__sk_shared(key);
    if (shared) return shared;
    sg_image img = ui__sk_make_image(desc->width_px, desc->height_px, SG_PIXELFORMAT_RGBA8, false, desc->pixels, bytes,
                                     desc->label);
    OS_CHECK(ui_lib_sokol_fatal, img.id != 0, "image_create: sg_make_image failed");
    sg_view view = ui__sk_make_view(img, desc->label);
    sg_sampler smp = ui__sk_sampler_for(nearest, desc->label);
    void* copy = ui__sk_copy(desc->pixels, bytes);
    OS_CHECK(ui_lib_sokol_fatal, copy, "image_create: pixels copy allocation failed");
    UiSokolPayload p = {UI_SOKOL_KIND_RGBA8, copy, (uint32_t)bytes, desc->width_px, desc->height_px,
                        (uint8_t)(nearest ? 1 : 0), desc->label};
    return ui__sokol_claim_slot(img, view, smp, key, &p);
}

uint64_t ui_sokol_texture_create(void*, const UiTextureDesc* desc)
{
    OS_CHECK(ui_lib_sokol_fatal, desc, "texture_create: NULL desc");
    OS_CHECK(ui_lib_sokol_fatal, desc->width_px != 0, "texture_create: width_px == 0");
    OS_CHECK(ui_lib_sokol_fatal, desc->height_px != 0, "texture_create: height_px == 0");
    // The slot stores sizes in 16 bits. The key depends on the limit too: a wider value would run
    // into the format code at bit 48.
    OS_CHECK(ui_lib_sokol_fatal, desc->width_px <= 0xFFFFu && desc->height_px <= 0xFFFFu,
             "texture_create: size beyond 65535");
    uint32_t bpp;
    sg_pixel_format fmt;
    uint64_t code;
    switch (desc->format) {
    case UI_PIXEL_RGBA8: bpp = 4, fmt = SG_PIXELFORMAT_RGBA8, code = UI__SK_FORMAT_RGBA8; break;
    case UI_PIXEL_R8: bpp = 1, fmt = SG_PIXELFORMAT_R8, code = UI__SK_FORMAT_R8; break;
    default: OS_CHECK(ui_lib_sokol_fatal, false, "unreachable: texture_create: unknown UiPixelFormat"); return 0;
    }
    bool stream = desc->updatable == 1;
    bool nearest = desc->nearest == 1;
    size_t bytes = (size_t)desc->width_px * desc->height_px * bpp;
    // Only static textures need pixels now; a stream texture may be created with none.
    if (!stream) OS_CHECK(ui_lib_sokol_fatal, desc->pixels, "texture_create: NULL pixels");
    sg_image img = ui__sk_make_image(desc->width_px, desc->height_px, fmt, stream, desc->pixels, bytes, desc->label);
    OS_CHECK(ui_lib_sokol_fatal, img.id != 0, "texture_create: sg_make_image failed");
    sg_view view = ui__sk_make_view(img, desc->label);
    sg_sampler smp = ui__sk_sampler_for(nearest, desc->label);
    // Starts as the stream case, with no CPU copy. The static branch below fills in cpu_data,
    // cpu_size and the key.
    UiSokolPayload p = {0, NULL, 0, (uint16_t)desc->width_px, (uint16_t)desc->height_px, (uint8_t)(nearest ? 1 : 0),
                        desc->label};
    // Stays 0 for stream textures. Their contents change later, so two that begin alike must not
    // share a slot.
    uint64_t key = 0;
    if (stream) {
        p.kind = fmt == SG_PIXELFORMAT_RGBA8 ? UI_SOKOL_KIND_RGBA8_STREAM : UI_SOKOL_KIND_R8_STREAM;
    } else {
        p.kind = fmt == SG_PIXELFORMAT_RGBA8 ? UI_SOKOL_KIND_RGBA8 : UI_SOKOL_KIND_R8;
        p.cpu_data = ui__sk_copy(desc->pixels, bytes);
        OS_CHECK(ui_lib_sokol_fatal, p.cpu_data, "texture_create: pixels copy allocation failed");
        p.cpu_size = (uint32_t)bytes;
        // Width and height fill the low 48 bits, the format code starts at bit 48 and the filter
        // sits at bit 56, so the fields do not overlap. Codes 23 and 2 need five bits at most,
        // ending at bit 52.
        key = ui__sk_key_final(ui__sk_fnv64(desc->pixels, bytes) ^ (((uint64_t)desc->width_px << 32) | desc->height_px) ^
                               (code << 48) ^ ((uint64_t)(nearest ? 1 : 0) << 56));
    }
    return ui__sokol_claim_slot(img, view, smp, key, &p);
}

void ui_sokol_texture_update(void*, uint64_t handle, const void* pixels, uint32_t byte_count)
{
    OS_CHECK(ui_lib_sokol_fatal, handle != 0, "texture_update: null handle");
    OS_CHECK(ui_lib_sokol_fatal, handle <= UI_SOKOL_SLOTS, "texture_update: handle OOB");
    OS_CHECK(ui_lib_sokol_fatal, pixels, "texture_update: NULL pixels");
    OS_CHECK(ui_lib_sokol_fatal, byte_count != 0, "texture_update: zero bytes");
    UiSokolSlot* s = &s_ui_lib_sokol.slots[handle - 1];
    OS_CHECK(ui_lib_sokol_fatal, s->in_use, "texture_update: slot not in use");
    // An update would change the picture for every holder of the handle, so a slot with more than
    // one reference is refused. Stream slots have key 0 and stay at one reference.
    OS_CHECK(ui_lib_sokol_fatal, s->refcount == 1, "texture_update: cannot mutate a deduplicated/shared slot");
    sg_range r = {pixels, byte_count};
    sg_update_image(s->image, &r);
}

// Serves icons, images and textures alike, as they share one registry. Handle 0 is ignored, so an
// owner may destroy a picture it never created.
void ui_sokol_icon_destroy(void*, uint64_t handle)
{
    if (handle == 0) return;
    OS_CHECK(ui_lib_sokol_fatal, handle <= UI_SOKOL_SLOTS, "icon_destroy: handle out of range");
    UiSokolSlot* s = &s_ui_lib_sokol.slots[handle - 1];
    OS_CHECK(ui_lib_sokol_fatal, s->in_use, "icon_destroy: slot not in use");
    OS_CHECK(ui_lib_sokol_fatal, s->refcount > 0, "icon_destroy: refcount underflow");
    s->refcount -= 1;
    // Other holders remain, so the slot and its handle stay as they are.
    if (s->refcount > 0) return;
    ui__sk_destroy_gpu(s);
    free(s->cpu_data);
    // Clears in_use and the key too, which frees the slot for the next claim and hides it from key
    // lookups. The handle number may then be given out again for another picture.
    memset(s, 0, sizeof *s);
    OS_CHECK(ui_lib_sokol_fatal, s_ui_lib_sokol.count > 0, "icon_destroy: count underflow");
    s_ui_lib_sokol.count -= 1;
}

// ---- Device loss --------------------------------------------------------------------------

void ui_lib_sokol_device_lost_pre(void)
{
    // The GPU objects went with the device, so their ids are forgotten rather than destroyed. The
    // slots keep their key, reference count and CPU copy, which the second half of the pair needs.
    s_ui_lib_sokol.default_sampler = {0};
    s_ui_lib_sokol.default_ready = 0;
    for (uint32_t i = 0; i < UI_SOKOL_SLOTS; i++) {
        UiSokolSlot* s = &s_ui_lib_sokol.slots[i];
        if (!s->in_use) continue;
        s->image = {0};
        s->view = {0};
        s->sampler = {0};
    }
}

// Rebuilds each used slot in place, so handles held by panels stay valid with their reference
// counts. Must follow ui_lib_sokol_device_lost_pre: the checks on zero ids stop it from
// overwriting live objects.
void ui_lib_sokol_device_lost_post(void)
{
    for (uint32_t i = 0; i < UI_SOKOL_SLOTS; i++) {
        UiSokolSlot* s = &s_ui_lib_sokol.slots[i];
        if (!s->in_use) continue;
        OS_CHECK(ui_lib_sokol_fatal, s->image.id == 0, "device_lost_post: slot img not zeroed");
        OS_CHECK(ui_lib_sokol_fatal, s->view.id == 0, "device_lost_post: slot view not zeroed");
        OS_CHECK(ui_lib_sokol_fatal, s->sampler.id == 0, "device_lost_post: slot smp not zeroed");
        sg_image img = {0};
        switch (s->kind) {
        case UI_SOKOL_KIND_ICON:
            OS_CHECK(ui_lib_sokol_fatal, s->cpu_data, "rebuild: SVG slot missing cpu_data");
            // Rasterised again from the kept SVG text at the size stored in the slot.
            img = gfx_svg_rasterize((const char*)s->cpu_data, s->width, s->height);
            break;
        case UI_SOKOL_KIND_RGBA8:
            OS_CHECK(ui_lib_sokol_fatal, s->cpu_data, "rebuild: RGBA8 slot missing cpu_data");
            img = ui__sk_make_image(s->width, s->height, SG_PIXELFORMAT_RGBA8, false, s->cpu_data, s->cpu_size, s->label);
            break;
        case UI_SOKOL_KIND_R8:
            OS_CHECK(ui_lib_sokol_fatal, s->cpu_data, "rebuild: R8 slot missing cpu_data");
            img = ui__sk_make_image(s->width, s->height, SG_PIXELFORMAT_R8, false, s->cpu_data, s->cpu_size, s->label);
            break;
        case UI_SOKOL_KIND_RGBA8_STREAM:
            // No copy of the pixels was kept, so a stream texture returns with its size and format
            // only; its contents have to be uploaded again.
            img = ui__sk_make_image(s->width, s->height, SG_PIXELFORMAT_RGBA8, true, NULL, 0, s->label);
            break;
        case UI_SOKOL_KIND_R8_STREAM:
            img = ui__sk_make_image(s->width, s->height, SG_PIXELFORMAT_R8, true, NULL, 0, s->label);
            break;
        default: OS_CHECK(ui_lib_sokol_fatal, false, "unreachable: device_lost_post: unknown slot kind");
        }
        OS_CHECK(ui_lib_sokol_fatal, img.id != 0, "device_lost_post: image rebuild failed");
        s->image = img;
        s->view = ui__sk_make_view(img, s->label);
        // The first linear slot reached makes the new default sampler and the later ones share it.
        // Icons have nearest at 0 and so take this path.
        s->sampler = ui__sk_sampler_for(s->nearest != 0, s->label);
    }
}

const GfxDeviceHooks* ui_lib_sokol_device_hooks(void)
{
    // Static, so the returned pointer stays valid for as long as the program runs.
    static const GfxDeviceHooks hooks = {ui_lib_sokol_device_lost_pre, ui_lib_sokol_device_lost_post};
    return &hooks;
}

// Releases slots whatever their reference count, so every handle given out before is void
// afterwards.
void ui_lib_sokol_release_all(void)
{
    for (uint32_t i = 0; i < UI_SOKOL_SLOTS; i++) {
        UiSokolSlot* s = &s_ui_lib_sokol.slots[i];
        if (!s->in_use) continue;
        ui__sk_destroy_gpu(s);
        free(s->cpu_data);
        memset(s, 0, sizeof *s);
    }
    s_ui_lib_sokol.count = 0;
    // Comes after the loop: while default_ready is set, ui__sk_destroy_gpu can recognise the
    // default sampler and leave it, so it is destroyed exactly once, here.
    if (s_ui_lib_sokol.default_ready) sg_destroy_sampler(s_ui_lib_sokol.default_sampler);
    s_ui_lib_sokol.default_sampler = {0};
    s_ui_lib_sokol.default_ready = 0;
}

// ---- Drawing ------------------------------------------------------------------------------

static void ui__sk_set_layer(uint32_t layer)
{
    sgl_layer((int)layer);
    gfx_text_set_layer(gfx_text_get(), (int32_t)layer);
    s_ui_lib_sokol.layer = layer;
    gfx_raise_highest_layer(layer);
    // The immediate-mode scissor belongs to a layer: the clip in force (the window when none
    // is pushed) follows onto the new one, so a scissor left there earlier does not linger.
    UiRect c = s_ui_lib_sokol.clip[s_ui_lib_sokol.depth];
    sgl_scissor_rect((int)c.x, (int)c.y, (int)c.w, (int)c.h, true);
}

static void ui__sk_textured(const UiRect* r, uint64_t handle, bool image, const UiCmd* c)
{
    // Handle 0 draws nothing, so a panel may emit the command before its picture exists.
    if (handle == 0) return;
    UiSokolSlot* s = image ? ui__sk_slot(handle, "image handle out of range", "image handle not registered")
                           : ui__sk_slot(handle, "icon handle out of range", "icon handle not registered");
    // Edges are rounded to the nearest quarter pixel and the size is taken from the rounded edges,
    // so neighbours that share an edge still meet. With x = 10.3 and w = 5.3 the edges become
    // 10.25 and 15.5, a width of 5.25.
    float x0 = ui__sk_q(r->x), y0 = ui__sk_q(r->y), x1 = ui__sk_q(r->x + r->w), y1 = ui__sk_q(r->y + r->h);
    if (image) {
        draw_image(x0, y0, x1 - x0, y1 - y0, s->view, s->sampler, c->as.image.u0, c->as.image.v0, c->as.image.u1,
                   c->as.image.v1, c->as.image.tint);
        return;
    }
    // Only the top byte of the colour, its alpha, is used for icons. Both 0 and 255 draw at full
    // strength, so a colour left at 0 does not hide the icon; 128 draws at about 0.5.
    uint32_t a = c->as.icon.color >> 24;
    if (a == 0 || a == 255) draw_svg_icon(x0, y0, x1 - x0, y1 - y0, s->view, s->sampler);
    else draw_svg_icon_faded(x0, y0, x1 - x0, y1 - y0, s->view, s->sampler, (float)a / 255.0f);
}

void ui_sokol_submit_draw_list(void*, const UiDrawList* list, UiRect)
{
    OS_CHECK(ui_lib_sokol_fatal, list, "draw list NULL");
    GfxText* text = gfx_text_get();

    // Setup.
    sgl_layer(0);
    gfx_text_set_layer(text, GFX_TEXT_DEFAULT_LAYER);
    ui__sk_clip_none();
    // Each submission starts from an empty stack, whatever the previous list left behind.
    s_ui_lib_sokol.depth = 0;
    float fw = gfx_frame_width(), fh = gfx_frame_height();
    // The window is the base of the clip stack. Its size is held at 1 or more, so a frame reported
    // as zero-sized still gives a usable rectangle.
    s_ui_lib_sokol.clip[0] = UiRect{0, 0, fw < 1.0f ? 1.0f : fw, fh < 1.0f ? 1.0f : fh};
    s_ui_lib_sokol.layer = 0;

    for (uint32_t i = 0; i < list->count; i++) {
        const UiCmd* c = &list->cmds[i];
        // Read again for each command, because a UI_CMD_LAYER earlier in the list changes it.
        uint8_t layer = (uint8_t)s_ui_lib_sokol.layer;
        switch (c->kind) {
        case UI_CMD_RECT: {
            const UiRect& r = c->as.rect.rect;
            // Same call as the rounded fill and the border; here the radius and the thickness are
            // 0.
            gfx_nodes_push(r.x, r.y, r.w, r.h, c->as.rect.color, 0, 0, 0, layer);
            break;
        }
        case UI_CMD_RECT_ROUNDED: {
            const UiRect& r = c->as.rect_rounded.rect;
            gfx_nodes_push(r.x, r.y, r.w, r.h, c->as.rect_rounded.color, c->as.rect_rounded.radius, 0, 0, layer);
            break;
        }
        case UI_CMD_BORDER_ROUNDED: {
            const UiRect& r = c->as.border_rounded.rect;
            gfx_nodes_push(r.x, r.y, r.w, r.h, c->as.border_rounded.color, c->as.border_rounded.radius,
                           c->as.border_rounded.thickness, 0, layer);
            break;
        }
        case UI_CMD_LINE:
        case UI_CMD_LINE_AA: {
            const auto& l = c->as.line;
            // Both kinds use the same payload and differ only in the function that draws them.
            auto fn = c->kind == UI_CMD_LINE ? gfx_draw_line : gfx_draw_line_aa;
            fn(ui__sk_q(l.x0), ui__sk_q(l.y0), ui__sk_q(l.x1), ui__sk_q(l.y1), l.thickness, l.color);
            break;
        }
        case UI_CMD_LINE_CRISP: {
            const auto& l = c->as.line;
            // Unlike the other line kinds, the coordinates go through without quarter-pixel
            // rounding.
            draw_line_crisp(l.x0, l.y0, l.x1, l.y1, l.thickness, l.color);
            break;
        }
        case UI_CMD_BEZIER: {
            const float* p = c->as.bezier.p;
            gfx_draw_bezier(ui__sk_q(p[0]), ui__sk_q(p[1]), ui__sk_q(p[2]), ui__sk_q(p[3]), ui__sk_q(p[4]),
                            ui__sk_q(p[5]), ui__sk_q(p[6]), ui__sk_q(p[7]), c->as.bezier.thickness, c->as.bezier.color);
            break;
        }
        case UI_CMD_TEXT: {
            const auto& t = c->as.text;
            gfx_draw_text(t.str, (int)t.len, t.x, t.y, t.size, ui__sk_align(t.align), t.color, t.rotated != 0,
                          (t.font_flags & UI_FONT_ITALIC) != 0, (t.font_flags & UI_FONT_BOLD) != 0, t.tracking,
                          (t.font_flags & UI_FONT_CAP) != 0);
            break;
        }
        case UI_CMD_ICON: ui__sk_textured(&c->as.icon.rect, c->as.icon.handle, false, c); break;
        case UI_CMD_CIRCLE:
            gfx_draw_circle(ui__sk_q(c->as.circle.cx), ui__sk_q(c->as.circle.cy), c->as.circle.radius, c->as.circle.color);
            break;
        case UI_CMD_SCISSOR_PUSH: ui__sk_clip_push(c->as.scissor.rect, s_ui_lib_sokol.clip[s_ui_lib_sokol.depth]); break;
        // Intersects with the window instead of the clip in force, so an overlay can reach outside
        // the panel that opened it. It still takes a stack entry, and its pop returns to the
        // enclosing clip.
        case UI_CMD_SCISSOR_PUSH_OVERLAY: ui__sk_clip_push(c->as.scissor.rect, s_ui_lib_sokol.clip[0]); break;
        case UI_CMD_SCISSOR_POP: ui__sk_clip_pop(); break;
        // Leaves a pipeline pushed until UI_CMD_AA_END pops it, so the two must be paired in the
        // list.
        case UI_CMD_AA_BEGIN: gfx_push_aa_pipeline(); break;
        case UI_CMD_AA_END: sgl_pop_pipeline(); break;
        case UI_CMD_IMAGE: ui__sk_textured(&c->as.image.rect, c->as.image.handle, true, c); break;
        case UI_CMD_CALLBACK: {
            OS_CHECK(ui_lib_sokol_fatal, c->as.callback.fn, "UI_CMD_CALLBACK: fn is NULL");
            // The callback gets a pointer to a copy, so writing through it does not alter the draw
            // list. It runs at its place in the order, under the clip and layer then in force.
            UiRect r = c->as.callback.rect;
            c->as.callback.fn(&r, c->as.callback.user);
            break;
        }
        case UI_CMD_TRIANGLES: {
            const auto& tr = c->as.triangles;
            OS_CHECK(ui_lib_sokol_fatal, tr.verts, "UI_CMD_TRIANGLES: NULL verts");
            OS_CHECK(ui_lib_sokol_fatal, tr.count != 0, "UI_CMD_TRIANGLES: empty mesh");
            // Vertices are taken three at a time with no index list, so two triangles need 6 of
            // them.
            OS_CHECK(ui_lib_sokol_fatal, tr.count % 3 == 0, "UI_CMD_TRIANGLES: count % 3 != 0");
            if (tr.aa == 1) gfx_push_aa_pipeline();
            sgl_begin_triangles();
            for (uint32_t v = 0; v < tr.count; v++) sgl_v2f_c1i(ui__sk_q(tr.verts[v].x), ui__sk_q(tr.verts[v].y), tr.verts[v].color);
            sgl_end();
            if (tr.aa == 1) sgl_pop_pipeline();
            break;
        }
        case UI_CMD_TEXT_BATCH: {
            const auto& b = c->as.text_batch;
            uint32_t style = ui__sk_style(b.hdr.font_flags);
            // Size, alignment, colour and tracking are set once for the whole batch; the items
            // then supply only their string and position.
            gfx_text_setup_batch(text, b.hdr.size, ui__sk_align(b.hdr.align), b.hdr.color, style, b.hdr.tracking,
                                 (b.hdr.font_flags & UI_FONT_CAP) ? 1 : 0);
            for (uint32_t k = 0; k < b.count; k++) {
                const UiTextBatchItem* it = &b.items[k];
                OS_CHECK(ui_lib_sokol_fatal, it->str, "UI_CMD_TEXT_BATCH: NULL item str");
                gfx_text_draw_fast(text, it->str, (int32_t)it->len, it->x, it->y, b.hdr.rotated != 0, style);
            }
            break;
        }
        case UI_CMD_LAYER:
            OS_CHECK(ui_lib_sokol_fatal, c->as.layer.layer_id < GFX_TEXT_LAYER_MAX, "UI_CMD_LAYER: layer_id out of range");
            ui__sk_set_layer(c->as.layer.layer_id);
            break;
        default: OS_CHECK(ui_lib_sokol_fatal, false, "unreachable: unknown UiCmdKind");
        }
    }

    // End: the text layer stays at the last one set.
    sgl_layer(0);
    ui__sk_clip_none();
    // Drops any clip still pushed at the end of the list.
    s_ui_lib_sokol.depth = 0;
}

// ---- Table --------------------------------------------------------------------------------

UiBackend ui_lib_sokol_backend(void)
{
    UiBackend b;
    // Zeroed first, so a table entry that is not assigned below reads as NULL.
    memset(&b, 0, sizeof b);
    b.submit_draw_list = ui_sokol_submit_draw_list;
    b.measure_text_width = ui__sk_measure;
    b.text_cap_height = ui__sk_cap_height;
    b.text_visual_advance = ui__sk_visual_advance;
    b.text_pen_positions = ui__sk_pen_positions;
    b.text_ascent = ui__sk_ascent;
    b.text_bounds = ui__sk_bounds;
    b.now_seconds = ui_sokol_now_seconds;
    b.set_cursor = ui_sokol_set_cursor;
    b.icon_create = ui_sokol_icon_create;
    b.image_create = ui_sokol_image_create;
    b.texture_create = ui_sokol_texture_create;
    b.texture_update = ui_sokol_texture_update;
    b.icon_destroy = ui_sokol_icon_destroy;
    b.clipboard_get = ui_sokol_clipboard_get;
    b.clipboard_set = ui_sokol_clipboard_set;
    // The functions ignore their first argument, since their state is the static one in this file.
    b.user = NULL;
    return b;
}

// ---- Testing view -------------------------------------------------------------------------

UiSokolSlotInfo ui_lib_sokol_slot_info(uint64_t handle)
{
    UiSokolSlotInfo info;
    memset(&info, 0, sizeof info);
    // Handles that cannot name a slot give an all-zero record instead of a fatal error. A free
    // slot reads as not in use.
    if (handle == 0 || handle > UI_SOKOL_SLOTS) return info;
    const UiSokolSlot* s = &s_ui_lib_sokol.slots[handle - 1];
    info.in_use = s->in_use != 0;
    info.refcount = s->refcount;
    info.key = s->key;
    info.kind = s->kind;
    info.image = s->image.id;
    info.view = s->view.id;
    info.sampler = s->sampler.id;
    return info;
}

uint32_t ui_lib_sokol_slot_count(void) { return s_ui_lib_sokol.count; }
int32_t ui_lib_sokol_current_window_cursor(void)
{
    // -1 means that no cursor has been sent yet.
    return s_ui_lib_sokol.window_cursor_set ? s_ui_lib_sokol.window_cursor : -1;
}
