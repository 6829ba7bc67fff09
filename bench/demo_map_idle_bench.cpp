// The program's own window with the demo's map "Teams by project status" open, as its card's
// "Open" opens it from the node graph:
// - CPU time: 10 s busy beside 10 s idle. The busy window pans the map by one world unit back and
//   forth every frame and asks for the next, so every frame draws something new (a frame that
//   changes nothing is not drawn at all); the idle one asks for nothing: the loop sleeps until
//   an event, a wake or its one-second cap. The idle run should cost at most 0.05 of the busy one.
// - Frame: the map's frame while it pans as in the busy run (the program's whole frame callback,
//   the GPU's work waited for) beside a bare pass of that frame's own draw commands (bench_bare_pass.h), frame by frame
//   interleaved; medians of 5 repetitions of 20 frames each; target at most 2x.
// Each run is a child process of its own, since the program starts once per process.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/demo_map_idle_bench
#include "mapview/ui_map.h"
#include "mapview/ui_node_graph.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"

#include "bench_bare_pass.h"
#include "bench_clock.h"

#include "bench_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const double RUN_SECONDS = 10.0;
const uint64_t SETTLE_FRAMES = 60;  // the map opened and its first windows loaded
const int REPS = 5, REP_FRAMES = 20;

enum Mode { IDLE, BUSY, FRAME_RATIO };

struct {
    SappDesc app;
    Mode mode;
    uint64_t frames, measured_frames;
    double start_wall, start_cpu, cpu;
    bool opened;
    std::vector<double> frame_ms, bare_ms;  // per repetition, the mean of its frames
    double frame_sum, bare_sum;
} g;

double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void busy_pan(uint64_t n);

// One measured frame of the map, then its bare pass; the first frame of each repetition is
// recorded (and not measured). Each frame pans as the busy window does, so that it is drawn.
void ratio_frame(uint64_t k)
{
    busy_pan(k);
    uint64_t in_rep = k % (REP_FRAMES + 1);
    if (in_rep == 0) {
        bench_bare_pass_record_next();
        g.app.frame_cb();
        glFinish();
        g.frame_sum = g.bare_sum = 0.0;
        sapp_request_frame();
        return;
    }
    double t0 = bench_wall_seconds();
    g.app.frame_cb();
    glFinish();
    double t1 = bench_wall_seconds();
    bench_bare_pass_draw();
    double t2 = bench_wall_seconds();
    g.frame_sum += t1 - t0;
    g.bare_sum += t2 - t1;
    if (in_rep == REP_FRAMES) {
        g.frame_ms.push_back(g.frame_sum * 1000.0 / REP_FRAMES);
        g.bare_ms.push_back(g.bare_sum * 1000.0 / REP_FRAMES);
    }
    if ((int)g.frame_ms.size() >= REPS) sapp_request_quit();
    else sapp_request_frame();
}

// The busy window's pan: one world unit right, then back.
void busy_pan(uint64_t n)
{
    MapView* v = ui_map_view();
    float step = (n & 1) ? 1.0f : -1.0f;
    v->offset_x += step;
    v->target_offset_x = v->offset_x;
}

void frame(void)
{
    uint64_t n = g.frames++;
    if (n > SETTLE_FRAMES && g.mode == FRAME_RATIO) {
        ratio_frame(n - SETTLE_FRAMES - 1);
        return;
    }
    if (n > SETTLE_FRAMES && g.mode == BUSY) busy_pan(n);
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
    if (g.mode != IDLE) sapp_request_frame();
    if (bench_wall_seconds() - g.start_wall > RUN_SECONDS) {
        g.cpu = bench_cpu_seconds() - g.start_cpu;
        sapp_request_quit();
    }
}

// One run in this (child) process; writes "cpu frames opened frame_ms bare_ms draws" to fd.
int run(Mode mode, const std::string& root, int fd)
{
    g.mode = mode;
    bench_bare_pass_install();
    prebuilt_seed(root.c_str());
    std::string demo = root + "/prebuilt/" + PREBUILT_DEMO_NAME;
    ui_prebuilt_panel_set_launcher([](const char*) { return true; });
    const char* argv[] = {"brindlecot", "--data-dir", demo.c_str(), nullptr};
    g.app = sokol_main(3, (char**)argv);
    SappDesc desc = g.app;
    desc.frame_cb = frame;
    int rc = sapp_run(&desc);
    char line[256];
    int n = snprintf(line, sizeof line, "%f %llu %d %f %f %zu\n", g.cpu, (unsigned long long)g.measured_frames,
                     g.opened ? 1 : 0, median(g.frame_ms), median(g.bare_ms), bench_bare_pass_draws());
    if (write(fd, line, (size_t)n) != n) return 1;
    return rc;
}

struct RunResult {
    double cpu;
    unsigned long long frames;
    int opened;
    double frame_ms, bare_ms;
    size_t draws;
};

bool child_run(Mode mode, RunResult* out)
{
    char root[] = "/tmp/demo_map_idle_bench.XXXXXX";
    if (!mkdtemp(root)) return false;
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(run(mode, root, p[1]));
    }
    close(p[1]);
    char buf[256] = {};
    ssize_t got = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string cmd = std::string("rm -rf ") + root;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root);
    return got > 0 && sscanf(buf, "%lf %llu %d %lf %lf %zu", &out->cpu, &out->frames, &out->opened, &out->frame_ms,
                             &out->bare_ms, &out->draws) == 6;
}

}  // namespace

int main(void)
{
    RunResult r[3];
    const char* names[3] = {"idle", "busy", "frame"};
    for (Mode mode : {BUSY, IDLE, FRAME_RATIO}) {
        if (!child_run(mode, &r[mode])) {
            fprintf(stderr, "demo_map_idle_bench: the %s run failed\n", names[mode]);
            return 1;
        }
    }
    printf("demo map open: busy %.3f s CPU over %llu frames, idle %.3f s CPU over %llu frames (map opened: %s)\n",
           r[BUSY].cpu, r[BUSY].frames, r[IDLE].cpu, r[IDLE].frames,
           r[IDLE].opened && r[BUSY].opened && r[FRAME_RATIO].opened ? "yes" : "no");
    printf("idle / busy CPU ratio %.4f (target <= 0.05)\n", r[IDLE].cpu / r[BUSY].cpu);
    bench_table_row("demo map idle / busy CPU", r[IDLE].cpu / r[BUSY].cpu, 0.05);
    double ratio = r[FRAME_RATIO].frame_ms / r[FRAME_RATIO].bare_ms;
    printf("demo map frame / its bare pass: %.2f (target <= 2; median %.3f / %.3f ms, %zu draws a frame)\n", ratio,
           r[FRAME_RATIO].frame_ms, r[FRAME_RATIO].bare_ms, r[FRAME_RATIO].draws);
    bench_table_row("demo map frame / its bare pass", ratio, 2);
    return 0;
}
