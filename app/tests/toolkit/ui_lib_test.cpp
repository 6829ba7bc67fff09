// ctest-labels: ui toolkit hardening uitext
#include "toolkit/ui_lib.h"

#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <math.h>
#include <string.h>
#include <string>
#include <vector>

// Light theme at scale 1 and font 16: pad = gap = 8, border 1, radius 0, font_md 16,
// icon_px 20; the content of a panel starts pad + border = 9 px inside it. The recording
// backend measures 8 px per byte at font 16 and a cap height of 11.2.
class UiLib : public ::testing::Test {
protected:
    // A new harness comes with each test, because the test framework builds a fresh fixture object
    // every time. Panels, scroll offsets and the test clock therefore do not carry over.
    UiHarness ui;
    void SetUp() override { ui.init(); }
    UiContext* ctx() { return &ui.ctx; }
};

static const UiTheme& theme(const UiContext* c) { return *ui_theme(c); }

// ---- Theme and context ----------------------------------------------------------------------

TEST_F(UiLib, LightThemeHasItsColoursPackedRedLowestAndMetricsFromScaleAndFont)
{
    UiTheme t = ui_theme_default_light(1.5f, 16.0f);
    EXPECT_EQ(t.panel_bg, 0xFFFFFFFFu);
    // Colours are stored with red in the lowest byte, so the constants read backwards from the
    // usual notation: B6 B6 B9 FF becomes 0xFFB9B6B6.
    EXPECT_EQ(t.panel_border, 0xFFB9B6B6u);   // #B6B6B9FF
    EXPECT_EQ(t.text_muted, 0xFF857678u);     // #787685FF
    EXPECT_EQ(t.press_flash, 0x3C000000u);    // #0000003C
    EXPECT_EQ(t.palette_19, 0xFFF2F6F7u);     // #F7F6F2FF
    EXPECT_EQ(t.cell_empty, 0xFFD0D0D6u);     // #D6D0D0FF
    EXPECT_FLOAT_EQ(t.pad, 12.0f);
    // The border is a whole number of pixels: it is 1 at scale 1.5 and 2 at scale 2, while pad
    // grows in proportion, 8 · 1.5 = 12.
    EXPECT_FLOAT_EQ(t.border, 1.0f);
    // font_sm is kept without the scale, 16 · 0.85 = 13.6, and is multiplied by it where pixels
    // are needed, as in row_h_small. font_lg_px is in pixels already.
    EXPECT_FLOAT_EQ(t.font_sm, 13.6f);
    EXPECT_FLOAT_EQ(t.font_lg_px, 30.0f);
    EXPECT_FLOAT_EQ(t.row_h_small, 24.0f + 13.6f * 1.5f);
    EXPECT_FLOAT_EQ(t.input_h, 24.0f + 30.0f);
    EXPECT_FLOAT_EQ(t.icon_px, 30.0f);
    EXPECT_FLOAT_EQ(t.fade, 0.2f);

    UiTheme d = ui_theme_default(2.0f, 16.0f);
    EXPECT_EQ(d.panel_bg, 0xF8252220u);  // #202225F8
    EXPECT_FLOAT_EQ(d.pad, 24.0f);
    EXPECT_FLOAT_EQ(d.input_h, 48.0f + 32.0f);
    EXPECT_FLOAT_EQ(d.border, 2.0f);
}

TEST_F(UiLib, EmptyFrameSubmitsAnEmptyListWithAZeroUnionAndLeavesTheCursorAlone)
{
    // The panel is created but not shown. The frame still submits once, so the backend sees an
    // empty list rather than no call.
    ui.panel("hidden", {0, 0, 100, 100}, 0, nullptr);
    ui.frame();
    EXPECT_EQ(ui.backend.submits, 1);
    EXPECT_TRUE(ui.backend.cmds.empty());
    EXPECT_EQ(ui.backend.bounds.w, 0.0f);
    EXPECT_EQ(ui.backend.bounds.h, 0.0f);
    EXPECT_TRUE(ui.backend.cursors.empty());
}

// ---- Panels: z order, routing, capture, popup block ---------------------------------------

TEST_F(UiLib, PressRaisesTheLowerOfTwoOverlappingPanelsAndItIsDrawnLastNextFrame)
{
    std::vector<std::string> order;
    UiPanel* a = ui.panel("a", {0, 0, 200, 200}, 0, [&](UiContext*, UiPanel*) { order.push_back("a"); });
    UiPanel* b = ui.panel("b", {100, 100, 200, 200}, 0, [&](UiContext*, UiPanel*) { order.push_back("b"); });
    ui_panel_show(a);
    ui_panel_show(b);
    // (150, 150) is in the overlap of the two panels and goes to b, which was shown last; (50, 50)
    // is covered by a alone.
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {150, 150}), b);
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {50, 50}), a);
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {400, 400}), nullptr);
    ui.frame();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    UiEvent press = ui_test_event(UI_EV_PRESS, 50, 50);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &press));  // declined, still consumed by a normal panel
    // The new order holds as soon as the press is dispatched. The next frame then draws by it.
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {150, 150}), a);
    order.clear();
    ui.frame();
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    // z orders are compacted and each panel starts on its own layer, back to front.
    EXPECT_EQ(b->z_order, 0u);
    EXPECT_EQ(a->z_order, 1u);
    EXPECT_LT(b->layer_base, a->layer_base);

    // Showing a visible panel raises it again.
    ui_panel_show(b);
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {150, 150}), b);
}

TEST_F(UiLib, ConsumedPressCapturesTheButtonUntilItsReleaseWhereverThePointerGoes)
{
    std::vector<uint8_t> got;
    UiPanel* p = ui.panel("p", {0, 0, 200, 200}, 0, nullptr, [&](UiPanel*, const UiEvent* e) {
        got.push_back(e->kind);
        return e->kind == UI_EV_PRESS;  // takes presses, declines everything else
    });
    ui_panel_show(p);
    ui.frame();

    // The last argument is the mouse button, and capture has one entry for each button. Taking
    // this press fills capture[1] and leaves the others as they were.
    UiEvent press = ui_test_event(UI_EV_PRESS, 50, 50, 1);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &press));
    EXPECT_EQ(ctx()->capture[1], p);
    // (900, 900) is far outside the 200 by 200 panel, so the move can arrive only through the
    // capture.
    UiEvent move = ui_test_event(UI_EV_MOVE, 900, 900);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &move));
    UiEvent release = ui_test_event(UI_EV_RELEASE, 900, 900, 1);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &release));  // the callback declined: still consumed
    EXPECT_EQ(ctx()->capture[1], nullptr);
    EXPECT_EQ(got, (std::vector<uint8_t>{UI_EV_PRESS, UI_EV_MOVE, UI_EV_RELEASE}));

    // Without a capture, a move far away reaches nobody.
    EXPECT_FALSE(ui_panel_dispatch_event(ctx(), &move));
}

TEST_F(UiLib, NormalPanelShieldsTheUnderlayFromPressesButNotFromMoves)
{
    int under_calls = 0;
    UiPanel* map = ui.panel("map", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, [&](UiPanel*, const UiEvent*) {
        under_calls++;
        return true;
    }, 7);
    // This callback declines everything, so whatever is consumed over this panel is consumed
    // because the panel is a normal one.
    UiPanel* n = ui.panel("n", {100, 100, 100, 100}, 0, nullptr, [](UiPanel*, const UiEvent*) { return false; });
    ui_panel_show(map);
    ui_panel_show(n);
    ui.mouse(500, 500);
    ui.frame();
    EXPECT_TRUE(ui.backend.cursors.empty()) << "over the map, which asked for nothing, the cursor is left alone";
    ui.mouse(150, 150);
    ui.frame();
    // The frame over the map added no cursor, so the list holds just the arrow that the normal
    // panel asks for when no widget wants another.
    EXPECT_EQ(ui.backend.cursors, (std::vector<uint8_t>{UI_CURSOR_ARROW}));

    UiEvent press = ui_test_event(UI_EV_PRESS, 150, 150);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &press));
    UiEvent scroll = ui_test_event(UI_EV_SCROLL, 150, 150);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &scroll));
    // Both calls returned true although the callback declined. The map must not see these events,
    // or a click on the empty part of a panel would also act on what lies beneath it.
    EXPECT_EQ(under_calls, 0);
    // A declined press makes no capture, so the moves that follow are routed by position.
    EXPECT_EQ(ctx()->capture[0], nullptr);

    UiEvent move = ui_test_event(UI_EV_MOVE, 150, 150);
    // A declined move does go on to the underlay, so the map can follow the pointer while it is
    // over a panel.
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &move));
    EXPECT_EQ(under_calls, 1);

    UiEvent outside = ui_test_event(UI_EV_PRESS, 500, 500);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &outside));
    EXPECT_EQ(under_calls, 2);
    EXPECT_EQ(ctx()->capture[0], map);
    // An underlay panel is never raised by a press.
    EXPECT_LT(map->z_order, n->z_order);
}

// A dropdown opened by `owner` with its popup over `popup`, as the dropdown module leaves it.
static void open_popup(UiContext* c, UiPanel* owner, UiRect popup)
{
    // Any id other than UI_ID_NONE marks a dropdown as open. The widgets and the event routing
    // then go by the owner and the popup rectangle.
    c->dd.open_id = 0x1234u;
    c->dd.owner = owner;
    c->dd.popup = popup;
}

