// ctest-labels: tiers outline headings stateediting remotequeries loadproof
#include "axes/headings.h"

#include "axes/labels.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "maps/label_pending.h"
#include "core/qel_crypto.h"
#include "maps/maps_open.h"
#include "maps/map_save.h"
#include "support/fuzz_rng.h"
#include "support/map_context_fixture.h"
#include "support/map_save_neighbours.h"
#include "states/legend.h"
#include "states/view.h"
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

// The label lattice: the saved label with db index n has the natural order key n * kStep, so L0
// sits at 0, L1 at 1073741824 and L2 at twice that. A full step leaves about a billion whole
// numbers between two labels for headings and moved labels.
constexpr int64_t kStep = (int64_t)1 << 30;
// Half a step is the distance put beyond the first or last key of an axis when an item goes to its
// front or end, and also the midpoint between two neighbouring labels.
constexpr int64_t kHalf = (int64_t)1 << 29;

// The resident labels of both axes as a label buffer would hold them, by slot.
struct FakeWindow {
    // Indexed directly by axis number, 1 for rows and 2 for columns, so element 0 stays empty. The
    // map is ordered, so walking it visits labels in slot order, and a slot without an entry is a
    // hole in the resident window.
    std::map<int64_t, OutlineLabel> by_slot[3];
    // A log of the relayout, overlay and status hooks in the order they fire. The lookup hooks and
    // the index bump leave no entry, so an empty log means that nothing visible was asked for.
    std::vector<std::string> calls;
};
// Global because the hook lambdas capture nothing and can reach the window only through a name at
// namespace scope.
FakeWindow g_win;

void fake_window_install()
{
    // Starts from an empty window and log, so labels or calls of an earlier test cannot be counted
    // in the next one.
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
    // Returns the number of resident labels even when it is above cap, while writing at most cap
    // of them. With 5 labels and cap 2, two are copied and 5 comes back, which lets a caller
    // notice that its buffer was too small.
    g_outline_labels_hooks.resident_labels = [](int axis, OutlineLabel* out, int64_t cap) {
        int64_t n = 0;
        for (auto& [slot, l] : g_win.by_slot[axis]) {
            if (n < cap) out[n] = l;
            n++;
        }
        return n;
    };
    // Applies all the places as one permutation. Slot and italic flag change, while hash, db index
    // and original_index travel with the label unchanged, which the tests on natural slots depend
    // on.
    g_outline_labels_hooks.relayout = [](int axis, const OutlineLabelPlace* places, int64_t count, int64_t, int64_t) {
        std::map<int64_t, OutlineLabel>& w = g_win.by_slot[axis];
        std::vector<OutlineLabel> moved;
        for (int64_t i = 0; i < count; i++) {
            // Throws when a place names a slot with no resident label, so a relayout computed over
            // a hole fails the test loudly.
            OutlineLabel l = w.at(places[i].from_slot);
            l.slot = places[i].to_slot;
            l.italic = places[i].italic;
            moved.push_back(l);
        }
        // Sources are erased only after every label has been copied out, and targets are written
        // last. For a swap of 0 to 1 and 1 to 0, writing in place would overwrite one label before
        // it was read, and erasing last would delete what had just been placed.
        for (int64_t i = 0; i < count; i++) w.erase(places[i].from_slot);
        for (const OutlineLabel& l : moved) w[l.slot] = l;
        g_win.calls.push_back("relayout");
    };
    // Moves natural slots only: every label whose original_index is at or past from changes by
    // delta, while the entries stay under their current slot in the map.
    g_outline_labels_hooks.original_index_bump = [](int axis, int64_t from, int64_t delta) {
        for (auto& [slot, l] : g_win.by_slot[axis])
            if (l.original_index >= from) l.original_index += delta;
    };
    g_outline_labels_hooks.apply_pending_overlay = [](int axis) {
        g_win.calls.push_back("overlay " + std::to_string(axis));
    };
    g_outline_labels_hooks.status_set = [](const char* text) { g_win.calls.push_back(std::string("status ") + text); };
}

// Offset by 1000 so that L0 gets hash 1000 rather than 0, since a label with hash 0 counts as
// having no hash and cannot be moved.
uint64_t hash_of(int64_t db) { return 1000 + (uint64_t)db; }

// Puts the saved label with that db index at its natural slot.
void put_label(int axis, int64_t db, uint8_t italic = 0)
{
    // The slot comes from the outline, so the headings and the total must already be set. With a
    // heading at slot 0, db index 0 lands at slot 1.
    int64_t slot = db_to_visual_index(axis, db);
    // The first two fields are the current and the natural slot, which are equal for a label that
    // has not moved.
    g_win.by_slot[axis][slot] = OutlineLabel{slot, slot, db, hash_of(db), italic};
}

// Everything but id, key and bold stays zero, including the label text and slot; the slot is given
// separately when the heading is added to an outline.
Heading heading(const char* id, int64_t key)
{
    Heading h = {};
    uuid_set(h.id, id);
    h.order_key = key;
    h.bold = 1;
    return h;
}

// The ids differ only in their last character, at position 35. window_order and ops_of read that
// one character to print H1 or "up 1", so a new id used with them needs a distinct final digit.
const char* const kH1 = "11111111-0000-4000-8000-000000000001";
const char* const kH2 = "11111111-0000-4000-8000-000000000002";
const char* const kH3 = "11111111-0000-4000-8000-000000000003";

// An axis of `labels` saved labels, all resident, and the given headings at their slots (added
// in slot order before the labels land, as a map's opening does).
void make_axis(int axis, int64_t labels, std::vector<std::pair<int64_t, Heading>> headings = {})
{
    Outline* o = axis_outline(axis);
    for (auto& [slot, h] : headings) outline_add_heading(o, &h, slot, true);
    // Total counts headings and labels together: 4 labels and 2 headings make 6. It is set before
    // the labels are placed because put_label asks the outline for their slots.
    outline_set_total(o, labels + (int64_t)headings.size());
    for (int64_t db = 0; db < labels; db++) put_label(axis, db);
}

// An unknown id fails the expectation and returns -1, so the calling test goes on and reports its
// own mismatch too.
int64_t idx_of(int axis, const char* id)
{
    int32_t i = -1;
    EXPECT_TRUE(heading_index_with_id(axis, id, &i)) << id;
    return i;
}

// Spells the axis as text, such as "L1 L0 L2 L3 ", so that one comparison covers the whole order.
// Each item is followed by a space, the last one included, and a slot with neither heading nor
// resident label prints as "?".
std::string window_order(int axis)
{
    std::string s;
    int64_t total = axis_outline(axis)->total_items;
    for (int64_t slot = 0; slot < total; slot++) {
        // The lookup returns the last heading strictly before the given index, so asking for slot
        // + 1 includes the slot itself. The idx comparison then rejects a heading that lies
        // further up: at slot 2 with a heading at 0, the lookup finds it but 0 is not 2.
        if (const Heading* h = find_heading_for_index(axis, slot + 1); h && h->idx == slot) {
            s += std::string(h->id).substr(35) == "1" ? "H1 " : std::string(h->id).substr(35) == "2" ? "H2 " : "H3 ";
            continue;
        }
        auto it = g_win.by_slot[axis].find(slot);
        s += it == g_win.by_slot[axis].end() ? "? " : "L" + std::to_string(it->second.db_index) + " ";
    }
    return s;
}

// Runs the outline and override code without an open map: outlines and shifts are process-wide
// state, so they are emptied on both sides of each test, and the labels come from the fake window.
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
        // Staged label inserts are kept outside the outline and the window, so they need their own
        // reset or they would show up in the next test.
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
    // A heading slot reports the db index of the next label, which is why slot 3 (H2) and slot 4
    // (L2) both give 2. The reverse lookup is therefore checked for labels only, as it can name
    // just one of the two slots.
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
    // Slot 2 holds L1, a label. Deleting a heading there has to leave the total at 6, because
    // removing by nearest heading would take the wrong one.
    outline_delete_heading(axis_outline(1), 2);
    outline_counts(1, &headings, &total);
    EXPECT_EQ(total, 6) << "no heading at slot 2: nothing removed";
    // H2 moves from slot 3 to slot 1, right behind H1. The total does not change, and the deletion
    // of H1 afterwards brings H2 to slot 0 and the total to 5.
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
    // Fills the other axis exactly to its limit; the next add has to return false and leave both
    // counters as they were.
    for (int i = 0; i < MAX_HEADINGS_PER_AXIS; i++) ASSERT_TRUE(outline_add_heading(axis_outline(2), &h, i, true));
    EXPECT_FALSE(outline_add_heading(axis_outline(2), &h, 0, false)) << "a full axis refuses";
    outline_counts(2, &headings, &total);
    EXPECT_EQ(headings, MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(total, MAX_HEADINGS_PER_AXIS);
}

// ---- Keys ------------------------------------------------------------------------------------------------

