// ctest-labels: outline headings
#include "axes/headings.h"

#include "axes/labels.h"
#include "maps/label_pending.h"
#include "core/qel_crypto.h"
#include "maps/maps_open.h"
#include "support/map_context_fixture.h"
#include "support/open_map_fixture.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kStep = (int64_t)1 << 30;
constexpr int64_t kHalf = (int64_t)1 << 29;

// The resident labels of both axes as a label buffer would hold them, by slot.
struct FakeWindow {
    std::map<int64_t, OutlineLabel> by_slot[3];
    std::vector<std::string> calls;
};
FakeWindow g_win;

void fake_window_install()
{
    g_win = FakeWindow();
    g_outline_labels_hooks = {};
    g_outline_labels_hooks.label_at_slot = [](int axis, int64_t slot, OutlineLabel* out) {
        auto it = g_win.by_slot[axis].find(slot);
        if (it == g_win.by_slot[axis].end()) return false;
        *out = it->second;
        return true;
    };
    g_outline_labels_hooks.label_with_hash = [](int axis, uint64_t hash, OutlineLabel* out) {
        for (auto& [slot, l] : g_win.by_slot[axis])
            if (l.hash == hash) {
                *out = l;
                return true;
            }
        return false;
    };
    g_outline_labels_hooks.resident_labels = [](int axis, OutlineLabel* out, int64_t cap) {
        int64_t n = 0;
        for (auto& [slot, l] : g_win.by_slot[axis]) {
            if (n < cap) out[n] = l;
            n++;
        }
        return n;
    };
    g_outline_labels_hooks.relayout = [](int axis, const OutlineLabelPlace* places, int64_t count, int64_t, int64_t) {
        std::map<int64_t, OutlineLabel>& w = g_win.by_slot[axis];
        std::vector<OutlineLabel> moved;
        for (int64_t i = 0; i < count; i++) {
            OutlineLabel l = w.at(places[i].from_slot);
            l.slot = places[i].to_slot;
            l.italic = places[i].italic;
            moved.push_back(l);
        }
        for (int64_t i = 0; i < count; i++) w.erase(places[i].from_slot);
        for (const OutlineLabel& l : moved) w[l.slot] = l;
        g_win.calls.push_back("relayout");
    };
    g_outline_labels_hooks.original_index_bump = [](int axis, int64_t from, int64_t delta) {
        for (auto& [slot, l] : g_win.by_slot[axis])
            if (l.original_index >= from) l.original_index += delta;
    };
    g_outline_labels_hooks.apply_pending_overlay = [](int axis) {
        g_win.calls.push_back("overlay " + std::to_string(axis));
    };
    g_outline_labels_hooks.status_set = [](const char* text) { g_win.calls.push_back(std::string("status ") + text); };
}

uint64_t hash_of(int64_t db) { return 1000 + (uint64_t)db; }

// Puts the saved label with that db index at its natural slot.
void put_label(int axis, int64_t db, uint8_t italic = 0)
{
    int64_t slot = db_to_visual_index(axis, db);
    g_win.by_slot[axis][slot] = OutlineLabel{slot, slot, db, hash_of(db), italic};
}

Heading heading(const char* id, int64_t key)
{
    Heading h = {};
    uuid_set(h.id, id);
    h.order_key = key;
    h.bold = 1;
    return h;
}

const char* const kH1 = "11111111-0000-4000-8000-000000000001";
const char* const kH2 = "11111111-0000-4000-8000-000000000002";
const char* const kH3 = "11111111-0000-4000-8000-000000000003";

// An axis of `labels` saved labels, all resident, and the given headings at their slots (added
// in slot order before the labels land, as a map's opening does).
void make_axis(int axis, int64_t labels, std::vector<std::pair<int64_t, Heading>> headings = {})
{
    Outline* o = axis_outline(axis);
    for (auto& [slot, h] : headings) outline_add_heading(o, &h, slot, true);
    outline_set_total(o, labels + (int64_t)headings.size());
    for (int64_t db = 0; db < labels; db++) put_label(axis, db);
}

int64_t idx_of(int axis, const char* id)
{
    int32_t i = -1;
    EXPECT_TRUE(heading_index_with_id(axis, id, &i)) << id;
    return i;
}

