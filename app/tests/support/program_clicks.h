// The real program under Xvfb driven through the window system's queue: pointer clicks, typed
// text and keys pushed as SDL events for the program's window, and the places where this
// frame's draw list put a label.
#pragma once
#include "platform/window/sapp.h"
#include "shell/prebuilt_seed.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline void push_motion_and_click(float x, float y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = (uint32_t)sapp_window_id();
    e.motion.x = (int)x;
    e.motion.y = (int)y;
    SDL_PushEvent(&e);
    for (int down = 1; down >= 0; down--) {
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

inline void push_text(const char* text)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    e.text.windowID = (uint32_t)sapp_window_id();
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    SDL_PushEvent(&e);
}

inline void push_key(SDL_Keycode sym)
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

// A point inside the n-th text drawn with this label this frame (0 the first, -1 the last: a
// button's label follows a title of the same words); false when there is no such text.
inline bool label_point(const char* label, int n, float* x, float* y)
{
    UiContext* ui = ui_lib_runtime_context();
    bool found = false;
    int seen = 0;
    *x = 0.0f;
    *y = 0.0f;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_TEXT || c.as.text.len != strlen(label) || memcmp(c.as.text.str, label, c.as.text.len) != 0)
            continue;
        if (n < 0 || seen++ == n) {
            *x = c.as.text.x + 3.0f;
            *y = c.as.text.y - 3.0f;
            found = true;
            if (n >= 0) break;
        }
    }
    return found;
}
inline bool label_centre(const char* label, float* x, float* y) { return label_point(label, -1, x, y); }

// The installed demo's own folder under `tmp` as a data directory (no second window opens on
// it), and where pictures go: BRINDLECOT_TEST_TMP when set, else `tmp`.
inline std::string program_demo_data_dir(const TempDir& tmp, std::string* out_shots)
{
    prebuilt_seed((tmp.path() + "/data").c_str());
    const char* keep = getenv("BRINDLECOT_TEST_TMP");
    *out_shots = keep ? keep : tmp.path();
    return tmp.path() + "/data/prebuilt/" PREBUILT_DEMO_NAME;
}
