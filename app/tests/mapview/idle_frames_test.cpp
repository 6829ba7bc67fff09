// ctest-labels: mapview window framespeed
// Idle frames on the real window loop (hidden window under Xvfb) with a frame counter: the map
// view's easing asks for frames until it lands, then the loop sleeps and draws only for the
// one-second cap, a wake from another thread (a finished job) and a key; a request refused by a
// full job pool is asked again by the idle loop soon after the pool frees, not at the cap.
#include "mapview/ui_map.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_scale.h"
#include "platform/window/sapp.h"
#include "queries/db_query_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/qel_db_worker.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<double> g_frames;  // seconds since the loop began, one per frame
uint64_t g_start = 0;
std::vector<SappEventType> g_events;
// What the thread driving the test watches: frames drawn, when the last one was, the frames it
// took the zoom to land (0 while it eases), and when the loop is to end.
std::atomic<int> g_frame_count{0};
std::atomic<double> g_last_frame{0.0};
std::atomic<int> g_landed_after{0};
std::atomic<double> g_quit_after{1e9};

double since_start(void) { return (double)(SDL_GetPerformanceCounter() - g_start) / (double)SDL_GetPerformanceFrequency(); }

void idle_init(void)
{
    g_start = SDL_GetPerformanceCounter();
    ui_map_testing_reset();
    ui_map_testing_set_clock(since_start);
    ui_map_view()->target_scale = 2.0f;  // a zoom to ease
}

void idle_frame(void)
{
    double t = since_start();
    g_frames.push_back(t);
    ui_map_update_view();
    if (!g_landed_after && ui_map_view()->scale == 2.0f) g_landed_after = (int)g_frames.size();
    g_last_frame = t;
    g_frame_count++;
    if (t > g_quit_after) sapp_quit();
}

void idle_event(const SappEvent* ev) { g_events.push_back(ev->type); }

// The first frame at or after `t`; -1 when there is none.
int frame_from(double t, const std::vector<double>& frames = g_frames)
{
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i] >= t) return (int)i;
    return -1;
}

// Polls `pred` from the driving thread until it holds, `stop` is set or 30 s pass.
template <typename Pred>
bool wait_for(const std::atomic<bool>& stop, Pred pred)
{
    uint64_t until = SDL_GetTicks64() + 30000;
    while (!stop && !pred() && SDL_GetTicks64() < until) SDL_Delay(5);
    return pred();
}

// Frames come from the cap only when the gap to the frame before reaches the one-second wait;
// a little less than a second tells them apart from anything asked for.
const double CAP_GAP = 0.9;
// How long the loop is left without frames before the test wakes it: well inside the cap.
const double QUIET = 0.25;

// The real loop on a hidden 320 x 200 window, until a frame quits it.
int run_hidden(void (*init)(void), void (*frame)(void), void (*event)(const SappEvent*))
{
    SappDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.init_cb = init;
    desc.frame_cb = frame;
    desc.event_cb = event;
    desc.hidden = true;
    desc.width = 320;
    desc.height = 200;
    return sapp_run(&desc);
}

}  // namespace