std::string window_order(int axis)
{
    std::string s;
    int64_t total = axis_outline(axis)->total_items;
    for (int64_t slot = 0; slot < total; slot++) {
        if (const Heading* h = find_heading_for_index(axis, slot + 1); h && h->idx == slot) {
            s += std::string(h->id).substr(35) == "1" ? "H1 " : std::string(h->id).substr(35) == "2" ? "H2 " : "H3 ";
            continue;
        }
        auto it = g_win.by_slot[axis].find(slot);
        s += it == g_win.by_slot[axis].end() ? "? " : "L" + std::to_string(it->second.db_index) + " ";
    }
    return s;
}

class Outlines : public ::testing::Test {
protected:
    void SetUp() override
    {
        outlines_clear();
        clear_shifts_both_axes();
        fake_window_install();
    }
    void TearDown() override
    {
        outlines_clear();
        clear_shifts_both_axes();
        g_outline_labels_hooks = {};
        map_label_pending_clear();
    }
};

}  // namespace

// ---- Outline records and slots ---------------------------------------------------------------------

TEST_F(Outlines, SlotsMapToDbIndexesAroundHeadings)
{
    make_axis(1, 4, {{0, heading(kH1, 0)}, {3, heading(kH2, 0)}});
    // Slots: H1 L0 L1 H2 L2 L3.
    struct {
        int64_t slot, db;
        int type;
    } cases[] = {{0, 0, OUTLINE_ITEM_HEADING}, {1, 0, OUTLINE_ITEM_LABEL}, {2, 1, OUTLINE_ITEM_LABEL},
                 {3, 2, OUTLINE_ITEM_HEADING}, {4, 2, OUTLINE_ITEM_LABEL}, {5, 3, OUTLINE_ITEM_LABEL}};
    for (auto& c : cases) {
        EXPECT_EQ(visual_to_db_index(1, c.slot), c.db) << c.slot;
        EXPECT_EQ(outline_get_item_type(1, c.slot), c.type) << c.slot;
        if (c.type == OUTLINE_ITEM_LABEL) EXPECT_EQ(db_to_visual_index(1, c.db), c.slot) << c.db;
    }
    EXPECT_EQ(db_to_visual_index(1, 4), 6) << "past the outline: no place";
    EXPECT_EQ(find_heading_for_index(1, 0), nullptr);
    EXPECT_STREQ(find_heading_for_index(1, 3)->id, kH1) << "the heading at the slot itself is not before it";
    EXPECT_STREQ(find_heading_for_index(1, 4)->id, kH2);

    int64_t headings = 0, total = 0;
    outline_delete_heading(axis_outline(1), 2);
    outline_counts(1, &headings, &total);
    EXPECT_EQ(total, 6) << "no heading at slot 2: nothing removed";
    outline_move_heading(1, 3, 1);
    EXPECT_EQ(idx_of(1, kH2), 1);
    EXPECT_EQ(idx_of(1, kH1), 0);
    outline_delete_heading(axis_outline(1), 0);
    outline_counts(1, &headings, &total);
    EXPECT_EQ(headings, 1);
    EXPECT_EQ(total, 5);
    EXPECT_EQ(idx_of(1, kH2), 0) << "later headings move up";
    EXPECT_EQ(axis_outline(2)->total_items, 0) << "the other axis is untouched";

    Heading h = heading(kH3, 0);
    for (int i = 0; i < MAX_HEADINGS_PER_AXIS; i++) ASSERT_TRUE(outline_add_heading(axis_outline(2), &h, i, true));
    EXPECT_FALSE(outline_add_heading(axis_outline(2), &h, 0, false)) << "a full axis refuses";
    outline_counts(2, &headings, &total);
    EXPECT_EQ(headings, MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(total, MAX_HEADINGS_PER_AXIS);
}

// ---- Keys ------------------------------------------------------------------------------------------------

TEST_F(Outlines, InsertionKeysHalveTheGapAndAvoidTheLatticeAndZero)
{
    EXPECT_EQ(compute_insert_order_key(1, 0), -kHalf) << "empty axis";
    make_axis(1, 2);
    EXPECT_EQ(compute_insert_order_key(1, 0), -kHalf) << "before the label of key 0";
    // Repeated insertions at one slot keep halving the gap above key 0.
    int64_t want = kHalf;
    for (int i = 0; i < 3; i++, want /= 2) {
        int64_t key = compute_insert_order_key(1, 1);
        EXPECT_EQ(key, want) << "insertion " << i;
        Heading h = heading(i == 0 ? kH1 : i == 1 ? kH2 : kH3, key);
        outline_add_heading(axis_outline(1), &h, 1, false);
    }
    // At the end: the last key plus half a step, moved off the lattice when it lands on it.
    outlines_clear();
    make_axis(1, 1, {{1, heading(kH1, kHalf)}});
    EXPECT_EQ(compute_insert_order_key(1, 2), kStep + 1);
    outlines_clear();
    make_axis(1, 3);
    EXPECT_EQ(compute_insert_order_key(1, 3), 2 * kStep + kHalf);

    // Midpoints of exactly 0 among headings only.
    struct {
        int64_t a, b, want;
    } zero[] = {{-1, 2, 1}, {-2, 2, -1}};
    for (auto& c : zero) {
        outlines_clear();
        make_axis(1, 0, {{0, heading(kH1, c.a)}, {1, heading(kH2, c.b)}});
        EXPECT_EQ(compute_insert_order_key(1, 1), c.want) << c.a << " .. " << c.b;
    }
}

TEST_F(Outlines, AdjacentKeysRespaceOnlyTheWidenedRun)
{
    // L0 (key 0), headings keyed 100..104 at slots 1..5, a heading keyed 200 at 6, L1 at 7.
    std::vector<std::pair<int64_t, Heading>> hs;
    const char* ids[] = {"22222222-0000-4000-8000-000000000001", "22222222-0000-4000-8000-000000000002",
                         "22222222-0000-4000-8000-000000000003", "22222222-0000-4000-8000-000000000004",
                         "22222222-0000-4000-8000-000000000005", "22222222-0000-4000-8000-000000000006"};
    int64_t keys[] = {100, 101, 102, 103, 104, 200};
    for (int i = 0; i < 6; i++) hs.push_back({i + 1, heading(ids[i], keys[i])});
    make_axis(1, 2, hs);
    // Between 101 and 102 nothing fits: the run of slots 2..3 widens to 1..4, whose outer gap
    // (0 .. 104) holds three steps per item, and is spread evenly over it.
    int64_t key = compute_insert_order_key(1, 3);
    const Heading* h = axis_outline(1)->headings;
    EXPECT_EQ(h[0].order_key, 20);
    EXPECT_EQ(h[1].order_key, 40);
    EXPECT_EQ(h[2].order_key, 60);
    EXPECT_EQ(h[3].order_key, 80);
    EXPECT_EQ(h[4].order_key, 104) << "outside the widened run";
    EXPECT_EQ(h[5].order_key, 200);
    EXPECT_EQ(order_key_at_slot(1, 0), 0);
    EXPECT_EQ(order_override_count(1), 0) << "the labels around the run keep their natural keys";
    EXPECT_EQ(key, 50);
}

TEST_F(Outlines, MovesMintKeysBetweenTheNewNeighbours)
{
    // A move onto the front of an axis whose first key is half a step: the midpoint would be 0.
    make_axis(1, 0, {{0, heading(kH1, kHalf)}, {1, heading(kH2, kStep)}});
    EXPECT_EQ(compute_shift_order_key(1, 1, 0, true), -1);
    outlines_clear();

    // L0 L1 L2 L3 with L1 and L2 moved earlier to the adjacent keys 100 and 101: moving L0 down
    // between them respaces those two (saved labels: as overrides) over the gap 0 .. 3 steps.
    make_axis(1, 4);
    record_order_override(1, hash_of(1), 100, 1, 0);
    record_order_override(1, hash_of(2), 101, 1, 1);
    ASSERT_TRUE(shift_label_step(1, 0, 1, false));
    const OrderOverride* b = find_override(1, hash_of(1));
    const OrderOverride* c = find_override(1, hash_of(2));
    const OrderOverride* a = find_override(1, hash_of(0));
    ASSERT_TRUE(a && b && c);
    // Three steps of a full step each; both land on the lattice and move one off it.
    EXPECT_EQ(b->order_key, kStep + 1);
    EXPECT_EQ(c->order_key, 2 * kStep + 1);
    EXPECT_EQ(c->italic, 1) << "respacing keeps a label's italic flag";
    EXPECT_EQ(a->order_key, kStep + 1 + kHalf);
    EXPECT_EQ(a->has_order, 1);
    EXPECT_EQ(find_override(1, hash_of(3)), nullptr) << "outside the run";
    EXPECT_EQ(window_order(1), "L1 L0 L2 L3 ");
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 0) << "a moved label keeps its natural slot";
}

