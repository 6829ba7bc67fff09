// ctest-labels: chrome mapview viewright
// The hover marks of the grid on a real open map (20 rows, 10 columns): what a frame clears
// after the texture window moved, the marquee's rectangle without heading rows, the multi-cell
// selection a finished marquee leaves, and the cursor (also over the map's notes).
#include "mapview/ui_map_hover_flags.h"

#include "editors/ui_context_panel.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map_input.h"
#include "mapview/note_overlay.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_map_note_overlay.h"
#include "support/hover_map_fixture.h"

#include <gtest/gtest.h>

class HoverFlagsTest : public HoverMapTest {
protected:
    // The one cursor a frame sets with the pointer at (x, y).
    uint8_t cursor_at(float x, float y, uint8_t panning)
    {
        input_map_state()->panning = panning;
        pointer(x, y);
        harness.backend.cursors.clear();
        ui_map_hover_flags_apply(&harness.ctx);
        EXPECT_EQ(harness.backend.cursors.size(), 1u);
        return harness.backend.cursors.empty() ? 255 : harness.backend.cursors.back();
    }
};

TEST_F(HoverFlagsTest, AWindowMoveOfTenRowsStillClearsTheRightBytes)
{
    over_cell(15, 5);
    ui_map_hover_flags_apply(&harness.ctx);
    ASSERT_TRUE(marked(15, 5));
    EXPECT_EQ(ui_map_view()->hover_cell, 15 * 10 + 5);
    // A bit this pass did not set: the texture's byte for another cell, outside the old box.
    ui_map_viewport_flags()[3 * UI_MAP_TEXTURE_SIZE + 5] |= UI_MAP_FLAG_HOVER;
    ui_map_set_viewport_origin(10, 0);
    // The byte that held slot 15 now holds slot 25; the mark moved to local row 5.
    ui_map_viewport_flags()[15 * UI_MAP_TEXTURE_SIZE + 5] |= UI_MAP_FLAG_HOVER;
    pointer(-500.0f, -500.0f);
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_FALSE(marked(5, 5)) << "slot 15 is at local row 5 after the move";
    EXPECT_TRUE(marked(15, 5)) << "outside the shifted box";
    EXPECT_TRUE(marked(3, 5));
    EXPECT_EQ(ui_map_view()->hover_cell, -1);
}

TEST_F(HoverFlagsTest, AMarqueeMarksItsRectangleButNotAHeadingRow)
{
    ASSERT_TRUE(heading_insert_at(1, 2, "Group"));
    MapInputState* mi = input_map_state();
    mi->marquee_active = 1;
    mi->marquee_start_row = 4, mi->marquee_end_row = 0;
    mi->marquee_start_col = 1, mi->marquee_end_col = 3;
    pointer(-500.0f, -500.0f);
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_EQ(marks(), 4 * 3) << "rows 0..4 less the heading at 2, columns 1..3";
    EXPECT_FALSE(marked(2, 2));
    EXPECT_TRUE(marked(4, 3));
    mi->marquee_active = 0;
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_EQ(marks(), 0) << "the next frame clears the whole rectangle";
}