TEST_F(UiLib, OpenPopupBlocksWidgetsAndEventsBeneathItExceptItsOwn)
{
    bool pressed = false, popup_row = false;
    int events = 0;
    UiPanel* p = ui.panel(
        "owner", {0, 0, 400, 400}, 0,
        [&](UiContext* c, UiPanel*) {
            // The first button covers y 9..39 and the second, after a gap of 8, y 47..77. The
            // presses at y 20 and y 50 below aim at one each.
            pressed = ui_button_sized_font(c, "Go", {100, 30}, 16);
            c->dd.drawing_popup = 1;  // the popup's own rows pass the block
            popup_row = ui_button_sized_font(c, "Row", {100, 30}, 16);
            // Has to be cleared again, or later widgets of the same panel would also count as part
            // of the popup.
            c->dd.drawing_popup = 0;
        },
        [&](UiPanel*, const UiEvent*) {
            events++;
            return true;
        });
    ui_panel_show(p);

    ui.press(20, 20);
    ui.frame();
    EXPECT_TRUE(pressed) << "no popup: the button takes the press";

    open_popup(ctx(), p, {0, 0, 300, 300});
    ui.press(20, 20);
    ui.frame();
    EXPECT_FALSE(pressed);
    // The pointer is over the owner's own rectangle, but also over the popup, and the popup comes
    // first.
    EXPECT_FALSE(ui_panel_owns_hover(ctx(), p));
    ui.press(20, 50);  // the row, also under the popup
    ui.frame();
    EXPECT_TRUE(popup_row);

    UiEvent press = ui_test_event(UI_EV_PRESS, 20, 20);
    UiEvent scroll = ui_test_event(UI_EV_SCROLL, 20, 20);
    // Events under the popup are consumed without reaching the panel's callback, so the count
    // stays at 0.
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &press));
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &scroll));
    EXPECT_EQ(events, 0);
    // (350, 350) is inside the 400 px panel and outside the 300 px popup, so it is routed as
    // usual.
    UiEvent beside = ui_test_event(UI_EV_PRESS, 350, 350);
    EXPECT_TRUE(ui_panel_dispatch_event(ctx(), &beside));
    EXPECT_EQ(events, 1);
}

// ---- Resize grip ----------------------------------------------------------------------------

TEST_F(UiLib, GripDoublePressWithinHalfASecondAndFourPixelsResetsThePreferredSize)
{
    UiPanel* p = ui.panel("sizer", {100, 100, 200, 150}, UI_PF_RESIZABLE, nullptr);
    ui_panel_show(p);
    // Grip side 10 → square of 9 ending at the panel's inner bottom-right corner (299, 249).
    UiRect g = ui__resize_grip_rect(ctx(), p);
    EXPECT_EQ(g.x, 290.0f);
    EXPECT_EQ(g.y, 240.0f);
    EXPECT_EQ(g.w, 9.0f);
    UiVec2 pref;

    // Drag: the size follows the mouse and becomes the preferred size; release marks it dirty.
    ui.backend.now = 1.0;
    ui.press(295, 245);
    // The press needs a frame of its own: the drag takes its start point from it, and the move in
    // the next frame is measured against that point.
    ui.frame();
    EXPECT_EQ(ui.backend.cursors.back(), UI_CURSOR_RESIZE_DIAG);
    ui.mouse(325, 265);
    ui.frame();
    // The mouse went from (295, 245) to (325, 265), so the size grows by 30 and 20 from 200 by
    // 150.
    EXPECT_EQ(p->w, 230.0f);
    EXPECT_EQ(p->h, 170.0f);
    ui.release();
    ui.frame();
    ASSERT_TRUE(ui_panel_take_size_dirty(p, &pref));
    EXPECT_EQ(pref.x, 230.0f);
    EXPECT_EQ(pref.y, 170.0f);

    // The grip moved with the panel: press it twice, 0.3 s and 3 px apart.
    ui.backend.now = 2.0;
    ui.press(325, 265);
    ui.frame();
    ui.release();
    ui.frame();
    // Taking the size also clears the dirty mark. The single press has set it, and it must be gone
    // before the double press is checked.
    ui_panel_take_size_dirty(p, &pref);
    ui.backend.now = 2.3;
    ui.press(328, 262);
    ui.frame();
    ASSERT_TRUE(ui_panel_take_size_dirty(p, &pref));
    // A preferred size of zero means that the user has chosen none. The panel keeps its present
    // 230 px; only the preference is dropped.
    EXPECT_EQ(pref.x, 0.0f);
    EXPECT_EQ(pref.y, 0.0f);
    ui.mouse(400, 400);  // no drag after a double press
    ui.frame();
    EXPECT_EQ(p->w, 230.0f);
    ui.release();
    ui.frame();

    // A third quick press starts over with a drag, which stops at the minimum side
    // 10 + border + radius + 4 = 15.
    ui.backend.now = 2.4;
    // This comes 0.1 s after the last press at the same place, yet it counts as a first press,
    // because a double press uses up the one remembered before it.
    ui.press(328, 262);
    ui.frame();
    ui.mouse(-1000, -1000);
    ui.frame();
    EXPECT_EQ(p->w, 15.0f);
    EXPECT_EQ(p->h, 15.0f);
    ui.release();
    ui.frame();
}

TEST_F(UiLib, GripPressesTooLateOrTooFarApartAreNoDoublePress)
{
    UiPanel* p = ui.panel("sizer", {100, 100, 200, 150}, UI_PF_RESIZABLE, nullptr);
    ui_panel_show(p);
    // Each case breaks one limit and keeps the other: 0.6 s at the same point, and 5 px after 0.1
    // s.
    struct Case { const char* name; double dt; float dx; };
    const Case cases[] = {{"0.6 s later", 0.6, 0.0f}, {"5 px away", 0.1, 5.0f}};
    double now = 10.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiVec2 pref;
        ui.backend.now = now;
        ui.press(295, 245);
        ui.frame();
        ui.release();
        ui.frame();
        ui_panel_take_size_dirty(p, &pref);
        ui.backend.now = now + c.dt;
        // Five pixels to the left is x 290, the first column of the grip, so the second press
        // still lands on it.
        ui.press(295 - c.dx, 245);
        ui.frame();
        ui.release();
        ui.frame();
        ASSERT_TRUE(ui_panel_take_size_dirty(p, &pref));
        EXPECT_GT(pref.x, 0.0f) << "a drag, not a reset";
        // The pause keeps the last press of one case from pairing with the first press of the
        // next.
        now += 5.0;
    }
}

TEST_F(UiLib, WidgetsUnderAnActiveGripDoNotTakeThePress)
{
    // Starts as true, so the check below also fails if the panel callback is not run at all.
    bool pressed = true;
    UiPanel* p = ui.panel("p", {0, 0, 200, 200}, UI_PF_RESIZABLE,
                          [&](UiContext* c, UiPanel*) {
                              // The button covers 180..199 and the grip 190..199, so the press at
                              // (195, 195) is on both. The grip is served first.
                              ui_set_cursor_pos(c, {180, 180});
                              pressed = ui_button_sized_font(c, "corner", {19, 19}, 16);
                          });
    ui_panel_show(p);
    ui.press(195, 195);
    ui.frame();
    EXPECT_FALSE(pressed);
}

// ---- Clamping and centring ------------------------------------------------------------------

TEST_F(UiLib, ClampToViewportKeepsTheTitleBandOnScreen)
{
    UiPanel* p = ui.panel("p", {0, 0, 200, 100}, 0, nullptr);
    // Title band 2·pad + icon_px = 36 in a 800 × 600 view.
    struct Case { const char* name; UiRect r; float want_x, want_y; };
    const Case cases[] = {
        {"inside", {100, 100, 200, 100}, 100, 100},
        {"past the right edge", {700, 100, 200, 100}, 600, 100},
        {"above and left", {-50, -40, 200, 100}, 0, 0},
        {"below: band stays visible", {100, 700, 200, 100}, 100, 564},
        {"taller than the view", {100, 300, 200, 1000}, 100, 300},
        {"wider than the view", {300, 100, 1000, 100}, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked values: past the right edge, x becomes 800 - 200 = 600; far below, y becomes 600
        // - 36 = 564, which leaves just the title band. A panel wider than the view goes to x 0,
        // and the tall one stays at y 300 because its band is visible there.
        ui_panel_set_pos(p, {c.r.x, c.r.y});
        ui_panel_set_size(p, {c.r.w, c.r.h});
        ui_panel_clamp_to_viewport(p, {0, 0, 800, 600});
        EXPECT_EQ(p->x, c.want_x);
        EXPECT_EQ(p->y, c.want_y);
    }
    ui_panel_set_size(p, {200, 100});
    ui_panel_center_in(p, {0, 0, 800, 600});
    // (800 - 200) / 2 = 300 and (600 - 100) / 2 = 250.
    EXPECT_EQ(p->x, 300.0f);
    EXPECT_EQ(p->y, 250.0f);

    // A window the user made lower than the title band (down to the 1 × 1 the callers pass
    // at least) pins the panel to its top instead of stopping the program.
    for (UiRect view : {UiRect{0, 0, 800, 20}, UiRect{0, 0, 1, 1}}) {
        SCOPED_TRACE(view.h);
        ui_panel_set_pos(p, {100, 300});
        ui_panel_clamp_to_viewport(p, view);
        EXPECT_EQ(p->y, 0.0f);
        // In the 800 px wide view the panel spans 100..300 and fits, so x stays; in the 1 px view
        // nothing fits and it goes to the left edge.
        EXPECT_EQ(p->x, view.w > 300 ? 100.0f : 0.0f);
        ui_panel_center_in(p, view);
        EXPECT_EQ(p->y, 0.0f);
    }
}

TEST_F(UiLib, ContentDrivenHeightYieldsToTheSizeTheUserChose)
{
    UiPanel* p = ui.panel("p", {0, 0, 200, 100}, 0, nullptr);
    // With no preferred size set, the content's height is taken and the width stays.
    ui_panel_set_min_height(p, 300);
    EXPECT_EQ(p->h, 300.0f);
    EXPECT_EQ(p->w, 200.0f);
    // Setting a preferred size stands in for a drag of the grip. From here on it decides both
    // sides, and the content's 50 is just kept in floor_size.
    p->preferred_size = {250, 120};
    ui_panel_set_min_height(p, 50);
    EXPECT_EQ(p->w, 250.0f);
    EXPECT_EQ(p->h, 120.0f);
    EXPECT_EQ(p->floor_size.y, 50.0f);
}

// ---- Draw commands --------------------------------------------------------------------------

TEST_F(UiLib, BorderedRectangleFillsOnlyWhenMoreThanTwiceTheBorderInBothDirections)
{
    std::vector<std::vector<UiCmd>> got;
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, UI_PF_UNDERLAY, [&](UiContext* c, UiPanel*) {
        // The border is 1 px, so a side of 2 is all border and gets no fill, while 3 by 3 leaves a
        // fill of 1 by 1.
        for (UiRect r : {UiRect{10, 10, 2, 40}, UiRect{10, 10, 40, 2}, UiRect{10, 10, 3, 3}, UiRect{10, 10, 0, 0}}) {
            uint32_t before = c->draw_list.count;
            ui_draw_rect_rounded_bordered(c, r, 4, 0xFF00FF00u, 0xFF0000FFu);
            // Copies the commands that this one call added, found by the count before and after
            // it. The copy is needed because the list is filled anew in each frame.
            got.emplace_back(c->draw_list.cmds + before, c->draw_list.cmds + c->draw_list.count);
        }
    });
    ui_panel_show(p);
    ui.frame();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].size(), 1u);
    EXPECT_EQ(got[1].size(), 1u);
    EXPECT_EQ(got[3].size(), 1u) << "a zero-size rectangle is accepted";
    ASSERT_EQ(got[2].size(), 2u);
    EXPECT_EQ(got[2][0].as.rect_rounded.color, 0xFF0000FFu);
    const auto& fill = got[2][1].as.rect_rounded;
    EXPECT_EQ(fill.color, 0xFF00FF00u);
    EXPECT_EQ(fill.rect.x, 11.0f);
    EXPECT_EQ(fill.rect.w, 1.0f);
    // The outer radius of 4 less the border of 1, so that the inner corner runs parallel to the
    // outer one.
    EXPECT_EQ(fill.radius, 3.0f);
}