TEST_F(Outlines, AMoveBetweenKeysMinusOneAndOneRespacesInsteadOfMintingZero)
{
    // L0 (moved to key -5), H1 (-1), H2 (1), L1: L0 goes down between the two headings.
    make_axis(1, 2, {{1, heading(kH1, -1)}, {2, heading(kH2, 1)}});
    record_order_override(1, hash_of(0), -5, 1, 0);
    ASSERT_TRUE(shift_label_step(1, 0, 1, false));
    const OrderOverride* a = find_override(1, hash_of(0));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->order_key, 0);
    int64_t step = (kStep + 5) / 3;
    EXPECT_EQ(axis_outline(1)->headings[0].order_key, -5 + step);
    EXPECT_EQ(axis_outline(1)->headings[1].order_key, -5 + 2 * step);
    EXPECT_EQ(a->order_key, -5 + step + step / 2);
    EXPECT_EQ(window_order(1), "H1 L0 H2 L1 ");
}

TEST_F(Outlines, LoadedKeysAreKeptUnlessOneIsZeroOrOutOfOrder)
{
    // Slots: H1 L0 L1 H2 H3 L2 ... L9.
    auto load = [](int64_t k1, int64_t k2, int64_t k3) {
        outlines_clear();
        make_axis(1, 10, {{0, heading(kH1, k1)}, {3, heading(kH2, k2)}, {4, heading(kH3, k3)}});
        axis_heading_keys_loaded_valid(1);
        const Heading* h = axis_outline(1)->headings;
        return std::vector<int64_t>{h[0].order_key, h[1].order_key, h[2].order_key};
    };
    std::vector<int64_t> rebased = {-kStep, kStep + kStep / 3, kStep + 2 * (kStep / 3)};
    EXPECT_EQ(load(5, 6, 7), (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(load(5, 0, 7), rebased) << "one stored 0 rebases the axis";
    EXPECT_EQ(load(5, 7, 6), rebased) << "keys out of order";
    EXPECT_EQ(load(0, 6, 7), rebased);
    // A heading past the labels takes its natural key.
    outlines_clear();
    make_axis(1, 0, {{0, heading(kH1, 0)}, {1, heading(kH2, 0)}});
    outline_set_total(axis_outline(1), 1);
    heading_rebase_keys_axis(1);
    EXPECT_EQ(axis_outline(1)->headings[1].order_key, heading_key_from_slot(1, 1));
}

// ---- Overrides and the re-sort -------------------------------------------------------------------------

TEST_F(Outlines, OverridesKeepOnlyWhatHasAFlag)
{
    struct {
        int64_t key;
        uint8_t has_order, italic;
        bool kept;
        int64_t stored_key;
    } cases[] = {{77, 1, 0, true, 77}, {77, 0, 1, true, 0}, {77, 0, 0, false, 0}, {77, 1, 1, true, 77}};
    for (auto& c : cases) {
        record_order_override(2, 42, 1, 1, 1);
        record_order_override(2, 42, c.key, c.has_order, c.italic);
        const OrderOverride* o = find_override(2, 42);
        ASSERT_EQ(o != nullptr, c.kept) << (int)c.has_order << (int)c.italic;
        if (o) {
            EXPECT_EQ(o->order_key, c.stored_key);
            EXPECT_EQ(o->italic, c.italic);
        }
    }
    EXPECT_EQ(find_override(2, 0), nullptr);
    EXPECT_EQ(order_override_count(1), 0) << "axes are separate";
}

TEST_F(Outlines, EqualKeysKeepSlotOrder)
{
    // H1 (5), H2 (5), L0 moved to key 5, L1: nothing may change order.
    make_axis(1, 2, {{0, heading(kH1, 5)}, {1, heading(kH2, 5)}});
    record_order_override(1, hash_of(0), 5, 1, 1);
    axis_reapply_order_override(1);
    EXPECT_EQ(window_order(1), "H1 H2 L0 L1 ");
    EXPECT_EQ(g_win.by_slot[1].at(2).italic, 1) << "labels take their override's italic flag";
    EXPECT_EQ(order_override_count(1), 1);
}

TEST_F(Outlines, TheResortLeavesAWindowWithAHoleAlone)
{
    make_axis(1, 4);
    g_win.by_slot[1].erase(2);
    record_order_override(1, hash_of(3), -kStep, 1, 1);
    axis_reapply_order_override(1);
    EXPECT_TRUE(g_win.calls.empty());
    g_win.by_slot[1].clear();
    put_label(1, 3);
    put_label(1, 2);
    axis_reapply_order_override(1);
    EXPECT_EQ(window_order(1), "? ? L3 L2 ");
}

TEST_F(Outlines, AnUnsavedLabelMovesOnlyPastUnsavedOnes)
{
    const char* map_id = "33333333-0000-4000-8000-000000000001";
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id, "new 1"));
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id, "new 2"));
    // L0 L1, then the two staged inserts.
    make_axis(1, 2);
    outline_set_total(axis_outline(1), 4);
    for (int i = 0; i < 2; i++)
        g_win.by_slot[1][2 + i] = OutlineLabel{2 + i, -1, -1, map_label_pending_insert_id(LABEL_WIRE_ROWS, i), 0};

    EXPECT_FALSE(shift_label_step(1, 2, 1, true));
    EXPECT_EQ(g_win.calls, (std::vector<std::string>{std::string("status ") + HEADINGS_MSG_SAVE_NEW_LABELS_FIRST}));
    EXPECT_STREQ(map_label_pending_insert_value(LABEL_WIRE_ROWS, 0), "new 1");
    EXPECT_EQ(order_override_count(1), 0);

    g_win.calls.clear();
    EXPECT_TRUE(shift_label_step(1, 2, 3, false));
    EXPECT_EQ(g_win.calls, (std::vector<std::string>{"overlay 1"}));
    EXPECT_STREQ(map_label_pending_insert_value(LABEL_WIRE_ROWS, 0), "new 2");
    EXPECT_EQ(order_override_count(1), 0) << "a staged label has no key to keep";

    g_win.by_slot[1][1].hash = 0;
    EXPECT_FALSE(shift_label_step(1, 1, 0, true)) << "a label without hash stays";
}

