#include "support/x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void collect(Display* d, Window w, const char* name, std::vector<unsigned long>* out)
{
    Window root_ret = 0, parent_ret = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent_ret, &kids, &n)) return;  // gone meanwhile
    for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
        XClassHint hint = {nullptr, nullptr};
        if (XGetClassHint(d, kids[i], &hint)) {
            if (hint.res_name && strcmp(hint.res_name, name) == 0) out->push_back(kids[i]);
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        collect(d, kids[i], name, out);
    }
    if (kids) XFree(kids);
}

// Runs `fn` on a connection of its own whose errors are ignored: each call that meets a vanished
// window fails on its own and the walk goes on.
template <typename Fn>
void with_display(Fn fn)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XErrorHandler old = XSetErrorHandler(ignore_x_error);
    fn(d);
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
}

}  // namespace

std::vector<unsigned long> x_viewable_windows_named(const char* name)
{
    std::vector<unsigned long> out;
    with_display([&](Display* d) { collect(d, DefaultRootWindow(d), name, &out); });
    return out;
}

bool x_window_viewable_named(unsigned long window, const char* name)
{
    std::vector<unsigned long> all = x_viewable_windows_named(name);
    return std::find(all.begin(), all.end(), window) != all.end();
}

void x_kill_windows_named(const char* name)
{
    with_display([&](Display* d) {
        std::vector<unsigned long> found;
        collect(d, DefaultRootWindow(d), name, &found);
        for (unsigned long w : found) XKillClient(d, w);
    });
}

void x_hold_display(void)
{
    // Never closed: a forked child that exits must not close the connection its parent holds.
    static Display* held = nullptr;
    const char* d = getenv("DISPLAY");
    if (!held && d && d[0]) held = XOpenDisplay(nullptr);
}
