// A note's body open in the editor: one frame of the UI with the body editor, idle (nothing
// typed) and typing (a character typed in the middle of the body, then deleted again in the next
// frame, so the body keeps its length), on a 200 KB body beside the same on a 200-byte body. The
// goal: a long body costs a frame at most 1.5x what a short one does, idle or typing. Bodies
// live in the note store as the program's do.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/note_edit_bench
#include "mapview/piece_chain_store.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

const char* kShortId = "0a1b2c3d-0000-4000-8000-00000000e001";
const char* kLongId = "0a1b2c3d-0000-4000-8000-00000000e002";
const uint32_t kShort = 200, kLong = 200u * 1024u;

struct Body {
    PieceChain* pc = nullptr;
    bool focus = true;  // the caret goes to the middle in the first frame
    int edits = 0;      // refusals and surprises count here
};
Body g_short, g_long;
Body* g_body = nullptr;  // the one the panel shows
const int W = 1280, H = 800;

// Words and line breaks, as a person writes them.
std::string text_of(uint32_t n)
{
    static const char* words[] = {"the", "project", "owner", "moved", "its", "budget", "review", "to", "March",
                                  "because", "milestones", "slipped", "and", "Ada", "said", "so"};
    std::string s;
    for (uint32_t i = 0; s.size() < n; i++) {
        s += words[(i * 7 + i / 5) % 16];
        s += (i % 23 == 22) ? "\n" : " ";
    }
    s.resize(n);
    return s;
}

uint32_t op_length(void* u) { return piece_chain_len(((Body*)u)->pc); }
int op_read(void* u, uint32_t pos, uint32_t len, uint8_t* out) { return piece_chain_read(((Body*)u)->pc, pos, len, out); }
int op_insert(void* u, uint32_t pos, const uint8_t* bytes, uint32_t len)
{
    return piece_chain_insert(((Body*)u)->pc, pos, bytes, len);
}
int op_remove(void* u, uint32_t pos, uint32_t len) { return piece_chain_delete(((Body*)u)->pc, pos, len); }
uint64_t op_version(void* u) { return piece_chain_version(((Body*)u)->pc); }

void panel_frame(UiContext* ctx, UiPanel*, void*)
{
    Body* b = g_body;
    ui_push_id(ctx, "note_body");
    ui_set_cursor_pos(ctx, UiVec2{40.0f, 40.0f});
    if (b->focus) {
        ui_input_text_focus(ctx, "##sn_body", piece_chain_len(b->pc) / 2);
        b->focus = false;
    }
    UiTextBodyOps ops = {op_length, op_read, op_insert, op_remove, b, op_version};
    UiTextBodyEdit edit;
    if (!ui_input_text_multiline_pc_borderless(ctx, &ops, UiVec2{520.0f, 360.0f}, 14.0f, 20.0f, 0, &edit)) b->edits++;
    if (edit.rc != 0) b->edits++;
    ui_pop_id(ctx);
}

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("note_edit_bench", W, H);
    char dir[] = "/tmp/brindlecot-note-edit-bench-XXXXXX";
    if (!mkdtemp(dir) || piece_chain_store_init(dir) != 0) abort();
    Body* bodies[2] = {&g_short, &g_long};
    const char* ids[2] = {kShortId, kLongId};
    const uint32_t sizes[2] = {kShort, kLong};
    for (int i = 0; i < 2; i++) {
        bodies[i]->pc = piece_chain_store_create(ids[i]);
        std::string t = text_of(sizes[i]);
        if (!bodies[i]->pc || piece_chain_load_flat(bodies[i]->pc, (const uint8_t*)t.data(), (uint32_t)t.size()) != 0)
            abort();
    }
    ui_panel_show(bench_panel("note", UiRect{0, 0, 640, 480}, panel_frame));
    done = true;
}

// One frame of the UI library with the panel: what the frame asks of the CPU, the draw list
// built and not handed to the GPU (whose work does not depend on the body's length: the same
// lines are in view).
void frame(void)
{
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
}

void press(SappEventType type, uint32_t ch, int key)
{
    SappEvent ev = {};
    ev.type = type;
    ev.char_code = ch;
    ev.key_code = key;
    ui_lib_runtime_handle_event(&ev);
}

// Frames on `b`: the first ones settle (focus, layout) untimed; then each timed frame is idle or
// types, a typed character being taken out again by the next frame's Backspace.
void run(benchmark::State& state, Body* b, bool typing)
{
    up();
    if (g_body != b) {
        g_body = b;
        b->focus = true;
        for (int i = 0; i < 3; i++) frame();
    }
    uint32_t len = piece_chain_len(b->pc);
    bool typed = false;
    for (auto _ : state) {
        if (typing) {
            if (typed) press(SAPP_EVENTTYPE_KEY_DOWN, 0, SAPP_KEYCODE_BACKSPACE);
            else press(SAPP_EVENTTYPE_CHAR, 'x', 0);
            typed = !typed;
        }
        frame();
    }
    if (typed) {
        press(SAPP_EVENTTYPE_KEY_DOWN, 0, SAPP_KEYCODE_BACKSPACE);
        frame();
    }
    if (piece_chain_len(b->pc) != len || b->edits != 0) state.SkipWithError("the body was not edited as typed");
}

void BM_IdleFrameShortBody(benchmark::State& state) { run(state, &g_short, false); }
void BM_IdleFrameLongBody(benchmark::State& state) { run(state, &g_long, false); }
void BM_TypingFrameShortBody(benchmark::State& state) { run(state, &g_short, true); }
void BM_TypingFrameLongBody(benchmark::State& state) { run(state, &g_long, true); }

BENCHMARK(BM_IdleFrameShortBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFrameLongBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingFrameShortBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingFrameLongBody)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"note editor idle frame: 200 KB body / 200-byte body", "BM_IdleFrameLongBody", "BM_IdleFrameShortBody",
         "<= 1.5"},
        {"note editor typing frame: 200 KB body / 200-byte body", "BM_TypingFrameLongBody", "BM_TypingFrameShortBody",
         "<= 1.5"},
    };
    bench_print_ratios(reporter, ratios, 2, "us");
    benchmark::Shutdown();
    return 0;
}
