// ctest-labels: stylepanels
// The colour picker headless with an injected pointer: the conversions over every 8-bit colour,
// the hex field's accepted and refused text, the three drags with their commit flags, and the
// reports following the latest opener only. Reports are read through the note editor's colour
// slots, whose preview and commit halves show the commit flag.
#include "editors/ui_color_picker_panel.h"

#include "editors/ui_color_picker_panel_testing.h"
#include "support/panel_shape_harness.h"

#include <math.h>

#include <vector>

namespace {

// One hook call as the panel made it. The note editor has separate preview and commit slots, so
// commit is 0 or 1 according to which slot was called; target points at a string literal and needs
// no freeing.
struct Report {
    const char* target;
    uint32_t color;
    int commit;
};
// A global because the hook lambdas capture nothing and so cannot reach a fixture member. SetUp
// and open() both empty it.
std::vector<Report> g_reports;

class ColorPicker : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        p.init();
        ui_color_picker_panel_init(&p.h.ctx);
        g_color_target_hooks.note_commit_bg_color = [](uint32_t c) { g_reports.push_back({"bg", c, 1}); };
        g_color_target_hooks.note_preview_bg_color = [](uint32_t c) { g_reports.push_back({"bg", c, 0}); };
        g_color_target_hooks.note_commit_body_color = [](uint32_t c) { g_reports.push_back({"body", c, 1}); };
        g_color_target_hooks.note_preview_body_color = [](uint32_t c) { g_reports.push_back({"body", c, 0}); };
    }
    // The panel's state is reached through free functions and not through the fixture, so it is
    // hidden here to keep an open panel or a running drag out of the next test. This happens
    // before p.done() ends the context the panel was given.
    void TearDown() override
    {
        ui_color_picker_panel_hide();
        g_color_target_hooks = {};
        p.done();
    }
    // Draws one frame after opening, then drops whatever was reported so far, so a test's report
    // counts start with its own first input.
    void open(const char* target, uint32_t color)
    {
        ui_color_picker_panel_open(target, color);
        p.h.frame();
        g_reports.clear();
    }
    // Returns a copy. A saved copy keeps its old values, which suits the geometry, but drag flags
    // and colour must be read through a new st() call after each frame.
    CpTestingState st() const { return ui_color_picker_panel_testing_state(); }
    // Replaces the hex field's text in one frame.
    void type_hex(const char* text)
    {
        CpTestingState s = st();
        p.h.click(s.hex_x + 4.0f, s.hex_y + s.hex_h / 2.0f);
        // Ctrl is held for the A key alone, to select the old text; it must be up again before the
        // new text is typed over the selection.
        p.h.in.ctrl = 1;
        p.key(UI_KEY_A);
        p.h.in.ctrl = 0;
        p.type(text);
    }
    void press(float x, float y) { p.h.press(x, y), p.h.frame(); }
    void drag(float x, float y) { p.h.mouse(x, y), p.h.frame(); }
    // Moves the pointer before letting go, so the release happens at the given point and not where
    // the last drag ended.
    void release(float x, float y) { p.h.mouse(x, y), p.h.release(), p.h.frame(); }
    PanelShapeHarness p;
};

TEST(ColorConversions, EveryEightBitColourComesBackUnchanged)
{
    uint32_t bad = 0, first_bad = 0;
    // Red is the low byte, then green, then blue: c = 0x0000FF is pure red. The loop covers all
    // 16,777,216 values, and the fixed alpha 0x7F must come back in the top byte.
    for (uint32_t c = 0; c < (1u << 24); c++) {
        float h, s, v;
        cp_hsv_from_rgb(c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, &h, &s, &v);
        uint32_t back = cp_color_from_hsva(h, s, v, 0x7F);
        // Counts every mismatch but keeps the first colour only. The single check after the loop
        // avoids a failure message for each bad colour.
        if (back != (c | 0x7F000000u) && bad++ == 0) first_bad = c;
    }
    EXPECT_EQ(bad, 0u) << "first " << std::hex << first_bad;
}

