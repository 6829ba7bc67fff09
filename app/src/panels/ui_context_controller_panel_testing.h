// ui_context_controller_panel test seam: the hold's millisecond clock (NULL: the monotonic one).
#pragma once
#include <stdint.h>

void ui_cc_panel_testing_set_clock(uint64_t (*now_ms)(void));
