// ctest-labels: mapview window
// Idle frames on the real window loop (hidden window under Xvfb) with a frame counter: the map
// view's easing asks for frames until it lands, then the loop sleeps and draws only for the
// one-second cap, a wake from another thread (a finished job) and a key; a request refused by a
// full job pool is asked again by the idle loop soon after the pool frees, not at the cap.
#include "mapview/ui_map.h"
#include "platform/window/sapp.h"
#include "queries/db_query_cells.h"
#include "storage/db_worker_labels.h"
#include "storage/qel_db_worker.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<double> g_frames;  // seconds since the loop began, one per frame
uint64_t g_start = 0;
std::vector<SappEventType> g_events;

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
    if (t > 3.3) sapp_quit();
}

void idle_event(const SappEvent* ev) { g_events.push_back(ev->type); }

int count_between(double a, double b, const std::vector<double>& frames = g_frames)
{
    int n = 0;
    for (double t : frames) n += t >= a && t < b;
    return n;
}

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

TEST(IdleFrames, AnIdleWindowDrawsOnlyForEventsWakesAndTheCap)
{
    std::atomic<bool> stop{false};
    // Another thread: a finished job's wake at 1.5 s, a key at 2.2 s.
    std::thread other([&] {
        while (!stop && (g_start == 0 || since_start() < 1.5)) SDL_Delay(5);
        sapp_wake();
        while (!stop && since_start() < 2.2) SDL_Delay(5);
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_a;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        SDL_PushEvent(&e);
    });
    EXPECT_EQ(run_hidden(idle_init, idle_frame, idle_event), 0);
    stop = true;
    other.join();
    EXPECT_EQ(ui_map_view()->scale, 2.0f) << "the zoom eased all the way";
    // Easing: frames at about 60 a second until the zoom lands (some 60 frames), never faster.
    int easing = count_between(0.0, 1.4);
    EXPECT_GE(easing, 40);
    EXPECT_LE(easing, 90);
    for (size_t i = 1; i < g_frames.size(); i++) EXPECT_GE(g_frames[i] - g_frames[i - 1], 0.014) << i;
    // Then quiet, but for the wake, the key and the one-second cap.
    EXPECT_EQ(count_between(1.45, 1.49), 0) << "nothing moves: no frames";
    EXPECT_EQ(count_between(1.5, 1.6), 1) << "the wake gives one frame";
    EXPECT_EQ(count_between(2.2, 2.3), 1) << "the key gives one frame";
    int quiet = count_between(1.4, 3.6);
    EXPECT_GE(quiet, 3);
    EXPECT_LE(quiet, 6) << "wake, key and at most the cap's frames";
    ui_map_testing_reset();
}

namespace {

// A frame that wants a labels job, as a label window does, and asks the pool each frame until
// it gets one; the test holds every record until 0.5 s, then frees them from another thread
// without a wake (as a record freed off the UI thread does).
std::vector<double> g_pool_frames;
std::vector<DbWorkerLabelsJob*> g_held;
double g_got_at = -1.0;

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
    if (t > 2.0) sapp_quit();
}

}  // namespace

TEST(IdleFrames, ARequestRefusedByABusyPoolRunsSoonAfterThePoolFrees)
{
    db_queries_register_worker_jobs();
    db_worker_set_frame_request(sapp_request_frame_in);  // as the shell registers it
    g_start = 0;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop && (g_start == 0 || since_start() < 0.5)) SDL_Delay(2);
        for (DbWorkerLabelsJob* j : g_held) labels_free_cb(&j->head);
    });
    EXPECT_EQ(run_hidden(pool_init, pool_frame, nullptr), 0);
    stop = true;
    other.join();
    db_worker_set_frame_request(nullptr);
    ASSERT_EQ(g_held.size(), (size_t)DB_WORKER_LABELS_POOL);
    // Refused: the pool asks for a retry frame every 50 ms, not every frame and not only at the cap.
    int refused = count_between(0.05, 0.45, g_pool_frames);
    EXPECT_GE(refused, 4);
    EXPECT_LE(refused, 12);
    ASSERT_GE(g_got_at, 0.5) << "the job was taken";
    EXPECT_LT(g_got_at, 0.75) << "within a retry or two of the pool freeing, long before the cap";
    // Then nothing waits: quiet until the one-second cap.
    EXPECT_EQ(count_between(g_got_at + 0.01, g_got_at + 0.9, g_pool_frames), 0);
}
