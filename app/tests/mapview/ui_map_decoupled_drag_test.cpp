// ctest-labels: freelayout mapview loadproof
#include "mapview/ui_map_decoupled.h"

#include "collab/net.h"
#include "core/qel_crypto.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_edit_cellframe_panel.h"
#include "maps/maps.h"
#include "mapview/notes.h"
#include "mapview/ui_map.h"
#include "support/free_map_fixture.h"
#include "support/sql_trace.h"
#include "support/ui_harness.h"

#include <stb/stb_ds.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The free-layout map with snapping on and nothing changed yet.
class FreeDrag : public FreeMapTest {
protected:
    void SetUp() override
    {
        FreeMapTest::SetUp();
        ctx->style.snap_to_grid = 1;
        // Setting up the map and its style may raise the save flags, so they are lowered last.
        clean_flags();
    }
    // The world top-left of slot (row, col).
    static float sx(int32_t col) { return (float)col * 35.0f - 17.5f; }
    // Slots are 35 units apart and centred on multiples of 35: slot 0 runs from -17.5 to 17.5 and
    // slot 3 starts at 87.5.
    static float sy(int32_t row) { return (float)row * 35.0f - 17.5f; }
    void place(uint64_t rh, uint64_t ch, const char* obj, int32_t row, int32_t col)
    {
        // The map's call takes the column before the row, the reverse of this helper. The two
        // zeros leave the item exactly on its slot.
        g3_map_set_free_pos_indexed_obj(current(), rh, ch, obj, col, row, 0.0f, 0.0f);
    }
    // The slot an item's free position holds; false when it has none.
    bool slot_of(uint64_t rh, uint64_t ch, const char* obj, int32_t* row, int32_t* col)
    {
        // When there is no free position, row and col are left as they were, so read them only
        // after a true result.
        const CellFreePos* p = g3_map_free_pos_lookup_obj(current(), rh, ch, obj);
        if (!p) return false;
        *row = p->row_idx;
        *col = p->col_idx;
        return true;
    }
    // A left press, pointer moves and the release through the free-layout handlers' steps.
    void press_item(float x, float y, bool double_click = false)
    {
        // The view's pointer position is set to the same point as the arguments, so a handler
        // finds the same place whichever it reads. A failed assertion here leaves this helper but
        // not the calling test.
        MapView* v = ui_map_view();
        v->mouse_world_x = x;
        v->mouse_world_y = y;
        ASSERT_TRUE(ui_map__dm_item_press(double_click, x, y));
    }
    // The release takes no position, so the drop happens where the last move left the drag.
    static void drag_to(float x, float y)
    {
        ui_map__dm_drag_move(x, y);
        ui_map__dm_drag_release();
    }
    // The centre of the never-moved cell box at grid slot (row, col).
    static float cx(int32_t col) { return sx(col) + 17.5f; }
    // The half slot cancels the one in sy, so the centre is simply row x 35; cy(2) is 70.
    static float cy(int32_t row) { return sy(row) + 17.5f; }
    void clean_flags()
    {
        // The open workspace and the map each have a flag for unsaved changes, and the tests check
        // both.
        ctx->save_needed = 0;
        current()->dirty = 0;
    }
    // A new cellframe over world (x, y, w, h) of the open map.
    Cellframe* frame(float x, float y, float w, float h)
    {
        char fid[37];
        // 37 bytes hold the 36 characters of a UUID and the terminator.
        qel_uuid_v4(fid);
        return g3_map_add_cellframe_with_id(current(), fid, x, y, w, h);
    }
};

}  // namespace

