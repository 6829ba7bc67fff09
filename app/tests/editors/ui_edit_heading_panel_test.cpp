// ctest-labels: stylepanels headings
// The edit-heading panel over a real open map (real outline, real heading edits): colour 0 taking
// the label colour, names applied while free (case-only and empty ones too) and the warning for
// a taken one, the level's bounds, the picker's reports reaching the heading, retargeting, and
// closing when a peer deletes the heading. On a map in a window with the pointer driven over it:
// a click on another heading retargets the open panel, and Escape closes the picker, then it.
#include "editors/ui_edit_heading_panel.h"

#include "axes/headings.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_context_panel.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/input.h"
#include "support/hover_map_fixture.h"
#include "support/open_map_fixture.h"
#include "support/panel_shape_harness.h"

#include <string.h>

#include <string>
#include <gtest/gtest.h>

namespace {

const char* kTaken = "Another heading on this axis already uses that name — pick a different one.";

class EditHeading : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        open();
        p.init();
        ui_edit_heading_panel_init(&p.h.ctx);
        ASSERT_TRUE(heading_insert_at(1, 0, "Fruit"));
        ASSERT_TRUE(heading_insert_at(1, 4, "Veg"));
        uuid_set(fruit, heading_named("Fruit")->id);
        uuid_set(veg, heading_named("Veg")->id);
        ctx->style.text_color = 0xFF123456u;
        current()->dirty = 0;
        ctx->save_needed = 0;
    }
    void TearDown() override
    {
        g_color_target_hooks = {};
        p.done();
        OpenMapTest::TearDown();
    }
    static const Heading* heading_named(const char* name)
    {
        int64_t n = 0;
        const Heading* hs = outline_headings(1, &n);
        for (int64_t i = 0; i < n; i++)
            if (strcmp(hs[i].label.buffer, name) == 0) return &hs[i];
        return nullptr;
    }
    // The way the rename context action opens it.
    void open_on(const char* id)
    {
        ASSERT_TRUE(g_color_target_hooks.edit_heading_panel_show);
        g_color_target_hooks.edit_heading_panel_show(1, id);
        p.h.frame();
        p.h.frame();  // the first one fits the panel to its rows
    }
    // Replaces the field's text as a user does: select all, then type (or delete).
    void retype(const std::string& s)
    {
        p.h.in.ctrl = 1;
        p.key(UI_KEY_A);
        p.h.in.ctrl = 0;
        if (s.empty())
            p.key(UI_KEY_BACKSPACE);
        else
            p.type(s);
        p.h.frame();
    }
    // The text of the last frame, lines joined by blanks: a wrapped message reads whole.
    bool shows(const char* s) const
    {
        std::string all;
        for (const std::string& t : p.h.backend.texts) all += t + " ";
        return all.find(std::string(s) + " ") != std::string::npos;
    }
    const Heading* fruit_h() { return get_heading_with_id(1, fruit); }
    Uuid fruit = {}, veg = {};
    PanelShapeHarness p;
};

}  // namespace

TEST_F(EditHeading, ColourZeroTakesTheLabelColourInTheFirstFrame)
{
    ASSERT_EQ(fruit_h()->color, 0u);
    open_on(fruit);
    EXPECT_TRUE(p.shows("Edit Heading"));
    EXPECT_EQ(fruit_h()->color, 0xFF123456u);
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(current()->dirty, 1);
    EXPECT_EQ(current()->row_headings[0].color, 0xFF123456u) << "the map record follows";
    // Nothing else changed: the next frame leaves the flags alone.
    ctx->save_needed = 0;
    p.h.frame();
    EXPECT_EQ(ctx->save_needed, 0);
}

