// ui_cell_panel_objects test seam: the edit clock (monotonic nanoseconds; NULL: the real one).
#pragma once
#include <stdint.h>

void cp_objects_testing_set_clock(uint64_t (*now_ns)(void));
