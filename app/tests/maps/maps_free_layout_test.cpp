// ctest-labels: lifecycle testgaps freelayout
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_testing.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <map>
#include <random>
#include <stb/stb_ds.h>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The fixture's own map and the map that the last test puts in a workspace share this id, so view
// preferences and the current map id are keyed by it throughout.
const char* const kMap = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

// Gives each test a fresh map m that belongs to no workspace, so the position functions are driven
// on it directly. The g3 context and the label hooks are process-wide, which is why both are reset
// on either side of a test.
class FreeLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        map_init_new(&m, kMap);
        // With the hooks zeroed no labels have slots; a test that pulls objects out of cells must
        // install label_slot first.
        g_labels_hooks = {};
    }
    void TearDown() override
    {
        // Frees only what m points to, since m itself is a member of the fixture. SetUp allocates
        // it anew for the next test.
        free_map_inner_arrays(&m);
        g_labels_hooks = {};
        g3_testing_reset();
    }
    Map m;
};

}  // namespace

TEST(FreeLayoutCoordinates, WorldToSlotAndFraction)
{
    // The slot pitch. World position is (idx - 0.5 + frac) * p, so slot k covers [(k - 1) * p, k *
    // p) and a fraction of 0 is its centre. Slot 4 with -0.5 gives 3 * p, and slot 0 with 0.25
    // gives -0.25 * p.
    const float p = 35.0f;
    struct Case {
        float w;
        uint8_t snap;
        int32_t idx;
        float frac;
    } cases[] = {
        {3 * p, 0, 4, -0.5f},       // on a slot boundary: the start of the next slot
        {-0.25f * p, 0, 0, 0.25f},  // slot 0 covers [-p, 0)
        {3 * p, 1, 4, 0.0f},
        {-0.25f * p, 1, 0, 0.0f},
        {0.5f * p, 0, 1, 0.0f},  // the centre of slot 1
        {-p, 0, 0, -0.5f},
    };
    for (const Case& c : cases) {
        int32_t idx;
        float frac;
        g3_axis_world_to_idx_frac(c.w, p, c.snap, &idx, &frac);
        EXPECT_EQ(idx, c.idx) << c.w << " snap " << (int)c.snap;
        EXPECT_FLOAT_EQ(frac, c.frac) << c.w << " snap " << (int)c.snap;
        // Snapping drops the fraction, so only unsnapped values survive the round trip: -0.25 * p
        // snapped is slot 0 with fraction 0, which reads back as -0.5 * p.
        if (!c.snap) {
            EXPECT_FLOAT_EQ(g3_axis_idx_frac_to_world(idx, frac, p), c.w);
        }
    }
    EXPECT_FLOAT_EQ(g3_axis_idx_frac_to_world(1, 0.0f, p), 0.5f * p);
    EXPECT_FLOAT_EQ(g3_axis_idx_frac_to_world(0, -0.5f, p), -p);
}

// The slot index hashes its keys with stb_ds: the slots of one row, negative rows too, spread
// over the table rather than share one hash; a key reads back as its slot.
TEST(FreeLayoutCoordinates, SlotKeysReadBackAndSpreadOverTheHashTable)
{
    // The rows take in both signs, the last rows inside +-2^30 and the two int32 extremes, where a
    // lost sign or a shift that drops bits would show.
    for (int32_t row : {-40000, -1, 0, 7, (1 << 30) - 1, -(1 << 30), INT32_MIN, INT32_MAX}) {
        std::map<size_t, int> hashes;
        std::map<uint64_t, int> keys;
        // The extreme columns are checked for reading back only; they stay out of the two maps, so
        // the counts below are for the 1000 columns from -500 to 499.
        for (int32_t col : {INT32_MIN, INT32_MAX}) {
            uint64_t k = g3_cfp_slot_key(col, row);
            EXPECT_EQ(g3_cfp_slot_col(k), col);
            EXPECT_EQ(g3_cfp_slot_row(k), row);
        }
        for (int32_t col = -500; col < 500; col++) {
            uint64_t k = g3_cfp_slot_key(col, row);
            EXPECT_EQ(g3_cfp_slot_col(k), col);
            EXPECT_EQ(g3_cfp_slot_row(k), row);
            keys[k]++;
            // A fixed seed of 0 makes the number of distinct hashes the same on each run.
            hashes[stbds_hash_bytes(&k, sizeof k, 0)]++;
        }
        EXPECT_EQ(keys.size(), 1000u) << "row " << row;
        // Rows past +-2^30 may share hashes; within them every slot of a row hashes apart.
        if (row >= -(1 << 30) && row < (1 << 30)) EXPECT_GT(hashes.size(), 990u) << "row " << row;
    }
}

