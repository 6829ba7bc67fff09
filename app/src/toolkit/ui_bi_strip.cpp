#include "toolkit/ui_bi_strip.h"

#include <stdint.h>

static struct {
    uint8_t open;
} s_ui_bi_strip;

// No operation opens the strip, so it never takes room from the canvas.
float ui_bi_strip_height_px(void) { return 0.0f; }

void ui_bi_strip_close(void) { s_ui_bi_strip.open = 0; }