// The other thread acts on what the loop did, not at fixed times, so that a slow machine only
// stretches the run: a finished job's wake once the zoom has landed and the loop has been quiet
// a while, a key once the wake's frame is done and the loop is quiet again.
TEST(IdleFrames, AnIdleWindowDrawsOnlyForEventsWakesAndTheCap)
{
    g_frame_count = 0;
    g_landed_after = 0;
    g_quit_after = 1e9;
    std::atomic<bool> stop{false};
    double t_wake = -1.0, t_key = -1.0;
    std::thread other([&] {
        if (!wait_for(stop, [] { return g_landed_after > 0; })) return;
        if (!wait_for(stop, [] { return since_start() > g_last_frame + QUIET; })) return;
        int before = g_frame_count;
        t_wake = since_start();
        sapp_wake();
        if (!wait_for(stop, [&] { return g_frame_count > before; })) return;
        if (!wait_for(stop, [] { return since_start() > g_last_frame + QUIET; })) return;
        before = g_frame_count;
        t_key = since_start();
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_a;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        SDL_PushEvent(&e);
        if (!wait_for(stop, [&] { return g_frame_count > before; })) return;
        g_quit_after = g_last_frame + 2.5;  // time for the cap to draw twice
        // A loop that never draws again would never quit: end it, and the checks below fail.
        wait_for(stop, [] { return since_start() > g_quit_after + 10.0; });
        if (!stop) sapp_request_quit();
    });
    EXPECT_EQ(run_hidden(idle_init, idle_frame, idle_event), 0);
    stop = true;
    other.join();
    EXPECT_EQ(ui_map_view()->scale, 2.0f) << "the zoom eased all the way";
    // Easing: a frame after frame until the zoom lands (some 60 frames), never faster than paced.
    int easing = g_landed_after;
    EXPECT_GE(easing, 40);
    EXPECT_LE(easing, 90);
    for (size_t i = 1; i < g_frames.size(); i++) EXPECT_GE(g_frames[i] - g_frames[i - 1], 0.014) << i;
    ASSERT_GT(t_wake, 0.0) << "the zoom never landed";
    ASSERT_GT(t_key, 0.0) << "the wake drew no frame";
    // The wake and the key each give one frame, sooner than the cap would have.
    int wake_frame = frame_from(t_wake), key_frame = frame_from(t_key);
    ASSERT_GT(wake_frame, 0);
    ASSERT_GT(key_frame, wake_frame);
    EXPECT_LT(g_frames[wake_frame] - g_frames[wake_frame - 1], CAP_GAP) << "the wake gives a frame";
    EXPECT_LT(g_frames[key_frame] - g_frames[key_frame - 1], CAP_GAP) << "the key gives a frame";
    // Every other frame after the landing is the cap's: nothing moves, nothing is drawn.
    int caps_after_key = 0;
    for (int i = easing; i < (int)g_frames.size(); i++) {
        if (i == wake_frame || i == key_frame) continue;
        EXPECT_GE(g_frames[i] - g_frames[i - 1], CAP_GAP) << "frame " << i << " was neither the cap's, the wake's nor the key's";
        caps_after_key += i > key_frame;
    }
    EXPECT_GE(caps_after_key, 2) << "the cap draws an idle window once a second";
    ui_map_testing_reset();
}

namespace {

// A frame that wants a labels job, as a label window does, and asks the pool each frame until
// it gets one; the test holds every record until a few requests were refused, then frees them
// from another thread without a wake (as a record freed off the UI thread does).
std::vector<double> g_pool_frames;
std::vector<DbWorkerLabelsJob*> g_held;
std::atomic<double> g_got_at{-1.0};
const int REFUSED_BEFORE_FREE = 8;

void pool_init(void)
{
    g_start = SDL_GetPerformanceCounter();
    while (DbWorkerLabelsJob* j = db_worker_labels_job_try_new(nullptr)) g_held.push_back(j);
}

void pool_frame(void)
{
    double t = since_start();
    g_pool_frames.push_back(t);
    if (g_got_at < 0.0) {
        if (DbWorkerLabelsJob* j = db_worker_labels_job_try_new(nullptr)) {
            g_got_at = t;
            labels_free_cb(&j->head);
        }
    }
    g_frame_count++;
    if (g_got_at >= 0.0 && t > g_got_at + 1.5) sapp_quit();
}

}  // namespace

TEST(IdleFrames, ARequestRefusedByABusyPoolRunsSoonAfterThePoolFrees)
{
    db_queries_register_worker_jobs();
    db_worker_set_frame_request(sapp_request_frame_in);  // as the shell registers it
    g_start = 0;
    g_frame_count = 0;
    std::atomic<bool> stop{false};
    double t_free = -1.0;
    std::thread other([&] {
        if (!wait_for(stop, [] { return g_frame_count > REFUSED_BEFORE_FREE; })) return;
        t_free = since_start();
        for (DbWorkerLabelsJob* j : g_held) labels_free_cb(&j->head);
        // A request never asked again would keep the loop on the cap forever: end it.
        wait_for(stop, [] { return g_got_at >= 0.0 && since_start() > g_got_at + 10.0; });
        if (!stop) sapp_request_quit();
    });
    EXPECT_EQ(run_hidden(pool_init, pool_frame, nullptr), 0);
    stop = true;
    other.join();
    db_worker_set_frame_request(nullptr);
    ASSERT_EQ(g_held.size(), (size_t)DB_WORKER_LABELS_POOL);
    ASSERT_GT(t_free, 0.0) << "the loop stopped drawing while the pool was busy";
    // Refused: the pool asks for a retry frame every 50 ms, not every frame and not only at the cap.
    int first_free_frame = frame_from(t_free, g_pool_frames);
    ASSERT_GT(first_free_frame, REFUSED_BEFORE_FREE);
    // From the third frame: the window's own first events may bring the second one.
    for (int i = 2; i < first_free_frame; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(g_pool_frames[i] - g_pool_frames[i - 1], 0.04) << "a retry every frame";
        EXPECT_LT(g_pool_frames[i] - g_pool_frames[i - 1], CAP_GAP) << "no retry before the cap";
    }
    ASSERT_GE(g_got_at, t_free) << "the job was taken";
    int got_frame = frame_from(g_got_at, g_pool_frames);
    EXPECT_LE(got_frame - first_free_frame, 1) << "within a retry or two of the pool freeing";
    EXPECT_LT(g_pool_frames[got_frame] - g_pool_frames[got_frame - 1], CAP_GAP) << "long before the cap";
    // Then nothing waits: quiet until the one-second cap.
    ASSERT_LT(got_frame + 1, (int)g_pool_frames.size());
    EXPECT_GE(g_pool_frames[got_frame + 1] - g_pool_frames[got_frame], CAP_GAP);
}