TEST_F(Outlines, InsertionKeysHalveTheGapAndAvoidTheLatticeAndZero)
{
    // With no items at all the first key still goes half a step below 0, which keeps it in front
    // of L0 should labels arrive later.
    EXPECT_EQ(compute_insert_order_key(1, 0), -kHalf) << "empty axis";
    make_axis(1, 2);
    EXPECT_EQ(compute_insert_order_key(1, 0), -kHalf) << "before the label of key 0";
    // Repeated insertions at one slot keep halving the gap above key 0.
    int64_t want = kHalf;
    // Each new heading takes slot 1 and becomes the upper neighbour of the next insertion. The gap
    // starts as 0 to 2^30, so the keys are 2^29, 2^28 and 2^27, with L0 at key 0 as the fixed
    // lower bound.
    for (int i = 0; i < 3; i++, want /= 2) {
        int64_t key = compute_insert_order_key(1, 1);
        EXPECT_EQ(key, want) << "insertion " << i;
        Heading h = heading(i == 0 ? kH1 : i == 1 ? kH2 : kH3, key);
        outline_add_heading(axis_outline(1), &h, 1, false);
    }
    // At the end: the last key plus half a step, moved off the lattice when it lands on it.
    outlines_clear();
    make_axis(1, 1, {{1, heading(kH1, kHalf)}});
    // The last key is half a step, and half a step more is exactly kStep, the natural key of L1.
    // One is added so that a heading never shares a key with a label.
    EXPECT_EQ(compute_insert_order_key(1, 2), kStep + 1);
    outlines_clear();
    make_axis(1, 3);
    // Here the last key is L2 at two steps, and two and a half steps is already off the lattice,
    // so it is used as it is.
    EXPECT_EQ(compute_insert_order_key(1, 3), 2 * kStep + kHalf);

    // Midpoints of exactly 0 among headings only.
    struct {
        // Key 0 is not allowed for a heading, so a midpoint of 0 moves to a neighbour inside the
        // gap. Between -1 and 2 only 1 is left, as -1 is taken; between -2 and 2 the result is -1.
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
    // The slots start at 1 because L0 holds slot 0, so ids[0] with key 100 is at slot 1 and ids[5]
    // with key 200 is at slot 6.
    for (int i = 0; i < 6; i++) hs.push_back({i + 1, heading(ids[i], keys[i])});
    make_axis(1, 2, hs);
    // Between 101 and 102 nothing fits: the run of slots 2..3 widens to 1..4, whose outer gap
    // (0 .. 104) holds three steps per item, and is spread evenly over it.
    int64_t key = compute_insert_order_key(1, 3);
    // Read after the key was computed, since that call is what rewrites the headings' keys. Four
    // items split the gap 0 to 104 into five parts of 104 / 5 = 20, which gives 20, 40, 60 and 80.
    const Heading* h = axis_outline(1)->headings;
    EXPECT_EQ(h[0].order_key, 20);
    EXPECT_EQ(h[1].order_key, 40);
    EXPECT_EQ(h[2].order_key, 60);
    EXPECT_EQ(h[3].order_key, 80);
    EXPECT_EQ(h[4].order_key, 104) << "outside the widened run";
    EXPECT_EQ(h[5].order_key, 200);
    EXPECT_EQ(order_key_at_slot(1, 0), 0);
    EXPECT_EQ(order_override_count(1), 0) << "the labels around the run keep their natural keys";
    // Slot 3 now lies between the respaced keys 40 and 60, and their midpoint is 50. The returned
    // key belongs to the new spacing, so a caller must not combine it with keys read before the
    // call.
    EXPECT_EQ(key, 50);
}

// A move needs a key strictly between the items it lands between. These cases cover the two ways
// the plain midpoint fails: it comes out as 0, or the two neighbours are adjacent integers and
// must be respaced first.
TEST_F(Outlines, MovesMintKeysBetweenTheNewNeighbours)
{
    // A move onto the front of an axis whose first key is half a step: the midpoint would be 0.
    make_axis(1, 0, {{0, heading(kH1, kHalf)}, {1, heading(kH2, kStep)}});
    // The lowest key is kHalf, and half a step below it is 0, which is not allowed, so the heading
    // takes -1 instead.
    EXPECT_EQ(compute_shift_order_key(1, 1, 0, true), -1);
    outlines_clear();

    // L0 L1 L2 L3 with L1 and L2 moved earlier to the adjacent keys 100 and 101: moving L0 down
    // between them respaces those two (saved labels: as overrides) over the gap 0 .. 3 steps.
    make_axis(1, 4);
    // Both overrides keep the labels in their natural order, as 0 < 100 < 101 < 3 * kStep, so the
    // window starts out sorted and only the missing room between 100 and 101 matters.
    record_order_override(1, hash_of(1), 100, 1, 0);
    record_order_override(1, hash_of(2), 101, 1, 1);
    ASSERT_TRUE(shift_label_step(1, 0, 1, false));
    // Looked up only after the move, because the move itself creates the override of L0 and
    // rewrites the other two.
    const OrderOverride* b = find_override(1, hash_of(1));
    const OrderOverride* c = find_override(1, hash_of(2));
    const OrderOverride* a = find_override(1, hash_of(0));
    ASSERT_TRUE(a && b && c);
    // Three steps of a full step each; both land on the lattice and move one off it.
    EXPECT_EQ(b->order_key, kStep + 1);
    EXPECT_EQ(c->order_key, 2 * kStep + 1);
    EXPECT_EQ(c->italic, 1) << "respacing keeps a label's italic flag";
    // The midpoint of the respaced neighbours: (kStep + 1) plus half of the full step between
    // them. Using the old keys 100 and 101 would have left no whole number to choose.
    EXPECT_EQ(a->order_key, kStep + 1 + kHalf);
    EXPECT_EQ(a->has_order, 1);
    EXPECT_EQ(find_override(1, hash_of(3)), nullptr) << "outside the run";
    EXPECT_EQ(window_order(1), "L1 L0 L2 L3 ");
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 0) << "a moved label keeps its natural slot";
}

// No integer other than 0 lies between -1 and 1, so there is no neighbouring value to fall back on
// as with wider gaps, and the two headings have to be spread out before the label can take a key.
TEST_F(Outlines, AMoveBetweenKeysMinusOneAndOneRespacesInsteadOfMintingZero)
{
    // L0 (moved to key -5), H1 (-1), H2 (1), L1: L0 goes down between the two headings.
    make_axis(1, 2, {{1, heading(kH1, -1)}, {2, heading(kH2, 1)}});
    record_order_override(1, hash_of(0), -5, 1, 0);
    ASSERT_TRUE(shift_label_step(1, 0, 1, false));
    const OrderOverride* a = find_override(1, hash_of(0));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->order_key, 0);
    // The respaced run is bounded below by the moved label's own old key, -5, and above by L1 at
    // kStep. Two headings make three parts of 1073741829 / 3 = 357913943, so H1 gets 357913938, H2
    // gets 715827881 and L0 lands at 536870909.
    int64_t step = (kStep + 5) / 3;
    EXPECT_EQ(axis_outline(1)->headings[0].order_key, -5 + step);
    EXPECT_EQ(axis_outline(1)->headings[1].order_key, -5 + 2 * step);
    EXPECT_EQ(a->order_key, -5 + step + step / 2);
    EXPECT_EQ(window_order(1), "H1 L0 H2 L1 ");
}

