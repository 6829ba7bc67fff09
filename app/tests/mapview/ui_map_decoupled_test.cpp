// ctest-labels: freelayout mapview loadproof framespeed
#include "mapview/ui_map_decoupled.h"

#include "maps/maps.h"
#include "axes/cells.h"
#include "collab/net.h"
#include "core/qel_crypto.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_hover_labels.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "toolkit/ui_lib.h"
#include "support/map_context_fixture.h"
#include "support/ui_harness.h"
#include "support/open_map_fixture.h"
#include "support/free_map_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string>
#include <utility>
#include <gtest/gtest.h>

namespace {

const char* const kWs = "11111111-1111-4111-8111-111111111111";
const char* const kMapA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const char* const kMapB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
// No workspace of the fixtures holds this id; a test writes it into the record that map B leaves
// behind.
const char* const kMapC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// The selection is process-wide state reached through free functions, so each test drops it both
// before and after itself. Without this, keys added by one test would show up in the counts and
// the order that the next one checks.
class Selection : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        ui_map_decoupled_shutdown();
    }
    void TearDown() override
    {
        // The reverse of the order in SetUp: the view's state goes first, while the context it was
        // built on is still as the test left it.
        ui_map_decoupled_shutdown();
        g3_testing_reset();
    }
};

// A workspace of the local list holding maps with the given ids.
class MapSwitch : public Selection {
protected:
    void SetUp() override
    {
        // Must come first: it resets the context, and the workspace built below has to go into the
        // context that the test will use.
        Selection::SetUp();
        Workspace w = {};
        uuid_set(w.id, kWs);
        for (const char* id : {kMapA, kMapB}) {
            // Left uninitialized on purpose of speed or brevity makes no difference here, since
            // map_init_new fills the record without reading or freeing what it held. A record that
            // already owns arrays must therefore have them freed before it is passed in again.
            Map m;
            map_init_new(&m, id);
            arrput(w.maps, m);
        }
        // arrput copies the struct but not what it points to, so from here on the context's list
        // holds the only live reference to the maps array, and w must not be used or freed on its
        // own.
        arrput(g3_context()->workspaces, w);
    }
    // Looks the map up on each call, because the result points into a growable array and would be
    // stale after an insertion that moved it.
    Map* map(int i) { return &g3_context()->workspaces[0].maps[i]; }
};

}  // namespace

// Keys are ordered by row hash, then column hash, then object id. Seven adds leave four keys: the
// second (5, 1, "b") is a duplicate, and the two with a zero row or column hash are ignored. A
// null object id is stored as the empty string, which is how the last key is found again.
TEST_F(Selection, AddKeepsOrderAndDropsDuplicatesAndZeroHashes)
{
    dm_selection_add(5, 1, "b");
    dm_selection_add(2, 9, "");
    dm_selection_add(5, 1, "a");
    dm_selection_add(5, 1, "b");
    dm_selection_add(0, 1, "x");
    dm_selection_add(1, 0, "x");
    dm_selection_add(0xffffffffffffffffull, 1, nullptr);  // unsigned order: last
    ASSERT_EQ(dm_selection_count(), 4);
    const DmSelKey* k = dm_selection_items();
    EXPECT_EQ(k[0].row_hash, 2u);
    EXPECT_STREQ(k[1].object_id, "a");
    EXPECT_STREQ(k[2].object_id, "b");
    EXPECT_EQ(k[3].row_hash, 0xffffffffffffffffull);
    EXPECT_TRUE(dm_selection_contains(5, 1, "a"));
    EXPECT_TRUE(dm_selection_contains(0xffffffffffffffffull, 1, ""));
    // The empty id is a key of its own and no wildcard: selecting objects "a" and "b" of cell (5,
    // 1) doesn't select the cell itself.
    EXPECT_FALSE(dm_selection_contains(5, 1, ""));
    EXPECT_FALSE(dm_selection_contains(0, 1, "x"));
}

// A key keeps at most 47 characters of an object id. Both ids here are cut to the same 47 letters,
// so the second add is a duplicate, and a lookup with just those letters finds the key.
TEST_F(Selection, IdsSharingTheirFirst47CharactersAreOneKey)
{
    std::string base(47, 'q');
    dm_selection_add(1, 2, (base + "A").c_str());
    dm_selection_add(1, 2, (base + "B-and-more").c_str());
    EXPECT_EQ(dm_selection_count(), 1);
    EXPECT_TRUE(dm_selection_contains(1, 2, base.c_str()));
    EXPECT_STREQ(dm_selection_items()[0].object_id, base.c_str());
}

// Appending is the bulk path: it neither sorts nor drops duplicates, so dm_selection_normalize has
// to follow before the array is in order and free of repeats. Adding one key at a time keeps both
// rules by itself.
TEST_F(Selection, BulkAppendEndsAtExactlyTheCapAndNormalizeRestoresOrder)
{
    // Duplicates first: they must not count once normalized, and still the append stops at the cap.
    dm_selection_append(3, 3, "");
    dm_selection_append(3, 3, "");
    dm_selection_append(0, 3, "");  // skipped, not counted
    dm_selection_normalize();
    ASSERT_EQ(dm_selection_count(), 1);
    uint64_t appended = 0;
    // Row hashes run downwards so that the keys arrive in reverse order and the sort has real work
    // to do. Column hash 7 keeps them all distinct from the key (3, 3) that is already there,
    // including the one with row hash 3.
    for (uint64_t r = 2000000; r > 0; r--) {
        appended++;
        // False means that the selection is full now, not that this key was refused: the append
        // that fills the last place stores its key and returns false. Starting from one key,
        // DM_SEL_MAX - 1 appends therefore give exactly DM_SEL_MAX keys.
        if (!dm_selection_append(r, 7, "")) break;
    }
    EXPECT_EQ(appended, (uint64_t)DM_SEL_MAX - 1);
    EXPECT_EQ(dm_selection_count(), DM_SEL_MAX);
    EXPECT_FALSE(dm_selection_append(1, 1, ""));
    // All keys are distinct at this point, so sorting must not change the count. The loop below
    // then requires each neighbouring pair to be strictly ascending, which rules out both disorder
    // and duplicates.
    dm_selection_normalize();
    EXPECT_EQ(dm_selection_count(), DM_SEL_MAX);
    const DmSelKey* k = dm_selection_items();
    for (int64_t i = 1; i < dm_selection_count(); i++) ASSERT_LT(dm_selection_compare(&k[i - 1], &k[i]), 0) << i;
    dm_selection_add(1, 1, "");  // full: ignored
    EXPECT_EQ(dm_selection_count(), DM_SEL_MAX);
    EXPECT_FALSE(dm_selection_contains(1, 1, ""));
    EXPECT_TRUE(dm_selection_contains(3, 3, ""));
}

// Clearing sets the count to zero but keeps the array, so the next add writes to the same address.
// ui_map__dm_clear_selection goes further and releases it, after which the item pointer is null
// and lookups must still answer false.
TEST_F(Selection, ClearKeepsStorageAndFreeEmpties)
{
    dm_selection_add(1, 2, "");
    const DmSelKey* before = dm_selection_items();
    dm_selection_clear();
    EXPECT_EQ(dm_selection_count(), 0);
    dm_selection_add(3, 4, "");
    EXPECT_EQ(dm_selection_items(), before) << "the array is reused";
    ui_map__dm_clear_selection();
    EXPECT_EQ(dm_selection_items(), nullptr);
    EXPECT_FALSE(dm_selection_contains(3, 4, ""));
}