// A Shift-marquee dragged and released through the map's own pointer handling, with the real
// context panel: the rectangle stays marked after the release, is the selection the context
// panel acts on, and goes from the map when the context panel drops it.
TEST_F(HoverFlagsTest, AFinishedMarqueeStaysMarkedAsTheContextPanelsSelection)
{
    context_panel_init();
    ui_map_input_register_hooks();
    ui_state = UI_STATE_MAP;
    auto send = [&](uint8_t kind, int row, int col) {
        over_cell(row, col);
        UiEvent ev = {};
        ev.kind = kind;
        ev.x = input_state()->pointer_x;
        ev.y = input_state()->pointer_y;
        ui_map_input_handle(&harness.ctx, nullptr, &ev, nullptr);
    };
    input_state()->shift_left = 1;
    send(UI_EV_PRESS, 3, 4);
    ASSERT_TRUE(input_is_cell_selecting());
    input_state()->shift_left = 0;
    send(UI_EV_MOVE, 1, 2);
    send(UI_EV_RELEASE, 1, 2);
    ASSERT_FALSE(input_is_cell_selecting());
    pointer(-500.0f, -500.0f);
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_EQ(marks(), 3 * 3) << "rows 1..3, columns 2..4 stay marked";
    EXPECT_TRUE(marked(1, 2));
    EXPECT_TRUE(marked(3, 4));
    EXPECT_FALSE(marked(0, 2));
    ASSERT_TRUE(g_context_panel_hooks.multi_cell_selection);
    MultiCellSelection sel = {};
    ASSERT_TRUE(g_context_panel_hooks.multi_cell_selection(&sel));
    EXPECT_FALSE(sel.is_cell_set);
    EXPECT_EQ(sel.row_from, 1);
    EXPECT_EQ(sel.row_to, 3);
    EXPECT_EQ(sel.col_from, 2);
    EXPECT_EQ(sel.col_to, 4);
    uint64_t rh = 0, ch = 0;
    EXPECT_TRUE(context_panel_cell_state_target(&rh, &ch)) << "the state panel acts on several cells";
    EXPECT_EQ(rh, hash_at(1, 1));
    EXPECT_EQ(ch, hash_at(2, 2));
    // The context panel drops it (its state panel hidden): the next frame unmarks every cell.
    context_panel_multi_cell_drop();
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_EQ(marks(), 0);
    context_panel_shutdown();
    g_context_panel_hooks = {};
    g_map_input_hooks = {};
    ui_state = UI_STATE_WORKSPACE;
}

TEST_F(HoverFlagsTest, TheCursorPointsOverCellsAndLabelTextsAndGrabsWhilePanning)
{
    struct Case {
        const char* name;
        float x, y;
        uint8_t panning;
        uint8_t want;
    };
    float label_y = 300.0f + 3.0f * 35.0f;
    const Case cases[] = {
        {"a cell", 400.0f + 35.0f, 300.0f + 35.0f, 0, UI_CURSOR_HAND},
        {"a row label's text", 400.0f - 35.0f - 30.0f, label_y, 0, UI_CURSOR_HAND},
        {"empty space", 400.0f - 35.0f - 400.0f, label_y, 0, UI_CURSOR_ARROW},
        {"panning", 400.0f + 35.0f, 300.0f + 35.0f, 1, UI_CURSOR_GRABBING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cursor_at(c.x, c.y, c.panning), c.want);
    }
    input_map_state()->panning = 0;
    ui_hovered_region = 3;  // over a panel: the panel chooses
    harness.backend.cursors.clear();
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_TRUE(harness.backend.cursors.empty());
}

// A grid note over cells: the overlay's hint decides before the cell under it and the pan.
TEST_F(HoverFlagsTest, OverANoteTheCursorFollowsTheNoteOverlay)
{
    ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
    note_overlay_testing_reset();
    NoteSurfaceRef r;
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, id.c_str(), false, &r));
    const char* note_id = "0c1b2c3d-0000-4000-8000-000000000001";
    ASSERT_NE(note_add(&r, note_id, 0, 0, 120, 80), nullptr);
    float x, y;
    ui_map_world_to_screen(0, 0, &x, &y);
    struct Case {
        const char* name;
        float x, y;
        bool selected;
        uint8_t panning;
        uint8_t want;
    };
    const Case cases[] = {
        {"the body", x + 30, y + 30, false, 0, UI_CURSOR_GRAB},
        {"the body while panning", x + 30, y + 30, false, 1, UI_CURSOR_GRAB},
        {"the selected note's resize handle", x + 119, y + 79, true, 0, UI_CURSOR_RESIZE_EW},
        {"a cell beside the note", x + 200, y + 30, false, 0, UI_CURSOR_HAND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        note_overlay_select(c.selected ? note_id : "");
        EXPECT_EQ(cursor_at(c.x, c.y, c.panning), c.want);
    }
    input_map_state()->panning = 0;
    note_overlay_testing_reset();
    piece_chain_store_shutdown();
}