// A stored list is accepted or rebuilt as a whole: a single bad key replaces all three, since
// keeping the good ones beside rebuilt ones could put them out of order.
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
    // The keys rebuilt from the slots. H1 stands before L0 and goes one full step below it. H2 and
    // H3 stand between L1 at kStep and L2 at 2 * kStep, so they take the points at one and two
    // thirds of that gap.
    std::vector<int64_t> rebased = {-kStep, kStep + kStep / 3, kStep + 2 * (kStep / 3)};
    // Small increasing keys are kept although H1 at 5 stands before L0 at 0: the check compares
    // the headings with one another and not with the labels.
    EXPECT_EQ(load(5, 6, 7), (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(load(5, 0, 7), rebased) << "one stored 0 rebases the axis";
    EXPECT_EQ(load(5, 7, 6), rebased) << "keys out of order";
    EXPECT_EQ(load(0, 6, 7), rebased);
    // A heading past the labels takes its natural key.
    outlines_clear();
    make_axis(1, 0, {{0, heading(kH1, 0)}, {1, heading(kH2, 0)}});
    // Lowers the total to 1 while two headings exist, so the second one lies at a slot the outline
    // no longer counts.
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
        // Each case first stores an entry with both flags set and then overwrites it. The case
        // without flags thus checks that an existing entry is removed, and the italic-only case
        // that the old key does not linger but becomes 0.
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

// The sort behind the reapply has to be stable: three items share key 5, and their order can come
// only from their present slots. An unstable sort could swap H1 and H2 or pull L0 in front of
// them.
TEST_F(Outlines, EqualKeysKeepSlotOrder)
{
    // H1 (5), H2 (5), L0 moved to key 5, L1: nothing may change order.
    make_axis(1, 2, {{0, heading(kH1, 5)}, {1, heading(kH2, 5)}});
    record_order_override(1, hash_of(0), 5, 1, 1);
    axis_reapply_order_override(1);
    EXPECT_EQ(window_order(1), "H1 H2 L0 L1 ");
    EXPECT_EQ(g_win.by_slot[1].at(2).italic, 1) << "labels take their override's italic flag";
    // The override stays although it moved nothing, since it still carries the key and the italic
    // flag.
    EXPECT_EQ(order_override_count(1), 1);
}

// Re-sorting hands the resident labels' slots out again, which is meaningful only for an unbroken
// run. With a slot missing, it is unknown which label belongs in between.
TEST_F(Outlines, TheResortLeavesAWindowWithAHoleAlone)
{
    make_axis(1, 4);
    g_win.by_slot[1].erase(2);
    // This key would put L3 at the very front, so an empty call log afterwards shows that the
    // hole, and not an already sorted window, stopped the relayout.
    record_order_override(1, hash_of(3), -kStep, 1, 1);
    axis_reapply_order_override(1);
    EXPECT_TRUE(g_win.calls.empty());
    g_win.by_slot[1].clear();
    put_label(1, 3);
    put_label(1, 2);
    axis_reapply_order_override(1);
    // L2 and L3 are resident without a gap at slots 2 and 3, so they are sorted. L3 has the lowest
    // key of the axis but takes slot 2, the first slot of the resident run, and not slot 0.
    EXPECT_EQ(window_order(1), "? ? L3 L2 ");
}

// Staged inserts have no db index and no order key, so their order is the order of the staging
// list. Moving one swaps values in that list, which cannot express a place among saved labels.
TEST_F(Outlines, AnUnsavedLabelMovesOnlyPastUnsavedOnes)
{
    const char* map_id = "33333333-0000-4000-8000-000000000001";
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id, "new 1"));
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id, "new 2"));
    // L0 L1, then the two staged inserts.
    make_axis(1, 2);
    // make_axis counted the two saved labels; the total is raised to 4 so that slots 2 and 3 exist
    // for the staged ones.
    outline_set_total(axis_outline(1), 4);
    for (int i = 0; i < 2; i++)
        g_win.by_slot[1][2 + i] = OutlineLabel{2 + i, -1, -1, map_label_pending_insert_id(LABEL_WIRE_ROWS, i), 0};

    EXPECT_FALSE(shift_label_step(1, 2, 1, true));
    // The status text is the only call: a refused move must neither relayout the window nor touch
    // the staged values.
    EXPECT_EQ(g_win.calls, (std::vector<std::string>{std::string("status ") + HEADINGS_MSG_SAVE_NEW_LABELS_FIRST}));
    EXPECT_STREQ(map_label_pending_insert_value(LABEL_WIRE_ROWS, 0), "new 1");
    EXPECT_EQ(order_override_count(1), 0);

    g_win.calls.clear();
    EXPECT_TRUE(shift_label_step(1, 2, 3, false));
    // The window is refreshed by laying the pending values over it again; no relayout happens,
    // because the labels stay in their slots and swap their contents.
    EXPECT_EQ(g_win.calls, (std::vector<std::string>{"overlay 1"}));
    EXPECT_STREQ(map_label_pending_insert_value(LABEL_WIRE_ROWS, 0), "new 2");
    EXPECT_EQ(order_override_count(1), 0) << "a staged label has no key to keep";

    g_win.by_slot[1][1].hash = 0;
    EXPECT_FALSE(shift_label_step(1, 1, 0, true)) << "a label without hash stays";
}

// A slot shift names two slots, and both have to follow when a heading appears or goes. The shift
// 1 to 2 becomes 2 to 3 after an insert at slot 1, and removing that heading restores 1 to 2.
TEST_F(Outlines, SlotShiftsFollowHeadingInsertsAndRemovals)
{
    make_axis(1, 3);
    update_shift(1, 1, 2, hash_of(1), 1);
    Heading h = heading(kH1, 0);
    outline_add_heading(axis_outline(1), &h, 1, false);
    // Called after the heading is in the outline, whereas for a removal the adjustment comes first
    // and the outline deletion second, so both adjustments run while the outline contains the
    // heading.
    adjust_shifts_for_heading_insert(1, 1);
    const SlotShift* s = get_shift(1, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 3);
    EXPECT_EQ(get_shift(1, 1), nullptr);
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 2) << "resident labels follow";
    adjust_shifts_for_heading_remove(1, 1);
    outline_delete_heading(axis_outline(1), 1);
    // Fetched again instead of reusing the earlier pointer, since the entry is now found under
    // slot 1 and no longer under slot 2.
    s = get_shift(1, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 2);
    EXPECT_EQ(g_win.by_slot[1].at(1).original_index, 1);
}

// ---- Stored shifts -------------------------------------------------------------------------------

TEST_F(Outlines, AStoredListThatBreaksTheSavedFormKeepsItsFirstValidShifts)
{
    Map m = {};
    // Fields are hash, italic, order key and has_order. Of these rows, hash 0 is dropped, the
    // second 5 is a repeat and 7 has neither flag; 5 with key 10 and 9 with its italic flag
    // remain, hence 2 of 5.
    LabelShift rows[] = {{5, 0, 10, 1}, {0, 1, 0, 0}, {5, 1, 99, 1}, {7, 0, 0, 0}, {9, 1, 0, 0}};
    for (const LabelShift& s : rows) arrput(m.row_label_shifts, s);
    // Two valid entries more than the cap, in rising hash order, so the first one cut off is
    // exactly LABEL_SHIFTS_MAX + 1.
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
    // One summary line per axis however many entries were dropped: one for the rows, one for the
    // columns.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("row shifts: kept 2 of 5"), std::string::npos) << err;
    arrfree(m.row_label_shifts);
    arrfree(m.col_label_shifts);
    // Passing no map empties the lookup of both axes, so nothing taken from the local map outlives
    // it.
    rebuild_shift_lookup_maps(nullptr);
    EXPECT_EQ(order_override_count(2), 0);
}

namespace {
// Uses a real map context and database instead of the fake window. Only the heading hooks are
// registered, while the label hooks are cleared, so saving and opening run without a loaded label
// window.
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
    // The id is copied because the maps are fetched again below, and m should not be used past
    // that point.
    std::string id = m->id;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    record_order_override(1, 11, 100, 1, 0);
    record_order_override(1, 12, 200, 1, 1);
    record_order_override(1, 13, 0, 0, 1);
    record_order_override(1, 11, 0, 0, 0);  // removed: the last entry takes its place
    record_order_override(2, 21, -300, 1, 0);
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    // Ordering by rowid shows the order of insertion, which is the storage order. Removing 11 from
    // 11, 12, 13 put 13 in its place, so 13 is written before 12; entry 13 has key 0 because only
    // its italic flag is set.
    EXPECT_EQ(dump_rows("SELECT axis, hash, italic, order_key, has_order FROM map_label_shifts WHERE map_id = '" + id +
                        "' ORDER BY rowid;"),
              "1|13|1|0|0|\n1|12|1|200|1|\n2|21|0|-300|1|\n");

    // Empties the overrides in memory, so that whatever is found after the map is opened again
    // must have been read from the database.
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

// An axis with one moved label more than a map keeps stores exactly the cap, the first ones in
// storage order, and says once what it left out.
TEST_F(OutlineSave, OneOverrideOverTheCapStoresExactlyTheCap)
{
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_NE(m, nullptr);
    std::string id = m->id;
    // The overrides in memory accept one entry beyond the cap; the limit is applied when they are
    // written to the map record.
    for (uint64_t h = 1; h <= LABEL_SHIFTS_MAX + 1; h++) record_order_override(2, h, (int64_t)h, 1, 0);
    testing::internal::CaptureStderr();
    save_current_label_shifts(2, ctx, ws.c_str(), id.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(arrlen(m->col_label_shifts), LABEL_SHIFTS_MAX);
    EXPECT_EQ(m->col_label_shifts[LABEL_SHIFTS_MAX - 1].hash, order_override_at(2, LABEL_SHIFTS_MAX - 1)->hash);
    EXPECT_EQ(arrlen(m->row_label_shifts), 0);
    EXPECT_NE(err.find("left out 1\n"), std::string::npos) << err;
}

// ---- Heading edits on an open map ------------------------------------------------------------------

namespace {

// Works on a map whose opening gives 20 row labels, L00 to L19. Item texts mark headings with a
// leading "#", so "#mid" is a heading and "L04" a label.
class HeadingEdits : public OpenMapTest {
protected:
    // The key of every item of the row outline by its text.
    static std::map<std::string, int64_t> keys_by_item()
    {
        // Keyed by text, so two items with equal text would collapse into one entry; the tests
        // using it give every item its own text.
        std::map<std::string, int64_t> out;
        std::vector<std::string> items = outline_texts(1);
        for (int64_t s = 0; s < (int64_t)items.size(); s++) out[items[s]] = order_key_at_slot(1, s);
        return out;
    }
    // The pointer leads into the live heading array and holds only until the next edit. Tests
    // therefore copy a key or id out of it before changing the outline. Returns null when no
    // heading has that name.
    static const Heading* heading_named(int axis, const char* name)
    {
        int64_t n = 0;
        const Heading* hs = outline_headings(axis, &n);
        for (int64_t i = 0; i < n; i++)
            if (strcmp(hs[i].label.buffer, name) == 0) return &hs[i];
        return nullptr;
    }
};

// Joins the half-open range from..to, cut off at the end of the list: 4 to 7 yields three items. A
// range that starts past the end gives an empty string.
std::string joined(const std::vector<std::string>& v, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < v.size(); i++) out += (i > from ? " " : "") + v[i];
    return out;
}

}  // namespace

// The valid insertion slots of 20 items are 0 to 20, where 20 appends. Slot 21 would leave a gap
// and is refused before the outline or the save flag changes.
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
    // "end" was inserted at slot 20 and pushed to 21 by "mid", so the record must hold the slot
    // after the push and not the one given at insertion.
    EXPECT_EQ(m->row_headings[1].idx, 21);
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(g_open_map_view_rows, 22);
}

