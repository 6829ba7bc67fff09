// CPU time of the program's own window with the demo's map "Teams by project status" open, as
// its card's "Open" opens it from the node graph: 10 s drawing every frame (each frame asks for
// the next) beside 10 s idle (nothing asks: the loop sleeps until an event, a wake or its
// one-second cap). Each run is a child process of its own, since the program starts once per
// process. The idle run should cost at most 0.05 of the busy one.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/demo_map_idle_bench
#include "mapview/ui_node_graph.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"

#include "bench_clock.h"

#include "bench_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const double RUN_SECONDS = 10.0;
const uint64_t SETTLE_FRAMES = 60;  // the map opened and its first windows loaded

struct {
    SappDesc app;
    bool busy;
    uint64_t frames, measured_frames;
    double start_wall, start_cpu, cpu;
    bool opened;
} g;

void frame(void)
{
    uint64_t n = g.frames++;
    g.app.frame_cb();
    if (n == 3) {
        // What the card's "Open" asks for.
        for (int32_t i = 0; i < ng_node_count(); i++) {
            if (strcmp(ng_node(i)->title, "Teams by project status") != 0) continue;
            snprintf(ui_workspace_requests.open_map_id, sizeof ui_workspace_requests.open_map_id, "%s",
                     ng_node(i)->map_id);
            ui_workspace_requests.open_map = 1;
        }
    }
    if (n < SETTLE_FRAMES) {
        sapp_request_frame();
        return;
    }
    if (n == SETTLE_FRAMES) {
        g.opened = !uuid_is_none(g3_context()->current_map_id) && ui_state == UI_STATE_MAP;
        g.start_wall = bench_wall_seconds();
        g.start_cpu = bench_cpu_seconds();
    }
    g.measured_frames++;
    if (g.busy) sapp_request_frame();
    if (bench_wall_seconds() - g.start_wall > RUN_SECONDS) {
        g.cpu = bench_cpu_seconds() - g.start_cpu;
        sapp_request_quit();
    }
}

// One run in this (child) process; writes "cpu frames opened" to fd.
int run(bool busy, const std::string& root, int fd)
{
    g.busy = busy;
    prebuilt_seed(root.c_str());
    std::string demo = root + "/prebuilt/" + PREBUILT_DEMO_NAME;
    ui_prebuilt_panel_set_launcher([](const char*) { return true; });
    const char* argv[] = {"brindlecot", "--data-dir", demo.c_str(), nullptr};
    g.app = sokol_main(3, (char**)argv);
    SappDesc desc = g.app;
    desc.frame_cb = frame;
    int rc = sapp_run(&desc);
    char line[128];
    int n = snprintf(line, sizeof line, "%f %llu %d\n", g.cpu, (unsigned long long)g.measured_frames, g.opened ? 1 : 0);
    if (write(fd, line, (size_t)n) != n) return 1;
    return rc;
}

bool child_run(bool busy, double* out_cpu, unsigned long long* out_frames, int* out_opened)
{
    char root[] = "/tmp/demo_map_idle_bench.XXXXXX";
    if (!mkdtemp(root)) return false;
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(run(busy, root, p[1]));
    }
    close(p[1]);
    char buf[128] = {};
    ssize_t got = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string cmd = std::string("rm -rf ") + root;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root);
    return got > 0 && sscanf(buf, "%lf %llu %d", out_cpu, out_frames, out_opened) == 3;
}

}  // namespace

int main(void)
{
    double cpu[2];
    unsigned long long frames[2];
    int opened[2];
    for (int busy = 1; busy >= 0; busy--) {
        if (!child_run(busy != 0, &cpu[busy], &frames[busy], &opened[busy])) {
            fprintf(stderr, "demo_map_idle_bench: the %s run failed\n", busy ? "busy" : "idle");
            return 1;
        }
    }
    printf("demo map open: busy %.3f s CPU over %llu frames, idle %.3f s CPU over %llu frames (map opened: %s)\n",
           cpu[1], frames[1], cpu[0], frames[0], opened[0] && opened[1] ? "yes" : "no");
    printf("idle / busy CPU ratio %.4f (target <= 0.05)\n", cpu[0] / cpu[1]);
    bench_table_row("demo map idle / busy CPU", cpu[0] / cpu[1], 0.05);
    return 0;
}
