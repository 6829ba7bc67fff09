// ctest-labels: uikit toolkit ui panelshape
#include "toolkit/ui_kit.h"

#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

// Light theme at scale 1 and font 16: pad = gap = 8, radius 0, font_sm 13.6, font_md 16,
// font_lg 20, icon_px 20, row_h_small 29.6, input_h 36; the header height H is 36. A panel's
// content starts 9 px inside it. The recording backend measures 0.5 × font per byte.
class UiKit : public ::testing::Test {
protected:
    UiHarness ui;
    // What the panel draws. Tests replace it between frames, and the panel's callback looks it up
    // on each call, so a swap takes effect at the next frame. Its captures are mostly locals of
    // the test, so no frame may run once those are gone.
    std::function<void(UiContext*, UiPanel*)> body;
    UiPanel* panel = nullptr;

    void SetUp() override
    {
        ui.init();
        ui_kit_testing_set_window_size(640, 480);
        // At (100, 100) and 300 × 200, so the content rectangle is (109, 109, 282, 182), the base
        // of most coordinates in the tests. No frame is drawn here; a test sets body first.
        panel = ui.panel("kit", {100, 100, 300, 200}, 0, [this](UiContext* c, UiPanel* p) {
            if (body) body(c, p);
        });
        ui_panel_show(panel);
    }
    void TearDown() override { ui_kit_testing_set_window_size(0, 0); }
    UiContext* ctx() { return &ui.ctx; }
    // Compares whole strings, so a text that was drawn cut short or in another case does not
    // count.
    bool drawn(const std::string& s) const
    {
        return std::find(ui.backend.texts.begin(), ui.backend.texts.end(), s) != ui.backend.texts.end();
    }
};

// ---- Header -----------------------------------------------------------------------------

TEST_F(UiKit, HeaderDragFollowsTheMouseAndStaysInsideTheWindow)
{
    UiRect body_rect{};
    body = [&](UiContext* c, UiPanel* p) { body_rect = ui_kit_header(c, p, ui_get_content_rect(c), "Data", 0, nullptr); };
    ui.press(120, 115);  // on the title
    ui.frame();
    EXPECT_TRUE(drawn("Data"));
    // 30 right and 20 down from the press, so the panel goes from (100, 100) to (130, 120): the
    // point that was grabbed stays under the mouse.
    ui.mouse(150, 135);
    ui.frame();
    EXPECT_FLOAT_EQ(panel->x, 130.0f);
    EXPECT_FLOAT_EQ(panel->y, 120.0f);
    EXPECT_EQ(ui.backend.cursors.back(), UI_CURSOR_GRABBING);

    ui.mouse(-500, -500);  // past the top left corner
    ui.frame();
    EXPECT_FLOAT_EQ(panel->x, 0.0f);
    EXPECT_FLOAT_EQ(panel->y, 0.0f);
    ui.mouse(5000, 5000);  // past the bottom right: the title band stays in the window
    ui.frame();
    // Sideways the whole 300 px panel must fit, so x stops at 340. Downwards only the 36 px header
    // must, so y stops at 444 and the body may hang out of the window.
    EXPECT_FLOAT_EQ(panel->x, 640.0f - 300.0f);
    EXPECT_FLOAT_EQ(panel->y, 480.0f - 36.0f);

    ui.release();
    ui.frame();
    // If the drag were still on, the grab offset of 20 would put the panel at x = 180 instead of
    // 340.
    ui.mouse(200, 200);
    ui.frame();
    EXPECT_FLOAT_EQ(panel->x, 340.0f);  // the drag ended with the release

    // The body starts below the header, its separator (with the gap after every item) and two
    // spacings.
    EXPECT_FLOAT_EQ(body_rect.y, panel->y + 9 + 36 + 8 + 1 + 8 + 8 + 8);
    // 182 is the content height, 200 less 9 on both sides. The header block takes 69 of it, which
    // leaves a body of 113.
    EXPECT_FLOAT_EQ(body_rect.h, panel->y + 9 + 182 - body_rect.y);
}