TEST_F(UiLib, CommandsOwnCopiesOfStringsVerticesAndBatchItems)
{
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, UI_PF_UNDERLAY, [&](UiContext* c, UiPanel*) {
        char buf[] = "hello";
        ui__push_text_cmd(c, buf, 5, {1, 2}, 16, UI_ALIGN_CENTER | UI_ALIGN_MIDDLE, 0xFFu, UI_FONT_BOLD, 0, 0);
        // Changes the caller's buffer after the call. The list is read when the frame is over, so
        // a command that kept the pointer would show "jello".
        buf[0] = 'j';
        UiVertex v[3] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
        ui_draw_triangles(c, v, 3, true);
        v[0].x = 99;
        char s1[] = "ab";
        UiTextBatchItem items[2] = {{1, 1, s1, 2}, {2, 2, nullptr, 0}};
        UiTextBatchHeader hdr = {12, 0xFFu, 0, 0, 0, 0};
        ui_draw_text_batch(c, &hdr, items, 2);
        s1[0] = 'x';
    });
    ui_panel_show(p);
    ui.frame();
    auto text = ui.commands_of(UI_CMD_TEXT);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_STREQ(text[0].as.text.str, "hello");
    EXPECT_EQ(text[0].as.text.align, UI_ALIGN_CENTER | UI_ALIGN_MIDDLE);
    auto tri = ui.commands_of(UI_CMD_TRIANGLES);
    ASSERT_EQ(tri.size(), 1u);
    EXPECT_EQ(tri[0].as.triangles.verts[0].x, 0.0f);
    // The copies share one frame arena with strings of odd lengths, so the alignment must be
    // restored for each array: 4 bytes for vertices, 8 for batch items, which hold pointers.
    EXPECT_EQ((uintptr_t)tri[0].as.triangles.verts % 4, 0u);
    auto batch = ui.commands_of(UI_CMD_TEXT_BATCH);
    ASSERT_EQ(batch.size(), 1u);
    const UiTextBatchItem* it = batch[0].as.text_batch.items;
    EXPECT_EQ((uintptr_t)it % 8, 0u);
    EXPECT_STREQ(it[0].str, "ab");
    ASSERT_NE(it[1].str, nullptr) << "an empty item gets an empty string, never NULL";
    EXPECT_STREQ(it[1].str, "");
}

TEST_F(UiLib, SpinnerRecordsNineBlocksBetweenAFifthAndTheirFullSize)
{
    const float r = 12.0f;  // px = 1, full block 6
    // The spinner itself, drawn at a few clock values.
    UiContext* c = ctx();
    for (double now : {0.0, 0.1, 0.3, 0.37, 0.9, 5.55}) {
        SCOPED_TRACE(now);
        ui.backend.now = now;
        ui_begin_frame(c, &ui.in);
        ui_draw_spinner(c, 100, 100, r);
        // Read before the frame ends, with no panel present, so that the nine blocks are the whole
        // list.
        auto cmds = ui.commands();
        ui_end_frame(c);
        ASSERT_EQ(cmds.size(), 9u);
        for (const UiCmd& k : cmds) {
            ASSERT_EQ(k.kind, (uint32_t)UI_CMD_RECT_ROUNDED);
            EXPECT_EQ(k.as.rect_rounded.radius, 0.0f);
            EXPECT_EQ(k.as.rect_rounded.color, theme(c).text_normal);
            // The bound is just under the smallest scale of 0.18144612, which leaves room for
            // float rounding.
            EXPECT_GE(k.as.rect_rounded.rect.w, 6.0f * 0.1814f);
            EXPECT_LE(k.as.rect_rounded.rect.w, 6.0f);
        }
    }
    // At t = 0.3 s the first block is a quarter into its cycle: smallest, centred in its cell.
    ui.backend.now = 0.3;
    ui_begin_frame(c, &ui.in);
    ui_draw_spinner(c, 100, 100, r);
    UiCmd first = ui.commands()[0];
    ui_end_frame(c);
    float side = 6.0f * 0.18144612f;
    EXPECT_NEAR(first.as.rect_rounded.rect.w, side, 1e-4);
    // The left edge is 100 - 12 = 88, the cell starts 1.665 further in, and half of what the small
    // block leaves free, (6 - 1.089) / 2 = 2.456, centres it: about 92.12.
    EXPECT_NEAR(first.as.rect_rounded.rect.x, 88.0f + 1.665f + (6.0f - side) / 2, 1e-4);
    EXPECT_FLOAT_EQ(ui__spinner_block_scale(0.6), 1.0f);
}

TEST_F(UiLib, ScissorPushAndPopBalance)
{
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, 0, [&](UiContext* c, UiPanel*) {
        // The panel's own clip is open already, so the test compares with this depth and not with
        // zero.
        uint32_t d = c->scissor_depth;
        ui_draw_scissor_push(c, {0, 0, 10, 10});
        ui_draw_scissor_push_overlay(c, {0, 0, 500, 500});
        EXPECT_EQ(c->scissor_depth, d + 2);
        // An overlay push and a plain push are closed by the same pop, in reverse order.
        ui_draw_scissor_pop(c);
        ui_draw_scissor_pop(c);
        EXPECT_EQ(c->scissor_depth, d);
    });
    ui_panel_show(p);
    ui.frame();
    auto cmds = ui.commands();
    // layer, chrome (2), panel clip, 2 pushes, 2 pops, panel pop
    ASSERT_EQ(cmds.size(), 9u);
    EXPECT_EQ(cmds[0].kind, (uint32_t)UI_CMD_LAYER);
    EXPECT_EQ(cmds[3].kind, (uint32_t)UI_CMD_SCISSOR_PUSH);
    EXPECT_EQ(cmds[5].kind, (uint32_t)UI_CMD_SCISSOR_PUSH_OVERLAY);
    EXPECT_EQ(cmds[8].kind, (uint32_t)UI_CMD_SCISSOR_POP);
}

// ---- Ids and layout -------------------------------------------------------------------------

TEST_F(UiLib, IdsAreFnv1aSeededByTheScopeAndStableAcrossFrames)
{
    std::vector<UiId> ids;
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, 0, [&](UiContext* c, UiPanel*) {
        ids.push_back(ui_get_id(c, "list"));
        // Each scope is closed before the next one opens, so the two are siblings and "list" gets
        // a different id in each, besides the one directly in the panel.
        ui_push_id(c, "a");
        ids.push_back(ui_get_id(c, "list"));
        ui_pop_id(c);
        ui_push_id_int(c, 7);
        ids.push_back(ui_get_id(c, "list"));
        ui_pop_id(c);
    });
    ui_panel_show(p);
    ui.frame();
    // The second frame records the same three ids again, which makes six; the second half must
    // equal the first.
    ui.frame();
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(ids[0], ids[3]);
    EXPECT_EQ(ids[1], ids[4]);
    EXPECT_EQ(ids[2], ids[5]);
    // Outside a panel the chain starts at the basis: FNV-1a 32 of "a" is 0xE40C292C.
    EXPECT_EQ(ui_get_id(ctx(), "a"), 0xE40C292Cu);
    // An empty string has no byte to mix in, so the result is the FNV-1a starting value itself.
    EXPECT_EQ(ui_get_id(ctx(), ""), 2166136261u);
}

TEST_F(UiLib, EqualLabelsShareStateInOneScopeAndNotAcrossScopes)
{
    // Two "OK" buttons; the mouse is over the first. In one scope the second lights up with it.
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "scoped" : "same scope");
        // Each pass gets its own harness, so that no hover or flash from the first pass colours
        // the second.
        UiHarness h;
        h.init();
        std::vector<UiCmd> second;
        UiPanel* p = h.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
            for (uint32_t i = 0; i < 2; i++) {
                if (scoped) ui_push_id_int(c, i);
                uint32_t before = c->draw_list.count;
                ui_button_sized_font(c, "OK", {100, 30}, 16);
                if (i == 1) second.assign(c->draw_list.cmds + before, c->draw_list.cmds + c->draw_list.count);
                if (scoped) ui_pop_id(c);
            }
        });
        ui_panel_show(p);
        h.mouse(20, 20);
        h.frame();
        ASSERT_GE(second.size(), 2u);
        // A bordered face is two commands, the border first and then the fill, so index 1 is the
        // colour that shows the hover.
        uint32_t fill = second[1].as.rect_rounded.color;
        EXPECT_EQ(fill, scoped ? h.ctx.theme.button_bg : h.ctx.theme.button_hover_bg);
    }
}