TEST_F(FreeLayout, RemovalMovesTheLastEntryAndItsMark)
{
    // The entries take array places 0, 1 and 2 and slots (0, 0), (1, 0) and (2, 0). Removing the
    // middle one is what forces the last to move.
    g3_map_set_free_pos_indexed_obj(&m, 1, 1, "", 0, 0, 0, 0);
    g3_map_set_free_pos_indexed_obj(&m, 2, 2, "", 1, 0, 0, 0);
    g3_map_set_free_pos_indexed_obj(&m, 3, 3, "obj", 2, 0, 0, 0);
    ASSERT_TRUE(g3_map_remove_free_pos_obj(&m, 2, 2, ""));
    ASSERT_EQ(arrlen(m.cell_free_positions), 2);
    EXPECT_EQ(m.cell_free_positions[1].row_hash, 3u) << "the last entry took the removed one's place";
    // A mark is keyed by the packed triple and holds the entry's place in the array, or -1 once it
    // is removed. Entry 3 goes from place 2 to place 1, so a mark left at 2 would point past the
    // end.
    uint64_t moved = g3_cfp_pack3(3, 3, "obj"), gone = g3_cfp_pack3(2, 2, "");
    EXPECT_EQ(hmget(m.cfp_dirty, moved).array_idx, 1) << "its mark followed it";
    EXPECT_EQ(hmget(m.cfp_dirty, gone).array_idx, -1) << "the removal mark stays";
    uint64_t rh = 0;
    // The lookup by slot has to follow the move as well: slot (2, 0) still answers with entry 3,
    // although that entry now sits at array place 1.
    EXPECT_TRUE(g3_map_free_pos_at_obj(&m, 2, 0, &rh, nullptr, nullptr));
    EXPECT_EQ(rh, 3u);
    EXPECT_FALSE(g3_map_free_pos_at_obj(&m, 1, 0, nullptr, nullptr, nullptr));
    g3_map_free_pos_idx_assert_coherent(&m);
    EXPECT_FALSE(g3_map_remove_free_pos_obj(&m, 2, 2, ""));

    // Removing entries one at a time must leave both indexes empty and the gate at 0, whereas
    // clearing the whole array leaves the gate at -1.
    ASSERT_TRUE(g3_map_remove_free_pos_obj(&m, 1, 1, ""));
    ASSERT_TRUE(g3_map_remove_free_pos_obj(&m, 3, 3, "obj"));
    EXPECT_EQ(arrlen(m.cell_free_positions), 0);
    EXPECT_EQ(hmlen(m.cfp_hash_idx), 0);
    EXPECT_EQ(hmlen(m.cfp_spatial_idx), 0);
    EXPECT_EQ(m.cfp_bulk_gate, 0);
}

namespace {
// Stands in for the label buffer: any hash but 999 gets the same slots, so cell (7, 8) sits at
// column 20, row 10 whatever its hashes are.
bool label_slot(int axis, uint64_t hash, int32_t* out)
{
    if (hash == 999) return false;  // not buffered
    *out = axis == 1 ? 10 : 20;     // row slot 10, column slot 20
    return true;
}
}  // namespace

TEST_F(FreeLayout, PullOutSearchesRingsInOrder)
{
    g_labels_hooks.label_slot_with_hash = label_slot;
    ASSERT_TRUE(g3_map_object_pull_out(&m, 7, 8, "a"));
    EXPECT_EQ(g3_map_free_pos_lookup_obj(&m, 7, 8, "a")->col_idx, 20) << "radius 0: the cell's own slot";
    // The ring of radius 1 starts at (col - 1, row - 1) and walks rows upward, columns upward.
    const int32_t order[][2] = {{19, 9}, {20, 9}, {21, 9}, {19, 10}, {21, 10}, {19, 11}, {20, 11}, {21, 11}};
    // Each object has its own id in the same cell, so each is a new entry that must take the next
    // open place. Object "a" already holds the centre, so the eight fill the ring of radius 1
    // exactly.
    for (int i = 0; i < 8; i++) {
        std::string obj = "o" + std::to_string(i);
        ASSERT_TRUE(g3_map_object_pull_out(&m, 7, 8, obj.c_str()));
        const CellFreePos* p = g3_map_free_pos_lookup_obj(&m, 7, 8, obj.c_str());
        EXPECT_EQ(p->col_idx, order[i][0]) << i;
        EXPECT_EQ(p->row_idx, order[i][1]) << i;
    }
    EXPECT_FALSE(g3_map_object_pull_out(&m, 7, 8, "a")) << "already out";
    EXPECT_FALSE(g3_map_object_pull_out(&m, 999, 8, "b")) << "row label not buffered";
    EXPECT_EQ(m.dirty, 1);
}

