// The process entry: the window layer owns main() and hands the command line to the shell.
#include "platform/window/sapp.h"

#include <stdio.h>

int main(int argc, char* argv[])
{
    // Checked before the shell takes the data directory's lock: a program that cannot show
    // its window must not hold the directory either.
    if (!sapp_display_available()) {
        fprintf(stderr,
                "Brindlecot needs a display and found none. Set DISPLAY (or WAYLAND_DISPLAY) to a running "
                "display, or start it with ./scripts/run, which provides one.\n");
        return 1;
    }
    SappDesc desc = sokol_main(argc, argv);
    return sapp_run(&desc);
}