TEST_F(UiLib, ScrollOffsetIsKeptPerScopeAcrossFrames)
{
    // Two scrollable regions labelled "list", one in scope "a", one in scope "b", each 50 high
    // with 200 px of content. The wheel over the first scrolls it alone, and the offset stays.
    float start_y[2] = {0, 0};
    UiPanel* p = ui.panel("p", {0, 0, 300, 400}, 0, [&](UiContext* c, UiPanel*) {
        const char* scopes[2] = {"a", "b"};
        for (int i = 0; i < 2; i++) {
            ui_push_id(c, scopes[i]);
            // A failing ASSERT inside the lambda leaves the lambda and not the test, so the rest
            // of the frame still runs.
            ASSERT_TRUE(ui_begin_child(c, "list", {200, 50}, true));
            start_y[i] = ui_get_cursor_pos(c).y;
            // 192 plus the gap of 8 that follows an item makes the 200 px of content.
            ui__advance_cursor(c, {10, 192});
            ui_end_child(c);
            ui_pop_id(c);
        }
    });
    ui_panel_show(p);
    ui.mouse(20, 20);
    ui.frame();  // measures max_scroll
    EXPECT_EQ(start_y[0], 9.0f);
    ui.in.wheel = -1;
    ui.frame();
    ui.frame();
    // One wheel step is 30 px. Two frames have run since, so the step was counted once and the
    // offset was kept.
    EXPECT_EQ(start_y[0], 9.0f - 30.0f);
    // The second region begins below the first: 50 px of region and a gap of 8. Its own offset is
    // still zero.
    EXPECT_EQ(start_y[1], 9.0f + 50.0f + 8.0f);
    ui.in.wheel = -100;  // bounded by the content: 200 - 50
    ui.frame();
    ui.frame();
    EXPECT_EQ(start_y[0], 9.0f - 150.0f);
}

TEST_F(UiLib, RowAndColumnMeasureTheirItemsWithoutTheLastGap)
{
    UiVec2 row{}, col{}, after_row{}, start{};
    UiRect last{};
    UiPanel* p = ui.panel("p", {0, 0, 400, 400}, 0, [&](UiContext* c, UiPanel*) {
        start = ui_get_cursor_pos(c);
        ui_row_begin(c, 8);
        // Three widths of 50 and two gaps of 8 give 166, and the tallest item, 24, sets the
        // height.
        for (int i = 0; i < 3; i++) ui__advance_cursor(c, {50, i == 1 ? 24.0f : 10.0f});
        ui_row_end(c);
        // Describes the flow that was closed last, so it has to be read before the column below
        // replaces it.
        row = ui_flow_consumed(c);
        last = c->last_item;
        after_row = ui_get_cursor_pos(c);
        ui_col_begin(c, 20, 100, 8);
        ui__advance_cursor(c, {10, 20});
        ui__advance_cursor(c, {30, 30});
        ui_col_end(c);
        col = ui_flow_consumed(c);
    });
    ui_panel_show(p);
    ui.frame();
    EXPECT_EQ(row.x, 166.0f);
    EXPECT_EQ(row.y, 24.0f);
    EXPECT_EQ(last.x, start.x);
    EXPECT_EQ(last.w, 166.0f);
    EXPECT_EQ(after_row.x, start.x);
    EXPECT_EQ(after_row.y, start.y + 24.0f + 8.0f);  // the row is one item of the panel
    EXPECT_EQ(col.x, 30.0f);
    // 20 + 8 + 30 = 58: one gap between the two items and none after the last. The width is that
    // of the wider item, 30, not the 100 given to the column.
    EXPECT_EQ(col.y, 58.0f);
}

TEST_F(UiLib, WrappingRowStartsANewLineOnlyWhenAnItemWouldPassTheLimit)
{
    std::vector<UiVec2> at;
    UiVec2 size{}, origin{};
    UiPanel* p = ui.panel("p", {0, 0, 400, 400}, 0, [&](UiContext* c, UiPanel*) {
        origin = ui_get_cursor_pos(c);
        ui_row_begin_wrap(c, 8, 100);
        for (UiVec2 s : {UiVec2{60, 20}, UiVec2{60, 12}, UiVec2{30, 12}, UiVec2{150, 5}}) {
            // Must come before the item is placed, and with its size: this call is what moves the
            // cursor to a new line.
            ui_wrap_item(c, s);
            at.push_back(ui_get_cursor_pos(c));
            ui__advance_cursor(c, s);
        }
        ui_row_end(c);
        size = ui_flow_consumed(c);
    });
    ui_panel_show(p);
    ui.frame();
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[0].x, origin.x);
    EXPECT_EQ(at[1].x, origin.x);  // 68 + 60 > 100
    EXPECT_EQ(at[1].y, origin.y + 28.0f);
    // 68 + 30 = 98 stays within the limit of 100, so the third item shares the second line.
    EXPECT_EQ(at[2].x, origin.x + 68.0f);
    EXPECT_EQ(at[2].y, origin.y + 28.0f);
    EXPECT_EQ(at[3].y, origin.y + 28.0f + 12.0f + 8.0f);  // wider than the limit: a line of its own
    EXPECT_EQ(at[3].x, origin.x);
    // The last item is 150 wide, but the row reports no more than its limit.
    EXPECT_EQ(size.x, 100.0f);
    EXPECT_EQ(size.y, 48.0f + 5.0f);

    // A lone item wider than the limit at the start of a line stays on that line.
    UiHarness h;
    h.init();
    UiVec2 lone{};
    UiPanel* q = h.panel("q", {0, 0, 400, 400}, 0, [&](UiContext* c, UiPanel*) {
        ui_row_begin_wrap(c, 8, 100);
        // A new line would give the item no more room and would leave an empty line above it.
        ui_wrap_item(c, {150, 10});
        lone = ui_get_cursor_pos(c);
        ui__advance_cursor(c, {150, 10});
        ui_row_end(c);
    });
    ui_panel_show(q);
    h.frame();
    EXPECT_EQ(lone.x, 9.0f);
    EXPECT_EQ(lone.y, 9.0f);
}

TEST_F(UiLib, SpacingAndSeparatorMoveTheCursorDown)
{
    UiVec2 a{}, b{}, c2{};
    UiPanel* p = ui.panel("p", {0, 0, 200, 200}, 0, [&](UiContext* c, UiPanel*) {
        a = ui_get_cursor_pos(c);
        // Zero stands for the theme's gap, so the cursor moves by 8. A positive value is used as
        // it is.
        ui_spacing(c, 0);
        b = ui_get_cursor_pos(c);
        ui_separator(c);
        c2 = ui_get_cursor_pos(c);
    });
    ui_panel_show(p);
    ui.frame();
    EXPECT_EQ(b.y, a.y + 8.0f);
    EXPECT_EQ(c2.y, b.y + 1.0f + 8.0f);
    auto lines = ui.commands_of(UI_CMD_LINE);
    ASSERT_EQ(lines.size(), 1u);
    // The line ends at the content's right edge, 200 - 9 = 191.
    EXPECT_EQ(lines[0].as.line.x1, 191.0f);
    EXPECT_EQ(lines[0].as.line.color, theme(ctx()).panel_border);
}

// ---- Widgets --------------------------------------------------------------------------------

TEST_F(UiLib, ButtonClicksInTheFrameOfThePressEvenWhenReleasedInIt)
{
    bool clicked = false;
    UiPanel* p = ui.panel("p", {0, 0, 200, 200}, 0,
                          [&](UiContext* c, UiPanel*) { clicked = ui_button_sized_font(c, "Go", {100, 30}, 16); });
    ui_panel_show(p);
    ui.press(20, 20);
    // Press and release both fall before the frame. The button therefore has to go by the press,
    // as the mouse is already up when it is drawn.
    ui.release();
    ui.frame();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(ui.backend.cursors.back(), UI_CURSOR_HAND);
    // Label centred: "Go" is 16 px wide; baseline at y + (30 + 11.2) / 2.
    ASSERT_EQ(ui.backend.texts.size(), 1u);
    auto text = ui.commands_of(UI_CMD_TEXT);
    EXPECT_EQ(text[0].as.text.x, 9.0f + 42.0f);
    EXPECT_FLOAT_EQ(text[0].as.text.y, 9.0f + 20.6f);
    // The press flash follows the button's rectangle and fades over theme.fade.
    auto rounded = ui.commands_of(UI_CMD_RECT_ROUNDED);
    EXPECT_EQ(rounded.back().as.rect_rounded.color, theme(ctx()).press_flash);
    // Half of the 0.2 s fade: the alpha 0x3C = 60 has dropped to 30 = 0x1E.
    ui.backend.now = 0.1;
    ui.frame();
    EXPECT_FALSE(clicked);
    EXPECT_EQ(ui.commands_of(UI_CMD_RECT_ROUNDED).back().as.rect_rounded.color >> 24, 0x1Eu);
}

TEST_F(UiLib, ButtonScrolledOutOfItsRegionIsNeitherDrawnNorPressed)
{
    bool clicked = true;
    int buttons_drawn = 0;
    UiPanel* p = ui.panel("p", {0, 0, 300, 400}, 0, [&](UiContext* c, UiPanel*) {
        ui_spacing(c, 60);
        ASSERT_TRUE(ui_begin_child(c, "list", {200, 50}, true));
        uint32_t before = c->draw_list.count;
        clicked = ui_button_sized_font(c, "Top", {100, 40}, 16);
        // Zero here means that the button was culled; a button that is partly visible still
        // records all its commands and leaves the cutting to the clip.
        buttons_drawn = (int)(c->draw_list.count - before);
        ui__advance_cursor(c, {10, 300});
        ui_end_child(c);
    });
    ui_panel_show(p);
    // Region at y 69..119. Scroll 30: the button spans 39..79, half above the region.
    ui.mouse(20, 100);
    ui.frame();
    ui.in.wheel = -1;
    ui.frame();
    ui.press(20, 50);  // over the button but outside the region's clip
    ui.frame();
    EXPECT_FALSE(clicked);
    EXPECT_GT(buttons_drawn, 0);
    // Inside both the region, which starts at 69, and the visible rest of the button, which ends
    // at 79.
    ui.press(20, 75);
    ui.frame();
    EXPECT_TRUE(clicked);
    // Scrolled 60 further the button lies wholly above the region: culled.
    ui.mouse(20, 100);
    ui.in.wheel = -2;
    // The scroll is now 90, so the button spans -21..19, wholly above the region's top at 69.
    ui.frame();
    ui.press(20, 20);
    ui.frame();
    EXPECT_FALSE(clicked);
    EXPECT_EQ(buttons_drawn, 0);
}