// The map is not opened here, so the column axis has no labels. The key is the literal for minus
// half a step, -(2^29), which fails if either the step or the rule for empty axes changes.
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
        // With only headings on the axis, heading i has i headings in front of it, so slot and
        // heading count are the same number. The natural keys keep the list in order up to the
        // limit.
        h.order_key = heading_key_from_slot(i, i);
        ASSERT_TRUE(outline_add_heading(o, &h, i, true));
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(heading_insert_at(1, 0, "one too many"));
    std::string err = testing::internal::GetCapturedStderr();
    // A refused insert must not change the array or the total, as a heading counted in just one of
    // them would shift every later slot lookup.
    EXPECT_EQ(arrlen(o->headings), MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(o->total_items, MAX_HEADINGS_PER_AXIS);
    EXPECT_NE(err.find("heading_insert_at"), std::string::npos) << err;
}

// Keys depend on the order of items and not on their slots, so closing the gap after a deletion
// needs no new keys. Rewriting them would turn one deletion into a change of every later item.
TEST_F(HeadingEdits, DeletingMovesTheLaterLabelsUpAndKeepsEveryKey)
{
    open();
    ASSERT_TRUE(heading_insert_at(1, 5, "a"));
    ASSERT_TRUE(heading_insert_at(1, 10, "b"));
    std::map<std::string, int64_t> before = keys_by_item();
    delete_heading_with_index(1, 5);
    std::vector<std::string> items = outline_texts(1);
    EXPECT_EQ(joined(items, 4, 6), "L04 L05");
    // "b" went in at slot 10, behind L00 to L04, "a" and L05 to L08. With "a" gone it stands at 9,
    // and the total falls from 22 to 21.
    EXPECT_EQ(items[9], "#b");
    EXPECT_EQ(axis_outline(1)->total_items, 21);
    std::map<std::string, int64_t> after = keys_by_item();
    // Walks the items left after the deletion, so "a" is not looked up; at() throws if an item
    // appears that was not there before.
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
    // Inserting "h" at slot 3 had pushed the natural slot of L03 to 4. Once the heading has passed
    // below it, the label belongs at 3 again.
    EXPECT_EQ(get_label_with_index(1, 3)->original_index, 3);
    // Back up, and the ends are left alone.
    shift_heading_step(1, 4, 3, true);
    EXPECT_EQ(joined(outline_texts(1), 2, 5), "L02 #h L03");
    // Slot 20 is the last of 21 items, so 21 is past the end, and slot 20 holds a label anyway.
    // The call must be a no-op rather than move something else.
    shift_heading_step(1, 20, 21, false);
    EXPECT_EQ(joined(outline_texts(1), 2, 5), "L02 #h L03");
}

TEST_F(HeadingEdits, ARenameToANameOfTheSameAxisIsIgnoredButTheOtherFieldsApply)
{
    open();
    ASSERT_TRUE(heading_insert_at(1, 0, "Fruit"));
    ASSERT_TRUE(heading_insert_at(1, 4, "Veg"));
    ASSERT_TRUE(heading_insert_at(2, 0, "Colour"));
    // The ids are copied out because the loop below edits the headings, and the pointers from
    // heading_named are not kept across edits.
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
        // All fields go in one update, and a taken name blocks only the name: colour, level and
        // weight still have to change. The cases run on the same map, so after the second one both
        // axes hold a "Fruit", which is allowed because names are compared within one axis.
        apply_heading_update(c.axis, c.id, c.label, 0xFF00FF00u, 2, 0);
        const Heading* h = get_heading_with_id(c.axis, c.id);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->label.buffer, c.want);
        EXPECT_EQ(h->color, 0xFF00FF00u);
        EXPECT_EQ(h->level, 2);
        EXPECT_EQ(h->bold, 0);
        // The edit has to reach both the live outline and the map record, since a save works from
        // the record; checking just the heading by id would miss a stale record.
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
    // Gives each heading a random id of its own, so the cases differ only in slot and key. Inside
    // this test the lambda hides the heading function declared above.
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
        // The outline and the stored list are emptied for each case, so no heading of the previous
        // case takes part in the stacking of slots.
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
        // For two headings stored at slot 2, the one loaded later takes the slot and pushes the
        // earlier one to 3. A heading at a negative slot is dropped with a warning, and the rest
        // of the list still loads.
        EXPECT_EQ(got, c.want);
        for (int64_t i = 0; i < n; i++) EXPECT_NE(hs[i].order_key, 0);
        // Strictly rising keys are needed whatever was stored: equal keys would leave no room for
        // an insertion between two headings.
        for (int64_t i = 1; i < n; i++) EXPECT_LT(hs[i - 1].order_key, hs[i].order_key);
        if (c.warning) EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else EXPECT_EQ(err, "");
    }
    // A list of 10,000: the first 9,999 load and one line says so.
    outlines_clear();
    Map* m = current();
    arrfree(m->row_headings);
    // Every heading has an empty label, so this also shows that loading does not drop headings for
    // sharing a name; only the count limits them.
    for (int64_t i = 0; i < MAX_HEADINGS_PER_AXIS + 1; i++) arrput(m->row_headings, heading("", i, heading_key_from_slot(i, i)));
    testing::internal::CaptureStderr();
    load_saved_headings(ctx, ws.c_str(), id.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrlen(axis_outline(1)->headings), MAX_HEADINGS_PER_AXIS);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The headings are written to the record before the map is opened, so they can reach the outline
// only through the opening itself.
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
    // Slot 3 counts the heading already in front: "Top" at 0, L00 and L01 at 1 and 2, then
    // "Later". The matching key is built from slot 3 with one heading before it.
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
    // Carries the heading id of the first entry with a new attribute. The old entry is removed and
    // the new one appended, so the count stays 2 and the former second entry becomes the first.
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

// ---- Heading and label-shift sync ------------------------------------------------------------------

