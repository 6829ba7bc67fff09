// ui_bi_strip: the strip below the map canvas, as far as the canvas needs it: whether it is open
// and the height it takes from the bottom of the window. Nothing opens it yet, so it stays closed.
// Threads: UI thread only.
#pragma once

// The height the canvas keeps free at the bottom: 0 while the strip is closed.
float ui_bi_strip_height_px(void);
// The canvas closes the strip when it is created and when it is destroyed.
void ui_bi_strip_close(void);