TEST_F(Outlines, SlotShiftsFollowHeadingInsertsAndRemovals)
{
    make_axis(1, 3);
    update_shift(1, 1, 2, hash_of(1), 1);
    Heading h = heading(kH1, 0);
    outline_add_heading(axis_outline(1), &h, 1, false);
    adjust_shifts_for_heading_insert(1, 1);
    const SlotShift* s = get_shift(1, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 3);
    EXPECT_EQ(get_shift(1, 1), nullptr);
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 2) << "resident labels follow";
    adjust_shifts_for_heading_remove(1, 1);
    outline_delete_heading(axis_outline(1), 1);
    s = get_shift(1, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 2);
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 1);
}

// ---- Stored shifts -------------------------------------------------------------------------------

TEST_F(Outlines, AStoredListThatBreaksTheSavedFormKeepsItsFirstValidShifts)
{
    Map m = {};
    LabelShift rows[] = {{5, 0, 10, 1}, {0, 1, 0, 0}, {5, 1, 99, 1}, {7, 0, 0, 0}, {9, 1, 0, 0}};
    for (const LabelShift& s : rows) arrput(m.row_label_shifts, s);
    for (uint64_t h = 1; h <= LABEL_SHIFTS_MAX + 2; h++) arrput(m.col_label_shifts, (LabelShift{h, 0, (int64_t)h, 1}));
    testing::internal::CaptureStderr();
    rebuild_shift_lookup_maps(&m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(order_override_count(1), 2);
    ASSERT_NE(find_override(1, 5), nullptr);
    EXPECT_EQ(find_override(1, 5)->order_key, 10) << "the first of a repeated hash wins";
    EXPECT_EQ(find_override(1, 9)->italic, 1);
    EXPECT_EQ(order_override_count(2), LABEL_SHIFTS_MAX);
    EXPECT_EQ(find_override(2, LABEL_SHIFTS_MAX + 1), nullptr);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("row shifts: kept 2 of 5"), std::string::npos) << err;
    arrfree(m.row_label_shifts);
    arrfree(m.col_label_shifts);
    rebuild_shift_lookup_maps(nullptr);
    EXPECT_EQ(order_override_count(2), 0);
}

