// ctest-labels: gpu toolkit
#include "support/temp_dir.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace {

// The cases show tiers from 1 to 2 in steps of 0.25, with values outside pulled to the nearer end.
// Midpoints such as 1.125 are exact in binary, so they are true ties and go to the lower tier;
// 1.63 lies just above the midpoint 1.625 and goes up to 1.75.
TEST(UiScale, SnapsToTheNearestTierAndTiesGoDown)
{
    struct Case {
        float value, want;
    };
    const Case cases[] = {
        {1.3f, 1.25f}, {1.125f, 1.0f}, {1.875f, 1.75f}, {1.375f, 1.25f}, {0.5f, 1.0f},
        {3.0f, 2.0f},  {1.5f, 1.5f},   {1.6f, 1.5f},    {1.63f, 1.75f},  {0.01f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(snap_to_tier(c.value), c.want);
    }
}

TEST(UiScale, TheOverrideFileCountsOnlyWithANumberInRange)
{
    struct Case {
        const char* name;
        const char* content;  // NULL: no file
        bool used;
        float value;
    };
    // The 63 blanks use up the whole read, so the digit after them goes unseen. The string must
    // outlive the cases, which keep a pointer into it.
    const std::string far_number = std::string(63, ' ') + "2";
    const Case cases[] = {
        {"plain number", "1.3", true, 1.3f},
        {"blanks and trailing words", "  1.5 because my eyes", true, 1.5f},
        {"lowest allowed", "0.25", true, 0.25f},
        {"highest allowed", "8", true, 8.0f},
        {"above the range", "9", false, 0},
        {"below the range", "0.2", false, 0},
        {"letters only", "large", false, 0},
        {"empty file", "", false, 0},
        {"no file", nullptr, false, 0},
        {"number past the 63 bytes read", far_number.c_str(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no file from the case before is found.
        TempDir dir;
        if (c.content) write_file(dir.file("ui_scale.txt"), c.content);
        float value = -1.0f;
        EXPECT_EQ(ui_scale_read_override(dir.path().c_str(), &value), c.used);
        if (c.used) {
            EXPECT_FLOAT_EQ(value, c.value);
        }
    }
}

// ui_scale_init runs once per process, so each case runs in a child of its own.
void init_and_report(const char* content)
{
    TempDir dir;
    if (content) write_file(dir.file("ui_scale.txt"), content);
    // The scale has to be set first, since the layout metrics depend on it.
    ui_scale_init(dir.path().c_str());
    ui_layout_init();
    // EXPECT_EXIT matches its pattern against stderr and needs the process to end, hence this
    // stream and the exit after it.
    fprintf(stderr, "scale=%.2f pad=%d gap=%d zero=%d icon=%d font=%.1f\n", ui_scale_get(), g_ui.pad, g_ui.gap,
            g_ui.reserved, g_ui.icon_size, g_ui.font_md);
    exit(0);
}

TEST(UiScale, InitPicksTheFileOrTheWindowScaleAndDerivesTheMetrics)
{
    // 1.3 snaps to 1.25 before the metrics are derived, so an icon of 14 at scale 1 becomes 17
    // (17.5 cut down).
    EXPECT_EXIT(init_and_report("1.3"), testing::ExitedWithCode(0),
                "scale=1.25 pad=7 gap=7 zero=0 icon=17 font=11.0");
    EXPECT_EXIT(init_and_report("2"), testing::ExitedWithCode(0), "scale=2.00 pad=11 gap=11 zero=0 icon=28 font=11.0");
    // Without a window the window layer reports a DPI scale of 1.
    EXPECT_EXIT(init_and_report("9"), testing::ExitedWithCode(0), "scale=1.00 pad=6 gap=6 zero=0 icon=14 font=11.0");
    EXPECT_EXIT(init_and_report(nullptr), testing::ExitedWithCode(0), "scale=1.00");
}

TEST(UiScaleDeathTest, MisuseIsFatal)
{
    // Holds because this process never initialises the scale itself; the init calls all run in
    // child processes.
    EXPECT_DEATH(ui_scale_get(), "ui_scale_get: ui_scale_init not called");
    EXPECT_DEATH(ui_scale_init(nullptr), "ui_scale_init: data_dir NULL");
    EXPECT_DEATH(snap_to_tier(0.0f), "snap_to_tier: non-positive input");
    EXPECT_DEATH(
        {
            TempDir dir;
            ui_scale_init(dir.path().c_str());
            ui_scale_init(dir.path().c_str());
        },
        "ui_scale_init: already initialised");
    const std::string long_dir(1100, 'd');
    EXPECT_DEATH(ui_scale_init(long_dir.c_str()), "override_path: path truncated");
}

}  // namespace
