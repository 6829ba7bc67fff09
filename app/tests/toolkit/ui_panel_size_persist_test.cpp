// ctest-labels: uikit toolkit db uitext
#include "toolkit/ui_panel_size_persist.h"

#include "queries/db_query_panel_size_prefs.h"
#include "storage/db.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <string>

// Checks that a panel size set by dragging survives into the next start, by opening the real
// databases again and again on one temporary directory. Each ProgramRun loads the stored sizes in
// its constructor, saves changed ones in frame() and closes the databases in its destructor, so
// the braces around a run decide when the next one reads. The query table and the window size are
// global settings made by the fixture, and tests swap the table to make reads fail or return
// damaged numbers. A swap must come before the run that is to see it.
static const UiPanelSizeQueries REAL_QUERIES = {db_panel_size_prefs_get, db_panel_size_prefs_upsert,
                                                db_panel_size_prefs_delete};

// One run of the program: the databases opened on the test's directory, a UI context with a
// resizable "data" panel (declared 200 × 150) and a plain "states" panel, sizes restored.
struct ProgramRun {
    Db* db = nullptr;
    UiHarness ui;
    UiPanel* data = nullptr;
    UiPanel* states = nullptr;

    // Checks with EXPECT, as ASSERT cannot be used in a constructor. The panels are declared
    // before the load, which restores sizes onto the panels of this context.
    explicit ProgramRun(const std::string& dir)
    {
        // Starts at a value other than 0, so a db_create that never sets it fails the check.
        int rc = -99;
        db = db_create(dir.c_str(), &rc);
        EXPECT_EQ(rc, 0);
        ui.init();
        data = ui.panel("data", {100, 100, 200, 150}, UI_PF_RESIZABLE, [](UiContext*, UiPanel*) {});
        states = ui.panel("states", {400, 100, 120, 90}, 0, [](UiContext*, UiPanel*) {});
        ui_panel_show(data);
        ui_panel_show(states);
        ui_panel_sizes_load_in(&ui.ctx, db);
    }
    ~ProgramRun() { db_destroy(db); }

    void frame()
    {
        // The UI frame handles the input first; the save after it then stores a finished resize
        // within the same call.
        ui.frame();
        ui_panel_sizes_save_dirty_in(&ui.ctx, db);
    }
    UiVec2 grip() const
    {
        UiRect g = ui__resize_grip_rect(&ui.ctx, data);
        return UiVec2{g.x + g.w * 0.5f, g.y + g.h * 0.5f};
    }
    // Expects w to hold 0 on entry: a read that succeeds but leaves it at 0 counts as nothing
    // stored.
    bool stored(float* w, float* h) const { return db_panel_size_prefs_get(db, "data", w, h) == 0 && *w > 0; }
};

class PanelSizePersist : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui_panel_size_persist_register(&REAL_QUERIES);
        ui_kit_testing_set_window_size(1280, 800);
    }
    void TearDown() override
    {
        // Both settings outlive the fixture, so a table or window size left here would reach the
        // tests that follow.
        ui_panel_size_persist_register(nullptr);
        ui_kit_testing_set_window_size(0, 0);
    }
    TempDir dir_;
};

TEST_F(PanelSizePersist, DragEndStoresTheSizeTheNextStartRestoresItAndADoublePressForgetsIt)
{
    {
        ProgramRun run(dir_.path());
        UiVec2 g = run.grip();
        run.ui.press(g.x, g.y);
        run.frame();
        // Moves 60 right and 40 down from the pressed point, so 200 × 150 becomes 260 × 190.
        run.ui.mouse(g.x + 60, g.y + 40);
        run.frame();
        float w = 0, h = 0;
        EXPECT_FALSE(run.stored(&w, &h));  // nothing while the grip is held
        run.ui.release();
        run.frame();
        ASSERT_TRUE(run.stored(&w, &h));
        EXPECT_FLOAT_EQ(w, 260.0f);
        EXPECT_FLOAT_EQ(h, 190.0f);
    }
    {
        ProgramRun run(dir_.path());
        EXPECT_FLOAT_EQ(run.data->w, 260.0f);
        EXPECT_FLOAT_EQ(run.data->h, 190.0f);
        EXPECT_FLOAT_EQ(run.data->preferred_size.x, 260.0f);
        EXPECT_FLOAT_EQ(run.states->w, 120.0f);  // no row: the declared size
        EXPECT_FLOAT_EQ(run.states->h, 90.0f);

        // A double press on the grip goes back to the content's size and forgets the row.
        UiVec2 g = run.grip();
        run.ui.press(g.x, g.y);
        run.frame();
        run.ui.release();
        run.frame();
        // Advances the backend clock by a small step, so the second press still counts as part of
        // a double one.
        run.ui.backend.now += 0.1;
        run.ui.press(g.x, g.y);
        run.frame();
        run.ui.release();
        run.frame();
        float w = 0, h = 0;
        EXPECT_FALSE(run.stored(&w, &h));
        EXPECT_EQ(run.data->preferred_size.x, 0.0f);
    }
    {
        // A new run shows that the row is gone from the database itself, not just from the last
        // run's memory.
        ProgramRun run(dir_.path());
        EXPECT_FLOAT_EQ(run.data->w, 200.0f);
        EXPECT_FLOAT_EQ(run.data->h, 150.0f);
    }
}

