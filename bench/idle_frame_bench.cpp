// CPU time of an idle window: the real window loop with the GPU layer drawing a 1280 x 800 frame
// of cells, run for 10 s once drawing every frame (each frame asks for the next, as an
// animation does) and once idle (nothing asks: the loop sleeps until an event, a wake or its
// one-second cap). The idle run should cost at most 0.05 of the busy one.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/idle_frame_bench
#include "platform/window/sapp.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"

#include "bench_clock.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

namespace {

const double RUN_SECONDS = 10.0;
bool g_busy = false;
double g_start = 0.0;
uint64_t g_frames = 0;
double g_cpu[2];

// The GPU layer once per process; each run's window recreates its context, as a lost device does.
void run_init(void)
{
    static bool up = false;
    if (!up) gfx_init();
    else gfx_device_lost_post();
    up = true;
}

void run_frame(void)
{
    gfx_new_frame();
    gfx_begin(sapp_widthf(), sapp_heightf());
    // The busy window animates (its first cell blinks), as a window that asks for every frame
    // does: a frame that changes nothing is not drawn at all.
    for (int r = 0; r < 60; r++)
        for (int c = 0; c < 100; c++) {
            uint32_t colour = g_busy && r + c == 0 && (g_frames & 1) ? 0xFF2060A0u : 0xFF3080C0u;
            gfx_cells_push(c * 12.0f, r * 12.0f, 10.0f, 10.0f, colour, 1);
        }
    gfx_end();
    g_frames++;
    if (g_busy) sapp_request_frame();
    if (bench_wall_seconds() - g_start > RUN_SECONDS) sapp_quit();
}

void run_cleanup(void) { gfx_device_lost_pre(); }

void run(benchmark::State& st, bool busy)
{
    for (auto _ : st) {
        g_busy = busy;
        g_frames = 0;
        SappDesc d;
        memset(&d, 0, sizeof d);
        d.init_cb = run_init;
        d.frame_cb = run_frame;
        d.cleanup_cb = run_cleanup;
        d.width = 1280;
        d.height = 800;
        d.hidden = true;
        double c0 = bench_cpu_seconds();
        g_start = bench_wall_seconds();
        sapp_run(&d);
        double c1 = bench_cpu_seconds();
        g_cpu[busy ? 0 : 1] = c1 - c0;
        st.counters["cpu_s"] = c1 - c0;
        st.counters["frames"] = (double)g_frames;
    }
}

void BM_WindowDrawingEveryFrame(benchmark::State& st) { run(st, true); }
void BM_WindowIdle(benchmark::State& st) { run(st, false); }
BENCHMARK(BM_WindowDrawingEveryFrame)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WindowIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_cpu[0] > 0.0) {
        printf("idle / drawing every frame, CPU time: %.3f s / %.3f s = %.4f (target at most 0.05)\n", g_cpu[1],
               g_cpu[0], g_cpu[1] / g_cpu[0]);
        bench_table_row("idle window / drawing every frame, CPU", g_cpu[1] / g_cpu[0], 0.05);
    }
    benchmark::Shutdown();
    return 0;
}
