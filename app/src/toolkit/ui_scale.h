// ui_scale: how large the interface is drawn. Owns the one scale of the process, read once at
// start-up from "ui_scale.txt" in the data directory or else from the window's DPI scale, always
// one of the tiers 1, 1.25, 1.5, 1.75, 2; and the layout metrics g_ui derived from it.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum {
    UI_SCALE_PATH_CAP = 1024,
    UI_SCALE_FILE_BYTES = 63,  // only this much of the file is read
};

#define UI_SCALE_FILE_NAME "ui_scale.txt"
#define UI_SCALE_FILE_MIN 0.25f
#define UI_SCALE_FILE_MAX 8.0f

// The shared layout metrics (pixels are made whole by adding 0.5 and truncating).
struct UiLayoutMetrics {
    int32_t pad;        // first spacing, 5.5 × scale
    int32_t gap;        // second spacing, 5.5 × scale
    int32_t reserved;   // 0
    int32_t icon_size;  // 13.75 × scale
    float font_md;      // 11.0: the unscaled base font size the UI context scales itself
};
extern UiLayoutMetrics g_ui;

// ---- Reading. ui_scale_init once (NULL or a second call is fatal): the file's value when it
// holds a number from 0.25 to 8, else the window's DPI scale, snapped to a tier. A missing,
// empty, unreadable or out-of-range file is not an error.
void ui_scale_init(const char* data_dir);
float ui_scale_get(void);  // fatal before ui_scale_init
// The value the override file in data_dir gives, unsnapped; false when there is none to use.
bool ui_scale_read_override(const char* data_dir, float* out_value);

// ---- Tiers. The nearest tier to a positive value (not positive is fatal); an exact tie goes
// to the lower tier; below 1 gives 1, above 2 gives 2.
float snap_to_tier(float value);

// ---- Layout metrics. Fills g_ui from ui_scale_get; before the UI runtime starts.
void ui_layout_init(void);
