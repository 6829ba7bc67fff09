// The GL driver of a test that runs a real window, kept loaded for LeakSanitizer's sake.
#pragma once
#include <dlfcn.h>
#include <link.h>
#include <string.h>

// Keeps the loaded DRI driver (Mesa's software rasteriser under Xvfb) in memory until the process
// ends; call it once a frame has been drawn. Mesa holds a few process-wide blocks from its own
// globals; when SDL closes the window the driver is unloaded with those globals still pointing at
// them, and LeakSanitizer then reports them from a module it can no longer name, so no
// suppression can match. Kept loaded, they stay reachable as they are in a program that exits
// after its window closes.
inline void gl_driver_keep_loaded(void)
{
    dl_iterate_phdr([](struct dl_phdr_info* info, size_t, void*) {
        const char* name = info->dlpi_name;
        size_t n = name ? strlen(name) : 0;
        if (n > 7 && strcmp(name + n - 7, "_dri.so") == 0) dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
    }, nullptr);
}
