// ui_lib_sokol: the UI library's backend over the GPU drawing layer. Owns the translation of
// the UI draw list into GPU-layer calls (with a 16-deep clip stack and the layers), the text
// metrics forwarding, the registry of icons, images and textures (256 slots, reference counts,
// sharing of identical content, rebuilt from kept CPU copies after a device loss), the window
// cursor and the clipboard.
// Threads: UI thread only, inside the window layer's callbacks.
#pragma once
#include <stdint.h>

#include "toolkit/gfx.h"
#include "toolkit/ui_lib.h"

enum {
    UI_SOKOL_SLOTS = 256,          // registry entries; a handle is slot index + 1
    UI_SOKOL_CLIP_DEPTH = 16,      // clip stack entries, the window at the bottom
    UI_SOKOL_CLIPBOARD_SET_MAX = 1087,  // bytes handed to the window clipboard
    UI_SOKOL_LABEL_CAP = 32,
};

// Kinds of registry slots.
enum UiSokolKind : uint32_t {
    UI_SOKOL_KIND_ICON = 1,          // rasterised from kept SVG text
    UI_SOKOL_KIND_RGBA8 = 2,         // immutable, kept pixels
    UI_SOKOL_KIND_R8 = 3,            // immutable, kept pixels
    UI_SOKOL_KIND_RGBA8_STREAM = 4,  // updatable, no copy: empty again after a device loss
    UI_SOKOL_KIND_R8_STREAM = 5,
};

// ---- The backend table (every slot filled, user pointer NULL) that the UI runtime hands to
// ui_context_init.
UiBackend ui_lib_sokol_backend(void);

// ---- Drawing. Inside the GPU layer's frame (after gfx_begin, before gfx_end). Each call
// starts from the window clip on layer 0 and leaves the clips reset.
void ui_sokol_submit_draw_list(void* user, const UiDrawList* list, UiRect bounds);

// ---- Registry. Identical icons, images and immutable textures share one slot (its reference
// count grows); icon_destroy releases any handle (0 is a no-op). The registry is full at 256
// distinct images: a bug of the caller, fatal.
uint64_t ui_sokol_icon_create(void* user, const UiIconDesc* desc);
uint64_t ui_sokol_image_create(void* user, const UiImageDesc* desc);
uint64_t ui_sokol_texture_create(void* user, const UiTextureDesc* desc);
void ui_sokol_texture_update(void* user, uint64_t handle, const void* pixels, uint32_t byte_count);
void ui_sokol_icon_destroy(void* user, uint64_t handle);

// ---- Device loss. pre forgets (never destroys) every GPU handle of the registry and the
// default sampler; post rebuilds each slot from its kept copy under the same handle
// (updatable textures come back empty). ui_lib_sokol_device_hooks gives the pair for
// gfx_set_ui_device_hooks.
void ui_lib_sokol_device_lost_pre(void);
void ui_lib_sokol_device_lost_post(void);
const GfxDeviceHooks* ui_lib_sokol_device_hooks(void);

// ---- At UI shutdown: destroys every slot's GPU objects and copies and the default sampler.
void ui_lib_sokol_release_all(void);

// ---- Clipboard (never fails: missing text reads as empty). get copies at most cap − 1
// bytes, never cutting a character, adds a NUL and returns the count; set hands at most
// UI_SOKOL_CLIPBOARD_SET_MAX bytes of whole characters to the window clipboard.
uint32_t ui_sokol_clipboard_get(void* user, char* buf, uint32_t cap);
void ui_sokol_clipboard_set(void* user, const char* bytes, uint32_t len);

// ---- Cursor: the window cursor for a UI cursor kind; the window is told only on a change.
void ui_sokol_set_cursor(void* user, uint8_t cursor);
double ui_sokol_now_seconds(void* user);
