// ctest-labels: model
#include "maps/maps.h"

#include "shell/g3.h"
#include "shell/g3_testing.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>
#include <gtest/gtest.h>

namespace {

// Exercises map lookup, new-map defaults, flag and origin rules, ownership copying and the
// current-view setters on the shared context. The fixture puts one workspace with one map in the
// local list and a different pair in the host list, so a lookup result shows which list was
// searched. Tests then change the flag or the current ids on that context and read the outcome
// back.
const char* const kLocalWs = "11111111-1111-4111-8111-111111111111";
const char* const kHostWs = "22222222-2222-4222-8222-222222222222";
const char* const kMapA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const char* const kMapB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

class Maps : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        ctx = g3_context();
        add(&ctx->workspaces, kLocalWs, kMapA);
        add(&ctx->host_workspaces, kHostWs, kMapB);
    }
    void TearDown() override { g3_testing_reset(); }
    // The structs are pushed by value, so the stored workspace carries the inner maps array along.
    // The list comes by address because arrput may reallocate it and change the pointer.
    static void add(Workspace** list, const char* ws_id, const char* map_id)
    {
        Workspace ws = {};
        uuid_set(ws.id, ws_id);
        Map m;
        map_init_new(&m, map_id);
        arrput(ws.maps, m);
        arrput(*list, ws);
    }
    G3Context* ctx = nullptr;
};