// The marquee is first widened to whole slots, then an item is inside if its centre lies within
// that box, edges included. With corners (1, 1) and (2, 2) the box is -5 to 5 both ways: the item
// at (-5, -5) has its centre at (0, 0) and is in, the one at (5, -5) has it at (10, 0) and is out.
TEST(Marquee, SnapsOutwardToWholeSlotBoxes)
{
    // Pitch 10: slot lines at ..., -5, 5, 15, ...; an item at (x, y) has its centre at (x + 5, y + 5).
    struct Case {
        const char* name;
        float ax, ay, bx, by;
        float x, y;
        bool in;
    } cases[] = {
        {"part of a cell selects it", 1, 1, 2, 2, -5, -5, true},
        {"the neighbour is outside", 1, 1, 2, 2, 5, -5, false},
        {"corners given in any order", 2, 2, -8, 1, -15, -5, true},
        {"zero size on a slot line selects nothing", 5, 5, 5, 5, -5, -5, false},
        {"zero size on a slot line, other side", 5, 5, 5, 5, 5, 5, false},
        {"zero size inside a box selects it", 3, 3, 3, 3, -5, -5, true},
        {"an item centred on the edge is inside", 1, 1, 2, 2, 0, -5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Corners are sorted before they are widened: x from 2 to -8 becomes -8 to 2 and then -15
        // to 5, which takes in the item centred at -10. A marquee of no size at exactly 5 rounds
        // to 5 both down and up, so its box stays empty, while one at 3 opens to -5 to 5.
        EXPECT_EQ(ui_map__dm_marquee_contains(c.ax, c.ay, c.bx, c.by, c.x, c.y, 10, 10), c.in);
    }
    DmRect r;
    // A pitch of zero has no slot lines to snap to, so the function reports failure instead of
    // dividing by it.
    EXPECT_FALSE(ui_map__dm_snapped_rect(0, 0, 50, 50, 0, 10, &r)) << "no pitch";
    // x from 1 to 12 crosses the line at 5 and so covers two slots, -5 to 15; y from 1 to 2 stays
    // within one, -5 to 5.
    ASSERT_TRUE(ui_map__dm_snapped_rect(1, 1, 12, 2, 10, 10, &r));
    EXPECT_EQ(r.left, -5);
    EXPECT_EQ(r.right, 15);
    EXPECT_EQ(r.top, -5);
    EXPECT_EQ(r.bottom, 5);
}

// A switch files the current selection under the map being left and brings back the one filed for
// the map being entered. An empty selection leaves no entry, so the earlier entry of that map has
// to go too, or its old keys would come back later.
TEST_F(MapSwitch, EachMapKeepsItsSelectionAndAnEmptyOneIsForgotten)
{
    ui_map_decoupled_on_map_switch(map(0));
    dm_selection_add(1, 1, "a-item");
    HoverAxisLabels* h = ui_map_hover_labels();
    // Pinned hover labels refer to a place on the map being left, so the switch has to drop the
    // pin and its anchor along with the selection.
    h->pinned = h->anchor_valid = 1;
    ui_map_decoupled_on_map_switch(map(1));
    EXPECT_EQ(dm_selection_count(), 0) << "B starts empty";
    EXPECT_EQ(h->pinned, 0);
    EXPECT_EQ(h->anchor_valid, 0);
    dm_selection_add(2, 2, "b-item");
    // If a repeated switch were treated as a real one, the unsaved b-item could be replaced by B's
    // older, empty state.
    ui_map_decoupled_on_map_switch(map(1));  // the same map: nothing happens
    EXPECT_EQ(dm_selection_count(), 1);
    ui_map_decoupled_on_map_switch(map(0));
    ASSERT_EQ(dm_selection_count(), 1);
    EXPECT_TRUE(dm_selection_contains(1, 1, "a-item")) << "A -> B -> A restores A's selection";
    dm_selection_clear();
    // Closing a map counts as leaving it: A's now empty selection is handled here, which is what
    // the last check of this test relies on. B's entry is untouched by it.
    ui_map_decoupled_on_map_switch(nullptr);
    EXPECT_EQ(dm_selection_count(), 0) << "no map: no selection";
    ui_map_decoupled_on_map_switch(map(1));
    EXPECT_TRUE(dm_selection_contains(2, 2, "b-item"));
    ui_map_decoupled_on_map_switch(map(0));
    EXPECT_EQ(dm_selection_count(), 0) << "A left with an empty selection is forgotten";
}

// Selections belong to a map's id, not to the address of its record. Records are reused in place
// when maps come and go, so a comparison of pointers would hand B's selection to C.
TEST_F(MapSwitch, AReusedRecordAndADeletedMapInheritNothing)
{
    ui_map_decoupled_on_map_switch(map(1));
    dm_selection_add(9, 9, "");
    ui_map_decoupled_on_map_switch(map(0));
    // B is deleted and its record's place is taken by a new map C.
    Map* b = map(1);
    // map_init_new doesn't release what the record held, so the inner arrays have to be freed
    // first or they would leak.
    free_map_inner_arrays(b);
    map_init_new(b, kMapC);
    ui_map_decoupled_on_map_switch(b);
    EXPECT_EQ(dm_selection_count(), 0) << "C at B's address starts empty";
    // Were B's id to come back, its dropped entry holds nothing either.
    free_map_inner_arrays(b);
    map_init_new(b, kMapB);
    // Goes through A because record b is the one currently open, as C. Only a real change of map
    // makes the next call look up an entry for B's id.
    ui_map_decoupled_on_map_switch(map(0));
    ui_map_decoupled_on_map_switch(b);
    EXPECT_EQ(dm_selection_count(), 0) << "the deleted map's entry was dropped";
}

// The hook takes no map: it finds the open one through the workspace and map ids in the context.
// It has to answer false when those ids are not set, and to follow the map's array of free
// positions directly, without any call that announces the change.
TEST_F(MapSwitch, FreeObjectsHookAnswersForTheOpenMap)
{
    ui_map_decoupled_register_hooks();
    G3Context* ctx = g3_context();
    ASSERT_NE(g3_hooks().current_map_has_free_objects, nullptr);
    EXPECT_FALSE(g3_hooks().current_map_has_free_objects(ctx)) << "no map open";
    uuid_set(ctx->current_workspace_id, kWs);
    uuid_set(ctx->current_map_id, kMapA);
    EXPECT_FALSE(g3_hooks().current_map_has_free_objects(ctx));
    CellFreePos p = {};
    p.row_hash = 1;
    p.col_hash = 2;
    arrput(map(0)->cell_free_positions, p);
    EXPECT_TRUE(g3_hooks().current_map_has_free_objects(ctx));
    g_ui_map_decoupled_hooks.dm_selection_add(4, 5, "");
    EXPECT_TRUE(dm_selection_contains(4, 5, ""));
    // These hooks are global and would otherwise stay installed for the tests that run after this
    // one.
    g_ui_map_decoupled_hooks = {};
}

namespace {

// A stored map of the real application database, open in free layout, and a view of pitch 35
// (slot lines at -17.5, 17.5, 52.5, ...).
class OpenFreeMap : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        ui_map_decoupled_shutdown();
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        // The id is kept instead of the pointer, because creating another map can move the
        // records; tests look the map up again by this id.
        map_id = m->id;
        uuid_set(ctx->current_map_id, map_id.c_str());
        g3_map_set_decoupled(map_id.c_str(), 1);
        ctx->style = m->style;
        // The origin is counted in cells, not in world units. At zero, cell (0, 0) is centred on
        // the world's zero point and the slot lines fall where the expected values of the tests
        // assume them.
        ctx->style.decoupled_origin_x = ctx->style.decoupled_origin_y = 0.0f;
        MapView* v = ui_map_view();
        v->pitch_x = v->pitch_y = 35.0f;
        // Makes this the map that the selection and any drag belong to, so that a later switch to
        // another map is seen as a change.
        ui_map_decoupled_on_map_switch(m);
    }
    void TearDown() override
    {
        ui_map_decoupled_shutdown();
        ui_map_testing_reset();
        MapContextTest::TearDown();
    }
    std::string map_id;
};

}  // namespace

