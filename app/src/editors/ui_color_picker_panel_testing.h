// What the picker's tests read: its colour state, its drags and the geometry of the last frame,
// and the conversions themselves.
#pragma once
#include <stdint.h>

struct CpTestingState {
    float h, s, v;
    int a;
    uint8_t ring_drag, tri_drag, alpha_drag;
    const char* hex;  // the field's text
    const char* target;
    // Geometry of the last frame: ring centre and radii, alpha bar, hex field.
    float cx, cy, ro, ri, rt;
    float xb, yb, wb, b;
    float hex_x, hex_y, hex_w, hex_h;
};
CpTestingState ui_color_picker_panel_testing_state(void);
void cp_hsv_from_rgb(uint8_t r, uint8_t g, uint8_t b, float* out_h, float* out_s, float* out_v);
void cp_rgb_from_hsv(float h, float s, float v, float* out_r, float* out_g, float* out_b);
// The packed colour of H, S, V and A.
uint32_t cp_color_from_hsva(float h, float s, float v, int a);
