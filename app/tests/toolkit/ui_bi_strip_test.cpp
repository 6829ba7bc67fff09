// ctest-labels: uikit toolkit
#include "toolkit/ui_bi_strip.h"

#include <gtest/gtest.h>

// The strip reads zero height with nothing opened, and closing it changes nothing.
TEST(UiBiStrip, TheClosedStripTakesNoHeightFromTheCanvas)
{
    EXPECT_EQ(ui_bi_strip_height_px(), 0.0f);
    ui_bi_strip_close();
    EXPECT_EQ(ui_bi_strip_height_px(), 0.0f);
}