TEST_F(UiKit, NarrowHeaderHasNoTitleNorDragButItsCloseButtonWorks)
{
    bool closed = false;
    UiRect body_rect{};
    body = [&](UiContext* c, UiPanel* p) {
        UiRect r = ui_get_content_rect(c);
        // The button (36) and a gap (8) use up all 44 px, so the title's width comes to 0.
        r.w = 36 + 8;  // room for the close button and one gap only
        r.h = 20;      // and lower than the header
        body_rect = ui_kit_header(c, p, r, "Data", 0, &closed);
    };
    // The button begins at 109 + 8 = 117, so x = 112 lies in the header but misses it.
    ui.press(112, 112);  // where a title would be
    ui.frame();
    EXPECT_FALSE(drawn("Data"));
    EXPECT_FALSE(closed);
    ui.mouse(200, 200);
    ui.frame();
    EXPECT_FLOAT_EQ(panel->x, 100.0f);
    ui.release();
    ui.frame();
    // 20 px less the header block would be negative; the height stops at 0 instead.
    EXPECT_FLOAT_EQ(body_rect.h, 0.0f);  // a panel shrunk below its header: empty body

    ui.press(109 + 8 + 18, 109 + 18);  // the close button, flush right
    ui.frame();
    EXPECT_TRUE(closed);
}

TEST_F(UiKit, HeaderSlotSitsLeftOfTheCloseButtonAndNarrowsTheTitle)
{
    UiRect r = {10, 20, 300, 100};
    UiVec2 slot = ui_kit_header_slot(ctx(), r, 50);
    // 10 + 300 - 36 - 8 - 50 = 216: the slot keeps clear of the close button and the gap beside
    // it.
    EXPECT_FLOAT_EQ(slot.x, 10 + 300 - 36 - 8 - 50);
    EXPECT_FLOAT_EQ(slot.y, 20);
    // The title area ends one gap before the slot: a press there is not on the title.
    body = [&](UiContext* c, UiPanel* p) { ui_kit_header(c, p, ui_get_content_rect(c), "Data", 50, nullptr); };
    // The content ends at 391, so the slot starts at 391 - 36 - 8 - 50 = 297 and the title area
    // ends at 289. The press at 293 is in the gap between them. Space for the close button is kept
    // even though the header gets no closed pointer.
    ui.press(109 + 300 - 18 - 36 - 8 - 50 - 4, 115);
    ui.frame();
    ui.mouse(300, 300);
    ui.frame();
    EXPECT_FLOAT_EQ(panel->x, 100.0f);
}

// A panel's floor counts the header's whole block: the body starts exactly that far below the
// header's top, more than the header's height H.
TEST_F(UiKit, HeaderBlockHeightIsWhereTheBodyStarts)
{
    float top = 0, body_y = 0;
    body = [&](UiContext* c, UiPanel* p) {
        UiRect r = ui_get_content_rect(c);
        top = r.y;
        body_y = ui_kit_header(c, p, r, "Data", 0, nullptr).y;
    };
    ui.frame();
    // Both sides come to 69: header 36, gap 8, separator 1, gap 8 and two spacings of 8. Code that
    // sizes a panel by the header height of 36 alone would come out 33 px short.
    EXPECT_FLOAT_EQ(body_y - top, ui_kit_header_block_height(ctx()));
    EXPECT_FLOAT_EQ(ui_kit_header_block_height(ctx()), 36 + 8 + 1 + 8 + 2 * 8);
}

// ---- Text -------------------------------------------------------------------------------

TEST_F(UiKit, SectionLabelIsCapitalisedAndCountsItsSubLine)
{
    float with_sub = 0, without = 0;
    body = [&](UiContext* c, UiPanel*) {
        with_sub = ui_kit_section(c, {110, 110}, 200, "états and maps", "two files");
        without = ui_kit_section(c, {110, 150}, 200, "plain", nullptr);
    };
    ui.frame();
    // The two bytes of é pass through unchanged and only the ASCII letters are raised, so the
    // UTF-8 stays valid.
    EXPECT_TRUE(drawn("éTATS AND MAPS"));
    EXPECT_TRUE(drawn("two files"));
    EXPECT_TRUE(drawn("PLAIN"));
    // The label line of 16 plus the sub line of 13.6 makes 29.6; a caller adds this to its y to
    // get below both.
    EXPECT_FLOAT_EQ(with_sub, 16.0f + 13.6f);
    EXPECT_FLOAT_EQ(without, ui_kit_section_height(ctx()));
}

