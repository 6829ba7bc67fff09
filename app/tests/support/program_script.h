// The real program driven from its own frame callback: a script's steps and frames, events pushed
// into the window system's queue as a user's would arrive, the texts the last frame drew, the map
// controller's buttons, maps opened, and the application database read back while the program runs.
#pragma once
#include "mapview/ui_map.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "platform/window/sapp.h"
#include "shell/filedialog_worker.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "support/gl_driver.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb/stb_ds.h>

#include <string>

// What every script keeps; a test's own fields go in a struct that extends it.
struct ProgramScript {
    SappDesc app = {};        // the program's own description, its frame callback among it
    std::string dir, shots;   // the data directory the program runs on; where pictures go
    int step = 0;
    uint64_t frames = 0;      // frames run so far
    uint64_t step_frame = 0;  // the frame the current step began in
    double step_time = 0.0;   // and the time it began at, by ui_lib_now_seconds
    std::string failure;      // why the script stopped early; "" while it has not
};

// The real-program tests skip without a display and each has a temporary folder of its own.
class ProgramScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    }
    TempDir tmp;
};

// The next step begins: script_since and script_waited count from here.
inline void script_next(ProgramScript* ps, int step)
{
    ps->step = step;
    ps->step_frame = ps->frames;
    ps->step_time = ui_lib_now_seconds();
}

inline uint64_t script_since(const ProgramScript* ps) { return ps->frames - ps->step_frame; }
inline double script_waited(const ProgramScript* ps) { return ui_lib_now_seconds() - ps->step_time; }

// Stops the script with a failure that names the step it stopped at.
inline void script_fail(ProgramScript* ps, const std::string& why)
{
    ps->failure = why + " (step " + std::to_string(ps->step) + ")";
    sapp_request_quit();
}

inline void script_push_motion(float x, float y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = (uint32_t)sapp_window_id();
    e.motion.x = (int)x;
    e.motion.y = (int)y;
    SDL_PushEvent(&e);
}

// The left button pressed (down) or released at (x, y), alone: a drag spreads its press, moves
// and release over frames.
inline void script_push_button(float x, float y, bool down, uint8_t clicks = 1)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = (uint32_t)sapp_window_id();
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = clicks;
    e.button.x = (int)x;
    e.button.y = (int)y;
    SDL_PushEvent(&e);
}

// A left press and release at (x, y); `clicks` 2 for the second press of a double click.
inline void script_push_click(float x, float y, uint8_t clicks = 1)
{
    script_push_motion(x, y);
    script_push_button(x, y, true, clicks);
    script_push_button(x, y, false, clicks);
}

inline void script_push_text(const char* text)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    e.text.windowID = (uint32_t)sapp_window_id();
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    SDL_PushEvent(&e);
}

// A key pressed and released with `mod` held (KMOD_CTRL for a chord); the held modifier is
// released after it, or the window would go on reporting it with every later event, unless
// `release_mod` is false (a chord that ends the script leaves it held).
inline void script_push_key(SDL_Keycode sym, uint16_t mod = KMOD_NONE, bool release_mod = true)
{
    auto push = [](uint32_t type, SDL_Keycode k, uint16_t m) {
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = k;
        e.key.keysym.mod = m;
        e.key.windowID = (uint32_t)sapp_window_id();
        SDL_PushEvent(&e);
    };
    push(SDL_KEYDOWN, sym, mod);
    push(SDL_KEYUP, sym, mod);
    if (mod != KMOD_NONE && release_mod) push(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE);
}

