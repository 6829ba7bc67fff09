// The map view's per-frame work on this machine's GL (Mesa's software renderer under Xvfb):
// pushing a full 512 x 512 viewport texture beside the same instances sent straight to the cell
// renderer, the grid hit test on 10^6 x 10^6 slots beside two plain std::upper_bound searches,
// and a drawn 1280 x 800 frame of a 100 x 60 grid with its 300 strings beside the empty frame
// and beside its bare pass (its draw commands again through bench_bare_pass.h, one texture fetch
// a fragment), with the text drawn as the program draws it (small glyphs from the
// coverage cache) and with every glyph's coverage computed again each frame;
// the same frame with 64 sticky notes of 4 KiB bodies drawn by the note overlay beside a bare
// pass of its own draw commands (bench_bare_pass.h; target at most 2x), and the notes alone
// beside the very same UI commands handed straight to the GPU layer.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/mapview_bench
#include "mapview/note_overlay.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_note_overlay.h"
#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_lib_sokol.h"
#include "toolkit/ui_scale.h"

#include "bench_gl.h"
#include "bench_medians.h"
#include "grid_scene.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const int W = 1280, H = 800;

void up(void) { bench_gl_up("mapview_bench", W, H); }

void BM_Push512(benchmark::State& st)
{
    up();
    view(512, 512, 0.25f, 512.0f * 35.0f * 0.25f);
    for (auto _ : st) {
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        benchmark::DoNotOptimize(gfx_cells_count());
    }
    st.counters["cells"] = (double)gfx_cells_count();
}
BENCHMARK(BM_Push512);

void BM_PushStraight(benchmark::State& st)
{
    up();
    view(512, 512, 0.25f, 512.0f * 35.0f * 0.25f);
    gfx_cells_begin_frame();
    ui_map_push_cells(nullptr);
    std::vector<GfxCellInstance> same(gfx_cells_instances(), gfx_cells_instances() + gfx_cells_count());
    for (auto _ : st) {
        gfx_cells_begin_frame();
        for (const GfxCellInstance& c : same) gfx_cells_push(c.x, c.y, c.w, c.h, c.colour, (uint8_t)c.flags);
        benchmark::DoNotOptimize(gfx_cells_count());
    }
}
BENCHMARK(BM_PushStraight);