namespace {
class OutlineSave : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        outlines_clear();
        clear_shifts_both_axes();
        g_labels_hooks = {};
        headings_register_hooks();
    }
    void TearDown() override
    {
        g_labels_hooks = {};
        g_headings_hooks = {};
        clear_shifts_both_axes();
        MapContextTest::TearDown();
    }
};
}  // namespace

TEST_F(OutlineSave, ASaveWritesTheOverridesInStorageOrderAndTheOpeningRestoresThem)
{
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_NE(m, nullptr);
    std::string id = m->id;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    record_order_override(1, 11, 100, 1, 0);
    record_order_override(1, 12, 200, 1, 1);
    record_order_override(1, 13, 0, 0, 1);
    record_order_override(1, 11, 0, 0, 0);  // removed: the last entry takes its place
    record_order_override(2, 21, -300, 1, 0);
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    EXPECT_EQ(dump_rows("SELECT axis, hash, italic, order_key, has_order FROM map_label_shifts WHERE map_id = '" + id +
                        "' ORDER BY rowid;"),
              "1|13|1|0|0|\n1|12|1|200|1|\n2|21|0|-300|1|\n");

    clear_shifts_both_axes();
    ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    ASSERT_EQ(order_override_count(1), 2);
    EXPECT_EQ(order_override_at(1, 0)->hash, 13u);
    EXPECT_EQ(find_override(1, 12)->order_key, 200);
    EXPECT_EQ(find_override(2, 21)->order_key, -300);
    ASSERT_TRUE(unset_current_map(ctx));
    EXPECT_EQ(order_override_count(1) + order_override_count(2), 0) << "closing the map drops them";
}