TEST_F(PanelSizePersist, ARestoredPanelKeepsItsTitleInsideTheWindow)
{
    {
        ProgramRun run(dir_.path());
        // Written straight to the database. No frame runs afterwards, so this run saves nothing
        // over it.
        ASSERT_EQ(db_panel_size_prefs_upsert(run.db, "data", 900, 700), 0);
    }
    ui_kit_testing_set_window_size(640, 480);
    {
        ProgramRun run(dir_.path());
        // The panel was declared at x 100, y 100. A width of 640 fits only at x 0, while y stays,
        // which leaves 480 - 100 = 380 for the height.
        EXPECT_FLOAT_EQ(run.data->w, 640.0f);  // no wider than the window
        EXPECT_FLOAT_EQ(run.data->h, 380.0f);  // and ending at its bottom edge
        EXPECT_FLOAT_EQ(run.data->x, 0.0f);
        EXPECT_FLOAT_EQ(run.data->y, 100.0f);
    }
}

// A read that fails leaves the panel as declared; the other panels are still restored.
static int failing_get(Db* db, const char* name, float* w, float* h)
{
    if (strcmp(name, "data") == 0) return -1;
    return db_panel_size_prefs_get(db, name, w, h);
}

TEST_F(PanelSizePersist, AFailedReadKeepsTheDeclaredSizeAndUnregisteredQueriesDoNothing)
{
    {
        ProgramRun run(dir_.path());
        ASSERT_EQ(db_panel_size_prefs_upsert(run.db, "data", 300, 300), 0);
        ASSERT_EQ(db_panel_size_prefs_upsert(run.db, "states", 333, 222), 0);
    }
    const UiPanelSizeQueries failing = {failing_get, db_panel_size_prefs_upsert, db_panel_size_prefs_delete};
    ui_panel_size_persist_register(&failing);
    {
        ProgramRun run(dir_.path());
        // A row of 300 × 300 exists, so the declared width can only come from the failed read.
        EXPECT_FLOAT_EQ(run.data->w, 200.0f);
        EXPECT_FLOAT_EQ(run.states->w, 333.0f);
    }
    ui_panel_size_persist_register(nullptr);
    {
        ProgramRun run(dir_.path());
        EXPECT_FLOAT_EQ(run.states->w, 120.0f);
        run.data->preferred_size = UiVec2{50, 50};
        // Set by hand to give the save something to write; without queries the stored 300 must
        // survive the 50.
        run.data->size_dirty = 1;
        run.frame();
        float w = 0, h = 0;
        EXPECT_EQ(db_panel_size_prefs_get(run.db, "data", &w, &h), 0);
        EXPECT_EQ(w, 300.0f);
    }
}

// The stored numbers of "data" as a damaged row would read; the other panels read the database.
static float g_stored_w, g_stored_h;
// Returns 0, so the loader sees a successful read and has to judge the numbers itself. They come
// through globals because the callback has no parameter for them.
static int damaged_get(Db* db, const char* name, float* w, float* h)
{
    if (strcmp(name, "data") != 0) return db_panel_size_prefs_get(db, name, w, h);
    *w = g_stored_w;
    *h = g_stored_h;
    return 0;
}

static int count_of(const std::string& hay, const char* needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

TEST_F(PanelSizePersist, DamagedStoredSizesFallBackWithOneWarningAndHugeOnesStayInTheWindow)
{
    struct Case { const char* name; float w, h; float want_w, want_h; int warnings; };
    // One bad side discards both: 300 by infinity gives 200 × 150, not 300 × 150. A finite
    // oversize is cut without a warning, 1e30 to 1280 by 800 - 100 = 700.
    const Case cases[] = {
        {"infinite width", INFINITY, 300, 200, 150, 1},
        {"infinite height", 300, INFINITY, 200, 150, 1},
        {"not a number", NAN, 250, 200, 150, 1},
        {"negative infinity", -INFINITY, -INFINITY, 200, 150, 1},
        {"1e30 is clamped to the window", 1e30f, 1e30f, 1280, 700, 0},  // the panel stands at y 100
        {"smaller than a drag allows", 1, 1, -1, -1, 0},  // -1: the grip's smallest side
    };
    const UiPanelSizeQueries damaged = {damaged_get, db_panel_size_prefs_upsert, db_panel_size_prefs_delete};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stored_w = c.w, g_stored_h = c.h;
        ui_panel_size_persist_register(&damaged);
        // Starts before the run, because the load and its warning happen in the constructor.
        testing::internal::CaptureStderr();
        ProgramRun run(dir_.path());
        std::string err = testing::internal::GetCapturedStderr();
        float m = ui__resize_grip_min_side(&run.ui.ctx);
        EXPECT_FLOAT_EQ(run.data->w, c.want_w < 0 ? m : c.want_w);
        EXPECT_FLOAT_EQ(run.data->h, c.want_h < 0 ? m : c.want_h);
        EXPECT_EQ(count_of(err, "WARN: ui_panel_sizes_load"), c.warnings) << err;
        // The grip lies in the window, where a double press can reset the size.
        UiVec2 g = run.grip();
        EXPECT_TRUE(g.x >= 0 && g.x < 1280 && g.y >= 0 && g.y < 800) << g.x << ", " << g.y;
    }

    // The same through the database: an infinite width as SQLite stores it.
    ui_panel_size_persist_register(&REAL_QUERIES);
    {
        ProgramRun run(dir_.path());
        // The write accepts infinity and returns 0, so it is the load that has to reject it.
        ASSERT_EQ(db_panel_size_prefs_upsert(run.db, "data", INFINITY, 300), 0);
    }
    testing::internal::CaptureStderr();
    ProgramRun run(dir_.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FLOAT_EQ(run.data->w, 200.0f);
    EXPECT_FLOAT_EQ(run.data->h, 150.0f);
    EXPECT_EQ(count_of(err, "WARN: ui_panel_sizes_load"), 1) << err;
}