TEST_F(UiLib, TogglesIconButtonsAndSwatchesDrawTheirFaces)
{
    // No icon is registered under this value. It just has to come back unchanged in the recorded
    // command.
    uint64_t icon = 0x0000000500000003ull;
    UiPanel* p = ui.panel("p", {0, 0, 300, 400}, 0, [&](UiContext* c, UiPanel*) {
        ui_button_toggle(c, "sel", {100, 30}, true);
        ui_button_toggle_left(c, "left", {100, 30}, false);
        ui_button_icon(c, icon, {40, 40});
        ui_color_swatch(c, "swatch", 0xFF123456u, {30, 30});
    });
    ui_panel_show(p);
    ui.frame();
    const UiTheme& t = theme(ctx());
    auto rounded = ui.commands_of(UI_CMD_RECT_ROUNDED);
    // chrome 2, then two per widget
    ASSERT_EQ(rounded.size(), 2u + 8u);
    // After the two chrome commands every widget adds a border and a fill, so 2 and 3 belong to
    // the first toggle and 9 is the swatch's fill.
    EXPECT_EQ(rounded[2].as.rect_rounded.color, t.button_hover_border);
    EXPECT_EQ(rounded[3].as.rect_rounded.color, t.button_active_bg);
    EXPECT_EQ(rounded[9].as.rect_rounded.color, 0xFF123456u);
    auto icons = ui.commands_of(UI_CMD_ICON);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].as.icon.handle, icon);
    EXPECT_EQ(icons[0].as.icon.rect.w, 20.0f);  // icon_px inside a 40 px button
    // (40 - 20) / 2 = 10 centres the icon in the button.
    EXPECT_EQ(icons[0].as.icon.rect.x, 9.0f + 10.0f);
    auto text = ui.commands_of(UI_CMD_TEXT);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[1].as.text.x, 9.0f + 8.0f);  // left toggle: after the gap, clipped
    auto clips = ui.commands_of(UI_CMD_SCISSOR_PUSH);
    ASSERT_EQ(clips.size(), 2u);
    // The label's clip leaves a gap of 8 on both sides of the 100 px button, so a long label ends
    // inside its face.
    EXPECT_EQ(clips[1].as.scissor.rect.w, 100.0f - 16.0f);
}

TEST_F(UiLib, TextWrapsAfterTheLastSpaceAndCutsLongWordsAtCodePoints)
{
    // 8 px per byte: a width of 48 holds six bytes.
    struct Case { const char* name; const char* text; float width; std::vector<std::string> lines; };
    const Case cases[] = {
        {"two words", "abc def", 48, {"abc", "def"}},
        {"fits whole", "abc de", 48, {"abc de"}},
        {"long word cut", "abcdefgh", 30, {"abc", "def", "gh"}},
        {"never splits a code point", "\xC3\xA9\xC3\xA9", 20, {"\xC3\xA9", "\xC3\xA9"}},
        {"narrower than one code point", "ab", 4, {"a", "b"}},
        {"spaces after a break are skipped", "abc    def", 40, {"abc", "def"}},
        {"trailing spaces only", "abc   ", 32, {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness h;
        h.init();
        UiRect item{};
        UiPanel* p = h.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* cx, UiPanel*) {
            ui_text_wrapped_colored(cx, c.text, c.width, 0xFF000000u);
            item = cx->last_item;
        });
        ui_panel_show(p);
        h.frame();
        // Worked cases: "abc def" needs 56 px and breaks at the space, which is not drawn. At 30
        // px three bytes fit, hence "abc", "def", "gh". Each accented letter counts 16 px and two
        // exceed 20. A width of 4 holds nothing, yet one letter goes on each line, or the loop
        // would make no progress.
        EXPECT_EQ(h.backend.texts, c.lines);
        float want_h = 16.0f * (float)c.lines.size();
        // The measuring function and the drawing must break at the same places, as callers use the
        // first to reserve room for the second.
        EXPECT_EQ(ui_text_wrap_height(&h.ctx, c.text, c.width), want_h);
        EXPECT_EQ(item.h, want_h);
        // The item takes the full width it was given, however short the lines are.
        EXPECT_EQ(item.w, c.width);
        auto cmds = h.commands_of(UI_CMD_TEXT);
        for (size_t i = 0; i < cmds.size(); i++) EXPECT_FLOAT_EQ(cmds[i].as.text.y, 9.0f + 16.0f * i + 11.2f);
    }
    EXPECT_EQ(ui_text_wrap_height(ctx(), "", 10), 0.0f);
    EXPECT_EQ(ui_text_wrap_height(ctx(), nullptr, 10), 0.0f);
}

TEST_F(UiLib, PlainTextSitsOnItsBaselineAndAdvancesByItsWidth)
{
    UiRect item{};
    UiVec2 after{};
    UiPanel* p = ui.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        // Empty text records nothing and does not advance. The position checked below, one line
        // and one gap down, would be off otherwise.
        ui_text_colored(c, "", 0xFFu);
        ui_text_colored(c, "hello", 0xFFu);
        item = c->last_item;
        after = ui_get_cursor_pos(c);
    });
    ui_panel_show(p);
    ui.frame();
    ASSERT_EQ(ui.backend.texts, (std::vector<std::string>{"hello"}));
    // Plain text has its baseline 0.85 of the font size below the top, 13.6; wrapped text uses the
    // cap height of 11.2 instead.
    EXPECT_FLOAT_EQ(ui.commands_of(UI_CMD_TEXT)[0].as.text.y, 9.0f + 0.85f * 16.0f);
    EXPECT_EQ(item.w, 40.0f);
    EXPECT_EQ(item.h, 16.0f);
    EXPECT_EQ(after.y, 9.0f + 16.0f + 8.0f);
}

// ---- Highlight flash ------------------------------------------------------------------------

TEST_F(UiLib, FlashHoldsAtPointSevenThenFadesCubicallyToZero)
{
    UiRect r = {10, 10, 50, 20};
    ui.backend.now = 0.0;
    ui_flash_trigger(ctx(), r);
    struct Case { double at; float want; };
    // At 0.12 s half of the fade is left: 0.7 · 0.5³ = 0.0875. It follows that the hold lasts 0.02
    // s and the fade 0.2 s, so the flash is over at 0.22.
    for (Case c : {Case{0.0, 0.7f}, Case{0.01, 0.7f}, Case{0.12, 0.0875f}, Case{0.22, 0.0f}, Case{0.5, 0.0f}}) {
        SCOPED_TRACE(c.at);
        ui.backend.now = c.at;
        EXPECT_NEAR(ui_flash_alpha(ctx(), r), c.want, 1e-6);
    }
    // A rectangle without width has nothing to flash and gives 0.
    EXPECT_EQ(ui_flash_alpha(ctx(), {0, 0, 0, 10}), 0.0f);

    // Drawn white, alpha 0.0875·255 + 0.5 truncated = 22, inset by a pixel.
    ui.backend.now = 0.12;
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, UI_PF_UNDERLAY,
                          [&](UiContext* c, UiPanel*) { ui_flash_draw(c, r, 4); });
    ui_panel_show(p);
    ui.frame();
    auto cmds = ui.commands_of(UI_CMD_RECT_ROUNDED);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].as.rect_rounded.color, 0x16FFFFFFu);
    EXPECT_EQ(cmds[0].as.rect_rounded.rect.x, 11.0f);
    EXPECT_EQ(cmds[0].as.rect_rounded.rect.w, 48.0f);
    EXPECT_EQ(cmds[0].as.rect_rounded.radius, 3.0f);

    ui.backend.now = 0.22;
    // The frame start frees slots whose flash has run out, so that later flashes can take them.
    ui_flash_frame_begin(ctx());
    EXPECT_FALSE(ctx()->flashes[0].active);
    ui.frame();
    EXPECT_TRUE(ui.commands_of(UI_CMD_RECT_ROUNDED).empty());
}

TEST_F(UiLib, FlashSlotsMatchWithinHalfAPixelAndRotateWhenFull)
{
    UiRect r = {10, 10, 50, 20};
    ui.backend.now = 1.0;
    ui_flash_trigger(ctx(), r);
    ui.backend.now = 1.1;
    // 0.3 px off is within the half pixel, so slot 0 is restarted and no second slot is used.
    ui_flash_trigger(ctx(), {10.3f, 10, 50, 20});  // the same flash, restarted
    EXPECT_FALSE(ctx()->flashes[1].active);
    EXPECT_EQ(ctx()->flashes[0].start, 1.1);
    // Compared with the 10 that slot 0 stored first, this is 0.6 off. A restart keeps the stored
    // position; otherwise the distance would be 0.3 and the two would match.
    ui_flash_trigger(ctx(), {10.6f, 10, 50, 20});  // a second one
    EXPECT_TRUE(ctx()->flashes[1].active);

    for (int i = 2; i < UI_FLASH_SLOTS; i++) ui_flash_trigger(ctx(), {100.0f * i, 0, 10, 10});
    ui_flash_trigger(ctx(), {5000, 0, 10, 10});  // the 17th takes the slot at the rotating index
    EXPECT_EQ(ctx()->flashes[0].x, 5000.0f);
    ui_flash_trigger(ctx(), {6000, 0, 10, 10});
    EXPECT_EQ(ctx()->flashes[1].x, 6000.0f);
}

// ---- Scrolling ------------------------------------------------------------------------------