namespace {

const char* const kH4 = "11111111-0000-4000-8000-000000000004";

// Sets the current and the original slot to the same value, as for a heading that nothing has
// pushed yet.
Heading named(const char* id, const char* label, int64_t idx, int64_t key)
{
    Heading h = heading(id, key);
    h.label = create_text_from_char_string(label);
    h.idx = h.original_idx = idx;
    return h;
}

// The heading pushed to another slot: its key and original slot stay.
Heading at_slot(Heading h, int64_t idx)
{
    h.idx = idx;
    return h;
}

// The heading with one drawn field changed and nothing else.
Heading bolder(Heading h)
{
    h.bold = h.bold ? 0 : 1;
    return h;
}
Heading recoloured(Heading h)
{
    // Flipping bits with a non-zero mask changes the colour whatever it was, whereas assigning a
    // fixed colour might leave it as it is.
    h.color ^= 0x00FF00u;
    return h;
}
Heading levelled(Heading h)
{
    h.level += 1;
    return h;
}

// The items refer to bytes inside blob, so the two are kept and returned together; reading an
// item's blob needs this object to be alive.
struct Built {
    std::vector<NetMutItem> items;
    std::vector<uint8_t> blob;
    int32_t n = 0;
};

// A null base means that there is no baseline at all. cap limits the items, and the blob buffer is
// sized for cap items of the largest size, so the item count is the limit that is reached first.
Built diff(const std::vector<Heading>& live, const std::vector<Heading>* base, int32_t cap = 64)
{
    Built b;
    b.items.resize(cap);
    b.blob.resize((size_t)cap * HEADING_BLOB_MAX_BYTES);
    uint32_t off = 0;
    b.n = heading_diff_axis(1, live.data(), (int32_t)live.size(), base ? base->data() : nullptr,
                            base ? (int32_t)base->size() : 0, b.items.data(), cap, b.blob.data(),
                            (uint32_t)b.blob.size(), 0, &off);
    return b;
}

// Turns the list into text such as "del 2 up 4", using the last digit of each id, so that order
// and kind of the operations are compared at once.
std::string ops_of(const Built& b)
{
    std::string out;
    for (int32_t i = 0; i < b.n; i++)
        out += std::string(i ? " " : "") + (b.items[i].op == NET_MUT_OP_DELETE ? "del " : "up ") +
               std::string(b.items[i].entity_id).substr(35);
    return out;
}

// Writes the axis byte and the heading in wire form into a buffer of the maximum size, then trims
// it to the bytes written. The axis is not checked here, which lets a test encode axis 3.
std::vector<uint8_t> upsert_blob(int axis, const Heading& h)
{
    std::vector<uint8_t> buf(HEADING_BLOB_MAX_BYTES);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    HeadingWire w;
    heading_wire_from_heading(&w, &h);
    net_wb_u8(&wb, (uint8_t)axis);
    EXPECT_TRUE(net_wb_heading(&wb, &w));
    buf.resize(wb.pos);
    return buf;
}

// Plays the host with is_client 0 and a participant with 1. The reader works directly on the
// caller's bytes, so the blob has to live until the call returns.
bool apply_heading(uint8_t is_client, const std::string& map_id, uint8_t op, const char* id,
                   const std::vector<uint8_t>& blob)
{
    NetRb rb;
    net_rb_init(&rb, blob.data(), blob.size());
    return heading_mut_apply(is_client, map_id.c_str(), op, id, &rb);
}

// Layout: a 16-bit count, then 8 + 1 + 8 + 1 = 18 bytes per shift for hash, italic, key and
// has_order. A count_override of 0 or more replaces the true count, which makes a blob that
// announces more records than it carries.
std::vector<uint8_t> shift_blob(const std::vector<LabelShift>& list, int count_override = -1)
{
    std::vector<uint8_t> buf(4 + list.size() * LABEL_SHIFT_WIRE_RECORD_BYTES);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_u16(&wb, (uint16_t)(count_override >= 0 ? count_override : (int)list.size()));
    for (const LabelShift& s : list) {
        net_wb_u64(&wb, s.hash);
        net_wb_u8(&wb, s.italic);
        net_wb_u64(&wb, (uint64_t)s.order_key);
        net_wb_u8(&wb, s.has_order);
    }
    buf.resize(wb.pos);
    return buf;
}

// The count is stored low byte first: 1024 is the bytes 0 and 4, read back as 0 + 4 * 256.
uint16_t shift_count_of(const std::vector<uint8_t>& blob) { return (uint16_t)(blob[0] | (blob[1] << 8)); }

// Gives n shifts with consecutive hashes that are valid through their italic flag alone. Starting
// at hash 0 makes the first one invalid on purpose.
std::vector<LabelShift> shifts(int n, uint64_t first_hash = 1)
{
    std::vector<LabelShift> out;
    for (int i = 0; i < n; i++) out.push_back(LabelShift{first_hash + (uint64_t)i, 1, 0, 0});
    return out;
}

}  // namespace