TEST_F(UiKit, HintAndBodyCentreTheirCapHeightInTheRow)
{
    body = [&](UiContext* c, UiPanel*) {
        ui_kit_hint(c, {110, 110, 100, 20}, "hint");
        ui_kit_body(c, {110, 140, 100, 30}, "body", 0xFF0000FFu);
        // An empty text adds no draw command, which is why only two are expected below.
        ui_kit_body(c, {110, 140, 100, 30}, "", 0xFF0000FFu);
    };
    ui.frame();
    std::vector<UiCmd> text;
    for (const UiCmd& c : ui.backend.cmds)
        if (c.kind == UI_CMD_TEXT) text.push_back(c);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_FLOAT_EQ(text[0].as.text.size, 13.6f);
    // The y is the baseline. Capitals are taken as 0.7 of the font size, here 9.52, so centring
    // them in the 20 px row puts the baseline at 110 + 14.76 = 124.76.
    EXPECT_FLOAT_EQ(text[0].as.text.y, 110 + (0.7f * 13.6f + 20) / 2);
    EXPECT_EQ(text[1].as.text.color, 0xFF0000FFu);
    EXPECT_FLOAT_EQ(text[1].as.text.y, 140 + (0.7f * 16 + 30) / 2);
}

// ---- Controls ---------------------------------------------------------------------------

TEST_F(UiKit, DisabledButtonAndFieldDoNotReactAndTheFieldDropsItsFocus)
{
    bool enabled = true, clicked = false, changed = false;
    char buf[32] = "secret";
    uint32_t len = 6;
    // A request from the host, not the field's state: set to 1, it asks for the keyboard focus,
    // and the field sets it back to 0 once it has taken it.
    uint8_t focus = 0;
    body = [&](UiContext* c, UiPanel*) {
        clicked = ui_kit_button(c, {110, 110, 100, 30}, "Go", enabled);
        changed = ui_kit_field(c, {110, 150, 150, 36}, "name", buf, sizeof buf, &len, enabled, "read only", &focus);
    };
    ui.press(150, 120);
    ui.frame();
    // The button answers in the frame of the press, before the release.
    EXPECT_TRUE(clicked);
    ui.release();
    ui.frame();
    focus = 1;
    // Sent in the same frame as the focus request: the field takes the focus before it reads the
    // input, so the letter is not lost and lands at the end of the text.
    ui.in.text_len = 1, ui.in.text[0] = 'x';
    ui.frame();
    EXPECT_TRUE(changed);
    EXPECT_EQ(focus, 0);  // the request was taken
    EXPECT_STREQ(buf, "secretx");

    // A row squeezed to no width shows no button and cannot be pressed.
    body = [&](UiContext* c, UiPanel*) { clicked = ui_kit_button(c, {110, 110, 0, 30}, "Go", true); };
    ui.press(110, 120);
    ui.frame();
    EXPECT_FALSE(clicked);
    body = [&](UiContext* c, UiPanel*) {
        clicked = ui_kit_button(c, {110, 110, 100, 30}, "Go", enabled);
        changed = ui_kit_field(c, {110, 150, 150, 36}, "name", buf, sizeof buf, &len, enabled, "read only", &focus);
    };

    // The lambda holds enabled by reference, so the next frame draws both controls disabled
    // without a new body.
    enabled = false;
    ui.press(150, 120);
    ui.frame();
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(drawn("read only"));
    EXPECT_FALSE(drawn("secretx"));
    // Disabling must clear the focus in the context too, or the field would go on typing as soon
    // as it is enabled again.
    EXPECT_EQ(ctx()->focus_id, UI_ID_NONE);
    // Typing while disabled changes nothing, and focus does not come back by itself.
    enabled = true;
    ui.release();
    ui.in.text_len = 1, ui.in.text[0] = 'y';
    ui.frame();
    EXPECT_FALSE(changed);
    EXPECT_STREQ(buf, "secretx");
}

