// ui_canvas_testing: test-only seams of the canvas.
#pragma once

// The canvas's clock (NULL: the UI runtime's).
void ui_canvas_testing_set_clock(double (*now_seconds)(void));
// Buttons, scroll positions, slides, the hit list and the drag forgotten.
void ui_canvas_testing_reset(void);