TEST_F(EditHeading, NamesApplyWhileFreeAndATakenOneWarnsButTheRestApplies)
{
    open_on(fruit);
    struct Case {
        const char* typed;
        const char* want;
        bool warned;
    } cases[] = {
        {"veg", "veg", false},  // another heading's name in other letter case
        {"", "", false},        // the empty name is always free
        {"Apple", "Apple", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        retype(c.typed);
        EXPECT_STREQ(fruit_h()->label.buffer, c.want);
        EXPECT_FALSE(shows(kTaken));
    }
    // While open the buffer wins over a rename from elsewhere.
    apply_heading_update(1, fruit, "Peer", fruit_h()->color, 0, 0);
    p.h.frame();
    EXPECT_STREQ(fruit_h()->label.buffer, "Apple");
    // A taken name: the warning, the last free name kept, level and bold still applied.
    retype("Veg");
    EXPECT_TRUE(shows(kTaken));
    EXPECT_STREQ(fruit_h()->label.buffer, "Apple");
    p.click("+");
    p.click("B");
    EXPECT_EQ(fruit_h()->level, 1);
    EXPECT_EQ(fruit_h()->bold, 1);
    EXPECT_STREQ(fruit_h()->label.buffer, "Apple");
    EXPECT_STREQ(get_heading_with_id(1, veg)->label.buffer, "Veg");
}

TEST_F(EditHeading, TheLevelStaysWithinZeroToSix)
{
    open_on(fruit);
    p.click("-");
    EXPECT_EQ(fruit_h()->level, 0);
    for (int i = 0; i < 8; i++) p.click("+");
    EXPECT_EQ(fruit_h()->level, 6);
    EXPECT_EQ(current()->row_headings[0].level, 6);
}

TEST_F(EditHeading, PickerReportsRecolourTheHeldHeadingAndRetargetingMovesThem)
{
    open_on(fruit);
    color_input_received("edit-heading-color-input", 0xFF0000FFu, 0);
    EXPECT_EQ(fruit_h()->color, 0xFF0000FFu);
    p.h.frame();
    EXPECT_EQ(fruit_h()->color, 0xFF0000FFu) << "the frame keeps the picked colour";
    open_on(veg);  // a click on another heading while open
    EXPECT_TRUE(ui_edit_heading_panel_is_visible());
    color_input_received("edit-heading-color-input", 0xFF00FF00u, 1);
    EXPECT_EQ(get_heading_with_id(1, veg)->color, 0xFF00FF00u);
    EXPECT_EQ(fruit_h()->color, 0xFF0000FFu);
    retype("Greens");
    EXPECT_STREQ(get_heading_with_id(1, veg)->label.buffer, "Greens");
    EXPECT_STREQ(fruit_h()->label.buffer, "Fruit");
}

TEST_F(EditHeading, AHeadingDeletedByAPeerClosesThePanelAndDropsLaterReports)
{
    open_on(veg);
    int32_t slot = (int32_t)get_heading_with_id(1, veg)->idx;
    delete_heading_with_index(1, slot);
    p.h.frame();
    EXPECT_FALSE(ui_edit_heading_panel_is_visible());
    EXPECT_FALSE(ui_edit_heading_panel_target(nullptr, nullptr));
    ctx->save_needed = 0;
    color_input_received("edit-heading-color-input", 0xFF00FF00u, 1);
    EXPECT_EQ(ctx->save_needed, 0);
    EXPECT_NE(fruit_h()->color, 0xFF00FF00u);
}

TEST_F(EditHeading, AMapSwitchClosesItAndForgetsTheHeading)
{
    open_on(fruit);
    ASSERT_TRUE(ui_edit_heading_panel_is_visible());
    ui_hide_transient_panels();
    EXPECT_FALSE(ui_edit_heading_panel_is_visible());
    EXPECT_FALSE(ui_edit_heading_panel_target(nullptr, nullptr));
}

// ---- On the map in a window: the context selection and Escape -------------------------------

namespace {

class EditHeadingOnMap : public HoverMapTest {
protected:
    void SetUp() override
    {
        HoverMapTest::SetUp();
        p.init();
        context_panel_init();
        ui_color_picker_panel_init(&p.h.ctx);
        ui_edit_heading_panel_init(&p.h.ctx);
        ASSERT_TRUE(heading_insert_at(1, 2, "Fruit"));
        ASSERT_TRUE(heading_insert_at(1, 6, "Veg"));
        ASSERT_EQ(get_type(1, 2), 1);
        ASSERT_EQ(get_type(1, 6), 1);
        uuid_set(fruit, get_heading_with_index(1, 2)->id);
        uuid_set(veg, get_heading_with_index(1, 6)->id);
    }
    void TearDown() override
    {
        ui_color_picker_panel_hide();
        context_panel_shutdown();
        g_color_target_hooks = {};
        g_context_panel_hooks = {};
        g_cell_panel_hooks = {};
        p.done();
        HoverMapTest::TearDown();
    }
    // A click on the text of the heading at `slot`, as the map input hands it over.
    void click_heading(int64_t slot)
    {
        point_at_outline_item(1, slot);
        context_panel_open_for_axis_item();
        p.h.frame();
    }
    std::string target()
    {
        int axis = 0;
        Uuid id = {};
        if (!ui_edit_heading_panel_target(&axis, id)) return "";
        return std::to_string(axis) + " " + id;
    }
    void escape()
    {
        input_state()->escape_pressed = 1;
        ui_handle_escape();
        p.h.frame();
    }
    Uuid fruit = {}, veg = {};
    PanelShapeHarness p;
};

}  // namespace

TEST_F(EditHeadingOnMap, AClickOnAnotherHeadingRetargetsTheOpenPanelOnly)
{
    // Closed, a heading click selects it and leaves the editor closed.
    click_heading(2);
    EXPECT_STREQ(context_selection()->row_heading_id, fruit);
    EXPECT_FALSE(ui_edit_heading_panel_is_visible());
    EXPECT_EQ(target(), "");

    g_color_target_hooks.edit_heading_panel_show(1, fruit);
    p.h.frame();
    click_heading(6);
    EXPECT_TRUE(ui_edit_heading_panel_is_visible());
    EXPECT_EQ(target(), "1 " + std::string(veg));
    EXPECT_STREQ(context_selection()->row_heading_id, veg);
    p.h.frame();
    EXPECT_TRUE(p.shows("Veg")) << "the name field holds the new heading's name";
    // The picker's reports and the frame's edits reach the new heading only.
    color_input_received("edit-heading-color-input", 0xFF00FF00u, 1);
    p.click("+");
    EXPECT_EQ(get_heading_with_id(1, veg)->color, 0xFF00FF00u);
    EXPECT_EQ(get_heading_with_id(1, veg)->level, 1);
    EXPECT_EQ(get_heading_with_id(1, fruit)->level, 0);
    EXPECT_STREQ(get_heading_with_id(1, fruit)->label.buffer, "Fruit");
}

TEST_F(EditHeadingOnMap, EscapeClosesThePickerFirstThenThePanelWhichForgetsItsHeading)
{
    g_color_target_hooks.edit_heading_panel_show(1, fruit);
    p.h.frame();
    ui_color_picker_panel_open("edit-heading-color-input", 0xFF000000u);
    p.h.frame();
    escape();
    EXPECT_FALSE(ui_color_picker_panel_is_visible());
    EXPECT_TRUE(ui_edit_heading_panel_is_visible()) << "one panel per press";
    escape();
    EXPECT_FALSE(ui_edit_heading_panel_is_visible());
    EXPECT_EQ(target(), "");
    ctx->save_needed = 0;
    color_input_received("edit-heading-color-input", 0xFF00FF00u, 1);
    EXPECT_NE(get_heading_with_id(1, fruit)->color, 0xFF00FF00u);
    EXPECT_EQ(ctx->save_needed, 0);
}