TEST_F(FreeDrag, UnderOneUnitNothingMovesBeyondItTheBoxLeavesTheGrid)
{
    uint64_t rh = hash_at(1, 2), ch = hash_at(2, 3);
    // The threshold is taken on each axis: 0.9 on both is 1.27 in a straight line and still no
    // drag. One unit starts it, and although the box snaps back to slot (2, 3) it now holds a free
    // position. 70 and 35 units are two columns and one row, giving (3, 5).
    struct Case {
        const char* name;
        float dx, dy;
        bool moved;
        int32_t row, col;
    } cases[] = {
        {"a click", 0.0f, 0.0f, false, 0, 0},
        {"under one unit on both axes", 0.9f, -0.9f, false, 0, 0},
        {"one unit on one axis starts the drag", 1.0f, 0.0f, true, 2, 3},
        {"two slots right, one down", 70.0f, 35.0f, true, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position left by the previous case is removed, so the box starts in the grid again.
        g3_map_remove_free_pos_obj(current(), rh, ch, "");
        clean_flags();
        // Pressed three units off the centre, so the cases also show that the point where the box
        // is held does not shift the slot it lands in.
        press_item(cx(3) + 3.0f, cy(2) + 3.0f);
        EXPECT_TRUE(ui_map__dm_drag_pending());
        ui_map__dm_drag_move(cx(3) + 3.0f + c.dx, cy(2) + 3.0f + c.dy);
        EXPECT_EQ(ui_map__dm_drag_active(), c.moved);
        EXPECT_EQ(ctx->save_needed, 0) << "nothing changes while the drag is in flight";
        ui_map__dm_drag_release();
        EXPECT_FALSE(ui_map__dm_drag_pending());
        int32_t row = -1, col = -1;
        ASSERT_EQ(slot_of(rh, ch, "", &row, &col), c.moved);
        EXPECT_EQ(ctx->save_needed, c.moved ? 1 : 0);
        if (!c.moved) continue;
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(col, c.col);
    }
    // The moved box is picked at its new place; its grid slot is empty now.
    uint64_t prh = 0, pch = 0;
    char obj[DM_SEL_OBJECT_ID_SIZE];
    // Slot (3, 5) is also the grid place of a cell that was not moved, so the pick must prefer the
    // item lying over it.
    ASSERT_TRUE(ui_map__dm_pick_item(cx(5), cy(3), &prh, &pch, obj));
    EXPECT_EQ(prh, rh);
    EXPECT_EQ(pch, ch);
    MapView* v = ui_map_view();
    v->mouse_world_x = cx(3);
    v->mouse_world_y = cy(2);
    EXPECT_FALSE(ui_map__dm_pick_item(cx(3), cy(2), &prh, &pch, obj));
}

TEST_F(FreeDrag, ASelectedItemTakesTheSelectionAsASquareBlockInSelectionOrder)
{
    // With the pointer at (1000, 1000) the block's top-left slot is (28, 28), or (29, 29) for one
    // item: slot k at x = snap(k % side x 35 + 1000 - 35 x side / 2).
    struct Case {
        // The side is the square root of n rounded up. For five items the left edge is 1000 - 52.5
        // = 947.5, and (947.5 + 17.5) / 35 = 27.6 gives slot 28. For one item it is 982.5, which
        // gives 28.6 and slot 29.
        int n;
        uint32_t side;
        int32_t first;
    } cases[] = {{4, 2, 28}, {5, 3, 28}, {1, 1, 29}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        g3_map_clear_cell_free_positions(current());
        dm_selection_clear();
        for (int i = 0; i < c.n; i++) dm_selection_add(hash_at(1, 0), hash_at(2, i), "");
        // A selected object still in its clump stays behind.
        dm_selection_add(hash_at(1, 0), hash_at(2, 0), "in-clump");
        press_item(cx(0), cy(0));
        ui_map__dm_drag_move(1000.0f, 1000.0f);
        // The object left in its clump does not count towards the side: with it the four cells
        // would be five items and need a side of 3.
        EXPECT_EQ(ui_map__dm_drag_side(), c.side);
        ui_map__dm_drag_release();
        // k counts the items that moved, not the place in the selection, because the clump object
        // may stand anywhere between them and takes no slot in the block.
        int k = 0;
        for (int64_t i = 0; i < dm_selection_count(); i++) {
            const DmSelKey* s = &dm_selection_items()[i];
            int32_t row, col;
            if (s->object_id[0]) {
                EXPECT_FALSE(slot_of(s->row_hash, s->col_hash, s->object_id, &row, &col));
                continue;
            }
            ASSERT_TRUE(slot_of(s->row_hash, s->col_hash, "", &row, &col)) << k;
            EXPECT_EQ(col, c.first + k % (int)c.side) << k;
            EXPECT_EQ(row, c.first + k / (int)c.side) << k;
            k++;
        }
        EXPECT_EQ(k, c.n);
        EXPECT_EQ(arrlen(current()->cell_free_positions), c.n);
    }
    // An unselected item goes alone.
    g3_map_clear_cell_free_positions(current());
    // The selection still holds the last case's cell when this other cell is pressed, so a single
    // new position shows that the selection was not taken along.
    press_item(cx(5), cy(5));
    drag_to(cx(5) + 35.0f, cy(5));
    EXPECT_EQ(arrlen(current()->cell_free_positions), 1);
}

TEST_F(FreeDrag, ADropOnAStayingItemChangesNothingOnADraggedOneItLands)
{
    uint64_t a_r = hash_at(1, 2), a_c = hash_at(2, 3);
    uint64_t x_r = hash_at(1, 5), x_c = hash_at(2, 5);
    place(x_r, x_c, "", 2, 5);  // staying item, two slots right of A's grid slot
    clean_flags();
    // The drag is two columns to the right, exactly onto the other item, which is not selected and
    // so stays.
    press_item(cx(3), cy(2));
    drag_to(cx(5), cy(2));
    int32_t row, col;
    EXPECT_FALSE(slot_of(a_r, a_c, "", &row, &col)) << "refused: A stays in the grid";
    ASSERT_TRUE(slot_of(x_r, x_c, "", &row, &col));
    EXPECT_EQ(col, 5);
    EXPECT_EQ(ctx->save_needed, 0);
    EXPECT_EQ(current()->dirty, 0);

    // Both selected, the second in selection order at slot (10, 10): a 2 x 2 block around
    // (350, 367.5) puts the first there, on the dragged second, which moves on to (10, 11).
    dm_selection_add(a_r, a_c, "");
    dm_selection_add(x_r, x_c, "");
    // The selection keeps an order of its own, not that of the two calls above, so which item
    // comes first is read back from it.
    const DmSelKey first = dm_selection_items()[0], second = dm_selection_items()[1];
    // The free position from the first half goes, so that whichever item is second can be the one
    // at (10, 10).
    g3_map_remove_free_pos_obj(current(), x_r, x_c, "");
    place(second.row_hash, second.col_hash, "", 10, 10);
    press_item(sx(10) + 1.0f, sy(10) + 1.0f);
    ASSERT_TRUE(ui_map__dm_drag_pending());
    // The block is 70 wide, so its left edge is 315 and (315 + 17.5) / 35 = 9.5 lands on column
    // 10; its top is 332.5, which is row 10. The second item therefore goes to column 11.
    drag_to(350.0f, 367.5f);
    ASSERT_TRUE(slot_of(first.row_hash, first.col_hash, "", &row, &col));
    EXPECT_EQ(col, 10);
    EXPECT_EQ(row, 10);
    ASSERT_TRUE(slot_of(second.row_hash, second.col_hash, "", &row, &col));
    EXPECT_EQ(col, 11);
    EXPECT_EQ(row, 10);
}

TEST_F(FreeDrag, AnItemWhoseLabelsAreNotResidentStaysPut)
{
    // A single drag of a cell whose labels are gone has no place to offset from.
    ui_map__dm_drag_press(0x1234, 0x5678, "", 0.0f, 0.0f);
    // The press above goes straight to the drag code with two hashes that belong to no label,
    // since a pick on the map could not return such an item.
    drag_to(100.0f, 100.0f);
    EXPECT_EQ(arrlen(current()->cell_free_positions), 0);
    EXPECT_EQ(ctx->save_needed, 0);
    // In a group it is left out of the block; the resident one moves.
    dm_selection_add(0x1234, 0x5678, "");
    dm_selection_add(hash_at(1, 1), hash_at(2, 1), "");
    press_item(cx(1), cy(1));
    // The pressed cell is in the selection, so this is a group drag, but one with a single item
    // left to place.
    drag_to(1000.0f, 1000.0f);
    EXPECT_EQ(arrlen(current()->cell_free_positions), 1);
    int32_t row, col;
    EXPECT_FALSE(slot_of(0x1234, 0x5678, "", &row, &col));
    EXPECT_TRUE(slot_of(hash_at(1, 1), hash_at(2, 1), "", &row, &col));
}

TEST_F(FreeDrag, AGroupBeyondOnePatchLandsWholeOrNotAtAll)
{
    // 150,000 selected free items (hashes of no resident label: free items move all the same).
    const int n = 150000;
    // The items start 400 to a row from slot (100, 100), far from the target block. Their row
    // hashes rise with i, so i is also the place in the selection.
    for (int i = 0; i < n; i++) {
        place(1000 + (uint64_t)i, 7, "", 100 + i / 400, 100 + i % 400);
        dm_selection_append(1000 + (uint64_t)i, 7, "");
    }
    // Has to come before the drag: the targets below count on ascending row hashes.
    dm_selection_normalize();
    // The 388 x 388 block centred on (-20000, -20000) starts at slot (-765, -765); item k goes to
    // (-765 + k / 388, -765 + k % 388), in selection order (ascending row hash).
    const int32_t base = -765;
    // The refused case must come first, because it expects the items at their starting places and
    // the second case moves them away. Item 149,999 is at 386 rows and 231 columns into the block,
    // so the stranger stands at (-379, -534).
    struct Case {
        const char* name;
        bool blocked;
    } cases[] = {{"a stranger on the last target refuses all", true}, {"lands whole", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocked) place(99, 99, "", base + (n - 1) / 388, base + (n - 1) % 388);
        // hmfree also sets the pointer to null, so hmlen afterwards counts the changes of this
        // case and not those from placing the items.
        hmfree(current()->cfp_dirty);
        clean_flags();
        ui_map__dm_drag_press(1000, 7, "", 0.0f, 0.0f);
        ui_map__dm_drag_move(-20000.0f, -20000.0f);
        ASSERT_EQ(ui_map__dm_drag_side(), 388u);
        float x0, y0;
        // Read while the drag is still running, since the release ends it. The refused case
        // compares it below, which shows that the block was aimed at the right slots.
        ui_map__dm_clump_slot(0, &x0, &y0);
        ui_map__dm_drag_release();
        int32_t row, col;
        ASSERT_TRUE(slot_of(1000 + n - 1, 7, "", &row, &col));
        if (c.blocked) {
            // The last item is still in its starting column, 100 + 399 = 499.
            EXPECT_EQ(col, 100 + (n - 1) % 400);
            EXPECT_EQ(ctx->save_needed, 0);
            EXPECT_EQ(hmlen(current()->cfp_dirty), 0);
            ASSERT_TRUE(slot_of(1000, 7, "", &row, &col));
            EXPECT_EQ(col, 100) << "the first patch did not land either";
            EXPECT_EQ(x0, sx(base));
            EXPECT_EQ(y0, sy(base));
            // The stranger makes room for the second case, and the list of changes is emptied
            // again because removing it is a change as well.
            g3_map_remove_free_pos_obj(current(), 99, 99, "");
            hmfree(current()->cfp_dirty);
            continue;
        }
        // The samples take both ends, the turn from the first row to the second at 387 and 388,
        // and the two items around 100,000.
        for (int k : {0, 1, 387, 388, 99999, 100000, n - 1}) {
            ASSERT_TRUE(slot_of(1000 + (uint64_t)k, 7, "", &row, &col));
            EXPECT_EQ(col, base + k % 388) << k;
            EXPECT_EQ(row, base + k / 388) << k;
        }
        EXPECT_EQ(arrlen(current()->cell_free_positions), n);
        EXPECT_EQ(ctx->save_needed, 1);
        EXPECT_EQ(hmlen(current()->cfp_dirty), n) << "the save sends every moved item to peers";
    }
}

TEST_F(FreeDrag, AMapSwitchCancelsTheDrag)
{
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    // The id is copied and the map looked up by it from here on, so nothing rests on the pointer
    // staying valid.
    std::string other_id = other->id;
    press_item(cx(3), cy(2));
    ui_map__dm_drag_move(cx(3) + 70.0f, cy(2));
    ASSERT_TRUE(ui_map__dm_drag_active());
    // The current map id changes before the handler is called, so the drag is cancelled when the
    // context already names the new map.
    uuid_set(ctx->current_map_id, other_id.c_str());
    ui_map_decoupled_on_map_switch(map(other_id));
    EXPECT_FALSE(ui_map__dm_drag_active());
    EXPECT_FALSE(ui_map_decoupled_gesture_active());
    // A release that arrives after the switch finds no drag and must write nothing into either
    // map.
    ui_map__dm_drag_release();
    EXPECT_EQ(arrlen(map(other_id)->cell_free_positions), 0) << "nothing written into the new map";
    uuid_set(ctx->current_map_id, id.c_str());
    ui_map_decoupled_on_map_switch(current());
    EXPECT_EQ(arrlen(current()->cell_free_positions), 0) << "back on the map, no item moved";
}

namespace {

// Collects the ids of the notes sent to peers. It is a global because the hook is a captureless
// lambda.
struct NoteSends {
    std::vector<std::string> ids;
};
NoteSends g_sends;

}  // namespace

TEST_F(FreeDrag, AFrameMovesItsCellsItemsAndNotesSavingEachNoteOnce)
{
    Map* m = current();
    // Rows 0-1, columns 8-11: four never-moved cells (columns 8, 9), one object pulled out inside
    // beside them, one outside.
    ASSERT_NE(frame(sx(8), sy(0), 140.0f, 70.0f), nullptr);
    // The frame runs from 262.5 to 402.5 across and from -17.5 to 52.5 down. Slot (1, 10) lies
    // within it, slot (4, 4) does not.
    place(hash_at(1, 6), hash_at(2, 6), "inside", 1, 10);
    place(hash_at(1, 7), hash_at(2, 7), "outside", 4, 4);
    // One note wholly inside the frame, one sticking out of its right edge, one of the grid layout.
    struct {
        // The first note ends at 290, inside the frame's right edge at 402.5; the second runs from
        // 380 to 420 and crosses it. The third has the first one's place but belongs to the other
        // layout.
        const char* id;
        uint8_t kind;
        float x, w;
    } notes[] = {{"11111111-2222-4333-8444-555555555555", NOTE_SURFACE_MAP_FREE, 270.0f, 20.0f},
                 {"66666666-2222-4333-8444-555555555555", NOTE_SURFACE_MAP_FREE, 380.0f, 40.0f},
                 {"77777777-2222-4333-8444-555555555555", NOTE_SURFACE_MAP_GRID, 270.0f, 20.0f}};
    for (const auto& d : notes) {
        // The notes are put straight into the map's array, with no database write or send. The
        // height above stays 0 from the empty Note, so a move by 70 ends at 70.
        Note* n = &m->notes[m->notes_count++];
        *n = Note{};
        uuid_set(n->id, d.id);
        uuid_set(n->surface_id, id.c_str());
        n->surface_kind = d.kind;
        n->wx = d.x;
        n->ww = d.w;
        n->wh = 20.0f;
    }
    g_sends.ids.clear();
    g_note_sync_hooks.note_mut_send = [](const Note* n) { g_sends.ids.push_back(n->id); };
    // As host, a saved note is also sent to peers, which the hook above records.
    g_net_fakes.role = NET_ROLE_HOST;
    clean_flags();

    // The press is at y = -20, just above the frame's top edge at -17.5, where its header is.
    ASSERT_TRUE(ui_map__dm_move_begin(&m->cellframes[0], 300.0f, -20.0f));
    EXPECT_EQ(ui_map__dm_move_child_count(), 5) << "four cells and the object inside";
    SqlTrace trace(db_);
    // A stranger two rows below cell (0, 9) blocks a move of two rows: the frame waits.
    place(hash_at(1, 8), hash_at(2, 8), "", 2, 9);
    // From -20 to 50 is 70 units, two rows. Cell (0, 9) would land on the stranger at (2, 9), and
    // one blocked child holds back the frame and the other children too.
    ui_map__dm_move_move(300.0f, 50.0f);
    float x, y, w, h;
    g3_cellframe_world(&m->cellframes[0], &ctx->style, &x, &y, &w, &h);
    EXPECT_EQ(y, sy(0)) << "blocked";
    // The three are the object inside, the one outside and the stranger; a fourth would be a cell
    // moved before the block was noticed.
    EXPECT_EQ(arrlen(m->cell_free_positions), 3) << "no child settled";
    // Four columns right and two rows down is free.
    ui_map__dm_move_move(440.0f, 50.0f);
    g3_cellframe_world(&m->cellframes[0], &ctx->style, &x, &y, &w, &h);
    EXPECT_EQ(x, sx(12));
    EXPECT_EQ(y, sy(2));
    int32_t row, col;
    ASSERT_TRUE(slot_of(hash_at(1, 0), hash_at(2, 8), "", &row, &col)) << "a never-moved cell left the grid";
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 12);
    ASSERT_TRUE(slot_of(hash_at(1, 6), hash_at(2, 6), "inside", &row, &col));
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 14);
    ASSERT_TRUE(slot_of(hash_at(1, 7), hash_at(2, 7), "outside", &row, &col));
    EXPECT_EQ(row, 4);
    EXPECT_EQ(col, 4);
    EXPECT_EQ(ctx->save_needed, 1);
    NoteSurfaceRef s;
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_FREE, id.c_str(), false, &s));
    Note* inner = note_get(&s, "11111111-2222-4333-8444-555555555555");
    Note* outer = note_get(&s, "66666666-2222-4333-8444-555555555555");
    ASSERT_TRUE(inner && outer);
    // The note moves by the frame's own step: 270 + 140 = 410 and 0 + 70 = 70.
    EXPECT_EQ(inner->wx, 410.0f);
    EXPECT_EQ(inner->wy, 70.0f);
    EXPECT_EQ(outer->wx, 380.0f) << "a note sticking out stays";
    // Read from the array directly, because the surface resolved above is that of the free layout.
    EXPECT_EQ(m->notes[2].wx, 270.0f) << "the grid layout's note stays";
    ui_map__dm_move_move(441.0f, 51.0f);  // the same slots again
    EXPECT_EQ(trace.count_prefix("INSERT OR REPLACE INTO notes"), 0) << "notes move in memory";
    EXPECT_TRUE(g_sends.ids.empty());
    // The release is the point where the moved note is written and sent, so a long move costs one
    // save and not one for each step.
    ui_map__dm_move_end();
    EXPECT_FALSE(ui_map__dm_move_active());
    EXPECT_EQ(trace.count_prefix("INSERT OR REPLACE INTO notes"), 1) << "saved once at the release";
    ASSERT_EQ(g_sends.ids.size(), 1u);
    EXPECT_EQ(g_sends.ids[0], "11111111-2222-4333-8444-555555555555");
}

