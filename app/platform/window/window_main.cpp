// The process entry: the window layer owns main() and hands the command line to the shell.
#include "platform/window/sapp.h"

int main(int argc, char* argv[])
{
    SappDesc desc = sokol_main(argc, argv);
    return sapp_run(&desc);
}