TEST_F(UiKit, SwatchIsAnIconSizedSquareAtTheRowStart)
{
    body = [&](UiContext* c, UiPanel*) { ui_kit_swatch(c, {110, 110, 200, 40}, 0xFF3366CCu); };
    ui.frame();
    bool found = false;
    for (const UiCmd& c : ui.backend.cmds) {
        // The swatch is picked out by its colour, as the panel may draw other rounded rectangles.
        if (c.kind != UI_CMD_RECT_ROUNDED || c.as.rect_rounded.color != 0xFF3366CCu) continue;
        found = true;
        // One gap in from 110 gives 118, and (40 - 20) / 2 = 10 centres the 20 px square in the
        // row.
        EXPECT_FLOAT_EQ(c.as.rect_rounded.rect.x, 118);
        EXPECT_FLOAT_EQ(c.as.rect_rounded.rect.y, 120);
        EXPECT_FLOAT_EQ(c.as.rect_rounded.rect.w, 20);
        EXPECT_FLOAT_EQ(c.as.rect_rounded.rect.h, 20);
    }
    // Without this the test would pass when no command matches, since the loop would then check
    // nothing.
    EXPECT_TRUE(found);
}

TEST(UiKitRows, RowColumnsSplitLabelAndControl)
{
    UiHarness ui;
    ui.init();
    UiRect label, control;
    ui_kit_row_columns(&ui.ctx, {10, 5, 200, 30}, 60, &label, &control);
    // Two gaps of 8 part the columns: the label gets 124 and the control sits flush right at 150.
    EXPECT_FLOAT_EQ(label.w, 200 - 60 - 16);
    EXPECT_FLOAT_EQ(control.x, 10 + 200 - 60);
    EXPECT_FLOAT_EQ(control.w, 60);

    // With no control the gaps go as well: the label takes all 200 and the control is left empty
    // at the right edge.
    ui_kit_row_columns(&ui.ctx, {10, 5, 200, 30}, 0, &label, &control);
    EXPECT_FLOAT_EQ(label.w, 200);
    EXPECT_FLOAT_EQ(control.x, 210);
    EXPECT_FLOAT_EQ(control.w, 0);

    // The label shrinks to 0 but never below, while the control keeps its full 300. It then starts
    // at 10 + 0 + 16 = 26 and runs past the row's end. Either output may be NULL.
    ui_kit_row_columns(&ui.ctx, {10, 5, 200, 30}, 300, &label, nullptr);  // wider than the row
    EXPECT_FLOAT_EQ(label.w, 0);
    ui_kit_row_columns(&ui.ctx, {10, 5, 200, 30}, 300, nullptr, &control);
    EXPECT_FLOAT_EQ(control.x, 26);
    EXPECT_FLOAT_EQ(control.w, 300);
}

// ---- Stepper ----------------------------------------------------------------------------
// At (110, 110), 200 wide: buttons B = 36, value field 112 wide; the control row at y 134:
// "-" at x 110, the field at 154, "+" at 274.
class UiKitStepperTest : public UiKit {
protected:
    UiKitStepper st{};
    float value = 0;
    int32_t min = 2, max = 10;
    bool changed = false;
    float y_after = 0;

    void SetUp() override
    {
        // The base must come first, as it creates the panel that will call body.
        UiKit::SetUp();
        body = [this](UiContext* c, UiPanel*) {
            // Starts afresh in each frame because the stepper moves it on; y_after keeps where it
            // ended.
            float y = 110;
            changed = ui_kit_stepper(c, &st, "Columns", 110, &y, 200, &value, 2, min, max);
            y_after = y;
        };
    }
    // The default y of 150 falls inside the control row, which spans 134 to 170. Only the press
    // gets a frame here; the release and the move away are seen by the next one.
    void click(float x, float y = 150)
    {
        ui.backend.now += 1.0;  // never a double click
        ui.press(x, y);
        ui.frame();
        ui.release();
        ui.mouse(0, 0);
    }
    void type(const char* s)
    {
        click(200);  // focus the field: the next frame selects its digits
        // Without this frame the digits would not be selected yet, and the typed text would join
        // the old number instead of replacing it.
        ui.frame();
        ui.in.text_len = (uint32_t)strlen(s);
        memcpy(ui.in.text, s, ui.in.text_len);
        ui.frame();
    }
    void unfocus() { click(390, 290); }  // inside the panel, on no widget
};

