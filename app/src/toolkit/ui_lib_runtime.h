// ui_lib_runtime: the application's one UiContext and its connection to the window. Owns the
// context's fixed storage (64 panels, 16,384 draw commands, a 16 MiB frame arena), the editing
// keys and typed text collected between frames, and the GPU backend hand-over.
// Threads: UI thread only (the window layer's event and frame callbacks).
//
// The shell's frame drives it in this order, once per displayed frame:
//   ui_lib_runtime_handle_event(ev)   for every window event (after the key bindings and the
//                                     input snapshot have seen it)
//   ui_lib_runtime_begin_frame()      builds the frame's UiInput and begins the UI frame
//   ... gfx_begin, map view ...
//   ui_lib_runtime_end_frame()        runs every visible panel
//   ui_lib_runtime_render()           submits the UI draw list to the GPU layer (before gfx_end)
// Every call before ui_lib_runtime_init (or after shutdown) does nothing.
#pragma once
#include <stdint.h>

#include "platform/window/sapp.h"
#include "toolkit/ui_lib.h"

enum : uint32_t {
    UI_RUNTIME_PANELS = 64,
    UI_RUNTIME_COMMANDS = 16384,
    UI_RUNTIME_ARENA_BYTES = 16u * 1024u * 1024u,
};

// ---- The input snapshot lives above this layer: it registers this hook when it starts.
// fill writes the frame's pointer position, left and right buttons (held, pressed, released
// this frame), wheel, the close-panel key's flag (`escape`) and Ctrl / Shift held. Without a
// hook the runtime fills them from the window events it is fed.
struct UiRuntimeInputHooks {
    void (*fill)(UiInput* in);
};
void ui_lib_runtime_set_input_hooks(const UiRuntimeInputHooks* hooks);  // NULL clears

// ---- Life. init needs ui_scale_init and ui_layout_init before it (fatal otherwise) and the
// GPU layer for drawing; a second init is fatal. It also registers the backend's device-loss
// pair with the GPU layer. shutdown (outside a frame) releases the header icon, shuts the
// context down and releases every icon, image and texture of the backend.
void ui_lib_runtime_init(void);
void ui_lib_runtime_shutdown(void);
UiContext* ui_lib_runtime_context(void);  // NULL before init

// ---- Per frame (see above). A NULL event is ignored.
void ui_lib_runtime_handle_event(const SappEvent* ev);
void ui_lib_runtime_begin_frame(void);
void ui_lib_runtime_end_frame(void);
void ui_lib_runtime_render(void);

// ---- The backend's clock, in seconds (fatal before init).
double ui_lib_now_seconds(void);

// ---- The close icon shared by panel headers: 0 until its first user creates it.
uint64_t ui_lib_runtime_header_icon(void);
void ui_lib_runtime_set_header_icon(uint64_t handle);
