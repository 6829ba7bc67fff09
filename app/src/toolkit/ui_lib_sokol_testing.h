// ui_lib_sokol_testing: a view of the backend's registry for tests only.
#pragma once
#include <stdint.h>

struct UiSokolSlotInfo {
    bool in_use;
    int32_t refcount;
    uint64_t key;
    uint32_t kind;
    uint32_t image, view, sampler;  // GPU ids, 0 after a device loss until rebuilt
};

UiSokolSlotInfo ui_lib_sokol_slot_info(uint64_t handle);
uint32_t ui_lib_sokol_slot_count(void);
// The window cursor last sent (-1 before the first).
int32_t ui_lib_sokol_current_window_cursor(void);