TEST_F(OpenFreeMap, RoundsToWholeCellsUnlessFreeLayoutSnapsNothing)
{
    struct Case {
        const char* name;
        uint8_t decoupled, snap;
        float want_x;
    } cases[] = {
        {"free layout, snapping on", 1, 1, 3.0f},
        {"free layout, snapping off", 1, 0, 2.6f},
        {"grid layout always rounds", 0, 0, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g3_map_set_decoupled(map_id.c_str(), c.decoupled);
        ctx->style.snap_to_grid = c.snap;
        // A drag adds to the origin it finds at the press, so each case has to start from zero
        // again.
        ctx->style.decoupled_origin_x = ctx->style.decoupled_origin_y = 0.0f;
        ctx->save_needed = 0;
        ui_map__dm_origin_drag_begin(100.0f, 50.0f);
        ui_map__dm_origin_drag_move(100.0f + 2.6f * 35.0f, 50.0f - 0.4f * 35.0f);
        EXPECT_NEAR(ctx->style.decoupled_origin_x, c.want_x, 1e-4);
        EXPECT_NEAR(ctx->style.decoupled_origin_y, c.snap || !c.decoupled ? 0.0f : -0.4f, 1e-4);
        EXPECT_EQ(map(map_id)->dirty, 1);
        // The map is marked dirty with the first move, but the save is requested once, at the
        // release; otherwise every mouse move of a drag would ask for one.
        EXPECT_EQ(ctx->save_needed, 0) << "saved at the release only";
        ui_map__dm_origin_drag_end();
        EXPECT_EQ(ctx->save_needed, 1);
        EXPECT_FALSE(ui_map__dm_origin_drag_active());
    }
}

// A drag writes to the style in the context, and that style belongs to whichever map is open. The
// switch therefore has to cancel the drag, or the remaining moves would shift the new map's
// origin.
TEST_F(OpenFreeMap, AMapSwitchMidDragLeavesTheNewMapsOriginAlone)
{
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    std::string other_id = other->id;
    ui_map__dm_origin_drag_begin(0.0f, 0.0f);
    ui_map__dm_origin_drag_move(70.0f, 0.0f);
    EXPECT_EQ(ctx->style.decoupled_origin_x, 2.0f);
    // The other map opens with its own origin while the button is still down.
    uuid_set(ctx->current_map_id, other_id.c_str());
    ctx->style.decoupled_origin_x = 7.0f;
    ui_map_decoupled_on_map_switch(map(other_id));
    EXPECT_FALSE(ui_map__dm_origin_drag_active());
    // 350 units are 10 cells, so a drag that was still alive would leave an origin other than 7
    // here.
    ui_map__dm_origin_drag_move(350.0f, 0.0f);
    ui_map__dm_origin_drag_end();
    EXPECT_EQ(ctx->style.decoupled_origin_x, 7.0f);
}

namespace {
// At namespace scope because the lambda set as the status hook captures nothing and needs a place
// to write to.
std::string g_status;
}  // namespace

// Painting snaps the dragged rectangle outward to whole slots, then cuts it at a frame in its way.
// Dragging from (0, 0) to (200, 20) would reach x = 227.5, but the neighbour starts at 87.5, so
// the width is 87.5 + 17.5 = 105. The height runs from -17.5 to 52.5, since 20 lies beyond the
// slot line at 17.5.
TEST_F(OpenFreeMap, PaintingStopsAtANeighbourAndSnapsToWholeSlots)
{
    Map* m = map(map_id);
    char id[37];
    qel_uuid_v4(id);
    ASSERT_NE(g3_map_add_cellframe_with_id(m, id, 87.5f, -17.5f, 70.0f, 70.0f), nullptr);
    struct Case {
        const char* name;
        float ax, ay, bx, by, hh;
        bool made;
        float x, y, w, h;
    } cases[] = {
        {"runs into the neighbour's left edge", 0, 0, 200, 20, 10, true, -17.5f, -17.5f, 105.0f, 70.0f},
        {"a sub-slot drag is one slot", 1, 1, 10, 10, 5, true, -17.5f, -17.5f, 35.0f, 35.0f},
        {"shorter than the header: nothing", 1, 1, 10, 3, 20, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ptrdiff_t before = arrlen(m->cellframes);
        ctx->save_needed = 0;
        ui_map__dm_paint_begin(c.ax, c.ay);
        ui_map__dm_paint_move(c.bx, c.by);
        // The header height is compared with the height as dragged, before snapping. In the last
        // case 2 units are less than 20 and nothing is made, although the snapped height of 35
        // would have passed.
        ui_map__dm_paint_end(c.hh);
        float sx, sy, ex, ey;
        EXPECT_FALSE(ui_map__dm_painting(&sx, &sy, &ex, &ey)) << "painting ends at the release";
        ASSERT_EQ(arrlen(m->cellframes), before + (c.made ? 1 : 0));
        if (!c.made) continue;
        EXPECT_EQ(ctx->save_needed, 1);
        float x, y, w, h;
        // A new frame is appended, so the old length is its index. Its rectangle is read back in
        // world units through the style, as its stored form depends on the map's layout.
        g3_cellframe_world(&m->cellframes[before], &ctx->style, &x, &y, &w, &h);
        EXPECT_NEAR(x, c.x, 1e-3);
        EXPECT_NEAR(y, c.y, 1e-3);
        EXPECT_NEAR(w, c.w, 1e-3);
        EXPECT_NEAR(h, c.h, 1e-3);
        // Removed so that the next case meets only the first neighbour and not the frame just
        // painted over the same slots.
        g3_map_remove_cellframe(m, m->cellframes[before].cellframe_id);
    }
}

TEST_F(OpenFreeMap, The65thCellframeIsRefusedWithAStatusText)
{
    Map* m = map(map_id);
    for (int i = 0; i < MAP_CELLFRAMES_MAX; i++) {
        char id[37];
        qel_uuid_v4(id);
        // The frames stand in a row from x = 1000, far from the area painted below, so that only
        // the limit can stop the painting and not a neighbour.
        ASSERT_NE(g3_map_add_cellframe_with_id(m, id, 1000.0f + 35.0f * i, 1000.0f, 35.0f, 35.0f), nullptr);
    }
    g_status.clear();
    g_net_hooks.status_set = [](const char* text) { g_status = text; };
    ui_map__dm_paint_begin(0, 0);
    ui_map__dm_paint_move(60, 60);
    // The dragged height of 60 is well above this header height of 5, so the release would make a
    // frame if there were room for one.
    ui_map__dm_paint_end(5);
    EXPECT_EQ(arrlen(m->cellframes), MAP_CELLFRAMES_MAX);
    EXPECT_EQ(g_status, DM_MSG_CELLFRAMES_FULL);
    // The hook writes to this file's string and must not stay set for later tests.
    g_net_hooks.status_set = nullptr;
}

// Each frame goes one sub-layer above the frames it overlaps, limited to span - 1. The five start
// 35 apart and are 210 wide, so all overlap one another and would need layers 0 to 4; with a span
// of 4 the last shares layer 3. The sixth starts at 332.5, exactly where the fifth ends, and a
// shared edge is no overlap, so it is back on layer 0.
TEST_F(OpenFreeMap, OverlappingFramesStackOnSubLayersUpToTheSpan)
{
    Map* m = map(map_id);
    // Five frames over one another, then one beside them touching an edge only.
    for (int i = 0; i < 5; i++) {
        char id[37];
        qel_uuid_v4(id);
        ASSERT_NE(g3_map_add_cellframe_with_id(m, id, -17.5f + 35.0f * i, -17.5f, 210.0f, 105.0f), nullptr);
    }
    char id[37];
    qel_uuid_v4(id);
    ASSERT_NE(g3_map_add_cellframe_with_id(m, id, -17.5f + 35.0f * 10, -17.5f, 35.0f, 35.0f), nullptr);
    uint8_t layers[MAP_CELLFRAMES_MAX];
    ui_map__cellframe_sublayers(m, 4, layers);
    const uint8_t want[] = {0, 1, 2, 3, 3, 0};
    for (int k = 0; k < 6; k++) EXPECT_EQ(layers[k], want[k]) << k;
    // A span below one leaves no layer to give out and ends the process. The death test runs the
    // call in a child process, so this one goes on unharmed.
    EXPECT_DEATH(ui_map__cellframe_sublayers(m, 0, layers), "layer_span < 1");
}

// The result is 0 for a miss, 1 for the body, 2 for the header and 3 for the resize handle. The
// order of the tests decides where they overlap: the handle is centred on the corner (300, 200)
// and wins over the body at (290, 190), and the box's top edge at y = 100 counts as header, not as
// body.
TEST(CellframeHit, HandleThenHeaderThenBody)
{
    // Inset box (100, 100) to (300, 200), header 30 px above it.
    struct Case {
        const char* name;
        float x, y;
        int hit;
    } cases[] = {
        {"top edge is header", 150, 100, 2},
        {"inside the header band", 150, 75, 2},
        {"above the header", 150, 69, 0},
        {"body", 150, 150, 1},
        {"handle outside the box", 313, 213, 3},
        {"handle over the body", 290, 190, 3},
        {"beyond the handle", 315, 200, 0},
        {"left of the box", 99, 150, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui_map__cellframe_hit_test_one(100, 100, 300, 200, 30, c.x, c.y), c.hit);
    }
}

TEST_F(OpenFreeMap, ResetBoxBorderIsAHitAndAPressOnItDragsTheOrigin)
{
    // Screen = world; 4 rows x 3 columns of pitch 35: the box spans (-17.5, -17.5) to (87.5, 122.5).
    MapView* v = ui_map_view();
    v->scale = 1.0f;
    // With scale 1 and no offsets a world unit is a pixel, so the cases can state pixel distances
    // directly as world positions.
    v->offset_x = v->offset_y = v->half_w = v->half_h = 0.0f;
    v->rows_count = 4;
    v->cols_count = 3;
    ctx->style.show_reset_area = 1;
    ctx->style.snap_to_grid = 1;
    struct Case {
        const char* name;
        float x, y;
        bool hit;
    } cases[] = {
        {"the middle is no hit", 35, 50, false},
        {"5 px outside the left edge", -22.5f, 50, true},
        {"7 px outside the left edge", -24.5f, 50, false},
        {"on the right edge", 87.5f, 0, true},
        {"6 px inside the bottom edge", 40, 116.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The border is a band on both sides of each edge, at least 6 pixels but less than 7 wide
        // on a side. The inside of the box stays free for other presses: (35, 50) is 52.5 away
        // from both the left and the right edge.
        EXPECT_EQ(ui_map__reset_box_edge_hit(c.x, c.y), c.hit);
    }
    ctx->style.show_reset_area = 0;
    EXPECT_FALSE(ui_map__reset_box_edge_hit(-22.5f, 50)) << "a hidden reset area is no hit";
    ctx->style.show_reset_area = 1;

    UiEvent press = {};
    press.kind = UI_EV_PRESS;
    press.x = -20.0f;
    press.y = 50.0f;
    // The handlers take the position from the view's world mouse position, so it has to be set
    // before the event is passed on.
    v->mouse_world_x = press.x;
    v->mouse_world_y = press.y;
    ASSERT_TRUE(ui_map_decoupled_on_left_down(nullptr, &press));
    EXPECT_EQ(ui_map_decoupled_cursor(0, 0), UI_CURSOR_GRABBING);
    v->mouse_world_x += 2.6f * 35.0f;
    // The event still carries the coordinates of the press; the 2.6 cells of movement come only
    // from the view's mouse position changed above. Snapping turns them into 3.
    UiEvent move = press;
    move.kind = UI_EV_MOVE;
    EXPECT_TRUE(ui_map_decoupled_on_mouse_move(&move));
    EXPECT_EQ(ctx->style.decoupled_origin_x, 3.0f);
    UiEvent up = press;
    up.kind = UI_EV_RELEASE;
    EXPECT_TRUE(ui_map_decoupled_on_mouse_up(&up));
    EXPECT_FALSE(ui_map__dm_origin_drag_active());
    EXPECT_FALSE(ui_map_decoupled_on_mouse_move(&move)) << "nothing in progress: the map's own handling runs";
    // The box moved with the origin: its old left edge is no border any more.
    EXPECT_FALSE(ui_map__reset_box_edge_hit(-20.0f, 50));
    // Three cells further right, the left edge is at 87.5. The test above at x = -20 is now more
    // than 100 units away from it.
    EXPECT_TRUE(ui_map__reset_box_edge_hit(-17.5f + 3 * 35.0f, 50));
}

TEST_F(OpenFreeMap, ARaisedFrameIsHitFirstAndItsHandleResizesNoSmallerThanACellOr56Pixels)
{
    UiHarness ui;
    ui.init();
    MapView* v = ui_map_view();
    v->scale = 1.0f;
    v->offset_x = v->offset_y = v->half_w = v->half_h = 0.0f;
    // A frame is drawn and hit inset by half the padding. With 10 here, a frame from -17.5 to 87.5
    // has its box from -12.5 to 82.5, which is where its handle sits.
    v->pad_x = v->pad_y = 10.0f;
    Map* m = map(map_id);
    char a[37], b[37];
    qel_uuid_v4(a);
    qel_uuid_v4(b);
    ASSERT_NE(g3_map_add_cellframe_with_id(m, a, -17.5f, -17.5f, 105.0f, 105.0f), nullptr);
    ASSERT_NE(g3_map_add_cellframe_with_id(m, b, 17.5f, 17.5f, 105.0f, 105.0f), nullptr);
    Cellframe* hit = nullptr;
    // The point (60, 60) lies in the bodies of both frames, so the result depends only on which
    // one is in front.
    ASSERT_EQ(ui_map__cellframe_hit_test(&ui.ctx, m, 60, 60, &hit), 1);
    EXPECT_STREQ(hit->cellframe_id, b) << "the later frame is in front";
    ASSERT_NE(cellframe_raise_to_front(m, a), nullptr);
    ASSERT_EQ(ui_map__cellframe_hit_test(&ui.ctx, m, 60, 60, &hit), 1);
    EXPECT_STREQ(hit->cellframe_id, a) << "raised: hit first";

    // A's inset box ends at (82.5, 82.5): a press on its handle starts a resize.
    UiEvent press = {};
    press.kind = UI_EV_PRESS;
    press.x = press.y = 80.0f;
    v->mouse_world_x = v->mouse_world_y = 80.0f;
    // (80, 80) also lies in B's body and in A's own. The press reaches A's handle because A was
    // raised before and because the handle is tested ahead of the body.
    ASSERT_TRUE(ui_map_decoupled_on_left_down(&ui.ctx, &press));
    ASSERT_TRUE(ui_map__dm_resize_active());
    // Snapping off keeps the stored corners exact (a snapping map stores whole slots).
    ctx->style.snap_to_grid = 0;
    struct Case {
        const char* name;
        float scale, to_x, to_y;
        float want_w, want_h;
    } cases[] = {
        {"one slot wider", 1.0f, 80.0f + 35.0f, 80.0f, 140.0f, 105.0f},
        {"far below a cell: 56 px at scale 1", 1.0f, -300.0f, 80.0f, 56.0f, 105.0f},
        {"56 px at scale 0.5 is 112 world units", 0.5f, -300.0f, 80.0f, 112.0f, 112.0f},
        {"at scale 2 the cell is larger than 56 px", 2.0f, -300.0f, 80.0f, 35.0f, 105.0f},
        {"one slot taller", 1.0f, 80.0f, 80.0f + 35.0f, 105.0f, 140.0f},
        {"dragged far up: 56 px high at scale 1", 1.0f, 80.0f, -300.0f, 105.0f, 56.0f},
        {"dragged far up at scale 0.5: 112 high", 0.5f, 80.0f, -300.0f, 112.0f, 112.0f},
        {"dragged far up at scale 2: one cell high", 2.0f, 80.0f, -300.0f, 105.0f, 35.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v->scale = c.scale;
        // The size is worked out from the frame as it was at the press plus the whole distance
        // moved, not from the previous move. That is why each case can start from 105 x 105 again
        // without a new press. The lower limit is the larger of one cell and 56 pixels: 56 / 0.5 =
        // 112 units at scale 0.5, but 56 / 2 = 28 gives way to the cell's 35 at scale 2. It holds
        // for both sides, so at 0.5 the untouched side grows to 112 as well.
        ui_map__dm_resize_move(c.to_x, c.to_y);
        Cellframe* f = nullptr;
        for (ptrdiff_t k = 0; k < arrlen(m->cellframes); k++)
            if (strcmp(m->cellframes[k].cellframe_id, a) == 0) f = &m->cellframes[k];
        ASSERT_NE(f, nullptr);
        float x, y, w, h;
        g3_cellframe_world(f, &ctx->style, &x, &y, &w, &h);
        EXPECT_NEAR(x, -17.5f, 1e-3) << "the top-left stays";
        EXPECT_NEAR(y, -17.5f, 1e-3);
        EXPECT_NEAR(w, c.want_w, 1e-3);
        EXPECT_NEAR(h, c.want_h, 1e-3);
    }
    EXPECT_EQ(ctx->save_needed, 1);
    UiEvent up = press;
    up.kind = UI_EV_RELEASE;
    EXPECT_TRUE(ui_map_decoupled_on_mouse_up(&up));
    EXPECT_FALSE(ui_map__dm_resize_active());
}

// The panel makes the two drawing calls of the map and the test reads back the recorded commands,
// telling them apart by kind and colour. The paint preview needs no call of its own: one of these
// two draws it while painting is in progress.
TEST_F(OpenFreeMap, DrawsTheResetBoxThePaintPreviewAndTheGridAboveFourPixels)
{
    UiHarness ui;
    ui.init();
    MapView* v = ui_map_view();
    v->scale = 1.0f;
    v->aspect = 1.0f;
    v->offset_x = v->offset_y = 0.0f;
    v->half_w = v->half_h = 100.0f;  // screen = world + 100
    v->viewport_w = 1280.0f;
    v->viewport_h = 800.0f;
    v->pad_x = v->pad_y = 10.0f;
    v->rows_count = 4;
    v->cols_count = 3;
    v->visible_min_x = v->visible_min_y = -100.0f;
    // Follows from the viewport: 1280 pixels less the shift of 100 at scale 1. The grid is
    // expected within these bounds, so they have to agree with the scale and offset above.
    v->visible_max_x = 1180.0f;
    v->visible_max_y = 700.0f;
    ctx->style.show_reset_area = 1;
    ctx->style.snap_to_grid = 1;
    UiPanel* p = ui.panel("map", UiRect{0, 0, 1280, 800}, UI_PF_UNDERLAY, [](UiContext* c, UiPanel*) {
        ui_map_decoupled_draw_grid(c);
        ui_map__draw_reset_box(c);
    });
    if (!ui_panel_is_visible(p)) ui_panel_show(p);
    auto lines_of = [&](uint32_t kind, uint32_t colour) {
        std::vector<UiCmd> out;
        for (const UiCmd& c : ui.commands_of(kind))
            if (c.as.line.color == colour) out.push_back(c);
        return out;
    };
    auto grid_rects = [&] {
        int n = 0;
        // Grid lines are recorded as filled rectangles, not as line commands, so they are counted
        // by the rectangle's colour.
        for (const UiCmd& c : ui.commands_of(UI_CMD_RECT)) n += c.as.rect.color == DM_GRID_LINE_COLOUR;
        return n;
    };
    ui.frame();
    std::vector<UiCmd> box = lines_of(UI_CMD_LINE_CRISP, DM_RESET_BOX_COLOUR);
    ASSERT_EQ(box.size(), 4u);
    // The box's world edges -17.5 and 87.5 plus the shift of 100 give 82.5 and 187.5.
    EXPECT_FLOAT_EQ(box[0].as.line.x0, 82.5f);
    EXPECT_FLOAT_EQ(box[0].as.line.y0, 82.5f);
    EXPECT_FLOAT_EQ(box[0].as.line.x1, 187.5f) << "top edge";
    EXPECT_GT(grid_rects(), 0);
    EXPECT_TRUE(lines_of(UI_CMD_LINE_AA, DM_PAINT_PREVIEW_COLOUR).empty());

    ui_map__dm_paint_begin(0, 0);
    ui_map__dm_paint_move(60, 60);
    ui.frame();
    EXPECT_EQ(lines_of(UI_CMD_LINE_AA, DM_PAINT_PREVIEW_COLOUR).size(), 4u) << "the painted frame's outline";
    // Ends the painting so that no preview is in progress during the frames that follow.
    ui_map__dm_paint_end(ui_map__bk_paint_header_h_world(&ui.ctx));

    // A slot 3 pixels wide and high: no grid lines.
    v->scale = 3.0f / 35.0f;
    ui.frame();
    EXPECT_EQ(grid_rects(), 0);
    // Grid layout: no reset box.
    v->scale = 1.0f;
    g3_map_set_decoupled(map_id.c_str(), 0);
    ui.frame();
    EXPECT_TRUE(lines_of(UI_CMD_LINE_CRISP, DM_RESET_BOX_COLOUR).empty());
}

// Each object owns some bits of the cell's mask, and whole_cell_mask has to be the union of all of
// them. The function returns the bits of the objects still in the cell and counts those objects; a
// pulled-out object is one that has a free position under its own id.
TEST_F(OpenFreeMap, TheClumpHoldsWhatIsNotPulledOutAndABadListIsRepairedWithOneWarning)
{
    Map* m = map(map_id);
    CellObjectColor objs[2] = {};
    strcpy(objs[0].object_id, "a");
    objs[0].mask = 1;
    strcpy(objs[1].object_id, "b");
    objs[1].mask = 2;
    objs[0].whole_cell_mask = objs[1].whole_cell_mask = 3;
    // A value that no count can have, so the check below shows that the function really wrote its
    // result.
    int32_t unpulled = -1;
    EXPECT_EQ(ui_map__dm_container_mask(m, 7, 8, objs, 2, false, &unpulled), 3u);
    EXPECT_EQ(unpulled, 2);
    g3_map_set_free_pos_indexed_obj(m, 7, 8, "b", 4, 4, 0.0f, 0.0f);
    // The flag decides whether free positions are looked at. With true, "b" is taken out and bit 1
    // remains; with false, as in the last two calls of this test, both objects count as present
    // although both have been placed elsewhere.
    EXPECT_EQ(ui_map__dm_container_mask(m, 7, 8, objs, 2, true, &unpulled), 1u);
    EXPECT_EQ(unpulled, 1);
    g3_map_set_free_pos_indexed_obj(m, 7, 8, "a", 5, 4, 0.0f, 0.0f);
    EXPECT_EQ(ui_map__dm_container_mask(m, 7, 8, objs, 2, true, &unpulled), 0u) << "all pulled: an empty box";
    EXPECT_EQ(unpulled, 0);

    // The free-position hook gives the slot box's centre.
    ui_map_decoupled_register_hooks();
    float x = 0, y = 0;
    // The position is set with the column before the row, so "a" is in column 5, row 4. Its slot's
    // centre is at the slot number times the pitch, 175 and 140. The cell's own body was never
    // moved, so asking with an empty id finds nothing.
    ASSERT_TRUE(g_ui_map_decoupled_hooks.free_pos_world(7, 8, "a", &x, &y));
    EXPECT_FLOAT_EQ(x, 5 * 35.0f);
    EXPECT_FLOAT_EQ(y, 4 * 35.0f);
    EXPECT_FALSE(g_ui_map_decoupled_hooks.free_pos_world(7, 8, "", &x, &y));
    g_ui_map_decoupled_hooks = {};

    objs[0].whole_cell_mask = objs[1].whole_cell_mask = 7;  // a host's list whose masks disagree
    testing::internal::CaptureStderr();
    // The objects hold bits 1 and 2, but the list claims 7. The result is rebuilt from the objects
    // as 3, and the second call repairs the same list without a further message.
    EXPECT_EQ(ui_map__dm_container_mask(m, 7, 8, objs, 2, false, &unpulled), 3u);
    EXPECT_EQ(ui_map__dm_container_mask(m, 7, 8, objs, 2, false, &unpulled), 3u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN: cell object list"), std::string::npos);
    // The search starts after the first character, so it skips the warning at the very beginning
    // of the output and fails if a second one follows.
    EXPECT_EQ(err.find("WARN", 1), std::string::npos) << "one warning";
}

namespace {

class FreeCells : public FreeMapTest {
protected:
    // Each call builds a fresh frame, so it reflects the positions, selection and marquees as they
    // are at that moment. The instances are copied out because the next frame reuses the buffer.
    static std::vector<GfxCellInstance> push()
    {
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        return std::vector<GfxCellInstance>(gfx_cells_instances(), gfx_cells_instances() + gfx_cells_count());
    }
    // The instances whose top-left is where the item at world top-left (x, y) is drawn.
    static std::vector<GfxCellInstance> at(const std::vector<GfxCellInstance>& cells, float x, float y)
    {
        float sx, sy;
        ui_map_world_to_screen(x + 5.0f, y + 5.0f, &sx, &sy);
        std::vector<GfxCellInstance> out;
        for (const GfxCellInstance& c : cells)
            if (c.x == floorf(sx + 0.5f) && c.y == floorf(sy + 0.5f)) out.push_back(c);
        return out;
    }
    // A free position at slot (row, col), fractions 0: world top-left (col - 0.5, row - 0.5) x 35.
    void place(int64_t row_slot, int64_t col_slot, const char* object_id, int32_t row, int32_t col)
    {
        // This function takes the column before the row, the opposite of the order of place.
        // Swapping them would still compile and put the item at the mirrored slot.
        g3_map_set_free_pos_indexed_obj(current(), hash_at(1, row_slot), hash_at(2, col_slot), object_id, col, row,
                                        0.0f, 0.0f);
    }
};

}  // namespace

TEST_F(FreeCells, MovedBoxesDrawOnceAPulledOutCellIsEmptyAndSelectedOrMarqueedItemsAreOutlined)
{
    // A zero hash is no valid key for a free position or a selection, so the test needs headers
    // with real hashes before its other results mean anything.
    ASSERT_NE(hash_at(1, 2), 0u);
    ASSERT_NE(hash_at(2, 3), 0u);
    std::vector<GfxCellInstance> cells = push();
    size_t grid = cells.size();
    ASSERT_GT(grid, 0u);
    EXPECT_EQ(at(cells, 3 * 35.0f - 17.5f, 2 * 35.0f - 17.5f).size(), 1u) << "cell (2, 3) at its grid slot";
    EXPECT_EQ(at(cells, 3 * 35.0f - 17.5f, 2 * 35.0f - 17.5f)[0].w, 25.0f) << "cell_w wide, inset by half the padding";

    // Cell (2, 3)'s body moved to slot (5, 1): drawn there once and no longer at its grid slot.
    place(2, 3, "", 5, 1);
    cells = push();
    EXPECT_EQ(cells.size(), grid) << "a moved box is drawn once";
    EXPECT_TRUE(at(cells, 3 * 35.0f - 17.5f, 2 * 35.0f - 17.5f).empty());
    ASSERT_EQ(at(cells, 1 * 35.0f - 17.5f, 5 * 35.0f - 17.5f).size(), 2u) << "over cell (5, 1)'s own box";

    // Cell (1, 1) holds two objects, both pulled out: an empty box, and each object on its own.
    uint64_t rh = hash_at(1, 1), ch = hash_at(2, 1);
    const Label* rl = get_label_with_index(1, 1);
    const Label* cl = get_label_with_index(2, 1);
    cell_object_colors_append(rl->db_index, cl->db_index, "o1", 1, 3);
    cell_object_colors_append(rl->db_index, cl->db_index, "o2", 2, 3);
    place(1, 1, "o1", 0, 10);  // right of the grid's last column
    place(1, 1, "o2", 0, 11);
    cells = push();
    std::vector<GfxCellInstance> box = at(cells, 1 * 35.0f - 17.5f, 1 * 35.0f - 17.5f);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].colour, gfx_get_empty_cell_color()) << "all pulled: an empty box";
    EXPECT_EQ(box[0].flags & UI_MAP_FLAG_EMPTY, (uint32_t)UI_MAP_FLAG_EMPTY);
    EXPECT_EQ(at(cells, 10 * 35.0f - 17.5f, -17.5f).size(), 1u) << "object o1 at its free position";
    EXPECT_EQ(at(cells, 11 * 35.0f - 17.5f, -17.5f).size(), 1u) << "object o2 at its free position";
    // Its emptied body moved beside them: drawn there, once, still empty.
    place(1, 1, "", 9, 10);
    cells = push();
    box = at(cells, 10 * 35.0f - 17.5f, 9 * 35.0f - 17.5f);
    ASSERT_EQ(box.size(), 1u) << "a moved box is drawn once";
    EXPECT_EQ(box[0].colour, gfx_get_empty_cell_color());
    EXPECT_TRUE(at(cells, 1 * 35.0f - 17.5f, 1 * 35.0f - 17.5f).empty()) << "not at its grid slot";

    // Highlights: the selection, the rectangle marquee and the state marquee.
    auto outlined = [&](float x, float y) {
        // Highlights are put into the instances when they are pushed, so the cells have to be
        // pushed again for each question.
        std::vector<GfxCellInstance> c = at(push(), x, y);
        return !c.empty() && (c[0].flags & GFX_CELL_FLAG_OUTLINE) != 0;
    };
    float ox = 10 * 35.0f - 17.5f, oy = -17.5f;  // object o1
    EXPECT_FALSE(outlined(ox, oy));
    dm_selection_add(rh, ch, "o1");
    EXPECT_TRUE(outlined(ox, oy)) << "selected object";
    EXPECT_FALSE(outlined(1 * 35.0f - 17.5f, 1 * 35.0f - 17.5f)) << "its cell box is not selected";
    dm_selection_clear();
    for (int which : {0, 1}) {
        // A rectangle of 10 units around the centre of slot column 10 widens to that whole slot,
        // 332.5 to 367.5. o1's centre at 350 is inside and o2's at 385 is not.
        ui_map__dm_marquee_set(which, true, 10 * 35.0f - 5.0f, -5.0f, 10 * 35.0f + 5.0f, 5.0f);
        EXPECT_TRUE(outlined(ox, oy)) << "marquee " << which;
        EXPECT_FALSE(outlined(11 * 35.0f - 17.5f, oy)) << "o2 lies outside marquee " << which;
        // Switched off again so that the other marquee is tested alone and the last check sees
        // none.
        ui_map__dm_marquee_set(which, false, 0, 0, 0, 0);
    }
    EXPECT_FALSE(outlined(ox, oy));
}

// A frame's count is the grid cells whose slots it covers, less those whose bodies were moved,
// plus the free items whose place lies inside it. Pulling an object out doesn't reduce the count
// of the frame it came from, because the cell's box stays; it only adds to the frame where it
// lands.
TEST_F(FreeCells, AFrameCountsItsGridSlotsLessTheMovedOnesPlusTheItemsInsideRightAligned)
{
    Map* m = current();
    char fid[37];
    qel_uuid_v4(fid);
    // Slots rows 0-1, columns 0-2.
    Cellframe* f = g3_map_add_cellframe_with_id(m, fid, -17.5f, -17.5f, 105.0f, 70.0f);
    ASSERT_NE(f, nullptr);
    snprintf(f->name.buffer, sizeof f->name.buffer, "Team");
    f->name.length = 4;
    // A second frame over slots rows 4-5, columns 4-5, counted in the same walk.
    qel_uuid_v4(fid);
    // f isn't used after this call, since adding a frame may move the array it points into. fid
    // now names the second frame, the one removed further down.
    ASSERT_NE(g3_map_add_cellframe_with_id(m, fid, 4 * 35.0f - 17.5f, 4 * 35.0f - 17.5f, 70.0f, 70.0f), nullptr);
    auto counts = [&] {
        uint32_t c[MAP_CELLFRAMES_MAX] = {};
        ui_map__cellframe_counts(m, &ctx->style, c);
        return std::make_pair(c[0], c[1]);
    };
    struct Step {
        int64_t row_slot, col_slot;
        const char* object_id;
        int32_t row, col;
        uint32_t want, want_second;
        const char* what;
    } steps[] = {
        {-1, -1, "", 0, 0, 6, 4, "2 x 3 slots and 2 x 2 slots"},
        {0, 0, "", 8, 8, 5, 4, "cell (0, 0) moved out"},
        {5, 5, "", 1, 1, 6, 3, "cell (5, 5) moved into slot (1, 1)"},
        {6, 6, "", 2, 2, 6, 3, "cell (6, 6) below the frame's bottom edge"},
        {1, 1, "", 9, 1, 5, 3, "cell (1, 1) moved out below"},
        {0, 1, "o1", 9, 9, 5, 3, "an object pulled out of cell (0, 1) leaves its box in the frame"},
        {0, 2, "o2", 4, 5, 5, 4, "an object pulled out of cell (0, 2) into the second frame"},
    };
    for (const Step& s : steps) {
        // The steps build on one another, so each expected pair includes all moves before it. A
        // negative slot marks the first step, which only checks the untouched grid.
        if (s.row_slot >= 0) place(s.row_slot, s.col_slot, s.object_id, s.row, s.col);
        EXPECT_EQ(counts(), std::make_pair(s.want, s.want_second)) << s.what;
    }
    // The origin moves the grid, not the free items: two slots right and down, the first frame
    // holds no grid cell, only cell (5, 5)'s moved box; the second holds grid cells (2-3, 2-3)
    // and the pulled-out o2.
    ctx->style.decoupled_origin_x = ctx->style.decoupled_origin_y = 2.0f;
    EXPECT_EQ(counts(), std::make_pair(1u, 5u)) << "the grid moved by the origin";
    ctx->style.decoupled_origin_x = ctx->style.decoupled_origin_y = 0.0f;
    // Leaves one frame, so the drawing below yields just its name and its count. With the origin
    // back at zero that count is the 5 reached by the steps.
    ASSERT_TRUE(g3_map_remove_cellframe(m, fid));

    UiHarness ui;
    ui.init();
    UiPanel* p = ui.panel("map", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY,
                          [](UiContext* c, UiPanel*) { ui_map_decoupled_draw_cellframes(c, 1, 4); });
    if (!ui_panel_is_visible(p)) ui_panel_show(p);
    ui.frame();
    std::vector<UiCmd> texts = ui.commands_of(UI_CMD_TEXT);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_STREQ(texts[0].as.text.str, "Team");
    ASSERT_STREQ(texts[1].as.text.str, "5");
    const UiTheme* th = ui_theme(&ui.ctx);
    float pad = truncf(th->pad);
    float cw = ui_text_measure_width(&ui.ctx, "5", 1, th->font_md, 0, 0.0f);
    // The body (inset box) spans window x 387.5 .. 482.5 and y 287.5 .. 347.5.
    EXPECT_FLOAT_EQ(texts[1].as.text.x + cw, 482.5f - pad) << "right-aligned";
    EXPECT_FLOAT_EQ(texts[1].as.text.y, 347.5f - pad);
    EXPECT_FALSE(ui.commands_of(UI_CMD_LINE).empty()) << "the separator";
}

// The counts are kept between frames and must follow every kind of change of what they are
// computed from: each step changes one thing and reads the count the next frame draws.
TEST_F(FreeCells, AFrameCountFollowsEveryKindOfChangeFromOneFrameToTheNext)
{
    Map* m = current();
    char fid[37];
    qel_uuid_v4(fid);
    // Slots rows 0-1, columns 0-2: six grid cells.
    ASSERT_NE(g3_map_add_cellframe_with_id(m, fid, -17.5f, -17.5f, 105.0f, 70.0f), nullptr);
    // Taken after the frame was added, so that going back to the baseline later keeps the frame
    // and only undoes changes to the positions.
    g3_baselines_take(ctx, m);
    UiHarness ui;
    ui.init();
    UiPanel* p = ui.panel("map", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY,
                          [](UiContext* c, UiPanel*) { ui_map_decoupled_draw_cellframes(c, 1, 4); });
    if (!ui_panel_is_visible(p)) ui_panel_show(p);
    // Draws a full frame and returns its last text, which is the count. The string is built with
    // its stored length and doesn't rely on a terminator.
    auto shown = [&]() -> std::string {
        ui.frame();
        std::vector<UiCmd> texts = ui.commands_of(UI_CMD_TEXT);
        return texts.empty() ? "" : std::string(texts.back().as.text.str, texts.back().as.text.len);
    };
    // A participant's item as the host applies and commits it.
    auto peer_places = [&](int64_t row_slot, int64_t col_slot, int32_t row, int32_t col) {
        uint8_t blob[98];
        NetWb wb;
        net_wb_init(&wb, blob, sizeof blob);
        // The fields have to be written in the order in which the receiver reads them: the two
        // hashes, the object id, column before row, then the fractions.
        net_wb_u64(&wb, hash_at(1, row_slot));
        net_wb_u64(&wb, hash_at(2, col_slot));
        net_wb_str8(&wb, "");
        net_wb_i32(&wb, col);
        net_wb_i32(&wb, row);
        net_wb_f32(&wb, 0.0f);
        net_wb_f32(&wb, 0.0f);
        ASSERT_TRUE(wb.ok);
        char entity[NET_ENTITY_ID_CAP];
        // The item's entity name is the hash of its row, column and object id printed in hex, so
        // it has to be made from the same three values as the blob.
        snprintf(entity, sizeof entity, NET_U64_HEX_FMT, g3_cfp_pack3(hash_at(1, row_slot), hash_at(2, col_slot), ""));
        NetRb rb;
        net_rb_init(&rb, blob, (uint32_t)wb.pos);
        ASSERT_TRUE(free_pos_mut_apply(0, m->id, NET_MUT_OP_UPSERT, entity, &rb));
        free_pos_mut_commit(m->id, 1);
    };
    EXPECT_EQ(shown(), "6");
    EXPECT_EQ(shown(), "6") << "kept";

    place(0, 0, "", 8, 8);
    EXPECT_EQ(shown(), "5") << "a local edit: cell (0, 0) moved out";
    peer_places(5, 5, 1, 1);
    EXPECT_EQ(shown(), "6") << "a participant's item: cell (5, 5) moved into slot (1, 1)";
    ASSERT_TRUE(g3_map_remove_free_pos_obj(m, hash_at(1, 0), hash_at(2, 0), ""));
    EXPECT_EQ(shown(), "7") << "a removal: cell (0, 0) back in its slot";
    // The commit of the participant's item also took in the local edit made before it. Going back
    // therefore puts cell (0, 0) outside again and keeps cell (5, 5) inside: 6 - 1 + 1 = 6.
    g3_map_restore_from_baseline(ctx, m);
    EXPECT_EQ(shown(), "6") << "unsaved changes dropped: back to the last commit";

    const uint64_t rh = hash_at(1, 1), ch = hash_at(2, 2);
    const float tx = 9 * 35.0f - 17.5f, ty = 9 * 35.0f - 17.5f;
    // The world position is the item's top-left, here that of slot (9, 9). The null list of object
    // ids means that the cell's body is meant.
    g3_map_apply_drag_settle_world_obj(m, &rh, &ch, nullptr, &tx, &ty, 1);
    EXPECT_EQ(shown(), "5") << "a drop: cell (1, 2) settled outside";

    // A filter leaves row 0 without a match (its label window comes again, so marked); the view
    // hides non-matching rows, then shows them.
    Label l = *get_label_with_index(1, 0);
    l.non_matching = 1;
    // The changed label is a copy and only counts once it is put back into the axis's buffer. The
    // kept counts have to notice this although no position and no frame has changed.
    label_buffer_put(label_buffer_of_axis(1), 0, &l);
    ctx->show_nonmatching_rows = 0;
    EXPECT_EQ(shown(), "3") << "row 0 hidden: 1 x 3, less cell (1, 2), plus cell (5, 5)";
    ctx->show_nonmatching_rows = 1;
    EXPECT_EQ(shown(), "5") << "non-matching rows shown again";

    // The frame itself widened to four columns, in place.
    Cellframe* f = &m->cellframes[0];
    // Changes the record in place: the number of frames and their ids stay the same, so only the
    // rectangle tells that the count is out of date.
    g3_cellframe_set_world_rect(f, &ctx->style, -17.5f, -17.5f, 140.0f, 70.0f);
    EXPECT_EQ(shown(), "7") << "a resized frame: 2 x 4, less cells (0, 0) and (1, 2), plus cell (5, 5)";
    // The origin moves the grid but not the free items. Grid columns 0 to 2 now fill slots 1 to 3,
    // which gives 6, less the two cells moved out, plus cell (5, 5), so 5.
    ctx->style.decoupled_origin_x = 1.0f;
    EXPECT_EQ(shown(), "5") << "the grid one slot right: 2 x 3 of it in the frame";
}