TEST_F(ColorPicker, OpeningSetsTheStateAndTextWithoutAReport)
{
    // Calls the panel directly because the fixture's open() clears g_reports and would hide a
    // report sent by the opening.
    ui_color_picker_panel_open("edit-note-bg-color", 0);
    p.h.frame();
    CpTestingState s = st();
    EXPECT_TRUE(ui_color_picker_panel_is_visible());
    EXPECT_STREQ(s.hex, "#00000000");
    EXPECT_EQ(s.h, 0.0f);
    EXPECT_EQ(s.s, 0.0f);
    EXPECT_EQ(s.v, 0.0f);
    EXPECT_EQ(s.a, 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_TRUE(p.shows("Color"));
    EXPECT_TRUE(p.shows("Pick a color."));
}

TEST_F(ColorPicker, TypedHexIsTakenOnlyWhenItIsEightDigits)
{
    struct Case {
        const char* text;
        bool taken;
    } cases[] = {
        {"#00ff0080", true}, {"00ff0080", true},   {"#00ff00", false},
        {"#00ff008", false}, {"#00ff00g0", false}, {"##00ff0080", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        open("edit-note-bg-color", 0xFF123456u);
        type_hex(c.text);
        p.h.frame();
        CpTestingState s = st();
        // The cut matters for "##00ff0080" alone, which has ten characters: the field is expected
        // to hold "##00ff008", nine characters.
        EXPECT_STREQ(s.hex, std::string(c.text).substr(0, 9).c_str()) << "the text stays as typed";
        if (!c.taken) {
            EXPECT_TRUE(g_reports.empty());
            continue;
        }
        ASSERT_EQ(g_reports.size(), 1u);
        // The text reads red, green, blue, alpha, while the packed value has alpha on top and red
        // at the bottom: 00 ff 00 80 becomes 0x8000FF00, with alpha 0x80 = 128.
        EXPECT_EQ(g_reports[0].color, 0x8000FF00u);
        EXPECT_EQ(g_reports[0].commit, 1);
        EXPECT_NEAR(s.h, 120.0f, 1e-4f);
        EXPECT_EQ(s.s, 1.0f);
        EXPECT_EQ(s.v, 1.0f);
        EXPECT_EQ(s.a, 128);
    }
}

TEST_F(ColorPicker, RingDragTurnsTheHueAndCommitsOnReleaseOutsideThePanel)
{
    open("edit-note-bg-color", 0xFF0000FFu);  // opaque red
    CpTestingState s = st();
    press(s.cx + s.ri, s.cy);  // exactly on the inner edge
    EXPECT_TRUE(st().ring_drag);
    // Screen y grows downwards, so subtracting from cy goes up. The distance is the middle of the
    // ring, halfway between its two radii.
    drag(s.cx, s.cy - (s.ri + s.ro) / 2.0f);  // straight up: 90°
    EXPECT_NEAR(st().h, 90.0f, 0.01f);
    // The commit must carry the hue of the last drag, 90°, so the angle of the release point (2,
    // 2) is not taken into the colour.
    release(2.0f, 2.0f);  // far outside the panel
    EXPECT_FALSE(st().ring_drag);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports[0].commit, 0) << "the pressing frame previews";
    EXPECT_EQ(g_reports[1].commit, 0);
    EXPECT_EQ(g_reports[2].commit, 1);
    // Hue 90 lies halfway between yellow (60) and green (120), so red is 0.5 * 255 = 127.5,
    // rounded to 128 = 0x80, and blue is 0.
    EXPECT_EQ(g_reports[2].color, 0xFF00FF80u) << "hue 90: red 128, green 255";
}

TEST_F(ColorPicker, GreyStaysGreyWhileTheHueTurns)
{
    open("edit-note-bg-color", 0xFF808080u);
    EXPECT_EQ(st().s, 0.0f);
    CpTestingState s = st();
    // Two pixels inside the outer edge, straight left of the centre, which is 180°.
    press(s.cx - s.ro + 2.0f, s.cy);
    release(s.cx - s.ro + 2.0f, s.cy);
    EXPECT_NEAR(st().h, 180.0f, 0.5f);
    ASSERT_FALSE(g_reports.empty());
    // With saturation 0 the hue has no effect on the packed colour. The hue is still kept in the
    // state, and the drag reports although the colour is the same as before.
    EXPECT_EQ(g_reports.back().color, 0xFF808080u);
}

TEST_F(ColorPicker, APressOutsideTheTriangleClampsToItsEdge)
{
    open("edit-note-bg-color", 0xFF0000FFu);  // hue 0: white vertex at 120°, black at 240°
    CpTestingState s = st();
    // Left of the white-black edge, between Rt and Ri: no hue weight, halfway between white and black.
    press(s.cx - (s.rt + s.ri) / 2.0f, s.cy);
    EXPECT_TRUE(st().tri_drag);
    EXPECT_FALSE(st().ring_drag);
    EXPECT_NEAR(st().s, 0.0f, 1e-5f);
    EXPECT_NEAR(st().v, 0.5f, 1e-3f);
    release(s.cx - (s.rt + s.ri) / 2.0f, s.cy);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1].commit, 1);
    // Half of full value is 127.5, rounded to 128 = 0x80 in each channel; the opening alpha 0xFF
    // is kept.
    EXPECT_EQ(g_reports[1].color, 0xFF808080u);
}