void BM_HitTest(benchmark::State& st)
{
    view(1000000, 1000000, 1.0f, 800.0f);
    MapView* v = ui_map_view();
    uint32_t x = 12345;
    for (auto _ : st) {
        x = x * 1664525u + 1013904223u;
        v->mouse_world_x = (float)(x % 35000000u);
        v->mouse_world_y = (float)((x >> 7) % 35000000u);
        MapAxisState s = ui_map__axis_state();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_HitTest);

void BM_TwoUpperBounds(benchmark::State& st)
{
    static std::vector<float> edges;
    if (edges.empty()) {
        edges.resize(1000000);
        for (size_t i = 0; i < edges.size(); i++) edges[i] = (float)i * 35.0f - 16.5f;
    }
    uint32_t x = 12345;
    for (auto _ : st) {
        x = x * 1664525u + 1013904223u;
        float px = (float)(x % 35000000u), py = (float)((x >> 7) % 35000000u);
        auto a = std::upper_bound(edges.begin(), edges.end(), px);
        auto b = std::upper_bound(edges.begin(), edges.end(), py);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_TwoUpperBounds);

enum { DRAW_CELLS = 1, DRAW_STRINGS = 2 };

void frame(int parts)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    if (parts & DRAW_CELLS) ui_map_push_cells(nullptr);
    if (parts & DRAW_STRINGS) draw_grid_strings();
    gfx_end();
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

void BM_EmptyFrame(benchmark::State& st)
{
    up();
    for (auto _ : st) frame(0);
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

// A 100 x 60 grid drawn: its 6,000 cells and 300 strings (labels and cell texts); the two
// parts alone show which one the frame's time goes to. `mode` says how the glyph quads are
// drawn; a few frames first fill the coverage cache, as the window's first frames do.
void grid_frames_ready(int parts, HbgpuDrawMode mode = HBGPU_DRAW_CACHED)
{
    up();
    view(60, 100, 0.35f, 0.0f);
    ui_map_testing_set_window_size((float)W, (float)H);
    ui_map_update_view();
    gfx_text_hbgpu_set_draw_mode(&gfx_text_get()->hbgpu, mode);
    for (int i = 0; i < 3; i++) frame(parts);
}

void grid_frames(benchmark::State& st, int parts, HbgpuDrawMode mode = HBGPU_DRAW_CACHED)
{
    grid_frames_ready(parts, mode);
    GfxTextHbgpu* text = &gfx_text_get()->hbgpu;
    for (auto _ : st) frame(parts);
    gfx_text_hbgpu_set_draw_mode(text, HBGPU_DRAW_CACHED);
    const GridStrings& g = grid_strings();
    st.counters["cells"] = (parts & DRAW_CELLS) ? (double)gfx_cells_count() : 0.0;
    st.counters["strings"] = (parts & DRAW_STRINGS) ? (double)(g.rows.size() + g.cols.size() + g.cells.size()) : 0.0;
}

void BM_GridFrame(benchmark::State& st) { grid_frames(st, DRAW_CELLS | DRAW_STRINGS); }
BENCHMARK(BM_GridFrame)->Unit(benchmark::kMillisecond);
void BM_GridFrameAnalytic(benchmark::State& st) { grid_frames(st, DRAW_CELLS | DRAW_STRINGS, HBGPU_DRAW_ANALYTIC); }
BENCHMARK(BM_GridFrameAnalytic)->Unit(benchmark::kMillisecond);
// The grid frame's draw commands as the program sends them once the cache is filled, again, each
// fragment one texture fetch.
void BM_GridFrameBare(benchmark::State& st)
{
    grid_frames_ready(DRAW_CELLS | DRAW_STRINGS);
    bench_bare_pass_record_next();
    frame(DRAW_CELLS | DRAW_STRINGS);
    for (auto _ : st) bench_bare_pass_draw();
    st.counters["draws"] = (double)bench_bare_pass_draws();
}
BENCHMARK(BM_GridFrameBare)->Unit(benchmark::kMillisecond);
void BM_GridCellsOnly(benchmark::State& st) { grid_frames(st, DRAW_CELLS); }
BENCHMARK(BM_GridCellsOnly)->Unit(benchmark::kMillisecond);
void BM_GridStringsOnly(benchmark::State& st) { grid_frames(st, DRAW_STRINGS); }
BENCHMARK(BM_GridStringsOnly)->Unit(benchmark::kMillisecond);

// ---- Notes over the grid ------------------------------------------------------------------

const int NOTES = 64;
const uint32_t NOTE_BODY_BYTES = 4096;

struct BenchNotes {
    Note notes[NOTES_PER_SURFACE_MAX];
    uint32_t count = 0;
    NoteOverlaySurface surface = {};
    UiPanel* panel = nullptr;
    bool shown = false;
};

BenchNotes& bench_notes(void)
{
    static BenchNotes b;
    return b;
}

void notes_frame_cb(UiContext* ctx, UiPanel* p, void*)
{
    BenchNotes& b = bench_notes();
    if (!b.shown) return;
    NoteOverlaySurface s = b.surface;
    s.base_layer = (int32_t)p->layer_base + 2;
    s.layer_span = UI_MAP_LAYERS - 2;
    note_overlay_draw(ctx, &s);
}

// 64 notes in an 8 x 8 block over the grid's view, each with 4 KiB of words in its body file.
void notes_up(void)
{
    BenchNotes& b = bench_notes();
    if (b.panel) return;
    char dir[] = "/tmp/brindlecot-bench-notes-XXXXXX";
    if (!mkdtemp(dir) || piece_chain_store_init(dir) != 0) abort();
    b.surface.ref = NoteSurfaceRef{b.notes, &b.count, NOTES_PER_SURFACE_MAX, {}, NOTE_SURFACE_MAP_GRID, nullptr};
    b.surface.view.kind = NOTE_SURFACE_MAP_GRID;
    b.surface.view.world_to_screen = [](void*, float x, float y, float* sx, float* sy) { ui_map_world_to_screen(x, y, sx, sy); };
    b.surface.view.screen_to_world = [](void*, float x, float y, float* wx, float* wy) { ui_map_screen_to_world(x, y, wx, wy); };
    b.surface.view.scale = [](void*) { return ui_map_view_scale(); };
    std::string body;
    for (int w = 0; body.size() < NOTE_BODY_BYTES; w++) body += (w % 9 == 8) ? "planning\n" : "review ";
    body.resize(NOTE_BODY_BYTES);
    for (int i = 0; i < NOTES; i++) {
        char id[37];
        snprintf(id, sizeof id, "be4c0000-0000-4000-8000-%012d", i);
        // 8 x 8 notes of the size a new note has, 120 x 90 world units, across the 100 x 60
        // grid's 3,500 x 2,100, each overlapping its right-hand neighbour.
        Note* n = note_add(&b.surface.ref, id, (float)(i % 8) * 100.0f + 1000.0f, (float)(i / 8) * 140.0f + 400.0f,
                           (float)NOTE_NEW_W, (float)NOTE_NEW_H);
        if (!n) abort();
        PieceChain* pc = piece_chain_store_acquire(id);
        if (!pc || piece_chain_load_flat(pc, (const uint8_t*)body.data(), NOTE_BODY_BYTES) != PIECE_CHAIN_OK) abort();
        piece_chain_store_release(id);
    }
    b.panel = bench_underlay_panel("bench_notes", W, H, notes_frame_cb, UI_MAP_LAYERS);
}

enum { DRAW_NOTES = 4 };

// The grid frame with the UI runtime's frame in it, as the window draws the canvas over the map.
void ui_frame(int parts)
{
    bench_notes().shown = (parts & DRAW_NOTES) != 0;
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    if (parts & DRAW_CELLS) ui_map_push_cells(nullptr);
    if (parts & DRAW_STRINGS) draw_grid_strings();
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
    gfx_end();
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

void notes_view(void)
{
    up();
    view(60, 100, 0.35f, 0.0f);
    ui_map_testing_set_window_size((float)W, (float)H);
    ui_map_update_view();
    notes_up();
}

void BM_GridFrameNotes(benchmark::State& st)
{
    notes_view();
    for (auto _ : st) ui_frame(DRAW_CELLS | DRAW_STRINGS | DRAW_NOTES);
    st.counters["notes"] = NOTES;
    st.counters["ui_cmds"] = (double)ui_lib_runtime_context()->draw_list.count;
}
BENCHMARK(BM_GridFrameNotes)->Unit(benchmark::kMillisecond);

// The notes frame's draw commands again, each fragment one texture fetch.
void BM_GridFrameNotesBare(benchmark::State& st)
{
    notes_view();
    bench_bare_pass_record_next();
    ui_frame(DRAW_CELLS | DRAW_STRINGS | DRAW_NOTES);
    for (auto _ : st) bench_bare_pass_draw();
    st.counters["draws"] = (double)bench_bare_pass_draws();
}
BENCHMARK(BM_GridFrameNotesBare)->Unit(benchmark::kMillisecond);

void BM_NotesOnly(benchmark::State& st)
{
    notes_view();
    for (auto _ : st) ui_frame(DRAW_NOTES);
}
BENCHMARK(BM_NotesOnly)->Unit(benchmark::kMillisecond);

// The UI commands of one notes frame, copied with their strings, then handed straight to the
// GPU layer's UI backend each frame: what drawing the notes costs without the overlay.
void BM_NotesStraight(benchmark::State& st)
{
    notes_view();
    ui_frame(DRAW_NOTES);
    BenchDrawListCopy copy;
    bench_copy_draw_list(&ui_lib_runtime_context()->draw_list, &copy);
    for (auto _ : st) {
        gfx_new_frame();
        gfx_begin((float)W, (float)H);
        ui_sokol_submit_draw_list(nullptr, &copy.list, UiRect{0.0f, 0.0f, (float)W, (float)H});
        gfx_end();
        uint8_t px[4];
        sglue_offscreen_read_pixel(0, 0, px);
        benchmark::DoNotOptimize(px);
    }
    st.counters["ui_cmds"] = (double)copy.list.count;
}
BENCHMARK(BM_NotesStraight)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"grid frame with 300 strings / its bare pass", "BM_GridFrame", "BM_GridFrameBare", "<= 2"},
        {"grid frame, coverage computed every frame / bare pass", "BM_GridFrameAnalytic", "BM_GridFrameBare",
         "none, for comparison"},
        {"grid frame with 64 notes / its bare pass", "BM_GridFrameNotes", "BM_GridFrameNotesBare", "<= 2"},
    };
    bench_print_ratios(reporter, ratios, (int)(sizeof ratios / sizeof ratios[0]), "ms");
    benchmark::Shutdown();
    return 0;
}