TEST_F(Maps, LookupsSearchTheMirrorOnlyWhileTheRemoteFlagIsSet)
{
    EXPECT_NE(get_map(ctx, kLocalWs, kMapA), nullptr);
    EXPECT_EQ(get_map(ctx, kHostWs, kMapB), nullptr);
    EXPECT_EQ(get_all_maps(ctx, kHostWs), nullptr);
    ctx->viewing_host_workspace = 1;
    Map* b = get_map(ctx, kHostWs, kMapB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(find_map(ctx, kHostWs, kMapB), b);
    EXPECT_TRUE(does_map_exist(ctx, kHostWs, kMapB));
    EXPECT_EQ(get_all_maps(ctx, kHostWs), b);
    EXPECT_EQ(get_map(ctx, kLocalWs, kMapA), nullptr);
    char out[UUID_TEXT_SIZE] = {};
    EXPECT_FALSE(host_find_workspace_for_map(ctx, kMapB, out)) << "the host's own list only";
    EXPECT_TRUE(host_find_workspace_for_map(ctx, kMapA, out));
    EXPECT_STREQ(out, kLocalWs);
    // This search is handed its list, and matching b shows that both ways reach the same element.
    // A null pointer is an empty stb_ds array, so it must find nothing.
    EXPECT_EQ(find_map_in_workspaces(ctx->host_workspaces, kMapB), b);
    EXPECT_EQ(find_map_in_workspaces(nullptr, kMapB), nullptr);
    ctx->viewing_host_workspace = 0;
    EXPECT_EQ(get_map(ctx, kHostWs, kMapB), nullptr);
}

TEST_F(Maps, IdsWithoutTheirTerminatorMatchNothing)
{
    Map* a = get_map(ctx, kLocalWs, kMapA);
    ASSERT_NE(a, nullptr);
    // One byte longer than an id, so the text can run past index 36, where the NUL belongs, and
    // still end at 37.
    char unterminated[UUID_TEXT_SIZE + 1];
    memcpy(unterminated, kMapA, 36);
    unterminated[36] = 'x';
    unterminated[37] = 0;
    EXPECT_EQ(get_map(ctx, kLocalWs, unterminated), nullptr);
    a->id[36] = 'z';  // a record whose own id lost its NUL matches nothing either
    EXPECT_EQ(find_map(ctx, kLocalWs, kMapA), nullptr);
    EXPECT_FALSE(map_id_equal(a->id, a->id));
    // The terminator goes back first, so the next miss is due to the null id and not to the
    // damaged record.
    a->id[36] = 0;
    EXPECT_EQ(find_map(ctx, kLocalWs, UUID_NONE_TEXT), nullptr) << "the null map id finds nothing";
}

TEST_F(Maps, CurrentMapNeedsBothIds)
{
    EXPECT_EQ(get_current_map(), nullptr);
    uuid_set(ctx->current_workspace_id, kLocalWs);
    map_id_set_null(ctx->current_map_id);
    EXPECT_EQ(get_current_map(), nullptr);
    uuid_set(ctx->current_map_id, kMapA);
    EXPECT_EQ(get_current_map(), get_map(ctx, kLocalWs, kMapA));
    // A death test aborts in a child process, so the context here survives. The null-UUID text
    // counts as a missing argument, not as a workspace that isn't found.
    EXPECT_DEATH(get_map(ctx, UUID_NONE_TEXT, kMapA), "get_map: workspace_id is NULL");
    EXPECT_DEATH(find_map(nullptr, kLocalWs, kMapA), "find_map: context is NULL");
}

TEST_F(Maps, NewMapDefaults)
{
    Map m;
    // A nonzero fill makes a field that map_init_new leaves unset show up as garbage instead of
    // passing as zero.
    memset(&m, 0x5A, sizeof m);
    map_init_new(&m, kMapA);
    EXPECT_STREQ(m.id, kMapA);
    EXPECT_EQ(m.style.cell_width, 25.0f);
    EXPECT_EQ(m.style.vertical_padding, 10.0f);
    EXPECT_EQ(m.style.text_size, 12.0f);
    EXPECT_EQ(m.style.display_text_size, 12.0f);
    EXPECT_EQ(m.style.text_color, 4278849047u);
    EXPECT_EQ(m.style.display_text_color, 4294967295u);
    // With flags of 0 or 1, a sum of 2 means both are on and 0 means both are off.
    EXPECT_EQ(m.style.snap_to_grid + m.style.show_reset_area, 2);
    EXPECT_EQ(m.legend_paint_coupled + m.legend_paint_decoupled, 2);
    EXPECT_EQ(m.comp_legend_paint_coupled + m.comp_legend_paint_decoupled, 0);
    EXPECT_TRUE(map_id_is_null(m.cell_asset_id));
    EXPECT_STREQ(m.row_asset_id, "");
    EXPECT_EQ(m.connections, nullptr);
    EXPECT_EQ(m.notes_count, 0u);
    EXPECT_EQ(m.style.decoupled_origin_x, 0.0f);
}

TEST_F(Maps, PaintRuleOriginClampAndAuthoredAxis)
{
    struct Case {
        uint8_t legend, comp, want_legend, want_comp;
    };
    // Exactly one flag may remain. The legend flag wins when both are set and is the fallback when
    // neither is, so {1, 1} and {0, 0} both end as 1, 0. A comp value of 7 is reduced to 1.
    for (Case c : {Case{1, 1, 1, 0}, Case{0, 0, 1, 0}, Case{0, 1, 0, 1}, Case{1, 0, 1, 0}, Case{0, 7, 0, 1}}) {
        Map m;
        map_init_new(&m, kMapA);
        m.legend_paint_decoupled = c.legend;
        m.comp_legend_paint_decoupled = c.comp;
        m.comp_legend_count_mode_coupled = 5;
        g3_map_normalise_paint_flags(&m);
        EXPECT_EQ(m.legend_paint_decoupled, c.want_legend) << (int)c.legend << (int)c.comp;
        EXPECT_EQ(m.comp_legend_paint_decoupled, c.want_comp) << (int)c.legend << (int)c.comp;
        EXPECT_EQ(m.comp_legend_count_mode_coupled, 0);
    }
    MapStyle s = {};
    // Each axis is clamped to plus or minus 1e6: 2e6 becomes 1e6 and -1e9 becomes -1e6, while
    // -999999 lies one unit inside and passes unchanged.
    g3_style_set_decoupled_origin(&s, 2e6f, -1e9f);
    EXPECT_EQ(s.decoupled_origin_x, 1e6f);
    EXPECT_EQ(s.decoupled_origin_y, -1e6f);
    g3_style_set_decoupled_origin(&s, 3.25f, -999999.0f);
    EXPECT_EQ(s.decoupled_origin_x, 3.25f);
    EXPECT_EQ(s.decoupled_origin_y, -999999.0f);
    // NaN compares false with both limits, so it is rejected outright instead of being clamped.
    EXPECT_DEATH(g3_style_set_decoupled_origin(&s, NAN, 0), "x not finite");
    Map m;
    map_init_new(&m, kMapA);
    m.authored_axis = 3;
    EXPECT_DEATH(get_map_authored_axis(&m), "get_map_authored_axis: bad axis");
}

TEST_F(Maps, OwnershipCopyIsDeep)
{
    LabelOwnership src = {};
    LabelRange r = {1, 5};
    arrput(src.ranges, r);
    arrput(src.idx_values, (int64_t)9);
    arrput(src.hash_values, (uint64_t)77);
    LabelOwnership dst;
    // dst is uninitialised here, so the copy must overwrite its pointers without reading or
    // freeing them. Freeing src next means a shared array would show up as released memory in the
    // checks on dst.
    label_ownership_copy(&dst, &src);
    label_ownership_free(&src);
    EXPECT_EQ(src.ranges, nullptr);
    ASSERT_EQ(arrlen(dst.ranges), 1);
    EXPECT_EQ(dst.ranges[0].range_end, 5);
    EXPECT_EQ(dst.idx_values[0], 9);
    EXPECT_EQ(dst.hash_values[0], 77u);
    label_ownership_free(&dst);
    label_ownership_copy(&dst, nullptr);
    EXPECT_EQ(dst.ranges, nullptr);
    EXPECT_EQ(dst.hash_values, nullptr);
}

TEST_F(Maps, CurrentViewSettersCountAViewChange)
{
    MapStyle style = {};
    // The style setter aborts on text sizes of 0 or less, so a zeroed style needs these filled in
    // first.
    style.cell_width = style.cell_height = style.text_size = style.display_text_size = 20;
    MapFilter f = {};
    f.value = create_text_from_char_string("North");
    MapRangeFilter rf = {};
    DisplayColumn cols[100] = {};
    uint64_t rev = g3_view_revision();
    set_current_style(&style);
    EXPECT_EQ(g3_view_revision(), rev + 1);
    EXPECT_EQ(ctx->style.cell_width, 20.0f);
    set_current_filters(&f, 1);
    set_current_filters(&f, 1);
    EXPECT_EQ(arrlen(ctx->filters), 1) << "replaced, not appended";
    EXPECT_STREQ(ctx->filters[0].value.buffer, "North");
    set_current_range_filters(&rf, 1);
    set_current_display_settings(cols, 3);
    EXPECT_EQ(arrlen(ctx->display_columns), 3);
    // Five calls since rev was read: one style, two filter, one range filter and one display call,
    // each adding 1.
    EXPECT_EQ(g3_view_revision(), rev + 5);
    set_current_display_settings(cols, 100);
    EXPECT_EQ(arrlen(ctx->display_columns), 0) << "a list of 100 leaves the columns empty";
    EXPECT_EQ(g3_view_revision(), rev + 5) << "and counts nothing";
    set_current_filters(nullptr, 0);
    EXPECT_EQ(arrlen(ctx->filters), 0);
    style.text_size = 0;
    EXPECT_DEATH(set_current_style(&style), "set_current_style: text_size <= 0");
    style.text_size = 20;
    style.display_text_size = 0;
    EXPECT_DEATH(set_current_style(&style), "set_current_style: display_text_size <= 0");
    // Only one filter stands behind the pointer, so the count must be refused before the list is
    // walked.
    EXPECT_DEATH(set_current_filters(&f, 256), "set_current_filters");
}

}  // namespace