// Every slot within the search radius around (20, 10) is taken but two on the outermost ring:
// the pull-out finds them in ring order, and after them nothing (the slots just outside the
// radius stay unused).
TEST_F(FreeLayout, PullOutReachesTheOutermostRingAndNoFurther)
{
    g_labels_hooks.label_slot_with_hash = label_slot;
    const int32_t r = CFP_PULL_OUT_RADIUS_MAX;
    // The first hole is in the middle row of the right edge, the second at the start of the last
    // row. Rows are walked upward, so row 10 is reached before row 10 + r.
    const int32_t holes[2][2] = {{20 + r, 10}, {20 - r, 10 + r}};  // (col, row), in search order
    uint64_t h = 1;
    for (int32_t y = 10 - r; y <= 10 + r; y++)
        for (int32_t x = 20 - r; x <= 20 + r; x++) {
            if ((x == holes[0][0] && y == holes[0][1]) || (x == holes[1][0] && y == holes[1][1])) continue;
            // A new row hash for each filler keeps them separate entries. Their column hash is 5,
            // so none can be taken for an object of cell (7, 8).
            g3_map_set_free_pos_indexed_obj(&m, h++, 5, "", x, y, 0, 0);
        }
    for (int i = 0; i < 2; i++) {
        std::string obj = "x" + std::to_string(i);
        ASSERT_TRUE(g3_map_object_pull_out(&m, 7, 8, obj.c_str())) << i;
        const CellFreePos* p = g3_map_free_pos_lookup_obj(&m, 7, 8, obj.c_str());
        EXPECT_EQ(p->col_idx, holes[i][0]) << i;
        EXPECT_EQ(p->row_idx, holes[i][1]) << i;
    }
    EXPECT_FALSE(g3_map_object_pull_out(&m, 7, 8, "x2"));
    EXPECT_EQ(g3_map_free_pos_lookup_obj(&m, 7, 8, "x2"), nullptr);
}

TEST_F(FreeLayout, DragSwapsAndRefusesNothingWhenHoldersMoveToo)
{
    m.style.snap_to_grid = 1;
    // The pitch is the cell size plus its padding, and the targets below are slot centres at (k -
    // 0.5) times it: 0.5 gives slot 1, -0.5 slot 0 and 4.5 slot 5.
    float px = m.style.cell_width + m.style.horizontal_padding;
    float py = m.style.cell_height + m.style.vertical_padding;
    g3_map_set_free_pos_indexed_obj(&m, 1, 1, "", 0, 0, 0, 0);
    g3_map_set_free_pos_indexed_obj(&m, 2, 2, "", 1, 0, 0, 0);
    // Drops the marks made by the setup, so that the count of 3 at the end comes from the drag
    // alone.
    hmfree(m.cfp_dirty);
    const uint64_t rh[] = {1, 2, 3};
    const uint64_t ch[] = {1, 2, 3};
    // 1 to slot (1,0), 2 to slot (0,0): a swap; 3 is new, placed in the second pass at (5,5).
    const float tx[] = {0.5f * px, -0.5f * px, 4.5f * px};
    const float ty[] = {-0.5f * py, -0.5f * py, 4.5f * py};
    // When the call starts each of the first two targets is held by the other entry. Placing them
    // one by one against the old slots would refuse the swap. No object ids are passed, so the
    // entries are cell bodies, found under "".
    g3_map_apply_drag_settle_world_obj(&m, rh, ch, nullptr, tx, ty, 3);
    EXPECT_EQ(g3_map_free_pos_lookup_obj(&m, 1, 1, "")->col_idx, 1);
    EXPECT_EQ(g3_map_free_pos_lookup_obj(&m, 2, 2, "")->col_idx, 0);
    const CellFreePos* n = g3_map_free_pos_lookup_obj(&m, 3, 3, "");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->col_idx, 5);
    EXPECT_EQ(n->row_idx, 5);
    EXPECT_EQ(hmlen(m.cfp_dirty), 3);
    g3_map_free_pos_idx_assert_coherent(&m);
}