TEST(HeadingItems, OnlyFieldChangesSendUpsertsAndDeletesComeFirst)
{
    // kH2 appears twice in the baseline, so a diff that handled each entry separately would delete
    // it twice; the expected result has a single "del 2".
    const std::vector<Heading> base = {named(kH1, "A", 0, 10), named(kH2, "B", 3, 20), named(kH2, "B", 3, 20),
                                       named(kH3, "C", 5, 30)};
    struct Case {
        const char* name;
        std::vector<Heading> live;
        const char* want;
    };
    // A slot changes whenever something is inserted above, so a changed idx alone sends nothing; a
    // move is recognised by its new key, as with B going from 20 to 35. The last case lists kH4
    // twice in the live headings and first in order, yet it yields one upsert, behind both
    // deletions.
    const Case cases[] = {
        {"unchanged", base, ""},
        {"slot only", {at_slot(base[0], 1), at_slot(base[1], 4), at_slot(base[3], 6)}, ""},
        {"renamed", {named(kH1, "A2", 0, 10), named(kH2, "B", 3, 20), named(kH3, "C", 5, 30)}, "up 1"},
        {"moved: new key", {named(kH1, "A", 0, 10), named(kH2, "B", 6, 35), named(kH3, "C", 5, 30)}, "up 2"},
        {"bold only", {base[0], bolder(base[1]), base[3]}, "up 2"},
        {"colour only", {recoloured(base[0]), base[1], base[3]}, "up 1"},
        {"level only", {base[0], base[1], levelled(base[3])}, "up 3"},
        {"gone twice in the baseline, one new", {named(kH1, "A", 0, 10), named(kH3, "C", 5, 30), named(kH4, "D", 7, 40)},
         "del 2 up 4"},
        {"new before a deletion", {named(kH4, "D", 0, 5), at_slot(base[0], 1), named(kH4, "D", 0, 5)}, "del 2 del 3 up 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ops_of(diff(c.live, &base)), c.want);
    }
    Built copy = diff(base, nullptr);
    EXPECT_EQ(ops_of(copy), "up 1 up 2 up 3") << "without a baseline every heading is new";
    // The fixed part, the 36 characters of the id and the one-character label "A".
    ASSERT_EQ(copy.items[0].blob_len, (uint32_t)(HEADING_BLOB_FIXED_BYTES + 36 + 1));
    EXPECT_EQ(copy.items[0].blob[0], 1) << "the axis byte leads the blob";

    Built tight = diff(base, nullptr, 2);
    EXPECT_EQ(tight.n, 2) << "never past the item capacity";
}

// Both axes always get an item, even when a list is empty, because count 0 is how a receiver
// learns that the axis has no shifts left.
TEST(HeadingItems, LabelShiftItemsCarryTheFirst1024OfEachAxis)
{
    std::vector<LabelShift> rows = shifts(1500);
    NetMutItem items[2];
    // Static because two blobs of the maximum size take tens of kilobytes, which is better kept
    // off the stack.
    static uint8_t blob[2 * LABEL_SHIFT_BLOB_MAX_BYTES];
    ASSERT_EQ(g3_label_shift_mutations(rows.data(), 1500, nullptr, 0, items, 2, blob, sizeof blob), 2);
    EXPECT_STREQ(items[0].entity_id, "row");
    EXPECT_STREQ(items[1].entity_id, "col");
    EXPECT_EQ(items[0].blob_len, (uint32_t)LABEL_SHIFT_BLOB_MAX_BYTES);
    EXPECT_EQ(shift_count_of(std::vector<uint8_t>(items[0].blob, items[0].blob + 2)), 1024);
    EXPECT_EQ(items[1].blob_len, 2u) << "an empty list is count 0";
}

namespace {

// Adds the sync layer to an open map: 20 row labels and a heading "X" at slot 2 that is already
// saved, so it is part of the record and of the baseline that later diffs compare with.
class HeadingSync : public HeadingEdits {
protected:
    void SetUp() override
    {
        HeadingEdits::SetUp();
        // The registry is emptied before the heading kinds are registered; in the other order the
        // reset would throw them away again.
        net_entity_registry_testing_reset();
        headings_register_kinds();
        open();
        ASSERT_TRUE(heading_insert_at(1, 2, "X"));
        ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    }
    void TearDown() override
    {
        net_entity_registry_testing_reset();
        HeadingEdits::TearDown();
    }
    // The host's workspace mirrored with an empty copy of the open map, as a participant that
    // just joined holds it; this instance then plays the participant.
    void become_participant_with_empty_mirror()
    {
        Workspace mirror = {};
        uuid_set(mirror.id, ws.c_str());
        Map mm = {};
        map_init_new(&mm, id.c_str());
        arrput(mirror.maps, mm);
        arrput(ctx->host_workspaces, mirror);
        // Changes only the role. The open map of this instance stays in place, so a test can
        // compare what the mirror received with what the host sent.
        g_net_fakes.role = NET_ROLE_CLIENT;
    }
    // Copies each frame into the vector passed through c, so the frames can be replayed after the
    // sender has returned.
    static bool capture_frame(const uint8_t* b, uint32_t n, void* c)
    {
        ((std::vector<std::vector<uint8_t>>*)c)->emplace_back(b, b + n);
        return true;
    }
};

}  // namespace

TEST_F(HeadingSync, TheHostRefusesBrokenUpsertsAndAcceptsAnUnknownDelete)
{
    Heading y = named(kH4, "Y", 5, (int64_t)5 << 30);
    Heading zero_key = y;
    zero_key.order_key = 0;
    std::vector<uint8_t> good = upsert_blob(1, y);
    struct Case {
        const char* name;
        uint8_t is_client;
        std::string map_id;
        const char* entity;
        std::vector<uint8_t> blob;
        bool want;
    };
    const std::string unknown = "22222222-0000-4000-8000-000000000000";
    const char* const not_hex = "1111111g-0000-4000-8000-000000000004";
    const char* const upper = "1111111A-0000-4000-8000-000000000004";
    // Each case spoils one property of a valid upsert. The id inside the blob must equal the
    // entity id, and ids must be lower-case hex and not all zero. An unknown map is an error for
    // the host, which owns the maps, while a participant accepts and ignores the item.
    const Case cases[] = {
        {"key 0", 0, id, kH4, upsert_blob(1, zero_key), false},
        {"all-zero id", 0, id, UUID_NONE_TEXT, upsert_blob(1, named(UUID_NONE_TEXT, "Y", 5, (int64_t)5 << 30)), false},
        {"36 characters, not hex", 0, id, not_hex, upsert_blob(1, named(not_hex, "Y", 5, (int64_t)5 << 30)), false},
        {"upper-case id", 0, id, upper, upsert_blob(1, named(upper, "Y", 5, (int64_t)5 << 30)), false},
        {"body id one character off", 0, id, kH3, good, false},
        {"axis 3", 0, id, kH4, upsert_blob(3, y), false},
        {"short blob", 0, id, kH4, std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"host: unknown map", 0, unknown, kH4, good, false},
        {"participant: unknown map", 1, unknown, kH4, good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_heading(c.is_client, c.map_id, NET_MUT_OP_UPSERT, c.entity, c.blob), c.want);
    }
    EXPECT_EQ(arrlen(current()->row_headings), 1) << "nothing refused reached the record";
    EXPECT_EQ(arrlen(axis_outline(1)->headings), 1);
    // The blob of a deletion is the axis byte alone. Deleting a heading that does not exist
    // succeeds, so the same deletion may arrive twice; axis 0 is still refused.
    EXPECT_TRUE(apply_heading(0, id, NET_MUT_OP_DELETE, kH4, {1}));
    EXPECT_FALSE(apply_heading(0, id, NET_MUT_OP_DELETE, kH4, {0}));
    EXPECT_EQ(arrlen(axis_outline(1)->headings), 1);
}

TEST_F(HeadingSync, AnUpsertPlacesTheHeadingByKeyAndDropsAnotherOfTheSameLabel)
{
    // A heading named like the open one replaces it in the record, the baseline and the outline.
    Heading y = named(kH4, "X", 9, order_key_at_slot(1, 9) - 1);
    // Slot 9 holds L08, and the new key is one below that label's key. Once the old "X" at slot 2
    // is dropped, L08 stands at slot 8, so the heading lands at 8 although the item says 9: the
    // key decides and not the slot.
    ASSERT_TRUE(apply_heading(0, id, NET_MUT_OP_UPSERT, kH4, upsert_blob(1, y)));
    EXPECT_EQ(joined(outline_texts(1), 0, 11), "L00 L01 L02 L03 L04 L05 L06 L07 #X L08 L09");
    ASSERT_EQ(arrlen(current()->row_headings), 1);
    EXPECT_STREQ(current()->row_headings[0].id, kH4);
    // The baseline follows the applied item, so a later diff against it finds no local change to
    // send for this heading.
    ASSERT_EQ(arrlen(ctx->baseline_row_headings), 1);
    EXPECT_STREQ(ctx->baseline_row_headings[0].id, kH4);
    EXPECT_EQ(axis_outline(1)->total_items, 21);

    // A slot past the end lands at the end; a later DELETE takes it out everywhere.
    Heading z = named(kH1, "Z", 4000000000LL, order_key_at_slot(1, 20) + kStep);
    // The slot 4000000000 is far beyond the 21 items and does not fit in 32 bits, so it must not
    // be used as an index; the heading is appended instead.
    ASSERT_TRUE(apply_heading(0, id, NET_MUT_OP_UPSERT, kH1, upsert_blob(1, z)));
    EXPECT_EQ(outline_texts(1).back(), "#Z");
    ASSERT_TRUE(apply_heading(0, id, NET_MUT_OP_DELETE, kH1, {1}));
    EXPECT_EQ(axis_outline(1)->total_items, 21);
    EXPECT_EQ(arrlen(current()->row_headings), 1);

    // The commit writes the record.
    heading_mut_commit(id.c_str(), 7);
    EXPECT_EQ(current()->dirty, 0);
    EXPECT_EQ(sqlite_one("SELECT label FROM map_headings WHERE map_id = '" + id + "';"), "X");
    EXPECT_EQ(sqlite_one("SELECT heading_id FROM map_headings WHERE map_id = '" + id + "';"), kH4);
}

// A shift list is taken as a whole or refused as a whole: one bad record must leave the stored
// list of the axis as it was, which the zero row count at the end confirms.
TEST_F(HeadingSync, LabelShiftItemsWithABrokenListAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        const char* entity;
        bool want;
    };
    // Three hashes 1, 2, 3 become 1, 2, 1, so the repeat is not next to the first one and a check
    // of neighbours alone would miss it.
    std::vector<LabelShift> twice = shifts(3);
    twice[2].hash = twice[0].hash;
    std::vector<LabelShift> zero = shifts(2, 0);
    std::vector<LabelShift> flagless = shifts(2);
    flagless[1].italic = 0;
    const Case cases[] = {
        {"count 1025", shift_blob(shifts(1025)), "row", false},
        {"count past the records", shift_blob(shifts(2), 3), "row", false},
        {"a hash twice", shift_blob(twice), "row", false},
        {"hash 0", shift_blob(zero), "row", false},
        {"host: neither flag", shift_blob(flagless), "row", false},
        {"entity", shift_blob(shifts(2)), "rows", false},
        {"1024 distinct", shift_blob(shifts(1024)), "col", true},
    };
    // The seven cases run against the same map; the single accepted one targets the columns, so
    // any row shift found afterwards could only come from a refused item.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRb rb;
        net_rb_init(&rb, c.blob.data(), c.blob.size());
        EXPECT_EQ(label_shift_mut_apply(0, id.c_str(), NET_MUT_OP_UPSERT, c.entity, &rb), c.want);
    }
    EXPECT_EQ(arrlen(current()->row_label_shifts), 0);
    EXPECT_EQ(arrlen(current()->col_label_shifts), 1024);
    EXPECT_EQ(order_override_count(2), 1024) << "the open map's overrides follow";
    heading_mut_commit(id.c_str(), 7);
    EXPECT_EQ(rows("map_label_shifts", "map_id = '" + id + "' AND axis = 2"), 1024);
}

TEST_F(HeadingSync, AHostKeepsSavesAndSendsTheSame1024ShiftsOfALongerAxis)
{
    // Hashes 5000 to 6499, italic only. Keeping the first 1,024 ends at 5000 + 1023 = 6023, which
    // is the highest hash the table may hold afterwards.
    for (const LabelShift& s : shifts(1500, 5000)) record_order_override(1, s.hash, 0, 0, 1);
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    std::vector<uint8_t> sent;
    for (const NetFakeItem& it : g_net_fakes.items)
        if (it.kind == NET_KIND_LABEL_SHIFT && it.entity_id == "row") sent = it.blob;
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(shift_count_of(sent), 1024);
    EXPECT_EQ(rows("map_label_shifts", "map_id = '" + id + "' AND axis = 1"), 1024);
    // The live overrides are cut as well, so memory, table and sent item agree; otherwise the host
    // would show shifts that no participant has.
    EXPECT_EQ(order_override_count(1), 1024);
    EXPECT_EQ(sqlite_one("SELECT MAX(hash) FROM map_label_shifts WHERE map_id = '" + id + "';"), "6023")
        << "the first 1,024 in storage order";
    // Counts the messages in the whole status log, because the cut should be told once and not
    // once for every label that lost its shift.
    int shown = 0;
    for (const std::string& s : g_open_map_status) shown += s.find("went back to their place") != std::string::npos;
    EXPECT_EQ(shown, 1);

    // The join replay sends the same list, and a participant holds it.
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(send_workspace_label_shifts(
        ws.c_str(),
        capture_frame,
        &frames));
    ASSERT_EQ(frames.size(), 1u);
    become_participant_with_empty_mirror();
    EXPECT_EQ(net_fakes_deliver_frame_to_client(frames[0].data(), frames[0].size()), NET_MUT_STATUS_OK);
    const Map* got = &ctx->host_workspaces[0].maps[0];
    ASSERT_EQ(arrlen(got->row_label_shifts), 1024);
    for (int i = 0; i < 1024; i++) ASSERT_EQ(got->row_label_shifts[i].hash, current()->row_label_shifts[i].hash);
}

