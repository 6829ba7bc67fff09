// sglue: where the GPU layer's frames go. Reports the window's environment and swapchain to sg,
// and owns the one offscreen target that tests and tools render into instead of the window
// (an RGBA8 colour buffer with depth and stencil) and read back.
// Threads: the thread of the GL context (the UI thread).
#pragma once
#include <stdint.h>

#include "platform/gpu/sg.h"

sg_environment sglue_environment(void);
// The offscreen target while one exists, else the window's framebuffer at its current size.
sg_swapchain sglue_swapchain(void);

// ---- Offscreen target. create needs a current GL context; false when the framebuffer cannot
// be made. destroy deletes it when its context is still current and otherwise only forgets it
// (it went with a destroyed context). read copies width × height × 4 bytes, rows top to
// bottom, RGBA, into out.
bool sglue_offscreen_create(int width, int height);
void sglue_offscreen_destroy(void);
bool sglue_offscreen_active(void);
void sglue_offscreen_read_rgba(uint8_t* out);
// One pixel (x, y from the top left) into out[4]; like every read it waits for the GPU to
// finish drawing, which makes it the cheap way to time a frame.
void sglue_offscreen_read_pixel(int x, int y, uint8_t out[4]);
