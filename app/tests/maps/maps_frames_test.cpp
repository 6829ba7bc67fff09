// ctest-labels: lifecycle
#include "collab/net.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/net_fakes.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <string>
#include <gtest/gtest.h>

namespace {

// Exercises the cell frames of a map held in memory: adding, stacking, the wire form, and the
// diffs that turn local edits into mutation items. Positions are given in multiples of one cell
// pitch, which the fixture works out from the map's style, so the expected columns do not depend
// on the style's sizes. The diff tests set live data against a baseline, and shipped items are
// read back from the network fakes or from a send callback.
const char* const kMap = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

// Counts from 1 in the last group, so frame_id(0) ends in 000000000001; 36 characters and the
// terminator fill the buffer.
std::string frame_id(int i)
{
    char s[37];
    snprintf(s, sizeof s, "cccccccc-cccc-4ccc-8ccc-%012d", i + 1);
    return s;
}

class Frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        map_init_new(&m, kMap);
        px = m.style.cell_width + m.style.horizontal_padding;
    }
    void TearDown() override
    {
        free_map_inner_arrays(&m);
        net_fakes_remove();
        g3_testing_reset();
    }
    Map m;
    float px = 0;
};

}  // namespace

TEST_F(Frames, SnappedCornersAndTheOnePitchMinimum)
{
    m.style.snap_to_grid = 1;
    // With snapping on, the near edge at 0.3 pitches lands on column 1 and the far edge at 0.3 + 2
    // = 2.3 on column 3, with no fraction left over.
    Cellframe* f = g3_map_add_cellframe_with_id(&m, frame_id(0).c_str(), 0.3f * px, 0.3f * px, 2 * px, 2 * px);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tl_col_idx, 1);
    EXPECT_EQ(f->tl_frac_x, 0.0f);
    EXPECT_EQ(f->br_col_idx, 3);
    EXPECT_EQ(f->br_row_idx, 3);
    EXPECT_EQ(f->z_rank, -1);
    EXPECT_EQ(f->border_color, 0xFFB9B6B6u);

    // Collapses a copy to a single point, so the stored frame keeps its corners for the re-add
    // below. The world rectangle must still be one pitch wide.
    Cellframe point = *f;
    point.br_col_idx = point.tl_col_idx;
    point.br_row_idx = point.tl_row_idx;
    float x, y, w, h;
    g3_cellframe_world(&point, &m.style, &x, &y, &w, &h);
    EXPECT_FLOAT_EQ(x, 0.5f * px);
    EXPECT_FLOAT_EQ(w, px);

    f->name = create_text_from_char_string("kept");
    Cellframe* again = g3_map_add_cellframe_with_id(&m, frame_id(0).c_str(), 5 * px, 5 * px, px, px);
    EXPECT_EQ(arrlen(m.cellframes), 1) << "re-adding an id moves that frame";
    EXPECT_STREQ(again->name.buffer, "kept");
    EXPECT_EQ(again->tl_col_idx, 6);
}

TEST_F(Frames, RecompactionIsStableAndA65thFrameIsRefused)
{
    for (int i = 0; i < 3; i++) g3_map_add_cellframe_with_id(&m, frame_id(i).c_str(), 0, 0, px, px)->z_rank = i;
    // The ranks are now 0, 1, 1. Raising frame 0 puts it above both, so recompaction must give the
    // order 1, 2, 0 and number it 0 to 2.
    m.cellframes[2].z_rank = 1;  // equal ranks keep their order
    ASSERT_NE(cellframe_raise_to_front(&m, frame_id(0).c_str()), nullptr);
    cellframe_z_recompact(&m);
    EXPECT_EQ(std::string(m.cellframes[0].cellframe_id), frame_id(1));
    EXPECT_EQ(std::string(m.cellframes[1].cellframe_id), frame_id(2));
    EXPECT_EQ(std::string(m.cellframes[2].cellframe_id), frame_id(0));
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.cellframes[i].z_rank, i);

    for (int i = 3; i < MAP_CELLFRAMES_MAX; i++)
        ASSERT_NE(g3_map_add_cellframe_with_id(&m, frame_id(i).c_str(), 0, 0, px, px), nullptr);
    testing::internal::CaptureStderr();
    // Needs an id the map does not hold yet, because re-adding a known one only moves that frame
    // and would succeed on a full map.
    EXPECT_EQ(g3_map_add_cellframe_with_id(&m, frame_id(64).c_str(), 0, 0, px, px), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("at most 64"), std::string::npos);
    EXPECT_EQ(arrlen(m.cellframes), MAP_CELLFRAMES_MAX);
    EXPECT_TRUE(g3_map_remove_cellframe(&m, frame_id(1).c_str()));
    EXPECT_FALSE(g3_map_remove_cellframe(&m, frame_id(1).c_str()));
}