// A point just inside the start of the n-th text the last frame drew with exactly this label (0
// the first, -1 the last: a button's label follows a title of the same words); false when it
// drew no such text.
inline bool script_label_at(const char* label, float* x, float* y, int n = -1)
{
    UiContext* ui = ui_lib_runtime_context();
    bool found = false;
    int seen = 0;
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

// One click on the n-th text drawn with this label (as script_label_at counts them); false, and
// no click, when the last frame drew no such text.
inline bool script_click_label(const char* label, int n = -1)
{
    float x, y;
    if (!script_label_at(label, &x, &y, n)) return false;
    script_push_click(x, y);
    return true;
}

// The centre of the map controller's button in column `col`, row `row` of its 5 x 5 grid, the
// grid's corner placed as the canvas places it for a map in grid layout; `rows` for a button
// that spans that many rows downwards (the rows sort button spans 3).
inline void script_controller_button(int col, int row, float* x, float* y, float rows = 1.0f)
{
    const UiTheme* t = ui_theme(ui_lib_runtime_context());
    const float P = t->pad, G = t->gap, I = t->font_lg, U = I + 2.0f * P, Z = U + G;
    const float w = 5.0f * U + 4.0f * G + 2.0f * P + 2.0f, h = 5.0f * U + 5.0f * G + I + 2.0f * P + 2.0f;
    const MapView* v = ui_map_view();
    float sx, sy;
    ui_map_world_to_screen(-v->pitch_x, -v->pitch_y, &sx, &sy);
    float x0 = roundf(sx - w), y0 = roundf(sy - h);
    float span = rows * U + (rows - 1.0f) * G;
    *x = x0 + 1.0f + P + (float)col * Z + U * 0.5f;
    *y = y0 + 1.0f + P + I + G + (float)row * Z + span * 0.5f;
}

// The centre of the map controller's legend button, left of its frame's top corner.
inline void script_legend_button(float* x, float* y)
{
    const UiTheme* t = ui_theme(ui_lib_runtime_context());
    const float P = t->pad, G = t->gap, I = t->font_lg, U = I + 2.0f * P;
    const float w = 5.0f * U + 4.0f * G + 2.0f * P + 2.0f, h = 5.0f * U + 5.0f * G + I + 2.0f * P + 2.0f;
    const MapView* v = ui_map_view();
    float sx, sy;
    ui_map_world_to_screen(-v->pitch_x, -v->pitch_y, &sx, &sy);
    *x = roundf(sx - w) - G - U * 0.5f;
    *y = roundf(sy - h) + U * 0.5f;
}

// The centre of the first icon drawn after the last text `name` of the last frame, on that
// text's row (a list row's edit button); false while no such text is drawn.
inline bool script_icon_after(const char* name, float* x, float* y)
{
    UiContext* ui = ui_lib_runtime_context();
    int64_t row = -1;
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind == UI_CMD_TEXT && c.as.text.len == strlen(name) && memcmp(c.as.text.str, name, c.as.text.len) == 0)
            row = i;
    }
    if (row < 0) return false;
    const UiCmd& text = ui->draw_list.cmds[row];
    for (uint32_t i = (uint32_t)row + 1; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind != UI_CMD_ICON) continue;
        const UiRect& r = c.as.icon.rect;
        if (r.x > text.as.text.x && text.as.text.y >= r.y - r.h && text.as.text.y <= r.y + 2.0f * r.h) {
            *x = r.x + r.w * 0.5f;
            *y = r.y + r.h * 0.5f;
            return true;
        }
    }
    return false;
}

