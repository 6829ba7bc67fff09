// The UI scale at 1, read from a file that holds it, so that sizes stay in pixels.
#pragma once
#include "support/temp_dir.h"
#include "toolkit/ui_scale.h"

inline void ui_scale_init_pixels()
{
    // The scale is set once per process; fixtures of one test binary may each ask for it.
    static bool done = false;
    if (done) return;
    done = true;
    TempDir dir;
    write_file(dir.file("ui_scale.txt"), "1\n");
    ui_scale_init(dir.path().c_str());
}