// ---- Heading edits on an open map ------------------------------------------------------------------

namespace {

class HeadingEdits : public OpenMapTest {
protected:
    // The key of every item of the row outline by its text.
    static std::map<std::string, int64_t> keys_by_item()
    {
        std::map<std::string, int64_t> out;
        std::vector<std::string> items = outline_texts(1);
        for (int64_t s = 0; s < (int64_t)items.size(); s++) out[items[s]] = order_key_at_slot(1, s);
        return out;
    }
    static const Heading* heading_named(int axis, const char* name)
    {
        int64_t n = 0;
        const Heading* hs = outline_headings(axis, &n);
        for (int64_t i = 0; i < n; i++)
            if (strcmp(hs[i].label.buffer, name) == 0) return &hs[i];
        return nullptr;
    }
};

std::string joined(const std::vector<std::string>& v, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < v.size(); i++) out += (i > from ? " " : "") + v[i];
    return out;
}

}  // namespace

TEST_F(HeadingEdits, InsertsAtTheEndButNotPastItAndPushesTheLabelsDown)
{
    open();
    ASSERT_EQ(axis_outline(1)->total_items, 20);
    EXPECT_FALSE(heading_insert_at(1, 21, "past"));
    EXPECT_EQ(axis_outline(1)->total_items, 20);
    EXPECT_EQ(ctx->save_needed, 0);
    ASSERT_TRUE(heading_insert_at(1, 20, "end"));
    EXPECT_EQ(axis_outline(1)->total_items, 21);
    EXPECT_EQ(outline_texts(1).back(), "#end");
    ASSERT_TRUE(heading_insert_at(1, 5, "mid"));
    std::vector<std::string> items = outline_texts(1);
    EXPECT_EQ(joined(items, 4, 7), "L04 #mid L05");
    EXPECT_EQ(get_label_with_index(1, 6)->original_index, 6) << "the pushed label's natural slot follows";
    int64_t key = heading_named(1, "mid")->order_key;
    EXPECT_GT(key, order_key_of_db(4));
    EXPECT_LT(key, order_key_of_db(5));
    // The record holds the live headings at once, the map needs saving, the view got its sizes.
    Map* m = current();
    ASSERT_EQ(arrlen(m->row_headings), 2);
    EXPECT_STREQ(m->row_headings[0].label.buffer, "mid");
    EXPECT_EQ(m->row_headings[1].idx, 21);
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(g_open_map_view_rows, 22);
}

TEST_F(HeadingEdits, TheFirstHeadingOfAnEmptyAxisSitsBelowTheLabelLattice)
{
    ASSERT_TRUE(heading_insert_at(2, 0, "first"));
    EXPECT_EQ(axis_outline(2)->total_items, 1);
    ASSERT_NE(heading_named(2, "first"), nullptr);
    EXPECT_EQ(heading_named(2, "first")->order_key, -536870912);
}