// In a session an axis may hold only what fits in one shift item, so the limit is checked before
// the change is made and the user gets a message.
TEST_F(HeadingSync, InASessionTheMoveThatWouldGiveAnAxisIts1025thShiftIsRefused)
{
    for (const LabelShift& s : shifts(1024, 5000)) record_order_override(1, s.hash, 0, 0, 1);
    g_net_fakes.role = NET_ROLE_HOST;
    EXPECT_FALSE(shift_label_down(1, 0));
    EXPECT_EQ(g_open_map_status.back(), HEADINGS_MSG_SHIFTS_FULL);
    // An italic flag on a label without an entry would also need a 1,025th override, so this call
    // has to leave the count alone as well.
    set_label_italic(1, hash_at(1, 0), 1);
    EXPECT_EQ(order_override_count(1), 1024);
    g_net_fakes.role = NET_ROLE_NONE;
    EXPECT_TRUE(shift_label_down(1, 0));
    EXPECT_EQ(order_override_count(1), 1025) << "outside a session the map holds up to 99,999";
}

TEST_F(HeadingSync, AJoinerGetsEveryHeadingOfALongOrWideMap)
{
    Map* m = current();
    arrsetlen(m->row_headings, 0);
    std::string long_label(255, 'w');
    // 300 headings exceed the 256 a snapshot may claim per axis, and every second label has about
    // 250 bytes, so both the count and the byte limit are put under pressure.
    for (int i = 0; i < 300; i++) {
        char hid[37];
        // The prefix has 24 characters and the number is padded to 12, which gives the 36
        // characters of an id plus the terminator in hid.
        snprintf(hid, sizeof hid, "33333333-0000-4000-8000-%012d", i);
        std::string label = (i % 2 ? long_label.substr(0, 250) : std::string("h")) + std::to_string(i);
        // The keys start at 1 << 20 and rise with i, so none is 0 and the order of the list is the
        // order of the keys.
        arrput(m->row_headings, named(hid, label.c_str(), i, (int64_t)(i + 1) << 20));
        arrput(m->col_headings, named(hid, label.c_str(), i, (int64_t)(i + 1) << 20));
    }
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(send_workspace_headings(
        ws.c_str(),
        capture_frame,
        &frames));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], NET_MSG_MAP_HEADINGS);
    EXPECT_LE(frames[0].size(), (size_t)HEADINGS_SNAPSHOT_MAX_BYTES);
    // What does not fit in the snapshot follows as ordinary mutation frames, so these have to be
    // delivered after the snapshot and in the order they were sent.
    for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i][0], NET_MSG_MUTATIONS_HOST);

    become_participant_with_empty_mirror();
    NetRb rb;
    net_rb_init(&rb, frames[0].data(), frames[0].size());
    ASSERT_TRUE(net_read_map_headings_snapshot(&rb));
    for (size_t i = 1; i < frames.size(); i++)
        EXPECT_EQ(net_fakes_deliver_frame_to_client(frames[i].data(), frames[i].size()), NET_MUT_STATUS_OK);
    const Map* got = &ctx->host_workspaces[0].maps[0];
    ASSERT_EQ(arrlen(got->row_headings), 300);
    ASSERT_EQ(arrlen(got->col_headings), 300);
    for (int i = 0; i < 300; i++) {
        EXPECT_STREQ(got->row_headings[i].label.buffer, m->row_headings[i].label.buffer);
        EXPECT_STREQ(got->col_headings[i].id, m->col_headings[i].id);
    }

    // A snapshot that claims more than 256 headings applies nothing.
    std::vector<uint8_t> bad = {NET_MSG_MAP_HEADINGS, 36};
    bad.insert(bad.end(), id.begin(), id.end());
    // The row count is written low byte first: 1 + 1 * 256 = 257, one more than allowed. The frame
    // ends there, and the mirror must keep the 300 headings it already has.
    bad.push_back(1);
    bad.push_back(1);  // 257
    net_rb_init(&rb, bad.data(), bad.size());
    EXPECT_FALSE(net_read_map_headings_snapshot(&rb));
    EXPECT_EQ(arrlen(got->row_headings), 300);
}

// A participant's save stages what it changed in its own save batch, none of it broadcast.
TEST_F(HeadingSync, AParticipantsSaveStagesItsShiftsHeadingsViewAndLegendsInItsBatch)
{
    MapSaveNeighbours save_neighbours;
    ASSERT_TRUE(heading_insert_at(1, 4, "Y"));  // beside the saved "X"
    ASSERT_TRUE(heading_insert_at(2, 1, "Z"));
    record_order_override(1, hash_at(1, 0), 0, 0, 1);
    // The host's workspace mirrored: here the same list plays the mirror.
    ctx->host_workspaces = ctx->workspaces;
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
    // Emptied after the edits, so that only the items staged by the save itself are counted.
    g_net_fakes.items.clear();
    ASSERT_TRUE(save_map_button());
    std::map<uint8_t, int> kinds;
    for (const NetFakeItem& it : g_net_fakes.items) {
        EXPECT_FALSE(it.broadcast);
        EXPECT_EQ(it.scope, id);
        kinds[it.kind]++;
    }
    EXPECT_EQ(kinds[NET_KIND_HEADING], 2) << "the two new headings";
    // One item per axis: the row list with the new shift and an empty column list.
    EXPECT_EQ(kinds[NET_KIND_LABEL_SHIFT], 2);
    EXPECT_EQ(kinds[NET_KIND_LEGEND_ORDER], 2);
    EXPECT_EQ(kinds[NET_KIND_MAP_VIEW], 1);
    EXPECT_EQ(ctx->awaiting_host_row_labels, 1) << "the labels are asked for again";
    // The mirror is the context's own workspace list under a second name. It is detached before
    // teardown, so that the same list is not cleaned up through both pointers.
    ctx->host_workspaces = nullptr;
    ctx->viewing_host_workspace = 0;
    g_legend_hooks = {};
}

TEST_F(HeadingSync, AHostsCopyOfAMapWith600HeadingsSendsThemAll)
{
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    std::string src = other->id;
    for (int i = 0; i < 600; i++) {
        char hid[37];
        snprintf(hid, sizeof hid, "44444444-0000-4000-8000-%012d", i);
        // The map is looked up by id for each heading rather than through the pointer kept from
        // its creation.
        arrput(map(src)->row_headings, named(hid, ("h" + std::to_string(i)).c_str(), i, (int64_t)(i + 1) << 20));
    }
    g_net_fakes.role = NET_ROLE_HOST;
    char copy_id[37] = {};
    ASSERT_TRUE(g3_copy_map_persisted(ws.c_str(), src.c_str(), "copy", 0, copy_id));
    int headings = 0;
    // Counts only upserts whose scope is the new map, so items belonging to the source or the open
    // map cannot make up for missing ones.
    for (const NetFakeItem& it : g_net_fakes.items)
        headings += it.kind == NET_KIND_HEADING && it.op == NET_MUT_OP_UPSERT && it.scope == copy_id;
    EXPECT_EQ(headings, 600);
}

TEST_F(HeadingSync, DamagedHeadingItemsAndSnapshotsFromAPeerAreRefusedWithoutHarm)
{
    std::vector<uint8_t> item = upsert_blob(1, named(kH4, "Y", 3, (int64_t)3 << 30));
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(send_workspace_headings(ws.c_str(), capture_frame, &frames));
    ASSERT_FALSE(frames.empty());
    become_participant_with_empty_mirror();
    // A fixed seed makes every run produce the same damaged inputs, so a failing round can be
    // repeated.
    FuzzRng rng(146);
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> m = round % 2 ? item : frames[0];
        // About half of the rounds cut the input to a random length, from empty up to its full
        // size; then up to three bytes are overwritten. Some rounds change nothing, so valid input
        // takes part as well.
        if (rng.below(2)) m.resize(rng.below((uint32_t)m.size() + 1));
        for (int flips = (int)rng.below(4); flips > 0 && !m.empty(); flips--) m[rng.below((uint32_t)m.size())] = (uint8_t)rng.next();
        NetRb rb;
        net_rb_init(&rb, m.data(), m.size());
        // Odd rounds use the item: remainder 1 by four plays the participant, remainder 3 the
        // host. The results are ignored because a changed byte may still leave a valid item.
        if (round % 2)
            (void)heading_mut_apply((uint8_t)(round % 4 == 1), id.c_str(), NET_MUT_OP_UPSERT, kH4, &rb);
        else
            (void)net_read_map_headings_snapshot(&rb);
    }
    // A snapshot can bring at most the cap per axis, and the items name one single id, kH4, so
    // they can add just one more.
    EXPECT_LE(arrlen(ctx->host_workspaces[0].maps[0].row_headings), HEADINGS_SNAPSHOT_AXIS_MAX + 1);
}

// ---- Heading dividers ---------------------------------------------------------------------------