TEST_F(UiLib, ThirtyThirdScrollRegionEvictsTheLeastRecentlyUsed)
{
    // Region "keep" is scrolled by 30; then frames use other regions without it.
    int others = 0;
    // The callback reads these two by reference, so each frame below chooses which regions take
    // part.
    bool with_keep = true;
    float keep_start = 0;
    UiPanel* p = ui.panel("p", {0, 0, 300, 400}, 0, [&](UiContext* c, UiPanel*) {
        if (with_keep) {
            ASSERT_TRUE(ui_begin_child(c, "keep", {200, 50}, true));
            keep_start = ui_get_cursor_pos(c).y;
            ui__advance_cursor(c, {10, 300});
            ui_end_child(c);
        }
        for (int i = 0; i < others; i++) {
            ui_push_id_int(c, (uint32_t)i);
            // Puts every region at the same place. Stacked one below the other they would run out
            // of the panel, and a region without room is not opened. At y 200 they are also clear
            // of the pointer, so the wheel does not reach them.
            ui_set_cursor_pos(c, {9, 200});
            ASSERT_TRUE(ui_begin_child(c, "other", {200, 50}, true));
            ui_end_child(c);
            ui_pop_id(c);
        }
    });
    ui_panel_show(p);
    ui.mouse(20, 20);
    ui.frame();
    ui.in.wheel = -1;
    ui.frame();
    // Three frames: the first measures the content, the second applies the wheel, and the third
    // shows that the offset is kept.
    ui.frame();
    ASSERT_EQ(keep_start, 9.0f - 30.0f);

    // 31 others and "keep" fill the 32 states: the offset stays.
    with_keep = false;
    others = 31;
    ui.frame();
    with_keep = true;
    others = 0;
    ui.frame();
    EXPECT_EQ(keep_start, 9.0f - 30.0f);

    // 32 others: the least recently used, "keep", loses its state.
    with_keep = false;
    // 32 new regions need every place in the table, and "keep" was not used in this frame.
    others = 32;
    ui.frame();
    with_keep = true;
    others = 0;
    ui.frame();
    EXPECT_EQ(keep_start, 9.0f);

    // The same rule on the table itself: the entry used longest ago goes, whatever its slot.
    UiContext* c = ctx();
    for (uint32_t i = 0; i < UI_SCROLL_STATES; i++) {
        // The frame number serves as the time of last use. 32 ids with rising numbers fill the
        // whole table, and the offsets 1 to 32 make each entry recognisable.
        c->frame_index = 100 + i;
        ui__scroll_state(c, 1000 + i)->scroll_y = (float)(i + 1);
    }
    c->frame_index = 200;
    // Looking an entry up counts as use, so 1000 is now the newest although it was stored first.
    ui__scroll_state(c, 1000);  // now 1001 is the least recently used
    c->frame_index = 201;
    // The new entry takes the place of 1001 and has to start at zero, not at the offset 2 left
    // there.
    EXPECT_EQ(ui__scroll_state(c, 5000)->scroll_y, 0.0f);
    EXPECT_EQ(ui__scroll_state(c, 1000)->scroll_y, 1.0f);
    EXPECT_EQ(ui__scroll_state(c, 1002)->scroll_y, 3.0f);
    for (const UiScrollState& st : c->scroll) EXPECT_NE(st.id, 1001u);
}

TEST_F(UiLib, ChildRegionWithNoRoomIsNotOpened)
{
    // Both start with values that a successful run must overwrite, which shows that the callback
    // ran.
    bool opened = true;
    uint32_t depth = 99;
    UiPanel* p = ui.panel("p", {0, 0, 200, 100}, 0, [&](UiContext* c, UiPanel*) {
        ui_set_cursor_pos(c, {9, 500});  // below the content
        // When this returns false no layout frame has been opened, so ui_end_child() must not be
        // called; the depth of 0 shows it.
        opened = ui_begin_child(c, "list", {0, 0}, true);
        depth = c->layout.frame_depth;
    });
    ui_panel_show(p);
    ui.frame();
    EXPECT_FALSE(opened);
    EXPECT_EQ(depth, 0u);
}

TEST_F(UiLib, ThumbDragFollowsTheMouseAndStopsAtTheEnd)
{
    const UiRect track = {200, 20, 6, 100};
    float scroll = 0;
    UiPanel* p = ui.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        // The offset is held by the caller, not in the scroll table. The fourth argument is the
        // area that takes the wheel; after it come the content height of 400 and the row height of
        // 20.
        ui_scrollbar_v_external(c, "list", track, {0, 20, 206, 100}, 400, 20, &scroll);
    });
    ui_panel_show(p);
    ui.mouse(50, 50);
    ui.frame();
    auto thumb = ui.commands_of(UI_CMD_RECT_ROUNDED).back().as.rect_rounded;
    EXPECT_EQ(thumb.rect.h, 25.0f);  // 100² / 400
    EXPECT_EQ(thumb.color, theme(ctx()).field_border);

    ui.in.wheel = -1;  // one row down
    ui.frame();
    EXPECT_EQ(scroll, 20.0f);

    // At offset 20 of 300 the thumb has moved 75 · 20 / 300 = 5 px down its free travel of 75,
    // from y 20 to 25.
    ui.press(202, 30);  // on the thumb (y 25..50)
    ui.frame();
    ui.mouse(202, 40);  // 10 px of track = 40 px of content
    ui.frame();
    // 10 px of a 75 px travel is 10 · 300 / 75 = 40 px of content, added to the 20 from the wheel.
    EXPECT_EQ(scroll, 60.0f);
    EXPECT_EQ(ui.commands_of(UI_CMD_RECT_ROUNDED).back().as.rect_rounded.color, theme(ctx()).text_muted);
    ui.mouse(202, 900);
    ui.frame();
    EXPECT_EQ(scroll, 300.0f);
    ui.release();  // released away from the thumb: the drag ends
    ui.frame();
    ui.mouse(202, 30);
    // Sets the button as held without a press. A drag begins with a press on the thumb, so moving
    // over it with the button down must change nothing.
    ui.in.down[0] = 1;
    ui.frame();
    EXPECT_EQ(scroll, 300.0f);
}

TEST_F(UiLib, ScrollAreaShowsABarOnlyWhenTheContentIsMoreThanAPixelTaller)
{
    struct Case { float nat_h; bool bar; float content_w; };
    // 101 in a view of 100 is one pixel over and gets no bar; 102 does. The bar takes 6 px and its
    // gap 8, which leaves 186 for the content.
    for (Case k : {Case{101, false, 200}, Case{102, true, 200 - 6 - 8}}) {
        SCOPED_TRACE(k.nat_h);
        UiHarness h;
        h.init();
        UiScrollArea a{};
        float scroll = 0;
        UiVec2 cursor{};
        UiPanel* p = h.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
            a = ui_scroll_begin(c, "area", {10, 20, 200, 100}, k.nat_h, 20, &scroll);
            cursor = ui_get_cursor_pos(c);
            // ui_scroll_begin() leaves its clip open for the caller's content. With no content to
            // draw, it is closed here.
            ui_draw_scissor_pop(c);
        });
        ui_panel_show(p);
        h.frame();
        EXPECT_EQ(a.has_bar, k.bar ? 1 : 0);
        EXPECT_EQ(a.content_w, k.content_w);
        EXPECT_EQ(cursor.y, 20.0f);
        auto clip = h.commands_of(UI_CMD_SCISSOR_PUSH).back().as.scissor.rect;
        EXPECT_EQ(clip.w, k.bar ? 194.0f : 200.0f);
        // The clip is one pixel taller than the area: 100 + 1.
        EXPECT_EQ(clip.h, 101.0f);
    }
    // The inset of 5 counts at both ends: 100 - 10 - 20 = 70. The second call would give -20 and
    // is held at 0.
    EXPECT_EQ(ui__scroll_viewport({0, 0, 10, 100}, 5, 20), 70.0f);
    EXPECT_EQ(ui__scroll_viewport({0, 0, 10, 10}, 5, 20), 0.0f);
}

// ---- Caps a user can reach: the frame's drawing ends orderly -------------------------------

