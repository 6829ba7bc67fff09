// Top-level windows of the test display, looked up with Xlib. Tests run in parallel on one
// display, so windows of other tests come and go during any walk of the window tree: a window
// that vanishes mid-walk is skipped here, where xdotool's search exits on the error it meets and
// reports nothing found.
#pragma once
#include <string>
#include <vector>

// Ids of the viewable windows whose WM_CLASS instance name is `name`; empty without a display.
std::vector<unsigned long> x_viewable_windows_named(const char* name);
// Whether `window` is one of them.
bool x_window_viewable_named(unsigned long window, const char* name);
// Closes the connections of the programs owning those windows (as xdotool's windowkill does).
void x_kill_windows_named(const char* name);

// Keeps a connection to the test display open until the process ends (once; later calls do
// nothing). An X server whose last client leaves resets itself, and a program connecting during
// that reset fails ("cannot open display"): a test whose programs or dialogs come and go one
// after another keeps the server from resetting between them. Nothing happens without a display.
void x_hold_display(void);