TEST_F(HeadingEdits, AFullAxisRefusesAnotherHeadingWithOneWarning)
{
    Outline* o = axis_outline(1);
    for (int64_t i = 0; i < MAX_HEADINGS_PER_AXIS; i++) {
        Heading h = {};
        h.order_key = heading_key_from_slot(i, i);
        ASSERT_TRUE(outline_add_heading(o, &h, i, true));
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(heading_insert_at(1, 0, "one too many"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrlen(o->headings), MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(o->total_items, MAX_HEADINGS_PER_AXIS);
    EXPECT_NE(err.find("heading_insert_at"), std::string::npos) << err;
}

TEST_F(HeadingEdits, DeletingMovesTheLaterLabelsUpAndKeepsEveryKey)
{
    open();
    ASSERT_TRUE(heading_insert_at(1, 5, "a"));
    ASSERT_TRUE(heading_insert_at(1, 10, "b"));
    std::map<std::string, int64_t> before = keys_by_item();
    delete_heading_with_index(1, 5);
    std::vector<std::string> items = outline_texts(1);
    EXPECT_EQ(joined(items, 4, 6), "L04 L05");
    EXPECT_EQ(items[9], "#b");
    EXPECT_EQ(axis_outline(1)->total_items, 21);
    std::map<std::string, int64_t> after = keys_by_item();
    for (const auto& [item, key] : after) EXPECT_EQ(key, before.at(item)) << item;
    ASSERT_EQ(arrlen(current()->row_headings), 1);
    EXPECT_STREQ(current()->row_headings[0].label.buffer, "b");
    // A slot holding a label is not a heading to delete: nothing moves.
    delete_heading_with_index(1, 0);
    EXPECT_EQ(outline_texts(1), items);
}

TEST_F(HeadingEdits, AHeadingMovedDownSwapsWithTheLabelAndKeysBetweenItsNewNeighbours)
{
    open();
    ASSERT_TRUE(heading_insert_at(1, 3, "h"));
    shift_heading_step(1, 3, 4, false);
    std::vector<std::string> items = outline_texts(1);
    EXPECT_EQ(joined(items, 2, 6), "L02 L03 #h L04");
    int64_t key = heading_named(1, "h")->order_key;
    EXPECT_GT(key, order_key_at_slot(1, 3));
    EXPECT_LT(key, order_key_at_slot(1, 5));
    EXPECT_EQ(get_label_with_index(1, 3)->original_index, 3);
    // Back up, and the ends are left alone.
    shift_heading_step(1, 4, 3, true);
    EXPECT_EQ(joined(outline_texts(1), 2, 5), "L02 #h L03");
    shift_heading_step(1, 20, 21, false);
    EXPECT_EQ(joined(outline_texts(1), 2, 5), "L02 #h L03");
}

TEST_F(HeadingEdits, ARenameToANameOfTheSameAxisIsIgnoredButTheOtherFieldsApply)
{
    open();
    ASSERT_TRUE(heading_insert_at(1, 0, "Fruit"));
    ASSERT_TRUE(heading_insert_at(1, 4, "Veg"));
    ASSERT_TRUE(heading_insert_at(2, 0, "Colour"));
    Uuid veg = {}, colour = {};
    uuid_set(veg, heading_named(1, "Veg")->id);
    uuid_set(colour, heading_named(2, "Colour")->id);
    struct Case {
        const char* name;
        int axis;
        const char* id;
        const char* label;
        const char* want;
    } cases[] = {
        {"taken on the same axis", 1, veg, "Fruit", "Veg"},
        {"free on its axis", 2, colour, "Fruit", "Fruit"},
        {"its own name", 1, veg, "Veg", "Veg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apply_heading_update(c.axis, c.id, c.label, 0xFF00FF00u, 2, 0);
        const Heading* h = get_heading_with_id(c.axis, c.id);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->label.buffer, c.want);
        EXPECT_EQ(h->color, 0xFF00FF00u);
        EXPECT_EQ(h->level, 2);
        EXPECT_EQ(h->bold, 0);
        const Heading* list = c.axis == 1 ? current()->row_headings : current()->col_headings;
        bool in_record = false;
        for (int64_t i = 0; i < arrlen(list); i++)
            if (uuid_equals(list[i].id, c.id)) in_record = strcmp(list[i].label.buffer, c.want) == 0 && list[i].color == 0xFF00FF00u;
        EXPECT_TRUE(in_record);
    }
}

TEST_F(HeadingEdits, LoadingRebuildsZeroKeysStacksSharedSlotsAndCutsBrokenLists)
{
    open();
    auto heading = [](const char* name, int64_t idx, int64_t key) {
        Heading h = {};
        qel_uuid_v4(h.id);
        h.label = create_text_from_char_string(name);
        h.idx = h.original_idx = idx;
        h.order_key = key;
        h.bold = 1;
        return h;
    };
    struct Case {
        const char* name;
        std::vector<Heading> stored;
        std::string want;     // the headings in outline order as name@slot
        const char* warning;  // a line expected on standard error, or NULL
    } cases[] = {
        {"all keys zero", {heading("a", 1, 0), heading("b", 4, 0)}, "a@1 b@4", nullptr},
        {"one slot twice", {heading("first", 2, 0), heading("second", 2, 0)}, "second@2 first@3", nullptr},
        {"negative slot", {heading("bad", -3, 5), heading("good", 0, -kHalf)}, "good@0", "negative index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outlines_clear();
        Map* m = current();
        arrfree(m->row_headings);
        for (const Heading& h : c.stored) arrput(m->row_headings, h);
        testing::internal::CaptureStderr();
        load_saved_headings(ctx, ws.c_str(), id.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        int64_t n = 0;
        const Heading* hs = outline_headings(1, &n);
        std::string got;
        for (int64_t i = 0; i < n; i++) got += (i ? " " : "") + std::string(hs[i].label.buffer) + "@" + std::to_string(hs[i].idx);
        EXPECT_EQ(got, c.want);
        for (int64_t i = 0; i < n; i++) EXPECT_NE(hs[i].order_key, 0);
        for (int64_t i = 1; i < n; i++) EXPECT_LT(hs[i - 1].order_key, hs[i].order_key);
        if (c.warning) EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else EXPECT_EQ(err, "");
    }
    // A list of 10,000: the first 9,999 load and one line says so.
    outlines_clear();
    Map* m = current();
    arrfree(m->row_headings);
    for (int64_t i = 0; i < MAX_HEADINGS_PER_AXIS + 1; i++) arrput(m->row_headings, heading("", i, heading_key_from_slot(i, i)));
    testing::internal::CaptureStderr();
    load_saved_headings(ctx, ws.c_str(), id.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrlen(axis_outline(1)->headings), MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(HeadingEdits, OpeningAMapInstallsItsHeadingsAndHeadingSorts)
{
    Map* m = current();
    Heading h = {};
    uuid_set(h.id, "aaaaaaaa-0000-4000-8000-000000000001");
    h.label = create_text_from_char_string("Top");
    h.order_key = heading_key_from_slot(0, 0);
    arrput(m->row_headings, h);
    uuid_set(h.id, "aaaaaaaa-0000-4000-8000-000000000002");
    h.label = create_text_from_char_string("Later");
    h.idx = h.original_idx = 3;
    h.order_key = heading_key_from_slot(3, 1);
    arrput(m->row_headings, h);
    SortSpec s = {};
    uuid_set(s.heading_id, "aaaaaaaa-0000-4000-8000-000000000002");
    s.label_sort_type = 2;
    arrput(m->heading_sorts, s);
    open();
    EXPECT_EQ(joined(outline_texts(1), 0, 5), "#Top L00 L01 #Later L02");
    EXPECT_EQ(axis_outline(1)->total_items, 22);
    ASSERT_EQ(arrlen(ctx->heading_sorts), 1);
    EXPECT_STREQ(ctx->heading_sorts[0].heading_id, "aaaaaaaa-0000-4000-8000-000000000002");
}

TEST_F(HeadingEdits, AnUpsertedHeadingSortGoesToTheEndAndCountsAViewChange)
{
    open();
    SortSpec sorts[2] = {};
    uuid_set(sorts[0].heading_id, "aaaaaaaa-0000-4000-8000-000000000001");
    uuid_set(sorts[1].heading_id, "aaaaaaaa-0000-4000-8000-000000000002");
    set_current_heading_sorts(sorts, 2);
    uint64_t revision = g3_view_revision();
    SortSpec again = sorts[0];
    again.attribute = create_text_from_char_string("amount");
    ASSERT_TRUE(upsert_current_heading_sort(&again));
    ASSERT_EQ(arrlen(ctx->heading_sorts), 2);
    EXPECT_STREQ(ctx->heading_sorts[0].heading_id, "aaaaaaaa-0000-4000-8000-000000000002");
    EXPECT_STREQ(ctx->heading_sorts[1].heading_id, "aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_STREQ(ctx->heading_sorts[1].attribute.buffer, "amount");
    EXPECT_GT(g3_view_revision(), revision);
    EXPECT_EQ(ctx->save_needed, 1);
}