TEST_F(UiLib, PanelsBeyondThirtyTwoSubLayersAreLeftOutWithOneWarning)
{
    int drawn[6] = {};
    const char* names[6] = {"n0", "n1", "n2", "n3", "n4", "n5"};
    // The underlays take 7 + 7 + 8 = 22 sub-layers. Five panels of two bring that to 32, and the
    // sixth would need 34.
    ui_panel_show(ui.panel("canvas", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("map", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("graph", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 8));
    for (int i = 0; i < 6; i++)
        ui_panel_show(ui.panel(names[i], {10.0f * i, 0, 100, 100}, 0,
                               [&drawn, i](UiContext*, UiPanel*) { drawn[i]++; }, nullptr, 2));
    testing::internal::CaptureStderr();
    ui.frame();
    ui.frame();
    std::string err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < 5; i++) EXPECT_EQ(drawn[i], 2) << names[i];
    EXPECT_EQ(drawn[5], 0) << "the frontmost panel does not fit";
    EXPECT_EQ(err.rfind("WARN: ui_end_frame:", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto layers = ui.backend.cmds;
    uint32_t max_layer = 0;
    for (const UiCmd& c : layers)
        if (c.kind == UI_CMD_LAYER) max_layer = std::max(max_layer, c.as.layer.layer_id);
    // The fifth small panel is the last that fits and starts at 22 + 4 · 2 = 30.
    EXPECT_EQ(max_layer, 30u);
}

TEST(UiLibCaps, FullDrawListDropsTheRestOfThePanelAndWarnsOncePerStretch)
{
    UiHarness ui;
    // A list of 16 commands, so that the 40 rectangles overflow it.
    ui.init(16);
    int rects = 40;
    bool clicked = false;
    UiPanel* p = ui.panel("long list", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        for (int i = 0; i < rects; i++) ui_draw_rect(c, {0, 0, 1, 1}, 0xFFu);
        clicked = ui_button_sized_font(c, "after", {50, 20}, 16);  // still runs after the cut
    });
    UiPanel* q = ui.panel("next", {400, 0, 100, 100}, 0, nullptr);
    ui_panel_show(p);
    ui_panel_show(q);
    testing::internal::CaptureStderr();
    ui.press(20, 20);
    ui.frame();
    ui.frame();
    // A frame that fits ends the stretch. The overflow after it warns again, which makes two lines
    // for three overflowing frames.
    rects = 0;
    ui.frame();
    rects = 40;
    ui.frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("WARN: ui__cmd_push: draw list full"), std::string::npos) << err;
    // The list stays within its capacity, and the second panel still gets its chrome in, so one
    // long panel cannot use up the room of those after it.
    EXPECT_LE(ui.backend.cmds.size(), 16u);
    bool next_chrome = false;  // the panel after the long list still draws
    for (const UiCmd& c : ui.backend.cmds)
        next_chrome |= c.kind == UI_CMD_RECT_ROUNDED && c.as.rect_rounded.rect.x == 400.0f;
    EXPECT_TRUE(next_chrome);
    // The panel's clip is closed even though the list was cut while it was open.
    EXPECT_EQ(ui.ctx.scissor_depth, 0u);
    ui.press(20, 20);
    ui.frame();
    EXPECT_TRUE(clicked);
}

// Through the runtime (16,384 commands) and the real GPU layer under Xvfb.
TEST(UiLibCapsGl, APanelThatFillsTheDrawListLeavesTheNextPanelDrawn)
{
    ui_gl_up(640, 480);
    ui_lib_runtime_init();
    UiContext* ctx = ui_lib_runtime_context();
    const uint32_t red = 0xFF0000FFu, green = 0xFF00C000u;  // packed red-lowest
    UiGlPanelFn flood = [&](UiContext* c, UiPanel*) {
        // The rectangles repeat over the same 100 pixels, so the part that fits already paints the
        // whole row that is sampled at (50, 20).
        for (int i = 0; i < 20000; i++) ui_draw_rect(c, UiRect{20.0f + (float)(i % 100), 20.0f, 1, 1}, red);
    };
    UiGlPanelFn next = [&](UiContext* c, UiPanel*) { ui_draw_rect(c, UiRect{400, 40, 60, 60}, green); };
    ui_gl_panel(ctx, "flood", UiRect{0, 0, 300, 300}, &flood);
    ui_gl_panel(ctx, "next", UiRect{380, 20, 120, 120}, &next);
    testing::internal::CaptureStderr();
    ui_gl_frame();
    Pixels px = ui_gl_frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(px.near(430, 70, Rgba{0, 192, 0, 255}, 8)) << "the panel after the full one is drawn";
    EXPECT_TRUE(px.near(50, 20, Rgba{255, 0, 0, 255}, 8)) << "the full panel keeps what fitted";
    size_t warnings = 0;
    // Moves on by one character after each hit, so that every occurrence of the warning over the
    // two frames is counted.
    for (size_t at = err.find("draw list full"); at != std::string::npos; at = err.find("draw list full", at + 1))
        warnings++;
    EXPECT_EQ(warnings, 1u) << err;
    ui_lib_runtime_shutdown();
}

TEST(UiLibCaps, FullFrameArenaDropsTextAndWhatFollowsWithOneWarning)
{
    UiHarness ui;
    // Plenty of commands but a frame arena of 64 bytes: "short" fits and the 100-byte text does
    // not.
    ui.init(4096, 64);
    std::string long_text(100, 'x');
    UiPanel* p = ui.panel("note", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        ui_text_colored(c, "short", 0xFFu);
        ui_text_colored(c, long_text.c_str(), 0xFFu);
        ui_draw_rect(c, {0, 0, 1, 1}, 0xFFu);
    });
    ui_panel_show(p);
    testing::internal::CaptureStderr();
    ui.frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ui.backend.texts, (std::vector<std::string>{"short"}));
    // The rectangle needs no arena, but it is dropped as well: once a part is lost, the rest of
    // the panel is left out rather than drawn with a hole.
    EXPECT_TRUE(ui.commands_of(UI_CMD_RECT).empty());
    EXPECT_EQ(err.rfind("WARN: ui_arena_alloc: frame arena full", 0), 0u) << err;
}

TEST_F(UiLib, PanelsLeftOutForWantOfSubLayersTakeNeitherPointerPressesNorCursor)
{
    // 7 + 7 + 8 sub-layers beneath, five panels of two: the sixth, frontmost, does not fit.
    ui_panel_show(ui.panel("canvas", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("map", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("graph", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 8));
    bool pressed = false;
    int beneath_events = 0, left_out_events = 0;
    const char* names[4] = {"n0", "n1", "n2", "n3"};
    // These four use up 8 sub-layers and sit at x 500 and beyond, away from the press at (20, 20).
    // "beneath" then takes the last two of the 32.
    for (int i = 0; i < 4; i++) ui_panel_show(ui.panel(names[i], {500.0f + 10 * i, 400, 50, 50}, 0, nullptr, nullptr, 2));
    ui_panel_show(ui.panel(
        "beneath", {0, 0, 300, 300}, 0,
        [&](UiContext* c, UiPanel*) { pressed = ui_button_sized_font(c, "Go", {100, 40}, 16); },
        [&](UiPanel*, const UiEvent*) {
            beneath_events++;
            return true;
        },
        2));
    // Shown last, over the same rectangle as "beneath". By z order alone it would take every press
    // there.
    UiPanel* left_out = ui.panel("left out", {0, 0, 300, 300}, 0, nullptr,
                                 [&](UiPanel*, const UiEvent*) {
                                     left_out_events++;
                                     return true;
                                 },
                                 2);
    ui_panel_show(left_out);
    testing::internal::CaptureStderr();
    ui.press(20, 20);
    ui.frame();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pressed) << "the panel that is not drawn took the press";
    EXPECT_NE(ctx()->hovered, left_out);
    ASSERT_FALSE(ui.backend.cursors.empty());
    EXPECT_EQ(ui.backend.cursors.back(), UI_CURSOR_HAND);
    // Index 7 is "beneath": three underlays and four small panels were created before it.
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {20, 20}), ui_panel_at_index(ctx(), 7));

    // The direct event route has to skip the undrawn panel too, not just the widgets' input of the
    // frame.
    UiEvent press = ui_test_event(UI_EV_PRESS, 20, 20);
    ui_panel_dispatch_event(ctx(), &press);
    EXPECT_EQ(left_out_events, 0);
    EXPECT_EQ(beneath_events, 1);
}

TEST_F(UiLib, PanelShownByACallbackWhenSubLayersAreFullWaitsInsteadOfStopping)
{
    ui_panel_show(ui.panel("canvas", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("map", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 7));
    ui_panel_show(ui.panel("graph", {0, 0, 800, 600}, UI_PF_UNDERLAY, nullptr, nullptr, 8));
    int late_drawn = 0;
    UiPanel* late = ui.panel("late", {0, 0, 50, 50}, 0, [&](UiContext*, UiPanel*) { late_drawn++; }, nullptr, 2);
    const char* names[5] = {"n0", "n1", "n2", "n3", "n4"};
    for (int i = 0; i < 5; i++)
        ui_panel_show(ui.panel(names[i], {10.0f * i, 0, 100, 100}, 0, [&, i](UiContext*, UiPanel*) {
            // Shows the panel in the middle of a frame whose sub-layers were already handed out.
            // The visibility check makes this happen once.
            if (i == 0 && !ui_panel_is_visible(late)) ui_panel_show(late);  // 32 sub-layers are taken
        }, nullptr, 2));
    testing::internal::CaptureStderr();
    ui.frame();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(late_drawn, 0);
    // The panel stays visible although it is not drawn, so it can appear once other panels free
    // their sub-layers.
    EXPECT_TRUE(ui_panel_is_visible(late));
}

TEST(UiLibCaps, CutListStillEndsWithBalancedClips)
{
    // The smallest size cannot hold every clip: the layer, two chrome rectangles, three pushes and
    // their three pops are 9 commands. The others move the cut to later places in the sequence.
    for (uint32_t cap : {8u, 9u, 10u, 16u}) {
        SCOPED_TRACE(cap);
        UiHarness ui;
        ui.init(cap);
        ui_panel_show(ui.panel("nested", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
            ui_draw_scissor_push(c, {0, 0, 200, 200});
            ui_draw_scissor_push(c, {0, 0, 100, 100});
            for (int i = 0; i < 20; i++) ui_draw_rect(c, {0, 0, 1, 1}, 0xFFu);
            ui_draw_scissor_pop(c);
            ui_draw_scissor_push(c, {0, 0, 50, 50});  // after the cut: dropped with its pop
            ui_draw_rect(c, {0, 0, 1, 1}, 0xFFu);
            ui_draw_scissor_pop(c);
            ui_draw_scissor_pop(c);
        }));
        testing::internal::CaptureStderr();
        ui.frame();
        testing::internal::GetCapturedStderr();
        int depth = 0, pushes = 0;
        for (const UiCmd& c : ui.backend.cmds) {
            if (c.kind == UI_CMD_SCISSOR_PUSH || c.kind == UI_CMD_SCISSOR_PUSH_OVERLAY) depth++, pushes++;
            if (c.kind == UI_CMD_SCISSOR_POP) depth--;
            // A pop before its push would already go below zero in the middle, which the sum at
            // the end would not show.
            ASSERT_GE(depth, 0);
        }
        EXPECT_EQ(depth, 0) << "a clip pushed into the list is never popped";
        EXPECT_GE(pushes, 1);
        EXPECT_LE(ui.backend.cmds.size(), cap);
    }
}

TEST_F(UiLib, SizesOfASmallWindowDrawNothingWhereThereIsNoRoomInsteadOfStopping)
{
    bool tiny = false;
    UiPanel* p = ui.panel("small", {0, 0, 120, 200}, 0, [&](UiContext* c, UiPanel*) {
        // The flash is inset by 1 px on each side, and 1.5 - 2 is negative. The press at x 9.5
        // hits the button, which spans 9..10.5.
        tiny = ui_button_sized_font(c, "x", {1.5f, 20}, 16);  // pressed: its flash has no inside
        ui_row_begin(c, -1);
        // 300 px in a panel of 120 puts the row's cursor far past the right edge, so the separator
        // after it would have a negative length.
        ui_button_sized_font(c, "wide", {300, 20}, 16);  // the row passes the right edge
        ui_separator(c);
        ui_row_end(c);
        ui_button_icon(c, 42, {4, 60});  // narrow and tall: no room for the icon's inset
    });
    ui_panel_show(p);
    ui.press(9.5f, 15);
    ui.frame();
    EXPECT_TRUE(tiny);
    EXPECT_TRUE(ui.commands_of(UI_CMD_LINE).empty()) << "a separator with no room";
    EXPECT_TRUE(ui.commands_of(UI_CMD_ICON).empty());
}