namespace {

// A scene through the GPU layer (cells and a label) whose cell colour the driving thread sets;
// each frame notes the swaps done before it, so frame i was shown iff the count rose by i + 1.
std::atomic<uint32_t> g_scene_colour{0xFF3080C0u};
std::atomic<bool> g_scene_quit{false};
std::vector<uint64_t> g_presents_before;
std::vector<uint32_t> g_scene_colours;

void scene_init(void)
{
    char dir[] = "/tmp/brindlecot-idle-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    ui_scale_init(dir);  // no scale file: scale 1
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    gfx_set_default_cell_colors(0xFFF0F0F0u, 0xFFFFFFFFu);
}

void scene_frame(void)
{
    g_presents_before.push_back(sapp_present_count());
    uint32_t colour = g_scene_colour;
    g_scene_colours.push_back(colour);
    gfx_new_frame();
    gfx_begin(sapp_widthf(), sapp_heightf());
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 20; c++) gfx_cells_push(c * 12.0f, r * 12.0f, 10.0f, 10.0f, colour, 1);
    gfx_draw_text("Idle", 4, 20.0f, 150.0f, 14.0f, 0, 0xFF000000u, false, false, false, 0.0f, false);
    gfx_end();
    g_frame_count++;
    g_last_frame = since_start();
    if (g_scene_quit) sapp_quit();
}

}  // namespace

// A wake, or the one-second cap, that finds the frame queuing exactly what the window shows
// draws nothing: the frame runs (its polling is done) but nothing is drawn or swapped. A frame
// that changed anything is drawn.
TEST(IdleFrames, AFrameThatQueuesWhatTheWindowShowsIsNotDrawnAgain)
{
    g_start = SDL_GetPerformanceCounter();
    g_frame_count = 0;
    std::atomic<bool> stop{false};
    // The first frame after each of the driving thread's steps: a plain wake, a wake after the
    // cells changed colour, a plain wake again.
    int step_frame[3] = {-1, -1, -1};
    std::thread other([&] {
        auto quiet_then = [&](int step, auto act) {
            if (!wait_for(stop, [] { return g_frame_count > 0 && since_start() > g_last_frame + QUIET; })) return false;
            int before = g_frame_count;
            act();
            if (step >= 0) step_frame[step] = before;
            sapp_wake();
            return wait_for(stop, [&] { return g_frame_count > before; });
        };
        bool ok = quiet_then(0, [] {}) && quiet_then(1, [] { g_scene_colour = 0xFF20A040u; }) &&
                  quiet_then(2, [] {}) && quiet_then(-1, [] { g_scene_quit = true; });
        if (!ok && !stop) sapp_request_quit();
    });
    EXPECT_EQ(run_hidden(scene_init, scene_frame, nullptr), 0);
    stop = true;
    other.join();
    auto presented = [](int i) {
        return i >= 0 && i + 1 < (int)g_presents_before.size() && g_presents_before[i + 1] > g_presents_before[i];
    };
    ASSERT_GE(step_frame[2], 0) << "the loop did not run every step";
    EXPECT_TRUE(presented(0)) << "the first frame is shown";
    EXPECT_FALSE(presented(step_frame[0])) << "a wake that changed nothing drew a frame";
    EXPECT_TRUE(presented(step_frame[1])) << "the cells' new colour was not drawn";
    EXPECT_FALSE(presented(step_frame[2])) << "a wake that changed nothing drew a frame";
    // Once settled, nothing but the colour change is drawn: the cap's frames are not either.
    for (int i = step_frame[0]; i + 1 < (int)g_presents_before.size(); i++)
        if (i != step_frame[1]) EXPECT_FALSE(presented(i)) << "frame " << i;
}