TEST_F(FreeLayout, RandomEditsKeepIndexesCoherentWithAModel)
{
    // The seed is fixed, so a failing sequence of edits can be repeated.
    std::mt19937 rng(20261216);
    // (row, col, obj) -> (col_idx, row_idx)
    std::map<std::tuple<uint64_t, uint64_t, std::string>, std::pair<int32_t, int32_t>> model;
    std::map<std::pair<int32_t, int32_t>, bool> taken;
    const char* objs[] = {"", "a", "bb"};
    for (int step = 0; step < 4000; step++) {
        // There are 12 * 12 * 3 = 432 triples for 4000 steps, so the same triple is often set
        // again, moved and removed, not just added.
        uint64_t rh = 1 + rng() % 12, ch = 1 + rng() % 12;
        std::string obj = objs[rng() % 3];
        auto key = std::make_tuple(rh, ch, obj);
        int op = (int)(rng() % 3);
        if (op < 2) {
            int32_t x = (int32_t)(rng() % 40) - 20, y = (int32_t)(rng() % 40) - 20;
            // The model allows one entry per slot, so a taken slot is passed over, even when the
            // entry drawn is the one that holds it.
            if (taken.count({x, y})) continue;
            auto it = model.find(key);
            // The old slot must be released before the model's value is overwritten, or it would
            // stay taken for the rest of the run.
            if (it != model.end()) taken.erase(it->second);
            g3_map_set_free_pos_indexed_obj(&m, rh, ch, obj.c_str(), x, y, 0.25f, -0.25f);
            model[key] = {x, y};
            taken[{x, y}] = true;
        } else {
            auto it = model.find(key);
            EXPECT_EQ(g3_map_remove_free_pos_obj(&m, rh, ch, obj.c_str()), it != model.end());
            if (it != model.end()) {
                taken.erase(it->second);
                model.erase(it);
            }
        }
        if (step % 97 == 0) g3_map_free_pos_idx_assert_coherent(&m);
    }
    ASSERT_EQ(arrlen(m.cell_free_positions), (ptrdiff_t)model.size());
    for (auto& [k, pos] : model) {
        const CellFreePos* p = g3_map_free_pos_lookup_obj(&m, std::get<0>(k), std::get<1>(k), std::get<2>(k).c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->col_idx, pos.first);
        EXPECT_EQ(p->row_idx, pos.second);
        uint64_t rh = 0;
        // Looks the same entry up from the other side, by slot, to show that both indexes lead to
        // it.
        ASSERT_TRUE(g3_map_free_pos_at_obj(&m, pos.first, pos.second, &rh, nullptr, nullptr));
        EXPECT_EQ(rh, std::get<0>(k));
    }
    g3_map_free_pos_idx_assert_coherent(&m);
}

TEST_F(FreeLayout, ClearingMarksEveryEntryRemoved)
{
    g3_map_set_free_pos_indexed_obj(&m, 1, 1, "", 0, 0, 0.1f, 0);
    g3_map_set_free_pos_indexed_obj(&m, 2, 2, "", 1, 0, 0, 0);
    // Marks and the dirty flag are wiped so that what follows is due to the clearing calls.
    // Zeroing fractions sets dirty but marks no entry, while clearing the positions leaves one
    // mark of -1 for each entry that was held.
    hmfree(m.cfp_dirty);
    m.dirty = 0;
    g3_map_clear_free_pos_fracs(&m);
    EXPECT_EQ(m.cell_free_positions[0].frac_x, 0.0f);
    EXPECT_EQ(m.dirty, 1);
    EXPECT_EQ(hmlen(m.cfp_dirty), 0);
    g3_map_clear_cell_free_positions(&m);
    EXPECT_EQ(arrlen(m.cell_free_positions), 0);
    ASSERT_EQ(hmlen(m.cfp_dirty), 2);
    EXPECT_EQ(m.cfp_dirty[0].value.array_idx, -1);
    EXPECT_EQ(m.cfp_bulk_gate, -1);
}

namespace {
// A global because the hook below is a lambda without captures.
int g_gap_clears = 0;
}  // namespace