TEST_F(Frames, WireFormByteForByte)
{
    Cellframe* f = g3_map_add_cellframe_with_id(&m, frame_id(0).c_str(), 0, 0, px, px);
    f->name = create_text_from_char_string(std::string(255, 'n').c_str());
    f->tl_col_idx = -2;
    f->bold = 1;
    CellframeWire w;
    g3_cellframe_to_wire(&w, f);
    uint8_t buf[512];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(cellframe_wire_write(&wb, &w));
    // The id takes 1 + 36 bytes, the name 1 + 255 and the remaining fields 53, which makes 346.
    ASSERT_EQ(wb.pos, 346u);
    EXPECT_EQ(buf[0], 36);
    EXPECT_EQ(memcmp(buf + 1, f->cellframe_id, 36), 0);
    EXPECT_EQ(buf[37], 255);
    const uint8_t minus_two[] = {0xFE, 0xFF, 0xFF, 0xFF};
    // The column index follows the name directly, at 38 + 255 = 293, low byte first.
    EXPECT_EQ(memcmp(buf + 38 + 255, minus_two, 4), 0);
    EXPECT_EQ(buf[346 - 9], 1) << "bold";
    const uint8_t rank[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(buf + 342, rank, 4), 0) << "z_rank -1";

    buf[346 - 9] = 7;
    NetRb rb;
    net_rb_init(&rb, buf, wb.pos);
    CellframeWire back;
    ASSERT_TRUE(cellframe_wire_read(&rb, &back));
    Cellframe copy = {};
    cellframe_copy_wire_fields(&copy, &back);
    EXPECT_EQ(copy.bold, 1) << "bold 7 reads as 1";
    EXPECT_EQ(copy.tl_col_idx, -2);
    EXPECT_EQ(copy.name.length, 255u);
    // One byte short, so only the closing z_rank is incomplete; the reader must still reject the
    // whole blob.
    net_rb_init(&rb, buf, 345);
    EXPECT_FALSE(cellframe_wire_read(&rb, &back)) << "short blob";
}

TEST_F(Frames, DiffYieldsDeletesAndChangedFramesOnly)
{
    for (int i = 0; i < 3; i++) g3_map_add_cellframe_with_id(&m, frame_id(i).c_str(), 0, 0, px, px);
    cellframe_z_recompact(&m);
    Cellframe* base = nullptr;
    // Copies the structs only, so any inner pointers stay shared with the map and freeing the
    // baseline array is enough.
    for (int i = 0; i < 3; i++) arrput(base, m.cellframes[i]);
    NetMutItem items[8];
    uint8_t blob[4096];
    EXPECT_EQ(g3_cellframe_diff_mutations(m.cellframes, 3, base, 3, items, 8, blob, sizeof blob), 0);
    ASSERT_TRUE(g3_map_remove_cellframe(&m, frame_id(0).c_str()));
    // Changes the rank of frame 1 alone. Frame 2 stays equal to its baseline and must not appear
    // in the diff.
    cellframe_raise_to_front(&m, frame_id(1).c_str());
    int32_t n = g3_cellframe_diff_mutations(m.cellframes, 2, base, 3, items, 8, blob, sizeof blob);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(items[0].op, NET_MUT_OP_DELETE);
    EXPECT_EQ(std::string(items[0].entity_id), frame_id(0));
    EXPECT_EQ(items[1].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(std::string(items[1].entity_id), frame_id(1));
    EXPECT_EQ(items[1].blob_len, 91u);
    arrfree(base);
}

TEST_F(Frames, ParticipantDiffShipsThroughTheSlab)
{
    net_fakes_install(NET_ROLE_CLIENT);
    G3Context* ctx = g3_context();
    uuid_set(ctx->current_map_id, kMap);
    CellFreePos p = {1, 2, "", 0, 0, 0, 0};
    arrput(ctx->baseline_free_positions, p);  // moved by a fraction only
    CellFreePos q = {3, 4, "x", 1, 1, 0, 0};
    arrput(ctx->baseline_free_positions, q);  // removed
    CellFreePos live[2] = {p, {5, 6, "", 9, 9, 0, 0}};
    live[0].frac_x = 0.25f;
    ASSERT_TRUE(g3_free_pos_diff_mutations_ship(ctx, live, 2, 77));
    ASSERT_EQ(g_net_fakes.items.size(), 3u);
    EXPECT_EQ(g_net_fakes.items[0].op, NET_MUT_OP_DELETE);
    // A delete carries just the key: two 8-byte hashes, a length byte and the one letter "x", 18
    // bytes in all.
    EXPECT_EQ(g_net_fakes.items[0].blob_len, 18u);
    EXPECT_EQ(g_net_fakes.items[1].op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(g_net_fakes.items[1].blob_len, 33u);
    char key[20];
    // With an empty text the key is the second hash xored with the first times the multiplier,
    // here for the pair 1 and 2.
    snprintf(key, sizeof key, NET_U64_HEX_FMT, (uint64_t)2 ^ (1ull * 0x9E3779B97F4A7C15ull));
    EXPECT_EQ(g_net_fakes.items[1].entity_id, key) << "the body's key is the two hashes alone";
}

TEST_F(Frames, OnePeerFramesCarryTheSlab)
{
    // Static because the callback is passed as a plain function and cannot capture a local; it is
    // cleared in case the test is repeated in one process.
    static std::vector<uint8_t> sent;
    sent.clear();
    fp_mut_slab_begin(kMap, 0, FP_SEND_ONE_PEER,
                      [](const uint8_t* f, uint32_t len, void*) {
                          sent.assign(f, f + len);
                          return true;
                      },
                      nullptr);
    fp_mut_slab_put_delete(1, 2, "");
    ASSERT_TRUE(fp_mut_slab_end());
    // kind, u32 batch 0, str8 map id, u16 count, then kind, op, str8 entity, u16 blob length, blob.
    ASSERT_EQ(sent.size(), 1u + 4 + 37 + 2 + 1 + 1 + 17 + 2 + 17);
    EXPECT_EQ(sent[0], 253);
    EXPECT_EQ(sent[5], 36);
    EXPECT_EQ(sent[42], 1);
    EXPECT_EQ(sent[44], NET_KIND_FREE_POS);
    EXPECT_EQ(sent[45], NET_MUT_OP_DELETE);
}
