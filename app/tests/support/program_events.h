// The real program driven through the window system's queue, for the tests that run it whole
// under Xvfb: pointer moves and clicks, typed text and keys pushed as SDL events, and where the
// last frame drew a text or one of the map controller's buttons.
#pragma once
#include "mapview/ui_map.h"
#include "platform/window/sapp.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

// Installs the demo into <tmp_path>/data; returns the demo's data directory.
inline std::string program_seed_demo(const std::string& tmp_path)
{
    prebuilt_seed((tmp_path + "/data").c_str());
    return tmp_path + "/data/prebuilt/" PREBUILT_DEMO_NAME;
}

// Runs the program on `dir` with `frame` as its frame callback: *app gets the program's own
// description, whose frame_cb the script calls once per frame. sapp_run's result.
inline int program_run(const std::string& dir, SappDesc* app, void (*frame)(void))
{
    const char* argv[] = {"brindlecot", "--data-dir", dir.c_str(), nullptr};
    *app = sokol_main(3, (char**)argv);
    SappDesc desc = *app;
    desc.frame_cb = frame;
    return sapp_run(&desc);
}

inline void program_push_motion(float x, float y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = (uint32_t)sapp_window_id();
    e.motion.x = (int)x;
    e.motion.y = (int)y;
    SDL_PushEvent(&e);
}

inline void program_push_click(float x, float y)
{
    program_push_motion(x, y);
    for (int down = 1; down >= 0; down--) {
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = (uint32_t)sapp_window_id();
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = (int)x;
        e.button.y = (int)y;
        SDL_PushEvent(&e);
    }
}

inline void program_push_text(const char* text)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    e.text.windowID = (uint32_t)sapp_window_id();
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    SDL_PushEvent(&e);
}

inline void program_push_key(SDL_Keycode sym)
{
    for (int down = 1; down >= 0; down--) {
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.windowID = (uint32_t)sapp_window_id();
        SDL_PushEvent(&e);
    }
}

// A point inside the first (or the last) text the last frame drew with exactly this label;
// false when it drew none. A button's label comes after a title of the same words.
inline bool program_text_at(const char* label, bool first, float* x, float* y)
{
    UiContext* ui = ui_lib_runtime_context();
    bool found = false;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_TEXT || c.as.text.len != strlen(label) || memcmp(c.as.text.str, label, c.as.text.len) != 0)
            continue;
        *x = c.as.text.x + 3.0f;
        *y = c.as.text.y - 3.0f;
        found = true;
        if (first) break;
    }
    return found;
}

// The centre of the map controller's button in `row` and `col` of its 5 x 5 grid, the grid's
// corner placed as the canvas places it for a map in grid layout.
inline void program_controller_button_centre(int row, int col, float* x, float* y)
{
    const UiTheme* t = ui_theme(ui_lib_runtime_context());
    const float P = t->pad, G = t->gap, I = t->font_lg, U = I + 2.0f * P, Z = U + G;
    const float w = 5.0f * U + 4.0f * G + 2.0f * P + 2.0f, h = 5.0f * U + 5.0f * G + I + 2.0f * P + 2.0f;
    const MapView* v = ui_map_view();
    float sx, sy;
    ui_map_world_to_screen(-v->pitch_x, -v->pitch_y, &sx, &sy);
    float x0 = roundf(sx - w), y0 = roundf(sy - h);
    *x = x0 + 1.0f + P + (float)col * Z + U * 0.5f;
    *y = y0 + 1.0f + P + I + G + (float)row * Z + U * 0.5f;
}
