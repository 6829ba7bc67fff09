// ctest-labels: uikit toolkit
#include "toolkit/ui_reorder.h"

#include <gtest/gtest.h>
#include <string>

// Exercises list reordering in two halves: moving an element inside an array, and following a drag
// from press to drop slot. A UiReorder goes from idle to pressed, becomes active once the mouse
// has moved far enough, and returns to idle on reset. The drag only yields a slot number; moving
// the rows is a separate call.
TEST(UiReorderMove, MovesOneElementAndShiftsTheOnesBetween)
{
    struct Case {
        const char* name;
        int from, to;
        const char* want;
    };
    const Case cases[] = {
        {"down", 0, 2, "BCAD"},
        {"up", 3, 1, "ADBC"},
        {"to itself", 2, 2, "ABCD"},
        {"last to first", 3, 0, "DABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, as the move works in place. In "down", A leaves index 0, B and C
        // step up, and A lands at index 2.
        char rows[] = "ABCD";
        ui_reorder_move(rows, 1, 4, c.from, c.to);
        EXPECT_STREQ(rows, c.want);
    }
    // Elements wider than a byte move whole.
    struct Row {
        int id;
        // With a 4-byte int the row takes 64 bytes, which is accepted; the death test below shows
        // 65 being refused.
        char name[60];
    };
    Row rows[3] = {{1, "one"}, {2, "two"}, {3, "three"}};
    ui_reorder_move(rows, (int)sizeof(Row), 3, 2, 0);
    EXPECT_EQ(rows[0].id, 3);
    EXPECT_STREQ(rows[0].name, "three");
    EXPECT_EQ(rows[2].id, 2);
}

// Rows 20 px high, 28 px apart, from y = 100.
static bool drag_to(UiReorder* r, float y, int count = 5) { return ui_reorder_update(r, 10, y, count, 100, 28, 20); }

TEST(UiReorderDrag, StartsOnlyPastFourPixelsAndPicksTheSlotNearestTheMouse)
{
    UiReorder r = UI_REORDER_IDLE;
    EXPECT_TRUE(ui_reorder_idle(&r));
    EXPECT_FALSE(drag_to(&r, 500));  // nothing pressed

    // Row 2 has its top at 100 + 2 × 28 = 156 and is pressed at y 160, which makes the grab offset
    // 4.
    ui_reorder_press(&r, 2, 156, 10, 160);
    EXPECT_FALSE(ui_reorder_idle(&r));
    EXPECT_FALSE(drag_to(&r, 164));  // 4 px: still a click
    EXPECT_FALSE(ui_reorder_active(&r));
    EXPECT_TRUE(drag_to(&r, 165));
    EXPECT_TRUE(ui_reorder_active(&r));
    EXPECT_EQ(r.dragged_row, 2);
    EXPECT_FLOAT_EQ(r.grab_offset, 4.0f);
    EXPECT_EQ(r.drop_slot, 2);

    // Over slot 0: rows 0 and 1 step down, 3 and 4 stay.
    EXPECT_TRUE(drag_to(&r, 105));
    EXPECT_EQ(r.drop_slot, 0);
    EXPECT_EQ(ui_reorder_visual_slot(&r, 0), 1);
    EXPECT_EQ(ui_reorder_visual_slot(&r, 1), 2);
    EXPECT_EQ(ui_reorder_visual_slot(&r, 3), 3);
    EXPECT_EQ(ui_reorder_visual_slot(&r, 4), 4);

    // Far above and far below stay within the list.
    EXPECT_TRUE(drag_to(&r, -300));
    EXPECT_EQ(r.drop_slot, 0);
    EXPECT_TRUE(drag_to(&r, 9000));
    EXPECT_EQ(r.drop_slot, 4);
    // Slot centres are at 110 + 28k: the boundary between 1 and 2 lies at 152.
    EXPECT_TRUE(drag_to(&r, 151.9f));
    EXPECT_EQ(r.drop_slot, 1);
    EXPECT_TRUE(drag_to(&r, 152.1f));
    EXPECT_EQ(r.drop_slot, 2);

    ui_reorder_reset(&r);
    EXPECT_TRUE(ui_reorder_idle(&r));
}

TEST(UiReorderDeath, MisuseStopsWithItsMessage)
{
    char rows[80] = {};
    EXPECT_DEATH(ui_reorder_move(rows, 65, 1, 0, 0), "ui_reorder_move: element too large");
    EXPECT_DEATH(ui_reorder_move(rows, 0, 1, 0, 0), "ui_reorder_move: zero element size");
    EXPECT_DEATH(ui_reorder_move(rows, 1, 4, 4, 0), "ui_reorder_move: bad from");
    EXPECT_DEATH(ui_reorder_move(rows, 1, 4, 0, -1), "ui_reorder_move: bad to");
    EXPECT_DEATH(ui_reorder_move(nullptr, 1, 4, 0, 1), "ui_reorder_move: rows is NULL");

    UiReorder r = UI_REORDER_IDLE;
    EXPECT_DEATH(ui_reorder_visual_slot(&r, 0), "ui_reorder_visual_slot: not dragging");
    ui_reorder_press(&r, 0, 100, 10, 105);
    // EXPECT_DEATH runs its statement in a child process, so here r is still merely pressed for
    // the drag that follows.
    EXPECT_DEATH(drag_to(&r, 300, 0), "ui_reorder_update: drop slot underflow");
    ASSERT_TRUE(drag_to(&r, 200));
    EXPECT_DEATH(ui_reorder_press(&r, 1, 0, 0, 0), "ui_reorder_press: press while already dragging");
    // Row 0 is the dragged row itself; only the others have a slot to step to.
    EXPECT_DEATH(ui_reorder_visual_slot(&r, 0), "ui_reorder_visual_slot: origin asked");
    UiReorder armed = UI_REORDER_IDLE;
    // Breaks by hand the rule that an idle state has no drop slot.
    armed.drop_slot = 1;
    EXPECT_DEATH(ui_reorder_idle(&armed), "ui_reorder_idle: idle but drop slot armed");
}