inline bool script_exec_sql(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The first column of the first row as an integer; -1 when there is none.
inline int64_t script_sql_int(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// Every row of the result, its columns joined by '|' (NULL for a null) and ended by a newline;
// empty when there are none or the query fails.
inline std::string script_sql_text(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); c++) {
                    const unsigned char* v = sqlite3_column_text(st, c);
                    out += std::string(c ? "|" : "") + (v ? (const char*)v : "NULL");
                }
                out += "\n";
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Where pictures go: the folder BRINDLECOT_TEST_TMP names, to keep them, else `tmp`.
inline std::string script_shots_dir(const TempDir& tmp)
{
    const char* keep = getenv("BRINDLECOT_TEST_TMP");
    return keep ? keep : tmp.path();
}

// The demo workspace installed below `tmp`: the script runs on its data directory.
inline void script_seed_demo(const TempDir& tmp, ProgramScript* ps)
{
    prebuilt_seed((tmp.path() + "/data").c_str());
    ps->dir = tmp.path() + "/data/prebuilt/" PREBUILT_DEMO_NAME;
    ps->shots = script_shots_dir(tmp);
}

// A picture of the whole screen as <shots>/<name>, for a person to look at; the command's status.
inline int script_screenshot(const std::string& shots, const char* name)
{
    std::string cmd = "import -window root " + shots + "/" + name + " 2>&1";
    return system(cmd.c_str());
}

// Runs the program on ps->dir with `frame` in place of its frame callback (which `frame` calls
// through ps->app). "" when the window loop ended well and the script did not fail; else what
// went wrong.
inline std::string script_run(ProgramScript* ps, void (*frame)(void))
{
    const char* argv[] = {"brindlecot", "--data-dir", ps->dir.c_str(), nullptr};
    ps->app = sokol_main(3, (char**)argv);
    SappDesc desc = ps->app;
    desc.frame_cb = frame;
    int rc = sapp_run(&desc);
    if (rc == 0) return ps->failure;
    return "the window loop ended with " + std::to_string(rc) + (ps->failure.empty() ? "" : ": " + ps->failure);
}

// One frame of a script: the program's own frame, the next frame asked for soon, and a script
// that has not finished within `max_frames` stopped with a failure. False when it was stopped
// (the caller returns).
inline bool script_frame_begin(ProgramScript* ps, uint64_t max_frames)
{
    ps->frames++;
    ps->app.frame_cb();
    if (ps->frames == 1) gl_driver_keep_loaded();
    sapp_request_frame_in(0.02);
    if (ps->frames <= max_frames) return true;
    script_fail(ps, "stuck");
    return false;
}

// The program has come up on a workspace: a few frames drawn and a workspace current.
inline bool script_workspace_up(const ProgramScript* ps)
{
    return ps->frames >= 3 && !uuid_is_none(g3_context()->current_workspace_id);
}

// The id of the map named `name`, among the maps of workspace `workspace_id` alone when it is
// given; "" when there is none (the last listed where two share the name).
inline std::string script_map_id_named(const char* name, const char* workspace_id = nullptr)
{
    G3Context* g3 = g3_context();
    std::string id;
    for (int64_t w = 0; w < arrlen(g3->workspaces); w++)
        for (int64_t i = 0; i < arrlen(g3->workspaces[w].maps); i++)
            if (strcmp(g3->workspaces[w].maps[i].name.buffer, name) == 0 &&
                (!workspace_id || uuid_equals(g3->workspaces[w].id, workspace_id)))
                id = g3->workspaces[w].maps[i].id;
    return id;
}

// Asks the program to open the map after this frame, as a card's "Open" does.
inline void script_open_map(const std::string& map_id)
{
    ui_workspace_requests.open_map = 1;
    snprintf(ui_workspace_requests.open_map_id, sizeof ui_workspace_requests.open_map_id, "%s", map_id.c_str());
}

// The open map is drawn with its labels and has had `settle` frames since the step began.
inline bool script_map_shown(const ProgramScript* ps, uint64_t settle = 10)
{
    return g3_context()->map_ready && map_view_ready && script_since(ps) >= settle;
}

// A data file of the local registry by its name, or NULL.
inline const DataFile* script_file_named(const char* name)
{
    DataFile* files = files_local();
    for (int64_t i = 0; i < arrlen(files); i++)
        if (strcmp(files[i].name.buffer, name) == 0) return &files[i];
    return nullptr;
}

// The file dialogs answered by the script: an open dialog picks script_dialog_pick(), a save
// dialog is cancelled, a message box is answered with its first button.
inline std::string& script_dialog_pick()
{
    static std::string pick;
    return pick;
}
inline const FdwDialogs* script_dialogs()
{
    static const FdwDialogs dialogs = {
        [] { return true; },
        [](const char*, const char*, const char* const*, int, char* out, int cap) {
            snprintf(out, (size_t)cap, "%s", script_dialog_pick().c_str());
            return 1;
        },
        [](const char*, char*, int) { return 0; },
        [](const char*, const char*, const char*, const char*, int) { return 1; },
    };
    return &dialogs;
}
