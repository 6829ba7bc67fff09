// ctest-labels: mutations
// The staged label edits of one map: store switch, caps, rename folding, moves, numbers, ids.
#include "maps/label_pending.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The staged edits live in one store shared by the whole process, reached through free functions
// without a handle. It is cleared before and after each test so that nothing carries over. The
// tests stage edits for a map and an axis, then read them back by count and index.
class LabelPending : public ::testing::Test {
protected:
    void SetUp() override { map_label_pending_clear(); }
    void TearDown() override { map_label_pending_clear(); }
    // Joins the values in stored order, so one string comparison checks both content and order.
    static std::string inserts(int32_t axis)
    {
        std::string out;
        for (int32_t i = 0; i < map_label_pending_insert_count(axis); i++)
            out += std::string(i ? "," : "") + map_label_pending_insert_value(axis, i);
        return out;
    }
};

const char* const MAP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const MAP_B = "bbbbbbbb-0000-4000-8000-000000000002";

}  // namespace

TEST_F(LabelPending, StagingForAnotherMapDiscardsTheFirstMapsEdits)
{
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, MAP_A, "one"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_COLS, MAP_A, "x", "y"));
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_COLS, MAP_A, "z"));
    // The count covers both axes and all three kinds: one insert, one rename and one delete make
    // 3.
    EXPECT_EQ(map_label_pending_active_for(MAP_A), 3);
    // Staging anything for MAP_B is enough to drop all of MAP_A's edits, including those on the
    // other axis.
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, MAP_B, "gone"));
    EXPECT_EQ(map_label_pending_active_for(MAP_A), 0);
    EXPECT_EQ(map_label_pending_active_for(MAP_B), 1);
    EXPECT_EQ(map_label_pending_insert_count(LABEL_WIRE_ROWS), 0);
    EXPECT_EQ(map_label_pending_rename_count(LABEL_WIRE_COLS), 0);
    EXPECT_STREQ(map_label_pending_delete_value(LABEL_WIRE_ROWS, 0), "gone");
}

TEST_F(LabelPending, EachListHoldsAThousandAndTwentyFourPerAxis)
{
    // The renames go from "ov 0" to "nv 0" and so on. These names differ from the inserted "v 0",
    // so no rename folds into an insert and all three lists fill up side by side.
    for (int i = 0; i < LABEL_PENDING_PER_KIND_MAX; i++) {
        std::string v = "v " + std::to_string(i);
        ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, MAP_A, v.c_str()));
        ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, MAP_A, v.c_str()));
        ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, ("o" + v).c_str(), ("n" + v).c_str()));
    }
    EXPECT_FALSE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, MAP_A, "one more"));
    EXPECT_FALSE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, MAP_A, "one more"));
    EXPECT_FALSE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, "p", "q"));
    EXPECT_EQ(map_label_pending_insert_count(LABEL_WIRE_ROWS), LABEL_PENDING_PER_KIND_MAX);
    // A full list still folds a rename into an existing entry.
    EXPECT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, "nv 3", "renamed"));
    EXPECT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_COLS, MAP_A, "other axis"));
    // Three full lists on the rows plus the single insert on the columns.
    EXPECT_EQ(map_label_pending_active_for(MAP_A), 3 * LABEL_PENDING_PER_KIND_MAX + 1);
}

TEST_F(LabelPending, RenamesFoldIntoStagedInsertsAndChains)
{
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, MAP_A, "Row 3"));
    // Taken before the rename, to show that the id does not follow the value: it stays the hash of
    // "Row 3", and the number stays 3, although "Pear" has none.
    uint64_t id = map_label_pending_insert_id(LABEL_WIRE_ROWS, 0);
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, "Row 3", "Pear"));
    EXPECT_EQ(map_label_pending_rename_count(LABEL_WIRE_ROWS), 0);
    EXPECT_STREQ(map_label_pending_insert_value(LABEL_WIRE_ROWS, 0), "Pear");
    EXPECT_EQ(map_label_pending_insert_id(LABEL_WIRE_ROWS, 0), id);
    EXPECT_EQ(id, label_row_hash_from_value("Row 3"));
    EXPECT_EQ(map_label_pending_insert_number(LABEL_WIRE_ROWS, 0), 3);

    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, "A", "B"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, MAP_A, "B", "C"));
    // A to B followed by B to C leaves a single entry from A to C, so the name in between
    // disappears.
    ASSERT_EQ(map_label_pending_rename_count(LABEL_WIRE_ROWS), 1);
    const char *o, *n;
    map_label_pending_rename_at(LABEL_WIRE_ROWS, 0, &o, &n);
    EXPECT_STREQ(o, "A");
    EXPECT_STREQ(n, "C");
}

