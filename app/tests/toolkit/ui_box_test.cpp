// ctest-labels: uikit toolkit
#include "toolkit/ui_box.h"

#include <gtest/gtest.h>
#include <vector>

// Checks the cells ui_box_split lays along one axis and the message it dies with on misuse. Fixed
// cells keep their length, flexible ones share the rest by weight, and each cell spans the rect's
// full other axis. The layouts come from a table, compared cell by cell.
TEST(UiBox, FixedAndFlexibleCellsShareWhatTheFixedOnesAndTheGapsLeave)
{
    struct Case {
        const char* name;
        UiRect rect;
        int axis;
        float gap;
        // A cell's first number is its length, or its weight when the second is 1.
        std::vector<UiBoxCell> cells;
        std::vector<UiRect> want;
    };
    // First case: 100 less two gaps of 10 and the fixed 30 leaves 50, shared 1 to 3 as 12.5 and
    // 37.5. In the second, 20 - 10 - 30 is negative, so the flexible cell gets 0.
    const Case cases[] = {
        {"fixed then weights 1 and 3", {0, 0, 100, 20}, UI_BOX_AXIS_X, 10,
         {{30, 0}, {1, 1}, {3, 1}},
         {{0, 0, 30, 20}, {40, 0, 12.5f, 20}, {62.5f, 0, 37.5f, 20}}},
        {"too small: fixed keeps its length", {0, 0, 20, 5}, UI_BOX_AXIS_X, 10,
         {{30, 0}, {1, 1}},
         {{0, 0, 30, 5}, {40, 0, 0, 5}}},
        {"rows from an offset rect", {5, 10, 50, 100}, UI_BOX_AXIS_Y, 0,
         {{1, 1}, {20, 0}, {1, 1}},
         {{5, 10, 50, 40}, {5, 50, 50, 20}, {5, 70, 50, 40}}},
        {"flexible cells of weight 0 get nothing", {0, 0, 60, 10}, UI_BOX_AXIS_X, 0,
         {{0, 1}, {10, 0}},
         {{0, 0, 0, 10}, {0, 0, 10, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UiRect> out(c.cells.size());
        ui_box_split(c.rect, c.axis, c.gap, c.cells.data(), (int)c.cells.size(), out.data());
        for (size_t i = 0; i < out.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(out[i].x, c.want[i].x);
            EXPECT_FLOAT_EQ(out[i].y, c.want[i].y);
            EXPECT_FLOAT_EQ(out[i].w, c.want[i].w);
            EXPECT_FLOAT_EQ(out[i].h, c.want[i].h);
        }
    }
}

TEST(UiBoxDeath, MisuseStopsWithTheStepThatFoundIt)
{
    UiBoxCell one = {1, 1};
    UiBoxCell neg = {-1, 0};
    UiRect out[65];
    UiBoxCell many[65] = {};
    // Each call breaks a single rule, so the expected message pins down one check.
    EXPECT_DEATH(ui_box_split({0, 0, 10, 10}, 0, 0, &one, 0, out), "ui_box_split: n below one");
    EXPECT_DEATH(ui_box_split({0, 0, 10, 10}, 0, 0, many, 65, out), "ui_box_split: n over cap");
    EXPECT_DEATH(ui_box_split({0, 0, 10, 10}, 0, -1, &one, 1, out), "ui_box_split: negative gap");
    EXPECT_DEATH(ui_box_split({0, 0, 10, 10}, 2, 0, &one, 1, out), "ui__box_axis_len: bad axis");
    EXPECT_DEATH(ui_box_split({0, 0, 10, -1}, 1, 0, &one, 1, out), "ui__box_axis_len: negative height");
    EXPECT_DEATH(ui_box_split({0, 0, 10, 10}, 0, 0, &neg, 1, out), "ui_box_split: negative cell size");
}
