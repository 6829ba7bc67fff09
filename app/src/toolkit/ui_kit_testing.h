// ui_kit_testing: what only tests change in ui_kit. The window size the header drag and the
// panel-size restore clamp into, in place of the real window's (0, 0: the real window again).
#pragma once

void ui_kit_testing_set_window_size(float w, float h);