TEST_F(UiLib, WheelOverAChildUnderAnOpenPopupDoesNotScrollIt)
{
    float top = 0;
    UiPanel* p = ui.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        if (ui_begin_child(c, "list", {200, 50}, true)) {
            top = ui_get_cursor_pos(c).y;
            for (int i = 0; i < 10; i++) ui_text_colored(c, "row", 0xFFu);
            ui_end_child(c);
        }
    });
    ui_panel_show(p);
    ui.mouse(50, 30);
    ui.frame();  // measures the content
    // The popup covers 0..150 and so the pointer at (50, 30), which is also over the child region.
    open_popup(ctx(), p, {0, 0, 150, 150});
    ui.in.wheel = -1;
    ui.frame();
    EXPECT_EQ(top, 9.0f) << "the popup's wheel scrolled the region beneath it";
    ctx()->dd.open_id = UI_ID_NONE;
    // The wheel is set anew because the earlier step belonged to its own frame; the offset of
    // exactly 30 shows that it was not saved up while the popup was open.
    ui.in.wheel = -1;
    ui.frame();
    EXPECT_EQ(top, 9.0f - 30.0f);
}

TEST_F(UiLib, WheelIsClampedWhenAppliedSoNoFrameShowsPastTheEnd)
{
    float top = 0;
    UiPanel* p = ui.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        if (ui_begin_child(c, "list", {200, 50}, true)) {
            top = ui_get_cursor_pos(c).y;
            // Drawn at the region's current start, so the recorded command shows where the content
            // really was in that frame.
            ui_draw_rect(c, {9, top, 10, 100}, 0xFFu);
            ui__advance_cursor(c, {10, 100});
            ui_end_child(c);
        }
    });
    ui_panel_show(p);
    ui.mouse(50, 30);
    ui.frame();  // content 100 + gap 8 in a 50 px region: at most 58 down
    ui.in.wheel = -100;
    // A single frame on purpose: an offset that was limited one frame later would show the content
    // too far up here.
    ui.frame();
    EXPECT_EQ(top, 9.0f - 58.0f);
    EXPECT_EQ(ui.commands_of(UI_CMD_RECT).back().as.rect.rect.y, 9.0f - 58.0f);
}

TEST_F(UiLib, ContentThatFitsHasNoThumbAndNoScroll)
{
    float top = -1;
    UiPanel* p = ui.panel("p", {0, 0, 300, 300}, 0, [&](UiContext* c, UiPanel*) {
        if (ui_begin_child(c, "list", {200, 100}, true)) {
            top = ui_get_cursor_pos(c).y;
            ui_text_colored(c, "one row", 0xFFu);
            ui_end_child(c);
        }
        ui_scrollbar_v(c, "list", {220, 9, 6, 100}, 100);
        ui_scrollbar_v(c, "list", {220, 9, 6, 100}, 60);
    });
    ui_panel_show(p);
    ui.mouse(50, 30);
    ui.frame();
    ui.in.wheel = -3;
    ui.frame();
    EXPECT_EQ(top, 9.0f);
    // The content is one row and a gap, 24 px, which fits the region and both heights given to the
    // bars.
    EXPECT_EQ(ui.commands_of(UI_CMD_RECT_ROUNDED).size(), 2u) << "only the panel's chrome, no thumb";
}

TEST_F(UiLib, FrameStartGivesTheHoverToTheOpenPopupsPanelOrItsOwner)
{
    UiPanel* owner = ui.panel("owner", {0, 0, 200, 200}, 0, nullptr);
    UiPanel* other = ui.panel("other", {300, 0, 200, 200}, 0, nullptr);
    UiPanel* popup = ui.panel("popup", {600, 0, 50, 50}, 0, nullptr);
    ui_panel_show(owner);
    ui_panel_show(other);
    ui_panel_show(popup);
    open_popup(ctx(), owner, {250, 50, 100, 100});  // reaches over `other`
    UiInput in{};
    // (320, 60) is over the popup's rectangle and over "other", but outside the owner, whose right
    // edge is at 200.
    in.mouse_x = 320, in.mouse_y = 60;
    // The frame is run by hand instead of through the harness, so that the hover can be read while
    // the frame is open.
    ui_begin_frame(ctx(), &in);
    EXPECT_EQ(ctx()->hovered, owner);
    EXPECT_EQ(ctx()->dd.dd_frame, ctx()->frame_index);
    ui_end_frame(ctx());
    ui_render(ctx());
    // When the popup has a panel of its own, that panel gets the hover in place of the owner,
    // again without regard to its own rectangle.
    ctx()->dd.popup_panel = popup;
    ui_begin_frame(ctx(), &in);
    EXPECT_EQ(ctx()->hovered, popup);
    ui_end_frame(ctx());
    ui_render(ctx());
    in.mouse_x = 450;  // beside the popup
    ui_begin_frame(ctx(), &in);
    EXPECT_EQ(ctx()->hovered, other);
    ui_end_frame(ctx());
    ui_render(ctx());
}

TEST_F(UiLib, HitTestsEndBeforeTheFirstPixelPastTheRightAndBottomEdges)
{
    bool pressed = false;
    UiPanel* p = ui.panel("p", {0, 0, 100, 100}, 0, [&](UiContext* c, UiPanel*) {
        pressed = ui_button_sized_font(c, "b", {50, 20}, 16);  // at (9, 9)
    });
    ui_panel_show(p);
    ui.frame();
    // Edges are half open: with x 0 and width 100, 99.5 is inside and 100 is not. Two panels side
    // by side therefore never both claim a point.
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {99.5f, 50}), p);
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {100, 50}), nullptr);
    EXPECT_EQ(ui_topmost_panel_at(ctx(), {50, 100}), nullptr);
    struct Case { float x, y; bool want; };
    // The button spans 9..59 by 9..29, so 58.5 and 28.5 hit while 59 and 29 miss.
    for (Case k : {Case{58.5f, 15, true}, Case{59, 15, false}, Case{20, 28.5f, true}, Case{20, 29, false}}) {
        SCOPED_TRACE(std::to_string(k.x) + "," + std::to_string(k.y));
        ui.press(k.x, k.y);
        ui.frame();
        EXPECT_EQ(pressed, k.want);
        ui.release();
        // A frame with the mouse up between the cases, so that each press starts from the same
        // state.
        ui.frame();
    }
}

// ---- Programming errors ---------------------------------------------------------------------

TEST_F(UiLib, MisuseStopsWithTheAssertionText)
{
    // In this style the child process runs the test again from its start up to the statement that
    // should die, instead of carrying on from a copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UiPanel* pinned = ui.panel("pinned", {0, 0, 100, 100}, UI_PF_PERSISTENT, nullptr);
    // A persistent panel is visible without a call to ui_panel_show(), and hiding it is an error.
    EXPECT_TRUE(ui_panel_is_visible(pinned));
    EXPECT_DEATH(ui_panel_hide(pinned), "UI_ASSERT: !\\(p->flags & UI_PF_PERSISTENT\\)");

    struct Case { const char* name; UiFrameFn body; const char* message; };
    // The messages are regular expressions, which is why brackets and backslashes are escaped. The
    // bodies capture nothing and run as the panel's frame callback, so an unbalanced push is found
    // when the panel's frame is closed.
    const Case cases[] = {
        {"pop the panel id", [](UiContext* c, UiPanel*) { ui_pop_id(c); }, "UI_ASSERT: ctx->id_depth > 1"},
        {"unbalanced id", [](UiContext* c, UiPanel*) { ui_push_id(c, "x"); }, "UI_ASSERT: ctx->id_depth == 1"},
        {"row ended on a column",
         [](UiContext* c, UiPanel*) {
             ui_col_begin(c, 0, 10, -1);
             ui_row_end(c);
         },
         "as.flow.axis == UI_AXIS_X"},
        {"child ended on a flow",
         [](UiContext* c, UiPanel*) {
             ui_row_begin(c, -1);
             ui_end_child(c);
         },
         "UI_ASSERT: fr->kind == UI_FRAME_REGION"},
        {"negative spacing", [](UiContext* c, UiPanel*) { ui_spacing(c, -1); },
         "UI_ASSERT_ALWAYS failed: px >= 0.0f \\("},
        {"empty swatch label", [](UiContext* c, UiPanel*) { ui_color_swatch(c, "", 0, {10, 10}); },
         "UI_ASSERT_ALWAYS failed: label\\[0\\] != '\\\\0'"},
        {"pop without push", [](UiContext* c, UiPanel*) {
             // The first pop closes the clip that the panel itself opened; the second finds
             // nothing left.
             ui_draw_scissor_pop(c);
             ui_draw_scissor_pop(c);
         },
         "UI_ASSERT: ctx->scissor_depth > 0"},
        {"layer out of range", [](UiContext* c, UiPanel*) { ui_set_layer(c, 32); }, "UI_ASSERT: layer_id < 32u"},
        {"tracking beyond size",
         [](UiContext* c, UiPanel*) { ui__push_text_cmd(c, "a", 1, {0, 0}, 10, 0, 0, 0, 11, 0); },
         "UI_ASSERT: tracking <= size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness h;
        h.init();
        ui_panel_show(h.panel("p", {0, 0, 100, 100}, 0, c.body));
        // The frame dies in the child process, so the harness here stays as it was.
        EXPECT_DEATH(h.frame(), c.message);
    }
    // Drawing commands are valid only between the begin and the end of a frame, and none is open
    // here.
    EXPECT_DEATH(ui_draw_rect(ctx(), {0, 0, 1, 1}, 0), "UI_ASSERT: ctx->in_frame");

    // Reported through the library's reporter (ui_lib_fatal), which names the failed function.
    EXPECT_DEATH(ui_flash_frame_begin(nullptr), "UI_ASSERT: ctx\nFILE: [^\n]*\nLINE: [0-9]+\nFUNC: ui_flash_frame_begin\n");
    UiPanel* gone = ui.panel("gone", {0, 0, 100, 100}, 0, nullptr);
    // Runs in this process, not in a death test. The pointer is kept past the end of its panel,
    // which is the state that the alive check reports.
    ui_context_shutdown(ctx());
    EXPECT_DEATH(ui_panel_hide(gone), "UI_ASSERT: p->alive");
}
