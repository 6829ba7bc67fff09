// The free layout on this machine's GL (Mesa's software renderer under Xvfb), 1280 x 800, one
// map of 400 x 250 resident labels with every cell buffered.
// - Grid frame: the map-view benchmark's view of 100 x 60 slots (about 6,000 cells) and its 300
//   strings drawn by the free layout's passes (cells, snap grid), beside a bare pass of that
//   frame's own draw commands (bench_bare_pass.h); target at most 2x.
// - Free frame: every cell's box at a free position (100,000), about 10,000 of them in view, 64
//   cellframes over them and the snap grid, beside the very same cell instances and UI commands
//   handed straight to the GPU layer; target at most 1.5x.
// - Drop: a drag of 100,000 selected items (group built at the press, one collision test, the
//   settle) beside the settle alone of the same targets; target at most 2x.
// Medians of the repetitions and the ratios are printed at the end.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/freelayout_bench --benchmark_repetitions=5
#include "axes/cells.h"
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "shell/g3.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/ui_lib_sokol.h"

#include "bench_gl.h"
#include "bench_medians.h"
#include "grid_scene.h"

#include <benchmark/benchmark.h>
#include <stb/stb_ds.h>

#include <vector>

namespace {

const int W = 1280, H = 800;
enum { ROWS = 400, COLS = 250, FREE_COL0 = 300, FRAMES = 64 };
const char* const WS = "fb000000-0000-4000-8000-000000000001";
const char* const MAP = "fb000000-0000-4000-8000-000000000002";

uint64_t label_hash(int axis, int64_t i) { return (uint64_t)axis << 40 | (uint64_t)(i + 1) * 2654435761u; }

Map* map(void) { return get_current_map(); }

// The map, open in free layout with snapping, its labels resident and its cells buffered.
void map_up(void)
{
    static bool done = false;
    bench_gl_up("freelayout_bench", W, H);
    if (done) return;
    done = true;
    G3Context* ctx = g3_context();
    gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
    gfx_set_empty_cell_color(0xFFD0D0D6u);
    Workspace w = {};
    uuid_set(w.id, WS);
    Map m;
    map_init_new(&m, MAP);
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    uuid_set(ctx->current_workspace_id, WS);
    uuid_set(ctx->current_map_id, MAP);
    ctx->style = map()->style;
    ctx->style.cell_width = ctx->style.cell_height = 25.0f;
    ctx->style.horizontal_padding = ctx->style.vertical_padding = 10.0f;
    ctx->style.snap_to_grid = 1;
    g3_map_set_decoupled(MAP, 1);
    ui_map_decoupled_register_hooks();
    for (int axis = 1; axis <= 2; axis++) {
        LabelSlotEntry* by_slot = nullptr;
        for (int64_t i = 0; i < (axis == 1 ? ROWS : COLS); i++) {
            Label l = {};
            l.hash = label_hash(axis, i);
            l.index = l.original_index = l.db_index = i;
            hmput(by_slot, i, l);
        }
        label_buffer_adopt(label_buffer_of_axis(axis), by_slot);
    }
    ctx->row_label_count = ROWS;
    ctx->col_label_count = COLS;
    for (int64_t r = 0; r < ROWS; r++)
        for (int64_t c = 0; c < COLS; c++) {
            BufferedCell cell = {make_cell_key(r, c), 1, 2};
            hmput(ctx->cells.cells, cell.key, cell);
        }
    ctx->cells.row_lo = ctx->cells.col_lo = 0;
    ctx->cells.row_hi = ROWS;
    ctx->cells.col_hi = COLS;
}

// The view at scale s centred on world (cx, cy), the viewport texture cleared.
void view_at(float s, float cx, float cy)
{
    ui_map_testing_reset();
    ui_map_testing_set_clock([] { return 1.0; });
    ui_map_testing_set_window_size((float)W, (float)H);
    g3_context()->map_ready = 1;
    ui_map_view_apply(map(), UI_MAP_MODE_FREE);
    MapView* v = ui_map_view();
    v->scale = v->target_scale = s;
    v->offset_x = v->target_offset_x = cx;
    v->offset_y = v->target_offset_y = cy;
    ui_map_update_view();
    outline_gaps_set_sizes(ROWS, COLS);
    ui_map_set_viewport_origin(0, 0);
    ui_map_clear_viewport_window(UI_MAP_TEXTURE_SIZE, UI_MAP_TEXTURE_SIZE);
}

// Every cell's box at slot (row, FREE_COL0 + col), and 64 frames of 8 x 6 slots in an 8 x 8
// block over the part in view.
void free_scene(void)
{
    map_up();
    Map* m = map();
    if (arrlen(m->cell_free_positions) == 0) {
        for (int64_t r = 0; r < ROWS; r++)
            for (int64_t c = 0; c < COLS; c++)
                g3_map_set_free_pos_indexed_obj(m, label_hash(1, r), label_hash(2, c), "", (int32_t)(FREE_COL0 + c),
                                                (int32_t)r, 0.0f, 0.0f);
        for (int k = 0; k < FRAMES; k++) {
            char id[37];
            snprintf(id, sizeof id, "fb000000-0000-4000-8000-1000000000%02d", k);
            float x = ((float)(FREE_COL0 + 60 + (k % 8) * 9) - 0.5f) * 35.0f, y = ((float)(170 + (k / 8) * 7) - 0.5f) * 35.0f;
            if (!g3_map_add_cellframe_with_id(m, id, x, y, 8 * 35.0f, 6 * 35.0f)) abort();
        }
    }
    // About 126 x 79 slots in view, all of them free items.
    view_at(0.29f, (float)(FREE_COL0 + 100) * 35.0f, 200.0f * 35.0f);
}

// The map-view benchmark's 100 x 60 grid view, nothing moved.
void grid_scene(void)
{
    map_up();
    g3_map_clear_cell_free_positions(map());
    while (arrlen(map()->cellframes) > 0) g3_map_remove_cellframe(map(), map()->cellframes[0].cellframe_id);
    view(60, 100, 0.35f, 0.0f);
    ui_map_view_apply(map(), UI_MAP_MODE_FREE);
    ui_map_testing_set_window_size((float)W, (float)H);
    ui_map_update_view();
}

void panel_frame(UiContext* ctx, UiPanel* p, void*)
{
    ui_map_decoupled_draw_grid(ctx);
    ui_map_decoupled_draw_cellframes(ctx, p->layer_base + 1, UI_MAP_CELL_LAYER - 1);
}

UiPanel* panel(void)
{
    static UiPanel* p = nullptr;
    if (p) return p;
    p = bench_underlay_panel("bench_free", W, H, panel_frame, UI_MAP_LAYERS);
    return p;
}

void read_back(void)
{
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

// One frame as the window draws the free layout: the cells, the UI frame (snap grid and
// cellframes) and, for the grid view, its strings.
void free_frame(bool ui, bool strings)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    ui_map_push_cells(nullptr);
    if (strings) draw_grid_strings();
    if (ui) {
        panel();
        ui_lib_runtime_begin_frame();
        ui_lib_runtime_end_frame();
        ui_lib_runtime_render();
    }
    gfx_end();
    read_back();
}

// How many cell instances the free layout pushes for the current view.
int64_t pushed_cells(void)
{
    gfx_cells_begin_frame();
    ui_map_push_cells(nullptr);
    return (int64_t)gfx_cells_count();
}

void BM_EmptyFrame(benchmark::State& st)
{
    map_up();
    for (auto _ : st) {
        gfx_new_frame();
        gfx_begin((float)W, (float)H);
        gfx_end();
        read_back();
    }
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

void BM_GridFrameFree(benchmark::State& st)
{
    grid_scene();
    for (auto _ : st) free_frame(true, true);
    st.counters["cells"] = (double)pushed_cells();
}
BENCHMARK(BM_GridFrameFree)->Unit(benchmark::kMillisecond);

// The grid frame's draw commands again, each fragment one texture fetch.
void BM_GridFrameFreeBare(benchmark::State& st)
{
    grid_scene();
    bench_bare_pass_record_next();
    free_frame(true, true);
    for (auto _ : st) bench_bare_pass_draw();
    st.counters["draws"] = (double)bench_bare_pass_draws();
}
BENCHMARK(BM_GridFrameFreeBare)->Unit(benchmark::kMillisecond);

void BM_FreeFrame(benchmark::State& st)
{
    free_scene();
    for (auto _ : st) free_frame(true, false);
    st.counters["cells"] = (double)pushed_cells();
    st.counters["ui_cmds"] = (double)ui_lib_runtime_context()->draw_list.count;
}
BENCHMARK(BM_FreeFrame)->Unit(benchmark::kMillisecond);

// The same cell instances and UI commands as one free frame, handed straight to the GPU layer.
void BM_FreeFrameStraight(benchmark::State& st)
{
    free_scene();
    free_frame(true, false);
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    ui_map_push_cells(nullptr);
    std::vector<GfxCellInstance> cells(gfx_cells_instances(), gfx_cells_instances() + gfx_cells_count());
    gfx_end();
    BenchDrawListCopy copy;
    bench_copy_draw_list(&ui_lib_runtime_context()->draw_list, &copy);
    for (auto _ : st) {
        gfx_new_frame();
        gfx_begin((float)W, (float)H);
        for (const GfxCellInstance& c : cells) gfx_cells_push(c.x, c.y, c.w, c.h, c.colour, (uint8_t)c.flags);
        ui_sokol_submit_draw_list(nullptr, &copy.list, UiRect{0.0f, 0.0f, (float)W, (float)H});
        gfx_end();
        read_back();
    }
    st.counters["cells"] = (double)cells.size();
}
BENCHMARK(BM_FreeFrameStraight)->Unit(benchmark::kMillisecond);

// ---- The drop ---------------------------------------------------------------------------------

enum { DROP = 100000 };

// 100,000 of the free items selected; the drags alternate between two places far apart.
void drop_scene(void)
{
    free_scene();
    if (dm_selection_count() == DROP) return;
    dm_selection_clear();
    const CellFreePos* p = map()->cell_free_positions;
    for (int i = 0; i < DROP; i++) dm_selection_append(p[i].row_hash, p[i].col_hash, "");
    dm_selection_normalize();
}

const float PLACES[2][2] = {{-40000.0f, -40000.0f}, {40000.0f, -40000.0f}};

void BM_Drop100k(benchmark::State& st)
{
    drop_scene();
    const DmSelKey first = dm_selection_items()[0];
    int k = 0;
    for (auto _ : st) {
        ui_map__dm_drag_press(first.row_hash, first.col_hash, "", 0.0f, 0.0f);
        ui_map__dm_drag_move(PLACES[k % 2][0], PLACES[k % 2][1]);
        ui_map__dm_drag_release();
        k++;
    }
    hmfree(map()->cfp_dirty);
}
BENCHMARK(BM_Drop100k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The settle of the same items at the targets the drop computes, alone.
void BM_Settle100k(benchmark::State& st)
{
    drop_scene();
    const DmSelKey* sel = dm_selection_items();
    std::vector<uint64_t> rows(DROP), cols(DROP);
    std::vector<const char*> objs(DROP, "");
    std::vector<float> tx[2], ty[2];
    ui_map__dm_drag_press(sel[0].row_hash, sel[0].col_hash, "", 0.0f, 0.0f);
    for (int j = 0; j < 2; j++) {
        ui_map__dm_drag_move(PLACES[j][0], PLACES[j][1]);
        for (int i = 0; i < DROP; i++) {
            float x, y;
            ui_map__dm_clump_slot((uint32_t)i, &x, &y);
            tx[j].push_back(x);
            ty[j].push_back(y);
        }
    }
    ui_map__dm_drag_cancel();
    for (int i = 0; i < DROP; i++) {
        rows[(size_t)i] = sel[i].row_hash;
        cols[(size_t)i] = sel[i].col_hash;
    }
    int k = 0;
    for (auto _ : st) {
        g3_map_apply_drag_settle_world_obj(map(), rows.data(), cols.data(), objs.data(), tx[k % 2].data(),
                                           ty[k % 2].data(), DROP);
        k++;
    }
    hmfree(map()->cfp_dirty);
}
BENCHMARK(BM_Settle100k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // In registration order: the scenes build on one another.
    bench_init_with_repetitions(argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nmedian empty frame %.2f ms\n", reporter.median("BM_EmptyFrame"));
    const BenchRatio ratios[] = {
        {"free-layout grid frame / its bare pass", "BM_GridFrameFree", "BM_GridFrameFreeBare", "<= 2"},
        {"free frame / the same instances and commands straight", "BM_FreeFrame", "BM_FreeFrameStraight", "<= 1.5"},
        {"drop of 100,000 / the settle alone", "BM_Drop100k", "BM_Settle100k", "<= 2"},
    };
    bench_print_ratios(reporter, ratios, 3, "ms");
    benchmark::Shutdown();
    return 0;
}
