// The panels of the workspace and map panels run headless: the UI harness with its clock and
// a window, and ways to find, click and type into what a frame drew.
#pragma once
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

struct PanelShapeHarness {
    UiHarness h;

    void init()
    {
        h.init();
        h.ctx.backend.icon_create = [](void*, const UiIconDesc*) -> uint64_t { return 5; };
        h.ctx.backend.icon_destroy = [](void*, uint64_t) {};
        ui_kit_testing_set_window_size(1280, 800);
        ui_panel_ops_testing_reset();
        ui_workspace_hooks_testing_reset();
    }
    void done()
    {
        ui_kit_testing_set_window_size(0, 0);
        ui_panel_ops_testing_reset();
        ui_workspace_hooks_testing_reset();
    }
    // The last text command drawing s (a button's label comes after a title of the same text).
    const UiCmd* last_text(const std::string& s) const
    {
        const UiCmd* found = nullptr;
        for (const UiCmd& c : h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == s) found = &c;
        return found;
    }
    bool shows(const std::string& s) const { return last_text(s) != nullptr; }
    // A sentence wrapped over lines: its first line (10 bytes or more) was drawn.
    bool shows_start_of(const std::string& sentence) const
    {
        for (const UiCmd& c : h.backend.cmds) {
            if (c.kind != UI_CMD_TEXT) continue;
            std::string text(c.as.text.str, c.as.text.len);
            if (text.size() >= 10 && sentence.rfind(text, 0) == 0) return true;
        }
        return false;
    }
    // A button is greyed when its label is drawn in the disabled colour.
    bool enabled(const std::string& label) const
    {
        const UiCmd* c = last_text(label);
        EXPECT_TRUE(c) << "no text " << label;
        return c && c->as.text.color != h.ctx.theme.text_disabled;
    }
    void click(const std::string& label)
    {
        const UiCmd* c = last_text(label);
        ASSERT_TRUE(c) << "no text " << label;
        h.click(c->as.text.x + 4.0f, c->as.text.y - 4.0f);
    }
    // Types into the focused field during one frame.
    void type(const std::string& s)
    {
        snprintf(h.in.text, sizeof h.in.text, "%s", s.c_str());
        h.in.text_len = (uint32_t)s.size();
        h.frame();
    }
    void key(uint8_t k)
    {
        h.in.keys[0] = k;
        h.in.key_count = 1;
        h.frame();
    }
    void at(double seconds) { h.backend.now = seconds; }
};

// Records, in order, every later frame the code under test asks for (seconds from now); the
// panels' two-press deletes ask for one at their arming's end so an idle window shows it lapse.
inline std::vector<double>& panel_capture_frame_requests(void)
{
    static std::vector<double> requests;
    requests.clear();
    G3Hooks hooks = g3_hooks();
    hooks.request_frame_in = [](double seconds) { requests.push_back(seconds); };
    g3_set_hooks(&hooks);
    return requests;
}