TEST_F(UiKitStepperTest, ButtonsAndTypingKeepTheValueInRange)
{
    value = 7.6f;
    ui.frame();
    // The text shows 7.6 rounded to a whole number. Merely drawing it is not an edit, so changed
    // stays false.
    EXPECT_EQ(std::string(st.text), "8");
    EXPECT_FALSE(changed);
    // Label 16, gap 8, row 36 and a gap of 8 below: y goes from 110 to 178.
    EXPECT_FLOAT_EQ(y_after, 110 + 8 + 16 + 36 + 8);

    struct Case {
        const char* name;
        float start;
        const char* typed;  // NULL: press the button at x
        // 290 lies on "+" (274 to 310) and 120 on "-" (110 to 146). Typed cases leave it at 0,
        // unused.
        float x;
        float want;
    };
    const Case cases[] = {
        {"plus from 8", 8, nullptr, 290, 10},
        {"plus at max stays", 10, nullptr, 290, 10},
        {"minus at min stays", 2, nullptr, 120, 2},
        {"minus from 7", 7, nullptr, 120, 5},
        {"typed above max", 4, "99", 0, 10},
        {"typed below min", 4, "1", 0, 2},
        {"typed in range", 4, "6", 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the focus out of the field left by the previous typed case before a new start
        // value is set.
        unfocus();
        value = c.start;
        ui.frame();
        if (c.typed) type(c.typed);
        else click(c.x);
        EXPECT_FLOAT_EQ(value, c.want);
    }
}

TEST_F(UiKitStepperTest, ANegativeValueShowsZeroAndDeletingAllDigitsKeepsTheValue)
{
    value = -3;
    ui.frame();
    // The display stops at 0, not at the minimum of 2.
    EXPECT_EQ(std::string(st.text), "0");
    value = 6;
    ui.frame();
    click(200);
    ui.frame();  // focused: the digits are selected
    // Anchor 0 and caret 1 mean that the single digit "6" is selected, so one backspace empties
    // the field.
    EXPECT_EQ(ctx()->text.sel_anchor, 0u);
    EXPECT_EQ(ctx()->text.caret, 1u);
    ui.in.keys[0] = UI_KEY_BACKSPACE, ui.in.key_count = 1;
    ui.frame();
    EXPECT_EQ(st.length, 0);
    // An empty field is not read as 0, nor raised to the minimum; the last value stands until a
    // digit is typed.
    EXPECT_FLOAT_EQ(value, 6);
    // A second click inside the focused field places the caret instead of selecting again.
    click(160);
    ui.frame();
    EXPECT_EQ(ctx()->text.sel_anchor, ctx()->text.caret);
}

TEST_F(UiKit, MisuseIsFatal)
{
    UiKitStepper st{};
    float y = 0, v = 0;
    // A step of 5 cannot fit a maximum of 4. Each death check runs in a child process, so the test
    // itself goes on and can set the next body.
    body = [&](UiContext* c, UiPanel*) { ui_kit_stepper(c, &st, "s", 0, &y, 100, &v, 5, 0, 4); };
    EXPECT_DEATH(ui.frame(), "ui_kit_stepper: bad step/max");
    body = [&](UiContext* c, UiPanel*) { ui_kit_stepper(c, &st, "s", 0, &y, 100, &v, 1, 6, 5); };
    EXPECT_DEATH(ui.frame(), "ui_kit_stepper: bad min");
    body = [&](UiContext* c, UiPanel*) { ui_kit_header(c, nullptr, {0, 0, 10, 10}, "t", 0, nullptr); };
    EXPECT_DEATH(ui.frame(), "ui_kit_header: panel is NULL");
    // A width of 0 is allowed, as the row test shows; only negative ones are fatal.
    EXPECT_DEATH(ui_kit_row_columns(ctx(), {0, 0, 1, 1}, -1, nullptr, nullptr),
                 "ui_kit_row_columns: negative control width");
    EXPECT_DEATH(ui_kit_header_slot(ctx(), {0, 0, 1, 1}, -1), "ui_kit_header_slot: negative slot width");
}

// ---- Panel shape ------------------------------------------------------------------------

TEST_F(UiKit, PanelHitTakesTheLeftAndTopEdgesOnlyAndAHiddenPanelNever)
{
    struct Case {
        const char* name;
        float x, y;
        bool hit;
    };
    const Case cases[] = {
        {"top left corner", 100.0f, 100.0f, true},   {"just inside bottom right", 399.9f, 299.9f, true},
        {"right edge", 400.0f, 150.0f, false},       {"bottom edge", 150.0f, 300.0f, false},
        {"left of the left edge", 99.9f, 150.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui_kit_panel_hit(panel, c.x, c.y), c.hit);
    }
    // Hiding must be tested apart from the position: the same point hits while the panel is shown.
    ui_kit_panel_hide(ctx(), panel);
    EXPECT_FALSE(ui_kit_panel_hit(panel, 150.0f, 150.0f)) << "hidden, where its rectangle was";
    // NULL counts as a miss here, whereas ui_kit_header treats a NULL panel as fatal.
    EXPECT_FALSE(ui_kit_panel_hit(nullptr, 150.0f, 150.0f));
}

TEST_F(UiKit, APanelRefitsAShrunkContentNextFrameAndKeepsItsSizeWithinHalfAPixel)
{
    float content = 100.0f;
    body = [&](UiContext* c, UiPanel* p) {
        UiRect r = ui_get_content_rect(c);
        // Takes the top and the bottom of what was drawn, not a height; the panel adds its own 9
        // px above and below, so 100 becomes 118.
        ui_kit_panel_fit_height(c, p, r.y, r.y + content, "kit_frame");
    };
    ui.frame();
    EXPECT_FLOAT_EQ(panel->h, 118.0f) << "content and pad + border on both sides";
    content = 50.0f;
    ui.frame();
    EXPECT_FLOAT_EQ(panel->h, 68.0f);
    content = 50.5f;
    ui.frame();
    EXPECT_FLOAT_EQ(panel->h, 68.0f) << "0.5 px is no reason to resize";
    // The fit is 68.6 and is compared with the panel's present 68, not with the previous content.
    // The difference is 0.6, so it resizes; small steps therefore cannot add up unnoticed.
    content = 50.6f;
    ui.frame();
    EXPECT_FLOAT_EQ(panel->h, 68.6f);
}

TEST(UiKitArm, ASecondPressActsWithinTheWindowOnly)
{
    UiKitArm arm = {};
    EXPECT_FALSE(ui_kit_arm_press(&arm, 10.0, 0.75, "t")) << "the first press arms";
    // 0.7 s after arming is within 0.75, so the press acts and also disarms; the next one has to
    // arm again.
    EXPECT_TRUE(ui_kit_arm_press(&arm, 10.7, 0.75, "t"));
    EXPECT_EQ(arm.armed, 0);
    EXPECT_FALSE(ui_kit_arm_press(&arm, 20.0, 0.75, "t"));
    EXPECT_FALSE(ui_kit_arm_press(&arm, 20.8, 0.75, "t")) << "too late: arms again";
    // The late press armed anew at 20.8, so the time runs out at 20.8 + 0.75 = 21.55, with that
    // moment itself counted as expired.
    ui_kit_arm_expire(&arm, 21.55, 0.75);
    EXPECT_EQ(arm.armed, 0) << "750 ms after arming it is no longer armed";
    // Time must not run backwards. The message opens with the name the caller passes, so the
    // failing panel can be told from the log.
    EXPECT_DEATH(ui_kit_arm_press(&arm, -1.0, 0.75, "workspace_settings"),
                 "workspace_settings: arm timer non-monotonic");
}

TEST_F(UiKit, PanelShapeMisuseIsFatal)
{
    body = [&](UiContext* c, UiPanel* p) {
        UiRect r = ui_get_content_rect(c);
        // A bottom 1 px above the top would mean a negative content height, which is fatal rather
        // than clamped.
        ui_kit_panel_fit_height(c, p, r.y, r.y - 1.0f, "kit_frame");
    };
    EXPECT_DEATH(ui.frame(), "kit_frame: draw advanced upward");
    UiPanelDesc d = {};
    d.name = "x";
    EXPECT_DEATH(ui_kit_panel_create(nullptr, &d, "ui_x_panel_init", "x"), "ui_x_panel_init: ui_lib runtime not initialised");
}