TEST_F(ColorPicker, AlphaDragBeyondTheBarEndsGivesZeroAndFull)
{
    open("edit-note-bg-color", 0x800000FFu);
    CpTestingState s = st();
    press(s.xb, s.yb + s.b);  // the bar's corner counts
    EXPECT_TRUE(st().alpha_drag);
    // Left of the bar and above it: the drag goes on outside the bar, and the horizontal position
    // is clamped to the left end, alpha 0.
    drag(s.xb - 50.0f, s.yb - 40.0f);
    EXPECT_EQ(st().a, 0);
    drag(s.xb + s.wb + 50.0f, s.yb);
    EXPECT_EQ(st().a, 255);
    release(s.xb + s.wb + 50.0f, s.yb);
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(g_reports.back().color, 0xFF0000FFu);
    EXPECT_EQ(g_reports.back().commit, 1);
}

TEST_F(ColorPicker, ReopeningForAnotherTargetKeepsThePlaceAndReportsThereOnly)
{
    open("edit-note-bg-color", 0xFF0000FFu);
    UiPanel* panel = p.h.ctx.panels;
    for (uint32_t i = 0; i < p.h.ctx.panel_count; i++)
        if (strcmp(p.h.ctx.panels[i].name, "color_picker") == 0) panel = &p.h.ctx.panels[i];
    // Moves the panel away from where it first opened, so a reopening that placed it afresh would
    // show in x and y.
    panel->x += 30.0f;
    float x = panel->x, y = panel->y;
    CpTestingState s = st();
    press(s.cx + s.ri + 1.0f, s.cy);  // a drag on the old target...
    open("edit-note-body-color", 0xFF00FF00u);  // ...retargets and ends
    EXPECT_EQ(panel->x, x);
    EXPECT_EQ(panel->y, y);
    EXPECT_FALSE(st().ring_drag);
    s = st();
    press(s.cx + s.ri + 1.0f, s.cy);
    release(s.cx + s.ri + 1.0f, s.cy);
    // The fixture's open() dropped the preview of the first drag, so these two are the preview and
    // the commit of the second press and release.
    ASSERT_EQ(g_reports.size(), 2u);
    for (const Report& r : g_reports) EXPECT_STREQ(r.target, "body");
}

TEST_F(ColorPicker, HidingMidDragSendsNoCommit)
{
    open("edit-note-bg-color", 0xFF0000FFu);
    CpTestingState s = st();
    press(s.cx + s.ri + 1.0f, s.cy);
    drag(s.cx, s.cy - s.ri - 1.0f);
    ui_color_picker_panel_hide();  // what Escape and the close button do
    EXPECT_FALSE(st().ring_drag) << "a later opening starts without a drag";
    // A drag that had survived the hiding would send its commit at this release. The previews from
    // before the hiding may remain in the list.
    release(s.cx, s.cy - s.ri - 1.0f);
    EXPECT_FALSE(ui_color_picker_panel_is_visible());
    for (const Report& r : g_reports) EXPECT_EQ(r.commit, 0);
}

TEST_F(ColorPicker, DragsChangeTheTextBackToUpperCase)
{
    open("edit-note-bg-color", 0xFF0000FFu);
    type_hex("#00ff00ff");
    // Takes the keyboard focus from the hex field, so the drag starts with no text edit under way.
    p.h.ctx.focus_id = UI_ID_NONE;
    CpTestingState s = st();
    // Halfway along the bar gives alpha 0.5 * 255 = 127.5, rounded to 128, the 80 at the end of
    // the expected text.
    press(s.xb + s.wb / 2.0f, s.yb + 1.0f);
    release(s.xb + s.wb / 2.0f, s.yb + 1.0f);
    EXPECT_STREQ(st().hex, "#00FF0080");
}

// Needs no fixture: EXPECT_DEATH runs the call in a child process and matches its error output, so
// this process keeps its state.
TEST(ColorPickerDeath, ANullTargetIsAProgrammingError)
{
    EXPECT_DEATH(ui_color_picker_panel_open(nullptr, 0), "input_id is NULL");
}

}  // namespace