namespace {

struct DividerView {
    SortSpec sort = {};
    std::vector<MapFilter> values;
    std::vector<MapRangeFilter> ranges;
    Uuid states[1] = {};
    int32_t state_n = 0;
    HostViewStateFilter state_filter = {};
    bool value_list = true;  // false: no list at all
    int axis = 0;
    uint64_t signature()
    {
        // Set at every call because the pointer refers to this object's own array; stored earlier,
        // it would still point into the source after a DividerView is copied.
        state_filter.ids = state_n ? states : nullptr;
        state_filter.count = state_n;
        return heading_divider_signature(&sort, value_list ? values.data() : nullptr, (int32_t)values.size(),
                                         ranges.data(), (int32_t)ranges.size(), &state_filter, axis);
    }
};

MapFilter divider_value_filter(const char* name, const char* value)
{
    MapFilter f = {};
    uuid_set(f.asset_id, "00000000-0000-4000-8000-00000000000a");
    f.name = create_text_from_char_string(name);
    f.value = create_text_from_char_string(value);
    return f;
}

// Fills one entry of each input the signature takes, so every case can change or remove something
// that exists. Band 2 stays zero for the case that sets only a value.
DividerView divider_base_view()
{
    DividerView v;
    v.sort.sort_type = 1;
    v.sort.attribute = create_text_from_char_string("amount");
    v.sort.bands[0] = {create_text_from_char_string("Top"), 50};
    v.sort.bands[1] = {create_text_from_char_string("Mid"), 30};
    v.values.push_back(divider_value_filter("region", "north"));
    MapRangeFilter r = {};
    r.name = create_text_from_char_string("amount");
    r.min_value = create_text_from_char_string("1");
    r.max_value = create_text_from_char_string("9");
    r.column_type = 1;
    v.ranges.push_back(r);
    uuid_set(v.states[0], "00000000-0000-4000-8000-0000000000b1");
    v.state_n = 1;
    return v;
}

}  // namespace

// Whatever decides where the dividers of an axis go changes the signature; the timeline, which
// the signature does not take, cannot; strings cannot trade bytes across a boundary.
TEST(HeadingDividers, EveryFilterFlagAndBandChangesTheSignature)
{
    const uint64_t base = divider_base_view().signature();
    // The two views are built separately, so equal results mean that the signature depends on the
    // contents alone.
    EXPECT_EQ(divider_base_view().signature(), base) << "deterministic";
    struct Case {
        const char* name;
        void (*change)(DividerView*);
    };
    const Case cases[] = {
        {"axis", [](DividerView* v) { v->axis = 1; }},
        {"sort type", [](DividerView* v) { v->sort.sort_type = 2; }},
        {"label sort type", [](DividerView* v) { v->sort.label_sort_type = 1; }},
        {"attribute", [](DividerView* v) { v->sort.attribute = create_text_from_char_string("price"); }},
        {"sort state",
         [](DividerView* v) {
             uuid_set(v->sort.state_ids[0], "00000000-0000-4000-8000-0000000000c1");
             v->sort.state_count = 1;
         }},
        {"band label", [](DividerView* v) { v->sort.bands[1].label = create_text_from_char_string("Middle"); }},
        {"band value", [](DividerView* v) { v->sort.bands[2].value = 5; }},
        {"value filter value", [](DividerView* v) { v->values[0].value = create_text_from_char_string("south"); }},
        {"value filter added", [](DividerView* v) { v->values.push_back(divider_value_filter("x", "y")); }},
        {"range minimum", [](DividerView* v) { v->ranges[0].min_value = create_text_from_char_string("2"); }},
        {"range column type", [](DividerView* v) { v->ranges[0].column_type = 2; }},
        {"range filter gone", [](DividerView* v) { v->ranges.clear(); }},
        {"include other", [](DividerView* v) { v->state_filter.include_other = 1; }},
        {"apply to rows", [](DividerView* v) { v->state_filter.apply_rows = 1; }},
        {"apply to columns", [](DividerView* v) { v->state_filter.apply_cols = 1; }},
        {"state filter state", [](DividerView* v) { v->state_n = 0; }},
        {"bytes moved between name and value",
         [](DividerView* v) { v->values[0] = divider_value_filter("regionn", "orth"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new base view, so exactly one difference at a time is compared
        // with the base signature.
        DividerView v = divider_base_view();
        c.change(&v);
        EXPECT_NE(v.signature(), base);
    }
    // Two filters "ab"/"c" and "a"/"bc" differ though their bytes run the same.
    DividerView ab = divider_base_view(), a = divider_base_view();
    ab.values = {divider_value_filter("ab", "c")};
    a.values = {divider_value_filter("a", "bc")};
    EXPECT_NE(ab.signature(), a.signature());
    // An empty value-filter list is no list.
    DividerView empty = divider_base_view(), none = divider_base_view();
    // Clearing keeps the vector's storage, so this view passes a pointer with count 0, while the
    // other one passes null. Both mean that no value filter is set and must give the same
    // signature.
    empty.values.clear();
    none.values.clear();
    none.value_list = false;
    EXPECT_EQ(empty.signature(), none.signature());
    // Over a view: the timeline does not count, the axis's own sort does.
    HostViewState view = {};
    view.rows_sort = divider_base_view().sort;
    // The view's sorts are picked by axis, with 0 standing for the rows here, unlike the outlines,
    // where rows are axis 1. That is why changing cols_sort below leaves this value alone.
    const uint64_t of_view = heading_divider_signature_of_view(&view, 0);
    view.timeline = {"date", "2024-01-01", "2024-12-31", {}, 2, 1};
    EXPECT_EQ(heading_divider_signature_of_view(&view, 0), of_view);
    view.cols_sort.sort_type = 4;
    EXPECT_EQ(heading_divider_signature_of_view(&view, 0), of_view);
    EXPECT_NE(heading_divider_signature_of_view(&view, 1), of_view);
    SortSpec many = {};
    many.state_count = 65;
    // Too many states stop the program instead of reading past the array. The call runs in a child
    // process, so the test itself goes on.
    EXPECT_DEATH(heading_divider_signature(&many, nullptr, 0, nullptr, 0, nullptr, 0), "state_ids_count over cap");
}

namespace {
// Global because the capture callback ignores its context pointer; the test clears it before the
// set is emitted.
std::vector<std::vector<uint8_t>> g_divider_frames;
bool divider_capture(const uint8_t* f, uint32_t len, void*)
{
    g_divider_frames.emplace_back(f, f + len);
    return true;
}
}  // namespace

// One head row (2, kind, signature) and one entry row per item; a name over 255 bytes is left out.
TEST(HeadingDividers, ASetIsItsHeadThenItsEntriesWithoutOverlongNames)
{
    net_query_testing_reset();
    static const NetQueryKind kind = {"t", 0, [](uint32_t, NetRb*, NetQueryEmit*) -> uint8_t { return 0; },
                                      [](NetRb*, uint32_t) {}, [](NetRb*, uint32_t) {}, nullptr, nullptr, nullptr};
    // The kind is registered under 6, the same number that is given when the emitter is opened.
    net_query_register(6, &kind);
    g_divider_frames.clear();
    uint8_t echo[1] = {0};
    NetQueryEmit* out = net_query_emit_open(3, 6, 9, echo, sizeof echo, divider_capture, nullptr);
    // One byte holds the length of a name, so 255 is the longest that fits and 256 is the first
    // that has to be left out.
    std::string long_name(256, 'n');
    const DividerEntry entries[] = {{"Low", 0}, {long_name.c_str(), 4}, {nullptr, 7}, {"High", 12}};
    // Four entries go in and three come out. The null name is kept as an empty one, and the call
    // still returns true although an entry was skipped.
    EXPECT_TRUE(headings_emit_divider_rows(out, DIVIDER_KIND_BANDS, 0x0102030405060708ull, entries, 4));
    net_query_emit_close(out);
    ASSERT_EQ(g_divider_frames.size(), 3u) << "begin, one chunk, end";
    const std::vector<uint8_t>& chunk = g_divider_frames[1];
    ASSERT_EQ(chunk[0], NET_MSG_QUERY_ROWS);
    std::vector<uint8_t> payload(chunk.begin() + NET_QUERY_CHUNK_HEADER, chunk.end());
    // Numbers are written low byte first, so the signature 0x0102030405060708 appears as 8 down to
    // 1. An entry is the byte 3, the name's length, its characters and a 32-bit position: "Low"
    // takes 1 + 1 + 3 + 4 = 9 bytes, the empty name 6.
    const std::vector<uint8_t> want = {2, 2, 8, 7, 6, 5, 4, 3, 2, 1,          // head
                                       3, 3, 'L', 'o', 'w', 0, 0, 0, 0,       // Low at 0
                                       3, 0, 7, 0, 0, 0,                      // "" at 7
                                       3, 4, 'H', 'i', 'g', 'h', 12, 0, 0, 0};  // High at 12
    EXPECT_EQ(payload, want);
    net_query_testing_reset();
}
