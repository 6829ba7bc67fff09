/*
 * Starts a detached copy of the running executable on another data directory. The folder is first
 * trimmed of trailing separators, and if any step fails, the reason is printed and no process is
 * started.
 */
#include "shell/app_launch.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(app_launch, "app/src/shell/app_launch.cpp")

bool launch_trim_separator(const char* path, char* out)
{
    OS_CHECK(app_launch_fatal, out, "launch_trim_separator: out NULL");
    out[0] = 0;
    if (!path) return false;
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) n--;
    // A path of separators only, such as "/", trims to nothing and is refused. The length must
    // stay below the capacity to leave room for the NUL.
    if (n == 0 || n >= LAUNCH_PATH_CAP) return false;
    memcpy(out, path, n);
    out[n] = 0;
    OS_CHECK(app_launch_fatal, out[n - 1] != '/' && out[n - 1] != '\\', "launch_trim_separator: separator survived");
    return true;
}

bool app_launch(const char* data_dir)
{
    OS_CHECK(app_launch_fatal, data_dir, "app_launch_data_dir: data_dir NULL");
    OS_CHECK(app_launch_fatal, data_dir[0], "app_launch_data_dir: data_dir empty");

    // Both buffers are static to keep 64 KiB off the stack, so calls must not overlap.
    static char exe[LAUNCH_PATH_CAP];
    if (os_exe_path(exe, sizeof exe) == 0) {
        fprintf(stderr, "app_launch: cannot resolve this executable's path\n");
        return false;
    }
    static char dir[LAUNCH_PATH_CAP];
    if (!launch_trim_separator(data_dir, dir)) {
        fprintf(stderr, "app_launch: unusable data dir '%s'\n", data_dir);
        return false;
    }
    // Arguments go to the child as an array: a blank or a quote in the folder needs no quoting.
    const char* argv[] = {exe, "--data-dir", dir, nullptr};
    if (os_spawn_detached(argv) < 0) {
        fprintf(stderr, "app_launch: posix_spawn failed (%lu)\n", (unsigned long)errno);
        return false;
    }
    fprintf(stderr, "app_launch: opened %s\n", dir);
    return true;
}