TEST_F(FreeLayout, ToggleTwiceReturnsToGridAndKeepsTheLayout)
{
    g_gap_clears = 0;
    g_labels_hooks.outline_gaps_clear = [] { g_gap_clears++; };
    ui_map_testing_reset();
    ui_map_register_hooks();  // the real view
    g3_map_set_free_pos_indexed_obj(&m, 1, 1, "", 2, 3, 0.25f, 0);
    g3_map_toggle_decoupled(&m);
    const MapViewPrefs* e = g3__view_prefs_find(g3_context(), m.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->decoupled, 1);
    EXPECT_EQ(ui_map_mode(), UI_MAP_MODE_FREE);
    g3_map_toggle_decoupled(&m);
    EXPECT_EQ(g3__view_prefs_find(g3_context(), m.id)->decoupled, 0);
    EXPECT_EQ(g_gap_clears, 1) << "only switching to free layout clears the gap marks";
    EXPECT_EQ(ui_map_mode(), UI_MAP_MODE_GRID);
    EXPECT_EQ(ui_map_bank_count(), 1) << "the free layout's camera is kept for its return";
    // Neither toggle touches the stored positions: the entry and its fraction of 0.25 are still
    // there for the next switch to free layout.
    ASSERT_EQ(arrlen(m.cell_free_positions), 1);
    EXPECT_EQ(m.cell_free_positions[0].frac_x, 0.25f);
    // Takes the real view's hooks out again, since the fixture resets only the label hooks.
    g_ui_map_hooks = {};
    g_canvas_hooks.set_view_offset = nullptr;
    ui_map_testing_reset();
}

TEST_F(FreeLayout, ObjectReturnTogglesBetweenCellAndFreeSlot)
{
    G3Context* ctx = g3_context();
    Workspace ws = {};
    uuid_set(ws.id, "11111111-1111-4111-8111-111111111111");
    Map open;
    map_init_new(&open, kMap);
    // arrput copies the struct, so the map has to be in ws before ws goes into the context. From
    // then on the test works on the stored copy through mm, not on the local one.
    arrput(ws.maps, open);
    arrput(ctx->workspaces, ws);
    uuid_set(ctx->current_workspace_id, ws.id);
    uuid_set(ctx->current_map_id, kMap);
    Map* mm = get_current_map();
    ASSERT_NE(mm, nullptr);
    g_labels_hooks.label_slot_with_hash = label_slot;
    // The real cell panel, shown on the cell (7, 8).
    UiHarness h;
    h.init();
    ui_kit_testing_set_window_size(1280, 800);
    ui_cell_panel_testing_reset();
    ui_cell_panel_init(&h.ctx);
    ui_cell_panel_show("R  |  C", "7", "8");
    ASSERT_TRUE(ui_cell_panel_is_visible());
    ui_map_decoupled_register_hooks();
    // Two unrelated selections are planted so that a pull-out that merely added to the selection
    // would be noticed.
    dm_selection_add(1, 2, "");
    dm_selection_add(7, 8, "other");
    // Only the object id is passed; the cell (7, 8) comes from the panel. The same call pulls the
    // object out when it has no free position and returns it when it has one.
    g3_map_object_return("pin");
    ASSERT_NE(g3_map_free_pos_lookup_obj(mm, 7, 8, "pin"), nullptr) << "pulled out";
    ASSERT_EQ(dm_selection_count(), 1) << "the pulled-out object alone is selected";
    EXPECT_TRUE(dm_selection_contains(7, 8, "pin"));
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_FALSE(ui_cell_panel_is_visible()) << "a pull-out hides the cell panel";
    // The panel keeps its cell while hidden; focused on the object, a return clears the focus.
    ui_cell_panel_set_focus_object("pin");
    g3_map_object_return("pin");
    EXPECT_EQ(g3_map_free_pos_lookup_obj(mm, 7, 8, "pin"), nullptr) << "returned";
    ASSERT_EQ(dm_selection_count(), 1);
    EXPECT_TRUE(dm_selection_contains(7, 8, "")) << "the cell body is selected";
    EXPECT_STREQ(ui_cell_panel_state()->focus_object_id, "");
    g3_map_object_return("pin");
    EXPECT_NE(g3_map_free_pos_lookup_obj(mm, 7, 8, "pin"), nullptr) << "out again";
    g3_map_object_return("");  // nothing
    // The panel was initialised with the harness's context, so it is shut down while h still
    // exists.
    ui_cell_panel_shutdown();
    ui_kit_testing_set_window_size(0, 0);
    g_cell_panel_hooks = {};
    g_ui_map_decoupled_hooks = {};
    ui_map_decoupled_shutdown();
}
