/*
 * Chooses one interface scale and turns it into pixel metrics. A number in the override file comes
 * before the window's DPI scale, and either one is snapped to a tier before it is stored. The
 * order of calls matters: ui_scale_init stores the scale, ui_layout_init reads it through
 * ui_scale_get, and only then does g_ui hold usable values.
 */
#include "toolkit/ui_scale.h"

#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(ui_scale, "app/src/toolkit/ui_scale.cpp")

static const float UI_SCALE_TIERS[] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
// Sizes at scale 1; ui_layout_init multiplies the spacing and the icon size by the scale.
static const float UI_SCALE_SPACING = 5.5f;
static const float UI_SCALE_ICON = 13.75f;
static const float UI_SCALE_FONT_MD = 11.0f;

UiLayoutMetrics g_ui;

static struct {
    float scale;
    bool initialised;
} s_ui_scale;

static void ui_scale__override_path(const char* data_dir, char out[UI_SCALE_PATH_CAP])
{
    int n = snprintf(out, UI_SCALE_PATH_CAP, "%s/%s", data_dir, UI_SCALE_FILE_NAME);
    OS_CHECK(ui_scale_fatal, n >= 0, "override_path: snprintf failed");
    // snprintf returns the length it needed, without the terminator, so a result equal to the
    // capacity is already cut short.
    OS_CHECK(ui_scale_fatal, n < UI_SCALE_PATH_CAP, "override_path: path truncated");
}

// *out_value is written only on success, so a caller's own value survives every false return.
bool ui_scale_read_override(const char* data_dir, float* out_value)
{
    OS_CHECK(ui_scale_fatal, data_dir, "ui_scale_read_override: data_dir NULL");
    OS_CHECK(ui_scale_fatal, out_value, "ui_scale_read_override: out_value NULL");
    char path[UI_SCALE_PATH_CAP];
    ui_scale__override_path(data_dir, path);
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    // The extra zero byte keeps the text terminated for strtod even when the file fills the whole
    // read.
    char text[UI_SCALE_FILE_BYTES + 1];
    memset(text, 0, sizeof text);
    size_t n = fread(text, 1, UI_SCALE_FILE_BYTES, f);
    fclose(f);
    if (n == 0) return false;
    // The C library's reading: leading blanks skipped, anything after the number ignored.
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) return false;
    // Written as a negated range so that a NaN, which strtod accepts as text and which fails both
    // comparisons, is refused as well.
    if (!(value >= UI_SCALE_FILE_MIN && value <= UI_SCALE_FILE_MAX)) return false;
    *out_value = (float)value;
    return true;
}

void ui_scale_init(const char* data_dir)
{
    OS_CHECK(ui_scale_fatal, data_dir, "ui_scale_init: data_dir NULL");
    OS_CHECK(ui_scale_fatal, !s_ui_scale.initialised, "ui_scale_init: already initialised");
    float value = 0.0f;
    if (!ui_scale_read_override(data_dir, &value)) {
        value = sapp_dpi_scale();
        OS_CHECK(ui_scale_fatal, value > 0.0f, "ui_scale_init: sapp_dpi_scale returned non-positive");
    }
    // An override of 1.4 is 0.15 from 1.25 and 0.1 from 1.5, so it becomes 1.5.
    float scale = snap_to_tier(value);
    OS_CHECK(ui_scale_fatal, scale > 0.0f, "ui_scale_init: snapped scale non-positive");
    s_ui_scale.scale = scale;
    s_ui_scale.initialised = true;
}

float ui_scale_get(void)
{
    OS_CHECK(ui_scale_fatal, s_ui_scale.initialised, "ui_scale_get: ui_scale_init not called");
    OS_CHECK(ui_scale_fatal, s_ui_scale.scale > 0.0f, "ui_scale_get: scale non-positive");
    return s_ui_scale.scale;
}

float snap_to_tier(float value)
{
    OS_CHECK(ui_scale_fatal, value > 0.0f, "snap_to_tier: non-positive input");
    const int count = (int)(sizeof UI_SCALE_TIERS / sizeof UI_SCALE_TIERS[0]);
    float best = UI_SCALE_TIERS[0];
    // Starting from the lowest tier makes 1.125, equally far from 1 and 1.25, stay at 1.
    float best_distance = fabsf(value - best);
    // From the lowest tier up, a higher tier wins only when strictly nearer: ties go down.
    for (int i = 1; i < count; i++) {
        float d = fabsf(value - UI_SCALE_TIERS[i]);
        if (d < best_distance) {
            best = UI_SCALE_TIERS[i];
            best_distance = d;
        }
    }
    bool is_tier = false;
    for (int i = 0; i < count; i++) is_tier = is_tier || best == UI_SCALE_TIERS[i];
    // Exact float comparison holds here because best was copied from the table, not computed.
    OS_CHECK(ui_scale_fatal, is_tier, "snap_to_tier: result not a tier");
    return best;
}

// Rounds to the nearest whole pixel, halves up. This is right only for values that are not
// negative, because the cast truncates towards zero.
static int32_t ui_scale__px(float v) { return (int32_t)(v + 0.5f); }

void ui_layout_init(void)
{
    // At scale 1.5 the spacing is 8.25 and becomes 8, and the icon is 20.625 and becomes 21.
    float scale = ui_scale_get();
    g_ui.pad = ui_scale__px(UI_SCALE_SPACING * scale);
    g_ui.gap = ui_scale__px(UI_SCALE_SPACING * scale);
    g_ui.reserved = 0;
    g_ui.icon_size = ui_scale__px(UI_SCALE_ICON * scale);
    g_ui.font_md = UI_SCALE_FONT_MD;
}