TEST_F(LabelPending, MovingAnInsertRotatesTheEntriesBetween)
{
    for (const char* v : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_COLS, MAP_A, v));
    auto id = [](const char* v) { return label_row_hash_from_value(v); };
    // The moved entry takes the target's place and those between shift by one. Here "a" goes from
    // place 0 to 3 and b, c, d move up; the next call takes "e" from 4 to 0 and the others move
    // down.
    ASSERT_TRUE(map_label_move_pending_insert_by_hash(LABEL_WIRE_COLS, id("a"), id("d")));
    EXPECT_EQ(inserts(LABEL_WIRE_COLS), "b,c,d,a,e");
    ASSERT_TRUE(map_label_move_pending_insert_by_hash(LABEL_WIRE_COLS, id("e"), id("b")));
    EXPECT_EQ(inserts(LABEL_WIRE_COLS), "e,b,c,d,a");
    // Moving an entry onto itself and naming an unknown id are both refused.
    EXPECT_FALSE(map_label_move_pending_insert_by_hash(LABEL_WIRE_COLS, id("e"), id("e")));
    EXPECT_FALSE(map_label_move_pending_insert_by_hash(LABEL_WIRE_COLS, id("zz"), id("a")));
    map_label_pending_remove_insert(LABEL_WIRE_COLS, "c");
    EXPECT_EQ(inserts(LABEL_WIRE_COLS), "e,b,d,a");
}

TEST_F(LabelPending, NumberAfterTheLastSpace)
{
    // Only the part after the last space counts, and it must be all digits. Leading zeros are
    // fine, 1000000000 is the largest number accepted, and anything above it gives 0, as do a
    // missing space and a trailing one.
    struct Case {
        const char* value;
        int32_t number;
    } cases[] = {{"Row 007", 7},      {"Row 12", 12},         {"a b 3", 3},          {"Row x1", 0},
                 {"Row", 0},          {"Row ", 0},            {"Row 1000000000", 1000000000},
                 {"Row 1000000001", 0}, {"Row 99999999999999999999", 0}, {"Row 3 ", 0}};
    for (const Case& c : cases) EXPECT_EQ(label_pending_number_from_value(c.value), c.number) << c.value;
}

TEST_F(LabelPending, EntityIdIsTheHashWithTheTopBitSet)
{
    char id[LABEL_ROW_ENTITY_ID_CAP];
    label_row_entity_id_from_value(id, "abc");
    // This hash already has its top bit set, so setting it changes nothing here.
    EXPECT_STREQ(id, "e71fa2190541574b");
    // Bytes are unsigned: a high byte must not sign-extend into the hash.
    label_row_entity_id_from_value(id, "\xc3\xa9");
    uint64_t h = 0xcbf29ce484222325ull;
    // The expected value is worked out separately as 64-bit FNV-1a: XOR in the byte, then
    // multiply. The unsigned char keeps 0xc3 from turning into a negative value before the XOR.
    for (unsigned char c : {0xc3, 0xa9}) h = (h ^ c) * 0x100000001b3ull;
    char want[32];
    snprintf(want, sizeof want, "%016llx", (unsigned long long)(h | (1ull << 63)));
    EXPECT_STREQ(id, want);
    // Only the first 256 bytes count.
    std::string a(256, 'x'), b = a + "tail";
    EXPECT_EQ(label_row_hash_from_value(a.c_str()), label_row_hash_from_value(b.c_str()));
}

TEST_F(LabelPending, BadAxesAreProgrammingErrors)
{
    // EXPECT_DEATH runs the call in a child process and matches its error output, so this
    // process's store stays as it was.
    EXPECT_DEATH(map_label_stage_pending_insert(2, MAP_A, "x"), "map_label_stage_pending_insert: bad axis");
    EXPECT_DEATH(map_label_axis_from_wire(2), "map_label_axis_from_wire: invalid wire axis");
    // The two axis numberings differ: 0 is invalid here, yet the next line passes 0 as a wire axis
    // and fails only because the insert list is empty.
    EXPECT_DEATH(map_label_axis_to_wire(0), "map_label_axis_to_wire: invalid axis");
    EXPECT_DEATH(map_label_pending_insert_value(0, 0), "insert index out of range");
}