// A frame with nothing inside it moves alone, and the map records the move so it is saved.
TEST_F(FreeDrag, MovingAnEmptyFrameMarksTheMapDirty)
{
    Map* m = current();
    // Slot (40, 40) lies well past the grid's cells, so the frame holds no items.
    ASSERT_NE(frame(sx(40), sy(40), 70.0f, 70.0f), nullptr);
    clean_flags();
    ASSERT_TRUE(ui_map__dm_move_begin(&m->cellframes[0], sx(40) + 5.0f, sy(40) + 5.0f));
    EXPECT_EQ(ui_map__dm_move_child_count(), 0);
    // Both points are 5 units into their slot, so the step is exactly 70 by 35: two columns and
    // one row.
    ui_map__dm_move_move(sx(42) + 5.0f, sy(41) + 5.0f);
    ui_map__dm_move_end();
    float x, y, w, h;
    g3_cellframe_world(&m->cellframes[0], &ctx->style, &x, &y, &w, &h);
    EXPECT_EQ(x, sx(42));
    EXPECT_EQ(y, sy(41));
    // With no child to raise it, the flag can only come from the frame's own new position.
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(FreeDrag, ChildrenThatWouldShareASlotHoldTheFrame)
{
    // An object pulled out over cell (1, 1), which never left the grid: both are children, and
    // both would take one slot.
    Map* m = current();
    ASSERT_NE(frame(sx(0), sy(0), 105.0f, 70.0f), nullptr);
    place(hash_at(1, 6), hash_at(2, 6), "over", 1, 1);
    ASSERT_TRUE(ui_map__dm_move_begin(&m->cellframes[0], 0.0f, -20.0f));
    // 140 units are four columns, so the cell and the object over it would both go to (1, 5). The
    // clash is between two moving items, with no staying item on the target.
    ui_map__dm_move_move(140.0f, -20.0f);
    float x, y, w, h;
    g3_cellframe_world(&m->cellframes[0], &ctx->style, &x, &y, &w, &h);
    EXPECT_EQ(x, sx(0));
    // The one position is the object's own from before; a second would mean that the cell had left
    // the grid.
    EXPECT_EQ(arrlen(m->cell_free_positions), 1);
    ui_map__dm_move_end();
}

TEST_F(FreeDrag, AFrameOfMoreThan99999ItemsStartsNoMove)
{
    Map* m = current();
    // Columns 100-499, rows 0-299, away from the grid's cells.
    ASSERT_NE(frame(sx(100), sy(0), 400 * 35.0f, 300 * 35.0f), nullptr);
    // The items fill the frame's slots row by row up to the limit. The frame has 400 x 300 =
    // 120,000 slots, so there is room for one more.
    for (int i = 0; i < DM_MOVE_CHILDREN_MAX; i++) place(5000 + (uint64_t)i, 9, "", i / 400, 100 + i % 400);
    struct Case {
        int extra;
        bool moves;
    } cases[] = {{0, true}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // Slot (299, 499) is the frame's last one, so the extra item counts as inside. It stays in
        // place, which is why this case comes second.
        if (c.extra) place(1, 1, "", 299, 499);
        g_open_map_status.clear();
        // The begin is refused as a whole: no move is active afterwards, and a status message
        // tells the user why.
        EXPECT_EQ(ui_map__dm_move_begin(&m->cellframes[0], sx(101), sy(0) - 5.0f), c.moves);
        EXPECT_EQ(ui_map__dm_move_active(), c.moves);
        if (c.moves) {
            EXPECT_EQ(ui_map__dm_move_child_count(), DM_MOVE_CHILDREN_MAX);
            EXPECT_TRUE(g_open_map_status.empty());
        } else {
            ASSERT_FALSE(g_open_map_status.empty());
            EXPECT_EQ(g_open_map_status.back(), DM_MSG_CELLFRAME_TOO_BIG);
        }
        ui_map__dm_move_end();
    }
}

TEST_F(FreeDrag, DoubleClicksOpenTheEditorsThroughTheirSlots)
{
    // Static because the hooks are captureless lambdas. They outlive one run of the test, so the
    // strings are reset below. "unset" differs from the empty id that a cell box reports, so a
    // hook that was not called shows up.
    static std::string shown_frame, focused;
    static int64_t panel_row = -1, panel_col = -1;
    shown_frame.clear();
    focused = "unset";
    Map* m = current();
    Cellframe* f = frame(sx(0), sy(0), 105.0f, 70.0f);
    ASSERT_NE(f, nullptr);
    // The id is copied, so the comparison below does not read through the frame pointer later on.
    std::string fid = f->cellframe_id;
    // Empty slots do nothing.
    EXPECT_TRUE(ui_map__dm_header_press(&m->cellframes[0], true, 0.0f, -20.0f));
    press_item(cx(4), cy(3), true);
    g_edit_cellframe_panel_hooks.show = [](const char* cid) { shown_frame = cid; };
    g_cell_panel_hooks.open_cell_data_panel = [](uint64_t, uint64_t, int64_t r, int64_t c) {
        panel_row = r;
        panel_col = c;
    };
    g_cell_panel_hooks.set_focused_object = [](const char* obj) { focused = obj; };
    EXPECT_TRUE(ui_map__dm_header_press(&m->cellframes[0], true, 0.0f, -20.0f));
    EXPECT_EQ(shown_frame, fid);
    EXPECT_FALSE(ui_map__dm_move_active()) << "a double click starts no move";
    // The same press as a single click does start a move, so the frame can be moved and opened
    // from one header.
    EXPECT_TRUE(ui_map__dm_header_press(&m->cellframes[0], false, 0.0f, -20.0f));
    EXPECT_TRUE(ui_map__dm_move_active());
    ui_map__dm_move_end();
    press_item(cx(4), cy(3), true);
    EXPECT_EQ(panel_row, 3);
    EXPECT_EQ(panel_col, 4);
    EXPECT_EQ(focused, "") << "the cell box";
    EXPECT_FALSE(ui_map__dm_drag_pending()) << "a double click prepares no drag";
    // The object belongs to row 1 but lies at slot (8, 8). The panel must open on row 1: the
    // labels decide, not the place on the map.
    place(hash_at(1, 1), hash_at(2, 1), "obj-1", 8, 8);
    press_item(cx(8), cy(8), true);
    EXPECT_EQ(focused, "obj-1");
    EXPECT_EQ(panel_row, 1);
}

TEST_F(FreeDrag, ThePointerHandlersCarryADragAndAFrameMove)
{
    MapView* v = ui_map_view();
    // Builds an event for a world point: the view's pointer gets the point itself and the event
    // its screen position, so the two agree for the handlers.
    auto event = [&](uint8_t kind, float wx, float wy) {
        v->mouse_world_x = wx;
        v->mouse_world_y = wy;
        UiEvent ev = {};
        ev.kind = kind;
        ui_map_world_to_screen(wx, wy, &ev.x, &ev.y);
        return ev;
    };
    // A cell box: press, a move past the threshold, the release.
    UiEvent ev = event(UI_EV_PRESS, cx(3), cy(2));
    ASSERT_TRUE(ui_map_decoupled_on_left_down(nullptr, &ev));
    // 70 units are two columns, well past the threshold, so the box goes from column 3 to 5.
    ev = event(UI_EV_MOVE, cx(3) + 70.0f, cy(2));
    EXPECT_TRUE(ui_map_decoupled_on_mouse_move(&ev));
    EXPECT_TRUE(ui_map_decoupled_gesture_active());
    ev = event(UI_EV_RELEASE, cx(3) + 70.0f, cy(2));
    EXPECT_TRUE(ui_map_decoupled_on_mouse_up(&ev));
    int32_t row, col;
    ASSERT_TRUE(slot_of(hash_at(1, 2), hash_at(2, 3), "", &row, &col));
    EXPECT_EQ(col, 5);
    // A frame's header: the press moves it with the cell inside.
    UiHarness ui;
    ui.init();
    ASSERT_NE(frame(sx(10), sy(5), 70.0f, 70.0f), nullptr);
    place(hash_at(1, 9), hash_at(2, 9), "", 5, 10);
    // Two units above the frame's top edge, on its header; a press inside would meet the cell
    // instead.
    ev = event(UI_EV_PRESS, sx(10) + 30.0f, sy(5) - 2.0f);
    ASSERT_TRUE(ui_map_decoupled_on_left_down(&ui.ctx, &ev));
    ASSERT_TRUE(ui_map__dm_move_active());
    // Straight down by 105 units, three rows: the cell goes from row 5 to 8 and keeps column 10.
    ev = event(UI_EV_MOVE, sx(10) + 30.0f, sy(5) - 2.0f + 105.0f);
    EXPECT_TRUE(ui_map_decoupled_on_mouse_move(&ev));
    ev = event(UI_EV_RELEASE, sx(10) + 30.0f, sy(5) - 2.0f + 105.0f);
    EXPECT_TRUE(ui_map_decoupled_on_mouse_up(&ev));
    EXPECT_FALSE(ui_map__dm_move_active());
    ASSERT_TRUE(slot_of(hash_at(1, 9), hash_at(2, 9), "", &row, &col));
    EXPECT_EQ(row, 8);
    EXPECT_EQ(col, 10);
}
